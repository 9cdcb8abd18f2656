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
import shlex
import shutil
import subprocess
import sys
import sysconfig
import threading

import duckdb
import pytest

import korvane

HERE = os.path.dirname(__file__)
SCRIPT = os.path.join(HERE, "signal_cuts.py")


@pytest.fixture(scope="session")
def pending_signal(tmp_path_factory):
    """pending_signal.c built as a shared library for this interpreter."""
    out = tmp_path_factory.mktemp("pending_signal") / "pending_signal.so"
    include = sysconfig.get_paths()["include"]
    tried = []
    for cc in dict.fromkeys([sysconfig.get_config_var("CC") or "", "cc"]):
        command = [*shlex.split(cc), "-shared", "-fPIC", "-O1", f"-I{include}", os.path.join(HERE, "pending_signal.c"),
                   "-o", str(out)]
        if not command[0]:
            continue
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        except OSError as exc:
            tried.append(f"{command[0]}: {exc}")
            continue
        if done.returncode == 0:
            return out
        tried.append(f"{command[0]}: {done.stderr.strip()[-300:]}")
    pytest.skip("no C compiler builds the trace function that leaves a signal pending "
                f"(tests/korvane/pending_signal.c): {'; '.join(tried)}")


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
                                                 *options], capture_output=True, text=True, timeout=3000)
            except subprocess.TimeoutExpired as exc:
                self.done[key] = exc
            finally:
                self.ready[key].set()

    def __call__(self, key):
        if key not in self.ready:
            self.ready[key] = threading.Event()
            self.run(key)
        self.ready[key].wait()
        done = self.done[key]
        assert not isinstance(done, subprocess.TimeoutExpired), f"{key}: still ran after {done.timeout} s"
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
# For the time they take: the market's generation in build_demo_store (before any file is
# written) is cut at every 8th line; the SIGALRM table cuts every 2nd line of the code that
# changes state and every 4th elsewhere; the second SIGINT comes after every 8th place where a
# first one was raised.
ROWS = {**{f"SIGINT {road}": (road, ["--every", "8"] if road == "build_demo_store" else []) for road in ROADS},
        **{f"SIGALRM {road}": (road, ["--signal", "SIGALRM", "--every", "4", "--every-stateful", "2"])
           for road in SIGALRM_ROADS},
        "a second SIGINT store": ("store", ["--second", "60", "--second-every", "8"])}
# longest first
ORDER = ["SIGINT import into the selected store", "SIGALRM import into the selected store", "SIGINT build_demo_store",
         "SIGINT import into a new store", "SIGINT import into another store", "a second SIGINT store",
         "SIGINT drop off-session days", "SIGINT get_price beside readers"]


@pytest.fixture(scope="module")
def tables(request, pending_signal, stores):
    here = os.path.abspath(__file__)
    wanted = [item.callspec.params["key"] for item in request.session.items
              if str(getattr(item, "path", item.fspath)) == here and "key" in getattr(getattr(item, "callspec", None),
                                                                                       "params", {})]
    return Tables(pending_signal, stores, sorted(wanted, key=lambda key: (key not in ORDER, ORDER.index(key)
                                                                           if key in ORDER else list(ROWS).index(key))))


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
