"""One-call analysis, result half: IC summary, aggregation, thin and empty runs, benchmark,
charts, and a run on the synthetic market checked against alphalens."""
import asyncio
import logging

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import dorvish_support as support
from dorvish_support import market, run  # noqa: F401 - the shared fixture and runner
import zelvanto.analysis.dorvish as dv
from zelvanto.exception import InvalidArgument, ZelvantoUserException
from reference.dorvish_ref import assert_same_result, assert_same_summary

T = pd.Timestamp


# ---------------------------------------------------------------------------------------------
# IC summary

def test_ic_summary_worked_example():
    d = pd.bdate_range("2020-01-06", periods=4)
    out = dv.ic_summary(pd.Series([0.1, -0.2, 0.0, 0.3], index=d), pd.Series([0.005, 0.02, 0.5, 0.001], index=d))
    assert list(out) == ["mean", "std", "positive", "negative", "significance", "sig_positive", "sig_negative",
                         "t_stat", "p_value", "skew", "kurtosis", "ir"]
    expected = dict(mean=0.05, std=0.20817, positive=3, negative=1, significance=0.5, sig_positive=0.5,
                    sig_negative=0.0, t_stat=0.48038, p_value=0.66381, skew=0.0, kurtosis=-1.14793, ir=0.24019)
    for k, v in expected.items():
        assert out[k] == pytest.approx(v, abs=1e-4), k
    assert all(type(v) is (int if k in ("positive", "negative") else float) for k, v in out.items())


def test_ic_summary_aligns_p_values_by_date_and_counts_nan():
    d = pd.bdate_range("2020-01-06", periods=5)
    out = dv.ic_summary(pd.Series([0.1, 0.2, -0.1, -0.3], index=d[:4]), pd.Series([0.001] * 5, index=d))
    assert (out["significance"], out["sig_positive"], out["sig_negative"]) == (1.0, 0.5, 0.5)
    out = dv.ic_summary(pd.Series([0.1, np.nan, -0.2], index=d[:3]), pd.Series([0.001, 0.001, np.nan], index=d[:3]))
    assert out["positive"] + out["negative"] == 2 and np.isnan(out["t_stat"]) and out["mean"] == pytest.approx(-0.05)
    assert out["significance"] == pytest.approx(2 / 3) and out["sig_positive"] == pytest.approx(1 / 3)


# scipy's t-test, skewness and kurtosis, worked out natively while scipy's functions are its own;
# where scipy would warn, scipy itself runs (the warnings are then its own)
_RNG = np.random.default_rng(11)
SHAPE_CASES = {
    "random": (_RNG.normal(0.03, 0.1, 250), True),
    "long": (_RNG.standard_t(3, 3000) * 0.05, True),
    "skewed": (_RNG.exponential(0.1, 40) - 0.05, True),
    "two": ([0.1, 0.2], True),
    "three": ([0.1, 0.2, 0.4], True),
    "strong": ([0.5, 0.51, 0.52, 0.5, 0.49, 0.5], True),  # a p-value far in the tail
    "zeros": ([0.0, 0.0, 0.0], True),
    "nan": ([0.1, np.nan, 0.3, 0.4], True),
    "nan only": ([np.nan, np.nan], True),
    "one": ([0.1], False),
    "empty": ([], False),
    "constant": ([0.3] * 5, False),
    "nearly constant": ([0.1, 0.1, 0.1, 0.1 + 2 ** -56], False),
    "infinite": ([np.inf, 0.1, 0.2], False),
}


def _scipy_figures(ic):
    t = stats.ttest_1samp(ic, 0)
    return {"t_stat": float(t[0]), "p_value": float(t[1]), "skew": float(stats.skew(ic)),
            "kurtosis": float(stats.kurtosis(ic))}


def _warned(fn):
    import warnings

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = fn()
    return out, [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("case", list(SHAPE_CASES))
def test_ic_summary_scipy_figures_without_scipy(case):
    values, native = SHAPE_CASES[case]
    ic = pd.Series(values, index=pd.bdate_range("2020-01-06", periods=len(values)), dtype=float)
    p = pd.Series(0.005, index=ic.index)
    before = dv._road_counts()["scipy statistics"]
    out, warned = _warned(lambda: dv.ic_summary(ic, p))
    assert dv._road_counts()["scipy statistics"] - before == native
    expected, expected_warned = _warned(lambda: _scipy_figures(ic))
    for key, value in expected.items():
        assert out[key] == pytest.approx(value, rel=1e-12, abs=1e-300, nan_ok=True), key
        assert type(out[key]) is float
    # natively only where scipy is silent; elsewhere scipy's own warnings
    assert not (native and expected_warned)
    assert set(expected_warned) <= set(warned)


def test_ic_summary_other_inputs_go_through_scipy():
    # a list, integers and a nullable float column: scipy converts each its own way
    d = pd.bdate_range("2020-01-06", periods=4)
    p = pd.Series(0.5, index=d)
    for ic in (pd.Series([1, 2, 4, 3], index=d), pd.Series([0.1, None, 0.2, 0.4], index=d, dtype="Float64")):
        before = dv._road_counts()["scipy statistics"]
        out = dv.ic_summary(ic, p)
        assert dv._road_counts()["scipy statistics"] == before
        for key, value in _scipy_figures(ic).items():
            assert out[key] == pytest.approx(value, rel=1e-15, nan_ok=True), key


@pytest.mark.parametrize("name", ["ttest_1samp", "skew", "kurtosis"])
def test_ic_summary_scipy_stand_ins_are_called(monkeypatch, name):
    d = pd.bdate_range("2020-01-06", periods=6)
    ic, p = pd.Series([0.1, -0.2, 0.05, 0.3, 0.2, -0.1], index=d), pd.Series(0.5, index=d)
    own = dv.ic_summary(ic, p)
    calls = []
    original = getattr(stats, name)
    monkeypatch.setattr(stats, name, lambda *a, **k: calls.append(a) or original(*a, **k))
    before = dv._road_counts()["scipy statistics"]
    assert_same_summary(own, dv.ic_summary(ic, p))
    assert len(calls) == 1 and calls[0][0] is ic
    assert dv._road_counts()["scipy statistics"] == before
    # a different stand-in changes the figure it stands for
    monkeypatch.setattr(stats, name, lambda *a, **k: (7.0, 0.25) if name == "ttest_1samp" else 7.0)
    out = dv.ic_summary(ic, p)
    changed = (out["t_stat"], out["p_value"]) if name == "ttest_1samp" else out[name]
    assert changed == ((7.0, 0.25) if name == "ttest_1samp" else 7.0)


def test_first_ic_summary_runs_natively():
    from fresh_interpreter import run_fresh

    out = run_fresh("""
        import pandas as pd
        import zelvanto.analysis.dorvish as dv
        d = pd.bdate_range("2020-01-06", periods=4)
        out = dv.ic_summary(pd.Series([0.1, -0.2, 0.0, 0.3], index=d), pd.Series([0.005, 0.02, 0.5, 0.001], index=d))
        print(round(out["p_value"], 5), round(out["kurtosis"], 5), dv._road_counts()["scipy statistics"])
        """)
    assert out == ["0.66381 -1.14793 1"]


# ---------------------------------------------------------------------------------------------
# Aggregation

@pytest.mark.parametrize("interval, frequency, period", [(1, "D", 1), (5, "D", 5), (1, "W", 5), (-1, "M", 22)])
def test_drawdown_volatility_and_rolling_ic(market, interval, frequency, period):
    factor = support.factor_frame(market, signal=1.0)
    market.close.iloc[:45, 2] = np.nan  # no returns for one stock early on: gaps in the factor returns
    r = run(market, factor, interval=interval, frequency=frequency, quantile=3)
    total = r.total_return
    assert total.iloc[0] == 0
    growth = np.exp(np.log1p(total).cumsum())
    peak = np.fmax.accumulate(growth.to_numpy())
    dd = (peak - growth.to_numpy()) / peak
    assert r.max_drawdown == pytest.approx(np.nanmax(dd), rel=1e-12, abs=1e-15)
    if frequency == "D" and interval == 1:
        assert total.isna().any()  # the gap did not truncate the drawdown
    if len(total) >= 2:
        assert r.volatility == pytest.approx(total.std() * (252 / period) ** 0.5, rel=1e-12)
    pd.testing.assert_series_equal(r.ic_rolling, r.ic.rolling(12).mean())
    assert_same_summary(r.ic_summary, dv.ic_summary(r.ic, pd.Series(np.nan, index=r.ic.index)) | {
        k: r.ic_summary[k] for k in ("significance", "sig_positive", "sig_negative")})


def test_quantile_tables(market):
    r = run(market, quantile=4)
    q, turn = r.quantile_factor_returns, r.quantile_turnover
    assert list(q.index) == ["q0", "q1", "q2", "q3"] and (q.iloc[:, 0] == 0).all()
    assert list(turn.columns) == list(r.ic.index[1:]) and ((turn >= 0) & (turn <= 1)).all().all()
    assert list(q.columns) == list(r.benchmark_return.index)


def _two_stock_market(monkeypatch, closes_b, days):
    m = support.Market(n=2, days=days)
    m.close["S00"] = 10.0
    m.close["S01"] = closes_b
    m.previous = m.dates[-1]
    monkeypatch.setattr(dv, "korvane", m.client())
    factor = pd.DataFrame({"S00": 1.0, "S01": 2.0}, index=m.dates)
    return m, factor


def test_factor_return_drawdown_and_volatility_worked_example(monkeypatch):
    # weights -0.5 and +0.5 on the two stocks: the factor returns are half of S01's returns
    m, factor = _two_stock_market(monkeypatch, [10, 10, 12, 7.2, 7.92], 5)
    r = dv.factor_analysis(factor, m, 1, ascending=False, quantile=2, winzorization="none",
                           normalization=False, end_date=m.dates[-1])
    np.testing.assert_allclose(r.total_return.to_numpy(), [0, 0.1, -0.2, 0.05], atol=1e-12)
    assert r.max_drawdown == pytest.approx(0.2)
    sd = np.std([0, 0.1, -0.2, 0.05], ddof=1)
    assert sd == pytest.approx(0.1315, abs=1e-4)
    assert r.volatility == pytest.approx(2.0875, abs=1e-4)  # daily: sd * (252 / 1) ** 0.5


@pytest.mark.filterwarnings("ignore:.*encountered in:RuntimeWarning")  # statistics of one IC
def test_single_period_result(monkeypatch):
    m, factor = _two_stock_market(monkeypatch, [10, 10, 12], 3)
    r = dv.factor_analysis(factor, m, 1, quantile=2, end_date=m.dates[-1])
    assert r.total_return.tolist() == [0.0, r.total_return.iloc[1]] and len(r.ic) == 1
    r = dv.factor_analysis(factor, m, 1, quantile=2, end_date=m.dates[1])
    # only the starting entry: no period was measured, so no drawdown either
    assert r.total_return.tolist() == [0.0] and np.isnan(r.max_drawdown) and type(r.volatility) is int


@pytest.mark.filterwarnings("ignore:.*encountered in:RuntimeWarning")  # correlations of two pairs
def test_drawdown_is_nan_when_no_period_was_measured(monkeypatch):
    # a weighted stock without any price: every factor return after the starting 0 is missing
    m = support.Market(n=3, days=5)
    m.close["S02"] = np.nan
    monkeypatch.setattr(dv, "korvane", m.client())
    factor = pd.DataFrame({"S00": 1.0, "S01": 2.0, "S02": 3.0}, index=m.dates)
    r = dv.factor_analysis(factor, m, 1, quantile=2, winzorization="none", normalization=False,
                           end_date=m.dates[-1])
    assert r.total_return.iloc[0] == 0 and r.total_return.iloc[1:].isna().all() and len(r.ic) == 3
    assert np.isnan(r.max_drawdown)


def reference_get_ic_func(rank_ic=False, ascending=False):
    """The correlation function written out with scipy: NaN factor values dropped, sign by op."""
    func = stats.spearmanr if rank_ic else stats.pearsonr
    op = -1 if rank_ic and ascending else 1

    def wrapper(fs, rs):
        wrapper.calls.append((type(fs), list(getattr(fs, "index", []))))
        mask = ~np.isnan(np.asarray(fs, dtype=float))
        fs, rs = np.asarray(fs, dtype=float)[mask], np.asarray(rs, dtype=float)[mask]
        if len(fs) == 0:
            return 0, 0
        res = func(fs * op, rs)
        return res[0], res[1]

    wrapper.calls = []
    reference_get_ic_func.made.append(wrapper)
    return wrapper


@pytest.mark.parametrize("rank_ic, ascending", [(True, True), (True, False), (False, True)])
def test_rebound_get_ic_func_is_used_for_every_ic(market, monkeypatch, rank_ic, ascending):
    factor = support.factor_frame(market, signal=0.5)
    native = run(market, factor.copy(), rank_ic=rank_ic, ascending=ascending, quantile=3)
    reference_get_ic_func.made = []
    monkeypatch.setattr(dv, "get_ic_func", reference_get_ic_func)
    mine = run(market, factor.copy(), rank_ic=rank_ic, ascending=ascending, quantile=3)
    (made,) = reference_get_ic_func.made
    # the date's IC gets the pool's factor values labelled by order_book_id
    assert made.calls[0][0] is pd.Series and set(made.calls[0][1]) <= set(market.ids)
    pd.testing.assert_series_equal(mine.ic, native.ic, rtol=1e-9)
    pd.testing.assert_series_equal(mine.ic_decay, native.ic_decay, rtol=1e-9)
    pd.testing.assert_series_equal(mine.ic_industry_distribute, native.ic_industry_distribute, rtol=1e-9)
    assert mine.ic_summary == pytest.approx(native.ic_summary, rel=1e-9, nan_ok=True)


@pytest.mark.filterwarnings("ignore:.*encountered in:RuntimeWarning")
@pytest.mark.parametrize("rank_ic, ascending", [(True, True), (True, False), (False, False)])
def test_tied_factor_values_rank_as_scipy_and_pandas(monkeypatch, rank_ic, ascending):
    # four levels among 30 stocks, a tenth missing: ties in every IC, decay lag and group edge
    m = support.Market(n=30, days=50)
    monkeypatch.setattr(dv, "korvane", m.client())
    rng = np.random.default_rng(5)
    factor = pd.DataFrame(rng.integers(0, 4, size=m.close.shape).astype(float), index=m.dates, columns=m.ids)
    factor = factor.mask(rng.random(factor.shape) < 0.1)
    kw = dict(rank_ic=rank_ic, ascending=ascending, quantile=4, winzorization="none", normalization=False,
              end_date=m.dates[-1])
    native = dv.factor_analysis(factor.copy(), m, 1, **kw)
    reference_get_ic_func.made = []
    monkeypatch.setattr(dv, "get_ic_func", reference_get_ic_func)
    scipy_run = dv.factor_analysis(factor.copy(), m, 1, **kw)
    pd.testing.assert_series_equal(native.ic, scipy_run.ic, rtol=1e-9)
    pd.testing.assert_series_equal(native.ic_decay, scipy_run.ic_decay, rtol=1e-9)
    # the first analysed date's groups: first-come ranks (ties in pool order) cut by pandas
    d = native.ic.index[0]
    after = m.dates[m.dates.get_loc(d) + 1]
    row = factor.shift(1).loc[d]
    groups = pd.qcut(row.rank(method="first", ascending=ascending), 4, labels=False)
    forward = (m.close.loc[after] / m.close.loc[d] - 1).where(row.notna())
    expected = forward.groupby(groups).mean()
    got = native.quantile_factor_returns[after]
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-12)


@pytest.mark.parametrize("shift", [0, 1, 3])
@pytest.mark.parametrize("integers", [False, True])
def test_lag_gathered_by_row_matches_the_shifted_frame(market, shift, integers):
    # a named date index lacking two analysis dates; a numpy integer lag takes the frame-shift road
    factor = support.factor_frame(market).drop(market.dates[[12, 13]])
    factor.index.name = "date"
    if integers:
        factor = (factor * 10).round().astype("int64")
    gathered = run(market, factor.copy(), shift=shift)
    shifted = run(market, factor.copy(), shift=np.int64(shift))
    assert_same_result(gathered, shifted)


def test_benchmark_worked_example(monkeypatch):
    m, factor = _two_stock_market(monkeypatch, [10, 11, 12, 11, 12, 13, 12], 7)
    m.close["BM"] = [100, 101, 99, 102, 103, 104, 105]
    r = dv.factor_analysis(factor.iloc[:5], m, 2, shift=0, quantile=2, benchmark="BM", end_date=m.dates[-1])
    assert list(r.benchmark_return.index) == list(m.dates[[0, 2, 4]])
    np.testing.assert_allclose(r.benchmark_return.to_numpy(), [0, -0.01, 0.03], atol=1e-12)


# ---------------------------------------------------------------------------------------------
# Thin dates and runs without an analysed date

def test_thin_date_is_skipped(market, caplog):
    factor = support.factor_frame(market)
    factor.iloc[10, 1:] = np.nan  # a single valued stock at the analysis date t11
    with caplog.at_level(logging.WARNING):
        r = run(market, factor)
    d = market.dates[11]
    assert d not in r.ic.index and len(r.ic) == 14
    warned = [x.getMessage() for x in caplog.records if x.levelno == logging.WARNING]
    assert warned == ["{} can not cut factor value to 5 quantiles, skipped".format(d.strftime("%Y-%m-%d"))]
    # the skipped date's period shows as missing one date later; the compounding goes on
    col = list(r.quantile_factor_returns.columns).index(d) + 1
    assert r.quantile_factor_returns.iloc[:, col].isna().all()


def test_date_without_return_pairs_is_skipped(market, caplog):
    market.close.iloc[11:17] = np.nan  # no price change over the period t11 -> t16
    market.close.iloc[:11] = np.nan
    with caplog.at_level(logging.WARNING):
        r = run(market)
    assert market.dates[11] not in r.ic.index
    assert market.dates[11].strftime("%Y-%m-%d") + "有效样本不足" in [x.getMessage() for x in caplog.records]


def test_fewer_valued_stocks_than_groups(market):
    factor = support.factor_frame(market)
    factor.iloc[10, 3:] = np.nan  # three valued stocks at t11: ranks 1, 2, 3 fall in q0, q2 and q4
    r = run(market, factor, quantile=5)
    d, after = market.dates[11], market.dates[16]
    q = r.quantile_factor_returns
    assert q[after][["q1", "q3"]].isna().all() and q[after][["q0", "q2", "q4"]].notna().all()
    # groups without members the date before count as entirely new
    assert r.quantile_turnover[after]["q1"] == 1.0 and r.quantile_turnover[after]["q3"] == 1.0
    assert r.quantile_turnover[d][["q1", "q3"]].tolist() == [0.0, 0.0]


def test_all_dates_thin_raises_cut_error(market):
    factor = support.factor_frame(market)
    factor.iloc[:, 1:] = np.nan  # one valued stock a date: not even one group has distinct edges
    with pytest.raises(ZelvantoUserException, match="^can not cut factor value to 1 quantiles$"):
        run(market, factor, quantile=1)


def test_no_analysed_date_raises(market):
    market.suspended = {(i, d) for i in market.ids for d in market.dates}  # every pool empties
    spy = []
    market.get_close_price = (lambda orig: lambda *a: spy.append(a) or orig(*a))(market.get_close_price)
    with pytest.raises(ZelvantoUserException, match="^No valid dates for factor analysis"):
        run(market, benchmark="S00")
    assert len(spy) == 1  # the benchmark is never loaded


# ---------------------------------------------------------------------------------------------
# Benchmark

def test_benchmark_none_makes_no_request(market):
    r = run(market)
    assert market.names().count("get_close_price") == 1
    assert r.benchmark_return.isna().all() and list(r.benchmark_return.index) == list(r.ic.index)


@pytest.mark.parametrize("frequency, interval", [("D", 5), ("W", 1)])
def test_benchmark_cumulative_from_window_start(market, frequency, interval):
    factor = support.factor_frame(market)
    market.close["BM"] = 100 * np.exp(np.linspace(0, 0.3, len(market.dates)) + np.sin(np.arange(len(market.dates))))
    r = run(market, factor, frequency=frequency, interval=interval, benchmark="BM")
    b = r.benchmark_return
    assert b.name == "BM" and b.iloc[0] == 0
    window = market.dates[market.dates >= market.dates[1].to_period(frequency[0]).start_time]
    expected = market.close["BM"].reindex(b.index) / market.close["BM"][window[0]] - 1
    np.testing.assert_allclose(b.to_numpy()[1:], expected.to_numpy()[1:], rtol=1e-12)


# ---------------------------------------------------------------------------------------------
# Charts

@pytest.fixture(scope="module")
def result():
    m = support.Market()
    original = dv.korvane
    dv.korvane = m.client()
    try:
        factor = support.factor_frame(m, signal=1.0)
        m.close["BM"] = m.close.mean(axis=1)
        return dv.factor_analysis(factor, m, 5, end_date=m.dates[-1], benchmark="BM")
    finally:
        dv.korvane = original


@pytest.fixture
def shown(monkeypatch):
    import bokeh.plotting
    calls = []
    monkeypatch.setattr(bokeh.plotting, "show", lambda obj, **kw: calls.append((obj, kw)))
    yield calls
    from bokeh.io import reset_output
    reset_output()


def _titles(obj):
    from bokeh.models import Plot
    return [p.title.text for p in obj.select({"type": Plot})]


TITLES = ["IC 变化图", "IC 衰减率", "IC 行业分布", "分组累积收益", "分组换手率"]


@pytest.mark.parametrize("mode, kw, shows, layout", [
    ("split", {"ncols": 3}, 5, None), ("column", {}, 1, "Column"), ("grid", {}, 1, "GridPlot"),
    ("grid", {"ncols": 3, "sizing_mode": "fixed"}, 1, "GridPlot")])
def test_draw(result, shown, mode, kw, shows, layout):
    assert result.show(mode=mode, **kw) is None
    assert len(shown) == shows
    if layout:
        obj = shown[0][0]
        assert type(obj).__name__ == layout and sorted(_titles(obj)) == sorted(TITLES)
        if layout == "Column":
            assert [c.title.text for c in obj.children] == TITLES
        assert obj.sizing_mode == kw.get("sizing_mode", "stretch_both")
        if layout == "GridPlot":
            assert max(col for _, _, col in obj.children) + 1 == kw.get("ncols", 2)
    else:
        assert [_titles(o)[0] for o, _ in shown] == TITLES


@pytest.mark.parametrize("call, message", [
    (lambda r: r.draw("Column"), "Invalid mode Column, support [split/column/grid] only."),
    (lambda r: dv.draw_vostrem(r, None), "Invalid mode None, support [split/column/grid] only."),
    (lambda r: r.save_figs(mode="pdf", filetype="png"), "Invalid mode pdf, support [split/column/grid] only."),
    (lambda r: r.save_figs(filetype="png"), "Invalid filetype png, support [html] only."),
    (lambda r: r.save_figs(filetype="HTML"), "Invalid filetype HTML, support [html] only."),
])
def test_chart_option_errors(result, call, message):
    with pytest.raises(InvalidArgument) as e:
        call(result)
    assert str(e.value) == message


@pytest.mark.parametrize("mode, to, files", [
    ("split", "factor_analysis", ["factor_analysis" + k + ".html" for k in
                                  ("_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns",
                                   "_quantile_turnover")]),
    ("split", "result.html", ["result_ic.html", "result_ic_decay.html", "result_ic_industry_distribute.html",
                              "result_quantile_factor_returns.html", "result_quantile_turnover.html"]),
    ("column", "result.HTML", ["result.HTML.html"]),
    ("column", "report.htm", ["report.htm.html"]),
    ("grid", "a.html.html", ["a.html.html"]),
])
def test_save_file_names(result, tmp_path, monkeypatch, mode, to, files):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("BOKEH_RESOURCES", "inline")
    result.save_figs(mode=mode, to=to)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(files)


def test_no_benchmark_line_without_benchmark(market, shown):
    from bokeh.models import GlyphRenderer, Plot
    r = run(market)
    r.show("split")
    returns_chart = shown[3][0]
    assert len(returns_chart.select({"type": GlyphRenderer})) == 5


SPLIT_SUFFIXES = ["_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns", "_quantile_turnover"]


@pytest.mark.parametrize("mode, pages", [
    ("column", [("report", TITLES)]), ("grid", [("report", None)]),
    ("split", [("report" + suffix, [title]) for suffix, title in zip(SPLIT_SUFFIXES, TITLES)])])
def test_saved_report_draws_offline(result, tmp_path, monkeypatch, mode, pages):
    test_browser = pytest.importorskip("test_browser")
    if test_browser.CHROMIUM is None:
        pytest.skip("headless Chromium is not installed")
    monkeypatch.delenv("BOKEH_RESOURCES", raising=False)  # the default: BokehJS goes into the page
    result.save_figs(mode=mode, to=str(tmp_path / "report.html"))
    gen = test_browser.browser.__wrapped__()
    port = next(gen)
    try:
        for stem, titles in pages:
            path = tmp_path / (stem + ".html")
            assert test_browser.remote_sources(path) == []
            plots, errors, title, crops = asyncio.run(test_browser.render(port, path))
            assert errors == []
            assert title == stem  # the page says what it shows
            if titles is None:  # a grid's views come in its own order
                assert sorted(p["title"] for p in plots) == sorted(TITLES)
                titles = [p["title"] for p in plots]
            test_browser.assert_drawn(plots, crops, titles)
    finally:
        gen.close()


# ---------------------------------------------------------------------------------------------
# The synthetic market

def test_planted_signal_on_the_store(korvane_store):
    import korvane
    from zelvanto.analysis.sorvinel import Sorvinel
    al_perf = pytest.importorskip("alphalens.performance")

    ids = korvane.all_instruments("CS").order_book_id.tolist()
    factor = korvane.get_factor(ids, "return_on_equity", "2019-06-01", "2020-12-31")["return_on_equity"]
    factor = factor.unstack("order_book_id")
    r = dv.factor_analysis(factor.copy(), Sorvinel(), 5, ascending=False, winzorization="none",
                           benchmark="000300.XSHG", end_date="20201231")
    assert r.ic_summary["mean"] > 0 and r.ic_summary["t_stat"] > 2

    # alphalens on the same lagged factor and the same forward returns, over the stocks analysed
    lagged = factor.shift(1).reindex(r.ic.index)
    dates = list(r.total_return.index)
    close = Sorvinel.get_close_price(ids, None, dates[-1]).reindex(dates).ffill()
    forward = (close.shift(-1) / close - 1).reindex(r.ic.index)
    data = pd.DataFrame({"5D": forward.stack(), "factor": lagged.stack()}).dropna()
    data.index.names = ["date", "asset"]
    data["factor_quantile"] = 1
    theirs = al_perf.factor_information_coefficient(data)["5D"]
    both = pd.concat([r.ic, theirs], axis=1, keys=["ours", "theirs"]).dropna()
    assert len(both) == len(r.ic)
    # the pools differ only by the stocks the filters remove (ST, suspended, new)
    assert np.corrcoef(both.ours, both.theirs)[0, 1] > 0.9
    assert abs(both.ours.mean() - both.theirs.mean()) < 0.03


def test_draw_outside_a_notebook_writes_a_page_that_draws_offline(result, shown):
    from bokeh.io.state import curstate
    result.draw("column")
    page = curstate().file
    assert page is not None and page.resources.mode == "inline"
    assert page.title == page.filename.rsplit("/", 1)[-1][:-len(".html")]


def test_notebook_output_only_with_the_flag(result, shown, monkeypatch):
    import bokeh.io
    calls = []
    monkeypatch.setattr(bokeh.io, "output_notebook", lambda *a, **k: calls.append(a))
    result.draw("split")
    assert calls == []
    monkeypatch.setattr(dv, "USE_JUPYTER_NOTEBOOK", True)
    result.draw()
    assert calls == [()] and len(shown) == 6


@pytest.mark.filterwarnings("ignore:.*encountered in:RuntimeWarning")  # statistics of one IC
def test_single_date_result_draws(monkeypatch, shown):
    m, factor = _two_stock_market(monkeypatch, [10, 10, 12], 3)
    r = dv.factor_analysis(factor, m, 1, quantile=2, end_date=m.dates[-1])
    assert r.quantile_turnover.shape == (0, 0)
    r.show("grid")
    assert len(shown) == 1


def test_returns_from_the_built_in_source(korvane_store):
    import korvane
    dates = pd.DatetimeIndex(korvane.get_trading_dates("2020-03-02", "2020-03-10"))
    out = dv.load_returns_v2("000001.XSHE", None, dates[-1], dates)
    close = korvane.get_price(["000001.XSHE"], dates[0], dates[-1], fields="close", adjust_type="post",
                              expect_df=True)["close"].unstack("order_book_id").reindex(dates).ffill()
    expected = (close.shift(-1) / close - 1).fillna(0.0)
    np.testing.assert_allclose(out["000001.XSHE"].to_numpy(), expected["000001.XSHE"].to_numpy(), rtol=1e-12)


# ---------------------------------------------------------------------------------------------
# The package's own data source read once per run, against the source asked date by date


@pytest.fixture
def store_factor(korvane_store):
    import korvane

    ids = korvane.all_instruments("CS").order_book_id.tolist()
    factor = korvane.get_factor(ids, "return_on_equity", "2019-06-01", "2020-12-31")["return_on_equity"]
    return factor.unstack("order_book_id")


@pytest.mark.parametrize("options", [
    dict(),
    dict(winzorization="std", neutralization="industry", include_st=True),
    dict(winzorization="percentile", normalization=False, rank_ic=False, ascending=True),
    dict(winzorization="none", include_new=True, quantile=3),
    dict(universe="000300.XSHG", neutralization="industry"),
    dict(neutralization="market", interval=2, frequency="W"),  # preprocessing through the functions
])
def test_own_store_read_once_gives_the_date_by_date_result(store_factor, options, monkeypatch, caplog):
    import types

    import korvane
    from zelvanto.analysis.sorvinel import Sorvinel

    class DateByDate(Sorvinel):
        pass

    # the date-by-date run also gets a client of its own, so its stock list goes through the frame steps
    client = types.SimpleNamespace(all_instruments=korvane.all_instruments,
                                   get_previous_trading_date=korvane.get_previous_trading_date,
                                   get_trading_dates=korvane.get_trading_dates)
    kw = dict(dict(ascending=False, end_date="20201231", benchmark="000300.XSHG"), **options)
    interval = kw.pop("interval", 5)
    # dates without values, dates whose values are all outside the pool (an unknown id), dates
    # with a single valued stock
    frame = store_factor.copy()
    frame["NOPE.XSHE"] = np.nan
    frame.iloc[:40] = np.nan
    frame.iloc[40:50] = np.nan
    frame.iloc[40:45, -1] = 1.0
    frame.iloc[45:50, 0] = 1.0
    caplog.set_level(logging.INFO)
    fast = dv.factor_analysis(frame.copy(), Sorvinel(), interval, **kw)
    fast_log = [(r.levelno, r.getMessage()) for r in caplog.records]
    caplog.clear()
    monkeypatch.setattr(dv, "korvane", client)
    general = dv.factor_analysis(frame.copy(), DateByDate(), interval, **kw)
    assert len(fast.ic) > 10
    assert_same_result(fast, general)
    # the same warnings in the same order: dates worked out side by side are still reported in date order
    assert fast_log == [(r.levelno, r.getMessage()) for r in caplog.records]
    assert any("因子值缺失" in message for _, message in fast_log)
    assert any("can not cut" in message for _, message in fast_log)


@pytest.mark.parametrize("rank_ic", [True, False])
def test_ic_summary_of_the_run_matches_the_function(store_factor, monkeypatch, rank_ic):
    from zelvanto.analysis.sorvinel import Sorvinel

    frame = store_factor.copy()
    frame.iloc[60:70, 3:] = 0.0  # constant cross-sections: dates whose IC is NaN
    own = dv.factor_analysis(frame.copy(), Sorvinel(), 5, rank_ic=rank_ic, end_date="20201231")
    assert own.ic.isna().any() and own.ic.notna().sum() > 10
    calls = []
    builtin = dv.ic_summary
    monkeypatch.setattr(dv, "ic_summary", lambda ic, p: calls.append(len(ic)) or builtin(ic, p))
    through = dv.factor_analysis(frame.copy(), Sorvinel(), 5, rank_ic=rank_ic, end_date="20201231")
    assert calls == [len(own.ic)]
    assert_same_summary(own.ic_summary, through.ic_summary)


def test_run_summary_works_out_scipy_figures_until_a_stand_in(store_factor, monkeypatch):
    from zelvanto.analysis.sorvinel import Sorvinel

    def analyse():
        return dv.factor_analysis(store_factor.copy(), Sorvinel(), 5, end_date="20201231")

    before = dv._road_counts()["scipy statistics"]
    own = analyse()
    assert dv._road_counts()["scipy statistics"] == before + 1
    assert own.ic_summary["kurtosis"] == pytest.approx(stats.kurtosis(own.ic), rel=1e-12)
    calls = []
    monkeypatch.setattr(stats, "kurtosis", lambda a, *args, **kw: calls.append(len(a)) or 7.0)
    other = analyse()
    assert calls == [len(own.ic)] and other.ic_summary["kurtosis"] == 7.0
    assert dv._road_counts()["scipy statistics"] == before + 1
    assert other.ic_summary["skew"] == pytest.approx(own.ic_summary["skew"], rel=1e-12)


def test_rebound_names_and_subclassed_sources_are_called(store_factor, monkeypatch):
    from zelvanto.analysis.sorvinel import Sorvinel

    calls = []
    builtin_normalize = dv.normalize
    monkeypatch.setattr(dv, "normalize", lambda data: calls.append("normalize") or builtin_normalize(data))
    r = dv.factor_analysis(store_factor.copy(), Sorvinel(), 5, end_date="20201231")
    assert calls.count("normalize") == len(r.ic)

    class Counting(Sorvinel):
        def get_industry_tag(self, order_book_ids, date):
            calls.append("industry")
            return super().get_industry_tag(order_book_ids, date)

    calls.clear()
    r = dv.factor_analysis(store_factor.copy(), Counting(), 5, end_date="20201231")
    assert calls.count("industry") >= len(r.ic) > 0


@pytest.mark.parametrize("level, formatted", [(logging.WARNING, False), (logging.INFO, True)])
def test_factor_frame_is_formatted_only_for_an_emitted_opening_line(store_factor, monkeypatch, caplog, level,
                                                                   formatted):
    from zelvanto.analysis.sorvinel import Sorvinel

    shown = []
    original = pd.DataFrame.__repr__
    monkeypatch.setattr(pd.DataFrame, "__repr__", lambda self: shown.append(1) or original(self))
    caplog.set_level(level)
    dv.factor_analysis(store_factor.copy(), Sorvinel(), 5, end_date="20201231")
    assert bool(shown) is formatted
    assert any(r.getMessage().startswith("Begin factor analysis") for r in caplog.records) is formatted
