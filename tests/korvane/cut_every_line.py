"""Cut one of korvane's roads with a KeyboardInterrupt at the first run of each line of korvane's
own files that the road runs (a trace hook on the main thread, where a signal handler would
raise), once per line, and say what each cut left behind. Run as a script:

    python cut_every_line.py FOLDER ROAD

FOLDER holds the stores a.duckdb and b.duckdb and a bars file bars.csv; a.duckdb is selected
before each cut. Prints one line of JSON: the number of lines cut and the cuts that left
something wrong, each with what was wrong while the exception was kept and after it was dropped.
"""
import atexit
import dis
import gc
import json
import os
import sys
import threading
import time
from pathlib import Path

import duckdb

import korvane
from korvane import _interrupt, _runner, _store
from korvane._store import Store

folder, road = sys.argv[1], sys.argv[2]
A, B = (os.path.join(folder, name) for name in ("a.duckdb", "b.duckdb"))
BARS = os.path.join(folder, "bars.csv")
PACKAGE = os.path.dirname(korvane.__file__) + os.sep
SPAN = ("2020-01-01", "2020-01-10")

held = None                     # a store the road opened itself (the Store road)
reader = None                   # the thread reading while the exit runs (the exit road)


def read():
    return korvane.get_trading_dates(*SPAN)


def long_read(store):
    try:
        store.query("SELECT sum(i) AS s FROM range(100000000000) t(i)")
    except Exception:  # noqa: BLE001 - interrupted by the exit
        pass


def prepare():
    """Before each run: a.duckdb selected and answering; what the road needs besides."""
    global held, reader
    held = None
    _interrupt._exiting = False
    selected = _store._store
    if selected is None or selected._closed or selected.path != Path(A) or road == "exit":
        korvane.init(A)
    read()
    if road == "first call":
        _runner._start_over_in_child()          # as in a new process: no helper serves yet
    if road == "exit":
        held = Store(B)                          # a store beside the selected one, and a read in flight
        reader = threading.Thread(target=long_read, args=(_store.get_store(),), daemon=True)
        reader.start()
        while not any(c is not None for c in list(_interrupt._in_flight.values())):
            time.sleep(0.001)
        atexit._clear()
        _store.register_exit()


def go():
    """The road."""
    global held
    if road == "switch":
        korvane.init(B)
    elif road == "store":
        held = Store(B)
        held.close()
    elif road == "import into the selected store":
        korvane.import_files("bars", BARS, A)
    elif road == "import into another store":
        korvane.import_files("bars", BARS, B)
    elif road == "first call":
        read()
    elif road == "exit":
        # as the interpreter runs its exit hooks: each one's exception is reported, the next runs
        reported = []
        sys.unraisablehook = lambda report: reported.append(report.exc_value)
        try:
            atexit._run_exitfuncs()
        finally:
            sys.unraisablehook = sys.__unraisablehook__
        if reported:
            raise reported[0]


def writable(path):
    """Why this process cannot open ``path`` for writing; None when it can."""
    try:
        con = duckdb.connect(path)
    except duckdb.Error as exc:
        return str(exc).splitlines()[0]
    con.close()
    return None


def wrong():
    """What is wrong now: a store not selected that this process cannot write, or a selected
    store that neither answers nor names korvane.init."""
    if held is not None and not held._closed:
        held.close()            # the cut came before the store's close began: its caller closes it
    found = []
    selected = _store._store
    if road == "exit":
        # everything closed, the read in flight stopped; nothing selected answers any more
        found += [f"{c!r} open after the exit" for c in _interrupt._connections if c._state != _interrupt.CLOSED]
        selected = None
    for path in (A, B):
        if selected is not None and selected.path == Path(path):
            try:
                read()
            except Exception as exc:  # noqa: BLE001
                if "korvane.init" not in str(exc):
                    found.append(f"the selected {os.path.basename(path)}: {exc}")
        elif (why := writable(path)) is not None:
            found.append(f"{os.path.basename(path)} cannot be written: {why}")
    return found


def strays():
    """Connections open that no store owns (a cursor belongs to its connection)."""
    owned = set()
    for store in (_store._store, held):
        if store is not None:
            owned |= {id(c) for c in (store._con, *store._cursors.values()) if c is not None}
    return [c for c in _interrupt._connections
            if c._state != _interrupt.CLOSED and id(c if c._parent is None else c._parent) not in owned]


NOP = dis.opmap["NOP"]


class Cut:
    """A trace hook that raises KeyboardInterrupt at the first run of the line ``at`` of
    korvane's files, and notes every line run.

    A line that begins with a NOP (a bare ``try:``) is cut at the next line run instead: no
    signal handler can run at a NOP, and an exception raised there by a trace hook skips the
    handlers around it (the ``with`` or ``try`` it stands in), which no signal can."""

    def __init__(self, at=None):
        self.at, self.seen, self.raised, self.due = at, set(), False, False

    def calls(self, frame, event, arg):
        return self.lines if frame.f_code.co_filename.startswith(PACKAGE) else None

    def lines(self, frame, event, arg):
        if event == "line":
            line = (frame.f_code.co_filename[len(PACKAGE):], frame.f_lineno)
            if line not in self.seen:
                self.seen.add(line)
                self.due = self.due or line == self.at
            if self.due and frame.f_code.co_code[frame.f_lasti] != NOP:
                self.due, self.raised = False, True
                raise KeyboardInterrupt
        return self.lines


def run(at=None):
    cut = Cut(at)
    prepare()
    sys.settrace(cut.calls)
    try:
        go()
        got = None
    except BaseException as exc:  # noqa: BLE001 - judged below
        got = exc
    finally:
        sys.settrace(None)
    return cut, got


# First uses (imports, tables built once per process) run before the lines are listed
for _ in range(2):
    run()
cut, got = run()
assert got is None, got
lines = sorted(cut.seen)
failed = []
for line in lines:
    cut, got = run(line)
    kept = wrong()
    if cut.raised and type(got) is not KeyboardInterrupt:
        kept.append(f"raised {got!r}, not the KeyboardInterrupt")
    del got
    gc.collect()
    dropped = wrong()
    dropped += [f"{c!r} open, no store's" for c in strays()]
    if kept or dropped:
        failed.append({"line": "%s:%d" % line, "kept": kept, "dropped": dropped})
print(json.dumps({"lines": len(lines), "failed": failed}))
