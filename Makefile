# zelvanto: every target installs what it needs first, so each is one command on a fresh clone.
PY      ?= python3
# A relative interpreter path (`PY=v/bin/python`) is made absolute once, so it stays valid in
# the recipes that change directory first; a bare name (`python3`) is still looked up on PATH.
# abspath, not realpath: a virtualenv's interpreter is a symlink that must not be resolved. A
# command of several words (`PY="env X=1 python3"`) is left as given.
override PY := $(if $(and $(findstring /,$(PY)),$(filter 1,$(words $(PY)))),$(abspath $(PY)),$(PY))
PIP     := $(PY) -m pip
PYTEST_ARGS ?=
HYPOTHESIS_PROFILE ?= ci

.PHONY: install install-test demo test bench dev clean fuzz test-asan browser-deps check-portable

# Build tools first, declared here so a brand-new virtualenv needs nothing preinstalled: the
# package builds without isolation (the build directory under build/ is reused, so rebuilds are
# incremental), and so do the test extras, one of which ships only as a source archive
# (setuptools and wheel build it).
BUILD_TOOLS := "scikit-build-core>=0.10" "pybind11>=2.13" ninja cmake "setuptools>=70" wheel
BUILD_LOG   := build/install.log
# A compiler named in CXX builds in a directory of its own (build/<wheel tag>-clang++): a CMake
# cache keeps the compiler it was made with, so `CXX=clang++ make test` after a build with the
# default compiler would silently rebuild with that one. Without CXX: build/<wheel tag>.
BUILD_CXX   := $(if $(filter default undefined,$(origin CXX)),,$(notdir $(firstword $(filter-out ccache sccache,$(CXX)))))
BUILD_DIR   := --config-settings=build-dir=build/{wheel_tag}$(if $(BUILD_CXX),-$(BUILD_CXX))

# The compiler's output goes to $(BUILD_LOG); its progress lines ([n/N] as each step finishes)
# are shown as they come (sed -u reads and writes line by line; awk's fflush() would not do: the
# default awk of Debian and Ubuntu, mawk, reads a pipe in large blocks), and on failure its error lines and the log's tail (pip's own summary
# says only that the build failed). The exit status of pip is kept in a marker file, since a
# pipeline's status is that of its last command in a POSIX shell. The time estimate: a full build
# took about 750 core-seconds (93 s on 8 idle cores), plus the install itself; cores that other work
# keeps busy stretch it several times over (14.5 minutes on a loaded 8-core machine). It counts the
# cores the build will use: the jobs that CMAKE_BUILD_PARALLEL_LEVEL (read by cmake --build) allows,
# when it is a whole number above 0 and below the machine's cores (nproc).
#
# The estimate is shown only when a build runs: a build directory (named by the wheel tag that
# scikit-build-core computes) whose ninja manifest has nothing to compile says so, and one with a
# few steps to redo names them. The dry run reads the manifest through another that includes it:
# ninja's dry run of the manifest itself stops at regenerating it, which the check of the globbed
# source folders always asks for, before it lists anything to compile; that check (CMake's
# VerifyGlobs script, which only marks the manifest for the regeneration the build makes anyway)
# is run apart, so a source file added or removed is a rebuild too. Without a tag, a manifest or
# a ninja to ask, the estimate stands.
#
# The pip a new virtualenv bundles holds the backend's lines back and lets them out in bursts
# (silences of minutes); a current pip passes each on as it comes, so pip is upgraded first.
# Offline-safe: one quick try, and without a reachable index the bundled pip stays, silently.
define build_tools
	@$(PIP) install -q --disable-pip-version-check --retries 0 --timeout 5 --upgrade pip >/dev/null 2>&1 || true
	$(PIP) install -q --disable-pip-version-check $(BUILD_TOOLS)
endef

define build_package
	$(build_tools)
	@mkdir -p build && rm -f build/install.failed
	@cores=$$(nproc 2>/dev/null || echo 2); \
	case "$${CMAKE_BUILD_PARALLEL_LEVEL:-}" in ''|*[!0-9]*|0*|??????????*) ;; \
	  *) [ "$$CMAKE_BUILD_PARALLEL_LEVEL" -lt "$$cores" ] && cores=$$CMAKE_BUILD_PARALLEL_LEVEL ;; esac; \
	minutes=$$(( (750 / cores + 60) / 60 )); planned=; \
	tag=$$($(PY) -m scikit_build_core.builder.wheel_tag 2>/dev/null); \
	bdir=build/$$tag$(if $(BUILD_CXX),-$(BUILD_CXX)); \
	if [ -n "$$tag" ] && [ -f "$$bdir/build.ninja" ] && [ ! CMakeLists.txt -nt "$$bdir/build.ninja" ]; then \
	  ninja="$(PYSCRIPTS)/ninja"; [ -x "$$ninja" ] || ninja=ninja; \
	  dry=$$(mktemp) && printf 'include build.ninja\n' > "$$dry" && \
	  planned=$$("$$ninja" -C "$$bdir" -f "$$dry" -n 2>/dev/null); rm -f "$$dry"; \
	  cmake="$(PYSCRIPTS)/cmake"; [ -x "$$cmake" ] || cmake=cmake; \
	  if [ -n "$$planned" ] && [ -f "$$bdir/CMakeFiles/VerifyGlobs.cmake" ]; then \
	    case "$$("$$cmake" -P "$$bdir/CMakeFiles/VerifyGlobs.cmake" 2>&1)" in \
	      *"GLOB mismatch"*) planned="sources added or removed" ;; esac; fi; fi; \
	case "$$planned" in \
	  "sources added or removed") \
	    echo "Rebuilding what changed in the 16 C++ modules of zelvanto (source files were added or removed; a full build takes about $$minutes minutes on $$cores idle cores). Log: $(BUILD_LOG)" ;; \
	  *"ninja: no work to do."*) \
	    echo "The 16 C++ modules of zelvanto are up to date in $$bdir: nothing to compile, installing. Log: $(BUILD_LOG)" ;; \
	  *"] "*) \
	    echo "Rebuilding what changed in the 16 C++ modules of zelvanto ($$(printf '%s\n' "$$planned" | grep -c '^\[') of its build steps; a full build takes about $$minutes minutes on $$cores idle cores). Log: $(BUILD_LOG)" ;; \
	  *) \
	    echo "Building the 16 C++ modules of zelvanto (first run: about $$minutes minutes on $$cores idle cores, several times that while other work keeps them busy; later runs with this virtualenv and compiler rebuild only what changed). Log: $(BUILD_LOG)" ;; \
	esac
	@{ $(PIP) install -v --disable-pip-version-check --no-build-isolation $(BUILD_DIR) $(1) 2>&1 || touch build/install.failed; } | \
	  tee $(BUILD_LOG) | sed -u -n 's/^ *\(\[[0-9][0-9]*\/[0-9][0-9]*\] \)/\1/p'
	@if [ -f build/install.failed ]; then \
	  rm -f build/install.failed; \
	  echo "zelvanto: installing $(2) failed. Errors from $(BUILD_LOG):"; \
	  grep -E -A3 "error:|error [A-Z]+[0-9]+|ERROR:|FAILED:|CMake Error" $(BUILD_LOG) | head -80; \
	  echo "--- last lines of $(BUILD_LOG):"; tail -25 $(BUILD_LOG); exit 1; fi
	@echo "Installed $(2)."
endef

# cmake and ninja come from the interpreter's scripts folder (a virtualenv's bin/, where the
# build tools above are installed), also when that folder is not on PATH.
PYSCRIPTS = $(shell $(PY) -c "import sysconfig; print(sysconfig.get_path('scripts'))")
ORIG_PATH := $(PATH)
dev test-asan: export PATH = $(PYSCRIPTS):$(ORIG_PATH)

install:
	$(call build_package,.,zelvanto)

install-test:
	$(call build_package,".[test]",zelvanto with its test requirements)

demo: install
	$(PY) examples/quickstart.py

# The test files run side by side, one worker process for each core this process may use (nproc
# counts the cores an affinity mask such as taskset's leaves), each file whole in one worker
# (pytest-xdist's loadfile), so a file's tests keep their order and module fixtures; the files
# start in the order tests/conftest.py collects them, longest first. PYTEST_ARGS
# comes later and wins: PYTEST_ARGS="-n 0" runs everything in one process. The tests' own
# folders (tmp_path) go under build/, emptied at the next run, so a run leaves nothing in the
# system's temporary folder.
test: install-test browser-deps
	mkdir -p build && cd tests && HYPOTHESIS_PROFILE=$(HYPOTHESIS_PROFILE) $(PY) -m pytest -q -p no:cacheprovider \
	  --basetemp=$(CURDIR)/build/pytest-tmp -n $$(nproc 2>/dev/null || echo 2) --dist loadfile --no-loadscope-reorder $(PYTEST_ARGS) .

# Speed and memory comparisons, one process per script; the peers (bottleneck, alphalens)
# come with the test extras.
bench: install-test
	$(PY) benchmarks/run_all.py

# Property-based tests (tests/fuzz and other property sweeps) under the long hypothesis profile;
# their folders under build/, as make test's.
fuzz: install-test
	mkdir -p build && cd tests && HYPOTHESIS_PROFILE=long $(PY) -m pytest -q -p no:cacheprovider \
	  --basetemp=$(CURDIR)/build/pytest-tmp -k "fuzz or property" $(PYTEST_ARGS) .

# The whole suite against modules built with AddressSanitizer and UBSan into a separate package
# tree (build/asan-pkg), imported ahead of the installed package. The interpreter is not
# instrumented, so the runtime is preloaded (into the real interpreter, not a launcher script);
# any report aborts the run and fails the target. Leaks are not checked: the interpreter never
# frees its own objects at exit, which buries the report (tests/fuzz checks for lost arrays instead).
# Chromium, started by the chart tests, gets a wrapper that drops the preload.
ASAN_BUILD := build/asan
ASAN_PKG   := $(CURDIR)/build/asan-pkg
ASAN_BIN   := $(CURDIR)/build/asan-bin
ASAN_TESTS ?= .
test-asan: install-test browser-deps
	@if [ ! -f $(ASAN_BUILD)/build.ninja ]; then \
	  cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVANTO_SANITIZE=ON \
	    -DZELVANTO_OUTPUT_ROOT=$(ASAN_PKG) -DCMAKE_CXX_COMPILER=$$(command -v $(CXX)) \
	    -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) -DPython_EXECUTABLE=$$(command -v $(PY)) >/dev/null; \
	fi
	cmake --build $(ASAN_BUILD)
	cd src && find zelvanto korvane -name '*.py' -exec cp --parents {} $(ASAN_PKG) \;
	@mkdir -p $(ASAN_BIN); for b in chromium chromium-browser; do \
	  real=$$(command -v $$b) && printf '#!/bin/sh\nexec env -u LD_PRELOAD %s "$$@"\n' "$$real" > $(ASAN_BIN)/$$b \
	  && chmod +x $(ASAN_BIN)/$$b; done; true
	@py=$$($(PY) -c 'import sys; print(sys.executable)'); cd tests && export PYTHONPATH=$(ASAN_PKG) \
	  PATH=$(ASAN_BIN):$$PATH \
	  LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:check_initialization_order=1:detect_stack_use_after_return=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 HYPOTHESIS_PROFILE=$(HYPOTHESIS_PROFILE) && \
	  $$py -c "import zelvanto.leaf as m, sys; sys.exit(0 if m.__file__.startswith('$(ASAN_PKG)') else 'not the sanitized build: ' + m.__file__)" && \
	  $$py -m pytest -q -p no:cacheprovider $(PYTEST_ARGS) $(ASAN_TESTS)

# Other compilers and processors: every translation unit through clang++ and the aarch64 cross
# compiler, and the window kernels' bits from a GCC, a clang and an aarch64 build (under qemu)
# compared (cpp/tools/check_portable.sh says what is checked and which tools it needs).
check-portable:
	$(PIP) install -q --disable-pip-version-check "pybind11>=2.13"
	PY="$(PY)" cpp/tools/check_portable.sh

# Development: build one module (M=func, M=engine_v2.narveth) or all of them in place,
# then run tests with PYTHONPATH=src. A module is built with the modules listed before it in
# CMakeLists.txt (the list is in dependency order: what it imports as it loads), so its tests
# import. The interpreter gets the build tools, the package's requirements and the test
# requirements first (the package itself is not installed: the tests import src/). Each M gets
# its own build directory.
M ?= all
MODULES := $(shell sed -n 's/^zelvanto_module.\([a-z0-9_.]*\).$$/\1/p' CMakeLists.txt 2>/dev/null)
ifneq ($(M),all)
DEV_MODULES = $(shell printf '%s\n' $(MODULES) | sed '/^$(M)$$/q')
endif
REQUIREMENTS = import sys; \
  t = __import__('tomllib' if sys.version_info >= (3, 11) else 'pip._vendor.tomli', fromlist=['loads']); \
  p = t.loads(open('pyproject.toml', encoding='utf-8').read())['project']; \
  print('\n'.join(p['dependencies'] + p['optional-dependencies']['test']))
dev:
	$(if $(or $(filter all,$(M)),$(filter $(M),$(MODULES))),,$(error M=$(M) is no module of CMakeLists.txt; one of: $(MODULES)))
	$(build_tools)
	$(PY) -c "$(REQUIREMENTS)" | $(PIP) install -q --disable-pip-version-check --no-build-isolation -r /dev/stdin
	@bdir=build/dev-$(M); \
	if [ ! -f $$bdir/build.ninja ]; then \
	  cmake -S . -B $$bdir -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVANTO_INPLACE=ON \
	    -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) -DPython_EXECUTABLE=$$(command -v $(PY)) >/dev/null; \
	fi; \
	cmake --build $$bdir$(if $(DEV_MODULES), --target $(addprefix zv_,$(subst .,_,$(DEV_MODULES))))

# Headless Chromium for tests/analysis/test_browser.py and CJK fonts so the charts' Chinese titles
# render as text: Debian's packages, installed when missing. Best effort: without them (no
# apt-get, not root, offline) the browser tests skip with a message.
browser-deps:
	@need=""; \
	command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 || need="chromium"; \
	fc-list :lang=zh 2>/dev/null | grep -q . || need="$$need fonts-noto-cjk"; \
	if [ -n "$$need" ]; then \
	  if command -v apt-get >/dev/null 2>&1 && [ "$$(id -u)" = 0 ]; then \
	    echo "browser-deps: installing$$(printf ' %s' $$need) (Debian packages)"; \
	    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$need >/dev/null) || \
	      echo "browser-deps: could not install $$need; the browser tests will be skipped without chromium"; \
	  else \
	    echo "browser-deps: $$need missing and cannot be installed here; the browser tests will be skipped without chromium"; \
	  fi; \
	fi

clean:
	rm -rf build src/zelvanto/*.so src/zelvanto/*/*.so
