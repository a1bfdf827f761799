/*
 * Kvorane tests - the SoundFont voice stages on their own: tuning, the
 * velocity of a note's volume, attenuation and pan, the phases of the
 * volume envelope, the modulation envelope and LFOs, and the low-pass
 * filter, against the figures a SoundFont player gives.
 */
#include <gtest/gtest.h>

#include "engine/sf2_voice.h"

#include <cmath>
#include <vector>

namespace {

const int RATE = 44100;

ss_sf2_zone plain_zone()
{
    ss_sf2_zone z;
    for (int g = 0; g < SF2_GEN_COUNT; g++)
        z.gen[g] = ss_sf2_gen_default(g);
    z.key_lo = 0;
    z.key_hi = 127;
    z.vel_lo = 0;
    z.vel_hi = 127;
    z.root_key = 60;
    z.correction = 0;
    z.sample_rate = 44100;
    ss_sf2_mods_defaults(z.mods, &z.n_mods);
    return z;
}

double cents_of(double ratio) { return 1200.0 * std::log2(ratio); }

TEST(Sf2Voice, Tuning)
{
    struct {
        const char *name;
        std::vector<std::pair<int, int>> gens;
        int root, correction, sample_rate, key, out_rate;
        double cents; /* of the step against the sample's own rate */
    } cases[] = {
        {"the root key plays at the sample's rate", {}, 60, 0, 44100, 60, 44100, 0},
        {"an octave up", {}, 60, 0, 44100, 72, 44100, 1200},
        {"the correction", {}, 60, -41, 44100, 60, 44100, -41},
        {"root 60, correction -4, key 72, to 48 kHz", {}, 60, -4, 44100, 72, 48000, 1196},
        {"coarse and fine tune", {{SF2_GEN_COARSE_TUNE, -2}, {SF2_GEN_FINE_TUNE, 30}}, 60, 0, 44100, 60, 44100, -170},
        {"scale tuning 50: half steps of a quarter tone", {{SF2_GEN_SCALE_TUNING, 50}}, 60, 0, 44100, 72, 44100, 600},
        {"scale tuning 0: every key at the root, the correction lost too", {{SF2_GEN_SCALE_TUNING, 0}}, 60, 20, 44100, 84, 44100, 0},
        {"scale tuning scales the correction", {{SF2_GEN_SCALE_TUNING, 50}}, 60, 20, 44100, 60, 44100, 10},
        {"a fixed key number", {{SF2_GEN_KEYNUM, 48}}, 60, 0, 44100, 90, 44100, -1200},
        {"a sample at half the rate", {}, 60, 0, 22050, 60, 44100, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_sf2_zone z = plain_zone();
        for (auto &g : c.gens)
            z.gen[g.first] = g.second;
        z.root_key = c.root;
        z.correction = c.correction;
        z.sample_rate = c.sample_rate;
        double inc = ss_sf2_increment(&z, c.key, c.out_rate);
        EXPECT_NEAR(cents_of(inc * c.out_rate / c.sample_rate), c.cents, 1e-9);
    }
}

TEST(Sf2Voice, VolumeAsVelocity)
{
    struct {
        double vol;
        int vel;
        double gain;
    } cases[] = {{1.0, 127, 1.0}, {0.5, 64, 1.0}, {0.25, 32, 1.0}, {0.001, 1, 1.0}, {0.0, 1, 1.0}, {-1.0, 1, 1.0}, {1.5, 127, 1.5}, {NAN, 1, 1.0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.vol);
        double gain = 0;
        EXPECT_EQ(ss_sf2_velocity(c.vol, &gain), c.vel);
        EXPECT_EQ(gain, c.gain);
    }
}

/* The velocity curve of FluidSynth (cB at velocity), the bank's own
   attenuation at 0.4 of its value, and the channel's volume (100) and
   expression (127), 44.2 cB together (45.6 cB at full velocity), the sum held to 0..1440 as
   FluidSynth holds it. The voice plays it above the mix's level (those
   44.2 cB), so a zone's negative attenuation makes it louder by up to as
   much and no more. */
TEST(Sf2Voice, Attenuation)
{
    EXPECT_NEAR(ss_sf2_mix_attenuation(), 44.2, 0.06);
    struct {
        int vel, bank_cb;
        double cb; /* FluidSynth's attenuation */
    } cases[] = {{1, 0, 886.6}, {16, 0, 405.5}, {32, 0, 285.0}, {64, 0, 164.6}, {100, 0, 87.1}, {127, 0, 45.6}, {127, 100, 85.6}, {64, 1440, 740.6}, {1, 1440, 1440}, {1, 1800, 1440}, {127, -50, 25.6}, {127, -110, 1.6}, {127, -200, 0}, {110, -300, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "velocity " << c.vel << ", bank " << c.bank_cb);
        ss_sf2_zone z = plain_zone();
        z.gen[SF2_GEN_ATTENUATION] = c.bank_cb;
        ss_sf2_voice v;
        ss_sf2_voice_start(&v, &z, 60, c.vel, 1.0, RATE, -1, -1);
        EXPECT_NEAR(v.atten_cb + ss_sf2_mix_attenuation(), c.cb, 0.1);
        EXPECT_NEAR(v.atten_gain, std::pow(10.0, -v.atten_cb / 200.0), 1e-12);
    }
}

TEST(Sf2Voice, EqualPowerPan)
{
    struct {
        int pan;
        double l, r;
    } cases[] = {{0, 0.7066, 0.7066}, {-500, 1.0, 0.0}, {500, 0.0, 1.0}, {-900, 1.0, 0.0}, {250, 0.3823, 0.9234}, {-250, 0.9234, 0.3823}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.pan);
        ss_sf2_zone z = plain_zone();
        z.gen[SF2_GEN_PAN] = c.pan;
        ss_sf2_voice v;
        ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
        EXPECT_NEAR(v.pan_l, c.l, 2e-4);
        EXPECT_NEAR(v.pan_r, c.r, 2e-4);
        EXPECT_NEAR(v.pan_l * v.pan_l + v.pan_r * v.pan_r, 1.0, 2e-3);
    }
}

/* Runs the voice on a constant input and gives the gain of each block's
   first frame, with the filter's own scale taken out. */
struct run_result {
    std::vector<double> first; /* gain at each block start */
    int done_block;            /* block in which the envelope ended, -1 */
};

run_result run_blocks(ss_sf2_voice *v, int blocks, int release_at = -1)
{
    run_result r;
    r.done_block = -1;
    for (int b = 0; b < blocks; b++) {
        if (b == release_at)
            ss_sf2_voice_release(v);
        for (int f = 0; f < SF2_BLOCK; f++) {
            if (f == 0 && v->run.block_left == 0) {
                ss_sf2_voice_block(v, RATE);
                r.first.push_back(v->run.gain + v->run.gain_step * SF2_BLOCK); /* the block's target */
            }
            v->run.block_left--;
            v->run.gain += v->run.gain_step;
        }
        if (r.done_block < 0 && ss_sf2_voice_done(v))
            r.done_block = b;
    }
    return r;
}

double db(double g) { return 20.0 * std::log10(g); }

/* The phases of the volume envelope, counted in blocks of 64 frames at
   44.1 kHz, with a velocity of 127 and no attenuation of the bank's (the
   velocity's 1.4 cB taken out). */
TEST(Sf2Voice, VolumeEnvelopePhases)
{
    const double vel_db = -0.14;
    /* delay 0 tc: 689 silent blocks, the sample standing still */
    {
        ss_sf2_zone z = plain_zone();
        z.gen[SF2_GEN_VOLENV_DELAY] = 0;
        ss_sf2_voice v;
        ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
        run_result r = run_blocks(&v, 691);
        EXPECT_EQ(r.first[688], 0.0);
        EXPECT_EQ(v.run.pitch_mul, 1.0);
        EXPECT_NEAR(db(r.first[689]), vel_db, 0.01);
        ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
        run_blocks(&v, 3);
        EXPECT_EQ(v.run.pitch_mul, 0.0);
    }
    /* the shortest attack still takes one block: a fade-in of 64 frames */
    {
        ss_sf2_zone z = plain_zone();
        ss_sf2_voice v;
        ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
        EXPECT_EQ(v.run.gain, 0.0);
        ss_sf2_voice_block(&v, RATE);
        EXPECT_GT(v.run.gain_step, 0.0);
        EXPECT_NEAR(db(v.run.gain_step * SF2_BLOCK), vel_db, 0.01);
    }
    /* attack 0 tc (1 s): linear in amplitude, full after 690 blocks */
    {
        ss_sf2_zone z = plain_zone();
        z.gen[SF2_GEN_VOLENV_ATTACK] = 0;
        ss_sf2_voice v;
        ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
        run_result r = run_blocks(&v, 700);
        double full = std::pow(10.0, -v.atten_cb / 200);
        EXPECT_NEAR(r.first[344] / full, 345.0 / 690, 1e-9);
        EXPECT_NEAR(r.first[689] / full, 1.0, 1e-9);
        EXPECT_NEAR(r.first[699] / full, 1.0, 1e-9);
    }
    /* decay 0 tc to a sustain of 300 cB: 96 dB a second, down to 28.8 dB */
    {
        ss_sf2_zone z = plain_zone();
        z.gen[SF2_GEN_VOLENV_DECAY] = 0;
        z.gen[SF2_GEN_VOLENV_SUSTAIN] = 300;
        ss_sf2_voice v;
        ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
        run_result r = run_blocks(&v, 700);
        /* attack one block, hold one block, then 689 blocks for 96 dB */
        EXPECT_NEAR(db(r.first[2 + 100]) - vel_db, -96.0 * 101 / 689, 0.2);
        EXPECT_NEAR(db(r.first[699]) - vel_db, -28.8, 0.01);
        EXPECT_EQ(r.done_block, -1);
    }
    /* a sustain of 1000 cB or more is silence: the voice ends after the
       decay */
    {
        ss_sf2_zone z = plain_zone();
        z.gen[SF2_GEN_VOLENV_DECAY] = -1200;
        z.gen[SF2_GEN_VOLENV_SUSTAIN] = 1000;
        ss_sf2_voice v;
        ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
        run_result r = run_blocks(&v, 400);
        EXPECT_NEAR(r.done_block, 2 + 345, 2);
    }
    /* key scaling: 100 tc a key halves the decay an octave up */
    {
        int ends[2];
        int keys[2] = {60, 72};
        for (int k = 0; k < 2; k++) {
            ss_sf2_zone z = plain_zone();
            z.gen[SF2_GEN_VOLENV_DECAY] = 0;
            z.gen[SF2_GEN_VOLENV_SUSTAIN] = 1000;
            z.gen[SF2_GEN_KEY_TO_VOLENV_DECAY] = 100;
            ss_sf2_voice v;
            ss_sf2_voice_start(&v, &z, keys[k], 127, 1.0, RATE, -1, -1);
            ends[k] = run_blocks(&v, 800).done_block;
        }
        EXPECT_NEAR(ends[0] - 2, 2 * (ends[1] - 2), 3);
    }
    /* release 0 tc from full level: 690 blocks; the shortest release the
       bank can ask for is 11 blocks */
    {
        struct {
            int release_tc;
            int blocks;
        } rel[] = {{0, 690}, {-12000, 11}, {-7200, 11}, {1200, 1379}};
        for (auto &c : rel) {
            SCOPED_TRACE(c.release_tc);
            ss_sf2_zone z = plain_zone();
            z.gen[SF2_GEN_VOLENV_RELEASE] = c.release_tc;
            ss_sf2_voice v;
            ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
            run_result r = run_blocks(&v, 3000, 10);
            EXPECT_EQ(r.done_block - 9, c.blocks);
        }
    }
    /* a note that ends in the delay never sounds */
    {
        ss_sf2_zone z = plain_zone();
        z.gen[SF2_GEN_VOLENV_DELAY] = 0;
        ss_sf2_voice v;
        ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
        run_result r = run_blocks(&v, 20, 5);
        EXPECT_EQ(r.done_block, 5);
        for (double g : r.first)
            EXPECT_EQ(g, 0.0);
    }
    /* released in the attack, the level goes on from where it was */
    {
        ss_sf2_zone z = plain_zone();
        z.gen[SF2_GEN_VOLENV_ATTACK] = 0;
        z.gen[SF2_GEN_VOLENV_RELEASE] = 0;
        ss_sf2_voice v;
        ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
        run_result r = run_blocks(&v, 400, 200);
        EXPECT_NEAR(db(r.first[200]), db(r.first[199]), 0.2);
        EXPECT_LT(r.first[201], r.first[200]);
    }
}

/* A track's own attack and release replace the bank's. */
TEST(Sf2Voice, TrackAttackAndReleaseReplaceTheBanks)
{
    ss_sf2_zone z = plain_zone();
    z.gen[SF2_GEN_VOLENV_ATTACK] = 0;  /* 1 s */
    z.gen[SF2_GEN_VOLENV_RELEASE] = 0; /* 1 s */
    ss_sf2_voice v;
    ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, 100.0, 200.0);
    run_result r = run_blocks(&v, 1000, 300);
    double full = r.first[299];
    EXPECT_NEAR(r.first[68] / full, 1.0, 1e-9); /* 100 ms: 69 blocks */
    EXPECT_LT(r.first[67], full);
    EXPECT_NEAR(r.done_block - 299, 138, 1); /* 200 ms: 138 blocks */
}

/* A track's attack or sustain of any size is held to what the envelope
   counts: a score may write 1e300 ms. */
TEST(Sf2Voice, HugeTrackTimesAreHeld)
{
    ss_sf2_zone z = plain_zone();
    ss_sf2_voice v;
    ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, 1e300, 1e300);
    EXPECT_EQ(v.vol.attack, 1 + 1000000000);
    EXPECT_EQ(v.vol.release, 1 + 1000000000);
    ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, 0.0, 0.0);
    EXPECT_EQ(v.vol.attack, 1);
    EXPECT_EQ(v.vol.release, 1);
}

/* A choked voice (exclusive class) fades over about 0.9 s for 96 dB. */
TEST(Sf2Voice, ChokeIsAQuickRelease)
{
    ss_sf2_zone z = plain_zone();
    z.gen[SF2_GEN_VOLENV_RELEASE] = 2400; /* 4 s */
    z.gen[SF2_GEN_EXCLUSIVE_CLASS] = 3;
    ss_sf2_voice v;
    ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
    EXPECT_EQ(v.exclusive, 3);
    run_blocks(&v, 10);
    ss_sf2_voice_choke(&v, RATE);
    EXPECT_EQ(v.exclusive, 0);
    run_result r = run_blocks(&v, 2000);
    EXPECT_NEAR(r.done_block, 614, 2); /* 0.891 s */
}

/* The modulation envelope bends the pitch: full depth at its peak, the
   convex attack well above linear half way. */
TEST(Sf2Voice, ModulationEnvelopeToPitch)
{
    ss_sf2_zone z = plain_zone();
    z.gen[SF2_GEN_MODENV_ATTACK] = 0; /* 690 blocks */
    z.gen[SF2_GEN_MODENV_HOLD] = 1200;
    z.gen[SF2_GEN_MODENV_TO_PITCH] = 1200;
    ss_sf2_voice v;
    ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
    std::vector<double> cents;
    for (int b = 0; b < 700; b++) {
        ss_sf2_voice_block(&v, RATE);
        cents.push_back(cents_of(v.run.pitch_mul));
    }
    EXPECT_NEAR(cents[689], 1200.0, 1e-6);
    /* convex: e = 0.5 gives 0.87 */
    EXPECT_NEAR(cents[344] / 1200.0, 0.87, 0.01);
    EXPECT_GT(cents[68] / 1200.0, 0.5); /* e = 0.1 gives 0.58 */
}

/* The vibrato LFO: a triangle from 0 rising, 8.176 Hz at 0 cents, after
   its delay. */
TEST(Sf2Voice, VibratoLfo)
{
    ss_sf2_zone z = plain_zone();
    z.gen[SF2_GEN_VIBLFO_TO_PITCH] = 100;
    z.gen[SF2_GEN_VIBLFO_DELAY] = -1200; /* 0.5 s: 345 blocks */
    ss_sf2_voice v;
    ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
    std::vector<double> cents;
    for (int b = 0; b < 2000; b++) {
        ss_sf2_voice_block(&v, RATE);
        cents.push_back(cents_of(v.run.pitch_mul));
    }
    EXPECT_EQ(cents[344], 0.0);
    EXPECT_GT(cents[346], 0.0);
    double hi = 0, lo = 0;
    int rises = 0;
    for (size_t b = 346; b < cents.size(); b++) {
        hi = std::max(hi, cents[b]);
        lo = std::min(lo, cents[b]);
        if (cents[b - 1] < 0 && cents[b] >= 0)
            rises++;
    }
    EXPECT_NEAR(hi, 100, 1.5);
    EXPECT_NEAR(lo, -100, 1.5);
    /* 1654 blocks (2.4 s) of 8.176 Hz: about 19.6 periods */
    EXPECT_NEAR(rises, 19, 1);
}

/* The low-pass filter: +1.5 dB in the passband with no resonance, the
   resonance's height above the passband, and a steep fall above the
   cutoff. Measured on sines through the voice at full level. */
double filter_gain(int fc_ac, int q_cb, double hz)
{
    ss_sf2_zone z = plain_zone();
    z.gen[SF2_GEN_FILTER_FC] = fc_ac;
    z.gen[SF2_GEN_FILTER_Q] = q_cb;
    ss_sf2_voice v;
    ss_sf2_voice_start(&v, &z, 60, 127, 1.0, RATE, -1, -1);
    v.atten_cb = 0.0;
    v.atten_gain = 1.0;
    double peak = 0;
    for (int n = 0; n < RATE; n++) {
        double x = std::sin(2 * M_PI * hz * n / RATE);
        double y = ss_sf2_voice_frame(&v, x, RATE);
        if (n > RATE / 2)
            peak = std::max(peak, std::fabs(y));
    }
    return db(peak);
}

TEST(Sf2Voice, LowPassFilter)
{
    const double fc = 8.175798915643707 * std::pow(2.0, 8500 / 1200.0); /* 8500 cents: 1108.7 Hz */
    struct {
        const char *name;
        int fc_ac, q_cb;
        double hz, gain_db, tol;
    } cases[] = {
        {"open, passband", 13500, 0, 200, 1.5, 0.05},
        {"1.1 kHz cutoff, passband", 8500, 0, 50, 1.5, 0.05},
        {"1.1 kHz cutoff, at the cutoff: 3 dB below the passband", 8500, 0, fc, -1.5, 0.1},
        {"1.1 kHz cutoff, two octaves up: 24 dB down (a little more near Nyquist)", 8500, 0, 4 * fc, -23.1, 0.5},
        {"resonance of 100 cB: the passband 3.5 dB down", 8500, 100, 50, -3.5, 0.05},
        {"resonance of 100 cB: 7 dB above the passband at the cutoff", 8500, 100, fc, 3.5, 0.1},
        {"cutoff below the bank's lowest is held at 1500 cents", 0, 0, 19.45, -1.5, 0.2},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(filter_gain(c.fc_ac, c.q_cb, c.hz), c.gain_db, c.tol);
    }
}

} // namespace

/* ------------------------------------------------------------------ */
/* Modulators                                                          */

namespace {

int word(int curve, int flags, int index)
{
    return (curve << 10) | flags | index;
}

} // namespace

/* A source through each curve and polarity, against FluidSynth's mapping:
   7-bit values over 128, the wheel over 16384, concave and convex read
   at 127 x (bipolar ones mirrored about the middle), a switch at half. */
TEST(Sf2Modulators, SourceCurves)
{
    const int V = SF2_SRC_VELOCITY, F = SF2_SRC_FALLING, B = SF2_SRC_BIPOLAR, CC = SF2_SRC_CC;
    struct {
        const char *name;
        int word, vel, cc10, wheel;
        double value;
    } cases[] = {
        {"linear, unipolar, rising", word(SF2_CURVE_LINEAR, 0, V), 64, 64, 8192, 0.5},
        {"linear, unipolar, falling", word(SF2_CURVE_LINEAR, F, V), 32, 64, 8192, 0.75},
        {"linear, bipolar, centred", word(SF2_CURVE_LINEAR, B | CC, 10), 1, 64, 8192, 0.0},
        {"linear, bipolar, bottom", word(SF2_CURVE_LINEAR, B | CC, 10), 1, 0, 8192, -1.0},
        {"linear, bipolar, three quarters", word(SF2_CURVE_LINEAR, B | CC, 10), 1, 96, 8192, 0.5},
        {"linear, bipolar, falling", word(SF2_CURVE_LINEAR, B | F | CC, 10), 1, 96, 8192, -0.5},
        {"concave, unipolar, rising", word(SF2_CURVE_CONCAVE, 0, V), 64, 64, 8192, 0.125434775},
        {"concave, unipolar, falling at 100", word(SF2_CURVE_CONCAVE, F, V), 100, 64, 8192, 42.88549007 / 960},
        {"concave, unipolar, top: 127/128 of the way", word(SF2_CURVE_CONCAVE, 0, V), 127, 64, 8192, 0.87755},
        {"convex, unipolar, rising", word(SF2_CURVE_CONVEX, 0, V), 64, 64, 8192, 0.874565225},
        {"concave, bipolar, above the middle", word(SF2_CURVE_CONCAVE, B | CC, 10), 1, 96, 8192, 0.125434775},
        {"concave, bipolar, below", word(SF2_CURVE_CONCAVE, B | CC, 10), 1, 32, 8192, -0.125434775},
        {"convex, bipolar, falling, below", word(SF2_CURVE_CONVEX, B | F | CC, 10), 1, 32, 8192, 0.874565225},
        {"switch, unipolar, just below half", word(SF2_CURVE_SWITCH, 0, V), 63, 64, 8192, 0.0},
        {"switch, unipolar, at half", word(SF2_CURVE_SWITCH, 0, V), 64, 64, 8192, 1.0},
        {"switch, unipolar, falling, soft", word(SF2_CURVE_SWITCH, F, V), 40, 64, 8192, 1.0},
        {"switch, unipolar, falling, loud", word(SF2_CURVE_SWITCH, F, V), 110, 64, 8192, 0.0},
        {"switch, bipolar, soft", word(SF2_CURVE_SWITCH, B, V), 40, 64, 8192, -1.0},
        {"the wheel, bipolar", word(SF2_CURVE_LINEAR, B, SF2_SRC_PITCH_WHEEL), 1, 64, 12288, 0.5},
        {"the key", word(SF2_CURVE_LINEAR, 0, SF2_SRC_KEY), 1, 64, 8192, 0.75},
        {"no source: 1", SF2_SRC_NONE, 1, 64, 8192, 1.0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_sf2_mod_sources s;
        ss_sf2_mod_sources_gm(&s, 96, c.vel);
        s.cc[10] = c.cc10;
        s.pitch_wheel = c.wheel;
        EXPECT_NEAR(ss_sf2_mod_source(c.word, &s), c.value, 1e-4);
    }
}

/* Whole modulators: amount x source x amount source, the defaults as
   FluidSynth plays them, and the sums a zone's list gives its generators
   (the volume and expression counted from their defaults). */
TEST(Sf2Modulators, Values)
{
    ss_sf2_mod list[SF2_MAX_MODS];
    int n = 0;
    ss_sf2_mods_defaults(list, &n);
    EXPECT_EQ(n, 10);
    struct {
        const char *name;
        int vel, cc7, cc1, wheel;
        int dest;
        double sum;
    } cases[] = {
        {"velocity 100 to the attenuation", 100, 100, 0, 8192, SF2_GEN_ATTENUATION, 42.8855},
        {"full velocity", 127, 100, 0, 8192, SF2_GEN_ATTENUATION, 1.4},
        {"volume 127: three times 1.35 cB, less the mix's", 127, 127, 0, 8192, SF2_GEN_ATTENUATION, 3 * 1.345 - 44.2},
        {"velocity does not move the cutoff", 1, 100, 0, 8192, SF2_GEN_FILTER_FC, 0.0},
        {"the modulation wheel to the vibrato", 127, 100, 64, 8192, SF2_GEN_VIBLFO_TO_PITCH, 25.0},
        {"the wheel up: 198.4 cents", 127, 100, 0, 16383, SF2_GEN_FINE_TUNE, 198.4},
        {"the wheel down", 127, 100, 0, 0, SF2_GEN_FINE_TUNE, -198.4},
        {"pan centred", 127, 100, 0, 8192, SF2_GEN_PAN, 0.0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_sf2_mod_sources s;
        ss_sf2_mod_sources_gm(&s, 60, c.vel);
        s.cc[7] = c.cc7;
        s.cc[1] = c.cc1;
        s.pitch_wheel = c.wheel;
        double out[SF2_GEN_COUNT];
        ss_sf2_mods_eval(list, n, &s, out);
        EXPECT_NEAR(out[c.dest], c.sum, 0.06);
    }
}

/* Combining: the same modulator replaces an instrument's amount or adds
   a preset's; another is appended, up to the most a zone plays; the
   standard's velocity-to-cutoff, even with a bank's amount, plays nothing,
   where one without the switch plays. */
TEST(Sf2Modulators, Combining)
{
    ss_sf2_mod list[SF2_MAX_MODS];
    int n = 0;
    ss_sf2_mods_defaults(list, &n);
    ss_sf2_mod_sources s;
    ss_sf2_mod_sources_gm(&s, 60, 40);
    double out[SF2_GEN_COUNT];

    ss_sf2_mod vel_att = {(uint16_t)word(SF2_CURVE_CONCAVE, SF2_SRC_FALLING, SF2_SRC_VELOCITY), SF2_SRC_NONE,
                          SF2_GEN_ATTENUATION, 480};
    ss_sf2_mods_add(list, &n, &vel_att, false);
    EXPECT_EQ(n, 10);
    ss_sf2_mods_eval(list, n, &s, out);
    double half = out[SF2_GEN_ATTENUATION];
    ss_sf2_mods_add(list, &n, &vel_att, true);
    ss_sf2_mods_eval(list, n, &s, out);
    EXPECT_NEAR(out[SF2_GEN_ATTENUATION], 2 * half, 1e-9);
    EXPECT_NEAR(half, 480 * ss_sf2_concave(127.0 * (1 - 40 / 128.0)), 1e-9);

    ss_sf2_mod fs_cut = {(uint16_t)word(SF2_CURVE_LINEAR, SF2_SRC_FALLING, SF2_SRC_VELOCITY),
                         (uint16_t)word(SF2_CURVE_SWITCH, 0, SF2_SRC_VELOCITY), SF2_GEN_FILTER_FC, -3000};
    ss_sf2_mods_add(list, &n, &fs_cut, false);
    EXPECT_EQ(n, 10);
    ss_sf2_mods_eval(list, n, &s, out);
    EXPECT_EQ(out[SF2_GEN_FILTER_FC], 0.0);
    ss_sf2_mod plain_cut = fs_cut;
    plain_cut.amt_src = SF2_SRC_NONE;
    ss_sf2_mods_add(list, &n, &plain_cut, false);
    EXPECT_EQ(n, 11);
    ss_sf2_mods_eval(list, n, &s, out);
    EXPECT_NEAR(out[SF2_GEN_FILTER_FC], -3000 * (1 - 40 / 128.0), 1e-9);

    for (int k = 0; k < 100; k++) {
        ss_sf2_mod m = {(uint16_t)(SF2_SRC_CC | (k % 90 + 1)), (uint16_t)(SF2_SRC_CC | (k / 90 + 1)), SF2_GEN_PAN, 1};
        ss_sf2_mods_add(list, &n, &m, false);
    }
    EXPECT_EQ(n, SF2_MAX_MODS);
}

/* What a bank may hold that no player plays: linked modulators, unknown
   sources and curves, controllers that are not continuous, no primary
   source, destinations past the generators. */
TEST(Sf2Modulators, Validity)
{
    const int V = SF2_SRC_VELOCITY;
    struct {
        const char *name;
        int src, amt_src, dest;
        bool valid;
    } cases[] = {
        {"velocity to the cutoff", V, SF2_SRC_NONE, SF2_GEN_FILTER_FC, true},
        {"a controller as amount source", V, SF2_SRC_CC | 1, SF2_GEN_FILTER_FC, true},
        {"a link as source", 127, SF2_SRC_NONE, SF2_GEN_FILTER_FC, false},
        {"a link as amount source", V, 127, SF2_GEN_FILTER_FC, false},
        {"a linked destination", V, SF2_SRC_NONE, 0x8000 | 3, false},
        {"a destination past the generators", V, SF2_SRC_NONE, 61, false},
        {"an unknown source", 5, SF2_SRC_NONE, SF2_GEN_PAN, false},
        {"an unknown curve", word(4, 0, V), SF2_SRC_NONE, SF2_GEN_PAN, false},
        {"no primary source", SF2_SRC_NONE, V, SF2_GEN_PAN, false},
        {"bank select", SF2_SRC_CC | 0, SF2_SRC_NONE, SF2_GEN_PAN, false},
        {"data entry", SF2_SRC_CC | 6, SF2_SRC_NONE, SF2_GEN_PAN, false},
        {"an RPN", SF2_SRC_CC | 101, SF2_SRC_NONE, SF2_GEN_PAN, false},
        {"all notes off", SF2_SRC_CC | 123, SF2_SRC_NONE, SF2_GEN_PAN, false},
        {"the sustain pedal", SF2_SRC_CC | 64, SF2_SRC_NONE, SF2_GEN_PAN, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_sf2_mod m = {(uint16_t)c.src, (uint16_t)c.amt_src, (uint16_t)c.dest, 100};
        EXPECT_EQ(ss_sf2_mod_valid(&m), c.valid);
    }
}

/* A zone with FluidR3_GM's Brass Section modulators (velocity, concave and
   falling, -1000 cents to the cutoff; velocity, convex and falling, -470
   cB to the resonance under a switch for soft notes): at velocity 40 its
   cutoff is 210.5 cents lower and its resonance 438.1 cB less, at 110
   27.4 cents lower and the resonance untouched; a zone without them
   keeps its generators. */
TEST(Sf2Modulators, VelocityMovesTheFilter)
{
    const int V = SF2_SRC_VELOCITY, F = SF2_SRC_FALLING;
    struct {
        int vel;
        bool mods;
        double fc, q_cb;
    } cases[] = {{40, true, 9000 - 210.4916, 600 - 438.1314}, {110, true, 9000 - 27.4248, 600}, {40, false, 9000, 600}};
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "velocity " << c.vel << (c.mods ? " with" : " without") << " modulators");
        ss_sf2_zone z = plain_zone();
        z.gen[SF2_GEN_FILTER_FC] = 9000;
        z.gen[SF2_GEN_FILTER_Q] = 600;
        if (c.mods) {
            ss_sf2_mod fc = {(uint16_t)word(SF2_CURVE_CONCAVE, F, V), SF2_SRC_NONE, SF2_GEN_FILTER_FC, -1000};
            ss_sf2_mod q = {(uint16_t)word(SF2_CURVE_CONVEX, F, V), (uint16_t)word(SF2_CURVE_SWITCH, F, V),
                            SF2_GEN_FILTER_Q, -470};
            ss_sf2_mods_add(z.mods, &z.n_mods, &fc, false);
            ss_sf2_mods_add(z.mods, &z.n_mods, &q, false);
        }
        ss_sf2_voice v;
        ss_sf2_voice_start(&v, &z, 60, c.vel, 1.0, RATE, -1, -1);
        EXPECT_NEAR(v.fc_gen, c.fc, 1e-3);
        EXPECT_NEAR(v.q, std::pow(10.0, (c.q_cb / 10.0 - 3.01) / 20.0), 1e-5);
        ss_sf2_voice_block(&v, RATE);
        double hz = 8.175798915643707 * std::exp2(std::floor(c.fc) / 1200.0);
        EXPECT_NEAR(v.run.filter.fc, hz, 1e-6 * hz);
    }
}
