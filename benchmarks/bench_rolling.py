"""Rolling kernels against pandas `rolling`, bottleneck's `move_*` and the window-matrix formula.

Every kernel runs on 1e6 values with windows 5, 20 and 250; each column is the peer's time
divided by ours (above 1: we are faster). The window-matrix formula materialises the windows, so
it is timed on 1e5 values (against our time on the same 1e5).

Then a panel of 2000 dates x 800 stocks, prices and returns, every kernel column by column on one
core against pandas on the whole frame (`rolling().apply` on 16 columns, scaled to 800, for the
kernels pandas has no method for).

Goals: sums and means at least 0.8x bottleneck's speed, with and without NaN; deviations and
variances at least half its speed (every window is exact and rounded once, which bottleneck's
running sums are not); the other bottleneck kernels at least its speed; every kernel faster than
pandas on the panel (ema against the same finite window by `np.convolve`).

The tables are printed once for each processor copy of the window kernels this machine has
(ZELVANTO_KERNELS=avx512, avx2, baseline: one process each); with ZELVANTO_KERNELS set, for that
copy only.
"""
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import zelvanto.rolling as R  # noqa: E402
from reference import rolling_ref as ref  # noqa: E402
from timing import best as _best  # noqa: E402


def best(func, repeat=7):
    return _best(func, repeat)

try:
    import bottleneck as bn
except ImportError:  # the comparison is then left out
    bn = None

N, N_MATRIX = 1_000_000, 100_000
WINDOWS = (5, 20, 250)


# Best of several runs: the machine may be shared, and the fastest run is the least disturbed.


rng = np.random.default_rng(0)
x = 100.0 + np.cumsum(rng.normal(0.0, 1.0, N))
y = 0.5 * x + rng.normal(0.0, 3.0, N)
returns = rng.normal(0.0, 0.02, N)  # zero-mean: window sums near zero, unlike prices
gappy = {"x+NaN": x.copy(), "ret+NaN": returns.copy()}  # suspended days: 2% NaN
for _v in gappy.values():
    _v[rng.random(N) < 0.02] = np.nan
s, sy = pd.Series(x), pd.Series(y)
xm, ym = x[:N_MATRIX], y[:N_MATRIX]


def bn_move(name):
    return None if bn is None else (lambda v, w: getattr(bn, name)(v, w))


# name: (our call, pandas, bottleneck, window-matrix), each taking (values, window)
ONE = {
    "sum": (R.sum, lambda v, w: v.rolling(w).sum(), bn_move("move_sum"), ref.sum_),
    "ma": (R.ma, lambda v, w: v.rolling(w).mean(), bn_move("move_mean"), ref.ma),
    "std": (R.std, lambda v, w: v.rolling(w).std(ddof=0), bn_move("move_std"), ref.std),
    "var": (R.var, lambda v, w: v.rolling(w).var(ddof=0), bn_move("move_var"), ref.var),
    "ts_min": (R.ts_min, lambda v, w: v.rolling(w).min(), bn_move("move_min"), ref.ts_min),
    "ts_max": (R.ts_max, lambda v, w: v.rolling(w).max(), bn_move("move_max"), ref.ts_max),
    "ts_argmax": (R.ts_argmax, None, bn_move("move_argmax"), ref.ts_argmax),
    "ts_argmin": (R.ts_argmin, None, bn_move("move_argmin"), ref.ts_argmin),
    "ts_rank": (R.ts_rank, lambda v, w: v.rolling(w).rank(), bn_move("move_rank"), ref.ts_rank),
    "count": (R.count, lambda v, w: (v != 0).astype(float).rolling(w).sum(), None, ref.count),
    "product": (R.product, None, None, ref.product),
    "ema": (R.ema, None, None, ref.ema),
    "wma": (R.wma, None, None, ref.wma),
    "slope": (R.slope, None, None, ref.slope),
    "zscore": (R.zscore, lambda v, w: (v - v.rolling(w).mean()) / v.rolling(w).std(ddof=0), None, ref.zscore),
    "skew": (R.skew, lambda v, w: v.rolling(w).skew(), None, ref.skew_raw),
    "kurt": (R.kurt, lambda v, w: v.rolling(w).kurt(), None, ref.kurt_raw),
    "avedev": (R.avedev, None, None, ref.avedev),
}
TWO = {
    "covariance": (R.covariance, lambda a, b, w: a.rolling(w).cov(b, ddof=0), ref.covariance_raw),
    "correlation": (R.correlation, lambda a, b, w: a.rolling(w).corr(b), ref.correlation_raw),
    "regression": (R.regression, lambda a, b, w: a.rolling(w).cov(b) / a.rolling(w).var(), ref.regression_raw),
}


def bottleneck_goal(name):
    return 0.8 if name in ("sum", "ma") else 0.5 if name in ("std", "var") else 1.0


# The panel: prices (geometric walks) and returns, 2000 dates x 800 stocks, columns contiguous as
# the engine keeps them.
DATES, STOCKS, APPLY_COLS = 2000, 800, 16
PANEL_WINDOWS = (5, 20, 60, 250)
prng = np.random.default_rng(1)
rets = prng.normal(0.0, 0.02, (DATES, STOCKS))
PANELS = {"prices": np.asfortranarray(10.0 * np.exp(np.cumsum(rets, axis=0))), "returns": np.asfortranarray(rets)}
PANELS2 = {k: np.asfortranarray(0.5 * v + prng.normal(0.0, 1.0, v.shape) * v.std()) for k, v in PANELS.items()}


def _apply(make):
    """pandas' `apply` of make(w) to every window of the first APPLY_COLS columns: its time is
    scaled to the whole panel."""
    def peer(f, w):
        return f.iloc[:, :APPLY_COLS].rolling(w).apply(make(w), raw=True)
    peer.scale = STOCKS / APPLY_COLS
    return peer


def _weights(kind, w):
    if kind == "ema":
        a = 2.0 / (w + 1.0)
        return a * (1.0 - a) ** np.arange(w - 1, -1, -1.0)
    return 2.0 * np.arange(1.0, w + 1.0) / (w * (w + 1.0))


def _slope(v):
    pos = np.arange(v.size, dtype=float)
    pos -= pos.mean()
    return pos @ v / (pos @ pos) if v.size > 1 else np.nan


# name: pandas on the frame (None: by `apply` on APPLY_COLS columns)
PANEL_ONE = {
    "sum": lambda f, w: f.rolling(w).sum(), "ma": lambda f, w: f.rolling(w).mean(),
    "std": lambda f, w: f.rolling(w).std(ddof=0), "var": lambda f, w: f.rolling(w).var(ddof=0),
    "ts_min": lambda f, w: f.rolling(w).min(), "ts_max": lambda f, w: f.rolling(w).max(),
    "ts_argmax": _apply(lambda w: np.argmax), "ts_argmin": _apply(lambda w: np.argmin),
    "ts_rank": lambda f, w: f.rolling(w).rank(), "count": lambda f, w: (f != 0).rolling(w).sum(),
    "product": _apply(lambda w: np.prod),
    "ema": lambda f, w: [np.convolve(f.values[:, j], _weights("ema", w)[::-1], "valid") for j in range(STOCKS)],
    "wma": _apply(lambda w: _weights("wma", w).__rmatmul__),
    "slope": _apply(lambda w: _slope),
    "zscore": lambda f, w: (f - f.rolling(w).mean()) / f.rolling(w).std(ddof=0),
    "skew": lambda f, w: f.rolling(w).skew(), "kurt": lambda f, w: f.rolling(w).kurt(),
    "avedev": _apply(lambda w: lambda v: np.abs(v - v.mean()).mean()),
}
PANEL_TWO = {
    "covariance": lambda f, g, w: f.rolling(w).cov(g, ddof=0), "correlation": lambda f, g, w: f.rolling(w).corr(g),
    "regression": lambda f, g, w: f.rolling(w).cov(g) / f.rolling(w).var(),
}


def panel():
    """Every kernel over the panel's columns against pandas on the frame; returns what is below 1x."""
    print("\npanel of {} dates x {} stocks, column by column on one core (pandas / ours)".format(DATES, STOCKS))
    print("{:12s} {:>6s}".format("kernel", "window") + "".join(
        " {:>10s} {:>8s}".format(k + " ms", "pandas") for k in PANELS))
    low = []
    frames = {k: pd.DataFrame(v) for k, v in PANELS.items()}
    frames2 = {k: pd.DataFrame(v) for k, v in PANELS2.items()}
    rows = [(name, pd_f, False) for name, pd_f in PANEL_ONE.items()]
    rows += [(name, pd_f, True) for name, pd_f in PANEL_TWO.items()]
    for name, pd_f, two in rows:
        f = getattr(R, name)
        for w in PANEL_WINDOWS:
            cells = []
            for kind, X in PANELS.items():
                Y = PANELS2[kind]
                if two:
                    t = best(lambda: [f(w, X[:, j], Y[:, j]) for j in range(STOCKS)], 3)
                    tp = best(lambda: pd_f(frames[kind], frames2[kind], w), 1)
                else:
                    t = best(lambda: [f(X[:, j], w) for j in range(STOCKS)], 3)
                    tp = best(lambda: pd_f(frames[kind], w), 1) * getattr(pd_f, "scale", 1.0)
                cells.append(" {:10.1f} {:7.1f}x".format(t * 1e3, tp / t))
                if tp / t < 1.0:
                    low.append((name + " on the " + kind + " panel", w, "pandas", tp / t))
            print("{:12s} {:6d}".format(name, w) + "".join(cells))
    return low


def ratio(peer, ours):
    return "{:8.1f}x".format(peer / ours) if peer is not None else "        -"


def main():
    print("{:12s} {:>6s} {:>10s} {:>9s} {:>9s} {:>9s}".format("kernel", "window", "ours (ms)", "pandas",
                                                            "bottleneck", "matrix"))
    low = []
    for name, (ours, pd_f, bn_f, mat_f) in ONE.items():
        for w in WINDOWS:
            t = best(lambda: ours(x, w))
            tp = best(lambda: pd_f(s, w), 3) if pd_f else None
            tb = best(lambda: bn_f(x, w)) if bn_f else None
            tm = best(lambda: mat_f(xm, w), 1) / best(lambda: ours(xm, w)) * t if mat_f else None
            print("{:12s} {:6d} {:10.2f} {} {} {}".format(name, w, t * 1e3, ratio(tp, t), ratio(tb, t), ratio(tm, t)))
            if tb is not None and tb / t < bottleneck_goal(name):
                low.append((name, w, "bottleneck", tb / t))
    for name in ("sum", "ma"):  # the same on zero-mean data, and with NaN
        ours, bn_f = ONE[name][0], ONE[name][2]
        for label, v in [("ret", returns)] + list(gappy.items()):
            for w in WINDOWS:
                t = best(lambda: ours(v, w))
                tb = best(lambda: bn_f(v, w)) if bn_f else None
                print("{:12s} {:6d} {:10.2f} {:>9s} {} {:>9s}".format(name + " (" + label + ")", w, t * 1e3, "",
                                                                     ratio(tb, t), ""))
                if tb is not None and tb / t < bottleneck_goal(name):
                    low.append((name + " on " + label, w, "bottleneck", tb / t))
    for name, (ours, pd_f, mat_f) in TWO.items():
        for w in WINDOWS:
            t = best(lambda: ours(w, x, y))
            tp = best(lambda: pd_f(s, sy, w), 3)
            tm = best(lambda: mat_f(w, xm, ym), 1) / best(lambda: ours(w, xm, ym)) * t
            print("{:12s} {:6d} {:10.2f} {} {} {}".format(name, w, t * 1e3, ratio(tp, t), ratio(None, t),
                                                         ratio(tm, t)))
    low += panel()
    low += extremes()
    if low:
        print("\nbelow goal:")
        for name, w, peer, r in low:
            print("  {} w={} vs {}: {:.2f}x".format(name, w, peer, r))


# Values at the ends of the double range: near the largest double (running sums overflow), two
# of them among returns, and subnormals. Goal: each window O(1) or O(log w) whatever its values
# (a window's cost bounded by a constant, not by w): at w=5000 within 100x of the time on
# returns, whose windows take the fixed-point roads (a window costing w would be thousands).
N_EXTREME = 200_000
EXTREME_KERNELS = ("sum", "ma", "var", "std", "zscore", "skew", "kurt", "wma", "slope",
                   "covariance", "correlation", "regression")


def extremes():
    r = np.random.default_rng(5)
    plain = r.normal(0.0, 0.02, N_EXTREME)
    pair = plain.copy()
    pair[N_EXTREME // 2:N_EXTREME // 2 + 2] = 1.79e308
    kinds = {"near max": r.uniform(-1.0, 1.0, N_EXTREME) * 1.79e308, "two at max": pair,
             "subnormal": r.normal(0.0, 1.0, N_EXTREME) * 2.0 ** -1060}
    print("\nextreme values ({} values, one call on every core)".format(N_EXTREME))
    print("{:12s} {:>11s} {:>9s} {:>10s} {:>11s} {:>11s}".format("kernel", "values", "w=20 ms", "w=5000 ms",
                                                                 "5000 / 20", "/ returns"))
    low = []
    for name in EXTREME_KERNELS:
        f = getattr(R, name)
        run = (lambda v, w: f(w, v, v[::-1].copy())) if name in TWO else f
        on_returns = best(lambda: run(plain, 5000), 3)
        for kind, v in kinds.items():
            short, long_ = best(lambda: run(v, 20), 3), best(lambda: run(v, 5000), 3)
            print("{:12s} {:>11s} {:9.2f} {:10.2f} {:10.1f}x {:10.1f}x".format(
                name, kind, short * 1e3, long_ * 1e3, long_ / short, long_ / on_returns))
            if long_ / on_returns > 100.0:
                low.append((name + " on " + kind, 5000, "its time on returns (100x at most)", long_ / on_returns))
    return low


COPIES = ("avx512", "avx2", "baseline")


def each_copy():
    """The tables once per processor copy, each in a process of its own (the copy is chosen when
    the module loads); a copy the machine lacks is reported and left out."""
    failed = False
    for copy in COPIES:
        print("\n" + "=" * 30 + " window kernels: {} copy ".format(copy) + "=" * 30, flush=True)
        env = dict(os.environ, ZELVANTO_KERNELS=copy)
        done = subprocess.run([sys.executable, os.path.abspath(__file__)], env=env, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            if "ZELVANTO_KERNELS" in done.stderr and "no '" in done.stderr:
                print("not run: this machine has no {} copy".format(copy))
                continue
            sys.stderr.write(done.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    if os.environ.get("ZELVANTO_KERNELS"):
        print("window kernels: the {} copy".format(R._kernel_copy()))
        main()
    else:
        sys.exit(each_copy())
