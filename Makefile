# The two commands of the README: `make run` starts the program against a demo server on loopback,
# `make test` builds the release configuration with warnings as errors, then runs every test under
# AddressSanitizer and UndefinedBehaviorSanitizer. Both install what is missing first.
# `make package` builds the Debian package (build/package/tessel_*.deb).
JOBS ?= $(shell nproc)
RELEASE_DIR ?= build/release
WERROR_DIR ?= build/release-werror
TEST_DIR ?= build/test
PACKAGE_DIR ?= build/package

.PHONY: all deps build werror test run package clean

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

test: werror
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSEL_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	scripts/run-demo $(RELEASE_DIR)

# Installed under /usr, as the package puts it.
package: deps
	cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
	  -DTESSEL_BUILD_TESTS=OFF -DTESSEL_BUILD_BENCH=OFF
	cmake --build $(PACKAGE_DIR) -j $(JOBS)
	cd $(PACKAGE_DIR) && cpack -G DEB

clean:
	rm -rf build
