/*
 * Kvorane tests - importing MIDI files as scores: files written as bytes
 * in the test and by kvor's own export of scores written here, imported,
 * compiled again and compared note for note (frame, key, velocity and
 * sounding length) with the file as it plays, and rendered side by side.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "fixtures.h"
#include "base/base.h"
#include "midi/midi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> bytes;

/* A note of the trace of a render: its first frame, key, velocity and
   sounding length in frames. */
struct traced_note {
    long long frame;
    int key;
    double vol;
    long long frames;
};

/* The notes of the frame events of a trace, in time and key order. */
std::vector<traced_note> traced_notes(const std::string &trace)
{
    std::vector<traced_note> notes;
    std::istringstream in(trace);
    std::string line;
    /* a frame event's line starts with its frame when it differs from
       the line before's */
    std::regex frame(R"(^FRM:\s+(\d+))");
    std::regex on(R"(NOTE---\s+TRK:\s*-?\d+\s+ID:\s*\d+\s+VAL:\s*(\d+)\s+NOTE:\s*(\d+).*VOL:\s*([\d.]+))");
    std::regex off(R"(NOTEOFF.*NOTE:\s*(\d+))");
    std::vector<std::pair<int, size_t>> index; /* note number, place in notes */
    std::smatch m;
    long long at = 0;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, frame))
            at = std::stoll(m[1]);
        if (std::regex_search(line, m, on)) {
            notes.push_back({at, std::stoi(m[1]), std::stod(m[3]), -1});
            index.push_back({std::stoi(m[2]), notes.size() - 1});
        }
        else if (std::regex_search(line, m, off)) {
            int n = std::stoi(m[1]);
            for (auto it = index.rbegin(); it != index.rend(); ++it)
                if (it->first == n) {
                    notes[it->second].frames = at - notes[it->second].frame;
                    break;
                }
        }
    }
    std::sort(notes.begin(), notes.end(), [](const traced_note &a, const traced_note &b) {
        return a.frame != b.frame ? a.frame < b.frame : (a.key != b.key ? a.key < b.key : a.frames < b.frames);
    });
    return notes;
}

struct SmfImport : testing::Test {
    std::string dir, bank;
    std::vector<std::string> env;
    void SetUp() override
    {
        dir = make_temp_dir();
        env = {"HOME=" + dir};
        /* a sine of 441 Hz at key 69 as the presets 0:0, 0:40 and the kit 128:0 */
        bank = write_temp_file(dir, "sine.sf2",
                               make_sine_sf2_bytes({{"Piano", 0, 0}, {"Violin", 0, 40}, {"Kit", 128, 0}}));
    }
    std::string put(const std::string &name, const bytes &b)
    {
        return write_temp_file(dir, name, bytes_t(b.begin(), b.end()));
    }
    /* The file imported: the score's text (the run must succeed). */
    std::string import(const std::string &mid, const std::string &kvs, std::vector<std::string> args = {})
    {
        args.insert(args.end(), {"--bank", bank, "--import", mid, "-o", kvs});
        run_result r = run_kvor(args, dir, env);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_text_file(kvs);
    }
    /* The notes of a render of song (a MIDI file or a score), with the
       options args; the compile must give no warning. */
    std::vector<traced_note> notes_of(const std::string &song, std::vector<std::string> args = {})
    {
        args.insert(args.end(), {"--bank", bank, "-T", song});
        run_result r = run_kvor(args, dir, env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        return traced_notes(r.out);
    }
    /* The file and its imported score play the same notes: each onset
       within 1 ms (44 frames), the same key and velocity, the same
       sounding length within 1 ms. */
    void expect_same_notes(const std::string &mid, const std::string &kvs, const std::vector<std::string> &args = {})
    {
        std::vector<traced_note> a = notes_of(mid, args), b = notes_of(kvs, args);
        ASSERT_EQ(a.size(), b.size()) << read_text_file(kvs);
        ASSERT_FALSE(a.empty());
        for (size_t k = 0; k < a.size(); k++) {
            SCOPED_TRACE("note " + std::to_string(k));
            EXPECT_NEAR((double)a[k].frame, (double)b[k].frame, 44.0) << read_text_file(kvs);
            EXPECT_EQ(a[k].key, b[k].key);
            EXPECT_NEAR(a[k].vol, b[k].vol, 0.0015);
            EXPECT_NEAR((double)a[k].frames, (double)b[k].frames, 44.0);
        }
    }
};

/* Scores exported as MIDI files and imported again give the same notes. */
TEST_F(SmfImport, AnExportedScoreImportedAgainPlaysTheSameNotes)
{
    struct rcase {
        const char *what;
        const char *score;
    };
    const std::vector<rcase> cases = {
        {"a melody with rests and staccato", "T 100 M 4/4 s 0.8 z4 c d e f | g2 r4 e8 d | c1 |"},
        {"notes sounding seven eighths and nine tenths of their lengths",
         "M 4/4 s 0.875 z4 c d8 e f4. g8 | s 0.9 z4 a b c'2 |"},
        {"chords and parallel lines",
         "T 90 M 3/4 s 1 < z4 c e g ; z2 c, ; z4 g, > < c ; e ; g > | < z2. e ; c ; z4 g a b > |"},
        {"ties across the bar, dotted notes", "M 4/4 s 1 z4 c d e f~ | f2 g4. a8 | b1~ | b2 r2 |"},
        {"triplets and quintuplets", "T 72 M 2/4 s 1 z8/3 c d e f g a | z8/5 c d e f g z4 r |"},
        {"dynamics and own volumes", "M 4/4 s 1 { p } z4 c d { ff } e c4~0.5 | { mf } < c ; e~0.3 ; g > r2. |"},
        {"a tempo and a meter that change", "T 120 M 4/4 s 1 z4 c d e f | T 60 M 3/4 g a b | T 150 c'2. |"},
        {"controllers, pedal and bends",
         "M 4/4 s 1 { track_volume 0.6 } { pan -0.5 } z4 c { pedal down } d e { pedal up } f | { bend 0.5 } "
         "g { expression 0.4 } a { bend -0.25 } b { modulation 0.3 } c' | { reverb_send 0.7 } { chorus_send 0.2 } c1 |"},
        {"two instruments and drums",
         "M 4/4 { midi_program 40 } s 1 z4 c d e f | \\ { midi_channel 10 } s 1 { drums } z8 bd hh sn hh bd bd sn oh |"},
        {"repeated bars", "M 4/4 s 1 ( z8 c e g e c e g e | ) * 4 z1 d | ( z8 c e g e c e g e | ) * 2"},
    };
    for (size_t k = 0; k < cases.size(); k++) {
        const rcase &c = cases[k];
        SCOPED_TRACE(c.what);
        std::string base = dir + "/r" + std::to_string(k);
        ASSERT_TRUE(write_file(base + ".kvs", std::string("{ sf2_preset \"sine.sf2\" 0 0 } ") + c.score));
        run_result x = run_kvor({"-M", "-o", base + ".mid", base + ".kvs"}, dir, env);
        ASSERT_EQ(x.status, 0) << x.err;
        import(base + ".mid", base + "-in.kvs");
        expect_same_notes(base + ".mid", base + "-in.kvs");
    }
}

TEST_F(SmfImport, HandWrittenFilesKeepEveryOnsetWithinAMillisecond)
{
    struct hcase {
        const char *what;
        int division;
        bytes events;
        std::vector<const char *> written; /* in the score */
    };
    const std::vector<hcase> cases = {
        /* at 960 ticks a quarter a tick is half a millisecond */
        {"an onset half a millisecond late goes to the beat", 960, {0x00, 0x90, 60, 80, 0x87, 0x40, 0x80, 60, 0, 0x01, 0x90, 62, 80, 0x87, 0x40, 0x80, 62, 0}, {"c4 d", "{ mf }"}},
        {"one three milliseconds late stays on its tick", 960, {0x00, 0x90, 60, 80, 0x87, 0x40, 0x80, 60, 0, 0x06, 0x90, 62, 80, 0x87, 0x40, 0x80, 62, 0}, {}},
        {"a key struck again while it sounds, and on its own onset", 480, {0x00, 0x90, 60, 100, 0x00, 0x90, 60, 70, 0x83, 0x60, 0x90, 60, 90, 0x81, 0x70, 0x80, 60, 0}, {}},
        {"a note never ended sounds to the end of the file", 480, {0x00, 0x90, 64, 64, 0x87, 0x40, 0xFF, 0x01, 0x01, 'x'}, {"{ mp }"}},
        {"a flat key spells with flats, a meter of 6/8", 480, {0x00, 0xFF, 0x59, 0x02, 0xFD, 0x00, 0x00, 0xFF, 0x58, 0x04, 6, 3, 24, 8, 0x00, 0x90, 70, 100, 0x81, 0x70, 0x80, 70, 0, 0x00, 0x90, 63, 100, 0x81, 0x70, 0x80, 63, 0}, {"key: E flat major", "M 6/8", "b&", "e&"}},
        /* 25 frames of 40 ticks a second */
        {"a meter of 3/32 and an SMPTE division", 0xE728, {0x00, 0xFF, 0x58, 0x04, 3, 5, 24, 8, 0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0}, {"M 3/ 32"}},
        {"controllers and a bend range by its RPN", 480, {0x00, 0xB0, 7, 90, 0x00, 0xB0, 10, 0, 0x00, 0xB0, 101, 0, 0x00, 0xB0, 100, 0, 0x00, 0xB0, 6, 12, 0x00, 0xE0, 0x00, 0x60, 0x00, 0x90, 69, 100, 0x83, 0x60, 0xB0, 64, 127, 0x83, 0x60, 0x80, 69, 0, 0x83, 0x60, 0xB0, 64, 0}, {"{ track_volume 0.7087 }", "{ pan -1 }", "{ bend_range 12 }", "{ bend 0.5 }", "{ pedal down }", "{ pedal up }"}},
        /* RPN 1 of 8192 + 4096 (+50 cents), RPN 2 of 64 - 12, pressure 64,
           then all notes off and all sound off */
        {"the tunings by their RPNs, pressure and the channel actions", 480, {0x00, 0xB0, 101, 0, 0x00, 0xB0, 100, 1, 0x00, 0xB0, 6, 96, 0x00, 0xB0, 38, 0, 0x00, 0xB0, 100, 2, 0x00, 0xB0, 6, 52, 0x00, 0xD0, 64, 0x00, 0x90, 69, 100, 0x83, 0x60, 0x80, 69, 0, 0x00, 0xB0, 123, 0, 0x83, 0x60, 0xB0, 120, 0}, {"{ fine_tune 50 }", "{ coarse_tune -12 }", "{ pressure 0.5039 }", "{ notes_off }", "{ sound_off }"}},
        {"a program change starts another track", 480, {0x00, 0xC0, 40, 0x00, 0x90, 69, 100, 0x83, 0x60, 0x80, 69, 0, 0x00, 0xC0, 0, 0x00, 0x90, 69, 100, 0x83, 0x60, 0x80, 69, 0}, {"{ sf2_preset \"", " 0 40 } /* Violin */", " 0 0 } /* Acoustic Grand Piano */", "\\"}},
        {"a note held across a change of tempo lasts as the file holds it", 480, {0x00, 0x90, 69, 100, 0x83, 0x60, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x83, 0x60, 0x80, 69, 0, 0x00, 0x90, 71, 100, 0x83, 0x60, 0x80, 71, 0}, {"T 60"}},
        {"the drum channel by its names", 480, {0x00, 0x99, 36, 100, 0x00, 0x99, 42, 100, 0x81, 0x70, 0x89, 36, 0, 0x00, 0x89, 42, 0}, {"{ drums }", "128 0 } /* Standard Kit */", "< bd8 ; hh >"}},
    };
    for (size_t k = 0; k < cases.size(); k++) {
        const hcase &c = cases[k];
        SCOPED_TRACE(c.what);
        std::string mid = put("h" + std::to_string(k) + ".mid", make_smf(0, c.division, {c.events}));
        std::string text = import(mid, dir + "/h" + std::to_string(k) + ".kvs");
        for (const char *w : c.written)
            EXPECT_NE(text.find(w), std::string::npos) << w << "\n"
                                                       << text;
        expect_same_notes(mid, dir + "/h" + std::to_string(k) + ".kvs");
    }
}

TEST_F(SmfImport, TheImportedScoreSoundsAsTheFilePlays)
{
    /* two channels, a chord held by the pedal, a bend, volume and pan
       moving, a note struck again */
    bytes a = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xB0, 7, 100, 0x00, 0x90, 69, 100, 0x00, 0x90, 57,
               80, 0x83, 0x60, 0xB0, 64, 127, 0x00, 0x80, 69, 0, 0x00, 0x80, 57, 0, 0x87, 0x40, 0xB0, 64, 0, 0x00,
               0xE0, 0x00, 0x50, 0x00, 0x90, 69, 110, 0x83, 0x60, 0xB0, 7, 60, 0x83, 0x60, 0x80, 69, 0};
    bytes b = {0x81, 0x70, 0x91, 81, 70, 0x00, 0xB1, 10, 20, 0x83, 0x60, 0x91, 81, 90, 0x83, 0x60, 0x81, 81, 0,
               0x00, 0xB1, 11, 50, 0x00, 0x91, 76, 60, 0x8F, 0x00, 0x81, 76, 0};
    std::string mid = put("s.mid", make_smf(1, 480, {a, b}));
    std::string kvs = dir + "/s.kvs";
    import(mid, kvs);
    expect_same_notes(mid, kvs);
    std::string wa = dir + "/a.wav", wb = dir + "/b.wav";
    ASSERT_EQ(run_kvor({"--bank", bank, "-d", "wav", "-o", wa, mid}, dir, env).status, 0);
    ASSERT_EQ(run_kvor({"--bank", bank, "-d", "wav", "-o", wb, kvs}, dir, env).status, 0);
    std::vector<double> la = wav_tenth_levels(wa), lb = wav_tenth_levels(wb);
    ASSERT_EQ(la.size(), lb.size());
    ASSERT_GT(la.size(), 20u);
    for (size_t k = 0; k < la.size(); k++) {
        SCOPED_TRACE("tenth " + std::to_string(k));
        if (la[k] > -70.0 || lb[k] > -70.0) {
            EXPECT_NEAR(la[k], lb[k], 0.5);
        }
    }
}

/* A track of events at their ticks: the deltas written from them. */
bytes timed_track(std::vector<std::pair<long long, bytes>> events)
{
    std::stable_sort(events.begin(), events.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    bytes out;
    long long at = 0;
    for (const auto &e : events) {
        bytes_t d = smf_vlq((uint32_t)(e.first - at));
        out.insert(out.end(), d.begin(), d.end());
        out.insert(out.end(), e.second.begin(), e.second.end());
        at = e.first;
    }
    return out;
}

/* Files whose tempo changes many times, notes at odd ticks between the
   changes, some held across them: every onset of the imported score lands
   within a millisecond of the file's exact time, however many changes
   come before it, and the written tempos stay short. */
TEST_F(SmfImport, DenseTempoMapsKeepEveryOnsetWithinAMillisecond)
{
    struct dcase {
        const char *what;
        int changes;     /* tempo events */
        long long every; /* ticks between them */
        long long notes; /* ticks between onsets */
        double (*bpm)(int k, int changes);
        int rate;                          /* of the import and the render, 0 the default */
        std::vector<const char *> written; /* tempos as the file says them */
    };
    /* the tempo of the file's k-th change of n, quarter notes a minute */
    auto rit_accel = [](int k, int n) {
        return k < n / 2 ? 120.0 - 60.0 * k / (n / 2) : 60.0 + 80.0 * (k - n / 2) / (n / 2);
    };
    auto wavering = [](int k, int) { return 96.0 + ((k * 7919) % 13 - 6) * 0.37; };
    auto climbing = [](int k, int) { return 60.0 + (k % 700) / 10.0; };
    auto three = [](int k, int) { return k == 0 ? 120.0 : k == 1 ? 60.0
                                                                 : 150.0; };
    const std::vector<dcase> cases = {
        {"a ritardando from 120 to 60 and an accelerando to 140 in 200 steps", 200, 59, 97, rit_accel, 0, {}},
        {"a tempo that wavers around 96 at every sixteenth", 160, 120, 83, wavering, 0, {}},
        /* many spans of a whole number of frames, which the render may
           end a frame early */
        {"5000 steps of 7 ticks rendered at 48 kHz", 5000, 7, 61, climbing, 48000, {}},
        {"three plain tempos keep their values", 3, 1920, 480, three, 0, {"T 120", "T 60", "T 150"}},
    };
    const int division = 480;
    for (size_t c = 0; c < cases.size(); c++) {
        const dcase &d = cases[c];
        SCOPED_TRACE(d.what);
        std::vector<std::pair<long long, bytes>> ev;
        std::vector<std::pair<long long, int>> map; /* tick, microseconds a quarter */
        for (int k = 0; k < d.changes; k++) {
            int uspq = (int)std::lround(60e6 / d.bpm(k, d.changes));
            map.push_back({k * d.every, uspq});
            ev.push_back({k * d.every, {0xFF, 0x51, 0x03, (uint8_t)(uspq >> 16), (uint8_t)(uspq >> 8), (uint8_t)uspq}});
        }
        long long last = d.changes * d.every;
        int n = 0;
        std::vector<long long> onsets;
        for (long long at = 13; at < last; at += d.notes, n++) {
            /* every third note held across two or three changes */
            long long len = n % 3 == 0 ? 2 * d.every + 31 : d.notes / 2 + 1;
            int key = 48 + (n * 5) % 36;
            ev.push_back({at, {0x90, (uint8_t)key, 90}});
            ev.push_back({at + len, {0x80, (uint8_t)key, 0}});
            onsets.push_back(at);
        }
        double rate = d.rate > 0 ? d.rate / 1000.0 : 44.1; /* frames a ms */
        std::vector<std::string> args;
        if (d.rate > 0)
            args = {"-r", std::to_string(d.rate)};
        /* the exact frames of the onsets */
        auto exact_frame = [&](long long tick) {
            double ms = 0;
            for (size_t k = 0; k < map.size() && map[k].first < tick; k++) {
                long long to = k + 1 < map.size() ? std::min(tick, map[k + 1].first) : tick;
                ms += (double)(to - map[k].first) * map[k].second / 1000.0 / division;
            }
            return ms * rate;
        };
        std::string mid = put("dense" + std::to_string(c) + ".mid", make_smf(0, division, {timed_track(ev)}));
        std::string kvs = dir + "/dense" + std::to_string(c) + ".kvs";
        std::string text = import(mid, kvs, args);
        std::vector<traced_note> got = notes_of(kvs, args);
        ASSERT_EQ(got.size(), onsets.size()) << text;
        double worst = 0;
        for (size_t k = 0; k < got.size(); k++) {
            SCOPED_TRACE("note " + std::to_string(k));
            double off = std::fabs((double)got[k].frame - exact_frame(onsets[k]));
            worst = std::max(worst, off);
            EXPECT_LT(off, rate) << text;
        }
        std::printf("[          ] %s: the worst onset %.3f ms off the file's\n", d.what, worst / rate);
        /* a tempo written with at most three decimals */
        std::regex tempo(R"(\bT ([0-9.]+))");
        int tempos = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), tempo), e; it != e; ++it, tempos++) {
            std::string v = (*it)[1];
            size_t dot = v.find('.');
            EXPECT_TRUE(dot == std::string::npos || v.size() - dot - 1 <= 3) << v;
        }
        EXPECT_EQ(tempos, d.changes) << text;
        for (const char *w : d.written)
            EXPECT_NE(text.find(std::string(w) + " "), std::string::npos) << w << "\n"
                                                                          << text;
        /* and the notes as the file plays them, lengths too */
        expect_same_notes(mid, kvs, args);
    }
}

/* The sign changes of the first channel of a 16-bit WAV file between two
   times in seconds: twice the frequency of a sine, per second. */
double crossings_per_second(const std::string &path, double from, double to)
{
    wav_file w = read_wav(path);
    if (!w.ok || w.bits != 16 || w.channels < 1)
        return -1;
    size_t frames = w.data.size() / 2 / (size_t)w.channels;
    size_t a = (size_t)(from * w.rate), b = std::min(frames, (size_t)(to * w.rate));
    auto at = [&](size_t f) {
        size_t k = f * (size_t)w.channels;
        return (int16_t)(w.data[2 * k] | w.data[2 * k + 1] << 8);
    };
    int n = 0;
    for (size_t f = a + 1; f < b; f++)
        n += (at(f - 1) < 0) != (at(f) < 0);
    return b > a ? n / ((double)(b - a) / w.rate) : -1;
}

/* A GS reset brings the tunings back to none, in the imported score as
   when the file plays: the note after it sounds at its own pitch. */
TEST_F(SmfImport, ASystemResetBringsTheTuningsBackInTheScoreToo)
{
    /* an octave up by RPN 2 and 50 cents by RPN 1, a note, the reset, and
       the same key again for a second */
    bytes ev = {0x00, 0xB0, 101, 0, 0x00, 0xB0, 100, 2, 0x00, 0xB0, 6, 76, 0x00, 0xB0, 100, 1, 0x00, 0xB0, 6, 96,
                0x00, 0x90, 69, 100, 0x83, 0x60, 0x80, 69, 0,
                0x00, 0xF0, 0x0A, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7,
                0x00, 0x90, 69, 100, 0x87, 0x40, 0x80, 69, 0};
    std::string mid = put("reset.mid", make_smf(0, 480, {ev}));
    std::string kvs = dir + "/reset.kvs";
    std::string text = import(mid, kvs);
    std::string wa = dir + "/file.wav", wb = dir + "/score.wav";
    ASSERT_EQ(run_kvor({"--bank", bank, "-d", "wav", "-o", wa, mid}, dir, env).status, 0);
    ASSERT_EQ(run_kvor({"--bank", bank, "-d", "wav", "-o", wb, kvs}, dir, env).status, 0);
    /* the tuned note, then the one after the reset at 440 Hz */
    double tuned = crossings_per_second(wa, 0.1, 0.4), file = crossings_per_second(wa, 0.7, 1.3);
    double score = crossings_per_second(wb, 0.7, 1.3);
    EXPECT_NEAR(tuned, 2 * 440.0 * std::pow(2.0, 12.5 / 12), 40.0);
    EXPECT_NEAR(file, 880.0, 10.0);
    EXPECT_NEAR(score, file, 10.0) << text;
}

TEST_F(SmfImport, RepeatedBarsAreWrittenOnceAsBlocks)
{
    std::string base = dir + "/rep";
    ASSERT_TRUE(write_file(base + ".kvs", "{ sf2_preset \"sine.sf2\" 0 0 } M 4/4 s 1 ( z8 c e g e c e g e | ) * 3 "
                                          "z1 d | z8 c e g e c e g e | ( z16 c d e f ) * 4 |"));
    ASSERT_EQ(run_kvor({"-M", "-o", base + ".mid", base + ".kvs"}, dir, env).status, 0);
    std::string text = import(base + ".mid", base + "-in.kvs");
    /* the three bars in a row as a repetition, the fifth as the block */
    EXPECT_NE(text.find(") =t1b1"), std::string::npos) << text;
    EXPECT_NE(text.find("( $t1b1 ) * 3"), std::string::npos) << text;
    EXPECT_NE(text.find("\n$t1b1\n"), std::string::npos) << text;
    expect_same_notes(base + ".mid", base + "-in.kvs");
}

TEST_F(SmfImport, TheFrontEndSaysWhatWentWrong)
{
    std::string mid = put("ok.mid", make_smf(0, 480, {{0x00, 0x90, 60, 80, 0x83, 0x60, 0x80, 60, 0}}));
    std::string score = dir + "/score.kvs";
    ASSERT_TRUE(write_file(score, "z4 c d e"));
    bytes cut = make_smf(0, 480, {{0x00, 0x90, 60, 80}});
    cut.resize(cut.size() - 3);
    std::string damaged = put("cut.mid", cut);
    struct fcase {
        const char *what;
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const std::vector<fcase> cases = {
        {"a score is no MIDI file", {"--import", score}, KVOR_EXIT_USAGE, "is no MIDI file"},
        {"a damaged file", {"--import", damaged}, KVOR_EXIT_COMPILE, "byte "},
        {"a directory that is not there", {"--import", mid, "-o", dir + "/none/x.kvs"}, KVOR_EXIT_DRIVER, "cannot create"},
        {"the output is the input", {"--import", mid, "-o", mid}, KVOR_EXIT_USAGE, ""},
    };
    for (const fcase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--bank", bank};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = run_kvor(args, dir, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    /* the MIDI file is still whole; to standard output without -o */
    run_result r = run_kvor({"--bank", bank, "--import", mid}, dir, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("{ sf2_preset"), std::string::npos) << r.out;
}

/* The names of the tables are the ones the score language reads: each
   drum name compiles to its key. */
TEST_F(SmfImport, EveryDrumNameIsReadAsItsKey)
{
    std::string text = "{ sf2_preset \"sine.sf2\" 128 0 } s 1 { drums } z4";
    for (int key = 35; key <= 81; key++)
        text += std::string(" ") + smf_gm_drum_name(key);
    ASSERT_TRUE(write_file(dir + "/d.kvs", text));
    std::vector<traced_note> n = notes_of(dir + "/d.kvs");
    ASSERT_EQ(n.size(), 47u);
    for (int key = 35; key <= 81; key++)
        EXPECT_EQ(n[(size_t)(key - 35)].key, key) << smf_gm_drum_name(key);
    EXPECT_EQ(smf_gm_drum_name(34), nullptr);
    EXPECT_EQ(smf_gm_drum_name(82), nullptr);
}

} // namespace
