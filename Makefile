# zelvanto: every target installs what it needs first, so each is one command on a fresh clone.
PY      ?= python3
PIP     := $(PY) -m pip
PYTEST_ARGS ?=
HYPOTHESIS_PROFILE ?= ci

.PHONY: install install-test demo test bench dev clean fuzz test-asan browser-deps

# Build tools first (the package builds without isolation so the build directory
# under build/ is reused and rebuilds are incremental).
install:
	$(PIP) install -q --disable-pip-version-check "scikit-build-core>=0.10" "pybind11>=2.13" ninja cmake "setuptools>=70" wheel
	$(PIP) install -q --disable-pip-version-check --no-build-isolation .

install-test:
	$(PIP) install -q --disable-pip-version-check "scikit-build-core>=0.10" "pybind11>=2.13" ninja cmake "setuptools>=70" wheel
	$(PIP) install -q --disable-pip-version-check --no-build-isolation ".[test]"

demo: install
	$(PY) examples/quickstart.py

test: install-test browser-deps
	cd tests && HYPOTHESIS_PROFILE=$(HYPOTHESIS_PROFILE) $(PY) -m pytest -q -p no:cacheprovider $(PYTEST_ARGS) .

# Speed and memory comparisons, one process per script (benchmarks/run_all.py).
bench: install
	cd benchmarks && $(PY) run_all.py

# Property-based tests (tests/fuzz and other property sweeps) under the long hypothesis profile.
fuzz: install-test
	cd tests && HYPOTHESIS_PROFILE=long $(PY) -m pytest -q -p no:cacheprovider -k "fuzz or property" $(PYTEST_ARGS) .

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

# Development: build one module (M=func, M=engine_v2.narveth) or all of them in place,
# then run tests with PYTHONPATH=src. Each M gets its own build directory.
M ?= all
dev:
	@bdir=build/dev-$(M); \
	if [ ! -f $$bdir/build.ninja ]; then \
	  cmake -S . -B $$bdir -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVANTO_INPLACE=ON \
	    -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) -DPython_EXECUTABLE=$$(command -v $(PY)) >/dev/null; \
	fi; \
	if [ "$(M)" = "all" ]; then cmake --build $$bdir; \
	else cmake --build $$bdir --target zv_$$(echo $(M) | tr . _); fi

# Headless Chromium for tests/analysis/test_browser.py: Debian's package, installed when missing.
# Best effort: without it (no apt-get, not root, offline) the browser tests skip with a message.
browser-deps:
	@command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 || { \
	  if command -v apt-get >/dev/null 2>&1 && [ "$$(id -u)" = 0 ]; then \
	    (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null) || \
	      echo "browser-deps: could not install chromium; the browser tests will be skipped"; \
	  else \
	    echo "browser-deps: chromium is missing and cannot be installed here; the browser tests will be skipped"; \
	  fi; }

clean:
	rm -rf build src/zelvanto/*.so src/zelvanto/*/*.so
