"""Exact values of the window statistics, and a result's distance from them in ulps.

Every finite double is an integer times a power of two, so a window's sums are exact Python
integers on the window's finest grid; the rational statistics (variance, covariance, kurtosis,
slopes, means) follow exactly as fractions, and those with a square root are taken to 200 bits
with an integer square root, far below any double's rounding.
"""
import math
from fractions import Fraction

_BITS = 200


def grid(values):
    """(integers q, exponent g) with values == q * 2**g exactly, for finite values."""
    g = min((math.frexp(v)[1] - 53 for v in values if v != 0.0), default=0)
    return [int(Fraction(v) / Fraction(2) ** g) for v in values], g


def _sqrt(r):
    """sqrt(r) for a fraction r >= 0, to about 200 significant bits."""
    if r == 0:
        return Fraction(0)
    p, q = r.numerator, r.denominator
    shift = max(0, _BITS - (p.bit_length() - q.bit_length()) // 2)
    return Fraction(math.isqrt(p * q << 2 * shift), q << shift)


def _scale(g):
    return Fraction(2) ** g


def _central(values):
    """w, the integers' sum and the sums of powers of w times the deviations: d = w q - sum q."""
    q, g = grid(values)
    w = len(q)
    s1 = sum(q)
    d = [w * v - s1 for v in q]
    return w, q, g, s1, d


def exact(kernel, values, other=None):
    """The exact statistic of one window (NaN for one without spread where it divides by it)."""
    w = len(values)
    if kernel == "sum":
        q, g = grid(values)
        return sum(q) * _scale(g)
    if kernel == "ma":
        q, g = grid(values)
        return Fraction(sum(q), w) * _scale(g)
    if kernel == "wma":
        q, g = grid(values)
        return Fraction(sum((k + 1) * v for k, v in enumerate(q)), w * (w + 1) // 2) * _scale(g)
    if kernel == "slope":
        q, g = grid(values)
        t = sum((2 * k - (w - 1)) * v for k, v in enumerate(q))
        return Fraction(t * 6, w * (w * w - 1)) * _scale(g) if w > 1 else math.nan
    if kernel in ("covariance", "correlation", "regression"):
        a, ga = grid(values)
        b, gb = grid(other)
        sa, sb = sum(a), sum(b)
        na = w * sum(v * v for v in a) - sa * sa
        nb = w * sum(v * v for v in b) - sb * sb
        nab = w * sum(u * v for u, v in zip(a, b)) - sa * sb
        if kernel == "covariance":
            return Fraction(nab, w * w) * _scale(ga + gb)
        if kernel == "correlation":
            return Fraction(nab) / _sqrt(Fraction(na * nb)) if na and nb else math.nan
        return Fraction(nab, na) * _scale(gb - ga) if na else math.nan
    w, q, g, s1, d = _central(values)
    n2 = sum(v * v for v in d)  # w^2 times the sum of squared deviations: w^3 var
    if kernel == "var":
        return Fraction(n2, w ** 3) * _scale(2 * g)
    if kernel == "std":
        return _sqrt(Fraction(n2, w ** 3)) * _scale(g)
    if n2 == 0:
        return math.nan
    if kernel == "zscore":
        return Fraction(d[-1]) / _sqrt(Fraction(n2, w))
    if kernel == "skew":  # sqrt(w (w - 1)) / (w - 2) m3 / m2^(3/2)
        n3 = sum(v ** 3 for v in d)
        r = _sqrt(Fraction(w * (w - 1) * w * n3 * n3, n2 ** 3)) / (w - 2)
        return r if n3 >= 0 else -r
    if kernel == "kurt":  # (w + 1)(w - 1) / ((w - 2)(w - 3)) m4 / m2^2 - 3 (w - 1)^2 / ((w - 2)(w - 3))
        ratio = Fraction(w * sum(v ** 4 for v in d), n2 * n2)
        if w <= 3:
            return ratio - 3
        den = (w - 2) * (w - 3)
        return Fraction((w + 1) * (w - 1), den) * ratio - Fraction(3 * (w - 1) ** 2, den)
    raise ValueError(kernel)


def scale(kernel, values, other=None):
    """The size below which a statistic's error is counted in units of that size rather than of
    the statistic itself: a ratio's natural unit (z-score, skewness, kurtosis, correlation: 1),
    the product of the two deviations for a covariance and their ratio for a regression slope;
    0 where every error counts against the value (sums, means, variances)."""
    if kernel in ("zscore", "skew", "kurt", "correlation"):
        return Fraction(1)
    if kernel in ("covariance", "regression"):
        w = len(values)
        a, ga = grid(values)
        b, gb = grid(other)
        na = w * sum(v * v for v in a) - sum(a) ** 2
        nb = w * sum(v * v for v in b) - sum(b) ** 2
        if kernel == "covariance":
            return _sqrt(Fraction(na * nb)) / (w * w) * _scale(ga + gb)
        return _sqrt(Fraction(nb, na)) * _scale(gb - ga) if na else Fraction(0)
    return Fraction(0)


def ulps(got, want, floor=0):
    """|got - want| in units of the last place of want, or of floor where that is larger (0
    when both are NaN or equal; inf when only one is NaN)."""
    if isinstance(want, float) and math.isnan(want):
        return 0.0 if math.isnan(got) else math.inf
    if math.isnan(got) or math.isinf(got):
        return math.inf
    if want == 0 and floor == 0:
        return 0.0 if got == 0 else math.inf
    a = max(abs(want), floor)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    ulp = Fraction(2) ** (max(e, -1022) - 52)
    return float(abs(Fraction(got) - want) / ulp)
