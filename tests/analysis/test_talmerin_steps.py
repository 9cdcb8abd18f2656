"""Quantile returns, factor returns and the preprocessing steps of zelvanto.analysis.talmerin."""
import warnings

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm
from scipy import stats

import talmerin_support as support
from zelvanto.exception import ZelvantoUserException

from reference import talmerin_ref as ref
from reference.ordering_rows import ROW_LENGTHS, ordering_rows

t = support.load()


def _qra(factor, returns, periods, quantile=5, ascending=True):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return t.QuantileReturnAnalysis(quantile).analysis(factor, returns, periods, ascending=ascending)


def _labels_of_row(values, q):
    """Labels that a factor row gives on the next date."""
    dates = pd.bdate_range("2021-01-04", periods=2)
    f = pd.DataFrame([values, values], index=dates, columns=[f"s{i}" for i in range(len(values))])
    return list(_qra(f, f * 0.0, [1], q).quantile_detail.iloc[1])


# ---------------------------------------------------------------------------------------------
# Quantile labels

@pytest.mark.parametrize("q, n, sizes", [
    (5, 10, [2, 2, 2, 2, 2]), (5, 11, [3, 2, 2, 2, 2]), (5, 12, [3, 2, 2, 2, 3]), (5, 7, [2, 1, 1, 1, 2]),
    (5, 3, [1, 0, 1, 0, 1]), (5, 2, [1, 0, 0, 0, 1]), (5, 1, [1, 0, 0, 0, 0]),
])
def test_group_sizes(q, n, sizes):
    labels = _labels_of_row(np.arange(n, dtype=float), q)
    assert [labels.count(f"q{k}") for k in range(1, q + 1)] == sizes
    assert labels == sorted(labels, key=lambda s: int(s[1:]))  # lowest values in q1 when ascending


@pytest.mark.parametrize("q, n, rank, label", [(7, 8, 6, "q6"), (6, 19, 16, "q6")])
def test_rounding_boundaries(q, n, rank, label):
    assert _labels_of_row(np.arange(1.0, n + 1), q)[rank - 1] == label


def test_labels_keep_positions_and_nan():
    labels = _labels_of_row([5.0, np.nan, 1.0, 3.0], 3)
    assert labels[0] == "q3" and labels[2] == "q1" and labels[3] == "q2" and np.isnan(labels[1])
    assert all(np.isnan(v) for v in _labels_of_row([np.nan, np.nan], 3))


@pytest.mark.parametrize("seed", range(4))
def test_labels_match_the_definition(seed):
    rng = np.random.default_rng(seed)
    for _ in range(40):
        n, q = int(rng.integers(1, 60)), int(rng.integers(1, 12))
        row = rng.normal(size=n)
        row[rng.random(n) < 0.2] = np.nan
        ranks = pd.Series(row).rank(method="first").to_numpy()
        tags = np.array([f"q{k}" for k in range(1, q + 1)])
        expected = ref.my_quantile(ranks, q, tags)
        got = _labels_of_row(row, q)
        assert [str(v) for v in got] == [str(v) for v in expected]


@pytest.mark.parametrize("n", ROW_LENGTHS)
def test_labels_on_rows_of_every_shape(n):
    dates = pd.bdate_range("2021-01-04", periods=2)
    tags = np.array([f"q{k}" for k in range(1, 6)])
    for ascending in (True, False):
        for row in ordering_rows(n):
            f = pd.DataFrame([row, row], index=dates, columns=[f"s{i}" for i in range(n)])
            got = _qra(f, f * 0.0, [1], 5, ascending).quantile_detail.iloc[1]
            ranks = pd.Series(row).rank(method="first", ascending=ascending).to_numpy()
            assert [str(v) for v in got] == [str(v) for v in ref.my_quantile(ranks, 5, tags)]


# ---------------------------------------------------------------------------------------------
# Quantile-return analysis

def _random(n_dates, n_ids, seed, nan_share=0.15):
    return support.random_frames(n_dates, n_ids, seed=seed, nan_share=nan_share)


@pytest.mark.parametrize("periods, q, ascending, seed, weekly", [
    ([1], 5, True, 0, False), ([1, 3, 5], 4, False, 1, False), ([2, 7], 3, True, 2, False),
    ([4, 4], 6, True, 3, False), ([1, 2], 3, False, 4, True),
])
def test_quantile_analysis_matches_definition(periods, q, ascending, seed, weekly):
    f, r = _random(24, 13, seed)
    r = r.drop(columns=r.columns[0])  # an instrument without returns
    if weekly:  # returns between factor dates compound into the next one
        f = f.iloc[::3]
    res = _qra(f, r, periods, q, ascending)
    cumulative, turnover, long_short, detail, _ = ref.quantile_analysis(f, r, list(dict.fromkeys(periods)), q,
                                                                         ascending)
    pd.testing.assert_frame_equal(res.quantile_returns, cumulative, check_names=False, rtol=1e-10, atol=1e-12)
    pd.testing.assert_frame_equal(res.quantile_turnover, turnover, check_names=False, rtol=1e-10, atol=1e-12)
    pd.testing.assert_frame_equal(res.top_minus_bottom_returns, long_short, rtol=1e-10, atol=1e-12)
    pd.testing.assert_frame_equal(res.quantile_detail.astype(str), detail.astype(str))
    assert res.quantile_returns.index.names == ["tag", "datetime"]
    assert res.top_minus_bottom_returns.index.name == "datetime"
    assert res.benchmark_return is None and res.fig_name == "FactorAnalysisStep.html"


def test_quantile_toy_by_hand():
    dates = pd.bdate_range("2021-01-04", periods=4)
    f = pd.DataFrame({"A": [1.0, 1.0, 4.0, 4.0], "B": [2.0, 2.0, 3.0, 3.0],
                      "C": [3.0, 3.0, 2.0, 2.0], "D": [4.0, 4.0, 1.0, 1.0]}, index=dates)
    r = pd.DataFrame({"A": [0.0, 0.10, 0.20, 0.0], "B": [0.0, 0.30, 0.0, 0.10],
                      "C": [0.0, -0.10, 0.0, 0.40], "D": [0.0, 0.0, 0.50, 0.20]}, index=dates)
    res = _qra(f, r, [1], quantile=2)
    daily = {  # q1 holds the two smallest factor values of the previous date
        "q1": [0.0, (0.10 + 0.30) / 2, (0.20 + 0.0) / 2, (0.40 + 0.20) / 2],
        "q2": [0.0, (-0.10 + 0.0) / 2, (0.0 + 0.50) / 2, (0.0 + 0.10) / 2],
    }
    for tag, values in daily.items():
        np.testing.assert_allclose(res.quantile_returns.loc[tag, "P_1"], np.cumprod(np.add(values, 1)) - 1)
    np.testing.assert_allclose(res.top_minus_bottom_returns["P_1"],
                               np.cumprod(1 + np.subtract(daily["q1"], daily["q2"])) - 1)
    turnover = res.quantile_turnover["P_1"]
    assert np.isnan(turnover.loc[("q1", dates[0])])
    np.testing.assert_array_equal(turnover.loc["q1"].iloc[1:], [0.0, 0.0, 1.0])
    np.testing.assert_array_equal(turnover.loc["q2"].iloc[1:], [0.0, 0.0, 1.0])


def test_turnover_counts_newcomers_only():
    dates = pd.bdate_range("2021-01-04", periods=4)
    # group q1 (smallest) holds {A, B}, then {A}, then {A, B}
    nan = np.nan
    f = pd.DataFrame({"A": [0.0, 0.0, 0.0, 0], "B": [1.0, nan, 1.0, 0], "C": [9.0, nan, 9.0, 0],
                      "D": [nan, 9.0, nan, 0]}, index=dates)
    res = _qra(f, f * 0.0, [1], quantile=2)
    np.testing.assert_array_equal(res.quantile_turnover.loc["q1", "P_1"].iloc[1:], [0.0, 0.0, 0.5])


def test_period_check():
    f, r = _random(8, 5, 4)
    with pytest.warns(UserWarning, match=r"^Invalid periods found: \[8, 8\], will ignore\.$"):
        res = t.QuantileReturnAnalysis().analysis(f, r, [7, 8, 8])
    assert list(res.quantile_returns.columns) == ["P_7"]
    with pytest.raises(ValueError, match=r"^Invalid periods, must be less than 8$"):
        t.QuantileReturnAnalysis().analysis(f, r, [8, 13])


def test_single_group_has_no_spread():
    f, r = _random(10, 6, 5)
    res = _qra(f, r, [1, 2], quantile=1)
    assert (res.top_minus_bottom_returns.to_numpy() == 0).all()
    assert set(res.quantile_returns.index.get_level_values("tag")) == {"q1"}


def test_quantile_matches_alphalens():
    perf = pytest.importorskip("alphalens.performance")  # not on Python 3.10
    mean_return_by_quantile, quantile_turnover = perf.mean_return_by_quantile, perf.quantile_turnover

    f, r = _random(20, 30, 6, nan_share=0)
    res = _qra(f, r, [1], quantile=5, ascending=True)
    detail = res.quantile_detail.iloc[1:].stack()
    frame = pd.DataFrame({"factor_quantile": detail.map(lambda s: int(s[1:])), "1D": r.iloc[1:].stack()})
    frame.index = frame.index.set_names(["date", "asset"])
    frame["factor"] = 0.0
    mean, _ = mean_return_by_quantile(frame, by_date=True, demeaned=False)
    daily = (1 + res.quantile_returns["P_1"]).groupby(level="tag").transform(lambda c: c / c.shift(1).fillna(1)) - 1
    for q in range(1, 6):
        np.testing.assert_allclose(daily.loc[f"q{q}"].iloc[1:].to_numpy(), mean.loc[q, "1D"].to_numpy(), rtol=1e-10)
        expected = quantile_turnover(frame["factor_quantile"], q, period=1)
        np.testing.assert_allclose(res.quantile_turnover.loc[f"q{q}", "P_1"].iloc[2:].to_numpy(),
                                   expected.iloc[1:].to_numpy(), rtol=1e-12)


# ---------------------------------------------------------------------------------------------
# Benchmark

def test_benchmark_configuration(monkeypatch):
    fake = support.FakeClient(instruments={"000300.XSHG": "INDX", "000001.XSHE": "CS"})
    monkeypatch.setattr(t, "korvane", fake)
    assert t.QuantileReturnAnalysis("x", "000300.XSHG").benchmark == "000300.XSHG"
    for bad in ("000001.XSHE", "999999.XSHG"):
        with pytest.warns(UserWarning, match=rf"^Invalid benchmark: {bad} is not INDX order_book_id\.$"):
            step = t.QuantileReturnAnalysis(benchmark=bad)
        assert step.benchmark is None
    calls = len(fake.calls)
    step = t.QuantileReturnAnalysis()
    assert (step.quantile, step.benchmark) == (5, None) and step._load_benchmark_series(pd.DatetimeIndex([])) is None
    assert len(fake.calls) == calls


@pytest.mark.parametrize("stamps, frequency, field", [
    (pd.bdate_range("2021-01-04", periods=5), "1d", "close"),
    (pd.date_range("2021-01-04 09:31", periods=5, freq="min"), "1m", "close"),
    (pd.date_range("2021-01-04 09:30:03", periods=5, freq="3s"), "tick", "last"),
])
def test_benchmark_series(monkeypatch, stamps, frequency, field):
    prices = pd.Series([np.nan, 10.0, 11.0, np.nan, 12.1], index=stamps).dropna()
    prices = pd.concat([prices, pd.Series([99.0], index=[stamps[-1] + pd.Timedelta(days=3)])])
    fake = support.FakeClient(instruments={"IDX": "INDX"}, prices={"IDX": prices})
    monkeypatch.setattr(t, "korvane", fake)
    series = t.QuantileReturnAnalysis(benchmark="IDX")._load_benchmark_series(stamps)
    _, oid, kw = fake.calls[-1]
    assert oid == "IDX" and kw == {"start_date": stamps[0].date(), "end_date": stamps[-1].date(),
                                   "frequency": frequency, "fields": [field], "expect_df": True}
    assert series.name == "IDX" and series.index.equals(stamps)
    expected = prices.reindex(stamps).ffill().pct_change(fill_method=None).fillna(0)
    np.testing.assert_allclose(series.to_numpy(), ((1 + expected).cumprod() - 1).to_numpy())
    np.testing.assert_allclose(series.to_numpy(), [0.0, 0.0, 0.1, 0.1, 0.21])


def test_benchmark_without_prices(monkeypatch):
    fake = support.FakeClient(instruments={"IDX": "INDX"})
    monkeypatch.setattr(t, "korvane", fake)
    f, r = _random(6, 4, 7)
    with pytest.warns(UserWarning, match=r"^No price data for benchmark \[IDX\] from 2021-01-04 to 2021-01-11$"):
        res = t.QuantileReturnAnalysis(benchmark="IDX").analysis(f, r, [1])
    assert res.benchmark_return is None


# ---------------------------------------------------------------------------------------------
# Factor-return analysis

@pytest.mark.parametrize("periods, ascending, seed, weekly", [
    ([1], True, 0, False), ([1, 3, 5], False, 1, False), ([30], True, 2, False), ([2, 2, 4], False, 3, False),
    ([1, 2], True, 4, True),
])
def test_factor_returns_match_definition(periods, ascending, seed, weekly):
    f, r = _random(25, 11, seed)
    f.iloc[5] = 3.0  # a constant date: no weights on the next
    r = r.iloc[:-2]  # the last dates without returns
    if weekly:  # returns between factor dates compound into the next one
        f = f.iloc[::3]
    res = t.FactorReturnAnalysis().analysis(f, r, periods, ascending=ascending)
    expected = ref.factor_returns(f, r, list(dict.fromkeys(periods)), ascending)
    pd.testing.assert_frame_equal(res.factor_returns, expected, rtol=1e-10, atol=1e-12)
    assert res.factor_returns.index.name == "datetime" and (res.factor_returns.iloc[0] == 0).all()


def test_missing_returns_add_nothing():
    f, r = _random(12, 8, 8, nan_share=0)
    full = t.FactorReturnAnalysis().analysis(f, r, [1, 3]).factor_returns
    short = t.FactorReturnAnalysis().analysis(f, r.iloc[:-1], [1, 3]).factor_returns
    pd.testing.assert_frame_equal(short.iloc[:-1], full.iloc[:-1])
    pd.testing.assert_series_equal(short.iloc[-1], short.iloc[-2], check_names=False)  # no reversal


def test_constant_factor_row_gives_no_book():
    dates = pd.bdate_range("2021-01-04", periods=3)
    f = pd.DataFrame([[0.1, 0.1, 0.1], [0.1, 0.1, 0.1], [0.1, 0.1, 0.1]], index=dates, columns=list("ABC"))
    r = pd.DataFrame([[0.0, 0.1, -0.3]] * 3, index=dates, columns=list("ABC"))
    assert (t.FactorReturnAnalysis().analysis(f, r, [1]).factor_returns.to_numpy() == 0).all()


def test_factor_returns_match_alphalens():
    factor_returns = pytest.importorskip("alphalens.performance").factor_returns

    f, r = _random(15, 20, 9, nan_share=0)
    res = t.FactorReturnAnalysis().analysis(f, r, [1], ascending=False).factor_returns["P_1"]
    daily = ((1 + res) / (1 + res.shift(1)) - 1).iloc[1:]
    frame = pd.DataFrame({"factor": f.shift(1).iloc[1:].stack(), "1D": r.iloc[1:].stack()})
    frame.index = frame.index.set_names(["date", "asset"])
    np.testing.assert_allclose(daily.to_numpy(), factor_returns(frame, demeaned=True)["1D"].to_numpy(), rtol=1e-10)


def test_empty_and_invalid_periods():
    f, r = _random(5, 3, 10)
    assert t.FactorReturnAnalysis().analysis(f, r, []).factor_returns.shape == (5, 0)
    with pytest.raises(ValueError):
        t.FactorReturnAnalysis().analysis(f, r, [0])


# ---------------------------------------------------------------------------------------------
# Winsorisation and normalisation

@pytest.mark.parametrize("method", ["mad", "std", "percentile"])
def test_winsorization_per_row(method):
    f, _ = _random(6, 40, 11, nan_share=0.1)
    f.iloc[2] = f.iloc[2].fillna(0.0)
    f.iloc[3, :5] = 50.0
    out = t.Winzorization(method).process(f)
    expected = f.apply(t.WINSORIZE_METHODS[method], axis=1)
    pd.testing.assert_frame_equal(out, expected)
    assert out is not f


@pytest.mark.parametrize("method", ["xyz", "MAD", "none"])
def test_winsorization_refuses(method):
    with pytest.raises(ValueError) as info:
        t.Winzorization(method)
    assert str(info.value) == f"method: expect one of ('mad', 'std', 'percentile'), got {method}"
    step = t.Winzorization()
    step.method = method  # the table is read at every call
    f = _random(3, 3, 0)[0]
    if method == "none":
        pd.testing.assert_frame_equal(step.process(f), f)
    else:
        with pytest.raises(KeyError):
            step.process(f)


def test_normalization_against_scipy():
    f, _ = _random(8, 25, 12, nan_share=0.2)
    f.iloc[1] = np.nan
    f.iloc[2, 1:] = np.nan  # a single value
    f.iloc[3] = 0.1  # constant: no spread, not rounding noise
    f.iloc[4, 3] = np.inf
    out = t.Normalization().process(f)
    for i in (0, 5, 6, 7):
        expected = stats.zscore(f.iloc[i].to_numpy(), ddof=1, nan_policy="omit")
        np.testing.assert_allclose(out.iloc[i].to_numpy(), expected, rtol=1e-12, equal_nan=True)
    assert out.iloc[1:4].isna().all().all()
    assert out.index.equals(f.index) and out.columns.equals(f.columns)
    assert not np.isinf(out.to_numpy()).any()


# ---------------------------------------------------------------------------------------------
# Neutralisation

@pytest.mark.parametrize("kwargs, message", [
    ({"industry": "xyz"}, "industry: expect one of ('citics_2019', 'sws'), got xyz"),
    ({"industry": "xyz", "style_factors": None}, "industry: expect one of ('citics_2019', 'sws'), got xyz"),
    ({"industry": None, "style_factors": None},
     "Expect at least one of [industry, style_factors] not None, but get both None."),
])
def test_neutralization_refuses(kwargs, message):
    with pytest.raises(ValueError) as info:
        t.Neutralization(**kwargs)
    assert str(info.value) == message


def test_neutralization_options():
    step = t.Neutralization()
    assert (step.industry, step.style_neutralize, step.style_factors) == ("citics_2019", True, None)
    step = t.Neutralization(None, ["beta"])
    assert (step.industry, step.style_neutralize, step.style_factors) == (None, True, ["beta"])
    idle = t.Neutralization(None, [])
    f, _ = _random(3, 3, 0)
    with pytest.warns(UserWarning, match=r"^Do not make any processing because no industry nor style factors "
                                         r"specify\.$"):
        assert idle.process(f) is f


IDS = [f"{600000 + i:06d}.XSHG" for i in range(12)]
INDUSTRIES = ["bank", "food", "auto"]


@pytest.fixture
def market(monkeypatch):
    dates = pd.bdate_range("2021-01-04", periods=6)
    rows = [{"first_industry_name": INDUSTRIES[i % 3], "order_book_id": oid, "start_date": pd.Timestamp("2015-01-01")}
            for i, oid in enumerate(IDS[:-1])]  # the last one is unclassified
    listing = [(oid, "2010-01-01", "0000-00-00") for oid in IDS]
    listing[1] = (IDS[1], "2021-01-06", "0000-00-00")  # listed from the third date
    rng = np.random.default_rng(13)
    idx = pd.MultiIndex.from_product([IDS, dates], names=["order_book_id", "date"])
    exposures = pd.DataFrame(rng.normal(size=(len(idx), 2)), index=idx, columns=["beta", "size"])
    exposures = exposures.drop((IDS[2], dates[1]))
    fake = support.FakeClient(industry_rows=rows, stock_list=support.stock_list(listing), exposures=exposures)
    monkeypatch.setattr(t, "korvane", fake)
    monkeypatch.setattr(t, "_cache_industry_data", t.ttl_cache(3600)(t._cache_industry_data.__wrapped__))
    f = pd.DataFrame(rng.normal(size=(len(dates), len(IDS))), index=dates, columns=IDS)
    f.iloc[0, 4] = np.nan
    f.iloc[5] = np.nan  # a date without observations
    return fake, f, exposures


def _ols_residuals(f, design_of):
    out = {}
    for date, row in f.iterrows():
        X = design_of(date)
        y = row
        ok = y.notna() & X.notna().all(axis=1)
        if ok.sum() == 0:
            continue
        out[date] = sm.OLS(y[ok], X[ok].astype(float), hasconst=False).fit().resid
    return pd.DataFrame(out).T.reindex(index=f.index)


@pytest.mark.parametrize("industry, style", [("citics_2019", None), (None, "all"), ("citics_2019", ["beta"])])
def test_neutralization_against_statsmodels(market, industry, style):
    fake, f, exposures = market
    out = t.Neutralization(industry, style).process(f)
    labels = t._load_industry_data(IDS, list(f.index))

    def design_of(date):
        parts = []
        if style is not None:
            cols = ["beta", "size"] if style == "all" else style
            parts.append(exposures.xs(date, level="date")[cols].reindex(IDS))
        if industry is not None:
            lab = labels.xs(date, level="datetime").reindex(IDS)
            dummies = pd.get_dummies(lab).reindex(columns=INDUSTRIES, fill_value=False).astype(float)
            dummies[lab.isna()] = np.nan
            parts.append(dummies)
        return pd.concat(parts, axis=1)

    expected = _ols_residuals(f, design_of).reindex(columns=out.columns)
    np.testing.assert_allclose(out.to_numpy(), expected.to_numpy(), atol=1e-9, equal_nan=True)
    assert out.iloc[5].isna().all() and out.index.equals(f.index)
    if industry:
        assert IDS[-1] not in out.columns  # never classified
        assert out[IDS[1]].iloc[:2].isna().all()  # not yet listed
    request = [c for c in fake.calls if c[0] == "get_style_factor_exposure"]
    if style is None:
        assert request == []
    else:
        assert request[0][1] == {"order_book_ids": IDS, "start_date": f.index[0], "end_date": f.index[-1],
                                 "factors": None if style == "all" else style}


def test_industry_neutral_is_minus_industry_mean(market):
    _, f, _ = market
    out = t.Neutralization("citics_2019", None).process(f)
    labels = t._load_industry_data(IDS, list(f.index))
    long = f.stack().rename("v").to_frame()
    long.index = long.index.set_names(["datetime", "order_book_id"])
    long["industry"] = labels
    long = long.dropna()
    demeaned = long["v"] - long.groupby(["datetime", "industry"])["v"].transform("mean")
    np.testing.assert_allclose(out.stack().reindex(demeaned.index).to_numpy(), demeaned.to_numpy(), atol=1e-12)


def test_intraday_rows_use_their_day(market):
    fake, f, exposures = market
    stamps = pd.DatetimeIndex([d + pd.Timedelta(minutes=m) for d in f.index[:2] for m in (570, 571)])
    intraday = pd.DataFrame(np.random.default_rng(0).normal(size=(4, len(IDS))), index=stamps, columns=IDS)
    out = t.Neutralization(None, "all").process(intraday)
    daily = t.Neutralization(None, "all").process(
        intraday.set_axis(stamps.normalize()).iloc[[0, 2]])
    np.testing.assert_allclose(out.iloc[[0, 2]].to_numpy(), daily.to_numpy(), atol=1e-12, equal_nan=True)


def test_extreme_arguments_stay_quick_and_sound(monkeypatch):
    f, r = _random(6, 4, 15)
    huge = 10 ** 15
    fr = t.FactorReturnAnalysis().analysis(f, r, [huge]).factor_returns
    assert (fr.to_numpy() == 0).all()  # every offset idle, each one p-th of the capital
    frame = t._format_factor_data(f, r, [huge, -huge])
    assert frame[f"P_{huge}"].isna().all() and frame[f"P_{-huge}"].isna().all()
    step = t.ICAnalysis(max_decay=huge)
    decay = step._calc_ic_decay(frame, step._calc_ic(frame)[0])
    assert decay.index.get_level_values("decay").max() <= 5
    with pytest.raises(TypeError):
        t.QuantileReturnAnalysis(2.5).analysis(f, r, [1])
    with pytest.raises(ValueError, match="^quantile: expect an integer >= 1, got 0$"):
        t.QuantileReturnAnalysis(0).analysis(f, r, [1])
    fake = support.FakeClient(instruments={"IDX": "INDX"})
    monkeypatch.setattr(t, "korvane", fake)
    assert t.QuantileReturnAnalysis(benchmark="IDX")._load_benchmark_series(pd.DatetimeIndex([])) is None
    assert [c[0] for c in fake.calls] == ["instruments"]
    fake._exposures = None
    monkeypatch.setattr(fake, "get_style_factor_exposure", lambda **kw: None)
    with pytest.raises(AttributeError, match="^style_factors: no style factor exposures from") as caught:
        t.Neutralization(None, "all").process(f)
    assert isinstance(caught.value, ValueError) and isinstance(caught.value, ZelvantoUserException)
