"""Store files: the schema, and writing a whole store file (shared by the store, the demo market
generator and the importer)."""
from __future__ import annotations

import os
import threading
from pathlib import Path

# Loaded with korvane, not on first use: a process forked while another thread of its parent is
# importing a module finds that module's import lock held by a thread it does not have, and
# hangs on its first use of it.
import duckdb

from . import _fork
from ._errors import KorvaneError
from ._fork import forked
from ._modules import load  # noqa: F401 - (the modules below take it from here)
from ._connection import Connection
from ._interrupt import call, holding
from ._signals import acquire, between_steps, deferring, sealed

SCHEMA_VERSION = 1

SCHEMA = {
    "meta": "key VARCHAR PRIMARY KEY, value VARCHAR",
    "calendar": "date DATE, published BOOLEAN",
    "instruments": ("iid INTEGER, order_book_id VARCHAR, symbol VARCHAR, type VARCHAR, exchange VARCHAR, "
                    "board_type VARCHAR, listed_date VARCHAR, de_listed_date VARCHAR"),
    "bars": ("iid INTEGER, date DATE, open DOUBLE, high DOUBLE, low DOUBLE, close DOUBLE, limit_up DOUBLE, "
             "limit_down DOUBLE, volume DOUBLE, total_turnover DOUBLE, num_trades DOUBLE"),
    "adj_factors": "iid INTEGER, ex_date DATE, factor DOUBLE",
    "fields": "field_id SMALLINT, name VARCHAR, kind VARCHAR",
    "fundamentals": "field_id SMALLINT, iid INTEGER, date DATE, report_date DATE, value DOUBLE",
    "valuation": ("iid INTEGER, date DATE, market_cap DOUBLE, a_share_market_val DOUBLE, "
                  "a_share_market_val_2 DOUBLE, ev DOUBLE, ev_2 DOUBLE, ev_to_ebit DOUBLE, dividend_yield DOUBLE, "
                  "pe_ratio DOUBLE, pe_ratio_1 DOUBLE, peg_ratio DOUBLE, ps_ratio DOUBLE, pb_ratio DOUBLE"),
    "index_members": "index_iid INTEGER, date DATE, iid INTEGER",
    "industry": "source VARCHAR, version SMALLINT, iid INTEGER, start_date DATE, first_industry_name VARCHAR",
    "st_days": "iid INTEGER, date DATE",
    "suspended_days": "iid INTEGER, date DATE",
    "style_exposure": ("iid INTEGER, date DATE, size DOUBLE, beta DOUBLE, momentum DOUBLE, "
                       "residual_volatility DOUBLE, non_linear_size DOUBLE, book_to_price DOUBLE, "
                       "liquidity DOUBLE, earnings_yield DOUBLE, growth DOUBLE, leverage DOUBLE"),
}
# physical order of the big tables: range scans by instrument and date prune row groups
SORT = {"bars": "iid, date", "fundamentals": "field_id, iid, date, report_date", "valuation": "iid, date",
        "style_exposure": "iid, date", "index_members": "index_iid, date, iid", "adj_factors": "iid, ex_date",
        "st_days": "iid, date", "suspended_days": "iid, date", "calendar": "date", "instruments": "iid"}


def quiet(con):
    """Switch off DuckDB's progress bar on ``con``: a library's output belongs to its caller.

    A per-connection setting (DuckDB refuses it as a connect option), so every cursor gets it too.
    ``con`` is DuckDB's own connection: it is set up in the call that makes it (see ``_open``)."""
    for setting in ("enable_progress_bar", "enable_progress_bar_print"):
        try:
            con.execute(f"SET {setting} = false")
        except duckdb.Error:        # a DuckDB without the setting draws no bar
            pass
    return con


class quiet_forks:
    """``with``: no fork happens in the block, or until ``end()`` (see ``_fork.lock``); the wait
    for another thread's connect, close or fork is one where a Ctrl-C may end the call. Taken
    before a sealed step that connects (no handler runs in one) and ended once it has connected,
    so that a fork waits for the connect alone, not the rest of the step."""

    __slots__ = ("_held",)

    def __enter__(self):
        held = holding(_fork.lock, acquire)
        held.__enter__()
        self._held = held
        return self

    def end(self):
        held, self._held = self._held, None
        if held is not None:
            held.__exit__(None, None, None)

    def __exit__(self, *exc):
        self.end()


def not_a_file(path):
    """What ``path`` is when something is there that is no regular file ("a folder", "a named
    pipe", ...); None for a regular file or a name that names nothing. DuckDB and ``open`` would
    wait on a pipe for a writer, or read a device for ever: such a path is refused by name first."""
    import stat

    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return None
    if stat.S_ISREG(mode):
        return None
    for test, kind in ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(mode):
            return kind
    return "no regular file"


def refuse_odd_store(path):
    """Refuse the store path ``path`` when it names something that is no file (see not_a_file)."""
    kind = not_a_file(path)
    if kind is not None:
        raise KorvaneError(f"{path} is not a korvane store ({kind}, not a file)")


def store_name(path):
    """The store file ``path`` as DuckDB must be given it, refusing a file that is no database.

    A store path is taken literally, as the files imported are: DuckDB would read a leading ``~``
    as the home folder, so it gets the absolute path. And it would open a CSV or Parquet file as
    an in-memory database over it, so a file without DuckDB's header is refused here, by name,
    as is a folder, a pipe or a device."""
    path = Path(path)
    refuse_odd_store(path)
    head = _head(path) if path.is_file() else b""
    if head and head[8:12] != b"DUCK":
        raise _no_database(path)
    return str(path.absolute())


def _no_database(path):
    return KorvaneError(f"{path} is not a korvane store (not a DuckDB database file)")


def _opened_as_database(open_it, path, raw=None, database=None):
    """``open_it()`` (DuckDB's open or ATTACH of the store ``path``), a file that is no DuckDB
    database refused as ``store_name`` refuses it. Where its header could not be read first (no
    descriptor listing here), DuckDB decides: it refuses such a file read-only ("Cannot launch
    in-memory database in read-only mode!"; older versions: "... not a valid DuckDB database
    file") and opens it for writing as an in-memory database with a view over the file, which has
    no path. ``raw``/``database``: where an ATTACH puts it; None: the database ``open_it()`` returns."""
    try:
        got = open_it()
    except duckdb.Error as exc:
        if "in-memory database in read-only" in str(exc) or "not a valid DuckDB database file" in str(exc):
            raise _no_database(path) from None
        raise
    con = got if raw is None else raw
    found = con.execute("SELECT path FROM duckdb_databases() WHERE database_name = "
                        + ("current_database()" if database is None else "?"),
                        [] if database is None else [database]).fetchone()
    if found is None or found[0] is None:
        if raw is None:
            got.close()
        raise _no_database(path)
    return got


HEAD = 12       # bytes of a file that tell a DuckDB database: "DUCK" at 8


def _head(path):
    """The first bytes of the file ``path`` (b"" when it cannot be read: DuckDB reports it).

    Read through a descriptor this process has open on the file already, when there is one:
    closing a descriptor of our own would give back every ``fcntl`` lock this process holds on
    the file, DuckDB's among them, whichever database holds it (a store that a switch closed while
    another thread still reads it, say). Which files those are is told by what is open now, by
    the file's identity, not by korvane's books."""
    try:
        held = _head_held(path)
        if held is None:
            with open(path, "rb") as f:
                return f.read(HEAD)
        return held
    except OSError:
        return b""


# Where this process's open descriptors are listed, one entry per descriptor.
_FD_FOLDERS = ("/proc/self/fd", "/dev/fd")


def _head_held(path):
    """The first bytes of ``path`` read through a descriptor this process has open on it; None
    when no descriptor of this process refers to the file. Raises OSError when that cannot be
    told (no descriptor listing here): the file is then not opened at all."""
    want = os.stat(path)
    want = (want.st_dev, want.st_ino)
    for folder in _FD_FOLDERS:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            head = _read_if_same(int(name), want) if name.isdigit() else None
            if head is not None:
                return head
        return None
    raise OSError("this process's open descriptors cannot be listed")


def _read_if_same(fd, want):
    """The first bytes of the file on descriptor ``fd`` when it is the file ``want`` (device,
    inode), before and after the read (another thread may close it and open another meanwhile)."""
    try:
        if _identity(fd) != want:
            return None
        head = os.pread(fd, HEAD, 0)
        return head if _identity(fd) == want else None
    except OSError:                 # closed meanwhile, or no file that reads at an offset
        return None


def _identity(fd):
    st = os.fstat(fd)
    return st.st_dev, st.st_ino


def connect(path, read_only=False):
    """A DuckDB connection to ``path`` with korvane's settings.

    In a forked child, on a database of the child's own (see ``connect_private``): one that
    takes the file's lock as a separate process does, so a store that its parent had open for
    writing is refused, never read or written beside the parent."""
    if forked():
        return connect_private(path, read_only=read_only)
    return _open(lambda: _opened_as_database(lambda: duckdb.connect(store_name(path), read_only=read_only), path),
                 quiet)


@deferring
def _open(make, setup):
    """A Connection over ``make()``, set up by ``setup`` in the same call, which no handler cuts.

    Under the fork lock, which every open and close of a database by korvane holds, for that
    DuckDB call only: a store file's header is read there (``store_name``), so no database of
    korvane's takes or gives back the file meanwhile. The wait for it comes first, where a Ctrl-C
    may end the call (a caller that seals a larger step takes the lock before it: see
    ``quiet_forks``)."""
    # (holding: a thread that parks at exit gives the lock back)
    with holding(_fork.lock, acquire), sealed():
        return call(None, lambda: Connection.set_up(make(), setup))


def close(con):
    """Close a connection (the last one of a database closes the database)."""
    con.close()


# The store's name in a connection of its own (connect_private).
PRIVATE_NAME = "korvane_store"


def connect_private(path, read_only=True):
    """A connection to the store at ``path`` on a DuckDB database of its own.

    DuckDB hands every connection to one file in a process the same database: a forked child
    would get back the one it inherited, whose locks and threads stayed in the parent. A new
    connection's cursors start in the main catalogue; ``use_private`` moves one to the store."""
    def setup(raw):
        quiet(raw)
        _opened_as_database(lambda: raw.execute(f"ATTACH ? AS {PRIVATE_NAME}" + (" (READ_ONLY)" if read_only else ""),
                                                [store_name(path)]), path, raw, PRIVATE_NAME)
        use_private(raw)
    return _open(lambda: duckdb.connect(":memory:", read_only=False), setup)


def checkpoint(con):
    """Write everything of the store on ``con`` into its file (whichever connection it is)."""
    current = con.fetchone("SELECT current_database()")[0]
    con.execute("CHECKPOINT " + '"' + current.replace('"', '""') + '"')


def as_path(value, arg, what="a file name"):
    """``value`` as a Path, or the interpreter's TypeError followed by ``arg`` and the value."""
    try:
        return Path(value)
    except TypeError as exc:
        raise TypeError(f"{exc}: {arg}: expected {what}, got {value!r}") from None


def literal_hint(path):
    """What to add where ``path`` names nothing and begins with a home folder's ``~``: korvane
    takes every path as written (as Python's ``open`` does), so ``~`` there is a folder's name."""
    home = os.path.expanduser(str(path))
    if home == str(path):
        return ""
    return f"; korvane does not expand ~ (name the store {home} for the one in the home folder)"


def use_private(con):
    con.execute(f"USE {PRIVATE_NAME}")
    return con


def check_store_target(path, arg):
    """Refuse, naming ``arg``, a store path that a writer would have to invent: one in a folder
    that does not exist (a mistyped path must not grow folders) or a symbolic link to nothing
    (DuckDB would create an empty file at the link's target). Nothing is created either way."""
    path = Path(path)
    if path.is_symlink() and not path.exists():
        raise ValueError(f"{arg}: {path} is a symbolic link to {os.readlink(path)}, which does not exist; "
                         f"remove the link or name an existing store")
    folder = path.parent
    if not folder.is_dir():
        raise ValueError(f"{arg}: the folder {folder} of the store {path} "
                         + ("is not a folder" if folder.exists() else "does not exist; create it first")
                         + literal_hint(path))


def _tmp_name(path):
    return path.with_name(f".{path.name}.{os.getpid()}.{threading.get_ident()}.tmp")


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:                 # someone else's process: alive
        return True
    return True


def remove_stale_temporaries(path):
    """Remove the hidden temporary files that a killed writer of ``path`` left behind."""
    import re

    path = Path(path)
    pattern = re.compile(r"^\." + re.escape(path.name) + r"\.(\d+)\.\d+\.tmp(\.wal)?$")
    try:
        entries = list(path.parent.iterdir())
    except OSError:
        return
    for entry in entries:
        m = pattern.match(entry.name)
        if m is None:
            continue
        pid = int(m.group(1))
        if pid == os.getpid() or _pid_alive(pid):     # still being written
            continue
        try:
            entry.unlink()
        except OSError:
            pass


@deferring
def write_store(path, tables, meta, replace=True):
    """Write ``tables`` (name -> DataFrame) into a new DuckDB file at ``path`` atomically.

    The store is written to a hidden temporary file and renamed into place, so ``path`` is
    either absent or a complete store, whenever the writer is stopped. With ``replace`` false
    an existing ``path`` is kept (another process created it first) and the new file dropped.
    -> whether the new file is at ``path`` now."""
    path = Path(path)
    remove_stale_temporaries(path)
    tmp = _tmp_name(path)
    try:
        write_new(tmp, tables, meta)
        if replace:
            os.replace(tmp, path)
            return True
        return publish_new(tmp, path)
    finally:
        discard(tmp)


def discard(tmp):
    """Remove the temporary DuckDB file ``tmp`` (named by ``_tmp_name``) and its write-ahead log,
    where present, in the process that named it only: a child forked inside a writer's frames (by
    a signal handler) that unwinds them leaves its parent's file to the parent."""
    if Path(tmp).name.rsplit(".", 3)[1] != str(os.getpid()):
        return
    for leftover in (Path(tmp), Path(str(tmp) + ".wal")):
        try:
            leftover.unlink()
        except FileNotFoundError:
            pass


@deferring
def write_new(tmp, tables, meta):
    """Write a complete store file at the temporary path ``tmp`` (replacing what is there)."""
    discard(tmp)
    try:
        con = None
        try:
            con = connect(tmp)
            for name, cols in SCHEMA.items():
                con.execute(f"CREATE TABLE {name} ({cols})")
            m = dict(meta)
            m["schema_version"] = str(SCHEMA_VERSION)
            con.executemany("INSERT INTO meta VALUES (?, ?)", sorted(m.items()))
            for name, df in tables.items():
                between_steps()
                if name not in SCHEMA:
                    raise ValueError(f"unknown table {name}")
                cols = [c.split()[0] for c in SCHEMA[name].split(", ")]
                frame = df[cols]
                con.register("_src", frame)
                order = f" ORDER BY {SORT[name]}" if name in SORT else ""
                con.execute(f"INSERT INTO {name} SELECT * FROM _src{order}")
                con.unregister("_src")
            checkpoint(con)
        finally:
            if con is not None:
                close(con)
    except BaseException:
        discard(tmp)
        raise


def publish_new(tmp, path):
    """Move ``tmp`` to ``path`` unless ``path`` exists, in one step (a hard link cannot replace).

    -> whether ``tmp`` became ``path``."""
    try:
        os.link(tmp, path)
    except FileExistsError:
        return False
    except OSError:                 # no hard links on this file system
        if path.exists():
            return False
        os.replace(tmp, path)
    return True
