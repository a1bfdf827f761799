# Kvorane - the two commands of the README and their helpers.
#   make demo    render examples/demo.kvs to demo.wav
#   make check   build plain and sanitized and run every test in both, and the
#                thread tests under ThreadSanitizer
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
PREFIX ?= /usr/local

.PHONY: all setup build build-asan build-tsan check check-layers check-plain format format-check check-asan check-tsan demo install bench fidelity fidelity-fx fidelity-stereo fidelity-sweep fidelity-timing fidelity-piece fidelity-midi fuzz fuzz-quick clean

all: build

setup:
	@sh scripts/setup.sh

$(BUILD)/Makefile:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)

$(ASAN_BUILD)/Makefile:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKVOR_SANITIZE=ON

$(TSAN_BUILD)/Makefile:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVOR_TSAN=ON

build: setup $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup $(ASAN_BUILD)/Makefile
	cmake --build $(ASAN_BUILD) -j $(JOBS)

check-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

check-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# The library, the program and the thread tests alone under ThreadSanitizer:
# a race ends the run that found it, and so fails the test.
build-tsan: setup $(TSAN_BUILD)/Makefile
	cmake --build $(TSAN_BUILD) -j $(JOBS)

check-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

check-layers: build
	sh scripts/check_layers.sh -o $(BUILD)

check: format-check check-layers check-plain check-asan check-tsan fuzz-quick
	@echo "make check: all test runs passed"

# The demo and the install need the program only, not the tests.
demo: setup $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS) --target kvor
	$(BUILD)/kvor -L /usr/share/sounds/sf2 -d wav -o demo.wav examples/demo.kvs

# The prefix given now counts, not the one cached when the build was configured.
install: setup $(BUILD)/Makefile
	cmake --build $(BUILD) -j $(JOBS) --target kvor
	cmake --install $(BUILD) --prefix $(PREFIX)

bench: build
	sh bench/run.sh

# single notes of both General MIDI banks, kvor against FluidSynth: $(BUILD)/fidelity/fidelity.md and .png;
# then the reverb and chorus on held notes: $(BUILD)/fidelity/fxfidelity.md; then the example piece
# examples/harbour.kvs, kvor and FluidSynth playing kvor's MIDI file of it; then General MIDI songs
# through three banks, dry and wet: $(BUILD)/fidelity/midifidelity.md (each runs whatever the others found)
fidelity: build
	./$(BUILD)/bench/fidelity/kvor_fidelity --kvor $(BUILD)/kvor --out $(BUILD)/fidelity; s=$$?; \
	./$(BUILD)/bench/fidelity/kvor_fxfidelity --kvor $(BUILD)/kvor --out $(BUILD)/fidelity || s=1; \
	./$(BUILD)/bench/fidelity/kvor_ctlfidelity --kvor $(BUILD)/kvor --out $(BUILD)/fidelity || s=1; \
	./$(BUILD)/bench/fidelity/kvor_piecefidelity --kvor $(BUILD)/kvor --piece examples/harbour.kvs \
		--out $(BUILD)/piecefidelity || s=1; \
	./$(BUILD)/bench/fidelity/kvor_midifidelity --kvor $(BUILD)/kvor --out $(BUILD)/fidelity || s=1; exit $$s

# MIDI files alone: kvor and FluidSynth playing the same General MIDI songs through the same bank
fidelity-midi: build
	./$(BUILD)/bench/fidelity/kvor_midifidelity --kvor $(BUILD)/kvor --out $(BUILD)/fidelity

# the reverb and chorus alone
fidelity-fx: build
	./$(BUILD)/bench/fidelity/kvor_fxfidelity --kvor $(BUILD)/kvor --out $(BUILD)/fidelity

# the same, and FluidR3_GM's presets of stereo samples at three keys and two velocities, with their balance
fidelity-stereo: build
	./$(BUILD)/bench/fidelity/kvor_fidelity --kvor $(BUILD)/kvor --out $(BUILD)/fidelity --stereo

# every preset of both banks at keys 36, 60 and 84 and every drum key, velocities 40 and 110 (minutes)
fidelity-sweep: build
	./$(BUILD)/bench/fidelity/kvor_fidelity --kvor $(BUILD)/kvor --out $(BUILD)/fidelity --sweep

# tempo ramps, a fermata and swing, kvor and FluidSynth playing kvor's MIDI file, against the integral
fidelity-timing: build
	./$(BUILD)/bench/fidelity/kvor_timefidelity --kvor $(BUILD)/kvor --out $(BUILD)/timefidelity

# the example piece alone: onsets and the level of every second, with the reverb and chorus and dry
fidelity-piece: build
	./$(BUILD)/bench/fidelity/kvor_piecefidelity --kvor $(BUILD)/kvor --piece examples/harbour.kvs --out $(BUILD)/piecefidelity

fuzz:
	sh fuzz/run.sh $${FUZZ_SECONDS:-600}

fuzz-quick:
	@if [ -x fuzz/run.sh ] || [ -f fuzz/run.sh ]; then sh fuzz/run.sh $${FUZZ_SECONDS:-10}; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-fuzz

# The C++ sources that .clang-format lays out; format rewrites them in place,
# format-check only reports the lines it would change.
FORMAT_FILES = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
	'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h' 2>/dev/null)

format:
	clang-format -i $(FORMAT_FILES)

format-check: setup
	clang-format --dry-run -Werror $(FORMAT_FILES)
