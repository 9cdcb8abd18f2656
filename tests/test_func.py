"""Element-wise operators: module frame, node building, plain-value shortcuts and kernels."""
import builtins
import inspect
import math
import warnings

import numpy as np
import pandas as pd
import pytest

import zelvanto.func as func
from zelvanto._gluvet import dma, dma_array
from zelvanto.exception import ZelvantoUserException
from zelvanto.interface import (AbstractFactor, BinaryCombinedFactor, CombinedFactor,
                                UnaryCombinedFactor)
from zelvanto.leaf import Factor
from zelvanto.utils import FixShift
from reference.func_ref import cross_ref, dma_array_loop, dma_loop, evaluate, mean_fill_ref

from zelvanto.func import (ABS, AS_FLOAT, CROSS, DELAY, DELTA, DMA, EMA_CN, EQUAL, EXP, FMAX, FMIN, IF,
                           LOG, MAX, MIN, PCT_CHANGE, REF, SIGN, SIGNEDPOWER, SMA_CN, TS_FILLNA,
                           RefFactor, as_float, cross, fillna_forward, fillna_mean, fillna_value)

CLOSE, OPEN = Factor("close"), Factor("open")
NAN = float("nan")
rng = np.random.default_rng(11)

EXPORTS = ["AS_FLOAT", "ABS", "SIGN", "LOG", "EXP", "EQUAL", "SIGNEDPOWER", "REF", "DELAY", "DELTA",
           "PCT_CHANGE", "MIN", "FMIN", "MAX", "FMAX", "IF", "CROSS", "TS_FILLNA", "DMA", "SMA_CN",
           "EMA_CN"]


def _values(n=40, nan_rate=0.1):
    out = {}
    for name in ("close", "open"):
        v = 10 + rng.normal(size=n).cumsum()
        v[rng.random(n) < nan_rate] = np.nan
        out[name] = v
    return out


# --------------------------------------------------------------------------------------------
# Module frame

def test_exports_and_module_level_names():
    assert func.__all__ == EXPORTS
    ns = {}
    exec("from zelvanto.func import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(EXPORTS)
    assert ABS is builtins.abs and ABS(-3) == 3
    assert DELAY is REF
    assert func.np is np and func.dma is dma and func.dma_array is dma_array
    assert func.FixShift is FixShift and func.ZelvantoUserException is ZelvantoUserException
    assert list(func.FILLNA_METHODS.items()) == [
        ("value", fillna_value), ("forward", fillna_forward), ("MA", fillna_mean)]


def test_names_are_bound_in_dependency_order():
    names = [k for k in vars(func) if not k.startswith("__") or k == "__all__"]
    assert names == [
        "np", "UnaryCombinedFactor", "BinaryCombinedFactor", "AbstractFactor", "CombinedFactor",
        "FixShift", "rolling_window", "ZelvantoUserException", "dma", "dma_array", "__all__", "ABS",
        "as_float", "AS_FLOAT", "SIGN", "LOG", "EXP", "EQUAL", "SIGNEDPOWER", "RefFactor", "REF",
        "DELAY", "DELTA", "PCT_CHANGE", "MIN", "FMIN", "MAX", "FMAX", "IF", "cross", "CROSS",
        "fillna_value", "fillna_mean", "fillna_forward", "FILLNA_METHODS", "TS_FILLNA", "DMA",
        "SMA_CN", "EMA_CN"]


@pytest.mark.parametrize("name, first, sections", [
    ("as_float", "转为浮点数", ["Parameters", "Returns"]),
    ("AS_FLOAT", "转换为浮点数", ["Parameters", "Returns"]),
    ("SIGN", "求符号", ["Parameters", "Returns"]),
    ("LOG", "自然对数（自然常数e为底的对数）", ["Parameters", "See Also", "Returns"]),
    ("EXP", "自然常数e为底的幂运算", ["Parameters", "See Also", "Returns"]),
    ("SIGNEDPOWER", "SIGN(x) * (ABS(x) ** e)", ["Parameters", "See Also", "Returns"]),
    ("EQUAL", "left == right", ["Parameters", "Returns"]),
    ("MIN", "最小值", ["Parameters", "Returns"]),
    ("FMIN", "最小值，尽可能忽略nan", ["Parameters", "Returns"]),
    ("MAX", "最大值", ["Parameters", "Returns"]),
    ("FMAX", "最大值，尽可能忽略nan", ["Parameters", "Returns"]),
    ("IF", "条件选择", ["Parameters", "Notes", "Returns"]),
    ("RefFactor", "对因子值在时间序列上进行平移处理的因子类（方向往前）", ["Parameters"]),
    ("REF", "简单时间序列上的因子平移函数", ["Parameters", "Examples", "Returns"]),
    ("DELTA", "今日与d日前的值的差", ["Parameters", "Examples", "See Also", "Returns"]),
    ("PCT_CHANGE", "当前值与n日前值的变化率（增长率）", ["Parameters", "See Also", "Returns"]),
    ("cross", "交叉对比函数", ["Parameters", "Returns"]),
    ("CROSS", "交叉比较", ["Parameters", "Notes", "Returns"]),
    ("fillna_value", "nan值填充", ["Parameters", "Returns"]),
    ("fillna_mean", "滚动均值填充", ["Parameters", "Returns"]),
    ("fillna_forward", "向前填充", ["Parameters", "Returns"]),
    ("TS_FILLNA", "nan值填充", ["Parameters", "Returns"]),
    ("DMA", "动态移动平均, 参数alpha", ["Parameters", "Returns"]),
    ("SMA_CN", "简单移动平均", ["Parameters", "Returns"]),
    ("EMA_CN", "指数移动平均", ["Parameters", "Returns"]),
])
def test_documentation_layout(name, first, sections):
    doc = getattr(func, name).__doc__
    assert doc.startswith("\n    ") and doc.endswith("\n    ")
    lines = doc.split("\n")
    assert lines[1] == "    " + first
    titles = [lines[i].strip() for i in range(1, len(lines) - 1)
              if lines[i + 1].strip() and set(lines[i + 1].strip()) == {"-"}]
    assert titles == sections
    for i, line in enumerate(lines[:-1]):
        if line.strip() in sections and set(lines[i + 1].strip()) == {"-"}:
            assert lines[i + 1] == "    " + "-" * len(line.strip())
    assert all(line.startswith("    ") or not line for line in lines)


def test_documentation_key_lines():
    assert "    返回 x<0 : -1\n" in SIGN.__doc__ and "nan : nan" in SIGN.__doc__
    assert "true_divide(subtract(shift(Factor('close'), 1), REF(Factor('close'), 1)), " \
           "REF(Factor('close'), 1))" in REF.__doc__
    assert "zelvanto.func.RefFactor" in REF.__doc__
    assert "Y[n] = X[n] * alpha + Y[n-1] * (1 - alpha)" in DMA.__doc__
    assert "Y[n] = X[n] * (2 / (N + 1)) + Y[n-1] * (1 - 2 / (N + 1))" in EMA_CN.__doc__
    assert "true_value与false_value至少一个应为zelvanto.interface.CombinedFactor" in IF.__doc__
    assert "zelvanto.utils.FixShift" in CROSS.__doc__
    for member in ("expr", "shift", "dependencies"):
        assert getattr(RefFactor, member).__doc__ is None
    assert RefFactor.__init__.__doc__ is None and RefFactor.__repr__.__doc__ is None


@pytest.mark.parametrize("fn, params", [
    (AS_FLOAT, ["factor"]), (SIGNEDPOWER, ["x", "e"]), (REF, ["factor", "shift"]),
    (DELTA, ["x", "d"]), (PCT_CHANGE, ["factor", "n"]), (IF, ["condition", "true_value", "false_value"]),
    (CROSS, ["f1", "f2"]), (cross, ["s1", "s2"]), (TS_FILLNA, ["factor", "nv", "method"]),
    (fillna_mean, ["s", "n"]), (DMA, ["factor", "alpha"]), (SMA_CN, ["factor", "N", "M"]),
    (EMA_CN, ["factor", "N"]),
])
def test_signatures_and_argument_errors(fn, params):
    assert list(inspect.signature(fn).parameters) == params
    with pytest.raises(TypeError, match="missing"):
        fn()
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        fn(*range(len(params)), bogus=1)
    with pytest.raises(TypeError, match="positional argument"):
        fn(*range(len(params) + 1))


@pytest.mark.parametrize("fn", [AS_FLOAT, SIGN, LOG, EXP])
def test_unary_operators_take_their_operand_by_position_only(fn):
    (param,) = inspect.signature(fn).parameters.values()
    assert param.name == "factor" and param.kind is inspect.Parameter.POSITIONAL_ONLY
    with pytest.raises(TypeError) as info:
        fn(factor=Factor("close"))
    assert str(info.value) == (f"{fn.__name__}() got some positional-only arguments passed as keyword "
                               "arguments: 'factor'")


# --------------------------------------------------------------------------------------------
# One-operand nodes and signed power

@pytest.mark.parametrize("op, np_func, values, expected", [
    (SIGN, np.sign, [-2.5, 0.0, 3.0, NAN], [-1.0, 0.0, 1.0, NAN]),
    (LOG, np.log, [1.0, 0.0, -1.0, NAN], [0.0, -np.inf, NAN, NAN]),
    (EXP, np.exp, [0.0, -np.inf, NAN, 1000.0], [1.0, 0.0, NAN, np.inf]),
])
def test_unary_nodes_hold_numpy_functions(op, np_func, values, expected):
    node = op(CLOSE)
    assert type(node) is UnaryCombinedFactor and node.expr == (np_func, (CLOSE,))
    with np.errstate(all="ignore"):
        got = evaluate(node, {"close": np.array(values)})
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("op", [AS_FLOAT, SIGN, LOG, EXP])
def test_unary_nodes_keep_operand_shift_and_dependencies(op):
    inner = REF(CLOSE, 3)
    node = op(inner)
    assert node.shift == 3 and node.dependencies == [CLOSE]
    assert repr(node) == "{}(REF(Factor('close'), 3))".format(node.expr[0].__name__)
    plain = op(5)
    assert isinstance(plain, UnaryCombinedFactor) and plain.expr[1] == (5,)


def test_as_float_kernel():
    f = np.array([1.5, NAN])
    assert as_float(f) is f
    for arr, expected in [(np.array([1, 2]), [1.0, 2.0]), (np.array([True, False]), [1.0, 0.0]),
                          (np.array([0.5, 1.25], dtype=np.float32), [0.5, 1.25])]:
        got = as_float(arr)
        assert got.dtype == np.float64 and got is not arr
        np.testing.assert_array_equal(got, expected)
    series = pd.Series([1, 2])
    assert as_float(series).dtype == np.float64
    assert as_float(np.float32(2.5)) == 2.5
    with pytest.raises(AttributeError):
        as_float(3)
    assert evaluate(AS_FLOAT(CLOSE > 10), {"close": np.array([9.0, 11.0])}).tolist() == [0.0, 1.0]


def test_signedpower():
    node = SIGNEDPOWER(CLOSE, 2)
    assert repr(node) == "multiply(sign(Factor('close')), power(absolute(Factor('close')), 2))"
    v = {"close": np.array([-3.0, 0.0, 2.0, NAN])}
    np.testing.assert_array_equal(evaluate(node, v), [-9.0, 0.0, 4.0, NAN])
    np.testing.assert_array_equal(evaluate(SIGNEDPOWER(CLOSE, 0.5), {"close": np.array([-4.0])}), [-2.0])
    with np.errstate(all="ignore"):
        assert np.isnan(evaluate(SIGNEDPOWER(CLOSE, -1), {"close": np.array([0.0])})[0])
    assert SIGNEDPOWER(CLOSE, REF(OPEN, 4)).shift == 4
    plain = SIGNEDPOWER(-8, 2)
    assert isinstance(plain, BinaryCombinedFactor) and plain.right == 64
    x = rng.normal(size=50)
    np.testing.assert_allclose(evaluate(SIGNEDPOWER(CLOSE, 1.7), {"close": x}),
                               np.sign(x) * np.abs(x) ** 1.7)


# --------------------------------------------------------------------------------------------
# Time references

@pytest.mark.parametrize("build, text, shift", [
    (lambda: REF(CLOSE, 1), "REF(Factor('close'), 1)", 1),
    (lambda: DELAY(CLOSE, 1), "REF(Factor('close'), 1)", 1),
    (lambda: REF(CLOSE, True), "REF(Factor('close'), True)", 1),
    (lambda: REF(REF(CLOSE, 1), 2), "REF(REF(Factor('close'), 1), 2)", 3),
    (lambda: DELTA(CLOSE, 1), "subtract(shift(Factor('close'), 1), REF(Factor('close'), 1))", 1),
    (lambda: DELTA(CLOSE, 1) / REF(CLOSE, 1),
     "true_divide(subtract(shift(Factor('close'), 1), REF(Factor('close'), 1)), REF(Factor('close'), 1))", 1),
    (lambda: PCT_CHANGE(CLOSE, 2),
     "subtract(true_divide(shift(Factor('close'), 2), REF(Factor('close'), 2)), 1)", 2),
    (lambda: DELTA(CLOSE, 0), "subtract(Factor('close'), Factor('close'))", 0),
])
def test_reference_printed_forms_and_shift(build, text, shift):
    node = build()
    assert repr(node) == text and node.shift == shift


def test_ref_node_contract():
    node = REF(CLOSE, 1)
    assert type(node) is RefFactor and isinstance(node, AbstractFactor)
    assert node.expr == (RefFactor._ref, (CLOSE, 1)) and node.expr[0] is RefFactor.__dict__["_ref"].__func__
    assert node.dependencies == [CLOSE]
    assert node._factor is CLOSE and node._n == 1
    with pytest.raises(TypeError):  # == builds a node, so the class has no hash
        hash(node)
    assert isinstance(node == 1, BinaryCombinedFactor)
    assert REF(CLOSE, 0) is CLOSE and REF(2.5, 0) == 2.5
    assert DELTA(5, 0) == 0 and PCT_CHANGE(5, 0) == 0.0
    with pytest.raises(ZeroDivisionError):
        PCT_CHANGE(0, 0)


@pytest.mark.parametrize("factor, lag, error, text", [
    (CLOSE, 1.0, AssertionError, "REF: shift should be an int of at least 0, got 1.0 (float)"),
    (CLOSE, -1, AssertionError, "REF: shift should be an int of at least 0, got -1 (int)"),
    (CLOSE, np.int64(1), AssertionError, "REF: shift should be an int of at least 0, got np.int64(1) (int64)"),
    (CLOSE, "1", TypeError, "REF: shift should be an int of at least 0, got '1'"),
    (CLOSE, None, TypeError, "REF: shift should be an int of at least 0, got None"),
    (2.5, 1, AssertionError, "RefFactor: factor should be a factor expression (a lag reads its history), got float 2.5"),
])
def test_ref_argument_checks(factor, lag, error, text):
    # the assertion keeps its type and names the argument and the value
    for build in (REF, DELTA, PCT_CHANGE):
        with pytest.raises(error) as info:
            build(factor, lag)
        assert str(info.value).startswith(text)


@pytest.mark.parametrize("lag, error, text", [
    (10**20, AssertionError, "REF: shift should be an int of at most 2147483647, got 100000000000000000000"),
    (2**31, AssertionError, "REF: shift should be an int of at most 2147483647, got 2147483648"),
    (None, TypeError, "REF: shift should be an int of at least 0, got None ('>=' not supported"),
    ("1", TypeError, "REF: shift should be an int of at least 0, got '1' ("),
])
def test_ref_lag_mistakes_are_named(lag, error, text):
    # the lag's own types (AssertionError, the comparison's TypeError), now with a message
    for build in (REF, DELTA, PCT_CHANGE):
        with pytest.raises(error) as info:
            build(CLOSE, lag)
        assert str(info.value).startswith(text)
    assert REF(CLOSE, 2**31 - 1).shift == 2**31 - 1


@pytest.mark.parametrize("factor, lag", [(CLOSE, 0), (CLOSE, -2), (CLOSE, 1.0), (CLOSE, "1"), (3.0, 1)])
def test_ref_factor_constructor_refuses_unsound_nodes(factor, lag):
    # Built directly, a lag below 1 or not an int would give an empty or misaligned vector.
    with pytest.raises(AssertionError):
        RefFactor(factor, lag)


@pytest.mark.parametrize("s, n, expected", [
    ([1, 2, 3, 4, 5], 2, [1, 2, 3]), ([1, 2, 3, 4, 5], 5, []), ([1, 2, 3, 4, 5], 7, []),
    ([], 1, []), ([7], 1, []),
])
def test_ref_kernel_drops_newest_values_as_a_view(s, n, expected):
    arr = np.array(s, dtype=float)
    got = RefFactor._ref(arr, n)
    assert got.tolist() == expected
    if got.size:
        assert np.shares_memory(got, arr)
    assert REF(CLOSE, 1)._ref(arr, n).tolist() == expected


@pytest.mark.parametrize("lag", [1, 2, 5])
def test_time_operators_against_pandas(lag):
    v = _values(60)
    s = pd.Series(v["close"])
    keep = len(s) - lag
    np.testing.assert_array_equal(evaluate(REF(CLOSE, lag), v), s.shift(lag).to_numpy()[-keep:])
    np.testing.assert_array_equal(evaluate(DELTA(CLOSE, lag), v), s.diff(lag).to_numpy()[-keep:])
    np.testing.assert_allclose(evaluate(PCT_CHANGE(CLOSE, lag), v),
                               s.pct_change(lag, fill_method=None).to_numpy()[-keep:], rtol=1e-15)
    nested = evaluate(REF(REF(CLOSE, 1), lag), v)
    np.testing.assert_array_equal(nested, s.shift(lag + 1).to_numpy()[-(len(s) - lag - 1):])


# --------------------------------------------------------------------------------------------
# Comparison, extremes, conditional

def _same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return type(a) is type(b) and a == b and math.copysign(1, a) == math.copysign(1, b)


@pytest.mark.parametrize("op, left, right, expected", [
    (MIN, 1, 2.5, 1), (MAX, 1, 2.5, 2.5), (MIN, 1, 1.0, 1.0), (MAX, 1, 1.0, 1.0),
    (MAX, 0.0, -0.0, -0.0), (MIN, -0.0, 0.0, 0.0), (FMIN, 2, 1, 1), (FMAX, 2, 1, 2),
    (MIN, NAN, 3, NAN), (MIN, 3, NAN, NAN), (MAX, NAN, 3, NAN), (MAX, 3, NAN, NAN),
    (FMIN, NAN, 3, 3), (FMIN, 3, NAN, 3), (FMAX, NAN, 3, 3), (FMAX, 3, NAN, 3),
    (FMIN, NAN, NAN, NAN), (FMAX, NAN, NAN, NAN), (MIN, NAN, NAN, NAN),
    (EQUAL, NAN, NAN, NAN), (EQUAL, NAN, 1, NAN), (EQUAL, 1, NAN, NAN),
    (EQUAL, 1, 1.0, True), (EQUAL, 1, 2, False), (MIN, np.float64(NAN), 1, NAN),
])
def test_plain_values_give_a_value_at_once(op, left, right, expected):
    got = op(left, right)
    assert _same(got, expected) or (got is True and expected is True) or (got is False and expected is False)


def test_plain_path_returns_the_operand_object_and_propagates_errors():
    a, b = 10 ** 20, 2.0 ** 70
    assert MIN(a, b) is a and MAX(a, b) is b
    n1, n2 = float("nan"), float("nan")
    assert MIN(n1, n2) is n1 and FMIN(n1, n2) is n2
    with pytest.raises(TypeError):
        MIN("a", 1)
    with pytest.raises(ValueError):
        MAX(np.array([1.0, 2.0]), 0)


@pytest.mark.parametrize("op, np_func, name", [
    (EQUAL, np.equal, "equal"), (MIN, np.minimum, "minimum"), (FMIN, np.fmin, "fmin"),
    (MAX, np.maximum, "maximum"), (FMAX, np.fmax, "fmax"),
])
def test_factor_operand_builds_a_node(op, np_func, name):
    node = op(0, CLOSE)
    assert type(node) is BinaryCombinedFactor and node.expr == (np_func, (0, CLOSE))
    assert repr(node) == f"{name}(0, Factor('close'))"
    node = op(REF(CLOSE, 2), NAN)
    assert node.shift == 2 and repr(node).startswith(f"{name}(REF(Factor('close'), 2), nan")
    v = _values(30, nan_rate=0.3)
    assert repr(op(CLOSE, REF(OPEN, 1))) == f"{name}(shift(Factor('close'), 1), REF(Factor('open'), 1))"
    np.testing.assert_array_equal(evaluate(op(CLOSE, OPEN), v), np_func(v["close"], v["open"]))
    if op is EQUAL:
        assert not evaluate(op(CLOSE, NAN), v).any()


@pytest.mark.parametrize("condition, expected", [
    (NAN, "t"), (None, "f"), (0, "f"), (False, "f"), (True, "t"), (0.0, "f"), (2, "t"), ("", "f"),
    ("a", "t"), (b"close", "t"),  # a text is true when not empty, a field name included
])
def test_if_chooses_at_once_on_a_plain_condition(condition, expected):
    # silently: under warnings as errors the choice is made all the same
    t, f = object(), object()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert IF(condition, t, f) is (t if expected == "t" else f)


@pytest.mark.parametrize("condition", [np.array([1.0, 0.0]), pd.Series([True, False])])
def test_if_on_a_condition_without_one_truth_value_names_it(condition):
    with pytest.raises(ValueError) as plain:
        bool(condition)  # what choosing by its truth raises
    with pytest.raises(ValueError, match=r"^IF: condition (ndarray|Series) .* has no single truth value \(") as info:
        IF(condition, 1, 2)
    assert isinstance(info.value, type(plain.value)) and isinstance(info.value, ZelvantoUserException)
    assert str(plain.value) in str(info.value)


def test_if_node():
    assert IF(True, CLOSE, 1) is CLOSE
    node = IF(CLOSE > 10, 1, -1)
    assert type(node) is CombinedFactor and node.expr[0] is np.where
    assert repr(node) == "where(greater(Factor('close'), 10), 1, -1)"
    got = evaluate(node, {"close": np.array([9.0, 11.0, NAN, 10.0])})
    assert got.tolist() == [-1, 1, -1, -1] and got.dtype.kind == "i"
    node = IF(REF(CLOSE, 1) > 10, CLOSE, OPEN)
    assert node.shift == 1
    assert repr(node) == "where(greater(REF(Factor('close'), 1), 10), shift(Factor('close'), 1), shift(Factor('open'), 1))"


# --------------------------------------------------------------------------------------------
# Crossing

@pytest.mark.parametrize("s1, s2, expected", [
    ([1, 2, 3, 1, 4], 2, [False, True, False, True]),
    (2, [3, 1, 2, 5], [True, False, False]),
    ([1, NAN, 3], 2, [False, False]),
    ([1, 3], [2, 2], [True]),
    ([1], [2], []),
    ([], 2, []),
    ([2, 2, 2], [2, 2, 2], [False, False]),
    ([2, 3, 4], 2, [True, False]),
])
def test_cross_kernel_cases(s1, s2, expected):
    dtypes = [float] if np.isnan(np.array(s1, dtype=float)).any() else [float, int, np.float32, bool]
    for dtype in dtypes:
        a1 = np.array(s1, dtype=dtype) if isinstance(s1, list) else s1
        a2 = np.array(s2, dtype=dtype) if isinstance(s2, list) else s2
        got = cross(a1, a2)
        assert got.dtype == bool
        assert got.tolist() == cross_ref(np.asarray(a1, dtype=float), np.asarray(a2, dtype=float)).tolist()
        if dtype is not bool:
            assert got.tolist() == expected


def test_cross_kernel_against_reference_on_random_data():
    for _ in range(20):
        n = int(rng.integers(0, 60))
        a = rng.integers(0, 4, size=n).astype(float)
        b = rng.integers(0, 4, size=n).astype(float)
        a[rng.random(n) < 0.1] = np.nan
        np.testing.assert_array_equal(cross(a, b), cross_ref(a, b))
        np.testing.assert_array_equal(cross(a[::-1], 1.5), cross_ref(a[::-1], 1.5))
        np.testing.assert_array_equal(cross(2, b), cross_ref(np.full(n, 2.0), b))
        ro = a.copy()
        ro.flags.writeable = False
        np.testing.assert_array_equal(cross(ro, np.float64(2.0)), cross_ref(a, 2.0))
    with pytest.raises(ValueError):
        cross(np.ones(4), np.ones(3))
    with pytest.raises(TypeError):
        cross(1, 2)


def _cross_unchecked(s1, s2):
    """The crossing as numpy would take it unchecked: a plain value repeated to the other's length."""
    if not isinstance(s1, np.ndarray):
        s1 = np.repeat(s1, len(s2))
    elif not isinstance(s2, np.ndarray):
        s2 = np.repeat(s2, len(s1))
    return np.logical_and(s1[1:] > s2[1:], s1[:-1] <= s2[:-1])


def _as_float_unchecked(s):
    return s if s.dtype == float else s.astype(float)


X3 = np.array([1.0, 3.0, 2.0])


@pytest.mark.parametrize("call, args, text", [
    (cross, (X3, None), r"^cross: s2 should be a number or a numeric vector \(numpy array\), got NoneType None \('>' "),
    (cross, (None, X3), r"^cross: s1 should be a number or a numeric vector \(numpy array\), got NoneType None \("),
    (cross, (X3, "x"), r"^cross: s2 should be a number or a numeric vector \(numpy array\), got str 'x' \(ufunc "),
    (cross, (np.array([1, 2, 3]), None), r"^cross: s2 should be .* got NoneType None"),
    (cross, (None, None), r"^cross: s1 and s2 are both plain values \(NoneType None and NoneType None\); at least one "
                          r"should be a value vector \(numpy array\)$"),
    (cross, (1, 2), r"^cross: s1 and s2 are both plain values \(int 1 and int 2\)"),
    (cross, (np.array([1.0, None, 3.0], dtype=object), X3), r"^cross: s1 should be .* got ndarray array\(\[1.0, None"),
    (cross, (np.array(["a", "b", "c"]), np.array([None, "b", 3], dtype=object)), r"^cross: s1 and s2 cannot be compared"),
    (as_float, ("abc",), r"^as_float: s should be an array with an element type \(a numpy array or scalar, a pandas "
                         r"Series\), got str 'abc'$"),
    (as_float, (None,), r"^as_float: s should be an array with an element type .*, got NoneType None$"),
    (as_float, (3,), r"got int 3$"),
])
def test_kernel_arguments_they_cannot_use_are_named(call, args, text):
    unchecked = {cross: _cross_unchecked, as_float: _as_float_unchecked}[call]
    with pytest.raises(Exception) as plain:
        unchecked(*args)
    # still the built-in type of the error the unchecked kernel raised (numpy's own derive from
    # those), and the package's user error
    builtin = next(k for k in type(plain.value).__mro__ if k.__module__ == "builtins")
    with pytest.raises(builtin, match=text) as info:
        call(*args)
    assert isinstance(info.value, ZelvantoUserException)


def test_kernels_keep_what_numpy_takes():
    # a value numpy can compare is no mistake, however odd; nothing to compare is no error
    for args in [(np.array([]), None), (np.array([1.0]), None), (np.array([1, 3, 1]), np.int8(2))]:
        np.testing.assert_array_equal(cross(*args), _cross_unchecked(*args))
    assert as_float(np.int64(2)) == 2.0 and as_float(np.int64(2)).dtype == np.float64


def test_cross_node():
    node = CROSS(CLOSE, 10)
    assert type(node) is FixShift and node.shift == 1 and node.dependencies == [CLOSE]
    assert repr(node) == "cross(Factor('close'), 10)"
    assert node.expr == (cross, (CLOSE, 10))
    assert CROSS(REF(CLOSE, 2), OPEN).shift == 3
    v = {"close": np.array([9.0, 10.0, 11.0, 9.0, 12.0])}
    assert evaluate(node, v).tolist() == [False, True, False, True]
    assert evaluate(CROSS(10, CLOSE), v).tolist() == [False, False, True, False]


@pytest.mark.parametrize("f1, f2, text", [
    (1, 2.5, "1 2.5"), ("a", "b", "a b"), (None, None, "None None"),
])
def test_cross_of_two_plain_values_is_refused(f1, f2, text):
    with pytest.raises(ZelvantoUserException) as info:
        CROSS(f1, f2)
    assert str(info.value) == "CROSS: at least one factor expected, got two number: " + text


# --------------------------------------------------------------------------------------------
# Filling

@pytest.mark.parametrize("kernel, s, n, expected", [
    (fillna_forward, [NAN, 1, NAN, NAN, NAN, 4, NAN], 2, [NAN, 1, 1, 1, NAN, 4, 4]),
    (fillna_forward, [NAN, NAN, 3], 5, [NAN, NAN, 3]),
    (fillna_forward, [1, NAN, NAN], 10 ** 30, [1, 1, 1]),
    (fillna_mean, [NAN, 2, NAN, 4, NAN, NAN, NAN, 8], 3, [NAN, 2, 2, 4, 4, 4, NAN, 8]),
    (fillna_mean, [NAN, 2, NAN], 1, [NAN, 2, NAN]),
    (fillna_value, [NAN, 1, NAN], 0, [0, 1, 0]),
    (fillna_value, [NAN, 1, NAN], -1.5, [-1.5, 1, -1.5]),
])
def test_fill_cases(kernel, s, n, expected):
    arr = np.array(s, dtype=float)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        got = kernel(arr, n)
    assert got is not arr and got.dtype == np.float64
    np.testing.assert_array_equal(got, expected)
    assert np.isnan(arr).sum() == np.isnan(np.array(s, dtype=float)).sum()  # input untouched


@pytest.mark.parametrize("n", [1, 2, 3, 7, 20])
def test_fills_against_pandas_and_numpy(n):
    for _ in range(10):
        size = int(rng.integers(0, 80))
        s = rng.normal(size=size) * 10
        s[rng.random(size) < rng.random()] = np.nan
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            got_mean = fillna_mean(s, n)
        np.testing.assert_array_equal(fillna_forward(s, n), pd.Series(s).ffill(limit=n).to_numpy())
        np.testing.assert_array_equal(got_mean, mean_fill_ref(s, n))
        np.testing.assert_array_equal(fillna_value(s, 3.5), pd.Series(s).fillna(3.5).to_numpy())


def test_mean_fill_long_windows_agree_bit_for_bit_with_nanmean():
    for n in (8, 9, 100, 128, 129, 300):
        s = rng.normal(size=3 * n) * 1e3
        s[rng.random(s.size) < 0.3] = np.nan
        np.testing.assert_array_equal(fillna_mean(s, n), mean_fill_ref(s, n))


def test_nothing_to_fill_returns_the_input_object():
    clean = np.arange(5, dtype=float)
    early = np.array([NAN, NAN, 3.0, 4.0])
    for got, arr in [(fillna_forward(clean, 2), clean), (fillna_mean(clean, 2), clean),
                     (fillna_mean(early, 3), early), (fillna_mean(early, 9), early)]:
        assert got is arr
    empty = np.array([])
    assert fillna_forward(empty, 1) is empty and fillna_mean(empty, 1) is empty
    value_filled = fillna_value(clean, 0)
    assert value_filled is not clean and np.array_equal(value_filled, clean)
    assert fillna_value(empty, 0).shape == (0,)


def test_mean_fill_warns_on_an_empty_window():
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        got = fillna_mean(np.array([1.0, NAN, NAN, NAN]), 2)
    np.testing.assert_array_equal(got, [1.0, 1.0, NAN, NAN])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fillna_mean(np.array([1.0, NAN, 2.0]), 2)


@pytest.mark.parametrize("arr", [
    np.arange(6),
    np.array([True, False]),
    np.array([1.0, NAN, NAN, 4.0], dtype=np.float32),
    np.array([1.0, NAN, NAN, 4.0], dtype=">f8"),
    np.array([1.0, NAN, NAN, 4.0], dtype=np.float16),
    np.array([5.0, NAN, 1.0, NAN, NAN, 2.0, NAN, 7.0])[::-2],
])
@pytest.mark.filterwarnings("ignore:Mean of empty slice")
def test_fill_kernels_on_other_arrays(arr):
    ro = arr.copy()
    ro.flags.writeable = False
    for a in (arr, ro):
        fwd = fillna_forward(a, 1)
        mean = fillna_mean(a, 2)
        assert fwd.dtype == a.dtype and mean.dtype == a.dtype
        np.testing.assert_array_equal(fwd, pd.Series(a.astype(float)).ffill(limit=1).to_numpy().astype(a.dtype))
        np.testing.assert_array_equal(mean, mean_fill_ref(a.astype(float), 2).astype(a.dtype))
        if not np.isnan(a.astype(float)).any():
            assert fwd is a and mean is a
    np.testing.assert_array_equal(fillna_value(arr, 0), np.where(np.isnan(arr), 0, arr))


@pytest.mark.parametrize("kernel", [fillna_forward, fillna_mean])
@pytest.mark.parametrize("s, n, error", [
    (np.ones(3), 0, ValueError), (np.ones(3), -1, ValueError), (np.ones(3), 1.0, ValueError),
    (np.ones(3), "2", ValueError), ([1.0, NAN], 1, TypeError), (np.ones((2, 2)), 1, ValueError),
    (np.array(["a", "b"]), 1, TypeError),
])
def test_fill_kernels_refuse_bad_arguments(kernel, s, n, error):
    with pytest.raises(error):
        kernel(s, n)


# fillna_value takes whatever numpy's isnan and where take; what they refuse is named, as their type
@pytest.mark.parametrize("s, v, error, text", [
    (None, 1, TypeError, "fillna_value: s should hold numbers, got NoneType None (ufunc 'isnan' not supported"),
    (np.array(["a", "b"]), 1, TypeError, "fillna_value: s should hold numbers, got ndarray array(['a', 'b'], "),
    (np.array([1.0, NAN]), np.array([1, 2, 3]), ValueError,
     "fillna_value: v does not fit the shape (2,) of s, got ndarray array([1, 2, 3]) (operands could not be broadcast"),
])
def test_fillna_value_names_what_it_cannot_fill(s, v, error, text):
    with pytest.raises(error) as info:
        fillna_value(s, v)
    assert type(info.value) is error and str(info.value).startswith(text)


def test_ts_fillna_nodes():
    for method, kernel in [("value", fillna_value), ("forward", fillna_forward), ("MA", fillna_mean)]:
        node = TS_FILLNA(REF(CLOSE, 2), 3, method)
        assert type(node) is UnaryCombinedFactor and node.expr[0] is kernel and node.shift == 2
    node = TS_FILLNA(CLOSE, -1)
    assert node.expr == (fillna_value, (CLOSE, -1))
    assert repr(node) == "fillna_value(Factor('close'), -1)"
    assert TS_FILLNA(CLOSE, True, method="forward").expr == (fillna_forward, (CLOSE, True))
    v = {"close": np.array([NAN, 1.0, NAN, NAN, 5.0])}
    assert evaluate(TS_FILLNA(CLOSE, 1, "forward"), v)[2] == 1.0
    assert TS_FILLNA(CLOSE, None).expr[1] == (CLOSE, None)


@pytest.mark.parametrize("nv, method, message", [
    (1, "backward", "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got backward"),
    (1, "ma", "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got ma"),
    (0, "x", "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got x"),
    (2.0, "forward", "TS_FILLNA: nv should be an int greater than 0, got 2.0"),
    (0, "MA", "TS_FILLNA: nv should be an int greater than 0, got 0"),
    (False, "MA", "TS_FILLNA: nv should be an int greater than 0, got False"),
    ("3", "forward", "TS_FILLNA: nv should be an int greater than 0, got 3"),
    (None, "MA", "TS_FILLNA: nv should be an int greater than 0, got None"),
])
def test_ts_fillna_messages(nv, method, message):
    with pytest.raises(ValueError) as info:
        TS_FILLNA(CLOSE, nv, method)
    assert str(info.value) == message


def test_ts_fillna_reads_the_current_method_table(monkeypatch):
    monkeypatch.setitem(func.FILLNA_METHODS, "zero", fillna_value)
    assert TS_FILLNA(CLOSE, 0, "zero").expr[0] is fillna_value
    monkeypatch.delitem(func.FILLNA_METHODS, "MA")
    with pytest.raises(ValueError, match=r"\['value', 'forward', 'zero'\], got MA"):
        TS_FILLNA(CLOSE, 2, "MA")


# --------------------------------------------------------------------------------------------
# Recursive moving averages

@pytest.mark.parametrize("build, kernel, weight", [
    (lambda: DMA(CLOSE, 0.5), dma, 0.5),
    (lambda: DMA(CLOSE, 1), dma, 1.0),
    (lambda: DMA(CLOSE, "0.25"), dma, 0.25),
    (lambda: DMA(CLOSE, np.float32(0.5)), dma, 0.5),
    (lambda: SMA_CN(CLOSE, 3, 1), dma, 1.0 / 3),
    (lambda: EMA_CN(CLOSE, 12), dma, 2.0 / 13),
    (lambda: EMA_CN(CLOSE, 0), dma, 2.0),
    (lambda: DMA(CLOSE, OPEN), dma_array, OPEN),
])
def test_recursive_average_nodes(build, kernel, weight):
    node = build()
    assert type(node) is CombinedFactor and node.shift == 0
    assert node.expr[0] is kernel and node.expr[1][0] is CLOSE
    w = node.expr[1][1]
    assert w is weight if kernel is dma_array else (type(w) is float and w == weight)


def test_recursive_average_weights_from_factors_and_shift():
    node = SMA_CN(CLOSE, OPEN, 2)
    assert node.expr[0] is dma_array
    assert repr(node) == "dma_array(Factor('close'), true_divide(2.0, Factor('open')))"
    assert repr(DMA(CLOSE, 0.5)) == "dma(Factor('close'), 0.5)"
    assert DMA(REF(CLOSE, 3), 0.5).shift == 3
    assert repr(DMA(CLOSE, REF(OPEN, 2))) == "dma_array(shift(Factor('close'), 2), REF(Factor('open'), 2))"


@pytest.mark.parametrize("call, error, text", [
    (lambda: SMA_CN(CLOSE, 0, 1), ZeroDivisionError, "float division by zero: SMA_CN's weight M/N with N=0, M=1"),
    (lambda: EMA_CN(CLOSE, -1), ZeroDivisionError, "float division by zero: EMA_CN's weight 2/(N+1) with N=-1"),
    (lambda: EMA_CN(CLOSE, None), TypeError, "unsupported operand type(s) for +: 'NoneType' and 'int': EMA_CN's "
                                             "weight 2/(N+1) with N=None"),
    (lambda: SMA_CN(CLOSE, 3, "1"), TypeError, "SMA_CN's weight M/N with N=3, M='1'"),
    (lambda: DMA(CLOSE, "x"), ValueError, "DMA: alpha should be a number or a factor, got 'x' (could not convert"),
    (lambda: DMA(CLOSE, None), TypeError, "DMA: alpha should be a number or a factor, got None (float() argument"),
    (lambda: DMA(CLOSE, np.array([0.1, 0.2])), TypeError, "DMA: alpha should be a number or a factor, got array("),
])
def test_recursive_average_build_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)


def test_recursive_averages_evaluate_through_the_kernels():
    v = _values(80, nan_rate=0.0)
    np.testing.assert_array_equal(evaluate(EMA_CN(CLOSE, 12), v), dma_loop(v["close"], 2.0 / 13))
    np.testing.assert_array_equal(evaluate(EMA_CN(CLOSE, 1), v), v["close"])
    np.testing.assert_allclose(evaluate(SMA_CN(CLOSE, 5, 2), v),
                               pd.Series(v["close"]).ewm(alpha=0.4, adjust=False).mean().to_numpy(), rtol=1e-12)
    w = {"close": v["close"], "open": rng.random(80)}
    np.testing.assert_array_equal(evaluate(DMA(CLOSE, OPEN), w), dma_array_loop(w["close"], w["open"]))
    v["close"][40] = np.nan
    got = evaluate(DMA(CLOSE, 0.3), v)
    assert np.isfinite(got[:40]).all() and np.isnan(got[40:]).all()
    with pytest.raises(ValueError):
        evaluate(DMA(IF(CLOSE > 10, 1, -1), 0.5), v)


# --------------------------------------------------------------------------------------------
# Property sweep over arbitrary float vectors (NaN, infinities, ties)

from hypothesis import given, strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402

_vectors = hnp.arrays(np.float64, st.integers(0, 40),
                      elements=st.sampled_from([NAN, np.inf, -np.inf, 0.0, -0.0, 1.0, 2.5, -3.0, 1e300]))


@given(s=_vectors, n=st.integers(1, 12), level=st.sampled_from([0.0, 1.0, np.inf, -1]))
def test_property_kernels_match_references(s, n, level):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        np.testing.assert_array_equal(fillna_mean(s, n), mean_fill_ref(s, n))
        np.testing.assert_array_equal(fillna_forward(s, n), pd.Series(s, dtype=float).ffill(limit=n).to_numpy())
        np.testing.assert_array_equal(dma(s, 0.25), dma_loop(s, 0.25))
    np.testing.assert_array_equal(cross(s, level), cross_ref(s, level))
    np.testing.assert_array_equal(cross(s, s[::-1]), cross_ref(s, s[::-1]))
