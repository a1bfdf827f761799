/*
 * Kvorane - inside the engine alone: the voice kernel that mixes a block of
 * a voice or an instrument, the interpolation formulas and their edge rule,
 * the voice lists, the pieces effects are built from, the engine's resets.
 */
#ifndef KVOR_ENGINE_KERNEL_H
#define KVOR_ENGINE_KERNEL_H

#include <climits>
#include <cstdint>
#include <vector>

#include "base/base.h"
#include "engine/engine.h"

/* Frames the page starts before the frame whose read missed it. */
constexpr int SS_PAGE_LEAD = 441;

/* Page loads with one page size before the page doubles. */
constexpr int SS_PAGE_LOADS_BEFORE_DOUBLING = 8;

/* How far ahead of a voice's reads its wave is fetched into the cache. */
constexpr int SS_PREFETCH_BYTES = 512;

/* Milliseconds to a frame count, truncated toward zero and clamped to
   what an int holds (NaN gives 0). */
int ss_ms_to_frames(double ms);

/* Voice lists: insert at the head, unlink a member, unlink the head. */
void ss_gen_enqueue(ss_gen **q, ss_gen *g);
void ss_gen_dequeue(ss_gen **q, ss_gen *g);
ss_gen *ss_gen_pop(ss_gen **q);

/* Appends an effect of size ms with the given gain and per-sample
   function to the chain and returns it (memory that cannot be had ends
   the run). */
ss_eff *ss_eff_add(ss_eff **ec, double size, sample_t gain, ss_eff_func func);
void ss_eff_set_lfo(ss_eff *e, double freq, double phase, double depth);
double ss_eff_lfo(ss_eff *e);
sample_t *eff_cursor_ptr(ss_eff *e);

/* The interpolations of a read between frames, the values of
   ss_interpolation. */
enum ss_interp {
    SS_INTERP_BY_VOICE = -1, /* none given: each voice's own (ss_interp_for) */
    SS_INTERP_NONE = 0,      /* the frame at the truncated position */
    SS_INTERP_LINEAR = 1,    /* between it and the next */
    SS_INTERP_CUBIC = 2,     /* cubic spline through four frames */
    SS_INTERP_LAGRANGE = 3,  /* Lagrange cubic through four frames */
    SS_INTERP_FOUR = 4,      /* FluidSynth's 4-point cubic (Catmull-Rom), 256 phases */
    SS_INTERP_SEVEN = 5,     /* 7-point Hann-windowed sinc, 256 phases */
    SS_INTERP_COUNT = 6
};

/* The interpolation a voice on the wave w plays with under interp: the
   one given, or, when none was, FluidSynth's 4-point for a SoundFont
   sample (the banks are made to sound through it) and Lagrange for every
   other wave. */
static inline int ss_interp_for(int interp, const ss_wave *w)
{
    if (interp != SS_INTERP_BY_VOICE)
        return interp;
    return w != nullptr && w->sf2 != nullptr ? SS_INTERP_FOUR : SS_INTERP_LAGRANGE;
}

/* The frames an interpolation reads around the frame at the truncated
   position: before it and after it. The 7-point reads the seven frames
   centred on the nearer of the two frames around the position: three
   before the truncated one to three after it, or two before to four
   after. */
struct ss_interp_reach {
    int before;
    int after;
};
static constexpr ss_interp_reach ss_reach[SS_INTERP_COUNT] = {{0, 0}, {0, 1}, {1, 2}, {1, 2}, {1, 2}, {3, 4}};

/* The edge rule of every read of a wave: at offset (a number, wrapped
   once) the interpolation reads its neighbouring frames only where they
   are all inside the whole wave (its size, never its loop); nearer its
   ends it gives the frame at the truncated offset alone. Linear reads
   nothing before the frame, so it has no lower edge. */
static inline bool ss_interp_uses_neighbours(int interp, double offset, double size)
{
    if (interp <= SS_INTERP_NONE || interp >= SS_INTERP_COUNT)
        return false;
    const ss_interp_reach r = ss_reach[interp];
    return (r.before == 0 || offset >= r.before) && offset <= size - 1 - r.after;
}

/* The one formula of each interpolation: s1 the frame at the truncated
   position, s0 the one before, s2 and s3 the two after, d the fraction
   past s1. Lagrange is the cubic through the four with s0 at 0, so it
   trails the others by one frame. An interpolation outside 0 to 3 gives
   silence (4 and 5 weigh their frames by ss_interp_taps). */
static inline __attribute__((always_inline)) sample_t ss_interp_formula(int interp, sample_t s0, sample_t s1,
                                                                        sample_t s2, sample_t s3, double d)
{
    switch (interp) {
    case SS_INTERP_NONE:
        return s1;
    case SS_INTERP_LINEAR:
        return s1 + (s2 - s1) * d;
    case SS_INTERP_CUBIC: {
        sample_t a = 5 * s3 - 11 * s2 + 7 * s1 - s0;
        sample_t b = 5 * s0 - 11 * s1 + 7 * s2 - s3;
        return ((1 - d) * (6 * s1 + d * (d - 2) * b / 4) + d * (6 * s2 + (d + 1) * (d - 1) * a / 4)) / 6;
    }
    case SS_INTERP_LAGRANGE:
        return s0 + d * ((s1 - s0) + ((d - 1) / 2) * ((s0 - 2 * s1 + s2) + ((d - 2) / 6) * (s3 - 3 * s2 + 3 * s1 - s0)));
    default:
        return 0.0;
    }
}

/* FluidSynth's way of weighing the frames of a read: the fraction past
   the frame cut to one of 256 phases (its top 8 bits), and for each phase
   a row of weights, one per frame read. The 4-point row weighs the frames
   from the one before the position to the two after it (the Catmull-Rom
   cubic: through the two frames around the position, with the slope at
   each the half difference of its neighbours); the 7-point row the frames
   from three before to four after, a sinc windowed by a Hann window seven
   frames wide centred on the position, the frame it leaves out weighed 0,
   the row scaled to add up to 1. */
constexpr int SS_INTERP_PHASES = 256;
struct ss_interp_table {
    alignas(32) double four[SS_INTERP_PHASES][4];
    /* the 4-point rows over 32768: a 16-bit frame read as its whole
       number times one of them is, to the bit, the frame read as a
       double times the row's weight (the same product of two exact
       numbers, rounded once) */
    alignas(32) double four16[SS_INTERP_PHASES][4];
    alignas(64) double seven[SS_INTERP_PHASES][8];
};
extern const ss_interp_table ss_interp_weights;

/* The phase of the fraction d (0 to below 1) of a read. */
static inline __attribute__((always_inline)) int ss_interp_phase(double d)
{
    int p = (int)(d * SS_INTERP_PHASES);
    return p < 0 ? 0 : (p >= SS_INTERP_PHASES ? SS_INTERP_PHASES - 1 : p);
}

/* The read of the 4-point or the 7-point from its frames t (the first
   ss_reach[interp].before frames before the truncated position, up to
   ss_reach[interp].after after it) at the fraction d: the frames times
   their phase's weights, added in pairs and the pairs in pairs (the order
   every reader of these interpolations keeps, so they all give the same
   samples). */
static inline __attribute__((always_inline)) sample_t ss_interp_taps(int interp, const sample_t t[], double d)
{
    const int p = ss_interp_phase(d);
    if (interp == SS_INTERP_FOUR) {
        const double *w = ss_interp_weights.four[p];
        return (w[0] * t[0] + w[1] * t[1]) + (w[2] * t[2] + w[3] * t[3]);
    }
    const double *w = ss_interp_weights.seven[p];
    return ((w[0] * t[0] + w[1] * t[1]) + (w[2] * t[2] + w[3] * t[3])) +
           ((w[4] * t[4] + w[5] * t[5]) + (w[6] * t[6] + w[7] * t[7]));
}

/* Most frames any interpolation reads. */
constexpr int SS_INTERP_MAX_TAPS = 8;

/* ss_get_sample with the interpolation interp (0 to 5): the read of a
   voice at an edge of its wave or outside its page. */
sample_t ss_wave_read(ss_wave *w, int channel, double offset, int interp);

/* A looping SoundFont voice's loop as its 4-point and 7-point reads see
   it, as FluidSynth plays it: while the voice loops (tail), the frames a
   read takes past the loop's last frame are those from the loop's start
   on, and once it has come back from the loop's end (head), those it
   takes before the loop's start, from a position in the loop, are the
   loop's last ones: the reads of the loop are those of the loop repeated
   for ever. loop_end is the first frame after the loop. */
struct ss_seam {
    double loop_start, loop_end;
    bool tail, head;
};

/* Whether the read of the interpolation interp at offset takes frames
   across a seam of the loop (the 4-point and the 7-point only). */
static inline bool ss_seam_crossed(int interp, double offset, const ss_seam *s)
{
    if (interp < SS_INTERP_FOUR || interp >= SS_INTERP_COUNT || !(offset >= 0.0 && offset < 2147483648.0))
        return false;
    const ss_interp_reach r = ss_reach[interp];
    const long long i1 = (long long)offset;
    const long long ls = (long long)s->loop_start, le = (long long)s->loop_end;
    if (le - ls < 2)
        return false;
    return (s->tail && i1 + r.after >= le) || (s->head && i1 >= ls && i1 - r.before < ls);
}

/* ss_wave_read for such a voice: a read whose frames cross a seam of the
   loop takes them from across it (the edge rule of the whole wave does
   not apply to it); every other read, and every read of the other
   interpolations, is ss_wave_read's. */
sample_t ss_wave_read_looped(ss_wave *w, int channel, double offset, int interp, const ss_seam *seam);

/* True when no read of the wave can load a page: it has no file to load
   from, or its page, from frame 0, already holds all of it (a WAV sample
   shorter than the page size, once its first read has loaded it). */
static inline bool ss_wave_whole(const ss_wave *w)
{
    return w->filename == nullptr || (w->p_offset == 0 && (double)w->p_size >= w->size);
}

/* How a voice's wave lands on its instrument's channels, the layouts the
   voice kernel has a loop of its own for; every other goes through the
   general spreading (every (skip + 1)-th channel from the first, cycling
   through the wave's channels). */
enum ss_layout {
    SS_LAYOUT_SPREAD = 0, /* any wave on any instrument */
    SS_LAYOUT_LEFT = 1,   /* a mono wave on the left channel of two alone */
    SS_LAYOUT_RIGHT = 2,  /* a mono wave on the right channel of two alone */
    SS_LAYOUT_BOTH = 3,   /* a mono wave on both channels of two */
    SS_LAYOUT_STEREO = 4  /* a stereo wave, its channels on the two */
};

/* n frames (1 to SS_BLOCK_FRAMES) of the voice g added into buf, frame f
   at buf + f * stride, output channel c of the n_channels (16 at most
   written) scaled by gain[c] as it is added (1.0 leaves the voice's sample
   as it is: ss_unit_gain), read with the interpolation interp
   (SS_INTERP_BY_VOICE: the voice's own, ss_interp_for). The voice kernel: the same stepping and reads for one frame
   as for many. Stops after the frame in which the voice finished: returns
   the frames played, and sets *finished when the voice has finished (it
   is not freed here). */
extern const sample_t ss_unit_gain[KVOR_MAX_CHANNELS];
int ss_gen_block(ss_gen *g, int n_channels, int interp, sample_t *buf, int stride, int n, const sample_t gain[],
                 int *finished);

/* n frames (1 to SS_BLOCK_FRAMES) of the instrument i added into out,
   frame f at out + f * stride (stride at least 2 and at least the
   instrument's channels, 16 at most), for a stretch of frames without
   events. A voice on a wave that may load a page keeps the order of
   reads of one frame at a time (every voice's frame f before any voice's
   frame f + 1). Returns the number of leading frames in which the
   instrument was active: n, or fewer once it is disabled and silent. */
int ss_ins_block(ss_ins *i, int interp, sample_t *out, int stride, int n);

/* n frames (1 to SS_BLOCK_FRAMES) of the n_ins instruments ins added
   into out, to the same bits as ss_ins_block for each in turn; the
   SoundFont voices of the instruments that would play them in lanes of
   their own share the lanes across instruments. Returns the most frames
   any instrument was active. */
int ss_ins_blocks(ss_ins *ins, int n_ins, int interp, sample_t *out, int stride, int n);

/* Whether the SoundFont voices of an instrument may play four to a
   vector (the processor has AVX2, and the portable path is not asked
   for). */
bool ss_gen_lanes_on(void);

/* The voices of the list *gens for n frames (1 to SS_BLOCK_FRAMES) added
   into the stereo frames mix (frame f at mix + 2 f), with unit gains and
   no track controllers (ss_sf2_controls null): the same samples as
   ss_gen_block for each voice in the list's order, the SoundFont voices
   that fit four at a time in the lanes of 256-bit vectors. The voices
   that finish are freed from *gens in the list's order. Returns the most
   frames any voice played. */
int ss_gen_mix_lanes(ss_gen **gens, int interp, sample_t *mix, int n);

/* Whether every voice of the list gens may play in a lane (a SoundFont
   voice of a stereo instrument without controllers, on a mono wave held
   whole, without vibrato, portamento or a shared filter). */
bool ss_gen_lanes_fit(const ss_gen *gens, int interp);

/* A voice of the lanes' pool: the frames its instrument mixes its voices
   into, that instrument's audible level (ss_sf2_audible) for its block
   control, and what it played (the frames, and whether it finished). */
struct ss_lane_voice {
    ss_gen *g;
    sample_t *mix;
    double audible;
    int played;
    int finished;
};

/* n frames (1 to SS_BLOCK_FRAMES) of the n_pool voices, each fitting the
   lanes, four at a time across their instruments: each voice's frames
   added into its own mix, in the pool's order (for every instrument, its
   list's order), so that every instrument's frames are those of
   ss_gen_mix_lanes. Frees no voice: the caller frees those that finished,
   in its lists' order. */
void ss_gen_mix_pool(ss_lane_voice *pool, int n_pool, int interp, int n);

/* While set (on a helper thread), the voices ss_gen_free ends go to this
   list instead of the shared free list. */
extern thread_local std::vector<ss_gen *> *ss_gen_deferred_frees;

/* Start-of-program state of the voice pool and of the note table. */
void ss_gen_reset(void);
void ss_core_reset(void);

#endif /* KVOR_ENGINE_KERNEL_H */
