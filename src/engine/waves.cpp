/*
 * Kvorane - waves of sampled sound: the note frequencies, waves held whole
 * or paged in from their file, the interpolated read at a fractional frame
 * (of a wave or a delay line), the tempo and pitch that fit a wave to a note.
 */
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "engine/kernel.h"
#include "decode/decode.h"
#include "engine/engine.h"

constexpr int N_NOTES = 128;

/* Equal-tempered frequencies of notes 0 to 127; entry 0 is 0.0 until the
   table is filled on first use. */
static double note_frequency[N_NOTES];

int ss_ms_to_frames(double ms)
{
    return (int)sat_trunc(ms / 1000.0 * settings.ss_frequency, -INT_MAX, INT_MAX);
}

/* The frequency of a note in Hz; 0.0 for a note outside 0 to 127. */
double ss_note_frequency(int note)
{
    if (note < 0 || note >= N_NOTES)
        return 0.0;

    if (note_frequency[0] == 0.0) {
        for (int n = 0; n < N_NOTES; n++)
            note_frequency[n] = (settings.ss_middle_A_freq / 32.0) * pow(2.0, (n - 9.0) / 12.0);
    }

    return note_frequency[note];
}

/* Makes a wave record and its array of (null) channel pointers; the caller
   fills the rest. A p_size of -1 means the whole size; so does any other
   page size that cannot hold a frame (0, below -1). Returns null when the
   record cannot be made or size or n_channels is negative. */
ss_wave *ss_alloc_wave(int size, int n_channels, int s_rate, int p_size)
{
    if (size < 0 || n_channels < 0)
        return nullptr;
    if (p_size < 1)
        p_size = size;

    ss_wave *w = (ss_wave *)calloc(1, sizeof(ss_wave));
    if (w == nullptr)
        return nullptr;

    w->wave = (sample_t **)calloc(n_channels > 0 ? (size_t)n_channels : 1, sizeof(sample_t *));
    if (w->wave == nullptr) {
        free(w);
        return nullptr;
    }

    w->size = (double)size;
    w->p_size = p_size;
    w->n_channels = n_channels;
    w->s_rate = s_rate;
    return w;
}

/* Frees the wave with its channel arrays (or its reference to the frames
   it shares) and file name. */
void ss_free_wave(ss_wave *w)
{
    if (w == nullptr)
        return;
    if (w->wave != nullptr) {
        for (int c = 0; w->shared == nullptr && c < w->n_channels; c++)
            free(w->wave[c]);
        free(w->wave);
    }
    ss_frames_drop(w->shared);
    free(w->filename);
    free(w);
}

ss_frames *ss_frames_new(long long n, size_t charged)
{
    if (n < 0 || (unsigned long long)n > SIZE_MAX / sizeof(int16_t))
        return nullptr;
    ss_frames *f = (ss_frames *)calloc(1, sizeof(ss_frames));
    if (f == nullptr)
        return nullptr;
    f->data = (int16_t *)calloc(n > 0 ? (size_t)n : 1, sizeof(int16_t));
    if (f->data == nullptr) {
        free(f);
        return nullptr;
    }
    f->n = n;
    f->refs = 1;
    f->charged = charged;
    return f;
}

void ss_frames_hold(ss_frames *f)
{
    if (f != nullptr)
        f->refs++;
}

void ss_frames_drop(ss_frames *f)
{
    if (f == nullptr || --f->refs > 0)
        return;
    free(f->data);
    kvor_mem_release(f->charged);
    free(f);
}

void ss_wave_share(ss_wave *w, ss_frames *f, long long at)
{
    ss_frames_hold(f);
    w->shared = f;
    w->pcm16 = f->data + at;
}

/* Gives every channel an array of p_size samples, all 0.0. Should memory
   run out, the page shrinks to nothing, so that no read touches it. A
   wave that plays shared frames is left as it is. */
void ss_prepare_wave(ss_wave *w)
{
    /* frames shared with other waves are never cleared by one of them */
    if (w->shared != nullptr)
        return;
    if (w->p_size < 0)
        w->p_size = 0;

    size_t n = w->p_size > 0 ? (size_t)w->p_size : 1;
    for (int c = 0; c < w->n_channels; c++) {
        /* A new array comes zeroed from the allocator (untouched pages
           for a long delay line); an old one is resized and cleared. */
        if (w->wave[c] == nullptr) {
            w->wave[c] = (sample_t *)calloc(n, sizeof(sample_t));
        }
        else {
            sample_t *a = (sample_t *)realloc(w->wave[c], n * sizeof(sample_t));
            if (a == nullptr)
                free(w->wave[c]);
            else
                memset(a, 0, n * sizeof(sample_t));
            w->wave[c] = a;
        }
        if (w->wave[c] == nullptr)
            w->p_size = 0;
    }
}

ss_pcm ss_wave_pcm(const ss_wave *w)
{
    ss_pcm p;
    p.n_channels = w->n_channels;
    p.frames = w->p_size;
    p.chan = w->wave;
    p.offset = w->p_offset;
    p.coding = w->coding;
    p.f_pos = w->f_pos;
    p.bits = w->bits;
    p.sign = w->sign;
    return p;
}

/* Moves the page of a paged wave so that it holds the frame at offset
   (starting 441 frames before it, so that reads slightly behind stay in
   the page) and reads it from the file. Every eighth load doubles the page
   until it holds the whole wave. A page of 441 frames or fewer starts
   closer, so that it still holds the frame asked for. */
void ss_load_page(ss_wave *w, int offset)
{
    if (w->filename == nullptr)
        return;

    bool whole = false;
    if (w->page_faults >= SS_PAGE_LOADS_BEFORE_DOUBLING) {
        long long doubled = 2LL * w->p_size;
        int frames = (int)sat_trunc(w->size, 0, INT_MAX);

        if (doubled > frames) {
            w->p_size = frames;
            whole = true;
        }
        else
            w->p_size = (int)doubled;
        w->page_faults = 0;
    }

    long long lead = SS_PAGE_LEAD;
    if (lead > (long long)w->p_size - 1)
        lead = w->p_size > 0 ? w->p_size - 1 : 0;
    long long po = (long long)offset - lead;
    w->p_offset = (po < 0 || whole) ? 0 : (int)po;

    if (w->page_faults == 0) {
        int wanted = w->p_size;
        ss_prepare_wave(w);
        if (wanted > 0 && w->p_size != wanted)
            kvor_nomem("sample page");
    }

    FILE *f = ss_page_open(w->filename);
    if (f == nullptr)
        return;

    if (settings.verbose > 2) {
        kvor_progress_clear();
        fprintf(stderr, "load_page [%s,%d,%d,%d]\n", w->filename, w->p_offset, w->p_size, w->page_faults);
    }

    ss_pcm page = ss_wave_pcm(w);
    ss_page_fill(f, &page);
    fclose(f);
    w->page_faults++;

    /* What follows the sample data in the file (other chunks) is no sound:
       the part of the last page beyond the wave is silence. */
    long long past = (long long)(int)sat_trunc(w->size, 0, INT_MAX) - w->p_offset;
    if (past < 0)
        past = 0;
    if (past < w->p_size) {
        for (int c = 0; c < w->n_channels; c++) {
            if (w->wave[c] != nullptr)
                memset(w->wave[c] + past, 0, (size_t)(w->p_size - past) * sizeof(sample_t));
        }
    }
}

/* The read of a frame outside the page: a paged wave loads the page for
   it. A frame outside the wave itself (before its start or at or past its
   size) is silence and loads nothing, so that a paged wave and one held
   whole sound the same. */
static sample_t pick_outside_page(ss_wave *w, int channel, double offset)
{
    if (settings.verbose > 2) {
        kvor_progress_clear();
        fprintf(stderr, "ss_pick_sample: offset: %lf, p_offset: %d, p_size: %d, size: %lf, loop_end: %lf\n", offset,
                w->p_offset, w->p_size, w->size, w->loop_end);
    }

    if (w->filename == nullptr || !(offset > -2147483649.0 && offset < 2147483648.0))
        return 0.0;

    int o = (int)offset;
    if (o < 0 || o >= w->size)
        return 0.0;
    ss_load_page(w, o);

    long long k = (long long)o - w->p_offset;
    if (k < 0 || k >= w->p_size || (unsigned)channel >= (unsigned)w->n_channels)
        return 0.0;
    const sample_t *a = w->wave[channel];
    return a != nullptr ? a[k] : 0.0;
}

/* The stored sample of channel at the frame offset truncated toward
   zero, loading a page when the frame is not in it. */
sample_t ss_pick_sample(ss_wave *w, int channel, double offset)
{
    if (offset > -2147483649.0 && offset < 2147483648.0) {
        long long k = (long long)(int)offset - w->p_offset;

        if (k >= 0 && k < w->p_size && (unsigned)channel < (unsigned)w->n_channels) {
            if (w->pcm16 != nullptr)
                return channel == 0 ? ss_widen16(w->pcm16[k]) : 0.0;
            const sample_t *a = w->wave[channel];
            if (a != nullptr)
                return a[k];
            return 0.0;
        }
    }
    if ((unsigned)channel >= (unsigned)w->n_channels)
        return 0.0;
    return pick_outside_page(w, channel, offset);
}

/* The rows of weights of the 4-point and the 7-point, phase p standing
   for the fraction p / 256. */
static ss_interp_table interp_table(void)
{
    ss_interp_table t{};
    for (int p = 0; p < SS_INTERP_PHASES; p++) {
        const double x = (double)p / SS_INTERP_PHASES;
        /* the Catmull-Rom cubic, frames -1 to 2 */
        t.four[p][0] = x * (-0.5 + x * (1.0 - 0.5 * x));
        t.four[p][1] = 1.0 + x * x * (1.5 * x - 2.5);
        t.four[p][2] = x * (0.5 + x * (2.0 - 1.5 * x));
        t.four[p][3] = 0.5 * x * x * (x - 1.0);
        for (int k = 0; k < 4; k++)
            t.four16[p][k] = t.four[p][k] / 32768.0;
        /* the windowed sinc, frames -3 to 4: at a whole frame the frame
           itself */
        double sum = 0.0;
        for (int k = -3; k <= 4; k++) {
            const double u = k - x; /* the frame's distance from the position */
            double v = 0.0;
            if (p == 0)
                v = k == 0 ? 1.0 : 0.0;
            else if (fabs(u) < 3.5) {
                /* sin(pi u) from sin(pi x), exact in its sign */
                const double s = (k % 2 != 0 ? 1.0 : -1.0) * sin(M_PI * x);
                v = s / (M_PI * u) * 0.5 * (1.0 + cos(2.0 * M_PI * u / 7.0));
            }
            t.seven[p][k + 3] = v;
            sum += v;
        }
        for (int k = 0; k < 8; k++)
            t.seven[p][k] /= sum;
    }
    return t;
}

const ss_interp_table ss_interp_weights = interp_table();

/* One stored sample of a source (a wave, a delay line) at a frame offset
   truncated toward zero. */
typedef sample_t (*sample_pick)(void *src, int channel, double offset);

/* The sample at the fractional frame offset of a source of size frames,
   interpolated by interp (0 to 5) from the samples that pick gives. A
   negative offset wraps once to the end. The guards look at the whole
   size, never at a loop. */
static inline __attribute__((always_inline)) sample_t interpolated(sample_pick pick, void *src, int channel,
                                                                   double offset, double size, int interp)
{
    if (offset < 0.0)
        offset += size;
    /* No frame is there (nor a number: a position gone to infinity or NaN). */
    if (!(offset > -2147483649.0 && offset < 2147483648.0))
        return 0.0;

    sample_t s1 = pick(src, channel, offset);
    if (interp < SS_INTERP_NONE || interp >= SS_INTERP_COUNT)
        return 0.0;
    if (!ss_interp_uses_neighbours(interp, offset, size))
        return s1;

    if (interp >= SS_INTERP_FOUR) {
        /* the frames from the first before the truncated one on, by
           whole frames (offset is in the wave here, not negative) */
        const ss_interp_reach r = ss_reach[interp];
        const double i1 = floor(offset);
        sample_t t[SS_INTERP_MAX_TAPS];
        for (int k = -r.before; k <= r.after; k++)
            t[k + r.before] = k == 0 ? s1 : pick(src, channel, i1 + k);
        return ss_interp_taps(interp, t, offset - i1);
    }

    /* the neighbours in the order the page loads have always come in */
    const ss_interp_reach r = ss_reach[interp];
    sample_t s0 = r.before > 0 ? pick(src, channel, offset - 1) : s1;
    sample_t s2 = pick(src, channel, offset + 1);
    sample_t s3 = r.after > 1 ? pick(src, channel, offset + 2) : s1;
    return ss_interp_formula(interp, s0, s1, s2, s3, offset - floor(offset));
}

static sample_t pick_wave(void *src, int channel, double offset)
{
    return ss_pick_sample((ss_wave *)src, channel, offset);
}

sample_t ss_wave_read(ss_wave *w, int channel, double offset, int interp)
{
    return interpolated(pick_wave, w, channel, offset, w->size, interp);
}

sample_t ss_wave_read_looped(ss_wave *w, int channel, double offset, int interp, const ss_seam *seam)
{
    if (!ss_seam_crossed(interp, offset, seam))
        return ss_wave_read(w, channel, offset, interp);
    const ss_interp_reach r = ss_reach[interp];
    const long long i1 = (long long)offset;
    const long long ls = (long long)seam->loop_start, le = (long long)seam->loop_end, len = le - ls;
    /* the frames of the loop played over and over: one past its end is
       its first, one before its start its last */
    sample_t t[SS_INTERP_MAX_TAPS];
    for (int k = -r.before; k <= r.after; k++) {
        long long at = i1 + k;
        if ((seam->tail && at >= le) || (seam->head && i1 >= ls && at < ls))
            at = ls + ((at - ls) % len + len) % len;
        t[k + r.before] = ss_wave_read(w, channel, (double)at, SS_INTERP_NONE);
    }
    return ss_interp_taps(interp, t, offset - (double)i1);
}

/* The sample of channel at the fractional frame offset, interpolated by
   ss_interpolation (or by the wave's own, when none was given). A
   negative offset wraps once to the end of the wave. The guards look at
   the whole wave's size, never at its loop. Frames outside the wave held
   whole read as 0.0. */
sample_t ss_get_sample(ss_wave *w, int channel, double offset)
{
    return ss_wave_read(w, channel, offset, ss_interp_for(settings.ss_interpolation, w));
}

/* A slot of a delay line, as a wave held whole gives a frame: silence
   outside the ring (verbose 3 says where, as for a wave). */
static sample_t pick_line(void *src, int, double offset)
{
    const ss_delay_line *d = (const ss_delay_line *)src;
    if (offset > -2147483649.0 && offset < 2147483648.0) {
        long long k = (int)offset;
        if (k >= 0 && k < d->size)
            return d->buf != nullptr ? d->buf[k] : 0.0;
    }
    if (settings.verbose > 2) {
        kvor_progress_clear();
        fprintf(stderr, "ss_pick_sample: offset: %lf, p_offset: %d, p_size: %d, size: %lf, loop_end: %lf\n", offset,
                0, d->size, (double)d->size, 0.0);
    }
    return 0.0;
}

sample_t ss_delay_line_sample(const ss_delay_line *d, double offset)
{
    return interpolated(pick_line, (void *)d, 0, offset, (double)d->size,
                        ss_interp_for(settings.ss_interpolation, nullptr));
}

/* The tempo (beats per minute) at which the wave, played at the pitch of
   note, lasts len whole notes. 0.0 for a wave without frames or pitch. */
double ss_tempo_from_wave(const ss_wave *w, int note, double len)
{
    double f = ss_note_frequency(note);

    if (w->size == 0.0 || w->base_freq == 0.0)
        return 0.0;
    return (w->s_rate / w->size) * (f / w->base_freq) * 60.0 * 4.0 * len;
}

/* The frequency (Hz) at which the wave lasts len whole notes at tempo;
   the length multiplies, it does not divide. 0.0 for a wave without a
   sampling rate. */
double ss_pitch_from_tempo(const ss_wave *w, double tempo, double len)
{
    if (w->s_rate == 0)
        return 0.0;
    return w->base_freq * ((tempo / 4.0) * ((w->size / w->s_rate) / 60.0)) * len;
}

void ss_core_reset(void)
{
    memset(note_frequency, 0, sizeof(note_frequency));
}

/* Back to the start of the program: note table, voice pool, the reverb
   and chorus off. */
void ss_engine_reset(void)
{
    ss_core_reset();
    ss_gen_reset();
    ss_fx_reset();
}
