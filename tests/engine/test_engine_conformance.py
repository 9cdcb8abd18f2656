"""Client calls of the end-date probe and of the universe mask on the full road."""
import warnings

import pandas as pd
import pytest

from zelvanto import Factor
from zelvanto.engine_v2 import execute_factor, narveth
from zelvanto.engine_v2.mirkalo import ThreadingMirkalo
from zelvanto.fix import FIX
from zelvanto.func import REF

close = Factor("close")


@pytest.mark.parametrize("published", [True, False])
def test_end_date_probe_asks_one_stock_of_the_latest_day(fake, published):
    fake.published = published
    latest = fake.latest
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        narveth.ensure_end_date(latest + pd.offsets.BDay(1))
    calls = [(name, args, kw) for name, args, kw in fake.calls]
    assert calls[0] == ("get_latest_trading_date", (), {})
    assert calls[1] == ("all_instruments", ("CS",), {"date": latest})
    name, args, kw = calls[2]
    assert (name, args, kw["fields"]) == ("get_price", (fake.ids[0], latest, latest), "volume")
    rest = [c[:2] for c in calls[3:]]
    assert rest == ([] if published else [("get_previous_trading_date", (latest,))])


def test_universe_mask_spans_the_loading_span_over_requested_ids_only(fake):
    seen, built = [], []

    class Ctx(ThreadingMirkalo):
        def __init__(self, leaves, order_book_ids, start_date, end_date, universe=None):
            seen.append((list(order_book_ids), start_date, end_date, universe))
            super().__init__(leaves, order_book_ids, start_date, end_date, universe=universe)
            built.append(self)

    ids, fixed = fake.ids[:2], fake.ids[4]
    start, end = fake.calendar[5], fake.calendar[-3]
    execute_factor(REF(close, 2) + FIX(close, fixed), ids, start, end, universe="000300.XSHG", mirkalo_class=Ctx)
    load_start = fake.trading_date_offset(start, -2)
    assert seen == [(ids + [fixed], load_start, end, "000300.XSHG")]
    (call,) = [c for c in fake.calls if c[0] == "index_components"]
    assert call[1:] == (("000300.XSHG",), {"start_date": load_start, "end_date": end})
    assert list(built[0].universe_mask.columns) == ids
