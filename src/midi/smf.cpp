/*
 * Kvorane - MIDI files: the song as a Standard MIDI File of format 1 for
 * notation programs and other synthesizers, a first track of tempo and
 * meter, then a track of programs and notes per score track with a channel.
 */
#include "midi/midi.h"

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
   tick (program changes, then note-offs, then note-ons, as the
   conversion orders them), and its bytes without the delta time. */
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
    for (const midi_meta_ev &m : midi_meta)
        if (m.type == SONG_EV_METER && meter_fits(m.num, m.den))
            conductor.push_back(file_ev(ms_to_tick(map, m.ms), 1,
                                        {0xff, 0x58, 0x04, m.num, log2_of(m.den), 24, 8}));

    std::map<int, std::vector<midi_file_ev>> tracks;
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

        bool in_range = e->channel >= 0 && e->channel <= 15 && e->value >= 0 && e->value <= 127;
        if (e->type == SONG_EV_MIDI_PROGRAM) {
            if (!in_range) {
                (*left_out)++;
                continue;
            }
            tracks[e->trk_id].push_back(file_ev(tick, 0, {0xc0 | e->channel, e->value}));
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
        t.push_back(file_ev(tick, 2, {0x90 | e->channel, e->value, vel}));
        t.push_back(file_ev(off_tick, 1, {0x80 | e->channel, e->value, MIDI_OFF_VELOCITY}));
        end_tick = std::max(end_tick, off_tick);
        (*notes)++;
    }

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
        fprintf(stderr, "kvor: no notes on a MIDI channel; give tracks one with { midi_channel N }\n");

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
