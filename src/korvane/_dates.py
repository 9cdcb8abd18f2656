"""Date argument handling shared by every operation."""
from __future__ import annotations

import datetime as _dt
import re

import numpy as np
import pandas as pd

_DIGITS8 = re.compile(r"^\d{8}$")
MARKET_TZ = "Asia/Shanghai"


def to_timestamp(d, name="date"):
    """Any accepted date form -> tz-naive midnight ``pd.Timestamp``.

    Accepts "20200102", "2020-01-02", 20200102, ``date``, ``datetime``, ``pd.Timestamp``
    (a time of day is dropped), ``numpy.datetime64``."""
    if d is None:
        raise ValueError(f"{name}: a date is required, got None")
    if isinstance(d, (bool, np.bool_)):
        raise TypeError(f"{name}: expected a date, got {d!r}")
    if isinstance(d, (int, np.integer)):
        s = str(int(d))
        if not _DIGITS8.match(s):
            raise ValueError(f"{name}: integer dates are YYYYMMDD, got {d!r}")
        ts = pd.Timestamp(_dt.date(int(s[:4]), int(s[4:6]), int(s[6:])))
    elif isinstance(d, str):
        s = d.strip()
        try:
            if _DIGITS8.match(s):
                ts = pd.Timestamp(_dt.date(int(s[:4]), int(s[4:6]), int(s[6:])))
            else:
                ts = pd.Timestamp(s)
        except (ValueError, TypeError):
            raise ValueError(f"{name}: cannot read {d!r} as a date") from None
    elif isinstance(d, (pd.Timestamp, _dt.datetime, _dt.date, np.datetime64)):
        ts = pd.Timestamp(d)
    else:
        raise TypeError(f"{name}: expected a date (str, int YYYYMMDD, date, datetime, Timestamp), got {type(d).__name__}")
    if ts is pd.NaT:
        raise ValueError(f"{name}: not a date: {d!r}")
    if ts.tzinfo is not None:           # a moment with a zone falls on a Shanghai market date
        ts = ts.tz_convert(MARKET_TZ).tz_localize(None)
    return ts.normalize().as_unit("ns")


def to_datetime64(d, name="date"):
    return np.datetime64(to_timestamp(d, name).value, "ns")


def to_date_str(d):
    return to_timestamp(d).strftime("%Y-%m-%d")


def to_date_int(d):
    ts = to_timestamp(d)
    return ts.year * 10000 + ts.month * 100 + ts.day
