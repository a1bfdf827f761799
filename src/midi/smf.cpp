/*
 * Kvorane - MIDI files: the song as a Standard MIDI File of format 1 for
 * notation programs and other synthesizers, a first track of tempo and
 * meter, then a track of programs, controllers and notes per score track
 * with a channel.
 */
#include "midi/midi.h"
#include "engine/engine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <strings.h>
#include <sys/stat.h>

/* The latest tick written: every delta then fits the four bytes of a
   variable-length number. Events are held one tick before it, so that a
   note-off still comes after its note-on. */
static constexpr long long MIDI_MAX_TICK = 0x0FFFFFFF;
static constexpr long long MIDI_LAST_EVENT_TICK = MIDI_MAX_TICK - 1;

/* The tempo a file has before its first tempo event: 120 quarter notes
   per minute, in microseconds per quarter note. */
static constexpr int MIDI_DEFAULT_USPQ = 500000;
static constexpr int MIDI_MAX_USPQ = 0xFFFFFF; /* three bytes in a tempo event */

/* Note-off velocity: the middle of the range, for instruments that do not
   sense the release. */
static constexpr int MIDI_OFF_VELOCITY = 64;

bool midi_file_name(const char *name)
{
    if (name == nullptr)
        return false;
    const char *dot = strrchr(name, '.');
    return dot != nullptr && (strcasecmp(dot, ".mid") == 0 || strcasecmp(dot, ".midi") == 0);
}

/* One stretch of the file's tempo map: from tick on, each tick lasts
   ms_per_tick. The ms of a stretch's start is what a reader computes from
   the ticks and tempos before it. */
struct midi_tempo_seg {
    long long tick;
    double ms;
    double ms_per_tick;
    int uspq; /* the tempo as the file holds it */
};

static double seg_ms_per_tick(int uspq)
{
    return uspq / 1000.0 / MIDI_FILE_PPQ;
}

/* The tick a reader of the file puts at ms: through the stretch in force,
   rounded to the nearest tick and held to 0..MIDI_LAST_EVENT_TICK. */
static long long ms_to_tick(const std::vector<midi_tempo_seg> &map, double ms)
{
    if (!(ms > 0.0))
        return 0;
    auto it = std::upper_bound(map.begin(), map.end(), ms,
                               [](double v, const midi_tempo_seg &s) { return v < s.ms; });
    const midi_tempo_seg &s = *(it == map.begin() ? map.begin() : it - 1);
    double t = (double)s.tick + (ms - s.ms) / s.ms_per_tick;
    if (t >= (double)MIDI_LAST_EVENT_TICK)
        return MIDI_LAST_EVENT_TICK;
    return std::max(s.tick, (long long)std::llround(t));
}

/* The tempo map of the file from the conversion's tempo changes. Each
   change lands on the tick that the map so far gives its time; a change
   that would fall before the previous one (a back step across it) is put
   on the same tick, and the later of two changes on one tick wins. */
static std::vector<midi_tempo_seg> build_tempo_map(void)
{
    std::vector<midi_tempo_seg> map;
    map.push_back({0, 0.0, seg_ms_per_tick(MIDI_DEFAULT_USPQ), MIDI_DEFAULT_USPQ});

    for (const midi_meta_ev &m : midi_meta) {
        if (m.type != SONG_EV_TEMPO)
            continue;
        double us = std::round(60000000.0 / m.tempo);
        int uspq = !(us >= 1.0) ? 1 : (us > MIDI_MAX_USPQ ? MIDI_MAX_USPQ : (int)us);

        midi_tempo_seg &last = map.back();
        long long tick = std::max(last.tick, ms_to_tick(map, m.ms));
        if (tick == last.tick) {
            last.uspq = uspq;
            last.ms_per_tick = seg_ms_per_tick(uspq);
            continue;
        }
        double ms = last.ms + (double)(tick - last.tick) * last.ms_per_tick;
        map.push_back({tick, ms, seg_ms_per_tick(uspq), uspq});
    }
    return map;
}

/* One event of a track: its tick, its place among events of the same
   tick (program changes, then note-offs, then controllers, then note-ons:
   a note ended on the tick of a pedal going down is not held, one begun
   there starts with the new values), and its bytes without the delta
   time. */
struct midi_file_ev {
    long long tick;
    int order;
    uint8_t bytes[7];
    int n_bytes;
};

static midi_file_ev file_ev(long long tick, int order, std::initializer_list<int> bytes)
{
    midi_file_ev e{tick, order, {}, 0};
    for (int b : bytes)
        e.bytes[e.n_bytes++] = (uint8_t)b;
    return e;
}

static void put_vlq(std::vector<uint8_t> &out, long long v)
{
    uint8_t tmp[4];
    int n = 0;
    do {
        tmp[n++] = (uint8_t)(v & 0x7f);
        v >>= 7;
    } while (v > 0 && n < 4);
    while (n > 1)
        out.push_back(tmp[--n] | 0x80);
    out.push_back(tmp[0]);
}

static void put_be(std::vector<uint8_t> &out, uint32_t v, int n_bytes)
{
    for (int n = n_bytes - 1; n >= 0; n--)
        out.push_back((uint8_t)(v >> (8 * n)));
}

/* Appends one track chunk: the events in tick order (stable, so events
   of one tick keep their order), then the end of the track at end_tick
   or at the last event, whichever is later. */
static void put_track(std::vector<uint8_t> &out, std::vector<midi_file_ev> &evs, long long end_tick)
{
    std::stable_sort(evs.begin(), evs.end(), [](const midi_file_ev &a, const midi_file_ev &b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });

    std::vector<uint8_t> data;
    long long at = 0;
    for (const midi_file_ev &e : evs) {
        put_vlq(data, e.tick - at);
        at = e.tick;
        data.insert(data.end(), e.bytes, e.bytes + e.n_bytes);
    }
    put_vlq(data, std::max(end_tick, at) - at);
    data.insert(data.end(), {0xff, 0x2f, 0x00});

    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    put_be(out, (uint32_t)data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
}

/* ---- The track controllers -------------------------------------------

   Each controller goes out in its MIDI units: volume CC7, expression
   CC11, pan CC10, the pedal CC64, modulation CC1 (0 to 127, the engine's
   pan 128 going out as 127), the bend as a 14-bit pitch wheel with 8192
   at the centre, the bend range as RPN 0 (CC101 0, CC100 0, CC6 the
   semitones, CC38 the cents) whenever it changes from the one in force,
   2 at the start. A set goes out at its tick. A ramp goes out as a series
   that follows the line the render plays: an event each time the value
   has moved one step, at the moment the line reaches it, and the target
   at the ramp's end. A step is 1 for the 7-bit controllers; for the bend
   it is as many 14-bit units as the line moves in 10 ms, at most 128
   (1 of 7 bits) and at least 1, so no two events of a moving bend are
   more than 10 ms apart. A 7-bit controller moving slower than one step
   in 10 ms has nothing new to send in between. A new event of the same
   controller cuts a ramp short where it comes. */

static constexpr int MIDI_CC_BANK = 0;
static constexpr int MIDI_CC_MODULATION = 1;
static constexpr int MIDI_CC_DATA = 6;
static constexpr int MIDI_CC_VOLUME = 7;
static constexpr int MIDI_CC_PAN = 10;
static constexpr int MIDI_CC_EXPRESSION = 11;
static constexpr int MIDI_CC_BANK_LSB = 32;
static constexpr int MIDI_CC_DATA_LSB = 38;
static constexpr int MIDI_CC_PEDAL = 64;
static constexpr int MIDI_CC_REVERB_SEND = 91;
static constexpr int MIDI_CC_CHORUS_SEND = 93;
static constexpr int MIDI_CC_RPN_LSB = 100;
static constexpr int MIDI_CC_RPN_MSB = 101;
static constexpr int MIDI_CC_SOUND_OFF = 120;
static constexpr int MIDI_CC_RESET = 121;
static constexpr int MIDI_CC_NOTES_OFF = 123;
/* the registered parameters of the tunings */
static constexpr int MIDI_RPN_FINE_TUNE = 1;
static constexpr int MIDI_RPN_COARSE_TUNE = 2;

/* The longest time between two events of a moving ramp, ms. */
static constexpr double MIDI_RAMP_GAP_MS = 10.0;
static constexpr int MIDI_BEND_CENTRE = 8192;
static constexpr int MIDI_BEND_MAX = 16383;
static constexpr int MIDI_BEND_MAX_STEP = 128;

/* General MIDI's percussion channel (channel 10). */
static constexpr int MIDI_FILE_DRUM_CHANNEL = 9;

/* The order of controllers among events of one tick. */
static constexpr int MIDI_ORDER_CONTROL = 2;

/* One controller of one track while the file is built: the value the
   receiver holds, and the ramp in force (in the controller's MIDI units,
   unrounded). */
struct midi_ctl_line {
    int sent;      /* the value last sent (or the default) */
    bool ramping;  /* a ramp's series is still to go out */
    double t0, t1; /* the ramp's start and end, ms */
    double u0, u1; /* its values there */
    int step;      /* units between two events of the series */
};

struct midi_ctl_track {
    int channel;
    double bend_range; /* the range in force at the receiver */
    midi_ctl_line line[SONG_CTL_COUNT];
};

static int ctl_cc(int k)
{
    switch (k) {
    case SONG_CTL_VOLUME:
        return MIDI_CC_VOLUME;
    case SONG_CTL_EXPRESSION:
        return MIDI_CC_EXPRESSION;
    case SONG_CTL_PAN:
        return MIDI_CC_PAN;
    case SONG_CTL_PEDAL:
        return MIDI_CC_PEDAL;
    case SONG_CTL_MODULATION:
        return MIDI_CC_MODULATION;
    case SONG_CTL_REVERB_SEND:
        return MIDI_CC_REVERB_SEND;
    case SONG_CTL_CHORUS_SEND:
        return MIDI_CC_CHORUS_SEND;
    case SONG_CTL_SOUND_OFF:
        return MIDI_CC_SOUND_OFF;
    case SONG_CTL_NOTES_OFF:
        return MIDI_CC_NOTES_OFF;
    case SONG_CTL_RESET:
        return MIDI_CC_RESET;
    default:
        return -1;
    }
}

/* The engine's value of controller k in the MIDI units, unrounded: a
   bend on the 14-bit wheel, the others as they are. */
static double ctl_units(int k, double v)
{
    return k == SONG_CTL_BEND ? MIDI_BEND_CENTRE + MIDI_BEND_CENTRE * v : v;
}

/* The value as the message holds it. */
static int ctl_quantize(int k, double u)
{
    int hi = k == SONG_CTL_BEND ? MIDI_BEND_MAX : 127;
    if (!(u > 0.0))
        return 0;
    return u >= hi ? hi : (int)std::lround(u);
}

/* Controller k's value as the engine holds it: in its range, NaN going
   to the General MIDI default. */
static double ctl_held(int k, double v)
{
    ss_ctl c;
    ss_ctl_init(&c);
    ss_ctl_set(&c, k, v, 0);
    return c.value[k];
}

static void ctl_track_init(midi_ctl_track *t, int channel)
{
    t->channel = channel;
    t->bend_range = ss_ctl_default(SONG_CTL_BEND_RANGE);
    for (int k = 0; k < SONG_CTL_COUNT; k++) {
        midi_ctl_line &l = t->line[k];
        l.sent = ctl_quantize(k, ctl_units(k, ss_ctl_default(k)));
        l.ramping = false;
        l.t0 = l.t1 = 0.0;
        l.u0 = l.u1 = l.sent;
        l.step = 1;
    }
}

/* Sends value q of controller k at ms. */
static void ctl_send(const midi_ctl_track *t, int k, int q, double ms, const std::vector<midi_tempo_seg> &map,
                     std::vector<midi_file_ev> &out)
{
    long long tick = ms_to_tick(map, ms);
    if (k == SONG_CTL_BEND)
        out.push_back(file_ev(tick, MIDI_ORDER_CONTROL, {0xe0 | t->channel, q & 0x7f, q >> 7}));
    else if (k == SONG_CTL_PRESSURE)
        out.push_back(file_ev(tick, MIDI_ORDER_CONTROL, {0xd0 | t->channel, q}));
    else
        out.push_back(file_ev(tick, MIDI_ORDER_CONTROL, {0xb0 | t->channel, ctl_cc(k), q}));
}

/* The ramp's value at ms, unrounded. */
static double line_at(const midi_ctl_line &l, double ms)
{
    if (!l.ramping || ms >= l.t1)
        return l.u1;
    if (ms <= l.t0)
        return l.u0;
    return l.u0 + (l.u1 - l.u0) * (ms - l.t0) / (l.t1 - l.t0);
}

/* Sends the series of controller k's ramp from the last value sent up to
   (not at) ms, or all of it to its target at its end when the ramp ends
   first. */
static void ctl_flush(midi_ctl_track *t, int k, double until, const std::vector<midi_tempo_seg> &map,
                      std::vector<midi_file_ev> &out)
{
    midi_ctl_line &l = t->line[k];
    if (!l.ramping)
        return;
    int target = ctl_quantize(k, l.u1);
    int dir = target > l.sent ? 1 : -1;
    while (l.sent != target) {
        int q = l.sent + dir * l.step;
        if (dir * (q - target) >= 0)
            break; /* the target goes out at the end */
        /* the moment the line reaches q */
        double span = l.u1 - l.u0;
        double ms = span != 0.0 ? l.t0 + (l.t1 - l.t0) * (q - l.u0) / span : l.t0;
        ms = std::clamp(ms, l.t0, l.t1);
        if (ms >= until)
            return;
        ctl_send(t, k, q, ms, map, out);
        l.sent = q;
    }
    if (l.t1 >= until)
        return;
    if (l.sent != target)
        ctl_send(t, k, target, l.t1, map, out);
    l.sent = target;
    l.ramping = false;
}

/* The longest tick of the tempo map between a and b ms. */
static double longest_tick_ms(const std::vector<midi_tempo_seg> &map, double a, double b)
{
    double longest = 0.0;
    for (size_t i = 0; i < map.size(); i++) {
        double end = i + 1 < map.size() ? map[i + 1].ms : b;
        if (end >= a && map[i].ms <= b)
            longest = std::max(longest, map[i].ms_per_tick);
    }
    return longest;
}

/* Controller event e (its kind in value, its target in amount, its ramp
   in len ms) at ms on track t. */
static void ctl_event(midi_ctl_track *t, const song_ev *e, double ms, const std::vector<midi_tempo_seg> &map,
                      std::vector<midi_file_ev> &out)
{
    int k = e->value;
    double v = ctl_held(k, e->amount);

    if (k == SONG_CTL_OTHER_CC) {
        /* a controller the synthesizer does not play, as the score set it */
        if (e->min >= 0 && e->min <= 127)
            out.push_back(file_ev(ms_to_tick(map, ms), MIDI_ORDER_CONTROL, {0xb0 | t->channel, e->min, ctl_quantize(k, v)}));
        return;
    }
    if (k == SONG_CTL_SOUND_OFF || k == SONG_CTL_NOTES_OFF || k == SONG_CTL_RESET) {
        if (k == SONG_CTL_RESET) {
            /* the controllers a reset sends home: their ramps stop there */
            for (int c : {SONG_CTL_EXPRESSION, SONG_CTL_PEDAL, SONG_CTL_BEND, SONG_CTL_MODULATION, SONG_CTL_PRESSURE}) {
                ctl_flush(t, c, ms, map, out);
                midi_ctl_line &l = t->line[c];
                l.ramping = false;
                l.u0 = l.u1 = ctl_units(c, ss_ctl_default(c));
                l.sent = ctl_quantize(c, l.u1);
            }
        }
        out.push_back(file_ev(ms_to_tick(map, ms), MIDI_ORDER_CONTROL, {0xb0 | t->channel, ctl_cc(k), 0}));
        return;
    }
    if (k == SONG_CTL_FINE_TUNE || k == SONG_CTL_COARSE_TUNE) {
        /* registered parameters 1 (cents, -100 to 100 over the 14 bits
           of the data) and 2 (semitones about 64); not ramped in a file */
        int msb, lsb;
        if (k == SONG_CTL_FINE_TUNE) {
            int d = std::clamp((int)std::lround(8192.0 + 8192.0 * v / 100.0), 0, 16383);
            msb = d >> 7;
            lsb = d & 0x7f;
        }
        else {
            msb = std::clamp((int)std::lround(64.0 + v), 0, 127);
            lsb = 0;
        }
        int rpn = k == SONG_CTL_FINE_TUNE ? MIDI_RPN_FINE_TUNE : MIDI_RPN_COARSE_TUNE;
        long long tick = ms_to_tick(map, ms);
        for (auto cc : {std::pair<int, int>{MIDI_CC_RPN_MSB, 0}, {MIDI_CC_RPN_LSB, rpn}, {MIDI_CC_DATA, msb}, {MIDI_CC_DATA_LSB, lsb}})
            out.push_back(file_ev(tick, MIDI_ORDER_CONTROL, {0xb0 | t->channel, cc.first, cc.second}));
        return;
    }

    if (k == SONG_CTL_BEND_RANGE) {
        /* the range is not ramped in a file: it goes out at once */
        int cents = (int)std::lround(v * 100.0);
        if (cents == (int)std::lround(t->bend_range * 100.0))
            return;
        t->bend_range = v;
        long long tick = ms_to_tick(map, ms);
        for (auto cc : {std::pair<int, int>{MIDI_CC_RPN_MSB, 0}, {MIDI_CC_RPN_LSB, 0}, {MIDI_CC_DATA, cents / 100}, {MIDI_CC_DATA_LSB, cents % 100}})
            out.push_back(file_ev(tick, MIDI_ORDER_CONTROL, {0xb0 | t->channel, cc.first, cc.second}));
        return;
    }

    ctl_flush(t, k, ms, map, out);
    midi_ctl_line &l = t->line[k];
    double from = line_at(l, ms);
    double to = ctl_units(k, v);
    double len = e->len > 0.0 && std::isfinite(e->len) ? e->len : 0.0;
    if (len <= 0.0) {
        /* a set always goes out, even of the value held */
        l.ramping = false;
        l.u0 = l.u1 = to;
        l.sent = ctl_quantize(k, to);
        ctl_send(t, k, l.sent, ms, map, out);
        return;
    }
    l.ramping = true;
    l.t0 = ms;
    l.t1 = ms + len;
    l.u0 = from;
    l.u1 = to;
    int step = 1;
    if (k == SONG_CTL_BEND) {
        double gap = MIDI_RAMP_GAP_MS - longest_tick_ms(map, l.t0, l.t1);
        double per_gap = std::fabs(to - from) * gap / len;
        step = per_gap >= MIDI_BEND_MAX_STEP ? MIDI_BEND_MAX_STEP : (per_gap >= 1.0 ? (int)per_gap : 1);
        /* and no step of the pitch over a cent at the range in force: a wide range's glide
           is heard as one */
        double cent = t->bend_range > 0.0 ? MIDI_BEND_CENTRE / (100.0 * t->bend_range) : MIDI_BEND_MAX_STEP;
        if (step > cent)
            step = cent >= 1.0 ? (int)cent : 1;
    }
    l.step = step;
}

/* The meter as a time-signature event can hold it: a numerator of 1 to
   255 over a power of two up to 256. */
static bool meter_fits(int num, int den)
{
    return num >= 1 && num <= 255 && den >= 1 && den <= 256 && (den & (den - 1)) == 0;
}

static int log2_of(int pow2)
{
    int n = 0;
    while ((1 << n) < pow2)
        n++;
    return n;
}

/* The tracks a file's header counts in 16 bits: the tempo track and
   the score's tracks. */
static constexpr size_t MIDI_FILE_MAX_TRACKS = 65535;

/* Builds the whole file from the converted song. left_out counts events
   that a MIDI file cannot hold (a channel beyond 16, a program or note
   beyond 127); notes counts the notes written; n_tracks the tracks of the
   file, the tempo track with them. Empty when they are more than a file
   holds. */
static std::vector<uint8_t> build_file(int *left_out, int *notes, size_t *n_tracks)
{
    std::vector<midi_tempo_seg> map = build_tempo_map();

    std::vector<midi_file_ev> conductor;
    for (const midi_tempo_seg &s : map)
        conductor.push_back(file_ev(s.tick, 0, {0xff, 0x51, 0x03, (s.uspq >> 16) & 0xff, (s.uspq >> 8) & 0xff, s.uspq & 0xff}));
    /* one meter a tick: of the start-up 4/4 and the score's meter at the
       start, the score's */
    for (const midi_meta_ev &m : midi_meta) {
        if (m.type != SONG_EV_METER || !meter_fits(m.num, m.den))
            continue;
        midi_file_ev t = file_ev(ms_to_tick(map, m.ms), 1, {0xff, 0x58, 0x04, m.num, log2_of(m.den), 24, 8});
        auto same = std::find_if(conductor.begin(), conductor.end(),
                                 [&](const midi_file_ev &c) { return c.order == 1 && c.tick == t.tick; });
        if (same != conductor.end())
            *same = t;
        else
            conductor.push_back(t);
    }

    std::map<int, std::vector<midi_file_ev>> tracks;
    std::map<int, midi_ctl_track> ctl_tracks;
    *left_out = 0;
    *notes = 0;
    long long end_tick = 0;

    for (int i = 0; i < n_midi_ev; i++) {
        const song_ev *e = &midi_song[i];
        long long tick = ms_to_tick(map, midi_ev_ms[i]);

        if (e->type == SONG_EV_END) {
            end_tick = std::max(end_tick, tick);
            continue;
        }
        if (e->type == SONG_EV_NOTE_OFF)
            continue; /* written with its note-on, just before it */

        if (e->type == SONG_EV_SS_CONTROL) {
            if (e->channel < 0 || e->channel > 15 || e->value < 0 || e->value >= SONG_CTL_COUNT) {
                (*left_out)++;
                continue;
            }
            auto it = ctl_tracks.find(e->trk_id);
            if (it == ctl_tracks.end()) {
                it = ctl_tracks.emplace(e->trk_id, midi_ctl_track{}).first;
                ctl_track_init(&it->second, e->channel);
            }
            else if (it->second.channel != e->channel) {
                /* a track that moves to another channel starts there
                   from what a receiver holds at first */
                ctl_track_init(&it->second, e->channel);
            }
            ctl_event(&it->second, e, midi_ev_ms[i], map, tracks[e->trk_id]);
            continue;
        }

        bool in_range = e->channel >= 0 && e->channel <= 15 && e->value >= 0 && e->value <= 127;
        if (e->type == SONG_EV_MIDI_PROGRAM) {
            if (!in_range) {
                (*left_out)++;
                continue;
            }
            std::vector<midi_file_ev> &t = tracks[e->trk_id];
            /* a preset's bank goes out before its program, as bank
               select MSB and LSB; the percussion channel takes its kit
               from the program alone */
            if (e->max == MIDI_PROGRAM_WITH_BANK && e->channel != MIDI_FILE_DRUM_CHANNEL && e->min >= 0 &&
                e->min <= SONG_SF2_MAX_BANK) {
                t.push_back(file_ev(tick, 0, {0xb0 | e->channel, MIDI_CC_BANK, e->min >> 7}));
                t.push_back(file_ev(tick, 0, {0xb0 | e->channel, MIDI_CC_BANK_LSB, e->min & 0x7f}));
            }
            t.push_back(file_ev(tick, 0, {0xc0 | e->channel, e->value}));
            continue;
        }

        /* a note-on; the conversion puts its note-off right after it */
        bool has_off = i + 1 < n_midi_ev && midi_song[i + 1].type == SONG_EV_NOTE_OFF;
        if (!in_range || !has_off) {
            (*left_out)++;
            continue;
        }
        /* A note too short for one tick still sounds for one, and its
           note-off never comes before its note-on. */
        long long off_tick = std::max(tick + 1, ms_to_tick(map, midi_ev_ms[i + 1]));
        int vel = std::clamp(e->vel, 1, 127);
        std::vector<midi_file_ev> &t = tracks[e->trk_id];
        t.push_back(file_ev(tick, 3, {0x90 | e->channel, e->value, vel}));
        t.push_back(file_ev(off_tick, 1, {0x80 | e->channel, e->value, MIDI_OFF_VELOCITY}));
        end_tick = std::max(end_tick, off_tick);
        (*notes)++;
    }

    /* the ramps still going out run to their ends */
    for (auto &c : ctl_tracks)
        for (int k = 0; k < SONG_CTL_COUNT; k++)
            ctl_flush(&c.second, k, INFINITY, map, tracks[c.first]);
    for (auto &c : ctl_tracks)
        for (const midi_file_ev &e : tracks[c.first])
            end_tick = std::max(end_tick, e.tick);

    *n_tracks = 1 + tracks.size();
    if (*n_tracks > MIDI_FILE_MAX_TRACKS)
        return {};
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    put_be(out, (uint32_t)*n_tracks, 2);
    put_be(out, MIDI_FILE_PPQ, 2);
    put_track(out, conductor, end_tick);
    for (auto &t : tracks)
        put_track(out, t.second, 0);
    return out;
}

int midi_file_write(const char *file)
{
    midi_song_convert_events();

    int left_out = 0, notes = 0;
    size_t n_tracks = 0;
    std::vector<uint8_t> bytes;
    try {
        bytes = build_file(&left_out, &notes, &n_tracks);
    }
    catch (const std::bad_alloc &) {
        kvor_nomem("MIDI file");
    }
    if (n_tracks > MIDI_FILE_MAX_TRACKS) {
        fprintf(stderr,
                "kvor: can't write MIDI file '%s': %zu tracks have notes or programs on a MIDI channel, "
                "and a MIDI file holds %zu besides its tempo track\n",
                file, n_tracks - 1, MIDI_FILE_MAX_TRACKS - 1);
        return KVOR_EXIT_WRITE;
    }

    if (left_out > 0)
        fprintf(stderr, "kvor: %d events that a MIDI file cannot hold (a channel beyond 16, a program or "
                        "note beyond 127) are left out\n",
                left_out);
    if (notes == 0 && settings.verbose > 0)
        fprintf(stderr, "kvor: the score has no notes that a MIDI file can hold; the file holds its tempo track "
                        "alone\n");

    FILE *f = fopen(file, "wb");
    if (f == nullptr) {
        fprintf(stderr, "kvor: can't create MIDI file '%s': %s\n", file, strerror(errno));
        return KVOR_EXIT_DRIVER;
    }
    /* only a plain file is removed after a failed write: a device (or
       whatever else the name leads to) is not ours to remove */
    struct stat st;
    bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);

    /* the first failure's reason: a full disk shows at the write, the
       flush or the close */
    errno = 0;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fflush(f) == 0;
    int err = errno;
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        if (err == 0)
            err = errno != 0 ? errno : EIO;
        fprintf(stderr, "kvor: can't write MIDI file '%s': %s\n", file, strerror(err));
        if (regular)
            remove(file);
        return KVOR_EXIT_WRITE;
    }
    return KVOR_EXIT_OK;
}
