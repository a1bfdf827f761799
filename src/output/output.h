/*
 * Kvorane - audio output: the output stage (master volume, clipping, peak,
 * 16-bit conversion, interrupt), the CUE sheet, and the driver record whose
 * write takes n frames and whose close finishes the file.
 */
#ifndef KVOR_OUTPUT_H
#define KVOR_OUTPUT_H

#include <csignal>
#include <cstdint>
#include <cstdio>
#include "base/base.h"

/* Samples held at full scale since the open: a long song of many
   channels at a high rate passes 2^31 of them. */
extern int64_t ss_output_clipped;
extern sample_t ss_max;
extern sample_t ss_optimal_volume;
/* Set by the interrupt handler; the render loop closes the output. */
extern volatile sig_atomic_t ss_output_interrupted;
/* Nonzero once the driver failed to write (reported once). */
extern int ss_output_write_error;

int ss_output_open(const char *drvname, const char *filename, int freq, int n_channels);
/* As ss_output_open, with the driver given instead of one by name: a
   record on the heap (kvor_realloc) that the stage closes and frees. */
struct ss_outdev;
int ss_output_open_driver(ss_outdev *d, const char *filename, int freq, int n_channels);
void ss_output_init_frame(sample_t *frame);
int ss_output_write(const sample_t *frame);
int ss_output_write_frames(const sample_t *frames, int stride, int n);
void ss_output_close(void);
int cue_file_song_info(int frame, const char *author, const char *name);
void ss_output_reset(void);
/* Whether a value is one that -n takes: "peak" or a negative number. */
bool ss_output_loudness_valid(const char *value);
/* With "-" for the file driver, sends standard output (the listings and
   the report printed there) to the error stream and keeps the audio's
   descriptor apart, so that standard output holds only the audio. 0, or -1 when the
   descriptors cannot be moved (reported). Does nothing for other names. */
int ss_output_claim_stdout(const char *drvname, const char *filename);
/* After the renderer's "can't init driver": one line per driver that
   tried, naming it, its device or file and the system's reason. */
void ss_output_print_open_failure(void);

/* An open driver: the first member of each driver's own record. write
   hands n frames (each the opened channel count of 16-bit samples,
   interleaved) to the sound card or file and returns the frames it took:
   n, or, when the output failed or is full (reported, and
   ss_output_write_error set), the frames up to the one at which it did.
   close finishes the output: a file is complete and valid afterwards. */
struct ss_outdev {
    int (*write)(ss_outdev *d, const int16_t *frames, int n);
    void (*close)(ss_outdev *d);
};
ss_outdev *ss_outdev_open(const char *drvname, const char *file, int freq, int n_channels);
int ss_outdev_write(ss_outdev *d, const int16_t *frames, int n);
ss_outdev *ss_outdev_close(ss_outdev *d);
/* The configured driver names in the order they are tried, blank-separated. */
const char *ss_outdev_names(void);
void ss_outdev_print_failures(void);
void fput16(int i, FILE *f);

/* SHA-256 (report.cpp). */
struct ss_sha256 {
    uint32_t h[8];
    uint64_t bytes;
    unsigned char buf[64];
    size_t fill;
};
void ss_sha256_init(ss_sha256 *s);
void ss_sha256_add(ss_sha256 *s, const void *data, size_t n);
void ss_sha256_hex(const ss_sha256 *s, char hex[65]);
/* After the close, with --digest or --expect: the SHA-256 of the 16-bit
   little-endian interleaved samples the driver received, and their frames. */
void ss_output_digest(char hex[65], int64_t *frames);
/* Compares the render with the record in file (or, when there is none,
   writes it): 0, KVOR_EXIT_DIGEST naming the first second that differs,
   or KVOR_EXIT_USAGE / KVOR_EXIT_WRITE after the message. */
int ss_output_expect(const char *file);

/* Stems (stems.cpp): one file per track and one of the mix in dir, 32-bit
   float WAV (24-bit FLAC when flac), the frames after the master volume
   and before its clipping. names[k] names stem k; the last is the mix.
   0, or -1 after the message. */
int ss_stems_open(const char *dir, int n, const char *const *names, int rate, int channels, bool flac);
bool ss_stems_active(void);
/* n frames of each stem, frame f of stem k at frames[k] + f * stride. */
void ss_stems_write(const sample_t *const *frames, int stride, int n, sample_t volume);
/* keep: finishes the files (with the gain of -n) and reports their
   loudness with --loudness; 0, or -1 when one could not be written.
   Otherwise removes what was written of them. */
int ss_stems_close(bool keep);
void fput32(int i, FILE *f);

#endif /* KVOR_OUTPUT_H */
