"""Ctrl-C during a long native call: the call ends within a block of work with the signal's
exception, in the pool's threads as on one thread; only the main thread's calls stop, and a
handler that raises nothing runs once, at a block boundary, and lets the call carry on to its
full answer (nothing before the cut happens twice)."""
import os
import subprocess
import sys
import textwrap

import pytest

from time_limits import limit

# A rolling window kernel whose windows cost their length each: a vector of 4M values in blocks
# of 16000 windows of 2000 values (about 25 ms each). `estimate` times 16 blocks and scales up.
# `kernel` is avedev on floats, or (argument "integers") the product on int64 values, whose
# integer road runs a kernel of its own.
SETUP = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    from zelvanto.rolling import avedev, product

    W = 2000
    x = np.random.default_rng(0).normal(size=4_000_000)
    kernel = avedev
    if sys.argv[1:] == ["integers"]:
        x, kernel = np.random.default_rng(0).integers(-3, 4, size=len(x)), product
    small = x[:16 * 16000 + W]
    started = time.perf_counter()
    want_small = kernel(small, W)
    estimate = (time.perf_counter() - started) * (len(x) - W) / (len(small) - W)

    def ctrl_c(after):
        threading.Timer(after, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
""")

CASES = {
    # the main thread's call ends early with KeyboardInterrupt
    "raises": """
        ctrl_c(0.2)
        started = time.perf_counter()
        try:
            kernel(x, W)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", (time.perf_counter() - started) / estimate)
    """,
    # a handler that raises nothing: the call carries on and gives the whole answer; its
    # argument is converted once, as in a call without the signal
    "handled": """
        class Counted:
            conversions = 0
            def __array__(self, dtype=None, copy=None):
                Counted.conversions += 1
                return x[:1_000_000]
        alone = avedev(Counted(), W)
        once = Counted.conversions
        Counted.conversions = 0
        calls = []
        signal.signal(signal.SIGINT, lambda *a: calls.append(time.perf_counter()))
        ctrl_c(0.1)
        started = time.perf_counter()
        got = avedev(Counted(), W)
        ended = time.perf_counter()
        time.sleep(0.2)
        # the handler ran during the call (at a block boundary), not after it returned
        during = len(calls) == 1 and calls[0] < ended
        print("equal", np.array_equal(got, alone, equal_nan=True),
              len(calls), Counted.conversions == once, during, ended - started > 0.15)
    """,
    # a handler that runs kernels itself, at the block boundary of the call it cut into
    "handler runs kernels": """
        seen = []
        def handler(*a):
            seen.append(avedev(small, W).shape == want_small.shape)
        signal.signal(signal.SIGINT, handler)
        ctrl_c(0.1)
        got = avedev(x[:1_000_000], W)
        print("equal", np.array_equal(got[:len(want_small)], want_small, equal_nan=True), seen)
    """,
    # a call in another thread is not the one Ctrl-C stops: it gives the whole answer
    "other thread": """
        out = []
        done = threading.Event()
        threading.Thread(target=lambda: (out.append(avedev(small, W)), done.set())).start()
        ctrl_c(0.05)
        interrupted = False
        while not done.is_set():
            try:
                time.sleep(0.01)
            except KeyboardInterrupt:
                interrupted = True
        print("equal", np.array_equal(out[0], want_small, equal_nan=True))
    """,
}


def run(case, omp, values="floats"):
    env = dict(os.environ, OMP_NUM_THREADS=omp)
    script = SETUP + textwrap.dedent(CASES[case])
    done = subprocess.run([sys.executable, "-c", script, values], capture_output=True, text=True, env=env,
                          timeout=limit(300))
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.split()


@pytest.mark.parametrize("omp", ["1", "3"], ids=["one thread", "pool"])
@pytest.mark.parametrize("values", ["floats", "integers"])
def test_ctrl_c_ends_a_long_call_early(omp, values):
    out = run("raises", omp, values)
    assert out[0] == "interrupted", out
    # the whole call would take `estimate`; the signal came at 0.2 s, within its first tenth
    assert float(out[1]) < 0.5, out


@pytest.mark.parametrize("omp", ["1", "3"], ids=["one thread", "pool"])
def test_a_handler_that_raises_nothing_lets_the_call_carry_on(omp):
    out = run("handled", omp)
    if out[-1] != "True":
        pytest.skip("the call ended before the signal came (too fast a machine)")
    assert out[:5] == ["equal", "True", "1", "True", "True"], out


@pytest.mark.parametrize("case, want", [("other thread", ["equal", "True"]),
                                        ("handler runs kernels", ["equal", "True", "[True]"])])
def test_calls_ctrl_c_does_not_end_give_the_whole_answer(case, want):
    assert run(case, "3") == want
