"""Slow pandas/scipy forms of the step engine's calculations, written from their definitions."""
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
        block = pd.DataFrame.from_dict(rows, orient="index")[fields]
        block.index.name = "datetime"
        block["decay"] = d
        blocks.append(block.set_index("decay", append=True))
    return pd.concat(blocks).sort_index()
