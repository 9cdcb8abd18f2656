"""The analysis data source: call order and arguments against a recording fake client."""
import ast
import datetime
import inspect
import logging
import re
import types

import numpy as np
import pandas as pd
import pytest

import zelvanto.analysis.sorvinel as sv
from zelvanto.analysis.sorvinel import Sorvinel
from zelvanto.exception import ZelvantoDataUnavailable, ZelvantoException

T = pd.Timestamp


class FakeClient:
    """Stands in for the client module: records every call, answers from `answers`."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = answers
        low_level = types.SimpleNamespace(execute=self._recorder("execute"))
        self.client = types.SimpleNamespace(get_client=lambda: self._record("get_client") or low_level)

    def _record(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))

    def _recorder(self, name):
        def call(*args, **kwargs):
            self._record(name, *args, **kwargs)
            answer = self.answers[name]
            return answer(*args, **kwargs) if callable(answer) else answer
        return call

    def __getattr__(self, name):
        if name in self.answers:
            return self._recorder(name)
        raise AttributeError(name)


@pytest.fixture
def fake(monkeypatch):
    def install(**answers):
        client = FakeClient(**answers)
        monkeypatch.setattr(sv, "korvane", client)
        return client
    return install


def long_frame(rows, column):
    """Rows of (order_book_id, date, value) as the client's (order_book_id, date) indexed frame."""
    index = pd.MultiIndex.from_tuples([(i, T(d)) for i, d, _ in rows], names=["order_book_id", "date"])
    return pd.DataFrame({column: [v for *_, v in rows]}, index=index)


# --- the class -------------------------------------------------------------------------------

def test_class_surface():
    names = [n for n in vars(sv) if not n.startswith("__")]
    assert names == ["korvane", "logging", "pd", "np", "ensure_date_int", "Sorvinel"]
    assert not hasattr(sv, "__all__") and sv.__doc__ is None
    assert Sorvinel.__bases__ == (object,) and Sorvinel.__doc__ is None
    members = [n for n in vars(Sorvinel) if not n.startswith("__") or n in ("__init__", "__getattr__")]
    assert members == ["__init__", "get_trading_dates", "is_st_stock", "get_close_price", "is_new_stock",
                       "is_suspended", "get_industry_tag", "get_price_change_rate", "get_combined_index_components",
                       "get_style_factor", "get_market_cap", "__getattr__"]
    static = [n for n in members if isinstance(inspect.getattr_static(Sorvinel, n), staticmethod)]
    assert set(members) - set(static) == {"__init__", "get_industry_tag", "__getattr__"}
    assert str(inspect.signature(Sorvinel.get_combined_index_components)) == "(index_name, start_date, end_date)"
    assert str(inspect.signature(Sorvinel.get_industry_tag)) == "(self, order_book_ids, date)"
    assert vars(Sorvinel()) == {}


@pytest.mark.parametrize("call, message", [
    (lambda: Sorvinel(1), r"Sorvinel.__init__\(\) takes 1 positional argument but 2 were given"),
    (lambda: Sorvinel.get_trading_dates("20200101"),
     r"Sorvinel.get_trading_dates\(\) missing 1 required positional argument: 'end'"),
    (lambda: Sorvinel().get_market_cap(["a"], "20200101", 1), r"takes 2 positional arguments but 3 were given"),
    (lambda: Sorvinel().get_industry_tag(order_book_ids=["a"]), r"missing 1 required positional argument: 'date'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_static_methods_work_on_class_and_instance(fake):
    client = fake(get_trading_dates=[datetime.date(2020, 1, 2), datetime.date(2020, 1, 3)])
    for owner in (Sorvinel, Sorvinel()):
        out = owner.get_trading_dates("20200101", end=T("2020-01-05"))
        assert isinstance(out, pd.DatetimeIndex) and list(out) == [T("2020-01-02"), T("2020-01-03")]
    assert client.calls == [("get_trading_dates", ("20200101", T("2020-01-05")), {})] * 2


def test_getattr_forwards_to_the_client_at_each_access(fake):
    ds = Sorvinel()
    first = fake(index_components=["000001.XSHE"])
    assert ds.index_components("000300.XSHG", T("2020-01-02")) == ["000001.XSHE"]
    second = fake(index_components=None)  # a new client after the instance was made
    assert ds.index_components("000300.XSHG", T("2020-01-02")) is None
    assert len(first.calls) == len(second.calls) == 1
    with pytest.raises(AttributeError):
        ds.no_such_function
    # names the class defines never reach the client
    fake(get_market_cap=lambda *a: pytest.fail("reached the client"))
    assert ds.get_market_cap == Sorvinel.get_market_cap


# --- flags -----------------------------------------------------------------------------------

def test_is_st_stock_order_and_date_integer(fake):
    client = fake(execute={"A": [20200102], "B": [], "C": 0})
    out = Sorvinel.is_st_stock(["B", "A", "A", "C"], "2020-01-02")
    assert out.tolist() == [False, True, True, False] and out.dtype == bool
    assert client.calls == [("get_client", (), {}),
                            ("execute", ("get_st_days", ["B", "A", "A", "C"], 20200102, 20200102), {})]


def test_is_st_stock_edges(fake):
    fake(execute={})
    empty = Sorvinel.is_st_stock([], datetime.date(2020, 1, 2))
    assert empty.shape == (0,) and empty.dtype == np.float64
    fake(execute={"A": True})
    with pytest.raises(KeyError):
        Sorvinel.is_st_stock(["A", "B"], "20200102")


# A zoned date is read as written: a midnight of its own zone is its date, another time the date
# of its Shanghai time (half past midnight in Tokyo is the evening before in Shanghai).
@pytest.mark.parametrize("date", [datetime.datetime(2020, 1, 2, 15, 30), T("2020-01-02", tz="Asia/Tokyo"),
                                  T("2020-01-03 00:30", tz="Asia/Tokyo")])
@pytest.mark.parametrize("ids, answer, expected, sent", [
    ("A", {"A": [20200102]}, [True], ["A"]),
    (["A", "B", "C", "A"], {"A": [1], "B": []}, [True, False, False, True], ["A", "B", "C", "A"]),
    ([], {}, [], []),
])
def test_is_suspended(fake, ids, answer, expected, sent, date):
    client = fake(execute=answer)
    out = Sorvinel.is_suspended(ids, date)
    assert out.tolist() == expected
    assert client.calls[-1] == ("execute", ("get_suspended_days", sent, 20200102, 20200102), {})


# The examples a refusal offers are read as the date they write (pandas reads the integer
# 20200131 as nanoseconds after 1970, so the eight digits are offered as a text).
def test_is_suspended_reads_the_examples_its_message_gives_as_that_date(fake):
    client = fake(execute={"A": [20200131]})
    with pytest.raises(ValueError) as info:
        Sorvinel.is_suspended(["A"], "x")
    listed = re.search(r"\(such as (.*) or a date object\)", str(info.value)).group(1)
    examples = [ast.literal_eval(text) for text in listed.split(", ")] + [datetime.date(2020, 1, 31)]
    for example in examples:
        assert Sorvinel.is_suspended(["A"], example).tolist() == [True]
        assert client.calls[-1] == ("execute", ("get_suspended_days", ["A"], 20200131, 20200131), {})


@pytest.mark.parametrize("date, expected", [
    (T("2020-06-28"), True),  # 179 days after listing
    (T("2020-06-29"), False),  # 180 days
    (T("2020-06-29 23:59"), False),
    (T("2021-01-01"), False),
    (T("2019-12-31 12:00"), True),  # before the listing: -1 day
    (datetime.datetime(2020, 1, 1), True),
    (T("2020-06-29", tz="Asia/Tokyo"), False),  # a zoned midnight: its own date
    (T("2020-06-29 00:30", tz="Asia/Tokyo"), True),  # 23:30 the day before in Shanghai
])
def test_is_new_stock(fake, date, expected):
    client = fake(instruments=types.SimpleNamespace(listed_date="2020-01-01"))
    assert Sorvinel.is_new_stock("000001.XSHE", date) is expected
    assert client.calls == [("instruments", ("000001.XSHE",), {})]


# Whole days: a listing or a date out of a nanosecond Timestamp's reach answers as a near one would.
@pytest.mark.parametrize("listed, date, expected", [
    ("2999-12-31", "2020-01-02", True),     # not yet listed
    ("9999-12-31", "2020-01-02", True),
    ("2300-01-01", "2020-01-02", True),
    ("1600-01-01", "2020-01-02", False),
    ("0001-01-01", "2020-01-02", False),
    ("1700-01-01", "2020-01-02", False),    # more than 292 years before the date
    ("2020-01-01", "9999-12-31", False),
    ("2020-01-01", "0999-12-31", True),
    ("0001-01-01", "0001-06-29", True),     # 179 days
    ("0001-01-01", "0001-06-30", False),    # 180 days
])
def test_is_new_stock_with_far_dates(fake, listed, date, expected):
    fake(instruments=types.SimpleNamespace(listed_date=listed))
    assert Sorvinel.is_new_stock("000001.XSHE", date) is expected


# --- prices ----------------------------------------------------------------------------------

def test_get_close_price_unstacks_sorted(fake):
    rows = [("B", "2020-01-03", 4.0), ("A", "2020-01-03", 2.0), ("B", "2020-01-02", 3.0)]
    client = fake(get_price=long_frame(rows, "close"))
    out = Sorvinel.get_close_price(["B", "A"], "20200102", None)
    expected = pd.DataFrame({"A": [np.nan, 2.0], "B": [3.0, 4.0]}, index=pd.DatetimeIndex(
        ["2020-01-02", "2020-01-03"], name="date"))
    expected.columns.name = "order_book_id"
    pd.testing.assert_frame_equal(out, expected)
    assert client.calls == [("get_price", (["B", "A"], "20200102", None),
                             {"fields": "close", "adjust_type": "post", "expect_df": True})]


def test_get_close_price_without_data(fake):
    fake(get_price=None)
    out = Sorvinel.get_close_price(["A"], "20200102", "20200103")
    assert isinstance(out, pd.DataFrame) and out.shape == (0, 0)


def test_get_price_change_rate(fake):
    dates = pd.DatetimeIndex(["2019-12-31", "2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07"])
    # A is suspended on the 3rd and 6th, B lists on the 3rd
    wide = pd.DataFrame({"A": [10.0, 11.0, np.nan, np.nan, 12.1], "B": [np.nan, np.nan, 5.0, 5.5, 5.5]},
                        index=dates)
    client = fake(get_previous_trading_date=dates[0], get_price=wide)
    out = Sorvinel.get_price_change_rate("A", "20200101", "20200107")
    assert [c[0] for c in client.calls] == ["get_previous_trading_date", "get_price"]
    assert client.calls[0][1] == ("20200101",)
    assert client.calls[1] == ("get_price", (["A"], dates[0], "20200107"), {"fields": "close", "adjust_type": "post"})
    expected = pd.DataFrame({"A": [0.1, 0.0, 0.0, 0.1], "B": [np.nan, np.nan, 0.1, 0.0]}, index=dates[1:])
    pd.testing.assert_frame_equal(out, expected, rtol=1e-12)
    assert wide["A"].isna().sum() == 2  # the client's frame is not filled in place


# --- index members ---------------------------------------------------------------------------

@pytest.mark.parametrize("records, seed_called, expected", [
    ([], True, ["S1", "S2"]),  # no record: the members in force on the start date
    ([{"trade_date": "2020-01-02", "component_ids": ["R2", "R1"]}], False, ["R1", "R2"]),
    ([{"trade_date": T("2020-01-01 00:00"), "component_ids": ["R1"]}], False, ["R1"]),
    ([{"trade_date": "2020-01-10", "component_ids": ["R1", "S2"]},
      {"trade_date": "2020-02-01", "component_ids": ["R1", "R3"]}], True, ["R1", "R3", "S1", "S2"]),
])
def test_get_combined_index_components(fake, records, seed_called, expected):
    client = fake(execute=records, index_components=["S2", "S1"])
    out = Sorvinel.get_combined_index_components("000300.XSHG", "2020-01-02", datetime.date(2020, 3, 1))
    assert out == expected
    execute = [c for c in client.calls if c[0] == "execute"]
    assert execute == [("execute", ("__internal__index_components",),
                        {"index_name": "000300.XSHG", "start_date": 20200102, "end_date": 20200301})]
    assert list(execute[0][2]) == ["index_name", "start_date", "end_date"]
    seeds = [c for c in client.calls if c[0] == "index_components"]
    assert seeds == ([("index_components", ("000300.XSHG", "2020-01-02"), {})] if seed_called else [])


# --- style exposures and market capitalisation -----------------------------------------------

def test_get_style_factor(fake):
    frame = long_frame([("A", "2020-01-02", 0.5), ("B", "2020-01-02", -1.0)], "beta")
    client = fake(get_style_factor_exposure=frame)
    out = Sorvinel.get_style_factor(["A", "B"], "20200102", ["beta"])
    assert out is frame  # the client's fresh frame, re-indexed in place
    assert list(out.index) == ["A", "B"] and out.index.names == ["order_book_id"]
    assert client.calls == [("get_style_factor_exposure", (["A", "B"], "20200102", "20200102", ["beta"]), {})]


def test_get_style_factor_without_data_warns_once(fake, caplog):
    fake(get_style_factor_exposure=None)
    with caplog.at_level(logging.WARNING):
        assert Sorvinel.get_style_factor(["A"], T("2020-01-02"), None) is None
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("root", logging.WARNING, "got none style factors at date: 2020-01-02 00:00:00, ignore.")]


def test_get_market_cap(fake):
    frame = long_frame([("A", "2020-01-02", 1e9), ("B", "2020-01-02", 2e9)], "market_cap")
    client = fake(get_factor=frame)
    out = Sorvinel.get_market_cap(["A", "B"], "20200102")
    pd.testing.assert_series_equal(out, pd.Series([1e9, 2e9], index=pd.Index(["A", "B"], name="order_book_id"),
                                                  name="market_cap"))
    assert client.calls == [("get_factor", (["A", "B"], "market_cap", "20200102", "20200102"), {"expect_df": True})]


@pytest.mark.parametrize("answer", [None, pd.DataFrame({"pe_ratio": [1.0]})])
def test_get_market_cap_without_data_names_it(fake, answer):
    fake(get_factor=answer)
    with pytest.raises(ZelvantoDataUnavailable, match="market capitalisation is missing.*market_cap.*20200102"):
        Sorvinel.get_market_cap(["A"], "20200102")


# What the client has no record of is named with the operation and the argument; the built-in
# type that reading the missing record raised stays.
@pytest.mark.parametrize("answers, call, kinds, message", [
    (dict(instruments=None), lambda: Sorvinel.is_new_stock("NOPE", T("2020-01-02")), (AttributeError,),
     "is_new_stock: order_book_id='NOPE' is no instrument of the data client"),
    (dict(execute=[], index_components=None),
     lambda: Sorvinel.get_combined_index_components("NOPE.XSHG", "2020-01-02", "2020-03-01"), (TypeError,),
     "get_combined_index_components: index_name='NOPE.XSHG' has no member list on start_date='2020-01-02' (not an "
     "index the data client knows, or its compositions start later)"),
    (dict(execute=[], index_components=None),
     lambda: Sorvinel.get_combined_index_components(None, "2020-01-02", "2020-03-01"), (TypeError,),
     "get_combined_index_components: index_name=None is no index id string (such as '000300.XSHG')"),
    (dict(get_factor=None), lambda: Sorvinel.get_market_cap(["NOPE"], "20200102"), (ZelvantoDataUnavailable,),
     'market capitalisation is missing: the data client has no factor "market_cap" for the stocks on 20200102 '
     "(needed to neutralize by market capitalisation); stocks=['NOPE']"),
    # no prices at all: reading the change of None failed with AttributeError
    (dict(get_previous_trading_date=T("2020-02-28"), get_price=None),
     lambda: Sorvinel().get_price_change_rate(["A", "B"], "20200301", "20200102"), (AttributeError, ValueError),
     "get_price_change_rate: no close prices for stocks=['A', 'B'] from start_date='20200301' to "
     "end_date='20200102': start_date is after end_date"),
    (dict(get_previous_trading_date=T("2019-12-31"), get_price=None),
     lambda: Sorvinel.get_price_change_rate("NOPE", "20200102", "20200301"), (AttributeError,),
     "get_price_change_rate: no close prices for stocks=['NOPE'] from start_date='20200102' to "
     "end_date='20200301': the data client has no close prices for them in that span"),
    (dict(), lambda: Sorvinel().is_suspended(["A"], "x"), (ValueError,),
     "is_suspended: date='x' is not a date (such as '20200131', '2020-01-31' or a date object); korvane says: "
     "date: cannot read 'x' as a date: pandas' Timestamp does not read it as a day; a date argument is read in a "
     "file's forms (YYYY-MM-DD, YYYY/MM/DD or YYYYMMDD, with a time and a zone after it, such as 2020-01-07 "
     "15:00:00+08:00) and in every other form pandas' Timestamp reads where day and month cannot be swapped: a "
     "month's name (Jan 7 2020, 7 January 2020) or the year first (2020.01.07), the year written with four digits"),
])
def test_unknown_ids_and_indexes_are_named(fake, answers, call, kinds, message):
    fake(**answers)
    with pytest.raises(kinds[0]) as info:
        call()
    assert str(info.value) == message
    assert all(isinstance(info.value, kind) for kind in kinds + (ZelvantoException,))


def test_is_st_stock_names_an_integer_date_that_is_none(fake):
    # the store's own date reading names the argument: the client is never asked
    client = fake()
    with pytest.raises(ValueError, match=r"^date=20201301 is not a date: month must be in 1\.\.12$"):
        Sorvinel.is_st_stock(["A"], 20201301)
    assert client.calls == []


def test_get_industry_tag(fake):
    table = pd.DataFrame({"first_industry_name": ["银行", "食品饮料"], "first_industry_code": ["40", "34"]},
                         index=pd.Index(["A", "B"], name="order_book_id"))
    client = fake(get_instrument_industry=table)
    out = Sorvinel().get_industry_tag(["A", "B", "C"], "20200102")
    pd.testing.assert_series_equal(out, table["first_industry_name"])
    assert client.calls == [("get_instrument_industry", (["A", "B", "C"],),
                             {"source": "citics_2019", "date": T("2020-01-02")})]


# --- against the synthetic store -------------------------------------------------------------

@pytest.fixture(scope="module")
def market(korvane_store):
    import korvane

    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    return korvane, ids


def day_sets(korvane, command, ids):
    answer = korvane.client.get_client().execute(command, ids, 20190101, 20201231)
    return {i: set(answer.get(i, [])) for i in ids}


@pytest.mark.parametrize("method, command", [("is_st_stock", "get_st_days"),
                                             ("is_suspended", "get_suspended_days")])
def test_status_flags_on_the_store(market, method, command):
    korvane, ids = market
    spans = day_sets(korvane, command, ids)
    flagged_days = sorted(set().union(*spans.values()))
    assert flagged_days, "the store has no such day"
    for day in flagged_days[:: max(1, len(flagged_days) // 6)]:
        date = T(str(day))
        out = getattr(Sorvinel, method)(ids, date)
        assert out.tolist() == [day in spans[i] for i in ids]
        assert out.any()


@pytest.mark.parametrize("date", [None, np.nan, "NaT"])
def test_is_suspended_names_a_date_that_reads_as_nat(market, date):
    # korvane's reading refuses it before the client is asked, with its own reason
    korvane, ids = market
    with pytest.raises(TypeError) as info:
        Sorvinel().is_suspended(ids[:2], date)
    assert isinstance(info.value, ZelvantoException)
    with pytest.raises((ValueError, TypeError)) as own:
        korvane._dates.to_timestamp(date, "date")
    # the caller's argument leads; korvane's own text follows
    assert str(info.value) == (f"is_suspended: date={date!r} is not a date (such as '20200131', '2020-01-31' or a "
                               f"date object); korvane says: {own.value}")


def test_suspended_day_has_no_close(market):
    korvane, ids = market
    spans = day_sets(korvane, "get_suspended_days", ids)
    stock = max(spans, key=lambda i: len(spans[i]))
    day = T(str(min(spans[stock])))
    assert Sorvinel.is_suspended(stock, day).tolist() == [True]
    close = Sorvinel.get_close_price([stock], day - pd.Timedelta(days=10), day + pd.Timedelta(days=10))
    assert day not in close.index or np.isnan(close.loc[day, stock])


def test_change_rate_carries_the_last_close_over_a_suspension(market):
    korvane, ids = market
    spans = day_sets(korvane, "get_suspended_days", ids)
    stock = max(spans, key=lambda i: len(spans[i]))
    first, last = T(str(min(spans[stock]))), T(str(max(spans[stock])))
    start, end = first - pd.Timedelta(days=20), last + pd.Timedelta(days=20)
    rates = Sorvinel.get_price_change_rate(stock, start, end)
    assert list(rates.columns) == [stock]
    assert list(rates.index) == list(Sorvinel.get_trading_dates(start, end))
    close = Sorvinel.get_close_price([stock], korvane.get_previous_trading_date(start), end)[stock]
    close = close.reindex(Sorvinel.get_trading_dates(korvane.get_previous_trading_date(start), end)).ffill()
    np.testing.assert_allclose(rates[stock].to_numpy(), (close / close.shift(1) - 1).iloc[1:].to_numpy(),
                               rtol=1e-12)
    suspended = [T(str(d)) for d in spans[stock] if start <= T(str(d)) <= end]
    assert (rates.loc[suspended, stock] == 0.0).all()


def test_change_rate_with_the_dates_swapped_is_named(market):
    korvane, ids = market
    with pytest.raises(AttributeError, match=r"^get_price_change_rate: no close prices for stocks=\[.*\] from "
                                             r"start_date='20200301' to end_date='20200102': start_date is after "
                                             r"end_date$") as info:
        Sorvinel().get_price_change_rate(ids[:3], "20200301", "20200102")
    assert isinstance(info.value, ZelvantoException)


def test_new_stock_rule_on_the_store(market):
    korvane, ids = market
    listed = {i: T(korvane.instruments(i).listed_date) for i in ids}
    stock = max((i for i in ids if listed[i].year < 2900), key=lambda i: listed[i])
    day = listed[stock]
    assert Sorvinel.is_new_stock(stock, day + pd.Timedelta(days=179)) is True
    assert Sorvinel.is_new_stock(stock, day + pd.Timedelta(days=180)) is False
    assert Sorvinel.is_new_stock(stock, day - pd.Timedelta(days=1)) is True
    assert Sorvinel.is_new_stock("000001.XSHE", T("2020-01-02")) is False
    later = [i for i in ids if listed[i].year >= 2900]      # the store's stocks not yet listed
    assert later and all(Sorvinel.is_new_stock(i, T("2020-01-02")) is True for i in later)


@pytest.mark.parametrize("start, end", [
    ("2019-08-01", "2020-07-31"),  # the first record of the period is later: seeded
    ("2019-12-16", "2020-07-31"),  # a record on the start date: not seeded
    ("2020-12-20", "2020-12-31"),  # no record in the period: the start date's members only
    ("2019-01-02", "2020-12-31"),
    (T("2019-12-16", tz="Asia/Tokyo"), "2020-07-31"),  # a zoned start on the date of a record: not seeded
])
@pytest.mark.parametrize("index", ["000300.XSHG", "000852.XSHG"])
def test_combined_index_components_equal_the_union_of_daily_members(market, index, start, end):
    korvane, _ = market
    daily = set()
    for day in korvane.get_trading_dates(start, end):
        daily.update(korvane.index_components(index, day))
    out = Sorvinel.get_combined_index_components(index, start, end)
    assert out == sorted(daily)


def test_style_exposures_and_market_cap_on_the_store(market, caplog):
    korvane, ids = market
    style = Sorvinel.get_style_factor(ids, "20200102", None)
    assert style.index.name == "order_book_id" and style.index.nlevels == 1
    assert list(style.columns) == list(korvane.STYLE_FACTORS)
    picked = Sorvinel.get_style_factor(ids[:3], T("2020-01-02"), ["beta", "size"])
    assert set(picked.columns) == {"beta", "size"} and list(picked.index) == ids[:3]

    with caplog.at_level(logging.WARNING):
        assert Sorvinel.get_style_factor(ids, "20200104", None) is None  # a Saturday
    assert [r.getMessage() for r in caplog.records] == ["got none style factors at date: 20200104, ignore."]

    cap = Sorvinel.get_market_cap(ids, "20200102")
    assert cap.index.names == ["order_book_id"] and cap.name == "market_cap"
    expected = korvane.get_factor(ids, "market_cap", "20200102", "20200102")["market_cap"]
    np.testing.assert_array_equal(cap.to_numpy(), expected.to_numpy())
    assert (cap.dropna() > 0).all()


def test_industry_tag_and_forwarding_on_the_store(market):
    korvane, ids = market
    ds = Sorvinel()
    tags = ds.get_industry_tag(ids, "2020-01-02")
    expected = korvane.get_instrument_industry(ids, source="citics_2019", date=T("2020-01-02"))
    pd.testing.assert_series_equal(tags, expected["first_industry_name"])
    assert tags.index.name == "order_book_id" and tags.notna().sum() > len(ids) // 2
    assert ds.index_components("000300.XSHG", T("2020-01-02")) == korvane.index_components(
        "000300.XSHG", T("2020-01-02"))
    assert ds.get_previous_trading_date("20200102") == T("2019-12-31")
