"""korvane store: build time and size of the demo market, and read speed against plain pandas
reading the same data from Parquet.

Prints the build time (target: under 60 s) and file size (target: under 500 MB) of the default
demo store (800 stocks, 2018-2025), then for each read the korvane time, the pandas-from-Parquet
time and their ratio (korvane / pandas; below 1 means korvane is faster), and the speed-up of four
concurrent get_factor calls over running them one after another, and the memory a fresh process
holds after six whole-market queries of the engine over the whole span against the store's byte
budget; and the cost of a call's own steps: a cached get_price and a switch of stores, per call.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pandas as pd

import korvane
from korvane import _store


def best_of(fn, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


# Six whole-market queries of the engine over the whole span in a fresh process: the resident
# memory after the first import and after the queries, and what the store keeps in memory.
HELD_CHILD = """
import gc, warnings
warnings.simplefilter("ignore")
def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) / 1024
import korvane
from korvane import _store
from zelvanto import Factor
from zelvanto.engine_v2 import execute_factor
from zelvanto.func import REF
ids = korvane.all_instruments("CS").order_book_id.tolist()  # the store open
first = rss()
C, O, H, L, V = (Factor(n) for n in ("close", "open", "high", "low", "volume"))
for e in [C / REF(C, 20) - 1, (C - O) / ((H - L) + 0.001), V / REF(V, 5), H / REF(L, 60), Factor("pe_ratio") * 1,
          Factor("return_on_equity") * C]:
    execute_factor(e, ids, "2018-01-02", "2025-12-31")
gc.collect()
store = _store.get_store()
print(first, rss(), store.budget.used / 2 ** 20, store.MEMO_BUDGET / 2 ** 20)
"""


def held_after_six_queries(path):
    out = subprocess.run([sys.executable, "-c", HELD_CHILD], capture_output=True, text=True, check=True,
                         env=dict(os.environ, KORVANE_DB=str(path))).stdout
    first, after, kept, budget = map(float, out.split()[-4:])
    print(f"six whole-market queries 2018-2025 in a fresh process: {after - first:.0f} MB held over the imports "
          f"and the open store ({first:.0f} MB), of it {kept:.0f} MB kept answers and tables; byte budget {budget:.0f} MB "
          f"(goal: within)")


def per_call(fn, calls, repeat=5):
    """Microseconds a call of ``fn`` takes, the best of ``repeat`` rounds of ``calls`` calls."""
    return best_of(lambda: [fn() for _ in range(calls)], repeat)[0] / calls * 1e6


def call_costs(path, ids):
    """A cached get_price (a month of 20 stocks, asked again) and a switch between two stores: what
    korvane's own steps around DuckDB cost a call."""
    other = path.with_name("other.duckdb")
    shutil.copy(path, other)
    korvane.init(path)
    few = ids[:20]
    price = lambda: korvane.get_price(few, "2024-03-01", "2024-03-31", fields=["close", "volume"])
    price()
    cached = per_call(price, 200)
    stores = [other, path]
    switch = per_call(lambda: korvane.init(stores.append(stores.pop(0)) or stores[0]), 20)
    korvane.init(path)
    print(f"cached get_price (20 stocks, a month): {cached:.0f} us a call; a switch of stores: {switch:.0f} us")


def main():
    tmp = Path(tempfile.mkdtemp(prefix="bench_korvane_"))
    path = tmp / "demo.duckdb"
    t0 = time.perf_counter()
    korvane.build_demo_store(path, **_store.DEMO_DEFAULTS)
    build = time.perf_counter() - t0
    size = path.stat().st_size / 1e6
    print(f"demo store build: {build:.1f} s (target < 60 s)   size: {size:.0f} MB (target < 500 MB)")
    korvane.init(path)
    s = _store.get_store()
    ids = korvane.all_instruments("CS").order_book_id.tolist()
    start, end = "2018-01-01", "2025-12-31"
    fields = ["open", "high", "low", "close", "volume"]

    # the same data as Parquet: raw bars with each day's adjustment factor, and one fundamental field
    bars = s.cursor().execute(
        "SELECT i.order_book_id, b.date, b.open, b.high, b.low, b.close, b.volume, a.factor FROM bars b "
        "JOIN instruments i USING (iid) ASOF JOIN adj_factors a ON b.iid = a.iid AND b.date >= a.ex_date "
        "WHERE i.type = 'CS'").df()
    bars.to_parquet(tmp / "bars.parquet", index=False)
    fid = s.fields["return_on_equity"][0]
    fund = s.cursor().execute(
        "SELECT i.order_book_id, f.date, f.report_date, f.value AS return_on_equity FROM fundamentals f "
        "JOIN instruments i USING (iid) WHERE f.field_id = ?", [fid]).df()
    fund.to_parquet(tmp / "roe.parquet", index=False)
    grid = korvane.get_factor(ids, "market_cap", start, end).index.to_frame(index=False)
    grid.to_parquet(tmp / "grid.parquet", index=False)
    del bars, fund

    def pandas_price():
        df = pd.read_parquet(tmp / "bars.parquet")
        for c in ("open", "high", "low", "close"):
            df[c] = df[c] * df["factor"]
        df["volume"] = df["volume"] / df["factor"]
        return df.drop(columns="factor").set_index(["order_book_id", "date"]).sort_index()

    def korvane_price():
        return korvane.get_price(ids, start, end, frequency="1d", adjust_type="post_volume", fields=fields,
                                 expect_df=True)

    def pandas_factor():
        f = pd.read_parquet(tmp / "roe.parquet").sort_values(["date", "report_date"])
        g = pd.read_parquet(tmp / "grid.parquet").sort_values("date")
        f["date"] = f["date"].astype(g["date"].dtype)
        m = pd.merge_asof(g, f.drop(columns="report_date"), on="date", by="order_book_id")
        return m.set_index(["order_book_id", "date"]).sort_index()

    def korvane_factor():
        return korvane.get_factor(ids, "return_on_equity", start, end, expect_df=True)

    for name, kv, pdf in [("get_price, all stocks, 2018-2025, 5 fields", korvane_price, pandas_price),
                          ("get_factor return_on_equity, all stocks, 2018-2025", korvane_factor, pandas_factor)]:
        tk, a = best_of(kv)
        tp, b = best_of(pdf)
        assert len(a) == len(b), (len(a), len(b))
        print(f"{name}: korvane {tk:.3f} s, pandas+parquet {tp:.3f} s, ratio {tk / tp:.2f} ({len(a)} rows)")

    names = ["pe_ratio", "return_on_equity", "total_assets", "private.sentiment"]
    job = lambda f: korvane.get_factor(ids, f, start, end)
    t_seq, _ = best_of(lambda: [job(f) for f in names], 5)
    with ThreadPoolExecutor(4) as pool:
        t_par, _ = best_of(lambda: list(pool.map(job, names)), 5)
    print(f"four get_factor calls: sequential {t_seq:.3f} s, on four threads {t_par:.3f} s, "
          f"speed-up {t_seq / t_par:.2f}")
    call_costs(path, ids)
    _store.get_store().close()
    held_after_six_queries(path)
    shutil.rmtree(tmp, ignore_errors=True)
    return 0 if build < 60 and size < 500 else 1


if __name__ == "__main__":
    sys.exit(main())
