/*
 * The fidelity comparison's own measures, on signals whose answers are known: sines of known
 * pitch, known decays, known re-attacks and known spectra; and its files (WAV read back,
 * MIDI written, PNG written, a bank's presets picked) on bytes built here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fidelity.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double SR = 44100.0;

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
    state = state * 1664525u + 1013904223u;
    return (double)(state >> 8) / 8388608.0 - 1.0;
}

fid_envelope envelope(const std::vector<double> &x)
{
    std::vector<double> p(x.size());
    for (size_t i = 0; i < x.size(); i++)
        p[i] = x[i] * x[i];
    return fid_envelope_of(p, SR);
}

/* ---- pitch ---- */

TEST(FidelityPitch, KnownTonesAreFoundWithinATenthOfACent)
{
    struct tc {
        const char *name;
        double hz;
        std::function<double(double, double)> wave; /* (t, hz) */
        double secs;
    };
    const tc cases[] = {
        {"low sine", 41.2, [](double t, double f) { return 0.5 * std::sin(2 * PI * f * t); }, 0.6},
        {"middle C sine", 261.6256, [](double t, double f) { return 0.5 * std::sin(2 * PI * f * t); }, 0.6},
        {"A 440 sine", 440.0, [](double t, double f) { return 0.5 * std::sin(2 * PI * f * t); }, 0.6},
        {"high sine", 2093.0, [](double t, double f) { return 0.5 * std::sin(2 * PI * f * t); }, 0.6},
        {"weak fundamental, strong second harmonic", 220.0,
         [](double t, double f) {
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
        ASSERT_GT(p.hz, 0.0);
        EXPECT_NEAR(fid_cents(p.hz, c.hz), 0.0, 0.1) << p.hz << " Hz";
        EXPECT_GT(p.clarity, 0.95);
    }
}

TEST(FidelityPitch, TwoCentsApartMeasureTwoCents)
{
    double a = 440.0, b = 440.0 * std::pow(2.0, 2.0 / 1200.0);
    std::vector<double> xa = synth(0.5, [&](double t) { return std::sin(2 * PI * a * t); });
    std::vector<double> xb = synth(0.5, [&](double t) { return std::sin(2 * PI * b * t); });
    double ct = fid_cents(fid_estimate_pitch(xb, SR, 0, xb.size()).hz, fid_estimate_pitch(xa, SR, 0, xa.size()).hz);
    EXPECT_NEAR(ct, 2.0, 0.05);
}

TEST(FidelityPitch, WindowInsideTheSignalIsTheOneMeasured)
{
    /* 200 Hz for the first half second, 300 Hz after: a window in the second half finds 300. */
    std::vector<double> x = synth(1.0, [](double t) { return std::sin(2 * PI * (t < 0.5 ? 200.0 : 300.0) * t); });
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
    EXPECT_LT(fid_estimate_pitch(x, SR, 0, x.size()).clarity, 0.5);
    std::vector<double> quiet(22050, 0.0);
    EXPECT_LT(fid_estimate_pitch(quiet, SR, 0, quiet.size()).clarity, 0.5);
    EXPECT_EQ(fid_estimate_pitch(quiet, SR, 0, 10).hz, 0.0);      /* too short to hold a period */
    EXPECT_EQ(fid_estimate_pitch(quiet, SR, 30000, 100).hz, 0.0); /* past the end */
}

/* ---- level, length and re-attacks ---- */

TEST(FidelityEnvelope, LevelOfASineAndOfSilence)
{
    std::vector<double> x = synth(0.2, [](double t) { return std::sin(2 * PI * 500.0 * t); });
    fid_envelope e = envelope(x);
    ASSERT_FALSE(e.db.empty());
    EXPECT_NEAR(e.db[e.db.size() / 2], 10.0 * std::log10(0.5), 0.05); /* a full-scale sine: -3 dB */
    fid_envelope s = envelope(std::vector<double>(8820, 0.0));
    EXPECT_EQ(s.db[0], FID_SILENCE_DB);
    EXPECT_LT(fid_decay_time(s, 40.0), 0.0);
}

TEST(FidelityEnvelope, DecayTimeOfKnownDecays)
{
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
    auto kick = [](double t) { return std::exp(-25.0 * t) * std::sin(2 * PI * 60.0 * t); };
    struct tc {
        const char *name;
        std::function<double(double)> wave;
        double until_s;
        std::vector<double> expected; /* times of the re-attacks */
    };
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
        std::vector<double> got = fid_reattacks(envelope(x), c.until_s);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_NEAR(got[i], c.expected[i], 0.03);
    }
}

/* ---- brightness ---- */

TEST(FidelitySpectrum, ShareOfEnergyAboveTwoKilohertz)
{
    uint32_t s = 11;
    struct tc {
        const char *name;
        std::function<double(double)> wave;
        double expected_db;
        double tolerance;
    };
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
        EXPECT_NEAR(fid_high_share_db(x, SR, 0, x.size()), c.expected_db, c.tolerance);
    }
    std::vector<double> quiet(4096, 0.0);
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
    const size_t n = 64;
    std::vector<double> re(n), im(n), x(n);
    for (size_t i = 0; i < n; i++)
        x[i] = re[i] = noise(s);
    fid_fft(re, im);
    for (size_t k = 0; k < n; k++) {
        double dr = 0, di = 0;
        for (size_t j = 0; j < n; j++) {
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
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

void put_id(std::vector<uint8_t> &b, const char *id)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)id[i]);
}

std::vector<uint8_t> wav_bytes(int format, int channels, int bits, const std::vector<uint8_t> &data, uint32_t data_len)
{
    std::vector<uint8_t> b;
    put_id(b, "RIFF");
    put32(b, (uint32_t)(4 + 8 + 16 + 8 + data.size()));
    put_id(b, "WAVE");
    put_id(b, "fmt ");
    put32(b, 16);
    put16(b, (uint32_t)format);
    put16(b, (uint32_t)channels);
    put32(b, 44100);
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
    for (int v : {16384, -32768, 32767, 0, -1, 8192})
        put16(pcm, (uint32_t)(uint16_t)v);
    fid_audio a;
    ASSERT_EQ(fid_parse_wav(wav_bytes(1, 2, 16, pcm, (uint32_t)pcm.size()), a), 0);
    ASSERT_EQ(a.ch.size(), 2u);
    ASSERT_EQ(a.ch[0].size(), 3u);
    EXPECT_DOUBLE_EQ(a.ch[0][0], 0.5);
    EXPECT_DOUBLE_EQ(a.ch[1][0], -1.0);
    EXPECT_DOUBLE_EQ(a.ch[0][1], 32767 / 32768.0);
    EXPECT_DOUBLE_EQ(a.ch[1][2], 0.25);

    std::vector<uint8_t> fl;
    for (float f : {0.25f, -0.75f}) {
        uint32_t u;
        memcpy(&u, &f, 4);
        put32(fl, u);
    }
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
        EXPECT_TRUE(a.ch.empty());
    }
}

TEST(FidelityFiles, PowerAveragedOverChannels)
{
    fid_audio a;
    a.rate = 44100;
    a.ch = {{1.0, 0.5}, {0.0, 0.5}};
    std::vector<double> p = fid_mean_power(a);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_DOUBLE_EQ(p[0], 0.5); /* hard left at full scale has the power of a centred 0.707 */
    EXPECT_DOUBLE_EQ(p[1], 0.25);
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
    division = m[12] << 8 | m[13];
    EXPECT_EQ(std::string(m.begin() + 14, m.begin() + 18), "MTrk");
    size_t len = (size_t)m[18] << 24 | (size_t)m[19] << 16 | (size_t)m[20] << 8 | m[21];
    EXPECT_EQ(len, m.size() - 22);
    size_t at = 22;
    while (at < m.size()) {
        uint32_t d = 0;
        while (m[at] & 0x80)
            d = d << 7 | (m[at++] & 0x7f);
        d = d << 7 | m[at++];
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
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> expected;
    };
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
    while (at + 12 <= png.size()) {
        uint32_t len = be32(at);
        std::string type(png.begin() + (ptrdiff_t)at + 4, png.begin() + (ptrdiff_t)at + 8);
        EXPECT_EQ(fid_crc32(png.data() + at + 4, len + 4), be32(at + 8 + len)) << type;
        if (type == "IHDR") {
            w = (int)be32(at + 8);
            h = (int)be32(at + 12);
            depth = png[at + 16];
            EXPECT_EQ(png[at + 17], 3);
        }
        else if (type == "PLTE") {
            colours = (int)len / 3;
        }
        else if (type == "IDAT") {
            z.insert(z.end(), png.begin() + (ptrdiff_t)at + 8, png.begin() + (ptrdiff_t)(at + 8 + len));
        }
        at += 12 + len;
    }
    EXPECT_EQ(depth, 4);
    std::vector<uint8_t> raw;
    size_t p = 2;
    for (;;) {
        int final = z[p] & 1;
        size_t n = z[p + 1] | (size_t)z[p + 2] << 8;
        EXPECT_EQ((z[p + 3] | z[p + 4] << 8) ^ 0xffff, (int)n);
        raw.insert(raw.end(), z.begin() + (ptrdiff_t)p + 5, z.begin() + (ptrdiff_t)(p + 5 + n));
        p += 5 + n;
        if (final)
            break;
    }
    uint32_t adler = (uint32_t)z[p] << 24 | (uint32_t)z[p + 1] << 16 | (uint32_t)z[p + 2] << 8 | z[p + 3];
    EXPECT_EQ(adler, fid_adler32(raw.data(), raw.size()));
    std::vector<uint8_t> px;
    size_t row = ((size_t)w + 1) / 2 + 1;
    EXPECT_EQ(raw.size(), row * (size_t)h);
    for (int y = 0; y < h; y++) {
        EXPECT_EQ(raw[(size_t)y * row], 0); /* filter: none */
        for (int x = 0; x < w; x++) {
            uint8_t b = raw[(size_t)y * row + 1 + (size_t)x / 2];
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
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        fid_image img;
        fid_image_init(img, c.w, c.h, {0xffffff, 0x000000, 0xff0000});
        fid_line(img, 0, 0, c.w - 1, c.h - 1, 1);
        fid_plot(img, c.w - 1, 0, 2);
        fid_plot(img, c.w + 5, 0, 2); /* outside: ignored */
        int w = 0, h = 0, colours = 0;
        std::vector<uint8_t> px = png_pixels(fid_png_bytes(img), w, h, colours);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(colours, 3);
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
    fid_text(img, 35, 8, "WWW", 1, 3); /* runs off the edge without writing outside */
    EXPECT_EQ(img.px.size(), 40u * 12u);
}

/* ---- picking FluidSynth's preset for an instrument ---- */

struct zone_desc {
    std::vector<std::pair<int, int>> gens; /* before the terminal generator */
    int target;                            /* -1: a global zone */
    int mods = 0;
};

struct item_desc {
    std::string name;
    int program, bank;
    std::vector<zone_desc> zones;
};

void put_name(std::vector<uint8_t> &b, const std::string &name)
{
    char n[20] = {0};
    memcpy(n, name.data(), name.size() < 20 ? name.size() : 20);
    b.insert(b.end(), n, n + 20);
}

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
    int n_bag = 0, n_gen = 0, n_mod = 0;
    for (const item_desc &it : items) {
        put_name(hdr, it.name);
        if (presets) {
            put16(hdr, (uint32_t)it.program);
            put16(hdr, (uint32_t)it.bank);
        }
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
    std::vector<uint8_t> good = bank_bytes({{"P", 0, 0, {{{}, 0}}}}, {{"I", 0, 0, {{{}, 0}}}});
    fid_bank b;
    ASSERT_EQ(fid_parse_bank(good, b), 0);
    struct tc {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> damage;
    };
    const tc cases[] = {
        {"not sfbk", [](std::vector<uint8_t> &x) { x[8] = 'X'; }},
        {"cut inside the hydra", [](std::vector<uint8_t> &x) { x.resize(x.size() - 30); }},
        {"a chunk longer than the file", [](std::vector<uint8_t> &x) { x[16] = 0xff; x[17] = 0xff; }},
        {"a bag index past the generators",
         [](std::vector<uint8_t> &x) {
             /* the first pbag record follows "pdta", the phdr chunk (2 x 38) and the pbag header */
             size_t pbag = 12 + 8 + 4 + 8 + 76 + 8;
             x[pbag] = 0x40;
         }},
        {"empty", [](std::vector<uint8_t> &x) { x.clear(); }},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> x = good;
        c.damage(x);
        EXPECT_EQ(fid_parse_bank(x, b), -1);
    }
}

} // namespace
