/*
 * A track's controllers as they are heard: renders of a tiny constant
 * (DC) WAV sample, whose output frames are the track's gains themselves,
 * through pan ramps, volume and expression settings and the sustain
 * pedal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "fixtures.h"

namespace {

const int RATE = 44100;
const int DC = 16000;

/* The test's directory with dc.wav: a looped constant of DC. */
std::string dc_dir(void)
{
    std::string dir = make_temp_dir();
    std::vector<int> s(4410, DC);
    write_temp_file(dir, "dc.wav", make_wav_bytes(1, RATE, 16, s));
    return dir;
}

/* The song rendered to a stereo WAV file. */
wav_file render_song(const std::string &dir, const std::string &song)
{
    write_file(dir + "/s.kvs", song);
    std::string out = dir + "/out.wav";
    std::remove(out.c_str());
    run_result r = run_kvor({"-D", "0", "-d", "wav", "-c", "2", "-o", out, dir + "/s.kvs"});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_wav(out);
}

const char *const VOICE = "{ wav 'dc.wav' a4 c0 c9 0 4400 } ";

/* The pan law FluidSynth applies, for a pan of -500 to 500: the left and
   right gains relative to the centre's. */
double side(double p, bool right)
{
    double q = right ? 500.0 + p : 500.0 - p;
    return sin(q * M_PI / 2002.0) / sin(500.0 * M_PI / 2002.0);
}

} // namespace

/* A pan ramp from hard left to hard right over a whole note (2 s): every
   frame's two sides follow the sine law of the pan reached at that frame,
   and no frame steps from the one before by more than the ramp's own
   slope (a ramp taken once a block would step every 64 frames). */
TEST(Controllers, APanRampFollowsTheSineLawWithoutSteps)
{
    std::string dir = dc_dir();
    wav_file centre = render_song(dir, std::string(VOICE) + "v 1 s 1 z1 a\n");
    wav_file w = render_song(dir, std::string(VOICE) + "{ pan -1 } { pan 1 1 } v 1 s 1 z1 a\n");
    ASSERT_EQ(w.channels, 2);
    ASSERT_GT(w.frames(), (size_t)(2 * RATE));
    double c = centre.at(RATE, 0); /* the level at the centre, without a controller */
    ASSERT_GT(c, 1000.0);

    int max_step = 0;
    for (int f = 1; f < 2 * RATE - 10; f++)
        for (int ch = 0; ch < 2; ch++)
            max_step = std::max(max_step, std::abs(w.at(f, ch) - w.at(f - 1, ch)));
    /* the slope of the steepest side, about 0.33 of a step per frame, and
       the rounding of two frames */
    EXPECT_LE(max_step, 2);

    for (double t : {0.1, 0.25, 0.4, 0.5, 0.6, 0.75, 0.9}) {
        SCOPED_TRACE(t);
        int f = (int)(t * 2 * RATE);
        double p = -500.0 + 1000.0 * t;
        EXPECT_NEAR(w.at(f, 0), c * side(p, false), 1.5);
        EXPECT_NEAR(w.at(f, 1), c * side(p, true), 1.5);
    }
    /* at the ends one side is silent and the other at the law's full side */
    EXPECT_NEAR(w.at(2, 1), 0.0, 1.0);
    EXPECT_NEAR(w.at(2, 0), c * side(-500.0, false), 1.5);
}

/* Volume and expression follow the concave 960 cB curve of the default
   modulators: the level against the track's default (volume 100,
   expression 127) is the difference of the curve's attenuations, which
   FluidSynth's figures give (cB: 32 240.8, 64 120.4, 100 42.9, 127 1.4). */
TEST(Controllers, VolumeAndExpressionFollowTheConcaveCurve)
{
    std::string dir = dc_dir();
    wav_file plain = render_song(dir, std::string(VOICE) + "v 1 s 1 z2 a\n");
    double ref = plain.at(RATE / 2, 0);
    ASSERT_GT(ref, 5000.0);
    const struct {
        const char *name;
        const char *directive;
        double db;
    } cases[] = {
        {"volume 32", "{ track_volume 0.2519685 }", -(240.8 - 42.9) / 10.0},
        {"volume 64", "{ track_volume 0.5039370 }", -(120.4 - 42.9) / 10.0},
        {"volume 127", "{ track_volume 1 }", (42.9 - 1.4) / 10.0},
        {"expression 64", "{ expression 0.5039370 }", -(120.4 - 1.4) / 10.0},
        {"expression 32 and volume 127", "{ expression 0.2519685 } { track_volume 1 }", -(240.8 - 1.4 + 1.4 - 42.9) / 10.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wav_file w = render_song(dir, std::string(VOICE) + c.directive + " v 1 s 1 z2 a\n");
        for (int ch = 0; ch < 2; ch++) {
            double level = w.at(RATE / 2, ch);
            ASSERT_GT(level, 0.0);
            EXPECT_NEAR(20.0 * log10(level / ref), c.db, 0.05);
        }
    }
}

/* A note released while the pedal is down sounds on until the pedal goes
   up, and then takes its release (50 ms); the last frame heard tells. */
TEST(Controllers, ThePedalHoldsReleasedNotes)
{
    std::string dir = dc_dir();
    const struct {
        const char *name;
        const char *song;
        double end_s; /* where the note's release starts */
    } cases[] = {
        {"no pedal: the note's own end", "z4 a4 r2 r4", 0.4},
        {"held to the pedal's rise", "{ pedal down } z4 a4 r2 { pedal up } r4", 1.5},
        {"the pedal up before the note starts", "{ pedal down } z8 r { pedal up } r z4 a4 r2 r4", 0.9},
        {"the pedal down after the note's end changes nothing", "z4 a4 { pedal down } r2 { pedal up } r4", 0.4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wav_file w = render_song(dir, std::string(VOICE) + "v 1 s 0.8 " + c.song + "\n");
        size_t last = 0;
        for (size_t f = 0; f < w.frames(); f++)
            if (std::abs(w.at(f, 0)) > 1)
                last = f;
        double expected = (c.end_s + 0.05) * RATE;
        EXPECT_NEAR((double)last, expected, 0.002 * RATE);
    }
}

/* The frequency of the left channel around frame at, Hz: whole cycles
   between the first and last rising zero crossings of a window of 50 ms,
   each placed between its two frames. */
static double frequency_at(const wav_file &w, int at)
{
    int from = at - RATE / 40, to = at + RATE / 40;
    double first = -1.0, last = -1.0;
    int cycles = -1;
    for (int f = from; f < to; f++) {
        int a = w.at(f, 0), b = w.at(f + 1, 0);
        if (a < 0 && b >= 0) {
            double x = f + (double)-a / (b - a);
            if (first < 0.0)
                first = x;
            last = x;
            cycles++;
        }
    }
    return cycles > 0 ? cycles * RATE / (last - first) : 0.0;
}

/* A bend of the whole range of 2 semitones over a half note (1 s) is a
   glide: at each point its pitch is the bend reached there, within 3
   cents, before, during and after it. */
TEST(Controllers, ABendGlidesThroughItsRange)
{
    std::string dir = make_temp_dir();
    std::vector<int> s(4400);
    for (int k = 0; k < 4400; k++)
        s[k] = (int)lrint(16000.0 * sin(2.0 * M_PI * k / 100.0));
    write_temp_file(dir, "sine.wav", make_wav_bytes(1, RATE, 16, s));
    wav_file w = render_song(dir, "{ wav 'sine.wav' a4 c0 c9 0 4399 } v 1 s 1 z1 a k1 r4 { bend 1 2 }\n");
    ASSERT_GT(w.frames(), (size_t)(2 * RATE));
    double f0 = frequency_at(w, RATE / 4);
    ASSERT_GT(f0, 100.0);
    const struct {
        double t;     /* seconds */
        double cents; /* above the unbent note */
    } points[] = {{0.25, 0.0}, {0.6, 20.0}, {0.75, 50.0}, {1.0, 100.0}, {1.25, 150.0}, {1.4, 180.0}, {1.75, 200.0}};
    for (const auto &p : points) {
        SCOPED_TRACE(p.t);
        double f = frequency_at(w, (int)(p.t * RATE));
        EXPECT_NEAR(1200.0 * log2(f / f0), p.cents, 3.0);
    }
}
