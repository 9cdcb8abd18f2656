"""Rolling kernels against pandas `rolling`, bottleneck's `move_*` and the window-matrix formula.

Every kernel runs on 1e6 values with windows 5, 20 and 250 (the two-series kernels with windows 2
to 250, on prices and on returns; the variance and deviation on returns too, at windows 2 to 8,
each window on its own grid); each ratio is the peer's time divided by ours (above 1: we are
faster). The window-matrix formula materialises the windows, so it is
timed on 1e5 values (against our time on the same 1e5). Then a panel of 2000 dates x 800 stocks,
prices and returns, every kernel column by column against pandas on the whole frame
(`rolling().apply` on 16 columns, scaled to 800, for the kernels pandas has no method for).

Each ratio is printed twice, "all | one": ours on every core the pool has, and ours on one core
(OMP_NUM_THREADS=1). The peers run on one core either way. The engine runs one kernel call per
instrument on each core, so the one-core ratio is what a factor pays; the all-core one is what a
single long vector gets.

Goals, each checked on both (a ratio below its goal is starred and listed at the end):
  - bottleneck: sums and means 0.8x, deviations and variances 0.5x (every window exact and rounded
    once, which bottleneck's running sums are not), every other kernel it has 1x;
  - pandas on 1e6 values: covariance, correlation and regression 1x at every window;
  - pandas on the panel: every kernel 1x (ema against the same finite window by `np.convolve`).

The tables are printed for each processor copy of the window kernels this machine has (avx512,
avx2, baseline), or for the copies named on the command line: `bench_rolling.py avx2 baseline`.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from reference import rolling_ref as ref  # noqa: E402
from timing import best  # noqa: E402

try:
    import bottleneck as bn
except ImportError:  # the comparison is then left out
    bn = None

COPIES = ("avx512", "avx2", "baseline")


def use_copy(copy):
    """Makes this process run the window kernels' `copy` and returns zelvanto.rolling, or None when
    this machine or build has no such copy. The one place a copy is chosen."""
    import zelvanto.rolling as rolling
    if copy not in rolling._kernel_copies():
        return None
    rolling._use_kernel_copy(copy)
    return rolling


N, N_MATRIX = 1_000_000, 100_000
WINDOWS = (5, 20, 250)
CROSS_WINDOWS = (2, 5, 10, 20, 60, 250)  # where the roads of the two-series kernels change
SHORT_WINDOWS = (2, 3, 5, 8)  # the variance's short-window road
DATES, STOCKS, APPLY_COLS = 2000, 800, 16
PANEL_WINDOWS = (5, 20, 60, 250)


def bottleneck_goal(name):
    return 0.8 if name in ("sum", "ma") else 0.5 if name in ("std", "var") else 1.0


def data():
    """The vectors and panels, the same in every process."""
    rng = np.random.default_rng(0)
    x = 100.0 + np.cumsum(rng.normal(0.0, 1.0, N))
    y = 0.5 * x + rng.normal(0.0, 3.0, N)
    returns = rng.normal(0.0, 0.02, N)  # zero-mean: window sums near zero, unlike prices
    gappy = {"x+NaN": x.copy(), "ret+NaN": returns.copy()}  # suspended days: 2% NaN
    for v in gappy.values():
        v[rng.random(N) < 0.02] = np.nan
    ry = 0.5 * returns + rng.normal(0.0, 0.02, N)
    # the panel: prices (geometric walks) and returns, columns contiguous as the engine keeps them
    prng = np.random.default_rng(1)
    rets = prng.normal(0.0, 0.02, (DATES, STOCKS))
    panels = {"prices": np.asfortranarray(10.0 * np.exp(np.cumsum(rets, axis=0))), "returns": np.asfortranarray(rets)}
    panels2 = {k: np.asfortranarray(0.5 * v + prng.normal(0.0, 1.0, v.shape) * v.std()) for k, v in panels.items()}
    return dict(x=x, y=y, returns=returns, ry=ry, gappy=gappy, panels=panels, panels2=panels2)


def _weights(kind, w):
    if kind == "ema":
        a = 2.0 / (w + 1.0)
        return a * (1.0 - a) ** np.arange(w - 1, -1, -1.0)
    return 2.0 * np.arange(1.0, w + 1.0) / (w * (w + 1.0))


def _slope(v):
    pos = np.arange(v.size, dtype=float)
    pos -= pos.mean()
    return pos @ v / (pos @ pos) if v.size > 1 else np.nan


def _apply(make):
    """pandas' `apply` of make(w) to every window of the first APPLY_COLS columns: its time is
    scaled to the whole panel."""
    def peer(f, w):
        return f.iloc[:, :APPLY_COLS].rolling(w).apply(make(w), raw=True)
    peer.scale = STOCKS / APPLY_COLS
    return peer


def bn_move(name):
    return None if bn is None else (lambda v, w: getattr(bn, name)(v, w))


# name: (pandas, bottleneck, window matrix), each taking (values, window)
ONE = {
    "sum": (lambda v, w: v.rolling(w).sum(), bn_move("move_sum"), ref.sum_),
    "ma": (lambda v, w: v.rolling(w).mean(), bn_move("move_mean"), ref.ma),
    "std": (lambda v, w: v.rolling(w).std(ddof=0), bn_move("move_std"), ref.std),
    "var": (lambda v, w: v.rolling(w).var(ddof=0), bn_move("move_var"), ref.var),
    "ts_min": (lambda v, w: v.rolling(w).min(), bn_move("move_min"), ref.ts_min),
    "ts_max": (lambda v, w: v.rolling(w).max(), bn_move("move_max"), ref.ts_max),
    "ts_argmax": (None, bn_move("move_argmax"), ref.ts_argmax),
    "ts_argmin": (None, bn_move("move_argmin"), ref.ts_argmin),
    "ts_rank": (lambda v, w: v.rolling(w).rank(), bn_move("move_rank"), ref.ts_rank),
    "count": (lambda v, w: (v != 0).astype(float).rolling(w).sum(), None, ref.count),
    "product": (None, None, ref.product),
    "ema": (None, None, ref.ema),
    "wma": (None, None, ref.wma),
    "slope": (None, None, ref.slope),
    "zscore": (lambda v, w: (v - v.rolling(w).mean()) / v.rolling(w).std(ddof=0), None, ref.zscore),
    "skew": (lambda v, w: v.rolling(w).skew(), None, ref.skew_raw),
    "kurt": (lambda v, w: v.rolling(w).kurt(), None, ref.kurt_raw),
    "avedev": (None, None, ref.avedev),
}
# name: (pandas, window matrix), each taking (a, b, window)
TWO = {
    "covariance": (lambda a, b, w: a.rolling(w).cov(b, ddof=0), ref.covariance_raw),
    "correlation": (lambda a, b, w: a.rolling(w).corr(b), ref.correlation_raw),
    "regression": (lambda a, b, w: a.rolling(w).cov(b) / a.rolling(w).var(), ref.regression_raw),
}
# name: pandas on the frame (an `_apply` peer: on APPLY_COLS columns, scaled)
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


class Row:
    """One line of a table: our call (and on the matrix's shorter input) and the peers', each
    peer as (call, repeats, scale, goal or None)."""
    def __init__(self, key, label, w, ours, small=None, repeat=7, peers=()):
        self.key, self.label, self.w, self.ours, self.small, self.repeat = key, label, w, ours, small, repeat
        self.peers = peers


def rows(R, d):
    """Every row of the tables, in order: (table title, [Row])."""
    x, y, returns, ry = d["x"], d["y"], d["returns"], d["ry"]
    xm, ym = x[:N_MATRIX], y[:N_MATRIX]
    s, sy, sr, sry = pd.Series(x), pd.Series(y), pd.Series(returns), pd.Series(ry)
    out = []
    for name, (pd_f, bn_f, mat_f) in ONE.items():
        f = getattr(R, name)
        for w in WINDOWS:
            peers = [("pandas", pd_f and (lambda pd_f=pd_f, w=w: pd_f(s, w)), 3, 1.0, None),
                     ("bottleneck", bn_f and (lambda bn_f=bn_f, w=w: bn_f(x, w)), 7, 1.0, bottleneck_goal(name)),
                     ("matrix", lambda mat_f=mat_f, w=w: mat_f(xm, w), 1, 1.0, None)]
            out.append(Row(("one", name, w), name, w, lambda f=f, w=w: f(x, w), lambda f=f, w=w: f(xm, w),
                           peers=peers))
    for name in ("sum", "ma"):  # the same on zero-mean data, and with NaN
        f, bn_f = getattr(R, name), ONE[name][1]
        for label, v in [("ret", returns)] + list(d["gappy"].items()):
            for w in WINDOWS:
                peers = [("bottleneck", bn_f and (lambda bn_f=bn_f, v=v, w=w: bn_f(v, w)), 7, 1.0,
                          bottleneck_goal(name))]
                out.append(Row(("one", name, label, w), "{} ({})".format(name, label), w, lambda f=f, v=v, w=w: f(v, w),
                               peers=peers))
    for name in ("var", "std"):  # returns: the grid changes from one short window to the next
        f, bn_f = getattr(R, name), ONE[name][1]
        for w in SHORT_WINDOWS:
            peers = [("bottleneck", bn_f and (lambda bn_f=bn_f, w=w: bn_f(returns, w)), 7, 1.0, bottleneck_goal(name))]
            out.append(Row(("one", name, "ret", w), "{} (ret)".format(name), w, lambda f=f, w=w: f(returns, w),
                           peers=peers))
    for name, (pd_f, mat_f) in TWO.items():
        f = getattr(R, name)
        for label, a, b, sa, sb in (("", x, y, s, sy), (" (ret)", returns, ry, sr, sry)):
            for w in CROSS_WINDOWS:
                peers = [("pandas", lambda pd_f=pd_f, w=w, sa=sa, sb=sb: pd_f(sa, sb, w), 3, 1.0, 1.0)]
                small = None
                if not label:
                    peers.append(("matrix", lambda mat_f=mat_f, w=w: mat_f(w, xm, ym), 1, 1.0, None))
                    small = lambda f=f, w=w: f(w, xm, ym)  # noqa: E731
                out.append(Row(("two", name, label, w), name + label, w, lambda f=f, w=w, a=a, b=b: f(w, a, b), small,
                               peers=peers))
    tables = [("{:,} values".format(N), out)]
    panel = []
    frames = {k: pd.DataFrame(v) for k, v in d["panels"].items()}
    frames2 = {k: pd.DataFrame(v) for k, v in d["panels2"].items()}
    for name, pd_f in list(PANEL_ONE.items()) + list(PANEL_TWO.items()):
        f, two = getattr(R, name), name in PANEL_TWO
        for w in PANEL_WINDOWS:
            for kind, X in d["panels"].items():
                Y = d["panels2"][kind]
                if two:
                    ours = lambda f=f, w=w, X=X, Y=Y: [f(w, X[:, j], Y[:, j]) for j in range(STOCKS)]  # noqa: E731
                    peer = lambda pd_f=pd_f, w=w, kind=kind: pd_f(frames[kind], frames2[kind], w)  # noqa: E731
                else:
                    ours = lambda f=f, w=w, X=X: [f(X[:, j], w) for j in range(STOCKS)]  # noqa: E731
                    peer = lambda pd_f=pd_f, w=w, kind=kind: pd_f(frames[kind], w)  # noqa: E731
                panel.append(Row(("panel", name, kind, w), "{} ({})".format(name, kind), w, ours, repeat=3,
                                 peers=[("pandas", peer, 1, getattr(pd_f, "scale", 1.0), 1.0)]))
    tables.append(("panel of {} dates x {} stocks, column by column".format(DATES, STOCKS), panel))
    return tables


def time_ours(R, d):
    """Our times for every row: {key: [time, time on the matrix's input or None]}."""
    got = {}
    for _, table in rows(R, d):
        for r in table:
            got[json.dumps(r.key)] = [best(r.ours, r.repeat), best(r.small, r.repeat) if r.small else None]
    return got


def cell(ratio, goal):
    return "{:6.1f}x{}".format(ratio, "*" if goal is not None and ratio < goal else " ")


def pair(all_cores, one_core, goal):
    """'all | one' in 17 characters, a star after each ratio below the goal."""
    return "{}|{}".format(cell(all_cores, goal), cell(one_core, goal)).rstrip()


def report(R, d, one_core, copy):
    """The tables with every peer's ratio on all cores and on one core; returns what is below goal."""
    low = []
    for title, table in rows(R, d):
        peers = []
        for r in table:
            peers += [p[0] for p in r.peers if p[0] not in peers]
        print("\n{} ({} copy); ratios: peer / ours, all cores | one core".format(title, copy))
        print("{:22s} {:>6s} {:>17s}".format("kernel", "window", "ours ms all | one") +
              "".join(" {:>17s}".format(p) for p in peers) + "  goals")
        for r in table:
            t, ts = best(r.ours, r.repeat), best(r.small, r.repeat) if r.small else None
            t1, ts1 = one_core[json.dumps(r.key)]
            cells, goals = {}, []
            for name, call, repeat, scale, goal in r.peers:
                if call is None:
                    continue
                tp = best(call, repeat) * scale
                if name == "matrix":  # timed on the shorter input: ratios from our time on it
                    ra, r1 = tp / ts, tp / ts1
                else:
                    ra, r1 = tp / t, tp / t1
                cells[name] = pair(ra, r1, goal)
                if goal is not None:
                    goals.append("{} {:g}x".format(name, goal))
                    for cores, ratio in (("all cores", ra), ("one core", r1)):
                        if ratio < goal:
                            low.append((r.label, r.w, name, cores, ratio))
            print("{:22s} {:6d} {:8.2f} |{:7.2f}".format(r.label, r.w, t * 1e3, t1 * 1e3) +
                  "".join(" {:>17s}".format(cells.get(p, "-")) for p in peers) +
                  ("  " + ", ".join(goals) if goals else ""), flush=True)
    return low


# Values at the ends of the double range: near the largest double (running sums overflow), two
# of them among returns, and subnormals. Goal: each window O(1) or O(log w) whatever its values
# (a window's cost bounded by a constant, not by w): at w=5000 within 100x of the time on
# returns, whose windows take the fixed-point roads (a window costing w would be thousands).
N_EXTREME = 200_000
EXTREME_KERNELS = ("sum", "ma", "var", "std", "zscore", "skew", "kurt", "wma", "slope",
                   "covariance", "correlation", "regression")


def extremes(R):
    r = np.random.default_rng(5)
    plain = r.normal(0.0, 0.02, N_EXTREME)
    pair = plain.copy()
    pair[N_EXTREME // 2:N_EXTREME // 2 + 2] = 1.79e308
    nan_runs = plain.copy()  # suspensions: 200 days of every 1000
    for start in range(0, N_EXTREME, 1000):
        nan_runs[start:start + 200] = np.nan
    nan_alternate = plain.copy()
    nan_alternate[::2] = np.nan
    kinds = {"near max": r.uniform(-1.0, 1.0, N_EXTREME) * 1.79e308, "two at max": pair,
             "subnormal": r.normal(0.0, 1.0, N_EXTREME) * 2.0 ** -1060, "NaN runs": nan_runs,
             "NaN alt.": nan_alternate}
    print("\nextreme values ({} values, all cores)".format(N_EXTREME))
    print("{:12s} {:>11s} {:>9s} {:>10s} {:>11s}".format("kernel", "values", "w=20 ms", "w=5000 ms", "/ returns"))
    low = []
    for name in EXTREME_KERNELS:
        f = getattr(R, name)
        run = (lambda v, w: f(w, v, v[::-1].copy())) if name in TWO else f
        on_returns = best(lambda: run(plain, 5000), 3)
        for kind, v in kinds.items():
            short, long_ = best(lambda: run(v, 20), 3), best(lambda: run(v, 5000), 3)
            print("{:12s} {:>11s} {:9.2f} {:10.2f} {:10.1f}x".format(name, kind, short * 1e3, long_ * 1e3,
                                                                     long_ / on_returns))
            if long_ / on_returns > 100.0:
                low.append((name + " on " + kind, 5000, "its time on returns (100x at most)", "all cores",
                            long_ / on_returns))
    return low + ema_subnormals(R)


# ema reduces each window from its values (O(w) a window whatever they are); on subnormals every
# product and sum is one the processor finishes slowly. Its time there, over its time on returns,
# at w=5000, as folds.hpp states it per copy: listed when 25% above the statement.
EMA_SUBNORMAL_STATED = {"baseline": 150.0, "avx2": 165.0, "avx512": 90.0}


def ema_subnormals(R):
    r = np.random.default_rng(6)
    plain, tiny = r.normal(0.0, 0.02, 20_000), r.normal(0.0, 1.0, 20_000) * 2.0 ** -1060
    ratio = best(lambda: R.ema(tiny, 5000), 3) / best(lambda: R.ema(plain, 5000), 3)
    stated = EMA_SUBNORMAL_STATED[R._kernel_copy()]
    print("ema on subnormals, w=5000: {:.1f}x its time on returns (stated {:g}x)".format(ratio, stated))
    return [("ema on subnormal", 5000, "its stated {:g}x on returns".format(stated), "all cores", ratio)] \
        if ratio > 1.25 * stated else []


def pool_threads():
    """The threads the kernels' pool starts here, as it counts them: OMP_NUM_THREADS when set, else
    the cores this process may run on; never more than the machine's."""
    asked = os.environ.get("OMP_NUM_THREADS", "").split(",")[0]
    cores = len(os.sched_getaffinity(0))
    return min(int(asked), os.cpu_count()) if asked.isdigit() and int(asked) > 0 else cores


def child(copy, mode, path):
    """One copy in this process: with mode "one", our times on one core written to path; with mode
    "all", the tables, with the one-core times read from path."""
    R = use_copy(copy)
    if R is None:
        print("not run: this machine has no {} copy".format(copy))
        return 3
    d = data()
    if mode == "one":
        with open(path, "w") as f:
            json.dump(time_ours(R, d), f)
        return 0
    assert R._kernel_copy() == copy
    with open(path) as f:
        one_core = json.load(f)
    print("window kernels: the {} copy; all cores: {} threads; one core: OMP_NUM_THREADS=1".format(
        copy, pool_threads()))
    low = report(R, d, one_core, copy)
    low += extremes(R)
    if low:
        print("\nbelow goal ({} copy):".format(copy))
        for label, w, peer, cores, r in low:
            print("  {} w={} vs {}, {}: {:.2f}x".format(label, w, peer, cores, r))
    return 0


def main(copies):
    failed = False
    for copy in copies:
        print("\n" + "=" * 30 + " window kernels: {} copy ".format(copy) + "=" * 30, flush=True)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "one_core.json")
            env = dict(os.environ, OMP_NUM_THREADS="1")
            done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", copy, "one", path], env=env)
            if done.returncode == 3:  # the copy is missing here: said so
                continue
            if done.returncode != 0 or subprocess.run(
                    [sys.executable, os.path.abspath(__file__), "--child", copy, "all", path]).returncode:
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        sys.exit(child(*sys.argv[2:5]))
    unknown = [c for c in sys.argv[1:] if c not in COPIES]
    if unknown:
        sys.exit("bench_rolling.py: copies are {}, got {}".format(", ".join(COPIES), ", ".join(unknown)))
    sys.exit(main(sys.argv[1:] or COPIES))
