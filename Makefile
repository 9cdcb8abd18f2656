# zelvanto: every target installs what it needs first, so each is one command on a fresh clone.
PY      ?= python3
PIP     := $(PY) -m pip
PYTEST_ARGS ?=
HYPOTHESIS_PROFILE ?= ci

.PHONY: install install-test demo test bench dev clean fuzz test-asan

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

test: install-test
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

clean:
	rm -rf build src/zelvanto/*.so src/zelvanto/*/*.so
