/*
 * Kvorane - MIDI output: song events converted into millisecond-timed
 * MIDI events, the MIDI device file, and Standard MIDI Files.
 */
#ifndef KVOR_MIDI_H
#define KVOR_MIDI_H

#include <cstdint>
#include <string>
#include <utility>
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

/* ------------------------------------------------------------------ */
/* Reading MIDI files (smf_read.cpp): a Standard MIDI File of format   */
/* 0, 1 or 2 parsed into plain timed events per track, with the tempo  */
/* map, for playing (smf_play.cpp) and for importers.                  */

/* What a file event is besides a channel message. */
enum smf_kind : uint8_t {
    SMF_CHANNEL = 0, /* a channel message: status 0x80-0xEF, data d1, d2 */
    SMF_TEMPO = 1,   /* value: microseconds per quarter note */
    SMF_METER = 2,   /* d1 numerator, d2 the denominator's power of two */
    SMF_KEY = 3,     /* d1 sharps (negative: flats), d2 1 minor */
    SMF_NAME = 4,    /* a track name; text */
    SMF_RESET = 5,   /* a GM, GS or XG reset by system exclusive */
    SMF_END = 6      /* the end of the track */
};

struct smf_event {
    long long tick;  /* ticks from the start of the file */
    uint32_t offset; /* the byte offset of the event in the file */
    int value;       /* SMF_TEMPO: microseconds per quarter note; SMF_NAME: index in texts */
    smf_kind kind;
    uint8_t status; /* SMF_CHANNEL: the status byte with its channel */
    uint8_t d1, d2; /* data bytes (one-byte messages leave d2 0); meter and key as above */
};

/* One change of tempo in the merged map: from tick on, each quarter note
   lasts uspq microseconds; ms is the time of that tick. */
struct smf_tempo {
    long long tick;
    int uspq;
    double ms;
};

struct smf_file {
    int format = 0;                             /* 0, 1 or 2 */
    int division = 0;                           /* ticks per quarter note; 0 when smpte */
    int smpte_fps = 0;                          /* frames per second (29: 29.97) with an SMPTE division */
    int smpte_ticks = 0;                        /* ticks per SMPTE frame */
    std::vector<std::vector<smf_event>> tracks; /* the events of each track in file order, up to its end */
    std::vector<std::string> texts;             /* the track names' texts */
    std::vector<smf_tempo> tempo;               /* the tempo map of every track's tempo events, from tick 0 */
    long long last_tick = 0;                    /* the latest tick of any event */
};

/* The longest a file may play: 12 hours. An event later than that is
   refused as damage (a delta time that runs away). */
constexpr double SMF_MAX_MS = 12.0 * 3600.0 * 1000.0;
/* The largest file read: 32 MiB (the events take about twelve times the
   file's bytes at most). */
constexpr size_t SMF_MAX_BYTES = (size_t)32 << 20;

/* Parses the n bytes of data as a Standard MIDI File into *f. Returns 0,
   or -1 with *error set to the one message ("byte OFFSET: WHAT"). Memory
   grows with n alone. */
int smf_parse(const unsigned char *data, size_t n, smf_file *f, std::string *error);

/* Reads and parses the file at path. Returns 0, or KVOR_EXIT_COMPILE after
   one message on the error stream naming the file and the byte offset. */
int smf_read_file(const char *path, smf_file *f);

/* Whether the file at path begins with "MThd" (a Standard MIDI File,
   whatever its name). */
bool smf_is_midi_file(const char *path);

/* The time of tick in ms through the file's tempo map or its SMPTE
   division. */
double smf_tick_ms(const smf_file *f, long long tick);

/* ------------------------------------------------------------------ */
/* Playing MIDI files (smf_play.cpp): a parsed file turned into the     */
/* song events a score compiles to, one track per channel and preset.   */

/* A preset a bank holds, bank * 128 + program, for choosing the preset
   that a program change falls back to. */
struct smf_bank_info {
    std::vector<int> presets; /* empty: every preset is taken as there */
};

/* General MIDI's drum channel (channel 10), the bank its kits are on,
   and the reverb send every channel starts with, in MIDI units. */
constexpr int SMF_DRUM_CHANNEL = 9;
constexpr int SMF_DRUM_BANK = 128;
constexpr int SMF_START_REVERB = 40;
/* No registered parameter selected (101/100 at 127, or an NRPN). */
constexpr int SMF_RPN_NONE = 0x3FFF;

/* What a channel holds of General MIDI's state that playing and importing
   read alike: the bank and program that choose its preset, and the
   registered parameter that its data entries set. */
struct smf_gm_channel {
    int bank_msb = 0;          /* the bank selected for the next program change */
    int bank = 0, program = 0; /* the preset in force */
    int rpn = SMF_RPN_NONE;    /* (101 << 7) | 100 */
    int data_msb = 0, data_lsb = 0;
};

/* Channel channel (0 to 15) as at the start or after a system reset. */
void smf_gm_reset(int channel, smf_gm_channel *c);
/* A program change: the bank selected goes with it (the drum channel
   stays on its kits' bank). */
void smf_gm_program_change(int channel, smf_gm_channel *c, int program);
/* A controller change's part in the preset and the registered
   parameters: bank select (the MSB; the LSB selects nothing), RPN and
   NRPN selection, data entry, and the deselection by a reset of all
   controllers. Returns the control that a data entry sets
   (SONG_CTL_BEND_RANGE in semitones, SONG_CTL_FINE_TUNE in cents,
   SONG_CTL_COARSE_TUNE in semitones) with its value in *value, or -1. */
int smf_gm_controller(int channel, smf_gm_channel *c, int cc, int v, double *value);
/* The preset (bank * 128 + program) that the channel's notes play: its
   bank and program, or where info's bank lacks it the preset FluidSynth
   falls back to (a kit: the first kit; an instrument: the same program
   of bank 0). -1 when neither is there. */
int smf_gm_preset(int channel, const smf_gm_channel &c, const smf_bank_info *info);

/* A controller value in MIDI units (the amount of SONG_EV_SS_CONTROL). */
struct smf_control_value {
    int control; /* a song_control */
    double amount;
};
/* What a GM, GS or XG reset sets on every channel besides a reset of all
   controllers (SONG_CTL_RESET), in this order. */
inline constexpr smf_control_value smf_gm_system_reset[] = {
    {SONG_CTL_VOLUME, 100},
    {SONG_CTL_PAN, 64},
    {SONG_CTL_REVERB_SEND, SMF_START_REVERB},
    {SONG_CTL_CHORUS_SEND, 0},
    {SONG_CTL_BEND_RANGE, 2},
    {SONG_CTL_FINE_TUNE, 0},
    {SONG_CTL_COARSE_TUNE, 0},
};

/* An event of the file with its place there. */
struct smf_timed {
    const smf_event *e;
    size_t track, index;
};
/* Every event of the file in the order it plays: by tick, and on one tick
   by track and then as the track has them. */
std::vector<smf_timed> smf_merged_events(const smf_file *f);
/* The tracks that playing makes of the events: one per channel and
   preset, in the order of their first notes, as (channel, preset) in
   *tracks; at most KVOR_MAX_TRACKS - 1. Returns whether the file asks for
   more (their notes are left out). */
bool smf_gm_tracks(const std::vector<smf_timed> &all, const smf_bank_info *info,
                   std::vector<std::pair<int, int>> *tracks);

/* FluidSynth's player keeps a MIDI file's time in whole milliseconds of
   its output and looks at it once every block of 64 frames: an event is
   sent in the first block whose millisecond, counted in ticks at the
   tempo in force (rounded to the nearest), has reached the event's tick,
   and it sounds from the start of the block after. A tempo event counts
   on from the block it is sent in. So its notes come 1.5 to 3 ms after
   their exact times at 44.1 kHz, the notes of one block together. The
   clock follows that count, for files played as FluidSynth plays them
   (--fluidsynth-clock): with rate 0 it gives the exact times of the
   tempo map, and so it does for a file of SMPTE division (not measured
   against FluidSynth's player). */
constexpr int SMF_FS_BLOCK = 64;
struct smf_clock {
    int rate = 0;             /* frames per second of the render; 0: the exact times */
    long long block = 0;      /* the block the player has come to */
    long long start_ms = 0;   /* the millisecond the tempo in force took over */
    long long start_tick = 0; /* the tick the player had counted to then */
    double tick_ms = 0;       /* milliseconds a tick at the tempo in force; 0: not started */
    size_t next_tempo = 0;    /* the first entry of the tempo map not yet sent */
};

/* The time in seconds at which an event at tick sounds (with a rate, half
   a frame into the frame it sounds from). The ticks of the
   calls must not go back (the file's events in their order). */
double smf_clock_seconds(smf_clock *c, const smf_file *f, long long tick);

/* Appends the file's events to the song list: per channel and preset a
   track with its SoundFont preset from bank (General MIDI: channel 10 on
   bank 128, bank select by its MSB), notes, controllers, pitch bend and
   the channel's reverb send of 40 at its start; one tempo of 240 quarter
   notes per minute so that a whole note is one second, and the first
   track name as the song's title. The events are timed by the clock of
   FluidSynth's player at the render's rate when the settings ask for it
   (--fluidsynth-clock), else exactly. Returns the number of tracks made. */
int smf_song_events(const smf_file *f, const char *bank, const smf_bank_info *info);

/* ------------------------------------------------------------------ */
/* Importing MIDI files (smf_import.cpp): a parsed file written as a    */
/* score to read and edit, which plays as the file does.                */

/* Writes the file as score text into *score: the tracks that playing
   makes (one per channel and preset) with their presets of bank and the
   General MIDI names in comments, drums by their names, the tempo, meter
   and key, bar lines, notes on the simplest lengths that keep each onset
   within a millisecond (ties, dots, tuplets), chords and parallel voices
   as groups, velocities as dynamics or v, the controllers and bends as
   directives, and bars that come again as blocks. Returns the number of
   tracks written, or -1 with *error set when the bank's name cannot be
   written in a score. */
int smf_import(const smf_file *f, const char *bank, const smf_bank_info *info, std::string *score,
               std::string *error);

/* The General MIDI name of a program (0 to 127), of a drum kit on bank
   128 by its program, and the shortest drum name of a percussion key (35
   to 81; null for others) as a score's drum mode reads it. */
const char *smf_gm_program_name(int program);
const char *smf_gm_kit_name(int program);
const char *smf_gm_drum_name(int key);

#endif /* KVOR_MIDI_H */
