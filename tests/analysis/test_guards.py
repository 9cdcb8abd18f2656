"""Every name a native road stands in for, rebound by a user, is honoured.

One table of guarded names. For each: a counting wrapper of the original is called as often as
the general road calls it and gives the fast result; a different function changes the result as
it changes the general road's."""
import logging
import types

import numpy as np
import pandas as pd
import pytest
import scipy.stats
import statsmodels.api as sm

import zelvanto.analysis.dorvish as dv
import zelvanto.analysis.neutralize as nz
import zelvanto.analysis.talmerin as tm
import zelvanto.analysis.vostrem as vs
from zelvanto.analysis.sorvinel import Sorvinel
from reference.dorvish_ref import assert_same_result
from stand_ins import counting


@pytest.fixture
def store_factor(korvane_store):
    import korvane

    ids = korvane.all_instruments("CS").order_book_id.tolist()
    factor = korvane.get_factor(ids, "return_on_equity", "2019-06-01", "2020-12-31")["return_on_equity"]
    return factor.unstack("order_book_id")


def _analyse(frame, source, caplog, **kw):
    caplog.clear()
    with caplog.at_level(logging.INFO):
        result = dv.factor_analysis(frame.copy(), source, 5, end_date="20201231", **dict(dict(neutralization="industry"), **kw))
    return result, [(r.levelno, r.getMessage()) for r in caplog.records]


class Plain(Sorvinel):
    """A trivial subclass: always asked date by date."""


STATIC = {"get_close_price": True, "is_st_stock": True, "is_suspended": True, "get_industry_tag": False}


def _install(monkeypatch, where, name, fn, source):
    """Put `fn` (taking the method's arguments, without self) in place of `name`."""
    if where == "class":
        monkeypatch.setattr(Sorvinel, name, staticmethod(fn))
    elif where == "instance":
        setattr(source, name, fn)
    else:  # the subclass: the general road
        setattr(type(source), name, staticmethod(fn))


def _original(name):
    own = Sorvinel.__dict__[name]
    if STATIC[name]:
        return own.__func__
    return lambda *a, **k: own(Sorvinel(), *a, **k)


# -- data-source methods of the store road -----------------------------------------------------

@pytest.mark.parametrize("name", list(STATIC))
@pytest.mark.parametrize("where", ["class", "instance"])
def test_counting_data_source_method_is_called_as_on_the_general_road(store_factor, monkeypatch, caplog, name, where):
    fast, fast_log = _analyse(store_factor, Sorvinel(), caplog)
    calls = []
    source = Sorvinel()
    with monkeypatch.context() as mp:
        _install(mp, where, name, counting(_original(name), calls), source)
        mine, mine_log = _analyse(store_factor, source, caplog)
    general_calls = []

    class General(Plain):
        pass

    general_source = General()
    _install(monkeypatch, "subclass", name, counting(_original(name), general_calls), general_source)
    general, _ = _analyse(store_factor, general_source, caplog)
    assert len(calls) == len(general_calls) > 0
    assert_same_result(mine, fast)
    assert_same_result(general, fast)
    assert mine_log == fast_log


def _every_other_st(order_book_ids, date):
    return np.arange(len(order_book_ids)) % 2 == 0


def _nothing_suspended_but_first(order_book_ids, date):
    return np.arange(len(order_book_ids)) == 0


def _one_industry(order_book_ids, date):
    return pd.Series("全部", index=pd.Index(list(order_book_ids), name="order_book_id"), name="first_industry_name")


_OWN_CLOSES = Sorvinel.__dict__["get_close_price"].__func__


def _closes_doubled_later(order_book_ids, start_date, end_date):
    close = _OWN_CLOSES(order_book_ids, start_date, end_date)
    close.iloc[len(close) // 2:, ::3] *= 2.0
    return close


@pytest.mark.parametrize("name, replacement", [
    ("is_st_stock", _every_other_st),
    ("is_suspended", _nothing_suspended_but_first),
    ("get_industry_tag", _one_industry),
    ("get_close_price", _closes_doubled_later),
])
@pytest.mark.parametrize("where", ["class", "instance"])
def test_different_data_source_method_changes_the_result_as_on_the_general_road(store_factor, monkeypatch, caplog,
                                                                                name, replacement, where):
    fast, _ = _analyse(store_factor, Sorvinel(), caplog)
    source = Sorvinel()
    with monkeypatch.context() as mp:
        _install(mp, where, name, replacement, source)
        mine, _ = _analyse(store_factor, source, caplog)

    class General(Plain):
        pass

    general_source = General()
    _install(monkeypatch, "subclass", name, replacement, general_source)
    general, _ = _analyse(store_factor, general_source, caplog)
    assert_same_result(mine, general)
    assert not mine.ic.equals(fast.ic)


# -- library functions ---------------------------------------------------------------------------

@pytest.mark.parametrize("rank_ic", [True, False])
def test_dorvish_stats_is_consulted(store_factor, monkeypatch, caplog, rank_ic):
    fast, _ = _analyse(store_factor, Sorvinel(), caplog, rank_ic=rank_ic)
    name = "spearmanr" if rank_ic else "pearsonr"
    calls = []
    monkeypatch.setattr(dv, "stats", types.SimpleNamespace(**{name: counting(getattr(scipy.stats, name), calls)}))
    mine, _ = _analyse(store_factor, Sorvinel(), caplog, rank_ic=rank_ic)
    # one call per date's IC, per industry and per lag of the decay
    assert len(calls) > len(fast.ic)
    pd.testing.assert_series_equal(mine.ic, fast.ic, rtol=1e-9)
    pd.testing.assert_series_equal(mine.ic_decay, fast.ic_decay, rtol=1e-9)
    assert_same_result(mine._replace(ic=fast.ic, ic_rolling=fast.ic_rolling, ic_summary=fast.ic_summary, ic_decay=fast.ic_decay,
                        ic_industry_distribute=fast.ic_industry_distribute), fast)

    monkeypatch.setattr(dv, "stats", types.SimpleNamespace(**{name: lambda fs, rs: (0.5, 0.001)}))
    constant, _ = _analyse(store_factor, Sorvinel(), caplog, rank_ic=rank_ic)
    assert (constant.ic == 0.5).all()


@pytest.mark.parametrize("where", ["dorvish.stats", "scipy.stats"])
def test_scipy_correlation_replaced_on_the_library_is_called(store_factor, monkeypatch, caplog, where):
    calls = []
    wrapper = counting(scipy.stats.spearmanr, calls)
    if where == "scipy.stats":
        monkeypatch.setattr(scipy.stats, "spearmanr", wrapper)
    else:
        monkeypatch.setattr(dv.stats, "spearmanr", wrapper)
    _analyse(store_factor, Sorvinel(), caplog)
    assert calls


@pytest.fixture
def ic_tables():
    """Two periods' ICs with a date missing one of them, and p-values with a gap."""
    rng = np.random.default_rng(4)
    index = pd.bdate_range("2020-01-06", periods=40)
    ic = pd.DataFrame(rng.normal(0.03, 0.1, (40, 2)), index=index, columns=["P_1", "P_5"])
    ic.iloc[7, 0] = np.nan
    p = pd.DataFrame(rng.uniform(0, 0.03, (40, 2)), index=index, columns=ic.columns)
    p.iloc[3, 1] = np.nan
    return ic, p


def _summary(ic, p):
    return vs.ICVostrem(ic, p, None, None, "IC").summary()


STATS = ["ttest_1samp", "skew", "kurtosis"]
FIGURES = {"ttest_1samp": ["t_stat", "p_value"], "skew": ["skew"], "kurtosis": ["kurtosis"]}


def _different(name):
    """Per period figures the summary must show as given: a pair of them for the t-test."""
    if name == "ttest_1samp":
        return lambda kept, mean: (np.array([7.0, -7.0]), np.array([0.25, 0.5]))
    return lambda kept: np.array([7.0, -7.0])


# The IC result's summary asks scipy's t-test, skewness and kurtosis of the module's `stats`, on the
# table of complete dates, once each: a stand-in for any of them, on that module or on scipy's, is
# called so and shows in the figures it gives.
@pytest.mark.parametrize("where", ["vostrem.stats", "scipy.stats"])
@pytest.mark.parametrize("name", STATS)
def test_ic_summary_asks_its_stats(ic_tables, monkeypatch, where, name):
    ic, p = ic_tables
    before = vs._road_counts()["scipy statistics"]
    native = _summary(ic, p)
    assert vs._road_counts()["scipy statistics"] == before + 1
    calls = []
    own = getattr(scipy.stats, name)

    def replace(fn):
        if where == "scipy.stats":
            monkeypatch.setattr(scipy.stats, name, fn)
        else:
            monkeypatch.setattr(vs, "stats", types.SimpleNamespace(**dict(
                {n: getattr(scipy.stats, n) for n in STATS}, **{name: fn})))

    replace(lambda *a, **k: calls.append((a, k)) or own(*a, **k))
    mine = _summary(ic, p)
    assert vs._road_counts()["scipy statistics"] == before + 1
    assert len(calls) == 1
    (table, *rest), kw = calls[0]
    pd.testing.assert_frame_equal(table, ic.dropna())
    assert (rest, kw) == (([0], {}) if name == "ttest_1samp" else ([], {}))
    pd.testing.assert_frame_equal(mine, native, rtol=1e-12)

    replace(_different(name))
    other = _summary(ic, p)
    changed = FIGURES[name]
    expected = native.copy()
    expected.loc[changed] = [[7.0, -7.0], [0.25, 0.5]][:len(changed)]
    pd.testing.assert_frame_equal(other, expected)


_OWN_QCUT = pd.qcut


# A cut in pandas' place keys each group by the label it gives: the native run's groups under
# those labels, in the order grouping by them gives. `label` names the stand-in's label of the
# native label q0, q1, ...
@pytest.mark.parametrize("cut, label", [
    (lambda x, q, labels: _OWN_QCUT(x, q, ["g{}".format(i) for i in range(q)]), "g{}".format),
    (lambda x, q, labels: _OWN_QCUT(x, q, labels=False), float),  # integer codes, NaN for no group
    # the first label its own, the others as given: one group keyed by a label of the cut's
    (lambda x, q, labels: _OWN_QCUT(x, q, ["bottom"] + labels[1:]), lambda i: "bottom" if i == 0 else "q{}".format(i)),
])
def test_qcut_stand_in_labels_key_the_groups(store_factor, monkeypatch, caplog, cut, label):
    fast, _ = _analyse(store_factor, Sorvinel(), caplog)
    monkeypatch.setattr(pd, "qcut", cut)
    mine, _ = _analyse(store_factor, Sorvinel(), caplog)
    names = {"q{}".format(i): label(i) for i in range(5)}
    expected = {f: getattr(fast, f).rename(index=names) for f in ("quantile_factor_returns", "quantile_turnover")}
    for field, frame in expected.items():
        pd.testing.assert_frame_equal(getattr(mine, field), frame, check_exact=True, check_index_type=False)
    assert_same_result(mine._replace(**expected), fast._replace(**expected))


METHODS = ["industry", "industry_market", "market", "style", "industry_style"]


@pytest.fixture
def cross_section():
    rng = np.random.default_rng(3)
    ids = ["S{}".format(i) for i in range(30)]
    series = pd.Series(rng.normal(size=30), index=ids)
    series.iloc[4] = np.nan
    tags = pd.Series(["a", "b", "c"] * 10, index=ids[::-1])
    data = pd.DataFrame({"x": rng.uniform(1, 5, 30), "y": rng.normal(size=30)}, index=ids)
    return series, tags, data


@pytest.mark.parametrize("method", METHODS)
def test_neutralize_fits_with_its_st(cross_section, monkeypatch, method):
    series, tags, data = cross_section
    data = data[["x"]] if "market" in method else data
    fast = nz.neutralize(series, method, tags, data)
    calls = []
    monkeypatch.setattr(nz, "st", types.SimpleNamespace(OLS=counting(sm.OLS, calls)))
    mine = nz.neutralize(series, method, tags, data)
    assert len(calls) == 1
    pd.testing.assert_series_equal(mine, fast, rtol=1e-9, atol=1e-12)

    class Zero:
        def __init__(self, y, *a, **k):
            self.resid = pd.Series(0.0, index=y.index)

        def fit(self):
            return self

    monkeypatch.setattr(nz, "st", types.SimpleNamespace(OLS=Zero))
    assert (nz.neutralize(series, method, tags, data) == 0.0).all()


def test_neutralize_sees_ols_replaced_on_statsmodels(cross_section, monkeypatch):
    series, tags, data = cross_section
    calls = []
    monkeypatch.setattr(nz.st, "OLS", counting(sm.OLS, calls))
    nz.neutralize(series, "industry", tags)
    assert calls == [1]


@pytest.mark.parametrize("kw", [dict(industry="citics_2019"), dict(industry=None, style_factors="all"),
                                dict(industry="citics_2019", style_factors="all")])
def test_talmerin_neutralization_fits_with_its_ols(korvane_store, monkeypatch, kw):
    import korvane

    ids = korvane.all_instruments("CS").order_book_id.tolist()[:25]
    frame = korvane.get_factor(ids, "return_on_equity", "2020-03-02", "2020-04-30")["return_on_equity"]
    frame = frame.unstack("order_book_id")
    step = tm.Neutralization(**kw)
    fast = step.process(frame)
    calls = []
    monkeypatch.setattr(tm, "OLS", counting(sm.OLS, calls))
    mine = step.process(frame)
    assert len(calls) == len(frame)
    pd.testing.assert_frame_equal(mine, fast, rtol=1e-8, atol=1e-10, check_names=False)


# -- another library's internals -------------------------------------------------------------------

@pytest.mark.parametrize("value", [1, False])  # not the bool pandas keeps there; bottleneck off
def test_pandas_bottleneck_flag_mismatch_takes_the_general_road(store_factor, monkeypatch, caplog, value):
    from pandas.core import nanops

    monkeypatch.setattr(nanops, "_USE_BOTTLENECK", value)
    mine, mine_log = _analyse(store_factor, Sorvinel(), caplog)
    builtin_normalize, builtin_summary = dv.normalize, dv.ic_summary
    monkeypatch.setattr(dv, "normalize", lambda data: builtin_normalize(data))
    monkeypatch.setattr(dv, "ic_summary", lambda ic, p: builtin_summary(ic, p))
    general, general_log = _analyse(store_factor, Sorvinel(), caplog)
    assert_same_result(mine, general)
    assert mine_log == general_log
