"""korvane's reads for the native code (korvane._engine) stand in for a public name only while it
is korvane's own: one table over every guarded name, and the analysis run's store road checked
against the general road (the same run asking a client that is not korvane itself)."""
import logging
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from reference.dorvish_ref import assert_same_result
from stand_ins import counting, every_third_row_scaled, one_industry


@pytest.fixture(scope="module")
def engine(korvane_store):
    import korvane._engine as engine
    return engine


def test_declared_reads_are_the_private_reads(engine):
    """Every name the module declares is there, and the reads are korvane's own objects."""
    import korvane._rows as rows
    import korvane._spans as spans
    assert all(hasattr(engine, n) for n in engine.__all__)
    for name in ("daily_wide", "factor_wide", "trading_dates_index"):
        assert getattr(engine, name) is getattr(rows, name)
    for name in ("closes_on", "days_flagged", "industries_on"):
        assert getattr(engine, name) is getattr(spans, name)
    assert {r.road for r in engine.GUARDED} >= {"daily_wide", "factor_wide", "trading_dates_index", "industries_on",
                                                  "store road", "latest_volume_published", "unknown_order_book_ids"}


def test_every_guarded_name_rebound_stops_its_read(engine, monkeypatch):
    import korvane
    for row in engine.GUARDED:
        assert engine.holds(row.road, korvane), row
        with monkeypatch.context() as mp:
            mp.setattr(row.where, row.name, counting(row.own, []) if callable(row.own) else types.ModuleType("x"))
            assert not engine.holds(row.road, korvane), row
            # reads that do not stand in for it are not held up
            users = {r.road for r in engine.GUARDED if r.name == row.name and r.where is row.where}
            assert all(engine.holds(r.road, korvane) for r in engine.GUARDED if r.road not in users), row
        assert engine.holds(row.road, korvane), row
    # a client that is not korvane itself, or a road nobody declared, is never answered for
    stand_in = types.ModuleType("korvane")
    stand_in.__dict__.update({k: v for k, v in vars(korvane).items() if not k.startswith("__")})
    assert not any(engine.holds(r.road, stand_in) for r in engine.GUARDED)
    assert not engine.holds("no such read", korvane)


def test_probe_answers_only_for_korvane_itself(engine, monkeypatch):
    import korvane
    latest = korvane.get_latest_trading_date()
    assert engine.latest_volume_published(korvane, latest) is True
    monkeypatch.setattr(korvane, "all_instruments", lambda *a, **k: None)
    assert engine.latest_volume_published(korvane, latest) is None


# -- the analysis run's store road ---------------------------------------------------------------

@pytest.fixture(scope="module")
def store_factor(korvane_store):
    import korvane
    ids = korvane.all_instruments("CS").order_book_id.tolist()[:120]
    factor = korvane.get_factor(ids, "return_on_equity", "2019-06-01", "2020-12-31")["return_on_equity"]
    return factor.unstack("order_book_id")


def _run(frame):
    import zelvanto.analysis.dorvish as dv
    from zelvanto.analysis.sorvinel import Sorvinel
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        logging.disable(logging.CRITICAL)
        try:
            result = dv.factor_analysis(frame.copy(), Sorvinel(), 5, end_date="20201231", neutralization="industry")
        finally:
            logging.disable(logging.NOTSET)
    return result, [(w.category, str(w.message)) for w in caught]


def _general_road(monkeypatch):
    """The data source asks a copy of korvane: the same functions, but not korvane itself."""
    import korvane
    import zelvanto.analysis.sorvinel as sorvinel
    client = types.ModuleType("korvane")
    client.__dict__.update({k: v for k, v in vars(korvane).items() if not k.startswith("__")})
    monkeypatch.setattr(sorvinel, "korvane", client)


def _where(name):
    import korvane
    return {"execute": korvane.client.Client, "get_client": korvane.client}.get(name, korvane)


def _every_other_st(own):
    def execute(self, command, *a, **k):
        ans = own(self, command, *a, **k)
        if command == "get_st_days":
            ans = {x: (days or [a[1]]) if i % 2 == 0 else days for i, (x, days) in enumerate(ans.items())}
        return ans
    return execute


def _client_module(own):
    """korvane.client replaced by a module of its own functions, get_client counted through it."""
    calls = own  # the list the counting get_client appends to
    import korvane
    module = types.ModuleType("korvane.client")
    module.__dict__.update(vars(korvane.client))
    module.get_client = counting(korvane.client.get_client, calls)
    return module


@pytest.mark.parametrize("name", ["client", "get_client", "execute", "get_price", "get_instrument_industry"])
def test_store_road_counting_stand_in_is_called_as_on_the_general_road(engine, store_factor, monkeypatch, name):
    reads = []
    monkeypatch.setattr(engine, "closes_on", counting(engine.closes_on, reads))
    fast, fast_warned = _run(store_factor)
    assert reads  # the store road ran
    reads.clear()
    where = _where(name)
    counts = []
    for general in (False, True):
        calls = []
        with monkeypatch.context() as mp:
            stand_in = _client_module(calls) if name == "client" else counting(getattr(where, name), calls)
            mp.setattr(where, name, stand_in)
            if general:
                _general_road(mp)
            got, warned = _run(store_factor)
        counts.append(len(calls))
        assert_same_result(got, fast)
        assert warned == fast_warned
    assert counts[0] == counts[1] > 0
    assert not reads


@pytest.mark.parametrize("name, different", [
    ("get_price", every_third_row_scaled),
    ("get_instrument_industry", one_industry),
    ("execute", _every_other_st),
])
def test_store_road_different_stand_in_changes_the_result_as_the_general_road(store_factor, monkeypatch, name,
                                                                              different):
    fast, _ = _run(store_factor)
    where = _where(name)
    results = []
    for general in (False, True):
        with monkeypatch.context() as mp:
            mp.setattr(where, name, different(getattr(where, name)))
            if general:
                _general_road(mp)
            results.append(_run(store_factor))
    (mine, mine_warned), (general, general_warned) = results
    assert_same_result(mine, general)
    assert mine_warned == general_warned
    assert not mine.ic.equals(fast.ic)


def test_recent_keeps_the_most_recently_used():
    from korvane._cache import Recent
    built = []
    recent = Recent(2)

    def build(key):
        return lambda: built.append(key) or key * 10
    assert [recent.recall(k, build(k)) for k in (1, 2, 1, 3, 1, 2)] == [10, 20, 10, 30, 10, 20]
    # 1 was used again before 3 came, so 2 went first; then 2 again pushed out 3
    assert built == [1, 2, 3, 2] and len(recent) == 2
    recent.clear()
    assert recent.get(1) is None
