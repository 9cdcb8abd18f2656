import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

from zelvanto.analysis.neutralize import neutralize
from zelvanto.exception import ZelvantoUserException

NAN = np.nan


def s(values, labels=None, dtype=float):
    labels = labels or list("abcdefghijklmnopqrstuvwxyz"[: len(values)])
    return pd.Series(values, index=labels, dtype=dtype)


# --- worked examples -------------------------------------------------------------------------

@pytest.mark.parametrize("values, tags, expected", [
    # each value minus its industry's mean
    ([1, 3, 5], ["A", "A", "B"], [-1, 1, 0]),
    # a missing value is left out of its industry's mean and stays missing
    ([1, NAN, 5, 3], ["A", "A", "B", "A"], [-1, NAN, 0, 1]),
    # no tag: an all-zero dummy row, so the value is its own residual
    ([1, 3, 5, 7], ["A", "A", None, "B"], [-1, 1, 5, 0]),
    ([1, 3, 5, 7], ["A", "A", NAN, "B"], [-1, 1, 5, 0]),
    # no tag at all: nothing to remove
    ([1, 3], [NAN, NAN], [1, 3]),
])
def test_industry_examples(values, tags, expected):
    out = neutralize(s(values), "industry", s(tags, dtype=object))
    pd.testing.assert_series_equal(out, s(expected), rtol=1e-12)


def test_market_regresses_through_the_origin():
    y = np.array([2.0, 2.0, 2.0, 2.0])  # constant: not turned into zeros without an intercept
    cap = np.array([1e9, 5e9, 2e10, 3e8])
    out = neutralize(s(y), "market", data=s(cap))
    ld = np.log(cap)
    b = (y * ld).sum() / (ld * ld).sum()
    np.testing.assert_allclose(out.to_numpy(), y - b * ld, rtol=1e-12)
    assert not np.allclose(out, 0)


def test_labels_follow_the_series():
    y = s([1.0, 3.0, 5.0, 4.0], list("abcd"))
    tags = pd.Series(["B", "A", "A", "Z", "B"], index=list("dbaxc"))  # shuffled, with an extra label
    cap = pd.Series([2e9, 1e9, 4e9, 7e9], index=list("cxab"))  # shuffled, extra, and no value for d
    out = neutralize(y, "industry_market", tags, cap)
    assert list(out.index) == list("abcd") and out.dtype == np.float64
    assert np.isnan(out["d"])  # no capitalisation: the row drops
    aligned_tags, aligned_cap = tags.reindex(y.index), cap.reindex(y.index)
    ref = sm.OLS(y, pd.concat([np.log(aligned_cap), pd.get_dummies(aligned_tags, dtype=float)], axis=1),
                 missing="drop").fit().resid.reindex(y.index)
    pd.testing.assert_series_equal(out, ref, check_names=False, rtol=1e-10)


@pytest.mark.parametrize("method", ["none", "Market", "INDUSTRY", "industry ", "", None, 0])
def test_other_methods_return_the_values_unchanged(method):
    y = s([1.0, NAN, 3.0])
    out = neutralize(y, method, None, None)
    pd.testing.assert_series_equal(out, y)


def test_industry_style_without_data_is_industry():
    y, tags = s([1.0, 4.0, 2.0, 8.0]), s(["A", "B", "A", "B"], dtype=object)
    pd.testing.assert_series_equal(neutralize(y, "industry_style", tags), neutralize(y, "industry", tags))


# --- against statsmodels ---------------------------------------------------------------------

def statsmodels_resid(y, method, tags, data):
    if tags is not None:
        tags = tags.reindex(y.index)
    if data is not None:
        data = data.reindex(y.index)
    dummies = None if tags is None else pd.get_dummies(tags, dtype=float)
    if method in ("market", "industry_market"):
        with np.errstate(all="ignore"):
            data = np.log(data)
    exog = {"market": data, "style": data, "industry": dummies}.get(method)
    if exog is None:
        exog = pd.concat([data, dummies], axis=1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return sm.OLS(y, exog, missing="drop").fit().resid.reindex(y.index).astype(float)


def random_inputs(seed, n, styles=3):
    rng = np.random.default_rng(seed)
    labels = [f"{i:06d}.XSHE" for i in range(n)]
    y = pd.Series(rng.standard_normal(n) * 3 + 1, index=labels)
    y[rng.random(n) < 0.1] = NAN
    tags = pd.Series(rng.choice(["bank", "food", "steel", "media", "auto"], n), index=labels, dtype=object)
    tags[rng.random(n) < 0.05] = NAN
    tags = tags.sample(frac=1.0, random_state=seed)  # another order than y
    cap = pd.Series(np.exp(rng.normal(22, 1.5, n)), index=labels)
    cap[rng.random(n) < 0.05] = NAN
    style = pd.DataFrame(rng.standard_normal((n, styles)), index=labels,
                         columns=[f"style{i}" for i in range(styles)])
    style.iloc[rng.random(n) < 0.05, 0] = NAN
    style["zero"] = 0.0  # a style that is zero for the whole pool
    style["level"] = tags.reindex(labels).map({"bank": 1.0, "food": 2.0}).fillna(0.0)  # spanned by dummies
    return y, tags, cap, style


@pytest.mark.parametrize("method", ["market", "industry_market", "industry", "style", "industry_style"])
@pytest.mark.parametrize("n", [2, 4, 9, 60, 1500])
def test_matches_statsmodels_ols(method, n):
    for seed in range(3):
        y, tags, cap, style = random_inputs(seed + n, n)
        data = cap if "market" in method else (None if method == "industry" else style)
        before = (y.copy(), tags.copy(), cap.copy(), style.copy())
        if y.notna().sum() == 0:
            continue
        try:
            ref = statsmodels_resid(y, method, tags, data)
        except ValueError:  # no row left for the library either
            with pytest.raises(ValueError):
                neutralize(y, method, tags, data)
            continue
        out = neutralize(y, method, tags, data)
        pd.testing.assert_series_equal(out, ref, check_names=False, rtol=1e-8, atol=1e-9)
        for a, b in zip(before, (y, tags, cap, style)):
            pd.testing.assert_series_equal(a, b) if isinstance(a, pd.Series) else pd.testing.assert_frame_equal(a, b)


def test_style_columns_collinear_with_each_other():
    y, tags, _, style = random_inputs(5, 200)
    style["twice"] = style["style1"] * 2
    style["sum"] = style["style1"] + style["style2"]
    out = neutralize(y, "industry_style", tags, style)
    kept = out.notna()
    design = pd.concat([style, pd.get_dummies(tags.reindex(y.index), dtype=float)], axis=1)[kept].to_numpy()
    coef, *_ = np.linalg.lstsq(design, y[kept].to_numpy(), rcond=None)
    np.testing.assert_allclose(out[kept].to_numpy(), y[kept].to_numpy() - design @ coef, atol=1e-10)


# --- values the regression cannot use --------------------------------------------------------

@pytest.mark.parametrize("bad_cap", [0.0, -5e8, np.inf])
@pytest.mark.parametrize("method", ["market", "industry_market"])
def test_unusable_capitalisation_drops_only_its_row(bad_cap, method):
    y, tags, cap, _ = random_inputs(11, 80)
    cap.iloc[3] = bad_cap
    out = neutralize(y, method, tags, cap)
    assert np.isnan(out.iloc[3])
    fixed = cap.copy()
    fixed.iloc[3] = NAN
    expected = statsmodels_resid(y, method, tags, fixed)
    pd.testing.assert_series_equal(out, expected, check_names=False, rtol=1e-9, atol=1e-12)
    assert out.notna().sum() > 60


@pytest.mark.parametrize("where", ["style", "factor"])
def test_infinite_value_drops_only_its_row(where):
    y, tags, _, style = random_inputs(12, 50)
    if where == "style":
        style.iloc[7, 1] = -np.inf
    else:
        y.iloc[7] = np.inf
    out = neutralize(y, "industry_style", tags, style)
    assert np.isnan(out.iloc[7]) and out.notna().sum() > 30
    y2, style2 = y.copy(), style.copy()
    y2.iloc[7] = NAN
    style2.iloc[7, 1] = NAN
    pd.testing.assert_series_equal(out, statsmodels_resid(y2, "industry_style", tags, style2),
                                   check_names=False, rtol=1e-9, atol=1e-12)


NAMED = (AttributeError, ZelvantoUserException)


@pytest.mark.parametrize("args, exc, match", [
    # an argument the method reads left None, or values that are no Series: named, and still the
    # AttributeError of the first read
    ((s([1.0, 2.0]), "market"), NAMED,
     r"^neutralize: method='market' regresses on the market capitalisation .*, but data is None$"),
    ((s([1.0, 2.0]), "industry_market", s(["A", "B"], dtype=object)), NAMED, "but data is None"),
    ((s([1.0, 2.0]), "style"), NAMED, "method='style' regresses on the style exposures"),
    ((s([1.0, 2.0]), "industry"), NAMED,
     r"^neutralize: method='industry' regresses on the industry of each security .*, but industry_tag is None$"),
    ((s([1.0, 2.0]), "industry_style", None, pd.DataFrame({"x": [1.0, 2.0]}, index=list("ab"))),
     NAMED, "but industry_tag is None"),
    ((None, "industry"), NAMED,
     r"^neutralize: series should be a pandas Series of factor values by order_book_id, got NoneType None$"),
    ((None, "none"), NAMED, "series should be a pandas Series"),
    ((np.array([1.0, 2.0]), "industry", s(["A", "B"], dtype=object)), NAMED, "got ndarray array"),
    ([[1.0, 2.0], "industry", s(["A", "B"], dtype=object)], (TypeError, ZelvantoUserException), "got list"),
    # nothing left to fit
    ((s([NAN, NAN]), "industry", s(["A", "B"], dtype=object)), ValueError, None),
    ((s([1.0, 2.0]), "market", None, s([NAN, NAN])), ValueError, None),
    ((s([], []), "industry", s([], [], dtype=object)), ValueError, None),
    # no regressor at all
    ((s([1.0, 2.0]), "style", None, pd.DataFrame(index=list("ab"))), ValueError, None),
    # regressors that are no numbers
    ((s([1.0, 2.0]), "style", None, s(["x", "y"], dtype=object)), ValueError, None),
    ((s([1.0, 2.0]), "style", None, [1.0, 2.0]), AttributeError, None),
])
def test_errors(args, exc, match):
    kinds = exc if isinstance(exc, tuple) else (exc,)
    with pytest.raises(kinds[0], match=match) as caught:
        neutralize(*args)
    assert all(isinstance(caught.value, kind) for kind in kinds)


def test_module_surface_and_signature():
    import zelvanto.analysis.neutralize as nz

    assert [n for n in vars(nz) if not n.startswith("__")] == ["pd", "np", "st", "neutralize", "_road_counts"]
    assert nz.pd is pd and nz.np is np and nz.st is sm
    assert nz.__doc__ is None and not hasattr(nz, "__all__")
    assert str(inspect.signature(neutralize)) == "(series, method, industry_tag=None, data=None)"
    assert neutralize.__doc__ is None
    with pytest.raises(TypeError):
        neutralize(s([1.0]))
    with pytest.raises(TypeError):
        neutralize(s([1.0]), "industry", None, None, None)
    with pytest.raises(TypeError):
        neutralize(s([1.0]), "industry", tags=None)
