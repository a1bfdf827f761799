/*
 * Kvorane - the records, event types and settings that cross subsystems:
 * the song event list, the synthesis engine's waves, voices, instruments
 * and effects, the sample loaders, the output stage and the front end.
 */
#ifndef KVOR_H
#define KVOR_H

#include <csignal>
#include <cstdint>
#include <cstddef>
#include <cstdio>

/* One audio sample inside the synthesizer; nominal range -1.0 to 1.0. */
typedef double sample_t;

/* Exit statuses of the program. 0 to 4 are the classic ones; 5 and 6 are
   the failures found while rendering. */
enum {
    KVOR_EXIT_OK = 0,       /* the run mode finished */
    KVOR_EXIT_USAGE = 1,    /* usage text printed */
    KVOR_EXIT_DRIVER = 2,   /* output driver or MIDI device cannot be opened */
    KVOR_EXIT_COMPILE = 3,  /* the script did not compile */
    KVOR_EXIT_SF2 = 4,      /* the one-line script for a .sf2 argument did not compile */
    KVOR_EXIT_LOAD = 5,     /* a sample file failed to load; the output was closed valid */
    KVOR_EXIT_WRITE = 6,    /* the output could not be written (a full disk) */
    KVOR_EXIT_MEMORY = 7    /* memory could not be had, or the song passed its memory bound */
};

/* Memory: one policy for every allocation the system cannot go on without
   (src/base/base.cpp). kvor_nomem prints "kvor: out of memory (WHAT)" and
   ends the process with KVOR_EXIT_MEMORY; exit handlers (an open output's
   among them) still run, so a file being written is left complete. */
[[noreturn]] void kvor_nomem(const char *what);
/* realloc that never returns null: n of 0 is taken as 1; on failure
   kvor_nomem(what). */
void *kvor_realloc(void *p, size_t n, const char *what);

/* The memory bound of one song (samples, delay lines, events), in bytes.
   kvor_mem_charge adds bytes to the song's account and returns true, or
   returns false and charges nothing when the bound would be passed;
   kvor_mem_release gives bytes back; kvor_mem_reset empties the account
   and restores the default bound. kvor_mem_exceeded prints "kvor: the song
   needs more memory than its bound of N MB (WHAT)" and ends the process
   with KVOR_EXIT_MEMORY, as kvor_nomem does. */
constexpr size_t KVOR_DEFAULT_MEM_LIMIT = (size_t)4 << 30;
extern size_t kvor_mem_limit;
extern size_t kvor_mem_used;
bool kvor_mem_charge(size_t bytes);
void kvor_mem_release(size_t bytes);
void kvor_mem_reset(void);
[[noreturn]] void kvor_mem_exceeded(const char *what);

/* Results of ss_song_render besides 0 and KVOR_EXIT_*: the user interrupted
   the render, the output has been closed complete and valid. */
enum { SS_RENDER_INTERRUPTED = -1 };

/* The most tracks a song may have: the compiler refuses track numbers from
   this one on, the renderer keeps one instrument per track. */
enum { KVOR_MAX_TRACKS = 65536 };

/* A double truncated toward zero to an int, held at the ends of the int
   range, NaN as 0: the conversion of outside numbers that cannot overflow. */
static inline int clamp_to_int(double d)
{
    if (!(d == d))
        return 0;
    if (d >= 2147483647.0)
        return 2147483647;
    if (d <= -2147483648.0)
        return -2147483647 - 1;
    return (int)d;
}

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
    SONG_EV_NOP = 37
};

/* One generic song event. Times are in whole notes (1.0 = four quarter
   notes); frame and msecs are filled by the conversions. The texts are
   owned by the compiler and shared by pointer between copies. */
struct song_ev {
    song_ev_type type;
    double time;        /* whole notes from the start of the song */
    int frame;          /* output frames (softsynth conversion) */
    int msecs;          /* milliseconds (MIDI conversion) */
    int trk_id;         /* track; -1 global script event, -2 start-up event */
    int event_id;       /* index in its list when appended; -1 softsynth end */
    int note_id;        /* pairs a note start with its end; 0 until converted */
    int value;          /* note, base note, program or script line */
    int min;            /* lowest note of a layer, or meter numerator */
    int max;            /* highest note of a layer, or meter denominator */
    int channel;        /* output, first wave, effect or MIDI channel */
    int skip_channels;  /* channels skipped between two wave channels */
    int vel;            /* MIDI velocity */
    sample_t vol;       /* volume or gain */
    sample_t initial;   /* fader start gain */
    sample_t final;     /* fader end gain */
    double amount;      /* tempo, sustain or attack (ms), portamento */
    double len;         /* whole notes (notes, back steps) or ms (effects) */
    double depth;       /* vibrato or flanger depth, ms */
    double freq;        /* vibrato or oscillator frequency, Hz */
    double start;       /* loop start of a wave, frames; -1 when not given */
    double end;         /* loop end of a wave, frames; -1 when not given */
    double phase;       /* oscillator start phase, cycles */
    const char *name;   /* file name or song title */
    const char *str2;   /* SoundFont instrument name or song author */
};

extern song_ev *song;      /* the generic list; null while empty */
extern int n_song_ev;
extern int n_song_tracks;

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
void dump_song_event(const song_ev *e);
void dump_song_events(const song_ev *song, int n_song_ev);
int song_test_measure_boundary(double ev_time, int num, int den, int line);
void song_reset(void);

/* ------------------------------------------------------------------ */
/* Front end settings (main/settings.cpp)                              */

extern int verbose;            /* 0 to 3, default 1 */
extern int trace;              /* 1: dump the event lists instead of rendering */
extern int solo_track;         /* -1: no solo */
extern const char *devfile;    /* output file or device; null: driver default */
extern const char *driver;     /* output driver name; "default" */
extern int skip_secs;          /* seconds skipped at the start */
void settings_reset(void);

int kvor_main(int argc, char *argv[]);
int main_usage(void);
int main_interactive(const char *script_or_ins);
int main_midi(const char *script);
int main_ss(const char *script);

/* ------------------------------------------------------------------ */
/* Score compiler (compiler/)                                          */

int compile_kvs(const char *file);
int compile_kvs_string(const char *code);
void compiler_reset(void);

/* ------------------------------------------------------------------ */
/* Synthesis engine (softsynth/ss_core, ss_gen, ss_ins, ss_eff)        */

extern int ss_frequency;         /* output frames per second, 44100 */
extern int ss_interpolation;     /* 0 none, 1 linear, 2 cubic spline, 3 Lagrange */
extern int ss_nchannels;         /* output channels; -1 until the renderer decides */
extern double ss_middle_A_freq;  /* frequency of note 69, 440.0 */

/* A piece of sampled sound, held whole or paged from its WAV file.
   Positions and sizes are in frames of the wave. */
struct ss_wave {
    double size;          /* frames in the whole wave (an integer value) */
    int p_size;           /* frames in the page held in memory */
    int n_channels;
    sample_t **wave;      /* per channel, the p_size samples of the page */
    int s_rate;           /* the wave's own rate, Hz */
    double loop_start;    /* frames; negative: no loop */
    double loop_end;      /* frames */
    double base_freq;     /* Hz at which the wave sounds at its own rate */
    double min_freq;      /* lowest note frequency served, Hz (inclusive) */
    double max_freq;      /* highest note frequency served, Hz (inclusive) */
    int first_channel;    /* output channel of the wave's first channel */
    int skip_channels;    /* output channels left out between wave channels */
    char *filename;       /* file the pages come from; null when held whole */
    long f_pos;           /* byte offset of the first sample frame */
    int p_offset;         /* first frame held in the page */
    int bits;             /* 8 or 16 */
    int sign;             /* nonzero: signed samples */
    int page_faults;      /* page loads since the page size last changed */
};

/* One sounding voice. */
struct ss_gen {
    int note_id;          /* -1 once released */
    sample_t vol;
    ss_wave *w;           /* not owned */
    double cursor;        /* read position, frames of the wave */
    double inc;           /* cursor advance per output frame */
    int sustain;          /* release length, output frames */
    sample_t dsvol;       /* volume taken per frame in the release */
    int attack;           /* attack frames still to run */
    sample_t davol;       /* volume added per frame in the attack */
    double vibrato;       /* phase, radians */
    double vib_depth;     /* frames */
    double vib_inc;       /* radians per frame */
    double portamento;    /* change of inc per frame */
    ss_gen *next;
    ss_gen *prev;
};

struct ss_eff;
typedef sample_t (*ss_eff_func)(ss_eff *e, sample_t input);

/* One effect of a channel's chain. */
struct ss_eff {
    ss_wave *wave;        /* delay buffer (one channel), or null */
    sample_t gain;
    sample_t igain;       /* gain change per frame (fader) */
    double lfo;           /* oscillator phase, radians */
    double lfo_depth;     /* frames */
    double lfo_inc;       /* radians per frame */
    double cursor;        /* slot of the delay buffer */
    ss_eff_func func;
    ss_eff *next;
};

/* What one track plays through. */
struct ss_ins {
    int n_layers;
    ss_wave **layers;     /* owned array; the waves are not freed */
    ss_gen *gens;         /* sounding voices, newest first */
    int n_channels;
    sample_t *vols;       /* per channel volume */
    ss_eff **effs;        /* per channel effect chain head */
    double sustain;       /* ms */
    double attack;        /* ms */
    double vib_depth;     /* ms */
    double vib_freq;      /* Hz */
    int disabled;
    double portamento;
};

double ss_note_frequency(int note);
ss_wave *ss_alloc_wave(int size, int n_channels, int s_rate, int p_size);
void ss_free_wave(ss_wave *w);
void ss_prepare_wave(ss_wave *w);
void ss_load_page(ss_wave *w, int offset);
sample_t ss_pick_sample(ss_wave *w, int channel, double offset);
sample_t ss_get_sample(ss_wave *w, int channel, double offset);
double ss_tempo_from_wave(const ss_wave *w, int note, double len);
double ss_pitch_from_tempo(const ss_wave *w, double tempo, double len);

extern int ss_gen_num;
extern ss_gen *ss_gen_pool;
extern ss_gen *ss_gen_free_queue;
void ss_gen_init(void);
ss_gen *ss_gen_alloc(ss_gen **q);
void ss_gen_free(ss_gen **q, ss_gen *g);
void ss_gen_play(ss_gen *g, double freq, sample_t vol, int note_id, ss_wave *w);
void ss_gen_sustain(ss_gen *g, double sustain);
void ss_gen_attack(ss_gen *g, double attack);
void ss_gen_vibrato(ss_gen *g, double depth, double freq);
void ss_gen_portamento(ss_gen *g, double portamento);
void ss_gen_release(ss_gen *g);
int ss_gen_frame(ss_gen *g, int n_channels, sample_t frame[]);

void ss_ins_init(ss_ins *i);
void ss_ins_disable(ss_ins *i);
void ss_ins_add_layer(ss_ins *i, ss_wave *w);
ss_wave *ss_ins_find_layer(const ss_ins *i, double freq, int *off);
void ss_ins_set_channel(ss_ins *i, int channel, sample_t vol);
void ss_ins_set_sustain(ss_ins *i, double sustain);
void ss_ins_set_attack(ss_ins *i, double attack);
void ss_ins_set_vibrato(ss_ins *i, double depth, double freq);
void ss_ins_set_portamento(ss_ins *i, double portamento);
int ss_ins_play(ss_ins *i, double freq, sample_t vol, int note_id, ss_wave *w);
int ss_ins_note_on(ss_ins *i, int note, sample_t vol, int note_id);
void ss_ins_note_off(ss_ins *i, int note_id);
int ss_ins_frame(ss_ins *i, sample_t frame[]);

ss_eff *ss_eff_delay(ss_eff **ec, double size);
ss_eff *ss_eff_echo(ss_eff **ec, double size, sample_t gain);
ss_eff *ss_eff_comb(ss_eff **ec, double size, sample_t gain);
ss_eff *ss_eff_allpass(ss_eff **ec, double size, sample_t gain);
ss_eff *ss_eff_flanger(ss_eff **ec, double size, sample_t gain, double depth, double freq, double phase);
ss_eff *ss_eff_wobble(ss_eff **ec, double freq, double phase, sample_t gain);
ss_eff *ss_eff_square_wobble(ss_eff **ec, double freq, double phase);
ss_eff *ss_eff_half_wobble(ss_eff **ec, double freq, double phase);
ss_eff *ss_eff_fader(ss_eff **ec, double size, sample_t initial, sample_t final);
ss_eff *ss_eff_reverb(ss_eff **ec);
ss_eff *ss_eff_foldback(ss_eff **ec, sample_t threshold);
ss_eff *ss_eff_atan(ss_eff **ec, sample_t gain);
ss_eff *ss_eff_distort(ss_eff **ec, sample_t gain);
ss_eff *ss_eff_overdrive(ss_eff **ec, sample_t gain);
sample_t ss_eff_process(ss_eff *e, sample_t s);
void ss_eff_off(ss_eff **ec);

/* Back to the start-of-program state of the engine (note table, pool). */
void ss_engine_reset(void);

/* ------------------------------------------------------------------ */
/* Song renderer (softsynth/ss_song.cpp)                               */

extern song_ev *ss_song;
extern int n_ss_ev;
void ss_song_convert_events(int *n_channels);
int ss_song_render(int skip_secs, const char *driver, const char *devfile);
void ss_song_reset(void);

/* ------------------------------------------------------------------ */
/* Sample input (input/ss_input, support, sha1)                        */

/* Loader result codes. */
enum {
    SS_ERR_OPEN = -100,     /* the file cannot be opened through the library path */
    SS_ERR_MAGIC = -101,    /* first magic (GF1PATCH110, RIFF) does not match */
    SS_ERR_MAGIC2 = -102,   /* second magic (ID#000002, sfbk) does not match */
    SS_ERR_VERSION = -103,  /* SoundFont version 1 or lower */
    SS_ERR_NO_INS = -104,   /* no instrument with the given name */
    SS_ERR_MEMORY = -105    /* a sample's memory cannot be had or passes the song's bound */
};

extern int ss_page_size;        /* largest wave held whole, frames */

int fget16(FILE *f);
int fget32(FILE *f);
sample_t load_sample(FILE *f, int bits, int sign);
void load_pcm_wave(FILE *f, ss_wave *w);
ss_wave *ss_load_wav_file(const char *file, double base_freq, double min_freq, double max_freq,
                          double loop_start, double loop_end, int first_channel, int skip_channels);
int ss_load_pat_file(ss_ins *i, const char *file);
int ss_load_sf2_file(ss_ins *i, const char *file, const char *iname);
void ss_input_reset(void);
/* Opens a paged wave's file for a page load; null (reported on standard
   error, and ss_page_lost set for the render loop) when it has gone. */
FILE *ss_page_open(const ss_wave *w);
extern int ss_page_lost;

void libpath_add(const char *path, int strip);
FILE *libpath_fopen(const char *filename, const char *mode);
const char *libpath_locate(const char *filename);
void libpath_print(void);
void libpath_reset(void);

void transconv_add(const char *from, const char *to, const char *convcmd);
const char *transconv(const char *file, const char *ext, const char *dir);
const char *transconv_pipe(const char *cmd, const char *ext, const char *dir);
const char *transconv_unique_file(const char *file, const char *ext, const char *dir);
const char *transconv_sha_file(const char *file, const char *ext);
void transconv_reset(void);
/* Nonzero: '|' sample commands are refused (scores one does not trust). */
extern int refuse_commands;

struct SHA_CTX {
    uint32_t H[5];
    uint32_t W[80];
    int lenW;
    uint32_t sizeHi, sizeLo;
};
void SHA1_Init(SHA_CTX *ctx);
void SHA1_Update(SHA_CTX *ctx, const void *data, int len);
void SHA1_Final(unsigned char hashout[20], SHA_CTX *ctx);

/* ------------------------------------------------------------------ */
/* Audio output (output/ss_output, ss_outdev)                          */

extern sample_t ss_master_volume;   /* 0.5 */
extern int ss_output_clipped;
extern sample_t ss_max;
extern sample_t ss_optimal_volume;
extern const char *ss_cue_file_name;
/* Set by the interrupt handler; the render loop closes the output. */
extern volatile sig_atomic_t ss_output_interrupted;
/* Nonzero once the driver failed to write (reported once). */
extern int ss_output_write_error;

int ss_output_open(const char *drvname, const char *filename);
void ss_output_init_frame(sample_t *frame);
int ss_output_write(const sample_t *frame);
int ss_output_write_frames(const sample_t *frames, int stride, int n);
void ss_output_close(void);
int cue_file_song_info(int frame, const char *author, const char *name);
void ss_output_reset(void);

/* The driver record's first member: the frame function. A null frame
   means finish. */
typedef void (*ss_outdev_func)(void *d, const int16_t *frame);
void *ss_outdev_open(const char *drvname, const char *file, int freq, int n_channels);
void ss_outdev_write(void *drv, const int16_t *frame);
void *ss_outdev_close(void *drv);
/* The configured driver names in the order they are tried, blank-separated. */
const char *ss_outdev_names(void);
void fput16(int i, FILE *f);
void fput32(int i, FILE *f);

/* ------------------------------------------------------------------ */
/* MIDI output (midi/midi_song.cpp)                                    */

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

#endif /* KVOR_H */
