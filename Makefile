# Thin wrapper over CMake; the build folder is build/.
# `make run` and `make test` first install the Debian packages that are missing.

BUILD ?= build
# The tests of the libraries below the windows once more in sanitized build
# folders; only what they need is built there. AddressSanitizer runs those of
# audio, broadcast and platform; ThreadSanitizer those with threads of their
# own, audio and broadcast.
ASAN_BUILD ?= build-asan
ASAN_TESTS = audio_test audio_stream_test audio_timeshift_test audio_hls_shift_test audio_device_test audio_pulse_test audio_dsp_test \
             broadcast_test browser_test icecast_test \
             platform_test
ASAN_LABELS = ^(audio|broadcast|platform)$$
TSAN_BUILD ?= build-tsan
TSAN_TESTS = audio_stream_test audio_timeshift_test audio_hls_shift_test audio_device_test audio_pulse_test \
             broadcast_test browser_test icecast_test
TSAN_LABELS = ^(audio|broadcast)$$
# Pure code runs on the test's thread alone: nothing for ThreadSanitizer.
TSAN_EXCLUDED = ^unit$$
# The libFuzzer targets of fuzz/, built alone with clang in their own folder.
FUZZ_BUILD ?= build-fuzz
# What `make bench` builds and runs, in this order.
BENCHMARKS = stream_bench dsp_bench broadcast_bench player_bench open_bench directory_bench \
             webstream_bench icecast_bench output_bench timeshift_bench title_log_bench
FUZZ_TARGETS = icy_reader_fuzz http_head_fuzz playlist_fuzz frame_sniffer_fuzz ini_file_fuzz \
               int_parse_fuzz request_fuzz icy_title_fuzz hls_playlist_fuzz hls_id3_fuzz
FUZZ_SECONDS ?= 60
FUZZ_CC ?= clang
FUZZ_CXX ?= clang++
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test check check-format check-includes check-tidy test-asan test-tsan test-fuzz fuzz-build fuzz bench soak deb clean \
        format

# $(call sanitized-tests,<sanitizer>,<build folder>,<test programs>,<labels>[,<labels left out>]):
# those tests built with VELOTUNE_SANITIZE=<sanitizer> and run in that folder.
define sanitized-tests
	@cmake -S . -B $(2) -DVELOTUNE_SANITIZE=$(1) -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) > /dev/null
	@cmake --build $(2) -j $(JOBS) --target $(3)
	@scripts/run-tests $(2) '$(4)' '$(5)'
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

# The static checks run beside the tests, at a lower priority: most test
# cases wait on loopback servers and real time, and the checks take the
# processor they leave. Their findings are printed once the tests are done.
test: build
	@$(MAKE) --no-print-directory check-format
	@$(MAKE) --no-print-directory check-includes
	@nice -n 10 scripts/check-tidy $(BUILD) $(JOBS) > $(BUILD)/check-tidy.out 2>&1 & tidy=$$!; \
	status=0; \
	{ scripts/run-tests $(BUILD) && \
	  $(MAKE) --no-print-directory test-asan && \
	  $(MAKE) --no-print-directory test-tsan && \
	  $(MAKE) --no-print-directory test-fuzz; } || status=1; \
	wait $$tidy || { cat $(BUILD)/check-tidy.out; status=1; }; \
	exit $$status

# The inner loop: what changed is built, then the unit, network and window
# tests run (about two minutes); not the sanitizers, the static checks, the
# tests that start a real PulseAudio, Icecast or Chromium, or the package.
check: build
	@scripts/run-tests $(BUILD) '^(unit|network|window)$$'

# Every C++ file git tracks is as clang-format leaves it.
check-format: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

# The audio library's folders include only the folders below them; the
# script prints the graph and names an include that runs the other way.
check-includes:
	@scripts/include-graph > /dev/null

# clang-tidy's static checks (scripts/check-tidy).
check-tidy: build
	@scripts/check-tidy $(BUILD) $(JOBS)


# AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	$(call sanitized-tests,address,$(ASAN_BUILD),$(ASAN_TESTS),$(ASAN_LABELS))

# ThreadSanitizer; scripts/tsan.supp names what it must not report, and why.
test-tsan: deps
	$(call sanitized-tests,thread,$(TSAN_BUILD),$(TSAN_TESTS),$(TSAN_LABELS),$(TSAN_EXCLUDED))

# Each fuzz target once over its checked-in corpus: the inputs of past
# findings stay fixed. Without clang the other tests still run.
test-fuzz: deps
	@if command -v $(FUZZ_CXX) > /dev/null; then \
	    $(MAKE) --no-print-directory fuzz-build && scripts/run-tests $(FUZZ_BUILD) '^fuzz$$'; \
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

# Benchmarks are built and run only here. They also need the
# programs they compare with (scripts/bench-packages), which `make test` does not.
bench: build
	@scripts/install-deps scripts/bench-packages
	@cmake --build $(BUILD) -j $(JOBS) --target $(BENCHMARKS)
	@for b in $(BENCHMARKS); do $(BUILD)/bench/$$b || exit 1; done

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
