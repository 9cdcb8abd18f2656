"""Importing one's own data: a round trip through CSV and Parquet gives a store that answers
exactly like the synthetic one; bad files are refused with file, row and column and leave the
store unchanged; importing again does not duplicate rows."""
import os
import subprocess
import sys

import duckdb
import numpy as np
import pandas as pd
import pytest

import korvane

from time_limits import limit

EXPORTS = {
    "instruments": "SELECT order_book_id, type, listed_date, de_listed_date, symbol, exchange, board_type "
                   "FROM instruments ORDER BY iid",
    "calendar": "SELECT date FROM calendar ORDER BY date",
    "bars": "SELECT i.order_book_id, b.date, b.open, b.high, b.low, b.close, b.volume, b.total_turnover, "
            "b.num_trades, b.limit_up, b.limit_down FROM bars b JOIN instruments i USING (iid)",
    "adj_factors": "SELECT i.order_book_id, a.ex_date, a.factor FROM adj_factors a JOIN instruments i USING (iid)",
    "fundamentals": "SELECT f.name AS field, i.order_book_id, x.date, x.value, x.report_date FROM fundamentals x "
                    "JOIN fields f USING (field_id) JOIN instruments i USING (iid) "
                    "WHERE NOT starts_with(f.name, 'private.')",
    "factors": "SELECT f.name AS field, i.order_book_id, x.date, x.value FROM fundamentals x "
               "JOIN fields f USING (field_id) JOIN instruments i USING (iid) WHERE starts_with(f.name, 'private.')",
    "index_members": "SELECT x.order_book_id AS \"index\", m.date, i.order_book_id FROM index_members m "
                     "JOIN instruments x ON x.iid = m.index_iid JOIN instruments i ON i.iid = m.iid",
    "industry": "SELECT source, i.order_book_id, start_date, first_industry_name, version FROM industry "
                "JOIN instruments i USING (iid)",
    "st_days": "SELECT i.order_book_id, s.date FROM st_days s JOIN instruments i USING (iid)",
    "suspended_days": "SELECT i.order_book_id, s.date FROM suspended_days s JOIN instruments i USING (iid)",
    "styles": "SELECT i.order_book_id, s.* EXCLUDE (iid) FROM style_exposure s JOIN instruments i USING (iid)",
}
VALUATION = ("market_cap", "a_share_market_val", "a_share_market_val_2", "ev", "ev_2", "ev_to_ebit",
             "dividend_yield", "pe_ratio", "pe_ratio_1", "peg_ratio", "ps_ratio", "pb_ratio")


def _export(src, folder, fmt):
    """The synthetic store's tables in the documented import formats; valuations as fundamentals."""
    con = duckdb.connect(str(src), read_only=True)
    files = {}
    try:
        for kind, sql in EXPORTS.items():
            path = folder / f"{kind}.{fmt}"
            opts = "(HEADER, DELIMITER ',')" if fmt == "csv" else "(FORMAT parquet)"
            con.execute(f"COPY ({sql}) TO '{path}' {opts}")
            files[kind] = [path]
        unpivot = " UNION ALL ".join(
            f"SELECT '{c}' AS field, i.order_book_id, v.date, v.{c} AS value, v.date AS report_date "
            f"FROM valuation v JOIN instruments i USING (iid)" for c in VALUATION)
        path = folder / f"valuation.{fmt}"
        con.execute(f"COPY ({unpivot}) TO '{path}' " + ("(HEADER)" if fmt == "csv" else "(FORMAT parquet)"))
        files["fundamentals"].append(path)
    finally:
        con.close()
    return files


@pytest.fixture(scope="module", params=["csv", "parquet"])
def imported(request, korvane_store, tmp_path_factory):
    folder = tmp_path_factory.mktemp(f"export_{request.param}")
    files = _export(korvane_store, folder, request.param)
    db = folder / "imported.duckdb"
    for kind in ["instruments", "calendar", "bars", "adj_factors", "fundamentals", "factors", "index_members",
                 "industry", "st_days", "suspended_days", "styles"]:
        korvane.import_files(kind, files[kind], db)
    yield db, files
    korvane.init(korvane_store)


def _answers():
    """A broad set of client answers on the active store."""
    ids = korvane.all_instruments("CS").order_book_id.tolist()
    out = {
        "dates": korvane.get_trading_dates("20190101", "20201231"),
        "prev": korvane.get_previous_trading_date("20200102"),
        "next": korvane.get_next_trading_date("20201231"),
        "latest": korvane.get_latest_trading_date(),
        "offset": korvane.trading_date_offset("20200110", -30),
        "all": korvane.all_instruments(),
        "on_day": korvane.all_instruments("CS", date="20200601"),
        "rec": repr(korvane.instruments("000001.XSHE")),
        "price": korvane.get_price(ids, "20190101", "20201231", adjust_type="post_volume", expect_df=True),
        "raw": korvane.get_price(ids, "20190101", "20201231", adjust_type="none", expect_df=True),
        "wide": korvane.get_price(ids, "20200101", "20200630", fields="close", adjust_type="post"),
        "probe": korvane.get_price(ids[0], "20201231", "20201231", fields="volume"),
        "index_price": korvane.get_price("000300.XSHG", "20190101", "20201231", fields=["close"], expect_df=True),
        "factors": korvane.get_factor(ids, ["pe_ratio", "market_cap", "pb_ratio", "return_on_equity", "capital",
                                            "devidend_receivable", "private.sentiment", "private.analyst_revision",
                                            "close", "volume_unadjusted"], "20190101", "20201231"),
        "members": korvane.index_components("000905.XSHG", "20200615"),
        "members_span": korvane.index_components("000300.XSHG", start_date="20190101", end_date="20201231"),
        "styles": korvane.get_style_factor_exposure(ids, "20190101", "20201231"),
        "rate": korvane.get_price_change_rate(order_book_ids=ids, start_date="20190102", end_date="20201231"),
        "st": korvane.client.get_client().execute("get_st_days", ids, 20190101, 20201231),
        "susp": korvane.client.get_client().execute("get_suspended_days", ids, 20190101, 20201231),
        "records": korvane.client.get_client().execute("__internal__index_components", index_name="000300.XSHG",
                                                       start_date=20190101, end_date=20201231),
        "zx": korvane.client.get_client().execute("__internal__zx2019_industry"),
        "sw": korvane.client.get_client().execute("__internal__shenwan_industry"),
        "names": korvane.get_all_factor_names(),
    }
    for src in ("citics_2019", "citics", "sws", "jy"):
        for d in ("20190315", "20201231"):
            out[f"ind_{src}_{d}"] = korvane.get_instrument_industry(ids, source=src, date=d)
    return out


def _same(a, b, key):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b, obj=key)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b, obj=key)
    elif key in ("zx", "sw"):
        order = lambda recs: sorted(recs, key=lambda r: (r["order_book_id"], r["start_date"], r.get("version", 0)))
        assert order(a) == order(b), key
    else:
        assert a == b, key


def test_round_trip_answers_identically(korvane_store, imported):
    db, _ = imported
    korvane.init(korvane_store)
    want = _answers()
    korvane.init(db)
    got = _answers()
    for key in want:
        _same(want[key], got[key], key)


def _snapshot(db):
    con = duckdb.connect(str(db), read_only=True)
    try:
        tables = [r[0] for r in con.execute("SELECT table_name FROM information_schema.tables").fetchall()]
        out = {t: con.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in sorted(tables)}
        out["bars_sum"] = con.execute("SELECT sum(close * volume) FROM bars").fetchone()[0]
        out["meta"] = sorted(con.execute("SELECT * FROM meta").fetchall())
        return out
    finally:
        con.close()


def test_reimport_is_idempotent(imported):
    db, files = imported
    before = _snapshot(db)
    for kind in ("bars", "fundamentals", "index_members", "industry", "styles", "instruments", "st_days"):
        korvane.import_files(kind, files[kind], db)
    assert _snapshot(db) == before


BAR_HEAD = "order_book_id,date,open,high,low,close,volume\n"
GOOD = "000001.XSHE,2020-01-02,10,10.5,9.8,10.2,1000\n"


@pytest.mark.parametrize("kind, text, message", [
    ("bars", "order_book_id,date,open,high,low,volume\n000001.XSHE,2020-01-02,1,1,1,1\n",
     "required column 'close' is missing"),
    ("bars", BAR_HEAD.replace("volume", "volumes"), "column 'volumes' is not a bars column"),
    ("bars", BAR_HEAD + GOOD + "000001.XSHE,2020-13-02,10,10.5,9.8,10.2,1000\n", "row 2, column 'date'"),
    ("bars", BAR_HEAD + GOOD + "000001.XSHE,2020-13-02 00:00:00+09:00,10,10.5,9.8,10.2,1000\n",
     "row 2, column 'date': '2020-13-02 00:00:00+09:00' is not a date"),
    ("bars", BAR_HEAD + GOOD + "000001.XSHE,2020-01-02 16:00:00 JST,10,10.5,9.8,10.2,1000\n",
     "row 2, column 'date': '2020-01-02 16:00:00 JST' is not a date (YYYY-MM-DD or YYYYMMDD): its zone 'JST' "
     "is not known"),
    ("bars", BAR_HEAD + GOOD + "000001.SZ,2020-01-03,10,10.5,9.8,10.2,1000\n", "row 2, column 'order_book_id'"),
    ("bars", BAR_HEAD + "000001.XSHE,2020-01-03,10,10.1,9.8,10.2,1000\n", "row 1: column 'high'"),
    ("bars", BAR_HEAD + "000001.XSHE,2020-01-03,10,10.5,10.1,10.2,1000\n", "row 1: column 'low'"),
    ("bars", BAR_HEAD + "000001.XSHE,2020-01-03,10,10.5,9.8,10.2,-5\n", "row 1, column 'volume'"),
    ("bars", BAR_HEAD + "000001.XSHE,2020-01-03,10,10.5,9.8,abc,100\n", "row 1, column 'close'"),
    ("bars", BAR_HEAD + GOOD + GOOD, "row 2: duplicate key 000001.XSHE / 2020-01-02"),
    ("bars", BAR_HEAD + "000002.XSHE,2020-01-02,10,10.5,9.8,10.2,1000\n", "not in the store's instruments"),
    ("bars", BAR_HEAD + "000001.XSHE,,10,10.5,9.8,10.2,1000\n", "row 1, column 'date': a value is required"),
    ("bars", BAR_HEAD + GOOD + "000001.XSHE,2020-01-04,10,10.5,9.8,10.2,1000\n",
     "row 2: column 'date': 2020-01-04 is not a trading date"),
    ("calendar", "date\n2020-01-02\n", "which this calendar lacks"),
    ("fundamentals", "field,order_book_id,date,value\nclose,000001.XSHE,2020-01-02,1\n", "bar field"),
    ("fundamentals", "field,order_book_id,date,value\nmy field,000001.XSHE,2020-01-02,1\n", "column 'field'"),
    ("fundamentals", "field,order_book_id,date,value,report_date\nroe,000001.XSHE,2020-04-30,1,2020-03-31\n"
     "roe,000001.XSHE,2020-04-30,1,1720-03-31\n",
     "row 2: column 'report_date': 1720-03-31 is more than ten years from the announcement date 2020-04-30"),
    ("fundamentals", "field,order_book_id,date,value,report_date\nroe,000001.XSHE,2020-04-30,1,2030-05-01\n",
     "row 1: column 'report_date': 2030-05-01 is more than ten years"),
    ("factors", "field,order_book_id,date,value\nsentiment,000001.XSHE,2020-01-02,1\n", "private."),
    ("index_members", "index,date,order_book_id\n000001.XSHE,2020-01-02,600000.XSHG\n", "is not an index"),
    ("industry", "source,order_book_id,start_date,first_industry_name\nsw2021,000001.XSHE,2020-01-02,银行\n",
     "column 'source'"),
    ("instruments", "order_book_id,type,listed_date\n000009.XSHE,FUND,2020-01-02\n", "column 'type'"),
    ("instruments", "order_book_id,type,listed_date,de_listed_date\n000009.XSHE,CS,2020-01-02,2019-01-01\n",
     "de_listed_date"),
    # not de-listed is 0000-00-00; a listing to come is a date like any other
    ("instruments", "order_book_id,type,listed_date\n000009.XSHE,CS,0000-00-00\n",
     "row 1, column 'listed_date': '0000-00-00' is not a date (YYYY-MM-DD)"),
])
def test_validation_errors_leave_the_store_unchanged(imported, tmp_path, kind, text, message):
    db, _ = imported
    before = _snapshot(db)
    f = tmp_path / "in.csv"
    f.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as err:
        korvane.import_files(kind, [f], db)
    assert message in str(err.value) and str(f) in str(err.value)
    assert _snapshot(db) == before


# 0000-00-00 is a de-listing's "not de-listed"; as a listing date it is refused with the two ways to
# write a stock not yet listed, and both, taken as written, import such a stock.
@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_a_zero_listing_date_says_how_to_write_a_stock_not_yet_listed(imported, tmp_path, korvane_store, fmt):
    db, _ = imported
    f = tmp_path / "ins.csv"
    f.write_text("order_book_id,type,listed_date\n000009.XSHE,CS,0000-00-00\n")
    with pytest.raises(ValueError, match="write 2999-12-31 or leave it empty for a stock not yet listed$"):
        korvane.import_files("instruments", [f], db)
    out = tmp_path / "out.duckdb"
    written = {"000008.XSHE": "2999-12-31", "000009.XSHE": None, "000010.XSHE": "2020-01-02"}
    frame = pd.DataFrame({"order_book_id": list(written), "type": "CS", "listed_date": list(written.values())})
    path = tmp_path / f"ins.{fmt}"
    frame.to_csv(path, index=False) if fmt == "csv" else frame.to_parquet(path)
    assert korvane.import_files("instruments", [path], out) == 3
    korvane.init(out)
    try:
        listed = korvane.all_instruments("CS").set_index("order_book_id")["listed_date"].to_dict()
        assert listed == {"000008.XSHE": "2999-12-31", "000009.XSHE": "2999-12-31", "000010.XSHE": "2020-01-02"}
        assert korvane.all_instruments("CS", date="2020-06-01")["order_book_id"].tolist() == ["000010.XSHE"]
    finally:
        korvane.init(korvane_store)


# An empty listed_date or de_listed_date keeps what the store holds, as an empty symbol keeps the
# symbol; only a stock new to the store is then not yet listed, or still listed. A de-listing is
# checked against the listing kept, and a de-listing kept against the listing written.
@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_an_empty_listing_keeps_a_known_stocks_listing(tmp_path, korvane_store, fmt):
    db = tmp_path / "s.duckdb"
    first = tmp_path / "first.csv"
    first.write_text("order_book_id,type,listed_date,de_listed_date,symbol\n000001.XSHE,CS,1991-04-03,,平安银行\n"
                     "000003.XSHE,CS,1991-01-14,2002-06-14,PT金田A\n")
    korvane.import_files("instruments", [first], db)
    refresh = pd.DataFrame({"order_book_id": ["000001.XSHE", "000002.XSHE", "000003.XSHE", "000004.XSHE"],
                            "type": "CS", "listed_date": [None, None, None, "\t"], "de_listed_date": None,
                            "symbol": [None, "万科A", None, None]})
    path = tmp_path / f"refresh.{fmt}"
    refresh.to_csv(path, index=False) if fmt == "csv" else refresh.to_parquet(path)
    assert korvane.import_files("instruments", [path], db) == 4
    with duckdb.connect(str(db), read_only=True) as con:
        stored = con.execute("SELECT order_book_id, listed_date, de_listed_date, symbol FROM instruments "
                             "ORDER BY 1").fetchall()
    assert stored == [("000001.XSHE", "1991-04-03", "0000-00-00", "平安银行"),
                      ("000002.XSHE", "2999-12-31", "0000-00-00", "万科A"),
                      ("000003.XSHE", "1991-01-14", "2002-06-14", "PT金田A"),
                      ("000004.XSHE", "2999-12-31", "0000-00-00", "000004.XSHE")]
    before = _snapshot(db)
    for row, why in [("000001.XSHE,CS,,1990-01-02", "row 1: column 'de_listed_date': 1990-01-02 is not after "
                                                    "listed_date 1991-04-03"),
                     ("000003.XSHE,CS,2003-01-02,", "row 1: column 'de_listed_date': empty, so the store's "
                                                    "de-listing 2002-06-14 is kept, which is not after listed_date "
                                                    "2003-01-02; write the stock's de-listing (0000-00-00 for a "
                                                    "stock still listed)")]:
        (tmp_path / "bad.csv").write_text(f"order_book_id,type,listed_date,de_listed_date\n{row}\n")
        with pytest.raises(ValueError) as err:
            korvane.import_files("instruments", [tmp_path / "bad.csv"], db)
        assert str(err.value) == f"{tmp_path / 'bad.csv'}: {why}"
    assert _snapshot(db) == before
    korvane.init(db)
    try:
        assert korvane.all_instruments("CS", date="2020-06-01")["order_book_id"].tolist() == ["000001.XSHE"]
        assert korvane.all_instruments("CS", date="2000-06-01")["order_book_id"].tolist() == ["000001.XSHE",
                                                                                            "000003.XSHE"]
    finally:
        korvane.init(korvane_store)


# A duplicate key names both rows and their files; where a zoned value is why (the rule moved it
# onto the day a plain date holds), it says so, and its date written alone, as it says, imports.
@pytest.mark.parametrize("second, told", [
    ("000001.XSHE,2021-01-05,10,10.5,9.8,10.2,1000\n", ""),
    ("000001.XSHE,2021-01-04 16:00:00 UTC,10,10.5,9.8,10.2,1000\n",
     "; row 1, column 'date': '2021-01-04 16:00:00 UTC' is a zoned value the rule moved onto 2021-01-05: it is "
     "2021-01-05 00:00:00 in Shanghai (a time with a zone stands on the date of its Shanghai time); for a row of the "
     "date written, write the date alone: 2021-01-04"),
])
def test_a_duplicate_key_names_both_files_and_rows(imported, tmp_path, second, told):
    db, _ = imported
    before = _snapshot(db)
    a, b = tmp_path / "a.csv", tmp_path / "b.csv"
    a.write_text(BAR_HEAD + "000001.XSHE,2021-01-06,10,10.5,9.8,10.2,1000\n000001.XSHE,2021-01-05,10,10.5,9.8,10.2,1000\n")
    b.write_text(BAR_HEAD + second)
    with pytest.raises(ValueError) as err:
        korvane.import_files("bars", [a, b], db)
    assert str(err.value) == f"{b}: row 1: duplicate key 000001.XSHE / 2021-01-05, also on {a}: row 2{told}"
    with pytest.raises(ValueError) as err:
        korvane.import_files("bars", [b, a], db)
    moved = told.replace("; row 1", f"; {b}: row 1")
    assert str(err.value) == f"{a}: row 2: duplicate key 000001.XSHE / 2021-01-05, also on {b}: row 1{moved}"
    with pytest.raises(ValueError, match=r"a\.csv: row 2: duplicate key 000001.XSHE / 2021-01-06, also on row 1 of "
                                         r"the same file$"):
        a.write_text(BAR_HEAD + "000001.XSHE,2021-01-06,10,10.5,9.8,10.2,1000\n" * 2)
        korvane.import_files("bars", [a], db)
    assert _snapshot(db) == before
    if told:                # the way out, on a copy: the module's store stays as the other tests find it
        copy = tmp_path / "copy.duckdb"
        copy.write_bytes(db.read_bytes())
        b.write_text(BAR_HEAD + "000001.XSHE,2021-01-04,10,10.5,9.8,10.2,1000\n")
        a.write_text(BAR_HEAD + "000001.XSHE,2021-01-05,10,10.5,9.8,10.2,1000\n")
        assert korvane.import_files("bars", [a, b], copy) == 2


def test_a_bad_second_file_writes_nothing(imported, tmp_path):
    db, _ = imported
    before = _snapshot(db)
    a, b = tmp_path / "a.csv", tmp_path / "b.parquet"
    a.write_text(BAR_HEAD + "000001.XSHE,2021-01-04,10,10.5,9.8,10.2,1000\n")
    pd.DataFrame({"order_book_id": ["000001.XSHE"], "date": [pd.Timestamp("2021-01-05")], "open": [10.0],
                  "high": [9.0], "low": [8.0], "close": [10.0], "volume": [1.0]}).to_parquet(b)
    with pytest.raises(ValueError, match=r"b\.parquet: row 1: column 'high'"):
        korvane.import_files("bars", [a, b], db)
    assert _snapshot(db) == before
    for bad in (tmp_path / "x.pkl", tmp_path / "missing.csv"):
        if bad.suffix == ".pkl":
            bad.write_bytes(b"\x80\x04N.")
        with pytest.raises(ValueError):
            korvane.import_files("bars", [bad], db)
    with pytest.raises(ValueError):
        korvane.import_files("prices", [a], db)


def test_new_instruments_keep_answers_sorted(tmp_path, korvane_store):
    """Instruments added later sort before existing ones; the data stay attached to their ids."""
    db = tmp_path / "s.duckdb"
    ins = tmp_path / "ins.csv"
    ins.write_text("order_book_id,type,listed_date\n600000.XSHG,CS,2010-01-04\n")
    bars = tmp_path / "bars.csv"
    bars.write_text(BAR_HEAD + "600000.XSHG,2020-01-02,10,10.5,9.8,10.2,1000\n"
                    "600000.XSHG,20200103,10.2,10.6,10.0,10.4,1200\n")
    korvane.import_files("instruments", [ins], db)
    korvane.import_files("bars", [bars], db)
    more = tmp_path / "more.csv"
    more.write_text("order_book_id,type,listed_date,symbol\n000001.XSHE,CS,1991-04-03,平安银行\n")
    korvane.import_files("instruments", [more], db)
    more_bars = tmp_path / "more_bars.csv"
    more_bars.write_text(BAR_HEAD + "000001.XSHE,2020-01-03,15,15.5,14.8,15.2,3000\n")
    korvane.import_files("bars", [more_bars], db)
    korvane.init(db)
    try:
        df = korvane.get_price(["600000.XSHG", "000001.XSHE"], "20200101", "20200110", fields=["close", "volume"],
                               expect_df=True)
        assert list(df.index) == [("000001.XSHE", pd.Timestamp("2020-01-03")),
                                  ("600000.XSHG", pd.Timestamp("2020-01-02")),
                                  ("600000.XSHG", pd.Timestamp("2020-01-03"))]
        assert list(df.close) == [15.2, 10.2, 10.4]
        # the calendar came from the exchange's sessions; no adjustment factors means factor 1
        assert korvane.get_trading_dates("20200101", "20200110")[0] == pd.Timestamp("2020-01-02")
        assert korvane.get_latest_trading_date() == pd.Timestamp("2020-01-03")
        post = korvane.get_price("000001.XSHE", "20200103", "20200103", fields="close", adjust_type="post")
        assert post.iloc[0] == 15.2
        assert korvane.instruments("000001.XSHE").symbol == "平安银行"
    finally:
        korvane.init(korvane_store)


def test_cli_import_and_info(tmp_path, korvane_store):
    ins = tmp_path / "ins.csv"
    ins.write_text("order_book_id,type,listed_date\n600000.XSHG,CS,2010-01-04\n")
    db = tmp_path / "cli.duckdb"
    run = lambda *a: subprocess.run([sys.executable, "-m", "korvane", *a], capture_output=True, text=True,
                                    timeout=limit(120))
    r = run("import", "instruments", str(ins), "--db", str(db))
    assert r.returncode == 0 and "imported 1 instruments rows" in r.stdout
    bad = tmp_path / "bad.csv"
    bad.write_text(BAR_HEAD + "600000.XSHG,2020-01-02,10,9,9.8,10.2,1000\n")
    r = run("import", "bars", str(bad), "--db", str(db))
    assert r.returncode == 2 and "row 1: column 'high'" in r.stderr
    r = run("info", "--db", str(db))
    assert r.returncode == 0 and "1 stocks" in r.stdout and "bars:" in r.stdout
    r = run("info", "--db", str(korvane_store))
    assert "private fields: private.analyst_revision, private.sentiment" in r.stdout
    # a reader that went away (korvane info | head): a quiet end, as a Unix tool's
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r = subprocess.run([sys.executable, "-m", "korvane", "info", "--db", str(db)], stdout=write_end,
                           stderr=subprocess.PIPE, text=True, timeout=limit(120))
    finally:
        os.close(write_end)
    assert (r.returncode, r.stderr) == (141, "")


def test_empty_store_reports_what_is_missing(tmp_path, korvane_store):
    from korvane._import import create_empty_store

    db = create_empty_store(tmp_path / "empty.duckdb")
    korvane.init(db)
    try:
        with pytest.raises(korvane.KorvaneError, match="no trading dates"):
            korvane.get_trading_dates("20200101", "20200131")
        with pytest.raises(korvane.KorvaneError):
            korvane.get_latest_trading_date()
        assert korvane.all_instruments().empty
        assert korvane.instruments("000001.XSHE") is None
    finally:
        korvane.init(korvane_store)


def test_a_calendar_of_ones_own_admits_other_days(tmp_path, korvane_store):
    """Off the exchange's schedule the bars are refused until a calendar holding their days is imported."""
    db = tmp_path / "w.duckdb"
    ins = tmp_path / "ins.csv"
    ins.write_text("order_book_id,type,listed_date\n600000.XSHG,CS,2010-01-04\n")
    bars = tmp_path / "bars.csv"
    bars.write_text(BAR_HEAD + "600000.XSHG,2020-01-03,10,10.5,9.8,10.2,1000\n"
                    "600000.XSHG,2020-01-04,10.2,10.6,10.0,10.4,1200\n")          # a Saturday
    korvane.import_files("instruments", [ins], db)
    with pytest.raises(ValueError, match="row 2: column 'date': 2020-01-04 is not a trading date"):
        korvane.import_files("bars", [bars], db)
    cal = tmp_path / "cal.csv"
    cal.write_text("date\n2020-01-03\n2020-01-04\n2020-01-06\n")
    korvane.import_files("calendar", [cal], db)
    korvane.import_files("bars", [bars], db)
    korvane.init(db)
    try:
        assert korvane.get_trading_dates("20200101", "20200110") == [pd.Timestamp("2020-01-03"),
                                                                      pd.Timestamp("2020-01-04")]
        assert korvane.get_price("600000.XSHG", "20200104", "20200104", fields="close").iloc[0] == 10.4
    finally:
        korvane.init(korvane_store)
