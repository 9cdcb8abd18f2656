import os

from hypothesis import HealthCheck, settings

# CI explores a fixed set of examples, so a run fails only on a change in the code; the long
# profile (make fuzz) is where new corners are searched for.
settings.register_profile("ci", max_examples=40, deadline=None, derandomize=True,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("dev", max_examples=100, deadline=None)
settings.register_profile("long", max_examples=3000, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "dev"))


import pytest


@pytest.fixture(scope="session")
def korvane_store(tmp_path_factory):
    """A small synthetic market store (40 stocks, 2019-2020, seed 1), opened with korvane.init.

    Built once per session in well under a second; yields the store's path."""
    import korvane

    path = korvane.build_demo_store(tmp_path_factory.mktemp("korvane") / "market.duckdb",
                                    n_instruments=40, start="2019-01-01", end="2020-12-31", seed=1)
    korvane.init(path)
    yield path


@pytest.fixture
def private_tmpdir(tmp_path_factory, monkeypatch):
    """A temporary folder (TMPDIR) of the test's own for the processes it starts: one killed or
    cut short may leave an import's folder behind, which is not the machine's to keep."""
    folder = tmp_path_factory.mktemp("tmpdir")
    monkeypatch.setenv("TMPDIR", str(folder))
    return folder


# make test hands the test files to its worker processes (pytest-xdist, loadfile) in the order
# they are collected (--no-loadscope-reorder), which is set here: the files longest by minutes
# first, then the others largest first by their count of tests. The longest have few tests (each
# runs processes of its own: the cut table's roads, the exits, the Ctrl-C cuts; 4 to 6 minutes each
# where the whole suite is about 46 worker-minutes), so they start first and the rest fill the
# other workers beside them instead of one of them starting near the end.
LONGEST_FILES = ("korvane/test_korvane_cuts.py", "test_process_exit.py", "korvane/test_korvane_interrupt.py")


def pytest_collection_modifyitems(config, items):
    if not hasattr(config, "workerinput"):       # not a worker of pytest-xdist: pytest's own order
        return
    files = {}
    for item in items:
        files.setdefault(item.nodeid.split("::", 1)[0], []).append(item)

    def first(name):
        longest = [k for k, end in enumerate(LONGEST_FILES) if name.endswith(end)]
        return (longest[0], 0) if longest else (len(LONGEST_FILES), -len(files[name]))
    items[:] = [item for name in sorted(files, key=first) for item in files[name]]
