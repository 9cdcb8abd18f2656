"""What a script pays on the demo market (800 stocks, 2023-2025): each figure against its pandas
peer reading the same store, medians of a few runs.

- cold: the first call in a fresh process (imports and the store's opening done before the
  clock starts), 20-day momentum over three years and over one month (goal: 2x);
- leaves: a fundamental and a valuation leaf, bare and inside a tree, against ``get_factor`` +
  ``unstack`` (goal: 10x), cold and warm;
- memory: peak resident memory of a process computing a full-market alpha (goal: no higher than
  the pandas peer's);
- analysis: the first ``factor_analysis`` (return on equity, 5-day periods, data loading included)
  against alphalens' first IC, quantile returns, turnover and rank autocorrelation on a price frame
  loaded beforehand (goal: faster), both with their libraries imported before the clock.

Every measurement of the cold and memory parts is a process of its own."""
import json
import statistics
import subprocess
import sys

RUNS = 5
START, END = "2023-01-03", "2025-12-31"
MONTH = ("2025-11-03", "2025-11-28")

if len(sys.argv) > 1:  # one measurement, in this fresh process
    import contextlib
    import io
    import resource
    import time
    import warnings

    import numpy as np
    import pandas as pd

    import korvane
    from peers import pandas_price_frames
    from zelvanto import Factor
    from zelvanto.engine_v2 import execute_factor
    from zelvanto.func import REF

    warnings.simplefilter("ignore")
    side, case = sys.argv[1], sys.argv[2]
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()  # the store is open from here
    start, end = (START, END) if case != "month" else MONTH
    C, O, H, L = (Factor(n) for n in ("close", "open", "high", "low"))

    def pandas_wide(fields, lag):
        return pandas_price_frames(korvane, ids, start, end, fields, lag)

    def pandas_momentum():
        w = pandas_wide(["close"], 20)
        s = w["close"].stack().dropna()  # tradable days only: REF counts an instrument's own days
        lagged = s.groupby(level=1).shift(20).unstack().reindex_like(w["close"])
        return (w["close"] / lagged - 1).loc[start:]

    def pandas_alpha():
        w = pandas_wide(["open", "close", "high", "low"], 0)
        return ((w["close"] - w["open"]) / ((w["high"] - w["low"]) + 0.001)).loc[start:]

    if case == "analysis":
        import logging

        from zelvanto.analysis.dorvish import factor_analysis
        from zelvanto.analysis.sorvinel import Sorvinel

        logging.getLogger().setLevel(logging.ERROR)
        factor = korvane.get_factor(ids, "return_on_equity", start, end)["return_on_equity"].unstack("order_book_id")
        if side == "engine":
            run = lambda: factor_analysis(factor.copy(), Sorvinel(), 5, ascending=False, end_date=end)  # noqa: E731
        else:
            # every fifth trading date, as the analysis samples them
            sampled = pd.DatetimeIndex(korvane.get_trading_dates(start, end))[::5]
            prices = Sorvinel.get_close_price(ids, start, end).reindex(sampled)
            lagged = factor.shift(1).reindex(sampled).stack()
            lagged.index.names = ["date", "asset"]

            # alphalens imported before the clock, as zelvanto's analysis is above: its first call
            # then pays for its work only
            from alphalens import performance, utils  # noqa: F401
            from peers import alphalens_analysis

            run = lambda: alphalens_analysis(lagged, prices)  # noqa: E731
    elif case in ("three_years", "month"):
        run = (lambda: execute_factor(C / REF(C, 20) - 1, ids, start, end)) if side == "engine" else pandas_momentum
    elif case == "alpha":
        run = (lambda: execute_factor((C - O) / ((H - L) + 0.001), ids, start, end)) if side == "engine" \
            else pandas_alpha
    else:  # a leaf: "return_on_equity", "pe_ratio", "return_on_equity*1", ...
        tree = case.endswith("*1")
        name = case[:-2] if tree else case
        if side == "engine":
            run = lambda: execute_factor(Factor(name) * 1 if tree else Factor(name), ids, start, end)  # noqa: E731
        else:
            run = lambda: korvane.get_factor(ids, name, start, end)[name].unstack("order_book_id")  # noqa: E731
    with contextlib.redirect_stdout(io.StringIO()):
        t = time.perf_counter()
        run()
        cold = time.perf_counter() - t
        warm = []
        for _ in range(5):
            t = time.perf_counter()
            run()
            warm.append(time.perf_counter() - t)
    print(json.dumps({"cold": cold, "warm": min(warm),
                      "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
    sys.exit(0)


def measure(side, case):
    runs = []
    for _ in range(RUNS):
        out = subprocess.run([sys.executable, __file__, side, case], capture_output=True, text=True)
        if out.returncode:
            sys.exit(out.stderr)
        runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def line(label, engine, pandas, key, goal):
    print("  {}: engine {:.1f} ms, pandas {:.1f} ms: {:.1f}x{}".format(
        label, engine[key] * 1e3, pandas[key] * 1e3, pandas[key] / engine[key], goal))


print("demo market, {} to {}, medians of {} fresh processes".format(START, END, RUNS))
for case, label in (("three_years", "20-day momentum, three years"), ("month", "20-day momentum, one month")):
    e, p = measure("engine", case), measure("pandas", case)
    line(label + ", first call", e, p, "cold", " (goal: 2x)")
    line(label + ", warm", e, p, "warm", "")
for case in ("return_on_equity", "pe_ratio", "return_on_equity*1", "pe_ratio*1"):
    name = case[:-2] if case.endswith("*1") else case
    e, p = measure("engine", case), measure("pandas", name)
    label = "Factor({!r}){}".format(name, " * 1" if case.endswith("*1") else "")
    line(label + " vs get_factor + unstack, warm", e, p, "warm", " (goal: 10x)")
    line(label + " vs get_factor + unstack, first call", e, p, "cold", " (goal: at least 1x)" if name != case else "")
    if name != case:
        print("    peak memory of that process: engine {:.0f} MB, get_factor + unstack {:.0f} MB".format(
            e["peak_mb"], p["peak_mb"]))
e, p = measure("engine", "analysis"), measure("alphalens", "analysis")
print("  factor_analysis vs alphalens, first call in a fresh process: zelvanto {:.0f} ms, alphalens {:.0f} ms: "
      "{:.2f}x (goal: above 1x)".format(e["cold"] * 1e3, p["cold"] * 1e3, p["cold"] / e["cold"]))
e, p = measure("engine", "alpha"), measure("pandas", "alpha")
print("  full-market alpha (C - O) / (H - L + 0.001), peak memory: engine {:.0f} MB, pandas {:.0f} MB "
      "(goal: no higher)".format(e["peak_mb"], p["peak_mb"]))
