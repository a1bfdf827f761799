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

/* Opens a paged wave's file for a page load; null (reported on standard
   error, and ss_page_lost set for the render loop) when it has gone. */
FILE *ss_page_open(const ss_wave *w);
extern int ss_page_lost;

#endif /* KVOR_DECODE_H */
