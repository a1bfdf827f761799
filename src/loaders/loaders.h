/*
 * Kvorane - the sample loaders: WAV files into waves, Gravis patches and
 * SoundFont 2 instruments into instrument layers.
 */
#ifndef KVOR_LOADERS_H
#define KVOR_LOADERS_H

#include <string>
#include <vector>
#include "base/base.h"

/* The engine's records (engine/engine.h) that the loaders fill. */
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
/* A patch envelope rate byte as levels per second; the envelope, LFOs,
   pan and scale tuning of a patch's 96-byte sample header. */
double ss_pat_rate(int byte);
void ss_pat_read_patch(const unsigned char *h, struct ss_pat_patch *p);
int ss_load_sf2_file(ss_ins *i, const char *file, const char *iname);
void ss_input_reset(void);

/* ------------------------------------------------------------------ */
/* SoundFont 2 banks beyond the instrument load (soundfont.cpp):       */
/* presets, their listing, and the instruments that the tracks of one  */
/* render share.                                                       */

struct ss_wave;
struct ss_ins;

/* Loads the preset of that bank and program (the first of them in the
   bank) as layers of i: every instrument of its zones under each zone, the
   preset's generators added to the instruments'. Returns 0, or the results
   of ss_load_sf2_file, SS_ERR_NO_INS when the bank has no such preset (or
   bank or program is negative). A preset whose zones and samples would
   pass the song's memory bound ends the run as kvor_mem_exceeded does,
   before any is made. */
int ss_load_sf2_preset(ss_ins *i, const char *file, int bank, int program);

/* Prints the presets of a bank, one "%03d %03d [%s]\n" line each with bank,
   program and name, ordered by bank and program. Returns 0 or the results
   of ss_load_sf2_file. */
int ss_sf2_list_presets(const char *file);

/* The render's loads: instrument iname, or with iname null the preset
   bank/program (bank >= 0), or with neither the instrument listing. An
   instrument or preset loaded before in this render gives i the same
   waves. Returns what ss_load_sf2_file or ss_load_sf2_preset returns. */
int ss_sf2_load_shared(ss_ins *i, const char *file, const char *iname, int bank, int program);

/* Forgets the shared instruments (their waves are freed by the render)
   and lets go of the samples held for them: each sample's frames are
   freed when no wave plays them any more. */
void ss_sf2_cache_clear(void);

/* The compressed (SF3) samples decoded since the last clear: each once,
   however many zones and loads play it (its frames held once with the
   bank's other samples). */
int ss_sf2_decoded_count(void);

/* The names a bank offers, for telling a user what a failed load might
   have meant: its instruments and its presets, in the bank's order (the
   terminal records left out). Returns 0 or the results of
   ss_load_sf2_file. */
struct ss_sf2_preset_info {
    std::string name;
    int bank, program;
};
int ss_sf2_contents(const char *file, std::vector<std::string> *instruments, std::vector<ss_sf2_preset_info> *presets);

/* The bytes a wave of a SoundFont layer is charged to the song's memory:
   the records that hold it (and its samples, for a wave that holds its
   own). The render gives them back when it frees the wave. */
size_t ss_sf2_wave_bytes(const ss_wave *w);

/* The bytes charged for the sample whose frames the wave plays: held once
   per render however many waves play it, given back when the last of
   them and the render's cache (ss_sf2_cache_clear, ss_input_reset) let
   go of it. 0 for a wave that holds its own frames. */
size_t ss_sf2_sample_bytes(const ss_wave *w);

#endif /* KVOR_LOADERS_H */
