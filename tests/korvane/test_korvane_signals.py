"""No Python signal handler runs inside korvane's own steps on the main thread: while a korvane call
runs there, a signal is recorded; its handler runs where the call waits for a DuckDB statement of
a read or an import, or as the call returns. Outside a call the program's handlers are in place."""
import gc
import signal
import threading
import time
import weakref

import duckdb
import pytest

import korvane
from korvane import _cache, _runner, _store
from korvane._store import Store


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
                               str(path)], capture_output=True, text=True, timeout=120)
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
