"""Cross-sectional frame functions on a 2500 dates x 4000 instruments frame against the
pandas forms a user would otherwise write; prints each speed ratio."""
import sys
import time
import types
import warnings

import numpy as np
import pandas as pd

import zelvanto.cross_sectional as cs
from timing import best as _best  # noqa: E402


def best(func, repeat=3):
    return _best(func, repeat)

ROWS, COLS, INDUSTRIES = 2500, 4000, 30

rng = np.random.default_rng(0)
values = rng.normal(size=(ROWS, COLS))
values[rng.random(values.shape) < 0.1] = np.nan  # suspensions, not yet listed
columns = ["{:06d}.XSHE".format(i) for i in range(COLS)]
df = pd.DataFrame(values, index=pd.bdate_range("2010-01-04", periods=ROWS), columns=columns)
industry = pd.Series(rng.integers(0, INDUSTRIES, COLS).astype(str), index=columns)

# The industry functions ask the data client; a stand-in answers from the table above.
client = types.ModuleType("korvane")
client.get_instrument_industry = lambda ids, source=None, date=None: pd.DataFrame(
    {"first_industry_name": industry.reindex(ids).to_numpy()}, index=pd.Index(ids, name="order_book_id"))
sys.modules["korvane"] = client


def pandas_zscore(frame):
    finite = frame.where(np.isfinite(frame))
    return frame.subtract(finite.mean(axis=1), axis="index").divide(finite.std(axis=1), axis="index")


def pandas_qcut(frame, bins=5):
    labels = list(range(1, bins + 1))
    return frame.apply(lambda row: pd.qcut(row, bins, labels=labels), axis="columns").astype(float)


def pandas_industry_demean(frame):
    finite = frame.where(np.isfinite(frame))
    groups = industry.reindex(frame.columns).to_numpy()
    return finite - finite.T.groupby(groups).transform("mean").T


cases = [
    ("rank(pct)", lambda: cs.rank(df), lambda: df.rank(axis=1, pct=True), 3),
    ("zscore", lambda: cs.zscore(df), lambda: pandas_zscore(df), 3),
    ("quantile(5)", lambda: cs.quantile(df, 5), lambda: pandas_qcut(df), 1),
    ("industry_neutralize", lambda: cs.industry_neutralize(df), lambda: pandas_industry_demean(df), 3),
]

print("frame {} x {}, {:.0%} NaN".format(ROWS, COLS, np.isnan(values).mean()))
print("{:<22}{:>12}{:>12}{:>10}".format("function", "ours (s)", "pandas (s)", "ratio"))
with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)
    for name, ours, theirs, repeat in cases:
        t_ours = best(ours)
        t_theirs = best(theirs, repeat)
        print("{:<22}{:>12.4f}{:>12.4f}{:>9.1f}x".format(name, t_ours, t_theirs, t_theirs / t_ours), flush=True)
