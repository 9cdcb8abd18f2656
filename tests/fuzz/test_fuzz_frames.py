"""Property-based fuzzing of the cross-sectional frame functions: frames of any shape (empty,
one date, one instrument), dtype and memory layout, with NaN, infinities, denormals and ties,
and option values in and out of range. Each call gives a frame with the input's labels that
agrees with the pandas / statsmodels forms, or a TypeError/ValueError."""
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import example, given, strategies as st

import zelvanto.cross_sectional as cs
from fuzz.strategies import SPECIALS, misaligned, outcome
from reference import cross_sectional_ref as ref

LAYOUTS = ["c", "fortran", "strided", "readonly", "broadcast", "misaligned"]


@st.composite
def frames(draw, max_rows=6, max_cols=8, dtypes=("f8", "f4", "i8", "bool", "mixed")):
    rows, cols = draw(st.integers(0, max_rows)), draw(st.integers(0, max_cols))
    values = st.one_of(st.sampled_from(SPECIALS), st.sampled_from([-1.0, 0.0, 1.0, 2.0]),
                       st.floats(-1e3, 1e3, allow_nan=False))
    data = np.array(draw(st.lists(values, min_size=rows * cols, max_size=rows * cols)), dtype=float)
    data = data.reshape(rows, cols)
    kind = draw(st.sampled_from(dtypes))
    layout = draw(st.sampled_from(LAYOUTS))
    if layout == "broadcast" and rows:  # one date's values repeated without copying
        data = np.broadcast_to(data[:1], data.shape)
    elif layout == "fortran":
        data = np.asfortranarray(data)
    elif layout == "strided":
        wide = np.repeat(data, 2, axis=1)
        data = wide[:, ::2]
    elif layout == "readonly":
        data = data.copy()
        data.flags.writeable = False
    elif layout == "misaligned":
        data = misaligned(data)
    index = pd.date_range("2024-01-02", periods=rows, freq="B")
    columns = ["{:06d}.XSHE".format(i) for i in range(cols)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        if kind == "f8":
            return pd.DataFrame(data, index=index, columns=columns, copy=False)
        if kind == "f4":
            return pd.DataFrame(data.astype(np.float32), index=index, columns=columns)
        if kind == "i8":
            return pd.DataFrame(np.nan_to_num(data, posinf=7, neginf=-7).astype(np.int64), index=index,
                                columns=columns)
        if kind == "bool":
            return pd.DataFrame(data > 0, index=index, columns=columns)
    # one column per kind: floats, integers, booleans, and a nullable float column with NA
    df = pd.DataFrame(data, index=index, columns=columns)
    for i, col in enumerate(columns):
        if i % 4 == 1:
            df[col] = np.nan_to_num(df[col].to_numpy(), posinf=7, neginf=-7).astype(np.int64)
        elif i % 4 == 2:
            df[col] = df[col] > 0
        elif i % 4 == 3:
            df[col] = df[col].astype("Float64")
    return df


def _as_float(df):
    return df.astype(float)


def _check_frame(got, df):
    assert isinstance(got, pd.DataFrame)
    assert got.shape == df.shape and got.index.equals(df.index) and got.columns.equals(df.columns)


def _quiet(f, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return f(*args, **kwargs)


# ---------------------------------------------------------------------------------------------
# Every function on every frame

METHODS = ["average", "min", "max", "first", "dense"]


@given(df=frames(), method=st.sampled_from(METHODS), ascending=st.booleans())
def test_rank_any_frame(df, method, ascending):
    got = cs.rank(df, method=method, ascending=ascending)
    _check_frame(got, df)
    want = ref.rank(_as_float(df), method=method, ascending=ascending)
    pd.testing.assert_frame_equal(got, want, check_exact=True)


@given(df=frames(), to=st.sampled_from([1, 0, -2.5, 1e300, np.nan, np.inf]))
def test_scale_demean_zscore_any_frame(df, to):
    f = _as_float(df)
    for got, want in ((cs.scale(df, to), _quiet(ref.scale, f, to)), (cs.demean(df), _quiet(ref.demean, f)),
                      (cs.zscore(df), _quiet(ref.zscore, f))):
        _check_frame(got, df)
        # a value tiny beside its date's others is compared on the date's scale: the row mean of
        # -1, 1 and 7e-109 is exactly 2.3e-109, or 0 when summed in another order
        w = want.to_numpy(dtype=float)
        unit = float(np.max(np.abs(w[np.isfinite(w)]), initial=0.0))
        pd.testing.assert_frame_equal(got, want, check_exact=False, rtol=1e-9, atol=max(1e-12 * unit, 1e-300))


@given(df=frames(), bins=st.integers(1, 12), ascending=st.booleans())
def test_quantile_any_frame(df, bins, ascending):
    got = cs.quantile(df, bins, ascending)
    _check_frame(got, df)
    pd.testing.assert_frame_equal(got, _quiet(ref.quantile, _as_float(df), bins, ascending), check_exact=True)


@given(df=frames(), threshold=st.one_of(st.integers(-2, 10), st.sampled_from([0.5, 33.4, 100, 1e300, np.inf])),
       pct=st.booleans())
def test_top_bottom_any_frame(df, threshold, pct):
    for name in ("top", "bottom"):
        got = getattr(cs, name)(df, threshold, pct)
        _check_frame(got, df)
        pd.testing.assert_frame_equal(got, getattr(ref, name)(_as_float(df), threshold, pct), check_exact=True)


MISALIGNED_CALLS = {
    "rank": lambda df: cs.rank(df),
    "scale": lambda df: cs.scale(df, 1),
    "demean": lambda df: cs.demean(df),
    "zscore": lambda df: cs.zscore(df),
    "quantile": lambda df: cs.quantile(df, 5, True),
    "top": lambda df: cs.top(df, 3, False),
    "bottom": lambda df: cs.bottom(df, 3, False),
    "regression": lambda df: cs.regression(df, df.shift(1, axis=1), df ** 2),
}


@pytest.mark.parametrize("name", MISALIGNED_CALLS)
def test_misaligned_frame_reads_like_its_copy(name):
    # a frame over a view at an odd address (np.frombuffer at offset 1) gives its copy's answer
    values = np.random.default_rng(6).normal(size=(40, 30))
    values[::5, ::3] = np.nan
    odd = misaligned(values)
    assert not odd.flags.aligned
    frame = pd.DataFrame(odd, copy=False)
    want = MISALIGNED_CALLS[name](pd.DataFrame(values))
    pd.testing.assert_frame_equal(_quiet(MISALIGNED_CALLS[name], frame), want, check_exact=True)


def _unit_powers(design):
    """Per column, the power of two just above its largest |value| (1 for a zero column)."""
    top = np.abs(design).max(axis=0, initial=0.0)
    return np.where(top > 0, np.ldexp(1.0, np.frexp(top)[1]), 1.0)


def _residuals_where_well_posed(y, xs, add_const):
    """Least-squares residuals per date by numpy, over the instruments finite everywhere, and
    the dates to compare: not those whose values overflow or whose design is too
    ill-conditioned for two methods to agree."""
    out = np.full(y.shape, np.nan)
    compared = np.ones(y.shape[0], dtype=bool)
    for i in range(y.shape[0]):
        cols = [x[i] for x in xs] + ([np.ones(y.shape[1])] if add_const else [])
        mask = np.isfinite(y[i])
        for c in cols:
            mask &= np.isfinite(c)
        if not mask.any():
            continue
        design = np.column_stack([c[mask] for c in cols])
        if np.abs(design).max(initial=0) > 1e6 or np.abs(y[i][mask]).max() > 1e6:
            compared[i] = False
            continue
        # scaling a column leaves the residuals as they are; by a power of two it is exact, and
        # a subnormal column no longer overflows the solver
        design = design / _unit_powers(design)
        if np.linalg.cond(design) > 1e6:
            compared[i] = False
            continue
        coef = np.linalg.lstsq(design, y[i][mask], rcond=None)[0]
        out[i, mask] = y[i][mask] - design @ coef
    return out, compared


@given(df=frames(dtypes=("f8", "i8", "mixed")), data=st.data(), add_const=st.booleans())
def test_regression_any_frames(df, data, add_const):
    xs = [data.draw(frames(dtypes=("f8",))) for _ in range(data.draw(st.integers(0, 2)))]
    xs = [pd.DataFrame(np.resize(x.to_numpy(), df.shape) if x.size else np.full(df.shape, 1.0),
                       index=df.index, columns=df.columns) for x in xs]
    got = _quiet(cs.regression, df, *xs, add_const=add_const)
    _check_frame(got, df)
    if not (xs or add_const):
        return
    want, compared = _residuals_where_well_posed(_as_float(df).to_numpy(), [x.to_numpy() for x in xs], add_const)
    got = got.to_numpy()[compared]
    want = want[compared]
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-6)


@pytest.mark.parametrize("tiny", [5e-324, 1e-310, 2.2e-308])
def test_regression_on_a_subnormal_regressor(tiny):
    # the reciprocal of such a column's norm overflows; the residuals must not
    y = pd.DataFrame([[1.5, 2.0, 3.0], [1.5, np.nan, 3.0]])
    x = pd.DataFrame([[tiny, 2 * tiny, 5 * tiny], [tiny, tiny, 2 * tiny]])
    got = cs.regression(y, x).to_numpy()
    want, _ = _residuals_where_well_posed(y.to_numpy(), [x.to_numpy() / tiny], True)
    np.testing.assert_allclose(got, want, atol=1e-12)
    np.testing.assert_allclose(cs.regression(y.iloc[:1, :1], x.iloc[:1, :1]).to_numpy(), [[0.0]], atol=1e-15)


@given(df=frames(max_rows=3, max_cols=4), shapes=st.sampled_from([(1, 0), (0, 1), (1, 1)]))
def test_regression_of_misshapen_frames_is_refused(df, shapes):
    x = pd.DataFrame(np.ones((df.shape[0] + shapes[0], df.shape[1] + shapes[1])))
    kind, got = outcome(cs.regression, df, x)
    assert kind == "refused", got


# ---------------------------------------------------------------------------------------------
# Arguments out of range


@given(df=frames(max_rows=3, max_cols=4), bins=st.sampled_from([0, -1, -(2 ** 63), 2.5, "3", None, np.nan]))
def test_quantile_bad_bins_are_refused(df, bins):
    kind, got = outcome(cs.quantile, df, bins)
    assert kind == "refused", got


@given(df=frames(max_rows=3, max_cols=4), method=st.sampled_from(["", "Average", "ordinal", None, 3]))
def test_rank_unknown_methods_fail_as_in_pandas(df, method):
    with pytest.raises(Exception) as ours:
        cs.rank(df, method=method)
    with pytest.raises(Exception) as theirs:
        df.rank(axis=1, pct=True, method=method)
    assert isinstance(ours.value, type(theirs.value))  # a clearer error is still pandas' type


@pytest.mark.parametrize("func", [cs.rank, cs.scale, cs.demean, cs.zscore, cs.quantile, cs.top, cs.bottom,
                                  cs.regression])
@pytest.mark.parametrize("value", [None, 3.0, np.ones(3), np.ones((2, 2)), pd.Series([1.0, 2.0]), "frame"])
def test_frame_functions_refuse_what_is_not_a_frame(func, value):
    try:
        func(value)
    except (TypeError, ValueError, AttributeError):
        return
    pytest.fail("accepted {!r}".format(value))


@given(df=frames(max_rows=4, max_cols=4, dtypes=("f8",)))
@example(df=pd.DataFrame(np.ones((2, 3)), columns=["a", "a", "b"]))
def test_repeated_instrument_labels(df):
    # an instrument asked for twice is two columns with one label
    if df.shape[1] >= 2:
        df = df.set_axis([df.columns[0]] + list(df.columns[:-1]), axis=1)
    for func in (cs.rank, cs.scale, cs.demean, cs.zscore, cs.quantile, cs.top, cs.bottom):
        got = _quiet(func, df)
        assert got.shape == df.shape and list(got.columns) == list(df.columns)
