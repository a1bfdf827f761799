/*
 * Kvorane - the synthesis engine's own declarations: the voice lists,
 * the pieces effects are built from, and the per-module resets.
 */
#ifndef SS_ENGINE_H
#define SS_ENGINE_H

#include <cstdint>

#include "kvor.h"

/* Channels of the output frame and of every working frame of the engine. */
enum { SS_MAX_CHANNELS = 16 };

/* Frames the page starts before the frame whose read missed it. */
enum { SS_PAGE_LEAD = 441 };

/* Page loads with one page size before the page doubles. */
enum { SS_PAGE_LOADS_BEFORE_DOUBLING = 8 };

/* How far ahead of a voice's reads its wave is fetched into the cache. */
enum { SS_PREFETCH_BYTES = 512 };

/* Milliseconds of release a generator gets when it starts. */
#define SS_GEN_DEFAULT_SUSTAIN 50.0

/* Milliseconds to a frame count, truncated toward zero and clamped to
   what an int holds (NaN gives 0). */
int ss_ms_to_frames(double ms);

/* Voice lists: insert at the head, unlink a member, unlink the head. */
void ss_gen_enqueue(ss_gen **q, ss_gen *g);
void ss_gen_dequeue(ss_gen **q, ss_gen *g);
ss_gen *ss_gen_pop(ss_gen **q);

/* Adds one frame of every voice of the list at q (as ss_gen_frame) and
   frees the voices that finished. */
void ss_gen_frames(ss_gen **q, int n_channels, sample_t frame[]);

/* Appends an effect of size ms with the given gain and per-sample
   function to the chain; returns it, or null when it cannot be made. */
ss_eff *ss_eff_add(ss_eff **ec, double size, sample_t gain, ss_eff_func func);
void ss_eff_set_lfo(ss_eff *e, double freq, double phase, double depth);
double ss_eff_lfo(ss_eff *e);
sample_t *eff_cursor_ptr(ss_eff *e);

/* The samples of channels 0 to nch-1 of wave w at the fractional frame
   offset, interpolated by ss_interpolation exactly as ss_get_sample does
   and each multiplied by vol, read straight from the page. This is the
   common case of the per-frame render loop: every frame the interpolation
   needs is in the page, so no page can load and the channels share one
   set of positions. Returns 1 when out holds the nch samples; 0 (out
   undefined) when a frame is outside the page or the position is one that
   ss_get_sample treats apart (before the wave, beyond what an int holds):
   the caller then reads each channel through ss_get_sample. */
static inline __attribute__((always_inline)) int ss_read_page(const ss_wave *w, double offset, int nch, sample_t vol, sample_t out[])
{
    if (offset < 0.0)
        offset += w->size;
    if (!(offset >= 0.0 && offset < 2147483000.0))
        return 0;

    int i1 = (int)offset;
    int lo = i1, hi = i1;
    int i0 = 0, i2 = 0, i3 = 0;
    bool between;

    switch (ss_interpolation) {
    case 0:
        between = false;
        break;
    case 1:
        between = !(offset > w->size - 2);
        if (between)
            hi = i2 = (int)(offset + 1);
        break;
    case 2:
    case 3:
        between = !(offset < 1 || offset > w->size - 3);
        if (between) {
            lo = i0 = (int)(offset - 1);
            i2 = (int)(offset + 1);
            hi = i3 = (int)(offset + 2);
        }
        break;
    default:
        return 0;
    }

    long long po = w->p_offset;
    if ((long long)lo - po < 0 || (long long)hi - po >= (long long)w->p_size)
        return 0;
    for (int c = 0; c < nch; c++)
        if (w->wave[c] == nullptr)
            return 0;

    /* A voice walks through its wave: ask for the memory that the reads
       of the frames to come will need (a hint only; it reads nothing and
       cannot fault, even past the end of the page). */
    for (int c = 0; c < nch; c++)
        __builtin_prefetch((const void *)((uintptr_t)(w->wave[c] + (hi - po)) + SS_PREFETCH_BYTES));

    /* offset is not negative here: its floor is its truncation */
    double d = offset - (double)i1;
    int k1 = (int)(i1 - po);

    if (!between) {
        for (int c = 0; c < nch; c++)
            out[c] = w->wave[c][k1] * vol;
        return 1;
    }

    if (ss_interpolation == 1) {
        int k2 = (int)(i2 - po);
        for (int c = 0; c < nch; c++) {
            const sample_t *a = w->wave[c];
            sample_t s1 = a[k1], s2 = a[k2];
            out[c] = (s1 + (s2 - s1) * d) * vol;
        }
        return 1;
    }

    int k0 = (int)(i0 - po), k2 = (int)(i2 - po), k3 = (int)(i3 - po);
    if (ss_interpolation == 2) {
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

/* Start-of-program state of the voice pool and of the note table. */
void ss_gen_reset(void);
void ss_core_reset(void);

#endif /* SS_ENGINE_H */
