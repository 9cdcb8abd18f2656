"""Writing a store file: this process's one writer of a store, its connection, its transaction,
and the store closed meanwhile when this process has it selected.

Each runs inside one korvane call (see ``_signals``): a handler runs only at the writer's waits
for its statements, never as the writer is opened, closed or its lock taken or given back."""
from __future__ import annotations

import contextlib
import os
import threading
from pathlib import Path

import duckdb

from . import _fork, _signals
from ._files import SCHEMA_VERSION, KorvaneError, close, connect
from ._interrupt import Closed, holding

# One writer of a store at a time in this process: DuckDB gives every connection to one file in a
# process the same database, where the transactions of two imports conflict. A thread waits for
# another's writer. A writer of a store that this very thread is writing (a signal handler's
# import, interrupting the thread's own) is refused by name before it touches the file: it cannot
# wait for the writer it interrupts, and let through, its rows would make the interrupted import
# fail on a conflict of their transactions, and into the store open here it would fail itself, as
# the store is opened again under the interrupted writer. A handler's import into another store
# goes ahead.
# The locks are reentrant only so that a thread can tell that it holds one.
_writers_lock = threading.RLock()
_writers = {}
_open = {}          # real path -> True: a writer of this process has it open (a reader is refused by name)


def _writing(db):
    """The lock of this process's writers of the store ``db``."""
    key = os.path.realpath(db)
    with _writers_lock:
        return _writers.setdefault(key, threading.RLock())


def is_writing(path):
    """Whether a writer of this process has the store file ``path`` open now."""
    return os.path.realpath(path) in _open


@contextlib.contextmanager
def sole_writer(db, doing):
    """Be this process's one writer of the store ``db`` while the block runs (see ``_writers_lock``).
    The wait for another thread's writer is where a Ctrl-C may stop the call."""
    lock = _writing(db)
    if lock._is_owned():            # held by this thread (exact: only this thread takes or gives it back)
        raise KorvaneError(f"cannot {doing} {db}: this thread is writing to it already (a signal handler's "
                           f"call interrupting this thread's own import, for example); {doing} it once that "
                           f"import has ended")
    with holding(lock, _signals.acquire):
        yield


def _writers_start_over():
    # in a forked child: a writer of the parent's may have held one; the child's own take the file's lock
    global _writers_lock, _writers, _open
    _writers_lock, _writers, _open = threading.RLock(), {}, {}


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_writers_start_over)


def with_store_closed(db, write):
    """Run ``write()`` on the store file ``db``; when this process has it open, it is closed
    meanwhile (a read-only connection would keep the writer out) and opened again after."""
    from . import _store

    active = _store._store
    reopen = active is not None and active.path.resolve() == Path(db).resolve()
    try:
        if reopen:
            active.close()
        done = write()
    except BaseException:
        if reopen:
            try:
                _store.init(db)
            except Exception:  # noqa: BLE001 - the failure told is the write's; the store stays
                pass           # closed, and its reads say to select it again
        raise
    if reopen:
        _store.init(db)
    return done


@contextlib.contextmanager
def writer(db, name):
    """A writing connection to the store at ``db`` (shown as ``name``), its schema checked;
    closed at the end of the ``with``, whatever ends it."""
    key = os.path.realpath(db)
    con = None
    try:
        try:
            con = connect(db)
        except duckdb.Error as exc:             # (a file that is no store is named already)
            text = str(exc)
            if "lock" in text.lower():
                why = " (another process is using it; try again when it is done)"
            elif _fork.forked() and "already attached" in text:
                # the parent had it open when it forked this process: a database of its own stays
                # registered here for as long as this process lives
                why = (" (another process is using it: the process this one was forked from had it open "
                       "then; write to it from a process started afresh)")
            else:
                why = ""
            raise KorvaneError(f"cannot open {name} for writing{why}: {exc}") from None
        _open[key] = True               # (one writer of a store at a time: see _writers_lock)
        try:
            meta = dict(con.fetchall("SELECT key, value FROM meta"))
        except duckdb.CatalogException:
            raise KorvaneError(f"{name} is not a korvane store (no meta table)") from None
        if meta.get("schema_version") != str(SCHEMA_VERSION):
            raise KorvaneError(f"{name} has schema version {meta.get('schema_version')}, expected {SCHEMA_VERSION}")
        yield con
    finally:
        if con is not None:
            try:
                close(con)
            finally:
                _open.pop(key, None)


@contextlib.contextmanager
def transaction(con):
    """One transaction: committed when the block ends, rolled back whatever stops it (Ctrl-C too).

    DuckDB finishes a COMMIT it has begun, a Ctrl-C notwithstanding: the rows are then the new
    ones, and the ROLLBACK that follows finds no transaction left to undo."""
    con.execute("BEGIN TRANSACTION")
    try:
        yield
        con.execute("COMMIT")
    except BaseException:
        try:
            con.execute("ROLLBACK")
        except (duckdb.TransactionException, Closed):   # the COMMIT had ended it; or the connection
            pass                                        # is closing, which ends it (the parent's, in a child)
        raise
