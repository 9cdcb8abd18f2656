import numpy as np
import pandas as pd
import pytest
from bokeh.layouts import column, gridplot
from bokeh.models import GlyphRenderer, HoverTool
from bokeh.palettes import Category20_20

from zelvanto.analysis import plot

DATES = pd.date_range("2021-01-04", periods=30, freq="B")


def glyphs(fig, kind):
    return [r for r in fig.renderers if isinstance(r, GlyphRenderer) and type(r.glyph).__name__ == kind]


def data(renderer, field):
    return np.asarray(renderer.data_source.data[field], dtype="float64")


def test_exports():
    assert plot.TOOLS.count("hover") == 1
    assert list(plot.Category20_20) == list(Category20_20)
    assert plot.pd is pd and plot.np is np
    for name in plot.__all__:
        assert hasattr(plot, name)


@pytest.fixture
def ic():
    rng = np.random.default_rng(2)
    values = rng.normal(0.02, 0.08, len(DATES))
    values[[3, 17]] = np.nan
    return pd.Series(values, index=DATES, name="P_1")


def figures(ic):
    industry = pd.Series([0.05, -0.02, 0.0], index=["银行", "电子", "医药"])
    decay = pd.Series([0.04, 0.03, 0.01], index=pd.Index([0, 1, 2], name="decay"))
    tags = ["q{}".format(i) for i in range(1, 11)]
    rng = np.random.default_rng(4)
    turnover = pd.DataFrame(rng.uniform(0, 1, (10, len(DATES))), index=pd.Index(tags, name="tag"), columns=DATES)
    returns = pd.DataFrame(rng.normal(0, 0.05, (10, len(DATES))).cumsum(axis=1), index=turnover.index,
                           columns=DATES)
    bench = pd.Series(np.linspace(0, 0.1, len(DATES)), index=DATES, name="000300.XSHG")
    return {
        "ic_series": plot.ic_series(ic, title="IC 变化图 - P_1", rolling=5),
        "ic_series_default": plot.ic_series(ic),
        "ic_industry_distribute": plot.ic_industry_distribute(industry, "IC 行业分布"),
        "ic_decay": plot.ic_decay(decay, title="IC衰减率 - P_1"),
        "quantile_turnover": plot.quantile_turnover(turnover, title="分组换手率 - P_1"),
        "quantile_factor_returns": plot.quantile_factor_returns(returns, bench),
        "no_benchmark": plot.quantile_factor_returns(returns, benchmark=None, title="t"),
    }


def test_every_builder_returns_a_figure_with_one_hover(ic):
    figs = figures(ic)
    for name, fig in figs.items():
        hovers = fig.select(type=HoverTool)
        assert len(hovers) == 1, name
        assert hovers[0].tooltips, name
    # the layouts of the one-call analysis accept them
    column(list(figs.values()), sizing_mode="stretch_both")
    gridplot(list(figs.values()), ncols=2, sizing_mode="stretch_both")


def test_ic_series_bars_and_rolling_mean(ic):
    fig = plot.ic_series(ic, title="T", rolling=5)
    assert fig.title.text == "T"
    (bars,) = glyphs(fig, "VBar")
    (line,) = glyphs(fig, "Line")
    np.testing.assert_array_equal(data(bars, "ic"), ic.to_numpy())
    np.testing.assert_allclose(data(line, "ic_rolling"), ic.rolling(5).mean().to_numpy(), equal_nan=True)
    # red for rises, green for falls
    colors = bars.data_source.data["color"]
    assert len({colors[i] for i in np.flatnonzero(ic.to_numpy() > 0)}) == 1
    assert colors[0] != colors[int(np.flatnonzero(ic.to_numpy() < 0)[0])]
    assert bars.glyph.width == pytest.approx(0.8 * 86_400_000)  # 80 % of a day, in ms
    hover = fig.select_one(HoverTool)
    assert hover.tooltips[0] == ("日期", "@datetime{%Y-%m-%d}")
    assert hover.renderers == [bars]


def test_ic_series_default_window_is_twelve(ic):
    (line,) = glyphs(plot.ic_series(ic), "Line")
    np.testing.assert_allclose(data(line, "ic_rolling"), ic.rolling(12).mean().to_numpy(), equal_nan=True)


@pytest.mark.parametrize("n", [0, 1])
def test_ic_series_short_inputs(n):
    fig = plot.ic_series(pd.Series([0.1] * n, index=DATES[:n], dtype="float64"))
    (bars,) = glyphs(fig, "VBar")
    assert len(bars.data_source.data["ic"]) == n


@pytest.mark.parametrize("builder, series, labels", [
    (plot.ic_industry_distribute, pd.Series([0.05, -0.02], index=["银行", "电子"]), ["银行", "电子"]),
    (plot.ic_decay, pd.Series([0.04, 0.03, 0.02, 0.05], index=[1, 2, 3, 0]), ["1", "2", "3", "0"]),
])
def test_category_bars_keep_the_given_order(builder, series, labels):
    fig = builder(series)
    assert list(fig.x_range.factors) == labels
    (bars,) = glyphs(fig, "VBar")
    assert list(bars.data_source.data["category"]) == labels
    np.testing.assert_array_equal(data(bars, "value"), series.to_numpy())


def test_group_lines_follow_the_table_rows():
    tags = ["q1", "q2", "q10"]
    table = pd.DataFrame([[0.1, 0.2], [0.3, np.nan], [0.5, 0.6]], index=tags, columns=DATES[:2])
    fig = plot.quantile_turnover(table, title="T")
    lines = glyphs(fig, "Line")
    assert [r.data_source.data["tag"][0] for r in lines] == tags
    assert [item.label["value"] for item in fig.legend[0].items] == tags
    np.testing.assert_array_equal(data(lines[1], "value"), [0.3, np.nan])
    assert len({r.glyph.line_color for r in lines}) == 3


def test_cumulative_returns_with_and_without_benchmark():
    table = pd.DataFrame([[0.0, 0.1], [0.0, -0.1]], index=["q1", "q2"], columns=DATES[:2])
    bench = pd.Series([0.0, 0.02], index=DATES[:2], name="000300.XSHG")
    with_bench = plot.quantile_factor_returns(table, bench, title="T")
    lines = glyphs(with_bench, "Line")
    assert len(lines) == 3
    assert lines[-1].glyph.line_dash == [6]  # dashed
    assert lines[-1].data_source.data["tag"][0] == "000300.XSHG"
    np.testing.assert_array_equal(data(lines[-1], "value"), bench.to_numpy())
    assert len(glyphs(plot.quantile_factor_returns(table), "Line")) == 2


# ---------------------------------------------------------------------------------------------
# Layout: the five charts of a result side by side in a grid or stacked in a column

def result_figures(ic):
    """The five charts as the one-call analysis draws them: the turnover starts one date later."""
    figs = figures(ic)
    return [figs["ic_series"], figs["ic_decay"], figs["ic_industry_distribute"], figs["quantile_factor_returns"],
            plot.quantile_turnover(pd.DataFrame(0.5, index=["q1", "q2"], columns=DATES[1:]))]


def test_plot_areas_share_their_borders(ic):
    figs = result_figures(ic)
    assert len({(f.min_border_left, f.min_border_right) for f in figs}) == 1
    assert len({f.width for f in figs}) == 1
    # two charts and the grid's toolbar fit a page 1400 pixels wide
    assert 2 * figs[0].width + 2 * 40 <= 1400


def test_legends_stay_off_the_plot_area(ic):
    for fig in result_figures(ic):
        legends = fig.legend
        if legends:
            assert list(fig.center).count(legends[0]) == 0 and legends[0] in fig.above
            assert not fig.right


def test_date_charts_span_the_same_dates(ic):
    ic_fig, _, _, returns_fig, turnover_fig = result_figures(ic)
    spans = {(f.x_range.start, f.x_range.end) for f in (ic_fig, returns_fig, turnover_fig)}
    assert len(spans) == 1
    start, end = spans.pop()
    first, last = (d.value // 1_000_000 for d in (DATES[0], DATES[-1]))
    # half a business day's spacing beyond the first and last date (bars are 0.8 of one)
    assert start == pytest.approx(first - 0.5 * 86_400_000) and end == pytest.approx(last + 0.5 * 86_400_000)
