/*
 * Kvorane - the song's reverb and chorus: one of each for the whole song,
 * fed by the tracks' reverb and chorus sends (two mono buses the
 * instruments add into, beside the channels of the mixed frames) and
 * added to the first two channels after the dry mix.
 *
 * The reverb is a feedback delay network: eight delay lines whose
 * outputs are mixed back into their inputs by one orthogonal matrix, each
 * line losing its share of the decay on every pass and its delay swinging
 * slowly by a few frames, the sides taken from the lines with different
 * signs and crossed by the width. Its lines' lengths and swing, matrix
 * and output signs were read off FluidSynth's response to clicks, so
 * that the room's resonances fall where FluidSynth's do and a pure tone
 * hears the same room in both. The chorus is three taps on one delay
 * line, each moved by a sine a third of a turn apart from the next, the
 * first to the left, the second to the right, the third to both; their
 * sweep, phases and sides were read off FluidSynth's chorus played a
 * train of clicks. Their settings are the usual General MIDI player's: a small room
 * (size 0.2, no damping, width 0.5, level 0.9) and a chorus of 3 voices
 * at level 2, 0.3 Hz, 8 ms deep. The gains and times were measured
 * against FluidSynth (docs/fidelity.md).
 *
 * Both run in the main thread on the frames every instrument has added
 * to, in track order, so they see the same sums on any number of threads.
 */
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/base.h"
#include "engine/engine.h"

int ss_fx_send_at = -1;

/* The room: eight delay lines in a loop through one mixing matrix (a
   feedback delay network). Each pass hands a line's output on to the line
   before it and takes a quarter of all the lines' sum away from every
   input, which keeps the loop's energy (the matrix is orthogonal), so
   that only the lines' own losses set the decay. The lines' lengths at
   44100 Hz (scaled by the rate), measured on FluidSynth's response to a
   click: they set where the room's resonances fall, which a pure tone
   hears. The sides take the lines with the signs below (each side a
   different half of them with each sign), so that the sides decorrelate. */
static const double LINE_FRAMES[] = {2620, 3012, 3369, 3656, 4005, 4344, 4623, 4919};
static const int LEFT_SIGN[] = {1, -1, 1, -1, 1, -1, 1, -1};
static const int RIGHT_SIGN[] = {1, 1, -1, -1, 1, 1, -1, -1};
/* Each line's delay swings by a sine about its length (a held note does
   not sit on one resonance of the room): its depth (frames at 44100 Hz,
   either way), its rate, the lines' phases an eighth of a turn apart
   (the fifth line's starting at zero with the song, as measured), and
   the frames between two control points of it. */
static const double WANDER_FRAMES = 4.0;
static const double WANDER_HZ = 1.0;
static const int WANDER_CONTROL = 32;
static const int N_LINES = (int)(sizeof(LINE_FRAMES) / sizeof(LINE_FRAMES[0]));

/* The room's settings: the decay time its size gives (60 dB, seconds),
   the width between the sides and the level of its return (a damping of
   0: nothing in the lines' loops dulls the highs). The return's scale
   makes its energy for a send of 1 what FluidSynth's is, measured on an
   impulse and on held notes. */
static const double ROOM_T60_S = 0.98;
static const double ROOM_WIDTH = 0.5;
static const double ROOM_LEVEL = 0.9;
static const double ROOM_SCALE = 0.446;

/* The chorus: voices, speed, the sweep of a tap's delay (its centre and
   its swing either way, frames at 44100 Hz: 0.02 to 8.0 ms), where the
   first voice's sine stands when the song starts (turns: half a turn,
   so that its delay falls from the centre; the others follow a third
   and two thirds of a turn on), its level and the scale of its return
   (FluidSynth's return for a level of 2, measured). The first voice
   goes to the left side, the second to the right, the third to both;
   each side is crossed into the other with the opposite sign (the
   chorus's sides are in opposition, as FluidSynth's are), so that the
   third voice comes out in the middle, faint. All of it measured on
   FluidSynth's answer to a train of clicks (docs/fidelity.md). */
static const int CHORUS_VOICES = 3;
static const double CHORUS_HZ = 0.3;
static const double CHORUS_CENTRE_FRAMES = 177.0;
static const double CHORUS_SWING_FRAMES = 176.0;
static const double CHORUS_START_TURN = 0.5;
static const double CHORUS_LINE_DEPTH_S = 0.008;
static const double CHORUS_LINE_SPARE_S = 0.0001;
static const double CHORUS_LEVEL = 2.0;
static const double CHORUS_SCALE = 1.83;
static const double CHORUS_CROSS = -0.819;
/* the sides each voice goes to */
static const double CHORUS_TO_LEFT[CHORUS_VOICES] = {1.0, 0.0, 1.0};
static const double CHORUS_TO_RIGHT[CHORUS_VOICES] = {0.0, 1.0, 1.0};

/* Half a step of the 16-bit output: a return below it is heard no more. */
static const double FX_QUIET_LEVEL = 0.5 / 32768.0;

struct fx_line {
    std::vector<double> buf;
    int size = 1; /* of buf */
    int pos = 0;
};

/* One line of the room, whose delay swings slowly by a few frames about
   its length. */
struct fx_tank_line {
    fx_line line; /* its ring, a few frames longer than its delay */
    double feedback = 0.0;
    double delay = 0.0; /* frames, now */
    double step = 0.0;  /* its change per frame to the next control point */
    double length = 0.0;
    double phase = 0.0; /* of its wander, radians */
    double phase_inc = 0.0;
};

struct fx_state {
    bool on = false;
    int rate = 44100;
    fx_tank_line lines[N_LINES];
    fx_line chorus;
    double phase = 0.0;                  /* the chorus sine's, radians */
    double phase_inc = 0.0;              /* per frame */
    double centre = 0.0;                 /* of the taps' delays, frames */
    double swing = 0.0;                  /* of them either way, frames */
    int ring = 0;                        /* frames the units may still sound after their input */
    int control_left = 0;                /* frames to the lines' next control point */
    int chorus_left = 0;                 /* frames to the taps' next one */
    double tap[CHORUS_VOICES] = {};      /* the taps' delays, frames */
    double tap_step[CHORUS_VOICES] = {}; /* their change per frame */
    double wander = 0.0;                 /* the lines' wander, frames */
    int quiet = 0;                       /* frames in a row of silent input and return */
};

static fx_state fx;

static void line_make(fx_line *l, int frames)
{
    l->size = frames < 1 ? 1 : frames;
    l->buf.assign((size_t)l->size, 0.0);
    l->pos = 0;
}

static inline void line_in(fx_line *l, double x)
{
    l->buf[(size_t)l->pos] = x;
    if (++l->pos >= l->size)
        l->pos = 0;
}

void ss_fx_start(int rate)
{
    ss_fx_reset();
    if (rate < 1)
        rate = 1;
    fx.on = true;
    fx.rate = rate;
    int longest = 0;
    fx.wander = WANDER_FRAMES * rate / 44100.0;
    for (int k = 0; k < N_LINES; k++) {
        double len = LINE_FRAMES[k] * rate / 44100.0;
        fx_tank_line *c = &fx.lines[k];
        int size = (int)ceil(len + fx.wander) + 3;
        line_make(&c->line, size);
        c->length = len;
        c->phase = 2.0 * M_PI * (double)(k - N_LINES / 2) / N_LINES;
        c->phase_inc = 2.0 * M_PI * WANDER_HZ / rate;
        c->delay = len + fx.wander * sin(c->phase);
        c->step = 0.0;
        /* each pass through the line loses its share of 60 dB */
        c->feedback = pow(10.0, -3.0 * len / (ROOM_T60_S * rate));
        longest = size > longest ? size : longest;
    }
    fx.centre = CHORUS_CENTRE_FRAMES * rate / 44100.0;
    fx.swing = CHORUS_SWING_FRAMES * rate / 44100.0;
    /* the line holds 8.1 ms and four frames more, room for the longest
       tap at any rate; its size also counts in how long the units ring on
       after their input, which every song with a send hears as its length,
       so it is kept at this size whatever the taps sweep */
    line_make(&fx.chorus, (int)ceil(CHORUS_LINE_SPARE_S * rate + CHORUS_LINE_DEPTH_S * rate) + 4);
    fx.phase_inc = 2.0 * M_PI * CHORUS_HZ / rate;
    /* the taps start where their sines do, and the first control point
       is the next one */
    double start = 2.0 * M_PI * CHORUS_START_TURN;
    fx.phase = start - fx.phase_inc * WANDER_CONTROL;
    for (int v = 0; v < CHORUS_VOICES; v++)
        fx.tap[v] = fx.centre + fx.swing * sin(start + 2.0 * M_PI * v / CHORUS_VOICES);
    /* the units have rung out once input and return have stayed quiet
       for as long as a sample takes through their longest path: what is
       left in the lines is below the quiet level then */
    fx.ring = longest + fx.chorus.size;
    fx.quiet = 0;
    ss_fx_send_at = KVOR_MAX_CHANNELS;
}

void ss_fx_reset(void)
{
    fx = fx_state();
    ss_fx_send_at = -1;
}

bool ss_fx_on(void)
{
    return fx.on;
}

/* The sample of line l written d frames before the next one (2 <= d <=
   its size - 2), read by the cubic through the four nearest: a linear
   read would dull the room's highs a little on every pass round a line. */
static inline double line_at(const fx_line *l, double d)
{
    int size = l->size;
    d = d < 2.0 ? 2.0 : (d > size - 2 ? size - 2 : d);
    int whole = (int)d; /* d is positive: the cast is its floor */
    double t = d - whole;
    int a = l->pos - whole;
    a += a < 0 ? size : 0;
    int n = a + 1 >= size ? a + 1 - size : a + 1; /* one newer */
    int b = a - 1 < 0 ? a - 1 + size : a - 1;     /* one older */
    int c = b - 1 < 0 ? b - 1 + size : b - 1;     /* two older */
    double ym = l->buf[(size_t)n], y0 = l->buf[(size_t)a], y1 = l->buf[(size_t)b], y2 = l->buf[(size_t)c];
    return y0 + 0.5 * t * (y1 - ym + t * (2.0 * ym - 5.0 * y0 + 4.0 * y1 - y2 + t * (3.0 * (y0 - y1) + y2 - ym)));
}

/* Every WANDER_CONTROL frames the lines' delays head for the next point
   of their wander. */
static inline void lines_control(void)
{
    if (fx.control_left-- > 0)
        return;
    fx.control_left = WANDER_CONTROL - 1;
    for (int k = 0; k < N_LINES; k++) {
        fx_tank_line *c = &fx.lines[k];
        c->phase += c->phase_inc * WANDER_CONTROL;
        if (c->phase >= M_PI)
            c->phase -= 2.0 * M_PI;
        double to = c->length + fx.wander * sin(c->phase);
        c->step = (to - c->delay) / WANDER_CONTROL;
    }
}

/* One frame of the room for input x into *l, *r. */
static inline void room_frame(double x, double *l, double *r)
{
    lines_control();
    double y[N_LINES], sum = 0.0, side[2] = {0.0, 0.0};
    for (int k = 0; k < N_LINES; k++) {
        fx_tank_line *c = &fx.lines[k];
        y[k] = c->feedback * line_at(&c->line, c->delay);
        c->delay += c->step;
        sum += y[k];
        side[0] += LEFT_SIGN[k] * y[k];
        side[1] += RIGHT_SIGN[k] * y[k];
    }
    const double mix = 2.0 / N_LINES;
    for (int k = 0; k < N_LINES; k++)
        line_in(&fx.lines[k].line, x + y[k + 1 < N_LINES ? k + 1 : 0] - mix * sum);
    const double g = ROOM_LEVEL * ROOM_SCALE;
    const double wide = (1.0 + ROOM_WIDTH) / 2.0, cross = (1.0 - ROOM_WIDTH) / 2.0;
    *l = g * (wide * side[0] + cross * side[1]);
    *r = g * (wide * side[1] + cross * side[0]);
}

/* The chorus line's sample at a delay of d frames (d >= 1), read by the
   cubic through the four nearest. */
static inline double chorus_tap(double d)
{
    const fx_line *c = &fx.chorus;
    int size = c->size;
    int whole = (int)d; /* d is positive: the cast is its floor */
    double t = d - whole;
    /* the newest sample sits one before pos */
    int at = c->pos - 1 - whole;
    while (at < 0)
        at += size;
    int a1 = at + 1 >= size ? at + 1 - size : at + 1;
    int m1 = at - 1 < 0 ? at - 1 + size : at - 1;
    int m2 = m1 - 1 < 0 ? m1 - 1 + size : m1 - 1;
    /* y0 at delay whole, y1 one frame older: Catmull-Rom between them */
    double ym = c->buf[(size_t)a1], y0 = c->buf[(size_t)at], y1 = c->buf[(size_t)m1], y2 = c->buf[(size_t)m2];
    return y0 + 0.5 * t * (y1 - ym + t * (2.0 * ym - 5.0 * y0 + 4.0 * y1 - y2 + t * (3.0 * (y0 - y1) + y2 - ym)));
}

/* Every WANDER_CONTROL frames the taps' delays head for the next point
   of their sine (a 0.3 Hz sine moves by a hundredth of a frame in that
   time). */
static inline void chorus_control(void)
{
    if (fx.chorus_left-- > 0)
        return;
    fx.chorus_left = WANDER_CONTROL - 1;
    fx.phase += fx.phase_inc * WANDER_CONTROL;
    if (fx.phase >= 2.0 * M_PI)
        fx.phase -= 2.0 * M_PI;
    for (int v = 0; v < CHORUS_VOICES; v++) {
        double to = fx.centre + fx.swing * sin(fx.phase + 2.0 * M_PI * v / CHORUS_VOICES);
        fx.tap_step[v] = (to - fx.tap[v]) / WANDER_CONTROL;
    }
}

static inline void chorus_frame(double x, double *l, double *r)
{
    line_in(&fx.chorus, x);
    chorus_control();
    double side[2] = {0.0, 0.0};
    for (int v = 0; v < CHORUS_VOICES; v++) {
        double d = fx.tap[v];
        fx.tap[v] += fx.tap_step[v];
        double y = chorus_tap(d < 1.0 ? 1.0 : d);
        side[0] += CHORUS_TO_LEFT[v] * y;
        side[1] += CHORUS_TO_RIGHT[v] * y;
    }
    const double g = CHORUS_LEVEL * CHORUS_SCALE;
    *l = g * (side[0] + CHORUS_CROSS * side[1]);
    *r = g * (side[1] + CHORUS_CROSS * side[0]);
}

int ss_fx_process(sample_t *frames, int stride, int n_out, int n, double master)
{
    if (!fx.on || ss_fx_send_at < 0 || stride < ss_fx_send_at + 2)
        return 0;
    int active = 0;
    double m = fabs(master);
    for (int f = 0; f < n; f++) {
        sample_t *o = frames + (ptrdiff_t)f * stride;
        double rev = o[ss_fx_send_at], cho = o[ss_fx_send_at + 1];
        double rl, rr, cl, cr;
        room_frame(rev, &rl, &rr);
        chorus_frame(cho, &cl, &cr);
        double l = rl + cl, r = rr + cr;
        if (n_out >= 2) {
            o[0] += l;
            o[1] += r;
        }
        else
            o[0] += 0.5 * (l + r);
        bool silent = rev == 0.0 && cho == 0.0 && fabs(l * m) < FX_QUIET_LEVEL && fabs(r * m) < FX_QUIET_LEVEL;
        fx.quiet = silent ? fx.quiet + 1 : 0;
        if (fx.quiet <= fx.ring)
            active = f + 1;
    }
    return active;
}
