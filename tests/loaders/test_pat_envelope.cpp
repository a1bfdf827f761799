/*
 * Kvorane tests - Gravis patches played as their sample headers mean them:
 * the six-stage envelope (its times and levels computed from the rate and
 * offset bytes), tremolo and vibrato, pan, the sample brought to full
 * scale, scale tuning, the track's own attack and sustain, and hostile
 * envelope bytes.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "loaders_test.h"
#include "base/base.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "engine/engine.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

struct PatEnvelope : testing::Test {
    std::string dir;
    ss_ins ins;
    void SetUp() override
    {
        libpath_reset();
        ss_input_reset();
        kvor_mem_reset();
        ss_engine_reset();
        ss_gen_init();
        ss_ins_init(&ins);
        dir = make_temp_dir();
    }
    void TearDown() override
    {
        ss_ins_free(&ins);
        ss_engine_reset();
        libpath_reset();
    }
    void load(const pat_sample &s)
    {
        std::string p = write_temp_file(dir, "t.pat", make_pat_bytes({s}));
        ASSERT_EQ(ss_load_pat_file(&ins, p.c_str()), 0);
        ASSERT_EQ(ins.n_layers, 1);
    }
    /* n frames of the instrument: the left and right channels */
    void render(int n, std::vector<double> &l, std::vector<double> &r)
    {
        for (int k = 0; k < n; k++) {
            sample_t frame[16] = {0};
            ss_ins_frame(&ins, frame);
            l.push_back(frame[0]);
            r.push_back(frame[1]);
        }
    }
};

/* A looping sample of constant value: what the voice adds is its gain. */
pat_sample constant_sample(int value = 16384)
{
    pat_sample s;
    s.data.assign(2000, value);
    s.loop_start = 200;
    s.loop_end = 3800;
    s.mode = PAT_16BIT | PAT_LOOP;
    return s;
}

/* A looping sine of period frames, its root at 44100 / period Hz. */
pat_sample sine_sample(int period)
{
    pat_sample s;
    for (int k = 0; k < 100 * period; k++)
        s.data.push_back((int)lround(16000.0 * sin(2 * M_PI * k / period)));
    s.loop_start = 0;
    s.loop_end = 2 * (100 * period - 1);
    s.root_freq = lround(44100.0 / period * 1000.0);
    s.mode = PAT_16BIT | PAT_LOOP;
    return s;
}

/* The rate byte as levels (full 1.0) per second: the step m << 3 (3 - r)
   of 2^9 on a scale whose full level is 2^30, 44100 times a second. */
double rate_per_s(int byte)
{
    int m = byte & 63, r = byte >> 6;
    return (double)(m << (3 * (3 - r))) * 512.0 * 44100.0 / 1073741824.0;
}

/* The amplitude of a level in the stages after the attack: 36 dB on a
   scale of 1023 steps. */
double exp_amplitude(double level)
{
    return pow(2.0, (level * 1024.0 / 1023.0 - 1.0) * 6.0);
}

int first_at_or_above(const std::vector<double> &x, double v)
{
    for (size_t k = 0; k < x.size(); k++)
        if (x[k] >= v)
            return (int)k;
    return -1;
}

TEST_F(PatEnvelope, TheEnvelopeFollowsItsRatesAndOffsets)
{
    struct tc {
        const char *name;
        std::vector<int> rates, offsets;
    };
    const tc cases[] = {
        {"slow attack to 192, held, slow release", {0x41, 63, 63, 0x88, 63, 63}, {192, 192, 192, 0, 0, 0}},
        {"quick attack, decay to 128 held there", {0x3f, 0x48, 0x48, 0x50, 63, 63}, {240, 128, 128, 0, 0, 0}},
        {"attack to full, release in two stages", {0x50, 63, 63, 0x90, 0x48, 63}, {255, 255, 255, 128, 0, 0}},
    };
    const double fs = settings.ss_frequency;
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        pat_sample s = constant_sample();
        s.env_rates = c.rates;
        s.env_offsets = c.offsets;
        load(s);
        ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 1);
        std::vector<double> l, r;
        render((int)(2.0 * fs), l, r);

        /* the attack climbs straight to its offset at its rate: the peak,
           within one control step (a millisecond) of its time and level */
        double top = c.offsets[0] / 256.0;
        double attack_s = top / rate_per_s(c.rates[0]);
        size_t peak = 0;
        for (size_t k = 0; k < l.size(); k++)
            if (l[k] > l[peak])
                peak = k;
        EXPECT_NEAR(peak / fs, attack_s, 0.002);
        EXPECT_NEAR(l[peak], top, rate_per_s(c.rates[0]) * 0.001 + 1e-9);

        /* the held note waits at the sustain offset, on the exponential scale */
        double held = exp_amplitude(c.offsets[2] / 256.0);
        EXPECT_NEAR(l.back(), held, 1e-6);
        EXPECT_EQ(l.back(), r.back());

        /* the release: every release stage at its rate (none faster than 20 ms) */
        double level = c.offsets[2] / 256.0, release_s = 0.0;
        for (int st = 3; st < 6 && level > 0.0; st++) {
            double to = c.offsets[st] / 256.0;
            if (to == level)
                continue;
            release_s += std::max(fabs(to - level) / rate_per_s(c.rates[st]), 0.020);
            level = to;
        }
        int frames = release_frames(&ins, 1, (int)(20 * fs));
        EXPECT_NEAR(frames / fs, release_s, 0.003 + 0.01 * release_s);
        TearDown();
    }
}

TEST_F(PatEnvelope, TremoloAndVibratoHaveTheirDepthAndRate)
{
    const double fs = settings.ss_frequency;
    /* tremolo: rate 76 is 2 Hz, depth 102 swings the amplitude by 102/1024 */
    pat_sample s = constant_sample();
    s.tremolo = {0, 76, 102};
    load(s);
    ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 1);
    std::vector<double> l, r;
    render((int)(2.0 * fs), l, r);
    double lo = 2.0, hi = -2.0;
    int ups = 0;
    for (size_t k = 1; k < l.size(); k++) {
        lo = std::min(lo, l[k]);
        hi = std::max(hi, l[k]);
        if (l[k - 1] < 1.0 && l[k] >= 1.0)
            ups++;
    }
    EXPECT_NEAR(hi, 1.0 + 102 / 1024.0, 0.002);
    EXPECT_NEAR(lo, 1.0 - 102 / 1024.0, 0.002);
    EXPECT_NEAR(ups, 4, 1); /* 2 Hz for 2 s */
    TearDown();

    /* vibrato: rate 114 is 3 Hz, depth 64 is 100 cents either way */
    SetUp();
    pat_sample v = sine_sample(100);
    v.vibrato = {0, 114, 64};
    load(v);
    ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 1);
    l.clear();
    r.clear();
    render((int)(2.0 * fs), l, r);
    std::vector<double> zc;
    for (size_t k = 1; k < l.size(); k++)
        if (l[k - 1] < 0.0 && l[k] >= 0.0)
            zc.push_back((double)(k - 1) + -l[k - 1] / (l[k] - l[k - 1]));
    ASSERT_GT(zc.size(), 100u);
    /* the played note over the root: the pitch of every period, in cents */
    double note = ss_note_frequency(60);
    double cmin = 1e9, cmax = -1e9;
    int swings = 0;
    double prev = 0.0;
    /* the pitch over eight periods at a time (a 30th of the vibrato's) */
    for (size_t k = 8; k < zc.size(); k++) {
        double hz = 8.0 * fs / (zc[k] - zc[k - 8]);
        double cents = 1200.0 * log2(hz / note);
        cmin = std::min(cmin, cents);
        cmax = std::max(cmax, cents);
        if (k > 8 && prev < 0.0 && cents >= 0.0)
            swings++;
        prev = cents;
    }
    EXPECT_NEAR(cmax, 100.0, 6.0);
    EXPECT_NEAR(cmin, -100.0, 6.0);
    EXPECT_NEAR(swings, 6, 1); /* 3 Hz for 2 s */
}

TEST_F(PatEnvelope, PanAndVolumeOfThePatch)
{
    struct tc {
        const char *name;
        int balance;
        int value; /* the sample's constant value */
        double left, right;
    };
    /* the sample brought to full scale whatever its own peak; the sine
       law, the centre as it was */
    const tc cases[] = {
        {"centre, half-scale sample", 7, 16384, 1.0, 1.0},
        {"centre (8), quarter-scale sample", 8, 8192, 1.0, 1.0},
        {"hard left", 0, 16384, M_SQRT2, 0.0},
        {"hard right", 15, 16384, 0.0, M_SQRT2},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        pat_sample s = constant_sample(c.value);
        s.balance = c.balance;
        load(s);
        ASSERT_EQ(ss_ins_note_on(&ins, 60, 0.5, 1), 1);
        std::vector<double> l, r;
        render(2000, l, r);
        EXPECT_NEAR(l.back(), 0.5 * c.left, 1e-9);
        EXPECT_NEAR(r.back(), 0.5 * c.right, 1e-9);
        TearDown();
    }
}

TEST_F(PatEnvelope, ScaleTuning)
{
    struct tc {
        int factor, key;
        double semitones; /* over the note at the scale frequency, 60 */
    };
    const tc cases[] = {{1024, 72, 12.0}, {512, 72, 6.0}, {2048, 61, 2.0}, {0, 84, 0.0}};
    for (const tc &c : cases) {
        SCOPED_TRACE(c.factor);
        SetUp();
        pat_sample s = constant_sample();
        s.scale_factor = c.factor;
        load(s);
        ASSERT_EQ(ss_ins_note_on(&ins, c.key, 1.0, 1), 1);
        double expected = ss_note_frequency(60) * pow(2.0, c.semitones / 12.0) / 261.626;
        EXPECT_NEAR(ins.gens->inc, expected, 1e-9);
        TearDown();
    }
}

/* The track's own attack and sustain stand for the patch's; a one-shot
   sample without an envelope rings to its end after the note-off. */
TEST_F(PatEnvelope, TheTracksAttackAndSustainAndOneShots)
{
    const double fs = settings.ss_frequency;
    pat_sample s = constant_sample();
    s.env_rates = {0x41, 63, 63, 0x88, 63, 63};
    s.env_offsets = {192, 192, 192, 0, 0, 0};
    load(s);
    ss_ins_set_attack(&ins, 10.0);
    ss_ins_set_sustain(&ins, 100.0);
    ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 1);
    std::vector<double> l, r;
    render((int)(0.1 * fs), l, r);
    /* 10 ms of attack straight to the held level (the patch's attack left out) */
    EXPECT_NEAR(first_at_or_above(l, 0.999 * exp_amplitude(192 / 256.0)) / fs, 0.010, 0.002);
    EXPECT_NEAR(release_frames(&ins, 1, (int)(10 * fs)), 0.1 * fs, 2);
    TearDown();

    SetUp();
    pat_sample o;
    o.data.assign(10000, 16384);
    o.loop_end = 20000;
    load(o);
    ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 1);
    l.clear();
    r.clear();
    render(100, l, r);
    /* the sample's frames to its end (one-shot waves end at their loop end) */
    EXPECT_NEAR(release_frames(&ins, 1, (int)(10 * fs)), 10000 - 100, 2);
}

TEST_F(PatEnvelope, HostileEnvelopesEndWithoutNaN)
{
    struct tc {
        const char *name;
        std::vector<int> rates, offsets;
        int mode;
        std::vector<int> lfo;
    };
    const tc cases[] = {
        {"rates 0", {0, 0, 0, 0, 0, 0}, {255, 0, 255, 0, 255, 0}, PAT_16BIT | PAT_LOOP, {0, 0, 0}},
        {"offsets 255", {1, 1, 1, 1, 1, 1}, {255, 255, 255, 255, 255, 255}, PAT_16BIT | PAT_LOOP, {0, 0, 0}},
        {"every mode bit", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0, 0, 0}, 0xff, {255, 255, 255}},
        {"release up and down", {0x3f, 0x3f, 0x3f, 0x01, 0x01, 0x01}, {10, 10, 10, 255, 0, 99}, PAT_16BIT | PAT_LOOP, {255, 1, 255}},
    };
    const double fs = settings.ss_frequency;
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        pat_sample s = constant_sample();
        s.env_rates = c.rates;
        s.env_offsets = c.offsets;
        s.mode = c.mode;
        s.tremolo = c.lfo;
        s.vibrato = c.lfo;
        s.scale_factor = 65535;
        load(s);
        ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 1);
        std::vector<double> l, r;
        render((int)(0.5 * fs), l, r);
        ss_ins_note_off(&ins, 1);
        /* the slowest rate takes 47 s from full to nothing: three release stages end in 150 s */
        int limit = (int)(150 * fs), k = 0;
        bool finite = true;
        while (ins.gens != nullptr && k < limit) {
            sample_t frame[16] = {0};
            ss_ins_frame(&ins, frame);
            finite = finite && std::isfinite(frame[0]) && std::isfinite(frame[1]);
            k++;
        }
        for (double x : l)
            finite = finite && std::isfinite(x);
        EXPECT_TRUE(finite);
        EXPECT_LT(k, limit);
        TearDown();
    }
}

} // namespace
