"""Shared helpers of the talmerin tests: the module itself, and a small scripted data client."""
import importlib
import types

import numpy as np
import pandas as pd


def load():
    return importlib.import_module("zelvanto.analysis.talmerin")


class FakeClient:
    """The data-client calls the steps make, answered from small tables; every call is logged."""

    def __init__(self, change_rate=None, instruments=None, industry_rows=None, sws_rows=None,
                 stock_list=None, prices=None, exposures=None):
        self.calls = []
        self._change_rate = change_rate
        self._instruments = instruments or {}
        self._industry_rows = industry_rows or []
        self._sws_rows = sws_rows or []
        self._stock_list = stock_list
        self._prices = prices or {}
        self._exposures = exposures
        outer = self

        class _Low:
            def execute(self, command):
                outer.calls.append(("execute", command))
                if command == "__internal__zx2019_industry":
                    return list(outer._industry_rows)
                if command == "__internal__shenwan_industry":
                    return list(outer._sws_rows)
                raise ValueError(command)

        self.client = types.SimpleNamespace(get_client=lambda: _Low())

    def get_next_trading_date(self, date):
        self.calls.append(("get_next_trading_date", date))
        dates = self._change_rate.index
        return dates[dates > date][0]

    def get_price_change_rate(self, **kwargs):
        self.calls.append(("get_price_change_rate", kwargs))
        frame = self._change_rate.loc[kwargs["start_date"]:kwargs["end_date"]]
        return frame.reindex(columns=list(kwargs["order_book_ids"])).copy()

    def instruments(self, order_book_id):
        self.calls.append(("instruments", order_book_id))
        kind = self._instruments.get(order_book_id)
        return None if kind is None else types.SimpleNamespace(type=kind)

    def all_instruments(self, kind):
        self.calls.append(("all_instruments", kind))
        return self._stock_list.copy()

    def get_price(self, order_book_id, **kwargs):
        self.calls.append(("get_price", order_book_id, kwargs))
        series = self._prices.get(order_book_id)
        if series is None:
            return None
        field = kwargs["fields"][0]
        idx = pd.MultiIndex.from_product([[order_book_id], series.index], names=["order_book_id", "datetime"])
        return pd.DataFrame({field: series.to_numpy()}, index=idx)

    def get_style_factor_exposure(self, **kwargs):
        self.calls.append(("get_style_factor_exposure", kwargs))
        factors = kwargs.get("factors")
        if factors is None:
            return self._exposures.copy()
        return self._exposures[[factors] if isinstance(factors, str) else list(factors)].copy()


def stock_list(rows):
    return pd.DataFrame(rows, columns=["order_book_id", "listed_date", "de_listed_date"])


def random_frames(n_dates=30, n_ids=12, seed=0, nan_share=0.1, start="2021-01-04"):
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range(start, periods=n_dates)
    ids = [f"{600000 + i:06d}.XSHG" for i in range(n_ids)]
    factor = pd.DataFrame(rng.normal(size=(n_dates, n_ids)), index=dates, columns=ids)
    returns = pd.DataFrame(rng.normal(scale=0.02, size=(n_dates, n_ids)), index=dates, columns=ids)
    factor = factor.mask(rng.random(factor.shape) < nan_share)
    returns = returns.mask(rng.random(returns.shape) < nan_share)
    return factor, returns
