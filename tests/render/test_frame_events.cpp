/*
 * The song to frame conversion: frames from tempos and back steps, notes
 * split into start and end, what the synthesizer never sees, the channel
 * count, the order within a frame and the end of the song.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "capture.h"
#include "base/base.h"
#include "events.h"
#include "render/render.h"
#include "output/output.h"
#include "engine/engine.h"
#include "song/song.h"


namespace {

// Song, converted list, output, engine and settings are global state, so each test starts by
// resetting them. Times and lengths in these tests are in whole notes: at tempo 120 and 44100
// frames per second a whole note lasts 2 s, or 88200 frames, and a quarter 22050.
class SongConvert : public ::testing::Test {
protected:
    void SetUp() override
    {
        song_reset();
        ss_song_reset();
        ss_output_reset();
        ss_engine_reset();
        settings_reset();
        // Must come after settings_reset(), which would overwrite it.
        settings.verbose = 0;
    }
    void TearDown() override
    {
        song_reset();
        ss_song_reset();
        settings_reset();
    }
};

// Adds a note to the song. Events on track -1 elsewhere belong to no track, but a note needs a
// real one, because its track gets an end-of-track event in the converted list.
song_ev *note(double time, int trk, double len, int value = 60)
{
    song_ev *e = ev(SONG_EV_NOTE, time, trk);
    e->len = len;
    e->value = value;
    e->vol = 0.75;
    return e;
}

struct frame_ev {
    song_ev_type type;
    int frame;
};

std::vector<frame_ev> converted(void)
{
    std::vector<frame_ev> v;
    for (int n = 0; n < n_ss_ev; n++)
        v.push_back({ss_song[n].type, ss_song[n].frame});
    return v;
}

// Returns the nth event of a type in list order, counting from 0, or nullptr when there are fewer.
// The pointer leads into ss_song itself, so it must not be used after ss_song_reset() or another
// conversion.
const song_ev *find_ss(song_ev_type type, int nth = 0)
{
    // The && stops at a wrong type, so nth counts down only on events of the wanted type.
    for (int n = 0; n < n_ss_ev; n++)
        if (ss_song[n].type == type && nth-- == 0)
            return &ss_song[n];
    return nullptr;
}

int count_ss(song_ev_type type)
{
    int c = 0;
    for (int n = 0; n < n_ss_ev; n++)
        c += ss_song[n].type == type;
    return c;
}

// Compares type and frame of the whole list, in order. It has to return void because ASSERT_EQ
// leaves by a plain return; that return ends only this helper, not the test that called it.
void expect_list(const std::vector<frame_ev> &want)
{
    std::vector<frame_ev> got = converted();
    // Stops here on a size mismatch, since the loop below would otherwise index past the end of
    // the shorter list.
    ASSERT_EQ(got.size(), want.size());
    for (size_t n = 0; n < want.size(); n++) {
        SCOPED_TRACE("event " + std::to_string(n));
        EXPECT_EQ(got[n].type, want[n].type);
        EXPECT_EQ(got[n].frame, want[n].frame);
    }
}

} // namespace

TEST_F(SongConvert, QuarterNoteAtTempo120)
{
    startup();
    note(0.0, 0, 0.25);

    // Starts at a value the conversion would not give, so that the 0 expected below proves nch was
    // written.
    int nch = 99;
    ss_song_convert_events(&nch);

    EXPECT_EQ(nch, 0);
    // The end of track stands at the start of the track's last song event, here the note at 0, not
    // at the note's end. The song's end does count the note's end: 22050 + 44100 = 66150.
    expect_list({{SONG_EV_TEMPO, 0}, {SONG_EV_NOTE, 0}, {SONG_EV_EOT, 0}, {SONG_EV_NOTE_OFF, 22050}, {SONG_EV_END, 66150}});

    const song_ev *on = find_ss(SONG_EV_NOTE);
    const song_ev *off = find_ss(SONG_EV_NOTE_OFF);
    ASSERT_TRUE(on && off);
    EXPECT_EQ(on->note_id, 1);
    EXPECT_EQ(off->note_id, 1);
    // Both halves of a note carry the event_id of the one song event they came from, while the end
    // of the song comes from none and has -1.
    EXPECT_EQ(on->event_id, off->event_id);
    EXPECT_EQ(off->value, 60);
    EXPECT_DOUBLE_EQ(off->vol, 0.75);
    EXPECT_EQ(find_ss(SONG_EV_END)->event_id, -1);
}

// The conversion also sorts the song list and writes frames and note ids back into it. The notes
// are created in reverse, so the ids 1 and 2 show that numbering follows time, not creation.
TEST_F(SongConvert, GenericListKeepsFramesAndNoteIds)
{
    startup();
    note(0.5, 0, 0.25);
    note(0.25, 0, 0.25);

    int nch;
    ss_song_convert_events(&nch);

    /* song is sorted now: tempo, meter, the note at 0.25, the one at 0.5 */
    std::vector<std::pair<int, int>> notes;
    for (int n = 0; n < n_song_ev; n++)
        if (song[n].type == SONG_EV_NOTE)
            notes.push_back({song[n].frame, song[n].note_id});
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], std::make_pair(22050, 1));
    EXPECT_EQ(notes[1], std::make_pair(44100, 2));
}

TEST_F(SongConvert, TempoChangeMovesLaterFrames)
{
    startup();
    // The change comes one whole note in, at 88200. From there a whole note lasts 4 s, so the half
    // note up to 1.5 adds another 88200 frames and the sustain event lands on 176400.
    ev(SONG_EV_TEMPO, 1.0, -1)->amount = 60.0;
    ev(SONG_EV_SS_SUSTAIN, 1.5, 0)->amount = 10.0;

    int nch;
    ss_song_convert_events(&nch);

    /* The tempo change's own frame uses the tempo before it. */
    EXPECT_EQ(find_ss(SONG_EV_TEMPO, 1)->frame, 88200);
    EXPECT_EQ(find_ss(SONG_EV_SS_SUSTAIN)->frame, 176400);
    EXPECT_EQ(find_ss(SONG_EV_END)->frame, 176400 + 44100);
}

// All three events share time 1.0, and the sort puts the wav event before the back step and the
// note after it, whatever the order of creation. Only the note moves: 88200 - 22050 = 66150, and
// its end falls on 88200.
TEST_F(SongConvert, BackStepShiftsOnlyWhatSortsAfterIt)
{
    startup();
    ev(SONG_EV_BACK, 1.0, 0)->len = 0.25;
    note(1.0, 0, 0.25);
    ev(SONG_EV_SS_WAV, 1.0, 0)->name = "a.wav";

    int nch;
    ss_song_convert_events(&nch);

    EXPECT_EQ(find_ss(SONG_EV_SS_WAV)->frame, 88200);
    EXPECT_EQ(find_ss(SONG_EV_NOTE)->frame, 66150);
    EXPECT_EQ(find_ss(SONG_EV_NOTE_OFF)->frame, 88200);
    EXPECT_EQ(count_ss(SONG_EV_BACK), 0);
}

// The two steps sit on different tracks, yet both move the note on track 1: the shift is kept for
// the song as a whole, not for each track.
TEST_F(SongConvert, BackStepsAddUp)
{
    startup();
    ev(SONG_EV_BACK, 1.0, 0)->len = 0.25;
    ev(SONG_EV_BACK, 1.0, 1)->len = 0.25;
    note(1.0, 1, 0.25);

    int nch;
    ss_song_convert_events(&nch);
    EXPECT_EQ(find_ss(SONG_EV_NOTE)->frame, 88200 - 2 * 22050);
}

TEST_F(SongConvert, EventsBeforeTheStartLandOnFrameZero)
{
    startup();
    ev(SONG_EV_BACK, 0.0, 0)->len = 0.5; /* 44100 frames before the start */
    note(0.0, 0, 0.25);                  /* raw start -44100, raw end -22050 */
    note(0.25, 0, 0.5);                  /* raw start -22050, raw end 22050 */
    note(0.75, 0, 0.25);                 /* 22050 .. 44100 */

    int nch;
    ss_song_convert_events(&nch);

    for (int n = 0; n < n_ss_ev; n++)
        EXPECT_GE(ss_song[n].frame, 0);

    // Negative frames are raised to 0, so the first two notes start together. The third is moved
    // but not clamped: 66150 - 44100 = 22050.
    EXPECT_EQ(find_ss(SONG_EV_NOTE, 0)->frame, 0);
    EXPECT_EQ(find_ss(SONG_EV_NOTE, 1)->frame, 0);
    EXPECT_EQ(find_ss(SONG_EV_NOTE, 2)->frame, 22050);

    /* Every note still ends after it starts. */
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE("note " + std::to_string(k));
        const song_ev *on = find_ss(SONG_EV_NOTE, k);
        const song_ev *off = nullptr;
        // Ends are matched by note_id, since their order in the list does not tell which start
        // they belong to. The first note lies wholly before the start, so both its frames would be
        // 0 if the end were not pushed past the start.
        for (int n = 0; n < n_ss_ev; n++)
            if (ss_song[n].type == SONG_EV_NOTE_OFF && ss_song[n].note_id == on->note_id)
                off = &ss_song[n];
        ASSERT_TRUE(off);
        EXPECT_GT(off->frame, on->frame);
    }
}

TEST_F(SongConvert, NotesShorterThanAFrameEndOneFrameLater)
{
    struct {
        const char *name;
        double len;
    } cases[] = {
        {"a millionth of a whole note", 1e-6},
        {"length zero", 0.0},
        {"negative length", -0.25},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the song needs a reset between cases, because each conversion replaces the
        // converted list.
        song_reset();
        startup();
        note(0.5, 0, c.len);

        int nch;
        ss_song_convert_events(&nch);
        EXPECT_EQ(find_ss(SONG_EV_NOTE)->frame, 44100);
        EXPECT_EQ(find_ss(SONG_EV_NOTE_OFF)->frame, 44101);
        EXPECT_EQ(find_ss(SONG_EV_END)->frame, 44101 + 44100);
    }
}

TEST_F(SongConvert, PitchStretchIsSplitLikeANote)
{
    startup();
    song_ev *e = ev(SONG_EV_SS_PITCH_STRETCH, 0.0, 0);
    e->len = 0.5;
    e->value = 69;
    note(0.0, 0, 0.25);

    int nch;
    ss_song_convert_events(&nch);

    const song_ev *ps = find_ss(SONG_EV_SS_PITCH_STRETCH);
    ASSERT_TRUE(ps);
    EXPECT_EQ(ps->frame, 0);
    /* creation order gives the pitch-stretched note the first identifier */
    int ends = 0;
    for (int n = 0; n < n_ss_ev; n++)
        if (ss_song[n].type == SONG_EV_NOTE_OFF && ss_song[n].note_id == ps->note_id) {
            EXPECT_EQ(ss_song[n].frame, 44100);
            ends++;
        }
    EXPECT_EQ(ends, 1);
    EXPECT_NE(ps->note_id, find_ss(SONG_EV_NOTE)->note_id);
}

// The count is the highest usable channel plus one, not the number of channel events: channel 3
// alone gives 4. Numbers below 0 or above 15 are left out of the count rather than clamped, so
// 1000000 beside 1 gives 2.
TEST_F(SongConvert, ChannelCount)
{
    struct {
        const char *name;
        std::vector<int> channels;
        int want;
    } cases[] = {
        {"none", {}, 0},
        {"channels 0 and 1", {0, 1}, 2},
        {"channel 3 alone", {3}, 4},
        {"channels 0 to 3", {2, 0, 3, 1}, 4},
        {"channel 15", {15}, 16},
        {"channel 16 does not fit the frame", {16}, 0},
        {"a huge channel beside channel 1", {1000000, 1}, 2},
        {"a negative channel", {-5}, 0},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        song_reset();
        startup();
        for (int ch : c.channels) {
            song_ev *e = ev(SONG_EV_SS_CHANNEL, 0.0, 0);
            e->channel = ch;
            e->vol = 1.0;
        }
        int nch = 99;
        ss_song_convert_events(&nch);
        EXPECT_EQ(nch, c.want);
        /* the channel events themselves are kept for the renderer */
        EXPECT_EQ(count_ss(SONG_EV_SS_CHANNEL), (int)c.channels.size());
    }
}

TEST_F(SongConvert, WhatTheSynthesizerNeverSees)
{
    startup();
    ev(SONG_EV_MEASURE, 1.0, -1)->value = 3;
    song_ev *m = ev(SONG_EV_METER, 1.0, -1);
    m->min = 3;
    m->max = 4;
    ev(SONG_EV_BACK, 0.5, 0)->len = 0.0;
    ev(SONG_EV_MIDI_CHANNEL, 0.0, 0)->channel = 2;
    ev(SONG_EV_MIDI_PROGRAM, 0.0, 0)->value = 5;
    ev(SONG_EV_NOP, 0.0, 0);
    // NOTE_OFF and END events already in the song are dropped as well. The conversion makes its
    // own, which is why exactly one of each is counted below.
    ev(SONG_EV_NOTE_OFF, 0.0, 0);
    ev(SONG_EV_END, 0.0, 0);
    ev((song_ev_type)40, 0.0, 0);
    ev((song_ev_type)-3, 0.0, 0);
    note(0.0, 1, 0.25);

    int nch;
    ss_song_convert_events(&nch);

    for (song_ev_type t : {SONG_EV_MEASURE, SONG_EV_METER, SONG_EV_BACK, SONG_EV_MIDI_CHANNEL,
                           SONG_EV_MIDI_PROGRAM, SONG_EV_NOP, (song_ev_type)40, (song_ev_type)-3})
        EXPECT_EQ(count_ss(t), 0) << "type " << t;
    EXPECT_EQ(count_ss(SONG_EV_END), 1);
    EXPECT_EQ(count_ss(SONG_EV_NOTE_OFF), 1); /* only the end of the real note */
    // One for each of tracks 0 and 1; the events on track -1 get none.
    EXPECT_EQ(count_ss(SONG_EV_EOT), 2);
    EXPECT_EQ(count_ss(SONG_EV_TEMPO), 1);
}

// The NOP is dropped from the list only after its time has counted: 2.0 whole notes put the end of
// track on frame 176400, far beyond the note's end at 22050.
TEST_F(SongConvert, MutedEventsStillExtendTheSong)
{
    startup();
    note(0.0, 0, 0.25);
    ev(SONG_EV_NOP, 2.0, 0);

    int nch;
    ss_song_convert_events(&nch);
    EXPECT_EQ(count_ss(SONG_EV_NOP), 0);
    /* the track ends at its last event (2.0), so does the song */
    EXPECT_EQ(find_ss(SONG_EV_EOT)->frame, 176400);
    EXPECT_EQ(find_ss(SONG_EV_END)->frame, 176400 + 44100);
}

/* The bar lines were checked by the compiler where they stand; the
   conversion says nothing of them, even of a wrong one. */
TEST_F(SongConvert, MeasureMarksAreLeftToTheCompiler)
{
    startup();
    ev(SONG_EV_MEASURE, 1.0, -1)->value = 7;  /* 4/4: passes */
    ev(SONG_EV_MEASURE, 1.75, -1)->value = 8; /* 4/4: 7 beats, fails */
    song_ev *m = ev(SONG_EV_METER, 2.0, -1);
    m->min = 3;
    m->max = 4;
    ev(SONG_EV_MEASURE, 2.75, -1)->value = 9; /* 3/4 from 2.0: passes */
    ev(SONG_EV_MEASURE, 3.0, -1)->value = 10; /* 3/4: 4 beats, fails */

    // The capture encloses the conversion alone, so the empty string below speaks for nothing
    // else.
    capture_err_start();
    int nch;
    ss_song_convert_events(&nch);
    std::string out = capture_err_stop();

    EXPECT_EQ(out, "");
}

TEST_F(SongConvert, OneEndOneSecondAfterTheLastFrameNoteEndsIncluded)
{
    struct {
        const char *name;
        int rate;
        double note_len;
        int want_end;
    } cases[] = {
        {"whole note at 44100", 44100, 1.0, 88200 + 44100},
        {"half note at 22050", 22050, 0.5, 22050 + 22050},
        {"no notes", 44100, -1.0, 44100},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        song_reset();
        // Settings are not reset between cases, so every case names its rate. The closing second
        // is counted in frames of that rate: at 22050 a half note lasts 22050 frames and the end
        // comes 22050 later.
        settings.ss_frequency = c.rate;
        startup();
        if (c.note_len > 0)
            note(0.0, 0, c.note_len);

        int nch;
        ss_song_convert_events(&nch);
        EXPECT_EQ(count_ss(SONG_EV_END), 1);
        ASSERT_GT(n_ss_ev, 0);
        EXPECT_EQ(ss_song[n_ss_ev - 1].type, SONG_EV_END);
        EXPECT_EQ(ss_song[n_ss_ev - 1].frame, c.want_end);
    }
}

// Without startup() the song has no tempo, meter or track at all, so there is no end of track
// either, and the end falls one second after frame 0.
TEST_F(SongConvert, EmptySongGivesOnlyTheEnd)
{
    int nch = 99;
    ss_song_convert_events(&nch);
    EXPECT_EQ(nch, 0);
    expect_list({{SONG_EV_END, 44100}});
}

// Events on the same frame are ordered by type. A note's end comes before another note's start, so
// that a note following directly finds the earlier one ended, and the end of track comes after
// everything else there.
TEST_F(SongConvert, OrderWithinOneFrame)
{
    startup();
    /* created in reverse type order, all at time 0.5 of track 0 */
    ev(SONG_EV_SONG_INFO, 0.5, 0);
    ev(SONG_EV_SS_MASTER_VOLUME, 0.5, -1)->vol = 0.5;
    ev(SONG_EV_SS_PRINT_WAVE_TEMPO, 0.5, 0);
    note(0.5, 0, 0.25);
    note(0.25, 0, 0.25); /* ends at 0.5 */
    ev(SONG_EV_SS_EFF_ECHO, 0.5, 0);
    ev(SONG_EV_SS_WAV, 0.5, 0);
    ev(SONG_EV_SS_CHANNEL, 0.5, 0);
    ev(SONG_EV_SS_SUSTAIN, 0.5, 0);
    ev(SONG_EV_TEMPO, 0.5, -1)->amount = 120.0;

    int nch;
    ss_song_convert_events(&nch);

    std::vector<song_ev_type> at;
    // Time 0.5 is frame 44100. The filter leaves out the startup events, the start of the earlier
    // note at 22050 and the end of the later one at 66150.
    for (int n = 0; n < n_ss_ev; n++)
        if (ss_song[n].frame == 44100)
            at.push_back(ss_song[n].type);
    std::vector<song_ev_type> want = {SONG_EV_TEMPO, SONG_EV_SS_SUSTAIN, SONG_EV_SS_CHANNEL,
                                      SONG_EV_SS_WAV, SONG_EV_SS_EFF_ECHO, SONG_EV_NOTE_OFF,
                                      SONG_EV_NOTE, SONG_EV_SS_PRINT_WAVE_TEMPO,
                                      SONG_EV_SS_MASTER_VOLUME, SONG_EV_SONG_INFO, SONG_EV_EOT};
    EXPECT_EQ(at, want);
}

// Whatever the times, lengths and tempos, frames must stay from 0 to below INT_MAX and never
// decrease along the list. Converting an out-of-range or infinite double to int is undefined in
// C++, so values have to be limited before the conversion.
TEST_F(SongConvert, ExtremeTimesAndTemposStayInRange)
{
    struct {
        const char *name;
        double tempo;
        double time;
        double len;
    } cases[] = {
        {"a note a trillion whole notes away", 120.0, 1e12, 0.25},
        {"a note of huge length", 120.0, 1.0, 1e300},
        {"tempo zero", 0.0, 1.0, 0.25},
        {"negative tempo", -120.0, 1.0, 0.25},
        {"tiny tempo", 1e-300, 1.0, 0.25},
        {"huge negative time", 120.0, -1e300, 0.25},
        {"infinite length", 120.0, 1.0, HUGE_VAL},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        song_reset();
        startup();
        ev(SONG_EV_TEMPO, 0.5, -1)->amount = c.tempo;
        note(c.time, 0, c.len);
        // This step moves whatever sorts after 0.75. At tempo 120 it therefore drags not only the
        // note on track 1 but also a first note at 1.0 or 1e12 far before the start.
        ev(SONG_EV_BACK, 0.75, 0)->len = 1e300;
        note(0.75, 1, 0.25);

        int nch;
        ss_song_convert_events(&nch);

        ASSERT_GT(n_ss_ev, 0);
        EXPECT_EQ(count_ss(SONG_EV_END), 1);
        EXPECT_EQ(ss_song[n_ss_ev - 1].type, SONG_EV_END);
        for (int n = 0; n < n_ss_ev; n++) {
            EXPECT_GE(ss_song[n].frame, 0);
            EXPECT_LT(ss_song[n].frame, INT_MAX);
            if (n > 0) {
                EXPECT_LE(ss_song[n - 1].frame, ss_song[n].frame);
            }
        }
        for (int k = 0; k < 2; k++) {
            const song_ev *on = find_ss(SONG_EV_NOTE, k);
            ASSERT_TRUE(on);
            for (int n = 0; n < n_ss_ev; n++)
                if (ss_song[n].type == SONG_EV_NOTE_OFF && ss_song[n].note_id == on->note_id) {
                    EXPECT_GT(ss_song[n].frame, on->frame);
                }
        }
    }
}

// A refused song leaves an empty list, without even an END, and a channel count of 0. The expected
// message spells out 65536, so it has to change together with KVOR_MAX_TRACKS.
TEST_F(SongConvert, TrackNumbersBeyondTheLimitAreRefused)
{
    struct {
        const char *name;
        int trk;
        bool refused;
    } cases[] = {
        {"last track that fits", KVOR_MAX_TRACKS - 1, false},
        {"first track beyond", KVOR_MAX_TRACKS, true},
        {"an arpeggio offset gone wild", 2000000000, true},
        {"INT_MAX", INT_MAX, true},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        song_reset();
        startup();
        note(0.0, c.trk, 0.25);

        capture_err_start();
        int nch = 99;
        ss_song_convert_events(&nch);
        std::string out = capture_err_stop();

        if (c.refused) {
            EXPECT_EQ(out, "Error: track " + std::to_string(c.trk) + " is beyond the 65536 tracks the "
                                                                     "synthesizer can play\n");
            EXPECT_EQ(n_ss_ev, 0);
            EXPECT_EQ(nch, 0);
        }
        else {
            EXPECT_EQ(out, "");
            EXPECT_EQ(n_song_tracks, KVOR_MAX_TRACKS);
            // Each track up to the highest one used gets an end of track, even those without
            // events: a single note on the last track yields KVOR_MAX_TRACKS of them.
            EXPECT_EQ(count_ss(SONG_EV_EOT), KVOR_MAX_TRACKS);
        }
    }
}

TEST_F(SongConvert, ConvertingAgainRebuildsTheList)
{
    startup();
    note(0.0, 0, 0.25);

    int nch;
    ss_song_convert_events(&nch);
    int first = n_ss_ev;
    // The reset must leave both the count at 0 and the pointer null, and the next conversion has
    // to build a list of the same length from that state.
    ss_song_reset();
    EXPECT_EQ(n_ss_ev, 0);
    EXPECT_EQ(ss_song, nullptr);

    song_reset();
    startup();
    note(0.0, 0, 0.25);
    ss_song_convert_events(&nch);
    EXPECT_EQ(n_ss_ev, first);
}
