/*
 * Kvorane - MIDI output: song events converted into millisecond-timed
 * MIDI events and the MIDI device file.
 */
#ifndef KVOR_MIDI_H
#define KVOR_MIDI_H

#include "base/base.h"

extern int midi_fd;
extern song_ev *midi_song;
extern int n_midi_ev;
int midi_device_open(const char *devfile);
void midi_device_close(void);
int midi_song_play(int skip_secs);
void midi_song_convert_events(void);
int msecs_type_cmp(const void *a, const void *b);
song_ev *add_midi_ev(const song_ev *e);
void midi_reset(void);

#endif /* KVOR_MIDI_H */
