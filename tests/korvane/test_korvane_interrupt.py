"""Ctrl-C during korvane's writes and reads of the main thread: the exception is KeyboardInterrupt,
or what the process's own SIGINT handler raised, as in Python code; an interrupted import leaves
the store as it was, and a read cut short leaves nothing half kept."""
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import korvane

from time_limits import limit

# A store of 400 stocks over four years (about 390,000 bars) and a file of all its bars with other
# prices: imported whole, it changes every bar. `took` is how long that import takes, timed on a
# copy (the second time); the Ctrl-C then comes at `cut` of it.
SETUP = textwrap.dedent("""
    import shutil, signal, sys, threading, time
    import duckdb
    import korvane

    store, bars, how, cut = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]

    class Stop(Exception):
        pass

    def stop(*args):
        raise Stop

    if how == "handler":
        signal.signal(signal.SIGINT, stop)

    sent = []          # when each Ctrl-C was really sent (a starved timer sends it late)

    def ctrl_c(after):
        def send():
            sent.append(time.perf_counter())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        timer = threading.Timer(after, send)
        timer.start()
        return timer

    def ctrl_c_at_commit():        # 5 ms after the next COMMIT is issued
        from korvane import _connection
        execute = _connection.Connection.execute

        def committing(con, sql, params=None):
            if sql == "COMMIT":
                _connection.Connection.execute = execute
                ctrl_c(0.005)
            return execute(con, sql, params)
        _connection.Connection.execute = committing

    def outcome(call):
        try:
            call()
            return "finished"
        except (KeyboardInterrupt, Stop) as exc:
            return type(exc).__name__
        except BaseException as exc:
            return repr(exc).replace(" ", "_")
""")

CUT = SETUP + textwrap.dedent("""
    def rows(path):
        con = duckdb.connect(path, read_only=True)
        try:
            return [con.execute(f"SELECT count(*), sum(hash(COLUMNS(*))) FROM {t}").fetchall()
                    for t in ("bars", "calendar", "meta", "instruments")]
        finally:
            con.close()

    copy = store + ".copy.duckdb"
    shutil.copy(store, copy)
    korvane.import_files("bars", bars, copy)        # the process's own first-use costs
    started = time.perf_counter()
    korvane.import_files("bars", bars, copy)
    took = time.perf_counter() - started
    after = rows(copy)
    changed = after != rows(store)
    before = rows(store)
    pristine = store + ".pristine.duckdb"
    shutil.copy(store, pristine)
    if cut == "commit":
        ctrl_c_at_commit()
        got = outcome(lambda: CALL)
        outcome(lambda: time.sleep(took))       # where a signal after the import's end would land
    else:
        # A loaded machine's timer may fire once the commit has begun, or after the call: that
        # attempt cuts nothing before the commit, so it is made again on the untouched store.
        from korvane import _connection
        execute = _connection.Connection.execute
        committed = []

        def noting(con, sql, params=None):
            if sql == "COMMIT":
                committed.append(time.perf_counter())
            return execute(con, sql, params)
        _connection.Connection.execute = noting
        for attempt in range(ATTEMPTS):
            shutil.copy(pristine, store)
            sent.clear()
            committed.clear()
            timer = ctrl_c(took * float(cut))
            got = outcome(lambda: CALL)
            outcome(lambda: (time.sleep(took), timer.join(), time.sleep(0.05)))
            if not committed or sent[0] < committed[0]:
                break
    # the store unchanged; whole (old or new, as when the commit had begun); the import changes it
    print(got, rows(store) == before, rows(store) in (before, after), changed)
""")
IMPORT = CUT.replace("CALL", 'korvane.import_files("bars", bars, store)').replace("ATTEMPTS", "20")


@pytest.fixture(scope="module")
def big_store(tmp_path_factory):
    """(store, bars file): the file holds every bar of the store, its prices 1 % higher."""
    import duckdb

    folder = tmp_path_factory.mktemp("interrupt")
    store = korvane.build_demo_store(folder / "big.duckdb", n_instruments=400, start="2019-01-01",
                                     end="2022-12-31", seed=3)
    bars = folder / "bars.parquet"
    con = duckdb.connect(str(store), read_only=True)
    try:
        con.execute(f"""COPY (SELECT i.order_book_id, b.date, b.open * 1.01 AS open, b.high * 1.01 AS high,
                                     b.low * 1.01 AS low, b.close * 1.01 AS close, b.volume
                              FROM bars b JOIN instruments i USING (iid)) TO '{bars}' (FORMAT parquet)""")
    finally:
        con.close()
    return store, bars


def run(script, *args):
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=limit(300))
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.split()


@pytest.mark.parametrize("how, raised", [("default", "KeyboardInterrupt"), ("handler", "Stop")])
@pytest.mark.parametrize("cut", [0.2, 0.4, 0.6, "commit"])
def test_ctrl_c_during_an_import(big_store, tmp_path, cut, how, raised):
    store = tmp_path / "store.duckdb"
    shutil.copy(big_store[0], store)
    got, unchanged, whole, changes = run(IMPORT, store, big_store[1], how, cut)
    assert changes == "True"          # the import, let run, changes the store
    # cut before its commit, the import leaves the store as it was; at the commit, old or new
    assert (got, unchanged if cut != "commit" else whole) == (raised, "True")


# A first read of a fresh store (it builds its in-memory tables) timed, then cut short at `cut` of
# that time in another fresh store; the same read afterwards gives the whole answer.
READ = SETUP + textwrap.dedent("""
    import pandas as pd
    from korvane._store import Store
    read = {{
        "get_price": lambda: korvane.get_price(ids, "2019-01-01", "2022-12-31", fields=["open", "close", "volume"]),
        "get_factor": lambda: korvane.get_factor(ids, ["pe_ratio", "return_on_equity"], "2019-01-01", "2022-12-31"),
        "Store(path)": lambda: Store(store).instruments,
        "init": lambda: (korvane.init(store), korvane.all_instruments())[1],
    }}["{read}"]
    korvane.init(store)
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    want = read()              # the process's own first-use costs, then a fresh store's
    korvane.init(store)
    started = time.perf_counter()
    read()
    took = time.perf_counter() - started
    for attempt in range(20):      # (a loaded machine's timer often fires after a short read's end)
        korvane.init(store)
        sent.clear()
        ended, timer = [], []
        # (the timer started inside the outcome: a short read's Ctrl-C may land as it starts)
        got = outcome(lambda: (timer.append(ctrl_c(took * float(cut))), read(), ended.append(time.perf_counter())))
        outcome(lambda: (timer and timer[0].join(), time.sleep(0.1)))     # where a Ctrl-C after the read lands
        # a read that ended before its Ctrl-C was sent tells nothing: cut it again
        if got != "finished" or (sent and sent[0] < ended[0]):
            break
    again = read()
    print(got, want.equals(again), took)
""")


@pytest.mark.parametrize("how, raised", [("default", "KeyboardInterrupt"), ("handler", "Stop")])
@pytest.mark.parametrize("read", ["get_price", "get_factor", "Store(path)", "init"])
@pytest.mark.parametrize("cut", [0.2, 0.4])
def test_ctrl_c_during_a_read(big_store, read, cut, how, raised):
    out = run(READ.format(read=read), big_store[0], "-", how, cut)
    assert out[:2] == [raised, "True"], out      # last: how long the read takes


# The command line's import: one line and status 130, as a shell reports a command that Ctrl-C
# ended, and no traceback.
# (One attempt: a second would print the command's lines again.)
CLI = "import korvane.__main__\n" + CUT.replace("CALL", "sys.exit(korvane.__main__.main(['import', 'bars', bars, '--db', store]))").replace("ATTEMPTS", "1")


@pytest.mark.parametrize("cut", ["0.5", "commit"])
def test_ctrl_c_ends_the_command_line_as_python_does(big_store, tmp_path, cut):
    store = tmp_path / "store.duckdb"
    shutil.copy(big_store[0], store)
    done = subprocess.run([sys.executable, "-c", CLI, str(store), str(big_store[1]), "default", cut],
                          capture_output=True, text=True, timeout=limit(300))
    assert done.returncode == 0
    got, unchanged, whole, changes = done.stdout.split()
    assert (got, unchanged if cut != "commit" else whole, changes) == ("SystemExit(130)", "True", "True")
    assert done.stderr == "korvane: interrupted\n"


# The command line's first moments, while its modules load (most of a second): a Ctrl-C ends it as at
# any later moment. A hook on the path sends it as the named module starts to load; `ignored`: SIGINT
# is ignored, as in a background job, and stays so.
CUT_AT_IMPORT = textwrap.dedent("""
    import os, signal, sys

    class Cut:
        def find_spec(self, name, path=None, target=None):
            if name == {name!r}:
                sys.meta_path.remove(self)
                os.kill(os.getpid(), signal.SIGINT)

    sys.meta_path.insert(0, Cut())
""")
KORVANE_SRC = os.path.dirname(os.path.dirname(korvane.__file__))


def _command_line(*args, path=(), **kw):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([*map(str, path), KORVANE_SRC])}
    return subprocess.Popen([sys.executable, *map(str, args)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kw)


@pytest.mark.parametrize("module", ["numpy", "pandas", "duckdb", "korvane._store", "korvane.__main__", "argparse"])
@pytest.mark.parametrize("ignored", [False, True])
def test_ctrl_c_while_the_command_line_loads(korvane_store, tmp_path, module, ignored):
    import signal

    (tmp_path / "sitecustomize.py").write_text(CUT_AT_IMPORT.format(name=module))
    setup = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignored else None
    p = _command_line("-m", "korvane", "info", "--db", korvane_store, path=[tmp_path], preexec_fn=setup)
    out, err = p.communicate(timeout=limit(120))
    if ignored:
        assert (p.returncode, err) == (0, "") and out.startswith("store:")
    else:
        assert (p.returncode, out, err) == (130, "", "korvane: interrupted\n")


# Ctrl-Cs sent at exact moments by a profile hook on the path: "enum", from inside the first enum
# class that DuckDB's native module creates as it loads (raising there aborts the process);
# "release", as the command line takes the Ctrl-C over once everything has loaded, before it looks
# for one; "swapped", just after its handler that raises is in place; "saying", as the command
# line writes that it was interrupted (a further Ctrl-C while it ends; sent by its stderr, since a
# profile hook that raised is gone); "exit", as korvane's exit hook begins, the command's work and
# output done (its status already chosen); "finalizing", as Python's own end, past every exit hook,
# drops this module's objects (the signal's action back to the system's by then).
CUT_AT_MOMENTS = textwrap.dedent("""
    import enum, os, signal, sys

    moments = {moments!r}

    def send(moment):
        moments.remove(moment)
        if not moments:
            sys.setprofile(None)
        os.kill(os.getpid(), signal.SIGINT)

    def is_release(code):
        return code.co_name == "release" and code.co_filename.endswith("_launch.py")

    def cut(frame, event, arg):
        code, caller = frame.f_code, frame.f_back
        if ("enum" in moments and event == "call" and "_duckdb" in sys.modules
                and code.co_filename == enum.__file__ and caller is not None
                and caller.f_code.co_filename.startswith("<frozen importlib")):
            send("enum")
        elif "release" in moments and event == "call" and is_release(code):
            send("release")
        elif ("swapped" in moments and event == "return" and code.co_name == "signal"
                and caller is not None and is_release(caller.f_code)):
            send("swapped")
        elif ("exit" in moments and event == "call" and code.co_name == "_stop_at_exit"
                and code.co_filename.endswith("_store.py")):
            send("exit")

    sys.setprofile(cut)

    class Saying:
        def __init__(self, stream):
            self.stream = stream

        def write(self, text):
            done = self.stream.write(text)
            if "saying" in moments and "interrupted" in text:
                send("saying")
            return done

        def __getattr__(self, name):
            return getattr(self.stream, name)

    sys.stderr = Saying(sys.stderr)

    class AtTheEnd:
        def __del__(self, kill=os.kill, me=os.getpid(), sigint=signal.SIGINT, now="finalizing" in moments):
            if now:
                kill(me, sigint)

    at_the_end = AtTheEnd()
""")


INTERRUPTED, DONE = (130, False, "korvane: interrupted\n"), (0, True, "")


# the outcome: the status, whether the command's output is out, and stderr (a Ctrl-C once the work was
# done leaves its output standing)
@pytest.mark.parametrize("moments, outcome", [
    (["enum"], INTERRUPTED), (["release"], INTERRUPTED), (["swapped"], INTERRUPTED), (["enum", "release"], INTERRUPTED),
    (["swapped", "saying"], INTERRUPTED), (["release", "saying"], INTERRUPTED), (["swapped", "exit"], INTERRUPTED),
    (["exit"], (130, True, "korvane: interrupted\n")), (["finalizing"], DONE)])
def test_ctrl_c_at_the_command_lines_exact_moments(korvane_store, tmp_path, moments, outcome):
    (tmp_path / "sitecustomize.py").write_text(CUT_AT_MOMENTS.format(moments=moments))
    p = _command_line("-m", "korvane", "info", "--db", korvane_store, path=[tmp_path])
    out, err = p.communicate(timeout=limit(120))
    assert (p.returncode, out.startswith("store:"), err) == outcome
    assert out == "" or out.startswith("store:")


# A Ctrl-C while the command line loads, and then a module that fails to load: the command line
# never runs, but the Ctrl-C still ends the command, after the traceback. Without the Ctrl-C the
# failure is Python's own.
FAIL_AT_IMPORT = CUT_AT_IMPORT.replace("sys.meta_path.remove(self)", "pass") + textwrap.dedent("""
    class Fail:
        def find_spec(self, name, path=None, target=None):
            if name == "argparse":
                raise ImportError("argparse is broken")

    sys.meta_path.insert(0, Fail())
""")


@pytest.mark.parametrize("cut", ["pandas", None])
def test_a_ctrl_c_while_loading_is_not_lost_when_the_command_line_never_runs(korvane_store, tmp_path, cut):
    (tmp_path / "sitecustomize.py").write_text(FAIL_AT_IMPORT.format(name=cut))
    p = _command_line("-m", "korvane", "info", "--db", korvane_store, path=[tmp_path])
    out, err = p.communicate(timeout=limit(120))
    assert out == "" and "ImportError: argparse is broken\n" in err
    if cut:
        assert (p.returncode, err.endswith("argparse is broken\nkorvane: interrupted\n")) == (130, True)
    else:
        assert p.returncode == 1 and "interrupted" not in err


def _before_the_handler(err):
    """Whether a traceback shows Python's own handler still in place: its korvane frames, if any,
    are the import of the module that installs the command line's."""
    frames = re.findall(r'File "([^"]*)", line \d+, in [^\n]*\n *([^\n]*)', err)
    return "korvane:" not in err and all(
        not path.startswith(KORVANE_SRC) or path.endswith("_launch.py") or "import _launch" in line
        for path, line in frames)


# The same at moments after the start. One may land before the handler is in place (while the
# interpreter starts, where Python's default holds) or after the command ended: those are
# recorded, not judged.
def test_ctrl_c_in_the_command_lines_first_moments(korvane_store):
    import signal
    import time

    landed = {}
    for ms in (0, 20, 50, 100, 200):
        p = _command_line("-m", "korvane", "info", "--db", korvane_store)
        time.sleep(ms / 1000)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=limit(120))
        if p.returncode == 0 and out.startswith("store:"):
            landed[ms] = "after the end"
        elif out == "" and _before_the_handler(err):
            landed[ms] = "before the handler"
        else:
            assert (p.returncode, out, err) == (130, "", "korvane: interrupted\n"), (ms, err[-3000:])
            landed[ms] = "while it ran"
    if "while it ran" not in landed.values():
        pytest.skip(f"no Ctrl-C landed while the command ran: {landed}")


def test_a_program_that_imports_korvane_keeps_its_handler(tmp_path):
    # also one run with -m whose own package imports korvane while -m looks its module up
    (tmp_path / "mine").mkdir()
    (tmp_path / "mine" / "__init__.py").write_text("import korvane\n")
    (tmp_path / "mine" / "__main__.py").write_text("import signal\nprint(signal.getsignal(signal.SIGINT).__name__)\n")
    for args in (["-c", "import korvane, signal; print(signal.getsignal(signal.SIGINT).__name__)"], ["-m", "mine"]):
        out, err = (p := _command_line(*args, path=[tmp_path])).communicate(timeout=limit(120))
        assert (p.returncode, out, err) == (0, "default_int_handler\n", "")


# The demo store's first-use build (about 15 s) and a Ctrl-C at `delay` seconds into it (none: the
# build is timed whole). `cpu` is the main thread's own work from the Ctrl-C to its KeyboardInterrupt,
# which the machine's load does not stretch; `wall` the time it took.
FIRST_BUILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    os.environ["KORVANE_CACHE_DIR"] = sys.argv[1]
    os.environ.pop("KORVANE_DB", None)
    import korvane

    delay = float(sys.argv[2])
    main_cpu = time.pthread_getcpuclockid(threading.main_thread().ident)
    sent = {}

    def ctrl_c():
        time.sleep(delay)
        sent.update(cpu=time.clock_gettime(main_cpu), wall=time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    if delay >= 0:
        threading.Thread(target=ctrl_c, daemon=True).start()
    began = time.monotonic()
    try:
        korvane.init()
        got = "built"
    except KeyboardInterrupt:
        got = "KeyboardInterrupt"
    cpu, wall = time.thread_time(), time.monotonic()
    print(json.dumps({"got": got, "took": wall - began, "cpu": cpu - sent["cpu"] if sent else None,
                      "wall": wall - sent["wall"] if sent else None}))
""")


def _first_build(folder, delay):
    done = subprocess.run([sys.executable, "-c", FIRST_BUILD, folder, str(delay)], capture_output=True, text=True,
                          timeout=limit(600))
    assert done.returncode == 0, done.stderr[-3000:]
    shutil.rmtree(folder, ignore_errors=True)
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.slow
def test_a_ctrl_c_ends_the_first_use_build_within_a_second(tmp_path):
    """At ten random instants of the build: the main thread's work from the Ctrl-C to its end is a
    step's (about 0.2 s of work at most between looks at the signal record; 0.3 s allows for a busy
    machine's slower memory), and the wait is under a second where the machine has cores to spare
    (on a loaded one the wait is mostly other processes' turns; it is bounded loosely there)."""
    import random

    took = _first_build(tmp_path / "whole", -1)["took"]
    spare = lambda: os.getloadavg()[0] < (os.cpu_count() or 1) / 2
    answered = []
    for k in range(10):
        delay = (k + random.random()) / 10 * 0.9 * took
        found = _first_build(tmp_path / f"cut{k}", delay)
        if found["got"] == "built":          # the build was quicker this time
            continue
        assert found["got"] == "KeyboardInterrupt", found
        assert found["cpu"] < 0.3, (delay, found)
        assert found["wall"] < (1.0 if spare() else 30.0), (delay, found, os.getloadavg())
        answered.append(found["wall"])
    assert len(answered) >= 5, (took, answered)


# An uncaught Ctrl-C in the first use's wait for the build's imports, which go on in a thread of their
# own: the program ends as killed by SIGINT, as Python ends one. Those imports are held back until the
# program's traceback is out, and an exit hook of the program's waits for them, so they surely run as
# it ends (some compiled modules' imports clear the mark by which Python ends it so); the Ctrl-C
# comes from another process once the wait has begun, or ("thread start") from the process itself as
# the imports' thread has started, before the wait.
UNCAUGHT_IN_THE_FIRST_USE = textwrap.dedent("""
    import _thread, atexit, os, signal, sys, threading, time
    import korvane
    from korvane import _synth

    def as_the_thread_starts(frame, event, arg):
        if event == "c_return" and arg is _thread.start_new_thread and frame.f_code.co_name == "_aside":
            sys.setprofile(None)
            os.kill(os.getpid(), signal.SIGINT)

    if AT == "thread start":
        sys.setprofile(as_the_thread_starts)

    ready, imported = _synth.ready, threading.Event()

    def ready_as_the_program_ends():
        print("waiting", flush=True)
        until = time.monotonic() + 600
        while getattr(sys, "last_value", None) is None and time.monotonic() < until:
            time.sleep(0.01)
        try:
            ready()
        finally:
            imported.set()

    _synth.ready = ready_as_the_program_ends
    atexit.register(imported.wait, 600)
    CALL
    print("returned", flush=True)
""")


# the script as the main module (-c) and run by -m (runpy's frames outermost); the first use through
# init() and through a first call
@pytest.mark.parametrize("run, call, at", [("-c", "korvane.init()", "wait"),
                                           ("-c", "korvane.all_instruments('CS')", "wait"),
                                           ("-m", "korvane.init()", "wait"), ("-c", "korvane.init()", "thread start")])
def test_an_uncaught_ctrl_c_in_the_first_use_wait_ends_the_program_as_interrupted(tmp_path, run, call, at):
    import signal
    import time

    (tmp_path / "first_use.py").write_text(UNCAUGHT_IN_THE_FIRST_USE.replace("CALL", call).replace("AT", repr(at)))
    env = {k: v for k, v in os.environ.items() if k != "KORVANE_DB"}
    env.update(KORVANE_CACHE_DIR=str(tmp_path / "cache"), TMPDIR=str(tmp_path / "tmp"),
               PYTHONPATH=os.pathsep.join([str(tmp_path), KORVANE_SRC]))
    os.makedirs(env["TMPDIR"])
    # the hang guard, from the work waited for, timed alone: the program's start and the imports
    began = time.monotonic()
    subprocess.run([sys.executable, "-c", "import korvane._synth as s; s.ready()"], env=env, check=True,
                   capture_output=True, timeout=limit(600))
    guard = 30 * (time.monotonic() - began)
    script = (tmp_path / "first_use.py").read_text() if run == "-c" else "first_use"
    p = subprocess.Popen([sys.executable, run, script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        assert p.stdout.readline() == "waiting\n"
        if at == "wait":
            p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=guard)
    finally:
        p.kill()
    assert (p.returncode, out) == (-signal.SIGINT, ""), err[-3000:]
    assert err.endswith("\nKeyboardInterrupt\n") and "Exception ignored" not in err, err[-3000:]
    assert list((tmp_path / "cache").glob("*.duckdb")) == []      # (no build began)
    assert os.listdir(env["TMPDIR"]) == []


# Ctrl-C after Ctrl-C, every 3 ms, while the main thread opens the store and reads from it: each
# call ends, with its answer or the Ctrl-C's exception and nothing else, and a read afterwards
# answers whole.
STORM = SETUP + textwrap.dedent("""
    from korvane._store import Store
    korvane.init(store)
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()[:50]
    want = korvane.get_price(ids, "2019-01-01", "2020-12-31", fields=["close"])
    calls = [lambda: Store(store), lambda: korvane.get_price(ids, "2019-01-01", "2020-12-31", fields=["close"])]
    raining = True
    # a Ctrl-C that lands where Python can only report it (a callback run as an object dies) is lost
    lost = []
    sys.unraisablehook = lambda report: lost.append(type(report.exc_value).__name__)

    def rain():
        time.sleep(0.1)
        while raining:
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            time.sleep(0.003)

    def storm():
        global ended
        while time.monotonic() < until:
            seen.add(outcome(calls[ended % 2]))
            ended += 1

    rainer = threading.Thread(target=rain, daemon=True)
    rainer.start()
    ended, seen, until = 0, set(), time.monotonic() + float(cut)
    while rainer.is_alive():
        try:
            storm()
            raining = False
            rainer.join()       # its last Ctrl-C lands by the end of this at the latest: inside the try
        except (KeyboardInterrupt, Stop):   # landed in this loop, outside korvane's calls
            pass
    print(ended, ",".join(sorted(seen - {"finished"})) or "-",
          korvane.get_price(ids, "2019-01-01", "2020-12-31", fields=["close"]).equals(want), ",".join(lost) or "-")
""")


@pytest.mark.parametrize("how, raised", [("default", "KeyboardInterrupt"), ("handler", "Stop")])
def test_a_storm_of_ctrl_c_keeps_the_calls_ending(big_store, how, raised):
    ended, exceptions, answers, lost = run(STORM, big_store[0], "-", how, 3)
    assert int(ended) >= 20 and exceptions in (raised, "-") and answers == "True", (ended, exceptions)
    assert lost == "-"


def test_the_helper_outlives_a_job_that_fails_after_its_call(korvane_store, monkeypatch):
    """The helper's own work after a call (handing the answer back) fails: the caller still gets
    its answer, and later calls theirs."""
    from korvane import _runner
    from korvane._store import Store

    class Failing:
        def __init__(self, lock):
            self.lock = lock

        def acquire(self, *args, **kwargs):
            return self.lock.acquire(*args, **kwargs)

        def release(self):
            self.lock.release()
            raise RuntimeError("release unlocked lock")

    class Job(_runner._Job):
        __slots__ = ()

        def __init__(self, *args):
            super().__init__(*args)
            self.done = Failing(self.done)

    store = Store(korvane_store)
    with monkeypatch.context() as patch:
        patch.setattr(_runner, "_Job", Job)
        assert store.query("SELECT count(*) AS n FROM instruments")["n"][0] == len(store.ids)
    assert store.query("SELECT count(*) AS n FROM instruments")["n"][0] == len(store.ids)
    store.close()


def test_a_store_dies_without_running_python_code_a_ctrl_c_could_be_lost_in(korvane_store):
    """Python code run as an object dies (a weak set's callback) can only report what a Ctrl-C
    handler raises there ("Exception ignored in ..."): the Ctrl-C is lost. Nothing of korvane's, nor
    a weak set's bookkeeping, runs as a store and its caches are freed."""
    import gc
    from korvane._store import Store

    store = Store(korvane_store)
    store.recent("answers", 2)              # a table of answers, enrolled in the store's budget
    korvane.get_price(korvane.all_instruments("CS")["order_book_id"].tolist()[:3], "2019-01-02", "2019-01-10")
    store.close()
    called = []

    def profile(frame, event, arg):
        where = frame.f_code.co_filename
        if event == "call" and ("korvane" in where or "weakref" in where):
            called.append(f"{where}:{frame.f_code.co_name}")

    gc.collect()
    sys.setprofile(profile)
    try:
        del store
        gc.collect()
    finally:
        sys.setprofile(None)
    assert called == []


# A signal handler that calls korvane, landing while the main thread holds one of korvane's locks:
# its call is served (the helper that runs the main thread's DuckDB calls waits for no lock of
# korvane's) and the main thread's own work goes on. `with <lock>` holds the lock for certain; the
# watchdog lands wherever the main thread is while it switches stores.
HANDLER_CALLS = textwrap.dedent("""
    import signal, sys, time
    import korvane
    from korvane import _files, _fork, _store

    a, b, how = sys.argv[1], sys.argv[2], sys.argv[3]
    korvane.init(a)
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()[:3]

    def read():
        return len(korvane.get_price(ids, "2019-01-02", "2019-02-01", fields=["close"]))

    if how == "watchdog":
        answers = []

        def watchdog(*_):
            answers.append(read())
            signal.setitimer(signal.ITIMER_REAL, 0.002)     # the next 2 ms after this one's end

        signal.signal(signal.SIGALRM, watchdog)
        signal.setitimer(signal.ITIMER_REAL, 0.002)
        # (3 s, and on until ten of each: a loaded machine gives the handler few turns; the test's
        # time limit is the hang guard)
        switches, until = 0, time.monotonic() + 3
        while time.monotonic() < until or switches <= 10 or len(answers) <= 10:
            korvane.init((b, a)[switches % 2])
            switches += 1
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(f"switches {switches}, answers {len(answers)}, kinds {sorted(set(answers))}", file=sys.stderr)
        print(len(set(answers)) == 1)
    else:
        store = _store.get_store()
        lock = {"fork_quiet": _fork.lock, "store switch": _store._lock,
                "store tables": store._memo_lock, "store cursors": store._cursor_lock}[how]
        with lock:
            korvane.init(b)
            print(read() > 0)
""")


@pytest.mark.parametrize("how", ["watchdog", "fork_quiet", "store switch", "store tables", "store cursors"])
def test_a_handler_calling_korvane_is_served_whatever_the_main_thread_holds(korvane_store, tmp_path, how):
    other = tmp_path / "other.duckdb"
    shutil.copy(korvane_store, other)
    done = subprocess.run([sys.executable, "-c", HANDLER_CALLS, str(korvane_store), str(other), how],
                          capture_output=True, text=True, timeout=limit(60))     # a call never served hangs
    assert (done.returncode, done.stdout.split()) == (0, ["True"]), done.stderr[-2000:]


# korvane's helper is no thread of `threading`'s: a program that lists or joins its threads after
# korvane's calls (reads, a store switch and close, imports into the selected and a new store)
# meets only its own.
THREADS = textwrap.dedent("""
    import os, sys, threading
    import duckdb
    import korvane
    from korvane._store import Store

    store, folder = sys.argv[1], sys.argv[2]
    con = duckdb.connect(store, read_only=True)
    con.execute(f"COPY (SELECT order_book_id, type, listed_date, de_listed_date FROM instruments) "
                f"TO '{folder}/instruments.csv' (HEADER)")
    con.close()
    korvane.init(store)
    korvane.get_price(korvane.all_instruments("CS")["order_book_id"].tolist()[:3], "2019-01-02", "2019-02-01")
    Store(store).close()
    korvane.import_files("instruments", f"{folder}/instruments.csv", store)
    korvane.import_files("instruments", f"{folder}/instruments.csv", f"{folder}/new.duckdb")
    for t in threading.enumerate():
        if t is not threading.main_thread():
            t.join()
    print(*[t.name for t in threading.enumerate()])
""")


def test_korvane_leaves_the_programs_threads_as_they_were(korvane_store, tmp_path):
    store = tmp_path / "store.duckdb"
    shutil.copy(korvane_store, store)
    out = run(THREADS, store, tmp_path)
    assert out == ["MainThread"]


# A korvane call of the main thread waits for what another thread or process holds, which it
# holds until told (a minute at most); a Ctrl-C (os.kill, as a terminal sends it) comes 0.3 s into
# the wait. -> the exception, the seconds from the Ctrl-C to it, whether the other side still held
# then, the other side's own outcome, the call's outcome run again, and SIGINT's handler after.
WAITS = textwrap.dedent("""
    import json, os, signal, subprocess, sys, threading, time
    import duckdb
    import korvane
    from korvane import _store, _writer
    from korvane._store import Store

    row, a, b, folder = sys.argv[1:5]
    holding, release = threading.Event(), threading.Event()
    other = {}

    def held():
        holding.set()
        release.wait(60)

    connect = duckdb.connect

    def connect_held_in_other_threads(*args, **kwargs):
        if threading.current_thread() is not threading.main_thread():
            held()
        return connect(*args, **kwargs)

    def in_thread(fn):
        def run():
            try:
                other["result"] = str(fn())
            except BaseException as exc:
                other["error"] = repr(exc)
        thread = threading.Thread(target=run)
        thread.start()
        return thread.join

    def hold_the_writer():
        with _writer.sole_writer(b, "import into"):
            held()

    korvane.init(a)
    duckdb.connect = connect_held_in_other_threads
    if row == "the demo build in another process":
        os.environ["KORVANE_CACHE_DIR"] = folder
        _store.DEMO_DEFAULTS = dict(n_instruments=10, start="2020-01-01", end="2020-02-28", seed=2)
        lock = _store.default_store_path().with_suffix(".lock")
        lock.parent.mkdir(parents=True, exist_ok=True)
        holder = subprocess.Popen([sys.executable, "-c", "import fcntl, os, sys; fd = os.open(sys.argv[1], "
                                   "os.O_RDWR | os.O_CREAT, 0o600); fcntl.flock(fd, fcntl.LOCK_EX); print(flush=True); "
                                   "sys.stdin.read()", str(lock)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        holder.stdout.readline()
        holding.set()
        threading.Thread(target=lambda: (release.wait(60), holder.stdin.close(), holder.wait())).start()
        join = lambda: None
        call = lambda: korvane.init(None)
    elif row == "another thread building a table":
        store = _store.get_store()
        join = in_thread(lambda: store.memo("table", lambda s: held() or "theirs"))
        call = lambda: store.memo("table", lambda s: "ours")
    elif row == "another thread switching stores":
        join = in_thread(lambda: korvane.init(b))
        call = lambda: korvane.init(a)
    elif row == "another thread's writer":
        join = in_thread(hold_the_writer)
        call = lambda: korvane.drop_off_session_days(b)
    elif row == "another thread opening a store (the fork lock)":
        join = in_thread(lambda: Store(b).close())
        call = lambda: Store(b).close()
    elif row.startswith("another thread's open, then "):
        what = row[len("another thread's open, then "):]
        if what == "a forked child's lazy reconnect":
            # (the child goes on with the script; the parent ends as it ends)
            pid = os.fork()
            if pid:
                os._exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        os.makedirs(folder, exist_ok=True)
        csv = os.path.join(folder, "ins.csv")
        with open(csv, "w") as f:
            f.write("order_book_id,type,listed_date\\n600000.XSHG,CS,2010-01-04\\n")
        if what == "the new store's write":
            # the other thread's open begins once the new store is made, before its write (its making
            # looks at the Ctrl-C between its steps)
            from korvane import _synth
            write_store, joins = _synth.write_store, []

            def write_store_beside_an_open(*args, **kwargs):
                if not joins:
                    joins.append(in_thread(lambda: Store(b).close()))
                    holding.wait(60)
                    ctrl_c_soon()
                return write_store(*args, **kwargs)

            _synth.write_store = write_store_beside_an_open
            join = lambda: joins[0]()
        else:
            join = in_thread(lambda: Store(b).close())
        call = {"the writer's open": lambda: korvane.import_files("instruments", [csv], os.path.join(folder, "c.duckdb")),
                "the new store's write": lambda: korvane.build_demo_store(
                    os.path.join(folder, "new.duckdb"), n_instruments=10, start="2020-01-01", end="2020-02-28", seed=2),
                "a forked child's lazy reconnect": lambda: _store.get_store().query("SELECT 42 AS x")["x"][0]}[what]
    sent = []

    def ctrl_c():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    def ctrl_c_soon():
        threading.Timer(0.3, ctrl_c).start()

    if row != "another thread's open, then the new store's write":
        holding.wait(60)
        ctrl_c_soon()
    try:
        call()
        got = "returned"
    except KeyboardInterrupt:
        got = "KeyboardInterrupt"
    answered = time.monotonic() - sent[0] if sent else None
    still_held = not release.is_set()
    release.set()
    join()
    duckdb.connect = connect
    try:
        again = str(call())
    except Exception as exc:
        again = repr(exc)
    print(json.dumps({"got": got, "answered": answered, "still held": still_held, "other": other, "again": again,
                      "SIGINT": signal.getsignal(signal.SIGINT) is signal.default_int_handler}))
""")


@pytest.mark.parametrize("row, other, again", [
    ("the demo build in another process", {}, "demo-"),
    ("another thread building a table", {"result": "theirs"}, "theirs"),
    ("another thread switching stores", {"result": "b.duckdb"}, "a.duckdb"),
    ("another thread's writer", {"result": "None"}, "[]"),
    ("another thread opening a store (the fork lock)", {"result": "None"}, "None"),
    ("another thread's open, then the writer's open", {"result": "None"}, "1"),
    ("another thread's open, then the new store's write", {"result": "None"}, "new.duckdb"),
    ("another thread's open, then a forked child's lazy reconnect", {"result": "None"}, "42"),
])
def test_a_ctrl_c_ends_a_wait_for_another_thread_or_process(korvane_store, tmp_path, row, other, again):
    a, b = tmp_path / "a.duckdb", tmp_path / "b.duckdb"
    shutil.copyfile(korvane_store, a)
    shutil.copyfile(korvane_store, b)
    done = subprocess.run([sys.executable, "-c", WAITS, row, a, b, tmp_path / "cache"], capture_output=True,
                          text=True, timeout=limit(180))
    assert done.returncode == 0, done.stderr[-3000:]
    found = json.loads(done.stdout.splitlines()[-1])
    # answered while the other side still held what the call waited for: by the Ctrl-C, not the release
    assert (found["got"], found["still held"], found["SIGINT"]) == ("KeyboardInterrupt", True, True), found
    assert found["answered"] < 5, found           # (a hang guard: the other side holds for a minute)
    assert {k: os.path.basename(v) if k == "result" else v for k, v in found["other"].items()} == other, found
    assert again in found["again"], found
