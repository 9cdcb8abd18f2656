"""Answers served from the in-memory copies of the small tables agree with the store's own SQL."""
import datetime as dt
from concurrent.futures import ThreadPoolExecutor

import pandas as pd
import pytest

import korvane
from korvane._store import get_store


@pytest.fixture(scope="module")
def store(korvane_store):
    korvane.init(korvane_store)
    return korvane_store


@pytest.fixture(scope="module")
def ids(store):
    return korvane.all_instruments().order_book_id.tolist()


def _sql_days(table, ids, start, end, every_id):
    """The reference answer, straight from the store with SQL."""
    rows = get_store().cursor().execute(
        f"SELECT i.order_book_id, t.date FROM {table} t JOIN instruments i USING (iid) "
        f"WHERE t.date BETWEEN ? AND ? ORDER BY i.iid, t.date", [start, end]).fetchall()
    wanted = set(ids)
    got = {}
    for oid, d in rows:
        if oid in wanted:
            got.setdefault(oid, []).append(d.year * 10000 + d.month * 100 + d.day)
    if every_id:
        return {x: got.get(x, []) for x in ids}
    return got


def _spans(table):
    """Spans that start and end exactly on rows of the table, plus wide, empty and reversed ones."""
    days = sorted(d for (d,) in get_store().cursor().execute(f"SELECT DISTINCT date FROM {table}").fetchall())
    a, b = days[len(days) // 3], days[len(days) // 2]
    return [(a, a), (b, b), (a, b), (a + dt.timedelta(days=1), b - dt.timedelta(days=1)),
            (dt.date(2000, 1, 1), dt.date(2030, 1, 1)), (dt.date(2000, 1, 1), dt.date(2001, 1, 1)), (b, a)]


@pytest.mark.parametrize("command, table, every_id", [("get_st_days", "st_days", True),
                                                      ("get_suspended_days", "suspended_days", False)])
def test_days_agree_with_sql(store, ids, command, table, every_id):
    client = korvane.client.get_client()
    requests = [ids, ids[::-1][:15], [ids[3], "nope.XSHE", ids[3], ids[1]], ["nope.XSHE"], []]
    for start, end in _spans(table):
        for req in requests:
            got = client.execute(command, req, start, end)
            want = _sql_days(table, list(dict.fromkeys(req)), start, end, every_id)
            assert got == want
            # key order too: request order for every id, catalogue order for the suspended ones
            assert list(got) == (list(dict.fromkeys(req)) if every_id else sorted(got, key=ids.index))


def _sql_industry(source, day, req):
    rows = get_store().cursor().execute(
        "SELECT i.order_book_id, t.start_date, t.version, t.first_industry_name FROM industry t "
        "JOIN instruments i USING (iid) WHERE t.source = ? AND t.start_date <= ?", [source, day]).df()
    last = rows.sort_values(["order_book_id", "start_date", "version"]).drop_duplicates(
        "order_book_id", keep="last").set_index("order_book_id")
    return [last.first_industry_name.get(x, None) for x in req]


@pytest.mark.parametrize("source, stored", [("citics_2019", "citics_2019"), ("sws", "sws"), ("citics", "citics"),
                                            ("jy", "jy"), ("gildata", "jy")])
def test_industry_agrees_with_sql(store, ids, source, stored):
    starts = sorted(d for (d,) in get_store().cursor().execute(
        "SELECT DISTINCT start_date FROM industry WHERE source = ?", [stored]).fetchall())
    if not starts:
        pytest.skip(f"no {stored} records in this store")
    days = [starts[0] - dt.timedelta(days=1), starts[0], starts[len(starts) // 2],
            starts[len(starts) // 2] - dt.timedelta(days=1), starts[-1], dt.date(2030, 1, 1)]
    req = ids[::-1] + ["nope.XSHE", ids[0]]
    for day in days:
        got = korvane.get_instrument_industry(req, source=source, date=day)
        want = _sql_industry(stored, day, req)
        assert list(got.index) == req
        assert [None if pd.isna(v) else v for v in got.first_industry_name] == want, day


@pytest.mark.parametrize("in_order", [True, False])
def test_industry_codes_of_a_span_agree_with_sql(store, ids, in_order):
    from korvane import _spans

    starts = sorted(d for (d,) in get_store().cursor().execute(
        "SELECT DISTINCT start_date FROM industry WHERE source = 'citics_2019'").fetchall())
    # each record's first day and the day before it, around the first and a middle start
    days = sorted({starts[0] - dt.timedelta(days=1), starts[0], starts[len(starts) // 2] - dt.timedelta(days=1),
                   starts[len(starts) // 2], starts[-1], dt.date(2030, 1, 1)})
    if not in_order:
        days = days[::-1]
    req = ids[::-1] + ["nope.XSHE", ids[0]]
    codes, names = _spans.industries_on(req, pd.DatetimeIndex(days))
    assert codes.shape == (len(days), len(req))
    for row, day in zip(codes, days):
        assert [names[c] if c >= 0 else None for c in row] == _sql_industry("citics_2019", day, req), day


def test_fresh_store_concurrent_first_calls_agree(store, ids):
    day = _spans("suspended_days")[2]
    client = korvane.client.get_client()
    jobs = [
        lambda: client.execute("get_suspended_days", ids, *day),
        lambda: korvane.get_instrument_industry(ids, source="sws", date=day[1]).first_industry_name.tolist(),
        lambda: korvane.get_factor(ids, ["market_cap", "close"], day[0], day[1]),
        lambda: korvane.get_style_factor_exposure(ids, day[0], day[1]),
        lambda: korvane.get_price(ids, day[0], day[1], fields="close", adjust_type="post"),
    ]
    korvane.init(store)
    get_store().MEMO_BUDGET = 0
    want = [job() for job in jobs]
    assert want[0] == _sql_days("suspended_days", ids, *day, every_id=False)
    # a newly opened store loads its tables on first use, here from many threads at once
    korvane.init(store)
    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda k: jobs[k % len(jobs)](), range(4 * len(jobs))))
    for k, g in enumerate(got):
        w = want[k % len(jobs)]
        if isinstance(w, pd.DataFrame):
            pd.testing.assert_frame_equal(g, w, check_exact=True)
        else:
            assert g == w


def test_day_lists_are_new_objects(store, ids):
    client = korvane.client.get_client()
    start, end = _spans("st_days")[2]
    a = client.execute("get_st_days", ids, start, end)
    oid = next(k for k, v in a.items() if v)
    keep = list(a[oid])
    a[oid].append(0)
    a[oid][0] = -1
    assert client.execute("get_st_days", ids, start, end)[oid] == keep


# ---------------------------------------------------------------- big daily tables
def _daily_calls(ids):
    sub = ids[5:17] + ["nope.XSHE", ids[5]]
    spans = [("20200102", "20200102"), ("20200615", "20200615"), ("20190101", "20201231"), ("20200301", "20200415"),
             ("20200105", "20200104"), ("20210104", "20210110")]
    calls = []
    for start, end in spans:
        calls += [
            lambda s=start, e=end: korvane.get_price(ids, s, e, fields=["close", "volume"], adjust_type="post_volume",
                                                     expect_df=True),
            lambda s=start, e=end: korvane.get_price(sub, s, e, fields="close", adjust_type="post"),
            lambda s=start, e=end: korvane.get_price(sub[0], s, e, fields=["open", "total_turnover"]),
            lambda s=start, e=end: korvane.get_factor(ids, "market_cap", s, e, expect_df=True),
            lambda s=start, e=end: korvane.get_factor(sub, ["pe_ratio", "close", "return_on_equity"], s, e),
            lambda s=start, e=end: korvane.get_factor(ids, ["open_unadjusted", "num_trades", "volume"], s, e),
            lambda s=start, e=end: korvane.get_style_factor_exposure(ids, s, e),
            lambda s=start, e=end: korvane.get_style_factor_exposure(sub, s, e, ["growth", "beta"]),
            lambda s=start, e=end: korvane.get_price_change_rate(sub, s, e),
        ]
    return calls


def _answers(calls):
    return [call() for call in calls]


@pytest.mark.parametrize("budget", [None, 400_000])
def test_daily_tables_from_memory_agree_with_sql(store, ids, budget):
    calls = _daily_calls(ids)
    korvane.init(store)
    get_store().MEMO_BUDGET = 0                  # every big-table read goes to SQL
    want = _answers(calls)
    korvane.init(store)
    if budget is not None:                       # some tables in memory, the rest in SQL
        get_store().MEMO_BUDGET = budget
    got = _answers(calls)
    korvane.init(store)
    assert sum(x is not None for x in want) > len(want) // 2
    for g, w in zip(got, want):
        if w is None:
            assert g is None
        elif isinstance(w, pd.Series):
            pd.testing.assert_series_equal(g, w, check_exact=True)
        else:
            pd.testing.assert_frame_equal(g, w, check_exact=True)


def test_style_exposure_matches_the_stored_rows(store, ids):
    got = korvane.get_style_factor_exposure(ids, "20200601", "20200605", ["size", "leverage"])
    rows = get_store().cursor().execute(
        "SELECT i.order_book_id, s.date, s.size, s.leverage FROM style_exposure s JOIN instruments i USING (iid) "
        "WHERE s.date BETWEEN DATE '2020-06-01' AND DATE '2020-06-05' ORDER BY i.iid, s.date").df()
    assert got.index.get_level_values(0).tolist() == rows.order_book_id.tolist()
    assert (got.index.get_level_values(1) == pd.DatetimeIndex(rows.date)).all()
    assert got["size"].tolist() == rows["size"].tolist() and got["leverage"].tolist() == rows["leverage"].tolist()


def test_instrument_records_match_the_catalogue(store, ids):
    cols = ["order_book_id", "symbol", "type", "exchange", "board_type", "listed_date", "de_listed_date"]
    rows = get_store().cursor().execute(f"SELECT {', '.join(cols)} FROM instruments ORDER BY iid").fetchall()
    got = korvane.instruments(ids[::-1] + ["nope.XSHE"])
    assert [tuple(getattr(r, c) for c in cols) for r in got] == rows[::-1]
    got[0].symbol = "changed"
    assert korvane.instruments(ids[-1]).symbol == rows[-1][1]
