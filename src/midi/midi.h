/*
 * Kvorane - MIDI output: song events converted into millisecond-timed
 * MIDI events, the MIDI device file, and Standard MIDI Files.
 */
#ifndef KVOR_MIDI_H
#define KVOR_MIDI_H

#include <vector>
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

/* ------------------------------------------------------------------ */
/* MIDI files (smf.cpp): the song written as a Standard MIDI File      */
/* (format 1) from the conversion's events, with the exact times that  */
/* the conversion keeps beside its millisecond ones.                   */

/* A tempo or meter change met by the conversion, in song order. */
struct midi_meta_ev {
    double ms;         /* exact time, ms from the start */
    song_ev_type type; /* SONG_EV_TEMPO or SONG_EV_METER */
    double tempo;      /* quarter notes per minute (tempo) */
    int num, den;      /* meter */
};

/* Filled by midi_song_convert_events: the exact (untruncated) time in ms
   of each event of midi_song, index for index, and the tempo and meter
   changes. A controller event of midi_song has its ramp's length in ms in
   len, taken at the tempo where the ramp starts. */
extern std::vector<double> midi_ev_ms;
extern std::vector<midi_meta_ev> midi_meta;

/* A converted program event (SONG_EV_MIDI_PROGRAM) with this in max
   carries a bank in min, which goes out as a bank select before the
   program: a track's SoundFont preset. */
constexpr int MIDI_PROGRAM_WITH_BANK = 1;

/* Ticks per quarter note of the files written: at 60 quarter notes per
   minute one tick is about 1 ms, at the usual tempos well under. */
constexpr int MIDI_FILE_PPQ = 960;

/* Whether name asks for a MIDI file: it ends in .mid or .midi, in any
   case. False for null. */
bool midi_file_name(const char *name);

/* Converts the compiled song (midi_song_convert_events) and writes it to
   file as a Standard MIDI File. Returns KVOR_EXIT_OK; KVOR_EXIT_DRIVER when
   the file cannot be created, KVOR_EXIT_WRITE when it cannot be written
   whole (the partial file is removed) or the song has more tracks than a
   file holds (65534 besides the tempo track; no file is made); each after
   a message. */
int midi_file_write(const char *file);

#endif /* KVOR_MIDI_H */
