"""The DuckDB store: schema, writing, opening, and the per-process active store."""
from __future__ import annotations

import _thread
import os
import sys
import atexit
import contextlib
import threading
import weakref
from pathlib import Path

import duckdb
import numpy as np
import pandas as pd

from ._files import (SCHEMA, SCHEMA_VERSION, SORT, KorvaneError, as_path, close, connect, connect_private,  # noqa: F401
                     literal_hint, load, quiet, remove_stale_temporaries, use_private, write_store)
from . import _cache, _child, _child_exit, _files, _fork, _interrupt, _interrupted_exit, _signals, _temporary
from ._fork import ParentsCall
from ._dates import day_labels
from ._interrupt import Closed, close_when_idle, closing, holding, seconds, stop_all, wait_closed
from ._signals import acquire, deferring, lock_file, sealed
from ._writer import is_writing
from ._weak import Registry
from . import _synth  # the demo market: its generator version names the default store


_nothing = contextlib.nullcontext


class Store:
    """An open store: a read-only DuckDB database plus in-memory catalogues.

    Each thread gets its own cursor; catalogues are built once and only read afterwards. A store
    dropped without ``close()`` closes at once: nothing of it refers back to it, so its
    connections go with it, no Python code running."""

    @deferring
    def __init__(self, path, _connected=None):
        self.path = as_path(path, "path", "the store's file name")
        if not self.path.is_file():
            _files.refuse_odd_store(self.path)     # there, but a folder or a pipe: say so
            why = ""
            if self.path.is_symlink():      # say why an existing-looking name opens nothing
                why = f" (a symbolic link to {os.readlink(self.path)}, which does not exist)"
            raise KorvaneError(f"korvane store not found: {self.path}{why}{literal_hint(self.path)}")
        self._con = None
        # Cursors live here, keyed by thread, not in thread-local storage: a pool thread that
        # ends while the interpreter shuts down must not destroy a DuckDB object on its way out
        # (the native library cannot be unwound from there and aborts the process). They are
        # all closed from the main thread at exit instead.
        self._cursors = {}
        # Both reentrant, as is every lock of korvane's that Python code runs under: a signal
        # handler's korvane call on the thread holding one takes it again instead of waiting for
        # itself. The connection lock settles which thread's connection a forked child keeps; the
        # tables lock is held across the queries that build a table.
        self._cursor_lock = threading.RLock()
        self._closed = False
        self._memo = {}
        self._memo_lock = threading.RLock()
        self.budget = _budget(self)
        _open_stores.add(self)              # (weakly: a store never opened is simply gone)
        # An open: no handler runs in it. The fork lock is held for the connect alone (a fork
        # waits for no catalogue), its wait first, where a Ctrl-C may end the call; a caller
        # that took it before its own sealed step is told by ``_connected`` that it may end it.
        with _files.quiet_forks() as forks, sealed():
            try:
                self._open(forks, _connected)
            except BaseException:
                self.close(0)               # a store that is no store, say: nothing stays open
                raise

    def _open(self, forks, connected):
        if is_writing(self.path):           # DuckDB would speak of "a different configuration"
            raise KorvaneError(f"cannot open korvane store {self.path}: this process is writing to it "
                               f"(an import, or drop_off_session_days, perhaps the one a signal handler "
                               f"interrupted); open it once that has ended")
        try:
            self._con = self._connect()
        except duckdb.Error as exc:         # (a file that is no store is named already)
            why = _child.refusal(exc, _fork.forked())
            raise KorvaneError(f"cannot open korvane store {self.path}{why}: {exc}") from None
        forks.end()                         # (connected: a fork may happen beside the rest)
        if connected is not None:
            connected()
        try:
            meta = dict(self._con.fetchall("SELECT key, value FROM meta"))
        except duckdb.CatalogException:
            raise KorvaneError(f"{self.path} is not a korvane store (no meta table)") from None
        except Closed as exc:
            self._refuse_closed(exc)
        version = meta.get("schema_version")
        if version != str(SCHEMA_VERSION):
            raise KorvaneError(f"korvane store {self.path} has schema version {version}, "
                               f"this korvane reads version {SCHEMA_VERSION}; rebuild or re-import it")
        self.meta = meta
        try:
            self._load_catalogues()
        except Closed as exc:
            self._refuse_closed(exc)

    MEMO_BUDGET = _cache.MEMO_BUDGET
    _private = False  # the connection is connect_private's (see _connect)

    def memo(self, name, build, size=None):
        """The in-memory table ``name``, built by ``build(self)`` on first use.

        The store is read-only once open, so a table built once answers for its whole life.
        Built under a lock so concurrent first calls build it once; callers only read it.
        ``size(self)``, when given, is the table's size in bytes: a table that would pass the
        store's budget is never built and the answer is None (the caller then asks SQL)."""
        try:
            return self._memo[name]
        except KeyError:
            pass
        return self._build(name, build, size)

    @deferring
    def _build(self, name, build, size):
        with holding(self._memo_lock, acquire):       # (a build runs queries: see holding)
            if name in self._memo:
                return self._memo[name]
            if size is not None:
                # kept answers (Recent) make room for it, least recently used first
                if not self.budget.charge(size(self)):
                    self._memo[name] = None
                    return None
            table = build(self)
            self._memo[name] = table
            return table

    def recent(self, name, keep):
        """The store's table ``name`` of its last ``keep`` answers (``_cache.Recent``): the store
        is read-only once open, so a repeated request may be answered from it. What it keeps
        counts against the store's one byte budget."""
        return self.memo(("recent", name), lambda _: _cache.Recent(keep, self.budget))

    def positions(self, days):
        """Position in the published calendar of the first date on or after each day number."""
        days = np.asarray(days, dtype=np.int64)
        if len(self.cal_days) == 0:
            return np.zeros(len(days), dtype=np.int64)
        if self._pos_lut is None:
            return np.searchsorted(self.cal_days, days, side="left")
        k = days - self._day0
        inside = (k >= 0) & (k < len(self._pos_lut))
        if inside.all():
            return self._pos_lut[k]
        return np.where(inside, self._pos_lut[np.clip(k, 0, len(self._pos_lut) - 1)],
                        np.where(k < 0, 0, len(self.cal_days)))

    def require_calendar(self):
        if len(self.cal) == 0:
            raise KorvaneError(f"korvane store {self.path} has no trading dates yet: import bars or a calendar")

    def day(self, pos):
        """The published trading date at ``pos`` as a ``datetime.date`` (a query parameter)."""
        return self._cal_dates[pos]

    # -- cursors
    def cursor(self):
        """This thread's cursor (a ``Connection``): made on first use, closed with the store."""
        mine = self._cursors.get(threading.get_ident())
        if mine is not None:
            return mine
        return self._new_cursor()

    @deferring
    def _new_cursor(self):
        key = threading.get_ident()
        mine = cur = None
        # (an open: no handler runs in it; the wait for the fork lock that a reconnect takes
        # comes first, where a Ctrl-C may end the call)
        with _files.quiet_forks() if self._con is None else _nothing(), sealed():
            try:
                cur = self._connection().cursor(self._set_up_cursor)
                if not self._closed:
                    self._cursors[key], mine, cur = cur, cur, None    # (one step: the store's now)
            except Closed as exc:
                self._refuse_closed(exc)
            finally:
                if cur is not None:
                    close(cur)              # the store closed meanwhile
            self._closed_meanwhile()
        if mine is None or self._closed:
            self._refuse_closed()
        return mine

    def _closed_meanwhile(self):
        """A close (``_release``) takes the connections without waiting for the threads that
        register theirs: one registered as it ran is taken and closed here, by the thread that
        registered it and finds the store closed."""
        if self._closed and (self._con is not None or self._cursors):
            close_when_idle(self._release, 0)

    def _set_up_cursor(self, raw):
        quiet(raw)
        if self._private:
            use_private(raw)

    def _connection(self):
        """The store's connection; a forked child opens its own on first use."""
        con = self._con
        if con is None and not self._closed:
            made = None
            try:
                made = self._connect()
                with self._cursor_lock:
                    if self._con is None and not self._closed:
                        self._con, made = made, None       # (one step: the store's now)
            finally:
                if made is not None:
                    close(made)             # another thread's came first, or the store closed
            self._closed_meanwhile()
            con = self._con
        if con is None:
            self._refuse_closed()
        return con

    def _connect(self):
        # DuckDB would hand a forked child back the database its parent had open (see below)
        self._private = _fork.forked()
        return connect(self.path, read_only=True)

    def _start_over_in_child(self):
        """In a forked child: the parent's threads are gone, but a lock one of them held at the
        fork stays locked, and DuckDB's own locks and threads inside the parent's connection
        with it. The child takes fresh locks and opens a connection of its own on first use.
        The parent's connection and cursors are never used, closed or freed here (freeing them
        would wait on those locks); the tables built so far are complete and stay."""
        _inherited.append((self._con, self._cursors))
        self._con = None
        self._cursors = {}
        self._cursor_lock = threading.RLock()
        self._memo_lock = threading.RLock()

    def query(self, sql, params=None):
        """Run a query; -> {column: numpy array}, SQL NULLs as NaN in numeric columns, dates as
        datetime64[D].

        Results travel through Arrow, which DuckDB fills in parallel without the GIL."""
        pa = load("pyarrow")

        cur = self.cursor()

        def fetch(con):
            rel = con.sql(sql, params=params or None)
            return rel.to_arrow_table() if hasattr(rel, "to_arrow_table") else rel.arrow()

        try:
            table = cur.call(fetch)
        except Closed as exc:
            self._refuse_closed(exc)
        out = {}
        for name, col in zip(table.column_names, table.columns):
            # (a date column comes out as datetime64[D], which holds every date of the years 1 to 9999)
            if col.null_count and (pa.types.is_integer(col.type) or pa.types.is_floating(col.type)):
                col = col.cast(pa.float64()).fill_null(np.nan)
            out[name] = col.to_numpy()
        return out

    # seconds close() waits for the queries of other threads, unless told otherwise
    CLOSE_WAIT = 10.0

    def _refuse_closed(self, why=None):
        if isinstance(why, ParentsCall):    # a child that a handler forked inside the call: say so
            raise why
        if _store is self:                  # the selected one: say how to have it again
            raise KorvaneError(f"korvane store {self.path} is closed; select it again with "
                               f"korvane.init({str(self.path)!r})")
        raise KorvaneError(f"korvane store {self.path} is closed")

    @deferring
    def close(self, wait=None):
        """Close the store: a read begun after this is refused by name; the connection closes
        once the reads of other threads have ended (the last one to end closes it), and this
        waits up to ``wait`` seconds for that (``CLOSE_WAIT`` when None). A Ctrl-C in the wait,
        or its end, leaves the close to the reads still running."""
        close_when_idle(self._release, seconds(self.CLOSE_WAIT if wait is None else wait))

    def _release(self):
        """Mark the store closed and hand over its connections, to be closed (see ``closing``:
        on the main thread in one step with their close). Again: none."""
        self._closed = True
        cons = [c for c in (*self._cursors.values(), self._con) if c is not None]
        self._cursors, self._con = {}, None
        self._memo = {}
        self.budget = _budget(self)
        return cons

    def _load_catalogues(self):
        read_catalogues(self, self._con)


def read_catalogues(into, con):
    """Set the in-memory catalogues of the store open on ``con`` as attributes of ``into``.

    Every date is held as a day number (days since 1970-01-01), which every date of the years 1
    to 9999 has; only the calendar's own days become labels (see ``day_labels``)."""
    cal = con.fetchnumpy(f"SELECT {_DAY}, published FROM calendar ORDER BY date")
    days = np.asarray(cal["d"], dtype=np.int64)
    pub = np.asarray(cal["published"], dtype=bool)
    into.cal_days = days[pub]             # published trading dates
    into.cal_all_days = days              # with the exchange's future sessions
    into.cal = day_labels(into.cal_days)
    into.cal_all = day_labels(days)
    into._cal_dates = into.cal_days.astype("datetime64[D]").tolist()
    # day number -> position of the first published date on or after it, for a calendar
    # of a few centuries (a wider one is searched instead)
    into._pos_lut = None
    if len(into.cal_days) and into.cal_days[-1] - into.cal_days[0] < _LUT_DAYS:
        into._day0 = int(into.cal_days[0])
        into._pos_lut = np.searchsorted(into.cal_days, np.arange(into._day0, int(into.cal_days[-1]) + 1))
    ins = con.df("SELECT * FROM instruments ORDER BY iid")
    into.instruments = ins
    into.ids = ins["order_book_id"].to_numpy(dtype=object)
    into.iid_of = {k: int(i) for k, i in zip(ins["order_book_id"], ins["iid"])}
    into.types = ins["type"].to_numpy(dtype=object)
    # first and one-past-last positions of each instrument's life in the calendar: a listing
    # date that is no date ("0000-00-00") never comes, nor does such a de-listing
    into.life_lo = np.searchsorted(into.cal_days, _text_days(ins["listed_date"]), side="left")
    into.life_hi = np.searchsorted(into.cal_days, _text_days(ins["de_listed_date"]), side="left")
    f = con.fetchall("SELECT field_id, name, kind FROM fields")
    into.fields = {name: (int(fid), kind) for fid, name, kind in f}
    adj = con.fetchnumpy("SELECT iid, (ex_date - DATE '1970-01-01') AS d, factor FROM adj_factors "
                         "ORDER BY iid, ex_date")
    into.adj_iid = np.asarray(adj["iid"], dtype=np.int64)
    into.adj_day = np.asarray(adj["d"], dtype=np.int64)
    into.adj_factor = np.asarray(adj["factor"], dtype=float)
    mem = con.fetchnumpy(f"SELECT index_iid, {_DAY}, iid FROM index_members ORDER BY index_iid, date, iid")
    into.members = {}                     # index iid -> (record days, members from each on)
    ix = np.asarray(mem["index_iid"])
    md = np.asarray(mem["d"], dtype=np.int64)
    mi = np.asarray(mem["iid"])
    for k in np.unique(ix):
        sel = ix == k
        d = md[sel]
        m = mi[sel]
        ud, start = np.unique(d, return_index=True)
        ends = np.r_[start[1:], len(d)]
        into.members[int(k)] = (ud, [m[a:b] for a, b in zip(start, ends)])
    ind = con.df("SELECT source, version, iid, (start_date - DATE '1970-01-01') AS start_day, "
                 "first_industry_name FROM industry ORDER BY source, iid, start_date, version")
    into.industry = {s: g.reset_index(drop=True) for s, g in ind.groupby("source", sort=False)}


_DAY = "(date - DATE '1970-01-01') AS d"     # dates travel as int days since the epoch
_LUT_DAYS = 200_000                         # about five centuries: 1.6 MB of positions


def _text_days(texts):
    """Day numbers of a catalogue's dashed date texts; past every day for one that is no date."""
    out = np.full(len(texts), np.iinfo(np.int64).max)
    for k, t in enumerate(texts):
        try:
            day = np.datetime64(t, "D")
        except (TypeError, ValueError):
            continue
        if not np.isnat(day):
            out[k] = day.astype(np.int64)
    return out


def _budget(store):
    """A byte budget for ``store``'s tables, its limit read from the store as it is now
    (``MEMO_BUDGET``), through a weak reference: nothing of a store refers back to it."""
    ref = weakref.ref(store)

    def limit():
        alive = ref()
        return 0 if alive is None else alive.MEMO_BUDGET
    return _cache.Budget(limit)


# The switch of the active store; held across the new store's opening (reentrant: a handler may
# switch stores, or read, while its thread holds it)
_lock = threading.RLock()
_store = None
_announced = False

# Stores of this process: a forked child starts each over (see Store._start_over_in_child). Weak:
# a store that nothing else holds is gone, whatever cut its opening or its close.
_open_stores = Registry()
# What a forked child inherited of its parent's connections: kept, never freed (see
# Store._start_over_in_child).
_inherited = []


def _exit_wait():
    """Seconds the exit waits for korvane's calls in flight in other threads: the process's exit
    wait (``zelvanto._exit.WAIT``) when zelvanto is loaded, else ``Store.CLOSE_WAIT``."""
    settings = sys.modules.get("zelvanto._exit")
    return seconds(getattr(settings, "WAIT", None) if settings is not None else Store.CLOSE_WAIT)


@deferring
def _stop_at_exit():
    # a Ctrl-C as the wait is read (a setting's own conversion may run Python code) stops the
    # calls by the default wait all the same, and is raised once they are stopped; the temporary
    # folders of calls that will never unwind go once no call can use them any more; an uncaught
    # Ctrl-C still ends the program as one once work it left running has ended
    wait = seconds(None)
    try:
        try:
            wait = _exit_wait()
        except BaseException:
            stop_all(wait)
            raise
        stop_all(wait)
    finally:
        _temporary.remove_left()
        _interrupted_exit.settle(wait)


def register_exit():
    """Register korvane's exit hook, twice: a Ctrl-C at the first one's first line, before it
    could begin, leaves the calls to the second; one that finds them stopped has nothing to do.

    Registered when korvane loads. zelvanto's own exit hook, which waits for the calls in flight
    in other threads, loads korvane before registering itself, and exit hooks run last-registered
    first: korvane's calls are stopped after those calls have ended, whatever was used first."""
    atexit.register(_stop_at_exit)
    atexit.register(_stop_at_exit)
    _child_exit.use(_stop_at_exit)      # (a child that multiprocessing ends runs it as a finalizer)


register_exit()


def _start_over_in_child():
    global _lock
    _lock = threading.RLock()
    # (the marks of the parent's other threads: a thread of the child's may come to have the id of one)
    for marks in (_building, _readying):
        marks.intersection_update((_thread.get_ident(),))
    for store in _open_stores:
        store._start_over_in_child()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_start_over_in_child)
_fork.give_back_signals_in_child()     # (korvane's last at-fork hook: see there)


def default_cache_dir():
    base = os.environ.get("KORVANE_CACHE_DIR") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "korvane")
    return Path(base)


DEMO_DEFAULTS = dict(n_instruments=800, start="2018-01-01", end="2025-12-31", seed=7)


def default_store_path():

    d = DEMO_DEFAULTS
    return default_cache_dir() / (f"demo-s{SCHEMA_VERSION}g{_synth.GENERATOR_VERSION}-{d['n_instruments']}-"
                                  f"{d['start']}-{d['end']}-seed{d['seed']}.duckdb")


def _uid():
    return os.getuid()


def _refuse_foreign(path):
    """Refuse a file or folder that another user owns: in a shared folder it could be planted."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if st.st_uid != _uid():
        raise KorvaneError(f"{path} is owned by another user (uid {st.st_uid}), not by this user "
                           f"(uid {_uid()}); korvane will not use it. Remove it, or set KORVANE_CACHE_DIR "
                           f"to a folder of your own")


def private_temp_dir():
    """This user's own folder for the demo store under the temporary folder (mode 0700).

    The temporary folder is shared by every user of the machine, so the folder is named after
    the user, must be a real folder owned by this user and is closed to others."""
    import stat
    import tempfile

    folder = Path(tempfile.gettempdir()) / f"korvane-{_uid()}"
    try:
        folder.mkdir(mode=0o700)
    except FileExistsError:
        pass
    _refuse_foreign(folder)
    st = os.lstat(folder)
    if not stat.S_ISDIR(st.st_mode):
        raise KorvaneError(f"{folder} is not a folder; korvane will not use it. Remove it, or set "
                           f"KORVANE_CACHE_DIR to a folder of your own")
    if stat.S_IMODE(st.st_mode) != 0o700:
        os.chmod(folder, 0o700)
    return folder


def _refuse_shared_folder(folder):
    """Refuse a cache folder of another user in which files of this user could be replaced.

    A folder with the sticky bit (like the temporary folder) keeps each user's files their own,
    so only the files in it need checking there."""
    import stat

    try:
        st = os.stat(folder)
    except FileNotFoundError:
        return
    if st.st_uid != _uid() and not st.st_mode & stat.S_ISVTX:
        raise KorvaneError(f"the cache folder {folder} is owned by another user (uid {st.st_uid}), not by this "
                           f"user (uid {_uid()}); korvane will not use it. Set KORVANE_CACHE_DIR to a folder "
                           f"of your own")


def _open_lock(lock_path):
    """The lock file's descriptor: never through a link, never truncating, never another user's."""
    try:
        fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0), 0o600)
    except OSError as exc:
        if os.path.islink(lock_path):
            raise KorvaneError(f"{lock_path} is a symbolic link; korvane will not follow it. Remove it, or set "
                               f"KORVANE_CACHE_DIR to a folder of your own") from None
        raise
    owner = os.fstat(fd).st_uid
    if owner != _uid():
        os.close(fd)
        raise KorvaneError(f"{lock_path} is owned by another user (uid {owner}), not by this user "
                           f"(uid {_uid()}); korvane will not use it. Remove it, or set KORVANE_CACHE_DIR "
                           f"to a folder of your own")
    return fd


@deferring
def _ensure_default_store():
    global _announced
    path = default_store_path()
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        if not path.is_file() and not os.access(path.parent, os.W_OK | os.X_OK):
            raise PermissionError(path.parent)
    except OSError:                     # no writable home: keep the demo store in the temp dir
        path = private_temp_dir() / path.name
    # the cache folder may be shared (KORVANE_CACHE_DIR): a store planted there is not ours
    _refuse_shared_folder(path.parent)
    _refuse_foreign(path)
    if path.is_file():
        if not _announced:
            print(f"korvane: using the demo market store {path}", file=sys.stderr)
            _announced = True
        return path
    me = threading.get_ident()
    if me in _building or me in _readying:
        # a handler's call, run in a step of this thread's own build (whose file lock is held by
        # the very call it interrupted, which it would wait for), or in its wait for the modules
        # the build imports: that call builds it
        raise KorvaneError("the demo market is being built by the call this handler interrupted")
    fd = _open_lock(path.with_suffix(".lock"))
    try:
        try:
            lock_file(fd)                           # another process may be building it
        except ImportError:                         # pragma: no cover - non-POSIX
            pass
        _refuse_foreign(path)
        if not path.is_file():
            print(f"korvane: building the demo market store at {path} (first use: about 15 s and 2.5 GB of memory)",
                  file=sys.stderr, flush=True)
            _build_demo(path)
    finally:
        os.close(fd)
    _announced = True
    return path


# The threads building the demo store under its file lock, and those waiting for the modules
# the build imports (see _ready_to_build): each thread adds and takes out its own id only, so
# another thread's first call leaves this one's mark as it is (see _ensure_default_store).
_building = set()
_readying = set()


def _build_demo(path):
    # korvane's own cache file
    _marked(_building, lambda: _synth.build_demo_store(path, **DEMO_DEFAULTS, force=True))


def _marked(marks, fn):
    """``fn()`` with this thread's id in ``marks``, taken out by this call alone (put in inside the
    ``try``: a Ctrl-C anywhere leaves no mark behind). A handler's call on this thread meanwhile
    never marks the same set: it is refused, or returns, first (see the callers)."""
    me = threading.get_ident()
    try:
        marks.add(me)
        return fn()
    finally:
        marks.discard(me)


def init(path=None):
    """Select the store at ``path`` for this process (None: ``KORVANE_DB`` or the demo store).
    The path is taken as written, as every store path is: ``~`` is not expanded.

    The previous store is closed, so switch stores only while no other thread is reading."""
    if path is None:
        _ready_to_build()
    return _init(path)


def _ready_to_build():
    """Before a call that may build the demo store (its first use), what the build imports is
    imported, outside the call, where a Ctrl-C ends the wait for it at once.

    The imports run in a thread of their own (see ``_aside``), waited for here. A handler may run
    in that wait: its own call finds them under way for this thread and leaves them to it; it is
    refused by name as the build begins, as a handler's call inside the build is (see
    _ensure_default_store)."""
    if os.environ.get("KORVANE_DB") or default_store_path().is_file():
        return
    if threading.get_ident() not in _readying:
        _marked(_readying, lambda: _aside(_synth.ready))


def _aside(fn):
    """``fn()`` in a thread of its own, its end (or its exception) waited for in this one, where
    a Ctrl-C ends the wait and leaves ``fn`` to finish. A KeyboardInterrupt raised inside an import
    has CPython end the process as interrupted at its exit, even when the program caught it and
    went on; raised in this wait, it is the program's to handle.

    Here, when this thread holds a lock of korvane's (a handler's call, run where one is held):
    ``fn`` may need it, and would wait for this thread, which waits for ``fn``."""
    if getattr(_interrupt._held, "locks", None):
        fn()
        return
    done = _thread.allocate_lock()
    done.acquire()
    failed = []

    def run():
        try:
            fn()
        except BaseException as exc:    # (the caller's to see)
            failed.append(exc)
        finally:
            done.release()
    here = os.getpid()
    aside = True
    try:
        try:
            _thread.start_new_thread(run, ())
        except RuntimeError:            # no new thread (the interpreter is ending): here, then
            aside = False
            fn()
            return
        while not done.acquire(timeout=_signals.LOOK):
            if os.getpid() != here:
                # a handler forked in the wait: the thread stayed in the parent, so the child does it
                # (refused by name there when the parent's thread was inside an import: see _modules)
                aside = False
                fn()
                return
    except BaseException:
        if aside:                       # it goes on: the exit waits for it (see _interrupted_exit)
            _interrupted_exit.left(done)
        raise
    if failed:
        raise failed[0]


@deferring
def _init(path):
    with holding(_lock, acquire):
        if path is None:
            env = os.environ.get("KORVANE_DB")
            path = Path(env) if env else _ensure_default_store()
        # (opening the new store and the switch: no handler runs; the wait for the fork lock
        # that the open's connect takes comes first, and the lock is held for that connect only)
        with _files.quiet_forks() as forks, sealed():
            new = Store(path, _connected=forks.end)
            old = closing(lambda: _select(new))
    # the old store's reads in other threads close it as they end; waited for as Store.close does
    wait_closed(old, seconds(Store.CLOSE_WAIT))
    return new.path


def _select(new):
    """Select ``new``; -> the connections of the store it replaces, to be closed with it in one
    step (see ``closing``). Again: none."""
    global _store
    if _store is new:
        return []
    old, _store = _store, new
    return [] if old is None else old._release()


def get_store():
    s = _store
    if s is not None:
        return s
    _ready_to_build()
    return _first_store()


@deferring
def _first_store():
    with holding(_lock, acquire):
        if _store is None:
            _init(None)
        return _store
