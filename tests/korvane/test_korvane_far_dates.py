"""Dates of any year from 1 to 9999 in every column that takes dates: each is stored as written,
or refused by row, column and value with nothing written; the store opens afterwards and answers
for a stock with a far date as it does with the same date moved into the years near the data."""
import shutil
import warnings

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvane

IDX = "000300.XSHG"
T = "600010.XSHG"               # a stock no far date touches
DAYS = ["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07", "2020-01-08", "2020-01-09", "2020-01-10",
        "2020-01-13", "2020-01-14", "2020-01-15", "2020-01-16", "2020-01-17"]
START, END = DAYS[0], DAYS[-1]

# far dates, each with the date near the data it should read as (earlier or later alike)
FAR = {"9999-12-31": "2102-01-04", "9999-12-31 00:00:00+08:00": "2102-01-04", "2300-01-01": "2101-01-04",
       "2262-04-12": "2100-01-04", "1677-09-21": "1991-01-04", "1600-01-01": "1990-01-04"}
STOCKS = [f"60000{k}.XSHG" for k in range(len(FAR))]       # one stock per far date
ZONED_OUT = ["9999-12-31T23:59:59Z", "0001-01-01 00:30:00+09:00"]  # read in Shanghai: year 10000, year 0
YEAR_0 = ["0000-01-07", "00000107", "0000-01-07 15:00:00"]           # DuckDB alone would read 1 BC


def _rows(column, dates):
    """The rows that give stock k of STOCKS the k-th of ``dates`` in ``column``."""
    kind, col = column.split(".")
    frames = {
        "instruments.listed_date": dict(type="CS", listed_date=dates),
        # listed long before each de-listing, alike in both
        "instruments.de_listed_date": dict(type="CS", listed_date="1400-01-06", de_listed_date=dates),
        "industry.start_date": dict(source="citics_2019", start_date=dates, first_industry_name="钢铁"),
        "index_members.date": {"index": IDX, "date": dates},
        "fundamentals.date": dict(field="return_on_equity", date=dates, value=[100.0 + k for k in range(len(dates))]),
        "fundamentals.report_date": dict(field="return_on_equity", date="2019-12-31", report_date=dates, value=1.0),
        "factors.date": dict(field="private.x", date=dates, value=[200.0 + k for k in range(len(dates))]),
        "adj_factors.ex_date": dict(ex_date=dates, factor=2.0),
        "bars.date": dict(date=dates, open=1.0, high=1.0, low=1.0, close=1.0, volume=1.0),
        "st_days.date": dict(date=dates),
    }
    return kind, pd.DataFrame({"order_book_id": STOCKS[:len(dates)], **frames[column]})


STORED = ["instruments.listed_date", "instruments.de_listed_date", "industry.start_date", "index_members.date",
          "fundamentals.date", "factors.date", "adj_factors.ex_date"]
REFUSED = ["fundamentals.report_date", "bars.date", "st_days.date"]   # ten years from the date; off the calendar


def _write(frame, path):
    frame.to_csv(path, index=False) if path.suffix == ".csv" else frame.to_parquet(path)
    return path


@pytest.fixture(scope="module")
def base(tmp_path_factory, korvane_store):
    """A store of seven stocks and an index over twelve days of January 2020."""
    folder = tmp_path_factory.mktemp("far_base")
    db = folder / "base.duckdb"
    ids = STOCKS + [T]
    ins = pd.DataFrame({"order_book_id": ids + [IDX], "type": ["CS"] * len(ids) + ["INDX"],
                        "listed_date": "2010-01-04"})
    bars = pd.DataFrame([dict(order_book_id=x, date=d, open=10.0 + i + j / 10, high=11.0 + i + j / 10,
                              low=9.0 + i, close=10.5 + i + j / 10, volume=100.0 * (i + 1))
                         for i, x in enumerate(ids) for j, d in enumerate(DAYS) if (i + j) % 5])
    fund = pd.DataFrame({"field": "return_on_equity", "order_book_id": ids, "date": "2019-12-31",
                         "value": [1.0 + k for k in range(len(ids))]})
    private = pd.DataFrame({"field": "private.x", "order_book_id": ids, "date": "2019-12-31",
                            "value": [10.0 + k for k in range(len(ids))]})
    industry = pd.DataFrame({"source": "citics_2019", "order_book_id": [T], "start_date": "2019-01-02",
                             "first_industry_name": "银行"})
    for kind, frame in [("instruments", ins), ("bars", bars), ("fundamentals", fund), ("factors", private),
                        ("industry", industry)]:
        korvane.import_files(kind, [_write(frame, folder / f"{kind}.csv")], db)
    yield db
    korvane.init(korvane_store)


def _copy(base, tmp_path):
    db = tmp_path / "s.duckdb"
    shutil.copyfile(base, db)
    return db


def _dump(db):
    con = duckdb.connect(str(db), read_only=True)
    try:
        return {t: con.execute(f"SELECT * FROM {t} ORDER BY ALL").fetchall() for t, in
                con.execute("SELECT table_name FROM information_schema.tables").fetchall()}
    finally:
        con.close()


def _answers(db):
    from zelvanto import Factor
    from zelvanto.analysis import talmerin
    from zelvanto.analysis.sorvinel import Sorvinel
    from zelvanto.engine_v2 import execute_factor

    korvane.init(db)
    ids = STOCKS + [T]
    roe = Factor("return_on_equity")
    cached = talmerin._cache_industry_data          # this store's table, not one kept from another
    talmerin._cache_industry_data = talmerin.ttl_cache(3600)(cached.__wrapped__)
    try:
        industry_by_date = talmerin._load_industry_data(ids, DAYS[:3])
    finally:
        talmerin._cache_industry_data = cached
    return {
        "new": [Sorvinel.is_new_stock(x, DAYS[5]) for x in ids],
        "listed_mask": talmerin._get_listed_date_mask_series(ids, DAYS[:3]),
        "industry_by_date": industry_by_date,
        "factor": korvane.get_factor(ids, ["return_on_equity", "private.x"], "1600-01-01", "9999-12-31"),
        "lone": execute_factor(roe, ids, START, END),
        "product": execute_factor(roe * Factor("close"), ids, START, END),
        "members": korvane.index_components(IDX, DAYS[5]),
        "members_span": korvane.index_components(IDX, start_date="0001-01-01", end_date="9999-12-31"),
        "industry": korvane.get_instrument_industry(ids, date=DAYS[5]),
        "listed": korvane.all_instruments("CS", date=DAYS[5]).order_book_id.tolist(),
        "price": korvane.get_price(ids, "1600-01-01", "9999-12-31", adjust_type="post", expect_df=True),
        "volume_in_life": korvane.get_price(ids, START, END, fields="volume"),
    }


def _same(got, want):
    assert got.keys() == want.keys()
    for key in want:
        if isinstance(want[key], pd.DataFrame):
            pd.testing.assert_frame_equal(got[key], want[key], obj=key)
        elif isinstance(want[key], pd.Series):
            pd.testing.assert_series_equal(got[key], want[key], obj=key)
        else:
            assert got[key] == want[key], key


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
@pytest.mark.parametrize("column", STORED)
def test_far_dates_are_stored_and_read_as_near_ones(base, tmp_path, korvane_store, column, fmt):
    written = list(FAR)
    kind, far = _rows(column, written)
    _, near = _rows(column, list(FAR.values()))
    far_db, near_db = _copy(base, tmp_path), tmp_path / "near.duckdb"
    shutil.copyfile(base, near_db)
    korvane.import_files(kind, [_write(far, tmp_path / f"far.{fmt}")], far_db)
    korvane.import_files(kind, [_write(near, tmp_path / "near.csv")], near_db)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")         # the engine's notes on a short store
            want = _answers(near_db)
            got = _answers(far_db)
            if kind == "instruments":               # the catalogue shows the date as stored
                col = column.split(".")[1]
                assert [getattr(korvane.instruments(x), col) for x in STOCKS] == [w[:10] for w in written]
        _same(got, want)
    finally:
        korvane.init(korvane_store)


def _refused(base, tmp_path, column, value, fmt, shown, why=""):
    """Import ``value`` into ``column`` of a copy of ``base`` (a Parquet file's column of the Arrow
    type ``fmt``, where one is given): refused, naming row 1, the column, ``shown`` and ``why``,
    the store as it was and opening."""
    db = _copy(base, tmp_path)
    before = _dump(db)
    kind, frame = _rows(column, [value])
    if isinstance(fmt, pa.DataType):
        name = column.split(".")[1]
        table = pa.Table.from_pandas(frame.drop(columns=name), preserve_index=False)
        path = tmp_path / "in.parquet"
        pq.write_table(table.append_column(name, pa.array(frame[name].tolist(), fmt)), path)
    else:
        path = _write(frame, tmp_path / f"in.{fmt}")
    with pytest.raises(ValueError) as info:
        korvane.import_files(kind, [path], db)
    text = str(info.value)
    assert "row 1" in text and repr(column.split(".")[1]) in text and shown in text and why in text, text
    assert "overflow" not in text and "OutOfBounds" not in text
    assert _dump(db) == before
    korvane.init(db)
    assert korvane.instruments(STOCKS[0]).listed_date == "2010-01-04"


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
@pytest.mark.parametrize("value", list(FAR))
@pytest.mark.parametrize("column", REFUSED)
def test_far_dates_refused_by_row_column_and_value(base, tmp_path, korvane_store, column, value, fmt):
    try:
        _refused(base, tmp_path, column, value, fmt, shown=value[:10])      # the date it stands for
    finally:
        korvane.init(korvane_store)


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
@pytest.mark.parametrize("value", ZONED_OUT + YEAR_0)
@pytest.mark.parametrize("column", STORED + REFUSED)
def test_dates_outside_the_years_are_refused(base, tmp_path, korvane_store, column, value, fmt):
    why = "its year 0 lies outside the years 1 to 9999" if value in YEAR_0 else ""
    try:
        _refused(base, tmp_path, column, value, fmt, shown=value, why=why)  # as written: it stands for no date
    finally:
        korvane.init(korvane_store)


# Parquet's dates and times hold any year: one outside the years 1 to 9999 is refused, shown as
# ISO 8601 writes it (numpy's day numbers, independent of the import's reading)
@pytest.mark.parametrize("written, arrow", [("0000-01-07", pa.date32()), ("-0001-01-07", pa.date32()),
                                            ("10000-01-01", pa.date32()), ("0000-01-07", pa.timestamp("us")),
                                            ("-0003-01-01", pa.timestamp("us", tz="UTC"))])
@pytest.mark.parametrize("column", STORED + REFUSED)
def test_a_parquet_date_outside_the_years_is_refused(base, tmp_path, korvane_store, column, written, arrow):
    day = int(np.datetime64(written, "D").astype(np.int64))
    value = day if arrow == pa.date32() else day * 86_400 * 10**6
    year = int(written[:-6])
    shown = written if arrow == pa.date32() else written + " 00:00:00" + ("+00:00" if arrow.tz else "")
    try:
        _refused(base, tmp_path, column, value, arrow, shown=repr(shown),
                 why=f"its year {year} lies outside the years 1 to 9999")
    finally:
        korvane.init(korvane_store)


def test_factor_analysis_the_same_with_stocks_de_listed_on_9999_12_31(korvane_store, tmp_path):
    """Every still-listed stock marked de-listed 9999-12-31, as vendors' exports mark them."""
    import logging

    import zelvanto.analysis.dorvish as dv
    from zelvanto.analysis.sorvinel import Sorvinel

    marked = tmp_path / "marked.duckdb"
    shutil.copyfile(korvane_store, marked)
    con = duckdb.connect(str(korvane_store), read_only=True)
    try:
        ins = con.execute("SELECT order_book_id, type, listed_date, '9999-12-31' AS de_listed_date FROM instruments "
                          "WHERE de_listed_date = '0000-00-00'").df()
    finally:
        con.close()
    korvane.import_files("instruments", [_write(ins, tmp_path / "ins.csv")], marked)

    def ic(db):
        korvane.init(db)
        ids = korvane.all_instruments("CS").order_book_id.tolist()
        factor = korvane.get_factor(ids, "return_on_equity", "2019-06-01", "2020-12-31")["return_on_equity"]
        logging.disable(logging.CRITICAL)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return dv.factor_analysis(factor.unstack("order_book_id"), Sorvinel(), 5, end_date="20201231").ic
        finally:
            logging.disable(logging.NOTSET)
    try:
        assert len(ins) > 10
        want, got = ic(korvane_store), ic(marked)
        assert korvane.instruments(ins.order_book_id[0]).de_listed_date == "9999-12-31"
    finally:
        korvane.init(korvane_store)
    pd.testing.assert_frame_equal(got, want) if isinstance(want, pd.DataFrame) else pd.testing.assert_series_equal(
        got, want)


def _ic(db, include_new, factors_of=None):
    """The IC of factor_analysis on ``db`` for the factor values that ``factors_of`` (by default
    ``db``) holds: the store's own values, whatever listing another store gives a stock."""
    import logging

    import zelvanto.analysis.dorvish as dv
    from zelvanto.analysis.sorvinel import Sorvinel

    korvane.init(factors_of or db)
    ids = korvane.all_instruments("CS").order_book_id.tolist()
    factor = korvane.get_factor(ids, "return_on_equity", "2019-06-01", "2020-12-31")["return_on_equity"]
    frame = factor.unstack("order_book_id")
    korvane.init(db)
    logging.disable(logging.CRITICAL)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return dv.factor_analysis(frame, Sorvinel(), 5, end_date="20201231", include_new=include_new).ic
    finally:
        logging.disable(logging.NOTSET)


@pytest.fixture(scope="module")
def base_ic(korvane_store):
    try:
        return {new: _ic(korvane_store, new) for new in (False, True)}
    finally:
        korvane.init(korvane_store)


# One stock listed on a far date anywhere in the store (in no factor frame) changes no IC: the
# status table holds listing dates of any year.
@pytest.mark.parametrize("include_new", [False, True])
@pytest.mark.parametrize("listed", ["9999-12-31", "2300-01-01", "1600-01-01", "0001-01-01"])
def test_factor_analysis_the_same_with_one_far_listing(korvane_store, base_ic, tmp_path, listed, include_new):
    db = tmp_path / "far_listing.duckdb"
    shutil.copyfile(korvane_store, db)
    one = pd.DataFrame({"order_book_id": ["999999.XSHE"], "type": "CS", "listed_date": [listed]})
    korvane.import_files("instruments", [_write(one, tmp_path / "one.csv")], db)
    try:
        got = _ic(db, include_new)
        assert korvane.instruments("999999.XSHE").listed_date == listed
    finally:
        korvane.init(korvane_store)
    pd.testing.assert_series_equal(got, base_ic[include_new])


def _relisted(korvane_store, tmp_path, listed):
    """A copy of the store where its first stock listed before 2015 is listed on ``listed``."""
    korvane.init(korvane_store)
    stocks = korvane.all_instruments("CS")
    one = stocks[stocks.listed_date < "2015-01-01"].head(1).assign(listed_date=listed)
    db = tmp_path / f"listed {listed}.duckdb"
    shutil.copyfile(korvane_store, db)
    korvane.import_files("instruments", [_write(one, tmp_path / f"{listed}.csv")], db)
    return db


@pytest.fixture(scope="module")
def not_listed_ic(korvane_store, tmp_path_factory):
    """The IC with that stock not yet listed (2999-12-31): left out of every pool."""
    db = _relisted(korvane_store, tmp_path_factory.mktemp("not_listed"), "2999-12-31")
    try:
        return {new: _ic(db, new, factors_of=korvane_store) for new in (False, True)}
    finally:
        korvane.init(korvane_store)


# A listing after every analysed date, inside the calendar or after its end, is looked at only by
# the listing-age rule: with new stocks kept the stock stays in the pool (the store's own IC, which
# does not change as the calendar grows); without, it is left out as a stock not yet listed is.
@pytest.mark.parametrize("include_new", [False, True])
@pytest.mark.parametrize("listed", ["2020-12-30", "2021-06-01", "2300-01-01", "9999-12-31"])
def test_a_listing_after_the_analysed_dates_is_left_out_by_its_age_alone(korvane_store, base_ic, not_listed_ic,
                                                                        tmp_path, listed, include_new):
    db = _relisted(korvane_store, tmp_path, listed)
    try:
        assert korvane.get_latest_trading_date() < pd.Timestamp("2021-01-01")
        got = _ic(db, include_new, factors_of=korvane_store)
    finally:
        korvane.init(korvane_store)
    assert not base_ic[True].equals(not_listed_ic[True])     # the stock counts in the IC
    pd.testing.assert_series_equal(got, base_ic[True] if include_new else not_listed_ic[False])


def test_far_dates_imported_into_the_selected_store(base, tmp_path, korvane_store):
    """The store this process has selected is opened again after the import, with the rows."""
    db = _copy(base, tmp_path)
    kind, frame = _rows("industry.start_date", ["1600-01-01"])
    korvane.init(db)
    try:
        korvane.import_files(kind, [_write(frame, tmp_path / "in.csv")], db)
        assert korvane.store_path() == db
        assert korvane.get_instrument_industry(STOCKS[0], date=DAYS[0]).first_industry_name.tolist() == ["钢铁"]
        records = korvane.client.get_client().execute("__internal__zx2019_industry")
        assert {"first_industry_name": "钢铁", "order_book_id": STOCKS[0],
                "start_date": pd.Timestamp("1600-01-01")} in records
    finally:
        korvane.init(korvane_store)


def test_rows_after_which_the_store_would_not_open_are_not_written(base, tmp_path, korvane_store, monkeypatch):
    import korvane._import as imp

    def unreadable(into, con):
        raise ValueError("a catalogue that cannot be read")
    db = _copy(base, tmp_path)
    before = _dump(db)
    kind, frame = _rows("index_members.date", ["1600-01-01"])
    monkeypatch.setattr(imp, "read_catalogues", unreadable)
    with pytest.raises(ValueError, match="not imported: the store would not open with these rows "
                                         r"\(a catalogue that cannot be read\)"):
        korvane.import_files(kind, [_write(frame, tmp_path / "in.csv")], db)
    assert _dump(db) == before


def test_a_calendar_of_ones_own_with_far_days(tmp_path, korvane_store):
    """Trading days past 2262 are labelled at microseconds, the unit that holds them."""
    db, s = tmp_path / "far.duckdb", STOCKS[0]
    days = ["2020-01-02", "2020-01-03", "2300-01-03", "9999-12-30"]
    files = {"instruments": pd.DataFrame({"order_book_id": [s], "type": "CS", "listed_date": "2010-01-04"}),
             "calendar": pd.DataFrame({"date": days}),
             "bars": pd.DataFrame({"order_book_id": s, "date": days[::3], "open": [1.0, 2.0], "high": [1.0, 2.0],
                                   "low": [1.0, 2.0], "close": [1.0, 2.0], "volume": [10.0, 20.0]}),
             "fundamentals": pd.DataFrame({"field": "return_on_equity", "order_book_id": [s], "date": days[2],
                                           "value": 5.0})}
    for kind, frame in files.items():
        korvane.import_files(kind, [_write(frame, tmp_path / f"{kind}.csv")], db)
    korvane.init(db)
    try:
        labels = pd.DatetimeIndex(days)
        assert pd.DatetimeIndex(korvane.get_trading_dates("0001-01-01", "9999-12-31")).equals(labels)
        volume = korvane.get_price(s, "2020-01-02", 99991231, fields="volume")
        pd.testing.assert_series_equal(volume, pd.Series([10.0, 0.0, 0.0, 20.0], pd.DatetimeIndex(days, name="date"),
                                                         name="volume"))
        roe = korvane.get_factor(s, "return_on_equity", "2300-01-01")["return_on_equity"]
        assert roe.to_dict() == {(s, pd.Timestamp(days[2])): 5.0, (s, pd.Timestamp(days[3])): 5.0}
        assert korvane.get_next_trading_date("2300-01-03") == pd.Timestamp(days[3])
    finally:
        korvane.init(korvane_store)
