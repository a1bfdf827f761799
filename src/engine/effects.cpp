/*
 * Kvorane - effects, one chain per output channel of an instrument: delay
 * lines (delay, echo, comb, allpass, flanger, reverb), a fader, tremolos
 * driven by a low-frequency oscillator, and wave shapers.
 */
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/base.h"
#include "engine/kernel.h"
#include "engine/engine.h"

/* Cycles and Hz to radians use 6.28 for a full turn. */
static constexpr double TURN = 6.28;

/* The three allpass filters of the reverb: length in ms, gain. */
static const struct {
    double size;
    sample_t gain;
} reverb_stages[] = {
    {20.0, 0.9},
    {36.0, 0.9},
    {39.0, 0.9},
};

/* A delay line shorter than one frame has nowhere to hold its signal:
   such an effect passes its input through. */
static sample_t func_pass(ss_eff *, sample_t input)
{
    return input;
}

/* The longest delay line that holds samples: a minute of sound. A longer
   one would let one directive of a score take gigabytes. */
static constexpr double MAX_DELAY_SECONDS = 60.0;

/* The sample memory a delay line holds, charged to the song's memory
   account while the effect lives; 0 for the fader's frame counter. */
static size_t delay_line_bytes(const ss_eff *e)
{
    return e->line.buf != nullptr ? (size_t)e->line.size * sizeof(sample_t) : 0;
}

/* Appends an effect whose buffer, when the length comes to a frame or
   more, either holds samples (storage: zeroed, and charged to the song's
   memory) or only counts frames (the fader, whose buffer needs no sample
   memory at all). The chain's first effect keeps its last, so that an
   effect is appended in constant time however long the chain. Memory that
   cannot be had, or a song whose delay lines pass its memory bound, ends
   the run with the out-of-memory status. */
static ss_eff *eff_add(ss_eff **ec, double size, sample_t gain, ss_eff_func func, bool storage)
{
    double frames = size / 1000.0 * settings.ss_frequency;

    ss_eff *e = (ss_eff *)calloc(1, sizeof(ss_eff));
    if (e == nullptr)
        kvor_nomem("effect");

    if (frames >= 1.0) {
        double limit = storage ? MAX_DELAY_SECONDS * settings.ss_frequency : (double)INT_MAX;
        if (limit > (double)INT_MAX)
            limit = (double)INT_MAX;
        if (frames > limit) {
            if (storage) {
                kvor_progress_clear();
                fprintf(stderr, "Effect of %.0f ms shortened to %.0f seconds\n", size, MAX_DELAY_SECONDS);
            }
            frames = limit;
        }
        int n = (int)frames;
        if (storage) {
            if (!kvor_mem_charge((size_t)n * sizeof(sample_t)))
                kvor_mem_exceeded("delay lines of effects");
            /* zeroed by the allocator: untouched pages for a long line */
            e->line.buf = (sample_t *)calloc((size_t)n, sizeof(sample_t));
            if (e->line.buf == nullptr)
                kvor_nomem("delay line");
        }
        e->line.size = n;
    }

    e->gain = gain;
    e->func = func;

    if (*ec == nullptr)
        *ec = e;
    else
        (*ec)->last->next = e;
    (*ec)->last = e;
    return e;
}

ss_eff *ss_eff_add(ss_eff **ec, double size, sample_t gain, ss_eff_func func)
{
    return eff_add(ec, size, gain, func, true);
}

/* An effect of a delay line gets its function only when it has a buffer;
   without one it passes its input through. */
static ss_eff *add_delay_line(ss_eff **ec, double size, sample_t gain, ss_eff_func func)
{
    ss_eff *e = ss_eff_add(ec, size, gain, func);
    if (e != nullptr && e->line.size == 0)
        e->func = func_pass;
    return e;
}

void ss_eff_set_lfo(ss_eff *e, double freq, double phase, double depth)
{
    e->lfo = phase * TURN;
    e->lfo_inc = freq * TURN / settings.ss_frequency;
    e->lfo_depth = depth / 1000.0 * settings.ss_frequency;
}

/* The oscillator's value, then one step on. */
double ss_eff_lfo(ss_eff *e)
{
    double r = sin(e->lfo);
    e->lfo += e->lfo_inc;
    return r;
}

/* The slot of the delay line at its position: it still holds the sample
   stored one line length ago. */
sample_t *eff_cursor_ptr(ss_eff *e)
{
    return &e->line.buf[e->line.pos];
}

static sample_t func_delay(ss_eff *e, sample_t input)
{
    sample_t *p = eff_cursor_ptr(e);
    sample_t s = *p;
    *p = input;
    return s;
}

static sample_t func_echo(ss_eff *e, sample_t input)
{
    sample_t *p = eff_cursor_ptr(e);
    sample_t s = *p * e->gain;
    *p = input;
    return input + s;
}

static sample_t func_comb(ss_eff *e, sample_t input)
{
    sample_t *p = eff_cursor_ptr(e);
    sample_t s = *p;
    *p = input + e->gain * s;
    return input + s;
}

static sample_t func_allpass(ss_eff *e, sample_t input)
{
    sample_t *p = eff_cursor_ptr(e);
    sample_t s = *p;
    sample_t t = input + e->gain * s;
    s = s - e->gain * t;
    *p = t;
    return s;
}

static sample_t func_flanger(ss_eff *e, sample_t input)
{
    double c = e->line.pos - e->lfo_depth - (ss_eff_lfo(e) * e->lfo_depth);
    sample_t s = ss_delay_line_sample(&e->line, c) * e->gain;
    *eff_cursor_ptr(e) = input;
    return input + s;
}

static sample_t func_wobble(ss_eff *e, sample_t input)
{
    return fabs(ss_eff_lfo(e)) * input * e->gain + (1.0 - e->gain) * input;
}

static sample_t func_square_wobble(ss_eff *e, sample_t input)
{
    return ss_eff_lfo(e) > 0.0 ? input : 0.0;
}

static sample_t func_half_wobble(ss_eff *e, sample_t input)
{
    sample_t s = ss_eff_lfo(e);
    return s > 0.0 ? s * input : 0.0;
}

static sample_t func_fader(ss_eff *e, sample_t input)
{
    sample_t s = e->gain * input;
    e->gain += e->igain;
    if (e->line.pos == e->line.size - 1)
        e->igain = 0.0;
    return s;
}

static sample_t func_foldback(ss_eff *e, sample_t input)
{
    if (input > e->gain)
        return e->gain - (input - e->gain);
    if (input < -e->gain)
        return -e->gain - input - e->gain;
    return input;
}

static sample_t func_atan(ss_eff *e, sample_t input)
{
    return atan(input * e->gain) / e->gain;
}

static sample_t func_distort(ss_eff *e, sample_t input)
{
    return input - e->gain * input * input * input;
}

static sample_t func_overdrive(ss_eff *e, sample_t input)
{
    return input * (fabs(input) + e->gain) / (input * input + (e->gain - 1.0) * fabs(input) + 1.0);
}

/* The input size ms later. */
ss_eff *ss_eff_delay(ss_eff **ec, double size)
{
    return add_delay_line(ec, size, 0.0, func_delay);
}

/* The input plus one copy of it size ms later, scaled by gain. */
ss_eff *ss_eff_echo(ss_eff **ec, double size, sample_t gain)
{
    return add_delay_line(ec, size, gain, func_echo);
}

/* Feedback comb: the delayed signal recirculates scaled by gain. */
ss_eff *ss_eff_comb(ss_eff **ec, double size, sample_t gain)
{
    return add_delay_line(ec, size, gain, func_comb);
}

ss_eff *ss_eff_allpass(ss_eff **ec, double size, sample_t gain)
{
    return add_delay_line(ec, size, gain, func_allpass);
}

/* The input plus a copy read between 0 and 2 x depth ms behind the
   delay line's position, swinging at freq Hz from phase (cycles). The depth is
   held to half the buffer so that the read stays inside it. */
ss_eff *ss_eff_flanger(ss_eff **ec, double size, sample_t gain, double depth, double freq, double phase)
{
    ss_eff *e = add_delay_line(ec, size, gain, func_flanger);
    if (e == nullptr)
        return nullptr;

    ss_eff_set_lfo(e, freq, phase, depth);
    if (e->line.size > 0) {
        double most = e->line.size / 2.0;
        if (!(e->lfo_depth >= 0.0))
            e->lfo_depth = 0.0;
        else if (e->lfo_depth > most)
            e->lfo_depth = most;
    }
    return e;
}

/* Tremolo at twice freq Hz; gain 0 leaves the input alone, 1 is full. */
ss_eff *ss_eff_wobble(ss_eff **ec, double freq, double phase, sample_t gain)
{
    ss_eff *e = ss_eff_add(ec, 0.0, gain, func_wobble);
    if (e != nullptr)
        ss_eff_set_lfo(e, freq, phase, 0.0);
    return e;
}

/* The input while the oscillator is above 0.0, else silence. */
ss_eff *ss_eff_square_wobble(ss_eff **ec, double freq, double phase)
{
    ss_eff *e = ss_eff_add(ec, 0.0, 0.0, func_square_wobble);
    if (e != nullptr)
        ss_eff_set_lfo(e, freq, phase, 0.0);
    return e;
}

/* The input scaled by the positive half of the oscillator. */
ss_eff *ss_eff_half_wobble(ss_eff **ec, double freq, double phase)
{
    ss_eff *e = ss_eff_add(ec, 0.0, 0.0, func_half_wobble);
    if (e != nullptr)
        ss_eff_set_lfo(e, freq, phase, 0.0);
    return e;
}

/* A volume ramp from initial to final over size ms, then held. */
ss_eff *ss_eff_fader(ss_eff **ec, double size, sample_t initial, sample_t final)
{
    ss_eff *e = eff_add(ec, size, initial, func_fader, false);
    if (e != nullptr && e->line.size == 0)
        e->func = func_pass;
    if (e != nullptr && e->line.size > 0)
        e->igain = (final - initial) / (size / 1000.0 * settings.ss_frequency);
    return e;
}

/* Three allpass filters in series; returns the first. */
ss_eff *ss_eff_reverb(ss_eff **ec)
{
    ss_eff *first = nullptr;

    for (const auto &st : reverb_stages) {
        ss_eff *e = ss_eff_allpass(ec, st.size, st.gain);
        if (first == nullptr)
            first = e;
    }
    return first;
}

/* Reflects the signal once at +threshold and -threshold. */
ss_eff *ss_eff_foldback(ss_eff **ec, sample_t threshold)
{
    return ss_eff_add(ec, 0.0, threshold, func_foldback);
}

/* Soft clipping by the arc tangent; a gain of 0.0 passes the input
   through (the curve's limit there). */
ss_eff *ss_eff_atan(ss_eff **ec, sample_t gain)
{
    return ss_eff_add(ec, 0.0, gain, gain == 0.0 ? func_pass : func_atan);
}

ss_eff *ss_eff_distort(ss_eff **ec, sample_t gain)
{
    return ss_eff_add(ec, 0.0, gain, func_distort);
}

ss_eff *ss_eff_overdrive(ss_eff **ec, sample_t gain)
{
    return ss_eff_add(ec, 0.0, gain, func_overdrive);
}

/* Runs the sample through the chain, first effect first, moving every
   delay line's position one slot on. An empty chain returns its input. */
sample_t ss_eff_process(ss_eff *e, sample_t s)
{
    for (; e != nullptr; e = e->next) {
        s = e->func(e, s);
        if (e->line.size > 0 && ++e->line.pos >= e->line.size)
            e->line.pos = 0;
    }
    return s;
}

/* Frees every effect of the chain with its buffer, giving the delay lines'
   memory back to the song's account; the chain is empty. */
void ss_eff_off(ss_eff **ec)
{
    ss_eff *e = *ec;

    while (e != nullptr) {
        ss_eff *next = e->next;
        kvor_mem_release(delay_line_bytes(e));
        free(e->line.buf);
        free(e);
        e = next;
    }
    *ec = nullptr;
}
