# make demo   set up, build and run the demo
# make test   set up, build and run every test
# make bench  set up, build and run the benchmarks
#
# The virtual environment lives outside the clone, keyed by a hash of the
# pinned requirements, so later runs on the same machine reuse it.

PYTHON ?= python3.11
REQ_HASH := $(shell cat requirements.txt requirements-dev.txt | sha256sum | cut -c1-16)
VENV ?= $(HOME)/.cache/vesk_agents/venv-$(REQ_HASH)
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
JOBS ?= $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
SIBLINGS := $(wildcard siblings/*/pyproject.toml)
TEST_EXT := build/test-ext

DEV := build/dev

.PHONY: venv install test-ext test demo bench clean dev dev-test

$(VENV)/.ready: requirements.txt requirements-dev.txt
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q -r requirements-dev.txt
	touch $@

venv: $(VENV)/.ready

# Siblings and the package, built without isolation inside the venv so the
# CMake build directory (build/<wheel tag>) and ccache are reused.
install: venv
	$(PIP) install -q --no-build-isolation --no-deps $(patsubst %/pyproject.toml,./%,$(SIBLINGS))
	$(PIP) install -q --no-build-isolation --no-deps .

test-ext: venv
	cmake -S . -B $(TEST_EXT) -G Ninja -DVESK_PACKAGE=OFF -DVESK_TEST_EXTENSION=ON \
		-DPython_EXECUTABLE=$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) > /dev/null
	cmake --build $(TEST_EXT)

# The suite runs on every core: one pytest-xdist worker per core, and a worker
# that runs out of tests takes queued ones from the others (slow example-program
# tests are spread unevenly by collection order).
PARALLEL := -n auto --dist worksteal

test: install test-ext
	$(PY) -m pytest -q $(PARALLEL)

demo: install
	$(PY) demo/a2a_demo.py

# Modules starting with an underscore are the benchmarks' shared helpers.
bench: install test-ext
	for b in benchmarks/[!_]*.py; do PYTHONPATH=$(TEST_EXT) $(PY) $$b || exit 1; done

# Developer loop: build the extension and the test extension in place
# (serialised per work tree, since several developers may share one) and run
# tests against that build and this tree's siblings: make dev-test T=tests/utils
# (in one process; T="-n auto --dist worksteal tests/utils" runs it on every core)
DEV_LOCK := /tmp/vesk_agents-dev-build-$(shell printf %s "$(CURDIR)" | sha256sum | cut -c1-12).lock
SIBLING_PATH := $(subst $(eval) ,:,$(foreach s,$(SIBLINGS),$(CURDIR)/$(patsubst %/pyproject.toml,%,$(s))))

dev: venv
	flock $(DEV_LOCK) sh -c 'cmake -S . -B $(DEV) -G Ninja -DVESK_TEST_EXTENSION=ON \
		-DPython_EXECUTABLE=$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) > /dev/null && cmake --build $(DEV) -- -k 0'

dev-test: dev
	PYTHONPATH=$(CURDIR)/$(DEV):$(SIBLING_PATH) RT_TEST_EXT_DIR=$(CURDIR)/$(DEV) $(PY) -m pytest -q $(T)

clean:
	rm -rf build
