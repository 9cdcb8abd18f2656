"""Forks: the lock a fork waits for, the signals held back from the forking thread meanwhile, and
what a forked child is told of its parent's calls.

Below every other module of korvane's that opens, closes, waits or handles signals: they all
import it, it imports none of them.
"""
from __future__ import annotations

import os
import threading

from ._errors import Closed, KorvaneError

# Held while a thread of this process is inside DuckDB's process-wide bookkeeping (a connect or a
# close of a database: never the work around it), and taken by a fork before it happens: a child
# forked meanwhile would find the lock of that bookkeeping held by a thread it does not have, and
# hang on its first use. So a fork waits here at most for one such DuckDB call (milliseconds; a
# connect reads the file's catalogue, not its rows). No import holds it: a child whose parent had
# one in flight is refused by name where it would import (see _modules). Reentrant: a signal
# handler's korvane call takes it again on the thread that holds it. The helper never takes it:
# it opens and closes nothing (what it must close is closed by a thread of its own).
lock = threading.RLock()

# The process korvane was loaded in. A process whose id differs was forked from it: every DuckDB
# database its parent had open is still registered there, with its locks and threads left in the
# parent. Read from the process id, not set by an at-fork hook, which a signal could cut short.
_loaded_in = os.getpid()


def forked():
    """Whether this process was forked from one that had loaded korvane."""
    return os.getpid() != _loaded_in


class ParentsCall(Closed, KorvaneError):
    """A korvane call that a forked child goes on with (a signal handler forked it inside the call):
    the call's DuckDB work (its statement waited for, its connections) stays with the parent.

    A Closed too: the clean-ups that end a closed connection's work end this one likewise."""

    def __init__(self):
        super().__init__("this process was forked (by a signal handler) inside a korvane call of its parent, "
                         "whose DuckDB work stays with the parent; the call cannot go on here: call korvane "
                         "again in this process, or end it (sys.exit)")


def _signal_holders():
    """Two callables without a Python frame: one that holds every asynchronous signal back from
    the calling thread, saving its mask, and one that puts back the mask that thread saved (a
    signal held back meanwhile is delivered then). None where the C library cannot be reached.

    Each thread saves into a buffer of its own, found by its thread id, so two threads forking
    at once each get back their own mask. No Python code may run in either (a handler could cut
    it short, leaving a thread's signals held back for good): the buffer is looked up and the C
    call made by C iterators, one step each time the hook runs."""
    import _thread
    import collections
    import ctypes
    import functools
    import itertools
    import signal

    try:
        libc = ctypes.CDLL(None)
        sigset = ctypes.c_char * 256        # (larger than any C library's sigset_t)
        held = sigset()
        libc.sigfillset(held)
        for sync in (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL):    # a fault's own
            libc.sigdelset(held, sync)
        saved = collections.defaultdict(sigset)     # thread id -> its mask as its fork began

        def each_time(how, new, old):
            # pthread_sigmask(how, new, old) each time the callable runs, ``new``/``old`` as given
            # by their iterators then
            return functools.partial(next, map(libc.pthread_sigmask, itertools.repeat(how), new, old))

        def mine():
            return map(saved.__getitem__, itertools.starmap(_thread.get_ident, itertools.repeat(())))

        return (each_time(signal.SIG_BLOCK, itertools.repeat(held), mine()),
                each_time(signal.SIG_SETMASK, mine(), itertools.repeat(None)))
    except (AttributeError, OSError):
        return None


# The fork takes the lock before it happens and gives it back after, in the parent and in the child
# (the child's only thread is the one that took it, and continues whatever frame held it before).
# The hooks are C calls, with no Python frame where a signal's handler could run and cut one short,
# leaving the lock held for good or the fork unguarded: the lock's own methods, and around them the
# thread's signals held back, so that a signal during the wait is not run inside the lock's wait
# (which would give up) but delivered as the fork returns. A thread that holds the lock already
# when it forks (a handler's fork inside an import) takes it again.
_held_back = None
if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=lock.acquire, after_in_parent=lock.release, after_in_child=lock.release)
    _held_back = _signal_holders()
    if _held_back is not None:      # (registered last: held back first, before the lock's wait)
        os.register_at_fork(before=_held_back[0], after_in_parent=_held_back[1])


def give_back_signals_in_child():
    """Register the child's give-back of its signals held back by the fork, once every at-fork hook
    of korvane's is registered: a child's start-over (Python code) runs before it, and no handler
    cuts it; a signal meanwhile is delivered as the fork returns in the child."""
    if _held_back is not None:
        os.register_at_fork(after_in_child=_held_back[1])
