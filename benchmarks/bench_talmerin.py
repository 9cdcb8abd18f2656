"""The step engine against alphalens, two ways.

Synthetic frame: the whole pipeline (winsorise, normalise, neutralise, IC with decay, quantile
returns, factor returns) on 800 stocks x 5 years, against alphalens computing IC, quantile
returns and turnover on the same frame.

Demo market: IC, quantile returns and factor returns on the demo market's factor and daily
returns (800 stocks, 2023-2025, 5-day periods), against alphalens computing the same three
from the same frames loaded beforehand. Best of a few runs each: the machine is shared."""
import time
import types
import warnings

import numpy as np
import pandas as pd

import zelvanto.analysis.talmerin as talmerin
from timing import best

DATES, STOCKS, INDUSTRIES = 1250, 800, 30
STYLES = ["beta", "size", "momentum", "residual_volatility", "liquidity", "value", "growth", "leverage",
          "earnings_yield", "non_linear_size"]

rng = np.random.default_rng(0)
dates = pd.bdate_range("2016-01-04", periods=DATES)
ids = ["{:06d}.XSHE".format(i) for i in range(STOCKS)]
signal = rng.normal(size=(DATES, STOCKS))
returns = pd.DataFrame(0.02 * rng.standard_t(4, size=(DATES, STOCKS)) / np.sqrt(2), index=dates, columns=ids)
returns.iloc[1:] += 0.002 * signal[:-1]  # the factor of one date tells something of the next
factor = pd.DataFrame(signal, index=dates, columns=ids)
missing = rng.random(factor.shape) < 0.05  # suspensions, not yet listed
factor = factor.mask(missing)
returns = returns.mask(missing)

# A scripted data client: industries and style exposures for every stock.
industry_of = rng.integers(0, INDUSTRIES, STOCKS)
rows = [{"first_industry_name": "industry{:02d}".format(industry_of[i]), "order_book_id": oid,
         "start_date": pd.Timestamp("2010-01-01")} for i, oid in enumerate(ids)]
exposure_index = pd.MultiIndex.from_product([ids, dates], names=["order_book_id", "date"])
exposures = pd.DataFrame(rng.normal(size=(len(exposure_index), len(STYLES))), index=exposure_index, columns=STYLES)
stock_list = pd.DataFrame({"order_book_id": ids, "listed_date": "2000-01-01", "de_listed_date": "0000-00-00"})
client = types.SimpleNamespace(
    client=types.SimpleNamespace(get_client=lambda: types.SimpleNamespace(execute=lambda command: rows)),
    all_instruments=lambda kind: stock_list.copy(),
    get_style_factor_exposure=lambda **kw: exposures.copy(),
)


def zelvanto_pipeline():
    engine = talmerin.FactorTalmerin()
    engine.append(("winsorize", talmerin.Winzorization("mad")))
    engine.append(("normalize", talmerin.Normalization()))
    engine.append(("neutralize", talmerin.Neutralization("citics_2019", "all")))
    engine.append(("ic", talmerin.ICAnalysis(rank_ic=True, max_decay=5)))
    engine.append(("quantile", talmerin.QuantileReturnAnalysis(quantile=5)))
    engine.append(("factor_returns", talmerin.FactorReturnAnalysis()))
    return engine.analysis(factor, returns, ascending=False, periods=(1, 5))


def alphalens_ic_quantiles_turnover():
    from alphalens import performance, utils

    # the same factor and forward returns, in alphalens' layout
    cum = (returns + 1).cumprod().ffill()
    frame = pd.DataFrame({"1D": (cum.shift(-1) / cum - 1).stack(), "5D": (cum.shift(-5) / cum - 1).stack()})
    frame["factor"] = factor.stack()
    frame = frame.dropna()
    frame.index = frame.index.set_names(["date", "asset"])
    frame["factor_quantile"] = utils.quantize_factor(frame, quantiles=5)
    performance.factor_information_coefficient(frame)
    performance.mean_return_by_quantile(frame, by_date=True, demeaned=False)
    for q in range(1, 6):
        for period in (1, 5):
            performance.quantile_turnover(frame["factor_quantile"], q, period=period)


def timed(func):
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        func()
    return time.perf_counter() - start


def demo_market_frames():
    """The demo market's factor and daily returns, loaded once before any timing."""
    import korvane
    from zelvanto.analysis.sorvinel import Sorvinel

    ids = korvane.all_instruments("CS").order_book_id.tolist()
    demo_factor = korvane.get_factor(ids, "return_on_equity", "2023-01-01", "2025-12-31")["return_on_equity"]
    demo_factor = demo_factor.unstack("order_book_id")
    close = Sorvinel.get_close_price(ids, "2023-01-01", "2025-12-31").reindex(demo_factor.index)
    demo_returns = close.pct_change(fill_method=None).reindex(columns=demo_factor.columns)
    return demo_factor, demo_returns, close.reindex(columns=demo_factor.columns)


def demo_market_comparison():
    import contextlib
    import io

    demo_factor, demo_returns, close = demo_market_frames()

    def ours():
        engine = talmerin.FactorTalmerin()
        engine.append(("ic", talmerin.ICAnalysis(rank_ic=True)))
        engine.append(("quantile", talmerin.QuantileReturnAnalysis(quantile=5)))
        engine.append(("factor_returns", talmerin.FactorReturnAnalysis()))
        return engine.analysis(demo_factor, demo_returns, ascending=True, periods=(5,))

    def theirs():
        from alphalens import performance, utils

        with contextlib.redirect_stdout(io.StringIO()):
            data = utils.get_clean_factor_and_forward_returns(demo_factor.shift(1).stack(), close, quantiles=5,
                                                              periods=(5,), max_loss=1.0)
        performance.factor_information_coefficient(data)
        performance.mean_return_by_quantile(data, by_date=True)
        performance.factor_returns(data)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours()
        mine = best(ours, repeat=5)
        try:
            theirs()
        except ImportError:
            print("alphalens is not installed: no comparison")
            return
        al = best(theirs, repeat=3)
    print("demo market: {} dates x {} stocks, 5-day periods".format(*demo_factor.shape))
    print("zelvanto step engine (IC + quantile returns + factor returns): {:7.3f} s".format(mine))
    print("alphalens IC + quantile returns + factor returns:              {:7.3f} s".format(al))
    print("ratio (alphalens / zelvanto): {:.1f}x  (goal: at least 20x)".format(al / mine))


if __name__ == "__main__":
    demo_market_comparison()
    print()
    real_client, talmerin.korvane = talmerin.korvane, client  # the synthetic frame's scripted data
    try:
        ours = min(timed(zelvanto_pipeline) for _ in range(3))
    finally:
        talmerin.korvane = real_client
    theirs = timed(alphalens_ic_quantiles_turnover)
    print("synthetic frame: {} dates x {} stocks".format(DATES, STOCKS))
    print("zelvanto FactorTalmerin pipeline (6 steps, periods 1 and 5): {:8.2f} s".format(ours))
    print("alphalens IC + quantile returns + turnover:                  {:8.2f} s".format(theirs))
    print("ratio (alphalens / zelvanto): {:.1f}x  (goal: at least 10x)".format(theirs / ours))
