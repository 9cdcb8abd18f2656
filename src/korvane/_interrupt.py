"""Which of korvane's DuckDB calls are in flight, closing connections, and the exit.

Every DuckDB call korvane makes goes through ``call`` (a ``Connection``'s methods use it). On the
main thread it is one korvane call (``_signals.deferring``): a statement of a read or an import
runs in the helper (``_runner``), where a Ctrl-C stops it as it stops Python code; one of an open,
a close or a switch (``_signals.sealed``), or one made after a handler has raised, runs right there,
no handler running meanwhile. On another thread it runs in that thread.

The books are kept without a lock: each call puts a token of its own into the sets of calls in
flight (one per connection, one for the process) and takes it out again, each a single step under
the GIL, and the one decision two threads could both take, closing a connection, is settled by one
``dict.setdefault``. So the helper, which keeps the books of the main thread's statements, never
waits for anything the main thread may hold.

Closing. A connection asked to close refuses calls begun after that, and is closed by whoever ends
its last call, or at once when it has none: a Ctrl-C or a timeout in a wait for its close strands
nothing. The close is DuckDB's process-wide bookkeeping, made as a fork may not happen
(``_fork.lock``): by the thread that settled it; for the helper, which waits for no lock,
by a thread of its own. Every close outside the main thread is in the exit's books, as every call
is.

Exit. The exit hook (``stop_all``) starts a thread of its own and waits for it: that thread
interrupts the calls in flight and waits for them and for the closes under way until they are back
(a bound only for one that never answers), then closes every connection not in use. A thread other
than the main one that calls DuckDB, closes a connection, or comes back from DuckDB once the exit
has begun parks for good (``park``), holding nothing of korvane's: past that point it would reach
DuckDB as the interpreter finalises.
"""
from __future__ import annotations

import _thread
import contextlib
import os
import threading
import time

from . import _child, _fork, _runner, _signals
from ._errors import Closed  # noqa: F401 - (its home for the modules above)
from ._fork import ParentsCall
from ._signals import deferring, sealed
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


# -- the books

_exiting = False
_in_flight = {}                # token -> connection (None: a call that makes one, or a close): every one now
_connections = Registry()      # every Connection alive, oldest first

OPEN, CLOSING, CLOSED = 0, 1, 2

# Locks of korvane's that this thread holds across DuckDB calls (see ``holding``)
_held = threading.local()

MAIN, HELPER, OTHER = "main", "helper", "other"


def _where():
    """Which kind of thread this is; asked without ``threading.current_thread()``, which would
    enrol a helper among the program's threads."""
    ident = _thread.get_ident()
    if ident == threading.main_thread().ident:
        return MAIN
    return HELPER if _runner.is_helper() else OTHER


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
def holding(lock, take=None):
    """``with lock:`` for a lock held across DuckDB calls: a thread parked at exit gives it back.
    The lock is reentrant where a signal handler's korvane call may take it again. ``take(lock)``
    takes it instead of ``lock.acquire()`` (a wait where a Ctrl-C may stop the call)."""
    if take is None:
        lock.acquire()
    else:
        take(lock)
    try:
        locks = _held.__dict__.setdefault("locks", [])
        locks.append(lock)
        try:
            yield
        finally:
            if locks and locks[-1] is lock:
                locks.pop()
    finally:
        lock.release()


def _lines(con):
    """The connections whose books a call on ``con`` is kept in: it and the one it came from."""
    return () if con is None else (con,) if con._parent is None else (con, con._parent)


def _enter(token, con, parks):
    _in_flight[token] = con            # from here on the exit waits for this call, or ...
    if parks and _exiting:             # ... this thread, seeing the exit, never calls
        _in_flight.pop(token, None)
        park()
    for c in _lines(con):
        c._calls[token] = True         # from here on the connection is not closed under the call
    if any(c._state != OPEN for c in _lines(con)):
        _leave(token, con, parks)
        if any(c._claim.get("by") is _child.PARENT for c in _lines(con)):
            raise ParentsCall
        raise Closed("the connection is closed")


def _leave(token, con, parks):
    for c in _lines(con):
        c._calls.pop(token, None)
    if not (parks and _exiting):       # (at exit the exit closes what is left)
        close_ended(_lines(con))
    _in_flight.pop(token, None)
    if parks and _exiting:
        park()


def _counted(con, fn, parks):
    token = object()
    _enter(token, con, parks)
    try:
        return fn()
    finally:
        _leave(token, con, parks)


def call(con, fn):
    """``fn()``, a DuckDB call on the Connection ``con`` (None: a call that makes one), made where
    Ctrl-C and the exit find it (see the module's account). Raises Closed when ``con`` is being
    closed."""
    where = _where()
    if where is MAIN:
        return _main_call(con, fn)
    return _counted(con, fn, where is OTHER)


@deferring
def _main_call(con, fn):
    if not _signals.may_deliver():     # an open, a close, a switch; or a handler has raised
        return _counted(con, fn, False)
    return _runner.run(lambda: _counted(con, fn, False), None if con is None else con.interrupt)


def pinned(con, fn):
    """``fn()`` while ``con`` cannot close (no DuckDB call: its interrupt); nothing when it is
    closed or being closed."""
    token = object()
    lines = _lines(con)
    try:
        for c in lines:
            c._calls[token] = True
        if not any(c._claim for c in lines):
            fn()
    finally:
        for c in lines:
            c._calls.pop(token, None)
        close_ended(lines)


# -- closing

def _settle(con):
    """Whether this thread is the one to close ``con`` now: asked to close, no call on it, and
    the claim ours. One that loses the claim to a call begun meanwhile gives it back and looks
    again, so the close is never left to nobody."""
    me = object()
    while con._state != OPEN and not con._calls:
        if con._claim.setdefault("by", me) is not me:
            return False               # another thread closes it, or looks again
        if not con._calls:
            return True
        con._claim.pop("by", None)     # a call came meanwhile: its end closes it
    return False


def _settled(cons, ask):
    """Those of ``cons`` this thread is to close now (asking them to close first with ``ask``)."""
    if ask:
        for con in cons:
            if con._state == OPEN:
                con._state = CLOSING
    return [c for c in cons if _settle(c)]


def closing(take, ask=True):
    """Close the connections that ``take()`` gives (``ask``: ask them to close first; else only
    those already asked): those with no call now are closed, those with calls close as their
    last call ends; -> the connections taken. A call begun after this raises Closed.

    On the main thread, taking, asking and closing are one step no handler runs in, as a fork may
    not happen. On the helper, which waits for no lock, the connections close in a thread of
    their own; on any other thread in that thread."""
    where = _where()
    if where is MAIN:
        return _closing_here(take, ask)
    cons = list(take())
    mine = _settled(cons, ask)
    if mine:
        _shut_aside(mine) if where is HELPER else _shut(mine)
    return cons


@deferring
def _closing_here(take, ask):
    with sealed(), _fork.lock:
        cons = list(take())
        _close(_settled(cons, ask))
        return cons


def close_ended(cons):
    """Close those of ``cons`` that are asked to close and have no call now (a call's end)."""
    if any(c._state != OPEN and not c._calls and not c._claim for c in cons):
        closing(lambda: cons, ask=False)


def _shut_aside(cons):
    """Close ``cons`` (settled to the helper) in a thread of their own: the helper takes no lock."""
    token = object()
    _in_flight[token] = None           # the exit waits for the close
    try:
        _aside(_shut, cons, token)
    except BaseException:
        _in_flight.pop(token, None)
        raise


def _aside(fn, *args):
    """``fn(*args)`` in a thread of its own; in this one when none can start (some Python
    versions refuse new threads in exit hooks)."""
    try:
        _thread.start_new_thread(fn, args)
    except RuntimeError:
        fn(*args)


def _shut(cons, token=None):
    """Close the connections ``cons`` (settled to this thread, no helper nor the main one) as a
    fork may not happen, in the exit's books: a close cannot be interrupted, so the exit waits
    for it; one that the exit has begun before is left to the exit, this thread parking."""
    token = token or object()
    _in_flight[token] = None
    try:
        if _exiting and _where() is OTHER and _thread.get_ident() not in _stopper:
            for con in cons:
                con._claim.pop("by", None)     # the exit closes them
            _in_flight.pop(token, None)
            park()
        if _where() is HELPER:         # (no thread could start for it, at exit: the helper takes no lock)
            _close(cons)
        else:
            with holding(_fork.lock):
                _close(cons)
    finally:
        _in_flight.pop(token, None)


def _close(cons):
    # cursors before the connections they came from
    for con in sorted(cons, key=lambda c: c._parent is None):
        try:
            con._raw.close()
        except Exception:  # noqa: BLE001 - closing is best effort
            pass
        con._state = CLOSED


# Seconds between looks at what is being waited for
_LOOK = 0.005


def close_when_idle(take, wait):
    """Close the connections ``take()`` gives (see ``closing``), then wait for them (see
    ``wait_closed``)."""
    wait_closed(closing(take), wait)


def wait_closed(cons, wait):
    """Wait up to ``wait`` seconds for the connections ``cons``, asked to close, to be closed
    (a caller may need the file free): calls of other threads may still use them. A Ctrl-C in
    the wait, or its end, leaves the close to those calls."""
    deadline = time.monotonic() + wait
    pause = _LOOK / 16                 # a close aside takes about a millisecond
    while any(c._state != CLOSED for c in cons) and time.monotonic() < deadline:
        _signals.between_steps()          # (nothing is held here: a Ctrl-C leaves the close to those calls)
        time.sleep(pause)
        pause = min(2 * pause, _LOOK)


# Seconds the exit waits at least for the calls in flight, interrupted or closing: one that answers
# the interrupt comes back within milliseconds and a close within seconds, even on a machine
# loaded several times over its cores; one still in flight after this does not answer at all.
_ANSWER = 60.0


def stop_all(wait):
    """The exit: from here on a thread other than the main one that calls DuckDB, or comes back
    from it, parks. The calls in flight are interrupted and waited for, and so are the closes
    under way: until they are back, up to ``max(wait, _ANSWER)`` seconds for one that does not
    answer; then every connection not in use is closed.

    All that is done by a thread of its own (``_stop_and_close``); the main thread waits for it,
    as one korvane call: a Ctrl-C meanwhile is raised once it is done."""
    global _exiting
    _exiting = True
    _stop_all(max(wait, _ANSWER))


@deferring
def _stop_all(bound):
    done = _stopping(bound)
    done.acquire(timeout=2 * bound)


_stopper = set()       # the exit's own threads, which never park


def _stopping(bound):
    """Start ``_stop_and_close``; -> a lock released once it is done."""
    done = _thread.allocate_lock()
    done.acquire()
    _aside(_stop_and_close, done, bound)
    return done


def _stop_and_close(done, bound):
    me = _thread.get_ident()
    _stopper.add(me)
    try:
        deadline = time.monotonic() + bound
        nudged = None
        while _in_flight and time.monotonic() < deadline:
            if nudged is None or time.monotonic() - nudged >= _runner.NUDGE:
                for con in set(_in_flight.values()):
                    if con is not None:
                        con.interrupt()
                nudged = time.monotonic()
            time.sleep(_LOOK)
        with _fork.lock:
            _close(_settled([c for c in _connections if c._state != CLOSED], ask=True))
    finally:
        _stopper.discard(me)
        done.release()


def _start_over_in_child():
    global _connections, _in_flight
    # the parent's connections are never used, closed, interrupted or freed here (korvane._store
    # keeps them; _child.keep keeps their databases, whoever holds them, past the exit's finalisation):
    # each is marked closed, its close claimed by the parent, so a call on one is refused (Closed)
    # and its close does nothing, a frame of the parent's that the child unwinds included
    inherited = [c for c in _connections if c._state != CLOSED]
    _child.keep(c._raw for c in inherited)
    for c in inherited:
        c._state, c._claim["by"] = CLOSED, _child.PARENT
    _connections = Registry()
    _in_flight = {}


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_start_over_in_child)
