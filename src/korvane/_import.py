"""Importing a researcher's own data (CSV or Parquet) into a store.

Files are read by DuckDB's own readers; every value is checked before anything is written,
and each import runs in one transaction, replacing rows with the same key (so importing a
file twice leaves one copy). Column names in SQL come only from the tables below; the
file's own header is compared against them, never spliced into a query.
"""
from __future__ import annotations

import codecs
import contextlib
import functools
import os
import re
import threading
import types
from pathlib import Path

import duckdb

from . import _fields as F
from ._dates import DATE_FORM, DAY_OF_FORM, MARKET_TZ, NOT_LISTED, is_date_form, strip_space, trimmed, unread_form
from ._files import (_tmp_name, as_path, check_store_target, checkpoint, close, connect, discard, literal_hint, load,
                     not_a_file, publish_new, write_new)
from . import _files
from ._modules import refuse_inherited_imports
from ._signals import between_steps, deferring
from ._temporary import own_folder
from ._writer import sole_writer, transaction, with_store_closed, writer
from ._store import SCHEMA_VERSION, KorvaneError, read_catalogues, remove_stale_temporaries, write_store
from ._zones import _q, _read_dates_as_written, _unread_zone, _split, written_days, written_value

ID_PATTERN = r"^[0-9]{6}\.(XSHG|XSHE)$"
FIELD_PATTERN = r"^[A-Za-z_][A-Za-z0-9_]*$"
PRIVATE_PATTERN = r"^private\.[A-Za-z_][A-Za-z0-9_]*$"

# kind -> (columns: name -> (type, required)), key columns
KINDS = {
    "instruments": ({"order_book_id": ("id", True), "type": ("type", True), "listed_date": ("listdate", True),
                     "de_listed_date": ("delistdate", False), "symbol": ("text", False),
                     "exchange": ("text", False), "board_type": ("text", False)}, ["order_book_id"]),
    "calendar": ({"date": ("date", True)}, ["date"]),
    "bars": ({"order_book_id": ("id", True), "date": ("date", True), "open": ("price", True),
              "high": ("price", True), "low": ("price", True), "close": ("price", True),
              "volume": ("nonneg", True), "total_turnover": ("nonneg", False), "num_trades": ("nonneg", False),
              "limit_up": ("price", False), "limit_down": ("price", False)}, ["order_book_id", "date"]),
    "adj_factors": ({"order_book_id": ("id", True), "ex_date": ("date", True), "factor": ("positive", True)},
                    ["order_book_id", "ex_date"]),
    "fundamentals": ({"field": ("field", True), "order_book_id": ("id", True), "date": ("date", True),
                      "value": ("float", False), "report_date": ("date", False)},
                     ["field", "order_book_id", "date", "report_date"]),
    "factors": ({"field": ("private", True), "order_book_id": ("id", True), "date": ("date", True),
                 "value": ("float", False)}, ["field", "order_book_id", "date"]),
    "index_members": ({"index": ("id", True), "date": ("date", True), "order_book_id": ("id", True)},
                      ["index", "date", "order_book_id"]),
    "industry": ({"source": ("source", True), "order_book_id": ("id", True), "start_date": ("date", True),
                  "first_industry_name": ("text", True), "version": ("version", False)},
                 ["source", "version", "order_book_id", "start_date"]),
    "st_days": ({"order_book_id": ("id", True), "date": ("date", True)}, ["order_book_id", "date"]),
    "suspended_days": ({"order_book_id": ("id", True), "date": ("date", True)}, ["order_book_id", "date"]),
    "styles": ({"order_book_id": ("id", True), "date": ("date", True),
                **{s: ("float", False) for s in F.STYLE_FACTORS}}, ["order_book_id", "date"]),
}

_PLAIN_GLOB = "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"        # YYYY-MM-DD


def _date(c):
    """SQL for the date of the text ``c`` (an SQL expression) in a form a date argument takes too
    (``DATE_FORM``), its day as written; NULL for another text, or for a day outside the years 1
    to 9999. A zoned text left here is one that could not be read: it is no date."""
    t = trimmed(c)
    # the plain forms, nearly every file's, by a pattern much cheaper than the general one (which
    # also reads them with white space around); every form starts with a year of four digits, of
    # which 0000 alone lies outside the years read (DuckDB would read it as 1 BC)
    return (f"CASE WHEN {c} GLOB '{_PLAIN_GLOB}' AND NOT starts_with({c}, '0000') THEN TRY_CAST({c} AS DATE) "
            f"WHEN starts_with({t}, '0000') THEN NULL "
            f"WHEN {t} GLOB '{_PLAIN_GLOB.replace('-', '')}' THEN TRY_STRPTIME({t}, '%Y%m%d')::DATE "
            f"WHEN regexp_full_match({t}, '{DATE_FORM}') "
            f"THEN TRY_CAST(regexp_replace({t}, '{DAY_OF_FORM}', '\\1-\\2-\\3') AS DATE) END")


_DATE_TYPES = ("date", "listdate", "delistdate")
_TYPE_DESC = {"id": "an order_book_id such as 000001.XSHE", "date": "a date (YYYY-MM-DD or YYYYMMDD)",
              "price": "a number > 0", "nonneg": "a number >= 0", "positive": "a number > 0",
              "float": "a number", "text": "text", "type": "CS or INDX", "listdate": "a date (YYYY-MM-DD)",
              "delistdate": "a date (YYYY-MM-DD) or 0000-00-00", "field": "a field name (letters, digits, _)",
              "private": "a field name starting with 'private.'", "source": "one of " + ", ".join(F.INDUSTRY_SOURCES),
              "version": "an integer 0-3"}


def _parsed(col, typ):
    """SQL expression for the typed value of raw text column ``col`` (NULL when unreadable)."""
    c = _q(col)
    if typ in ("id", "text", "type", "field", "private", "source"):
        return f"NULLIF(trim({c}), '')"
    if typ == "date":
        return _date(c)
    if typ == "listdate":               # an empty one: see _keep_known
        return f"strftime({_date(c)}, '%Y-%m-%d')"
    if typ == "delistdate":             # 0000-00-00: not de-listed
        return (f"CASE WHEN {trimmed(c)} = '0000-00-00' THEN '0000-00-00' "
                f"ELSE strftime({_date(c)}, '%Y-%m-%d') END")
    if typ == "version":
        return f"TRY_CAST({c} AS SMALLINT)"
    return f"TRY_CAST({c} AS DOUBLE)"


_NUMERIC = ("price", "nonneg", "positive", "float", "version")
_SQL_TYPE = {"date": "DATE", "version": "SMALLINT", "price": "DOUBLE", "nonneg": "DOUBLE", "positive": "DOUBLE",
             "float": "DOUBLE"}          # of a parsed value; the rest are text
_NUMBER_TYPES = ("TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
                 "UBIGINT", "UHUGEINT", "FLOAT", "DOUBLE", "DECIMAL")


def _as_text(col, duck_type):
    """SQL turning a raw column of a file into the text the checks read."""
    c = _q(col)
    if duck_type.startswith("TIMESTAMP WITH TIME ZONE"):
        return f"strftime(timezone('{MARKET_TZ}', {c}), '%Y-%m-%d %H:%M:%S')"
    if duck_type == "DATE" or duck_type.startswith("TIMESTAMP"):
        # a day outside the years 1 to 9999 (Parquet's dates and times hold any) as ISO 8601 and
        # pyarrow write it, 0000-01-07, where DuckDB would write 0001-01-07 (BC)
        clock = f" || ' ' || CAST(CAST({c} AS TIME) AS VARCHAR)" if duck_type != "DATE" else ""
        return (f"CASE WHEN year({c}) BETWEEN 1 AND 9999 THEN CAST({c} AS VARCHAR) "
                f"ELSE concat(CASE WHEN year({c}) < 0 THEN '-' END, format('{{:04d}}', abs(year({c}))), "
                f"strftime({c}, '-%m-%d')){clock} END")
    return f"CAST({c} AS VARCHAR)"


def _blank(col, typ):
    """SQL condition true for an empty raw value of the type ``typ``: none, or white space alone
    (around a date, all that ``strip_space`` strips)."""
    c = _q(col)
    text = trimmed(c) if typ in _DATE_TYPES else f"trim(CAST({c} AS VARCHAR))"
    return f"({c} IS NULL OR {text} = '')"


def _bad(col, typ):
    """SQL condition true for a present but invalid raw value."""
    c = _q(col)
    v = _parsed(col, typ)
    present = f"NOT {_blank(col, typ)}"
    if typ == "id":
        return f"{present} AND NOT regexp_full_match(trim({c}), '{ID_PATTERN}')"
    if typ == "type":
        return f"{present} AND trim({c}) NOT IN ('CS', 'INDX')"
    if typ == "field":
        return f"{present} AND NOT regexp_full_match(trim({c}), '{FIELD_PATTERN}')"
    if typ == "private":
        return f"{present} AND NOT regexp_full_match(trim({c}), '{PRIVATE_PATTERN}')"
    if typ == "source":
        allowed = ", ".join(f"'{s}'" for s in F.INDUSTRY_SOURCES)
        return f"{present} AND trim({c}) NOT IN ({allowed})"
    if typ == "text":
        return "FALSE"
    if typ == "version":
        return f"{present} AND ({v} IS NULL OR {v} NOT BETWEEN 0 AND 3)"
    if typ in _DATE_TYPES:
        return f"{present} AND {v} IS NULL"
    cond = f"{present} AND ({v} IS NULL OR isnan({v}) OR isinf({v})"
    if typ == "price" or typ == "positive":
        cond += f" OR {v} <= 0"
    elif typ == "nonneg":
        cond += f" OR {v} < 0"
    return cond + ")"


_CSV_ENDINGS = (".csv.gz", ".csv", ".txt", ".tsv")
_PARQUET_ENDINGS = (".parquet", ".pq")


def _is_csv(path):
    return path.name.lower().endswith(_CSV_ENDINGS)


def _ending(path):
    """The ending of ``path`` that says what it holds (DuckDB reads compression from it)."""
    name = path.name.lower()
    for ending in _CSV_ENDINGS + _PARQUET_ENDINGS:
        if name.endswith(ending):
            return ending
    raise ValueError(f"{path}: only CSV (.csv, .csv.gz, .tsv, .txt) and Parquet (.parquet, .pq) files can be imported")


def _reader(path):
    if _ending(path) in _CSV_ENDINGS:
        return "read_csv(?, header=true, all_varchar=true)"
    return "read_parquet(?)"


def _exact_name(path):
    """``path`` as DuckDB's readers must be given it: they read a name as a glob pattern, so each
    pattern character is put in a class of its own, which matches only that character."""
    return re.sub(r"([*?\[])", r"[\1]", str(path))


def _own_folder():
    """A temporary folder of this import's, removed as the block ends (at the latest at exit)."""
    return own_folder("korvane-import-")


@contextlib.contextmanager
def _literal_name(path):
    """A name for the file ``path`` that DuckDB reads as it stands: DuckDB expands a leading
    ``~``, reads ``*``, ``?`` and ``[`` as patterns and ``\\`` as their escape, so it is given a
    link of a plain name in a folder of its own to the absolute path of the file checked."""
    with _own_folder() as folder:
        link = Path(folder) / ("file" + _ending(path))
        try:
            os.symlink(Path(path).absolute(), link)
        except OSError:             # no symbolic links here: the name itself, its patterns escaped
            link = Path(path).absolute()
        yield _exact_name(link)


def _codec(encoding):
    """The codec name of ``encoding`` (None: UTF-8, which DuckDB reads itself)."""
    if encoding is None:
        return None
    try:
        name = codecs.lookup(encoding).name
        "\n".encode(name)              # a bytes-to-bytes codec (hex, zlib) is no text encoding
    except (LookupError, TypeError):
        raise ValueError(f"encoding: {encoding!r} is not a text encoding Python knows (for example utf-8, "
                         f"gbk, gb18030)") from None
    return None if name == "utf-8" else name


def _open_bytes(path):
    if path.name.lower().endswith(".gz"):
        import gzip

        return gzip.open(path, "rb")
    return open(path, "rb")


def _lines(path, codec):
    """The text lines of ``path`` decoded with ``codec``; a line that does not decode raises
    ValueError naming it. Lines are split on the newline byte where the codec keeps it a byte
    of its own (the ASCII-based ones, GBK included), so the line named is the one at fault."""
    by_byte = "\n".encode(codec) == b"\n"
    with _open_bytes(path) as raw:
        if not by_byte:
            import io

            stream = io.TextIOWrapper(raw, encoding=codec, newline="")
            try:
                yield from stream
            except UnicodeError as exc:    # a byte that does not decode, or a missing byte-order mark
                raise ValueError(f"{path}: is not {codec} text ({exc}); name the encoding the file is in") from None
            return
        for n, line in enumerate(raw, 1):
            try:
                yield line.decode(codec)
            except UnicodeError:
                raise ValueError(f"{path}: line {n} is not {codec} text; name the encoding the file is in") from None


def _first_non_utf8_line(path):
    """Number of the first line of ``path`` that is not UTF-8 (None when all are)."""
    with _open_bytes(path) as raw:
        for n, line in enumerate(raw, 1):
            try:
                line.decode("utf-8")
            except UnicodeDecodeError:
                return n
    return None


def _as_utf8(path, codec, folder):
    """A UTF-8 copy of the CSV file ``path`` written in ``codec``, in ``folder``."""
    out = Path(folder) / "utf8.csv"
    with open(out, "w", encoding="utf-8", newline="") as dst:
        for line in _lines(path, codec):
            dst.write(line)
    return out


def create_empty_store(path):
    """A new store file with the schema and no data; its calendar follows the bars until one is imported.

    Created whole or not at all (see ``write_store``); a store that another process created
    meanwhile is kept."""
    write_store(path, {}, {"origin": "imported", "calendar": "bars"}, replace=False)
    return Path(path)


@deferring
def import_files(kind, files, db, encoding=None):
    """Import ``files`` (a list of names, or one name) of ``kind`` into the store at ``db``
    (created when missing).

    Each file is read exactly as named (``*``, ``?`` and ``[`` in a name are not patterns).
    CSV files are UTF-8 unless ``encoding`` names their encoding (for example "gbk"); Parquet
    files are always UTF-8. Returns the number of rows imported. Raises ValueError naming the
    file, row and column of the first problem; the store is then unchanged, and a store that
    this call would have created does not appear.

    Importing into the store this process has selected (``init``) closes it while the files are
    written and opens it again after: a read that another thread makes meanwhile fails with
    KorvaneError "korvane store ... is closed" (the rows written are exact all the same). Import
    while no other thread reads the store, or read it again after the import. An import into a
    store that this thread is importing into already (from a signal handler) raises KorvaneError
    and writes nothing; import once that import has ended."""
    if kind not in KINDS:
        raise ValueError(f"kind: expected one of {', '.join(KINDS)}, got {kind!r}")
    codec = _codec(encoding)
    if isinstance(files, (str, bytes, os.PathLike)):
        files = [files]                # one file's name
    try:
        files = list(files)
    except TypeError as exc:
        raise TypeError(f"{exc}: files: expected a file name or a list of them, got {files!r}") from None
    if not files:
        raise ValueError("files: no file to import")
    paths = [as_path(f, "files") for f in files]
    for p in paths:
        if not p.is_file():
            what = not_a_file(p)
            raise ValueError(f"{p}: " + ("no such file" if what is None else f"is {what}, not a file"))
        _reader(p)
    db = as_path(db, "db")
    check_store_target(db, "db")
    with sole_writer(db, "import into"):
        remove_stale_temporaries(db)
        if not db.exists():
            n = _import_new(kind, paths, db, codec)
            if n is not None:
                return n
            # another process created the store meanwhile: import into it
        return with_store_closed(db, lambda: _import_into(db, kind, paths, codec))


# Tables with a row per instrument and trading day: a day that is no trading day takes its rows along.
_DAY_TABLES = ("bars", "valuation", "style_exposure", "st_days", "suspended_days")

DROP_COMMAND = "python -m korvane drop-off-session-days --db PATH"


def off_session_days(days):
    """The days of ``days`` (dates) that are not sessions of the Shanghai exchange, in order;
    None when its calendar is not available here."""
    cal = _exchange_calendar()
    if cal is None:
        return None
    days = sorted(set(days))
    if not days:
        return []
    sessions = set(_exchange_sessions(max(days[0], cal.first_session.date()),
                                      min(days[-1], cal.last_session.date())) or [])
    return [d for d in days if d not in sessions]


def calendar_follows_exchange(meta):
    """Whether a store's calendar is the exchange's (no calendar of the researcher's own imported)."""
    return meta.get("calendar") != "imported"


@deferring
def drop_off_session_days(db):
    """Drop from the store at ``db`` the calendar days that are not sessions of the Shanghai
    exchange, with every bar, valuation, style, ST and suspension row dated on them.

    Only an earlier release let a bar on such a day in (and its day into the calendar); a store
    whose calendar was imported keeps its own days. -> the days dropped, in order."""
    db = as_path(db, "db")
    if not db.is_file():
        raise ValueError(f"db: no store at {db}{literal_hint(db)}")

    def write():
        with writer(db, db) as con:
            meta = dict(con.fetchall("SELECT key, value FROM meta"))
            if not calendar_follows_exchange(meta):
                raise ValueError(f"db: the calendar of {db} was imported; its days are the store's own. To "
                                 f"change them import another calendar (korvane import calendar FILE)")
            days = [r[0] for r in con.fetchall("SELECT date FROM calendar UNION SELECT date FROM bars ORDER BY 1")]
            drop = off_session_days(days)
            if drop is None:
                raise ValueError("the Shanghai exchange's calendar is not available here; "
                                 "nothing can be checked against it")
            if not drop:
                return []
            with transaction(con):
                for table in _DAY_TABLES:
                    con.executemany(f"DELETE FROM {table} WHERE date = ?", [(d,) for d in drop])
                con.executemany("DELETE FROM calendar WHERE date = ?", [(d,) for d in drop])
                _refresh_calendar(con)
            checkpoint(con)
            return drop
    with sole_writer(db, "drop days from"):
        return with_store_closed(db, write)


def _import_new(kind, paths, db, codec):
    """Import into a new store at ``db``: built aside and moved into place only when complete.

    -> the number of rows, or None when another process created ``db`` first."""
    tmp = _tmp_name(db)
    try:
        write_new(tmp, {}, {"origin": "imported", "calendar": "bars"})
        n = _import_into(tmp, kind, paths, codec, name=db, checkpoint_first=True)
        return n if publish_new(tmp, db) else None
    finally:
        discard(tmp)


def _import_into(db, kind, paths, codec, name=None, checkpoint_first=False):
    with writer(db, db if name is None else name) as con:
        n = _import(con, kind, paths, codec)
        if checkpoint_first:            # all in the file itself before it moves: its log keeps its old name
            checkpoint(con)
        return n


def _read_raw(con, p, codec):
    """Load the file ``p`` into the temporary table _raw, its rows numbered."""
    con.execute("DROP TABLE IF EXISTS _raw")
    sql = f"CREATE TEMP TABLE _raw AS SELECT row_number() OVER () AS _row, * FROM {_reader(p)}"
    if codec is not None and _is_csv(p):
        with _own_folder() as folder:
            copy = _as_utf8(p, codec, folder)
            try:
                with _literal_name(copy) as name:
                    con.execute(sql, [name])
            except duckdb.Error as exc:
                raise _unreadable(p, copy, exc) from None
        return
    try:
        with _literal_name(p) as name:
            con.execute(sql, [name])
    except duckdb.Error as exc:
        line = _first_non_utf8_line(p) if _is_csv(p) else None
        if line is not None:
            raise ValueError(f"{p}: line {line} is not UTF-8 text; name the file's encoding "
                             f"(--encoding on the command line, encoding= in Python; for example gbk)") from None
        raise _unreadable(p, p, exc) from None


def _unreadable(p, read, exc):
    """The refusal of the file ``p`` (as the file ``read``, in UTF-8) that DuckDB's reader refused
    with ``exc``: where a CSV file's carriage return that ends no line is why, that line, and the
    way to write it; else DuckDB's reason."""
    line = _bare_return_line(read) if _is_csv(p) else None
    if line is not None:
        return ValueError(f"{p}: line {line} holds a carriage return that ends no line, which CSV reads as the end "
                          f"of one (pandas writes a cell's carriage return so); quote the cell, as "
                          f"df.to_csv(path, index=False, quoting=csv.QUOTE_NONNUMERIC) does, or remove it")
    return ValueError(f"{p}: cannot be read: {str(exc).splitlines()[0]}")


def _bare_return_line(path):
    """Number of the first line of the CSV file ``path`` (lines ending in a newline) that holds a
    carriage return outside quotes before its end (None for none)."""
    with _open_bytes(path) as raw:
        for n, line in enumerate(raw, 1):
            body = line.removesuffix(b"\n").removesuffix(b"\r")
            at = body.find(b"\r")
            if line.endswith(b"\n") and at >= 0 and body.count(b'"', 0, at) % 2 == 0:
                return n
    return None


def _import(con, kind, paths, codec=None):
    cols, key = KINDS[kind]
    present_cols = None
    con.execute("DROP TABLE IF EXISTS _stage")
    for k, p in enumerate(paths):
        between_steps()
        _read_raw(con, p, codec)
        described = con.fetchall("DESCRIBE _raw")
        header = [r[0] for r in described][1:]
        unknown = [h for h in header if h not in cols]
        if unknown:
            raise ValueError(f"{p}: column {unknown[0]!r} is not a {kind} column; expected: {', '.join(cols)}")
        missing = [c for c, (_, req) in cols.items() if req and c not in header]
        if missing:
            raise ValueError(f"{p}: required column {missing[0]!r} is missing")
        duck_types = {r[0]: r[1] for r in described}
        dated = {c: duck_types[c] for c in header if cols[c][0] in _DATE_TYPES}
        duck_types.update(dict.fromkeys(_read_dates_as_written(con, p, dated), "VARCHAR"))
        for c in header:
            between_steps()
            typ, req = cols[c]
            number = duck_types[c].startswith(_NUMBER_TYPES)
            # Parquet dates and numbers are read back as text; a column of another kind in a
            # numeric place (booleans, times) too, so that it is refused as such text is
            if typ not in _NUMERIC or not (number or duck_types[c] == "VARCHAR"):
                con.execute(f"ALTER TABLE _raw ALTER {_q(c)} TYPE VARCHAR USING {_as_text(c, duck_types[c])}")
            if req and typ != "listdate":
                row = _first(con, f"SELECT _row FROM _raw WHERE {_blank(c, typ)} ORDER BY _row LIMIT 1")
                if row:
                    raise ValueError(f"{p}: row {row[0]}, column {c!r}: a value is required")
            row = _first(con, f"SELECT _row, {_q(c)} FROM _raw WHERE {_bad(c, typ)} ORDER BY _row LIMIT 1")
            if row:
                why = _no_date(row[1], typ) if typ in _DATE_TYPES else ""
                raise ValueError(f"{p}: row {row[0]}, column {c!r}: {row[1]!r} is not {_TYPE_DESC[typ]}{why}")
        sel = [f"{k} AS _file", "_row"]
        for c, (typ, _) in cols.items():
            sel.append(f"{_parsed(c, typ)} AS {_q(c)}" if c in header
                       else f"CAST(NULL AS {_SQL_TYPE.get(typ, 'VARCHAR')}) AS {_q(c)}")
        if k == 0:
            con.execute(f"CREATE TEMP TABLE _stage AS SELECT {', '.join(sel)} FROM _raw")
        else:
            con.execute(f"INSERT INTO _stage SELECT {', '.join(sel)} FROM _raw")
        present_cols = set(header) if present_cols is None else present_cols | set(header)
    con.execute("DROP TABLE IF EXISTS _raw")
    if kind == "instruments":
        _keep_known(con, paths)
    _check_rows(con, kind, paths, key, codec)
    with transaction(con):
        n = _write(con, kind, present_cols)
        _refresh_calendar(con)
        _opens(con, paths)
    con.execute("DROP TABLE IF EXISTS _stage")
    return n


def _keep_known(con, paths):
    """An empty (or absent) listed_date or de_listed_date in the staged instruments: what the store
    holds for a known stock, as an empty symbol keeps its symbol; for one new to the store, not yet
    listed and still listed. A de-listing kept must come after the listing written."""
    con.execute("UPDATE _stage SET listed_date = i.listed_date FROM instruments i "
                "WHERE _stage.listed_date IS NULL AND i.order_book_id = _stage.order_book_id")
    con.execute(f"UPDATE _stage SET listed_date = '{NOT_LISTED}' WHERE listed_date IS NULL")
    _where(con, paths, "SELECT s._file, s._row, i.de_listed_date, s.listed_date FROM _stage s JOIN instruments i "
                       "USING (order_book_id) WHERE s.de_listed_date IS NULL AND i.de_listed_date <> '0000-00-00' "
                       "AND i.de_listed_date <= s.listed_date ORDER BY s._file, s._row LIMIT 1",
           "column 'de_listed_date': empty, so the store's de-listing {0} is kept, which is not after listed_date "
           "{1}; write the stock's de-listing (0000-00-00 for a stock still listed)")
    con.execute("UPDATE _stage SET de_listed_date = i.de_listed_date FROM instruments i "
                "WHERE _stage.de_listed_date IS NULL AND i.order_book_id = _stage.order_book_id")
    con.execute("UPDATE _stage SET de_listed_date = '0000-00-00' WHERE de_listed_date IS NULL")


# A date text in a form read but for its year: a sign, five digits or more, or 0000 (a Parquet
# file's date of such a year comes here as ISO 8601 writes it, see _as_text)
_YEAR_OF_FORM = re.compile(r"(-?[0-9]{4,})[-/][0-9]{1,2}[-/][0-9]{1,2}(?:[T ].*)?|(0000)[0-9]{4}")


def _no_date(text, typ):
    """Why the text ``text`` of a date column of the type ``typ`` is no date, with what to write
    instead ('' where the day written is simply none, such as 2020-13-02)."""
    if typ == "listdate" and strip_space(text) == "0000-00-00":
        return (f": it is a de-listing's 'not de-listed', not a listing date; write {NOT_LISTED} or leave it "
                f"empty for a stock not yet listed")
    year = _YEAR_OF_FORM.fullmatch(strip_space(text))
    if year and not 1 <= int(year[1] or year[2]) <= 9999:
        return f": its year {int(year[1] or year[2])} lies outside the years 1 to 9999"
    if _split(text) is not None:
        return _unread_zone(text)
    return "" if is_date_form(text) else ": " + unread_form(text)


def _opens(con, paths):
    """Refuse rows after which the store would not open: its catalogues are read as an open reads
    them, before the rows are committed, so an import that succeeds leaves a store that opens."""
    try:
        read_catalogues(types.SimpleNamespace(), con)
    except (duckdb.Error, ValueError, OverflowError) as exc:
        raise ValueError(f"{', '.join(map(str, paths))}: not imported: the store would not open with these rows "
                         f"({str(exc).splitlines()[0]})") from None


def _first(con, sql, params=()):
    return con.fetchone(sql, list(params))


def _where(con, paths, sql, message):
    row = _first(con, sql)
    if row:
        f, r = row[0], row[1]
        raise ValueError(f"{paths[f]}: row {r}: " + message.format(*row[2:]))


def _check_rows(con, kind, paths, key, codec=None):
    _duplicate(con, kind, paths, key, codec)
    if kind == "bars":
        _where(con, paths, "SELECT _file, _row, high, greatest(open, close) FROM _stage "
                           "WHERE high < greatest(open, close) ORDER BY _file, _row LIMIT 1",
               "column 'high': {0} is below max(open, close) = {1}")
        _where(con, paths, "SELECT _file, _row, low, least(open, close) FROM _stage "
                           "WHERE low > least(open, close) ORDER BY _file, _row LIMIT 1",
               "column 'low': {0} is above min(open, close) = {1}")
    if kind == "instruments":
        _where(con, paths, "SELECT _file, _row, de_listed_date, listed_date FROM _stage "
                           "WHERE de_listed_date IS NOT NULL AND de_listed_date NOT IN ('0000-00-00') "
                           "AND de_listed_date <= listed_date ORDER BY _file, _row LIMIT 1",
               "column 'de_listed_date': {0} is not after listed_date {1}")
        return
    if kind == "calendar":
        row = _first(con, "SELECT min(b.date) FROM bars b WHERE b.date NOT IN (SELECT date FROM _stage)")
        if row and row[0] is not None:
            raise ValueError(f"{paths[0]}: the store has bars on {row[0]}, which this calendar lacks")
        return
    has_calendar = _first(con, "SELECT count(*) FROM calendar")[0] > 0
    derived = kind == "bars" and (_calendar_follows_bars(con) or not has_calendar)
    if derived:                         # the bars extend the exchange's calendar: they must fall on it
        _check_sessions(con, paths, codec)
    elif kind in ("bars", "styles", "st_days", "suspended_days") and has_calendar:
        _off_calendar(con, paths, codec, "calendar", "the store's calendar", "",
                      lambda day: _first(con, "SELECT count(*) FROM calendar WHERE date = ?", [day])[0] > 0)
    # instruments referred to must be in the store
    for col in [c for c in ("order_book_id", "index") if c in KINDS[kind][0]]:
        _where(con, paths, f"SELECT _file, _row, s.{_q(col)} FROM _stage s "
                           f"LEFT JOIN instruments i ON i.order_book_id = s.{_q(col)} "
                           f"WHERE i.iid IS NULL ORDER BY _file, _row LIMIT 1",
               f"column {col!r}: {{0}} is not in the store's instruments (import instruments first)")
    if kind == "index_members":
        _where(con, paths, "SELECT _file, _row, s.\"index\" FROM _stage s JOIN instruments i "
                           "ON i.order_book_id = s.\"index\" WHERE i.type <> 'INDX' ORDER BY _file, _row LIMIT 1",
               "column 'index': {0} is not an index (type INDX)")
    if kind == "fundamentals":
        # a report period decades from its announcement is a typing slip, not a report
        _where(con, paths, "SELECT _file, _row, report_date, date FROM _stage WHERE report_date > date + INTERVAL 10 YEAR "
                           "OR report_date < date - INTERVAL 10 YEAR ORDER BY _file, _row LIMIT 1",
               "column 'report_date': {0} is more than ten years from the announcement date {1}")
        _where(con, paths, "SELECT _file, _row, s.field FROM _stage s JOIN fields f ON f.name = s.field "
                           "WHERE f.kind <> 'pit' ORDER BY _file, _row LIMIT 1",
               "column 'field': {0} is served from the store's daily valuation table")
        _where(con, paths, "SELECT _file, _row, field FROM _stage WHERE field IN ('open', 'close', 'high', 'low', "
                           "'volume', 'total_turnover', 'num_trades', 'limit_up', 'limit_down') "
                           "ORDER BY _file, _row LIMIT 1",
               "column 'field': {0} is a bar field; import it with the bars")


def _duplicate(con, kind, paths, key, codec):
    """Refuse the first row whose key an earlier row holds, naming both rows and their files. A
    zoned value of a date of the key that the rule moved off the date written (a time with a
    zone stands on the date of its Shanghai time) is named as such, with its date written alone
    as the way to keep the row on that date."""
    keys = ", ".join(f"coalesce(CAST({_q(k)} AS VARCHAR), '')" for k in key)
    whole = f"PARTITION BY {', '.join(_q(k) for k in key)} ORDER BY _file, _row"
    row = _first(con, f"SELECT _file, _row, k, f1, r1 FROM (SELECT _file, _row, concat_ws(' / ', {keys}) AS k, "
                      f"row_number() OVER ({whole}) AS n, first_value(_file) OVER ({whole}) AS f1, "
                      f"first_value(_row) OVER ({whole}) AS r1 FROM _stage) WHERE n > 1 "
                      f"ORDER BY _file, _row LIMIT 1")
    if not row:
        return
    f, r, k, f1, r1 = row
    told = f"{paths[f]}: row {r}: duplicate key {k}, " + (
        f"also on row {r1} of the same file" if f1 == f else f"also on {paths[f1]}: row {r1}")
    dates = [c for c in key if KINDS[kind][0][c][0] in _DATE_TYPES]
    moved = [(file, at, _moved_value(con, paths[file], codec, file, at, dates))
             for file, at in ((f1, r1), (f, r)) if dates]
    moved = [(file, at, m) for file, at, m in moved if m]
    # the way out of a moved value alone, or of every moved value of its column at once
    together = _moved_duplicates(con, paths, codec, key, moved[0][2][0]) if moved else ""
    for file, at, (_, why, alone) in moved:
        told += f"; {'' if file == f else f'{paths[file]}: '}row {at}, {why}" + (
            "" if together else f"; for a row of the date written, write the date alone: {alone}")
    raise ValueError(told + together)


def _moved_duplicates(con, paths, codec, key, col):
    """Where more zoned values of the date column ``col`` of the key ``key`` than one stand on
    another date than the one written: how many, every row among them whose key another row holds,
    and the way out for all at once ('' for one alone, whose own way out is told). Written alone
    one by one, each could fall on the day of another still moved: a refusal a round."""
    try:
        moved, zoned, files = _moved(con, paths, codec, col)
        if moved < 2:
            return ""
        keys = ", ".join(_q(k) for k in key)
        rows = con.fetchall(f"SELECT _file, list(_row ORDER BY _row) FROM (SELECT _file, _row, count(*) OVER "
                            f"(PARTITION BY {keys}) AS n FROM _stage) s SEMI JOIN _moved_rows m USING (_file, _row) "
                            f"WHERE n > 1 GROUP BY _file ORDER BY _file")
    finally:
        con.execute("DROP TABLE IF EXISTS _moved_rows")
    named = "; ".join(f"{paths[f]}: {_row_span(rs)}" for f, rs in rows)
    count = sum(len(rs) for _, rs in rows)
    where = str(files[0]) if len(files) == 1 else "each of " + ", ".join(map(str, files))
    return (f"; {moved} of the {zoned} zoned values of the column {col!r} in the files imported stand on another "
            f"date than the one written, {count} of them on the key of another row ({named}): for rows of the "
            f"dates written, write the column's dates alone in {where}")


def _row_span(rows):
    """The row numbers ``rows`` (ascending) as ranges: rows 1-4, 7."""
    spans = []
    for r in rows:
        if spans and r == spans[-1][1] + 1:
            spans[-1][1] = r
        else:
            spans.append([r, r])
    text = ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in spans)
    return ("row " if len(rows) == 1 else "rows ") + text


def _moved_value(con, path, codec, f, row, columns):
    """The column of ``columns`` (dates) whose zoned value on the row ``row`` of the file ``path``
    (number ``f``) the rule moved off the date written, what moved it and the date written; None
    for none moved."""
    _read_raw(con, path, codec)
    try:
        for c in columns:
            text, when = written_value(con, path, c, row)
            if when is None or when == when.normalize():        # a midnight of its own zone is its date
                continue
            day = _first(con, f"SELECT CAST({_q(c)} AS VARCHAR) FROM _stage WHERE _file = ? AND _row = ?",
                         [f, row])[0]
            if str(when.date()) != day:
                shanghai = when.tz_convert(MARKET_TZ).strftime("%Y-%m-%d %H:%M:%S")
                return c, (f"column {c!r}: {text!r} is a zoned value the rule moved onto {day}: it is {shanghai} in "
                           f"Shanghai (a time with a zone stands on the date of its Shanghai time)"), when.date()
        return None
    finally:
        con.execute("DROP TABLE IF EXISTS _raw")


def _iid_join(col="order_book_id", alias="i"):
    return f"JOIN instruments {alias} ON {alias}.order_book_id = s.{_q(col)}"


def _write(con, kind, present):
    n = _first(con, "SELECT count(*) FROM _stage")[0]
    if kind == "instruments":
        con.execute("""
            UPDATE instruments SET
              symbol = coalesce(s.symbol, instruments.symbol),
              type = s.type, listed_date = s.listed_date, de_listed_date = s.de_listed_date,
              exchange = coalesce(s.exchange, split_part(s.order_book_id, '.', 2)),
              board_type = coalesce(s.board_type, instruments.board_type)
            FROM _stage s WHERE instruments.order_book_id = s.order_book_id""")
        con.execute("""
            INSERT INTO instruments
            SELECT (SELECT coalesce(max(iid), -1) FROM instruments) + row_number() OVER (ORDER BY s.order_book_id),
                   s.order_book_id, coalesce(s.symbol, s.order_book_id), s.type,
                   coalesce(s.exchange, split_part(s.order_book_id, '.', 2)), coalesce(s.board_type, ''),
                   s.listed_date, s.de_listed_date
            FROM _stage s WHERE s.order_book_id NOT IN (SELECT order_book_id FROM instruments)""")
        _renumber(con)
        return n
    if kind == "calendar":
        con.execute("DELETE FROM calendar")
        con.execute("INSERT INTO calendar SELECT date, TRUE FROM _stage ORDER BY date")
        con.execute("DELETE FROM meta WHERE key = 'calendar'")
        con.execute("INSERT INTO meta VALUES ('calendar', 'imported')")
        return n
    if kind == "bars":
        con.execute("DELETE FROM bars USING _stage s, instruments i "
                    "WHERE i.order_book_id = s.order_book_id AND bars.iid = i.iid AND bars.date = s.date")
        con.execute(f"INSERT INTO bars SELECT i.iid, s.date, s.open, s.high, s.low, s.close, s.limit_up, s.limit_down, "
                    f"s.volume, s.total_turnover, s.num_trades FROM _stage s {_iid_join()} ORDER BY i.iid, s.date")
        return n
    if kind == "adj_factors":
        con.execute("DELETE FROM adj_factors USING _stage s, instruments i "
                    "WHERE i.order_book_id = s.order_book_id AND adj_factors.iid = i.iid "
                    "AND adj_factors.ex_date = s.ex_date")
        con.execute(f"INSERT INTO adj_factors SELECT i.iid, s.ex_date, s.factor FROM _stage s {_iid_join()}")
        return n
    if kind in ("fundamentals", "factors"):
        if kind == "factors":
            con.execute("ALTER TABLE _stage ADD COLUMN report_date DATE")
        con.execute("UPDATE _stage SET report_date = coalesce(report_date, date)")
        con.execute("""
            INSERT INTO fields
            SELECT (SELECT coalesce(max(field_id), 0) FROM fields) + row_number() OVER (ORDER BY field), field, 'pit'
            FROM (SELECT DISTINCT field FROM _stage WHERE field NOT IN (SELECT name FROM fields))""")
        con.execute("DELETE FROM fundamentals USING _stage s, instruments i, fields f "
                    "WHERE i.order_book_id = s.order_book_id AND f.name = s.field AND fundamentals.iid = i.iid "
                    "AND fundamentals.field_id = f.field_id AND fundamentals.date = s.date "
                    "AND fundamentals.report_date = s.report_date")
        con.execute(f"INSERT INTO fundamentals SELECT f.field_id, i.iid, s.date, s.report_date, "
                    f"coalesce(s.value, 'NaN'::DOUBLE) FROM _stage s {_iid_join()} JOIN fields f ON f.name = s.field "
                    f"ORDER BY f.field_id, i.iid, s.date, s.report_date")
        return n
    if kind == "index_members":
        # a (index, date) record is the whole membership from that date on: replace it
        con.execute("DELETE FROM index_members USING _stage s, instruments x "
                    "WHERE x.order_book_id = s.\"index\" AND index_members.index_iid = x.iid "
                    "AND index_members.date = s.date")
        con.execute(f"INSERT INTO index_members SELECT x.iid, s.date, i.iid FROM _stage s {_iid_join()} "
                    f"JOIN instruments x ON x.order_book_id = s.\"index\" ORDER BY x.iid, s.date, i.iid")
        return n
    if kind == "industry":
        con.execute("UPDATE _stage SET version = coalesce(version, 0)")
        con.execute("DELETE FROM industry USING _stage s, instruments i "
                    "WHERE i.order_book_id = s.order_book_id AND industry.iid = i.iid AND industry.source = s.source "
                    "AND industry.version = s.version AND industry.start_date = s.start_date")
        con.execute(f"INSERT INTO industry SELECT s.source, s.version, i.iid, s.start_date, s.first_industry_name "
                    f"FROM _stage s {_iid_join()}")
        return n
    if kind in ("st_days", "suspended_days"):
        con.execute(f"DELETE FROM {kind} USING _stage s, instruments i "
                    f"WHERE i.order_book_id = s.order_book_id AND {kind}.iid = i.iid AND {kind}.date = s.date")
        con.execute(f"INSERT INTO {kind} SELECT i.iid, s.date FROM _stage s {_iid_join()} ORDER BY i.iid, s.date")
        return n
    if kind == "styles":
        con.execute("DELETE FROM style_exposure USING _stage s, instruments i "
                    "WHERE i.order_book_id = s.order_book_id AND style_exposure.iid = i.iid "
                    "AND style_exposure.date = s.date")
        sel = ", ".join(f"s.{_q(c)}" for c in F.STYLE_FACTORS)
        con.execute(f"INSERT INTO style_exposure SELECT i.iid, s.date, {sel} FROM _stage s {_iid_join()} "
                    f"ORDER BY i.iid, s.date")
        return n
    raise AssertionError(kind)


_IID_TABLES = {"bars": ["iid"], "adj_factors": ["iid"], "fundamentals": ["iid"], "valuation": ["iid"],
               "index_members": ["index_iid", "iid"], "industry": ["iid"], "st_days": ["iid"],
               "suspended_days": ["iid"], "style_exposure": ["iid"]}


def _renumber(con):
    """Keep iids in order_book_id order (the client relies on it for sorted answers)."""
    con.execute("CREATE OR REPLACE TEMP TABLE _map AS SELECT iid AS old, "
                "CAST(row_number() OVER (ORDER BY order_book_id) - 1 AS INTEGER) AS new FROM instruments")
    if _first(con, "SELECT count(*) FROM _map WHERE old <> new")[0] == 0:
        return
    # shift first so old and new numbers never collide mid-update
    off = _first(con, "SELECT coalesce(max(old), 0) + 1 FROM _map")[0]
    con.execute("UPDATE instruments SET iid = m.new + ? FROM _map m WHERE instruments.iid = m.old", [off])
    con.execute("UPDATE instruments SET iid = iid - ?", [off])
    for table, cols in _IID_TABLES.items():
        for c in cols:
            con.execute(f"UPDATE {table} SET {c} = m.new FROM _map m WHERE {table}.{c} = m.old")


def _calendar_follows_bars(con):
    """True while no calendar was imported into a store created by import: the calendar is then
    derived from all the bars (stores of older releases keep the calendar they have)."""
    row = _first(con, "SELECT value FROM meta WHERE key = 'calendar'")
    return row is not None and row[0] == "bars"


def _refresh_calendar(con):
    """Derive the calendar from the exchange when none was imported, mark published dates (those
    up to the last bar) and record the span in meta."""
    last_bar = _first(con, "SELECT max(date), min(date) FROM bars")
    if _calendar_follows_bars(con):
        con.execute("DELETE FROM calendar")
    if _first(con, "SELECT count(*) FROM calendar")[0] == 0 and last_bar[0] is not None:
        dates = _exchange_sessions(last_bar[1], last_bar[0])
        if dates is not None:
            bar_days = {r[0] for r in con.fetchall("SELECT DISTINCT date FROM bars")}
            # new bars are refused off the sessions; only a store an older release filled with
            # such bars keeps its bars' own dates, so that its data stay where they were
            if not bar_days <= set(dates):
                dates = None
        if dates is None:
            con.execute("INSERT INTO calendar SELECT DISTINCT date, TRUE FROM bars ORDER BY date")
        else:
            con.executemany("INSERT INTO calendar VALUES (?, TRUE)", [(d,) for d in dates])
    if last_bar[0] is not None:
        con.execute("UPDATE calendar SET published = (date <= ?)", [last_bar[0]])
    else:
        con.execute("UPDATE calendar SET published = TRUE")
    span = _first(con, "SELECT min(date), max(date) FROM calendar WHERE published")
    for k, v in (("start", span[0]), ("end", span[1]), ("published_through", span[1])):
        con.execute("DELETE FROM meta WHERE key = ?", [k])
        if v is not None:
            con.execute("INSERT INTO meta VALUES (?, ?)", [k, str(v)])


def _check_sessions(con, paths, codec=None):
    """Refuse a staged bar whose date is not a session of the Shanghai exchange.

    One bar on another day would otherwise enter the calendar and every frame built on it."""
    span = _first(con, "SELECT min(date), max(date) FROM _stage")
    if span[0] is None:
        return
    cal = _exchange_calendar()
    if cal is None:
        row = _first(con, "SELECT _file, _row, date FROM _stage ORDER BY _file, _row LIMIT 1")
        raise ValueError(f"{paths[row[0]]}: row {row[1]}: column 'date': {row[2]} cannot be checked against the "
                         f"Shanghai exchange's calendar, which is not available here; {_IMPORT_CALENDAR}")
    lo, hi = cal.first_session.date(), cal.last_session.date()
    _where(con, paths, f"SELECT _file, _row, date FROM _stage WHERE date < DATE '{lo}' OR date > DATE '{hi}' "
                       "ORDER BY _file, _row LIMIT 1",
           "column 'date': {0} lies outside the Shanghai exchange's calendar "
           f"({lo} to {hi}); {_IMPORT_CALENDAR}")
    import pandas as pd

    sessions = pd.DataFrame({"date": pd.to_datetime(_exchange_sessions(span[0], span[1]) or [])})
    con.register("_sessions_frame", sessions)
    con.execute("CREATE OR REPLACE TEMP TABLE _sessions AS SELECT CAST(date AS DATE) AS date FROM _sessions_frame")
    con.unregister("_sessions_frame")
    _off_calendar(con, paths, codec, "_sessions", "the Shanghai exchange's calendar", "; " + _IMPORT_CALENDAR,
                  lambda day: day in (_exchange_sessions(day, day) or []))
    con.execute("DROP TABLE _sessions")


def _off_calendar(con, paths, codec, days, calendar, way_out, trading):
    """Refuse the first staged row whose date is not in the table ``days`` (``date``), the trading
    dates of ``calendar`` (as the message names it; ``trading(date)`` tells whether a date is one
    of them); ``way_out`` ends the message.

    A time with a zone (other than a midnight of that zone, which is its date) is named as written,
    with its Shanghai time; where its own date is another, a trading date, the way out is to write
    that date alone, and with it every date of the column, in every file of the import, whose zoned
    value stands on another date than the one written: one written alone among them could fall on
    another's day."""
    row = _first(con, f"SELECT _file, _row, date FROM _stage WHERE date NOT IN (SELECT date FROM {days}) "
                      f"ORDER BY _file, _row LIMIT 1")
    if not row:
        return
    f, r, day = row
    told = f"{day} is not a trading date of {calendar}"
    _read_raw(con, paths[f], codec)          # the value as the file holds it
    try:
        text, when = written_value(con, paths[f], "date", r)
    finally:
        con.execute("DROP TABLE IF EXISTS _raw")
    if when is not None and when != when.normalize():       # a midnight of its own zone is its date
        shanghai = when.tz_convert(MARKET_TZ).strftime("%Y-%m-%d %H:%M:%S")
        told = (f"{text!r} is {shanghai} in Shanghai, and {told} (a time with a zone stands on the date of "
                f"its Shanghai time)")
        if when.date() != day and trading(when.date()):
            way_out = f"; for a bar of {when.date()}, write the date alone: {when.date()}"
            moved, zoned, files = _moved(con, paths, codec, "date")
            if moved > 1 and files == [paths[f]]:
                way_out = (f"; {moved} of the column's {zoned} zoned values stand on another date than the "
                           f"one written, this one among them: for bars of the dates written, write the "
                           f"column's dates alone (this one: {when.date()})")
            elif moved > 1:         # written alone in one file, they could fall on another's moved day
                way_out = (f"; {moved} of the {zoned} zoned values of the column in the files imported stand on "
                           f"another date than the one written, this one among them: for bars of the dates "
                           f"written, write the column's dates alone in each of {', '.join(map(str, files))} "
                           f"(this one: {when.date()})")
    raise ValueError(f"{paths[f]}: row {r}: column 'date': {told}{way_out}")


def _moved(con, paths, codec, col):
    """How many zoned values of the date column ``col`` of the files ``paths`` (staged in _stage)
    stand on another date than the one written, how many zoned values they hold, and the files (the
    first of each, in order) that hold the ones moved; the rows of those moved are left in the
    temporary table _moved_rows (``_file``, ``_row``)."""
    moved = zoned = 0
    files = []
    con.execute("CREATE OR REPLACE TEMP TABLE _moved_rows (_file INTEGER, _row BIGINT)")
    for f, path in enumerate(paths):
        between_steps()
        _read_raw(con, path, codec)
        try:
            written_days(con, path, col)
            con.execute(f"INSERT INTO _moved_rows SELECT s._file, s._row FROM _written_days w JOIN _stage s "
                        f"ON s._file = ? AND s._row = w._row WHERE w.day <> s.{_q(col)}", [f])
            m, z = _first(con, "SELECT (SELECT count(*) FROM _moved_rows WHERE _file = ?), count(*) "
                               "FROM _written_days", [f])
        finally:
            con.execute("DROP TABLE IF EXISTS _written_days")
            con.execute("DROP TABLE IF EXISTS _raw")
        moved, zoned = moved + m, zoned + z
        if m and path not in files:
            files.append(path)
    return moved, zoned, files


_IMPORT_CALENDAR = ("import a calendar holding it first (korvane import calendar FILE), "
                    "and the bars are checked against that calendar instead")


@functools.lru_cache(maxsize=1)
def _exchange_calendar():
    """The Shanghai exchange's calendar over every year it knows (None when it cannot be loaded)."""
    import warnings

    try:
        # (building it imports modules on the way: a forked child whose parent had one in flight
        # is refused by name, not left waiting for it)
        xc = load("exchange_calendars")
        refuse_inherited_imports("exchange_calendars")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            cls = type(xc.get_calendar("XSHG"))
            return xc.get_calendar("XSHG", start=cls.bound_min())
    except KorvaneError:
        raise
    except Exception:  # noqa: BLE001 - a broken or missing calendar package
        return None


def _exchange_sessions(first, last):
    """The Shanghai sessions from ``first`` to a year after ``last`` (None outside its range)."""
    import warnings

    import pandas as pd

    cal = _exchange_calendar()
    if cal is None:
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        lo, hi = cal.first_session, cal.last_session
        f, l = pd.Timestamp(first), pd.Timestamp(last)
        if f < lo or l > hi:
            return None
        s = cal.sessions_in_range(f, min(l + pd.Timedelta(days=366), hi)).tz_localize(None)
    return [d.date() for d in s]
