"""execute_factor and the tree walk: write-back on tradable days, both roads, warm-up, the
end-date clamp, fixed instruments, universes, and results against pandas on the same data."""
import warnings

import numpy as np
import pandas as pd
import pytest

from engine_support import StubContext
from zelvanto import Factor
from zelvanto.cross_sectional import RANK, UnaryCrossSectionalFactor
from zelvanto.engine_v2 import execute_factor, narveth
from zelvanto.exception import ZelvantoDataUnavailable
from zelvanto.fix import FIX
from zelvanto.func import DMA, REF
from zelvanto.interface import AbstractFactor

close, open_, high, low = Factor("close"), Factor("open"), Factor("high"), Factor("low")


class Node(AbstractFactor):
    """A node with a given expression tree and shift."""
    __hash__ = object.__hash__

    def __init__(self, expr, shift=0, deps=()):
        self._expr, self._shift, self._deps = expr, shift, list(deps)

    expr = property(lambda self: self._expr)
    shift = property(lambda self: self._shift)
    dependencies = property(lambda self: self._deps)


def column(expr, mask, value=None, shift=0):
    ctx = StubContext(len(mask), {"A": mask}, {"A": value})
    frame = narveth._exec_factor(Node(expr, shift), ["A"], ctx)
    return frame["A"].tolist(), ctx


# ---------------------------------------------------------------------------------------------
# the walk

@pytest.mark.parametrize("expr, mask, value, shift, expected", [
    (1.5, [1, 0, 1, 1], None, 0, [1.5, np.nan, 1.5, 1.5]),
    (close, [0, 1, 1, 0, 1], [7, 8], 0, [np.nan, np.nan, 7, np.nan, 8]),
    (close, [0, 1, 1, 0, 1], [7, 8, 9], 0, [np.nan, 7, 8, np.nan, 9]),
    (close, [1, 0, 1, 0], [1], 2, [np.nan] * 4),
    (close, [1, 1, 0, 1], [5], 2, [np.nan, np.nan, np.nan, 5]),
    (close, [1, 1, 1], [], 0, [np.nan] * 3),
    ((np.greater, (close, 7)), [1, 1, 1], [6, 7, 8], 0, [0.0, 0.0, 1.0]),
    ((np.add, (close, 1)), [1, 0, 1], [2, 3], 0, [3.0, np.nan, 4.0]),
    ((np.add, [close, close]), [1, 1], [2, 3], 0, [4.0, 6.0]),
])
def test_write_back(expr, mask, value, shift, expected):
    got, _ = column(expr, mask, value, shift)
    np.testing.assert_array_equal(got, expected)


def test_untradable_instrument_is_not_walked():
    got, ctx = column(close, [0, 0, 0], [1.0])
    assert ctx.reads == [] and np.isnan(got).all()
    got, ctx = column(close, [1, 1, 0], [1.0], shift=2)
    assert ctx.reads == [] and np.isnan(got).all()


@pytest.mark.parametrize("expr, error, match", [
    ((np.add, (close,), 1), ValueError, "too many values to unpack"),
    ((np.add,), ValueError, "not enough values to unpack"),
    (close, ValueError, "holds 3 values for 2 tradable days"),
    ((np.outer, (close, close)), ValueError, "shape"),
    # a node over a value that is no number: the operation and the operand named after numpy's text
    ((np.add, (close, "x")), TypeError, r"^ufunc 'add' .*: add was given the operand 'x', which is no number"),
    ((np.power, (close, "a")), TypeError, r"^ufunc 'power' .*: power was given the operand 'a', which is no number"),
    ((np.where, ((np.greater, (close, 1)), 1, "a")), TypeError, r": where was given the operand 'a', which is no number"),
])
def test_walk_errors(expr, error, match):
    ctx = StubContext(3, {"A": [1, 0, 1]}, {"A": [1.0, 2.0, 3.0]})
    with pytest.raises(error, match=match):
        narveth._exec_factor(Node(expr), ["A"], ctx)


def test_exec_expr_forms():
    ctx = StubContext(2, {"A": [1, 1]}, {"A": [1.0, 2.0]})
    seen = []

    def f(*args):
        seen.append(args)
        return "done"
    assert narveth._exec_expr((f, (close, 1, "x", None)), "A", ctx) == "done"
    np.testing.assert_array_equal(seen[0][0], [1.0, 2.0])
    assert seen[0][1:] == (1, "x", None)
    assert narveth._exec_expr("text", "A", ctx) == "text"
    assert narveth._exec_expr(np.float64(2.5), "A", ctx) == 2.5


def test_duplicate_instruments_give_equal_columns():
    ctx = StubContext(3, {"A": [1, 0, 1]}, {"A": [4.0, 5.0]})
    frame = narveth._exec_factor(Node(close), ["A", "A"], ctx)
    assert list(frame.columns) == ["A", "A"]
    np.testing.assert_array_equal(frame.iloc[:, 0], frame.iloc[:, 1])


def test_cross_sectional_inputs_masked_by_universe():
    seen = []

    def capture(df):
        seen.append(df)
        return df * 2
    ctx = StubContext(3, {"A": [1, 1, 1], "B": [1, 1, 1]}, {"A": [1.0, 2, 3], "B": [4.0, 5, 6]})
    node = UnaryCrossSectionalFactor(capture, close)
    ctx.universe_mask = pd.DataFrame({"A": [True, False], "B": [True, True]}, index=ctx.index[:2])
    out = narveth._exec_factor(node, ["A", "B"], ctx)
    expected_in = pd.DataFrame({"A": [1.0, np.nan, np.nan], "B": [4.0, 5, np.nan]}, index=ctx.index)
    pd.testing.assert_frame_equal(seen[0], expected_in)
    pd.testing.assert_frame_equal(out, expected_in * 2)  # returned as execute gives it
    ctx.universe_mask = None
    narveth._exec_factor(node, ["A", "B"], ctx)
    assert not seen[1].isna().any().any()


# ---------------------------------------------------------------------------------------------
# execute_factor against pandas on the fake market

def on_tradable(fake, frame, start, end):
    """Per-instrument values of a frame kept on the instrument's tradable days only."""
    return frame.where(fake.tradable()).loc[start:end]


def per_instrument(fake, fn, start, end, load_start=None):
    """fn applied to each instrument's series of its tradable days (the engine's view)."""
    tradable = fake.tradable(load_start, end)
    out = {}
    for ob in fake.ids:
        days = tradable.index[tradable[ob]]
        out[ob] = fn(ob, days).reindex(tradable.index)
    return pd.DataFrame(out).loc[start:end]


def adjusted(fake, name):
    return fake.field(name, "post_volume")


def test_close_takes_the_full_road(fake):
    start, end = fake.calendar[3], fake.calendar[20]
    got = execute_factor(close, fake.ids, start, end)
    assert "trading_date_offset" not in fake.names() and "get_factor" not in fake.names()
    expected = on_tradable(fake, adjusted(fake, "close"), start, end)
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)


def test_expressions_against_pandas(fake):
    start, end = "2020-01-08", "2020-02-21"
    c, o, h, lo = (adjusted(fake, n) for n in ("close", "open", "high", "low"))
    pe = fake.factors["pe_ratio"]

    ret = execute_factor(close / REF(close, 1) - 1, fake.ids, start, end)
    load_start = fake.trading_date_offset(pd.Timestamp(start), -1)
    exp_ret = per_instrument(fake, lambda ob, days: c.loc[days, ob].pct_change(fill_method=None), start, end, load_start)
    pd.testing.assert_frame_equal(ret, exp_ret, check_names=False, check_freq=False)
    assert ret.index[0] == pd.Timestamp(start)

    spread = execute_factor((high - low) / close + (close > open_), fake.ids, start, end)
    pd.testing.assert_frame_equal(spread, on_tradable(fake, (h - lo) / c + (c > o), start, end),
                                  check_names=False, check_freq=False)

    mixed = execute_factor(Factor("pe_ratio") * close, fake.ids, start, end)
    pd.testing.assert_frame_equal(mixed, on_tradable(fake, pe * c, start, end), check_names=False, check_freq=False)


def test_rank_with_universe_against_pandas(fake):
    start, end = fake.calendar[2], fake.calendar[-1]
    got = execute_factor(RANK(close), fake.ids, start, end, universe="000300.XSHG")
    inputs = on_tradable(fake, adjusted(fake, "close"), start, end)
    members = pd.DataFrame({d: {ob: ob in m for ob in fake.ids} for d, m in fake.members.items()}).T
    expected = inputs.where(members.loc[start:end]).rank(axis=1, pct=True)
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)
    # the universe restricts only cross-sectional inputs
    plain = execute_factor(close + 0, fake.ids, start, end, universe="000300.XSHG")
    pd.testing.assert_frame_equal(plain, inputs, check_names=False, check_freq=False)


def test_fixed_instrument(fake):
    a, others = fake.ids[1], [fake.ids[0], fake.ids[4]]
    start, end = fake.calendar[0], fake.calendar[-1]
    got = execute_factor(FIX(close, a), others, start, end)
    c = adjusted(fake, "close")
    tradable = fake.tradable()
    expected = pd.DataFrame({ob: c[a].where(tradable[a] & tradable[ob]) for ob in others})
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)
    # the fixed instrument is loaded though not requested, and has no column
    ids_loaded = [c[1][0] for c in fake.calls if c[0] == "get_price" and isinstance(c[1][0], list)][0]
    assert ids_loaded == others + [a] and list(got.columns) == others


def test_fixed_over_a_cross_sectional_subtree(fake):
    a = fake.ids[0]
    start, end = fake.calendar[0], fake.calendar[-1]
    got = execute_factor(FIX(RANK(close) + 1, a), fake.ids, start, end)
    tradable = fake.tradable()
    rank = on_tradable(fake, adjusted(fake, "close"), start, end).rank(axis=1, pct=True)[a] + 1
    expected = pd.DataFrame({ob: rank.where(tradable[a] & tradable[ob]) for ob in fake.ids})
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)


def test_fixed_with_shift_uses_each_columns_own_days(fake):
    a, b = fake.ids[0], fake.ids[4]  # b trades only in the second half
    start, end = fake.calendar[0], fake.calendar[-1]
    got = execute_factor(FIX(close - REF(close, 4), a), [a, b], start, end)
    c = adjusted(fake, "close")
    tradable = fake.tradable()
    seq = c[a][tradable[a]].diff(4).reindex(fake.calendar)
    for ob in (a, b):
        days = tradable.index[tradable[ob]]
        exp = seq.reindex(days).iloc[4:].reindex(fake.calendar)
        np.testing.assert_allclose(got[ob].loc[start:end], exp.loc[start:end], equal_nan=True)


# ---------------------------------------------------------------------------------------------
# roads, warm-up, end date

def test_lone_leaf_road(fake):
    got = execute_factor(Factor("pe_ratio"), fake.ids[:2], "20200106", "20200110", universe="000300.XSHG")
    assert fake.calls == [("get_factor", (fake.ids[:2], "pe_ratio", "20200106", "20200110"),
                           {"universe": "000300.XSHG", "expect_df": True})]
    expected = fake.factors["pe_ratio"].loc["2020-01-06":"2020-01-10", fake.ids[:2]]
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)


def test_lone_user_leaf_takes_the_full_road(fake):
    from zelvanto.interface import AbstractUserDefinedLeafFactor

    class Twice(AbstractUserDefinedLeafFactor):
        def execute(self, order_book_ids, start_date, end_date):
            return fake.factors["pe_ratio"].loc[start_date:end_date, order_book_ids] * 2

    start, end = fake.calendar[3], fake.calendar[-1]
    got = execute_factor(Twice("twice"), fake.ids, start, end)
    assert "get_latest_trading_date" in fake.names() and "get_factor" not in fake.names()
    pd.testing.assert_frame_equal(got, on_tradable(fake, fake.factors["pe_ratio"] * 2, start, end),
                                  check_names=False, check_freq=False)


def test_lone_leaf_without_data(fake):
    with pytest.raises(ZelvantoDataUnavailable, match=r"^factor no_such_field@2020-01-10 not available$"):
        execute_factor(Factor("no_such_field"), fake.ids, "20200106", "20200110")


@pytest.mark.parametrize("factor, offset", [
    (close + 1, None),
    (REF(close, 1), -1),
    (REF(DMA(close, 0.5), 1), -127),
    (DMA(close, 0.5), None),
])
def test_warm_up(fake, factor, offset):
    start = fake.calendar[-5]
    got = execute_factor(factor, fake.ids, start, fake.calendar[-1])
    offsets = [c[1] for c in fake.calls if c[0] == "trading_date_offset"]
    assert offsets == ([] if offset is None else [(start, offset)])
    trading = [c[1][0] for c in fake.calls if c[0] == "get_trading_dates"][0]
    assert trading == (start if offset is None else fake.trading_date_offset(start, offset))
    assert got.index[0] == start


def test_full_road_call_order(fake, monkeypatch):
    order = []
    for name in ("get_leaves", "use_gluvet", "ensure_end_date", "get_fixed_order_book_ids",
                 "get_universe_mask", "_exec_factor", "ThreadingMirkalo"):
        real = getattr(narveth, name)
        monkeypatch.setattr(narveth, name, lambda *a, _n=name, _r=real, **k: (order.append(_n), _r(*a, **k))[1])
    execute_factor(REF(close, 1), fake.ids, fake.calendar[5], fake.calendar[-1], universe="000300.XSHG")
    assert order == ["get_leaves", "use_gluvet", "ensure_end_date", "get_fixed_order_book_ids",
                     "ThreadingMirkalo", "get_universe_mask", "_exec_factor"]


@pytest.mark.parametrize("end_offset, published, result, message", [
    (-3, True, -3, None),
    (0, True, 0, None),
    (2, True, 0, "volumes after {latest} is not available currently! fallback to date: {latest}!"),
    (0, False, -1, "volumes at {end} is not available currently! fallback to date: {prev}!"),
    (2, False, -1, "volumes at {end} is not available currently! fallback to date: {prev}!"),
])
def test_ensure_end_date(fake, end_offset, published, result, message):
    fake.published = published
    latest = fake.latest
    end = latest + pd.offsets.BDay(end_offset)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = narveth.ensure_end_date(end)
    assert got == latest + pd.offsets.BDay(result)
    texts = [str(w.message) for w in caught]
    if message is None:
        assert texts == []
    else:
        assert texts == [message.format(latest=latest, end=end, prev=latest - pd.offsets.BDay(1))]
        assert caught[0].category is UserWarning
    if end < latest:
        assert fake.names() == ["get_latest_trading_date"]


def test_frame_ends_at_clamped_end(fake):
    fake.published = False
    with pytest.warns(UserWarning, match="volumes at"):
        got = execute_factor(close, fake.ids, fake.calendar[-6], fake.latest + pd.offsets.BDay(3))
    assert got.index[-1] == fake.calendar[-2] and len(got) == 5


def test_custom_context_class(fake):
    from zelvanto.engine_v2.mirkalo import ThreadingMirkalo

    class Recording(ThreadingMirkalo):
        built = []

        def __init__(self, *args, **kwargs):
            Recording.built.append((args, kwargs))
            super().__init__(*args, **kwargs)
            self.asked = []

        def get_mask_for(self, order_book_id):  # every day tradable
            self.asked.append(order_book_id)
            return np.ones(self.ndays, dtype=bool)

    start, end = fake.calendar[0], fake.calendar[-1]
    got = execute_factor(close * 1, fake.ids[:2], start, end, mirkalo_class=Recording)
    (args, kwargs), = Recording.built
    assert args[1:] == (fake.ids[:2], start, end) and kwargs == {"universe": None}
    # the override is used by the walk and by the value reads: suspended pairs read as 0
    ob = fake.ids[1]
    suspended = ~fake.present[ob]
    assert (got.loc[suspended, ob] == 0).all() and suspended.any()
