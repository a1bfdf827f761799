/*
 * Kvorane - the SoundFont voice's stages, inside the engine: the volume
 * and modulation envelopes, the LFOs, the low-pass filter and the shared
 * filters of an instrument, run block by block for the voice kernel (what
 * a zone tells its voice is in engine.h).
 */
#ifndef KVOR_ENGINE_SF2_VOICE_H
#define KVOR_ENGINE_SF2_VOICE_H

#include <cstddef>

#include "engine/engine.h"

/* ------------------------------------------------------------------ */
/* The voice of one zone: its control values change once per block of
   SF2_BLOCK output frames (envelopes, LFOs, pitch, filter cutoff), the gain
   glides linearly across the block, and every frame passes the filter. */

constexpr int SF2_BLOCK = 64;

enum sf2_env_phase {
    SF2_ENV_DELAY,
    SF2_ENV_ATTACK,
    SF2_ENV_HOLD,
    SF2_ENV_DECAY,
    SF2_ENV_SUSTAIN,
    SF2_ENV_RELEASE,
    SF2_ENV_DONE
};

/* An envelope in the bank's sense: value 0 to 1, linear in amplitude in
   the attack and linear in decibels (1 = full, 0 = 96 dB down) after it
   for the volume; times are whole blocks. */
struct ss_sf2_env {
    int phase; /* sf2_env_phase */
    int left;  /* blocks left in the delay, attack or hold */
    double value;
    int delay, attack, hold, decay, release; /* blocks */
    double sustain;                          /* level held after the decay */
};

/* A triangle from 0 rising to +1, down to -1 and back, after its delay. */
struct ss_sf2_lfo {
    double value;
    double step; /* change per block */
    int delay;   /* blocks before it moves */
};

/* The resonant low-pass: a biquad in direct form II. */
struct ss_sf2_filter {
    double b0, b1, b2, a1, a2;
    double z1, z2;
    /* for the voice kernel, which takes a block's frames in pairs (the
       second of a pair from the two before the pair): the frame before z2
       and the last input, after the first frame of a pair */
    double z3, u1;
    double fc; /* cutoff of the coefficients, Hz; 0 none yet */
};

/* What changes from frame to frame, and the block's values the frames
   use: the voice kernel keeps a copy of it in registers through a block. */
struct ss_sf2_run {
    ss_sf2_filter filter;
    double gain;      /* the gain of the frame to come */
    double gain0;     /* the gain of the block's first frame */
    double gain_step; /* its change per frame in this block: frame i of the
                         block has gain0 + i gain_step in the voice kernel */
    double pitch_mul; /* this block's pitch modulation, a factor */
    int block_left;   /* frames left in this block */
    int looped;       /* the cursor has come back from the loop's end */
};

/* A low-pass shared by the voices of one instrument whose filters are the
   same and never move (no LFO or envelope on the cutoff): the filter is
   linear, so the sum of their frames (each with its gain and pan) through
   one filter per channel is the sum of their filtered frames, for the
   work of one filter. The voices add their frames of a stretch into
   frames; the instrument then filters them into its channels. */
constexpr int SF2_BUS_FRAMES = 64;
struct ss_sf2_bus {
    double b0, b1, b2, a1, a2; /* the voices' coefficients */
    double z1[2], z2[2];       /* the state of each channel */
    int voices;                /* voices that play through it */
    int fed;                   /* frames of this stretch its voices played */
    double frames[SF2_BUS_FRAMES * 2];
};

/* The track's controllers as a voice last read them, as a receiver of the
   track's MIDI messages holds them: 7-bit controllers, the 14-bit wheel, a
   range in semitones, and the tunings. */
struct ss_sf2_ctl_read {
    int modulation, volume, pan, expression, pedal, reverb, chorus, pressure;
    int wheel, range;
    double fine, coarse;
};

/* Blocks of a voice's past input kept for what its filter still rings
   with. */
constexpr int SF2_HEARD_BLOCKS = 64;

struct alignas(64) ss_sf2_voice {
    const ss_sf2_zone *zone;
    ss_sf2_bus *bus; /* the instrument's shared filter it plays through, or null */
    ss_sf2_env vol, mod;
    ss_sf2_lfo modlfo, viblfo;
    ss_sf2_run run;
    /* the zone's generators with its modulators' outputs at the note's
       start, for what each block reads */
    double fc_gen;                     /* the cutoff, absolute cents */
    double modlfo_pitch, viblfo_pitch; /* the LFOs' pitch depths, cents */
    double modenv_pitch;               /* the modulation envelope's, cents */
    double modlfo_fc, modenv_fc;       /* their cutoff depths, cents */
    double modlfo_vol;                 /* the modulation LFO's depth, cB */
    double coarse_tune, fine_tune;     /* semitones, cents */
    double q;                          /* the filter's quality factor */
    double q_gain;                     /* the filter's passband scale */
    double atten_cb;                   /* the zone's and its modulators' attenuation above the mix's, cB */
    double atten_gain;                 /* the same as a gain */
    double atten_loudest;              /* the gain of the least attenuation its track's volume and
                                          expression may still give it (they may rise again): what
                                          decides that it can no longer be heard */
    double fc_ac;                      /* the cutoff of the filter's coefficients, absolute cents */
    double gain_scale;                 /* linear gain of a note louder than full velocity */
    double pan_l, pan_r;               /* gains of the left and right channels */
    double pan_next_l, pan_next_r;     /* the same as the track's controllers last gave them: taken
                                          at the start of the voice's next block */
    double reach;                      /* the most the voice's output can be at full envelope, per unit of sample */
    double reach_centre;               /* the same before the pan */
    double tune_cents;                 /* the track's bend and tuning through the modulators, cents */
    double peak;                       /* the loudest frame the voice may still read */
    double reads_from;                 /* the first frame its reads may still reach, set by the voice
                                          kernel before a block (negative: its peak is given) */
    /* What its filter still rings with: the loudest its input may have
       been (its envelope's gain without the LFO, times the loudest frame
       it could read from there on) in each of its last blocks, the newest
       at heard[heard_at], and how many of them the filter's ringing
       still reaches (0: more than are kept, the quiet voice is ended by
       its input alone); heard_kept counts the blocks kept in a row */
    double heard[SF2_HEARD_BLOCKS];
    int heard_at;
    int heard_kept;
    int memory_blocks;
    int key;            /* the key for the key-scaled times */
    int vel;            /* the velocity its modulators read */
    int ctl_serial;     /* the count of its track's controllers it last read */
    int ctl_read_valid; /* ctl_read holds what it read */
    ss_sf2_ctl_read ctl_read;
    int exclusive; /* exclusive class, 0 none */
    int released;
    int blocks;          /* blocks begun */
    int release_pending; /* the note ended before the shortest note's length */
    /* the sends: the zone's reverb and chorus generators with its
       modulators at the channel's defaults (0.1 %) and the levels last
       worked out for the track's send controllers (the velocity its
       modulators read is vel above) */
    double send_gen[2];
    double send_cc[2];
    double send[2];
};

/* The gain from a voice's output to the 16-bit output (its instrument's
   channel volumes and the master volume, the largest of them), set by the
   instrument before its voices play; negative when effect chains follow,
   which may raise a quiet voice, and when the output is brought to a
   loudness or a peak (-n), which may raise the whole mix. A voice past its
   attack whose output can no longer reach half a step of the 16-bit output
   ends. */
extern thread_local double ss_sf2_audible;

/* The loudest frame of zone z's sample at pos or after it (the whole
   sample's peak where the zone has no steps). */
double ss_sf2_peak_from(const ss_sf2_zone *z, double pos);

/* The controllers of the track whose voices play now, set by the
   instrument before its voices play; null when the track has moved none
   (its voices keep what they read at their start). Each block of a voice
   whose track's controllers changed evaluates its modulators again from
   them: volume, expression, pan, the wheel and its range, modulation,
   pressure and the tunings. */
extern thread_local const ss_ctl *ss_sf2_controls;
/* The frame of the instrument's stretch at which the voice's next block
   begins, set by the voice kernel before it asks for the block: the
   controllers are read there, however the instrument's frames are cut. */
extern thread_local int ss_sf2_controls_frame;

/* The bank's concave and convex curves over 0..127 (modulators.cpp): 0 to
   1, tabled at whole steps and read linearly between them. */
double ss_sf2_concave(double x);
double ss_sf2_convex(double x);

/* The frame step of zone z played at key through an output of rate
   frames per second: its tuning (root key, scale tuning, coarse and fine
   tune, the sample's correction) and the sample's rate. */
double ss_sf2_increment(const ss_sf2_zone *z, int key, int rate);

/* The same for voice v, whose modulators move its coarse and fine tune. */
double ss_sf2_voice_increment(const ss_sf2_voice *v, int key, int rate);

/* Starts the voice of zone z for key and velocity. attack_ms and
   release_ms, when not negative, replace the bank's volume attack and
   release (a track's own settings). The first block starts with the first
   frame. */
void ss_sf2_voice_start(ss_sf2_voice *v, const ss_sf2_zone *z, int key, int vel, double gain_scale, int rate,
                        double attack_ms, double release_ms);

/* The control values of the next block: envelopes and LFOs one block on,
   gain target, pitch factor and filter. */
void ss_sf2_voice_block(ss_sf2_voice *v, int rate);

/* The voice's reverb and chorus sends (0 to 1, into out[0] and out[1])
   for the track's send controllers at cc[0] and cc[1] (0 to 127): the
   zone's generators plus what its modulators give for the controllers,
   as FluidSynth sums them. */
void ss_sf2_voice_sends(ss_sf2_voice *v, const double cc[2], double out[2]);

/* The note's end: both envelopes to their release. */
void ss_sf2_voice_release(ss_sf2_voice *v);

/* The note's end as the score gives it: a note shorter than 10 ms is held
   to 10 ms, as FluidSynth holds it (its release starts at the first block
   that begins 10 ms or more after the note began). */
void ss_sf2_voice_note_off(ss_sf2_voice *v, int rate);

/* Another note of the same exclusive class: a quick release. */
void ss_sf2_voice_choke(ss_sf2_voice *v, int rate);

/* All sound off: a release of about SS_CTL_CUT_MS from where it stands. */
void ss_sf2_voice_cut(ss_sf2_voice *v, int rate);

/* True once the volume envelope has ended: the voice is silent. */
static inline bool ss_sf2_voice_done(const ss_sf2_voice *v)
{
    return v->vol.phase == SF2_ENV_DONE;
}

/* One frame of a block: x scaled by the gliding gain, through the
   low-pass. */
static inline __attribute__((always_inline)) double ss_sf2_run_frame(ss_sf2_run *r, double x)
{
    ss_sf2_filter *f = &r->filter;
    r->block_left--;
    double xg = x * r->gain;
    r->gain += r->gain_step;
    /* the older state first: only one product waits for the last frame */
    double w = (xg - f->a2 * f->z2) - f->a1 * f->z1;
    double y = f->b0 * w + f->b1 * f->z1 + f->b2 * f->z2;
    /* the state the voice kernel's pairs read, should the voice go there */
    f->z3 = f->z2;
    f->u1 = xg;
    f->z2 = f->z1;
    f->z1 = w;
    return y;
}

/* One frame through the voice, the block's control values refreshed first
   when a block begins. */
static inline double ss_sf2_voice_frame(ss_sf2_voice *v, double x, int rate)
{
    if (v->run.block_left == 0)
        ss_sf2_voice_block(v, rate);
    return ss_sf2_run_frame(&v->run, x);
}

/* ------------------------------------------------------------------ */
/* SoundFont voices in the engine                                      */

/* The stages of every voice of the pool: one per voice, made with it. */
void ss_sf2_voices_init(size_t n);

/* Gives voice g, just started by instrument i on a SoundFont layer at
   freq Hz with the note volume vol, its stages: the note's velocity, the
   zone's tuning and envelopes, the track's own attack and release when it
   set them; a voice whose filter never moves, on an instrument of two
   channels, plays through the instrument's shared filter for it. */
void ss_sf2_gen_start(ss_gen *g, ss_ins *i, double freq, double vol);

/* The voice plays through its own filter from now on (it ends, or its
   instrument goes). */
void ss_sf2_bus_leave(ss_sf2_voice *v);

/* Filters the frames the voices of instrument i added to its shared
   filters in the last n frames into buf (frame f at buf + f * stride, the
   instrument's n_channels channels, channel c scaled by gain[c]; the left
   channel's filter feeds the even channels, the right one's the odd):
   the frames in which one of its voices played. One whose voices ended in
   the stretch forgets its state, as the filter of a voice that ends. */
void ss_sf2_bus_drain(ss_ins *i, int n_channels, double *buf, int stride, int n, const double gain[]);

/* Frees the shared filters of instrument i. */
void ss_sf2_buses_free(ss_ins *i);

/* Before a voice of zone z starts for note_id: the quick release of the
   instrument's voices of the same exclusive class started by other notes. */
void ss_sf2_choke_class(ss_ins *i, const ss_sf2_zone *z, int note_id);

#endif /* KVOR_ENGINE_SF2_VOICE_H */
