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


def _mean(finite):
    """Each date's mean of its finite values; where their sum passes the largest double although
    the mean cannot, the mean of the values halved often enough, scaled back."""
    mean = finite.mean(axis=1)
    over = ~np.isfinite(mean) & finite.notna().any(axis=1)
    if over.any():
        k = int(np.ceil(np.log2(finite.shape[1] + 1)))
        mean[over] = finite[over].mul(2.0 ** -k).mean(axis=1) * 2.0 ** k
    return mean


def demean(df):
    return df.subtract(_mean(_finite(df)), axis="index")


def zscore(df):
    finite = _finite(df)
    mean, sd = _mean(finite), finite.std(axis=1)
    out = df.subtract(mean, axis="index").divide(sd, axis="index")
    # where a deviation or its square passes the largest double, all of it on values scaled down
    # far enough that no square can overflow
    over = ~np.isfinite(sd) & (finite.count(axis=1) >= 2)
    if over.any():
        small = df[over].mul(2.0 ** -600)
        out[over] = small.subtract(mean[over] * 2.0 ** -600, axis="index").divide(
            _finite(small).std(axis=1), axis="index")
    return out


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
