"""Property-based fuzzing of winsorisation: cross-sections of any length (0 and 1 included)
with NaN, infinities, denormals, huge values and ties, in any layout, clipped exactly as the
pandas / numpy formulas clip them."""
import warnings

import numpy as np
import pandas as pd
from hypothesis import given, strategies as st

from zelvanto.analysis import winsorize as W
from fuzz.strategies import float_vectors


def _series(values):
    return pd.Series(values, index=["{:06d}.XSHE".format(i) for i in range(len(values))], name="2024-01-02",
                     dtype=float)


def _quiet(f, *args):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return f(*args)


def _std(s, n):
    m, sd = s.mean(), s.std()
    if (not np.isfinite(m) or np.isinf(sd)) and np.isfinite(s.dropna()).all():
        # the sum or the squares overflowed, not the mean or the deviation: the same formula on
        # values scaled by a power of two to about 1, then scaled back; bounds that then cross
        # (a negative n) are used in ascending order, as pandas' clip does
        e = np.frexp(s.abs().max())[1]  # 2^e itself may be past the float range
        scaled = pd.Series(np.ldexp(s.to_numpy(), -e))
        m, sd = np.ldexp(scaled.mean(), e), np.ldexp(scaled.std(), e)
    return s.clip(m - sd * n, m + sd * n)


def _percentile(s, left, right):
    # over the instruments with a value: one missing instrument must not leave a date unclipped
    lv, rv = np.nanpercentile(s, [left * 100, right * 100])
    return s.clip(lv, rv)


def _mad(s, n):
    med = s.median()
    dev = (s - med).abs().median()
    return s.clip(med - dev * n, med + dev * n)


@given(values=float_vectors(max_size=30), n=st.sampled_from([3, 0, 1.5, -2, 10 ** 6]))
def test_std_and_mad_clip_like_pandas(values, n):
    s = _series(values)
    for ours, theirs in ((W.winsorize_std, _std), (W.winsorize_mad, _mad)):
        got = _quiet(ours, s, n)
        pd.testing.assert_series_equal(got, _quiet(theirs, s, n), check_exact=True)
        assert got is not s


@given(values=float_vectors(max_size=30), bounds=st.tuples(st.floats(0, 1), st.floats(0, 1)))
def test_percentile_clips_like_numpy(values, bounds):
    s = _series(values)
    if len(s) == 0:  # numpy has no percentile of nothing; the error passes through
        return
    pd.testing.assert_series_equal(_quiet(W.winsorize_percentile, s, *bounds), _quiet(_percentile, s, *bounds),
                                   check_exact=True)


@given(values=float_vectors(max_size=12), how=st.sampled_from(["std", "percentile", "mad", "none", "MAD", "", "max"]))
def test_winsorize_by_name(values, how):
    s = _series(values)
    if how not in W.WINSORIZE_METHODS:
        try:
            W.winsorize(s, how)
        except W.InvalidArgument as exc:
            assert str(exc).startswith("invalid winsorize method: {}.".format(how))
            return
        raise AssertionError("accepted " + how)
    if how == "percentile" and len(s) == 0:
        return
    got = _quiet(W.winsorize, s, how)
    if how == "none":
        assert got is s
    else:
        pd.testing.assert_series_equal(got, _quiet(W.WINSORIZE_METHODS[how], s), check_exact=True)
