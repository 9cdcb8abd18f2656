"""korvane in a forked child (multiprocessing's default start method on Linux): a lock that a
thread of the parent held at the fork, and the parent's DuckDB connection, stay behind; the
child reads with locks and a connection of its own and finishes."""
import os
import subprocess
import sys
import textwrap

import pytest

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
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["exit", "0"], run.stderr[-2000:]
