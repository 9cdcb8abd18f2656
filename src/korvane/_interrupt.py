"""Stopping korvane's DuckDB work: Ctrl-C on the main thread, and the exit of the process.

Every DuckDB call korvane makes goes through ``call`` (a ``Connection``'s methods use it), so
this is the one place that knows which calls are in flight and where they run.

Ctrl-C. DuckDB runs Python's signal handlers between the tasks of a statement and replaces
whatever the handler raised with its own RuntimeError("Query interrupted"). So the main
thread's DuckDB calls run in a helper thread, where no handler runs, while the main thread
waits as Python code does: a handler that raises stops the call (its connection is
interrupted and its end awaited, so a transaction rolls back whole, or commits whole when its
COMMIT had begun) and its exception leaves the call; one that raises nothing lets the call
carry on. The waits are on plain locks and on a claim that one ``dict.setdefault`` settles, so a
handler raising at any instruction leaves nothing half-held. Other threads, where Ctrl-C raises
nothing, make their calls themselves.

Exit. The exit hook (``stop_all``) interrupts the calls in flight, waits for them, then closes
every connection still open: an import's transaction rolls back, unless its COMMIT had begun.
A thread other than the main one (which runs the exit hooks) that calls DuckDB, or comes back
from it, once the exit has begun parks for good (``park``), holding nothing of korvane's: past
that point it would reach DuckDB as the interpreter finalises.
"""
from __future__ import annotations

import _thread
import contextlib
import os
import queue
import threading
import time

from ._weak import Registry


def seconds(value, default=10.0):
    """``value`` as a wait in seconds: a number from 0 up to a million (not included); anything
    else (None, text, inf, nan, a negative number) is ``default``. The exit waits of korvane
    (``Store.CLOSE_WAIT``) and of zelvanto (``zelvanto._exit.WAIT``) are both read by this rule."""
    kind = type(value)
    if not (hasattr(kind, "__float__") or hasattr(kind, "__index__")):     # text is no number here
        return default
    try:
        value = float(value)
    except (TypeError, ValueError, OverflowError):
        return default
    return value if 0 <= value < 1e6 else default


# -- what is in flight, and the exit

# Guards the counts and states below. Held only for a few instructions, never across a DuckDB
# call or a wait; reentrant, as a signal handler may call korvane while its thread holds it.
_guard = threading.RLock()
_exiting = False
_in_flight = 0                 # DuckDB calls running now, in any thread
_connections = Registry()      # every Connection alive, oldest first

OPEN, CLOSING, CLOSED = 0, 1, 2

# Locks of korvane's that this thread holds across DuckDB calls (see ``holding``)
_held = threading.local()


class Closed(RuntimeError):
    """A call on a connection that is being closed (its store was closed)."""


def park():
    """This thread stops here for good, holding nothing of korvane's: the locks it holds across
    DuckDB calls are given back first, so nothing ever waits for it. Only at exit, and never on
    the main thread (which runs the exit hooks)."""
    for lock in reversed(getattr(_held, "locks", ())):
        try:
            lock.release()
        except RuntimeError:   # not this thread's (any more)
            pass
    _held.locks = []
    never = threading.Lock()
    never.acquire()
    never.acquire()


@contextlib.contextmanager
def holding(lock):
    """``with lock:`` for a lock held across DuckDB calls: a thread parked at exit gives it back."""
    with lock:
        locks = _held.__dict__.setdefault("locks", [])
        locks.append(lock)
        try:
            yield
        finally:
            if locks and locks[-1] is lock:
                locks.pop()


def _enter(con, parks):
    global _in_flight
    with _guard:
        stop = parks and _exiting
        if not stop:
            if con is not None:
                if con._state != OPEN or (con._parent is not None and con._parent._state != OPEN):
                    raise Closed("the connection is closed")
                con._busy += 1
                if con._parent is not None:
                    con._parent._busy += 1
            _in_flight += 1
    if stop:
        park()


def _leave(con, parks):
    global _in_flight
    with _guard:
        _in_flight -= 1
        if con is not None:
            con._busy -= 1
            if con._parent is not None:
                con._parent._busy -= 1
        stop = parks and _exiting
    if stop:
        park()


def _counted(con, fn, parks):
    _enter(con, parks)
    try:
        return fn()
    finally:
        _leave(con, parks)


def call(con, fn):
    """``fn()``, a DuckDB call on the Connection ``con`` (None: a call that makes one), made where
    Ctrl-C and the exit find it: on the main thread through the helper (``run``), stopped by
    Ctrl-C as Python code is; on another thread in that thread, which parks at exit. Raises
    Closed when ``con`` is being closed."""
    if threading.current_thread() is threading.main_thread():
        return run(lambda: _counted(con, fn, False), None if con is None else con.interrupt)
    return _counted(con, fn, True)


def _live():
    """The connections not closed yet, oldest first (the caller holds ``_guard``)."""
    return [con for con in _connections if con._state != CLOSED]


# Seconds between looks at the calls being waited for, and between interrupts of a call being
# stopped: an interrupt sent before a statement began is not seen.
_LOOK = 0.005
_NUDGE = 0.05


def _wait_idle(cons, deadline, interrupt=False):
    """Wait until no call is in flight on ``cons`` (every call when None), at most until
    ``deadline``; with ``interrupt``, the calls in flight are asked to stop meanwhile."""
    nudged = None
    while True:
        with _guard:
            busy = _in_flight if cons is None else sum(c._busy for c in cons)
            if busy and interrupt and (nudged is None or time.monotonic() - nudged >= _NUDGE):
                for con in _live() if cons is None else cons:
                    if con._busy:
                        con._interrupt()
                nudged = time.monotonic()
        left = deadline - time.monotonic()
        if not busy or left <= 0:
            return
        time.sleep(min(_LOOK, left))


def _close_idle(cons):
    """Close those of ``cons`` with no call in flight (those in use stay open: closing one under
    its call is not safe), cursors before the connections they came from."""
    with _guard:
        idle = [c for c in cons if c._state != CLOSED and not c._busy]
        for con in idle:
            con._state = CLOSED
    for con in sorted(idle, key=lambda c: c._parent is None):
        try:
            con._raw.close()
        except Exception:  # noqa: BLE001 - closing is best effort
            pass


def close_when_idle(cons, wait):
    """Close the connections ``cons``: calls begun after this raise Closed; those in flight are
    waited for, up to ``wait`` seconds, and a connection still in use after that stays open."""
    with _guard:
        for con in cons:
            con._state = max(con._state, CLOSING)
    _wait_idle(cons, time.monotonic() + wait)
    _close_idle(cons)


def stop_all(wait):
    """The exit: from here on a thread other than the main one that calls DuckDB, or comes back
    from it, parks. The calls in flight are interrupted and waited for, up to ``wait`` seconds;
    then every connection not in use is closed."""
    global _exiting
    with _guard:
        _exiting = True
    _wait_idle(None, time.monotonic() + wait, interrupt=True)
    with _guard:
        cons = _live()
    _close_idle(cons)


class Connection:
    """A DuckDB connection of korvane's: every call on it goes through ``call`` (above), so a
    Ctrl-C on the main thread stops it as it stops Python code, and the exit finds it. It covers
    the calls korvane makes, and only those:

    - ``execute``, ``executemany``: a statement (they return the connection, as DuckDB's do);
    - ``fetchall``, ``fetchone``, ``fetchnumpy``, ``df`` given a statement: the statement and its
      fetch as one call; without one, the fetch of the last statement's result;
    - ``call(fn)``: ``fn(DuckDB connection)`` as one call, for calls that belong together;
    - ``cursor`` (a Connection too), ``register``, ``unregister``, ``close``;
    - ``interrupt``: from any thread, never waiting."""

    __slots__ = ("_raw", "_parent", "_busy", "_state", "__weakref__")

    def __init__(self, raw, parent=None):
        self._raw = raw
        self._parent = parent
        self._busy = 0
        self._state = OPEN
        with _guard:
            _connections.add(self)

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

    def cursor(self):
        return self.call(lambda con: Connection(con.cursor(), self))

    def register(self, name, value):
        self.call(lambda con: con.register(name, value))
        return self

    def unregister(self, name):
        self.call(lambda con: con.unregister(name))
        return self

    def interrupt(self):
        with _guard:
            self._interrupt()

    def _interrupt(self):
        # the caller holds _guard, so the connection cannot close meanwhile
        if self._state != CLOSED:
            try:
                self._raw.interrupt()
            except Exception:  # noqa: BLE001 - nothing left to stop
                pass

    def close(self):
        """Close the connection (a connection's close closes its cursors); a call begun after
        this raises Closed. On the main thread it is closed after any call of it that a second
        Ctrl-C left running."""
        from ._files import _fork_quiet_lock

        with _guard:
            if self._state == CLOSED:
                return
            self._state = CLOSING

        def close():
            with _fork_quiet_lock():
                _close_idle([self])
        call(None, close)


# -- the main thread's calls, run by the helper

class _Job:
    """A call handed to the helper. ``claim`` settles once who has it, in one step whatever
    instruction a handler raises at: the helper, which runs it, or the waiting thread, which gave
    up on it before it began. ``done`` is held until the call has ended."""

    __slots__ = ("call", "stop", "claim", "done", "ended", "result", "error")

    def __init__(self, call, stop):
        self.call = call
        self.stop = stop
        self.claim = {}
        self.ended = False
        self.result = self.error = None
        self.done = threading.Lock()
        self.done.acquire()


def _serve(jobs, alive):
    try:
        while True:
            job = None
            try:
                job = jobs.get()
                if job.claim.setdefault("by", "helper") != "helper":
                    continue                # given up before it began
                try:
                    job.result = job.call()
                except BaseException as exc:  # noqa: BLE001 - handed to the waiting thread
                    job.error = exc
                finally:
                    job.call = None
                    job.ended = True
                    job.done.release()
            except BaseException:  # noqa: BLE001 - the helper outlives whatever a job does
                pass
            finally:
                job = None
    finally:
        alive.clear()


_jobs = None
_alive = set()     # holds a mark while the helper serves


def _ensure_helper():
    """Start a helper when none serves (a new one takes over the jobs queued). A thread of the
    low-level module: starting it waits for nothing that a handler could leave half-held."""
    global _jobs, _alive
    if _jobs is None:
        _jobs = queue.SimpleQueue()
    if not _alive:
        _alive = {True}
        _thread.start_new_thread(_serve, (_jobs, _alive))


def _hand_over(job):
    _ensure_helper()
    _jobs.put(job)


# Seconds a call being stopped is still waited for after a further Ctrl-C; it then ends unwatched.
_GIVE_UP = 1.0
# Seconds between looks at the signals while waiting (where a lock's wait does not see them)
_POLL = 0.25


def run(call, stop=None):
    """``call()`` in the helper, the calling (main) thread waiting as Python code does. A signal
    handler that raises meanwhile stops it: ``stop()`` (an interrupt of its connection) is sent
    until it has ended, and the handler's exception leaves."""
    job = _Job(call, stop)
    try:
        _hand_over(job)
        while not job.done.acquire(timeout=_POLL):
            _ensure_helper()
    except BaseException:
        _stop(job)
        raise
    error, job.error = job.error, None
    if error is not None:
        try:
            raise error
        finally:
            error = None
    return job.result


def _stop(job):
    """The job after a Ctrl-C of the waiting thread: given up when the helper had not begun it,
    else stopped and waited for. A further Ctrl-C meanwhile leaves within ``_GIVE_UP`` seconds
    (the first one's exception leaves)."""
    give_up = None
    while True:
        try:
            if job.claim.setdefault("by", "waiter") == "waiter" or job.ended:
                return
            if job.stop is not None:
                job.stop()
            if job.done.acquire(timeout=_NUDGE) or job.ended:
                return
        except BaseException:  # noqa: BLE001 - a further Ctrl-C
            if give_up is None:
                give_up = time.monotonic() + _GIVE_UP
        if give_up is not None and time.monotonic() >= give_up:
            return


def _start_over_in_child():
    global _jobs, _alive, _guard, _connections, _in_flight
    _jobs, _alive = None, set()    # the helper stayed in the parent
    _guard = threading.RLock()
    # the parent's connections are never used, closed or interrupted here (korvane._store keeps them)
    _connections = Registry()
    _in_flight = 0


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_start_over_in_child)
