/*
 * Kvorane - the synthesis engine's own declarations: the voice lists,
 * the pieces effects are built from, and the per-module resets.
 */
#ifndef SS_ENGINE_H
#define SS_ENGINE_H

#include <climits>
#include <cmath>
#include <cstdint>

#include "kvor.h"
#include "softsynth/synth.h"

/* Frames the page starts before the frame whose read missed it. */
enum { SS_PAGE_LEAD = 441 };

/* Page loads with one page size before the page doubles. */
enum { SS_PAGE_LOADS_BEFORE_DOUBLING = 8 };

/* Most frames the render loop mixes at once between two events. */
static constexpr int SS_BLOCK_FRAMES = 64;

/* How far ahead of a voice's reads its wave is fetched into the cache. */
enum { SS_PREFETCH_BYTES = 512 };

/* Milliseconds to a frame count, truncated toward zero and clamped to
   what an int holds (NaN gives 0). */
int ss_ms_to_frames(double ms);

/* Voice lists: insert at the head, unlink a member, unlink the head. */
void ss_gen_enqueue(ss_gen **q, ss_gen *g);
void ss_gen_dequeue(ss_gen **q, ss_gen *g);
ss_gen *ss_gen_pop(ss_gen **q);

/* Appends an effect of size ms with the given gain and per-sample
   function to the chain; returns it, or null when it cannot be made. */
ss_eff *ss_eff_add(ss_eff **ec, double size, sample_t gain, ss_eff_func func);
void ss_eff_set_lfo(ss_eff *e, double freq, double phase, double depth);
double ss_eff_lfo(ss_eff *e);
sample_t *eff_cursor_ptr(ss_eff *e);

/* The samples of channels 0 to nch-1 of wave w at the fractional frame
   offset, interpolated by interp (the value of ss_interpolation) exactly
   as ss_get_sample does and each multiplied by vol, read straight from the
   page. This is the common case of the per-frame render loop: every frame
   the interpolation needs is in the page, so no page can load and the
   channels share one set of positions. Returns 1 when out holds the nch
   samples; 0 (out undefined) when a frame is outside the page or the
   position is one that ss_get_sample treats apart (before the wave, beyond
   what an int holds): the caller then reads each channel through
   ss_get_sample. */
static inline __attribute__((always_inline)) int ss_read_page(const ss_wave *w, double offset, int interp, int nch,
                                                              sample_t vol, sample_t out[])
{
    if (offset < 0.0)
        offset += w->size;

    /* the frames held are first to end - 1 */
    long long first = w->p_offset;
    long long end = first + w->p_size;

    /* One test for the usual case, a position between the ends of the
       wave (which also says that it is a number that an int holds). */
    bool between = offset >= 1.0 && offset <= w->size - 3 && offset < 2147483000.0;
    if (!between && !(offset >= 0.0 && offset < 2147483000.0))
        return 0;

    int i1 = (int)offset;
    /* offset is not negative here: its floor is its truncation */
    double d = offset - (double)i1;

    if (interp == 3 || interp == 2) {
        if (between) {
            /* offset - 1 is exact for an offset from 1 on (1 is a whole
               number of the offset's units), so its truncation is i1 - 1 */
            int i0 = i1 - 1;
            int i2 = (int)(offset + 1);
            int i3 = (int)(offset + 2);
            if (i0 < first || i3 >= end)
                return 0;
            for (int c = 0; c < nch; c++)
                if (w->wave[c] == nullptr)
                    return 0;
            long long k0 = i0 - first, k1 = i1 - first, k2 = i2 - first, k3 = i3 - first;

            /* A voice walks through its wave: ask for the memory that the
               reads of the frames to come will need (a hint only; it reads
               nothing and cannot fault, even past the end of the page). */
            for (int c = 0; c < nch; c++)
                __builtin_prefetch((const void *)((uintptr_t)(w->wave[c] + k3) + SS_PREFETCH_BYTES));

            if (interp == 2) {
                for (int c = 0; c < nch; c++) {
                    const sample_t *a = w->wave[c];
                    sample_t s0 = a[k0], s1 = a[k1], s2 = a[k2], s3 = a[k3];
                    sample_t p = 5 * s3 - 11 * s2 + 7 * s1 - s0;
                    sample_t q = 5 * s0 - 11 * s1 + 7 * s2 - s3;
                    out[c] = (((1 - d) * (6 * s1 + d * (d - 2) * q / 4) + d * (6 * s2 + (d + 1) * (d - 1) * p / 4)) / 6) * vol;
                }
                return 1;
            }

            /* Lagrange: the two factors of d are the same for every channel */
            double h = (d - 1) / 2;
            double t = (d - 2) / 6;
            for (int c = 0; c < nch; c++) {
                const sample_t *a = w->wave[c];
                sample_t s0 = a[k0], s1 = a[k1], s2 = a[k2], s3 = a[k3];
                out[c] = (s0 + d * ((s1 - s0) + h * ((s0 - 2 * s1 + s2) + t * (s3 - 3 * s2 + 3 * s1 - s0)))) * vol;
            }
            return 1;
        }
    }
    else if (interp == 1) {
        if (!(offset > w->size - 2)) {
            int i2 = (int)(offset + 1);
            if (i1 < first || i2 >= end)
                return 0;
            for (int c = 0; c < nch; c++)
                if (w->wave[c] == nullptr)
                    return 0;
            long long k1 = i1 - first, k2 = i2 - first;
            for (int c = 0; c < nch; c++) {
                const sample_t *a = w->wave[c];
                sample_t s1 = a[k1], s2 = a[k2];
                out[c] = (s1 + (s2 - s1) * d) * vol;
            }
            return 1;
        }
    }
    else if (interp != 0)
        return 0;

    /* the stored sample itself: no interpolation, or an edge of the wave */
    if (i1 < first || i1 >= end)
        return 0;
    for (int c = 0; c < nch; c++)
        if (w->wave[c] == nullptr)
            return 0;
    for (int c = 0; c < nch; c++)
        out[c] = w->wave[c][i1 - first] * vol;
    return 1;
}

/* True when no read of the wave can load a page: it has no file to load
   from, or its page, from frame 0, already holds all of it (a WAV sample
   shorter than the page size, once its first read has loaded it). */
static inline bool ss_wave_whole(const ss_wave *w)
{
    return w->filename == nullptr || (w->p_offset == 0 && (double)w->p_size >= w->size);
}

void ss_gen_read_and_spread(ss_gen *g, ss_wave *w, double v, int nch, int out, bool read, sample_t work[],
                            sample_t frame[]);

/* One frame of the voice g into frame (n_channels output channels, 16 at
   most written), with interp the interpolation in force: the body of
   ss_gen_frame, inlined into the instruments' voice loop so that a voice
   costs no call. Returns 1 when the voice has finished (past the end of a
   wave that does not loop, or at the end of its release), else 0. */
static inline __attribute__((always_inline)) int ss_gen_frame_body(ss_gen *g, int n_channels, int interp,
                                                                   sample_t frame[])
{
    sample_t work[KVOR_MAX_CHANNELS];
    ss_wave *w = g->w;
    double v = g->cursor;
    int finished = 0;

    if (g->attack > 0) {
        g->vol += g->davol;
        g->attack--;
    }

    if (g->vib_inc != 0.0) {
        g->vibrato += g->vib_inc;
        v += sin(g->vibrato) * g->vib_depth;
    }

    int nch = w->n_channels < KVOR_MAX_CHANNELS ? w->n_channels : KVOR_MAX_CHANNELS;
    int out = n_channels < KVOR_MAX_CHANNELS ? n_channels : KVOR_MAX_CHANNELS;

    if (nch == 1 && w->first_channel == 0 && w->skip_channels == 0 && ss_read_page(w, v, interp, 1, g->vol, work)) {
        /* a mono wave on every output channel, the usual layer; in
           stereo two adds */
        if (out == 2) {
            frame[0] += work[0];
            frame[1] += work[0];
        }
        else {
            for (int n = 0; n < out; n++)
                frame[n] += work[0];
        }
    }
    else {
        /* through a copy, so that frame itself never leaves the caller's
           registers */
        sample_t mix[KVOR_MAX_CHANNELS];
        for (int n = 0; n < out; n++)
            mix[n] = frame[n];
        ss_gen_read_and_spread(g, w, v, nch, out, !ss_read_page(w, v, interp, nch, g->vol, work), work, mix);
        for (int n = 0; n < out; n++)
            frame[n] = mix[n];
    }

    g->cursor += g->inc;

    if (g->cursor > w->loop_end) {
        if (w->loop_start < 0)
            finished = 1;
        else
            g->cursor = w->loop_start;
    }

    if (g->note_id == -1) {
        g->vol -= g->dsvol;
        if (g->sustain > INT_MIN)
            g->sustain--;
        if (g->sustain <= 0)
            finished = 1;
    }

    g->inc += g->portamento;

    return finished;
}

int ss_ins_frame_general(ss_ins *i, sample_t frame[]);

/* n frames (1 to SS_BLOCK_FRAMES) of the voice g added into buf, frame f
   at buf + f * stride with n_channels channels of it, exactly as n calls
   of ss_gen_frame_body would add them. Stops after the frame in which the
   voice finished: returns the frames played, and sets *finished when the
   voice has finished (it is not freed here). */
int ss_gen_block(ss_gen *g, int n_channels, int interp, sample_t *buf, int stride, int n, int *finished);

/* ss_gen_block for the one voice of a stereo instrument without effects,
   with the instrument's channel volumes v0 and v1 (finite) applied as the
   frames are added to out: the same bits as adding the voice to frames of
   0.0 and those, times the volumes, to out. (The frames of out are never
   -0.0, being sums that start at +0.0, so adding a product of -0.0 there
   is adding +0.0.) */
int ss_gen_block_scaled(ss_gen *g, int interp, sample_t *out, int stride, int n, sample_t v0, sample_t v1,
                        int *finished);

/* n frames (1 to SS_BLOCK_FRAMES) of the instrument i added into out,
   frame f at out + f * stride (stride at least 2 and at least the
   instrument's channels, 16 at most), exactly as n calls of
   ss_ins_frame_body would add them, for a stretch of frames without
   events. Returns the number of leading frames in which the instrument
   was active (those calls would have returned 1): n, or fewer once it is
   disabled and silent. */
int ss_ins_block(ss_ins *i, int interp, sample_t *out, int stride, int n);

/* One frame of the instrument i into frame, with interp the interpolation
   in force: the body of ss_ins_frame, inlined into the render loop so that
   an instrument costs no call. The usual stereo instrument without effects
   is mixed here, its voices' sum kept in registers; every other (more
   channels, effects, disabled) goes to ss_ins_frame_general. */
static inline __attribute__((always_inline)) int ss_ins_frame_body(ss_ins *i, int interp, sample_t frame[])
{
    if (i->n_channels != 2 || i->disabled || i->effs[0] != nullptr || i->effs[1] != nullptr)
        return ss_ins_frame_general(i, frame);

    sample_t mix[2] = {0.0, 0.0};
    for (ss_gen *g = i->gens; g != nullptr;) {
        ss_gen *next = g->next;
        if (ss_gen_frame_body(g, 2, interp, mix))
            ss_gen_free(&i->gens, g);
        g = next;
    }
    frame[0] += mix[0] * i->vols[0];
    frame[1] += mix[1] * i->vols[1];
    return 1;
}

/* Start-of-program state of the voice pool and of the note table. */
void ss_gen_reset(void);
void ss_core_reset(void);

#endif /* SS_ENGINE_H */
