"""Recursive-average kernels against the plain Python recurrence."""
import numpy as np
import pandas as pd
import pytest

import zelvanto._gluvet as gluvet
from zelvanto._gluvet import dma, dma_array
from reference.func_ref import dma_array_loop, dma_loop

rng = np.random.default_rng(7)


def _noisy(n, nan_rate=0.0, inf=False):
    s = rng.normal(size=n) * 100
    if nan_rate:
        s[rng.random(n) < nan_rate] = np.nan
    if inf and n > 3:
        s[n // 2] = np.inf
    return s


@pytest.mark.parametrize("alpha", [0.5, 2 / 13, 1 / 3, 1.0, 0.0, 2.0, -0.5, np.float32(0.25), 2])
@pytest.mark.parametrize("n", [1, 2, 17, 500])
def test_dma_matches_python_loop_bit_for_bit(alpha, n):
    for s in (_noisy(n), _noisy(n, nan_rate=0.1), _noisy(n, inf=True)):
        got = dma(s, alpha)
        np.testing.assert_array_equal(got, dma_loop(s, float(alpha)))


@pytest.mark.parametrize("n", [1, 2, 33, 500])
def test_dma_array_matches_python_loop_bit_for_bit(n):
    s = _noisy(n, nan_rate=0.05)
    alpha = rng.random(n)
    alpha[rng.random(n) < 0.05] = np.nan
    np.testing.assert_array_equal(dma_array(s, alpha), dma_array_loop(s, alpha))


@pytest.mark.parametrize("alpha", [0.1, 2 / 13, 0.9])
def test_dma_is_pandas_ewm_without_adjustment(alpha):
    s = _noisy(300)
    expected = pd.Series(s).ewm(alpha=alpha, adjust=False).mean().to_numpy()
    np.testing.assert_allclose(dma(s, alpha), expected, rtol=1e-12, atol=1e-9)


@pytest.mark.parametrize("s, alpha, expected", [
    ([1.0, 2.0, 3.0], 0.5, [1.0, 1.5, 2.25]),
    ([4.5], 0.3, [4.5]),
    ([4.5], np.nan, [4.5]),
    ([], 0.5, []),
    ([1.0, 2.0, 3.0], 1, [1.0, 2.0, 3.0]),
    ([1.0, 2.0, 3.0], 0, [1.0, 1.0, 1.0]),
    ([1.0, 2.0, 3.0], 2, [1.0, 3.0, 3.0]),
    ([1.0, 2.0, np.nan, 4.0, 5.0], 1.0, [1.0, 2.0, np.nan, np.nan, np.nan]),
    ([1.0, 2.0, np.nan, 4.0, 5.0], 0.5, [1.0, 1.5, np.nan, np.nan, np.nan]),
    ([1.0, 2.0, 3.0], np.nan, [1.0, np.nan, np.nan]),
])
def test_dma_cases(s, alpha, expected):
    got = dma(np.array(s, dtype=float), alpha)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, np.array(expected, dtype=float))


def test_dma_array_ignores_first_weight_and_carries_nan_weights():
    s = np.array([1.0, 2.0, 3.0])
    for w0 in (0.0, 0.5, np.nan, 1e300):
        np.testing.assert_array_equal(dma_array(s, np.array([w0, 0.5, 0.5])), [1.0, 1.5, 2.25])
    np.testing.assert_array_equal(dma_array(s, np.array([0.5, np.nan, 0.5])), [1.0, np.nan, np.nan])
    assert dma_array(np.array([]), np.array([])).shape == (0,)


@pytest.mark.parametrize("view", [
    lambda a: a[::2],
    lambda a: a[::-1],
    lambda a: a.reshape(-1, 4)[:, 1],
    lambda a: pd.Series(a).to_numpy().copy(),
])
def test_strided_inputs_are_read_in_place(view):
    base = _noisy(400, nan_rate=0.02)
    s = view(base)
    before = s.copy()
    alpha = np.linspace(0.1, 0.9, s.size)
    got = dma(s, 0.3)
    np.testing.assert_array_equal(got, dma(np.ascontiguousarray(s), 0.3))
    np.testing.assert_array_equal(dma_array(s, alpha[::-1]), dma_array_loop(s, alpha[::-1]))
    np.testing.assert_array_equal(s, before)
    assert got.flags.c_contiguous and got.flags.writeable and not np.shares_memory(got, s)


def _read_only(values):
    ro = np.array(values, dtype=float)
    ro.flags.writeable = False
    return ro


# A read-only buffer is refused with the buffer protocol's ValueError, whichever argument it is;
# a writable copy of the same values is read.
@pytest.mark.parametrize("call", [
    lambda: dma(_read_only([1.0, 2.0]), 0.5),
    lambda: dma(np.frombuffer(np.ones(2).tobytes(), dtype=float), 0.5),
    lambda: dma_array(_read_only([1.0, 2.0]), np.ones(2)),
    lambda: dma_array(np.ones(2), _read_only([1.0, 2.0])),
])
def test_read_only_buffers_are_refused(call):
    with pytest.raises(ValueError, match=r"^buffer source array is read-only: dma(_array)? got (s|alpha)=array\("):
        call()
    np.testing.assert_array_equal(dma(_read_only([1.0, 2.0]).copy(), 0.5), [1.0, 1.5])


@pytest.mark.parametrize("call, error", [
    (lambda: dma(None, 0.5), TypeError),
    (lambda: dma([1.0, 2.0], 0.5), TypeError),
    (lambda: dma(np.arange(3), 0.5), ValueError),
    (lambda: dma(np.array([True, False]), 0.5), ValueError),
    (lambda: dma(np.ones(3, dtype=np.float32), 0.5), ValueError),
    (lambda: dma(np.ones((2, 2)), 0.5), ValueError),
    (lambda: dma(np.ones(3), "0.5"), TypeError),
    (lambda: dma(np.ones(3)), TypeError),
    (lambda: dma(np.ones(3), 0.5, 1), TypeError),
    (lambda: dma(s=np.ones(3), beta=0.5), TypeError),
    (lambda: dma_array(np.ones(5), np.ones(4)), AssertionError),
    (lambda: dma_array(np.ones(4), np.ones(5)), AssertionError),
    (lambda: dma_array(np.ones(3), None), TypeError),
    (lambda: dma_array(np.ones(3), np.ones(3, dtype=int)), ValueError),
])
def test_bad_arguments_raise(call, error):
    with pytest.raises(error) as info:
        call()
    if error is AssertionError:
        assert info.value.args == ()


def test_keywords_and_module_surface():
    np.testing.assert_array_equal(dma(s=np.array([1.0, 3.0]), alpha=0.5), [1.0, 2.0])
    np.testing.assert_array_equal(dma_array(alpha=np.ones(2), s=np.array([1.0, 3.0])), [1.0, 3.0])
    assert gluvet.np is np
    assert not hasattr(gluvet, "__all__")
    assert dma.__doc__ is None and dma_array.__doc__ is None
    public = [k for k in vars(gluvet) if not k.startswith("__")]
    assert public == ["np", "dma", "dma_array"]


# The refusals keep the conversion's own type and text, then name the argument and its value.
@pytest.mark.parametrize("call, error, text", [
    (lambda: dma(np.ones(3), "x"), TypeError, "must be real number, not str: dma got alpha='x'"),
    (lambda: dma(None, 0.5), TypeError, "a buffer of float64 values is required, not 'NoneType': dma got s=None"),
    (lambda: dma([1.0, 2.0], 0.5), TypeError, "a bytes-like object is required, not 'list': dma got s=[1.0, 2.0]"),
    (lambda: dma(np.arange(3) + 1j, 0.5), ValueError,
     "Buffer dtype mismatch, expected 'double' but got 'Zd': dma got s=array([0.+1.j, 1.+1.j, 2.+1.j])"),
    (lambda: dma(np.ones((2, 2)), 0.5), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2): dma got s=array([[1., 1.],"),
    (lambda: dma_array(np.ones(3), np.ones(3, dtype=np.int64)), ValueError,
     "Buffer dtype mismatch, expected 'double' but got 'l': dma_array got alpha=array([1, 1, 1])"),
])
def test_refused_arguments_are_named(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(text)
