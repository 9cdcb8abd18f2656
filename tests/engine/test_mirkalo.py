"""The execution context: pricing tables, price-call allocation, loading, masks, value vectors,
the universe mask and the worker pool."""
import threading
import time
from multiprocessing.pool import ApplyResult

import numpy as np
import pandas as pd
import pytest

from zelvanto import Factor
from zelvanto.engine_v2 import mirkalo
from zelvanto.engine_v2.mirkalo import ThreadingMirkalo, _allocate_price_call, get_universe_mask
from zelvanto.exception import ZelvantoDataUnavailable, ZelvantoUserException
from zelvanto.interface import AbstractUserDefinedLeafFactor


def L(*names):
    return [Factor(n) for n in names]


# ---------------------------------------------------------------------------------------------
# tables and allocation

def test_tables():
    names = lambda s: sorted(f.name for f in s)
    assert names(mirkalo.ADJUSTED_PRICING_FACTORS) == ["close", "high", "low", "open", "volume"]
    assert names(mirkalo.TURNOVER_NUM_TRADES) == ["num_trades", "total_turnover"]
    assert len(mirkalo.PRICING_FACTORS) == 12
    assert mirkalo.VOLUME_FACTOR is Factor("volume")
    assert mirkalo.VOLUME_UNADJUSTED_FACTOR is Factor("volume_unadjusted")
    assert list(mirkalo.UNADJUSTED_FIELD_MAPPING.items()) == [
        ("open_unadjusted", "open"), ("close_unadjusted", "close"), ("high_unadjusted", "high"),
        ("low_unadjusted", "low"), ("volume_unadjusted", "volume"), ("total_turnover", "total_turnover"),
        ("num_trades", "num_trades")]
    assert not hasattr(mirkalo, "__all__") and mirkalo.__doc__ is None


@pytest.mark.parametrize("given, volume, adjusted, unadjusted", [
    ([], "volume_unadjusted", [], ["volume_unadjusted"]),
    (["close"], "volume", ["close", "volume"], []),
    (["close", "volume"], "volume", ["close", "volume"], []),
    (["close", "total_turnover"], "volume", ["close", "total_turnover", "volume"], []),
    (["close_unadjusted", "num_trades"], "volume_unadjusted", [], ["close_unadjusted", "num_trades", "volume_unadjusted"]),
    (["total_turnover"], "volume_unadjusted", [], ["volume_unadjusted", "total_turnover"]),
    (["close", "close_unadjusted"], "volume_unadjusted", ["close"], ["close_unadjusted", "volume_unadjusted"]),
    (["close", "volume", "close_unadjusted", "total_turnover"], "volume", ["close", "volume"],
     ["close_unadjusted", "total_turnover"]),
    (["open", "high_unadjusted", "volume_unadjusted", "num_trades"], "volume_unadjusted", ["open"],
     ["high_unadjusted", "volume_unadjusted", "num_trades"]),
    (["close", "close", "pe_ratio"], "volume", ["close", "close", "volume"], []),
])
def test_allocate_price_call(given, volume, adjusted, unadjusted):
    arg = L(*given)
    before = list(arg)
    vol, adj, unadj = _allocate_price_call(arg)
    assert vol is Factor(volume)
    assert [f.name for f in adj] == adjusted and [f.name for f in unadj] == unadjusted
    assert arg == before


# ---------------------------------------------------------------------------------------------
# construction

def price_calls(fake):
    return [(c[2]["adjust_type"], c[2]["fields"]) for c in fake.calls if c[0] == "get_price"]


@pytest.mark.parametrize("leaves, calls, volume", [
    (["close"], [("post_volume", ["close", "volume"])], "volume"),
    (["pe_ratio"], [("none", ["volume"])], "volume_unadjusted"),
    (["close", "close_unadjusted"], [("post_volume", ["close"]), ("none", ["close", "volume"])], "volume_unadjusted"),
])
def test_construction_requests(fake, leaves, calls, volume):
    ctx = ThreadingMirkalo(L(*leaves), fake.ids, fake.calendar[0], fake.calendar[-1])
    assert fake.calls[0][0] == "get_trading_dates"
    assert price_calls(fake) == calls
    assert ctx._volume_factor is Factor(volume)
    assert ctx._mask_ob is None and ctx._mask is None
    assert list(ctx.index) == list(fake.calendar) and ctx.ndays == len(fake.calendar)
    pending = [f.name for f, v in ctx._context.items() if isinstance(v, ApplyResult)]
    assert pending == [n for n in leaves if n == "pe_ratio"]
    for c in fake.calls:
        if c[0] == "get_price":
            assert c[1] == (fake.ids, fake.calendar[0], fake.calendar[-1])
            assert c[2]["frequency"] == "1d" and c[2]["expect_df"] is True


def test_price_frames_match_pandas_reshape(fake):
    start, end = fake.calendar[2], fake.calendar[-1]
    ctx = ThreadingMirkalo(L("close", "close_unadjusted"), fake.ids, start, end)
    answer = fake.get_price(fake.ids, start, end, adjust_type="none", fields=["close"])
    expected = answer["close"].unstack("order_book_id", fill_value=0).reindex(ctx.index)
    pd.testing.assert_frame_equal(ctx._context[Factor("close_unadjusted")], expected)
    frame = ctx._context[Factor("close")]
    # a suspended pair is 0 (the table has the date for others); no column without any row
    assert frame.loc[fake.calendar[6], fake.ids[1]] == 0.0
    assert list(frame.columns) == sorted(fake.ids)


def test_price_frames_missing_dates_and_ids(fake):
    # a calendar date the price answer lacks entirely is a NaN row; an id without rows has no column
    fake.present.iloc[10, :] = False
    ids = fake.ids + ["999999.XSHE"]
    ctx = ThreadingMirkalo(L("close"), ids, fake.calendar[0], fake.calendar[-1])
    frame = ctx._context[Factor("close")]
    assert frame.loc[fake.calendar[10]].isna().all()
    assert "999999.XSHE" not in frame.columns
    assert not ctx.get_mask_for("999999.XSHE").any()


def test_price_answer_missing_is_unavailable(fake):
    fake.present.loc[:, :] = False
    with pytest.raises(ZelvantoDataUnavailable, match=r"price fields \['close', 'volume'\] not available from 2020-01-02"):
        ThreadingMirkalo(L("close"), fake.ids, fake.calendar[0], fake.calendar[-1])


def test_price_answer_without_a_field_is_unavailable(fake, monkeypatch):
    real = fake.get_price
    monkeypatch.setattr(fake, "get_price", lambda *a, **k: real(*a, **k).drop(columns="volume"))
    with pytest.raises(ZelvantoDataUnavailable, match=r"\['volume'\]"):
        ThreadingMirkalo(L("close"), fake.ids, fake.calendar[0], fake.calendar[-1])


@pytest.mark.parametrize("shuffle", [False, True])
def test_factor_frame_matches_pandas_unstack(fake, monkeypatch, shuffle):
    real = fake.get_factor

    def answer(*args, **kwargs):
        ans = real(*args, **kwargs)
        if ans is None:
            return None
        ans = ans.drop(index=[("000002.XSHE", fake.calendar[3])])  # a missing pair
        return ans.sample(frac=1.0, random_state=3) if shuffle else ans
    monkeypatch.setattr(fake, "get_factor", answer)
    got = mirkalo._ensure_data_frame_get_factor(fake.ids, "pe_ratio", fake.calendar[1], fake.calendar[-1])
    expected = answer(fake.ids, "pe_ratio", fake.calendar[1], fake.calendar[-1])["pe_ratio"].unstack("order_book_id")
    pd.testing.assert_frame_equal(got, expected)
    assert np.isnan(got.loc[fake.calendar[3], "000002.XSHE"])
    assert mirkalo._ensure_data_frame_get_factor(fake.ids, "no_such_field", fake.calendar[1], fake.calendar[-1]) is None


# ---------------------------------------------------------------------------------------------
# masks and value vectors

@pytest.fixture
def five_day_ctx(fake):
    """A context over five dates where 'X' and 'Z' have volumes [NaN, 0, 5, 0, 7] and the close
    frame holds [1, 2, 3, 4, 5] for 'X' only."""
    ctx = ThreadingMirkalo(L("close"), fake.ids, fake.calendar[0], fake.calendar[4])
    vol = [np.nan, 0, 5, 0, 7]
    ctx._context[Factor("volume")] = pd.DataFrame({"X": vol, "Z": vol}, index=ctx.index)
    ctx.update(Factor("close"), pd.DataFrame({"X": [1.0, 2, 3, 4, 5]}, index=ctx.index))
    return ctx


def test_mask_and_cache(five_day_ctx):
    ctx = five_day_ctx
    m = ctx.get_mask_for("X")
    assert m.tolist() == [False, False, True, False, True]
    assert ctx.get_mask_for("X") is m
    other = ctx.get_mask_for("Y")  # no volume column
    assert other.tolist() == [False] * 5
    again = ctx.get_mask_for("X")
    assert again is not m and again.tolist() == m.tolist()


class Shifted(AbstractUserDefinedLeafFactor):
    """A leaf-like terminal with a shift, to read a frame with its first values dropped."""
    def __init__(self, name, shift):
        super().__init__(name)
        self._shift = shift

    @property
    def shift(self):
        return self._shift


@pytest.mark.parametrize("ob, shift, expected", [
    ("X", 0, [3.0, 5.0]),
    ("X", 1, [5.0]),
    ("Z", 0, [np.nan, np.nan]),
    ("Z", 1, [np.nan]),
])
def test_value_vectors(five_day_ctx, ob, shift, expected):
    ctx = five_day_ctx
    node = Shifted("close_like", shift)
    ctx.update(node, ctx._context[Factor("close")])
    np.testing.assert_array_equal(ctx.get_factor_value(node, ob), expected)


def test_update_replaces_a_loaded_frame(five_day_ctx):
    ctx = five_day_ctx
    assert ctx.get_factor_value(Factor("close"), "X").tolist() == [3.0, 5.0]
    ctx.update(Factor("close"), pd.DataFrame({"X": [10.0, 20, 30, 40, 50]}, index=ctx.index))
    assert ctx.get_factor_value(Factor("close"), "X").tolist() == [30.0, 50.0]


def test_fixed_sequence_uses_asking_instruments_mask(five_day_ctx):
    from zelvanto.fix import FixedFactor
    from zelvanto.func import REF
    ctx = five_day_ctx
    node = FixedFactor(REF(Factor("close"), 1), "A")  # shift 1
    ctx.update(node, np.array([1.0, 2, 3, 4, 5]))
    assert ctx.get_factor_value(node, "X").tolist() == [5.0]
    ctx.update(node, pd.Series([1.0, 2, 3, 4, 5], index=ctx.index))
    assert ctx.get_factor_value(node, "X").tolist() == [5.0]


class UserLeaf(AbstractUserDefinedLeafFactor):
    def __init__(self, name, frame_fn):
        super().__init__(name)
        self.frame_fn = frame_fn
        self.calls = []

    def execute(self, order_book_ids, start_date, end_date):
        self.calls.append((order_book_ids, start_date, end_date))
        return self.frame_fn(order_book_ids, start_date, end_date)


@pytest.mark.parametrize("case", ["none", "empty", "stale", "missing_field"])
def test_unavailable_data(fake, case):
    cal = fake.calendar
    if case == "missing_field":
        leaf = Factor("no_such_field")
    else:
        frames = {"none": lambda *a: None,
                  "empty": lambda *a: pd.DataFrame(),
                  "stale": lambda ids, s, e: pd.DataFrame(1.0, index=cal[:-1], columns=ids)}
        leaf = UserLeaf("mine", frames[case])
    ctx = ThreadingMirkalo([leaf], fake.ids, cal[0], cal[-1])
    msg = "factor {}@{} not available".format(leaf.name, cal[-1].date())
    with pytest.raises(ZelvantoDataUnavailable) as err:
        ctx.get_factor_value(leaf, fake.ids[0])
    assert str(err.value) == msg


def test_unavailable_message_of_a_node_without_name(five_day_ctx):
    from zelvanto.cross_sectional import RANK
    node = RANK(Factor("close"))
    five_day_ctx.update(node, pd.DataFrame())
    with pytest.raises(ZelvantoDataUnavailable, match=r"factor CrossSectional\(rank, Factor\('close'\)\)@"):
        five_day_ctx.get_factor_value(node, "X")


def test_user_leaf_frame_is_aligned_to_dates(fake):
    # the frame skips a date: values must stay on their own dates, not shift by position
    cal = fake.calendar
    def frame(ids, s, e):
        idx = cal.delete(3)
        return pd.DataFrame({ob: np.arange(len(idx), dtype=float) for ob in ids}, index=idx)
    leaf = UserLeaf("mine", frame)
    ob = fake.ids[0]
    ctx = ThreadingMirkalo([leaf, Factor("close")], fake.ids, cal[0], cal[-1])
    got = ctx.get_factor_value(leaf, ob)
    mask = ctx.get_mask_for(ob)
    expected = frame([ob], None, None)[ob].reindex(ctx.index).to_numpy()[mask]
    np.testing.assert_array_equal(got, expected)
    assert leaf.calls == [(fake.ids, cal[0], cal[-1])]


def test_factor_leaf_values_and_universe_passed(fake):
    cal = fake.calendar
    leaf = Factor("pe_ratio")
    ctx = ThreadingMirkalo([leaf], fake.ids, cal[1], cal[-1], universe="000300.XSHG")
    for ob in fake.ids:
        mask = ctx.get_mask_for(ob)
        np.testing.assert_array_equal(ctx.get_factor_value(leaf, ob),
                                      fake.factors["pe_ratio"].loc[cal[1]:, ob].to_numpy()[mask])
    call = [c for c in fake.calls if c[0] == "get_factor"][0]  # made on a worker, joined above
    assert call[1] == (fake.ids, "pe_ratio", cal[1], cal[-1]) and call[2] == {"universe": "000300.XSHG", "expect_df": True}
    assert isinstance(ctx._context[leaf], pd.DataFrame)


def test_task_error_surfaces_at_first_read_and_again(fake):
    class Boom(RuntimeError):
        pass

    def fail(*a):
        raise Boom("no data today")
    leaf = UserLeaf("boom", fail)
    ctx = ThreadingMirkalo([leaf], fake.ids, fake.calendar[0], fake.calendar[-1])  # construction succeeds
    for _ in range(2):
        with pytest.raises(Boom, match="no data today"):
            ctx.get_factor_value(leaf, fake.ids[0])


def test_pending_leaf_joined_once(fake):
    gate = threading.Event()
    fake.factor_hook = lambda name: gate.wait(5)
    leaf = Factor("pe_ratio")
    ctx = ThreadingMirkalo([leaf], fake.ids, fake.calendar[0], fake.calendar[-1])
    assert isinstance(ctx._context[leaf], ApplyResult) and not ctx._context[leaf].ready()
    threading.Timer(0.05, gate.set).start()
    first = ctx.get_factor_value(leaf, fake.ids[0])
    assert isinstance(ctx._context[leaf], pd.DataFrame)
    np.testing.assert_array_equal(ctx.get_factor_value(leaf, fake.ids[0]), first)


def test_four_loads_run_concurrently(fake):
    barrier = threading.Barrier(4, timeout=10)
    fake.factor_hook = lambda name: barrier.wait()
    names = ["f1", "f2", "f3", "f4"]
    for n in names:
        fake.factors[n] = fake.factors["pe_ratio"]
    ctx = ThreadingMirkalo(L(*names), fake.ids, fake.calendar[0], fake.calendar[-1])
    for n in names:  # a broken barrier (loads not overlapping) would raise here
        ctx.get_factor_value(Factor(n), fake.ids[0])


def test_nested_evaluation_on_a_worker_does_not_starve_the_pool(fake):
    from zelvanto.engine_v2 import execute_factor

    class Nested(AbstractUserDefinedLeafFactor):
        def execute(self, order_book_ids, start_date, end_date):
            return execute_factor(Factor("pe_ratio") + Factor("close"), order_book_ids, start_date, end_date)

    leaves = [Nested("n{}".format(i)) for i in range(6)]  # more than the pool's four workers
    done = {}

    def run():
        ctx = ThreadingMirkalo(leaves, fake.ids, fake.calendar[0], fake.calendar[-1])
        done["values"] = [ctx.get_factor_value(leaf, fake.ids[0]) for leaf in leaves]

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(30)
    assert not t.is_alive(), "nested evaluations deadlocked the pool"
    assert len(done["values"]) == 6


# ---------------------------------------------------------------------------------------------
# universe mask

@pytest.mark.parametrize("universe", [None, "all"])
def test_no_universe_no_request(fake, universe):
    assert get_universe_mask(fake.ids, fake.calendar[0], fake.calendar[-1], universe) is None
    assert fake.calls == []


def test_universe_mask(fake):
    cal = fake.calendar
    ids = [fake.ids[0], "999999.XSHE", fake.ids[2], fake.ids[0]]
    mask = get_universe_mask(ids, cal[2], cal[9], "000300.XSHG")
    assert fake.calls == [("index_components", ("000300.XSHG",), {"start_date": cal[2], "end_date": cal[9]})]
    data = fake.index_components("000300.XSHG", start_date=cal[2], end_date=cal[9])
    expected = pd.DataFrame(False, index=list(data.keys()), columns=ids).apply(
        lambda x: pd.Series(x.index.isin(data[x.name]), index=x.index), axis=1)
    pd.testing.assert_frame_equal(mask, expected)
    assert not mask["999999.XSHE"].any()


def test_universe_mask_empty_membership(fake, monkeypatch):
    monkeypatch.setattr(fake, "index_components", lambda *a, **k: {})
    mask = get_universe_mask(fake.ids[:2], fake.calendar[0], fake.calendar[-1], "000300.XSHG")
    assert mask.shape == (0, 2) and list(mask.columns) == fake.ids[:2]


def test_unknown_universe(fake):
    with pytest.raises(ZelvantoUserException, match="000000.XSHG"):
        get_universe_mask(fake.ids, fake.calendar[0], fake.calendar[-1], "000000.XSHG")


def test_nested_load_error_surfaces_at_read(fake):
    from zelvanto.engine_v2 import execute_factor

    class Boom(AbstractUserDefinedLeafFactor):
        def execute(self, *args):
            raise LookupError("inner leaf failed")

    class Outer(AbstractUserDefinedLeafFactor):
        def execute(self, order_book_ids, start_date, end_date):
            # built on a worker: the inner leaf loads inline, its error kept for the first read
            return execute_factor(Boom("inner") + 1, order_book_ids, start_date, end_date)

    leaf = Outer("outer")
    ctx = ThreadingMirkalo([leaf], fake.ids, fake.calendar[0], fake.calendar[-1])
    for _ in range(2):
        with pytest.raises(LookupError, match="inner leaf failed"):
            ctx.get_factor_value(leaf, fake.ids[0])
