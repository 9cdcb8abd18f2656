"""All 101 formulaic alphas through execute_factor, in two parts (each its own process):

1. The demo market (800 stocks, 2023-2025, through korvane itself): the whole set's time (goal:
   under a third of 14.5 s on 8 cores), and the slowest alpha on one core (`taskset -c 0`)
   against all the cores the process may use (goal: 0.4 x the cores, up to 8).
2. A scripted client of N_IDS x N_DAYS (default 3000 x 2000; `python bench_alphas.py scripted
   1000 500`): total and per-alpha time and peak memory, and a dozen alphas against a
   vectorised pandas implementation of their formulas, on the same client answers."""
import os
import shutil
import subprocess
import sys

PART = sys.argv[1] if len(sys.argv) > 1 else None
if PART is None:  # both parts, each in a process of its own (the scripted one replaces korvane)
    for part in ("demo", "scripted"):
        if subprocess.call([sys.executable, __file__, part]) != 0:
            sys.exit(1)
    sys.exit(0)
if PART not in ("demo", "scripted", "one"):
    sys.exit("usage: bench_alphas.py [demo | scripted [N_IDS N_DAYS] | one ALPHA]")

if PART in ("demo", "one"):
    import contextlib
    import io
    import time
    import warnings

    import korvane
    from timing import best
    from zelvanto.engine_v2 import execute_factor

    with contextlib.redirect_stdout(io.StringIO()):
        from zelvanto import quenmar
    warnings.simplefilter("ignore")
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    START, END = "2023-01-03", "2025-12-31"

    def run(alpha):
        with contextlib.redirect_stdout(io.StringIO()):
            return execute_factor(alpha, ids, START, END)

    if PART == "one":  # one alpha, best of 3, for the per-core comparison below
        alpha = quenmar.ALPHAS()[sys.argv[2]]
        run(alpha)
        print(best(lambda: run(alpha), 3))
        sys.exit(0)

    cores = len(os.sched_getaffinity(0))
    print("demo market: {} stocks, {} to {}, {} cores".format(len(ids), START, END, cores))
    times = {}
    for name, alpha in quenmar.ALPHAS().items():  # first use: builds the store's in-memory columns
        run(alpha)
        break
    t_all = time.perf_counter()
    for name, alpha in quenmar.ALPHAS().items():
        t0 = time.perf_counter()
        run(alpha)
        times[name] = time.perf_counter() - t0
    total = time.perf_counter() - t_all
    print("  all 101 alphas: {:.2f} s (goal: under {:.2f} s, a third of 14.5 s)".format(total, 14.5 / 3))
    # The slowest alpha of a second pass as well: in the first, an alpha early in the set also
    # pays for the store's first reads of its fields, which says nothing of its own work.
    for name, alpha in quenmar.ALPHAS().items():
        t0 = time.perf_counter()
        run(alpha)
        times[name] = min(times[name], time.perf_counter() - t0)
    slowest = max(times, key=times.get)
    if shutil.which("taskset") is None:
        print("  taskset is missing: no per-core comparison")
        sys.exit(0)
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}

    def timed(prefix):
        out = subprocess.run(prefix + [sys.executable, __file__, "one", slowest], capture_output=True, text=True,
                             env=env, check=True).stdout
        return float(out.strip().splitlines()[-1])
    # Each side is the best of 3 warm runs in a process of its own; the two sides take turns,
    # twice, so a passing load on the shared machine does not fall on one side only.
    one, many = float("inf"), float("inf")
    for _ in range(2):
        one, many = min(one, timed(["taskset", "-c", "0"])), min(many, timed([]))
    print("  {} (the slowest): one core {:.2f} s, {} cores {:.2f} s: {:.2f}x (goal: {:.1f}x)".format(
        slowest, one, cores, many, one / many, 0.4 * min(cores, 8)))
    sys.exit(0)

import contextlib
import io
import resource
import time
import types
import warnings

import numpy as np
import pandas as pd

N_IDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
N_DAYS = int(sys.argv[3]) if len(sys.argv) > 3 else 2000

rng = np.random.default_rng(7)
dates = pd.bdate_range("2015-01-05", periods=N_DAYS)
ids = ["{:06d}.XSHE".format(i) for i in range(N_IDS)]
shape = (N_DAYS, N_IDS)
close = np.round(10 * np.exp(np.cumsum(rng.normal(0, 0.02, shape), axis=0)), 2)
open_ = np.round(close * (1 + rng.normal(0, 0.005, shape)), 2)
high = np.maximum(open_, close) * (1 + np.abs(rng.normal(0, 0.01, shape)))
low = np.minimum(open_, close) * (1 - np.abs(rng.normal(0, 0.01, shape)))
volume = rng.integers(1_000, 1_000_000, shape).astype(float)
wide = {"open": open_, "close": close, "high": high, "low": low, "volume": volume,
        "total_turnover": volume * (high + low) / 2}
index = pd.MultiIndex.from_product([ids, dates], names=["order_book_id", "date"])
prices = pd.DataFrame({k: v.T.ravel() for k, v in wide.items()}, index=index)
market_cap = pd.DataFrame({"market_cap": (close * 1e8).T.ravel()}, index=index)
industries = pd.DataFrame({"first_industry_name": ["industry{}".format(i % 28) for i in range(N_IDS)]},
                          index=pd.Index(ids, name="order_book_id"))

client = types.ModuleType("korvane")
client.get_trading_dates = lambda s, e: list(dates[(dates >= pd.Timestamp(s)) & (dates <= pd.Timestamp(e))])
client.get_latest_trading_date = lambda: dates[-1] + pd.offsets.BDay(1)
client.get_previous_trading_date = lambda d: dates[dates < pd.Timestamp(d)][-1]
client.get_next_trading_date = lambda d: dates[dates > pd.Timestamp(d)][0]
client.trading_date_offset = lambda d, n: dates[max(dates.searchsorted(pd.Timestamp(d)) + n, 0)]
client.all_instruments = lambda t=None, date=None: pd.DataFrame({"order_book_id": ids})
client.index_components = lambda *a, **k: None
client.get_price = lambda order_book_ids, start, end, frequency="1d", adjust_type="post", fields=None, \
    expect_df=True: prices[list(fields)].copy()
client.get_factor = lambda order_book_ids, field, start, end, universe=None, expect_df=True: market_cap.copy()
client.get_instrument_industry = lambda order_book_ids, source="citics_2019", date=None: \
    industries.reindex(order_book_ids)
sys.modules["korvane"] = client

from zelvanto.engine_v2 import execute_factor  # noqa: E402

with contextlib.redirect_stdout(io.StringIO()):
    from zelvanto import quenmar  # noqa: E402

start, end = dates[0], dates[-1]


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run(alpha):
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        return execute_factor(alpha, ids, start, end)


# -------------------------------------------------------------------------------------------
# The whole set
print("{} instruments x {} days".format(N_IDS, N_DAYS))
times = {}
t_all = time.perf_counter()
for name, alpha in quenmar.ALPHAS().items():
    t0 = time.perf_counter()
    run(alpha)
    times[name.replace("WorldQuant_", "")] = time.perf_counter() - t0
total = time.perf_counter() - t_all
print("all 101 alphas: {:.1f} s (mean {:.2f} s, slowest {}: {:.2f} s), peak RSS {:.0f} MB".format(
    total, total / 101, max(times, key=times.get), max(times.values()), peak_mb()))
print("slowest five:", ", ".join("{} {:.2f} s".format(k, v) for k, v in
                                  sorted(times.items(), key=lambda kv: -kv[1])[:5]))

# -------------------------------------------------------------------------------------------
# A dozen alphas in vectorised pandas over wide frames (no suspensions in this market). Like
# the engine, each reads its prices from the client's answer and reshapes them first.
O = C = H = L = V = VWAP = RET = None


def load(fields):
    """Only the fields the alpha reads, as the engine loads only its leaves."""
    global O, C, H, L, V, VWAP, RET
    answer = client.get_price(ids, start, end, frequency="1d", adjust_type="post_volume",
                              fields=fields, expect_df=True)
    F = {k: answer[k].unstack("order_book_id") for k in fields}
    O, C, H, L, V = (F.get(k) for k in ("open", "close", "high", "low", "volume"))
    VWAP = F["total_turnover"] / V if "total_turnover" in F else None
    RET = (C - C.shift(1)) / C.shift(1) if C is not None else None


FIELDS = {
    "alpha001": ["close"], "alpha003": ["open", "volume"], "alpha006": ["open", "volume"],
    "alpha012": ["close", "volume"], "alpha013": ["close", "volume"], "alpha023": ["high"],
    "alpha028": ["high", "low", "close", "volume"], "alpha033": ["open", "close"],
    "alpha040": ["high", "volume"], "alpha041": ["high", "low", "total_turnover", "volume"],
    "alpha054": ["open", "close", "high", "low"], "alpha101": ["open", "close", "high", "low"],
}


def rank(df):
    return df.rank(axis=1, pct=True)


def corr(a, b, n):
    return a.rolling(n).corr(b)


def cov(a, b, n):
    return a.rolling(n).cov(b, ddof=0)


def decay(df, n):
    w = np.arange(1, n + 1, dtype=float)
    return df.rolling(n).apply(lambda x: (x * w).sum() / w.sum(), raw=True, engine="cython")


PANDAS = {
    "alpha001": lambda: rank((np.sign(x := RET.rolling(20).std(ddof=0).where(RET < 0, C)) * x.abs() ** 2.0)
                             .rolling(5).apply(np.argmax, raw=True)) - 0.5,
    "alpha003": lambda: -1 * corr(rank(O), rank(V), 10),
    "alpha006": lambda: -1 * corr(O, V, 10),
    "alpha012": lambda: np.sign(V.diff()) * (-1 * (C - C.shift(1))),
    "alpha013": lambda: -1 * rank(cov(rank(C), rank(V), 5)),
    "alpha023": lambda: (-1 * (H - H.shift(2))).where(H.rolling(20).sum() / 20 < H, 0),
    "alpha028": lambda: (lambda x: x.div(x.abs().sum(axis=1), axis=0))(
        corr(V.rolling(20).mean(), L, 5) + (H + L) / 2 - C),
    "alpha033": lambda: rank(-1 * ((1 - O / C) ** 1)),
    "alpha040": lambda: (-1 * rank(H.rolling(10).std(ddof=0))) * corr(H, V, 10),
    "alpha041": lambda: (H * L) ** 0.5 - VWAP,
    "alpha054": lambda: (-1 * ((L - C) * O ** 5)) / ((L - H) * C ** 5),
    "alpha101": lambda: (C - O) / ((H - L) + 0.001),
}
t_ours = t_pd = 0.0
for name, fn in PANDAS.items():
    t0 = time.perf_counter()
    run(getattr(quenmar, name))
    t1 = time.perf_counter()
    load(FIELDS[name])
    fn()
    t2 = time.perf_counter()
    t_ours += t1 - t0
    t_pd += t2 - t1
    print("  {}: zelvanto {:.3f} s, pandas {:.3f} s, ratio {:.1f}x".format(name, t1 - t0, t2 - t1,
                                                                          (t2 - t1) / (t1 - t0)))
print("dozen alphas: zelvanto {:.2f} s, pandas (load + compute) {:.2f} s: {:.1f}x faster (goal: 5x)".format(
    t_ours, t_pd, t_pd / t_ours))
