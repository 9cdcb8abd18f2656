"""A signal at any line of korvane strands no store. Each road is cut with a signal left pending
at the first run of each line of korvane's files that it runs on the main thread, delivered where
the interpreter next runs signal handlers (signal_cuts.py, in a process of its own; the signal is
tripped by pending_signal.c, a trace function in C built here). After each cut, with the exception
kept and once it is dropped: the exception is the handler's; another process can open for writing
every store not selected; the selected store answers a read or its error names korvane.init; a
store holds all or none of what the road writes; another thread opens and closes a store within
5 s; nothing stays open that no store owns; and the same call run again works."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading

import duckdb
import pytest

import korvane

from time_limits import limit

HERE = os.path.dirname(__file__)
SCRIPT = os.path.join(HERE, "signal_cuts.py")


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """The folder signal_cuts.py reads: pristine.duckdb, a store of 10 stocks, January to March
    2020, without the March bars (which bars.csv and bars.parquet hold, half the stocks each) and
    with one bar on a Saturday that is in its calendar; instruments.csv and instruments.parquet
    (half its instruments each); empty.duckdb, a store without rows."""
    from korvane._import import create_empty_store

    folder = tmp_path_factory.mktemp("cuts")
    full = korvane.build_demo_store(folder / "full.duckdb", n_instruments=10, start="2020-01-01", end="2020-03-31",
                                    seed=1)
    con = duckdb.connect(str(full), read_only=True)
    try:
        for name, sql in (("bars", "SELECT i.order_book_id, b.date, b.open, b.high, b.low, b.close, b.volume FROM bars b "
                                   "JOIN instruments i USING (iid) WHERE b.date >= DATE '2020-03-01'"),
                          ("instruments", "SELECT order_book_id, type, listed_date, de_listed_date FROM instruments")):
            half = "(SELECT order_book_id FROM instruments ORDER BY order_book_id LIMIT 5)"
            for ending, inside, how in (("csv", "IN", "HEADER"), ("parquet", "NOT IN", "FORMAT parquet")):
                con.execute(f"COPY (SELECT * FROM ({sql}) WHERE order_book_id {inside} {half} ORDER BY ALL) "
                            f"TO '{folder / f'{name}.{ending}'}' ({how})")
    finally:
        con.close()
    shutil.copyfile(full, folder / "pristine.duckdb")
    con = duckdb.connect(str(folder / "pristine.duckdb"))
    try:
        con.execute("DELETE FROM bars WHERE date >= DATE '2020-03-01'")
        con.execute("INSERT INTO calendar VALUES (DATE '2020-01-04', TRUE)")
        con.execute("INSERT INTO bars SELECT * REPLACE (DATE '2020-01-04' AS date) FROM bars "
                    "WHERE date = DATE '2020-01-03' AND iid = (SELECT min(iid) FROM bars)")
        con.execute("CHECKPOINT")
    finally:
        con.close()
    create_empty_store(folder / "empty.duckdb")
    return folder


# The trace function leaves the signal pending: its handler runs where the interpreter next runs
# handlers, not at the line it was tripped at. `a = 1` is cut: the KeyboardInterrupt comes at the
# entry of g, b computed; the `yield` of a @contextmanager is cut: it comes in contextlib's
# __enter__, the generator suspended with the lock held (a trace function raising at the line
# would raise inside the generator, which lets the lock go).
LANDING = textwrap.dedent("""
    import contextlib, ctypes, json, os, signal, sys, threading

    lib = ctypes.PyDLL(sys.argv[1])
    lib.cut.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.c_long]
    lib.cut.restype = lib.off.restype = ctypes.py_object
    folder = sys.argv[2]
    sys.path.insert(0, folder)
    import cut_here

    out = {}
    for name, call in (("g", cut_here.f), ("holding", cut_here.h)):
        lines = open(cut_here.__file__).read().splitlines()
        line = 1 + next(i for i, text in enumerate(lines) if text.endswith("# cut " + name))
        lib.cut(folder + os.sep, cut_here.__file__, line, signal.SIGINT, KeyboardInterrupt, 0)
        try:
            call()
        except KeyboardInterrupt as exc:
            tb = exc.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            out[name] = [tb.tb_frame.f_code.co_name, os.path.basename(tb.tb_frame.f_code.co_filename),
                         cut_here.lock.locked(), exc.__traceback__.tb_next.tb_frame.f_locals.get("b")]
        finally:
            lib.off()
    print(json.dumps(out))
""")
CUT_HERE = textwrap.dedent("""
    import contextlib, threading

    lock = threading.Lock()


    @contextlib.contextmanager
    def holding():
        with lock:
            yield  # cut holding


    def g(b):
        return b


    def f():
        a = 1  # cut g
        b = a + 1
        return g(b)


    def h():
        with holding():
            pass
""")


def test_the_signal_is_delivered_where_the_interpreter_runs_handlers(pending_signal, tmp_path):
    (tmp_path / "cut_here.py").write_text(CUT_HERE)
    done = subprocess.run([sys.executable, "-c", LANDING, str(pending_signal), str(tmp_path)], capture_output=True,
                          text=True, timeout=limit(60))
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == {"g": ["g", "cut_here.py", False, 2], "holding": ["__enter__", "contextlib.py",
                                                                                      True, None]}


class Tables:
    """The road processes of the tests selected in this session, started together (longest first,
    two for each core this process may use); each test waits for its own."""

    def __init__(self, library, folder, wanted):
        self.library, self.folder = library, folder
        self.done = {}
        self.ready = {key: threading.Event() for key in wanted}
        # twice the cores: a road often waits (for its checking process, or 5 s for a hang)
        cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
        self.slots = threading.Semaphore(2 * cores)
        for key in wanted:
            threading.Thread(target=self.run, args=(key,), daemon=True).start()

    def run(self, key):
        with self.slots:
            road, options = ROWS[key]
            try:
                self.done[key] = subprocess.run([sys.executable, SCRIPT, str(self.library), str(self.folder), road,
                                                 *options], capture_output=True, text=True, timeout=limit(3000))
            except Exception as exc:  # noqa: BLE001 - raised by the test that waits for it
                self.done[key] = exc
            finally:
                self.ready[key].set()

    def __call__(self, key):
        if key not in self.ready:
            self.ready[key] = threading.Event()
            self.run(key)
        self.ready[key].wait()
        done = self.done[key]
        if isinstance(done, Exception):
            raise done
        assert done.returncode == 0, done.stderr[-3000:]
        found = json.loads(done.stdout.splitlines()[-1])
        assert found["lines"] > 0 and found["cuts"] > found["unreached"], found
        return found


# "first call": the process's first call, which starts the helper; "exit": the exit hooks, with a
# read in flight in another thread and a second store open.
ROADS = ["import into the selected store", "build_demo_store", "import into a new store", "import into another store",
         "drop off-session days", "get_price beside readers", "store", "switch", "get_price", "first call",
         "connection close", "exit"]
# The SIGALRM handler differs in kind where korvane tells a KeyboardInterrupt from other exceptions:
# the switch, a store's opening and close, an import into the selected store, a read.
SIGALRM_ROADS = ["import into the selected store", "store", "switch", "get_price"]
# For the time they take, every line of the code that changes state (the connections, the helper,
# the store, the import's writer) is cut, and of the other lines (reading and checking the files,
# computing an answer, generating the market) every 2nd; every 4th on the roads "first call" and
# "get_price beside readers" (whose lines the road "get_price" cuts too); build_demo_store cuts
# every 8th line of the market's generation (before any file is written) and every 2nd of its
# writing (the import into a new store writes a new file as it does). The SIGALRM table cuts
# every 4th line of the code that changes state and every 8th elsewhere; the second SIGINT comes
# after every 16th place where a first one was raised. (signal_cuts.py --every 1 cuts them all.)
THINNER = {"first call": ["--every", "4"], "get_price beside readers": ["--every", "4"],
           "build_demo_store": ["--every", "8", "--every-stateful", "2"]}
ROWS = {**{f"SIGINT {road}": (road, THINNER.get(road, ["--every", "2"])) for road in ROADS},
        **{f"SIGALRM {road}": (road, ["--signal", "SIGALRM", "--every", "8", "--every-stateful", "4"])
           for road in SIGALRM_ROADS},
        "a second SIGINT store": ("store", ["--second", "60", "--second-every", "16"])}
# longest first
LONGEST = ["SIGINT import into the selected store", "SIGALRM import into the selected store", "SIGINT build_demo_store",
           "SIGINT import into a new store", "SIGINT import into another store", "a second SIGINT store",
           "SIGINT drop off-session days", "SIGINT get_price beside readers"]


@pytest.fixture(scope="module")
def tables(request, pending_signal, stores):
    here = os.path.abspath(__file__)
    wanted = [item.callspec.params["key"] for item in request.session.items
              if str(item.path) == here and "key" in getattr(getattr(item, "callspec", None), "params", {})]
    wanted.sort(key=lambda key: LONGEST.index(key) if key in LONGEST else len(LONGEST))
    return Tables(pending_signal, stores, wanted)


def failures(found):
    return (f"{len(found['failed'])} of {found['checked']} cuts checked (of {found['cuts']} cuts at {found['lines']} "
            f"lines) left something wrong; the first:\n" + json.dumps(found["failed"][:5], indent=1))


@pytest.mark.parametrize("key", [f"SIGINT {road}" for road in ROADS], ids=ROADS)
def test_a_ctrl_c_at_any_line_strands_no_store(tables, key):
    found = tables(key)
    assert found["failed"] == [], failures(found)


@pytest.mark.parametrize("key", ["a second SIGINT store"], ids=["store"])
def test_a_second_ctrl_c_in_the_clean_up_of_the_first_strands_no_store(tables, key):
    """The second SIGINT comes at each of the first 60 line events of the first one's clean-up."""
    found = tables(key)
    assert found["failed"] == [], failures(found)


@pytest.mark.parametrize("key", [f"SIGALRM {road}" for road in SIGALRM_ROADS], ids=SIGALRM_ROADS)
def test_a_handler_raising_its_own_exception_at_any_line_strands_no_store(tables, key):
    """A SIGALRM handler that raises Stop: Stop comes out, and the same checks hold."""
    found = tables(key)
    assert found["failed"] == [], failures(found)
