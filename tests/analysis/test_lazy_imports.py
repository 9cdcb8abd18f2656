"""Deferred imports of the analysis modules: bokeh and IPython load when a name bound to them is
first read, not with the modules; the names stay ordinary module attributes (read, imported by
name, listed, replaced before or after first use). scipy's statistics and statsmodels are bound
as the modules load, as a module-level import would (a stand-in put on statsmodels later is not
talmerin's `OLS`): the package `zelvanto.analysis`, which every analysis module loads first,
brings those two in anyway."""
import importlib
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import zelvanto

from time_limits import limit

HEAVY = ("bokeh", "IPython")


def run_fresh(code):
    """Runs `code` in a new interpreter that imports this very package; returns its stdout lines."""
    root = str(pathlib.Path(zelvanto.__file__).resolve().parents[1])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=limit(120))
    assert done.returncode == 0, done.stderr
    return done.stdout.split("\n")[:-1]


@pytest.mark.parametrize("module", [
    "zelvanto.analysis", "zelvanto.analysis.vostrem", "zelvanto.analysis.talmerin", "zelvanto.analysis.dorvish",
    "zelvanto.analysis.neutralize", "zelvanto.analysis.plot"])
def test_import_loads_no_heavy_library(module):
    out = run_fresh(f"""
        import sys, {module}
        print(sorted(m for m in {HEAVY!r} if m in sys.modules))
        """)
    assert out == ["[]"]


@pytest.mark.parametrize("module, name, source", [
    ("zelvanto.analysis.talmerin", "stats", "scipy.stats"), ("zelvanto.analysis.dorvish", "stats", "scipy.stats"),
    ("zelvanto.analysis.vostrem", "stats", "scipy.stats"), ("zelvanto.analysis.neutralize", "st", "statsmodels.api")])
def test_statistics_libraries_are_bound_at_load(module, name, source):
    out = run_fresh(f"""
        import importlib, sys
        mod = importlib.import_module({module!r})
        print(vars(mod).get({name!r}) is sys.modules.get({source!r}) is not None)
        """)
    assert out == ["True"]


DEFERRED = [
    ("zelvanto.analysis.vostrem", "plotting", "bokeh.plotting", None),
    ("zelvanto.analysis.vostrem", "layouts", "bokeh.layouts", None),
    ("zelvanto.analysis.vostrem", "models", "bokeh.models", None),
    ("zelvanto.analysis.vostrem", "output_notebook", "bokeh.io", "output_notebook"),
    ("zelvanto.analysis.vostrem", "output_file", "bokeh.io", "output_file"),
    ("zelvanto.analysis.vostrem", "HoverTool", "bokeh.models", "HoverTool"),
    ("zelvanto.analysis.vostrem", "DatetimeTickFormatter", "bokeh.models", "DatetimeTickFormatter"),
    ("zelvanto.analysis.vostrem", "Category20_20", "bokeh.palettes", "Category20_20"),
    ("zelvanto.analysis.vostrem", "IPython", "IPython", None),
    ("zelvanto.analysis.dorvish", "IPython", "IPython", None),
    ("zelvanto.analysis.plot", "HoverTool", "bokeh.models", "HoverTool"),
    ("zelvanto.analysis.plot", "Category20_20", "bokeh.palettes", "Category20_20"),
]


@pytest.mark.parametrize("module, name, source, attribute", DEFERRED)
def test_deferred_name_is_the_real_object(module, name, source, attribute):
    mod = importlib.import_module(module)
    real = importlib.import_module(source)
    if attribute:
        real = getattr(real, attribute)
    assert name in dir(mod)
    assert getattr(mod, name) is real
    assert vars(mod)[name] is real  # an ordinary attribute from then on
    namespace = {}
    exec(f"from {module} import {name}", namespace)
    assert namespace[name] is real


@pytest.mark.parametrize("module", ["zelvanto.analysis.vostrem", "zelvanto.analysis.neutralize"])
def test_unknown_name_is_an_attribute_error(module):
    mod = importlib.import_module(module)
    with pytest.raises(AttributeError, match=rf"^module '{module}' has no attribute 'no_such_name'$"):
        mod.no_such_name
    assert not hasattr(mod, "no_such_name")


def test_stand_ins_bound_before_first_use_are_used():
    out = run_fresh("""
        import types
        from unittest import mock
        import numpy as np, pandas as pd
        import zelvanto.analysis.talmerin as t
        import zelvanto.analysis.vostrem as v
        import zelvanto.analysis.plot as plot

        # the IC analysis calls the coefficient function `stats` gives, not the native kernel
        seen = []
        def coefficient(x, y):
            seen.append(len(x))
            return (0.5, 0.25)
        stand_in = types.SimpleNamespace(spearmanr=coefficient, pearsonr=coefficient)
        t.stats = stand_in
        idx = pd.MultiIndex.from_product([pd.DatetimeIndex(["2021-01-04", "2021-01-05"]), ["a", "b", "c"]],
                                         names=["datetime", "order_book_id"])
        frame = pd.DataFrame({"P_1": [1.0, 2, 3, 4, 5, 7], "factor": [3.0, 1, 2, 6, 5, 4]}, index=idx)
        ic, p = t.ICAnalysis(rank_ic=True)._calc_ic(frame)
        print(seen, ic["P_1"].tolist(), p["P_1"].tolist(), t.stats is stand_in)

        # result charts draw with the caller's `plotting`; the chart module keeps a caller's `figure`
        made = []
        plotting = types.SimpleNamespace(figure=lambda **kw: made.append(kw["title"]) or mock.MagicMock())
        v.plotting = plotting
        v.BaseResult.new_figure(title="T")
        figure = lambda **kw: made.append(kw["title"]) or mock.MagicMock()
        plot.figure = figure
        plot.ic_decay(pd.Series([0.1, 0.2], index=[1, 2]))  # binds the other bokeh names
        print(made, v.plotting is plotting, plot.figure is figure)
        """)
    assert out == ["[3, 3] [0.5, 0.5] [0.25, 0.25] True", "['T', 'IC 衰减率'] True True"]


def test_rebinding_after_first_use_takes_effect(monkeypatch):
    import pandas as pd
    import scipy.stats
    import zelvanto.analysis.talmerin as t

    assert t.stats is scipy.stats
    monkeypatch.setattr(t, "stats", type("S", (), {"pearsonr": staticmethod(lambda x, y: (1.0, 0.0))}))
    fn = t._get_ic_func(False)
    assert not hasattr(fn, "_rank_ic")  # the native shortcut is kept for scipy's own function
    assert fn(pd.Series([1.0, 2, 3]), pd.Series([3.0, 1, 2])) == (1.0, 0.0)
    monkeypatch.undo()
    assert t.stats is scipy.stats and hasattr(t._get_ic_func(False), "_rank_ic")


# the name the error gives: talmerin, which the package loads first, imports statsmodels.api
@pytest.mark.parametrize("module, missing, name", [
    ("zelvanto.analysis.neutralize", "statsmodels", "statsmodels.api"),
    ("zelvanto.analysis.talmerin", "statsmodels", "statsmodels.api"),
    ("zelvanto.analysis.vostrem", "bokeh", "bokeh"), ("zelvanto.analysis.dorvish", "scipy", "scipy")])
def test_missing_library_still_fails_the_import(module, missing, name):
    out = run_fresh(f"""
        import sys
        sys.modules[{missing!r}] = None
        try:
            import {module}
        except ModuleNotFoundError as exc:
            print(exc.name)
        """)
    assert out == [name]
