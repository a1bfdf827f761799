#!/bin/sh
# Builds the fuzzers with clang (libFuzzer, AddressSanitizer, UBSan) and runs
# each for the given number of seconds (default 600). Findings are kept in
# fuzz/findings/<fuzzer>/ and make the run fail. The seconds may also be
# given as FUZZ_SECONDS.
set -e
secs=${1:-${FUZZ_SECONDS:-600}}
top=$(cd "$(dirname "$0")/.." && pwd)
# The fuzzers' scratch files (and libFuzzer's own) go to a directory of
# this run, removed however the run ends.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kvor-fuzz-run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Interrupted, the run stops its fuzzers first: the renderer's takes an
# interrupt as the end of one render only, and would go on in a scratch
# directory that is gone.
stop_fuzzers() {
    for p in "$scratch"/*.pid; do
        [ -f "$p" ] && kill -KILL "$(cat "$p")" 2>/dev/null
    done
    wait
    exit 130
}
trap stop_fuzzers INT TERM HUP
export TMPDIR="$scratch"
build=$top/build-fuzz
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DKVOR_FUZZ=ON -DKVOR_TESTS=OFF >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target fuzz_compiler fuzz_lexer fuzz_song fuzz_wav fuzz_pat fuzz_sf2 fuzz_smf fuzz_render \
      make_seeds \
      >>"$build.log" 2>&1 || { tail -50 "$build.log"; exit 1; }

corpus=$build/corpus
rm -rf "$corpus"
"$build/make_seeds" "$corpus" "$top"
# the scanner starts from the scripts of the compiler
cp -r "$corpus/compiler" "$corpus/lexer"
status=0
stamp=$build/fuzz.start
touch "$stamp"
# The fuzzers run side by side, each on its own corpus; the renderer's
# takes longer scores than the others.
for f in compiler lexer song wav pat sf2 smf render; do
    max_len=65536
    [ $f = render ] && max_len=262144
    mkdir -p "$corpus/$f" "$top/fuzz/findings/$f"
    # inputs that once failed are replayed first
    for r in "$top"/fuzz/regressions/$f/*; do
        [ -f "$r" ] && cp "$r" "$corpus/$f/"
    done
    echo "fuzz_$f: ${secs}s"
    ( ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
      "$build/fuzz_$f" -max_total_time="$secs" -max_len=$max_len -rss_limit_mb=2048 -timeout=20 \
      -print_final_stats=0 -artifact_prefix="$top/fuzz/findings/$f/" "$corpus/$f" \
      >"$build/fuzz_$f.log" 2>&1 &
      echo $! >"$scratch/fuzz_$f.pid"
      wait $!; echo $? >"$build/fuzz_$f.status" ) &
done
wait
for f in compiler lexer song wav pat sf2 smf render; do
    # a crash, timeout, leak or memory blow-up leaves an artifact behind
    new=$(find "$top/fuzz/findings/$f" -type f -newer "$stamp" ! -name 'slow-unit-*' | head -1)
    if [ "$(cat "$build/fuzz_$f.status")" != 0 ] || [ -n "$new" ]; then
        echo "fuzz_$f: FINDING, see $top/fuzz/findings/$f and $build/fuzz_$f.log"
        tail -40 "$build/fuzz_$f.log"
        status=1
    else
        echo "fuzz_$f: $(grep -E '^Done [0-9]+ runs' "$build/fuzz_$f.log" | tail -1)"
    fi
done
exit $status
