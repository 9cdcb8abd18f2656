"""zelvanto quickstart: build factor expressions and print them."""
from zelvanto import Factor, Fundamentals, Pricing

close = Pricing.close
print("leaf:", close, close is Factor("close"))
print("value over price:", Fundamentals.market_cap / close)
print("spread:", (Pricing.high - Pricing.low) / close)


# ---------------------------------------------------------------------------------------------
# Evaluating factors on the default demo store (built on first use; see korvane's docstring)
import korvane  # noqa: E402
import pandas as pd  # noqa: E402

from zelvanto import CS_ZSCORE, RANK, REF  # noqa: E402
from zelvanto.engine_v2 import execute_factor  # noqa: E402

pd.set_option("display.width", 120)
pd.set_option("display.max_columns", 6)
start, end = "2025-06-02", "2025-06-30"
# six members of the index used as a universe below, and four other stocks
members = korvane.index_components("000300.XSHG", end)[:6]
others = [ob for ob in korvane.all_instruments("CS", date=end)["order_book_id"] if ob not in members][:4]
stocks = members + others
factors = [
    ("daily range", (Pricing.high - Pricing.low) / close, None),
    ("5-day momentum", close / REF(close, 5) - 1, None),
    ("rank of pe_ratio", RANK(Fundamentals.pe_ratio), None),
    ("20-day momentum z-score within 000300.XSHG", CS_ZSCORE(close / REF(close, 20)), "000300.XSHG"),
]
for title, factor, universe in factors:
    frame = execute_factor(factor, stocks, start, end, universe=universe)
    print()
    print("{}: {!r}".format(title, factor))
    print(frame.head())


# ---------------------------------------------------------------------------------------------
# Technical indicators for one stock
import contextlib  # noqa: E402
import io  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

from zelvanto import indicators  # noqa: E402

stock = members[0]
macd, kdj, boll = indicators.MACD(), indicators.KDJ(), indicators.BOLL()
table = pd.DataFrame({
    "close": execute_factor(close, [stock], start, end)[stock],
    "MACD.DIFF": execute_factor(macd.DIFF, [stock], start, end)[stock],
    "MACD.DEA": execute_factor(macd.DEA, [stock], start, end)[stock],
    "KDJ.K": execute_factor(kdj.K, [stock], start, end)[stock],
    "BOLL.UPPER": execute_factor(boll.UPPER, [stock], start, end)[stock],
    "RSI": execute_factor(indicators.RSI(), [stock], start, end)[stock],
})
print()
print("indicators for {} ({} to {}):".format(stock, start, end))
print(table.round(3).tail(8))


# ---------------------------------------------------------------------------------------------
# All 101 formulaic alphas on every listed stock over a year, with a quick quality summary:
# coverage and the mean per-date rank correlation with the next day's return.
with contextlib.redirect_stdout(io.StringIO()):  # the industry-neutralised alphas announce their source
    from zelvanto import quenmar

a_start, a_end = "2024-07-01", "2025-06-30"
listed = korvane.all_instruments("CS", date=a_start)
universe_ids = listed.loc[listed["de_listed_date"] == "0000-00-00", "order_book_id"].tolist()
prices = execute_factor(close, universe_ids, a_start, a_end)
next_return = prices.shift(-1) / prices - 1
ranked_return = next_return.rank(axis=1)

rows = []
started = time.perf_counter()
for n, (name, alpha) in enumerate(quenmar.ALPHAS().items(), 1):
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        values = execute_factor(alpha, universe_ids, a_start, a_end)
    values = values.replace([np.inf, -np.inf], np.nan)
    ic = values.rank(axis=1).corrwith(ranked_return, axis=1)
    rows.append((name.replace("WorldQuant_", ""), values.notna().to_numpy().mean(), ic.mean()))
    sys.stdout.write("\rcomputing alphas: {:3d}/101 ({:.1f} s)".format(n, time.perf_counter() - started))
    sys.stdout.flush()
print()
summary = pd.DataFrame(rows, columns=["alpha", "coverage", "mean rank IC (next day)"]).set_index("alpha")
print("{} stocks, {} to {}; strongest by |mean rank IC|:".format(len(universe_ids), a_start, a_end))
print(summary.reindex(summary["mean rank IC (next day)"].abs().sort_values(ascending=False).index)
      .head(10).round(4))


# ---------------------------------------------------------------------------------------------
# One-call factor analysis on the demo market: a planted fundamental signal, two formulaic
# alphas and an indicator. Each report's charts are written as one HTML file into
# ./zelvanto_reports/ (the pages carry their scripts, so they open without a network).
def _factor_analysis_demo():
    import logging
    import pathlib
    import time
    import warnings

    import korvane
    import zelvanto.indicators as indicators
    import zelvanto.quenmar as quenmar
    from zelvanto import Factor
    from zelvanto.analysis.dorvish import factor_analysis
    from zelvanto.analysis.sorvinel import Sorvinel
    from zelvanto.engine_v2 import execute_factor

    logging.getLogger().setLevel(logging.ERROR)  # the analysis logs every skipped date
    warnings.simplefilter("ignore", RuntimeWarning)  # 0/0 in indicator values on flat days
    out = pathlib.Path("zelvanto_reports").resolve()
    out.mkdir(exist_ok=True)
    print("\nOne-call factor analysis, 2024-2025, weekly holding periods; reports go to", out)

    ids = korvane.all_instruments("CS").order_book_id.tolist()
    # (name, factor, ascending): ascending means smaller values are expected to do better
    factors = [
        ("return_on_equity", Factor("return_on_equity"), False),  # planted quality signal: positive IC
        ("alpha_012", quenmar.ALPHA_(12), False),
        ("alpha_101", quenmar.ALPHA_(101), False),
        ("rsi_6", indicators.RSI(), True),
    ]
    for name, factor, ascending in factors:
        started = time.perf_counter()
        values = execute_factor(factor, ids, "2024-01-01", "2025-12-31")
        result = factor_analysis(values, Sorvinel(), 5, ascending=ascending, end_date="2025-12-31",
                                 benchmark="000300.XSHG")
        report = out / (name + ".html")
        result.save_figs(mode="column", to=str(report))
        summary = result.ic_summary
        print("{:<18} IC mean {:+.4f}  IR {:+.3f}  t {:+.2f}  positive {}/{}  ({:.1f}s)".format(
            name, summary["mean"], summary["ir"], summary["t_stat"], summary["positive"],
            summary["positive"] + summary["negative"], time.perf_counter() - started))
        print("    ", {k: round(v, 4) for k, v in summary.items()})
        print("     report:", report)


_factor_analysis_demo()
