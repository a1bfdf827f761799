/*
 * Kvorane - the sample loaders: WAV files into waves, Gravis patches and
 * SoundFont 2 instruments into instrument layers.
 */
#ifndef KVOR_LOADERS_H
#define KVOR_LOADERS_H

#include "kvor.h"

/* The engine's records (softsynth/synth.h) that the loaders fill. */
struct ss_wave;
struct ss_ins;

/* Loader result codes. */
enum {
    SS_ERR_OPEN = -100,    /* the file cannot be opened through the library path */
    SS_ERR_MAGIC = -101,   /* first magic (GF1PATCH110, RIFF) does not match */
    SS_ERR_MAGIC2 = -102,  /* second magic (ID#000002, sfbk) does not match */
    SS_ERR_VERSION = -103, /* SoundFont version 1 or lower */
    SS_ERR_NO_INS = -104,  /* no instrument with the given name */
    SS_ERR_MEMORY = -105   /* a sample could not be allocated */
};

ss_wave *ss_load_wav_file(const char *file, double base_freq, double min_freq, double max_freq,
                          double loop_start, double loop_end, int first_channel, int skip_channels);
/* Why the last ss_load_wav_file that returned null failed, in words
   ("no such file on the library path", "24-bit float with 20 channels: 1 to
   16 channels can be played", ...), to follow the sample's name in a
   message; "" after a load that succeeded. The text lives until the next
   load. */
const char *ss_load_wav_error(void);
int ss_load_pat_file(ss_ins *i, const char *file);
int ss_load_sf2_file(ss_ins *i, const char *file, const char *iname);
void ss_input_reset(void);

#endif /* KVOR_LOADERS_H */
