"""Private helpers shared by the read paths (operations, low-level client, intraday bars):
id lists, row keys, the in-memory daily tables, adjustment factors, and the dates-by-instruments
read the engine uses."""
from __future__ import annotations

from itertools import repeat

import numpy as np
import pandas as pd

from . import _fields as F
from ._cache import Recent
from ._dates import to_day
from ._store import _DAY, get_store  # noqa: F401

_BIG = np.int64(1) << 32
_DAY_BIAS = np.int64(1) << 31          # DATE day numbers are 32-bit signed: biased, they fit 32 bits


def _day_keys(iid, days):
    """One sortable int64 per (iid, day): iid in the high half, biased day number in the low."""
    return (np.asarray(iid, dtype=np.int64) << 32) | (np.asarray(days, dtype=np.int64) + _DAY_BIAS)


def _id_list(order_book_ids, name="order_book_ids"):
    """-> (ids as a list of str, whether a single id was passed)."""
    if isinstance(order_book_ids, str):
        return [order_book_ids], True
    if order_book_ids is None:
        raise ValueError(f"{name}: expected an order_book_id or a list of them, got None")
    try:
        ids = list(order_book_ids)
    except TypeError:
        raise TypeError(f"{name}: expected an order_book_id or a list of them, "
                        f"got {type(order_book_ids).__name__}") from None
    if not set(map(type, ids)) <= {str}:       # the common case checked at C speed
        for x in ids:
            if not isinstance(x, str):
                raise TypeError(f"{name}: ids are strings, got {x!r}")
    return ids, False


def _known_iids(store, ids):
    """Unique known iids of ``ids``, sorted (= sorted by order_book_id)."""
    found = _iids_or_minus_one(store, ids)
    seen = np.zeros(len(store.ids), dtype=bool)       # cheaper than sorting for a catalogue's worth
    seen[found[found >= 0]] = True
    return np.flatnonzero(seen).astype(np.int64)


def _iids_or_minus_one(store, ids):
    """The iid of each id in order, -1 for an unknown one."""
    return np.fromiter(map(store.iid_of.get, ids, repeat(-1, len(ids))), dtype=np.int64, count=len(ids))


def _span(store, start_date, end_date, names=("start_date", "end_date")):
    """Positions [lo, hi) of the published dates within [start, end]; ``names``: the caller's
    arguments the two dates came from, for the message on a value that is no date."""
    store.require_calendar()
    cal = store.cal_days
    lo = 0 if start_date is None else int(np.searchsorted(cal, to_day(start_date, names[0]), "left"))
    hi = len(cal) if end_date is None else int(np.searchsorted(cal, to_day(end_date, names[1]), "right"))
    return lo, max(lo, hi)



# The order of one instrument's point-in-time rows, the last on or before a date holding on it:
# by announcement date, then report period. A row without a report period counts as reporting
# on its announcement date (as the importer stores it) and gives way to one naming that date;
# rows alike in both are taken in value order (NaN, a missing value, last), so no tie is left to
# the database. Every read of such a field, whatever its span, orders by this and nothing else.
PIT_ORDER = "date, coalesce(report_date, date), report_date IS NOT NULL, coalesce(value, 'NaN'::DOUBLE)"


def _table_index(table):
    """Builder of a daily table's in-memory row index: (iid, day) keys sorted, and the rowid of
    each, equal keys in stored order (the order SQL hands them out in)."""
    def size(store):
        return 16 * int(store.query(f"SELECT count(*) AS n FROM {table}")["n"][0])

    def build(store):
        r = store.query(f"SELECT rowid AS r, iid, {_DAY} FROM {table} WHERE iid IS NOT NULL AND date IS NOT NULL")
        keys = _day_keys(np.asarray(r["iid"], np.int64), np.asarray(r["d"], np.int64))
        rowid = np.asarray(r["r"], np.int64)
        order = np.lexsort((rowid, keys))
        keys, rowid = keys[order], rowid[order]
        keys.flags.writeable = False
        rowid.flags.writeable = False
        return keys, rowid
    return size, build


def _table_column(table, column, index):
    """Builder of one column of a daily table in row-index order (NULL as NaN)."""
    def size(store):
        return 8 * len(index[1])

    def build(store):
        # the column name comes from the catalogue or a fixed list, never from the caller
        r = store.query(f'SELECT rowid AS r, "{column}" AS v FROM {table}')
        by_rowid = np.full(int(r["r"].max()) + 1 if len(r["r"]) else 0, np.nan)
        by_rowid[np.asarray(r["r"], np.int64)] = np.asarray(r["v"], dtype=float)
        v = by_rowid[index[1]]
        v.flags.writeable = False
        return v
    return size, build


def _table_columns(store, table, columns):
    """(sorted row keys, {column: values}) of a daily table kept in memory, loaded on first
    use; None when it would pass the store's memory budget."""
    size, build = _table_index(table)
    index = store.memo((table, None), build, size)
    if index is None:
        return None
    values = {}
    for c in dict.fromkeys(columns):
        size, build = _table_column(table, c, index)
        values[c] = store.memo((table, c), build, size)
        if values[c] is None:
            return None
    return index[0], values


def _table_rows(store, table, columns, iids, lo, hi):
    """Rows of a daily table for ``iids`` on the published dates [lo, hi), (iid, day) order, as
    {"iid", "d", column...}, answered from memory; None when the table is past the memory
    budget (the caller queries SQL instead). Short spans then take no query at all."""
    loaded = _table_columns(store, table, columns)
    if loaded is None:
        return None
    keys, values = loaded
    if hi <= lo:
        hi = lo = 0
        iids = iids[:0]
    a = np.searchsorted(keys, _day_keys(iids, store.cal_days[lo] if len(iids) else 0), "left")
    b = np.searchsorted(keys, _day_keys(iids, store.cal_days[hi - 1] if len(iids) else 0), "right")
    n = np.maximum(b - a, 0)
    at = np.repeat(a - (np.cumsum(n) - n), n) + np.arange(int(n.sum()))
    k = keys[at]
    out = {"iid": k >> 32, "d": (k & 0xFFFFFFFF) - _DAY_BIAS}
    for c, v in values.items():
        out[c] = v[at]
    return out


def _adj_factor(store, iid, days):
    """Cumulative post-adjustment factor in force on each (iid, day) row."""
    if len(iid) == 0 or len(store.adj_iid) == 0:
        return np.ones(len(iid))
    keys = store.adj_iid * _BIG + store.adj_day
    q = iid.astype(np.int64) * _BIG + days
    k = np.searchsorted(keys, q, side="right") - 1
    kk = np.maximum(k, 0)
    ok = (k >= 0) & (store.adj_iid[kk] == iid)
    return np.where(ok, store.adj_factor[kk], 1.0)


def _adj_column(index):
    """Builder of the cumulative adjustment factor in force on every row of a daily table's row
    index: a column like the others, so an adjusted read is one multiplication."""
    def size(store):
        return 8 * len(index[0])

    def build(store):
        keys = index[0]
        v = _adj_factor(store, keys >> 32, (keys & 0xFFFFFFFF) - _DAY_BIAS)
        v.flags.writeable = False
        return v
    return size, build


def _dense_bars(store, field, adjust_type):
    """One bar column over the whole published calendar, instrument by instrument: an
    (iids, dates) float array adjusted as ``get_price`` adjusts it, NaN without a bar; with
    ``field`` None, whether each pair has a bar. None past the memory budget, or when a bar lies
    between published dates (a span's answer then depends on where it starts: the row read
    answers those stores)."""
    def size(store):
        return (1 if field is None else 8) * len(store.ids) * len(store.cal)

    def build(store):
        size_i, build_i = _table_index("bars")
        index = store.memo(("bars", None), build_i, size_i)
        if index is None:
            return None
        keys = index[0]
        iid, day = keys >> 32, (keys & 0xFFFFFFFF) - _DAY_BIAS
        cal = store.cal_days
        inside = (day >= cal[0]) & (day <= cal[-1]) if len(cal) else np.zeros(len(keys), dtype=bool)
        pos = store.positions(day[inside])
        if not np.array_equal(cal[pos], day[inside]) or (len(iid) and iid.max() >= len(store.ids)):
            return None
        cell = iid[inside] * len(cal) + pos
        if field is None:
            out = np.zeros((len(store.ids), len(cal)), dtype=bool)
            out.reshape(-1)[cell] = True
        else:
            loaded = _table_columns(store, "bars", [field])
            if loaded is None:
                return None
            v = loaded[1][field][inside]
            if adjust_type != "none" and (field in F.PRICE_FIELDS or (field == "volume" and adjust_type == "post_volume")):
                size_a, build_a = _adj_column(index)
                adj = store.memo(("bars", "adjustment"), build_a, size_a)
                if adj is None:
                    return None
                v = v * adj[inside] if field in F.PRICE_FIELDS else v / adj[inside]
            out = np.full((len(store.ids), len(cal)), np.nan)
            out.reshape(-1)[cell] = v
        out.flags.writeable = False
        return out
    kind = "none" if field is None or field not in F.PRICE_FIELDS | {"volume"} else adjust_type
    if field == "volume" and kind == "post":
        kind = "none"
    return store.memo(("bars", "dense", field, kind), build, size)


def trading_dates_index(start_date, end_date):
    """``pd.to_datetime(get_trading_dates(start_date, end_date))`` read straight from the calendar,
    without a Timestamp per date: a DatetimeIndex. None for a span without dates (to_datetime
    gives that empty index its own unit)."""
    store = get_store()
    lo, hi = _span(store, start_date, end_date)
    if hi <= lo:
        return None
    return pd.DatetimeIndex(store.cal[lo:hi].copy())


def daily_wide(order_book_ids, start_date, end_date, fields, adjust_type="none", fill=np.nan):
    """Daily bars of ``order_book_ids`` as dates-by-instruments arrays, read straight from the
    store's in-memory columns (no long frame): -> (the span's published dates, the ids with at
    least one bar in it in catalogue order, {field: float64 array (dates, ids), each instrument's
    dates adjacent, from the kept whole-calendar rows a read-only view of them}).

    Values are adjusted as ``get_price`` adjusts them. A pair without a bar reads ``fill`` on a
    date where another of the instruments has one, NaN on a date where none has; fields that are
    not bar columns read NaN. None when the bars are not kept in memory (ask ``get_price``)."""
    store = get_store()
    ids, _ = _id_list(order_book_ids)
    flds = list(dict.fromkeys(fields))
    lo, hi = _span(store, start_date, end_date)
    answer = _wide_from_reads(store, ids, flds, lo, hi, adjust_type, fill)
    if answer is not None:
        return answer
    answer = _wide_from_dense(store, ids, flds, lo, hi, adjust_type, fill)
    if answer is not None:
        return answer
    bar_cols = [f for f in flds if f in F.BAR_FIELDS]
    loaded = _table_columns(store, "bars", bar_cols)
    if loaded is None:
        return None
    keys, values = loaded
    adj = None
    if adjust_type != "none":
        size, build = _table_index("bars")
        size, build = _adj_column(store.memo(("bars", None), build, size))
        adj = store.memo(("bars", "adjustment"), build, size)
        if adj is None:
            return None
    R = max(hi - lo, 0)
    iids = _known_iids(store, ids) if R else np.zeros(0, np.int64)
    # each instrument's rows in the span are one run of the sorted row index
    a = np.searchsorted(keys, _day_keys(iids, store.cal_days[lo] if R else 0), "left")
    b = np.searchsorted(keys, _day_keys(iids, store.cal_days[hi - 1] if R else 0), "right")
    n = np.maximum(b - a, 0)
    has = n > 0
    iids, a, n = iids[has], a[has], n[has]
    K = len(iids)
    at = np.repeat(a - (np.cumsum(n) - n), n) + np.arange(int(n.sum()))
    row = store.positions((keys[at] & 0xFFFFFFFF) - _DAY_BIAS) - lo
    cell = np.repeat(np.arange(K, dtype=np.int64) * R, n) + row   # position in the column-major array
    day_has_bar = np.zeros(R, dtype=bool)
    day_has_bar[row] = True
    factor = adj[at] if adj is not None else None
    out = {}
    for f in flds:
        wide = np.full((R, K), np.nan, order="F")
        if f in values:
            if not (isinstance(fill, float) and np.isnan(fill)):
                wide[day_has_bar, :] = fill
            v = values[f][at]
            if factor is not None and f in F.PRICE_FIELDS:
                v = v * factor
            elif factor is not None and f == "volume" and adjust_type == "post_volume":
                v = v / factor
            wide.T.reshape(-1)[cell] = v
        out[f] = wide
    return store.cal[lo:hi], store.ids[iids].tolist(), out


def _read_bars(store, iids, flds, lo, hi, adjust_type):
    """The bars of ``iids`` on the published dates [lo, hi) straight from the store, columnar:
    -> (present: (iids, dates) bool, {field: (iids, dates) float array, NaN without a bar}),
    adjusted as ``get_price`` adjusts them; None when a bar lies between published dates (a
    wider read would then move it onto a date a narrower one leaves it off)."""
    K, R = len(iids), hi - lo
    filt = "" if K == len(store.ids) else " AND iid IN (SELECT UNNEST(?::INTEGER[]))"
    params = [store.day(lo), store.day(hi - 1)] + ([iids.tolist()] if filt else [])
    cols = "".join(f', "{f}"' for f in flds)           # bar column names from a fixed list
    sql = f"SELECT iid, {_DAY}{cols} FROM bars WHERE date BETWEEN ? AND ? AND iid IS NOT NULL{filt}"
    r = store.query(sql, params)
    for ordered in (False, True):
        iid = np.asarray(r["iid"], np.int64)
        day = np.asarray(r["d"], np.int64)
        pos = store.positions(day)
        if not np.array_equal(store.cal_days[np.minimum(pos, len(store.cal_days) - 1)], day):
            return None
        col = np.full(len(store.ids), -1, np.int64)
        col[iids] = np.arange(K)
        c = np.where((iid >= 0) & (iid < len(col)), col[np.clip(iid, 0, len(col) - 1)], -1) if len(iid) else iid
        known = c >= 0
        cell = c[known] * R + (pos[known] - lo)
        # rows in any order while each (iid, date) has one; otherwise in stored order, so that of
        # equal rows the last one wins, as in the kept row index (sorting costs the read its time
        # and memory, so it is asked only when needed)
        if ordered or not len(cell) or np.bincount(cell, minlength=K * R).max() <= 1:
            break
        r = store.query(sql + " ORDER BY rowid", params)
    present = np.zeros((K, R), dtype=bool)
    present.reshape(-1)[cell] = True
    adj = _adj_factor(store, iid[known], day[known]) if adjust_type != "none" else None
    out = {}
    for f in flds:
        v = np.asarray(r[f], dtype=float)[known]
        if adj is not None and f in F.PRICE_FIELDS:
            v = v * adj
        elif adj is not None and f == "volume" and adjust_type == "post_volume":
            v = v / adj
        block = np.full((K, R), np.nan)
        block.reshape(-1)[cell] = v
        out[f] = block
    return present, out


def _wide_from_reads(store, ids, flds, lo, hi, adjust_type, fill):
    """daily_wide from the store's bars read for this request: the span, the instruments and the
    fields asked, straight into (instruments, dates) rows. What was read is kept for the last few
    selections and answers later requests it covers (spans that differ in their warm-up, fewer
    fields); a request it does not cover reads the union of both spans. None for a store with
    bars between published dates."""
    if hi <= lo:
        return None
    no_fill = isinstance(fill, float) and np.isnan(fill)
    recent = store.recent("wide_reads", _WIDE_SELECTIONS_KEPT)
    key = (tuple(ids), None if no_fill else fill, adjust_type)
    sel = recent.get(key)
    bar = [f for f in flds if f in F.BAR_FIELDS]
    if sel is None or lo < sel["lo"] or hi > sel["hi"] or not set(bar) <= sel["fields"].keys():
        if sel is None or lo < sel["lo"] or hi > sel["hi"]:
            # a new span (the union with what was read): every field kept is read over it again
            iids = sel["iids"] if sel is not None else _known_iids(store, ids)
            a, b = (lo, hi) if sel is None else (min(lo, sel["lo"]), max(hi, sel["hi"]))
            want = bar if sel is None else list(dict.fromkeys(bar + list(sel["fields"])))
            read = _read_bars(store, iids, want, a, b, adjust_type)
            if read is None:
                return None
            present, blocks = read
            sel = {"iids": iids, "lo": a, "hi": b, "present": present, "gap": ~present & present.any(axis=0),
                   "fields": {}, "rows": Recent(_ROW_CHOICES_KEPT * 4, store.budget)}
        else:
            read = _read_bars(store, sel["iids"], [f for f in bar if f not in sel["fields"]], sel["lo"], sel["hi"],
                              adjust_type)
            if read is None:
                return None
            blocks = read[1]
            sel = dict(sel, fields=dict(sel["fields"]))
        for f, block in blocks.items():
            if not no_fill:
                np.copyto(block, fill, where=sel["gap"])
            block.flags.writeable = False
            sel["fields"][f] = block
        recent.put(key, sel)
    # a span of what was read: the instruments with a bar in it, each one's dates adjacent
    a, b = lo - sel["lo"], hi - sel["lo"]
    keep = sel["present"][:, a:b].any(axis=1)
    every = bool(keep.all())
    iids = sel["iids"] if every else sel["iids"][keep]
    choice = None if every else keep.tobytes()
    out = {}
    for f in flds:
        if f not in F.BAR_FIELDS:
            out[f] = np.full((hi - lo, len(iids)), np.nan, order="F")
            continue
        block = sel["fields"][f]

        def chosen(block=block):
            kept = block[keep]
            kept.flags.writeable = False
            return kept
        whole = block if every else sel["rows"].recall((choice, f), chosen)
        out[f] = whole[:, a:b].T
    return store.cal[lo:hi], store.ids[iids].tolist(), out


def _wide_from_dense(store, ids, flds, lo, hi, adjust_type, fill):
    """daily_wide from the whole-calendar arrays: read-only views of rows kept for the instruments.

    The engine asks for the same instruments over spans that differ only in their warm-up, so
    what depends on the instruments alone (their rows of the whole calendar, the gaps filled) is
    kept for the last few selections; a span is then a slice of it."""
    if hi <= lo:
        return None
    has_bar = _dense_bars(store, None, adjust_type)
    if has_bar is None:
        return None
    no_fill = isinstance(fill, float) and np.isnan(fill)
    recent = store.recent("wide_selections", _WIDE_SELECTIONS_KEPT)

    def selection():
        iids = _known_iids(store, ids)
        present = has_bar[iids]
        # no bar on a date another of the instruments has one; an instrument without any bar in
        # a span adds nothing to that span's dates, so the whole calendar's gaps hold for any span
        gap = ~present & present.any(axis=0)
        return {"iids": iids, "present": present, "gap": gap, "blocks": {}}
    sel = recent.recall((tuple(ids), None if no_fill else fill), selection)
    keep = sel["present"][:, lo:hi].any(axis=1)
    every = bool(keep.all())
    iids = sel["iids"] if every else sel["iids"][keep]
    # the rows kept are those of the instruments with a bar in the span: spans that differ in
    # their warm-up mostly keep the same ones, so the rows are kept per choice (the last few)
    chosen = None if every else keep.tobytes()
    out = {}
    for f in flds:
        if f not in F.BAR_FIELDS:
            out[f] = np.full((hi - lo, len(iids)), np.nan, order="F")
            continue
        dense = _dense_bars(store, f, adjust_type)
        if dense is None:
            return None
        kept = sel["blocks"].setdefault((f, adjust_type), Recent(_ROW_CHOICES_KEPT, store.budget))

        def rows(dense=dense):
            whole = dense[iids]                        # (ids, whole calendar), C order
            if not no_fill:
                np.copyto(whole, fill, where=sel["gap"] if every else sel["gap"][keep])
            whole.flags.writeable = False
            return whole
        whole = kept.recall(chosen, rows)
        # (ids, dates) rows read as (dates, ids), each instrument's dates adjacent: a view
        out[f] = whole[:, lo:hi].T
    return store.cal[lo:hi], store.ids[iids].tolist(), out


def _valuation_on_published_dates(store):
    """Whether every valuation row lies on a published date: ``get_factor`` moves a row off them
    to the next date only inside the span it was asked for, so a wider read would differ."""
    def check(store):
        days = np.asarray(store.query(f"SELECT DISTINCT {_DAY} FROM valuation WHERE date IS NOT NULL")["d"], np.int64)
        cal = store.cal_days
        if len(days) == 0:
            return True
        pos = store.positions(days)
        return len(cal) > 0 and bool(pos.max() < len(cal)) and bool(np.array_equal(cal[pos], days))
    return store.memo(("valuation", "on published dates"), check)


def _plain_point_in_time(store, field_id):
    """Whether every row of a point-in-time field has an instrument: ``get_factor`` leaves other
    rows out, so only its own read answers for their field."""
    def check(store):
        r = store.query("SELECT count(*) FILTER (WHERE iid IS NULL) AS n "
                        "FROM fundamentals WHERE field_id = ? AND date IS NOT NULL", [field_id])
        return int(r["n"][0]) == 0
    return store.memo(("fundamentals", "plain", field_id), check)


def _field_entry(store, field):
    """get_factor's entry of a valuation or point-in-time field whose values do not depend on
    the span asked; None for any other name (bar fields and their unadjusted forms are served as
    bars)."""
    if not isinstance(field, str) or field in F.BAR_FIELDS:
        return None
    if field.endswith("_unadjusted") and field[:-len("_unadjusted")] in _UNADJUSTED_BARS:
        return None
    entry = store.fields.get(field)
    if entry is None:
        return None
    if entry[1] == "valuation":
        return ("valuation", field) if _valuation_on_published_dates(store) else None
    return ("pit", entry[0]) if _plain_point_in_time(store, entry[0]) else None


_UNADJUSTED_BARS = ("open", "close", "high", "low", "volume", "total_turnover")


def factor_wide(order_book_ids, field, start_date, end_date, universe=None):
    """One valuation or point-in-time field of ``order_book_ids`` as
    ``get_factor(...)[field].unstack("order_book_id")``
    holds it: -> (dates as the calendar's labels, the ids in catalogue order, float64 array (dates, ids),
    each instrument's dates adjacent, mostly a read-only view of rows the store keeps). Only the
    dates on which one of the instruments is listed, only instruments listed in the span; NaN
    outside a life.

    The span's values are get_factor's own (its grid of the span, without the long table); what
    was read is kept for the last few selections and answers later requests it covers, and a
    request it does not cover reads the union of both spans. None whenever ``get_factor`` itself
    should answer: a bar field, an unknown field or universe, no instrument listed in the span, a
    field whose values depend on the span asked."""
    from .api import _field_grids  # the module that defines get_factor imports this one

    store = get_store()
    if universe is not None and universe != "all" and (not isinstance(universe, str)
                                                       or store.iid_of.get(universe) is None
                                                       or store.types[store.iid_of[universe]] != "INDX"):
        return None
    if not isinstance(field, str) or field not in store.fields:
        return None
    ids, _ = _id_list(order_book_ids)
    lo, hi = _span(store, start_date, end_date)
    if hi <= lo:
        return None
    iids = _known_iids(store, ids)
    a = np.maximum(lo, store.life_lo[iids]).astype(np.int64)
    b = np.minimum(hi, store.life_hi[iids]).astype(np.int64)
    listed = b > a
    if not listed.any():
        return None
    entry = _field_entry(store, field)
    if entry is None:
        return None
    iids, a, b = iids[listed], a[listed] - lo, b[listed] - lo
    W = hi - lo
    present = np.zeros(W + 1, dtype=np.int64)        # dates within some instrument's life
    np.add.at(present, a, 1)
    np.add.at(present, b, -1)
    present = np.cumsum(present[:W]) > 0
    dates = store.cal[lo:hi]
    recent = store.recent("field_reads", _WIDE_SELECTIONS_KEPT)
    key = (field, iids.tobytes())
    sel = recent.get(key)
    if sel is None or lo < sel["lo"] or hi > sel["hi"]:
        s_lo, s_hi = (lo, hi) if sel is None else (min(lo, sel["lo"]), max(hi, sel["hi"]))
        rows = _field_grids(store, [field], {field: entry}, iids, s_lo, s_hi, from_memory=False)[field]
        day = np.arange(s_lo, s_hi)
        life = (day >= store.life_lo[iids, None]) & (day < store.life_hi[iids, None])
        rows[~life] = np.nan                         # outside its life an instrument has no row
        rows.flags.writeable = False
        sel = {"lo": s_lo, "hi": s_hi, "rows": rows}
        recent.put(key, sel)
    block = sel["rows"][:, lo - sel["lo"]:hi - sel["lo"]]   # (ids, dates) rows: (dates, ids), dates adjacent
    if not present.all():
        block = np.ascontiguousarray(block[:, present])
        dates = dates[present]
    return dates, store.ids[iids].tolist(), block.T


_WIDE_SELECTIONS_KEPT = 4
# The warm-ups of a set of factors over one span start at a handful of dates, each with its own
# choice of instruments (those with a bar since); two kept choices made a set of alphas rebuild
# rows at almost every factor.
_ROW_CHOICES_KEPT = 4
