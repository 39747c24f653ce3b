# The two commands of the README: `make run` starts the program against a demo server on loopback,
# `make test` builds the release configuration with warnings as errors, then runs every test under
# AddressSanitizer and UndefinedBehaviorSanitizer. Both install what is missing first.
# `make package` builds the Debian package (build/package/tessel_*.deb). `make fuzz` runs every
# fuzz target for FUZZ_SECONDS (a clang build of its own in build/fuzz); `make test` runs each over
# its seed corpus once. `make crash` runs the power-cut sweep for CRASH_SECONDS; `make test` runs
# a small seeded sample of it.
JOBS ?= $(shell nproc)
RELEASE_DIR ?= build/release
WERROR_DIR ?= build/release-werror
TEST_DIR ?= build/test
PACKAGE_DIR ?= build/package
FUZZ_DIR ?= build/fuzz
TSAN_DIR ?= build/tsan
FUZZ_SECONDS ?= 60
CRASH_DIR ?= build/crash
CRASH_SECONDS ?= 900

.PHONY: all deps build werror test tsan run package fuzz fuzz-build crash clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The release configuration, tests and benchmarks included, so that no warning hides anywhere.
werror: deps
	cmake -S . -B $(WERROR_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_WERROR=ON
	cmake --build $(WERROR_DIR) -j $(JOBS)

# The fuzz targets over their seed corpora and the engine under ThreadSanitizer first: the whole
# suite's summary stays last.
test: werror fuzz-build tsan
	cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 120
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSEL_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The engine's own tests under ThreadSanitizer (gcc; libcurl and OpenSSL are not instrumented,
# so their insides are not checked and need no suppressions). Any report fails the target, from
# whichever run: each process writes its reports to $(TSAN_DIR)/reports.* (where a forked
# child's "dup thread" notes also land: they are no race). The sanitizer slows
# the engine five- to tenfold against servers paced in real time, so a test whose figures
# assume the loop keeps up gets up to three runs. Left out: the tests whose forked child starts
# the engine's threads, which the sanitizer cannot follow ("dup thread with used id", exit 66).
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSEL_TSAN=ON -DTESSEL_BUILD_APP=OFF \
	  -DTESSEL_BUILD_BENCH=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS)
	rm -f $(TSAN_DIR)/reports.*
	cd $(TSAN_DIR) && TSAN_OPTIONS="die_after_fork=0 log_path=$(abspath $(TSAN_DIR))/reports" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 --repeat until-pass:3 -R '^library\.' \
	  -E 'ResumeAfterSignal|TheProcessExitsWhileCallsRun'
	@if cat $(TSAN_DIR)/reports.* 2>/dev/null | grep -q 'WARNING: ThreadSanitizer'; then \
	  cat $(TSAN_DIR)/reports.*; exit 1; fi

# The parsers' fuzz targets, built with clang (the rest of the project is built with gcc).
fuzz-build: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DTESSEL_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)

fuzz: fuzz-build
	scripts/fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

run: build
	scripts/run-demo $(RELEASE_DIR)

# Simulated power cuts across whole downloads for CRASH_SECONDS (tests/crash; needs /dev/fuse
# and root). CRASH_ARGS passes more, e.g. CRASH_ARGS="--seed 42 --scenario list".
crash: deps
	cmake -S . -B $(CRASH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_BUILD_APP=OFF \
	  -DTESSEL_BUILD_BENCH=OFF
	cmake --build $(CRASH_DIR) -j $(JOBS) --target crash_sweep
	$(CRASH_DIR)/tests/crash/crash_sweep $(CRASH_DIR)/cli/tessel-get \
	  $(CRASH_DIR)/tests/crash/crash_window --seconds $(CRASH_SECONDS) $(CRASH_ARGS)

# Installed under /usr, as the package puts it.
package: deps
	cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  -DTESSEL_BUILD_TESTS=OFF -DTESSEL_BUILD_BENCH=OFF -DTESSEL_BROWSER_SYSTEM_LINKS=ON
	cmake --build $(PACKAGE_DIR) -j $(JOBS)
	cd $(PACKAGE_DIR) && cpack -G DEB
	tests/install/check-package.sh $(PACKAGE_DIR)/tessel_*.deb

clean:
	rm -rf build
