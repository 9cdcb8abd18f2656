"""Every name an engine shortcut stands in for, rebound by a user, is honoured.

One table of the engine's guarded names (narveth's and mirkalo's tables). For each: a counting
wrapper of the original is called as often as the general road calls it and gives the fast result
bit for bit, warnings included; a different function changes the result as it changes the general
road's."""
import warnings

import numpy as np
import pandas as pd
import pytest

import korvane
from zelvanto import Factor
from zelvanto.cross_sectional import RANK, UnaryCrossSectionalFactor
from zelvanto.engine_v2 import execute_factor, mirkalo, narveth
from stand_ins import counting

START, END = "2020-03-02", "2020-04-30"
C, O, PE = Factor("close"), Factor("open"), Factor("pe_ratio")


class PythonWalk(mirkalo.ThreadingMirkalo):
    """The package's context under another class: no shortcut of the walk applies."""


class Client:
    """The store behind a stand-in client: every store read of the context stands down, and each
    public function is looked up on korvane when called (so a function rebound there is seen)."""

    def __getattr__(self, name):
        return getattr(korvane, name)


@pytest.fixture(scope="module")
def ids(korvane_store):
    return korvane.all_instruments("CS")["order_book_id"].tolist()[:12]


def _run(factor, ids, cls=None):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame = execute_factor(factor, ids, START, END, mirkalo_class=cls)
    return frame, [(w.category, str(w.message)) for w in caught]


def _general_context(monkeypatch):
    return PythonWalk


def _general_client(monkeypatch):
    client = Client()
    monkeypatch.setattr(mirkalo, "korvane", client)
    monkeypatch.setattr(narveth, "korvane", client)
    return None


def _doubled(fn, calls):
    def wrapper(*args, **kwargs):
        calls.append(1)
        return fn(*args, **kwargs) * 2
    return wrapper


def _half_mask(fn, calls):
    def wrapper(self, ob):
        calls.append(1)
        mask = np.array(fn(self, ob), dtype=bool)
        mask[: len(mask) // 2] = False
        return mask
    return wrapper


def _double_prices(fn, calls):
    def wrapper(*args, **kwargs):
        calls.append(1)
        ans = fn(*args, **kwargs)
        return None if ans is None else ans * 2
    return wrapper


def _property(make):
    def wrap(prop, calls):
        return property(make(prop.fget, calls))
    return wrap


# (guarded name: where, attribute), the tree, the general road, a different function (None: the
# name only counts)
ROWS = [
    pytest.param(lambda: mirkalo.ThreadingMirkalo, "get_factor_value", C - O, _general_context, _doubled,
                 id="own context: get_factor_value"),
    pytest.param(lambda: mirkalo.ThreadingMirkalo, "get_mask_for", C / O - 1, _general_context, _half_mask,
                 id="own context: get_mask_for"),
    pytest.param(lambda: UnaryCrossSectionalFactor, "execute", RANK(C / O), _general_context, _doubled,
                 id="cross-sectional plan: execute"),
    pytest.param(lambda: UnaryCrossSectionalFactor, "sub_factors", RANK(C / O), _general_context, None,
                 id="cross-sectional plan: sub_factors"),
    pytest.param(lambda: korvane, "get_price", C - O, _general_client, _double_prices,
                 id="wide prices: korvane.get_price"),
    pytest.param(lambda: korvane, "get_factor", PE * 1.0, _general_client, _doubled,
                 id="wide factor: korvane.get_factor"),
    pytest.param(lambda: mirkalo, "_ensure_data_frame_get_factor", PE * 1.0, _general_client, _doubled,
                 id="wide factor: the context's loader"),
    pytest.param(lambda: korvane, "get_trading_dates", C / O - 1, _general_client, None,
                 id="trading dates: korvane.get_trading_dates"),
    pytest.param(lambda: pd, "to_datetime", C / O - 1, _general_client, None,
                 id="trading dates: pandas.to_datetime"),
]


def _install(monkeypatch, where, name, make, calls):
    own = where.__dict__[name]
    monkeypatch.setattr(where, name, _property(make)(own, calls) if isinstance(own, property) else make(own, calls))


def _same(a, b):
    pd.testing.assert_frame_equal(a[0], b[0], check_exact=True)
    assert a[1] == b[1]


@pytest.mark.parametrize("where, name, factor, general, different", ROWS)
def test_counting_wrapper_is_called_as_on_the_general_road(monkeypatch, ids, where, name, factor, general, different):
    where = where()
    fast = _run(factor, ids)
    calls = []
    _install(monkeypatch, where, name, counting, calls)
    got = _run(factor, ids)
    n_fast_side = len(calls)
    _same(got, fast)
    calls.clear()
    with monkeypatch.context() as mp:
        cls = general(mp)
        on_general = _run(factor, ids, cls)
    assert n_fast_side == len(calls) > 0
    pd.testing.assert_frame_equal(on_general[0], fast[0], check_exact=True)


@pytest.mark.parametrize("where, name, factor, general, different",
                         [r for r in ROWS if r.values[4] is not None])
def test_different_function_changes_the_result_as_on_the_general_road(monkeypatch, ids, where, name, factor,
                                                                      general, different):
    where = where()
    fast = _run(factor, ids)
    calls = []
    _install(monkeypatch, where, name, different, calls)
    got = _run(factor, ids)
    with monkeypatch.context() as mp:
        cls = general(mp)
        on_general = _run(factor, ids, cls)
    _same(got, on_general)
    assert not got[0].equals(fast[0])


def test_instance_get_mask_for_is_honoured(ids):
    """A method set on the context itself is the one the walk asks."""
    calls = []

    def make(*args, **kwargs):
        ctx = mirkalo.ThreadingMirkalo(*args, **kwargs)
        ctx.get_mask_for = _half_mask(lambda self, ob: mirkalo.ThreadingMirkalo.get_mask_for(self, ob), calls)
        ctx.get_mask_for = ctx.get_mask_for.__get__(ctx)
        return ctx

    got = _run(C / O - 1, ids, make)
    reference = _run(C / O - 1, ids, lambda *a, **k: _with_half_mask(PythonWalk(*a, **k)))
    assert len(calls) >= len(ids)
    _same(got, reference)


def _with_half_mask(ctx):
    own = mirkalo.ThreadingMirkalo.get_mask_for
    ctx.get_mask_for = _half_mask(own, []).__get__(ctx)
    return ctx


def test_stand_in_client_is_not_asked_about_unknown_ids(monkeypatch, ids):
    """Unknown ids are named by the store only while the engine's client is the store itself."""
    _, caught = _run(C / O - 1, ids + ["999999.XSHE"])
    assert any("999999.XSHE" in m for _, m in caught)
    _general_client(monkeypatch)
    _, caught = _run(C / O - 1, ids + ["999999.XSHE"])
    assert not any("not instruments of the store" in m for _, m in caught)


@pytest.mark.parametrize("version, loops", [(None, True), ("9.0.0", False), ("1.7.1", False)])
def test_numpy_layout_checked_at_load(korvane_store, version, loops):
    """numpy's ufunc head is read natively only on the versions it was checked against; on any
    other, LOG, EXP and powers walk through Python, with the same result."""
    from fresh_interpreter import run_fresh

    patch = "" if version is None else f"numpy.__version__ = {version!r}"
    out = run_fresh(f"""
        import warnings
        import numpy
        import pandas  # checks numpy's version itself
        {patch}
        import korvane
        korvane.init({str(korvane_store)!r})
        from zelvanto import Factor
        from zelvanto.engine_v2 import execute_factor, mirkalo, narveth
        from zelvanto.func import LOG

        class PythonWalk(mirkalo.ThreadingMirkalo):
            pass

        warnings.simplefilter("ignore")
        ids = korvane.all_instruments("CS")["order_book_id"].tolist()
        tree = LOG(Factor("close")) * Factor("volume") ** 0.5
        a = execute_factor(tree, ids, "2020-03-02", "2020-06-30")
        b = execute_factor(tree, ids, "2020-03-02", "2020-06-30", mirkalo_class=PythonWalk)
        print(narveth._numpy_loops, a.equals(b))
    """)
    assert out[-1] == f"{loops} True"


def test_rolling_kernel_replaced_before_the_node_is_built_is_called(ids, monkeypatch):
    """The factory reads the module's kernel when called: a node built after the kernel was
    replaced holds the replacement, which the walk then calls (it stands in only for its own)."""
    import zelvanto.rolling as rolling

    fast, _ = _run(rolling.MA(C, 5), ids)
    calls = []
    monkeypatch.setattr(rolling, "ma", counting(rolling.ma, calls))
    mine, _ = _run(rolling.MA(C, 5), ids)
    assert calls
    pd.testing.assert_frame_equal(mine, fast, check_exact=True)
    monkeypatch.setattr(rolling, "ma", lambda x, n: rolling.ts_max(x, n))
    pd.testing.assert_frame_equal(_run(rolling.MA(C, 5), ids)[0], _run(rolling.TS_MAX(C, 5), ids)[0], check_exact=True)
