"""Winsorisation and neutralisation of cross-sections of 5000 instruments against the pandas,
numpy and statsmodels forms a user would otherwise write; prints each speed ratio."""
import time
import warnings

import numpy as np
import pandas as pd
import statsmodels.api as sm

from zelvanto.analysis.neutralize import neutralize
from zelvanto.analysis.winsorize import WINSORIZE_METHODS
from timing import best as _best


def best(func, repeat=3):
    return _best(func, repeat)

DATES, N, INDUSTRIES, STYLES = 60, 5000, 30, 10

rng = np.random.default_rng(0)
labels = ["{:06d}.XSHE".format(i) for i in range(N)]
frame = pd.DataFrame(rng.standard_t(3, (DATES, N)), index=pd.bdate_range("2020-01-01", periods=DATES),
                     columns=labels)
frame[rng.random(frame.shape) < 0.1] = np.nan
tags = pd.Series(rng.integers(0, INDUSTRIES, N).astype(str), index=labels)
style = pd.DataFrame(rng.normal(size=(N, STYLES)), index=labels, columns=[f"s{i}" for i in range(STYLES)])
cap = pd.Series(np.exp(rng.normal(22, 1.5, N)), index=labels)


PLAIN = {
    "std": lambda s: s.clip(s.mean() - s.std() * 3, s.mean() + s.std() * 3),
    "percentile": lambda s: s.clip(*np.nanpercentile(s, [2.5, 97.5])),
    "mad": lambda s: s.clip(s.median() - (s - s.median()).abs().median() * 3,
                            s.median() + (s - s.median()).abs().median() * 3),
}

print(f"winsorize, row-wise apply over {DATES} dates x {N} instruments")
for name, plain in PLAIN.items():
    ours = best(lambda: frame.apply(WINSORIZE_METHODS[name], axis=1))
    theirs = best(lambda: frame.apply(plain, axis=1))
    print(f"  {name:<12} ours {ours:8.3f}s  pandas {theirs:8.3f}s  speed-up x{theirs / ours:6.1f}")


def statsmodels_form(y, method):
    dummies = pd.get_dummies(tags, dtype=float)
    exog = {"market": np.log(cap), "industry": dummies, "style": style,
            "industry_style": pd.concat([style, dummies], axis=1),
            "industry_market": pd.concat([np.log(cap), dummies], axis=1)}[method]
    return sm.OLS(y, exog, missing="drop").fit().resid.reindex(y.index)


print(f"neutralize, {DATES // 6} cross-sections of {N} instruments, {INDUSTRIES} industries, {STYLES} styles")
rows = [frame.iloc[i] for i in range(0, DATES, 6)]
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    for method in ("market", "industry", "industry_market", "style", "industry_style"):
        data = cap if "market" in method else style
        ours = best(lambda: [neutralize(y, method, tags, data) for y in rows])
        theirs = best(lambda: [statsmodels_form(y, method) for y in rows])
        print(f"  {method:<16} ours {ours:8.3f}s  statsmodels {theirs:8.3f}s  speed-up x{theirs / ours:6.1f}")
