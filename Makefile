# zorv: build, test, demo and benchmark entry points.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(VENV)/bin/pip
JOBS ?= $(shell nproc)
# The C++ suite runs as this many processes under ctest, JOBS at a time.
CPP_SHARDS ?= $(shell echo $$(( $(JOBS) * 2 )))
# The module and the C++ tests share one build tree, so the library is
# compiled once.
BUILD_DIR := build/cpp
DEB_PACKAGES := build-essential cmake ninja-build pkg-config libvulkan-dev mesa-vulkan-drivers \
                libshaderc-dev glslang-dev spirv-tools libgtest-dev
PY_PACKAGES := nanobind==3.1.0 scikit-build-core pyarrow numpy scipy scikit-learn pytest \
               statsmodels umap-learn shap lightgbm hdbscan pytest-xdist
# References that only the benchmarks measure against.
BENCH_PACKAGES := pmdarima

.PHONY: build deps bench-deps cpp-tests test test-cpp test-py test-avx demo bench clean

deps:
	@missing=""; for p in $(DEB_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	@test -x $(PY) || python3 -m venv $(VENV)
	@$(PY) -c "import nanobind, scikit_build_core, pyarrow, numpy, scipy, sklearn, pytest, \
	  statsmodels, umap, shap, lightgbm, hdbscan, xdist; \
	  assert nanobind.__version__ == '3.1.0'" 2>/dev/null || $(PIP) install -q $(PY_PACKAGES)

bench-deps: deps
	@$(PY) -c "import pmdarima" 2>/dev/null || $(PIP) install -q $(BENCH_PACKAGES)

build: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install -q --no-build-isolation -Cbuild-dir=$(BUILD_DIR) .

cpp-tests: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DZORV_BUILD_TESTS=ON -DZORV_BUILD_BENCH=ON \
	  -DZORV_TEST_SHARDS=$(CPP_SHARDS) >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The test processes keep the SPIR-V of the kernels they compile here, so
# that each kernel is compiled once per run, not once per process.
SHADER_CACHE := $(CURDIR)/$(BUILD_DIR)/shader-cache
TEST_ENV := ZORV_SHADER_CACHE_DIR=$(SHADER_CACHE)

test-cpp: cpp-tests
	cd $(BUILD_DIR) && $(TEST_ENV) ctest --output-on-failure -j $(JOBS)

# The Python suite runs in JOBS worker processes.
PYTEST_JOBS := -n $(JOBS) --dist loadfile
test-py: build
	cd tests && $(TEST_ENV) ../$(PY) -m pytest -q $(PYTEST_JOBS) py

# The Python half of test-avx: the comparisons with a reference whose device
# code does the kernels' maths (pow, the polynomial power, exp, log, tanh) in
# distances, clustering, kernel models and densities, the linear solvers,
# boosting and the embeddings. (The metric functions run on the host alone:
# the driver's code paths do not reach them.)
AVX_PY_TESTS := py/test_distance_range.py py/test_cluster_density.py \
                py/test_kernel.py py/test_least_squares_range.py py/test_least_squares_accuracy.py py/test_linear.py \
                py/test_solver_range.py \
                py/test_manifold.py::test_tsne_against_sklearn py/test_manifold.py::test_umap_against_umap_learn \
                py/test_manifold.py::test_umap_repeats_its_bits \
                py/test_ensemble_boosting.py::test_matched_model_matches_scikit_learn \
                py/test_ensemble_boosting.py::test_held_out_scores_agree_with_scikit_learn

# lavapipe compiles other code for double rounding where the CPU has no
# AVX-512 (its fallback is exact only below 2^24): with Mesa's AVX-512 flags
# cleared, the whole C++ suite and AVX_PY_TESTS run on that path too, so
# both are tested on a machine that has AVX-512. A CPU without it has only
# the one path, which the first pass has already run.
HAS_AVX512 := $(shell grep -qw avx512f /proc/cpuinfo 2>/dev/null && echo yes)
test-avx: build cpp-tests
ifeq ($(HAS_AVX512),yes)
	cd $(BUILD_DIR) && $(TEST_ENV) GALLIUM_OVERRIDE_CPU_CAPS=avx ctest --output-on-failure -j $(JOBS)
	cd tests && $(TEST_ENV) GALLIUM_OVERRIDE_CPU_CAPS=avx ../$(PY) -m pytest -q $(PYTEST_JOBS) $(AVX_PY_TESTS)
else
	@echo "test-avx: this CPU has no AVX-512, so lavapipe has one path only and the first pass ran it"
endif

test: build test-cpp test-py test-avx

demo: build
	$(PY) demo/demo.py

bench: bench-deps build cpp-tests
	@# A C++ bench with a Python companion is run by the companion, which
	@# measures its NumPy reference in the same run.
	@for b in build/cpp/bench_*; do \
	  n=$$(basename $$b); [ -x $$b ] && [ ! -f bench/$$n.py ] && $$b; \
	done; \
	for p in bench/*.py; do [ -f $$p ] && $(PY) $$p --bin build/cpp/$$(basename $$p .py); done; true

clean:
	rm -rf build
