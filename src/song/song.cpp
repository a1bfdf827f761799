/*
 * Kvorane - the song event list: every musical fact of a compiled score as
 * one generic event, closed with end-of-track events, sorted into time
 * order, solo-muted, dumped for tracing and checked against the meter.
 */
#include <cstdlib>
#include <cstring>
#include <cmath>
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

/* The position of a bar line, counted in beats of the meter, must be a
   whole number of measures. A meter without beats (numerator 0) has no
   measure boundary at all: such a check fails, with the beat position as
   its result. */
int song_test_measure_boundary(double ev_time, int num, int den, int line)
{
    int b = clamp_to_int(ev_time * den);

    int r;
    if (num == 0)
        r = b != 0 ? b : 1;
    else if (num == -1)
        r = 0;
    else
        r = b % num;

    if (r != 0) {
        fprintf(stderr, "Measure boundary check failed in line %d\n", line);
        /* a warning: which bar the line falls in, and how far (the beats
           since the last full bar against the beats a bar holds) */
        if (settings.verbose > 0) {
            if (num > 0) {
                double beats = ev_time * den;
                double bars = std::floor(beats / num);
                double holds = beats - bars * num;
                fprintf(stderr, "kvor: warning: bar %.0f holds %g beat%s against the meter's %d (%d/%d)\n", bars + 1,
                        holds, holds == 1.0 ? "" : "s", num, num, den);
            }
            else
                fprintf(stderr, "kvor: warning: a meter of %d/%d has no bars\n", num, den);
        }
    }

    return r;
}
