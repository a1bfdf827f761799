/*
 * Kvorane - the modulators of SoundFont zones: the default list every zone
 * starts with, how a bank's own are combined into it, and their outputs
 * for a note's velocity and key and its channel's controllers, summed by
 * the generator they move.
 */
#include "base/base.h"
#include "engine/engine.h"
#include "engine/sf2_voice.h"

#include <cmath>
#include <cstring>

/* ------------------------------------------------------------------ */
/* Curves                                                              */

/* The concave curve over 0..127: slow at first, steep at the end (an
   attenuation that falls off like loudness); the convex curve is its
   mirror. Both are tabled at whole steps and read linearly between. */
static double curve_at(const double *table, double x)
{
    x = x < 0.0 ? 0.0 : (x > 127.0 ? 127.0 : x);
    int i = (int)x;
    if (i >= 127)
        return table[127];
    return table[i] + (table[i + 1] - table[i]) * (x - i);
}

struct curve_table {
    double t[128];
};

/* Made once, before the first note reads it (an initialisation every
   thread waits for). */
static curve_table make_table(bool concave)
{
    curve_table c{};
    for (int i = 1; i < 127; i++)
        c.t[i] = concave ? -(5.0 / 12.0) * log10((127.0 - i) / 127.0) : 1.0 + (5.0 / 12.0) * log10(i / 127.0);
    c.t[0] = 0.0;
    c.t[127] = 1.0;
    return c;
}

static const double *concave_table(void)
{
    static const curve_table c = make_table(true);
    return c.t;
}

static const double *convex_table(void)
{
    static const curve_table c = make_table(false);
    return c.t;
}

double ss_sf2_concave(double x)
{
    return curve_at(concave_table(), x);
}

double ss_sf2_convex(double x)
{
    return curve_at(convex_table(), x);
}

/* ------------------------------------------------------------------ */
/* Sources                                                             */

void ss_sf2_mod_sources_gm(ss_sf2_mod_sources *s, int key, int velocity)
{
    memset(s, 0, sizeof *s);
    s->key = key;
    s->velocity = velocity;
    s->cc[7] = 100;  /* volume */
    s->cc[8] = 64;   /* balance */
    s->cc[10] = 64;  /* pan */
    s->cc[11] = 127; /* expression */
    for (int c = 70; c <= 79; c++)
        s->cc[c] = 64; /* sound controllers */
    s->pitch_wheel = 8192;
    s->wheel_range = 2;
}

static int src_index(int word)
{
    return word & 0x7f;
}

static int src_curve(int word)
{
    return (word >> 10) & 0x3f;
}

/* Controllers a modulator may not read: bank select, data entry and the
   parameter numbers, and the channel-mode messages. */
static bool cc_usable(int c)
{
    return !(c == 0 || c == 6 || c == 32 || c == 38 || (c >= 98 && c <= 101) || c >= 120);
}

static bool source_usable(int word, bool primary)
{
    if (src_curve(word) > SF2_CURVE_SWITCH)
        return false;
    int i = src_index(word);
    if (word & SF2_SRC_CC)
        return cc_usable(i);
    switch (i) {
    case SF2_SRC_NONE:
        return !primary;
    case SF2_SRC_VELOCITY:
    case SF2_SRC_KEY:
    case SF2_SRC_KEY_PRESSURE:
    case SF2_SRC_CHANNEL_PRESSURE:
    case SF2_SRC_PITCH_WHEEL:
    case SF2_SRC_WHEEL_RANGE:
        return true;
    default:
        return false; /* links and unknown sources */
    }
}

bool ss_sf2_mod_valid(const ss_sf2_mod *m)
{
    return m->dest < SF2_GEN_COUNT && source_usable(m->src, true) && source_usable(m->amt_src, false);
}

bool ss_sf2_mod_same(const ss_sf2_mod *a, const ss_sf2_mod *b)
{
    return a->src == b->src && a->amt_src == b->amt_src && a->dest == b->dest;
}

/* A source's raw value over its range: 0 to just under 1 (127/128 at the
   top of a 7-bit value). */
static double source_raw(int word, const ss_sf2_mod_sources *s)
{
    int i = src_index(word);
    if (word & SF2_SRC_CC)
        return s->cc[i] / 128.0;
    switch (i) {
    case SF2_SRC_VELOCITY:
        return s->velocity / 128.0;
    case SF2_SRC_KEY:
        return s->key / 128.0;
    case SF2_SRC_KEY_PRESSURE:
        return s->key_pressure / 128.0;
    case SF2_SRC_CHANNEL_PRESSURE:
        return s->channel_pressure / 128.0;
    case SF2_SRC_PITCH_WHEEL:
        return s->pitch_wheel / 16384.0;
    case SF2_SRC_WHEEL_RANGE:
        return s->wheel_range / 128.0;
    default:
        return 0.0;
    }
}

/* A curve over 0..1 (the concave and convex ones read at 127 x). */
static double curve_of(int curve, double x)
{
    switch (curve) {
    case SF2_CURVE_CONCAVE:
        return ss_sf2_concave(127.0 * x);
    case SF2_CURVE_CONVEX:
        return ss_sf2_convex(127.0 * x);
    case SF2_CURVE_SWITCH:
        return x >= 0.5 ? 1.0 : 0.0;
    default:
        return x;
    }
}

double ss_sf2_mod_source(int word, const ss_sf2_mod_sources *s)
{
    if (!(word & SF2_SRC_CC) && src_index(word) == SF2_SRC_NONE)
        return 1.0;
    double u = source_raw(word, s);
    int curve = src_curve(word);
    bool falling = (word & SF2_SRC_FALLING) != 0;
    if (!(word & SF2_SRC_BIPOLAR))
        return curve_of(curve, falling ? 1.0 - u : u);
    /* bipolar: -1 to 1, the curve mirrored about the middle */
    if (falling)
        u = 1.0 - u;
    if (curve == SF2_CURVE_LINEAR)
        return 2.0 * u - 1.0;
    if (curve == SF2_CURVE_SWITCH)
        return u >= 0.5 ? 1.0 : -1.0;
    return u > 0.5 ? curve_of(curve, 2.0 * (u - 0.5)) : -curve_of(curve, 2.0 * (0.5 - u));
}

/* ------------------------------------------------------------------ */
/* The default list                                                    */

/* Velocity to the cutoff: the bank standard's -2400 cents over falling
   velocity, given a switch on the velocity as its amount source. Players
   of General MIDI banks leave it out (FluidSynth's output for this
   modulator, and for one of the bank's own that is the same, is 0), so it
   stays in the list, where a bank's own may replace it, and plays
   nothing. */
static const ss_sf2_mod VEL_TO_CUTOFF = {SF2_SRC_VELOCITY | SF2_SRC_FALLING, (SF2_CURVE_SWITCH << 10) | SF2_SRC_VELOCITY,
                                         SF2_GEN_FILTER_FC, -2400};

/* Volume and expression, which the mix holds at their defaults' level. */
static const ss_sf2_mod CC7_TO_ATTENUATION = {(SF2_CURVE_CONCAVE << 10) | SF2_SRC_FALLING | SF2_SRC_CC | 7,
                                              SF2_SRC_NONE, SF2_GEN_ATTENUATION, 960};
static const ss_sf2_mod CC11_TO_ATTENUATION = {(SF2_CURVE_CONCAVE << 10) | SF2_SRC_FALLING | SF2_SRC_CC | 11,
                                               SF2_SRC_NONE, SF2_GEN_ATTENUATION, 960};

static const ss_sf2_mod DEFAULTS[] = {
    /* velocity to attenuation: concave, 960 cB */
    {(SF2_CURVE_CONCAVE << 10) | SF2_SRC_FALLING | SF2_SRC_VELOCITY, SF2_SRC_NONE, SF2_GEN_ATTENUATION, 960},
    VEL_TO_CUTOFF,
    /* channel pressure and the modulation wheel to the vibrato, 50 cents */
    {SF2_SRC_CHANNEL_PRESSURE, SF2_SRC_NONE, SF2_GEN_VIBLFO_TO_PITCH, 50},
    {SF2_SRC_CC | 1, SF2_SRC_NONE, SF2_GEN_VIBLFO_TO_PITCH, 50},
    CC7_TO_ATTENUATION,
    /* pan: the controller bipolar, 500 either way */
    {SF2_SRC_BIPOLAR | SF2_SRC_CC | 10, SF2_SRC_NONE, SF2_GEN_PAN, 500},
    CC11_TO_ATTENUATION,
    /* the reverb and chorus sends, 20 % at full */
    {SF2_SRC_CC | 91, SF2_SRC_NONE, SF2_GEN_REVERB_SEND, 200},
    {SF2_SRC_CC | 93, SF2_SRC_NONE, SF2_GEN_CHORUS_SEND, 200},
    /* the pitch wheel times its range, to the fine tune: 12700 cents at a
       range of 127 semitones, so 2 semitones bend 198.4 cents */
    {SF2_SRC_BIPOLAR | SF2_SRC_PITCH_WHEEL, SF2_SRC_WHEEL_RANGE, SF2_GEN_FINE_TUNE, 12700},
};

void ss_sf2_mods_defaults(ss_sf2_mod *list, int *n)
{
    *n = 0;
    for (const ss_sf2_mod &m : DEFAULTS)
        list[(*n)++] = m;
}

void ss_sf2_mods_add(ss_sf2_mod *list, int *n, const ss_sf2_mod *m, bool add)
{
    for (int k = 0; k < *n; k++) {
        if (ss_sf2_mod_same(&list[k], m)) {
            list[k].amount = add ? list[k].amount + m->amount : m->amount;
            return;
        }
    }
    if (*n < SF2_MAX_MODS)
        list[(*n)++] = *m;
}

/* ------------------------------------------------------------------ */
/* Outputs                                                             */

double ss_sf2_mod_value(const ss_sf2_mod *m, const ss_sf2_mod_sources *s)
{
    if (ss_sf2_mod_same(m, &VEL_TO_CUTOFF))
        return 0.0;
    return m->amount * ss_sf2_mod_source(m->src, s) * ss_sf2_mod_source(m->amt_src, s);
}

/* What the default volume or expression modulator gives at the General
   MIDI defaults, for a modulator that is the same one; 0 for others. */
struct mix_parts {
    double volume, expression;
};

static mix_parts make_mix_parts(void)
{
    ss_sf2_mod_sources gm;
    ss_sf2_mod_sources_gm(&gm, 60, 127);
    return {ss_sf2_mod_value(&CC7_TO_ATTENUATION, &gm), ss_sf2_mod_value(&CC11_TO_ATTENUATION, &gm)};
}

static double mix_part(const ss_sf2_mod *m)
{
    static const mix_parts parts = make_mix_parts();
    if (ss_sf2_mod_same(m, &CC7_TO_ATTENUATION))
        return parts.volume;
    if (ss_sf2_mod_same(m, &CC11_TO_ATTENUATION))
        return parts.expression;
    return 0.0;
}

void ss_sf2_mods_eval(const ss_sf2_mod *list, int n, const ss_sf2_mod_sources *s, double out[SF2_GEN_COUNT])
{
    for (int g = 0; g < SF2_GEN_COUNT; g++)
        out[g] = 0.0;
    for (int k = 0; k < n; k++) {
        const ss_sf2_mod *m = &list[k];
        if (m->dest >= SF2_GEN_COUNT)
            continue;
        out[m->dest] += ss_sf2_mod_value(m, s) - mix_part(m);
    }
}

double ss_sf2_mix_attenuation(void)
{
    return mix_part(&CC7_TO_ATTENUATION) + mix_part(&CC11_TO_ATTENUATION);
}
