/*
 * Kvorane - importing MIDI files: a parsed file written as a score that a
 * musician can read and go on writing, and that plays as the file does.
 *
 * The tracks are those that playing makes: one per channel and preset,
 * in the order of their first notes, each with its SoundFont preset and
 * the channel's controllers. Time is counted in units of a whole note
 * fine enough for every tick of the file and for the written lengths down
 * to a 128th, triplets and quintuplets (D below), so that every position
 * is exact. Each onset, note end and controller moves to the coarsest
 * grid (quarters, eighths, ..., triplets) that keeps it within a
 * millisecond of the file's time, or stays on its tick; each tempo gets
 * the decimals that keep the frames where the render starts the tempos
 * on the file's times, however many there are. The bars follow
 * the file's meters; a note across a bar line is tied, a length that no
 * single written length gives is tied from two, and notes that do not
 * start and end together go to parallel voices of a group. A bar that
 * comes again is written once as a block.
 */
#include "midi/midi.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <string>
#include <vector>

/* How far a written time may lie from the file's, in ms: below the
   millisecond asked for, with room for the rounding to frames and for
   the tempos' (IMP_TEMPO_MS). */
static constexpr double IMP_ONSET_MS = 0.9;
/* How far the frame where the render starts a tempo may lie from the
   file's time of the change, in ms. */
static constexpr double IMP_TEMPO_MS = 0.05;
/* The most frames by which the render's start of a tempo may be unknown
   (a frame for each span of a whole number of frames). */
static constexpr double IMP_TEMPO_RANGE = 2.0;
/* The most decimals a written tempo gets. */
static constexpr int IMP_TEMPO_PLACES = 9;
/* The written lengths come in units of a whole note divided by this (a
   128th, a 192nd of triplets, an 80th of quintuplets). */
static constexpr int64_t IMP_WRITTEN_UNITS = 1920;
/* The units of a tick: a note ended where it starts lasts one. */
static constexpr int64_t IMP_TICK_PARTS = 4;
/* A bar of the same text as an earlier one is written as a block when it
   is at least this long. */
static constexpr size_t IMP_BLOCK_TEXT = 12;

namespace {
struct imp_note {
    int64_t start, end; /* in units, exact from the file, then quantized */
    int key, vel;
    int64_t wend = 0;       /* the end of its written length */
    bool tenuto = false;    /* sounds its whole written length, whatever the s */
    bool stretched = false; /* its length counted at the tempo of its start */
};

struct imp_dir {
    int64_t pos;
    int order; /* the file's order, for directives on one position */
    std::string text;
    bool exact = false; /* stays on its tick: a tempo, which all later times hang on */
};

struct imp_track {
    int channel = 0, preset = 0;
    std::vector<imp_note> notes;
    std::vector<imp_dir> dirs;
};

struct imp_channel {
    smf_gm_channel gm;
    int pedal = 0; /* down (1) or up (0) as last written */
    std::vector<int> tracks;
    int note[128]; /* index in the notes being read, -1 none */
    imp_channel()
    {
        std::fill(note, note + 128, -1);
    }
};

/* The time base: ticks per quarter note and the tempo map in them. */
struct imp_time {
    int division = 480;
    std::vector<smf_tempo> tempo; /* tick, uspq, ms */
    int64_t per_tick = 1;         /* units per tick */
    int64_t d = 1920;             /* units per whole note */
    std::vector<double> bpm;      /* each tempo as written, quarter notes a minute */
    std::vector<std::string> bpm_text;
};

/* A piece of a note inside one bar. */
struct imp_piece {
    int64_t start, end;
    int key, vel;
    bool cont;   /* tied from the bar before */
    bool tie;    /* tied into the next bar */
    bool tenuto; /* the note's last piece, marked to sound its length */
};

/* A chord of one voice: pieces that start and end together. */
struct imp_chord {
    int64_t start, end;
    std::vector<imp_piece> notes;
};

/* What the text written so far has set in the track. */
struct imp_state {
    int64_t length = -1; /* the current length, -1 unknown */
    int octave = 5;
    int vel = -1; /* the velocity of v or the dynamic, -1 none yet */
};

struct imp_writer {
    const imp_time *time;
    bool drums = false, flats = false;
    imp_state st;
    std::map<int64_t, std::string> lengths; /* the simple written lengths */
};
} // namespace

/* ---- Numbers and times ---------------------------------------------- */

/* A decimal number without an exponent, trailing zeros cut. */
static std::string decimal(double v, int places)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", places, v);
    std::string s = buf;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0')
            s.pop_back();
        if (s.back() == '.')
            s.pop_back();
    }
    if (s == "-0")
        s = "0";
    return s;
}

static double unit_ms(const imp_time &t, double units)
{
    double tick = units / (double)t.per_tick;
    auto it = std::upper_bound(t.tempo.begin(), t.tempo.end(), tick,
                               [](double v, const smf_tempo &s) { return v < (double)s.tick; });
    const smf_tempo &s = it == t.tempo.begin() ? t.tempo.front() : *(it - 1);
    return s.ms + (tick - (double)s.tick) * s.uspq / 1000.0 / t.division;
}

/* The coarsest grid point within IMP_ONSET_MS of the position, or the
   position itself. */
static int64_t quantized(const imp_time &t, int64_t pos)
{
    static const int grids[] = {1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 20, 40, 80};
    double ms = unit_ms(t, (double)pos);
    for (int g : grids) {
        int64_t step = t.d / g;
        int64_t q = (pos + step / 2) / step * step;
        if (q == pos || std::fabs(unit_ms(t, (double)q) - ms) <= IMP_ONSET_MS)
            return q;
    }
    return pos;
}

/* A note's length sounds at the tempo where the note starts: one that
   sounds across a change of tempo gets the length that lasts, at its
   start's tempo, as long as the file holds it. Returns whether it did. */
static bool stretch_to_tempo(const imp_time &t, imp_note *n)
{
    double s_tick = (double)n->start / (double)t.per_tick, e_tick = (double)n->end / (double)t.per_tick;
    auto it = std::upper_bound(t.tempo.begin(), t.tempo.end(), s_tick,
                               [](double v, const smf_tempo &x) { return v < (double)x.tick; });
    const smf_tempo &at = it == t.tempo.begin() ? t.tempo.front() : *(it - 1);
    bool changes = false;
    for (; it != t.tempo.end() && (double)it->tick < e_tick; ++it)
        changes = changes || it->uspq != at.uspq;
    if (!changes)
        return false;
    /* ms of a unit at the tempo the score gives there */
    double unit = 60000.0 / t.bpm[(size_t)(&at - t.tempo.data())] / t.division / (double)t.per_tick;
    double ms = unit_ms(t, (double)n->end) - unit_ms(t, (double)n->start);
    int64_t len = (int64_t)std::llround(ms / unit);
    n->end = n->start + (len > 0 ? len : 1);
    return true;
}

/* ---- Lengths ---------------------------------------------------------- */

static void simple_lengths(imp_writer *w)
{
    int64_t d = w->time->d;
    auto add = [&](int64_t units, const std::string &text) {
        if (units > 0 && !w->lengths.count(units))
            w->lengths[units] = text;
    };
    for (int pass = 0; pass < 4; pass++)
        for (int n = 1; n <= 128; n *= 2) {
            int64_t u = d / n;
            std::string s = std::to_string(n);
            if (pass == 0)
                add(u, s);
            else if (pass == 1 && u % 2 == 0)
                add(u / 2 * 3, s + ".");
            else if (pass == 2 && u % 3 == 0)
                add(u / 3 * 2, s + "/3");
            else if (pass == 3 && u % 5 == 0)
                add(u / 5 * 4, s + "/5");
        }
}

/* The written lengths that add up to units: one simple length, two tied,
   or one length counted in units. */
static std::vector<std::pair<int64_t, std::string>> length_pieces(const imp_writer *w, int64_t units)
{
    std::vector<std::pair<int64_t, std::string>> r;
    auto one = w->lengths.find(units);
    if (one != w->lengths.end()) {
        r.push_back(*one);
        return r;
    }
    for (auto it = w->lengths.rbegin(); it != w->lengths.rend(); ++it) {
        if (it->first >= units)
            continue;
        auto rest = w->lengths.find(units - it->first);
        if (rest != w->lengths.end()) {
            r.push_back(*it);
            r.push_back(*rest);
            return r;
        }
    }
    /* whole notes and a simple rest of one, for long notes */
    int64_t d = w->time->d;
    if (units > d) {
        int64_t wholes = units / d, left = units % d;
        auto rest = w->lengths.find(left);
        if (left == 0 || rest != w->lengths.end()) {
            r.push_back({wholes * d, "1*" + std::to_string(wholes)});
            if (left > 0)
                r.push_back(*rest);
            return r;
        }
    }
    int64_t g = std::gcd(units, d);
    std::string text = std::to_string(d / g);
    if (units / g != 1)
        text += "*" + std::to_string(units / g);
    r.push_back({units, text});
    return r;
}

/* ---- Notes ------------------------------------------------------------ */

static const char *const sharp_names[12] = {"c", "c#", "d", "d#", "e", "f", "f#", "g", "g#", "a", "a#", "b"};
static const char *const flat_names[12] = {"c", "d&", "d", "e&", "e", "f", "g&", "g", "a&", "a", "b&", "b"};

/* The pitch of key as written: a drum name, or a letter with its
   accidental and octave marks (an 'o' first when the octave is more than
   one away). */
static std::string pitch_text(imp_writer *w, int key, std::string *before)
{
    if (w->drums) {
        const char *name = smf_gm_drum_name(key);
        if (name != nullptr)
            return name;
    }
    int oct = key / 12;
    if (std::abs(oct - w->st.octave) > 1) {
        *before += "o " + std::to_string(oct) + " ";
        w->st.octave = oct;
    }
    const char *const *names = w->flats ? flat_names : sharp_names;
    std::string s = names[key % 12];
    if (oct > w->st.octave)
        s += "'";
    else if (oct < w->st.octave)
        s += ",";
    return s;
}

static std::string velocity_text(int vel)
{
    static const int dyn_vel[] = {16, 33, 49, 64, 80, 96, 112, 127};
    static const char *const dyn_name[] = {"ppp", "pp", "p", "mp", "mf", "f", "ff", "fff"};
    for (int k = 0; k < 8; k++)
        if (dyn_vel[k] == vel)
            return std::string("{ ") + dyn_name[k] + " }";
    return "v " + decimal(vel / 127.0, 4);
}

static void add_word(std::string *out, const std::string &w)
{
    if (!out->empty() && out->back() != ' ')
        *out += ' ';
    *out += w;
}

static void write_rest(imp_writer *w, int64_t units, std::string *out)
{
    if (units <= 0)
        return;
    for (const auto &p : length_pieces(w, units)) {
        add_word(out, "r" + p.second);
        w->st.length = p.first;
    }
}

static void write_chord(imp_writer *w, const imp_chord &c, std::string *out)
{
    /* the velocity of the new notes: the most common one for the track,
       the others each its own */
    std::map<int, int> count;
    for (const imp_piece &p : c.notes)
        if (!p.cont)
            count[p.vel]++;
    int vel = w->st.vel;
    if (!count.empty()) {
        auto best = std::max_element(count.begin(), count.end(),
                                     [](const auto &a, const auto &b) { return a.second < b.second; });
        if (!count.count(w->st.vel) || count[w->st.vel] < best->second)
            vel = best->first;
    }
    if (vel != w->st.vel && !count.empty()) {
        add_word(out, velocity_text(vel));
        w->st.vel = vel;
    }
    auto pieces = length_pieces(w, c.end - c.start);
    for (size_t k = 0; k < pieces.size(); k++) {
        bool group = c.notes.size() > 1;
        std::string text;
        if (group)
            text = "< ";
        for (size_t n = 0; n < c.notes.size(); n++) {
            const imp_piece &p = c.notes[n];
            if (n > 0)
                text += " ; ";
            std::string before;
            std::string note = pitch_text(w, p.key, &before);
            text += before + note;
            if (pieces[k].first != w->st.length) {
                text += pieces[k].second;
                w->st.length = pieces[k].first;
            }
            if (k + 1 == pieces.size() && p.tenuto)
                text += "--";
            if (k == 0 && !p.cont && p.vel != vel)
                text += "~" + decimal(p.vel / 127.0, 4);
            if (k + 1 < pieces.size() || p.tie)
                text += "~";
        }
        if (group)
            text += " >";
        add_word(out, text);
    }
}

/* ---- Bars ------------------------------------------------------------- */

namespace {
struct imp_bar {
    int64_t start, end;
    std::string meter; /* "M n/d" to write at its start, or empty */
    bool whole;        /* a bar line at its end */
};
} // namespace

/* One bar of a track: its voices and directives written as text. */
static std::string bar_text(imp_writer *w, const imp_bar &bar, std::vector<imp_piece> pieces,
                            const std::vector<const imp_dir *> &dirs)
{
    /* chords: pieces that start and end together, lowest key first */
    std::sort(pieces.begin(), pieces.end(), [](const imp_piece &a, const imp_piece &b) {
        if (a.start != b.start)
            return a.start < b.start;
        if (a.end != b.end)
            return a.end < b.end;
        return a.key < b.key;
    });
    std::vector<imp_chord> chords;
    for (const imp_piece &p : pieces) {
        if (chords.empty() || chords.back().start != p.start || chords.back().end != p.end)
            chords.push_back({p.start, p.end, {}});
        chords.back().notes.push_back(p);
    }
    /* voices: each chord in the first voice free at its start */
    std::vector<std::vector<imp_chord>> voices;
    std::sort(chords.begin(), chords.end(), [](const imp_chord &a, const imp_chord &b) {
        return a.start != b.start ? a.start < b.start : a.end > b.end;
    });
    for (const imp_chord &c : chords) {
        size_t v = 0;
        while (v < voices.size() && voices[v].back().end > c.start)
            v++;
        if (v == voices.size())
            voices.emplace_back();
        voices[v].push_back(c);
    }
    if (voices.empty())
        voices.emplace_back();
    /* a directive goes to the first voice that holds no note across it,
       or to a part of its own */
    std::vector<std::vector<const imp_dir *>> vdirs(voices.size() + 1);
    for (const imp_dir *d : dirs) {
        size_t v = 0;
        for (; v < voices.size(); v++) {
            bool across = false;
            for (const imp_chord &c : voices[v])
                across = across || (c.start < d->pos && d->pos < c.end);
            if (!across)
                break;
        }
        vdirs[v].push_back(d);
    }
    size_t parts = voices.size() + (vdirs[voices.size()].empty() ? 0 : 1);
    std::string out;
    if (!bar.meter.empty())
        add_word(&out, bar.meter);
    if (parts > 1)
        add_word(&out, "<");
    for (size_t v = 0; v < parts; v++) {
        if (v > 0)
            add_word(&out, ";");
        int64_t at = bar.start;
        size_t ci = 0, di = 0;
        const std::vector<imp_chord> none;
        const std::vector<imp_chord> &cs = v < voices.size() ? voices[v] : none;
        const std::vector<const imp_dir *> &ds = vdirs[v];
        while (ci < cs.size() || di < ds.size()) {
            if (di < ds.size() && (ci >= cs.size() || ds[di]->pos <= cs[ci].start)) {
                write_rest(w, ds[di]->pos - at, &out);
                at = std::max(at, ds[di]->pos);
                add_word(&out, ds[di]->text);
                di++;
            }
            else {
                write_rest(w, cs[ci].start - at, &out);
                write_chord(w, cs[ci], &out);
                at = cs[ci].end;
                ci++;
            }
        }
        if (v == 0)
            write_rest(w, bar.end - at, &out);
    }
    if (parts > 1)
        add_word(&out, ">");
    return out;
}

/* ---- The file's events ---------------------------------------------- */

namespace {
/* The reading of the file's channel messages into the tracks. */
struct imp_reader {
    const smf_file *f;
    const imp_time *time;
    std::vector<imp_track> *tracks;
    imp_channel ch[16];
    int order = 0;
};
} // namespace

static int64_t tick_units(const imp_time &t, long long tick)
{
    return (int64_t)tick * t.per_tick;
}

static void directive(imp_reader *r, const imp_channel &c, int64_t pos, const std::string &text)
{
    for (int trk : c.tracks)
        (*r->tracks)[(size_t)trk].dirs.push_back({pos, r->order++, text});
}

static void end_note(imp_reader *r, imp_channel *c, int key, int64_t pos, std::vector<std::pair<int, int>> *open)
{
    int n = c->note[key];
    if (n < 0)
        return;
    const std::pair<int, int> &at = (*open)[(size_t)n];
    (*r->tracks)[(size_t)at.first].notes[(size_t)at.second].end = pos;
    c->note[key] = -1;
}

/* The controllers that a reset of all controllers brings back, as
   directives. */
static void reset_directives(imp_reader *r, imp_channel *c, int64_t pos)
{
    directive(r, *c, pos, "{ expression 1 }");
    directive(r, *c, pos, "{ modulation 0 }");
    directive(r, *c, pos, "{ bend 0 }");
    directive(r, *c, pos, "{ pedal up }");
    c->pedal = 0;
}

static std::string fraction_directive(const char *word, double v)
{
    return std::string("{ ") + word + " " + decimal(v / 127.0, 4) + " }";
}

/* The directive that sets a controller to amount, in MIDI units; empty
   for the controls that no plain value sets. */
static std::string control_directive(int control, double amount)
{
    switch (control) {
    case SONG_CTL_VOLUME:
        return fraction_directive("track_volume", amount);
    case SONG_CTL_EXPRESSION:
        return fraction_directive("expression", amount);
    case SONG_CTL_PAN:
        return "{ pan " + decimal((amount - 64) / 64.0, 6) + " }";
    case SONG_CTL_MODULATION:
        return fraction_directive("modulation", amount);
    case SONG_CTL_PRESSURE:
        return fraction_directive("pressure", amount);
    case SONG_CTL_REVERB_SEND:
        return fraction_directive("reverb_send", amount);
    case SONG_CTL_CHORUS_SEND:
        return fraction_directive("chorus_send", amount);
    case SONG_CTL_BEND_RANGE:
        return "{ bend_range " + decimal(amount, 2) + " }";
    case SONG_CTL_FINE_TUNE:
        return "{ fine_tune " + decimal(amount, 6) + " }";
    case SONG_CTL_COARSE_TUNE:
        return "{ coarse_tune " + std::to_string((int)amount) + " }";
    default:
        return "";
    }
}

static void controller(imp_reader *r, imp_channel *c, int channel, int cc, int v, int64_t pos,
                       std::vector<std::pair<int, int>> *open)
{
    double value = 0;
    int set = smf_gm_controller(channel, &c->gm, cc, v, &value);
    if (set >= 0)
        directive(r, *c, pos, control_directive(set, value));
    switch (cc) {
    case 1:
        directive(r, *c, pos, control_directive(SONG_CTL_MODULATION, v));
        break;
    case 7:
        directive(r, *c, pos, control_directive(SONG_CTL_VOLUME, v));
        break;
    case 10:
        directive(r, *c, pos, control_directive(SONG_CTL_PAN, v));
        break;
    case 11:
        directive(r, *c, pos, control_directive(SONG_CTL_EXPRESSION, v));
        break;
    case 64:
        if ((v >= 64) != (c->pedal != 0)) {
            c->pedal = v >= 64;
            directive(r, *c, pos, c->pedal ? "{ pedal down }" : "{ pedal up }");
        }
        break;
    case 91:
        directive(r, *c, pos, control_directive(SONG_CTL_REVERB_SEND, v));
        break;
    case 93:
        directive(r, *c, pos, control_directive(SONG_CTL_CHORUS_SEND, v));
        break;
    case 120:
    case 123:
        for (int k = 0; k < 128; k++)
            end_note(r, c, k, pos, open);
        /* and the voices still sounding: cut, or released (the pedal
           holding them on) */
        directive(r, *c, pos, cc == 120 ? "{ sound_off }" : "{ notes_off }");
        break;
    case 121:
        reset_directives(r, c, pos);
        break;
    default:
        break;
    }
}

/* The tracks of the file as playing makes them: one per channel and
   preset, in the order of their first notes. */
static std::vector<imp_track> make_tracks(const std::vector<smf_timed> &all, const smf_bank_info *info)
{
    std::vector<std::pair<int, int>> made;
    smf_gm_tracks(all, info, &made);
    std::vector<imp_track> tracks(made.size());
    for (size_t t = 0; t < made.size(); t++) {
        tracks[t].channel = made[t].first;
        tracks[t].preset = made[t].second;
    }
    return tracks;
}

static void read_channels(imp_reader *r, const std::vector<smf_timed> &all, const smf_bank_info *info,
                          int64_t end)
{
    std::map<std::pair<int, int>, int> track_of;
    for (size_t t = 0; t < r->tracks->size(); t++) {
        const imp_track &tr = (*r->tracks)[t];
        track_of[{tr.channel, tr.preset}] = (int)t;
        r->ch[tr.channel].tracks.push_back((int)t);
    }
    for (int k = 0; k < 16; k++) {
        smf_gm_reset(k, &r->ch[k].gm);
        directive(r, r->ch[k], 0, control_directive(SONG_CTL_REVERB_SEND, SMF_START_REVERB));
    }
    std::vector<std::pair<int, int>> open; /* (track, note) of each note read */
    for (const smf_timed &m : all) {
        const smf_event *e = m.e;
        int64_t pos = tick_units(*r->time, e->tick);
        if (e->kind == SMF_RESET) {
            for (int k = 0; k < 16; k++) {
                imp_channel &c = r->ch[k];
                for (int key = 0; key < 128; key++)
                    end_note(r, &c, key, pos, &open);
                smf_gm_reset(k, &c.gm);
                reset_directives(r, &c, pos);
                for (const smf_control_value &v : smf_gm_system_reset)
                    directive(r, c, pos, control_directive(v.control, v.amount));
            }
            continue;
        }
        if (e->kind != SMF_CHANNEL)
            continue;
        int channel = e->status & 0x0F, type = e->status & 0xF0;
        imp_channel &c = r->ch[channel];
        switch (type) {
        case 0x80:
            end_note(r, &c, e->d1, pos, &open);
            break;
        case 0x90: {
            end_note(r, &c, e->d1, pos, &open);
            if (e->d2 == 0)
                break;
            int p = smf_gm_preset(channel, c.gm, info);
            auto it = p < 0 ? track_of.end() : track_of.find({channel, p});
            if (it == track_of.end())
                break;
            std::vector<imp_note> &notes = (*r->tracks)[(size_t)it->second].notes;
            notes.push_back({pos, end, e->d1, e->d2});
            c.note[e->d1] = (int)open.size();
            open.push_back({it->second, (int)notes.size() - 1});
            break;
        }
        case 0xB0:
            controller(r, &c, channel, e->d1, e->d2, pos, &open);
            break;
        case 0xC0:
            smf_gm_program_change(channel, &c.gm, e->d1);
            break;
        case 0xE0:
            directive(r, c, pos, "{ bend " + decimal(((e->d2 << 7 | e->d1) - 8192) / 8192.0, 13) + " }");
            break;
        case 0xD0:
            directive(r, c, pos, control_directive(SONG_CTL_PRESSURE, e->d1));
            break;
        default:
            break; /* key pressure: no directive of the score */
        }
    }
}

/* ---- Texts ------------------------------------------------------------ */

/* A text of the file fit for a comment: no control characters, no end
   of comment, no parenthesis (a comment inside a block ends it). */
static std::string comment_text(const std::string &s)
{
    std::string r;
    for (char ch : s) {
        unsigned char u = (unsigned char)ch;
        if (u < 0x20 || u == 0x7F || ch == '(' || ch == ')')
            r += ' ';
        else if (ch == '/' && !r.empty() && r.back() == '*')
            r += " /";
        else
            r += ch;
    }
    return r;
}

/* A quoted string of the score: in double quotes, or single ones when
   the text holds a double quote; false when it holds both or a
   character a string cannot hold. */
static bool quoted(const std::string &s, std::string *out)
{
    bool dq = s.find('"') != std::string::npos, sq = s.find('\'') != std::string::npos;
    if ((dq && sq) || s.find('\0') != std::string::npos)
        return false;
    char q = dq ? '\'' : '"';
    *out = q + s + q;
    return true;
}

static std::string key_name(int sharps, int minor)
{
    static const char *const major[15] = {"C flat", "G flat", "D flat", "A flat", "E flat", "B flat", "F", "C",
                                          "G", "D", "A", "E", "B", "F sharp", "C sharp"};
    static const char *const minors[15] = {"A flat", "E flat", "B flat", "F", "C", "G", "D", "A",
                                           "E", "B", "F sharp", "C sharp", "G sharp", "D sharp", "A sharp"};
    if (sharps < -7 || sharps > 7)
        return "";
    return std::string(minor ? minors[sharps + 7] : major[sharps + 7]) + (minor ? " minor" : " major");
}

/* ---- The score -------------------------------------------------------- */

/* The time base of the file: a tick division and a tempo map, with a
   division in SMPTE frames taken as quarter notes of one frame's second. */
static imp_time time_base(const smf_file *f)
{
    imp_time t;
    if (f->division > 0) {
        t.division = f->division;
        t.tempo = f->tempo;
    }
    else {
        int fps = f->smpte_fps == 29 ? 30 : f->smpte_fps;
        double real = f->smpte_fps == 29 ? 30000.0 / 1001.0 : (double)f->smpte_fps;
        int ticks = fps * f->smpte_ticks;
        t.division = ticks > 0 ? ticks : 480;
        int uspq = real > 0.0 && ticks > 0 ? (int)std::lround(1e6 * fps / real) : 500000;
        t.tempo = {{0, uspq, 0.0}};
    }
    if (t.tempo.empty() || t.tempo.front().tick != 0)
        t.tempo.insert(t.tempo.begin(), {0, 500000, 0.0});
    /* a quarter of a tick, for the shortest notes */
    int64_t whole = 4 * (int64_t)t.division;
    t.d = std::lcm(whole, IMP_WRITTEN_UNITS) * IMP_TICK_PARTS;
    t.per_tick = t.d / whole;
    return t;
}

/* The tempo of uspq with the fewest decimals that keep the song of
   length ms within a twentieth of a millisecond of the file's time. */
static std::string tempo_text(int uspq, double ms)
{
    double tempo = 60e6 / uspq;
    for (int places = 0; places < 6; places++) {
        double scale = std::pow(10.0, places);
        double r = std::round(tempo * scale) / scale;
        if (r > 0.0 && std::fabs(r - tempo) / tempo * ms <= 0.05)
            return "T " + decimal(r, places);
    }
    return "T " + decimal(tempo, 6);
}

/* The frames that whole notes last at the written tempo, as the render
   counts them: frames per whole note from the tempo read back from its
   text. */
static double tempo_frames(double wholes, const std::string &text, double rate)
{
    double bpm = std::strtod(text.c_str(), nullptr);
    return wholes * (rate * 60 / (bpm / 4));
}

/* The tempos as written, each chosen for the frame where the render
   starts the next. The render starts a tempo on the whole frame where
   the span of the one before ends and drops the fraction, so a tempo
   copied from the file drifts by up to a frame a change, which a dense
   tempo map (a written-out ritardando) adds up past a millisecond. Each
   tempo here is the one of the fewest decimals, and of those the nearest
   to the file's, whose span ends within IMP_TEMPO_MS of the file's time of
   the next change: the fraction lost at one change is made up at the
   next, and onsets between two changes, which lie between the errors of
   both ends, stay as close. A tempo whose file value already lands there
   is written as before. The frames are those of rate, the rate the score
   is to be played at.
   A span that lasts a whole number of frames to a hair may end a frame
   early in the render (the score's clock is a sum of lengths, rounded),
   so the frame where a tempo starts is known as a range, and a tempo is
   taken only when every frame of the range lands within the bound. */
static void written_tempos(imp_time *t, int64_t song_end, double rate)
{
    double tol = IMP_TEMPO_MS * rate / 1000.0;
    const double margin = 0.01; /* frames kept off the bounds */
    double song_ms = unit_ms(*t, (double)song_end) + 1000.0;
    double f_lo = 0.0, f_hi = 0.0; /* where the render starts the tempo */
    t->bpm.clear();
    t->bpm_text.clear();
    for (size_t k = 0; k < t->tempo.size(); k++) {
        const smf_tempo &s = t->tempo[k];
        double tempo = 60e6 / s.uspq;
        bool last = k + 1 == t->tempo.size();
        int64_t from = tick_units(*t, s.tick);
        int64_t to = last ? std::max(song_end, from) : tick_units(*t, t->tempo[k + 1].tick);
        double wholes = (double)(to - from) / (double)t->d;
        double want = unit_ms(*t, (double)to) * rate / 1000.0; /* the file's frame of the span's end */
        /* the frames of the span: its end within the bound from either
           end of the range, the whole frame it starts the next tempo on
           too */
        double lo = want - tol - f_lo + (last ? 0.0 : 1.0) + margin, hi = want + tol - f_hi - margin;
        std::string text;
        double step_lo = 0.0, step_hi = 0.0;
        if (to > from && hi > 0.0 && hi >= lo) {
            double b_lo = wholes * rate * 240 / hi;
            double b_hi = lo > 0.0 ? wholes * rate * 240 / lo : INFINITY;
            for (int places = 0; places <= IMP_TEMPO_PLACES && text.empty(); places++) {
                double scale = std::pow(10.0, places);
                double c_lo = std::ceil(b_lo * scale), c_hi = std::floor(b_hi * scale);
                if (c_lo > c_hi)
                    continue;
                /* the values of these decimals nearest to the file's first */
                double near = std::clamp(std::round(tempo * scale), c_lo, c_hi);
                for (int n = 0; n < 8 && text.empty(); n++) {
                    double c = near + (n % 2 == 0 ? n / 2 : -(n + 1) / 2);
                    if (c < c_lo || c > c_hi || c <= 0.0 || !(c / scale <= 1e8))
                        continue;
                    std::string v = decimal(c / scale, places);
                    double x = tempo_frames(wholes, v, rate);
                    double whole = std::round(x);
                    double a = std::floor(x), b = a;
                    /* the clock's rounding grows with the sums that make it */
                    if (std::fabs(x - whole) <= 1e-6 + 1e-10 * want) {
                        a = whole - 1.0;
                        b = whole;
                    }
                    /* a range that leaves the next tempo room */
                    bool ends = last || (f_lo + a >= want - tol && f_hi + b <= want + tol &&
                                         f_hi + b - (f_lo + a) <= IMP_TEMPO_RANGE);
                    if (ends && f_lo + x >= want - tol && f_hi + x <= want + tol) {
                        text = v;
                        step_lo = a;
                        step_hi = b;
                    }
                }
            }
        }
        if (text.empty()) {
            text = tempo_text(s.uspq, song_ms).substr(2);
            double x = tempo_frames(wholes, text, rate);
            step_lo = std::floor(x) - 1.0;
            step_hi = std::floor(x) + 1.0;
        }
        t->bpm.push_back(std::strtod(text.c_str(), nullptr));
        t->bpm_text.push_back("T " + text);
        f_lo += step_lo;
        f_hi += step_hi;
    }
}

/* The meters of the file as stretches of bars: a meter starts a bar
   where it stands, and its last bar may be short. */
namespace {
struct imp_seg {
    int64_t start, stop, len;
    int num, den;
};
} // namespace

static std::vector<imp_seg> make_segments(const smf_file *f, const imp_time &t, int64_t end)
{
    std::vector<std::pair<int64_t, std::pair<int, int>>> meters;
    for (const std::vector<smf_event> &tr : f->tracks)
        for (const smf_event &e : tr)
            if (e.kind == SMF_METER && e.d1 > 0 && e.d2 <= 7)
                meters.push_back({tick_units(t, e.tick), {e.d1, 1 << e.d2}});
    std::stable_sort(meters.begin(), meters.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<imp_seg> segs;
    segs.push_back({0, end, t.d, 4, 4});
    for (const auto &m : meters) {
        int64_t len = t.d / m.second.second * m.second.first;
        if (m.first >= end && !(m.first == 0 && end == 0))
            break;
        if (segs.back().num == m.second.first && segs.back().den == m.second.second)
            continue;
        if (m.first <= segs.back().start)
            segs.back() = {segs.back().start, end, len, m.second.first, m.second.second};
        else {
            segs.back().stop = m.first;
            segs.push_back({m.first, end, len, m.second.first, m.second.second});
        }
    }
    return segs;
}

/* The bar that holds pos: its stretch and its number there. */
static std::pair<size_t, int64_t> bar_at(const std::vector<imp_seg> &segs, int64_t pos)
{
    auto it = std::upper_bound(segs.begin(), segs.end(), pos, [](int64_t v, const imp_seg &s) { return v < s.start; });
    size_t s = it == segs.begin() ? 0 : (size_t)(it - segs.begin()) - 1;
    return {s, (pos - segs[s].start) / segs[s].len};
}

/* The spans a track is written in, up to its end: each bar where
   something starts, ends or is set, and the runs of bars between them,
   where nothing changes, as one span each. */
static std::vector<imp_bar> track_spans(const std::vector<imp_seg> &segs, const std::vector<int64_t> &points,
                                        int64_t tend, bool meters)
{
    std::vector<std::pair<size_t, int64_t>> marked;
    for (int64_t p : points)
        if (p < tend)
            marked.push_back(bar_at(segs, p));
    for (size_t s = 0; s < segs.size(); s++)
        if (segs[s].start < tend) {
            marked.push_back({s, 0});
            int64_t n = (segs[s].stop - segs[s].start + segs[s].len - 1) / segs[s].len;
            marked.push_back({s, n - 1 > 0 ? n - 1 : 0});
        }
    marked.push_back(bar_at(segs, tend > 0 ? tend - 1 : 0));
    std::sort(marked.begin(), marked.end());
    marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
    std::vector<imp_bar> spans;
    auto add = [&](size_t s, int64_t k0, int64_t k1) { /* bars k0 to k1 - 1 */
                                                       const imp_seg &g = segs[s];
                                                       int64_t a = g.start + k0 * g.len, b = std::min(g.start + k1 * g.len, g.stop);
                                                       if (a >= tend || a >= b)
                                                           return;
                                                       imp_bar bar{a, std::min(b, tend), "", b <= tend && b - a == (k1 - k0) * g.len};
                                                       if (meters && k0 == 0)
                                                           /* a slash before a 3 or a 5 would read as a tuplet */
                                                           bar.meter = "M " + std::to_string(g.num) + (g.den == 32 ? "/ " : "/") + std::to_string(g.den);
                                                       spans.push_back(bar);
    };
    for (size_t m = 0; m < marked.size(); m++) {
        add(marked[m].first, marked[m].second, marked[m].second + 1);
        if (m + 1 < marked.size() && marked[m + 1].first == marked[m].first && marked[m + 1].second > marked[m].second + 1)
            add(marked[m].first, marked[m].second + 1, marked[m + 1].second);
    }
    return spans;
}

/* The track's staccato: of the parts of a written length that notes
   commonly sound (all, 19/20, 9/10, 7/8, 4/5, 3/4, 1/2), the one that
   lets the most notes be written with one simple length that reaches no
   onset of the track after the sound ends, nor the bar line or the song's
   end. Each note gets its
   written end: by that staccato where it can, else its sounding end,
   marked tenuto when the staccato is not 1. Returns the staccato's text. */
static std::string choose_staccato(imp_track *tr, const std::vector<imp_seg> &segs, const imp_writer &w,
                                   int64_t song_end)
{
    static const int num[] = {1, 19, 9, 7, 4, 3, 1}, den[] = {1, 20, 10, 8, 5, 4, 2};
    static const char *const text[] = {"1", "0.95", "0.9", "0.875", "0.8", "0.75", "0.5"};
    std::vector<int64_t> onsets;
    for (const imp_note &n : tr->notes)
        onsets.push_back(n.start);
    std::sort(onsets.begin(), onsets.end());
    onsets.erase(std::unique(onsets.begin(), onsets.end()), onsets.end());
    /* the written end of n by staccato k, or -1 */
    auto written = [&](const imp_note &n, int k) -> int64_t {
        int64_t dur = n.end - n.start;
        if (n.stretched || dur * den[k] % num[k] != 0)
            return -1;
        int64_t len = dur * den[k] / num[k];
        if (!w.lengths.count(len))
            return -1;
        /* no onset between the sound's end and the written one */
        auto next = std::lower_bound(onsets.begin(), onsets.end(), n.end);
        if ((next != onsets.end() && n.start + len > *next) || n.start + len > song_end)
            return -1;
        std::pair<size_t, int64_t> bar = bar_at(segs, n.start);
        const imp_seg &g = segs[bar.first];
        int64_t bar_end = std::min(g.start + (bar.second + 1) * g.len, g.stop);
        if (n.start + len > bar_end && bar_end > n.start)
            return -1;
        return n.start + len;
    };
    int best = 0, best_count = -1;
    for (int k = 0; k < 7; k++) {
        int count = 0;
        for (const imp_note &n : tr->notes)
            count += written(n, k) >= 0;
        if (count > best_count) {
            best = k;
            best_count = count;
        }
    }
    for (imp_note &n : tr->notes) {
        int64_t e = written(n, best);
        n.wend = e >= 0 ? e : n.end;
        n.tenuto = e < 0 && best != 0;
    }
    return text[best];
}

int smf_import(const smf_file *f, const char *bank, const smf_bank_info *info, std::string *score,
               std::string *error)
{
    score->clear();
    std::string bank_text;
    if (!quoted(bank, &bank_text)) {
        *error = "the bank's name holds both kinds of quotes";
        return -1;
    }
    imp_time t = time_base(f);
    std::vector<smf_timed> all = smf_merged_events(f);
    std::vector<imp_track> tracks = make_tracks(all, info);
    int64_t file_end = quantized(t, tick_units(t, f->last_tick));
    written_tempos(&t, file_end, settings.ss_frequency > 0 ? (double)settings.ss_frequency : 44100.0);
    imp_reader rd;
    rd.f = f;
    rd.time = &t;
    rd.tracks = &tracks;
    read_channels(&rd, all, info, file_end);
    if (tracks.empty()) {
        tracks.emplace_back();
        tracks.back().channel = -1;
    }

    /* the song's tempo, keys and name go to the first track */
    imp_track &first = tracks.front();
    for (size_t k = 0; k < t.tempo.size(); k++)
        first.dirs.push_back({tick_units(t, t.tempo[k].tick), rd.order++, t.bpm_text[k], true});
    std::vector<std::pair<int64_t, int>> keys; /* position, sharps */
    for (const std::vector<smf_event> &tr : f->tracks)
        for (const smf_event &e : tr)
            if (e.kind == SMF_KEY) {
                std::string name = key_name((int8_t)e.d1, e.d2);
                if (name.empty())
                    continue;
                keys.push_back({tick_units(t, e.tick), (int8_t)e.d1});
                first.dirs.push_back({tick_units(t, e.tick), rd.order++, "/* key: " + name + " */"});
            }
    std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) { return a.first < b.first; });

    /* onsets, ends and directives on their grids */
    int64_t end = file_end;
    for (imp_track &tr : tracks) {
        std::vector<imp_note> kept;
        for (imp_note n : tr.notes) {
            int64_t s = quantized(t, n.start), e = quantized(t, n.end);
            if (n.end <= n.start) {
                /* a note ended where it starts (its key struck again)
                   still sounds its attack and release: the shortest
                   length */
                n.start = s;
                n.end = s + 1;
            }
            else if (e > s) {
                n.start = s;
                n.end = e;
            }
            kept.push_back(n);
        }
        /* a key struck again ends the note before, also on the grid */
        std::sort(kept.begin(), kept.end(), [](const imp_note &a, const imp_note &b) {
            return a.key != b.key ? a.key < b.key : a.start < b.start;
        });
        for (size_t k = 0; k + 1 < kept.size(); k++)
            if (kept[k].key == kept[k + 1].key && kept[k].end > kept[k + 1].start && kept[k + 1].start > kept[k].start)
                kept[k].end = kept[k + 1].start;
        tr.notes.clear();
        for (imp_note n : kept)
            if (n.end > n.start) {
                n.stretched = stretch_to_tempo(t, &n);
                tr.notes.push_back(n);
            }
        for (imp_dir &d : tr.dirs)
            if (!d.exact)
                d.pos = quantized(t, d.pos);
        std::stable_sort(tr.dirs.begin(), tr.dirs.end(), [](const imp_dir &a, const imp_dir &b) {
            return a.pos != b.pos ? a.pos < b.pos : a.order < b.order;
        });
        for (const imp_note &n : tr.notes)
            end = std::max(end, n.end);
        if (!tr.dirs.empty())
            end = std::max(end, tr.dirs.back().pos);
    }
    std::vector<imp_seg> segs = make_segments(f, t, end);

    std::string out = "/* Imported from a MIDI file by kvor --import */\n";
    for (const std::vector<smf_event> &tr : f->tracks) {
        auto name = std::find_if(tr.begin(), tr.end(), [](const smf_event &e) { return e.kind == SMF_NAME; });
        if (name != tr.end()) {
            std::string q;
            std::string title = comment_text(f->texts[(size_t)name->value]);
            if (quoted(title, &q))
                out += "{ song_info \"\" " + q + " }\n";
            break;
        }
    }

    for (size_t ti = 0; ti < tracks.size(); ti++) {
        imp_track &tr = tracks[ti];
        if (ti > 0)
            out += "\\\n";
        imp_writer w;
        w.time = &t;
        w.drums = tr.channel == SMF_DRUM_CHANNEL;
        simple_lengths(&w);
        int bank_no = tr.preset / 128, program = tr.preset % 128;
        if (tr.channel >= 0) {
            const char *gm = bank_no == SMF_DRUM_BANK ? smf_gm_kit_name(program) : smf_gm_program_name(program);
            out += "/* channel " + std::to_string(tr.channel + 1) + ": " + gm + " */\n";
            out += "{ sf2_preset " + bank_text + " " + std::to_string(bank_no) + " " + std::to_string(program) +
                   " } /* " + gm + " */\n";
        }
        std::string staccato = choose_staccato(&tr, segs, w, end);
        out += "s " + staccato;
        if (w.drums)
            out += " { drums }";
        out += "\n";

        /* the track's end: its last note or directive, the file's end for
           the first */
        int64_t tend = ti == 0 ? end : 0;
        for (const imp_note &n : tr.notes)
            tend = std::max(tend, n.wend);
        if (!tr.dirs.empty())
            tend = std::max(tend, tr.dirs.back().pos + 1);

        std::vector<int64_t> points;
        for (const imp_note &n : tr.notes) {
            points.push_back(n.start);
            points.push_back(n.wend);
        }
        for (const imp_dir &d : tr.dirs)
            points.push_back(d.pos);
        std::vector<imp_bar> bars = track_spans(segs, points, tend, ti == 0);

        /* the pieces of each span */
        std::vector<std::vector<imp_piece>> bar_pieces(bars.size());
        std::vector<std::vector<const imp_dir *>> bar_dirs(bars.size());
        auto bar_of = [&](int64_t pos) {
            auto it = std::upper_bound(bars.begin(), bars.end(), pos,
                                       [](int64_t v, const imp_bar &b) { return v < b.start; });
            return it == bars.begin() ? 0 : (size_t)(it - bars.begin()) - 1;
        };
        for (const imp_note &n : tr.notes)
            for (size_t b = bar_of(n.start); b < bars.size() && bars[b].start < n.wend; b++) {
                int64_t s = std::max(n.start, bars[b].start), e = std::min(n.wend, bars[b].end);
                if (e > s)
                    bar_pieces[b].push_back({s, e, n.key, n.vel, s > n.start, e < n.wend, e == n.wend && n.tenuto});
            }
        /* what is set at the start, the first meter and the velocity of
           the first note open the track, so that its first bar reads as
           the others */
        std::string opening;
        for (const imp_dir &d : tr.dirs)
            if (d.pos == 0)
                add_word(&opening, d.text);
            else
                bar_dirs[bar_of(d.pos)].push_back(&d);
        if (!bars.empty() && bars[0].start == 0 && !bars[0].meter.empty()) {
            add_word(&opening, bars[0].meter);
            bars[0].meter.clear();
        }
        if (!tr.notes.empty()) {
            const imp_note *first_note = &*std::min_element(tr.notes.begin(), tr.notes.end(), [](const imp_note &a, const imp_note &b) { return a.start < b.start; });
            w.st.vel = first_note->vel;
            add_word(&opening, velocity_text(w.st.vel));
        }
        if (!opening.empty())
            out += opening + "\n";

        /* the bars' texts, then the repeated ones as blocks */
        std::vector<std::string> texts;
        size_t key_at = 0;
        for (size_t b = 0; b < bars.size(); b++) {
            while (key_at < keys.size() && keys[key_at].first <= bars[b].start) {
                w.flats = keys[key_at].second < 0;
                key_at++;
            }
            /* each bar gives the length of its first note: a bar that
               comes again reads the same */
            w.st.length = -1;
            std::string text = bar_text(&w, bars[b], bar_pieces[b], bar_dirs[b]);
            if (bars[b].whole)
                text += " |";
            texts.push_back(text);
        }
        std::vector<std::pair<std::string, int>> units;
        for (const std::string &s : texts)
            if (!units.empty() && units.back().first == s)
                units.back().second++;
            else
                units.push_back({s, 1});
        std::map<std::string, int> seen;
        for (const auto &u : units)
            if (u.first.size() >= IMP_BLOCK_TEXT)
                seen[u.first]++;
        std::map<std::string, std::string> names;
        int n_blocks = 0;
        for (const auto &u : units) {
            std::string line;
            auto named = names.find(u.first);
            if (named != names.end())
                line = "$" + named->second;
            else if (seen.count(u.first) && seen[u.first] > 1) {
                std::string name = "t" + std::to_string(ti + 1) + "b" + std::to_string(++n_blocks);
                names[u.first] = name;
                out += "( " + u.first + " ) =" + name + "\n";
                line = "$" + name;
            }
            else
                line = u.first;
            if (u.second > 1)
                line = "( " + line + " ) * " + std::to_string(u.second);
            out += line + "\n";
        }
    }
    *score = out;
    return (int)tracks.size();
}
