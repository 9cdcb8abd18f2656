"""Dates with a zone: the zone written after a time, and the market dates of an imported file's
zoned values.

Every zoned value is read by the one rule of ``market_reading``: a midnight of its own zone is
the date written there, another time falls on the date of its Shanghai time. A file's zoned
texts are split and read in SQL, so that Python sees only each distinct zone's name and the
distinct wall clocks, as numbers; dates are kept at microseconds, which hold every year a file
can write (nanoseconds end in 2262).
"""
from __future__ import annotations

import datetime as dt
import functools
import re

import numpy as np
import pandas as pd

from ._dates import (MARKET_TZ, WALL_FORM, UnreadForm, is_wall_form, market_reading, read_form, reading_of,
                     strip_space, trimmed, unread_form)
from ._files import load
from ._signals import between_steps

# A time with a zone as a file writes it: an offset (...+09:00, ...+00:00:00) or a zone's name
# (...Z, ... UTC, ... Asia/Tokyo, ... UTC-05:00 as Python writes a fixed offset). What reaches the
# import's date reading is naive: DuckDB's own cast would keep the wall clock and drop the zone,
# so any word after a time is a zone, read or refused here. A clock's AM or PM is no zone.
_TIME = r"[0-9]:[0-9][0-9](?::[0-9][0-9](?:\.[0-9]*)?)?"
_OFFSET = r"[+-][0-9][0-9]?(?::?[0-9][0-9](?::?[0-9][0-9])?)?"
_ZONE = _OFFSET + r"|[A-Za-z][A-Za-z0-9_+/:-]*"
_ZONED = _TIME + " ?(?:" + _ZONE + ")$"
_MERIDIEM = r"[0-9] ?[AaPp][Mm]$"
_AM_PM = re.compile(_MERIDIEM)
_PARTS = "^(.*" + _TIME + ") ?(" + _ZONE + ")$"            # the wall clock and the zone, for SQL
_ZONED_PARTS = re.compile(_PARTS)
_OFFSET_PARTS = re.compile(r"([+-])([0-9][0-9]?)(?::?([0-9][0-9])(?::?([0-9][0-9]))?)?")
# UTC or GMT and an offset: UTC-05:00 is what Python's str(timezone) and strftime('%Z') write for
# five hours behind UTC, so the sign is ISO's. Hours alone (UTC+8, GMT-3) are refused: POSIX zones
# and the IANA names Etc/GMT+3 read that sign the other way, so neither reading is safe.
_NAMED_OFFSET = re.compile(r"(?:UTC|GMT)([+-].*)", re.IGNORECASE)
# Capitals alone (EST, CET, EST5EDT, PRC) are abbreviations: several zones share most, and those the
# zone database keeps under such a name follow a clock the writer may not mean (CET keeps Brussels'
# summer time, EST no New York summer), so they are refused as JST is. UTC and GMT are one clock.
_ABBREVIATION = re.compile(r"[A-Z][A-Z0-9]*")
_ONE_CLOCK = ("UTC", "GMT")
# The wall clocks read: years 1 to 9999 (DuckDB reads further, but neither pandas' zones nor a
# date's text go there); a time outside is refused as no date
_WALLS = "TIMESTAMP '0001-01-01' AND TIMESTAMP '9999-12-31 23:59:59.999999'"
_INSTANT_TYPES = ("TIMESTAMP WITH TIME ZONE", "TIMESTAMPTZ")     # DuckDB's instants (to µs, to ns)


class UnreadZone(ValueError):
    """A date argument's zone that is not read (see ``read_text``)."""


def _q(name):
    """``name`` as an SQL identifier."""
    return '"' + name.replace('"', '""') + '"'


def _zoned(text):
    """SQL condition true for the text ``text`` (an SQL expression) that is a time with a zone."""
    return f"(regexp_matches({text}, '{_ZONED}') AND NOT regexp_matches({text}, '{_MERIDIEM}'))"


def _offset(text):
    """The fixed zone of the offset ``text`` (+09:00, -0500, +8, to the second); None for no offset."""
    parts = _OFFSET_PARTS.fullmatch(text)
    if parts is None:
        return None
    sign, h, m, s = parts.groups()
    if int(m or 0) > 59 or int(s or 0) > 59 or int(h) > 23:
        return None
    delta = dt.timedelta(hours=int(h), minutes=int(m or 0), seconds=int(s or 0))
    return dt.timezone(-delta if sign == "-" else delta)


def _hours_alone(name):
    """Whether ``name`` is UTC or GMT followed by a signed number of hours alone, other than 0."""
    named = _NAMED_OFFSET.fullmatch(name)
    return bool(named and re.fullmatch(r"[+-](0?[1-9]|1[0-9]|2[0-3])", named[1]))


@functools.lru_cache(maxsize=256)
def _zone(name):
    """The zone that ``name``, written after a time, names: an offset (to the second), ``Z``, UTC
    or GMT followed by an offset with its minutes (ISO's sign), or a zone pandas knows by name
    (UTC, GMT, an IANA name such as Asia/Tokyo); None for another name (an abbreviation such as
    JST, or CST, which several zones share, and EST, see _ABBREVIATION; UTC+8, see _NAMED_OFFSET)."""
    named = _NAMED_OFFSET.fullmatch(name)
    if named:
        return None if _hours_alone(name) else _offset(named[1])
    if name[:1] in ("+", "-"):
        return _offset(name)
    if name == "Z":
        return dt.timezone.utc
    if name == "localtime":         # the importing machine's own zone, which no file can mean
        return None
    if _ABBREVIATION.fullmatch(name) and name not in _ONE_CLOCK:
        return None
    return _database_zone(name)


def _database_zone(name):
    """The zone the zone database keeps under ``name`` (None for none)."""
    try:
        return pd.Timestamp(0, tz=name).tz
    except (KeyError, ValueError, TypeError, OSError):   # OSError: a folder of zones, such as Asia
        return None


def _offset_text(delta):
    """An offset ahead of UTC (a timedelta) as a file writes it: +08:00, -05:00, +01:02:03."""
    seconds = int(abs(delta.total_seconds()))
    text = f"{'-' if delta < dt.timedelta(0) else '+'}{seconds // 3600:02d}:{seconds // 60 % 60:02d}"
    return text + (f":{seconds % 60:02d}" if seconds % 60 else "")


def unknown_zone(name, wall=None):
    """Why the zone ``name`` written after a time (the wall clock ``wall``, where known) is not
    read, and what to write instead."""
    if _hours_alone(name):
        sign, hours = name[3], int(name[4:])
        iso, posix = ("east", "west") if sign == "+" else ("west", "east")
        return (f"its zone {name!r} gives hours alone, which ISO reads as {hours} hours {iso} of UTC and "
                f"POSIX (as the zone Etc/GMT{sign}{hours}) as {hours} hours {posix}; write hours and minutes, "
                f"as Python writes a fixed offset: {name[:3]}{sign}{hours:02d}:00 or {sign}{hours:02d}:00 for "
                f"{hours} hours {iso} of UTC")
    kept = _database_zone(name) if _ABBREVIATION.fullmatch(name) and name not in _ONE_CLOCK else None
    if kept is not None:
        # the database has a clock by that name, but not necessarily the writer's: EST there has
        # no New York summer time, CET is Brussels' clock, and several zones share most such names
        told = f"its zone {name!r} is an abbreviation, whose clock the writer may not mean"
        if wall is not None and wall is not pd.NaT:
            try:
                at = _localized(wall, kept)
            except (ValueError, OverflowError):
                at = pd.NaT
            if at is not pd.NaT:
                clock = _offset_text(at.utcoffset())
                told = (f"{told} (the zone database reads {name} as {clock} at that time, though a writer may mean "
                        f"a summer time or another zone of that abbreviation); write the offset meant instead, "
                        f"such as {str(wall)}{clock}, or an IANA zone name such as America/New_York")
                if wall == wall.normalize():        # a midnight of its own zone is its date
                    return told
                # the offset taken as advised puts the time on its Shanghai date: a close of New York's
                # afternoon on the next day, which the writer may not expect
                shanghai = at.tz_convert(MARKET_TZ)
                return (f"{told}; a time other than midnight with an offset or a zone's name stands on the date of "
                        f"its Shanghai time "
                        f"({str(wall)}{clock} is {shanghai.strftime('%Y-%m-%d %H:%M:%S')} in Shanghai, on "
                        f"{shanghai.date()}), and the date written alone, {wall.date()}, keeps the date written")
        return (f"{told} (a summer time, or another zone of that abbreviation); write the offset meant instead, "
                f"such as +08:00 or -05:00, or an IANA zone name such as America/New_York")
    return (f"its zone {name!r} is not known (write an offset such as +09:00 or UTC-05:00, or UTC, GMT "
            f"or an IANA zone name such as Asia/Tokyo)")


def read_text(text):
    """The timestamp that the date argument ``text`` (a str) names. A time with a zone is read as
    an imported file's, by ``_readings``: an offset, UTC-05:00 with ISO's sign, or a zone's name
    such as Asia/Tokyo, to its market reading (naive); a zone not read, or a time other than
    midnight that a clock change skips or repeats, raises UnreadZone with the import's reason.
    Any other text is read as a file's date without a zone (``read_form``): a text in no form
    read raises UnreadForm, saying which forms are."""
    split = _split(text)
    if split is None:
        return read_form(text)
    wall, name = split
    if _zone(name) is None:
        raise UnreadZone(unknown_zone(name, wall))
    if wall is pd.NaT:
        raise UnreadForm(_unread_wall(_ZONED_PARTS.match(strip_space(text))[1]))
    day = _readings([name], np.array([wall], "datetime64[us]").view("int64"))[0]
    if day is pd.NaT:
        raise UnreadZone(_clock_change(name))
    return day


def _unread_wall(clock):
    """Why the wall clock ``clock`` written before a zone is no time: its form, or its day."""
    if not is_wall_form(clock):
        return unread_form(clock)
    try:
        read_form(clock)
    except ValueError as exc:
        return str(exc)
    return f"no time before its zone: {clock!r}"


def _clock_change(name):
    """Why a time that a clock change of the zone ``name`` skips or repeats is not read."""
    return f"a clock change in {name} skips or repeats that time (write its offset instead)"


def _split(text):
    """The wall clock (a naive Timestamp; NaT for none, or for one with a zone of its own) and the
    zone's name of the text ``text``, a file's or a date argument's; None for a text that is no
    time with a zone."""
    parts = written_zone(strip_space(text))
    if parts is None:
        return None
    try:            # a wall clock in a form a file's date takes, as the import reads it
        wall = read_form(parts[0]) if is_wall_form(parts[0]) else pd.NaT
    except ValueError:
        wall = pd.NaT
    return wall, parts[1]


def written_zone(text):
    """The text of the wall clock and the zone's name of ``text``, a time with a zone after it in
    any form; None for a text that is no time with a zone."""
    parts = _ZONED_PARTS.match(text)
    return None if parts is None or _AM_PM.search(text) else (parts[1], parts[2])


def _localized(wall, zone):
    """The naive Timestamp ``wall`` in ``zone``; NaT where a clock change skips or repeats it."""
    return pd.DatetimeIndex([wall]).tz_localize(zone, ambiguous="NaT", nonexistent="NaT")[0]


def written_time(text):
    """The zoned timestamp that the file's text ``text`` holds by the import's rule; None for a
    text that is no time with a zone read here."""
    split = _split(text)
    zone = None if split is None else _zone(split[1])
    if zone is None or split[0] is pd.NaT:
        return None
    when = _localized(split[0], zone)
    return None if when is pd.NaT else when


def written_value(con, path, col, row):
    """The value of the column ``col`` on the row ``row`` of the table _raw, read from the file
    ``path``, as written (a text, or an instant shown in the zone the file records) and as the
    zoned timestamp it holds (None for a value without a zone, or one not read)."""
    import pandas as pd

    if _holds_instants(con, col):
        us = con.fetchone(f"SELECT epoch_us(CAST({_q(col)} AS TIMESTAMPTZ)) FROM _raw WHERE _row = ?", [row])[0]
        when = pd.Timestamp(us, unit="us", tz="UTC").tz_convert(_recorded_zones(path, [col])[col])
        return str(when), when
    text = con.fetchone(f"SELECT CAST({_q(col)} AS VARCHAR) FROM _raw WHERE _row = ?", [row])[0]
    return text, written_time(text)


def _holds_instants(con, col):
    """Whether the column ``col`` of the table _raw holds instants (a Parquet file's zoned times)."""
    return dict(con.fetchall("SELECT column_name, column_type FROM (DESCRIBE _raw)"))[col].startswith(_INSTANT_TYPES)


def _unread_zone(text):
    """Why the time ``text`` with a zone is no date, where its zone or its market reading is why
    ('' otherwise)."""
    import numpy as np

    split = _split(text)
    if split is None:
        return ""
    wall, name = split
    if _zone(name) is None:
        return ": " + unknown_zone(name, wall)
    if wall is pd.NaT:             # a wall clock past the year 9999 (an instant's in its own zone)?
        clock = _ZONED_PARTS.match(strip_space(text))[1]
        if re.search(_ZONED, clock):
            return ""
        if not re.match("[0-9]{5}-", clock):
            return ": " + _unread_wall(clock)
        try:
            wall = np.datetime64(clock, "us")
        except ValueError:
            return ""
    day = _readings([name], np.array([wall], "datetime64[us]").view("int64"))
    if day.isna()[0]:
        return ": " + _clock_change(name)
    if not _in_years(day)[0]:
        shanghai = np.datetime_as_string(day.to_numpy()[0], unit="s").replace("T", " ")
        bound = "after the year 9999" if day.year[0] > 9999 else "before the year 1"
        return f": it is {shanghai} in Shanghai, {bound} (a time with a zone stands on the date of its Shanghai time)"
    return ""


def _read_dates_as_written(con, path, columns):
    """Put in _raw, in place of each zoned value of the date ``columns`` (name -> DuckDB type),
    the market date that ``market_reading`` reads it as: a midnight of its own zone is the date
    written there, another time falls on its Shanghai date. -> the columns now text.

    Only the distinct values are read; a join puts their dates in place. A zoned value that
    cannot be read, or whose reading leaves the years 1 to 9999, stays as written (an instant as
    it shows in its zone), to be refused as no date."""
    instants = [c for c, t in columns.items() if t.startswith(_INSTANT_TYPES)]
    zones = _recorded_zones(path, instants) if instants else {}
    for c, t in columns.items():
        between_steps()
        col = f"r.{_q(c)}"
        if c in zones:
            key = f"epoch_us(CAST({col} AS TIMESTAMPTZ))"
            us = con.df(f"SELECT DISTINCT {key} AS k FROM _raw r WHERE {col} IS NOT NULL")["k"].to_numpy()
            con.register("_instant_days", _instant_days(us, zones[c]))
            con.execute("CREATE OR REPLACE TEMP TABLE _market_days AS SELECT * FROM _instant_days")
            con.unregister("_instant_days")
            value = "coalesce(CAST(CAST(z.d AS DATE) AS VARCHAR), z.t)"
        elif t == "VARCHAR":
            key = trimmed(col)
            if not _text_days(con, key):
                continue
            value = f"coalesce(CAST(z.d AS VARCHAR), {col})"      # a text not read stays
        else:
            continue
        con.execute(f"CREATE OR REPLACE TEMP TABLE _raw AS SELECT r.* REPLACE ({value} AS {_q(c)}) "
                    f"FROM _raw r LEFT JOIN _market_days z ON {key} = z.k ORDER BY r._row")
        con.execute("DROP TABLE _market_days")
    return list(zones)


def _text_days(con, key):
    """Fill the temporary table _market_days with each distinct zoned text ``k`` of the SQL
    expression ``key`` over ``_raw r`` that is read, and its market date ``d`` (see
    ``_readings``; one outside the years 1 to 9999 is not read). -> whether any text has a wall
    clock to read.

    The texts are split in SQL; every distinct (zone, wall clock) pair comes to Python in one
    query, as a name and microseconds, and goes back as one frame, joined once: the cost stays
    that of the rows, however many zones they carry."""
    # the texts that _zoned selects, AM and PM ruled out once a distinct text
    con.execute(f"CREATE OR REPLACE TEMP TABLE _zoned_texts AS SELECT k, p.zone, "
                f"CASE WHEN regexp_full_match(p.wall, '{WALL_FORM}') THEN TRY_CAST(p.wall AS TIMESTAMP) END AS wall "
                f"FROM (SELECT k, regexp_extract(k, '{_PARTS}', ['wall', 'zone']) AS p "
                f"FROM (SELECT DISTINCT {key} AS k FROM _raw r WHERE regexp_matches({key}, '{_ZONED}')) "
                f"WHERE NOT regexp_matches(k, '{_MERIDIEM}'))")
    registered = False
    try:
        pairs = con.df(f"SELECT DISTINCT zone AS z, epoch_us(wall) AS w FROM _zoned_texts "
                       f"WHERE wall BETWEEN {_WALLS}")
        if pairs.empty:
            return False
        between_steps()
        days = _readings(pairs["z"].to_numpy(object), pairs["w"].to_numpy("int64"))
        pairs["d"] = days.where(_in_years(days))
        con.register("_zone_days", pairs)
        registered = True
        con.execute("CREATE OR REPLACE TEMP TABLE _market_days AS SELECT t.k, CAST(z.d AS DATE) AS d "
                    "FROM _zoned_texts t JOIN _zone_days z ON t.zone = z.z AND epoch_us(t.wall) = z.w "
                    "WHERE z.d IS NOT NULL")
    finally:
        if registered:
            con.unregister("_zone_days")
        con.execute("DROP TABLE _zoned_texts")
    return True


def _readings(names, walls):
    """The market reading (``reading_of``) of each wall clock ``walls`` (microseconds since the
    epoch, naive) in the zone written ``names`` (the same length), as a naive DatetimeIndex:
    NaT for a zone ``_zone`` does not read, or a time that a clock change skips or repeats
    there, unless a midnight (still the date written).

    Fixed offsets, however many, are read together; a zone with rules of its own (Asia/Tokyo)
    once for all its clocks."""
    import numpy as np
    import pandas as pd

    codes, uniques = pd.factorize(np.asarray(names, dtype=object))
    zones = [_zone(n) for n in uniques]
    fixed = np.array([isinstance(z, dt.timezone) for z in zones] + [False], bool)
    offsets = np.array([z.utcoffset(None) // dt.timedelta(microseconds=1) if f else 0
                        for z, f in zip(zones, fixed)] + [0], np.int64)
    walls = np.asarray(walls, np.int64)
    instants = np.where(fixed[codes], walls - offsets[codes], np.iinfo(np.int64).min)    # that minimum is NaT
    wall = pd.DatetimeIndex(walls.view("datetime64[us]"))
    for u, zone in enumerate(zones):
        if zone is not None and not fixed[u]:
            at = np.flatnonzero(codes == u)
            when = wall[at].tz_localize(zone, ambiguous="NaT", nonexistent="NaT")
            instants[at] = when.tz_convert("UTC").tz_localize(None).as_unit("us").asi8
    known = np.array([z is not None for z in zones] + [False], bool)[codes]
    days = reading_of(wall, pd.DatetimeIndex(instants.view("datetime64[us]")).tz_localize("UTC"))
    return days.where(known)


def _in_years(days):
    """Whether each of the naive DatetimeIndex ``days`` lies in the years 1 to 9999 (False for NaT)."""
    import numpy as np

    stamps = days.to_numpy().astype("datetime64[us]")
    return (stamps >= np.datetime64("0001-01-01", "us")) & (stamps < np.datetime64("10000-01-01", "us"))


def _instant_days(us, zone):
    """A frame of instants ``k`` (microseconds since the epoch) with the market reading ``d`` of
    each in ``zone``; for a reading outside the years 1 to 9999, ``d`` is NaT and ``t`` the
    instant as it shows in ``zone``."""
    import numpy as np
    import pandas as pd

    when = pd.DatetimeIndex(us.astype("datetime64[us]")).tz_localize("UTC").tz_convert(zone)
    days = market_reading(when)
    inside = _in_years(days)
    shown = np.full(len(us), None, object)
    for k in np.flatnonzero(~inside):
        wall = when[k : k + 1].tz_localize(None).as_unit("us").asi8[0]
        shown[k] = _shown(wall, wall - int(us[k]))
    return pd.DataFrame({"k": us, "d": days.where(inside), "t": shown})


def _shown(wall, offset):
    """The text of a time ``wall`` (microseconds since the epoch, a wall clock) at ``offset``
    (microseconds ahead of UTC), as pandas shows a zoned time: 9999-12-31 23:59:59+09:00."""
    import numpy as np

    text = np.datetime_as_string(np.datetime64(int(wall), "us"), unit="us" if wall % 1_000_000 else "s")
    if text.startswith("-"):        # numpy writes the year -3 as -003; ISO 8601 as -0003
        year, rest = text[1:].split("-", 1)
        text = f"-{int(year):04d}-{rest}"
    seconds = abs(offset) // 1_000_000
    zone = f"{'-' if offset < 0 else '+'}{seconds // 3600:02d}:{seconds // 60 % 60:02d}"
    return text.replace("T", " ") + zone + (f":{seconds % 60:02d}" if seconds % 60 else "")


def written_days(con, path, col):
    """Fill the temporary table _written_days with the date written ``day`` of each zoned value of
    the column ``col`` of the table _raw, read from the file ``path``, by its row ``_row``: the
    date of its wall clock (an instant's, in the zone the file records)."""
    import pandas as pd

    c = _q(col)
    if _holds_instants(con, col):
        rows = con.df(f"SELECT _row, epoch_us(CAST({c} AS TIMESTAMPTZ)) AS us FROM _raw WHERE {c} IS NOT NULL")
        when = pd.DatetimeIndex(rows["us"].to_numpy().astype("datetime64[us]")).tz_localize("UTC")
        frame = pd.DataFrame({"_row": rows["_row"], "day": when.tz_convert(_recorded_zones(path, [col])[col])
                              .tz_localize(None).normalize()})
        con.register("_written_frame", frame)
        try:
            con.execute("CREATE OR REPLACE TEMP TABLE _written_days AS "
                        "SELECT _row, CAST(day AS DATE) AS day FROM _written_frame")
        finally:
            con.unregister("_written_frame")
        return
    con.execute(f"CREATE OR REPLACE TEMP TABLE _written_days AS SELECT _row, "
                f"CAST(TRY_CAST(regexp_extract({trimmed(c)}, '{_PARTS}', 1) AS TIMESTAMP) AS DATE) AS day "
                f"FROM _raw WHERE {_zoned(trimmed(c))}")


def _recorded_zones(path, columns):
    """The zone in which each timestamp column of ``columns`` of the Parquet file ``path`` is
    read: the one the file records (pyarrow keeps a frame's zone in the Arrow schema it stores,
    other writers in pandas' metadata); Shanghai for a bare instant, stored with no zone."""
    import json

    pq = load("pyarrow.parquet")
    try:
        with open(path, "rb") as fh:
            pf = pq.ParquetFile(fh)
            meta = pf.metadata.metadata or {}
            schema = pf.schema_arrow
    except (OSError, ValueError) as exc:       # pyarrow's ArrowInvalid is a ValueError
        raise ValueError(f"{path}: cannot be read: {str(exc).splitlines()[0]}") from None
    if b"ARROW:schema" in meta:
        recorded = {f.name: getattr(f.type, "tz", None) for f in schema}
    else:
        try:
            described = json.loads(meta.get(b"pandas", b"{}")).get("columns") or []
            recorded = {d.get("field_name", d.get("name")): (d.get("metadata") or {}).get("timezone")
                        for d in described}
        except (ValueError, AttributeError, TypeError):      # no pandas metadata after all
            recorded = {}
    zones = {}
    for c in columns:
        tz = recorded.get(c)
        # A typed column's instants are unambiguous, so its recorded zone only shows them: an
        # abbreviation (PRC, EST, what pandas records after tz_localize("PRC")) is read as the zone
        # database reads it. A folder of zones (Asia) or the writer's own machine zone (localtime)
        # names no zone.
        zones[c] = (_zone(tz) or (_database_zone(tz) if _ABBREVIATION.fullmatch(tz) else None)) if tz else MARKET_TZ
        if zones[c] is None:
            raise ValueError(f"{path}: column {c!r}: the file records its times in the zone {tz!r}, which is not "
                             f"known here; record the zone they were written in by its IANA name instead, "
                             f"{_relabelling(path, c, schema.field(c).type.unit, _database_zone(tz) is None)}")
    return zones


def _relabelling(path, col, unit, unread):
    """The way to record the zone of the column ``col`` (of timestamps at ``unit``) of the Parquet
    file ``path`` by its IANA name, as Python that runs on that very file (``unread``: one that
    pandas cannot read, its zone unknown there too): pyarrow keeps a zone as text, and a cast to
    another zone keeps the instants, so only their label changes."""
    file = str(path)
    return (f"which pyarrow does on this file{' (pandas cannot read it)' if unread else ''}, here for Tokyo's "
            f"clock, Asia/Tokyo: "
            f"import pyarrow as pa, pyarrow.parquet as pq; t = pq.read_table({file!r}); "
            f"t = t.set_column(t.schema.get_field_index({col!r}), {col!r}, "
            f"t[{col!r}].cast(pa.timestamp({unit!r}, tz='Asia/Tokyo'))); pq.write_table(t, {file!r})")
