/*
 * Kvorane tests - reading MIDI files: files written byte by byte in the
 * test, sound and damaged, parsed by the reader; then the parsed file
 * turned into song events as kvor plays it through a bank.
 */
#include <gtest/gtest.h>

#include "events.h"
#include "fixtures.h"
#include "base/base.h"
#include "midi/midi.h"
#include "song/song.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> bytes;

bytes header(int format, int n_tracks, int division)
{
    bytes h = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    h.push_back((uint8_t)(format >> 8));
    h.push_back((uint8_t)format);
    h.push_back((uint8_t)(n_tracks >> 8));
    h.push_back((uint8_t)n_tracks);
    h.push_back((uint8_t)(division >> 8));
    h.push_back((uint8_t)division);
    return h;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes r;
    for (const bytes &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

int parse(const bytes &b, smf_file *f, std::string *err)
{
    return smf_parse(b.data(), b.size(), f, err);
}

/* A note on key 60, one quarter note at 480 ticks per quarter. */
const bytes one_note = {0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0};

TEST(SmfRead, DamagedFilesNameTheByteWhereTheDamageIs)
{
    struct dcase {
        const char *what;
        bytes file;
        size_t offset;    /* the byte the message names */
        const char *says; /* part of the message */
    };
    bytes six_byte_delta = {0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 100};
    bytes ok = make_smf_track(one_note);
    bytes cut_track = ok;
    cut_track.resize(cut_track.size() - 3); /* the length now runs past the end */
    const std::vector<dcase> cases = {
        {"no MThd", {'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 1, 1, 0xE0}, 0, "not a MIDI file"},
        {"a header cut short", bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1}, 0, "ends inside its header"},
        {"a header length past the end", cat({bytes{'M', 'T', 'h', 'd', 0, 0, 0x10, 0, 0, 1, 0, 1, 1, 0xE0}}), 4,
         "runs past the end"},
        {"format 3", cat({header(3, 1, 480), ok}), 8, "format 3"},
        {"no track", cat({header(1, 0, 480)}), 10, "no track"},
        {"a division of 0", cat({header(1, 1, 0), ok}), 12, "division of 0"},
        {"an SMPTE division of 23 frames", cat({header(1, 1, 0xE9 << 8 | 4), ok}), 12, "23 frames"},
        {"a cut chunk", cat({header(0, 1, 480), cut_track}), 18, "runs past the end of the file"},
        {"65,535 tracks named, one there", cat({header(1, 65535, 480), ok}), 14 + ok.size(), "1 of the 65535 tracks"},
        {"running status without a status", cat({header(0, 1, 480), make_smf_track({0x00, 60, 100})}), 23,
         "no status before it"},
        {"a delta time of five bytes", cat({header(0, 1, 480), make_smf_track(six_byte_delta)}), 22, "longer than four bytes"},
        {"a status byte inside a message", cat({header(0, 1, 480), make_smf_track({0x00, 0x90, 60, 0x90})}), 25,
         "data byte belongs"},
        {"a meta event past its track", cat({header(0, 1, 480), make_smf_track({0x00, 0xFF, 0x03, 0x40, 'a'}, false)}), 23,
         "meta event of 64 bytes"},
        {"a system exclusive past its track", cat({header(0, 1, 480), make_smf_track({0x00, 0xF0, 0x7F, 1, 2}, false)}), 23,
         "system exclusive message of 127 bytes"},
        {"a message cut by its track's end", cat({header(0, 1, 480), make_smf_track({0x00, 0x90, 60}, false)}), 23,
         "inside a channel message"},
        {"a system common byte", cat({header(0, 1, 480), make_smf_track({0x00, 0xF2, 1, 2})}), 23, "status byte 242"},
        {"a tempo of 0", cat({header(0, 1, 480), make_smf_track({0x00, 0xFF, 0x51, 3, 0, 0, 0})}), 23, "tempo of 0"},
        /* 200 deltas of 2^28-1 ticks at 120 a minute: 3.9 years */
        {"delta times that run away", [] {
             bytes ev;
             for (int k = 0; k < 200; k++) {
                 bytes d = smf_vlq(0x0FFFFFFF);
                 ev.insert(ev.end(), d.begin(), d.end());
                 ev.insert(ev.end(), {0xB0, 7, 100});
             }
             return cat({header(0, 1, 480), make_smf_track(ev)});
         }(),
         0, "more than 12 hours"},
    };
    for (const dcase &c : cases) {
        SCOPED_TRACE(c.what);
        smf_file f;
        std::string err;
        EXPECT_EQ(parse(c.file, &f, &err), -1);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        if (c.offset > 0) {
            EXPECT_EQ(err.rfind("byte " + std::to_string(c.offset) + ":", 0), 0u) << err;
        }
        else
            EXPECT_EQ(err.rfind("byte ", 0), 0u) << err;
    }
}

TEST(SmfRead, EveryCutOfAFileFailsWithAMessageOrReads)
{
    bytes track = {0x00, 0xFF, 0x03, 3, 'a', 'b', 'c', 0x00, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20,
                   0x00, 0xF0, 5, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x00, 0xC0, 5, 0x00, 0x90, 60, 100,
                   0x60, 62, 90, 0x60, 0x80, 60, 0, 0x00, 62, 0, 0x00, 0xE0, 0, 0x50};
    bytes file = cat({header(1, 2, 96), make_smf_track(track), make_smf_track({0x00, 0x91, 40, 50, 0x10, 0x81, 40, 0})});
    smf_file f;
    std::string err;
    ASSERT_EQ(parse(file, &f, &err), 0) << err;
    for (size_t n = 0; n < file.size(); n++) {
        SCOPED_TRACE(n);
        std::string e;
        int r = smf_parse(file.data(), n, &f, &e);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(e.rfind("byte ", 0), 0u) << e;
    }
}

TEST(SmfRead, RunningStatusMetaEventsAndTheEndOfTrack)
{
    /* running status through a meta event; note-on of velocity 0; what
       follows the end of the track is not read */
    bytes ev = {0x00, 0xFF, 0x03, 5, 'T', 'i', 't', 'l', 'e', /* name */
                0x00, 0x90, 60, 100, 0x10, 64, 90,            /* running status */
                0x00, 0xFF, 0x58, 4, 3, 2, 24, 8,             /* 3/4 */
                0x00, 0xFF, 0x59, 2, 0xFE, 1,                 /* two flats, minor */
                0x20, 60, 0,                                  /* running status across the metas */
                0x00, 0xFF, 0x2F, 0x00,                       /* end of track */
                0x00, 0x90, 70, 100};                         /* after the end: left out */
    bytes file = cat({header(0, 1, 96), make_smf_track(ev, false)});
    smf_file f;
    std::string err;
    ASSERT_EQ(parse(file, &f, &err), 0) << err;
    ASSERT_EQ(f.tracks.size(), 1u);
    const std::vector<smf_event> &t = f.tracks[0];
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[0].kind, SMF_NAME);
    EXPECT_EQ(f.texts[(size_t)t[0].value], "Title");
    EXPECT_EQ(t[1].status, 0x90);
    EXPECT_EQ(t[2].status, 0x90);
    EXPECT_EQ(t[2].d1, 64);
    EXPECT_EQ(t[2].tick, 16);
    EXPECT_EQ(t[3].kind, SMF_METER);
    EXPECT_EQ(t[3].d1, 3);
    EXPECT_EQ(t[3].d2, 2);
    EXPECT_EQ(t[4].kind, SMF_KEY);
    EXPECT_EQ((signed char)t[4].d1, -2);
    EXPECT_EQ(t[5].status, 0x90);
    EXPECT_EQ(t[5].d1, 60);
    EXPECT_EQ(t[5].d2, 0);
    EXPECT_EQ(t[5].tick, 48);
    EXPECT_EQ(t[6].kind, SMF_END);
    EXPECT_EQ(f.last_tick, 48);
}

TEST(SmfRead, ResetsBySystemExclusive)
{
    struct rcase {
        const char *what;
        bytes sysex; /* after F0, with its F7 */
        bool reset;
    };
    const std::vector<rcase> cases = {
        {"GM on", {0x7E, 0x7F, 0x09, 0x01, 0xF7}, true},
        {"GM on, device 16", {0x7E, 0x10, 0x09, 0x01, 0xF7}, true},
        {"GM2 on", {0x7E, 0x7F, 0x09, 0x03, 0xF7}, true},
        {"GM off", {0x7E, 0x7F, 0x09, 0x02, 0xF7}, false},
        {"GS reset", {0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7}, true},
        {"a GS parameter", {0x41, 0x10, 0x42, 0x12, 0x40, 0x01, 0x30, 0x00, 0x0F, 0xF7}, false},
        {"XG system on", {0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7}, true},
        {"an XG parameter", {0x43, 0x10, 0x4C, 0x02, 0x01, 0x00, 0x01, 0xF7}, false},
        {"a cut GM on", {0x7E, 0x7F, 0x09}, false},
    };
    for (const rcase &c : cases) {
        SCOPED_TRACE(c.what);
        bytes ev = {0x00, 0xF0};
        bytes len = smf_vlq((uint32_t)c.sysex.size());
        ev.insert(ev.end(), len.begin(), len.end());
        ev.insert(ev.end(), c.sysex.begin(), c.sysex.end());
        smf_file f;
        std::string err;
        ASSERT_EQ(parse(cat({header(0, 1, 96), make_smf_track(ev)}), &f, &err), 0) << err;
        bool found = false;
        for (const smf_event &e : f.tracks[0])
            found = found || e.kind == SMF_RESET;
        EXPECT_EQ(found, c.reset);
    }
}

TEST(SmfRead, TempoMapsOfEveryTrackAndSmpteTime)
{
    /* format 1: a tempo change in the second track counts as well; two on
       one tick, the later holds */
    bytes t0 = {0x00, 0xFF, 0x51, 3, 0x0F, 0x42, 0x40,        /* 1 s a quarter */
                0x83, 0x60, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20}; /* at 480: 0.5 s */
    bytes t1 = {0x87, 0x40, 0xFF, 0x51, 3, 0x03, 0xD0, 0x90,  /* at 960: 0.25 s */
                0x00, 0xFF, 0x51, 3, 0x01, 0xE8, 0x48};       /* and at once 0.125 s */
    smf_file f;
    std::string err;
    ASSERT_EQ(parse(cat({header(1, 2, 480), make_smf_track(t0), make_smf_track(t1)}), &f, &err), 0) << err;
    struct tcase {
        long long tick;
        double ms;
    };
    for (const tcase &c : std::vector<tcase>{{0, 0}, {240, 500}, {480, 1000}, {960, 1500}, {1440, 1625}}) {
        SCOPED_TRACE(c.tick);
        EXPECT_NEAR(smf_tick_ms(&f, c.tick), c.ms, 1e-9);
    }
    EXPECT_EQ(f.tempo.size(), 3u);

    /* 25 frames of 40 ticks: a tick is a millisecond, tempo events or not */
    ASSERT_EQ(parse(cat({header(0, 1, 0xE7 << 8 | 40), make_smf_track(t0)}), &f, &err), 0) << err;
    EXPECT_DOUBLE_EQ(smf_tick_ms(&f, 480), 480.0);
    /* 29.97 frames of 4 ticks */
    ASSERT_EQ(parse(cat({header(0, 1, 0xE3 << 8 | 4), make_smf_track(t0)}), &f, &err), 0) << err;
    EXPECT_NEAR(smf_tick_ms(&f, 4 * 30000), 1001000.0, 1e-6);
}

TEST(SmfRead, ALongTempoMapIsWalkedByTick)
{
    /* 5000 tempo changes, each a tick apart, alternating two tempos */
    bytes ev;
    for (int k = 0; k < 5000; k++) {
        int uspq = k % 2 == 0 ? 600000 : 300000;
        ev.insert(ev.end(), {(uint8_t)(k == 0 ? 0 : 1), 0xFF, 0x51, 3, (uint8_t)(uspq >> 16),
                             (uint8_t)(uspq >> 8), (uint8_t)uspq});
    }
    smf_file f;
    std::string err;
    ASSERT_EQ(parse(cat({header(0, 1, 100), make_smf_track(ev)}), &f, &err), 0) << err;
    /* every two ticks: 6 ms + 3 ms */
    EXPECT_NEAR(smf_tick_ms(&f, 4000), 2000 * 9.0, 1e-6);
    EXPECT_NEAR(smf_tick_ms(&f, 4001), 2000 * 9.0 + 6.0, 1e-6);
    EXPECT_NEAR(smf_tick_ms(&f, 6000), 2500 * 9.0 + 1000 * 3.0, 1e-6);
}

/* ---- Playing: the song events of a parsed file ---------------------- */

class SmfPlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all();
    }
    void TearDown() override
    {
        reset_all();
    }

    /* The file's song events with that bank's presets (empty: all there). */
    int play(const bytes &file, const std::vector<int> &presets = {})
    {
        std::string err;
        EXPECT_EQ(parse(file, &f, &err), 0) << err;
        smf_bank_info info;
        info.presets = presets;
        return smf_song_events(&f, "bank.sf2", &info);
    }
    std::vector<const song_ev *> of_type(song_ev_type t, int trk = -100)
    {
        std::vector<const song_ev *> r;
        for (int n = 0; n < n_song_ev; n++)
            if (song[n].type == t && (trk == -100 || song[n].trk_id == trk))
                r.push_back(&song[n]);
        return r;
    }
    std::vector<const song_ev *> controls(int control, int trk)
    {
        std::vector<const song_ev *> r;
        for (const song_ev *e : of_type(SONG_EV_SS_CONTROL, trk))
            if (e->value == control)
                r.push_back(e);
        return r;
    }
    smf_file f;
};

/* 96 ticks a quarter at the default 120 a minute: a tick is 1/192 s. */
constexpr double TICK = 1.0 / 192.0;

TEST_F(SmfPlay, OverlappingNotesOfOneKeyEndAsFluidSynthEndsThem)
{
    /* on at 0, on again at 96 (ends the first), off at 192 (ends the
       second), a second off at 288 (nothing); a velocity-0 note-on ends a
       note too; a note never ended lasts to the end of the file */
    bytes ev = {0x00, 0x90, 60, 100, 0x60, 0x90, 60, 80, 0x60, 0x80, 60, 0, 0x60, 0x80, 60, 0,
                0x00, 0x90, 64, 70, 0x30, 0x90, 64, 0, 0x00, 0x90, 67, 60, 0x60, 0xB0, 7, 90};
    ASSERT_EQ(play(cat({header(0, 1, 96), make_smf_track(ev)})), 1);
    std::vector<const song_ev *> notes = of_type(SONG_EV_NOTE, 0);
    ASSERT_EQ(notes.size(), 4u);
    struct ncase {
        int key;
        double start, len, vol;
    };
    const ncase want[] = {{60, 0, 96 * TICK, 100 / 127.0},
                          {60, 96 * TICK, 96 * TICK, 80 / 127.0},
                          {64, 288 * TICK, 48 * TICK, 70 / 127.0},
                          {67, 336 * TICK, 96 * TICK, 60 / 127.0}};
    for (size_t k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(notes[k]->value, want[k].key);
        EXPECT_NEAR(notes[k]->time, want[k].start, 1e-12);
        EXPECT_NEAR(notes[k]->len, want[k].len, 1e-12);
        EXPECT_NEAR(notes[k]->vol, want[k].vol, 1e-12);
    }
    /* one tempo: a whole note lasts a second */
    std::vector<const song_ev *> tempo = of_type(SONG_EV_TEMPO);
    ASSERT_EQ(tempo.size(), 1u);
    EXPECT_EQ(tempo[0]->amount, 240.0);
}

TEST_F(SmfPlay, ProgramsBanksAndKitsMakeATrackEach)
{
    /* channel 1: program 5, then bank 8 (MSB; the LSB selects nothing)
       program 5, a note each; channel 10: a kit by program 16, the bank
       select ignored; channel 3: no program change, the first preset */
    bytes ev = {0x00, 0xC0, 5, 0x00, 0x90, 60, 100, 0x10, 0x80, 60, 0, 0x00, 0xB0, 0, 8,
                0x00, 0xB0, 32, 3, 0x00, 0x90, 61, 100, /* still program 5 of bank 0 */
                0x00, 0xC0, 5, 0x00, 0x90, 62, 100,     /* now bank 8 */
                0x00, 0xB9, 0, 5, 0x00, 0xC9, 16, 0x00, 0x99, 36, 100, 0x00, 0x92, 50, 90};
    ASSERT_EQ(play(cat({header(0, 1, 96), make_smf_track(ev)})), 4);
    std::vector<const song_ev *> sf2 = of_type(SONG_EV_SS_SF2);
    ASSERT_EQ(sf2.size(), 4u);
    struct pcase {
        int bank, program;
        std::vector<int> keys;
    };
    const pcase want[] = {{0, 5, {60, 61}}, {8, 5, {62}}, {128, 16, {36}}, {0, 0, {50}}};
    for (int t = 0; t < 4; t++) {
        SCOPED_TRACE(t);
        EXPECT_EQ(sf2[(size_t)t]->trk_id, t);
        EXPECT_EQ(sf2[(size_t)t]->value, SONG_SF2_PRESET);
        EXPECT_EQ(sf2[(size_t)t]->min, want[t].bank);
        EXPECT_EQ(sf2[(size_t)t]->max, want[t].program);
        EXPECT_STREQ(sf2[(size_t)t]->name, "bank.sf2");
        std::vector<int> keys;
        for (const song_ev *n : of_type(SONG_EV_NOTE, t))
            keys.push_back(n->value);
        EXPECT_EQ(keys, want[t].keys);
        /* General MIDI's reverb send at the start of each */
        std::vector<const song_ev *> rev = controls(SONG_CTL_REVERB_SEND, t);
        ASSERT_EQ(rev.size(), 1u);
        EXPECT_EQ(rev[0]->amount, 40.0);
        EXPECT_EQ(rev[0]->time, 0.0);
    }
}

TEST_F(SmfPlay, MissingPresetsFallBackAsFluidSynthTakesThem)
{
    /* the bank has 0:0, 0:5 and the kit 128:0 only: bank 8 program 5 plays
       0:5, kit 25 plays kit 0, bank 3 program 9 has nothing to play */
    bytes ev = {0x00, 0xB0, 0, 8, 0x00, 0xC0, 5, 0x00, 0x90, 60, 100, 0x00, 0xC9, 25, 0x00, 0x99, 36, 100,
                0x00, 0xB1, 0, 3, 0x00, 0xC1, 9, 0x00, 0x91, 70, 100};
    ASSERT_EQ(play(cat({header(0, 1, 96), make_smf_track(ev)}), {0 * 128 + 0, 0 * 128 + 5, 128 * 128 + 0}), 2);
    std::vector<const song_ev *> sf2 = of_type(SONG_EV_SS_SF2);
    ASSERT_EQ(sf2.size(), 2u);
    EXPECT_EQ(sf2[0]->min, 0);
    EXPECT_EQ(sf2[0]->max, 5);
    EXPECT_EQ(sf2[1]->min, 128);
    EXPECT_EQ(sf2[1]->max, 0);
    EXPECT_EQ(of_type(SONG_EV_NOTE).size(), 2u);
}

TEST_F(SmfPlay, ControllersBendsAndRpnsReachEveryTrackOfTheChannel)
{
    /* two presets on channel 1, so two tracks; each controller goes to both */
    bytes ev = {0x00, 0x90, 60, 100, 0x00, 0xC0, 1, 0x00, 0x90, 62, 100,
                0x01, 0xB0, 7, 90, 0x00, 0xB0, 10, 0, 0x00, 0xB0, 11, 64, 0x00, 0xB0, 64, 127,
                0x00, 0xB0, 1, 30, 0x00, 0xB0, 91, 70, 0x00, 0xB0, 93, 20, 0x00, 0xD0, 55,
                0x00, 0xE0, 0, 0x30,                                                           /* 0x1800: -0.25 */
                0x00, 0xB0, 101, 0, 0x00, 0xB0, 100, 0, 0x00, 0xB0, 6, 12, 0x00, 0xB0, 38, 50, /* 12.5 semitones */
                0x00, 0xB0, 100, 1, 0x00, 0xB0, 6, 0x50, 0x00, 0xB0, 38, 0,                    /* fine: +25 cents */
                0x00, 0xB0, 100, 2, 0x00, 0xB0, 6, 61,                                         /* coarse: -3 */
                0x00, 0xB0, 99, 1, 0x00, 0xB0, 6, 99,                                          /* an NRPN: nothing */
                0x00, 0xB0, 121, 0, 0x00, 0xB0, 123, 0, 0x00, 0xB0, 120, 0};
    ASSERT_EQ(play(cat({header(0, 1, 96), make_smf_track(ev)})), 2);
    struct ccase {
        int control;
        std::vector<double> amounts;
    };
    const std::vector<ccase> want = {
        {SONG_CTL_VOLUME, {90}},
        {SONG_CTL_PAN, {0}},
        {SONG_CTL_EXPRESSION, {64}},
        {SONG_CTL_PEDAL, {127}},
        {SONG_CTL_MODULATION, {30}},
        {SONG_CTL_REVERB_SEND, {40, 70}},
        {SONG_CTL_CHORUS_SEND, {20}},
        {SONG_CTL_PRESSURE, {55}},
        {SONG_CTL_BEND, {-0.25}},
        {SONG_CTL_BEND_RANGE, {12, 12.5}},
        {SONG_CTL_FINE_TUNE, {25, 25}},
        {SONG_CTL_COARSE_TUNE, {-3}},
        {SONG_CTL_RESET, {0}},
        {SONG_CTL_NOTES_OFF, {0}},
        {SONG_CTL_SOUND_OFF, {0}},
    };
    for (int t = 0; t < 2; t++)
        for (const ccase &c : want) {
            SCOPED_TRACE(std::string(song_control_name(c.control)) + " of track " + std::to_string(t));
            std::vector<double> got;
            for (const song_ev *e : controls(c.control, t))
                got.push_back(e->amount);
            ASSERT_EQ(got.size(), c.amounts.size());
            for (size_t k = 0; k < got.size(); k++)
                EXPECT_NEAR(got[k], c.amounts[k], 1e-9);
        }
    /* all notes off ends the notes where it stands */
    for (const song_ev *n : of_type(SONG_EV_NOTE))
        EXPECT_NEAR(n->len, 1 * TICK, 1e-12);
}

/* FluidSynth's player sends a file's events on its blocks of 64 frames,
   counting ticks from whole milliseconds; --fluidsynth-clock times them
   so. The frames are where FluidSynth 2.3 started each note (the frame
   before its first sample not zero, in `fluidsynth -ni -R 0 -C 0 -r RATE
   -O float` renders of TimGM6mb's guitar), at one tempo, across tempo
   changes between notes and across ones that fall inside a block. Each note ends where the next
   starts, on the same clock. */
TEST_F(SmfPlay, TheFluidSynthClockStartsEachNoteWhereFluidSynthStartsIt)
{
    struct tempo_at {
        uint32_t tick;
        uint32_t uspq;
    };
    struct ccase {
        const char *name;
        int rate, division;
        std::vector<tempo_at> tempi;
        std::vector<uint32_t> ticks;
        std::vector<int64_t> frames;
    };
    const std::vector<tempo_at> changes = {{0, 500000}, {300, 350000}, {680, 612345}};
    const std::vector<uint32_t> across = {0, 121, 243, 370, 497, 625, 760, 900};
    const ccase cases[] = {
        {"one tempo, 480 a quarter",
         44100,
         480,
         {{0, 500000}},
         {0, 1, 10, 20, 21, 100, 481, 1000, 4800},
         {64, 128, 512, 1024, 1088, 4672, 22208, 46080, 220608}},
        {"two tempo changes at 44.1 kHz",
         44100,
         96,
         changes,
         across,
         {64, 27776, 55808, 80064, 100480, 121088, 152320, 191680}},
        {"two tempo changes at 48 kHz",
         48000,
         96,
         changes,
         across,
         {64, 30208, 60736, 87168, 109376, 131776, 165760, 208640}},
        /* at 960 a quarter a block spans ticks: after a change the count
           goes on from the tick the block had reached, not the change's */
        {"tempo changes inside a block",
         44100,
         960,
         {{0, 500000}, {1, 400000}, {1001, 2000000}, {2003, 1234567}},
         {0, 1001, 1501, 2001, 2707},
         {64, 18560, 64128, 110016, 150208}},
    };
    for (const ccase &c : cases) {
        SCOPED_TRACE(c.name);
        reset_all();
        settings.midi_fs_clock = 1;
        settings.ss_frequency = c.rate;
        /* the tempo changes and the notes in tick order, one track */
        struct at {
            uint32_t tick;
            bytes ev;
        };
        std::vector<at> evs;
        for (const tempo_at &t : c.tempi)
            evs.push_back({t.tick, {0xFF, 0x51, 3, (uint8_t)(t.uspq >> 16), (uint8_t)(t.uspq >> 8), (uint8_t)t.uspq}});
        for (size_t k = 0; k < c.ticks.size(); k++) {
            uint32_t off = k + 1 < c.ticks.size() ? c.ticks[k + 1] : c.ticks[k] + 480;
            evs.push_back({c.ticks[k], {0x90, (uint8_t)(60 + k), 100}});
            evs.push_back({off, {0x80, (uint8_t)(60 + k), 0}});
        }
        std::stable_sort(evs.begin(), evs.end(), [](const at &a, const at &b) { return a.tick < b.tick; });
        bytes track;
        uint32_t now = 0;
        for (const at &e : evs) {
            bytes_t d = smf_vlq(e.tick - now);
            track.insert(track.end(), d.begin(), d.end());
            track.insert(track.end(), e.ev.begin(), e.ev.end());
            now = e.tick;
        }
        ASSERT_EQ(play(cat({header(0, 1, c.division), make_smf_track(track)})), 1);
        std::vector<const song_ev *> notes = of_type(SONG_EV_NOTE, 0);
        ASSERT_EQ(notes.size(), c.frames.size());
        for (size_t k = 0; k < notes.size(); k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(notes[k]->value, 60 + (int)k);
            EXPECT_EQ((int64_t)std::floor(notes[k]->time * c.rate), c.frames[k]);
            if (k + 1 < notes.size()) {
                EXPECT_EQ((int64_t)std::floor((notes[k]->time + notes[k]->len) * c.rate), c.frames[k + 1]);
            }
        }
    }
}

TEST_F(SmfPlay, AResetPutsProgramsBackAndTheTitleIsTheFirstName)
{
    bytes ev = {0x00, 0xFF, 0x03, 4, 'S', 'o', 'n', 'g', 0x00, 0xC0, 7, 0x00, 0x90, 60, 100, 0x10, 0x80, 60, 0,
                0x00, 0xF0, 5, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x00, 0x90, 61, 100};
    bytes second = {0x00, 0xFF, 0x03, 5, 'O', 't', 'h', 'e', 'r'};
    ASSERT_EQ(play(cat({header(1, 2, 96), make_smf_track(ev), make_smf_track(second)})), 2);
    std::vector<const song_ev *> sf2 = of_type(SONG_EV_SS_SF2);
    ASSERT_EQ(sf2.size(), 2u);
    EXPECT_EQ(sf2[0]->max, 7);
    EXPECT_EQ(sf2[1]->max, 0); /* after the reset: the first program */
    std::vector<const song_ev *> info = of_type(SONG_EV_SONG_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_STREQ(info[0]->name, "Song");
    EXPECT_FALSE(controls(SONG_CTL_RESET, 0).empty());
}

} // namespace
