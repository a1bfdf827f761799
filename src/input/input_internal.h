/*
 * Kvorane - helpers the sample loaders share (WAV and PAT in ss_input.cpp,
 * SoundFont 2 in sf2.cpp). Not part of the program's interface.
 */
#ifndef KVOR_INPUT_INTERNAL_H
#define KVOR_INPUT_INTERNAL_H

#include "kvor.h"

#include <cstdint>
#include <cstdio>
#include <memory>

/* Closes a file opened and used within one loader call. */
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
typedef std::unique_ptr<FILE, file_closer> file_ptr;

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

/* Charges the song's memory with a wave's samples about to be read from
   file; false, with a message naming the bound, when that passes it. */
bool charge_samples(size_t bytes, const char *file);

/* The layout of a WAV file's samples, read from its header. */
struct wav_layout {
    int n_channels;
    int s_rate;
    int bits;               /* 8 or 16 */
    long f_pos;             /* byte offset of the first sample */
    uint32_t declared_len;  /* data length the header gives, bytes */
    int64_t data_len;       /* data bytes the file holds, at most declared_len */
};
/* Reads the header of the WAV file f from its start; false when it is not
   8- or 16-bit PCM of 1 to 16 channels with fmt and data chunks. */
bool wav_read_layout(FILE *f, wav_layout *out);
/* True when path is a WAV file as the loader takes it, with all the data
   its header declares. */
bool wav_file_complete(const char *path);

/* Back to the start-of-program state of the SoundFont loader. */
void sf2_input_reset(void);

#endif
