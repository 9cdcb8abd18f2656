"""korvane per-date requests, as a one-call analysis makes them: mean time per call of each
request for 800 stocks over a run of trading dates (the demo store), through the data source
the analysis uses. Small, hot tables are answered from memory, so each call should take well
under a millisecond, apart from the requests that read the big daily tables.
"""
import logging
import sys
import time
import warnings

import korvane
from zelvanto.analysis.sorvinel import Sorvinel

N_DATES = 200


def main():
    logging.getLogger().setLevel(logging.ERROR)
    warnings.simplefilter("ignore")
    ids = korvane.all_instruments("CS").order_book_id.tolist()
    dates = korvane.get_trading_dates("2024-01-01", "2025-12-31")[-N_DATES:]
    source = Sorvinel()
    client = korvane.client.get_client()
    styles = ["size", "beta"]
    cases = [
        ("is_st_stock", lambda d: source.is_st_stock(ids, d)),
        ("is_suspended", lambda d: source.is_suspended(ids, d)),
        ("get_industry_tag", lambda d: source.get_industry_tag(ids, d)),
        ("index_components 000300.XSHG", lambda d: korvane.index_components("000300.XSHG", d)),
        ("__internal__index_components, one year",
         lambda d: client.execute("__internal__index_components", "000300.XSHG", 20240101, 20241231)),
        ("get_style_factor (2 styles)", lambda d: source.get_style_factor(ids, d, styles)),
        ("get_market_cap", lambda d: source.get_market_cap(ids, d)),
        ("get_price_change_rate, one day", lambda d: source.get_price_change_rate(ids, d, d)),
    ]
    t0 = time.perf_counter()
    for _, fn in cases:                        # the first calls load the tables into memory
        fn(dates[0])
    print(f"first call of each (loading): {time.perf_counter() - t0:.3f} s")
    total = 0.0
    for name, fn in cases:
        t0 = time.perf_counter()
        for d in dates:
            fn(d)
        per = (time.perf_counter() - t0) / len(dates)
        total += per
        print(f"{name}: {per * 1e3:.3f} ms per call ({len(dates)} dates, {len(ids)} stocks)")
    print(f"all of them, per date: {total * 1e3:.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
