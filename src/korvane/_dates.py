"""Date argument handling shared by every operation."""
from __future__ import annotations

import datetime as _dt
import re

import numpy as np
import pandas as pd
from pandas.errors import OutOfBoundsDatetime

_YYYYMMDD = re.compile(r"[1-9][0-9]{7}")      # an integer date: a year before 1000 is written as a text
_PLAIN = re.compile(r"([0-9]{4})(-?)([0-9]{2})\2([0-9]{2})")      # YYYY-MM-DD or YYYYMMDD
MARKET_TZ = "Asia/Shanghai"
NOT_LISTED = "2999-12-31"           # the listing date of a stock not yet listed

# White space around a date is no part of it, in a file's cell as in an argument: the characters
# Python's str.isspace() calls space (tabs, carriage returns, the full-width space U+3000, ...),
# written out so that an import strips a file's cells by the same rule (see ``trimmed``).
DATE_SPACE = ("\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005"
              "\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000")


def strip_space(text):
    """The date text ``text`` without the white space around it (see ``DATE_SPACE``)."""
    return str(text).strip(DATE_SPACE)


def trimmed(sql):
    """SQL for the text ``sql`` (an SQL expression of DuckDB's VARCHAR) without the white space
    around it, as ``strip_space`` strips it (DuckDB's own trim keeps tabs and carriage returns).
    A text that starts and ends with a digit, nearly every date's, is taken as it is: stripping
    every cell would double an import's time."""
    return f"(CASE WHEN {sql} GLOB '[0-9]*[0-9]' THEN {sql} ELSE trim({sql}, '{DATE_SPACE}') END)"

# The date texts read, in a file and as an argument alike: the year first, so that day and month
# cannot be swapped (07/01/2020 is 7 January to some and 1 July to others), and no other form that
# one reader takes and another does not. A time may follow a date with its separators; a clock's AM
# or PM only with hours 1 to 12. Written for both Python's re and DuckDB's RE2 (no back-references).
_CLOCK = (r"(?:(?:[01]?[0-9]|2[0-3]):[0-5][0-9](?::[0-5][0-9](?:\.[0-9]+)?)?"
          r"|(?:0?[1-9]|1[0-2]):[0-5][0-9](?::[0-5][0-9](?:\.[0-9]+)?)? ?[AaPp][Mm])")
_YMD = r"[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}|[0-9]{4}/[0-9]{1,2}/[0-9]{1,2}"
DATE_FORM = rf"(?:{_YMD})(?:[T ]{_CLOCK})?|[0-9]{{8}}"
WALL_FORM = rf"(?:{_YMD})[T ]{_CLOCK}"               # the wall clock before a zone
_DATE_FORM = re.compile(DATE_FORM)
_WALL_FORM = re.compile(WALL_FORM)
DAY_OF_FORM = r"^([0-9]{4})[-/]?([0-9]{1,2})[-/]?([0-9]{1,2}).*$"    # year, month, day of a form read
_DAY_PARTS = re.compile(DAY_OF_FORM)
FORMS_READ = ("the dates read are YYYY-MM-DD (2020-01-07, or 2020-1-7), YYYY/MM/DD (2020/01/07) and YYYYMMDD "
              "(20200107), the year first so that day and month cannot be swapped; the first two may carry a "
              "time (2020-01-07 15:00:00), and a zone after it (+08:00, UTC or an IANA name such as Asia/Shanghai)")
# An argument reads more than a file: every text pandas' Timestamp reads whose day, month and year
# have one order. A file keeps the forms above, so that each text a file reads is one date (the
# same as an argument's) and a file's refusal is never a matter of pandas' version.
ARGUMENT_FORMS = ("a date argument is read in a file's forms (YYYY-MM-DD, YYYY/MM/DD or YYYYMMDD, with a time "
                  "and a zone after it, such as 2020-01-07 15:00:00+08:00) and in every other form pandas' "
                  "Timestamp reads where day and month cannot be swapped: a month's name (Jan 7 2020, "
                  "7 January 2020) or the year first (2020.01.07), the year written with four digits")
_SWAPPABLE = re.compile(r"[0-9]{1,2}[-/.][0-9]{1,2}[-/.][0-9]{2,4}(?:[T ].*)?")
_FLOAT_YMD = re.compile(r"([0-9]{8})\.0*")


class UnreadForm(ValueError):
    """A date text in none of the forms read (see ``FORMS_READ``)."""


class _OwnDateInt(int):
    """An integer YYYYMMDD that korvane made (``to_date_int``) for a date before the year 1000.
    korvane's own readers take it as that date, while a caller's integer of fewer than eight digits
    is refused: it is more often a vendor's YYMMDD (200107) than a year before 1000."""
    __slots__ = ()


def unread_form(text):
    """Why the date text ``text`` is in no form read, and the forms that are."""
    text = strip_space(text)
    if _SWAPPABLE.fullmatch(text):
        return f"its day and month can be swapped (read day first and month first it gives two dates); {FORMS_READ}"
    floated = _FLOAT_YMD.fullmatch(text)
    if floated:
        return (f"it is a float YYYYMMDD (pandas writes an integer column with a missing value as floats); "
                f"write the integer {floated[1]}, as df[column].astype('Int64') keeps it; {FORMS_READ}")
    return FORMS_READ


def read_form(text):
    """The naive ``pd.Timestamp`` that the date text ``text`` (no zone) names, read as a file's
    date is; UnreadForm for a text in no form read, ValueError for a day that does not exist."""
    s = strip_space(text)
    if not _DATE_FORM.fullmatch(s):
        raise UnreadForm(unread_form(s))
    y, m, d = _DAY_PARTS.match(s).groups()
    day = _dt.date(int(y), int(m), int(d))          # "month must be in 1..12": no such day
    if not re.search("[T ]", s):
        return pd.Timestamp(day)
    # the clock as written: AM and PM count only for a time of day, the date is the one written
    clock = re.split("[T ]", s, maxsplit=1)[1]
    meridiem = clock[-2:].upper() if clock[-1] in "mM" else None
    hms = clock.rstrip("AaPpMm ").split(":")
    hour = int(hms[0]) % 12 + (12 if meridiem == "PM" else 0) if meridiem else int(hms[0])
    second = float(hms[2]) if len(hms) > 2 else 0.0
    return pd.Timestamp(_dt.datetime(day.year, day.month, day.day, hour, int(hms[1]), int(second),
                                     round((second % 1) * 1_000_000) % 1_000_000))


def is_date_form(text):
    """Whether ``text`` is in a form a date is read in (a day written there may still be none)."""
    return _DATE_FORM.fullmatch(strip_space(text)) is not None


def is_wall_form(text):
    """Whether ``text`` is a wall clock in a form read (a date and a time, before a zone)."""
    return _WALL_FORM.fullmatch(text) is not None


def to_timestamp(d, name="date"):
    """Any accepted date form -> tz-naive midnight ``pd.Timestamp``.

    Accepts a text in the forms an imported file's date takes ("2020-01-02", "2020/1/2",
    "20200102", with a time and a zone after it: see ``FORMS_READ``), read as a file's, or in
    another form pandas reads whose day and month cannot be swapped ("Jan 2 2020", "2020.01.02":
    see ``ARGUMENT_FORMS``); the integer 20200102 (eight digits), ``date``, ``datetime``,
    ``pd.Timestamp`` (a time of day is dropped), ``numpy.datetime64``."""
    if d is None:
        raise ValueError(f"{name}: a date is required, got None")
    if isinstance(d, (bool, np.bool_)):
        raise TypeError(f"{name}: expected a date, got {d!r}")
    if isinstance(d, (int, np.integer)):
        s = str(int(d))
        if not (_YYYYMMDD.fullmatch(s) or isinstance(d, _OwnDateInt)):
            raise ValueError(f"{name}={d!r}: an integer date is YYYYMMDD with eight digits (20200107); write a "
                             f"date before the year 1000 as a text, such as '0999-12-31'")
        try:
            ts = pd.Timestamp(_dt.date(int(s[:-4]), int(s[-4:-2]), int(s[-2:])))
        except ValueError as exc:  # "month must be in 1..12" alone names neither the argument nor the value
            raise ValueError(f"{name}={s} is not a date: {exc}") from None
    elif isinstance(d, str):
        s = strip_space(d)
        plain = _PLAIN.fullmatch(s)
        if plain:       # the common argument, with no zone to read
            try:
                ts = pd.Timestamp(s)
            except ValueError as exc:
                try:            # Python's reason is the plainer one ("month must be in 1..12")
                    _dt.date(int(plain[1]), int(plain[3]), int(plain[4]))
                except ValueError as plainer:
                    exc = plainer
                raise ValueError(f"{name}={d!r} is not a date: {exc}") from None
        else:
            try:
                try:
                    ts = _zones.read_text(s)
                except UnreadForm as exc:       # in no form a file takes: pandas' other forms
                    ts = _other_form(s, exc)
            except ValueError as exc:       # the zone's, the form's or the day's reason, with an argument's forms
                raise ValueError(f"{name}: cannot read {d!r} as a date: "
                                 f"{str(exc).replace(FORMS_READ, ARGUMENT_FORMS)}") from None
    elif isinstance(d, (float, np.floating)) and _FLOAT_YMD.fullmatch(repr(float(d))):
        raise TypeError(f"{name}: {d!r} is a float YYYYMMDD (pandas writes an integer column with a missing "
                        f"value as floats); give the integer {int(d)}")
    elif isinstance(d, (pd.Timestamp, _dt.datetime, _dt.date, np.datetime64)):
        ts = pd.Timestamp(d)
    else:
        raise TypeError(f"{name}: expected a date (str, int YYYYMMDD, date, datetime, Timestamp), got {type(d).__name__}")
    if ts is pd.NaT:
        raise ValueError(f"{name}: not a date: {d!r}")
    try:
        day = market_reading(ts).normalize()
    except (OutOfBoundsDatetime, OverflowError):
        day = None
    if day is None or not 1 <= day.year <= 9999:     # a zoned time read in Shanghai beyond either end
        raise ValueError(f"{name}: {d!r} reads as a date outside the years 1 to 9999") from None
    return label(day)


_MONTH_NAME = re.compile(r"(?i)(?<![a-z])(?:jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)")
_FILE_DATE = re.compile(rf"(?:{_YMD})(?![0-9])")          # a text beginning with a file's date
_CLOCK_START = re.compile(r"[T ]?[0-9]{1,2}:[0-9]")       # where a time follows the date


def _other_form(text, why):
    """The naive timestamp that the argument ``text`` (stripped), in no form a file takes, names in
    a form pandas' Timestamp reads; a zone after its time is read as a file's (``_zones``). Raises
    UnreadForm, with ``why`` (the file forms' reason) where ``text`` is in such a form, and for a
    text whose day and month can be swapped, whose year is not written with four digits (pandas
    reads Jan 7 20 as 2020 and Jan 1 0099 as 1999) or that pandas does not read."""
    split = _zones.written_zone(text)
    wall_text = text if split is None else split[0]
    if is_date_form(wall_text) or _FLOAT_YMD.fullmatch(wall_text):
        raise why               # a file's form, its day or its time no such thing: the file's reason
    clock = _CLOCK_START.search(wall_text)
    date_part = wall_text[:clock.start()] if clock else wall_text
    runs = re.findall("[0-9]+", date_part)
    named = _MONTH_NAME.search(date_part) is not None
    if runs == [date_part] and len(date_part) not in (4, 8):     # 200107, a vendor's YYMMDD: pandas reads 2007-01-20
        raise UnreadForm(f"a date in digits alone is YYYYMMDD, eight of them (20200107); {ARGUMENT_FORMS}")
    if runs and not named and len(runs[0]) not in (4, 8):
        raise UnreadForm(f"its day and month can be swapped (read day first and month first it gives two "
                         f"dates); {ARGUMENT_FORMS}")
    written = next((r[:4] for r in runs if len(r) in (4, 8)), None)
    if runs and written is None:
        raise UnreadForm(f"its year is not written with four digits (day, month and year could be read in "
                         f"another order); {ARGUMENT_FORMS}")
    try:
        wall = pd.Timestamp(wall_text)
    except (ValueError, OverflowError):
        if _FILE_DATE.match(wall_text):     # a file's date, then what no file holds (24:00): a file's reason
            raise why from None
        raise UnreadForm(f"pandas' Timestamp does not read it as a day; {ARGUMENT_FORMS}") from None
    if wall is pd.NaT:
        raise UnreadForm(f"it names no date; {ARGUMENT_FORMS}")
    if wall.tzinfo is not None:       # a zone with no time before it, which a file cannot write
        raise UnreadForm(f"its zone is read only right after a time on the 24-hour clock (such as 15:00 UTC); "
                         f"{ARGUMENT_FORMS}")
    if written is not None and int(written) != wall.year and 1 <= wall.year <= 9999:
        raise UnreadForm(f"pandas reads its year {written} as {wall.year}; write the date with the year "
                         f"first: {written}-{wall.month:02d}-{wall.day:02d}")
    if split is None:
        return wall
    # the wall clock in a file's form, so that the zone after it is read as a file's
    return _zones.read_text(f"{wall.isoformat(sep=' ')} {split[1]}")


def label(ts):
    """A midnight ``pd.Timestamp`` at nanoseconds, pandas' usual unit, when the date lies within
    its range (1677-09-22 to 2262-04-11), else at microseconds, which hold the years 1 to 9999."""
    try:
        return ts.as_unit("ns")
    except OutOfBoundsDatetime:
        return ts.as_unit("us")


EPOCH = _dt.date(1970, 1, 1)
_NS_PER_DAY = 86_400 * 10**9
# the whole days nanosecond labels hold: 1677-09-22 to 2262-04-11
_NS_DAYS = ((pd.Timestamp.min.ceil("D").date() - EPOCH).days, (pd.Timestamp.max.floor("D").date() - EPOCH).days)


def to_day(d, name="date"):
    """Any accepted date form (see ``to_timestamp``) -> its day number since 1970-01-01, the way
    korvane holds a date: every date of the years 1 to 9999 has one."""
    ts = to_timestamp(d, name)
    return ts.value // _NS_PER_DAY if ts.unit == "ns" else (ts.date() - EPOCH).days


def day_labels(days):
    """Day numbers -> their midnights as a datetime64 array: at nanoseconds when every one lies
    within that unit's range, else at microseconds (a cast to nanoseconds would wrap)."""
    days = np.asarray(days, dtype=np.int64)
    inside = not len(days) or (_NS_DAYS[0] <= days.min() and days.max() <= _NS_DAYS[1])
    return days.astype("datetime64[D]").astype("datetime64[ns]" if inside else "datetime64[us]")


def day_label(day):
    """One day number -> its midnight as a ``pd.Timestamp`` (see ``label``)."""
    return label(pd.Timestamp(EPOCH + _dt.timedelta(days=int(day))))


def market_reading(when):
    """A timestamp (any form ``pd.Timestamp`` takes) or a ``DatetimeIndex`` as the market's naive
    labels: a label at midnight of its own zone is the date written there, whatever the zone; any
    other zoned label is its Shanghai time; a label without a zone stands as given.

    The one home of this rule: every reader of a caller's zoned dates (the store's arguments, the
    analysis steps, the engine, the data source, the charts) comes here."""
    if isinstance(when, pd.DatetimeIndex):
        if when.tz is None:
            return when
        return reading_of(when.tz_localize(None), when)
    if isinstance(when, str):       # a zone after a time as korvane reads it (see _zones.read_text)
        when = _zones.read_text(when)
    ts = pd.Timestamp(when)
    if ts is pd.NaT or ts.tzinfo is None:
        return ts
    wall = ts.tz_localize(None)
    return wall if _midnights(wall) else ts.tz_convert(MARKET_TZ).tz_localize(None)


def reading_of(wall, when):
    """``market_reading`` of labels given as their wall clocks ``wall`` (a naive DatetimeIndex) and
    the instants ``when`` they are (a zoned DatetimeIndex, any zone: each label may have a zone of
    its own); NaT where ``when`` is NaT and the wall clock no midnight."""
    return wall.where(_midnights(wall), when.tz_convert(MARKET_TZ).tz_localize(None))


def labels_reading_as(days, like):
    """Labels in the zone of ``like`` (a zoned DatetimeIndex) that ``market_reading`` reads as the
    naive dates ``days``: that zone's midnights where ``like``'s labels are all midnights, so a
    frame of dates gets dates, else the Shanghai midnights in that zone."""
    days = pd.DatetimeIndex(days)
    if _midnights(like.tz_localize(None)).all():
        # a midnight a clock change repeats is its first; one it skips, the first hour after it
        return days.tz_localize(like.tz, ambiguous=np.ones(len(days), dtype=bool), nonexistent="shift_forward")
    return days.tz_localize(MARKET_TZ).tz_convert(like.tz)


def _midnights(wall):
    """Whether wall-clock labels (their zone dropped) stand at midnight: dates, not times."""
    return wall == wall.normalize()


def to_date_str(d):
    return to_timestamp(d).date().isoformat()       # (strftime writes year 1 as "1")


def to_date_int(d, name="date"):
    """Any accepted date form -> int YYYYMMDD; before the year 1000 an integer that korvane's own
    readers take back (a caller's integer of fewer than eight digits is refused)."""
    ts = to_timestamp(d, name)
    number = ts.year * 10000 + ts.month * 100 + ts.day
    return number if ts.year >= 1000 else _OwnDateInt(number)


# last: _zones reads MARKET_TZ and market_reading from here
from . import _zones  # noqa: E402
