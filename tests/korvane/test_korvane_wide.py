"""The dates-by-instruments read the engine uses, against get_price's long answer reshaped by pandas."""
import numpy as np
import pandas as pd
import pytest

import korvane
from korvane._rows import daily_wide


@pytest.fixture(scope="module")
def ids(korvane_store):
    korvane.init(korvane_store)
    stocks = korvane.all_instruments("CS").order_book_id.tolist()
    # a late listing, a delisted stock, an unknown id and a repeated one among ordinary stocks
    return stocks[::3] + ["000000.XXXX", stocks[0]]


def expected(ids, start, end, fields, adjust_type, fill):
    long = korvane.get_price(ids, start, end, fields=fields, adjust_type=adjust_type, expect_df=True)
    dates = pd.DatetimeIndex(korvane.get_trading_dates(start, end))
    out = {}
    for f in fields:
        wide = long[f].unstack("order_book_id")
        # pairs with a row (even a NaN value) keep it; pairs without one read `fill`
        present = long.index.to_frame(index=False).assign(v=1).pivot_table(
            index="date", columns="order_book_id", values="v", aggfunc="sum").reindex_like(wide).notna()
        wide = wide.where(present, fill)
        out[f] = wide.reindex(dates)
    return out


@pytest.mark.parametrize("adjust_type", ["none", "post", "post_volume"])
@pytest.mark.parametrize("fill", [np.nan, 0.0])
def test_matches_reshaped_get_price(ids, adjust_type, fill):
    start, end = "2019-03-01", "2020-06-30"
    fields = ["close", "volume", "open", "total_turnover"]
    dates, columns, arrays = daily_wide(ids, start, end, fields, adjust_type, fill)
    want = expected(ids, start, end, fields, adjust_type, fill)
    assert list(pd.DatetimeIndex(dates)) == korvane.get_trading_dates(start, end)
    assert columns == list(want["close"].columns)
    for f in fields:
        assert arrays[f].flags.f_contiguous
        np.testing.assert_array_equal(arrays[f], want[f].to_numpy())


def test_non_bar_field_and_empty_span(ids):
    dates, columns, arrays = daily_wide(ids, "2020-01-01", "2020-01-31", ["close", "no_such_field"], "post")
    assert np.isnan(arrays["no_such_field"]).all() and arrays["no_such_field"].shape == arrays["close"].shape
    dates, columns, arrays = daily_wide(ids, "2020-01-05", "2020-01-04", ["close"], "post")
    assert len(dates) == 0 and columns == [] and arrays["close"].shape == (0, 0)
