"""The factor algebra of the outside base class, and the tree utilities."""
import numpy as np
import pytest

from zelvanto.interface import (AbstractFactor, BinaryCombinedFactor, CombinedFactor,
                                ShiftedFactor, UnaryCombinedFactor)
from zelvanto.leaf import Factor
from zelvanto.utils import FixShift, get_leaves, rolling_window

close, open_, high = Factor("close"), Factor("open"), Factor("high")


class Lagged(AbstractFactor):
    """A stand-in node with a chosen shift (drops the newest n values)."""

    def __init__(self, factor, n):
        self.factor, self.n = factor, n

    @property
    def expr(self):
        return (lambda s, n: s[:len(s) - n]), (self.factor.expr, self.n)

    @property
    def dependencies(self):
        return self.factor.dependencies

    @property
    def shift(self):
        return self.factor.shift + self.n

    def __repr__(self):
        return "REF({!r}, {})".format(self.factor, self.n)


ref1 = Lagged(close, 1)


@pytest.mark.parametrize("build, text, shift", [
    (lambda: (close - ref1) / ref1,
     "true_divide(subtract(shift(Factor('close'), 1), REF(Factor('close'), 1)), REF(Factor('close'), 1))", 1),
    (lambda: close + 1, "add(Factor('close'), 1)", 0),
    (lambda: 1 + close, "add(1, Factor('close'))", 0),
    (lambda: 2 - close, "subtract(2, Factor('close'))", 0),
    (lambda: 2.5 * close, "multiply(2.5, Factor('close'))", 0),
    (lambda: 1 / close, "true_divide(1, Factor('close'))", 0),
    (lambda: close ** 2, "power(Factor('close'), 2)", 0),
    (lambda: 2 ** close, "power(2, Factor('close'))", 0),
    (lambda: close ** ref1, "power(shift(Factor('close'), 1), REF(Factor('close'), 1))", 1),
    (lambda: close < open_, "less(Factor('close'), Factor('open'))", 0),
    (lambda: 3 < close, "greater(Factor('close'), 3)", 0),
    (lambda: close <= 3, "less_equal(Factor('close'), 3)", 0),
    (lambda: close >= ref1, "greater_equal(shift(Factor('close'), 1), REF(Factor('close'), 1))", 1),
    (lambda: abs(close) == 1, "equal(absolute(Factor('close')), 1)", 0),
    (lambda: close != 1, "not_equal(Factor('close'), 1)", 0),
    (lambda: (close > 1) & (open_ > 1), "logical_and(greater(Factor('close'), 1), greater(Factor('open'), 1))", 0),
    (lambda: (close > 1) | (open_ > 1), "logical_or(greater(Factor('close'), 1), greater(Factor('open'), 1))", 0),
    (lambda: abs(close), "absolute(Factor('close'))", 0),
    (lambda: -close, "negative(Factor('close'))", 0),
    (lambda: Lagged(ref1, 2) - close,
     "subtract(REF(REF(Factor('close'), 1), 2), shift(Factor('close'), 3))", 3),
])
def test_printed_forms_and_shifts(build, text, shift):
    node = build()
    assert repr(node) == text
    assert node.shift == shift


def test_no_operator_returns_a_plain_bool():
    node = close + 1
    for result in (node != 1, node == 1, node < 1, 1 != node):
        assert isinstance(result, AbstractFactor)


def test_base_has_no_hash():
    with pytest.raises(TypeError):
        hash(close + 1)


def test_combined_node_contract():
    node = BinaryCombinedFactor(np.subtract, close, ref1)
    func, operands = node.expr
    assert func is np.subtract
    assert isinstance(node.left, ShiftedFactor) and node.right is ref1
    assert node.dependencies == [close, close]
    # func receives the evaluated operands in order
    values = np.arange(5.0)
    shifted_fn, (inner,) = operands[0]
    assert inner is close
    np.testing.assert_array_equal(shifted_fn(values), values[1:])

    three = CombinedFactor(np.where, close > 1, 1, -1)
    assert three.expr[1][1:] == (1, -1)
    assert three.dependencies == [close]

    unary = UnaryCombinedFactor(np.sign, 5)
    assert unary.expr == (np.sign, (5,)) and unary.shift == 0 and unary.dependencies == []
    extra = UnaryCombinedFactor(np.round, ref1, 2)
    assert extra.expr[1][1] == 2 and extra.expr[1][0][1] == (close, 1) and extra.shift == 1


def test_fix_shift():
    node = FixShift(close + 1, 1)
    assert node.shift == 1
    assert node.dependencies == [close]
    assert node.expr[0] is np.add


@pytest.mark.parametrize("n", [1, 3, 5])
def test_rolling_window_rows(n):
    x = np.arange(5.0)
    w = rolling_window(x, n)
    assert w.shape == (5 - n + 1, n)
    for i in range(w.shape[0]):
        np.testing.assert_array_equal(w[i], x[i:i + n])
    assert not w.flags.writeable


@pytest.mark.parametrize("n", [0, -1, 6, 1.5])
def test_rolling_window_refuses_bad_windows(n):
    with pytest.raises(ValueError):
        rolling_window(np.arange(5.0), n)


def test_get_leaves_each_once_and_reiterable():
    tree = (close - Lagged(close, 2)) / (high + open_) * close
    leaves = get_leaves(tree)
    assert sorted(map(repr, leaves)) == ["Factor('close')", "Factor('high')", "Factor('open')"]
    assert list(leaves) == list(leaves)
    assert get_leaves(close) == [close]
