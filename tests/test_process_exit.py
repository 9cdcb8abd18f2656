"""A process that used the store from pool threads must exit cleanly.

DuckDB objects torn down in a pool thread while the interpreter shuts down abort the whole
process (exit status 134), which would also swallow a test run's own status."""
import subprocess
import sys
import textwrap
import threading

import pytest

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
                             capture_output=True, text=True, timeout=120)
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
EXIT_LOOP = """
    def work(k):
        started.wait()
        while True:
            {call}
    started = threading.Barrier(7)
    for k in range(6):
        threading.Thread(target=work, args=(k,), daemon=True).start()
    started.wait()
    time.sleep(0.3)
    print("ok")
"""
EXIT_CALLS = {
    "engine": 'execute_factor(factors[k % 2], ids, "2019-01-02", "2020-12-31")',
    "kernels": "(rank, zscore)[k % 2](frame)",
}


@pytest.mark.parametrize("kind", ["engine", "kernels"])
def test_exit_while_daemon_threads_compute(korvane_store, kind):
    script = textwrap.dedent(EXIT_WITH_DAEMONS[kind]) + textwrap.dedent(EXIT_LOOP).format(call=EXIT_CALLS[kind])
    for _ in range(5):
        run = subprocess.run([sys.executable, "-c", script, str(korvane_store)],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr[-2000:]
        assert run.stdout.strip() == "ok"
        assert "Fatal Python error" not in run.stderr and "terminate called" not in run.stderr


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
