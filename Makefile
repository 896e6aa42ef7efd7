# make demo   set up, build and run the demo
# make test   set up, build and run every test
# make bench  set up, build and run the benchmarks
# make test-sanitized  build under AddressSanitizer and UBSan and run the suite
#
# DEPS picks the set of platform releases the environment holds: "tested" (the
# default, requirements.txt) or "newest" (requirements-newest.txt: the newest
# releases that the package's dependency ranges admit), as in
# make test DEPS=newest.
#
# The virtual environments live outside the clone, keyed by a hash of their
# pinned requirements, so later runs on the same machine reuse them. The build's
# tools have an environment of their own: the extension is built once, as a
# wheel, and installed into the environment of either set, so switching sets
# rebuilds nothing.

PYTHON ?= python3.11
DEPS ?= tested
ifeq ($(DEPS),tested)
REQUIREMENTS := requirements.txt
else ifeq ($(DEPS),newest)
REQUIREMENTS := requirements-newest.txt
else
$(error DEPS is "tested" or "newest", not "$(DEPS)")
endif
REQ_HASH := $(shell cat $(REQUIREMENTS) requirements-dev.txt | sha256sum | cut -c1-16)
VENV ?= $(HOME)/.cache/vesk_agents/venv-$(REQ_HASH)
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
BUILD_HASH := $(shell cat requirements-build.txt | sha256sum | cut -c1-16)
BUILD_VENV ?= $(HOME)/.cache/vesk_agents/build-$(BUILD_HASH)
BUILD_PY := $(BUILD_VENV)/bin/python
CMAKE_PY := -DPython_EXECUTABLE=$(BUILD_PY) -Dpybind11_DIR=$$($(BUILD_PY) -m pybind11 --cmakedir)
JOBS ?= $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
SIBLINGS := $(wildcard siblings/*/pyproject.toml)
TEST_EXT := build/test-ext
WHEEL_DIR := build/wheel

DEV := build/dev

.PHONY: venv build-venv wheel install test-ext test test-in-process demo bench clean dev dev-test sanitized test-sanitized test-sanitized-in-process

# Each environment's path carries the hash of what it holds, so a change of its
# requirements makes a new one; its files' times (a fresh checkout's) do not
# rebuild one that exists.
$(VENV)/.ready:
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q -r $(REQUIREMENTS) -r requirements-dev.txt
	touch $@

venv: $(VENV)/.ready

$(BUILD_VENV)/.ready:
	$(PYTHON) -m venv $(BUILD_VENV)
	$(BUILD_PY) -m pip install -q --upgrade pip
	$(BUILD_PY) -m pip install -q -r requirements-build.txt
	touch $@

build-venv: $(BUILD_VENV)/.ready

# The package's wheel, built without isolation in the build environment so the
# CMake build directory (build/<wheel tag>) and ccache are reused.
wheel: build-venv
	rm -f $(WHEEL_DIR)/vesk_agents-*.whl
	$(BUILD_PY) -m pip wheel -q --no-build-isolation --no-deps -w $(WHEEL_DIR) .

# The siblings and the package, each as it stands, into the environment of the
# chosen set; their dependencies are that set's, and pip check holds the set to
# the ranges they declare.
install: venv wheel
	$(PIP) install -q --no-build-isolation --no-deps $(patsubst %/pyproject.toml,./%,$(SIBLINGS))
	$(PIP) install -q --no-deps --force-reinstall $(WHEEL_DIR)/vesk_agents-*.whl
	$(PIP) check

test-ext: build-venv
	cmake -S . -B $(TEST_EXT) -G Ninja -DVESK_PACKAGE=OFF -DVESK_TEST_EXTENSION=ON $(CMAKE_PY) > /dev/null
	cmake --build $(TEST_EXT)

# The suite runs on every core: one pytest-xdist worker per core, and a worker
# that runs out of tests takes queued ones from the others (slow example-program
# tests are spread unevenly by collection order).
PARALLEL := -n auto --dist worksteal

# VESK_WHEEL names the wheel for the test that installs it beside a user's own
# releases of the platform. TEST_ARGS go to pytest (tests to select or leave out).
TEST_ARGS ?=

test: install test-ext
	VESK_WHEEL=$(abspath $(wildcard $(WHEEL_DIR)/vesk_agents-*.whl)) $(PY) -m pytest -q $(PARALLEL) $(TEST_ARGS)

# The part of the suite that runs the package in the test process itself (for
# CI on a machine with few cores): without the example programs, the README's
# snippets, the demo and the install beside a user's releases, which run it in
# child processes.
IN_PROCESS := --ignore=tests/examples --ignore=tests/test_readme.py --ignore=tests/test_demo.py \
	--ignore=tests/test_install_beside_user_releases.py

test-in-process:
	$(MAKE) test TEST_ARGS="$(IN_PROCESS)"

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

dev: venv build-venv
	flock $(DEV_LOCK) sh -c 'cmake -S . -B $(DEV) -G Ninja -DVESK_TEST_EXTENSION=ON $(CMAKE_PY) > /dev/null \
		&& cmake --build $(DEV) -- -k 0'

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

sanitized: build-venv
	cmake -S . -B $(SAN) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DVESK_TEST_EXTENSION=ON $(CMAKE_PY) > /dev/null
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

test-sanitized-in-process:
	$(MAKE) test-sanitized SAN_T="$(IN_PROCESS)"

clean:
	rm -rf build
