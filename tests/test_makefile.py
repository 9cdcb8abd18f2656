"""The Makefile as a new user meets it: the README's commands with a relative interpreter path,
and the build's progress and errors on the terminal.

Each case runs the real Makefile in a scratch tree whose `v/bin/python` is a small stand-in, so
no package is built: the build targets' own recipes run against a fake pip, and the targets that
need the package installed run with their install prerequisites marked as done (`make -o`)."""
import os
import pathlib
import re
import selectors
import shutil
import signal
import subprocess
import sys
import time

import pytest

from time_limits import limit

ROOT = pathlib.Path(__file__).resolve().parents[1]
MAKE = shutil.which("make")

pytestmark = pytest.mark.skipif(MAKE is None or not (ROOT / "Makefile").exists(),
                                reason="needs make and the source tree")

# Stands in for a virtualenv's interpreter: `-m pip` prints what a verbose build prints (pip
# indents the backend's lines), and fails like a compile error when FAKE_BUILD_FAILS is set;
# everything else goes to the interpreter running these tests.
FAKE_PYTHON = """#!/bin/sh
if [ "$1" = "-m" ] && [ "$2" = "pip" ]; then
  [ -n "$FAKE_PIP_CALLS" ] && echo "$*" >> "$FAKE_PIP_CALLS"
  case "$*" in
    *"--upgrade pip"*)
      if [ -n "$FAKE_NO_INDEX" ]; then
        echo "WARNING: Retrying... Failed to establish a new connection" >&2
        echo "ERROR: Could not find a version that satisfies the requirement pip" >&2; exit 1
      fi ;;
    *" -v "*)
      # one step's line; with FAKE_HANDSHAKE, the next only once the test has seen this one come
      # out (a file named after the step appears there), or after 20 s
      step() {{
        printf '  [%s/3] %s\\n' "$1" "$2"
        i=0
        while [ -n "$FAKE_HANDSHAKE" ] && [ ! -e "$FAKE_HANDSHAKE/$1" ] && [ $i -lt 400 ]; do
          sleep 0.05; i=$((i + 1))
        done
      }}
      step 1 'Building CXX object CMakeFiles/zv_func.dir/a.cpp.o'
      printf '  cmake chatter\\n'
      if [ -n "$FAKE_BUILD_FAILS" ]; then
        printf '  a.cpp:7:3: error: boom\\n  FAILED: a.cpp.o\\n'; exit 1
      fi
      step 2 'Building CXX object CMakeFiles/zv_func.dir/b.cpp.o'
      step 3 'Linking CXX shared module func.so'
      printf 'Successfully installed zelvanto\\n' ;;
  esac
  exit 0
fi
exec {python} "$@"
"""

README_COMMANDS = re.findall(r"^make \w[\w-]* PY=v/bin/python$", (ROOT / "README.md").read_text(encoding="utf-8"),
                             flags=re.M)


@pytest.fixture
def scratch(tmp_path):
    """A tree with the real Makefile, a stand-in interpreter at v/bin/python, one passing test
    and the scripts `demo` and `bench` run."""
    shutil.copy(ROOT / "Makefile", tmp_path / "Makefile")
    python = tmp_path / "v" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(FAKE_PYTHON.format(python=sys.executable))
    python.chmod(0o755)
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_scratch.py").write_text("def test_fuzz_property_ok(tmp_path):\n    pass\n")
    for script in ("examples/quickstart.py", "benchmarks/run_all.py"):
        (tmp_path / script).parent.mkdir(exist_ok=True)
        (tmp_path / script).write_text("print('ran', __file__)\n")
    return tmp_path


def make(cwd, *args, env=None, drop=()):
    full_env = dict(os.environ, **(env or {}))
    for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PY", *drop):
        full_env.pop(name, None)
    return subprocess.run([MAKE, "--no-print-directory", *args], cwd=cwd, env=full_env, capture_output=True,
                          text=True, timeout=limit(300))


def test_readme_names_the_relative_commands():
    assert "make demo PY=v/bin/python" in README_COMMANDS and "make test PY=v/bin/python" in README_COMMANDS


@pytest.mark.parametrize("command", README_COMMANDS + ["make fuzz PY=v/bin/python", "make bench PY=v/bin/python"])
def test_targets_run_with_a_relative_interpreter(scratch, command):
    """The README's lines as written (plus fuzz and bench), with only the install steps skipped."""
    skip_installs = ["-o", "install", "-o", "install-test", "-o", "browser-deps"]
    done = make(scratch, *command.split()[1:], *skip_installs)
    assert done.returncode == 0, done.stdout + done.stderr
    if command.split()[1] in ("test", "fuzz"):
        assert "1 passed" in done.stdout
        assert (scratch / "build" / "pytest-tmp").is_dir()      # the test's folder, not the system's
    else:
        assert "ran " in done.stdout


@pytest.mark.parametrize("target", ["install", "install-test", "demo", "test", "bench", "fuzz", "test-asan", "dev"])
def test_recipes_name_the_interpreter_by_absolute_path(scratch, target):
    done = make(scratch, "-n", target, "PY=v/bin/python")
    assert done.returncode == 0, done.stdout + done.stderr
    absolute = str(scratch / "v" / "bin" / "python")
    assert absolute in done.stdout
    assert not re.search(r"(^|[\s=(])v/bin/python", done.stdout), done.stdout


@pytest.mark.parametrize("module, targets", [
    ("func", "zv_leaf zv__gluvet zv_func"), ("leaf", "zv_leaf"),
    ("engine_v2.mirkalo", "zv_leaf zv__gluvet zv_func zv_fix zv_cross_sectional zv_engine_v2_mirkalo"),
    ("all", None)])
def test_dev_installs_what_it_uses_then_builds_the_module_with_those_it_imports(scratch, module, targets):
    """The README's `make dev M=func` on a fresh virtualenv (run for real on a fresh clone by hand:
    a real build is too slow here): the build tools, then the package's and the test requirements
    into the interpreter, then the module and the modules listed before it in CMakeLists.txt."""
    for name in ("CMakeLists.txt", "pyproject.toml"):
        shutil.copy(ROOT / name, scratch / name)
    done = make(scratch, "-n", "dev", "M=" + module, "PY=v/bin/python")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    tools = next(i for i, line in enumerate(lines) if "pybind11>=2.13" in line)
    requirements = next(i for i, line in enumerate(lines) if "-r /dev/stdin" in line)
    build = next(i for i, line in enumerate(lines) if "cmake --build" in line)
    assert tools < requirements < build
    assert lines[build].split("--target")[1:] == ([" " + targets] if targets else [])
    # the requirements line lists the package's and the test requirements
    listed = subprocess.run(lines[requirements].split(" | ")[0], shell=True, cwd=scratch, capture_output=True,
                            text=True, timeout=limit(60))
    assert {"numpy>=2", "statsmodels>=0.14", "pytest>=7", "hypothesis>=6"} <= set(listed.stdout.splitlines())


def test_dev_names_the_modules_for_an_unknown_one(scratch):
    shutil.copy(ROOT / "CMakeLists.txt", scratch / "CMakeLists.txt")
    done = make(scratch, "-n", "dev", "M=nope", "PY=v/bin/python")
    assert done.returncode != 0 and "M=nope is no module of CMakeLists.txt; one of: leaf _gluvet func" in done.stderr


@pytest.mark.parametrize("py", ["python3", "/usr/bin/env python3"])
def test_a_name_or_a_command_stays_as_given(scratch, py):
    done = make(scratch, "-n", "install", "PY=" + py)
    assert re.search("^" + re.escape(py) + " -m pip install", done.stdout, flags=re.M), done.stdout


@pytest.mark.parametrize("cxx, build_dir", [(None, "build/{wheel_tag}"), ("clang++", "build/{wheel_tag}-clang++"),
                                             ("ccache /usr/bin/g++-12", "build/{wheel_tag}-g++-12")])
def test_each_named_compiler_builds_in_a_directory_of_its_own(scratch, cxx, build_dir):
    """A CMake cache keeps its compiler: a clang build reusing the default build's directory would
    be built with the default compiler again."""
    env = dict(os.environ, CXX=cxx) if cxx else {k: v for k, v in os.environ.items() if k != "CXX"}
    for args in ([], ["CXX=" + cxx]) if cxx else ([],):  # in the environment, on the command line
        done = subprocess.run([MAKE, "--no-print-directory", "-n", "install", "PY=v/bin/python", *args], cwd=scratch,
                              env={k: v for k, v in env.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")},
                              capture_output=True, text=True, timeout=limit(60))
        assert done.returncode == 0, done.stderr
        assert re.findall(r"--config-settings=build-dir=(\S+)", done.stdout) == [build_dir]


def test_build_shows_its_progress_and_keeps_the_log(scratch):
    done = make(scratch, "install", "PY=v/bin/python")
    assert done.returncode == 0, done.stdout + done.stderr
    progress = [line for line in done.stdout.splitlines() if line.startswith("[")]
    assert progress == ["[1/3] Building CXX object CMakeFiles/zv_func.dir/a.cpp.o",
                        "[2/3] Building CXX object CMakeFiles/zv_func.dir/b.cpp.o",
                        "[3/3] Linking CXX shared module func.so"]
    assert "cmake chatter" not in done.stdout
    assert "Installed zelvanto." in done.stdout
    log = (scratch / "build" / "install.log").read_text()
    assert "cmake chatter" in log and "Successfully installed zelvanto" in log


# The estimate counts the cores the build will use: CMAKE_BUILD_PARALLEL_LEVEL's jobs (read by
# cmake --build) when it is a whole number above 0, at most the machine's cores; else all of them.
@pytest.mark.parametrize("level, jobs", [(None, None), ("1", 1), ("2", 2), ("100000", None), ("0", None),
                                         ("", None), ("x", None), ("-3", None), ("2.5", None), ("9" * 30, None)])
def test_the_time_estimate_counts_the_cores_the_build_uses(scratch, monkeypatch, level, jobs):
    monkeypatch.delenv("CMAKE_BUILD_PARALLEL_LEVEL", raising=False)
    cores = int(subprocess.run(["nproc"], capture_output=True, text=True, check=True, timeout=limit(120)).stdout)
    used = min(jobs or cores, cores)
    done = make(scratch, "install", "PY=v/bin/python",
                env=None if level is None else {"CMAKE_BUILD_PARALLEL_LEVEL": level})
    assert done.returncode == 0 and done.stderr == "", done.stdout + done.stderr
    assert re.search(r"about (\d+) minutes on (\d+) idle cores", done.stdout).groups() == (
        str((750 // used + 60) // 60), str(used))


# The estimate is shown only when a build runs: the build directory's ninja manifest (in the folder
# named by the wheel tag) is asked for its work first, and CMake's check of the globbed source
# folders for files added or removed.
def _tool(name):
    import sysconfig

    return shutil.which(name, path=sysconfig.get_path("scripts")) or shutil.which(name)


# The form of the check CMake writes for a glob with CONFIGURE_DEPENDS, over one folder.
VERIFY_GLOBS = """file(GLOB NEW_GLOB LIST_DIRECTORIES true "{folder}/*.cpp")
set(OLD_GLOB
  "{folder}/module.cpp"
  )
if(NOT "${{NEW_GLOB}}" STREQUAL "${{OLD_GLOB}}")
  message("-- GLOB mismatch!")
endif()
"""


@pytest.mark.skipif(_tool("ninja") is None or _tool("cmake") is None, reason="needs ninja and cmake")
@pytest.mark.parametrize("since, said", [
    ("nothing changed", "The 16 C++ modules of zelvanto are up to date in build/{tag}: nothing to compile"),
    ("a source changed", "Rebuilding what changed in the 16 C++ modules of zelvanto (1 of its build steps; a full "
                         "build takes about"),
    ("a source added", "Rebuilding what changed in the 16 C++ modules of zelvanto (source files were added or "
                       "removed; a full build takes about"),
    ("no manifest", "Building the 16 C++ modules of zelvanto (first run: about"),
])
def test_the_time_estimate_is_shown_only_when_a_build_runs(scratch, since, said):
    tag = subprocess.run([sys.executable, "-m", "scikit_build_core.builder.wheel_tag"], capture_output=True,
                         text=True, check=True, timeout=limit(120)).stdout.strip()
    built = scratch / "build" / tag
    (built / "CMakeFiles").mkdir(parents=True)
    (built / "build.ninja").write_text("rule copy\n  command = cp $in $out\nbuild module.so: copy module.cpp\n")
    (built / "module.cpp").write_text("int x;\n")
    (built / "CMakeFiles" / "VerifyGlobs.cmake").write_text(VERIFY_GLOBS.format(folder=built))
    subprocess.run([_tool("ninja"), "-C", str(built)], capture_output=True, check=True, timeout=limit(120))
    if since == "a source changed":
        later = time.time() + 10
        os.utime(built / "module.cpp", (later, later))
    elif since == "a source added":
        (built / "added.cpp").write_text("int y;\n")
    elif since == "no manifest":
        (built / "build.ninja").unlink()
    # The default compiler's directory, whichever compiler the suite itself was built with.
    done = make(scratch, "install", "PY=v/bin/python", drop=("CC", "CXX"))
    assert done.returncode == 0 and done.stderr == "", done.stdout + done.stderr
    assert said.format(tag=tag) in done.stdout
    assert ("first run" in done.stdout) == (since == "no manifest")
    assert "Installed zelvanto." in done.stdout


def test_each_progress_line_comes_out_before_the_next_is_written(scratch):
    """The build writes a step's line and waits until it has reached the terminal before going on:
    a filter that reads the pipe in large blocks (mawk's awk, fflush() or not) holds it back."""
    seen = scratch / "seen"
    seen.mkdir()
    env = dict(os.environ, FAKE_HANDSHAKE=str(seen))
    for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PY"):
        env.pop(name, None)
    proc = subprocess.Popen([MAKE, "--no-print-directory", "install", "PY=v/bin/python"], cwd=scratch, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    pending = b""
    try:
        with selectors.DefaultSelector() as sel:
            sel.register(proc.stdout, selectors.EVENT_READ)
            for step in (1, 2, 3):
                wait = limit(10)
                deadline = time.monotonic() + wait
                while not re.search(rb"^\[%d/3\] " % step, pending, flags=re.M):
                    left = deadline - time.monotonic()
                    assert left > 0 and sel.select(left), \
                        "step {} written but not shown within {:.0f} s; shown so far: {!r}".format(step, wait, pending)
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    assert chunk, "make ended before step {}: {!r}".format(step, pending)
                    pending += chunk
                (seen / str(step)).touch()
        assert proc.wait(timeout=limit(60)) == 0
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        proc.stdout.close()


def test_failed_build_fails_and_shows_its_errors(scratch):
    done = make(scratch, "install", "PY=v/bin/python", env={"FAKE_BUILD_FAILS": "1"})
    assert done.returncode != 0
    assert "[1/3] Building CXX object" in done.stdout
    assert "installing zelvanto failed" in done.stdout and "a.cpp:7:3: error: boom" in done.stdout
    assert "Installed zelvanto." not in done.stdout
    # the next build starts clean: the failure's marker does not outlive the run
    again = make(scratch, "install", "PY=v/bin/python")
    assert again.returncode == 0, again.stdout + again.stderr


@pytest.mark.parametrize("index", ["reachable", "unreachable"])
def test_pip_is_upgraded_before_the_build_and_offline_is_quiet(scratch, index):
    """A current pip shows the build's lines as they come; without an index the bundled pip builds,
    and the failed upgrade says nothing."""
    calls = scratch / "pip_calls"
    env = {"FAKE_PIP_CALLS": str(calls)} | ({"FAKE_NO_INDEX": "1"} if index == "unreachable" else {})
    done = make(scratch, "install", "PY=v/bin/python", env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = calls.read_text().splitlines()
    upgrade = [k for k, line in enumerate(lines) if "--upgrade pip" in line]
    build = [k for k, line in enumerate(lines) if " -v " in line]
    assert len(upgrade) == 1 and len(build) == 1 and upgrade[0] < build[0]
    assert "Could not find" not in done.stdout + done.stderr and "Retrying" not in done.stdout + done.stderr
    assert "Installed zelvanto." in done.stdout
