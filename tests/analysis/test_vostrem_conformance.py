"""Interface points of the result module that the behaviour tests do not reach: binding order,
attribute order, the figure factory's tool set and argument forwarding of `show`."""
import pytest
from bokeh.plotting import figure

import zelvanto.analysis.plot as plot
import zelvanto.analysis.vostrem as vostrem
from zelvanto.analysis.vostrem import (
    BaseResult,
    ColorGenerator,
    FactorReturnVostrem,
    ICVostrem,
    QuantileReturnVostrem,
)


def test_module_binds_its_names_in_order():
    expected = (["stats", "plotting", "layouts", "models", "output_notebook", "output_file"]
                + list(plot.__all__)
                + ["__all__", "USE_JUPYTER_NOTEBOOK", "IPython", "ColorGenerator", "BaseResult",
                   "ICVostrem", "QuantileReturnVostrem", "FactorReturnVostrem", "_road_counts"])
    # bokeh and IPython names bind on first access, which other tests may have made already
    deferred = {"plotting", "layouts", "models", "output_notebook", "output_file", "IPython",
                "HoverTool", "Category20_20", "DatetimeTickFormatter"}
    assert set(expected) <= set(dir(vostrem))
    names = [n for n in vars(vostrem) if (not n.startswith("__") or n == "__all__") and n not in deferred]
    assert names == [n for n in expected if n not in deferred]


@pytest.mark.parametrize("make, attributes", [
    (lambda: ColorGenerator(), ["idx"]),
    (lambda: ICVostrem(1, 2, 3, 4, "n"),
     ["ic", "ic_decay", "ic_industry_distribute", "_ic_summary", "_ic_p_value", "fig_name"]),
    (lambda: QuantileReturnVostrem(1, 2, 3, 4, 5, "n"),
     ["quantile_turnover", "quantile_returns", "quantile_detail", "benchmark_return", "top_minus_bottom_returns",
      "fig_name"]),
    (lambda: FactorReturnVostrem(1, "n"), ["factor_returns", "_mdd", "fig_name"]),
])
def test_constructors_set_their_attributes_in_order(make, attributes):
    assert list(vars(make())) == attributes


def test_ic_result_keeps_p_values_privately():
    result = ICVostrem("ic", "p", None, None, "IC")
    assert result._ic_p_value == "p" and not hasattr(result, "ic_p_value")


def test_new_figure_carries_the_chart_module_tools():
    tools = [type(t) for t in BaseResult.new_figure().toolbar.tools]
    assert tools == [type(t) for t in figure(tools=plot.TOOLS).toolbar.tools]


def test_show_forwards_its_arguments_to_figs():
    seen = []

    class Probe(BaseResult):
        def _figs(self, *args, **kwargs):
            seen.append((args, kwargs))

    assert Probe().show(1, "two", rolling=3) is None
    assert seen == [((1, "two"), {"rolling": 3})]
