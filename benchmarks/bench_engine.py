"""execute_factor against vectorised pandas, in two parts (each its own process):

1. The demo market (800 stocks, 2023-2025, through korvane itself): end to end for a simple
   momentum and alpha 101 (goal: 5x), and the walk alone on loaded frames against pandas
   computing the same expressions on loaded frames (goal: 1x).
2. Six expressions (element-wise, REF and cross-sectional nodes) over 3000 instruments x 2000
   days from a scripted client, with where the engine's time goes (loading, the walk on loaded
   contexts, the cross-sectional kernels), each part timed on its own."""
import subprocess
import sys

PART = sys.argv[1] if len(sys.argv) > 1 else None
if PART not in (None, "demo", "scripted"):
    sys.exit("usage: bench_engine.py [demo|scripted]")
if PART is None:  # both parts, each in a process of its own (the scripted one replaces korvane)
    for part in ("demo", "scripted"):
        if subprocess.call([sys.executable, __file__, part]) != 0:
            sys.exit(1)
    sys.exit(0)

if PART == "demo":
    import contextlib
    import io
    import warnings

    import numpy as np
    import pandas as pd

    import korvane
    from peers import pandas_price_frames
    from timing import best
    from zelvanto import Factor
    from zelvanto.engine_v2 import execute_factor, mirkalo, narveth
    from zelvanto.func import REF
    from zelvanto.utils import get_leaves

    with contextlib.redirect_stdout(io.StringIO()):
        from zelvanto import quenmar
    warnings.simplefilter("ignore")
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    START, END = pd.Timestamp("2023-01-03"), pd.Timestamp("2025-12-31")
    C = Factor("close")
    cases = {"momentum C / REF(C, 20) - 1": (C / REF(C, 20) - 1, ["close"], 20),
             "alpha 101": (quenmar.alpha101, ["open", "close", "high", "low"], 0)}

    def pandas_load(fields, lag):
        """Wide frames of the client's own answer, values on tradable days only."""
        return pandas_price_frames(korvane, ids, START, END, fields, lag)

    def pandas_compute(name, w):
        if name.startswith("momentum"):
            s = w["close"].stack().dropna()  # tradable days only: REF counts an instrument's own days
            lagged = s.groupby(level=1).shift(20).unstack().reindex_like(w["close"])
            return (w["close"] / lagged - 1).loc[START:]
        return ((w["close"] - w["open"]) / ((w["high"] - w["low"]) + 0.001)).loc[START:]

    print("demo market: {} stocks, {} to {} (best of 5, warm)".format(len(ids), START.date(), END.date()))
    for name, (factor, fields, lag) in cases.items():
        got = execute_factor(factor, ids, START, END)
        expected = pandas_compute(name, pandas_load(fields, lag)).reindex(columns=got.columns)
        assert np.allclose(got.to_numpy(), expected.to_numpy(), equal_nan=True, rtol=1e-12), name
        t_engine = best(lambda: execute_factor(factor, ids, START, END), 5)
        t_pandas = best(lambda: pandas_compute(name, pandas_load(fields, lag)), 5)
        # the walk alone, on a context whose frames are loaded, against pandas on loaded frames
        load_start = korvane.trading_date_offset(START, -lag) if lag else START
        ctx = mirkalo.ThreadingMirkalo(get_leaves(factor), ids, load_start, END)
        narveth._exec_factor(factor, ids, ctx)
        t_walk = best(lambda: narveth._exec_factor(factor, ids, ctx), 5)
        frames = pandas_load(fields, lag)
        t_compute = best(lambda: pandas_compute(name, frames), 5)
        print("  {}: execute_factor {:.1f} ms, pandas (load + compute) {:.1f} ms: {:.1f}x (goal: 5x)".format(
            name, t_engine * 1e3, t_pandas * 1e3, t_pandas / t_engine))
        print("  {}: walk {:.1f} ms, pandas compute on loaded frames {:.1f} ms: {:.1f}x (goal: 1x)".format(
            name, t_walk * 1e3, t_compute * 1e3, t_compute / t_walk))
    sys.exit(0)

import time
import types

import numpy as np
import pandas as pd

N_IDS, N_DAYS = 3000, 2000

rng = np.random.default_rng(1)
dates = pd.bdate_range("2015-01-05", periods=N_DAYS)
ids = ["{:06d}.XSHE".format(i) for i in range(N_IDS)]
shape = (N_DAYS, N_IDS)
close = 10 * np.exp(np.cumsum(rng.normal(0, 0.02, shape), axis=0))
wide = {
    "close": close,
    "open": close * (1 + rng.normal(0, 0.005, shape)),
    "high": close * 1.02,
    "low": close * 0.98,
    "volume": rng.integers(1, 10_000, shape).astype(float),
}
present = rng.random(shape) > 0.03  # suspended pairs have no row
present[: N_DAYS // 4, : N_IDS // 10] = False  # late listings
rows = np.nonzero(present.T.ravel())[0]
long_index = pd.MultiIndex.from_arrays(
    [np.repeat(np.array(ids, dtype=object), N_DAYS)[rows], np.tile(dates.to_numpy(), N_IDS)[rows]],
    names=["order_book_id", "date"])
prices = pd.DataFrame({k: v.T.ravel()[rows] for k, v in wide.items()}, index=long_index)
market_cap = pd.DataFrame({"market_cap": (close * 1e8).T.ravel()}, index=pd.MultiIndex.from_product(
    [ids, dates], names=["order_book_id", "date"]))


# The client: answers from the tables above (a copy each time, as a real client would).
client = types.ModuleType("korvane")
client.get_trading_dates = lambda s, e: list(dates[(dates >= s) & (dates <= e)])
client.get_latest_trading_date = lambda: dates[-1]
client.get_previous_trading_date = lambda d: dates[dates < d][-1]
client.trading_date_offset = lambda d, n: dates[max(dates.searchsorted(d) + n, 0)]
client.all_instruments = lambda t, date=None: pd.DataFrame({"order_book_id": ids})
client.index_components = lambda *a, **k: None


def get_price(order_book_ids, start, end, frequency="1d", adjust_type="post", fields=None, expect_df=True):
    if isinstance(order_book_ids, str):  # the end-date probe: that day's volume is published
        return pd.Series([1.0], index=[pd.Timestamp(start)], name="volume")
    return prices[list(fields)].copy()


def get_factor(order_book_ids, field, start, end, universe=None, expect_df=True):
    return market_cap.copy()


client_time = [0.0]  # time spent inside the client's answers


def counted(fn):
    def call(*args, **kwargs):
        t = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            client_time[0] += time.perf_counter() - t
    return call


client.get_price, client.get_factor = counted(get_price), counted(get_factor)
sys.modules["korvane"] = client

from zelvanto import Factor  # noqa: E402
from zelvanto.cross_sectional import CS_ZSCORE, RANK, rank, zscore  # noqa: E402
from zelvanto.engine_v2 import execute_factor, mirkalo  # noqa: E402
from zelvanto.func import REF  # noqa: E402
from zelvanto.utils import get_leaves  # noqa: E402

C, O, H, L, V, MC = (Factor(n) for n in ("close", "open", "high", "low", "volume", "market_cap"))
expressions = {
    "return": C / REF(C, 1) - 1,
    "range": (H - L) / C,
    "body": (C - O) / (H - L + 0.01),
    "rank(volume)": RANK(V),
    "rank(momentum 5)": RANK(C / REF(C, 5)),
    "zscore(cap) * up": CS_ZSCORE(MC) * (C > REF(C, 1)),
}
start, end = dates[0], dates[-1]  # no warm-up rows: both sides read the same span


# pandas: wide frames from the same answers, values only on tradable days; a REF over an
# instrument's own tradable days is a group-wise shift of the stacked values.
def pandas_all():
    ans = get_price(ids, dates[0], end, fields=["open", "close", "high", "low", "volume"])
    frames = {f: ans[f].unstack("order_book_id", fill_value=0).reindex(dates) for f in ans.columns}
    tradable = frames["volume"] > 0
    c, o, h, lo, v = (frames[f].where(tradable) for f in ("close", "open", "high", "low", "volume"))
    mc = get_factor(ids, "market_cap", dates[0], end)["market_cap"].unstack("order_book_id").where(tradable)

    def ref(frame, n):
        s = frame.stack().dropna()  # tradable days only (stack keeps NaN cells)
        return s.groupby(level=1).shift(n).unstack().reindex(index=frame.index, columns=frame.columns)

    def zs(frame):
        return frame.sub(frame.mean(axis=1), axis=0).div(frame.std(axis=1), axis=0)
    c1 = ref(c, 1)
    out = {
        "return": c / c1 - 1,
        "range": (h - lo) / c,
        "body": (c - o) / (h - lo + 0.01),
        "rank(volume)": v.rank(axis=1, pct=True),
        "rank(momentum 5)": (c / ref(c, 5)).rank(axis=1, pct=True),
        "zscore(cap) * up": (zs(mc) * (c > c1)).where(c1.notna() & tradable),
    }
    return {k: f.loc[start:end] for k, f in out.items()}


def engine_all():
    return {k: execute_factor(f, ids, start, end) for k, f in expressions.items()}


def timed(fn):
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


engine_all()  # warm-up (imports, first allocations)
t_engine, got = timed(engine_all)
t_pandas, expected = timed(pandas_all)
for k in expressions:
    a, b = got[k].to_numpy(), expected[k].reindex(columns=got[k].columns).to_numpy()
    assert np.allclose(a, b, equal_nan=True, rtol=1e-9, atol=1e-12), "engine and pandas differ: " + k

# Where the engine's time goes, each part measured on its own: loading (a context per expression,
# every leaf's frame read), the walk on those loaded contexts, and the cross-sectional kernels
# alone on a loaded frame (a part of the walk).
from zelvanto.engine_v2 import narveth  # noqa: E402

client_time[0] = 0.0
t_load = t_walk = 0.0
for f in expressions.values():
    leaves = get_leaves(f)
    t = time.perf_counter()
    ctx = mirkalo.ThreadingMirkalo(leaves, ids, dates[0], end)
    for leaf in leaves:
        ctx.get_factor_value(leaf, ids[0])  # joins pool loads
    t_load += time.perf_counter() - t
    ctx.universe_mask = mirkalo.get_universe_mask(ids, dates[0], end, None)  # as execute_factor sets it
    t_walk += timed(lambda: narveth._exec_factor(f, ids, ctx))[0]
frame = got["range"]
t_kernels = sum(timed(lambda: fn(frame))[0] for fn in (rank, rank, zscore))

print("execute_factor, 6 expressions, {} instruments x {} days".format(N_IDS, N_DAYS))
print("  engine  {:7.2f} s".format(t_engine))
print("  pandas  {:7.2f} s".format(t_pandas))
print("  ratio pandas / engine: {:.2f}x".format(t_pandas / t_engine))
print("  engine time, each part timed alone: loading {:.2f} s (client answers {:.2f} s, reshaping {:.2f} s), "
      "walk on loaded contexts {:.2f} s (cross-sectional kernels alone: {:.2f} s)".format(
          t_load, client_time[0], t_load - client_time[0], t_walk, t_kernels))
