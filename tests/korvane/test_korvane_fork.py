"""korvane in a forked child (multiprocessing's default start method on Linux): a lock that a
thread of the parent held at the fork, and the parent's DuckDB connection, stay behind; the
child reads with locks and a connection of its own and finishes."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from time_limits import limit

# A parent thread holds one of korvane's locks while the main thread forks; the child reads
# (the same span as the parent, answered from tables built before the fork; a table of its own;
# spans that need SQL) and exits 0. A child still waiting after 30 s counts as hung.
FORK_WHILE_LOCK_HELD = textwrap.dedent("""
    import os, sys, threading, time
    import numpy as np
    import korvane
    from korvane import _cache, _store
    korvane.init(sys.argv[1])
    which = sys.argv[2]
    store = _store.get_store()
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()[:6]
    before = korvane.get_price(ids, "2020-01-02", "2020-03-31", fields="close")
    locks = {"recent": store.recent("instrument_selections", 1)._lock,
             "memo": store._memo_lock, "cursor": store._cursor_lock, "store": _store._lock,
             "budget": store.budget._lock}
    held, release = threading.Event(), threading.Event()

    def hold():
        with locks[which]:
            held.set()
            release.wait()

    threading.Thread(target=hold, daemon=True).start()
    held.wait()
    pid = os.fork()
    if pid == 0:
        try:
            if which == "store":
                korvane.init(sys.argv[1])
            assert korvane.all_instruments("CS")["order_book_id"].tolist()[:6] == ids
            again = korvane.get_price(ids, "2020-01-02", "2020-03-31", fields="close")
            assert again.equals(before)
            assert store.memo(("a table", "built in the child"), lambda _: 42) == 42
            assert len(korvane.get_trading_dates("2020-01-01", "2020-12-31")) > 200
            assert korvane.get_factor(ids, "pe_ratio", "2020-05-06", "2020-05-08") is not None
            # the tables started over empty and gave their bytes back: the budget counts what is kept
            kept = sum(e[1] for r in _cache._live if r._budget is store.budget for e in r._entries.values())
            assert 0 <= store.budget.used and kept <= store.budget.used
            os._exit(0)
        except BaseException as exc:
            print(repr(exc), file=sys.stderr, flush=True)
            os._exit(1)
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("exit", os.waitstatus_to_exitcode(status))
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("hung")
            break
        time.sleep(0.01)
    release.set()
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("which", ["recent", "memo", "cursor", "store", "budget"])
def test_child_reads_while_a_parent_thread_holds_a_lock(korvane_store, which):
    run = subprocess.run([sys.executable, "-c", FORK_WHILE_LOCK_HELD, str(korvane_store), which],
                         capture_output=True, text=True, timeout=limit(120))
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["exit", "0"], run.stderr[-2000:]


# A parent thread imports into a store in a loop while the main thread forks children that import
# into it too. A child writes through a database of its own, which takes the file's lock as a
# separate process does: it is refused by name while the parent has the store open, and never
# writes beside the parent. No child hangs (30 s each at most), and the store holds exactly the
# rows of the imports that reported success: one bar each, on a day of its own.
FORKED_WRITERS = textwrap.dedent("""
    import os, sys, threading, time
    from pathlib import Path
    import duckdb
    import korvane

    folder, children = Path(sys.argv[1]), int(sys.argv[2])
    db = folder / "t.duckdb"
    (folder / "ins.csv").write_text("order_book_id,type,listed_date\\n600000.XSHG,CS,2010-01-04\\n")
    korvane.import_files("instruments", [folder / "ins.csv"], db)
    import exchange_calendars as xc
    days = [d.date() for d in xc.get_calendar("XSHG").sessions_in_range("2015-01-05", "2020-12-31")]
    files = []
    for k, day in enumerate(days):
        files.append(folder / f"bar{k}.csv")
        files[-1].write_text(f"order_book_id,date,open,high,low,close,volume\\n600000.XSHG,{day},10,11,9,10.5,100\\n")
    busy = "another process is using it"
    imported, odd = [], []
    stop = threading.Event()

    def parent_imports():
        for k in range(children + 2, len(files)):
            if stop.is_set():
                return
            try:
                korvane.import_files("bars", [files[k]], db)
                imported.append(days[k])
            except korvane.KorvaneError as exc:
                if busy not in str(exc):
                    odd.append(repr(exc))
            time.sleep(0.05 * (k % 3))      # forks land inside and between the parent's imports

    def fork_import(j):
        pid = os.fork()
        if pid == 0:
            try:
                korvane.import_files("bars", [files[j]], db)
                os._exit(0)
            except korvane.KorvaneError as exc:
                if busy in str(exc):
                    os._exit(3)
                print(repr(exc), file=sys.stderr, flush=True)
            except BaseException as exc:
                print(repr(exc), file=sys.stderr, flush=True)
            os._exit(1)
        return pid

    def wait(pids, seconds=30):      # -> {j: exit code} of the children that ended in time
        deadline, codes = time.monotonic() + seconds, {}
        while pids and time.monotonic() < deadline:
            for pid in list(pids):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    codes[pids.pop(pid)] = os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        for pid in pids:                # hung
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        return codes

    writer = threading.Thread(target=parent_imports)
    writer.start()
    pids = {}
    for j in range(children):
        time.sleep(0.1)
        pids[fork_import(j)] = j
    codes = wait(pids)
    stop.set()
    writer.join()
    # and the two sure cases: forked while the parent has the store open, and after it closed it
    from korvane._files import close, connect
    con = connect(db)
    during = wait({fork_import(children): "during"})
    close(con)
    after = wait({fork_import(children + 1): "after"})
    imported += [days[j] for j, code in codes.items() if code == 0]
    con = duckdb.connect(str(db), read_only=True)
    held = sorted(r[0] for r in con.execute("SELECT date FROM bars").fetchall())
    print("hung", children - len(codes), "failed", sum(c not in (0, 3) for c in codes.values()), "odd", len(odd))
    print("children written", sum(c == 0 for c in codes.values()), "refused", sum(c == 3 for c in codes.values()),
          file=sys.stderr)
    print("during", during.get("during"), "after", after.get("after"))
    if after.get("after") == 0:
        imported.append(days[children + 1])
    print("exact", held == sorted(imported))
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_children_write_beside_a_parent_thread(tmp_path):
    """Under the sanitizer a child forked while a parent thread is inside DuckDB may wait for ever
    on the sanitizer runtime's own lock (see tests/test_pool.py): there only the two sure cases
    run, the parent's DuckDB idle at each fork."""
    from sanitizer import SANITIZED

    run = subprocess.run([sys.executable, "-c", FORKED_WRITERS, str(tmp_path), "0" if SANITIZED else "24"],
                         capture_output=True, text=True, timeout=limit(300))
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.split() == ["hung", "0", "failed", "0", "odd", "0", "during", "3", "after", "0", "exact", "True"], \
        run.stderr[-3000:]


# A child forked after korvane calls in the parent ends as a Python program ends: by sys.exit, by
# reaching its end, or by an error, with or without a read of its own, while the parent may hold a
# connection writing to a store. The parent's DuckDB databases stay behind in the child and are
# never freed there: the child's status, its unflushed output and its exit hooks are its own.
# -> the child's exit status, or "hung" (killed) when it has not ended within 60 s
WAIT_CHILD = textwrap.dedent("""
    def wait_child(pid):
        import os, time
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        return "hung"
""")
CHILD_ENDS = WAIT_CHILD + textwrap.dedent("""
    import atexit, os, shutil, sys
    import pandas as pd
    import korvane
    from korvane import _files

    store, ending, reads, holds, folder = sys.argv[1:6]
    korvane.init(store)
    dates = korvane.get_trading_dates("2020-01-02", "2020-12-31")
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()[:6]
    if holds == "writer":           # a connection writing to a store, open at the fork
        shutil.copy(store, f"{folder}/copy.duckdb")
        con = _files.connect(f"{folder}/copy.duckdb")
        con.execute("DELETE FROM st_days")
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        atexit.register(print, "child's exit hook")
        if reads == "read":         # a read that needs SQL, on a connection of the child's own
            assert korvane.get_trading_dates("2020-01-02", "2020-12-31") == dates
            korvane.get_price(ids, "2020-01-02", "2020-03-31", fields="close").to_pickle(f"{folder}/child.pkl")
        print("child ends")         # left in the buffer: the exit flushes it
        if ending == "exit":
            sys.exit(0)
        if ending == "exit 3":
            sys.exit(3)
        if ending == "raise":
            raise LookupError("the child's own error")
    else:
        status = wait_child(pid)
        if reads == "read" and status != "hung":
            child = pd.read_pickle(f"{folder}/child.pkl")
            print("same read", child.equals(korvane.get_price(ids, "2020-01-02", "2020-03-31", fields="close")))
        print("status", status)
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("ending, reads, holds, status", [
    ("exit", "-", "store", 0),
    ("end", "-", "store", 0),
    ("exit", "read", "store", 0),
    ("end", "read", "store", 0),
    ("exit 3", "read", "store", 3),
    ("raise", "-", "store", 1),
    ("exit", "read", "writer", 0),
])
def test_child_ends_as_a_program_ends(korvane_store, tmp_path, ending, reads, holds, status):
    run = subprocess.run([sys.executable, "-c", CHILD_ENDS, str(korvane_store), ending, reads, holds, str(tmp_path)],
                         capture_output=True, text=True, timeout=limit(120))
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.splitlines() == (["child ends", "child's exit hook"] + ["same read True"] * (reads == "read")
                                       + [f"status {status}"]), run.stderr[-2000:]
    assert ("LookupError: the child's own error" in run.stderr) == (ending == "raise"), run.stderr[-2000:]


# A parent thread's import into a store has it open for writing when the main thread forks: the
# child's Store(P) and korvane.init(P) are refused by name, saying why and what to do, and the
# child reads another store and ends cleanly. Forked once the import has ended, a child opens P.
FORKED_WHILE_WRITING = WAIT_CHILD + textwrap.dedent("""
    import os, shutil, sys, threading
    from pathlib import Path
    import korvane
    from korvane import _import, _store

    store, folder = Path(sys.argv[1]), Path(sys.argv[2])
    db = folder / "w.duckdb"
    shutil.copy(store, db)
    (folder / "ins.csv").write_text("order_book_id,type,listed_date\\n600000.XSHG,CS,2010-01-04\\n")
    inside, release = threading.Event(), threading.Event()
    check_rows = _import._check_rows

    def paused(*args):              # the import waits here with the store open for writing
        inside.set()
        release.wait()
        return check_rows(*args)

    _import._check_rows = paused
    writer = threading.Thread(target=korvane.import_files, args=("instruments", [folder / "ins.csv"], db))
    writer.start()
    assert inside.wait(60)

    def fork():
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            for open_it in (_store.Store, korvane.init):
                try:
                    open_it(db)
                    print("opened")
                except korvane.KorvaneError as exc:
                    print(exc)
            korvane.init(store)
            print("read", len(korvane.get_price("000001.XSHE", "2020-01-02", "2020-03-31", fields="close")))
            sys.exit(0)
        print("status", wait_child(pid))

    fork()
    release.set()
    writer.join()
    fork()
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_child_of_a_writing_parent_is_refused_by_name(korvane_store, tmp_path):
    run = subprocess.run([sys.executable, "-c", FORKED_WHILE_WRITING, str(korvane_store), str(tmp_path)],
                         capture_output=True, text=True, timeout=limit(120))
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.splitlines()
    assert len(lines) == 8, run.stdout + run.stderr[-2000:]
    refused = lines[:2]
    for text in refused:
        assert text.startswith(f"cannot open korvane store {tmp_path / 'w.duckdb'} (the process this one was "
                               f"forked from was writing to it, an import for example, when it forked this one"), text
        assert "read it from a process started afresh" in text and "fork once the writing has ended" in text, text
        assert "already attached" in text, text            # DuckDB's own words follow
    reads = lines[2]
    assert reads.startswith("read ") and int(reads.split()[1]) > 50, lines
    assert lines[3:] == ["status 0", "opened", "opened", reads, "status 0"], lines


# A signal's handler forks (once) while the main thread imports bars, at a wait for a statement or
# between two steps; the child either ends in the handler (sys.exit) or returns from it into the
# import, whose statement and connection are the parent's: that call is refused by name, never
# waited on. The child ends; the parent's import is whole.
HANDLER_FORKS = WAIT_CHILD + textwrap.dedent("""
    import os, signal, sys
    from pathlib import Path
    import duckdb
    import pandas as pd
    import korvane

    folder, ending, where = Path(sys.argv[1]), sys.argv[2], sys.argv[3]
    db = folder / "h.duckdb"
    ids = [f"{i:06d}.XSHG" for i in range(600000, 600040)]
    days = [str(d.date()) for d in pd.bdate_range("2000-01-03", periods=3000)]
    (folder / "ins.csv").write_text("order_book_id,type,listed_date\\n" + "".join(f"{i},CS,1999-01-04\\n" for i in ids))
    (folder / "cal.csv").write_text("date\\n" + "\\n".join(days) + "\\n")
    (folder / "bars.csv").write_text("order_book_id,date,open,high,low,close,volume\\n"
                                     + "".join(f"{i},{d},10,11,9,10.5,100\\n" for i in ids for d in days))
    korvane.import_files("instruments", [folder / "ins.csv"], db)
    korvane.import_files("calendar", [folder / "cal.csv"], db)
    children = []

    def handler(signum, frame):
        if children:
            return
        signal.setitimer(signal.ITIMER_REAL, 0)
        sys.stdout.flush()
        children.append(os.fork())
        if children == [0] and ending == "exit":
            sys.exit(0)

    signal.signal(signal.SIGALRM, handler)
    if where == "at a wait":
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
    else:                               # the signal arrives as a step ends: its handler runs between steps
        from korvane import _import
        between_steps = _import.between_steps

        def signalled():
            if not children:
                os.kill(os.getpid(), signal.SIGALRM)
            between_steps()
        _import.between_steps = signalled
    try:
        n = korvane.import_files("bars", [folder / "bars.csv"], db)
    except korvane.KorvaneError as exc:
        if children != [0]:
            raise
        print(exc, flush=True)
        sys.exit(0)
    if children == [0]:
        print("the child went on with the parent's import", flush=True)
        os._exit(1)
    signal.setitimer(signal.ITIMER_REAL, 0)
    status = wait_child(children[0]) if children else "never forked"
    print("imported", n)
    print("child", status)
    con = duckdb.connect(str(db), read_only=True)
    print("rows", con.execute("SELECT count(*) FROM bars").fetchone()[0])
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("where", ["at a wait", "between steps"])
@pytest.mark.parametrize("ending", ["exit", "return"])
def test_a_handler_forking_during_an_import_ends_its_child(tmp_path, ending, where):
    run = subprocess.run([sys.executable, "-c", HANDLER_FORKS, str(tmp_path), ending, where],
                         capture_output=True, text=True, timeout=limit(180))
    assert run.returncode == 0, run.stderr[-3000:]
    lines = run.stdout.splitlines()
    if ending == "return":
        refused, lines = lines[0], lines[1:]
        assert refused.startswith("this process was forked (by a signal handler) inside a korvane call of its "
                                  "parent"), refused
    assert lines == ["imported 120000", "child 0", "rows 120000"], run.stdout + run.stderr[-3000:]


# A signal's handler forks while the main thread waits for a read's statement: in the child the
# read is refused with the reason (its statement stays with the parent), then a read of its own
# answers; in the parent the handler's Stop ends the read.
HANDLER_FORKS_IN_A_READ = WAIT_CHILD + textwrap.dedent("""
    import os, signal, sys
    import korvane
    from korvane import _store

    korvane.init(sys.argv[1])
    store = _store.get_store()
    children = []

    class Stop(Exception):
        pass

    def handler(signum, frame):
        if not children:
            sys.stdout.flush()
            children.append(os.fork())
        if children != [0]:
            raise Stop

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        store.query("SELECT count(*) FROM range(20000000000) a")
        print("the read ended", flush=True)
    except Stop:
        print("child", wait_child(children[0]))
    except korvane.KorvaneError as exc:
        if children != [0]:
            raise
        print(str(exc)[:40], flush=True)
        print(len(korvane.get_trading_dates("2019-01-01", "2019-02-01")) > 0, flush=True)
        os._exit(0)
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_handler_forking_in_a_read_tells_its_child_why(korvane_store):
    run = subprocess.run([sys.executable, "-c", HANDLER_FORKS_IN_A_READ, str(korvane_store)],
                         capture_output=True, text=True, timeout=limit(120))
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.splitlines() == ["this process was forked (by a signal han", "True", "child 0"], \
        run.stdout + run.stderr[-3000:]


# A child forked while another thread of its parent imports (paused with the link to the file it
# reads in place, in a temporary folder) ends by sys.exit(0), running the exit's clean-ups: what the
# import made on disk is the parent's, and the import goes on to succeed. Nothing is left behind.
FORK_BESIDE_IMPORT = WAIT_CHILD + textwrap.dedent("""
    import os, sys, tempfile, threading
    from pathlib import Path
    import korvane
    from korvane import _import

    folder, encoding = Path(sys.argv[1]), (None if sys.argv[2] == "utf-8" else sys.argv[2])
    (folder / "ins.csv").write_text("order_book_id,type,listed_date\\n600000.XSHG,CS,2010-01-04\\n")
    inside, release = threading.Event(), threading.Event()
    exact_name = _import._exact_name

    def paused(link):
        inside.set()
        release.wait(60)
        return exact_name(link)

    _import._exact_name = paused
    imported = []
    importer = threading.Thread(target=lambda: imported.append(
        korvane.import_files("instruments", [folder / "ins.csv"], folder / "b.duckdb", encoding=encoding)))
    importer.start()
    assert inside.wait(60)
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    print("child", wait_child(pid))
    release.set()
    importer.join()
    print("imported", imported)
    print("left", os.listdir(tempfile.gettempdir()))
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("encoding", ["utf-8", "gbk"])
def test_a_child_forked_beside_an_import_leaves_it_its_folders(tmp_path, encoding):
    temp = tmp_path / "temp"
    temp.mkdir()
    run = subprocess.run([sys.executable, "-c", FORK_BESIDE_IMPORT, str(tmp_path), encoding],
                         capture_output=True, text=True, timeout=limit(120), env={**os.environ, "TMPDIR": str(temp)})
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.splitlines() == ["child 0", "imported [1]", "left []"], run.stdout + run.stderr[-3000:]


# A Ctrl-C (a real SIGINT) at the first run of each line of korvane's Python code that os.fork() runs,
# in the parent and in the child (found by a first traced fork), and while
# the parent's fork waits for another thread's open (which holds the fork lock): the Ctrl-C comes out
# as the fork returns, in the process it was sent to; the fork has waited for the open (a child forked
# during it ends with 3); the child reads a store and ends (sys.exit) with status 0; and afterwards
# another thread's Store(path) and close() end within 5 s in the parent, and the parent exits.
FORK_CUTS = textwrap.dedent("""
    import os, signal, sys, threading, time
    import korvane
    from korvane import _files, _fork
    from korvane._store import Store

    path = sys.argv[1]
    korvane.init(path)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    PACKAGE = os.path.dirname(korvane.__file__) + os.sep
    parent = os.getpid()
    opening, opened = threading.Event(), threading.Event()
    events = {}         # (file, line) -> the event at its first run, in order

    def tracer(side, cut):
        events.clear()

        def trace(frame, event, arg):
            code = frame.f_code
            if (os.getpid() == parent) != (side == "parent") or not code.co_filename.startswith(PACKAGE):
                return None
            key = (code.co_filename, frame.f_lineno)
            if key not in events:
                events[key] = event
                if len(events) == cut:
                    os.kill(os.getpid(), signal.SIGINT)
            return trace
        return trace

    def fork(trace, report=None):   # -> (whether a KeyboardInterrupt came out in the parent, the child's status)
        interrupted = False
        sys.stdout.flush()
        try:
            sys.settrace(trace)
            pid = os.fork()
        except KeyboardInterrupt:
            interrupted = True
        finally:
            sys.settrace(None)
        try:
            time.sleep(0.05)
        except KeyboardInterrupt:
            interrupted = True
        if os.getpid() != parent:
            child(interrupted, report)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            done, code = os.waitpid(-1, os.WNOHANG)
            if done:
                return interrupted, os.waitstatus_to_exitcode(code)
            time.sleep(0.01)
        return interrupted, "hung"

    def child(interrupted, report):
        if opening.is_set() and not opened.is_set():
            os._exit(3)                 # forked while the other thread's open held the fork lock
        if report is not None:
            os.write(report, str(len(events)).encode())
        read = []
        reader = threading.Thread(target=lambda: read.append(korvane.get_trading_dates("2020-01-01", "2020-12-31")),
                                  daemon=True)
        reader.start()
        reader.join(10)
        if not read:
            os._exit(5)
        sys.exit(4 if interrupted else 0)

    def whole(row, outcome):
        interrupted, status = outcome
        ended = []
        other = threading.Thread(target=lambda: ended.append(Store(path).close()), daemon=True)
        other.start()
        other.join(5)
        print(f"{row}: ctrl-c", "raised" if interrupted else "not raised", "child", status, "other thread",
              "ended" if ended else "waits", flush=True)

    found = {}
    for side in ("parent", "child"):
        into, report = os.pipe()
        whole(f"no cut, {side} listed", fork(tracer(side, 0), report))
        os.close(report)
        found[side] = int(os.read(into, 100) or 0) if side == "child" else len(events)
        os.close(into)
    for side, count in found.items():
        for cut in range(1, count + 1):
            # (a Ctrl-C in the child comes out there: it ends with 4)
            whole(f"{side} cut at {cut} of {count}", fork(tracer(side, cut)))

    def open_meanwhile():           # holds the fork lock as another thread's open does
        with _fork.lock:
            opening.set()
            time.sleep(0.6)
            opened.set()

    threading.Thread(target=open_meanwhile).start()
    opening.wait(60)
    threading.Timer(0.3, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
    whole("waiting for an open", fork(None))
    print("done", flush=True)
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_ctrl_c_during_a_fork_leaves_no_lock_held(korvane_store):
    run = subprocess.run([sys.executable, "-c", FORK_CUTS, str(korvane_store)], capture_output=True, text=True,
                         timeout=limit(600))
    assert run.returncode == 0, run.stderr[-3000:]
    lines = run.stdout.splitlines()
    shown = run.stdout + run.stderr[-3000:]
    assert lines[:2] == [f"no cut, {side} listed: ctrl-c not raised child 0 other thread ended"
                         for side in ("parent", "child")], shown
    assert lines[-2:] == ["waiting for an open: ctrl-c raised child 0 other thread ended", "done"], shown
    for line in lines[2:-2]:
        side = line.split()[0]
        assert line.endswith(": ctrl-c raised child 0 other thread ended" if side == "parent"
                             else ": ctrl-c not raised child 4 other thread ended"), shown
    assert "Exception ignored" not in run.stderr, run.stderr[-3000:]


# A signal's handler forks while the main thread waits for a lock that another thread of the parent
# holds (here the store's writer lock, held by another thread's import): in the child that lock's
# holder does not exist, so the waiting call is refused there at once; the parent's two imports end.
HANDLER_FORKS_AT_A_LOCK = WAIT_CHILD + textwrap.dedent("""
    import os, signal, sys, threading
    from pathlib import Path
    import korvane
    from korvane import _import

    folder = Path(sys.argv[1])
    db = folder / "l.duckdb"
    (folder / "a.csv").write_text("order_book_id,type,listed_date\\n600000.XSHG,CS,2010-01-04\\n")
    (folder / "b.csv").write_text("order_book_id,type,listed_date\\n600001.XSHG,CS,2010-01-04\\n")
    korvane.import_files("instruments", [folder / "a.csv"], db)
    inside, release = threading.Event(), threading.Event()
    exact_name = _import._exact_name

    def paused(link):
        if threading.current_thread() is not threading.main_thread():
            inside.set()
            release.wait(60)
        return exact_name(link)

    _import._exact_name = paused
    other = threading.Thread(target=korvane.import_files, args=("instruments", [folder / "a.csv"], db))
    other.start()
    assert inside.wait(60)
    children = []

    def handler(signum, frame):
        if children:
            return
        sys.stdout.flush()
        children.append(os.fork())
        if children == [0]:
            return
        release.set()               # the parent: the other import may end now

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    try:
        korvane.import_files("instruments", [folder / "b.csv"], db)
    except korvane.KorvaneError as exc:
        if children != [0]:
            raise
        print(str(exc)[:40], flush=True)
        os._exit(0)
    if children == [0]:
        print("the child went on waiting for the parent's lock", flush=True)
        os._exit(1)
    other.join()
    print("child", wait_child(children[0]))
    korvane.init(db)
    print("ids", sorted(korvane.all_instruments("CS")["order_book_id"]))
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_handler_forking_at_a_wait_for_a_lock_ends_its_child(tmp_path):
    run = subprocess.run([sys.executable, "-c", HANDLER_FORKS_AT_A_LOCK, str(tmp_path)],
                         capture_output=True, text=True, timeout=limit(120))
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.splitlines() == ["this process was forked (by a signal han", "child 0",
                                       "ids ['600000.XSHG', '600001.XSHG']"], run.stdout + run.stderr[-3000:]


# Two threads fork at the same instant (a barrier), 300 times; the worker blocks SIGUSR1 and
# SIGTERM, the main thread nothing. Each child exits 0 when its mask is its forking thread's;
# -> the forks after which a thread's mask was not its own, and the children whose mask was wrong.
TWO_THREADS_FORK = textwrap.dedent("""
    import os, signal, threading
    import korvane

    ROUNDS = 300
    barrier = threading.Barrier(2)
    wrong = {"main": 0, "worker": 0, "child": 0}

    def forks(name, blocked):
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        for _ in range(ROUNDS):
            barrier.wait()
            pid = os.fork()
            if pid == 0:
                os._exit(0 if signal.pthread_sigmask(signal.SIG_BLOCK, []) == blocked else 1)
            if signal.pthread_sigmask(signal.SIG_BLOCK, []) != blocked:
                wrong[name] += 1
                signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
            wrong["child"] += os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0

    worker = threading.Thread(target=forks, args=("worker", {signal.SIGUSR1, signal.SIGTERM}))
    worker.start()
    forks("main", set())
    worker.join()
    print(wrong)
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_two_threads_forking_at_once_keep_their_own_masks():
    # (about 3 s)
    run = subprocess.run([sys.executable, "-c", TWO_THREADS_FORK], capture_output=True, text=True, timeout=limit(300))
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.split("\n")[-2] == "{'main': 0, 'worker': 0, 'child': 0}", run.stdout + run.stderr[-3000:]


# Another thread's work stops half-way, for up to HOLD seconds, while the main thread forks in a
# loop, a fork each second (each child ends at once): opening a store of 200,000 instruments (in
# its catalogues), building the exchange calendar (inside the calendar library), or the process's
# first call (the demo store not built yet, a small one in a cache folder of its own: inside the
# import of a module the build needs). 0.3 s after it stopped another process sends this one a
# signal (as a terminal's Ctrl-C: the kernel gives it to any thread): between two forks, unless a
# fork waits for that work. (One that comes during a fork itself may run its handler inside
# another library's at-fork hook, as with Python's own forks: a window of the fork's own
# milliseconds, which a loop without pauses would fill.) SIGINT: the program's own
# KeyboardInterrupt; SIGUSR1: a handler that forks a child of its own. "none": no signal, one fork
# (the row's baseline). The first fork's child makes a first call of its own: refused by name when
# its parent had the import in flight. logging's and concurrent.futures' at-fork hooks, registered
# before korvane's, are where a handler run inside the fork would drop its KeyboardInterrupt, or
# fork again and wait for a lock its own fork holds.
# -> per trial: what the main thread got, whether the work was still stopped then, the handler's
# forks, and what the first child's call said.
SIGNAL_BESIDE_FORKS = textwrap.dedent("""
    import concurrent.futures.thread, importlib.machinery, json, logging, os, signal, subprocess, sys, threading, time
    os.environ.pop("KORVANE_DB", None)
    import exchange_calendars
    import korvane
    from korvane import _import, _store
    from korvane._store import Store

    beside, sent, trials, folder = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    HOLD = 5
    _store.DEMO_DEFAULTS = dict(n_instruments=10, start="2020-01-01", end="2020-02-28", seed=2)
    stopped, going_on = threading.Event(), threading.Event()

    def stop_here(*_):
        stopped.set()
        going_on.wait(HOLD)

    def told(fn):
        def call(*args, **kwargs):
            stop_here()
            return fn(*args, **kwargs)
        return call

    class Importing:                  # stops inside the import of scipy.signal, as its code runs
        def find_spec(self, name, path=None, target=None):
            if name != "scipy.signal":
                return None       # (Python holds its own import lock, which a fork takes, while looking)
            spec = importlib.machinery.PathFinder.find_spec(name, path)
            spec.loader.exec_module = told(spec.loader.exec_module)
            return spec

    def work(k):
        if beside == "open":
            _store.read_catalogues = told(read_catalogues)
            Store(os.path.join(folder, "many.duckdb")).close()
        elif beside == "calendar":
            _import._exchange_calendar.cache_clear()
            exchange_calendars.get_calendar = told(get_calendar)
            _import._exchange_calendar()
        else:                         # the process's first call
            os.environ["KORVANE_CACHE_DIR"] = os.path.join(folder, "cache")
            korvane.all_instruments("CS")

    read_catalogues, get_calendar = _store.read_catalogues, exchange_calendars.get_calendar
    sys.meta_path.insert(0, Importing())
    handled = []

    def fork_a_child(*_):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        handled.append(pid)

    signal.signal(signal.SIGUSR1, fork_a_child)
    found = []
    for k in range(trials):
        for each in (stopped, going_on, handled):
            each.clear()
        worker = threading.Thread(target=work, args=(k,))
        worker.start()
        assert stopped.wait(120)
        killer = None if sent == "none" else subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -{sent} {os.getpid()}"])
        until = time.monotonic() + 30
        got = still = None
        said = os.path.join(folder, f"said{k}")
        try:
            while killer is not None and time.monotonic() < until and not handled or not os.path.exists(said):
                pid = os.fork()
                if pid == 0:
                    if not os.path.exists(said):
                        try:
                            if beside == "first call":
                                korvane.all_instruments("CS")
                            answer = "answered"
                        except korvane.KorvaneError as exc:
                            answer = str(exc)
                        with open(said, "w") as out:
                            out.write(answer)
                    os._exit(0)
                os.waitpid(pid, 0)
                time.sleep(1 if killer else 0)
        except KeyboardInterrupt:
            got = "KeyboardInterrupt"
        still = not going_on.is_set() and worker.is_alive()
        going_on.set()
        if killer is not None:
            killer.wait()
        worker.join()
        with open(said) as told_by_child:
            found.append({"got": got, "still stopped": still, "handled": len(handled), "child": told_by_child.read()})
    print(json.dumps(found))
""")


def _signal_beside_forks(folder, beside, sent, trials, timeout):
    """SIGNAL_BESIDE_FORKS run in ``folder``; -> (its trials, its error output, seconds it took)."""
    began = time.monotonic()
    try:
        run = subprocess.run([sys.executable, "-c", SIGNAL_BESIDE_FORKS, beside, sent, str(trials), str(folder)],
                             capture_output=True, text=True, timeout=timeout, env={**os.environ, "TMPDIR": str(folder)})
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"hung: still ran after {timeout:.0f} s; its error output: {(exc.stderr or b'')[-2000:]!r}")
    assert run.returncode == 0, run.stderr[-3000:]
    # (the first call's own line as it builds the demo store is all it may say)
    said = [line for line in run.stderr.splitlines() if not line.startswith("korvane: building the demo market")]
    return json.loads(run.stdout.splitlines()[-1]), "\n".join(said), time.monotonic() - began


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("beside, sent, trials, want", [
    ("open", "INT", 5, {"got": "KeyboardInterrupt", "still stopped": True, "handled": 0}),
    ("calendar", "INT", 3, {"got": "KeyboardInterrupt", "still stopped": True, "handled": 0}),
    ("first call", "INT", 1, {"got": "KeyboardInterrupt", "still stopped": True, "handled": 0}),
    ("first call", "USR1", 1, {"got": None, "still stopped": True, "handled": 1}),
])
def test_a_signal_from_another_process_beside_forks_and_another_threads_work(korvane_store, tmp_path, beside, sent,
                                                                               trials, want):
    # (about 10 s for the open, a few for the others)
    import duckdb

    if beside == "open":
        (tmp_path / "many.duckdb").write_bytes(korvane_store.read_bytes())
        with duckdb.connect(str(tmp_path / "many.duckdb")) as con:
            con.execute("INSERT INTO instruments SELECT 100000 + i, lpad((100000 + i)::VARCHAR, 6, '0') || '.XSHE', "
                        "'S' || i, 'CS', 'XSHE', 'MainBoard', '2010-01-04', '0000-00-00' FROM range(200000) t(i)")
    (tmp_path / "baseline").mkdir()
    if beside == "open":
        (tmp_path / "baseline" / "many.duckdb").write_bytes((tmp_path / "many.duckdb").read_bytes())
    *_, took = _signal_beside_forks(tmp_path / "baseline", beside, "none", trials, timeout=limit(600))
    # (a trial's signal comes 0.3 s into work that the baseline's trial does whole: ten times over is a hang)
    trials_found, said, _ = _signal_beside_forks(tmp_path, beside, sent, trials, timeout=10 * took)
    assert said == "", said[-3000:]
    assert [{key: trial[key] for key in want} for trial in trials_found] == [want] * trials, trials_found
    # a child forked while its parent imported a module the first call needs is told which, and the way out
    refused = ("this process was forked while a thread of its parent was importing the module scipy.signal, "
               "whose import cannot end here, and korvane needs scipy.signal: import korvane's modules before "
               "forking (here: import scipy.signal), or start children with spawn")
    for trial in trials_found:
        assert trial["child"].startswith(refused if beside == "first call" else "answered"), trials_found
