"""Element-wise kernels on one long value vector against the pandas a user would otherwise write.

Prints, per kernel, the best time of several runs and the speed-up over pandas (goal: 10x for the
recursive average and the forward and mean fills).
"""
import time

import numpy as np
import pandas as pd

from zelvanto._gluvet import dma
from zelvanto.func import cross, fillna_forward, fillna_mean, fillna_value
from timing import best as _best


def best(func, repeat=5):
    return _best(func, repeat)

N = 1_000_000
rng = np.random.default_rng(0)
values = 10 + rng.normal(size=N).cumsum() * 0.01
clean = values.copy()
values[rng.random(N) < 0.05] = np.nan
series = pd.Series(values)
clean_series = pd.Series(clean)
other = clean + rng.normal(size=N) * 0.01


def mean_fill_pandas(s, n):
    means = s.rolling(n, min_periods=1).mean()
    out = s.copy()
    pos = np.arange(len(s)) >= n - 1
    fill = s.isna().to_numpy() & pos
    out[fill] = means[fill]
    return out


cases = [
    ("dma (alpha 2/13)", lambda: dma(clean, 2 / 13), lambda: clean_series.ewm(alpha=2 / 13, adjust=False).mean(), 10),
    ("fillna_forward (limit 5)", lambda: fillna_forward(values, 5), lambda: series.ffill(limit=5), 10),
    ("fillna_mean (window 20)", lambda: fillna_mean(values, 20), lambda: mean_fill_pandas(series, 20), 10),
    ("fillna_value", lambda: fillna_value(values, 0.0), lambda: series.fillna(0.0), None),
    ("cross", lambda: cross(clean, other),
     lambda: (clean_series.shift(1) <= pd.Series(other).shift(1)) & (clean_series > pd.Series(other)), None),
]

# The outputs agree before anything is timed.
np.testing.assert_allclose(dma(clean, 2 / 13), cases[0][2]().to_numpy(), rtol=1e-9)
np.testing.assert_array_equal(fillna_forward(values, 5), cases[1][2]().to_numpy())

print(f"{'kernel':28s} {'zelvanto ms':>12s} {'pandas ms':>10s} {'ratio':>8s}  goal")
short = []
for name, ours, theirs, goal in cases:
    t_ours, t_theirs = best(ours), best(theirs)
    ratio = t_theirs / t_ours
    mark = "" if goal is None else (f">= {goal}x " + ("ok" if ratio >= goal else "MISSED"))
    if goal is not None and ratio < goal:
        short.append(name)
    print(f"{name:28s} {t_ours * 1e3:12.2f} {t_theirs * 1e3:10.2f} {ratio:7.1f}x  {mark}")
# Lower bounds that no kernel can beat: one copy of the vector (a fill reads it and writes a new
# one), and a chain of dependent multiply-adds (each average needs the previous one, bit for bit).
floor_copy = best(lambda: values.copy())
print(f"{'(floor: one np.copy)':28s} {floor_copy * 1e3:12.2f}")
if short:
    print("below goal:", ", ".join(short))
