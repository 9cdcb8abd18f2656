"""Cut one of korvane's roads with a signal left pending at the first run of each line of
korvane's own files that the road runs on the main thread, once per line, and say what each cut
left behind. Run as a script:

    python signal_cuts.py LIBRARY FOLDER ROAD [--signal SIGINT|SIGALRM] [--every N]
        [--every-stateful M] [--second K] [--second-every M] [--only FILE:LINE ...]

LIBRARY is pending_signal.c built as a shared library: its trace function trips the signal at
the chosen line and returns, so that the signal's handler runs where the interpreter next runs
handlers, as for a signal that really arrives there (a function's entry, a C call's return, in
korvane's frames or in contextlib's); a trace function of Python's own would run the handler
inside itself. FOLDER holds what test_korvane_cuts.py builds (see its fixture ``stores``); the
road works on copies of its own.

With SIGINT the handler is Python's default one (KeyboardInterrupt); with SIGALRM it raises an
exception of its own, Stop. ``--every N``: cut every N-th line outside the code that changes
state (the connections, the helper, the store, the import's writer) and, with
``--every-stateful M``, every M-th line of that code. ``--second K``: instead of the cut alone
(the table without it checks that), the cut and a second signal at the k-th line event (of any
file) after the first one's exception was raised, for each k up to K or the call's end;
``--second-every M``: after every M-th place where a first exception was raised. ``--only``:
cut those lines only.

After each cut, while the exception is kept and again once it is dropped:
- the exception is the handler's, and one came out;
- ``signal.getsignal`` of every signal is the program's, and so is its C-level action (handler, flags),
  read back with ctypes; a wakeup descriptor got the signal once for each time it arrived (first
  check only);
- another process can open for writing every store in play that this one has not selected;
- the selected store answers a query, or its error names korvane.init;
- a store holds all or none of the rows the road writes, and no temporary file is left;
- another thread's Store(path) and close end within 5 s;
once it is dropped, nothing stays open that no store owns and the main thread holds no lock of
korvane's; and the same call, run again, works. A cut whose exception is raised where an earlier
cut's was (at the same instruction, reached through the same calls) takes the same road from
there on, and is not checked again.

Prints one line of JSON: the lines, the cuts made and checked, each cut that left something
wrong, and the seconds spent.
"""
import argparse
import atexit
import ctypes
import faulthandler
import gc
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import korvane
from korvane import _files, _fork, _import, _interrupt, _runner, _store, _writer
from korvane._store import Store

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))       # tests/, for its time limits
from time_limits import limit  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("library")
parser.add_argument("folder")
parser.add_argument("road")
parser.add_argument("--signal", choices=["SIGINT", "SIGALRM"], default="SIGINT")
parser.add_argument("--second", type=int, default=0)
parser.add_argument("--second-every", type=int, default=1)
parser.add_argument("--every", type=int, default=1)
parser.add_argument("--every-stateful", type=int, default=1)
parser.add_argument("--only", action="append", default=[], metavar="FILE:LINE")
options = parser.parse_args()
road = options.road
started = time.monotonic()

ROADS = ("switch", "store", "connection close", "import into the selected store", "import into another store",
         "import into a new store", "drop off-session days", "get_price", "get_price beside readers",
         "build_demo_store", "first call", "exit")
assert road in ROADS, road

# -- the signal

lib = ctypes.PyDLL(options.library)
lib.listing.argtypes = [ctypes.py_object, ctypes.py_object]
lib.listing.restype = ctypes.py_object
lib.cut.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.c_long]
lib.cut.restype = ctypes.py_object
lib.off.argtypes = []
lib.off.restype = ctypes.py_object
lib.state.argtypes = []
lib.state.restype = ctypes.py_object
lib.check_signals.argtypes = []
lib.check_signals.restype = ctypes.c_int


class Stop(Exception):
    """What the SIGALRM handler raises."""


def raise_stop(signum, frame):
    raise Stop


if options.signal == "SIGALRM":
    signal.signal(signal.SIGALRM, raise_stop)
    SIGNUM, RAISED = signal.SIGALRM, Stop
else:
    signal.signal(signal.SIGINT, signal.default_int_handler)
    SIGNUM, RAISED = signal.SIGINT, KeyboardInterrupt

# C-level actions a program may leave that Python's own would not restore: SIGINT's system calls
# restarted, and faulthandler's handler chained before a Python one of SIGUSR1's
signal.siginterrupt(signal.SIGINT, False)
signal.signal(signal.SIGUSR1, lambda *_: None)
faulthandler.register(signal.SIGUSR1, chain=True)


class _Action(ctypes.Structure):        # glibc's struct sigaction
    _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * (128 // ctypes.sizeof(ctypes.c_ulong))),
                ("flags", ctypes.c_int), ("restorer", ctypes.c_void_p)]


_sigaction = ctypes.CDLL(None).sigaction
_sigaction.argtypes = (ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def c_actions():
    """Every signal's C-level action: its handler's address and its flags."""
    found = {}
    for s in signal.valid_signals():
        action = _Action()
        if _sigaction(s, None, ctypes.byref(action)) == 0:
            found[s] = (action.handler, action.flags)
    return found


# What the program sees of its signals after each cut: its own handlers at the Python and the C
# level, and each signal written once to its wakeup descriptor (as the signal arrived; never again
# as korvane delivers it)
PROGRAMS = {s: signal.getsignal(s) for s in signal.valid_signals()}
C_PROGRAMS = c_actions()
WOKEN, _woken_in = os.pipe()
os.set_blocking(WOKEN, False)
os.set_blocking(_woken_in, False)
signal.set_wakeup_fd(_woken_in)


def woken():
    """The signal numbers written to the wakeup descriptor since the last look."""
    got = b""
    while True:
        try:
            chunk = os.read(WOKEN, 4096)
        except BlockingIOError:
            return list(got)
        got += chunk


def signals_wrong(trips):
    """What differs from the program's signals after a run in which the signal was tripped ``trips`` times."""
    found = [f"signal.getsignal({signal.Signals(s).name}) is {signal.getsignal(s)!r}, not the program's {h!r}"
             for s, h in PROGRAMS.items() if signal.getsignal(s) != h]
    found += [f"the C-level action of {signal.Signals(s).name} is {a} (handler, flags), "
              f"not the program's {C_PROGRAMS.get(s)}" for s, a in c_actions().items() if a != C_PROGRAMS.get(s)]
    written = woken().count(SIGNUM)
    if written != trips:
        found.append(f"the wakeup descriptor got the signal {written} times; it arrived {trips} times")
    return found


PACKAGE = os.path.dirname(korvane.__file__) + os.sep
# Where state changes, every line of which is cut with --every: the connections, the helper, the
# store, and the import's writer (not its reading and checking of the files)
STATEFUL = {"_connection.py", "_files.py", "_fork.py", "_interrupt.py", "_runner.py", "_store.py", "_weak.py",
            "_signals.py", "_writer.py"}
WRITER = {"create_empty_store", "import_files", "_writing", "_sole_writer", "_with_store_closed", "drop_off_session_days",
          "write", "_import_new", "_writer", "_import_into", "_transaction", "_write", "_renumber", "_refresh_calendar",
          "build_demo_store", "build_store_file"}


def stateful(lines):
    """Those of ``lines`` (file, line) in STATEFUL's files or in a function of WRITER's."""
    import ast

    functions = {}
    for file in {f for f, _ in lines if f not in STATEFUL}:
        tree = ast.parse(Path(PACKAGE, file).read_text())
        functions[file] = [(node.lineno, node.end_lineno, node.name) for node in ast.walk(tree)
                           if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))]
    return {(f, n) for f, n in lines
            if f in STATEFUL or any(a <= n <= b and name in WRITER for a, b, name in functions[f])}

# -- the stores: copies of the road's own

here = Path(options.folder)
work = here / f"{road.replace(' ', '-')}-{options.signal}-{os.getpid()}"
work.mkdir()
PRISTINE = here / "pristine.duckdb"
A, B, C, D, E = (str(work / f"{name}.duckdb") for name in "abcde")
for path in (A, B):
    shutil.copyfile(PRISTINE, path)
shutil.copyfile(here / "empty.duckdb", E)
NAMES = {A: "a.duckdb (selected)", B: "b.duckdb", C: "c.duckdb (new)", D: "d.duckdb (demo)", E: "e.duckdb"}
SPAN = ("2020-01-02", "2020-02-28")
DEMO = dict(n_instruments=10, start="2020-01-01", end="2020-02-29", seed=2)

# an import reads a CSV file and a Parquet file (each half of the rows)
KIND = "instruments" if road.endswith("a new store") else "bars"
FILES = [str(here / f"{KIND}.{ending}") for ending in ("csv", "parquet")]
target = A if road.endswith("the selected store") else B if road.endswith("another store") else C
writes = {A: road.endswith("the selected store") or road == "drop off-session days", B: road.endswith("another store"),
          C: road.endswith("a new store"), D: road == "build_demo_store"}

# One process, alive for the whole road, that opens the stores as another process would: for
# writing (or read-only, for a store open here), answering the rows of the tables the roads write.
CHECKER = r"""
import json, os, sys
import duckdb
for line in sys.stdin:
    out = []
    for path, write in json.loads(line):
        if not os.path.exists(path):
            out.append(None)
            continue
        try:
            con = duckdb.connect(path, read_only=not write)
            try:
                out.append([con.execute(f"SELECT count(*) FROM {t}").fetchone()[0]
                            for t in ("bars", "calendar", "instruments", "meta")])
            finally:
                con.close()
        except Exception as exc:
            out.append(str(exc).splitlines()[0].split(". ")[0])
    print(json.dumps(out), flush=True)
"""
checker = subprocess.Popen([sys.executable, "-c", CHECKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
# The stores the road may leave open or half written: a.duckdb (selected) always, the others
# when the road opens or writes them
IN_PLAY = [A] + [p for p, used in ((B, road in ("switch", "store", "connection close", "exit") or writes[B]),
                                   (C, writes[C]), (D, writes[D])) if used]


def ask(questions):
    """[(path, for writing)] -> for each: None (no file), its rows, or why it cannot be opened."""
    checker.stdin.write(json.dumps(questions) + "\n")
    checker.stdin.flush()
    return json.loads(checker.stdout.readline())


def counts():
    return dict(zip(IN_PLAY, ask([[p, False] for p in IN_PLAY])))


# -- the road

held = None         # a store or connection the road closes (its caller closes it when the close had not begun)
reader = None       # the exit road's read in flight
answer = None       # what get_price answered
IDS = None


def read():
    return korvane.get_trading_dates(*SPAN)


def long_read(store):
    try:
        store.query("SELECT sum(i) AS s FROM range(100000000000) t(i)")
    except Exception:  # noqa: BLE001 - interrupted by the exit
        pass


class Readers:
    """Threads reading the selected store while the road runs (and only then)."""

    def __init__(self, n):
        self.cond = threading.Condition()
        self.running = False
        self.active = [False] * n
        self.errors = []
        for i in range(n):
            threading.Thread(target=self.loop, args=(i,), daemon=True).start()

    def loop(self, i):
        turn = 0
        while True:
            with self.cond:
                self.active[i] = False
                self.cond.notify_all()
                while not self.running:
                    self.cond.wait()
                self.active[i] = True
            turn += 1
            try:
                if turn % 2:
                    korvane.get_price(IDS[i:i + 2], "2020-01-10", "2020-02-20", fields=["close", "volume"],
                                      expect_df=True)
                else:
                    korvane.get_trading_dates(*SPAN)
            except Exception as exc:  # noqa: BLE001 - reported
                self.errors.append(f"a reader's call failed: {exc!r}")

    def resume(self):
        with self.cond:
            self.running = True
            self.cond.notify_all()

    def pause(self, wait=None):
        """Stop reading, waiting up to ``wait`` seconds (None: for ever) for the reads under way;
        -> whether they have ended."""
        with self.cond:
            self.running = False
            return self.cond.wait_for(lambda: not any(self.active), wait)


readers = Readers(3) if road == "get_price beside readers" else None


def prepare():
    """Before each run: a.duckdb selected and answering; what the road needs besides."""
    global held, reader
    held = None
    _interrupt._exiting = False
    selected = _store._store
    if (selected is None or selected._closed or selected.path != Path(A) or road == "exit"
            or road.startswith("get_price") or road == "first call"):       # (a store afresh, its tables not built yet)
        korvane.init(A)
    read()
    if road == "first call":
        _runner._started_in = None              # as in a new process: no helper serves yet
    elif road == "connection close":
        held = _files.connect(B, read_only=True)
    elif road == "exit":
        held = Store(B)                          # a store beside the selected one, and a read in flight
        reader = threading.Thread(target=long_read, args=(_store.get_store(),), daemon=True)
        reader.start()
        while not any(c is not None for c in list(_interrupt._in_flight.values())):
            time.sleep(0.001)
        atexit._clear()
        _store.register_exit()


def go():
    """The road."""
    global held, answer
    if road == "switch":
        korvane.init(B)
    elif road == "store":
        held = Store(B)
        held.close()
    elif road == "connection close":
        held.close()
    elif road.startswith("import"):
        korvane.import_files(KIND, FILES, target)
    elif road == "drop off-session days":
        korvane.drop_off_session_days(A)
    elif road.startswith("get_price"):
        answer = korvane.get_price(IDS, *SPAN, adjust_type="post", expect_df=True)
    elif road == "build_demo_store":
        korvane.build_demo_store(D, **DEMO)
    elif road == "first call":
        read()
        korvane.get_price(IDS[:1], *SPAN, fields=["close"])
    elif road == "exit":
        # as the interpreter runs its exit hooks: each one's exception is reported, the next runs
        reported = []
        sys.unraisablehook = lambda report: reported.append(report.exc_value)
        try:
            atexit._run_exitfuncs()
        finally:
            sys.unraisablehook = sys.__unraisablehook__
        if reported:
            raise reported[0]


def run(at=None, second=0, seen=None):
    """One run of the road: listing the lines it runs into ``seen``, or cut at the line ``at``
    (and again at the ``second``-th line event after the first cut's exception). -> ([the
    exception that came out, or None], the trace's state: see pending_signal.c). The exception
    comes in a list, so that the caller can drop it."""
    global answer
    answer = None
    try:
        prepare()
    except Exception as exc:  # noqa: BLE001 - what a cut before left behind: told by the caller
        return None, exc
    got = None
    woken()
    try:
        if readers is not None:
            readers.resume()
        try:
            if at is None:
                lib.listing(PACKAGE, seen if seen is not None else set())
            else:
                lib.cut(PACKAGE, PACKAGE + at[0], at[1], SIGNUM, RAISED, second)
            go()
        finally:
            lib.off()       # (its return is a check point: a signal still pending lands here at the latest)
        lib.check_signals()
    except BaseException as exc:  # noqa: BLE001 - judged by the caller
        got = exc
    return [got], lib.state()


# -- what a cut left behind

def closes_again():
    """The road's caller closes what it closes once more when the cut came before the close began."""
    if road in ("store", "exit") and held is not None and not held._closed:
        held.close()
    elif road == "connection close" and held is not None and held._state == _interrupt.OPEN:
        held.close()


def korvane_locks():
    locks = {"the fork lock": _fork.lock, "the store switch lock": _store._lock}
    for path, lock in list(_writer._writers.items()):
        locks[f"the writer lock of {os.path.basename(path)}"] = lock
    for store in list(_store._open_stores):
        locks[f"the tables lock of {store.path.name}"] = store._memo_lock
        locks[f"the cursor lock of {store.path.name}"] = store._cursor_lock
    return locks


class OtherThread:
    """Another thread opening and closing a store, started now; ``wrong(repair)`` waits for it up
    to 5 s and says what went wrong. ``repair``: korvane's locks that the main thread still holds
    are given back after the report, so that the next cut starts free (while the exception is
    kept, its frames may give them back yet)."""

    def __init__(self):
        self.done = []
        self.thread = threading.Thread(target=self.attempt, daemon=True)
        self.thread.start()

    def attempt(self):
        try:
            Store(E).close()
            self.done.append(None)
        except BaseException as exc:  # noqa: BLE001 - reported
            self.done.append(repr(exc))

    def wrong(self, repair):
        waited = limit(5)
        self.thread.join(waited)
        if not self.thread.is_alive():
            return [f"another thread's Store(e.duckdb) failed: {self.done[0]}"] if self.done[0] else []
        held_now = [name for name, lock in korvane_locks().items() if lock._is_owned()]
        if repair:
            for lock in korvane_locks().values():
                while lock._is_owned():
                    lock.release()
        return [f"another thread's Store(e.duckdb) and close still ran after {waited:.0f} s (the main thread "
                f"holds {', '.join(held_now) or 'none of korvane locks'})"]


def leftovers():
    return [f"{name} left behind" for name in sorted(os.listdir(work)) if ".tmp" in name]


def wrong(allowed, repair=False):
    """What is wrong now: a store not selected that another process cannot write, a selected
    store that neither answers nor names korvane.init, rows half written, a lock kept."""
    found = []
    opened = set()
    other = OtherThread() if road != "exit" else None     # (past the exit every thread that calls DuckDB parks)
    if road == "exit":
        # everything closed, the read in flight stopped; nothing selected answers any more
        found += [f"{c!r} open after the exit" for c in _interrupt._connections if c._state != _interrupt.CLOSED]
    else:
        selected = _store._store
        try:
            selected.query("SELECT count(*) AS n FROM instruments")
            opened.add(str(selected.path))
        except Exception as exc:  # noqa: BLE001 - judged here
            if "korvane.init" not in str(exc):
                found.append(f"the selected {selected.path.name}: {exc!r}")
    questions = [[p, p not in opened] for p in IN_PLAY if p not in opened or writes[p]]
    answers = ask(questions)
    # a close that a thread of korvane's makes as the call ends may still be under way: allowed
    # half a second, as long as the machine's load makes it
    until = time.monotonic() + limit(0.5)
    while True:
        late = [i for i, got in enumerate(answers) if isinstance(got, str)]
        if not late or time.monotonic() > until:
            break
        time.sleep(0.1)
        for i, got in zip(late, ask([questions[i] for i in late])):
            answers[i] = got
    for (path, write), got in zip(questions, answers):
        if isinstance(got, str):
            found.append(f"{NAMES[path]} cannot be opened {'for writing ' if write else ''}by another process: {got}")
        elif writes[path] and got not in allowed[path]:
            found.append(f"{NAMES[path]} holds {got} rows (bars, calendar, instruments, meta); "
                         f"expected one of {allowed[path]}")
    found += leftovers()
    if other is not None:
        found += other.wrong(repair)
    return found


def strays():
    """Connections open that no store owns (a cursor belongs to its connection); closed here
    once reported, so that the next cut starts clean."""
    owned = set()
    for store in (_store._store, held):
        if isinstance(store, Store):
            owned |= {id(c) for c in (store._con, *store._cursors.values()) if c is not None}
    found = [c for c in _interrupt._connections
             if c._state != _interrupt.CLOSED and id(c if c._parent is None else c._parent) not in owned]
    for c in found:
        c._raw.close()
        c._state = _interrupt.CLOSED
    return [f"{c!r} open, no store's" for c in found]


def again(expected):
    """What goes wrong when the road's call is run again (and the rows it leaves)."""
    found = []
    try:
        if road == "switch":
            korvane.init(B)
            if korvane.store_path() != Path(B):
                found.append(f"init(b.duckdb) selected {korvane.store_path()}")
        elif road == "store":
            Store(B).close()
        elif road == "connection close":
            _files.connect(B, read_only=True).close()
        elif road == "build_demo_store":
            if not os.path.exists(D):       # (one there is complete, checked above: the call refuses it)
                go()
        elif road != "exit":
            go()
            if road.startswith("get_price") and not answer.equals(expected):
                found.append("get_price answered otherwise than uncut")
    except Exception as exc:  # noqa: BLE001 - reported
        found.append(f"run again: {exc!r}")
    written = [p for p in IN_PLAY if writes[p]]
    for path, rows in zip(written, ask([[p, False] for p in written])):
        if rows != after[path]:
            found.append(f"after running again {NAMES[path]} holds {rows} rows, expected {after[path]}")
    return found


def restore():
    """The stores as they were before the road."""
    if writes[A]:
        if _store._store is not None:
            _store._store.close()
        copy(PRISTINE, A)
    if writes[B]:
        copy(PRISTINE, B)
    for path in (C, D):
        if writes[path]:
            for name in (path, path + ".wal"):
                if os.path.exists(name):
                    os.unlink(name)


def copy(src, dst):
    shutil.copyfile(src, dst + ".copy")
    os.replace(dst + ".copy", dst)
    if os.path.exists(dst + ".wal"):
        os.unlink(dst + ".wal")


# -- a watchdog: a cut that leaves the main thread hanging is reported, not waited for

failed = []
now = {"line": None, "step": None}


def report(**more):
    print(json.dumps({"road": road, "signal": options.signal, "lines": len(lines), "cuts": cuts,
                      "unreached": unreached, "checked": checks, "failed": failed, "seconds": round(time.monotonic() - started, 1),
                      "cpu": round(time.process_time(), 1),
                      "spent": {k: round(v, 1) for k, v in spent.items()},
                      **more}), flush=True)


def watch():
    hung = limit(120)
    while True:
        time.sleep(1)
        step = now["step"]
        if step is not None and time.monotonic() - step[1] > hung:
            faulthandler.dump_traceback(all_threads=True)
            failed.append({"line": now["line"], "hung": f"{step[0]} still ran after {hung:.0f} s"})
            report(stopped=True)
            os._exit(0)


spent = {}


def step(name):
    t = time.monotonic()
    if now["step"] is not None:
        spent[now["step"][0]] = spent.get(now["step"][0], 0) + t - now["step"][1]
    now["step"] = None if name is None else (name, t)


threading.Thread(target=watch, daemon=True).start()

# -- the table

lines, cuts, unreached, checks, checked, cleaned = [], 0, 0, 0, set(), set()
korvane.init(A)
IDS = korvane.all_instruments("CS")["order_book_id"].tolist()[:4]
before = counts()
# First uses (imports, tables built once per process) run before the lines are listed
for _ in range(2):
    box, _state = run()
    assert box == [None] and (readers is None or readers.pause(60)), box
    restore()
seen = set()
step("the listing run")
box, _state = run(seen=seen)
step(None)
assert box == [None] and (readers is None or readers.pause(60)), box
expected = answer
after = counts()
restore()
allowed = {p: [before[p]] + ([after[p]] if after[p] != before[p] else []) for p in IN_PLAY}
assert counts() == before, "the stores were not restored"
lines = sorted({(file[len(PACKAGE):], line) for file, line in seen})
gc.freeze()         # what lives now is the process's own: each cut's collection looks at the cut's objects only
if options.only:
    lines = [line for line in lines if "%s:%d" % line in options.only]
if options.every > 1 or options.every_stateful > 1:
    keep = stateful(lines)
    lines = [line for i, line in enumerate(lines) if i % (options.every_stateful if line in keep else options.every) == 0]

def free_locks():
    """korvane's locks that the main thread holds now (for good: its call has ended), given back
    so that the next cut starts free; -> their names."""
    found = []
    for name, lock in korvane_locks().items():
        if lock._is_owned():
            found.append(f"the main thread still holds {name} after the call")
            while lock._is_owned():
                lock.release()
    return found


def settle(box, checking, second=0, signals=()):
    """After a cut whose exception is in ``box``: when ``checking``, the checks, ``signals`` (what
    ``signals_wrong`` found) among them (-> a failure, or None); in any case the exception dropped, what the cut left open closed, korvane's locks
    given back and the stores restored, so that the next cut starts clean."""
    global checks
    checks += checking
    got = box.pop()
    kept, dropped, after_again = [], [], []
    step("the checks kept")
    closes_again()
    if checking:
        kept = list(signals) + wrong(allowed)
        if not isinstance(got, RAISED):
            kept.append(f"raised {got!r}, not the handler's {RAISED.__name__}" if got is not None
                        else f"no exception came out ({RAISED.__name__} lost)")
    reading = readers is not None and not readers.pause(5)
    if reading:
        kept.append("a reader thread's call still ran 5 s after the cut")
    step("gc")
    del got
    gc.collect()
    step("the checks dropped")
    if checking:
        dropped = wrong(allowed, repair=True)
    dropped += strays() + free_locks()
    if readers is not None:
        if reading and not readers.pause(5):
            dropped.append("a reader thread's call still ran 5 s after the exception was dropped")
        readers.pause()
        dropped += readers.errors
        readers.errors.clear()
    if checking:
        step("the call run again")
        after_again = again(expected) + free_locks()
    step("restoring the stores")
    restore()
    step(None)
    if checking and (kept or dropped or after_again):
        return {"line": now["line"], **({"second": second} if second else {}), "kept": kept, "dropped": dropped,
                "again": after_again}
    return None


def start_over(why):
    """After a road that could not begin (``why``): everything of korvane's this process holds
    closed, the stores as they were, a.duckdb selected again; the table ends here when even
    that cannot be."""
    failed.append({"line": now["line"], "next": f"the road could not begin after this cut: {why!r}"})
    for c in list(_interrupt._connections):
        if c._state != _interrupt.CLOSED:
            c._raw.close()
            c._state = _interrupt.CLOSED
    gc.collect()
    free_locks()
    for path in (A, B):
        copy(PRISTINE, path)
    for path in (C, D):
        for name in (path, path + ".wal"):
            if os.path.exists(name):
                os.unlink(name)
    try:
        korvane.init(A)
    except Exception as exc:  # noqa: BLE001 - reported
        failed.append({"line": now["line"], "next": f"nor after everything was closed: {exc!r}"})
        report(stopped=True)
        os._exit(0)


for at in lines:
    now["line"] = "%s:%d" % at
    step("the cut call")
    box, state = run(at)
    if box is None:
        start_over(state)
        continue
    tripped, landed, _, _, events = state
    cuts += 1
    unreached += not tripped
    # (with a second signal the cut alone is left to the table without one)
    found = settle(box, not options.second and tripped and (landed is None or landed not in checked),
                   signals=signals_wrong(tripped))
    failed += [found] if found else []
    checked.add(landed)
    if not options.second or not tripped or landed is None or landed in cleaned:
        continue
    cleaned.add(landed)
    if (len(cleaned) - 1) % options.second_every:
        continue
    # the second signal: at each line event of the clean-up
    for k in range(1, min(options.second, events) + 1):
        step("the cut call")
        box, state = run(at, k)
        if box is None:
            start_over(state)
            continue
        _, landed_first, tripped_again, landed_again, _ = state
        cuts += 1
        found = settle(box, tripped_again and (landed_first, landed_again) not in checked, k,
                       signals=signals_wrong(1 + tripped_again))
        failed += [found] if found else []
        checked.add((landed_first, landed_again))
checker.stdin.close()
checker.wait()
report()
