"""Slow whole-window forms of the rolling kernels: every window of the vector as one row of a
window matrix, reduced with plain numpy. The fast kernels must agree with these.

`covariance`, `correlation`, `regression`, `skew` and `kurt` are given twice: the raw-moment
forms (`*_raw`, fine on well-scaled data) and centred two-pass forms that stay exact on flat
windows, which is what the kernels compute.
"""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def windows(x, n):
    return sliding_window_view(np.asarray(x), n)


def _quiet(f):
    def g(*args):
        with np.errstate(all="ignore"):
            return f(*args)

    g.__name__ = f.__name__
    return g


@_quiet
def count(x, n):
    x = np.asarray(x)
    if x.dtype != bool:
        x = x.astype(bool)
    return windows(x, n).sum(axis=1)


@_quiet
def ts_rank(x, n):
    # stable sort: among equal values (NaN included) the newest ranks highest
    return windows(x, n).argsort(axis=1, kind="stable").argsort(axis=1, kind="stable")[:, -1] / n


@_quiet
def product(x, n):
    return np.prod(windows(x, n), axis=1)


@_quiet
def ma(x, n):
    return windows(x, n).mean(axis=1)


@_quiet
def ema(x, n):
    alpha = 2.0 / (n + 1)
    weights = alpha * (1 - alpha) ** np.arange(n - 1, -1, -1.0)
    return (windows(x, n) * weights).sum(axis=1)


@_quiet
def wma(x, n):
    weights = 2 * np.arange(1, n + 1) / (n * (n + 1))
    return (windows(x, n) * weights).sum(axis=1)


@_quiet
def sum_(x, n):
    return windows(x, n).sum(axis=1)


@_quiet
def ts_min(x, n):
    return windows(x, n).min(axis=1)


@_quiet
def ts_max(x, n):
    return windows(x, n).max(axis=1)


@_quiet
def var(x, n):
    return windows(x, n).var(axis=1)


@_quiet
def std(x, n):
    return windows(x, n).std(axis=1)


@_quiet
def slope(y, n):
    pos = np.arange(n, dtype=float)
    sx = pos.sum()
    sxx = n * (n - 1) * (2 * n - 1) / 6
    d = n * sxx - sx * sx
    w = windows(y, n)
    return (n * (w * pos).sum(axis=1) - sx * w.sum(axis=1)) / d


@_quiet
def ts_argmax(x, n):
    return windows(x, n).argmax(axis=-1).astype(float)


@_quiet
def ts_argmin(x, n):
    return windows(x, n).argmin(axis=-1).astype(float)


@_quiet
def zscore(s, n):
    w = windows(s, n)
    return (w[:, -1] - w.mean(axis=1)) / w.std(axis=1)


@_quiet
def avedev(s, n):
    w = windows(s, n)
    return np.abs(w.T - w.mean(axis=1)).T.mean(axis=1)


# --- two-series statistics and higher moments ---------------------------------------------------


@_quiet
def covariance_raw(n, a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    return windows(a * b, n).mean(axis=1) - windows(a, n).mean(axis=1) * windows(b, n).mean(axis=1)


@_quiet
def correlation_raw(n, a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    return covariance_raw(n, a, b) / (windows(a, n).std(axis=1) * windows(b, n).std(axis=1))


@_quiet
def regression_raw(n, x, y):
    x, y = np.asarray(x, float), np.asarray(y, float)
    xm, ym = windows(x, n).mean(axis=1), windows(y, n).mean(axis=1)
    sxy = windows(x * y, n).sum(axis=1) - (xm * ym) * n
    sxx = windows(x * x, n).sum(axis=1) - (xm * xm) * n
    return sxy / sxx


@_quiet
def skew_raw(s, n):
    s = np.asarray(s, float)
    w = windows(s, n)
    u, u3, sd = w.mean(axis=1), windows(s * s * s, n).mean(axis=1), w.std(axis=1)
    g = (u3 - 3 * u * sd * sd - u * u * u) / (sd * sd * sd)
    return g * (n * (n - 1)) ** 0.5 / (n - 2) if n > 2 else g


@_quiet
def kurt_raw(s, n):
    s = np.asarray(s, float)
    w = windows(s, n)
    u, sd = w.mean(axis=1), w.std(axis=1)
    s2 = s * s
    u2, u3, u4 = (windows(p, n).mean(axis=1) for p in (s2, s * s2, s2 * s2))
    q, p = u * u, sd * sd
    m4 = ((u4 - (3 * q) * q) - (4 * u) * u3) + (6 * q) * u2
    return _kurt_finish(m4, p, n)


def _kurt_finish(m4, p, n):
    if n > 3:
        return (n + 1) * (n - 1) * m4 / ((n - 2) * (n - 3) * p * p) - 3 * (n - 1) ** 2 / ((n - 2) * (n - 3))
    return m4 / (p * p) - 3


def _centred(x, n):
    w = windows(np.asarray(x, float), n)
    return w - w.mean(axis=1, keepdims=True)


def _flat(x, n):
    w = windows(np.asarray(x, float), n)
    return (w == w[:, :1]).all(axis=1)


@_quiet
def covariance(n, a, b):
    return (_centred(a, n) * _centred(b, n)).mean(axis=1)


@_quiet
def correlation(n, a, b):
    da, db = _centred(a, n), _centred(b, n)
    r = (da * db).mean(axis=1) / np.sqrt((da * da).mean(axis=1) * (db * db).mean(axis=1))
    return np.where(_flat(a, n) | _flat(b, n), np.nan, r)


@_quiet
def regression(n, x, y):
    dx, dy = _centred(x, n), _centred(y, n)
    r = (dx * dy).sum(axis=1) / (dx * dx).sum(axis=1)
    return np.where(_flat(x, n), np.nan, r)


@_quiet
def skew(s, n):
    d = _centred(s, n)
    m2, m3 = (d * d).mean(axis=1), (d**3).mean(axis=1)
    g = m3 / m2**1.5
    g = g * (n * (n - 1)) ** 0.5 / (n - 2) if n > 2 else g
    return np.where(_flat(s, n), np.nan, g)


@_quiet
def kurt(s, n):
    d = _centred(s, n)
    p, m4 = (d * d).mean(axis=1), (d**4).mean(axis=1)
    return np.where(_flat(s, n), np.nan, _kurt_finish(m4, p, n))
