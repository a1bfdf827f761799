/*
 * Kvorane - the base layer, what every layer shares: exit statuses, the
 * memory policy, the limits of channels, threads and tracks, saturating
 * conversions, the settings and their table, and the song event record.
 */
#ifndef KVOR_BASE_H
#define KVOR_BASE_H

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstddef>
#include <cstdio>

/* One audio sample inside the synthesizer; nominal range -1.0 to 1.0. */
typedef double sample_t;

/* Exit statuses of the program. 0 to 4 are the classic ones; 5 to 7 are
   the failures found while loading, writing or allocating. */
enum {
    KVOR_EXIT_OK = 0,      /* the run mode finished */
    KVOR_EXIT_USAGE = 1,   /* usage text printed */
    KVOR_EXIT_DRIVER = 2,  /* output driver or MIDI device cannot be opened */
    KVOR_EXIT_COMPILE = 3, /* the script did not compile */
    KVOR_EXIT_SF2 = 4,     /* the one-line script for a .sf2 argument did not compile */
    KVOR_EXIT_LOAD = 5,    /* a sample file failed to load; the output was closed valid */
    KVOR_EXIT_WRITE = 6,   /* the output could not be written (a full disk) */
    KVOR_EXIT_MEMORY = 7,  /* memory could not be had, or the song passed its memory bound */
    KVOR_EXIT_DIGEST = 8   /* --expect: the sound differs from the digest record */
};

/* Memory: one policy for every allocation the system cannot go on without
   (src/base/memory.cpp). kvor_nomem prints "kvor: out of memory (WHAT)" and
   ends the process with KVOR_EXIT_MEMORY through kvor_exit; exit handlers
   (an open output's among them) still run, so a file being written is
   left complete. */
[[noreturn]] void kvor_nomem(const char *what);
/* The one way these failures end the process: the hook set last runs
   first, then exit(status). The render's hook stops its helper threads,
   so that nothing mixes while the exit handlers close the output and the
   program's records are destroyed; reached on a helper, it hands the exit
   to the main thread and never returns. */
[[noreturn]] void kvor_exit(int status);
void kvor_set_exit_hook(void (*hook)(int status));
/* realloc that never returns null: n of 0 is taken as 1; on failure
   kvor_nomem(what). */
void *kvor_realloc(void *p, size_t n, const char *what);

/* The one way a table grows: makes room for need elements of elem bytes
   in the array p, whose capacity *cap (elements) doubles from first (or
   from *cap) until it holds them; returns the array, which may have moved,
   with *cap updated. A capacity beyond the int range, like a failed
   allocation, is out of memory (kvor_nomem(what)). */
void *kvor_grow(void *p, int *cap, int need, int first, size_t elem, const char *what);

/* The memory bound of one song (samples, delay lines, events), in bytes.
   kvor_mem_charge adds bytes to the song's account and returns true, or
   returns false and charges nothing when the bound would be passed;
   kvor_mem_release gives bytes back; kvor_mem_reset empties the account
   and restores the default bound. kvor_mem_exceeded prints "kvor: the song
   needs more memory than its bound of N MB (WHAT)" and ends the process
   with KVOR_EXIT_MEMORY, as kvor_nomem does. Charges and releases are
   atomic. The bound decides the same on any number of threads: charges
   are made only by the thread that performs the song's events, and while
   kvor_mem_release_to is set (on a thread that mixes ahead of the output)
   a release is added there instead, for the performing thread to give
   back at the point of the song where one thread gives it back. */
constexpr size_t KVOR_DEFAULT_MEM_LIMIT = (size_t)4 << 30;
extern size_t kvor_mem_limit;
extern size_t kvor_mem_used;
bool kvor_mem_charge(size_t bytes);
void kvor_mem_release(size_t bytes);
void kvor_mem_reset(void);
[[noreturn]] void kvor_mem_exceeded(const char *what);
extern thread_local size_t *kvor_mem_release_to;

/* Channels of the output frame and of every wave, instrument and working
   frame: channel events beyond it are ignored, waves with more are refused. */
constexpr int KVOR_MAX_CHANNELS = 16;

/* The most threads a render uses, and the most it takes of the machine's
   processors when no number is set (beyond 8, the 32-track bench song
   took more wall time and a third more processor time, on 15 processors:
   the helpers meet the main thread at every stretch). */
constexpr int KVOR_MAX_THREADS = 64;
constexpr int KVOR_AUTO_THREADS = 8;

/* The tempo of a song before its first tempo event, quarter notes per
   minute: the compiler's start-up event and the renderer's clock. */
constexpr double KVOR_START_TEMPO = 120.0;

/* The most tracks a song may have: the compiler refuses track numbers from
   this one on, the renderer keeps one instrument per track. */
constexpr int KVOR_MAX_TRACKS = 65536;

/* ------------------------------------------------------------------ */
/* Saturating conversions (memory.cpp): numbers that come from outside */
/* (a script, an option, a file, a long song's frame count) brought    */
/* into an integer range without overflow, held at its ends instead.   */

/* v held to lo..hi. */
constexpr int64_t sat_clamp(int64_t v, int64_t lo, int64_t hi)
{
    return v > hi ? hi : (v < lo ? lo : v);
}

/* d truncated toward zero and held to lo..hi, NaN as 0 (lo <= 0 <= hi):
   the conversion of a computed frame count, millisecond time or script
   number that cannot overflow. */
static inline int64_t sat_trunc(double d, int64_t lo, int64_t hi)
{
    if (d != d)
        return 0;
    if (d >= (double)hi)
        return hi;
    if (d <= (double)lo)
        return lo;
    return (int64_t)d;
}

/* A 64-bit value held to the int range. */
constexpr int sat_int(long long v)
{
    return (int)sat_clamp(v, INT_MIN, INT_MAX);
}

/* a + b held to the int range. */
constexpr int sat_add(int a, int b)
{
    return sat_int((long long)a + b);
}

/* A double truncated toward zero to an int, held at the ends of the int
   range, NaN as 0. */
static inline int clamp_to_int(double d)
{
    return (int)sat_trunc(d, INT_MIN, INT_MAX);
}

/* The leading decimal integer of s (optional sign), held to the int
   range; 0 when s does not start with a number. */
int sat_parse_int(const char *s);

/* ------------------------------------------------------------------ */
/* Outputs that must not be inputs (guard.cpp): the files a run writes */
/* (the audio file, the CUE sheet, the MIDI file) are checked against  */
/* every file it reads, so that a render never overwrites its own      */
/* score or samples.                                                   */

/* Records a file this run will write; what names it in messages
   ("output", "CUE sheet"). Null, "" and "-" (standard output) are no
   files and are not recorded. The texts are kept by reference. */
void guard_add_output(const char *what, const char *path);

/* Whether a and b name the same file: the same file on disk when both
   exist, otherwise the same place (the same directory and name). */
bool guard_same_file(const char *a, const char *b);

/* Checks an input named path (what: "script", "sample", ...) against the
   recorded outputs. Returns 0, or prints "kvor: the OUTPUT 'O' is the same
   file as the WHAT 'P'" and returns KVOR_EXIT_USAGE. */
int guard_check_input(const char *what, const char *path);

/* Checks outputs against each other (the CUE sheet written over the audio
   file): 0, or the message and KVOR_EXIT_USAGE as above. */
int guard_check_outputs(void);

/* For the file lookup, on a file just opened for reading as name: when it
   is one of the run's outputs (the audio file, the CUE sheet, the MIDI
   file), prints a message naming both and ends the process with
   KVOR_EXIT_USAGE (the output stage's exit handler finishes an open output
   file first); otherwise does nothing. */
void kvor_refuse_output_input(FILE *f, const char *name);

/* Forgets the recorded outputs. */
void guard_reset(void);

/* ------------------------------------------------------------------ */
/* Song events (song/song.cpp)                                         */

enum song_ev_type : int {
    SONG_EV_TEMPO = 0,
    SONG_EV_METER = 1,
    SONG_EV_MEASURE = 2,
    SONG_EV_SS_SUSTAIN = 3,
    SONG_EV_SS_ATTACK = 4,
    SONG_EV_SS_VIBRATO = 5,
    SONG_EV_SS_PORTAMENTO = 6,
    SONG_EV_SS_CHANNEL = 7,
    SONG_EV_SS_WAV = 8,
    SONG_EV_SS_PAT = 9,
    SONG_EV_SS_SF2 = 10,
    SONG_EV_SS_EFF_OFF = 11,
    SONG_EV_SS_EFF_DELAY = 12,
    SONG_EV_SS_EFF_ECHO = 13,
    SONG_EV_SS_EFF_COMB = 14,
    SONG_EV_SS_EFF_ALLPASS = 15,
    SONG_EV_SS_EFF_FLANGER = 16,
    SONG_EV_SS_EFF_WOBBLE = 17,
    SONG_EV_SS_EFF_SQWOBBLE = 18,
    SONG_EV_SS_EFF_HFWOBBLE = 19,
    SONG_EV_SS_EFF_FADER = 20,
    SONG_EV_SS_EFF_REVERB = 21,
    SONG_EV_SS_EFF_FOLDBACK = 22,
    SONG_EV_SS_EFF_ATAN = 23,
    SONG_EV_SS_EFF_DISTORT = 24,
    SONG_EV_SS_EFF_OVERDRIVE = 25,
    SONG_EV_MIDI_CHANNEL = 26,
    SONG_EV_MIDI_PROGRAM = 27,
    SONG_EV_BACK = 28,
    SONG_EV_NOTE_OFF = 29,
    SONG_EV_NOTE = 30,
    SONG_EV_SS_PITCH_STRETCH = 31,
    SONG_EV_SS_PRINT_WAVE_TEMPO = 32,
    SONG_EV_SS_MASTER_VOLUME = 33,
    SONG_EV_SONG_INFO = 34,
    SONG_EV_EOT = 35,
    SONG_EV_END = 36,
    SONG_EV_NOP = 37,
    SONG_EV_SS_CONTROL = 38 /* a track controller set or ramped (after the others at one frame) */
};

/* The controllers a track plays with (the value of a SONG_EV_SS_CONTROL
   event), each held in the engine in the units of its MIDI controller:
   volume, expression, modulation 0 to 127; pan 0 (left) to 128 (right),
   64 the centre; the pedal 0 up, 127 down; the bend -1 to 1 of the bend
   range; the bend range in semitones; channel pressure and the reverb
   and chorus sends 0 to 127; the fine tuning in cents (-100 to 100) and
   the coarse one in semitones (-64 to 63). The last three are actions
   that hold no value: all sound off, all notes off, reset controllers.
   The event's amount is the value it goes to, over ramp_frames (0: at
   once). */
enum song_control : int {
    SONG_CTL_VOLUME = 0,
    SONG_CTL_EXPRESSION = 1,
    SONG_CTL_PAN = 2,
    SONG_CTL_PEDAL = 3,
    SONG_CTL_BEND = 4,
    SONG_CTL_BEND_RANGE = 5,
    SONG_CTL_MODULATION = 6,
    SONG_CTL_PRESSURE = 7,
    SONG_CTL_REVERB_SEND = 8,
    SONG_CTL_CHORUS_SEND = 9,
    SONG_CTL_FINE_TUNE = 10,
    SONG_CTL_COARSE_TUNE = 11,
    SONG_CTL_SOUND_OFF = 12,
    SONG_CTL_NOTES_OFF = 13,
    SONG_CTL_RESET = 14,
    /* a MIDI controller the synthesizer does not play, its number in the
       event's min: it goes to MIDI files alone */
    SONG_CTL_OTHER_CC = 15,
    SONG_CTL_COUNT = 16
};

/* One generic song event. Times are in whole notes (1.0 = four quarter
   notes); frame and msecs are filled by the conversions. The texts are
   owned by the compiler and shared by pointer between copies. */
struct song_ev {
    song_ev_type type;
    double time;       /* whole notes from the start of the song */
    int frame;         /* output frames (the render's conversion) */
    int msecs;         /* milliseconds (MIDI conversion) */
    int trk_id;        /* track; -1 global script event, -2 start-up event */
    int event_id;      /* index in its list when appended; -1 the end the render adds */
    int note_id;       /* pairs a note start with its end; 0 until converted */
    int value;         /* note, base note, program or script line */
    int min;           /* lowest note of a layer, or meter numerator */
    int max;           /* highest note of a layer, or meter denominator */
    int channel;       /* output, first wave, effect or MIDI channel */
    int skip_channels; /* channels skipped between two wave channels */
    int vel;           /* MIDI velocity; the track of a bar line (SONG_EV_MEASURE) */
    int ramp_frames;   /* a controller ramp's length, output frames (the render's conversion) */
    int place;         /* a sample load's directive in the script (the compiler's place
                          number, compiler_show_place); 0: none */
    sample_t vol;      /* volume or gain */
    sample_t initial;  /* fader start gain */
    sample_t final;    /* fader end gain */
    double amount;     /* tempo, sustain or attack (ms), portamento */
    double len;        /* whole notes (notes, back steps) or ms (effects) */
    double depth;      /* vibrato or flanger depth, ms */
    double freq;       /* vibrato or oscillator frequency, Hz */
    double start;      /* loop start of a wave, frames; -1 when not given */
    double end;        /* loop end of a wave, frames; -1 when not given */
    double phase;      /* oscillator start phase, cycles */
    const char *name;  /* file name or song title */
    const char *str2;  /* SoundFont instrument name or song author */
};

/* The value of a SONG_EV_SS_SF2 event that plays a preset (bank min,
   program max) instead of the instrument named by str2. */
constexpr int SONG_SF2_PRESET = 1;
/* The highest bank such an event may name: what a 14-bit MIDI bank select
   reaches. */
constexpr int SONG_SF2_MAX_BANK = 16383;

/* ------------------------------------------------------------------ */
/* Settings (base/settings.cpp): one record, started from the table of  */
/* settings and changed by the command line before anything runs; the  */
/* renderer decides the channel count when none was given,             */
/* master-volume events change the volume.                             */

struct kvor_settings {
    int ss_frequency;             /* output frames per second */
    int ss_interpolation;         /* 0 none, 1 linear, 2 cubic spline, 3 Lagrange, 4 FluidSynth's
                                     4-point, 5 7-point sinc; -1: 4 for SoundFont voices, 3 for others */
    int ss_nchannels;             /* output channels; -1 until the renderer decides */
    double ss_middle_A_freq;      /* frequency of note 69, Hz */
    int ss_page_size;             /* largest wave held whole, frames */
    sample_t ss_master_volume;    /* output gain */
    const char *ss_cue_file_name; /* CUE sheet to write; null: none */
    const char *ss_loudness;      /* -n: "peak", a target in LUFS (negative); null: none */
    int verbose;                  /* 0 to 3 */
    int trace;                    /* 1: dump the event lists instead of rendering */
    int solo_track;               /* the only track kept; -1: no solo */
    const char *devfile;          /* output file or device; null: driver default */
    const char *driver;           /* output driver name */
    int skip_secs;                /* seconds skipped at the start */
    int refuse_commands;          /* 1 (--no-commands): '|' sample commands are refused */
    int ss_threads;               /* threads that render, 1 to KVOR_MAX_THREADS; 0: as the machine has */
    /* working on a piece */
    const char *from_point;  /* --from: where the passage starts; null: the start */
    const char *to_point;    /* --to: where it ends; null: the end */
    int bars_of;             /* --bars-of: the track whose bar lines count the bars */
    const char *stems_dir;   /* --stems: the directory of the stems; null: none */
    const char *mute_list;   /* --mute: the tracks silenced, "0,3" */
    const char *solo_list;   /* --solo: the only tracks heard, "2,5" */
    int digest;              /* --digest: print the digest of the sound */
    const char *expect_file; /* --expect: the digest record to compare with */
    int loudness_report;     /* --loudness: print the loudness of the mix (and stems) */
    const char *bank;        /* --bank: the SoundFont bank a MIDI file plays through; null: searched */
    int ss_dry;              /* 1 (--dry): no reverb and no chorus, whatever the tracks send */
    int ss_portable;         /* 1: the voice kernels' portable path even where the processor has AVX2 */
    int midi_fs_clock;       /* 1 (--fluidsynth-clock): a MIDI file's events on FluidSynth's player's clock */
};
extern kvor_settings settings;

/* How a setting's value is written. */
enum setting_type {
    SETTING_WHOLE,    /* a whole decimal number */
    SETTING_RATE,     /* a sampling rate: hertz, or kilohertz with a k */
    SETTING_NUMBER,   /* a finite floating-point number */
    SETTING_TEXT,     /* any text, kept by pointer */
    SETTING_LOUDNESS, /* 'peak' or a negative loudness in LUFS, kept as text */
    SETTING_FLAG      /* no value: the option sets it to 1 */
};

/* One row of the table of settings: where the setting comes from, its
   field of the record, its default, and what values it takes. Exactly one
   of whole, number and text names the field, by the type. */
struct setting_row {
    const char *option = nullptr;               /* "-r", "--no-commands"; null: no option */
    const char *environment = nullptr;          /* variable that sets it; null: none */
    setting_type type;                          /* how the value is written */
    int kvor_settings::*whole = nullptr;        /* SETTING_WHOLE, SETTING_RATE, SETTING_FLAG */
    double kvor_settings::*number = nullptr;    /* SETTING_NUMBER */
    const char *kvor_settings::*text = nullptr; /* SETTING_TEXT, SETTING_LOUDNESS */
    double value = 0.0;                         /* default of a whole number or a number */
    const char *text_value = nullptr;           /* default of a text; null: none */
    int min = INT_MIN;                          /* a whole number's bounds, inclusive */
    int max = INT_MAX;
    bool default_given = false;    /* the default may be given too, outside the bounds */
    bool negative_is_max = false;  /* a negative whole number stands for max */
    const char *message = nullptr; /* why a value of the right form is refused */
};

/* The table of settings, one row per field of kvor_settings. */
extern const setting_row settings_table[];
extern const int settings_table_size;

/* Every setting back to its default: settings becomes a fresh record
   made from the table. The subsystems' own resets leave the settings
   alone. */
void settings_reset(void);

/* The render's progress line on a terminal (base/settings.cpp): shown
   from the renderer at each second, without a line end, on the error
   stream. A message written while it stands calls kvor_progress_clear
   first, which wipes it (and does nothing when none is shown), so that
   the message begins its own line; the next second draws it again. */
void kvor_progress_show(const char *line);
void kvor_progress_clear(void);

#endif /* KVOR_BASE_H */
