"""A process forked from one that had korvane loaded, and the DuckDB databases of its parent.

Every database the parent had open stays registered in the child, its locks and threads left in
the parent. Freed there, a database joins worker threads the child does not have, and the child
crashes or hangs (DuckDB frees it with its last connection: on a drop, or as the interpreter clears
what is left at the child's exit). So the child keeps the parent's connections for good (``keep``).
And a file the parent had open for writing stays attached to that database for the child's whole
life: DuckDB refuses the child's own connection to it, which ``refusal`` explains."""
from __future__ import annotations

# (loaded with korvane, as numpy loads it anyway: never imported in a forked child, where another
# thread of the parent may have held the import's lock)
import ctypes


# Who closes a connection of the parent's, in a forked child: the parent (see ``_interrupt``).
PARENT = "the parent"


def keep(raws):
    """Keep DuckDB's connections ``raws`` alive as long as the process: each gets a reference that
    nothing gives back, so neither Python code nor the interpreter's finalisation frees it. The
    exit's status, its flush of stdio and its exit hooks stay as they are."""
    for raw in raws:
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(raw))


def refusal(exc, forked):
    """What to add to DuckDB's refusal ``exc`` of a store file, in a process forked (``forked``)
    from one that had the file open for writing then; "" for any other refusal."""
    if not forked or "already attached" not in str(exc):
        return ""
    return (" (the process this one was forked from was writing to it, an import for example, when it "
            "forked this one, and this process cannot open it for as long as it runs; read it from a process "
            "started afresh, as multiprocessing's 'spawn' start method starts one, or fork once the writing "
            "has ended)")
