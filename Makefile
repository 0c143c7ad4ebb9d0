# Two entry points: `make run` and `make test`. Everything else is a helper.
JOBS   ?= $(shell nproc)
# Sanitized tests run half as wide: each ASan process reserves terabytes of
# shadow address space, and eight of them at once stalled a VM's memory
# reclaim long enough to time out servers that were only starting. A test
# that fails there runs once more (SAN_REPEAT); a real fault fails twice.
# Two at once are fine, so a two-core machine still runs them two wide.
# The fuzzers are never repeated: a crash one found must stand. They run
# side by side, each for a bounded time.
SAN_JOBS ?= $(shell n=$$(( $(JOBS) / 2 )); [ $$n -ge 2 ] && echo $$n || echo 2)
SAN_REPEAT ?= --repeat until-pass:2
CMAKE  := cmake -G Ninja -Wno-dev
BUILD  ?= build
PREFIX ?= /usr/local
CLANG_FORMAT ?= clang-format
CLANG_TIDY   ?= clang-tidy
# Every C and C++ source the repository tracks; none of them is generated.
FORMAT_FILES = git ls-files -z -- '*.cc' '*.h' '*.c'
# The daemon's and the tools' sources (their headers come in through
# .clang-tidy's HeaderFilterRegex); tests and benchmarks are not checked.
TIDY_FILES = git ls-files -z -- main.cc $(foreach d,core net devices transfer advertise server tools,'$(d)/*.cc' '$(d)/*.c')
# Lines clang-tidy prints for the findings its filters hid.
TIDY_QUIET = ^[0-9]\+ \(warnings\?\|errors\?\)\( and [0-9]\+ errors\?\)\? generated\.$$
# `make test` sets NICE to run its CPU-bound steps (clang-tidy, the sanitizer
# builds) at the lowest priority beside test phases that mostly wait, so that
# those tests keep the processor whenever they want it.
NICE ?=
# $(call san_build,DIR,TARGETS): a sanitizer build; under NICE its output goes
# to DIR/build.log, shown only if it fails, to keep the tests' output readable.
san_build = $(if $(NICE),$(NICE) cmake --build $(1) -j $(JOBS) $(2) >$(1)/build.log 2>&1 \
  || { cat $(1)/build.log; exit 1; },cmake --build $(1) -j $(JOBS) $(2))

.PHONY: all deps build install run test test-quick test-asan test-tsan test-gcc test-rig bench clean \
        format format-check tidy readme-settings asan tsan test-chain-gcc test-chain-asan \
        test-chain-tsan test-chain-rig test-chain-asan-build test-chain-tsan-build test-chain-tidy

all: build

deps:
	@./scripts/install-deps.sh

# Cross builds with Debian's cross toolchains (cmake/toolchains/): armhf
# (32-bit) and s390x (big-endian) also run the hermetic tests under
# qemu-user; arm64, i386 and mipsel are built only.
CROSS_ALL := armhf s390x arm64 i386 mipsel

cross-deps: deps
	@CROSS_ARCHES="$(CROSS_ALL)" ./scripts/install-cross-deps.sh

# Plain gcc build: the daemon users run.
build: deps
	@$(CMAKE) -S . -B $(BUILD) -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# kestrund, modesnap and modeapply into $(PREFIX)/sbin, kestrund.service where
# systemd reads units (dist/CMakeLists.txt says where); DESTDIR stages the tree.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Runs kestrund in the foreground, logging to the terminal. Its config.ini is
# created next to the binary on first start.
run: build
	$(BUILD)/kestrund -r stdout

# Fails, listing each place, when a tracked source is not as .clang-format
# would write it; `make format` rewrites them.
# The README's settings table, from core/settings_table.cc (a test checks it).
readme-settings: build
	@$(BUILD)/tests/core/write_readme_settings README.md

format-check:
	@$(FORMAT_FILES) | xargs -0 $(CLANG_FORMAT) --dry-run --Werror

format:
	@$(FORMAT_FILES) | xargs -0 $(CLANG_FORMAT) -i

# Fails, listing each finding, when clang-tidy with .clang-tidy's checks finds
# anything, reading the gcc build's compile commands (clang does not know all
# of gcc's warning options).
define tidy_run
	@out=$$($(TIDY_FILES) | xargs -0 -n 2 -P $(JOBS) $(NICE) $(CLANG_TIDY) -p $(BUILD) --quiet \
	  --warnings-as-errors='*' --extra-arg=-Wno-unknown-warning-option 2>&1); rc=$$?; \
	  printf '%s\n' "$$out" | grep -v -e '$(TIDY_QUIET)' -e '^$$' || true; exit $$rc
endef

define gcc_tests
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure -LE 'rig|fuzz|bench'
endef

# The sanitizer builds. TSan runs only the threaded tests and rig.transfer, so
# it makes only their binaries and the programs rig.setup packs.
define asan_build
	@$(CMAKE) -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DKESTRUND_SANITIZE=address -DKESTRUND_FUZZ=ON -DKESTRUND_BENCH=OFF \
	  -DKESTRUND_RIG_WORK=$(CURDIR)/$(BUILD)/rigwork >/dev/null
	@$(call san_build,build-asan,)
endef

define tsan_build
	@$(CMAKE) -S . -B build-tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
	  -DKESTRUND_SANITIZE=thread -DKESTRUND_BENCH=OFF \
	  -DKESTRUND_RIG_WORK=$(CURDIR)/$(BUILD)/rigwork >/dev/null
	@$(call san_build,build-tsan,--target kestrund_threaded_tests rig_programs)
endef

define asan_tests
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(SAN_JOBS) $(SAN_REPEAT) --output-on-failure -LE 'rig|bench|fuzz'
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(SAN_JOBS) --output-on-failure -L fuzz
	cd build-asan && ctest --output-on-failure -R '^rig[.]transfer$$'
endef

define tsan_tests
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest -j $(JOBS) --output-on-failure -L threaded
	cd build-tsan && ctest --output-on-failure -R '^rig[.]transfer$$'
endef

define rig_tests
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure -L rig
endef

tidy: build
	$(tidy_run)

test-gcc: build
	$(gcc_tests)

asan: deps
	$(asan_build)

tsan: deps
	$(tsan_build)

test-asan: asan
	$(asan_tests)

test-tsan: tsan
	$(tsan_tests)

test-rig: build
	$(rig_tests)

# The whole suite: the format check, hermetic tests in three builds, clang-tidy
# and the rig, as two chains side by side. The test phases run one after
# another: gcc, the rig, ASan, TSan. The sanitizer builds and clang-tidy, which
# are CPU-bound and which no running phase waits on, run beside them at the
# lowest priority (NICE), in the time the tests spend waiting on servers,
# peers, guests and time-outs; each sanitizer build is ready by the time the
# phase that needs it starts.
test: format-check
	@$(MAKE) --no-print-directory -j 2 NICE='nice -n 19' test-chain-tsan test-chain-tidy

test-chain-gcc: build
	$(gcc_tests)
test-chain-rig: test-chain-gcc
	$(rig_tests)
test-chain-asan: test-chain-rig test-chain-asan-build
	$(asan_tests)
test-chain-tsan: test-chain-asan test-chain-tsan-build
	$(tsan_tests)
test-chain-asan-build: build
	$(asan_build)
test-chain-tsan-build: test-chain-asan-build
	$(tsan_build)
test-chain-tidy: test-chain-tsan-build
	$(tidy_run)

# Cross builds: kestrund, the tools and every test, no benchmarks, each in
# build-ARCH; `make build-cross-armhf` makes one alone. The project's flags
# without debug information, a fifth of the compile time. The hermetic tests
# run as in the gcc build, each binary and each program a test starts under
# the emulator.
CROSS_FLAGS := -O2 -DNDEBUG
define cross_build
	@$(CMAKE) -S . -B build-$(1) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchains/$(1).cmake \
	  -DKESTRUND_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='$(CROSS_FLAGS)' -DCMAKE_C_FLAGS_RELWITHDEBINFO='$(CROSS_FLAGS)' >/dev/null
	@$(call san_build,build-$(1),)
endef

define cross_tests
	cd build-$(1) && ctest -j $(JOBS) --output-on-failure -LE 'rig|fuzz|bench'
endef

# The targets built only still run the wire format's own test: its statuses
# are errno numbers, which differ on MIPS.
define cross_status_tests
	cd build-$(1) && ctest --output-on-failure --no-tests=error -R '^WireFormatTest[.]'
endef

$(foreach a,$(CROSS_ALL),build-cross-$(a)): build-cross-%: cross-deps
	$(call cross_build,$*)

# make test-cross: the targets that run tests, built and run one after
# another at normal priority; beside them, at the lowest priority, the
# targets that are only built, in the time the emulated tests leave.
test-cross: cross-deps
	@$(MAKE) --no-print-directory -j 2 cross-test-s390x cross-build-mipsel

cross-build-armhf:
	$(call cross_build,armhf)
cross-test-armhf: cross-build-armhf
	$(call cross_tests,armhf)
cross-build-s390x: cross-test-armhf
	$(call cross_build,s390x)
cross-test-s390x: cross-build-s390x
	$(call cross_tests,s390x)
cross-build-arm64:
	$(call cross_build,arm64)
	$(call cross_status_tests,arm64)
cross-build-i386: cross-build-arm64
	$(call cross_build,i386)
	$(call cross_status_tests,i386)
cross-build-mipsel: cross-build-i386
	$(call cross_build,mipsel)
	$(call cross_status_tests,mipsel)
cross-build-arm64 cross-build-i386 cross-build-mipsel: NICE = nice -n 19

.PHONY: cross-deps test-cross $(foreach a,$(CROSS_ALL),build-cross-$(a) cross-build-$(a)) \
        cross-test-armhf cross-test-s390x

# Hermetic tests only, one build: the quick loop.
test-quick: test-gcc

# Benchmarks print ratios against a baseline measured in the same run.
bench: build
	cd $(BUILD) && ctest -L bench --output-on-failure -V

clean:
	rm -rf $(BUILD) build-asan build-tsan $(foreach a,$(CROSS_ALL),build-$(a))
