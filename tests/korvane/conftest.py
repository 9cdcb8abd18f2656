"""Fixtures of the signal tests: the trace function that leaves a signal pending at a chosen line."""
import os
import shlex
import subprocess
import sysconfig

import pytest

from time_limits import limit

HERE = os.path.dirname(__file__)


@pytest.fixture(autouse=True)
def _private_tmpdir(private_tmpdir):
    """Every korvane test's processes import, build or are cut short: each test's get a TMPDIR of
    its own."""


@pytest.fixture(scope="session")
def pending_signal(tmp_path_factory):
    """pending_signal.c built as a shared library for this interpreter."""
    out = tmp_path_factory.mktemp("pending_signal") / "pending_signal.so"
    include = sysconfig.get_paths()["include"]
    tried = []
    for cc in dict.fromkeys([sysconfig.get_config_var("CC") or "", "cc"]):
        command = [*shlex.split(cc), "-shared", "-fPIC", "-O1", f"-I{include}", os.path.join(HERE, "pending_signal.c"),
                   "-o", str(out)]
        if not command[0]:
            continue
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=limit(120))
        except OSError as exc:
            tried.append(f"{command[0]}: {exc}")
            continue
        if done.returncode == 0:
            return out
        tried.append(f"{command[0]}: {done.stderr.strip()[-300:]}")
    pytest.skip("no C compiler builds the trace function that leaves a signal pending "
                f"(tests/korvane/pending_signal.c): {'; '.join(tried)}")
