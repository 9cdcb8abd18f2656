"""korvane store: determinism, realism of the synthetic market, threads, fresh objects,
the low-level client, helpers, intraday synthesis, store selection and the command line."""
import datetime as dt
import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest

import korvane
from korvane import _store, _synth
from korvane.decorators import ttl_cache
from korvane.utils import to_date_str
from korvane.validators import ensure_date_int

from time_limits import limit


@pytest.fixture(scope="module")
def store(korvane_store):
    korvane.init(korvane_store)
    return korvane_store


@pytest.fixture(scope="module")
def ids(store):
    return korvane.all_instruments("CS").order_book_id.tolist()


@pytest.fixture(scope="module")
def market(store, ids):
    """Raw daily bars of every stock over the whole store, plus post-adjusted closes."""
    raw = korvane.get_price(ids, "20190101", "20201231", adjust_type="none", expect_df=True)
    close = korvane.get_price(ids, "20190101", "20201231", fields="close", adjust_type="post")
    return raw, close


# ---------------------------------------------------------------- determinism
def test_same_seed_same_data_other_seed_other_data():
    a, _ = _synth.generate_market(20, "2020-01-01", "2020-06-30", seed=3)
    b, _ = _synth.generate_market(20, "2020-01-01", "2020-06-30", seed=3)
    c, _ = _synth.generate_market(20, "2020-01-01", "2020-06-30", seed=4)
    for name in a:
        pd.testing.assert_frame_equal(a[name], b[name])
    assert not a["bars"]["close"].equals(c["bars"]["close"])


@pytest.mark.parametrize("kw", [dict(n_instruments=5), dict(start="2000-01-01"), dict(start="2020-02-01", end="2020-01-01"),
                                dict(start="2020-01-01", end="2020-01-10")])
def test_generator_refuses_bad_arguments(kw):
    args = dict(n_instruments=20, start="2020-01-01", end="2020-06-30", seed=1)
    args.update(kw)
    with pytest.raises(ValueError):
        _synth.generate_market(**args)


# ---------------------------------------------------------------- realism
def test_bars_are_consistent(market):
    raw, _ = market
    assert (raw.high >= raw[["open", "close"]].max(axis=1)).all()
    assert (raw.low <= raw[["open", "close"]].min(axis=1)).all()
    assert (raw.low > 0).all() and (raw.volume > 0).all() and (raw.num_trades >= 1).all()
    vwap = raw.total_turnover / raw.volume
    assert ((vwap >= raw.low - 0.01) & (vwap <= raw.high + 0.01)).all()
    within = (raw.close <= raw.limit_up + 1e-9) & (raw.close >= raw.limit_down - 1e-9)
    assert within.all()


def test_daily_return_dispersion_and_limits(market):
    raw, close = market
    r = close.pct_change(fill_method=None)
    sd = r.std()
    assert 0.012 < sd.median() < 0.045                      # a stock's daily volatility
    assert 0.01 < r.std(axis=1).median() < 0.04              # cross-sectional dispersion
    # limit-locked one-price days exist but are rare
    one_price = (raw.open == raw.close) & (raw.high == raw.low)
    at_limit = (raw.close == raw.limit_up) | (raw.close == raw.limit_down)
    locked = one_price & at_limit
    assert 0 < locked.mean() < 0.03


def test_price_limits_by_board(market):
    raw, _ = market
    prev = raw.close.groupby(level=0).shift(1)
    band = (raw.limit_up / prev - 1).dropna()
    oid = band.index.get_level_values(0)
    dates = band.index.get_level_values(1)
    # main boards: 10% (5% under ST); STAR market: 20%; ChiNext 20% after its 2020-08-24 reform
    main = oid.str.match(r"^(600|601|603|605|000|001|002|003)")
    assert np.isin(band[main].round(2), [0.05, 0.1]).mean() > 0.97
    star = oid.str.startswith("688")
    if star.any():
        assert (band[star].round(2) >= 0.19).mean() > 0.9
    gem_old = oid.str.startswith("300") & (dates < pd.Timestamp("2020-08-24"))
    gem_new = oid.str.startswith("300") & (dates >= pd.Timestamp("2020-09-21"))
    if gem_old.any() and gem_new.any():
        assert band[gem_old].round(2).isin([0.05, 0.1]).mean() > 0.97
        assert (band[gem_new].round(2) == 0.2).mean() > 0.97


def test_suspension_share_and_no_bar_when_suspended(store, ids, market):
    raw, _ = market
    susp = korvane.client.get_client().execute("get_suspended_days", ids, 20190101, 20201231)
    n = sum(len(v) for v in susp.values())
    assert 0 < n / (n + len(raw)) < 0.03
    oid, days = next(iter(susp.items()))
    d = pd.Timestamp(str(days[0]))
    assert (oid, d) not in raw.index


def test_adjustment_factors_monotone(store, ids):
    s = _store.get_store()
    for i in np.unique(s.adj_iid):
        f = s.adj_factor[s.adj_iid == i]
        assert (f >= 1 - 1e-12).all() and (np.diff(f) > 0).all()
    assert len(s.adj_iid) > len(np.unique(s.adj_iid))       # some ex-rights events


def test_index_membership_sizes_and_levels(store, ids):
    listed = set(ids)
    for oid, expect in [("000300.XSHG", 5), ("000905.XSHG", 5), ("000852.XSHG", 10), ("000016.XSHG", 3)]:
        m = korvane.index_components(oid, "20200630")
        assert len(m) <= expect and len(m) >= expect - 2 and set(m) <= listed
    m300 = set(korvane.index_components("000300.XSHG", "20200630"))
    m500 = set(korvane.index_components("000905.XSHG", "20200630"))
    assert not m300 & m500
    assert all(x.endswith(".XSHG") for x in korvane.index_components("000016.XSHG", "20200630"))
    lvl = korvane.get_price("000300.XSHG", "20190101", "20201231", fields=["close"], expect_df=True)
    assert lvl is not None and len(lvl) == len(korvane.get_trading_dates("20190101", "20201231"))
    assert (lvl.close > 0).all()


def _mean_rank_ic(f, fwd, step):
    out = []
    for d in f.index[::step]:
        if d not in fwd.index:
            continue
        a, b = f.loc[d], fwd.loc[d]
        m = a.notna() & b.notna()
        if m.sum() >= 15:
            out.append(a[m].rank().corr(b[m].rank()))
    return np.mean(out)


def test_planted_signals_have_their_sign():
    """On a wider market than the session store (the signals need breadth to show)."""
    tables, _ = _synth.generate_market(300, "2019-01-01", "2021-12-31", seed=11)
    bars = tables["bars"]
    bars = bars[bars.iid < 300]
    close = bars.pivot(index="date", columns="iid", values="close")
    adj = tables["adj_factors"]
    fac = adj.pivot(index="ex_date", columns="iid", values="factor").reindex(close.index.union(adj.ex_date.unique()))
    fac = fac.ffill().reindex(close.index)[close.columns]
    post = close * fac
    fwd20 = post.pct_change(20, fill_method=None).shift(-20)
    nxt = post.pct_change(fill_method=None).shift(-1)
    past5 = post.pct_change(5, fill_method=None)
    assert _mean_rank_ic(past5, nxt, 3) < -0.005            # short-term reversal
    fund = tables["fundamentals"]
    fid = int(tables["fields"].set_index("name").loc["return_on_equity", "field_id"])
    roe = fund[fund.field_id == fid].sort_values(["date", "report_date"])
    roe = roe.drop_duplicates(["iid", "date"], keep="last").pivot(index="date", columns="iid", values="value")
    roe = roe.reindex(roe.index.union(close.index)).ffill().reindex(close.index)
    assert _mean_rank_ic(roe, fwd20, 10) > 0.02              # quality


# ---------------------------------------------------------------- fresh objects
@pytest.mark.parametrize("call", [
    lambda ids: korvane.get_price(ids[:3], "20200101", "20200131", fields=["close"], expect_df=True),
    lambda ids: korvane.get_factor(ids[:3], "pb_ratio", "20200101", "20200131"),
    lambda ids: korvane.get_style_factor_exposure(ids[:3], "20200102", "20200102"),
    lambda ids: korvane.get_instrument_industry(ids[:3], source="citics_2019"),
    lambda ids: korvane.all_instruments("CS"),
    lambda ids: korvane.get_price_change_rate(order_book_ids=ids[:3], start_date="20200101", end_date="20200131"),
])
def test_every_call_returns_a_new_object(store, ids, call):
    a = call(ids)
    keep = a.copy()
    a.iloc[0, 0] = "changed" if a.dtypes.iloc[0] == object or str(a.dtypes.iloc[0]) == "str" else -12345.0
    b = call(ids)
    assert b is not a
    pd.testing.assert_frame_equal(b, keep)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.filterwarnings("ignore:The inplace keyword")
def test_style_reset_index_in_place_does_not_leak(store, ids):
    a = korvane.get_style_factor_exposure(ids[:3], "20200102", "20200102", None)
    a.reset_index("date", drop=True, inplace=True)
    b = korvane.get_style_factor_exposure(ids[:3], "20200102", "20200102", None)
    assert b.index.names == ["order_book_id", "date"]


# ---------------------------------------------------------------- threads
def test_four_threads_and_the_main_thread_agree_with_sequential_calls(store, ids):
    fields = ["pe_ratio", "return_on_equity", "market_cap", "private.sentiment", "capital", "total_assets",
              "pb_ratio", "inc_revenue"]

    def job(field):
        return korvane.get_factor(ids, field, "20190101", "20201231", universe=None, expect_df=True)

    seq = {f: job(f) for f in fields}
    seq_price = korvane.get_price(ids, "20190101", "20201231", adjust_type="post_volume",
                                  fields=["close", "volume"], expect_df=True)
    with ThreadPoolExecutor(4) as pool:
        futs = {f: pool.submit(job, f) for f in fields}
        prices = [korvane.get_price(ids, "20190101", "20201231", adjust_type="post_volume",
                                    fields=["close", "volume"], expect_df=True) for _ in range(3)]
        members = korvane.index_components("000300.XSHG", start_date="20190101", end_date="20201231")
        got = {f: fut.result() for f, fut in futs.items()}
    for f in fields:
        pd.testing.assert_frame_equal(got[f], seq[f])
    for p in prices:
        pd.testing.assert_frame_equal(p, seq_price)
    assert members == korvane.index_components("000300.XSHG", start_date="20190101", end_date="20201231")


# ---------------------------------------------------------------- styles, change rates, industries
def test_style_exposure_shapes(store, ids):
    df = korvane.get_style_factor_exposure(order_book_ids=ids, start_date="20200102", end_date="20200110",
                                           factors=None)
    assert list(df.columns) == list(korvane.STYLE_FACTORS)
    assert df.index.names == ["order_book_id", "date"]
    day = df.xs(pd.Timestamp("20200102"), level="date")
    assert abs(day["size"].mean()) < 0.2 and 0.7 < day["size"].std() < 1.3       # standardised per date
    one = korvane.get_style_factor_exposure(ids[:3], "20200102", "20200102", "beta")
    assert list(one.columns) == ["beta"]
    two = korvane.get_style_factor_exposure(ids[:3], "20200102", "20200102", ["leverage", "size"])
    assert list(two.columns) == ["size", "leverage"]
    assert korvane.get_style_factor_exposure(["nope"], "20200102", "20200102") is None
    assert korvane.get_style_factor_exposure(ids[:3], "20210104", "20210105") is None
    with pytest.raises(ValueError):
        korvane.get_style_factor_exposure(ids[:3], "20200102", "20200102", ["size", "bogus"])


def test_price_change_rate_matches_close_to_close(store, ids, market):
    _, close = market
    sub = ids[:8]
    rate = korvane.get_price_change_rate(order_book_ids=pd.Index(sub), start_date="20200102",
                                         end_date="20200630", expect_df=True, market="cn")
    assert list(rate.columns) == sub
    assert list(rate.index) == korvane.get_trading_dates("20200102", "20200630")
    expect = close[sub].ffill().pct_change(fill_method=None).where(close[sub].notna()).loc["20200102":"20200630"]
    pd.testing.assert_frame_equal(rate, expect, check_names=False, check_freq=False, atol=1e-12)
    beyond = korvane.get_price_change_rate(order_book_ids=sub, start_date="20201201", end_date="20210110")
    assert beyond.index[-1] == pd.Timestamp("2020-12-31")


@pytest.mark.parametrize("source", ["citics_2019", "citics", "sws", "jy", "gildata"])
def test_industry_one_row_per_id_in_request_order(store, ids, source):
    req = [ids[5], "nope.XSHE", ids[0], ids[5]]
    df = korvane.get_instrument_industry(req, source=source, date=pd.Timestamp("2020-06-30"))
    assert list(df.index) == req and df.index.name == "order_book_id"
    assert pd.isna(df.first_industry_name.iloc[1])
    assert df.first_industry_name.iloc[[0, 2]].notna().all()


def test_industry_source_checked(store, ids):
    for bad in ("SWS", "zx", "", None):
        with pytest.raises(ValueError):
            korvane.get_instrument_industry(ids[:2], source=bad)


def test_industry_follows_its_history(store):
    c = korvane.client.get_client()
    zx = pd.DataFrame(c.execute("__internal__zx2019_industry"))
    assert list(zx.columns) == ["first_industry_name", "order_book_id", "start_date"]
    last = zx.sort_values("start_date").groupby("order_book_id").last()
    got = korvane.get_instrument_industry(list(last.index), source="citics_2019", date="20201231")
    pd.testing.assert_series_equal(got.first_industry_name.astype(object), last.first_industry_name.astype(object),
                                   check_names=False, check_index_type=False)
    sw = pd.DataFrame(c.execute("__internal__shenwan_industry"))
    assert set(sw.version) <= {1, 2, 3}
    v = np.select([sw.start_date <= "2014-01-01", sw.start_date <= "2021-07-31"], [1, 2], 3)
    assert (sw.version == v).all()


# ---------------------------------------------------------------- low-level client
def test_client_commands(store, ids):
    c = korvane.client.get_client()
    st = c.execute("get_st_days", ids, 20190101, 20201231)
    assert set(st) == set(ids)
    assert any(st.values()) and not all(st.values())
    oid = next(k for k, v in st.items() if v)
    d = st[oid][0]
    assert c.execute("get_st_days", [oid, "nope"], d, d) == {oid: [d], "nope": []}
    assert isinstance(d, int)
    recs = c.execute("__internal__index_components", index_name="000300.XSHG", start_date=20190101,
                     end_date=20201231)
    dates = [r["trade_date"] for r in recs]
    assert dates == sorted(dates) and len(dates) >= 3
    assert recs[0]["component_ids"] == korvane.index_components("000300.XSHG", dates[0])
    assert c.execute("__internal__index_components", index_name="nope", start_date=20190101, end_date=20201231) == []
    for bad in ("drop table bars", "get_price", "", None):
        with pytest.raises(ValueError):
            c.execute(bad)


# ---------------------------------------------------------------- helpers
@pytest.mark.parametrize("value, expect", [("20200102", 20200102), ("2020-01-02", 20200102), (20200102, 20200102),
                                           (dt.date(2020, 1, 2), 20200102), (dt.datetime(2020, 1, 2, 13), 20200102),
                                           (pd.Timestamp("2020-01-02 23:59:59"), 20200102),
                                           (np.datetime64("2020-01-02"), 20200102)])
def test_date_helpers(value, expect):
    assert ensure_date_int(value) == expect
    assert to_date_str(value) == "2020-01-02"


@pytest.mark.parametrize("bad", ["2020-13-45", "yesterday", 2020, None, True, 3.5])
def test_date_helpers_refuse(bad):
    with pytest.raises((ValueError, TypeError)):
        ensure_date_int(bad)


def test_ttl_cache_keys_copies_and_expiry():
    calls = []

    @ttl_cache(3600)
    def load(ids, source="citics_2019"):
        calls.append((tuple(ids), source))
        return pd.DataFrame({"x": range(len(ids))}, index=list(ids))

    a = load(["a", "b"])
    b = load(["a", "b"], source="citics_2019")
    c = load(ids=["a", "b"])
    assert len(calls) == 1
    a.iloc[0, 0] = 99
    assert b.iloc[0, 0] == 0 and c.iloc[0, 0] == 0 and load(["a", "b"]).iloc[0, 0] == 0
    load(["a", "b"], source="sws")
    assert len(calls) == 2
    assert load.__name__ == "load"

    @ttl_cache(0.05)
    def now():
        calls.append(1)
        return [time.monotonic()]

    x = now()
    assert now() == x
    time.sleep(0.08)
    assert now() != x
    with pytest.raises(ValueError):
        ttl_cache(-1)


def test_ttl_cache_is_thread_safe():
    count = []
    lock = threading.Lock()

    @ttl_cache(3600)
    def f(k):
        with lock:
            count.append(k)
        return {"k": k}

    with ThreadPoolExecutor(8) as pool:
        res = list(pool.map(lambda i: f(i % 5), range(400)))
    assert [r["k"] for r in res] == [i % 5 for i in range(400)]
    assert len(count) < 400 and set(count) == set(range(5))


def test_factor_names(store):
    names = korvane.get_all_factor_names()
    assert len(names) == len(set(names)) and "pb_ratio" in names and "private.sentiment" in names
    from korvane._fields import FUNDAMENTAL_FIELDS
    assert set(FUNDAMENTAL_FIELDS) <= set(names)


# ---------------------------------------------------------------- intraday
def test_minute_bars_aggregate_to_the_daily_bar(store, ids):
    oid = ids[0]
    day = korvane.get_price(oid, "20200106", "20200107", fields=["open", "high", "low", "close", "volume",
                                                                  "total_turnover"], expect_df=True)
    m = korvane.get_price(oid, "20200106", "20200107", frequency="1m",
                          fields=["open", "high", "low", "close", "volume", "total_turnover"], expect_df=True)
    assert m.index.names == ["order_book_id", "datetime"]
    ts = m.index.get_level_values("datetime")
    assert len(m) == 480 and ts.min().time() == dt.time(9, 31) and ts.max().time() == dt.time(15, 0)
    for d, g in m.groupby(ts.normalize()):
        row = day.xs(d, level="date").iloc[0]
        assert g.open.iloc[0] == row.open and g.close.iloc[-1] == row.close
        assert g.high.max() == row.high and g.low.min() == row.low
        assert g.volume.sum() == pytest.approx(row.volume)
        assert g.total_turnover.sum() == pytest.approx(row.total_turnover)
        assert ((g.high >= g[["open", "close"]].max(axis=1)) & (g.low <= g[["open", "close"]].min(axis=1))).all()
    again = korvane.get_price(oid, "20200107", "20200107", frequency="1m", fields=["close"], expect_df=True)
    pd.testing.assert_series_equal(again.close, m.close.loc[(oid, slice("2020-01-07", "2020-01-08"))],
                                   check_index_type=False)


def test_ticks_and_benchmark_calls(store):
    t = korvane.get_price("000300.XSHG", start_date=dt.date(2020, 1, 6), end_date=dt.date(2020, 1, 6),
                          frequency="tick", fields=["last"], expect_df=True)
    assert list(t.columns) == ["last"] and t.index.names[0] == "order_book_id"
    d = korvane.get_price("000300.XSHG", "20200106", "20200106", fields=["open", "high", "low", "close"],
                          expect_df=True).iloc[0]
    assert t["last"].iloc[-1] == pytest.approx(d.close)
    assert t["last"].max() == pytest.approx(d.high) and t["last"].min() == pytest.approx(d.low)
    b = korvane.get_price("000300.XSHG", start_date=dt.date(2020, 1, 6), end_date=dt.date(2020, 1, 10),
                          frequency="1d", fields=["close"], expect_df=True)
    assert len(b) == 5
    assert korvane.get_price("000300.XSHG", start_date="20210105", end_date="20210106", frequency="1m",
                             fields=["close"], expect_df=True) is None
    with pytest.raises(ValueError):
        korvane.get_price("000300.XSHG", "20200106", "20200106", frequency="5m")


# ---------------------------------------------------------------- store selection and errors
def test_missing_and_foreign_stores_are_refused(tmp_path, store):
    with pytest.raises(korvane.KorvaneError, match="not found"):
        korvane.init(tmp_path / "absent.duckdb")
    import duckdb
    p = tmp_path / "old.duckdb"
    con = duckdb.connect(str(p))
    con.execute("CREATE TABLE meta (key VARCHAR, value VARCHAR)")
    con.execute("INSERT INTO meta VALUES ('schema_version', '0')")
    con.close()
    with pytest.raises(korvane.KorvaneError, match="schema version"):
        korvane.init(p)
    q = tmp_path / "other.duckdb"
    duckdb.connect(str(q)).close()
    with pytest.raises(korvane.KorvaneError):
        korvane.init(q)
    # a failed init leaves the current store in use
    assert korvane.store_path() == store


def test_env_variable_and_cli(store, tmp_path):
    env = dict(os.environ, KORVANE_DB=str(store), PYTHONWARNINGS="ignore")
    code = "import korvane; print(korvane.store_path()); print(len(korvane.get_trading_dates('20200101', '20200131')))"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True,
                         timeout=limit(120))
    assert out.stdout.split() == [str(store), "16"]
    info = subprocess.run([sys.executable, "-m", "korvane", "info"], env=env, capture_output=True, text=True,
                          timeout=limit(120))
    assert info.returncode == 0 and "40 stocks, 4 indexes" in info.stdout
    out_file = tmp_path / "cli.duckdb"
    b = subprocess.run([sys.executable, "-m", "korvane", "build-demo", "--instruments", "12", "--start", "2020-01-01",
                        "--end", "2020-03-31", "--seed", "2", "--out", str(out_file)], env=env, capture_output=True,
                       text=True, timeout=limit(120))
    assert b.returncode == 0 and out_file.is_file()
    bad = subprocess.run([sys.executable, "-m", "korvane", "build-demo", "--instruments", "3", "--out",
                          str(tmp_path / "x.duckdb")], env=env, capture_output=True, text=True, timeout=limit(120))
    assert bad.returncode == 2 and "n_instruments" in bad.stderr
    env["KORVANE_DB"] = str(tmp_path / "absent.duckdb")
    miss = subprocess.run([sys.executable, "-c", "import korvane; korvane.get_trading_dates('20200101', '20200110')"],
                          env=env, capture_output=True, text=True, timeout=limit(120))
    assert miss.returncode != 0 and "not found" in miss.stderr


@pytest.mark.parametrize("again", ["Store", "writer"])
def test_opening_a_store_this_process_holds_keeps_its_lock(korvane_store, tmp_path, again):
    """Checking the file's header must not close a descriptor of a file DuckDB holds open: on POSIX
    that gives back the process's locks on it, and another process could then write to a store
    read here (or written here)."""
    import shutil
    import subprocess
    import sys

    from korvane import _writer
    from korvane._store import Store

    path = tmp_path / "held.duckdb"
    shutil.copy(korvane_store, path)
    first = Store(path)
    try:
        if again == "Store":
            Store(path).close()
        else:
            with pytest.raises(korvane.KorvaneError, match="this process is writing to it"):
                _writer._open[os.path.realpath(path)] = True        # as while an import writes it
                try:
                    Store(path)
                finally:
                    _writer._open.pop(os.path.realpath(path), None)
        done = subprocess.run([sys.executable, "-c", "import duckdb, sys; duckdb.connect(sys.argv[1]).close()",
                               str(path)], capture_output=True, text=True, timeout=limit(120))
        assert done.returncode != 0 and "lock" in done.stderr.lower(), done.stderr
    finally:
        first.close()
