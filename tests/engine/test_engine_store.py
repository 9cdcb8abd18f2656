"""End to end on the small synthetic store: the engine's frames against the same computation done
directly in pandas on the client's own answers."""
import warnings

import numpy as np
import pandas as pd
import pytest

from zelvanto import Factor
from zelvanto.cross_sectional import RANK
from zelvanto.engine_v2 import execute_factor
from zelvanto.fix import FIX
from zelvanto.func import REF
from stand_ins import counting, every_third_row_scaled, one_industry

from time_limits import limit

close = Factor("close")
START, END = "2020-03-02", "2020-06-30"


@pytest.fixture(scope="module")
def market(korvane_store):
    import korvane
    ids = korvane.all_instruments("CS", date=END)["order_book_id"].tolist()
    ids = ids[:25] + ["999999.XSHE"]  # and an unknown instrument
    load_start = korvane.trading_date_offset(pd.Timestamp(START), -5)
    dates = pd.DatetimeIndex(korvane.get_trading_dates(load_start, END))
    ans = korvane.get_price(ids, load_start, END, frequency="1d", adjust_type="post_volume",
                            fields=["close", "volume"], expect_df=True)
    wide = {f: ans[f].unstack("order_book_id").reindex(index=dates, columns=ids) for f in ans.columns}
    tradable = wide["volume"] > 0
    return dict(korvane=korvane, ids=ids, dates=dates, close=wide["close"], tradable=tradable)


def per_tradable_days(m, fn, load_start):
    """fn over each instrument's series of its tradable days from load_start on."""
    tradable = m["tradable"].loc[load_start:]
    out = {ob: fn(m["close"].loc[tradable.index[tradable[ob]], ob]).reindex(tradable.index) for ob in m["ids"]}
    return pd.DataFrame(out, columns=m["ids"])


def check(got, expected):
    expected = expected.loc[START:END]
    assert list(got.columns) == list(expected.columns)
    assert got.index.equals(expected.index)
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-12, equal_nan=True)


@pytest.mark.parametrize("factor, lag, fn", [
    (close / REF(close, 1) - 1, 1, lambda s: s / s.shift(1) - 1),
    (close - REF(close, 5), 5, lambda s: s - s.shift(5)),
    (close * 2 + 1, 0, lambda s: s * 2 + 1),
])
def test_expressions(market, factor, lag, fn):
    got = execute_factor(factor, market["ids"], START, END)
    load_start = market["korvane"].trading_date_offset(pd.Timestamp(START), -lag) if lag else START
    check(got, per_tradable_days(market, fn, load_start))
    # suspended days and the unknown instrument stay NaN
    assert got.where(~market["tradable"].loc[START:END]).isna().all().all()
    assert got["999999.XSHE"].isna().all()


def test_rank_within_universe(market):
    korvane = market["korvane"]
    got = execute_factor(RANK(close), market["ids"], START, END, universe="000300.XSHG")
    members = korvane.index_components("000300.XSHG", start_date=pd.Timestamp(START), end_date=pd.Timestamp(END))
    inside = pd.DataFrame({d: pd.Series(market["ids"], index=market["ids"]).isin(m) for d, m in members.items()}).T
    values = market["close"].where(market["tradable"]).loc[START:END]
    check(got, values.where(inside).rank(axis=1, pct=True))


def test_fundamental_times_price(market):
    korvane = market["korvane"]
    ids = market["ids"][:10]
    got = execute_factor(Factor("pe_ratio") * close, ids, START, END)
    pe = korvane.get_factor(ids, "pe_ratio", START, END, expect_df=True)["pe_ratio"].unstack("order_book_id")
    expected = (pe.reindex(columns=ids) * market["close"][ids]).where(market["tradable"][ids])
    check(got, expected)
    lone = execute_factor(Factor("pe_ratio"), ids, START, END)
    pd.testing.assert_frame_equal(lone, pe, check_freq=False)


@pytest.mark.parametrize("field", ["pe_ratio", "return_on_equity", "private.sentiment"])
def test_lone_leaf_is_the_unstacked_get_factor(market, monkeypatch, field):
    """The lone-leaf road: get_factor's column unstacked, bit for bit, by korvane's wide read while
    get_factor is korvane's own, and a frame the caller may change."""
    korvane, ids = market["korvane"], market["ids"]
    want = korvane.get_factor(ids, field, START, END, expect_df=True)[field].unstack("order_book_id")
    lone = execute_factor(Factor(field), ids, START, END)
    pd.testing.assert_frame_equal(lone, want, check_exact=True)
    lone.iloc[:, :] = 0.0
    pd.testing.assert_frame_equal(execute_factor(Factor(field), ids, START, END), want, check_exact=True)
    # a get_factor put in korvane's place is asked, once, with the arguments as given
    calls = []
    own = korvane.get_factor
    monkeypatch.setattr(korvane, "get_factor", lambda *a, **k: calls.append(a) or own(*a, **k) * 2.0)
    doubled = execute_factor(Factor(field), ids, START, END)
    assert calls == [(ids, field, START, END)]
    pd.testing.assert_frame_equal(doubled, want * 2.0, check_exact=True)


def test_fixed_instrument_on_store(market):
    ids = market["ids"][:6]
    a = ids[0]
    got = execute_factor(FIX(close, a), ids[1:], START, END)
    t = market["tradable"]
    expected = pd.DataFrame({ob: market["close"][a].where(t[a] & t[ob]) for ob in ids[1:]})
    check(got, expected)


def test_end_after_latest_warns_and_clamps(market):
    latest = pd.Timestamp(market["korvane"].get_latest_trading_date())
    with pytest.warns(UserWarning, match="volumes after"):
        got = execute_factor(close, market["ids"][:3], latest - pd.Timedelta(days=10), latest + pd.Timedelta(days=30))
    assert got.index[-1] == latest


@pytest.mark.parametrize("factor", [
    close / REF(close, 3) - 1,
    (Factor("high") - Factor("low")) / Factor("open") * Factor("volume"),
    Factor("close_unadjusted") * Factor("volume_unadjusted") / Factor("total_turnover"),
    Factor("close") / Factor("close_unadjusted"),  # both kinds of price request
])
def test_store_read_matches_client_answers(market, monkeypatch, factor):
    """The store's own dates-by-instruments read gives what get_price's answers give: a wrapped
    get_price (no longer the store's function) takes the general path."""
    korvane = market["korvane"]
    direct = execute_factor(factor, market["ids"], START, END)
    own = korvane.get_price
    monkeypatch.setattr(korvane, "get_price", lambda *a, **k: own(*a, **k))
    general = execute_factor(factor, market["ids"], START, END)
    pd.testing.assert_frame_equal(direct, general, check_exact=True)


@pytest.mark.parametrize("factor", [
    Factor("market_cap") * close,
    RANK(Factor("pe_ratio") / REF(Factor("market_cap"), 2)),  # a shifted field inside a cross-section
])
def test_field_read_matches_client_answers(market, monkeypatch, factor):
    """The store's own wide read of a valuation field gives what get_factor's answer gives; a
    rebound get_factor (no longer the store's function) is asked, and the wide read is not."""
    import korvane._engine as rows
    korvane = market["korvane"]
    ids = market["ids"] + [market["ids"][0]]  # a repeated id too
    wide_calls, own_wide = [], rows.factor_wide
    monkeypatch.setattr(rows, "factor_wide", lambda *a, **k: wide_calls.append(a) or own_wide(*a, **k))
    direct = execute_factor(factor, ids, START, END)
    assert wide_calls
    wide_calls.clear()
    asked, own = [], korvane.get_factor
    monkeypatch.setattr(korvane, "get_factor", lambda *a, **k: asked.append(a[1]) or own(*a, **k))
    general = execute_factor(factor, ids, START, END)
    assert asked and not wide_calls
    pd.testing.assert_frame_equal(direct, general, check_exact=True)


def end_date_and_warnings(end):
    from zelvanto.engine_v2 import narveth
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = narveth.ensure_end_date(end)
    return got, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("days", [0, 3])
@pytest.mark.parametrize("name", ["get_price", "all_instruments", "get_latest_trading_date"])
def test_end_date_probe_kept_by_the_store_yet_rebound_functions_asked(market, monkeypatch, days, name):
    korvane = market["korvane"]
    latest = korvane.get_latest_trading_date()
    end = latest + pd.offsets.BDay(days)
    kept = end_date_and_warnings(end)
    assert kept == end_date_and_warnings(end)
    assert kept[0] == latest and len(kept[1]) == (1 if days else 0)
    # a rebound function is asked as the probe asks it, with the same answer
    calls, real = [], getattr(korvane, name)
    monkeypatch.setattr(korvane, name, lambda *a, **k: calls.append(a) or real(*a, **k))
    assert end_date_and_warnings(end) == kept and calls
    # and its answer holds over the kept one: the latest day's volume not published
    if name == "get_price":
        monkeypatch.setattr(korvane, name, lambda *a, **k: None)
        got, warned = end_date_and_warnings(end)
        assert got == korvane.get_previous_trading_date(latest)
        assert warned == [(UserWarning, f"volumes at {end} is not available currently! fallback to date: {got}!")]


@pytest.mark.parametrize("owner, name", [("korvane", "get_trading_dates"), ("pandas", "to_datetime")])
def test_span_dates_from_rebound_functions(market, monkeypatch, owner, name):
    import importlib
    module = importlib.import_module(owner)
    factor = close / REF(close, 1) - 1
    own = execute_factor(factor, market["ids"], START, END)
    calls, real = [], getattr(module, name)
    monkeypatch.setattr(module, name, lambda *a, **k: calls.append(a) or real(*a, **k))
    got = execute_factor(factor, market["ids"], START, END)
    # asked for the span's dates (to_datetime of get_trading_dates' list)
    assert any(isinstance(a[0], list) for a in calls) if owner == "pandas" else calls
    pd.testing.assert_frame_equal(got, own)


# A client module put in korvane's place before the package is imported (a researcher's own
# data): the engine asks it through the public functions only.
STAND_IN = r'''
import sys, types
import numpy as np, pandas as pd
dates = pd.bdate_range("2024-01-01", periods=40)
ids = ["000001.XSHE", "000002.XSHE", "000003.XSHE"]
close = np.arange(1.0, 1.0 + 40 * 3).reshape(40, 3)
index = pd.MultiIndex.from_product([ids, dates], names=["order_book_id", "date"])
prices = pd.DataFrame({"close": close.T.ravel(), "volume": 1000.0}, index=index)
client = types.ModuleType("korvane")
client.get_trading_dates = lambda s, e: list(dates[(dates >= pd.Timestamp(s)) & (dates <= pd.Timestamp(e))])
client.get_latest_trading_date = lambda: dates[-1] + pd.offsets.BDay(1)
client.get_previous_trading_date = lambda d: dates[dates < pd.Timestamp(d)][-1]
client.get_next_trading_date = lambda d: dates[dates > pd.Timestamp(d)][0]
client.trading_date_offset = lambda d, n: dates[max(dates.searchsorted(pd.Timestamp(d)) + n, 0)]
client.all_instruments = lambda t=None, date=None: pd.DataFrame({"order_book_id": ids})
client.index_components = lambda *a, **k: None
client.get_price = lambda order_book_ids, start, end, frequency="1d", adjust_type="post", fields=None, \
    expect_df=True: prices[list(fields)].copy()
sys.modules["korvane"] = client
from zelvanto import Factor
from zelvanto.func import REF
from zelvanto.engine_v2 import execute_factor
got = execute_factor(Factor("close") / REF(Factor("close"), 1) - 1, ids + ["999999.XSHE"], dates[5], dates[-1])
wide = pd.DataFrame(close, index=dates, columns=ids)
expected = (wide / wide.shift(1) - 1).loc[dates[5]:]
pd.testing.assert_frame_equal(got[ids], expected, check_freq=False, check_names=False)
assert got["999999.XSHE"].isna().all()
print("ok")
'''


def test_a_stand_in_client_module_is_asked_through_its_functions():
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", STAND_IN], capture_output=True, text=True, timeout=limit(120))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().endswith("ok")



# Two threads' first walks over one list of instruments, the second run whole while the first
# keeps the labels it has just built (as its Index's `view` is called, the first Python code
# after building them): the second must not take a record the first has only half written.
FIRST_WALKS_AT_ONCE = r'''
import sys, threading
import korvane
korvane.init(sys.argv[1])
from zelvanto import Factor
from zelvanto.engine_v2 import execute_factor

ids = korvane.all_instruments("CS")["order_book_id"].tolist()
frames = {}

def walk(name):
    frames[name] = execute_factor(Factor("close") / Factor("open"), ids, "2020-01-02", "2020-03-31")

second = threading.Thread(target=walk, args=("second",))

def second_walk_at_view(frame, event, arg):
    if event == "call" and frame.f_code.co_name == "view" and "pandas" in frame.f_code.co_filename:
        sys.setprofile(None)
        second.start()
        second.join()

def first():
    sys.setprofile(second_walk_at_view)
    walk("first")

thread = threading.Thread(target=first)
thread.start()
thread.join()
walk("alone")
assert frames["first"].columns.tolist() == ids
assert frames["first"].equals(frames["second"]) and frames["first"].equals(frames["alone"])
print("ok")
'''


def test_first_walks_of_two_threads_at_once(korvane_store):
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", FIRST_WALKS_AT_ONCE, str(korvane_store)], capture_output=True,
                          text=True, timeout=limit(120))
    assert (done.returncode, done.stderr) == (0, ""), done.stderr[-2000:]
    assert done.stdout.strip() == "ok"

# -- every korvane name the engine's store reads stand in for ------------------------------------
# The general road: the engine asks a copy of korvane (the same functions, not korvane itself),
# so none of korvane's private reads may answer for it.

def _general_road(mp, korvane):
    import sys
    import types
    from zelvanto.engine_v2 import mirkalo, narveth
    client = types.ModuleType("korvane")
    client.__dict__.update({k: v for k, v in vars(korvane).items() if not k.startswith("__")})
    for module in (narveth, mirkalo):
        mp.setattr(module, "korvane", client)
    mp.setitem(sys.modules, "korvane", client)  # the industry groups ask the imported module


def _run(factor, ids):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = execute_factor(factor, ids, START, END)
    return got, [(w.category, str(w.message)) for w in caught]


def _doubled(own):
    return lambda *a, **k: own(*a, **k) * 2.0


def _without_a_day(own):
    return lambda *a, **k: [d for i, d in enumerate(own(*a, **k)) if i != 7]


def _industry_factor():
    from zelvanto.cross_sectional import INDUSTRY_NEUTRALIZE
    return INDUSTRY_NEUTRALIZE(close / REF(close, 1) - 1)


STORE_READS = [  # the name, the store read standing in for it, a factor that takes it, a different function
    ("get_price", "daily_wide", lambda: close / REF(close, 1) - 1, every_third_row_scaled),
    ("get_factor", "factor_wide", lambda: Factor("pe_ratio") * close, _doubled),
    ("get_factor", "factor_wide", lambda: Factor("return_on_equity") * close, _doubled),
    ("get_trading_dates", "trading_dates_index", lambda: close / REF(close, 1) - 1, _without_a_day),
    ("get_instrument_industry", "industries_on", _industry_factor, one_industry),
]


@pytest.mark.parametrize("name, read, factor, different", STORE_READS)
def test_rebound_store_function_is_called_as_on_the_general_road(market, monkeypatch, name, read, factor,
                                                                 different):
    import korvane._engine as engine
    korvane, ids, factor = market["korvane"], market["ids"][:25], factor()
    reads = []
    monkeypatch.setattr(engine, read, counting(getattr(engine, read), reads))
    fast, fast_warned = _run(factor, ids)
    assert reads  # the store read answered
    reads.clear()
    own, counts, answers = getattr(korvane, name), [], []
    for general in (False, True):
        calls = []
        with monkeypatch.context() as mp:
            mp.setattr(korvane, name, counting(own, calls))
            if general:
                _general_road(mp, korvane)
            got, warned = _run(factor, ids)
        counts.append(len(calls))
        pd.testing.assert_frame_equal(got, fast, check_exact=True)
        assert warned == fast_warned
        # a different function changes the result as it changes the general road's
        with monkeypatch.context() as mp:
            mp.setattr(korvane, name, different(own))
            if general:
                _general_road(mp, korvane)
            answers.append(_run(factor, ids))
    assert counts[0] == counts[1] > 0
    assert not reads
    (mine, mine_warned), (general, general_warned) = answers
    pd.testing.assert_frame_equal(mine, general, check_exact=True)
    assert mine_warned == general_warned
    assert not mine.equals(fast)
