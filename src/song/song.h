/*
 * Kvorane - the song event list: the generic list the compiler fills and
 * the renderer and the MIDI conversion consume, its sorting, solo muting,
 * the trace dump and the measure check.
 */
#ifndef KVOR_SONG_H
#define KVOR_SONG_H

#include "base/base.h"

extern song_ev *song; /* the generic list; null while empty */
extern int n_song_ev;
extern int n_song_tracks;
/* Where the score's last note or rest ends, in whole notes: the latest
   clock of its tracks when the compiler finished (0 before any score). */
extern double song_written_time;

/* Appends one all-zero record to *song, increments *count and returns the
   new record. The array may move. Arrays handed to it must start null with
   a count of 0 and grow only through add_event / copy_event. */
song_ev *add_event(song_ev **song, int *count);
/* Appends a copy of *e (texts shared); e must not point into *song. */
song_ev *copy_event(song_ev **song, int *count, const song_ev *e);
void song_clear(void);
void count_tracks(void);
void add_eot_events(void);
int time_type_eventid_cmp(const void *a, const void *b);
void song_sort(void);
void mute_tracks(int trk_id);
const char *event_name(song_ev_type t);
/* The name of a controller (song_control), "unknown" for other values. */
const char *song_control_name(int c);
void dump_song_event(const song_ev *e);
void dump_song_events(const song_ev *song, int n_song_ev);
int song_test_measure_boundary(double ev_time, int num, int den, int line);
void song_reset(void);

#endif /* KVOR_SONG_H */
