# make demo   set up, build and run the demo
# make test   set up, build and run every test
# make bench  set up, build and run the benchmarks
# make test-sanitized  build under AddressSanitizer and UBSan and run the suite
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

.PHONY: venv install test-ext test demo bench clean dev dev-test sanitized test-sanitized test-sanitized-in-process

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

# The sanitizer build: the extension and the test extension under
# AddressSanitizer and UBSan with NDEBUG off (pybind11 then checks the GIL at
# every reference change), in a folder of its own. The suite runs against it
# with both runtimes preloaded; every process of the run (children inherit the
# settings; tests/sanitizer_env.py passes them to MCP stdio servers, whose
# environment the SDK filters) writes its reports to $(SAN_REPORTS), and the run
# fails on any report file or pybind11 GIL-check message, even one of a child
# whose test passed. A child started without the settings imports the release
# build installed in the environment. An abort (pybind11's failed GIL check
# ends in std::terminate) is a report too: handle_abort=1. Also preloaded:
# $(SAN)/libvesk_asan_pthread_exit.so (src/sanitizer/pthread_exit.cpp); and
# tests/sanitizer_bin comes first on PATH (curl runs there without the preload).
# SAN_T selects tests (default: all); SAN_WORKERS the pytest-xdist workers:
# one per core, but no more than one per 4 GiB of memory. Under the sanitizers a
# worker grows to about 2 GiB, and a test that starts the package in child
# processes (an example's server and client) adds as much again: eight workers
# on a 24 GiB machine ran out of memory and the kernel killed one.
SAN := build/sanitized
SAN_REPORTS := $(CURDIR)/$(SAN)/reports
SAN_T ?=
SAN_WORKERS ?= $(shell awk -v cores=$$(nproc) '/^MemTotal:/ { n = int($$2 / 4194304); if (n < 1) n = 1; print (n < cores) ? n : cores }' /proc/meminfo)
SAN_ENV := LD_PRELOAD=$$(g++ -print-file-name=libasan.so):$$(g++ -print-file-name=libubsan.so):$(CURDIR)/$(SAN)/libvesk_asan_pthread_exit.so \
	PATH=$(CURDIR)/tests/sanitizer_bin:$$PATH PYTHONMALLOC=malloc PYCRYPTODOME_DISABLE_DEEPBIND=1 VESK_SANITIZED=1 \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=0:handle_abort=1:log_path=$(SAN_REPORTS)/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=0:log_path=$(SAN_REPORTS)/ubsan

sanitized: venv
	cmake -S . -B $(SAN) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DVESK_TEST_EXTENSION=ON \
		-DPython_EXECUTABLE=$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) > /dev/null
	cmake --build $(SAN)

test-sanitized: SHELL := /bin/bash
test-sanitized: install sanitized
	rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	set -o pipefail; env $(SAN_ENV) PYTHONPATH=$(CURDIR)/$(SAN):$(SIBLING_PATH) RT_TEST_EXT_DIR=$(CURDIR)/$(SAN) \
		$(PY) -X dev -m pytest -q -p no:cacheprovider -n $(SAN_WORKERS) --dist worksteal $(SAN_T) 2>&1 \
		| tee $(SAN_REPORTS)/pytest.out; rc=$$?; \
	if grep -q "pybind11::handle" $(SAN_REPORTS)/pytest.out; then echo "pybind11 GIL check failed"; rc=1; fi; \
	if ls $(SAN_REPORTS) | grep -qE "^(asan|ubsan)\."; then echo "sanitizer reports:"; ls $(SAN_REPORTS)/*san.*; \
		cat $(SAN_REPORTS)/*san.* | head -100; rc=1; fi; exit $$rc

# The part of the suite that runs the package in the test process itself (for
# CI on a machine with few cores): without the example programs, the README's
# snippets and the demo, which run it in child processes.
SAN_IN_PROCESS := --ignore=tests/examples --ignore=tests/test_readme.py --ignore=tests/test_demo.py

test-sanitized-in-process:
	$(MAKE) test-sanitized SAN_T="$(SAN_IN_PROCESS)"

clean:
	rm -rf build
