"""Statistics of the analysis results (IC summary, maximum drawdown, volatility) on ten years of
daily data for 20 holding periods, against the pandas and scipy forms a user would otherwise
write; prints each speed ratio (> 1: ours is faster)."""
import time

import numpy as np
import pandas as pd
from scipy import stats
from timing import best as _best  # noqa: E402


def best(func, repeat=5):
    return _best(func, repeat)

from zelvanto.analysis.vostrem import FactorReturnVostrem, ICVostrem

DATES, PERIODS = 2520, 20

rng = np.random.default_rng(0)
index = pd.Index(pd.bdate_range("2012-01-02", periods=DATES), name="datetime")
columns = ["P_{}".format(p) for p in range(1, PERIODS + 1)]
ic = pd.DataFrame(rng.normal(0.02, 0.1, (DATES, PERIODS)), index=index, columns=columns)
ic[rng.random(ic.shape) < 0.001] = np.nan
p_values = pd.DataFrame(rng.uniform(0, 0.05, (DATES, PERIODS)), index=index, columns=columns)
cumulative = (1 + pd.DataFrame(rng.normal(0, 0.01, (DATES, PERIODS)), index=index, columns=columns)).cumprod() - 1


def plain_summary():
    kept = ic.dropna()
    t = stats.ttest_1samp(kept, 0)
    return pd.DataFrame.from_dict({
        "mean": kept.mean(), "std": kept.std(),
        "positive": (kept >= 0).sum(), "negative": (kept < 0).sum(),
        "significance": (p_values < 0.01).sum() / len(p_values),
        "sig_positive": ((kept > 0) & (p_values < 0.01)).sum() / len(kept),
        "sig_negative": ((kept < 0) & (p_values < 0.01)).sum() / len(kept),
        "t_stat": t.statistic, "p_value": t.pvalue,
        "skew": stats.skew(kept), "kurtosis": stats.kurtosis(kept), "ir": kept.mean() / kept.std(),
    }).T


def plain_drawdown():
    wealth = 1 + cumulative
    peak = wealth.cummax()
    return ((peak - wealth) / peak).max()


def plain_volatility():
    wealth = 1 + cumulative
    return (wealth / wealth.shift(1, fill_value=1.0) - 1).std()


cases = [
    ("IC summary", lambda: ICVostrem(ic, p_values, None, None, None).summary(), plain_summary),
    ("max drawdown", lambda: FactorReturnVostrem(cumulative).max_drawdown(), plain_drawdown),
    ("volatility", lambda: FactorReturnVostrem(cumulative).std(), plain_volatility),
]
print("{:<16}{:>12}{:>14}{:>10}".format("statistic", "ours (ms)", "pandas (ms)", "ratio"))
for name, ours, plain in cases:
    a, b = best(ours), best(plain)
    print("{:<16}{:>12.2f}{:>14.2f}{:>10.2f}".format(name, a * 1e3, b * 1e3, b / a))
