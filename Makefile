# The two commands of a fresh machine: `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Where `make install` puts the launcher (the program, its icon, its desktop entry).
PREFIX ?= /usr/local

.PHONY: all deps configure build run install uninstall package test fuzz bench build-cost clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/src/app/kelvon

# The program, its hicolor icon and its desktop entry (also the kelvo: link handler)
# under PREFIX (DESTDIR honoured); needs write access there (sudo make install). Builds
# the program only, not the tests.
install: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kelvon kelvo-core kelvo-window kelvo-cloud-files kelvo-pdf-page
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX) --component launcher

# Removes what `make install` put under PREFIX and refreshes the desktop's caches there.
uninstall:
	@bash scripts/uninstall-launcher.sh $(PREFIX)

# The Debian package of the same files for /usr, in BUILD_DIR (kelvo_<version>_<arch>.deb).
package: build
	@cd $(BUILD_DIR) && cpack -G DEB

# The test suite, then a short run of each fuzz target from its seed corpus and the
# damaged-input tests built with the sanitizers (scripts/fuzz.sh).
test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	@JOBS=$(JOBS) bash scripts/fuzz.sh short

# Each fuzz target (fuzz/) for FUZZ_SECONDS (default 60), built with clang in build-fuzz,
# then the same sanitizer tests.
fuzz: deps
	@JOBS=$(JOBS) bash scripts/fuzz.sh

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kelvo_bench
	@$(BUILD_DIR)/bench/kelvo_bench

# A fresh build and test run on two cores without ccache (docs/BUILD_BUDGET.md).
build-cost: deps
	@bash scripts/build-cost.sh

clean:
	@rm -rf $(BUILD_DIR) build-fuzz
