"""korvane's exit in a child process that multiprocessing started and ends.

Such a child ends by ``os._exit`` once multiprocessing's own finalizers have run: the exit hooks
of ``atexit`` (korvane's among them) never run there, and a call of a daemon thread still inside
an import would leave that import's temporary folder behind. So a child that makes such a folder
has korvane's exit (``_store.register_exit``) run as one of those finalizers, the last: at once
when no other thread of the program's is left for the child's end to wait for, else in a thread
of its own once they have ended (before, their next DuckDB call would park for good, and the
child's end wait for them for ever). Each child arranges it for itself: multiprocessing clears the
finalizers a child inherits.
"""
from __future__ import annotations

import os
import sys
import threading

_exit = None            # korvane's exit hook
_arranged = {}          # id of a process that arranged it -> the call that did

# (below every finalizer of multiprocessing's own and, most likely, of the program's)
_LAST = -1_000_000


def use(exit_hook):
    """``exit_hook`` is korvane's exit (see the module's account)."""
    global _exit
    _exit = exit_hook


def arrange():
    """In a child that multiprocessing started: korvane's exit as its last finalizer, once."""
    process = sys.modules.get("multiprocessing.process")
    if _exit is None or process is None or process.parent_process() is None:
        return
    mine = object()
    if _arranged.setdefault(os.getpid(), mine) is not mine:     # (arranged already, or by another thread now)
        return
    from multiprocessing import util

    util.Finalize(None, _exit_in_child, exitpriority=_LAST)


def _others():
    """The program's threads the process's end waits for, but this one and the main one."""
    me, main = threading.current_thread(), threading.main_thread()
    return [t for t in threading.enumerate() if not t.daemon and t is not me and t is not main]


def _exit_in_child():
    if not _others():
        _exit()
        return
    threading.Thread(target=_exit_after_the_others, name="korvane exit").start()


def _exit_after_the_others():
    while others := _others():
        for thread in others:
            thread.join()
    _exit()
