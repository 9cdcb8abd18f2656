"""Property-based fuzzing of the factor builders: random expression trees (depth up to 6) from
the exported operators, each built beside a plain model of its printed form and `shift`.
The printed form must equal the model's and read back into the same tree; evaluation through
`execute_factor` on the small synthetic store must give a frame of the requested dates and
instruments and, for trees the per-instrument walk can evaluate, the values of that walk."""
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import zelvanto as z
from zelvanto.interface import AbstractFactor, ShiftedFactor
from reference.func_ref import evaluate

FIELDS = ["close", "open", "high", "low", "volume"]


class Model:
    """What a node must print as and how much history it needs, worked out from its operands
    alone. `walk` is false once a cross-sectional or fixed node is in the tree (the
    per-instrument walk cannot evaluate it); `readable` once the printed form drops an argument."""

    def __init__(self, node, text, shift, walk=True, readable=True, leaves=()):
        self.node, self.text, self.shift = node, text, shift
        self.walk, self.readable, self.leaves = walk, readable, frozenset(leaves)


def _aligned(*models):
    """Printed forms of operands after the smaller-shift ones are wrapped to match."""
    top = max(m.shift for m in models)
    return [m.text if m.shift == top else "shift({}, {})".format(m.text, top - m.shift) for m in models], top


def _merge(node, text, shift, *models, walk=True, readable=True):
    return Model(node, text, shift, walk and all(m.walk for m in models), readable and all(m.readable for m in models),
                 frozenset().union(*(m.leaves for m in models)))


leaves = st.sampled_from(FIELDS).map(lambda f: Model(z.Factor(f), "Factor({!r})".format(f), 0, leaves=[f]))
numbers = st.sampled_from([0, 1, 2, -1, 0.5, 2.5])

UNARY = {"SIGN": "sign", "LOG": "log", "EXP": "exp", "AS_FLOAT": "as_float"}
ROLLING = {"MA": "ma", "EMA": "ema", "WMA": "wma", "STD": "std", "VAR": "var", "SUM": "sum", "TS_MIN": "ts_min",
           "TS_MAX": "ts_max", "TS_RANK": "ts_rank", "PRODUCT": "product", "TS_ZSCORE": "zscore",
           "TS_SKEW": "skew", "TS_KURT": "kurt", "AVEDEV": "avedev", "TS_ARGMAX": "ts_argmax",
           "TS_ARGMIN": "ts_argmin", "SLOPE": "slope", "COUNT": "count"}
CROSS_SECTIONAL = {"RANK": "rank", "SCALE": "scale", "DEMEAN": "demean", "CS_ZSCORE": "zscore",
                   "QUANTILE": "quantile", "TOP": "top", "BOTTOM": "bottom"}
ALGEBRA = {"+": "add", "-": "subtract", "*": "multiply", "/": "true_divide", ">": "greater", "<": "less",
           ">=": "greater_equal", "<=": "less_equal", "&": "logical_and", "|": "logical_or"}
EXTREMES = {"MIN": "minimum", "MAX": "maximum", "FMIN": "fmin", "FMAX": "fmax", "EQUAL": "equal"}
FILLS = {"value": "fillna_value", "forward": "fillna_forward", "MA": "fillna_mean"}
MIRRORED = {">": "<", "<": ">", ">=": "<=", "<=": ">="}
OPS = {"+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b, "/": lambda a, b: a / b,
       ">": lambda a, b: a > b, "<": lambda a, b: a < b, ">=": lambda a, b: a >= b, "<=": lambda a, b: a <= b,
       "&": lambda a, b: a & b, "|": lambda a, b: a | b}


def _one_operand(sub):
    def unary(args):
        name, m = args
        return _merge(getattr(z, name)(m.node), "{}({})".format(UNARY[name], m.text), m.shift, m)

    def rolling(args):
        name, w, m = args
        return _merge(getattr(z, name)(m.node, w), "{}({}, {})".format(ROLLING[name], m.text, w), m.shift + w - 1, m)

    def ref(args):
        n, m = args
        return _merge(z.REF(m.node, n), "REF({}, {})".format(m.text, n), m.shift + n, m)

    def cross_sectional(args):
        name, m = args
        return _merge(getattr(z, name)(m.node), "CrossSectional({}, {})".format(CROSS_SECTIONAL[name], m.text),
                      m.shift, m, walk=False)

    def fill(args):
        method, n, m = args
        return _merge(z.TS_FILLNA(m.node, n, method), "{}({}, {})".format(FILLS[method], m.text, n), m.shift, m)

    def ema_cn(args):
        n, m = args
        return _merge(z.EMA_CN(m.node, n), "dma({}, {!r})".format(m.text, 2.0 / (n + 1)), m.shift, m)

    def fixed(args):
        ob, m = args
        return _merge(z.FIX(m.node, ob), "FIX({}, {})".format(m.text, ob), m.shift, m, walk=False, readable=False)

    def negate(m):
        return _merge(-m.node, "negative({})".format(m.text), m.shift, m)

    def absolute(m):
        return _merge(abs(m.node), "absolute({})".format(m.text), m.shift, m)

    return st.one_of(
        st.tuples(st.sampled_from(sorted(UNARY)), sub).map(unary),
        st.tuples(st.sampled_from(sorted(ROLLING)), st.integers(1, 4), sub).map(rolling),
        st.tuples(st.integers(1, 3), sub).map(ref),
        st.tuples(st.sampled_from(sorted(CROSS_SECTIONAL)), sub).map(cross_sectional),
        st.tuples(st.sampled_from(sorted(FILLS)), st.integers(1, 3), sub).map(fill),
        st.tuples(st.integers(1, 5), sub).map(ema_cn),
        # an index, or a stock among those requested; a fixed node inside FIX is refused
        st.tuples(st.sampled_from(["000300.XSHG", "000001.XSHE"]), sub.filter(lambda m: "FIX(" not in m.text)).map(fixed),
        sub.map(negate), sub.map(absolute))


def _two_operands(sub):
    def algebra(args):
        op, a, b = args
        node = OPS[op](a.node, b.node)
        ta, tb = type(a.node), type(b.node)
        if op in MIRRORED and ta is not tb and issubclass(tb, ta):
            # the interpreter asks a right operand of a subclass first: a < b runs b > a
            op, a, b = MIRRORED[op], b, a
        (ta, tb), top = _aligned(a, b)
        return _merge(node, "{}({}, {})".format(ALGEBRA[op], ta, tb), top, a, b)

    def with_number(args):
        op, a, x, left = args
        node = OPS[op](x, a.node) if left else OPS[op](a.node, x)
        if left and op in MIRRORED:  # the interpreter turns 0 < f into f > 0
            text = "{}({}, {!r})".format(ALGEBRA[MIRRORED[op]], a.text, x)
        else:
            text = "{}({}, {})".format(ALGEBRA[op], *((repr(x), a.text) if left else (a.text, repr(x))))
        return _merge(node, text, a.shift, a)

    def extreme(args):
        name, a, b = args
        (ta, tb), top = _aligned(a, b)
        return _merge(getattr(z, name)(a.node, b.node), "{}({}, {})".format(EXTREMES[name], ta, tb), top, a, b)

    def choice(args):
        c, a, b = args
        cond = _merge(c.node > 0, "greater({}, 0)".format(c.text), c.shift, c)
        (tc, ta, tb), top = _aligned(cond, a, b)
        return _merge(z.IF(cond.node, a.node, b.node), "where({}, {}, {})".format(tc, ta, tb), top, cond, a, b)

    def two_series(args):
        name, w, a, b = args
        (ta, tb), top = _aligned(a, b)
        kernel = {"CORRELATION": "correlation", "COVARIANCE": "covariance"}[name]
        return _merge(getattr(z, name)(a.node, b.node, w), "{}({}, {})".format(kernel, ta, tb), top + w - 1, a, b,
                      readable=False)

    def crossing(args):
        a, b = args
        (ta, tb), top = _aligned(a, b)
        return _merge(z.CROSS(a.node, b.node), "cross({}, {})".format(ta, tb), top + 1, a, b)

    def weighted(args):
        a, b = args
        (ta, tb), top = _aligned(a, b)
        return _merge(z.DMA(a.node, b.node), "dma_array({}, {})".format(ta, tb), top, a, b)

    return st.one_of(
        st.tuples(st.sampled_from(sorted(ALGEBRA)), sub, sub).map(algebra),
        st.tuples(st.sampled_from(sorted(ALGEBRA)), sub, numbers, st.booleans()).map(with_number),
        st.tuples(st.sampled_from(sorted(EXTREMES)), sub, sub).map(extreme),
        st.tuples(sub, sub, sub).map(choice),
        st.tuples(st.sampled_from(["CORRELATION", "COVARIANCE"]), st.integers(2, 4), sub, sub).map(two_series),
        st.tuples(sub, sub).map(crossing),
        st.tuples(sub, sub).map(weighted))


@st.composite
def trees(draw, depth=6, budget=16):
    """A tree of at most `depth` levels; `budget` bounds the number of nodes."""
    if depth <= 1 or budget <= 1 or draw(st.integers(0, 3)) == 0:
        return draw(leaves)
    if draw(st.integers(0, 2)):
        return draw(_one_operand(trees(depth - 1, budget - 1)))
    return draw(_two_operands(trees(depth - 1, budget // 3)))


# ---------------------------------------------------------------------------------------------
# Printed forms and shift


def _reader():
    """Names under which printed forms read back into trees."""
    ns = {"Factor": z.Factor, "shift": ShiftedFactor, "REF": z.REF, "where": z.IF, "cross": z.CROSS,
          "dma": z.DMA, "dma_array": z.DMA, "negative": lambda a: -a, "absolute": abs,
          "CrossSectional": lambda fn, a: fn(a)}
    ns.update({v: getattr(z, k) for k, v in UNARY.items()})
    ns.update({v: getattr(z, k) for k, v in EXTREMES.items()})
    ns.update({v: OPS[k] for k, v in ALGEBRA.items()})
    ns.update({v: (lambda name: lambda a, n: z.TS_FILLNA(a, n, name))(k) for k, v in FILLS.items()})
    ns.update({v: getattr(z, k) for k, v in ROLLING.items()})
    # inside CrossSectional(...) the frame function's name stands for its factory
    cs_names = {v: getattr(z, k) for k, v in CROSS_SECTIONAL.items()}
    return ns, cs_names


def _read_back(text):
    ns, cs_names = _reader()
    # the bare frame-function names are the first argument of CrossSectional only
    for short, factory in cs_names.items():
        text = text.replace("CrossSectional({}, ".format(short), "CrossSectional(_cs_{}, ".format(short))
        ns["_cs_" + short] = factory
    return eval(text, {"__builtins__": {}}, ns)


@given(t=trees())
def test_printed_form_and_shift_follow_the_operands(t):
    assert repr(t.node) == t.text
    assert t.node.shift == t.shift
    assert isinstance(t.node, AbstractFactor)
    names = {getattr(d, "name", None) for d in t.node.dependencies}
    if t.walk:
        assert names == set(t.leaves)
    if t.readable:
        again = _read_back(t.text)
        assert repr(again) == t.text and again.shift == t.shift


# ---------------------------------------------------------------------------------------------
# Evaluation on the synthetic store


@pytest.fixture(scope="module")
def market(korvane_store):
    import korvane

    korvane.init(korvane_store)
    stocks = korvane.all_instruments("CS")
    ids = stocks.order_book_id.tolist()
    late = stocks[stocks.listed_date > "2020-03-01"].order_book_id.tolist()[:1]  # listed inside the span
    gone = stocks[stocks.de_listed_date != "0000-00-00"].order_book_id.tolist()[:1]
    assert ids[0] == "000001.XSHE"  # the stock the trees fix on
    return korvane, ids[:3] + late + gone


SPANS = [("2020-03-02", "2020-03-20"), ("2020-06-05", "2020-06-05"), ("2019-01-03", "2019-01-31"),
         ("2020-12-01", "2021-03-31")]


def _walk(korvane, tree, ids, start, end):
    """The per-instrument walk over the engine's loading span: each instrument's tradable days,
    its leaves' vectors on them, the tree's value right-aligned to the last of them."""
    from zelvanto.utils import use_gluvet

    shift = tree.shift
    load_start = pd.Timestamp(start)
    if shift > 0:
        load_start = korvane.trading_date_offset(start, -(shift + (126 if use_gluvet(tree) else 0)))
    fields = sorted({d.name for d in tree.dependencies} | {"volume"})
    px = korvane.get_price(ids, load_start, end, frequency="1d", adjust_type="post_volume", fields=fields,
                           expect_df=True)
    dates = pd.DatetimeIndex(korvane.get_trading_dates(load_start, end))
    out = pd.DataFrame(np.nan, index=dates, columns=ids)
    for ob in ids:
        if px is None or ob not in px.index.get_level_values("order_book_id"):
            continue
        one = px.xs(ob, level="order_book_id").reindex(dates)
        days = one.index[one["volume"] > 0]
        if len(days) <= shift:
            continue
        # writable copies: the recursive kernels refuse read-only buffers (pandas hands those out)
        values = {f: one.loc[days, f].to_numpy(dtype=float, copy=True) for f in fields}
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            got = np.asarray(evaluate(tree, values), dtype=float)
        if got.ndim == 0:
            got = np.full(len(days) - shift, float(got))
        out.loc[days[len(days) - len(got):], ob] = got
    return out.loc[pd.Timestamp(start):]


@settings(suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(t=trees(depth=5), span=st.sampled_from(SPANS))
def test_execute_factor_on_random_trees(market, t, span):
    korvane, ids = market
    start, end = span
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            got = z.execute_factor(t.node, ids, start, end)
        except KeyError:
            # the cross-section under a fixed node is that of the requested instruments
            assert "FIX(CrossSectional(" in t.text and "000300.XSHG" in t.text
            return
        except (TypeError, ValueError) as exc:
            # numpy refusing an operation on the values (negating a boolean, a recursive average of
            # one): the per-instrument walk must refuse it alike
            if t.walk:
                with pytest.raises(type(exc)):
                    _walk(korvane, t.node, ids, start, end)
            return
    assert isinstance(got, pd.DataFrame) and list(got.columns) == ids
    assert got.index.is_monotonic_increasing
    assert got.index.min() >= pd.Timestamp(start) and got.index.max() <= pd.Timestamp(end)
    if t.walk:
        want = _walk(korvane, t.node, ids, start, got.index.max() if len(got) else end)
        np.testing.assert_array_equal(got.to_numpy(dtype=float), want.reindex(got.index).to_numpy(dtype=float))
