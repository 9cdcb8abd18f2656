"""No Python signal handler runs inside korvane's own steps on the main thread.

A handler runs on the main thread wherever the interpreter checks for signals: a C call's return,
a function's entry, contextlib's frames, a clean-up. Rather than arguing each step safe against
that, korvane's calls on the main thread run with every Python-level handler swapped for a
recorder (``deferring``): a signal that arrives is only recorded. Its handler, the program's own,
runs

- where korvane waits (``wait``, ``acquire``, ``lock_file``): for a DuckDB statement of a read or
  an import, for a lock another thread or process holds. The waiter wakes, the handler runs
  there, and a handler that raises ends the wait (a statement is stopped, its exception leaving
  the call once the statement has returned);
- between the steps of long Python work (``between_steps``);
- or as the outermost call returns, the program's handlers back in place (``_end_step``): each
  recorded signal's handler is run once, directly, as it would have run at the caller's next line.
  The signal is not raised again, so a wakeup descriptor (``signal.set_wakeup_fd``) sees it once,
  at its real arrival.

Opening, closing and switching stores (``sealed``) run no handler at all, on whichever thread.
A handler that raises ends the korvane call with its exception; the signals recorded after that
are delivered as the call returns. A signal that is ignored or left to the system (SIG_IGN,
SIG_DFL) is never touched. Outside a korvane call ``signal.getsignal`` shows what the program
installed, and the C-level action of every signal is the one the program (or faulthandler, or a
C library) left: ``signal.signal`` would make it Python's own, so the action found is saved
before the recorder goes in and put back at once, and again with the program's handler.
"""
from __future__ import annotations

import _signal
import _thread
import functools
import os
import sys
import threading
import time

from ._fork import ParentsCall

_SIGNALS = tuple(sorted(_signal.valid_signals()))
_getsignal = _signal.getsignal

_main = threading.main_thread().ident

_depth = 0          # the main thread's korvane calls under way (0: none, handlers the program's)
_saved = {}         # signal number -> the program's handler, while the recorder stands in for it
_actions = {}       # signal number -> its C-level action as the program left it (see _c_action)
_standing = set()   # signal numbers whose recorder stands on the program's C-level action, which
                    # a handler or a C library may change meanwhile: read back as the call ends
_pending = []       # signal numbers recorded, each once, in order of arrival
_sealed = 0         # opens, closes, switches under way: no handler runs
_raised = False     # a handler raised in this call: the rest wait for the call's return
_waking = False     # the main thread waits: a signal wakes it (_Wake)


class _Wake(BaseException):
    """Wakes the main thread's wait: a signal has been recorded."""


def _record(signum, frame):
    """The handler that stands in for the program's while korvane runs on the main thread."""
    global _waking
    if not _depth:
        # (a forked child, its call gone: the program's handler, as if korvane were not there)
        handler = _saved.get(signum)
        if callable(handler):
            return handler(signum, frame)
        return None
    if signum not in _pending:      # (as the interpreter does: arrivals before a run are one)
        _pending.append(signum)
    if _waking:
        _waking = False         # (one wake: a second signal meanwhile is only recorded)
        raise _Wake


# -- the C level: libc's sigaction, an action kept as an opaque buffer (larger than any libc's)

_ACTION_BYTES = 256
_sigaction = None


def _libc_sigaction():
    """libc's ``sigaction`` through ctypes; False where there is none (the C level then is
    Python's, as ``signal.signal`` leaves it)."""
    global _sigaction
    if _sigaction is None:
        try:
            import ctypes
            fn = ctypes.CDLL(None, use_errno=True).sigaction
            fn.argtypes = (ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
            fn.restype = ctypes.c_int
            _sigaction = (fn, ctypes.create_string_buffer)
        except (ImportError, OSError, AttributeError):
            _sigaction = False
    return _sigaction


def _c_action(signum):
    """The signal's C-level action now (a buffer), or None."""
    libc = _libc_sigaction()
    if not libc:
        return None
    fn, buffer = libc
    action = buffer(_ACTION_BYTES)
    return action if fn(signum, None, action) == 0 else None


def _install(signum, handler, action):
    """``signal.signal(signum, handler)``, the C-level ``action`` put back over Python's own."""
    _signal.signal(signum, handler)
    if action is not None:
        _sigaction[0](signum, action, None)


def _stand_in(signum, handler):
    """The recorder in place of the program's Python-level ``handler``, the C level as found.
    The action is saved before the signal counts as swapped: a cut anywhere here leaves the end
    putting back exactly what was found."""
    found = _c_action(signum)
    _actions[signum] = found
    _saved[signum] = handler
    _install(signum, _record, found)
    _standing.add(signum)


def _swap_in():
    """Stand the recorder in for every Python-level handler of the program."""
    handlers = map(_getsignal, _SIGNALS)
    for signum, handler in zip(_SIGNALS, handlers):
        if handler is not _record and callable(handler):
            _stand_in(signum, handler)


def _put_back(signum):
    """The program's handler of ``signum`` back in place, with the C-level action as the call
    leaves it: read while the recorder still stands (a handler run during the call may have
    changed it: faulthandler.unregister, siginterrupt), once. Again after a cut anywhere in it:
    it is dropped from the books only once back."""
    handler = _saved[signum]
    now = _getsignal(signum)
    if now is _record and signum in _standing:
        _actions[signum] = _c_action(signum)
        _standing.discard(signum)
    if now in (_record, handler):
        _install(signum, handler, _actions.get(signum))
    del _saved[signum]
    _actions.pop(signum, None)
    _standing.discard(signum)


def _begin():
    global _depth, _raised
    _depth, _raised = 1, False      # (first: a handler swapped from here on records)
    _swap_in()


def _end_step(ending):
    """One step of the outermost call's end; -> whether the end is done. First the program's
    handlers are put back, the call still counting, then the call ends (its recorded signals taken
    into ``ending``), then each recorded signal's handler runs, once, in order of arrival.

    A handler already back may run at any check point here (CPython runs the handler in place, and
    the signal may have been received by another thread): what it raises cuts a step short
    between its statements, never inside one, and the next step goes on from there. So no step
    calls anything between taking a signal from ``ending`` and running its handler."""
    global _depth, _pending, _sealed, _waking
    if _saved:
        _put_back(next(iter(_saved)))
        return False
    if _depth:
        ending[:], _pending, _depth, _sealed, _waking = _pending, [], 0, 0, False
        return False
    if not ending:
        return True
    signum = ending[0]
    handler = _getsignal(signum)    # (a handler run at a wait may have left it to the system)
    run = handler if callable(handler) and handler is not _record else None
    # the caller's frame, as if the signal had arrived at its next line; None for a call made from
    # C (an exit hook): nothing here may raise for good, or the end would never be done
    frame = sys._getframe(1).f_back
    del ending[0]
    if run is not None:
        run(signum, frame)
    return False


def _raise_last(errors):
    """Raise the last of the handlers' exceptions ``errors``, each chained to the one before."""
    for before, after in zip(errors, errors[1:]):
        if after.__context__ is None:
            after.__context__ = before
    try:
        raise errors[-1]
    finally:
        errors = None


def deferring(fn):
    """``fn`` as one korvane call: on the main thread, no Python signal handler runs inside it but
    at its waits and between its steps; the signals recorded meanwhile are delivered as the
    outermost such call returns."""
    @functools.wraps(fn)
    def call(*args, **kwargs):
        if _depth or _thread.get_ident() != _main:
            return fn(*args, **kwargs)
        try:
            _begin()            # (inside the try: whatever cuts it short, the end puts all back)
            return fn(*args, **kwargs)
        finally:
            # a traceback of what a handler raises keeps this frame: not what the call was given
            # (a store being opened, dropped by that exception, closes as it goes)
            args = kwargs = None
            # The end's steps, to the last, whatever handlers raise meanwhile (see _end_step): every
            # check point from here to the steps' end lies in a try of these two loops, but for
            # the outer one's own clean-up, reached only by a second exception within this one's.
            ending, errors = [], []
            while True:
                try:
                    while True:
                        try:
                            while not _end_step(ending):
                                pass
                            break
                        except BaseException as exc:
                            errors.append(exc)
                    break
                except BaseException as exc:
                    errors.append(exc)
            if errors:
                _raise_last(errors)
    return call


class sealed:
    """A step no handler may run in (an open, a close, a switch of stores), on the main thread
    inside a korvane call: its waits do not wake for signals, and its steps deliver none."""

    __slots__ = ("on",)

    def __enter__(self):
        global _sealed
        self.on = _depth and _thread.get_ident() == _main
        if self.on:
            _sealed += 1

    def __exit__(self, *exc):
        global _sealed
        if self.on and _sealed:
            _sealed -= 1


def may_deliver():
    """Whether a handler may run here and now (the main thread, in a korvane call, no open, close
    or switch under way, and no handler has raised in this call yet)."""
    return bool(_depth) and not _sealed and not _raised and _thread.get_ident() == _main


def between_steps():
    """Between the steps of long Python work: the handlers of the signals recorded run here."""
    if _pending and may_deliver():
        _deliver()


def _deliver():
    """Run the program's handlers of the signals recorded, in order, the recorder still in place
    for everything else. A handler that raises ends the delivery (the rest wait for the call's
    return); one that installs another handler has it stand behind the recorder too."""
    global _raised
    while _pending and not _raised:
        signum = _pending.pop(0)
        handler = _saved.get(signum)
        if not callable(handler):
            continue
        try:
            handler(signum, sys._getframe(1))
        except BaseException:
            _raised = True
            raise
        finally:
            _adopt()


def _adopt():
    """A handler run here may have installed handlers of its own: the recorder stands in for them."""
    for signum, handler in zip(_SIGNALS, map(_getsignal, _SIGNALS)):
        if handler is not _record:
            if callable(handler):
                _stand_in(signum, handler)
            else:
                _saved.pop(signum, None)
                _actions.pop(signum, None)
                _standing.discard(signum)


# -- waits

# Seconds between looks at the signals while waiting: a signal that another thread received does
# not wake the main thread's wait, and is seen at the next look
LOOK = 0.25


def _attempt(take, timeout):
    """``take(timeout)`` (-> whether it got what it waits for); where ``may_deliver``, the handlers
    of the signals recorded run first (what one raises leaves), and a signal that arrives meanwhile
    wakes it. -> what ``take`` gave, False when woken: the caller gives back what the take may have
    got just before, and its handler runs at the next attempt, with nothing of the wait held."""
    global _waking
    if not may_deliver():
        return take(timeout)
    if _pending:
        _deliver()
    try:
        _waking = True
        got = take(timeout)
        _waking = False
        return got
    except _Wake:
        return False


def wait(lock, timeout=LOOK):
    """``lock.acquire(timeout=timeout)`` on the main thread inside a korvane call, where a handler
    may run (see ``_attempt``). -> whether the lock was taken (False also when woken)."""
    return _attempt(lambda t: lock.acquire(timeout=t), timeout)


def acquire(lock):
    """Take the reentrant ``lock``, waiting where a handler may run (see ``_attempt``): what the
    handler raises leaves, the lock not taken. Every wait for a lock of korvane's on the main
    thread goes through here, so that a Ctrl-C ends it within ``LOOK`` seconds."""
    if lock._is_owned():            # (taken again by this thread: no wait)
        lock.acquire()
        return
    here = os.getpid()
    try:
        while not wait(lock):
            if lock._is_owned():        # taken as a signal woke the wait
                lock.release()
            if os.getpid() != here:     # a handler forked: the holder is a thread of the parent's
                raise ParentsCall
    except BaseException:
        if lock._is_owned():
            lock.release()
        raise


# Seconds between the first looks at a file lock held elsewhere (doubling up to LOOK)
_FIRST_LOOK = 0.005


def lock_file(fd):
    """Take the exclusive ``flock`` of the open file ``fd``, waiting where a handler may run (see
    ``_attempt``): the lock is asked for without blocking, and looked at again after a pause that
    a signal cuts short. Taking it again on the same descriptor is no harm, so a wake just after
    it was taken loses nothing."""
    import fcntl

    def take(timeout):
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            time.sleep(timeout)
            return False

    pause = _FIRST_LOOK
    while not _attempt(take, pause):
        fcntl.flock(fd, fcntl.LOCK_UN)      # (taken, perhaps, as a signal woke the wait)
        pause = min(2 * pause, LOOK)


def _start_over_in_child():
    """A child forked inside a korvane call (by another thread) starts with no call under way: the
    program's handlers are put back in the thread that is its main thread now."""
    global _main, _depth, _pending, _sealed, _raised, _waking
    _main = _thread.get_ident()
    _depth, _pending, _sealed, _raised, _waking = 0, [], 0, False, False
    try:
        while _saved:
            _put_back(next(iter(_saved)))
    except (ValueError, OSError):
        pass


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_start_over_in_child)
