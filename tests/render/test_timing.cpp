/*
 * The timing of a performance as it is heard: tempo ramps whose onsets
 * follow the integral of the tempo curve, fermatas that hold the whole
 * song, swing that moves the off-beats, all checked on the frames of the
 * conversion and on renders of a constant (DC) sample, whose first
 * non-zero frame is the onset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "renders.h"
#include "base/base.h"
#include "compiler/compiler.h"
#include "render/render.h"
#include "song/song.h"

namespace {

const int RATE = 44100;

/* The frame of score time t (whole notes) in a ramp from tempo t0 to t1
   over len whole notes that starts at time start and frame f0, and at t1
   after it: the integral of 1/tempo, 240 s a whole note at tempo 1. */
double ramp_frame(double t, double start, double f0, double t0, double t1, double len)
{
    double k = (t1 - t0) / len;
    double in = std::min(t, start + len) - start;
    double f = f0 + RATE * 240.0 / k * std::log((t0 + k * in) / t0);
    if (t > start + len)
        f += (t - start - len) * RATE * 240.0 / t1;
    return f;
}

double plain_frame(double t, double tempo)
{
    return t * RATE * 240.0 / tempo;
}

struct Timing : ::testing::Test {
    void SetUp() override
    {
        compiler_reset();
        song_reset();
        ss_song_reset();
        settings_reset();
        settings.verbose = 0;
    }
    void TearDown() override
    {
        compiler_reset();
        song_reset();
        ss_song_reset();
        settings_reset();
    }
    /* The frames where the notes of the score start, in order. */
    std::vector<int> onsets(const std::string &score)
    {
        compiler_reset();
        song_reset();
        ss_song_reset();
        EXPECT_EQ(compile_kvs_string(score.c_str()), 0) << score;
        int nch;
        ss_song_convert_events(&nch);
        std::vector<int> v;
        for (int n = 0; n < n_ss_ev; n++)
            if (ss_song[n].type == SONG_EV_NOTE)
                v.push_back(ss_song[n].frame);
        return v;
    }
};

/* Each note in and after a ramp starts on the frame of the closed form of
   the integral, truncated as every frame is. */
TEST_F(Timing, RampOnsetsAreTheIntegralOfTheTempo)
{
    struct Case {
        const char *name;
        std::string score;
        double t0, t1, start, len;
        std::vector<double> times; /* of the notes, whole notes */
    } cases[] = {
        {"a ritardando to half the tempo over a bar", "T 120 { rit 60 1 } z8 c c c c c c c c c c c c", 120, 60, 0.0, 1.0, {0, .125, .25, .375, .5, .625, .75, .875, 1, 1.125, 1.25, 1.375}},
        {"an accelerando over two bars, after a bar", "T 90 z4 c c c c { accel 150 1*2 } c c c c c c c c c c", 90, 150, 1.0, 2.0, {0, .25, .5, .75, 1, 1.25, 1.5, 1.75, 2, 2.25, 2.5, 2.75, 3, 3.25}},
        {"a ramp written in another track holds for all", "T 100 z2 c c c c\n\\ r1 { rit 50 2 }", 100, 50, 1.0, 0.5, {0, 0.5, 1, 1.5}},
        {"triplets in a ramp", "T 120 { rit 80 4 } z8/3 c c c c c c", 120, 80, 0.0, 0.25, {0, 1.0 / 12, 2.0 / 12, 3.0 / 12, 4.0 / 12, 5.0 / 12}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> got = onsets(c.score);
        ASSERT_EQ(got.size(), c.times.size());
        double f0 = plain_frame(c.start, c.t0);
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            double t = c.times[i];
            double want = t <= c.start ? plain_frame(t, c.t0) : ramp_frame(t, c.start, f0, c.t0, c.t1, c.len);
            EXPECT_EQ(got[i], (int)std::floor(want + 1e-7)) << want;
        }
    }
}

/* A note that sounds through a ramp ends where the curve puts its end. */
TEST_F(Timing, ANoteInARampEndsOnTheCurve)
{
    ASSERT_EQ(compile_kvs_string("T 120 { rit 60 1 } s 1 z2 c c c"), 0);
    int nch;
    ss_song_convert_events(&nch);
    std::vector<int> offs;
    for (int n = 0; n < n_ss_ev; n++)
        if (ss_song[n].type == SONG_EV_NOTE_OFF)
            offs.push_back(ss_song[n].frame);
    ASSERT_EQ(offs.size(), 3u);
    EXPECT_EQ(offs[0], (int)ramp_frame(0.5, 0, 0, 120, 60, 1));
    EXPECT_EQ(offs[1], (int)ramp_frame(1.0, 0, 0, 120, 60, 1));
    EXPECT_EQ(offs[2], (int)ramp_frame(1.5, 0, 0, 120, 60, 1));
}

/* A fermata holds its note or rest by its factor, and every track waits
   for it; the rest of the song keeps its tempo. */
TEST_F(Timing, AFermataHoldsTheWholeSong)
{
    struct Case {
        const char *name;
        std::string score;
        std::vector<int> want;
    } cases[] = {
        {"twice on a note", "T 120 z4 c { fermata } d e", {0, 22050, 22050 + 44100}},
        {"three times on a rest", "T 120 z4 c { fermata 3 } r d", {0, 22050 + 66150}},
        {"the other track waits", "T 120 z4 c { fermata 1.5 } d e\n\\ z8 c c c c c c", {0, 0, 11025, 22050, 22050, 22050 + 16537, 22050 + 33075, 22050 + 33075, 22050 + 33075 + 11025}},
        {"two tracks holding together hold once", "T 120 z4 c { fermata } d e\n\\ z4 c { fermata } d e", {0, 0, 22050, 22050, 66150, 66150}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onsets(c.score), c.want);
    }
}

/* Swing moves the notes on the off-beats of its grid to the ratio of the
   pair, exactly; the notes on the beats stay. */
TEST_F(Timing, SwingMovesTheOffBeats)
{
    const int pair8 = 22050; /* a quarter note at 120 */
    struct Case {
        const char *name;
        std::string score;
        std::vector<int> want;
    } cases[] = {
        {"eighths at 0.62", "T 120 { swing 8 0.62 } z8 c c c c", {0, 13671, pair8, pair8 + 13671}},
        {"triplet feel", "T 120 { swing 8 0.6666666666666666 } z8 c c", {0, 14700}},
        {"quarters are not moved by an eighth swing", "T 120 { swing 8 0.62 } z4 c c c", {0, pair8, 2 * pair8}},
        {"sixteenths", "T 120 { swing 16 0.6 } z16 c c c c", {0, 6615, 11025, 11025 + 6615}},
        {"off again", "T 120 { swing 8 0.62 } z8 c c { swing off } c c", {0, 13671, pair8, pair8 + 11025}},
        {"straight at 0.5", "T 120 { swing 8 0.5 } z8 c c c", {0, 11025, pair8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(onsets(c.score), c.want);
    }
}

/* ---- Heard ------------------------------------------------------------ */

/* The frames of a mono render where sound starts after silence. */
std::vector<int> heard_onsets(const std::string &dir, const std::string &score)
{
    wav_file w = render_score_wav(dir, std::string(DC_WAV_VOICE) + "{ attack 0ms sustain 0ms } " + score, {"-c", "1"});
    std::vector<int> v;
    bool quiet = true;
    for (size_t f = 0; f < w.frames(); f++) {
        bool loud = std::abs(w.at(f, 0)) > 100;
        if (loud && quiet)
            v.push_back((int)f);
        quiet = !loud;
    }
    return v;
}

TEST(TimingHeard, RampAndSwingOnsetsInTheSound)
{
    std::string dir = dc_dir();
    std::vector<int> rit = heard_onsets(dir, "T 120 { rit 60 1 } s 0.5 z8 a a a a a a a a a\n");
    ASSERT_EQ(rit.size(), 9u);
    for (size_t i = 0; i < rit.size(); i++) {
        SCOPED_TRACE(i);
        double want = ramp_frame(0.125 * i, 0, 0, 120, 60, 1);
        EXPECT_LE(std::fabs(rit[i] - want), 1.0) << "within a frame of the integral";
    }
    std::vector<int> swing = heard_onsets(dir, "T 120 { swing 8 0.62 } s 0.5 z8 a a a a\n");
    EXPECT_EQ(swing, (std::vector<int>{0, 13671, 22050, 22050 + 13671}));
}

/* A seeded, humanized, swung score with random alternatives renders to
   the same bytes every time and on any number of threads. */
TEST(TimingHeard, SameSeedSameBytes)
{
    std::string dir = dc_dir();
    write_file(dir + "/s.kvs", "{ wav 'dc.wav' a4 c0 c9 0 4400 } { seed 9 } { swing 8 0.6 } "
                               "{ humanize 15ms 0.1 } ( a : b : c' ) =x z8 v 0.3,0.9 $x $x $x $x $x $x $x $x\n"
                               "\\ { wav 'dc.wav' a4 c0 c9 0 4400 } { humanize 5ms 0.2 } z4 a a a a\n");
    std::vector<bytes_t> outs;
    for (const char *threads : {"1", "4", "1"}) {
        std::string out = dir + "/out" + std::to_string(outs.size()) + ".wav";
        run_result r = run_kvor({"-D", "0", "-d", "wav", "-o", out, dir + "/s.kvs"}, dir,
                                {std::string("KVOR_THREADS=") + threads, "HOME=" + dir});
        ASSERT_EQ(r.status, 0) << r.err;
        outs.push_back(read_file(out));
        ASSERT_GT(outs.back().size(), 1000u);
    }
    EXPECT_EQ(outs[0], outs[1]) << "one thread and four";
    EXPECT_EQ(outs[0], outs[2]) << "twice";
}

} // namespace
