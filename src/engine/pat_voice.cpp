/*
 * Kvorane - voices of Gravis patch samples: the patch's six-stage volume
 * envelope, its tremolo and vibrato, and its scale tuning, stepped once a
 * millisecond as a Gravis synthesizer steps them, the gain gliding
 * between steps frame by frame.
 */
#include <climits>
#include <cmath>

#include "base/base.h"
#include "engine/kernel.h"
#include "engine/engine.h"

/* The shortest a stage after the attack may take, seconds: a faster
   ramp would click. */
static constexpr double PAT_SHORTEST_RAMP = 0.020;

/* The range of the envelope's exponential stages: level 0 is this far
   down (a factor of two per 6 dB). */
static constexpr double PAT_RANGE_OCTAVES = 6.0;

/* The attack and decay stages map the level to the amplitude straight;
   the later ones on a scale of 36 dB. */
double ss_pat_amplitude(int stage, double level)
{
    if (!(level > 0.0))
        level = 0.0;
    if (level > 1.0)
        level = 1.0;
    if (stage < SS_PAT_SUSTAIN_STAGE)
        return level;
    return exp2((level * 1024.0 / 1023.0 - 1.0) * PAT_RANGE_OCTAVES);
}

double ss_pat_key_frequency(const ss_wave *w, int note)
{
    if (!w->pat.present || w->pat.scale_factor == 1024)
        return ss_note_frequency(note);
    int base = w->pat.scale_freq;
    double keys = (double)(note - base) * (double)w->pat.scale_factor / 1024.0;
    return ss_note_frequency(base) * exp2(keys / 12.0);
}

/* The voice's envelope enters stage s (or the next stages that have no
   way to go): the level's step per control step toward the stage's
   offset, a stage after the attack taking at least PAT_SHORTEST_RAMP. */
static void pat_stage(ss_pat_run *r, int s)
{
    const ss_pat_patch *p = r->patch;
    for (; s < SS_PAT_STAGES; s++) {
        double dist = p->offset[s] - r->level;
        /* a held note waits in the sustain stage, even at its level */
        if (dist == 0.0 && !(s == SS_PAT_SUSTAIN_STAGE && !r->released))
            continue;
        double step = p->rate[s] * (double)r->tick / (double)settings.ss_frequency;
        if (s > 0) {
            double steps = PAT_SHORTEST_RAMP * (double)settings.ss_frequency / (double)r->tick;
            if (steps > 1.0 && step > fabs(dist) / steps)
                step = fabs(dist) / steps;
        }
        if (!(step > 0.0))
            step = 0.0;
        r->step = dist < 0.0 ? -step : step;
        r->stage = s;
        return;
    }
    r->stage = SS_PAT_STAGES;
    r->step = 0.0;
    r->ending = 1;
}

/* The gain of the voice now: envelope, tremolo, the track's attack and
   release fades, the note's volume. */
static double pat_gain(const ss_gen *g, double elapsed)
{
    const ss_pat_run *r = &g->pat;
    const ss_pat_patch *p = r->patch;
    double gain = r->note_vol;

    if (r->ending)
        return 0.0;
    if (p->envelope)
        gain *= ss_pat_amplitude(r->stage, r->level);
    if (p->trem_freq > 0.0) {
        double depth = p->trem_depth;
        if (p->trem_sweep > 0.0 && elapsed < p->trem_sweep)
            depth *= elapsed / p->trem_sweep;
        gain *= 1.0 + depth * sin(r->trem_phase);
    }
    if (r->attack_frames > 0) {
        double frames = elapsed * settings.ss_frequency;
        if (frames < r->attack_frames)
            gain *= frames / r->attack_frames;
    }
    if (r->released && r->fade_frames >= 0)
        gain *= r->fade_frames > 0 ? (double)r->fade_left / (double)r->fade_frames : 0.0;
    return gain;
}

void ss_pat_gen_start(ss_gen *g, const ss_ins *i, sample_t vol)
{
    const ss_pat_patch *p = &g->w->pat;
    ss_pat_run *r = &g->pat;

    *r = ss_pat_run{};
    if (!p->present)
        return;
    r->patch = p;
    r->moving = p->envelope || p->trem_freq > 0.0 || p->vib_freq > 0.0;
    r->fade_frames = i->sustain_given ? ss_ms_to_frames(i->sustain) : -1;
    if (i->sustain_given && r->fade_frames < 0)
        r->fade_frames = 0;
    if (!r->moving)
        return;

    r->tick = settings.ss_frequency / 1000 > 0 ? settings.ss_frequency / 1000 : 1;
    r->tick_left = 0;
    r->note_vol = vol;
    r->vib_mul = 1.0;
    r->attack_frames = i->attack_given ? ss_ms_to_frames(i->attack) : 0;
    /* the gain is the steps' from here on */
    g->attack = 0;
    g->davol = 0.0;
    if (p->envelope) {
        /* a track's attack stands for the patch's */
        if (r->attack_frames > 0) {
            r->level = p->offset[0];
            pat_stage(r, 1);
        }
        else
            pat_stage(r, 0);
    }
    g->vol = pat_gain(g, 0.0);
}

void ss_pat_gen_release(ss_gen *g)
{
    ss_pat_run *r = &g->pat;
    if (r->patch == nullptr || r->released)
        return;
    if (!r->moving) {
        /* A one-shot sample without an envelope rings to its end,
           unless the track gave its own release; a looping one fades
           over the track's release. */
        if (g->w->loop_start < 0 && r->fade_frames < 0) {
            g->sustain = INT_MAX;
            g->dsvol = 0.0;
        }
        return;
    }
    if (!r->patch->envelope && r->fade_frames < 0) {
        /* without an envelope: a one-shot sample rings to its end, a
           looping one fades over the track's release */
        if (g->w->loop_start >= 0)
            r->fade_frames = g->sustain > 0 ? g->sustain : 0;
    }
    r->released = 1;
    r->fade_left = r->fade_frames;
    /* the release starts with a step of its own */
    r->tick_left = 0;
    if (r->patch->envelope && r->fade_frames < 0 && r->stage < SS_PAT_STAGES)
        pat_stage(r, SS_PAT_SUSTAIN_STAGE + 1);
    /* the plain release of the kernel stays out of the way */
    g->sustain = INT_MAX;
    g->dsvol = 0.0;
}

/* One control step: the envelope, the LFOs and the fades move on by a
   step, and the gain glides to where they are over its frames. Returns
   1 when the voice has ended (its last step faded it to nothing). */
int ss_pat_gen_step(ss_gen *g)
{
    ss_pat_run *r = &g->pat;
    const ss_pat_patch *p = r->patch;
    const double fs = (double)settings.ss_frequency;

    if (r->ending)
        return 1;
    /* a fade of the track's own ends on its frame */
    int len = r->tick;
    bool fading = r->released && r->fade_frames >= 0;
    if (fading && r->fade_left < len)
        len = r->fade_left > 0 ? r->fade_left : 1;
    r->age += len / fs;

    if (p->envelope && !(r->released && r->fade_frames >= 0) && r->stage < SS_PAT_STAGES && r->step != 0.0) {
        double target = p->offset[r->stage];
        r->level += r->step;
        if (r->step > 0.0 ? r->level >= target : r->level <= target) {
            r->level = target;
            if (r->stage == SS_PAT_SUSTAIN_STAGE && !r->released)
                r->step = 0.0; /* a held note waits here */
            else
                pat_stage(r, r->stage + 1);
        }
        /* the release ends where the level does */
        if (r->released && r->stage > SS_PAT_SUSTAIN_STAGE && !(r->level > 0.0))
            r->ending = 1;
    }
    else if (p->envelope && r->released && r->fade_frames < 0 && r->step == 0.0)
        r->ending = 1; /* a release stage that cannot move */
    if (fading) {
        r->fade_left -= len;
        if (r->fade_left <= 0) {
            r->fade_left = 0;
            r->ending = 1;
        }
    }

    if (p->trem_freq > 0.0)
        r->trem_phase = fmod(r->trem_phase + 2.0 * M_PI * p->trem_freq * len / fs, 2.0 * M_PI);
    if (p->vib_freq > 0.0) {
        r->vib_phase = fmod(r->vib_phase + 2.0 * M_PI * p->vib_freq * len / fs, 2.0 * M_PI);
        double depth = p->vib_depth;
        if (p->vib_sweep > 0.0 && r->age < p->vib_sweep)
            depth *= r->age / p->vib_sweep;
        double mul = exp2(depth * sin(r->vib_phase) / 1200.0);
        g->inc = g->inc / r->vib_mul * mul;
        r->vib_mul = mul;
    }

    double target = pat_gain(g, r->age);
    g->attack = len;
    g->davol = (target - g->vol) / len;
    r->tick_left = len;
    return 0;
}

void ss_pat_gen_cut(ss_gen *g, int frames)
{
    ss_pat_run *r = &g->pat;
    if (frames < 1)
        frames = 1;
    g->note_id = -1;
    g->attack = 0;
    if (r->patch == nullptr || !r->moving) {
        /* the kernel's plain release, shortened */
        if (g->sustain > frames || g->dsvol == 0.0) {
            g->sustain = frames;
            g->dsvol = g->vol / frames;
        }
        return;
    }
    if (r->ending)
        return;
    /* a fade already under way goes on from where it stands */
    double left = r->released && r->fade_frames > 0 ? (double)r->fade_left / (double)r->fade_frames : 1.0;
    if (r->released && r->fade_frames >= 0 && r->fade_left <= frames)
        return;
    r->released = 1;
    r->fade_left = frames;
    r->fade_frames = left > 0.0 ? (int)fmin(frames / left, 1e9) : frames;
    r->tick_left = 0;
    g->sustain = INT_MAX;
    g->dsvol = 0.0;
}
