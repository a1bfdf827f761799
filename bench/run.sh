#!/bin/sh
# Side-by-side benchmark: the same deterministic music rendered by kvor (from
# a score) and by FluidSynth and TiMidity++ (from the equivalent MIDI file),
# in alternating runs; General MIDI files played by all three; plus the compiler alone on large scores, -s skipping
# to the end of a long song, long effect chains, and the peak memory of
# one-hour renders.
#   sh bench/run.sh              (make bench)
# Environment: KVOR (the binary, default build/kvor), RUNS (alternating runs
# per peer, default 5), CXX (to build bench/kvor_bench.cpp), LONG=0 to leave
# out the one-hour renders, ONLY=midi for the MIDI files alone.
set -e
HERE=$(cd "$(dirname "$0")" && pwd)
KVOR=${KVOR:-$HERE/../build/kvor}
RUNS=${RUNS:-5}
LONG=${LONG:-1}
ONLY=${ONLY:-}
CXX=${CXX:-c++}
RATE=44100

die() { echo "bench: $*" >&2; exit 1; }
[ -x "$KVOR" ] || die "no kvor binary at $KVOR (run make build first)"

# The bank and TiMidity++'s configuration for it, from the package's files.
SF2=$(dpkg -L timgm6mb-soundfont 2>/dev/null | grep '/TimGM6mb\.sf2$' | head -n 1)
CFG=$(dpkg -L timgm6mb-soundfont 2>/dev/null | grep '/timgm6mb\.cfg$' | head -n 1)
[ -n "$SF2" ] && [ -f "$SF2" ] || die "TimGM6mb.sf2 not found (package timgm6mb-soundfont)"
SF2DIR=$(dirname "$SF2")
HAVE_FLUID=0; command -v fluidsynth > /dev/null 2>&1 && HAVE_FLUID=1
HAVE_TIMIDITY=0; command -v timidity > /dev/null 2>&1 && [ -n "$CFG" ] && HAVE_TIMIDITY=1

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kvor-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
$CXX -std=c++17 -O2 -I"$HERE" -o "$WORK/kvor_bench" "$HERE/kvor_bench.cpp" "$HERE/fidelity/fid_song.cpp" \
    "$HERE/fidelity/fid_files.cpp" "$HERE/fidelity/fid_measure.cpp" || die "cannot build bench/kvor_bench.cpp"
KB="$WORK/kvor_bench"
$CXX -std=c++17 -O2 -o "$WORK/kvor_limit" "$HERE/kvor_limit.cpp" || die "cannot build bench/kvor_limit.cpp"

# Seconds of audio in a 16-bit WAV file (its data after the 44-byte header).
audio_seconds() {
    bytes=$(wc -c < "$1")
    ch=$(od -An -t u2 -j 22 -N 2 "$1" | tr -d ' ')
    rate=$(od -An -t u4 -j 24 -N 4 "$1" | tr -d ' ')
    awk -v b="$bytes" -v c="$ch" -v r="$rate" 'BEGIN { printf "%.2f", (b - 44) / (c * 2 * r) }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
maxof() { sort -n | tail -n 1; }

kvor_run() { "$KB" run "$KVOR" -D 0 -d wav -o "$WORK/kvor.wav" -L "$SF2DIR" "$@"; }
kvor1_run() { KVOR_THREADS=1 "$KB" run "$KVOR" -D 0 -d wav -o "$WORK/kvor1.wav" -L "$SF2DIR" "$@"; }
fluid_run() { "$KB" run fluidsynth -ni -q -R 0 -C 0 -r 44100 -F "$WORK/fluid.wav" "$SF2" "$1"; }
timidity_run() {
    "$KB" run timidity -c "$CFG" -EFresamp=L -EFreverb=d -EFchorus=d -idqq -Ow -s 44100 \
        -o "$WORK/timidity.wav" "$1"
}

echo "kvor: $KVOR"
echo "bank: $SF2"
echo "runs: $RUNS alternating runs per peer"
echo

# One song: kvor against each peer, one kvor run before every peer run.
bench_song() {
    tracks=$1; secs=$2
    name="${tracks} tracks x ${secs} s"
    set -- $("$KB" song "$tracks" "$secs" "$WORK/song.kvs" "$WORK/song.mid")
    notes=$1; vframes=$2
    : > "$WORK/kv.t"; : > "$WORK/kv.m"; : > "$WORK/kv1.t"; : > "$WORK/kv1.m"
    for peer in fluidsynth timidity; do
        [ $peer = fluidsynth ] && [ $HAVE_FLUID = 0 ] && continue
        [ $peer = timidity ] && [ $HAVE_TIMIDITY = 0 ] && continue
        : > "$WORK/ratio"; : > "$WORK/ratio1"; : > "$WORK/peer.t"; : > "$WORK/peer.m"
        k=0
        while [ $k -lt "$RUNS" ]; do
            set -- $(kvor_run "$WORK/song.kvs")
            [ "$3" = 0 ] || die "kvor failed on the $name song"
            kt=$1; echo "$1" >> "$WORK/kv.t"; echo "$2" >> "$WORK/kv.m"
            set -- $(kvor1_run "$WORK/song.kvs")
            [ "$3" = 0 ] || die "kvor failed on the $name song on one thread"
            kt1=$1; echo "$1" >> "$WORK/kv1.t"; echo "$2" >> "$WORK/kv1.m"
            if [ $peer = fluidsynth ]; then set -- $(fluid_run "$WORK/song.mid"); else set -- $(timidity_run "$WORK/song.mid"); fi
            echo "$1" >> "$WORK/peer.t"; echo "$2" >> "$WORK/peer.m"
            awk -v a="$kt" -v b="$1" 'BEGIN { printf "%.4f\n", a / b }' >> "$WORK/ratio"
            awk -v a="$kt1" -v b="$1" 'BEGIN { printf "%.4f\n", a / b }' >> "$WORK/ratio1"
            k=$((k + 1))
        done
        if [ $peer = fluidsynth ]; then pw="$WORK/fluid.wav"; else pw="$WORK/timidity.wav"; fi
        echo "$peer $(median < "$WORK/ratio") $(median < "$WORK/peer.t") $(maxof < "$WORK/peer.m") $(audio_seconds "$pw") $(median < "$WORK/ratio1")" >> "$WORK/peers"
    done
    ka=$(audio_seconds "$WORK/kvor.wav")
    kt=$(median < "$WORK/kv.t")
    echo "song: $name, $notes notes, $vframes voice-frames"
    awk -v t="$kt" -v a="$ka" -v m="$(maxof < "$WORK/kv.m")" -v vf="$vframes" 'BEGIN {
        printf "  kvor:       median %.3f s, %.1f s of audio, realtime factor %.1f, peak %d kB, %.1f M voice-frames/s\n",
               t, a, a / t, m, vf / t / 1e6 }'
    kt1=$(median < "$WORK/kv1.t")
    awk -v t="$kt1" -v m="$(maxof < "$WORK/kv1.m")" 'BEGIN {
        printf "  kvor, one thread (KVOR_THREADS=1): median %.3f s, peak %d kB\n", t, m }'
    if [ -f "$WORK/peers" ]; then
        while read -r peer ratio t m a ratio1; do
            awk -v p="$peer" -v r="$ratio" -v r1="$ratio1" -v t="$t" -v m="$m" -v a="$a" 'BEGIN {
                printf "  %-11s median %.3f s, %.1f s of audio, realtime factor %.1f, peak %d kB; kvor/%s median ratio %.2f (one thread %.2f)\n",
                       p ":", t, a, a / t, m, p, r, r1 }'
        done < "$WORK/peers"
        rm -f "$WORK/peers"
    fi

    # Per voice-frame on one thread: kvor's own count of the frames its
    # voices play (-D 2), against the limit kernel playing as many voice-
    # frames of the same notes (alternating runs, medians).
    kvf=$(KVOR_THREADS=1 "$KVOR" -D 2 -d wav -o "$WORK/kvor1.wav" -L "$SF2DIR" "$WORK/song.kvs" 2>&1 >/dev/null |
        awk '/^Voice-frames:/ { print $2 }')
    if [ -n "$kvf" ] && [ "$kvf" -gt 0 ]; then
        "$KB" notes "$tracks" "$secs" > "$WORK/notes"
        : > "$WORK/lim.k"; : > "$WORK/lim.s"; : > "$WORK/lim.l"; : > "$WORK/lim.f"; same=same; foff=
        k=0
        while [ $k -lt "$RUNS" ]; do
            set -- $(kvor1_run "$WORK/song.kvs")
            awk -v t="$1" -v v="$kvf" 'BEGIN { printf "%.4f\n", t * 1e9 / v }' >> "$WORK/lim.k"
            set -- $("$WORK/kvor_limit" "$kvf" < "$WORK/notes")
            echo "$2" >> "$WORK/lim.s"; echo "$4" >> "$WORK/lim.l"; [ "$5" = same ] || same=differ
            # the float kernel, where the processor has FMA: its time and
            # how many of its 16-bit samples differ from the double one's
            if [ "$7" = float8 ]; then echo "$8" >> "$WORK/lim.f"; foff="${10} of the samples off, by at most ${12}"; fi
            k=$((k + 1))
        done
        awk -v k="$(median < "$WORK/lim.k")" -v s="$(median < "$WORK/lim.s")" -v l="$(median < "$WORK/lim.l")" \
            -v v="$kvf" -v same="$same" 'BEGIN {
            printf "  per voice-frame, one thread (%.1f M voice-frames): kvor %.2f ns; limit kernel %.2f ns (4 voices a vector), %.2f ns (one voice at a time; the two %s); kvor/limit %.2f\n",
                   v / 1e6, k, l, s, same, k / l }'
        if [ -s "$WORK/lim.f" ]; then
            awk -v k="$(median < "$WORK/lim.k")" -v f="$(median < "$WORK/lim.f")" -v off="$foff" 'BEGIN {
                printf "  float kernel (8 voices a vector, fused multiply-adds): %.2f ns, %s LSB; kvor/float %.2f\n", f, off, k / f }'
        fi
    fi
    echo
}

if [ "$ONLY" = midi ]; then
    "$KB" song 32 120 "$WORK/song.kvs" "$WORK/song.mid" > /dev/null
else
    bench_song 8 60
    bench_song 32 120
fi

# MIDI files: kvor plays the file itself (--bank, --dry) against the same
# peers, on all threads and on one; TiMidity++ plays the bank through
# Debian's configuration of it (timgm6mb.cfg, fluidr3_gm.cfg: a
# configuration of one line, "soundfont BANK", is overridden by the
# instruments of the default configuration, whatever the bank). The General MIDI songs come from kvor_bench gmsong (the generator of
# make fidelity-midi: drums, controllers, pedal, bends, program changes), the
# last one is the MIDI file of the 32-track song above.
MIDBANK=$SF2
kvor_mid_run() { "$KB" run "$KVOR" -D 0 --dry --bank "$MIDBANK" -d wav -o "$WORK/kvor.wav" "$1"; }
kvor1_mid_run() { KVOR_THREADS=1 "$KB" run "$KVOR" -D 0 --dry --bank "$MIDBANK" -d wav -o "$WORK/kvor1.wav" "$1"; }
fluid_mid_run() { "$KB" run fluidsynth -ni -q -R 0 -C 0 -r 44100 -F "$WORK/fluid.wav" "$MIDBANK" "$1"; }
timidity_sf2_run() {
    "$KB" run timidity -c "$MIDCFG" -EFresamp=L -EFreverb=d -EFchorus=d -idqq -Ow -s 44100 \
        -o "$WORK/timidity.wav" "$1"
}
# bench_midi NAME FILE [BANK]: the bank is TimGM6mb unless another is given
bench_midi() {
    name=$1; mid=$2; MIDBANK=${3:-$SF2}
    MIDCFG=
    case "$(basename "$MIDBANK")" in
        TimGM6mb.sf2) MIDCFG=$CFG ;;
        FluidR3_GM.sf2) MIDCFG=$(dpkg -L fluid-soundfont-gm 2>/dev/null | grep '/fluidr3_gm\.cfg$' | head -n 1) ;;
    esac
    : > "$WORK/kv.t"; : > "$WORK/kv.m"; : > "$WORK/kv1.t"
    for peer in fluidsynth timidity; do
        [ $peer = fluidsynth ] && [ $HAVE_FLUID = 0 ] && continue
        [ $peer = timidity ] && ! command -v timidity > /dev/null 2>&1 && continue
        # TiMidity++ reads no compressed SoundFont samples, and a bank
        # without a configuration of its own is not the bank it would play
        [ $peer = timidity ] && { [ -z "$MIDCFG" ] || [ ! -f "$MIDCFG" ]; } && continue
        : > "$WORK/ratio"; : > "$WORK/ratio1"; : > "$WORK/peer.t"; : > "$WORK/peer.m"
        k=0
        while [ $k -lt "$RUNS" ]; do
            set -- $(kvor_mid_run "$mid")
            [ "$3" = 0 ] || die "kvor failed on the MIDI file $name"
            kt=$1; echo "$1" >> "$WORK/kv.t"; echo "$2" >> "$WORK/kv.m"
            if [ $peer = fluidsynth ]; then set -- $(fluid_mid_run "$mid"); else set -- $(timidity_sf2_run "$mid"); fi
            echo "$1" >> "$WORK/peer.t"; echo "$2" >> "$WORK/peer.m"
            pt=$1
            awk -v a="$kt" -v b="$pt" 'BEGIN { printf "%.4f\n", a / b }' >> "$WORK/ratio"
            set -- $(kvor1_mid_run "$mid")
            [ "$3" = 0 ] || die "kvor failed on the MIDI file $name on one thread"
            echo "$1" >> "$WORK/kv1.t"
            awk -v a="$1" -v b="$pt" 'BEGIN { printf "%.4f\n", a / b }' >> "$WORK/ratio1"
            k=$((k + 1))
        done
        if [ $peer = fluidsynth ]; then pw="$WORK/fluid.wav"; else pw="$WORK/timidity.wav"; fi
        echo "$peer $(median < "$WORK/ratio") $(median < "$WORK/peer.t") $(maxof < "$WORK/peer.m") $(audio_seconds "$pw") $(median < "$WORK/ratio1")" >> "$WORK/peers"
    done
    ka=$(audio_seconds "$WORK/kvor.wav")
    kt=$(median < "$WORK/kv.t")
    echo "MIDI file: $name, through $(basename "$MIDBANK")"
    awk -v t="$kt" -v a="$ka" -v m="$(maxof < "$WORK/kv.m")" -v t1="$(median < "$WORK/kv1.t")" 'BEGIN {
        printf "  kvor:       median %.3f s (one thread %.3f s), %.1f s of audio, realtime factor %.1f, peak %d kB\n", t, t1, a, a / t, m }'
    if [ -f "$WORK/peers" ]; then
        while read -r peer ratio t m a r1; do
            awk -v p="$peer" -v r="$ratio" -v t="$t" -v m="$m" -v a="$a" -v r1="$r1" 'BEGIN {
                printf "  %-11s median %.3f s, %.1f s of audio, realtime factor %.1f, peak %d kB; kvor/%s median ratio %.2f (one thread %.2f)\n",
                       p ":", t, a, a / t, m, p, r, r1 }'
        done < "$WORK/peers"
        rm -f "$WORK/peers"
    fi
    echo
}
"$KB" gmsong 1 16 60 120 "$WORK/gm16.mid" || die "cannot write the General MIDI song"
"$KB" gmsong 2 10 120 96 "$WORK/gm10.mid" || die "cannot write the General MIDI song"
bench_midi "16 channels x 60 s (General MIDI, drums, controllers)" "$WORK/gm16.mid"
bench_midi "10 channels x 120 s (General MIDI, drums, controllers)" "$WORK/gm10.mid"
bench_midi "the 32-track song's MIDI file (120 s)" "$WORK/song.mid"
FLUIDR3=$(dpkg -L fluid-soundfont-gm 2>/dev/null | grep '/FluidR3_GM\.sf2$' | head -n 1)
if [ -n "$FLUIDR3" ] && [ -f "$FLUIDR3" ]; then
    bench_midi "16 channels x 60 s (General MIDI, drums, controllers)" "$WORK/gm16.mid" "$FLUIDR3"
fi
# the SF3 banks, whose samples the load decodes
for pkg in musescore-general-soundfont-small:MuseScore_General_Lite fluidr3mono-gm-soundfont:FluidR3Mono_GM; do
    SF3=$(dpkg -L "${pkg%%:*}" 2>/dev/null | grep "/${pkg#*:}\.sf3\$" | head -n 1)
    if [ -n "$SF3" ] && [ -f "$SF3" ]; then
        bench_midi "16 channels x 60 s (General MIDI, drums, controllers)" "$WORK/gm16.mid" "$SF3"
    fi
done
[ "$ONLY" = midi ] && exit 0

# Polyphony: 256 voices sounding at once for 20 seconds.
"$KB" poly 256 20 "$WORK/poly.kvs"
set -- $(kvor_run "$WORK/poly.kvs")
awk -v t="$1" -v a="$(audio_seconds "$WORK/kvor.wav")" -v m="$2" 'BEGIN {
    printf "256 voices at once: %.3f s for %.1f s of audio, realtime factor %.1f, peak %d kB\n\n", t, a, a / t, m }'

# Importing a MIDI file as a score: the 5-minute song of 16 channels that
# the generator writes (every onset and end off the beat grid), imported
# RUNS times; then the score's compile.
echo "import (kvor --import of a MIDI file):"
"$KB" song 16 300 "$WORK/imp.kvs" "$WORK/imp.mid" > /dev/null
: > "$WORK/it"
k=0
while [ $k -lt "$RUNS" ]; do
    set -- $("$KB" run "$KVOR" --bank "$SF2" --import "$WORK/imp.mid" -o "$WORK/imported.kvs")
    [ "$3" = 0 ] || die "kvor --import failed"
    echo "$1" >> "$WORK/it"; peak=$2
    k=$((k + 1))
done
set -- $("$KB" run "$KVOR" -T -D 0 "$WORK/imported.kvs")
echo "  16 channels x 300 s ($(wc -c < "$WORK/imp.mid") bytes): median $(median < "$WORK/it") s, peak $peak kB;" \
     "the score of $(wc -c < "$WORK/imported.kvs") bytes compiles in $1 s"
echo

# The compiler alone: the trace dump (-T, written to /dev/null) of large
# generated scores compiles and converts without rendering.
echo "compiler (-T to /dev/null):"
for mb in 1 4; do
    "$KB" script $((mb * 1000000)) "$WORK/big$mb.kvs"
    : > "$WORK/ct"
    for k in 1 2 3; do
        set -- $("$KB" run "$KVOR" -T -D 0 "$WORK/big$mb.kvs")
        echo "$1" >> "$WORK/ct"; peak=$2
    done
    echo "  $mb MB score: median $(median < "$WORK/ct") s, peak $peak kB"
done
echo

# Skipping: -s past the end of a long song performs its events without
# rendering a frame of them.
echo "skipping with -s to the end (one note a second):"
for secs in 600 3600; do
    "$KB" longsong $secs "$WORK/long$secs.kvs"
    set -- $(kvor_run -s $secs "$WORK/long$secs.kvs")
    echo "  $secs s song, -s $secs: $1 s, peak $2 kB"
done
echo

# Effect chains: thousands of 1 ms echoes on one channel, built in one
# frame (the track ends in that frame, which clears the chain): the cost of
# appending them, which must grow with their number, not its square.
echo "effect chains (1 ms echoes on one channel, built at once):"
for n in 10000 20000 40000 100000; do
    awk -v n=$n 'BEGIN { for (i = 0; i < n; i++) print "{ echo 0 1ms 0.5 }"; print "o 5 c" }' > "$WORK/echo$n.kvs"
    set -- $(kvor_run "$WORK/echo$n.kvs")
    [ "$3" = 0 ] || die "kvor failed on $n echoes"
    echo "  $n echoes: $1 s, peak $2 kB"
done
echo

if [ "$LONG" != 0 ]; then
    echo "memory of long renders:"
    for secs in 60 3600; do
        "$KB" longsong $secs "$WORK/long$secs.kvs"
        set -- $(kvor_run "$WORK/long$secs.kvs")
        echo "  $secs s song: $1 s, $(audio_seconds "$WORK/kvor.wav") s of audio, peak $2 kB"
    done
    # a paged WAV sample: one note sounding the whole sample
    "$KB" wav 3600 22050 "$WORK/hour.wav"
    printf 'T 120\n{ wav "hour.wav" c5 }\no 5 v 0.5 s 1 c1*1800\n' > "$WORK/hour.kvs"
    for b in 441000 44100; do
        set -- $(kvor_run -b $b "$WORK/hour.kvs")
        echo "  one-hour paged WAV sample (22050 Hz mono, -b $b): $1 s, $(audio_seconds "$WORK/kvor.wav") s of audio, peak $2 kB"
    done
    echo
fi
