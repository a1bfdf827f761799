/*
 * Kvorane tests - the MIDI device file and the conversion of song events
 * into millisecond-timed notes, note-offs and program changes.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "fixtures.h"
#include "base/base.h"
#include "events.h"
#include "compiler/compiler.h"
#include "midi/midi.h"
#include "song/song.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds small songs as raw events, converts them and checks the resulting list of timed MIDI
// events; further tests cover the event comparator, adding single events and the device file. Data
// goes through globals: the helpers fill song through ev(), midi_song_convert_events() sorts it
// and fills midi_song with n_midi_ev entries, and converted() turns that list into one string to
// compare. The fixture resets song, MIDI and settings state around each test, but a loop over
// cases inside one test has to reset song and MIDI state itself. Times and lengths are in whole
// notes, while tempos count quarter notes a minute.
struct Midi : testing::Test {
    void SetUp() override
    {
        song_reset();
        midi_reset();
        settings_reset();
    }
    void TearDown() override
    {
        song_reset();
        midi_reset();
        settings_reset();
    }
};

// At 120 a quarter note lasts 60000 / 120 = 500 ms and a whole note 2000 ms, which is the base of
// most expected times here.
void tempo(double time, double bpm, int trk = -1)
{
    ev(SONG_EV_TEMPO, time, trk)->amount = bpm;
}

// Scripts count channels from 1 and events store them from 0, so script channel 3 is stored as 2
// and converted() prints it as "/2".
void midi_channel(double time, int trk, int script_channel)
{
    ev(SONG_EV_MIDI_CHANNEL, time, trk)->channel = script_channel - 1;
}

void note(double time, int trk, int value, double len, double vol)
{
    song_ev *e = ev(SONG_EV_NOTE, time, trk);
    e->value = value;
    e->len = len;
    e->vol = vol;
}

/* The converted list as "type@msecs/ch" words, e.g. "NOTE@2000/2". */
std::string converted()
{
    std::string s;
    for (int n = 0; n < n_midi_ev; n++) {
        const song_ev &e = midi_song[n];
        // A type outside these four still prints, as OTHER, so an event that does not belong in
        // the list breaks the comparison instead of going unnoticed.
        const char *t = e.type == SONG_EV_NOTE           ? "NOTE"
                        : e.type == SONG_EV_NOTE_OFF     ? "OFF"
                        : e.type == SONG_EV_MIDI_PROGRAM ? "PROG"
                        : e.type == SONG_EV_END          ? "END"
                                                         : "OTHER";
        if (!s.empty())
            s += " ";
        s += std::string(t) + "@" + std::to_string(e.msecs);
        // The end event belongs to no track, so its channel is left out of the text.
        if (e.type != SONG_EV_END)
            s += "/" + std::to_string(e.channel);
    }
    return s;
}

TEST_F(Midi, QuarterNoteAtTempo120)
{
    tempo(0.0, 120.0, -2);
    midi_channel(0.0, 0, 3);
    note(1.0, 0, 60, 0.25, 0.5);
    midi_song_convert_events();
    /* whole note 2000 ms: on at 2000, off at 2500, end 1000 ms later */
    EXPECT_EQ(converted(), "NOTE@2000/2 OFF@2500/2 END@3500");
    // An ASSERT leaves the test here if the count is wrong, before the entries below are read by
    // index.
    ASSERT_EQ(n_midi_ev, 3);
    EXPECT_EQ(midi_song[0].vel, 64) << "0.5 x 127 rounded, as the synthesizer plays it";
    EXPECT_EQ(midi_song[0].value, 60);
    // The note-off repeats the key and the velocity of its note-on.
    EXPECT_EQ(midi_song[1].vel, 64);
    EXPECT_EQ(midi_song[1].value, 60);
}

// The expected strings show the order in which conversion writes the list: a note-off directly
// follows its note-on, even when the next note starts before it. The list is therefore not in time
// order until it is sorted by msecs_type_cmp.
TEST_F(Midi, ConversionCases)
{
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing; they work on the
        // global song.
        void (*build)();
        const char *expected;
    } cases[] = {
        {"events before the first tempo all lie at 0",
         [] {
             midi_channel(0.0, 0, 1);
             note(1.0, 0, 60, 0.5, 1.0);
             // The clock still stands at 0 ms here, so the note at 3.0 comes one whole note later,
             // at 2000 ms.
             tempo(2.0, 120.0);
             note(3.0, 0, 62, 0.25, 1.0);
         },
         "NOTE@0/0 OFF@0/0 NOTE@2000/0 OFF@2500/0 END@3500"},
        {"a tempo change times later events from it",
         [] {
             tempo(0.0, 120.0, -2);
             midi_channel(0.0, 0, 1);
             // The first whole note takes 2000 ms and the second, at 60, takes 4000, which puts
             // the note at 6000. Its quarter length is now 1000 ms.
             tempo(1.0, 60.0);
             note(2.0, 0, 60, 0.25, 1.0);
         },
         "NOTE@6000/0 OFF@7000/0 END@8000"},
        {"a track without a channel gets one of its own",
         [] {
             tempo(0.0, 120.0, -2);
             midi_channel(0.0, 1, 5);
             note(0.0, 0, 60, 4.0, 1.0);
             // Added after the note of the same time, yet expected ahead of it: the instrument has
             // to be set before the note sounds.
             ev(SONG_EV_MIDI_PROGRAM, 0.0, 0)->value = 3;
             note(0.5, 1, 64, 0.25, 1.0);
         },
         "PROG@0/0 NOTE@0/0 OFF@8000/0 NOTE@1000/4 OFF@1500/4 END@9000"},
        {"notes before a track names its channel are left out",
         [] {
             tempo(0.0, 120.0, -2);
             note(0.0, 0, 60, 0.25, 1.0);
             // Track 0 does name a channel, only later, so its first note is dropped and not given
             // a free channel as a track that names none would be.
             midi_channel(0.5, 0, 3);
             note(0.5, 0, 62, 0.25, 1.0);
         },
         "NOTE@1000/2 OFF@1500/2 END@2500"},
        {"program changes carry their track's channel",
         [] {
             tempo(0.0, 120.0, -2);
             midi_channel(0.0, 2, 10);
             // With no note-off to follow, the end is counted from the program change: 1000 + 1000
             // ms.
             ev(SONG_EV_MIDI_PROGRAM, 0.5, 2)->value = 7;
         },
         "PROG@1000/9 END@2000"},
        {"a channel change applies to the notes after it",
         [] {
             tempo(0.0, 120.0, -2);
             midi_channel(0.0, 0, 1);
             note(0.0, 0, 60, 0.25, 1.0);
             midi_channel(0.5, 0, 2);
             note(0.5, 0, 62, 0.25, 1.0);
         },
         "NOTE@0/0 OFF@500/0 NOTE@1000/1 OFF@1500/1 END@2500"},
        {"a back step moves the ms clock back",
         [] {
             tempo(0.0, 120.0, -2);
             midi_channel(0.0, 0, 1);
             // The clock reads 2000 ms at time 1.0 and goes back a quarter, 500 ms. The note has
             // the same time but must be handled after the step to come out at 1500.
             ev(SONG_EV_BACK, 1.0, 0)->len = 0.25;
             note(1.0, 0, 60, 0.25, 1.0);
         },
         "NOTE@1500/0 OFF@2000/0 END@3000"},
        {"the end follows the latest note-off, not the last note",
         [] {
             tempo(0.0, 120.0, -2);
             midi_channel(0.0, 0, 1);
             // This note ends at 4 x 2000 = 8000 ms, long after the later note's end at 2500, so
             // the end event is at 9000.
             note(0.0, 0, 48, 4.0, 1.0);
             note(1.0, 0, 60, 0.25, 1.0);
         },
         "NOTE@0/0 OFF@8000/0 NOTE@2000/0 OFF@2500/0 END@9000"},
        {"a note that is not sent does not stretch the end",
         [] {
             tempo(0.0, 120.0, -2);
             midi_channel(0.0, 0, 1);
             note(0.0, 0, 60, 0.25, 1.0);
             note(0.25, 1, 60, 8.0, 1.0);
             /* the channel comes after the note: the song ends 1000 ms
                after the channel event, not after the long note */
             midi_channel(0.5, 1, 2);
         },
         "NOTE@0/0 OFF@500/0 END@2000"},
        {"the list is sorted before converting",
         [] {
             tempo(0.0, 120.0, -2);
             note(1.0, 0, 62, 0.25, 1.0);
             note(0.5, 0, 60, 0.25, 1.0);
             // Queued last but first in time. Without the sort both notes would come before their
             // channel and be left out.
             midi_channel(0.0, 0, 1);
         },
         "NOTE@1000/0 OFF@1500/0 NOTE@2000/0 OFF@2500/0 END@3500"},
        {"an empty song has only the end event",
         [] {},
         "END@1000"},
        {"tracks of 256 and more carry their channels too",
         [] {
             tempo(0.0, 120.0, -2);
             midi_channel(0.0, 255, 1);
             midi_channel(0.0, 256, 2);
             // 70000 does not fit in 16 bits, as 256 does not fit in 8, so a track number cut to
             // either width would pick up another track's channel.
             midi_channel(0.0, 70000, 3);
             note(0.0, 255, 60, 0.25, 1.0);
             note(0.0, 256, 61, 0.25, 1.0);
             note(0.0, 70000, 62, 0.25, 1.0);
             /* tracks that name none get the first channels no track
                names, in track order */
             ev(SONG_EV_MIDI_PROGRAM, 0.0, 1000)->value = 1;
             // Stored channels 0 to 2 are named. Track 300 is queued after track 1000 but has the
             // lower number, so it takes channel 3 and track 1000 takes 4.
             note(0.0, 300, 63, 0.25, 1.0);
         },
         "PROG@0/4 NOTE@0/0 OFF@500/0 NOTE@0/1 OFF@500/1 NOTE@0/2 OFF@500/2 NOTE@0/3 OFF@500/3 END@1500"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp ran once for the whole test, so the events of the previous case are cleared here.
        song_reset();
        midi_reset();
        c.build();
        midi_song_convert_events();
        EXPECT_EQ(converted(), c.expected);
    }
}

TEST_F(Midi, VelocityFromVolume)
{
    struct Case {
        double vol;
        int vel;
    } cases[] = {{0.5, 64}, {1.0, 127}, {0.0, 1}, {0.999, 127}, {0.1, 13}, {0.75, 95}, {2.0, 127}, {-1.0, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vol);
        song_reset();
        midi_reset();
        tempo(0.0, 120.0, -2);
        midi_channel(0.0, 0, 1);
        note(0.0, 0, 60, 0.25, c.vol);
        midi_song_convert_events();
        ASSERT_GE(n_midi_ev, 1);
        EXPECT_EQ(midi_song[0].vel, c.vel);
    }
}

/* The channel of each track that names none: its own, in track order,
   channel 10 left to the drums (a preset of bank 128) and to the tracks
   that name it, and no channel that another track names. */
TEST_F(Midi, EachTrackItsOwnChannel)
{
    // Named channels count from 1 and wanted ones from 0, so channel 10 appears as 9. With 17
    // tracks the first fifteen use up 0 to 8 and 10 to 15, and the last two start again at 0 and
    // 1.
    struct Case {
        const char *name;
        int tracks;                             /* tracks 0.. with one note each */
        std::vector<int> drums;                 /* tracks playing a preset of the drum bank */
        std::vector<std::pair<int, int>> named; /* track, script channel */
        std::vector<int> want;                  /* the stored channel of each track's note */
    } cases[] = {
        {"one track", 1, {}, {}, {0}},
        {"channel 10 is skipped", 11, {}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11}},
        {"drums on channel 10", 3, {1}, {}, {0, 9, 1}},
        {"two drum tracks share channel 10", 3, {0, 2}, {}, {9, 0, 9}},
        {"a named channel is not given again", 3, {}, {{1, 1}}, {1, 0, 2}},
        {"more tracks than channels go round again", 17, {}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        song_reset();
        midi_reset();
        tempo(0.0, 120.0, -2);
        for (int t = 0; t < c.tracks; t++) {
            for (int d : c.drums)
                if (d == t) {
                    song_ev *e = ev(SONG_EV_SS_SF2, 0.0, t);
                    // With this value the event's min holds the bank and its max the program.
                    e->value = SONG_SF2_PRESET;
                    e->min = 128;
                    e->max = 0;
                }
            for (const auto &n : c.named)
                if (n.first == t)
                    midi_channel(0.0, t, n.second);
            note(0.0, t, 60, 0.25, 1.0);
        }
        midi_song_convert_events();
        // No stored channel is -1, so a track whose note never reached the list shows up in the
        // comparison.
        std::vector<int> got((size_t)c.tracks, -1);
        for (int n = 0; n < n_midi_ev; n++)
            if (midi_song[n].type == SONG_EV_NOTE)
                got[(size_t)midi_song[n].trk_id] = midi_song[n].channel;
        EXPECT_EQ(got, c.want);
    }
}

/* A track's SoundFont preset is its program and bank on its channel; an
   instrument named by its name gives none. */
TEST_F(Midi, APresetIsAProgramAndABank)
{
    tempo(0.0, 120.0, -2);
    song_ev *e = ev(SONG_EV_SS_SF2, 0.5, 0);
    e->value = SONG_SF2_PRESET;
    e->min = 8;
    e->max = 4;
    e->name = "bank.sf2";
    ev(SONG_EV_SS_SF2, 0.0, 1)->str2 = "Piano";
    note(1.0, 0, 60, 0.25, 1.0);
    note(1.0, 1, 60, 0.25, 1.0);
    midi_song_convert_events();
    EXPECT_EQ(converted(), "PROG@1000/0 NOTE@2000/0 OFF@2500/0 NOTE@2000/1 OFF@2500/1 END@3500");
    ASSERT_EQ(midi_song[0].type, SONG_EV_MIDI_PROGRAM);
    // The converted event has the program in value and keeps the bank in min; max becomes a marker
    // that the bank counts.
    EXPECT_EQ(midi_song[0].value, 4);
    EXPECT_EQ(midi_song[0].min, 8);
    EXPECT_EQ(midi_song[0].max, MIDI_PROGRAM_WITH_BANK);
}

// Conversion also writes into the source list: the events in song get their time and channel,
// including a sustain event that has no entry in midi_song.
TEST_F(Midi, EveryEventOfTheSongGetsItsMsecs)
{
    tempo(0.0, 120.0, -2);
    midi_channel(0.0, 0, 1);
    note(0.5, 0, 60, 0.25, 1.0);
    ev(SONG_EV_SS_SUSTAIN, 0.75, 0)->amount = 100;
    midi_song_convert_events();
    // Without this flag the test would pass if the sustain event were missing from the song.
    bool saw_sustain = false;
    for (int n = 0; n < n_song_ev; n++) {
        if (song[n].type == SONG_EV_SS_SUSTAIN) {
            saw_sustain = true;
            EXPECT_EQ(song[n].msecs, 1500);
            EXPECT_EQ(song[n].channel, 0);
        }
        if (song[n].type == SONG_EV_NOTE) {
            EXPECT_EQ(song[n].msecs, 1000);
        }
    }
    EXPECT_TRUE(saw_sustain);
}

/* The bar lines were checked by the compiler where they stand; the
   conversion says nothing of them, even of a wrong one. */
TEST_F(Midi, MeasureMarksAreLeftToTheCompiler)
{
    tempo(0.0, 120.0, -2);
    ev(SONG_EV_METER, 0.0, -2)->min = 4;
    // ev() appended the meter as the last entry, so this completes it to 4/4.
    song[n_song_ev - 1].max = 4;
    ev(SONG_EV_MEASURE, 1.0, -1)->value = 10;
    // A 4/4 bar from 1.0 runs to 2.0, so this mark stands a quarter note early.
    ev(SONG_EV_MEASURE, 1.75, -1)->value = 11;
    song_ev *m = ev(SONG_EV_METER, 2.0, -1);
    m->min = 3;
    m->max = 4;
    ev(SONG_EV_MEASURE, 2.75, -1)->value = 12;
    // In 3/4 from 2.0 a bar is 0.75 long: the mark at 2.75 fits, while the next would fit at 3.5
    // and not at 3.0.
    ev(SONG_EV_MEASURE, 3.0, -1)->value = 13;
    settings.verbose = 0;
    capture_start();
    capture_err_start();
    midi_song_convert_events();
    std::string err = capture_err_stop();
    std::string out = capture_stop();
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
}

// The second pass runs on a song that is already sorted and timed, and must replace the list:
// appending would give 6 events instead of 3.
TEST_F(Midi, ReconvertingStartsAFreshList)
{
    tempo(0.0, 120.0, -2);
    midi_channel(0.0, 0, 1);
    note(0.0, 0, 60, 0.25, 1.0);
    midi_song_convert_events();
    std::string first = converted();
    midi_song_convert_events();
    EXPECT_EQ(converted(), first);
    EXPECT_EQ(n_midi_ev, 3);
}

/* Absurd tempos, times and lengths from a script give clamped times and no
   undefined conversions. */
TEST_F(Midi, AbsurdNumbersStayDefined)
{
    struct Case {
        const char *name;
        double bpm, time, len, vol, back;
    } cases[] = {
        {"tempo 0", 0.0, 1.0, 1.0, 1.0, 0.0},
        {"negative tempo", -120.0, 1.0, 1.0, 1.0, 0.0},
        {"tiny tempo", 1e-300, 1e10, 1e10, 1.0, 0.0},
        {"huge time and length", 120.0, 1e300, 1e300, 1.0, 0.0},
        {"huge back step", 120.0, 1.0, 1.0, 1.0, 1e300},
        {"negative back step", 120.0, 1.0, 1.0, 1.0, -1e300},
        {"huge volume", 120.0, 1.0, 1.0, 1e300, 0.0},
        {"negative volume", 120.0, 1.0, 1.0, -1e300, 0.0},
        {"not a number", 120.0, NAN, NAN, NAN, NAN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        song_reset();
        midi_reset();
        tempo(0.0, c.bpm, -2);
        midi_channel(0.0, 0, 1);
        ev(SONG_EV_BACK, 0.5, 0)->len = c.back;
        note(c.time, 0, 60, c.len, c.vol);
        note(c.time, 0, 61, c.len, c.vol);
        midi_song_convert_events();
        ASSERT_GE(n_midi_ev, 1);
        // Exact clamped times are not pinned down; what must hold is that the end event is last
        // and no earlier than the others.
        const song_ev &end = midi_song[n_midi_ev - 1];
        EXPECT_EQ(end.type, SONG_EV_END);
        // Starting from 0 also makes a negative end time fail.
        int latest = 0;
        for (int n = 0; n + 1 < n_midi_ev; n++)
            latest = std::max(latest, midi_song[n].msecs);
        EXPECT_GE(end.msecs, latest);
    }
}

TEST_F(Midi, OrderingByMsecsThenType)
{
    song_ev a{}, b{};
    struct Case {
        const char *name;
        int ms1;
        song_ev_type t1;
        int ms2;
        song_ev_type t2;
        // The comparator may return any magnitude, so results are reduced to -1, 0 or 1 before
        // comparing. Subtracting INT_MAX from INT_MIN would overflow, which the last two cases
        // guard against.
        int sign;
    } cases[] = {
        {"earlier first", 100, SONG_EV_NOTE, 200, SONG_EV_MIDI_PROGRAM, -1},
        {"later last", 300, SONG_EV_MIDI_PROGRAM, 200, SONG_EV_NOTE, 1},
        {"program before note-off", 5, SONG_EV_MIDI_PROGRAM, 5, SONG_EV_NOTE_OFF, -1},
        {"note-off before note-on", 5, SONG_EV_NOTE_OFF, 5, SONG_EV_NOTE, -1},
        {"note-on before end", 5, SONG_EV_NOTE, 5, SONG_EV_END, -1},
        {"equal", 5, SONG_EV_NOTE, 5, SONG_EV_NOTE, 0},
        {"far apart times do not overflow", INT_MIN, SONG_EV_END, INT_MAX, SONG_EV_TEMPO, -1},
        {"far apart times the other way", INT_MAX, SONG_EV_TEMPO, INT_MIN, SONG_EV_END, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        a.msecs = c.ms1;
        a.type = c.t1;
        b.msecs = c.ms2;
        b.type = c.t2;
        int r = msecs_type_cmp(&a, &b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }

    /* sorting a converted list puts program, note-off, note-on, end in
       that order at one time */
    tempo(0.0, 120.0, -2);
    midi_channel(0.0, 0, 1);
    note(0.0, 0, 60, 0.5, 1.0);
    note(0.5, 0, 62, 0.5, 1.0);
    ev(SONG_EV_MIDI_PROGRAM, 0.5, 0)->value = 2;
    midi_song_convert_events();
    // Moves the end from 3000 to 2000 ms so that it ties with a note-off and the type has to
    // decide.
    midi_song[n_midi_ev - 1].msecs = 2000; /* an end at the last note-off */
    // qsort need not keep equal elements in order, but no two events here share both time and
    // type, so the result is fixed.
    qsort(midi_song, (size_t)n_midi_ev, sizeof(song_ev), msecs_type_cmp);
    EXPECT_EQ(converted(), "NOTE@0/0 PROG@1000/0 OFF@1000/0 NOTE@1000/0 OFF@2000/0 END@2000");
}

// Channel -1 means none: the call returns null and the list does not grow. Otherwise the returned
// pointer is to the new entry in midi_song, not to the caller's event.
TEST_F(Midi, AddSkipsEventsWithoutChannel)
{
    song_ev e{};
    e.type = SONG_EV_NOTE;
    e.channel = -1;
    EXPECT_EQ(add_midi_ev(&e), nullptr);
    EXPECT_EQ(n_midi_ev, 0);
    e.channel = 0;
    e.value = 64;
    song_ev *c = add_midi_ev(&e);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(n_midi_ev, 1);
    EXPECT_EQ(c, &midi_song[0]);
    EXPECT_EQ(c->value, 64);
}

TEST_F(Midi, PlaySendsNothing)
{
    std::string dir = make_temp_dir();
    std::string dev = dir + "/dev";
    ASSERT_TRUE(write_file(dev, std::string("before")));
    tempo(0.0, 120.0, -2);
    midi_channel(0.0, 0, 1);
    note(0.0, 0, 60, 0.25, 1.0);
    // The file must really be open, or its unchanged content would prove nothing. It is opened at
    // its start without append, so even one byte sent would alter "before".
    ASSERT_GE(midi_device_open(dev.c_str()), 0);
    EXPECT_EQ(midi_song_play(0), 0);
    EXPECT_EQ(midi_song_play(30), 0);
    EXPECT_EQ(n_midi_ev, 0); /* nothing converted either */
    midi_device_close();
    EXPECT_EQ(read_text_file(dev), "before");
}

TEST_F(Midi, DeviceOpenNeitherCreatesNorTruncates)
{
    std::string dir = make_temp_dir();
    std::string dev = dir + "/midi";
    ASSERT_TRUE(write_file(dev, std::string("keep me")));

    int fd = midi_device_open(dev.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(midi_fd, fd);
    int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
    EXPECT_EQ(flags & O_APPEND, 0);
    midi_device_close();
    EXPECT_EQ(midi_fd, -1);
    // fcntl fails on a descriptor that is not open; midi_fd being -1 would not show by itself that
    // the file was closed.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); /* really closed */
    EXPECT_EQ(read_text_file(dev), "keep me");

    std::string missing = dir + "/none";
    EXPECT_LT(midi_device_open(missing.c_str()), 0);
    EXPECT_LT(midi_fd, 0);
    EXPECT_FALSE(file_exists(missing));
    midi_device_close(); /* nothing open: harmless */

    EXPECT_LT(midi_device_open(dir.c_str()), 0); /* a directory */
}

TEST_F(Midi, DefaultDeviceIsDevMidi)
{
    struct stat st;
    // Looked up before the call, because the outcome depends on the machine and the check below
    // needs to know whether the open created the node.
    bool existed = stat("/dev/midi", &st) == 0;
    int fd = midi_device_open(nullptr);
    if (existed) {
        // The node may exist and still refuse to open, for example for lack of permission. A
        // direct open tells what to expect, and success is compared rather than descriptor
        // numbers.
        int expect = open("/dev/midi", O_WRONLY);
        EXPECT_EQ(fd >= 0, expect >= 0);
        if (expect >= 0)
            close(expect);
    }
    else {
        EXPECT_LT(fd, 0);
        EXPECT_NE(stat("/dev/midi", &st), 0); /* not created */
    }
    midi_device_close();
}

} // namespace

namespace {

/* From script text to MIDI events: the compiler's tempo, channels and
   volumes arrive as the conversion expects them. */
TEST_F(Midi, CompiledScriptConverts)
{
    compiler_reset();
    // The script sets no tempo, so the expected times rest on the default of 120: the whole rest
    // r1 takes 2000 ms, and c4 sounds for 0.8 of 500 ms.
    ASSERT_EQ(compile_kvs_string("{ midi_channel 3 } r1 c4"), 0);
    midi_song_convert_events();
    // TearDown does not reset the compiler, so it is done here, before an ASSERT below can leave
    // the test.
    compiler_reset();
    ASSERT_GE(n_midi_ev, 3);
    EXPECT_EQ(midi_song[0].type, SONG_EV_NOTE);
    EXPECT_EQ(midi_song[0].msecs, 2000);
    EXPECT_EQ(midi_song[0].channel, 2);
    EXPECT_EQ(midi_song[1].type, SONG_EV_NOTE_OFF);
    /* the default volume 0.75 and staccato 0.8: velocity 95, a quarter
       sounding 400 ms */
    EXPECT_EQ(midi_song[0].vel, 95);
    EXPECT_EQ(midi_song[1].msecs, 2400);
    EXPECT_EQ(midi_song[n_midi_ev - 1].type, SONG_EV_END);
    EXPECT_EQ(midi_song[n_midi_ev - 1].msecs, midi_song[1].msecs + 1000);
}

} // namespace
