#!/bin/sh
# Writes a deterministic multi-track score to stdout for the benchmark:
#   sh bench/gen_song.sh [tracks] [bars]
# Every track plays a General MIDI instrument of the TimGM6mb bank with a
# pseudo-random but fixed line of notes and chords; some tracks carry
# effects, so the run exercises voices, layers and effect chains together.
TRACKS=${1:-8}
BARS=${2:-32}

awk -v tracks="$TRACKS" -v bars="$BARS" 'BEGIN {
    split("Piano 1|Slow Strings LP0|Fingered Bass|MusicBox|Flute TB", ins, "|");
    split("c d e f g a b", letter, " ");
    seed = 12345;
    print "/* Kvorane benchmark song: " tracks " tracks, " bars " bars */";
    print "T 120 M 4/4";
    for (t = 0; t < tracks; t++) {
        if (t > 0)
            print "\\";
        print "{ sf2 \"TimGM6mb.sf2\" \"" ins[t % 5 + 1] "\" }";
        if (t % 3 == 1)
            print "{ reverb 0 } { reverb 1 }";
        if (t % 3 == 2)
            print "{ echo 0 250ms 0.3 } { echo 1 375ms 0.3 }";
        if (t % 4 == 3)
            print "{ overdrive 0 0.8 } { overdrive 1 0.8 }";
        print "o " (3 + t % 3) " v 0.3 s 0.9";
        for (b = 0; b < bars; b++) {
            line = "";
            for (n = 0; n < 4; n++) {
                seed = (seed * 1103515245 + 12345) % 2147483648;
                l = letter[int(seed / 65536) % 7 + 1];
                if (int(seed / 256) % 4 == 0)
                    line = line " <" l "4;" letter[(int(seed / 65536) + 2) % 7 + 1] "4>";
                else if (int(seed / 256) % 4 == 1)
                    line = line " " l "8 " l "8";
                else
                    line = line " " l "4";
            }
            print line " |";
        }
    }
}'
