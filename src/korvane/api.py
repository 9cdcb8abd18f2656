"""Market-data operations over the active store.

Conventions: dates go in as strings ("20200102", "2020-01-02"), ints YYYYMMDD, ``date``,
``datetime`` or ``Timestamp``, of any year from 1 to 9999; every date label that comes out is a
tz-naive midnight ``pd.Timestamp`` (at nanoseconds; at microseconds in a store whose calendar
holds days outside 1677-2262); long frames are indexed (``order_book_id``, ``date``); None means
no data; every call returns new objects. Caller strings (ids, fields, index ids, sources) are only
ever looked up in the catalogue or bound as query parameters.
"""
from __future__ import annotations

from types import MappingProxyType

import numpy as np
import pandas as pd

from . import _fields as F
from ._dates import EPOCH, to_day, to_timestamp
from ._rows import (PIT_ORDER, _BIG, _DAY, _DAY_BIAS, _adj_factor, _day_keys, _id_list, _iids_or_minus_one,  # noqa: F401
                    _known_iids, _span, _table_columns, _table_rows)
from ._store import get_store

__all__ = [
    "get_price", "get_factor", "get_trading_dates", "get_previous_trading_date", "get_next_trading_date",
    "get_latest_trading_date", "trading_date_offset", "all_instruments", "instruments", "index_components",
    "get_instrument_industry", "get_style_factor_exposure", "get_price_change_rate", "get_all_factor_names",
    "Instrument",
]

_ADJUST_TYPES = ("none", "post", "post_volume")
_VOLUME_LIKE = frozenset({"volume", "total_turnover", "num_trades"})


# ====================================================================== helpers
def unknown_order_book_ids(order_book_ids):
    """The ids of ``order_book_ids`` (a list of str) that the store does not know, in order, once each."""
    store = get_store()
    return list(dict.fromkeys(x for x in order_book_ids if x not in store.iid_of))


def _iid_param(store, iids):
    """SQL filter fragment and parameters for an iid set (none when it is the whole catalogue)."""
    if len(iids) == len(store.ids):
        return "", []
    return " AND iid IN (SELECT UNNEST(?::INTEGER[]))", [iids.astype(np.int64).tolist()]


def _sorted_rows(r, key_cols=("iid", "d")):
    """Rows of a query answer in (iid, day) order; the store keeps them so, imported data may not."""
    iid = np.asarray(r[key_cols[0]], dtype=np.int64)
    d = np.asarray(r[key_cols[1]], dtype=np.int64)
    key = iid * _BIG + d
    if len(key) > 1 and not np.all(key[1:] >= key[:-1]):
        order = np.argsort(key, kind="stable")
        r = {k: np.asarray(v)[order] for k, v in r.items()}
        iid, d = iid[order], d[order]
    return r, iid, d


def _last_close_before(store, iids, lo):
    """Per instrument with bars before the published date ``lo``: its last bar day and the
    close of its last bar with a close, from memory; None when bars are not kept in memory."""
    loaded = _table_columns(store, "bars", ["close"])
    if loaded is None:
        return None
    keys, close = loaded[0], loaded[1]["close"]
    first = np.searchsorted(keys, iids << 32, "left")
    end = np.searchsorted(keys, _day_keys(iids, store.cal_days[lo]), "left")
    has = end > first
    iids, first, last = iids[has], first[has], end[has] - 1
    c = close[last]
    for j in np.flatnonzero(np.isnan(c)):         # a bar without a close: the one before it
        k = last[j]
        while k > first[j] and np.isnan(close[k]):
            k -= 1
        c[j] = close[k]
    return {"iid": iids, "d": (keys[last] & 0xFFFFFFFF) - _DAY_BIAS, "close": c}


def _codes(values):
    """(sorted unique values, code of each value)."""
    if len(values) and np.all(values[1:] >= values[:-1]):
        first = np.r_[True, values[1:] != values[:-1]]
        return values[first], np.cumsum(first) - 1
    return np.unique(values, return_inverse=True)


def _long_frame(store, iid, where, columns, level="date"):
    """Long frame from row arrays, the MultiIndex built straight from integer codes.

    ``where``: positions in the published calendar (level "date") or timestamps (intraday)."""
    if len(iid) == 0:
        idx = pd.MultiIndex.from_arrays([pd.Index([], dtype=object), pd.DatetimeIndex([], dtype="datetime64[ns]")],
                                        names=["order_book_id", level])
        return pd.DataFrame({k: np.asarray(v, dtype=float) for k, v in columns.items()}, index=idx)
    u_iid, c0 = _codes(iid)
    if level == "date":
        present = np.zeros(len(store.cal) + 1, dtype=bool)
        present[where] = True
        u_pos = np.flatnonzero(present)
        u_d, c1 = store.cal[u_pos], (np.cumsum(present) - 1)[where]
    else:
        u_d, c1 = np.unique(where, return_inverse=True)
    idx = pd.MultiIndex(levels=[pd.Index(store.ids[u_iid].tolist()), pd.DatetimeIndex(u_d)],
                        codes=[c0, c1], names=["order_book_id", level], verify_integrity=False)
    return pd.DataFrame(columns, index=idx)


def _wide(store, iid, rows, values, ids, row_index, fill_zero_in_life=False, lo=0):
    """Frame of ``row_index`` by ids (request order); ``rows`` gives each value's row number.
    With ``fill_zero_in_life``, a listed instrument's rows without a value read 0."""
    K = len(ids)
    R = len(row_index)
    out = np.full((R, K), np.nan)
    first_col = {}
    for j, x in enumerate(ids):
        first_col.setdefault(x, j)
    col_of_iid = np.full(len(store.ids), -1, dtype=np.int64)
    for x, j in first_col.items():
        i = store.iid_of.get(x)
        if i is not None:
            col_of_iid[i] = j
            if fill_zero_in_life:
                a = max(int(store.life_lo[i]) - lo, 0)
                b = max(min(int(store.life_hi[i]) - lo, R), 0)
                out[a:b, j] = 0.0
    if len(iid):
        cols = col_of_iid[iid]
        ok = (cols >= 0) & (rows >= 0) & (rows < R)
        out[rows[ok], cols[ok]] = values[ok]
    for j, x in enumerate(ids):
        if first_col[x] != j:
            out[:, j] = out[:, first_col[x]]
    return pd.DataFrame(out, index=row_index, columns=pd.Index(list(ids), name="order_book_id"))


def _field_list(fields, default):
    if fields is None:
        return list(default), False
    if isinstance(fields, str):
        return [fields], True
    try:
        out = list(fields)
    except TypeError as exc:
        raise TypeError(f"{exc}: fields: expected a field name or a list of them, got {fields!r}") from None
    for f in out:
        if not isinstance(f, str):
            raise TypeError(f"fields: names are strings, got {f!r}")
    return out, False


# ====================================================================== calendar
def get_trading_dates(start_date, end_date, market="cn"):
    """Trading dates from ``start_date`` to ``end_date`` (both included): a list of Timestamps."""
    store = get_store()
    lo, hi = _span(store, start_date, end_date)
    return list(pd.DatetimeIndex(store.cal[lo:hi]))


def get_previous_trading_date(date, n=1, market="cn"):
    """The ``n``-th trading date before ``date`` (a Timestamp). Past the store's last date this is
    the store's last date, so "the trading day before today" is always a day with data."""
    store = get_store()
    store.require_calendar()
    n = _positive(n)
    k = int(np.searchsorted(store.cal_days, to_day(date), "left")) - n
    if k < 0:
        raise ValueError(f"no trading date {n} day(s) before {to_timestamp(date).date()} in the store "
                         f"(it starts on {pd.Timestamp(store.cal[0]).date()})")
    return pd.Timestamp(store.cal[k])


def get_next_trading_date(date, n=1, market="cn"):
    """The ``n``-th trading date after ``date`` (a Timestamp); beyond the store's data this
    continues with the exchange's scheduled sessions."""
    store = get_store()
    store.require_calendar()
    n = _positive(n)
    k = int(np.searchsorted(store.cal_all_days, to_day(date), "right")) + n - 1
    if k >= len(store.cal_all):
        raise ValueError(f"no trading date {n} day(s) after {to_timestamp(date).date()} in the calendar "
                         f"(it ends on {pd.Timestamp(store.cal_all[-1]).date()})")
    return pd.Timestamp(store.cal_all[k])


def get_latest_trading_date(market="cn"):
    """The latest trading date with data, no later than today."""
    store = get_store()
    store.require_calendar()
    today = (pd.Timestamp.today().date() - EPOCH).days
    k = int(np.searchsorted(store.cal_days, today, "right")) - 1
    return pd.Timestamp(store.cal[max(k, 0)])


def trading_date_offset(date, n, market="cn"):
    """The trading date ``n`` trading days after ``date`` (before it for n < 0).

    n = 0 gives ``date`` itself when it is a trading date, else the next one. Going back past
    the store's first date stops at the first date."""
    store = get_store()
    store.require_calendar()
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)):
        raise TypeError(f"n: expected an int, got {n!r}")
    d = to_day(date)
    if n < 0:
        k = int(np.searchsorted(store.cal_days, d, "left")) + int(n)
        return pd.Timestamp(store.cal[max(k, 0)])
    k = int(np.searchsorted(store.cal_all_days, d, "left"))
    if n > 0:
        k = int(np.searchsorted(store.cal_all_days, d, "right")) + int(n) - 1
    if k >= len(store.cal_all):
        raise ValueError(f"trading_date_offset: {to_timestamp(date).date()} {n:+d} is past the calendar "
                         f"(it ends on {pd.Timestamp(store.cal_all[-1]).date()})")
    return pd.Timestamp(store.cal_all[k])


def _latest_day():
    """The day number of ``get_latest_trading_date``."""
    return (get_latest_trading_date().date() - EPOCH).days


def _positive(n):
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
        raise ValueError(f"n: expected an int >= 1, got {n!r}")
    return int(n)


# ====================================================================== instruments
class Instrument:
    """One instrument's record (attributes as in ``all_instruments``)."""

    __slots__ = ("order_book_id", "symbol", "type", "exchange", "board_type", "listed_date", "de_listed_date")

    def __init__(self, **kw):
        for k in self.__slots__:
            setattr(self, k, kw[k])

    def __repr__(self):
        body = ", ".join(f"{k}={getattr(self, k)!r}" for k in self.__slots__)
        return f"Instrument({body})"

    def __eq__(self, other):
        return isinstance(other, Instrument) and all(getattr(self, k) == getattr(other, k) for k in self.__slots__)

    __hash__ = None


_INSTRUMENT_COLUMNS = ["order_book_id", "symbol", "type", "exchange", "board_type", "listed_date", "de_listed_date"]


def all_instruments(type=None, date=None, market="cn"):
    """Instruments as a frame (RangeIndex): ``order_book_id``, ``symbol``, ``type``, ``exchange``,
    ``board_type``, ``listed_date``, ``de_listed_date`` (dashed strings; "2999-12-31": not yet
    listed, "0000-00-00": not de-listed). ``type`` "CS" (stocks), "INDX" (indexes), a list of
    them, or None for all; with ``date``, only those listed on that date."""
    store = get_store()
    types = d = None
    if type is not None:
        try:
            types = [type] if isinstance(type, str) else list(type)
        except TypeError as exc:
            raise TypeError(f"{exc}: type: expected 'CS', 'INDX', a list of them or None, got {type!r}") from None
        bad = [t for t in types if t not in ("CS", "INDX")]
        if bad:
            raise ValueError(f"type: expected 'CS' or 'INDX', got {bad[0]!r}")
    if date is not None:
        d = to_timestamp(date).date().isoformat()
    # The engine asks the same selection on every call; the store is read-only once open, so
    # the last few selections are kept (a copy is cheap, the selection is not).
    key = (None if types is None else tuple(types), d)
    recent = store.recent("instrument_selections", _SELECTIONS_KEPT)
    df = recent.recall(key, lambda: _select_instruments(store, types, d))
    return df.copy()


_SELECTIONS_KEPT = 16


def _select_instruments(store, types, d):
    df = store.instruments
    if types is not None:
        df = df[df["type"].isin(types)]
    if d is not None:
        ld = df["listed_date"]
        dd = df["de_listed_date"].where(df["de_listed_date"] != "0000-00-00", "~")   # (after every date)
        df = df[(ld <= d) & (d < dd)]
    return df[_INSTRUMENT_COLUMNS].reset_index(drop=True).copy()


def instruments(order_book_ids, market="cn"):
    """The record of one id (None when unknown), or a list of records for a list of ids
    (unknown ids left out)."""
    store = get_store()
    ids, single = _id_list(order_book_ids)
    fields = store.memo("instrument_records", _instrument_records)
    recs = []
    for x in ids:
        i = store.iid_of.get(x)
        if i is None:
            if single:
                return None
            continue
        recs.append(Instrument(**fields[i]))
    return recs[0] if single else recs


def _instrument_records(store):
    """Each catalogue row's attributes as strings, by row number (read per id, so kept built)."""
    ins = store.instruments
    columns = [[str(v) for v in ins[k].tolist()] for k in _INSTRUMENT_COLUMNS]
    return tuple(dict(zip(_INSTRUMENT_COLUMNS, row)) for row in zip(*columns))


def get_all_factor_names(market="cn"):
    """Names of every fundamental and private field the store serves through ``get_factor``."""
    store = get_store()
    known = set(F.FUNDAMENTAL_FIELDS)
    out = [f for f in F.FUNDAMENTAL_FIELDS if f in store.fields or f == "num_trades"]
    out += sorted(k for k in store.fields if k not in known and not k.startswith("private."))
    out += sorted(k for k in store.fields if k.startswith("private."))
    return out


# ====================================================================== prices
def get_price(order_book_ids, start_date=None, end_date=None, frequency="1d", fields=None,
              adjust_type="none", expect_df=False, market="cn"):
    """Bars of one or more instruments.

    ``frequency`` "1d" (stored daily bars), "1m" (240 minute bars a day) or "tick" (3-second
    snapshots), the last two synthesised from the day's bar. ``adjust_type`` "none",
    "post" (prices times the cumulative adjustment factor) or "post_volume" (also volume
    divided by it). With ``expect_df=True``: a long frame indexed (``order_book_id``,
    ``date``; ``datetime`` for intraday), a float column per field, rows only where there is
    a bar; None when there is none. Without it: one id and one field gives a Series over the
    span's trading dates, several ids and one field a dates-by-ids frame (in both, volume
    fields read 0 on a listed instrument's days without a bar; other gaps are NaN), one id and
    several fields a dates-by-fields frame; None when no trading date of the span has data
    (so a one-day volume probe is None exactly while that day is unpublished)."""
    store = get_store()
    if frequency not in ("1d", "1m", "tick"):
        raise ValueError(f"frequency: expected '1d', '1m' or 'tick', got {frequency!r}")
    if adjust_type not in _ADJUST_TYPES:
        raise ValueError(f"adjust_type: expected one of {_ADJUST_TYPES}, got {adjust_type!r}")
    ids, single_id = _id_list(order_book_ids)
    default = F.BAR_FIELDS if frequency == "1d" else (_TICK_FIELDS if frequency == "tick" else _MINUTE_FIELDS)
    flds, single_field = _field_list(fields, default)
    lo, hi = _span(store, start_date, end_date)
    if hi <= lo:
        return None
    iids = _known_iids(store, ids)
    if frequency != "1d":
        from ._intraday import intraday_rows

        iid, where, cols = intraday_rows(store, iids, lo, hi, frequency, flds, adjust_type)
        level = "datetime"
    else:
        iid, where, cols = _daily_rows(store, iids, lo, hi, flds, adjust_type)
        level = "date"
    if expect_df:
        if len(iid) == 0:
            return None
        return _long_frame(store, iid, where, cols, level)
    if frequency == "1d":
        row_index = pd.DatetimeIndex(store.cal[lo:hi], name="date")
        rows = where - lo
    else:
        u = np.unique(where)
        if len(u) == 0:
            return None
        row_index = pd.DatetimeIndex(u, name="datetime")
        rows = np.searchsorted(u, where)
    daily = frequency == "1d"
    if single_field and not single_id:
        f = flds[0]
        return _wide(store, iid, rows, cols[f], ids, row_index, daily and f in _VOLUME_LIKE, lo)
    if single_id:
        frame = pd.DataFrame({f: _wide(store, iid, rows, cols[f], ids, row_index, daily and f in _VOLUME_LIKE,
                                       lo).iloc[:, 0].to_numpy() for f in flds}, index=row_index)
        if single_field:
            return frame[flds[0]]
        return frame
    if len(iid) == 0:
        return None
    return _long_frame(store, iid, where, cols, level)


def _daily_rows(store, iids, lo, hi, flds, adjust_type):
    """-> (iid, calendar position, {field: values}) of the stored bars, in (iid, date) order."""
    cols_sql = [f for f in dict.fromkeys(flds) if f in F.BAR_FIELDS]
    if len(iids) == 0:
        return np.zeros(0, np.int64), np.zeros(0, np.int64), {f: np.zeros(0) for f in flds}
    r = _table_rows(store, "bars", cols_sql, iids, lo, hi)
    if r is None:
        filt, params = _iid_param(store, iids)
        sel = ", ".join(["iid", _DAY] + cols_sql)
        r = store.query(f"SELECT {sel} FROM bars WHERE date BETWEEN ? AND ?{filt}",
                        [store.day(lo), store.day(hi - 1)] + params)
    r, iid, d = _sorted_rows(r)
    pos = store.positions(d)
    fac = _adj_factor(store, iid, d) if adjust_type != "none" else None
    out = {}
    for f in flds:
        if f not in F.BAR_FIELDS:
            out[f] = np.full(len(iid), np.nan)
            continue
        v = np.asarray(r[f], dtype=float)
        if fac is not None and f in F.PRICE_FIELDS:
            v = v * fac
        elif fac is not None and f == "volume" and adjust_type == "post_volume":
            v = v / fac
        out[f] = v
    return iid, pos, out


_MINUTE_FIELDS = ("open", "close", "high", "low", "volume", "total_turnover")
_TICK_FIELDS = ("last", "open", "high", "low", "prev_close", "volume", "total_turnover", "limit_up", "limit_down",
                "a1", "b1", "a1_v", "b1_v")


def get_price_change_rate(order_book_ids, start_date=None, end_date=None, expect_df=True, market="cn"):
    """Daily change of the post-adjusted close against the previous bar's, as a fraction:
    a frame of the span's trading dates by ids (request order), NaN without a bar. A single
    id with ``expect_df=False`` gives a Series. Always a frame (possibly without rows)."""
    store = get_store()
    ids, single = _id_list(order_book_ids)
    lo, hi = _span(store, start_date, end_date)
    iids = _known_iids(store, ids)
    row_index = pd.DatetimeIndex(store.cal[lo:hi], name="date")
    if hi <= lo or len(iids) == 0:
        frame = _wide(store, np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0), ids, row_index)
        return frame.iloc[:, 0] if (single and not expect_df) else frame
    iid, pos, cols = _daily_rows(store, iids, lo, hi, ["close"], "post")
    prev = _last_close_before(store, iids, lo)
    if prev is None:
        filt, params = _iid_param(store, iids)
        prev = store.query(f"SELECT iid, max(date - DATE '1970-01-01') AS d, arg_max(close, date) AS close "
                           f"FROM bars WHERE date < ?{filt} GROUP BY iid", [store.day(lo)] + params)
    p_iid = np.asarray(prev["iid"], dtype=np.int64)
    p_close = np.asarray(prev["close"], dtype=float) * _adj_factor(store, p_iid, np.asarray(prev["d"], np.int64))
    close = cols["close"]
    rate = np.full(len(iid), np.nan)
    if len(iid):
        prev_close = np.r_[np.nan, close[:-1]]
        first = np.r_[True, iid[1:] != iid[:-1]]
        before = np.full(len(store.ids), np.nan)
        before[p_iid] = p_close
        prev_close[first] = before[iid[first]]
        rate = close / prev_close - 1
    frame = _wide(store, iid, pos - lo, rate, ids, row_index)
    if single and not expect_df:
        return frame.iloc[:, 0]
    return frame


# ====================================================================== factors
def _field_entry(store, name):
    """-> (kind, key): kind "bar" (key: bar column, adjusted?), "valuation", "pit"; None if unknown."""
    if name in F.BAR_FIELDS and name not in ("limit_up", "limit_down"):
        return ("bar", (name, name != "num_trades"))
    if name.endswith("_unadjusted") and name[:-len("_unadjusted")] in ("open", "close", "high", "low", "volume",
                                                                        "total_turnover"):
        return ("bar", (name[:-len("_unadjusted")], False))
    entry = store.fields.get(name)
    if entry is None:
        return None
    fid, kind = entry
    if kind == "valuation":
        return ("valuation", name)
    return ("pit", fid)


def _grid(store, iids, lo, hi):
    """(iid, position) pairs of each instrument's listed trading dates within [lo, hi)."""
    iids = np.asarray(iids, dtype=np.int64)
    a = np.maximum(lo, store.life_lo[iids]).astype(np.int64)
    n = np.maximum(np.minimum(hi, store.life_hi[iids]) - a, 0).astype(np.int64)
    total = int(n.sum())
    return np.repeat(iids, n), np.repeat(a - (np.cumsum(n) - n), n) + np.arange(total, dtype=np.int64)


def _dense(K, W, c, r, v, asof):
    """Scatter values at (column c, row r) into a K x W grid, forward-filled along rows when
    ``asof`` (the latest entry on or before each row wins, NaN entries included)."""
    grid = np.full((K, W), np.nan)
    if len(c) == 0:
        return grid
    key = c * W + r
    if asof:
        # equal (column, row) keys: the last in (date, report period) order wins
        last = np.r_[key[1:] != key[:-1], True] if np.all(key[1:] >= key[:-1]) else None
        if last is None:
            order = np.argsort(key, kind="stable")
            key, v = key[order], v[order]
            last = np.r_[key[1:] != key[:-1], True]
        key, v = key[last], v[last]
        grid.ravel()[key] = v
        has = np.zeros(K * W, dtype=bool)
        has[key] = True
        idx = np.where(has.reshape(K, W), np.arange(W)[None, :], -1)
        np.maximum.accumulate(idx, axis=1, out=idx)
        filled = np.take_along_axis(grid, np.maximum(idx, 0), axis=1)
        return np.where(idx >= 0, filled, np.nan)
    grid.ravel()[key] = v
    return grid


def get_factor(order_book_ids, factor, start_date=None, end_date=None, universe=None, expect_df=True,
               market="cn"):
    """Values of one field (or a list of fields) for every trading date in the span on which
    each instrument is listed, up to the span's last trading date.

    Fundamentals are served as of each date (the latest report announced on or before it);
    valuation fields are daily; pricing fields are post-adjusted (``*_unadjusted`` raw).
    Unknown fields give None (or a NaN column beside known ones); unknown ids are left out.
    ``universe`` is None, "all" or an index id. With ``expect_df=True`` a long frame indexed
    (``order_book_id``, ``date``) with a column per field; otherwise, for one field, a
    dates-by-ids frame. None when there is no data."""
    store = get_store()
    if universe is not None and universe != "all" and (not isinstance(universe, str)
                                                       or store.iid_of.get(universe) is None
                                                       or store.types[store.iid_of[universe]] != "INDX"):
        raise ValueError(f"universe: expected None, 'all' or an index order_book_id, got {universe!r}")
    ids, _ = _id_list(order_book_ids)
    flds, single_field = _field_list(factor, ())
    if not flds:
        raise ValueError("factor: expected a field name or a list of them")
    entries = {f: _field_entry(store, f) for f in flds}
    if all(s is None for s in entries.values()):
        return None
    lo, hi = _span(store, start_date, end_date)
    iids = _known_iids(store, ids)
    g_iid, g_pos = _grid(store, iids, lo, hi)
    if len(g_iid) == 0:
        return None
    col_of = np.full(len(store.ids), -1, dtype=np.int64)
    col_of[iids] = np.arange(len(iids))
    g_c, g_r = col_of[g_iid], g_pos - lo
    grids = _field_grids(store, flds, entries, iids, lo, hi)
    cols = {f: np.full(len(g_iid), np.nan) if g is None else g[g_c, g_r] for f, g in grids.items()}
    df = _long_frame(store, g_iid, g_pos, cols)
    if not expect_df and single_field:
        wide = df[flds[0]].unstack("order_book_id")
        wide = wide.reindex(columns=pd.Index(list(dict.fromkeys(ids)), name="order_book_id"))
        return wide
    return df


def _valuation_rows(store, column, d_lo, d_hi, filt, params):
    """A valuation column's rows on the dates [d_lo, d_hi] from SQL, as {"iid", "d", "v"}; rows of
    one (iid, date) in stored order, as the in-memory rows hold them (a sort asked only when a
    pair is stored twice: it costs the read most of its time)."""
    # the column name comes from the catalogue, never from the caller
    sql = f'SELECT iid, {_DAY}, "{column}" AS v FROM valuation WHERE date BETWEEN ? AND ?{filt}'
    r, iid, d = _sorted_rows(store.query(sql, [d_lo, d_hi] + params))
    key = iid * _BIG + d
    if len(key) > 1 and np.any(key[1:] == key[:-1]):
        r = store.query(sql + " ORDER BY iid, d, rowid", [d_lo, d_hi] + params)
    return r


def _field_grids(store, flds, entries, iids, lo, hi, from_memory=True):
    """get_factor's values of each field as an (instruments, dates) grid over the published
    dates [lo, hi), every instrument of ``iids`` on every date (a point-in-time field as of each
    date, whether listed or not); None for an unknown field. ``from_memory`` False reads a
    valuation column's rows of the span from SQL rather than loading the whole table (the same
    rows in the same order, so the same values)."""
    K, W = len(iids), hi - lo
    col_of = np.full(len(store.ids), -1, dtype=np.int64)
    col_of[iids] = np.arange(K)
    d_lo, d_hi = store.day(lo), store.day(hi - 1)
    filt, params = _iid_param(store, iids)

    def rows_of(r):
        r, iid, d = _sorted_rows(r)
        c = col_of[iid]
        keep = c >= 0
        return r, c[keep], d[keep], keep

    cols = {}
    bars = None
    for f in flds:
        entry = entries[f]
        if entry is None:
            cols[f] = None
            continue
        kind, key = entry
        if kind == "bar":
            col, adjusted = key
            if bars is None:
                r = _table_rows(store, "bars", [entries[g][1][0] for g in flds if entries[g] and entries[g][0] == "bar"],
                                iids, lo, hi)
                if r is None:
                    r = store.query(f"SELECT iid, {_DAY}, open, high, low, close, volume, total_turnover, num_trades "
                                    f"FROM bars WHERE date BETWEEN ? AND ?{filt}", [d_lo, d_hi] + params)
                r, b_c, b_d, keep = rows_of(r)
                b_r = store.positions(b_d) - lo
                b_fac = _adj_factor(store, np.asarray(r["iid"], np.int64)[keep], b_d)
                bars = (r, b_c, b_r, keep, b_fac)
            r, b_c, b_r, keep, b_fac = bars
            v = np.asarray(r[col], dtype=float)[keep]
            if adjusted and col in F.PRICE_FIELDS:
                v = v * b_fac
            elif adjusted and col == "volume":
                v = v / b_fac
            cols[f] = _dense(K, W, b_c, b_r, v, asof=False)
        elif kind == "valuation":
            r = _table_rows(store, "valuation", [key], iids, lo, hi) if from_memory else None
            if r is not None:
                r = {"iid": r["iid"], "d": r["d"], "v": r[key]}
            else:
                r = _valuation_rows(store, key, d_lo, d_hi, filt, params)
            r, c, d, keep = rows_of(r)
            rr = store.positions(d) - lo
            cols[f] = _dense(K, W, c, rr, np.asarray(r["v"], float)[keep], asof=False)
        else:
            # the span's rows plus, per instrument, the latest row before it, both by the one
            # order of point-in-time rows; a missing value is a NaN value there as here
            r = store.query(
                f"SELECT iid, {_DAY}, value FROM ("
                f"SELECT iid, date, report_date, coalesce(value, 'NaN'::DOUBLE) AS value FROM fundamentals "
                f"WHERE field_id = ? AND date BETWEEN ? AND ?{filt} "
                f"UNION ALL "
                f"SELECT iid, max(date), NULL, arg_max(coalesce(value, 'NaN'::DOUBLE), ({PIT_ORDER})) "
                f"FROM fundamentals WHERE field_id = ? AND date < ?{filt} GROUP BY iid) "
                f"ORDER BY iid, {PIT_ORDER}",
                [key, d_lo, d_hi] + params + [key, d_lo] + params)
            r, c, d, keep = rows_of(r)
            # a value announced on a non-trading day applies from the next trading day
            rr = np.clip(store.positions(d) - lo, 0, W)
            inside = rr < W
            cols[f] = _dense(K, W, c[inside], rr[inside], np.asarray(r["value"], float)[keep][inside],
                             asof=True)
    return cols


# ====================================================================== indexes
def _index_iid(store, order_book_id):
    if not isinstance(order_book_id, str):
        raise TypeError(f"order_book_id: expected an index id string, got {order_book_id!r}")
    i = store.iid_of.get(order_book_id)
    if i is None or i not in store.members:
        return None
    return i


def _members_on(store, k, rec_dates, rec_members, pos):
    """Members of index ``k`` on the published date at ``pos`` (None before its first record)."""
    j = int(np.searchsorted(rec_dates, store.cal_days[pos], "right")) - 1
    if j < 0:
        return None
    m = rec_members[j]
    live = (store.life_lo[m] <= pos) & (pos < store.life_hi[m])
    return store.ids[m[live]].tolist()


def index_components(order_book_id, date=None, start_date=None, end_date=None, market="cn"):
    """Members of an index: on ``date`` (default the latest trading date) a sorted list of ids,
    or, with ``start_date``/``end_date``, a dict from each trading date of that span to its
    list. None for an id that is not a known index, or a date before its first composition."""
    store = get_store()
    k = _index_iid(store, order_book_id)
    if k is None:
        return None
    rec_dates, rec_members = store.members[k]
    if start_date is not None or end_date is not None:
        # one date given stands for both ends, and keeps its own name in a refusal
        first = "start_date" if start_date is not None else "end_date"
        last = "end_date" if end_date is not None else "start_date"
        lo, hi = _span(store, start_date if start_date is not None else end_date,
                       end_date if end_date is not None else start_date, names=(first, last))
        out = {}
        for pos in range(lo, hi):
            m = _members_on(store, k, rec_dates, rec_members, pos)
            if m is not None:
                out[pd.Timestamp(store.cal[pos])] = m
        return out
    d = to_day(date) if date is not None else _latest_day()
    pos = int(np.searchsorted(store.cal_days, d, "right")) - 1
    if pos < 0:
        return None
    return _members_on(store, k, rec_dates, rec_members, pos)


# ====================================================================== industries
def _source(source):
    if not isinstance(source, str):
        raise ValueError(f"source: expected one of {', '.join(F.INDUSTRY_SOURCES)}, got {source!r}")
    s = F.SOURCE_ALIASES.get(source, source)
    if s not in F.INDUSTRY_SOURCES:
        raise ValueError(f"source: expected one of {', '.join(F.INDUSTRY_SOURCES + tuple(F.SOURCE_ALIASES))}, "
                         f"got {source!r}")
    return s


# Text columns: pandas 3's string dtype keeps a missing name missing; older pandas reads "str" as
# numpy text and would turn NaN into the word "nan", so those keep plain objects.
_TEXT = "str" if isinstance(pd.api.types.pandas_dtype("str"), pd.StringDtype) else object


def get_instrument_industry(order_book_ids, source="citics_2019", level=1, date=None, market="cn"):
    """Level-1 industry of each id on ``date`` (default the latest trading date): a frame indexed
    by ``order_book_id``, one row per requested id in request order, column
    ``first_industry_name`` (NaN for an id without a classification then)."""
    store = get_store()
    src = _source(source)
    if level not in (1, "1"):
        raise ValueError(f"level: only level 1 is classified, got {level!r}")
    ids, _ = _id_list(order_book_ids)
    day = to_day(date) if date is not None else _latest_day()
    names = np.full(len(ids), np.nan, dtype=object)
    table = store.memo(("industry", src), _industry_intervals(src))
    if table is not None:
        keys, t_iid, t_name = table
        req = _iids_or_minus_one(store, ids)
        # the last classification of each id starting on or before the day
        k = np.searchsorted(keys, _day_keys(np.maximum(req, 0), day), "right") - 1
        kk = np.maximum(k, 0)
        hit = (req >= 0) & (k >= 0) & (t_iid[kk] == req)
        names[hit] = t_name[kk[hit]]
    col = pd.array(names, dtype=_TEXT)
    return pd.DataFrame({"first_industry_name": col}, index=pd.Index(ids, name="order_book_id"))


def _industry_intervals(src):
    """Classification records of one source as sorted (iid, start day) keys, iids and names;
    None when the source has none. Equal keys keep the store's order (version last)."""
    def build(store):
        tab = store.industry.get(src)
        if tab is None or len(tab) == 0:
            return None
        t_day = tab["start_day"].to_numpy(float)
        ok = ~np.isnan(t_day)
        t_iid = tab["iid"].to_numpy(np.int64)[ok]
        t_day = t_day[ok].astype(np.int64)
        t_name = tab["first_industry_name"].to_numpy(object)[ok]
        order = np.lexsort((t_day, t_iid))
        out = (_day_keys(t_iid[order], t_day[order]), t_iid[order], t_name[order])
        for a in out:
            a.flags.writeable = False
        return out
    return build


# ====================================================================== styles
def get_style_factor_exposure(order_book_ids, start_date, end_date, factors=None, market="cn"):
    """Style exposures (standardised per date) as a long frame indexed (``order_book_id``,
    ``date``), one column per style in the fixed order of ``STYLE_FACTORS``. ``factors``: None
    or "all" for every style, one name, or a list. None when there is no data.

    The demo market's exposures start as their windows fill: size, non-linear size and the
    fundamental styles on its first trading day, liquidity a week later, beta and residual
    volatility after about three months of returns, momentum after about six. In the full demo
    market (from 2018) every style is held from 2018-07-03; before that a style that has not
    started is NaN for every stock."""
    store = get_store()
    if factors is None or (isinstance(factors, str) and factors == "all"):
        names = list(F.STYLE_FACTORS)
    else:
        names = [factors] if isinstance(factors, str) else list(factors)
        bad = [f for f in names if f not in F.STYLE_FACTORS]
        if bad:
            raise ValueError(f"factors: unknown style factor {bad[0]!r}; expected some of {', '.join(F.STYLE_FACTORS)}")
        names = [f for f in F.STYLE_FACTORS if f in names]
    ids, _ = _id_list(order_book_ids)
    iids = _known_iids(store, ids)
    lo, hi = _span(store, start_date, end_date)
    if hi <= lo or len(iids) == 0:
        return None
    r = _table_rows(store, "style_exposure", names, iids, lo, hi)
    if r is None:
        filt, params = _iid_param(store, iids)
        sel = ", ".join(f'"{c}"' for c in names)    # names come from the catalogue
        r = store.query(f"SELECT iid, {_DAY}, {sel} FROM style_exposure WHERE date BETWEEN ? AND ?{filt}",
                        [store.day(lo), store.day(hi - 1)] + params)
    r, iid, d = _sorted_rows(r)
    if len(iid) == 0:
        return None
    pos = store.positions(d)
    return _long_frame(store, iid, pos, {c: np.asarray(r[c], float) for c in names})


# The public functions as this module defined them, kept when it loads: a read that stands in
# for one of them (korvane._engine, the native modules) compares the public name with this
# record, so a stand-in bound before the reader loaded is still a stand-in.
_OWN = MappingProxyType({name: globals()[name] for name in __all__})
