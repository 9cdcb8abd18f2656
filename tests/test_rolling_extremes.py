"""Window kernels on values at the ends of the double range: sums and means near the largest
double (whose running sums overflow) stay exact sums rounded once, and a Ctrl-C during a long
call on such values ends it promptly (the speed itself is benchmarks/bench_rolling.py's)."""
import os
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import zelvanto.rolling as R

from time_limits import limit

BIG = 1.79e308


def _kinds():
    rng = np.random.default_rng(6)
    huge = rng.uniform(-1.0, 1.0, 600) * BIG
    pair = rng.normal(size=600)
    pair[300:302] = BIG  # two adjacent near the top in ordinary data
    signs = np.where(rng.random(600) < 0.5, -BIG, BIG) * rng.uniform(0.9, 1.0, 600)
    with_tiny = huge.copy()
    with_tiny[::7] = rng.normal(size=86) * 1e-310  # subnormals among them: every bit counts
    return {"huge": huge, "two adjacent": pair, "signs": signs, "with subnormals": with_tiny}


def _exact_sum(values):
    return sum(Fraction(v) for v in values)


def _rounded(q):
    try:
        return float(q)
    except OverflowError:
        return np.inf if q > 0 else -np.inf


@pytest.mark.parametrize("kind", list(_kinds()))
@pytest.mark.parametrize("w", [2, 3, 7, 64])
def test_sums_and_means_near_the_largest_double_are_exact_sums_rounded_once(kind, w):
    x = _kinds()[kind]
    s, m = R.sum(x, w), R.ma(x, w)
    for i in list(range(0, len(x) - w + 1, 17)) + [299 - w + 2, 300, 301 - w + 1]:
        if not 0 <= i <= len(x) - w:
            continue
        q = _exact_sum(x[i:i + w])
        assert s[i] == _rounded(q), (i, s[i])  # beyond the range: the infinity of the exact sum's sign
        assert m[i] == _rounded(q / w), (i, m[i])  # a mean in range, though its sum is not


def test_infinities_and_nan_among_the_largest_doubles():
    x = np.array([BIG, BIG, np.inf, -BIG, -BIG, -BIG, np.nan, BIG, -np.inf, BIG, BIG])
    want = [np.inf, np.inf, np.inf, -np.inf, np.nan, np.nan, np.nan, -np.inf, -np.inf]
    np.testing.assert_array_equal(R.sum(x, 3), want)
    want[3] = -BIG  # the mean is in range
    np.testing.assert_array_equal(R.ma(x, 3), want)


def test_ctrl_c_on_values_near_the_largest_double_acts_promptly():
    # The timer notes when it really sends the signal: on a loaded machine it may wake seconds
    # late, even after the call has ended, which says nothing about the call. A signal sent
    # while the call runs must end it promptly. The interpreter's own handler is put in place
    # first: a process started with Ctrl-C ignored (a background job) keeps it ignored.
    script = textwrap.dedent("""
        import signal, threading, time
        import numpy as np
        import zelvanto.rolling as R
        signal.signal(signal.SIGINT, signal.default_int_handler)
        x = np.random.default_rng(0).uniform(-1.0, 1.0, 8_000_000) * 1.79e308
        sent = []

        def ctrl_c():
            sent.append(time.perf_counter())
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

        timer = threading.Timer(0.3, ctrl_c)
        timer.start()
        started = time.perf_counter()
        what, ended = "interrupted", float("nan")
        try:
            try:
                R.ma(x, 5000)
                what = "finished"
            finally:
                ended = time.perf_counter() - started
            timer.join()        # a signal sent after the call comes here at the latest
            time.sleep(0.2)
        except KeyboardInterrupt:
            pass
        print(what, ended, sent[0] - started)
    """)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=limit(600))
    assert done.returncode == 0, done.stderr[-2000:]
    what, ended, sent = done.stdout.split()
    ended, sent = float(ended), float(sent)
    if not sent < ended:
        pytest.skip(f"the call ended ({ended:.2f} s) before the signal was sent ({sent:.2f} s)")
    # sent while the call ran: it ended with the signal, within a generous few seconds of it
    assert what == "interrupted" and ended - sent < 5.0, (
        f"{what} at {ended:.2f} s, the signal was sent at {sent:.2f} s")


@pytest.mark.parametrize("scale", [1.0, 2.0 ** 1000, 2.0 ** -1000])
@pytest.mark.parametrize("w", [1000, 2000])
def test_two_series_in_long_windows_of_values_near_the_top_of_a_binade(scale, w):
    # uncentred, the sums of a thousand integers near 2^54 passed 2^63: the correlation came out
    # near +1 for series correlated near 0
    rng = np.random.default_rng(9)
    a = rng.uniform(1.0, 2.0, 3000)
    b = 0.5 * np.roll(a, 5) + rng.uniform(0.0, 0.1, 3000)
    a[100] = np.nan
    want = pd.Series(a).rolling(w).corr(pd.Series(b)).to_numpy()[w - 1:]
    got = R.correlation(w, a * scale, b * scale)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
    want = (pd.Series(a).rolling(w).cov(pd.Series(b)) / pd.Series(a).rolling(w).var()).to_numpy()[w - 1:]
    np.testing.assert_allclose(R.regression(w, a * scale, b * scale), want, rtol=1e-9, atol=1e-12)
