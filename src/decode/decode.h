/*
 * Kvorane - sample decoding: little-endian readers and PCM samples decoded
 * into plain channel buffers (ss_pcm), used by the loaders and by the
 * paging of the engine's large waves.
 */
#ifndef KVOR_DECODE_H
#define KVOR_DECODE_H

#include <cstdint>
#include <cstdio>
#include "base/base.h"

int fget16(FILE *f);
int fget32(FILE *f);
sample_t load_sample(FILE *f, int bits, int sign);

/* How the frames of a sound are read from its file (ss_pcm.coding). */
enum {
    SS_CODING_PCM = 0,    /* 8- or 16-bit PCM from byte f_pos on, by bits and sign */
    SS_CODING_SEEK = 1,   /* through libsndfile, which finds the page's first frame exactly */
    SS_CODING_STREAM = 2, /* through libsndfile, decoded from the start of the file up to the
                             page: lossy codings, in which libsndfile cannot seek exactly */
};

/* Decoded frames and where they lie in their file: the channel buffers
   that a read fills, and what the read needs to find and decode the frames
   (a wave of the engine hands its page this way). */
struct ss_pcm {
    int n_channels;  /* channels of a frame, in the file and in chan */
    int frames;      /* samples each channel's buffer holds */
    sample_t **chan; /* per channel, a buffer of frames samples; a null one is left alone */
    int offset;      /* frame of the file that the buffers start at (a page read) */
    int coding;      /* SS_CODING_* */
    long f_pos;      /* SS_CODING_PCM: byte offset of the file's first frame */
    int bits;        /* SS_CODING_PCM: 8 or 16 */
    int sign;        /* SS_CODING_PCM: nonzero: signed samples */
};

/* Reads p->frames interleaved PCM frames (by bits and sign) from the
   current position of f into the channel buffers; frames the file does
   not hold are 0.0. */
void load_pcm_wave(FILE *f, const ss_pcm *p);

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

/* Reads the frames of p (p->frames of them from frame p->offset on) from
   its file, open in f, by its coding; frames the file does not hold are
   0.0. */
void ss_page_fill(FILE *f, const ss_pcm *p);

/* Opens the file of a paged sound again for a page load; null (reported
   on standard error, and ss_page_lost set for the render loop) when it has
   gone. */
FILE *ss_page_open(const char *filename);

/* Decodes a sound file held in memory (the n bytes at data: an Ogg Vorbis
   stream, or any other that libsndfile reads) into 16-bit samples of its
   first channel, in a buffer the caller frees with free(). Returns the
   frames, or -1 with the reason in why (also when the sound has more than
   max_frames frames; *out is then null). Threads may decode side by side. */
int64_t ss_decode_memory(const unsigned char *data, size_t n, int64_t max_frames, int16_t **out, char *why,
                         size_t why_size);
extern int ss_page_lost;

#endif /* KVOR_DECODE_H */
