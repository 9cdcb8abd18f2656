"""One-call factor analysis against alphalens: 800 stocks x 5 years, daily holding periods.

zelvanto's `factor_analysis` runs the whole road (pool filters with per-date ST, suspension and
industry requests to the store, preprocessing, IC, quantile returns, turnover, IC decay,
industry IC); alphalens computes IC, quantile returns and turnover from the same factor frame
and prices. Prints both times and the ratio.
"""
import logging
import time
import warnings

import korvane
import numpy as np
import pandas as pd

from zelvanto.analysis.dorvish import factor_analysis
from zelvanto.analysis.sorvinel import Sorvinel

START, END = "2021-01-01", "2025-12-31"


class Preloaded(Sorvinel):
    """The store's answers fetched once for the whole window (ST and suspended days, industry
    tags), so the second timing measures the analysis itself rather than per-date queries."""

    def __init__(self, ids):
        client = korvane.client.get_client()
        start, end = int(START.replace("-", "")), int(END.replace("-", ""))
        self.st = {k: set(v or ()) for k, v in client.execute("get_st_days", ids, start, end).items()}
        self.halted = {k: set(v or ()) for k, v in client.execute("get_suspended_days", ids, start, end).items()}
        self.tags = Sorvinel().get_industry_tag(ids, END).to_dict()

    @staticmethod
    def _day(date):
        return date.year * 10000 + date.month * 100 + date.day

    def is_st_stock(self, ids, date):
        d = self._day(date)
        return np.array([d in self.st.get(i, ()) for i in ids], dtype=bool)

    def is_suspended(self, ids, date):
        d = self._day(date)
        return np.array([d in self.halted.get(i, ()) for i in ids], dtype=bool)

    def get_industry_tag(self, ids, date):
        known = [i for i in ids if i in self.tags]
        return pd.Series([self.tags[i] for i in known], index=known, dtype=object)


def main():
    logging.getLogger().setLevel(logging.ERROR)
    warnings.simplefilter("ignore")
    ids = korvane.all_instruments("CS").order_book_id.tolist()
    factor = korvane.get_factor(ids, "return_on_equity", START, END)["return_on_equity"].unstack("order_book_id")
    prices = Sorvinel.get_close_price(ids, START, END)
    print("factor frame: {} dates x {} stocks".format(*factor.shape))

    t = time.perf_counter()
    result = factor_analysis(factor.copy(), Sorvinel(), 1, ascending=False, winzorization="none",
                             normalization=False, end_date=END)
    ours = time.perf_counter() - t
    print("zelvanto factor_analysis, store queried per date: {:.2f}s, {} dates analysed, IC mean {:+.4f}".format(
        ours, len(result.ic), result.ic_summary["mean"]))
    source = Preloaded(ids)
    t = time.perf_counter()
    result = factor_analysis(factor.copy(), source, 1, ascending=False, winzorization="none",
                             normalization=False, end_date=END)
    preloaded = time.perf_counter() - t
    print("zelvanto factor_analysis, preloaded data source: {:.2f}s, IC mean {:+.4f}".format(
        preloaded, result.ic_summary["mean"]))

    # Eight analyses at once from eight threads share the process's one worker pool: together
    # they should take no longer than one after another.
    window = factor.loc["2025-01-01":]
    sources = [Preloaded(ids) for _ in range(8)]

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
        import alphalens.performance as perf
        import alphalens.utils as utils
    except ImportError:
        print("alphalens is not installed: no comparison")
        return
    t = time.perf_counter()
    lagged = factor.shift(1).stack()
    lagged.index.names = ["date", "asset"]
    data = utils.get_clean_factor_and_forward_returns(lagged, prices, quantiles=5, periods=(1,),
                                                      max_loss=1.0)
    ic = perf.factor_information_coefficient(data)
    by_quantile, _ = perf.mean_return_by_quantile(data, by_date=True)
    turnover = pd.concat([perf.quantile_turnover(data["factor_quantile"], q, 1) for q in range(1, 6)], axis=1)
    theirs = time.perf_counter() - t
    print("alphalens IC + quantile returns + turnover: {:.2f}s, IC mean {:+.4f}".format(theirs, ic.iloc[:, 0].mean()))
    print("ratio alphalens / zelvanto (store per date): {:.1f}x".format(theirs / ours))
    print("ratio alphalens / zelvanto (preloaded source): {:.1f}x (goal: 10x)".format(theirs / preloaded))


if __name__ == "__main__":
    main()
