"""korvane operations on the small session store: shapes, labels, dtypes, None cases."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest

import korvane


@pytest.fixture(scope="module")
def store(korvane_store):
    korvane.init(korvane_store)
    return korvane_store


@pytest.fixture(scope="module")
def stocks(store):
    return korvane.all_instruments("CS")


@pytest.fixture(scope="module")
def live_ids(stocks):
    # stocks listed over the whole of 2020
    s = stocks[(stocks.listed_date < "2020-01-01") & (stocks.de_listed_date == "0000-00-00")]
    return s.order_book_id.tolist()


def _is_midnight_index(idx):
    return isinstance(idx, pd.DatetimeIndex) and idx.tz is None and (idx == idx.normalize()).all()


# ---------------------------------------------------------------- calendar
@pytest.mark.parametrize("start, end", [("20200101", "20200131"), ("2020-01-01", "2020-01-31"),
                                        (20200101, 20200131), (dt.date(2020, 1, 1), dt.datetime(2020, 1, 31, 15)),
                                        (pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-31 23:59:59.999999999"))])
def test_trading_dates_accept_every_date_form(store, start, end):
    d = korvane.get_trading_dates(start, end)
    assert isinstance(d, list) and all(isinstance(x, pd.Timestamp) for x in d)
    idx = pd.DatetimeIndex(d)
    assert idx.is_monotonic_increasing and _is_midnight_index(idx)
    # January 2020: the spring festival closes the exchange from the 24th
    assert idx[0] == pd.Timestamp("2020-01-02") and idx[-1] == pd.Timestamp("2020-01-23")
    assert (idx.day_of_week < 5).all()


def test_calendar_neighbours(store):
    assert korvane.get_previous_trading_date("20200102") == pd.Timestamp("2019-12-31")
    assert korvane.get_next_trading_date("20200123") == pd.Timestamp("2020-02-03")
    assert korvane.trading_date_offset("20200110", -3) == pd.Timestamp("2020-01-07")
    assert korvane.trading_date_offset(pd.Timestamp("2020-01-11"), -1) == pd.Timestamp("2020-01-10")
    assert korvane.trading_date_offset("20200103", 2) == pd.Timestamp("2020-01-07")
    # the latest date with data; past it, the previous trading day is clamped to data
    latest = korvane.get_latest_trading_date()
    assert latest == pd.Timestamp("2020-12-31")
    assert korvane.get_previous_trading_date(dt.date.today()) == latest
    # the exchange schedule continues past the data
    assert korvane.get_next_trading_date(latest) == pd.Timestamp("2021-01-04")
    # going back past the first date stops there
    assert korvane.trading_date_offset("20190103", -10) == pd.Timestamp("2019-01-02")
    with pytest.raises(ValueError):
        korvane.get_previous_trading_date("20190102")


def test_empty_span_gives_empty_list(store):
    assert korvane.get_trading_dates("20200125", "20200131") == []
    assert korvane.get_trading_dates("20200110", "20200101") == []


# ---------------------------------------------------------------- instruments
def test_all_instruments_conventions(store, stocks):
    assert list(stocks.columns)[:1] == ["order_book_id"]
    assert isinstance(stocks.index, pd.RangeIndex)
    assert (stocks.type == "CS").all() and stocks.order_book_id.is_unique
    for col in ("listed_date", "de_listed_date"):
        assert stocks[col].str.match(r"^\d{4}-\d{2}-\d{2}$").all()
    assert (stocks.listed_date == "2999-12-31").any()          # announced, not yet listed
    assert (stocks.de_listed_date != "0000-00-00").any()       # some delisted
    assert {"000001.XSHE", "600000.XSHG"} <= set(stocks.order_book_id)
    codes = stocks.order_book_id.str.slice(0, 3)
    sh = stocks.order_book_id.str.endswith(".XSHG")
    assert codes[sh].isin(["600", "601", "603", "605", "688"]).all()
    assert codes[~sh].isin(["000", "001", "002", "003", "300", "301"]).all()
    on_day = korvane.all_instruments("CS", date="20200601")
    assert 0 < len(on_day) < len(stocks)
    assert (on_day.listed_date <= "2020-06-01").all()
    assert ((on_day.de_listed_date == "0000-00-00") | (on_day.de_listed_date > "2020-06-01")).all()
    idx = korvane.all_instruments("INDX")
    assert set(idx.order_book_id) == {"000300.XSHG", "000905.XSHG", "000852.XSHG", "000016.XSHG"}
    with pytest.raises(ValueError):
        korvane.all_instruments("FUND")


def test_all_instruments_answers_are_independent(store):
    """Selections are kept between calls: a caller changing its answer changes no later one."""
    first = korvane.all_instruments("CS", date="20200601")
    kept = first.copy()
    first.loc[0, "symbol"] = "changed"
    del first[first.columns[-1]]
    again = korvane.all_instruments(["CS"], date=pd.Timestamp("2020-06-01"))
    pd.testing.assert_frame_equal(again, kept)
    assert again is not korvane.all_instruments("CS", date="20200601")


def test_instruments_record(store):
    r = korvane.instruments("000001.XSHE")
    assert r.type == "CS" and pd.Timestamp(r.listed_date) < pd.Timestamp("2000-01-01")
    assert korvane.instruments("000300.XSHG").type == "INDX"
    assert korvane.instruments("999999.XSHG") is None
    assert [x.order_book_id for x in korvane.instruments(["000001.XSHE", "nope"])] == ["000001.XSHE"]


# ---------------------------------------------------------------- prices
def test_get_price_long_frame(store, live_ids):
    ids = live_ids[:6]
    df = korvane.get_price(ids, "20200101", "20200331", frequency="1d", adjust_type="post_volume",
                           fields=["close", "volume", "num_trades"], expect_df=True)
    assert list(df.columns) == ["close", "volume", "num_trades"]
    assert df.index.names == ["order_book_id", "date"]
    assert all(dtype == np.float64 for dtype in df.dtypes)
    dates = df.index.get_level_values("date")
    assert _is_midnight_index(pd.DatetimeIndex(dates))
    assert set(df.index.get_level_values(0)) <= set(ids)
    assert (df.volume > 0).all()
    wide = df["close"].unstack("order_book_id")
    assert wide.index.isin(pd.DatetimeIndex(korvane.get_trading_dates("20200101", "20200331"))).all()


def test_get_price_duplicates_and_unknown_ids(store, live_ids):
    a = korvane.get_price([live_ids[0], live_ids[0], "nope.XSHE"], "20200102", "20200110", fields=["close"],
                          expect_df=True)
    b = korvane.get_price([live_ids[0]], "20200102", "20200110", fields=["close"], expect_df=True)
    pd.testing.assert_frame_equal(a, b)
    assert korvane.get_price(["nope.XSHE"], "20200102", "20200110", fields=["close"], expect_df=True) is None
    assert korvane.get_price(live_ids[:2], "20210104", "20210110", fields=["close"], expect_df=True) is None


def test_adjust_types(store):
    # a stock with an ex-rights event in the store
    s = korvane._store.get_store()
    steps = np.flatnonzero(np.r_[False, np.diff(s.adj_iid) == 0] & (s.adj_day >= np.datetime64("2019-02-01", "D").astype(np.int64)))
    oid = str(s.ids[s.adj_iid[steps[0]]])
    raw = korvane.get_price(oid, "20190101", "20201231", fields=["close", "volume", "total_turnover"],
                            adjust_type="none", expect_df=True)
    post = korvane.get_price(oid, "20190101", "20201231", fields=["close", "volume", "total_turnover"],
                             adjust_type="post", expect_df=True)
    pv = korvane.get_price(oid, "20190101", "20201231", fields=["close", "volume", "total_turnover"],
                           adjust_type="post_volume", expect_df=True)
    f = (post.close / raw.close).round(9)
    assert (f >= 1 - 1e-12).all() and f.is_monotonic_increasing and f.nunique() > 1
    pd.testing.assert_series_equal(post.volume, raw.volume)
    np.testing.assert_allclose(pv.volume * f, raw.volume)
    pd.testing.assert_series_equal(pv.total_turnover, raw.total_turnover)
    with pytest.raises(ValueError):
        korvane.get_price(oid, "20190101", "20190201", adjust_type="pre")


def test_wide_forms_and_volume_probe(store, live_ids):
    ids = live_ids[:3] + ["nope.XSHE"]
    w = korvane.get_price(ids, "20200101", "20200131", fields="close", adjust_type="post")
    assert list(w.columns) == ids and w.columns.name == "order_book_id"
    assert list(w.index) == korvane.get_trading_dates("20200101", "20200131")
    assert w["nope.XSHE"].isna().all()
    one = korvane.get_price([live_ids[0]], "20200101", "20200131", fields="close", adjust_type="post")
    assert isinstance(one, pd.DataFrame) and list(one.columns) == [live_ids[0]]
    # the one-day volume probe: a number on a published day, also for a suspended stock
    susp = korvane.client.get_client().execute("get_suspended_days", korvane.all_instruments("CS").order_book_id,
                                               20190101, 20201231)
    oid, days = next(iter(susp.items()))
    d = str(days[0])
    probe = korvane.get_price(oid, d, d, fields="volume")
    assert probe is not None and probe.iloc[0] == 0
    assert korvane.get_price(live_ids[0], "20201231", "20201231", fields="volume").iloc[0] > 0
    # ... and None only for a day not yet published
    assert korvane.get_price(live_ids[0], "20210104", "20210104", fields="volume") is None


# ---------------------------------------------------------------- factors
@pytest.mark.parametrize("field", ["pe_ratio", "market_cap", "return_on_equity", "capital", "private.sentiment",
                                   "close", "close_unadjusted", "num_trades", "devidend_receivable"])
def test_get_factor_rows_every_trading_date(store, live_ids, field):
    ids = live_ids[:5]
    df = korvane.get_factor(ids, field, "20200101", pd.Timestamp("2020-03-31"), expect_df=True)
    assert list(df.columns) == [field] and df.index.names == ["order_book_id", "date"]
    assert df[field].dtype == np.float64
    dates = korvane.get_trading_dates("20200101", "20200331")
    for oid in ids:
        got = df.xs(oid, level="order_book_id").index
        assert list(got) == dates
    wide = df[field].unstack("order_book_id")
    assert wide.index[-1] == dates[-1]


def test_get_factor_none_cases(store, live_ids):
    assert korvane.get_factor(live_ids[:3], "no_such_field", "20200101", "20200131") is None
    assert korvane.get_factor(["nope.XSHE"], "pe_ratio", "20200101", "20200131") is None
    # a field list keeps an unknown name as a NaN column
    df = korvane.get_factor(live_ids[:3], ["pb_ratio", "no_such_field"], "20200101", "20200131")
    assert df["no_such_field"].isna().all() and df["pb_ratio"].notna().any()
    for u in (None, "all", "000300.XSHG"):
        assert korvane.get_factor(live_ids[:3], "pb_ratio", "20200101", "20200131", universe=u) is not None
    with pytest.raises(ValueError):
        korvane.get_factor(live_ids[:3], "pb_ratio", "20200101", "20200131", universe="000001.XSHE")


def test_fundamentals_are_point_in_time(store, live_ids):
    """A report's value appears on its announcement date, not at its period end."""
    s = korvane._store.get_store()
    fid = s.fields["net_profit"][0]
    oid = live_ids[0]
    rows = s.query("SELECT date, report_date, value FROM fundamentals WHERE field_id = ? AND iid = ? "
                   "AND date BETWEEN DATE '2019-06-01' AND DATE '2020-12-31' ORDER BY date, report_date",
                   [fid, s.iid_of[oid]])
    df = korvane.get_factor(oid, "net_profit", "20190601", "20201231")["net_profit"].droplevel(0)
    for ann, period, value in zip(rows["date"], rows["report_date"], rows["value"]):
        ann = pd.Timestamp(ann)
        assert ann > pd.Timestamp(period)
        on = df[df.index >= ann]
        if len(on):
            assert on.iloc[0] == value
        before = df[df.index < ann]
        if len(before):
            assert before.iloc[-1] != value or np.isnan(value)


def test_valuation_is_price_times_shares(store, live_ids):
    ids = live_ids[:4]
    f = korvane.get_factor(ids, ["market_cap", "capital", "close_unadjusted"], "20200601", "20200630")
    ok = f.close_unadjusted.notna()
    np.testing.assert_allclose(f.market_cap[ok], (f.close_unadjusted * f.capital)[ok], rtol=1e-9)


# ---------------------------------------------------------------- indexes
def test_index_components(store):
    m = korvane.index_components("000300.XSHG", "20200601")
    assert isinstance(m, list) and m == sorted(m) and len(m) >= 3
    assert korvane.index_components("000300.XSHG", "20180105") is None      # before its first composition
    assert korvane.index_components("000001.XSHE", "20200601") is None     # not an index
    assert korvane.index_components("nope", "20200601") is None
    d = korvane.index_components("000905.XSHG", start_date="20200101", end_date=pd.Timestamp("2020-12-31"))
    cal = korvane.get_trading_dates("20200101", "20201231")
    assert list(d) == cal
    assert all(isinstance(v, list) for v in d.values())
    assert d[pd.Timestamp("2020-06-01")] == korvane.index_components("000905.XSHG", "20200601")
    # rebalanced twice a year: membership changes only on a few dates
    changes = sum(d[a] != d[b] for a, b in zip(cal[:-1], cal[1:]))
    assert 1 <= changes <= 6
    assert korvane.index_components("nope", start_date="20200101", end_date="20200131") is None


# ---------------------------------------------------------------- hostile strings
@pytest.mark.parametrize("text", ["x'; DROP TABLE bars; --", "../../etc/passwd", '"close"', "close) OR (1=1",
                                  "private.sentiment' --", "", "\x00"])
def test_caller_strings_are_only_looked_up(store, live_ids, text):
    before = korvane.get_price(live_ids[:2], "20200102", "20200110", fields=["close"], expect_df=True)
    assert korvane.get_factor(live_ids[:2], text, "20200102", "20200110") is None
    assert korvane.get_factor([text], "close", "20200102", "20200110") is None
    assert korvane.get_price([text], "20200102", "20200110", fields=["close"], expect_df=True) is None
    got = korvane.get_price(live_ids[:1], "20200102", "20200110", fields=[text], expect_df=True)
    assert got[text].isna().all()
    assert korvane.index_components(text, "20200601") is None
    assert korvane.instruments(text) is None
    with pytest.raises(ValueError):
        korvane.get_instrument_industry(live_ids[:2], source=text)
    with pytest.raises(ValueError):
        korvane.get_factor(live_ids[:2], "pe_ratio", "20200102", "20200110", universe=text)
    with pytest.raises(ValueError):
        korvane.get_style_factor_exposure(live_ids[:2], "20200102", "20200110", [text])
    pd.testing.assert_frame_equal(
        korvane.get_price(live_ids[:2], "20200102", "20200110", fields=["close"], expect_df=True), before)


def test_get_factor_wide_form(store, live_ids):
    ids = [live_ids[3], live_ids[1], "nope.XSHE"]
    w = korvane.get_factor(ids, "pb_ratio", "20200101", "20200131", expect_df=False)
    assert list(w.columns) == ids and w["nope.XSHE"].isna().all()
    assert list(w.index) == korvane.get_trading_dates("20200101", "20200131")


def test_every_fundamental_field_is_served_and_coherent(store, live_ids):
    from korvane._fields import FUNDAMENTAL_FIELDS

    df = korvane.get_factor(live_ids[:8], list(FUNDAMENTAL_FIELDS), "20200101", "20200331")
    assert list(df.columns) == list(FUNDAMENTAL_FIELDS)
    empty = [c for c in df.columns if not np.isfinite(df[c]).any()]
    assert empty == []
    rel = lambda a, b: np.testing.assert_allclose(a, b, rtol=1e-3, atol=1e-2)
    rel(df.total_assets, df.total_liabilities + df.total_equity)
    rel(df.gross_profit, df.revenue - df.cost_of_goods_sold)
    rel(df.debt_to_asset_ratio, df.total_liabilities / df.total_assets * 100)
    rel(df.current_ratio, df.current_assets / df.current_liabilities)
    assert (df.capital > 0).all() and (df.market_cap > 0).all()


@pytest.mark.parametrize("field", ["pe_ratio", "return_on_equity", "close", "private.sentiment"])
def test_subsets_agree_with_the_whole_catalogue(store, field):
    everything = korvane.all_instruments().order_book_id.tolist()       # stocks and indexes: no id filter
    some = everything[::7]
    whole = korvane.get_factor(everything, field, "20200101", "20200630")
    part = korvane.get_factor(some[::-1], field, "20200101", "20200630")
    pd.testing.assert_frame_equal(part, whole.loc[whole.index.get_level_values(0).isin(some)])
    wp = korvane.get_price(everything, "20200101", "20200630", fields=["close", "volume"], expect_df=True)
    pp = korvane.get_price(some, "20200101", "20200630", fields=["close", "volume"], expect_df=True)
    pd.testing.assert_frame_equal(pp, wp.loc[wp.index.get_level_values(0).isin(some)])


# An argument of a type the call cannot use: the built-in error's text first, then the argument.
@pytest.mark.parametrize("call, message", [
    (lambda ids: korvane.get_price(ids, "20200102", "20200110", fields=42),
     "'int' object is not iterable: fields: expected a field name or a list of them, got 42"),
    (lambda ids: korvane.all_instruments(1),
     "'int' object is not iterable: type: expected 'CS', 'INDX', a list of them or None, got 1"),
    (lambda ids: korvane.init(42),
     "expected str, bytes or os.PathLike object, not int: path: expected the store's file name, got 42"),
])
def test_argument_types_are_named(store, live_ids, call, message):
    with pytest.raises(TypeError) as info:
        call(live_ids[:2])
    assert str(info.value) == message
    assert korvane.store_path() == store


# An eight-digit date that is no date (month 13, day 32), an integer or a text: the argument it was
# given as and its value, then the calendar's reason; still a ValueError.
@pytest.mark.parametrize("call, shown", [
    (lambda ids: korvane.get_price(ids, "20201301", "20201231"), "start_date='20201301'"),
    (lambda ids: korvane.get_trading_dates(" 20200230", "20201231"), "start_date=' 20200230'"),
    (lambda ids: korvane.get_price(ids, 20201301, "20201231"), "start_date=20201301"),
    (lambda ids: korvane.get_price(ids, "20200102", np.int64(20200132)), "end_date=20200132"),
    (lambda ids: korvane.get_factor(ids, "pe_ratio", 20201301, 20201231), "start_date=20201301"),
    (lambda ids: korvane.get_trading_dates(20200101, 20201301), "end_date=20201301"),
    (lambda ids: korvane.all_instruments("CS", date=20201301), "date=20201301"),
    (lambda ids: korvane.index_components("000300.XSHG", 20201301), "date=20201301"),
    # one end given stands for both, under its own name
    (lambda ids: korvane.index_components("000300.XSHG", end_date=20201301), "end_date=20201301"),
    (lambda ids: korvane.get_previous_trading_date(20200230), "date=20200230"),
])
def test_integer_dates_that_are_no_dates_are_named(store, live_ids, call, shown):
    with pytest.raises(ValueError) as info:
        call(live_ids[:2])
    assert str(info.value).startswith(f"{shown} is not a date: "), str(info.value)
    assert str(info.value).split(": ", 1)[1] in ("month must be in 1..12", "day is out of range for month")


# ---------------------------------------------------------------- dates of any year
# Every date argument, each call with the date given to one of them; the store's data run from
# 2019-01-02 to 2020-12-31, the exchange's calendar to the end of the next year or so.
IDX = "000300.XSHG"
DATE_ARGUMENTS = {
    "get_trading_dates start_date": lambda ids, d: korvane.get_trading_dates(d, "2019-01-10"),
    "get_trading_dates end_date": lambda ids, d: korvane.get_trading_dates("2020-12-20", d),
    "get_previous_trading_date": lambda ids, d: korvane.get_previous_trading_date(d, 2),
    "get_next_trading_date": lambda ids, d: korvane.get_next_trading_date(d),
    "trading_date_offset back": lambda ids, d: korvane.trading_date_offset(d, -3),
    "trading_date_offset on": lambda ids, d: korvane.trading_date_offset(d, 2),
    "index_components date": lambda ids, d: korvane.index_components(IDX, d),
    "index_components start_date": lambda ids, d: korvane.index_components(IDX, start_date=d, end_date="2019-01-10"),
    "index_components end_date": lambda ids, d: korvane.index_components(IDX, start_date="2020-12-20", end_date=d),
    "get_instrument_industry": lambda ids, d: korvane.get_instrument_industry(ids, date=d),
    "get_price start_date": lambda ids, d: korvane.get_price(ids, d, "2019-01-10", expect_df=True),
    "get_price end_date": lambda ids, d: korvane.get_price(ids, "2020-12-20", d, adjust_type="post", fields="close"),
    "get_price minutes": lambda ids, d: korvane.get_price(ids[0], "2020-12-30", d, frequency="1m", fields="close"),
    "get_factor start_date": lambda ids, d: korvane.get_factor(ids, ["pe_ratio", "return_on_equity"], d, "2019-01-10"),
    "get_factor end_date": lambda ids, d: korvane.get_factor(ids, "return_on_equity", "2020-12-20", d, expect_df=False),
    "get_style_factor_exposure": lambda ids, d: korvane.get_style_factor_exposure(ids, "2020-12-20", d),
    "get_price_change_rate": lambda ids, d: korvane.get_price_change_rate(ids, d, "2019-01-10"),
    "get_st_days": lambda ids, d: korvane.client.get_client().execute("get_st_days", ids, d, 20201231),
    "get_suspended_days": lambda ids, d: korvane.client.get_client().execute("get_suspended_days", ids, 20190101, d),
    "index records": lambda ids, d: korvane.client.get_client().execute("__internal__index_components", IDX, d, d),
}
# far dates in every form a date takes, each with a date beyond the data on the same side
FAR_FUTURE = ["9999-12-31", 99991231, "2999-12-31", "2262-04-12", dt.date(9999, 12, 31), pd.Timestamp("9999-12-31"),
              np.datetime64("9999-12-31"), "9999-12-31 00:00:00+08:00"]
FAR_PAST = ["1600-01-01", 16000101, "0001-01-01", "1677-09-21", dt.date(1, 1, 1), np.datetime64("0001-01-01")]


def _outcome(call, ids, d):
    """What a call answers, or its refusal with the date as written in it made neutral."""
    try:
        return "answer", call(ids, d)
    except (ValueError, TypeError) as exc:
        return "refusal", type(exc), str(exc).replace(korvane.utils.to_date_str(d), "<date>")


def _same_outcome(got, want):
    assert got[0] == want[0], (got, want)
    if got[0] == "refusal" or not isinstance(want[1], (pd.DataFrame, pd.Series)):
        assert got == want
    elif isinstance(want[1], pd.DataFrame):
        pd.testing.assert_frame_equal(got[1], want[1])
    else:
        pd.testing.assert_series_equal(got[1], want[1])


@pytest.mark.parametrize("side, dates, near", [("future", FAR_FUTURE, "2100-01-04"), ("past", FAR_PAST, "1900-01-04")])
@pytest.mark.parametrize("name", list(DATE_ARGUMENTS))
def test_a_date_of_any_year_is_answered_as_that_date(store, live_ids, name, side, dates, near):
    """A far date answers as a date beyond the data on the same side: a far end date reads up to
    the data's end, a far start date from its start, a date before the data as the data say."""
    call, ids = DATE_ARGUMENTS[name], live_ids[:3]
    want = _outcome(call, ids, near)
    for d in dates:
        got = _outcome(call, ids, d)
        if got[0] == "refusal":
            assert "overflow" not in got[2] and "OutOfBounds" not in got[2], got
        _same_outcome(got, want)


# An integer has eight digits: 200107 is a vendor's YYMMDD, never the year 20, and a year before
# 1000 is written as a text; every date argument, the client's commands too, refuses it by name.
@pytest.mark.parametrize("number", [200107, 9991231, np.int64(10101)], ids=repr)
@pytest.mark.parametrize("name", list(DATE_ARGUMENTS))
def test_an_integer_of_fewer_than_eight_digits_is_refused_by_name(store, live_ids, name, number):
    with pytest.raises(ValueError, match=rf"^(start_|end_)?date={re.escape(repr(number))}: an integer date is "
                                         rf"YYYYMMDD with eight digits \(20200107\); write a date before the year "
                                         rf"1000 as a text, such as '0999-12-31'$"):
        DATE_ARGUMENTS[name](live_ids[:3], number)


@pytest.mark.parametrize("date", FAR_FUTURE + FAR_PAST)
def test_instruments_listed_on_a_date_of_any_year(store, date):
    """Listed on a date: listed on or before it, not de-listed by then, the stored dates compared
    as dates (a listing written 2999-12-31 comes on that day)."""
    every = korvane.all_instruments()
    day = korvane.utils.to_date_str(date)
    de_listed = every.de_listed_date.where(every.de_listed_date != "0000-00-00", "9999-12-31 ~")
    want = every[(every.listed_date <= day) & (day < de_listed)].reset_index(drop=True)
    pd.testing.assert_frame_equal(korvane.all_instruments(date=date), want)


@pytest.mark.parametrize("text", ["9999-12-31T23:59:59Z", "0001-01-01 00:30:00+09:00", np.datetime64("10000-01-01")],
                         ids=repr)
@pytest.mark.parametrize("call", [
    lambda ids, d: korvane.get_trading_dates("2020-01-01", d),
    lambda ids, d: korvane.all_instruments("CS", date=d),
    lambda ids, d: korvane.index_components(IDX, d),
    lambda ids, d: korvane.client.get_client().execute("get_st_days", ids, 20190101, d),
    lambda ids, d: korvane.get_price(ids, "2020-01-01", d),
])
def test_a_zoned_date_read_outside_the_years_is_refused_by_name(store, live_ids, call, text):
    with pytest.raises(ValueError) as info:
        call(live_ids[:3], text)
    assert f"date: {text!r}" in str(info.value) and "outside the years 1 to 9999" in str(info.value)
