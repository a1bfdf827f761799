/*
 * Kvorane - the SoundFont 2 loader's interface beyond the instrument load
 * of loaders.h: presets, their listing, and the instruments that the tracks of
 * one render share.
 */
#ifndef KVOR_INPUT_SF2_H
#define KVOR_INPUT_SF2_H

#include "kvor.h"

/* Loads the preset of that bank and program (the first of them in the
   bank) as layers of i: every instrument of its zones under each zone, the
   preset's generators added to the instruments'. Returns 0, or the results
   of ss_load_sf2_file, SS_ERR_NO_INS when the bank has no such preset. */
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

/* Forgets the shared instruments (their waves are freed by the render). */
void ss_sf2_cache_clear(void);

#endif
