"""Zoned dates in an imported file, many at once: thousands of zones in one file read each value by
the one rule, a reading outside the years 1 to 9999 is refused as written, and the advice on a
week of closes that land on the next Shanghai day takes the whole column along."""
import datetime
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvane
from test_korvane_import_input import MARKET, _bars, _rows, store  # noqa: F401 - store is a fixture


def _offset(seconds):
    sign = "-" if seconds < 0 else "+"
    s = abs(seconds)
    return f"{sign}{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}"


def _market_day(text):
    """The market date of a zoned text, computed apart from korvane: a midnight of its own zone is
    its date, another time the date of its Shanghai time."""
    when = datetime.datetime.fromisoformat(text)
    if when.time() == datetime.time(0):
        return str(when.date())
    return str(when.astimezone(MARKET).date())


# Two thousand distinct offsets (to the second) in one file, with midnights and other times: each
# value lands on the date the rule gives it.
def test_a_file_of_two_thousand_offsets_imports(tmp_path, korvane_store):
    rng = np.random.default_rng(7)
    n = 2000
    offsets = [_offset(int(s)) for s in (np.arange(n) - n // 2) * 43]
    days = pd.Timestamp("1990-01-01") + pd.to_timedelta(rng.integers(0, 12000, n), unit="D")
    clocks = np.where(rng.random(n) < 0.5, 0, rng.integers(0, 86400, n))
    texts = [f"{(d + pd.Timedelta(seconds=int(c))).isoformat(sep=' ')}{o}" for d, c, o in zip(days, clocks, offsets)]
    ids = [f"{600000 + k}.XSHG" for k in range(n)]
    f, db = tmp_path / "ins.csv", tmp_path / "s.duckdb"
    pd.DataFrame({"order_book_id": ids, "type": "CS", "listed_date": texts}).to_csv(f, index=False)
    assert korvane.import_files("instruments", [f], db) == n
    stored = dict(_rows(db, "SELECT order_book_id, listed_date FROM instruments"))
    assert [stored[i] for i in ids] == [_market_day(t) for t in texts]


# A zoned value whose market reading leaves the years 1 to 9999 is refused by row, column and value as
# the file holds it, with that reading, in every column that takes dates; nothing is written.
_AFTER = ("9999-12-31T23:59:59Z", "it is 10000-01-01 07:59:59 in Shanghai, after the year 9999")
_BEFORE = ("0001-01-01 00:30:00+09:00", "it is 0000-12-31 23:35:43 in Shanghai, before the year 1")   # mean time
_TAIL = " (a time with a zone stands on the date of its Shanghai time)"


def _frame(kind, column, value):
    """A file of two rows for ``kind``, its second row's ``column`` holding ``value``."""
    if kind == "instruments":
        frame = pd.DataFrame({"order_book_id": ["600001.XSHG", "600002.XSHG"], "type": "CS",
                              "listed_date": "2010-01-04", "de_listed_date": "2030-01-02"})
    else:
        frame = _bars(["2020-01-02", "2020-01-03"]) if kind == "bars" else pd.DataFrame(
            {"order_book_id": "600000.XSHG", "date": ["2020-01-02", "2020-01-03"]})
    frame[column] = frame[column].astype(object)
    frame.loc[1, column] = value
    return frame


def _instants(frame, column, written):
    """``frame`` as an Arrow table whose ``column`` holds instants in the zone of ``written``: a
    midnight of 2 January 2020, then ``written``."""
    zone, hours = ("UTC", 0) if written.endswith("Z") else (written[-6:], int(written[-6:-3]))
    walls = np.array(["2020-01-02T00:00", written[:19].replace(" ", "T")], "datetime64[us]")
    table = pa.Table.from_pandas(frame.drop(columns=column), preserve_index=False)
    return table.append_column(column, pa.array((walls - np.timedelta64(hours, "h")).astype("int64"),
                                                pa.timestamp("us", tz=zone)))


@pytest.mark.parametrize("written, why", [pytest.param(*_AFTER, id="after"), pytest.param(*_BEFORE, id="before")])
@pytest.mark.parametrize("fmt", ["csv", "parquet", "parquet instants"])
@pytest.mark.parametrize("kind, column, desc", [
    pytest.param("instruments", "listed_date", "a date (YYYY-MM-DD)", id="listed_date"),
    pytest.param("instruments", "de_listed_date", "a date (YYYY-MM-DD) or 0000-00-00", id="de_listed_date"),
    pytest.param("bars", "date", "a date (YYYY-MM-DD or YYYYMMDD)", id="bars"),
    pytest.param("st_days", "date", "a date (YYYY-MM-DD or YYYYMMDD)", id="st_days"),
])
def test_a_zoned_reading_outside_the_years_1_to_9999_is_refused_as_written(store, tmp_path, kind, column, desc,
                                                                             fmt, written, why):
    frame = _frame(kind, column, written)
    f = tmp_path / ("in.csv" if fmt == "csv" else "in.parquet")
    if fmt == "csv":
        frame.to_csv(f, index=False)
    elif fmt == "parquet":
        frame.to_parquet(f)
    else:
        pq.write_table(_instants(frame, column, written), f)
    image = store.read_bytes()
    with pytest.raises(ValueError) as err:
        korvane.import_files(kind, [f], store)
    shown = written if fmt != "parquet instants" else written.replace("T", " ").replace("Z", "+00:00")
    assert str(err.value) == f"{f}: row 2, column {column!r}: {shown!r} is not {desc}: {why}{_TAIL}"
    assert store.read_bytes() == image
    assert not Path(str(store) + ".wal").exists()


# A week of London closes at 16:00 UTC falls on the next Shanghai day, Friday's on a Saturday. The
# refusal says that the column's other zoned values land a day later too, and writing the column's
# dates alone, as it says, imports the week.
WEEK = ["2021-03-29", "2021-03-30", "2021-03-31", "2021-04-01", "2021-04-02"]


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_a_week_of_london_closes_imports_once_the_advice_is_followed(store, tmp_path, fmt):
    closes = [f"{d} 16:00:00 UTC" for d in WEEK]
    f = tmp_path / f"week.{fmt}"
    if fmt == "csv":
        _bars(closes).to_csv(f, index=False)
        shown = closes[-1]
    else:
        _bars(pd.to_datetime([f"{d} 16:00" for d in WEEK]).tz_localize("UTC")).to_parquet(f)
        shown = "2021-04-02 16:00:00+00:00"
    with pytest.raises(ValueError) as err:
        korvane.import_files("bars", [f], store)
    assert str(err.value) == (
        f"{f}: row 5: column 'date': {shown!r} is 2021-04-03 00:00:00 in Shanghai, and 2021-04-03 is not a "
        f"trading date of the Shanghai exchange's calendar (a time with a zone stands on the date of its Shanghai "
        f"time); 5 of the column's 5 zoned values stand on another date than the one written, this one among "
        f"them: for bars of the dates written, write the column's dates alone (this one: 2021-04-02)")
    assert _rows(store, "SELECT count(*) FROM bars") == [(0,)]
    alone = tmp_path / "alone.csv"
    _bars(WEEK).to_csv(alone, index=False)
    assert korvane.import_files("bars", [alone], store) == 5
    assert _rows(store, "SELECT CAST(date AS VARCHAR) FROM bars ORDER BY 1") == [(d,) for d in WEEK]


# The same week split over two files: the count spans the import, and the advice names both files;
# writing the dates alone in each, as it says, imports the week (in one file alone, Monday's to
# Wednesday's closes in the other would fall on the next day's plain date).
def test_a_week_of_london_closes_over_two_files_imports_once_the_advice_is_followed(store, tmp_path):
    first, second = tmp_path / "mon-wed.csv", tmp_path / "thu-fri.csv"
    _bars([f"{d} 16:00:00 UTC" for d in WEEK[:3]]).to_csv(first, index=False)
    _bars([f"{d} 16:00:00 UTC" for d in WEEK[3:]]).to_csv(second, index=False)
    with pytest.raises(ValueError) as err:
        korvane.import_files("bars", [first, second], store)
    assert str(err.value) == (
        f"{second}: row 2: column 'date': '2021-04-02 16:00:00 UTC' is 2021-04-03 00:00:00 in Shanghai, and "
        f"2021-04-03 is not a trading date of the Shanghai exchange's calendar (a time with a zone stands on the date "
        f"of its Shanghai time); 5 of the 5 zoned values of the column in the files imported stand on another date "
        f"than the one written, this one among them: for bars of the dates written, write the column's dates alone "
        f"in each of {first}, {second} (this one: 2021-04-02)")
    _bars(WEEK[3:]).to_csv(second, index=False)
    with pytest.raises(ValueError, match="duplicate key 600000.XSHG / 2021-04-01.*moved onto 2021-04-01"):
        korvane.import_files("bars", [first, second], store)          # one file alone is not enough
    _bars(WEEK[:3]).to_csv(first, index=False)
    assert korvane.import_files("bars", [first, second], store) == 5
    assert _rows(store, "SELECT CAST(date AS VARCHAR) FROM bars ORDER BY 1") == [(d,) for d in WEEK]


# Two stocks' London closes of Monday to Thursday in one file, Friday's plain in another: the rule
# moves each Thursday's onto Friday's key. The refusal names every such duplicate of the import at
# once and takes the whole column along (written alone one at a time, Wednesday's would next fall on
# Thursday's, and so on: a refusal a round); taken as written, it imports the week in one round.
def test_moved_duplicates_are_named_at_once_and_the_advice_imports_in_one_round(store, tmp_path):
    (tmp_path / "more.csv").write_text("order_book_id,type,listed_date\n600001.XSHG,CS,2010-01-04\n")
    korvane.import_files("instruments", [tmp_path / "more.csv"], store)
    ids = ["600000.XSHG", "600001.XSHG"]
    zoned, plain = tmp_path / "mon-thu.csv", tmp_path / "fri.csv"

    def write(path, dates):
        pd.concat([_bars(dates, order_book_id=i) for i in ids]).to_csv(path, index=False)
    write(zoned, [f"{d} 16:00:00 UTC" for d in WEEK[:4]])
    write(plain, WEEK[4:])
    with pytest.raises(ValueError) as err:
        korvane.import_files("bars", [zoned, plain], store)
    assert str(err.value).startswith(f"{plain}: row 1: duplicate key 600000.XSHG / 2021-04-02, also on {zoned}: row 4")
    assert str(err.value).endswith(
        f"; 8 of the 8 zoned values of the column 'date' in the files imported stand on another date than the one "
        f"written, 2 of them on the key of another row ({zoned}: rows 4, 8): for rows of the dates written, write "
        f"the column's dates alone in {zoned}")
    write(zoned, WEEK[:4])
    assert korvane.import_files("bars", [zoned, plain], store) == 10
    assert _rows(store, "SELECT CAST(date AS VARCHAR), count(*) FROM bars GROUP BY 1 ORDER BY 1") == [
        (d, 2) for d in WEEK]
