/*
 * Kvorane - a track's controllers: volume, expression, pan, the sustain
 * pedal, the pitch bend and its range, the modulation wheel. Each holds
 * its value in the units of its MIDI controller and moves to a new one at
 * once or over a ramp, evaluated frame by frame so that a gain drawn from
 * it does not step.
 */
#include "base/base.h"
#include "engine/engine.h"
#include "engine/sf2_voice.h"

#include <cmath>

/* The General MIDI start of each controller, and its range. */
/* The reverb send starts at 0 here, not General MIDI's 40: a track that
   asks for no reverb sends nothing. The actions hold no value. */
static const double ctl_defaults[SONG_CTL_COUNT] = {100.0, 127.0, 64.0, 0.0, 0.0, 2.0, 0.0, 0.0,
                                                    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
static const double ctl_min[SONG_CTL_COUNT] = {0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0,
                                               0.0, 0.0, -100.0, -64.0, 0.0, 0.0, 0.0, 0.0};
static const double ctl_max[SONG_CTL_COUNT] = {127.0, 127.0, 128.0, 127.0, 1.0, 96.0, 127.0, 127.0,
                                               127.0, 127.0, 100.0, 63.0, 1.0, 1.0, 1.0, 127.0};

double ss_ctl_default(int c)
{
    return c >= 0 && c < SONG_CTL_COUNT ? ctl_defaults[c] : 0.0;
}

void ss_ctl_init(ss_ctl *c)
{
    for (int k = 0; k < SONG_CTL_COUNT; k++) {
        c->value[k] = ctl_defaults[k];
        c->target[k] = ctl_defaults[k];
        c->step[k] = 0.0;
        c->left[k] = 0;
    }
    c->ramping = 0;
    c->moved = 0;
    c->serial = 0;
    c->vib_frames = 0;
}

void ss_ctl_set(ss_ctl *c, int k, double value, int frames)
{
    if (k < 0 || k >= SONG_CTL_COUNT)
        return;
    /* NaN goes to the default: no value of it would be heard */
    if (!(value == value))
        value = ctl_defaults[k];
    value = value < ctl_min[k] ? ctl_min[k] : (value > ctl_max[k] ? ctl_max[k] : value);
    /* the sends feed the song's units, not the voices: a track that only
       sends plays its voices as one that moved nothing */
    if (k != SONG_CTL_REVERB_SEND && k != SONG_CTL_CHORUS_SEND)
        c->moved = 1;
    c->serial++;
    c->target[k] = value;
    if (frames <= 0) {
        c->value[k] = value;
        c->step[k] = 0.0;
        c->left[k] = 0;
    }
    else {
        c->step[k] = (value - c->value[k]) / frames;
        c->left[k] = frames;
        c->ramping = 1;
    }
}

double ss_ctl_value_at(const ss_ctl *c, int k, int f)
{
    if (c->left[k] <= 0)
        return c->value[k];
    if (f >= c->left[k])
        return c->target[k];
    return c->value[k] + c->step[k] * f;
}

void ss_ctl_advance(ss_ctl *c, int n)
{
    if (!c->ramping)
        return;
    c->serial++;
    int still = 0;
    for (int k = 0; k < SONG_CTL_COUNT; k++) {
        if (c->left[k] <= 0)
            continue;
        if (n >= c->left[k]) {
            c->value[k] = c->target[k];
            c->step[k] = 0.0;
            c->left[k] = 0;
        }
        else {
            /* from the ramp's start, not summed step by step: the end is
               exact and the path the same however the frames are cut */
            c->left[k] -= n;
            c->value[k] = c->target[k] - c->step[k] * c->left[k];
            still = 1;
        }
    }
    c->ramping = still;
}

/* The default modulators of CC7 and CC11: negative, unipolar, concave,
   960 cB, the source read as value / 128. */
double ss_ctl_gain(double v)
{
    double cb = 960.0 * ss_sf2_concave(127.0 * (1.0 - v / 128.0));
    return pow(10.0, -cb / 200.0);
}
