"""Chart builders for the analysis results (bokeh 3).

Each builder takes one table, returns one bokeh figure and leaves laying out and output to
the caller. Every figure carries exactly one hover tool (from ``TOOLS``), so callers can
fetch it with ``select_one(HoverTool)`` and configure it further.
"""
import importlib
import math

import numpy as np
import pandas as pd
from korvane._dates import market_reading

__all__ = [
    "TOOLS",
    "Category20_20",
    "HoverTool",
    "DatetimeTickFormatter",
    "pd",
    "np",
    "ic_series",
    "ic_industry_distribute",
    "ic_decay",
    "quantile_turnover",
    "quantile_factor_returns",
]

# A string, not tool instances: every figure must get its own hover tool.
TOOLS = "pan,wheel_zoom,box_zoom,reset,save,hover"

_BACKGROUND = "#EFE8E2"
_POSITIVE = "#c0392b"   # A-share convention: red up, green down
_NEGATIVE = "#27ae60"
_LINE = "#2c3e50"
_DATE_TIP = ("日期", "@datetime{%Y-%m-%d}")
_DATE_FORMATTERS = {"@datetime": "datetime"}
# Every chart reserves the same room beside its plot area, for the y axis on the left and for
# nothing on the right (legends go above the plot area), so charts stacked in a column, or in one
# column of a grid, put their plot areas and date axes at the same place.
_BORDER_LEFT = 80
_BORDER_RIGHT = 20
# The size a chart asks for where nothing stretches it (in a notebook cell, say); two charts side
# by side, borders included, fit a page 1400 pixels wide.
_WIDTH = 600
_HEIGHT = 320

# bokeh loads with the first chart, not with this module (importing it takes longer than the
# rest of the analysis package): the builders bind these names on entry, and reading one of them
# as a module attribute binds it then. A name the caller rebinds first is kept.
_BOKEH_NAMES = {
    "ColumnDataSource": "bokeh.models",
    "DatetimeTickFormatter": "bokeh.models",
    "HoverTool": "bokeh.models",
    "NumeralTickFormatter": "bokeh.models",
    "Range1d": "bokeh.models",
    "Span": "bokeh.models",
    "Category10_10": "bokeh.palettes",
    "Category20_20": "bokeh.palettes",
    "figure": "bokeh.plotting",
}


def _load_bokeh():
    namespace = globals()
    for name, module in _BOKEH_NAMES.items():
        if name not in namespace:
            namespace.setdefault(name, getattr(importlib.import_module(module), name))


def __getattr__(name):
    if name not in _BOKEH_NAMES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    _load_bokeh()
    return globals()[name]


def __dir__():
    return list(dict.fromkeys([*globals(), *_BOKEH_NAMES]))


def _new_figure(title, x_axis_type="datetime", **kwargs):
    # Sized by the page, never by the aspect ratio of 600 x 320: each chart takes its cell's width
    # and height, and at least 320 pixels of height. A fixed aspect ratio in a grid that stretches
    # to the window made charts as wide as a tall window's height allowed, beyond the page.
    options = dict(width=_WIDTH, height=_HEIGHT, x_axis_type=x_axis_type, tools=TOOLS,
                   width_policy="max", height_policy="max", min_height=_HEIGHT, title=title,
                   min_border_left=_BORDER_LEFT, min_border_right=_BORDER_RIGHT)
    options.update(kwargs)
    fig = figure(**options)
    fig.xgrid.grid_line_color = "white"
    fig.ygrid.grid_line_color = "white"
    fig.background_fill_color = _BACKGROUND
    fig.title.text_font_size = "12pt"
    if x_axis_type == "datetime":
        fig.xaxis.formatter = DatetimeTickFormatter(months="%Y-%m", days="%m-%d")
    return fig


def _hover(fig, tooltips, formatters=None, renderers=None):
    hover = fig.select_one(HoverTool)
    hover.tooltips = tooltips
    if formatters:
        hover.formatters = formatters
    if renderers is not None:
        hover.renderers = renderers
    return hover


def _dates(index):
    """Date labels as a tz-naive DatetimeIndex (bokeh draws them in UTC), zoned ones on the
    dates the analysis read them as, so every chart of a result draws the same dates. Every
    date chart, the result objects' own included, takes its dates from here."""
    return market_reading(pd.DatetimeIndex(pd.to_datetime(index)))


def _bar_width_ms(dates):
    """80 % of the usual spacing between dates, in milliseconds (bokeh's datetime unit)."""
    if len(dates) < 2:
        return 0.8 * 86_400_000
    steps = np.diff(dates.as_unit("ms").asi8).astype("float64")
    steps = steps[steps > 0]
    return 0.8 * float(np.median(steps)) if len(steps) else 0.8 * 86_400_000


def _date_range(dates, lead=0):
    """The x range of a date chart: its dates with half the usual spacing on either side, and
    ``lead`` more steps before the first, so the date charts of one result span the same dates
    whatever padding bokeh would pick for each."""
    step = _bar_width_ms(dates) / 0.8
    first = float(dates[0].value // 1_000_000)
    last = float(dates[-1].value // 1_000_000)
    return Range1d(first - (lead + 0.5) * step, last + 0.5 * step)


def _values(series):
    return pd.to_numeric(pd.Series(series), errors="coerce").to_numpy(dtype="float64", na_value=np.nan)


def _legend(fig, per_row=6):
    """The legend above the plot area, never over bars or lines, in rows of ``per_row`` entries
    beginning at the left: a legend beside the plot area would narrow it, and charts with and
    without one would no longer line up."""
    if fig.legend:
        legend = fig.legend[0]
        legend.orientation = "horizontal"
        legend.ncols = min(per_row, len(legend.items))
        legend.location = "top_left"
        legend.background_fill_alpha = 0.4
        legend.click_policy = "hide"
        legend.label_text_font_size = "9pt"
        legend.padding = 4
        legend.margin = 2
        fig.add_layout(legend, "above")


def _zero_line(fig):
    fig.add_layout(Span(location=0, dimension="width", line_color="#7f7f7f", line_width=1))


def _palette(n):
    if n <= 10:
        return list(Category10_10[:n])
    return [Category20_20[i % 20] for i in range(n)]


def ic_series(ic, title="IC 变化图", rolling=None):
    """IC per date as bars (red positive, green negative) with its rolling mean as a line.

    ``rolling`` is the window of the rolling mean in dates; None draws the usual 12.
    """
    _load_bokeh()
    ic = pd.Series(ic)
    window = 12 if rolling is None else rolling
    dates = _dates(ic.index)
    values = _values(ic)
    rolled = pd.Series(values).rolling(window).mean().to_numpy()
    source = ColumnDataSource(dict(
        datetime=dates.to_numpy(),
        ic=values,
        ic_rolling=rolled,
        color=np.where(values >= 0, _POSITIVE, _NEGATIVE),
    ))
    fig = _new_figure(title)
    if len(dates):
        fig.x_range = _date_range(dates)
    bars = fig.vbar(x="datetime", top="ic", width=_bar_width_ms(dates), color="color", alpha=0.7,
                    source=source, legend_label="IC")
    fig.line(x="datetime", y="ic_rolling", source=source, color=_LINE, line_width=2,
             legend_label="IC 均值 ({})".format(window))
    _zero_line(fig)
    _hover(fig, [_DATE_TIP, ("IC", "@ic{0.0000}"), ("IC 均值 ({})".format(window), "@ic_rolling{0.0000}")],
           _DATE_FORMATTERS, [bars])
    fig.yaxis.axis_label = "IC"
    fig.yaxis.formatter = NumeralTickFormatter(format="0.00")
    _legend(fig)
    return fig


def _category_bars(data, title, category_label, value_label, rotate=False):
    data = pd.Series(data)
    labels = [str(label) for label in data.index]
    values = _values(data)
    source = ColumnDataSource(dict(
        category=labels,
        value=values,
        color=np.where(values >= 0, _POSITIVE, _NEGATIVE),
    ))
    # Categorical axes need unique factors; repeated labels stay visible but merge into one slot.
    factors = list(dict.fromkeys(labels))
    fig = _new_figure(title, x_axis_type="auto", x_range=factors)
    bars = fig.vbar(x="category", top="value", width=0.7, color="color", alpha=0.8, source=source)
    _zero_line(fig)
    _hover(fig, [(category_label, "@category"), (value_label, "@value{0.0000}")], renderers=[bars])
    fig.xgrid.grid_line_color = None
    fig.yaxis.axis_label = value_label
    fig.yaxis.formatter = NumeralTickFormatter(format="0.000")
    if rotate:
        fig.xaxis.major_label_orientation = math.pi / 4
    return fig


def ic_industry_distribute(ic_industry, title="IC 行业分布"):
    """IC per industry as bars, in the order given."""
    _load_bokeh()
    return _category_bars(ic_industry, title, "行业", "IC", rotate=True)


def ic_decay(decay, title="IC 衰减率"):
    """Mean IC per lag as bars, in the order given."""
    _load_bokeh()
    fig = _category_bars(decay, title, "滞后期", "IC")
    fig.xaxis.axis_label = "滞后期"
    return fig


def _group_lines(fig, table, value_label, value_format):
    """One line per row (group) of a groups-by-dates table; returns the line renderers."""
    table = pd.DataFrame(table)
    dates = _dates(table.columns).to_numpy()
    colors = _palette(len(table.index))
    renderers = []
    for color, (tag, row) in zip(colors, table.iterrows()):
        label = str(tag)
        source = ColumnDataSource(dict(datetime=dates, value=_values(row.to_numpy()), tag=[label] * len(dates)))
        renderers.append(fig.line(x="datetime", y="value", source=source, color=color, line_width=2,
                                  legend_label=label))
    _hover(fig, [("分组", "@tag"), _DATE_TIP, (value_label, "@value{%s}" % value_format)],
           _DATE_FORMATTERS, renderers)
    return renderers


def quantile_turnover(turnover, title="分组换手率"):
    """Turnover of each quantile group over time: one line per group (rows), dates as columns."""
    _load_bokeh()
    fig = _new_figure(title)
    dates = _dates(pd.DataFrame(turnover).columns)
    if len(dates):
        # a group's turnover needs the date before: the analysis's first date has none, and the
        # axis keeps a step for it so that it lines up with the other date charts of the result
        fig.x_range = _date_range(dates, lead=1)
    _group_lines(fig, turnover, "换手率", "0.00%")
    fig.yaxis.axis_label = "换手率"
    fig.yaxis.formatter = NumeralTickFormatter(format="0%")
    _legend(fig)
    return fig


def quantile_factor_returns(returns, benchmark=None, title="分组累积收益"):
    """Cumulative return of each quantile group (rows, dates as columns), with the benchmark's
    cumulative return as a dashed black line when one is given."""
    _load_bokeh()
    fig = _new_figure(title)
    dates = _dates(pd.DataFrame(returns).columns)
    if benchmark is not None:
        dates = dates.union(_dates(pd.Series(benchmark).index))
    if len(dates):
        fig.x_range = _date_range(dates)
    renderers = _group_lines(fig, returns, "累积收益", "0.00%")
    if benchmark is not None:
        benchmark = pd.Series(benchmark)
        name = "基准" if benchmark.name is None else str(benchmark.name)
        dates = _dates(benchmark.index).to_numpy()
        source = ColumnDataSource(dict(datetime=dates, value=_values(benchmark), tag=[name] * len(dates)))
        renderers.append(fig.line(x="datetime", y="value", source=source, color="black", line_width=2,
                                  line_dash="dashed", legend_label=name))
        fig.select_one(HoverTool).renderers = renderers
    _zero_line(fig)
    fig.yaxis.axis_label = "累积收益"
    fig.yaxis.formatter = NumeralTickFormatter(format="0%")
    _legend(fig)
    return fig
