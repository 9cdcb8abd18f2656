"""One-call analysis: inputs it cannot use are refused with the argument and the cause named."""
import datetime
import re
import logging

import numpy as np
import pandas as pd
import pytest

import dorvish_support as support
from dorvish_support import market, run  # noqa: F401 - the shared fixture and runner
import zelvanto.analysis.dorvish as dv
import zelvanto.analysis.sorvinel as sorvinel
from reference.dorvish_ref import assert_same_result
from zelvanto.exception import InvalidArgument, InvalidUserArgument, ZelvantoUserException


def _frame(f, **_):
    return f


def _duplicate_dates(f, **_):
    return pd.concat([f.iloc[:3], f.iloc[2:]])


def _text_column(f, **_):
    f = f.copy()
    f["S03"] = "x"
    return f


def _duplicate_column(f, **_):
    return pd.concat([f, f[["S01"]]], axis=1)


def _no_industry(f, market):
    market.industry.clear()
    return f


# `early`: refused before any date is looked at (no pool, filter or industry request)
@pytest.mark.parametrize("make, kw, exc, fragment, early", [
    (lambda f, **_: f.iloc[:0], {}, (ValueError, IndexError, ZelvantoUserException),
     r"^full_factor_value is empty \(0 dates x 12 instruments\)", True),
    (lambda f, **_: f.iloc[:, :0], {}, ValueError, r"^full_factor_value is empty \(80 dates x 0 instruments\)", True),
    (lambda f, **_: f.to_numpy(), {}, (TypeError, AttributeError, ZelvantoUserException),
     r"^full_factor_value: expected a pandas DataFrame .* got ndarray",
     True),
    (_text_column, {}, TypeError,
     r"^full_factor_value: factor values must be numbers, column 'S03' has dtype (object|str)", True),
    (_duplicate_column, {}, ValueError, r"^full_factor_value: duplicate order_book_id columns \['S01'\]", True),
    (_duplicate_dates, {}, ValueError, r"^full_factor_value: the date 2020-01-08 00:00:00 appears more than once",
     True),
    (_frame, {"quantile": 10 ** 6}, ZelvantoUserException,
     r"^can not cut factor value to 1000000 quantiles: quantile=1000000 is far above the most stocks with a "
     r"factor value on any analysis date \(12\), and its group tables for 15 analysis dates would not fit", True),
    (_frame, {"quantile": 0}, ZelvantoUserException,
     r"^can not cut factor value to 0 quantiles: quantile must be at least 1", True),
    (_frame, {"quantile": 2.5}, TypeError, r"^quantile must be an integer number of groups, got 2.5", True),
    (_frame, {"quantile": True}, TypeError, r"^quantile must be an integer number of groups, got True", True),
    (_frame, {"benchmark": "NOPE"}, InvalidUserArgument,
     r"^daily return @ 2020-04-21 00:00:00 is missing! benchmark 'NOPE': the data source has no close prices for it "
     r"up to 2020-04-21$", False),
    (_frame, {"benchmark": "NOPE", "start_date": "20200102"}, InvalidUserArgument,
     r"^daily return @ 2020-04-21 00:00:00 is missing! benchmark 'NOPE': the data source has no close prices for it "
     r"from 20200102 to 2020-04-21$", False),
    (_frame, {"universe": "NOPE"}, InvalidUserArgument,
     r"^universe 'NOPE': the data source has no member list for it on any analysis date from 2020-01-07 to", False),
    (_no_industry, {}, ZelvantoUserException,
     r"^industry classification is missing: no stock has an industry tag on any analysis date from 2020-01-07 to "
     r"2020-04-14 \(the industry table of the data source is missing or empty\)", False),
])
def test_bad_inputs_name_the_cause(market, caplog, make, kw, exc, fragment, early):
    factor = make(support.factor_frame(market), market=market)
    kinds = exc if isinstance(exc, tuple) else (exc,)
    with caplog.at_level(logging.WARNING), pytest.raises(kinds[0], match=fragment) as caught:
        run(market, factor, **kw)
    # a clearer error is still the type the unchecked code raised there, and the package's user error
    assert all(isinstance(caught.value, kind) for kind in kinds + (ZelvantoUserException,))
    if early:
        assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
        assert not {"index_components", "is_suspended", "get_industry_tag"} & set(market.names())


# The dates skipped on the way to the error are still told, each once, before it.
@pytest.mark.parametrize("make, kw, warning", [
    (_frame, {"universe": "NOPE"}, "has None pool stocks at {} for universe=NOPE"),
    (_no_industry, {}, "{:%Y-%m-%d}行业分类数据缺失"),
])
def test_held_warnings_are_logged_before_the_error_they_were_held_for(market, caplog, make, kw, warning):
    factor = make(support.factor_frame(market), market=market)
    with caplog.at_level(logging.WARNING), pytest.raises(ZelvantoUserException):
        run(market, factor, **kw)
    dates = market.dates[1:76:5]  # the 15 analysis dates
    assert [r.getMessage() for r in caplog.records] == [warning.format(d) for d in dates]


def test_unknown_benchmark_is_told_apart_from_prices_that_stop_early(market):
    factor = support.factor_frame(market)
    market.close["BM"] = 100.0
    market.close.loc[market.dates[-10]:, "BM"] = np.nan  # known, but its prices stop early
    market.get_close_price = (lambda orig: lambda ids, s, e: orig(ids, s, e).dropna(how="all"))(
        market.get_close_price)
    with pytest.raises(ZelvantoUserException, match=r"^daily return @ .* is missing!$"):
        run(market, factor, benchmark="BM")


def test_dates_out_of_order_are_analysed_in_date_order(market):
    factor = support.factor_frame(market, signal=0.5)
    ordered = run(market, factor.copy())
    shuffled = factor.sample(frac=1.0, random_state=3)
    before = shuffled.copy()
    r = run(market, shuffled)
    pd.testing.assert_series_equal(r.ic, ordered.ic)
    pd.testing.assert_series_equal(r.total_return, ordered.total_return)
    pd.testing.assert_frame_equal(shuffled, before)  # the caller's row order is kept


def test_held_warnings_are_logged_once_a_date_has_members(market, caplog):
    # an index whose compositions start on the fourth analysis date: the earlier dates warn as usual
    start = market.dates[21]
    market.members = lambda d: list(market.ids) if d >= start else None
    with caplog.at_level(logging.WARNING):
        r = run(market, universe="IDX")
    warned = [x.getMessage() for x in caplog.records]
    assert warned == ["has None pool stocks at {} for universe=IDX".format(d) for d in market.dates[[1, 6, 11, 16]]]
    assert r.ic.index[0] == start


@pytest.fixture
def store_without_industries(tmp_path, korvane_store):
    import duckdb
    import korvane

    path = korvane.build_demo_store(tmp_path / "bare.duckdb", n_instruments=12, start="2020-01-01",
                                    end="2020-06-30", seed=2)
    con = duckdb.connect(str(path))
    con.execute("DELETE FROM industry")
    con.close()
    korvane.init(path)
    yield path
    korvane.init(korvane_store)


def test_store_without_industry_table(store_without_industries, caplog):
    import korvane
    from zelvanto.analysis.sorvinel import Sorvinel

    ids = korvane.all_instruments("CS").order_book_id.tolist()
    dates = korvane.get_trading_dates("2020-01-01", "2020-06-30")
    factor = pd.DataFrame(np.random.default_rng(0).normal(size=(len(dates), len(ids))), index=dates, columns=ids)
    with caplog.at_level(logging.WARNING), pytest.raises(ZelvantoUserException,
                                                         match="^industry classification is missing"):
        dv.factor_analysis(factor, Sorvinel(), 5, end_date="20200630")
    warned = [r.getMessage() for r in caplog.records if "行业分类数据缺失" in r.getMessage()]
    assert len(warned) > 10 and len(set(warned)) == len(warned)


def test_unknown_benchmark_on_the_store(korvane_store):
    import korvane
    from zelvanto.analysis.sorvinel import Sorvinel

    ids = korvane.all_instruments("CS").order_book_id.tolist()
    dates = korvane.get_trading_dates("2020-07-01", "2020-12-31")
    factor = pd.DataFrame(np.random.default_rng(1).normal(size=(len(dates), len(ids))), index=dates, columns=ids)
    with pytest.raises(ZelvantoUserException,
                       match=r"^daily return @ .* is missing! benchmark 'NOPE.XSHG': the data source has no close prices"):
        dv.factor_analysis(factor, Sorvinel(), 20, end_date="20201231", benchmark="NOPE.XSHG")


def test_style_start_on_the_store_is_the_first_day_it_holds_every_style(korvane_store):
    # the store's styles start as their windows fill: the message names the day all have started
    import korvane
    from zelvanto.analysis.sorvinel import Sorvinel

    ids = korvane.all_instruments("CS").order_book_id.tolist()
    exposures = korvane.get_style_factor_exposure(ids, "2019-01-01", "2019-12-31")
    held = exposures.notna().groupby(level="date").any().all(axis=1)
    first = held.index[held.to_numpy()][0]
    dates = korvane.get_trading_dates("2019-01-02", "2019-03-29")
    factor = pd.DataFrame(np.random.default_rng(1).normal(size=(len(dates), len(ids))), index=dates, columns=ids)
    with pytest.raises(ValueError, match=r"; the data source holds every style asked for from {:%Y-%m-%d}: ".format(first)):
        dv.factor_analysis(factor, Sorvinel(), 5, end_date="20190329", neutralization="style", include_new=True)


@pytest.mark.parametrize("kw", [{"benchmark": "NOPE"}, {"universe": "NOPE"}])
def test_unknown_names_are_caught_as_user_errors_and_bad_values(market, kw):
    with pytest.raises(ZelvantoUserException) as caught:
        run(market, **kw)
    assert isinstance(caught.value, InvalidArgument) and isinstance(caught.value, ValueError)


def _index_as(kind):
    def make(f, **_):
        f = f.copy()
        f.index = {"range": pd.RangeIndex(len(f)), "text": f.index.strftime("%Y-%m-%d"),
                   "date": [d.date() for d in f.index]}[kind]
        return f
    return make


def _unknown_columns(f, **_):
    return f.set_axis(["X{:02d}".format(i) for i in range(f.shape[1])], axis=1)


# Mistakes named before any date is analysed: the argument, its value and the cause.
@pytest.mark.parametrize("make, kw, exc, fragment", [
    (_index_as("range"), {}, TypeError,
     r"^full_factor_value: the index must hold the dates \(a pandas DatetimeIndex\), got RangeIndex whose first label "
     r"is 0 \(int\)"),
    (_index_as("text"), {}, TypeError, r"^full_factor_value: the index .* got Index whose first label is '2020-01-06' "
                                       r"\(str\); convert it with pd.to_datetime"),
    (_index_as("date"), {}, TypeError, r"got Index whose first label is datetime.date\(2020, 1, 6\) \(date\)"),
    (_frame, {"interval": "1w"}, TypeError, r"^interval must be an integer number of trading days .* got '1w'"),
    (_frame, {"interval": "5"}, TypeError, r"^interval must be an integer .* got '5'"),
    (_frame, {"interval": None}, TypeError, r"^interval must be an integer .* got None"),
    (_frame, {"interval": 2.5}, TypeError, r"^interval must be an integer .* got 2.5"),
    (_frame, {"shift": 2.5}, TypeError, r"^shift must be an integer number of rows to lag the factor by, got 2.5"),
    (_frame, {"shift": -1}, InvalidUserArgument, r"^shift=-1: the factor values are lagged by 0 or more rows"),
    (_frame, {"shift": 10 ** 6}, (InvalidUserArgument, IndexError),
     r"^shift=1000000: the lag is not smaller than the 80 dates of full_factor_value"),
    (_frame, {"shift": 80}, (InvalidUserArgument, IndexError), r"^shift=80: the lag is not smaller than the 80 dates"),
    (_unknown_columns, {}, ZelvantoUserException,
     r"^full_factor_value has 12 of 12 columns that are no known "
     r"order_book_id: \['X00', 'X01', .*'X09'\] \.\.\.$"),
])
def test_mistakes_are_named(market, make, kw, exc, fragment):
    factor = make(support.factor_frame(market), market=market)
    kinds = exc if isinstance(exc, tuple) else (exc,)
    with pytest.raises(kinds[0], match=fragment) as caught:
        run(market, factor, **kw)
    assert all(isinstance(caught.value, kind) for kind in kinds + (ZelvantoUserException,))
    assert not {"index_components", "is_suspended", "get_industry_tag"} & set(market.names())


@pytest.mark.parametrize("neutralization, table, fragment", [
    ("style", "style", r"^style factors are missing: neutralization='style' needs the style exposures \(all styles\) "
                       r"and the data source has none on 15 analysis dates from 2020-01-07 to"),
    (("style", ["size"]), "style", r"^style factors are missing: .* exposures \['size'\]"),
    ("market", "cap", r"^market capitalisation is missing: neutralization='market' needs it"),
])
def test_neutralisation_data_missing_on_every_date_is_named(market, neutralization, table, fragment):
    if table == "style":
        market.style = None
    else:
        market.cap = market.cap * np.nan
    with pytest.raises(ZelvantoUserException, match=fragment):
        run(market, neutralization=neutralization)


def test_quantile_above_every_pool_cuts_with_empty_groups(market):
    # 12 stocks, 13 groups: every stock is a group of its own and one label stays empty each date
    factor = support.factor_frame(market, signal=0.5)
    r = run(market, factor.copy(), quantile=13)
    five = run(market, factor.copy(), quantile=5)
    assert len(r.ic) == len(five.ic) > 10
    pd.testing.assert_series_equal(r.ic, five.ic)
    labels = ["q{}".format(i) for i in range(13)]
    expected = pd.qcut(pd.Series(np.arange(1.0, 13.0)), 13, labels).unique().tolist()
    assert sorted(r.quantile_factor_returns.index) == sorted(expected) and len(expected) == 12


def test_quantile_above_a_small_pool(market, monkeypatch):
    # the case: four stocks, six groups
    small = support.Market(n=4)
    small.previous = small.dates[-1]
    import zelvanto.analysis.dorvish as dv
    monkeypatch.setattr(dv, "korvane", small.client())
    r = run(small, support.factor_frame(small), quantile=6, winzorization="none")
    assert len(r.ic) > 10 and r.ic.notna().all()
    assert 0 < len(r.quantile_factor_returns.index) < 6


def test_held_warnings_are_logged_before_an_error(market, caplog):
    calls = []
    original = market.get_industry_tag

    def tags(ids, date):
        calls.append(date)
        if len(calls) > 5:
            raise RuntimeError("industry table went away")
        return original([], date)

    market.get_industry_tag = tags
    with caplog.at_level(logging.WARNING), pytest.raises(RuntimeError, match="industry table went away"):
        run(market)
    warned = [x.getMessage() for x in caplog.records if x.levelno >= logging.WARNING]
    assert warned == ["{:%Y-%m-%d}行业分类数据缺失".format(d) for d in calls[:5]]


def test_quantile_above_the_pool_on_the_store(korvane_store):
    import korvane
    from zelvanto.analysis.sorvinel import Sorvinel

    ids = korvane.all_instruments("CS").order_book_id.tolist()[:4]
    dates = korvane.get_trading_dates("2020-07-01", "2020-12-31")
    factor = pd.DataFrame(np.random.default_rng(3).normal(size=(len(dates), 4)), index=dates, columns=ids)
    six = dv.factor_analysis(factor.copy(), Sorvinel(), 1, quantile=6, end_date="20201231")
    two = dv.factor_analysis(factor.copy(), Sorvinel(), 1, quantile=2, end_date="20201231")
    assert len(six.ic) > 50
    pd.testing.assert_series_equal(six.ic, two.ic)
    assert 2 < len(six.quantile_factor_returns.index) < 6


def _other_vendor(ids, share):
    """The first `share` of the ids as another vendor names them ('000001.SZ'; 'X03' for 'S03')."""
    n = int(len(ids) * share)
    rename = lambda i: i.replace(".XSHE", ".SZ").replace(".XSHG", ".SH") if "." in i else "X" + i[1:]  # noqa: E731
    return [rename(i) if k < n else i for k, i in enumerate(ids)]


@pytest.mark.parametrize("road", ["data source", "store"])
def test_columns_of_unknown_ids_are_named_once_and_left_out(request, caplog, road):
    # half the columns under another vendor's ids: the other half is analysed as before, and the
    # analysis says so once, on its own channel (a warning record of the root logger)
    if road == "data source":
        market = request.getfixturevalue("market")
        factor = support.factor_frame(market, signal=0.5)
        analyse = lambda f: run(market, f)  # noqa: E731
    else:
        import korvane
        from zelvanto.analysis.sorvinel import Sorvinel
        request.getfixturevalue("korvane_store")
        ids = korvane.all_instruments("CS").order_book_id.tolist()[:16]
        dates = korvane.get_trading_dates("2020-07-01", "2020-12-31")
        factor = pd.DataFrame(np.random.default_rng(5).normal(size=(len(dates), len(ids))), index=dates, columns=ids)
        analyse = lambda f: dv.factor_analysis(f, Sorvinel(), 5, end_date="20201231")  # noqa: E731
    renamed = factor.set_axis(_other_vendor(list(factor.columns), 0.5), axis=1)
    unknown = [c for c in renamed.columns if c not in factor.columns]
    with caplog.at_level(logging.WARNING):
        whole = analyse(renamed.copy())
    told = [r for r in caplog.records if "no known order_book_id" in r.getMessage()]
    assert len(told) == 1 and told[0].name == "root" and told[0].levelno == logging.WARNING
    assert told[0].getMessage() == ("full_factor_value has {} of {} columns that are no known order_book_id: {}; "
                                    "they are left out of the analysis".format(len(unknown), factor.shape[1], unknown))
    caplog.clear()
    with caplog.at_level(logging.WARNING):
        known = analyse(renamed[[c for c in renamed.columns if c not in unknown]].copy())
    assert not [r for r in caplog.records if "no known order_book_id" in r.getMessage()]
    assert whole.ic.notna().sum() > 5
    pd.testing.assert_series_equal(whole.ic, known.ic)


@pytest.mark.parametrize("foreign", [[], ["000001.SZ"]], ids=["not yet listed", "with an unknown id"])
def test_stocks_not_yet_listed_are_named_as_such(korvane_store, caplog, foreign):
    # the store lists stocks with the listing date 2999-12-31: a whole-market frame holds them as
    # columns without values; they are told apart from ids the store does not know, and only
    # those are a warning (every whole-market run holds stocks not yet listed)
    import warnings

    import korvane
    from zelvanto.analysis.sorvinel import Sorvinel

    stocks = korvane.all_instruments("CS")
    unlisted = stocks.order_book_id[stocks.listed_date == "2999-12-31"].tolist()
    assert unlisted
    ids = stocks.order_book_id[stocks.listed_date < "2019-01-01"].tolist()[:12]
    dates = korvane.get_trading_dates("2020-07-01", "2020-12-31")
    factor = pd.DataFrame(np.random.default_rng(5).normal(size=(len(dates), len(ids))), index=dates, columns=ids)
    whole = pd.concat([factor, pd.DataFrame(np.nan, index=dates, columns=unlisted + foreign)], axis=1)
    with warnings.catch_warnings(), caplog.at_level(logging.INFO):
        warnings.simplefilter("error")
        got = dv.factor_analysis(whole.copy(), Sorvinel(), 5, end_date="20201231")
    told = [r for r in caplog.records if "full_factor_value has" in r.getMessage()]
    assert {r.name for r in told} == {"root"}
    expected = [(logging.INFO, "{} of {} columns that are stocks not yet listed: {}".format(
        len(unlisted), whole.shape[1], unlisted))]
    if foreign:
        expected.insert(0, (logging.WARNING, "{} of {} columns that are no known order_book_id: {}".format(
            len(foreign), whole.shape[1], foreign)))
    assert [(r.levelno, r.getMessage()) for r in told] == [
        (level, "full_factor_value has " + text + "; they are left out of the analysis") for level, text in expected]
    pd.testing.assert_series_equal(got.ic, dv.factor_analysis(factor.copy(), Sorvinel(), 5, end_date="20201231").ic)


# The start date reaches only the price requests and the messages: a zoned one is the data
# client's to read as written (a midnight of its own zone that date, another time at its Shanghai
# time), on the store road and on a subclass's road; an integer is YYYYMMDD.
@pytest.mark.parametrize("general", [False, True], ids=["store road", "subclass"])
@pytest.mark.parametrize("start, naive_start", [
    (pd.Timestamp("2020-07-01", tz="Asia/Shanghai"), "2020-07-01"),
    (datetime.datetime(2020, 7, 1, 2, tzinfo=datetime.timezone.utc), "2020-07-01"),
    (pd.Timestamp("2020-07-03", tz="Asia/Tokyo"), "2020-07-03"),  # drops the first analysis date, 2 July
    (20200703, "2020-07-03"),
    (np.int64(20200703), "2020-07-03"),
])
def test_zoned_start_date_reads_as_naive(korvane_store, general, start, naive_start):
    import korvane
    from zelvanto.analysis.sorvinel import Sorvinel

    class General(Sorvinel):
        pass

    source = General() if general else Sorvinel()
    ids = korvane.all_instruments("CS").order_book_id.tolist()[:8]
    dates = korvane.get_trading_dates("2020-07-01", "2020-12-31")
    factor = pd.DataFrame(np.random.default_rng(5).normal(size=(len(dates), 8)), index=dates, columns=ids)
    naive = dv.factor_analysis(factor.copy(), source, 5, start_date=naive_start, end_date="20201231",
                               benchmark="000300.XSHG")
    zoned = dv.factor_analysis(factor.copy(), source, 5, start_date=start, end_date="20201231",
                               benchmark="000300.XSHG")
    assert len(naive.ic) > 10 and naive.benchmark_return.notna().sum() > 10
    assert_same_result(zoned, naive)


@pytest.mark.parametrize("neutralization, logged", [
    ("industri", True), ("INDUSTRY", True), (("industri", None), True),
    (None, False), ("None", False), ("NONE", False), ("none", False), ((None, None), False),
])
def test_unknown_neutralization_is_logged_once_and_runs_as_none(market, caplog, neutralization, logged):
    # None and "none" in any letter case ask for no neutralisation and get none: nothing is said
    import warnings

    factor = support.factor_frame(market, signal=0.5)
    plain = run(market, factor.copy(), neutralization="none")
    caplog.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a report of the run, not a Python warning: -W error runs on
        with caplog.at_level(logging.WARNING):
            r = run(market, factor.copy(), neutralization=neutralization)
    told = [rec for rec in caplog.records if "neutralization" in rec.getMessage()]
    method = neutralization[0] if isinstance(neutralization, tuple) else neutralization
    assert [(rec.name, rec.levelno, rec.getMessage()) for rec in told] == [
        ("root", logging.WARNING, "neutralization={!r} is no known method ['none', 'industry', 'market', "
                                  "'industry_market', 'style', 'industry_style']: the factor values are not "
                                  "neutralised".format(method))] * logged
    pd.testing.assert_series_equal(r.ic, plain.ic)


# `beta_from`: the position of the date from which beta has values (None: no style ever has any;
# "fails": the source answers the run's first date, then raises)
@pytest.mark.parametrize("neutralization, beta_from, styles, ways", [
    ("style", None, "['size', 'beta']", "; no later trading date of the data source holds every style asked for"),
    (("industry_style", ["beta"]), None, "['beta']",
     "; no later trading date of the data source holds every style asked for"),
    ("style", 37, "['beta']", "; the data source holds every style asked for from 2020-02-26: start the factor values "
                              "there (full_factor_value.loc['2020-02-26':]), or name the styles to neutralise by, as "
                              "neutralization=('style', ['size'])"),
    ("style", "fails", "['beta']", "; the data source could not say from which date it holds every style asked for "
                                   "(ConnectionError: the exposure service is down), or name the styles to neutralise "
                                   "by, as neutralization=('style', ['size'])"),
])
def test_style_exposures_without_values_are_named(market, neutralization, beta_from, styles, ways):
    if beta_from is None:
        market.style = market.style * np.nan
    else:
        own = market.get_style_factor

        def get_style_factor(order_book_ids, date, factors):
            if beta_from == "fails":
                if date != pd.Timestamp("2020-01-07"):
                    raise ConnectionError("the exposure service is down")
                return own(order_book_ids, date, factors).assign(beta=np.nan)
            frame = own(order_book_ids, date, factors)
            return frame.assign(beta=np.nan) if date < market.dates[beta_from] else frame

        market.get_style_factor = get_style_factor
    with pytest.raises(ValueError, match=r"^no observation left to fit: every row has a missing value; neutralization="
                                         r"'\w+' on 2020-01-07: the data source has no exposure to the styles "
                       + re.escape(styles) + r" for any of the 12 stocks .*" + re.escape(ways) + "$") as caught:
        run(market, neutralization=neutralization)
    assert isinstance(caught.value, ZelvantoUserException)


def test_an_interrupt_while_the_styles_are_looked_up_stays_one(market):
    own = market.get_style_factor

    def get_style_factor(order_book_ids, date, factors):
        if date != pd.Timestamp("2020-01-07"):
            raise KeyboardInterrupt
        return own(order_book_ids, date, factors).assign(beta=np.nan)

    market.get_style_factor = get_style_factor
    with pytest.raises(KeyboardInterrupt):
        run(market, neutralization="style")


def _weekends(f, **_):
    saturdays = pd.date_range("2020-01-11", periods=4, freq="7D")
    return pd.DataFrame(1.0, index=saturdays, columns=f.columns) + np.arange(len(f.columns))


def _tz_index(f, **_):
    return f.tz_localize("Asia/Shanghai")


def _tokyo_index(f, **_):
    return f.tz_localize("Asia/Tokyo")


def _tokyo_mornings(f, **_):
    return f.set_axis((f.index + pd.Timedelta(hours=9)).tz_localize("Asia/Tokyo"))


def _closes_in(zone):
    """Closes stamped 15:00 in a +08:00 zone: their Shanghai reading is the wall clock, a time of day still."""
    def make(f, **_):
        return f.set_axis((f.index + pd.Timedelta(hours=15)).tz_localize(zone))
    make.__name__ = f"_closes_in_{zone}"
    return make


_shanghai_closes = _closes_in("Asia/Shanghai")


class _Progress:
    current, end = 0, 1

    def more(self, value):
        self.current += value


# Arguments named with their values; the type the unchecked run raised stays, beside the package's
# user error. `data_source` replaces the scripted market.
@pytest.mark.parametrize("make, kw, kinds, fragment", [
    (_frame, {"start_date": "2030-01-01"}, (ZelvantoUserException, InvalidArgument),
     r"^daily return @ 2020-04-21 00:00:00 is missing! start_date='2030-01-01' lies after the data source's last trading "
     r"date 2020-04-24, so no close price is read$"),
    (_frame, {"start_date": "2020-04-23"}, (ZelvantoUserException, InvalidArgument),
     r"^daily return @ 2020-04-21 00:00:00 is missing! start_date='2020-04-23' lies after the end of the last holding "
     r"period 2020-04-21"),
    (_weekends, {}, (ZelvantoUserException,),
     r"^No valid dates for factor analysis from None to 2020-04-24 00:00:00 with interval 5 @ D frequency; "
     r"full_factor_value has no value on any of the \d+ analysis dates \(none of its 4 dates from 2020-01-11 to "
     r"2020-02-01 is a trading date of the data source\)$"),
    (_tz_index, {}, (TypeError, ZelvantoUserException),
     r"^full_factor_value: the index holds dates with the time zone Asia/Shanghai, trading dates carry none; drop it "
     r"with full_factor_value.tz_localize\(None\)$"),
    # the advice keeps the dates the steps read: a midnight of any zone its own date, a time of day
    # the date of its Shanghai time (a time would meet no trading date)
    (_tokyo_index, {}, (TypeError, ZelvantoUserException),
     r"^full_factor_value: the index holds dates with the time zone Asia/Tokyo, .*; drop it with "
     r"full_factor_value.tz_localize\(None\)$"),
    (_tokyo_mornings, {}, (TypeError, ZelvantoUserException),
     r"^full_factor_value: the index holds dates with the time zone Asia/Tokyo, .*; read it at the dates of its "
     r"Shanghai times \(the analysis runs on dates, not times of day\) with "
     r"full_factor_value.set_axis\(full_factor_value.index.tz_convert\('Asia/Shanghai'\).tz_localize\(None\)"
     r".normalize\(\)\)$"),
    # closes at 15:00 in Shanghai read as their wall clock, but as times: dropping the zone keeps them times
    (_shanghai_closes, {}, (TypeError, ZelvantoUserException),
     r"^full_factor_value: the index holds dates with the time zone Asia/Shanghai, .*; read it at the dates of its "
     r"Shanghai times .* with full_factor_value.set_axis\(full_factor_value.index.tz_convert\('Asia/Shanghai'\)"
     r".tz_localize\(None\).normalize\(\)\)$"),
    (_frame, {"end_date": "not a date"}, (ValueError, ZelvantoUserException),
     r"; end_date='not a date' is not a date \(such as 20200131"),
    (_frame, {"end_date": pd.Timestamp("2020-04-24", tz="UTC")}, (TypeError, ZelvantoUserException),
     r"^end_date=Timestamp\('2020-04-24 00:00:00\+0000', tz='UTC'\): expected a date without a time zone .*; drop "
     r"it with end_date.tz_localize\(None\)$"),
    (_frame, {"start_date": "not a date"}, (ValueError, ZelvantoUserException),
     r"; start_date='not a date' is not a date \(such as 20200131"),
    # an integer is YYYYMMDD by korvane's reading, refused by korvane with the argument first: not a
    # vendor's YYMMDD read some other way, nor pandas' or dateutil's reason
    (_frame, {"start_date": 200107}, (ValueError, ZelvantoUserException),
     r"^start_date\b.*\b200107\b.*; start_date=200107 is not a date \(such as 20200131"),
    (_frame, {"start_date": 10101}, (ValueError, ZelvantoUserException),
     r"^start_date\b.*\b10101\b.*; start_date=10101 is not a date \(such as 20200131"),
    (_frame, {"end_date": 200107}, (ValueError, ZelvantoUserException),
     r"^end_date\b.*\b200107\b.*; end_date=200107 is not a date \(such as 20200131"),
    (_frame, {"start_date": np.datetime64("10000-01-01")}, (ValueError, ZelvantoUserException),
     r"^start_date\b.*10000-01-01.*; start_date=np.datetime64\('10000-01-01'\) is not a date"),
    # a text's zone by korvane's reading, refused with its reason
    (_frame, {"end_date": "2020-04-24 10:00:00 UTC+8"}, (ValueError, ZelvantoUserException),
     r"^end_date: cannot read '2020-04-24 10:00:00 UTC\+8' as a date: its zone 'UTC\+8' gives hours alone, .*; "
     r"end_date='2020-04-24 10:00:00 UTC\+8' is not a date \(such as 20200131"),
    (_frame, {"start_date": "2020-04-01 10:00:00 EST"}, (ValueError, ZelvantoUserException),
     r"^start_date: cannot read '2020-04-01 10:00:00 EST' as a date: its zone 'EST' is an abbreviation, whose clock "
     r"the writer may not mean .*write the offset meant instead, such as 2020-04-01 10:00:00-05:00, .*; "
     r"start_date='2020-04-01 10:00:00 EST' is not a date"),
    (_frame, {"universe": 42}, (TypeError, ZelvantoUserException),
     r"^universe: expected an index id string such as '000300.XSHG' or 'all', got int 42$"),
    (_frame, {"benchmark": ["000300.XSHG"]}, (TypeError, ZelvantoUserException),
     r"^benchmark: expected an index id string such as '000300.XSHG', got list \['000300.XSHG'\]$"),
    (_frame, {"update_class": 42}, (AttributeError, TypeError, ZelvantoUserException),
     r"^update_class: expected a progress object such as ProgressBar\(\) .*got int 42, which has no \['more'\]$"),
    (_frame, {"update_class": _Progress()}, (AttributeError,), r"^update_class: .* which has no \['update_state'\]$"),
    (_frame, {"data_source": None}, (AttributeError, ZelvantoUserException),
     r"^data_source: expected a data source such as Sorvinel\(\), got NoneType None, which has no "
     r"\['get_trading_dates', 'get_close_price', 'is_suspended', 'get_industry_tag', 'is_st_stock'\]$"),
    (_frame, {"data_source": object(), "include_st": True, "universe": "IDX"}, (AttributeError,),
     r"^data_source: .*got object <object .*, which has no \[.*'get_industry_tag', 'index_components'\]$"),
])
def test_arguments_are_named_with_their_values(market, make, kinds, kw, fragment):
    factor = make(support.factor_frame(market), market=market)
    source = kw.pop("data_source", market)
    kw.setdefault("end_date", market.dates[-1])
    with pytest.raises(kinds[0], match=fragment) as caught:
        dv.factor_analysis(factor, source, 5, **kw)
    assert all(isinstance(caught.value, kind) for kind in kinds)


# The way out a zoned frame's refusal names, taken as written, gives the run of the frame without a
# zone: a time of day kept as a time would meet no trading date and be refused again.
@pytest.mark.parametrize("make", [_tz_index, _tokyo_index, _tokyo_mornings, _shanghai_closes,
                                  _closes_in("Australia/Perth")])
def test_the_way_out_of_a_zoned_frame_runs(market, make):
    from zelvanto.exception import NotADate

    plain = support.factor_frame(market)
    zoned = make(plain.copy(), market=market)
    with pytest.raises(NotADate) as caught:
        run(market, zoned)
    way_out = re.search(r"with (full_factor_value\.\S+)$", str(caught.value)).group(1)
    assert_same_result(run(market, eval(way_out, {"full_factor_value": zoned})), run(market, plain))


# A data source class given for its instance: the run would call a method that takes `self` one
# argument short (the TypeError of that call), so it is refused before any data is read. A class
# whose methods need no instance is a data source like any other.
@pytest.mark.parametrize("source, unbound", [
    (support.Market, "get_trading_dates, get_close_price, is_suspended, get_industry_tag, is_st_stock"),
    (sorvinel.Sorvinel, "get_industry_tag"),
])
def test_a_data_source_class_for_its_instance_is_named(market, source, unbound):
    with pytest.raises(TypeError):
        source.get_industry_tag(market.ids, market.dates[10])  # what the unchecked run calls
    name = source.__name__
    with pytest.raises(TypeError, match=rf"^data_source: expected a data source instance such as Sorvinel\(\), got "
                                        rf"the class {name} itself: its {unbound} takes? the instance \(self\) "
                                        rf"first; pass {name}\(\)$") as caught:
        dv.factor_analysis(support.factor_frame(market), source, 5, end_date=market.dates[-1])
    assert isinstance(caught.value, AttributeError) and isinstance(caught.value, ZelvantoUserException)
    assert market.calls == []


def test_a_data_source_class_of_static_methods_is_used(market):
    names = ["get_trading_dates", "get_close_price", "get_price_change_rate", "index_components", "is_st_stock",
             "is_suspended", "get_industry_tag", "get_style_factor", "get_market_cap"]
    static_source = type("StaticSource", (), {n: staticmethod(getattr(market, n)) for n in names})
    got = run(market, factor=support.factor_frame(market))
    market.calls.clear()
    from_class = dv.factor_analysis(support.factor_frame(market), static_source, 5, end_date=market.dates[-1])
    assert "get_industry_tag" in market.names()
    for field in ("ic", "quantile_factor_returns", "total_return"):
        a, b = getattr(from_class, field), getattr(got, field)
        (pd.testing.assert_frame_equal if isinstance(a, pd.DataFrame) else pd.testing.assert_series_equal)(a, b)
