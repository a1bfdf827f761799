/*
 * Kvorane - the SoundFont voice: what a zone's generators mean for the note
 * that plays it (tuning, velocity, attenuation, pan), its envelopes, LFOs
 * and resonant low-pass run block by block, and the filters voices share.
 */
#include "base/base.h"
#include "engine/sf2_voice.h"
#include "engine/engine.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

thread_local double ss_sf2_audible = -1.0;
thread_local const ss_ctl *ss_sf2_controls = nullptr;
thread_local int ss_sf2_controls_frame = 0;

/* The most a voice may still give in any frame once it ends: half a step
   of the 16-bit output. */
static const double SF2_AUDIBLE_FLOOR = 0.5 / 32768.0;
/* The ringing of its filter left out of what it still gives: what input
   older than the voice's kept blocks may add to a frame, per unit of that
   input, at most. */
static const double SF2_MEMORY_TAIL = 1.0 / (1 << 24);

/* Timecents of the shortest envelope and LFO times (about a millisecond). */
static constexpr int SF2_TC_MIN = -12000;

int ss_sf2_gen_default(int oper)
{
    switch (oper) {
    case SF2_GEN_FILTER_FC:
        return 13500; /* absolute cents: about 20 kHz, open */
    case SF2_GEN_MODLFO_DELAY:
    case SF2_GEN_VIBLFO_DELAY:
    case SF2_GEN_MODENV_DELAY:
    case SF2_GEN_MODENV_ATTACK:
    case SF2_GEN_MODENV_HOLD:
    case SF2_GEN_MODENV_DECAY:
    case SF2_GEN_MODENV_RELEASE:
    case SF2_GEN_VOLENV_DELAY:
    case SF2_GEN_VOLENV_ATTACK:
    case SF2_GEN_VOLENV_HOLD:
    case SF2_GEN_VOLENV_DECAY:
    case SF2_GEN_VOLENV_RELEASE:
        return SF2_TC_MIN;
    case SF2_GEN_KEYNUM:
    case SF2_GEN_VELOCITY:
    case SF2_GEN_ROOT_KEY:
        return -1; /* not given */
    case SF2_GEN_SCALE_TUNING:
        return 100; /* cents per key: equal temperament */
    default:
        return 0;
    }
}

/* ------------------------------------------------------------------ */
/* Units of the bank                                                    */

/* Seconds of a time in timecents. */
static double tc_seconds(double tc)
{
    return pow(2.0, tc / 1200.0);
}

/* Hertz of a frequency in absolute cents (0 is 8.176 Hz). Positive values
   count in whole cents, as FluidSynth's table does. */
static double ac_hz(double ac)
{
    if (ac > 0)
        ac = floor(ac);
    return 8.175798915643707 * exp2(ac / 1200.0);
}

static double clampd(double v, double lo, double hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

/* Blocks of a time in timecents at rate: the whole blocks it covers
   (truncated) or the nearest number of them (rounded). */
static int tc_blocks(double tc, int rate, bool rounded)
{
    double b = rate * tc_seconds(tc) / SF2_BLOCK;
    return (int)(rounded ? floor(b + 0.5) : floor(b));
}

int ss_sf2_velocity(double vol, double *gain)
{
    *gain = vol > 1.0 ? vol : 1.0;
    if (!(vol == vol) || vol <= 0.0)
        return 1;
    if (vol >= 1.0)
        return 127;
    int v = (int)floor(127.0 * vol + 0.5);
    return v < 1 ? 1 : (v > 127 ? 127 : v);
}

/* ------------------------------------------------------------------ */
/* Pitch                                                               */

/* The frame step of zone z at key with its coarse and fine tune. */
static double increment(const ss_sf2_zone *z, int key, int rate, double coarse, double fine)
{
    const int *g = z->gen;
    int k = g[SF2_GEN_KEYNUM] >= 0 ? g[SF2_GEN_KEYNUM] : key;
    double scale = g[SF2_GEN_SCALE_TUNING];
    /* the correction is scaled with the keys, as FluidSynth does */
    double cents = scale * (k - z->root_key) + scale / 100.0 * z->correction + 100.0 * coarse + fine;
    if (rate <= 0)
        return 0.0;
    return pow(2.0, cents / 1200.0) * z->sample_rate / rate;
}

double ss_sf2_increment(const ss_sf2_zone *z, int key, int rate)
{
    return increment(z, key, rate, z->gen[SF2_GEN_COARSE_TUNE], z->gen[SF2_GEN_FINE_TUNE]);
}

double ss_sf2_voice_increment(const ss_sf2_voice *v, int key, int rate)
{
    return increment(v->zone, key, rate, v->coarse_tune, v->fine_tune);
}

/* ------------------------------------------------------------------ */
/* Envelopes                                                           */

/* Sets an envelope's times from the zone's generators, first of gen the
   delay of the six (delay, attack, hold, decay, sustain, release) and key
   scaling of hold and decay; release_min the shortest release. */
static void env_init(ss_sf2_env *e, const double *g, int first, double key_hold, double key_decay, int key, int rate,
                     double release_min)
{
    double delay = clampd(g[first], -12000, 5000);
    double attack = clampd(g[first + 1], -12000, 8000);
    double hold = g[first + 2] + key_hold * (60 - key);
    double decay = clampd(g[first + 3] + key_decay * (60 - key), -12000, 8000);
    double release = clampd(g[first + 5], release_min, 8000);

    e->delay = tc_blocks(delay, rate, false);
    e->attack = 1 + tc_blocks(attack, rate, false);
    e->hold = g[first + 2] <= -32768 ? 0 : tc_blocks(clampd(hold, -12000, 5000), rate, true);
    e->decay = tc_blocks(decay, rate, true);
    e->release = 1 + tc_blocks(release, rate, false);
    /* sustain: the volume's in cB below full (FluidSynth takes 1000 as
       silence), the modulation's in 0.1 % below full */
    e->sustain = clampd(1.0 - g[first + 4] / 1000.0, 0.0, 1.0);
    e->phase = SF2_ENV_DELAY;
    e->left = e->delay;
    e->value = 0.0;
}

/* What is left of an envelope's value after a whole number of steps that
   should reach a level: the rounding of the steps, not a level. */
static const double SF2_ENV_EPSILON = 1e-9;

/* One block of an envelope. */
static void env_step(ss_sf2_env *e)
{
    for (;;) {
        switch (e->phase) {
        case SF2_ENV_DELAY:
            if (e->left > 0) {
                e->left--;
                e->value = 0.0;
                return;
            }
            e->phase = SF2_ENV_ATTACK;
            e->left = e->attack;
            continue;
        case SF2_ENV_ATTACK:
            if (e->left > 0) {
                e->left--;
                e->value = e->left == 0 ? 1.0 : e->value + 1.0 / e->attack;
                if (e->value > 1.0)
                    e->value = 1.0;
                if (e->left == 0) {
                    e->phase = SF2_ENV_HOLD;
                    e->left = e->hold;
                }
                return;
            }
            e->phase = SF2_ENV_HOLD;
            e->left = e->hold;
            continue;
        case SF2_ENV_HOLD:
            if (e->left > 0) {
                e->left--;
                e->value = 1.0;
                return;
            }
            e->phase = SF2_ENV_DECAY;
            continue;
        case SF2_ENV_DECAY:
            e->value -= e->decay > 0 ? 1.0 / e->decay : 1.0;
            if (e->value <= e->sustain + SF2_ENV_EPSILON) {
                e->value = e->sustain;
                e->phase = e->sustain > 0.0 ? SF2_ENV_SUSTAIN : SF2_ENV_DONE;
            }
            return;
        case SF2_ENV_SUSTAIN:
            e->value = e->sustain;
            return;
        case SF2_ENV_RELEASE:
            e->value -= 1.0 / e->release;
            if (e->value <= SF2_ENV_EPSILON) {
                e->value = 0.0;
                e->phase = SF2_ENV_DONE;
            }
            return;
        default:
            e->value = 0.0;
            return;
        }
    }
}

/* The volume envelope's gain: the attack linear in amplitude, the other
   phases linear in decibels over 96 dB. */
static double vol_env_gain(const ss_sf2_env *e, double lfo_cb)
{
    if (e->phase == SF2_ENV_ATTACK || (e->phase == SF2_ENV_HOLD && e->value < 1.0)) {
        double g = e->value * exp(lfo_cb * (M_LN10 / 200.0));
        return g > 1.0 ? 1.0 : g;
    }
    if (e->phase == SF2_ENV_DELAY || e->phase == SF2_ENV_DONE)
        return 0.0;
    double cb = 960.0 * (1.0 - e->value) - lfo_cb;
    if (cb < 0.0)
        cb = 0.0;
    return exp(cb * (-M_LN10 / 200.0));
}

/* The modulation envelope's output: convex in the attack, linear after. */
static double mod_env_out(const ss_sf2_env *e)
{
    if (e->phase == SF2_ENV_ATTACK)
        return ss_sf2_convex(127.0 * e->value);
    return e->value;
}

/* Turns an envelope to its release from where it stands. An envelope
   still in its delay has not sounded: it ends. The attack's linear level
   becomes the decibel level of the same loudness, so the release starts
   from what is heard. */
static void env_release(ss_sf2_env *e, bool volume)
{
    if (e->phase == SF2_ENV_DONE)
        return;
    if (e->phase == SF2_ENV_DELAY) {
        e->phase = SF2_ENV_DONE;
        e->value = 0.0;
        return;
    }
    if (e->phase == SF2_ENV_ATTACK) {
        if (volume)
            e->value = e->value > 0.0 ? clampd(1.0 + log10(e->value) / 4.8, 0.0, 1.0) : 0.0;
        else
            e->value = ss_sf2_convex(127.0 * e->value);
    }
    e->phase = SF2_ENV_RELEASE;
}

/* ------------------------------------------------------------------ */
/* LFOs and filter                                                     */

static void lfo_init(ss_sf2_lfo *l, double delay_tc, double freq_ac, int rate)
{
    double delay = rate * tc_seconds(clampd(delay_tc, -12000, 5000));
    double f = ac_hz(clampd(freq_ac, -16000, 4500));
    /* it moves from the first block that starts at or after its delay */
    l->delay = (int)ceil(floor(delay) / SF2_BLOCK);
    l->step = 4.0 * SF2_BLOCK * f / rate;
    l->value = 0.0;
}

static void lfo_step(ss_sf2_lfo *l)
{
    if (l->delay > 0) {
        l->delay--;
        return;
    }
    l->value += l->step;
    if (l->value > 1.0) {
        l->value = 2.0 - l->value;
        l->step = -l->step;
    }
    else if (l->value < -1.0) {
        l->value = -2.0 - l->value;
        l->step = -l->step;
    }
}

/* Low-pass coefficients for cutoff fc (Hz) at rate with quality q. */
static void filter_set(ss_sf2_filter *f, double fc, double q, double q_gain, int rate)
{
    double w = 2.0 * M_PI * fc / rate;
    double cw = cos(w);
    double alpha = sin(w) / (2.0 * q);
    double a0 = 1.0 + alpha;
    f->b1 = q_gain * (1.0 - cw) / a0;
    f->b0 = f->b2 = f->b1 / 2.0;
    f->a1 = -2.0 * cw / a0;
    f->a2 = (1.0 - alpha) / a0;
    f->fc = fc;
}

/* Frames of input after which the filter's impulse response, summed in
   magnitude from there on, stays below SF2_MEMORY_TAIL: the coefficients
   of f have poles r e^(+-i t) (complex for every quality factor the voice
   gives, 0.707 and up), the response of 1 / A(z) at k is r^k sin((k+1) t)
   / sin t, so |h(k)| <= (|b0| + |b1| / r + |b2| / r^2) r^k / sin t and
   the sum from m on <= that factor r^m / (1 - r). Negative when the
   bound says nothing (poles on the real axis or at the unit circle). */
static double filter_memory(const ss_sf2_filter *f)
{
    double r2 = f->a2;
    if (!(r2 > 0.0 && r2 < 1.0))
        return -1.0;
    double r = sqrt(r2);
    double ct = -f->a1 / (2.0 * r);
    double st = 1.0 - ct * ct;
    if (!(st > 1e-12))
        return -1.0;
    st = sqrt(st);
    double a = (fabs(f->b0) + fabs(f->b1) / r + fabs(f->b2) / r2) / st;
    /* a r^m / (1 - r) <= tail */
    double m = log(SF2_MEMORY_TAIL * (1.0 - r) / a) / log(r);
    return m > 0.0 ? ceil(m) : 0.0;
}

double ss_sf2_peak_from(const ss_sf2_zone *z, double pos)
{
    if (z->peak_step <= 0 || !(pos == pos))
        return z->peak;
    /* (truncated: the step at or before pos) */
    double s = pos / z->peak_step;
    int k = s < 1.0 ? 0 : (s >= SF2_PEAK_STEPS - 1 ? SF2_PEAK_STEPS - 1 : (int)s);
    return z->peak_from[k];
}

/* ------------------------------------------------------------------ */
/* The voice                                                           */

/* Timecents of the quick release of a choked voice. */
static const int SF2_CHOKE_TC = -200;
/* The shortest volume release FluidSynth gives, timecents. */
static const int SF2_VOL_RELEASE_MIN = -7200;

/* Whole blocks of a time in milliseconds, held to what the envelope can
   count (a score may ask for any time). */
static int ms_blocks(double ms, int rate)
{
    double b = floor(ms / 1000.0 * rate / SF2_BLOCK);
    return (int)clampd(b == b ? b : 0.0, 0.0, 1e9);
}

/* The filter's coefficients for the cutoff fc_ac (absolute cents): a
   cutoff that does not move keeps them, as does one that moves less than
   0.01 Hz. */
static void voice_filter(ss_sf2_voice *v, double fc_ac, int rate)
{
    if (v->run.filter.fc != 0.0 && fc_ac == v->fc_ac)
        return;
    v->fc_ac = fc_ac;
    double fc = clampd(ac_hz(clampd(fc_ac, 1500, 13500)), 5.0, 0.45 * rate);
    if (v->run.filter.fc == 0.0 || fabs(fc - v->run.filter.fc) > 0.01)
        filter_set(&v->run.filter, fc, v->q, v->q_gain, rate);
}

/* Equal-power pan, 0.1 % units from -500 (left) to 500 (right). */
static void pan_gains(double pan, double *l, double *r)
{
    int p = (int)clampd(pan, -500, 500);
    *l = p >= 500 ? 0.0 : sin((500 - p) * M_PI / 2002.0);
    *r = p <= -500 ? 0.0 : sin((500 + p) * M_PI / 2002.0);
    if (p <= -500)
        *l = 1.0;
    if (p >= 500)
        *r = 1.0;
}

/* A controller's value as a 7-bit message holds it: set at once, the
   nearest; while it ramps, the last whole value the ramp has reached (a
   receiver of the track's MIDI series takes each step as the line gets
   to it). */
static int ctl_7bit(const ss_ctl *c, int k, int f)
{
    if (c->left[k] <= 0)
        return (int)clampd(floor(c->value[k] + 0.5), 0, 127);
    double v = ss_ctl_value_at(c, k, f);
    double q = c->step[k] > 0.0 ? floor(v + 1e-9) : (c->step[k] < 0.0 ? ceil(v - 1e-9) : floor(v + 0.5));
    return (int)clampd(q, 0, 127);
}

/* The track's controllers f frames into the stretch, as a receiver of
   the track's MIDI messages holds them. */
static ss_sf2_ctl_read ctl_read(const ss_ctl *c, int f)
{
    ss_sf2_ctl_read r;
    r.modulation = ctl_7bit(c, SONG_CTL_MODULATION, f);
    r.volume = ctl_7bit(c, SONG_CTL_VOLUME, f);
    r.pan = ctl_7bit(c, SONG_CTL_PAN, f);
    r.expression = ctl_7bit(c, SONG_CTL_EXPRESSION, f);
    r.pedal = ctl_7bit(c, SONG_CTL_PEDAL, f);
    r.reverb = ctl_7bit(c, SONG_CTL_REVERB_SEND, f);
    r.chorus = ctl_7bit(c, SONG_CTL_CHORUS_SEND, f);
    r.pressure = ctl_7bit(c, SONG_CTL_PRESSURE, f);
    double wheel = 8192.0 + 8192.0 * ss_ctl_value_at(c, SONG_CTL_BEND, f);
    r.wheel = (int)clampd(floor(wheel + 0.5), 0, 16383);
    r.range = (int)clampd(floor(ss_ctl_value_at(c, SONG_CTL_BEND_RANGE, f) + 0.5), 0, 127);
    r.fine = ss_ctl_value_at(c, SONG_CTL_FINE_TUNE, f);
    r.coarse = ss_ctl_value_at(c, SONG_CTL_COARSE_TUNE, f);
    return r;
}

static bool same_read(const ss_sf2_ctl_read &a, const ss_sf2_ctl_read &b)
{
    return a.modulation == b.modulation && a.volume == b.volume && a.pan == b.pan && a.expression == b.expression &&
           a.pedal == b.pedal && a.reverb == b.reverb && a.chorus == b.chorus && a.pressure == b.pressure &&
           a.wheel == b.wheel && a.range == b.range && a.fine == b.fine && a.coarse == b.coarse;
}

/* The modulators' sources of a note of key and velocity on a channel
   whose controllers read r. */
static void ctl_sources(ss_sf2_mod_sources *s, const ss_sf2_ctl_read &r, int key, int vel)
{
    ss_sf2_mod_sources_gm(s, key, vel);
    s->cc[1] = r.modulation;
    s->cc[7] = r.volume;
    s->cc[10] = r.pan;
    s->cc[11] = r.expression;
    s->cc[64] = r.pedal;
    s->cc[91] = r.reverb;
    s->cc[93] = r.chorus;
    s->channel_pressure = r.pressure;
    s->pitch_wheel = r.wheel;
    s->wheel_range = r.range;
}

/* The voice's modulated generators again, for its track's controllers
   f frames into the stretch: attenuation (volume and expression in it,
   held to 1440 cB), pan, the LFOs' pitch depths (the wheel and pressure to
   the vibrato) and the tuning (the pitch wheel, the track's fine and
   coarse tune) as a pitch change against the note's start. The filter
   keeps its start. Nothing is evaluated again while the controllers read
   the same (a ramp moves a 7-bit controller a step in many blocks). */
static void voice_controls(ss_sf2_voice *v, const ss_ctl *c, int f)
{
    v->ctl_serial = c->serial;
    ss_sf2_ctl_read r = ctl_read(c, f);
    if (v->ctl_read_valid && same_read(r, v->ctl_read))
        return;
    v->ctl_read = r;
    v->ctl_read_valid = 1;

    const ss_sf2_zone *z = v->zone;
    const int *zg = z->gen;
    ss_sf2_mod_sources src;
    ctl_sources(&src, r, v->key, v->vel);
    double mod[SF2_GEN_COUNT];
    ss_sf2_mods_eval(z->mods, z->n_mods, &src, mod);

    double mix = ss_sf2_mix_attenuation();
    v->atten_cb = clampd(0.4 * zg[SF2_GEN_ATTENUATION] + mod[SF2_GEN_ATTENUATION], -mix, 1440.0 - mix);
    v->atten_gain = pow(10.0, -v->atten_cb / 200.0);
    /* the same with volume and expression at their top */
    src.cc[7] = src.cc[11] = 127;
    double top[SF2_GEN_COUNT];
    ss_sf2_mods_eval(z->mods, z->n_mods, &src, top);
    double least = clampd(0.4 * zg[SF2_GEN_ATTENUATION] + top[SF2_GEN_ATTENUATION], -mix, 1440.0 - mix);
    v->atten_loudest = pow(10.0, -least / 200.0);
    pan_gains(zg[SF2_GEN_PAN] + mod[SF2_GEN_PAN], &v->pan_next_l, &v->pan_next_r);
    v->reach = v->reach_centre * fmax(fmax(v->pan_l, v->pan_r), fmax(v->pan_next_l, v->pan_next_r));
    v->modlfo_pitch = clampd(zg[SF2_GEN_MODLFO_TO_PITCH] + mod[SF2_GEN_MODLFO_TO_PITCH], -12000, 12000);
    v->viblfo_pitch = clampd(zg[SF2_GEN_VIBLFO_TO_PITCH] + mod[SF2_GEN_VIBLFO_TO_PITCH], -12000, 12000);
    double now = 100.0 * (zg[SF2_GEN_COARSE_TUNE] + mod[SF2_GEN_COARSE_TUNE]) + zg[SF2_GEN_FINE_TUNE] + mod[SF2_GEN_FINE_TUNE];
    double start = 100.0 * v->coarse_tune + v->fine_tune;
    v->tune_cents = now - start + r.fine + 100.0 * r.coarse;
}

/* How long the filter of voice v rings, at the lowest and the highest
   cutoff it may take and at a quarter of the rate between them (its
   poles are nearest the unit circle at the ends of the range): the blocks
   of input it must still hear, one more for the gain's glide into the
   oldest and one for the block now; 0 when more than are kept. */
static int voice_memory_blocks(const ss_sf2_voice *v, int rate)
{
    double fc_lo = ac_hz(clampd(v->fc_gen - fabs(v->modlfo_fc) + fmin(0.0, v->modenv_fc), 1500, 13500));
    double fc_top = ac_hz(clampd(v->fc_gen + fabs(v->modlfo_fc) + fmax(0.0, v->modenv_fc), 1500, 13500));
    fc_lo = clampd(fc_lo, 5.0, 0.45 * rate);
    fc_top = clampd(fc_top, 5.0, 0.45 * rate);
    double at[3] = {fc_lo, fc_top, clampd(0.25 * rate, fc_lo, fc_top)};
    double frames = 0.0;
    for (double fc : at) {
        ss_sf2_filter f{};
        filter_set(&f, fc, v->q, v->q_gain, rate);
        double m = filter_memory(&f);
        frames = m < 0.0 ? 1e9 : fmax(frames, m);
    }
    double blocks = ceil(frames / SF2_BLOCK) + 2;
    return blocks <= SF2_HEARD_BLOCKS ? (int)blocks : 0;
}

void ss_sf2_voice_start(ss_sf2_voice *v, const ss_sf2_zone *z, int key, int vel, double gain_scale, int rate,
                        double attack_ms, double release_ms)
{
    const int *zg = z->gen;
    int k = zg[SF2_GEN_KEYNUM] >= 0 ? zg[SF2_GEN_KEYNUM] : key;
    int vv = zg[SF2_GEN_VELOCITY] > 0 ? zg[SF2_GEN_VELOCITY] : vel;
    if (vv < 1)
        vv = 1;
    if (vv > 127)
        vv = 127;
    v->zone = z;
    v->bus = nullptr;
    v->key = k;
    v->vel = vv;
    v->ctl_serial = -1;
    v->ctl_read_valid = 0;
    v->tune_cents = 0.0;

    /* The zone's generators moved by its modulators, for the note's
       velocity and key on a channel at its General MIDI defaults. */
    ss_sf2_mod_sources src;
    ss_sf2_mod_sources_gm(&src, k, vv);
    double mod[SF2_GEN_COUNT];
    ss_sf2_mods_eval(z->mods, z->n_mods, &src, mod);
    double g[SF2_GEN_COUNT];
    for (int n = 0; n < SF2_GEN_COUNT; n++)
        g[n] = zg[n] + mod[n];

    env_init(&v->vol, g, SF2_GEN_VOLENV_DELAY, g[SF2_GEN_KEY_TO_VOLENV_HOLD], g[SF2_GEN_KEY_TO_VOLENV_DECAY], k, rate,
             SF2_VOL_RELEASE_MIN);
    /* a track's own attack and release, in whole blocks as the bank's */
    if (attack_ms >= 0.0)
        v->vol.attack = 1 + ms_blocks(attack_ms, rate);
    if (release_ms >= 0.0)
        v->vol.release = 1 + ms_blocks(release_ms, rate);
    env_init(&v->mod, g, SF2_GEN_MODENV_DELAY, g[SF2_GEN_KEY_TO_MODENV_HOLD], g[SF2_GEN_KEY_TO_MODENV_DECAY], k, rate,
             -12000);
    lfo_init(&v->modlfo, g[SF2_GEN_MODLFO_DELAY], g[SF2_GEN_MODLFO_FREQ], rate);
    lfo_init(&v->viblfo, g[SF2_GEN_VIBLFO_DELAY], g[SF2_GEN_VIBLFO_FREQ], rate);

    v->fc_gen = g[SF2_GEN_FILTER_FC];
    v->modlfo_pitch = clampd(g[SF2_GEN_MODLFO_TO_PITCH], -12000, 12000);
    v->viblfo_pitch = clampd(g[SF2_GEN_VIBLFO_TO_PITCH], -12000, 12000);
    v->modenv_pitch = clampd(g[SF2_GEN_MODENV_TO_PITCH], -12000, 12000);
    v->modlfo_fc = clampd(g[SF2_GEN_MODLFO_TO_FC], -12000, 12000);
    v->modenv_fc = clampd(g[SF2_GEN_MODENV_TO_FC], -12000, 12000);
    v->modlfo_vol = clampd(g[SF2_GEN_MODLFO_TO_VOLUME], -960, 960);
    v->coarse_tune = g[SF2_GEN_COARSE_TUNE];
    v->fine_tune = g[SF2_GEN_FINE_TUNE];

    /* The bank's attenuation counts 0.4 of its centibels, as FluidSynth's
       does; the modulators' (the velocity's) in full. The sum is held to
       0..1440 cB with the channel's volume and expression in it: what
       is left above the mix's level, which a zone's negative attenuation
       cannot pass. */
    double mix = ss_sf2_mix_attenuation();
    v->atten_cb = clampd(0.4 * zg[SF2_GEN_ATTENUATION] + mod[SF2_GEN_ATTENUATION], -mix, 1440.0 - mix);
    v->atten_gain = pow(10.0, -v->atten_cb / 200.0);
    v->atten_loudest = v->atten_gain;
    v->gain_scale = gain_scale;

    pan_gains(g[SF2_GEN_PAN], &v->pan_l, &v->pan_r);
    v->pan_next_l = v->pan_l;
    v->pan_next_r = v->pan_r;

    /* the resonance in cB above the passband, the passband itself half
       as much below the unscaled filter's */
    double qdb = clampd(g[SF2_GEN_FILTER_Q] / 10.0, 0.0, 96.0) - 3.01;
    v->q = pow(10.0, qdb / 20.0);
    v->q_gain = 1.0 / sqrt(v->q);
    v->run.filter.z1 = v->run.filter.z2 = v->run.filter.z3 = v->run.filter.u1 = 0.0;
    v->run.filter.fc = 0.0;

    /* The most the voice can give at full envelope for a sample frame of
       1: the most the filter gives for such input (the sum of the
       magnitudes of its impulse response stays below 2.5 x its passband
       scale x its resonance, and below 1.7 x as much while its cutoff
       stays under a quarter of the rate), the gain above full velocity,
       the louder side's pan and what a tremolo adds at its top. The
       attenuation is left out (it changes per block) and so is the
       sample's peak, which the voice narrows to its loop once it plays
       there, and before to the frames from its reads on. */
    double fc_top = ac_hz(clampd(v->fc_gen + fabs(v->modlfo_fc) + fmax(0.0, v->modenv_fc), 1500, 13500));
    double ringing = fc_top <= 0.25 * rate ? 1.7 : 2.5;
    double boost = pow(10.0, clampd(fabs(g[SF2_GEN_MODLFO_TO_VOLUME]), 0, 960) / 200.0);
    v->reach_centre = ringing * v->q_gain * fmax(1.0, v->q) * gain_scale * boost;
    v->reach = v->reach_centre * fmax(v->pan_l, v->pan_r);
    v->peak = z->peak;
    v->reads_from = -1.0;

    v->memory_blocks = -1; /* found when first needed */
    for (int b = 0; b < SF2_HEARD_BLOCKS; b++)
        v->heard[b] = 0.0;
    v->heard_at = 0;
    v->heard_kept = SF2_HEARD_BLOCKS; /* before its start it gave nothing */

    v->exclusive = zg[SF2_GEN_EXCLUSIVE_CLASS];
    v->send_gen[0] = g[SF2_GEN_REVERB_SEND];
    v->send_gen[1] = g[SF2_GEN_CHORUS_SEND];
    v->vel = vv;
    v->send_cc[0] = v->send_cc[1] = -1.0;
    v->send[0] = v->send[1] = 0.0;
    v->released = 0;
    v->blocks = 0;
    v->release_pending = 0;
    v->run.gain = 0.0;
    v->run.gain0 = 0.0;
    v->run.gain_step = 0.0;
    v->run.pitch_mul = 1.0;
    v->run.block_left = 0;
    v->run.looped = 0;
}

/* The shortest note, in frames at rate. */
static int min_note_frames(int rate)
{
    return (int)(0.010 * rate);
}

void ss_sf2_voice_block(ss_sf2_voice *v, int rate)
{
    if (v->release_pending && v->blocks * SF2_BLOCK >= min_note_frames(rate))
        ss_sf2_voice_release(v);
    v->blocks++;
    /* again when they changed, and at every block of a ramp */
    const ss_ctl *c = ss_sf2_controls;
    if (c != nullptr && (c->serial != v->ctl_serial || c->ramping))
        voice_controls(v, c, ss_sf2_controls_frame);
    env_step(&v->vol);
    env_step(&v->mod);
    lfo_step(&v->modlfo);
    lfo_step(&v->viblfo);
    double menv = mod_env_out(&v->mod);
    double mlfo = v->modlfo.value;

    double lfo_cb = mlfo * v->modlfo_vol;

    double env = vol_env_gain(&v->vol, lfo_cb);

    /* Past the attack the envelope only falls (or holds its sustain), and
       the voice reads no frame louder than its peak from here on. What it
       gives in any frame from now is its filter's response to its input:
       to the input of its last memory_blocks blocks (each kept as its
       gain, the LFO's swing in it, times the loudest frame it could read
       from there on) and of the blocks to come (no louder than now with
       the LFO at its top), through the most the filter gives (reach, the
       LFO's top in it), plus at most SF2_MEMORY_TAIL of its older input.
       A voice whose every frame from now stays below half a step of the
       output so is heard no more: it ramps to nothing in this block and
       ends. With a filter that rings longer than the blocks kept, its
       input now alone decides. */
    /* (a voice that may not end, behind effect chains or a loudness,
       keeps no blocks, and may end again once it has kept enough) */
    int ph = v->vol.phase;
    if (ss_sf2_audible < 0.0)
        v->heard_kept = 0;
    else {
        if (v->reads_from >= 0.0)
            v->peak = ss_sf2_peak_from(v->zone, v->reads_from);
        v->heard_at = v->heard_at + 1 < SF2_HEARD_BLOCKS ? v->heard_at + 1 : 0;
        v->heard[v->heard_at] = env * v->peak;
        if (v->heard_kept < SF2_HEARD_BLOCKS)
            v->heard_kept++;
    }
    if (ss_sf2_audible >= 0.0 && (ph == SF2_ENV_DECAY || ph == SF2_ENV_SUSTAIN || ph == SF2_ENV_RELEASE)) {
        double plain = lfo_cb == 0.0 ? env : exp((1.0 - v->vol.value) * (-4.8 * M_LN10));
        double loud = v->atten_loudest * v->reach * ss_sf2_audible;
        double older = SF2_MEMORY_TAIL * v->zone->peak * loud;
        /* (the blocks before are looked at once the input now is quiet) */
        double input = plain * v->peak;
        if (input * loud + older < SF2_AUDIBLE_FLOOR) {
            if (v->memory_blocks < 0)
                v->memory_blocks = voice_memory_blocks(v, rate);
            if (v->heard_kept < v->memory_blocks)
                input = HUGE_VAL;
            for (int b = 1, k = v->heard_at; b < v->memory_blocks; b++) {
                k = k > 0 ? k - 1 : SF2_HEARD_BLOCKS - 1;
                input = v->heard[k] > input ? v->heard[k] : input;
            }
        }
        if (input * loud + older < SF2_AUDIBLE_FLOOR) {
            v->vol.phase = SF2_ENV_DONE;
            v->vol.value = 0.0;
            env = 0.0;
        }
    }

    double target = env * v->atten_gain * v->gain_scale;
    v->run.gain0 = v->run.gain;
    v->run.gain_step = (target - v->run.gain) / SF2_BLOCK;
    v->run.block_left = SF2_BLOCK;

    /* the sample stands still while the volume envelope waits */
    if (v->vol.phase == SF2_ENV_DELAY)
        v->run.pitch_mul = 0.0;
    else {
        double cents = mlfo * v->modlfo_pitch + v->viblfo.value * v->viblfo_pitch + menv * v->modenv_pitch;
        /* after the modulations, so that a voice whose track never moved
           its controllers adds nothing to their sum */
        if (v->tune_cents != 0.0)
            cents += v->tune_cents;
        v->run.pitch_mul = cents == 0.0 ? 1.0 : exp2(cents / 1200.0);
    }

    double fc_ac = v->fc_gen + mlfo * v->modlfo_fc + menv * v->modenv_fc;
    voice_filter(v, fc_ac, rate);
}

void ss_sf2_voice_note_off(ss_sf2_voice *v, int rate)
{
    int played = v->blocks * SF2_BLOCK - v->run.block_left;
    if (played < min_note_frames(rate))
        v->release_pending = 1;
    else
        ss_sf2_voice_release(v);
}

void ss_sf2_voice_release(ss_sf2_voice *v)
{
    v->release_pending = 0;
    v->released = 1;
    env_release(&v->vol, true);
    env_release(&v->mod, false);
}

void ss_sf2_voice_cut(ss_sf2_voice *v, int rate)
{
    int r = 1 + ms_blocks(SS_CTL_CUT_MS, rate);
    if (v->vol.phase != SF2_ENV_RELEASE || v->vol.release > r)
        v->vol.release = r;
    if (v->mod.phase != SF2_ENV_RELEASE || v->mod.release > r)
        v->mod.release = r;
    v->exclusive = 0;
    ss_sf2_voice_release(v);
}

void ss_sf2_voice_choke(ss_sf2_voice *v, int rate)
{
    int r = 1 + tc_blocks(SF2_CHOKE_TC, rate, false);
    v->vol.release = r;
    v->mod.release = r;
    v->exclusive = 0;
    ss_sf2_voice_release(v);
}

/* ------------------------------------------------------------------ */
/* SoundFont voices in the engine                                      */

/* The stages of the voice pool, entry k for voice k of ss_gen_pool. */
static std::vector<ss_sf2_voice> sf2_voices;

void ss_sf2_voices_init(size_t n)
{
    sf2_voices.assign(n, ss_sf2_voice{});
}

/* The key nearest to freq Hz, 0 to 127. */
static int nearest_key(double freq)
{
    if (!(freq > 0.0) || !(settings.ss_middle_A_freq > 0.0))
        return 0;
    double k = floor(69.0 + 12.0 * log2(freq / settings.ss_middle_A_freq) + 0.5);
    return (int)clampd(k, 0, 127);
}

/* ------------------------------------------------------------------ */
/* Shared filters                                                      */

/* Most shared filters an instrument keeps: one for each set of
   coefficients its sounding voices have (a layered preset's instruments
   may differ); a voice finding none plays through its own. */
static const int SF2_MAX_BUSES = 8;

static bool same_filter(const ss_sf2_bus *b, const ss_sf2_filter *f)
{
    return b->b0 == f->b0 && b->b1 == f->b1 && b->b2 == f->b2 && b->a1 == f->a1 && b->a2 == f->a2;
}

/* The shared filter of instrument i for the coefficients of f: one that
   has them, else one no voice plays through (made afresh), else a new one;
   null when the instrument has its most. */
static ss_sf2_bus *bus_for(ss_ins *i, const ss_sf2_filter *f)
{
    ss_sf2_bus *b = nullptr;
    for (int k = 0; k < i->n_buses && b == nullptr; k++)
        if (i->buses[k]->voices > 0 && same_filter(i->buses[k], f))
            b = i->buses[k];
    for (int k = 0; k < i->n_buses && b == nullptr; k++)
        if (i->buses[k]->voices == 0)
            b = i->buses[k];
    if (b == nullptr) {
        if (i->n_buses >= SF2_MAX_BUSES)
            return nullptr;
        i->buses = (ss_sf2_bus **)kvor_realloc(i->buses, (size_t)(i->n_buses + 1) * sizeof(ss_sf2_bus *), "filters");
        b = (ss_sf2_bus *)kvor_realloc(nullptr, sizeof(ss_sf2_bus), "filters");
        *b = ss_sf2_bus{};
        i->buses[i->n_buses++] = b;
    }
    if (b->voices == 0) {
        /* what rings in it is the tail of voices that could no longer be heard */
        *b = ss_sf2_bus{};
        b->b0 = f->b0;
        b->b1 = f->b1;
        b->b2 = f->b2;
        b->a1 = f->a1;
        b->a2 = f->a2;
    }
    return b;
}

void ss_sf2_bus_leave(ss_sf2_voice *v)
{
    if (v->bus != nullptr && v->bus->voices > 0)
        v->bus->voices--;
    v->bus = nullptr;
}

void ss_sf2_bus_drain(ss_ins *i, int n_channels, sample_t *buf, int stride, int n, const sample_t gain[])
{
    int out = n_channels < KVOR_MAX_CHANNELS ? n_channels : KVOR_MAX_CHANNELS;
    for (int k = 0; k < i->n_buses; k++) {
        ss_sf2_bus *b = i->buses[k];
        int fed = b->fed < n ? b->fed : n;
        b->fed = 0;
        for (int f = 0; f < fed && f < SF2_BUS_FRAMES; f++) {
            double y[2];
            for (int c = 0; c < 2; c++) {
                double x = b->frames[2 * f + c];
                b->frames[2 * f + c] = 0.0;
                double w = (x - b->a2 * b->z2[c]) - b->a1 * b->z1[c];
                y[c] = b->b0 * w + b->b1 * b->z1[c] + b->b2 * b->z2[c];
                b->z2[c] = b->z1[c];
                b->z1[c] = w;
            }
            sample_t *o = buf + (ptrdiff_t)f * stride;
            for (int c = 0; c < out; c++)
                o[c] += y[c & 1] * gain[c];
        }
        if (fed < n)
            b->z1[0] = b->z1[1] = b->z2[0] = b->z2[1] = 0.0;
    }
}

void ss_sf2_buses_free(ss_ins *i)
{
    for (ss_gen *g = i->gens; g != nullptr; g = g->next)
        if (g->sf2 != nullptr)
            g->sf2->bus = nullptr;
    for (int k = 0; k < i->n_buses; k++)
        free(i->buses[k]);
    free(i->buses);
    i->buses = nullptr;
    i->n_buses = 0;
}

void ss_sf2_gen_start(ss_gen *g, ss_ins *i, double freq, double vol)
{
    const ss_sf2_zone *z = g->w->sf2;
    ptrdiff_t k = g - ss_gen_pool;
    if (z == nullptr || k < 0 || (size_t)k >= sf2_voices.size())
        return;
    ss_sf2_voice *v = &sf2_voices[(size_t)k];
    int key = nearest_key(freq);
    double gain;
    int vel = ss_sf2_velocity(vol, &gain);
    ss_sf2_voice_start(v, z, key, vel, gain, settings.ss_frequency, i->attack_given ? i->attack : -1.0,
                       i->sustain_given ? i->sustain : -1.0);
    g->sf2 = v;
    /* the zone's tuning for the key; a pitch between keys (a stretched
       note) moves it by as much */
    double at_key = ss_note_frequency(key);
    g->inc = ss_sf2_voice_increment(v, key, settings.ss_frequency) * (at_key > 0.0 ? freq / at_key : 1.0);
    /* the envelope is the voice's volume */
    g->vol = 1.0;
    g->attack = 0;
    g->davol = 0.0;

    /* a filter that never moves has its coefficients from the start, and
       shares them */
    /* (while the song sends to its reverb and chorus each voice plays on
       its own: its sends take its own sound) */
    if (v->modlfo_fc == 0.0 && v->modenv_fc == 0.0 && i->n_channels == 2 && g->vib_inc == 0.0 &&
        g->portamento == 0.0 && ss_fx_send_at < 0) {
        voice_filter(v, v->fc_gen, settings.ss_frequency);
        v->bus = bus_for(i, &v->run.filter);
        if (v->bus != nullptr)
            v->bus->voices++;
    }
}

void ss_sf2_voice_sends(ss_sf2_voice *v, const double cc[2], double out[2])
{
    static const int dest[2] = {SF2_GEN_REVERB_SEND, SF2_GEN_CHORUS_SEND};
    static const int number[2] = {91, 93};
    if (cc[0] != v->send_cc[0] || cc[1] != v->send_cc[1]) {
        /* the controllers as a channel holds them, whole steps */
        ss_sf2_mod_sources gm, now;
        ss_sf2_mod_sources_gm(&gm, v->key, v->vel);
        now = gm;
        for (int s = 0; s < 2; s++)
            now.cc[number[s]] = (int)clampd(floor(cc[s] + 0.5), 0.0, 127.0);
        const ss_sf2_zone *z = v->zone;
        for (int s = 0; s < 2; s++) {
            double sum = v->send_gen[s];
            for (int k = 0; k < z->n_mods; k++)
                if (z->mods[k].dest == dest[s])
                    sum += ss_sf2_mod_value(&z->mods[k], &now) - ss_sf2_mod_value(&z->mods[k], &gm);
            v->send[s] = clampd(sum / 1000.0, 0.0, 1.0);
            v->send_cc[s] = cc[s];
        }
    }
    out[0] = v->send[0];
    out[1] = v->send[1];
}

void ss_sf2_choke_class(ss_ins *i, const ss_sf2_zone *z, int note_id)
{
    int c = z->gen[SF2_GEN_EXCLUSIVE_CLASS];
    if (c == 0)
        return;
    for (ss_gen *g = i->gens; g != nullptr; g = g->next) {
        if (g->sf2 != nullptr && g->sf2->exclusive == c && g->note_id != note_id) {
            ss_sf2_voice_choke(g->sf2, settings.ss_frequency);
            g->note_id = -1;
        }
    }
}
