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
/* Times closer than this (whole notes) are one moment of the clock for
   the bar checks: a tenth of a frame at 120 quarter notes per minute and
   44100 frames a second, far above the error of summing thirds and fifths
   in doubles and far below any length that a musician writes. */
constexpr double SONG_TIME_EPS = 1e-6;
/* The whole measures of the meter num/den that a bar of span whole notes
   holds: 1 or more when the span is that many (to SONG_TIME_EPS),
   -1 when it is not a whole number of them or the meter has no bars. */
int song_bar_count(double span, int num, int den);
/* The beats of a meter over den that span holds, as text: "3", "3 1/2",
   "2/3", or a decimal when no small fraction is that close. */
void song_beats_text(double span, int den, char *buf, size_t size);
void song_reset(void);

#endif /* KVOR_SONG_H */
