"""Whole-span reads as arrays, for callers that would otherwise ask the store date by date (the
one-call factor analysis on its own data source). Each answer equals what the public functions
give for the same ids and dates; None means "ask the public functions instead". The native
code reads them through korvane._engine, which says when they may stand in."""
from __future__ import annotations

import numpy as np
import pandas as pd

from . import _rows
from . import api as _api
from . import client as _client
from ._dates import to_day
from ._store import get_store

__all__ = ["closes_on", "days_flagged", "industries_on"]


def _positions(store, dates):
    """Calendar position of each date, -1 where the date is not a published trading date."""
    store.require_calendar()
    cal = store.cal_days
    dates = pd.DatetimeIndex(dates)
    want = _days(dates)
    pos = np.searchsorted(cal, want, "left")
    inside = (pos < len(cal)) & np.asarray(dates == dates.normalize())    # a label at midnight
    pos = np.where(inside, pos, 0)
    return np.where(inside & (cal[pos] == want), pos, -1)


def _days(dates):
    """Day numbers of datetime labels (of any unit)."""
    return pd.DatetimeIndex(dates).to_numpy().astype("datetime64[D]").astype(np.int64)


def _bars_unique(store, keys):
    """Whether no (instrument, day) has two bars: then the kept dense closes answer every pair."""
    return store.memo(("bars", "unique keys"), lambda _: bool(len(keys) < 2 or np.all(keys[1:] != keys[:-1])))


def _dense_days(store, table, keys):
    """Flags of a day table over the whole published calendar, (iids, dates); None past the
    memory budget."""
    def size(store):
        return len(store.ids) * len(store.cal)

    def build(store):
        cal = store.cal_days
        out = np.zeros((len(store.ids), len(cal)), dtype=bool)
        if len(cal) and len(keys):
            iid, day = keys >> 32, (keys & 0xFFFFFFFF) - _rows._DAY_BIAS
            at = np.minimum(np.searchsorted(cal, day), len(cal) - 1)
            on = (cal[at] == day) & (iid >= 0) & (iid < len(store.ids))
            out[iid[on], at[on]] = True
        out.flags.writeable = False
        return out
    return store.memo((table, "dense"), build, size)


def closes_on(order_book_ids, dates, start_date, end_date):
    """Post-adjusted close of each id (columns, in request order) on each of ``dates`` (rows),
    NaN without a bar or outside [start_date, end_date]; and whether any of the ids has a bar on
    the last date of that span. None when the bars are not kept in memory or a bar repeats."""
    store = get_store()
    ids, _ = _rows._id_list(order_book_ids)
    iids = _rows._iids_or_minus_one(store, ids)
    lo, hi = _rows._span(store, start_date, end_date)
    loaded = _rows._table_columns(store, "bars", ["close"])
    if loaded is None:
        return None
    keys, close = loaded[0], loaded[1]["close"]
    pos = _positions(store, dates)
    rows = np.flatnonzero((pos >= lo) & (pos < hi))
    known = np.flatnonzero(iids >= 0)
    known = known[np.argsort(iids[known], kind="stable")]  # searches in key order stay in cache
    out = np.full((len(pos), len(ids)), np.nan)
    dense = _rows._dense_bars(store, "close", "post") if _bars_unique(store, keys) else None
    if dense is not None:
        # the whole calendar's adjusted closes are kept: a gather instead of a search per pair
        if len(rows) and len(known):
            # dates first: the kept array is one row of the calendar per instrument
            picked = dense.take(pos[rows], axis=1).take(iids[known], axis=0).T
            if len(rows) == len(pos):
                out[:, known] = picked
            else:
                out[np.ix_(rows, known)] = picked
    elif len(rows) and len(known):
        day = store.cal_days[pos[rows]]
        iid = np.repeat(iids[known], len(rows))
        d = np.tile(day, len(known))
        want = _rows._day_keys(iid, d)
        a = np.searchsorted(keys, want, "left")
        at = np.minimum(a, len(keys) - 1)
        hit = keys[at] == want
        after = np.minimum(a + 1, len(keys) - 1)
        if np.any(hit & (a + 1 < len(keys)) & (keys[after] == want)):
            return None  # a repeated bar: the general path decides what it means
        value = close[at] * _rows._adj_factor(store, iid, d)
        grid = np.where(hit, value, np.nan).reshape(len(known), len(rows))
        out[np.ix_(rows, known)] = grid.T
    last_bar = False
    if hi > lo and len(known):
        want = _rows._day_keys(iids[known], store.cal_days[hi - 1])
        a = np.searchsorted(keys, want, "left")
        last_bar = bool(np.any(keys[np.minimum(a, len(keys) - 1)] == want)) if len(keys) else False
        # the span's last published date must also be the end date itself to count
        if end_date is not None and store.cal_days[hi - 1] < to_day(end_date, "end_date"):
            last_bar = False
    return out, last_bar


def days_flagged(table, order_book_ids, dates):
    """Flags (rows: ``dates``, columns: ids) of the days a day table names for each id
    ("st_days", "suspended_days"), as the client's day-list commands answer them."""
    store = get_store()
    ids, _ = _rows._id_list(order_book_ids)
    out = np.zeros((len(dates), len(ids)), dtype=bool)
    if table not in ("st_days", "suspended_days") or not len(dates) or not ids:
        return out
    keys, _ = store.memo(table, _client._load_days(table))
    iids = _rows._iids_or_minus_one(store, ids)
    known = np.flatnonzero(iids >= 0)
    days = _days(dates)
    store.require_calendar()
    cal = store.cal_days
    at = np.minimum(np.searchsorted(cal, days), max(len(cal) - 1, 0))
    if len(cal) and np.all(cal[at] == days):
        # every date is a published one: read the kept calendar-wide flags
        dense = _dense_days(store, table, keys)
        if dense is not None:
            out[:, known] = dense.take(at, axis=1).take(iids[known], axis=0).T
            return out
    want = _rows._day_keys(np.repeat(iids[known], len(days)), np.tile(days, len(known)))
    hit = np.searchsorted(keys, want, "right") > np.searchsorted(keys, want, "left")
    out[:, known] = hit.reshape(len(known), len(days)).T
    return out


def industries_on(order_book_ids, dates, source="citics_2019"):
    """Level-1 industry of each id on each date as codes (rows: ``dates``, columns: ids; -1
    without a classification) into the returned list of names."""
    store = get_store()
    src = _api._source(source)
    ids, _ = _rows._id_list(order_book_ids)
    codes = np.full((len(dates), len(ids)), -1, dtype=np.int64)
    table = store.memo(("industry", src), _api._industry_intervals(src))
    if table is None or not len(dates):
        return codes, []
    keys, t_iid, t_name = table
    rec_code, names = store.memo(("industry", src, "codes"), lambda _: _name_codes(t_name))
    req = _rows._iids_or_minus_one(store, ids)
    days = _days(dates)
    if len(days) > 1 and not np.all(days[1:] > days[:-1]):
        return _industries_by_search(keys, t_iid, rec_code, req, days), list(names)
    # A record holds from its start until the next record of its id starts: with the dates in
    # order, that is one run of dates per record, filled at once (the last of equal starts wins,
    # its predecessors' runs being empty).
    known = req >= 0
    wanted, column = np.unique(req[known], return_inverse=True)
    at = np.minimum(np.searchsorted(wanted, t_iid), max(len(wanted) - 1, 0))
    mine = (wanted[at] == t_iid) if len(wanted) else np.zeros(len(t_iid), dtype=bool)
    start = (keys & 0xFFFFFFFF) - _rows._DAY_BIAS
    same_next = np.zeros(len(keys), dtype=bool)
    same_next[:-1] = t_iid[1:] == t_iid[:-1]
    until = np.full(len(keys), np.iinfo(np.int64).max)
    until[:-1] = np.where(same_next[:-1], start[1:], until[:-1])
    lo = np.searchsorted(days, start[mine], "left")
    runs = np.maximum(np.searchsorted(days, until[mine], "left") - lo, 0)
    grid = np.full((len(wanted), len(days)), -1, dtype=np.int64)
    total = int(runs.sum())
    if total:
        # flat positions: one index per cell instead of a (row, day) pair, several times faster
        first = np.cumsum(runs) - runs
        flat = np.repeat(at[mine] * len(days) + lo - first, runs) + np.arange(total)
        grid.reshape(-1)[flat] = np.repeat(rec_code[mine], runs)
    codes[:, known] = grid[column].T
    return codes, list(names)


def _name_codes(t_name):
    rec_code, names = pd.factorize(pd.Series(t_name, dtype=object), use_na_sentinel=True)
    return np.asarray(rec_code, dtype=np.int64), list(names)


def _industries_by_search(keys, t_iid, rec_code, req, days):
    """The codes for dates in any order: one search for every (date, id) pair, the latest record
    of the id starting on or before the date (id by id, so the searches walk the keys in order)."""
    iid = np.repeat(np.maximum(req, 0), len(days))
    k = np.searchsorted(keys, _rows._day_keys(iid, np.tile(days, len(req))), "right") - 1
    kk = np.maximum(k, 0)
    hit = (np.repeat(req, len(days)) >= 0) & (k >= 0) & (t_iid[kk] == iid)
    by_id = np.full(len(iid), -1, dtype=np.int64)
    by_id[hit] = rec_code[kk[hit]]
    return np.ascontiguousarray(by_id.reshape(len(req), len(days)).T)
