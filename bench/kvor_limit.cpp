/*
 * Kvorane limit kernel: how fast the bench song's voice-frames can be
 * played on one core by a SoundFont-like voice (a looped wave read through
 * the 4-point table, a gain gliding block by block, a two-pole low-pass
 * whose coefficients move every block, a stereo mix), measured against
 * the same voices played one at a time.
 *
 *   kvor_limit VOICE_FRAMES < notes      (notes: "start frames pitch" lines,
 *                                         from kvor_bench notes TRACKS SECONDS)
 *
 * The notes are stretched so that their frames add up to VOICE_FRAMES (the
 * count kvor reports with -D 2: the bank's releases ring longer than the
 * written notes), each starting at the block of its start. Prints
 *   "scalar NS_PER_VOICE_FRAME lanes NS_PER_VOICE_FRAME same|differ VOICE_FRAMES"
 * where "scalar" plays the voices one after the other, block by block, with
 * the arithmetic of kvor's SoundFont kernel (the filter's frames in pairs),
 * and "lanes" plays four voices at a time in the lanes of 256-bit vectors
 * (AVX2, when the processor has it), every lane the same sums in the same
 * order, the mix of each frame added voice by voice: "same" says that the
 * two outputs are the same to the bit. Where the processor has FMA it goes
 * on with
 *   " float8 NS_PER_VOICE_FRAME off PERCENT% worst LSB"
 * for a kernel that is not kvor's arithmetic: eight voices a vector of
 * floats, fused multiply-adds, the mix summed across the lanes once per
 * block; PERCENT of its 16-bit samples (toward zero, as kvor writes them)
 * differ from the double kernel's, by at most LSB steps.
 */
#include <algorithm>
#pragma GCC diagnostic ignored "-Wpsabi"
#include <immintrin.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static const int RATE = 44100;
static const int BLOCK = 64;
static const int PHASES = 256;
static const int WAVE_FRAMES = 2 * RATE;
static const int LOOP_START = WAVE_FRAMES - RATE / 2;
static const int LOOP_END = WAVE_FRAMES - 8;

typedef double quad __attribute__((vector_size(32)));

struct voice {
    long long start, frames; /* in frames, whole blocks */
    double cur, step;
    double gain, gain_mul;     /* the gain at the block's start, its fall per block */
    double cutoff, cutoff_mul; /* Hz, its fall per block */
    double g0, g1;             /* the pan */
    double z1, z2, z3, u1;     /* the filter's state */
    float fz1, fz2;            /* the float kernel's filter state */
};

/* The per-block control: the gain's glide and the filter's coefficients. */
struct control {
    double gain0, gstep;
    double a1, a2, b0, b1, b2;
};

alignas(32) static double weights[PHASES][4];
static std::vector<double> wave;

static void make_tables(void)
{
    for (int p = 0; p < PHASES; p++) {
        double d = (double)p / PHASES;
        weights[p][0] = d * ((2.0 - d) * d - 1.0) * 0.5;
        weights[p][1] = (d * d * (3.0 * d - 5.0) + 2.0) * 0.5;
        weights[p][2] = d * ((4.0 - 3.0 * d) * d + 1.0) * 0.5;
        weights[p][3] = (d - 1.0) * d * d * 0.5;
    }
    /* a decaying tone with some partials, a few frames of room at each end */
    wave.assign((size_t)WAVE_FRAMES + 8, 0.0);
    for (int i = 0; i < WAVE_FRAMES; i++) {
        double t = (double)i / RATE;
        double v = 0.0;
        for (int h = 1; h <= 6; h++)
            v += std::sin(2 * M_PI * 261.6 * h * t) / (h * h);
        wave[(size_t)i + 1] = 0.6 * v * (0.3 + 0.7 * std::exp(-3.0 * t));
    }
}

static control block_control(voice *v)
{
    control c;
    double end = v->gain * v->gain_mul;
    c.gain0 = v->gain;
    c.gstep = (end - v->gain) / BLOCK;
    v->gain = end;
    double w = 2 * M_PI * v->cutoff / RATE;
    double sn = std::sin(w), cs = std::cos(w);
    double alpha = sn / (2 * 0.9);
    double a0 = 1 + alpha;
    c.b1 = (1 - cs) / a0;
    c.b0 = c.b2 = c.b1 * 0.5;
    c.a1 = -2 * cs / a0;
    c.a2 = (1 - alpha) / a0;
    v->cutoff = v->cutoff * v->cutoff_mul;
    if (v->cutoff < 200.0)
        v->cutoff = 200.0;
    return c;
}

/* One voice's block, one frame after another (kvor's arithmetic: the
   read's taps summed in pairs, the filter's frames in pairs). */
static void voice_block(voice *v, double *out)
{
    control c = block_control(v);
    const double len = LOOP_END - LOOP_START;
    double s[BLOCK];
    double cur = v->cur;
    for (int j = 0; j < BLOCK; j++) {
        long long i = (long long)cur;
        double d = cur - (double)i;
        const double *w = weights[(int)(d * PHASES)];
        const double *x = wave.data() + i; /* the frame before the position first */
        double p0 = w[0] * x[0], p1 = w[1] * x[1], p2 = w[2] * x[2], p3 = w[3] * x[3];
        s[j] = (p0 + p1) + (p2 + p3);
        cur += v->step;
        cur = cur >= LOOP_END ? cur - len : cur;
    }
    v->cur = cur;
    const double c1 = c.a1 * c.a1 - c.a2, c2 = c.a1 * c.a2;
    double z1 = v->z1, z2 = v->z2, z3 = v->z3, u1 = v->u1;
    for (int j = 0; j < BLOCK; j += 2) {
        double u0 = s[j] * (c.gain0 + (double)j * c.gstep);
        double w0 = (u0 - c.a2 * z2) - c.a1 * z1;
        double y0 = c.b0 * w0 + (c.b1 * z1 + c.b2 * z2);
        z3 = z2;
        z2 = z1;
        z1 = w0;
        u1 = u0;
        double u = s[j + 1] * (c.gain0 + (double)(j + 1) * c.gstep);
        double w = ((u - c.a1 * u1) + c2 * z3) + c1 * z2;
        double y1 = c.b0 * w + (c.b1 * z1 + c.b2 * z2);
        z3 = z2;
        z2 = z1;
        z1 = w;
        out[2 * j] += y0 * v->g0;
        out[2 * j + 1] += y0 * v->g1;
        out[2 * j + 2] += y1 * v->g0;
        out[2 * j + 3] += y1 * v->g1;
    }
    v->z1 = z1;
    v->z2 = z2;
    v->z3 = z3;
    v->u1 = u1;
}

static inline __attribute__((always_inline)) quad q_load(const double *p)
{
    quad q;
    memcpy(&q, p, sizeof q);
    return q;
}

/* Four voices' block in the four lanes of each vector (n of them real,
   the others idle lanes that are not mixed). */
static inline __attribute__((always_inline)) void lanes_block_body(voice *vs[4], int n, double *out)
{
    control c[4];
    for (int l = 0; l < n; l++)
        c[l] = block_control(vs[l]);
    for (int l = n; l < 4; l++)
        c[l] = c[0];
#define LANES(e) quad{LANE(0, e), LANE(1, e), LANE(2, e), LANE(3, e)}
#define LANE(l, e) ({ const int lane = (l); (double)(e); })
    quad cur = LANES(lane < n ? vs[lane]->cur : (double)LOOP_START);
    quad step = LANES(lane < n ? vs[lane]->step : 0.0);
    const quad len = {LOOP_END - LOOP_START, LOOP_END - LOOP_START, LOOP_END - LOOP_START, LOOP_END - LOOP_START};
    const quad loop_end = {LOOP_END, LOOP_END, LOOP_END, LOOP_END};
    alignas(32) double s[BLOCK][4];
    for (int j = 0; j < BLOCK; j++) {
        typedef int i4 __attribute__((vector_size(16)));
        i4 at = __builtin_convertvector(cur, i4); /* the positions are far below 2^31 */
        quad d = cur - __builtin_convertvector(at, quad);
        i4 ph = __builtin_convertvector(d * (double)PHASES, i4);
        quad r0 = q_load(wave.data() + at[0]) * q_load(weights[ph[0]]);
        quad r1 = q_load(wave.data() + at[1]) * q_load(weights[ph[1]]);
        quad r2 = q_load(wave.data() + at[2]) * q_load(weights[ph[2]]);
        quad r3 = q_load(wave.data() + at[3]) * q_load(weights[ph[3]]);
        /* rows of one read into rows of one tap */
        quad t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6), t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
        quad t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6), t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
        quad p0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5), p2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        quad p1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5), p3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
        quad y = (p0 + p1) + (p2 + p3);
        memcpy(s[j], &y, sizeof y);
        cur += step;
        cur = cur >= loop_end ? cur - len : cur;
    }
    for (int l = 0; l < n; l++)
        vs[l]->cur = cur[l];

    quad a1 = LANES(c[lane].a1), a2 = LANES(c[lane].a2);
    quad b0 = LANES(c[lane].b0), b1 = LANES(c[lane].b1);
    quad b2 = LANES(c[lane].b2);
    quad gain0 = LANES(c[lane].gain0), gstep = LANES(c[lane].gstep);
    quad c1 = a1 * a1 - a2, c2 = a1 * a2;
    quad z1 = LANES(lane < n ? vs[lane]->z1 : 0.0);
    quad z2 = LANES(lane < n ? vs[lane]->z2 : 0.0);
    quad z3 = LANES(lane < n ? vs[lane]->z3 : 0.0);
    quad u1 = LANES(lane < n ? vs[lane]->u1 : 0.0);
    quad pan0 = LANES(lane < n ? vs[lane]->g0 : 0.0);
    quad pan1 = LANES(lane < n ? vs[lane]->g1 : 0.0);
    alignas(32) double m0[BLOCK][4], m1[BLOCK][4];
    for (int j = 0; j < BLOCK; j += 2) {
        quad u0 = q_load(s[j]) * (gain0 + (double)j * gstep);
        quad w0 = (u0 - a2 * z2) - a1 * z1;
        quad y0 = b0 * w0 + (b1 * z1 + b2 * z2);
        z3 = z2;
        z2 = z1;
        z1 = w0;
        u1 = u0;
        quad u = q_load(s[j + 1]) * (gain0 + (double)(j + 1) * gstep);
        quad w = ((u - a1 * u1) + c2 * z3) + c1 * z2;
        quad y1 = b0 * w + (b1 * z1 + b2 * z2);
        z3 = z2;
        z2 = z1;
        z1 = w;
        quad q;
        q = y0 * pan0;
        memcpy(m0[j], &q, sizeof q);
        q = y0 * pan1;
        memcpy(m1[j], &q, sizeof q);
        q = y1 * pan0;
        memcpy(m0[j + 1], &q, sizeof q);
        q = y1 * pan1;
        memcpy(m1[j + 1], &q, sizeof q);
    }
    for (int l = 0; l < n; l++) {
        vs[l]->z1 = z1[l];
        vs[l]->z2 = z2[l];
        vs[l]->z3 = z3[l];
        vs[l]->u1 = u1[l];
    }
    /* the mix, voice by voice within each frame: the sums of one voice
       after the other */
    if (n == 4) {
        for (int j = 0; j < BLOCK; j++) {
            out[2 * j] = (((out[2 * j] + m0[j][0]) + m0[j][1]) + m0[j][2]) + m0[j][3];
            out[2 * j + 1] = (((out[2 * j + 1] + m1[j][0]) + m1[j][1]) + m1[j][2]) + m1[j][3];
        }
        return;
    }
    for (int j = 0; j < BLOCK; j++) {
        double o0 = out[2 * j], o1 = out[2 * j + 1];
        for (int l = 0; l < n; l++) {
            o0 += m0[j][l];
            o1 += m1[j][l];
        }
        out[2 * j] = o0;
        out[2 * j + 1] = o1;
    }
}

__attribute__((target("avx2"))) static void lanes_block_wide(voice *vs[4], int n, double *out)
{
    lanes_block_body(vs, n, out);
}

static void lanes_block_narrow(voice *vs[4], int n, double *out)
{
    lanes_block_body(vs, n, out);
}


/* The float kernel: eight voices in the eight lanes of 256-bit vectors of
   floats, the taps and weights gathered, the read's sum and the filter in
   fused multiply-adds (the two-pole in the direct form II, as kvor's,
   whose state a moving coefficient meets as kvor's does; one frame after
   the other in every lane). Not kvor's arithmetic: its output is compared with
   the double kernel's by the 16-bit samples it gives. */
alignas(32) static float fweights[PHASES][4];
static std::vector<float> fwave;

__attribute__((target("avx2,fma"))) static void float_block(voice *vs[8], int n, float (*acc)[8])
{
    alignas(32) float g0[8], gs[8], a1[8], a2[8], b0[8], b1[8], b2[8], z1[8], z2[8], pan0[8], pan1[8];
    alignas(32) double cur[8], step[8];
    for (int l = 0; l < 8; l++) {
        if (l < n) {
            control c = block_control(vs[l]);
            g0[l] = (float)c.gain0;
            gs[l] = (float)c.gstep;
            a1[l] = (float)c.a1;
            a2[l] = (float)c.a2;
            b0[l] = (float)c.b0;
            b1[l] = (float)c.b1;
            b2[l] = (float)c.b2;
            z1[l] = vs[l]->fz1;
            z2[l] = vs[l]->fz2;
            pan0[l] = (float)vs[l]->g0;
            pan1[l] = (float)vs[l]->g1;
            cur[l] = vs[l]->cur;
            step[l] = vs[l]->step;
        }
        else {
            g0[l] = gs[l] = a1[l] = a2[l] = b0[l] = b1[l] = b2[l] = z1[l] = z2[l] = pan0[l] = pan1[l] = 0.0f;
            cur[l] = LOOP_START;
            step[l] = 0.0;
        }
    }
    __m256d c0 = _mm256_load_pd(cur), c1 = _mm256_load_pd(cur + 4);
    const __m256d s0 = _mm256_load_pd(step), s1 = _mm256_load_pd(step + 4);
    const __m256d lend = _mm256_set1_pd(LOOP_END), llen = _mm256_set1_pd(LOOP_END - LOOP_START);
    const __m256d phases = _mm256_set1_pd(PHASES);
    alignas(32) float s[BLOCK][8];
    for (int j = 0; j < BLOCK; j++) {
        __m128i i0 = _mm256_cvttpd_epi32(c0), i1 = _mm256_cvttpd_epi32(c1);
        __m128i p0 = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(c0, _mm256_cvtepi32_pd(i0)), phases));
        __m128i p1 = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_sub_pd(c1, _mm256_cvtepi32_pd(i1)), phases));
        __m256i at = _mm256_set_m128i(i1, i0);
        /* the weights of the table's phase, worked out instead of read */
        __m256 d = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_set_m128i(p1, p0)), _mm256_set1_ps(1.0f / PHASES));
        const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
        __m256 dd = _mm256_mul_ps(d, d);
        __m256 w0 = _mm256_mul_ps(_mm256_mul_ps(d, _mm256_fmsub_ps(_mm256_sub_ps(two, d), d, one)), half);
        __m256 w1 = _mm256_mul_ps(_mm256_fmadd_ps(dd, _mm256_fmsub_ps(_mm256_set1_ps(3.0f), d, _mm256_set1_ps(5.0f)), two), half);
        __m256 w2 = _mm256_mul_ps(_mm256_mul_ps(d, _mm256_fmadd_ps(_mm256_fnmadd_ps(_mm256_set1_ps(3.0f), d, _mm256_set1_ps(4.0f)), d, one)), half);
        __m256 w3 = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(d, one), dd), half);
        /* the four frames of each lane, turned from rows of one read into
           rows of one tap */
        alignas(32) int ai[8];
        _mm256_store_si256((__m256i *)ai, at);
        const float *x = fwave.data();
        __m256 r0 = _mm256_set_m128(_mm_loadu_ps(x + ai[4]), _mm_loadu_ps(x + ai[0]));
        __m256 r1 = _mm256_set_m128(_mm_loadu_ps(x + ai[5]), _mm_loadu_ps(x + ai[1]));
        __m256 r2 = _mm256_set_m128(_mm_loadu_ps(x + ai[6]), _mm_loadu_ps(x + ai[2]));
        __m256 r3 = _mm256_set_m128(_mm_loadu_ps(x + ai[7]), _mm_loadu_ps(x + ai[3]));
        __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
        __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
        __m256 x0 = _mm256_shuffle_ps(t0, t2, 0x44), x1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        __m256 x2 = _mm256_shuffle_ps(t1, t3, 0x44), x3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        __m256 y = _mm256_mul_ps(w0, x0);
        y = _mm256_fmadd_ps(w1, x1, y);
        y = _mm256_fmadd_ps(w2, x2, y);
        y = _mm256_fmadd_ps(w3, x3, y);
        _mm256_store_ps(s[j], y);
        c0 = _mm256_add_pd(c0, s0);
        c1 = _mm256_add_pd(c1, s1);
        c0 = _mm256_sub_pd(c0, _mm256_and_pd(_mm256_cmp_pd(c0, lend, _CMP_GE_OQ), llen));
        c1 = _mm256_sub_pd(c1, _mm256_and_pd(_mm256_cmp_pd(c1, lend, _CMP_GE_OQ), llen));
    }
    _mm256_store_pd(cur, c0);
    _mm256_store_pd(cur + 4, c1);
    __m256 va1 = _mm256_load_ps(a1), va2 = _mm256_load_ps(a2), vb0 = _mm256_load_ps(b0), vb1 = _mm256_load_ps(b1),
           vb2 = _mm256_load_ps(b2), vz1 = _mm256_load_ps(z1), vz2 = _mm256_load_ps(z2), g = _mm256_load_ps(g0),
           vgs = _mm256_load_ps(gs), vp0 = _mm256_load_ps(pan0), vp1 = _mm256_load_ps(pan1);
    for (int j = 0; j < BLOCK; j++) {
        __m256 u = _mm256_mul_ps(_mm256_load_ps(s[j]), g);
        g = _mm256_add_ps(g, vgs);
        __m256 wv = _mm256_fnmadd_ps(va2, vz2, _mm256_fnmadd_ps(va1, vz1, u));
        __m256 yv = _mm256_fmadd_ps(vb0, wv, _mm256_fmadd_ps(vb1, vz1, _mm256_mul_ps(vb2, vz2)));
        vz2 = vz1;
        vz1 = wv;
        /* each lane's mix, summed across the lanes once per block */
        _mm256_store_ps(acc[2 * j], _mm256_fmadd_ps(yv, vp0, _mm256_load_ps(acc[2 * j])));
        _mm256_store_ps(acc[2 * j + 1], _mm256_fmadd_ps(yv, vp1, _mm256_load_ps(acc[2 * j + 1])));
    }
    _mm256_store_ps(z1, vz1);
    _mm256_store_ps(z2, vz2);
    for (int l = 0; l < n; l++) {
        vs[l]->cur = cur[l];
        vs[l]->fz1 = z1[l];
        vs[l]->fz2 = z2[l];
    }
}

static void make_float_tables(void)
{
    for (int p = 0; p < PHASES; p++)
        for (int k = 0; k < 4; k++)
            fweights[p][k] = (float)weights[p][k];
    fwave.assign(wave.begin(), wave.end());
}

static std::vector<voice> make_voices(const std::vector<long long> &starts, const std::vector<long long> &frames,
                                      const std::vector<int> &pitches, double stretch)
{
    std::vector<voice> vs;
    for (size_t k = 0; k < starts.size(); k++) {
        voice v{};
        v.start = starts[k] / BLOCK;
        long long f = (long long)std::llround((double)frames[k] * stretch);
        v.frames = f / BLOCK > 0 ? f / BLOCK : 1;
        v.cur = 1.0 + (double)(k % 7);
        v.step = std::pow(2.0, (pitches[k] - 60) / 12.0);
        /* the level of kvor's render of the bench songs (RMS 468 and 974 of
           the 16-bit scale against kvor's 479 and 1030): a float kernel's
           error in steps of the output grows with the level */
        v.gain = 0.021;
        v.gain_mul = std::exp(-(double)BLOCK / (0.8 * RATE));
        v.cutoff = 6000.0 + 40.0 * (double)(pitches[k] % 50);
        v.cutoff_mul = std::exp(-(double)BLOCK / (0.5 * RATE));
        double pan = (double)(k % 11) / 10.0;
        v.g0 = std::cos(pan * M_PI / 2);
        v.g1 = std::sin(pan * M_PI / 2);
        vs.push_back(v);
    }
    return vs;
}

/* Plays the voices block by block, the voices sounding in a block in the
   order they started; returns the seconds taken and the output's hash and
   voice-frames. */
enum { PLAY_SCALAR,
       PLAY_LANES,
       PLAY_FLOAT };

/* The 16-bit sample of an output value, toward zero as kvor writes it. */
static inline int16_t pcm16(double x)
{
    double v = x * 32768.0;
    v = v > 32767.0 ? 32767.0 : (v < -32768.0 ? -32768.0 : v);
    return (int16_t)v;
}

static double play(std::vector<voice> vs, int mode, bool wide, uint64_t *hash, long long *vframes,
                   std::vector<int16_t> *pcm)
{
    long long last = 0;
    for (const voice &v : vs)
        last = v.start + v.frames > last ? v.start + v.frames : last;
    std::vector<voice *> active;
    size_t next = 0;
    uint64_t h = 1469598103934665603ull;
    long long count = 0;
    double out[2 * BLOCK];
    alignas(32) float acc[2 * BLOCK][8];
    auto t0 = std::chrono::steady_clock::now();
    for (long long b = 0; b < last; b++) {
        while (next < vs.size() && vs[next].start <= b)
            active.push_back(&vs[next++]);
        memset(out, 0, sizeof out);
        memset(acc, 0, sizeof acc);
        if (mode == PLAY_FLOAT) {
            for (size_t k = 0; k < active.size(); k += 8) {
                int n = active.size() - k < 8 ? (int)(active.size() - k) : 8;
                voice *group[8];
                for (int l = 0; l < 8; l++)
                    group[l] = active[k + (l < n ? l : 0)];
                float_block(group, n, acc);
            }
            for (int j = 0; j < 2 * BLOCK; j++) {
                float t = 0.0f;
                for (int l = 0; l < 8; l++)
                    t += acc[j][l];
                out[j] = (double)t;
            }
        }
        else if (mode == PLAY_LANES) {
            for (size_t k = 0; k < active.size(); k += 4) {
                int n = active.size() - k < 4 ? (int)(active.size() - k) : 4;
                voice *group[4] = {active[k], n > 1 ? active[k + 1] : active[k], n > 2 ? active[k + 2] : active[k],
                                   n > 3 ? active[k + 3] : active[k]};
                if (wide)
                    lanes_block_wide(group, n, out);
                else
                    lanes_block_narrow(group, n, out);
            }
        }
        else {
            for (voice *v : active)
                voice_block(v, out);
        }
        count += (long long)active.size() * BLOCK;
        size_t keep = 0;
        for (voice *v : active)
            if (b + 1 < v->start + v->frames)
                active[keep++] = v;
        active.resize(keep);
        if (pcm != nullptr)
            for (int i = 0; i < 2 * BLOCK; i++)
                pcm->push_back(pcm16(out[i]));
        for (int i = 0; i < 2 * BLOCK; i++) {
            uint64_t bits;
            memcpy(&bits, &out[i], sizeof bits);
            h = (h ^ bits) * 1099511628211ull;
        }
    }
    auto t1 = std::chrono::steady_clock::now();
    *hash = h;
    *vframes = count;
    return std::chrono::duration<double>(t1 - t0).count();
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: kvor_limit VOICE_FRAMES < notes\n");
        return 2;
    }
    double target = atof(argv[1]);
    std::vector<long long> starts, frames;
    std::vector<int> pitches;
    long long s, f;
    int p;
    double total = 0.0;
    while (scanf("%lld %lld %d", &s, &f, &p) == 3) {
        starts.push_back(s);
        frames.push_back(f);
        pitches.push_back(p);
        total += (double)f;
    }
    if (starts.empty() || !(target > 0.0)) {
        fprintf(stderr, "kvor_limit: no notes, or no voice-frames to play\n");
        return 2;
    }
    /* the voices in the order they start */
    std::vector<size_t> order(starts.size());
    for (size_t k = 0; k < order.size(); k++)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return starts[a] < starts[b]; });
    std::vector<long long> s2, f2;
    std::vector<int> p2;
    for (size_t k : order) {
        s2.push_back(starts[k]);
        f2.push_back(frames[k]);
        p2.push_back(pitches[k]);
    }
    make_tables();
    std::vector<voice> vs = make_voices(s2, f2, p2, target / total);
    bool wide = __builtin_cpu_supports("avx2");
    bool fma = wide && __builtin_cpu_supports("fma");
    if (fma)
        make_float_tables();
    uint64_t hs = 0, hl = 0, hf = 0;
    long long vf = 0, vf2 = 0, vf3 = 0;
    /* the kernels in turn, the best of three each; the first round keeps
       the 16-bit samples of the double and the float kernels */
    double best_s = 1e30, best_l = 1e30, best_f = 1e30;
    std::vector<int16_t> pcm_d, pcm_f;
    for (int r = 0; r < 3; r++) {
        double ts = play(vs, PLAY_SCALAR, wide, &hs, &vf, r == 0 ? &pcm_d : nullptr);
        double tl = play(vs, PLAY_LANES, wide, &hl, &vf2, nullptr);
        best_s = ts < best_s ? ts : best_s;
        best_l = tl < best_l ? tl : best_l;
        if (fma) {
            double tf = play(vs, PLAY_FLOAT, wide, &hf, &vf3, r == 0 ? &pcm_f : nullptr);
            best_f = tf < best_f ? tf : best_f;
        }
    }
    printf("scalar %.3f lanes %.3f %s %lld", best_s * 1e9 / (double)vf, best_l * 1e9 / (double)vf2,
           hs == hl && vf == vf2 ? "same" : "differ", vf);
    if (fma && pcm_d.size() == pcm_f.size()) {
        /* how far the float kernel's 16-bit samples are from the double one's */
        long long off = 0;
        int worst = 0;
        for (size_t k = 0; k < pcm_d.size(); k++) {
            int d = std::abs((int)pcm_d[k] - (int)pcm_f[k]);
            off += d != 0;
            worst = d > worst ? d : worst;
        }
        printf(" float8 %.3f off %.4f%% worst %d", best_f * 1e9 / (double)vf3,
               100.0 * (double)off / (double)pcm_d.size(), worst);
    }
    printf("\n");
    return 0;
}
