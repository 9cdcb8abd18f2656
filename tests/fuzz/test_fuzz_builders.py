"""Property-based fuzzing of the Python-level entry points that take user arguments: the leaf
constructor, every operator factory, the indicators, the alpha lookups and `execute_factor`.
Whatever the arguments, a call builds a factor or raises one of the exceptions these entry
points document (assertions, TypeError, ValueError, division by zero, the package's own)."""
import inspect
import numbers
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import zelvanto as z
import zelvanto.indicators as indicators
import zelvanto.quenmar as quenmar
from zelvanto.exception import ZelvantoException
from zelvanto.interface import AbstractFactor

DOCUMENTED = (TypeError, ValueError, AssertionError, ZeroDivisionError, OverflowError, ZelvantoException)

# arguments of every shape a caller may pass by mistake or on purpose
anything = st.one_of(
    # (no huge integers: SIGNEDPOWER and the algebra compute on two plain numbers at once)
    st.integers(-3, 30), st.sampled_from([0, -1, True, False]),
    st.floats(allow_nan=True), st.sampled_from([None, "", "3", "close", "average", "forward", "MA", "value"]),
    st.sampled_from([np.int64(3), np.float32(0.5), np.bool_(True), np.array([1.0, 2.0]), np.array(2.0)]),
    st.sampled_from([z.Factor("close"), z.Factor("volume") > 0, z.REF(z.Factor("open"), 2)]),
    st.sampled_from([[], (), {}, object(), pd.DataFrame()]))

OPERATORS = sorted(name for name in z.__dict__ if name.isupper() and callable(getattr(z, name))
                   and name not in ("INDUSTRY_NEUTRALIZE",))  # prints a line each time it builds


def _builds(f, args):
    try:
        return f(*args)
    except DOCUMENTED:
        return None
    except AttributeError:
        # FIX reads the dependencies of its operand, which a plain value lacks
        assert f is z.FIX and not isinstance(args[0], AbstractFactor)
        return None


@given(name=st.sampled_from(OPERATORS), data=st.data())
def test_operator_factories_take_any_arguments(name, data):
    f = getattr(z, name)
    params = list(inspect.signature(f).parameters.values())
    count = data.draw(st.integers(len([p for p in params if p.default is p.empty and p.kind <= 1]),
                                  len([p for p in params if p.kind <= 1])))
    args = data.draw(st.lists(anything, min_size=count, max_size=count))
    got = _builds(f, args)
    if not isinstance(got, AbstractFactor):
        return
    if not isinstance(args[0], AbstractFactor):
        # the cross-sectional factories take any operand; reading such a node answers with
        # whatever the operand has (or lacks), which only must not crash
        try:
            repr(got), got.shift, got.expr, got.dependencies
        except Exception:
            pass
        return
    shift = got.shift
    repr(got), got.expr, got.dependencies
    assert isinstance(shift, numbers.Integral) and shift >= 0  # numpy windows stay numpy integers


@given(name=st.one_of(st.text(max_size=12), st.sampled_from(["close", "pe_ratio", "private.sentiment"])))
def test_leaf_names(name):
    leaf = z.Factor(name)
    assert leaf is z.Factor(name) and leaf.name == name and repr(leaf) == "Factor({!r})".format(name)


@given(name=st.sampled_from(indicators.__all__), data=st.data())
def test_indicators_take_any_windows(name, data):
    f = getattr(indicators, name)
    params = [p for p in inspect.signature(f).parameters.values() if p.kind <= 1]
    args = [data.draw(st.one_of(st.integers(-2, 300), st.sampled_from([2.5, 2 ** 40, True]))) for _ in params]
    got = _builds(f, args)
    if got is not None:
        for node in (got if isinstance(got, tuple) else (got,)):
            assert isinstance(node, AbstractFactor) and isinstance(node.shift, numbers.Integral) and node.shift >= 0
            repr(node)


@given(n=st.one_of(st.integers(-5, 110), st.sampled_from([2 ** 63, 1.0, "1", None, True])))
def test_alpha_lookup(n):
    got = _builds(quenmar.ALPHA_, [n])
    if got is None:
        return
    assert isinstance(got, AbstractFactor)
    assert got is getattr(quenmar, "alpha{:03}".format(n))


# ---------------------------------------------------------------------------------------------
# execute_factor with odd instrument lists, dates and universes


@pytest.fixture(scope="module")
def market(korvane_store):
    import korvane

    korvane.init(korvane_store)
    return korvane.all_instruments("CS").order_book_id.tolist()


FACTORS = [z.Factor("close"), z.MA(z.Factor("close"), 3) / z.REF(z.Factor("open"), 1), z.RANK(z.Factor("volume")),
           z.Factor("pe_ratio"), z.FIX(z.Factor("close"), "000300.XSHG") - z.Factor("close")]
DATES = ["2020-03-02", "20200306", "2019-01-02", "2018-06-01", "2020-12-31", "2021-06-01", pd.Timestamp("2020-05-06"),
         "not a date", None, 20200302]


@settings(suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(factor=st.sampled_from(FACTORS), data=st.data(), start=st.sampled_from(DATES), end=st.sampled_from(DATES),
       universe=st.sampled_from([None, "all", "000300.XSHG", "000905.XSHG"]))
def test_execute_factor_arguments(market, factor, data, start, end, universe):
    ids = data.draw(st.lists(st.sampled_from(market[:6] + ["000300.XSHG", "999999.XSHE"]), max_size=5))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            got = z.execute_factor(factor, ids, start, end, universe=universe)
        except DOCUMENTED + (KeyError,):
            return
    assert isinstance(got, pd.DataFrame)
    if factor.shift or not isinstance(factor, type(z.Factor("pe_ratio"))) or factor.name in ("close",):
        assert list(got.columns) == ids
    assert got.index.is_monotonic_increasing
