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


def test_fresh_store_concurrent_first_calls_agree(store, ids):
    # a newly opened store loads its tables on first use, here from many threads at once
    korvane.init(store)
    day = _spans("suspended_days")[2]
    client = korvane.client.get_client()

    def job(k):
        if k % 2:
            return client.execute("get_suspended_days", ids, *day)
        return korvane.get_instrument_industry(ids, source="sws", date=day[1]).first_industry_name.tolist()

    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(job, range(16)))
    want_days = _sql_days("suspended_days", ids, *day, every_id=False)
    want_ind = korvane.get_instrument_industry(ids, source="sws", date=day[1]).first_industry_name.tolist()
    for k, g in enumerate(got):
        assert g == (want_days if k % 2 else want_ind)


def test_day_lists_are_new_objects(store, ids):
    client = korvane.client.get_client()
    start, end = _spans("st_days")[2]
    a = client.execute("get_st_days", ids, start, end)
    oid = next(k for k, v in a.items() if v)
    keep = list(a[oid])
    a[oid].append(0)
    a[oid][0] = -1
    assert client.execute("get_st_days", ids, start, end)[oid] == keep
