"""Helpers of the engine tests: a recording fake market-data client for tests where call order
or arguments matter, and a small stand-in context for the tree walk."""
import threading

import numpy as np
import pandas as pd

IDS = ["000001.XSHE", "000002.XSHE", "600000.XSHG", "600001.XSHG", "300001.XSHE"]


def _long(wide, ids, start, end, present):
    """Long table (order_book_id, date) of a dates-by-ids frame over [start, end], keeping only
    the pairs marked present."""
    rows = []
    span = wide.loc[start:end]
    for ob in dict.fromkeys(ids):
        if ob not in span.columns:
            continue
        for d, v in span[ob].items():
            if present.loc[d, ob]:
                rows.append((ob, d, v))
    if not rows:
        return None
    idx = pd.MultiIndex.from_tuples([(r[0], r[1]) for r in rows], names=["order_book_id", "date"])
    return pd.Series([r[2] for r in rows], index=idx, dtype="float64")


class FakeClient:
    """A deterministic little market with suspensions, answering the client calls the engine makes
    and recording each call as (name, args, kwargs)."""

    def __init__(self, ndays=40, seed=7):
        rng = np.random.default_rng(seed)
        self.calendar = pd.bdate_range("2020-01-02", periods=ndays)
        self.ids = list(IDS)
        self.latest = self.calendar[-1]
        self.published = True
        shape = (ndays, len(self.ids))
        close = pd.DataFrame(10 + rng.standard_normal(shape).cumsum(axis=0), index=self.calendar, columns=self.ids)
        volume = pd.DataFrame(rng.integers(1, 1000, shape).astype(float), index=self.calendar, columns=self.ids)
        # Bars present except suspensions: the second id misses a spell, the last id trades only
        # in the second half, the fourth has a zero-volume day with a bar.
        self.present = pd.DataFrame(True, index=self.calendar, columns=self.ids)
        self.present.iloc[5:9, 1] = False
        self.present.iloc[: ndays // 2, 4] = False
        volume.iloc[3, 3] = 0.0
        adj = pd.DataFrame(1.0 + 0.01 * np.arange(ndays)[:, None] * (np.arange(len(self.ids)) % 2),
                           index=self.calendar, columns=self.ids)
        self.raw = {"close": close, "open": close * 0.99, "high": close * 1.02, "low": close * 0.97,
                    "volume": volume, "total_turnover": close * volume, "num_trades": volume // 10}
        self.adj = adj
        self.factors = {
            "pe_ratio": pd.DataFrame(rng.uniform(5, 50, shape), index=self.calendar, columns=self.ids),
            "market_cap": pd.DataFrame(rng.uniform(1e9, 1e11, shape), index=self.calendar, columns=self.ids),
        }
        self.members = {d: self.ids[:3] if i % 2 else self.ids[1:4] for i, d in enumerate(self.calendar)}
        self.calls = []
        self.lock = threading.Lock()
        self.factor_hook = None  # called on the worker thread before a factor answer

    def _record(self, name, *args, **kwargs):
        with self.lock:
            self.calls.append((name, args, kwargs))

    def names(self):
        return [c[0] for c in self.calls]

    # prices --------------------------------------------------------------------------------
    def field(self, name, adjust_type):
        raw = self.raw[name]
        if adjust_type in ("post", "post_volume") and name in ("open", "close", "high", "low"):
            return raw * self.adj
        if adjust_type == "post_volume" and name == "volume":
            return raw / self.adj
        return raw

    def get_price(self, order_book_ids, start_date, end_date, frequency="1d", adjust_type="post",
                  fields=None, expect_df=True):
        self._record("get_price", order_book_ids, start_date, end_date, frequency=frequency,
                     adjust_type=adjust_type, fields=fields, expect_df=expect_df)
        if isinstance(order_book_ids, str):  # the end-date probe
            if not self.published and pd.Timestamp(start_date) == self.latest:
                return None
            return self.raw["volume"].loc[start_date:end_date, order_book_ids]
        cols = {}
        for f in fields:
            s = _long(self.field(f, adjust_type), order_book_ids, start_date, end_date, self.present)
            if s is None:
                return None
            cols[f] = s
        return pd.DataFrame(cols)

    # factors -------------------------------------------------------------------------------
    def get_factor(self, order_book_ids, factor, start_date, end_date, universe=None, expect_df=True):
        self._record("get_factor", order_book_ids, factor, start_date, end_date, universe=universe,
                     expect_df=expect_df)
        if self.factor_hook is not None:
            self.factor_hook(factor)
        if factor not in self.factors:
            return None
        s = _long(self.factors[factor], order_book_ids, start_date, end_date,
                  pd.DataFrame(True, index=self.calendar, columns=self.ids))
        return None if s is None else s.to_frame(factor)

    # calendar ------------------------------------------------------------------------------
    def get_trading_dates(self, start_date, end_date):
        self._record("get_trading_dates", start_date, end_date)
        return list(self.calendar[(self.calendar >= pd.Timestamp(start_date)) & (self.calendar <= pd.Timestamp(end_date))])

    def get_latest_trading_date(self):
        self._record("get_latest_trading_date")
        return self.latest

    def get_previous_trading_date(self, date):
        self._record("get_previous_trading_date", date)
        return self.calendar[self.calendar < pd.Timestamp(date)][-1]

    def trading_date_offset(self, date, n):
        self._record("trading_date_offset", date, n)
        pos = self.calendar.searchsorted(pd.Timestamp(date))
        return self.calendar[max(pos + n, 0)]

    def all_instruments(self, type, date=None):
        self._record("all_instruments", type, date=date)
        return pd.DataFrame({"order_book_id": self.ids})

    def index_components(self, index, start_date=None, end_date=None):
        self._record("index_components", index, start_date=start_date, end_date=end_date)
        if index != "000300.XSHG":
            return None
        return {d: list(m) for d, m in self.members.items() if start_date <= d <= end_date}

    # what the engine should compute: adjusted prices on tradable days -------------------
    def tradable(self, start=None, end=None):
        vol = self.field("volume", "post_volume").where(self.present)
        return (vol > 0).loc[start:end]


class StubContext:
    """The context surface the walk uses, over explicit masks and per-instrument vectors."""

    def __init__(self, ndays, masks, values=None, universe_mask=None):
        self.index = pd.bdate_range("2021-01-04", periods=ndays)
        self.masks = {k: np.asarray(v, dtype=bool) for k, v in masks.items()}
        self.values = values or {}
        self.universe_mask = universe_mask
        self.store = {}
        self.reads = []

    @property
    def ndays(self):
        return len(self.index)

    def get_mask_for(self, order_book_id):
        return self.masks.get(order_book_id, np.zeros(self.ndays, dtype=bool))

    def get_factor_value(self, factor, order_book_id):
        self.reads.append((factor, order_book_id))
        if factor in self.store:
            return np.asarray(self.store[factor])[self.get_mask_for(order_book_id)][factor.shift:]
        return np.asarray(self.values[order_book_id], dtype=float)

    def update(self, factor, value):
        self.store[factor] = value
