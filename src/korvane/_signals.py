"""No Python signal handler runs inside korvane's own steps on the main thread.

A handler runs on the main thread wherever the interpreter checks for signals: a C call's return,
a function's entry, contextlib's frames, a clean-up. Rather than arguing each step safe against
that, korvane's calls on the main thread run with every Python-level handler swapped for a
recorder (``deferring``): a signal that arrives is only recorded. Its handler, the program's own,
runs

- where korvane waits for a DuckDB statement of a read or an import (``wait``): the waiter wakes,
  the handler runs there, and a handler that raises stops the statement, its exception leaving
  the call once the statement has returned;
- between the steps of long Python work (``between_steps``);
- or as the outermost call returns, the program's handlers back in place, as it would have run at
  the caller's next line (``_end``).

Opening, closing and switching stores (``sealed``) run no handler at all, on whichever thread.
A handler that raises ends the korvane call with its exception; the signals recorded after that
are delivered as the call returns. A signal that is ignored or left to the system (SIG_IGN,
SIG_DFL) is never touched. Outside a korvane call ``signal.getsignal`` shows what the program
installed.
"""
from __future__ import annotations

import _signal
import _thread
import functools
import os
import sys
import threading

_SIGNALS = tuple(sorted(_signal.valid_signals()))
_getsignal = _signal.getsignal

_main = threading.main_thread().ident

_depth = 0          # the main thread's korvane calls under way (0: none, handlers the program's)
_saved = {}         # signal number -> the program's handler, while the recorder stands in for it
_pending = []       # signal numbers recorded, in order of arrival
_sealed = 0         # opens, closes, switches under way: no handler runs
_raised = False     # a handler raised in this call: the rest wait for the call's return
_waking = False     # the main thread waits for a statement: a signal wakes it (_Wake)


class _Wake(BaseException):
    """Wakes the main thread's wait for a statement: a signal has been recorded."""


def _record(signum, frame):
    """The handler that stands in for the program's while korvane runs on the main thread."""
    global _waking
    if not _depth:
        # the recorder is still in place at the very edge of a call: the program's handler, as if
        # korvane were not there
        handler = _saved.get(signum)
        if callable(handler):
            return handler(signum, frame)
        return None
    _pending.append(signum)
    if _waking:
        _waking = False         # (one wake: a second signal meanwhile is only recorded)
        raise _Wake


def _swap_in():
    """Stand the recorder in for every Python-level handler of the program."""
    handlers = map(_getsignal, _SIGNALS)
    for signum, handler in zip(_SIGNALS, handlers):
        if handler is not _record and callable(handler):
            _saved[signum] = handler
            _signal.signal(signum, _record)


def _swap_out():
    """The program's handlers back in place (those the recorder stands in for)."""
    for signum, handler in list(_saved.items()):
        if _getsignal(signum) is _record:
            _signal.signal(signum, handler)
        _saved.pop(signum, None)


def _begin():
    global _depth, _raised
    _depth, _raised = 1, False      # (first: a handler swapped from here on records)
    _swap_in()


def _end():
    """The outermost call returns: the program's handlers are put back, and the signals recorded
    are delivered to them as the interpreter delivers signals (pending together, each handler run
    in turn; when one raises, the others run at the next check)."""
    global _depth, _pending, _sealed, _waking
    _depth, pending, _pending, _sealed, _waking = 0, _pending, [], 0, False
    try:
        _swap_out()
    finally:
        if pending:
            _redeliver(pending)


def _redeliver(pending):
    # (a handler run at a wait may have left a signal to the system since: not raised again)
    signums = {signum for signum in pending if callable(_getsignal(signum))}
    if not signums:
        return
    block = getattr(_signal, "pthread_sigmask", None)
    if block is None:           # (no signal masks here: one by one)
        for signum in signums:
            _signal.raise_signal(signum)
        return
    before = block(_signal.SIG_BLOCK, ())      # (the mask as it is: a handler may run as this returns)
    try:
        block(_signal.SIG_BLOCK, signums)
        for signum in signums:
            _signal.raise_signal(signum)        # held back until the mask is restored
    finally:
        block(_signal.SIG_SETMASK, before)      # the handlers run here


def deferring(fn):
    """``fn`` as one korvane call: on the main thread, no Python signal handler runs inside it but
    at its waits for statements and between its steps; the signals recorded meanwhile are delivered
    as the outermost such call returns."""
    @functools.wraps(fn)
    def call(*args, **kwargs):
        if _depth or _thread.get_ident() != _main:
            return fn(*args, **kwargs)
        try:
            _begin()            # (inside the try: whatever cuts it short, _end puts all back)
            return fn(*args, **kwargs)
        finally:
            # a traceback of what _end raises keeps this frame: not what the call was given (a
            # store being opened, dropped by that exception, closes as it goes)
            args = kwargs = None
            _end()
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
                _saved[signum] = handler
                _signal.signal(signum, _record)
            else:
                _saved.pop(signum, None)


# Seconds between looks at the signals while waiting: a signal that another thread received does
# not wake the main thread's wait, and is seen at the next look
LOOK = 0.25


def wait(lock, timeout=LOOK):
    """``lock.acquire(timeout=timeout)`` on the main thread inside a korvane call; where
    ``may_deliver``, a signal that arrives meanwhile has its handler run here, and what the handler
    raises leaves. -> whether the lock was taken (False also when woken)."""
    global _waking
    if not may_deliver():
        return lock.acquire(timeout=timeout)
    if _pending:
        _deliver()
    try:
        _waking = True
        got = lock.acquire(timeout=timeout)
        _waking = False
        return got
    except _Wake:
        pass
    _deliver()
    return False


def acquire(lock):
    """Take the reentrant ``lock``, which this thread does not hold, waiting where a handler may
    run (see ``wait``): what the handler raises leaves, the lock not taken."""
    try:
        while not wait(lock):
            if lock._is_owned():        # taken as a signal woke the wait
                return
    except BaseException:
        if lock._is_owned():
            lock.release()
        raise


def _start_over_in_child():
    """A child forked inside a korvane call (by another thread) starts with no call under way: the
    program's handlers are put back in the thread that is its main thread now."""
    global _main, _depth, _pending, _sealed, _raised, _waking
    _main = _thread.get_ident()
    _depth, _pending, _sealed, _raised, _waking = 0, [], 0, False, False
    try:
        _swap_out()
    except (ValueError, OSError):
        pass


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_start_over_in_child)
