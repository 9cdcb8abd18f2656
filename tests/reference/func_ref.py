"""Slow, plain forms used to check the element-wise kernels and nodes."""
import warnings

import numpy as np

from zelvanto.interface import AbstractFactor


def evaluate(factor_or_expr, values):
    """Evaluate an expression tree for one instrument the way the engine does: a terminal
    node yields its full value vector from ``values`` (keyed by name), a pair calls its
    function with the evaluated operands, anything else is passed on unchanged."""
    expr = factor_or_expr.expr if isinstance(factor_or_expr, AbstractFactor) else factor_or_expr
    if isinstance(expr, AbstractFactor):
        return values[expr.name]
    if isinstance(expr, tuple) and len(expr) == 2 and callable(expr[0]) and isinstance(expr[1], tuple):
        return expr[0](*(evaluate(e, values) for e in expr[1]))
    return expr


def dma_loop(s, alpha):
    """The recurrence in plain Python floats, one step at a time."""
    out = [float(s[0])] if len(s) else []
    m_alpha = 1 - alpha
    for i in range(1, len(s)):
        out.append(float(s[i]) * alpha + out[-1] * m_alpha)
    return np.array(out, dtype=float)


def dma_array_loop(s, alpha):
    out = [float(s[0])] if len(s) else []
    for i in range(1, len(s)):
        a = float(alpha[i])
        out.append(a * float(s[i]) + (1 - a) * out[-1])
    return np.array(out, dtype=float)


def cross_ref(s1, s2):
    s1, s2 = np.broadcast_arrays(np.asarray(s1, dtype=float), np.asarray(s2, dtype=float))
    return np.array([s1[i] <= s2[i] and s1[i + 1] > s2[i + 1] for i in range(len(s1) - 1)], dtype=bool)


def mean_fill_ref(s, n):
    """Each NaN at position n-1 or later takes nanmean of the input window ending there."""
    from numpy.lib.stride_tricks import sliding_window_view

    out = np.array(s, copy=True)
    if n > len(s):
        return out
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        means = np.nanmean(sliding_window_view(s, n), axis=1)
    pos = np.arange(n - 1, len(s))
    mask = np.isnan(s[n - 1:])
    out[pos[mask]] = means[mask]
    return out
