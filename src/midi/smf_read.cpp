/*
 * Kvorane - reading MIDI files: a Standard MIDI File of format 0, 1 or 2
 * parsed into plain timed events per track and one tempo map. Every length
 * and count is checked against the bytes that are there; a damaged file
 * gives one message with the byte offset where the damage is found.
 */
#include "midi/midi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

/* The tempo of a file before its first tempo event: 120 quarter notes per
   minute. */
static constexpr int SMF_DEFAULT_USPQ = 500000;

namespace {
/* The reader's place in the bytes, and the first error met. */
struct smf_reader {
    const unsigned char *data;
    size_t n;
    size_t pos;
    std::string error;
};
} // namespace

static int fail(smf_reader *r, size_t at, const std::string &what)
{
    if (r->error.empty())
        r->error = "byte " + std::to_string(at) + ": " + what;
    return -1;
}

static uint32_t be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int be16(const unsigned char *p)
{
    return p[0] << 8 | p[1];
}

/* A variable-length number of at most four bytes (28 bits) before end.
   Returns 0 with *v, or -1 after the message (what: "delta time",
   "length"). */
static int read_vlq(smf_reader *r, size_t end, const char *what, uint32_t *v)
{
    size_t start = r->pos;
    uint32_t x = 0;
    for (int k = 0; k < 4; k++) {
        if (r->pos >= end)
            return fail(r, start, std::string("the track ends inside a ") + what);
        unsigned char b = r->data[r->pos++];
        x = x << 7 | (b & 0x7F);
        if ((b & 0x80) == 0) {
            *v = x;
            return 0;
        }
    }
    return fail(r, start, std::string("a ") + what + " longer than four bytes (it overflows 28 bits)");
}

/* The data bytes of a channel message by its status. */
static int channel_data_bytes(int status)
{
    int t = status & 0xF0;
    return t == 0xC0 || t == 0xD0 ? 1 : 2;
}

/* Whether a system exclusive message (the bytes after F0) resets the
   synthesizer: General MIDI 1 or 2 on, a GS reset, an XG system on. The
   device numbers may be any. */
static bool sysex_is_reset(const unsigned char *p, size_t len)
{
    auto is = [&](std::initializer_list<int> want, std::initializer_list<int> any) {
        if (len < want.size())
            return false;
        size_t k = 0;
        for (int w : want) {
            bool skip = std::find(any.begin(), any.end(), (int)k) != any.end();
            if (!skip && p[k] != w)
                return false;
            k++;
        }
        return true;
    };
    /* 7E dev 09 01 (GM on), 7E dev 09 03 (GM2 on) */
    if (is({0x7E, 0, 0x09, 0x01}, {1}) || is({0x7E, 0, 0x09, 0x03}, {1}))
        return true;
    /* 41 dev 42 12 40 00 7F 00 (GS reset) */
    if (is({0x41, 0, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00}, {1}))
        return true;
    /* 43 1n 4C 00 00 7E 00 (XG system on) */
    return len >= 7 && p[0] == 0x43 && (p[1] & 0xF0) == 0x10 && p[2] == 0x4C && p[3] == 0x00 && p[4] == 0x00 &&
           p[5] == 0x7E && p[6] == 0x00;
}

/* Reads the events of one track chunk, data from r->pos to end. Running
   status carries across meta and system exclusive events, as files in use
   rely on it. Events after the end of the track are left out. */
static int read_track(smf_reader *r, size_t end, smf_file *f, std::vector<smf_event> *out)
{
    long long tick = 0;
    int running = 0;
    while (r->pos < end) {
        uint32_t delta = 0;
        if (read_vlq(r, end, "delta time", &delta) < 0)
            return -1;
        tick += delta;
        if (r->pos >= end)
            return fail(r, r->pos, "the track ends after a delta time, before its event");
        size_t at = r->pos;
        smf_event e{tick, (uint32_t)at, 0, SMF_CHANNEL, 0, 0, 0};
        int b = r->data[r->pos];
        if (b < 0x80) {
            if (running == 0)
                return fail(r, at, "a data byte (running status) with no status before it");
            b = running;
        }
        else
            r->pos++;

        if (b < 0xF0) {
            running = b;
            int need = channel_data_bytes(b);
            if (end - r->pos < (size_t)need)
                return fail(r, at, "the track ends inside a channel message");
            for (int k = 0; k < need; k++)
                if (r->data[r->pos + (size_t)k] >= 0x80)
                    return fail(r, r->pos + (size_t)k, "a status byte where a channel message's data byte belongs");
            e.status = (uint8_t)b;
            e.d1 = r->data[r->pos];
            e.d2 = need > 1 ? r->data[r->pos + 1] : 0;
            r->pos += (size_t)need;
            out->push_back(e);
            continue;
        }

        if (b == 0xF0 || b == 0xF7) {
            uint32_t len = 0;
            if (read_vlq(r, end, "length", &len) < 0)
                return -1;
            if (len > end - r->pos)
                return fail(r, at, "a system exclusive message of " + std::to_string(len) + " bytes runs past the end of its track");
            if (b == 0xF0 && sysex_is_reset(r->data + r->pos, len)) {
                e.kind = SMF_RESET;
                out->push_back(e);
            }
            r->pos += len;
            continue;
        }

        if (b != 0xFF)
            return fail(r, at, "status byte " + std::to_string(b) + " is no event of a MIDI file");
        if (r->pos >= end)
            return fail(r, at, "the track ends inside a meta event");
        int type = r->data[r->pos++];
        uint32_t len = 0;
        if (read_vlq(r, end, "length", &len) < 0)
            return -1;
        if (len > end - r->pos)
            return fail(r, at, "a meta event of " + std::to_string(len) + " bytes runs past the end of its track");
        const unsigned char *p = r->data + r->pos;
        r->pos += len;
        switch (type) {
        case 0x2F:
            e.kind = SMF_END;
            out->push_back(e);
            /* what follows the end of the track is not played */
            r->pos = end;
            return 0;
        case 0x51:
            if (len < 3)
                return fail(r, at, "a tempo event shorter than three bytes");
            e.kind = SMF_TEMPO;
            e.value = p[0] << 16 | p[1] << 8 | p[2];
            if (e.value == 0)
                return fail(r, at, "a tempo of 0 microseconds per quarter note");
            out->push_back(e);
            break;
        case 0x58:
            if (len < 2)
                return fail(r, at, "a meter event shorter than two bytes");
            e.kind = SMF_METER;
            e.d1 = p[0];
            e.d2 = p[1];
            out->push_back(e);
            break;
        case 0x59:
            if (len < 2)
                return fail(r, at, "a key event shorter than two bytes");
            e.kind = SMF_KEY;
            e.d1 = p[0];
            e.d2 = p[1];
            out->push_back(e);
            break;
        case 0x03:
            e.kind = SMF_NAME;
            e.value = (int)f->texts.size();
            f->texts.emplace_back((const char *)p, (size_t)len);
            out->push_back(e);
            break;
        default:
            break; /* texts, markers, sequencer data: nothing to play */
        }
    }
    return 0;
}

/* The tempo map from every track's tempo events: in tick order, a later
   track's change after an earlier one's on the same tick, the last of one
   tick the one that holds. */
static void build_tempo(smf_file *f)
{
    f->tempo.clear();
    f->tempo.push_back({0, SMF_DEFAULT_USPQ, 0.0});
    if (f->division <= 0)
        return;
    struct change {
        long long tick;
        size_t track, index;
        int uspq;
    };
    std::vector<change> all;
    for (size_t t = 0; t < f->tracks.size(); t++)
        for (size_t k = 0; k < f->tracks[t].size(); k++)
            if (f->tracks[t][k].kind == SMF_TEMPO)
                all.push_back({f->tracks[t][k].tick, t, k, f->tracks[t][k].value});
    std::stable_sort(all.begin(), all.end(), [](const change &a, const change &b) { return a.tick < b.tick; });
    for (const change &c : all) {
        smf_tempo &last = f->tempo.back();
        if (c.tick == last.tick) {
            last.uspq = c.uspq;
            continue;
        }
        double ms = last.ms + (double)(c.tick - last.tick) * last.uspq / 1000.0 / f->division;
        f->tempo.push_back({c.tick, c.uspq, ms});
    }
}

double smf_tick_ms(const smf_file *f, long long tick)
{
    if (f->division <= 0) {
        double fps = f->smpte_fps == 29 ? 30000.0 / 1001.0 : (double)f->smpte_fps;
        double per_second = fps * f->smpte_ticks;
        return per_second > 0.0 ? (double)tick * 1000.0 / per_second : 0.0;
    }
    auto it = std::upper_bound(f->tempo.begin(), f->tempo.end(), tick,
                               [](long long t, const smf_tempo &s) { return t < s.tick; });
    const smf_tempo &s = it == f->tempo.begin() ? f->tempo.front() : *(it - 1);
    return s.ms + (double)(tick - s.tick) * s.uspq / 1000.0 / f->division;
}

int smf_parse(const unsigned char *data, size_t n, smf_file *f, std::string *error)
{
    *f = smf_file();
    smf_reader r{data, n, 0, {}};
    auto done = [&](int res) {
        if (res < 0)
            *error = r.error;
        return res;
    };
    if (n < 14 || memcmp(data, "MThd", 4) != 0)
        return done(fail(&r, 0, n < 4 || memcmp(data, "MThd", 4) != 0 ? "no MThd header: not a MIDI file" : "the file ends inside its header"));
    uint32_t hlen = be32(data + 4);
    if (hlen < 6)
        return done(fail(&r, 4, "a header of " + std::to_string(hlen) + " bytes (six are needed)"));
    if (hlen > n - 8)
        return done(fail(&r, 4, "a header of " + std::to_string(hlen) + " bytes runs past the end of the file"));
    f->format = be16(data + 8);
    int n_tracks = be16(data + 10);
    int division = be16(data + 12);
    if (f->format > 2)
        return done(fail(&r, 8, "format " + std::to_string(f->format) + " (0, 1 and 2 are MIDI files)"));
    if (n_tracks == 0)
        return done(fail(&r, 10, "the header names no track"));
    if (division & 0x8000) {
        int fps = -(int)(signed char)(division >> 8);
        if (fps != 24 && fps != 25 && fps != 29 && fps != 30)
            return done(fail(&r, 12, "an SMPTE division of " + std::to_string(fps) + " frames per second (24, 25, 29 or 30)"));
        if ((division & 0xFF) == 0)
            return done(fail(&r, 12, "an SMPTE division of 0 ticks per frame"));
        f->smpte_fps = fps;
        f->smpte_ticks = division & 0xFF;
    }
    else if (division == 0)
        return done(fail(&r, 12, "a division of 0 ticks per quarter note"));
    else
        f->division = division;

    r.pos = 8 + (size_t)hlen;
    while ((int)f->tracks.size() < n_tracks) {
        if (n - r.pos < 8)
            return done(fail(&r, r.pos, "the file ends after " + std::to_string(f->tracks.size()) + " of the " + std::to_string(n_tracks) + " tracks its header names"));
        uint32_t len = be32(data + r.pos + 4);
        bool track = memcmp(data + r.pos, "MTrk", 4) == 0;
        if (len > n - r.pos - 8)
            return done(fail(&r, r.pos + 4, std::string(track ? "a track" : "a chunk") + " of " + std::to_string(len) + " bytes runs past the end of the file (" + std::to_string(n - r.pos - 8) + " bytes are left)"));
        r.pos += 8;
        size_t end = r.pos + len;
        if (track) {
            f->tracks.emplace_back();
            if (read_track(&r, end, f, &f->tracks.back()) < 0)
                return done(-1);
        }
        /* other chunks are for other programs */
        r.pos = end;
    }

    build_tempo(f);
    /* the latest event must lie within the time a file may play */
    for (const std::vector<smf_event> &t : f->tracks)
        for (const smf_event &e : t)
            if (e.tick > f->last_tick) {
                f->last_tick = e.tick;
                if (smf_tick_ms(f, e.tick) > SMF_MAX_MS)
                    return done(fail(&r, e.offset, "an event more than 12 hours from the start (delta times that run away)"));
            }
    return 0;
}

bool smf_is_midi_file(const char *path)
{
    FILE *fp = fopen(path, "rb");
    if (fp == nullptr)
        return false;
    char magic[4];
    bool is = fread(magic, 1, 4, fp) == 4 && memcmp(magic, "MThd", 4) == 0;
    fclose(fp);
    return is;
}

int smf_read_file(const char *path, smf_file *f)
{
    FILE *fp = fopen(path, "rb");
    if (fp == nullptr) {
        fprintf(stderr, "kvor: %s: cannot open the MIDI file: %s\n", path, strerror(errno));
        return KVOR_EXIT_COMPILE;
    }
    std::vector<unsigned char> bytes;
    unsigned char buf[65536];
    size_t got;
    bool big = false;
    while ((got = fread(buf, 1, sizeof buf, fp)) > 0) {
        if (bytes.size() + got > SMF_MAX_BYTES) {
            big = true;
            break;
        }
        bytes.insert(bytes.end(), buf, buf + got);
    }
    bool bad = ferror(fp) != 0;
    fclose(fp);
    if (bad) {
        fprintf(stderr, "kvor: %s: cannot read the MIDI file\n", path);
        return KVOR_EXIT_COMPILE;
    }
    if (big) {
        fprintf(stderr, "kvor: %s: byte %zu: a MIDI file larger than %zu MiB is not read\n", path, SMF_MAX_BYTES,
                SMF_MAX_BYTES >> 20);
        return KVOR_EXIT_COMPILE;
    }
    std::string error;
    if (smf_parse(bytes.data(), bytes.size(), f, &error) < 0) {
        fprintf(stderr, "kvor: %s: %s\n", path, error.c_str());
        return KVOR_EXIT_COMPILE;
    }
    return 0;
}
