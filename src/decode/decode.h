/*
 * Kvorane - sample decoding: little-endian readers and PCM samples, used
 * by the loaders and by the paging of the engine's large waves.
 */
#ifndef KVOR_DECODE_H
#define KVOR_DECODE_H

#include <cstdint>
#include <cstdio>
#include "base/base.h"

int fget16(FILE *f);
int fget32(FILE *f);
sample_t load_sample(FILE *f, int bits, int sign);
void load_pcm_wave(FILE *f, ss_wave *w);

/* How the pages of a paged wave are read from its file (ss_wave.coding). */
enum {
    SS_CODING_PCM = 0,    /* 8- or 16-bit PCM from byte f_pos on, by bits and sign */
    SS_CODING_SEEK = 1,   /* through libsndfile, which finds the page's first frame exactly */
    SS_CODING_STREAM = 2, /* through libsndfile, decoded from the start of the file up to the
                             page: lossy codings, in which libsndfile cannot seek exactly */
};

/* What libsndfile finds in a sound file. */
struct ss_sound_info {
    int64_t frames;
    int n_channels;
    int s_rate;
    int coding;    /* SS_CODING_SEEK or SS_CODING_STREAM */
    char what[96]; /* the container and coding in words, e.g. "FLAC, signed 24 bit PCM" */
};

/* Reads the header of the sound file f (from its start) with libsndfile.
   True with info filled; false with libsndfile's reason in why. */
bool ss_sound_probe(FILE *f, ss_sound_info *info, char *why, size_t why_size);

/* Reads the page of w (p_size frames from frame p_offset on) from its file,
   open in f, by the wave's coding; frames the file does not hold are 0.0. */
void ss_page_fill(FILE *f, ss_wave *w);

/* Opens a paged wave's file for a page load; null (reported on standard
   error, and ss_page_lost set for the render loop) when it has gone. */
FILE *ss_page_open(const ss_wave *w);
extern int ss_page_lost;

#endif /* KVOR_DECODE_H */
