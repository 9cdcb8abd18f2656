"""The fixed-instrument node and its factory."""
import inspect

import pytest

import zelvanto.fix as fix
from zelvanto.fix import FIX, FixedFactor
from zelvanto.func import DMA, REF, TS_FILLNA
from zelvanto.interface import AbstractFactor, BinaryCombinedFactor
from zelvanto.leaf import Factor

CLOSE, OPEN = Factor("close"), Factor("open")


def test_module_surface():
    assert fix.__all__ == ["FIX"]
    ns = {}
    exec("from zelvanto.fix import *", ns)
    assert [k for k in ns if k != "__builtins__"] == ["FIX"]
    assert FixedFactor.__bases__ == (AbstractFactor,) and FixedFactor.__module__ == "zelvanto.fix"
    members = [k for k in vars(FixedFactor) if k not in ("__module__", "__qualname__", "__doc__", "__dict__",
                                                        "__weakref__")]
    assert members == ["__hash__", "__init__", "__repr__", "shift", "expr", "dependencies"]
    assert list(inspect.signature(FIX).parameters) == ["factor", "order_book_id"]
    with pytest.raises(TypeError):
        FIX(CLOSE)


def test_documentation():
    cls_lines = FixedFactor.__doc__.split("\n")
    assert cls_lines[0] == "" and cls_lines[1] == "    锁定因子值类"
    for line in ("    Parameters", "    Examples", "    FIX(Factor('close'), 000001.XSHE)",
                 "    2020-01-02    1735.5012    1735.5012", "    2020-01-10    1716.9838    1716.9838",
                 "    我们发现，所有的"):
        assert line in cls_lines
    assert sum(1 for line in cls_lines if line.strip().startswith("2020-01-")) == 7
    fix_lines = FIX.__doc__.split("\n")
    assert fix_lines[1] == "    创建一个锁定股票的因子对象"
    assert "    zelvanto.fix.FixedFactor" in fix_lines and "        锁定的股票代码" in fix_lines


@pytest.mark.parametrize("inner, shift", [
    (CLOSE, 0), (REF(CLOSE, 5), 5), (CLOSE / REF(OPEN, 2), 2), (DMA(CLOSE, 0.5), 0),
    (TS_FILLNA(REF(CLOSE, 1), 2, "forward"), 1),
])
def test_node_contract(inner, shift):
    node = FIX(inner, "000001.XSHE")
    assert type(node) is FixedFactor
    assert node.factor is inner and node.order_book_id == "000001.XSHE"
    assert node.shift == shift and node.expr is node
    deps = node.dependencies
    assert deps == [node] and deps[0] is node
    deps.append(CLOSE)
    assert node.dependencies == [node]
    assert repr(node) == "FIX({!r}, 000001.XSHE)".format(inner)


def test_hash_is_identity_and_equality_builds_a_node():
    a, b = FIX(CLOSE, "000001.XSHE"), FIX(CLOSE, "000001.XSHE")
    assert hash(a) == id(a)
    assert len({a, b}) == 2 and len({a: 1, b: 2}) == 2
    assert isinstance(a == b, BinaryCombinedFactor)


def test_fixed_shift_follows_the_factor():
    class Lagging(AbstractFactor):
        def __init__(self):
            self.n = 1

        shift = property(lambda self: self.n)
        expr = property(lambda self: self)
        dependencies = property(lambda self: [self])

    inner = Lagging()
    node = FIX(inner, "x")
    inner.n = 4
    assert node.shift == 4


@pytest.mark.parametrize("build", [
    lambda f: f,
    lambda f: f + CLOSE,
    lambda f: REF(f, 2),
    lambda f: DMA(CLOSE, f),
    lambda f: CLOSE * 2 - REF(f / OPEN, 1),
])
def test_refuses_an_expression_that_is_already_fixed(build):
    expr = build(FIX(CLOSE, "000001.XSHE"))
    with pytest.raises(ValueError) as info:
        FIX(expr, "000002.XSHE")
    assert str(info.value) == "FIX: factor {} is already fixed".format(expr)


def test_constructor_checks_nothing_and_plain_numbers_fail_on_dependencies():
    inner = FIX(CLOSE, "000001.XSHE")
    assert repr(FixedFactor(inner, 42)) == "FIX(FIX(Factor('close'), 000001.XSHE), 42)"
    with pytest.raises(AttributeError, match=r"^'float' object has no attribute 'dependencies': FIX factor: expected "
                                             r"a factor expression such as Factor\('close'\), got float 3.0$"):
        FIX(3.0, "000001.XSHE")
    assert FIX(factor=CLOSE, order_book_id="a").order_book_id == "a"
