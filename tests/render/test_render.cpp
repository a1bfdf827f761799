/*
 * Whole renders of small songs built event by event, with tiny WAV, patch
 * and SoundFont samples made by the test, checked frame by frame in the
 * WAV file the render writes: every event the renderer performs, the end
 * of the render, skipping, progress, failures and interrupts.
 */
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <csignal>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "base/base.h"
#include "events.h"
#include "render/render.h"
#include "output/output.h"

namespace {

/* The 16-bit value of a mixed sample at master volume 1.0. */
int out16(double v)
{
    // Clamping comes before scaling and the cast truncates toward zero, so 0.5 gives 16383 (from
    // 16383.5) and 1.5 gives 32767. Expected values pass through here as well, so the tests
    // compare like with like.
    if (v > 1.0)
        v = 1.0;
    if (v < -1.0)
        v = -1.0;
    return (int)(v * 32767.0);
}

/* DC: a looping wave of one value, 0.5 of full scale. */
const double DC = 0.5;

// Each test follows one order: startup(), then events added through layer(), note() or ev(), then
// render(), then the written file read back and compared. Times and lengths are in whole notes; at
// the start-up tempo of 120 and 44100 Hz one whole note is 2 seconds, or 88200 frames, so 0.25 is
// 22050 frames.
class Render : public ::testing::Test {
protected:
    std::string dir, out, dc_wav, ramp_wav, long_ramp_wav;

    void SetUp() override
    {
        // The reset comes before the settings below are assigned. Tests that loop over cases call
        // reset_all() themselves and then assign what they need again.
        reset_all();
        settings.verbose = 0;
        // With interpolation at 0 the expected ramp values can be taken at read positions cut to a
        // whole frame.
        settings.ss_interpolation = 0;
        settings.ss_master_volume = 1.0;
        dir = make_temp_dir();
        out = dir + "/out.wav";

        // 16384 / 32768 is 0.5, the value of DC. All 100 frames are equal, so a loop over them has
        // no seam and holds the level for a note of any length.
        dc_wav = write_temp_file(dir, "dc.wav", make_wav_bytes(1, 44100, 16, std::vector<int>(100, 16384)));
        std::vector<int> ramp;
        // Each frame is 16 higher than the one before, so an output value tells which wave frame
        // was read. The last value, 1999 * 16 = 31984, still fits a signed 16-bit sample.
        for (int k = 0; k < 2000; k++)
            ramp.push_back(k * 16);
        ramp_wav = write_temp_file(dir, "ramp.wav", make_wav_bytes(1, 44100, 16, ramp));
        std::vector<int> long_ramp;
        // 88200 frames last as long as a whole note at tempo 120. The ramp starts again every 2000
        // frames because a single climb at 16 per frame would leave the 16-bit range.
        for (int k = 0; k < 88200; k++)
            long_ramp.push_back((k % 2000) * 16);
        long_ramp_wav = write_temp_file(dir, "long.wav", make_wav_bytes(1, 44100, 16, long_ramp));
    }
    void TearDown() override
    {
        reset_all();
        // Only the sound card test sets this variable, but it is cleared here so that the setting
        // goes away even if that test stops at a failed ASSERT.
        unsetenv("ALSA_CONFIG_PATH");
        // ALSA caches the configuration it has parsed; freeing the cache makes the next use read
        // it again without the test's file.
        snd_config_update_free_global();
    }


    /* A layer for every note, sounding at its own rate for note 69. */
    song_ev *layer(int trk, const std::string &file, double loop_start, double loop_end, double time = 0.0)
    {
        // Only the character pointer of file is handed over here, so callers keep the string alive
        // until render() has returned. Loop points are wave frames; a start of -1 means no loop,
        // as the one-shot case in the last test uses it.
        song_ev *e = ev(SONG_EV_SS_WAV, time, trk);
        e->name = file.c_str();
        e->value = 69;
        e->min = 0;
        e->max = 127;
        e->start = loop_start;
        e->end = loop_end;
        return e;
    }

    // The loop runs over the whole wave, frames 0 to 99.
    song_ev *dc_layer(int trk) { return layer(trk, dc_wav, 0, 99); }

    // The default value 69 is the one layer() gives as the wave's own pitch, so the wave is read
    // at one frame per output frame. Other values change the read speed: 81, an octave up, doubles
    // it.
    song_ev *note(double time, int trk, double len, sample_t vol = 1.0, int value = 69)
    {
        song_ev *e = ev(SONG_EV_NOTE, time, trk);
        e->len = len;
        e->value = value;
        e->vol = vol;
        return e;
    }

    // Passes on the status of ss_song_render(): 0 for a finished render, otherwise a KVOR_EXIT_
    // code or SS_RENDER_INTERRUPTED. The path is taken from the member at the time of the call, so
    // a test may change out beforehand.
    int render(int skip = 0, const char *drv = "wav")
    {
        return ss_song_render(skip, drv, out.c_str());
    }
};

/* Ramp value k of the ramp waves as it comes out at master volume 1.0. */
int ramp16(long k)
{
    // The modulo follows the loop of the ramp: k = 2249 is read as frame 249. Neighbouring frames
    // differ by about 16 in the output, so a tolerance of 16 in the tests allows one frame of
    // error in the read position.
    return out16((k % 2000) * 16 / 32768.0);
}

} // namespace

TEST_F(Render, QuarterNoteEndsInTheFrameAfterItsRelease)
{
    startup();
    dc_layer(0);
    note(0.0, 0, 0.25);

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 44100);
    /* 22050 frames of note, 2205 of release (50 ms), then one silent frame */
    ASSERT_EQ(w.frames(), 22050u + 2205 + 1);

    // The bound includes frame 22050, the first of the release, because the fade starts from a
    // gain of 1.0 and has not yet lowered anything there.
    for (size_t k = 0; k <= 22050; k++)
        ASSERT_EQ(w.at(k, 0), out16(DC)) << k;
    for (int k = 1; k < 2205; k++) {
        // The release is a straight line down to zero: halfway, at k = 1102, the expected value is
        // 8195. The tolerance of 1 covers rounding in the gain.
        ASSERT_NEAR(w.at(22050 + k, 0), out16(DC * (1.0 - k / 2205.0)), 1) << k;
        ASSERT_EQ(w.at(22050 + k, 1), w.at(22050 + k, 0));
    }
    EXPECT_EQ(w.at(24255, 0), 0);
    EXPECT_EQ(w.at(24255, 1), 0);
}

TEST_F(Render, SongWithoutTracksIsOneSilentFrame)
{
    startup();
    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    EXPECT_EQ(w.channels, 2);
    // Even with nothing to play, the frame on which the song ends is rendered, so the file is
    // never empty of frames here.
    ASSERT_EQ(w.frames(), 1u);
    EXPECT_EQ(w.at(0, 0), 0);
    EXPECT_EQ(w.at(0, 1), 0);
}

TEST_F(Render, ChannelEventsSetTheChannelCountAndVolumes)
{
    startup();
    // The channel count follows from the highest channel number given, 3, so four channels are
    // expected. The fourth has volume 0.0 and must still be present in the file, silent.
    sample_t vols[4] = {1.0, 0.5, 0.25, 0.0};
    for (int c = 0; c < 4; c++) {
        song_ev *e = ev(SONG_EV_SS_CHANNEL, 0.0, 0);
        e->channel = c;
        e->vol = vols[c];
    }
    dc_layer(0);
    note(0.0, 0, 0.25);

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    ASSERT_EQ(w.channels, 4);
    for (int c = 0; c < 4; c++)
        EXPECT_EQ(w.at(100, c), out16(DC * vols[c])) << c;
}

TEST_F(Render, ForcedChannelCountWins)
{
    startup();
    song_ev *e = ev(SONG_EV_SS_CHANNEL, 0.0, 0);
    e->channel = 3;
    e->vol = 1.0;
    dc_layer(0);
    note(0.0, 0, 0.25);
    // The event above asks for channel 3, which alone would give four channels. The setting
    // overrides that, and the sound still comes out in the one channel left.
    settings.ss_nchannels = 1;

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.at(0, 0), out16(DC));
}

TEST_F(Render, ChannelsOutsideTheFrameOrTheInstrumentAreIgnored)
{
    startup();
    song_ev *e = ev(SONG_EV_SS_CHANNEL, 0.0, 0);
    // Channel 16 must neither widen the output nor change a volume: the file keeps two channels,
    // and both stay at full level despite the 0.1 given here.
    e->channel = 16;
    e->vol = 0.1;
    e = ev(SONG_EV_SS_CHANNEL, 0.0, 0);
    e->channel = -1;
    e->vol = 0.1;
    e = ev(SONG_EV_SS_EFF_ECHO, 0.0, 0);
    e->channel = 5; /* the instrument has channels 0 and 1 */
    e->len = 1.0;
    e->vol = 0.5;
    e = ev(SONG_EV_SS_EFF_OFF, 0.0, 0);
    e->channel = -7;
    dc_layer(0);
    note(0.0, 0, 0.25);

    capture_err_start();
    int r = render();
    std::string said = capture_err_stop();
    ASSERT_EQ(r, 0);
    // The messages are not in the order in which the events were added: at one instant events are
    // performed by type, so the -7 of the effect-off event comes before the 5 of the echo added
    // ahead of it.
    EXPECT_EQ(said, "Ignoring channel 16 of track 0\n"
                    "Ignoring channel -1 of track 0\n"
                    "Ignoring channel -7 of track 0\n"
                    "Ignoring channel 5 of track 0\n");
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.at(100, 0), out16(DC));
    EXPECT_EQ(w.at(100, 1), out16(DC));
}

/* The progress line as the terminal gets it at second s of a song whose
   written length is total seconds: back to the start of the line, the
   time, the bar, the rest of the line erased. */
std::string progress_line(int s, int total)
{
    // Integer division rounds the bar down: second 1 of 3 fills 8 of 24 places, second 2 fills 16.
    // The test for s >= total also keeps a total of 0 out of the division.
    int filled = s >= total ? 24 : s * 24 / total;
    char line[96];
    // The temporary strings live until the snprintf call is complete, so their c_str() pointers
    // are valid while it reads them.
    snprintf(line, sizeof line, "\r[%02d:%02d / %02d:%02d] [%s%s]\033[K", s / 60, s % 60, total / 60, total % 60,
             std::string((size_t)filled, '#').c_str(), std::string((size_t)(24 - filled), '-').c_str());
    return line;
}

const std::string CLEARED = "\r\033[K";

TEST_F(Render, ProgressLineEverySecondOnATerminal)
{
    settings.verbose = 1;
    startup();
    dc_layer(0);
    note(0.0, 0, 1.25); /* 2.5 seconds, then the release */

    capture_tty_start();
    int r = render();
    std::string said = capture_tty_stop();
    ASSERT_EQ(r, 0);
    // The 2.5 seconds are shown rounded up to a total of 3. Sound ends at 2.55 seconds, so no line
    // for second 3 is drawn and the bar never fills; the line is then wiped.
    EXPECT_EQ(said, progress_line(0, 3) + progress_line(1, 3) + progress_line(2, 3) + CLEARED);
}

TEST_F(Render, NoProgressOffATerminal)
{
    settings.verbose = 1;
    startup();
    dc_layer(0);
    note(0.0, 0, 1.25);

    capture_start();
    capture_err_start();
    int r = render();
    std::string err = capture_err_stop();
    // This local out hides the fixture's member of the same name in the test body only; render()
    // still reads the member and writes to the file path.
    std::string out = capture_stop();
    ASSERT_EQ(r, 0);
    EXPECT_EQ(err, "") << "a pipe or a log gets no progress";
    EXPECT_EQ(out, "");

    /* nor a terminal at -D 0 */
    settings.verbose = 0;
    // The same song is rendered a second time without a reset; only the verbosity has changed, and
    // the output is now a terminal.
    capture_tty_start();
    r = render();
    std::string quiet = capture_tty_stop();
    ASSERT_EQ(r, 0);
    EXPECT_EQ(quiet, "");
}

TEST_F(Render, ProgressShowsMinutes)
{
    settings.verbose = 1;
    // The low rate keeps the song of 62 seconds down to about 62000 frames.
    settings.ss_frequency = 1000;
    startup();
    // No layer and no note exist here; the event only gives the track a length.
    ev(SONG_EV_SS_SUSTAIN, 31.0, 0)->amount = 50.0; /* the track ends at 62 s */

    capture_tty_start();
    int r = render();
    std::string said = capture_tty_stop();
    ASSERT_EQ(r, 0);
    std::string want;
    // Second 62 is included because the track's last frame falls exactly on it, which is the one
    // time in these tests that the bar is full.
    for (int s = 0; s <= 62; s++)
        want += progress_line(s, 62);
    EXPECT_EQ(said, want + CLEARED);
}

/* A message during the render wipes the progress line first, so that it
   stands on a line of its own; the next second draws the line again. */
TEST_F(Render, MessagesDoNotRunIntoTheProgress)
{
    settings.verbose = 1;
    startup();
    dc_layer(0);
    note(0.0, 0, 1.25);
    // 0.75 whole notes is 1.5 seconds, between the lines for seconds 1 and 2, so the message must
    // find a progress line on the screen to wipe.
    song_ev *e = ev(SONG_EV_SS_CHANNEL, 1.5 / 2, 0); /* at 1.5 seconds */
    e->channel = 16;
    e->vol = 0.5;

    capture_tty_start();
    int r = render();
    std::string said = capture_tty_stop();
    ASSERT_EQ(r, 0);
    // No progress line is redrawn straight after the message; the one for second 2 is next, and
    // the last CLEARED belongs to the end of the render.
    EXPECT_EQ(said, progress_line(0, 3) + progress_line(1, 3) + CLEARED + "Ignoring channel 16 of track 0\n" +
                        progress_line(2, 3) + CLEARED);
}

TEST_F(Render, CountsLineAtVerbosityTwo)
{
    settings.verbose = 2;
    startup();
    dc_layer(0);
    note(0.0, 0, 0.25);
    capture_err_start();
    int r = render();
    // The search below starts and stops at position 0, so it tests only how the text begins;
    // further output at this verbosity is allowed. The count of channels is 0 because no channel
    // event was given, although the file gets two.
    std::string said = capture_err_stop();
    ASSERT_EQ(r, 0);
    /* tempo, wav, note, its end, end of track, end of song */
    EXPECT_EQ(said.rfind("Tracks: 1 Channels: 0 Events: 6\n", 0), 0u) << said;
}

TEST_F(Render, MasterVolumeChangesItsOwnFrame)
{
    startup();
    dc_layer(0);
    note(0.0, 0, 0.5);
    // 0.25 whole notes is frame 22050, and the new volume must already apply to that frame. The
    // track of -1 ties the event to no track.
    ev(SONG_EV_SS_MASTER_VOLUME, 0.25, -1)->vol = 0.25;

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    EXPECT_EQ(w.at(22049, 0), out16(DC));
    EXPECT_EQ(w.at(22050, 0), out16(DC * 0.25));
    // The event writes the global setting itself, so the change outlasts the render until
    // something assigns the setting again.
    EXPECT_DOUBLE_EQ(settings.ss_master_volume, 0.25);
    /* the peak is taken before the master volume */
    EXPECT_DOUBLE_EQ(ss_max, DC);
    // The optimal volume is the factor that would bring the peak to full scale: 1 / 0.5 = 2.
    EXPECT_DOUBLE_EQ(ss_optimal_volume, 1.0 / DC);
}

TEST_F(Render, TracksAreMixedAndClippingIsCounted)
{
    startup();
    for (int t = 0; t < 3; t++) {
        dc_layer(t);
        note(0.0, t, 0.25, 0.5);
    }
    // Assigned after SetUp() gave 1.0, so this render starts at the doubled volume.
    settings.ss_master_volume = 2.0;

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    /* 3 x 0.5 x 0.5 = 0.75, doubled: 1.5, clipped in both channels */
    EXPECT_EQ(w.at(0, 0), 32767);
    EXPECT_DOUBLE_EQ(ss_max, 0.75);
    // Clipping is counted per channel sample: 22050 frames in two channels give 44100. It is a
    // lower bound because the release also clips at first, while 1.5 times its gain stays above
    // 1.0.
    EXPECT_GE(ss_output_clipped, 2 * 22050);
}

TEST_F(Render, NoteEndsFindTheirOwnNotes)
{
    startup();
    dc_layer(0);
    // Both notes share track, pitch, start and volume, so only the link between a note and its own
    // end can tell them apart. Had the first end stopped the wrong voice, the lengths would be
    // swapped.
    note(0.0, 0, 0.5, 0.25);
    note(0.0, 0, 0.25, 0.25);

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    EXPECT_EQ(w.at(1000, 0), out16(DC * 0.5));
    /* the short note has faded by 22050 + 2205; the long one sounds on */
    EXPECT_EQ(w.at(30000, 0), out16(DC * 0.25));
    // The longer note ends at 0.5 whole notes, frame 44100, and its release and one silent frame
    // follow.
    EXPECT_EQ(w.frames(), 44100u + 2205 + 1);
}

TEST_F(Render, EndOfTrackKeepsTheRenderGoingToTheTracksLastEvent)
{
    startup();
    dc_layer(0);
    note(0.0, 0, 0.25);
    // Sounds nothing, but it is the track's last event, long after the note has faded at frame
    // 24255.
    ev(SONG_EV_SS_SUSTAIN, 2.0, 0)->amount = 50.0;

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    /* the track ends at 2.0 whole notes: frame 176400 is its last */
    EXPECT_EQ(w.frames(), 176400u + 1);
    EXPECT_EQ(w.at(100000, 0), 0);
}

TEST_F(Render, VoicesOutliveTheEndOfTheSong)
{
    startup();
    // 2000 ms of release is 88200 frames, longer than the song has left after the note, so the
    // voice is still fading when the last event has been performed.
    ev(SONG_EV_SS_SUSTAIN, 0.0, 0)->amount = 2000.0;
    dc_layer(0);
    note(0.0, 0, 0.25);

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    /* the end of the song is at 66150; the release of 88200 frames goes on */
    EXPECT_EQ(w.frames(), 22050u + 88200 + 1);
    // Frame 100000 is 77950 frames into the release of 88200, where about 12 percent of the level
    // is left.
    EXPECT_GT(w.at(100000, 0), 0);
}

TEST_F(Render, SustainSetsTheReleaseLength)
{
    startup();
    // 10 ms is 441 frames, in place of the default 2205.
    ev(SONG_EV_SS_SUSTAIN, 0.0, 0)->amount = 10.0;
    dc_layer(0);
    note(0.0, 0, 0.25);

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    EXPECT_EQ(w.frames(), 22050u + 441 + 1);
}

TEST_F(Render, AttackRampsTheStart)
{
    startup();
    ev(SONG_EV_SS_ATTACK, 0.0, 0)->amount = 10.0;
    dc_layer(0);
    note(0.0, 0, 0.25);

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    // The ramp is already one step up on the first frame, 1/441 and not 0, and reaches full level
    // at k = 440.
    for (int k = 0; k < 441; k++)
        ASSERT_NEAR(w.at(k, 0), out16(DC * (k + 1) / 441.0), 1) << k;
    EXPECT_NEAR(w.at(1000, 0), out16(DC), 1);
}

TEST_F(Render, VibratoSwingsTheReadPosition)
{
    startup();
    song_ev *v = ev(SONG_EV_SS_VIBRATO, 0.0, 0);
    v->depth = 1.0; /* 44.1 frames */
    v->freq = 5.0;
    layer(0, ramp_wav, 0, 1999);
    note(0.0, 0, 0.25);

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    /* 1/20 s into the note the swing is at its widest, about +44 frames */
    int k = 2205;
    // The phase at k = 2205 is 31.4 / 44100 * 2206 = 1.5707, where the sine is about 1, so the
    // position is about 2249.1. The loop brings that to ramp frame 249. The tolerance of 40 allows
    // about two and a half ramp frames.
    double pos = k + sin(5.0 * 6.28 / 44100 * (k + 1)) * 44.1;
    EXPECT_NEAR(w.at(k, 0), ramp16((long)pos), 40);
    int differ = 0;
    // Counts frames that differ from a plain reading of the ramp, so a render that ignored the
    // vibrato would give 0 here.
    for (int j = 0; j < 1999; j++)
        differ += w.at(j, 0) != ramp16(j);
    // The bound leaves room for the frames near each zero crossing of the swing, where the
    // position is the same as without vibrato.
    EXPECT_GT(differ, 1500);
}

TEST_F(Render, PortamentoBendsTheIncrement)
{
    startup();
    ev(SONG_EV_SS_PORTAMENTO, 0.0, 0)->amount = 100.0; /* 1e-4 per frame */
    layer(0, ramp_wav, 0, 1999);
    note(0.0, 0, 0.25);

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    // The first frame is read at position 0 and the second one whole step later, so the bend does
    // not show in either. The step grows by 1e-4 per frame, and its sum only then runs ahead.
    EXPECT_EQ(w.at(0, 0), ramp16(0));
    EXPECT_EQ(w.at(1, 0), ramp16(1));
    /* cursor after 1000 frames: 1000 + 1e-4 x 1000 x 999 / 2 = 1049.95 */
    EXPECT_NEAR(w.at(1000, 0), ramp16(1049), 16);
}

TEST_F(Render, PortamentoScalesWithTheRate)
{
    // At half the rate the same amount must bend twice as much per frame, so that the glide per
    // second stays comparable.
    settings.ss_frequency = 22050;
    startup();
    ev(SONG_EV_SS_PORTAMENTO, 0.0, 0)->amount = 100.0; /* 2e-4 per frame */
    std::vector<int> ramp;
    for (int k = 0; k < 2000; k++)
        ramp.push_back(k * 16);
    // The ramp is written again at 22050 Hz so that its own step stays one frame per output frame;
    // the 44100 Hz file would be read two frames at a time.
    std::string slow = write_temp_file(dir, "ramp22.wav", make_wav_bytes(1, 22050, 16, ramp));
    layer(0, slow, 0, 1999);
    note(0.0, 0, 0.25);

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    /* cursor after 1000 frames: 1000 + 2e-4 x 1000 x 999 / 2 = 1099.9 */
    EXPECT_NEAR(w.at(1000, 0), ramp16(1099), 16);
}

TEST_F(Render, EffectsOnOneChannel)
{
    struct fx {
        song_ev_type type;
        // The rows below fill these fields by position, so the order here is part of the table:
        // type, len, vol, depth, freq, phase, initial, final, time. Moving a field would change
        // the rows without an error from the compiler.
        double len = 0, vol = 0, depth = 0, freq = 0, phase = 0, initial = 0, final = 0;
        double time = 0; /* whole notes */
    };
    struct {
        const char *name;
        // The order in a row is the order of adding, not of processing. In "distort and echo
        // together" the echo runs first: 0.5 becomes 0.75, then 0.75 - 0.5 * 0.75^3 is about
        // 0.539. With the echo a sixteenth of a second or more later, the distortion runs first:
        // 0.4375, then 0.4375 * 1.5.
        std::vector<fx> chain;
        // The range stops before to. It is chosen to fit the formula: the comb is checked for
        // three rounds of its 44-frame line (1 ms at 44100 Hz, cut to whole frames), the flanger
        // only once its delay line is full of DC.
        int from, to; /* frames checked */
        // Gives the level of channel 0 at frame k before conversion. Values above 1.0 are clamped
        // by out16() like the render's own: the comb's 2.5 * DC = 1.25 is compared as 32767.
        double (*want)(int k);
    } cases[] = {
        {"delay 1 ms", {{SONG_EV_SS_EFF_DELAY, 1.0}}, 0, 200, [](int k) { return k < 44 ? 0.0 : DC; }},
        {"echo 1 ms, 0.5", {{SONG_EV_SS_EFF_ECHO, 1.0, 0.5}}, 0, 200, [](int k) { return k < 44 ? DC : DC * 1.5; }},
        {"comb 1 ms, 0.5", {{SONG_EV_SS_EFF_COMB, 1.0, 0.5}}, 0, 132, [](int k) { return k < 44 ? DC : (k < 88 ? 2 * DC : 2.5 * DC); }},
        {"allpass 1 ms, 0.5", {{SONG_EV_SS_EFF_ALLPASS, 1.0, 0.5}}, 0, 88, [](int k) { return k < 44 ? -0.5 * DC : 0.25 * DC; }},
        {"flanger settles on DC", {{SONG_EV_SS_EFF_FLANGER, 5.0, 0.5, 1.0, 1.0, 0.0}}, 1000, 1100, [](int) { return 1.5 * DC; }},
        {"wobble 1 Hz, quarter phase, half depth", {{SONG_EV_SS_EFF_WOBBLE, 0, 0.5, 0, 1.0, 0.25}}, 0, 5000, [](int k) { return fabs(sin(0.25 * 6.28 + k * 6.28 / 44100)) * DC * 0.5 + 0.5 * DC; }},
        {"square wobble 10 Hz", {{SONG_EV_SS_EFF_SQWOBBLE, 0, 0, 0, 10.0, 0.25}}, 0, 5000, [](int k) { return sin(0.25 * 6.28 + k * 62.8 / 44100) > 0.0 ? DC : 0.0; }},
        {"half wobble 10 Hz", {{SONG_EV_SS_EFF_HFWOBBLE, 0, 0, 0, 10.0, 0.25}}, 0, 5000, [](int k) {
             // The phase of 0.25 is a quarter turn, so the wave starts at its top; 62.8 is 6.28
             // times 10 Hz. The negative half of each turn is expected as silence.
             double s = sin(0.25 * 6.28 + k * 62.8 / 44100);
             return s > 0.0 ? s * DC : 0.0;
         }},
        {"fader 100 ms, 0 to 1", {{SONG_EV_SS_EFF_FADER, 100.0, 0, 0, 0, 0, 0.0, 1.0}}, 0, 8000, [](int k) { return (k < 4410 ? k / 4410.0 : 1.0) * DC; }},
        {"reverb", {{SONG_EV_SS_EFF_REVERB}}, 0, 882, [](int) { return -0.729 * DC; }},
        {"foldback at 0.3", {{SONG_EV_SS_EFF_FOLDBACK, 0, 0.3}}, 0, 100, [](int) { return 0.1; }},
        {"atan 1.0", {{SONG_EV_SS_EFF_ATAN, 0, 1.0}}, 0, 100, [](int) { return atan(DC); }},
        {"distort 0.5", {{SONG_EV_SS_EFF_DISTORT, 0, 0.5}}, 0, 100, [](int) { return 0.4375; }},
        {"overdrive 1.0", {{SONG_EV_SS_EFF_OVERDRIVE, 0, 1.0}}, 0, 100, [](int) { return 0.6; }},
        /* at one instant the chain is built in event type order */
        {"distort and echo together", {{SONG_EV_SS_EFF_DISTORT, 0, 0.5}, {SONG_EV_SS_EFF_ECHO, 1.0, 0.5}}, 0, 100, [](int k) { return k < 44 ? 0.4375 : 0.75 - 0.5 * 0.75 * 0.75 * 0.75; }},
        /* an echo added later runs after the distortion */
        {"distort, later echo", {{SONG_EV_SS_EFF_DISTORT, 0, 0.5}, {SONG_EV_SS_EFF_ECHO, 1.0, 0.5, 0, 0, 0, 0, 0, 0.125}}, 0, 11200, [](int k) { return k < 11025 + 44 ? 0.4375 : 0.4375 * 1.5; }},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Events would otherwise pile up from case to case, and the effects of one row would act
        // on the next.
        reset_all();
        settings.verbose = 0;
        settings.ss_interpolation = 0;
        settings.ss_master_volume = 1.0;
        startup();
        dc_layer(0);
        for (const fx &f : c.chain) {
            song_ev *e = ev(f.type, f.time, 0);
            // Only channel 0 gets the chain, which lets channel 1 serve as the dry reference in
            // the same render.
            e->channel = 0;
            e->len = f.len;
            e->vol = f.vol;
            e->depth = f.depth;
            e->freq = f.freq;
            e->phase = f.phase;
            e->initial = f.initial;
            e->final = f.final;
        }
        note(0.0, 0, 0.25);

        ASSERT_EQ(render(), 0);
        wav_file w = read_wav(out);
        ASSERT_TRUE(w.complete);
        int bad = 0;
        for (int k = c.from; k < c.to; k++) {
            // The count goes up only on a mismatch, since && tests bad last, and at most five
            // failures per case are reported for both channels together. Without the limit a wrong
            // effect would report thousands of frames.
            if (abs(w.at(k, 0) - out16(c.want(k))) > 1 && bad++ < 5)
                ADD_FAILURE() << "frame " << k << ": " << w.at(k, 0) << " want " << out16(c.want(k));
            /* the other channel stays dry */
            if (w.at(k, 1) != out16(DC) && bad++ < 5)
                ADD_FAILURE() << "frame " << k << " of channel 1: " << w.at(k, 1);
        }
    }
}

TEST_F(Render, EffectOffClearsTheChain)
{
    startup();
    dc_layer(0);
    song_ev *e = ev(SONG_EV_SS_EFF_ECHO, 0.0, 0);
    e->channel = 1;
    e->len = 1.0;
    e->vol = 0.5;
    // 0.125 whole notes is frame 11025. The echo must still sound in the frame before and be gone
    // in this one, not fade out.
    ev(SONG_EV_SS_EFF_OFF, 0.125, 0)->channel = 1;
    note(0.0, 0, 0.25);

    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    EXPECT_EQ(w.at(11024, 1), out16(1.5 * DC));
    EXPECT_EQ(w.at(11025, 1), out16(DC));
    // Channel 0 never had a chain and shows that the echo stayed in channel 1.
    EXPECT_EQ(w.at(11024, 0), out16(DC));
}

/* Delay lines count against the song's memory bound: a score whose
   echoes pass it stops the render with the memory status and a message,
   and the file written so far is complete. (A hundred echoes of a minute
   take 2 GB.) */
TEST_F(Render, DelayLinesPassingTheMemoryBoundStopTheRender)
{
    startup();
    dc_layer(0);
    note(0.0, 0, 1.0);
    for (int n = 0; n < 100; n++) {
        song_ev *e = ev(SONG_EV_SS_EFF_ECHO, 0.25, 0);
        // The echoes alternate between the two channels, so it is their sum over all chains that
        // passes the bound, at about 21 MB for each.
        e->channel = n % 2;
        e->len = 60000.0;
        e->vol = 0.5;
    }
    // The statement runs in a child process, so the lowered limit and the exit do not touch this
    // one. If the render returned, exit(0) would end the child with the wrong status and fail the
    // test. The file it wrote stays on disk for the checks that follow.
    EXPECT_EXIT(
        {
            kvor_mem_limit = (size_t)64 << 20;
            render();
            exit(0);
        },
        testing::ExitedWithCode(KVOR_EXIT_MEMORY), "needs more memory than its bound of 64 MB \\(delay lines of effects\\)");
    wav_file w = read_wav(out);
    EXPECT_TRUE(w.complete);
    // 0.25 whole notes is frame 22050; the frame on which the echoes start is not written.
    EXPECT_EQ(w.frames(), 22050u) << "the frames before the echoes";
}

TEST_F(Render, PitchStretchPlaysTheWaveInTheNotesLength)
{
    struct {
        const char *name;
        double tempo; /* 0: the start-up 120 only */
        double len;
        double inc; /* expected read speed */
    } cases[] = {
        {"a whole note at 120 is the wave's own length", 0.0, 1.0, 1.0},
        {"at tempo 240 twice as fast", 240.0, 1.0, 2.0},
        {"at tempo 60 half as fast", 60.0, 1.0, 0.5},
        {"the length multiplies", 0.0, 2.0, 2.0},
    };
    // The wave lasts 88200 frames and a whole note at 120 lasts 88200 too, so the speed is 1.0. At
    // 240 the note has 44100 frames and the speed is 2.0. A len of 2.0 multiplies the speed; it
    // does not stretch the note to half speed.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_all();
        settings.verbose = 0;
        settings.ss_interpolation = 0;
        settings.ss_master_volume = 1.0;
        startup();
        if (c.tempo > 0)
            ev(SONG_EV_TEMPO, 0.0, -1)->amount = c.tempo;
        // The stretch works from the length of the wave, so the long ramp is used without loop
        // points.
        layer(0, long_ramp_wav, -1, -1);
        song_ev *e = ev(SONG_EV_SS_PITCH_STRETCH, 0.0, 0);
        e->value = 69;
        e->len = c.len;
        e->vol = 1.0;

        ASSERT_EQ(render(), 0);
        wav_file w = read_wav(out);
        ASSERT_TRUE(w.complete);
        // The tolerance of 16 is one ramp step, for a cursor that falls just short of a whole
        // frame.
        for (int k = 0; k < 1000; k++)
            ASSERT_NEAR(w.at(k, 0), ramp16((long)(k * c.inc)), 16) << k;
    }
}

TEST_F(Render, PrintWaveTempoAtEveryVerbosity)
{
    startup();
    layer(0, long_ramp_wav, -1, -1);
    song_ev *e = ev(SONG_EV_SS_PRINT_WAVE_TEMPO, 0.0, 0);
    e->value = 69;
    e->len = 1.0;
    e = ev(SONG_EV_SS_PRINT_WAVE_TEMPO, 0.0, 0);
    // 81 is an octave above the wave's own 69: the wave runs twice as fast and fills a whole note
    // in half the time, hence 240 where 69 gives 120.
    e->value = 81;
    e->len = 1.0;

    capture_err_start();
    int r = render();
    std::string said = capture_err_stop();
    ASSERT_EQ(r, 0);
    // The verbosity is still the 0 from SetUp(), and the lines must appear all the same, with
    // nothing else beside them.
    EXPECT_EQ(said, "Optimal tempo: 120.000000\nOptimal tempo: 240.000000\n");
}

TEST_F(Render, NotesNoLayerCoversAreSkipped)
{
    settings.verbose = 1;
    startup();
    song_ev *l = layer(0, dc_wav, 0, 99);
    // The range 60 to 62 leaves out 69, 70 and 72, the three notes used below.
    l->min = 60;
    l->max = 62;
    song_ev *e = ev(SONG_EV_SS_PITCH_STRETCH, 0.0, 0);
    e->value = 69;
    e->len = 0.25;
    e->vol = 1.0;
    e = ev(SONG_EV_SS_PRINT_WAVE_TEMPO, 0.0, 0);
    e->value = 70;
    e->len = 1.0;
    note(0.0, 0, 0.25, 1.0, 72); /* an ordinary note: silently nothing */

    capture_err_start();
    int r = render();
    std::string said = capture_err_stop();
    ASSERT_EQ(r, 0);
    // Searched for instead of compared as a whole, since other messages may stand beside these at
    // verbosity 1.
    EXPECT_NE(said.find("No layer for note 69 of track 0\n"), std::string::npos) << said;
    EXPECT_NE(said.find("No layer for note 70 of track 0\n"), std::string::npos) << said;
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    for (size_t k = 0; k < w.frames(); k++)
        ASSERT_EQ(w.at(k, 0), 0) << k;
}

TEST_F(Render, SongInformationWritesCueEntriesAtItsFrames)
{
    // 1000 Hz keeps the song of more than a minute small; the cue times are in seconds, so the
    // rate must not show in them.
    settings.ss_frequency = 1000;
    std::string cue = dir + "/s.cue";
    settings.ss_cue_file_name = cue.c_str();
    startup();
    song_ev *e = ev(SONG_EV_SONG_INFO, 0.0, 0);
    e->str2 = "Ann";
    e->name = "First";
    e = ev(SONG_EV_SONG_INFO, 30.75, 0); /* 61.5 s at tempo 120 */
    e->str2 = "Bob";
    // Double quotes delimit the field in the cue sheet, so those inside a title are expected as
    // single quotes.
    e->name = "Second \"take\"";

    ASSERT_EQ(render(), 0);
    // 61.5 seconds appear as 01:01:00: the index is cut to whole seconds, and the half second does
    // not reach its last field.
    EXPECT_EQ(read_text_file(cue), "FILE \"" + out + "\" WAVE\n"
                                                     "TRACK 01 AUDIO\n  PERFORMER \"Ann\"\n  TITLE \"First\"\n"
                                                     "  INDEX 01 00:00:00\n"
                                                     "TRACK 02 AUDIO\n  PERFORMER \"Bob\"\n  TITLE \"Second 'take'\"\n"
                                                     "  INDEX 01 01:01:00\n");
}

TEST_F(Render, NoCueSheetWithoutSongInformation)
{
    std::string cue = dir + "/s.cue";
    settings.ss_cue_file_name = cue.c_str();
    startup();
    dc_layer(0);
    note(0.0, 0, 0.25);
    ASSERT_EQ(render(), 0);
    // A file name in the settings is not enough: the sheet is made only when the song has
    // information to put in it.
    EXPECT_FALSE(file_exists(cue));
}

TEST_F(Render, SkipBeyondTheEnd)
{
    startup();
    dc_layer(0);
    note(0.0, 0, 0.25);
    note(0.5, 0, 0.25);

    // The argument is in seconds, far past a song that lasts less than 2.
    ASSERT_EQ(render(100), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    /* every note skipped; the track's end at 0.5 is the one frame rendered */
    ASSERT_EQ(w.frames(), 1u);
    EXPECT_EQ(w.at(0, 0), 0);
}

TEST_F(Render, SkipStartsNearTheSkipPoint)
{
    startup();
    ev(SONG_EV_SS_SUSTAIN, 0.25, 0)->amount = 10.0; /* performed while skipping */
    dc_layer(0);
    note(0.0, 0, 0.125); /* skipped, and so is its end at 11025 */
    note(1.0, 0, 0.25);  /* frame 88200, after the 1 s skip */

    ASSERT_EQ(render(1), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    /* the sustain at frame 22050 is performed and its frame rendered;
       the counter then walks from 22051 to the next event (88200) */
    ASSERT_EQ(w.frames(), (88200u - 22050) + 22050 + 441 + 1);
    EXPECT_EQ(w.at(0, 0), 0);
    EXPECT_EQ(w.at(88200 - 22050, 0), out16(DC));
}

/* A sample that does not load, at the start of the song or later in it,
   stops the render before the output is opened: the message names the
   file and why, and nothing is written (an event made without a script
   has no place, so the message has the program's name instead). */
TEST_F(Render, FailedLoadsWriteNothing)
{
    struct {
        const char *name;
        song_ev_type type;
        double time;
    } cases[] = {
        {"wav at the start", SONG_EV_SS_WAV, 0.0},
        {"wav half a second in", SONG_EV_SS_WAV, 0.25},
        {"pat", SONG_EV_SS_PAT, 0.0},
        {"sf2", SONG_EV_SS_SF2, 0.5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_all();
        settings.verbose = 0;
        startup();
        dc_layer(0);
        note(0.0, 0, 1.0);
        std::string missing = dir + "/missing.file";
        // The failing layer sits on track 1 while track 0 could play, so one bad sample has to
        // stop the whole song and not just its track. The string is declared in the loop body and
        // lives past the render.
        ev(c.type, c.time, 1)->name = missing.c_str();
        note(0.0, 1, 2.0);

        // Removes any earlier output, so that the check for the file below can only see what this
        // render wrote.
        unlink(out.c_str());
        capture_err_start();
        int r = render();
        std::string said = capture_err_stop();
        EXPECT_EQ(r, KVOR_EXIT_LOAD);
        EXPECT_EQ(said, "kvor: can't find '" + missing + "' in the library path\n");
        EXPECT_FALSE(file_exists(out));
    }
}

TEST_F(Render, Sf2WithoutTheNamedInstrumentFailsToLoad)
{
    std::vector<int16_t> data(2000, 16384);
    // A bank with the single instrument "Lead" and one sample; the file itself is sound, so the
    // failure can come only from the name asked for.
    sf2_bank bank = make_sf2_bank({{"Lead", {sf2_zone_desc{-1, -1, -1, 0, {}}}}},
                                  {{"s", data, 0, 0, 44100, 60, 1}});
    std::string sf2 = write_temp_file(dir, "b.sf2", make_sf2_bytes(bank));
    startup();
    song_ev *e = ev(SONG_EV_SS_SF2, 0.0, 0);
    e->name = sf2.c_str();
    e->str2 = "Nonesuch";
    note(0.0, 0, 0.25, 1.0, 60);

    unlink(out.c_str());
    capture_err_start();
    int r = render();
    std::string said = capture_err_stop();
    EXPECT_EQ(r, KVOR_EXIT_LOAD);
    EXPECT_EQ(said, "kvor: no instrument \"Nonesuch\" in '" + sf2 + "'; kvor '" + sf2 + "' lists them\n");
    EXPECT_FALSE(file_exists(out));
}

TEST_F(Render, PatchAndSoundFontLayersPlay)
{
    struct {
        const char *name;
        song_ev_type type;
    } cases[] = {
        {"patch", SONG_EV_SS_PAT},
        {"soundfont", SONG_EV_SS_SF2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_all();
        settings.verbose = 0;
        settings.ss_master_volume = 1.0;
        std::string file;
        if (c.type == SONG_EV_SS_PAT) {
            pat_sample ps;
            ps.data.assign(4000, 16384);
            ps.mode = PAT_16BIT | PAT_LOOP;
            ps.loop_start = 0;
            // The patch counts loop points in bytes, two for each 16-bit frame.
            ps.loop_end = 7998; /* bytes: frame 3999 */
            file = write_temp_file(dir, "p.pat", make_pat_bytes({ps}));
        }
        else {
            std::vector<int16_t> data(4000, 16384);
            sf2_bank bank = make_sf2_bank({{"Lead", {sf2_zone_desc{-1, -1, -1, 0, {}}}}},
                                          {{"s", data, 0, 0, 44100, 60, 1}});
            file = write_temp_file(dir, "b.sf2", make_sf2_bytes(bank));
        }
        startup();
        song_ev *e = ev(c.type, 0.0, 0);
        e->name = file.c_str();
        // Only the SoundFont holds named instruments to choose from; the patch gets none.
        e->str2 = c.type == SONG_EV_SS_SF2 ? "Lead" : nullptr;
        note(0.0, 0, 0.25, 1.0, 60);

        capture_err_start();
        int r = render();
        std::string said = capture_err_stop();
        ASSERT_EQ(r, 0) << said;
        wav_file w = read_wav(out);
        ASSERT_TRUE(w.complete);
        // Asks only that the layer is clearly heard. Unlike the WAV tests, no exact level is
        // expected from these two formats.
        EXPECT_GT(w.at(100, 0), 1000);
    }
}

TEST_F(Render, PagedRenderEqualsWholeRender)
{
    std::vector<int> wave;
    // The two sines do not line up in period, so a page read from the wrong place would change the
    // output. Their sum stays within 15000.
    for (int k = 0; k < 5000; k++)
        wave.push_back((int)(12000 * sin(k * 0.01) + 3000 * sin(k * 0.37)));
    std::string file = write_temp_file(dir, "w.wav", make_wav_bytes(1, 44100, 16, wave));

    std::vector<bytes_t> outs;
    // The first size is larger than the whole wave of 5000 frames and gives the reference; the
    // other two have to fetch it in pieces, with the loop from 4900 back to 100 crossing between
    // them.
    for (int page : {441000, 300, 1000}) {
        SCOPED_TRACE(page);
        reset_all();
        settings.verbose = 0;
        // Has to follow reset_all() and precede the render that loads the wave.
        settings.ss_page_size = page;
        startup();
        layer(0, file, 100, 4900);
        note(0.0, 0, 0.25, 0.8, 70); /* a fractional step through the wave */
        note(0.125, 0, 0.25, 0.5, 64);
        ASSERT_EQ(render(), 0);
        outs.push_back(read_file(out));
    }
    // Makes sure that the equal files are not merely equally empty: 44 bytes of header and 4 bytes
    // per stereo frame.
    ASSERT_GT(outs[0].size(), 44u + 4 * 22050);
    EXPECT_TRUE(outs[0] == outs[1]);
    EXPECT_TRUE(outs[0] == outs[2]);
}

TEST_F(Render, WriteErrorStopsTheRender)
{
    // On Linux this device opens normally and fails each write with a full disk, so the error
    // arises during the render and not at the open.
    if (!file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    startup();
    dc_layer(0);
    // Eight seconds make about 1.4 MB of output, enough for the failure to show while there is
    // still much to render.
    note(0.0, 0, 4.0);
    out = "/dev/full";

    capture_err_start();
    int r = render();
    std::string said = capture_err_stop();
    EXPECT_EQ(r, KVOR_EXIT_WRITE);
    EXPECT_EQ(said, "Error: can't write output file '/dev/full'\n");
}

TEST_F(Render, NoDriver)
{
    startup();
    dc_layer(0);
    note(0.0, 0, 0.25);

    capture_err_start();
    int r = render(0, "nosuch");
    std::string said = capture_err_stop();
    EXPECT_EQ(r, KVOR_EXIT_DRIVER);
    EXPECT_EQ(said, "Error: can't init driver\nkvor: no driver is named 'nosuch' (configured: alsa wav)\n");
    // Asking for an unknown driver must not fall back to the file.
    EXPECT_FALSE(file_exists(out));
}

TEST_F(Render, TraceDumpsAndOpensNothing)
{
    settings.trace = 1;
    settings.verbose = 2;
    startup();
    dc_layer(0);
    note(0.0, 0, 0.25);

    capture_start();
    capture_err_start();
    int r = render();
    std::string err = capture_err_stop();
    std::string said = capture_stop();
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(file_exists(out));
    /* the dumps on the output, the count line a message */
    size_t g = said.find("\n** GENERIC SONG EVENT DUMP **\n\n");
    size_t s = said.find("** SOFTWARE SYNTHESIZER EVENT DUMP **\n\n");
    ASSERT_NE(g, std::string::npos);
    ASSERT_NE(s, std::string::npos);
    EXPECT_LT(g, s);
    EXPECT_EQ(said.find("Tracks:"), std::string::npos);
    EXPECT_EQ(err, "Tracks: 1 Channels: 0 Events: 6\n");
    // The end of the note, at 0.25 whole notes; the frame 66150 checked next is the end of the
    // song, as in VoicesOutliveTheEndOfTheSong.
    EXPECT_NE(said.find("FRM:    22050 "), std::string::npos);
    EXPECT_NE(said.find("FRM:    66150 "), std::string::npos);
    EXPECT_EQ(said.substr(said.size() - 2), "\n\n");
}

TEST_F(Render, TooManyTracksIsRefusedWithoutOutput)
{
    startup();
    // The track number itself is the load here: a table with one entry per track up to this number
    // would be huge, so the song has to be refused.
    note(0.0, 2000000000, 0.25);
    capture_err_start();
    int r = render();
    std::string said = capture_err_stop();
    EXPECT_EQ(r, KVOR_EXIT_COMPILE);
    EXPECT_EQ(said, "Error: track 2000000000 is beyond the 65536 tracks the synthesizer can play\n");
    EXPECT_FALSE(file_exists(out));
}

TEST_F(Render, TheLastTrackNumberThatFitsHasItsInstrument)
{
    startup();
    // Track numbers start at 0, so this is the highest one allowed.
    song_ev *e = ev(SONG_EV_SS_CHANNEL, 0.0, KVOR_MAX_TRACKS - 1);
    e->channel = 2;
    e->vol = 1.0;
    ASSERT_EQ(render(), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    // The channel count shows that the event on this track was performed: channel 2 makes three
    // channels.
    EXPECT_EQ(w.channels, 3);
    EXPECT_EQ(w.frames(), 1u);
}

TEST_F(Render, InterruptClosesAValidFile)
{
    startup();
    dc_layer(0);
    note(0.0, 0, 2000.0); /* over an hour: never finished here */

    // The signal is aimed at the thread that renders; sent to the process, it could be delivered
    // to the stopper thread instead.
    pthread_t renderer = pthread_self();
    // Shared by both threads: it tells the stopper to give up when the render returns on its own,
    // for instance after an error.
    std::atomic<bool> done{false};
    std::string path = out;
    std::thread stopper([&] {
        /* once the render has written a good part, interrupt it */
        struct stat st;
        while (!done) {
            // At 4 bytes per frame this is about 250000 frames, well into the note, so the
            // interrupt falls in the middle of the sound.
            if (stat(path.c_str(), &st) == 0 && st.st_size > 1000000) {
                pthread_kill(renderer, SIGINT);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int r = render();
    // Must come before the join: if the file never grew past the limit, the stopper would
    // otherwise loop forever and the join would hang.
    done = true;
    stopper.join();

    EXPECT_EQ(r, SS_RENDER_INTERRUPTED);
    wav_file w = read_wav(out);
    EXPECT_TRUE(w.complete);
    EXPECT_GT(w.frames(), 250000u);
    // The last frame is still at full level: an interrupt cuts the note and adds no release, yet
    // the header has to match what was written.
    EXPECT_EQ(w.at(w.frames() - 1, 0), out16(DC));
    struct sigaction sa;
    // With a null second argument sigaction() only reports the handler. The default must be back,
    // or a later Ctrl-C would still go to the render's handler.
    sigaction(SIGINT, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST_F(Render, SoundCardGetsTheSameBytesAsTheFile)
{
    std::string cap = dir + "/cap.raw";
    std::string conf = dir + "/asound.conf";
    // An ALSA device that plays into nothing and copies the raw samples to a file, so the test
    // needs no sound card.
    write_file(conf, "pcm.kvorcap { type file slave { pcm { type null } } file \"" + cap +
                         "\" format \"raw\" }\n");
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    // Without this, ALSA could go on using a configuration cached earlier and not find the device.
    snd_config_update_free_global();

    // Builds the same song from a clean state for each of the two renders. The 64 on the ramp adds
    // a fractional read step, so the comparison covers more than constant samples.
    auto song_of = [&] {
        reset_all();
        settings.verbose = 0;
        startup();
        dc_layer(0);
        layer(1, ramp_wav, 0, 1999);
        note(0.0, 0, 0.25, 0.7);
        note(0.125, 1, 0.5, 0.6, 64);
    };

    song_of();
    ASSERT_EQ(render(), 0);
    bytes_t file = read_file(out);

    song_of();
    ASSERT_EQ(ss_song_render(0, "alsa", "kvorcap"), 0);
    bytes_t played = read_file(cap);

    // The song has to be longer than 32768 stereo frames, so that the two equal outputs cannot be
    // a short fragment.
    ASSERT_GT(file.size(), 44u + 16384 * 8);
    EXPECT_EQ(played.size(), file.size() - 44);
    // The 44 bytes of WAV header are left out; the card receives samples alone.
    EXPECT_TRUE(played == bytes_t(file.begin() + 44, file.end()));
}

TEST_F(Render, DefaultDriverWritesTheFileWhenNoCardOpens)
{
    startup();
    dc_layer(0);
    note(0.0, 0, 0.25);
    /* the output path is no ALSA device, so only the file can take it */
    ASSERT_EQ(render(0, "default"), 0);
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    EXPECT_EQ(w.frames(), 22050u + 2205 + 1);
}

TEST_F(Render, PitchStretchWithoutAFreeVoiceIsReported)
{
    settings.verbose = 1;
    startup();
    dc_layer(0);
    // The volumes of 1/256 add up to 1.0, so the full pool sounds like one note at DC. Each lasts
    // an eighth, 11025 frames.
    for (int n = 0; n < 256; n++) /* the whole pool */
        note(0.0, 0, 0.125, 1.0 / 256);
    /* 100 frames of wave in a whole note at 120: 440 x 30 x (100 / 44100) / 60 Hz */
    song_ev *e = ev(SONG_EV_SS_PITCH_STRETCH, 0.0, 0);
    e->value = 69;
    e->len = 1.0;
    e->vol = 1.0;

    capture_err_start();
    int r = render();
    std::string said = capture_err_stop();
    ASSERT_EQ(r, 0);
    // The formula above gives 440 * 30 * 0.00226757 / 60 = 0.498866, so the message carries the
    // frequency the note would have had.
    EXPECT_NE(said.find("ss_ins_play error: track 0 freq 0.498866\n"), std::string::npos) << said;
    wav_file w = read_wav(out);
    ASSERT_TRUE(w.complete);
    /* the 256 notes sound, the stretched one does not; the song lasts
       to the written end of the stretched whole note (2 s), silent after
       the others' release */
    EXPECT_NEAR(w.at(100, 0), out16(DC), 1);
    EXPECT_EQ(w.frames(), 88200u + 1);
    // The first frame after the release of the 256 notes. They have all ended, and the stretched
    // note is not taken up later when voices are free again.
    EXPECT_EQ(w.at(11025 + 2205 + 1, 0), 0);
}

/* The render ends when the sound has: an effect chain's tail rings out
   after the last voice (until it has stayed below half a 16-bit step for
   its delay line's length), and a note whose sample ends early still
   lasts to its written end. */
TEST_F(Render, TailsRingOutAndTheWrittenEndIsKept)
{
    {
        SCOPED_TRACE("a one-shot sample shorter than its note");
        reset_all();
        settings.ss_master_volume = 1.0;
        startup();
        // No loop start, so the 100 frames of the wave sound once: frame 50 is still DC, frame 200
        // is silent.
        layer(0, dc_wav, -1, 99);
        note(0.0, 0, 0.25);
        ASSERT_EQ(render(), 0);
        wav_file w = read_wav(out);
        ASSERT_TRUE(w.complete);
        EXPECT_EQ(w.frames(), 22050u + 1);
        EXPECT_EQ(w.at(50, 0), out16(DC));
        EXPECT_EQ(w.at(200, 0), 0);
    }
    {
        SCOPED_TRACE("a comb's tail after the last release");
        reset_all();
        settings.ss_master_volume = 1.0;
        startup();
        dc_layer(0);
        song_ev *c = ev(SONG_EV_SS_EFF_COMB, 0.0, 0);
        c->channel = 0;
        c->len = 100.0; /* 4410 frames */
        c->vol = 0.5;
        note(0.0, 0, 0.25);
        ASSERT_EQ(render(), 0);
        wav_file w = read_wav(out);
        ASSERT_TRUE(w.complete);
        size_t release_end = 22050 + 2205;
        /* halved every 4410 frames from about 1.0: below half a step after
           about 16 repeats, then quiet for one more delay line */
        EXPECT_GT(w.frames(), release_end + 14 * 4410);
        EXPECT_LT(w.frames(), release_end + 19 * 4410);
        // One delay line and 10 frames after the last release, so whatever sounds here comes from
        // the comb and not from a voice.
        EXPECT_NE(w.at(release_end + 4410 + 10, 0), 0) << "the tail is heard";
        EXPECT_EQ(w.at(release_end + 4410 + 10, 1), 0) << "channel 1 has no chain";
        // The closing quiet has to last a whole delay line of 4410 frames, since a shorter pause
        // could still have sound waiting in the line.
        for (size_t k = w.frames() - 4410; k < w.frames(); k++)
            ASSERT_EQ(w.at(k, 0), 0) << k;
    }
}
