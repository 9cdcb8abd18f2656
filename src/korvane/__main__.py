"""Command line: ``python -m korvane build-demo|info``."""
from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path


def _build_demo(args):
    from ._store import DEMO_DEFAULTS, default_store_path
    from ._synth import build_demo_store

    out = Path(args.out) if args.out else None
    if out is None:
        same = (args.instruments, args.start, args.end, args.seed) == tuple(DEMO_DEFAULTS.values())
        out = default_store_path() if same else Path(f"korvane-demo-{args.instruments}-{args.seed}.duckdb")
    t0 = time.perf_counter()
    path = build_demo_store(out, n_instruments=args.instruments, start=args.start, end=args.end, seed=args.seed)
    size = path.stat().st_size / 1e6
    print(f"built {path} ({size:.0f} MB) in {time.perf_counter() - t0:.1f} s")
    return 0


def _info(args):
    import korvane
    from ._store import Store

    store = Store(args.db) if args.db else korvane._store.get_store()
    ins = store.instruments
    print(f"store:        {store.path}")
    for k in ("origin", "schema_version", "seed", "n_instruments", "start", "end", "published_through"):
        if k in store.meta:
            print(f"{k + ':':<13} {store.meta[k]}")
    print(f"trading days: {len(store.cal)} ({str(store.cal[0])[:10]} to {str(store.cal[-1])[:10]})")
    print(f"stocks:       {(ins['type'] == 'CS').sum()}    indexes: {(ins['type'] == 'INDX').sum()}")
    print(f"fields:       {len(store.fields)}")
    for t in ("bars", "fundamentals", "valuation", "style_exposure"):
        n = store.query(f"SELECT count(*) AS n FROM {t}")["n"][0]
        print(f"{t + ':':<13} {n} rows")
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(prog="korvane", description="korvane market-data store")
    sub = p.add_subparsers(dest="cmd", required=True)
    b = sub.add_parser("build-demo", help="build a synthetic market store")
    b.add_argument("--instruments", type=int, default=800, help="number of stocks (default 800)")
    b.add_argument("--start", default="2018-01-01", help="first date (default 2018-01-01)")
    b.add_argument("--end", default="2025-12-31", help="last date (default 2025-12-31)")
    b.add_argument("--seed", type=int, default=7, help="random seed (default 7)")
    b.add_argument("--out", help="store file to write (default: the demo store in the cache directory)")
    b.set_defaults(fn=_build_demo)
    i = sub.add_parser("info", help="describe a store (default: the one korvane would open)")
    i.add_argument("--db", help="store file (default: KORVANE_DB or the demo store)")
    i.set_defaults(fn=_info)
    args = p.parse_args(argv)
    try:
        return args.fn(args)
    except (ValueError, OSError, RuntimeError) as exc:
        print(f"korvane: {exc}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
