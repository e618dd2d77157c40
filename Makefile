# Thin wrapper over CMake; the build folder is build/.
# `make run` and `make test` first install the Debian packages that are missing.

BUILD ?= build
# The tests of the libraries below the windows once more in sanitized build
# folders; only what they need is built there. AddressSanitizer runs those of
# audio, broadcast and platform; ThreadSanitizer those with threads of their
# own, audio and broadcast.
ASAN_BUILD ?= build-asan
ASAN_TESTS = audio_test audio_stream_test audio_device_test audio_pulse_test audio_dsp_test \
             broadcast_test browser_test icecast_test \
             platform_test
ASAN_FOLDERS = tests/audio tests/broadcast tests/platform
TSAN_BUILD ?= build-tsan
TSAN_TESTS = audio_test audio_stream_test audio_device_test audio_pulse_test audio_dsp_test \
             broadcast_test browser_test icecast_test
TSAN_FOLDERS = tests/audio tests/broadcast
# The libFuzzer targets of fuzz/, built alone with clang in their own folder.
FUZZ_BUILD ?= build-fuzz
FUZZ_TARGETS = icy_reader_fuzz http_head_fuzz playlist_fuzz frame_sniffer_fuzz ini_file_fuzz \
               int_parse_fuzz request_fuzz icy_title_fuzz hls_playlist_fuzz hls_id3_fuzz
FUZZ_SECONDS ?= 60
FUZZ_CC ?= clang
FUZZ_CXX ?= clang++
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test check-format check-includes check-tidy test-asan test-tsan test-fuzz fuzz-build fuzz bench soak deb clean \
        format

# $(call sanitized-tests,<sanitizer>,<build folder>,<test programs>,<test folders>):
# those tests built with VELOTUNE_SANITIZE=<sanitizer> and run in that folder.
define sanitized-tests
	@cmake -S . -B $(2) -DVELOTUNE_SANITIZE=$(1) -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(2) -j $(JOBS) --target $(3)
	@scripts/run-tests $(2) $(4)
endef

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-player $(BUILD)/app/velotune

test: build
	@$(MAKE) --no-print-directory check-format
	@$(MAKE) --no-print-directory check-includes
	@$(MAKE) --no-print-directory check-tidy
	@scripts/run-tests $(BUILD)
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-fuzz

# Every C++ file git tracks is as clang-format leaves it.
check-format: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

# The audio library's folders include only the folders below them; the
# script prints the graph and names an include that runs the other way.
check-includes:
	@scripts/include-graph > /dev/null

# clang-tidy with the checks .clang-tidy names, over the C++ files the build
# compiles (not the ones it generates); a finding fails and is printed. Clang's
# -Wdouble-promotion, unlike the compiler's in the build, also flags a float
# that initialises a double, which is exact: it is turned off here.
TIDY_FOLDERS = app|audio|bench|broadcast|desktop|kestrova|platform|playback|settings|tests|updates|windows
check-tidy: build
	@run-clang-tidy -quiet -p $(BUILD) -j $(JOBS) -extra-arg=-Wno-double-promotion \
	    '^$(CURDIR)/($(TIDY_FOLDERS))/' > $(BUILD)/clang-tidy.log 2>&1 || \
	    { grep -v -e '^clang-tidy' -e ' warnings\( and [0-9]* errors\?\)\? generated' \
	          $(BUILD)/clang-tidy.log; exit 1; }

# AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	$(call sanitized-tests,address,$(ASAN_BUILD),$(ASAN_TESTS),$(ASAN_FOLDERS))

# ThreadSanitizer; scripts/tsan.supp names what it must not report, and why.
test-tsan: deps
	$(call sanitized-tests,thread,$(TSAN_BUILD),$(TSAN_TESTS),$(TSAN_FOLDERS))

# Each fuzz target once over its checked-in corpus: the inputs of past
# findings stay fixed. Without clang the other tests still run.
test-fuzz: deps
	@if command -v $(FUZZ_CXX) > /dev/null; then \
	    $(MAKE) --no-print-directory fuzz-build && scripts/run-tests $(FUZZ_BUILD) fuzz; \
	else \
	    echo "test-fuzz: no $(FUZZ_CXX), the fuzz corpora are not run"; \
	fi

fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	    -DVELOTUNE_FUZZ=ON $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)

# Fuzzes each target for FUZZ_SECONDS from its corpus. The inputs that reach
# code the corpus did not are merged into fuzz/corpus/<target>/ (look at them
# before committing); counting code reached, not how often, keeps the corpus
# small. An input that fails a target stops the run and is left in
# $(FUZZ_BUILD)/findings/.
fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/findings
	@for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_BUILD)/corpus/$$t && \
	    $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	        -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t && \
	    $(FUZZ_BUILD)/fuzz/$$t -merge=1 -use_counters=0 fuzz/corpus/$$t $(FUZZ_BUILD)/corpus/$$t \
	        2> /dev/null || exit 1; \
	done

# Benchmarks are built by `make build` but run only here. They also need the
# programs they compare with (scripts/bench-packages), which `make test` does not.
bench: build
	@scripts/install-deps scripts/bench-packages
	@$(BUILD)/bench/stream_bench
	@$(BUILD)/bench/dsp_bench
	@$(BUILD)/bench/broadcast_bench
	@$(BUILD)/bench/player_bench
	@$(BUILD)/bench/open_bench
	@$(BUILD)/bench/directory_bench
	@$(BUILD)/bench/webstream_bench
	@$(BUILD)/bench/icecast_bench
	@$(BUILD)/bench/output_bench

# The player left playing a loopback station for VELOTUNE_SOAK_MINUTES
# (default 5) through connection cuts: its memory, descriptors, threads,
# CPU and wake-ups over time (bench/README.md). Neither `make test` nor
# `make bench` runs it.
soak: configure
	@cmake --build $(BUILD) -j $(JOBS) --target soak_bench
	@$(BUILD)/bench/soak_bench

# The Debian package, build/velotune_<version>_<arch>.deb.
deb: build
	@cd $(BUILD) && cpack -G DEB

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
