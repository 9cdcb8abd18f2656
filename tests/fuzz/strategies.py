"""Hypothesis strategies for the fuzz tests: the awkward inputs a researcher's data holds.

Vectors come in every dtype numpy gives (floats of each width and byte order, signed and
unsigned integers, booleans) and every layout (contiguous, strided, reversed, a column of a
2-D block, read-only, misaligned), with NaN, infinities, signed zeros, denormals, huge values and ties.
"""
import numpy as np
from hypothesis import strategies as st

NAN = float("nan")
DENORMAL = 5e-324
SPECIALS = [NAN, np.inf, -np.inf, 0.0, -0.0, DENORMAL, -DENORMAL, 1e308, -1e308, 1e-300, 1.5, -2.0, 3.0, 3.0]

FLOAT_DTYPES = ["<f8", ">f8", "<f4", "<f2"]
INT_DTYPES = ["<i1", "<i2", "<i4", "<i8", ">i8", "<u1", "<u4", "<u8"]
DTYPES = FLOAT_DTYPES + INT_DTYPES + ["?"]

# Errors a kernel may raise for input it cannot take; anything else (SystemError, RuntimeError
# from a failed cast, IndexError, MemoryError) means the entry point let something through.
REFUSALS = (TypeError, ValueError, OverflowError)


def float_values(special=True):
    plain = st.floats(-1e6, 1e6, allow_nan=False, width=64)
    ties = st.sampled_from([-1.0, 0.0, 1.0, 2.0])
    pool = [plain, ties] + ([st.sampled_from(SPECIALS)] if special else [])
    return st.one_of(*pool)


@st.composite
def layouts(draw, base):
    """The same values as contiguous, strided, reversed, column-of-a-block or read-only array."""
    kind = draw(st.sampled_from(["plain", "strided", "reversed", "column", "readonly", "misaligned"]))
    n = len(base)
    if kind == "strided":
        big = np.empty(2 * n, dtype=base.dtype)
        big[::2] = base
        return big[::2]
    if kind == "reversed":
        return base[::-1].copy()[::-1]
    if kind == "column":
        block = np.zeros((n, 3), dtype=base.dtype)
        block[:, 1] = base
        return block[:, 1]
    if kind == "readonly":
        ro = base.copy()
        ro.flags.writeable = False
        return ro
    if kind == "misaligned":
        return misaligned(base)
    return base


def misaligned(values):
    """A copy of ``values`` one byte into a byte buffer, as a view read from a file or a socket:
    its data sits at an odd address (unaligned for any type wider than a byte)."""
    raw = bytearray(values.nbytes + 1)
    view = np.frombuffer(raw, dtype=values.dtype, offset=1, count=values.size).reshape(values.shape)
    view[...] = values
    return view


@st.composite
def vectors(draw, min_size=0, max_size=40, dtypes=DTYPES, special=True, size=None):
    """A 1-D array of any dtype and layout."""
    n = draw(st.integers(min_size, max_size)) if size is None else size
    dtype = np.dtype(draw(st.sampled_from(dtypes)))
    if dtype.kind == "f":
        vals = draw(st.lists(float_values(special), min_size=n, max_size=n))
        with np.errstate(over="ignore"):
            base = np.array(vals, dtype=np.float64).astype(dtype)
    elif dtype.kind == "b":
        base = np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)), dtype=bool)
    else:
        info = np.iinfo(dtype)
        lo, hi = max(int(info.min), -(2 ** 62)), min(int(info.max), 2 ** 62)
        ints = st.one_of(st.integers(-3, 3).filter(lambda v: lo <= v <= hi), st.integers(lo, hi))
        base = np.array(draw(st.lists(ints, min_size=n, max_size=n)), dtype=dtype)
    return draw(layouts(base))


def float_vectors(min_size=0, max_size=40, special=True, size=None):
    return vectors(min_size, max_size, dtypes=["<f8"], special=special, size=size)


def windows(max_len=40):
    """Valid window lengths from 1 to beyond any vector, and very large ones."""
    return st.one_of(st.integers(1, max_len + 3), st.sampled_from([2 ** 31 - 1, 2 ** 31, 2 ** 63 - 1, 2 ** 64, 2 ** 70]))


def bad_windows():
    """Window arguments no kernel may take."""
    return st.sampled_from([0, -1, -(2 ** 63), -(2 ** 70), 1.5, 2.0, NAN, None, "3", [3], np.float64(3)])


def outcome(f, *args, **kwargs):
    """Call f; return ("ok", result) or ("refused", exception) for the documented refusals."""
    try:
        return "ok", f(*args, **kwargs)
    except REFUSALS as exc:
        return "refused", exc
