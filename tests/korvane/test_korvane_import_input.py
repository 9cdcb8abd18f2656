"""A researcher's files land as they mean: dates with a zone read as written whatever
the importing machine's zone, optional columns left out, bars of any year, and a column that is
not numeric refused where a number belongs."""
import csv
import datetime
import json
import os
import re
import subprocess
import sys
from pathlib import Path
from zoneinfo import ZoneInfo

import duckdb
import exchange_calendars as xc
import pandas as pd
import pytest

import korvane
from korvane._dates import ARGUMENT_FORMS, FORMS_READ

from time_limits import limit

SRC = str(Path(korvane.__file__).parent.parent)
MARKET = ZoneInfo("Asia/Shanghai")
BAR_HEAD = "order_book_id,date,open,high,low,close,volume\n"


def _bars(dates, **over):
    cols = dict(order_book_id="600000.XSHG", date=dates, open=10.0, high=11.0, low=9.0, close=10.5, volume=100.0)
    return pd.DataFrame({**cols, **over})


@pytest.fixture
def store(tmp_path, korvane_store):
    """A new imported store with one stock; the session's store is active again afterwards."""
    db = tmp_path / "own.duckdb"
    ins = tmp_path / "ins.csv"
    ins.write_text("order_book_id,type,listed_date\n600000.XSHG,CS,2010-01-04\n")
    korvane.import_files("instruments", [ins], db)
    yield db
    korvane.init(korvane_store)


def _rows(db, sql):
    con = duckdb.connect(str(db), read_only=True)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


# -------------------------------------------------------------------------------- dates with a zone

# Each form holds the Shanghai market days 2020-01-02 and 2020-01-03, read as written: a midnight of
# its own zone is that date, another zoned time falls on its Shanghai date, a naive time on its own.
# The stock is listed on the first of them, written in the same form.
ZONED_FORMS = """
import json, sys
import duckdb
import pandas as pd
import korvane
from pathlib import Path

folder = Path(sys.argv[1])
naive = pd.to_datetime(["2020-01-02", "2020-01-03"])
forms = {
    "parquet_shanghai": naive.tz_localize("Asia/Shanghai"),
    "parquet_utc": naive.tz_localize("Asia/Shanghai").tz_convert("UTC"),
    "parquet_new_york": naive.tz_localize("Asia/Shanghai").tz_convert("America/New_York"),
    "parquet_naive_late": naive + pd.Timedelta(hours=23),
    "parquet_tokyo": naive.tz_localize("Asia/Tokyo"),
    "parquet_utc_midnight": naive.tz_localize("UTC"),
    # Tokyo midnights a day later, stored as bare instants (no zone kept): 23:00 in Shanghai
    "duck_parquet_bare": (naive + pd.Timedelta(days=1)).tz_localize("Asia/Tokyo"),
    # Tokyo midnights whose zone only pandas' metadata records, as other Parquet writers keep it
    "duck_parquet_pandas_zone": naive.tz_localize("Asia/Tokyo"),
    "csv_offset": ["2020-01-02T00:00:00+08:00", "2020-01-03 00:00:00+08"],
    "csv_utc": ["2020-01-01T16:00:00Z", "2020-01-02T16:30:00Z"],
    "csv_naive": ["2020-01-02 23:59:00", "20200103"],
    "csv_tokyo": ["2020-01-02 00:00:00+09:00", "2020-01-03T00:00:00+0900"],
    "csv_utc_midnight": ["2020-01-02 00:00:00+00:00", "2020-01-03T00:00:00Z"],
    "csv_shanghai_evening_in_utc": ["2020-01-01 16:30:00+00:00", "2020-01-02 16:30:00+00:00"],
    # a zone's name, as warehouse exports and strftime('%Z') write it; in a Parquet string column too
    "csv_utc_named": ["2020-01-01 16:00:00 UTC", "2020-01-02 16:30:00 UTC"],
    "csv_gmt_and_etc_utc_named": ["2020-01-01 16:00:00 GMT", "2020-01-02T16:00:00 Etc/UTC"],
    "parquet_text_utc_named": ["2020-01-01 16:00:00 UTC", "2020-01-02 16:30:00 utc"],
    # a Tokyo midnight is its date; 00:30 in Tokyo is 23:30 of the day before in Shanghai
    "csv_tokyo_named": ["2020-01-02 00:00:00 Asia/Tokyo", "2020-01-04 00:30:00 Asia/Tokyo"],
    "csv_offset_with_seconds": ["2020-01-01 16:00:00+00:00:00", "2020-01-02T16:00:00+00:00:00"],
    # UTC or GMT and an offset, as Python's str(timezone) writes one: ISO's sign (UTC-05:00 is five
    # hours behind UTC), neither the wall date nor POSIX's sign (which gives 1 January, 4 January)
    "csv_utc_and_offset": ["2020-01-01 11:00:00 UTC-05:00", "2020-01-03 23:00:00 GMT+09:00"],
    "parquet_text_utc_and_offset": ["2020-01-01 11:00:00 UTC-05:00", "2020-01-02 16:00:01 UTC+00:00:01"],
    # AM and PM are the clock's, no zone: a time without a zone on its own date
    "csv_naive_meridiem": ["2020-01-02 11:00:00 PM", "2020-01-03 09:00:00 AM"],
}


def write(frame, f):
    if f.suffix == ".csv":
        frame.to_csv(f, index=False)
    elif "duck_" not in f.name:
        frame.to_parquet(f)
    else:
        con = duckdb.connect()
        con.register("frame", frame)
        meta = ""
        if "pandas_zone" in f.name:
            cols = [{"name": c, "field_name": c, "metadata": {"timezone": "Asia/Tokyo"}}
                    for c in ("date", "listed_date")]
            meta = " (KV_METADATA {pandas: '" + json.dumps({"columns": cols}) + "'})"
        con.execute(f"COPY (SELECT * FROM frame) TO '{f}'" + meta)
        con.close()


out = {}
for name, dates in forms.items():
    ending = ".csv" if name.startswith("csv") else ".parquet"
    ins = folder / ("ins_" + name + ending)
    write(pd.DataFrame({"order_book_id": ["600000.XSHG"], "type": "CS", "listed_date": dates[:1]}), ins)
    frame = pd.DataFrame({"order_book_id": "600000.XSHG", "date": dates, "open": 10.0, "high": 11.0,
                          "low": 9.0, "close": [10.5, 10.6], "volume": 100.0})
    f = folder / (name + ending)
    write(frame, f)
    db = folder / (name + ".duckdb")
    korvane.import_files("instruments", [ins], db)
    korvane.import_files("bars", [f], db)
    korvane.init(db)
    close = korvane.get_price("600000.XSHG", "20191230", "20200110", fields="close")
    out[name] = {str(d.date()): v for d, v in close.dropna().items()}
    out[name]["listed"] = korvane.instruments("600000.XSHG").listed_date
print(json.dumps(out))
"""


@pytest.mark.parametrize("zone", ["UTC", "Asia/Shanghai", "America/Los_Angeles"])
def test_zoned_dates_land_on_their_shanghai_day(tmp_path, zone):
    env = {**os.environ, "TZ": zone, "PYTHONPATH": SRC}
    r = subprocess.run([sys.executable, "-c", ZONED_FORMS, str(tmp_path)], env=env, capture_output=True,
                       text=True, timeout=limit(120))
    assert r.returncode == 0, r.stderr
    for form, closes in json.loads(r.stdout).items():
        assert closes == {"2020-01-02": 10.5, "2020-01-03": 10.6, "listed": "2020-01-02"}, form


# A zone a Parquet file records: an offset is read, a folder of zones or the writer's own machine
# zone is refused with nothing written, and the way out the refusal gives, run as written on that
# very file (which pandas cannot read), imports its Tokyo midnights on their dates.
@pytest.mark.parametrize("zone, day", [("+09:00", "2020-01-02"), ("Asia", None), ("JST", None),
                                       ("localtime", None)])
def test_a_zone_the_file_records_is_read_or_refused(store, tmp_path, zone, day):
    import pyarrow as pa
    import pyarrow.parquet as pq

    midnight = int(pd.Timestamp("2020-01-02", tz="Asia/Tokyo").value // 1000)
    f = tmp_path / "b.parquet"

    def write(tz, at=midnight):
        pq.write_table(pa.Table.from_pandas(_bars([0]).drop(columns="date"), preserve_index=False).append_column(
            "date", pa.array([at], pa.timestamp("us", tz=tz))), f)

    write(zone)
    if day is not None:
        korvane.import_files("bars", [f], store)
        assert _rows(store, "SELECT CAST(date AS VARCHAR) FROM bars") == [(day,)]
        return
    with pytest.raises(ValueError) as err:
        korvane.import_files("bars", [f], store)
    unread = zone != "localtime"            # the zone the importing machine keeps, to pandas
    told = (f"{f}: column 'date': the file records its times in the zone {zone!r}, which is not known here; record "
            f"the zone they were written in by its IANA name instead, which pyarrow does on this file"
            f"{' (pandas cannot read it)' if unread else ''}, here for Tokyo's clock, Asia/Tokyo: ")
    assert str(err.value).startswith(told)
    assert _rows(store, "SELECT count(*) FROM bars") == [(0,)]
    if unread:
        with pytest.raises(Exception):
            pd.read_parquet(f)
    exec(str(err.value)[len(told):], {})
    korvane.import_files("bars", [f], store)
    assert _rows(store, "SELECT CAST(date AS VARCHAR) FROM bars") == [("2020-01-02",)]


# A typed column's instants are unambiguous, so a zone recorded by its abbreviation (what pandas
# writes after tz_localize("PRC")) is read as the zone database reads it: each file imports to the
# dates of the same instants recorded in the zone named beside it.
@pytest.mark.parametrize("zone, same", [("PRC", "Asia/Shanghai"), ("EST", "-05:00"), ("CET", "Europe/Brussels"),
                                        ("EST5EDT", "America/New_York")])
def test_a_recorded_abbreviation_is_read_as_the_zone_database_reads_it(store, tmp_path, zone, same):
    # the midnights are dates in any zone; 20:00 in New York or Brussels is the next day in Shanghai
    walls = pd.to_datetime(["2020-01-02 00:00", "2020-01-06 20:00", "2020-07-02 20:00"])
    frame = _bars(walls.tz_localize(zone))
    frame.to_parquet(tmp_path / "named.parquet")
    korvane.import_files("bars", [tmp_path / "named.parquet"], store)
    named = _rows(store, "SELECT CAST(date AS VARCHAR) FROM bars ORDER BY 1")
    instants = frame["date"].dt.tz_convert(datetime.timezone(datetime.timedelta(hours=-5)) if same == "-05:00"
                                           else same)
    other = tmp_path / "other.duckdb"
    (tmp_path / "ins2.csv").write_text("order_book_id,type,listed_date\n600000.XSHG,CS,2010-01-04\n")
    korvane.import_files("instruments", [tmp_path / "ins2.csv"], other)
    frame.assign(date=instants).to_parquet(tmp_path / "same.parquet")
    korvane.import_files("bars", [tmp_path / "same.parquet"], other)
    assert named == _rows(other, "SELECT CAST(date AS VARCHAR) FROM bars ORDER BY 1")
    shanghai = instants.dt.tz_convert("Asia/Shanghai").dt.date.astype(str).tolist()
    assert [d for (d,) in named] == ["2020-01-02"] + shanghai[1:]


# A zoned date argument is read as written: a midnight of its own zone is that date in every zone,
# across its clock changes too; another time falls on the date of its Shanghai time.
@pytest.mark.parametrize("date, day", [
    (pd.Timestamp("2020-01-01 16:00", tz="UTC"), "2020-01-02"),            # midnight of 2 January in Shanghai
    (pd.Timestamp("2020-01-02 23:00"), "2020-01-02"),
    (pd.Timestamp("2023-03-01", tz="Asia/Tokyo"), "2023-03-01"),
    (pd.Timestamp("2023-03-01 00:30", tz="Asia/Tokyo"), "2023-02-28"),    # 23:30 in Shanghai
    (pd.Timestamp("2020-10-05", tz="Australia/Sydney"), "2020-10-05"),    # the day after clocks go forward
    (pd.Timestamp("2020-04-05", tz="Australia/Sydney"), "2020-04-05"),    # the day clocks go back
    (pd.Timestamp("2006-12-04", tz="Australia/Perth"), "2006-12-04"),     # the day after clocks go forward
    (pd.Timestamp("2020-01-02", tz="America/New_York"), "2020-01-02"),
    (datetime.datetime(2023, 3, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=9))), "2023-03-01"),
    # UTC or GMT and an offset in a text, with ISO's sign, as an imported file's: 09:00 in Shanghai
    # (not the wall date, nor POSIX's 2021-03-31 23:00), then 22:00 (not 2021-04-02 16:00)
    ("2021-03-31 20:00:00 UTC-05:00", "2021-04-01"),
    ("2021-04-01 23:00:00 GMT+09:00", "2021-04-01"),
    ("2021-03-31T16:00:00UTC+00:00", "2021-04-01"),
    ("2021-04-01 00:00:00 UTC-05:00", "2021-04-01"),                      # a midnight of its own zone
])
def test_zoned_date_arguments_read_as_written(date, day):
    from korvane._dates import market_reading
    from korvane.utils import to_date_str

    assert to_date_str(date) == day
    assert str(market_reading(date).date()) == day


# What Python writes for a time in a fixed zone, strftime('%Z') or str(timezone), reads back as that
# time, in a date argument and in a file.
@pytest.mark.parametrize("offset", [dict(hours=-5), dict(hours=5, minutes=30), dict(hours=-3, minutes=-30),
                                    dict(hours=9), dict(hours=1, minutes=2, seconds=3)])
def test_what_python_writes_for_a_fixed_zone_reads_back(store, tmp_path, offset):
    from korvane.utils import to_date_str

    zone = datetime.timezone(datetime.timedelta(**offset))
    times = [datetime.datetime(2020, 1, 2, 15, tzinfo=MARKET) + datetime.timedelta(hours=h) for h in (-15, 7, 9)]
    written = [t.astimezone(zone).strftime("%Y-%m-%d %H:%M:%S %Z") for t in times]
    assert all(str(zone) in w for w in written)
    days = [str(t.date()) for t in times]              # in Shanghai: 00:00 and 22:00 on the 2nd, 00:00 the 3rd
    assert [to_date_str(w) for w in written] == days == ["2020-01-02", "2020-01-02", "2020-01-03"]
    f = tmp_path / "b.csv"
    _bars(written[1:], close=[10.5, 10.6]).to_csv(f, index=False)
    korvane.import_files("bars", [f], store)
    assert _rows(store, "SELECT CAST(date AS VARCHAR), close FROM bars ORDER BY 1") == [(days[1], 10.5), (days[2], 10.6)]


# UTC or GMT and hours alone (UTC+8, GMT-3): ISO and POSIX read that sign opposite ways, so it is
# refused by name, with the way to write it, in a date argument as in a file.
@pytest.mark.parametrize("zone, shown", [("UTC+8", "UTC+08:00 or +08:00 for 8 hours east"),
                                         ("GMT-3", "GMT-03:00 or -03:00 for 3 hours west"),
                                         ("utc+10", "utc+10:00 or +10:00 for 10 hours east")])
def test_hours_alone_after_utc_are_refused_by_name(store, tmp_path, zone, shown):
    text = f"2020-01-02 08:00:00 {zone}"
    with pytest.raises(ValueError) as argument:
        korvane.get_trading_dates(text, "2020-01-10")
    f = tmp_path / "b.csv"
    _bars([text]).to_csv(f, index=False)
    with pytest.raises(ValueError) as imported:
        korvane.import_files("bars", [f], store)
    why = str(argument.value).split(" as a date: ", 1)[1]
    assert why.startswith(f"its zone {zone!r} gives hours alone, which ISO reads as") and why.endswith(shown + " of UTC")
    assert str(argument.value) == f"start_date: cannot read {text!r} as a date: {why}"
    assert str(imported.value) == f"{f}: row 1, column 'date': {text!r} is not a date (YYYY-MM-DD or YYYYMMDD): {why}"
    assert _rows(store, "SELECT count(*) FROM bars") == [(0,)]


# A date argument's zone is read as a file's: a zone's name as written, and what a file cannot
# hold (an abbreviation, hours alone, a time a clock change skips) refused with the import's reason.
@pytest.mark.parametrize("text, day", [
    ("2020-01-02 20:00:00 UTC-05:00", "2020-01-03"),          # 01:00 on the 3rd in Shanghai
    ("2020-01-02 20:00:00 GMT+09:00", "2020-01-02"),
    ("2020-01-02 16:00:00 Asia/Tokyo", "2020-01-02"),
    ("2020-01-02 12:00:00 America/New_York", "2020-01-03"),   # 17:00 UTC
    ("2020-01-03 00:00:00 America/New_York", "2020-01-03"),   # a midnight of its own zone
    ("2020-01-02T16:00:00Z", "2020-01-03"),
    ("2020-01-02 08:00:00 UTC+8", None),
    ("2020-01-02 08:00:00 EST", None),
    ("2020-01-02 08:00:00 CET", None),
    ("2020-01-02 08:00:00 JST", None),
    ("2020-03-08 02:30:00 America/New_York", None),            # skipped by the spring clock change
    # the forms without a zone: the year first, or refused in both with the forms read
    ("2020/01/07", "2020-01-07"),
    ("2020-1-7", "2020-01-07"),
    ("2020/1/7 15:00", "2020-01-07"),
    ("2020/1/2 20:00:00.5 UTC-05:00", "2020-01-03"),           # 09:00:00.5 on the 3rd in Shanghai
    ("2020-01-07 11:30 PM", "2020-01-07"),
    # white space around a date, in a cell as in an argument: tabs, carriage returns, full-width spaces
    ("\t2020-01-07\t", "2020-01-07"),
    ("2020-01-07\r", "2020-01-07"),
    ("\u30002020-01-07\u3000", "2020-01-07"),
    (" 20200107\xa0", "2020-01-07"),
    ("\t2020-01-06 16:30:00 UTC\r", "2020-01-07"),
    ("07/01/2020", None),                                       # 7 January or 1 July
    ("7/1/2020", None),
    ("2020-01-07 24:00:00", None),                              # the next day to one reader, none to another
    ("07/01/2020 10:00:00+08:00", None),
])
def test_a_date_arguments_zone_is_read_as_a_files(store, tmp_path, text, day):
    f = tmp_path / "b.csv"
    # pandas leaves a carriage return unquoted, which CSV reads as the end of a line
    _bars([text]).to_csv(f, index=False, quoting=csv.QUOTE_NONNUMERIC if "\r" in text else csv.QUOTE_MINIMAL)
    if day is not None:
        assert korvane.utils.to_date_str(text) == day
        korvane.import_files("bars", [f], store)
        assert _rows(store, "SELECT CAST(date AS VARCHAR) FROM bars") == [(day,)]
        return
    with pytest.raises(ValueError) as argument:
        korvane.get_trading_dates(text, "2020-03-10")
    with pytest.raises(ValueError) as imported:
        korvane.import_files("bars", [f], store)
    why = str(argument.value).split(" as a date: ", 1)[1]
    assert str(argument.value) == f"start_date: cannot read {text!r} as a date: {why}"
    # the same reason, each with the forms it reads
    why = why.replace(ARGUMENT_FORMS, FORMS_READ)
    assert str(imported.value) == f"{f}: row 1, column 'date': {text!r} is not a date (YYYY-MM-DD or YYYYMMDD): {why}"
    assert _rows(store, "SELECT count(*) FROM bars") == [(0,)]


# An argument reads the other texts pandas reads where day and month cannot be swapped; a file
# keeps the year-first forms, and refuses these with them (never reading another day).
@pytest.mark.parametrize("text", ["2020.01.07", "Jan 7 2020", "7 Jan 2020", "January 7, 2020", "20200107 000000",
                                  "Jan 7 2020 09:00:00+08:00"])
def test_a_text_only_an_argument_reads_is_refused_in_a_file(store, tmp_path, text):
    assert korvane.utils.to_date_str(text) == "2020-01-07"
    f = tmp_path / "b.csv"
    _bars([text]).to_csv(f, index=False)
    with pytest.raises(ValueError) as imported:
        korvane.import_files("bars", [f], store)
    assert str(imported.value).startswith(f"{f}: row 1, column 'date': {text!r} is not a date (YYYY-MM-DD or YYYYMMDD)")
    assert str(imported.value).endswith(FORMS_READ)
    assert _rows(store, "SELECT count(*) FROM bars") == [(0,)]


# -------------------------------------------------------------------------------- dates far from today

# Zoned dates after 2262 and before 1677, where nanoseconds end, stand where the rule puts them, on the
# date they give written plainly: the not-yet-listed marker as pandas writes a zoned frame, for one.
FAR = [
    ("2999-12-31 00:00:00+08:00", "2999-12-31"),
    ("2999-12-31T00:00:00Z", "2999-12-31"),
    ("2999-12-31 00:00:00 UTC", "2999-12-31"),
    ("2999-12-31 00:30:00+09:00", "2999-12-30"),          # 23:30 of the day before in Shanghai
    ("2300-06-30 12:00:00+00:00", "2300-06-30"),
    ("9999-12-31 00:00:00+08:00", "9999-12-31"),
    ("9999-12-30 16:00:00 UTC", "9999-12-31"),            # midnight in Shanghai
    ("9999-12-31 00:00:00+09:00", "9999-12-31"),
    ("1600-01-01 16:00:00Z", "1600-01-02"),               # 00:05:43 in Shanghai, by its mean time then
    ("1500-03-01 00:00:00+09:00", "1500-03-01"),
]


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
@pytest.mark.parametrize("column", ["listed_date", "de_listed_date"])
def test_far_zoned_dates_stand_as_the_same_dates_written_plainly(tmp_path, korvane_store, fmt, column):
    texts, days = (list(x) for x in zip(*FAR))
    ids = [f"{600000 + k}.XSHG" for k in range(2 * len(FAR))]
    frame = pd.DataFrame({"order_book_id": ids, "type": "CS", "listed_date": "1400-01-06", column: texts + days})
    f, db = tmp_path / f"ins.{fmt}", tmp_path / "s.duckdb"
    frame.to_csv(f, index=False) if fmt == "csv" else frame.to_parquet(f)
    korvane.import_files("instruments", [f], db)
    stored = dict(_rows(db, f"SELECT order_book_id, {column} FROM instruments"))
    assert [stored[i] for i in ids] == days + days
    if column == "listed_date":                  # not yet listed, in 2021, but those listed long ago
        korvane.init(db)
        try:
            listed = set(korvane.all_instruments("CS", date="2021-01-04").order_book_id)
        finally:
            korvane.init(korvane_store)
        assert listed == {i for i, d in zip(ids, days + days) if d < "2021"}


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_far_zoned_dates_in_date_columns(store, tmp_path, fmt):
    texts = ["2300-06-30 12:00:00+00:00", "1600-01-01 16:00:00Z"]
    frame = pd.DataFrame({"field": "roe", "order_book_id": "600000.XSHG", "date": texts,
                          "report_date": ["2300-03-31 00:00:00 UTC", "1599-12-31T00:00:00+09:00"], "value": 1.0})
    f = tmp_path / f"f.{fmt}"
    frame.to_csv(f, index=False) if fmt == "csv" else frame.to_parquet(f)
    korvane.import_files("fundamentals", [f], store)
    assert _rows(store, "SELECT CAST(date AS VARCHAR), CAST(report_date AS VARCHAR) FROM fundamentals ORDER BY 1") == [
        ("1600-01-02", "1599-12-31"), ("2300-06-30", "2300-03-31")]


# -------------------------------------------------------------------------------- optional columns

@pytest.mark.parametrize("fmt", ["csv", "parquet"])
@pytest.mark.parametrize("kind, frame, sql, expected", [
    ("fundamentals", pd.DataFrame({"field": ["roe"], "order_book_id": ["600000.XSHG"], "date": ["2020-01-02"],
                                   "value": [1.5]}),
     "SELECT CAST(date AS VARCHAR), CAST(report_date AS VARCHAR), value FROM fundamentals",
     [("2020-01-02", "2020-01-02", 1.5)]),
    ("fundamentals", pd.DataFrame({"field": ["roe"], "order_book_id": ["600000.XSHG"], "date": ["2020-01-02"]}),
     "SELECT CAST(report_date AS VARCHAR), isnan(value) FROM fundamentals", [("2020-01-02", True)]),
    ("industry", pd.DataFrame({"source": ["sws"], "order_book_id": ["600000.XSHG"], "start_date": ["2020-01-02"],
                               "first_industry_name": ["银行"]}),
     "SELECT source, version, CAST(start_date AS VARCHAR), first_industry_name FROM industry",
     [("sws", 0, "2020-01-02", "银行")]),
    ("bars", _bars(["2020-01-02"]),
     "SELECT total_turnover IS NULL, limit_up IS NULL, num_trades IS NULL FROM bars", [(True, True, True)]),
])
def test_optional_columns_may_be_left_out(store, tmp_path, fmt, kind, frame, sql, expected):
    f = tmp_path / f"in.{fmt}"
    frame.to_csv(f, index=False) if fmt == "csv" else frame.to_parquet(f)
    assert korvane.import_files(kind, [f], store) == 1
    assert _rows(store, sql) == expected


# -------------------------------------------------------------------------------- the calendar

def _sessions(first, last):
    cal = xc.get_calendar("XSHG")
    return [pd.Timestamp(d) for d in cal.sessions_in_range(first, last).tz_localize(None)]


def test_calendar_follows_every_bars_import(store, tmp_path):
    for k, dates in enumerate([["2020-01-02", "2020-01-03"], ["2022-03-01"], ["2018-06-01"]]):
        f = tmp_path / f"b{k}.csv"
        _bars(dates).to_csv(f, index=False)
        korvane.import_files("bars", [f], store)
    korvane.init(store)
    assert korvane.get_trading_dates("20180101", "20221231") == _sessions("2018-06-01", "2022-03-01")
    assert korvane.get_latest_trading_date() == pd.Timestamp("2022-03-01")
    close = korvane.get_price("600000.XSHG", "20180101", "20221231", fields="close").dropna()
    assert list(close.index) == [pd.Timestamp(d) for d in ("2018-06-01", "2020-01-02", "2020-01-03", "2022-03-01")]
    # the exchange's later sessions are known too
    assert korvane.get_next_trading_date("20220301") == _sessions("2022-03-02", "2022-03-10")[0]


def test_an_imported_calendar_rules(store, tmp_path):
    cal = tmp_path / "cal.csv"
    cal.write_text("date\n2020-01-02\n2020-01-03\n2020-01-06\n")
    korvane.import_files("calendar", [cal], store)
    later = tmp_path / "later.csv"
    _bars(["2020-01-07"]).to_csv(later, index=False)
    with pytest.raises(ValueError, match=r"later\.csv: row 1: column 'date': 2020-01-07 is not a trading date"):
        korvane.import_files("bars", [later], store)
    inside = tmp_path / "inside.csv"
    _bars(["2020-01-02"]).to_csv(inside, index=False)
    korvane.import_files("bars", [inside], store)
    korvane.init(store)
    assert korvane.get_trading_dates("20200101", "20200131") == [pd.Timestamp("2020-01-02")]
    assert _rows(store, "SELECT count(*) FROM calendar") == [(3,)]


@pytest.mark.parametrize("before, dates, bad_row, bad_date, why", [
    ([], ["2020-06-05", "2020-06-06"], 2, "2020-06-06", "is not a trading date of the Shanghai"),   # a Saturday
    (["2020-06-05"], ["2020-06-08", "2020-06-06"], 2, "2020-06-06", "is not a trading date of the Shanghai"),
    (["2020-09-30"], ["2020-10-01"], 1, "2020-10-01", "is not a trading date of the Shanghai"),     # National Day
    ([], ["1985-03-01"], 1, "1985-03-01", "lies outside the Shanghai exchange's calendar"),
    (["2020-06-05"], ["2199-06-06"], 1, "2199-06-06", "lies outside the Shanghai exchange's calendar"),
])
def test_a_bar_off_the_exchange_sessions_is_refused(store, tmp_path, before, dates, bad_row, bad_date, why):
    """Without an imported calendar the bars must fall on the exchange's sessions; the store stays as it was."""
    if before:
        first = tmp_path / "first.csv"
        _bars(before).to_csv(first, index=False)
        korvane.import_files("bars", [first], store)
    image = store.read_bytes()
    f = tmp_path / "new.csv"
    _bars(dates).to_csv(f, index=False)
    with pytest.raises(ValueError) as err:
        korvane.import_files("bars", [f], store)
    assert str(err.value).startswith(f"{f}: row {bad_row}: column 'date': {bad_date} {why}")
    assert "import a calendar" in str(err.value)
    assert store.read_bytes() == image
    assert not Path(str(store) + ".wal").exists()
    if before:                      # the scheduled sessions after the last bar are still there
        korvane.init(store)
        assert korvane.get_next_trading_date(before[-1]) == _sessions(before[-1], "2021-12-31")[1]


# A form refused says why, and lists the forms read; a float YYYYMMDD, what pandas writes for an
# integer column with a gap, is named as such, in a file and as an argument. Each way out, taken
# as written, imports.
@pytest.mark.parametrize("written, words, alone", [
    ("07/01/2020", "its day and month can be swapped", "2020-01-07"),
    ("Jan 7 2020", "the dates read are YYYY-MM-DD (2020-01-07, or 2020-1-7), YYYY/MM/DD (2020/01/07) and YYYYMMDD",
     "2020/01/07"),
    ("20200107.0", "it is a float YYYYMMDD (pandas writes an integer column with a missing value as floats); "
                   "write the integer 20200107", "20200107"),
])
def test_a_form_refused_says_why_and_what_to_write(store, tmp_path, written, words, alone):
    f = tmp_path / "b.csv"
    _bars([written]).to_csv(f, index=False)
    with pytest.raises(ValueError) as imported:
        korvane.import_files("bars", [f], store)
    assert words in str(imported.value)
    _bars([alone]).to_csv(f, index=False)
    korvane.import_files("bars", [f], store)
    assert _rows(store, "SELECT CAST(date AS VARCHAR) FROM bars") == [("2020-01-07",)]


# pandas writes a cell's carriage return unquoted, which CSV reads as the end of a line: the file is
# refused naming that line, and written as the refusal says, the date with its carriage return imports.
def test_a_carriage_return_that_ends_no_line_is_named(store, tmp_path):
    f = tmp_path / "b.csv"
    df = _bars(["2020-01-06", "2020-01-07\r"])
    df.to_csv(f, index=False)
    with pytest.raises(ValueError) as err:
        korvane.import_files("bars", [f], store)
    assert str(err.value).startswith(f"{f}: line 3 holds a carriage return that ends no line")
    eval(re.search(r"as (df\.to_csv\(.*\)) does", str(err.value))[1], {"df": df, "path": f, "csv": csv})
    assert korvane.import_files("bars", [f], store) == 2
    assert _rows(store, "SELECT CAST(date AS VARCHAR) FROM bars ORDER BY 1") == [("2020-01-06",), ("2020-01-07",)]


def test_a_float_yyyymmdd_is_named_in_a_parquet_column_and_as_an_argument(store, tmp_path):
    f = tmp_path / "b.parquet"
    _bars(pd.Series([20200107, 20200108], dtype="float64")).to_parquet(f)
    with pytest.raises(ValueError) as imported:
        korvane.import_files("bars", [f], store)
    assert str(imported.value).startswith(f"{f}: row 1, column 'date': '20200107.0' is not a date (YYYY-MM-DD or "
                                          f"YYYYMMDD): it is a float YYYYMMDD")
    with pytest.raises(TypeError, match=r"^start_date: 20200107.0 is a float YYYYMMDD .*give the integer 20200107$"):
        korvane.get_trading_dates(20200107.0, "2020-01-10")
    assert korvane.get_trading_dates(20200107, "2020-01-07") == [pd.Timestamp("2020-01-07")]


# An abbreviation after a time is refused for its real reason, a clock the writer may not mean, with
# the offset the zone database gives it then; that text, written instead, imports to the date the
# database's own reading gives, as a file's and as an argument.
@pytest.mark.parametrize("zone, offset", [("EST", "-05:00"), ("CET", "+01:00"), ("PRC", "+08:00")])
def test_an_abbreviation_after_a_time_is_refused_with_the_offset_to_write(store, tmp_path, zone, offset):
    text = f"2020-01-06 20:00:00 {zone}"
    f = tmp_path / "b.csv"
    _bars([text]).to_csv(f, index=False)
    with pytest.raises(ValueError) as imported:
        korvane.import_files("bars", [f], store)
    with pytest.raises(ValueError) as argument:
        korvane.get_trading_dates(text, "2020-01-10")
    instead = f"2020-01-06 20:00:00{offset}"
    shanghai = pd.Timestamp("2020-01-06 20:00").tz_localize(zone).tz_convert("Asia/Shanghai")
    day = str(shanghai.date())
    why = (f"its zone {zone!r} is an abbreviation, whose clock the writer may not mean (the zone database reads "
           f"{zone} as {offset} at that time, though a writer may mean a summer time or another zone of that "
           f"abbreviation); write the offset meant instead, such as {instead}, or an IANA zone name such as "
           f"America/New_York; a time other than midnight with an offset or a zone's name stands on the date of its "
           f"Shanghai time ({instead} is {shanghai:%Y-%m-%d %H:%M:%S} in Shanghai, on {day}), and the date written "
           f"alone, 2020-01-06, keeps the date written")
    assert str(imported.value).endswith(why) and str(argument.value).endswith(why)
    _bars([instead]).to_csv(f, index=False)
    korvane.import_files("bars", [f], store)
    assert _rows(store, "SELECT CAST(date AS VARCHAR) FROM bars") == [(day,)]
    assert korvane.utils.to_date_str(instead) == day


# A Monday-to-Thursday file of 15:00 closes in EST: each way the refusal gives, taken as written over
# the whole column, imports in one round to the dates it says: the offset to the Shanghai dates, a
# day on, the dates alone to the dates written.
@pytest.mark.parametrize("way", ["offset", "alone"])
def test_the_abbreviations_advice_taken_as_written(store, tmp_path, way):
    days = ["2019-03-04", "2019-03-05", "2019-03-06", "2019-03-07"]
    f = tmp_path / "b.csv"
    _bars([f"{d} 15:00:00 EST" for d in days]).to_csv(f, index=False)
    with pytest.raises(ValueError) as err:
        korvane.import_files("bars", [f], store)
    told = re.search(r"such as (\S+ \S+), .* on (\S+)\), and the date written alone, (\S+), keeps", str(err.value))
    assert told.groups() == ("2019-03-04 15:00:00-05:00", "2019-03-05", "2019-03-04")
    written = [f"{d} 15:00:00-05:00" if way == "offset" else d for d in days]
    _bars(written).to_csv(f, index=False)
    assert korvane.import_files("bars", [f], store) == 4
    want = [str(pd.Timestamp(w).tz_convert("Asia/Shanghai").date()) for w in written] if way == "offset" else days
    assert want == (["2019-03-05", "2019-03-06", "2019-03-07", "2019-03-08"] if way == "offset" else days)
    assert _rows(store, "SELECT CAST(date AS VARCHAR) FROM bars ORDER BY 1") == [(d,) for d in want]


# A zoned time whose Shanghai date is no trading date is named as written with its Shanghai time. A
# London close of Friday 2 April 2021 falls on the Saturday in Shanghai: the way out is that Friday
# written alone, which imports; where its own date is no trading date either, the calendar's.
_SATURDAY = ("is 2021-04-03 00:00:00 in Shanghai, and 2021-04-03 is not a trading date of {calendar} (a time "
             "with a zone stands on the date of its Shanghai time)")


@pytest.mark.parametrize("written, calendar, way_out", [
    ("2021-04-02 16:00:00 UTC", None, "; for a bar of 2021-04-02, write the date alone: 2021-04-02"),
    (pd.Timestamp("2021-04-02 17:00", tz="Europe/London"), None,
     "; for a bar of 2021-04-02, write the date alone: 2021-04-02"),
    ("2021-04-02 16:00:00 UTC", ["2021-04-01", "2021-04-02", "2021-04-06"],
     "; for a bar of 2021-04-02, write the date alone: 2021-04-02"),
    ("2021-04-03 09:00:00+09:00", None, "; import a calendar holding it first"),   # its own Saturday
])
def test_a_zoned_bar_on_a_shanghai_saturday_is_named_as_written(store, tmp_path, written, calendar, way_out):
    if calendar:
        (tmp_path / "cal.csv").write_text("date\n" + "\n".join(calendar) + "\n")
        korvane.import_files("calendar", [tmp_path / "cal.csv"], store)
    named = "the store's calendar" if calendar else "the Shanghai exchange's calendar"
    text = written if isinstance(written, str) else str(written)
    f = tmp_path / ("b.csv" if isinstance(written, str) else "b.parquet")
    frame = _bars([written])
    frame.to_csv(f, index=False) if f.suffix == ".csv" else frame.to_parquet(f)
    with pytest.raises(ValueError) as err:
        korvane.import_files("bars", [f], store)
    shanghai = ("is 2021-04-03 08:00:00 in Shanghai, and 2021-04-03 is not a trading date of the Shanghai "
                "exchange's calendar (a time with a zone stands on the date of its Shanghai time)"
                if "+09:00" in text else _SATURDAY.format(calendar=named))
    assert str(err.value).startswith(f"{f}: row 1: column 'date': {text!r} {shanghai}{way_out}")
    assert _rows(store, "SELECT count(*) FROM bars") == [(0,)]
    if "write the date alone" in way_out:               # the way out taken
        _bars(["2021-04-02"]).to_csv(tmp_path / "plain.csv", index=False)
        korvane.import_files("bars", [tmp_path / "plain.csv"], store)
        assert _rows(store, "SELECT CAST(date AS VARCHAR) FROM bars") == [("2021-04-02",)]


def test_a_bar_off_the_sessions_is_refused_by_the_command_line(store, tmp_path):
    f = tmp_path / "sat.csv"
    _bars(["2020-06-06"]).to_csv(f, index=False)
    image = store.read_bytes()
    r = subprocess.run([sys.executable, "-m", "korvane", "import", "bars", str(f), "--db", str(store)],
                       capture_output=True, text=True, env={**os.environ, "PYTHONPATH": SRC}, timeout=limit(120))
    assert r.returncode == 2 and "Traceback" not in r.stderr
    assert f"{f}: row 1: column 'date': 2020-06-06 is not a trading date" in r.stderr
    assert store.read_bytes() == image


def test_a_demo_store_refuses_bars_off_its_calendar(korvane_store, tmp_path):
    db = tmp_path / "copy.duckdb"
    db.write_bytes(korvane_store.read_bytes())
    ob = _rows(db, "SELECT order_book_id FROM instruments WHERE type = 'CS' LIMIT 1")[0][0]
    f = tmp_path / "sat.csv"
    _bars(["2020-06-06"], order_book_id=ob).to_csv(f, index=False)
    image = db.read_bytes()
    with pytest.raises(ValueError, match="row 1: column 'date': 2020-06-06 is not a trading date of the store's"):
        korvane.import_files("bars", [f], db)
    assert db.read_bytes() == image


# -------------------------------------------------------------------------------- non-numeric columns

@pytest.mark.parametrize("column, values, shown", [
    ("volume", [True], "'true' is not a number >= 0"),
    ("close", [False], "'false' is not a number > 0"),
    ("volume", [pd.Timestamp("2020-01-02")], "'2020-01-02 00:00:00' is not a number >= 0"),
])
def test_non_numeric_parquet_columns_are_refused(store, tmp_path, column, values, shown):
    f = tmp_path / "b.parquet"
    _bars(["2020-01-02"], **{column: values}).to_parquet(f)
    before = _rows(store, "SELECT count(*) FROM bars") + _rows(store, "SELECT * FROM meta ORDER BY key")
    with pytest.raises(ValueError) as err:
        korvane.import_files("bars", [f], store)
    assert str(err.value) == f"{f}: row 1, column {column!r}: {shown}"
    assert _rows(store, "SELECT count(*) FROM bars") + _rows(store, "SELECT * FROM meta ORDER BY key") == before


# -------------------------------------------------------------------------------- names and encodings

@pytest.mark.parametrize("name, neighbours", [
    ("bars_*.csv", ["bars_a.csv", "bars_b.csv"]),
    ("bars_?.csv", ["bars_a.csv"]),
    ("bars_[ab].csv", ["bars_a.csv", "bars_b.csv"]),
    ("bars_[!a].csv", ["bars_b.csv"]),
    ("d[1]/bars**.csv", ["d1/bars.csv", "d[1]/bars.csv"]),
    ("bars_*.parquet", ["bars_a.parquet"]),
])
def test_a_name_is_read_as_it_stands(store, tmp_path, name, neighbours):
    """A file whose name holds pattern characters is read alone, never the files the name would
    match as a pattern."""
    def write(rel, day):
        path = tmp_path / rel
        path.parent.mkdir(exist_ok=True)
        frame = _bars([day])
        frame.to_parquet(path) if rel.endswith(".parquet") else frame.to_csv(path, index=False)
        return path
    for k, rel in enumerate(neighbours):
        write(rel, f"2020-01-0{6 + k}")
    target = write(name, "2020-01-03")
    assert korvane.import_files("bars", [target], store) == 1
    assert _rows(store, "SELECT CAST(date AS VARCHAR) FROM bars") == [("2020-01-03",)]


@pytest.mark.parametrize("name", ["~/bars.csv", "~bars.csv", "b\\*.csv", "b\\?.csv", "b\\[x].csv",
                                  "~/b\\[x]*.parquet", "b\\\\*.csv"])
def test_a_relative_name_is_read_as_it_stands(store, tmp_path, monkeypatch, name):
    """A name beginning with ``~``, or holding ``\\`` before a pattern character, names a file of
    the working folder: exactly that file is read, never the home folder's file or the file that
    ``\\`` as an escape would name."""
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)

    def write(path, day):
        path.parent.mkdir(parents=True, exist_ok=True)
        frame = _bars([day])
        frame.to_parquet(path) if path.suffix == ".parquet" else frame.to_csv(path, index=False)

    if name.startswith("~/"):
        write(home / name[2:], "2020-01-06")                    # what `~` would name
    if "\\" in name:
        write(work / name.replace("\\", "", 1), "2020-01-07")  # what `\\` as an escape would name
    write(work / name, "2020-01-03")
    assert korvane.import_files("bars", name, store) == 1
    assert _rows(store, "SELECT CAST(date AS VARCHAR) FROM bars") == [("2020-01-03",)]


def _gbk_instruments(tmp_path, suffix=".csv"):
    text = "order_book_id,type,listed_date,symbol\n600000.XSHG,CS,2010-01-04,浦发银行\n"
    path = tmp_path / ("gbk" + suffix)
    data = text.encode("gbk")
    if suffix.endswith(".gz"):
        import gzip
        data = gzip.compress(data)
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("suffix", [".csv", ".csv.gz"])
def test_a_file_in_another_encoding(tmp_path, suffix):
    db = tmp_path / "s.duckdb"
    src = _gbk_instruments(tmp_path, suffix)
    with pytest.raises(ValueError, match=r"gbk\.csv(\.gz)?: line 2 is not UTF-8 text; .*encoding.*gbk"):
        korvane.import_files("instruments", [src], db)
    assert not db.exists()
    assert korvane.import_files("instruments", [src], db, encoding="GBK") == 1
    assert _rows(db, "SELECT symbol FROM instruments") == [("浦发银行",)]


@pytest.mark.parametrize("encoding, text, shown", [
    ("no-such-codec", None, "encoding: 'no-such-codec' is not a text encoding"),
    ("hex", None, "encoding: 'hex' is not a text encoding"),
    ("ascii", "order_book_id,type,listed_date,symbol\n600000.XSHG,CS,2010-01-04,浦发\n".encode("gbk"),
     "line 2 is not ascii text"),
    ("utf-16", "order_book_id,type,listed_date,symbol\n600000.XSHG,CS,2010-01-04,浦发\n".encode("utf-16"), None),
    ("utf-8", "order_book_id,type,listed_date,symbol\n600000.XSHG,CS,2010-01-04,浦发\n".encode("utf-8"), None),
])
def test_encoding_argument(tmp_path, encoding, text, shown):
    src = tmp_path / "ins.csv"
    src.write_bytes(text or b"order_book_id,type,listed_date\n600000.XSHG,CS,2010-01-04\n")
    db = tmp_path / "s.duckdb"
    if shown:
        with pytest.raises(ValueError, match=shown):
            korvane.import_files("instruments", [src], db, encoding=encoding)
        assert not db.exists()
    else:
        assert korvane.import_files("instruments", [src], db, encoding=encoding) == 1
        assert _rows(db, "SELECT symbol FROM instruments") == [("浦发",)]


def test_encoding_on_the_command_line(tmp_path):
    src, db = _gbk_instruments(tmp_path), tmp_path / "s.duckdb"
    env = {**os.environ, "PYTHONPATH": SRC}
    cmd = [sys.executable, "-m", "korvane", "import", "instruments", str(src), "--db", str(db)]
    bad = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=limit(120))
    assert bad.returncode == 2 and "is not UTF-8 text" in bad.stderr and "CSV Error" not in bad.stderr
    ok = subprocess.run(cmd + ["--encoding", "gbk"], env=env, capture_output=True, text=True, timeout=limit(120))
    assert ok.returncode == 0, ok.stderr
    assert _rows(db, "SELECT symbol FROM instruments") == [("浦发银行",)]


# -------------------------------------------------------------------------------- an earlier release's calendar

@pytest.fixture
def earlier_store(store, tmp_path):
    """A store into which an earlier release let bars on a Saturday and a Sunday (with a
    suspension row on the Saturday), its calendar following those bars."""
    f = tmp_path / "b.csv"
    _bars(["2020-06-05", "2020-06-08", "2020-06-09"]).to_csv(f, index=False)
    korvane.import_files("bars", [f], store)
    from korvane._files import connect
    from korvane._import import _refresh_calendar
    con = connect(store)
    try:
        con.execute("INSERT INTO bars (iid, date, open, high, low, close, volume) VALUES "
                    "(0, DATE '2020-06-06', 10, 11, 9, 10.5, 100), (0, DATE '2020-06-07', 10, 11, 9, 10.5, 100)")
        con.execute("INSERT INTO suspended_days VALUES (0, DATE '2020-06-06')")
        _refresh_calendar(con)
    finally:
        con.close()
    return store


def _cli(*args):
    return subprocess.run([sys.executable, "-m", "korvane", *map(str, args)], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": SRC}, timeout=limit(120))


def test_earlier_off_session_days_are_named_and_dropped(earlier_store, korvane_store):
    db = earlier_store
    korvane.init(db)
    assert pd.Timestamp("2020-06-06") in korvane.get_trading_dates("2020-06-01", "2020-06-30")
    korvane.init(korvane_store)                    # the command writes to it
    info = _cli("info", "--db", db)
    assert info.returncode == 0, info.stderr
    assert "2 calendar day(s) are not sessions" in info.stdout and "2020-06-06, 2020-06-07" in info.stdout
    assert f"drop-off-session-days --db {db}" in info.stdout and "import calendar" in info.stdout
    out = _cli("drop-off-session-days", "--db", db)
    assert out.returncode == 0, out.stderr
    assert "dropped 2 day(s)" in out.stdout and "2020-06-06, 2020-06-07" in out.stdout
    assert _rows(db, "SELECT CAST(date AS VARCHAR) FROM bars ORDER BY 1") == [
        ("2020-06-05",), ("2020-06-08",), ("2020-06-09",)]
    assert _rows(db, "SELECT count(*) FROM suspended_days") == [(0,)]
    korvane.init(db)
    assert korvane.get_trading_dates("2020-06-01", "2020-06-30") == _sessions("2020-06-05", "2020-06-09")
    assert korvane.get_next_trading_date("2020-06-09") == pd.Timestamp("2020-06-10")
    # the store open here is closed for the writer and opened again
    assert korvane.drop_off_session_days(db) == []
    assert korvane.store_path() == db
    assert "off-session" not in _cli("info", "--db", db).stdout


def test_earlier_off_session_days_kept_by_a_calendar_of_ones_own(earlier_store, tmp_path):
    db = earlier_store
    cal = tmp_path / "cal.csv"
    cal.write_text("date\n" + "\n".join(["2020-06-05", "2020-06-06", "2020-06-07", "2020-06-08", "2020-06-09"]))
    korvane.import_files("calendar", [cal], db)
    assert "off-session" not in _cli("info", "--db", db).stdout
    refused = _cli("drop-off-session-days", "--db", db)
    assert refused.returncode == 2 and "was imported" in refused.stderr
    assert _rows(db, "SELECT count(*) FROM bars") == [(5,)]
