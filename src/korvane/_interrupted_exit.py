"""An uncaught Ctrl-C ends the program as killed by SIGINT, work that it left running included.

CPython ends a program whose main module ended with an uncaught KeyboardInterrupt as killed by
SIGINT (status 130 in a shell), from a mark it sets as the main module ends. It clears that mark
each time any thread runs code through the C API's ``PyRun_*`` family, which some compiled modules
do as they are imported: a thread of korvane's still importing after the main module ended (work
that a Ctrl-C left running, see ``_store._aside``) would have the program end with status 1.

So the exit (``_store._stop_at_exit``) waits, within its wait, for the work a Ctrl-C left running,
and then, when the program is ending by an uncaught KeyboardInterrupt, has CPython set its mark
again, the same way: through ``PyRun_StringFlags``, a KeyboardInterrupt raised there and caught.
"""
from __future__ import annotations

import os
import sys
import time

_left = []          # (id of the process, a lock released as the work ends) for each piece left running


def left(done):
    """A Ctrl-C ended the wait for work that goes on in a thread of its own; ``done`` (a lock held
    until it ends) is released as it ends."""
    _left.append((os.getpid(), done))


def settle(wait):
    """At exit: when the program ends by an uncaught KeyboardInterrupt and a Ctrl-C left work
    running in this process (a forked child has not its parent's threads), wait up to ``wait``
    seconds for that work, then mark the program as interrupted."""
    mine = [done for pid, done in _left if pid == os.getpid()]
    if not mine or not _ending_by_interrupt():
        return
    deadline = time.monotonic() + wait
    for done in mine:
        if done.acquire(timeout=max(0.0, deadline - time.monotonic())):
            done.release()
    _mark()


def _ending_by_interrupt():
    """Whether the main module ended with an uncaught KeyboardInterrupt, as CPython tells it: the
    exception it reported last (``sys.last_value``), its outermost frame the main module's or
    runpy's (-m). Never in an interactive session, whose prompt reports every exception."""
    if hasattr(sys, "ps1") or sys.flags.interactive:
        return False
    exc = getattr(sys, "last_exc", None) or getattr(sys, "last_value", None)
    if type(exc) is not KeyboardInterrupt or exc.__traceback__ is None:
        return False
    return exc.__traceback__.tb_frame.f_globals.get("__name__") in ("__main__", "runpy")


_FILE_INPUT = 257       # Py_file_input


def _mark():
    try:
        import ctypes

        run = ctypes.pythonapi.PyRun_StringFlags
    except (ImportError, AttributeError):      # not CPython: nothing to mark
        return
    run.restype = ctypes.py_object
    run.argtypes = (ctypes.c_char_p, ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.c_void_p)
    try:
        run(b"raise KeyboardInterrupt", _FILE_INPUT, {}, {}, None)
    except KeyboardInterrupt:
        pass
