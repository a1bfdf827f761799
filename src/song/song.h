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

/* ---- The tempo curve ------------------------------------------------

   A tempo event (SONG_EV_TEMPO) of kind value 0 sets the tempo (amount,
   quarter notes per minute) at once. Of kind SONG_TEMPO_RAMP it moves the
   tempo in force in a straight line, over len whole notes of the score,
   to amount (ritardando, accelerando). Of kind SONG_TEMPO_HOLD it makes
   the len whole notes from its time last amount times as long (a
   fermata), whatever the tempo does meanwhile.

   The conversions time events from the last tempo event: while neither
   ramp nor hold has been met, a span of the score lasts what it lasts at
   that tempo; after one, what the curve gives, which is the integral of
   1/tempo over the span in closed form, counted here in whole notes at
   the curve's base tempo (the tempo at its base time). */
constexpr int SONG_TEMPO_SET = 0;
constexpr int SONG_TEMPO_RAMP = 1;
constexpr int SONG_TEMPO_HOLD = 2;

struct song_tempo_curve {
    double base;  /* quarter notes per minute at time0 */
    double time0; /* whole notes */
    bool ramp;    /* a ramp has been met since the last set */
    double r_start, r_len, r_from, r_to;
    bool hold; /* a hold has been met */
    double h_start, h_len, h_factor;
};

/* A curve that holds tempo from time on: no ramp, no hold. */
void song_curve_set(song_tempo_curve *c, double time, double tempo);
/* Whether the curve is more than its base tempo (a ramp or hold met). */
bool song_curve_moves(const song_tempo_curve *c);
/* The tempo at t of the ramp (the hold left aside), quarter notes per
   minute; t at or after the curve's base time. */
double song_curve_tempo_at(const song_tempo_curve *c, double t);
/* How long the score from a to b lasts, in whole notes at the base tempo
   (a ramp to a slower tempo makes it longer, a hold factor times
   longer); a and b at or after the base time, a <= b. */
double song_curve_span(const song_tempo_curve *c, double a, double b);
/* How much longer than at the base tempo the score lasts at t: the
   factor of the ramp's tempo and the hold in force there. */
double song_curve_stretch_at(const song_tempo_curve *c, double t);
/* Rebases the curve at t (the curve's time, moved on) for the tempo event
   e met there: a set clears ramp and keeps a hold, a ramp starts from the
   tempo at t, a hold starts at t (two that overlap make one, as long and
   as strong as the stronger). Returns the base tempo from t on. */
double song_curve_event(song_tempo_curve *c, const song_ev *e);
/* The next moment after t where the curve's pieces change (a ramp's end,
   a hold's start or end), or the next grid point of step whole notes of
   a ramp in progress, whichever comes first; INFINITY when from t on the
   curve is a constant tempo. */
double song_curve_next_change(const song_tempo_curve *c, double t, double step);

#endif /* KVOR_SONG_H */
