"""A date text has one date everywhere: every date argument of korvane, the analysis data source,
talmerin and execute_factor reads a text by korvane's one reading, and answers for it as for the
day written plainly, or refuses it as korvane does, naming the argument and the value."""
import numpy as np
import pandas as pd
import pytest

import korvane
from korvane._dates import to_timestamp
from zelvanto import Factor, execute_factor
from zelvanto.analysis import talmerin
from zelvanto.analysis.sorvinel import Sorvinel

DAY = "2020-03-04"        # a Wednesday, a trading day of the synthetic store
INDEX = "000300.XSHG"

# Each text and the day it names, worked out by hand (None: refused); the zone after a time is
# read as an imported file's.
TEXTS = [
    (DAY, DAY),
    ("2020-03-03 20:00:00 UTC-05:00", DAY),           # five hours behind UTC: 09:00 in Shanghai
    ("2020-03-04 20:00:00 GMT+09:00", DAY),           # 19:00 in Shanghai
    ("2020-03-04 16:00:00 Asia/Tokyo", DAY),
    ("2020-03-03 11:00:00 America/New_York", DAY),    # 16:00 UTC, midnight in Shanghai
    ("2020-03-04 00:00:00 America/New_York", DAY),    # a midnight of its own zone
    ("2020-03-04 10:00:00 UTC+8", None),              # hours alone: ISO and POSIX read it opposite ways
    ("2020-03-04 10:00:00 EST", None),                # an abbreviation, as a file's JST
    ("0000-03-04", None),                             # pandas reads year 0
    # the forms a file takes, and every other form pandas reads whose day and month cannot be swapped
    ("2020/3/4", DAY),
    ("\t2020-03-04\r", DAY),                          # a spreadsheet's tab, a carriage return
    ("\u30002020/3/4\u3000", DAY),                     # full-width spaces
    ("2020.03.04", DAY),
    ("Mar 4 2020", DAY),
    ("4 Mar 2020", DAY),
    ("Wednesday, March 4, 2020", DAY),
    ("Mar 4 2020 10:00 UTC", DAY),                    # 18:00 in Shanghai
    ("Mar 3 2020 20:00:00 UTC-05:00", DAY),           # the zone read as after a file's time
    ("Mar 4 2020 10:00:00 EST", None),                # an abbreviation, whatever the form before it
    ("04/03/2020", None),                             # 4 March to some, 3 April to others
    ("4/3/2020", None),
    ("04-03-2020", None),
    ("04.03.2020 10:00", None),
    ("200304", None),                                 # a vendor's YYMMDD; pandas reads 2004-03-20
    ("Mar 4 20", None),                               # pandas reads the year 2020, a reader may mean 2004
    ("Mar 4 0020", None),                             # pandas reads the year 2020
    ("someday", None),
    (np.datetime64("10000-01-01"), None),             # not a text, but past pandas' reading of one
]


@pytest.fixture(scope="module")
def ids(korvane_store):
    return korvane.all_instruments("CS")["order_book_id"].tolist()[:4]


# reader name -> (the argument a refusal names, the call on a date)
READERS = {
    "korvane.get_trading_dates": ("start_date", lambda ids, d: korvane.get_trading_dates(d, "2020-03-31")),
    "korvane.get_previous_trading_date": ("date", lambda ids, d: korvane.get_previous_trading_date(d)),
    "korvane.get_next_trading_date": ("date", lambda ids, d: korvane.get_next_trading_date(d)),
    "korvane.trading_date_offset": ("date", lambda ids, d: korvane.trading_date_offset(d, 2)),
    "korvane.all_instruments": ("date", lambda ids, d: korvane.all_instruments("CS", date=d)),
    "korvane.get_price": ("end_date", lambda ids, d: korvane.get_price(ids, "2020-03-02", d, fields="close")),
    "korvane.get_price_change_rate": ("start_date", lambda ids, d: korvane.get_price_change_rate(ids, d, "2020-03-10")),
    "korvane.get_factor": ("start_date", lambda ids, d: korvane.get_factor(ids, "pe_ratio", d, "2020-03-06")),
    "korvane.index_components": ("date", lambda ids, d: korvane.index_components(INDEX, d)),
    "korvane.get_instrument_industry": ("date", lambda ids, d: korvane.get_instrument_industry(ids, date=d)),
    "korvane.get_style_factor_exposure": ("end_date", lambda ids, d: korvane.get_style_factor_exposure(
        ids, "2020-03-02", d)),
    "Sorvinel.get_trading_dates": ("start_date", lambda ids, d: Sorvinel.get_trading_dates(d, "2020-03-31")),
    "Sorvinel.is_st_stock": ("date", lambda ids, d: Sorvinel.is_st_stock(ids, d)),
    "Sorvinel.get_close_price": ("end_date", lambda ids, d: Sorvinel.get_close_price(ids, "2020-03-02", d)),
    "Sorvinel.is_new_stock": ("date", lambda ids, d: Sorvinel.is_new_stock(ids[0], d)),
    "Sorvinel.is_suspended": ("date", lambda ids, d: Sorvinel.is_suspended(ids, d)),
    "Sorvinel.get_industry_tag": ("date", lambda ids, d: Sorvinel().get_industry_tag(ids, d)),
    "Sorvinel.get_price_change_rate": ("start_date", lambda ids, d: Sorvinel.get_price_change_rate(
        ids, d, "2020-03-10")),
    "Sorvinel.get_combined_index_components": ("start_date", lambda ids, d: Sorvinel.get_combined_index_components(
        INDEX, d, "2020-04-30")),
    "Sorvinel.get_style_factor": ("date", lambda ids, d: Sorvinel.get_style_factor(ids, d, None)),
    "Sorvinel.get_market_cap": ("date", lambda ids, d: Sorvinel.get_market_cap(ids, d)),
    "talmerin._get_listed_date_mask_series": ("trading_dates", lambda ids, d: talmerin._get_listed_date_mask_series(
        ids, ["2020-03-02", d])),
    "talmerin._load_industry_data": ("dates", lambda ids, d: talmerin._load_industry_data(ids, ["2020-03-02", d])),
    # the lone non-pricing leaf passes its dates to korvane as given; the full road reads them itself
    "execute_factor lone leaf": ("start_date", lambda ids, d: execute_factor(Factor("pe_ratio"), ids, d, "2020-03-10")),
    "execute_factor lone leaf, end": ("end_date", lambda ids, d: execute_factor(Factor("pe_ratio"), ids, "2020-03-02",
                                                                                 d)),
    "execute_factor full road": ("start_date", lambda ids, d: execute_factor(Factor("close"), ids, d, "2020-03-10")),
    "execute_factor full road, end": ("end_date", lambda ids, d: execute_factor(Factor("close") / Factor("open"), ids,
                                                                                 "2020-03-02", d)),
}


def _assert_same(got, expected):
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(got, expected)
    elif isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected)
    elif isinstance(expected, pd.Index):
        pd.testing.assert_index_equal(got, expected)
    else:
        np.testing.assert_equal(got, expected)


@pytest.mark.parametrize("text, day", TEXTS, ids=[str(t) for t, _ in TEXTS])
@pytest.mark.parametrize("reader", READERS)
def test_a_date_text_has_one_date_everywhere(ids, reader, text, day):
    argument, call = READERS[reader]
    if day is not None:
        assert to_timestamp(text) == pd.Timestamp(day)
        _assert_same(call(ids, text), call(ids, day))
        return
    with pytest.raises(ValueError) as own:
        to_timestamp(text, argument)
    with pytest.raises((ValueError, TypeError)) as refused:
        call(ids, text)
    # korvane's own refusal, naming the argument and the value with its reason
    reasons = ("its zone ", "its day and month can be swapped", "its year is not written with four digits",
               "pandas reads its year 0020 as 2020", "pandas' Timestamp does not read it",
               "a date in digits alone is YYYYMMDD, eight of them")
    assert (str(own.value).startswith(tuple(f"{argument}: cannot read {text!r} as a date: {r}" for r in reasons))
            or str(own.value) == f"{argument}: {text!r} reads as a date outside the years 1 to 9999")
    assert str(own.value) in str(refused.value)


# korvane answers a span whose start is a time on the end's day; the engine's own check on the
# lone leaf's road reads the dates so, and refuses only what korvane refuses.
@pytest.mark.parametrize("start", ["2020-03-04 10:00:00 UTC+08:00", "2020-03-04 10:00", "2020-03-03 20:00:00 UTC-05:00",
                                   pd.Timestamp("2020-03-04 10:00")])
def test_the_lone_leaf_road_refuses_only_what_korvane_refuses(ids, start):
    expected = korvane.get_factor(ids, "pe_ratio", start, DAY)["pe_ratio"].unstack("order_book_id")
    pd.testing.assert_frame_equal(execute_factor(Factor("pe_ratio"), ids, start, DAY), expected)


# talmerin's readers take lists of trading dates, labels they keep (a time too): pandas reads an
# integer there as nanoseconds since 1970
LABEL_READERS = [r for r in READERS if r.startswith("talmerin.")]


# A date with a time of day is its day, whatever type carries the time: on both roads of
# execute_factor alike, so a factor covers the same days whichever road it takes.
@pytest.mark.parametrize("when", ["2020-03-04 10:00:00", pd.Timestamp("2020-03-04 10:00").to_pydatetime(),
                                  pd.Timestamp("2020-03-04 10:00"), np.datetime64("2020-03-04T10:00")],
                         ids=["text", "datetime", "Timestamp", "datetime64"])
@pytest.mark.parametrize("reader", [r for r in READERS if r not in LABEL_READERS])
def test_a_time_of_day_is_read_as_its_day(ids, reader, when):
    _, call = READERS[reader]
    _assert_same(call(ids, when), call(ids, DAY))


def _answer(call, ids, d):
    try:
        return call(ids, d)
    except Exception as exc:
        return type(exc), str(exc)


# A date of the years 1 to 999, before any data as 1900 is, answers as 1900 does, or is refused as
# 1900 is, naming the same argument with the value written (never a value the caller did not write).
@pytest.mark.parametrize("reader, far", [(r, far) for r in READERS for far in ["0999-12-31", "0001-01-01"]])
def test_years_1_to_999_answer_as_a_date_before_the_data(ids, reader, far):
    _, call = READERS[reader]
    near = "1900-01-01"
    want, got = _answer(call, ids, near), _answer(call, ids, far)
    if isinstance(want, tuple) and isinstance(want[0], type):
        assert got[0] is want[0]
        shown = {repr(near): repr(far), str(near): str(far), "1900-01-01": str(to_timestamp(far).date()).zfill(10)}
        for written, meant in shown.items():
            want = (want[0], want[1].replace(written, meant))
        assert got[1] == want[1], got[1]
    elif reader in LABEL_READERS:       # the same values, the date written standing as its label
        np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())
        near_day, far_day = to_timestamp(near), to_timestamp(far)
        assert list(got.index) == [(far_day if d == near_day else d, i) for d, i in want.index]
    else:
        _assert_same(got, want)


# An integer date has eight digits: fewer are more often a vendor's YYMMDD (200107) than a year
# before 1000, so every reader that takes an integer refuses them by name, with the way to write
# such a year.
@pytest.mark.parametrize("number", [200304, 9991231, 10101, np.int64(200304)], ids=repr)
@pytest.mark.parametrize("reader", [r for r in READERS if r not in LABEL_READERS])
def test_integers_of_fewer_than_eight_digits_are_refused_by_name(ids, reader, number):
    argument, call = READERS[reader]
    with pytest.raises((ValueError, TypeError)) as refused:
        call(ids, number)
    assert (f"{argument}={number!r}: an integer date is YYYYMMDD with eight digits (20200107); write a date "
            f"before the year 1000 as a text, such as '0999-12-31'") in str(refused.value)


@pytest.mark.parametrize("text, number", [("0999-12-31", 9991231), ("0001-01-01", 10101), ("2020-03-04", 20200304)])
@pytest.mark.parametrize("command", ["get_st_days", "get_suspended_days", "__internal__index_components"])
def test_ensure_date_int_gives_what_the_client_reads(ids, command, text, number):
    from korvane.validators import ensure_date_int

    first = INDEX if command.endswith("index_components") else ids
    client = korvane.client.get_client()
    made = ensure_date_int(text)
    assert made == number
    assert client.execute(command, first, made, made) == client.execute(command, first, text, text)
    if number < 10_000_000:         # the same number written by a caller is refused
        with pytest.raises(ValueError, match=rf"^start_date={number}: an integer date is YYYYMMDD"):
            client.execute(command, first, number, made)


@pytest.fixture(scope="module")
def pe_frame(korvane_store):
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    return korvane.get_factor(ids, "pe_ratio", "2020-01-02", "2020-06-30")["pe_ratio"].unstack("order_book_id")


def _analysis(frame, **dates):
    import logging
    import warnings

    from zelvanto.analysis import dorvish

    logging.disable(logging.CRITICAL)       # a line for every skipped date
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = dorvish.factor_analysis(frame, Sorvinel(), 5, **{"end_date": "2020-12-31", **dates})
    finally:
        logging.disable(logging.NOTSET)
    return result.ic, result.total_return


# factor_analysis reads its start and end dates by the same reading: the day written plainly, or
# korvane's refusal naming the argument and the value.
@pytest.mark.parametrize("text, day", [(t, d) for t, d in TEXTS if isinstance(t, str) and any(c in t for c in ("Mar", ".", "\t", "/"))])
@pytest.mark.parametrize("argument", ["start_date", "end_date"])
def test_factor_analysis_reads_a_date_text_as_korvane_does(pe_frame, argument, text, day):
    if day is not None:
        for got, want in zip(_analysis(pe_frame, **{argument: text}), _analysis(pe_frame, **{argument: day})):
            pd.testing.assert_series_equal(got, want)
        return
    with pytest.raises(ValueError) as own:
        to_timestamp(text, argument)
    with pytest.raises(ValueError) as refused:
        _analysis(pe_frame, **{argument: text})
    assert str(own.value) in str(refused.value)
