"""The process-wide worker pool shared by every native kernel: calls from many Python threads
at once give the results of one-at-a-time calls, and the pool never grows past its size
(the cores the process may use, or OMP_NUM_THREADS)."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

from sanitizer import SANITIZED
from zelvanto.cross_sectional import rank, zscore

from time_limits import limit


@pytest.fixture(scope="module")
def big_frame():
    # large enough that every kernel below splits its rows over the pool
    rng = np.random.default_rng(3)
    values = rng.normal(size=(600, 700))
    values[rng.random(values.shape) < 0.05] = np.nan
    values[:, 5] = values[:, 6]  # ties
    return pd.DataFrame(values)


@pytest.mark.parametrize("kernel", [rank, zscore], ids=["rank", "zscore"])
def test_concurrent_calls_match_serial(big_frame, kernel):
    expected = kernel(big_frame)
    with ThreadPoolExecutor(8) as ex:
        results = list(ex.map(lambda _: kernel(big_frame), range(16)))
    for got in results:
        np.testing.assert_array_equal(got.to_numpy(), expected.to_numpy())


def test_kernel_inside_pool_tasks(big_frame):
    """A kernel called from a thread that is already running kernels (nested use) neither
    deadlocks nor changes its answer."""
    expected = rank(zscore(big_frame))
    with ThreadPoolExecutor(8) as ex:
        results = list(ex.map(lambda _: rank(zscore(big_frame)), range(8)))
    for got in results:
        np.testing.assert_array_equal(got.to_numpy(), expected.to_numpy())


THREAD_COUNT = textwrap.dedent("""
    import os, warnings
    import numpy as np, pandas as pd
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        from zelvanto.cross_sectional import rank, zscore
        frame = pd.DataFrame(np.random.default_rng(0).normal(size=(2000, 800)))
        before = len(os.listdir("/proc/self/task"))
        for _ in range(3):
            rank(frame), zscore(frame)
    print(len(os.listdir("/proc/self/task")) - before)
    for w in caught:
        print(w.category.__name__, w.message)
""")
CORES = os.cpu_count()


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to count threads")
@pytest.mark.parametrize("omp, size, warned", [("1", 1, False), ("3", min(3, CORES), CORES < 3),
                                               ("1000", CORES, True)])
def test_pool_size_honours_omp_num_threads(omp, size, warned):
    """The pool starts size - 1 workers (the caller is the last one), once; a setting above the
    machine's cores is cut to them, with a warning that says so."""
    env = dict(os.environ, OMP_NUM_THREADS=omp)
    run = subprocess.run([sys.executable, "-c", THREAD_COUNT], capture_output=True, text=True, env=env,
                         timeout=limit(120))
    assert run.returncode == 0, run.stderr[-2000:]
    added, *warnings = run.stdout.strip().splitlines()
    assert int(added) == size - 1
    expected = [f"RuntimeWarning OMP_NUM_THREADS={omp} is more than the machine's {CORES} cores: "
                f"zelvanto runs {CORES} threads"] if warned else []
    assert warnings == expected


@pytest.mark.parametrize("module", ["zelvanto", "zelvanto.rolling", "zelvanto.analysis.dorvish"])
def test_pool_warning_points_at_the_import_line(tmp_path, module):
    """The warning of a capped OMP_NUM_THREADS names the caller's line that first imports the
    package, not the import machinery."""
    script = tmp_path / "research.py"
    script.write_text("import os\nimport {}\n".format(module))
    env = dict(os.environ, OMP_NUM_THREADS="1000")
    run = subprocess.run([sys.executable, "-W", "always", str(script)], capture_output=True, text=True, env=env,
                         timeout=limit(120))
    assert run.returncode == 0, run.stderr[-2000:]
    told = [line for line in run.stderr.splitlines() if "OMP_NUM_THREADS=1000" in line]
    assert told == [f"{script}:2: RuntimeWarning: OMP_NUM_THREADS=1000 is more than the machine's {CORES} cores: "
                    f"zelvanto runs {CORES} threads"] if CORES < 1000 else told == []


def test_concurrent_factor_walks_match_serial(korvane_store):
    """Whole expressions (native walks, cross-sectional rows, the store's wide reads) from many
    threads at once share the pool and give the answers of one-at-a-time calls."""
    import korvane
    from zelvanto import Factor
    from zelvanto.cross_sectional import RANK
    from zelvanto.engine_v2 import execute_factor
    from zelvanto.func import REF
    from zelvanto.rolling import STD, TS_ARGMAX

    close = Factor("close")
    factors = [RANK(TS_ARGMAX(STD(close / REF(close, 1) - 1, 5), 3)) - 0.5,
               RANK(Factor("market_cap") * (close / REF(close, 2))),
               (close - REF(close, 3)) / Factor("pe_ratio")]
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    expected = [execute_factor(f, ids, "2020-01-02", "2020-12-31") for f in factors]
    jobs = [k % len(factors) for k in range(12)]
    with ThreadPoolExecutor(8) as ex:
        results = list(ex.map(lambda k: execute_factor(factors[k], ids, "2020-01-02", "2020-12-31"), jobs))
    for k, got in zip(jobs, results):
        pd.testing.assert_frame_equal(got, expected[k], check_exact=True)


FORK_WHILE_THREADS_RUN = textwrap.dedent("""
    import os, sys, threading, time
    import korvane
    korvane.init(sys.argv[1])
    import pandas as pd
    from zelvanto import Factor
    from zelvanto.cross_sectional import RANK, rank, zscore
    from zelvanto.engine_v2 import execute_factor
    from zelvanto.engine_v2 import mirkalo
    from zelvanto.engine_v2.mirkalo import ThreadingMirkalo
    from zelvanto.func import REF
    from zelvanto.rolling import MA

    close = Factor("close")
    factor = RANK(MA(close / REF(close, 1), 5)) * Factor("pe_ratio")
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    # a stand-in loader: the engine queues its loads on its own thread pool
    loader = mirkalo._ensure_data_frame_get_factor
    mirkalo._ensure_data_frame_get_factor = lambda *args, **kwargs: loader(*args, **kwargs)
    expected = execute_factor(factor, ids, "2020-01-02", "2020-06-30")
    # without DuckDB at the fork (see the test): the threads and the children run kernels on the
    # pool over data read before
    without_store = sys.argv[2] == "1"
    expected_kernels = rank(zscore(expected))
    own_pool = ThreadingMirkalo.pool
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            if without_store:
                rank(zscore(expected))
            else:
                execute_factor(factor, ids, "2019-01-02", "2020-12-31")

    threads = [threading.Thread(target=busy) for _ in range(3)]
    for t in threads:
        t.start()
    children = []
    for _ in range(24):
        time.sleep(0.005)
        pid = os.fork()
        if pid == 0:
            try:
                if without_store:
                    pd.testing.assert_frame_equal(rank(zscore(expected)), expected_kernels, check_exact=True)
                else:
                    got = execute_factor(factor, ids, "2020-01-02", "2020-06-30")
                    pd.testing.assert_frame_equal(got, expected, check_exact=True)
                    assert ThreadingMirkalo.pool is not own_pool  # the child's own
                os._exit(0)
            except BaseException as exc:
                print(repr(exc), file=sys.stderr)
                os._exit(1)
        children.append(pid)
    stop.set()
    for t in threads:
        t.join()
    deadline = time.monotonic() + 60
    failed = hung = 0
    for pid in children:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                failed += status != 0
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                hung += 1
                break
            time.sleep(0.01)
    print(failed, hung)
""")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forks_while_parent_threads_compute(korvane_store):
    """A child forked while other threads are inside execute_factor (and the pool's workers are
    busy) never waits on a thread that stayed in the parent: it computes the parent's answer.
    Under the sanitizer a child forked while a parent thread is inside DuckDB may wait for ever
    on the sanitizer runtime's own lock in DuckDB's fork handling: there the parent's threads
    and the children run kernels on the pool (korvane in a child is tested in
    tests/korvane/test_korvane_fork.py, with the parent's DuckDB idle)."""
    run = subprocess.run([sys.executable, "-c", FORK_WHILE_THREADS_RUN, str(korvane_store), "1" if SANITIZED else "0"],
                         capture_output=True, text=True, timeout=limit(180))
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["0", "0"], run.stderr[-2000:]
