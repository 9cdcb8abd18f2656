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


# make test hands the test files to its worker processes (pytest-xdist, loadfile) largest first by
# their count of tests. The files longest by minutes have few tests (each runs processes of its
# own: the cut table's roads, the exits, the Ctrl-C cuts; 4 to 6 minutes each where the whole suite
# is about 46 worker-minutes), so they go first and the rest fill the other workers beside them
# instead of one of them starting near the end.
LONGEST_FILES = ("korvane/test_korvane_cuts.py", "test_process_exit.py", "korvane/test_korvane_interrupt.py")


@pytest.hookimpl(optionalhook=True)
def pytest_xdist_make_scheduler(config, log):
    if config.getvalue("dist") != "loadfile":
        return None
    from xdist.scheduler import LoadFileScheduling

    class LongestFirst(LoadFileScheduling):
        def _assign_work_unit(self, node):
            for scope in [s for s in self.workqueue if s.endswith(LONGEST_FILES)]:
                self.workqueue.move_to_end(scope, last=False)
            super()._assign_work_unit(node)

    return LongestFirst(config, log)
