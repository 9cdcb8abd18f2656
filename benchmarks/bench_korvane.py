"""korvane store: build time and size of the demo market, and read speed against plain pandas
reading the same data from Parquet.

Prints the build time (target: under 60 s) and file size (target: under 500 MB) of the default
demo store (800 stocks, 2018-2025), then for each read the korvane time, the pandas-from-Parquet
time and their ratio (korvane / pandas; below 1 means korvane is faster), and the speed-up of four
concurrent get_factor calls over running them one after another, and the memory a fresh process
holds after six whole-market queries of the engine over the whole span against the store's byte
budget, and the cost of a call's own steps: a cached get_price, a switch of stores and the reading of a
plain date argument (no zone to read; goal: the release before's 11-13 us), per call. Then the import of 10^6 bars whose dates are written plainly, with an offset or with a zone's
name (each a distinct time, or a midnight a day), against the same rows with plain times (goal:
distinct times with an offset within 1.5 times the plain rows' time), and of 10^5 bars whose
midnights carry 1,000 or 3,000 distinct offsets, against plain dates (goal: within 2x).
`python bench_korvane.py import` runs the imports of 10^6 bars alone, `zones` those of many zones.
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
    """A cached get_price (a month of 20 stocks, asked again), a switch between two stores and the
    reading of a plain date argument: what korvane's own steps around DuckDB cost a call."""
    from korvane._dates import to_timestamp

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
    plain = [per_call(lambda t=t: to_timestamp(t), 20000) for t in ("2020-01-02", "20200102")]
    print(f"a plain date argument read: {plain[0]:.1f} us (YYYY-MM-DD), {plain[1]:.1f} us (YYYYMMDD)")


# One import of a bars file into a copy of a store holding the instruments, in a fresh process:
# its wall time, CPU time and the process's peak memory.
IMPORT_CHILD = """
import resource, shutil, sys, time
import korvane
template, f, db = sys.argv[1:4]
shutil.copy(template, db)
t0, c0 = time.perf_counter(), time.process_time()
try:
    korvane.import_files("bars", [f], db)
except ValueError as exc:           # a release that reads a form otherwise: its bars off the sessions
    sys.exit(str(exc))
print(time.perf_counter() - t0, time.process_time() - c0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
"""

# How the dates of the bars are written: each row's time (a distinct second of its session day,
# in Shanghai) as the text of its form. Midnights: one text per day, the rest one per row.
IMPORT_FORMS = {
    "plain dates": lambda t: np.datetime_as_string(t, unit="D"),
    "plain times": lambda t: np.char.replace(np.datetime_as_string(t, unit="s"), "T", " "),
    "offset +08:00": lambda t: np.char.add(np.datetime_as_string(t, unit="s"), "+08:00"),
    "offset midnights +08:00": lambda t: np.char.add(np.datetime_as_string(t, unit="D"), " 00:00:00+08:00"),
    "zone name UTC": lambda t: np.char.add(np.char.replace(
        np.datetime_as_string(t - np.timedelta64(8, "h"), unit="s"), "T", " "), " UTC"),
    "zone name Asia/Tokyo": lambda t: np.char.add(np.char.replace(
        np.datetime_as_string(t + np.timedelta64(1, "h"), unit="s"), "T", " "), " Asia/Tokyo"),
    "UTC and an offset": lambda t: np.char.add(np.char.replace(
        np.datetime_as_string(t - np.timedelta64(13, "h"), unit="s"), "T", " "), " UTC-05:00"),
}


def _bars_market(tmp, n_ids, n_days):
    """The first ``n_days`` sessions from 2016, ``n_ids`` stocks, and a store in ``tmp`` holding
    them, which each import of bars starts from a copy of."""
    import exchange_calendars as xc

    days = xc.get_calendar("XSHG").sessions_in_range("2016-01-01", "2025-12-31")[:n_days].tz_localize(None)
    ids = [f"{600000 + k}.XSHG" for k in range(n_ids)]
    (tmp / "ins.csv").write_text("order_book_id,type,listed_date\n" + "".join(f"{i},CS,2010-01-04\n" for i in ids))
    template = tmp / "template.duckdb"
    korvane.import_files("instruments", [tmp / "ins.csv"], template)
    return days, ids, template


def import_speed(n_ids=1000, n_days=1000, repeat=5):
    """Time importing n_ids * n_days bars (one a stock and session day) in each form of IMPORT_FORMS."""
    tmp = Path(tempfile.mkdtemp(prefix="bench_korvane_import_"))
    try:
        days, ids, template = _bars_market(tmp, n_ids, n_days)
        # 09:00 of each day plus the stock's number in seconds: a distinct time on every row
        when = (np.repeat(days.to_numpy(), n_ids) + np.timedelta64(9, "h")
                + np.tile(np.arange(n_ids) * np.timedelta64(1, "s"), n_days)).astype("datetime64[s]")
        price = np.random.default_rng(0).uniform(5, 50, len(when)).round(2)
        bars = pd.DataFrame({"order_book_id": np.tile(ids, n_days), "date": "", "open": price, "high": price + 0.1,
                             "low": price - 0.1, "close": price, "volume": 1000.0})
        times = {}
        for name, form in IMPORT_FORMS.items():
            f = tmp / "bars.csv"
            bars["date"] = form(when)
            bars.to_csv(f, index=False)
            got = _import_runs(template, f, tmp / "s.duckdb", repeat)
            if isinstance(got, str):
                print(f"import of {len(bars)} bars, dates as {name}: refused: {got}")
                continue
            wall, cpu, peak = got
            times[name] = wall
            against = f", {wall / times['plain times']:.2f}x plain times" if "plain times" in times else ""
            print(f"import of {len(bars)} bars, dates as {name} ({bars['date'].iloc[1]!r}): {wall:.2f} s, "
                  f"CPU {cpu:.2f} s, peak {peak:.0f} MB{against}", flush=True)
        print(f"distinct zoned times against plain times: {times['offset +08:00'] / times['plain times']:.2f}x "
              f"(goal: within 1.5x)")
        return times["offset +08:00"] / times["plain times"]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def _import_runs(template, f, db, repeat):
    """Wall, CPU and peak memory of importing the bars file ``f``, the best of ``repeat`` fresh
    processes; the refusal's text instead when the import is refused."""
    runs = []
    for _ in range(repeat):
        done = subprocess.run([sys.executable, "-c", IMPORT_CHILD, str(template), str(f), str(db)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            return done.stderr.strip()[-200:]
        runs.append([float(x) for x in done.stdout.split()[-3:]])
    return tuple(min(r[k] for r in runs) for k in range(3))


def zones_speed(zones=(1000, 3000), n_ids=100, n_days=1000, repeat=3):
    """Time importing n_ids * n_days bars whose dates are midnights written with one of ``zones``
    distinct offsets (to the second) each, against the same rows with plain dates (goal: within
    2x)."""
    tmp = Path(tempfile.mkdtemp(prefix="bench_korvane_zones_"))
    try:
        days, ids, template = _bars_market(tmp, n_ids, n_days)
        dates = np.datetime_as_string(np.repeat(days.to_numpy(), n_ids), unit="D")
        price = np.random.default_rng(0).uniform(5, 50, len(dates)).round(2)
        bars = pd.DataFrame({"order_book_id": np.tile(ids, n_days), "date": dates, "open": price,
                             "high": price + 0.1, "low": price - 0.1, "close": price, "volume": 1000.0})
        forms = {"plain dates": dates}
        rng = np.random.default_rng(1)
        for n in zones:
            # offsets 29 s apart around 0, so that each is distinct and within a day
            secs = (np.arange(n) - n // 2) * 29
            offsets = np.array([f"{'-' if s < 0 else '+'}{abs(s) // 3600:02d}:{abs(s) // 60 % 60:02d}:{abs(s) % 60:02d}"
                                for s in secs])
            forms[f"midnights in {n} offsets"] = np.char.add(np.char.add(dates, " 00:00:00"),
                                                             offsets[rng.integers(0, n, len(dates))])
        plain, ratio = None, float("inf")
        for name, column in forms.items():
            f = tmp / "bars.csv"
            bars["date"] = column
            bars.to_csv(f, index=False)
            got = _import_runs(template, f, tmp / "s.duckdb", repeat)
            if isinstance(got, str):
                print(f"import of {len(bars)} bars, dates as {name}: failed: {got}")
                ratio = float("inf")
                continue
            wall, cpu, peak = got
            plain = plain or wall
            ratio = wall / plain
            print(f"import of {len(bars)} bars, dates as {name} ({bars['date'].iloc[1]!r}): {wall:.2f} s, "
                  f"CPU {cpu:.2f} s, peak {peak:.0f} MB, {ratio:.2f}x plain dates (goal: within 2x)", flush=True)
        return ratio
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    if sys.argv[1:] == ["import"]:
        return 0 if import_speed() <= 1.5 else 1
    if sys.argv[1:] == ["zones"]:
        return 0 if zones_speed() <= 2 else 1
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
    zoned = import_speed()
    zones = zones_speed()
    return 0 if build < 60 and size < 500 and zoned <= 1.5 and zones <= 2 else 1


if __name__ == "__main__":
    sys.exit(main())
