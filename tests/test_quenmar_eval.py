"""The formulaic alphas evaluated through the engine on the synthetic store: every alpha runs,
and a dozen of different shapes match a pandas implementation of their formulas."""
import contextlib
import io
import warnings

import numpy as np
import pandas as pd
import pytest

engine = pytest.importorskip("zelvanto.engine_v2")
pytest.importorskip("zelvanto.rolling")
pytest.importorskip("zelvanto.cross_sectional")

START, END = "2020-09-01", "2020-12-31"


@pytest.fixture(scope="module")
def alphas():
    with contextlib.redirect_stdout(io.StringIO()):
        import zelvanto.quenmar as q
    return q


@pytest.fixture(scope="module")
def market(korvane_store):
    import korvane

    korvane.init(korvane_store)
    stocks = korvane.all_instruments("CS")
    live = stocks[(stocks.listed_date < "2019-01-10") & (stocks.de_listed_date == "0000-00-00")]
    return korvane, live.order_book_id.tolist()[:20]


def test_every_alpha_evaluates(market, alphas):
    korvane, ids = market
    dates = pd.DatetimeIndex(korvane.get_trading_dates(START, END))
    covered = []
    for n in range(1, 102):
        with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
            warnings.simplefilter("ignore")
            frame = engine.execute_factor(alphas.ALPHA_(n), ids, START, END)
        assert list(frame.columns) == ids and frame.index.equals(dates), n
        covered.append(np.isfinite(frame.to_numpy(dtype=float)).mean())
    assert np.median(covered) > 0.8


# ---------------------------------------------------------------------------------------------
# A pandas implementation of the operators: per-instrument windows over tradable days only,
# per-date ranks across instruments.

class Frames:
    def __init__(self, korvane, ids, shift):
        load_start = korvane.trading_date_offset(START, -shift)
        px = korvane.get_price(ids, load_start, END, frequency="1d", adjust_type="post_volume",
                               fields=["open", "high", "low", "close", "volume", "total_turnover"],
                               expect_df=True)
        dates = pd.DatetimeIndex(korvane.get_trading_dates(load_start, END))
        wide = {f: px[f].unstack("order_book_id").reindex(index=dates, columns=ids).astype(float)
                for f in px.columns}
        self.tradable = wide["volume"] > 0
        for f, df in wide.items():
            setattr(self, f.upper(), df.where(self.tradable))
        self.VOLUME = self.VOLUME
        self.VWAP = self.TOTAL_TURNOVER / self.VOLUME
        self.RETURNS = (self.CLOSE - self.REF(self.CLOSE, 1)) / self.REF(self.CLOSE, 1)

    def TS(self, df, fn):
        out = pd.DataFrame(np.nan, index=df.index, columns=df.columns)
        for c in df.columns:
            days = self.tradable[c]
            out.loc[days, c] = fn(df.loc[days, c]).to_numpy(dtype=float)
        return out

    def TS2(self, a, b, fn):
        out = pd.DataFrame(np.nan, index=a.index, columns=a.columns)
        for c in a.columns:
            days = self.tradable[c]
            out.loc[days, c] = fn(a.loc[days, c], b.loc[days, c]).to_numpy(dtype=float)
        return out

    def REF(self, df, n):
        return self.TS(df, lambda s: s.shift(n))

    def DELTA(self, df, n):
        return df - self.REF(df, n)

    def SUM(self, df, n):
        return self.TS(df, lambda s: s.rolling(n).sum())

    def MA(self, df, n):
        return self.TS(df, lambda s: s.rolling(n).mean())

    def STDDEV(self, df, n):
        return self.TS(df, lambda s: s.rolling(n).std(ddof=0))

    def CORRELATION(self, a, b, n):
        return self.TS2(a, b, lambda x, y: x.rolling(n).corr(y))

    def COVARIANCE(self, a, b, n):
        return self.TS2(a, b, lambda x, y: x.rolling(n).cov(y, ddof=0))

    def TS_ARGMAX(self, df, n):
        return self.TS(df, lambda s: s.rolling(n).apply(np.argmax, raw=True))

    def TS_RANK(self, df, n):
        # position of the newest value in its window's ascending order (no ties on these inputs)
        return self.TS(df, lambda s: s.rolling(n).apply(lambda x: (x < x[-1]).sum() / n, raw=True))

    def DECAY_LINEAR(self, df, n):
        w = np.arange(1, n + 1, dtype=float)
        return self.TS(df, lambda s: s.rolling(n).apply(lambda x: (x * w).sum() / w.sum(), raw=True))

    @staticmethod
    def RANK(df):
        return df.rank(axis=1, pct=True)

    @staticmethod
    def SCALE(df):
        return df.div(df.abs().sum(axis=1), axis=0)

    def INDUSTRY_NEUTRALIZE(self, df):
        import korvane

        industry = korvane.get_instrument_industry(list(df.columns), source="citics_2019", date=df.index[-1])
        labels = industry["first_industry_name"].reindex(df.columns)
        clean = df.replace([np.inf, -np.inf], np.nan)
        return clean - clean.T.groupby(labels.to_numpy(), dropna=False).transform("mean").T

    def ADV(self, n):
        return self.MA(self.VOLUME, n)

    def result(self, df):
        return df.where(self.tradable).loc[pd.Timestamp(START):]


def _a001(F):
    cond = F.RETURNS < 0
    x = F.STDDEV(F.RETURNS, 20).where(cond, F.CLOSE)
    x = np.sign(x) * (x.abs() ** 2.0)
    return F.RANK(F.TS_ARGMAX(x, 5)) - 0.5


CASES = {
    1: _a001,
    3: lambda F: -1 * F.CORRELATION(F.RANK(F.OPEN), F.RANK(F.VOLUME), 10),
    6: lambda F: -1 * F.CORRELATION(F.OPEN, F.VOLUME, 10),
    12: lambda F: np.sign(F.DELTA(F.VOLUME, 1)) * (-1 * F.DELTA(F.CLOSE, 1)),
    40: lambda F: (-1 * F.RANK(F.STDDEV(F.HIGH, 10))) * F.CORRELATION(F.HIGH, F.VOLUME, 10),
    44: lambda F: -1 * F.CORRELATION(F.HIGH, F.RANK(F.VOLUME), 5),
    23: lambda F: (-1 * F.DELTA(F.HIGH, 2)).where((F.SUM(F.HIGH, 20) / 20) < F.HIGH, 0),
    28: lambda F: F.SCALE((F.CORRELATION(F.ADV(20), F.LOW, 5) + ((F.HIGH + F.LOW) / 2)) - F.CLOSE),
    33: lambda F: F.RANK(-1 * ((1 - (F.OPEN / F.CLOSE)) ** 1)),
    41: lambda F: ((F.HIGH * F.LOW) ** 0.5) - F.VWAP,
    # ranks over windows of continuous values (prices sit on a cent grid, so their changes tie)
    83: lambda F: ((F.RANK(F.REF((F.HIGH - F.LOW) / (F.SUM(F.CLOSE, 5) / 5), 2)) * F.RANK(F.RANK(F.VOLUME)))
                   / (((F.HIGH - F.LOW) / (F.SUM(F.CLOSE, 5) / 5)) / (F.VWAP - F.CLOSE))),
    48: lambda F: (F.INDUSTRY_NEUTRALIZE((F.CORRELATION(F.DELTA(F.CLOSE, 1), F.DELTA(F.REF(F.CLOSE, 1), 1), 250)
                                          * F.DELTA(F.CLOSE, 1)) / F.CLOSE)
                   / F.SUM((F.DELTA(F.CLOSE, 1) / F.REF(F.CLOSE, 1)) ** 2, 250)),
    54: lambda F: (-1 * ((F.LOW - F.CLOSE) * (F.OPEN ** 5))) / ((F.LOW - F.HIGH) * (F.CLOSE ** 5)),
    57: lambda F: 0 - (1 * ((F.CLOSE - F.VWAP) / F.DECAY_LINEAR(F.RANK(F.TS_ARGMAX(F.CLOSE, 30)), 2))),
    101: lambda F: (F.CLOSE - F.OPEN) / ((F.HIGH - F.LOW) + 0.001),
}


@pytest.mark.parametrize("n", sorted(CASES))
def test_alpha_matches_pandas(market, alphas, n):
    korvane, ids = market
    node = alphas.ALPHA_(n)
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        got = engine.execute_factor(node, ids, START, END)
        F = Frames(korvane, ids, node.shift)
        want = F.result(CASES[n](F))
    g, w = got.to_numpy(dtype=float), want.to_numpy(dtype=float)
    both = np.isfinite(g) & np.isfinite(w)
    assert both.mean() > 0.5
    np.testing.assert_allclose(g[both], w[both], rtol=1e-9, atol=1e-12)
    # missing values agree too, apart from windows the two sides treat alike up to rounding
    assert (np.isfinite(g) != np.isfinite(w)).mean() < 0.01
