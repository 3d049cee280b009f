# The project's only entry points. `make run` starts the desktop program; `make test` runs every test suite.
# Both install what is missing first (scripts/bootstrap).

JOBS ?= $(shell nproc)
# Test programs run real shells, X servers, web views and Chromium; one per processor starves them
# into their patience limits, so the suites run half as wide as the build.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 1 ? n / 2 : 1 )))
RELEASE_DIR := build/release
TEST_DIR := build/test
CMAKE_FLAGS := -G Ninja -Wno-dev

.PHONY: run selftest test build bench fuzz bootstrap clean

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build
	$(RELEASE_DIR)/desktop/quenda-desktop

# The page's self-test in a window of the release build, on a throw-away home; see scripts/selftest.
selftest: build
	scripts/selftest $(RELEASE_DIR)

# Tests run against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
test: bootstrap
	cmake -S . -B $(TEST_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DQUENDA_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 900

bench: build
	cmake --build $(RELEASE_DIR) --target benchmarks -j $(JOBS)
	bench/run $(RELEASE_DIR)

# The libFuzzer targets of the tunnel and of the desktop's bridge, built with clang and run for
# FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	packages/tunnel-core/tests/fuzz/run.sh $(CURDIR)/build/fuzz $(FUZZ_SECONDS)
	desktop/tests/fuzz/run.sh $(CURDIR)/build/fuzz-desktop $(FUZZ_SECONDS)

clean:
	rm -rf build desktop/dist
