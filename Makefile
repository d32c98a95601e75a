# ryn: `make demo` and `make test` do all set-up themselves on a fresh machine.
SHELL := /bin/bash
.DEFAULT_GOAL := help

VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
BUILD ?= build
JOBS ?= 2
DEB_PACKAGES := g++ make libeigen3-dev libgtest-dev libbenchmark-dev
CMAKE := $(VENV)/bin/cmake
CMAKE_COMMON := -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DRYN_BUILD_PYTHON=OFF -DRYN_BUILD_TESTS=ON

.PHONY: help setup system-deps venv install cpp-test cpp-test-asan py-test test demo bench clean

help:
	@echo "make demo   set up everything and run the demo rollouts (baseline pursuer vs passive and random evader)"
	@echo "make test   set up everything and run every test (C++, sanitizers, Python)"
	@echo "make bench  build and run the C++ benchmarks"

# Debian packages, installed only when missing.
system-deps:
	@missing=""; for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

$(VENV)/.deps-stamp: requirements-dev.txt pyproject.toml
	@test -x $(PY) || python3 -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q -r requirements-dev.txt
	@touch $@

venv: $(VENV)/.deps-stamp

# Builds and installs the package (extension + pure-Python part) into the venv.
install: system-deps venv
	$(PIP) install -q --no-build-isolation '.[rl,test]'

setup: install

cpp-test: system-deps venv
	$(CMAKE) -S . -B $(BUILD)/cpp $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYN_BUILD_BENCH=ON >/dev/null
	$(CMAKE) --build $(BUILD)/cpp -j $(JOBS)
	cd $(BUILD)/cpp && $(abspath $(VENV))/bin/ctest --output-on-failure --no-tests=error -j $(JOBS)

cpp-test-asan: system-deps venv
	$(CMAKE) -S . -B $(BUILD)/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DRYN_SANITIZE=ON >/dev/null
	$(CMAKE) --build $(BUILD)/asan -j $(JOBS)
	cd $(BUILD)/asan && $(abspath $(VENV))/bin/ctest --output-on-failure --no-tests=error -j $(JOBS)

py-test: install
	$(PY) -m pytest

test: cpp-test cpp-test-asan py-test

DEMO_EPISODES ?= 1000
demo: install
	$(VENV)/bin/ryn rollout --episodes $(DEMO_EPISODES) --pursuer hill --evader passive --out out/demo/passive
	$(VENV)/bin/ryn rollout --episodes $(DEMO_EPISODES) --pursuer hill --evader random --out out/demo/random

bench: system-deps venv
	$(CMAKE) -S . -B $(BUILD)/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DRYN_BUILD_BENCH=ON >/dev/null
	$(CMAKE) --build $(BUILD)/bench -j $(JOBS)
	@for b in $(BUILD)/bench/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD)
