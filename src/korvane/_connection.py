"""korvane's DuckDB connection: every call on it goes through ``_interrupt.call``."""
from __future__ import annotations

from ._interrupt import CLOSED, OPEN, _connections, call, close_when_idle, pinned
from ._signals import deferring, sealed


class Connection:
    """A DuckDB connection of korvane's: every call on it goes through ``call``, so a Ctrl-C on
    the main thread stops it as it stops Python code, and the exit finds it. It covers the calls
    korvane makes, and only those:

    - ``execute``, ``executemany``: a statement (they return the connection, as DuckDB's do);
    - ``fetchall``, ``fetchone``, ``fetchnumpy``, ``df`` given a statement: the statement and its
      fetch as one call; without one, the fetch of the last statement's result;
    - ``call(fn)``: ``fn(DuckDB connection)`` as one call, for calls that belong together;
    - ``cursor`` (a Connection too, set up in the same call), ``register``, ``unregister``, ``close``;
    - ``interrupt``: from any thread, never waiting."""

    __slots__ = ("_raw", "_parent", "_calls", "_state", "_claim", "__weakref__")

    def __init__(self, raw, parent=None):
        self._raw = raw
        self._parent = parent
        self._calls = {}       # token -> True: the calls in flight on it (and on its cursors)
        self._state = OPEN
        self._claim = {}       # who closes it: settled once (see _interrupt._settle)
        _connections.add(self)

    @classmethod
    def set_up(cls, raw, setup, parent=None):
        """A Connection over DuckDB's connection ``raw`` once ``setup(raw)`` has run; ``raw`` is
        closed when the setup fails. Made inside the call that opens ``raw``: one DuckDB call,
        which no handler cuts (an open is sealed: see ``_signals``)."""
        try:
            if setup is not None:
                setup(raw)
        except BaseException:
            raw.close()
            raise
        return cls(raw, parent)

    def call(self, fn):
        return call(self, lambda: fn(self._raw))

    def execute(self, sql, params=None):
        self.call(lambda con: con.execute(sql, params))
        return self

    def executemany(self, sql, params):
        self.call(lambda con: con.executemany(sql, params))
        return self

    def _fetch(self, how, sql, params):
        if sql is None:
            return self.call(lambda con: getattr(con, how)())
        return self.call(lambda con: getattr(con.execute(sql, params), how)())

    def fetchall(self, sql=None, params=None):
        return self._fetch("fetchall", sql, params)

    def fetchone(self, sql=None, params=None):
        return self._fetch("fetchone", sql, params)

    def fetchnumpy(self, sql=None, params=None):
        return self._fetch("fetchnumpy", sql, params)

    def df(self, sql=None, params=None):
        return self._fetch("df", sql, params)

    @deferring
    def cursor(self, setup=None):
        """A cursor of this connection, set up by ``setup(raw cursor)`` in the same call."""
        with sealed():
            return call(self, lambda: Connection.set_up(self._raw.cursor(), setup, self))

    def register(self, name, value):
        self.call(lambda con: con.register(name, value))
        return self

    def unregister(self, name):
        self.call(lambda con: con.unregister(name))
        return self

    def interrupt(self):
        pinned(self, self._interrupt)

    def _interrupt(self):
        try:
            self._raw.interrupt()
        except Exception:  # noqa: BLE001 - nothing left to stop
            pass

    # seconds close() waits for a call of it still in flight in another thread
    CLOSE_WAIT = 10.0

    @deferring
    def close(self):
        """Close the connection (a connection's close closes its cursors); a call begun after
        this raises Closed. A call of it still in flight closes it as it ends; the close is
        waited for up to ``CLOSE_WAIT`` seconds."""
        if self._state != CLOSED:
            close_when_idle(lambda: [self], self.CLOSE_WAIT)
