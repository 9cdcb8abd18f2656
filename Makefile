# zelvanto: every target installs what it needs first, so each is one command on a fresh clone.
PY      ?= python3
PIP     := $(PY) -m pip
PYTEST_ARGS ?=
HYPOTHESIS_PROFILE ?= ci

.PHONY: install install-test demo test bench dev clean fuzz test-asan browser-deps

# Build tools first (the package builds without isolation so the build directory
# under build/ is reused and rebuilds are incremental).
install:
	$(PIP) install -q --disable-pip-version-check "scikit-build-core>=0.10" "pybind11>=2.13" ninja cmake
	$(PIP) install -q --disable-pip-version-check --no-build-isolation .

install-test:
	$(PIP) install -q --disable-pip-version-check "scikit-build-core>=0.10" "pybind11>=2.13" ninja cmake
	$(PIP) install -q --disable-pip-version-check --no-build-isolation ".[test]"

demo: install
	$(PY) examples/quickstart.py

test: install-test browser-deps
	cd tests && HYPOTHESIS_PROFILE=$(HYPOTHESIS_PROFILE) $(PY) -m pytest -q -p no:cacheprovider $(PYTEST_ARGS) .

fuzz: install-test
	cd tests && HYPOTHESIS_PROFILE=long $(PY) -m pytest -q -p no:cacheprovider -k "fuzz or property" .

bench: install-test
	$(PY) benchmarks/run_all.py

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
