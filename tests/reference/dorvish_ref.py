"""Slow pandas form of the one-call analysis per date (daily sampling), for checking the native
loop: pool, filters, preprocessing, factor return, IC, quantile groups, turnover and decay."""
import numpy as np
import pandas as pd
import pytest
from scipy import stats

from zelvanto.analysis.neutralize import neutralize
from zelvanto.analysis.winsorize import winsorize


def _corr(f, r, rank):
    keep = ~np.isnan(f) & ~np.isnan(r)
    if keep.sum() < 2:
        return np.nan, np.nan
    res = (stats.spearmanr if rank else stats.pearsonr)(f[keep], r[keep])
    return float(res[0]), float(res[1])


def sampled_dates(dates, start, interval, frequency):
    """Every interval-th date ("D"), or the interval-th date of each week / month (interval > 0)."""
    if frequency == "D":
        return dates[::interval]
    start = start.to_period(frequency).start_time
    dates = dates[dates >= start]
    groups = pd.Series(dates, index=dates).groupby(dates.to_period(frequency))
    picked = [g.iloc[interval - 1] for _, g in groups if len(g) >= interval]
    return pd.DatetimeIndex(picked)


def per_date(market, factor, interval, end_date, shift=1, quantile=5, ascending=True, rank_ic=True,
             winzorization="mad", normalization=True, neutralization="none", frequency="D"):
    shifted = factor.shift(shift).iloc[shift:]
    dates = market.dates
    ori = dates[(dates >= shifted.index[0].to_period(frequency).start_time if frequency != "D" else
                 dates >= shifted.index[0]) & (dates <= market.previous)]
    value_index = sampled_dates(ori, shifted.index[0], interval, frequency)
    if value_index[0] < shifted.index[0]:
        value_index = value_index[1:]
    p = value_index.searchsorted(shifted.index[-1], side="right")
    p = p - 1 if p >= len(value_index) else p
    more_index, value_index = value_index[:p + 1], value_index[:p]
    target = shifted.reindex(value_index)
    close = market.close.reindex(more_index).ffill()
    returns = (close / close.shift(1) - 1).shift(-1, fill_value=0).iloc[:-1]

    inst = market.instruments
    inst = inst[inst.listed_date != "2999-12-31"].copy()
    inst["listed"] = pd.to_datetime(inst.listed_date)
    inst["gone"] = inst.de_listed_date.str.replace("-", "").astype(int)
    op = -1 if rank_ic and ascending else 1
    out, last = {}, None
    for index, date in enumerate(target.index):
        series = target.iloc[index]
        if series.isna().all():
            continue
        living = (inst.de_listed_date == "0000-00-00") | (inst.gone > date.year * 10000 + date.month * 100 + date.day)
        rows = inst[living & (date - inst.listed >= pd.Timedelta(days=180))]
        stocks = [s for s in rows.order_book_id if (s, date) not in market.st and (s, date) not in market.suspended]
        stocks.sort()
        series = series.reindex(stocks)
        tags = pd.Series({s: market.industry[s] for s in stocks if s in market.industry}, dtype=object)
        values = winsorize(series, winzorization)
        if normalization:
            sd = values.std()
            values = (values - values.mean()) / sd if sd != 0 else values.where(values.isna(), 0.0)
        data = market.cap.reindex(stocks) if neutralization in ("market", "industry_market") else None
        f_s = neutralize(values, neutralization, tags, data)
        r_s = returns.iloc[index].reindex(f_s.index)
        f, r = f_s.to_numpy(float), r_s.to_numpy(float)
        if (~np.isnan(f) & ~np.isnan(r)).sum() < 2:
            continue
        d = f_s - f_s.mean()
        w = d / d.abs().sum()
        w = (-w if ascending else w).dropna()
        total = float(np.sum(w.values * returns.iloc[index].reindex(w.index).values))
        ic, pv = _corr(op * f, r, rank_ic)
        groups = pd.qcut(f_s.rank(method="first", ascending=ascending), quantile,
                         ["q{}".format(i) for i in range(quantile)]).dropna()
        members = {g: set(groups.index[groups == g]) for g in groups.cat.categories if (groups == g).any()}
        means = {g: r_s.reindex(list(groups.index[groups == g])).mean() for g in members}
        turnover = None
        if last is not None:
            turnover = {g: len(v - last.get(g, set())) / len(v) for g, v in members.items()}
        last = members
        decay = (returns.iloc[index:index + 20] + 1).cumprod() - 1
        decay = decay.reindex(f_s.index, axis=1).to_numpy(float)
        lags = [_corr(op * f, decay[i], rank_ic)[0] for i in range(1, min(len(decay), 20))]
        out[date] = dict(f_s=f_s, r_s=r_s, total=total, ic=ic, p=pv, means=means, turnover=turnover, decay=lags)
    return out, more_index


def assert_same_result(fast, general):
    """Two analysis result tuples equal field by field, bit for bit (NaN equal to NaN)."""
    for field in fast._fields:
        a, b = getattr(fast, field), getattr(general, field)
        if isinstance(a, pd.DataFrame):
            pd.testing.assert_frame_equal(a, b, check_exact=True, obj=field)
        elif isinstance(a, pd.Series):
            pd.testing.assert_series_equal(a, b, check_exact=True, obj=field)
        elif isinstance(a, dict):
            assert a.keys() == b.keys(), field
            for key in a:
                assert a[key] == b[key] or (np.isnan(a[key]) and np.isnan(b[key])), (field, key)
        else:
            assert a == b or (np.isnan(a) and np.isnan(b)), field


# scipy's figures, which the run works out itself while scipy's functions are its own: its p-value
# comes from another incomplete beta, so these agree to 1e-12 rather than to the bit
SCIPY_FIGURES = ("t_stat", "p_value", "skew", "kurtosis")


def assert_same_summary(own, through):
    """Two IC summaries: the same keys in the same order and the same built-in types; equal
    values, scipy's figures to 1e-12 (NaN equal to NaN)."""
    assert list(own) == list(through)
    for key, value in through.items():
        assert type(own[key]) is type(value), key
        if key in SCIPY_FIGURES:
            assert own[key] == pytest.approx(value, rel=1e-12, abs=1e-300, nan_ok=True), key
        else:
            assert own[key] == value or (np.isnan(value) and np.isnan(own[key])), key

