# ryn: `make demo` and `make test` do all set-up themselves on a fresh machine.
SHELL := /bin/bash
.DEFAULT_GOAL := help

VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
BUILD ?= build
JOBS ?= 2
# Debian packages: the core and the Python package need a compiler and Eigen only; the C++ tests
# and benchmarks add GoogleTest and Google Benchmark.
DEB_PACKAGES := g++ make libeigen3-dev
DEB_TEST_PACKAGES := $(DEB_PACKAGES) libgtest-dev libbenchmark-dev
# The browser and its driver for the interactive replay's test (Debian's: nothing downloads a browser).
DEB_DOCS_PACKAGES := chromium chromium-driver
CMAKE := $(VENV)/bin/cmake
CMAKE_COMMON := -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DRYN_BUILD_PYTHON=OFF -DRYN_BUILD_TESTS=ON

.PHONY: help setup system-deps system-deps-test system-deps-docs venv docs-deps docs install install-test cpp-test cpp-test-asan py-test py-test-asan test fuzz demo bench train-venv train-demo selfplay selfplay-ppo clean

help:
	@echo "make demo   set up everything, run the demo rollouts (baseline pursuer vs passive and random evader) and a short league of every scripted pursuer against every scripted evader"
	@echo "make test   set up everything and run every test (C++, sanitizers, Python, the docs and the replay in a browser)"
	@echo "make docs   build the documentation site (strict) into $(SITE_DIR)/"
	@echo "make bench  build and run the C++ benchmarks"
	@echo "make train-demo  install the training extras (PyTorch, SB3, RLlib) into $(TRAIN_VENV) and run the examples briefly"
	@echo "make selfplay    an approximate equilibrium of the balanced game (populations of both sides grown by best responses, $(POPULATION_ITERATIONS) iterations of $(POPULATION_RED_STEPS) env-steps for red and $(POPULATION_STEPS) for blue), then the league: out/selfplay/"
	@echo "make selfplay-ppo  the earlier self-play trainer (ryn train, $(SELFPLAY_MINUTES) min): out/selfplay_ppo/"

# Debian packages, installed only when missing: $(DEB_PACKAGES) for the package and the demo,
# $(DEB_TEST_PACKAGES) for the C++ tests and benchmarks.
define install_missing_debs
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
endef

system-deps:
	$(call install_missing_debs,$(DEB_PACKAGES))

system-deps-test:
	$(call install_missing_debs,$(DEB_TEST_PACKAGES))

system-deps-docs:
	$(call install_missing_debs,$(DEB_DOCS_PACKAGES))

$(VENV)/.deps-stamp: requirements-dev.txt pyproject.toml
	@test -x $(PY) || python3 -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q -r requirements-dev.txt
	@touch $@

venv: $(VENV)/.deps-stamp

# The site's generator and its plugins, plotly (the replay) and Selenium (its browser test).
$(VENV)/.docs-stamp: docs/requirements.txt | $(VENV)/.deps-stamp
	$(PIP) install -q -r docs/requirements.txt
	@touch $@

docs-deps: system-deps-docs $(VENV)/.docs-stamp

# PyTorch goes in before anything that depends on it: the CPU build of the release tested here, so
# that the extras' open torch range finds it installed and pulls nothing more (that range alone
# would fetch a CUDA build several times the size). The CPU build's own name, then any torch, are
# the fallbacks where that release is not to be had.
TORCH ?= torch==2.13.0
TORCH_CPU ?= torch==2.13.0+cpu
define install_torch
	$(1) -m pip install -q '$(TORCH)' || $(1) -m pip install -q '$(TORCH_CPU)' || $(1) -m pip install -q torch
endef

$(VENV)/.torch-stamp: | $(VENV)/.deps-stamp
	$(call install_torch,$(PY))
	@touch $@

# Builds and installs the package (extension + pure-Python part) into the venv.
install: system-deps venv
	$(PIP) install -q --no-build-isolation '.[rl,test]'

# The same with the training stack the tests cover: ryn.train and ryn.selfplay on PyTorch,
# Stable-Baselines3 and RLlib, resolved together with `rl` in one go.
TEST_EXTRAS := rl,test,sb3,rllib
install-test: system-deps venv $(VENV)/.torch-stamp
	$(PIP) install -q --no-build-isolation '.[$(TEST_EXTRAS)]'

setup: install

cpp-test: system-deps-test venv
	$(CMAKE) -S . -B $(BUILD)/cpp $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRYN_BUILD_BENCH=OFF >/dev/null
	$(CMAKE) --build $(BUILD)/cpp -j $(JOBS)
	cd $(BUILD)/cpp && $(abspath $(VENV))/bin/ctest --output-on-failure --no-tests=error -j $(JOBS)

# The sanitizer build also makes the instrumented extension module for py-test-asan, so the core
# is compiled with the sanitizers once.
cpp-test-asan: system-deps-test venv
	$(CMAKE) -S . -B $(BUILD)/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DRYN_SANITIZE=ON \
	  -DRYN_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	$(CMAKE) --build $(BUILD)/asan -j $(JOBS)
	cd $(BUILD)/asan && $(abspath $(VENV))/bin/ctest --output-on-failure --no-tests=error -j $(JOBS)

# RYN_EXPECT_TRAINING: the training stack is installed here, so its tests must run, not skip;
# RYN_EXPECT_BROWSER likewise for the replay's test in Chromium.
py-test: install-test docs-deps
	RYN_EXPECT_TRAINING=1 RYN_EXPECT_BROWSER=1 $(PY) -m pytest

# The Python tests again, against an ASan+UBSan build of the extension module. The interpreter
# itself is not instrumented, so the sanitizer runtime (and the C++ runtime it intercepts) must be
# loaded first; leaks are not tracked (the interpreter keeps its objects to exit). PyTorch and Ray
# are not loaded there (tests/python/conftest.py): their tests run in py-test.
ASAN_PY_BUILD := $(BUILD)/asan
py-test-asan: install-test cpp-test-asan
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	PYTHONPATH=$(abspath $(ASAN_PY_BUILD))/python:$(abspath python) RYN_EXPECT_SANITIZED=1 \
	  $(PY) -m pytest -q -p no:cacheprovider --ignore=tests/python/test_stubs.py

test: cpp-test cpp-test-asan py-test docs py-test-asan

# The documentation site, built strictly (a broken link, a missing anchor or an API reference that
# does not resolve fails it) into $(SITE_DIR)/. It reads the installed package (the settings table,
# the command's options, a replay), so it installs it when it is not there.
SITE_DIR ?= build/site
docs: docs-deps
	@$(PY) -c "import ryn.cli, ryn.replay, _ryn_py" 2>/dev/null || $(MAKE) install
	NO_MKDOCS_2_WARNING=1 DISABLE_MKDOCS_2_WARNING=true $(PY) -m mkdocs build --strict --site-dir $(SITE_DIR)
	@echo "built the site: $(SITE_DIR)/index.html"

# Long property-based run (thousands of examples per property); not part of `make test`.
fuzz: install
	HYPOTHESIS_PROFILE=fuzz $(PY) -m pytest -q tests/python/test_fuzz.py tests/python/test_hardening.py

DEMO_EPISODES ?= 1000
DEMO_LEAGUE_EPISODES ?= 100
demo: install
	$(VENV)/bin/ryn rollout --episodes $(DEMO_EPISODES) --pursuer hill --evader passive --out out/demo/passive
	$(VENV)/bin/ryn rollout --episodes $(DEMO_EPISODES) --pursuer hill --evader random --out out/demo/random
	$(VENV)/bin/ryn league --episodes $(DEMO_LEAGUE_EPISODES) --scenario default --out out/demo/league-default
	$(VENV)/bin/ryn league --episodes $(DEMO_LEAGUE_EPISODES) --scenario balanced --out out/demo/league-balanced

bench: system-deps-test install
	$(CMAKE) -S . -B $(BUILD)/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DRYN_BUILD_BENCH=ON >/dev/null
	$(CMAKE) --build $(BUILD)/bench -j $(JOBS)
	@for b in $(BUILD)/bench/bench/*_bench; do echo "== $$b"; $$b; done
	$(PY) bench/vector_bench.py

# The worked training examples and the self-play run, in a virtual environment of their own, so
# that a long run is not disturbed by `make install` rebuilding .venv's package. PyTorch first, as
# above.
TRAIN_VENV ?= .venv-train
TRAIN_MINUTES ?= 2
RLLIB_ITERATIONS ?= 3
TRAIN_EXTRAS := rl,train,sb3,rllib
# The training stack in its own virtual environment (idempotent: a second run reuses it).
train-venv: system-deps
	@test -x $(TRAIN_VENV)/bin/python || python3 -m venv $(TRAIN_VENV)
	$(TRAIN_VENV)/bin/python -m pip install -q --upgrade pip
	$(call install_torch,$(TRAIN_VENV)/bin/python)
	$(TRAIN_VENV)/bin/python -m pip install -q --config-settings=build-dir=$(BUILD)/train '.[$(TRAIN_EXTRAS)]'

train-demo: train-venv
	$(TRAIN_VENV)/bin/python examples/ppo_pursuer.py --minutes $(TRAIN_MINUTES) --out out/ppo_pursuer
	$(TRAIN_VENV)/bin/python examples/train_pursuer_sb3.py --minutes $(TRAIN_MINUTES) --out out/train_sb3
	$(TRAIN_VENV)/bin/python examples/selfplay_rllib.py --iterations $(RLLIB_ITERATIONS) --out out/selfplay_rllib
	bash examples/ray_cluster_demo.sh $(TRAIN_VENV)/bin/python --iterations $(RLLIB_ITERATIONS) --out out/selfplay_rllib_cluster

# The population trainer in the balanced scenario (best responses counted in env-steps, so the run
# reproduces elsewhere; red's twice blue's, each side's going on from its last, both sides' at once
# on a local Ray instance), then the league of both populations and mixtures: out/selfplay/.
POPULATION_ITERATIONS ?= 6
POPULATION_STEPS ?= 2000000
POPULATION_RED_STEPS ?= 4000000
selfplay: train-venv
	$(TRAIN_VENV)/bin/ryn population --iterations $(POPULATION_ITERATIONS) --steps $(POPULATION_STEPS) \
	  --red-steps $(POPULATION_RED_STEPS) --warm-start --ray-address local --scenario balanced --out out/selfplay

# The earlier trainer: PPO self-play against pools of scripts and past selves, for a time budget.
SELFPLAY_MINUTES ?= 25
selfplay-ppo: train-venv
	$(TRAIN_VENV)/bin/ryn train --side both --minutes $(SELFPLAY_MINUTES) --scenario balanced --out out/selfplay_ppo

clean:
	rm -rf $(BUILD)
