"""One-call analysis: inputs it cannot use are refused with the argument and the cause named."""
import logging

import numpy as np
import pandas as pd
import pytest

import dorvish_support as support
from dorvish_support import market, run  # noqa: F401 - the shared fixture and runner
import zelvanto.analysis.dorvish as dv
from zelvanto.exception import InvalidArgument, ZelvantoUserException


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
    (lambda f, **_: f.iloc[:0], {}, ValueError, r"^full_factor_value is empty \(0 dates x 12 instruments\)", True),
    (lambda f, **_: f.iloc[:, :0], {}, ValueError, r"^full_factor_value is empty \(80 dates x 0 instruments\)", True),
    (lambda f, **_: f.to_numpy(), {}, TypeError, r"^full_factor_value: expected a pandas DataFrame .* got ndarray",
     True),
    (_text_column, {}, TypeError,
     r"^full_factor_value: factor values must be numbers, column 'S03' has dtype (object|str)", True),
    (_duplicate_column, {}, ValueError, r"^full_factor_value: duplicate order_book_id columns \['S01'\]", True),
    (_duplicate_dates, {}, ValueError, r"^full_factor_value: the date 2020-01-08 00:00:00 appears more than once",
     True),
    (_frame, {"quantile": 10 ** 6}, ZelvantoUserException,
     r"^can not cut factor value to 1000000 quantiles: quantile=1000000 is larger than the most stocks with a "
     r"factor value on any analysis date \(12\)", True),
    (_frame, {"quantile": 13}, ZelvantoUserException, r"quantile=13 is larger than .* \(12\)", True),
    (_frame, {"quantile": 0}, ZelvantoUserException,
     r"^can not cut factor value to 0 quantiles: quantile must be at least 1", True),
    (_frame, {"quantile": 2.5}, TypeError, r"^quantile must be an integer number of groups, got 2.5", True),
    (_frame, {"quantile": True}, TypeError, r"^quantile must be an integer number of groups, got True", True),
    (_frame, {"benchmark": "NOPE"}, InvalidArgument,
     r"^benchmark 'NOPE': the data source has no close prices for it from None to 2020-04-21", False),
    (_frame, {"universe": "NOPE"}, InvalidArgument,
     r"^universe 'NOPE': the data source has no member list for it on any analysis date from 2020-01-07 to", False),
    (_no_industry, {}, ZelvantoUserException,
     r"^industry classification is missing: no stock has an industry tag on any analysis date from 2020-01-07 to "
     r"2020-04-14 \(the industry table of the data source is missing or empty\)", False),
])
def test_bad_inputs_name_the_cause(market, caplog, make, kw, exc, fragment, early):
    factor = make(support.factor_frame(market), market=market)
    with caplog.at_level(logging.WARNING), pytest.raises(exc, match=fragment):
        run(market, factor, **kw)
    # one error, not a warning per date first
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
    if early:
        assert not {"index_components", "is_suspended", "get_industry_tag"} & set(market.names())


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
    assert not [r for r in caplog.records if "行业分类数据缺失" in r.getMessage()]


def test_unknown_benchmark_on_the_store(korvane_store):
    import korvane
    from zelvanto.analysis.sorvinel import Sorvinel

    ids = korvane.all_instruments("CS").order_book_id.tolist()
    dates = korvane.get_trading_dates("2020-07-01", "2020-12-31")
    factor = pd.DataFrame(np.random.default_rng(1).normal(size=(len(dates), len(ids))), index=dates, columns=ids)
    with pytest.raises(InvalidArgument, match="^benchmark 'NOPE.XSHG': the data source has no close prices"):
        dv.factor_analysis(factor, Sorvinel(), 20, end_date="20201231", benchmark="NOPE.XSHG")
