/*
 * Kvorane - the song event list: every musical fact of a compiled score as
 * one generic event, closed with end-of-track events, sorted into time
 * order, solo-muted, dumped for tracing and checked against the meter.
 */
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <algorithm>
#include <climits>

#include "base/base.h"
#include "song/song.h"

static_assert(SONG_EV_TEMPO == 0 && SONG_EV_METER == 1 && SONG_EV_MEASURE == 2, "event values are fixed");
static_assert(SONG_EV_SS_WAV == 8 && SONG_EV_SS_EFF_OFF == 11 && SONG_EV_SS_EFF_OVERDRIVE == 25,
              "event values are fixed");
static_assert(SONG_EV_MIDI_CHANNEL == 26 && SONG_EV_NOTE_OFF == 29 && SONG_EV_NOTE == 30,
              "event values are fixed");
static_assert(SONG_EV_SONG_INFO == 34 && SONG_EV_EOT == 35 && SONG_EV_END == 36 && SONG_EV_NOP == 37,
              "event values are fixed");
static_assert(sizeof(song_ev_type) == 4, "the event type is stored as a 32-bit integer");

song_ev *song = nullptr;
int n_song_ev = 0;
int n_song_tracks = 0;
double song_written_time = 0.0;

/* The arrays grow one record at a time as far as callers can see; the
   allocation behind them doubles, so that appending a million events costs
   a linear amount of copying. The capacity is implied by the count: the
   smallest power of two not below it. */
static bool is_power_of_two(int n)
{
    return n > 0 && (n & (n - 1)) == 0;
}

/* The generic list is charged to the song's memory bound, each event for
   itself and for the two that the renderer makes of a note, so that a
   script of a few hundred megabytes of notes is refused with a message
   instead of taking the machine's memory. The other lists are built from
   it and need no account of their own. */
static const size_t EVENT_CHARGE = 3 * sizeof(song_ev);

static size_t capacity_of(int n)
{
    if (n == 0)
        return 0;
    size_t cap = 1;
    while (cap < (size_t)n)
        cap *= 2;
    return cap;
}

song_ev *add_event(song_ev **list, int *count)
{
    int n = *count;

    if (n == 0 || is_power_of_two(n)) {
        size_t cap = n == 0 ? 1 : (size_t)n * 2;
        if (list == &song && !kvor_mem_charge((cap - capacity_of(n)) * EVENT_CHARGE))
            kvor_mem_exceeded("song events");
        *list = (song_ev *)kvor_realloc(*list, cap * sizeof(song_ev), "song events");
    }

    song_ev *e = &(*list)[n];
    memset((void *)e, 0, sizeof(*e));
    e->type = SONG_EV_TEMPO;
    e->name = nullptr;
    e->str2 = nullptr;
    *count = n + 1;

    return e;
}

song_ev *copy_event(song_ev **list, int *count, const song_ev *e)
{
    song_ev *r = add_event(list, count);

    *r = *e;
    return r;
}

void song_clear(void)
{
    kvor_mem_release(capacity_of(n_song_ev) * EVENT_CHARGE);
    free(song);
    song = nullptr;
    n_song_ev = 0;
    song_written_time = 0.0;
}

void song_reset(void)
{
    song_clear();
    n_song_tracks = 0;
}

void count_tracks(void)
{
    n_song_tracks = 0;

    for (int n = 0; n < n_song_ev; n++) {
        /* trk_id + 1 in 64 bits: a track number of INT_MAX must not wrap */
        long long t = (long long)song[n].trk_id + 1;

        if (t > n_song_tracks)
            n_song_tracks = t > INT_MAX ? INT_MAX : (int)t;
    }
}

void add_eot_events(void)
{
    int tracks = n_song_tracks;

    if (tracks <= 0)
        return;

    /* The end of each track is the start of its last event; one pass over
       the list collects them all. */
    double *ends = (double *)kvor_realloc(nullptr, (size_t)tracks * sizeof(double), "track ends");
    for (int t = 0; t < tracks; t++)
        ends[t] = -1.0;

    for (int n = 0; n < n_song_ev; n++) {
        int t = song[n].trk_id;

        if (t >= 0 && t < tracks && song[n].time > ends[t])
            ends[t] = song[n].time;
    }

    for (int t = 0; t < tracks; t++) {
        song_ev *e = add_event(&song, &n_song_ev);

        e->type = SONG_EV_EOT;
        e->time = ends[t];
        e->trk_id = t;
        e->event_id = n_song_ev - 1;
    }

    free(ends);
}

/* Times closer than 1/10000 of a whole note count as equal. The difference
   is truncated to int; far-apart times are clamped so that the conversion
   stays defined. */
int time_type_eventid_cmp(const void *a, const void *b)
{
    const song_ev *e1 = (const song_ev *)a;
    const song_ev *e2 = (const song_ev *)b;
    int d = clamp_to_int(e1->time * 10000 - e2->time * 10000);

    if (d == 0) {
        d = (int)e1->type - (int)e2->type;
        if (d == 0)
            d = e1->event_id < e2->event_id ? -1 : (e1->event_id > e2->event_id ? 1 : 0);
    }

    return d;
}

void song_sort(void)
{
    count_tracks();
    add_eot_events();

    if (n_song_ev > 0)
        qsort(song, (size_t)n_song_ev, sizeof(song_ev), time_type_eventid_cmp);

    if (settings.trace) {
        printf("\n** GENERIC SONG EVENT DUMP **\n\n");
        dump_song_events(song, n_song_ev);
    }
}

void mute_tracks(int trk_id)
{
    for (int n = 0; n < n_song_ev; n++) {
        song_ev *e = &song[n];

        if (e->trk_id < 0)
            continue;

        if (trk_id > 0) {
            if (e->trk_id == trk_id)
                e->type = SONG_EV_NOP;
        }
        else {
            /* -trk_id in 64 bits: the negation of INT_MIN must not overflow */
            if ((long long)e->trk_id != -(long long)trk_id)
                e->type = SONG_EV_NOP;
        }
    }
}

static const char *const event_names[] = {
    "TEMPO--", "METER--", "MEASURE", "SUSTAIN", "ATTACK-", "VIBRATO", "PORTMNT", "CHANNEL",
    "WAV----", "PAT----", "SF2----", "OFF----", "DELAY--", "ECHO---", "COMB---", "ALLPASS",
    "FLANGER", "WOBBLE-", "SQWOBBL", "HFWOBBL", "FADER--", "REVERB-", "FOLDBCK", "ATAN---",
    "DISTORT", "OVERDRV", "MIDICHN", "MIDIPRG", "BACK---", "NOTEOFF", "NOTE---", "PTCHSTR",
    "PRNTMPO", "MASTRVL", "SONGNFO", "EOT----", "END----", "NOP----", "CONTROL"};
static_assert(sizeof(event_names) / sizeof(event_names[0]) == SONG_EV_SS_CONTROL + 1, "one name per event type");

static const char *const control_names[] = {"volume", "expression", "pan", "pedal", "bend", "bend_range", "modulation",
                                            "pressure", "reverb_send", "chorus_send", "fine_tune", "coarse_tune",
                                            "sound_off", "notes_off", "reset", "cc"};
static_assert(sizeof(control_names) / sizeof(control_names[0]) == SONG_CTL_COUNT, "one name per controller");

const char *song_control_name(int c)
{
    if (c < 0 || c >= SONG_CTL_COUNT)
        return "unknown";
    return control_names[c];
}

const char *event_name(song_ev_type t)
{
    int v = (int)t;

    if (v < 0 || v > (int)SONG_EV_SS_CONTROL)
        return "UNKNOWN";

    return event_names[v];
}

void dump_song_event(const song_ev *e)
{
    if (e->frame)
        printf("FRM: %8d ", e->frame);
    if (e->msecs)
        printf("MS: %8d ", e->msecs);

    printf("%7.3lf %7s TRK: %2d ID: %4d", e->time, event_name(e->type), e->trk_id, e->event_id);

    if (e->value)
        printf(" VAL: %3d", e->value);
    if (e->note_id)
        printf(" NOTE: %3d", e->note_id);
    if (e->min || e->max)
        printf(" [%d,%d]", e->min, e->max);

    printf(" CHN: %d", e->channel);

    if (e->skip_channels)
        printf(" SKIP: %d", e->skip_channels);
    if (e->vol > 0.0)
        printf(" VOL: %5.3lf", e->vol);
    if (e->amount > 0.0)
        printf(" AMOUNT: %7.3lf", e->amount);
    if (e->len > 0.0)
        printf(" LEN: %7.3lf", e->len);
    if (e->type == SONG_EV_SS_CONTROL) {
        if (e->value == SONG_CTL_OTHER_CC)
            printf(" CTL: cc %d TO: %.3lf", e->min, e->amount);
        else
            printf(" CTL: %s TO: %.3lf", song_control_name(e->value), e->amount);
        if (e->ramp_frames > 0)
            printf(" RAMP: %d", e->ramp_frames);
    }
    if (e->name != nullptr)
        printf(" NAME: '%s'", e->name);
    if (e->str2 != nullptr)
        printf(" STR2: '%s'", e->str2);

    printf("\n");
}

void dump_song_events(const song_ev *list, int count)
{
    for (int n = 0; n < count; n++)
        dump_song_event(&list[n]);

    printf("\n");
}

/* A bar holds whole measures of its meter when its span, counted in beats,
   is a whole multiple of the numerator. The clock sums fractions such as
   thirds and fifths in doubles, whose error stays many orders below
   SONG_TIME_EPS. */
int song_bar_count(double span, int num, int den)
{
    if (num <= 0 || den <= 0 || !std::isfinite(span) || span <= SONG_TIME_EPS)
        return -1;
    double measures = span * den / num;
    double whole = std::round(measures);
    if (whole < 1.0 || whole > (double)INT_MAX)
        return -1;
    if (std::fabs(span - whole * num / den) > SONG_TIME_EPS)
        return -1;
    return (int)whole;
}

/* The beats as a musician counts them: a whole number, a whole number and
   a fraction ("3 1/2"), or a decimal when no small fraction is that close.
   The fraction is the first convergent of the continued fraction that
   lies within the clock's error. */
void song_beats_text(double span, int den, char *buf, size_t size)
{
    double beats = span * den;
    if (size == 0)
        return;
    if (!std::isfinite(beats) || std::fabs(beats) > 1e9) {
        snprintf(buf, size, "%g", beats);
        return;
    }
    double tol = SONG_TIME_EPS * (den > 0 ? den : 1);
    long long w = (long long)std::floor(beats + tol);
    double frac = beats - (double)w;
    if (frac < tol) {
        snprintf(buf, size, "%lld", w);
        return;
    }
    /* convergents p/q of frac */
    long long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double x = frac;
    for (int n = 0; n < 40; n++) {
        double a = std::floor(x);
        long long ai = (long long)a;
        long long p2 = ai * p1 + p0, q2 = ai * q1 + q0;
        p0 = p1;
        q0 = q1;
        p1 = p2;
        q1 = q2;
        if (q1 > 0 && std::fabs(frac - (double)p1 / (double)q1) < tol)
            break;
        double r = x - a;
        if (r < 1e-12)
            break;
        x = 1.0 / r;
        if (q1 > 100000)
            break;
    }
    if (q1 <= 0 || q1 > 100000 || std::fabs(frac - (double)p1 / (double)q1) >= tol)
        snprintf(buf, size, "%.6g", beats);
    else if (w == 0)
        snprintf(buf, size, "%lld/%lld", p1, q1);
    else
        snprintf(buf, size, "%lld %lld/%lld", w, p1, q1);
}

/* ---- The tempo curve ----------------------------------------------- */

void song_curve_set(song_tempo_curve *c, double time, double tempo)
{
    *c = song_tempo_curve{};
    c->base = tempo;
    c->time0 = time;
}

bool song_curve_moves(const song_tempo_curve *c)
{
    return c->ramp || c->hold;
}

double song_curve_tempo_at(const song_tempo_curve *c, double t)
{
    if (!c->ramp)
        return c->base;
    if (t >= c->r_start + c->r_len)
        return c->r_to;
    if (t <= c->r_start)
        return c->r_from;
    return c->r_from + (c->r_to - c->r_from) * (t - c->r_start) / c->r_len;
}

static double hold_at(const song_tempo_curve *c, double t)
{
    return c->hold && t >= c->h_start && t < c->h_start + c->h_len ? c->h_factor : 1.0;
}

double song_curve_stretch_at(const song_tempo_curve *c, double t)
{
    return c->base / song_curve_tempo_at(c, t) * hold_at(c, t);
}

/* The span of one piece that no boundary cuts: inside the ramp the
   integral of base / (from + k (u - start)) du, past it or without one a
   constant tempo. */
static double piece_span(const song_tempo_curve *c, double a, double b)
{
    double f = hold_at(c, 0.5 * (a + b));
    if (!c->ramp || a >= c->r_start + c->r_len)
        return (b - a) * c->base / song_curve_tempo_at(c, a) * f;
    double k = (c->r_to - c->r_from) / c->r_len;
    double ta = song_curve_tempo_at(c, a), tb = song_curve_tempo_at(c, b);
    if (k == 0.0 || ta == tb)
        return (b - a) * c->base / ta * f;
    return c->base / k * std::log(tb / ta) * f;
}

double song_curve_span(const song_tempo_curve *c, double a, double b)
{
    if (!(b > a))
        return 0.0;
    double cuts[3] = {c->ramp ? c->r_start + c->r_len : INFINITY, c->hold ? c->h_start : INFINITY,
                      c->hold ? c->h_start + c->h_len : INFINITY};
    std::sort(cuts, cuts + 3);
    double sum = 0.0, at = a;
    for (double cut : cuts) {
        if (cut <= at || cut >= b)
            continue;
        sum += piece_span(c, at, cut);
        at = cut;
    }
    return sum + piece_span(c, at, b);
}

double song_curve_event(song_tempo_curve *c, const song_ev *e)
{
    double t = e->time;
    double now = song_curve_tempo_at(c, t);
    song_tempo_curve was = *c;
    switch (e->value) {
    case SONG_TEMPO_RAMP:
        c->base = now;
        c->ramp = e->len > 0.0 && std::isfinite(e->len) && e->amount > 0.0 && std::isfinite(e->amount);
        c->r_start = t;
        c->r_len = e->len;
        c->r_from = now;
        c->r_to = c->ramp ? e->amount : now;
        if (!c->ramp && e->amount > 0.0 && std::isfinite(e->amount)) {
            /* a ramp over no time is a set */
            c->base = e->amount;
        }
        break;
    case SONG_TEMPO_HOLD: {
        c->base = now;
        if (!(e->len > 0.0) || !std::isfinite(e->len) || !(e->amount > 0.0) || !std::isfinite(e->amount))
            break;
        double end = t + e->len, factor = e->amount;
        if (was.hold && t < was.h_start + was.h_len) {
            end = std::max(end, was.h_start + was.h_len);
            factor = std::max(factor, was.h_factor);
        }
        c->hold = true;
        c->h_start = t;
        c->h_len = end - t;
        c->h_factor = factor;
        break;
    }
    default:
        c->base = e->amount;
        c->ramp = false;
        if (c->hold && t >= c->h_start + c->h_len)
            c->hold = false;
        break;
    }
    c->time0 = t;
    return c->base;
}

double song_curve_next_change(const song_tempo_curve *c, double t, double step)
{
    double next = INFINITY;
    if (c->ramp && t < c->r_start + c->r_len) {
        double end = c->r_start + c->r_len;
        double k = std::floor((t - c->r_start) / step + 1e-9) + 1.0;
        next = std::min(end, c->r_start + k * step);
        if (next <= t)
            next = std::min(end, next + step);
    }
    if (c->hold) {
        if (c->h_start > t)
            next = std::min(next, c->h_start);
        if (c->h_start + c->h_len > t)
            next = std::min(next, c->h_start + c->h_len);
    }
    return next;
}
