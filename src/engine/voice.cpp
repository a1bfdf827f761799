/*
 * Kvorane - voices: one wave played at one pitch for one note, with its
 * attack ramp, release decay, vibrato and portamento, from a fixed pool
 * shared by all instruments; and the voice kernel that mixes their blocks.
 */
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <immintrin.h>

#include "base/base.h"
#include "engine/kernel.h"
#include "engine/sf2_voice.h"
#include "engine/engine.h"

static constexpr int DEFAULT_GEN_NUM = 256;

int ss_gen_num = DEFAULT_GEN_NUM;
ss_gen *ss_gen_pool = nullptr; /* owned; made again by every ss_gen_init */
ss_gen *ss_gen_free_queue = nullptr;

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
    size_t n = ss_gen_num > 0 ? (size_t)ss_gen_num : 0;

    free(ss_gen_pool);
    ss_gen_pool = nullptr;
    /* each voice on cache lines of its own: voices of different tracks
       may play on different threads */
    if (n > 0 && posix_memalign((void **)&ss_gen_pool, alignof(ss_gen), n * sizeof(ss_gen)) != 0)
        kvor_nomem("voices");
    ss_gen_free_queue = nullptr;
    for (size_t k = 0; k < n; k++) {
        ss_gen_pool[k] = ss_gen{};
        ss_gen_enqueue(&ss_gen_free_queue, &ss_gen_pool[k]);
    }
    ss_sf2_voices_init(n);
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

thread_local std::vector<ss_gen *> *ss_gen_deferred_frees = nullptr;

/* Gives the voice back from the list at q to the free list (or to the
   list of a helper thread's job). */
void ss_gen_free(ss_gen **q, ss_gen *g)
{
    if (g->sf2 != nullptr)
        ss_sf2_bus_leave(g->sf2);
    ss_gen_dequeue(q, g);
    if (ss_gen_deferred_frees != nullptr)
        ss_gen_deferred_frees->push_back(g);
    else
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
    g->inc = (freq / w->base_freq) * ((double)w->s_rate / (double)settings.ss_frequency);
    g->sf2 = nullptr;
    g->pat = ss_pat_run{};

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
    g->vib_depth = depth / 1000.0 * settings.ss_frequency;
    g->vib_inc = freq * 6.28 / settings.ss_frequency;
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
    if (g->sf2 != nullptr && g->note_id != -1)
        ss_sf2_voice_note_off(g->sf2, settings.ss_frequency);
    g->note_id = -1;
    /* With less than a frame of sustain the voice ends after one more
       frame and the decay never applies. */
    g->dsvol = g->sustain > 0 ? g->vol / g->sustain : 0.0;
    if (g->pat.patch != nullptr)
        ss_pat_gen_release(g);
}

/* Lays the working samples of a wave's nch channels on every step-th
   output channel from first onwards, cycling through the wave's channels,
   up to n_channels, each scaled by the gain of its output channel. Output
   channels below 0 are stepped over unwritten. */
static inline void spread(const sample_t *work, int nch, int first, int skip, int n_channels, const sample_t gain[],
                          sample_t frame[])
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
        frame[n] += work[m] * gain[n];
        if (++m == nch)
            m = 0;
        n += step;
    }
}

/* Gains that leave a voice's samples as they are (x * 1.0 is x). */
const sample_t ss_unit_gain[KVOR_MAX_CHANNELS] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
                                                  1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0};

/* ------------------------------------------------------------------ */
/* The voice kernel                                                    */

/* A template axis of the kernel left to the voice at run time. */
static constexpr int AXIS_RUNTIME = -1;

/* How the kernel reads the wave: straight from the page, stopping before a
   frame whose reads are not all in the page or that lies at an edge of the
   wave; or through ss_get_sample, which may load a page and knows every
   edge (one frame at a time). */
enum { READ_PAGE,
       READ_ANY };

/* The state of one voice while the kernel plays it: what every frame
   changes, and what stays until the next event. It is loaded from the
   generator when a stretch of frames begins and stored back when it ends,
   so that the loop keeps it in registers (the frames the voice adds to
   are doubles too: held in the generator, every value would be stored and
   loaded again around every addition). */
struct ss_voice {
    double cursor;  /* read position, frames of the wave */
    double inc;     /* cursor advance per output frame */
    double vibrato; /* vibrato phase, radians */
    sample_t vol;
    int attack;  /* attack frames still to run */
    int sustain; /* release frames still to run */

    bool released;
    sample_t davol;    /* volume added per frame in the attack */
    sample_t dsvol;    /* volume taken per frame in the release */
    double vib_inc;    /* radians per frame */
    double vib_depth;  /* frames */
    double portamento; /* change of inc per frame */
    double loop_start; /* negative: the wave does not loop */
    double loop_end;

    ss_sf2_voice *sf2;  /* a SoundFont voice's stages, or null */
    ss_sf2_run run;     /* their per-frame state, kept here through a stretch */
    bool sf2_loops;     /* its sample mode loops */
    bool sf2_held_only; /* ... only while the key is held */
    bool sf2_released;
    double last; /* its last frame: past it a voice that does not loop ends */
};

/* One field of the voice from the generator (LOAD) or back to it. */
template <bool LOAD, typename T>
static inline __attribute__((always_inline)) void exchange(T &voice, T &gen)
{
    if (LOAD)
        voice = gen;
    else
        gen = voice;
}

/* The voice's state from the generator when a stretch begins (LOAD), or
   what the frames changed back to it when the stretch ends: one list of
   the fields that frames change, and those that stay. */
template <bool LOAD>
static inline __attribute__((always_inline)) void voice_exchange(ss_voice *v, ss_gen *g)
{
    exchange<LOAD>(v->cursor, g->cursor);
    exchange<LOAD>(v->inc, g->inc);
    exchange<LOAD>(v->vibrato, g->vibrato);
    exchange<LOAD>(v->vol, g->vol);
    exchange<LOAD>(v->attack, g->attack);
    exchange<LOAD>(v->sustain, g->sustain);
    if (LOAD) {
        v->released = g->note_id == -1;
        v->davol = g->davol;
        v->dsvol = g->dsvol;
        v->vib_inc = g->vib_inc;
        v->vib_depth = g->vib_depth;
        v->portamento = g->portamento;
        v->loop_start = g->w->loop_start;
        v->loop_end = g->w->loop_end;
        v->sf2 = g->sf2;
        v->sf2_loops = false;
        v->sf2_held_only = false;
        v->sf2_released = false;
        v->last = g->w->size - 1;
        if (g->sf2 != nullptr) {
            int mode = g->sf2->zone->gen[SF2_GEN_SAMPLE_MODES];
            v->sf2_released = g->sf2->released != 0;
            /* a loop of fewer than two frames plays once */
            v->sf2_loops = (mode == SF2_MODE_LOOP || mode == SF2_MODE_LOOP_HELD) &&
                           v->loop_end - v->loop_start >= 2.0;
            v->sf2_held_only = mode == SF2_MODE_LOOP_HELD;
        }
    }
    if (g->sf2 != nullptr)
        exchange<LOAD>(v->run, g->sf2->run);
}

/* Stage 0 of a SoundFont voice, when a block of its stages begins: the
   control values of the block (envelopes, LFOs, pitch, filter), with the
   per-frame state given back to the voice and taken again; f, the frame
   of the stretch at which the block begins, is where the track's
   controllers are read. Returns true when the voice's envelope has ended:
   it sounds no more. */
static inline bool voice_sf2_block(ss_voice *v, int f)
{
    if (v->run.block_left > 0)
        return false;
    ss_sf2_controls_frame = f;
    v->sf2->run = v->run;
    /* an envelope that ended in the last block has ramped its gain to
       nothing: the voice is done */
    if (ss_sf2_voice_done(v->sf2))
        return true;
    /* a voice in a loop for ever reads only the loop's frames, and one
       that loops while the key is held those from the loop on */
    bool in_loop = v->sf2_loops && v->cursor >= v->loop_start;
    if (in_loop)
        v->sf2->peak = v->sf2_held_only ? v->sf2->zone->tail_peak : v->sf2->zone->loop_peak;
    /* and one before it (or that never loops) those from its reads on */
    v->sf2->reads_from = in_loop ? -1.0 : v->cursor - v->vib_depth - SS_INTERP_MAX_TAPS;
    ss_sf2_voice_block(v->sf2, settings.ss_frequency);
    v->run = v->sf2->run;
    /* a note held to the shortest length may end here */
    v->sf2_released = v->sf2->released != 0;
    return false;
}

/* Stage 1, the read position: the cursor swung up to vib_depth frames
   either side by the vibrato, whose phase steps before it is used (the
   first frame uses sin(vib_inc)). The new phase goes to *phase; the
   caller keeps it once the frame is played. */
template <int VIBRATO>
static inline __attribute__((always_inline)) double voice_position(const ss_voice *v, double *phase)
{
    double pos = v->cursor;
    *phase = v->vibrato;
    if (VIBRATO == 1 || (VIBRATO == AXIS_RUNTIME && v->vib_inc != 0.0)) {
        *phase = v->vibrato + v->vib_inc;
        pos += sin(*phase) * v->vib_depth;
    }
    return pos;
}

/* Stage 2, the attack: the volume climbs by davol a frame while frames of
   the attack are left (the first frame of a note already sounds at
   davol). */
static inline __attribute__((always_inline)) void voice_attack(ss_voice *v)
{
    if (v->attack > 0) {
        v->vol += v->davol;
        v->attack--;
    }
}

/* A cursor that has run over the end of a loop of len frames, back into
   the loop by its length: the overshoot is kept, so the loop plays at its
   true length whatever the step (an overshoot of more than a loop, from a
   step longer than the loop, keeps its part of a loop). A loop of no
   length (its start after its end) holds the cursor at its start. */
static inline double loop_wrap(double cursor, double loop_start, double loop_end, double len)
{
    if (!(len > 0.0))
        return loop_start;
    double over = cursor - loop_end;
    if (over >= len)
        over = fmod(over, len);
    return (loop_end - len) + over;
}

/* The loop of a SoundFont voice as its reads see it now: it loops (by
   its sample mode, and a loop held with the key only until the note
   ends), and it has come back from the loop's end. */
static inline ss_seam voice_seam(const ss_voice *v)
{
    ss_seam s;
    s.loop_start = v->loop_start;
    s.loop_end = v->loop_end;
    s.tail = v->sf2_loops && !(v->sf2_held_only && v->sf2_released);
    s.head = v->sf2_loops && v->run.looped != 0;
    return s;
}

/* Is v a SoundFont voice (SF2 1, or the voice's own for AXIS_RUNTIME)? */
template <int SF2>
static inline __attribute__((always_inline)) bool voice_is_sf2(const ss_voice *v)
{
    return SF2 == 1 || (SF2 == AXIS_RUNTIME && v->sf2 != nullptr);
}

/* Stage 5, after the frame is read and mixed: the cursor moves on by the
   increment (past the loop's end it goes back into the loop by the loop's
   length, or the voice ends on a wave that does not loop), the released
   voice (RELEASED, or the voice's own flag for AXIS_RUNTIME) fades and
   counts its release down, and the portamento changes the increment for
   the next frame. A SoundFont voice steps by the increment times its
   block's pitch modulation, its loop end is the first frame after the
   loop, it loops by its sample mode (a loop held while the key is, then
   the rest of the sample), and its envelope ends it. Returns 1 when the
   voice has finished. */
template <int RELEASED, int SF2>
static inline __attribute__((always_inline)) int voice_advance(ss_voice *v)
{
    int fin = 0;

    if (voice_is_sf2<SF2>(v)) {
        v->cursor += v->inc * v->run.pitch_mul;
        if (v->sf2_loops && !(v->sf2_held_only && v->sf2_released)) {
            /* the loop end is the first frame after the loop */
            if (v->cursor >= v->loop_end) {
                v->cursor = loop_wrap(v->cursor, v->loop_start, v->loop_end, v->loop_end - v->loop_start);
                v->run.looped = 1;
            }
        }
        else if (v->cursor > v->last)
            fin = 1;
        v->inc += v->portamento;
        return fin;
    }

    v->cursor += v->inc;
    if (v->cursor > v->loop_end) {
        /* the loop end is the loop's last frame */
        if (v->loop_start < 0)
            fin = 1;
        else
            v->cursor = loop_wrap(v->cursor, v->loop_start, v->loop_end, v->loop_end - v->loop_start + 1.0);
    }
    if (RELEASED == 1 || (RELEASED == AXIS_RUNTIME && v->released)) {
        v->vol -= v->dsvol;
        if (v->sustain > INT_MIN)
            v->sustain--;
        if (v->sustain <= 0)
            fin = 1;
    }
    v->inc += v->portamento;
    return fin;
}

/* The frame k of a channel's frames as a double: a WAV or patch wave's
   as it is held, a SoundFont wave's widened from its 16 bits. */
static inline __attribute__((always_inline)) double frame_at(const sample_t *x, long long k)
{
    return x[k];
}

static inline __attribute__((always_inline)) double frame_at(const int16_t *x, long long k)
{
    return ss_widen16(x[k]);
}

/* ss_interp_taps of the frames from x on. */
static inline __attribute__((always_inline)) sample_t taps_at(int interp, const sample_t *x, double d)
{
    return ss_interp_taps(interp, x, d);
}

static inline __attribute__((always_inline)) sample_t taps_at(int interp, const int16_t *x, double d)
{
    sample_t t[SS_INTERP_MAX_TAPS];
    const int n = interp == SS_INTERP_FOUR ? 4 : SS_INTERP_MAX_TAPS;
    for (int k = 0; k < n; k++)
        t[k] = ss_widen16(x[k]);
    return ss_interp_taps(interp, t, d);
}

/* Stage 3 from the page: the samples of the nch channels a at offset (its
   frames all in the page, which starts at frame po, and between the ends
   of the wave), through the interpolation's formula, times vol. The
   channels share one set of positions. */
template <int INTERP, typename T>
static inline __attribute__((always_inline)) void read_page(int interp, const T *const a[], int nch,
                                                            double offset, long long po, sample_t vol, sample_t s[])
{
    const int ip = INTERP == AXIS_RUNTIME ? interp : INTERP;
    const ss_interp_reach r = ss_reach[ip];

    /* offset is not negative here: its floor is its truncation. The
       frame before is one less than the frame's own (offset - 1 is exact
       from 1 on); the frames after are found as ss_get_sample finds them,
       from offset + 1 and offset + 2. */
    long long i1 = (long long)offset;
    double d = offset - (double)i1;
    long long k1 = i1 - po;
    long long k0 = r.before > 0 ? k1 - 1 : k1;
    long long k2 = r.after > 0 ? (long long)(offset + 1) - po : k1;
    long long k3 = r.after > 1 ? (long long)(offset + 2) - po : k1;

    for (int c = 0; c < nch; c++) {
        const T *x = a[c];
        /* A voice walks through its wave: ask for the memory that the
           reads of the frames to come will need (a hint only; it reads
           nothing and cannot fault, even past the end of the page). */
        if (r.after > 1)
            __builtin_prefetch((const void *)((uintptr_t)(x + k3) + SS_PREFETCH_BYTES));
        /* the 4-point and the 7-point read whole frames around the
           truncated one, from the first before it on */
        if (ip >= SS_INTERP_FOUR)
            s[c] = taps_at(ip, x + (k1 - r.before), d) * vol;
        else
            s[c] = ss_interp_formula(ip, frame_at(x, k0), frame_at(x, k1), frame_at(x, k2), frame_at(x, k3), d) *
                   vol;
    }
}

/*
 * The voice kernel: frames f to n - 1 of the voice g added into buf
 * (frame k at buf + k * stride, n_channels output channels, output channel
 * c scaled by gain[c]), with the interpolation interp. Every loop of the
 * engine that plays a voice is this one, for one frame (ss_gen_frame, and
 * every frame when pages may load) as for a stretch of frames between two
 * events (ss_ins_block). One frame is, in this order:
 *
 *   1. position   the cursor, swung by the vibrato (voice_position);
 *   2. attack     the volume's climb (voice_attack);
 *   3. read       the sample of every channel of the wave at the position,
 *                 interpolated, times the volume: from the page
 *                 (read_page), or through ss_get_sample at an edge of the
 *                 wave or outside its page; a SoundFont voice's sample then
 *                 passes its stages (ss_sf2_run_frame: the low-pass and
 *                 the gain of its envelopes, attenuation and velocity,
 *                 whose control values voice_sf2_block renews at the
 *                 start of every block of 64 frames of the voice);
 *   4. mix        the samples laid on the instrument's channels by the
 *                 layout, times the channels' gains;
 *   5. advance    cursor and loop, release, portamento (voice_advance).
 *
 * The state the stages share is the ss_voice record, loaded from the
 * generator at the start and stored back at the end (voice_exchange); a
 * new per-voice stage (a filter, an envelope) is a field there and in the
 * generator, a line of voice_exchange, and a step in this loop. The
 * samples of a frame are computed with the volume before this frame's
 * release step, and the cursor moves with the increment before this
 * frame's portamento.
 *
 * Template axes, kept where the benchmark shows they pay (bench/README.md):
 * INTERP (the formula and the frames it reads), LAYOUT (the usual stereo
 * layouts need no spreading loop), VIBRATO (a call of sin in the loop
 * would make every value live across a call), RELEASED (the release's
 * steps), SF2 (the SoundFont stages cost the plain voice nothing).
 * AXIS_RUNTIME leaves one to the voice. READ_PAGE stops before a frame it cannot
 * read from the page and returns its number; READ_ANY plays every frame.
 * Returns the frame it stopped at (one past the frame in which the voice
 * finished, with *finished set).
 */
template <int INTERP, int LAYOUT, int VIBRATO, int READ, int RELEASED, int SF2>
static int voice_run(ss_gen *g, int n_channels, int interp, sample_t *buf, int stride, int f, int n,
                     const sample_t gain[], int *finished)
{
    ss_wave *w = g->w;
    const int ip = INTERP == AXIS_RUNTIME ? interp : INTERP;
    const int wch = w->n_channels < KVOR_MAX_CHANNELS ? w->n_channels : KVOR_MAX_CHANNELS;
    const int nch = LAYOUT == SS_LAYOUT_STEREO ? 2 : (LAYOUT == SS_LAYOUT_SPREAD ? wch : 1);
    const int out = n_channels < KVOR_MAX_CHANNELS ? n_channels : KVOR_MAX_CHANNELS;
    const double size = w->size;
    const sample_t g0 = LAYOUT == SS_LAYOUT_SPREAD ? 0.0 : gain[0];
    const sample_t g1 = LAYOUT == SS_LAYOUT_SPREAD ? 0.0 : gain[1];

    /* What the page holds: the positions whose frames are all in it and
       between the ends of the wave (by the edge rule), kept below what an
       int holds; none when a channel has no page yet. */
    const sample_t *a[KVOR_MAX_CHANNELS];
    /* the stereo layouts read pages from frame 0: waves held whole */
    const long long po = LAYOUT == SS_LAYOUT_SPREAD ? w->p_offset : 0;
    double first = 1.0, last = 0.0;
    bool there = true;
    for (int c = 0; c < nch; c++) {
        a[c] = w->wave[c];
        if (a[c] == nullptr)
            there = false;
    }
    /* A SoundFont voice's one channel of 16-bit frames (a plain voice
       never has them: its reads keep to the doubles). A plain voice on
       such a wave finds no page and reads every frame through
       ss_wave_read. */
    const int16_t *a16[1] = {SF2 != 0 ? w->pcm16 : nullptr};
    const bool narrow = SF2 != 0 && a16[0] != nullptr && nch == 1;
    if (narrow)
        there = true;
    if (READ == READ_PAGE && ip >= 0 && ip < SS_INTERP_COUNT && po == w->p_offset) {
        if (there) {
            /* the edge rule's last position, and the last whose frames
               (to the truncation + after) are all in the page */
            const ss_interp_reach r = ss_reach[ip];
            double edge = size - 1 - r.after;
            double page = (double)(po + w->p_size - r.after);
            first = (double)(po + r.before);
            /* the positions below page; a wave held whole ends before
               its page does */
            last = edge < page ? edge : nextafter(page, 0.0);
            if (!(last < 2147483000.0))
                last = nextafter(2147483000.0, 0.0);
        }
    }

    ss_voice v;
    voice_exchange<true>(&v, g);
    int fin = 0;

    for (; f < n; f++) {
        if (voice_is_sf2<SF2>(&v) && voice_sf2_block(&v, f)) {
            fin = 1;
            break;
        }
        double phase;
        double pos = voice_position<VIBRATO>(&v, &phase);
        double offset = pos;
        if (READ == READ_PAGE) {
            /* a read before the start of the wave wraps once to its end */
            if (offset < 0.0)
                offset += size;
            if (!(offset >= first && offset <= last))
                break;
            /* a read across a seam of a SoundFont voice's loop is taken
               one frame at a time */
            if (voice_is_sf2<SF2>(&v) && ip >= SS_INTERP_FOUR) {
                const ss_seam seam = voice_seam(&v);
                if (ss_seam_crossed(ip, offset, &seam))
                    break;
            }
        }
        v.vibrato = phase;

        voice_attack(&v);

        sample_t s[KVOR_MAX_CHANNELS];
        if (READ == READ_PAGE && narrow)
            read_page<INTERP>(ip, a16, 1, offset, po, v.vol, s);
        else if (READ == READ_PAGE)
            read_page<INTERP>(ip, a, nch, offset, po, v.vol, s);
        else if (voice_is_sf2<SF2>(&v)) {
            const ss_seam seam = voice_seam(&v);
            for (int c = 0; c < nch; c++)
                s[c] = ss_wave_read_looped(w, c, pos, ip, &seam) * v.vol;
        }
        else {
            for (int c = 0; c < nch; c++)
                s[c] = ss_wave_read(w, c, pos, ip) * v.vol;
        }
        if (voice_is_sf2<SF2>(&v) && nch > 0)
            s[0] = ss_sf2_run_frame(&v.run, s[0]);

        /* A channel the voice does not reach is left alone: adding the
           0.0 of it would not change a frame. */
        sample_t *o = buf + (ptrdiff_t)f * stride;
        if (LAYOUT == SS_LAYOUT_LEFT || LAYOUT == SS_LAYOUT_BOTH)
            o[0] += s[0] * g0;
        if (LAYOUT == SS_LAYOUT_RIGHT || LAYOUT == SS_LAYOUT_BOTH)
            o[1] += s[0] * g1;
        if (LAYOUT == SS_LAYOUT_STEREO) {
            o[0] += s[0] * g0;
            o[1] += s[1] * g1;
        }
        if (LAYOUT == SS_LAYOUT_SPREAD)
            spread(s, nch, w->first_channel, w->skip_channels, out, gain, o);

        if (voice_advance<RELEASED, SF2>(&v)) {
            fin = 1;
            f++;
            break;
        }
    }

    voice_exchange<false>(&v, g);
    *finished = fin;
    return f;
}

/* nextafter(x, 0.0) and nextafter(x, -INFINITY), the same values without
   a call into the library (the kernel takes them at every call and block):
   the next double toward zero has the bits of x less one, whatever its
   sign; the next toward minus infinity, less one above zero and one more
   below it. */
static inline double next_toward_zero(double x)
{
    if (x == 0.0 || x != x)
        return x == 0.0 ? 0.0 : x;
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    b--;
    memcpy(&x, &b, sizeof x);
    return x;
}

static inline double next_down(double x)
{
    if (x != x || x == -INFINITY)
        return x;
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    if (x == 0.0)
        b = 0x8000000000000001ull;
    else if (x > 0.0)
        b--;
    else
        b++;
    memcpy(&x, &b, sizeof x);
    return x;
}

/* The cursor of a SoundFont voice walking through a block: where it is
   and how far it steps, the positions it can read from the page, where it
   loops back or past which the voice ends. */
struct sf2_walk {
    double cur, step;
    double first, last, size;
    double wrap_at, end_at;
    double loop_start, loop_end;
    double first_looped; /* first, once the cursor has come back from the loop's end */
    int looped;          /* it has */
    int fin;             /* set once the cursor has passed the end of a wave that does not loop */
};

/* One step of the walk; false once the voice has ended. */
static inline __attribute__((always_inline)) bool sf2_step(sf2_walk *wk, double *cur)
{
    *cur += wk->step;
    if (*cur >= wk->wrap_at) {
        *cur = loop_wrap(*cur, wk->loop_start, wk->loop_end, wk->loop_end - wk->loop_start);
        wk->looped = 1;
        wk->first = wk->first_looped;
    }
    else if (*cur > wk->end_at) {
        wk->fin = 1;
        return false;
    }
    return true;
}

/* The page offset of the cursor, false where the frames of the read are
   not all in the page (an edge of the wave: the caller reads it). */
static inline __attribute__((always_inline)) bool sf2_offset(const sf2_walk *wk, double cur, double *offset)
{
    *offset = cur < 0.0 ? cur + wk->size : cur;
    return *offset >= wk->first && *offset <= wk->last;
}

/* How many of the next m steps of the walk from cur certainly read inside
   the page and stay short of the loop's end and the wave's end, with a
   step to spare (the rounding of so few additions is far smaller): none
   when the cursor is not yet inside, or hardly moves. */
static inline __attribute__((always_inline)) int sf2_safe_steps(const sf2_walk *wk, double cur, int m)
{
    if (!(cur >= wk->first && wk->step >= 1e-3))
        return 0;
    double limit = wk->wrap_at < wk->end_at ? wk->wrap_at : wk->end_at;
    if (wk->last < limit)
        limit = wk->last;
    double room = (limit - cur) / wk->step - 2.0;
    if (!(room > 0.0))
        return 0;
    return room < (double)m ? (int)room : m;
}

/* Up to m steps of the walk: the truncated frame at[k] and the fraction
   frac[k] of each read, first the frames that cannot meet an edge, a
   loop's end or the end of the wave without a test (the same steps).
   Stops before a frame it cannot read from the page. Returns the frames
   walked. */
static inline __attribute__((always_inline)) int sf2_walk_frames(sf2_walk *wk, int m, long long at[], double frac[])
{
    double cur = wk->cur;
    int k = 0;
    double offset;
    int safe = sf2_safe_steps(wk, cur, m);
    for (; k < safe; k++) {
        long long i1 = (long long)cur;
        at[k] = i1;
        frac[k] = cur - (double)i1;
        cur += wk->step;
    }
    while (k < m && sf2_offset(wk, cur, &offset)) {
        long long i1 = (long long)offset;
        at[k] = i1;
        frac[k++] = offset - (double)i1;
        if (!sf2_step(wk, &cur))
            break;
    }
    wk->cur = cur;
    return k;
}

/* Up to m frames of the wave x read along the walk into s, through the
   interpolation's formula. Returns the frames read. */
template <int INTERP, typename T>
static int sf2_read(sf2_walk *wk, const T *x, int m, sample_t s[])
{
    const ss_interp_reach r = ss_reach[INTERP];
    long long at[SF2_BLOCK];
    double frac[SF2_BLOCK];
    int k = sf2_walk_frames(wk, m, at, frac);
    for (int j = 0; j < k; j++) {
        long long i1 = at[j];
        if (INTERP >= SS_INTERP_FOUR) {
            s[j] = taps_at(INTERP, x + (i1 - r.before), frac[j]);
            continue;
        }
        long long k0 = r.before > 0 ? i1 - 1 : i1;
        long long k2 = r.after > 0 ? i1 + 1 : i1;
        long long k3 = r.after > 1 ? i1 + 2 : i1;
        s[j] = ss_interp_formula(INTERP, frame_at(x, k0), frame_at(x, i1), frame_at(x, k2), frame_at(x, k3), frac[j]);
    }
    return k;
}

/* Four doubles, for the Lagrange reads: the compiler lays them on one
   register where the processor has one that wide, on two where not, with
   the same arithmetic in each lane either way. */
typedef double sf2_quad __attribute__((vector_size(32)));
/* Four phases of the 4-point's table, one per lane of a quad. */
typedef int sf2_phases __attribute__((vector_size(16)));
/* Four 16-bit frames side by side. */
typedef int16_t sf2_frames4 __attribute__((vector_size(8)));

/* The four 16-bit frames from x on into *q, widened as ss_widen16
   widens each. */
static inline __attribute__((always_inline)) void sf2_load4(sf2_quad *q, const int16_t *x)
{
    sf2_frames4 v;
    memcpy(&v, x, sizeof v);
    *q = __builtin_convertvector(v, sf2_quad) / 32768.0;
}

/* sf2_load4 for processors with AVX2: the widening in two instructions,
   where the compiler's own for the vectors above takes each frame alone.
   Called only from the kernel built for AVX2 (the WIDE one), into which
   it is inlined. */
__attribute__((target("avx2"))) static inline void sf2_load4_wide(sf2_quad *q, const int16_t *x)
{
    const __m128i v = _mm_cvtepi16_epi32(_mm_loadl_epi64((const __m128i *)x));
    const __m256d d = _mm256_mul_pd(_mm256_cvtepi32_pd(v), _mm256_set1_pd(1.0 / 32768.0));
    memcpy(q, &d, sizeof d);
}

/* The four frames from x on of a wave of doubles (a SoundFont zone laid
   on a wave built by hand). */
static inline __attribute__((always_inline)) void sf2_load4(sf2_quad *q, const sample_t *x)
{
    memcpy(q, x, sizeof *q);
}

/* The frames the SoundFont kernel reads: the 16-bit frames of a loaded
   zone, or the channel of doubles of a wave built by hand. */
/* The four 16-bit frames from x on as whole numbers, for the rows of
   four16. */
__attribute__((target("avx2"))) static inline void sf2_load4_whole_wide(sf2_quad *q, const int16_t *x)
{
    const __m256d d = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_loadl_epi64((const __m128i *)x)));
    memcpy(q, &d, sizeof d);
}

/* The frames the 4-point weighs and the rows it weighs them by: a wave
   of doubles by the rows of four, the 16-bit frames as whole numbers by
   the rows of four16 (the same products). */
template <bool WIDE>
static inline __attribute__((always_inline)) void sf2_load_whole(sf2_quad *q, const int16_t *x)
{
    if constexpr (WIDE)
        sf2_load4_whole_wide(q, x);
    else {
        sf2_frames4 v;
        memcpy(&v, x, sizeof v);
        *q = __builtin_convertvector(v, sf2_quad);
    }
}

template <bool WIDE>
static inline __attribute__((always_inline)) void sf2_load_whole(sf2_quad *q, const sample_t *x)
{
    sf2_load4(q, x);
}

static inline const double (*sf2_four_rows(const int16_t *))[4]
{
    return ss_interp_weights.four16;
}

static inline const double (*sf2_four_rows(const sample_t *))[4]
{
    return ss_interp_weights.four;
}

/* The four frames from x on, by the kernel's build. */
template <bool WIDE>
static inline __attribute__((always_inline)) void sf2_load(sf2_quad *q, const int16_t *x)
{
    if constexpr (WIDE)
        sf2_load4_wide(q, x);
    else
        sf2_load4(q, x);
}

template <bool WIDE>
static inline __attribute__((always_inline)) void sf2_load(sf2_quad *q, const sample_t *x)
{
    sf2_load4(q, x);
}

static inline const int16_t *sf2_frames(const ss_wave *w, const int16_t *)
{
    return w->pcm16;
}

static inline const sample_t *sf2_frames(const ss_wave *w, const sample_t *)
{
    return w->wave[0];
}

/* The Lagrange read of ss_interp_formula (the frame before the position
   at 0, the frame itself at 1 and the two after; at the fraction d) as the
   sum of the four frames times weights that depend on d alone: weight k
   is L[k] + d (A[k] + d (B[k] + d C[k])), by Horner's rule. */
static const sf2_quad SF2_LAGRANGE_L = {1.0, 0.0, 0.0, 0.0};
static const sf2_quad SF2_LAGRANGE_A = {-5.0 / 3.0, 2.5, -1.0, 1.0 / 6.0};
static const sf2_quad SF2_LAGRANGE_B = {0.75, -1.75, 1.25, -0.25};
static const sf2_quad SF2_LAGRANGE_C = {-1.0 / 12.0, 0.25, -0.25, 1.0 / 12.0};

/* Asks for the memory of the frames the walk reaches in this block of m
   frames and the next, ahead of the reads (a hint only: it reads nothing
   and cannot fault, even past the end of the wave). */
template <typename T>
static inline __attribute__((always_inline)) void sf2_prefetch_ahead(const sf2_walk *wk, const T *x, int m)
{
    double offset;
    if (sf2_offset(wk, wk->cur, &offset)) {
        const char *p = (const char *)(x + (long long)offset);
        double span = wk->step * m * sizeof(T);
        int lines = span > 0.0 && span < 4096.0 ? (int)span / 64 + 1 : 1;
        for (int l = 0; l < lines; l++)
            __builtin_prefetch(p + 64 * (l + lines));
    }
}

template <bool WIDE, typename T>
static inline __attribute__((always_inline)) int sf2_read_lagrange_body(sf2_walk *wk, const T *x, int m,
                                                                        sample_t s[])
{
    sf2_prefetch_ahead(wk, x, m);
    /* the walk first (at[k] is the frame at the truncated position, the
       reads start one before it), then the reads, four at a time: the
       weights of the four frames' fractions side by side, and their
       frames turned from four rows of one read each into four rows of
       one tap each */
    long long at[SF2_BLOCK];
    double frac[SF2_BLOCK];
    int k = sf2_walk_frames(wk, m, at, frac);
    int j = 0;
    for (; j + 4 <= k; j += 4) {
        sf2_quad d;
        memcpy(&d, frac + j, sizeof d);
        sf2_quad w0 = SF2_LAGRANGE_L[0] + d * (SF2_LAGRANGE_A[0] + d * (SF2_LAGRANGE_B[0] + d * SF2_LAGRANGE_C[0]));
        sf2_quad w1 = SF2_LAGRANGE_L[1] + d * (SF2_LAGRANGE_A[1] + d * (SF2_LAGRANGE_B[1] + d * SF2_LAGRANGE_C[1]));
        sf2_quad w2 = SF2_LAGRANGE_L[2] + d * (SF2_LAGRANGE_A[2] + d * (SF2_LAGRANGE_B[2] + d * SF2_LAGRANGE_C[2]));
        sf2_quad w3 = SF2_LAGRANGE_L[3] + d * (SF2_LAGRANGE_A[3] + d * (SF2_LAGRANGE_B[3] + d * SF2_LAGRANGE_C[3]));
        sf2_quad r0, r1, r2, r3;
        sf2_load<WIDE>(&r0, x + at[j] - 1);
        sf2_load<WIDE>(&r1, x + at[j + 1] - 1);
        sf2_load<WIDE>(&r2, x + at[j + 2] - 1);
        sf2_load<WIDE>(&r3, x + at[j + 3] - 1);
        sf2_quad t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6), t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
        sf2_quad t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6), t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
        sf2_quad s0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5), s2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        sf2_quad s1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5), s3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
        sf2_quad y = (w0 * s0 + w1 * s1) + (w2 * s2 + w3 * s3);
        memcpy(s + j, &y, sizeof y);
    }
    for (; j < k; j++) {
        double d = frac[j];
        sf2_quad dd = {d, d, d, d};
        sf2_quad w = SF2_LAGRANGE_L + dd * (SF2_LAGRANGE_A + dd * (SF2_LAGRANGE_B + dd * SF2_LAGRANGE_C));
        sf2_quad frames;
        sf2_load<WIDE>(&frames, x + at[j] - 1);
        sf2_quad p = w * frames;
        s[j] = (p[0] + p[1]) + (p[2] + p[3]);
    }
    return k;
}

/* Whether the SoundFont kernel takes its path for AVX2: where the
   processor has AVX2, unless the portable path is asked for
   (KVOR_PORTABLE=1, which the tests use to play every song both ways). */
static inline bool sf2_wide(void)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && settings.ss_portable == 0;
}

/* The 4-point reads of ss_interp_taps four at a time: each read's row
   of weights times its four frames side by side, then the four rows of
   products turned into four rows of one tap each and added as the taps
   are, in pairs and the pairs in pairs. */
template <bool WIDE, typename T>
static inline __attribute__((always_inline)) int sf2_read_four_body(sf2_walk *wk, const T *x, int m,
                                                                    sample_t s[])
{
    sf2_prefetch_ahead(wk, x, m);
    long long at[SF2_BLOCK];
    double frac[SF2_BLOCK];
    int k = sf2_walk_frames(wk, m, at, frac);
    const double(*rows)[4] = sf2_four_rows(x);
    int j = 0;
    for (; j + 4 <= k; j += 4) {
        /* the phases of four fractions at once: the walk's fractions lie
           in [0, 1), so they need none of ss_interp_phase's bounds, and
           truncate to the same phases */
        sf2_quad d;
        memcpy(&d, frac + j, sizeof d);
        sf2_phases p = __builtin_convertvector(d * (double)SS_INTERP_PHASES, sf2_phases);
        sf2_quad w0, w1, w2, w3, r0, r1, r2, r3;
        memcpy(&w0, rows[p[0]], sizeof w0);
        memcpy(&w1, rows[p[1]], sizeof w1);
        memcpy(&w2, rows[p[2]], sizeof w2);
        memcpy(&w3, rows[p[3]], sizeof w3);
        sf2_load_whole<WIDE>(&r0, x + at[j] - 1);
        sf2_load_whole<WIDE>(&r1, x + at[j + 1] - 1);
        sf2_load_whole<WIDE>(&r2, x + at[j + 2] - 1);
        sf2_load_whole<WIDE>(&r3, x + at[j + 3] - 1);
        r0 *= w0;
        r1 *= w1;
        r2 *= w2;
        r3 *= w3;
        sf2_quad t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6), t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
        sf2_quad t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6), t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
        sf2_quad p0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5), p2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        sf2_quad p1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5), p3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
        sf2_quad y = (p0 + p1) + (p2 + p3);
        memcpy(s + j, &y, sizeof y);
    }
    for (; j < k; j++) {
        sf2_quad w;
        memcpy(&w, rows[ss_interp_phase(frac[j])], sizeof w);
        sf2_quad frames;
        sf2_load_whole<WIDE>(&frames, x + at[j] - 1);
        sf2_quad p = w * frames;
        s[j] = (p[0] + p[1]) + (p[2] + p[3]);
    }
    return k;
}


/* The k frames s of a SoundFont voice's block from its frame at on: each
   times its gain (frame i of the block has gain0 + i gstep), through the
   low-pass f and added into o (frame j at o + j stride) times g0 and g1
   by the layout. A frame of the filter waits for the one before; here the
   second frame of each pair of the block (frames 2i and 2i + 1) is found
   from the two frames before the pair and the pair's inputs, so that a
   pair waits for the pair before. Which frames pair up is the block's, so
   the frames are the same however a block is split between calls. */
template <int LAYOUT>
static inline __attribute__((always_inline)) void sf2_filter_mix(ss_sf2_filter *f, const sample_t s[], int k,
                                                                 double gain0, double gstep, int at, sample_t *o,
                                                                 int stride, sample_t g0, sample_t g1)
{
    const double a1 = f->a1, a2 = f->a2, b0 = f->b0, b1 = f->b1, b2 = f->b2;
    /* w[i] = u[i] - a1 w[i - 1] - a2 w[i - 2] twice over */
    const double c1 = a1 * a1 - a2, c2 = a1 * a2;
    double z1 = f->z1, z2 = f->z2, z3 = f->z3, u1 = f->u1;
    int j = 0;
    /* the block's frame index as a double: the gain's */
    double gi = (double)at;

    /* A filtered frame w (its output y) into the mix and the state. */
    auto emit = [&](double w, double y) {
        if (LAYOUT == SS_LAYOUT_LEFT || LAYOUT == SS_LAYOUT_BOTH)
            o[0] += y * g0;
        if (LAYOUT == SS_LAYOUT_RIGHT || LAYOUT == SS_LAYOUT_BOTH)
            o[1] += y * g1;
        o += stride;
        z3 = z2;
        z2 = z1;
        z1 = w;
        j++;
        gi += 1.0;
    };
    /* The first frame of a pair, and the second from the two frames
       before the pair (z2 and z3 once the first is in). */
    auto first_of_pair = [&]() {
        double u0 = s[j] * (gain0 + gi * gstep);
        double w0 = (u0 - a2 * z2) - a1 * z1;
        u1 = u0;
        emit(w0, b0 * w0 + (b1 * z1 + b2 * z2));
    };
    auto second_of_pair = [&]() {
        double u = s[j] * (gain0 + gi * gstep);
        double w = ((u - a1 * u1) + c2 * z3) + c1 * z2;
        emit(w, b0 * w + (b1 * z1 + b2 * z2));
    };

    /* a call that starts inside a pair finishes it first */
    if ((at & 1) != 0 && k > 0)
        second_of_pair();
    while (j + 2 <= k) {
        first_of_pair();
        second_of_pair();
    }
    if (j < k)
        first_of_pair();
    f->z1 = z1;
    f->z2 = z2;
    f->z3 = z3;
    f->u1 = u1;
}

/* The positions of the wave w whose frames the interpolation INTERP reads
   all inside the wave (by the edge rule) and inside its page: first to
   last. */
template <int INTERP>
static inline __attribute__((always_inline)) void sf2_page_bounds(const ss_wave *w, double *first, double *last)
{
    const ss_interp_reach r = ss_reach[INTERP];
    const double edge = w->size - 1 - r.after;
    const double page = (double)(w->p_size - r.after);
    *first = (double)r.before;
    *last = edge < page ? edge : next_toward_zero(page);
    if (!(*last < 2147483000.0))
        *last = next_toward_zero(2147483000.0);
}

/* The walk's bounds for the block of the voice v that begins (the page's
   positions first to last): where the cursor loops back, or past which
   the voice ends (a loop held with the key ends with the note, which may
   come at a block's start), and the positions clear of the loop's seams.
   Returns whether its reads cross seams at all. */
template <int INTERP>
static inline __attribute__((always_inline)) bool sf2_walk_block(sf2_walk *walk, const ss_voice *v, double first,
                                                                 double last)
{
    const ss_interp_reach r = ss_reach[INTERP];
    const bool loops = v->sf2_loops && !(v->sf2_held_only && v->sf2_released);
    walk->wrap_at = loops ? v->loop_end : INFINITY;
    walk->end_at = loops ? INFINITY : v->last;
    /* The 4-point and the 7-point read a looping voice's loop across
       its seams (voice_seam): the page's reads stay clear of them,
       those across them are taken one at a time. */
    const bool tail = v->sf2_loops && !(v->sf2_held_only && v->sf2_released);
    const bool seams = INTERP >= SS_INTERP_FOUR && v->sf2_loops && v->loop_end - v->loop_start >= 2.0;
    walk->looped = v->run.looped;
    walk->last = last;
    walk->first_looped = first;
    if (seams) {
        const double clear_end = next_down((double)((long long)v->loop_end - r.after));
        const double clear_start = (double)((long long)v->loop_start + r.before);
        if (tail && clear_end < walk->last)
            walk->last = clear_end;
        if (clear_start > walk->first_looped)
            walk->first_looped = clear_start;
    }
    walk->first = walk->looped ? walk->first_looped : first;
    return seams;
}

/*
 * The SoundFont voice's kernel for a stretch without vibrato or
 * portamento on a wave held whole, on one or both of two channels (LAYOUT
 * LEFT, RIGHT or BOTH): voice_run's steps for such a voice with what stays
 * constant through a block of its stages taken out of the frame loop (the
 * step of the cursor, the point where it loops or ends, the filter's
 * coefficients), so that a frame is its read, its stages and its mix
 * alone. Returns the frame it stopped at: n, or one past the frame in
 * which the voice finished, with *finished set.
 */
template <int INTERP, int LAYOUT, typename T, bool WIDE>
static inline __attribute__((always_inline)) int sf2_run_body(ss_gen *g, sample_t *buf, int stride, int f, int n,
                                                              const sample_t gain[], int *finished)
{
    const ss_wave *w = g->w;
    const double size = w->size;
    const T *x = sf2_frames(w, (const T *)nullptr);
    double first, last;
    sf2_page_bounds<INTERP>(w, &first, &last);

    ss_voice v;
    voice_exchange<true>(&v, g);
    sf2_walk walk;
    walk.size = size;
    walk.loop_start = v.loop_start;
    walk.loop_end = v.loop_end;
    /* A voice on its instrument's shared filter gives it its frames with
       its pan alone: the instrument's gains follow the filter. */
    ss_sf2_bus *bus = v.sf2->bus;
    const bool panned = LAYOUT == SS_LAYOUT_BOTH;
    const sample_t g0 = bus == nullptr ? gain[0] : (panned ? v.sf2->pan_l : 1.0);
    const sample_t g1 = bus == nullptr ? gain[1] : (panned ? v.sf2->pan_r : 1.0);
    int fin = 0;

    while (f < n && !fin) {
        if (voice_sf2_block(&v, f)) {
            fin = 1;
            break;
        }
        const ss_seam seam0 = voice_seam(&v);
        const bool seams = sf2_walk_block<INTERP>(&walk, &v, first, last);
        const int m = n - f < v.run.block_left ? n - f : v.run.block_left;
        const double gain0 = v.run.gain0, gstep = v.run.gain_step;
        /* the index in its block of the first frame */
        const int at = SF2_BLOCK - v.run.block_left;

        /* First the reads of the block's frames, which depend on one
           another only through the cursor, so that many of them are under
           way at once (a frame at an edge of the wave is read through
           ss_get_sample, which knows every edge); then the gain, the
           filter, whose every frame waits for the one before, and the
           mix. */
        sample_t s[SF2_BLOCK];
        walk.cur = v.cursor;
        walk.step = v.inc * v.run.pitch_mul;
        walk.fin = 0;
        int k = 0;
        while (k < m) {
            if (INTERP == SS_INTERP_LAGRANGE)
                k += sf2_read_lagrange_body<WIDE>(&walk, x, m - k, s + k);
            else if (INTERP == SS_INTERP_FOUR)
                k += sf2_read_four_body<WIDE>(&walk, x, m - k, s + k);
            else
                k += sf2_read<INTERP>(&walk, x, m - k, s + k);
            if (walk.fin || k == m)
                break;
            ss_seam seam = seam0;
            seam.head = seam0.head || (seams && walk.looped != 0);
            s[k++] = ss_wave_read_looped(g->w, 0, walk.cur, INTERP, &seam);
            if (!sf2_step(&walk, &walk.cur))
                break;
        }
        double cur = walk.cur;
        fin = walk.fin;

        if (bus != nullptr) {
            /* into the instrument's shared filter, which filters the sum */
            sample_t *o = bus->frames + 2 * (ptrdiff_t)f;
            for (int j = 0; j < k; j++) {
                double y = s[j] * (gain0 + (double)(at + j) * gstep);
                if (LAYOUT == SS_LAYOUT_LEFT || LAYOUT == SS_LAYOUT_BOTH)
                    o[0] += y * g0;
                if (LAYOUT == SS_LAYOUT_RIGHT || LAYOUT == SS_LAYOUT_BOTH)
                    o[1] += y * g1;
                o += 2;
            }
            if (bus->fed < f + k)
                bus->fed = f + k;
        }
        else {
            /* the gliding gain, then the low-pass */
            sf2_filter_mix<LAYOUT>(&v.run.filter, s, k, gain0, gstep, at, buf + (ptrdiff_t)f * stride, stride, g0, g1);
        }
        v.cursor = cur;
        v.run.looped = walk.looped;
        v.run.gain = gain0 + (double)(at + k) * gstep;
        v.run.block_left -= k;
        f += k;
    }

    voice_exchange<false>(&v, g);
    *finished = fin;
    return f;
}

/* The kernel built twice from its one body, once for processors with
   AVX2 (256-bit registers, and instructions of three operands that spare
   the copies between registers) and once for the others, and the one of
   the two that this processor takes: the same operations in the same
   order in both (no fused multiply-add: -ffp-contract=off), so the same
   samples. */
template <int INTERP, int LAYOUT, typename T>
__attribute__((target("avx2"))) static int sf2_run_wide(ss_gen *g, sample_t *buf, int stride, int f, int n,
                                                        const sample_t gain[], int *finished)
{
    return sf2_run_body<INTERP, LAYOUT, T, true>(g, buf, stride, f, n, gain, finished);
}

template <int INTERP, int LAYOUT, typename T>
static int sf2_run_narrow(ss_gen *g, sample_t *buf, int stride, int f, int n, const sample_t gain[], int *finished)
{
    return sf2_run_body<INTERP, LAYOUT, T, false>(g, buf, stride, f, n, gain, finished);
}

template <int INTERP, int LAYOUT, typename T>
static int sf2_run(ss_gen *g, sample_t *buf, int stride, int f, int n, const sample_t gain[], int *finished)
{
    return sf2_wide() ? sf2_run_wide<INTERP, LAYOUT, T>(g, buf, stride, f, n, gain, finished)
                      : sf2_run_narrow<INTERP, LAYOUT, T>(g, buf, stride, f, n, gain, finished);
}

/* The channels of a stereo frame that a mono wave reaches, as the layout
   of its voices: spread itself lays a marker on them. */
static int mono_reach(const ss_wave *w)
{
    const sample_t marker = 1.0;
    sample_t frame[2] = {0.0, 0.0};

    spread(&marker, 1, w->first_channel, w->skip_channels, 2, ss_unit_gain, frame);
    return (frame[0] != 0.0 ? SS_LAYOUT_LEFT : 0) | (frame[1] != 0.0 ? SS_LAYOUT_RIGHT : 0);
}

/* The layout of a voice on the wave w in n_channels channels. */
static int voice_layout(const ss_wave *w, int n_channels, int interp)
{
    if (n_channels != 2 || interp < 0 || interp >= SS_INTERP_COUNT || w->p_offset != 0)
        return SS_LAYOUT_SPREAD;
    /* the usual wave, from the first channel on every one: mono_reach's
       answer without the spreading */
    if (w->n_channels == 1 && w->first_channel == 0 && w->skip_channels == 0)
        return SS_LAYOUT_BOTH;
    if (w->n_channels == 1)
        return mono_reach(w); /* SS_LAYOUT_SPREAD (0) when it reaches neither */
    if (w->n_channels == 2 && w->first_channel == 0 && w->skip_channels == 0)
        return SS_LAYOUT_STEREO;
    return SS_LAYOUT_SPREAD;
}

/* The kernel from the page for the voice's interpolation, layout, vibrato
   and release, each a constant of its loop. */
#define VOICE_ARGS ss_gen *g, int n_channels, sample_t *buf, int stride, int f, int n, const sample_t gain[], int *finished
#define VOICE_PASS g, n_channels, buf, stride, f, n, gain, finished

template <int LAYOUT, int VIBRATO, int RELEASED, int SF2>
static int run_interp(int interp, VOICE_ARGS)
{
    switch (interp) {
    case SS_INTERP_NONE:
        return voice_run<SS_INTERP_NONE, LAYOUT, VIBRATO, READ_PAGE, RELEASED, SF2>(g, n_channels, interp, buf, stride,
                                                                                    f, n, gain, finished);
    case SS_INTERP_LINEAR:
        return voice_run<SS_INTERP_LINEAR, LAYOUT, VIBRATO, READ_PAGE, RELEASED, SF2>(g, n_channels, interp, buf,
                                                                                      stride, f, n, gain, finished);
    case SS_INTERP_CUBIC:
        return voice_run<SS_INTERP_CUBIC, LAYOUT, VIBRATO, READ_PAGE, RELEASED, SF2>(g, n_channels, interp, buf, stride,
                                                                                     f, n, gain, finished);
    case SS_INTERP_FOUR:
        return voice_run<SS_INTERP_FOUR, LAYOUT, VIBRATO, READ_PAGE, RELEASED, SF2>(g, n_channels, interp, buf, stride,
                                                                                    f, n, gain, finished);
    case SS_INTERP_SEVEN:
        return voice_run<SS_INTERP_SEVEN, LAYOUT, VIBRATO, READ_PAGE, RELEASED, SF2>(g, n_channels, interp, buf,
                                                                                     stride, f, n, gain, finished);
    default:
        return voice_run<SS_INTERP_LAGRANGE, LAYOUT, VIBRATO, READ_PAGE, RELEASED, SF2>(g, n_channels, interp, buf,
                                                                                        stride, f, n, gain, finished);
    }
}

/* A SoundFont voice's release is its envelope's: the plain release's
   steps are never taken. */
template <int LAYOUT, int VIBRATO, int SF2>
static int run_released(int interp, VOICE_ARGS)
{
    if (SF2 == 1)
        return run_interp<LAYOUT, VIBRATO, 0, 1>(interp, VOICE_PASS);
    if (g->note_id == -1)
        return run_interp<LAYOUT, VIBRATO, 1, 0>(interp, VOICE_PASS);
    return run_interp<LAYOUT, VIBRATO, 0, 0>(interp, VOICE_PASS);
}

/* The general layout keeps its interpolation and release to the voice. */
template <int VIBRATO, int SF2>
static int run_layout(int layout, int interp, VOICE_ARGS)
{
    switch (layout) {
    case SS_LAYOUT_LEFT:
        return run_released<SS_LAYOUT_LEFT, VIBRATO, SF2>(interp, VOICE_PASS);
    case SS_LAYOUT_RIGHT:
        return run_released<SS_LAYOUT_RIGHT, VIBRATO, SF2>(interp, VOICE_PASS);
    case SS_LAYOUT_BOTH:
        return run_released<SS_LAYOUT_BOTH, VIBRATO, SF2>(interp, VOICE_PASS);
    case SS_LAYOUT_STEREO:
        return run_released<SS_LAYOUT_STEREO, VIBRATO, SF2>(interp, VOICE_PASS);
    default:
        return voice_run<AXIS_RUNTIME, SS_LAYOUT_SPREAD, VIBRATO, READ_PAGE, AXIS_RUNTIME, SF2>(
            g, n_channels, interp, buf, stride, f, n, gain, finished);
    }
}

/* The SoundFont kernel for the voice's layout and interpolation, on
   frames of T. */
template <int LAYOUT, typename T>
static int sf2_run_interp(int interp, VOICE_ARGS)
{
    (void)n_channels;
    switch (interp) {
    case SS_INTERP_NONE:
        return sf2_run<SS_INTERP_NONE, LAYOUT, T>(g, buf, stride, f, n, gain, finished);
    case SS_INTERP_LINEAR:
        return sf2_run<SS_INTERP_LINEAR, LAYOUT, T>(g, buf, stride, f, n, gain, finished);
    case SS_INTERP_CUBIC:
        return sf2_run<SS_INTERP_CUBIC, LAYOUT, T>(g, buf, stride, f, n, gain, finished);
    case SS_INTERP_FOUR:
        return sf2_run<SS_INTERP_FOUR, LAYOUT, T>(g, buf, stride, f, n, gain, finished);
    case SS_INTERP_SEVEN:
        return sf2_run<SS_INTERP_SEVEN, LAYOUT, T>(g, buf, stride, f, n, gain, finished);
    default:
        return sf2_run<SS_INTERP_LAGRANGE, LAYOUT, T>(g, buf, stride, f, n, gain, finished);
    }
}

template <typename T>
static int sf2_run_layout(int layout, int interp, VOICE_ARGS)
{
    switch (layout) {
    case SS_LAYOUT_LEFT:
        return sf2_run_interp<SS_LAYOUT_LEFT, T>(interp, VOICE_PASS);
    case SS_LAYOUT_RIGHT:
        return sf2_run_interp<SS_LAYOUT_RIGHT, T>(interp, VOICE_PASS);
    default:
        return sf2_run_interp<SS_LAYOUT_BOTH, T>(interp, VOICE_PASS);
    }
}

static int sf2_run_for(int layout, int interp, VOICE_ARGS)
{
    if (g->w->pcm16 != nullptr)
        return sf2_run_layout<int16_t>(layout, interp, VOICE_PASS);
    return sf2_run_layout<sample_t>(layout, interp, VOICE_PASS);
}

/* Frames f to n - 1 of the voice (ss_gen_block's stretch). */
static int gen_stretch(ss_gen *g, int n_channels, int interp, sample_t *buf, int stride, int f, int n,
                       const sample_t gain[], int *finished)
{
    interp = ss_interp_for(interp, g->w);
    int layout = voice_layout(g->w, n_channels, interp);
    bool vibrato = g->vib_inc != 0.0;

    /* A SoundFont zone (mono, or one half of a stereo pair) is panned on
       every channel: its left gain on the even channels, its right on the
       odd ones. */
    sample_t panned[KVOR_MAX_CHANNELS];
    if (g->sf2 != nullptr && g->w->n_channels == 1 && g->w->skip_channels == 0) {
        int out = n_channels < KVOR_MAX_CHANNELS ? n_channels : KVOR_MAX_CHANNELS;
        for (int c = 0; c < out; c++)
            panned[c] = gain[c] * ((c & 1) != 0 ? g->sf2->pan_r : g->sf2->pan_l);
        gain = panned;
    }

    /* the usual SoundFont voice: its own kernel */
    const bool sf2_fast = g->sf2 != nullptr && !vibrato && g->portamento == 0.0 && g->w->n_channels == 1 &&
                          (g->w->pcm16 != nullptr || g->w->wave[0] != nullptr) && g->w->p_offset == 0 &&
                          (layout == SS_LAYOUT_LEFT || layout == SS_LAYOUT_RIGHT || layout == SS_LAYOUT_BOTH) &&
                          interp >= 0 && interp < SS_INTERP_COUNT;

    *finished = 0;
    while (f < n) {
        if (sf2_fast) {
            f = sf2_run_for(layout, interp, VOICE_PASS);
            break;
        }
        if (g->sf2 != nullptr)
            f = vibrato ? run_layout<1, 1>(layout, interp, VOICE_PASS) : run_layout<0, 1>(layout, interp, VOICE_PASS);
        else
            f = vibrato ? run_layout<1, 0>(layout, interp, VOICE_PASS) : run_layout<0, 0>(layout, interp, VOICE_PASS);
        if (*finished || f == n)
            break;
        /* a frame at an edge of the wave or outside its page */
        f = voice_run<AXIS_RUNTIME, SS_LAYOUT_SPREAD, AXIS_RUNTIME, READ_ANY, AXIS_RUNTIME, AXIS_RUNTIME>(
            g, n_channels, interp, buf, stride, f, f + 1, gain, finished);
        if (*finished)
            break;
    }
    return f;
}

/* The stretch of a SoundFont voice whose track moves its controllers: a
   block of the voice at a time, the pan they gave at a block's start taken
   at the next block's, so that it changes on the voice's own blocks
   however the instrument's frames are cut. */
static int sf2_ctl_stretch(ss_gen *g, int n_channels, int interp, sample_t *buf, int stride, int n,
                           const sample_t gain[], int *finished)
{
    ss_sf2_voice *v = g->sf2;
    const ss_ctl *c = ss_sf2_controls;
    int f = 0;
    *finished = 0;
    while (f < n) {
        if (v->run.block_left == 0) {
            v->pan_l = v->pan_next_l;
            v->pan_r = v->pan_next_r;
        }
        /* up to the next block's start while a new pan may come there: one
           waits, the pan ramps, or the controllers changed since the voice
           read them; else the whole stretch */
        bool may = v->pan_next_l != v->pan_l || v->pan_next_r != v->pan_r || c->left[SONG_CTL_PAN] > 0 ||
                   c->serial != v->ctl_serial;
        int end = may ? f + (v->run.block_left > 0 ? v->run.block_left : SF2_BLOCK) : n;
        f = gen_stretch(g, n_channels, interp, buf, stride, f, end < n ? end : n, gain, finished);
        if (*finished)
            break;
    }
    return f;
}

#undef VOICE_ARGS
#undef VOICE_PASS

/* A voice of a Gravis patch sample: panned by the patch, and, when its
   envelope or LFOs move, played a control step at a time (each step sets
   the gain's glide and the pitch for its frames). */
static int pat_block(ss_gen *g, int n_channels, int interp, sample_t *buf, int stride, int n, const sample_t gain[],
                     int *finished)
{
    const ss_pat_patch *p = g->pat.patch;
    sample_t panned[KVOR_MAX_CHANNELS];
    if (p->pan != 0.0 && g->w->n_channels == 1 && g->w->skip_channels == 0) {
        /* the sine law, the centre at the gains as they are */
        double angle = (p->pan + 1.0) * M_PI / 4.0;
        double l = M_SQRT2 * cos(angle), r = M_SQRT2 * sin(angle);
        int out = n_channels < KVOR_MAX_CHANNELS ? n_channels : KVOR_MAX_CHANNELS;
        for (int c = 0; c < out; c++)
            panned[c] = gain[c] * ((c & 1) != 0 ? r : l);
        gain = panned;
    }
    if (!g->pat.moving)
        return gen_stretch(g, n_channels, interp, buf, stride, 0, n, gain, finished);

    int f = 0;
    *finished = 0;
    while (f < n) {
        if (g->pat.tick_left <= 0 && ss_pat_gen_step(g)) {
            *finished = 1;
            return f;
        }
        int m = n - f < g->pat.tick_left ? n - f : g->pat.tick_left;
        int end = gen_stretch(g, n_channels, interp, buf, stride, f, f + m, gain, finished);
        g->pat.tick_left -= end - f;
        f = end;
        if (*finished)
            break;
    }
    return f;
}

/* The voice-frames played while counting (on any thread). */
static std::atomic<long long> frames_counted{0};
static std::atomic<int> counting{0};
/* ... and of them, those played in the lanes */
static std::atomic<long long> lane_frames_counted{0};
/* ... and the frames of the vectors they were played in (each frame of a
   vector once, however many of its lanes play) */
static std::atomic<long long> vector_frames_counted{0};

void ss_gen_count_frames(int on)
{
    frames_counted.store(0, std::memory_order_relaxed);
    lane_frames_counted.store(0, std::memory_order_relaxed);
    vector_frames_counted.store(0, std::memory_order_relaxed);
    counting.store(on, std::memory_order_relaxed);
}

long long ss_gen_frames_counted(void)
{
    return frames_counted.load(std::memory_order_relaxed);
}

int ss_gen_block(ss_gen *g, int n_channels, int interp, sample_t *buf, int stride, int n, const sample_t gain[],
                 int *finished)
{
    int played;
    if (g->pat.patch != nullptr)
        played = pat_block(g, n_channels, interp, buf, stride, n, gain, finished);
    else if (g->sf2 != nullptr && ss_sf2_controls != nullptr)
        played = sf2_ctl_stretch(g, n_channels, interp, buf, stride, n, gain, finished);
    else
        played = gen_stretch(g, n_channels, interp, buf, stride, 0, n, gain, finished);
    if (counting.load(std::memory_order_relaxed) != 0)
        frames_counted.fetch_add(played, std::memory_order_relaxed);
    return played;
}

/* ------------------------------------------------------------------ */
/* SoundFont voices four to a vector                                   */

/* Whether the voice g, in a stereo instrument whose voices take unit
   gains and no controllers, plays in the lanes: a SoundFont voice
   without vibrato or portamento on its own filter, a mono wave held whole
   on both channels, read by the 4-point or Lagrange. */
static inline __attribute__((always_inline)) bool sf2_lane_fits(const ss_gen *g, int interp)
{
    const ss_wave *w = g->w;
    if (g->sf2 == nullptr || g->pat.patch != nullptr || g->vib_inc != 0.0 || g->portamento != 0.0 ||
        g->sf2->bus != nullptr || w->n_channels != 1 || w->pcm16 == nullptr || w->p_offset != 0 ||
        w->first_channel != 0 || w->skip_channels != 0 || !ss_wave_whole(w))
        return false;
    int ip = ss_interp_for(interp, w);
    return ip == SS_INTERP_FOUR || ip == SS_INTERP_LAGRANGE;
}

/* A lane's mask, from a comparison of quads. */
typedef long long sf2_mask __attribute__((vector_size(32)));

/* What an idle lane reads. */
static const int16_t sf2_idle_frames[8] = {0};

/* The state of the voices of a group while their lanes play. */
struct sf2_lanes {
    ss_gen *g[4];
    ss_voice v[4];
    sf2_walk walk[4];
    const int16_t *x[4];
    double first[4], last[4];
    bool alive[4];
    int played[4];
    int fin[4];
    /* the audible level of each lane's instrument, for its block control */
    double audible[4];
    long long vector_frames; /* the voice-frames of the vector segments */
    long long vectors;       /* ... and their frames, once per vector */
    /* 0 or 1: where a lane's frames lie among the pair positions (its
       frame j at j + shift), so that its pairs begin at even ones */
    int shift[4];
    /* the voices' frames times their pans, frame j of lane l at
       [j + shift[l]][l] */
    alignas(32) double o0[SS_BLOCK_FRAMES + 2][4];
    alignas(32) double o1[SS_BLOCK_FRAMES + 2][4];
};

/* m frames from frame f of the lanes' voices, every one inside its page
   and short of its loop's end and its wave's end (the walk's safe
   steps): the reads of the four lanes side by side, frame by frame, then
   the gain, the filter and the pan, each lane with the arithmetic of
   sf2_run_body for its voice alone. A lane's filter takes its block's
   frames in pairs from the block's even frames, and the lanes' blocks
   begin where their voices began: the loop runs on the pair positions,
   where frame j of lane l is at j + L->shift[l] (0 or 1, so that every
   pair of every lane begins at an even position), and its first and last
   positions leave the state and the frames of a lane that has no frame
   there as they were. */
template <int INTERP>
static inline __attribute__((always_inline)) int sf2_lanes_segment(sf2_lanes *L, int f, int m)
{
    static_assert(SS_BLOCK_FRAMES <= SF2_BLOCK, "a lane's block begins once at most inside a stretch");
    sf2_quad cur, step, a1, a2, b0, b1, b2, gain0, gstep, z1, z2, z3, u1, pan0, pan1, shift, gi;
    const int16_t *x[4];
    int at[4];
    int max_shift = 0, min_shift = 1;
    /* where a lane's next block begins inside the segment (INT_MAX where
       none does), whether it began (renewed) or the voice ended there
       (ended), and that block's filter */
    int begins[4], next = INT_MAX;
    bool renewed[4] = {false, false, false, false}, ended[4] = {false, false, false, false};
    bool alive0[4];
    double nb0[4], nb1[4], nb2[4], na1[4], na2[4];
    for (int l = 0; l < 4; l++) {
        alive0[l] = L->alive[l];
        begins[l] = L->alive[l] && L->v[l].run.block_left < m ? f + L->v[l].run.block_left : INT_MAX;
        next = begins[l] < next ? begins[l] : next;
    }
    for (int l = 0; l < 4; l++) {
        shift[l] = (double)L->shift[l];
        max_shift = L->shift[l] > max_shift ? L->shift[l] : max_shift;
        min_shift = L->shift[l] < min_shift ? L->shift[l] : min_shift;
        if (!L->alive[l]) {
            x[l] = sf2_idle_frames;
            cur[l] = 1.0;
            step[l] = 0.0;
            a1[l] = a2[l] = b0[l] = b1[l] = b2[l] = gain0[l] = gstep[l] = 0.0;
            z1[l] = z2[l] = z3[l] = u1[l] = pan0[l] = pan1[l] = 0.0;
            gi[l] = 0.0;
            at[l] = 0;
            continue;
        }
        const ss_voice *v = &L->v[l];
        x[l] = L->x[l];
        sf2_prefetch_ahead(&L->walk[l], x[l], m);
        cur[l] = L->walk[l].cur;
        step[l] = L->walk[l].step;
        const ss_sf2_filter *fl = &v->run.filter;
        a1[l] = fl->a1;
        a2[l] = fl->a2;
        b0[l] = fl->b0;
        b1[l] = fl->b1;
        b2[l] = fl->b2;
        z1[l] = fl->z1;
        z2[l] = fl->z2;
        z3[l] = fl->z3;
        u1[l] = fl->u1;
        gain0[l] = v->run.gain0;
        gstep[l] = v->run.gain_step;
        pan0[l] = v->sf2->pan_l;
        pan1[l] = v->sf2->pan_r;
        at[l] = SF2_BLOCK - v->run.block_left;
    }
    /* the first pair position, even, at or just before f */
    const int p0 = f & ~1;
    for (int l = 0; l < 4; l++)
        /* the block's frame index of frame f, as a double: the gain's */
        gi[l] = (double)at[l];

    /* the reads: row j + 2 holds frame f + j of every lane */
    alignas(32) double s[SS_BLOCK_FRAMES + 4][4];
    const sf2_quad zero = {0.0, 0.0, 0.0, 0.0};
    memcpy(s[0], &zero, sizeof zero);
    memcpy(s[1], &zero, sizeof zero);
    const double(*rows)[4] = ss_interp_weights.four16;
    for (int j = 0; j < m;) {
        if (f + j == next) {
            /* a lane's block begins: its control, taken as the voice's
               kernel takes it, into its lane; a voice that ends there
               reads nothing more, and one whose new block may meet an
               edge, a seam or its end ends the segment */
            const int b = f + j;
            next = INT_MAX;
            for (int l = 0; l < 4; l++) {
                if (begins[l] != b)
                    continue;
                ss_voice *v = &L->v[l];
                v->cursor = cur[l];
                v->run.looped = L->walk[l].looped;
                v->run.gain = v->run.gain0 + (double)(at[l] + (b - f)) * v->run.gain_step;
                v->run.block_left = 0;
                ss_sf2_audible = L->audible[l];
                if (voice_sf2_block(v, b)) {
                    L->alive[l] = false;
                    L->fin[l] = 1;
                    L->played[l] = b;
                    ended[l] = true;
                    x[l] = sf2_idle_frames;
                    cur[l] = 1.0;
                    step[l] = 0.0;
                    gain0[l] = gstep[l] = 0.0;
                    continue;
                }
                renewed[l] = true;
                sf2_walk *wk = &L->walk[l];
                sf2_walk_block<INTERP>(wk, v, L->first[l], L->last[l]);
                wk->cur = v->cursor;
                wk->step = v->inc * v->run.pitch_mul;
                wk->fin = 0;
                const ss_sf2_filter *fl = &v->run.filter;
                nb0[l] = fl->b0;
                nb1[l] = fl->b1;
                nb2[l] = fl->b2;
                na1[l] = fl->a1;
                na2[l] = fl->a2;
                step[l] = wk->step;
                gain0[l] = v->run.gain0;
                gstep[l] = v->run.gain_step;
                gi[l] = 0.0;
                const int need = f + m - b < SF2_BLOCK ? f + m - b : SF2_BLOCK;
                if (j < m && sf2_safe_steps(wk, wk->cur, need) < need)
                    m = j;
                else
                    sf2_prefetch_ahead(wk, x[l], need);
            }
            for (int l = 0; l < 4; l++)
                if (begins[l] > b && begins[l] < next)
                    next = begins[l];
            if (j == m)
                break;
        }
        /* the frames up to the next lane's block, or the segment's end */
        const int stop = next - f < m ? next - f : m;
        for (; j < stop; j++) {
            /* the positions lie between 1 and 2^31: truncation is the floor */
            sf2_phases i1 = __builtin_convertvector(cur, sf2_phases);
            sf2_quad d = cur - __builtin_convertvector(i1, sf2_quad);
            sf2_quad r0, r1, r2, r3;
            /* the 4-point weighs the frames' whole numbers by the rows of four16 */
            if (INTERP == SS_INTERP_FOUR) {
                sf2_load4_whole_wide(&r0, x[0] + i1[0] - 1);
                sf2_load4_whole_wide(&r1, x[1] + i1[1] - 1);
                sf2_load4_whole_wide(&r2, x[2] + i1[2] - 1);
                sf2_load4_whole_wide(&r3, x[3] + i1[3] - 1);
            }
            else {
                sf2_load4_wide(&r0, x[0] + i1[0] - 1);
                sf2_load4_wide(&r1, x[1] + i1[1] - 1);
                sf2_load4_wide(&r2, x[2] + i1[2] - 1);
                sf2_load4_wide(&r3, x[3] + i1[3] - 1);
            }
            sf2_quad y;
            if (INTERP == SS_INTERP_FOUR) {
                sf2_phases p = __builtin_convertvector(d * (double)SS_INTERP_PHASES, sf2_phases);
                sf2_quad w0, w1, w2, w3;
                memcpy(&w0, rows[p[0]], sizeof w0);
                memcpy(&w1, rows[p[1]], sizeof w1);
                memcpy(&w2, rows[p[2]], sizeof w2);
                memcpy(&w3, rows[p[3]], sizeof w3);
                r0 *= w0;
                r1 *= w1;
                r2 *= w2;
                r3 *= w3;
                sf2_quad t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6), t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
                sf2_quad t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6), t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
                sf2_quad q0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5), q2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
                sf2_quad q1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5), q3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
                y = (q0 + q1) + (q2 + q3);
            }
            else {
                sf2_quad w0 = SF2_LAGRANGE_L[0] + d * (SF2_LAGRANGE_A[0] + d * (SF2_LAGRANGE_B[0] + d * SF2_LAGRANGE_C[0]));
                sf2_quad w1 = SF2_LAGRANGE_L[1] + d * (SF2_LAGRANGE_A[1] + d * (SF2_LAGRANGE_B[1] + d * SF2_LAGRANGE_C[1]));
                sf2_quad w2 = SF2_LAGRANGE_L[2] + d * (SF2_LAGRANGE_A[2] + d * (SF2_LAGRANGE_B[2] + d * SF2_LAGRANGE_C[2]));
                sf2_quad w3 = SF2_LAGRANGE_L[3] + d * (SF2_LAGRANGE_A[3] + d * (SF2_LAGRANGE_B[3] + d * SF2_LAGRANGE_C[3]));
                sf2_quad t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6), t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
                sf2_quad t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6), t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
                sf2_quad s0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5), s2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
                sf2_quad s1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5), s3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
                y = (w0 * s0 + w1 * s1) + (w2 * s2 + w3 * s3);
            }
            /* times the gain of the frame, as the filter takes it */
            y = y * (gain0 + gi * gstep);
            gi += 1.0;
            memcpy(s[j + 2], &y, sizeof y);
            cur += step;
        }
    }

    /* the rows past the segment's last frame (which may have come early) */
    memcpy(s[m + 2], &zero, sizeof zero);
    memcpy(s[m + 3], &zero, sizeof zero);

    /* the gain, the filter in pairs and the pan, on the pair positions:
       lane l's frame at position p is frame p - shift, row p - f + 2 -
       shift of the reads */
    sf2_quad c1 = a1 * a1 - a2, c2 = a1 * a2;
    const sf2_mask behind = shift != zero;
    const sf2_quad lo = shift + (double)f, hi = shift + (double)(f + m);
    const int pend = f + m + max_shift;
    /* the pair positions at which a lane's block begins, in order: there
       its filter takes the new block's coefficients, or, where its voice
       ended, its state goes back to the voice */
    int ev_at[4], ev_lane[4], n_ev = 0;
    for (int l = 0; l < 4; l++) {
        if (!renewed[l] && !ended[l])
            continue;
        int pos = begins[l] + L->shift[l];
        if (pos >= pend)
            continue;
        int e = n_ev++;
        for (; e > 0 && ev_at[e - 1] > pos; e--) {
            ev_at[e] = ev_at[e - 1];
            ev_lane[e] = ev_lane[e - 1];
        }
        ev_at[e] = pos;
        ev_lane[e] = l;
    }
    int p = p0;
    for (int ev = 0; ev <= n_ev; ev++) {
        if (ev > 0) {
            const int l = ev_lane[ev - 1];
            if (ended[l]) {
                ss_sf2_filter *fl = &L->v[l].run.filter;
                fl->z1 = z1[l];
                fl->z2 = z2[l];
                fl->z3 = z3[l];
                fl->u1 = u1[l];
            }
            else {
                a1[l] = na1[l];
                a2[l] = na2[l];
                b0[l] = nb0[l];
                b1[l] = nb1[l];
                b2[l] = nb2[l];
                c1 = a1 * a1 - a2;
                c2 = a1 * a2;
            }
        }
        const int stop = ev < n_ev ? ev_at[ev] : pend;
        for (; p < stop; p += 2) {
            const int r = p - f + 2;
            sf2_quad sa, sb, sc;
            memcpy(&sa, s[r - 1], sizeof sa);
            memcpy(&sb, s[r], sizeof sb);
            memcpy(&sc, s[r + 1], sizeof sc);
            const sf2_quad in0 = behind ? sa : sb, in1 = behind ? sb : sc;
            const bool full = p >= f + max_shift && p + 2 <= f + m + min_shift;
            const sf2_quad u0 = in0;
            const sf2_quad w0 = (u0 - a2 * z2) - a1 * z1;
            const sf2_quad y0 = b0 * w0 + (b1 * z1 + b2 * z2);
            if (full) {
                z3 = z2;
                z2 = z1;
                z1 = w0;
                u1 = u0;
            }
            else {
                const sf2_quad pq = {(double)p, (double)p, (double)p, (double)p};
                const sf2_mask ok0 = (pq >= lo) & (pq < hi);
                z3 = ok0 ? z2 : z3;
                const sf2_quad n2 = ok0 ? z1 : z2;
                z1 = ok0 ? w0 : z1;
                z2 = n2;
                u1 = ok0 ? u0 : u1;
            }
            const sf2_quad u = in1;
            const sf2_quad w = ((u - a1 * u1) + c2 * z3) + c1 * z2;
            const sf2_quad y1 = b0 * w + (b1 * z1 + b2 * z2);
            if (full) {
                z3 = z2;
                z2 = z1;
                z1 = w;
            }
            else {
                const sf2_quad pq = {(double)(p + 1), (double)(p + 1), (double)(p + 1), (double)(p + 1)};
                const sf2_mask ok1 = (pq >= lo) & (pq < hi);
                z3 = ok1 ? z2 : z3;
                const sf2_quad n2 = ok1 ? z1 : z2;
                z1 = ok1 ? w : z1;
                z2 = n2;
            }
            sf2_quad q, o;
            if (full) {
                q = y0 * pan0;
                memcpy(L->o0[p], &q, sizeof q);
                q = y0 * pan1;
                memcpy(L->o1[p], &q, sizeof q);
                q = y1 * pan0;
                memcpy(L->o0[p + 1], &q, sizeof q);
                q = y1 * pan1;
                memcpy(L->o1[p + 1], &q, sizeof q);
                continue;
            }
            /* the rows before a lane's first position hold frames of the
           segment before; those past its last are the next segment's
           (or frames no voice plays) */
            const sf2_quad pq0 = {(double)p, (double)p, (double)p, (double)p};
            const sf2_mask keep0 = pq0 < lo, keep1 = pq0 + 1.0 < lo;
            memcpy(&o, L->o0[p], sizeof o);
            q = keep0 ? o : y0 * pan0;
            memcpy(L->o0[p], &q, sizeof q);
            memcpy(&o, L->o1[p], sizeof o);
            q = keep0 ? o : y0 * pan1;
            memcpy(L->o1[p], &q, sizeof q);
            memcpy(&o, L->o0[p + 1], sizeof o);
            q = keep1 ? o : y1 * pan0;
            memcpy(L->o0[p + 1], &q, sizeof q);
            memcpy(&o, L->o1[p + 1], sizeof o);
            q = keep1 ? o : y1 * pan1;
            memcpy(L->o1[p + 1], &q, sizeof q);
        }
    }

    for (int l = 0; l < 4; l++) {
        if (!alive0[l])
            continue;
        L->vector_frames += ended[l] ? begins[l] - f : m;
        if (!L->alive[l]) {
            if (ended[l] && begins[l] + L->shift[l] >= pend) {
                ss_sf2_filter *fl = &L->v[l].run.filter;
                fl->z1 = z1[l];
                fl->z2 = z2[l];
                fl->z3 = z3[l];
                fl->u1 = u1[l];
            }
            continue;
        }
        ss_voice *v = &L->v[l];
        ss_sf2_filter *fl = &v->run.filter;
        fl->z1 = z1[l];
        fl->z2 = z2[l];
        fl->z3 = z3[l];
        fl->u1 = u1[l];
        v->cursor = cur[l];
        v->run.looped = L->walk[l].looped;
        /* the frames of its block played here: a block begun at the
           segment's end has played none */
        const int k = renewed[l] ? f + m - begins[l] : m;
        const int a = renewed[l] ? 0 : at[l];
        if (k > 0) {
            v->run.gain = v->run.gain0 + (double)(a + k) * v->run.gain_step;
            v->run.block_left -= k;
        }
    }
    return m;
}

/* n frames of the group's nl voices (2 to 4) into the lanes' frames: a
   stretch of blocks cut where a block of any of them begins; a stretch in
   which a voice meets an edge, a seam of its loop or its end plays each
   voice through sf2_run_body alone. */
template <int INTERP>
static inline __attribute__((always_inline)) void sf2_lanes_body(sf2_lanes *L, int nl, int n)
{
    /* the rows before the first positions: the blends of the first
       segment keep them */
    for (int r = 0; r < 2; r++)
        for (int l = 0; l < 4; l++)
            L->o0[r][l] = L->o1[r][l] = 0.0;
    for (int l = 0; l < 4; l++) {
        L->alive[l] = l < nl;
        L->played[l] = 0;
        L->fin[l] = 0;
        L->shift[l] = 0;
        if (l >= nl)
            continue;
        ss_gen *g = L->g[l];
        voice_exchange<true>(&L->v[l], g);
        L->x[l] = g->w->pcm16;
        sf2_page_bounds<INTERP>(g->w, &L->first[l], &L->last[l]);
        L->walk[l].size = g->w->size;
        L->walk[l].loop_start = L->v[l].loop_start;
        L->walk[l].loop_end = L->v[l].loop_end;
    }
    L->vector_frames = 0;
    L->vectors = 0;
    int f = 0;
    while (f < n) {
        int m = n - f;
        bool any = false;
        for (int l = 0; l < nl; l++) {
            if (!L->alive[l])
                continue;
            ss_sf2_audible = L->audible[l];
            if (voice_sf2_block(&L->v[l], f)) {
                L->alive[l] = false;
                L->fin[l] = 1;
                L->played[l] = f;
                continue;
            }
            any = true;
            if (L->v[l].run.block_left < m)
                m = L->v[l].run.block_left;
            /* the same for the whole stretch: a block has an even number
               of frames */
            L->shift[l] = (SF2_BLOCK - L->v[l].run.block_left - f) & 1;
        }
        if (!any)
            break;
        /* the lanes go on past the blocks that begin inside the
           stretch, as far as every voice's frames are safe to read */
        bool lanes = true;
        int reach = n - f;
        for (int l = 0; l < nl; l++) {
            if (!L->alive[l])
                continue;
            sf2_walk *wk = &L->walk[l];
            sf2_walk_block<INTERP>(wk, &L->v[l], L->first[l], L->last[l]);
            wk->cur = L->v[l].cursor;
            wk->step = L->v[l].inc * L->v[l].run.pitch_mul;
            wk->fin = 0;
            const int need = L->v[l].run.block_left < n - f ? L->v[l].run.block_left : n - f;
            const int safe = sf2_safe_steps(wk, wk->cur, need);
            if (safe < m)
                lanes = false;
            else if (safe < need && safe < reach)
                reach = safe;
        }
        if (lanes) {
            m = sf2_lanes_segment<INTERP>(L, f, reach);
            L->vectors += m;
        }
        else {
            for (int l = 0; l < nl; l++) {
                if (!L->alive[l])
                    continue;
                ss_gen *g = L->g[l];
                sample_t own[SS_BLOCK_FRAMES * 2];
                for (int j = 2 * f; j < 2 * (f + m); j++)
                    own[j] = 0.0;
                const sample_t gain[2] = {g->sf2->pan_l, g->sf2->pan_r};
                int finished;
                voice_exchange<false>(&L->v[l], g);
                ss_sf2_audible = L->audible[l];
                int e = sf2_run_wide<INTERP, SS_LAYOUT_BOTH, int16_t>(g, own, 2, f, f + m, gain, &finished);
                voice_exchange<true>(&L->v[l], g);
                for (int j = f; j < f + m; j++) {
                    L->o0[j + L->shift[l]][l] = own[2 * j];
                    L->o1[j + L->shift[l]][l] = own[2 * j + 1];
                }
                if (finished) {
                    L->alive[l] = false;
                    L->fin[l] = 1;
                    L->played[l] = e;
                }
            }
        }
        f += m;
    }
    for (int l = 0; l < nl; l++) {
        if (L->alive[l])
            L->played[l] = n;
        voice_exchange<false>(&L->v[l], L->g[l]);
    }
}

template <int INTERP>
__attribute__((target("avx2"))) static void sf2_lanes_wide(sf2_lanes *L, int nl, int n)
{
    sf2_lanes_body<INTERP>(L, nl, n);
}

/* The group's voices into mix, frame by frame in the order of the list:
   the sums of one voice after the other. */
static void sf2_lanes_mix(const sf2_lanes *L, int nl, sample_t *mix, int n)
{
    int all = n;
    for (int l = 0; l < nl; l++)
        all = L->played[l] < all ? L->played[l] : all;
    const int s0 = L->shift[0], s1 = L->shift[1], s2 = L->shift[2], s3 = L->shift[3];
    int j = 0;
    if (nl == 4) {
        for (; j < all; j++) {
            mix[2 * j] = (((mix[2 * j] + L->o0[j + s0][0]) + L->o0[j + s1][1]) + L->o0[j + s2][2]) + L->o0[j + s3][3];
            mix[2 * j + 1] =
                (((mix[2 * j + 1] + L->o1[j + s0][0]) + L->o1[j + s1][1]) + L->o1[j + s2][2]) + L->o1[j + s3][3];
        }
    }
    else if (nl == 3) {
        for (; j < all; j++) {
            mix[2 * j] = ((mix[2 * j] + L->o0[j + s0][0]) + L->o0[j + s1][1]) + L->o0[j + s2][2];
            mix[2 * j + 1] = ((mix[2 * j + 1] + L->o1[j + s0][0]) + L->o1[j + s1][1]) + L->o1[j + s2][2];
        }
    }
    else {
        for (; j < all; j++) {
            mix[2 * j] = (mix[2 * j] + L->o0[j + s0][0]) + L->o0[j + s1][1];
            mix[2 * j + 1] = (mix[2 * j + 1] + L->o1[j + s0][0]) + L->o1[j + s1][1];
        }
    }
    for (; j < n; j++) {
        for (int l = 0; l < nl; l++) {
            if (j >= L->played[l])
                continue;
            mix[2 * j] += L->o0[j + L->shift[l]][l];
            mix[2 * j + 1] += L->o1[j + L->shift[l]][l];
        }
    }
}

bool ss_gen_lanes_on(void)
{
    return sf2_wide();
}

long long ss_gen_lane_frames_counted(void)
{
    return lane_frames_counted.load(std::memory_order_relaxed);
}

long long ss_gen_vector_frames_counted(void)
{
    return vector_frames_counted.load(std::memory_order_relaxed);
}

int ss_gen_mix_lanes(ss_gen **gens, int interp, sample_t *mix, int n)
{
    sf2_lanes L;
    int nl = 0, ip = SS_INTERP_FOUR;
    int active = 0;
    bool count = counting.load(std::memory_order_relaxed) != 0;
    /* the group so far: plays when full, or before a voice that is not
       of it */
    auto flush = [&]() {
        if (nl == 0)
            return;
        if (nl == 1) {
            int finished;
            const sample_t *unit = ss_unit_gain;
            int played = ss_gen_block(L.g[0], 2, interp, mix, 2, n, unit, &finished);
            if (finished)
                ss_gen_free(gens, L.g[0]);
            active = played > active ? played : active;
            nl = 0;
            return;
        }
        if (ip == SS_INTERP_FOUR)
            sf2_lanes_wide<SS_INTERP_FOUR>(&L, nl, n);
        else
            sf2_lanes_wide<SS_INTERP_LAGRANGE>(&L, nl, n);
        sf2_lanes_mix(&L, nl, mix, n);
        if (count) {
            lane_frames_counted.fetch_add(L.vector_frames, std::memory_order_relaxed);
            vector_frames_counted.fetch_add(L.vectors, std::memory_order_relaxed);
        }
        for (int l = 0; l < nl; l++) {
            if (count)
                frames_counted.fetch_add(L.played[l], std::memory_order_relaxed);
            active = L.played[l] > active ? L.played[l] : active;
            if (L.fin[l])
                ss_gen_free(gens, L.g[l]);
        }
        nl = 0;
    };
    for (ss_gen *g = *gens; g != nullptr;) {
        ss_gen *next = g->next;
        if (sf2_lane_fits(g, interp)) {
            ip = ss_interp_for(interp, g->w);
            L.audible[nl] = ss_sf2_audible;
            L.g[nl++] = g;
            if (nl == 4)
                flush();
        }
        else {
            flush();
            int finished;
            int played = ss_gen_block(g, 2, interp, mix, 2, n, ss_unit_gain, &finished);
            if (finished)
                ss_gen_free(gens, g);
            active = played > active ? played : active;
        }
        g = next;
    }
    flush();
    return active;
}

bool ss_gen_lanes_fit(const ss_gen *gens, int interp)
{
    for (const ss_gen *g = gens; g != nullptr; g = g->next)
        if (!sf2_lane_fits(g, interp))
            return false;
    return true;
}

/* Every lane's frames added into its own instrument's frames (stereo),
   up to the frames its voice played. Each frame of an instrument takes
   its lanes in lane order, so the sums are those of one voice after the
   other. While every lane has them, two frames at a time: the rows of
   left and right frames of two positions, turned, are each lane's two
   frames as they lie in its instrument's frames. */
template <int NL>
__attribute__((target("avx2"))) static void sf2_lanes_into(const sf2_lanes *L, sample_t *const mix[])
{
    int all = SS_BLOCK_FRAMES;
    bool shifts[2] = {false, false};
    sf2_mask on_one[4];
    for (int l = 0; l < NL; l++) {
        all = L->played[l] < all ? L->played[l] : all;
        shifts[L->shift[l]] = true;
        const long long m = L->shift[l] ? -1 : 0;
        on_one[l] = sf2_mask{m, m, m, m};
    }
    /* the four lanes' frames j and j + 1 of the rows from r on */
    auto turned = [L](int r, sf2_quad q[4]) __attribute__((always_inline))
    {
        sf2_quad r0, r1, r2, r3;
        memcpy(&r0, L->o0[r], sizeof r0);
        memcpy(&r1, L->o1[r], sizeof r1);
        memcpy(&r2, L->o0[r + 1], sizeof r2);
        memcpy(&r3, L->o1[r + 1], sizeof r3);
        sf2_quad t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6), t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
        sf2_quad t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6), t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
        q[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        q[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        q[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        q[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    };
    int j = 0;
    if (shifts[0] && shifts[1]) {
        for (; j + 2 <= all; j += 2) {
            sf2_quad q0[4], q1[4];
            turned(j, q0);
            turned(j + 1, q1);
#pragma GCC unroll 4
            for (int l = 0; l < NL; l++) {
                sf2_quad m;
                memcpy(&m, mix[l] + 2 * j, sizeof m);
                m += on_one[l] ? q1[l] : q0[l];
                memcpy(mix[l] + 2 * j, &m, sizeof m);
            }
        }
    }
    else {
        const int s = shifts[1] ? 1 : 0;
        for (; j + 2 <= all; j += 2) {
            sf2_quad q[4];
            turned(j + s, q);
#pragma GCC unroll 4
            for (int l = 0; l < NL; l++) {
                sf2_quad m;
                memcpy(&m, mix[l] + 2 * j, sizeof m);
                m += q[l];
                memcpy(mix[l] + 2 * j, &m, sizeof m);
            }
        }
    }
    for (; j < SS_BLOCK_FRAMES; j++) {
        bool any = false;
        for (int l = 0; l < NL; l++) {
            if (j >= L->played[l])
                continue;
            any = true;
            mix[l][2 * j] += L->o0[j + L->shift[l]][l];
            mix[l][2 * j + 1] += L->o1[j + L->shift[l]][l];
        }
        if (!any)
            break;
    }
}

void ss_gen_mix_pool(ss_lane_voice *pool, int n_pool, int interp, int n)
{
    sf2_lanes L;
    ss_lane_voice *at[4];
    int nl = 0, ip = SS_INTERP_FOUR;
    bool count = counting.load(std::memory_order_relaxed) != 0;
    auto flush = [&]() {
        if (nl == 0)
            return;
        if (nl == 1) {
            /* a voice alone: the frames of its own kernel, the same */
            ss_sf2_audible = at[0]->audible;
            at[0]->played = ss_gen_block(at[0]->g, 2, interp, at[0]->mix, 2, n, ss_unit_gain, &at[0]->finished);
            nl = 0;
            return;
        }
        if (ip == SS_INTERP_FOUR)
            sf2_lanes_wide<SS_INTERP_FOUR>(&L, nl, n);
        else
            sf2_lanes_wide<SS_INTERP_LAGRANGE>(&L, nl, n);
        /* each lane into its own instrument's frames; the lanes of one
           instrument are in its list's order */
        sample_t *mixes[4];
        for (int l = 0; l < nl; l++)
            mixes[l] = at[l]->mix;
        if (nl == 4)
            sf2_lanes_into<4>(&L, mixes);
        else if (nl == 3)
            sf2_lanes_into<3>(&L, mixes);
        else
            sf2_lanes_into<2>(&L, mixes);
        for (int l = 0; l < nl; l++) {
            at[l]->played = L.played[l];
            at[l]->finished = L.fin[l];
            if (count)
                frames_counted.fetch_add(L.played[l], std::memory_order_relaxed);
        }
        if (count) {
            lane_frames_counted.fetch_add(L.vector_frames, std::memory_order_relaxed);
            vector_frames_counted.fetch_add(L.vectors, std::memory_order_relaxed);
        }
        nl = 0;
    };
    for (int k = 0; k < n_pool; k++) {
        ss_lane_voice *v = &pool[k];
        int vip = ss_interp_for(interp, v->g->w);
        if (nl > 0 && vip != ip)
            flush();
        ip = vip;
        L.g[nl] = v->g;
        L.audible[nl] = v->audible;
        at[nl++] = v;
        if (nl == 4)
            flush();
    }
    flush();
}

/* Adds one frame of the voice into the instrument's frame of n_channels
   output channels (16 at most are written). Returns 1 when the voice has
   finished (past the end of a wave that does not loop, or at the end of
   its release), else 0. */
int ss_gen_frame(ss_gen *g, int n_channels, sample_t frame[])
{
    int finished;
    ss_gen_block(g, n_channels, settings.ss_interpolation, frame, KVOR_MAX_CHANNELS, 1, ss_unit_gain, &finished);
    return finished;
}

void ss_gen_reset(void)
{
    ss_gen_count_frames(0);
    ss_gen_num = DEFAULT_GEN_NUM;
    free(ss_gen_pool);
    ss_sf2_voices_init(0);
    ss_sf2_audible = -1.0;
    ss_sf2_controls = nullptr;
    ss_sf2_controls_frame = 0;
    ss_gen_pool = nullptr;
    ss_gen_free_queue = nullptr;
}
