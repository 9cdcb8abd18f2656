"""No Python signal handler runs inside korvane's own steps on the main thread: while a korvane call
runs there, a signal is recorded; its handler runs where the call waits for a DuckDB statement of
a read or an import, or as the call returns. Outside a call the program's handlers are in place."""
import gc
import json
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import duckdb
import pytest

import korvane
from korvane import _cache, _runner, _store
from korvane._store import Store

from time_limits import limit


class Stop(Exception):
    pass


@pytest.fixture
def handlers():
    """The program's SIGINT and SIGALRM handlers as they were, put back after the test."""
    before = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGALRM, signal.SIGUSR1)}
    yield
    signal.setitimer(signal.ITIMER_REAL, 0)
    for s, h in before.items():
        signal.signal(s, h)


def slow_sql():
    return "SELECT sum(i) AS s FROM range(10000000000) t(i)"


def alarm_after(seconds, handler):
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)


@pytest.mark.parametrize("call", [
    lambda p: korvane.init(p),
    lambda p: korvane.get_trading_dates("2020-01-01", "2020-03-01"),
    lambda p: Store(p).close(),
    lambda p: _store.get_store().query("SELECT count(*) AS n FROM instruments"),
])
def test_the_programs_handlers_are_in_place_outside_a_call(korvane_store, handlers, call):
    def mine(signum, frame):
        pass
    signal.signal(signal.SIGINT, mine)
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    korvane.init(korvane_store)
    call(korvane_store)
    assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGUSR1)) == (mine, signal.SIG_IGN)


def test_a_handler_that_raises_stops_a_read_at_its_statement(korvane_store, handlers):
    korvane.init(korvane_store)
    store = _store.get_store()

    def stop(signum, frame):
        raise Stop
    alarm_after(0.2, stop)
    started = time.monotonic()
    with pytest.raises(Stop):
        store.query(slow_sql())
    assert time.monotonic() - started < 30          # interrupted, not run to its end
    # the store answers again, its statement stopped whole
    assert store.query("SELECT count(*) AS n FROM instruments")["n"][0] > 0


def test_a_handler_that_raises_nothing_lets_the_statement_carry_on(korvane_store, handlers):
    korvane.init(korvane_store)
    ran = []

    def note(signum, frame):
        ran.append(threading.current_thread() is threading.main_thread())
    alarm_after(0.05, note)
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    try:
        got = _store.get_store().query("SELECT count(*) AS n FROM range(300000000) t(i) WHERE i % 7 = 0")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    assert got["n"][0] == len(range(0, 300000000, 7))
    assert ran and all(ran)


def test_a_signal_during_an_open_runs_its_handler_as_the_call_returns(korvane_store, handlers, monkeypatch):
    """A handler that raises during an open: the open ends whole first, then the exception leaves,
    and the store it opened is closed as it is dropped (nothing refers back to a store)."""
    korvane.init(korvane_store)
    connect = duckdb.connect
    when = {}

    def slow_connect(*args, **kwargs):
        time.sleep(0.3)
        return connect(*args, **kwargs)

    def stop(signum, frame):
        when["handler"] = time.monotonic()
        raise Stop
    monkeypatch.setattr(duckdb, "connect", slow_connect)
    before = {id(s) for s in _store._open_stores}
    gc.disable()
    try:
        alarm_after(0.1, stop)
        with pytest.raises(Stop):
            Store(korvane_store)
        opened = [s for s in _store._open_stores if id(s) not in before]
    finally:
        gc.enable()
    assert when["handler"]                      # ran, once the open was done
    assert opened == []                         # the store dropped, its connection with it
    assert signal.getsignal(signal.SIGALRM) is stop


def test_a_handler_may_install_another_while_it_runs(korvane_store, handlers):
    """As the command line's first Ctrl-C does: the handler it installs is the program's after the call."""
    korvane.init(korvane_store)

    def later(signum, frame):
        pass

    def first(signum, frame):
        signal.signal(signal.SIGALRM, later)
        raise Stop
    alarm_after(0.2, first)
    with pytest.raises(Stop):
        _store.get_store().query(slow_sql())
    assert signal.getsignal(signal.SIGALRM) is later


def test_an_ignored_signal_stays_ignored(korvane_store, handlers):
    signal.signal(signal.SIGALRM, signal.SIG_IGN)
    korvane.init(korvane_store)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    _store.get_store().query("SELECT count(*) AS n FROM range(100000000) t(i)")
    time.sleep(0.1)
    assert signal.getsignal(signal.SIGALRM) == signal.SIG_IGN


def test_a_store_dropped_without_close_closes_at_once(korvane_store, tmp_path):
    import shutil
    import subprocess
    import sys

    path = tmp_path / "dropped.duckdb"
    shutil.copy(korvane_store, path)
    gc.disable()
    try:
        store = Store(path)
        store.query("SELECT count(*) AS n FROM bars")
        store.recent("answers", 4).put("k", list(range(10)))
        gone = weakref.ref(store)
        del store
        assert gone() is None                   # no reference cycle: freed without the collector
        # another process writes to it at once
        done = subprocess.run([sys.executable, "-c", "import duckdb, sys; duckdb.connect(sys.argv[1]).close()",
                               str(path)], capture_output=True, text=True, timeout=limit(120))
    finally:
        gc.enable()
    assert done.returncode == 0, done.stderr


def test_a_kept_answer_freed_takes_no_lock(korvane_store):
    """A Recent may be freed anywhere (the helper included) while another thread holds its budget's
    lock: its finalizer must not wait for it."""
    budget = _cache.Budget(lambda: 1 << 20)
    recent = _cache.Recent(4, budget)
    recent.put("a", b"x" * 1000)
    assert budget.used == 1000
    taken, free = threading.Event(), threading.Event()

    def hold():
        with budget._lock:
            taken.set()
            free.wait(10)
    holder = threading.Thread(target=hold)
    holder.start()
    taken.wait(10)
    started = time.monotonic()
    del recent
    assert time.monotonic() - started < 1
    free.set()
    holder.join()
    assert budget.used == 0


def test_one_helper_serves(korvane_store):
    korvane.init(korvane_store)
    for _ in range(20):
        _store.get_store().query("SELECT 1 AS one")
    assert _runner._helper is not None
    helpers = [t for t in threading.enumerate() if t.ident == _runner._helper[1]]
    assert helpers == []        # (no thread of threading's)


# pending_signal.c, from the path ``library``, as ``lib`` for its counting modes; ``package``: korvane's folder
COUNTING = textwrap.dedent("""
    lib = ctypes.PyDLL(library)
    for name in ("counting", "counting_calls"):
        getattr(lib, name).argtypes = [ctypes.py_object, ctypes.c_long, ctypes.c_int]
    for name in ("counting", "counting_calls", "arm", "off", "state"):
        getattr(lib, name).restype = ctypes.py_object
    lib.check_signals.restype = ctypes.c_int
    package = os.path.dirname(korvane.__file__) + os.sep

    def cut(count, at, road):
        # road() with a SIGINT tripped at its at-th event as ``count`` counts them -> what came out
        try:
            count(package, at, signal.SIGINT)
            road()
            lib.off()
            lib.check_signals()
        except KeyboardInterrupt:
            return "KeyboardInterrupt"
        finally:
            lib.off()
        return None
""")


# A SIGTERM arrives during a sealed open (recorded), then a SIGINT is left pending at the n-th line
# event of korvane's code after it (pending_signal.c's counting mode), for every n up to the call's
# return. -> one row per n: what came out, how often SIGTERM's handler ran, what the wakeup
# descriptor got, and the signals whose handler is not the program's afterwards.
EDGE = textwrap.dedent("""
    import ctypes, json, os, signal, sys, threading
    import duckdb
    import korvane
    from korvane._store import Store

    library, path, road = sys.argv[1:4]
""") + COUNTING + textwrap.dedent("""
    terms = []
    signal.signal(signal.SIGTERM, terms.insert)      # (a C method: nothing of it is cut by the SIGINT)
    woken, wake = os.pipe()
    os.set_blocking(woken, False)
    os.set_blocking(wake, False)
    signal.set_wakeup_fd(wake)
    programs = {s: signal.getsignal(s) for s in signal.valid_signals()}

    def drained():
        try:
            return sorted(os.read(woken, 1024))
        except BlockingIOError:
            return []

    connect = duckdb.connect

    def connect_hearing_sigterm(*args, **kwargs):
        signal.pthread_kill(threading.get_ident(), signal.SIGTERM)     # (to this thread: here at once)
        lib.arm()
        return connect(*args, **kwargs)

    roads = {"init": lambda: korvane.init(path), "Store": lambda: Store(path).close()}
    korvane.init(path)
    rows = []
    for at in range(1, 100000):
        terms.clear()
        drained()
        duckdb.connect = connect_hearing_sigterm
        try:
            got = cut(lib.counting, at, roads[road])
        finally:
            duckdb.connect = connect
        tripped = lib.state()[0]
        rows.append({"at": at, "got": got, "terms": len(terms), "woken": drained(),
                     "changed": [s for s, h in programs.items() if signal.getsignal(s) != h]})
        if not tripped:
            break
    korvane.init(path)
    print(json.dumps({"rows": rows, "answers": len(korvane.get_trading_dates("2019-01-01", "2019-02-01"))}))
""")


@pytest.mark.parametrize("road", ["init", "Store"])
def test_a_signal_recorded_in_an_open_and_a_ctrl_c_anywhere_after_it(pending_signal, korvane_store, road):
    done = subprocess.run([sys.executable, "-c", EDGE, str(pending_signal), str(korvane_store), road],
                          capture_output=True, text=True, timeout=limit(600))
    assert done.returncode == 0, done.stderr[-3000:]
    found = json.loads(done.stdout.splitlines()[-1])
    *cut, last = found["rows"]
    assert len(cut) > 20 and found["answers"] > 0, found
    wrong = [row for row in cut if (row["got"], row["terms"], row["woken"], row["changed"]) !=
             ("KeyboardInterrupt", 1, sorted([signal.SIGINT, signal.SIGTERM]), [])]
    assert wrong == [], wrong[:5]
    # past the return: the SIGTERM alone, once
    assert (last["got"], last["terms"], last["woken"], last["changed"]) == (None, 1, [signal.SIGTERM], []), last


def run_script(script, *args):
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=limit(120))
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


# The C-level action of every signal before and after korvane's calls (a SIGUSR1 handler under
# faulthandler's chaining one, a SIGUSR2 handler that restarts system calls), then a SIGUSR1:
# faulthandler dumps the stacks and the handler runs.
C_LEVEL = textwrap.dedent("""
    import ctypes, faulthandler, json, os, signal, sys, tempfile
    import korvane
    from korvane._store import Store

    path = sys.argv[1]
    sigaction = ctypes.CDLL(None).sigaction
    sigaction.argtypes = (ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

    class Action(ctypes.Structure):     # glibc's struct sigaction
        _fields_ = [("handler", ctypes.c_void_p), ("mask", ctypes.c_ulong * (128 // ctypes.sizeof(ctypes.c_ulong))),
                    ("flags", ctypes.c_int), ("restorer", ctypes.c_void_p)]

    def actions():
        found = {}
        for s in signal.valid_signals():
            action = Action()
            if sigaction(s, None, ctypes.byref(action)) == 0:
                # (the kernel's mask is 64 signals: the rest of glibc's is left as it was)
                found[int(s)] = [action.handler, action.mask[0] & (2 ** 64 - 1), action.flags]
        return found

    ran = []
    signal.signal(signal.SIGUSR1, lambda *_: ran.append("SIGUSR1"))
    dump = tempfile.TemporaryFile()
    faulthandler.register(signal.SIGUSR1, file=dump, chain=True)
    signal.signal(signal.SIGUSR2, lambda *_: None)
    signal.siginterrupt(signal.SIGUSR2, False)
    before = actions()
    korvane.init(path)
    korvane.get_trading_dates("2019-01-01", "2019-03-01")
    Store(path).close()
    changed = [s for s, action in actions().items() if before.get(s) != action]
    os.kill(os.getpid(), signal.SIGUSR1)
    dump.seek(0)
    print(json.dumps({"changed": changed, "ran": ran, "dumped": b"most recent call first" in dump.read()}))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux") or not hasattr(signal, "siginterrupt"),
                    reason="reads glibc's struct sigaction")
def test_korvane_leaves_the_c_level_actions_as_it_found_them(korvane_store):
    assert run_script(C_LEVEL, korvane_store) == {"changed": [], "ran": ["SIGUSR1"], "dumped": True}


# C_LEVEL's program (SIGINT's handler restarting system calls too), a SIGINT left pending at the
# n-th call of a function of korvane's in an open and close (pending_signal.c's counting mode),
# for every n up to the close's return. -> one row per n: what came out, and the signals whose
# C-level action (handler address, mask, flags) is not the program's afterwards.
C_LEVEL_CUTS = C_LEVEL.split("\nbefore = actions()")[0] + textwrap.dedent("""
    library = sys.argv[2]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.siginterrupt(signal.SIGINT, False)
""") + COUNTING + textwrap.dedent("""
    Store(path).close()
    before = actions()
    rows = []
    for at in range(1, 100000):
        got = cut(lib.counting_calls, at, lambda: (lib.arm(), Store(path).close()))
        rows.append({"at": at, "got": got, "changed": [s for s, a in actions().items() if before.get(s) != a]})
        if not lib.state()[0]:
            break
    print(json.dumps(rows))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux") or not hasattr(signal, "siginterrupt"),
                    reason="reads glibc's struct sigaction")
def test_a_ctrl_c_at_any_call_of_an_open_and_close_leaves_the_c_level_actions(pending_signal, korvane_store):
    # (about 10 s)
    *cut, last = run_script(C_LEVEL_CUTS, korvane_store, pending_signal)
    assert len(cut) > 20, cut
    wrong = [row for row in cut if (row["got"], row["changed"]) != ("KeyboardInterrupt", [])]
    assert wrong == [], wrong[:5]
    assert last["changed"] == [], last


# A handler that the program's import runs at one of its waits (the signal arrives as the import
# resolves its file's name) unregisters faulthandler's SIGUSR1 and lets SIGUSR2 interrupt system
# calls: after the import both changes stand, and a SIGUSR1 runs the program's handler, no dump.
C_LEVEL_CHANGED = C_LEVEL.split("\nbefore = actions()")[0] + textwrap.dedent("""
    import threading
    from pathlib import Path
    from korvane import _import, _signals

    folder = Path(sys.argv[2])
    (folder / "a.csv").write_text("order_book_id,type,listed_date\\n600000.XSHG,CS,2010-01-04\\n")
    inside = []

    def changes(signum, frame):
        inside.append(_signals._depth)
        faulthandler.unregister(signal.SIGUSR1)
        signal.siginterrupt(signal.SIGUSR2, True)

    signal.signal(signal.SIGALRM, changes)
    expected = {int(signal.SIGUSR2): actions()[signal.SIGUSR2]}
    expected[int(signal.SIGUSR2)][2] &= ~0x10000000       # (SA_RESTART cleared)
    exact_name = _import._exact_name

    def hearing_sigalrm(link):
        if not inside:
            signal.pthread_kill(threading.get_ident(), signal.SIGALRM)
        return exact_name(link)

    _import._exact_name = hearing_sigalrm
    korvane.import_files("instruments", [folder / "a.csv"], folder / "s.duckdb")
    after = actions()
    os.kill(os.getpid(), signal.SIGUSR1)
    dump.seek(0)
    print(json.dumps({"inside": inside, "SIGUSR2": after[signal.SIGUSR2] == expected[signal.SIGUSR2],
                      "SIGUSR1": after[signal.SIGUSR1] == after[signal.SIGALRM][:1] + after[signal.SIGUSR1][1:],
                      "ran": ran, "dumped": b"most recent call first" in dump.read()}))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux") or not hasattr(signal, "siginterrupt"),
                    reason="reads glibc's struct sigaction")
def test_a_handler_changing_the_c_level_during_a_call_keeps_its_changes(korvane_store, tmp_path):
    assert run_script(C_LEVEL_CHANGED, korvane_store, tmp_path) == {
        "inside": [1], "SIGUSR2": True, "SIGUSR1": True, "ran": ["SIGUSR1"], "dumped": False}


# asyncio's add_signal_handler, whose callback the event loop runs for each signal number written to
# its wakeup descriptor: a SIGUSR1 that arrives during a korvane open runs the callback once.
ASYNCIO = textwrap.dedent("""
    import asyncio, json, signal, sys, threading
    import duckdb
    import korvane

    path = sys.argv[1]
    korvane.init(path)
    calls = []
    connect = duckdb.connect

    def connect_hearing_sigusr1(*args, **kwargs):
        signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
        return connect(*args, **kwargs)

    async def main():
        asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, calls.append, "SIGUSR1")
        sigint = signal.getsignal(signal.SIGINT)
        duckdb.connect = connect_hearing_sigusr1
        try:
            korvane.init(path)
        finally:
            duckdb.connect = connect
        for _ in range(20):
            await asyncio.sleep(0.01)
        return signal.getsignal(signal.SIGINT) is sigint

    same = asyncio.run(main())
    print(json.dumps({"calls": calls, "SIGINT as asyncio.run set it": same}))
""")


def test_an_asyncio_signal_callback_runs_once_per_signal(korvane_store):
    assert run_script(ASYNCIO, korvane_store) == {"calls": ["SIGUSR1"], "SIGINT as asyncio.run set it": True}


# A korvane call made straight from C (an exit hook) during which a signal is recorded: its handler
# runs once as the call returns, and the exit ends (there is no caller's frame to hand the handler).
FROM_AN_EXIT_HOOK = textwrap.dedent("""
    import atexit, os, signal, sys, threading
    import duckdb
    import korvane

    store = sys.argv[1]
    ran = []
    signal.signal(signal.SIGUSR1, lambda signum, frame: ran.append(frame))
    connect = duckdb.connect

    def connect_hearing_a_signal(*args, **kwargs):
        signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)     # recorded: the open is sealed
        return connect(*args, **kwargs)

    def at_exit():
        duckdb.connect = connect_hearing_a_signal
    # (exit hooks run last-registered first)
    atexit.register(lambda: print("handler ran", len(ran), flush=True))
    atexit.register(korvane.init, store)
    atexit.register(at_exit)
""")


def test_a_signal_recorded_in_a_call_an_exit_hook_makes_reaches_its_handler(korvane_store):
    done = subprocess.run([sys.executable, "-c", FROM_AN_EXIT_HOOK, str(korvane_store)], capture_output=True,
                          text=True, timeout=limit(60))
    assert (done.returncode, done.stdout) == (0, "handler ran 1\n"), done.stderr[-3000:]
