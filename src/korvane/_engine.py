"""korvane's reads for the native code: the only names of korvane, beside the public functions,
that the engine and the analysis run read.

Each read equals the public function it stands in for: the same values, dates and ids, bit for
bit, as ``get_price``, ``get_factor``, ``get_trading_dates``, ``get_instrument_industry`` or the
client's day-list commands give for the same arguments; None means "ask the public function instead". A read may
stand in for a name only while that name is still the object korvane installed: ``GUARDED``
lists, for each read, where each name lives and the object its defining module kept when it
loaded (``api._OWN``, ``client._OWN``: a stand-in bound before this module loaded is still a
stand-in), and ``holds(read, client)`` is the one test, asked at call time; ``_road_counts()``
tells how often each read was let through. ``client`` is the object the caller
would ask otherwise (its ``korvane`` global): a module or client put in korvane's place is always
asked through its public functions.

The C++ side names this module and these reads in one place, ``cpp/bind/store.hpp``.
"""
from __future__ import annotations

from collections import Counter, namedtuple

import pandas as pd

import korvane as _korvane

from . import api as _api
from . import client as _client
from ._rows import _span, daily_wide, factor_wide, trading_dates_index
from ._spans import closes_on, days_flagged, industries_on
from ._store import get_store
from .api import unknown_order_book_ids

__all__ = [
    "GUARDED", "holds",
    "daily_wide", "factor_wide", "trading_dates_index", "closes_on", "days_flagged", "industries_on",
    "latest_volume_published", "unknown_order_book_ids",
]

# `where.name` must still be `own` for the read `road` to stand in for it.
Row = namedtuple("Row", "road where name own")


def _public(road, *names):
    return [Row(road, _korvane, n, _api._OWN[n]) for n in names]


GUARDED = (
    # the engine's dates-by-instruments reads
    *_public("daily_wide", "get_price"),
    *_public("factor_wide", "get_factor"),
    *_public("trading_dates_index", "get_trading_dates"),
    # the industry groups of a cross-section (the engine and the frame functions)
    *_public("industries_on", "get_instrument_industry"),
    # the analysis run's whole-span reads: prices, the day-list commands, industries
    Row("store road", _korvane, "client", _client),
    Row("store road", _client, "get_client", _client._OWN["get_client"]),
    Row("store road", _client._OWN["Client"], "execute", _client._OWN["Client.execute"]),
    # (and the client get_client hands out is a plain Client: `_own_client`)
    *_public("store road", "get_price", "get_instrument_industry"),
    # the engine's end-date probe: whether the latest day's volume is published
    *_public("latest_volume_published", "get_latest_trading_date", "all_instruments", "get_price"),
    # the ids the store does not know, asked only of korvane itself
    Row("unknown_order_book_ids", _korvane, "api", _api),
)

_MISSING = object()
_ROADS = {}
for _row in GUARDED:
    _ROADS.setdefault(_row.road, []).append(_row)
_ROADS = {road: tuple(rows) for road, rows in _ROADS.items()}
del _row
_USES = Counter()


def _own_client():
    """Whether the client ``get_client()`` hands out runs the class's own commands: it is a
    Client itself (not a subclass) with no ``execute`` set on the object."""
    client = vars(_client).get("_client", _MISSING)
    return type(client) is _client._OWN["Client"] and "execute" not in getattr(client, "__dict__", {})


def holds(road, client):
    """Whether the read ``road`` may answer for ``client`` now: ``client`` is korvane itself and
    every name the read stands in for is still korvane's own object. Namespaces are read
    directly (no attribute hooks), so this is a few dictionary lookups."""
    if client is not _korvane:
        return False
    rows = _ROADS.get(road)
    if rows is None:
        return False
    for r in rows:
        if vars(r.where).get(r.name, _MISSING) is not r.own:
            return False
    if road == "store road" and not _own_client():
        return False
    _USES[road] += 1
    return True


def _road_counts():
    """{read: times ``holds`` let it through} for every read of ``GUARDED``."""
    return {road: _USES[road] for road in _ROADS}


def latest_volume_published(client, latest):
    """Whether the volume of ``latest`` (the latest trading date) is published, as the engine's
    end-date probe finds it: the volume of that day of the first stock listed then, asked of
    ``get_price``. The store is read-only once open, so the answer is kept per store and date.
    None while the functions the probe asks are not korvane's own: the caller then asks them."""
    if not holds("latest_volume_published", client):
        return None
    kept = get_store().memo("latest_volume_published", lambda store: {})
    key = pd.Timestamp(latest)
    answer = kept.get(key)
    if answer is None:
        _api.all_instruments("CS", date=latest)["order_book_id"].iloc[0]   # the probe's own errors
        # get_price of one id and one field is a series over the span's dates whenever the span
        # holds a published date, bar or not: None exactly while the day is unpublished. The
        # calendar answers that without building the bar rows a get_price call would read.
        lo, hi = _span(get_store(), latest, latest)
        answer = hi > lo
        kept[key] = answer
    return answer
