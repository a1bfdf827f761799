/*
 * Fuzzing support: the small samples the seed corpora and the renderer's
 * fuzzer are made of, built with the tests' fixture builders.
 */
#ifndef KVOR_FUZZ_SAMPLES_H
#define KVOR_FUZZ_SAMPLES_H

#include "fixtures.h"

/* A patch sample of 64 16-bit points, its loop from byte 16 to byte 96,
   with the given mode flags. */
static inline pat_sample fuzz_pat_sample(int mode)
{
    pat_sample ps;
    for (int k = 0; k < 64; k++)
        ps.data.push_back((k * 997) % 65536 - 32768);
    ps.loop_start = 16;
    ps.loop_end = 96;
    ps.mode = mode;
    return ps;
}

/* A bank sample of 100 points looping from 10 to 90; type 1 mono, 2 the
   right and 4 the left of a stereo pair. */
static inline sf2_sample_desc fuzz_bank_sample(const char *name, int type)
{
    sf2_sample_desc s;
    s.name = name;
    for (int k = 0; k < 100; k++)
        s.data.push_back((int16_t)((k * 1311) % 60000 - 30000));
    s.loop_start = 10;
    s.loop_end = 90;
    s.type = type;
    return s;
}

#endif
