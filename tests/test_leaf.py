"""Leaves, their registry and the field namespaces."""
import inspect

import pytest

import zelvanto
import zelvanto.leaf as leaf
from zelvanto.interface import LeafFactor
from zelvanto.leaf import Factor, Fundamentals, Pricing, _Factor

PRICING = ["open", "close", "high", "low", "volume", "total_turnover"]


def _fields(klass):
    return [k for k in vars(klass) if not k.startswith("__")]


def test_module_is_compiled_and_exports():
    assert leaf.__file__.endswith((".so", ".pyd"))
    assert leaf.__all__ == ["Pricing", "Fundamentals", "Factor"]
    assert leaf.LeafFactor is LeafFactor
    assert _Factor.__bases__ == (LeafFactor,)
    assert _Factor.__module__ == "zelvanto.leaf"
    ns = {}
    exec("from zelvanto.leaf import *", ns)
    assert {k for k in ns if k != "__builtins__"} == {"Pricing", "Fundamentals", "Factor"}


def test_registry_shares_one_leaf_per_name():
    close = Factor("close")
    assert close is Factor("close") is Pricing.close
    assert Factor("close_unadjusted") is not close
    assert Factor("Close") is not close
    assert leaf._factors["close"] is close


def test_registry_order_after_load():
    names = list(leaf._factors)
    assert names[:6] == PRICING
    assert names[6:307] == _fields(Fundamentals)


def test_namespaces():
    assert _fields(Pricing) == PRICING
    fields = _fields(Fundamentals)
    assert len(fields) == 301 and len(set(fields)) == 301
    assert fields[0] == "num_trades" and fields[-1] == "capital"
    assert not set(fields) & set(PRICING)
    for odd in ("devidend_receivable", "walfare_payable", "invesment_profit_to_profit_before_tax",
                "pe_ratio_1", "ev_2", "a_share_market_val_2", "unrealised_investment_losses",
                "unrealised_investment_loss"):
        assert getattr(Fundamentals, odd) is Factor(odd)
    assert Fundamentals.pe_ratio_1 is not Fundamentals.pe_ratio
    assert repr(Fundamentals.pe_ratio_1) == "Factor('pe_ratio_1')"
    assert not hasattr(Pricing, "close_unadjusted")
    assert Pricing.__bases__ == (object,) and Pricing.__doc__ is None


@pytest.mark.parametrize("name, text", [("close", "Factor('close')"), (3, "Factor(3)"),
                                        ("private.x", "Factor('private.x')")])
def test_repr(name, text):
    assert repr(_Factor(name)) == text


def test_equality_is_a_plain_truth_value():
    close, open_ = Factor("close"), Factor("open")
    assert (close == close) is True
    assert (close == open_) is False
    assert (close == "close") is False
    assert (close == 3) is False
    assert (3 == close) is False
    assert (close == close + 1) is False
    # the other comparisons build nodes
    assert not isinstance(close < open_, bool)


def test_hash_and_direct_construction():
    close = Factor("close")
    assert hash(close) == hash("close")
    assert {close: 1}.get("close") is None
    direct = _Factor("close")
    assert direct is not close and direct == close and hash(direct) == hash(close)
    assert leaf._factors["close"] is close
    assert {direct: 1}[close] == 1


def test_leaf_node_contract():
    close = Factor("close")
    assert close.expr is close
    assert close.dependencies == [close]
    assert close.shift == 0


def test_unknown_and_unhashable_names():
    before = len(leaf._factors)
    f = Factor("no_such_field_anywhere")
    assert f.name == "no_such_field_anywhere" and len(leaf._factors) == before + 1
    with pytest.raises(TypeError):
        Factor(["close"])
    assert len(leaf._factors) == before + 1


def test_get_series_passes_arguments_in_order():
    class Source:
        def get_factor(self, *args):
            return args

    assert Factor("close").get_series(Source(), "000001.XSHE", "20200101", 5) == \
        ("000001.XSHE", "close", "20200101", 5)


def test_factor_function_metadata():
    assert Factor.__name__ == "Factor" and Factor.__qualname__ == "Factor"
    assert Factor.__module__ == "zelvanto.leaf"
    assert Factor.__defaults__ is None
    assert list(inspect.signature(Factor).parameters) == ["name"]
    doc = Factor.__doc__
    assert doc.strip().splitlines()[0] == "基本叶子节点因子"
    assert "Parameters\n    ----------" in doc and "Notes\n    -----" in doc
    assert "Examples" not in doc
    assert "korvane.get_all_factor_names()" in doc
    assert _Factor.__doc__ is None


@pytest.mark.parametrize("call, message", [
    (lambda: Factor(), "Factor() missing 1 required positional argument: 'name'"),
    (lambda: Factor("a", "b"), "Factor() takes 1 positional argument but 2 were given"),
    (lambda: Factor(nme="a"), "Factor() got an unexpected keyword argument 'nme'"),
    # the name is positional only
    (lambda: Factor("a", name="b"), "Factor() got some positional-only arguments passed as keyword arguments: 'name'"),
    (lambda: Factor(name="a"), "Factor() got some positional-only arguments passed as keyword arguments: 'name'"),
    (lambda: _Factor(), "_Factor.__init__() missing 1 required positional argument: 'name'"),
])
def test_argument_errors_read_like_the_interpreters(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_methods_bind_like_defs():
    close = Factor("close")
    assert close.get_series.__self__ is close
    assert _Factor.__dict__["get_series"].__qualname__ == "_Factor.get_series"
    assert list(vars(_Factor))[1:5] == ["__init__", "__hash__", "__repr__", "get_series"]


def test_class_body_holds_its_methods_in_definition_order():
    # __eq__ belongs to the class body like the others, after get_series
    methods = [k for k in vars(_Factor) if k not in ("__module__", "__doc__", "__dict__", "__weakref__")]
    assert methods == ["__init__", "__hash__", "__repr__", "get_series", "__eq__"]


def test_package_namespace_reexports_leaves():
    assert zelvanto.Factor is Factor and zelvanto.Pricing is Pricing
    assert not [n for n in zelvanto.__all__ if "alpha" in n.lower()]
