"""Rolling-window operators: node classes and module surface, the kernels against the slow
window-matrix forms in reference/rolling_ref.py and against pandas, the worked examples, and
the numerics on flat and badly scaled windows."""
import inspect
import math
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import zelvanto.rolling as R
from zelvanto.interface import AbstractFactor, BinaryCombinedFactor, ShiftedFactor
from zelvanto.leaf import Factor
from reference import rolling_ref as ref
from reference.exact_windows import exact, scale, ulps

from time_limits import limit

close, volume, open_ = Factor("close"), Factor("volume"), Factor("open")

ALL = ["COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE", "TS_REGRESSION", "TS_ZSCORE", "TS_SKEW",
       "TS_KURT", "AVEDEV", "TS_ARGMAX", "TS_ARGMIN", "CORR", "CORRELATION", "MA", "EMA", "WMA", "SMA", "STD",
       "STDDEV", "VAR", "DECAY_LINEAR", "SLOPE", "SUM", "TS_MIN", "TS_MAX", "HHV", "LLV"]


# ---------------------------------------------------------------------------------------------
# Module surface and node classes


def test_exports_and_binding_order():
    assert R.__all__ == ALL
    ns = {}
    exec("from zelvanto.rolling import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(ALL)
    order = [k for k in vars(R) if k in set(ALL) | {"RollingWindowFactor", "CombinedRollingWindowFactor", "count",
                                                    "ts_rank", "product", "covariance", "regression", "zscore",
                                                    "skew", "kurt", "avedev", "ts_argmax", "ts_argmin",
                                                    "correlation", "ma", "ema", "wma", "std", "var", "slope",
                                                    "sum", "ts_min", "ts_max"}]
    expected = ("RollingWindowFactor count COUNT ts_rank TS_RANK EVERY product PRODUCT CombinedRollingWindowFactor "
                "covariance COVARIANCE COV regression TS_REGRESSION zscore TS_ZSCORE skew TS_SKEW kurt TS_KURT "
                "avedev AVEDEV ts_argmax TS_ARGMAX ts_argmin TS_ARGMIN correlation CORRELATION CORR ma MA SMA ema "
                "EMA wma WMA DECAY_LINEAR std STD STDDEV var VAR slope SLOPE sum SUM ts_min TS_MIN ts_max TS_MAX "
                "HHV LLV").split()
    assert order == expected
    assert R.sum is not sum  # the kernel hides the built-in inside the module


@pytest.mark.parametrize("alias,target", [("SMA", "MA"), ("DECAY_LINEAR", "WMA"), ("STDDEV", "STD"),
                                          ("HHV", "TS_MAX"), ("LLV", "TS_MIN"), ("COV", "COVARIANCE"),
                                          ("CORR", "CORRELATION")])
def test_aliases_are_their_targets(alias, target):
    assert getattr(R, alias) is getattr(R, target)
    assert getattr(R, alias).__name__ == target


def test_classes():
    for cls in (R.RollingWindowFactor, R.CombinedRollingWindowFactor):
        assert cls.__module__ == "zelvanto.rolling"
        assert cls.__bases__ == (AbstractFactor,)
        assert "__hash__" not in vars(cls) and "__eq__" not in vars(cls)
    assert R.RollingWindowFactor.__doc__.startswith("滑动窗口因子类\n")
    assert R.CombinedRollingWindowFactor.__doc__.startswith("组合滑动因子类\n")
    assert "args中所有参数都必须为AbstractFactor的子类对象" in R.CombinedRollingWindowFactor.__doc__
    # == on nodes builds a node, as on every factor
    assert isinstance(R.MA(close, 5) == 1, BinaryCombinedFactor)


SUMMARIES = {"COUNT": "滑动真值计数", "TS_RANK": "滑动排序（在时间序列上）", "EVERY": "滑动计数全部为真",
             "PRODUCT": "滑动乘积", "MA": "简单移动平均", "EMA": "指数移动平均 (平滑系数=2)", "WMA": "加权移动平均",
             "STD": "移动标准差", "VAR": "移动方差", "SLOPE": "滑动线性拟合斜率", "SUM": "滑动求和",
             "TS_MIN": "滑动最小值", "COVARIANCE": "滑动协方差", "CORRELATION": "滑动皮尔逊相关系数",
             "TS_REGRESSION": "滑动拟合回归", "TS_ZSCORE": "滑动z分数", "TS_SKEW": "滑动偏度", "TS_KURT": "滑动峰度",
             "AVEDEV": "滑动平均绝对离差", "TS_ARGMAX": "滑动最大值索引", "TS_ARGMIN": "滑动最小值索引"}
INDENT5 = {"TS_ZSCORE", "TS_SKEW", "TS_KURT", "AVEDEV"}


@pytest.mark.parametrize("name", sorted(set(ALL) - {"SMA", "DECAY_LINEAR", "STDDEV", "HHV", "LLV", "COV", "CORR"}))
def test_factory_docstrings_and_metadata(name):
    f = getattr(R, name)
    doc = f.__doc__
    lines = doc.split("\n")
    if name in SUMMARIES:
        assert lines[0] == SUMMARIES[name]
    assert lines[1] == ""
    pad = " " * (5 if name in INDENT5 else 4)
    assert all(l.startswith(pad) and not l.startswith(pad + " ") for l in lines[2:] if l.strip())
    assert pad + "Parameters" in lines and pad + "Returns" in lines
    returns = lines[lines.index(pad + "Returns") + 2].strip()
    if name == "EVERY":
        assert returns == "zelvanto.interface.BinaryCombinedFactor"
    elif name in ("COVARIANCE", "CORRELATION", "TS_REGRESSION"):
        assert returns == "zelvanto.rolling.CombinedRollingWindowFactor"
    else:
        assert returns == "zelvanto.rolling.RollingWindowFactor"
    if name in ("TS_ARGMAX", "TS_ARGMIN"):
        other = "TS_ARGMIN" if name == "TS_ARGMAX" else "TS_ARGMAX"
        assert pad + other + ": vice versa" in lines and pad + "window : int" in lines
    assert f.__module__ == "zelvanto.rolling" and f.__defaults__ is None


KERNEL_PARAMS = {"count": ["x", "window"], "ts_rank": ["x", "window"], "product": ["s", "window"],
                 "covariance": ["window", "a", "b"], "correlation": ["window", "a", "b"],
                 "regression": ["window", "x", "y"], "zscore": ["s", "window"], "skew": ["s", "n"],
                 "kurt": ["s", "n"], "avedev": ["s", "window"], "ts_argmax": ["x", "n"], "ts_argmin": ["x", "n"],
                 "ma": ["x", "n"], "ema": ["x", "n"], "wma": ["x", "n"], "std": ["x", "n"], "var": ["x", "n"],
                 "slope": ["y", "n"], "sum": ["x", "n"], "ts_min": ["x", "n"], "ts_max": ["x", "n"]}


@pytest.mark.parametrize("name,params", sorted(KERNEL_PARAMS.items()))
def test_kernel_metadata_and_keywords(name, params):
    f = getattr(R, name)
    assert f.__name__ == name and f.__doc__ is None and f.__module__ == "zelvanto.rolling"
    assert list(inspect.signature(f).parameters) == params
    x = np.arange(1.0, 7.0)
    kw = {p: (3 if p in ("window", "n") else x) for p in params}
    pos = [kw[p] for p in params]
    np.testing.assert_array_equal(f(**kw), f(*pos))
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        f(*pos, bogus=1)
    with pytest.raises(TypeError):
        f(*pos[:-1])


@pytest.mark.parametrize("node,shift,expr,text", [
    (lambda: R.MA(close, 5), 4, lambda: (R.ma, (close, 5)), "ma(Factor('close'), 5)"),
    (lambda: R.SUM(R.MA(close, 5), 3), 6, lambda: (R.sum, ((R.ma, (close, 5)), 3)), "sum(ma(Factor('close'), 5), 3)"),
    (lambda: R.CORRELATION(close, volume, 10), 9, lambda: (R.correlation, (10, close, volume)),
     "correlation(Factor('close'), Factor('volume'))"),
    (lambda: R.TS_REGRESSION(close, open_, 20), 19, lambda: (R.regression, (20, open_, close)),
     "regression(Factor('open'), Factor('close'))"),
    (lambda: R.SMA(close, 5), 4, lambda: (R.ma, (close, 5)), "ma(Factor('close'), 5)"),
    (lambda: R.TS_ARGMAX(close, n=5), 4, lambda: (R.ts_argmax, (close, 5)), "ts_argmax(Factor('close'), 5)"),
    (lambda: R.TS_SKEW(factor=close, window=20), 19, lambda: (R.skew, (close, 20)), "skew(Factor('close'), 20)"),
    (lambda: R.STD(close, 1), 0, lambda: (R.std, (close, 1)), "std(Factor('close'), 1)"),
    (lambda: R.EVERY(close, 3), 2, None, "equal(count(Factor('close'), 3), 3)"),
])
def test_printed_forms_shift_and_expr(node, shift, expr, text):
    f = node()
    assert repr(f) == text and f.shift == shift
    if expr is not None:
        assert f.expr == expr()
    assert f.dependencies == [close] or f.dependencies == [open_, close] or f.dependencies == [close, volume]


def test_combined_node_aligns_operands():
    ma5 = R.MA(close, 5)
    node = R.CORRELATION(ma5, volume, 10)
    assert node.shift == 13
    assert repr(node) == "correlation(ma(Factor('close'), 5), shift(Factor('volume'), 4))"
    assert node._factors[0] is ma5
    wrapped = node._factors[1]
    assert isinstance(wrapped, ShiftedFactor) and wrapped.shift == 4 and wrapped.factor is volume
    kernel, operands = node.expr
    assert kernel is R.correlation and operands[0] == 10 and operands[1] == ma5.expr
    assert operands[2][1] == (volume,)
    assert node.dependencies == [close, volume]
    # equal shifts are never wrapped; the same leaf twice is listed twice
    same = R.COVARIANCE(close, close, 3)
    assert same._factors[0] is close and same._factors[1] is close
    assert same.dependencies == [close, close]
    # window not printed by combined nodes
    assert repr(R.CORR(close, volume, 5)) == repr(R.CORR(close, volume, 50))
    assert node.expr is not node.expr  # new tuples at every access


def test_every_node():
    node = R.EVERY(close, 3)
    assert isinstance(node, BinaryCombinedFactor)
    assert node.left.expr == (R.count, (close, 3)) and node.right == 3
    func, (left, right) = node.expr
    assert func is np.equal and right == 3


# factory, its kernel's module name, its number of operands
FACTORY_KERNELS = [
    ("COUNT", "count", 1), ("TS_RANK", "ts_rank", 1), ("PRODUCT", "product", 1), ("COVARIANCE", "covariance", 2),
    ("TS_REGRESSION", "regression", 2), ("TS_ZSCORE", "zscore", 1), ("TS_SKEW", "skew", 1), ("TS_KURT", "kurt", 1),
    ("AVEDEV", "avedev", 1), ("TS_ARGMAX", "ts_argmax", 1), ("TS_ARGMIN", "ts_argmin", 1),
    ("CORRELATION", "correlation", 2), ("MA", "ma", 1), ("EMA", "ema", 1), ("WMA", "wma", 1), ("STD", "std", 1),
    ("VAR", "var", 1), ("SLOPE", "slope", 1), ("SUM", "sum", 1), ("TS_MIN", "ts_min", 1), ("TS_MAX", "ts_max", 1)]


@pytest.mark.parametrize("factory, kernel, operands", FACTORY_KERNELS)
def test_factory_builds_with_the_kernel_bound_when_called(monkeypatch, factory, kernel, operands):
    original = getattr(R, kernel)

    def stand_in(*args):
        return original(*args)

    monkeypatch.setattr(R, kernel, stand_in)
    assert getattr(R, factory)(*[close, volume][:operands], 5)._func is stand_in
    monkeypatch.undo()
    assert getattr(R, factory)(*[close, volume][:operands], 5)._func is original


def test_factories_build_with_the_classes_bound_when_called(monkeypatch):
    class Rolling(R.RollingWindowFactor):
        pass

    class Combined(R.CombinedRollingWindowFactor):
        pass

    counts = []
    monkeypatch.setattr(R, "RollingWindowFactor", Rolling)
    monkeypatch.setattr(R, "CombinedRollingWindowFactor", Combined)
    monkeypatch.setattr(R, "COUNT", lambda factor, window: counts.append(window) or Rolling(R.count, window, factor))
    assert type(R.MA(close, 5)) is Rolling and type(R.CORR(close, volume, 5)) is Combined
    assert type(R.EVERY(close, 3).left) is Rolling and counts == [3]


def test_direct_construction():
    node = R.RollingWindowFactor(R.ma, 3, close)
    assert (node._func, node._factor, node._window) == (R.ma, close, 3)
    comb = R.CombinedRollingWindowFactor(R.covariance, 4, close, R.MA(volume, 2))
    assert comb._shift == 4 and repr(comb) == "covariance(shift(Factor('close'), 1), ma(Factor('volume'), 2))"
    with pytest.raises(ValueError):
        R.CombinedRollingWindowFactor(R.covariance, 4)


@pytest.mark.parametrize("call", [
    lambda: R.MA(5, 3), lambda: R.EVERY("close", 3), lambda: R.CORRELATION(close, 5, 3),
    lambda: R.CORRELATION(None, close, 3), lambda: R.RollingWindowFactor(R.ma, 3, pd.Series([1.0])),
    lambda: R.CombinedRollingWindowFactor(R.covariance, 3, close, 1.5),
])
def test_operand_must_be_a_factor(call):
    with pytest.raises(AssertionError) as info:
        call()
    assert info.value.args == ()


@pytest.mark.parametrize("call,text", [
    (lambda: R.MA(close, 0), "MA: window should be an int of at least 1, got 0"),
    (lambda: R.SMA(close, -3), "MA: window should be an int of at least 1, got -3"),
    (lambda: R.TS_ARGMAX(close, 2.0), "TS_ARGMAX: window should be an int of at least 1, got 2.0"),
    (lambda: R.EVERY(close, True), "EVERY: window should be an int of at least 1, got True"),
    (lambda: R.CORR(close, volume, "5"), "CORRELATION: window should be an int of at least 1, got '5'"),
    (lambda: R.RollingWindowFactor(R.ma, 0, close), "ma: window should be an int of at least 1, got 0"),
    (lambda: R.CombinedRollingWindowFactor(R.covariance, None, close, volume),
     "covariance: window should be an int of at least 1, got None"),
    # longer than any history: refused by name instead of failing in the engine's day counts
    (lambda: R.MA(close, 10**20), "MA: window should be an int of at least 1 and at most 2147483647, got "
                                  "100000000000000000000"),
    (lambda: R.TS_ARGMIN(close, 2**31), "TS_ARGMIN: window should be an int of at least 1 and at most 2147483647, "
                                        "got 2147483648"),
    (lambda: R.EVERY(close, np.uint64(2**63)), "EVERY: window should be an int of at least 1 and at most 2147483647, "
                                               "got np.uint64(9223372036854775808)"),
    (lambda: R.TS_REGRESSION(close, volume, 10**30), "TS_REGRESSION: window should be an int of at least 1 and at "
                                                     "most 2147483647, got 1000000000000000000000000000000"),
])
def test_window_checked_when_built(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text


# A kernel's vector that is none: the type of the refusal stays, the text names the argument.
@pytest.mark.parametrize("call, error, text", [
    (lambda: R.ma("abc", 3), ValueError, "ma: expects a 1-d array, got 0 dimensions: x is str 'abc'"),
    (lambda: R.ma(None, 3), ValueError, "ma: expects a 1-d array, got 0 dimensions: x is NoneType None"),
    (lambda: R.zscore(None, 3), ValueError, "zscore: expects a 1-d array, got 0 dimensions: s is NoneType None"),
    (lambda: R.covariance(3, np.arange(5.0), None), ValueError,
     "covariance: expects a 1-d array, got 0 dimensions: b is NoneType None"),
    (lambda: R.correlation(3, np.ones((2, 2)), np.ones(4)), ValueError, "correlation: expects a 1-d array, got 2 "
                                                                         "dimensions: a is ndarray array([[1., 1.],"),
    (lambda: R.ma(np.arange(5) + 1j, 2), TypeError, "ma: unsupported value type complex128 of x (real numbers are "
                                                     "needed)"),
    (lambda: R.regression(2, np.ones(3), np.array(["a", "b", "c"])), TypeError,
     "regression: unsupported value type <U1 of y"),
    (lambda: R.ma(np.array([1.0, "a"], dtype=object), 2), ValueError,
     "could not convert string to float: 'a': ma: x holds values that are not real numbers"),
    (lambda: R.covariance(2, np.ones(2), np.array([1.0, object()], dtype=object)), TypeError,
     "float() argument must be a string or a real number, not 'object': covariance: b holds values that are not real"),
    (lambda: R.covariance(2, np.ones(3), np.ones(4)), ValueError,
     "covariance: the vectors differ in length (3 and 4) of a and b"),
    # the window given last: the call's order is named, with the type each window's refusal has
    (lambda: R.correlation(np.arange(3.0), np.ones(3), 2), TypeError,
     "correlation: window should be an int of at least 1, got ndarray array([0., 1., 2.]); the call takes the "
     "window first: correlation(window, a, b)"),
    (lambda: R.regression(pd.Series([1.0, 2.0]), pd.Series([3.0, 4.0]), 2), ValueError,
     "regression: window should be an int of at least 1, got Series 0    1.0 1    2.0 dtype: float64; the call takes "
     "the window first: regression(window, x, y)"),
])
def test_kernel_vectors_are_named(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(text)


def test_numpy_integer_window_accepted():
    node = R.MA(close, np.int64(5))
    assert node.shift == 4 and repr(node) == "ma(Factor('close'), 5)"
    assert R.MA(close, 2**31 - 1).shift == 2**31 - 2  # the largest window still builds


# ---------------------------------------------------------------------------------------------
# Kernels against the window-matrix forms


def _vector(rng, n, kind):
    x = rng.normal(3.0, 1.0, n)
    if kind == "ties":
        x = np.round(x * 2) / 2
    elif kind == "mixed":
        x = np.round(x, 1)
        x[rng.choice(n, n // 15, replace=False)] = np.nan
        x[rng.choice(n, 4, replace=False)] = np.inf
        x[rng.choice(n, 4, replace=False)] = -np.inf
        start = n // 3
        x[start:start + 40] = 4.5  # a flat stretch
        x[start + 60:start + 63] = np.nan
    return x


@pytest.fixture(scope="module")
def vectors():
    rng = np.random.default_rng(7)
    return {kind: _vector(rng, 400, kind) for kind in ("plain", "ties", "mixed")}


WINDOWS = [1, 2, 3, 5, 20, 97, 150, 400]

# kernel, reference, exact
ONE = [
    ("count", ref.count, True), ("ts_rank", ref.ts_rank, True), ("product", ref.product, False),
    ("ma", ref.ma, False), ("ema", ref.ema, False), ("wma", ref.wma, False), ("sum", ref.sum_, False),
    ("ts_min", ref.ts_min, True), ("ts_max", ref.ts_max, True), ("var", ref.var, False), ("std", ref.std, False),
    ("slope", ref.slope, False), ("ts_argmax", ref.ts_argmax, True), ("ts_argmin", ref.ts_argmin, True),
    ("zscore", ref.zscore, False), ("avedev", ref.avedev, False), ("skew", ref.skew, False),
    ("kurt", ref.kurt, False),
]


# Dimensionless statistics are judged on their natural unit: a skewness of 1e-15 against 2e-15
# is agreement, not a relative error of 1.
UNITLESS = {"skew", "kurt", "zscore", "correlation"}


def assert_close(got, want, rtol=1e-12, unit=1e-300):
    got, want = np.asarray(got, float), np.asarray(want, float)
    assert got.shape == want.shape
    finite = np.isfinite(want)
    scale = np.max(np.abs(want[finite])) if finite.any() else 1.0
    np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * max(scale, unit) * 10, equal_nan=True)


def unit_of(name):
    return 1.0 if name in UNITLESS else 1e-300


def _flat_windows(x, w):
    win = ref.windows(x, w)
    return (win == win[:, :1]).all(axis=1)


@pytest.mark.parametrize("kind", ["plain", "ties", "mixed"])
@pytest.mark.parametrize("w", WINDOWS)
@pytest.mark.parametrize("name,slow,exact", ONE, ids=[k[0] for k in ONE])
def test_one_series_kernels_match_window_matrix(vectors, kind, w, name, slow, exact):
    x = vectors[kind]
    if name == "product":
        x = 1.0 + (x - 3.0) / 20  # keep products of long windows in range
    got = getattr(R, name)(x, w)
    want = slow(x, w)
    if name == "zscore":  # a flat window has no spread: NaN, where numpy divides rounding residue
        want = np.where(_flat_windows(x, w), np.nan, want)
    if exact:
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    else:
        assert got.dtype == np.float64
        assert_close(got, want, unit=unit_of(name))


@pytest.mark.parametrize("kind", ["ties", "mixed"])
@pytest.mark.parametrize("w", [255, 256, 257])
def test_ts_rank_is_exact_on_both_sides_of_the_short_window_cutoff(kind, w):
    # up to 256 values the older values are counted for a vector of windows at a time, above
    # that ranks come from sorted blocks; a length that leaves windows over after the vectors
    x = _vector(np.random.default_rng(w), 1203, kind)
    np.testing.assert_array_equal(R.ts_rank(x, w), ref.ts_rank(x, w))


@pytest.mark.parametrize("w", [2, 3, 4, 5, 9, 31, 40])
def test_ts_rank_is_exact_on_every_copy_for_every_number_of_windows(kernel_copy, w):
    # the copies count two, four or eight windows a step and leave the rest to a shorter step:
    # every count of windows from 1 to 19, at two offsets, with ties, NaN runs and infinities
    x = _vector(np.random.default_rng(w), 300, "mixed")
    x[40:43] = np.nan
    want = ref.ts_rank(x, w)
    for copy in R._kernel_copies():
        R._use_kernel_copy(copy)
        for start in (0, 41):
            for m in range(1, 20):
                np.testing.assert_array_equal(R.ts_rank(x[start:start + w - 1 + m], w),
                                              want[start:start + m], err_msg="{} {}".format(copy, m))


def _float_collisions(kind, n=3000):
    """Values that rounding to float can put on one float though their doubles differ, in either
    order, among values whose floats all differ."""
    rng = np.random.default_rng(61)
    x = rng.normal(0.0, 0.02, n)
    if kind == "a few double ulps apart":
        x[1::3] = x[::3][: len(x[1::3])] * (1.0 + rng.integers(-4, 5, len(x[1::3])) * 2.0 ** -52)
    elif kind == "below the least float":  # and both zeros
        x *= 2.0 ** -140
        x[::7], x[3::11] = 0.0, -0.0
    elif kind == "beyond the largest float":
        x *= 1e300
        x[::13] = np.inf
    elif kind == "ties and NaN":
        x = np.round(x, 3)
        x[rng.random(n) < 0.05] = np.nan
        x[1000:1300] = np.nan
    elif kind == "now and then":  # mostly distinct floats, a collision every few hundred values
        x[::400] = x[1::400] * (1.0 + 2.0 ** -40)
    return x


@pytest.mark.parametrize("kind", ["a few double ulps apart", "below the least float", "beyond the largest float",
                                  "ties and NaN", "now and then"])
@pytest.mark.parametrize("w", [31, 32, 33, 90, 256])
def test_ts_rank_is_exact_where_floats_of_distinct_values_meet(kernel_copy, kind, w):
    # the baseline copy counts long windows in floats, and counts again in doubles where they tie
    x = _float_collisions(kind)
    want = ref.ts_rank(x, w)
    for copy in R._kernel_copies():
        R._use_kernel_copy(copy)
        for start in (0, 3):
            np.testing.assert_array_equal(R.ts_rank(x[start:], w), want[start:], err_msg=copy)


TWO = [("covariance", ref.covariance), ("correlation", ref.correlation), ("regression", ref.regression)]


@pytest.mark.parametrize("kind", ["plain", "ties", "mixed"])
@pytest.mark.parametrize("w", WINDOWS)
@pytest.mark.parametrize("name,slow", TWO, ids=[k[0] for k in TWO])
def test_two_series_kernels_match_window_matrix(vectors, kind, w, name, slow):
    a = vectors[kind]
    b = np.roll(vectors["plain"], 7) * 0.5 + 0.3 * a
    got = getattr(R, name)(w, a, b)
    assert_close(got, slow(w, a, b), unit=unit_of(name))


@pytest.mark.parametrize("name,raw", [("covariance", ref.covariance_raw), ("correlation", ref.correlation_raw),
                                      ("regression", ref.regression_raw), ("skew", ref.skew_raw),
                                      ("kurt", ref.kurt_raw)])
def test_moment_kernels_equal_the_raw_formulas_on_well_scaled_data(vectors, name, raw):
    a = vectors["plain"] - 3.0  # centred data: the raw form is accurate there
    for w in (4, 20, 150):
        if name in ("skew", "kurt"):
            assert_close(getattr(R, name)(a, w), raw(a, w), rtol=1e-9, unit=1.0)
        else:
            b = np.roll(a, 3) + 0.5 * a
            assert_close(getattr(R, name)(w, a, b), raw(w, a, b), rtol=1e-9)


PANDAS = [
    ("sum", lambda s, w: s.rolling(w).sum()), ("ma", lambda s, w: s.rolling(w).mean()),
    ("ts_min", lambda s, w: s.rolling(w).min()), ("ts_max", lambda s, w: s.rolling(w).max()),
    ("var", lambda s, w: s.rolling(w).var(ddof=0)), ("std", lambda s, w: s.rolling(w).std(ddof=0)),
    ("skew", lambda s, w: s.rolling(w).skew()), ("kurt", lambda s, w: s.rolling(w).kurt()),
    ("ts_argmax", lambda s, w: s.rolling(w).apply(np.argmax, raw=True)),
    ("ts_rank", lambda s, w: (s.rolling(w).rank() - 1) / w),  # tie-free data
]


@pytest.mark.parametrize("name,roll", PANDAS, ids=[p[0] for p in PANDAS])
def test_one_series_kernels_match_pandas(name, roll):
    x = np.random.default_rng(3).normal(10.0, 2.0, 600)
    for w in (4, 30, 250):
        want = roll(pd.Series(x), w).to_numpy()[w - 1:]
        assert_close(getattr(R, name)(x, w), want, rtol=1e-10)


def test_two_series_kernels_match_pandas_and_scipy():
    from scipy import stats

    rng = np.random.default_rng(4)
    a = rng.normal(5.0, 1.0, 300)
    b = 0.4 * a + rng.normal(0.0, 1.0, 300)
    for w in (5, 60):
        sa, sb = pd.Series(a), pd.Series(b)
        assert_close(R.covariance(w, a, b), sa.rolling(w).cov(sb, ddof=0).to_numpy()[w - 1:], rtol=1e-10)
        assert_close(R.correlation(w, a, b), sa.rolling(w).corr(sb).to_numpy()[w - 1:], rtol=1e-10)
        slopes = [stats.linregress(a[i:i + w], b[i:i + w]).slope for i in range(len(a) - w + 1)]
        assert_close(R.regression(w, a, b), slopes, rtol=1e-10)
        t = [stats.linregress(np.arange(w), b[i:i + w]).slope for i in range(len(a) - w + 1)]
        assert_close(R.slope(b, w), t, rtol=1e-10)


@pytest.mark.parametrize("w", [3, 20, 250])
def test_long_trending_series_does_not_drift(w):
    # a random walk over many windows: running sums must not accumulate error
    rng = np.random.default_rng(11)
    x = 100.0 + np.cumsum(rng.normal(0.0, 1.0, 30000))
    y = x * 0.3 + rng.normal(0.0, 5.0, x.size)
    for name in ("sum", "ma", "ema", "wma", "var", "std", "zscore", "slope", "skew", "kurt", "avedev"):
        slow = ref.sum_ if name == "sum" else getattr(ref, name)
        assert_close(getattr(R, name)(x, w), slow(x, w), rtol=1e-10)
    for name in ("covariance", "correlation", "regression"):
        assert_close(getattr(R, name)(w, x, y), getattr(ref, name)(w, x, y), rtol=1e-10)


@pytest.mark.parametrize("w", [1, 5, 250])
def test_long_vectors_with_gaps_and_flat_runs(w):
    # long enough that several stretches of windows advance side by side in blocks: NaN,
    # infinities, a long gap and flat runs land in different stretches and blocks
    rng = np.random.default_rng(13)
    x = 50.0 + np.cumsum(rng.normal(0.0, 1.0, 12000))
    for start in (1000, 5100, 9000, 11800):
        x[start:start + 300] = x[start]
    x[rng.choice(x.size, 8, replace=False)] = np.nan
    x[rng.choice(x.size, 3, replace=False)] = np.inf
    x[rng.choice(x.size, 3, replace=False)] = -np.inf
    x[3000:3600] = np.nan
    y = 0.5 * x + rng.normal(0.0, 2.0, x.size)
    y[7000:7400] = 3.0
    for name in ("sum", "ma", "var", "std", "zscore", "slope", "skew", "kurt"):
        want = (ref.sum_ if name == "sum" else getattr(ref, name))(x, w)
        if name == "zscore":
            want = np.where(_flat_windows(x, w), np.nan, want)
        assert_close(getattr(R, name)(x, w), want, rtol=1e-10, unit=unit_of(name))
    for name in ("covariance", "correlation", "regression"):
        for a, b in ((x, y), (y, x)):
            assert_close(getattr(R, name)(w, a, b), getattr(ref, name)(w, a, b), rtol=1e-10, unit=unit_of(name))


def test_quiet_windows_after_wild_ones_stay_exact():
    # large values leaving the window must not leave rounding residue in small windows' moments
    rng = np.random.default_rng(5)
    x = np.concatenate([rng.normal(0, 1e6, 300), rng.normal(1e3, 1e-3, 300)])
    y = np.concatenate([rng.normal(0, 1e6, 300), rng.normal(-2e3, 2e-3, 300)])
    w = 20
    tail = slice(-200, None)
    for name in ("var", "std", "zscore", "skew", "kurt", "slope", "avedev"):
        assert_close(getattr(R, name)(x, w)[tail], getattr(ref, name)(x, w)[tail], rtol=1e-9)
    for name in ("covariance", "correlation", "regression"):
        assert_close(getattr(R, name)(w, x, y)[tail], getattr(ref, name)(w, x, y)[tail], rtol=1e-9)


from hypothesis import given, strategies as st  # noqa: E402


@given(seed=st.integers(0, 2**32 - 1), length=st.integers(0, 520), window=st.integers(1, 530),
       pool=st.sampled_from(["ties", "wide", "specials"]))
def test_property_kernels_match_reference(seed, length, window, pool):
    # random lengths and windows (beyond the length too) over tied, wide-ranging and special values
    rng = np.random.default_rng(seed)
    if pool == "ties":
        x = rng.integers(-3, 4, length).astype(float)
    elif pool == "wide":
        x = rng.normal(0.0, 1.0, length) * 10.0 ** rng.integers(-3, 4, length)
    else:
        x = rng.choice([0.0, -0.0, 1.5, -2.0, np.nan, np.inf, -np.inf, 7.0], length)
    y = rng.permutation(x) if length else x
    finite = x[np.isfinite(x)]
    m = float(np.max(np.abs(finite))) if finite.size else 1.0
    # the size a rounding residue of each statistic takes on these values
    units = {"sum": window * m, "ma": m, "ema": m, "wma": m, "slope": m, "avedev": m, "std": m, "var": m * m,
             "covariance": m * m, "regression": 1.0, "product": 1e-300}
    for name, slow, exact in ONE:
        got = getattr(R, name)(x, window)
        if window > length:
            assert len(got) == 0
            continue
        want = slow(x, window)
        if name == "zscore":
            want = np.where(_flat_windows(x, window), np.nan, want)
        if exact:
            np.testing.assert_array_equal(got, want, err_msg=name)
        elif pool != "wide" or name in ("sum", "ma", "ema", "wma", "product"):
            assert_close(got, want, rtol=1e-9, unit=units.get(name, 1.0))
        else:
            assert np.array_equal(np.isnan(got), np.isnan(want)), name
    for name, slow in TWO:
        got = getattr(R, name)(window, x, y)
        if window <= length and pool != "wide":
            assert_close(got, slow(window, x, y), rtol=1e-9, unit=units.get(name, 1.0))


# ---------------------------------------------------------------------------------------------
# Flat and near-flat windows: centred moments


def test_flat_windows():
    x = np.array([1.0, 2.0, 0.1, 0.1, 0.1, 0.1, 3.0])
    y = np.array([5.0, 1.0, 2.0, 7.0, 4.0, 1.0, 2.0])
    w = 4  # windows 2 (0.1 x4) is flat in x
    assert R.var(x, w)[2] == 0.0 and R.std(x, w)[2] == 0.0 and R.avedev(x, w)[2] == 0.0
    assert R.slope(x, w)[2] == 0.0 and R.covariance(w, x, y)[2] == 0.0
    assert np.isnan(R.zscore(x, w)[2]) and np.isnan(R.skew(x, w)[2]) and np.isnan(R.kurt(x, w)[2])
    assert np.isnan(R.correlation(w, x, y)[2]) and np.isnan(R.correlation(w, y, x)[2])
    assert np.isnan(R.regression(w, x, y)[2]) and R.regression(w, y, x)[2] == 0.0


@pytest.mark.parametrize("w", [10, 300])
def test_near_flat_large_values_stay_in_range(w):
    # volumes around 1e9 moving by a few units: the raw power-sum form breaks down here
    rng = np.random.default_rng(9)
    a = 1e9 + rng.integers(0, 3, 500).astype(float)
    b = 1e9 + rng.integers(0, 3, 500).astype(float) + 0.5 * (a - 1e9)
    # the statistics do not move with the level, and a - 1e9 is exact: the oracle sees small numbers
    a0, b0 = a - 1e9, b - 1e9
    corr = R.correlation(w, a, b)
    ok = np.isfinite(corr)
    assert ok.mean() > 0.8 and np.all(np.abs(corr[ok]) <= 1 + 1e-12)
    assert_close(corr, ref.correlation(w, a0, b0), rtol=1e-10, unit=1.0)
    assert_close(R.covariance(w, a, b), ref.covariance(w, a0, b0), rtol=1e-10)
    assert_close(R.regression(w, a, b), ref.regression(w, a0, b0), rtol=1e-10)
    assert_close(R.skew(a, w), ref.skew(a0, w), rtol=1e-10, unit=1.0)
    assert_close(R.kurt(a, w), ref.kurt(a0, w), rtol=1e-10, unit=1.0)
    assert_close(R.var(a, w), ref.var(a0, w), rtol=1e-10)
    assert_close(R.slope(a, w), ref.slope(a0, w), rtol=1e-10)
    assert_close(R.avedev(a, w), ref.avedev(a0, w), rtol=1e-10)
    assert_close(R.zscore(a, w), np.where(_flat_windows(a, w), np.nan, ref.zscore(a0, w)), rtol=1e-10, unit=1.0)
    # the raw formulas are far off on the same data
    raw = ref.correlation_raw(w, a, b)
    assert np.nanmax(np.abs(raw - corr)) > 1e-3


# ---------------------------------------------------------------------------------------------
# Worked examples


nan, inf = np.nan, np.inf


@pytest.mark.parametrize("kernel,args,want", [
    ("count", ([1, 0, nan, 2], 2), [1, 1, 2]),
    ("count", ([True, False, True, True], 2), [1, 1, 2]),
    ("ts_rank", ([3, 1, 2], 3), [1 / 3]),
    ("ts_rank", ([1, 2, 3, 4], 2), [0.5, 0.5, 0.5]),
    ("ts_rank", ([4, 3, 2, 1], 2), [0.0, 0.0, 0.0]),
    ("ts_rank", ([1, 2, nan], 3), [2 / 3]),
    ("ts_rank", ([nan, 2, 1], 3), [0.0]),
    ("ts_rank", ([5, 2, 7], 1), [0.0, 0.0, 0.0]),
    ("ts_rank", ([2, 2, 2], 3), [2 / 3]),
    ("product", ([1, 2, nan, 4], 2), [2, nan, nan]),
    ("product", ([3, -2, 5], 1), [3, -2, 5]),
    ("ma", ([1, 2, 3, 4], 2), [1.5, 2.5, 3.5]),
    ("ema", ([9, 9], 2), [8.0]),
    ("ema", ([1, 2, 3], 3), [2.125]),
    ("ema", ([4, -1, 7], 1), [4, -1, 7]),
    ("wma", ([1, 2, 3], 3), [7 / 3]),
    ("ma", ([1, inf, 2, -inf, 5], 2), [inf, inf, -inf, -inf]),
    ("ma", ([1, inf, -inf, 5], 3), [nan, nan]),
    ("sum", ([1, 2, nan, 4], 2), [3, nan, nan]),
    ("ts_min", ([3, 1, 2], 2), [1, 1]),
    ("ts_max", ([3, 1, 2], 2), [3, 2]),
    ("ts_max", ([3, nan, 2, 1], 2), [nan, nan, 2]),
    ("ts_max", ([3, inf, 2], 2), [inf, inf]),
    ("var", ([1, 2, 3, 4], 4), [1.25]),
    ("std", ([1, 2, 3, 4], 4), [math.sqrt(1.25)]),
    ("var", ([1.5, -2, 7], 1), [0, 0, 0]),
    ("var", ([1, inf, 2], 2), [nan, nan]),
    ("slope", ([1, 2, 3, 4, 5], 5), [1.0]),
    ("slope", ([2, 4, 6, 8], 3), [2.0, 2.0]),
    ("slope", ([1, 4, 9], 3), [4.0]),
    ("slope", ([5, 5, 5, 5], 3), [0.0, 0.0]),
    ("slope", ([1, 4, 9], 2), [3.0, 5.0]),
    ("slope", ([1, 4, 9], 1), [nan, nan, nan]),
    ("kurt", ([1, 2, 3, 10], 4), [3.2280000000000006]),
    ("skew", ([1, 2, 3, 10], 4), [1.0182337649086284 * math.sqrt(12) / 2]),
    ("avedev", ([1, 2, 3, 10], 4), [3.0]),
    ("skew", ([1, 3], 2), [0.0]),
    ("kurt", ([1, 3], 2), [-2.0]),
    ("zscore", ([1, 2, 3], 3), [math.sqrt(3 * 2 / 4)]),
    ("zscore", ([1, 3, 2], 3), [0.0]),
    ("zscore", ([1, 2], 1), [nan, nan]),
    ("skew", ([1, 2], 1), [nan, nan]),
    ("kurt", ([1, 2], 1), [nan, nan]),
    ("avedev", ([1, 2], 1), [0.0, 0.0]),
    ("ts_argmax", ([5, 7, 7, 3], 4), [1.0]),
    ("ts_argmin", ([2, 1, 1, 4], 4), [1.0]),
    ("ts_argmax", ([1, nan, 3, 4], 3), [1.0, 0.0]),
    ("ts_argmin", ([1, nan, 3, 0, 5], 2), [1.0, 0.0, 1.0, 0.0]),
    ("ts_argmax", ([1, 2, 3], 1), [0.0, 0.0, 0.0]),
    ("ts_argmax", ([1, 2, 3, 4], 3), [2.0, 2.0]),
    ("ts_argmin", ([1, 2, 3, 4], 3), [0.0, 0.0]),
])
def test_worked_examples(kernel, args, want):
    x, w = args
    got = getattr(R, kernel)(np.array(x), w)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12, equal_nan=True)


@pytest.mark.parametrize("kernel,w,a,b,want", [
    ("covariance", 1, [1, 2, 3], [4, -1, 2], [0, 0, 0]),
    ("correlation", 1, [1, 2, 3], [4, -1, 2], [nan, nan, nan]),
    ("regression", 1, [1, 2, 3], [4, -1, 2], [nan, nan, nan]),
    ("covariance", 3, [1, 2, 3], [1, 2, 3], [2 / 3]),
    ("correlation", 3, [1, 2, 4], [2, 4, 8], [1.0]),
    ("regression", 3, [1, 2, 4, 3], [3, 5, 9, 7], [2.0, 2.0]),
    ("correlation", 2, [1, nan, 2, 3], [1, 2, 3, 5], [nan, nan, 1.0]),
    ("covariance", 2, [1, inf, 2, 3], [1, 2, 3, 4], [nan, nan, 0.25]),
])
def test_two_series_worked_examples(kernel, w, a, b, want):
    got = getattr(R, kernel)(w, np.array(a, float), np.array(b, float))
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15, equal_nan=True)


@pytest.mark.parametrize("n,w,pos", [(20, 4, 9), (15000, 1000, 5000)])
def test_nan_poisons_exactly_the_windows_that_hold_it(n, w, pos):
    # the long windows of prices near 100: a NaN enters the centred prefix sums far from the
    # centre, where w times it passes 2^63 (the sanitized build stops on a signed overflow); the
    # windows clear of it give the bits of the same windows without it
    rng = np.random.default_rng(1)
    x = np.arange(1.0, n + 1.0) ** 1.3 if n < 100 else 100 + np.cumsum(rng.standard_normal(n))
    x[pos] = np.nan
    y = np.sqrt(np.arange(float(n)))
    hit = np.zeros(len(x) - w + 1, bool)
    hit[pos - w + 1:pos + 1] = True
    for name in ("ma", "ema", "wma", "sum", "product", "ts_min", "ts_max", "var", "std", "slope", "zscore",
                 "skew", "kurt", "avedev", "covariance", "correlation", "regression"):
        f = getattr(R, name)
        two = name in ("covariance", "correlation", "regression")
        got = f(w, x, y) if two else f(x, w)
        assert np.array_equal(np.isnan(got), hit), name
        if name in ("var", "std", "zscore", "skew", "kurt", "covariance", "correlation", "regression"):
            before = f(w, x[:pos], y[:pos]) if two else f(x[:pos], w)
            after = f(w, x[pos + 1:], y[pos + 1:]) if two else f(x[pos + 1:], w)
            np.testing.assert_array_equal(got[:pos - w + 1], before, err_msg=name)
            np.testing.assert_array_equal(got[pos + 1:], after, err_msg=name)


# ---------------------------------------------------------------------------------------------
# Input types, views and lengths


def test_boolean_and_integer_inputs():
    b = np.array([True, False, True, True, False])
    assert R.count(b, 2).dtype == np.int64
    np.testing.assert_array_equal(R.count(b, 2), R.count(b.astype(float), 2))
    s = R.sum(b, 2)
    assert s.dtype == np.int64 and s.tolist() == [1, 1, 2, 1]
    for name, want in (("ts_max", [True, True, True, True]), ("ts_min", [False, False, True, False])):
        got = getattr(R, name)(b, 2)
        assert got.dtype == np.bool_ and got.tolist() == want
    np.testing.assert_array_equal(R.ma(b, 2), [0.5, 0.5, 1.0, 0.5])
    np.testing.assert_allclose(R.correlation(3, b, b.astype(float)), [1.0, 1.0, 1.0], rtol=1e-15)
    i = np.array([3, -1, 4, 1, -5], dtype=np.int32)
    for name in ("sum", "ts_min", "ts_max", "product"):
        want = getattr(ref, "sum_" if name == "sum" else name)(i, 3)
        got = getattr(R, name)(i, 3)
        assert got.dtype == want.dtype, name
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(R.count(np.array([0, 2, -1, 0]), 2), [1, 2, 1])
    np.testing.assert_array_equal(R.ts_argmax(i, 2), [0.0, 1.0, 0.0, 0.0])


def test_read_only_and_strided_views():
    x = np.arange(40.0) ** 1.5
    view = x[::3]
    ro = x.copy()
    ro.flags.writeable = False
    for name in ("ma", "ts_rank", "ts_max", "std", "avedev", "product", "count", "sum"):
        f = getattr(R, name)
        np.testing.assert_array_equal(f(view, 4), f(np.ascontiguousarray(view), 4))
        np.testing.assert_array_equal(f(ro, 4), f(x, 4))
    np.testing.assert_array_equal(R.covariance(3, view, view[::-1]), R.covariance(3, view.copy(), view[::-1].copy()))
    assert not np.shares_memory(R.ma(ro, 1), ro)


@pytest.mark.parametrize("name", sorted(KERNEL_PARAMS))
@pytest.mark.parametrize("n,w", [(0, 1), (3, 4), (3, 2 ** 70), (1, 1)])
def test_short_vectors(name, n, w):
    f = getattr(R, name)
    x = np.arange(1.0, n + 1.0)
    got = f(w, x, x) if KERNEL_PARAMS[name][0] == "window" else f(x, w)
    assert got.ndim == 1 and len(got) == max(n - w + 1, 0)


@pytest.mark.parametrize("args,exc", [
    ((np.ones((3, 2)), 2), ValueError),
    ((np.ones(5), 0), ValueError),
    ((np.ones(5), -1), ValueError),
    ((np.ones(5), 2.0), ValueError),
    ((np.ones(5), None), ValueError),
    ((np.array(["a", "b", "c"]), 2), TypeError),
    ((np.array([1 + 2j, 3j]), 1), TypeError),
    ((np.array([1.0, object()], dtype=object), 1), TypeError),
])
def test_bad_inputs_raise(args, exc):
    with pytest.raises(exc):
        R.ma(*args)


def test_two_series_length_mismatch():
    with pytest.raises(ValueError, match="differ in length"):
        R.correlation(2, np.ones(5), np.ones(4))


def test_count_converts_like_numpy():
    obj = np.array([0, "", "x", None, 3], dtype=object)
    np.testing.assert_array_equal(R.count(obj, 2), ref.count(obj, 2))
    np.testing.assert_array_equal(R.count([0.0, 1.0, 0.0], 2), [1, 1])  # plain lists work too


# ---------------------------------------------------------------------------------------------
# Evaluation through the engine on a small synthetic store


@pytest.fixture(scope="module")
def market(korvane_store):
    import korvane

    korvane.init(korvane_store)
    stocks = korvane.all_instruments("CS")
    live = stocks[(stocks.listed_date < "2019-06-01") & (stocks.de_listed_date == "0000-00-00")]
    return korvane, live.order_book_id.tolist()[:8]


def _per_instrument(korvane, ids, start, end, shift, compute, fields=("close", "volume")):
    """What the engine must return: each instrument's tradable days over the loading span,
    `compute` on its own series, shown on the requested dates."""
    load_start = korvane.trading_date_offset(start, -shift)
    px = korvane.get_price(ids, load_start, end, frequency="1d", adjust_type="post_volume",
                           fields=list(fields), expect_df=True)
    dates = pd.DatetimeIndex(korvane.get_trading_dates(load_start, end))
    out = pd.DataFrame(np.nan, index=dates, columns=ids)
    for ob in ids:
        one = px.xs(ob, level="order_book_id").reindex(dates)
        days = one["volume"] > 0
        out.loc[days[days].index, ob] = compute(one[days]).to_numpy(dtype=float)
    return out.loc[pd.Timestamp(start):]


def test_engine_evaluates_rolling_nodes(market):
    from zelvanto.engine_v2 import execute_factor

    korvane, ids = market
    start, end = "2020-03-02", "2020-06-30"
    close = Factor("close")

    got = execute_factor(R.MA(close, 5), ids, start, end)
    want = _per_instrument(korvane, ids, start, end, 4, lambda d: d["close"].rolling(5).mean())
    pd.testing.assert_frame_equal(got, want, check_names=False, check_freq=False, rtol=1e-12)

    node = R.CORRELATION(R.MA(close, 3), Factor("volume"), 10)
    got = execute_factor(node, ids, start, end)
    want = _per_instrument(korvane, ids, start, end, node.shift,
                           lambda d: d["close"].rolling(3).mean().rolling(10).corr(d["volume"]))
    pd.testing.assert_frame_equal(got, want, check_names=False, check_freq=False, rtol=1e-9)
    assert got.notna().to_numpy().mean() > 0.8


def test_engine_evaluates_every_and_argmax(market):
    from zelvanto.engine_v2 import execute_factor

    korvane, ids = market
    start, end = "2020-03-02", "2020-04-30"
    close, volume = Factor("close"), Factor("volume")
    open_ = Factor("open")
    got = execute_factor(R.EVERY(close > open_, 3), ids, start, end)
    want = _per_instrument(korvane, ids, start, end, 2,
                           lambda d: (d["close"] > d["open"]).astype(float).rolling(3).sum() == 3,
                           fields=("close", "open", "volume"))
    pd.testing.assert_frame_equal(got.astype(float), want, check_names=False, check_freq=False)
    assert 0 < np.nanmean(want.to_numpy()) < 1

    got = execute_factor(R.TS_ARGMAX(volume, 4), ids, start, end)
    want = _per_instrument(korvane, ids, start, end, 3, lambda d: d["volume"].rolling(4).apply(np.argmax, raw=True))
    pd.testing.assert_frame_equal(got, want, check_names=False, check_freq=False)


# --- every window from its own values: a large value that has left leaves no error behind ---

def _exact_windows(x, w, weights):
    """Exact weighted sum of every window and the exact sum of its |terms| (the scale)."""
    out = []
    for i in range(len(x) - w + 1):
        terms = [wk * v for wk, v in zip(weights, x[i:i + w])]
        out.append((math.fsum(terms), math.fsum(abs(t) for t in terms)))
    return out


def _weights(name, w):
    if name == "ema":
        a = 2.0 / (w + 1)
        return [a * (1 - a) ** (w - 1 - k) for k in range(w)]
    if name == "wma":
        return [2 * (k + 1) / (w * (w + 1)) for k in range(w)]
    return [1.0 / w if name == "ma" else 1.0] * w


def _spiky(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(0.0, 1.0, n)
    x[[50, n // 3, n // 2, n // 2 + 1]] = [1e12, -3e11, 5e9, -5e9]
    return x


SPIKY = {
    "short": np.array([0.1, 1e10, 0.1, 0.1, 0.1, 0.1]),
    "level": np.r_[3.3, 1e12, np.full(4200, 3.3)],
    "noise": _spiky(9000, 1),              # long enough for the kernels' four-stretch path
    "prices": np.r_[100.0 * np.exp(np.cumsum(np.random.default_rng(2).normal(0.0, 0.02, 6000))), 1e14,
                     np.full(3000, 7.5)],
    # crosses zero many times: windows near a crossing are far smaller than the values before
    "walk": np.cumsum(np.random.default_rng(3).normal(0.0, 1.0, 12000)),
    # zero-mean, with a run of exact zeros (a suspended stock) and one outlier
    "returns": np.r_[np.random.default_rng(4).normal(0.0, 0.02, 6000), np.zeros(600), 0.9,
                     np.random.default_rng(5).normal(0.0, 0.02, 5000)],
}


@pytest.mark.parametrize("series", sorted(SPIKY))
@pytest.mark.parametrize("w", [2, 3, 5, 7, 8, 13, 14, 20, 40, 250])
@pytest.mark.parametrize("name", ["sum", "ma", "ema", "wma"])
def test_weighted_sums_match_each_window_exactly(name, w, series):
    x = SPIKY[series]
    if w >= len(x):
        pytest.skip("window longer than the series")
    got = getattr(R, name)(x, w)
    exact = _exact_windows(x.tolist(), w, _weights(name, w))
    err = max(abs(g - e) / s for g, (e, s) in zip(got, exact) if s)
    assert err <= 1e-12


@pytest.mark.parametrize("w", range(2, 16))
def test_short_window_sums_on_short_series(w):
    # every series length past the window, odd and even window counts: the vector loops' tails
    rng = np.random.default_rng(w)
    for n in range(w, w + 6):
        x = rng.normal(0.0, 1.0, n) * 10.0 ** rng.integers(-6, 7, n)
        exact = _exact_windows(x.tolist(), w, [1.0] * w)
        for name, scale in (("sum", 1.0), ("ma", 1.0 / w)):
            got = getattr(R, name)(x, w)
            err = max(abs(g - e * scale) / (s * scale) for g, (e, s) in zip(got, exact))
            assert err <= 1e-12, (name, n)


@pytest.mark.parametrize("name", ["sum", "ma", "ema", "wma"])
def test_weighted_sums_nonfinite_windows_follow_ieee(name):
    x = np.r_[np.linspace(1.0, 2.0, 5000), np.nan, np.linspace(1.0, 2.0, 30), np.inf, 1.0, -np.inf,
              np.linspace(3.0, 4.0, 5000)]
    w = 4
    got = getattr(R, name)(x, w)
    wt = np.array(_weights(name, w))
    with np.errstate(invalid="ignore"):
        want = (np.lib.stride_tricks.sliding_window_view(x, w) * wt).sum(axis=1)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_array_equal(np.isinf(got) & (got > 0), np.isinf(want) & (want > 0))
    np.testing.assert_array_equal(np.isinf(got) & (got < 0), np.isinf(want) & (want < 0))
    fin = np.isfinite(want)
    np.testing.assert_allclose(got[fin], want[fin], rtol=1e-12, atol=0)


# --- a window's result depends on its values alone ---

def _window_values(w, seed, kind="near_1e-3"):
    rng = np.random.default_rng(seed)
    if kind == "tiny_near_flat":  # near 2^-459, apart in their last bits: a variance near 2^-1022
        return 2.0 ** -459 * (1.0 + rng.integers(0, 8, w) * 2.0 ** -52)
    return 1e-3 * (1.0 + 0.1 * rng.normal(0.0, 1.0, w))  # values near 1e-3


def _history(k, seed):
    """A random walk of k values ending in a spike of 1e9 (the rounding it would leave behind)."""
    rng = np.random.default_rng(seed + 1000)
    h = 100.0 + np.cumsum(rng.normal(0.0, 1.0, k))
    if k:
        h[-1] = 1e9
    return h


WINDOW_KERNELS = ["sum", "ma", "std", "var", "wma", "ema", "slope", "zscore", "product", "skew", "kurt",
                  "avedev", "ts_rank", "ts_max", "covariance", "correlation", "regression"]


@pytest.mark.parametrize("kind", ["near_1e-3", "tiny_near_flat"])
@pytest.mark.parametrize("w", [5, 20, 60, 250, 1000, 5000])
@pytest.mark.parametrize("name", WINDOW_KERNELS)
def test_window_result_is_the_same_at_every_offset(name, w, kind):
    win, win2 = _window_values(w, w, kind), _window_values(w, w + 1, kind)
    got = []
    # at the vector's start; after histories with a spike (long enough for the kernels'
    # side-by-side stretches); with tails of different lengths (another cut of the vector)
    for k, tail in [(0, 3), (37, 0), (215, 5000), (5003, 17), (20001, 4001)]:
        x = np.r_[_history(k, k), win, _history(tail, tail)[::-1]]
        y = np.r_[_history(k, k + 7)[::-1], win2, _history(tail, tail + 7)]
        f = getattr(R, name)
        out = f(w, x, y) if name in ("covariance", "correlation", "regression") else f(x, w)
        got.append(out[k])
    assert np.array_equal(np.array(got), np.full(len(got), got[0]), equal_nan=True), got
    exact_sum = sum(Fraction(v) for v in win)
    if name == "sum":  # correctly rounded
        assert got[0] == float(exact_sum)
    elif name == "ma":  # the exact mean rounded once
        assert got[0] == float(exact_sum / w)
    elif name == "wma":
        assert got[0] == float(sum((k + 1) * Fraction(v) for k, v in enumerate(win)) / (w * (w + 1) // 2))
    elif name in ("var", "std") and kind == "near_1e-3":
        mean = exact_sum / w
        var = float(sum((Fraction(v) - mean) ** 2 for v in win) / w)
        want = var if name == "var" else math.sqrt(var)
        assert got[0] == pytest.approx(want, rel=1e-13)
    bound = dict(ACCURACY).get(name)
    if bound is not None and kind == "tiny_near_flat":  # the same bits, and within the stated bound
        a, b = win.tolist(), (win2.tolist() if name in ("covariance", "correlation", "regression") else None)
        assert ulps(got[0], exact(name, a, b), scale(name, a, b)) <= bound


@pytest.mark.parametrize("w", [5, 20, 2000])
def test_a_long_vector_cut_for_the_threads_gives_each_window_its_own_bits(w):
    # 300,000 values are cut into several blocks spread over the pool; windows on either side of
    # a cut, computed from a short slice on one thread, must come out the same
    rng = np.random.default_rng(w)
    n = 300_000
    x = np.where(rng.random(n) < 0.5, rng.normal(0.0, 0.02, n), 10.0 + np.cumsum(rng.normal(0.0, 0.1, n)))
    x[rng.choice(n, 50, replace=False)] = np.nan
    y = 0.5 * x + rng.normal(0.0, 1.0, n)
    for name in WINDOW_KERNELS:
        f = getattr(R, name)
        two = name in ("covariance", "correlation", "regression")
        whole = f(w, x, y) if two else f(x, w)
        for s in (0, 65_000, 131_000, 196_000, 262_000):
            part = f(w, x[s:s + 4000], y[s:s + 4000]) if two else f(x[s:s + 4000], w)
            np.testing.assert_array_equal(part, whole[s:s + part.size], err_msg=name)


def _cents_walk(seed, n):
    """Two-decimal prices: a walk in cents, unchanged on a third of the days, with two stretches
    of one price (a suspended stock)."""
    rng = np.random.default_rng(seed)
    steps = np.where(rng.random(n) < 0.3, 0, rng.integers(-25, 26, n))
    x = np.maximum(5167 + np.cumsum(steps), 1) / 100.0
    x[1000:1100], x[2500:2570] = 12.34, x[2499]
    return x


@pytest.mark.parametrize("w", [3, 5, 6, 10, 60])
@pytest.mark.parametrize("name", ["ma", "wma"])
def test_means_of_two_decimal_prices_are_correctly_rounded(name, w):
    # the exact (weighted) mean rounded once, so a flat window gives its price
    x = np.r_[np.full(w, 51.67), _cents_walk(w, 4000)]
    got = getattr(R, name)(x, w)
    weights = [1] * w if name == "ma" else list(range(1, w + 1))
    c = [Fraction(v) for v in x.tolist()]
    want = [float(sum(k * v for k, v in zip(weights, c[i:i + w])) / sum(weights)) for i in range(len(got))]
    np.testing.assert_array_equal(got, want)
    flat = np.array([(x[i:i + w] == x[i]).all() for i in range(len(got))])
    assert flat.sum() >= 10 and got[0] == 51.67
    np.testing.assert_array_equal(got[flat], x[:len(got)][flat])


@pytest.mark.parametrize("name", ["std", "var", "zscore", "skew", "kurt", "covariance", "correlation", "regression"])
def test_buffers_kept_between_calls_leave_nothing_behind(name):
    # each thread keeps the moment kernels' buffers between calls; whatever another call left
    # in them (other lengths, grids, NaN and infinities) must not reach the next result
    rng = np.random.default_rng(5)
    f = getattr(R, name)

    def call(x, w):
        return f(w, x, x[::-1] * 0.5 + 1.0) if name in ("covariance", "correlation", "regression") else f(x, w)

    short = rng.normal(0.0, 0.02, 300)
    short[40] = np.nan
    first = [call(short, w) for w in (5, 20)]
    walk = 100.0 + np.cumsum(rng.normal(0.0, 1.0, 3000))
    walk[[7, 900]] = [np.inf, 1e9]
    for x, w in [(walk, 5), (walk, 250), (rng.normal(0.0, 1e-3, 20000), 20), (walk[:50], 49)]:
        call(x, w)
    again = [call(short, w) for w in (5, 20)]
    for a, b in zip(first, again):
        np.testing.assert_array_equal(a.view(np.uint64), b.view(np.uint64))


def _exact_means(x, w):
    """Every window's exact mean rounded once (exact running sums of fractions); a window
    holding NaN or an infinity follows IEEE addition, its sum over w."""
    out, s = [], Fraction(0)
    fin = np.isfinite(x)
    vals = [Fraction(v) if f else Fraction(0) for v, f in zip(x.tolist(), fin)]
    bad = np.convolve(~fin, np.ones(w, dtype=int), "valid")
    for i in range(len(x) - w + 1):
        s = sum(vals[:w]) if i == 0 else s + vals[i + w - 1] - vals[i - 1]
        out.append(float(s / w) if bad[i] == 0 else float(np.sum(x[i:i + w])) / w)
    return np.array(out)


def test_sums_correctly_rounded_on_spiky_walks():
    rng = np.random.default_rng(11)
    x = np.cumsum(rng.normal(0.0, 1.0, 3000))
    x[[100, 1500, 1501, 2200]] = [1e9, 1e300, -1e300, 1e-3]
    x[2201:2260] = 1e-3 * rng.random(59)
    for w in (5, 20, 60, 250):
        got = R.sum(x, w)
        want = [math.fsum(x[i:i + w]) for i in range(len(x) - w + 1)]
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(R.ma(x, w), _exact_means(x, w))


def test_sums_with_suspended_days_stay_correctly_rounded():
    # NaN in every stretch: windows without them stay correctly rounded, the others follow
    # IEEE addition (NaN, or the infinity of their sign)
    g = _gappy(np.random.default_rng(12), 6000)
    g[4000] = np.inf
    for w in (5, 20, 250):
        want = [math.fsum(v) if np.isfinite(v).all() else float(np.sum(v))
                for v in np.lib.stride_tricks.sliding_window_view(g, w)]
        np.testing.assert_array_equal(R.sum(g, w), want)
        np.testing.assert_array_equal(R.ma(g, w), _exact_means(g, w))


@pytest.mark.parametrize("kind", ["returns", "returns_gaps", "mixed_scale"])
@pytest.mark.parametrize("w", [2, 5, 20, 250, 1500])
def test_sums_of_wide_mantissa_stretches_correctly_rounded(kind, w):
    # zero-mean values whose small members carry bits far below the large ones' top: their
    # blocks need more than 64 bits per value
    rng = np.random.default_rng(13)
    x = rng.normal(0.0, 0.02, 5000)
    if kind == "returns_gaps":
        x[rng.random(x.size) < 0.03] = np.nan
        x[777] = -np.inf
    elif kind == "mixed_scale":
        x[::17] *= 2.0 ** -30
    want = [math.fsum(v) if np.isfinite(v).all() else float(np.sum(v))
            for v in np.lib.stride_tricks.sliding_window_view(x, w)]
    got = R.sum(x, w)
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(R.ma(x, w), _exact_means(x, w))
    np.testing.assert_array_equal(R.sum(x[1:], w), got[1:])  # the same windows one place earlier


# --- sums and means at the ends of the double range: the exact value rounded once ---

_MAX = float(np.finfo(float).max)


def _rounded(q):
    """A fraction rounded once to the nearest double, ties to even (an infinity past the largest)."""
    try:
        return float(q)
    except OverflowError:
        return math.inf if q > 0 else -math.inf


def _ends_of_the_range():
    """Two series: values around the overflow threshold (running sums and doubled remainders
    overflow) with subnormals, zeros of both signs and their negatives, picked at random, so
    that every window follows others; and values drawn near both ends of the range, mixed."""
    rng = np.random.default_rng(54)
    top = [_MAX, _MAX - 2.0 ** 971, 2.0 ** 1023, 2.0 ** 1023 - 2.0 ** 970, 1.5 * 2.0 ** 1023, 2.0 ** 1022,
           2.0 ** 1000, 2.0 ** 970, 2.0 ** 969, 3.5e307, 1e308]
    low = [5e-324, 1e-323, 2.0 ** -1022, 2.0 ** -1022 - 5e-324, 2.0 ** -1000, 1.0, 0.0]
    pool = np.array(top + low + [-v for v in top + low])
    n = 3000
    e = np.where(rng.random(n) < 0.5, rng.integers(990, 1024, n), rng.integers(-1074, -850, n))
    mixed = np.ldexp(rng.uniform(1.0, 2.0, n) * rng.choice([-1.0, 1.0], n), e)
    mixed = np.where(rng.random(n) < 0.1, rng.choice(pool, n), mixed)
    return {"threshold": rng.choice(pool, 4000), "mixed": mixed}


_ENDS = _ends_of_the_range()
_ENDS_WINDOWS = (2, 3, 4, 5, 21)  # 21: the weighted sums' wide road


def _slope_numerator(t):
    """The slope's exact numerator rounded once, and the scale it is taken at: 1, or 2^128 where
    the numerator passes the largest double."""
    r = _rounded(t)
    return (r, 1.0) if math.isfinite(r) else (float(t / 2 ** 128), 2.0 ** 128)


@pytest.fixture(scope="module")
def ends_exact():
    """The exact sum, mean and weighted mean of every window of the two series rounded once, and
    the slope's numerator rounded once: from the values as integers in units of 2^-1074 (every
    double is a whole number of them), their window sums S and P = sum k v_k exact integers."""
    out, unit = {}, 2 ** 1074
    for kind, x in _ENDS.items():
        q = [int(Fraction(v) * unit) for v in x.tolist()]
        cq = np.cumsum([0] + q, dtype=object)
        cj = np.cumsum([0] + [j * v for j, v in enumerate(q)], dtype=object)
        for w in _ENDS_WINDOWS:
            i = np.arange(len(q) - w + 1)
            S = cq[i + w] - cq[i]
            P = (cj[i + w] - cj[i]) - i * S  # positions from each window's start
            out[kind, w, "sum"] = np.array([_rounded(Fraction(s, unit)) for s in S])
            out[kind, w, "ma"] = np.array([_rounded(Fraction(s, w * unit)) for s in S])
            out[kind, w, "wma"] = np.array([_rounded(Fraction(p + s, w * (w + 1) // 2 * unit)) for p, s in zip(P, S)])
            out[kind, w, "slope"] = [_slope_numerator(Fraction(2 * p - (w - 1) * s, unit)) for p, s in zip(P, S)]
    return out


@pytest.mark.parametrize("off", [(), ("sum_walk",), ("pos_wide",)])
@pytest.mark.parametrize("copy", R._kernel_copies())
def test_window_sums_at_the_ends_of_the_range(ends_exact, kernel_copy, copy, off):
    # sums, means and weighted means correctly rounded however near the overflow threshold or the
    # subnormals, on every copy and every road (the walk off: the wide sums; the weighted sums'
    # wide road off: each window's own values); the slope its exact numerator rounded once (times
    # 2^-128 where that overflows) over w (w^2 - 1) / 6
    R._use_kernel_copy(copy)
    R._roads_off(off)
    try:
        for kind, x in _ENDS.items():
            for w in _ENDS_WINDOWS:
                for name in ("sum", "ma", "wma"):
                    with np.errstate(over="ignore"):
                        got = getattr(R, name)(x, w)
                    want = ends_exact[kind, w, name]
                    wrong = np.flatnonzero(got.view(np.uint64) != want.view(np.uint64))
                    assert wrong.size == 0, (kind, w, name, [(x[i:i + w].tolist(), got[i], want[i])
                                                             for i in wrong[:3]])
                with np.errstate(over="ignore"):
                    got = R.slope(x, w)
                want = [t / (w * (w * w - 1) / 6) * sc for t, sc in ends_exact[kind, w, "slope"]]
                np.testing.assert_array_equal(got, want, err_msg="{} {}".format(kind, w))
    finally:
        R._roads_off(())


@pytest.mark.parametrize("name, x, w, at", [
    ("ma", [-3.5e307, _MAX, 2.0 ** 970], 2, 1),  # the walk's last step overflows, its residues 0
    ("ma", [-_MAX, -0.0, 2.0 ** 969], 3, 0),  # an exact tie, the remainder's double past the largest
    ("wma", [-5e-324, 1.4968802321510399e292, _MAX], 3, 0),  # the tiny term decides the rounding
    ("wma", [-2.0 ** 970, 2.0 ** 969, -5e-324, -5e-324], 4, 0),  # the large terms cancel
    # the large value weighs 0: bits below 2^-1074 once scaled by 2^-128 break a tie
    ("slope", [-2.0 ** -880, 2.0 ** 1000, 2.0 ** -933 + 2.0 ** -980], 3, 0),
])
def test_window_sums_at_the_ends_of_the_range_worked_examples(kernel_copy, name, x, w, at):
    x = np.array(x)
    want = _rounded(exact(name, x[at:at + w].tolist()))
    for copy in R._kernel_copies():
        R._use_kernel_copy(copy)
        for off in [(), ("sum_walk", "pos_wide")]:
            R._roads_off(off)
            try:
                assert getattr(R, name)(x, w)[at] == want, (copy, off)
                assert getattr(R, name)(x[at:at + w], w)[0] == want, (copy, off)  # the window alone
            finally:
                R._roads_off(())


@pytest.mark.parametrize("a,b,want", [([1.0, 2.0], [3.0, 7.5], 1.0), ([0.1, 0.3], [1e9, -1e9], -1.0),
                                       ([5.0, 5.0], [1.0, 2.0], np.nan)])
def test_window_of_two_correlates_exactly(a, b, want):
    x = np.r_[np.linspace(1.0, 3.0, 50) ** 2, a]
    y = np.r_[np.cos(np.arange(50.0)), b]
    np.testing.assert_array_equal(R.correlation(2, x, y)[-1:], [want])


def _own_grid_exponent(win, one_series=True, variance=False):
    """The exponent g of a window's grid 2^g: 54 bits below the top of its largest magnitude's
    binade (two series; one series below 64 values: 61 - bit_length(w) bits; the variance from 256
    values on: 59), a bit coarser at a time while w times the window's range in units of the grid
    would not stay clear of 2^63 - or, on the wide sums (one series; two series from 256 values
    on), while the range would pass 2^(64 - ceil(bit_length(w) / 2)) (the variance:
    2^min(61, 96 - bit_length(w)))."""
    w = len(win)
    bits = max(54, 61 - w.bit_length()) if one_series else 54
    if variance and w >= 256:
        bits = 59
    vals = [float(v) for v in win]
    top = max(abs(v) for v in vals)
    g = -1074 if top < 2.0 ** -1022 else max(math.frexp(top)[1] - bits, -1074)
    span = max(vals) - min(vals)
    if variance:
        lim = 2.0 ** min(61, 96 - w.bit_length()) - 1024.0
    elif one_series or w >= 256:
        lim = 2.0 ** (64 - (w.bit_length() + 1) // 2) - 1024.0
    else:
        lim = 2.0 ** (63 - w.bit_length()) - 1024.0
    while span > lim * Fraction(2) ** g:
        g += 1
    return g


def _own_grid_unit(win, one_series=True, variance=False):
    return Fraction(2) ** _own_grid_exponent(win, one_series, variance)


def _on_own_grid(win, one_series=True, variance=False):
    """A window's values rounded (half to even) to its grid."""
    unit = _own_grid_unit(win, one_series, variance)
    return [round(Fraction(float(v)) / unit) * unit for v in win]


def _gappy(rng, n):
    """A walk with suspended days (NaN) in every stretch, and a few infinities."""
    x = 10.0 + np.cumsum(rng.normal(0.0, 0.1, n))
    x[rng.random(n) < 0.01] = np.nan
    x[[n // 3, n // 2]] = [np.inf, -np.inf]
    return x


@pytest.mark.parametrize("k", [-1000, -600, -450, 450, 600, 1000])
def test_variance_scales_by_powers_of_two_to_the_ends_of_the_range(k):
    # values near 2^-1000 or 2^1000 have squares out of range; their deviation, z-score and (where
    # it is in range) variance must not be lost on the way
    x = np.random.default_rng(3).normal(0.0, 1.0, 400)
    x[50:70] = 1.5  # a flat stretch
    for w in (5, 20, 250):
        np.testing.assert_array_equal(R.std(np.ldexp(x, k), w), np.ldexp(R.std(x, w), k))
        np.testing.assert_array_equal(R.zscore(np.ldexp(x, k), w), R.zscore(x, w))
        if abs(k) < 500:
            np.testing.assert_array_equal(R.var(np.ldexp(x, k), w), np.ldexp(R.var(x, w), 2 * k))


@pytest.mark.parametrize("kind", ["walk", "returns", "near_zero", "spike", "huge_range", "gaps", "binade",
                                  "full_span"])
@pytest.mark.parametrize("w", [2, 5, 8, 20, 250, 300])
def test_variance_is_exact_on_the_windows_own_grid(kind, w):
    # var = round(w sum q^2 - (sum q)^2) / w^2, q the window's values rounded to its own grid,
    # whichever road a block of windows takes; zscore from w q_newest - sum q rounded once; and
    # the rounding to the grid costs no accuracy against the exact variance
    rng = np.random.default_rng(w)
    n = 3000
    x = {
        "walk": 100.0 + np.cumsum(rng.normal(0.0, 1.0, n)),
        "returns": rng.normal(0.0, 0.02, n),
        "near_zero": np.cumsum(rng.normal(0.0, 1.0, n)) * 1e-3,
        "spike": np.r_[1e9, rng.normal(0.0, 1.0, n - 1) * 1e-3],
        "huge_range": np.where(rng.random(n) < 0.01, 1e150, 1.0) * rng.normal(0.0, 1.0, n),
        "gaps": _gappy(rng, n),
        # near-flat windows across a power of two: no bit of them may be lost
        "binade": 64.0 + rng.normal(0.0, 1e-6, n),
        # values over nearly all of (-1, 1): long windows need a coarser grid
        "full_span": np.where(rng.random(n) < 0.5, -1.0, 1.0) * (1.0 - 2.0 ** -40 * rng.random(n)),
    }[kind]
    got_var, got_std, got_z = R.var(x, w), R.std(x, w), R.zscore(x, w)
    for i in list(range(0, n - w + 1, 97)) + [n - w]:
        var = _assert_window_variance(x, w, i, got_var[i], got_std[i], got_z[i])
        if var is not None:
            exact = [Fraction(v) for v in x[i:i + w]]
            e1 = sum(exact)
            assert var == pytest.approx(float((w * sum(v * v for v in exact) - e1 * e1) / (w * w)), rel=1e-14)


def _assert_window_variance(x, w, i, var, std, z):
    """Window i's variance, deviation and z-score are those of its values on its own grid, each
    rounded once (NaN for a window holding NaN or an infinity); returns that variance (None for
    such a window)."""
    if not np.isfinite(x[i:i + w]).all():
        assert np.isnan([var, std, z]).all(), (w, i)
        return None
    win = _on_own_grid(x[i:i + w], variance=True)
    s1 = sum(win)
    N = w * sum(v * v for v in win) - s1 * s1
    want = float(N) / float(w * w)
    assert (var, std) == (want, np.sqrt(want)), (w, i)
    np.testing.assert_equal(z, float(w * win[-1] - s1) / np.sqrt(float(N)) if N > 0 else np.nan)
    return want


def _short_windows_series(kind):
    """Series whose windows of 2 to 8 values take the short-window road, a vector of windows at a
    time, with what is hard there: neighbours a few units of their grid apart (N below 2^64) in
    the same vectors as ordinary windows, grids changing from one window to the next, runs of
    zeros (signed too), values at the top of their binade (the largest N), grids near the ends of
    the scaled range, NaN and infinities."""
    rng = np.random.default_rng(len(kind))
    n = 157  # no multiple of any vector's width: every block ends on windows left over
    r = rng.normal(0.0, 0.02, n)
    if kind == "close":
        near = np.repeat(r[::10], 10)[:n] * (1.0 + rng.integers(-2**10, 2**10, n) * 2.0 ** -50)
        return np.where(np.arange(n) % 20 < 10, near, r)
    if kind == "scales":
        return r * 10.0 ** rng.integers(-6, 7, n)
    if kind == "zeros":
        x = np.where(rng.random(n) < 0.4, 0.0, r)
        x[40:52] = 0.0
        x[60:64] = -0.0
        return x
    if kind == "tops":
        tops = rng.choice([-1.0, 1.0], n) * (2.0 - rng.integers(0, 4, n) * 2.0 ** -52) * 2.0 ** rng.integers(-3, 0, n)
        return np.where(rng.random(n) < 0.7, tops, r)
    if kind in ("far up", "far down"):
        return np.sign(r) * (1e-4 + np.abs(r)) * 2.0 ** (430 if kind == "far up" else -430)
    x = r.copy()
    x[rng.random(n) < 0.06] = np.nan
    x[[20, 90, 91]] = [np.inf, -np.inf, np.inf]
    return x


@pytest.mark.parametrize("kind", ["close", "scales", "zeros", "tops", "far up", "far down", "bad"])
def test_short_windows_are_exact_on_every_copy_road_and_offset(kernel_copy, kind):
    # windows of 2 to 8 values: the same numbers as the windows' own loop (the road off) and as
    # exact arithmetic on the window's grid, on every copy and wherever the series starts (each
    # window then sits in another lane, or among the windows left over)
    x = _short_windows_series(kind)
    for w in range(2, 9):
        got = {}
        for copy in R._kernel_copies():
            R._use_kernel_copy(copy)
            for off in [(), ("var_short",)]:
                R._roads_off(off)
                try:
                    taken = R._road_counts()["var_short"]
                    for start in range(4):
                        got[copy, off, start] = [f(x[start:], w) for f in (R.var, R.std, R.zscore)]
                    assert (R._road_counts()["var_short"] > taken) == (off == ()), (kind, w, copy, off)
                finally:
                    R._roads_off(())
        want = got["baseline", (), 0]
        for (copy, off, start), res in got.items():
            for a, b in zip(res, want):
                np.testing.assert_array_equal(a.view(np.uint64), b[start:].view(np.uint64),
                                              err_msg="{} w={} {} {} start {}".format(kind, w, copy, off, start))
        var, std, z = want
        for i in range(x.size - w + 1):
            _assert_window_variance(x, w, i, var[i], std[i], z[i])


def _pair(kind, rng, n):
    """Two series of one kind, the second partly following the first."""
    if kind == "walk":
        a = 100.0 + np.cumsum(rng.normal(0.0, 1.0, n))
        return a, 0.5 * a + rng.normal(0.0, 3.0, n)
    if kind == "returns":
        a = rng.normal(0.0, 0.02, n)
        return a, 0.3 * a + rng.normal(0.0, 0.02, n)
    if kind == "near_zero":
        return np.cumsum(rng.normal(0.0, 1.0, n)) * 1e-3, np.cumsum(rng.normal(0.0, 1.0, n)) * 1e-3
    if kind == "spike":
        return np.r_[1e9, rng.normal(0.0, 1.0, n - 1) * 1e-3], np.r_[rng.normal(0.0, 1.0, n - 7), -3e12,
                                                                      rng.normal(0.0, 1.0, 6)]
    if kind == "huge_range":
        return tuple(np.where(rng.random(n) < 0.01, 1e150, 1.0) * rng.normal(0.0, 1.0, n) for _ in range(2))
    if kind == "gaps":
        return _gappy(rng, n), np.where(rng.random(n) < 0.002, np.nan, rng.normal(0.0, 0.02, n))
    if kind == "ties":
        # the largest value's binade changing every few windows, the others half-way between two
        # points of the grid (rounded to even) or at the top of a binade (rounded up to the next)
        big = rng.choice([1.5, -1.75, 2.0 - 2.0 ** -52, 3.0, -(2.0 - 2.0 ** -52), 6.5], n)
        half = (2 * rng.integers(-2 ** 40, 2 ** 40, n) + 1) * 2.0 ** (rng.integers(-54, -51, n).astype(float))
        a = np.where(np.arange(n) % 3 == 0, big, half)
        return a, np.roll(a, 1)[::-1].copy()
    # flat: suspended stretches (one price repeated) in either series, one of them in both
    a, b = 10.0 + np.cumsum(rng.normal(0.0, 0.1, n)), rng.normal(0.0, 0.02, n)
    a[500:900] = a[499]
    b[1400:1800] = 0.0
    a[2200:2600], b[2300:2700] = a[2199], b[2299]
    return a, b


@pytest.mark.parametrize("kind", ["walk", "returns", "near_zero", "spike", "huge_range", "gaps", "ties", "flat"])
@pytest.mark.parametrize("w", [2, 5, 20, 32, 33, 250, 300])
def test_two_series_are_exact_on_the_windows_own_grids(kind, w):
    # Na, Nb, Nab = w sum p^2 - (sum p)^2, ..., w sum p q - sum p sum q, p and q each series'
    # values on its window's own grid, exact and each rounded once: cov = Nab / w^2, regression
    # Nab / Na (NaN without spread in x, 0 without spread in y), correlation Nab / sqrt(Na Nb)
    # (exactly +-1 at w = 2, NaN without spread); whichever road a block takes. And the grids
    # cost no accuracy against the exact values.
    rng = np.random.default_rng(w + 1)
    n = 3000
    a, b = _pair(kind, rng, n)
    cov, corr, reg = R.covariance(w, a, b), R.correlation(w, a, b), R.regression(w, a, b)
    starts = list(range(0, n - w + 1, 89)) + [n - w, 520, 1500, 2400]
    for i in starts:
        wa, wb = a[i:i + w], b[i:i + w]
        if not (np.isfinite(wa).all() and np.isfinite(wb).all()):
            assert np.isnan([cov[i], corr[i], reg[i]]).all()
            continue
        ga, gb = _on_own_grid(wa, False), _on_own_grid(wb, False)
        sa, sb = sum(ga), sum(gb)
        Na, Nb = w * sum(v * v for v in ga) - sa * sa, w * sum(v * v for v in gb) - sb * sb
        Nab = w * sum(u * v for u, v in zip(ga, gb)) - sa * sb
        na, nb, nab = float(Na), float(Nb), float(Nab)
        assert cov[i] == nab / (w * w)
        np.testing.assert_equal(reg[i], np.nan if na == 0 else 0.0 if nb == 0 else nab / na)
        if na == 0 or nb == 0:
            assert np.isnan(corr[i])
        elif w == 2:
            assert corr[i] == np.sign(nab)
        else:  # from the numerators in units of the grids, which it does not depend on
            ua, ub = _own_grid_unit(wa, False), _own_grid_unit(wb, False)
            assert corr[i] == float(Nab / (ua * ub)) / math.sqrt(float(Na / ua ** 2) * float(Nb / ub ** 2))
        fa, fb = [Fraction(v) for v in wa], [Fraction(v) for v in wb]
        ea, eb = sum(fa), sum(fb)
        Ea, Eb = w * sum(v * v for v in fa) - ea * ea, w * sum(v * v for v in fb) - eb * eb
        Eab = w * sum(u * v for u, v in zip(fa, fb)) - ea * eb
        assert (Na == 0) == (Ea == 0) and (Nb == 0) == (Eb == 0)  # spread kept exactly when there is any
        if Ea and Eb:
            scale = math.sqrt(float(Ea)) * math.sqrt(float(Eb))
            assert abs(float(Nab - Eab)) <= 1e-14 * scale
            assert abs(float(Na - Ea)) <= 1e-14 * float(Ea) and abs(float(Nb - Eb)) <= 1e-14 * float(Eb)


@pytest.mark.parametrize("e", [-1000, -530, 530, 1000])
@pytest.mark.parametrize("w", [3, 20, 40])
def test_two_series_scale_by_powers_of_two_to_the_ends_of_the_range(e, w):
    # windows of values near the ends of the double range (whose numerators a double cannot
    # hold): correlation and regression are unchanged by scaling both series by 2^e, and the
    # covariance scales by 2^(2e) (to 0 or an infinity where it leaves the range)
    rng = np.random.default_rng(w)
    x, y = rng.normal(0.0, 1.0, 400), rng.normal(0.0, 1.0, 400)
    y += x
    x[100:140] = 3.0  # no spread: NaN
    xs, ys = np.ldexp(x, e), np.ldexp(y, e)
    for f in (R.correlation, R.regression):
        np.testing.assert_array_equal(f(w, xs, ys), f(w, x, y))
    with np.errstate(over="ignore", under="ignore"):
        want = np.ldexp(R.covariance(w, x, y), 2 * e)
    if e > -1000:  # the covariance is not subnormal
        np.testing.assert_array_equal(R.covariance(w, xs, ys), want)


@pytest.mark.parametrize("kind", ["walk", "returns", "near_zero", "spike", "huge_range", "gaps", "flat", "near_overflow"])
@pytest.mark.parametrize("w", [2, 5, 20, 250, 300])
def test_slope_and_wma_are_exact_numerators_rounded(kind, w):
    # slope = round(sum (2k - (w - 1)) x_k) / (w (w^2 - 1) / 6) and wma = round(sum (k + 1) x_k /
    # (w (w + 1) / 2)), whichever road a block takes (64-bit, 128-bit, wide sums or per-window
    # expansions; a numerator past the largest double rounded times 2^-128)
    rng = np.random.default_rng(w + 1)
    n = 3000
    if kind == "near_overflow":
        a = rng.normal(0.0, 1.0, n) * np.where(rng.random(n) < 0.05, 1e307, 1e-3)
    else:
        a = _pair(kind, rng, n)[0]
    slope, wma = R.slope(a, w), R.wma(a, w)
    for i in list(range(0, n - w + 1, 89)) + [n - w, 520]:
        win = a[i:i + w]
        if not np.isfinite(win).all():
            assert np.isnan(slope[i]) and np.isnan(wma[i])
            continue
        f = [Fraction(v) for v in win]
        t, sc = _slope_numerator(sum((2 * k - (w - 1)) * v for k, v in enumerate(f)))
        assert slope[i] == t / (w * (w * w - 1) / 6) * sc
        u = sum((k + 1) * v for k, v in enumerate(f))
        assert wma[i] == float(u / (w * (w + 1) // 2))


def _own_grid_integers(win):
    """A window's values on its own grid, as the integers q / 2^g."""
    g = _own_grid_exponent(win)
    return [round(Fraction(float(v)) / Fraction(2) ** g) for v in win]


def _skew_kurt_of(vals, w, num):
    """Skewness and kurtosis from the central numerators N2, N3, N4 of vals, each passed through
    num (float: rounded once; otherwise exact, the values first scaled to at most 1)."""
    if num is not float:
        top = max(abs(v) for v in vals) or 1
        vals = [v / top for v in vals]
    s1 = sum(vals)
    d = [w * v - s1 for v in vals]  # w times the deviations from the mean
    n2, n3, n4 = (num(sum(t ** p for t in d) / w) for p in (2, 3, 4))
    if n2 == 0:
        return math.nan, math.nan
    adjust = (w * (w - 1.0)) ** 0.5 / (w - 2.0)
    den = (w - 2.0) * (w - 3.0)
    c1, c2 = ((w + 1.0) * (w - 1.0) / den, 3.0 * (w - 1.0) * (w - 1.0) / den) if w > 3 else (0.0, 0.0)
    if num is float:
        ratio = n4 / (n2 * n2)
        return adjust * (n3 / (n2 * math.sqrt(n2))), (c1 * ratio - c2 if w > 3 else ratio - 3.0)
    skew = adjust * math.copysign(math.sqrt(float(n3 * n3 / n2 ** 3)), n3)  # the scale cancels first
    ratio = float(n4 / (n2 * n2))
    return skew, (c1 * ratio - c2 if w > 3 else ratio - 3.0)



@pytest.mark.parametrize("kind,w", [("t3", 2000), ("two_values", 1024), ("two_values", 2000)])
def test_kurt_of_long_windows_is_exact_on_either_width_of_the_fourth_moment(kind, w):
    # a long window's N4 takes 256 bits where a bound shows it below 2^255 (returns, whose kurtosis
    # is far below w) and 320 otherwise: values near -1 and 1 on grids of 54 bits (a few below
    # 1/2 need them) have N4 near w^4 2^216, past 2^256 from about w = 1000. Either way the exact
    # N4, rounded once
    rng = np.random.default_rng(w)
    n = w + 200
    if kind == "t3":
        x = rng.standard_t(3, n) * 0.01
    else:
        x = rng.choice([-1.0, 1.0], n) * (1.0 - rng.integers(1, 1000, n) * 2.0 ** -53)
        x[::50] *= 0.3
    got = R.kurt(x, w)
    for i in list(range(0, n - w + 1, 29)) + [n - w]:
        assert got[i] == _skew_kurt_of(_own_grid_integers(x[i:i + w]), w, float)[1], i
@pytest.mark.parametrize("kind", ["walk", "cents", "gaps", "returns", "spike", "huge_range", "tiny", "huge",
                                  "flat_runs", "ulps_apart", "scales"])
@pytest.mark.parametrize("w", [3, 4, 20, 250, 300, 600])
def test_skew_and_kurt_are_exact_on_the_windows_own_grid(kind, w):
    # N2, N3, N4 = w^2, w^3, w^4 times the central moments of the window's values on its own
    # grid, exact and rounded once: skew = adjust N3 / sqrt(N2)^3, kurt from N4 / N2^2, whichever
    # road a block of windows takes; and the rounding to the grid costs no accuracy against the
    # exact statistics of the values themselves
    rng = np.random.default_rng(w + 2)
    n = 3000
    x = {
        "walk": lambda: 100.0 + np.cumsum(rng.normal(0.0, 1.0, n)),
        "cents": lambda: np.round(20.0 + np.cumsum(rng.normal(0.0, 0.1, n)), 2),
        "gaps": lambda: _gappy(rng, n),
        "returns": lambda: rng.normal(0.0, 0.02, n),
        "spike": lambda: np.r_[1e9, rng.normal(0.0, 1.0, n - 1) * 1e-3],
        "huge_range": lambda: np.where(rng.random(n) < 0.01, 1e150, 1.0) * rng.normal(0.0, 1.0, n),
        "tiny": lambda: np.where(rng.random(n) < 0.3, 1e-310, 1e-300) * rng.normal(0.0, 1.0, n),
        "huge": lambda: 1e300 * (3.0 + np.cumsum(rng.normal(0.0, 0.01, n))),
        "flat_runs": lambda: np.where((np.arange(n) // 700) % 2 == 1, 7.25, rng.normal(0.0, 0.02, n)),
        "ulps_apart": lambda: 1.5 + rng.integers(0, 3, n) * 2.0 ** -52,
        # a grid of its own for nearly every window: many short runs, taken in several batches
        "scales": lambda: rng.normal(0.0, 1.0, n) * 2.0 ** rng.integers(-6, 6, n),
    }[kind]()
    got_s, got_k = R.skew(x, w), R.kurt(x, w)
    flat = 0
    for i in list(range(0, n - w + 1, 53)) + [n - w]:
        if not np.isfinite(x[i:i + w]).all():
            assert np.isnan([got_s[i], got_k[i]]).all()
            continue
        want = _skew_kurt_of(_own_grid_integers(x[i:i + w]), w, float)
        np.testing.assert_equal((got_s[i], got_k[i]), want, err_msg=str(i))
        if np.isnan(want[0]):
            flat += 1
            continue
        exact = _skew_kurt_of([Fraction(v) for v in x[i:i + w]], w, lambda v: v)
        assert got_s[i] == pytest.approx(exact[0], rel=1e-12, abs=1e-12)
        assert got_k[i] == pytest.approx(exact[1], rel=1e-12, abs=1e-12)
    assert flat > 0 or kind != "flat_runs"


# Each kernel's accuracy as its header states it: the error in ulps of max(|value|, scale), the
# scale a ratio's natural unit (reference/exact_windows.py), against the exact statistic.
ACCURACY = [("sum", 0.5), ("ma", 0.5), ("wma", 0.5), ("var", 2), ("std", 1.5), ("zscore", 4), ("skew", 7),
            ("kurt", 40), ("slope", 1.5), ("covariance", 2.5), ("correlation", 2), ("regression", 3)]


def _accuracy_series(kind, rng, n):
    return {
        "prices": lambda: np.maximum(np.round(20.0 + np.cumsum(rng.normal(0.0, 0.2, n)), 2), 0.01),
        "returns": lambda: rng.normal(0.0, 0.02, n),
        "returns4": lambda: np.round(rng.normal(0.0, 0.02, n), 4),
        "volumes": lambda: rng.integers(1, 10 ** 8, n).astype(float) * 100,
        # magnitudes far apart: long windows round their small values to the window's grid
        "mixed": lambda: rng.normal(0.0, 1.0, n) * 10.0 ** rng.integers(-8, 8, n),
        "near_flat": lambda: 64.0 + rng.normal(0.0, 1e-6, n),
        "spike": lambda: np.r_[1e9, rng.normal(0.0, 1.0, n - 1) * 1e-3],
        # near 2^-459 and apart in their last bits: variances near the subnormals
        "tiny_near_flat": lambda: 2.0 ** -459 * (1.0 + rng.integers(0, 64, n) * 2.0 ** -52),
    }[kind]()


@pytest.mark.parametrize("kind", ["prices", "returns", "returns4", "volumes", "mixed", "near_flat", "spike",
                                  "tiny_near_flat"])
@pytest.mark.parametrize("name,bound", ACCURACY)
def test_kernels_keep_their_stated_accuracy(name, bound, kind):
    rng = np.random.default_rng(len(name) * 7 + len(kind))
    n = 400
    x = _accuracy_series(kind, rng, n)
    y = 0.5 * x + _accuracy_series(kind, rng, n)
    two = name in ("covariance", "correlation", "regression")
    f = getattr(R, name)
    worst = 0.0
    for w in (2, 3, 4, 5, 20, 60):
        if name in ("skew", "kurt") and w < 3:
            continue
        got = f(w, x, y) if two else f(x, w)
        for i in range(w % 7, n - w + 1, 23):
            a, b = x[i:i + w].tolist(), (y[i:i + w].tolist() if two else None)
            want = exact(name, a, b)
            if isinstance(want, float):  # no spread: NaN
                assert np.isnan(got[i]), (w, i)
                continue
            worst = max(worst, ulps(got[i], want, scale(name, a, b)))
    assert worst <= bound


# Long windows of market data: the same bounds at every window length, a few windows each (every
# length from 256 on takes the same wide sums).
def _long_series(kind, rng, n):
    if kind == "t3":  # heavy tails: a largest value far above the spread
        return rng.standard_t(3, n) * 0.01
    return _accuracy_series(kind, rng, n)


@pytest.mark.parametrize("kind", ["returns", "returns4", "t3", "volumes"])
@pytest.mark.parametrize("w", [513, 2000, 5000])
def test_long_windows_keep_the_stated_accuracy(w, kind):
    rng = np.random.default_rng(w + len(kind))
    n = w + 300
    x = _long_series(kind, rng, n)
    y = 0.5 * x + _long_series(kind, rng, n)
    x[w + 150] = np.nan  # in the windows from 151 on
    worst = {}
    for name, bound in ACCURACY:
        two = name in ("covariance", "correlation", "regression")
        got = getattr(R, name)(w, x, y) if two else getattr(R, name)(x, w)
        for i in range(7, n - w + 1, 37):
            if i > 150:
                assert np.isnan(got[i]), (name, i)
                continue
            a, b = x[i:i + w].tolist(), (y[i:i + w].tolist() if two else None)
            worst[name] = max(worst.get(name, 0.0), ulps(got[i], exact(name, a, b), scale(name, a, b)))
    assert all(worst[name] <= bound for name, bound in ACCURACY), worst


def test_a_long_window_of_four_decimal_returns_keeps_the_z_score_bound():
    # its grid was once coarsened by five bits, which moved the newest value by 25 ulps of z
    x = np.round(np.random.default_rng(4).normal(0, .02, 5400), 4)
    z = R.zscore(x, 5000)
    for i in (0, 340, 400):
        assert ulps(z[i], exact("zscore", x[i:i + 5000].tolist()), 1) <= dict(ACCURACY)["zscore"]


# Windows of market data where the rounding of the smaller values onto a window's grid once
# added to the error, beyond the bounds then stated.
MARKET_WINDOWS = [
    ("var", [-0.0037507473637424806, -0.007400906666561977, -0.008183491690534273], None),
    ("std", [-0.0037507473637424806, -0.007400906666561977, -0.008183491690534273], None),
    ("covariance", [0.0212, 0.0318, 0.0066], [0.02189, 0.03129, 0.0054]),
    ("regression", [-0.0182, -0.0227, -0.0041], [-0.01538, -0.02033, -0.0022700000000000003]),
]


@pytest.mark.parametrize("name,a,b", MARKET_WINDOWS, ids=[m[0] for m in MARKET_WINDOWS])
def test_market_windows_keep_the_stated_accuracy(name, a, b):
    f = getattr(R, name)
    got = f(len(a), np.array(a), np.array(b)) if b else f(np.array(a), len(a))
    assert ulps(float(got[0]), exact(name, a, b), scale(name, a, b)) <= dict(ACCURACY)[name]


def _copies_outputs():
    """Every windowed kernel over walks, returns, gaps, magnitudes far apart, tiny spreads across a
    binade and the double range's extremes, as one array of bits."""
    rng = np.random.default_rng(21)
    walk = 100.0 + np.cumsum(rng.normal(0.0, 1.0, 6000))
    walk[rng.random(walk.size) < 0.02] = np.nan
    rets = rng.normal(0.0, 0.02, 6000)
    rets[[10, 3000]] = [np.inf, np.nan]
    nan_rets = rng.normal(0.0, 0.02, 6000)  # NaN but no infinity: the sums mark windows by one scan
    nan_rets[rng.random(6000) < 0.05] = np.nan
    mixed = rng.normal(0.0, 1.0, 6000) * 10.0 ** rng.integers(-15, 15, 6000)
    mixed[100:130] = 7.25
    near = 64.0 + rng.integers(-3, 4, 6000) * 2.0 ** -46
    edges = rng.choice([0.0, 1.0, -1.0, 5e-324, 1.7e308, -1.7e308, 3.0, np.inf, -np.inf, np.nan], 6000)
    out = []
    for x in (walk, rets, nan_rets, mixed, near, edges):
        for w in (2, 5, 20, 250, 2000):
            for f in (R.sum, R.ma, R.var, R.std, R.zscore, R.skew, R.kurt, R.product, R.wma, R.ema, R.slope,
                      R.avedev, R.ts_rank):
                out.append(np.asarray(f(x, w), dtype=np.float64))
            for f in (R.covariance, R.correlation, R.regression):
                out.append(np.asarray(f(w, x, 0.3 * x + rets[::-1]), dtype=np.float64))
    return np.concatenate(out).view(np.uint64)


_COPY_FLAGS = {  # what each processor copy needs, as Linux names the flags (abm: LZCNT)
    "baseline": set(),
    "avx2": {"avx2", "bmi1", "bmi2", "popcnt", "abm"},
    "avx512": {"avx2", "bmi1", "bmi2", "popcnt", "abm", "adx", "avx512f", "avx512dq", "avx512vl", "avx512bw",
               "avx512cd"},
}


def _processor_copies():
    """The copies this processor could run, from its flags (x86-64 Linux; elsewhere baseline)."""
    import platform
    if platform.machine() not in ("x86_64", "AMD64"):
        return ["baseline"]
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    except OSError:
        return ["baseline"]
    return [name for name, need in _COPY_FLAGS.items() if need <= set(flags)]


@pytest.fixture
def kernel_copy():
    """The copy in use before the test, put back after it."""
    before = R._kernel_copy()
    yield before
    R._use_kernel_copy(before)


def test_every_processor_copy_gives_the_same_bits(kernel_copy):
    # the copies are the build's own: a clang or aarch64 build holds only baseline, a processor
    # without LZCNT runs no avx2; never one the processor cannot run
    copies = R._kernel_copies()
    assert copies[0] == "baseline" and set(copies) <= set(_processor_copies()), copies
    assert list(copies) == sorted(copies, key=list(_COPY_FLAGS).index)
    got = {None: _copies_outputs()}  # None: the copy in use without a choice
    for copy in copies:
        R._use_kernel_copy(copy)
        assert R._kernel_copy() == copy
        got[copy] = _copies_outputs()
    for copy in list(copies[1:]) + [None]:
        np.testing.assert_array_equal(got[copy], got["baseline"], err_msg="copy {}".format(copy))


@pytest.mark.parametrize("value, error", [("avx9", ValueError), ("AVX2", ValueError), ("portable", ValueError),
                                          ("", ValueError), (1, TypeError), (None, TypeError),
                                          (b"avx2", TypeError)])
def test_an_unknown_kernel_copy_is_refused_by_name(kernel_copy, value, error):
    with pytest.raises(error, match="_use_kernel_copy: name: expect .*" + repr(value).replace("(", r"\(")):
        R._use_kernel_copy(value)
    assert R._kernel_copy() == kernel_copy


def test_a_copy_the_build_or_processor_lacks_is_refused(kernel_copy):
    missing = [c for c in _COPY_FLAGS if c not in R._kernel_copies()]
    if not missing:
        pytest.skip("this build holds every copy and this processor runs them")
    for copy in missing:
        with pytest.raises(ValueError, match="has no '{}' copy of the window kernels".format(copy)):
            R._use_kernel_copy(copy)
        assert R._kernel_copy() == kernel_copy


@pytest.mark.parametrize("value", ["bogus", "baseline", "avx2", ""])
def test_kernel_copy_in_the_environment_changes_nothing(value):
    # the package reads no setting of its own from the environment: a name once read from there
    # neither stops the import nor picks a copy
    import os
    import subprocess
    import sys
    script = ("import zelvanto, zelvanto.engine_v2.narveth, zelvanto.rolling as R\n"
              "print(R._kernel_copy(), R._kernel_copies()[-1])\n")
    done = subprocess.run([sys.executable, "-c", script], env=dict(os.environ, ZELVANTO_KERNELS=value),
                          capture_output=True, text=True, timeout=limit(120))
    assert done.returncode == 0, done.stderr
    in_use, fastest = done.stdout.split()
    assert in_use == fastest
