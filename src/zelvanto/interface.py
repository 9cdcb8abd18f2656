"""The factor algebra: the abstract node classes every operator builds on.

Nodes are immutable once built. Each answers ``expr`` (its expression tree),
``dependencies`` (the terminal nodes it reads), ``shift`` (how many extra
trading days of history it needs) and a printed form in the expression
language.
"""
import numpy as np

__all__ = [
    "AbstractFactor",
    "LeafFactor",
    "AbstractUserDefinedLeafFactor",
    "UnaryCombinedFactor",
    "BinaryCombinedFactor",
    "CombinedFactor",
    "ShiftedFactor",
    "func_name",
]

# numpy 2 made some functions aliases of others (true_divide is divide); the
# expression language keeps the historical names, so print from our own table.
_FUNC_NAMES = {
    np.add: "add",
    np.subtract: "subtract",
    np.multiply: "multiply",
    np.true_divide: "true_divide",
    np.power: "power",
    np.less: "less",
    np.less_equal: "less_equal",
    np.greater: "greater",
    np.greater_equal: "greater_equal",
    np.equal: "equal",
    np.not_equal: "not_equal",
    np.logical_and: "logical_and",
    np.logical_or: "logical_or",
    np.negative: "negative",
    np.absolute: "absolute",
}


def func_name(func):
    """The name a node's function prints under."""
    try:
        name = _FUNC_NAMES.get(func)
    except TypeError:  # unhashable callables
        name = None
    if name is not None:
        return name
    name = getattr(func, "__name__", None)
    return name if name is not None else str(func)


def _is_factor(x):
    return isinstance(x, AbstractFactor)


class AbstractFactor(object):
    """Base of every factor node. Subclasses supply ``expr``, ``dependencies``,
    ``shift`` and ``__repr__``; none of them runs this class's initializer."""

    # ``==`` builds a node, so the base cannot be hashed; key classes define a hash.
    __hash__ = None

    @property
    def expr(self):
        raise NotImplementedError

    @property
    def dependencies(self):
        raise NotImplementedError

    @property
    def shift(self):
        raise NotImplementedError

    def __add__(self, other):
        return BinaryCombinedFactor(np.add, self, other)

    def __radd__(self, other):
        return BinaryCombinedFactor(np.add, other, self)

    def __sub__(self, other):
        return BinaryCombinedFactor(np.subtract, self, other)

    def __rsub__(self, other):
        return BinaryCombinedFactor(np.subtract, other, self)

    def __mul__(self, other):
        return BinaryCombinedFactor(np.multiply, self, other)

    def __rmul__(self, other):
        return BinaryCombinedFactor(np.multiply, other, self)

    def __truediv__(self, other):
        return BinaryCombinedFactor(np.true_divide, self, other)

    def __rtruediv__(self, other):
        return BinaryCombinedFactor(np.true_divide, other, self)

    def __pow__(self, other):
        return BinaryCombinedFactor(np.power, self, other)

    def __rpow__(self, other):
        return BinaryCombinedFactor(np.power, other, self)

    def __lt__(self, other):
        return BinaryCombinedFactor(np.less, self, other)

    def __le__(self, other):
        return BinaryCombinedFactor(np.less_equal, self, other)

    def __gt__(self, other):
        return BinaryCombinedFactor(np.greater, self, other)

    def __ge__(self, other):
        return BinaryCombinedFactor(np.greater_equal, self, other)

    def __eq__(self, other):
        return BinaryCombinedFactor(np.equal, self, other)

    def __ne__(self, other):
        return BinaryCombinedFactor(np.not_equal, self, other)

    def __and__(self, other):
        return BinaryCombinedFactor(np.logical_and, self, other)

    def __rand__(self, other):
        return BinaryCombinedFactor(np.logical_and, other, self)

    def __or__(self, other):
        return BinaryCombinedFactor(np.logical_or, self, other)

    def __ror__(self, other):
        return BinaryCombinedFactor(np.logical_or, other, self)

    def __neg__(self):
        return UnaryCombinedFactor(np.negative, self)

    def __abs__(self):
        return UnaryCombinedFactor(np.absolute, self)



class LeafFactor(AbstractFactor):
    """Base of the leaves: a node that names one data field."""

    @property
    def expr(self):
        return self

    @property
    def dependencies(self):
        return [self]

    @property
    def shift(self):
        return 0


class AbstractUserDefinedLeafFactor(LeafFactor):
    """A leaf whose values come from user code.

    ``execute(order_book_ids, start_date, end_date)`` runs on the execution
    context's worker pool and returns a factor value frame (dates by
    instruments) that ends on the context's last date.
    """

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return type(other) is type(self) and other.name == self.name

    def __repr__(self):
        return "{}({!r})".format(type(self).__name__, self.name)

    def execute(self, order_book_ids, start_date, end_date):
        raise NotImplementedError


def _align(operands):
    """Wrap factor operands of smaller shift so that all cover the same dates."""
    shifts = [op.shift for op in operands if _is_factor(op)]
    top = max(shifts) if shifts else 0
    aligned = []
    for op in operands:
        if _is_factor(op) and op.shift < top:
            op = ShiftedFactor(op, top - op.shift)
        aligned.append(op)
    return aligned, top


def _expr_of(x):
    return x.expr if _is_factor(x) else x


def _deps_of(operands):
    deps = []
    for op in operands:
        if _is_factor(op):
            deps.extend(op.dependencies)
    return deps


class NanIntendedPair(tuple):
    """The expression pair of a node whose NaN from 0/0 is its intended answer (an indicator's
    ratio on a window where nothing moved): the engine evaluates it without numpy's invalid-value
    warning. It is the same pair otherwise."""

    __slots__ = ()


class CombinedFactor(AbstractFactor):
    """``func`` applied to several operands (factors or plain values)."""

    # Set on a node by the code that builds it where 0/0 is an expected case, not a fault.
    _nan_intended = False

    def __init__(self, func, *factors):
        self._func = func
        self._factors, self._shift = _align(list(factors))

    @property
    def func(self):
        return self._func

    @property
    def factors(self):
        return tuple(self._factors)

    @property
    def expr(self):
        pair = self._func, tuple(_expr_of(f) for f in self._factors)
        return NanIntendedPair(pair) if self._nan_intended else pair

    @property
    def dependencies(self):
        return _deps_of(self._factors)

    @property
    def shift(self):
        return self._shift

    def __repr__(self):
        return "{}({})".format(func_name(self._func), ", ".join(repr(f) for f in self._factors))


class BinaryCombinedFactor(CombinedFactor):
    """``func(left, right)``; a plain number stays on its own side."""

    def __init__(self, func, left, right):
        CombinedFactor.__init__(self, func, left, right)

    @property
    def left(self):
        return self._factors[0]

    @property
    def right(self):
        return self._factors[1]


class UnaryCombinedFactor(AbstractFactor):
    """``func(factor, *args)``: extra arguments travel unchanged after the operand."""

    def __init__(self, func, factor, *args):
        self._func = func
        self._factor = factor
        self._args = args

    @property
    def func(self):
        return self._func

    @property
    def factor(self):
        return self._factor

    @property
    def expr(self):
        return self._func, (_expr_of(self._factor),) + tuple(self._args)

    @property
    def dependencies(self):
        return _deps_of([self._factor])

    @property
    def shift(self):
        return self._factor.shift if _is_factor(self._factor) else 0

    def __repr__(self):
        parts = [repr(self._factor)] + [repr(a) for a in self._args]
        return "{}({})".format(func_name(self._func), ", ".join(parts))


def _drop_first(n):
    def shift(values):
        return values[n:]

    shift.__name__ = "shift"
    return shift


class _OffsetFactor(AbstractFactor):
    """A node over one inner factor whose values are ``n`` fewer than the inner node's:
    the same ``dependencies``, ``shift`` raised by ``n``."""

    def __init__(self, factor, n):
        self._factor = factor
        self._n = n

    @property
    def factor(self):
        return self._factor

    @property
    def n(self):
        return self._n

    @property
    def dependencies(self):
        return self._factor.dependencies

    @property
    def shift(self):
        return self._factor.shift + self._n


class ShiftedFactor(_OffsetFactor):
    """The factor's values without the first ``n``: aligns an operand of smaller
    shift with its partner."""

    @property
    def expr(self):
        return _drop_first(self._n), (self._factor.expr,)

    def __repr__(self):
        return "shift({!r}, {})".format(self._factor, self._n)
