#!/bin/sh
# Renders the benchmark song with the kvor program and reports frames per
# second, the realtime factor (seconds of audio per second of wall time)
# and the peak resident memory.
#   sh bench/run.sh [tracks] [bars]      (KVOR=path/to/kvor to choose the binary)
set -e
HERE=$(cd "$(dirname "$0")" && pwd)
KVOR=${KVOR:-$HERE/../build/kvor}
SF2DIR=${SF2DIR:-/usr/share/sounds/sf2}
TRACKS=${1:-8}
BARS=${2:-32}
RATE=44100

if [ ! -x "$KVOR" ]; then
    echo "bench: no kvor binary at $KVOR (run make build first)" >&2
    exit 1
fi
if [ ! -f "$SF2DIR/TimGM6mb.sf2" ]; then
    echo "bench: $SF2DIR/TimGM6mb.sf2 is missing (package timgm6mb-soundfont)" >&2
    exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kvor-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
sh "$HERE/gen_song.sh" "$TRACKS" "$BARS" > "$WORK/song.kvs"

start=$(date +%s.%N)
if [ -x /usr/bin/time ]; then
    /usr/bin/time -v -o "$WORK/time.txt" "$KVOR" -D 0 -d wav -o "$WORK/out.wav" -r $RATE \
        -L "$SF2DIR" "$WORK/song.kvs" > "$WORK/said.txt"
else
    "$KVOR" -D 0 -d wav -o "$WORK/out.wav" -r $RATE -L "$SF2DIR" "$WORK/song.kvs" > "$WORK/said.txt"
fi
end=$(date +%s.%N)

bytes=$(wc -c < "$WORK/out.wav")
channels=$(od -An -t u2 -j 22 -N 2 "$WORK/out.wav" | tr -d ' ')
peak_kb=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$WORK/time.txt" 2>/dev/null || true)

awk -v s="$start" -v e="$end" -v bytes="$bytes" -v ch="$channels" -v rate=$RATE \
    -v tracks="$TRACKS" -v bars="$BARS" -v peak="${peak_kb:-unknown}" 'BEGIN {
    wall = e - s;
    frames = (bytes - 44) / (ch * 2);
    printf "song: %d tracks, %d bars, %d frames (%.1f s of audio, %d channels)\n",
           tracks, bars, frames, frames / rate, ch;
    printf "wall time: %.3f s\n", wall;
    printf "frames per second: %.0f\n", frames / wall;
    printf "realtime factor: %.1f\n", frames / rate / wall;
    printf "peak memory: %s kB\n", peak;
}'
