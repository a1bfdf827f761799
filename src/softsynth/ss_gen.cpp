/*
 * Kvorane - generators, the sounding voices: one wave played at one pitch
 * for one note, with its attack ramp, release decay, vibrato and
 * portamento, taken from a fixed pool of voices shared by all instruments.
 */
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvor.h"
#include "softsynth/ss_engine.h"
#include "softsynth/synth.h"

static const int DEFAULT_GEN_NUM = 256;

int ss_gen_num = DEFAULT_GEN_NUM;
ss_gen *ss_gen_pool = nullptr;
ss_gen *ss_gen_free_queue = nullptr;

/* The storage behind ss_gen_pool; made once per ss_gen_init. */
static std::vector<ss_gen> gen_storage;

void ss_gen_enqueue(ss_gen **q, ss_gen *g)
{
    g->prev = nullptr;
    g->next = *q;
    if (*q != nullptr)
        (*q)->prev = g;
    *q = g;
}

void ss_gen_dequeue(ss_gen **q, ss_gen *g)
{
    if (g->prev != nullptr)
        g->prev->next = g->next;
    else
        *q = g->next;
    if (g->next != nullptr)
        g->next->prev = g->prev;
    g->next = nullptr;
    g->prev = nullptr;
}

ss_gen *ss_gen_pop(ss_gen **q)
{
    ss_gen *g = *q;
    if (g != nullptr)
        ss_gen_dequeue(q, g);
    return g;
}

/* Creates the pool of ss_gen_num voices, all zero and all free; the last
   one of the array is the first handed out. */
void ss_gen_init(void)
{
    gen_storage.assign(ss_gen_num > 0 ? (size_t)ss_gen_num : 0, ss_gen{});
    ss_gen_pool = gen_storage.empty() ? nullptr : gen_storage.data();
    ss_gen_free_queue = nullptr;
    for (ss_gen &g : gen_storage)
        ss_gen_enqueue(&ss_gen_free_queue, &g);
}

/* Takes a free voice into the list at q; null when every voice sounds
   (no voice is stolen). */
ss_gen *ss_gen_alloc(ss_gen **q)
{
    ss_gen *g = ss_gen_pop(&ss_gen_free_queue);
    if (g != nullptr)
        ss_gen_enqueue(q, g);
    return g;
}

/* Gives the voice back from the list at q to the free list. */
void ss_gen_free(ss_gen **q, ss_gen *g)
{
    ss_gen_dequeue(q, g);
    ss_gen_enqueue(&ss_gen_free_queue, g);
}

/* Starts the voice on wave w at freq Hz with volume vol, with the default
   release of 50 ms and no attack, vibrato or portamento. */
void ss_gen_play(ss_gen *g, double freq, sample_t vol, int note_id, ss_wave *w)
{
    g->note_id = note_id;
    g->vol = vol;
    g->w = w;
    g->cursor = 0.0;
    g->inc = (freq / w->base_freq) * ((double)w->s_rate / (double)ss_frequency);

    ss_gen_sustain(g, SS_DEFAULT_SUSTAIN);
    ss_gen_attack(g, 0.0);
    ss_gen_vibrato(g, 0.0, 0.0);
    ss_gen_portamento(g, 0.0);
}

/* Release length: sustain ms in frames. */
void ss_gen_sustain(ss_gen *g, double sustain)
{
    g->sustain = ss_ms_to_frames(sustain);
}

/* Attack of attack ms: the volume climbs from 0.0 to the note's volume in
   that many frames. Less than one frame leaves the volume alone. */
void ss_gen_attack(ss_gen *g, double attack)
{
    g->attack = ss_ms_to_frames(attack);
    if (g->attack > 0) {
        g->davol = g->vol / g->attack;
        g->vol = 0.0;
    }
}

/* Vibrato of depth ms either side of the read position at freq Hz. */
void ss_gen_vibrato(ss_gen *g, double depth, double freq)
{
    g->vib_depth = depth / 1000.0 * ss_frequency;
    g->vib_inc = freq * 6.28 / ss_frequency;
    g->vibrato = 0.0;
}

/* Change of the cursor's advance per frame. */
void ss_gen_portamento(ss_gen *g, double portamento)
{
    g->portamento = portamento;
}

/* Starts the release: the volume falls to 0.0 over the sustain frames. */
void ss_gen_release(ss_gen *g)
{
    g->note_id = -1;
    /* With less than a frame of sustain the voice ends after one more
       frame and the decay never applies. */
    g->dsvol = g->sustain > 0 ? g->vol / g->sustain : 0.0;
}

/* Lays the working samples of a wave's nch channels on every step-th
   output channel from first onwards, cycling through the wave's channels,
   up to n_channels. Output channels below 0 are stepped over unwritten. */
static void spread(const sample_t *work, int nch, int first, int skip, int n_channels, sample_t frame[])
{
    long long step = (long long)skip + 1;
    long long n = first;
    long long m = 0;

    if (nch <= 0 || n_channels <= 0)
        return;
    if (step < 1)
        step = 1;
    if (n < 0) {
        long long k = (-n + step - 1) / step;
        n += k * step;
        m = k % nch;
    }

    while (n < n_channels) {
        frame[n] += work[m];
        if (++m == nch)
            m = 0;
        n += step;
    }
}

/* The voice's samples read through ss_get_sample, one channel after the
   other, where a page may load or the position is at an edge of the wave
   (when read is set), then laid on the output channels. The rare path of
   ss_gen_frame_body, kept out of line. */
void ss_gen_read_and_spread(ss_gen *g, ss_wave *w, double v, int nch, int out, bool read, sample_t work[],
                            sample_t frame[])
{
    if (read) {
        for (int c = 0; c < nch; c++)
            work[c] = ss_get_sample(w, c, v) * g->vol;
    }
    spread(work, nch, w->first_channel, w->skip_channels, out, frame);
}

/* Adds one frame of the voice into the instrument's frame of n_channels
   output channels (16 at most are written). Returns 1 when the voice has
   finished (past the end of a wave that does not loop, or at the end of
   its release), else 0. */
int ss_gen_frame(ss_gen *g, int n_channels, sample_t frame[])
{
    return ss_gen_frame_body(g, n_channels, ss_interpolation, frame);
}

/* The sample of the channel a at offset (from 0, or from 1 for the
   four-frame interpolations, to a frame whose neighbours the formula
   reads are all there), i1 its truncation: ss_read_page's formulas. */
template <int INTERP>
static inline __attribute__((always_inline)) sample_t read_at(const sample_t *a, double offset, long long i1)
{
    if (INTERP == 0)
        return a[i1];
    double d = offset - (double)i1;
    if (INTERP == 1) {
        long long i2 = (long long)(offset + 1);
        sample_t s1 = a[i1], s2 = a[i2];
        return s1 + (s2 - s1) * d;
    }
    long long i0 = i1 - 1;
    long long i2 = (long long)(offset + 1);
    long long i3 = (long long)(offset + 2);
    /* A voice walks through its wave: ask for the memory that the reads
       of the frames to come will need (a hint only; it reads nothing and
       cannot fault, even past the end of the wave). */
    __builtin_prefetch((const void *)((uintptr_t)(a + i3) + SS_PREFETCH_BYTES));
    sample_t s0 = a[i0], s1 = a[i1], s2 = a[i2], s3 = a[i3];
    if (INTERP == 2) {
        sample_t p = 5 * s3 - 11 * s2 + 7 * s1 - s0;
        sample_t q = 5 * s0 - 11 * s1 + 7 * s2 - s3;
        return ((1 - d) * (6 * s1 + d * (d - 2) * q / 4) + d * (6 * s2 + (d + 1) * (d - 1) * p / 4)) / 6;
    }
    double h = (d - 1) / 2;
    double t = (d - 2) / 6;
    return s0 + d * ((s1 - s0) + h * ((s0 - 2 * s1 + s2) + t * (s3 - 3 * s2 + 3 * s1 - s0)));
}

/* The usual voice: a mono wave held whole, read with the interpolation
   INTERP (0 to 3) into a stereo instrument, on both its channels (CH 3),
   the left one alone (CH 1: the left sample of a stereo pair in a bank)
   or the right one alone (CH 2); or a stereo wave (WCH 2), its channels
   on the instrument's two. Plays frames from f on, its state in locals
   (the frames it adds to are doubles too, so the state would otherwise be
   stored and loaded again around every addition), and stops before a
   frame whose read is not between the ends of the wave, which the caller
   then plays through ss_gen_frame_body; returns the frame it stopped at
   (one past the finishing frame when the voice has finished, n when every
   frame was played). The arithmetic is that of ss_gen_frame_body and
   ss_read_page, step for step. SCALED: the frames are the voice's alone,
   and are multiplied by the channel volumes v0 and v1 as they are
   added. */
template <int INTERP, int WCH, int CH, bool RELEASED, bool VIBRATO, bool SCALED>
static int block_mono(ss_gen *g, sample_t *buf, int stride, int f, int n, sample_t v0, sample_t v1, int *finished)
{
    const ss_wave *w = g->w;
    const sample_t *a = w->wave[0];
    const sample_t *b = WCH == 2 ? w->wave[1] : nullptr;
    const double size = w->size;

    /* The positions read here: from the first whose frames the formula
       reads from the wave itself to the last whose frames are all in the
       wave and in its page (which starts at frame 0). From offset <=
       p_size - k it follows that offset + k - 1 truncated is below
       p_size. The last is also kept below the positions that an int
       holds, as ss_read_page wants, so that offset <= last says
       offset < 2147483000.0 too. */
    const int after = INTERP >= 2 ? 3 : (INTERP == 1 ? 2 : 1);
    const double first = INTERP >= 2 ? 1.0 : 0.0;
    double last = w->p_size < w->size ? (double)w->p_size - after : w->size - after;
    if (!(last < 2147483000.0))
        last = nextafter(2147483000.0, 0.0);

    const double loop_start = w->loop_start;
    const double loop_end = w->loop_end;
    const double vib_inc = g->vib_inc;
    const double vib_depth = g->vib_depth;
    const sample_t davol = g->davol;
    const sample_t dsvol = g->dsvol;
    const double portamento = g->portamento;

    double cursor = g->cursor;
    double inc = g->inc;
    double vibrato = g->vibrato;
    sample_t vol = g->vol;
    int attack = g->attack;
    int sustain = g->sustain;
    int fin = 0;

    for (; f < n; f++) {
        double vib = vibrato;
        double v = cursor;
        if (VIBRATO) {
            vib += vib_inc;
            v += sin(vib) * vib_depth;
        }

        double offset = v;
        if (offset < 0.0)
            offset += size;
        if (!(offset >= first && offset <= last))
            break;

        /* this frame is the voice's own: its steps from here on */
        vibrato = vib;
        if (attack > 0) {
            vol += davol;
            attack--;
        }

        /* the truncations as 64-bit numbers, ready to index with */
        long long i1 = (long long)offset;
        sample_t *o = buf + (ptrdiff_t)f * stride;
        if (WCH == 2) {
            /* a stereo wave, its channels on the instrument's two */
            sample_t s = read_at<INTERP>(a, offset, i1) * vol;
            sample_t r = read_at<INTERP>(b, offset, i1) * vol;
            if (SCALED) {
                o[0] += s * v0;
                o[1] += r * v1;
            }
            else {
                o[0] += s;
                o[1] += r;
            }
        }
        else {
            /* A channel the voice does not reach is left alone: adding
               the 0.0 of it would not change a frame. */
            sample_t s = read_at<INTERP>(a, offset, i1) * vol;
            if (SCALED) {
                if (CH & 1)
                    o[0] += s * v0;
                if (CH & 2)
                    o[1] += s * v1;
            }
            else {
                if (CH & 1)
                    o[0] += s;
                if (CH & 2)
                    o[1] += s;
            }
        }

        cursor += inc;
        if (cursor > loop_end) {
            if (loop_start < 0)
                fin = 1;
            else
                cursor = loop_start;
        }
        if (RELEASED) {
            vol -= dsvol;
            if (sustain > INT_MIN)
                sustain--;
            if (sustain <= 0)
                fin = 1;
        }
        inc += portamento;

        if (fin) {
            f++;
            break;
        }
    }

    g->cursor = cursor;
    g->inc = inc;
    g->vibrato = vibrato;
    g->vol = vol;
    g->attack = attack;
    g->sustain = sustain;
    *finished = fin;
    return f;
}

/* block_mono for the voice's release and vibrato, which do not change
   between two events: the vibrato's call of sin would make every value of
   the loop live across a call. */
template <int INTERP, int WCH, int CH, bool SCALED>
static int run_mono(ss_gen *g, sample_t *buf, int stride, int f, int n, sample_t v0, sample_t v1, int *finished)
{
    bool released = g->note_id == -1;
    if (g->vib_inc != 0.0)
        return released ? block_mono<INTERP, WCH, CH, true, true, SCALED>(g, buf, stride, f, n, v0, v1, finished)
                        : block_mono<INTERP, WCH, CH, false, true, SCALED>(g, buf, stride, f, n, v0, v1, finished);
    return released ? block_mono<INTERP, WCH, CH, true, false, SCALED>(g, buf, stride, f, n, v0, v1, finished)
                    : block_mono<INTERP, WCH, CH, false, false, SCALED>(g, buf, stride, f, n, v0, v1, finished);
}

/* ch: the channels reached, as mono_reach gives them, or 4 for a stereo
   wave on both. */
template <int INTERP, bool SCALED>
static int run_mono_on(int ch, ss_gen *g, sample_t *buf, int stride, int f, int n, sample_t v0, sample_t v1,
                       int *finished)
{
    if (ch == 4)
        return run_mono<INTERP, 2, 3, SCALED>(g, buf, stride, f, n, v0, v1, finished);
    if (ch == 3)
        return run_mono<INTERP, 1, 3, SCALED>(g, buf, stride, f, n, v0, v1, finished);
    if (ch == 1)
        return run_mono<INTERP, 1, 1, SCALED>(g, buf, stride, f, n, v0, v1, finished);
    return run_mono<INTERP, 1, 2, SCALED>(g, buf, stride, f, n, v0, v1, finished);
}

/* The channels of a stereo frame that a mono wave reaches: spread itself
   lays a marker on them. Bit 0 the left, bit 1 the right. */
static int mono_reach(const ss_wave *w)
{
    const sample_t marker = 1.0;
    sample_t frame[2] = {0.0, 0.0};

    spread(&marker, 1, w->first_channel, w->skip_channels, 2, frame);
    return (frame[0] != 0.0 ? 1 : 0) | (frame[1] != 0.0 ? 2 : 0);
}

/* One frame of the voice through ss_gen_frame_body into o, or, SCALED,
   into a frame of its own (0.0 + the voice, as a sum of the one voice)
   that is then multiplied by the channel volumes and added to o. */
template <bool SCALED>
static inline __attribute__((always_inline)) int frame_body_into(ss_gen *g, int n_channels, int interp, sample_t *o, sample_t v0, sample_t v1)
{
    if (!SCALED)
        return ss_gen_frame_body(g, n_channels, interp, o);
    sample_t mix[2] = {0.0, 0.0};
    int r = ss_gen_frame_body(g, 2, interp, mix);
    o[0] += mix[0] * v0;
    o[1] += mix[1] * v1;
    return r;
}

template <bool SCALED>
static int gen_block(ss_gen *g, int n_channels, int interp, sample_t *buf, int stride, int n, sample_t v0,
                     sample_t v1, int *finished)
{
    const ss_wave *w = g->w;
    int f = 0;

    *finished = 0;
    int ch = 0;
    if (interp >= 0 && interp <= 3 && n_channels == 2 && ss_wave_whole(w) && w->p_offset == 0 &&
        w->wave[0] != nullptr) {
        if (w->n_channels == 1)
            ch = mono_reach(w);
        else if (w->n_channels == 2 && w->first_channel == 0 && w->skip_channels == 0 && w->wave[1] != nullptr)
            ch = 4;
    }
    if (ch != 0) {
        while (f < n) {
            switch (interp) {
            case 0:
                f = run_mono_on<0, SCALED>(ch, g, buf, stride, f, n, v0, v1, finished);
                break;
            case 1:
                f = run_mono_on<1, SCALED>(ch, g, buf, stride, f, n, v0, v1, finished);
                break;
            case 2:
                f = run_mono_on<2, SCALED>(ch, g, buf, stride, f, n, v0, v1, finished);
                break;
            default:
                f = run_mono_on<3, SCALED>(ch, g, buf, stride, f, n, v0, v1, finished);
                break;
            }
            if (*finished || f == n)
                return f;
            /* a frame at an edge of the wave, the ordinary way */
            if (frame_body_into<SCALED>(g, 2, interp, buf + (ptrdiff_t)f * stride, v0, v1)) {
                *finished = 1;
                return f + 1;
            }
            f++;
        }
        return f;
    }

    /* the stereo instrument with its channel count a constant of the
       frame's code */
    if (n_channels == 2) {
        for (; f < n; f++) {
            if (frame_body_into<SCALED>(g, 2, interp, buf + (ptrdiff_t)f * stride, v0, v1)) {
                *finished = 1;
                return f + 1;
            }
        }
        return f;
    }
    for (; f < n; f++) {
        if (frame_body_into<SCALED>(g, n_channels, interp, buf + (ptrdiff_t)f * stride, v0, v1)) {
            *finished = 1;
            return f + 1;
        }
    }
    return f;
}

int ss_gen_block(ss_gen *g, int n_channels, int interp, sample_t *buf, int stride, int n, int *finished)
{
    return gen_block<false>(g, n_channels, interp, buf, stride, n, 0.0, 0.0, finished);
}

int ss_gen_block_scaled(ss_gen *g, int interp, sample_t *out, int stride, int n, sample_t v0, sample_t v1,
                        int *finished)
{
    return gen_block<true>(g, 2, interp, out, stride, n, v0, v1, finished);
}

void ss_gen_reset(void)
{
    ss_gen_num = DEFAULT_GEN_NUM;
    gen_storage.clear();
    gen_storage.shrink_to_fit();
    ss_gen_pool = nullptr;
    ss_gen_free_queue = nullptr;
}
