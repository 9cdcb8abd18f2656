"""Ctrl-C during korvane's writes and reads of the main thread: the exception is KeyboardInterrupt,
or what the process's own SIGINT handler raised, as in Python code; an interrupted import leaves
the store as it was, and a read cut short leaves nothing half kept."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import korvane

# A store of 400 stocks over four years (about 390,000 bars) and a file of all its bars with other
# prices: imported whole, it changes every bar. `took` is how long that import takes, timed on a
# copy (the second time); the Ctrl-C then comes at `cut` of it.
SETUP = textwrap.dedent("""
    import shutil, signal, sys, threading, time
    import duckdb
    import korvane

    store, bars, how, cut = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])

    class Stop(Exception):
        pass

    def stop(*args):
        raise Stop

    if how == "handler":
        signal.signal(signal.SIGINT, stop)

    def ctrl_c(after):
        threading.Timer(after, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()

    def outcome(call):
        try:
            call()
            return "finished"
        except (KeyboardInterrupt, Stop) as exc:
            return type(exc).__name__
        except BaseException as exc:
            return repr(exc).replace(" ", "_")
""")

CUT = SETUP + textwrap.dedent("""
    def rows(path):
        con = duckdb.connect(path, read_only=True)
        try:
            return [con.execute(f"SELECT count(*), sum(hash(COLUMNS(*))) FROM {t}").fetchall()
                    for t in ("bars", "calendar", "meta", "instruments")]
        finally:
            con.close()

    copy = store + ".copy.duckdb"
    shutil.copy(store, copy)
    korvane.import_files("bars", bars, copy)        # the process's own first-use costs
    started = time.perf_counter()
    korvane.import_files("bars", bars, copy)
    took = time.perf_counter() - started
    changed = rows(copy) != rows(store)
    before = rows(store)
    ctrl_c(took * cut)
    got = outcome(lambda: CALL)
    outcome(lambda: time.sleep(took))       # where a signal after the import's end would land
    print(got, rows(store) == before, changed)
""")
IMPORT = CUT.replace("CALL", 'korvane.import_files("bars", bars, store)')


@pytest.fixture(scope="module")
def big_store(tmp_path_factory):
    """(store, bars file): the file holds every bar of the store, its prices 1 % higher."""
    import duckdb

    folder = tmp_path_factory.mktemp("interrupt")
    store = korvane.build_demo_store(folder / "big.duckdb", n_instruments=400, start="2019-01-01",
                                     end="2022-12-31", seed=3)
    bars = folder / "bars.parquet"
    con = duckdb.connect(str(store), read_only=True)
    try:
        con.execute(f"""COPY (SELECT i.order_book_id, b.date, b.open * 1.01 AS open, b.high * 1.01 AS high,
                                     b.low * 1.01 AS low, b.close * 1.01 AS close, b.volume
                              FROM bars b JOIN instruments i USING (iid)) TO '{bars}' (FORMAT parquet)""")
    finally:
        con.close()
    return store, bars


def run(script, *args):
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.split()


@pytest.mark.parametrize("how, raised", [("default", "KeyboardInterrupt"), ("handler", "Stop")])
@pytest.mark.parametrize("cut", [0.2, 0.4, 0.6])
def test_ctrl_c_during_an_import(big_store, tmp_path, cut, how, raised):
    store = tmp_path / "store.duckdb"
    shutil.copy(big_store[0], store)
    got, unchanged, changes = run(IMPORT, store, big_store[1], how, cut)
    assert changes == "True"          # the import, let run, changes the store
    assert (got, unchanged) == (raised, "True")


# A first read of a fresh store (it builds its in-memory tables) timed, then cut short at `cut` of
# that time in another fresh store; the same read afterwards gives the whole answer.
READ = SETUP + textwrap.dedent("""
    import pandas as pd
    read = {{
        "get_price": lambda: korvane.get_price(ids, "2019-01-01", "2022-12-31", fields=["open", "close", "volume"]),
        "get_factor": lambda: korvane.get_factor(ids, ["pe_ratio", "return_on_equity"], "2019-01-01", "2022-12-31"),
    }}["{read}"]
    korvane.init(store)
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    want = read()              # the process's own first-use costs, then a fresh store's
    korvane.init(store)
    started = time.perf_counter()
    read()
    took = time.perf_counter() - started
    korvane.init(store)
    ctrl_c(took * cut)
    got = outcome(read)
    outcome(lambda: time.sleep(took))
    again = read()
    print(got, want.equals(again), took)
""")


@pytest.mark.parametrize("how, raised", [("default", "KeyboardInterrupt"), ("handler", "Stop")])
@pytest.mark.parametrize("read", ["get_price", "get_factor"])
@pytest.mark.parametrize("cut", [0.2, 0.4])
def test_ctrl_c_during_a_read(big_store, read, cut, how, raised):
    out = run(READ.format(read=read), big_store[0], "-", how, cut)
    assert out[:2] == [raised, "True"], out      # last: how long the read takes


# The command line's import: one line and status 130, as a shell reports a command that Ctrl-C
# ended, and no traceback.
CLI = "import korvane.__main__\n" + CUT.replace("CALL", "sys.exit(korvane.__main__.main(['import', 'bars', bars, '--db', store]))")


def test_ctrl_c_ends_the_command_line_as_python_does(big_store, tmp_path):
    store = tmp_path / "store.duckdb"
    shutil.copy(big_store[0], store)
    done = subprocess.run([sys.executable, "-c", CLI, str(store), str(big_store[1]), "default", "0.5"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0
    assert done.stdout.split() == ["SystemExit(130)", "True", "True"]
    assert done.stderr == "korvane: interrupted\n"
