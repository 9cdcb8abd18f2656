"""Store files: a store appears whole or not at all, however its first writer is stopped; two first
writers never break each other; the demo store's fallback folder under the temporary folder is
this user's alone."""
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import duckdb
import pytest

import korvane
from korvane import _files, _store

from time_limits import limit

SRC = str(Path(korvane.__file__).parent.parent)


def _env():
    # read at each start: the test's own TMPDIR
    return {**os.environ, "PYTHONPATH": SRC}


def _cli(*args):
    return subprocess.Popen([sys.executable, "-m", "korvane", *map(str, args)], env=_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _hidden(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith("."))


def _kill_while_writing(proc, folder, delay, idle=60):
    """SIGKILL ``proc`` ``delay`` seconds after it starts writing a file into the empty ``folder``.
    -> whether it was killed while it was writing."""
    wait = limit(idle)
    deadline = time.monotonic() + wait
    while proc.poll() is None and time.monotonic() < deadline:
        if any(folder.iterdir()):
            time.sleep(delay)
            proc.send_signal(signal.SIGKILL)
            # (a loaded machine's sleep can outlast the write: a process that ended on its own
            # before the signal came keeps its own status, and was not killed while writing)
            return proc.wait(wait) == -signal.SIGKILL
        time.sleep(0.0005)
    if proc.poll() is None:
        proc.kill()
    proc.wait(wait)
    return False


def _ids(db):
    con = duckdb.connect(str(db), read_only=True)
    try:
        return [r[0] for r in con.execute("SELECT order_book_id FROM instruments ORDER BY 1").fetchall()]
    finally:
        con.close()


@pytest.fixture
def instruments_file(tmp_path):
    f = tmp_path / "ins.csv"
    f.write_text("order_book_id,type,listed_date\n600000.XSHG,CS,2010-01-04\n")
    return f


def test_first_import_killed_while_creating_the_store(tmp_path, instruments_file):
    hits = 0
    for k, delay in enumerate([0, 0.001, 0.003, 0.006, 0.01, 0.02, 0.04, 0.08]):
        folder = tmp_path / f"run{k}"
        folder.mkdir()
        db = folder / "s.duckdb"
        hits += _kill_while_writing(_cli("import", "instruments", instruments_file, "--db", db), folder, delay)
        if db.exists():                      # complete, never half made
            _store.Store(db).close()
        assert korvane.import_files("instruments", [instruments_file], db) == 1
        assert _ids(db) == ["600000.XSHG"]
        assert _hidden(folder) == []         # the killed writer's temporaries are gone
    assert hits >= 4                         # the kills did land while the store was being made


def test_a_killed_demo_build_is_cleaned_by_the_next(tmp_path):
    db = tmp_path / "demo.duckdb"
    args = dict(n_instruments=20, start="2020-01-01", end="2020-06-30", seed=3)
    proc = _cli("build-demo", "--instruments", 20, "--start", args["start"], "--end", args["end"],
                "--seed", 3, "--out", db)
    if not _kill_while_writing(proc, tmp_path, 0.05):
        pytest.skip("the build ended before it could be stopped")
    assert not db.exists() and _hidden(tmp_path)
    korvane.build_demo_store(db, **args)
    assert _hidden(tmp_path) == []
    _store.Store(db).close()


def test_a_store_in_use_gives_the_lock_error(tmp_path, instruments_file):
    db = tmp_path / "s.duckdb"
    korvane.import_files("instruments", [instruments_file], db)
    con = duckdb.connect(str(db))                  # this process writes to it meanwhile
    try:
        out, err = _cli("import", "instruments", instruments_file, "--db", db).communicate(timeout=limit(60))
    finally:
        con.close()
    assert "another process is using it" in err and "Traceback" not in err


def test_two_first_imports_into_one_new_path(tmp_path):
    files = {}
    for ob in ("600000.XSHG", "000001.XSHE"):
        files[ob] = tmp_path / f"{ob}.csv"
        files[ob].write_text(f"order_book_id,type,listed_date\n{ob},CS,2010-01-04\n")
    for k in range(4):
        db = tmp_path / f"s{k}.duckdb"
        procs = {ob: _cli("import", "instruments", f, "--db", db) for ob, f in files.items()}
        done = {ob: p.communicate(timeout=limit(60)) + (p.returncode,) for ob, p in procs.items()}
        for ob, (out, err, rc) in done.items():
            assert "Traceback" not in err
            assert rc == 0 or (rc == 2 and "another process is using it" in err), err
        # nothing that was reported imported is lost
        assert _ids(db) == sorted(ob for ob, (_, _, rc) in done.items() if rc == 0)


def test_a_non_store_file_is_refused(tmp_path, instruments_file):
    db = tmp_path / "other.duckdb"
    con = duckdb.connect(str(db))
    con.execute("CREATE TABLE t (x INTEGER)")
    con.close()
    with pytest.raises(korvane.KorvaneError, match="is not a korvane store"):
        korvane.import_files("instruments", [instruments_file], db)


# --------------------------------------------------------------------------------------------
# the demo store's folder when the cache folder cannot be written

OTHER_UID = 54321


@pytest.fixture
def no_cache(tmp_path, monkeypatch):
    """The cache folder lies under a plain file; the temporary folder is a test folder.
    Building is replaced by writing a marker. -> the temporary folder."""
    (tmp_path / "file").write_text("")
    monkeypatch.setenv("KORVANE_CACHE_DIR", str(tmp_path / "file" / "korvane"))
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(temp))
    monkeypatch.setattr("korvane._synth.build_demo_store", lambda path, **kw: Path(path).write_text("built"))
    return temp


def _own(path):
    return path / f"korvane-{os.getuid()}"


def test_fallback_folder_is_private(no_cache):
    path = _store._ensure_default_store()
    assert path.parent == _own(no_cache) and path.read_text() == "built"
    assert (os.stat(path.parent).st_mode & 0o777) == 0o700
    os.chmod(path.parent, 0o777)                    # opened up by someone: closed again
    assert _store._ensure_default_store() == path
    assert (os.stat(path.parent).st_mode & 0o777) == 0o700


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")


@pytest.mark.parametrize("plant", [
    pytest.param("folder", marks=needs_root),
    pytest.param("store", marks=needs_root),
    "uid",
    "symlink",
])
def test_fallback_refuses_what_is_not_this_users(no_cache, tmp_path, monkeypatch, plant):
    folder = _own(no_cache)
    if plant == "symlink":
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        folder.symlink_to(elsewhere)
        match = "is not a folder"
    else:
        folder.mkdir(mode=0o700)
        match = "owned by another user"
        if plant == "folder":
            os.chown(folder, OTHER_UID, OTHER_UID)
        elif plant == "store":
            store = folder / _store.default_store_path().name
            store.write_text("planted")
            os.chown(store, OTHER_UID, OTHER_UID)
        else:                                        # the folder was made by a user we are not
            monkeypatch.setattr(_store, "_uid", lambda: os.getuid() + 1)
            folder = folder.rename(no_cache / f"korvane-{os.getuid() + 1}")
    with pytest.raises(korvane.KorvaneError, match=match):
        _store._ensure_default_store()
    assert not any(p.read_text() == "built" for p in folder.rglob("*") if p.is_file())


# --------------------------------------------------------------------------------------------
# the cache folder named by KORVANE_CACHE_DIR may be shared with other users

@pytest.fixture
def shared_cache(tmp_path, monkeypatch):
    """KORVANE_CACHE_DIR names a folder; building is replaced by writing a marker. -> the folder."""
    folder = tmp_path / "shared"
    folder.mkdir()
    monkeypatch.setenv("KORVANE_CACHE_DIR", str(folder))
    monkeypatch.setattr("korvane._synth.build_demo_store", lambda path, **kw: Path(path).write_text("built"))
    return folder


def test_the_lock_never_follows_a_link_nor_truncates(shared_cache, tmp_path):
    lock = (shared_cache / _store.default_store_path().name).with_suffix(".lock")
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    lock.symlink_to(victim)
    with pytest.raises(korvane.KorvaneError, match="symbolic link"):
        _store._ensure_default_store()
    assert victim.read_text() == "precious"
    assert not _store.default_store_path().exists()
    lock.unlink()
    lock.write_text("held before")                   # an existing lock file is used as it is
    assert _store._ensure_default_store().read_text() == "built"
    assert lock.read_text() == "held before"


@pytest.mark.parametrize("plant, sticky, refused", [
    pytest.param("store", False, True, marks=needs_root),
    pytest.param("store", True, True, marks=needs_root),
    pytest.param("lock", True, True, marks=needs_root),
    pytest.param("folder", False, True, marks=needs_root),
    pytest.param("folder", True, False, marks=needs_root),
    ("uid", False, True),
])
def test_a_shared_cache_folder_refuses_what_is_not_this_users(shared_cache, monkeypatch, plant, sticky, refused):
    path = _store.default_store_path()
    if sticky:
        os.chmod(shared_cache, 0o1777)
    if plant == "store":
        path.write_text("planted")
        os.chown(path, OTHER_UID, OTHER_UID)
    elif plant == "lock":
        lock = path.with_suffix(".lock")
        lock.write_text("")
        os.chown(lock, OTHER_UID, OTHER_UID)
    elif plant == "folder":
        os.chown(shared_cache, OTHER_UID, OTHER_UID)
    else:                                            # the folder was made by a user we are not
        monkeypatch.setattr(_store, "_uid", lambda: os.getuid() + 1)
    if refused:
        with pytest.raises(korvane.KorvaneError, match="owned by another user"):
            _store._ensure_default_store()
        assert not path.exists() or path.read_text() == "planted"
    else:
        assert _store._ensure_default_store().read_text() == "built"


# --------------------------------------------------------------------------------------------
# a refused or misdirected command leaves nothing behind

DEMO = ["--instruments", 12, "--start", "2020-01-01", "--end", "2020-03-31", "--seed", 2]


def _target(tmp_path, where):
    """A store path nothing may be created at, and what its refusal says."""
    if where == "missing folder":
        db = tmp_path / "missing" / "sub" / "s.duckdb"
        return db, f"the folder {db.parent} of the store {db} does not exist"
    if where == "file as folder":
        (tmp_path / "plain").write_text("")
        db = tmp_path / "plain" / "s.duckdb"
        return db, f"the folder {db.parent} of the store {db} is not a folder"
    db = tmp_path / "link.duckdb"
    target = tmp_path / ("gone" if where == "dangling link" else "absent/x") / "s.duckdb"
    db.symlink_to(target)
    return db, f"{db} is a symbolic link to {target}, which does not exist"


@pytest.mark.parametrize("where", ["missing folder", "file as folder", "dangling link", "link into no folder"])
@pytest.mark.parametrize("command", ["import", "build-demo"])
def test_a_store_path_to_nowhere_is_refused_and_nothing_made(tmp_path, instruments_file, where, command):
    db, shown = _target(tmp_path, where)
    before = sorted(tmp_path.rglob("*"))
    if command == "import":
        args, option, call = ("import", "instruments", instruments_file, "--db", db), "--db", (
            lambda: korvane.import_files("instruments", [instruments_file], db))
    else:
        args, option, call = ("build-demo", *DEMO, "--out", db), "--out", (
            lambda: korvane.build_demo_store(db, n_instruments=12, start="2020-01-01", end="2020-03-31", force=True))
    out, err = (p := _cli(*args)).communicate(timeout=limit(120))
    assert p.returncode == 2 and "Traceback" not in err
    assert f"korvane: {option}: {shown}" in err or f"korvane: db: {shown}" in err
    with pytest.raises(ValueError, match=re.escape(shown)):
        call()
    assert sorted(tmp_path.rglob("*")) == before


def test_opening_a_dangling_link_names_its_target_and_makes_nothing(tmp_path):
    db, target = tmp_path / "link.duckdb", tmp_path / "gone.duckdb"
    db.symlink_to(target)
    shown = f"korvane store not found: {db} (a symbolic link to {target}, which does not exist)"
    with pytest.raises(korvane.KorvaneError, match=re.escape(shown)):
        _store.Store(db)
    out, err = (p := _cli("info", "--db", db)).communicate(timeout=limit(120))
    assert p.returncode != 0 and shown in err and "Traceback" not in err
    assert sorted(tmp_path.iterdir()) == [db]


@pytest.mark.parametrize("what, make", [("a folder", os.mkdir), ("a named pipe", os.mkfifo)])
@pytest.mark.parametrize("role", ["store", "data file"])
def test_a_path_that_is_no_file_is_refused_by_name(tmp_path, instruments_file, what, make, role):
    # DuckDB and open() would wait on a pipe for a writer for ever: refused at once, by name.
    # The command line first, with a time limit, so that a hang fails instead of stalling the suite.
    odd = tmp_path / ("odd.duckdb" if role == "store" else "odd.csv")
    make(odd)
    db = odd if role == "store" else tmp_path / "s.duckdb"
    files = [instruments_file] if role == "store" else [odd]
    error, shown = ((korvane.KorvaneError, f"{odd} is not a korvane store ({what}, not a file)") if role == "store"
                    else (ValueError, f"{odd}: is {what}, not a file"))
    opens = [("import", "instruments", *files, "--db", db)] + ([("info", "--db", odd)] if role == "store" else [])
    for args in opens:
        done = subprocess.run([sys.executable, "-m", "korvane", *map(str, args)], env=_env(), capture_output=True,
                              text=True, timeout=limit(20))
        assert done.returncode == 2 and f"korvane: {shown}" in done.stderr and "Traceback" not in done.stderr
    with pytest.raises(error, match=re.escape(shown)):
        korvane.import_files("instruments", files, db)
    if role == "store":
        for call in (_store.Store, korvane.init):
            with pytest.raises(korvane.KorvaneError, match=re.escape(shown)):
                call(odd)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["ins.csv", odd.name])


@pytest.mark.parametrize("what, make", [("a folder", os.mkdir), ("a named pipe", os.mkfifo)])
def test_a_demo_store_path_that_is_no_file_is_refused_before_building(tmp_path, monkeypatch, what, make):
    # at once, whatever force: building first would take the whole market's time, then fail on a
    # folder or replace a pipe
    from korvane import _synth

    odd = tmp_path / "odd.duckdb"
    make(odd)
    shown = f"{odd} is not a korvane store ({what}, not a file)"
    for force in ([], ["--force"]):
        done = subprocess.run([sys.executable, "-m", "korvane", "build-demo", "--instruments", "12", "--start",
                               "2020-01-01", "--end", "2020-03-31", "--out", str(odd), *force], env=_env(),
                              capture_output=True, text=True, timeout=limit(60))
        assert (done.returncode, done.stdout, done.stderr) == (2, "", f"korvane: {shown}\n")

    def built(*args, **kw):
        raise AssertionError("the market was built")

    monkeypatch.setattr(_synth, "generate_market", built)
    for force in (False, True):
        with pytest.raises(korvane.KorvaneError, match=re.escape(shown)):
            korvane.build_demo_store(odd, n_instruments=12, start="2020-01-01", end="2020-03-31", force=force)
    assert [p.name for p in tmp_path.iterdir()] == [odd.name] and odd.is_dir() == (what == "a folder")


@pytest.mark.parametrize("kind, text, shown", [
    ("instruments", "order_book_id,type,listed_date\n600000.XSHG,XX,2010-01-04\n", "'XX' is not CS or INDX"),
    ("bars", "order_book_id,date,open,high,low,close,volume\n600000.XSHG,2020-01-02,10,11,9,10,1\n",
     "import instruments first"),
    ("calendar", "day\n2020-01-02\n", "'day' is not a calendar column"),
])
def test_a_refused_first_import_leaves_no_file(tmp_path, kind, text, shown):
    folder = tmp_path / "f"
    folder.mkdir()
    src = tmp_path / f"{kind}.csv"
    src.write_text(text)
    with pytest.raises(ValueError, match=shown):
        korvane.import_files(kind, [src], folder / "s.duckdb")
    assert list(folder.iterdir()) == []


def test_build_demo_keeps_an_existing_file_without_force(tmp_path):
    out = tmp_path / "mine.duckdb"
    out.write_text("a researcher's store")
    args = ["build-demo", *DEMO, "--out", out]
    _, err = (p := _cli(*args)).communicate(timeout=limit(120))
    assert p.returncode == 2 and "Traceback" not in err
    assert f"{out} already exists" in err and "--force" in err
    assert out.read_text() == "a researcher's store"
    _, err = (p := _cli(*args, "--force")).communicate(timeout=limit(120))
    assert p.returncode == 0, err
    _store.Store(out).close()


@pytest.mark.parametrize("existing", ["imported store", "file", "link to a store"])
def test_build_demo_store_keeps_an_existing_file_without_force(tmp_path, instruments_file, existing):
    own = tmp_path / "own.duckdb"
    korvane.import_files("instruments", [instruments_file], own)
    path = own
    if existing == "file":
        path = tmp_path / "notes.txt"
        path.write_text("a researcher's notes")
    elif existing == "link to a store":
        path = tmp_path / "link.duckdb"
        path.symlink_to(own)
    before = path.read_bytes()
    args = dict(n_instruments=12, start="2020-01-01", end="2020-03-31", seed=2)
    with pytest.raises(ValueError, match=re.escape(f"path: {path} already exists") + ".*force=True"):
        korvane.build_demo_store(path, **args)
    assert path.read_bytes() == before and _ids(own) == ["600000.XSHG"]
    assert korvane.build_demo_store(path, **args, force=True) == path
    _store.Store(path).close()


def test_connections_draw_no_progress_bar(korvane_store, tmp_path, instruments_file):
    store = _store.get_store()
    for con in (store._con, store.cursor()):
        assert con.execute("SELECT current_setting('enable_progress_bar')").fetchone()[0] is False
    from korvane._files import connect
    con = connect(korvane_store, read_only=True)
    try:
        assert con.execute("SELECT current_setting('enable_progress_bar_print')").fetchone()[0] is False
    finally:
        con.close()


@pytest.mark.parametrize("via", ["function", "command line"])
def test_a_store_made_while_building_is_kept(tmp_path, instruments_file, monkeypatch, via):
    """Building takes seconds: a store imported at the path meanwhile stays, and the build is
    refused by name, its market dropped (no file of it left behind)."""
    from korvane import __main__ as cli, _synth

    path = tmp_path / "m.duckdb"
    real = _synth.generate_market

    def meanwhile(*args, **kwargs):
        korvane.import_files("instruments", [instruments_file], path)
        return real(*args, **kwargs)

    monkeypatch.setattr(_synth, "generate_market", meanwhile)
    if via == "function":
        with pytest.raises(ValueError, match=re.escape(f"path: {path} already exists") + ".*force=True.*appeared"):
            korvane.build_demo_store(path, n_instruments=12, start="2020-01-01", end="2020-03-31", seed=2)
    else:
        assert cli.main(["build-demo", *map(str, DEMO), "--out", str(path)]) == 2
    assert _ids(path) == ["600000.XSHG"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ins.csv", "m.duckdb"]


def _one_bar(tmp_path):
    f = tmp_path / "bars.csv"
    f.write_text("order_book_id,date,open,high,low,close,volume\n600000.XSHG,2020-01-03,10,11,9,10.5,100\n")
    return f


# A refusal names the argument and the value; a type that cannot serve keeps the interpreter's
# TypeError and its text first.
BUILD = dict(n_instruments=12, start="2020-01-01", end="2020-03-31")


@pytest.mark.parametrize("call, error, shown", [
    (lambda t: _store.Store(42), TypeError, "not int: path: expected the store's file name, got 42"),
    (lambda t: korvane.import_files("bars", [_one_bar(t)], 42), TypeError, "not int: db: expected a file name, got 42"),
    (lambda t: korvane.import_files("bars", [42], t / "s.duckdb"), TypeError, "not int: files: expected a file name, got 42"),
    (lambda t: korvane.import_files("bars", 42, t / "s.duckdb"), TypeError,
     "not iterable: files: expected a file name or a list of them, got 42"),
    (lambda t: korvane.drop_off_session_days(42), TypeError, "not int: db: expected a file name, got 42"),
    (lambda t: korvane.build_demo_store(42, **BUILD), TypeError, "not int: path: expected a file name, got 42"),
    (lambda t: korvane.build_demo_store(t / "m.duckdb", **BUILD, seed=-1), ValueError,
     "seed: expected a whole number >= 0, got -1"),
    (lambda t: korvane.build_demo_store(t / "m.duckdb", **BUILD, seed=1.5), ValueError,
     "seed: expected a whole number >= 0, got 1.5"),
    (lambda t: korvane.build_demo_store(t / "m.duckdb", **BUILD, seed=None), TypeError,
     "not 'NoneType': seed: expected a whole number >= 0, got None"),
    (lambda t: korvane.import_files("instruments", [t / "ins.csv"], t / "s.duckdb", encoding="utf-16"), ValueError,
     "ins.csv: is not utf-16 text (UTF-16 stream does not start with BOM)"),
    (lambda t: korvane.import_files("bars", "bars.csv", t / "s.duckdb"), ValueError, "^bars.csv: no such file$"),
    (lambda t: korvane.init(_one_bar(t)), korvane.KorvaneError, "bars.csv is not a korvane store (not a DuckDB database"),
    (lambda t: korvane.init("~/none.duckdb"), korvane.KorvaneError,
     "not found: ~/none.duckdb; korvane does not expand ~ (name the store "),
    (lambda t: korvane.build_demo_store(t / "m.duckdb", **{**BUILD, "start": "x"}), ValueError,
     "start: cannot read 'x' as a date"),
    (lambda t: korvane.build_demo_store(t / "m.duckdb", **{**BUILD, "end": "x"}), ValueError,
     "end: cannot read 'x' as a date"),
    (lambda t: korvane.build_demo_store(t / "m.duckdb", **{**BUILD, "n_instruments": "x"}), ValueError,
     "n_instruments: expected a whole number between 10 and 4000, got 'x'"),
])
def test_refusals_name_the_argument(tmp_path, instruments_file, call, error, shown):
    with pytest.raises(error) as info:
        call(tmp_path)
    assert re.search(shown if shown.startswith("^") else re.escape(shown), str(info.value)), str(info.value)
    assert not (tmp_path / "s.duckdb").exists() and not (tmp_path / "m.duckdb").exists()


# DuckDB opens a CSV named as a database as an in-memory one over it (read-only: it refuses with
# "Cannot launch in-memory database..."). The header is read first where this process's
# descriptors can be listed; where they cannot, the refusal must read the same.
@pytest.mark.parametrize("listing", [True, False], ids=["descriptors listed", "no descriptor listing"])
@pytest.mark.parametrize("road", [
    lambda f: korvane.init(f),
    lambda f: _store.Store(f),
    lambda f: korvane.import_files("bars", [f], f),
    lambda f: _files.connect_private(f, read_only=True),
    lambda f: _files.connect_private(f, read_only=False),
], ids=["init", "Store", "import into it", "private read-only", "private for writing"])
def test_a_csv_named_as_a_store_is_no_database(tmp_path, monkeypatch, korvane_store, listing, road):
    f = _one_bar(tmp_path)
    before = f.read_bytes()
    if not listing:
        monkeypatch.setattr(_files, "_FD_FOLDERS", (str(tmp_path / "no-such-listing"),))
    try:
        with pytest.raises(korvane.KorvaneError, match=re.escape(f"{f} is not a korvane store (not a DuckDB database file)")):
            road(f)
    finally:
        korvane.init(korvane_store)
    assert f.read_bytes() == before and os.listdir(tmp_path) == ["bars.csv"]


def test_store_paths_are_taken_literally(tmp_path, monkeypatch, instruments_file, korvane_store):
    """A store path beginning with ~ names a folder of that name at every entry, as the names of
    the files imported do: nothing is read from or written into the home folder."""
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    (work / "~").mkdir(parents=True)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    db = "~/s.duckdb"
    try:
        assert korvane.build_demo_store(db, **BUILD) == Path(db)
        assert korvane.init(db) == Path(db)
        monkeypatch.setenv("KORVANE_DB", db)
        assert korvane.init() == Path(db)
        assert korvane.import_files("instruments", [instruments_file], db) == 1     # the store open meanwhile
        assert korvane.drop_off_session_days(db) == []
    finally:
        korvane.init(korvane_store)
    for args in (["import", "instruments", instruments_file, "--db", db], ["info", "--db", db]):
        done = subprocess.run([sys.executable, "-m", "korvane", *map(str, args)], env={**_env(), "HOME": str(home)},
                              capture_output=True, text=True, timeout=limit(120))
        assert done.returncode == 0, done.stderr
    assert "600000.XSHG" in _ids(work / db) and list(home.iterdir()) == []


def test_one_file_may_be_named_alone(tmp_path, instruments_file):
    db = tmp_path / "s.duckdb"
    assert korvane.import_files("instruments", str(instruments_file), db) == 1
    assert korvane.import_files("bars", _one_bar(tmp_path), db) == 1
    assert _ids(db) == ["600000.XSHG"]


def test_threads_of_one_process_import_into_one_store(tmp_path, instruments_file):
    """Imports from threads of one process take turns: each succeeds and its row is there."""
    import threading

    import exchange_calendars as xc

    db = tmp_path / "s.duckdb"
    korvane.import_files("instruments", [instruments_file], db)
    days = [str(d.date()) for d in xc.get_calendar("XSHG").sessions_in_range("2020-01-02", "2020-03-31")][:15]
    errors = []

    def work(t):
        for day in days[t::3]:
            f = tmp_path / f"bar-{day}.csv"
            f.write_text(f"order_book_id,date,open,high,low,close,volume\n600000.XSHG,{day},10,11,9,10.5,100\n")
            try:
                korvane.import_files("bars", f, db)
            except Exception as exc:  # noqa: BLE001 - collected for the assertion
                errors.append(repr(exc))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    con = duckdb.connect(str(db), read_only=True)
    try:
        assert [str(r[0]) for r in con.execute("SELECT date FROM bars ORDER BY date").fetchall()] == days
    finally:
        con.close()


# A signal handler's import into the store that its thread is importing into is refused by name
# before it touches the file, and the interrupted import ends as it would have; one into another
# store goes ahead.
@pytest.mark.parametrize("store", ["existing", "open here", "new", "another"])
def test_a_handlers_import_within_its_threads_import(tmp_path, instruments_file, korvane_store, monkeypatch, store):
    from korvane import _import

    db, other = tmp_path / "s.duckdb", tmp_path / "other.duckdb"
    if store != "new":
        korvane.import_files("instruments", [instruments_file], db)
    if store == "open here":
        korvane.init(db)
    more = tmp_path / "more.csv"
    more.write_text("order_book_id,type,listed_date\n000001.XSHE,CS,1991-04-03\n")
    fired, inner = [], []

    def handler(*_):
        try:
            inner.append(korvane.import_files("instruments", [more], other if store == "another" else db))
        except korvane.KorvaneError as exc:
            inner.append(exc)

    check_rows = _import._check_rows

    def interrupted(*args):          # the signal arrives while the rows are checked
        if not fired:
            fired.append(True)
            signal.raise_signal(signal.SIGUSR1)
        return check_rows(*args)

    monkeypatch.setattr(_import, "_check_rows", interrupted)
    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        assert korvane.import_files("instruments", [instruments_file], db) == 1
    finally:
        signal.signal(signal.SIGUSR1, previous)
        korvane.init(korvane_store)
    assert _ids(db) == ["600000.XSHG"]
    if store == "another":
        assert inner == [1] and _ids(other) == ["000001.XSHE"]
        return
    assert len(inner) == 1 and type(inner[0]) is korvane.KorvaneError, inner
    assert str(inner[0]) == (f"cannot import into {db}: this thread is writing to it already (a signal handler's "
                             f"call interrupting this thread's own import, for example); import into it once that "
                             f"import has ended")


# A switch of stores whose wait for another thread's read of the old store is cut (by Ctrl-C, or
# its own end): that read closes the old store as it ends, so an import into the old store works
# afterwards, even while the switch's exception is kept (as Jupyter keeps the last traceback).
CUT_SWITCH = """
import shutil, signal, sys, threading, time
import korvane
from korvane import _store

old, new, ins, how = sys.argv[1:5]
korvane.init(old)
store = _store.get_store()
reading = threading.Event()

def read():       # a read of about a second
    reading.set()
    store.query("SELECT count(*) AS n FROM range(2000) a, range(2000) b, range(60) c WHERE a.range + b.range + c.range = -1")

reader = threading.Thread(target=read)
reader.start()
reading.wait()
time.sleep(0.1)
if how == "ctrl-c":
    threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
else:
    _store.Store.CLOSE_WAIT = 0.2
try:
    korvane.init(new)
    kept = None
except KeyboardInterrupt as exc:
    kept = exc
reader.join()
print(type(kept).__name__, korvane.import_files("instruments", ins, old))
"""


@pytest.mark.parametrize("how, cut", [("ctrl-c", "KeyboardInterrupt"), ("timeout", "NoneType")])
def test_a_cut_store_switch_leaves_the_old_store_to_close(korvane_store, tmp_path, instruments_file, how, cut):
    old, new = tmp_path / "old.duckdb", tmp_path / "new.duckdb"
    for path in (old, new):
        path.write_bytes(Path(korvane_store).read_bytes())
    done = subprocess.run([sys.executable, "-c", CUT_SWITCH, str(old), str(new), str(instruments_file), how],
                          capture_output=True, text=True, env=_env(), timeout=limit(120))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == [cut, "1"]


# A store switched away from while another thread's read is still in flight past the switch's wait
# stays open under that read; selected again (or opened as a Store), it is the same database: this
# process still holds the file's lock, and another process's read-write open is refused.
HELD_AGAIN = """
import subprocess, sys, threading
import korvane
from korvane import _store

path, other, again, reads = sys.argv[1:5]
korvane.init(path)
store = _store.get_store()
inside, release = threading.Event(), threading.Event()

def read():         # in flight until released
    store.cursor().call(lambda con: (inside.set(), release.wait(60)))

reader = threading.Thread(target=read)
if reads == "read in flight":
    reader.start()
    inside.wait(60)
_store.Store.CLOSE_WAIT = 0.2
korvane.init(other)
held = korvane.init(path) if again == "init" else _store.Store(path)
WRITES = "import duckdb, sys; duckdb.connect(sys.argv[1]).close()"
probe = subprocess.run([sys.executable, "-c", WRITES, path], capture_output=True, text=True, timeout=60)
print("refused" if probe.returncode and "lock" in probe.stderr.lower() else "opened", flush=True)
release.set()
if reader.is_alive():
    reader.join()
print(len(korvane.get_trading_dates("2020-01-01", "2020-12-31")) > 200)
"""


@pytest.mark.parametrize("reads", ["read in flight", "no read"])
@pytest.mark.parametrize("again", ["init", "Store"])
def test_a_store_opened_again_while_a_read_holds_it_keeps_its_lock(korvane_store, tmp_path, reads, again):
    path, other = tmp_path / "held.duckdb", tmp_path / "other.duckdb"
    for p in (path, other):
        p.write_bytes(Path(korvane_store).read_bytes())
    done = subprocess.run([sys.executable, "-c", HELD_AGAIN, str(path), str(other), again, reads],
                          capture_output=True, text=True, env=_env(), timeout=limit(120))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["refused", "True"], done.stderr[-2000:]
