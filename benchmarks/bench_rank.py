"""Per-row cost of the cross-sectional rank on one core (the ordering kernel behind RANK, TOP,
BOTTOM and the analysis' ranks), for rows of 100, 800 and 3000 instruments, against pandas."""
import os

os.environ["OMP_NUM_THREADS"] = "1"  # the worker pool reads it when first used: one core

import warnings  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import zelvanto.cross_sectional as cs  # noqa: E402
from timing import best  # noqa: E402

CELLS = 2_000_000
rng = np.random.default_rng(0)


def frame(cols, shape):
    rows = CELLS // cols
    if shape == "normal":
        values = rng.normal(size=(rows, cols))
    elif shape == "prices":  # two decimals: many ties
        values = np.round(np.exp(rng.normal(2.0, 0.5, size=(rows, cols))), 2)
    else:  # a few small integers, as a rolling argmax gives
        values = rng.integers(0, 5, size=(rows, cols)).astype(float)
    values[rng.random(values.shape) < 0.1] = np.nan
    return pd.DataFrame(values)


print("{:<8}{:>7}{:>8}{:>14}{:>14}{:>10}".format("shape", "cols", "rows", "ours us/row", "pandas us/row",
                                                  "ratio"))
with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)
    for shape in ("normal", "prices", "ints"):
        for cols in (100, 800, 3000):
            df = frame(cols, shape)
            rows = len(df)
            t_ours = best(lambda: cs.rank(df), 5) / rows * 1e6
            t_first = best(lambda: cs.rank(df, method="first", ascending=False), 5) / rows * 1e6
            t_pandas = best(lambda: df.rank(axis=1, pct=True), 3) / rows * 1e6
            print("{:<8}{:>7}{:>8}{:>14.2f}{:>14.2f}{:>9.1f}x   (first, descending: {:.2f} us/row)".format(
                shape, cols, rows, t_ours, t_pandas, t_pandas / t_ours, t_first), flush=True)
