/*
 * Kvorane - what the output stage's files share among themselves: the
 * encoded-file writer behind the file driver, the reasons a driver did not
 * open, and the loudness pass that holds a render until its gain is known.
 */
#ifndef KVOR_OUTPUT_INTERNAL_H
#define KVOR_OUTPUT_INTERNAL_H

#include "base/base.h"
#include "output/output.h"

#include <ebur128.h>

/* Remembers why a driver did not open, as one line naming the driver, the
   device or file and the reason; ss_outdev_open forgets the lines of the
   previous open. */
void outdev_note_failure(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void outdev_clear_failures(void);

/* The descriptor of the audio written to the standard output once
   ss_output_claim_stdout moved it; -1 before. */
extern int ss_output_stdout_fd;

/* The message of an output file that could not be written. */
void outdev_report_write_error(const char *filename);

/* Opens an output file for writing, created or emptied (for reading back
   too with read_back). A FIFO is opened for writing only and without
   blocking, once a reader has opened it: the wait ends with an interrupt
   (-1, errno EINTR). The descriptor, or -1 with errno. */
int outdev_open_file(const char *filename, bool read_back);
/* The note of an output file that outdev_open_file did not open. */
void outdev_note_open_failure(const char *filename, int err);
/* After a write to a FIFO found no room: waits until its reader takes
   some (or went away, which the next write shows). 0 to write again, or
   the error number that ends the writing: once the render was
   interrupted, a reader that takes nothing for a second is given up. */
int outdev_wait_writable(int fd);

/* The encoded format that a file name asks for by its extension (.flac,
   .ogg, .opus, .mp3, in any letter case), or null for a WAV file. */
struct enc_format;
const enc_format *outenc_format(const char *filename);
/* The CUE sheet's FILE type of an output file name: WAVE for a WAV file. */
const char *outenc_cue_type(const char *filename);
/* Opens the encoded writer on filename; its record, or null with the
   reason noted. */
ss_outdev *d_enc(const enc_format *fmt, const char *filename, int freq, int n_channels, int *ssize);

/* Converts n frames (frame f at frames + f * stride) into nch interleaved
   16-bit samples each at pcm: times volume, held at full scale and
   truncated toward zero, a NaN silent; the greatest magnitude before the
   volume goes into peak and the samples beyond full scale into clipped.
   The same bytes and figures on the AVX2 path and the portable one. */
void ss_output_convert(const sample_t *frames, int stride, int n, int nch, sample_t volume, sample_t &peak,
                       int64_t &clipped, int16_t *pcm);

/* The loudness pass (-n): the frames of the render are held, after the
   master volume, until the end shows the gain that meets the target. */
bool outnorm_wanted(void);
/* 0, or -1 when the frames cannot be held (the reason noted). */
int outnorm_open(int n_channels, int freq);
/* Holds n frames (frame f at frames + f * stride, nch channels) times
   volume and keeps the peak before the volume. Returns the frames held:
   fewer after a failed write, which has been reported. */
int outnorm_hold(const sample_t *frames, int stride, int n, int nch, sample_t volume, sample_t &peak);
/* Finds the gain over what was held, reports it, and hands the held
   frames times the gain to emit in blocks, until emit takes fewer frames
   than it was given. outnorm_close lets the held frames go. */
typedef int (*outnorm_emit)(const sample_t *frames, int stride, int n);
void outnorm_finish(outnorm_emit emit);
void outnorm_close(void);
/* The gain the last loudness pass applied (1.0 without one). */
double outnorm_gain(void);
/* Whether -n asks for an album: one gain for the whole file, each song's
   loudness reported. */
bool outnorm_album(void);

/* A loudness meter (EBU R128) that keeps the highest momentary and
   short-term loudness as the frames come. */
struct outmeter {
    ebur128_state *state = nullptr;
    int channels = 0;
    int step = 1;    /* frames between two looks: 100 ms */
    int to_step = 1; /* frames to the next look */
    double max_momentary = 0.0;
    double max_short = 0.0;
};
void outmeter_open(outmeter *m, int channels, int rate);
void outmeter_add_pcm(outmeter *m, const int16_t *frames, int n);
void outmeter_add(outmeter *m, const double *frames, int n);
/* One line on standard output, every figure moved by gain_db. */
void outmeter_report(outmeter *m, const char *what, double gain_db);
void outmeter_close(outmeter *m);

/* The digest and loudness of what the driver receives (report.cpp). */
bool outrep_wanted(void);
void outrep_open(int channels, int rate);
void outrep_add(const int16_t *pcm, int n);
void outrep_song(int64_t frame, const char *author, const char *name);
void outrep_finish(void);
void outrep_close(void);

#endif
