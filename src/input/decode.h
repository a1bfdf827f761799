/*
 * Kvorane - sample decoding: little-endian readers and PCM samples, used
 * by the loaders and by the paging of the engine's large waves.
 */
#ifndef KVOR_DECODE_H
#define KVOR_DECODE_H

#include <cstdio>
#include "kvor.h"

int fget16(FILE *f);
int fget32(FILE *f);
sample_t load_sample(FILE *f, int bits, int sign);
void load_pcm_wave(FILE *f, ss_wave *w);

#endif /* KVOR_DECODE_H */
