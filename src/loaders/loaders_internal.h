/*
 * Kvorane - helpers the sample loaders share (WAV and PAT in wav_pat.cpp,
 * SoundFont 2 in soundfont.cpp). Not part of the program's interface.
 */
#ifndef KVOR_LOADERS_INTERNAL_H
#define KVOR_LOADERS_INTERNAL_H

#include "base/base.h"

#include <cstdio>
#include <memory>

/* The engine's records (engine/engine.h) that the loaders fill. */
struct ss_wave;
struct ss_ins;

/* Closes a file opened and used within one loader call. */
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
typedef std::unique_ptr<FILE, file_closer> file_ptr;

/* Opens file, found through the library path, for reading; empty when no
   name is given or no such file can be opened (the loaders' SS_ERR_OPEN). */
file_ptr open_on_libpath(const char *file);
/* Bytes from the current position to the end of the file (0 when unknown). */
long bytes_left(FILE *f);
/* Prepares a wave held whole; false when a channel array could not be had. */
bool prepare_whole(ss_wave *w);
/* Adds a wave held whole to the instrument, or frees it and returns false. */
bool add_layer(ss_ins *i, ss_wave *w);
/* Keeps a sample's loop inside a wave of size frames. */
void clamp_loop(double *loop_start, double *loop_end, int size);
/* Little-endian fields of a header held in memory. */
int le16(const unsigned char *p);
int le32(const unsigned char *p);

/* Back to the start-of-program state of the SoundFont loader. */
void sf2_input_reset(void);

#endif
