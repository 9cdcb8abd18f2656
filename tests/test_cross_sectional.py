"""Cross-sectional nodes, factories and frame functions, the latter against pandas /
statsmodels forms in reference/cross_sectional_ref.py."""
import functools
import re
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest

import zelvanto.cross_sectional as cs
from reference import cross_sectional_ref as ref
from reference.ordering_rows import ROW_LENGTHS, ordering_rows
from zelvanto.interface import AbstractFactor
from zelvanto.leaf import Factor

CLOSE, OPEN = Factor("close"), Factor("open")


class Shifted(AbstractFactor):
    """A minimal operand with a chosen shift."""

    def __init__(self, name, shift):
        self.name, self._shift = name, shift

    @property
    def shift(self):
        return self._shift

    def __repr__(self):
        return self.name


def random_frame(seed, rows=40, cols=30, nan=0.15, inf=0.04, ties=True):
    """Dates by instruments with NaN, repeated values and both infinities, plus an all-NaN
    row, a one-value row and a constant row."""
    rng = np.random.default_rng(seed)
    values = rng.normal(size=(rows, cols))
    if ties:
        values[::2] = np.round(values[::2] * 2) / 2
    values[rng.random((rows, cols)) < nan] = np.nan
    values[rng.random((rows, cols)) < inf / 2] = np.inf
    values[rng.random((rows, cols)) < inf / 2] = -np.inf
    values[1] = np.nan
    values[2] = np.nan
    values[2, 3] = 1.5
    values[3] = 4.0
    index = pd.date_range("2024-01-02", periods=rows, freq="B")
    columns = ["{:06d}.XSHE".format(i) for i in range(cols)]
    return pd.DataFrame(values, index=index, columns=columns)


SEEDS = [0, 1, 2]


# --------------------------------------------------------------------------------------------
# Module surface and node classes


def test_module_surface():
    assert cs.__all__ == ["RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
                          "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA"]
    names = [n for n in vars(cs) if n in cs.__all__ or n[0].islower() and not n.startswith("_")
             or n.endswith("CrossSectionalFactor")]
    assert names[names.index("CrossSectionalFactor"):] == [
        "CrossSectionalFactor", "UnaryCrossSectionalFactor", "rank", "RANK", "scale", "SCALE", "demean",
        "DEMEAN", "zscore", "CS_ZSCORE", "quantile", "QUANTILE", "top", "bottom", "TOP", "BOTTOM",
        "industry_neutralize", "INDUSTRY_NEUTRALIZE", "CombinedCrossSectionalFactor", "regression",
        "CS_REGRESSION_RESIDUAL", "fillna", "CS_FILLNA"]
    assert cs.__doc__ is None
    assert issubclass(cs.UnaryCrossSectionalFactor, cs.CrossSectionalFactor)
    assert issubclass(cs.CombinedCrossSectionalFactor, cs.CrossSectionalFactor)
    assert issubclass(cs.CrossSectionalFactor, AbstractFactor)
    for cls in (cs.CrossSectionalFactor, cs.UnaryCrossSectionalFactor, cs.CombinedCrossSectionalFactor):
        assert cls.__module__ == "zelvanto.cross_sectional"
        assert "__eq__" not in vars(cls)
    namespace = {}
    exec("from zelvanto.cross_sectional import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(cs.__all__)


@pytest.mark.parametrize("obj, first_line", [
    (cs.CrossSectionalFactor, "基础横截面因子抽象类"),
    (cs.UnaryCrossSectionalFactor, "单元横截面因子类"),
    (cs.CombinedCrossSectionalFactor, "组合多个因子为新的横截面因子类"),
    (cs.rank, "横截面排名"), (cs.RANK, "横截面排名"),
    (cs.scale, "横截面缩放函数"), (cs.SCALE, "横截面缩放"),
    (cs.demean, "横截面去平均函数"), (cs.DEMEAN, "横截面去平均"),
    (cs.zscore, "横截面z-score函数"), (cs.CS_ZSCORE, "横截面z-score"),
    (cs.quantile, "横截面分为数函数"), (cs.QUANTILE, "横截面分位数"),
    (cs.top, "横截面截取排名最高（顶部）函数"), (cs.bottom, "横截面截取排名最低（底部）函数"),
    (cs.TOP, "横截面截取排名最高（顶部）"), (cs.BOTTOM, "横截面截取排名最低（底部）"),
    (cs.industry_neutralize, "横截面行业中心化函数"), (cs.INDUSTRY_NEUTRALIZE, "横截面行业中心化"),
    (cs.fillna, "横截面nan值填充，行业分组均值"), (cs.CS_FILLNA, "横截面nan填充，使用行业分组均值进行填充"),
    (cs.regression, "横截面拟合回归函数"), (cs.CS_REGRESSION_RESIDUAL, "横截面拟合回归"),
])
def test_documentation_first_lines(obj, first_line):
    assert obj.__doc__.strip().splitlines()[0] == first_line


def test_selection_docs_second_line():
    for f in (cs.top, cs.TOP):
        assert f.__doc__.strip().splitlines()[1].strip() == "按照横截面rank之后截取排名最高的若干并设置为1，其他设置为0"
    for f in (cs.bottom, cs.BOTTOM):
        assert f.__doc__.strip().splitlines()[1].strip() == "按照横截面rank之后截取排名最低的若干并设置为1，其他设置为0"


def cummin(df):
    return df.cummin(axis=1)


@pytest.mark.parametrize("build, printed", [
    (lambda: cs.UnaryCrossSectionalFactor(cummin, CLOSE), "CrossSectional(cummin, Factor('close'))"),
    (lambda: cs.UnaryCrossSectionalFactor(cummin, CLOSE, 1, 2, k=3), "CrossSectional(cummin, Factor('close'))"),
    (lambda: cs.RANK(CLOSE, "min", False), "CrossSectional(rank, Factor('close'))"),
    (lambda: cs.QUANTILE(OPEN, 10), "CrossSectional(quantile, Factor('open'))"),
    (lambda: cs.TOP(CLOSE), "CrossSectional(top, Factor('close'))"),
    (lambda: cs.INDUSTRY_NEUTRALIZE(CLOSE), "CrossSectional(industry_neutralize, Factor('close'))"),
    (lambda: cs.CS_FILLNA(CLOSE, "sws"), "CrossSectional(fillna, Factor('close'))"),
    (lambda: cs.CombinedCrossSectionalFactor(len, CLOSE), "CrossSectional(<built-in function len>, (Factor('close'),))"),
    (lambda: cs.CombinedCrossSectionalFactor(len, CLOSE, OPEN),
     "CrossSectional(<built-in function len>, (Factor('close'), Factor('open')))"),
])
def test_printed_forms(build, printed):
    assert repr(build()) == printed


def test_regression_node_prints_the_partial():
    node = cs.CS_REGRESSION_RESIDUAL(CLOSE, OPEN)
    assert re.fullmatch(r"CrossSectional\(functools\.partial\(<function regression at 0x[0-9a-f]+>, "
                        r"add_const=True\), \(Factor\('close'\), Factor\('open'\)\)\)", repr(node))
    assert node._func.func is cs.regression and node._func.keywords == {"add_const": True}
    assert node.sub_factors == (CLOSE, OPEN)
    with pytest.raises(AttributeError):  # a partial has no __name__
        repr(cs.UnaryCrossSectionalFactor(functools.partial(cummin), CLOSE))


def test_nodes_are_terminals_keyed_by_identity():
    a, b = cs.RANK(CLOSE), cs.RANK(CLOSE)
    table = {a: 1, b: 2}
    assert table[a] == 1 and table[b] == 2 and len({a, b, a}) == 2
    assert hash(a) == hash(id(a))
    assert a.expr is a
    deps = a.dependencies
    assert deps == [a] and deps is not a.dependencies
    assert a.sub_factors == [CLOSE] and isinstance(a.sub_factors, list)
    assert isinstance(a == b, AbstractFactor)  # the algebra's comparison node, not a bool


def test_shift_rules():
    op = Shifted("x", 2)
    unary = cs.DEMEAN(op)
    assert unary.shift == 2
    op._shift = 5  # read at each access
    assert unary.shift == 5
    combined = cs.CombinedCrossSectionalFactor(len, Shifted("a", 0), Shifted("b", 3), Shifted("c", 1))
    assert combined.shift == 3
    assert cs.CombinedCrossSectionalFactor(len, Shifted("a", 4)).shift == 4


def test_execute_passes_frames_then_stored_arguments():
    calls = []

    def func(*args, **kwargs):
        calls.append((args, kwargs))
        return "result"

    node = cs.UnaryCrossSectionalFactor(func, CLOSE, "p1", "p2", key="k")
    assert node.execute("frame") == "result"
    assert calls[-1] == (("frame", "p1", "p2"), {"key": "k"})
    assert (node._args, node._kwargs) == (("p1", "p2"), {"key": "k"})
    combined = cs.CombinedCrossSectionalFactor(func, CLOSE, OPEN)
    combined.execute("f1", "f2")
    assert calls[-1] == (("f1", "f2"), {})


@pytest.mark.parametrize("call, exc", [
    (lambda: cs.CrossSectionalFactor().execute(1), NotImplementedError),
    (lambda: cs.CrossSectionalFactor().sub_factors, NotImplementedError),
    (lambda: cs.UnaryCrossSectionalFactor(cummin), TypeError),
    (lambda: cs.UnaryCrossSectionalFactor(), TypeError),
    (lambda: cs.CombinedCrossSectionalFactor(len), ValueError),
    (lambda: cs.CombinedCrossSectionalFactor(len, CLOSE, object()), AttributeError),
    (lambda: cs.UnaryCrossSectionalFactor(cummin, object()).shift, AttributeError),
])
def test_node_failures(call, exc):
    with pytest.raises(exc):
        call()


# --------------------------------------------------------------------------------------------
# Factories


@pytest.mark.parametrize("call, exc, message", [
    (lambda: cs.RANK(CLOSE, method="median"), ValueError,
     "invalid method value(median), valid: first, min, max, average, dense"),
    (lambda: cs.RANK(CLOSE, ascending=1), ValueError, "invalid ascending value(1), should be True/False"),
    (lambda: cs.RANK(CLOSE, ascending=np.bool_(True)), ValueError,
     "invalid ascending value(True), should be True/False"),
    (lambda: cs.RANK(CLOSE, None, 1), ValueError,
     "invalid method value(None), valid: first, min, max, average, dense"),
    (lambda: cs.SCALE(CLOSE, 0), ValueError, "scale target should be greater than 0"),
    (lambda: cs.SCALE(CLOSE, to=-1), ValueError, "scale target should be greater than 0"),
    (lambda: cs.SCALE(CLOSE, to="x"), TypeError, "SCALE: to should be a number greater than 0, got 'x' ('<=' not "
                                                 "supported between instances of 'str' and 'int')"),
    (lambda: cs.QUANTILE(CLOSE, 0), ValueError, "bins should be greater than 0, got 0"),
    (lambda: cs.QUANTILE(CLOSE, bins=-3), ValueError, "bins should be greater than 0, got -3"),
    (lambda: cs.QUANTILE(CLOSE, None), TypeError, "QUANTILE: bins should be a whole number greater than 0, got None "
                                                  "('<=' not supported between instances of 'NoneType' and 'int')"),
    (lambda: cs.CS_REGRESSION_RESIDUAL(CLOSE), ValueError, "CS_REGRESSION: at least one X required"),
    (lambda: cs.CS_FILLNA(CLOSE, "gildata"), AssertionError, ""),
])
def test_factory_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# The frame functions' options named with their values; the types the unchecked call raised stay.
@pytest.mark.parametrize("call, kinds, message", [
    (lambda df: cs.scale(df, to="x"), (TypeError,), "must be real number, not str: scale got to='x'"),
    (lambda df: cs.rank(df, method="median"), (KeyError, ValueError),
     "'median': rank: method='median' is no ranking method (average, min, max, first, dense)"),
    (lambda df: cs.rank(df, method=None), (KeyError,),
     "None: rank: method=None is no ranking method (average, min, max, first, dense)"),
    (lambda df: cs.rank(None), (AttributeError, TypeError),
     "df: expected a pandas DataFrame of dates by instruments, got NoneType None"),
    (lambda df: cs.rank(df.astype({2: complex})), (TypeError,), "df: column 2 holds complex128 values"),
    (lambda df: cs.zscore(df.assign(z="a")), (ValueError,),
     "could not convert string to float: 'a': df columns ['z'] hold values that are not numbers"),
    (lambda df: cs.fillna(None), (AttributeError, TypeError),
     "df: expected a pandas DataFrame of dates by instruments, got NoneType None"),
    (lambda df: cs.fillna(df), (TypeError,), "order_book_ids: ids are strings, got 0: fillna: the columns of df are "
                                             "the order_book_ids whose industries are read"),
    (lambda df: cs.industry_neutralize(df.iloc[:0]), (IndexError, ValueError),
     "index -1 is out of bounds for axis 0 with size 0: industry_neutralize: df has no rows"),
    (lambda df: cs.scale(None), (AttributeError, TypeError),
     "df: expected a pandas DataFrame of dates by instruments, got NoneType None"),
    (lambda df: cs.demean(df[0]), (AttributeError,), "df: expected a pandas DataFrame of dates by instruments, got "
                                                     "Series 2020-01-01"),
    # converted to floats, complex values would lose their imaginary part without a word
    (lambda df: cs.zscore(df.astype({2: complex})), (TypeError,), "df: column 2 holds complex128 values; real numbers "
                                                                   "are needed"),
])
def test_frame_function_options_are_named(call, kinds, message):
    df = pd.DataFrame(np.arange(12.0).reshape(3, 4), index=pd.date_range("2020-01-01", periods=3))
    with pytest.raises(kinds[0]) as info:
        call(df)
    assert all(isinstance(info.value, kind) for kind in kinds) and str(info.value).startswith(message)


SERIES = pd.Series([1.0, 3.0, 2.0], index=["a", "b", "c"])
ONE_DATE = SERIES.to_frame("2020-01-02").T


# A Series where a frame is read: refused with the argument named, and still every error the
# plain pandas forms raise on it there (ValueError for the row-wise calls, AttributeError for the
# columns, IndexError for the regression's per-date reads, TypeError for the row-wise apply).
@pytest.mark.parametrize("ours, plain, name", [
    (lambda x: cs.rank(x), lambda x: ref.rank(x), "df"),
    (lambda x: cs.rank(x, method="dense", ascending=False), lambda x: ref.rank(x, method="dense", ascending=False),
     "df"),
    (lambda x: cs.scale(x, 2), lambda x: ref.scale(x, 2), "df"),
    (lambda x: cs.demean(x), lambda x: ref.demean(x), "df"),
    (lambda x: cs.zscore(x), lambda x: ref.zscore(x), "df"),
    (lambda x: cs.quantile(x, 2), lambda x: ref.quantile(x, 2), "df"),
    (lambda x: cs.top(x, 1), lambda x: ref.top(x, 1), "df"),
    (lambda x: cs.bottom(x, 50, pct=True), lambda x: ref.bottom(x, 50, pct=True), "df"),
    (lambda x: cs.industry_neutralize(x), lambda x: ref.industry_neutralize(x, {}), "df"),
    (lambda x: cs.fillna(x, "sws"), lambda x: ref.fillna(x, {}), "df"),
    (lambda x: cs.regression(x, ONE_DATE), lambda x: ref.regression(x, ONE_DATE), "Y"),
    (lambda x: cs.regression(ONE_DATE, ONE_DATE, x), lambda x: ref.regression(ONE_DATE, ONE_DATE, x), r"X\[1\]"),
])
def test_a_series_is_refused_as_the_pandas_forms_refuse_it(ours, plain, name):
    from zelvanto.exception import ZelvantoUserException

    with pytest.raises(Exception) as unchecked:
        plain(SERIES)
    with pytest.raises(type(unchecked.value), match=rf"^{name}: expected a pandas DataFrame of dates by instruments, "
                                                     r"got Series a +1.0 b +3.0 c +2.0 dtype: float64 \(a Series has "
                                                     r"one axis only\)$") as info:
        ours(SERIES)
    assert isinstance(info.value, ZelvantoUserException)


def test_an_empty_series_comes_back_from_quantile_as_floats():
    # pandas' row-wise apply never calls the cut on an empty Series, so nothing fails there
    empty = pd.Series([], dtype=np.int64, index=pd.Index([], dtype=object), name="x")
    got = cs.quantile(empty, 3)
    pd.testing.assert_series_equal(got, ref.quantile(empty, 3))
    assert got.dtype == np.float64 and got is not empty
    with pytest.raises(ValueError):
        cs.rank(empty)


def test_rank_names_text_columns_after_the_comparison_error():
    df = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0], "z": ["x", "y"]})
    with pytest.raises(TypeError, match=r"^'<' not supported between instances of .*: rank: df columns \['z'\] "
                                        r"hold values that are not numbers$"):
        cs.rank(df)


def test_factories_bind_frame_function_and_options():
    node = cs.RANK(CLOSE, "dense", False)
    assert node._func is cs.rank and node._kwargs == {"method": "dense", "ascending": False} and node._args == ()
    assert cs.SCALE(CLOSE, 0.5)._kwargs == {"to": 0.5}
    assert cs.QUANTILE(CLOSE, 1)._kwargs == {"bins": 1, "ascending": True}
    assert cs.BOTTOM(CLOSE, 10, True)._func is cs.bottom
    assert cs.TOP(CLOSE)._kwargs == {"threshold": 50, "pct": False}
    assert cs.DEMEAN(CLOSE)._kwargs == {} and cs.CS_ZSCORE(CLOSE)._func is cs.zscore
    assert cs.CS_FILLNA(CLOSE, "jy")._args == ("jy",)
    assert cs.CS_REGRESSION_RESIDUAL(CLOSE, OPEN, add_const=False)._func.keywords == {"add_const": False}
    # operands are not checked when the node is built
    assert cs.RANK("not a factor")._factor == "not a factor"


def test_industry_neutralize_prints_before_its_check(capsys):
    node = cs.INDUSTRY_NEUTRALIZE(CLOSE, "jy")
    assert node._args == ("jy",) and node._func is cs.industry_neutralize
    cs.INDUSTRY_NEUTRALIZE(CLOSE)
    with pytest.raises(AssertionError):
        cs.INDUSTRY_NEUTRALIZE(CLOSE, "gildata")
    assert capsys.readouterr().out == (">>> industry nuetralize with source = jy\n"
                                       ">>> industry nuetralize with source = citics_2019\n"
                                       ">>> industry nuetralize with source = gildata\n")
    cs.CS_FILLNA(CLOSE)
    assert capsys.readouterr().out == ""


# --------------------------------------------------------------------------------------------
# Rank, scale, demean, z-score


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("method", ["average", "min", "max", "first", "dense"])
@pytest.mark.parametrize("ascending", [True, False])
def test_rank_is_pandas_rank_exactly(seed, method, ascending):
    df = random_frame(seed)
    got = cs.rank(df, method=method, ascending=ascending)
    pd.testing.assert_frame_equal(got, ref.rank(df, method=method, ascending=ascending), check_exact=True)


@pytest.mark.parametrize("n", ROW_LENGTHS)
def test_rank_and_selections_on_rows_of_every_shape(n):
    df = pd.DataFrame(ordering_rows(n))
    for method in ["average", "min", "max", "first", "dense"]:
        for ascending in (True, False):
            pd.testing.assert_frame_equal(cs.rank(df, method=method, ascending=ascending),
                                          ref.rank(df, method=method, ascending=ascending), check_exact=True)
    for name in ("top", "bottom"):
        for threshold, pct in ((max(n // 3, 1), False), (40, True)):
            pd.testing.assert_frame_equal(getattr(cs, name)(df, threshold, pct),
                                          getattr(ref, name)(df, threshold, pct), check_exact=True)


@pytest.mark.parametrize("kwargs, expected", [
    ({}, [1.0, 1 / 3, np.nan, 2 / 3]),
    ({"ascending": False}, [1 / 3, 1.0, np.nan, 2 / 3]),
])
def test_rank_worked_row(kwargs, expected):
    got = cs.rank(pd.DataFrame([[3.0, 1.0, np.nan, 2.0]]), **kwargs)
    np.testing.assert_allclose(got.to_numpy()[0], expected)


def test_rank_other_options_and_bad_keywords():
    df = random_frame(4)
    pd.testing.assert_frame_equal(cs.rank(df, na_option="top"), ref.rank(df, na_option="top"))
    ints = pd.DataFrame({"a": [3, 1], "b": [1, 1], "c": ["x", "y"]})
    pd.testing.assert_frame_equal(cs.rank(ints, numeric_only=True), ref.rank(ints, numeric_only=True))
    for bad in ({"axis": 0}, {"pct": False}):
        with pytest.raises(TypeError):
            cs.rank(df, **bad)
    with pytest.raises(KeyError):  # the library's own error for a method it does not know
        cs.rank(df, method="median")


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("name, call", [
    ("scale", lambda f, df: f(df, 2)),
    ("scale", lambda f, df: f(df)),
    ("demean", lambda f, df: f(df)),
    ("zscore", lambda f, df: f(df)),
])
def test_statistics_match_finite_only_pandas(seed, name, call):
    df = random_frame(seed)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = call(getattr(ref, name), df)
    got = call(getattr(cs, name), df)
    pd.testing.assert_frame_equal(got, expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("func, row, expected", [
    (lambda df: cs.scale(df, 2), [1, -3, np.nan], [0.5, -1.5, np.nan]),
    (lambda df: cs.scale(df, 2), [1, np.inf, 3], [0.5, np.inf, 1.5]),
    (lambda df: cs.scale(df), [0, 0, 0], [np.nan] * 3),
    (lambda df: cs.scale(df), [np.inf, 0, np.nan], [np.inf, np.nan, np.nan]),
    (cs.demean, [1, 2, np.inf, np.nan], [-0.5, 0.5, np.inf, np.nan]),
    (cs.demean, [np.inf, -np.inf, np.nan], [np.nan] * 3),
    # a running sum past the largest double although the mean is finite
    (cs.demean, [1e308, 1.0, 1e308, -1e308], [7.5e307, -2.5e307, 7.5e307, -1.25e308]),
    (cs.zscore, [1, 2, 3], [-1, 0, 1]),
    # deviations and squares past the largest double
    (cs.zscore, [1e308, -1e308], [2 ** -0.5, -(2 ** -0.5)]),
    (cs.zscore, [1e200, 3e200, np.nan], [-(2 ** -0.5), 2 ** -0.5, np.nan]),
    (cs.zscore, [4, 4, 4], [np.nan] * 3),
    (cs.zscore, [4, 4, np.inf], [np.nan, np.nan, np.inf]),
    (cs.zscore, [5, np.nan, np.inf], [np.nan] * 3),
])
def test_statistics_worked_rows(func, row, expected):
    got = func(pd.DataFrame([row], dtype=float))
    np.testing.assert_allclose(got.to_numpy()[0], expected)


def test_statistics_leave_the_global_option_alone():
    # nothing process-wide is switched on: pandas still sees infinities as values
    df = pd.DataFrame([[1.0, np.inf]])
    for f in (cs.scale, cs.demean, cs.zscore):
        f(df)
    assert not df.isna().to_numpy()[0, 1]


# --------------------------------------------------------------------------------------------
# Quantile buckets and selections


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("bins", [1, 2, 3, 5, 7, 10])
@pytest.mark.parametrize("ascending", [True, False])
def test_quantile_is_qcut_per_row_exactly(seed, bins, ascending):
    df = random_frame(seed, cols=60)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = ref.quantile(df, bins, ascending)
    pd.testing.assert_frame_equal(cs.quantile(df, bins, ascending), expected, check_exact=True)


@pytest.mark.parametrize("ascending", [True, False])
def test_quantile_cuts_with_a_qcut_put_in_pandas(monkeypatch, ascending):
    df = random_frame(3, cols=60)
    own = pd.qcut

    def halves(x, q, labels=None, **kw):  # every row in two parts, under the first two labels
        return own(x, 2, labels=labels[:2], **kw)

    monkeypatch.setattr(pd, "qcut", halves)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected = ref.quantile(df, 5, ascending)
        mine = cs.quantile(df, 5, ascending)  # pandas' cut warns of the infinities, as it does there
    pd.testing.assert_frame_equal(mine, expected, check_exact=True)
    assert set(mine.stack().dropna()) == ({1.0, 2.0} if ascending else {5.0, 4.0})


@pytest.mark.parametrize("seed", range(6))
def test_quantile_with_infinities_follows_qcut(seed):
    # infinities make NaN edges; the cut then depends on the edge search in detail
    rng = np.random.default_rng(seed)
    values = rng.integers(0, 20, size=(200, 9)).astype(float)
    values[rng.random(values.shape) < 0.15] = np.inf
    values[rng.random(values.shape) < 0.15] = -np.inf
    values[rng.random(values.shape) < 0.1] = np.nan
    df = pd.DataFrame(values)
    for bins in (2, 3, 4):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            expected = ref.quantile(df, bins)
        pd.testing.assert_frame_equal(cs.quantile(df, bins), expected, check_exact=True)


@pytest.mark.parametrize("seed", range(4))
def test_discrete_outputs_match_pandas_on_awkward_values(seed):
    """Small rows drawn from signed zeros, infinities, subnormals and huge values: every tie
    rule, bucket edge and selection agrees with pandas exactly."""
    rng = np.random.default_rng(seed)
    pool = np.array([0.0, -0.0, 1.0, -1.0, np.inf, -np.inf, np.nan, 2.5, 1e300, -1e-300, 5e-324])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for _ in range(40):
            df = pd.DataFrame(rng.choice(pool, size=(rng.integers(1, 6), rng.integers(1, 12))))
            for method in ("average", "min", "max", "first", "dense"):
                for ascending in (True, False):
                    pd.testing.assert_frame_equal(cs.rank(df, method=method, ascending=ascending),
                                                  ref.rank(df, method=method, ascending=ascending),
                                                  check_exact=True)
            for bins in (1, 2, 3, 4):
                pd.testing.assert_frame_equal(cs.quantile(df, bins), ref.quantile(df, bins), check_exact=True)
            for name in ("top", "bottom"):
                for threshold, pct in ((2, False), (50, True)):
                    pd.testing.assert_frame_equal(getattr(cs, name)(df, threshold, pct),
                                                  getattr(ref, name)(df, threshold, pct))


@pytest.mark.parametrize("row, bins, ascending, expected", [
    ([1, 2, 3, 4, 5], 5, True, [1, 2, 3, 4, 5]),
    ([1, 2, 3, 4, 5], 5, False, [5, 4, 3, 2, 1]),
    (list(range(1, 11)), 5, True, [1, 1, 2, 2, 3, 3, 4, 4, 5, 5]),
    ([1, 2, 3, 4, 5], 4, True, [1, 1, 2, 3, 4]),
    ([1, np.nan, 2, 3, 4, 5, 6], 3, True, [1, np.nan, 1, 2, 2, 3, 3]),
    ([1, 2, 3], 5, True, [1, 3, 5]),
    ([1, 1, 1, 1, 2], 2, True, [np.nan] * 5),
    ([np.nan, np.nan], 3, True, [np.nan] * 2),
    ([7, np.nan], 3, True, [np.nan] * 2),
    ([7, np.nan, 3], 1, True, [1, np.nan, 1]),
    ([np.nan, np.nan], 1, True, [np.nan] * 2),
])
def test_quantile_worked_rows(row, bins, ascending, expected):
    got = cs.quantile(pd.DataFrame([row], dtype=float), bins=bins, ascending=ascending)
    np.testing.assert_array_equal(got.to_numpy()[0], expected)


def test_quantile_failing_date_does_not_abort_the_others():
    df = pd.DataFrame([[1.0, 2, 3, 4], [np.nan] * 4, [5.0, np.nan, np.nan, np.nan], [1.0, 1, 1, 2], [4.0, 3, 2, 1]])
    got = cs.quantile(df, 2)
    np.testing.assert_array_equal(got.to_numpy(), [[1, 1, 2, 2], [np.nan] * 4, [np.nan] * 4, [np.nan] * 4,
                                                   [2, 2, 1, 1]])


@pytest.mark.parametrize("bins, exc", [(2.5, TypeError), ("3", TypeError), (0, ValueError), (-2, ValueError)])
def test_quantile_bad_bins(bins, exc):
    with pytest.raises(exc):
        cs.quantile(pd.DataFrame([[1.0, 2.0]]), bins)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("threshold, pct", [(1, False), (5, False), (7.9, False), (0, False), (-1, False),
                                            (100, False), (50, True), (10, True), (33.4, True), (100, True)])
def test_selections_match_pandas(seed, threshold, pct):
    df = random_frame(seed)
    for name in ("top", "bottom"):
        got = getattr(cs, name)(df, threshold, pct)
        expected = getattr(ref, name)(df, threshold, pct)
        pd.testing.assert_frame_equal(got, expected, check_exact=True)
        assert got.dtypes.eq(np.int64).all()


@pytest.mark.parametrize("row, kwargs, top, bottom", [
    ([10, 30, 20, np.nan, 40], {"threshold": 2}, [0, 1, 0, 0, 1], [1, 0, 1, 0, 0]),
    ([10, 30, 20, np.nan, 40], {"threshold": 50, "pct": True}, [0, 1, 0, 0, 1], [1, 0, 1, 0, 0]),
    ([1, 2, 3], {"threshold": 50, "pct": True}, [0, 0, 1], [1, 0, 0]),
    ([5, 5, 5], {"threshold": 1}, [1, 0, 0], [1, 0, 0]),
    ([np.nan, np.nan], {}, [0, 0], [0, 0]),
])
def test_selection_worked_rows(row, kwargs, top, bottom):
    df = pd.DataFrame([row], dtype=float)
    assert cs.top(df, **kwargs).to_numpy()[0].tolist() == top
    assert cs.bottom(df, **kwargs).to_numpy()[0].tolist() == bottom


# --------------------------------------------------------------------------------------------
# Shapes and inputs shared by the frame functions

FRAME_FUNCTIONS = [
    ("rank", lambda df: cs.rank(df)),
    ("rank_first", lambda df: cs.rank(df, method="first", ascending=False)),
    ("scale", lambda df: cs.scale(df)),
    ("demean", cs.demean),
    ("zscore", cs.zscore),
    ("quantile", lambda df: cs.quantile(df, 3)),
    ("top", lambda df: cs.top(df, 3)),
    ("bottom", lambda df: cs.bottom(df, 30, True)),
    ("regression", lambda df: cs.regression(df, df * df)),
]


@pytest.mark.parametrize("name, func", FRAME_FUNCTIONS)
@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0), (1, 1)])
def test_degenerate_shapes_keep_labels(name, func, shape):
    df = pd.DataFrame(np.ones(shape), index=pd.date_range("2024-01-01", periods=shape[0]),
                      columns=["c{}".format(i) for i in range(shape[1])])
    got = func(df)
    assert got.shape == shape
    assert got.index.equals(df.index) and got.columns.equals(df.columns)


@pytest.mark.parametrize("name, func", FRAME_FUNCTIONS)
def test_input_layouts_give_the_same_result_and_are_not_modified(name, func):
    df = random_frame(5, rows=12, cols=9)
    before = df.copy()
    expected = func(df)
    pd.testing.assert_frame_equal(df, before)
    fortran = pd.DataFrame(np.asfortranarray(df.to_numpy()), index=df.index, columns=df.columns)
    strided = pd.DataFrame(np.repeat(df.to_numpy(), 2, axis=1)[:, ::2], index=df.index, columns=df.columns)
    readonly = df.to_numpy().copy()
    readonly.flags.writeable = False
    for variant in (fortran, strided, pd.DataFrame(readonly, index=df.index, columns=df.columns),
                    df.astype(np.float32).astype(np.float64)):
        pd.testing.assert_frame_equal(func(variant), func(variant.copy()))
    pd.testing.assert_frame_equal(func(fortran), expected)


def test_integer_and_mixed_frames():
    ints = pd.DataFrame({"a": [3, 1, 2], "b": [1, 1, 5], "c": [2, 7, 5]})
    pd.testing.assert_frame_equal(cs.rank(ints), ref.rank(ints))
    huge = pd.DataFrame({"a": [2**60 + 1, 5], "b": [2**60, 5]})  # equal once made floats
    pd.testing.assert_frame_equal(cs.rank(huge, method="dense"), ref.rank(huge, method="dense"))
    pd.testing.assert_frame_equal(cs.demean(ints), ref.demean(ints.astype(float)))
    with pytest.raises((TypeError, ValueError)):
        cs.zscore(pd.DataFrame({"a": ["x", "y"]}))
    with pytest.raises(AttributeError):
        cs.scale([[1.0, 2.0]])


# --------------------------------------------------------------------------------------------
# Industry functions, on a recording stand-in for the data client


INDUSTRY = {"A1": "bank", "A2": "bank", "B1": "media", "B2": "media", "B3": "media", "C1": "steel"}


@pytest.fixture
def fake_client(monkeypatch):
    """A data client whose classification lists the instruments in reverse request order (so
    positional alignment would be wrong), X2 with a missing label and X1 not at all."""
    calls = []

    def get_instrument_industry(order_book_ids, source=None, date=None):
        calls.append((list(order_book_ids), source, date))
        listed = [i for i in reversed(order_book_ids) if i != "X1"]
        labels = pd.array([INDUSTRY.get(i, np.nan) for i in listed], dtype="str")
        return pd.DataFrame({"first_industry_name": labels}, index=pd.Index(listed, name="order_book_id"))

    module = types.ModuleType("korvane")
    module.get_instrument_industry = get_instrument_industry
    monkeypatch.setitem(sys.modules, "korvane", module)
    return calls


def industry_frame(seed=0, rows=30):
    rng = np.random.default_rng(seed)
    columns = ["B1", "A1", "X1", "C1", "B2", "A2", "X2", "B3"]
    values = rng.normal(size=(rows, len(columns)))
    values[rng.random(values.shape) < 0.2] = np.nan
    values[rng.random(values.shape) < 0.05] = np.inf
    values[rng.random(values.shape) < 0.05] = -np.inf
    values[0] = np.nan  # every group empty on one date
    values[1, [1, 5]] = np.nan  # one industry empty on another
    return pd.DataFrame(values, index=pd.date_range("2024-03-01", periods=rows), columns=columns)


@pytest.mark.parametrize("seed", SEEDS)
def test_industry_neutralize_matches_groupby_demean(fake_client, seed):
    df = industry_frame(seed)
    before = df.copy()
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):
        got = cs.industry_neutralize(df, "sws")
    pd.testing.assert_frame_equal(got, ref.industry_neutralize(df, INDUSTRY), rtol=1e-12, atol=1e-12)
    pd.testing.assert_frame_equal(df, before)
    assert fake_client == [(list(df.columns), "sws", df.index[-1])]


@pytest.mark.parametrize("seed", SEEDS)
def test_fillna_matches_groupby_fill_by_label(fake_client, seed):
    df = industry_frame(seed)
    got = cs.fillna(df)
    pd.testing.assert_frame_equal(got, ref.fillna(df, INDUSTRY), rtol=1e-12, atol=1e-12)
    finite = np.isfinite(df.to_numpy())
    np.testing.assert_array_equal(got.to_numpy()[finite], df.to_numpy()[finite])
    assert fake_client[-1][1:] == ("citics_2019", df.index[-1])


def test_industry_worked_cases(fake_client):
    df = pd.DataFrame([[1.0, 3.0, 5.0, 2.0, np.inf, 9.0],
                       [np.nan, 4.0, 6.0, np.nan, 1.0, np.nan]],
                      columns=["A1", "A2", "C1", "X1", "B1", "X2"])
    with pytest.warns(RuntimeWarning, match="Mean of empty slice"):  # media on the first date
        neutral = cs.industry_neutralize(df)
    # steel has one member (0.0); the unclassified X1, X2 form one group
    np.testing.assert_allclose(neutral.to_numpy(), [[-1, 1, 0, -3.5, np.nan, 3.5],
                                                    [np.nan, 0, 0, np.nan, 0, np.nan]])
    filled = cs.fillna(df)
    # the infinite media value is missing and media has no other value: stays NaN
    np.testing.assert_allclose(filled.to_numpy(), [[1, 3, 5, 2, np.nan, 9],
                                                   [4, 4, 6, np.nan, 1, np.nan]])


def test_industry_functions_on_an_empty_frame_fail_before_asking(fake_client):
    with pytest.raises(IndexError):
        cs.industry_neutralize(pd.DataFrame(columns=["A1"], dtype=float))
    with pytest.raises(IndexError):
        cs.fillna(pd.DataFrame(columns=["A1"], dtype=float))
    assert fake_client == []


def test_industry_client_errors_pass_through(monkeypatch):
    module = types.ModuleType("korvane")

    def refuse(order_book_ids, source=None, date=None):
        raise ValueError("unknown source " + source)

    module.get_instrument_industry = refuse
    monkeypatch.setitem(sys.modules, "korvane", module)
    df = pd.DataFrame([[1.0]], columns=["A1"])
    with pytest.raises(ValueError, match="unknown source nope"):
        cs.industry_neutralize(df, "nope")
    module.get_instrument_industry = lambda ids, source=None, date=None: pd.DataFrame({"other": ["x"]}, index=ids)
    with pytest.raises(KeyError):
        cs.fillna(df)


# --------------------------------------------------------------------------------------------
# Regression residuals


def regression_frames(seed, rows=25, cols=40, k=2):
    rng = np.random.default_rng(seed)
    X = [pd.DataFrame(rng.normal(size=(rows, cols))) for _ in range(k)]
    Y = sum((i + 1.5) * x for i, x in enumerate(X)) + pd.DataFrame(rng.normal(size=(rows, cols))) + 3.0
    Y.iloc[rng.random((rows, cols)) < 0.1] = np.nan
    X[0].iloc[rng.random((rows, cols)) < 0.05] = np.inf
    Y.iloc[0] = np.nan  # a date with nothing to fit
    Y.iloc[1, 1:] = np.nan  # a date with one usable instrument
    Y.iloc[1, 0] = X[0].iloc[1, 0] = 0.5
    return Y, X


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("add_const", [True, False])
def test_regression_matches_statsmodels(seed, add_const):
    Y, X = regression_frames(seed)
    got = cs.regression(Y, *X, add_const=add_const)
    expected = ref.regression(Y, *X, add_const=add_const)
    pd.testing.assert_frame_equal(got, expected, rtol=1e-9, atol=1e-9)
    if add_const:
        np.testing.assert_allclose(np.nansum(got.to_numpy()[2:], axis=1), 0, atol=1e-9)
        assert got.iloc[1, 0] == pytest.approx(0, abs=1e-12)
    assert got.iloc[0].isna().all()


def test_regression_collinear_and_badly_scaled_regressors():
    Y, X = regression_frames(3, k=2)
    one_copy = cs.regression(Y, X[0])
    pd.testing.assert_frame_equal(cs.regression(Y, X[0], X[0]), one_copy, rtol=1e-9, atol=1e-9)
    pd.testing.assert_frame_equal(cs.regression(Y, X[0], 2 * X[0]), one_copy, rtol=1e-9, atol=1e-9)
    # residuals do not depend on the regressors' units, however far apart they are
    scaled = cs.regression(Y, X[0] * 1e9, X[1] * 1e-7)
    pd.testing.assert_frame_equal(scaled, ref.regression(Y, *X), rtol=1e-7, atol=1e-7)


def test_regression_without_regressors():
    Y, _ = regression_frames(4)
    finite = Y.where(np.isfinite(Y))
    pd.testing.assert_frame_equal(cs.regression(Y), finite.subtract(finite.mean(axis=1), axis="index"),
                                  rtol=1e-12, atol=1e-12)
    pd.testing.assert_frame_equal(cs.regression(Y, add_const=False), finite)


def test_regression_node_evaluates_through_the_partial():
    Y, X = regression_frames(5)
    node = cs.CS_REGRESSION_RESIDUAL(CLOSE, OPEN, add_const=False)
    pd.testing.assert_frame_equal(node.execute(Y, X[0]), cs.regression(Y, X[0], add_const=False))
    with pytest.raises(ValueError):
        cs.regression(Y, X[0].iloc[:-1])


# --------------------------------------------------------------------------------------------
# On the synthetic market store


@pytest.fixture(scope="module")
def market(korvane_store):
    import korvane

    korvane.init(korvane_store)
    ids = korvane.all_instruments("CS").order_book_id.tolist()[:20]
    return korvane, ids


@pytest.mark.parametrize("road", ["store's codes", "client's labels"])
def test_industry_functions_on_the_store(market, monkeypatch, road):
    """The store's own classification is read as integer codes while korvane's function is its
    own; any other function in its place is asked for labels. Both give the same groups."""
    korvane, ids = market
    if road == "client's labels":
        own = korvane.get_instrument_industry
        monkeypatch.setattr(korvane, "get_instrument_industry", lambda *a, **k: own(*a, **k))
    columns = ids + ["999999.XSHE"]  # not in the store: unclassified
    dates = pd.DatetimeIndex(korvane.get_trading_dates("20200101", "20200331"))
    rng = np.random.default_rng(9)
    values = rng.normal(size=(len(dates), len(columns)))
    values[rng.random(values.shape) < 0.2] = np.nan
    df = pd.DataFrame(values, index=dates, columns=columns)
    industry = korvane.get_instrument_industry(columns, source="sws", date=dates[-1])["first_industry_name"]
    assert industry.isna().any() and industry.nunique() > 3
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        neutral = cs.industry_neutralize(df, "sws")
    pd.testing.assert_frame_equal(neutral, ref.industry_neutralize(df, industry), rtol=1e-12, atol=1e-12)
    pd.testing.assert_frame_equal(cs.fillna(df, "sws"), ref.fillna(df, industry), rtol=1e-12, atol=1e-12)
    with pytest.raises(ValueError, match="source: expected one of"):
        cs.industry_neutralize(df, "nope")


def test_nodes_evaluate_through_the_engine(market, capsys):
    from zelvanto.engine_v2 import execute_factor

    korvane, ids = market
    close = execute_factor(CLOSE, ids, "20200101", "20200331")
    pd.testing.assert_frame_equal(execute_factor(cs.RANK(CLOSE, "min", False), ids, "20200101", "20200331"),
                                  ref.rank(close, method="min", ascending=False), check_exact=True)
    pd.testing.assert_frame_equal(execute_factor(cs.QUANTILE(CLOSE, 3), ids, "20200101", "20200331"),
                                  ref.quantile(close, 3), check_exact=True)
    residual = execute_factor(cs.CS_REGRESSION_RESIDUAL(CLOSE, OPEN), ids, "20200101", "20200331")
    opened = execute_factor(OPEN, ids, "20200101", "20200331")
    pd.testing.assert_frame_equal(residual, ref.regression(close, opened), rtol=1e-8, atol=1e-8)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        neutral = execute_factor(cs.INDUSTRY_NEUTRALIZE(CLOSE, "sws"), ids, "20200101", "20200331")
    industry = korvane.get_instrument_industry(ids, source="sws", date=close.index[-1])["first_industry_name"]
    pd.testing.assert_frame_equal(neutral, ref.industry_neutralize(close, industry), rtol=1e-9, atol=1e-9)
    assert capsys.readouterr().out == ">>> industry nuetralize with source = sws\n"


@pytest.mark.parametrize("func", [cs.industry_neutralize, cs.fillna])
@pytest.mark.parametrize("index, shown", [
    (pd.RangeIndex(2), r"got RangeIndex whose last label is 1 \(date=1: an integer date is YYYYMMDD with eight digits .*\)"),
    (pd.Index(["a", "b"]), r"got Index whose last label is 'b' \(date: cannot read 'b' as a date: pandas' Timestamp does not read .*\)$"),
])
def test_industry_frames_without_dates_name_the_index(korvane_store, func, index, shown):
    import korvane

    ids = korvane.all_instruments("CS", date="2020-03-31")["order_book_id"].tolist()[:3]
    df = pd.DataFrame(np.arange(6.0).reshape(2, 3), index=index, columns=ids)
    with pytest.raises(ValueError, match=r"^" + func.__name__ + r": the frame's index should hold dates .*" + shown):
        func(df)


@pytest.mark.parametrize("call, exc, message", [
    (lambda df: cs.quantile(df, 2.5), TypeError, "quantile: bins should be a whole number, got 2.5"),
    (lambda df: cs.quantile(df, 10**20), OverflowError, "quantile: bins 100000000000000000000 is too large for its "
                                                        "labels"),
    (lambda df: cs.top(df, None), TypeError, "top: threshold should be a number, got None"),
    (lambda df: cs.bottom(df, "5"), TypeError, "bottom: threshold should be a number, got '5'"),
])
def test_frame_function_arguments_named(call, exc, message):
    df = pd.DataFrame([[1.0, 2.0, 3.0]], index=pd.to_datetime(["2020-01-02"]), columns=list("abc"))
    with pytest.raises(exc) as info:
        call(df)
    assert str(info.value) == message
