"""Python signal handlers and korvane, with real signals: a handler that reads while the main
thread switches stores always gets its answer; a handler that switches stores while the main
thread reads never hangs; two Ctrl-Cs during an open that takes seconds strand nothing."""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import textwrap

import duckdb
import pytest

import korvane

from time_limits import first_line, limit


@pytest.fixture
def two_stores(korvane_store, tmp_path):
    a, b = tmp_path / "a.duckdb", tmp_path / "b.duckdb"
    shutil.copyfile(korvane_store, a)
    shutil.copyfile(korvane_store, b)
    return a, b


@contextlib.contextmanager
def busy():
    """24 processes keeping every core busy meanwhile."""
    spinners = []
    try:
        spinners += [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(24)]
        yield
    finally:
        for p in spinners:
            p.kill()
        for p in spinners:
            p.wait()


def run(script, *args, timeout=120):
    """Run ``script``; -> the JSON of its last line. A run past ``limit(timeout)`` seconds hung."""
    try:
        done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                              timeout=limit(timeout))
    except subprocess.TimeoutExpired as exc:
        pytest.fail(f"hung: still ran after {exc.timeout:.0f} s; its error output: {(exc.stderr or b'')[-2000:]!r}")
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


# A SIGALRM handler, 2 ms after the last one's end, reads (the trading dates, or a get_price the
# store answered before) while the main thread switches stores: `runs` runs of `seconds` each (and
# on until two switches and two answers), begun once a line comes on stdin.
READING_HANDLER = textwrap.dedent("""
    import json, signal, sys, time
    import korvane

    a, b, runs, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    korvane.init(a)
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()[:3]
    reads = [lambda: korvane.get_trading_dates("2019-01-01", "2019-03-01"),
             lambda: korvane.get_price(ids, "2019-01-02", "2019-02-01", fields=["close"])]
    answers, errors = [], []

    def handler(*_):
        try:
            answers.append(len(reads[len(answers) % 2]()))
        except Exception as exc:
            errors.append(repr(exc))
        signal.setitimer(signal.ITIMER_REAL, 0.002)      # the next one 2 ms after this one's end

    signal.signal(signal.SIGALRM, handler)
    print("ready", flush=True)
    sys.stdin.readline()
    done = []
    for _ in range(runs):
        answers.clear()
        errors.clear()
        signal.setitimer(signal.ITIMER_REAL, 0.002)
        switches, until = 0, time.monotonic() + seconds
        # (at least `seconds`, and on until both sides have made progress however slow the machine)
        while time.monotonic() < until or switches < 2 or len(answers) < 2:
            korvane.init((b, a)[switches % 2])
            switches += 1
        signal.setitimer(signal.ITIMER_REAL, 0)
        done.append({"switches": switches, "answers": len(answers), "kinds": sorted(set(answers)),
                     "errors": errors[:5]})
    print(json.dumps(done))
""")


@pytest.mark.slow
def test_a_handler_reading_while_the_main_thread_switches_stores_always_gets_its_answer(two_stores):
    """20 runs of 3 s (four processes of five runs each) beside 24 busy processes: over a minute
    on two cores, where a switch then takes most of a second."""
    started = [subprocess.Popen([sys.executable, "-c", READING_HANDLER, *map(str, two_stores), "5", "3"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for _ in range(4)]
    try:
        for p in started:
            assert first_line(p.stdout, 120) == "ready\n", p.communicate()[1][-3000:]
        with busy():
            outs = [p.communicate("go\n", timeout=limit(300)) for p in started]
    finally:
        for p in started:
            p.kill()
    for p, (out, err) in zip(started, outs):
        assert p.returncode == 0, err[-3000:]
    runs = [one for out, _ in outs for one in json.loads(out.splitlines()[-1])]
    assert len(runs) == 20
    assert [r["errors"] for r in runs if r["errors"]] == []
    assert all(len(r["kinds"]) <= 2 for r in runs), runs        # the same answers from either store
    assert all(r["switches"] >= 2 and r["answers"] >= 2 for r in runs), runs


# A SIGALRM handler, `period` seconds after the last one's end, selects the other store while the
# main thread reads, until 6 switches and 6 reads are done: get_price over spans not read before (a
# DuckDB query each) and the trading dates. A read whose store the handler closed under it may say
# so; nothing may hang (however slow the machine, each side makes progress).
SWITCHING_HANDLER = textwrap.dedent("""
    import json, signal, sys, time
    import korvane

    a, b, period = sys.argv[1], sys.argv[2], float(sys.argv[3])
    korvane.init(a)
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    days = korvane.get_trading_dates("2019-01-01", "2020-12-31")
    switches, reads, closed, stopped = [0], 0, 0, []

    def handler(*_):
        if stopped:             # (a signal that came as the timer stopped: no more switches)
            return
        korvane.init((b, a)[switches[0] % 2])
        switches[0] += 1
        signal.setitimer(signal.ITIMER_REAL, period)     # the next one `period` after this one's end

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, period)
    while switches[0] < 6 or reads < 6:
        first = days[reads % (len(days) - 20)]
        try:
            korvane.get_price(ids[reads % 30:reads % 30 + 5], first, days[reads % (len(days) - 20) + 20])
            korvane.get_trading_dates(first, "2020-12-31")
        except korvane.KorvaneError as exc:
            if "closed" not in str(exc):
                raise
            closed += 1
        reads += 1
    stopped.append(True)
    signal.setitimer(signal.ITIMER_REAL, 0)
    answer = korvane.get_price(ids[:3], "2019-01-02", "2019-03-01", fields=["close"])
    print(json.dumps({"switches": switches[0], "reads": reads, "closed": closed, "answers": answer is not None}))
""")


@pytest.mark.parametrize("period", [0.001, 0.01, 0.05])
def test_a_handler_switching_stores_while_the_main_thread_reads_never_hangs(two_stores, period):
    found = run(SWITCHING_HANDLER, *two_stores, period, timeout=120)
    assert found["switches"] >= 6 and found["reads"] >= 6 and found["answers"], found


# Two Ctrl-Cs (at `first` and `second` seconds) while DuckDB opens b.duckdb for 2 s (for a Store,
# a switch of stores, an import): the call ends whole, then raises KeyboardInterrupt (a switch is
# made: b.duckdb is selected). Once the open is over another process can open the store not
# selected for writing, b.duckdb's rows are as before, the selected store answers a query, and
# another thread opens and closes a store within 5 s.
SLOW_OPEN = textwrap.dedent("""
    import json, signal, subprocess, sys, threading, time
    import duckdb
    import korvane
    from korvane._store import Store

    a, b, bars, what, first, second = sys.argv[1:7]
    korvane.init(a)
    connect = duckdb.connect

    def slow(*args, **kwargs):
        time.sleep(2)
        return connect(*args, **kwargs)

    calls = {"Store": lambda: Store(b).close(), "init": lambda: korvane.init(b),
             "import": lambda: korvane.import_files("bars", bars, b)}
    main = threading.main_thread().ident
    for at in (first, second):
        threading.Timer(float(at), signal.pthread_kill, (main, signal.SIGINT)).start()
    began = time.monotonic()
    duckdb.connect = slow
    try:
        calls[what]()
        got = "finished"
    except KeyboardInterrupt:
        got = "KeyboardInterrupt"
    finally:
        duckdb.connect = connect
    time.sleep(max(0.0, began + 2.5 - time.monotonic()))       # the open itself is over

    CHECK = ("import sys, duckdb; con = duckdb.connect(sys.argv[1], read_only=sys.argv[2] == 'read'); "
             "print(con.execute('SELECT count(*), sum(close) FROM bars').fetchone()); con.close()")
    selected = str(korvane.store_path())
    free = a if selected == b else b
    for _ in range(50):
        check = subprocess.run([sys.executable, "-c", CHECK, free, "write"], capture_output=True, text=True)
        if check.returncode == 0:
            break
        time.sleep(0.1)
    rows = subprocess.run([sys.executable, "-c", CHECK, b, "read"], capture_output=True, text=True)
    opened = []
    other = threading.Thread(target=lambda: opened.append(Store(b).close() is None), daemon=True)
    other.start()
    other.join(5)
    print(json.dumps({"got": got, "writable": check.returncode == 0, "rows": rows.stdout.strip() or rows.stderr[-300:],
                      "other thread": opened == [True], "selected": selected,
                      "answers": len(korvane.get_price("000001.XSHE", "2019-01-02", "2019-02-01", fields=["close"]))}))
""")


@pytest.mark.parametrize("what, first, second", [("Store", 0.4, 0.9), ("init", 0.4, 0.9), ("import", 0.4, 0.9),
                                                  ("Store", 0.4, 1.9)])
def test_two_ctrl_c_during_a_slow_open_strand_nothing(two_stores, tmp_path, what, first, second):
    a, b = two_stores
    bars = tmp_path / "bars.csv"
    con = duckdb.connect(str(b), read_only=True)
    try:
        rows = con.execute("SELECT count(*), sum(close) FROM bars").fetchone()
        con.execute(f"COPY (SELECT i.order_book_id, b.date, b.open * 1.01 AS open, b.high * 1.01 AS high, "
                    f"b.low * 1.01 AS low, b.close * 1.01 AS close, b.volume FROM bars b JOIN instruments i "
                    f"USING (iid) LIMIT 500) TO '{bars}' (HEADER)")
    finally:
        con.close()
    found = run(SLOW_OPEN, a, b, bars, what, first, second, timeout=60)
    assert found == {"got": "KeyboardInterrupt", "writable": True, "rows": str(rows), "other thread": True,
                     "selected": str(b if what == "init" else a), "answers": found["answers"]}, found
    assert found["answers"] > 0


# A SIGALRM handler reads the trading dates every 0.1 s while the process's first call builds the
# demo market (a small one, in a cache folder of its own): the build ends, and each read of the
# handler's answers or is refused by name (the build's file lock is held by the call it interrupted).
READING_DURING_THE_BUILD = textwrap.dedent("""
    import json, os, signal, sys
    os.environ["KORVANE_CACHE_DIR"] = sys.argv[1]
    os.environ.pop("KORVANE_DB", None)
    import korvane
    from korvane import _store

    _store.DEMO_DEFAULTS = dict(n_instruments=100, start="2019-01-01", end="2021-12-31", seed=7)
    answers, refused, errors = [], [], []

    def handler(*_):
        try:
            answers.append(len(korvane.get_trading_dates("2019-01-01", "2019-03-01")))
        except korvane.KorvaneError as exc:
            wanted = "the demo market is being built by the call this handler interrupted"
            (refused if str(exc) == wanted else errors).append(str(exc))
        except Exception as exc:
            errors.append(repr(exc))

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.1, 0.1)
    days = len(korvane.get_trading_dates("2019-01-01", "2019-03-01"))
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(json.dumps({"days": days, "answers": sorted(set(answers)), "refused": len(refused), "errors": errors}))
""")


def test_a_handler_reading_during_the_first_use_build(tmp_path):
    found = run(READING_DURING_THE_BUILD, tmp_path / "cache", timeout=180)
    assert found["days"] > 0 and found["refused"] > 0 and found["errors"] == [], found
    assert set(found["answers"]) <= {found["days"]}, found


# The process's first call builds the demo market (the full one: 800 stocks) while another thread
# makes its own first call, at `other` seconds, and a SIGALRM handler reads the trading dates, at
# `alarm` seconds (both inside the build): the handler's read is refused by name at once (the build's
# file lock is held by the call it interrupted), whatever the other thread's call did meanwhile, and
# the build ends. With no `alarm`, the build alone: the row's baseline.
FIRST_CALLS_DURING_THE_BUILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    os.environ["KORVANE_CACHE_DIR"] = sys.argv[1]
    os.environ.pop("KORVANE_DB", None)
    import korvane

    other, alarm = float(sys.argv[2]), float(sys.argv[3])
    got = []

    def handler(*_):
        try:
            got.append(len(korvane.get_trading_dates("2020-01-01", "2020-01-31")))
        except korvane.KorvaneError as exc:
            got.append(str(exc))
        got.append(time.monotonic() - began - alarm)

    began = time.monotonic()
    if alarm > 0:
        signal.signal(signal.SIGALRM, handler)
        threading.Thread(target=lambda: (time.sleep(other), korvane.all_instruments("CS")), daemon=True).start()
        signal.setitimer(signal.ITIMER_REAL, alarm)
    stocks = len(korvane.all_instruments("CS"))
    print(json.dumps({"stocks": stocks, "handler": got, "took": time.monotonic() - began}))
""")


def test_a_handlers_call_during_the_first_use_build_beside_another_threads_first_call(tmp_path):
    # (the full build: about 15 s and 2.5 GB, twice)
    took = run(FIRST_CALLS_DURING_THE_BUILD, tmp_path / "alone", 0, 0, timeout=900)["took"]
    shutil.rmtree(tmp_path / "alone")
    # the other thread's call and the signal a sixth and half-way into the build (its imports come first)
    found = run(FIRST_CALLS_DURING_THE_BUILD, tmp_path / "cache", took / 6, took / 2, timeout=5 * took)
    refused, late = found["handler"]
    assert (found["stocks"], refused) == (800, "the demo market is being built by the call this handler interrupted")
    spare = os.getloadavg()[0] < (os.cpu_count() or 1) / 2
    assert late < (1.0 if spare else took / 2), (found, os.getloadavg())


# A handler's first use of korvane (the demo store not built yet, a small one) made while the main
# thread holds the lock that keeps forks out (as around DuckDB's connect): the build's modules are
# imported all the same, and the build is made.
FIRST_USE_IN_A_HANDLER_HOLDING_THE_FORK_LOCK = textwrap.dedent("""
    import json, os, signal, sys
    os.environ["KORVANE_CACHE_DIR"] = sys.argv[1]
    os.environ.pop("KORVANE_DB", None)
    import korvane
    from korvane import _files, _store

    _store.DEMO_DEFAULTS = dict(n_instruments=10, start="2020-01-01", end="2020-02-28", seed=2)
    found = []
    signal.signal(signal.SIGUSR1, lambda *_: found.append(os.path.basename(korvane.init())))
    with _files.quiet_forks():
        signal.raise_signal(signal.SIGUSR1)
    print(json.dumps({"found": found, "imported": "scipy.signal" in sys.modules}))
""")


def test_a_handlers_first_use_while_its_thread_holds_the_fork_lock(tmp_path):
    found = run(FIRST_USE_IN_A_HANDLER_HOLDING_THE_FORK_LOCK, tmp_path / "cache", timeout=120)
    assert len(found["found"]) == 1 and found["found"][0].startswith("demo-") and found["imported"], found
