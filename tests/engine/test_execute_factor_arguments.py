"""execute_factor names a caller's mistake before it asks for any data, on both roads (the lone
leaf answered by one factor request, and the full walk), and reads the accepted forms alike."""
import datetime
import warnings

import numpy as np
import pandas as pd
import pytest

from zelvanto import EMA_CN, FIX, MA, RANK, REF, Factor
from zelvanto.engine_v2 import execute_factor, mirkalo
from zelvanto.exception import (ArgumentWithoutData, MissingInterface, NotADate, NotAFactor,
                                ZelvantoDataUnavailable, ZelvantoUserException)

ROADS = pytest.mark.parametrize("leaf", [Factor("pe_ratio"), Factor("close")], ids=["lone-leaf", "full"])


@ROADS
@pytest.mark.parametrize("change, error, match", [
    (dict(factor=42), TypeError, r"^factor: expected a factor expression .*, got int 42$"),
    (dict(factor="close"), TypeError, r"^factor: .*got str 'close'$"),
    (dict(factor=None), TypeError, r"^factor: .*got NoneType None$"),
    (dict(order_book_ids="000001.XSHE"), TypeError, r"single id '000001.XSHE'; pass a list: \['000001.XSHE'\]"),
    (dict(order_book_ids=None), TypeError, r"^order_book_ids: .*got NoneType None$"),
    (dict(order_book_ids={"000001.XSHE"}), TypeError, r"^order_book_ids: .*got set"),
    (dict(order_book_ids=["000001.XSHE", 1]), TypeError, r"got int 1 at position 1$"),
    (dict(start_date=2024.5), TypeError, r"^start_date: .*got the number 2024.5$"),
    (dict(end_date=np.float64(20200110)), TypeError, r"^end_date: .*got the number"),
    (dict(start_date=True), TypeError, r"^start_date: expected a date, got True$"),
    (dict(start_date=None), TypeError, r"^start_date: a date is required, got None$"),
    (dict(start_date=2020), ValueError, r"^start_date=2020: an integer date is YYYYMMDD with eight digits \(20200107\); "
                                        r"write a date before the year 1000 as a text, such as '0999-12-31'$"),
    (dict(start_date=200107), ValueError, r"^start_date=200107: an integer date is YYYYMMDD with eight digits"),
    (dict(end_date=np.int64(9991231)), ValueError, r"^end_date=np.int64\(9991231\): an integer date is YYYYMMDD"),
    (dict(end_date=np.datetime64("10000-01-01")), ValueError,
     r"^end_date: np.datetime64\('10000-01-01'\) reads as a date outside the years 1 to 9999$"),
    (dict(start_date="07/01/2020"), ValueError, r"^start_date: cannot read '07/01/2020' as a date: its day and month "
                                                r"can be swapped"),
    (dict(end_date=20201332), ValueError, r"^end_date: 20201332 is not a date"),
    (dict(start_date="someday"), ValueError, r"^start_date: cannot read 'someday' as a date: pandas' Timestamp does not "
                                             r"read it as a day; a date argument is read in a file's forms .* four digits$"),
    (dict(start_date=pd.NaT), ValueError, r"^start_date: not a date"),
    (dict(universe=300), TypeError, r"^universe: expected the order_book_id of an index .*, got int 300$"),
    (dict(universe=["000300.XSHG"]), TypeError, r"^universe: .*got list \['000300.XSHG'\]$"),
    (dict(start_date="20200110", end_date=20200106), ValueError,
     r"^start_date 2020-01-10 is after end_date 2020-01-06$"),
])
def test_mistakes_are_named_before_any_request(fake, leaf, change, error, match):
    kw = dict(factor=leaf, order_book_ids=fake.ids[:2], start_date="20200106", end_date="20200110")
    kinds = error if isinstance(error, tuple) else (error,)
    with pytest.raises(kinds[0], match=match) as info:
        execute_factor(**{**kw, **change})
    assert all(isinstance(info.value, kind) for kind in kinds + (ZelvantoUserException,))
    assert fake.calls == []


# The clearer errors stay the types that the plain road raised for the same mistake: a non-factor has
# no `shift` (AttributeError), pandas refuses a date with ValueError or TypeError, and a request
# that leaves nothing to load is data unavailable.
@ROADS
@pytest.mark.parametrize("change, caught, match", [
    (dict(factor=42), (NotAFactor, AttributeError, TypeError, ZelvantoUserException), r"^factor: .*got int 42$"),
    (dict(factor=None), (AttributeError,), r"^factor: .*got NoneType None$"),
    (dict(factor=RANK(None)), (NotAFactor, AttributeError), r"^'NoneType' object has no attribute 'expr': "
                                                            r"CrossSectional\(rank, None\) has the operand None, which"),
    (dict(start_date=[1]), (NotADate, TypeError, ValueError), r"^start_date: cannot read \[1\] as a date$"),
    (dict(end_date=None), (TypeError, ValueError), r"^end_date: a date is required, got None$"),
    (dict(start_date="someday"), (TypeError, ValueError), r"^start_date: cannot read 'someday'"),
    (dict(order_book_ids=[]), (ArgumentWithoutData, ZelvantoDataUnavailable, ValueError, ZelvantoUserException),
     r"^order_book_ids: expected at least one order_book_id, got \[\]$"),
    (dict(order_book_ids=()), (ZelvantoDataUnavailable,), r"^order_book_ids: .* got \(\)$"),
    (dict(start_date="20200110", end_date="20200106"), (ZelvantoDataUnavailable, ValueError),
     r"^start_date 2020-01-10 is after end_date 2020-01-06$"),
])
def test_clearer_errors_keep_the_plain_types(fake, leaf, change, caught, match):
    kw = dict(factor=leaf, order_book_ids=fake.ids[:2], start_date="20200106", end_date="20200110")
    with pytest.raises(caught[0], match=match) as info:
        execute_factor(**{**kw, **change})
    assert all(isinstance(info.value, kind) for kind in caught)
    assert fake.calls == []


@ROADS
@pytest.mark.parametrize("form", [tuple, np.array, pd.Series, pd.Index])
def test_id_sequences_are_taken_as_a_list(fake, leaf, form):
    ids = fake.ids[:3]
    expected = execute_factor(leaf, list(ids), "20200106", "20200110")
    got = execute_factor(leaf, form(ids), "20200106", "20200110")
    pd.testing.assert_frame_equal(got, expected)
    assert list(got.columns) == ids


# --------------------------------------------------------------------------------------------
# on the store: integer dates, unknown instruments

START, END = "2020-03-02", "2020-03-31"


@pytest.fixture(scope="module")
def stocks(korvane_store):
    import korvane

    return korvane.all_instruments("CS", date=END)["order_book_id"].tolist()[:4]


@ROADS
@pytest.mark.parametrize("start, end", [(20200302, 20200331), (np.int64(20200302), np.int32(20200331))])
def test_integer_dates_read_as_dates(stocks, leaf, start, end):
    expected = execute_factor(leaf, stocks, START, END)
    got = execute_factor(leaf, stocks, start, end)
    assert got.index[0] == pd.Timestamp(START) and got.index[-1] == pd.Timestamp(END)
    pd.testing.assert_frame_equal(got, expected)


FAR_ROADS = pytest.mark.parametrize("factor", [Factor("pe_ratio"), Factor("close"), Factor("close") * 1],
                                    ids=["lone-leaf", "full-close", "full"])


# A start or end of any year, of any type, answers as the data says: from the store's first day,
# up to its last; a day before 1677 or after 2262 is no label pandas compares at nanoseconds.
@FAR_ROADS
@pytest.mark.parametrize("start, end", [
    ("1600-01-01", END), ("0001-01-01", END), (datetime.date(1600, 1, 1), END), (16000101, END),
    ("January 1, 1600", END), (np.datetime64("1600-01-01"), END), (pd.Timestamp("1000-06-01 10:00").as_unit("s"), END),
    (START, "9999-12-31"), (START, 99991231), (START, datetime.datetime(2300, 1, 1, 10)),
])
def test_far_dates_answer_from_the_first_day_to_the_last(stocks, factor, start, end):
    near_start = "1900-01-01" if start != START else START
    near_end = "2100-01-01" if end != END else END
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")     # an end after the store's last day is moved to it, with a warning
        expected = execute_factor(factor, stocks, near_start, near_end)
        got = execute_factor(factor, stocks, start, end)
    assert len(expected) > 22
    pd.testing.assert_frame_equal(got, expected)


@ROADS
def test_unknown_ids_warned_beside_known_ones(stocks, leaf):
    expected = execute_factor(leaf, stocks, START, END)
    with pytest.warns(UserWarning, match=r"not instruments of the store.*'999998.XSHE', '000000.XSHG'$"):
        got = execute_factor(leaf, stocks + ["999998.XSHE", "000000.XSHG"], START, END)
    pd.testing.assert_frame_equal(got[stocks], expected, check_names=False)
    assert got.drop(columns=stocks, errors="ignore").isna().all().all()


@ROADS
def test_no_known_id_is_an_error(korvane_store, leaf):
    with pytest.raises(ValueError, match=r"^order_book_ids: none of them .*: '999998.XSHE', '000000.XSHG'$") as info:
        execute_factor(leaf, ["999998.XSHE", "000000.XSHG", "999998.XSHE"], START, END)
    assert isinstance(info.value, ZelvantoDataUnavailable)  # the store has nothing for them


def test_unknown_fixed_id_warned_like_a_requested_one(stocks):
    close = Factor("close")
    with pytest.warns(UserWarning, match=r"^FIX order_book_id: not instruments of the store, they get no "
                                         r"values: '999999.XSHG'$"):
        got = execute_factor(FIX(close, "999999.XSHG"), stocks, START, END)
    assert list(got.columns) == stocks and got.isna().all().all()
    with warnings.catch_warnings():  # a known fixed id warns nothing
        warnings.simplefilter("error")
        execute_factor(FIX(close, stocks[-1]), stocks[:2], START, END)


@pytest.mark.parametrize("factor, error, match", [
    (Factor(""), ArgumentWithoutData, r"^factor @2020-03-31 not available: the leaf Factor\(''\) has an empty"),
    (Factor("") + Factor("close"), ZelvantoDataUnavailable, r"^factor @2020-03-31 not available: .*empty"),
    (Factor(123), TypeError, r"^factor: the leaf Factor\(123\) has the field name 123 of type int"),
    (Factor(123) * Factor("close"), TypeError, r"^factor: the leaf Factor\(123\) "),
])
def test_leaf_field_names_are_named(stocks, factor, error, match):
    with pytest.raises(error, match=match):
        execute_factor(factor, stocks, START, END)


# A field name that is no string is refused before the request, named, and still as each error
# the client's request (and the column read of its answer) raises for it: None is refused there
# with ValueError, a number with TypeError, a tuple of names is looked up as one column (KeyError).
@pytest.mark.parametrize("name", [None, 42, 1.5, True, b"close", ("close",), ("open", "close")])
@pytest.mark.parametrize("road", [lambda leaf: leaf, lambda leaf: leaf + Factor("close")], ids=["lone-leaf", "full"])
def test_field_names_that_are_no_text_keep_the_client_errors(stocks, name, road):
    import re

    import korvane
    from zelvanto.exception import InvalidUserType

    with pytest.raises(Exception) as plain:
        korvane.get_factor(stocks, name, START, END, universe=None, expect_df=True)[name].unstack("order_book_id")
    leaf = Factor(name)
    with pytest.raises(type(plain.value), match=rf"^factor: the leaf {re.escape(repr(leaf))} has the field name "
                                                rf"{re.escape(repr(name))} of type {type(name).__name__}; field "
                                                r"names are strings such as 'close'$") as info:
        execute_factor(road(leaf), stocks, START, END)
    assert isinstance(info.value, InvalidUserType)


# Ids that name nothing: the lone leaf's one factor request refuses them as values (ValueError), the
# full road's list and member requests as types; the refusal is both.
@pytest.mark.parametrize("change", [dict(order_book_ids=None), dict(universe=300), dict(universe=["000300.XSHG"])])
def test_ids_that_name_nothing_keep_the_client_errors(stocks, change):
    import korvane

    kw = {"order_book_ids": stocks, "universe": None, **change}
    with pytest.raises(ValueError) as plain:
        korvane.get_factor(kw["order_book_ids"], "pe_ratio", START, END, universe=kw["universe"], expect_df=True)
    for leaf in (Factor("pe_ratio"), Factor("close")):
        with pytest.raises(type(plain.value), match=rf"^{next(iter(change))}: expected ") as info:
            execute_factor(leaf, start_date=START, end_date=END, **kw)
        assert isinstance(info.value, TypeError) and isinstance(info.value, ZelvantoUserException)


def test_start_after_the_last_session_is_named(stocks):
    import korvane

    last = pd.Timestamp(korvane.get_latest_trading_date())
    start = (last + pd.Timedelta(days=10)).strftime("%Y%m%d")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the end-date fallback's own warning
        with pytest.raises(ZelvantoDataUnavailable, match=r"^start_date .* is after the latest trading date"):
            execute_factor(MA(Factor("close"), 3), stocks, start, (last + pd.Timedelta(days=20)).strftime("%Y%m%d"))


def test_known_ids_give_no_warning(stocks):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        execute_factor(Factor("close"), stocks, START, END)


@pytest.mark.parametrize("build", [lambda f: MA(f, 2**31 - 1), lambda f: REF(f, 2**31 - 1),
                                   lambda f: REF(MA(f, 2**31 - 1), 2**31 - 1)])
def test_windows_longer_than_history_give_no_values(stocks, build):
    got = execute_factor(build(Factor("close")), stocks, START, END)
    assert got.shape == (22, len(stocks)) and got.isna().all().all()


class _NoContext:
    def __init__(self, *args, **kwargs):
        pass


class _Delegating:
    """A context that wraps the package's own and forwards every answer, recording what is asked."""
    asked = []

    def __init__(self, *args, **kwargs):
        object.__setattr__(self, "_inner", mirkalo.ThreadingMirkalo(*args, **kwargs))

    def __getattr__(self, name):
        _Delegating.asked.append(name)
        return getattr(self._inner, name)

    def __setattr__(self, name, value):
        setattr(self._inner, name, value)


# Mistakes only the full road meets: the context class, the fixed instruments, a span without a
# trading date. The type stays what the unchecked call raised; the text names the argument.
@pytest.mark.parametrize("change, error, match", [
    (dict(mirkalo_class=42), TypeError, r"^mirkalo_class: expected the execution context class .*got int 42$"),
    (dict(mirkalo_class=dict), TypeError, r"^mirkalo_class: .*got type <class 'dict'>$"),
    (dict(mirkalo_class=_NoContext), (MissingInterface, TypeError, AttributeError),
     r"^mirkalo_class: .*got type <class '.*_NoContext'>, whose context has no \['get_mask_for', "
     r"'get_factor_value', 'update'\]$"),
    (dict(factor=FIX(Factor("close"), 42)), TypeError,
     r"^FIX order_book_id: expected an order_book_id string such as '000001.XSHE', got int 42 in the factor "
     r"FIX\(Factor\('close'\), 42\)$"),
    (dict(start_date="20200307", end_date="20200308"), (ArgumentWithoutData, ZelvantoDataUnavailable),
     r"^price fields \['close', 'volume'\] not available from 2020-03-07 to 2020-03-08: start_date='20200307' to "
     r"end_date='20200308' holds no trading date"),
    (dict(factor=Factor("pe_ratio"), start_date="20200307", end_date="20200308"),
     (ArgumentWithoutData, ZelvantoDataUnavailable),
     r"^factor pe_ratio@2020-03-08 not available: start_date='20200307' to end_date='20200308' holds no trading"),
])
def test_full_road_mistakes_are_named(stocks, change, error, match):
    kw = dict(factor=Factor("close"), order_book_ids=stocks, start_date=START, end_date=END)
    kinds = error if isinstance(error, tuple) else (error,)
    with pytest.raises(kinds[0], match=match) as info:
        execute_factor(**{**kw, **change})
    assert all(isinstance(info.value, kind) for kind in kinds + (ZelvantoUserException,))


# A context class is judged by the context it builds: one that forwards its answers to a wrapped
# context (to count or log what the walk asks) gives the package's own values.
@pytest.mark.parametrize("factor", [Factor("close"), MA(Factor("close"), 3), REF(Factor("close"), 1),
                                    EMA_CN(Factor("close"), 5)])
def test_a_delegating_context_class_is_accepted(stocks, factor):
    del _Delegating.asked[:]
    expected = execute_factor(factor, stocks, START, END)
    got = execute_factor(factor, stocks, START, END, mirkalo_class=_Delegating)
    pd.testing.assert_frame_equal(got, expected)
    assert {"get_mask_for", "get_factor_value"} <= set(_Delegating.asked)


class _Client:
    """The store behind a client of the user's: the store's own reads stand down."""

    def __getattr__(self, name):
        import korvane
        return getattr(korvane, name)


# A zoned date is read as the data client reads it (a midnight of its own zone as that date, another
# time at its Shanghai time), on the store's own read and through a client of the user's alike, and
# on both roads: the lone leaf passes it to the client, the full road reads it by the same rule.
@pytest.mark.parametrize("factor", [Factor("pe_ratio"), Factor("pe_ratio") * 1, Factor("close")],
                         ids=["lone-leaf", "full", "full-close"])
@pytest.mark.parametrize("client", ["store", "user's client"])
@pytest.mark.parametrize("start, end, naive_start", [
    (pd.Timestamp("2020-03-02", tz="Asia/Shanghai"), pd.Timestamp("2020-03-31", tz="Asia/Shanghai"), START),
    (datetime.datetime(2020, 3, 2, 1, tzinfo=datetime.timezone.utc), "2020-03-31", START),
    ("2020-03-02", pd.Timestamp("2020-03-31 12:00", tz="UTC"), START),
    # east of Shanghai: midnights on their own dates (the day before in Shanghai), Sydney in summer time
    (pd.Timestamp("2020-03-03", tz="Asia/Tokyo"), pd.Timestamp("2020-03-31", tz="Australia/Sydney"), "2020-03-03"),
    # a Tokyo time just after midnight is the evening before in Shanghai
    (pd.Timestamp("2020-03-03 00:30", tz="Asia/Tokyo"), pd.Timestamp("2020-03-31", tz="Asia/Tokyo"), START),
])
def test_zoned_dates_read_as_naive_on_both_roads(stocks, monkeypatch, factor, client, start, end, naive_start):
    from zelvanto.engine_v2 import narveth

    if client != "store":
        monkeypatch.setattr(narveth, "korvane", _Client())
    expected = execute_factor(factor, stocks, naive_start, END)
    got = execute_factor(factor, stocks, start, end)
    assert len(expected) == (22 if naive_start == START else 21)
    pd.testing.assert_frame_equal(got, expected)
