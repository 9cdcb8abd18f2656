"""Tree and window utilities shared by the operator modules and the engine."""
import numpy as np
from numpy.lib.stride_tricks import as_strided

from .exception import NotAFactor
from .interface import AbstractFactor, LeafFactor, _OffsetFactor

__all__ = [
    "rolling_window",
    "FixShift",
    "get_leaves",
    "use_gluvet",
    "is_cross_sectional",
    "get_fixed_order_book_ids",
]


def rolling_window(x, n):
    """Read-only strided view of ``x``: row i holds x[i] .. x[i+n-1]."""
    x = np.asarray(x)
    if x.ndim != 1:
        raise ValueError("rolling_window: expects a 1-d array, got {} dimensions".format(x.ndim))
    if not isinstance(n, (int, np.integer)) or isinstance(n, bool) or n < 1:
        raise ValueError("rolling_window: n should be an int greater than 0, got {!r}".format(n))
    rows = x.shape[0] - n + 1
    if n > x.shape[0]:
        raise ValueError("rolling_window: window {} is longer than the array ({})".format(n, x.shape[0]))
    stride = x.strides[0]
    return as_strided(x, shape=(rows, n), strides=(stride, stride), writeable=False)


class FixShift(_OffsetFactor):
    """A node whose kernel returns ``n`` values fewer than its input: the inner
    node's ``expr`` and ``dependencies`` with ``shift`` raised by ``n``."""

    @property
    def expr(self):
        return self._factor.expr

    def __repr__(self):
        return repr(self._factor)


def _walk_expr(expr, visit_terminal, visit_callable):
    """Walk an expression tree: terminals (nodes whose expr is themselves),
    pairs (callable, operand trees) and plain values."""
    stack = [expr]
    while stack:
        e = stack.pop()
        if isinstance(e, AbstractFactor):
            visit_terminal(e)
        elif isinstance(e, tuple) and len(e) == 2 and callable(e[0]) and isinstance(e[1], tuple):
            visit_callable(e[0])
            stack.extend(reversed(e[1]))


def _terminals(factor, visit_callable=None):
    """Every terminal node of the tree, each once, in first-seen order, also below
    fixed nodes and cross-sectional nodes; `visit_callable` sees every node function."""
    seen = set()
    order = []
    on_callable = visit_callable or (lambda c: None)

    def add(node):
        if id(node) in seen:
            return
        seen.add(id(node))
        order.append(node)
        if not isinstance(node, LeafFactor):
            inner = []
            if is_cross_sectional(node):
                inner = list(node.sub_factors)
            elif _is_fixed(node):
                inner = [node.factor]
            for f in inner:
                try:
                    expr = f.expr
                except AttributeError as exc:
                    if isinstance(f, AbstractFactor):
                        raise
                    # a node built over something else (RANK(None)) fails only here
                    raise NotAFactor("{}: {!r} has the operand {!r}, which is no factor (an AbstractFactor such as "
                                     "Factor('close'))".format(exc, node, f)) from None
                _walk_expr(expr, add, on_callable)

    if isinstance(factor, AbstractFactor):
        _walk_expr(factor.expr, add, on_callable)
    return order


# Node kinds defined by the operator modules above this one, registered by each module as it
# loads (a node of a module never loaded cannot exist, so nothing is imported from here).
_FIXED_TYPES = ()
_CROSS_SECTIONAL_TYPES = ()
_RECURSIVE_FUNCS = ()


def _register(kind, obj):
    """Called by an operator module while it loads: ``kind`` is "fixed" or "cross_sectional"
    (a node class) or "recursive" (a recursive-average kernel)."""
    global _FIXED_TYPES, _CROSS_SECTIONAL_TYPES, _RECURSIVE_FUNCS
    if kind == "fixed":
        _FIXED_TYPES += (obj,)
    elif kind == "cross_sectional":
        _CROSS_SECTIONAL_TYPES += (obj,)
    elif kind == "recursive":
        _RECURSIVE_FUNCS += (obj,)
    else:
        raise ValueError("unknown node kind {!r}".format(kind))


def _is_fixed(node):
    return isinstance(node, _FIXED_TYPES)


def get_leaves(factor):
    """The tree's leaves, each once (a list, so it can be iterated again)."""
    leaves = []
    seen = set()
    for node in _terminals(factor):
        if isinstance(node, LeafFactor):
            try:
                key = node
                if key in seen:
                    continue
                seen.add(key)
            except TypeError:  # leaves without a hash are kept by identity
                if any(l is node for l in leaves):
                    continue
            leaves.append(node)
    return leaves


def use_gluvet(factor):
    """True when the tree holds a recursive average (a node over ``dma`` or
    ``dma_array``), whose values depend on how far back the recursion starts."""
    found = []
    recursive = _RECURSIVE_FUNCS
    _terminals(factor, lambda c: found.append(c) if any(c is f for f in recursive) else None)
    return bool(found)


def is_cross_sectional(factor):
    """True for a cross-sectional node."""
    return isinstance(factor, _CROSS_SECTIONAL_TYPES)


def get_fixed_order_book_ids(factor, order_book_ids):
    """Instruments of the tree's fixed nodes that are not already requested."""
    wanted = set(order_book_ids)
    extra = []
    for node in _terminals(factor):
        if _is_fixed(node):
            oid = node.order_book_id
            if oid not in wanted:
                wanted.add(oid)
                extra.append(oid)
    return extra
