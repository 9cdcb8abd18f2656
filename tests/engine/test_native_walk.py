"""The native walk (trees of the package's own element-wise operations over its own context)
against the Python walk, which runs whenever the context class is not the package's own: the
same bits, the same numpy warnings in the same order, the same errors; and a rebound name or a
user's own operation is honoured."""
import warnings

import numpy as np
import pandas as pd
import pytest

from zelvanto import Factor
from zelvanto.engine_v2 import execute_factor, mirkalo
from zelvanto.cross_sectional import CS_ZSCORE, DEMEAN, INDUSTRY_NEUTRALIZE, RANK, SCALE
from zelvanto.func import AS_FLOAT, DELTA, EXP, IF, LOG, MAX, MIN, REF, SIGN, SIGNEDPOWER
from zelvanto.rolling import (CORRELATION, COVARIANCE, DECAY_LINEAR, EMA, MA, PRODUCT, STD, SUM, TS_ARGMAX,
                              TS_ARGMIN, TS_MAX, TS_MIN, TS_RANK, TS_REGRESSION, TS_SKEW, VAR, RollingWindowFactor)
from zelvanto.interface import AbstractUserDefinedLeafFactor, BinaryCombinedFactor

START, END = "2020-03-02", "2020-06-30"
C, O, H, L, V = (Factor(n) for n in ("close", "open", "high", "low", "volume"))


class PythonWalk(mirkalo.ThreadingMirkalo):
    """The package's context under another class: the engine walks it through Python."""


@pytest.fixture(scope="module")
def ids(korvane_store):
    import korvane
    # every stock (late listings and suspensions among them) and an unknown id
    return korvane.all_instruments("CS")["order_book_id"].tolist() + ["999999.XSHE"]


def both(factor, ids):
    """(native result, its warnings), (Python-walk result, its warnings)."""
    out = []
    for cls in (None, PythonWalk):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            frame = execute_factor(factor, ids, START, END, mirkalo_class=cls)
        out.append((frame, [(w.category, str(w.message)) for w in caught]))
    return out


def assert_same_walk(factor, ids):
    """The native and the Python walk give the same bits and the same warnings."""
    (native, w_native), (python, w_python) = both(factor, ids)
    assert native.columns.equals(python.columns) and native.index.equals(python.index)
    np.testing.assert_array_equal(native.to_numpy().view("u8"), python.to_numpy().view("u8"))
    assert w_native == w_python


@pytest.mark.parametrize("factor", [
    C / REF(C, 5) - 1,
    (C - O) / ((H - L) + 0.001),
    -abs(C - REF(O, 2)) * 2 + V / 1e6,
    ((C > O) & (V > 0)) | (H <= L),              # booleans
    (C > REF(C, 1)) / (O < C),                   # booleans divided: float, with 0/0 and x/0
    (C >= O) * 1.5 - (C == C) / 2.0,
    abs(C < O),                                  # absolute of booleans stays boolean
    (C - C) / (O - O),                           # invalid value on every day
    1 / (V - V) + C ** 2,                        # divide by zero, and a power left to numpy
    (C != O) + (C > O),                          # booleans added: numpy's own logical result
    3 - C / 7,
    (C > O) * -1,                                # booleans times an integer: integers, no -0.0
    -1 * (RANK(C) < RANK(O)) + 0,                # the same over cross-sectional results, then added to
    ((C > REF(C, 1)) + 2) - ((C < O) - 1),       # integers used further: left to numpy
    3 - (C < O), (C >= O) - 1,
], ids=range(16))
def test_native_walk_matches_python_walk(ids, factor):
    assert_same_walk(factor, ids)


@pytest.mark.parametrize("factor", [
    MA(C, 5) / STD(C, 10) + VAR(O, 4),
    SUM(V, 3) - TS_MAX(H, 4) + TS_MIN(L, 4) * PRODUCT(C / REF(C, 1), 3),
    TS_RANK(C / O, 7) * TS_ARGMAX(C, 5) - TS_ARGMIN(L, 3),
    CORRELATION(C, V, 10) + COVARIANCE(REF(C, 1), O, 5),   # operands of different warm-ups
    CORRELATION(C, C, 5) + TS_SKEW(C - C, 4),             # windows without spread
    DECAY_LINEAR(C - O, 6) + EMA(C, 4) - TS_REGRESSION(C, O, 8),
    TS_RANK(RANK(C), 5) - MA(RANK(V), 3),                 # over cross-sectional results
    TS_RANK(V, 500),                                      # a window longer than the data
    MA(C > O, 4) + TS_ARGMAX(C < O, 3),                   # booleans averaged as 0/1
    SUM(C > O, 5), TS_MAX(C > O, 3) * 1.0,                # booleans summed: integers, left to numpy
    IF(C > O, C, O), IF(C > O, 1, -1), IF(C > O, 1, -1) * C, IF(V / 1e6 - 1, C, 0.5),
    IF(C > O, -1, IF(C < O, 1, IF(V > 1e5, 1, -1))),      # integer choices nested: integers
    IF(C > O, IF(V > 1e5, 1, 2), 0.5) + IF(C < O, IF(V > 1e5, 3, 4), -1) * C,
    AS_FLOAT(C > O) * C - MA(AS_FLOAT(C < O), 3) + SUM(AS_FLOAT(C > O), 4) + AS_FLOAT(C),
    AS_FLOAT(IF(C > O, 1, -1)),                           # an integer choice made float
    SIGN(DELTA(C, 1)) * MAX(C, O) - MIN(H, 3.0),
    MAX(-1 * (C - C), O - O) - MIN(O - O, -1 * (C - C)),  # signed zeros tie
    MAX(C / (O - O), -C / (H - H)),                       # infinities and NaN from the division
    SIGNEDPOWER(DELTA(C, 2), 2.0) + SIGN(C - C),
    (C / O) ** (V / 1e7) + C ** 0.5 - O ** 5 + (H - L) ** -1.0 + 2 ** (C / H),  # numpy's own power
    LOG(C - O) + EXP(V / 1e4) + LOG(V - V),              # invalid, overflow and divide warnings
], ids=range(25))
def test_native_windows_and_choices_match_python_walk(ids, factor):
    assert_same_walk(factor, ids)


class Divisor(AbstractUserDefinedLeafFactor):
    """1 for the first instrument, 0 on every third day for the others: only instruments after
    the first (the ones the native walk takes) divide by zero."""

    def execute(self, order_book_ids, start_date, end_date):
        import korvane
        dates = pd.DatetimeIndex(korvane.get_trading_dates(start_date, end_date))
        values = np.ones((len(dates), len(order_book_ids)))
        values[::3, 1:] = 0.0
        return pd.DataFrame(values, index=dates, columns=list(order_book_ids))


@pytest.mark.parametrize("mode", ["raise", "ignore", "warn", "warn as error"])
def test_error_handling_follows_numpy_errstate(ids, mode):
    factor = C / Divisor("d")
    outcomes = []
    for cls in (None, PythonWalk):
        with np.errstate(divide="warn" if mode == "warn as error" else mode), \
                warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("error" if mode == "warn as error" else "always")
            try:
                outcome = execute_factor(factor, ids[:-1], START, END, mirkalo_class=cls)  # known ids
            except (FloatingPointError, RuntimeWarning) as e:
                outcome = e
        outcomes.append((outcome, [str(w.message) for w in caught]))
    (native, w_native), (python, w_python) = outcomes
    assert w_native == w_python
    if mode in ("raise", "warn as error"):
        assert type(native) is type(python) and str(native) == str(python)
    else:
        pd.testing.assert_frame_equal(native, python)
        assert any("encountered" in w for w in w_native) == (mode == "warn")


def test_rebound_context_method_is_honoured(ids, monkeypatch):
    """get_factor_value is looked up on the context when the walk runs: rebound, it is called
    for every walked instrument (and its answers used), not bypassed by the native walk."""
    own = mirkalo.ThreadingMirkalo.get_factor_value
    calls = []

    def doubled(self, factor, order_book_id):
        calls.append(order_book_id)
        return own(self, factor, order_book_id) * 2

    plain = execute_factor(C + 1, ids, START, END)
    monkeypatch.setattr(mirkalo.ThreadingMirkalo, "get_factor_value", doubled)
    got = execute_factor(C + 1, ids, START, END)
    walked = plain.notna().any().sum()
    assert len(set(calls)) >= walked > 1
    np.testing.assert_allclose(got.to_numpy(), (plain.to_numpy() - 1) * 2 + 1, rtol=1e-12)


def test_users_own_operation_is_called(ids):
    seen = []

    def minus(a, b):
        seen.append(len(a))
        return np.subtract(a, b)

    got = execute_factor(BinaryCombinedFactor(minus, C, O), ids, START, END)
    expected = execute_factor(C - O, ids, START, END)
    assert len(seen) == expected.notna().any().sum()
    pd.testing.assert_frame_equal(got, expected)


def test_users_own_window_function_is_called(ids):
    from zelvanto import rolling
    seen = []

    def mean(x, n):
        seen.append(len(x))
        return rolling.ma(x, n)

    got = execute_factor(RollingWindowFactor(mean, 5, C), ids, START, END)
    expected = execute_factor(MA(C, 5), ids, START, END)
    assert len(seen) == expected.notna().any().sum()
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("factor", [
    C / REF(C, 1) - 1, SIGN(DELTA(C, 2)) * V, STD(C - REF(O, 3), 5),
    IF(C > O, -1, IF(C < REF(C, 1), 1, -1)),              # integer choices nested
    TS_RANK(DECAY_LINEAR(AS_FLOAT(C > O), 4), 3),          # booleans made float
    (RANK(C) < RANK(REF(O, 3))) * -1, 2 + (C > O),         # booleans with an integer, as the result
])
def test_trees_are_walked_natively(ids, factor):
    """Trees holding REF (and DELTA, built on it) or nested integer choices are walked natively
    after the first instrument: the context is asked for no tradable-day mask past that one."""
    import korvane
    from zelvanto.engine_v2 import narveth
    from zelvanto.utils import get_leaves
    start = korvane.trading_date_offset(pd.Timestamp(START), -factor.shift)
    context = mirkalo.ThreadingMirkalo(get_leaves(factor), ids, start, pd.Timestamp(END))
    context.universe_mask = None
    narveth._exec_factor(factor, ids, context)
    assert context._mask_ob == ids[0]


# ---------------------------------------------------------------------------------------------
# Cross-sectional nodes: the built-in row functions computed on the walk's own matrices

def test_universe_of_the_test_store_masks_something(ids):
    """The universe below leaves stocks out on some dates (else it would test nothing)."""
    import korvane
    members = korvane.index_components(UNIVERSE, start_date=START, end_date=END)
    assert members and all(0 < len(v) < len(ids) - 1 for v in members.values())


UNIVERSE = "000300.XSHG"
NO_SPREAD = CS_ZSCORE(C - C) + SCALE(O - O)                 # no spread, no scale: NaN everywhere


@pytest.mark.parametrize("universe", [None, UNIVERSE])
@pytest.mark.parametrize("factor", [
    RANK(C / REF(C, 1)),                                   # NaN on each first day and on suspensions
    RANK(SIGN(C - O)) + RANK(C > O, method="min"),         # heavy ties, booleans as 0/1
    RANK(C, method="dense", ascending=False) * RANK(V, method="first") - RANK(O, method="max"),
    RANK(RANK(C - O) * V),                                 # nested: the inner result masked again
    SCALE(C - O) + SCALE(V, 2.5) + SCALE(H - L, to=3),
    DEMEAN(C / O - 1) + CS_ZSCORE(V),
    NO_SPREAD,
    TS_RANK(RANK(C), 5) - MA(DEMEAN(V), 3),
    RANK(C / (O - O)),                                     # infinities among the values
    INDUSTRY_NEUTRALIZE(C / REF(C, 1)) - INDUSTRY_NEUTRALIZE(V, "sws"),  # empty industries on day one
    SCALE(INDUSTRY_NEUTRALIZE(INDUSTRY_NEUTRALIZE(RANK(C - O)))),
], ids=range(11))
def test_cross_sectional_nodes_match_the_frame_road(ids, factor, universe):
    """The engine's own computation of built-in cross-sectional nodes gives the bits of the
    frame road (taken under another context class), universe mask included."""
    (native, w_native), (python, w_python) = [
        (frame, [str(w.message) for w in caught])
        for frame, caught in (run_recorded(factor, ids, cls, universe) for cls in (None, PythonWalk))]
    assert native.columns.equals(python.columns) and native.index.equals(python.index)
    np.testing.assert_array_equal(native.to_numpy().view("u8"), python.to_numpy().view("u8"))
    assert w_native == w_python
    assert np.isfinite(native.to_numpy()).any() or factor is NO_SPREAD


def run_recorded(factor, ids, cls, universe=None):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame = execute_factor(factor, ids, START, END, universe=universe, mirkalo_class=cls)
    return frame, caught


@pytest.mark.parametrize("rebind", ["module global", "node's function", "subclass"])
def test_rebound_cross_sectional_function_is_honoured(ids, monkeypatch, rebind):
    """A rank that is no longer the built-in one is called with the frame, as always."""
    from zelvanto import cross_sectional
    own = cross_sectional.rank
    plain = execute_factor(RANK(C - O), ids, START, END)
    seen = []

    def rank(df, **kwargs):
        seen.append(df.shape)
        return own(df, **kwargs) * 10

    if rebind == "module global":          # RANK puts the rank it finds now into the node
        monkeypatch.setattr(cross_sectional, "rank", rank)
        node = RANK(C - O)
    elif rebind == "node's function":
        node = RANK(C - O)
        node._func = rank
    else:
        class Doubled(cross_sectional.UnaryCrossSectionalFactor):
            def execute(self, *frames):
                seen.append(frames[0].shape)
                return super().execute(*frames) * 10
        node = Doubled(own, C - O)
    got = execute_factor(node + 1, ids, START, END)
    assert seen and seen[0][1] == len(ids)
    pd.testing.assert_frame_equal(got, plain * 10 + 1)


def test_industry_client_in_place_now_is_asked(ids, monkeypatch):
    """industry_neutralize asks whatever get_instrument_industry korvane holds at call time, with
    the walk's instruments, the last date and the node's source."""
    import korvane
    asked = []

    def one_industry(order_book_ids, source="citics_2019", date=None):
        asked.append((list(order_book_ids), source, date))
        return pd.DataFrame({"first_industry_name": "all"}, index=pd.Index(order_book_ids, name="order_book_id"))

    monkeypatch.setattr(korvane, "get_instrument_industry", one_industry)
    got = execute_factor(INDUSTRY_NEUTRALIZE(C - O, "sws") * INDUSTRY_NEUTRALIZE(V, "sws"), ids, START, END)
    assert asked == [(ids, "sws", pd.Timestamp(END))] * 2     # each node asks, as its frame function does
    pd.testing.assert_frame_equal(got, execute_factor(DEMEAN(C - O) * DEMEAN(V), ids, START, END))


@pytest.mark.parametrize("factor", [C - O, RANK(C - O)], ids=["walk", "cross-section"])
def test_each_result_has_columns_of_its_own(ids, factor):
    """Asking again for the same instruments gives columns equal to the first answer's but not
    tied to them: renaming one result's columns leaves the next untouched."""
    first = execute_factor(factor, ids, START, END)
    first.columns.name = "renamed"
    again = execute_factor(factor, list(ids), START, END)
    assert again.columns.name is None and again.columns.equals(first.columns)
    assert again.columns.dtype == first.columns.dtype
    backwards = execute_factor(factor, ids[::-1], START, END)
    assert list(backwards.columns) == ids[::-1]
    pd.testing.assert_frame_equal(backwards[ids], again, check_names=False)


def test_rebound_as_float_is_called(ids, monkeypatch):
    """AS_FLOAT built while the func module's as_float is a user's function calls that function."""
    from zelvanto import func
    own, seen = func.as_float, []
    expected = execute_factor(AS_FLOAT(C > O) * C, ids, START, END)
    monkeypatch.setattr(func, "as_float", lambda s: seen.append(len(s)) or own(s))
    got = execute_factor(AS_FLOAT(C > O) * C, ids, START, END)
    assert len(seen) == expected.notna().any().sum()
    pd.testing.assert_frame_equal(got, expected)


# ---------------------------------------------------------------------------------------------
# Recursive averages, and every packaged formula, on the native walk

def recursive_trees():
    from zelvanto.func import DMA, EMA_CN, SMA_CN
    from zelvanto import indicators as ind
    macd, kdj, skd = ind.MACD(), ind.KDJ(), ind.SKD()
    return {
        "EMA_CN": EMA_CN(C, 12),
        "EMA of EMA": EMA_CN(EMA_CN(EMA_CN(C, 3), 3), 3),
        "DMA number": DMA(C / O, 0.3) * 2 - SMA_CN(H - L, 5, 2),
        "DMA weights": DMA(C, MIN(V / 1e7, 1)),            # a weight per day, its warm-up aligned
        "DMA of REF": DMA(C - REF(C, 3), 0.5) + EMA_CN(MA(C, 5), 4),
        "over infinities": EMA_CN(C / (O - O), 3) + DMA(LOG(C - C), 0.5),  # warnings below the average
        "MACD": macd.DIFF + macd.DEA * 0 + macd.HIST,
        "KDJ": kdj.K + kdj.D - kdj.J,
        "TRIX": ind.TRIX()[0] - ind.TRIX()[1],
        "SKD": skd[0] + skd[1],
        "MCST": ind.MCST(), "CYF": ind.CYF(),
    }


@pytest.mark.parametrize("name", list(recursive_trees()))
def test_recursive_averages_match_python_walk(ids, name):
    """Recursive averages walk natively with the Python walk's bits and warnings."""
    factor = recursive_trees()[name]
    before = narveth_counts()
    assert_same_walk(factor, ids)
    after = narveth_counts()
    assert after[1] == before[1] and after[0] > before[0], "fell back to the Python walk"


@pytest.mark.parametrize("factor", ["booleans", "integers"])
def test_recursive_average_refusals_match_python_walk(ids, factor):
    """Operands the recursive kernel refuses fail the same way on both walks."""
    from zelvanto.func import DMA
    tree = DMA(C > O, 0.5) if factor == "booleans" else DMA(IF(C > O, 1, -1), 0.5)
    errors = []
    for cls in (None, PythonWalk):
        with pytest.raises(Exception) as caught:
            execute_factor(tree, ids, START, END, mirkalo_class=cls)
        errors.append((type(caught.value), str(caught.value)))
    assert errors[0] == errors[1]


def narveth_counts():
    from zelvanto.engine_v2 import narveth
    return narveth._walk_counts()


def packaged_formulas():
    import contextlib
    import io
    from zelvanto import indicators as ind
    from zelvanto.interface import AbstractFactor
    with contextlib.redirect_stdout(io.StringIO()):
        from zelvanto import quenmar
    out = {"alpha%03d" % n: getattr(quenmar, "alpha%03d" % n) for n in range(1, 102)}
    for name in ind.__all__:
        made = getattr(ind, name)()
        if isinstance(made, AbstractFactor):
            out[name] = made
        else:
            out.update({"{}.{}".format(name, f): getattr(made, f) for f in made._fields})
    return out


FORMULAS = packaged_formulas()

# integer windows (COUNT, SUM of an integer choice) keep numpy's integer types: still walked in Python
INTEGER_WINDOWS = {"OBOS", "PSY.PSY", "PSY.MAPSY"}


def test_packaged_formulas_are_listed():
    names = FORMULAS
    assert sum(n.startswith("alpha") for n in names) == 101
    assert len({n.split(".")[0] for n in names if not n.startswith("alpha")}) == 36


@pytest.mark.parametrize("name", [
    pytest.param(n, marks=pytest.mark.xfail(reason="integer window", strict=True)) if n in INTEGER_WINDOWS else n
    for n in FORMULAS])
def test_packaged_formula_walks_natively(ids, name):
    """Every walk of every alpha and indicator goes native after its first instrument: an
    operation missing from the native walk's declaration shows here."""
    before = narveth_counts()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        execute_factor(FORMULAS[name], ids, START, "2020-04-30")
    after = narveth_counts()
    assert after[1] == before[1] and after[0] > before[0]
