# Tarvi: `make run` and `make test` work on a fresh Debian 12 machine.
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all deps build run test package bench fuzz screenshot windows test-windows windows-package test-windows-package clean

all: build

deps:
	@bash scripts/deps.sh base

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# A .deb of the program (CPack) in $(BUILD)/.
package: build
	cmake --build $(BUILD) --target package

bench: build
	@bash scripts/bench.sh $(BUILD)

fuzz: deps
	@bash scripts/fuzz.sh

screenshot: build
	@bash scripts/screenshot.sh $(BUILD)

# tarvi.exe and its tests, cross-built with mingw-w64 against a static Qt for
# Windows that the first run builds into ~/.cache/tarvi (about an hour on
# 2 cores); later runs reuse it. Neither target is part of `make test`.
windows:
	@bash scripts/deps.sh windows
	@bash scripts/build-windows.sh

# Runs the Windows build's tests under Wine and renders its screenshots into
# build/windows/screenshots/ (TARVI_WINDOWS_CORE_ONLY=1: the core only, no Qt).
test-windows:
	@bash scripts/deps.sh windows
	@bash scripts/test-windows.sh

# A portable zip and a per-user installer (NSIS) of tarvi.exe in
# build/windows/package/, named after the project's version.
windows-package:
	@bash scripts/deps.sh windows
	@bash scripts/package-windows.sh

# Installs that installer silently under Wine, starts the installed
# tarvi.exe (a screenshot), checks where its settings went and uninstalls.
test-windows-package:
	@bash scripts/deps.sh windows
	@bash scripts/test-windows-package.sh

clean:
	rm -rf $(BUILD)
