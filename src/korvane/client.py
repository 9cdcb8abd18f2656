"""Low-level client: named commands dispatched through a fixed table."""
from __future__ import annotations

from types import MappingProxyType

import numpy as np

from ._dates import day_label, to_day
from ._rows import _DAY_BIAS, _day_keys, _id_list, _known_iids  # noqa: F401
from ._store import get_store

__all__ = ["get_client", "Client"]


def _day_span(start_date, end_date):
    """The span's two ends as day numbers."""
    return to_day(start_date, "start_date"), to_day(end_date, "end_date")


def _load_days(table):
    def build(store):
        # the table name is one of two constants chosen by the command, never caller text
        r = store.query(f"SELECT iid, (date - DATE '1970-01-01') AS d FROM {table} "
                        f"WHERE iid IS NOT NULL AND date IS NOT NULL ORDER BY iid, date")
        iid = np.asarray(r["iid"], dtype=np.int64)
        days = np.asarray(r["d"], dtype=np.int64)
        keys = _day_keys(iid, days)
        day = days.astype("datetime64[D]")
        month = day.astype("datetime64[M]")
        ymd = ((month.astype("datetime64[Y]").astype(np.int64) + 1970) * 10000
               + (month.astype(np.int64) % 12 + 1) * 100 + (day - month).astype(np.int64) + 1)
        keys.flags.writeable = False
        ymd.flags.writeable = False
        return keys, ymd
    return build


def _days_by_id(table, order_book_ids, start_date, end_date, every_id):
    store = get_store()
    ids, _ = _id_list(order_book_ids)
    iids = _known_iids(store, ids)
    out = {x: [] for x in ids} if every_id else {}
    if len(iids) == 0:
        return out
    lo, hi = _day_span(start_date, end_date)
    # small tables asked once per date: answered from memory, loaded on first use
    keys, ymd = store.memo(table, _load_days(table))
    a = np.searchsorted(keys, _day_keys(iids, lo), "left")
    b = np.searchsorted(keys, _day_keys(iids, hi), "right")
    for j in np.flatnonzero(b > a):
        out[str(store.ids[iids[j]])] = ymd[a[j]:b[j]].tolist()
    return out


def _get_st_days(order_book_ids, start_date, end_date):
    """Every requested id -> its ST days (ints YYYYMMDD) within the span; [] when none."""
    return _days_by_id("st_days", order_book_ids, start_date, end_date, every_id=True)


def _get_suspended_days(order_book_ids, start_date, end_date):
    """Ids suspended within the span -> their suspended days (ints YYYYMMDD); others absent."""
    return _days_by_id("suspended_days", order_book_ids, start_date, end_date, every_id=False)


def _index_components(index_name, start_date, end_date):
    """Composition records of an index whose dates fall in the span, oldest first:
    {"trade_date": Timestamp, "component_ids": [ids]} (the members from that date on)."""
    store = get_store()
    i = store.iid_of.get(index_name) if isinstance(index_name, str) else None
    if i is None or i not in store.members:
        return []
    lo, hi = _day_span(start_date, end_date)
    rec_dates, rec_members = store.members[i]
    out = []
    for d, m in zip(rec_dates, rec_members):
        if lo <= d <= hi:
            out.append({"trade_date": day_label(d), "component_ids": store.ids[m].tolist()})
    return out


def _industry_records(source, name_key, with_version):
    store = get_store()
    tab = store.industry.get(source)
    if tab is None:
        return []
    ids = store.ids[tab["iid"].to_numpy(np.int64)]
    recs = []
    for oid, d, name, ver in zip(ids, tab["start_day"], tab["first_industry_name"], tab["version"]):
        rec = {name_key: str(name), "order_book_id": str(oid), "start_date": day_label(d)}
        if with_version:
            rec["version"] = int(ver)
        recs.append(rec)
    return recs


def _zx2019_industry():
    """Industry history under citics_2019: {first_industry_name, order_book_id, start_date}."""
    return _industry_records("citics_2019", "first_industry_name", False)


def _shenwan_industry():
    """Industry history under sws: {index_name, order_book_id, start_date, version (1-3)}."""
    return _industry_records("sws", "index_name", True)


_COMMANDS = {
    "get_st_days": _get_st_days,
    "get_suspended_days": _get_suspended_days,
    "__internal__index_components": _index_components,
    "__internal__zx2019_industry": _zx2019_industry,
    "__internal__shenwan_industry": _shenwan_industry,
}


class Client:
    """Runs the store's named commands; the command name only selects an entry of a fixed table."""

    commands = tuple(_COMMANDS)

    def execute(self, command, *args, **kwargs):
        fn = _COMMANDS.get(command) if isinstance(command, str) else None
        if fn is None:
            raise ValueError(f"unknown command {command!r}; known: {', '.join(_COMMANDS)}")
        return fn(*args, **kwargs)


_client = Client()


def get_client():
    """The low-level client."""
    return _client


# The client as this module defined it, kept when it loads (see api._OWN).
_OWN = MappingProxyType({"Client": Client, "Client.execute": Client.__dict__["execute"], "get_client": get_client})
