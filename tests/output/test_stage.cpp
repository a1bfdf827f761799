/*
 * The output stage: master volume, clipping and its count, the peak, the
 * 16-bit conversion, the optimal volume, the interrupt flag, and the CUE
 * sheet entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "base/base.h"
#include "output/output.h"
#include "output/output_internal.h"
#include "engine/engine.h"

namespace {

class OutputStage : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        ss_output_reset();
        ss_engine_reset();
        settings_reset();
        dir = make_temp_dir();
        settings.ss_nchannels = 2;
    }
    void TearDown() override
    {
        ss_output_reset();
        ss_engine_reset();
        settings_reset();
    }
};

/* Writes the frames through the WAV driver and returns the 16-bit values. */
std::vector<int16_t> write_frames(const std::string &path, const std::vector<std::vector<sample_t>> &frames)
{
    EXPECT_EQ(ss_output_open("wav", path.c_str(), settings.ss_frequency, settings.ss_nchannels), 0);
    for (const auto &f : frames) {
        sample_t frame[16];
        ss_output_init_frame(frame);
        for (size_t n = 0; n < f.size(); n++)
            frame[n] = f[n];
        EXPECT_EQ(ss_output_write(frame), 0);
    }
    ss_output_close();

    return read_wav(path).samples;
}

/* A driver of the test's own, behind the stage: it keeps the frames it is
   handed and the sizes of the writes, takes at most room frames in all and
   then fails as a full disk does, and counts its closes. */
struct capture_driver {
    ss_outdev dev;
    int channels;
    int room;
    std::vector<int16_t> *frames;
    std::vector<int> *writes;
    int *closes;
};

int capture_write(ss_outdev *d, const int16_t *frames, int n)
{
    capture_driver *c = (capture_driver *)d;
    c->writes->push_back(n);
    int take = n < c->room ? n : c->room;
    c->frames->insert(c->frames->end(), frames, frames + (size_t)take * c->channels);
    c->room -= take;
    if (take < n)
        ss_output_write_error = 1;
    return take;
}

void capture_close(ss_outdev *d)
{
    (*((capture_driver *)d)->closes)++;
}

ss_outdev *capture_open(int channels, int room, std::vector<int16_t> *frames, std::vector<int> *writes, int *closes)
{
    capture_driver *c = (capture_driver *)kvor_realloc(nullptr, sizeof(capture_driver), "test driver");
    *c = {{capture_write, capture_close}, channels, room, frames, writes, closes};
    return &c->dev;
}

} // namespace

/* The stage hands the driver interleaved frames of the opened channels,
   many to a write; a driver that takes fewer stops the stage there, and
   the peak and the clipping count are those of the frames it took. */
TEST_F(OutputStage, DriverTakesFramesManyToAWrite)
{
    struct {
        const char *name;
        int frames;
        int room;
        int written;            /* frames the stage says it wrote */
        std::vector<int> calls; /* frames handed in each driver write */
        sample_t peak;
        int64_t clipped;
    } cases[] = {
        {"one write", 100, 1000, 100, {100}, 0.5, 0},
        {"two pieces", 700, 1000, 700, {512, 188}, 3.0, 1},
        {"full after 3", 700, 3, 3, {512}, 2 / 2048.0, 0},
        {"full before the loud frame", 700, 540, 540, {512, 188}, 539 / 2048.0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_output_reset();
        std::vector<int16_t> got;
        std::vector<int> writes;
        int closes = 0;
        ASSERT_EQ(ss_output_open_driver(capture_open(2, c.room, &got, &writes, &closes), nullptr, 44100, 2), 0);
        /* left k / 2048, right its negation; frame 550 is loud (3.0 on the
           left: one clipped sample at master volume 0.5) */
        std::vector<sample_t> in((size_t)c.frames * 3);
        for (int k = 0; k < c.frames; k++) {
            in[(size_t)k * 3] = k == 550 ? 3.0 : (k % 1024) / 2048.0;
            in[(size_t)k * 3 + 1] = -(k % 1024) / 2048.0;
            in[(size_t)k * 3 + 2] = 9.0; /* beyond the opened channels: not written */
        }
        if (c.frames <= 100)
            in[3 * 99] = 0.5;
        EXPECT_EQ(ss_output_write_frames(in.data(), 3, c.frames), c.written);
        EXPECT_EQ(writes, c.calls);
        EXPECT_EQ(ss_max, c.peak);
        EXPECT_EQ(ss_output_clipped, c.clipped);
        ASSERT_EQ(got.size(), (size_t)c.written * 2);
        for (int k = 0; k < c.written; k++) {
            int16_t left = (int16_t)(std::min(1.0, in[(size_t)k * 3] * 0.5) * 32767.0);
            int16_t right = (int16_t)(in[(size_t)k * 3 + 1] * 0.5 * 32767.0);
            ASSERT_EQ(got[(size_t)k * 2], left) << k;
            ASSERT_EQ(got[(size_t)k * 2 + 1], right) << k;
        }
        EXPECT_EQ(closes, 0);
        ss_output_close();
        EXPECT_EQ(closes, 1);
    }
}

TEST_F(OutputStage, ScalingClippingAndPeak)
{
    struct {
        const char *name;
        sample_t master;
        sample_t in;
        int16_t out;
        int clipped;
        sample_t peak;
    } cases[] = {
        {"full scale is not clipped", 1.0, 1.0, 32767, 0, 1.0},
        {"1.5 at half volume", 0.5, 1.5, 24575, 0, 1.5},
        {"-2.0 clips", 1.0, -2.0, -32767, 1, 2.0},
        {"-1.0 exactly is not clipped", 1.0, -1.0, -32767, 0, 1.0},
        {"-0.5 at half volume truncates toward zero", 0.5, -0.5, -8191, 0, 0.5},
        {"just above full scale clips", 1.0, 1.0000001, 32767, 1, 1.0000001},
        {"loud master volume clips a small sample", 4.0, 0.5, 32767, 1, 0.5},
        {"silence", 0.5, 0.0, 0, 0, 0.0},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.ss_master_volume = c.master;
        std::vector<int16_t> v = write_frames(dir + "/o.wav", {{c.in, 0.0}});
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v[0], c.out);
        EXPECT_EQ(v[1], 0);
        EXPECT_EQ(ss_output_clipped, c.clipped);
        EXPECT_DOUBLE_EQ(ss_max, c.peak);
    }
}

TEST_F(OutputStage, OptimalVolumeAfterClose)
{
    settings.ss_master_volume = 0.5;
    write_frames(dir + "/a.wav", {{1.5, -0.25}, {0.5, 1.0}});
    EXPECT_DOUBLE_EQ(ss_max, 1.5);
    EXPECT_NEAR(ss_optimal_volume, 0.666667, 1e-6);

    /* A silent render keeps the optimal volume it had. */
    write_frames(dir + "/b.wav", {{0.0, 0.0}});
    EXPECT_DOUBLE_EQ(ss_max, 0.0);
    EXPECT_NEAR(ss_optimal_volume, 0.666667, 1e-6);
}

TEST_F(OutputStage, SilentRenderFromStartLeavesOptimalVolumeZero)
{
    write_frames(dir + "/a.wav", {{0.0, 0.0}, {0.0, 0.0}});
    EXPECT_EQ(ss_max, 0.0);
    EXPECT_EQ(ss_optimal_volume, 0.0);
    EXPECT_EQ(ss_output_clipped, 0);
}

TEST_F(OutputStage, ClippedSamplesAreCountedPerChannelAndResetAtOpen)
{
    settings.ss_master_volume = 1.0;
    write_frames(dir + "/a.wav", {{2.0, -3.0}, {1.5, 0.0}});
    EXPECT_EQ(ss_output_clipped, 3);
    EXPECT_DOUBLE_EQ(ss_max, 3.0);

    write_frames(dir + "/b.wav", {{0.5, 0.0}});
    EXPECT_EQ(ss_output_clipped, 0);
    EXPECT_DOUBLE_EQ(ss_max, 0.5);
}

TEST_F(OutputStage, ClipCountGoesBeyondWhatAnIntHolds)
{
    /* A count near 2^31 (hours of 16 channels at a high rate, all of it
       clipped) goes on counting rather than wrapping around. */
    settings.ss_master_volume = 1.0;
    std::string path = dir + "/c.wav";
    ASSERT_EQ(ss_output_open("wav", path.c_str(), settings.ss_frequency, 2), 0);
    ss_output_clipped = (int64_t)INT_MAX - 1;
    std::vector<sample_t> frames(16 * 3, 0.0);
    for (int f = 0; f < 3; f++) {
        frames[16 * f] = 2.0;
        frames[16 * f + 1] = -2.0;
    }
    EXPECT_EQ(ss_output_write_frames(frames.data(), 16, 3), 3);
    ss_output_close();
    EXPECT_EQ(ss_output_clipped, (int64_t)INT_MAX - 1 + 6);
}

TEST_F(OutputStage, ChannelsAboveTheOutputCountAreIgnored)
{
    settings.ss_master_volume = 1.0;
    std::vector<sample_t> f(16, 9.0);
    f[0] = 0.25;
    f[1] = -0.25;
    std::vector<int16_t> v = write_frames(dir + "/a.wav", {f});
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], 8191);
    EXPECT_EQ(v[1], -8191);
    EXPECT_EQ(ss_output_clipped, 0);
    EXPECT_DOUBLE_EQ(ss_max, 0.25);
}

TEST_F(OutputStage, SixteenChannels)
{
    settings.ss_nchannels = 16;
    settings.ss_master_volume = 1.0;
    std::vector<sample_t> f;
    for (int n = 0; n < 16; n++)
        f.push_back(n / 16.0);
    std::vector<int16_t> v = write_frames(dir + "/a.wav", {f});
    ASSERT_EQ(v.size(), 16u);
    for (int n = 0; n < 16; n++)
        EXPECT_EQ(v[n], (int16_t)(n / 16.0 * 32767.0)) << n;
}

TEST_F(OutputStage, NotANumberBecomesSilence)
{
    struct {
        const char *name;
        sample_t master;
        sample_t in;
    } cases[] = {
        {"NaN sample", 1.0, NAN},
        {"NaN master volume", NAN, 0.5},
        {"infinite master volume on silence", INFINITY, 0.0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.ss_master_volume = c.master;
        std::vector<int16_t> v = write_frames(dir + "/a.wav", {{c.in, 0.0}});
        ASSERT_EQ(v.size(), 2u);
        EXPECT_EQ(v[0], 0);
        EXPECT_EQ(ss_output_clipped, 0);
    }
}

/* The conversion one sample at a time, as plainly as it can be said: the
   peak is the greatest magnitude before the volume, a negative sample is
   clipped below -1.0 and any other above +1.0 after it, a NaN is silence,
   full scale is held and the rest truncated toward zero. */
void reference_convert(const std::vector<sample_t> &frames, int stride, int n, int nch, sample_t volume,
                       sample_t &peak, int64_t &clipped, std::vector<int16_t> &pcm)
{
    pcm.assign((size_t)n * nch, 0);
    for (int f = 0; f < n; f++) {
        for (int c = 0; c < nch; c++) {
            sample_t s = frames[(size_t)f * stride + c];
            if (std::fabs(s) > peak)
                peak = std::fabs(s);
            sample_t v = s * volume;
            if (s < 0 ? v < -1.0 : v > 1.0)
                clipped++;
            int16_t out;
            if (std::isnan(v))
                out = 0;
            else if (v >= 1.0)
                out = 32767;
            else if (v <= -1.0)
                out = -32767;
            else
                out = (int16_t)std::trunc(v * 32767.0);
            pcm[(size_t)f * nch + c] = out;
        }
    }
}

/* Values around the edges of the conversion at a volume: full scale in
   both signs and a hair either side of it, zeros of both signs, the
   smallest numbers, and a hair either side of a few 16-bit steps. */
std::vector<sample_t> edge_values(sample_t volume)
{
    std::vector<sample_t> v = {0.0, -0.0, 4.9e-324, -4.9e-324, 1e-300};
    sample_t unit = volume > 0.0 && std::isfinite(volume) ? 1.0 / volume : 1.0;
    for (sample_t sign : {1.0, -1.0}) {
        for (sample_t at : {unit, 1.0}) {
            v.push_back(sign * at);
            v.push_back(std::nextafter(sign * at, 0.0));
            v.push_back(std::nextafter(sign * at, sign * 2.0 * at));
        }
        for (int step : {1, 2, 12345, 16384, 32766}) {
            sample_t t = sign * step / 32767.0 * unit;
            v.push_back(t);
            v.push_back(std::nextafter(t, -INFINITY));
            v.push_back(std::nextafter(t, INFINITY));
        }
    }
    return v;
}

/* Both ways of converting (the AVX2 one where the processor has it, and
   the portable one) against the reference, on the edge values cycled over
   the frames from every starting place (so that each lands in each lane
   and in the frames after the last whole block): the same samples, clip
   count and peak, to the bit. */
TEST_F(OutputStage, ConversionOfEdgeValuesOnBothPathsIsThatOfThePlainLoop)
{
    struct {
        const char *name;
        sample_t volume;
        std::vector<sample_t> extra; /* besides the edge values */
        sample_t peak;               /* the peak before */
        /* samples set after the cycling, by their place among all */
        std::vector<std::pair<size_t, sample_t>> placed = {};
    } cases[] = {
        {"full volume", 1.0, {}, 0.0},
        {"half volume", 0.5, {}, 0.0},
        {"loud volume clips", 3.0, {0.4, -0.4}, 0.0},
        {"an odd volume", 0.7071067811865476, {}, 0.0},
        {"a peak from before that stays", 1.0, {}, 5.0},
        {"a peak from before that is passed", 1.0, {7.5}, 5.0},
        {"the loudest sample negative", 1.0, {-9.25}, 0.25},
        {"infinities and NaN in the mix", 1.0, {INFINITY, -INFINITY, NAN, -NAN}, 0.0},
        {"huge samples", 0.5, {1e300, -1e300}, 0.0},
        {"zero volume", 0.0, {2.0, -2.0, INFINITY}, 0.0},
        {"infinite volume", INFINITY, {}, 0.0},
        {"negative volume", -0.7, {-3.0, 3.0}, 0.0},
        {"NaN volume", NAN, {}, 0.0},
        /* the loudest sample once, then NaNs where it was (in the same
           lane of the next block of stereo frames, and of mono ones) */
        {"a NaN after the loudest sample", 1.0, {}, 0.0, {{0, 6.0}, {4, NAN}, {8, NAN}, {9, NAN}}},
        {"a NaN after the loudest sample, loud volume", 2.0, {}, 0.0, {{1, -6.0}, {5, NAN}, {9, NAN}}},
    };
    struct {
        int stride;
        int nch;
    } layouts[] = {{2, 2}, {3, 2}, {4, 2}, {16, 2}, {3, 3}, {16, 1}, {16, 16}};
    const int counts[] = {0, 1, 3, 4, 5, 8, 37, 512};

    for (const auto &c : cases) {
        std::vector<sample_t> values = edge_values(c.volume);
        values.insert(values.end(), c.extra.begin(), c.extra.end());
        for (const auto &l : layouts) {
            for (int n : counts) {
                for (size_t start = 0; start < 8; start++) {
                    std::vector<sample_t> frames((size_t)n * l.stride, 99.0);
                    size_t at = start;
                    for (int f = 0; f < n; f++)
                        for (int ch = 0; ch < l.nch; ch++)
                            frames[(size_t)f * l.stride + ch] = values[at++ % values.size()];
                    for (const auto &[place, value] : c.placed)
                        if (place < (size_t)n * l.nch)
                            frames[place / l.nch * l.stride + place % l.nch] = value;

                    sample_t want_peak = c.peak;
                    int64_t want_clipped = 7;
                    std::vector<int16_t> want;
                    reference_convert(frames, l.stride, n, l.nch, c.volume, want_peak, want_clipped, want);

                    for (int portable : {0, 1}) {
                        SCOPED_TRACE(std::string(c.name) + ", stride " + std::to_string(l.stride) + ", " +
                                     std::to_string(l.nch) + " channels, " + std::to_string(n) + " frames from " +
                                     std::to_string(start) + (portable ? ", portable" : ", AVX2 where there is"));
                        settings.ss_portable = portable;
                        sample_t peak = c.peak;
                        int64_t clipped = 7;
                        std::vector<int16_t> got((size_t)n * l.nch + 1, 12345);
                        ss_output_convert(frames.data(), l.stride, n, l.nch, c.volume, peak, clipped, got.data());
                        EXPECT_EQ(got.back(), 12345) << "written beyond the frames";
                        got.pop_back();
                        ASSERT_EQ(got, want);
                        ASSERT_EQ(clipped, want_clipped);
                        ASSERT_EQ(std::memcmp(&peak, &want_peak, sizeof peak), 0) << peak << " " << want_peak;
                    }
                }
            }
        }
    }
}

TEST_F(OutputStage, InitFrameClearsAllSixteen)
{
    sample_t frame[16];
    for (auto &s : frame)
        s = 3.0;
    ss_output_init_frame(frame);
    for (auto s : frame)
        EXPECT_EQ(s, 0.0);
}

TEST_F(OutputStage, OpenFailsForUnusableFormatsAndUnknownDrivers)
{
    struct {
        const char *name;
        const char *drv;
        int channels;
        int rate;
    } cases[] = {
        {"no such driver", "oss", 2, 44100},
        {"zero channels", "wav", 0, 44100},
        {"seventeen channels", "wav", 17, 44100},
        {"zero rate", "wav", 2, 0},
        {"negative rate", "wav", 2, -44100},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.ss_nchannels = c.channels;
        settings.ss_frequency = c.rate;
        std::string path = dir + "/never.wav";
        EXPECT_LT(ss_output_open(c.drv, path.c_str(), settings.ss_frequency, settings.ss_nchannels), 0);
        EXPECT_FALSE(file_exists(path));
        /* the stage stays closed: the interrupt is the default again */
        struct sigaction sa;
        sigaction(SIGINT, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_DFL);
    }
}

/* A rate that no resampling brings to one the encoder holds is refused at
   open, with the reason (the command line takes no rate below 1 kHz, so
   this is the stage's own guard). */
TEST_F(OutputStage, OpusFarBelowItsRatesIsRefusedAtOpen)
{
    std::string path = dir + "/a.opus";
    EXPECT_LT(ss_output_open("wav", path.c_str(), 20, 2), 0);
    EXPECT_FALSE(file_exists(path));
    capture_err_start();
    ss_output_print_open_failure();
    std::string said = capture_err_stop();
    EXPECT_NE(said.find("Opus holds no rate near 20 Hz"), std::string::npos) << said;
}

TEST_F(OutputStage, DefaultNameFallsBackToTheFile)
{
    /* A path is no ALSA device name, so the card is never reached. */
    std::string path = dir + "/d.wav";
    ASSERT_EQ(ss_output_open("default", path.c_str(), settings.ss_frequency, settings.ss_nchannels), 0);
    ss_output_close();
    EXPECT_EQ(read_file(path).size(), 44u);
}

TEST_F(OutputStage, InterruptOnlySetsTheFlagWhileOpen)
{
    std::string path = dir + "/i.wav";
    ASSERT_EQ(ss_output_open("wav", path.c_str(), settings.ss_frequency, settings.ss_nchannels), 0);
    EXPECT_EQ(ss_output_interrupted, 0);
    raise(SIGINT); /* must not end the test program */
    EXPECT_EQ(ss_output_interrupted, 1);

    sample_t frame[16];
    ss_output_init_frame(frame);
    ss_output_write(frame);
    ss_output_close();

    struct sigaction sa;
    sigaction(SIGINT, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    bytes_t b = read_file(path);
    ASSERT_EQ(b.size(), 48u);
    EXPECT_EQ(fx_le32(b, 4), 40u);
    EXPECT_EQ(fx_le32(b, 40), 4u);

    /* the next open starts without the request */
    ASSERT_EQ(ss_output_open("wav", path.c_str(), settings.ss_frequency, settings.ss_nchannels), 0);
    EXPECT_EQ(ss_output_interrupted, 0);
    ss_output_close();
}

/* ------------------------------------------------------------------ */
/* CUE sheet                                                           */

TEST_F(OutputStage, CueSheetEntries)
{
    std::string cue = dir + "/s.cue";
    std::string wav = dir + "/s.wav";
    settings.ss_cue_file_name = cue.c_str();
    ASSERT_EQ(ss_output_open("wav", wav.c_str(), settings.ss_frequency, settings.ss_nchannels), 0);

    EXPECT_EQ(cue_file_song_info(0, "Ann", "First"), 0);
    EXPECT_EQ(cue_file_song_info((int)(61.5 * 44100), "Bob \"B\" Smith", "The \"Second\""), 0);
    ss_output_close();

    EXPECT_EQ(read_text_file(cue), "FILE \"" + wav + "\" WAVE\n"
                                                     "TRACK 01 AUDIO\n"
                                                     "  PERFORMER \"Ann\"\n"
                                                     "  TITLE \"First\"\n"
                                                     "  INDEX 01 00:00:00\n"
                                                     "TRACK 02 AUDIO\n"
                                                     "  PERFORMER \"Bob 'B' Smith\"\n"
                                                     "  TITLE \"The 'Second'\"\n"
                                                     "  INDEX 01 01:01:00\n");
}

TEST_F(OutputStage, CueSheetAbsentTextsAndOtherRates)
{
    std::string cue = dir + "/s.cue";
    std::string wav = dir + "/s.wav";
    settings.ss_cue_file_name = cue.c_str();
    settings.ss_frequency = 1000;
    ASSERT_EQ(ss_output_open("wav", wav.c_str(), settings.ss_frequency, settings.ss_nchannels), 0);
    EXPECT_EQ(cue_file_song_info(3599999, nullptr, nullptr), 0);
    ss_output_close();

    EXPECT_EQ(read_text_file(cue), "FILE \"" + wav + "\" WAVE\n"
                                                     "TRACK 01 AUDIO\n"
                                                     "  PERFORMER \"\"\n"
                                                     "  TITLE \"\"\n"
                                                     "  INDEX 01 59:59:00\n");
}

/* The stage writes the rate and channels it was opened with: settings
   changed after the open (the engine's own) reach neither the frames nor
   the times of the CUE sheet. */
TEST_F(OutputStage, RateAndChannelsAreThoseOfTheOpen)
{
    std::string cue = dir + "/s.cue";
    std::string wav = dir + "/s.wav";
    settings.ss_cue_file_name = cue.c_str();
    settings.ss_master_volume = 1.0;
    ASSERT_EQ(ss_output_open("wav", wav.c_str(), 22050, 1), 0);
    settings.ss_frequency = 44100;
    settings.ss_nchannels = 16;
    sample_t frame[16];
    ss_output_init_frame(frame);
    frame[0] = 0.5;
    frame[1] = -0.5;
    ss_output_write(frame);
    EXPECT_EQ(cue_file_song_info(22050 * 61, "Ann", "First"), 0);
    ss_output_close();

    wav_file w = read_wav(wav);
    ASSERT_TRUE(w.complete);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 22050);
    EXPECT_EQ(w.samples, (std::vector<int16_t>{16383}));
    EXPECT_NE(read_text_file(cue).find("  INDEX 01 01:01:00\n"), std::string::npos) << read_text_file(cue);
}

TEST_F(OutputStage, NoCueSheetWithoutAnOutputFileName)
{
    std::string cue = dir + "/s.cue";
    settings.ss_cue_file_name = cue.c_str();

    EXPECT_EQ(cue_file_song_info(0, "Ann", "First"), -1);
    EXPECT_FALSE(file_exists(cue));
    /* no further attempts */
    EXPECT_EQ(settings.ss_cue_file_name, nullptr);
    EXPECT_EQ(cue_file_song_info(0, "Ann", "First"), 0);
    EXPECT_FALSE(file_exists(cue));
}

TEST_F(OutputStage, NoCueSheetWhenNoneIsWanted)
{
    std::string wav = dir + "/s.wav";
    ASSERT_EQ(ss_output_open("wav", wav.c_str(), settings.ss_frequency, settings.ss_nchannels), 0);
    EXPECT_EQ(cue_file_song_info(0, "Ann", "First"), 0);
    ss_output_close();
    /* only the WAV file was made */
    EXPECT_TRUE(file_exists(wav));
    EXPECT_FALSE(file_exists(dir + "/s.cue"));
}

TEST_F(OutputStage, CueSheetThatCannotBeCreated)
{
    std::string cue = dir + "/missing/s.cue";
    std::string wav = dir + "/s.wav";
    settings.ss_cue_file_name = cue.c_str();
    ASSERT_EQ(ss_output_open("wav", wav.c_str(), settings.ss_frequency, settings.ss_nchannels), 0);
    EXPECT_EQ(cue_file_song_info(0, "Ann", "First"), -1);
    EXPECT_EQ(settings.ss_cue_file_name, nullptr);
    EXPECT_EQ(cue_file_song_info(44100, "Ann", "Second"), 0);
    ss_output_close();
}

TEST_F(OutputStage, CueSheetFieldsStayOneLineEach)
{
    struct {
        const char *name;
        const char *file;
        const char *author;
        const char *title;
        std::string want; /* the sheet after its FILE line's name */
    } cases[] = {
        {"a line end in the title", "a.wav", "Ann", "One\nTRACK 99 AUDIO",
         "\" WAVE\nTRACK 01 AUDIO\n  PERFORMER \"Ann\"\n  TITLE \"One TRACK 99 AUDIO\"\n  INDEX 01 00:00:00\n"},
        {"carriage return and tab in the author", "a.wav", "A\r\n  INDEX 01 09:00:00\tB", "T",
         "\" WAVE\nTRACK 01 AUDIO\n  PERFORMER \"A    INDEX 01 09:00:00 B\"\n  TITLE \"T\"\n  INDEX 01 00:00:00\n"},
        {"quotes in both", "a.wav", "\"q\"", "say \"hi\"",
         "\" WAVE\nTRACK 01 AUDIO\n  PERFORMER \"'q'\"\n  TITLE \"say 'hi'\"\n  INDEX 01 00:00:00\n"},
        {"an output name with a quote and a line end", "o\"\nFILE \"x.wav", "A", "T",
         "\" WAVE\nTRACK 01 AUDIO\n  PERFORMER \"A\"\n  TITLE \"T\"\n  INDEX 01 00:00:00\n"},
        {"an encoded output", "song.Flac", "A", "T",
         "\" FLAC\nTRACK 01 AUDIO\n  PERFORMER \"A\"\n  TITLE \"T\"\n  INDEX 01 00:00:00\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_output_reset();
        settings.ss_nchannels = 2;
        std::string cue = dir + "/f.cue";
        std::string out = dir + "/" + c.file;
        settings.ss_cue_file_name = cue.c_str();
        ASSERT_EQ(ss_output_open("wav", out.c_str(), 44100, 2), 0);
        EXPECT_EQ(cue_file_song_info(0, c.author, c.title), 0);
        ss_output_close();

        std::string quoted;
        for (char ch : out)
            quoted += ch == '"' ? '\'' : ch == '\n' ? ' '
                                                    : ch;
        EXPECT_EQ(read_text_file(cue), "FILE \"" + quoted + c.want);
    }
}

TEST_F(OutputStage, CueSheetThatCannotBeWrittenSaysSo)
{
    struct {
        const char *name;
        std::string cue;
        bool with_output;
        std::string said;
    } cases[] = {
        {"a missing directory", dir + "/missing/s.cue", true,
         "Error: can't write CUE sheet '" + dir + "/missing/s.cue': No such file or directory\n"},
        {"no output file to name", dir + "/s.cue", false,
         "Error: can't write CUE sheet '" + dir + "/s.cue': it needs an output file (-o)\n"},
        {"a full device", "/dev/full", true, "Error: can't write CUE sheet '/dev/full': No space left on device\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cue == "/dev/full" && !file_exists("/dev/full"))
            continue;
        ss_output_reset();
        settings.ss_nchannels = 2;
        settings.ss_cue_file_name = c.cue.c_str();
        std::string wav = dir + "/s.wav";
        if (c.with_output) {
            ASSERT_EQ(ss_output_open("wav", wav.c_str(), 44100, 2), 0);
        }
        capture_err_start();
        int r1 = cue_file_song_info(0, "Ann", "First");
        int r2 = cue_file_song_info(44100, "Ann", "Second");
        std::string said = capture_err_stop();
        ss_output_close();
        EXPECT_EQ(r1, -1);
        EXPECT_EQ(r2, 0); /* no second attempt, no second message */
        EXPECT_EQ(said, c.said);
    }
}

TEST_F(OutputStage, EndSignalsOnlySetTheFlagWhileOpen)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        std::string path = dir + "/s.wav";
        ASSERT_EQ(ss_output_open("wav", path.c_str(), 44100, 2), 0);
        raise(sig); /* must not end the test program */
        EXPECT_EQ(ss_output_interrupted, 1);
        ss_output_close();
        struct sigaction sa;
        sigaction(sig, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, SIG_DFL);
    }
    /* a broken pipe and a file size limit make writes fail instead */
    for (int sig : {SIGPIPE, SIGXFSZ}) {
        SCOPED_TRACE(strsignal(sig));
        std::string path = dir + "/p.wav";
        ASSERT_EQ(ss_output_open("wav", path.c_str(), 44100, 2), 0);
        raise(sig);
        EXPECT_EQ(ss_output_interrupted, 0);
        ss_output_close();
    }
}

TEST_F(OutputStage, AnExitDuringTheRenderFinishesTheFile)
{
    std::string path = dir + "/x.wav";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        settings.ss_master_volume = 1.0;
        if (ss_output_open("wav", path.c_str(), 44100, 2) != 0)
            _exit(99);
        sample_t frame[16];
        ss_output_init_frame(frame);
        frame[0] = 0.5;
        for (int n = 0; n < 30000; n++)
            ss_output_write(frame);
        kvor_nomem("test"); /* exits with status 7 */
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), KVOR_EXIT_MEMORY);
    bytes_t b = read_file(path);
    ASSERT_EQ(b.size(), 44u + 30000 * 4);
    EXPECT_EQ(fx_le32(b, 40), 30000u * 4);
    EXPECT_EQ(fx_le16(b, 44), 16383);
}

TEST_F(OutputStage, PeakLoudnessPassPutsTheLoudestSampleAtFullScale)
{
    struct {
        const char *name;
        sample_t master;
        std::vector<std::vector<sample_t>> frames;
        std::vector<int16_t> want;
    } cases[] = {
        /* 0.3 / 0.6 of full scale, truncated */
        {"the loudest sample negative", 0.5, {{0.3, -0.6}, {0.0, 0.15}}, {16383, -32767, 0, 8191}},
        {"the loudest sample positive, loud master volume", 8.0, {{0.7, -0.35}}, {32767, -16383}},
        /* 0.013 * (1 / 0.013) is just below 1: the peak is divided by */
        {"a peak that 1 / peak would not reach", 1.0, {{0.0065, 0.0}, {0.013, 0.0}}, {16383, 0, 32767, 0}},
        {"silence stays silence", 0.5, {{0.0, 0.0}}, {0, 0}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.ss_loudness = "peak";
        settings.ss_master_volume = c.master;
        capture_err_start();
        std::vector<int16_t> v = write_frames(dir + "/p.wav", c.frames);
        std::string said = capture_err_stop();
        EXPECT_EQ(v, c.want);
        EXPECT_EQ(ss_output_clipped, 0);
        EXPECT_NE(said.find("normalized: "), std::string::npos);
    }
    settings.ss_loudness = nullptr;
}

TEST_F(OutputStage, LoudnessTargetOfWhatCannotBeMeasuredKeepsTheMasterVolume)
{
    /* a tenth of a second is shorter than one block of the meter */
    settings.ss_loudness = "-16";
    settings.ss_master_volume = 0.5;
    std::vector<std::vector<sample_t>> frames(4410, {0.5, -0.5});
    capture_err_start();
    std::vector<int16_t> v = write_frames(dir + "/l.wav", frames);
    std::string said = capture_err_stop();
    settings.ss_loudness = nullptr;
    ASSERT_EQ(v.size(), 8820u);
    EXPECT_EQ(v[0], 8191);
    EXPECT_EQ(v[1], -8191);
    EXPECT_EQ(said, "normalized: no loudness to measure (silent, or shorter than 0.4 s), no gain applied\n");
}
