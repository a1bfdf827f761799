/*
 * Kvorane - the synthesis engine: waves held whole or paged, voices,
 * instruments with their layers and effect chains, what a SoundFont zone
 * tells its voice, and the calls of the render's helper threads.
 */
#ifndef KVOR_ENGINE_H
#define KVOR_ENGINE_H

#include "base/base.h"
#include "decode/decode.h"

#include <cstdint>

struct ss_gen;
struct ss_eff;

/* What a Gravis patch sample asks of the voice that plays it, as its
   header gives it. Levels are fractions of the full level (1.0), rates
   levels per second. */
struct ss_pat_patch {
    int present;       /* the wave is a patch sample */
    int envelope;      /* its six stages shape the voice (else a steady level) */
    double rate[6];    /* how fast each stage moves the level */
    double offset[6];  /* the level each stage moves toward */
    double pan;        /* -1 left to 1 right, 0 the centre */
    double trem_depth; /* largest change of the amplitude, a fraction of it */
    double trem_freq;  /* Hz; 0: no tremolo */
    double trem_sweep; /* seconds the depth takes to come in; 0 at once */
    double vib_depth;  /* largest change of the pitch, cents */
    double vib_freq;   /* Hz; 0: no vibrato */
    double vib_sweep;  /* seconds */
    int scale_freq;    /* the key at which the note's own frequency plays */
    int scale_factor;  /* 1024: a semitone per key; 0: every key plays as that one */
    double volume;     /* gain that brings the sample's peak to full scale */
};

/* The six envelope stages of a patch: attack, decay, sustain (where a
   held note waits), and three of release. */
enum { SS_PAT_STAGES = 6,
       SS_PAT_SUSTAIN_STAGE = 2 };

/* A piece of sampled sound, held whole or paged from its WAV file.
   Positions and sizes are in frames of the wave. */
/* Frames that several waves of one channel play: a SoundFont sample held
   once, however many zones, presets and tracks play parts of it. Each
   holder (a wave pointing into it, the loader that keeps it for the
   render) has a reference; the last one to let go frees the frames and
   gives their bytes back to the song's memory. Made, held and dropped on
   the thread that loads and frees the instruments. */
struct ss_frames {
    int16_t *data;  /* the bank's own 16-bit values, read as value / 32768 */
    long long n;    /* frames */
    int refs;       /* holders */
    size_t charged; /* bytes charged to the song's memory for them */
};

struct ss_wave {
    double size; /* frames in the whole wave (an integer value) */
    int p_size;  /* frames in the page held in memory */
    int n_channels;
    sample_t **wave;               /* per channel, the p_size samples of the page */
    int s_rate;                    /* the wave's own rate, Hz */
    double loop_start;             /* frames; negative: no loop */
    double loop_end;               /* frames */
    double base_freq;              /* Hz at which the wave sounds at its own rate */
    double min_freq;               /* lowest note frequency served, Hz (inclusive) */
    double max_freq;               /* highest note frequency served, Hz (inclusive) */
    int first_channel;             /* output channel of the wave's first channel */
    int skip_channels;             /* output channels left out between wave channels */
    char *filename;                /* file the pages come from; null when held whole */
    long f_pos;                    /* byte offset of the first sample frame */
    int p_offset;                  /* first frame held in the page */
    int bits;                      /* 8 or 16 (raw PCM pages) */
    int sign;                      /* nonzero: signed samples */
    int page_faults;               /* page loads since the page size last changed */
    const struct ss_sf2_zone *sf2; /* the SoundFont zone it plays, or null */
    int coding;                    /* how pages are read from the file: SS_CODING_* (decode.h) */
    ss_pat_patch pat;              /* a patch sample's envelope and LFOs (present 0 for others) */
    ss_frames *shared;             /* the frames its one channel points into, or null: the
                                      wave owns its channel arrays */
    const int16_t *pcm16;          /* a wave on shared frames: its channel's 16-bit frames
                                      from its start (wave[0] is null then); else null */
};

/* A 16-bit frame as the voices read it: the double a 16-bit PCM file's
   frame reads as, exactly. */
static inline __attribute__((always_inline)) double ss_widen16(int16_t x)
{
    return x / 32768.0;
}

/* The track's controllers (song_control, in their MIDI units): each one's
   value now and, while it ramps, its change per frame and the frames
   still to run. */
struct ss_ctl {
    double value[SONG_CTL_COUNT];
    double step[SONG_CTL_COUNT];
    double target[SONG_CTL_COUNT];
    int left[SONG_CTL_COUNT];
    int ramping;          /* a ramp is running */
    int moved;            /* a controller has been set since the start */
    int serial;           /* counts the changes of any value: a voice that read the
                    values at one count reads them again at the next */
    long long vib_frames; /* frames the wheel's and pressure's vibrato has run
                             (WAV and patch voices), 0 while both are 0 */
};

/* The General MIDI default of a controller at the start of a track. */
double ss_ctl_default(int c);

/* The velocity a note volume plays at: 127 x volume rounded, held to 1 to
   127; *gain is the linear gain left over above full velocity (1.0 up to
   it). A MIDI file's notes take the same velocity. */
int ss_sf2_velocity(double vol, double *gain);
/* Every controller at its default, no ramp. */
void ss_ctl_init(ss_ctl *c);
/* Moves controller k to value over frames (0 or less: at once); values
   out of the controller's range are clamped to it; an unknown k changes
   nothing. */
void ss_ctl_set(ss_ctl *c, int k, double value, int frames);
/* The value of controller k f frames from now (ramps interpolated frame
   by frame, ending on their target). */
double ss_ctl_value_at(const ss_ctl *c, int k, int f);
/* Runs the ramps on by n frames. */
void ss_ctl_advance(ss_ctl *c, int n);
/* The gain of a volume or expression value (0 to 127), the concave curve
   of 960 cB that the default modulators give SoundFont voices. */
double ss_ctl_gain(double v);
/* The rate and the depth at full controller of the vibrato that the
   modulation wheel and the channel pressure give WAV and patch voices
   (SoundFont voices take the zone's vibrato LFO through their modulators):
   a sine of 5.5 Hz, 50 cents either way at 127 of each, the two added. */
constexpr double SS_CTL_VIBRATO_HZ = 5.5;
constexpr double SS_CTL_VIBRATO_CENTS = 50.0;
/* The de-click ramp of all sound off, ms. */
constexpr double SS_CTL_CUT_MS = 5.0;

/* What one track plays through. */
struct alignas(64) ss_ins {
    int n_layers;
    ss_wave **layers; /* owned array; the waves are not freed */
    ss_gen *gens;     /* sounding voices, newest first */
    int n_channels;
    sample_t *vols;   /* per channel volume */
    ss_eff **effs;    /* per channel effect chain head */
    double sustain;   /* ms */
    double attack;    /* ms */
    double vib_depth; /* ms */
    double vib_freq;  /* Hz */
    int disabled;
    double portamento;
    int sustain_given;         /* the track set its sustain: it replaces a SoundFont release */
    int attack_given;          /* the track set its attack: it replaces a SoundFont attack */
    int quiet;                 /* frames its chains have been quiet since its last voice ended */
    int ringing;               /* frames its chains have rung since its last voice ended */
    struct ss_sf2_bus **buses; /* shared filters of its SoundFont voices (owned) */
    int n_buses;
    ss_ctl ctl; /* its controllers */
    int fresh;  /* voices started since it last played: the first of gens,
                   which a channel action of the same frame leaves alone (in a
                   MIDI stream it comes before their note-ons) */
};

/* Milliseconds of release a voice starts with, and an instrument has
   until a sustain directive sets its own. */
constexpr double SS_DEFAULT_SUSTAIN = 50.0;

/* What a voice playing a patch sample keeps from one control step to
   the next: the envelope's stage and level, the LFOs' phases, and the
   fades the track's own attack and sustain ask for. */
struct ss_pat_run {
    const ss_pat_patch *patch;    /* null: not a patch voice, or one without a moving gain */
    int stage;                    /* envelope stage, SS_PAT_STAGES once it has run out */
    double level;                 /* envelope level, 0 to 1 */
    double step;                  /* level change per control step in this stage */
    int tick;                     /* frames of a control step */
    int tick_left;                /* frames to the next one */
    double age;                   /* seconds since the note started, at the next step */
    double note_vol;              /* the note's own volume */
    double trem_phase, vib_phase; /* radians */
    double vib_mul;               /* the pitch factor of the vibrato now in inc */
    int attack_frames;            /* the track's attack, frames (0: the patch's) */
    int fade_frames;              /* the track's release, frames (0: the patch's) */
    int fade_left;                /* release frames still to run */
    int moving;                   /* its gain or pitch moves: control steps run */
    int released;
    int ending; /* the envelope has ended: the last step fades to nothing */
};

/* The note identifier of a voice whose note has ended while the sustain
   pedal was down: it sounds on, and is released when the pedal goes up. */
constexpr int SS_NOTE_HELD = -2;

/* One sounding voice. */
struct alignas(64) ss_gen {
    int note_id; /* -1 once released */
    sample_t vol;
    ss_wave *w;               /* not owned */
    double cursor;            /* read position, frames of the wave */
    double inc;               /* cursor advance per output frame */
    int sustain;              /* release length, output frames */
    sample_t dsvol;           /* volume taken per frame in the release */
    int attack;               /* attack frames still to run */
    sample_t davol;           /* volume added per frame in the attack */
    double vibrato;           /* phase, radians */
    double vib_depth;         /* frames */
    double vib_inc;           /* radians per frame */
    double portamento;        /* change of inc per frame */
    struct ss_sf2_voice *sf2; /* the SoundFont voice's stages, or null */
    ss_pat_run pat;           /* a patch voice's envelope and LFOs */
    ss_gen *next;
    ss_gen *prev;
};

struct ss_eff;
typedef sample_t (*ss_eff_func)(ss_eff *e, sample_t input);

/* The delay line of an effect: a ring of size frames of one channel,
   pos the slot that still holds the sample stored size frames ago and
   takes the next. An effect without a line has size 0; the fader's line
   only counts frames and holds no samples. */
struct ss_delay_line {
    sample_t *buf; /* size samples, or null */
    int size;      /* frames */
    int pos;       /* slot, 0 to size - 1 */
};

/* One effect of a channel's chain. */
struct ss_eff {
    ss_delay_line line;
    sample_t gain;
    sample_t igain;   /* gain change per frame (fader) */
    double lfo;       /* oscillator phase, radians */
    double lfo_depth; /* frames */
    double lfo_inc;   /* radians per frame */
    ss_eff_func func;
    ss_eff *next;
    ss_eff *last; /* on the first effect of a chain: its last one */
};

double ss_note_frequency(int note);
ss_wave *ss_alloc_wave(int size, int n_channels, int s_rate, int p_size);
/* Frees the wave; one that plays shared frames lets go of its reference. */
void ss_free_wave(ss_wave *w);
/* n frames of silence with one reference, charged bytes already charged
   to the song's memory; null when they cannot be had (or n < 0). */
ss_frames *ss_frames_new(long long n, size_t charged);
void ss_frames_hold(ss_frames *f);
/* Lets go of one reference: the last frees the frames and gives the
   charged bytes back. */
void ss_frames_drop(ss_frames *f);
/* Makes w, a wave of one channel held whole, play frames [at, at +
   w->p_size) of f, with a reference of its own. */
void ss_wave_share(ss_wave *w, ss_frames *f, long long at);
void ss_prepare_wave(ss_wave *w);
/* The decode layer's view of the page of w: its channel arrays (p_size
   frames from p_offset on) and how its file codes them. The arrays stay
   the wave's. */
ss_pcm ss_wave_pcm(const ss_wave *w);
void ss_load_page(ss_wave *w, int offset);
sample_t ss_pick_sample(ss_wave *w, int channel, double offset);
sample_t ss_get_sample(ss_wave *w, int channel, double offset);
/* The sample of a delay line at the fractional slot offset, read as
   ss_get_sample reads a wave of one channel held whole. */
sample_t ss_delay_line_sample(const ss_delay_line *d, double offset);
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
/* Gravis patch voices (pat_voice.cpp): the voice g just started on a
   patch sample takes its envelope, LFOs and the track's attack and
   sustain; the release, a control step, and the level of an envelope
   level. */
void ss_pat_gen_start(ss_gen *g, const ss_ins *i, sample_t vol);
int ss_pat_gen_step(ss_gen *g);
void ss_pat_gen_release(ss_gen *g);
/* All sound off for a patch voice: it fades to nothing over frames from
   the gain it has, its envelope held where it stands. */
void ss_pat_gen_cut(ss_gen *g, int frames);
double ss_pat_amplitude(int stage, double level);
/* The frequency a patch sample plays a key at (its scale tuning). */
double ss_pat_key_frequency(const ss_wave *w, int note);

void ss_ins_init(ss_ins *i);
/* Frees what the instrument holds: its effect chains with their delay
   lines, its channel tables and its list of layers (not the waves, which
   tracks may share). Its voices are forgotten, not given back to the
   pool. Leaves it with no layers, channels or voices. */
void ss_ins_free(ss_ins *i);
void ss_ins_disable(ss_ins *i);
void ss_ins_add_layer(ss_ins *i, ss_wave *w);
ss_wave *ss_ins_find_layer(const ss_ins *i, double freq, int *off);
void ss_ins_set_channel(ss_ins *i, int channel, sample_t vol);
void ss_ins_set_sustain(ss_ins *i, double sustain);
void ss_ins_set_attack(ss_ins *i, double attack);
void ss_ins_set_vibrato(ss_ins *i, double depth, double freq);
void ss_ins_set_portamento(ss_ins *i, double portamento);
/* Sets a controller of the track (song_control) to value, over frames. */
void ss_ins_set_control(ss_ins *i, int k, double value, int frames);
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

/* ------------------------------------------------------------------ */
/* What a SoundFont zone tells the voice that plays it: the generator
   amounts of the zone (instrument and preset levels combined), its key
   and velocity ranges and its sample's tuning.                        */

/* Generator operators of a SoundFont zone, by their numbers in the bank. */
enum sf2_gen_oper {
    SF2_GEN_START_OFFSET = 0,
    SF2_GEN_END_OFFSET = 1,
    SF2_GEN_STARTLOOP_OFFSET = 2,
    SF2_GEN_ENDLOOP_OFFSET = 3,
    SF2_GEN_START_COARSE_OFFSET = 4,
    SF2_GEN_MODLFO_TO_PITCH = 5,
    SF2_GEN_VIBLFO_TO_PITCH = 6,
    SF2_GEN_MODENV_TO_PITCH = 7,
    SF2_GEN_FILTER_FC = 8,
    SF2_GEN_FILTER_Q = 9,
    SF2_GEN_MODLFO_TO_FC = 10,
    SF2_GEN_MODENV_TO_FC = 11,
    SF2_GEN_END_COARSE_OFFSET = 12,
    SF2_GEN_MODLFO_TO_VOLUME = 13,
    SF2_GEN_CHORUS_SEND = 15,
    SF2_GEN_REVERB_SEND = 16,
    SF2_GEN_PAN = 17,
    SF2_GEN_MODLFO_DELAY = 21,
    SF2_GEN_MODLFO_FREQ = 22,
    SF2_GEN_VIBLFO_DELAY = 23,
    SF2_GEN_VIBLFO_FREQ = 24,
    SF2_GEN_MODENV_DELAY = 25,
    SF2_GEN_MODENV_ATTACK = 26,
    SF2_GEN_MODENV_HOLD = 27,
    SF2_GEN_MODENV_DECAY = 28,
    SF2_GEN_MODENV_SUSTAIN = 29,
    SF2_GEN_MODENV_RELEASE = 30,
    SF2_GEN_KEY_TO_MODENV_HOLD = 31,
    SF2_GEN_KEY_TO_MODENV_DECAY = 32,
    SF2_GEN_VOLENV_DELAY = 33,
    SF2_GEN_VOLENV_ATTACK = 34,
    SF2_GEN_VOLENV_HOLD = 35,
    SF2_GEN_VOLENV_DECAY = 36,
    SF2_GEN_VOLENV_SUSTAIN = 37,
    SF2_GEN_VOLENV_RELEASE = 38,
    SF2_GEN_KEY_TO_VOLENV_HOLD = 39,
    SF2_GEN_KEY_TO_VOLENV_DECAY = 40,
    SF2_GEN_INSTRUMENT = 41,
    SF2_GEN_KEY_RANGE = 43,
    SF2_GEN_VEL_RANGE = 44,
    SF2_GEN_STARTLOOP_COARSE_OFFSET = 45,
    SF2_GEN_KEYNUM = 46,
    SF2_GEN_VELOCITY = 47,
    SF2_GEN_ATTENUATION = 48,
    SF2_GEN_ENDLOOP_COARSE_OFFSET = 50,
    SF2_GEN_COARSE_TUNE = 51,
    SF2_GEN_FINE_TUNE = 52,
    SF2_GEN_SAMPLE_ID = 53,
    SF2_GEN_SAMPLE_MODES = 54,
    SF2_GEN_SCALE_TUNING = 56,
    SF2_GEN_EXCLUSIVE_CLASS = 57,
    SF2_GEN_ROOT_KEY = 58,
    SF2_GEN_COUNT = 61
};

/* Sample modes: play once, loop for ever, loop while the key is held and
   then play the rest of the sample. */
enum { SF2_MODE_ONCE = 0,
       SF2_MODE_LOOP = 1,
       SF2_MODE_LOOP_HELD = 3 };

/* A modulator of a SoundFont zone: a source (a controller, the velocity,
   the key...) mapped through a curve, times an amount source mapped the
   same way, times the amount, added to a generator while the note plays.
   A source word holds the controller in bits 0-6, bit 7 set for a MIDI
   controller (else one of SF2_SRC_*), bit 8 for a falling direction, bit 9
   for a bipolar range and the curve (SF2_CURVE_*) from bit 10. */
struct ss_sf2_mod {
    uint16_t src;     /* primary source */
    uint16_t amt_src; /* amount source (SF2_SRC_NONE: 1) */
    uint16_t dest;    /* generator moved, below SF2_GEN_COUNT */
    int amount;       /* in the generator's units at full source */
};

/* The sources that are not MIDI controllers, the flags of a source word
   and its curves (from bit 10). */
constexpr int SF2_SRC_NONE = 0;
constexpr int SF2_SRC_VELOCITY = 2;
constexpr int SF2_SRC_KEY = 3;
constexpr int SF2_SRC_KEY_PRESSURE = 10;
constexpr int SF2_SRC_CHANNEL_PRESSURE = 13;
constexpr int SF2_SRC_PITCH_WHEEL = 14;
constexpr int SF2_SRC_WHEEL_RANGE = 16;
constexpr int SF2_SRC_CC = 0x80;
constexpr int SF2_SRC_FALLING = 0x100;
constexpr int SF2_SRC_BIPOLAR = 0x200;
constexpr int SF2_CURVE_LINEAR = 0;
constexpr int SF2_CURVE_CONCAVE = 1;
constexpr int SF2_CURVE_CONVEX = 2;
constexpr int SF2_CURVE_SWITCH = 3;

/* The most modulators a zone plays with, the defaults included (as many
   as FluidSynth gives a voice). */
constexpr int SF2_MAX_MODS = 64;

/* One playable zone: an instrument zone with its instrument's global zone
   as defaults, and, for a preset, the preset zone's amounts added. */
/* Steps of a zone's sample at which the loudest frame from there to its
   end is known. */
constexpr int SF2_PEAK_STEPS = 64;

struct ss_sf2_zone {
    int gen[SF2_GEN_COUNT];        /* combined generator amounts, bank units */
    ss_sf2_mod mods[SF2_MAX_MODS]; /* the default modulators with the bank's combined in */
    int n_mods;
    int key_lo, key_hi; /* keys the zone serves (inclusive) */
    int vel_lo, vel_hi; /* velocities the zone serves (inclusive) */
    int root_key;       /* overriding root key, else the sample's pitch */
    int correction;     /* the sample's pitch correction, cents */
    int sample_rate;    /* the sample's own rate, Hz */
    double peak;        /* the largest magnitude of the sample's frames */
    double loop_peak;   /* ... of the frames a read in its loop reaches */
    double tail_peak;   /* ... of those from its loop to its end */
    /* ... of those from each step of the sample on: peak_from[k] of the
       frames from k x peak_step to its end (peak_step 0: no steps, the
       whole sample's peak stands for every part of it) */
    double peak_from[SF2_PEAK_STEPS];
    int peak_step;
};

/* The amount a generator has when no zone sets it. */
int ss_sf2_gen_default(int oper);

/* Modulators (modulators.cpp). What they read: the note's velocity and
   key and the state of its channel's controllers. */
struct ss_sf2_mod_sources {
    int velocity, key;    /* 0 to 127 */
    int cc[128];          /* MIDI controllers, 0 to 127 */
    int pitch_wheel;      /* 0 to 16383, 8192 centred */
    int wheel_range;      /* pitch-wheel sensitivity, semitones */
    int channel_pressure; /* 0 to 127 */
    int key_pressure;     /* 0 to 127 */
};

/* The General MIDI state of a channel at its start (volume 100,
   expression 127, pan and balance centred, the wheel centred with a range
   of 2, no pressure, every other controller 0), for a note of key and
   velocity. */
void ss_sf2_mod_sources_gm(ss_sf2_mod_sources *s, int key, int velocity);

/* Whether a modulator read from a bank can play: sources the player
   knows (no link, no bank select, data entry, (N)RPN or channel-mode
   controller, no unknown curve, a primary source given) and a generator
   for destination. Others are ignored, as FluidSynth ignores them. */
bool ss_sf2_mod_valid(const ss_sf2_mod *m);

/* Whether two modulators are the same one: sources, destination and amount
   source alike (the amount may differ). */
bool ss_sf2_mod_same(const ss_sf2_mod *a, const ss_sf2_mod *b);

/* The default modulators every zone begins with (velocity to attenuation
   and to the cutoff, pressure and the modulation wheel to vibrato,
   volume, pan, expression, the sends and the pitch wheel), into list;
   *n gets their count. */
void ss_sf2_mods_defaults(ss_sf2_mod *list, int *n);

/* Adds modulator m to list (of *n, at most SF2_MAX_MODS): one that is the
   same as one in the list replaces its amount (an instrument's, add false)
   or adds to it (a preset's, add true); another is appended while there
   is room. */
void ss_sf2_mods_add(ss_sf2_mod *list, int *n, const ss_sf2_mod *m, bool add);

/* A source word's value for sources s through its curve: 0 to 1, or -1 to
   1 when bipolar; the amount source SF2_SRC_NONE gives 1. */
double ss_sf2_mod_source(int word, const ss_sf2_mod_sources *s);

/* One modulator's output for sources s, in its destination's units. */
double ss_sf2_mod_value(const ss_sf2_mod *m, const ss_sf2_mod_sources *s);

/* The modulators of list (n of them) for sources s, summed into out by
   destination (out is cleared first). The mix plays a channel's default
   volume and expression at full level, so those two default modulators
   count from what they give at the defaults (0 there): out[attenuation]
   is the attenuation above the mix's. */
void ss_sf2_mods_eval(const ss_sf2_mod *list, int n, const ss_sf2_mod_sources *s, double out[SF2_GEN_COUNT]);

/* What the default volume and expression modulators attenuate at the
   General MIDI defaults, cB (about 44 cB): the mix's level, below which
   a zone and its modulators cannot boost a voice. */
double ss_sf2_mix_attenuation(void);

/* While set, the frames every voice plays are counted (voice.cpp): the
   render's voice-frames, the measure of the bench's figures per
   voice-frame (ss_gen_count_frames turns the count on and clears it). */
void ss_gen_count_frames(int on);
long long ss_gen_frames_counted(void);
/* ... and of them those the SoundFont voices played four to a vector. */
long long ss_gen_lane_frames_counted(void);
/* ... and the frames of the vectors they were played in, each once: the
   lanes' voice-frames over it are the voices a vector held on average. */
long long ss_gen_vector_frames_counted(void);

/* The render's helper threads (threads.cpp): the stretches of frames the
   render loop mixes between two events, and who mixes them. */

/* Most frames the render loop mixes at once between two events. */
static constexpr int SS_BLOCK_FRAMES = 64;

/* Most frames it mixes at once when helper threads mix the instruments:
   a stretch of blocks, each instrument taking them one after the other. */
static constexpr int SS_CHUNK_FRAMES = 8 * SS_BLOCK_FRAMES;

/* The most stretches a segment of such stretches is planned with: one
   without events or clock ticks (a render ringing out without the clock)
   is planned a piece at a time. */
static constexpr int SS_SEGMENT_STRETCHES = 256;

/* Helper threads for the render (ss_threads of them in all, the main
   thread one of them), started for a song of n_ins instruments; none
   when one thread is wanted or the song has one instrument. */
void ss_workers_start(int n_ins);
/* The threads a render of n_ins instruments uses (the main thread
   among them): the setting, else the machine's processors
   (KVOR_AUTO_THREADS at most), and one helper for every two instruments
   at most. The threads of the render in progress (1 when it has no
   helpers). */
int ss_workers_threads_for(int n_ins);
int ss_workers_threads(void);
void ss_workers_stop(void);
/* The most frames the next stretch may take: SS_CHUNK_FRAMES inside a
   segment, or while the helpers can mix every instrument that plays;
   else SS_BLOCK_FRAMES. */
int ss_workers_stretch_limit(const ss_ins *ins, int n_ins);
/* A segment: the stretches from the current frame up to the next event
   (or clock tick), each of the given frames (SS_CHUNK_FRAMES at most),
   which the helpers may mix ahead while the main thread takes them one
   by one with ss_workers_next. Nothing but the render of those stretches
   may change the instruments meanwhile, and a segment once begun is taken
   to its end through ss_workers_next whatever its stretches' lengths
   (never through ss_workers_mix, while helpers mix its lanes). */
struct ss_gate {
    int stretch; /* the stretch at whose start the events are due */
    int track;   /* the track they are for */
};
void ss_workers_begin(ss_ins *ins, int n_ins, int interp, int stride, const int *stretch_frames, int n_stretches,
                      const ss_gate *gates, int n_gates);
/* Whether a segment may run past events of the tracks' own (notes and
   their settings): every instrument's voices, sounding or to come, read
   waves held whole. Its gates are then the stretches at whose start a
   track has such events: the track's lane stops there until the main
   thread, having added every stretch before, has performed them and calls
   ss_workers_events_done. */
int ss_workers_past_events(const ss_ins *ins, int n_ins);
void ss_workers_events_done(void);
int ss_workers_in_segment(void);
/* The frames of the segment's next stretch (0 outside a segment), and
   that stretch of every instrument added into out, as ss_workers_mix
   would; the segment ends after its last. */
int ss_workers_next_frames(void);
int ss_workers_next(ss_ins *ins, int n_ins, sample_t *out);
/* n frames (up to SS_CHUNK_FRAMES) of the n_ins instruments added into
   out, to the same bits as every block of SS_BLOCK_FRAMES (the last one
   shorter) through ss_ins_block for each instrument in turn; returns the
   frames up to the first block in which none was active for all of it,
   and as many as it was active there. */
int ss_workers_mix(ss_ins *ins, int n_ins, int interp, sample_t *out, int stride, int n);
/* As ss_workers_mix, on the main thread alone, with the frames of each
   instrument k whose stems[k] is not null also left in stems[k] (cleared
   before by the caller, n frames at the stride): the stems of a render. */
int ss_workers_mix_stems(ss_ins *ins, int n_ins, int interp, sample_t *out, sample_t *const *stems, int stride, int n);

/* The song's reverb and chorus (reverb_chorus.cpp), fed by the tracks'
   sends. While they are on, the mixed frames carry two more columns
   after the KVOR_MAX_CHANNELS channels: ss_fx_send_at is the column of
   the reverb send (the chorus send the next), -1 while they are off.
   An instrument adds each of its voices' mono sound times the voice's
   sends there. */
extern int ss_fx_send_at;
/* Turns the units on at an output rate, empty, and the send columns. */
void ss_fx_start(int rate);
/* Off, lines freed, no send columns. */
void ss_fx_reset(void);
bool ss_fx_on(void);
/* The sends of n frames (stride samples each; the output has n_out
   channels) through the units, their returns added to the first two
   channels (to the one of a mono output, as their mean). master is the
   output's volume, by which a return is judged quiet. Returns the frames
   up to the last in which the units still sound (n while they ring on,
   0 when they are off). */
int ss_fx_process(sample_t *frames, int stride, int n_out, int n, double master);

/* Back to the start-of-program state of the engine (note table, pool). */
void ss_engine_reset(void);

#endif /* KVOR_ENGINE_H */
