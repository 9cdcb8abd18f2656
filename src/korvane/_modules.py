"""Modules korvane imports on first use, and what a forked child is told of an import its parent
had in flight.

A fork never waits for an import (it waits for DuckDB's connect or close alone: see
``_fork.lock``). So a child may be forked while a thread of its parent is inside an import: the
module's import lock stays held by that thread, which the child does not have, and an import of
that module (or of one that imports it) would wait for ever there. A korvane call that needs
to import in such a child is refused by name instead.
"""
from __future__ import annotations

import _thread
import importlib
import sys
import threading

from ._errors import KorvaneError
from ._fork import forked


def _initializing(module):
    return getattr(getattr(module, "__spec__", None), "_initializing", False)


def _lock_owners():
    """Module name -> the thread holding its import lock, as far as the interpreter tells."""
    try:
        from importlib import _bootstrap
        refs = list(_bootstrap._module_locks.items())
    except (ImportError, AttributeError):
        return {}
    owners = {}
    for name, ref in refs:
        lock = ref()
        owner = getattr(lock, "owner", None)
        if owner is not None:
            owners[name] = owner
    return owners


def inherited_imports():
    """The modules whose import a thread of the parent had in flight as this process was forked
    (none in a process that was not forked): each still begun, its import lock held by no thread
    of this process. One that the thread that forked is importing itself (a handler's fork
    inside an import, going on in the child) is not among them when that thread asks: only the
    thread that forked is the same thread here (a thread the child starts may be given the id
    of another of the parent's, whose import it would then take for its own)."""
    if not forked():
        return []
    owners = _lock_owners()
    me = _thread.get_ident()
    mine = me if me == threading.main_thread().ident else None
    begun = {name for name, module in list(sys.modules.items()) if _initializing(module)}
    return sorted(name for name in begun | set(owners) if mine is None or owners.get(name) != mine)


def refuse_inherited_imports(needed):
    """Raise KorvaneError when this process is a child forked while its parent was importing a
    module: ``needed`` (what the call was about to import or build) could wait for it for ever."""
    stuck = inherited_imports()
    if stuck:
        first = next((name for name in stuck if needed == name or needed.startswith(name + ".")), stuck[0])
        raise KorvaneError(f"this process was forked while a thread of its parent was importing the module {first}, "
                           f"whose import cannot end here, and korvane needs {needed}: import korvane's modules "
                           f"before forking (here: import {needed}), or start children with spawn "
                           f"(multiprocessing.set_start_method('spawn'))")


def load(name):
    """The module ``name``, imported on first use (refused by name in a child whose parent had an
    import in flight as it forked: see the module's account)."""
    module = sys.modules.get(name)
    if module is not None and not _initializing(module):
        return module
    refuse_inherited_imports(name)
    return importlib.import_module(name)
