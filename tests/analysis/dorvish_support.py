"""A small scripted market for the one-call analysis: a data source answering from tables,
and the few data-client calls the analysis makes directly."""
import types

import numpy as np
import pandas as pd

T = pd.Timestamp


class Market:
    """`n` stocks over the weekdays from `start` for `days` days, closes from a seeded walk.

    Every call is logged in `calls` as (name, args). Tables can be edited before a run: `close`
    (dates x ids), `industry` (id -> name), `st` / `suspended` (sets of (id, date)), `cap`, `style`.
    """

    def __init__(self, n=12, days=80, start="2020-01-06", seed=0):
        rng = np.random.default_rng(seed)
        self.dates = pd.bdate_range(start, periods=days)
        self.ids = ["S{:02d}".format(i) for i in range(n)]
        steps = rng.normal(0.0, 0.02, (days, n))
        self.close = pd.DataFrame(10 * np.exp(np.cumsum(steps, axis=0)), index=self.dates, columns=self.ids)
        self.industry = {s: ("银行" if i % 3 == 0 else "电子" if i % 3 == 1 else "医药") for i, s in enumerate(self.ids)}
        self.st = set()
        self.suspended = set()
        self.cap = pd.Series(np.linspace(1e9, 5e9, n), index=self.ids)
        self.style = pd.DataFrame({"size": np.linspace(-1, 1, n), "beta": np.cos(np.arange(n))}, index=self.ids)
        self.members = None  # universe members: callable(date) -> list or None
        self.instruments = pd.DataFrame({
            "order_book_id": self.ids,
            "symbol": self.ids,
            "listed_date": ["2010-01-04"] * n,
            "de_listed_date": ["0000-00-00"] * n,
        })
        self.previous = self.dates[-1]
        self.calls = []

    # -- the data source ------------------------------------------------------------------
    def _log(self, name, *args):
        self.calls.append((name, args))

    def get_trading_dates(self, start, end):
        self._log("get_trading_dates", start, end)
        d = self.dates
        return d[(d >= T(start)) & (d <= T(end))]

    def get_close_price(self, order_book_ids, start_date, end_date):
        self._log("get_close_price", order_book_ids, start_date, end_date)
        ids = [i for i in order_book_ids if i in self.close.columns]
        frame = self.close.loc[:, ids]
        if start_date is not None:
            frame = frame.loc[T(str(start_date)):]
        return frame.loc[:T(end_date)]

    def get_price_change_rate(self, stocks, start_date, end_date):
        self._log("get_price_change_rate", stocks, start_date, end_date)
        if isinstance(stocks, str):
            stocks = [stocks]
        change = self.close.loc[:, stocks].pct_change()
        return change.loc[T(start_date):T(end_date)]

    def index_components(self, universe, date):
        self._log("index_components", universe, date)
        return self.members(date) if self.members else None

    def is_st_stock(self, order_book_ids, date):
        self._log("is_st_stock", list(order_book_ids), date)
        return np.array([(i, T(date)) in self.st for i in order_book_ids])

    def is_suspended(self, order_book_ids, date):
        self._log("is_suspended", list(order_book_ids), date)
        return np.array([(i, T(date)) in self.suspended for i in order_book_ids])

    def get_industry_tag(self, order_book_ids, date):
        self._log("get_industry_tag", list(order_book_ids), date)
        known = [i for i in order_book_ids if i in self.industry]
        return pd.Series([self.industry[i] for i in known], index=pd.Index(known, name="order_book_id"),
                         name="first_industry_name", dtype=object)

    def get_style_factor(self, order_book_ids, date, factors):
        self._log("get_style_factor", list(order_book_ids), date, factors)
        if self.style is None:
            return None
        frame = self.style.reindex(order_book_ids)
        return frame if factors is None else frame[factors]

    def get_market_cap(self, order_book_ids, date):
        self._log("get_market_cap", list(order_book_ids), date)
        return self.cap.reindex(order_book_ids)

    # -- the data client calls made directly ----------------------------------------------
    def client(self):
        return types.SimpleNamespace(
            get_previous_trading_date=lambda d: self.previous,
            get_latest_trading_date=lambda: self.dates[-1],
            all_instruments=lambda kind: self.instruments.copy(),
            get_trading_dates=lambda s, e: [d for d in self.dates if T(s) <= d <= T(e)],
        )

    def names(self):
        return [c[0] for c in self.calls]


def factor_frame(market, seed=1, signal=0.0):
    """Factor values one row per trading date; with `signal`, tomorrow's return leaks in."""
    rng = np.random.default_rng(seed)
    noise = pd.DataFrame(rng.normal(size=market.close.shape), index=market.dates, columns=market.ids)
    forward = market.close.pct_change().shift(-1).fillna(0.0)
    return noise + signal * forward / forward.std().mean()


# Shared by the two test files of the one-call analysis.
import pytest  # noqa: E402


@pytest.fixture
def market(monkeypatch):
    """The scripted market, installed as the analysis module's data client."""
    import zelvanto.analysis.dorvish as dv

    m = Market()
    monkeypatch.setattr(dv, "korvane", m.client())
    return m


def run(market, factor=None, **kw):
    """factor_analysis on the scripted market with the usual defaults."""
    import zelvanto.analysis.dorvish as dv

    factor = factor_frame(market) if factor is None else factor
    kw.setdefault("end_date", market.dates[-1])
    return dv.factor_analysis(factor, market, kw.pop("interval", 5), **kw)
