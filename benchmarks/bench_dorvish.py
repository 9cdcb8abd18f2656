"""One-call factor analysis against alphalens on the demo market: 800 stocks, 2023-2025, 5-day
holding periods (the analysis samples every fifth trading date).

zelvanto's `factor_analysis` runs the whole road with its own data loading (prices, ST and
suspension filters, industry tags, preprocessing, IC, quantile returns, turnover, IC decay,
industry IC). alphalens computes IC, quantile returns, turnover and rank autocorrelation on the
same sampled dates from a price frame loaded beforehand (its loading is not timed). Best of a few
runs each, the machine being shared.
"""
import contextlib
import io
import logging
import subprocess
import sys
import time
import warnings

import korvane
import numpy as np
import pandas as pd

from timing import best
from zelvanto.analysis.dorvish import factor_analysis
from zelvanto.analysis.sorvinel import Sorvinel

START, END, INTERVAL = "2023-01-01", "2025-12-31", 5


class DateByDate(Sorvinel):
    """The package's data source asked date by date, as any user's own source is."""


def main():
    logging.getLogger().setLevel(logging.ERROR)
    warnings.simplefilter("ignore")
    ids = korvane.all_instruments("CS").order_book_id.tolist()
    factor = korvane.get_factor(ids, "return_on_equity", START, END)["return_on_equity"].unstack("order_book_id")
    print("demo market: {} dates x {} stocks, {}-day holding periods".format(*factor.shape, INTERVAL))

    def ours(source):
        return factor_analysis(factor.copy(), source, INTERVAL, ascending=False, end_date=END)

    result = ours(Sorvinel())
    fast = best(lambda: ours(Sorvinel()), repeat=5)
    general = best(lambda: ours(DateByDate()), repeat=2)
    print("zelvanto factor_analysis (data loading included): {:7.3f} s, {} dates analysed, IC mean {:+.4f}".format(
        fast, len(result.ic), result.ic_summary["mean"]))
    print("  the same with the data source asked date by date: {:7.3f} s".format(general))

    # Industry neutralisation with nothing replaced takes the store road and the native fit
    # (statsmodels is not even loaded for it); date by date it fits per date.
    def by_industry(source):
        return factor_analysis(factor.copy(), source, INTERVAL, ascending=False, end_date=END,
                               neutralization="industry")
    by_industry(Sorvinel())
    industry = best(lambda: by_industry(Sorvinel()), repeat=5)
    industry_general = best(lambda: by_industry(DateByDate()), repeat=2)
    print("  industry-neutralised: {:7.3f} s; asked date by date: {:7.3f} s ({:.1f}x)".format(
        industry, industry_general, industry_general / industry))

    # Eight analyses at once from eight threads share the process's one worker pool: together
    # they should take no longer than one after another.
    window = factor.loc["2025-01-01":]
    sources = [Sorvinel() for _ in range(8)]

    def one(k):
        return factor_analysis(window.copy(), sources[k], 1, ascending=False, winzorization="none",
                               normalization=False, end_date=END)
    one(0)
    t = time.perf_counter()
    serial = [one(k) for k in range(8)]
    t_serial = time.perf_counter() - t
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(8) as pool:
        t = time.perf_counter()
        together = list(pool.map(one, range(8)))
        t_together = time.perf_counter() - t
    assert all(a.ic.equals(b.ic) for a, b in zip(serial, together))
    print("eight factor_analysis calls (2025): one after another {:.2f}s, in eight threads {:.2f}s: "
          "{:.2f}x (goal: at most 1x)".format(t_serial, t_together, t_together / t_serial))

    try:
        from alphalens import performance, utils
    except ImportError:
        print("alphalens is not installed: no comparison")
        return
    # the same sampled dates: the analysis dates and the date closing the last period
    sampled = pd.DatetimeIndex(list(result.ic.index) + [result.total_return.index[-1]]).unique()
    prices = Sorvinel.get_close_price(ids, START, END).reindex(sampled)
    lagged = factor.shift(1).reindex(sampled).stack()
    lagged.index.names = ["date", "asset"]

    def theirs():
        with contextlib.redirect_stdout(io.StringIO()):
            data = utils.get_clean_factor_and_forward_returns(lagged, prices, quantiles=5, periods=(1,),
                                                              max_loss=1.0)
        performance.factor_information_coefficient(data)
        performance.mean_return_by_quantile(data, by_date=True)
        for q in range(1, 6):
            performance.quantile_turnover(data["factor_quantile"], q, 1)
        performance.factor_rank_autocorrelation(data, 1)
        return data

    data = theirs()
    al = best(theirs, repeat=3)
    ic = performance.factor_information_coefficient(data).iloc[:, 0]
    print("alphalens IC + quantile returns + turnover + rank autocorrelation: {:7.3f} s, IC mean {:+.4f}".format(
        al, ic.mean()))
    print("ratio alphalens / zelvanto factor_analysis: {:.1f}x (goal: at least 10x)".format(al / fast))
    print("ratio alphalens / zelvanto, source asked date by date: {:.1f}x".format(al / general))


# One analysis timed in a fresh process whose cores are limited beforehand (the process pool
# takes its size from the cores it may use when it starts): the median of a few calls.
SCALING_CHILD = """
import logging, os, sys, time, warnings
os.sched_setaffinity(0, [int(c) for c in sys.argv[1].split(",")])
import korvane
from zelvanto.analysis.dorvish import factor_analysis
from zelvanto.analysis.sorvinel import Sorvinel
logging.getLogger().setLevel(logging.ERROR)
warnings.simplefilter("ignore")
ids = korvane.all_instruments("CS").order_book_id.tolist()
factor = korvane.get_factor(ids, "return_on_equity", {start!r}, {end!r})["return_on_equity"].unstack("order_book_id")
def one():
    return factor_analysis(factor.copy(), Sorvinel(), {interval}, ascending=False, end_date={end!r})
one(); one()
times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter(); one(); times.append(time.perf_counter() - t)
print(sorted(times)[len(times) // 2])
""".format(start=START, end=END, interval=INTERVAL)


def core_scaling(rounds=3, calls=9):
    """Median seconds of one factor_analysis call on one core and on every core the benchmark
    may use, each the best of `rounds` fresh processes; None on a single core."""
    import os
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        return None
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}  # the pool follows the cores

    def run(which):
        out = subprocess.run([sys.executable, "-c", SCALING_CHILD, ",".join(map(str, which)), str(calls)],
                             capture_output=True, text=True, check=True, env=env).stdout
        return float(out.split()[-1])
    return min(run(cores[:1]) for _ in range(rounds)), min(run(cores) for _ in range(rounds)), len(cores)


def import_time():
    """Seconds to import zelvanto.analysis in a fresh interpreter, best of three."""
    code = "import time; t = time.perf_counter(); import zelvanto.analysis; print(time.perf_counter() - t)"
    runs = [float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout)
            for _ in range(3)]
    return min(runs)


if __name__ == "__main__":
    main()
    scaling = core_scaling()
    if scaling:
        one, every, n = scaling
        print("factor_analysis (median call) on 1 core {:.1f} ms, on {} cores {:.1f} ms: {:.2f}x (goal: at least "
              "3.2x on 8 cores)".format(one * 1e3, n, every * 1e3, one / every))
    print("import zelvanto.analysis in a fresh interpreter: {:.2f} s".format(import_time()))
