"""A Ctrl-C at any line of korvane strands no store. Each road is cut at the first run of each
line of korvane's files that it runs (cut_every_line.py, in a process of its own); after each cut,
with the exception kept and once it is dropped, a store not selected can be opened for writing
by this process, the selected store answers a read or its error names korvane.init, and nothing
stays open that no store owns."""
import json
import os
import subprocess
import sys

import duckdb
import pytest

import korvane

SCRIPT = os.path.join(os.path.dirname(__file__), "cut_every_line.py")


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cuts")
    for name in ("a", "b"):
        korvane.build_demo_store(folder / f"{name}.duckdb", n_instruments=20, start="2020-01-01",
                                 end="2020-06-30", seed=1)
    con = duckdb.connect(str(folder / "a.duckdb"), read_only=True)
    try:
        con.execute(f"COPY (SELECT i.order_book_id, b.date, b.open, b.high, b.low, b.close, b.volume "
                    f"FROM bars b JOIN instruments i USING (iid) LIMIT 200) TO '{folder / 'bars.csv'}' (HEADER)")
    finally:
        con.close()
    return folder


# "first call": the process's first call, which starts the helper; "exit": the exit hooks, with a
# read in flight in another thread and a second store open.
@pytest.mark.parametrize("road", ["switch", "store", "import into the selected store", "import into another store",
                                  "first call", "exit"])
def test_a_ctrl_c_at_any_line_strands_no_store(stores, road):
    done = subprocess.run([sys.executable, SCRIPT, str(stores), road], capture_output=True, text=True,
                          timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    found = json.loads(done.stdout.splitlines()[-1])
    assert found["lines"] > 0
    assert found["failed"] == [], json.dumps(found["failed"][:5], indent=1)
