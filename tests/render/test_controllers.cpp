/*
 * A track's controllers as they are heard: renders of a tiny constant
 * (DC) WAV sample, whose output frames are the track's gains themselves,
 * through pan ramps, volume and expression settings and the sustain
 * pedal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "renders.h"

namespace {

const int RATE = 44100;
const int DC = DC_LEVEL;
const char *const VOICE = DC_WAV_VOICE;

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
    wav_file centre = render_stereo(dir, std::string(VOICE) + "v 1 s 1 z1 a\n");
    wav_file w = render_stereo(dir, std::string(VOICE) + "{ pan -1 } { pan 1 1 } v 1 s 1 z1 a\n");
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
    wav_file plain = render_stereo(dir, std::string(VOICE) + "v 1 s 1 z2 a\n");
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
        wav_file w = render_stereo(dir, std::string(VOICE) + c.directive + " v 1 s 1 z2 a\n");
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
        wav_file w = render_stereo(dir, std::string(VOICE) + "v 1 s 0.8 " + c.song + "\n");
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
    wav_file w = render_stereo(dir, "{ wav 'sine.wav' a4 c0 c9 0 4399 } v 1 s 1 z1 a k1 r4 { bend 1 2 }\n");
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

namespace {

/* A bank of one instrument "I" whose one zone loops the sample data
   (root a4, 44100 Hz) with the zone's own generators. */
void write_sf2(const std::string &dir, const std::vector<int16_t> &data, std::vector<std::pair<int, int>> gens)
{
    gens.push_back({54, 1}); /* sampleModes: loops */
    sf2_zone_desc z{-1, -1, -1, 0, gens};
    sf2_sample_desc s{"s", data, 100, (int)data.size() - 100, RATE, 69, 1};
    write_temp_file(dir, "b.sf2", make_sf2_bytes(make_sf2_bank({{"I", {z}}}, {s})));
}

std::vector<int16_t> dc_data(void)
{
    return std::vector<int16_t>(4400, 12000);
}

/* A sine of 100 frames a cycle (441 Hz at the sample's rate), its zero
   crossings between frames (a frame of 0 would make the crossings of the
   output, read by whole frames, jitter by half a frame). */
std::vector<int16_t> sine_data(void)
{
    std::vector<int16_t> s(4400);
    for (size_t k = 0; k < s.size(); k++)
        s[k] = (int16_t)lrint(12000.0 * sin(2.0 * M_PI * ((double)k + 0.37) / 100.0));
    return s;
}

const char *const SF2_VOICE = "{ sf2 'b.sf2' 'I' } ";
const char *const SINE_WAV = "{ wav 'sine.wav' a4 c0 c9 0 4399 } ";

void write_sine_wav(const std::string &dir)
{
    std::vector<int> s(4400);
    for (int k = 0; k < 4400; k++)
        s[k] = (int)lrint(16000.0 * sin(2.0 * M_PI * (k + 0.37) / 100.0));
    write_temp_file(dir, "sine.wav", make_wav_bytes(1, RATE, 16, s));
}

/* The mean of channel ch over 1000 frames from frame at. */
double mean_at(const wav_file &w, int at, int ch)
{
    double sum = 0.0;
    for (int f = at; f < at + 1000; f++)
        sum += w.at(f, ch);
    return sum / 1000.0;
}

/* The pitch of each cycle of the left channel from frame from to frame to
   (rising zero crossings, each placed between its two frames): the time
   of the cycle's middle and its frequency. */
struct cycle_pitch {
    double at, hz;
};
std::vector<cycle_pitch> cycles_of(const wav_file &w, int from, int to)
{
    std::vector<cycle_pitch> out;
    double last = -1.0;
    for (int f = from; f < to; f++) {
        int a = w.at(f, 0), b = w.at(f + 1, 0);
        if (a < 0 && b >= 0) {
            double x = f + (double)-a / (b - a);
            if (last >= 0.0)
                out.push_back({(x + last) / 2.0, RATE / (x - last)});
            last = x;
        }
    }
    return out;
}

/* The last frame whose left sample is not silence. */
size_t last_heard(const wav_file &w)
{
    size_t last = 0;
    for (size_t f = 0; f < w.frames(); f++)
        if (std::abs(w.at(f, 0)) > 1)
            last = f;
    return last;
}

double side_of(double p, bool right)
{
    double q = right ? 500.0 + p : 500.0 - p;
    return sin(q * M_PI / 2002.0);
}

} // namespace

/* A SoundFont voice takes volume, expression and pan as FluidSynth does:
   through the default modulators summed with the zone's own generators.
   The attenuation is held to 0 cB (a zone that already has none is not
   made louder by a volume of 127, where a track gain would add 4.2 dB),
   and the pan is the zone's plus the controller's, one sine law of the
   sum (not the product of the zone's law and the track's). */
TEST(Controllers, SoundFontVoicesTakeTheControllersThroughTheirModulators)
{
    const struct {
        const char *name;
        std::vector<std::pair<int, int>> gens;
        const char *directive;
        double left_db, right_db;
    } cases[] = {
        {"volume 32", {}, "{ track_volume 0.2519685 }", -(240.8 - 42.9) / 10.0, -(240.8 - 42.9) / 10.0},
        {"expression 64", {}, "{ expression 0.5039370 }", -(120.4 - 1.4) / 10.0, -(120.4 - 1.4) / 10.0},
        {"volume 127 on a zone at less than no attenuation", {{48, -200}}, "{ track_volume 1 }", 0.0, 0.0},
        /* -80 cB of the zone, 1.4 of velocity 127 and of expression 127:
           the sum with volume 100's 42.9 is held at 0, with volume 64's
           120.4 it is 43.1 */
        {"volume 64 on that zone: from the held 0 cB", {{48, -200}}, "{ track_volume 0.5039370 }", -4.31, -4.31},
        {"a zone panned left, the controller right",
         {{17, -300}},
         "{ pan 0.5 }",
         20.0 * log10(side_of(-50.0, false) / side_of(-300.0, false)),
         20.0 * log10(side_of(-50.0, true) / side_of(-300.0, true))},
        {"a centred zone, the controller left", {}, "{ pan -0.5 }", 20.0 * log10(side_of(-250.0, false) / side_of(0.0, false)), 20.0 * log10(side_of(-250.0, true) / side_of(0.0, true))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_temp_dir();
        write_sf2(dir, dc_data(), c.gens);
        wav_file plain = render_stereo(dir, std::string(SF2_VOICE) + "v 1 s 1 z2 a\n");
        wav_file w = render_stereo(dir, std::string(SF2_VOICE) + c.directive + " v 1 s 1 z2 a\n");
        ASSERT_GT(w.frames(), (size_t)RATE);
        for (int ch = 0; ch < 2; ch++) {
            SCOPED_TRACE(ch);
            double ref = mean_at(plain, RATE / 2, ch), level = mean_at(w, RATE / 2, ch);
            ASSERT_GT(ref, 500.0);
            ASSERT_GT(level, 0.0);
            EXPECT_NEAR(20.0 * log10(level / ref), ch == 0 ? c.left_db : c.right_db, 0.05);
        }
    }
}

/* The attenuation of the default volume modulator at controller value
   cc, cB: concave over the falling value. */
static double volume_cb(double cc)
{
    double x = 127.0 * (1.0 - cc / 128.0);
    return x >= 127.0 ? 960.0 : 960.0 * -(5.0 / 12.0) * log10((127.0 - x) / 127.0);
}

/* A volume ramp on a SoundFont voice from 100 to 0 over a whole note
   (2 s): the level follows the curve at each point (the controller
   moving in whole steps, each as the line reaches it, as a receiver of
   the track's MIDI series takes it), and no frame steps from the one before by more than the
   glide of one step over a block (a step of the gain at once would jump
   by some 2 % of the level, 100 at this level, where the controller is
   near 100). */
TEST(Controllers, ASoundFontVolumeRampGlides)
{
    std::string dir = make_temp_dir();
    write_sf2(dir, dc_data(), {});
    wav_file plain = render_stereo(dir, std::string(SF2_VOICE) + "v 1 s 1 z1 a r1\n");
    wav_file w = render_stereo(dir, std::string(SF2_VOICE) + "{ track_volume 0 1 } v 1 s 1 z1 a r1\n");
    ASSERT_GT(w.frames(), (size_t)(2 * RATE));
    double ref = mean_at(plain, RATE / 2, 0);
    ASSERT_GT(ref, 2000.0);
    for (double t : {0.2, 0.5, 0.8, 1.1, 1.4, 1.6}) {
        SCOPED_TRACE(t);
        /* the gain over the frames measured, each at the last whole value
           the falling line has reached */
        double gain = 0.0;
        for (int f = (int)(t * RATE) - 500; f < (int)(t * RATE) + 500; f++) {
            double cc = ceil(100.0 * (1.0 - (double)f / (2.0 * RATE)) - 1e-9);
            gain += pow(10.0, -(volume_cb(cc) - volume_cb(100.0)) / 200.0) / 1000.0;
        }
        double level = mean_at(w, (int)(t * RATE) - 500, 0);
        ASSERT_GT(level, 0.0);
        EXPECT_NEAR(20.0 * log10(level / ref), 20.0 * log10(gain), 0.2);
    }
    int max_step = 0;
    for (int f = RATE / 100; f < 19 * RATE / 10; f++)
        max_step = std::max(max_step, std::abs(w.at(f, 0) - w.at(f - 1, 0)));
    EXPECT_LE(max_step, 10);
}

/* A note of a second through the sine of the bank (sf2) or of the WAV
   voice, rendered plainly into *plain and after the directive into
   *with, in a new directory. */
static void render_sine_note(bool sf2, const std::string &directive, wav_file *plain, wav_file *with)
{
    std::string dir = make_temp_dir();
    write_sf2(dir, sine_data(), {});
    write_sine_wav(dir);
    std::string voice = sf2 ? SF2_VOICE : SINE_WAV;
    *plain = render_stereo(dir, voice + "v 1 s 1 z2 a\n");
    *with = render_stereo(dir, voice + directive + " v 1 s 1 z2 a\n");
}

/* The pitch the track's wheel and tunings give: a SoundFont voice through
   the wheel's default modulator (12700 cents times the bipolar wheel
   times the range over 128: a full bend of 2 semitones is FluidSynth's
   198.4 cents), a WAV voice by the semitones themselves; the fine and
   coarse tune add to both. */
TEST(Controllers, TheWheelAndTheTuningsMoveThePitch)
{
    const struct {
        const char *name;
        bool sf2;
        const char *directive;
        double cents;
    } cases[] = {
        {"soundfont, full bend up", true, "{ bend 1 }", 12700.0 * (16383.0 / 8192.0 - 1.0) * 2.0 / 128.0},
        {"soundfont, full bend down", true, "{ bend -1 }", -12700.0 * 2.0 / 128.0},
        {"soundfont, half a range of 12", true, "{ bend_range 12 } { bend 0.5 }", 12700.0 * 0.5 * 12.0 / 128.0},
        {"soundfont, fine tune", true, "{ fine_tune 50 }", 50.0},
        {"soundfont, coarse tune", true, "{ coarse_tune -12 }", -1200.0},
        {"soundfont, both tunings and a bend", true, "{ fine_tune -30 } { coarse_tune 2 } { bend -1 }",
         170.0 - 12700.0 * 2.0 / 128.0},
        {"wav, full bend up", false, "{ bend 1 }", 200.0},
        {"wav, fine tune", false, "{ fine_tune 50 }", 50.0},
        {"wav, coarse tune and a bend", false, "{ coarse_tune -12 } { bend -0.5 }", -1300.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wav_file plain, w;
        render_sine_note(c.sf2, c.directive, &plain, &w);
        ASSERT_GT(w.frames(), (size_t)RATE);
        double f0 = frequency_at(plain, RATE / 2), f = frequency_at(w, RATE / 2);
        ASSERT_GT(f0, 100.0);
        ASSERT_GT(f, 50.0);
        EXPECT_NEAR(1200.0 * log2(f / f0), c.cents, 0.5);
    }
}

/* The modulation wheel and the channel pressure give a vibrato: a
   SoundFont voice through the zone's vibrato LFO (8.18 Hz by default),
   50 cents at 127 of each, summed; a WAV voice the track's own, a sine of
   5.5 Hz as deep. The depth is the largest swing of the cycles' pitch
   from the plain note, and the rate the crossings of the plain pitch. A
   track without them has none. */
TEST(Controllers, TheModulationWheelAndPressureGiveAVibrato)
{
    const struct {
        const char *name;
        bool sf2;
        const char *directive;
        double depth; /* cents */
        double hz;
    } cases[] = {
        {"soundfont, the wheel", true, "{ modulation 1 }", 50.0 * 127.0 / 128.0, 8.176},
        {"soundfont, pressure", true, "{ pressure 1 }", 50.0 * 127.0 / 128.0, 8.176},
        {"soundfont, both halfway", true, "{ modulation 0.5039370 } { pressure 0.5039370 }", 50.0, 8.176},
        {"soundfont, neither", true, "{ modulation 0 } { pressure 0 }", 0.0, 0.0},
        {"wav, the wheel", false, "{ modulation 1 }", 50.0 * 127.0 / 128.0, 5.5},
        {"wav, pressure halfway", false, "{ pressure 0.5039370 }", 25.0, 5.5},
        {"wav, neither", false, "{ modulation 0 }", 0.0, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wav_file plain, w;
        render_sine_note(c.sf2, c.directive, &plain, &w);
        ASSERT_GT(w.frames(), (size_t)RATE);
        double f0 = frequency_at(plain, RATE / 2);
        ASSERT_GT(f0, 100.0);
        /* within the note, which ends at 1 s */
        std::vector<cycle_pitch> cy = cycles_of(w, RATE / 10, 9 * RATE / 10);
        ASSERT_GT(cy.size(), 300u);
        double top = 0.0;
        int crossings = 0;
        double before = 0.0;
        /* each cycle's pitch as the median of it and its two neighbours:
           the two cycles read across the WAV's loop seam are off by half a
           frame, one each way */
        for (size_t k = 1; k + 1 < cy.size(); k++) {
            double three[3] = {cy[k - 1].hz, cy[k].hz, cy[k + 1].hz};
            std::sort(three, three + 3);
            double cents = 1200.0 * log2(three[1] / f0);
            top = std::max(top, fabs(cents));
            if (cents != 0.0 && before != 0.0 && (cents > 0.0) != (before > 0.0) && fabs(cents) > 0.1)
                crossings++;
            if (fabs(cents) > 0.1)
                before = cents;
        }
        EXPECT_NEAR(top, c.depth, c.depth > 0.0 ? 0.06 * c.depth : 0.5);
        /* two crossings a cycle over 0.8 s */
        EXPECT_NEAR(crossings, 1.6 * c.hz, 2.0);
    }
}

/* The channel actions in the middle of a note of one second: all sound
   off stops it within the de-click ramp (5 ms, a SoundFont voice's
   release in whole blocks a little longer), all notes off releases it
   (its release of 50 ms) or hands it to the pedal, and the reset of the
   controllers lifts the pedal. */
TEST(Controllers, TheChannelActions)
{
    const struct {
        const char *name;
        const char *voice; /* null: the WAV's */
        const char *song;  /* after the voice */
        double end_s;      /* the last frame heard */
        double within_s;
    } cases[] = {
        {"wav, all sound off", nullptr, "s 0.8 z2 a k2 r4 { sound_off } r2", 0.505, 0.002},
        {"patch with a tremolo, all sound off", "{ pat 'trem.pat' } ", "s 0.8 z2 a k2 r4 { sound_off } r2", 0.505, 0.002},
        {"patch without an envelope, all sound off", "{ pat 'plain.pat' } ", "s 0.8 z2 a k2 r4 { sound_off } r2", 0.505,
         0.002},
        {"soundfont, all sound off", SF2_VOICE, "s 0.8 z2 a k2 r4 { sound_off } r2", 0.506, 0.003},
        {"wav, all notes off", nullptr, "s 0.8 z2 a k2 r4 { notes_off } r2", 0.55, 0.002},
        {"wav, all notes off with the pedal down", nullptr, "{ pedal down } s 0.8 z2 a k2 r4 { notes_off } r2 { pedal up } r2",
         1.55, 0.002},
        {"wav, the reset lifts the pedal", nullptr, "{ pedal down } s 0.8 z4 a r4 { reset_controllers } r2", 1.05, 0.002},
        {"wav, all sound off with the pedal down", nullptr, "{ pedal down } s 0.8 z2 a k2 r4 { sound_off } r2", 0.505, 0.002},
        /* the second note's own end, 0.4 s after its start at 0.5 s, and
           its release (50 ms; the zone's 15 ms) */
        {"wav, a note of the frame of all sound off sounds", nullptr, "s 0.8 z4 a { sound_off } z4 a r2", 0.95, 0.002},
        {"soundfont, a note of the frame of all notes off sounds on", SF2_VOICE, "s 0.8 z4 a { notes_off } z4 a r2", 0.915, 0.01},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = dc_dir();
        write_sf2(dir, dc_data(), {});
        /* looping constants as patches: one whose tremolo moves its gain
           a step at a time, one played by the plain voice */
        pat_sample ps;
        ps.data.assign(4000, 12000);
        ps.mode = PAT_16BIT | PAT_LOOP;
        ps.loop_start = 200;
        ps.loop_end = 7800;
        ps.root_freq = 440000;
        write_temp_file(dir, "plain.pat", make_pat_bytes({ps}));
        ps.tremolo = {0, 40, 20};
        write_temp_file(dir, "trem.pat", make_pat_bytes({ps}));
        wav_file w = render_stereo(dir, std::string(c.voice != nullptr ? c.voice : VOICE) + "v 1 " + c.song + "\n");
        ASSERT_GT(w.frames(), (size_t)RATE);
        EXPECT_NEAR((double)last_heard(w) / RATE, c.end_s, c.within_s);
    }
}

/* The reset of the controllers sends back what a player moves (the
   expression, here) and keeps the volume and the pan. */
TEST(Controllers, TheResetKeepsVolumeAndPan)
{
    std::string dir = dc_dir();
    wav_file set = render_stereo(dir, std::string(VOICE) + "{ track_volume 0.5 } { pan 0.5 } v 1 s 1 z2 a\n");
    wav_file reset = render_stereo(
        dir, std::string(VOICE) + "{ track_volume 0.5 } { pan 0.5 } { expression 0.3 } { reset_controllers } v 1 s 1 z2 a\n");
    ASSERT_GT(set.frames(), (size_t)RATE);
    ASSERT_GT(reset.frames(), (size_t)RATE);
    for (int ch = 0; ch < 2; ch++) {
        SCOPED_TRACE(ch);
        EXPECT_NEAR(mean_at(reset, RATE / 2, ch), mean_at(set, RATE / 2, ch), 1.0);
    }
}

/* A SoundFont voice brought below hearing by its track's volume is not
   ended there: the volume may rise again, and the held note with it. */
TEST(Controllers, ASoundFontVoiceSilencedByTheVolumeComesBack)
{
    std::string dir = make_temp_dir();
    write_sf2(dir, dc_data(), {});
    wav_file loud = render_stereo(dir, std::string(SF2_VOICE) + "{ track_volume 1 } v 1 s 1 z1 a\n");
    wav_file w = render_stereo(dir, std::string(SF2_VOICE) + "v 1 s 1 z1 a k1 r8 { track_volume 0 } r8 { track_volume 1 } r2\n");
    ASSERT_GT(w.frames(), (size_t)RATE);
    /* silent while the volume is 0 (960 cB down), as loud as ever after */
    EXPECT_LT(fabs(mean_at(w, (int)(0.4 * RATE), 0)), 1.0);
    double ref = mean_at(loud, (int)(0.8 * RATE), 0);
    ASSERT_GT(ref, 1000.0);
    EXPECT_NEAR(mean_at(w, (int)(0.8 * RATE), 0), ref, 0.01 * ref);
}
