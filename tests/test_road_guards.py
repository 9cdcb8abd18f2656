"""Every guarded road of every module, both halves of the rule.

One table row per guarded name and road: with nothing replaced the road is taken (its module's
`_road_counts()` moves); with a counting stand-in in the name's place the road steps aside (the
count stays), the stand-in is called, and the answer is the one the road gave. Stand-ins bound
before the guarding module loads are checked in fresh interpreters at the end."""
import importlib
import logging
import os
import textwrap
import types
import warnings
from dataclasses import dataclass

import numpy as np
import pandas as pd
import pytest
import scipy.stats
import statsmodels.api as sm

import korvane
import korvane._engine as engine_reads
import korvane.client as korvane_client
import zelvanto.analysis.dorvish as dv
import zelvanto.analysis.neutralize as nz
import zelvanto.analysis.sorvinel as sorvinel_module
import zelvanto.analysis.talmerin as tm
import zelvanto.analysis.vostrem as vs
import zelvanto.analysis.winsorize as winsorize_module
import zelvanto.cross_sectional as cs
from zelvanto import Factor
from zelvanto.cross_sectional import INDUSTRY_NEUTRALIZE, RANK, UnaryCrossSectionalFactor
from zelvanto.engine_v2 import execute_factor, mirkalo, narveth
from fresh_interpreter import run_fresh
from reference.dorvish_ref import assert_same_result, assert_same_summary
from stand_ins import counting

Sorvinel = sorvinel_module.Sorvinel
MODULES = {"dorvish": dv, "neutralize": nz, "talmerin": tm, "vostrem": vs, "mirkalo": mirkalo, "narveth": narveth,
           "korvane": engine_reads, "cross_sectional": cs}


# -- the runs that take the roads ----------------------------------------------------------------

@pytest.fixture(scope="module")
def data(korvane_store):
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    frame = korvane.get_factor(ids, "return_on_equity", "2020-01-01", "2020-06-30")["return_on_equity"]
    rng = np.random.default_rng(3)
    names = ["S{}".format(i) for i in range(30)]
    series = pd.Series(rng.normal(size=30), index=names)
    tags = pd.Series(["a", "b", "c"] * 10, index=names[::-1])
    return types.SimpleNamespace(ids=ids, frame=frame.unstack("order_book_id"), series=series, tags=tags)


def _analysis(d):
    """factor_analysis on the package's own data source, industry-neutralised, both IC kinds."""
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for rank_ic in (True, False):
            out.append(dv.factor_analysis(d.frame.copy(), Sorvinel(), 5, end_date="20200630",
                                          neutralization="industry", rank_ic=rank_ic))
    return out


def _same_analysis(a, b):
    for x, y in zip(a, b):
        assert_same_result(x, y)


def _close_ic(a, b):
    """The same analyses but for ICs computed through scipy (equal to 1e-9)."""
    for x, y in zip(a, b):
        for field in ("ic", "ic_decay"):
            pd.testing.assert_series_equal(getattr(x, field), getattr(y, field), rtol=1e-9)
        assert_same_result(x, y._replace(**{f: getattr(x, f) for f in
                                            ("ic", "ic_rolling", "ic_summary", "ic_decay", "ic_industry_distribute")}))


def _close_summary(a, b):
    """The same analyses but for the IC summary's figures from scipy itself (equal to 1e-12)."""
    for x, y in zip(a, b):
        assert_same_summary(x.ic_summary, y.ic_summary)
        assert_same_result(x, y._replace(ic_summary=x.ic_summary))


def _neutralize(d):
    return nz.neutralize(d.series, "industry", d.tags)


def _same_series(a, b):
    pd.testing.assert_series_equal(a, b, rtol=1e-9, atol=1e-12)


def _talmerin(d):
    frame = d.frame.loc["2020-03-02":"2020-04-30"].iloc[:, :25]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return tm.Neutralization(industry="citics_2019").process(frame)


def _same_frame(a, b):
    pd.testing.assert_frame_equal(a, b, rtol=1e-8, atol=1e-10, check_names=False)


C, O, PE = Factor("close"), Factor("open"), Factor("pe_ratio")
TREES = [C - O, PE * 1.0, RANK(C / O), INDUSTRY_NEUTRALIZE(C)]


def _engine(d):
    """The engine on prices, a stored factor, a cross-sectional built-in and an industry
    grouping, for ids one of which the store does not know, up to the store's last day."""
    out = []
    for tree in TREES:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            frame = execute_factor(tree, d.ids[:12] + ["999999.XSHE"], "2020-03-02", "2020-12-31")
        out.append((frame, [(w.category, str(w.message)) for w in caught]))
    return out


def _same_engine(a, b):
    for (fa, wa), (fb, wb) in zip(a, b):
        pd.testing.assert_frame_equal(fa, fb, check_exact=True)
        assert wa == wb


def _same_frames(a, b):
    """The same values; only the store itself names the ids it does not know (a warning)."""
    for (fa, _), (fb, _) in zip(a, b):
        pd.testing.assert_frame_equal(fa, fb, check_exact=True)


def _not_compared(a, b):
    """statsmodels' residuals carry rounding noise where the native fit gives exact zeros (an
    industry of one stock), and the rank IC orders those ties differently: the answers differ
    beyond rounding, so only the road's stepping aside and the stand-in's calls are checked."""


def _quantile(d):
    """Each date cut into five and into four parts, rising and falling; a date of one value and
    one of none come out as NaN rows."""
    frame = d.frame.iloc[:40].copy()
    frame.iloc[3] = 1.0
    frame.iloc[5] = np.nan
    return [cs.quantile(frame, 5), cs.quantile(frame, 4, ascending=False)]


def _same_frames_exactly(a, b):
    for x, y in zip(a, b):
        pd.testing.assert_frame_equal(x, y, check_exact=True)


def _summary(d):
    """An IC result's summary: three periods, a missing IC and missing p-values on some dates."""
    rng = np.random.default_rng(9)
    index = pd.bdate_range("2020-01-06", periods=120)
    ic = pd.DataFrame(rng.normal(0.02, 0.1, (120, 3)), index=index, columns=["P_1", "P_5", "P_10"])
    ic.iloc[::17, 1] = np.nan
    p = pd.DataFrame(rng.uniform(0, 0.03, (120, 3)), index=index, columns=ic.columns)
    p.iloc[::11, 2] = np.nan
    return vs.ICVostrem(ic, p, None, None, "IC").summary()


def _close_frame(a, b):
    """The same summary but for the figures from scipy itself (equal to 1e-12)."""
    pd.testing.assert_frame_equal(a, b, rtol=1e-12, atol=1e-15)


SCENARIOS = {"analysis": (_analysis, _same_analysis), "neutralize": (_neutralize, _same_series),
             "talmerin": (_talmerin, _same_frame), "engine": (_engine, _same_engine),
             "quantile": (_quantile, _same_frames_exactly), "summary": (_summary, _close_frame)}


# -- the rows ------------------------------------------------------------------------------------

@dataclass
class Row:
    module: str          # whose `_road_counts()` counts the road
    road: str
    where: object        # a callable giving the namespace (module, class, object) the name lives in
    name: str
    scenario: str
    consulted: bool = True  # the general road reads the name (a stand-in there is called)
    same: object = None     # how its answer compares with the road's, when not the scenario's way
    also: tuple = ()        # (namespace, name) pairs given the same stand-in: a library's defining module

    @property
    def id(self):
        where = self.where()
        if isinstance(where, dict):
            return "{}: {} / WINSORIZE_METHODS[{!r}]".format(self.module, self.road, self.name)
        owner = getattr(where, "__name__", None) or "{} object".format(type(where).__name__)
        also = "".join(" and {}.{}".format(w.__name__, n) for w, n in self.also)
        return "{}: {} / {}.{}{}".format(self.module, self.road, owner, self.name, also)


def _client_object():
    return korvane_client.get_client()


# A library function's defining module: a stand-in bound there as well as on the public name makes
# the two names agree, and is still no code of the library's.
STATS_PY = importlib.import_module("scipy.stats._stats_py")
LINEAR_MODEL = importlib.import_module("statsmodels.regression.linear_model")
DATETIMES = importlib.import_module("pandas.core.tools.datetimes")
TILE = importlib.import_module("pandas.core.reshape.tile")


ROWS = [
    # dorvish: the analysis run
    *[Row("dorvish", "store road", lambda: Sorvinel, n, "analysis")
      for n in ("get_close_price", "is_st_stock", "is_suspended", "get_industry_tag")],
    Row("dorvish", "store road", lambda: sorvinel_module, "ensure_date_int", "analysis"),
    Row("dorvish", "store road", lambda: sorvinel_module, "pd", "analysis"),
    Row("dorvish", "store road", lambda: sorvinel_module, "np", "analysis"),
    Row("dorvish", "store road", lambda: dv, "load_returns_v2", "analysis"),
    Row("dorvish", "stock list", lambda: dv, "korvane", "analysis"),
    Row("dorvish", "stock list", lambda: korvane, "all_instruments", "analysis"),
    Row("dorvish", "ic function", lambda: dv, "get_ic_func", "analysis"),
    Row("dorvish", "scipy correlation", lambda: dv, "stats", "analysis", same=_close_ic),
    Row("dorvish", "scipy correlation", lambda: scipy.stats, "spearmanr", "analysis", same=_close_ic),
    Row("dorvish", "scipy correlation", lambda: scipy.stats, "pearsonr", "analysis", same=_close_ic),
    *[Row("dorvish", "scipy correlation", lambda: scipy.stats, n, "analysis", same=_close_ic, also=((STATS_PY, n),))
      for n in ("spearmanr", "pearsonr")],
    Row("dorvish", "winsorize", lambda: dv, "winsorize", "analysis"),
    Row("dorvish", "winsorize", lambda: winsorize_module.WINSORIZE_METHODS, "mad", "analysis"),
    Row("dorvish", "normalize", lambda: dv, "normalize", "analysis"),
    Row("dorvish", "neutralize", lambda: dv, "neutralize", "analysis"),
    Row("dorvish", "neutralize fit", lambda: nz, "st", "analysis", same=_not_compared),
    Row("dorvish", "neutralize fit", lambda: sm, "OLS", "analysis", same=_not_compared),
    Row("dorvish", "neutralize fit", lambda: sm, "OLS", "analysis", same=_not_compared, also=((LINEAR_MODEL, "OLS"),)),
    Row("dorvish", "ic summary", lambda: dv, "ic_summary", "analysis"),
    *[Row("dorvish", "scipy statistics", lambda: scipy.stats, n, "analysis", same=_close_summary)
      for n in ("ttest_1samp", "skew", "kurtosis")],
    *[Row("dorvish", "scipy statistics", lambda: scipy.stats, n, "analysis", same=_close_summary,
          also=((STATS_PY, n),)) for n in ("ttest_1samp", "skew", "kurtosis")],
    Row("dorvish", "quantile cut", lambda: dv, "pd", "analysis"),
    Row("dorvish", "quantile cut", lambda: pd, "qcut", "analysis"),
    Row("dorvish", "quantile cut", lambda: pd, "qcut", "analysis", also=((TILE, "qcut"),)),
    Row("dorvish", "logging", lambda: dv, "logging", "analysis"),
    Row("dorvish", "logging", lambda: logging, "info", "analysis"),
    # neutralize and talmerin: the least squares
    Row("neutralize", "native fit", lambda: nz, "st", "neutralize"),
    Row("neutralize", "native fit", lambda: sm, "OLS", "neutralize"),
    Row("neutralize", "native fit", lambda: sm, "OLS", "neutralize", also=((LINEAR_MODEL, "OLS"),)),
    Row("talmerin", "native fit", lambda: tm, "OLS", "talmerin"),
    # vostrem: the IC result's summary and the scipy statistics it asks of its `stats`
    Row("vostrem", "scipy statistics", lambda: vs, "stats", "summary"),
    *[Row("vostrem", "scipy statistics", lambda: scipy.stats, n, "summary") for n in ("ttest_1samp", "skew", "kurtosis")],
    *[Row("vostrem", "scipy statistics", lambda: scipy.stats, n, "summary", also=((STATS_PY, n),))
      for n in ("ttest_1samp", "skew", "kurtosis")],
    # cross_sectional: quantile's cut
    Row("cross_sectional", "quantile cut", lambda: cs, "pd", "quantile"),
    Row("cross_sectional", "quantile cut", lambda: pd, "qcut", "quantile"),
    Row("cross_sectional", "quantile cut", lambda: pd, "qcut", "quantile", also=((TILE, "qcut"),)),
    # mirkalo: the context's store reads and its own mask
    Row("mirkalo", "wide prices", lambda: mirkalo, "korvane", "engine"),
    Row("mirkalo", "wide factor", lambda: mirkalo, "korvane", "engine"),
    Row("mirkalo", "wide factor", lambda: mirkalo, "_ensure_data_frame_get_factor", "engine"),
    Row("mirkalo", "trading dates", lambda: mirkalo, "korvane", "engine"),
    Row("mirkalo", "trading dates", lambda: pd, "to_datetime", "engine"),
    Row("mirkalo", "trading dates", lambda: pd, "to_datetime", "engine", also=((DATETIMES, "to_datetime"),)),
    Row("mirkalo", "own mask", lambda: mirkalo.ThreadingMirkalo, "get_mask_for", "engine"),
    # narveth: the walk
    Row("narveth", "own context", lambda: mirkalo.ThreadingMirkalo, "get_factor_value", "engine"),
    Row("narveth", "own context", lambda: mirkalo.ThreadingMirkalo, "get_mask_for", "engine"),
    Row("narveth", "cross-sectional plan", lambda: UnaryCrossSectionalFactor, "execute", "engine"),
    Row("narveth", "cross-sectional plan", lambda: UnaryCrossSectionalFactor, "sub_factors", "engine"),
    Row("narveth", "known ids", lambda: narveth, "korvane", "engine", same=_same_frames),
    # korvane's reads for the native code
    Row("korvane", "daily_wide", lambda: korvane, "get_price", "engine"),
    Row("korvane", "factor_wide", lambda: korvane, "get_factor", "engine"),
    Row("korvane", "trading_dates_index", lambda: korvane, "get_trading_dates", "engine"),
    Row("korvane", "industries_on", lambda: korvane, "get_instrument_industry", "engine"),
    Row("korvane", "store road", lambda: korvane, "client", "analysis"),
    Row("korvane", "store road", lambda: korvane_client, "get_client", "analysis"),
    Row("korvane", "store road", lambda: korvane_client.Client, "execute", "analysis"),
    Row("korvane", "store road", _client_object, "execute", "analysis"),
    Row("korvane", "store road", lambda: korvane, "get_price", "analysis"),
    Row("korvane", "store road", lambda: korvane, "get_instrument_industry", "analysis"),
    Row("korvane", "latest_volume_published", lambda: korvane, "get_latest_trading_date", "engine"),
    Row("korvane", "latest_volume_published", lambda: korvane, "all_instruments", "engine"),
    Row("korvane", "latest_volume_published", lambda: korvane, "get_price", "engine"),
    # the general road asks the store's answers through other names
    Row("korvane", "unknown_order_book_ids", lambda: korvane, "api", "engine", consulted=False, same=_same_frames),
]


def _counts():
    return {(name, road): n for name, mod in MODULES.items() for road, n in mod._road_counts().items()}


class Counted:
    """A module or namespace that records each attribute read in `calls`."""

    def __init__(self, target, calls):
        self._target, self._calls = target, calls

    def __getattr__(self, name):
        self._calls.append(name)
        return getattr(self._target, name)


def _stand_in(own, calls):
    if isinstance(own, (types.ModuleType, types.SimpleNamespace)):
        return Counted(own, calls)
    if isinstance(own, staticmethod):
        return staticmethod(counting(own.__func__, calls))
    if isinstance(own, property):
        return property(counting(own.fget, calls))
    if isinstance(own, type):  # a class the library itself tests instances against: a subclass
        return type(own.__name__, (own,), {"__init__": counting(own.__init__, calls)})
    return counting(own, calls)


def _install(monkeypatch, row, calls):
    where = row.where()
    if isinstance(where, dict):  # an entry of a table of functions
        monkeypatch.setitem(where, row.name, _stand_in(where[row.name], calls))
        return
    own = vars(where)[row.name] if row.name in vars(where) else getattr(where, row.name)
    stand_in = _stand_in(own, calls)
    monkeypatch.setattr(where, row.name, stand_in, raising=False)
    for other, name in row.also:
        monkeypatch.setattr(other, name, stand_in)


@pytest.fixture(scope="module")
def taken(data):
    """Each scenario's answer with nothing replaced, and the counts it moved."""
    out = {}
    for name, (run, _) in SCENARIOS.items():
        before = _counts()
        answer = run(data)
        after = _counts()
        out[name] = answer, {key: after[key] - before.get(key, 0) for key in after}
    return out


def test_every_road_has_rows():
    assert {(r.module, r.road) for r in ROWS} == set(_counts())


@pytest.mark.parametrize("module, road", sorted({(r.module, r.road) for r in ROWS}))
def test_road_taken_with_nothing_replaced(taken, module, road):
    moved = [n for _, (_, delta) in taken.items() for key, n in delta.items() if key == (module, road)]
    assert max(moved) > 0


# Roads that read the store through korvane's own read: korvane counts that read only when the
# road is taken, so a road that steps aside moves neither count.
BEHIND = {("dorvish", "store road"): ("korvane", "store road"), ("mirkalo", "wide prices"): ("korvane", "daily_wide"),
          ("mirkalo", "wide factor"): ("korvane", "factor_wide"),
          ("mirkalo", "trading dates"): ("korvane", "trading_dates_index")}


@pytest.mark.parametrize("row", ROWS, ids=lambda r: r.id)
def test_road_steps_aside_for_a_counting_stand_in(taken, data, monkeypatch, row):
    run, same = SCENARIOS[row.scenario]
    same = row.same or same
    calls = []
    _install(monkeypatch, row, calls)
    keys = [(row.module, row.road)] + ([BEHIND[(row.module, row.road)]] if (row.module, row.road) in BEHIND else [])
    before = {key: _counts()[key] for key in keys}
    answer = run(data)
    assert {key: _counts()[key] for key in keys} == before
    assert bool(calls) == row.consulted
    same(answer, taken[row.scenario][0])


# -- stand-ins bound before the guarding module loads -----------------------------------------------

ANALYSE = """
    import sys, warnings
    warnings.simplefilter("ignore")
    sys.path.insert(0, {tests!r})
    from reference.dorvish_ref import assert_same_result
    from zelvanto.analysis.dorvish import factor_analysis
    from zelvanto.analysis.sorvinel import Sorvinel
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    frame = korvane.get_factor(ids, "return_on_equity", "2020-01-01", "2020-06-30")["return_on_equity"]
    frame = frame.unstack("order_book_id")

    class General(Sorvinel):
        pass

    def analyse(source):
        del calls[:]
        result = factor_analysis(frame.copy(), source, 5, end_date="20200630", neutralization={how!r})
        return result, list(calls)

    own, own_calls = analyse(Sorvinel())
    {general}
    general, general_calls = analyse(General())
    assert_same_result(own, general)
    print(own_calls == general_calls, len(own_calls) > 0)
"""

BEFORE_ANALYSIS = {
    "data-source method": ("industry", "pass", """
        from zelvanto.analysis.sorvinel import Sorvinel
        original = Sorvinel.is_st_stock
        def every_other_st(order_book_ids, date):
            calls.append(1)
            return original(order_book_ids, date) | (np.arange(len(order_book_ids)) % 2 == 0)
        Sorvinel.is_st_stock = staticmethod(every_other_st)
        """),
    "winsorize": ("none", "pass", """
        import zelvanto.analysis.winsorize as w
        original = w.winsorize
        def winsorize(series, how):
            calls.append(1)
            return original(series, "percentile")
        w.winsorize = winsorize
        """),
    "winsorizing rule": ("none", "pass", """
        import zelvanto.analysis.winsorize as w
        original = w.WINSORIZE_METHODS["mad"]
        def mad(series):
            calls.append(1)
            return original(series, 1)
        w.WINSORIZE_METHODS["mad"] = mad
        """),
    "neutralize": ("none", "pass", """
        import zelvanto.analysis.neutralize as nz
        original = nz.neutralize
        def neutralize(series, method, industry_tag=None, data=None):
            calls.append(1)
            return original(series, method, industry_tag, data) * 2.0
        nz.neutralize = neutralize
        """),
    "client class execute": ("industry", "pass", """
        from korvane.client import Client
        original = Client.execute
        def execute(self, command, *args, **kwargs):
            calls.append(command)
            return original(self, command, *args, **kwargs)
        Client.execute = execute
        """),
    "client object execute": ("industry", "pass", """
        from korvane.client import get_client
        client = get_client()
        original = client.execute
        def execute(command, *args, **kwargs):
            calls.append(command)
            return original(command, *args, **kwargs)
        client.execute = execute
        """),
    "logging.info": ("none", "import types, zelvanto.analysis.dorvish as d; d.logging = types.SimpleNamespace(**vars(d.logging))", """
        import logging
        original = logging.info
        def info(msg, *args, **kwargs):
            calls.append(msg)
            return original(msg, *args, **kwargs)
        logging.info = info
        """),
}


@pytest.mark.parametrize("setup", list(BEFORE_ANALYSIS), ids=list(BEFORE_ANALYSIS))
def test_stand_in_bound_before_the_analysis_loads_is_honoured(korvane_store, setup):
    tests = os.path.dirname(os.path.abspath(__file__))
    how, general, code_before = BEFORE_ANALYSIS[setup]
    code = "\n".join([
        "import numpy as np, korvane",
        "korvane.init({!r})".format(str(korvane_store)),
        "calls = []",
        textwrap.dedent(code_before),
        textwrap.dedent(ANALYSE).format(tests=tests, how=how, general=general),
    ])
    assert run_fresh(code)[-1] == "True True"


@pytest.mark.parametrize("library, name, tree, home", [
    ("pandas", "to_datetime", 'Factor("close") / Factor("open")', None),  # the trading-dates read
    # and bound on its defining module too, so that the two names agree
    ("pandas", "to_datetime", 'Factor("close") / Factor("open")', "pandas.core.tools.datetimes"),
    ("numpy", "subtract", 'Factor("close") - Factor("open")', None),      # an operation of the native walk
])
def test_library_function_bound_before_the_engine_loads_is_honoured(korvane_store, library, name, tree, home):
    """Any import of the package loads the engine, so only a library's name can be replaced
    before it."""
    out = run_fresh("""
        import importlib, warnings, korvane
        warnings.simplefilter("ignore")
        korvane.init({path!r})
        import {library} as library
        calls = []
        original = library.{name}
        def stand_in(*args, **kwargs):
            calls.append(1)
            return original(*args, **kwargs)
        library.{name} = stand_in
        if {home!r}:
            setattr(importlib.import_module({home!r}), {name!r}, stand_in)

        from zelvanto import Factor
        from zelvanto.engine_v2 import execute_factor, mirkalo, narveth

        class General(mirkalo.ThreadingMirkalo):
            pass  # the package's context under another class: no shortcut of the walk applies

        class Client:  # the store behind a stand-in client: every store read stands down
            def __getattr__(self, name):
                return getattr(korvane, name)

        ids = korvane.all_instruments("CS")["order_book_id"].tolist()[:12]
        tree = {tree}
        own = execute_factor(tree, ids, "2020-03-02", "2020-04-30")
        own_calls = len(calls)
        del calls[:]
        mirkalo.korvane = narveth.korvane = Client()
        general = execute_factor(tree, ids, "2020-03-02", "2020-04-30", mirkalo_class=General)
        print(own.equals(general), own_calls == len(calls), own_calls > 0)
        """.format(path=str(korvane_store), library=library, name=name, tree=tree, home=home))
    assert out[-1] == "True True True"


# A library function replaced on every name of it, in each import order: before the package
# loads, after it loads, and after a first run has seen the library's own objects. `replace`
# binds the replacement; `general` then gives the answer the general road gives with it.
KENDALL = """
    import scipy.stats, scipy.stats._stats_py as home
    def replace():
        scipy.stats.spearmanr = home.spearmanr = scipy.stats.kendalltau
    def general():  # the same coefficient through a function of the caller's
        scipy.stats.spearmanr = home.spearmanr = lambda x, y: scipy.stats.kendalltau(x, y)
    """
QCUT = """
    import pandas, pandas.core.reshape.tile as home
    own = pandas.qcut
    def replace():
        pandas.qcut = home.qcut = counting(own, calls)
    def general():  # pandas' own again: the native cut
        pandas.qcut = home.qcut = own
    """
ANALYSIS = """
    import zelvanto.analysis.talmerin as tm
    from reference.dorvish_ref import assert_same_result as same
    from zelvanto.analysis.dorvish import factor_analysis, _road_counts
    from zelvanto.analysis.sorvinel import Sorvinel

    def run():
        return factor_analysis(frame.copy(), Sorvinel(), 5, end_date="20200630", rank_ic=True)

    def native_ic():
        return hasattr(tm._get_ic_func(True), "_rank_ic")
    """
SKEW = """
    import scipy.stats, scipy.stats._stats_py as home
    own = scipy.stats.skew
    def replace():
        scipy.stats.skew = home.skew = counting(own, calls)
    def general():  # scipy's own again: the native summary
        scipy.stats.skew = home.skew = own
    """
SUMMARY = """
    import numpy as np, pandas as pd
    from zelvanto.analysis.vostrem import ICVostrem, _road_counts

    rng = np.random.default_rng(2)
    ic = pd.DataFrame(rng.normal(0.02, 0.1, (60, 2)), index=pd.bdate_range("2020-01-06", periods=60))

    def run():
        return ICVostrem(ic, ic.abs() / 10, None, None, "IC").summary()

    def same(a, b):
        pd.testing.assert_frame_equal(a, b, rtol=1e-12)

    def native_ic():
        return True
    """
QUANTILE = """
    import zelvanto.cross_sectional as cs
    from zelvanto.cross_sectional import _road_counts

    def run():
        return cs.quantile(frame, 5)

    def same(a, b):
        assert a.equals(b)

    def native_ic():
        return True
    """
LIBRARY_REPLACEMENTS = {
    # another function of the library on both names: scipy's code, but not its spearmanr
    "kendalltau on both spearmanr names": (KENDALL, ANALYSIS, "scipy correlation", "0 False False"),
    "counting qcut on both names, analysis": (QCUT, ANALYSIS, "quantile cut", "0 True True"),
    "counting qcut on both names, quantile": (QCUT, QUANTILE, "quantile cut", "0 True True"),
    "counting skew on both names, IC summary": (SKEW, SUMMARY, "scipy statistics", "0 True True"),
}


def _block(code):
    return textwrap.indent(textwrap.dedent(code), " " * 8).strip()


@pytest.mark.parametrize("order", ["before the package loads", "after it loads", "after a first run"])
@pytest.mark.parametrize("replacement", list(LIBRARY_REPLACEMENTS))
def test_library_function_replaced_in_each_import_order_is_honoured(korvane_store, replacement, order):
    setup, runner, road, expected = LIBRARY_REPLACEMENTS[replacement]
    out = run_fresh("""
        import sys, warnings
        warnings.simplefilter("ignore")
        sys.path.insert(0, {tests!r})
        import korvane
        korvane.init({path!r})
        from stand_ins import counting
        calls = []
        {setup}
        if {order!r} == "before the package loads":
            replace()
        ids = korvane.all_instruments("CS")["order_book_id"].tolist()
        frame = korvane.get_factor(ids, "return_on_equity", "2020-01-01", "2020-06-30")["return_on_equity"]
        frame = frame.unstack("order_book_id")
        {runner}
        if {order!r} == "after a first run":
            run()
        if {order!r} != "before the package loads":
            replace()
        before = _road_counts()[{road!r}]
        mine = run()
        taken = _road_counts()[{road!r}] - before
        native = native_ic()
        general()
        same(mine, run())
        print(taken, len(calls) > 0, native)
        """.format(tests=os.path.dirname(os.path.abspath(__file__)), path=str(korvane_store), setup=_block(setup),
                   runner=_block(runner), order=order, road=road))
    assert out[-1] == expected


def test_least_squares_of_another_module_counts_as_its_own(korvane_store):
    """Industry neutralisation runs natively on a fresh run: neutralize's `st`, bound as it loaded,
    is statsmodels' own."""
    out = run_fresh("""
        import sys, warnings
        warnings.simplefilter("ignore")
        import korvane
        korvane.init({path!r})
        from zelvanto.analysis.dorvish import factor_analysis, _road_counts
        from zelvanto.analysis.sorvinel import Sorvinel
        ids = korvane.all_instruments("CS")["order_book_id"].tolist()
        frame = korvane.get_factor(ids, "return_on_equity", "2020-01-01", "2020-06-30")["return_on_equity"]
        factor_analysis(frame.unstack("order_book_id"), Sorvinel(), 5, end_date="20200630", neutralization="industry")
        import zelvanto.analysis.neutralize as neutralize
        print(_road_counts()["neutralize fit"], "st" in vars(neutralize))
        """.format(path=str(korvane_store)))
    assert out[-1] == "1 True"


@pytest.mark.parametrize("when, used", [("before the step's module loads", True), ("after it loads", False)])
def test_least_squares_replaced_on_statsmodels_is_the_one_talmerin_imported(korvane_store, when, used):
    """The step's module binds `OLS` from statsmodels as it loads: a stand-in already there is the
    one it binds, so the native fit stands aside and each date is fitted by the stand-in; one put
    there later is never read, and the native fit runs."""
    out = run_fresh("""
        import warnings
        warnings.simplefilter("ignore")
        import korvane
        korvane.init({path!r})
        ids = korvane.all_instruments("CS")["order_book_id"].tolist()[:25]
        frame = korvane.get_factor(ids, "return_on_equity", "2020-03-02", "2020-04-30")["return_on_equity"]
        frame = frame.unstack("order_book_id")
        import statsmodels.api as sm
        original, calls = sm.OLS, []
        def OLS(*args, **kwargs):
            calls.append(1)
            return original(*args, **kwargs)
        if {early!r}:
            sm.OLS = OLS
        import zelvanto.analysis.talmerin as tm
        sm.OLS = OLS
        tm.Neutralization(industry="citics_2019").process(frame)
        print(len(calls) == len(frame), len(calls) == 0, tm._road_counts()["native fit"])
        """.format(path=str(korvane_store), early=when.startswith("before")))
    assert out[-1] == ("True False 0" if used else "False True 1")
