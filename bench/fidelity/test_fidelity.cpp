/*
 * The fidelity comparison's own measures, on signals whose answers are known: sines of known
 * pitch, known decays, known re-attacks and known spectra; and its files (WAV read back,
 * MIDI written, PNG written, a bank's presets picked) on bytes built here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fidelity.h"

namespace {

// Checks the measures and the file code against answers worked out by hand, with inputs built in
// memory. The signal tests turn a function of time into samples, square them into an envelope
// where a level is wanted, and compare the measured pitch, decay, restarts or spectrum with the
// values the function was built from. The file tests go the other way round: small writers
// assemble WAV and SoundFont bytes for the parsers, and small readers take apart the MIDI and PNG
// bytes the writers return. Tables of named cases drive many of the tests, with the case name
// traced so that a failure tells which row it came from.
constexpr double PI = 3.14159265358979323846;
// At this rate fid_envelope_of uses a hop of 221 frames (220.5 rounded away from zero) and a
// window of 882 frames, which are the numbers behind the time tolerances below.
constexpr double SR = 44100.0;

// Calls f once per sample in rising time order. The noise signals depend on that, since their
// function ignores the time and advances a generator at each call.
std::vector<double> synth(double secs, const std::function<double(double)> &f)
{
    std::vector<double> x((size_t)(secs * SR));
    for (size_t i = 0; i < x.size(); i++)
        x[i] = f((double)i / SR);
    return x;
}

/* A small deterministic noise in -1..1. */
double noise(uint32_t &state)
{
    // A linear congruential step that relies on unsigned arithmetic wrapping at 32 bits. The
    // caller owns the state, so a fixed seed repeats the same sequence on each run.
    state = state * 1664525u + 1013904223u;
    // Drops the low eight bits, the least random ones of such a generator. The remaining 24 bits
    // run from 0 to 16777215, which divided by 8388608 and shifted gives -1 up to just under 1.
    return (double)(state >> 8) / 8388608.0 - 1.0;
}

// Squares a mono signal into the power per frame that fid_envelope_of expects; passing the samples
// themselves would let positive and negative halves cancel in the window sums.
fid_envelope envelope(const std::vector<double> &x)
{
    std::vector<double> p(x.size());
    for (size_t i = 0; i < x.size(); i++)
        p[i] = x[i] * x[i];
    return fid_envelope_of(p, SR);
}

/* ---- a whole piece ---- */

/* The level of each whole second, averaged over the channels: a full-scale sine is -3 dB on
   both channels, -6 dB on one of two; a tenth of it 20 dB less; silence the silence level; a
   last half second not counted. */
TEST(FidelityPiece, LevelOfEachSecond)
{
    struct Case {
        const char *name;
        double left, right; /* the sine's amplitude in each second, the same every second */
        double want_db;
    } cases[] = {
        {"full scale on both", 1.0, 1.0, 10.0 * std::log10(0.5)},
        {"full scale on one side", 1.0, 0.0, 10.0 * std::log10(0.25)},
        {"a tenth on both", 0.1, 0.1, 10.0 * std::log10(0.005)},
        {"silence", 0.0, 0.0, FID_SILENCE_DB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fid_audio a;
        a.rate = (int)SR;
        a.ch.push_back(synth(2.5, [&](double t) { return c.left * std::sin(2 * PI * 441.0 * t); }));
        a.ch.push_back(synth(2.5, [&](double t) { return c.right * std::sin(2 * PI * 441.0 * t); }));
        std::vector<double> v = fid_second_levels(a);
        ASSERT_EQ(v.size(), 2u);
        for (double db : v)
            EXPECT_NEAR(db, c.want_db, 0.01);
    }
    /* a second louder than the others stands out alone */
    fid_audio a;
    a.rate = (int)SR;
    a.ch.push_back(synth(3.0, [](double t) { return (t >= 1.0 && t < 2.0 ? 1.0 : 0.5) * std::sin(2 * PI * 441.0 * t); }));
    std::vector<double> v = fid_second_levels(a);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_NEAR(v[1] - v[0], 6.02, 0.01);
    EXPECT_NEAR(v[2], v[0], 0.01);
}

/* Two lists of levels after one offset: the offset is the mean difference, the worst second
   the one farthest from it, and seconds where either is below the floor do not count. */
TEST(FidelityPiece, LevelsAfterOneOffset)
{
    struct Case {
        const char *name;
        std::vector<double> a, b;
        double offset, worst;
        int worst_second, seconds;
    } cases[] = {
        {"the same shape 12 dB apart", {-20, -25, -30}, {-32, -37, -42}, 12.0, 0.0, 0, 3},
        {"one second 2 dB louder", {-20, -20, -18, -20}, {-30, -30, -30, -30}, 10.5, 1.5, 2, 4},
        {"a silent second left out", {-20, FID_SILENCE_DB, -20}, {-30, -30, -30}, 10.0, 0.0, 0, 2},
        {"only the seconds both have", {-20, -22, -5}, {-25, -27}, 5.0, 0.0, 0, 2},
        {"a softer second", {-20, -20, -23}, {-20, -20, -20}, -1.0, 2.0, 2, 3},
        {"nothing above the floor", {-80, -90}, {-20, -20}, 0.0, 0.0, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fid_level_fit f = fid_fit_levels(c.a, c.b, -60.0);
        EXPECT_NEAR(f.offset_db, c.offset, 1e-9);
        EXPECT_NEAR(f.worst_db, c.worst, 1e-9);
        EXPECT_EQ(f.worst_second, c.worst_second);
        EXPECT_EQ(f.seconds, c.seconds);
    }
}

/* Plucks (a decaying tone with a noisy edge) at known times over a steady tone: each found
   once, within 2 ms of its start, loud or soft, and none where nothing starts; the same render shifted by
   3 ms gives onsets 3 ms later, within a hop of 64 frames. */
TEST(FidelityPiece, OnsetsOfPlucksOverAHeldTone)
{
    const std::vector<double> starts = {0.25, 0.6, 1.0, 1.05, 1.7, 2.5};
    const std::vector<double> levels = {0.5, 0.2, 0.5, 0.3, 0.08, 0.5};
    auto render = [&](double shift) {
        fid_audio a;
        a.rate = (int)SR;
        uint32_t st = 3;
        a.ch.push_back(synth(3.2, [&](double t) {
            double x = 0.2 * std::sin(2 * PI * 196.0 * t);
            for (size_t i = 0; i < starts.size(); i++) {
                double u = t - starts[i] - shift;
                if (u >= 0.0)
                    x += levels[i] * std::exp(-u / 0.08) *
                         (std::sin(2 * PI * (330.0 + 110.0 * (double)i) * u) + 0.3 * noise(st) * std::exp(-u / 0.01));
            }
            return x;
        }));
        return a;
    };
    std::vector<double> got = fid_onset_times(render(0.0));
    ASSERT_EQ(got.size(), starts.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(got[i], starts[i], 0.002);
    }
    std::vector<double> later = fid_onset_times(render(0.003));
    ASSERT_EQ(later.size(), got.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_NEAR(later[i] - got[i], 0.003, 64.0 / SR);

    /* a steady tone alone starts nothing, and silence neither */
    fid_audio steady;
    steady.rate = (int)SR;
    steady.ch.push_back(synth(2.0, [](double t) { return 0.3 * std::sin(2 * PI * 196.0 * t); }));
    EXPECT_TRUE(fid_onset_times(steady).empty());
    fid_audio quiet;
    quiet.rate = (int)SR;
    quiet.ch.push_back(std::vector<double>(44100, 0.0));
    EXPECT_TRUE(fid_onset_times(quiet).empty());
}

/* Onsets paired in time order, each with the nearest one of the other list not yet taken. */
TEST(FidelityPiece, OnsetsPairedWithinATolerance)
{
    struct Case {
        const char *name;
        std::vector<double> a, b;
        int pairs, only_a, only_b;
        double worst_ms, mean_ms;
    } cases[] = {
        {"the same", {0.1, 0.5, 0.9}, {0.1, 0.5, 0.9}, 3, 0, 0, 0.0, 0.0},
        {"2 ms later", {0.1, 0.5, 0.9}, {0.102, 0.502, 0.902}, 3, 0, 0, 2.0, 2.0},
        {"one 4 ms early, one 1 ms late", {0.1, 0.5}, {0.096, 0.501}, 2, 0, 0, 4.0, 2.5},
        {"one more in b", {0.1, 0.5}, {0.1, 0.3, 0.5}, 2, 0, 1, 0.0, 0.0},
        {"one beyond the tolerance", {0.1, 0.5}, {0.1, 0.54}, 1, 1, 1, 0.0, 0.0},
        {"two of a near one of b", {0.1, 0.11}, {0.108}, 1, 1, 0, 2.0, 2.0},
        {"none", {}, {0.2}, 0, 0, 1, 0.0, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fid_onset_match m = fid_match_onsets(c.a, c.b, 0.025);
        EXPECT_EQ(m.pairs, c.pairs);
        EXPECT_EQ(m.only_a, c.only_a);
        EXPECT_EQ(m.only_b, c.only_b);
        EXPECT_NEAR(m.worst_ms, c.worst_ms, 1e-6);
        EXPECT_NEAR(m.mean_ms, c.mean_ms, 1e-6);
    }
}

/* ---- the reverb and chorus ---- */

/* A stereo signal of noise decaying by 60 dB in t60 seconds from start_s on (silence before,
   held at full level between hold_from_s and start_s). */
fid_audio decaying_noise(double secs, double hold_from_s, double start_s, double t60)
{
    fid_audio a;
    a.rate = (int)SR;
    uint32_t st = 7;
    for (int c = 0; c < 2; c++)
        a.ch.push_back(synth(secs, [&](double t) {
            double n = noise(st);
            if (t < hold_from_s)
                return 0.0;
            if (t < start_s)
                return n;
            return n * std::pow(10.0, -3.0 * (t - start_s) / t60);
        }));
    return a;
}

/* The decay time of noise falling at a known rate: the time of 60 dB from the slope between 5
   and 35 dB down, however long it was held before, from where the measure starts. */
TEST(FidelityEffects, DecayTimeOfKnownDecays)
{
    struct tc {
        const char *name;
        double t60, hold_from_s, start_s, measure_from_s;
        double expected; /* negative: never falls 35 dB */
    };
    const tc cases[] = {
        {"a second", 1.0, 0.0, 0.0, 0.0, 1.0},
        {"a short room", 0.3, 0.0, 0.0, 0.0, 0.3},
        {"a long hall after a held part", 2.0, 0.0, 0.5, 0.5, 2.0},
        {"measured from the end of the held part only", 0.8, 0.0, 1.0, 1.0, 0.8},
        {"silence before it does not count", 0.5, 0.7, 0.7, 0.0, 0.5},
        {"too slow to die away in the render", 60.0, 0.0, 0.0, 0.0, -1.0},
        {"cut off a second into a slow fall", 8.0, 0.0, 0.0, 0.0, -1.0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        fid_audio a = decaying_noise(c.start_s + 3.0 * std::min(c.t60, 1.5), c.hold_from_s, c.start_s, c.t60);
        double got = fid_t30(a, (size_t)(c.measure_from_s * SR));
        if (c.expected < 0)
            EXPECT_LT(got, 0.0);
        else
            EXPECT_NEAR(got, c.expected, 0.03 * c.expected);
    }
    fid_audio silent;
    silent.rate = (int)SR;
    silent.ch.assign(2, std::vector<double>(1000, 0.0));
    EXPECT_LT(fid_t30(silent, 0), 0.0);
    EXPECT_LT(fid_t30(silent, 5000), 0.0) << "a start past the end";
}

/* The wet part is what the effects added, and its level is against the dry part's energy in
   the same frames. */
TEST(FidelityEffects, WetLevelOfAKnownMix)
{
    fid_audio dry, wet_on;
    dry.rate = wet_on.rate = (int)SR;
    for (int c = 0; c < 2; c++) {
        dry.ch.push_back(synth(1.0, [](double t) { return 0.5 * std::sin(2 * PI * 220.0 * t); }));
        /* the effect: a copy 10 ms later at a quarter of the amplitude (-12.04 dB), and one
           frame longer than the dry render */
        std::vector<double> x = synth(1.0 + 1.0 / SR, [](double t) {
            double d = t - 0.010;
            return (t < 1.0 ? 0.5 * std::sin(2 * PI * 220.0 * t) : 0.0) + (d >= 0.0 ? 0.125 * std::sin(2 * PI * 220.0 * d) : 0.0);
        });
        wet_on.ch.push_back(x);
    }
    fid_audio wet = fid_difference(wet_on, dry);
    ASSERT_EQ(wet.ch.size(), 2u);
    EXPECT_EQ(wet.ch[0].size(), wet_on.ch[0].size()) << "the shorter render padded";
    EXPECT_NEAR(wet.ch[1][100], 0.0, 1e-12) << "before the copy nothing is wet";
    EXPECT_NEAR(fid_wet_level_db(wet, dry, (size_t)(0.1 * SR), (size_t)(0.8 * SR)), -12.04, 0.05);
    EXPECT_NEAR(fid_energy(dry, 0, (size_t)SR), 2 * 0.125 * SR, 0.01 * SR) << "a sine of 0.5 over both channels";
    EXPECT_EQ(fid_wet_level_db(fid_difference(dry, dry), dry, 0, 1000), FID_SILENCE_DB);
    fid_audio quiet = fid_difference(dry, dry);
    EXPECT_EQ(fid_wet_level_db(wet, quiet, 1000, 1000), -FID_SILENCE_DB);
}

/* ---- pitch ---- */

TEST(FidelityPitch, KnownTonesAreFoundWithinATenthOfACent)
{
    struct tc {
        const char *name;
        double hz;
        // Takes the frequency as an argument so that the tone played and the answer expected come
        // from the same hz field.
        std::function<double(double, double)> wave; /* (t, hz) */
        double secs;
    };
    // The short window is 2646 frames, so the longest lag is capped at half of that, 1323. The
    // period of 110 Hz is about 401 frames, and the refinement can therefore use one and three
    // periods (1203 frames) but not nine.
    const tc cases[] = {
        {"low sine", 41.2, [](double t, double f) { return 0.5 * std::sin(2 * PI * f * t); }, 0.6},
        {"middle C sine", 261.6256, [](double t, double f) { return 0.5 * std::sin(2 * PI * f * t); }, 0.6},
        {"A 440 sine", 440.0, [](double t, double f) { return 0.5 * std::sin(2 * PI * f * t); }, 0.6},
        {"high sine", 2093.0, [](double t, double f) { return 0.5 * std::sin(2 * PI * f * t); }, 0.6},
        {"weak fundamental, strong second harmonic", 220.0,
         [](double t, double f) {
             // At half the period the second harmonic lines up with itself while the first and
             // third are inverted. The normalised difference there is about 0.26 / 0.49 = 0.53,
             // well above the 0.15 threshold, so the search goes on to the full period instead of
             // answering 440 Hz.
             return 0.2 * std::sin(2 * PI * f * t) + 0.6 * std::sin(4 * PI * f * t) + 0.3 * std::sin(6 * PI * f * t);
         },
         0.6},
        {"decaying tone", 330.0,
         [](double t, double f) { return std::exp(-3.0 * t) * (std::sin(2 * PI * f * t) + 0.4 * std::sin(4 * PI * f * t)); },
         0.6},
        {"short window", 110.0, [](double t, double f) { return 0.5 * std::sin(2 * PI * f * t); }, 0.06},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x = synth(c.secs, [&](double t) { return c.wave(t, c.hz); });
        fid_pitch p = fid_estimate_pitch(x, SR, 0, x.size());
        // Stops the test here when no pitch was found, because the logarithm in fid_cents has no
        // finite value for 0 Hz.
        ASSERT_GT(p.hz, 0.0);
        EXPECT_NEAR(fid_cents(p.hz, c.hz), 0.0, 0.1) << p.hz << " Hz";
        // The decaying tone passes too: the autocorrelation is divided by the energy of both
        // stretches, so a copy that is merely quieter still correlates close to 1.
        EXPECT_GT(p.clarity, 0.95);
    }
}

TEST(FidelityPitch, TwoCentsApartMeasureTwoCents)
{
    // 1200 cents make an octave, so two cents above 440 Hz is about 440.509 Hz.
    double a = 440.0, b = 440.0 * std::pow(2.0, 2.0 / 1200.0);
    std::vector<double> xa = synth(0.5, [&](double t) { return std::sin(2 * PI * a * t); });
    std::vector<double> xb = synth(0.5, [&](double t) { return std::sin(2 * PI * b * t); });
    // The higher tone goes first, which makes the expected difference positive.
    double ct = fid_cents(fid_estimate_pitch(xb, SR, 0, xb.size()).hz, fid_estimate_pitch(xa, SR, 0, xa.size()).hz);
    EXPECT_NEAR(ct, 2.0, 0.05);
}

TEST(FidelityPitch, WindowInsideTheSignalIsTheOneMeasured)
{
    /* 200 Hz for the first half second, 300 Hz after: a window in the second half finds 300. */
    std::vector<double> x = synth(1.0, [](double t) { return std::sin(2 * PI * (t < 0.5 ? 200.0 : 300.0) * t); });
    // The window covers frames 26460 to 39690 of 44100, wholly after the change at frame 22050. An
    // estimate that ignored the start would report 200 Hz.
    fid_pitch p = fid_estimate_pitch(x, SR, (size_t)(0.6 * SR), (size_t)(0.3 * SR));
    EXPECT_NEAR(fid_cents(p.hz, 300.0), 0.0, 0.1);
}

/* The stretch a held note's pitch is measured on. A note that swells to its peak at the
   note-off was measured on 50 ms after the peak, past the note-off: a few periods of its
   release, where a vibrato moved the estimate by 3 to 4 cents between two renders. */
TEST(FidelityPitch, SpanOfTheHeldNote)
{
    struct tc {
        const char *name;
        std::function<double(double)> amp;
        double onset_s, note_s;
        double from_s, to_s; /* expected, within a level frame */
    };
    const tc cases[] = {
        {"a strike: 0.6 s from just after its peak", [](double t) { return std::exp(-3.0 * t); }, 0.0, 1.0, 0.04, 0.64},
        {"counted from the onset", [](double t) { return t < 0.1 ? 0.0 : std::exp(-3.0 * (t - 0.1)); }, 0.1, 1.0, 0.04,
         0.64},
        {"a peak at 0.5 s: to the note-off", [](double t) { return t < 0.5 ? t : 0.5 * std::exp(0.5 - t); }, 0.0, 1.0,
         0.53, 1.0},
        {"a swell to the note-off: its last 0.3 s", [](double t) { return t < 1.0 ? 0.1 + t : 1.1 - (t - 1.0); }, 0.0, 1.0,
         0.7, 1.0},
        {"a short note: all of it", [](double t) { return t < 0.2 ? 1.0 + t : 0.0; }, 0.0, 0.2, 0.0, 0.2},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x = synth(2.0, [&](double t) { return c.amp(t) * std::sin(2 * PI * 440.0 * t); });
        fid_span s = fid_pitch_span(envelope(x), c.onset_s, c.note_s);
        EXPECT_NEAR(s.from_s, c.from_s, 0.012);
        EXPECT_NEAR(s.to_s, c.to_s, 0.012);
    }
}

TEST(FidelityPitch, NoiseHasNoClarityAndSilenceNoPitch)
{
    uint32_t s = 7;
    std::vector<double> x = synth(0.5, [&](double) { return noise(s); });
    // Only the clarity is checked for noise. When no lag dips below the threshold, the estimator
    // falls back to the lag with the smallest difference and still returns a frequency, so the
    // clarity is what tells noise from a tone.
    EXPECT_LT(fid_estimate_pitch(x, SR, 0, x.size()).clarity, 0.5);
    std::vector<double> quiet(22050, 0.0);
    // With no energy in either stretch the autocorrelation is defined as 0, and so is the clarity;
    // the division by zero is never reached.
    EXPECT_LT(fid_estimate_pitch(quiet, SR, 0, quiet.size()).clarity, 0.5);
    // Ten frames cap the longest lag at 5, below the shortest lag of 10 that 4200 Hz gives, so the
    // estimator returns its zeroed result before searching.
    EXPECT_EQ(fid_estimate_pitch(quiet, SR, 0, 10).hz, 0.0);      /* too short to hold a period */
    EXPECT_EQ(fid_estimate_pitch(quiet, SR, 30000, 100).hz, 0.0); /* past the end */
}

/* ---- level, length and re-attacks ---- */

TEST(FidelityEnvelope, LevelOfASineAndOfSilence)
{
    // 500 Hz fits exactly ten periods into the 20 ms window, so the mean power is one half
    // wherever the window starts.
    std::vector<double> x = synth(0.2, [](double t) { return std::sin(2 * PI * 500.0 * t); });
    fid_envelope e = envelope(x);
    ASSERT_FALSE(e.db.empty());
    EXPECT_NEAR(e.db[e.db.size() / 2], 10.0 * std::log10(0.5), 0.05); /* a full-scale sine: -3 dB */
    fid_envelope s = envelope(std::vector<double>(8820, 0.0));
    // Exact equality holds because zero power returns the constant itself and takes no logarithm.
    EXPECT_EQ(s.db[0], FID_SILENCE_DB);
    // The peak of silence is -140 dB and the limit would be -180 dB, below the lowest level an
    // envelope can hold, so the result is the negative "never".
    EXPECT_LT(fid_decay_time(s, 40.0), 0.0);
}

TEST(FidelityEnvelope, DecayTimeOfKnownDecays)
{
    // One decay shape: the gain over time and the time at which its level should stand 40 dB below
    // the peak.
    struct tc {
        const char *name;
        std::function<double(double)> amp;
        double expected; /* seconds, negative: never falls 40 dB */
        double tolerance;
    };
    /* exp(-t * ln(100) / T) falls 40 dB at T. The level is a 20 ms average, so the peak of a
       fast decay stands a little below its first instant and the fall is found up to a
       window's half width late. */
    const tc cases[] = {
        {"exponential, 40 dB at 0.8 s", [](double t) { return std::exp(-t * std::log(100.0) / 0.8); }, 0.8, 0.015},
        {"exponential, 40 dB at 0.1 s", [](double t) { return std::exp(-t * std::log(100.0) / 0.1); }, 0.1, 0.02},
        {"slow attack, held, cut at 1.5 s", [](double t) { return t < 0.6 ? t / 0.6 : (t < 1.5 ? 1.0 : 0.0); }, 1.5,
         0.015},
        {"held to the end", [](double) { return 1.0; }, -1.0, 0.0},
    };
    // In the held and cut case, frame 299 still has 71 sounding frames in its window and is only
    // about 11 dB down. Frame 300 starts at 66300, past the cut at 66150, and its centre is (66300
    // + 441) / 44100 = 1.513 s, inside the 0.015 s tolerance.
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x = synth(2.0, [&](double t) { return c.amp(t) * std::sin(2 * PI * 440.0 * t); });
        double got = fid_decay_time(envelope(x), 40.0);
        if (c.expected < 0)
            EXPECT_LT(got, 0.0);
        else
            EXPECT_NEAR(got, c.expected, c.tolerance);
    }
}

TEST(FidelityEnvelope, ReleaseTimeAfterANoteOff)
{
    struct tc {
        const char *name;
        std::function<double(double)> amp;
        double expected; /* seconds after the note-off at 1 s, negative: never falls 40 dB */
        double tolerance;
    };
    /* held at 0.5 until the note-off at 1 s, then a fall of 40 dB in T (exponential) or a cut;
       the level is a 20 ms average, found up to a window late */
    const tc cases[] = {
        {"exponential release of 0.44 s",
         [](double t) { return 0.5 * (t < 1.0 ? 1.0 : std::exp(-(t - 1.0) * std::log(100.0) / 0.44)); }, 0.44, 0.02},
        {"release of 1.9 s after a decay",
         [](double t) {
             return (t < 1.0 ? std::exp(-t) : std::exp(-1.0) * std::exp(-(t - 1.0) * std::log(100.0) / 1.9));
         },
         1.9, 0.02},
        {"cut at the note-off", [](double t) { return t < 1.0 ? 0.5 : 0.0; }, 0.0, 0.02},
        {"rings on", [](double) { return 0.5; }, -1.0, 0.0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x = synth(3.5, [&](double t) { return c.amp(t) * std::sin(2 * PI * 440.0 * t); });
        double got = fid_release_time(envelope(x), 1.0, 40.0);
        if (c.expected < 0)
            EXPECT_LT(got, 0.0);
        else
            EXPECT_NEAR(got, c.expected, c.tolerance);
    }
}

std::vector<double> squares(const std::vector<double> &x)
{
    std::vector<double> p(x.size());
    for (size_t i = 0; i < x.size(); i++)
        p[i] = x[i] * x[i];
    return p;
}

TEST(FidelityEnvelope, OnsetOfKnownStarts)
{
    struct tc {
        const char *name;
        std::function<double(size_t)> wave; /* by frame */
        double expected;                    /* frames, negative: silence */
    };
    const tc cases[] = {
        {"silence", [](size_t) { return 0.0; }, -1},
        {"a sine from the first frame", [](size_t i) { return 0.5 * std::cos(2 * PI * 440.0 * (double)i / SR); }, 0},
        {"a sine from frame 1000", [](size_t i) { return i < 1000 ? 0.0 : 0.5 * std::cos(2 * PI * 440.0 * (double)i / SR); },
         1000},
        {"a lead-in 70 dB down is not the sound", [](size_t i) { return i < 500 ? 0.0003 : 1.0; }, 500},
        {"a lead-in 50 dB down is", [](size_t i) { return i < 500 ? 0.003 : 1.0; }, 0},
        {"a ramp over 64 frames from frame 64: its first frame within 60 dB",
         [](size_t i) { return i < 64 ? 0.0 : std::fmin(1.0, (double)(i - 64) / 64.0); }, 65},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x(20000);
        for (size_t i = 0; i < x.size(); i++)
            x[i] = c.wave(i);
        double got = fid_onset(squares(x), SR);
        if (c.expected < 0)
            EXPECT_LT(got, 0.0);
        else
            EXPECT_NEAR(got * SR, c.expected, 1e-6);
    }
}

/* Two renders of one sound, the second started a block (64 frames) later as FluidSynth's file
   player starts its notes, both cut at the same length: measured from their onsets they
   measure alike, where measured from the start of the files the short sound's length and the
   hard attack's brightness differ by more than the comparison's goals allow. */
TEST(FidelityEnvelope, ARenderStartedABlockLateMeasuresAlikeFromItsOnset)
{
    uint32_t s = 5;
    std::vector<double> burst(1300);
    for (double &v : burst)
        v = noise(s);
    struct tc {
        const char *name;
        std::function<double(double)> wave; /* from the sound's start */
        bool short_sound;                   /* its length is the fault's */
        bool hard_attack;                   /* its brightness is */
    };
    const tc cases[] = {
        /* a click of 30 ms, a snap played far below its root */
        {"a click of 30 ms",
         [&](double t) {
             size_t i = (size_t)(t * SR);
             return i < burst.size() ? 0.5 * burst[i] * std::exp(-t / 0.008) : 0.0;
         },
         true, false},
        /* a low sine struck at its crest with a click of noise, dying in 1.3 s: an analogue
           kick */
        {"a kick of 50 Hz with a click",
         [&](double t) {
             double ramp = std::fmin(1.0, t * SR / 64.0);
             size_t i = (size_t)(t * SR);
             double click = i < burst.size() ? burst[i] * std::exp(-t / 0.003) : 0.0;
             return ramp * (0.8 * std::exp(-t * std::log(1e5) / 1.3) * std::cos(2 * PI * 50.0 * t) + click);
         },
         false, true},
        /* a drum whose pitch settles over its first 200 ms */
        {"a gliding tone",
         [](double t) {
             double phase = 2 * PI * (83.0 * t + 1.5 * 0.1 * (1.0 - std::exp(-t / 0.1)));
             return 0.5 * std::exp(-3.0 * t) * std::sin(phase);
         },
         false, false},
    };
    const size_t frames = (size_t)(2.0 * SR), late = 64;
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> a(frames, 0.0), b(frames, 0.0);
        for (size_t i = 1; i < frames; i++)
            a[i] = c.wave((double)(i - 1) / SR);
        for (size_t i = late; i < frames; i++)
            b[i] = c.wave((double)(i - late) / SR);
        std::vector<double> pa = squares(a), pb = squares(b);
        double oa = fid_onset(pa, SR), ob = fid_onset(pb, SR);
        ASSERT_GE(oa, 0.0);
        EXPECT_NEAR((ob - oa) * SR, (double)(late - 1), 1e-6);

        double la = fid_length(pa, SR, 40.0), lb = fid_length(pb, SR, 40.0);
        ASSERT_GT(la, 0.0);
        EXPECT_NEAR(la, lb, 1e-9);
        if (c.short_sound) {
            double ra = fid_decay_time(envelope(a), 40.0), rb = fid_decay_time(envelope(b), 40.0);
            EXPECT_GT(std::fabs(ra / rb - 1.0), 0.10) << "from the files' start";
        }

        size_t sa = (size_t)std::lround(oa * SR), sb = (size_t)std::lround(ob * SR);
        size_t second = (size_t)SR;
        EXPECT_NEAR(fid_high_share_db(a, SR, sa, second), fid_high_share_db(b, SR, sb, second), 1e-6);
        if (c.hard_attack) {
            double ha = fid_high_share_db(a, SR, 0, second), hb = fid_high_share_db(b, SR, 0, second);
            EXPECT_GT(std::fabs(ha - hb), 3.0) << "from the files' start";
        }

        size_t at = (size_t)(0.13 * SR), len = (size_t)(0.1 * SR);
        fid_pitch qa = fid_estimate_pitch(a, SR, sa + at, len), qb = fid_estimate_pitch(b, SR, sb + at, len);
        if (!c.short_sound) {
            ASSERT_GT(qa.hz, 0.0);
            EXPECT_NEAR(fid_cents(qa.hz, qb.hz), 0.0, 1e-6);
        }
    }
}

TEST(FidelityEnvelope, ReattacksOfKnownShapes)
{
    // The amplitude falls by about 217 dB per second, so after 0.25 s the sound is some 54 dB down
    // and a restart stands out far beyond the 6 dB rise the detector asks for.
    auto kick = [](double t) { return std::exp(-25.0 * t) * std::sin(2 * PI * 60.0 * t); };
    struct tc {
        const char *name;
        std::function<double(double)> wave;
        // The end of the stretch searched, in the role of the note-off; frames whose centre lies
        // later are not examined.
        double until_s;
        std::vector<double> expected; /* times of the re-attacks */
    };
    // The negative cases stay under one limit each. The swell goes from 0.25 to 0.3 of its height
    // in 30 ms, about 1.6 dB where 6 are needed. The tremolo moves between 0.7 and 1.0, about 3
    // dB. The quiet restart climbs steeply but peaks 40 dB down, outside the 30 dB span.
    const tc cases[] = {
        {"plain decay", [&](double t) { return kick(t); }, 2.0, {}},
        {"one restart at 0.5 s", [&](double t) { return t < 0.5 ? kick(t) : kick(t - 0.5); }, 2.0, {0.5}},
        {"restart after the note-off is not inside the note", [&](double t) { return t < 0.5 ? kick(t) : kick(t - 0.5); }, 0.4, {}},
        {"a one-shot looping every 0.25 s",
         [&](double t) { return kick(std::fmod(t, 0.25)); },
         1.0,
         {0.25, 0.5, 0.75, 1.0}},
        {"slow swell of 0.6 s", [](double t) { return std::fmin(t / 0.6, 1.0) * std::sin(2 * PI * 220.0 * t); }, 2.0, {}},
        {"tremolo of 3 dB", [](double t) { return (1.0 - 0.15 * (1 + std::sin(2 * PI * 5.0 * t))) * std::sin(2 * PI * 220.0 * t); }, 2.0, {}},
        {"restart 40 dB down is below the span", [&](double t) { return t < 0.5 ? kick(t) : 0.01 * kick(t - 0.5); }, 2.0, {}},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x = synth(2.0, c.wave);
        // A window begins to take in a restart 10 ms before its centre gets there. This is why the
        // loop's restart at 1.0 s is still found with a limit of 1.0 s.
        std::vector<double> got = fid_reattacks(envelope(x), c.until_s);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_NEAR(got[i], c.expected[i], 0.03);
    }
}

/* ---- brightness ---- */

TEST(FidelitySpectrum, ShareOfEnergyAboveTwoKilohertz)
{
    // Captured by reference in the noise case, so successive samples advance one generator.
    uint32_t s = 11;
    struct tc {
        const char *name;
        std::function<double(double)> wave;
        double expected_db;
        double tolerance;
    };
    // The tones lie far from the 2 kHz split compared with the few bins a Hann window smears them
    // over. A third of the amplitude is a ninth of the power, and (1/9) / (1 + 1/9) is a tenth.
    // White noise spreads evenly up to 22050 Hz, so 20050 / 22050 of it lies above, about -0.41
    // dB.
    const tc cases[] = {
        {"1 kHz and 4 kHz alike: half above", [](double t) { return std::sin(2 * PI * 1000 * t) + std::sin(2 * PI * 4000 * t); },
         -3.01, 0.05},
        {"4 kHz at a third of 1 kHz's amplitude: a tenth of the power",
         [](double t) { return std::sin(2 * PI * 1000 * t) + std::sqrt(1.0 / 9.0) * std::sin(2 * PI * 4000 * t); },
         10.0 * std::log10(0.1), 0.05},
        {"5 kHz alone: all above", [](double t) { return std::sin(2 * PI * 5000 * t); }, 0.0, 0.01},
        {"500 Hz alone: at the floor", [](double t) { return std::sin(2 * PI * 500 * t); }, -60.0, 0.01},
        {"white noise: the band's share", [&](double) { return noise(s); }, 10.0 * std::log10(20050.0 / 22050.0), 0.1},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x = synth(0.5, c.wave);
        // Uses the default split and floor. Bins are 21.5 Hz apart, so the first one counted as
        // high is bin 93 at about 2003 Hz.
        EXPECT_NEAR(fid_high_share_db(x, SR, 0, x.size()), c.expected_db, c.tolerance);
    }
    std::vector<double> quiet(4096, 0.0);
    // With no energy at all the ratio would be 0 / 0; the floor is returned before it is formed,
    // hence the exact comparison.
    EXPECT_EQ(fid_high_share_db(quiet, SR, 0, quiet.size()), -60.0);
}

/* A soft dark note: its energy above 2 kHz is the rounding noise of the 16-bit file it is
   written to. A float render of it 12 dB softer has none, and measures brighter only once it
   is brought to the file's level and steps. */
TEST(FidelitySpectrum, AFloatRenderBroughtToSixteenBitsHasTheirFloor)
{
    const double amp = 0.003, softer = 0.25;
    auto tone = [](double a) {
        fid_audio x;
        x.rate = (int)SR;
        x.ch.push_back(synth(1.0, [a](double t) { return a * std::sin(2 * PI * 100.0 * t); }));
        return x;
    };
    fid_audio file = tone(amp), soft = tone(amp * softer);
    fid_as_16_bits(file, 1.0);
    size_t n = file.ch[0].size();
    /* rounding noise of a step q: q^2 / 12, white, of which 20050 of 22050 Hz above 2 kHz */
    double q = 1.0 / 32768.0, noise = q * q / 12.0 * 20050.0 / 22050.0, tone_power = amp * amp / 2.0;
    double in_file = fid_high_share_db(file.ch[0], SR, 0, n);
    EXPECT_NEAR(in_file, 10.0 * std::log10(noise / tone_power), 0.5);
    EXPECT_EQ(fid_high_share_db(soft.ch[0], SR, 0, n), -60.0);
    fid_as_16_bits(soft, 1.0 / softer);
    EXPECT_NEAR(fid_high_share_db(soft.ch[0], SR, 0, n), in_file, 0.5);
    for (double v : soft.ch[0])
        ASSERT_EQ(v * 32768.0, std::nearbyint(v * 32768.0));

    /* beyond full scale: held to the file's range */
    fid_audio loud;
    loud.ch = {{0.9, -0.9, 0.25}};
    fid_as_16_bits(loud, 2.0);
    EXPECT_EQ(loud.ch[0][0], 32767.0 / 32768.0);
    EXPECT_EQ(loud.ch[0][1], -1.0);
    EXPECT_EQ(loud.ch[0][2], 0.5);
}

TEST(FidelitySpectrum, FftMatchesADirectTransform)
{
    uint32_t s = 3;
    // The size has to be a power of two for fid_fft; 64 keeps the direct sum below cheap.
    const size_t n = 64;
    std::vector<double> re(n), im(n), x(n);
    // The samples are kept in x as well because fid_fft overwrites re. The imaginary part stays
    // zero, as for a real signal.
    for (size_t i = 0; i < n; i++)
        x[i] = re[i] = noise(s);
    fid_fft(re, im);
    for (size_t k = 0; k < n; k++) {
        double dr = 0, di = 0;
        for (size_t j = 0; j < n; j++) {
            // The negative angle is the forward convention used by fid_fft. With the opposite sign
            // the imaginary parts would come out negated.
            dr += x[j] * std::cos(-2 * PI * (double)(k * j) / n);
            di += x[j] * std::sin(-2 * PI * (double)(k * j) / n);
        }
        EXPECT_NEAR(re[k], dr, 1e-9) << k;
        EXPECT_NEAR(im[k], di, 1e-9) << k;
    }
}

/* ---- files ---- */

void put16(std::vector<uint8_t> &b, uint32_t v)
{
    // Low byte first, as RIFF files need. Bits above the sixteenth are dropped, so -1 passed
    // through a cast is written as ff ff.
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

// Writes the low half before the high half, which together with put16 gives four bytes in
// little-endian order.
void put32(std::vector<uint8_t> &b, uint32_t v)
{
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

// Copies exactly four characters without a terminator, so id must hold at least four.
void put_id(std::vector<uint8_t> &b, const char *id)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)id[i]);
}

// Takes the length written in the data header apart from the data itself, so that a test can
// announce more bytes than follow. The RIFF size is always computed from the real data.
std::vector<uint8_t> wav_bytes(int format, int channels, int bits, const std::vector<uint8_t> &data, uint32_t data_len)
{
    std::vector<uint8_t> b;
    put_id(b, "RIFF");
    // Counts what follows the size field: "WAVE" (4), the fmt chunk (8 + 16), the data header (8)
    // and the samples. Twelve bytes of samples give 48.
    put32(b, (uint32_t)(4 + 8 + 16 + 8 + data.size()));
    put_id(b, "WAVE");
    put_id(b, "fmt ");
    put32(b, 16);
    put16(b, (uint32_t)format);
    put16(b, (uint32_t)channels);
    put32(b, 44100);
    // Bytes per second: 44100 frames of two 16-bit channels make 176400. The next field is the
    // size of one frame, 4 bytes in that case.
    put32(b, (uint32_t)(44100 * channels * bits / 8));
    put16(b, (uint32_t)(channels * bits / 8));
    put16(b, (uint32_t)bits);
    put_id(b, "data");
    put32(b, data_len);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST(FidelityFiles, WavOfSixteenBitsAndOfFloats)
{
    std::vector<uint8_t> pcm;
    // Six values interleaved as left and right make three stereo frames: (16384, -32768), (32767,
    // 0) and (-1, 8192).
    for (int v : {16384, -32768, 32767, 0, -1, 8192})
        put16(pcm, (uint32_t)(uint16_t)v);
    fid_audio a;
    ASSERT_EQ(fid_parse_wav(wav_bytes(1, 2, 16, pcm, (uint32_t)pcm.size()), a), 0);
    ASSERT_EQ(a.ch.size(), 2u);
    ASSERT_EQ(a.ch[0].size(), 3u);
    EXPECT_DOUBLE_EQ(a.ch[0][0], 0.5);
    EXPECT_DOUBLE_EQ(a.ch[1][0], -1.0);
    // Samples are divided by 32768 on both sides of zero, so the negative extreme reaches -1
    // exactly while the positive one stops just short of 1.
    EXPECT_DOUBLE_EQ(a.ch[0][1], 32767 / 32768.0);
    EXPECT_DOUBLE_EQ(a.ch[1][2], 0.25);

    std::vector<uint8_t> fl;
    for (float f : {0.25f, -0.75f}) {
        uint32_t u;
        // Copies the bit pattern of the float, which put32 then writes low byte first; a numeric
        // cast would round the value to an integer.
        memcpy(&u, &f, 4);
        put32(fl, u);
    }
    // Format code 3 is IEEE float, where 1 above is PCM. The stereo result is still in a, so the
    // channel count also shows that a new parse replaces the old audio.
    ASSERT_EQ(fid_parse_wav(wav_bytes(3, 1, 32, fl, (uint32_t)fl.size()), a), 0);
    ASSERT_EQ(a.ch.size(), 1u);
    ASSERT_EQ(a.ch[0].size(), 2u);
    EXPECT_DOUBLE_EQ(a.ch[0][1], -0.75);

    /* a data length past the end of the file: the frames that are there */
    ASSERT_EQ(fid_parse_wav(wav_bytes(1, 2, 16, pcm, 0xffffffffu), a), 0);
    EXPECT_EQ(a.ch[0].size(), 3u);

    struct bad {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> not_riff = wav_bytes(1, 1, 16, pcm, (uint32_t)pcm.size());
    not_riff[0] = 'X';
    const bad cases[] = {
        {"24-bit PCM", wav_bytes(1, 1, 24, pcm, (uint32_t)pcm.size())},
        {"A-law", wav_bytes(6, 1, 8, pcm, (uint32_t)pcm.size())},
        {"not RIFF", not_riff},
        {"header only", std::vector<uint8_t>(not_riff.begin(), not_riff.begin() + 10)},
    };
    for (const bad &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fid_parse_wav(c.bytes, a), -1);
        // The audio still holds the last good decode when the first case runs, so this proves that
        // a refusal empties it.
        EXPECT_TRUE(a.ch.empty());
    }
}

TEST(FidelityFiles, PowerAveragedOverChannels)
{
    fid_audio a;
    a.rate = 44100;
    // One vector per channel: the first frame sounds on the left only, the second equally on both
    // sides.
    a.ch = {{1.0, 0.5}, {0.0, 0.5}};
    std::vector<double> p = fid_mean_power(a);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_DOUBLE_EQ(p[0], 0.5); /* hard left at full scale has the power of a centred 0.707 */
    EXPECT_DOUBLE_EQ(p[1], 0.25);
    // The mono mix averages amplitudes, (1 + 0) / 2. It equals the mean power here only because
    // the sample is 1.0, whose square is itself.
    EXPECT_EQ(fid_mono(a)[0], 0.5);
}

/* The balance: right energy over left, negative to the left; the sin/cos pan law's gains
   for -50 % give -7.66 dB (sin 250/2002 pi over sin 750/2002 pi, squared). */
TEST(FidelityFiles, BalanceOfTheChannels)
{
    const double gl = std::sin(750 * PI / 2002), gr = std::sin(250 * PI / 2002);
    std::vector<double> tone = synth(0.1, [](double t) { return 0.5 * std::sin(2 * PI * 440 * t); });
    auto scaled = [&](double g) {
        std::vector<double> x = tone;
        for (double &v : x)
            v *= g;
        return x;
    };
    struct tc {
        const char *name;
        std::vector<std::vector<double>> ch;
        double db;
    };
    const tc cases[] = {
        {"centred", {tone, tone}, 0.0},
        {"pan -50 %", {scaled(gl), scaled(gr)}, 20 * std::log10(gr / gl)},
        {"pan +50 %", {scaled(gr), scaled(gl)}, 20 * std::log10(gl / gr)},
        {"right 6 dB down", {tone, scaled(0.5)}, -6.0206},
        {"left only", {tone, scaled(0.0)}, -FID_BALANCE_LIMIT_DB},
        {"right only", {scaled(0.0), tone}, FID_BALANCE_LIMIT_DB},
        {"silence", {scaled(0.0), scaled(0.0)}, 0.0},
        {"mono", {tone}, 0.0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        fid_audio a;
        a.rate = 44100;
        a.ch = c.ch;
        EXPECT_NEAR(fid_balance_db(a), c.db, 1e-3);
    }
    EXPECT_NEAR(20 * std::log10(gr / gl), -7.66, 0.01);
}

/* A small reader of the one-track files written: (delta ticks, event bytes) pairs. */
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> midi_events(const std::vector<uint8_t> &m, int &division)
{
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ev;
    EXPECT_EQ(std::string(m.begin(), m.begin() + 4), "MThd");
    // MIDI files store numbers high byte first, unlike the RIFF writers above. The division is the
    // last field of the 14-byte header.
    division = m[12] << 8 | m[13];
    EXPECT_EQ(std::string(m.begin() + 14, m.begin() + 18), "MTrk");
    size_t len = (size_t)m[18] << 24 | (size_t)m[19] << 16 | (size_t)m[20] << 8 | m[21];
    // The track body starts after 14 bytes of file header and 8 of track header, and must fill the
    // rest of the file.
    EXPECT_EQ(len, m.size() - 22);
    size_t at = 22;
    while (at < m.size()) {
        uint32_t d = 0;
        // Delta times come in groups of seven bits, with the top bit set on each byte but the
        // last. 1440 is 11 * 128 + 32 and so arrives as 8b 20.
        while (m[at] & 0x80)
            d = d << 7 | (m[at++] & 0x7f);
        d = d << 7 | m[at++];
        // Event sizes: a meta event is ff, a type, a one-byte length and its data; a program
        // change has two bytes; anything else is taken as three. Each event must carry its own
        // status byte, as running status is not followed.
        size_t n = m[at] == 0xff ? 3 + m[at + 2] : ((m[at] & 0xf0) == 0xc0 ? 2 : 3);
        ev.push_back({d, std::vector<uint8_t>(m.begin() + (ptrdiff_t)at, m.begin() + (ptrdiff_t)(at + n))});
        at += n;
    }
    return ev;
}

TEST(FidelityFiles, OneNoteMidiFile)
{
    struct tc {
        const char *name;
        fid_midi_note note;
        // Delta ticks count from the previous event, not from the start of the track.
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> expected;
    };
    // At 960 ticks per second 1.5 s is 1440 ticks, and the end at 3.0 s lies another 1440 later.
    // The 10 ms note is 9.6 ticks, rounded to 10, with the track ending on that same tick. The
    // tempo bytes 07 a1 20 are 500000.
    const tc cases[] = {
        {"a melodic preset of bank 8, 1.5 s held",
         {0, 8, 80, 69, 100, 1.5, 3.0},
         {{0, {0xff, 0x51, 3, 0x07, 0xa1, 0x20}},
          {0, {0xb0, 0, 8}},
          {0, {0xb0, 32, 0}},
          {0, {0xc0, 80}},
          {0, {0x90, 69, 100}},
          {1440, {0x80, 69, 0}},
          {1440, {0xff, 0x2f, 0}}}},
        {"the drum channel: the program alone, a 10 ms note",
         {9, 0, 25, 36, 127, 0.01, 0.01},
         {{0, {0xff, 0x51, 3, 0x07, 0xa1, 0x20}},
          {0, {0xc9, 25}},
          {0, {0x99, 36, 127}},
          {10, {0x89, 36, 0}},
          {0, {0xff, 0x2f, 0}}}},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        int division = 0;
        auto ev = midi_events(fid_midi_bytes(c.note), division);
        EXPECT_EQ(division, 480); /* with the tempo of 500000 us a quarter: 960 ticks a second */
        EXPECT_EQ(ev, c.expected);
    }
}

/* Reassembles the pixels of a palette PNG with stored deflate blocks, checking every CRC. */
std::vector<uint8_t> png_pixels(const std::vector<uint8_t> &png, int &w, int &h, int &colours)
{
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_EQ(memcmp(png.data(), sig, 8), 0);
    std::vector<uint8_t> z;
    size_t at = 8;
    int depth = 0;
    auto be32 = [&](size_t p) { return (uint32_t)png[p] << 24 | (uint32_t)png[p + 1] << 16 | (uint32_t)png[p + 2] << 8 | png[p + 3]; };
    // A chunk is a length, a type, the data and a CRC, so 12 bytes is the smallest one that can
    // still follow.
    while (at + 12 <= png.size()) {
        uint32_t len = be32(at);
        std::string type(png.begin() + (ptrdiff_t)at + 4, png.begin() + (ptrdiff_t)at + 8);
        // The CRC covers the type and the data but not the length, hence the start at the type and
        // the four extra bytes.
        EXPECT_EQ(fid_crc32(png.data() + at + 4, len + 4), be32(at + 8 + len)) << type;
        if (type == "IHDR") {
            w = (int)be32(at + 8);
            h = (int)be32(at + 12);
            depth = png[at + 16];
            // Colour type 3 means that pixels are palette indices.
            EXPECT_EQ(png[at + 17], 3);
        }
        else if (type == "PLTE") {
            // The palette has three bytes per colour, so the chunk length gives their number.
            colours = (int)len / 3;
        }
        else if (type == "IDAT") {
            // The compressed stream may be split over several IDAT chunks and is only meaningful
            // once joined, so it is unpacked after the loop.
            z.insert(z.end(), png.begin() + (ptrdiff_t)at + 8, png.begin() + (ptrdiff_t)(at + 8 + len));
        }
        at += 12 + len;
    }
    EXPECT_EQ(depth, 4);
    std::vector<uint8_t> raw;
    // Skips the two-byte zlib header.
    size_t p = 2;
    for (;;) {
        // A stored block has a header byte whose lowest bit marks the last block, then the length
        // and its complement, low byte first. Stored data ends on a byte boundary, so the next
        // header begins at a whole byte.
        int final = z[p] & 1;
        size_t n = z[p + 1] | (size_t)z[p + 2] << 8;
        EXPECT_EQ((z[p + 3] | z[p + 4] << 8) ^ 0xffff, (int)n);
        raw.insert(raw.end(), z.begin() + (ptrdiff_t)p + 5, z.begin() + (ptrdiff_t)(p + 5 + n));
        p += 5 + n;
        if (final)
            break;
    }
    // The zlib checksum follows the last block, high byte first, and covers the unpacked bytes
    // including the filter byte of each row.
    uint32_t adler = (uint32_t)z[p] << 24 | (uint32_t)z[p + 1] << 16 | (uint32_t)z[p + 2] << 8 | z[p + 3];
    EXPECT_EQ(adler, fid_adler32(raw.data(), raw.size()));
    std::vector<uint8_t> px;
    // Two pixels share a byte, rounded up, plus one filter byte: a width of 7 takes 4 + 1 = 5
    // bytes.
    size_t row = ((size_t)w + 1) / 2 + 1;
    EXPECT_EQ(raw.size(), row * (size_t)h);
    for (int y = 0; y < h; y++) {
        EXPECT_EQ(raw[(size_t)y * row], 0); /* filter: none */
        for (int x = 0; x < w; x++) {
            uint8_t b = raw[(size_t)y * row + 1 + (size_t)x / 2];
            // The left pixel of a pair sits in the high four bits. At an odd width the low half of
            // the last byte is padding and is never read.
            px.push_back(x % 2 ? b & 15 : b >> 4);
        }
    }
    return px;
}

TEST(FidelityFiles, ChecksumsOfTheStandardCheckStrings)
{
    const char *digits = "123456789";
    EXPECT_EQ(fid_crc32((const uint8_t *)digits, 9), 0xcbf43926u);
    const char *wiki = "Wikipedia";
    EXPECT_EQ(fid_adler32((const uint8_t *)wiki, 9), 0x11e60398u);
}

TEST(FidelityFiles, PngHoldsThePixelsDrawn)
{
    struct tc {
        const char *name;
        int w, h;
    };
    /* an odd width (a half byte left over) and an image of more than one stored block */
    const tc cases[] = {{"tiny, odd width", 7, 3}, {"several deflate blocks", 501, 400}};
    // The larger image unpacks to 400 rows of 252 bytes, 100800 in all, while a stored block holds
    // at most 65535, so it needs at least two.
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        fid_image img;
        fid_image_init(img, c.w, c.h, {0xffffff, 0x000000, 0xff0000});
        fid_line(img, 0, 0, c.w - 1, c.h - 1, 1);
        // Drawn after the diagonal, at a corner the line does not touch, so that each of the two
        // colours can be checked at a known place.
        fid_plot(img, c.w - 1, 0, 2);
        fid_plot(img, c.w + 5, 0, 2); /* outside: ignored */
        int w = 0, h = 0, colours = 0;
        std::vector<uint8_t> px = png_pixels(fid_png_bytes(img), w, h, colours);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(colours, 3);
        // Compares every pixel; the image keeps one index per byte, row by row, just as png_pixels
        // returns them.
        EXPECT_EQ(px, img.px);
        EXPECT_EQ(px[0], 1);
        EXPECT_EQ(px[(size_t)(c.w - 1)], 2);
        EXPECT_EQ(px[(size_t)c.h * (size_t)c.w - 1], 1);
    }
}

TEST(FidelityFiles, TextIsDrawnInsideTheImage)
{
    fid_image img;
    fid_image_init(img, 40, 12, {0xffffff, 0x000000});
    fid_text(img, 1, 1, "A1-", 1, 2);
    int set = 0;
    for (uint8_t p : img.px)
        set += p;
    EXPECT_GT(set, 0);
    // At scale 3 a glyph is 9 pixels wide and 15 high, so from (35, 8) in a 40 by 12 image even
    // the first letter crosses the right and bottom edges.
    fid_text(img, 35, 8, "WWW", 1, 3); /* runs off the edge without writing outside */
    EXPECT_EQ(img.px.size(), 40u * 12u);
}

/* ---- picking FluidSynth's preset for an instrument ---- */

struct zone_desc {
    std::vector<std::pair<int, int>> gens; /* before the terminal generator */
    int target;                            /* -1: a global zone */
    // How many modulator records to write for the zone. Their contents are zero, since only their
    // presence matters to these tests.
    int mods = 0;
};

// Describes a preset or an instrument alike. The program and bank are written only for presets, so
// instruments carry zeros there.
struct item_desc {
    std::string name;
    int program, bank;
    std::vector<zone_desc> zones;
};

// Names fill a fixed field of 20 bytes, padded with zeros; a longer name is cut.
void put_name(std::vector<uint8_t> &b, const std::string &name)
{
    char n[20] = {0};
    memcpy(n, name.data(), name.size() < 20 ? name.size() : 20);
    b.insert(b.end(), n, n + 20);
}

// Adds no padding byte, which RIFF requires after a body of odd length. The bodies built here are
// made of records of 38, 22, 10 and 4 bytes, so their lengths are even.
void put_chunk(std::vector<uint8_t> &out, const char *id, const std::vector<uint8_t> &body)
{
    put_id(out, id);
    put32(out, (uint32_t)body.size());
    out.insert(out.end(), body.begin(), body.end());
}

/* The hydra of a bank: headers, bags, modulators and generators of both levels. */
void hydra_level(const std::vector<item_desc> &items, bool presets, std::vector<uint8_t> &hdr, std::vector<uint8_t> &bag,
                 std::vector<uint8_t> &mod, std::vector<uint8_t> &gen)
{
    // Running totals over all items. Records store only where their part of the next list begins,
    // and the following record's start marks where it ends.
    int n_bag = 0, n_gen = 0, n_mod = 0;
    for (const item_desc &it : items) {
        put_name(hdr, it.name);
        if (presets) {
            put16(hdr, (uint32_t)it.program);
            put16(hdr, (uint32_t)it.bank);
        }
        // Written before the item's zones are counted, so it is the index of its first bag. A
        // preset header totals 38 bytes with the reserved fields that follow, an instrument header
        // 22.
        put16(hdr, (uint32_t)n_bag);
        if (presets)
            for (int k = 0; k < 3; k++)
                put32(hdr, 0);
        for (const zone_desc &z : it.zones) {
            put16(bag, (uint32_t)n_gen);
            put16(bag, (uint32_t)n_mod);
            n_bag++;
            for (auto [o, a] : z.gens) {
                put16(gen, (uint32_t)o);
                put16(gen, (uint32_t)a);
                n_gen++;
            }
            // The link to an instrument (41) or a sample (53) must be the last generator of its
            // zone. A global zone has none, and that absence is what marks it as global.
            if (z.target >= 0) {
                put16(gen, presets ? 41 : 53);
                put16(gen, (uint32_t)z.target);
                n_gen++;
            }
            for (int m = 0; m < z.mods; m++) {
                for (int k = 0; k < 5; k++)
                    put16(mod, 0);
                n_mod++;
            }
        }
    }
    // The closing record is needed to give the last real item an end; the bag, modulator and
    // generator lists get one below for the same reason.
    put_name(hdr, presets ? "EOP" : "EOI");
    if (presets) {
        put16(hdr, 0);
        put16(hdr, 0);
    }
    put16(hdr, (uint32_t)n_bag);
    if (presets)
        for (int k = 0; k < 3; k++)
            put32(hdr, 0);
    put16(bag, (uint32_t)n_gen);
    put16(bag, (uint32_t)n_mod);
    for (int k = 0; k < 5; k++)
        put16(mod, 0);
    put32(gen, 0);
}

// Wraps the hydra in the containers the parser looks for, with no sample data or bank information.
// The order of the chunks matters to the damage test, which reaches into the bytes by fixed
// offsets.
std::vector<uint8_t> bank_bytes(const std::vector<item_desc> &presets, const std::vector<item_desc> &instruments)
{
    std::vector<uint8_t> ph, pb, pm, pg, ih, ib, im, ig;
    hydra_level(presets, true, ph, pb, pm, pg);
    hydra_level(instruments, false, ih, ib, im, ig);
    std::vector<uint8_t> pdta;
    put_id(pdta, "pdta");
    put_chunk(pdta, "phdr", ph);
    put_chunk(pdta, "pbag", pb);
    put_chunk(pdta, "pmod", pm);
    put_chunk(pdta, "pgen", pg);
    put_chunk(pdta, "inst", ih);
    put_chunk(pdta, "ibag", ib);
    put_chunk(pdta, "imod", im);
    put_chunk(pdta, "igen", ig);
    std::vector<uint8_t> body;
    put_id(body, "sfbk");
    put_chunk(body, "LIST", pdta);
    std::vector<uint8_t> out;
    put_chunk(out, "RIFF", body);
    return out;
}

constexpr int KEY_RANGE = 43, VEL_RANGE = 44, ATTEN = 48, REVERB = 16, COARSE = 51;

// Packs a range into one generator amount, low limit in the low byte: 60 to 127 becomes 127 * 256
// + 60 = 32572.
int range(int lo, int hi)
{
    return lo | hi << 8;
}

TEST(FidelityBank, PresetThatPlaysAnInstrumentPlainly)
{
    const std::vector<item_desc> instruments = {
        {"Low", 0, 0, {{{{KEY_RANGE, range(0, 59)}}, 0}}},
        {"High", 0, 0, {{{{KEY_RANGE, range(60, 127)}}, 1}}},
        {"Soft", 0, 0, {{{{VEL_RANGE, range(0, 63)}}, 2}}},
    };
    const std::vector<item_desc> presets = {
        {"Louder High", 0, 0, {{{{ATTEN, 0}, {COARSE, 12}}, 1}}}, /* 0: a generator of its own */
        {"Split", 1, 0, {{{{KEY_RANGE, range(0, 63)}}, 0}, {{{KEY_RANGE, range(64, 127)}}, 1}}},
        {"Both", 2, 0, {{{}, 0}, {{}, 1}}},                   /* 2: layers Low and High */
        {"Wet High", 3, 0, {{{{REVERB, 500}}, -1}, {{}, 1}}}, /* 3: only a reverb send */
        {"Modulated Soft", 4, 0, {{{}, 2, 1}}},               /* 4: a modulator */
        {"Soft", 5, 0, {{{{KEY_RANGE, range(36, 72)}}, 2}}},
        {"Attenuated", 6, 0, {{{{ATTEN, 30}}, -1}, {{}, 0}}}, /* 6: a global generator */
    };
    fid_bank b;
    ASSERT_EQ(fid_parse_bank(bank_bytes(presets, instruments), b), 0);
    ASSERT_EQ(b.presets.size(), 7u);
    ASSERT_EQ(b.instruments.size(), 3u);
    EXPECT_EQ(b.presets[2].program, 2);
    EXPECT_EQ(fid_find_instrument(b, "High"), 1);
    EXPECT_EQ(fid_find_instrument(b, "high"), -1);
    EXPECT_EQ(fid_find_preset(b, 0, 5), 5);
    EXPECT_EQ(fid_find_preset(b, 128, 0), -1);

    struct tc {
        const char *name;
        const char *instrument;
        int key, velocity;
        int expected; /* preset index, -1 none */
    };
    const tc cases[] = {
        {"Low at key 40: the split's low zone", "Low", 40, 100, 1},
        {"High at key 80: the split's high zone", "High", 80, 100, 1},
        /* the split's zone for key 62 plays Low, which has no sample there; the layered preset
           then sounds High alone */
        {"High at key 62: the layered preset", "High", 62, 100, 2},
        {"Low at key 62: nothing plays Low alone", "Low", 62, 100, -1},
        {"Soft at velocity 40: the modulated preset is passed over", "Soft", 40, 40, 5},
        {"Soft outside its preset's key range", "Soft", 80, 40, -1},
        {"Soft at velocity 100: no zone sounds", "Soft", 60, 100, -1},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fid_plain_preset(b, fid_find_instrument(b, c.instrument), c.key, c.velocity), c.expected);
    }

    /* whether a preset sounds at all: the sweep skips the notes it has no sample for */
    struct sc {
        const char *name;
        int preset, key, velocity;
        bool sounds;
    };
    const sc sounding[] = {
        {"the split at 62: its low zone's instrument has no sample there", 1, 62, 100, false},
        {"the split at 40", 1, 40, 100, true},
        {"the layers at 62: High sounds", 2, 62, 100, true},
        {"Soft inside its key and velocity ranges", 5, 60, 40, true},
        {"Soft above its preset's key range", 5, 80, 40, false},
        {"Soft at a velocity its instrument has no zone for", 5, 60, 100, false},
        {"a preset index past the list", 7, 60, 100, false},
    };
    for (const sc &c : sounding) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fid_preset_sounds(b, c.preset, c.key, c.velocity), c.sounds);
    }

    /* without the layered and split presets: a reverb send is plain, an attenuation is not */
    std::vector<item_desc> fewer = {presets[0], presets[3], presets[6]};
    ASSERT_EQ(fid_parse_bank(bank_bytes(fewer, instruments), b), 0);
    EXPECT_EQ(fid_plain_preset(b, 1, 80, 100), 1);
    EXPECT_EQ(fid_plain_preset(b, 0, 40, 100), -1);
}

TEST(FidelityBank, DamagedBanksAreRefused)
{
    // One preset playing one instrument, parsed successfully first so that a later refusal can
    // only come from the damage.
    std::vector<uint8_t> good = bank_bytes({{"P", 0, 0, {{{}, 0}}}}, {{"I", 0, 0, {{{}, 0}}}});
    fid_bank b;
    ASSERT_EQ(fid_parse_bank(good, b), 0);
    struct tc {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> damage;
    };
    // Byte 8 starts "sfbk" and bytes 16 and 17 are the low half of the LIST size, raised here to
    // 65535. Cutting 30 bytes removes the 16-byte igen chunk and the last 14 bytes of imod.
    const tc cases[] = {
        {"not sfbk", [](std::vector<uint8_t> &x) { x[8] = 'X'; }},
        {"cut inside the hydra", [](std::vector<uint8_t> &x) { x.resize(x.size() - 30); }},
        {"a chunk longer than the file", [](std::vector<uint8_t> &x) { x[16] = 0xff; x[17] = 0xff; }},
        {"a bag index past the generators",
         [](std::vector<uint8_t> &x) {
             /* the first pbag record follows "pdta", the phdr chunk (2 x 38) and the pbag header */
             size_t pbag = 12 + 8 + 4 + 8 + 76 + 8;
             // The offset comes to 116, the low byte of the first zone's generator index. It
             // becomes 64, while the list holds two records, the link and the terminal one.
             x[pbag] = 0x40;
         }},
        {"empty", [](std::vector<uint8_t> &x) { x.clear(); }},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a fresh copy so that the damage of one case does not carry over to the next.
        std::vector<uint8_t> x = good;
        c.damage(x);
        EXPECT_EQ(fid_parse_bank(x, b), -1);
    }
}

/* The banks of our own that the effects measure plays: each reads back as one preset playing
   one instrument plainly, through a zone that loops the sine or sends the click in full to the
   reverb alone or to the chorus alone; the sine's sample is a pure 400 Hz tone that runs on
   through its loop without a step, and the click is one full-scale frame in silence. */
TEST(FidelityBank, OwnSineAndClickBanks)
{
    struct tc {
        const char *name;
        fid_own_kind kind;
        int gen, amount; /* a generator the zone must hold */
        int silent_gen;  /* a send the zone must hold at 0 (-1: none) */
    };
    const tc cases[] = {
        {"sine", FID_OWN_SINE, 54, 1, -1},
        {"click", FID_OWN_CLICK, 16, 1000, 15},
        {"chorus click", FID_OWN_CHORUS_CLICK, 15, 1000, 16},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = fid_own_bank_bytes(c.kind);
        ASSERT_GT(bytes.size(), 12u);
        uint32_t riff = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | (uint32_t)bytes[7] << 24;
        EXPECT_EQ(riff + 8, bytes.size()) << "the RIFF size covers the file";
        fid_bank b;
        ASSERT_EQ(fid_parse_bank(bytes, b), 0);
        ASSERT_EQ(b.presets.size(), 1u);
        ASSERT_EQ(b.instruments.size(), 1u);
        EXPECT_EQ(fid_find_preset(b, 0, 0), 0);
        EXPECT_EQ(fid_plain_preset(b, 0, 60, 100), 0);
        ASSERT_EQ(b.instruments[0].zones.size(), 1u);
        const fid_zone &z = b.instruments[0].zones[0];
        EXPECT_EQ(z.target, 0) << "the zone plays the sample";
        bool found = false, silent = c.silent_gen < 0;
        for (const fid_gen &g : z.gens) {
            found = found || (g.oper == c.gen && g.amount == c.amount);
            silent = silent || (g.oper == c.silent_gen && g.amount == 0);
        }
        EXPECT_TRUE(found);
        EXPECT_TRUE(silent) << "the other unit is sent nothing";

        /* the sample points, from the smpl chunk */
        size_t at = 0;
        for (size_t i = 0; i + 8 <= bytes.size(); i++)
            if (memcmp(&bytes[i], "smpl", 4) == 0) {
                at = i;
                break;
            }
        ASSERT_GT(at, 0u);
        size_t n = (bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16) / 2;
        std::vector<double> x(n);
        for (size_t i = 0; i < n; i++)
            x[i] = (int16_t)(bytes[at + 8 + 2 * i] | bytes[at + 9 + 2 * i] << 8) / 32768.0;
        ASSERT_GE(n, 46u);
        if (c.kind == FID_OWN_SINE) {
            ASSERT_EQ(n, (size_t)(2 * FID_SINE_FRAMES + 46));
            /* the loop's turn over, played three times */
            std::vector<double> loop;
            for (int k = 0; k < 3; k++)
                loop.insert(loop.end(), x.begin() + FID_SINE_FRAMES, x.begin() + 2 * FID_SINE_FRAMES);
            fid_pitch p = fid_estimate_pitch(loop, 44100.0, 0, loop.size());
            EXPECT_NEAR(p.hz, 400.0, 0.05);
            double largest_step = 0.0;
            for (size_t i = 1; i < loop.size(); i++)
                largest_step = std::max(largest_step, std::fabs(loop[i] - loop[i - 1]));
            EXPECT_LT(largest_step, 0.5 * 2.0 * M_PI * 400.0 / 44100.0 * 1.01) << "no step at the loop";
            EXPECT_NEAR(*std::max_element(loop.begin(), loop.end()), 0.5, 0.001);
        }
        else {
            int loud = 0;
            for (double v : x)
                loud += std::fabs(v) > 0.0;
            EXPECT_EQ(loud, 1);
            EXPECT_NEAR(*std::max_element(x.begin(), x.end()), 1.0, 0.001);
        }
    }
}

/* ---- a controller's curve ---- */

/* Two level curves 12 dB apart with a bump of known height in one: the gap is the bump, the
   offset taken from the span before; a bump outside the compared span, or where one curve is
   below the floor, is not counted; no common span, no gap. */
TEST(FidelityControls, GapBetweenTwoLevelCurves)
{
    struct tc {
        const char *name;
        double bump_at, bump_db; /* a bump of the first curve, 0.2 s long */
        double floor_at;         /* the second curve falls to -140 dB from here (negative: never) */
        double ref_from, ref_to;
        double gap;
    };
    const tc cases[] = {
        {"no bump", 1.5, 0.0, -1.0, 0.2, 0.9, 0.0},
        {"a bump of 0.7 dB in the span", 1.5, 0.7, -1.0, 0.2, 0.9, 0.7},
        {"a dip of 0.4 dB in the span", 1.5, -0.4, -1.0, 0.2, 0.9, 0.4},
        {"a bump after the span", 3.5, 3.0, -1.0, 0.2, 0.9, 0.0},
        {"a bump where the other is silent", 2.2, 3.0, 2.1, 0.2, 0.9, 0.0},
        {"no reference", 1.5, 0.7, -1.0, 5.0, 6.0, -1.0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        fid_envelope a, b;
        a.hop = b.hop = 441;
        a.win = b.win = 882;
        for (int i = 0; i < 400; i++) {
            double t = fid_env_time(a, i);
            double level = -20.0 - 5.0 * t; /* a falling note */
            bool bump = t >= c.bump_at && t < c.bump_at + 0.2;
            a.db.push_back(level + (bump ? c.bump_db : 0.0));
            b.db.push_back(c.floor_at >= 0.0 && t >= c.floor_at ? FID_SILENCE_DB : level - 12.0);
        }
        double gap = fid_curve_gap(a, b, c.ref_from, c.ref_to, 1.0, 3.0);
        EXPECT_NEAR(gap, c.gap, 1e-9);
    }
}

/* The envelope over other windows: the usual one is 5 ms every 20 ms; a window of 100 ms
   evens out a tone whose window of 20 ms holds a part of its beating (of 20 Hz here). */
TEST(FidelityControls, EnvelopeOverLongerWindows)
{
    std::vector<double> x = synth(2.0, [](double t) { return 0.5 * std::sin(2 * PI * 440 * t) * (1.0 + 0.3 * std::sin(2 * PI * 20 * t)); });
    std::vector<double> p(x.size());
    for (size_t i = 0; i < x.size(); i++)
        p[i] = x[i] * x[i];
    fid_envelope usual = fid_envelope_of(p, SR), same = fid_envelope_over(p, SR, 0.005, 0.020);
    EXPECT_EQ(usual.hop, same.hop);
    EXPECT_EQ(usual.win, same.win);
    EXPECT_EQ(usual.db, same.db);
    fid_envelope wide = fid_envelope_over(p, SR, 0.01, 0.1);
    EXPECT_EQ(wide.hop, 441);
    EXPECT_EQ(wide.win, 4410);
    double lo = 0.0, hi = -200.0, wlo = 0.0, whi = -200.0;
    for (size_t i = 10; i + 10 < usual.db.size(); i++) {
        lo = std::fmin(lo, usual.db[i]);
        hi = std::fmax(hi, usual.db[i]);
    }
    for (size_t i = 2; i + 2 < wide.db.size(); i++) {
        wlo = std::fmin(wlo, wide.db[i]);
        whi = std::fmax(whi, wide.db[i]);
    }
    EXPECT_GT(hi - lo, 3.0);   /* the beating, heard in 20 ms */
    EXPECT_LT(whi - wlo, 0.3); /* two of its cycles in 100 ms */
}

/* The level of each channel: a sine of amplitude a has a power of a * a / 2. */
TEST(FidelityControls, LevelOfOneChannel)
{
    fid_audio a;
    a.rate = (int)SR;
    a.ch.push_back(synth(1.0, [](double t) { return 0.5 * std::sin(2 * PI * 440 * t); }));
    a.ch.push_back(synth(1.0, [](double t) { return 0.25 * std::sin(2 * PI * 440 * t); }));
    EXPECT_NEAR(fid_channel_db(a, 0, 0.2, 0.8), 10.0 * std::log10(0.125), 0.01);
    EXPECT_NEAR(fid_channel_db(a, 1, 0.2, 0.8), 10.0 * std::log10(0.03125), 0.01);
    EXPECT_EQ(fid_channel_db(a, 2, 0.2, 0.8), FID_SILENCE_DB);
    EXPECT_EQ(fid_channel_db(a, 0, 0.8, 0.2), FID_SILENCE_DB);
}

/* A pitch track follows a glide, and the depth of a vibrato is its swing (less what a window
   of 20 ms averages away from a vibrato of 6 Hz: sin(0.12 pi) / (0.12 pi) of it). */
TEST(FidelityControls, PitchTrackAndVibratoDepth)
{
    /* a glide of 200 cents over 1 s from 440 Hz: the phase integrates the frequency */
    std::vector<double> glide(44100 * 2);
    double phase = 0.0;
    for (size_t i = 0; i < glide.size(); i++) {
        double t = (double)i / SR;
        double cents = t < 0.5 ? 0.0 : (t < 1.5 ? 200.0 * (t - 0.5) : 200.0);
        phase += 2 * PI * 440.0 * std::pow(2.0, cents / 1200.0) / SR;
        glide[i] = 0.5 * std::sin(phase);
    }
    std::vector<fid_pitch_point> track = fid_pitch_track(glide, SR, 0.2, 1.8, 0.1, 0.04);
    ASSERT_EQ(track.size(), 17u);
    for (const fid_pitch_point &p : track) {
        SCOPED_TRACE(p.t);
        double cents = p.t < 0.5 ? 0.0 : (p.t < 1.5 ? 200.0 * (p.t - 0.5) : 200.0);
        EXPECT_NEAR(fid_cents(p.hz, 440.0), cents, 1.0);
    }
    /* windows that reach past the signal have no pitch */
    std::vector<fid_pitch_point> edge = fid_pitch_track(glide, SR, 0.0, 0.0, 0.1, 0.04);
    ASSERT_EQ(edge.size(), 1u);
    EXPECT_EQ(edge[0].hz, 0.0);

    for (double depth : {10.0, 40.0, 80.0}) {
        SCOPED_TRACE(depth);
        std::vector<double> vib(44100 * 2);
        phase = 0.0;
        for (size_t i = 0; i < vib.size(); i++) {
            double t = (double)i / SR;
            phase += 2 * PI * 440.0 * std::pow(2.0, depth * std::sin(2 * PI * 6.0 * t) / 1200.0) / SR;
            vib[i] = 0.5 * std::sin(phase);
        }
        double seen = fid_vibrato_depth(fid_pitch_track(vib, SR, 0.3, 1.7, 0.005, 0.02));
        double x = 0.12 * PI;
        EXPECT_NEAR(seen, depth * std::sin(x) / x, 0.03 * depth);
    }
    EXPECT_EQ(fid_vibrato_depth({}), 0.0);
    EXPECT_EQ(fid_vibrato_depth({{0.0, 440.0}}), 0.0);
}

/* ---- whole songs ---- */

/* A stereo render of a 997 Hz sine whose amplitude on each channel is given for each time. */
fid_audio stereo_tone(double secs, double hz, const std::function<double(double)> &left,
                      const std::function<double(double)> &right)
{
    fid_audio a;
    a.rate = (int)SR;
    a.ch.push_back(synth(secs, [&](double t) { return left(t) * std::sin(2 * PI * hz * t); }));
    a.ch.push_back(synth(secs, [&](double t) { return right(t) * std::sin(2 * PI * hz * t); }));
    return a;
}

/* The integrated loudness of tones whose answer the loudness measure defines: a full-scale
   1 kHz sine on two channels is 0 LUFS, on one -3.01; silence is not counted (the absolute
   gate), nor a part 20 dB below the rest (the relative gate), nor a constant offset (the high
   pass of the weighting). Of five seconds of tone, the 400 ms blocks across its end count
   with their share of it: 47 whole blocks and 3/4, 1/2 and 1/4 of one, 10 log10(48.5 / 50). */
TEST(FidelitySong, LoudnessOfKnownTones)
{
    auto level = [](double a) { return [a](double) { return a; }; };
    struct tc {
        const char *name;
        fid_audio audio;
        double lufs, tolerance;
    };
    fid_audio offset = stereo_tone(5, 997, level(0.1), level(0.1));
    for (std::vector<double> &x : offset.ch)
        for (double &v : x)
            v += 0.3;
    const tc cases[] = {
        {"full scale on both channels", stereo_tone(5, 997, level(1.0), level(1.0)), 0.0, 0.05},
        {"full scale on one channel", stereo_tone(5, 997, level(1.0), level(0.0)), -3.01, 0.05},
        {"20 dB down", stereo_tone(5, 997, level(0.1), level(0.1)), -20.0, 0.05},
        {"then silence: gated out",
         stereo_tone(
             10, 997, [](double t) { return t < 5 ? 0.1 : 0.0; }, [](double t) { return t < 5 ? 0.1 : 0.0; }),
         -20.13, 0.01},
        {"then 20 dB quieter: gated out but for the blocks across the change",
         stereo_tone(
             10, 997, [](double t) { return t < 5 ? 0.1 : 0.01; }, [](double t) { return t < 5 ? 0.1 : 0.01; }),
         -20.13, 0.01},
        {"with a constant offset", offset, -20.0, 0.05},
        {"silence", stereo_tone(3, 997, level(0.0), level(0.0)), FID_SILENCE_DB, 0.0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(fid_loudness_lufs(c.audio), c.lufs, c.tolerance);
    }
}

/* The level of each second of a tone that steps by second, and the correlation of level
   curves: the same curve at another gain correlates fully, its reverse fully against it, a
   flat one not at all. */
TEST(FidelitySong, SecondLevelsAndTheirCorrelation)
{
    const double steps_db[] = {-6, -12, -3, -20, -9};
    auto amp = [&](double t) { return std::pow(10.0, steps_db[std::min((int)t, 4)] / 20.0); };
    fid_audio a = stereo_tone(5, 440, amp, amp);
    std::vector<double> lev = fid_second_levels(a, 6);
    ASSERT_EQ(lev.size(), 6u);
    for (int s = 0; s < 5; s++) {
        SCOPED_TRACE(s);
        EXPECT_NEAR(lev[(size_t)s], steps_db[s] - 3.0103, 0.01); /* a sine's power is half its peak's */
    }
    EXPECT_EQ(lev[5], FID_SILENCE_DB); /* past the end */

    std::vector<double> ramp = {0, 1, 2, 3, 4, 5, 6, 7};
    struct tc {
        const char *name;
        std::vector<double> other;
        double r;
    };
    const tc cases[] = {
        {"12 dB lower", {-12, -11, -10, -9, -8, -7, -6, -5}, 1.0},
        {"twice as steep", {0, 2, 4, 6, 8, 10, 12, 14}, 1.0},
        {"reversed", {7, 6, 5, 4, 3, 2, 1, 0}, -1.0},
        {"flat", {3, 3, 3, 3, 3, 3, 3, 3}, 0.0},
        {"too short", {1}, 0.0},
        /* one step out of place: r = 1 - 6 * sum(d^2) / (n (n^2 - 1)) for ranks, 1 - 12/504 */
        {"two neighbours swapped", {0, 1, 2, 4, 3, 5, 6, 7}, 1.0 - 12.0 / 504.0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(fid_correlation(ramp, c.other), c.r, 1e-9);
    }
}

/* The high pass takes out a constant and infrasound and leaves the music: its response at
   known frequencies, -3 dB at its corner. */
TEST(FidelitySong, HighPassAtTwentyHertz)
{
    struct tc {
        double hz, gain_db, tolerance;
    };
    /* |H| = f^2 / sqrt(f^4 + fc^4) for a second-order Butterworth high pass */
    auto butterworth = [](double f) { return 20 * std::log10(f * f / std::sqrt(f * f * f * f + 20.0 * 20 * 20 * 20)); };
    const tc cases[] = {{1000, butterworth(1000), 0.01},
                        {100, butterworth(100), 0.01},
                        {20, -3.01, 0.02},
                        {5, butterworth(5), 0.1}};
    for (const tc &c : cases) {
        SCOPED_TRACE(c.hz);
        auto one = [](double) { return 0.5; };
        fid_audio in = stereo_tone(4, c.hz, one, one);
        fid_audio out = fid_high_pass(in, 20.0);
        ASSERT_EQ(out.ch.size(), 2u);
        /* the last two seconds, once the filter has settled */
        size_t from = (size_t)(2 * SR);
        double ein = fid_energy(in, from, (size_t)(2 * SR)), eout = fid_energy(out, from, (size_t)(2 * SR));
        EXPECT_NEAR(10 * std::log10(eout / ein), c.gain_db, c.tolerance);
    }
    fid_audio offset = stereo_tone(
        3, 440, [](double) { return 0.0; }, [](double) { return 0.0; });
    for (std::vector<double> &x : offset.ch)
        for (double &v : x)
            v = 0.25;
    fid_audio out = fid_high_pass(offset, 20.0);
    EXPECT_LT(std::fabs(out.ch[0].back()), 1e-6);
    EXPECT_LT(std::fabs(out.ch[1].back()), 1e-6);
}

/* A sine's energy lands in its own 1/3-octave band at its power; white noise fills the bands
   in proportion to their widths (3 dB more an octave up). */
TEST(FidelitySong, ThirdOctaveBands)
{
    const std::vector<double> &centres = fid_third_octave_centres();
    ASSERT_EQ(centres.size(), 22u);
    auto band = [&](double hz) {
        return (size_t)(std::find(centres.begin(), centres.end(), hz) - centres.begin());
    };
    struct tc {
        double hz, amplitude, centre;
    };
    const tc cases[] = {{1000, 1.0, 1000}, {997, 0.5, 1000}, {63, 1.0, 63}, {8000, 0.25, 8000}, {300, 1.0, 315}};
    for (const tc &c : cases) {
        SCOPED_TRACE(c.hz);
        auto a = [&](double) { return c.amplitude; };
        std::vector<double> db = fid_third_octave_db(stereo_tone(3, c.hz, a, a));
        size_t b = band(c.centre);
        ASSERT_LT(b, centres.size());
        EXPECT_NEAR(db[b], 20 * std::log10(c.amplitude) - 3.0103, 0.1);
        if (b > 0) {
            EXPECT_LT(db[b - 1], db[b] - 25.0);
        }
        if (b + 1 < centres.size()) {
            EXPECT_LT(db[b + 1], db[b] - 25.0);
        }
    }

    uint32_t s = 5;
    fid_audio n;
    n.rate = (int)SR;
    n.ch.push_back(synth(20, [&](double) { return noise(s); }));
    std::vector<double> db = fid_third_octave_db(n);
    /* uniform noise in -1..1 has a power of 1/3, spread evenly up to half the rate; a band is
       fc (2^(1/6) - 2^(-1/6)) wide about its exact centre 1000 * 2^(k/3) */
    double width = 1000.0 * (std::pow(2.0, 1.0 / 6.0) - std::pow(2.0, -1.0 / 6.0));
    EXPECT_NEAR(db[band(1000)], 10 * std::log10(width / 3.0 / (SR / 2)), 0.3);
    EXPECT_NEAR(db[band(2000)] - db[band(1000)], 3.01, 0.3);
    EXPECT_NEAR(db[band(4000)] - db[band(500)], 9.03, 0.3);

    fid_audio quiet = stereo_tone(
        1, 440, [](double) { return 0.0; }, [](double) { return 0.0; });
    for (double v : fid_third_octave_db(quiet))
        EXPECT_EQ(v, FID_SILENCE_DB);
}

/* The length of a render is where its last sound within 60 dB of its loudest ends. */
TEST(FidelitySong, LengthOfASound)
{
    struct tc {
        const char *name;
        std::function<double(double)> amp;
        double secs, length;
    };
    const tc cases[] = {
        {"two seconds then silence", [](double t) { return t < 2 ? 0.5 : 0.0; }, 3, 2.0},
        {"a tail 50 dB down: heard", [](double t) { return t < 2 ? 0.5 : (t < 3 ? 0.5 * 0.00316 : 0.0); }, 4, 3.0},
        {"a tail 70 dB down: not", [](double t) { return t < 2 ? 0.5 : (t < 3 ? 0.5 * 0.000316 : 0.0); }, 4, 2.0},
        {"a late quiet start", [](double t) { return t < 1 ? 0.0 : 0.5; }, 2.5, 2.5},
        {"silence", [](double) { return 0.0; }, 2, 0.0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(fid_sound_length(stereo_tone(c.secs, 440, c.amp, c.amp)), c.length, 0.011);
    }
}

/* The generated songs: read back with a small reader of their own, each is the General MIDI
   song its description promises, and the same for the same seed. */
struct song_read {
    int format = -1, tracks = 0, ppq = 0;
    long long last_tick = 0;
    std::vector<int> notes_on_channel = std::vector<int>(16, 0);
    std::vector<std::vector<int>> controls = std::vector<std::vector<int>>(16); /* CC numbers used */
    std::vector<int> pans = std::vector<int>(16, -1);
    std::vector<int> programs_late = std::vector<int>(16, 0); /* program changes after tick 0 */
    std::vector<int> bends = std::vector<int>(16, 0);
    std::vector<int> max_bend = std::vector<int>(16, 8192);
    std::vector<long long> note_ticks; /* of every note-on */
    int last_volume = -1;              /* the last CC7 of the last track */
    bool ok = false;
};

song_read read_song(const std::vector<uint8_t> &b)
{
    song_read r;
    auto be = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int k = 0; k < n; k++)
            v = v << 8 | b[at + (size_t)k];
        return v;
    };
    if (b.size() < 14 || memcmp(b.data(), "MThd", 4) != 0)
        return r;
    r.format = (int)be(8, 2);
    r.tracks = (int)be(10, 2);
    r.ppq = (int)be(12, 2);
    size_t at = 14;
    for (int t = 0; t < r.tracks; t++) {
        if (at + 8 > b.size() || memcmp(&b[at], "MTrk", 4) != 0)
            return r;
        size_t end = at + 8 + be(at + 4, 4);
        at += 8;
        long long tick = 0;
        while (at < end) {
            uint32_t d = 0;
            do
                d = d << 7 | (b[at] & 0x7f);
            while (b[at++] & 0x80);
            tick += d;
            r.last_tick = std::max(r.last_tick, tick);
            uint8_t st = b[at++];
            if (st == 0xff) {
                at += 1;
                uint32_t len = b[at++];
                at += len;
                continue;
            }
            int ch = st & 15, type = st & 0xf0;
            uint8_t d1 = b[at++], d2 = type == 0xc0 || type == 0xd0 ? 0 : b[at++];
            if (type == 0x90 && d2 > 0) {
                r.notes_on_channel[(size_t)ch]++;
                r.note_ticks.push_back(tick);
            }
            if (type == 0xb0 && d1 == 7)
                r.last_volume = d2;
            if (type == 0xb0) {
                r.controls[(size_t)ch].push_back(d1);
                if (d1 == 10)
                    r.pans[(size_t)ch] = d2;
            }
            if (type == 0xc0 && tick > 0)
                r.programs_late[(size_t)ch]++;
            if (type == 0xe0) {
                r.bends[(size_t)ch]++;
                r.max_bend[(size_t)ch] = std::max(r.max_bend[(size_t)ch], d2 << 7 | d1);
            }
        }
        at = end;
    }
    r.ok = at == b.size();
    return r;
}

TEST(FidelitySong, GeneratedSongsAreTheGeneralMidiSongsDescribed)
{
    struct tc {
        uint32_t seed;
        int channels;
        double seconds, tempo;
    };
    const tc cases[] = {{1, 16, 60, 120}, {2, 10, 45, 96}, {3, 13, 40, 140}};
    for (const tc &c : cases) {
        SCOPED_TRACE(c.channels);
        std::vector<uint8_t> bytes = fid_gm_song(c.seed, c.channels, c.seconds, c.tempo);
        song_read r = read_song(bytes);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.format, 1);
        EXPECT_EQ(r.tracks, c.channels + 1); /* the tempo track, one a channel */
        EXPECT_NEAR(r.last_tick * 60.0 / c.tempo / r.ppq, fid_gm_song_seconds(c.seconds, c.tempo), 1e-9);
        EXPECT_GE(fid_gm_song_seconds(c.seconds, c.tempo), c.seconds - 60.0 / c.tempo * 4);
        int sounding = 0, pedal = 0, bent = 0, changed = 0, rpn = 0;
        std::vector<int> pans;
        for (int ch = 0; ch < 16; ch++) {
            const std::vector<int> &cc = r.controls[(size_t)ch];
            auto has = [&](int n) { return std::find(cc.begin(), cc.end(), n) != cc.end(); };
            if (r.notes_on_channel[(size_t)ch] > 0) {
                sounding++;
                EXPECT_TRUE(has(7)) << "volume on channel " << ch;
                EXPECT_TRUE(ch == 9 || has(11)) << "expression on channel " << ch;
                if (ch != 9)
                    pans.push_back(r.pans[(size_t)ch]);
            }
            pedal += has(64);
            rpn += has(101) && has(100) && has(6);
            bent += r.bends[(size_t)ch] > 0 && r.max_bend[(size_t)ch] > 8192;
            changed += r.programs_late[(size_t)ch] > 0;
        }
        EXPECT_EQ(sounding, c.channels);
        EXPECT_GT(r.notes_on_channel[9], 0) << "drums";
        EXPECT_EQ(pedal, 2);
        EXPECT_EQ(bent, 2);
        EXPECT_EQ(rpn, 1);
        EXPECT_EQ(changed, 1);
        std::sort(pans.begin(), pans.end());
        EXPECT_GT(std::unique(pans.begin(), pans.end()) - pans.begin(), c.channels / 2) << "spread across the field";
        /* the shape: fewer notes in the first bar than in the fifth, and in the break than
           in the bar before it; the drums (the last track) faded to a third */
        int bars = (int)(c.seconds * c.tempo / 240.0), brk = bars * 2 / 3;
        auto notes_in = [&](int bar) {
            return std::count_if(r.note_ticks.begin(), r.note_ticks.end(),
                                 [&](long long t) { return t / (4 * r.ppq) == bar; });
        };
        EXPECT_LT(notes_in(0), notes_in(4));
        EXPECT_LT(notes_in(brk), notes_in(brk - 1) * 2 / 3);
        EXPECT_GT(notes_in(brk + 2), notes_in(brk + 1));
        EXPECT_EQ(r.last_volume, 37); /* 110 / 3 */
        EXPECT_EQ(fid_gm_song(c.seed, c.channels, c.seconds, c.tempo), bytes);
        EXPECT_NE(fid_gm_song(c.seed + 10, c.channels, c.seconds, c.tempo), bytes);
    }
}

} // namespace
