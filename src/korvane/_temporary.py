"""Temporary folders of korvane's own: removed as their block ends, and at exit whatever is left.

A daemon thread inside a block when the program ends never unwinds it, so the exit
(``_store._stop_at_exit``), once korvane's calls are stopped, removes every folder this process
made that is still there (an import's copy of the user's file among them); a child that
multiprocessing ends, which runs no exit hook, runs that exit as a finalizer once it has made a
folder (see ``_child_exit``). Each folder is removed only by the process that made it: a child
forked meanwhile inherits the list, and the folders are its parent's, still in use there.
"""
from __future__ import annotations

import contextlib
import os
import shutil
import tempfile

from . import _child_exit, _interrupt

_made = {}          # folder -> id of the process that made it
_swept = False      # the exit has removed what was left: a folder made after it is its maker's to remove


def _beside_the_main_thread():
    return _interrupt._where() is not _interrupt.MAIN


@contextlib.contextmanager
def own_folder(prefix):
    """A new temporary folder for the block, named ``prefix`` and a random part.

    Not a ``tempfile.TemporaryDirectory``: its finalizer also runs at the exit of a child forked
    meanwhile, which would remove the folder under the parent's block. A child that unwinds the
    block (the thread that forked it was inside) leaves the folder to the parent likewise."""
    if _interrupt._exiting and _beside_the_main_thread():
        _interrupt.park()              # (as it would at its next DuckDB call: see _interrupt)
    mine = os.getpid()
    _child_exit.arrange()              # (a child that multiprocessing ends runs no exit hook)
    folder = tempfile.mkdtemp(prefix=prefix)
    _made[folder] = mine
    try:
        if _swept and _beside_the_main_thread():
            # made as the exit swept: nothing will unwind this block, so it goes now
            _remove(folder)
            _interrupt.park()
        yield folder
    finally:
        if os.getpid() == mine:
            _remove(folder)


def _remove(folder):
    _made.pop(folder, None)
    shutil.rmtree(folder, ignore_errors=True)


def remove_left():
    """Remove the folders this process made that are still there (at exit: see the module's
    account)."""
    global _swept
    _swept = True
    me = os.getpid()
    for folder, maker in _made.copy().items():
        if maker == me:
            _remove(folder)
