"""A process that used the store from pool threads must exit cleanly.

DuckDB objects torn down in a pool thread while the interpreter shuts down abort the whole
process (exit status 134), which would also swallow a test run's own status."""
import subprocess
import sys
import textwrap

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
