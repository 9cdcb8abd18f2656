"""The formulaic alphas: module frame, lookups and every formula's built tree."""
import importlib
import sys

import pytest

pytest.importorskip("zelvanto.rolling")
pytest.importorskip("zelvanto.cross_sectional")

import zelvanto  # noqa: E402
from zelvanto.leaf import Factor, Pricing  # noqa: E402

from fresh_interpreter import run_fresh  # noqa: E402
from reference.alpha_formulas import FORMULAS  # noqa: E402

LINE = ">>> industry nuetralize with source = citics_2019"


@pytest.fixture(scope="module")
def loaded():
    """The module (loaded once per process; its load-time output is checked in a fresh one)."""
    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()):
        mod = importlib.import_module("zelvanto.quenmar")
    return mod, None


@pytest.fixture(scope="module")
def python_namespace(loaded):
    """The formulas' vocabulary built in Python from the package namespace."""
    ns = {name: getattr(zelvanto, name) for name in zelvanto.__all__}
    ns.update(OPEN=Pricing.open, CLOSE=Pricing.close, LOW=Pricing.low, HIGH=Pricing.high,
              VOLUME=Pricing.volume, CAP=zelvanto.Fundamentals.market_cap,
              RETURNS=(Pricing.close - zelvanto.REF(Pricing.close, 1)) / zelvanto.REF(Pricing.close, 1),
              VWAP=Pricing.total_turnover / Pricing.volume)
    ns["ADV"] = lambda n: ns["MA"](ns["VOLUME"], n)
    return ns


def test_load_prints_one_line_per_industry_neutralisation():
    assert run_fresh("import zelvanto.quenmar") == [LINE] * 21


def test_globals_order_and_exports(loaded):
    mod, _ = loaded
    names = list(vars(mod))
    start = names.index("__all__")
    expected = ["__all__", "OPEN", "CLOSE", "LOW", "HIGH", "VOLUME", "RETURNS", "CAP", "VWAP",
                "ADV", "ALPHA_", "ALPHAS"] + ["alpha%03d" % n for n in range(1, 102)] + ["__test__"]
    assert names[start:] == expected
    assert mod.__all__ == ["ALPHA_", "ALPHAS"]
    assert set(zelvanto.__all__) <= set(names[:start])
    ns = {}
    exec("from zelvanto.quenmar import *", ns)
    assert set(ns) - {"__builtins__"} == {"ALPHA_", "ALPHAS"}


def test_basic_series(loaded):
    mod, _ = loaded
    assert mod.OPEN is Pricing.open and mod.CAP is Factor("market_cap")
    assert repr(mod.RETURNS) == ("true_divide(subtract(shift(Factor('close'), 1), REF(Factor('close'), 1)), "
                                 "REF(Factor('close'), 1))")
    assert repr(mod.VWAP) == "true_divide(Factor('total_turnover'), Factor('volume'))"


@pytest.mark.parametrize("n", range(1, 102))
def test_alpha_tree_matches_its_formula(loaded, python_namespace, n, capsys):
    mod, _ = loaded
    built = getattr(mod, "alpha%03d" % n)
    expected = eval(FORMULAS[n], dict(python_namespace))  # noqa: S307 - test-side reference build
    capsys.readouterr()
    assert repr(built) == repr(expected)
    assert built.shift == expected.shift
    assert len(built.dependencies) == len(expected.dependencies)


def test_lookups(loaded):
    mod, _ = loaded
    assert mod.ALPHA_(1) is mod.alpha001 and mod.ALPHA_(101) is mod.alpha101
    assert mod.ALPHA_(0) is None and mod.ALPHA_(102) is None and mod.ALPHA_(3.0) is None
    first, second = mod.ALPHAS(), mod.ALPHAS()
    assert len(first) == 101 and next(iter(first)) == "WorldQuant_alpha001"
    assert first is not second and all(first[k] is second[k] for k in first)
    a, b = mod.ADV(20), mod.ADV(20)
    assert a is not b and repr(a) == repr(b)
    for fn in (mod.ADV, mod.ALPHA_, mod.ALPHAS):
        assert fn.__doc__ is None and fn.__module__ == "zelvanto.quenmar"
    with pytest.raises(TypeError):
        mod.ALPHAS(1)
    mod.alpha102 = mod.alpha001
    try:
        assert mod.ALPHA_(102) is mod.alpha001 and "WorldQuant_alpha102" in mod.ALPHAS()
    finally:
        del mod.alpha102


@pytest.mark.parametrize("call, message", [
    (lambda m: m.ADV(n=20), "ADV() got some positional-only arguments passed as keyword arguments: 'n'"),
    (lambda m: m.ALPHA_(n=1), "ALPHA_() got some positional-only arguments passed as keyword arguments: 'n'"),
    (lambda m: m.ALPHA_(1, n=1), "ALPHA_() got some positional-only arguments passed as keyword arguments: 'n'"),
    (lambda m: m.ADV(), "ADV() missing 1 required positional argument: 'n'"),
    (lambda m: m.ALPHA_(1, 2), "ALPHA_() takes 1 positional argument but 2 were given"),
    (lambda m: m.ALPHAS(x=1), "ALPHAS() got an unexpected keyword argument 'x'"),
])
def test_lookups_take_their_one_argument_by_position_only(loaded, call, message):
    mod, _ = loaded
    with pytest.raises(TypeError) as info:
        call(mod)
    assert str(info.value) == message


def test_lookup_signatures(loaded):
    import inspect

    mod, _ = loaded
    for fn in (mod.ADV, mod.ALPHA_):
        (param,) = inspect.signature(fn).parameters.values()
        assert param.name == "n" and param.kind is inspect.Parameter.POSITIONAL_ONLY
        assert fn.__defaults__ is None
    assert not inspect.signature(mod.ALPHAS).parameters


def test_distinct_nodes_for_repeated_subexpressions(loaded):
    mod, _ = loaded
    # alpha 101 calls no factory: only the algebra over the shared leaves
    assert repr(mod.alpha101) == ("true_divide(subtract(Factor('close'), Factor('open')), "
                                  "add(subtract(Factor('high'), Factor('low')), 0.001))")
