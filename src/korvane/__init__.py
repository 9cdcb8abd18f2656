"""korvane: an embedded market-data store (DuckDB) with a synthetic A-share market.

Choosing a store
----------------
- ``korvane.init(path)`` opens the store file at ``path`` for this process.
- Otherwise the ``KORVANE_DB`` environment variable names the store file.
- Otherwise the demo store is used: built on first use from the synthetic market into
  ``~/.cache/korvane/`` (``$KORVANE_CACHE_DIR`` or ``$XDG_CACHE_HOME/korvane`` if set; the
  location is printed once in each process). When that cannot be written, the user's own folder
  ``korvane-UID`` (mode 0700) under the temporary folder; one owned by another user is refused.
  It holds about 800 stocks from 2018-01-01 to 2025-12-31.
- A missing file, a file that is no korvane store, or a store of another schema version, raises
  ``korvane.KorvaneError``.
- Every store path (``init``, ``KORVANE_DB``, ``build_demo_store``, ``import_files``'s ``db``,
  ``drop_off_session_days``, the command line's ``--db`` and ``--out``) is taken exactly as
  written, as Python's ``open`` takes it: ``~`` is no home folder but a folder of that name (the
  shell expands an unquoted ``~``; in Python, ``os.path.expanduser`` does).

Building a store
----------------
``korvane.build_demo_store(path, n_instruments=800, start="2018-01-01", end="2025-12-31", seed=7,
force=False)`` writes a synthetic market store to ``path`` and returns the path; the same arguments
always give the same data (``seed`` a whole number >= 0). An existing file at ``path`` (it may be a
store of one's own data), also one that appears while the market is built, is refused unless
``force=True``, as is a folder that does not exist. For tests, a small store builds in well under a second::

    path = korvane.build_demo_store(tmp / "m.duckdb", n_instruments=40,
                                    start="2019-01-01", end="2020-12-31", seed=1)
    korvane.init(path)

(The test suite's session fixture ``korvane_store`` in ``tests/conftest.py`` does exactly this.)
Command line: ``python -m korvane build-demo [--instruments N --start D --end D --seed S --out FILE
--force]``, ``python -m korvane import KIND FILE... [--db PATH --encoding ENC]``, ``python -m korvane
info [--db PATH]`` and ``python -m korvane drop-off-session-days [--db PATH]``.

Importing your own data
-----------------------
``korvane.import_files(kind, files, db, encoding=None)`` (or ``python -m korvane import``) loads
CSV or Parquet files (a list of names, or one name) of one kind into the store ``db`` (created
when missing, in an existing folder; a symbolic link to nothing is refused): instruments,
calendar, bars, adj_factors, fundamentals, factors ("private." fields), index_members, industry,
st_days, suspended_days, styles. ``python -m korvane import --help`` lists the columns of each
kind. Each file is read exactly as named (``*``, ``?``, ``[`` are not patterns, ``\\`` is no
escape, ``~`` is no home folder). CSV files are UTF-8 unless ``encoding``
(``--encoding``) names another, for example "gbk" for a spreadsheet export. Everything is
validated first and written in one transaction; re-importing replaces rows. A fundamentals row
whose report period lies more than ten years from its announcement date is refused.

Of one instrument's point-in-time rows the latest announcement on or before a date holds, and of
one announcement date the latest report period; a row without a report period counts as
reporting on its announcement date. The same rule whatever span is asked.

Days off the exchange's sessions
--------------------------------
Bars are refused on days that are not sessions of the Shanghai exchange (unless a calendar of
one's own is imported). A store of an earlier release may already hold such a bar, and its day
in the calendar: ``python -m korvane info`` names those days, and
``python -m korvane drop-off-session-days --db PATH`` (``korvane.drop_off_session_days(db)``)
drops them with their bars, valuation, style, ST and suspension rows; or import a calendar that
holds them (``python -m korvane import calendar FILE --db PATH``) to keep them as trading days.

Operations
----------
Calendar: ``get_trading_dates(start, end)`` (list of Timestamps), ``get_previous_trading_date(d)``,
``get_next_trading_date(d)``, ``get_latest_trading_date()``, ``trading_date_offset(d, n)``.
Instruments: ``all_instruments(type=None, date=None)``, ``instruments(id)``.
Prices: ``get_price(ids, start, end, frequency="1d"|"1m"|"tick", fields=None,
adjust_type="none"|"post"|"post_volume", expect_df=False)``, ``get_price_change_rate(...)``.
Fields: ``get_factor(ids, field, start, end, universe=None, expect_df=True)``,
``get_all_factor_names()``. Indexes: ``index_components(index, date)`` or
``index_components(index, start_date=..., end_date=...)``. Industries:
``get_instrument_industry(ids, source="citics_2019"|"citics"|"sws"|"jy", date=None)``.
Styles: ``get_style_factor_exposure(ids, start, end, factors=None)``.
Low level: ``korvane.client.get_client().execute(command, ...)`` with "get_st_days",
"get_suspended_days", "__internal__index_components", "__internal__zx2019_industry",
"__internal__shenwan_industry". Helpers: ``korvane.decorators.ttl_cache``,
``korvane.utils.to_date_str``, ``korvane.validators.ensure_date_int``.

Dates go in as "20200102", "2020-01-02", 20200102 (eight digits), ``date``, ``datetime`` or
``Timestamp``; a text in the forms an imported file's date takes (the year first; see
``_dates.FORMS_READ``) or another that pandas reads where day and month cannot be swapped
(``"Jan 7 2020"``, ``"2020.01.07"``; see ``_dates.ARGUMENT_FORMS``);
one with a time zone is read as written (a midnight of its own zone is the date written there,
in every zone; another time falls on the date of its Shanghai time), and a text's zone after a
time is read as in an imported file: an offset, a zone's name (``Asia/Tokyo``), ``UTC`` or ``GMT``
followed by an offset with its minutes (``UTC-05:00``, as Python writes a fixed offset) with
ISO's sign, five hours behind UTC; hours alone after them (``UTC+8``), which POSIX reads with
the other sign, an abbreviation (``JST``, ``EST``) and a time a clock change skips are refused;
dates come out as tz-naive midnight ``pd.Timestamp``. Long frames are indexed
(``order_book_id``, ``date``). None means no data. Every call returns new objects. Reads are
thread-safe (one DuckDB cursor per thread; queries run without the GIL). The store is read-only
once open, so what is read again and again is copied to memory on first use: ST and suspended
days, industry histories, instrument records, and the columns of the daily tables (bars,
valuation, style exposures) up to 512 MB per store; one-date requests then take no query.

The synthetic market
--------------------
The Shanghai exchange's real trading calendar; stocks with codes on both exchanges
(600/601/603/605/688 .XSHG, 000/001/002/003/300/301 .XSHE), staggered listings (IPO days
without limit or with the 44% first-day cap), some delistings after an ST spell, a few stocks
not yet listed ("2999-12-31"); "000001.XSHE" and "600000.XSHG" always exist. Daily log returns
come from a factor model: market (t-distributed, clustered volatility) times beta, 30
industries, size, value, a persistent stock drift, idiosyncratic fat tails and rare jumps.
Prices move in cents within daily limits (10%; 20% for 688, and for 300/301 from 2020-08-24;
5% for ST stocks on the main boards); a move beyond the limit carries into the next days,
giving limit-locked one-price days. Suspension spells leave days without a bar; cash
dividends and bonus shares (June-July) set the cumulative post-adjustment factors and the
share capital. Volume and turnover grow with float cap and |return|. Quarterly reports
(year-to-date flows, balances, ratios, per-share figures; all fundamental fields) are
announced with realistic lags; valuation fields are daily from price and shares. Four
indexes (000300, 000905, 000852, 000016 .XSHG, sizes scaled to the universe) are
cap-weighted with members chosen by float cap twice a year. Ten style exposures are
standardised per date. Two private fields: "private.sentiment" (daily) and
"private.analyst_revision" (weekly).

Planted signals, so that analyses find something real:
- Quality: each stock's drift includes ``0.00035 * z`` per day, z its standardised base
  profitability, and a slowly varying part that also moves the reported net margin. Reported
  ``return_on_equity`` (and the profit fields behind it) therefore predicts future returns
  with a positive IC.
- Short-term reversal: idiosyncratic returns carry ``-0.02`` times the sum of the previous five
  idiosyncratic shocks, so the past five days' return predicts the next day's with a negative IC.
- Momentum follows from the same persistent drift: the past year's return, skipping the last
  month, predicts the next month's with a positive IC.
- ``private.sentiment`` is half the standardised time-varying drift plus unit noise (positive IC).
"""
from . import _launch  # noqa: F401 - first: run as the command line, a Ctrl-C while the rest loads is kept for it
from . import client, decorators, utils, validators
from ._store import KorvaneError, SCHEMA_VERSION, default_store_path, init
from ._synth import build_demo_store
from ._import import drop_off_session_days, import_files
from ._fields import STYLE_FACTORS
from .api import (
    Instrument,
    all_instruments,
    get_all_factor_names,
    get_factor,
    get_instrument_industry,
    get_latest_trading_date,
    get_next_trading_date,
    get_previous_trading_date,
    get_price,
    get_price_change_rate,
    get_style_factor_exposure,
    get_trading_dates,
    index_components,
    instruments,
    trading_date_offset,
)


def store_path():
    """Path of the store in use (opening the default one if none is open yet)."""
    from ._store import get_store

    return get_store().path


__all__ = [
    "init", "build_demo_store", "import_files", "drop_off_session_days", "store_path", "KorvaneError", "SCHEMA_VERSION", "STYLE_FACTORS",
    "default_store_path", "client", "decorators", "utils", "validators", "Instrument",
    "all_instruments", "get_all_factor_names", "get_factor", "get_instrument_industry",
    "get_latest_trading_date", "get_next_trading_date", "get_previous_trading_date", "get_price",
    "get_price_change_rate", "get_style_factor_exposure", "get_trading_dates", "index_components",
    "instruments", "trading_date_offset",
]
