"""Slow, plainly written forms of the cross-sectional frame functions, on pandas and
statsmodels, for the sweeps in test_cross_sectional.py."""
import warnings

import numpy as np
import pandas as pd
import statsmodels.api as sm


def _finite(df):
    return df.where(np.isfinite(df))


def rank(df, **kwargs):
    return df.rank(axis=1, pct=True, **kwargs)


def scale(df, to=1):
    total = _finite(df).abs().sum(axis=1)
    return df.divide(total, axis="index") * to


def demean(df):
    return df.subtract(_finite(df).mean(axis=1), axis="index")


def zscore(df):
    finite = _finite(df)
    return df.subtract(finite.mean(axis=1), axis="index").divide(finite.std(axis=1), axis="index")


def quantile(df, bins=5, ascending=True):
    labels = list(range(1, bins + 1))
    if not ascending:
        labels.reverse()

    def cut(row):
        try:
            return pd.Series(pd.qcut(row, bins, labels=labels), index=row.index).astype(float)
        except ValueError:  # repeated edges: this date gets no buckets
            return pd.Series(np.nan, index=row.index)

    return df.apply(cut, axis="columns").astype(float)


def top(df, threshold=50, pct=False):
    if pct:
        threshold = threshold / 100
    ranks = df.rank(axis=1, method="first", ascending=False, pct=pct)
    return (ranks <= threshold).astype(np.int64)


def bottom(df, threshold=50, pct=False):
    if pct:
        threshold = threshold / 100
    ranks = df.rank(axis=1, method="first", ascending=True, pct=pct)
    return (ranks <= threshold).astype(np.int64)


def _group_labels(columns, industry):
    """Industry per column by label; unclassified columns share one group."""
    labels = pd.Series(industry).reindex(columns)
    return labels.astype(object).where(labels.notna(), "<unclassified>").to_numpy()


def industry_neutralize(df, industry):
    finite = _finite(df)
    groups = _group_labels(df.columns, industry)
    means = finite.T.groupby(groups).transform("mean").T
    return finite - means


def fillna(df, industry):
    finite = _finite(df)
    groups = _group_labels(df.columns, industry)
    means = finite.T.groupby(groups).transform("mean").T
    return finite.fillna(means)


def regression(Y, *X, add_const=True):
    """Residuals of one OLS fit per date over the instruments with finite values everywhere."""
    out = np.full(Y.shape, np.nan)
    for i in range(len(Y)):
        y = Y.to_numpy()[i]
        cols = [x.to_numpy()[i] for x in X]
        mask = np.isfinite(y)
        for c in cols:
            mask &= np.isfinite(c)
        if not mask.any():
            continue
        design = np.column_stack([c[mask] for c in cols] + ([np.ones(mask.sum())] if add_const else []))
        with warnings.catch_warnings():  # one usable instrument: a rank-deficient fit, on purpose
            warnings.simplefilter("ignore")
            out[i, mask] = sm.OLS(y[mask], design).fit().resid
    return pd.DataFrame(out, index=Y.index, columns=Y.columns)
