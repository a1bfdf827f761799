/*
 * Kvorane - the synthesis engine: waves with paging and interpolated
 * reads, generators (the voices), instruments and effect chains.
 */
#ifndef KVOR_SYNTH_H
#define KVOR_SYNTH_H

#include "kvor.h"
#include "input/decode.h"

struct ss_gen;
struct ss_eff;

/* A piece of sampled sound, held whole or paged from its WAV file.
   Positions and sizes are in frames of the wave. */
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
};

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
};

/* Milliseconds of release a voice starts with, and an instrument has
   until a sustain directive sets its own. */
constexpr double SS_DEFAULT_SUSTAIN = 50.0;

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
void ss_free_wave(ss_wave *w);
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

#endif /* KVOR_SYNTH_H */
