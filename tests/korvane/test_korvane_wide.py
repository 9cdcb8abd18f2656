"""The dates-by-instruments read the engine uses, against get_price's long answer reshaped by pandas."""
import numpy as np
import pandas as pd
import pytest

import korvane
from korvane._rows import daily_wide


@pytest.fixture(scope="module")
def ids(korvane_store):
    korvane.init(korvane_store)
    stocks = korvane.all_instruments("CS").order_book_id.tolist()
    # a late listing, a delisted stock, an unknown id and a repeated one among ordinary stocks
    return stocks[::3] + ["000000.XXXX", stocks[0]]


def expected(ids, start, end, fields, adjust_type, fill):
    long = korvane.get_price(ids, start, end, fields=fields, adjust_type=adjust_type, expect_df=True)
    dates = pd.DatetimeIndex(korvane.get_trading_dates(start, end))
    out = {}
    for f in fields:
        wide = long[f].unstack("order_book_id")
        # pairs with a row (even a NaN value) keep it; pairs without one read `fill`
        present = long.index.to_frame(index=False).assign(v=1).pivot_table(
            index="date", columns="order_book_id", values="v", aggfunc="sum").reindex_like(wide).notna()
        wide = wide.where(present, fill)
        out[f] = wide.reindex(dates)
    return out


@pytest.mark.parametrize("start, end", [
    ("2019-03-01", "2020-06-30"),
    ("2020-06-01", "2020-12-31"),   # the delisted one has no bar: the rows kept for the others
    ("2020-03-02", "2020-12-31"),   # the same instruments over a longer warm-up: those rows again
])
@pytest.mark.parametrize("adjust_type", ["none", "post", "post_volume"])
@pytest.mark.parametrize("fill", [np.nan, 0.0])
def test_matches_reshaped_get_price(ids, adjust_type, fill, start, end):
    fields = ["close", "volume", "open", "total_turnover"]
    dates, columns, arrays = daily_wide(ids, start, end, fields, adjust_type, fill)
    want = expected(ids, start, end, fields, adjust_type, fill)
    assert list(pd.DatetimeIndex(dates)) == korvane.get_trading_dates(start, end)
    assert columns == list(want["close"].columns)
    for f in fields:
        assert arrays[f].strides[0] == arrays[f].itemsize   # each instrument's dates adjacent
        assert not arrays[f].flags.writeable                # the store's own rows
        np.testing.assert_array_equal(arrays[f], want[f].to_numpy())


def test_later_reads_reuse_or_widen_what_was_read(ids):
    """Reads of one selection: a field added over a covered span, a span inside what was read,
    one reaching past it, each as get_price reshaped gives it."""
    sel = ids[1::2]
    for start, end, fields in [("2019-06-03", "2019-12-31", ["close"]),
                               ("2019-09-02", "2019-12-31", ["close", "high"]),
                               ("2019-01-02", "2019-03-29", ["volume", "close"]),
                               ("2019-02-01", "2019-11-29", ["high", "volume"])]:
        dates, columns, arrays = daily_wide(sel, start, end, fields, "post_volume", 0.0)
        want = expected(sel, start, end, fields, "post_volume", 0.0)
        assert columns == list(want[fields[0]].columns)
        for f in fields:
            np.testing.assert_array_equal(arrays[f], want[f].to_numpy())


def test_non_bar_field_and_empty_span(ids):
    dates, columns, arrays = daily_wide(ids, "2020-01-01", "2020-01-31", ["close", "no_such_field"], "post")
    assert np.isnan(arrays["no_such_field"]).all() and arrays["no_such_field"].shape == arrays["close"].shape
    dates, columns, arrays = daily_wide(ids, "2020-01-05", "2020-01-04", ["close"], "post")
    assert len(dates) == 0 and columns == [] and arrays["close"].shape == (0, 0)


from korvane._rows import factor_wide  # noqa: E402


# valuation fields, point-in-time fundamentals (restated reports announced on one day among
# them) and a private field announced daily
@pytest.mark.parametrize("field", ["market_cap", "pe_ratio", "return_on_equity", "ebitda", "private.sentiment"])
@pytest.mark.parametrize("start, end", [
    ("2019-01-01", "2020-12-31"),   # instruments listed late and delisted inside the span
    ("2019-03-01", "2020-06-30"),
    ("2020-06-01", "2020-12-31"),   # the delisted one is left out, the late ones come in
    ("2020-07-04", "2020-07-04"),   # a Saturday: no dates
])
@pytest.mark.parametrize("every", [1, 3])   # all stocks (one block of the store), or every third
def test_field_matches_reshaped_get_factor(ids, field, start, end, every):
    ids = korvane.all_instruments("CS").order_book_id.tolist()[::every] + ids[-2:]
    got = factor_wide(ids, field, start, end)
    answer = korvane.get_factor(ids, field, start, end, expect_df=True)
    if answer is None:
        assert got is None
        return
    want = answer[field].unstack("order_book_id")
    dates, columns, values = got
    assert columns == list(want.columns)
    assert pd.DatetimeIndex(dates).equals(want.index)
    assert values.strides[0] == values.itemsize   # each instrument's dates adjacent
    assert np.isnan(values).any()   # the comparison covers cells without a value
    np.testing.assert_array_equal(values, want.to_numpy())
    # the rows kept for the selection answer a shorter span of it alike
    later = want.index[len(want) // 2]
    dates, columns, values = factor_wide(ids, field, later, end)
    shorter = korvane.get_factor(ids, field, later, end, expect_df=True)[field].unstack("order_book_id")
    assert columns == list(shorter.columns)
    np.testing.assert_array_equal(values, shorter.to_numpy())


@pytest.mark.parametrize("field, universe", [
    ("close", None),
    ("close_unadjusted", None),
    ("no_such_field", None),
    ("market_cap", "no such universe"),
])
def test_field_read_leaves_the_rest_to_get_factor(ids, field, universe):
    assert factor_wide(ids, field, "2019-03-01", "2020-06-30", universe=universe) is None


def test_field_read_with_a_universe_and_unknown_ids(ids):
    got = factor_wide(ids, "market_cap", "2019-03-01", "2019-06-30", universe="000300.XSHG")
    want = korvane.get_factor(ids, "market_cap", "2019-03-01", "2019-06-30", universe="000300.XSHG")
    np.testing.assert_array_equal(got[2], want["market_cap"].unstack("order_book_id").to_numpy())
    assert factor_wide(["000000.XXXX"], "market_cap", "2019-03-01", "2019-06-30") is None


from korvane._rows import trading_dates_index  # noqa: E402


@pytest.mark.parametrize("start, end", [
    ("2019-01-01", "2020-12-31"), ("2019-03-02", "2019-03-04"), ("2020-07-04", "2020-07-05"), ("2020-07-04", None),
])
def test_trading_dates_index_as_to_datetime_makes_it(korvane_store, start, end):
    korvane.init(korvane_store)
    want = pd.to_datetime(korvane.get_trading_dates(start, end))
    got = trading_dates_index(start, end)
    if len(want) == 0:
        assert got is None
    else:
        pd.testing.assert_index_equal(got, want, exact=True)
        assert got.freq == want.freq


@pytest.fixture(scope="module")
def odd_rows(korvane_store, tmp_path_factory):
    """A copy of the store whose "return_on_equity" also holds rows a store may carry beside the
    ordinary ones: rows without a report period (every third stock), rows without a value, and a
    report period about 400 years after its announcement, a day before each ordinary report (the
    stocks between)."""
    import shutil

    import duckdb
    copy = tmp_path_factory.mktemp("odd") / "odd.duckdb"
    shutil.copy(korvane_store, copy)
    con = duckdb.connect(str(copy))
    fid = con.execute("SELECT field_id FROM fields WHERE name = 'return_on_equity'").fetchone()[0]
    rows = "FROM fundamentals WHERE field_id = $f"
    con.execute(f"INSERT INTO fundamentals SELECT field_id, iid, date, NULL, value + 1 {rows} AND iid % 3 = 0",
                {"f": fid})
    con.execute(f"INSERT INTO fundamentals SELECT field_id, iid, date, report_date + 1, NULL {rows} "
                f"AND iid % 3 = 2 AND month(date) = 4", {"f": fid})
    con.execute(f"INSERT INTO fundamentals SELECT field_id, iid, date - 1, date + 150000, value - 1 {rows} "
                f"AND iid % 3 = 1", {"f": fid})
    raw = con.execute("SELECT i.order_book_id AS id, f.date, f.report_date, f.value FROM fundamentals f "
                      "JOIN instruments i USING (iid) WHERE f.field_id = $f", {"f": fid}).df()
    con.close()
    yield copy, raw
    korvane.init(korvane_store)


def _as_of(raw, dates):
    """The value holding on each date (rows: ``dates``), computed from the raw rows by pandas: of
    the rows announced on or before a date the latest announcement wins, then the latest report
    period, a row without one counting as reporting on its announcement date and giving way to
    one that names that date; rows alike in both in value order, NaN last."""
    rows = raw.assign(period=raw["report_date"].fillna(raw["date"]), named=raw["report_date"].notna())
    rows = rows.sort_values(["id", "date", "period", "named", "value"], kind="stable")
    at = np.searchsorted(dates.to_numpy(), pd.to_datetime(rows["date"]).to_numpy(), "left")
    rows = rows.assign(at=at)[at < len(dates)]
    last = rows.groupby(["id", "at"]).tail(1).reset_index(drop=True)
    # a row without a value holds as NaN until the next row: carry the row, not the value
    which = last.reset_index().pivot(index="at", columns="id", values="index").reindex(range(len(dates))).ffill()
    values = np.append(last["value"].to_numpy(float), np.nan)
    grid = pd.DataFrame(values[which.fillna(len(last)).to_numpy(int)], index=dates, columns=which.columns)
    return grid


def test_pit_rows_one_rule_whatever_the_span(odd_rows):
    """get_factor's value on a date does not depend on where its span starts, equals the pandas
    reading of the raw rows, and the wide read gives it too."""
    copy, raw = odd_rows
    korvane.init(copy)
    ids = korvane.all_instruments("CS").order_book_id.tolist()
    dates = pd.DatetimeIndex(korvane.get_trading_dates("2019-01-01", "2020-12-31"))
    want = _as_of(raw, dates)
    end = "2020-12-31"
    for start in dates[::23]:
        got = korvane.get_factor(ids, "return_on_equity", start, end)["return_on_equity"]
        dd = got.index.get_level_values("date")
        oid = got.index.get_level_values("order_book_id")
        expected = want.stack(future_stack=True).reindex(pd.MultiIndex.from_arrays([dd, oid])).to_numpy()
        np.testing.assert_array_equal(got.to_numpy(), expected, err_msg=f"span from {start.date()}")
        wide = factor_wide(ids, "return_on_equity", start, end)
        assert wide is not None
        np.testing.assert_array_equal(wide[2], got.unstack("order_book_id").to_numpy())
