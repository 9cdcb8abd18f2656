import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import median_abs_deviation

import zelvanto.analysis.winsorize as wz
from zelvanto.exception import InvalidArgument

NAN = np.nan


def series(values, name="2020-01-02"):
    values = list(values)
    return pd.Series(values, index=[f"{i:06d}.XSHE" for i in range(len(values))], name=name, dtype=float)


# --- worked examples -------------------------------------------------------------------------

ONE_TO_41 = list(range(1, 42))


@pytest.mark.parametrize(
    "func, kwargs, values, expected",
    [
        # percentiles of 1..41 are 2 and 40
        ("winsorize_percentile", {}, ONE_TO_41, [2] + ONE_TO_41[1:-1] + [40]),
        # one missing instrument must not switch the clipping off: bounds over the other values
        ("winsorize_percentile", {}, ONE_TO_41 + [NAN], [2] + ONE_TO_41[1:-1] + [40, NAN]),
        ("winsorize_percentile", {"left": 0, "right": 1}, [5, 1, 9, 3], [5, 1, 9, 3]),
        ("winsorize_percentile", {"left": 0.5, "right": 0.5}, [1, 2, 3, 4], [2.5, 2.5, 2.5, 2.5]),
        # median 3, raw MAD 1 (no 1.4826 factor): bounds 0 and 6
        ("winsorize_mad", {}, [1, 2, 3, 4, 100], [1, 2, 3, 4, 6]),
        # more than half equal: MAD 0, everything becomes the median
        ("winsorize_mad", {}, [5, 5, 5, 1, 90, NAN], [5, 5, 5, 5, 5, NAN]),
        ("winsorize_mad", {"n": 0}, [1, 2, 3, 4, 100], [3, 3, 3, 3, 3]),
        ("winsorize_mad", {"n": -3}, [1, 2, 3, 4, 100], [1, 2, 3, 4, 6]),
        # a single value has no sample deviation: nothing changes
        ("winsorize_std", {}, [NAN, 7, NAN], [NAN, 7, NAN]),
        ("winsorize_std", {"n": 0}, [1, 2, NAN, 6], [3, 3, NAN, 3]),
        ("winsorize_std", {"n": 1}, [0, 0, 0, 0, 10], [0, 0, 0, 0, 2 + np.sqrt(20)]),
        ("winsorize_std", {"n": -1}, [0, 0, 0, 0, 10], [0, 0, 0, 0, 2 + np.sqrt(20)]),
    ],
)
def test_worked_examples(func, kwargs, values, expected):
    out = getattr(wz, func)(series(values), **kwargs)
    pd.testing.assert_series_equal(out, series(expected), rtol=1e-13)


# (an empty Series has no percentiles to clip to: it is refused, below)
@pytest.mark.parametrize("func, values", [
    *[(func, values) for func in ("winsorize_std", "winsorize_mad") for values in ([], [NAN], [NAN, NAN, NAN])],
    ("winsorize_percentile", [NAN]), ("winsorize_percentile", [NAN, NAN, NAN]),
])
def test_empty_and_all_nan_pass_through(func, values):
    s = series(values)
    out = getattr(wz, func)(s)
    pd.testing.assert_series_equal(out, s)
    assert out is not s


# --- against independent computations --------------------------------------------------------

def reference(func, s, **kw):
    """The same bounds from pandas / numpy / scipy, then pandas' own clip."""
    with warnings.catch_warnings(), np.errstate(invalid="ignore"):
        warnings.simplefilter("ignore")
        return _reference(func, s, **kw)


def _reference(func, s, **kw):
    if func == "winsorize_std":
        n = kw.get("n", 3)
        lo, hi = s.mean() - s.std() * n, s.mean() + s.std() * n
    elif func == "winsorize_percentile":
        valid = s.dropna().to_numpy()
        if valid.size == 0:
            return s.copy()
        lo, hi = np.percentile(valid, [kw.get("left", 0.025) * 100, kw.get("right", 0.975) * 100])
    else:
        n = kw.get("n", 3)
        med = s.median()
        mad = median_abs_deviation(s.to_numpy(), scale=1.0, nan_policy="omit")
        lo, hi = med - mad * n, med + mad * n
    return s.clip(lo, hi)


def random_cross_section(seed, size):
    rng = np.random.default_rng(seed)
    x = rng.standard_t(2, size) * rng.uniform(0.01, 100) + rng.uniform(-50, 50)
    x[rng.random(size) < 0.15] = NAN
    if size > 5:
        x[rng.integers(0, size, 3)] = x[0]  # ties
    return series(x)


@pytest.mark.parametrize("func, kw", [
    ("winsorize_std", {}), ("winsorize_std", {"n": 2.5}),
    ("winsorize_percentile", {}), ("winsorize_percentile", {"left": 0.1, "right": 0.7}),
    ("winsorize_percentile", {"left": 0.9, "right": 0.2}),
    ("winsorize_mad", {}), ("winsorize_mad", {"n": 1}),
])
@pytest.mark.parametrize("size", [1, 2, 3, 8, 129, 1000, 5001])
def test_matches_independent_computation(func, kw, size):
    for seed in range(3):
        s = random_cross_section(seed * 1000 + size, size)
        before = s.copy()
        out = getattr(wz, func)(s, **kw)
        pd.testing.assert_series_equal(out, reference(func, s, **kw), rtol=1e-12)
        pd.testing.assert_series_equal(s, before)  # input untouched


@pytest.mark.parametrize("func", ["winsorize_std", "winsorize_mad", "winsorize_percentile"])
@pytest.mark.parametrize("value, size", [(0.1, 3), (0.1, 7), (0.3, 10), (1 / 3, 10), (0.7, 3), (2.2, 7)])
def test_equal_values_are_left_exactly(func, value, size):
    # a rounded mean and deviation must not move values that have no outlier at all
    s = series([value] * size + [NAN])
    for kw in ({}, {"n": 0.1} if func != "winsorize_percentile" else {"left": 0.4, "right": 0.6}):
        pd.testing.assert_series_equal(getattr(wz, func)(s, **kw), s)


def test_infinite_values_follow_numpy_and_pandas():
    s = series([1.0, 2.0, np.inf, -np.inf, 3.0, NAN])
    for func in ("winsorize_std", "winsorize_percentile", "winsorize_mad"):
        pd.testing.assert_series_equal(getattr(wz, func)(s), reference(func, s))


@pytest.mark.parametrize("values, n", [
    ([0.0, 1e308, 1e308], -2),     # crossing bounds, one of them past the float range
    ([0.0, 1e308, 1e308], 3),
    ([-1e308, 1e308, np.nan], 0.5),  # the squares overflow, the deviation does not
    ([1.5e308, 1.7e308, -1e300], 1),
])
def test_std_bounds_of_huge_values_are_exact(values, n):
    # mean and deviation from exact fractions, bounds rounded once, crossing bounds ascending
    from fractions import Fraction
    vals = [Fraction(v) for v in values if not np.isnan(v)]
    mean = sum(vals) / len(vals)
    sd = np.sqrt(float(sum((v - mean) ** 2 for v in vals) / (len(vals) - 1) / 2 ** 2040)) * 2.0 ** 1020
    with np.errstate(over="ignore"):
        lo, hi = sorted((float(mean) - sd * n, float(mean) + sd * n))
    got = wz.winsorize_std(pd.Series(values), n)
    want = pd.Series(values).clip(lo, hi)
    np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-15, atol=0)


def test_row_wise_apply_over_a_frame():
    # how the step engine uses the table: one date row at a time
    rng = np.random.default_rng(7)
    frame = pd.DataFrame(rng.standard_normal((6, 40)), index=pd.date_range("2020-01-01", periods=6),
                         columns=[f"{i:06d}.XSHG" for i in range(40)])
    frame.iloc[2, 5] = NAN
    for func in list(wz.WINSORIZE_METHODS.values())[:3]:
        out = frame.apply(func, axis=1)
        expected = frame.apply(lambda row: reference(func.__name__, row), axis=1)
        pd.testing.assert_frame_equal(out, expected, rtol=1e-12)


@pytest.mark.parametrize("values", [
    pd.Series([1, 2, 3, 100], dtype="int64"),
    pd.Series([1.0, None, 3.0, 100.0], dtype=object),
    pd.Series([1.0, pd.NA, 3.0, 100.0], dtype="Float64"),
    pd.Series(np.arange(40.0)[::2]),
    pd.Series(np.arange(20, dtype=np.float32)),
])
def test_other_numeric_dtypes_are_read_as_float(values):
    out = wz.winsorize_mad(values, n=1)
    as_float = values.astype("float64") if values.dtype != object else values.astype(float)
    pd.testing.assert_series_equal(out, reference("winsorize_mad", as_float, n=1), check_dtype=False)


# `text`: the start of the message, where it names the argument and its value
@pytest.mark.parametrize("call, exc, text", [
    (lambda: wz.winsorize_percentile(series([1, 2]), left=-0.1), ValueError, None),
    (lambda: wz.winsorize_percentile(series([1, 2]), right=1.5), ValueError, None),
    (lambda: wz.winsorize_percentile(series([1, 2]), left=NAN), ValueError, None),
    (lambda: wz.winsorize_std([1.0, 2.0, 3.0]), TypeError, None),
    (lambda: wz.winsorize_mad(pd.DataFrame({"a": [1.0]})), ValueError, None),
    (lambda: wz.winsorize_std(series([1, 2]), n="3"), TypeError, "must be real number, not str: winsorize_std got n='3'"),
    (lambda: wz.winsorize_std(pd.Series(["a", "b"])), ValueError, None),
    (lambda: wz.winsorize_std(series([1, 2]), 3, 4), TypeError, None),
    (lambda: wz.winsorize(series([1, 2])), TypeError, None),
    (lambda: wz.winsorize_mad(series([1, 2]), "a"), TypeError, "must be real number, not str: winsorize_mad got n='a'"),
    (lambda: wz.winsorize_percentile(series([1, 2]), (0.9, 0.1)), (TypeError, ValueError),
     "winsorize_percentile got left=(0.9, 0.1), which is no number: left and right are two arguments, as "
     "winsorize_percentile(series, 0.9, 0.1)"),
    (lambda: wz.winsorize_percentile(series([1, 2]), 0.1, [0.9]), (TypeError, ValueError),
     "winsorize_percentile got right=[0.9], which is no number"),
    (lambda: wz.winsorize_percentile(series([1, 2]), -1), ValueError,
     "Percentiles must be in the range [0, 100]: winsorize_percentile got left=-1, that is -100.0 percent (left and "
     "right are fractions from 0 to 1)"),
    (lambda: wz.winsorize_percentile(series([1, 2]), right=1.5), ValueError,
     "Percentiles must be in the range [0, 100]: winsorize_percentile got right=1.5, that is 150.0 percent (left and "
     "right are fractions from 0 to 1)"),
])
def test_bad_input_raises_python_errors(call, exc, text):
    kinds = exc if isinstance(exc, tuple) else (exc,)
    with pytest.raises(kinds[0]) as info:
        call()
    assert all(isinstance(info.value, kind) for kind in kinds)
    assert text is None or str(info.value) == text


def _std_plain(s, n=3):
    mean, std = s.mean(), s.std()
    return s.clip(mean - std * n, mean + std * n)


def _percentile_plain(s, left=0.025, right=0.975):
    lv, rv = np.percentile(s, [left * 100, right * 100])
    return s.clip(lv, rv)


def _mad_plain(s, n=3):
    median = s.median()
    diff = (s - median).abs().median()
    return s.clip(median - diff * n, median + diff * n)


# Not a Series: what the methods' own pandas and numpy calls take (an array, a frame for the
# percentiles) comes back as they give it; what they fail on is refused with the argument named,
# and as the error they raised there.
@pytest.mark.parametrize("func, plain", [(wz.winsorize_std, _std_plain), (wz.winsorize_percentile, _percentile_plain),
                                         (wz.winsorize_mad, _mad_plain)], ids=["std", "percentile", "mad"])
@pytest.mark.parametrize("value", [
    None, [1.0, 2.0, 30.0], np.array([1.0, 2.0, 3.0, 4.0, 30.0]),
    pd.DataFrame({"a": [1.0, 2.0, 30.0], "b": [5.0, 6, 7]}),
    pd.Series(["a", "b"]), np.float64(2.0), "x", [], np.array([]),
], ids=["None", "list", "ndarray", "frame", "text", "scalar", "str", "empty-list", "empty-ndarray"])
def test_values_that_are_no_series_go_the_plain_way(func, plain, value):
    from zelvanto.exception import ZelvantoUserException

    try:
        want = plain(value)
    except Exception as exc:  # noqa: BLE001 - whatever the plain calls raise is what is compared
        # the built-in type of what they raised (numpy's own errors derive from those)
        builtin = next(k for k in type(exc).__mro__ if k.__module__ == "builtins")
        with pytest.raises(builtin, match=rf"^{func.__name__}: series ") as info:
            func(value)
        assert isinstance(info.value, ZelvantoUserException)
        return
    got = func(value)
    assert type(got) is type(want)
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want)
    else:
        np.testing.assert_array_equal(got, want)


# An array or a pandas Series for a number: the bounds become arrays or series, which the clip takes
# as one bound per value (an array's when the lengths match, a series' by label); where the plain
# calls fail, the argument is named, as both the ValueError they raise and the TypeError of a
# number's conversion (as a list or a tuple is).
PER_VALUE = series([0.5, 1.0, 2.0, 3.0, 0.0])  # the labels of the five values below, in order


@pytest.mark.parametrize("func, plain, kw", [
    (wz.winsorize_std, _std_plain, {"n": np.array([2.0])}),
    (wz.winsorize_std, _std_plain, {"n": np.array([0.5, 1.0, 2.0, 3.0, 0.0])}),
    (wz.winsorize_mad, _mad_plain, {"n": np.array([2.0])}),
    (wz.winsorize_mad, _mad_plain, {"n": np.array([0.5, 1.0, 2.0, 3.0, 0.0])}),
    (wz.winsorize_percentile, _percentile_plain, {"left": np.array([0.025])}),
    (wz.winsorize_percentile, _percentile_plain, {"right": np.array([0.9])}),
    (wz.winsorize_percentile, _percentile_plain, {"left": np.array([0.1]), "right": np.array([0.9])}),
    (wz.winsorize_std, _std_plain, {"n": PER_VALUE}),
    (wz.winsorize_std, _std_plain, {"n": pd.Series([2.0])}),
    (wz.winsorize_mad, _mad_plain, {"n": PER_VALUE}),
    (wz.winsorize_mad, _mad_plain, {"n": PER_VALUE[::-1]}),
    (wz.winsorize_percentile, _percentile_plain, {"left": pd.Series([0.1])}),
    (wz.winsorize_percentile, _percentile_plain, {"left": PER_VALUE / 10, "right": 1 - PER_VALUE / 10}),
], ids=["std", "std-per-value", "mad", "mad-per-value", "percentile-left", "percentile-right", "percentile-both",
        "std-series", "std-series-other-labels", "mad-series", "mad-series-reversed", "percentile-left-series",
        "percentile-both-series"])
@pytest.mark.parametrize("values", [[1.0, 2.0, 3.0, 4.0, 100.0], [7.0]], ids=["five", "one"])
def test_an_array_for_a_number_goes_the_plain_way(func, plain, kw, values):
    from zelvanto.exception import NotNumbers

    s = series(values)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # numpy's degrees of freedom for one value
            want = plain(s, **kw)
    except ValueError as exc:
        with pytest.raises(NotNumbers) as info:
            func(s, **kw)
        assert isinstance(info.value, TypeError) and isinstance(info.value, ValueError)
        name, value = next(iter(kw.items()))
        assert str(info.value) == f"{func.__name__} got {name}={value!r}, which is no number ({exc})"
        return
    pd.testing.assert_series_equal(func(s, **kw), want)


# No values: numpy's percentile of them fails reading the last one; the empty input is named, and
# stays the IndexError it was, whatever holds it and whatever the bounds.
EMPTY_SERIES = "Series Series([], Name: 2020-01-02, dtype: float64)"


@pytest.mark.parametrize("args, shown", [
    (([],), "list []"), (([], 1), "list []"), ((np.array([]), 1), "ndarray array([], dtype=float64)"),
    (((),), "tuple ()"), ((series([]), np.array([0.1]), np.array([0.9])), EMPTY_SERIES),
    ((series([]),), EMPTY_SERIES), ((series([]), 0, 1), EMPTY_SERIES),
    ((pd.Series([], dtype=object),), "Series Series([], dtype: object)"),
], ids=["list", "list-left", "ndarray-left", "tuple", "series-array-bounds", "series", "series-number-bounds",
        "series-object"])
def test_no_values_to_take_the_percentiles_of(args, shown):
    from zelvanto.exception import EmptyInputError

    with pytest.raises(IndexError) as info:
        wz.winsorize_percentile(*args)
    assert isinstance(info.value, EmptyInputError)
    assert str(info.value).startswith(f"winsorize_percentile: series is empty, got {shown}: it holds no values to "
                                      "take the percentiles of (index ")


# --- the table and the dispatcher ------------------------------------------------------------

def test_module_surface():
    assert [n for n in vars(wz) if not n.startswith("__")] == [
        "np", "InvalidArgument", "winsorize_std", "winsorize_percentile", "winsorize_mad", "WINSORIZE_METHODS",
        "winsorize"]
    assert list(wz.WINSORIZE_METHODS) == ["std", "percentile", "mad", "none"]
    assert wz.WINSORIZE_METHODS["std"] is wz.winsorize_std
    assert wz.WINSORIZE_METHODS["percentile"] is wz.winsorize_percentile
    assert wz.WINSORIZE_METHODS["mad"] is wz.winsorize_mad
    assert wz.np is np and wz.InvalidArgument is InvalidArgument
    assert not hasattr(wz, "__all__")
    assert str(inspect.signature(wz.winsorize_std)) == "(series, n=3)"
    assert str(inspect.signature(wz.winsorize_percentile)) == "(series, left=0.025, right=0.975)"
    assert str(inspect.signature(wz.winsorize_mad)) == "(series, n=3)"
    assert str(inspect.signature(wz.winsorize)) == "(series, how)"
    assert wz.winsorize.__doc__ is None and wz.winsorize_std.__doc__ is None
    with pytest.raises(TypeError):
        wz.WINSORIZE_METHODS["none"]()


def test_winsorize_dispatches_by_name():
    s = random_cross_section(3, 200)
    assert wz.winsorize(s, "none") is s
    pd.testing.assert_series_equal(wz.winsorize(s, "std"), wz.winsorize_std(s, 3))
    pd.testing.assert_series_equal(wz.winsorize(series=s, how="mad"), wz.winsorize_mad(s))
    pd.testing.assert_series_equal(wz.winsorize(s, "percentile"), wz.winsorize_percentile(s))


@pytest.mark.parametrize("how", ["MAD", "max", " std", None, 3])
def test_unknown_method_message(how):
    with pytest.raises(InvalidArgument) as info:
        wz.winsorize(series([1, 2]), how)
    assert str(info.value) == (
        f"invalid winsorize method: {how}. valid methods: ['std', 'percentile', 'mad', 'none']")


def test_unhashable_method_is_a_type_error():
    with pytest.raises(TypeError):
        wz.winsorize(series([1, 2]), ["std"])


def test_table_is_read_at_call_time(monkeypatch):
    monkeypatch.setitem(wz.WINSORIZE_METHODS, "double", lambda s: s * 2)
    pd.testing.assert_series_equal(wz.winsorize(series([1, 2]), "double"), series([2, 4]))
    with pytest.raises(InvalidArgument, match=r"\['std', 'percentile', 'mad', 'none', 'double'\]"):
        wz.winsorize(series([1]), "x")
