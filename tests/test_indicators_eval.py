"""Indicators evaluated through the engine on the synthetic store, against independent
implementations of the same formulas (pandas, and the MyTT library where it defines them alike)."""
import warnings

import numpy as np
import pandas as pd
import pytest

ind = pytest.importorskip("zelvanto.indicators")
engine = pytest.importorskip("zelvanto.engine_v2")
MyTT = pytest.importorskip("MyTT")

from zelvanto.interface import AbstractUserDefinedLeafFactor  # noqa: E402
from zelvanto.utils import use_gluvet  # noqa: E402

START, END = "2020-03-02", "2020-09-30"
RTOL = 1e-9


@pytest.fixture(scope="module")
def market(korvane_store):
    import korvane

    korvane.init(korvane_store)
    stocks = korvane.all_instruments("CS")
    live = stocks[(stocks.listed_date < "2019-01-10") & (stocks.de_listed_date == "0000-00-00")]
    return korvane, live.order_book_id.tolist()[:6]


def warm_up(node):
    return node.shift + (126 if use_gluvet(node) and node.shift > 0 else 0)


def reference(korvane, ids, node, compute):
    """`compute` on each instrument's tradable days over the engine's loading span, shown on the
    requested dates."""
    load_start = korvane.trading_date_offset(START, -warm_up(node))
    px = korvane.get_price(ids, load_start, END, frequency="1d", adjust_type="post_volume",
                           fields=["open", "high", "low", "close", "volume", "total_turnover"],
                           expect_df=True)
    cap = korvane.get_factor(ids, "capital", load_start, END, expect_df=True)
    dates = pd.DatetimeIndex(korvane.get_trading_dates(load_start, END))
    out = pd.DataFrame(np.nan, index=dates, columns=ids)
    for ob in ids:
        one = px.xs(ob, level="order_book_id").reindex(dates)
        one["capital"] = cap.xs(ob, level="order_book_id")["capital"].reindex(dates)
        days = one["volume"] > 0
        d = one[days]
        cols = {k: d[k].to_numpy(dtype=float) for k in d.columns}
        out.loc[days[days].index, ob] = np.asarray(compute(cols), dtype=float)
    return out.loc[pd.Timestamp(START):]


def check(korvane, ids, node, compute, rtol=RTOL):
    got = engine.execute_factor(node, ids, START, END)
    want = reference(korvane, ids, node, compute)
    mask = want.notna().to_numpy()
    assert mask.mean() > 0.5
    np.testing.assert_allclose(got.to_numpy(dtype=float)[mask], want.to_numpy()[mask], rtol=rtol, atol=1e-9)


# MyTT works on whole arrays: (open, close, high, low, vol) -> tuple of arrays
MYTT_CASES = [
    ("KDJ", lambda: ind.KDJ(), lambda c: MyTT.KDJ(c["close"], c["high"], c["low"], 9, 3, 3)),
    ("MTM", lambda: ind.MTM(), lambda c: MyTT.MTM(c["close"], 14, 6)),
    ("ROC", lambda: (ind.ROC(),), lambda c: MyTT.ROC(c["close"], 12)[:1]),
    ("TRIX", lambda: ind.TRIX(), lambda c: MyTT.TRIX(c["close"], 12, 20)),
    ("CCI", lambda: (ind.CCI(),), lambda c: (MyTT.CCI(c["close"], c["high"], c["low"], 14),)),
    ("DPO", lambda: ind.DPO(), lambda c: MyTT.DPO(c["close"], 20, 10, 6)),
    ("VR", lambda: ind.VR()[:1], lambda c: (MyTT.VR(c["close"], c["volume"], 26),)),
    ("MASS", lambda: ind.MASS(), lambda c: MyTT.MASS(c["high"], c["low"], 9, 25, 6)),
    ("MFI", lambda: (ind.MFI(),), lambda c: (MyTT.MFI(c["close"], c["high"], c["low"], c["volume"], 14),)),
    ("ASI", lambda: ind.ASI(), lambda c: MyTT.ASI(c["open"], c["close"], c["high"], c["low"], 26, 10)),
    ("ARBR", lambda: ind.ARBR(), lambda c: MyTT.BRAR(c["open"], c["close"], c["high"], c["low"], 26)),
]


@pytest.mark.parametrize("name, build, compute", MYTT_CASES, ids=[c[0] for c in MYTT_CASES])
def test_against_mytt(market, name, build, compute):
    korvane, ids = market
    nodes = build()
    for k, node in enumerate(nodes):
        # MyTT rounds some outputs; the cases above return unrounded arrays
        check(korvane, ids, node, lambda c, k=k: compute(c)[k])


def _s(x):
    return pd.Series(x)


def _ema(x, n):
    return _s(x).ewm(alpha=2.0 / (n + 1), adjust=False).mean().to_numpy()


def _dma(x, w):
    y = np.empty(len(x))
    for i in range(len(x)):
        y[i] = x[i] if i == 0 else w[i] * x[i] + (1 - w[i]) * y[i - 1]
    return y


PANDAS_CASES = [
    ("MACD.DIFF", lambda: ind.MACD().DIFF, lambda c: _ema(c["close"], 12) - _ema(c["close"], 26)),
    ("MACD.HIST", lambda: ind.MACD().HIST,
     lambda c: ((_ema(c["close"], 12) - _ema(c["close"], 26))
                - _ema(_ema(c["close"], 12) - _ema(c["close"], 26), 9)) * 2),
    ("BOLL.UPPER", lambda: ind.BOLL().UPPER,
     lambda c: _s(c["close"]).rolling(20).mean() + _s(c["close"]).rolling(20).std(ddof=0) * 2),
    ("BIAS.BIAS2", lambda: ind.BIAS().BIAS2,
     lambda c: (c["close"] - _s(c["close"]).rolling(3).mean()) / _s(c["close"]).rolling(3).mean() * 100),
    ("PSY.PSY", lambda: ind.PSY().PSY,
     lambda c: (_s(c["close"]) > _s(c["close"]).shift(1)).rolling(9).sum() / 9 * 100),
    ("RSI", lambda: ind.RSI(),
     lambda c: (_s(c["close"]).diff().clip(lower=0).rolling(6).mean()
                / _s(c["close"]).diff().abs().rolling(6).mean() * 100)),
    ("WR", lambda: ind.WR(),
     lambda c: ((_s(c["high"]).rolling(10).max() - c["close"])
                / (_s(c["high"]).rolling(10).max() - _s(c["low"]).rolling(10).min()) * 100)),
    ("OBOS", lambda: ind.OBOS(),
     lambda c: _s(np.where(_s(c["close"]) > _s(c["close"]).shift(1), 1.0, -1.0)).rolling(10).sum()),
    ("ATR.TR", lambda: ind.ATR().TR,
     lambda c: pd.concat([_s(c["high"] - c["low"]), (_s(c["high"]) - _s(c["close"]).shift(1)).abs(),
                          (_s(c["low"]) - _s(c["close"]).shift(1)).abs()], axis=1)
     .max(axis=1, skipna=False).rolling(9).sum()),
    ("DKX.DKX", lambda: ind.DKX().DKX,
     lambda c: (sum((20 - k) * _s((3 * c["close"] + c["low"] + c["open"] + c["high"]) / 6).shift(k)
                    for k in range(0, 19))
                + _s((3 * c["close"] + c["low"] + c["open"] + c["high"]) / 6).shift(20)) / 210),
    ("MARSI", lambda: ind.MARSI(),
     lambda c: (_s(c["close"]).diff().clip(lower=0).ewm(alpha=1 / 6, adjust=False).mean()
                / _s(c["close"]).diff().abs().ewm(alpha=1 / 6, adjust=False).mean() * 100).rolling(6).mean()),
    ("CYF", lambda: ind.CYF(), lambda c: 100 - 100 / (1 + _ema(c["volume"] / c["capital"], 21))),
    ("MCST", lambda: ind.MCST(),
     lambda c: _dma(c["total_turnover"] / c["volume"], np.minimum(100 * c["volume"] / c["capital"], 1))),
]


@pytest.mark.parametrize("name, build, compute", PANDAS_CASES, ids=[c[0] for c in PANDAS_CASES])
def test_against_pandas(market, name, build, compute):
    korvane, ids = market
    check(korvane, ids, build(), compute, rtol=1e-8)


def test_capped_market_cost_stays_within_the_price_range(market):
    korvane, ids = market
    got = engine.execute_factor(ind.MCST(), ids, START, END)
    close = engine.execute_factor(ind.CLOSE, ids, START, END)
    assert np.isfinite(got.to_numpy()[close.notna().to_numpy()]).all()
    ratio = (got / close).stack()
    assert ratio.between(0.3, 3).all()


class _Flat(AbstractUserDefinedLeafFactor):
    """A price that never moves: 10.0 on every day."""

    def execute(self, order_book_ids, start_date, end_date):
        import korvane

        dates = pd.DatetimeIndex(korvane.get_trading_dates(start_date, end_date))
        return pd.DataFrame(10.0, index=dates, columns=list(order_book_ids))


@pytest.fixture
def flat_prices(market, monkeypatch):
    # the indicators read their price leaves by name when called: rebound, they build on flat ones
    for name in ("CLOSE", "OPEN", "HIGH", "LOW"):
        monkeypatch.setattr(ind, name, _Flat("flat_" + name.lower()))
    return market


@pytest.mark.parametrize("name", ind.__all__)
def test_flat_prices_give_nan_without_a_warning(flat_prices, name):
    # a ratio of moves where nothing moved is 0/0: NaN is the indicator's answer, not numpy's
    # "invalid value" warning, so the run passes under warnings as errors (numpy's "raise" too),
    # in the Python walk of the first stock and the native walk of the others
    korvane, ids = flat_prices
    result = getattr(ind, name)()
    for node in result if isinstance(result, tuple) else (result,):
        with warnings.catch_warnings(), np.errstate(invalid="raise"):
            warnings.simplefilter("error")
            engine.execute_factor(node, ids, START, "2020-04-30")


def test_a_ratio_of_ones_own_still_warns(flat_prices):
    korvane, ids = flat_prices
    close = ind.CLOSE
    with pytest.warns(RuntimeWarning, match="invalid value encountered in divide"):
        got = engine.execute_factor((close - close) / (close - close), ids, START, "2020-04-30")
    assert got.isna().all().all()
