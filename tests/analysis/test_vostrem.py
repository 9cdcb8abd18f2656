import inspect
import os

import bokeh.resources
import numpy as np
import pandas as pd
import pytest
from bokeh.models import DatetimeTickFormatter, HoverTool
from bokeh.palettes import Category20_20
from scipy import stats

import zelvanto.analysis.vostrem as vostrem
from zelvanto.analysis.vostrem import (
    BaseResult,
    ColorGenerator,
    FactorReturnVostrem,
    ICVostrem,
    QuantileReturnVostrem,
)

DATES = pd.date_range("2021-01-04", periods=6, freq="B")


@pytest.fixture
def recorder(monkeypatch):
    """Replace the chart builders and bokeh's output calls by recorders of their calls."""
    calls = []

    def stub(name):
        def builder(*args, **kwargs):
            calls.append((name, args, kwargs))
            return name
        return builder

    for name in ("ic_series", "ic_industry_distribute", "ic_decay", "quantile_turnover",
                 "quantile_factor_returns", "output_file", "output_notebook"):
        monkeypatch.setattr(vostrem, name, stub(name))
    monkeypatch.setattr(vostrem.plotting, "show", stub("show"))
    monkeypatch.setattr(vostrem.layouts, "column", lambda *a, **k: calls.append(("column", a, k)) or "layout")
    return calls


def titles(calls):
    return [(name, kwargs.get("title")) for name, _, kwargs in calls]


# ----------------------------------------------------------------------------------------------
# module frame, docs and signatures

def test_module_frame():
    assert vostrem.__all__ == ["ICVostrem", "QuantileReturnVostrem", "FactorReturnVostrem"]
    assert vostrem.__doc__ is None
    assert vostrem.USE_JUPYTER_NOTEBOOK is False
    assert vostrem.stats is stats
    for name in ("TOOLS", "Category20_20", "HoverTool", "DatetimeTickFormatter", "pd", "np", "ic_series"):
        assert hasattr(vostrem, name)
    for cls in (ICVostrem, QuantileReturnVostrem, FactorReturnVostrem):
        assert cls.__bases__ == (BaseResult,) and cls.__module__ == "zelvanto.analysis.vostrem"
    namespace = {}
    exec("from zelvanto.analysis.vostrem import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(vostrem.__all__)


@pytest.mark.parametrize("obj, doc", [
    (ColorGenerator, " 颜色生成器 "),
    (ColorGenerator.nxt_color, None),
    (BaseResult, None),
    (BaseResult._set_fig_name, " 设置图像名称，初始化时进行设置，名称为管线步骤名称 "),
    (BaseResult.new_figure, " 生成统一figure "),
    (BaseResult._figs, " 由子类继承，生成需要渲染展示的图像列表 "),
    (BaseResult.show, " 图像展示 "),
    (ICVostrem, " IC检验结果 "),
    (ICVostrem.__init__, None),
    (ICVostrem.rolling, "rolling ic"),
    (ICVostrem.summary, " ic summary "),
    (ICVostrem._figs, " 绘制结果 "),
    (QuantileReturnVostrem, " 分组收益率检验结果 "),
    (QuantileReturnVostrem._fig_top_minus_bottom_returns, None),
    (QuantileReturnVostrem._figs, " 绘制结果 "),
    (FactorReturnVostrem, " 因子收益率检验结果 "),
    (FactorReturnVostrem.max_drawdown, " 计算最大回撤 "),
    (FactorReturnVostrem.std, " 波动率 "),
    (FactorReturnVostrem._figs, " 绘制因子检验收益率曲线 "),
])
def test_docs(obj, doc):
    assert obj.__doc__ == doc


@pytest.mark.parametrize("func, text", [
    (ICVostrem.__init__, "(self, ic, ic_p_value, ic_decay, ic_industry_distribute, name)"),
    (ICVostrem.rolling, "(self, window=12)"),
    (ICVostrem._figs, "(self, rolling=None)"),
    (QuantileReturnVostrem.__init__, "(self, quantile_turnover=None, quantile_returns=None, quantile_detail=None, "
                                     "benchmark_return=None, top_minus_bottom_returns=None, name=None)"),
    (FactorReturnVostrem.__init__, "(self, factor_returns=None, name=None)"),
    (FactorReturnVostrem.std, "(self, ddof=1)"),
    (BaseResult.show, "(self, *args, **kwargs)"),
    (BaseResult.new_figure, "(**kwargs)"),
])
def test_signatures(func, text):
    assert str(inspect.signature(func)) == text


def test_call_shape_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'name'"):
        ICVostrem(None, None, None, None)
    with pytest.raises(TypeError):
        FactorReturnVostrem(pd.DataFrame()).show(1)


# ----------------------------------------------------------------------------------------------
# ColorGenerator, fig_name, new_figure, show

def test_color_generator_walks_the_palette_then_cycles():
    gen = ColorGenerator()
    assert gen.idx == 0
    colors = [gen.nxt_color() for _ in range(22)]
    assert colors[:20] == list(Category20_20)
    assert colors[20:] == list(Category20_20[:2])
    assert gen.idx == 22


def test_fig_name():
    first = ICVostrem(None, None, None, None, "IC")
    assert first.fig_name == "IC.html"
    assert QuantileReturnVostrem().fig_name == "None.html"
    assert FactorReturnVostrem(name=5).fig_name == "5.html"
    bare = BaseResult()
    assert bare.fig_name == "Vostrem.html" == BaseResult.fig_name
    bare._set_fig_name("x")
    assert bare.fig_name == "x.html" and BaseResult.fig_name == "Vostrem.html"


def _style(fig):
    return (fig.xgrid[0].grid_line_color, fig.ygrid[0].grid_line_color, fig.background_fill_color,
            fig.title.text_font_size)


def test_new_figure_defaults():
    fig = BaseResult.new_figure()
    assert (fig.width, fig.height, fig.sizing_mode) == (600, 300, "scale_width")
    assert _style(fig) == ("white", "white", "#EFE8E2", "12pt")
    assert len(fig.select(type=HoverTool)) == 1
    formatter = fig.xaxis[0].formatter
    assert isinstance(formatter, DatetimeTickFormatter) and formatter.months == "%Y-%m"


@pytest.mark.parametrize("kwargs, size", [
    (dict(plot_width=900, title="T"), (900, 300)),
    (dict(width=700, plot_height=200, title="T"), (700, 200)),
])
def test_new_figure_overrides(kwargs, size):
    fig = BaseResult().new_figure(**kwargs)
    assert (fig.width, fig.height) == size
    assert fig.title.text == "T"
    assert _style(fig) == ("white", "white", "#EFE8E2", "12pt")


def test_new_figure_linear_axis_keeps_default_formatter():
    fig = BaseResult.new_figure(x_axis_type="linear")
    assert not isinstance(fig.xaxis[0].formatter, DatetimeTickFormatter)
    assert _style(fig) == ("white", "white", "#EFE8E2", "12pt")


def test_new_figure_passes_bokeh_errors():
    with pytest.raises(AttributeError):
        BaseResult.new_figure(no_such_keyword=1)


def test_show_without_figures_makes_no_output(recorder):
    assert BaseResult().show(1, a=2) is None
    assert recorder == []


@pytest.mark.parametrize("notebook, expected", [
    # BokehJS goes into the page or the notebook (no CDN); the page is titled after the step
    (False, ("output_file", ("IC.html",), {"title": "IC", "mode": "inline"})),
    (True, ("output_notebook", (), {"resources": bokeh.resources.INLINE}))])
def test_show_target(recorder, monkeypatch, notebook, expected):
    monkeypatch.setattr(vostrem, "USE_JUPYTER_NOTEBOOK", notebook)
    ic = pd.DataFrame({"P_1": [0.1, 0.2]}, index=DATES[:2])
    assert ICVostrem(ic, ic, None, None, "IC").show(rolling=5) is None
    assert recorder[0][2] == {"title": "IC 变化图 - P_1", "rolling": 5}
    assert recorder[1] == expected
    assert recorder[2] == ("column", (["ic_series"],), {"sizing_mode": "stretch_both"})
    assert recorder[3] == ("show", ("layout",), {})


# ----------------------------------------------------------------------------------------------
# ICVostrem

@pytest.fixture
def ic_tables():
    ic = pd.DataFrame({
        "P_1": [0.05, 0.0, -0.03, np.nan, 0.08, -0.01],
        "P_5": [0.02, 0.04, -0.02, 0.01, 0.06, -0.05],
    }, index=DATES)
    p = pd.DataFrame({
        "P_1": [0.001, 0.002, 0.5, 0.001, np.nan, 0.004],
        "P_5": [0.2, 0.003, 0.009, 0.0001, np.nan, 0.02],
    }, index=DATES)
    return ic, p


def expected_summary(ic, p):
    kept = ic.dropna()
    rows = {}
    for col in ic.columns:
        x = kept[col].to_numpy()
        n = len(x)
        t = stats.ttest_1samp(x, 0)
        pk = p[col].reindex(kept.index)
        rows[col] = {
            "mean": x.mean(), "std": x.std(ddof=1),
            "positive": float((x >= 0).sum()), "negative": float((x < 0).sum()),
            "significance": float((p[col] < 0.01).sum()) / len(p),
            "sig_positive": float(((x > 0) & (pk < 0.01).to_numpy()).sum()) / n if n else np.nan,
            "sig_negative": float(((x < 0) & (pk < 0.01).to_numpy()).sum()) / n if n else np.nan,
            "t_stat": t.statistic, "p_value": t.pvalue,
            "skew": stats.skew(x), "kurtosis": stats.kurtosis(x),
            "ir": x.mean() / x.std(ddof=1),
        }
    return pd.DataFrame(rows)


ROWS = ["mean", "std", "positive", "negative", "significance", "sig_positive", "sig_negative",
        "t_stat", "p_value", "skew", "kurtosis", "ir"]


def test_summary_against_scipy_and_pandas(ic_tables):
    ic, p = ic_tables
    summary = ICVostrem(ic, p, None, None, "IC").summary()
    assert list(summary.index) == ROWS
    assert list(summary.columns) == ["P_1", "P_5"]
    assert (summary.dtypes == "float64").all()
    pd.testing.assert_frame_equal(summary, expected_summary(ic, p), rtol=1e-10, check_names=False)
    # checked by hand: the zero IC counts as positive, never as significant; the NaN row
    # leaves both periods; the NaN p-value stays in the denominator of "significance"
    assert summary.loc["positive", "P_1"] == 3 and summary.loc["negative", "P_1"] == 2
    assert summary.loc["sig_positive", "P_1"] == pytest.approx(1 / 5)
    assert summary.loc["sig_negative", "P_1"] == pytest.approx(1 / 5)
    assert summary.loc["significance", "P_1"] == pytest.approx(4 / 6)
    assert summary.loc["positive", "P_5"] + summary.loc["negative", "P_5"] == 5
    assert summary.loc["t_stat"].to_numpy() == pytest.approx(
        (summary.loc["ir"] * np.sqrt(5)).to_numpy(), rel=1e-12)


def test_summary_random_tables_against_scipy():
    rng = np.random.default_rng(7)
    index = pd.date_range("2020-01-01", periods=300)
    ic = pd.DataFrame(rng.normal(0.02, 0.1, (300, 3)), index=index, columns=["P_1", "P_3", "P_10"])
    ic.iloc[rng.choice(300, 20, replace=False), 1] = np.nan
    p = pd.DataFrame(rng.uniform(0, 0.05, (300, 3)), index=index, columns=ic.columns)
    p.iloc[rng.choice(300, 15, replace=False), 2] = np.nan
    summary = ICVostrem(ic, p, None, None, None).summary()
    pd.testing.assert_frame_equal(summary, expected_summary(ic, p), rtol=1e-9, check_names=False)


def test_summary_p_values_on_other_dates_never_count(ic_tables):
    # the p-value table lacks a kept date: that date is not significant on either side
    ic, p = ic_tables
    summary = ICVostrem(ic, p.drop(DATES[0]), None, None, None).summary()
    assert summary.loc["sig_positive", "P_1"] == 0.0
    assert summary.loc["significance", "P_1"] == pytest.approx(3 / 5)


def test_summary_period_without_p_values():
    ic = pd.DataFrame({"P_1": [0.1, 0.2, -0.1], "P_2": [0.2, 0.1, 0.3]}, index=DATES[:3])
    p = pd.DataFrame({"P_1": [0.001, 0.5, 0.001]}, index=DATES[:3])
    summary = ICVostrem(ic, p, None, None, None).summary()
    assert np.isnan(summary.loc["significance", "P_2"])
    assert summary.loc["sig_positive", "P_2"] == 0.0
    assert summary.loc["significance", "P_1"] == pytest.approx(2 / 3)


def test_summary_without_complete_rows():
    ic = pd.DataFrame({"P_1": [np.nan, 0.1], "P_2": [0.2, np.nan]}, index=DATES[:2])
    p = pd.DataFrame({"P_1": [0.001, 0.5], "P_2": [np.nan, 0.001]}, index=DATES[:2])
    summary = ICVostrem(ic, p, None, None, None).summary()
    assert summary.loc["positive"].tolist() == [0.0, 0.0]
    assert summary.loc["negative"].tolist() == [0.0, 0.0]
    assert summary.loc["significance"].tolist() == [0.5, 0.5]
    rest = ["mean", "std", "sig_positive", "sig_negative", "t_stat", "p_value", "skew", "kurtosis", "ir"]
    assert summary.loc[rest].isna().all().all()


def test_summary_is_computed_once(ic_tables):
    ic, p = ic_tables
    result = ICVostrem(ic, p, None, None, None)
    first = result.summary()
    result.ic = ic * 2
    assert result.summary() is first


def test_summary_failure_stores_nothing():
    result = ICVostrem(pd.DataFrame({"P_1": ["a", "b"]}), pd.DataFrame({"P_1": [0.1, 0.2]}), None, None, None)
    with pytest.raises(ValueError):
        result.summary()
    assert result._ic_summary is None


@pytest.mark.parametrize("window", [3, 12])
def test_rolling(ic_tables, window):
    ic, p = ic_tables
    result = ICVostrem(ic, p, None, None, None)
    got = result.rolling(window) if window != 12 else result.rolling()
    pd.testing.assert_frame_equal(got, ic.rolling(window).mean())
    if window == 12:
        assert got.isna().all().all()


@pytest.fixture
def decay_and_industry(ic_tables):
    ic, _ = ic_tables
    decay = pd.concat([ic.assign(decay=lag).set_index("decay", append=True) for lag in range(3)]).sort_index()
    industry = pd.DataFrame({"P_1": [0.1, -0.2], "P_5": [0.3, 0.0]}, index=["银行", "电子"])
    return decay, industry


@pytest.mark.parametrize("with_industry, with_decay", [(False, False), (True, False), (False, True), (True, True)])
def test_ic_figures(recorder, ic_tables, decay_and_industry, with_industry, with_decay):
    ic, p = ic_tables
    decay, industry = decay_and_industry
    result = ICVostrem(ic, p, decay if with_decay else None, industry if with_industry else None, "IC")
    figs = result._figs()
    expected = []
    for period in ("P_1", "P_5"):
        expected.append(("ic_series", "IC 变化图 - " + period))
        if with_industry:
            expected.append(("ic_industry_distribute", "IC行业分布 - " + period))
        if with_decay:
            expected.append(("ic_decay", "IC衰减率 - " + period))
    assert titles(recorder) == expected
    assert figs == [name for name, _ in expected]
    for name, args, kwargs in recorder:
        assert len(args) == 1
        if name == "ic_series":
            assert kwargs["rolling"] is None
        if name == "ic_decay":
            period = kwargs["title"][-3:]
            pd.testing.assert_series_equal(args[0], decay[period].groupby(level="decay").mean())


def test_ic_show_passes_rolling_to_the_series_only(recorder, ic_tables, decay_and_industry):
    ic, p = ic_tables
    decay, industry = decay_and_industry
    ICVostrem(ic, p, decay, industry, "IC").show(rolling=5)
    for name, _, kwargs in recorder:
        if name == "ic_series":
            assert kwargs["rolling"] == 5
        elif name in ("ic_decay", "ic_industry_distribute"):
            assert "rolling" not in kwargs


# ----------------------------------------------------------------------------------------------
# QuantileReturnVostrem

def quantile_tables(groups=10, periods=("P_1", "P_5"), dates=DATES):
    tags = ["q{}".format(i) for i in range(1, groups + 1)]
    # stored in text order (q1, q10, q2, ...) to show the numeric ordering
    index = pd.MultiIndex.from_product([sorted(tags), dates], names=["tag", "datetime"])
    rng = np.random.default_rng(1)
    turnover = pd.DataFrame(rng.uniform(0, 1, (len(index), len(periods))), index=index, columns=list(periods))
    returns = pd.DataFrame(rng.normal(0, 0.1, (len(index), len(periods))), index=index, columns=list(periods))
    tmb = pd.DataFrame(rng.normal(0, 0.1, (len(dates), len(periods))),
                       index=pd.Index(dates, name="datetime"), columns=list(periods))
    return turnover, returns, tmb


def test_quantile_figures_in_group_order(recorder):
    turnover, returns, tmb = quantile_tables()
    bench = pd.Series(np.linspace(0, 0.05, len(DATES)), index=DATES, name="000300.XSHG")
    result = QuantileReturnVostrem(turnover, returns, "detail", bench, tmb, "Q")
    figs = result._figs()
    assert len(figs) == 5
    assert titles(recorder) == [
        ("quantile_turnover", "分组换手率 - P_1"), ("quantile_factor_returns", "分组累积收益分析 - P_1"),
        ("quantile_turnover", "分组换手率 - P_5"), ("quantile_factor_returns", "分组累积收益分析 - P_5")]
    tags = ["q{}".format(i) for i in range(1, 11)]
    for name, args, kwargs in recorder:
        table = args[0]
        assert list(table.index) == tags and table.index.name == "tag"
        assert list(table.columns) == list(DATES)
        source = turnover if name == "quantile_turnover" else returns
        period = kwargs["title"].rsplit(" ", 1)[1]
        assert table.loc["q10", DATES[2]] == source.loc[("q10", DATES[2]), period]
        if name == "quantile_factor_returns":
            assert kwargs["benchmark"] is bench


def test_quantile_figure_counts_and_missing_tags(recorder):
    turnover, returns, tmb = quantile_tables(groups=3, periods=("P_1",))
    returns = returns.drop("q2", level="tag")
    returns.loc[("q9", DATES[0]), "P_1"] = 0.5  # only in the returns: not drawn
    result = QuantileReturnVostrem(turnover, returns, None, None, tmb, None)
    assert len(result._figs()) == 3
    _, args, kwargs = recorder[1]
    assert kwargs["benchmark"] is None
    assert list(args[0].index) == ["q1", "q2", "q3"]
    assert args[0].loc["q2"].isna().all()
    recorder.clear()
    empty = QuantileReturnVostrem(turnover, returns[[]], None, None, tmb, None)
    assert len(empty._figs()) == 1 and recorder == []


def test_quantile_bad_tag_fails():
    turnover, returns, tmb = quantile_tables(groups=2, periods=("P_1",))
    turnover = turnover.rename(index={"q2": "qx"}, level="tag")
    with pytest.raises(ValueError):
        QuantileReturnVostrem(turnover, returns, None, None, tmb, None)._figs()


def line_summary(fig):
    lines = [r.glyph for r in fig.renderers]
    hover = fig.select_one(HoverTool)
    return ([(g.y, g.line_color, g.line_width) for g in lines],
            [item.label["value"] for item in fig.legend[0].items],
            list(hover.tooltips), dict(hover.formatters))


# A zoned result draws the dates the naive one draws, as the other date charts of a result do
# (bokeh alone would draw a zoned label at its UTC moment: 16:00 the day before for Shanghai).
@pytest.mark.parametrize("zone", [None, "Asia/Shanghai", "Asia/Tokyo"])
@pytest.mark.parametrize("make", [
    lambda tmb: QuantileReturnVostrem(top_minus_bottom_returns=tmb)._fig_top_minus_bottom_returns(),
    lambda tmb: FactorReturnVostrem(tmb)._figs()[0],
])
def test_line_charts(make, zone):
    _, _, tmb = quantile_tables()
    given = tmb if zone is None else tmb.tz_localize(zone)
    fig = make(given)
    drawn = {pd.DatetimeIndex(r.data_source.data["datetime"]).as_unit("ns").equals(DATES.as_unit("ns"))
             for r in fig.renderers}
    assert drawn == {True}
    lines, legend, tooltips, formatters = line_summary(fig)
    assert lines == [("P_1", Category20_20[0], 2), ("P_5", Category20_20[1], 2)]
    assert legend == ["P_1", "P_5"]
    assert tooltips == [("日期", "@datetime{%Y-%m-%d}"), ("P_1", "@P_1{0.0000}"), ("P_5", "@P_5{0.0000}")]
    assert formatters == {"@datetime": "datetime"}
    assert fig.legend[0].location == "top_left" and fig.legend[0].background_fill_alpha == 0.4
    assert fig.title.text in ("分组多空收益率", "因子收益率")
    assert line_summary(make(tmb)) == (lines, legend, tooltips, formatters)  # same colours again


def test_line_chart_needs_string_labels():
    tmb = pd.DataFrame({1: [0.1, 0.2]}, index=pd.Index(DATES[:2], name="datetime"))
    with pytest.raises((TypeError, ValueError)):  # bokeh refuses the column name first
        FactorReturnVostrem(tmb)._figs()


# ----------------------------------------------------------------------------------------------
# FactorReturnVostrem: drawdown and volatility of cumulative return curves

def reference_mdd(c):
    wealth = 1 + pd.Series(c, dtype="float64")
    if wealth.isna().all():
        return np.nan
    peak = wealth.cummax().clip(lower=1.0)  # from the starting wealth 1; pandas skips missing values
    return ((peak - wealth) / peak).max()


@pytest.mark.parametrize("cumulative, expected", [
    ([0.0, 0.1, 0.2, 0.5], 0.0),                  # rising
    ([0.0, 0.0, 0.0], 0.0),
    ([0.1, -0.45, -0.34], 0.5),                   # wealth 1.1, 0.55, 0.66
    ([0.1, -0.45, 0.375], 0.5),                   # new peak in the last row
    ([0.2, -1.0, -1.0], 1.0),                     # falling to zero
    ([0.1, np.nan, -0.45], 0.5),                  # a gap does not freeze the peak
    ([np.nan, 0.1, -0.45], 0.5),
    ([0.5, np.nan, np.nan], 0.0),
    ([-0.2, -0.3], 0.3),                          # a loss on the first date counts from wealth 1
    ([-0.2, 0.1], 0.2),
    ([np.nan, -0.25], 0.25),
    ([np.nan, np.nan], np.nan),                   # nothing to measure
    ([], np.nan),
])
def test_max_drawdown_cases(cumulative, expected):
    frame = pd.DataFrame({"P_1": cumulative}, dtype="float64")
    mdd = FactorReturnVostrem(frame).max_drawdown()
    assert list(mdd.index) == ["P_1"] and mdd.dtype == "float64"
    if np.isnan(expected):
        assert np.isnan(mdd["P_1"])
    else:
        assert mdd["P_1"] == pytest.approx(expected, abs=1e-12)


def test_max_drawdown_random_curves_against_pandas():
    rng = np.random.default_rng(3)
    daily = pd.DataFrame(rng.normal(0, 0.02, (250, 4)), columns=["P_1", "P_2", "P_5", "P_10"])
    daily.iloc[:20, 1] = -0.01  # a curve that starts with losses
    cumulative = (1 + daily).cumprod() - 1
    cumulative.iloc[rng.choice(250, 30, replace=False), 2] = np.nan
    mdd = FactorReturnVostrem(cumulative).max_drawdown()
    expected = cumulative.apply(reference_mdd)
    pd.testing.assert_series_equal(mdd, expected, rtol=1e-12)


def test_max_drawdown_is_kept(monkeypatch):
    frame = pd.DataFrame({"P_1": [0.1, -0.45]})
    result = FactorReturnVostrem(frame, "F")
    first = result.max_drawdown()
    result.factor_returns = pd.DataFrame({"P_1": [0.0, 0.0]})
    assert result.max_drawdown() is first
    assert result.std()["P_1"] == 0.0  # std reads the new table


def test_max_drawdown_failure_stores_nothing():
    result = FactorReturnVostrem(None)
    with pytest.raises(AttributeError):
        result.max_drawdown()
    assert result._mdd is None
    bad = FactorReturnVostrem(pd.DataFrame({"P_1": ["x", "y"]}))
    with pytest.raises(ValueError):
        bad.max_drawdown()


@pytest.mark.parametrize("ddof", [0, 1, 2])
def test_std_of_recovered_daily_returns(ddof):
    rng = np.random.default_rng(5)
    daily = pd.DataFrame(rng.normal(0, 0.02, (60, 2)), columns=["P_1", "P_5"])
    cumulative = (1 + daily).cumprod() - 1
    result = FactorReturnVostrem(cumulative)
    got = result.std(ddof) if ddof != 1 else result.std()
    pd.testing.assert_series_equal(got, daily.std(ddof=ddof), rtol=1e-9)


def test_std_edge_cases():
    frame = pd.DataFrame({"one": [0.1, np.nan, np.nan], "gap": [0.1, np.nan, 0.21]})
    std = FactorReturnVostrem(frame).std()
    # "one" keeps a single return; "gap" loses the returns on both sides of the missing value
    assert np.isnan(std["one"]) and np.isnan(std["gap"])
    assert FactorReturnVostrem(frame).std(ddof=0)["one"] == 0.0
    assert FactorReturnVostrem(pd.DataFrame({"P_1": []}, dtype=float)).std().isna().all()


def test_factor_return_readonly_and_strided_tables():
    values = np.array([[0.1, 9.0], [-0.45, 9.0], [-0.34, 9.0]])
    values.setflags(write=False)
    frame = pd.DataFrame(values[:, :1], columns=["P_1"])
    assert FactorReturnVostrem(frame).max_drawdown()["P_1"] == pytest.approx(0.5)


@pytest.fixture
def fresh_output():
    """Leave bokeh's process-wide output target as it was found: later tests start clean."""
    yield
    from bokeh.io import reset_output
    reset_output()


def test_show_writes_the_named_file(tmp_path, monkeypatch, fresh_output):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("BOKEH_BROWSER", "none")
    _, _, tmb = quantile_tables()
    FactorReturnVostrem(tmb, "factor_return").show()
    html = (tmp_path / "factor_return.html").read_text(encoding="utf-8")
    assert "因子收益率" in html or "\\u56e0\\u5b50" in html
    assert not os.path.exists(tmp_path / "Vostrem.html")
