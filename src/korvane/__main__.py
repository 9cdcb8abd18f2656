"""Command line: ``python -m korvane build-demo|import|info|drop-off-session-days``."""
from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

from ._launch import ended, exit_status, interrupted, release


def _build_demo(args):
    from ._store import DEMO_DEFAULTS, default_store_path
    from ._synth import build_store_file

    out = Path(args.out) if args.out else None
    if out is None:
        same = (args.instruments, args.start, args.end, args.seed) == tuple(DEMO_DEFAULTS.values())
        out = default_store_path() if same else Path(f"korvane-demo-{args.instruments}-{args.seed}.duckdb")
    # any file but korvane's own cached demo store may hold a researcher's data
    if out == default_store_path():
        out.parent.mkdir(parents=True, exist_ok=True)
    force = args.force or out == default_store_path()
    t0 = time.perf_counter()
    path = build_store_file(out, args.instruments, args.start, args.end, args.seed, force, "--out", "--force")
    size = path.stat().st_size / 1e6
    print(f"built {path} ({size:.0f} MB) in {time.perf_counter() - t0:.1f} s")
    return 0


def _info(args):
    import korvane
    from . import _fields as F
    from ._store import Store

    store = Store(args.db) if args.db else korvane._store.get_store()
    ins = store.instruments
    print(f"store:          {store.path}")
    for k in ("origin", "schema_version", "generator_version", "seed", "n_instruments", "published_through"):
        if k in store.meta:
            print(f"{k + ':':<15} {store.meta[k]}")
    if len(store.cal):
        print(f"trading days:   {len(store.cal)} ({str(store.cal[0])[:10]} to {str(store.cal[-1])[:10]}), "
              f"{len(store.cal_all) - len(store.cal)} scheduled after")
    else:
        print("trading days:   none")
    _report_off_session_days(store)
    print(f"instruments:    {(ins['type'] == 'CS').sum()} stocks, {(ins['type'] == 'INDX').sum()} indexes")
    for t in ("bars", "adj_factors", "fundamentals", "valuation", "index_members", "industry", "st_days",
              "suspended_days", "style_exposure"):
        n = store.query(f"SELECT count(*) AS n FROM {t}")["n"][0]
        print(f"{t + ':':<15} {n} rows")
    kinds = {}
    for name, (_, kind) in store.fields.items():
        kinds.setdefault("private" if name.startswith("private.") else kind, []).append(name)
    known = set(F.FUNDAMENTAL_FIELDS)
    print(f"fields:         {len(store.fields)} ({len(kinds.get('pit', []))} point-in-time, "
          f"{len(kinds.get('valuation', []))} daily valuation, {len(kinds.get('private', []))} private)")
    if kinds.get("private"):
        print(f"private fields: {', '.join(sorted(kinds['private']))}")
    own = sorted(n for n in kinds.get("pit", []) if n not in known)
    if own:
        print(f"other fields:   {', '.join(own)}")
    if store.industry:
        print(f"industries:     {', '.join(sorted(store.industry))}")
    idx = [store.ids[k] for k in store.members]
    if idx:
        print(f"indexes with members: {', '.join(idx)}")
    return 0


def _report_off_session_days(store):
    """Name the calendar days of a store that are not exchange sessions: an earlier release let a
    bar on such a day in, and its day has been in every frame since."""
    import shlex

    import pandas as pd

    from ._import import DROP_COMMAND, calendar_follows_exchange, off_session_days

    if not calendar_follows_exchange(store.meta) or not len(store.cal_all):
        return
    days = off_session_days(pd.DatetimeIndex(store.cal_all).date)
    if not days:
        return
    shown = ", ".join(str(d) for d in days[:10]) + (f" and {len(days) - 10} more" if len(days) > 10 else "")
    print(f"off-session:    {len(days)} calendar day(s) are not sessions of the Shanghai exchange: {shown}. "
          f"A bar of an earlier release put them there; drop them with their bars "
          f"({DROP_COMMAND.replace('PATH', shlex.quote(str(store.path)))}), "
          f"or import a calendar holding them (korvane import calendar FILE)")


def _drop_off_session_days(args):
    import os

    from ._import import drop_off_session_days

    db = args.db or os.environ.get("KORVANE_DB")
    if not db:
        raise ValueError("name the store with --db PATH (or the KORVANE_DB variable)")
    days = drop_off_session_days(db)
    if days:
        print(f"dropped {len(days)} day(s) that are not sessions of the Shanghai exchange, with their rows, "
              f"from {db}: {', '.join(str(d) for d in days)}")
    else:
        print(f"{db}: every calendar day is a session of the Shanghai exchange; nothing dropped")
    return 0


def _import(args):
    import os

    from ._import import import_files

    db = args.db or os.environ.get("KORVANE_DB")
    if not db:
        raise ValueError("name the store to import into with --db PATH (or the KORVANE_DB variable)")
    n = import_files(args.kind, args.files, db, encoding=args.encoding)
    print(f"imported {n} {args.kind} rows into {db}")
    return 0


IMPORT_HELP = """Columns by kind (CSV with a header row, or Parquet; dates year first as
YYYY-MM-DD, YYYY/MM/DD or YYYYMMDD, the first two with a time if wanted; a time
with a zone (an offset, UTC or GMT or an IANA name such as Asia/Tokyo, or UTC-05:00 as Python writes
it, five hours behind UTC; hours alone after UTC or GMT, UTC+8, and another name are refused) as
written: a midnight of its own zone is that date, another time falls on its Shanghai date; a Parquet
timestamp is read in the zone the file records, a bare instant on its Shanghai date;
ids as 000001.XSHE / 600000.XSHG; [optional]):
  instruments     order_book_id, type (CS or INDX), listed_date (2999-12-31 or empty: not yet listed),
                  [de_listed_date (0000-00-00 or empty: still listed), symbol, exchange, board_type]
  calendar        date  (without it, the Shanghai exchange's sessions over all bars' span are used,
                  and a bar on any other day is refused: import your own calendar first)
  bars            order_book_id, date, open, high, low, close, volume,
                  [total_turnover, num_trades, limit_up, limit_down]   (unadjusted)
  adj_factors     order_book_id, ex_date, factor  (cumulative post-adjustment factor from ex_date on)
  fundamentals    field, order_book_id, date (announcement), value,
                  [report_date (at most ten years from date; default: date)]
  factors         field ("private.NAME"), order_book_id, date, value
  index_members   index, date, order_book_id  (all members of the index from that date on)
  industry        source (citics_2019, citics, sws, jy), order_book_id, start_date,
                  first_industry_name, [version (sws: 1, 2 or 3)]
  st_days         order_book_id, date
  suspended_days  order_book_id, date
  styles          order_book_id, date, [size, beta, momentum, residual_volatility, non_linear_size,
                  book_to_price, liquidity, earnings_yield, growth, leverage]
CSV files are read as UTF-8; name another encoding with --encoding (for example gbk). Each file
is read exactly as named: * ? [ in a name are not patterns. Import instruments first. Every file
is checked before anything is written; rows with the key of an existing row replace it, so
importing a file again changes nothing. A refused import leaves the store as it was, and a store
it would have created does not appear; --db must lie in an existing folder and may not be a
symbolic link to nothing.
"""


def main(argv=None):
    try:
        try:
            # a Ctrl-C came while the modules loaded; one from here on is caught below
            status = interrupted() if release() else _run(argv)
        finally:
            ended()                    # one after the work, exit hooks included, ends the process as interrupted
    except KeyboardInterrupt:
        status = interrupted()
    except BrokenPipeError:
        # the reader went away (korvane info | head): end quietly, as a Unix tool that SIGPIPE
        # ends (128 + SIGPIPE); what is left unwritten goes nowhere
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 141
    except (ValueError, OSError, RuntimeError) as exc:
        print(f"korvane: {exc}", file=sys.stderr)
        status = 2
    return exit_status(status)


def _run(argv):
    p = argparse.ArgumentParser(prog="korvane", description="korvane market-data store")
    sub = p.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build-demo", help="build a synthetic market store")
    b.add_argument("--instruments", type=int, default=800, help="number of stocks (default 800)")
    b.add_argument("--start", default="2018-01-01", help="first date (default 2018-01-01)")
    b.add_argument("--end", default="2025-12-31", help="last date (default 2025-12-31)")
    b.add_argument("--seed", type=int, default=7, help="random seed (default 7)")
    b.add_argument("--out", help="store file to write (default: the demo store in the cache directory)")
    b.add_argument("--force", action="store_true", help="replace the file at --out when it exists")
    b.set_defaults(fn=_build_demo)
    m = sub.add_parser("import", help="import your own data (CSV or Parquet) into a store",
                       formatter_class=argparse.RawDescriptionHelpFormatter, epilog=IMPORT_HELP)
    from ._import import KINDS
    m.add_argument("kind", choices=list(KINDS), help="what the files hold")
    m.add_argument("files", nargs="+", help="CSV or Parquet files")
    m.add_argument("--db", help="store file (created when missing, in an existing folder; default: KORVANE_DB)")
    m.add_argument("--encoding", help="text encoding of the CSV files (default utf-8; for example gbk)")
    m.set_defaults(fn=_import)
    i = sub.add_parser("info", help="describe a store (default: the one korvane would open)")
    i.add_argument("--db", help="store file (default: KORVANE_DB or the demo store)")
    i.set_defaults(fn=_info)
    d = sub.add_parser("drop-off-session-days",
                       help="drop calendar days that are not exchange sessions, with their bars (stores of "
                            "earlier releases)")
    d.add_argument("--db", help="store file (default: KORVANE_DB)")
    d.set_defaults(fn=_drop_off_session_days)
    args = p.parse_args(argv)
    status = args.fn(args)
    sys.stdout.flush()                 # a closed pipe shows here, not in the interpreter's last flush
    return status


if __name__ == "__main__":
    sys.exit(main())
