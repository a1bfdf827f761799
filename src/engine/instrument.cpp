/*
 * Kvorane - instruments, what a track plays through: layers of waves that
 * serve ranges of note frequencies, the voices sounding for the track, and
 * one volume and one effect chain per output channel.
 */
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/base.h"
#include "engine/kernel.h"
#include "engine/sf2_voice.h"
#include "engine/engine.h"

static constexpr sample_t DEFAULT_CHANNEL_VOL = 1.0;

/* Makes the instrument new: enabled, no layers, no voices, channels 0 and
   1 at volume 1.0 without effects, 50 ms of release, no attack, vibrato
   or portamento. */
void ss_ins_init(ss_ins *i)
{
    memset(i, 0, sizeof(*i));
    ss_ins_set_channel(i, 0, DEFAULT_CHANNEL_VOL);
    ss_ins_set_channel(i, 1, DEFAULT_CHANNEL_VOL);
    ss_ins_set_sustain(i, SS_DEFAULT_SUSTAIN);
    ss_ins_set_attack(i, 0.0);
    ss_ins_set_vibrato(i, 0.0, 0.0);
    ss_ins_set_portamento(i, 0.0);
    i->sustain_given = 0;
    i->attack_given = 0;
    ss_ctl_init(&i->ctl);
}

/* The voices of the instrument older than the notes of this frame. */
static ss_gen *older_voices(const ss_ins *i)
{
    ss_gen *g = i->gens;
    for (int k = 0; k < i->fresh && g != nullptr; k++)
        g = g->next;
    return g;
}

/* Every voice of the instrument stops within SS_CTL_CUT_MS, from the
   gain it has: no click. */
static void ins_sound_off(ss_ins *i)
{
    int cut = ss_ms_to_frames(SS_CTL_CUT_MS);
    for (ss_gen *g = older_voices(i); g != nullptr; g = g->next) {
        if (g->sf2 != nullptr) {
            ss_sf2_voice_cut(g->sf2, settings.ss_frequency);
            g->note_id = -1;
        }
        else
            ss_pat_gen_cut(g, cut);
    }
}

/* Every sounding note released, as their note-offs would: the pedal,
   when down, holds them. */
static void ins_notes_off(ss_ins *i)
{
    bool pedal = i->ctl.value[SONG_CTL_PEDAL] >= 64.0;
    for (ss_gen *g = older_voices(i); g != nullptr; g = g->next) {
        if (g->note_id == -1 || g->note_id == SS_NOTE_HELD)
            continue;
        if (pedal)
            g->note_id = SS_NOTE_HELD;
        else
            ss_gen_release(g);
    }
}

/* The pedal up: the notes it held are released. */
static void release_held(ss_ins *i)
{
    for (ss_gen *g = i->gens; g != nullptr; g = g->next)
        if (g->note_id == SS_NOTE_HELD)
            ss_gen_release(g);
}

void ss_ins_set_control(ss_ins *i, int k, double value, int frames)
{
    switch (k) {
    case SONG_CTL_SOUND_OFF:
        ins_sound_off(i);
        return;
    case SONG_CTL_NOTES_OFF:
        ins_notes_off(i);
        return;
    case SONG_CTL_RESET:
        /* General MIDI's reset of the controllers: what a player moves
           while playing goes home; volume, pan, the sends, the tunings
           and the bend's range stay */
        for (int c : {SONG_CTL_EXPRESSION, SONG_CTL_PEDAL, SONG_CTL_BEND, SONG_CTL_MODULATION, SONG_CTL_PRESSURE})
            ss_ctl_set(&i->ctl, c, ss_ctl_default(c), 0);
        release_held(i);
        return;
    case SONG_CTL_OTHER_CC:
        return; /* for MIDI files alone */
    case SONG_CTL_PEDAL:
        /* the pedal is down or up, it does not glide */
        ss_ctl_set(&i->ctl, k, value, 0);
        if (i->ctl.value[k] < 64.0)
            release_held(i);
        return;
    default:
        ss_ctl_set(&i->ctl, k, value, frames);
        return;
    }
}

/* The gains of the channels for a volume, expression and pan, relative to
   their defaults (so that a track at its defaults plays as one that never
   set them): the concave curve for volume and expression, the sine law
   of a pan of -500 to 500 (FluidSynth's) for the two sides. */
static void ctl_gains_at(const ss_ctl *c, int f, double *all, double *left, double *right)
{
    static const double rest = ss_ctl_gain(ss_ctl_default(SONG_CTL_VOLUME)) * ss_ctl_gain(ss_ctl_default(SONG_CTL_EXPRESSION));
    static const double centre = sin(500.0 * M_PI / 2002.0);
    double g = ss_ctl_gain(ss_ctl_value_at(c, SONG_CTL_VOLUME, f)) * ss_ctl_gain(ss_ctl_value_at(c, SONG_CTL_EXPRESSION, f)) / rest;
    double p = 500.0 * (2.0 * ss_ctl_value_at(c, SONG_CTL_PAN, f) / 128.0 - 1.0);
    p = p < -500.0 ? -500.0 : (p > 500.0 ? 500.0 : p);
    *all = g;
    *left = g * sin((500.0 - p) * M_PI / 2002.0) / centre;
    *right = g * sin((500.0 + p) * M_PI / 2002.0) / centre;
}

/* The controllers' gains over the next n frames, per frame (evaluated at
   the block's two ends and interpolated between, so a ramp glides), into
   all, left and right; false when the track has never moved a
   controller or it plays SoundFont voices alone, when they are all 1 or
   none takes them. They are the gains of WAV and patch voices: SoundFont
   voices take the controllers through their modulators. */
static bool ctl_gains(const ss_ins *i, int n, sample_t *all, sample_t *left, sample_t *right)
{
    if (!i->ctl.moved)
        return false;
    bool plain = false;
    for (const ss_gen *g = i->gens; g != nullptr && !plain; g = g->next)
        plain = g->sf2 == nullptr;
    if (!plain)
        return false;
    double a0, l0, r0, a1, l1, r1;
    ctl_gains_at(&i->ctl, 0, &a0, &l0, &r0);
    if (i->ctl.ramping)
        ctl_gains_at(&i->ctl, n, &a1, &l1, &r1);
    else {
        a1 = a0;
        l1 = l0;
        r1 = r0;
    }
    for (int f = 0; f < n; f++) {
        double t = (double)f / n;
        all[f] = a0 + (a1 - a0) * t;
        left[f] = l0 + (l1 - l0) * t;
        right[f] = r0 + (r1 - r0) * t;
    }
    return true;
}

/* The track has ended: no more notes; the voices still sounding finish. */
void ss_ins_disable(ss_ins *i)
{
    i->disabled = 1;
}

/* Appends a layer; the wave is not owned. */
void ss_ins_add_layer(ss_ins *i, ss_wave *w)
{
    i->layers = (ss_wave **)kvor_realloc(i->layers, (size_t)(i->n_layers + 1) * sizeof(ss_wave *), "layers");
    i->layers[i->n_layers++] = w;
}

/* The first layer from the index *off on (0 when off is null) whose
   frequency range holds freq, both ends included. *off is left one past
   the layer found, or at n_layers when none is. */
ss_wave *ss_ins_find_layer(const ss_ins *i, double freq, int *off)
{
    int local = 0;
    int *n = off != nullptr ? off : &local;

    if (*n < 0)
        *n = 0;

    while (*n < i->n_layers) {
        ss_wave *w = i->layers[(*n)++];
        if (freq >= w->min_freq && freq <= w->max_freq)
            return w;
    }
    *n = i->n_layers;
    return nullptr;
}

/* Sets the volume of an output channel, adding the channels up to it
   (volume 1.0, no effects) when it is new. A channel outside 0 to 15 does
   not fit the output frame and is refused: nothing changes. */
void ss_ins_set_channel(ss_ins *i, int channel, sample_t vol)
{
    if (channel < 0 || channel >= KVOR_MAX_CHANNELS)
        return;

    if (channel >= i->n_channels) {
        size_t n = (size_t)channel + 1;
        i->vols = (sample_t *)kvor_realloc(i->vols, n * sizeof(sample_t), "channels");
        i->effs = (ss_eff **)kvor_realloc(i->effs, n * sizeof(ss_eff *), "channels");

        for (int c = i->n_channels; c <= channel; c++) {
            i->vols[c] = DEFAULT_CHANNEL_VOL;
            i->effs[c] = nullptr;
        }
        i->n_channels = channel + 1;
    }

    i->vols[channel] = vol;
}

/* The note settings apply to notes started afterwards. */
void ss_ins_set_sustain(ss_ins *i, double sustain)
{
    i->sustain = sustain;
    i->sustain_given = 1;
}

void ss_ins_set_attack(ss_ins *i, double attack)
{
    i->attack = attack;
    i->attack_given = 1;
}

void ss_ins_set_vibrato(ss_ins *i, double depth, double freq)
{
    i->vib_depth = depth;
    i->vib_freq = freq;
}

void ss_ins_set_portamento(ss_ins *i, double portamento)
{
    i->portamento = portamento;
}

/* Starts one voice on wave w at freq Hz with the instrument's settings.
   Returns 1 when started, -1 when the instrument is disabled, -2 when no
   voice is free; 0 (nothing started) for a missing wave. */
int ss_ins_play(ss_ins *i, double freq, sample_t vol, int note_id, ss_wave *w)
{
    if (i->disabled)
        return -1;
    if (w == nullptr)
        return 0;

    /* a note of an exclusive class ends the other notes of its class */
    if (w->sf2 != nullptr)
        ss_sf2_choke_class(i, w->sf2, note_id);

    ss_gen *g = ss_gen_alloc(&i->gens);
    if (g == nullptr)
        return -2;

    /* a patch sample sounds at its own peak's full scale */
    if (w->pat.present)
        vol *= w->pat.volume;

    i->fresh++;
    ss_gen_play(g, freq, vol, note_id, w);
    ss_gen_sustain(g, i->sustain);
    ss_gen_attack(g, i->attack);
    ss_gen_vibrato(g, i->vib_depth, i->vib_freq);
    ss_gen_portamento(g, i->portamento);
    if (w->sf2 != nullptr)
        ss_sf2_gen_start(g, i, freq, vol);
    if (w->pat.present)
        ss_pat_gen_start(g, i, vol);
    return 1;
}

/* Starts one voice for every layer that covers the note, all with the
   same note identifier; stops at the first refused one. Returns the
   number of voices started. */
int ss_ins_note_on(ss_ins *i, int note, sample_t vol, int note_id)
{
    double freq = ss_note_frequency(note);
    int off = 0;
    int n = 0;
    ss_wave *w;
    double gain;
    int vel = ss_sf2_velocity(vol, &gain);

    while ((w = ss_ins_find_layer(i, freq, &off)) != nullptr) {
        /* a SoundFont zone serves a range of velocities too */
        if (w->sf2 != nullptr && (vel < w->sf2->vel_lo || vel > w->sf2->vel_hi))
            continue;
        /* a patch sample plays the key by its own scale */
        double play = w->pat.present ? ss_pat_key_frequency(w, note) : freq;
        if (ss_ins_play(i, play, vol, note_id, w) < 0)
            break;
        n++;
    }
    return n;
}

/* Releases every voice of the note. Released voices carry the identifier
   -1 and are never released again. */
void ss_ins_note_off(ss_ins *i, int note_id)
{
    if (note_id == -1 || note_id == SS_NOTE_HELD)
        return;
    /* while the pedal is down the notes it holds sound on until it goes up */
    bool pedal = i->ctl.value[SONG_CTL_PEDAL] >= 64.0;
    for (ss_gen *g = i->gens; g != nullptr; g = g->next) {
        if (g->note_id == note_id) {
            if (pedal)
                g->note_id = SS_NOTE_HELD;
            else
                ss_gen_release(g);
        }
    }
}

/* True when more than one voice of the instrument reads a wave that may
   load a page: they keep the order of reads of one frame at a time (every
   voice's frame f before any voice's frame f + 1), so that their pages
   load, and their failed reopens are reported, as they always were. A
   lone such voice reads its wave in the same order either way. */
static bool reads_paged_waves(const ss_ins *i)
{
    int n = 0;
    for (const ss_gen *g = i->gens; g != nullptr; g = g->next)
        if (!ss_wave_whole(g->w) && ++n > 1)
            return true;
    return false;
}

/* Half a step of the 16-bit output: a chain whose output stays below it
   after the master volume is heard no more. */
static const double SS_QUIET_LEVEL = 0.5 / 32768.0;

/* The longest a chain rings after its instrument's last voice, seconds. */
static const int SS_RING_OUT_MAX_SECS = 60;

/* Frames the chains of a disabled instrument must stay quiet to have rung
   out: the longest delay line among them (0 for chains without one), or
   -1 when it has no chain. */
static int ring_frames(const ss_ins *i, int n_channels)
{
    int ring = -1;
    for (int c = 0; c < n_channels; c++) {
        for (const ss_eff *e = i->effs[c]; e != nullptr; e = e->next) {
            int len = e->line.size;
            if (len > ring)
                ring = len;
        }
    }
    return ring;
}

/* The pitch factor of the track's controllers for WAV and patch voices
   over the next n frames (taken at the middle of them: a glide moves once
   a block, a fraction of a cent at any bend a score asks for): the bend
   times its range, the fine and coarse tune, and the vibrato of the
   modulation wheel and the pressure; 1 when the track has moved none.
   The vibrato's clock runs on by the n frames. */
static double ctl_pitch(ss_ins *i, int n)
{
    ss_ctl *c = &i->ctl;
    if (!c->moved)
        return 1.0;
    int h = n / 2;
    double cents = 100.0 * ss_ctl_value_at(c, SONG_CTL_BEND, h) * ss_ctl_value_at(c, SONG_CTL_BEND_RANGE, h) +
                   ss_ctl_value_at(c, SONG_CTL_FINE_TUNE, h) + 100.0 * ss_ctl_value_at(c, SONG_CTL_COARSE_TUNE, h);
    double depth = SS_CTL_VIBRATO_CENTS / 128.0 *
                   (ss_ctl_value_at(c, SONG_CTL_MODULATION, h) + ss_ctl_value_at(c, SONG_CTL_PRESSURE, h));
    if (depth > 0.0) {
        double t = (double)(c->vib_frames + h) / settings.ss_frequency;
        cents += depth * sin(2.0 * M_PI * SS_CTL_VIBRATO_HZ * fmod(t, 1.0 / SS_CTL_VIBRATO_HZ));
        c->vib_frames += n;
    }
    else if (ss_ctl_value_at(c, SONG_CTL_MODULATION, n) <= 0.0 && ss_ctl_value_at(c, SONG_CTL_PRESSURE, n) <= 0.0)
        c->vib_frames = 0;
    else
        c->vib_frames += n;
    return cents == 0.0 ? 1.0 : exp2(cents / 1200.0);
}

/* A voice's block with its increment bent by factor (1: as it is): what
   the block changed in the increment (a portamento, a patch's vibrato)
   is kept, unbent, and an unbent voice's increment comes back exact. A
   SoundFont voice bends through its modulators instead. */
static int bent_block(ss_gen *g, double factor, int n_channels, int interp, sample_t *buf, int stride, int n,
                      const sample_t gain[], int *finished)
{
    if (factor == 1.0 || g->sf2 != nullptr)
        return ss_gen_block(g, n_channels, interp, buf, stride, n, gain, finished);
    double inc = g->inc, bent = inc * factor;
    g->inc = bent;
    int played = ss_gen_block(g, n_channels, interp, buf, stride, n, gain, finished);
    g->inc = inc + (g->inc - bent) / factor;
    return played;
}

/* ------------------------------------------------------------------ */
/* The reverb and chorus sends                                         */

/* The track's send controllers over the next n frames (at their middle). */
static void ctl_sends(const ss_ins *i, int n, double cc[2])
{
    cc[0] = ss_ctl_value_at(&i->ctl, SONG_CTL_REVERB_SEND, n / 2);
    cc[1] = ss_ctl_value_at(&i->ctl, SONG_CTL_CHORUS_SEND, n / 2);
}

/* The reverb and chorus sends of voice g (0 to 1) and the factor that
   makes its mono sound of the sum of its first two channels: a SoundFont
   voice sends as its zone and the controllers give (its sound before its
   pan), a wave or patch voice the controllers over 127 (the mean of its
   two sides). */
static void voice_sends(ss_gen *g, const double cc[2], double send[2], double *mono)
{
    if (g->sf2 != nullptr) {
        ss_sf2_voice_sends(g->sf2, cc, send);
        double sides = g->sf2->pan_l + g->sf2->pan_r;
        *mono = sides > 0.0 ? 1.0 / sides : 0.0;
        return;
    }
    send[0] = cc[0] / 127.0;
    send[1] = cc[1] / 127.0;
    *mono = 0.5;
}

/* The voices' next n frames into mix (n_channels wide, from channel 0)
   while the song's units are on: a voice that sends plays into frames of
   its own first, added to mix, and its mono sound times its sends goes
   to rev and cho (n frames each, cleared here). SoundFont voices go to
   sf2_mix, sf2_rev and sf2_cho instead (cleared here when they are other
   frames): under moved controllers their modulators gave them their
   gains, which the track's gains must not give them again. Returns the
   frames in which a voice played; *sending is false when none sent. */
static int voices_sending(ss_ins *i, double pitch, int n_channels, int interp, sample_t *mix, sample_t *sf2_mix, int n,
                          sample_t *rev, sample_t *cho, sample_t *sf2_rev, sample_t *sf2_cho, bool *sending)
{
    double cc[2];
    ctl_sends(i, n, cc);
    int active = 0, finished;
    *sending = false;
    for (int f = 0; f < n; f++)
        rev[f] = cho[f] = 0.0;
    if (sf2_rev != rev)
        for (int f = 0; f < n; f++)
            sf2_rev[f] = sf2_cho[f] = 0.0;
    sample_t own[SS_BLOCK_FRAMES * KVOR_MAX_CHANNELS];
    for (ss_gen *g = i->gens; g != nullptr;) {
        ss_gen *next = g->next;
        double send[2], mono;
        voice_sends(g, cc, send, &mono);
        bool sf2 = g->sf2 != nullptr;
        sample_t *into = sf2 ? sf2_mix : mix;
        sample_t *to_rev = sf2 ? sf2_rev : rev, *to_cho = sf2 ? sf2_cho : cho;
        int played;
        if (send[0] == 0.0 && send[1] == 0.0) {
            played = bent_block(g, pitch, n_channels, interp, into, n_channels, n, ss_unit_gain, &finished);
        }
        else {
            *sending = true;
            for (int f = 0; f < n * n_channels; f++)
                own[f] = 0.0;
            played = bent_block(g, pitch, n_channels, interp, own, n_channels, n, ss_unit_gain, &finished);
            for (int f = 0; f < n * n_channels; f++)
                into[f] += own[f];
            for (int f = 0; f < n; f++) {
                const sample_t *o = own + (ptrdiff_t)f * n_channels;
                double m = n_channels >= 2 ? (o[0] + o[1]) * mono : o[0] * 2.0 * mono;
                to_rev[f] += m * send[0];
                to_cho[f] += m * send[1];
            }
        }
        if (finished)
            ss_gen_free(&i->gens, g);
        if (played > active)
            active = played;
        g = next;
    }
    return active;
}

/* The instrument's sends of n frames into the send columns of out,
   scaled as its sound is: the mean of its first two channels' volumes
   and the volume and expression of its controllers (not its pan: the
   units take mono). */
static void sends_out(const ss_ins *i, const sample_t *rev, const sample_t *cho, bool ctl, const sample_t *ca,
                      sample_t *out, int stride, int n)
{
    double vol = i->n_channels >= 2 ? 0.5 * (i->vols[0] + i->vols[1]) : i->vols[0];
    for (int f = 0; f < n; f++) {
        double g = vol * (ctl ? ca[f] : 1.0);
        sample_t *o = out + (ptrdiff_t)f * stride + ss_fx_send_at;
        o[0] += rev[f] * g;
        o[1] += cho[f] * g;
    }
}

/* n frames of the instrument into out: each voice's frames in turn, then
   the channel volumes and the effect chains, frame by frame. Returns the
   frames in which it was active. */
/* Adds n stereo frames of mix times the volumes into out, left and right
   side by side: out[f * stride] += mix[2 * f] * v0, and so on. */
typedef double ins_pair __attribute__((vector_size(16)));
static inline void ins_add_stereo(sample_t *out, int stride, const sample_t *mix, sample_t v0, sample_t v1, int n)
{
    const ins_pair vols = {v0, v1};
    const sample_t *end = mix + 2 * n;
#pragma GCC unroll 4
    for (; mix != end; mix += 2, out += stride) {
        ins_pair m, o;
        memcpy(&m, mix, sizeof m);
        memcpy(&o, out, sizeof o);
        o += m * vols;
        memcpy(out, &o, sizeof o);
    }
}

static int ins_stretch(ss_ins *i, int interp, sample_t *out, int stride, int n)
{
    int finished;
    i->fresh = 0;

    if (i->n_channels == 2 && !i->disabled && i->effs[0] == nullptr && i->effs[1] == nullptr) {
        /* the usual stereo instrument without effects */
        sample_t v0 = i->vols[0], v1 = i->vols[1];

        /* Without a voice it would add 0.0 times the volumes, which
           changes no frame: the frames start at +0.0 and sums never make
           -0.0 of them, and x + 0.0 and x - 0.0 are x for any other x.
           An infinite or NaN volume would make NaN of it: that is kept. */
        bool finite = std::isfinite(v0) && std::isfinite(v1);
        if (i->gens == nullptr && finite)
            return n;
        sample_t ca[SS_BLOCK_FRAMES], cl[SS_BLOCK_FRAMES], cr[SS_BLOCK_FRAMES];
        bool ctl = ctl_gains(i, n, ca, cl, cr);
        ss_sf2_controls = i->ctl.moved ? &i->ctl : nullptr;
        ss_sf2_audible = finite && settings.ss_loudness == nullptr ? fmax(fabs(v0), fabs(v1)) * fabs(settings.ss_master_volume) : -1.0;
        /* the reverb may raise a voice too quiet to hear dry */
        bool fx = ss_fx_send_at >= 0 && stride >= ss_fx_send_at + 2;
        if (fx)
            ss_sf2_audible = -1.0;

        /* One voice: its frames straight into out, the volumes taken into
           its gains (its frame times pan times volume, where a mix of
           several voices takes the voices' sum times the volume: the two
           may differ in the last bit, so an instrument sounds by the one
           or the other as it holds one voice or more, on any number of
           threads alike). */
        if (i->gens != nullptr && i->gens->next == nullptr && finite && !ctl && !fx) {
            ss_gen *g = i->gens;
            const sample_t gain[2] = {v0, v1};
            bent_block(g, ctl_pitch(i, n), 2, interp, out, stride, n, gain, &finished);
            if (finished)
                ss_gen_free(&i->gens, g);
            if (i->n_buses > 0)
                ss_sf2_bus_drain(i, 2, out, stride, n, gain);
            return n;
        }

        sample_t mix[SS_BLOCK_FRAMES * 2];
        for (int f = 0; f < 2 * n; f++)
            mix[f] = 0.0;
        /* with the controllers moved, the WAV and patch voices go under the
           track's gains and the SoundFont voices, whose modulators gave
           them theirs, beside them */
        sample_t own[SS_BLOCK_FRAMES * 2];
        if (ctl)
            for (int f = 0; f < 2 * n; f++)
                own[f] = 0.0;
        double pitch = ctl_pitch(i, n);
        if (fx) {
            sample_t rev[SS_BLOCK_FRAMES], cho[SS_BLOCK_FRAMES], rev2[SS_BLOCK_FRAMES], cho2[SS_BLOCK_FRAMES];
            bool sending;
            voices_sending(i, pitch, 2, interp, mix, ctl ? own : mix, n, rev, cho, ctl ? rev2 : rev, ctl ? cho2 : cho,
                           &sending);
            if (sending) {
                sends_out(i, rev, cho, ctl, ca, out, stride, n);
                if (ctl)
                    sends_out(i, rev2, cho2, false, ca, out, stride, n);
            }
        }
        else if (!ctl && ss_sf2_controls == nullptr && ss_gen_lanes_on()) {
            /* no controllers: the SoundFont voices four to a vector */
            ss_gen_mix_lanes(&i->gens, interp, mix, n);
        }
        else {
            for (ss_gen *g = i->gens; g != nullptr;) {
                ss_gen *next = g->next;
                bent_block(g, pitch, 2, interp, ctl && g->sf2 != nullptr ? own : mix, 2, n, ss_unit_gain, &finished);
                if (finished)
                    ss_gen_free(&i->gens, g);
                g = next;
            }
        }
        if (ctl) {
            if (i->n_buses > 0)
                ss_sf2_bus_drain(i, 2, own, 2, n, ss_unit_gain);
            for (int f = 0; f < n; f++) {
                out[f * stride] += mix[2 * f] * v0 * cl[f] + own[2 * f] * v0;
                out[f * stride + 1] += mix[2 * f + 1] * v1 * cr[f] + own[2 * f + 1] * v1;
            }
            return n;
        }
        if (i->n_buses > 0)
            ss_sf2_bus_drain(i, 2, mix, 2, n, ss_unit_gain);
        ins_add_stereo(out, stride, mix, v0, v1, n);
        return n;
    }

    int n_channels = i->n_channels < KVOR_MAX_CHANNELS ? i->n_channels : KVOR_MAX_CHANNELS;

    /* After its end the instrument's chains ring out on silence; one
       without chains (or whose chains have rung out) is done. */
    int ring = i->disabled ? ring_frames(i, n_channels) : 0;
    if (i->disabled && i->gens == nullptr && ring < 0) {
        for (int c = 0; c < n_channels; c++)
            ss_eff_off(&i->effs[c]);
        return 0;
    }

    sample_t dsp[SS_BLOCK_FRAMES * KVOR_MAX_CHANNELS];
    for (int f = 0; f < n * n_channels; f++)
        dsp[f] = 0.0;

    sample_t ca[SS_BLOCK_FRAMES], cl[SS_BLOCK_FRAMES], cr[SS_BLOCK_FRAMES];
    bool ctl = ctl_gains(i, n, ca, cl, cr);
    ss_sf2_controls = i->ctl.moved ? &i->ctl : nullptr;
    /* with the track's controllers moved, the SoundFont voices apart: the
       gains go to the others alone */
    sample_t own[SS_BLOCK_FRAMES * KVOR_MAX_CHANNELS];
    if (ctl)
        for (int f = 0; f < n * n_channels; f++)
            own[f] = 0.0;

    ss_sf2_audible = 0.0;
    for (int c = 0; c < n_channels; c++) {
        if (i->effs[c] != nullptr || !std::isfinite(i->vols[c]))
            ss_sf2_audible = -1.0;
        else if (ss_sf2_audible >= 0.0)
            ss_sf2_audible = fmax(ss_sf2_audible, fabs(i->vols[c]) * fabs(settings.ss_master_volume));
    }
    if (!std::isfinite(settings.ss_master_volume) || settings.ss_loudness != nullptr || ss_fx_send_at >= 0)
        ss_sf2_audible = -1.0;

    /* A disabled instrument is active while a voice is left: up to the
       frame in which its last voice finished. */
    int active = i->disabled ? 0 : n;
    double pitch = ctl_pitch(i, n);
    if (ss_fx_send_at >= 0 && stride >= ss_fx_send_at + 2) {
        sample_t rev[SS_BLOCK_FRAMES], cho[SS_BLOCK_FRAMES], rev2[SS_BLOCK_FRAMES], cho2[SS_BLOCK_FRAMES];
        bool sending;
        int played = voices_sending(i, pitch, n_channels, interp, dsp, ctl ? own : dsp, n, rev, cho, ctl ? rev2 : rev,
                                    ctl ? cho2 : cho, &sending);
        if (played > active)
            active = played;
        if (sending) {
            sends_out(i, rev, cho, ctl, ca, out, stride, n);
            if (ctl)
                sends_out(i, rev2, cho2, false, ca, out, stride, n);
        }
    }
    else {
        for (ss_gen *g = i->gens; g != nullptr;) {
            ss_gen *next = g->next;
            sample_t *into = ctl && g->sf2 != nullptr ? own : dsp;
            int played = bent_block(g, pitch, n_channels, interp, into, n_channels, n, ss_unit_gain, &finished);
            if (finished)
                ss_gen_free(&i->gens, g);
            if (played > active)
                active = played;
            g = next;
        }
    }
    if (i->n_buses > 0)
        ss_sf2_bus_drain(i, n_channels, ctl ? own : dsp, n_channels, n, ss_unit_gain);

    /* the channel volumes, then the chains; an empty chain is no call.
       After the instrument's end and its last voice, its chains go on
       until their output has stayed below half a step of the 16-bit
       output (after the master volume) for as long as their longest
       delay line, or for SS_RING_OUT_MAX_SECS at most (a chain that
       feeds back at full gain rings for ever). */
    int played = active;
    if (ring >= 0)
        played = n;
    for (int f = 0; f < played; f++) {
        const sample_t *d = dsp + (ptrdiff_t)f * n_channels;
        sample_t *o = out + (ptrdiff_t)f * stride;
        bool quiet = true;
        for (int c = 0; c < n_channels; c++) {
            sample_t s = d[c] * i->vols[c];
            /* the pan between the first two channels, the gain on all */
            if (ctl)
                s = s * (c == 0 ? cl[f] : (c == 1 ? cr[f] : ca[f])) + own[(ptrdiff_t)f * n_channels + c] * i->vols[c];
            sample_t y = i->effs[c] != nullptr ? ss_eff_process(i->effs[c], s) : s;
            o[c] += y;
            if (!(fabs(y * settings.ss_master_volume) < SS_QUIET_LEVEL))
                quiet = false;
        }
        if (ring < 0)
            continue;
        if (f < active) {
            i->quiet = 0;
            i->ringing = 0;
            continue;
        }
        i->quiet = quiet ? i->quiet + 1 : 0;
        i->ringing++;
        if (i->quiet > ring || i->ringing >= SS_RING_OUT_MAX_SECS * settings.ss_frequency) {
            active = f;
            break;
        }
        active = f + 1;
    }

    /* silent after its end: the frame after the last voice clears the
       chains */
    if (active < n) {
        for (int c = 0; c < n_channels; c++)
            ss_eff_off(&i->effs[c]);
    }
    return active;
}

int ss_ins_block(ss_ins *i, int interp, sample_t *out, int stride, int n)
{
    if (n > SS_BLOCK_FRAMES)
        n = SS_BLOCK_FRAMES;
    if (!reads_paged_waves(i)) {
        int active = ins_stretch(i, interp, out, stride, n);
        ss_ctl_advance(&i->ctl, n);
        ss_sf2_controls = nullptr;
        return active;
    }

    /* one frame at a time: a stretch of one frame after the other */
    for (int f = 0; f < n; f++) {
        int active = ins_stretch(i, interp, out + (ptrdiff_t)f * stride, stride, 1);
        ss_ctl_advance(&i->ctl, 1);
        if (!active) {
            ss_sf2_controls = nullptr;
            return f;
        }
    }
    ss_sf2_controls = nullptr;
    return n;
}

/* Whether the instrument's stretch may give its voices to the lanes of
   several instruments: the usual stereo instrument without effects,
   moved controllers or sends, with two voices at least (one alone goes
   straight to the output), all of which fit the lanes. */
static bool pools_its_voices(const ss_ins *i, int interp, bool fx)
{
    if (i->n_channels != 2 || i->disabled || i->effs[0] != nullptr || i->effs[1] != nullptr || i->ctl.moved || fx)
        return false;
    if (!std::isfinite(i->vols[0]) || !std::isfinite(i->vols[1]))
        return false;
    if (i->gens == nullptr || i->gens->next == nullptr)
        return false;
    return ss_gen_lanes_fit(i->gens, interp);
}

/* The lanes' pool of one thread and the frames of its instruments. */
struct ins_pool {
    std::vector<ss_lane_voice> voices;
    std::vector<sample_t> mixes;
    /* per instrument: the first of its voices in the pool and the number,
       or -1 where it is mixed by itself */
    std::vector<int> first, count;
};
static thread_local ins_pool pool;

int ss_ins_blocks(ss_ins *ins, int n_ins, int interp, sample_t *out, int stride, int n)
{
    if (n > SS_BLOCK_FRAMES)
        n = SS_BLOCK_FRAMES;
    bool fx = ss_fx_send_at >= 0 && stride >= ss_fx_send_at + 2;
    ins_pool *p = &pool;
    int n_mixes = 0;
    /* which instruments share, if two at least do */
    if (!fx && ss_gen_lanes_on()) {
        p->first.resize((size_t)n_ins);
        for (int k = 0; k < n_ins; k++)
            p->first[(size_t)k] = pools_its_voices(&ins[k], interp, fx) ? n_mixes++ : -1;
    }
    if (n_mixes < 2) {
        /* nothing to share: each instrument's own lanes */
        int active = 0;
        for (int k = 0; k < n_ins; k++) {
            int a = ss_ins_block(&ins[k], interp, out, stride, n);
            active = a > active ? a : active;
        }
        return active;
    }

    p->voices.clear();
    p->count.assign((size_t)n_ins, 0);
    if (p->mixes.size() < (size_t)n_mixes * SS_BLOCK_FRAMES * 2)
        p->mixes.resize((size_t)n_mixes * SS_BLOCK_FRAMES * 2);
    for (int k = 0; k < n_ins; k++) {
        int m = p->first[(size_t)k];
        if (m < 0)
            continue;
        ss_ins *i = &ins[k];
        sample_t *mix = p->mixes.data() + (size_t)m * SS_BLOCK_FRAMES * 2;
        for (int f = 0; f < 2 * n; f++)
            mix[f] = 0.0;
        double audible = settings.ss_loudness == nullptr
                             ? fmax(fabs(i->vols[0]), fabs(i->vols[1])) * fabs(settings.ss_master_volume)
                             : -1.0;
        p->first[(size_t)k] = (int)p->voices.size();
        for (ss_gen *g = i->gens; g != nullptr; g = g->next)
            p->voices.push_back(ss_lane_voice{g, mix, audible, 0, 0});
        p->count[(size_t)k] = (int)p->voices.size() - p->first[(size_t)k];
    }
    ss_sf2_controls = nullptr;
    ss_gen_mix_pool(p->voices.data(), (int)p->voices.size(), interp, n);

    /* in track order, each instrument's frames as its own stretch gives
       them: its volumes into out */
    int active = 0;
    for (int k = 0; k < n_ins; k++) {
        ss_ins *i = &ins[k];
        if (p->count[(size_t)k] == 0) {
            int a = ss_ins_block(i, interp, out, stride, n);
            active = a > active ? a : active;
            continue;
        }
        i->fresh = 0;
        const ss_lane_voice *v = p->voices.data() + p->first[(size_t)k];
        for (int j = 0; j < p->count[(size_t)k]; j++)
            if (v[j].finished)
                ss_gen_free(&i->gens, v[j].g);
        sample_t *mix = v[0].mix;
        if (i->n_buses > 0)
            ss_sf2_bus_drain(i, 2, mix, 2, n, ss_unit_gain);
        ins_add_stereo(out, stride, mix, i->vols[0], i->vols[1], n);
        ss_ctl_advance(&i->ctl, n);
        ss_sf2_controls = nullptr;
        active = n > active ? n : active;
    }
    return active;
}

/* Adds one frame of the instrument into the output frame (16 channels):
   its voices, scaled by the channel volumes and passed through the
   channel effect chains. Returns 1 while active; 0 once disabled and
   silent, when its effect chains are cleared. */
int ss_ins_frame(ss_ins *i, sample_t frame[])
{
    int active = ins_stretch(i, settings.ss_interpolation, frame, KVOR_MAX_CHANNELS, 1);
    ss_ctl_advance(&i->ctl, 1);
    /* the controllers are the instrument's voices' alone: a voice played
       by itself afterwards reads none */
    ss_sf2_controls = nullptr;
    return active;
}

void ss_ins_free(ss_ins *i)
{
    ss_sf2_buses_free(i);
    for (int c = 0; c < i->n_channels; c++)
        ss_eff_off(&i->effs[c]);
    free(i->layers);
    free(i->vols);
    free(i->effs);
    i->layers = nullptr;
    i->vols = nullptr;
    i->effs = nullptr;
    i->n_layers = 0;
    i->n_channels = 0;
    i->gens = nullptr;
}
