"""Slow pandas/scipy forms of the step engine's calculations, written from their definitions."""
import warnings

import numpy as np
import pandas as pd
from scipy import stats


def format_factor_data(factor, returns, periods):
    cum = (returns + 1).cumprod().ffill()
    out = {}
    for p in periods:
        out["P_{}".format(p)] = cum.shift(-p) / cum - 1
    index = pd.MultiIndex.from_product([returns.index, returns.columns], names=["datetime", "order_book_id"])
    df = pd.DataFrame({k: v.to_numpy().ravel() for k, v in out.items()}, index=index)
    df["factor"] = factor.reindex(index=returns.index, columns=returns.columns).to_numpy().ravel()
    return df


def pair_corr(x, y, rank):
    x = np.asarray(x, float)
    y = np.asarray(y, float)
    ok = ~(np.isnan(x) | np.isnan(y))
    if ok.sum() < 2:
        return np.nan, np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a constant side: NaN, as wanted
        res = (stats.spearmanr if rank else stats.pearsonr)(x[ok], y[ok])
    return float(res[0]), float(res[1])


def per_date_ic(frame, rank):
    fields = [c for c in frame.columns if c.startswith("P_")]
    ic, pv = {}, {}
    for date, g in frame.groupby(level="datetime"):
        ic[date] = {c: pair_corr(g[c], g["factor"], rank)[0] for c in fields}
        pv[date] = {c: pair_corr(g[c], g["factor"], rank)[1] for c in fields}
    return pd.DataFrame.from_dict(ic, orient="index")[fields], pd.DataFrame.from_dict(pv, orient="index")[fields]


def ic_decay(frame, ic, max_decay, rank):
    fields = [c for c in frame.columns if c.startswith("P_")]
    lag0 = ic.copy()
    lag0["decay"] = 0
    blocks = [lag0.set_index("decay", append=True)]
    for d in range(1, max_decay):
        shifted = frame[fields].unstack("order_book_id").shift(-d).stack("order_book_id", future_stack=True)
        shifted["factor"] = frame["factor"]
        shifted = shifted.dropna()
        rows = {}
        for date, g in shifted.groupby(level="datetime"):
            rows[date] = {c: pair_corr(g[c], g["factor"], rank)[0] for c in fields}
        block = pd.DataFrame.from_dict(rows, orient="index").reindex(columns=fields)
        block.index.name = "datetime"
        block["decay"] = d
        blocks.append(block.set_index("decay", append=True))
    return pd.concat(blocks).sort_index()


# --- quantile groups, levels and factor-weighted books, step by step as defined ---------------

def my_quantile(arr, q=1, labels=None):
    res = np.zeros(len(arr), dtype=object)
    msk = ~np.isnan(arr)
    x = arr[msk]
    n = len(x)
    res[~msk] = np.nan
    if n == 0:
        return res
    levels = np.linspace(0, 1, q + 1)
    idx = levels * (n - 1)
    pos = idx.astype(int)
    frac = idx % 1
    s = np.sort(x)
    edges = s[pos] + (np.roll(s, -1)[pos] - s[pos]) * frac
    edges[0] -= 1
    res[msk] = labels[np.digitize(x, edges, right=True) - 1]
    return res


def quantile_analysis(factor_data, returns, periods, q, ascending):
    factor = factor_data.shift(1)
    tags = np.array(["q{}".format(i) for i in range(1, q + 1)])
    cum_returns = (returns + 1).cumprod().reindex(index=factor.index, columns=factor.columns)
    daily = pd.DataFrame(index=pd.MultiIndex.from_product([tags, cum_returns.index], names=["tag", "datetime"]))
    turnover = daily.copy()
    multi_index = pd.MultiIndex.from_product([cum_returns.index, cum_returns.columns],
                                             names=["datetime", "order_book_id"])
    shape = cum_returns.shape
    ranked = factor.rank(axis=1, method="first", ascending=ascending)
    tags_value = np.apply_along_axis(my_quantile, 1, ranked.values, q=q, labels=tags)
    cum_value = cum_returns.values
    div_value = cum_returns.shift(1, fill_value=1).values

    def level(arr, lv, p):
        x = np.roll(np.resize(np.repeat(arr[lv::p], p, axis=0), shape), lv, axis=0)
        x = x.astype(object if arr.dtype == object else float)
        x[:lv] = np.nan
        return x.ravel()

    for p in periods:
        period_tags = pd.DataFrame(index=multi_index)
        period_returns = pd.DataFrame(index=multi_index)
        for lv in range(1, p + 1):
            name = "lv{}".format(lv)
            period_tags[name] = level(tags_value, lv, p)
            period_returns[name] = cum_value.ravel() / level(div_value, lv, p)

        def level_returns(col):
            labels = period_tags[col.name]
            r = col.groupby([labels, col.index.get_level_values("datetime")]).mean().unstack(0)
            pct = r.ffill().pct_change(fill_method=None)
            pct.iloc[::p] = r.iloc[::p] - 1
            return pct.unstack()

        def calc_turnover(x):
            s = x.reset_index().groupby("datetime")["order_book_id"].agg(set)
            prev = [set()] + [s.iloc[i] - s.iloc[i - 1] for i in range(1, len(s))]
            return pd.Series([len(d) / len(m) for d, m in zip(prev, s)], index=s.index)

        col = "P_{}".format(p)
        daily[col] = pd.concat({c: level_returns(period_returns[c]) for c in period_returns}, axis=1).mean(axis=1)
        turnover[col] = pd.concat({c: period_tags[c].groupby(period_tags[c]).apply(calc_turnover)
                                   for c in period_tags}, axis=1).mean(axis=1)
    daily = daily.fillna(0)
    long_short = (daily.loc[tags[0]] - daily.loc[tags[-1]] + 1).cumprod() - 1
    cumulative = daily.groupby(level="tag", group_keys=False).apply(lambda x: (x + 1).cumprod() - 1)
    detail = pd.DataFrame(tags_value, index=factor.index, columns=factor.columns)
    return cumulative, turnover, long_short, detail, daily


def factor_returns(factor_data, returns, periods, ascending):
    factor = factor_data.shift(1)
    demean = factor.sub(factor.mean(axis=1), axis=0)
    weights = demean.div(demean.abs().sum(axis=1), axis=0)
    weights.loc[factor.nunique(axis=1) < 2] = np.nan
    if ascending:
        weights = -weights
    cum_returns = (returns + 1).cumprod().reindex(index=factor.index, columns=factor.columns)
    out = pd.DataFrame(index=factor.index.rename("datetime"))
    for p in periods:
        res = []
        for lv in range(1, p + 1):
            weight = weights.iloc[lv::p].reindex(factor.index).ffill()
            div = cum_returns.shift(1, fill_value=1).iloc[lv::p].reindex(cum_returns.index).ffill()
            wr = (weight * (cum_returns / div - 1)).sum(axis=1, min_count=1)
            wr[weight.isna().all(axis=1)] = 0.0  # an idle book earns nothing
            change = (1 + wr) / (1 + wr).ffill().shift(1) - 1
            change.iloc[lv::p] = wr.iloc[lv::p]
            res.append(change)
        out["P_{}".format(p)] = pd.concat(res, axis=1).mean(axis=1)
    return (out.fillna(0) + 1).cumprod() - 1
