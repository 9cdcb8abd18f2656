"""A process that used the store from pool threads must exit cleanly.

DuckDB objects torn down in a pool thread while the interpreter shuts down abort the whole
process (exit status 134), which would also swallow a test run's own status."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from time_limits import limit

# its processes import into stores and are cut short
pytestmark = pytest.mark.usefixtures("private_tmpdir")

SCRIPT = textwrap.dedent("""
    import sys
    import korvane
    korvane.init(sys.argv[1])
    from multiprocessing.pool import ThreadPool
    from zelvanto.engine_v2 import execute_factor
    from zelvanto.leaf import Factor
    ids = korvane.all_instruments("CS").order_book_id.tolist()[:4]
    pool = ThreadPool(4)
    done = [pool.apply_async(korvane.get_factor, args=(ids, "capital", "2020-03-02", "2020-04-01"))
            for _ in range(4)]
    [d.get() for d in done]
    execute_factor(Factor("close") / Factor("capital"), ids, "2020-03-02", "2020-04-01")
    print("ok")
""")


def test_exit_after_threaded_loads(korvane_store):
    for _ in range(4):
        run = subprocess.run([sys.executable, "-c", SCRIPT, str(korvane_store)],
                             capture_output=True, text=True, timeout=limit(120))
        assert run.returncode == 0, run.stderr[-2000:]
        assert run.stdout.strip() == "ok"


# Daemon threads still inside native calls when the main thread exits: the calls in flight
# finish before the interpreter finalises, and later ones never start.
EXIT_WITH_DAEMONS = {
    "engine": """
        import sys, threading, time
        import korvane
        korvane.init(sys.argv[1])
        from zelvanto import Factor
        from zelvanto.cross_sectional import RANK
        from zelvanto.engine_v2 import execute_factor
        from zelvanto.func import REF
        from zelvanto.rolling import STD, TS_ARGMAX
        close = Factor("close")
        factors = [RANK(TS_ARGMAX(STD(close / REF(close, 1) - 1, 5), 3)) - 0.5,
                   (close - REF(close, 3)) / Factor("pe_ratio")]
        ids = korvane.all_instruments("CS")["order_book_id"].tolist()
        """,
    "kernels": """
        import sys, threading, time
        import numpy as np, pandas as pd
        from zelvanto.cross_sectional import rank, zscore
        frame = pd.DataFrame(np.random.default_rng(0).normal(size=(3000, 1500)))
        """,
}
# The store opened after zelvanto's first call: it must still close after the calls in flight.
EXIT_WITH_DAEMONS["engine, store opened later"] = textwrap.dedent("""
    import numpy as np, pandas as pd
    from zelvanto.cross_sectional import rank
    rank(pd.DataFrame(np.ones((3, 3))))
    """) + textwrap.dedent(EXIT_WITH_DAEMONS["engine"])
# Calls reading spans not read before (so queries run at exit), the hook installed before
# korvane is opened: DuckDB's own exit hook, which interrupts queries, must run after ours.
EXIT_WITH_DAEMONS["engine reading, store opened later"] = EXIT_WITH_DAEMONS["engine, store opened later"] + \
    textwrap.dedent("""
    fields = ["pe_ratio", "return_on_equity", "close", "private.sentiment", "volume", "pb_ratio"]
    days = korvane.get_trading_dates("2019-01-02", "2020-12-31")
    """)
# Reads of korvane's own, outside any zelvanto call: the store closes after those in flight, and
# a read begun after that waits for the end instead of failing on the closed store.
EXIT_WITH_DAEMONS["korvane reads"] = """
    import sys, threading, time
    import korvane
    korvane.init(sys.argv[1])
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    spans = [("2019-01-02", "2020-12-31"), ("2019-03-01", "2019-09-30"), ("2020-02-03", "2020-11-30")]
    """
# Each thread's first reads, of a store of its own each time: the in-memory tables are built (under
# the store's lock for them) as the exit closes the store.
EXIT_WITH_DAEMONS["memo-building first read"] = """
    import sys, threading, time
    from korvane import _rows
    from korvane._store import Store
    fields = ["open", "close", "high", "low", "volume", "total_turnover"]
    """
EXIT_WITH_DAEMONS["get_factor"] = EXIT_WITH_DAEMONS["korvane reads"]
EXIT_WITH_DAEMONS["factor_analysis"] = """
    import logging, sys, threading, time
    import korvane
    korvane.init(sys.argv[1])
    from zelvanto.analysis.dorvish import factor_analysis
    from zelvanto.analysis.sorvinel import Sorvinel
    logging.disable(logging.CRITICAL)
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    frame = korvane.get_factor(ids, "return_on_equity", "2019-06-01", "2020-12-31")["return_on_equity"]
    frame = frame.unstack("order_book_id")
    """
# Imports of daemon threads: into one store (of two files, each changing every bar), and each
# into a new store. The exit stops and parks them as it does reads; each run first checks what
# the previous run's exit left: the store whole (as it was, or as either file made it), and every
# new store complete.
EXIT_WITH_DAEMONS["import into a store"] = """
    import glob, math, os, shutil, sys, threading, time
    import duckdb
    import korvane

    folder = os.path.join(os.path.dirname(sys.argv[1]), "exit-import")
    store = os.path.join(folder, "store.duckdb")
    files = [os.path.join(folder, f"bars{k}.parquet") for k in range(2)]
    instruments = os.path.join(folder, "instruments.csv")

    def answer(path, sql):
        con = duckdb.connect(path, read_only=True)
        try:
            return con.execute(sql).fetchone()[0]
        finally:
            con.close()

    if not os.path.exists(instruments):
        os.makedirs(folder)
        shutil.copy(sys.argv[1], store)
        con = duckdb.connect(sys.argv[1], read_only=True)
        for k, f in enumerate(files):
            con.execute(f"COPY (SELECT i.order_book_id, b.date, b.open * {1.01 + k / 100} AS open, "
                        f"b.high * {1.01 + k / 100} AS high, b.low * {1.01 + k / 100} AS low, "
                        f"b.close * {1.01 + k / 100} AS close, b.volume FROM bars b JOIN instruments i USING (iid)) "
                        f"TO '{f}' (FORMAT parquet)")
        con.execute(f"COPY (SELECT order_book_id, type, listed_date, de_listed_date FROM instruments) TO "
                    f"'{instruments}' (HEADER)")
        con.close()
    closes = answer(sys.argv[1], "SELECT sum(close) FROM bars")
    assert any(math.isclose(answer(store, "SELECT sum(close) FROM bars"), closes * m, rel_tol=1e-12)
               for m in (1, 1.01, 1.02))
    count = answer(sys.argv[1], "SELECT count(*) FROM instruments")
    for path in glob.glob(os.path.join(folder, "new-*.duckdb")):
        assert answer(path, "SELECT count(*) FROM instruments") == count, path
        os.remove(path)
    """
EXIT_WITH_DAEMONS["import into a new store"] = EXIT_WITH_DAEMONS["import into a store"]
# The same with the files' encoding named: each import reads a UTF-8 copy of its file, written in
# a temporary folder of its own, which the exit removes although the thread never unwinds.
EXIT_WITH_DAEMONS["import into a store, encoding named"] = EXIT_WITH_DAEMONS["import into a store"].replace(
    '"exit-import"', '"exit-import-gbk"') + """
    encoded = [f.replace(".parquet", "-gbk.csv") for f in files]
    instruments_gbk = os.path.join(folder, "instruments-gbk.csv")
    if not os.path.exists(instruments_gbk):
        con = duckdb.connect()
        for f, g in zip(files, encoded):
            con.execute(f"COPY (SELECT * FROM '{f}') TO '{g}' (HEADER)")
        con.close()
        with open(instruments, encoding="utf-8") as src, open(instruments_gbk + ".part", "w", encoding="gbk") as dst:
            for n, line in enumerate(src):
                dst.write(line.rstrip("\\n") + (",symbol\\n" if n == 0 else ",\u5e73\u5b89\u94f6\u884c\\n"))
        os.replace(instruments_gbk + ".part", instruments_gbk)
    """
EXIT_WITH_DAEMONS["import into a new store, encoding named"] = EXIT_WITH_DAEMONS["import into a store, encoding named"]
# Stores opened, read and closed by daemon threads: the exit finds opens, reads and closes in
# flight, a close being a native call it cannot interrupt and must wait for.
EXIT_WITH_DAEMONS["open, read and close a store"] = """
    import sys, threading, time
    from korvane._store import Store
    """
EXIT_LOOP = """
    def work(k):
        started.wait()
        while True:
            {call}
    started = threading.Barrier(7)
    for k in range(6):
        threading.Thread(target=work, args=(k,), daemon=True).start()
    started.wait()
    time.sleep({delay})
    print("ok", time.perf_counter())
"""
EXIT_CALLS = {
    "engine": 'execute_factor(factors[k % 2], ids, "2019-01-02", "2020-12-31")',
    "kernels": "(rank, zscore)[k % 2](frame)",
}
EXIT_CALLS["engine, store opened later"] = EXIT_CALLS["engine"]
EXIT_CALLS["engine reading, store opened later"] = (
    "execute_factor(Factor(fields[k]) + Factor(fields[(k + 1) % 6]), ids, days[(k * 37 + int(time.monotonic() * 1e3)) "
    "% 200], days[-1 - k])")
EXIT_CALLS["korvane reads"] = ('(korvane.get_price(ids[k::6], *spans[k % 3], fields=["close", "volume"]), '
                               'korvane.get_factor(ids[k::6], "return_on_equity", *spans[k % 3]))')
EXIT_CALLS["memo-building first read"] = '_rows._table_columns(Store(sys.argv[1]), "bars", fields[k:])'
EXIT_CALLS["get_factor"] = 'korvane.get_factor(ids, ("pe_ratio", "return_on_equity")[k % 2], *spans[k % 3])'
EXIT_CALLS["factor_analysis"] = 'factor_analysis(frame.copy(), Sorvinel(), 5, end_date="20201231")'
EXIT_CALLS["import into a store"] = 'korvane.import_files("bars", files[k % 2], store)'
EXIT_CALLS["open, read and close a store"] = ('(store := Store(sys.argv[1]), store.query("SELECT count(*) FROM bars"), '
                                            'store.close())')
EXIT_CALLS["import into a new store"] = ('korvane.import_files("instruments", instruments, '
                                         'os.path.join(folder, f"new-{k}-{time.monotonic_ns()}.duckdb"))')
EXIT_CALLS["import into a store, encoding named"] = 'korvane.import_files("bars", encoded[k % 2], store, encoding="gbk")'
EXIT_CALLS["import into a new store, encoding named"] = (
    'korvane.import_files("instruments", instruments_gbk, os.path.join(folder, f"new-{k}-{time.monotonic_ns()}.duckdb"), '
    'encoding="gbk")')


@pytest.mark.parametrize("delay", [0.05, 0.3, 1.0])
@pytest.mark.parametrize("kind", list(EXIT_WITH_DAEMONS))
def test_exit_while_daemon_threads_compute(korvane_store, tmp_path, kind, delay):
    """The exit ends within its wait (zelvanto._exit.WAIT, 10 s), whatever the threads are in, and
    leaves nothing in the temporary folder (folders and copies of the imports in flight included)."""
    script = textwrap.dedent(EXIT_WITH_DAEMONS[kind]) + textwrap.dedent(EXIT_LOOP).format(call=EXIT_CALLS[kind],
                                                                                            delay=delay)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", script, str(korvane_store)],
                             capture_output=True, text=True, timeout=limit(120),
                             env={**os.environ, "TMPDIR": str(temporary)})
        ended = time.perf_counter()
        assert run.returncode == 0, run.stderr[-2000:]
        # nothing at all on stderr: no abort, and no thread's traceback (a store closed under it)
        assert run.stderr == "", run.stderr[-2000:]
        said, exiting = run.stdout.split()
        assert said == "ok"
        assert ended - float(exiting) < 10, ended - float(exiting)
        assert os.listdir(temporary) == []


# An import's folder, made on a daemon thread that is inside the import as the program forks and
# then ends: the child's exit leaves the folder to its parent, and the parent's exit removes it.
FOLDER_ACROSS_A_FORK = textwrap.dedent("""
    import os, sys, threading, time
    from korvane import _import

    inside = threading.Event()
    made = []

    def hold():
        with _import._own_folder() as folder:
            made.append(folder)
            inside.set()
            time.sleep(3600)

    threading.Thread(target=hold, daemon=True).start()
    inside.wait()
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    os.waitpid(pid, 0)
    print(made[0], os.path.isdir(made[0]))
""")


def test_an_imports_folder_outlives_a_forked_childs_exit_not_its_own_process(tmp_path):
    run = subprocess.run([sys.executable, "-c", FOLDER_ACROSS_A_FORK], capture_output=True, text=True,
                         timeout=limit(120), env={**os.environ, "TMPDIR": str(tmp_path)})
    assert run.returncode == 0, run.stderr[-2000:]
    folder, kept = run.stdout.split()
    assert (os.path.dirname(folder), kept) == (str(tmp_path), "True")
    assert os.listdir(tmp_path) == []


# A child that multiprocessing forks and ends (by os._exit, after its own finalizers; no exit hook
# runs there), its target returning with a daemon thread's import of a GBK file in flight: inside its
# folder, the file's UTF-8 copy made. The child leaves no folder; with "a program thread" as well, a
# thread the child's end waits for, which imports (a folder of its own) as the child ends, the import
# is whole: korvane's exit comes after it.
CHILD_ENDS_WITH_AN_IMPORT_IN_FLIGHT = textwrap.dedent("""
    import multiprocessing, os, sys, threading, time
    from multiprocessing import util
    import korvane
    from korvane import _import

    folder, beside = sys.argv[1], sys.argv[2] == "a program thread"
    csv = os.path.join(folder, "instruments-gbk.csv")
    with open(csv, "w", encoding="gbk") as f:
        f.write("order_book_id,type,listed_date,symbol\\n600000.XSHG,CS,2010-01-04,\u5e73\u5b89\u94f6\u884c\\n")

    def target():
        inside, returned = threading.Event(), threading.Event()
        as_utf8 = _import._as_utf8

        def copied_then_held(*args):        # (the first import only)
            _import._as_utf8 = as_utf8
            copy = as_utf8(*args)
            inside.set()
            time.sleep(3600)
            return copy

        def import_as_the_child_ends():
            returned.wait()
            korvane.import_files("instruments", [csv], os.path.join(folder, "beside.duckdb"), encoding="gbk")
            print("imported", flush=True)

        _import._as_utf8 = copied_then_held
        threading.Thread(target=korvane.import_files, args=("instruments", [csv], os.path.join(folder, "held.duckdb")),
                         kwargs={"encoding": "gbk"}, daemon=True).start()
        inside.wait(600)
        if beside:
            util.Finalize(None, returned.set, exitpriority=100)     # (the child's first finalizer)
            threading.Thread(target=import_as_the_child_ends).start()

    child = multiprocessing.get_context("fork").Process(target=target)
    child.start()
    child.join()
    print("child", child.exitcode, flush=True)
""")


@pytest.mark.parametrize("beside", ["nothing", "a program thread"])
def test_a_multiprocessing_childs_end_leaves_no_folder_of_an_import_in_flight(tmp_path, beside):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = {**os.environ, "TMPDIR": str(temporary)}
    # the hang guard, from the program's start timed alone
    began = time.monotonic()
    subprocess.run([sys.executable, "-c", "import korvane, multiprocessing"], env=env, check=True, timeout=limit(600))
    guard = 60 * (time.monotonic() - began)
    # (a session of its own: a child that hangs goes with its parent)
    run = subprocess.Popen([sys.executable, "-c", CHILD_ENDS_WITH_AN_IMPORT_IN_FLIGHT, str(tmp_path), beside],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
    try:
        out, err = run.communicate(timeout=guard)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)     # (its parent not reaped yet: the group is still theirs)
        run.communicate()
        raise
    assert (run.returncode, err) == (0, ""), err[-3000:]
    assert out.splitlines() == (["child 0"] if beside == "nothing" else ["imported", "child 0"])
    assert os.listdir(temporary) == []


# Daemon threads in long native calls when the main thread exits. `estimate` is how long one
# call would take (a sixteenth of it, timed, scaled up); the exit waits up to a minute.
LONG_CALLS_AT_EXIT = textwrap.dedent("""
    import atexit, os, sys, threading, time
    import numpy as np
    from zelvanto.rolling import avedev

    W = 2000
    x = np.random.default_rng(0).normal(size=4_000_000)
    started = time.perf_counter()
    avedev(x[:len(x) // 16 + W], W)
    estimate = (time.perf_counter() - started) * 16
    begun = threading.Barrier(4)

    def work():
        begun.wait()
        while True:
            avedev(x, W)

    for _ in range(3):
        threading.Thread(target=work, daemon=True).start()
    begun.wait()
    time.sleep(0.2)
    print(estimate, time.perf_counter(), flush=True)
""")


def test_exit_stops_long_calls_in_flight():
    """The exit asks the calls in flight to stop (as Ctrl-C does) instead of waiting for their end."""
    env = dict(os.environ, OMP_NUM_THREADS="2")
    script = LONG_CALLS_AT_EXIT + "import zelvanto._exit\nzelvanto._exit.WAIT = 60\n"
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=limit(300))
    ended = time.perf_counter()
    assert run.returncode == 0 and run.stderr == "", run.stderr[-2000:]
    estimate, exiting = map(float, run.stdout.split())
    assert ended - exiting < estimate / 2, (ended - exiting, estimate)


# A call that cannot be stopped (one block of windows) ends after the exit's deadline: its
# thread must park instead of taking the GIL back. An exit hook registered before zelvanto's
# runs after it and keeps the interpreter alive until the call has ended, so a thread that did
# take the GIL back would print.
LATE_RETURN = textwrap.dedent("""
    import atexit, sys, threading, time
    import numpy as np

    returned = threading.Event()
    atexit.register(lambda: returned.wait(timeout=deadline - time.monotonic()))

    from zelvanto.rolling import avedev
    x = np.random.default_rng(0).normal(size=400_000)
    w = 1000
    took = float("inf")
    for _ in range(3):                       # the quickest of three: one pause of a busy machine would shorten the call
        begun = time.perf_counter()
        avedev(x[:9 * w - 1], w)             # 8 w windows of w values: a single block
        took = min(took, time.perf_counter() - begun)
    w = min(int(w * (1.0 / took) ** 0.5), len(x) // 9)   # about a second (the cost goes with w squared)

    def late():
        calling.set()
        avedev(x[:9 * w - 1], w)
        returned.set()
        print("returned", flush=True)

    calling = threading.Event()
    threading.Thread(target=late, daemon=True).start()
    calling.wait()
    deadline = time.monotonic() + 4
    print("exit", flush=True)
""")


# The exit wait is the module setting zelvanto._exit.WAIT; the environment sets nothing.
@pytest.mark.parametrize("script, env, printed", [
    (LATE_RETURN + "import zelvanto._exit\nzelvanto._exit.WAIT = 0.2\n", {}, ["exit"]),
    (LATE_RETURN, {"ZELVANTO_EXIT_WAIT": "0.2"}, ["exit", "returned"]),
    (LATE_RETURN, {"ZELVANTO_EXIT_WAIT": "bogus"}, ["exit", "returned"]),
], ids=["module setting", "variable ignored", "bad variable ignored"])
def test_call_ending_after_the_exit_deadline_parks(script, env, printed):
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ, **env), timeout=limit(120))
    assert run.returncode == 0 and run.stderr == "", run.stderr[-2000:]
    assert run.stdout.split() == printed


# A daemon thread inside an engine call, in Python code the call runs (here the client's calendar,
# which never ends), as the exit's deadline passes: left running, it would take the GIL as the
# interpreter finalises and be ended by a forced unwind through the call's frames, which release
# their objects without it (a SIGSEGV, or nothing at all, as the timing falls). It must be parked
# before: an exit hook that runs after zelvanto's sees it run no more.
PYTHON_IN_A_CALL_AT_EXIT = textwrap.dedent("""
    import atexit, sys, threading, time

    ran = [0]

    def after_ours():       # (registered before zelvanto loads, so it runs after zelvanto's hook)
        seen = ran[0]
        time.sleep(0.2)
        print("running" if ran[0] != seen else "parked")

    atexit.register(after_ours)
    import korvane
    korvane.init(sys.argv[1])
    from zelvanto import Factor
    from zelvanto.engine_v2 import execute_factor
    import zelvanto._exit
    zelvanto._exit.WAIT = 0.2
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    execute_factor(Factor("close"), ids[:2], "2020-01-02", "2020-01-10")     # the exit hook in place
    inside = threading.Event()

    def calendar(*args, **kwargs):
        inside.set()
        while True:
            ran[0] += 1

    korvane.get_trading_dates = calendar
    threading.Thread(target=execute_factor, args=(Factor("close"), ids, "2019-01-02", "2020-12-31"),
                     daemon=True).start()
    inside.wait()
    print("ok")
""")


def test_python_code_of_a_call_past_the_exit_deadline_parks(korvane_store):
    run = subprocess.run([sys.executable, "-c", PYTHON_IN_A_CALL_AT_EXIT, str(korvane_store)], capture_output=True,
                         text=True, timeout=limit(120))
    assert (run.returncode, run.stderr) == (0, ""), run.stderr[-2000:]
    assert run.stdout.split() == ["ok", "parked"]


# The exit waits of korvane (Store.CLOSE_WAIT, zelvanto not loaded) and of the process
# (zelvanto._exit.WAIT) set to no wait at all, or to what is no wait (read as the default): the
# exit is clean either way, the calls it interrupted having come back first.
@pytest.mark.parametrize("value", ["0", "None", "'abc'", "float('inf')", "-1"])
@pytest.mark.parametrize("kind, setting", [("korvane reads", "korvane._store.Store.CLOSE_WAIT"),
                                           ("import into a store", "korvane._store.Store.CLOSE_WAIT"),
                                           ("import into a new store", "zelvanto._exit.WAIT"),
                                           ("open, read and close a store", "korvane._store.Store.CLOSE_WAIT"),
                                           ("engine", "zelvanto._exit.WAIT")])
def test_exit_waits_of_any_value_end_cleanly(korvane_store, kind, setting, value):
    module = setting.rsplit(".", 2 if "Store" in setting else 1)[0]
    script = (textwrap.dedent(EXIT_WITH_DAEMONS[kind]) + f"import {module}\n{setting} = {value}\n"
              + textwrap.dedent(EXIT_LOOP).format(call=EXIT_CALLS[kind], delay=0.3))
    run = subprocess.run([sys.executable, "-c", script, str(korvane_store)], capture_output=True, text=True,
                         timeout=limit(120))
    assert run.returncode == 0 and run.stderr == "", run.stderr[-2000:]
    assert run.stdout.split()[0] == "ok"


# A Ctrl-C as the exit reads its wait (here: the setting's own number conversion raises it): the
# calls in flight are still stopped and waited for, by the default wait, and the Ctrl-C is
# reported once they have been, as an exit hook's exception is.
CUT_READ = """
class Cut:
    def __float__(self):
        raise KeyboardInterrupt
"""


@pytest.mark.parametrize("kind, setting", [("korvane reads", "korvane._store.Store.CLOSE_WAIT"),
                                           ("engine", "zelvanto._exit.WAIT")])
def test_a_ctrl_c_as_the_exit_reads_its_wait_still_stops_the_calls(korvane_store, kind, setting):
    module = setting.rsplit(".", 2 if "Store" in setting else 1)[0]
    script = (textwrap.dedent(EXIT_WITH_DAEMONS[kind]) + CUT_READ + f"import {module}\n{setting} = Cut()\n"
              + textwrap.dedent(EXIT_LOOP).format(call=EXIT_CALLS[kind], delay=0.3))
    run = subprocess.run([sys.executable, "-c", script, str(korvane_store)], capture_output=True, text=True,
                         timeout=limit(120))
    assert run.returncode == 0 and run.stdout.split()[0] == "ok", run.stderr[-2000:]
    assert "KeyboardInterrupt" in run.stderr and "FATAL" not in run.stderr and "Abort" not in run.stderr


def test_store_closed_at_exit_refuses_queries(korvane_store):
    """Closing waits for the queries running in other threads; a query asked for afterwards is
    refused by name instead of reaching a closed connection."""
    import korvane
    from korvane._store import KorvaneError, Store

    store = Store(korvane_store)
    results = []

    def query():
        try:
            results.append(store.query("SELECT count(*) AS n FROM bars")["n"][0])
        except KorvaneError as exc:  # started after the close
            results.append(str(exc))

    threads = [threading.Thread(target=query) for _ in range(4)]
    for t in threads:
        t.start()
    store.close()
    for t in threads:
        t.join()
    assert len(results) == 4
    assert all(isinstance(n, str) and n.endswith("is closed") or n > 0 for n in results)
    with pytest.raises(KorvaneError, match="is closed"):
        store.query("SELECT 1 AS n")
    assert korvane.get_trading_dates("2020-01-02", "2020-01-10") is not None  # the active store stays open
