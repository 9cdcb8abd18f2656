"""Property-based fuzzing of the per-instrument kernels (rolling windows, element-wise kernels,
recursive averages): any dtype, layout, length and window either gives a result of the
documented shape or a TypeError/ValueError, never a crash, and valid input agrees with the
plain numpy forms."""
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import assume, example, given, strategies as st

import zelvanto.rolling as R
from zelvanto._gluvet import dma, dma_array
from zelvanto.func import RefFactor, as_float, cross, fillna_forward, fillna_mean, fillna_value
from fuzz.strategies import (REFUSALS, bad_windows, float_vectors, misaligned, outcome, vectors, windows)
from reference import rolling_ref as ref
from reference.func_ref import cross_ref, dma_array_loop, dma_loop, mean_fill_ref

ONE = ["count", "ts_rank", "product", "zscore", "skew", "kurt", "avedev", "ts_argmax", "ts_argmin", "ma", "ema",
       "wma", "std", "var", "slope", "sum", "ts_min", "ts_max"]
TWO = ["covariance", "correlation", "regression"]
# kernels that keep the input's own kind, as numpy's reductions do
KIND_KEEPING = {"sum": ref.sum_, "product": ref.product, "ts_min": ref.ts_min, "ts_max": ref.ts_max,
                "count": ref.count}


def _call(name, x, w, y=None):
    f = getattr(R, name)
    return outcome(f, w, x, x if y is None else y) if name in TWO else outcome(f, x, w)


# ---------------------------------------------------------------------------------------------
# Rolling kernels


# Each example runs every kernel: the kernels are cheap, the drawing of examples is not.


@given(x=vectors(), w=windows())
def test_rolling_any_vector_any_window(x, w):
    for name in ONE + TWO:
        kind, got = _call(name, x, w)
        assert kind == "ok", (name, got)
        assert isinstance(got, np.ndarray) and got.ndim == 1 and len(got) == max(len(x) - w + 1, 0), name


@given(x=vectors(max_size=8), w=bad_windows())
def test_rolling_bad_windows_are_refused(x, w):
    for name in ONE + TWO:
        kind, got = _call(name, x, w)
        assert kind == "refused", (name, got)


def _native(dtype):
    return dtype.newbyteorder("=")


@given(x=vectors(min_size=1), w=windows(), data=st.data())
def test_rolling_dtype_and_layout_do_not_change_the_values(x, w, data):
    # a float vector of any width or byte order computes like its float64 copy; integers and
    # booleans like their float64 copy too, or like numpy for the kernels that keep the input's
    # kind; a view computes like its contiguous copy
    y = data.draw(vectors(size=len(x)))
    for name in ONE + TWO:
        _, got = _call(name, x, w, y)
        _, same = _call(name, np.ascontiguousarray(x), w, np.ascontiguousarray(y))
        np.testing.assert_array_equal(got, same, err_msg=name)
        if w > len(x):
            continue
        if name in KIND_KEEPING and x.dtype.kind != "f":
            with np.errstate(all="ignore"):
                want = KIND_KEEPING[name](x, w)
            assert _native(got.dtype) == _native(want.dtype), name
            np.testing.assert_array_equal(got, want, err_msg=name)
        else:
            _, want = _call(name, x.astype(np.float64), w, y.astype(np.float64))
            np.testing.assert_array_equal(got, want, err_msg=name)


_FLOAT_REFS = {"ma": ref.ma, "sum": ref.sum_, "ts_min": ref.ts_min, "ts_max": ref.ts_max, "ts_rank": ref.ts_rank,
               "ts_argmax": ref.ts_argmax, "ts_argmin": ref.ts_argmin, "count": ref.count, "wma": ref.wma,
               "std": ref.std, "var": ref.var}


@given(x=float_vectors(min_size=1), w=st.integers(1, 12))
def test_rolling_nan_and_infinity_patterns_match_numpy(x, w):
    # with denormals and values near the float limit in the mix, the kernels give NaN, infinity
    # and finite values exactly where the window-matrix form does
    assume(w <= len(x))
    for name in sorted(_FLOAT_REFS):
        _check_against_window_matrix(name, x, w)


def _check_against_window_matrix(name, x, w):
    got = getattr(R, name)(x, w)
    want = _FLOAT_REFS[name](x, w)
    if name in ("ts_min", "ts_max", "ts_rank", "ts_argmax", "ts_argmin", "count"):
        np.testing.assert_array_equal(got, want)
        return
    finite = np.abs(x[np.isfinite(x)])
    if name in ("std", "var", "wma", "ma", "sum") and finite.size and finite.max() > 1e150:
        # squares and weighted sums overflow in one form and not the other
        return
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_array_equal(np.isposinf(got), np.isposinf(want))
    np.testing.assert_array_equal(np.isneginf(got), np.isneginf(want))
    ok = np.isfinite(want)
    scale = max(float(np.max(np.abs(x[np.isfinite(x)]), initial=1.0)), 1.0)
    unit = scale * scale if name == "var" else scale
    np.testing.assert_allclose(got[ok], want[ok], rtol=1e-9, atol=1e-9 * unit * w)


@pytest.mark.parametrize("name", ONE + TWO)
def test_rolling_misaligned_vector_reads_like_its_copy(name):
    # a view at an odd address (np.frombuffer at offset 1) is read as its aligned copy
    x = np.random.default_rng(5).normal(size=300)
    x[::7] = np.nan
    odd = misaligned(x)
    assert not odd.flags.aligned
    for w in (1, 5, 40):
        kind, got = _call(name, odd, w, misaligned(x[::-1].copy()))
        assert kind == "ok", got
        np.testing.assert_array_equal(got, _call(name, x, w, x[::-1].copy())[1], err_msg=name)


def test_rolling_kernels_keep_no_reference_to_their_input():
    # the result owns its memory: a view of the input would change when the caller reuses it
    x = np.arange(20.0)
    for name in ONE:
        got = getattr(R, name)(x, 1)
        assert not np.shares_memory(got, x), name


# ---------------------------------------------------------------------------------------------
# Element-wise kernels of func


@given(x=vectors())
def test_as_float_converts_every_kind(x):
    got = as_float(x)
    assert got.dtype == np.float64 and got.shape == x.shape
    np.testing.assert_array_equal(got, x.astype(np.float64))


@given(a=vectors(), data=st.data())
def test_cross_against_the_loop(a, data):
    b = data.draw(st.one_of(vectors(size=len(a)), st.floats(allow_nan=True), st.integers(-5, 5)))
    kind, got = outcome(cross, a, b)
    if len(a) == 0:
        assert kind == "refused" or len(got) == 0
        return
    assert kind == "ok", got
    np.testing.assert_array_equal(got, cross_ref(a.astype(float), b if np.isscalar(b) else b.astype(float)))


@given(a=vectors(min_size=1), b=vectors(min_size=1))
@example(a=np.array([0.0, 0.0], dtype=">f8"), b=np.zeros(5, dtype=bool))  # was broadcast by numpy
def test_cross_of_unequal_lengths_is_refused(a, b):
    assume(len(a) != len(b) and len(a) > 1 and len(b) > 1)
    kind, got = outcome(cross, a, b)
    assert kind == "refused", got


@given(s=vectors(), n=st.one_of(windows(), bad_windows()), value=st.sampled_from([0, -1.5, np.nan, np.inf]))
def test_fill_kernels(s, n, value):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        fwd = outcome(fillna_forward, s, n)
        mean = outcome(fillna_mean, s, n)
        filled = outcome(fillna_value, s, value)
    valid = isinstance(n, (int, np.integer)) and not isinstance(n, bool) and n >= 1
    if not valid:
        assert fwd[0] == mean[0] == "refused", (fwd, mean)
        return
    f64 = s.astype(np.float64)
    assert filled[0] == "ok", filled[1]
    for kind, got in (fwd, mean):
        assert kind == "ok", got
        assert got.dtype == s.dtype and got.shape == s.shape
    if s.dtype.kind != "f":  # nothing to fill: the input itself
        assert fwd[1] is s and mean[1] is s
        np.testing.assert_array_equal(filled[1], s)
        return
    np.testing.assert_array_equal(fwd[1], pd.Series(f64).ffill(limit=min(n, len(s) + 1)).to_numpy().astype(s.dtype))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        # the window means in the vector's own precision, as numpy's nanmean takes them
        np.testing.assert_array_equal(mean[1], mean_fill_ref(s.astype(s.dtype.newbyteorder("=")), n))
    np.testing.assert_array_equal(filled[1], np.where(np.isnan(f64), value, f64))


@given(s=vectors(), n=st.one_of(st.integers(1, 50), st.sampled_from([2 ** 63 - 1, 2 ** 70])))
def test_ref_kernel_drops_the_newest_values(s, n):
    got = RefFactor._ref(s, n)
    np.testing.assert_array_equal(got, s[:max(len(s) - n, 0)])


# ---------------------------------------------------------------------------------------------
# Recursive averages


@given(s=vectors(), alpha=st.one_of(st.floats(allow_nan=True), st.integers(-3, 3)))
def test_dma_takes_float64_buffers_only(s, alpha):
    kind, got = outcome(dma, s, alpha)
    if len(s) == 0:  # outside the kernel's contract; only no crash is asked
        return
    if not (s.dtype == np.float64 and s.dtype.isnative) or not s.flags.writeable:
        assert kind == "refused" and isinstance(got, ValueError), got
        return
    assert kind == "ok", got
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(got, dma_loop(s, float(alpha)))


@given(s=float_vectors(), data=st.data())
def test_dma_array_against_the_loop(s, data):
    alpha = data.draw(st.one_of(float_vectors(size=len(s)), float_vectors()))
    try:
        kind, got = outcome(dma_array, s, alpha)
    except AssertionError as exc:  # the length check
        kind, got = "refused", exc
    if len(s) == 0:  # outside the kernel's contract; only no crash is asked
        return
    if len(alpha) != len(s) or not (s.flags.writeable and alpha.flags.writeable):
        assert kind == "refused", got  # a read-only buffer: ValueError
        return
    assert kind == "ok", got
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal(got, dma_array_loop(s, alpha))


@pytest.mark.parametrize("kernel", [dma, dma_array])
@pytest.mark.parametrize("s", [None, np.array([]), np.array(3.0), np.ones((2, 2)), [1.0, 2.0], "abc"])
def test_recursive_kernels_on_degenerate_buffers(kernel, s):
    alpha = 0.5 if kernel is dma else s
    try:
        got = kernel(s, alpha)
    except REFUSALS + (AssertionError,):
        return
    assert len(got) == 0
