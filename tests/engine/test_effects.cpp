/*
 * Effects: impulse responses of the delay lines and the reverb, the fader
 * ramp, the oscillator and the three wobbles, the wave shapers, the
 * flanger's bounded read, chains in order, and lines too short to exist.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "capture.h"
#include "base/base.h"
#include "engine/kernel.h"
#include "engine/engine.h"

namespace {

class EffTest : public ::testing::Test {
protected:
    ss_eff *chain = nullptr;

    void SetUp() override
    {
        settings_reset();
        ss_engine_reset();
    }
    void TearDown() override
    {
        ss_eff_off(&chain);
        settings_reset();
        ss_engine_reset();
    }

    /* The chain's output for the input, one sample per frame. */
    std::vector<sample_t> run(const std::vector<sample_t> &in)
    {
        std::vector<sample_t> out;
        for (sample_t x : in)
            out.push_back(ss_eff_process(chain, x));
        return out;
    }
};

std::vector<sample_t> impulse(size_t n, sample_t v = 1.0)
{
    std::vector<sample_t> in(n, 0.0);
    in[0] = v;
    return in;
}

int chain_length(const ss_eff *e)
{
    int n = 0;
    for (; e != nullptr; e = e->next)
        n++;
    return n;
}

/* Every output but the listed frames is 0.0, and those hold their values. */
void expect_sparse(const std::vector<sample_t> &out, const std::vector<std::pair<size_t, double>> &peaks)
{
    size_t p = 0;
    for (size_t k = 0; k < out.size(); k++) {
        if (p < peaks.size() && peaks[p].first == k) {
            EXPECT_DOUBLE_EQ(out[k], peaks[p].second) << "frame " << k;
            p++;
        }
        else {
            ASSERT_EQ(out[k], 0.0) << "frame " << k;
        }
    }
    EXPECT_EQ(p, peaks.size());
}

} // namespace

TEST_F(EffTest, EmptyChainPassesItsInput)
{
    for (sample_t x : {0.0, 1.0, -0.75, 1e9})
        EXPECT_EQ(ss_eff_process(nullptr, x), x);
    ss_eff_off(&chain);
    EXPECT_EQ(chain, nullptr);
}

TEST_F(EffTest, BufferLengths)
{
    struct {
        const char *name;
        int rate;
        double ms;
        double frames;
    } cases[] = {
        {"1 ms", 44100, 1.0, 44},
        {"100 ms", 44100, 100.0, 4410},
        {"truncated", 44100, 1.5, 66},
        {"one frame", 44100, 1000.0 / 44100 + 1e-9, 1},
        {"48 kHz", 48000, 10.0, 480},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.ss_frequency = c.rate;
        ss_eff *e = ss_eff_delay(&chain, c.ms);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->line.buf, nullptr);
        EXPECT_EQ(e->line.size, c.frames);
        for (int k = 0; k < (int)c.frames; k++)
            ASSERT_EQ(e->line.buf[k], 0.0);
        EXPECT_EQ(e->line.pos, 0);
        ss_eff_off(&chain);
    }
}

TEST_F(EffTest, DelayShiftsByItsLength)
{
    ss_eff_delay(&chain, 1.0); /* 44 frames */
    std::vector<sample_t> in;
    for (int k = 0; k < 200; k++)
        in.push_back(sin(k * 0.3) + k / 100.0);
    std::vector<sample_t> out = run(in);
    for (int k = 0; k < 44; k++)
        ASSERT_EQ(out[k], 0.0) << k;
    for (int k = 44; k < 200; k++)
        ASSERT_EQ(out[k], in[k - 44]) << k;
}

TEST_F(EffTest, ImpulseResponses)
{
    struct {
        const char *name;
        ss_eff *(*make)(ss_eff **);
        size_t frames;
        std::vector<std::pair<size_t, double>> peaks;
    } cases[] = {
        {"echo 100 ms 0.5", [](ss_eff **c) { return ss_eff_echo(c, 100.0, 0.5); }, 20000, {{0, 1.0}, {4410, 0.5}}},
        {"comb 100 ms 0.5", [](ss_eff **c) { return ss_eff_comb(c, 100.0, 0.5); }, 20000, {{0, 1.0}, {4410, 1.0}, {8820, 0.5}, {13230, 0.25}, {17640, 0.125}}},
        {"allpass 100 ms 0.5", [](ss_eff **c) { return ss_eff_allpass(c, 100.0, 0.5); }, 14000, {{0, -0.5}, {4410, 0.75}, {8820, 0.375}, {13230, 0.1875}}},
        {"delay 100 ms", [](ss_eff **c) { return ss_eff_delay(c, 100.0); }, 10000, {{4410, 1.0}}},
        {"echo of gain 0", [](ss_eff **c) { return ss_eff_echo(c, 10.0, 0.0); }, 2000, {{0, 1.0}}},
        {"comb of gain -1 rings on", [](ss_eff **c) { return ss_eff_comb(c, 1.0, -1.0); }, 200, {{0, 1.0}, {44, 1.0}, {88, -1.0}, {132, 1.0}, {176, -1.0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.make(&chain), nullptr);
        expect_sparse(run(impulse(c.frames)), c.peaks);
        ss_eff_off(&chain);
    }
}

TEST_F(EffTest, CursorWrapsAndTheLineKeepsItsContents)
{
    ss_eff *e = ss_eff_echo(&chain, 1.0, 0.5); /* 44 frames */
    std::vector<sample_t> in(200, 0.0);
    in[10] = 1.0;
    in[60] = -1.0;
    std::vector<sample_t> out = run(in);
    expect_sparse(out, {{10, 1.0}, {54, 0.5}, {60, -1.0}, {104, -0.5}});
    EXPECT_EQ(e->line.pos, 200 % 44);
}

TEST_F(EffTest, Reverb)
{
    ss_eff *first = ss_eff_reverb(&chain);
    ASSERT_EQ(first, chain);
    ASSERT_EQ(chain_length(chain), 3);
    const double sizes[] = {882, 1587, 1719};
    int n = 0;
    for (ss_eff *e = chain; e; e = e->next, n++) {
        SCOPED_TRACE(n);
        ASSERT_NE(e->line.buf, nullptr);
        EXPECT_EQ(e->line.size, sizes[n]);
        EXPECT_EQ(e->gain, 0.9);
    }
    /* Three allpass filters in series: the direct sound is (-0.9)^3 and the
       first reflection of each line comes at its own length. */
    std::vector<sample_t> out = run(impulse(900));
    EXPECT_NEAR(out[0], -0.729, 1e-15);
    /* After 882 frames the first line gives 1 - 0.81 = 0.19, through the two
       others' direct paths: 0.19 x 0.81. */
    EXPECT_NEAR(out[882], 0.19 * 0.81, 1e-15);
    for (int k = 1; k < 882; k++)
        ASSERT_EQ(out[k], 0.0) << k;
}

TEST_F(EffTest, ReverbAppendsToAChain)
{
    ss_eff_distort(&chain, 0.1);
    ss_eff *first = ss_eff_reverb(&chain);
    EXPECT_EQ(chain_length(chain), 4);
    EXPECT_EQ(chain->next, first);
}

TEST_F(EffTest, Fader)
{
    ss_eff *e = ss_eff_fader(&chain, 1000.0, 0.0, 1.0);
    EXPECT_EQ(e->line.buf, nullptr); /* it only counts frames */
    EXPECT_EQ(e->line.size, 44100);
    EXPECT_DOUBLE_EQ(e->igain, 1.0 / 44100);
    for (int k = 0; k < 44100; k++) {
        sample_t s = ss_eff_process(chain, 1.0);
        ASSERT_NEAR(s, k / 44100.0, 1e-9) << k;
    }
    EXPECT_EQ(e->igain, 0.0);
    for (int k = 0; k < 50000; k++)
        ASSERT_NEAR(ss_eff_process(chain, 1.0), 1.0, 1e-9) << k;
}

TEST_F(EffTest, LongLinesAreBounded)
{
    /* a delay line of a day is held to a minute of samples; a fader of an
       hour only counts frames and takes no sample memory */
    capture_err_start();
    ss_eff *echo = ss_eff_echo(&chain, 86400000.0, 0.5);
    std::string msg = capture_err_stop();
    ASSERT_NE(echo->line.buf, nullptr);
    EXPECT_EQ(echo->line.size, 60 * 44100);
    EXPECT_EQ(msg, "Effect of 86400000 ms shortened to 60 seconds\n");

    ss_eff *fader = ss_eff_fader(&chain, 3600000.0, 0.0, 1.0);
    EXPECT_EQ(fader->line.size, 3600 * 44100);
    EXPECT_EQ(fader->line.buf, nullptr);
    EXPECT_DOUBLE_EQ(fader->igain, 1.0 / (3600.0 * 44100));
    /* the echo passes the first sample, the fader starts at 0 */
    EXPECT_EQ(ss_eff_process(chain, 1.0), 0.0);
    EXPECT_NEAR(ss_eff_process(chain, 1.0), 1.0 / (3600.0 * 44100), 1e-15);
}

TEST_F(EffTest, FaderDown)
{
    ss_eff_fader(&chain, 10.0, 1.0, 0.5); /* 441 frames */
    std::vector<sample_t> out = run(std::vector<sample_t>(1000, 0.5));
    EXPECT_EQ(out[0], 0.5);
    EXPECT_NEAR(out[220], 0.5 * (1.0 - 0.5 * 220 / 441), 1e-12);
    EXPECT_NEAR(out[440], 0.5 * (1.0 - 0.5 * 440 / 441), 1e-12);
    EXPECT_NEAR(out[441], 0.25, 1e-12);
    EXPECT_NEAR(out[999], 0.25, 1e-12);
}

TEST_F(EffTest, WaveShapers)
{
    struct {
        const char *name;
        ss_eff *(*make)(ss_eff **, sample_t);
        sample_t gain;
        sample_t in;
        sample_t out;
    } cases[] = {
        {"foldback above", ss_eff_foldback, 0.5, 0.7, 0.3},
        {"foldback below", ss_eff_foldback, 0.5, -0.7, -0.3},
        {"foldback inside", ss_eff_foldback, 0.5, 0.4, 0.4},
        {"foldback at the threshold", ss_eff_foldback, 0.5, 0.5, 0.5},
        {"foldback far above reflects once", ss_eff_foldback, 0.5, 2.0, -1.0},
        {"distort", ss_eff_distort, 0.5, 0.5, 0.4375},
        {"distort of gain 0", ss_eff_distort, 0.0, 0.3, 0.3},
        {"distort negative", ss_eff_distort, 0.5, -0.5, -0.4375},
        {"overdrive half", ss_eff_overdrive, 1.0, 0.5, 0.6},
        {"overdrive full", ss_eff_overdrive, 1.0, 1.0, 1.0},
        {"overdrive negative", ss_eff_overdrive, 1.0, -0.5, -0.6},
        {"overdrive silence", ss_eff_overdrive, 1.0, 0.0, 0.0},
        {"atan", ss_eff_atan, 1.0, 0.5, 0.4636476090008061},
        {"atan of gain 2", ss_eff_atan, 2.0, 0.5, 0.39269908169872414},
        {"atan of gain 0 passes", ss_eff_atan, 0.0, 0.5, 0.5},
        {"atan of gain 0 passes negatives", ss_eff_atan, 0.0, -0.25, -0.25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_eff *e = c.make(&chain, c.gain);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->line.size, 0);
        EXPECT_EQ(e->gain, c.gain);
        EXPECT_DOUBLE_EQ(ss_eff_process(chain, c.in), c.out);
        EXPECT_DOUBLE_EQ(ss_eff_process(chain, c.in), c.out) << "no state";
        ss_eff_off(&chain);
    }
}

TEST_F(EffTest, Oscillator)
{
    ss_eff *e = ss_eff_add(&chain, 0.0, 0.0, nullptr);
    ASSERT_NE(e, nullptr);
    ss_eff_set_lfo(e, 5.0, 0.25, 2.0);
    EXPECT_DOUBLE_EQ(e->lfo, 1.57);
    EXPECT_DOUBLE_EQ(e->lfo_inc, 31.4 / 44100);
    EXPECT_DOUBLE_EQ(e->lfo_depth, 88.2);
    EXPECT_EQ(ss_eff_lfo(e), sin(1.57)) << "the first value is the start phase";
    EXPECT_EQ(ss_eff_lfo(e), sin(1.57 + e->lfo_inc));
}

TEST_F(EffTest, Wobbles)
{
    const double inc = 441.0 * 6.28 / 44100; /* 441 Hz: 0.0628 rad per frame */
    struct {
        const char *name;
        int kind; /* 0 wobble, 1 square, 2 half */
        double phase;
        sample_t gain;
    } cases[] = {
        {"wobble full", 0, 0.0, 1.0},
        {"wobble none", 0, 0.1, 0.0},
        {"wobble half", 0, 0.3, 0.5},
        {"square from 0", 1, 0.0, 0.0},
        {"square from a quarter", 1, 0.25, 0.0},
        {"half from 0", 2, 0.0, 0.0},
        {"half from a half", 2, 0.5, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_eff *e = c.kind == 0   ? ss_eff_wobble(&chain, 441.0, c.phase, c.gain)
                    : c.kind == 1 ? ss_eff_square_wobble(&chain, 441.0, c.phase)
                                  : ss_eff_half_wobble(&chain, 441.0, c.phase);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->line.size, 0);
        EXPECT_EQ(e->lfo_depth, 0.0);
        double lfo = c.phase * 6.28;
        for (int k = 0; k < 300; k++) {
            double o = sin(lfo);
            sample_t x = 0.8;
            sample_t want = c.kind == 0   ? fabs(o) * x * c.gain + (1.0 - c.gain) * x
                            : c.kind == 1 ? (o > 0.0 ? x : 0.0)
                                          : (o > 0.0 ? o * x : 0.0);
            ASSERT_NEAR(ss_eff_process(chain, x), want, 1e-12) << k;
            lfo += inc;
        }
        ss_eff_off(&chain);
    }
    /* Phase 0: the first oscillator value is sin(0) = 0, which is not above 0. */
    ss_eff_square_wobble(&chain, 5.0, 0.0);
    EXPECT_EQ(ss_eff_process(chain, 1.0), 0.0);
    EXPECT_EQ(ss_eff_process(chain, 1.0), 1.0);
}

TEST_F(EffTest, FlangerReadsBehindTheCursor)
{
    settings.ss_interpolation = 1;
    /* 10 ms line (441 frames), 1 ms depth (44.1 frames), oscillator still
       at phase 0: the read sits 44.1 frames behind the cursor. */
    ss_eff *e = ss_eff_flanger(&chain, 10.0, 1.0, 1.0, 0.0, 0.0);
    ASSERT_NE(e->line.buf, nullptr);
    EXPECT_EQ(e->line.size, 441);
    EXPECT_DOUBLE_EQ(e->lfo_depth, 44.1);
    std::vector<sample_t> in(400, 0.0);
    in[100] = 1.0;
    std::vector<sample_t> out = run(in);
    EXPECT_EQ(out[100], 1.0);
    EXPECT_NEAR(out[144], 0.9, 1e-12);
    EXPECT_NEAR(out[145], 0.1, 1e-12);
    for (int k = 101; k < 400; k++) {
        if (k != 144 && k != 145) {
            ASSERT_EQ(out[k], 0.0) << k;
        }
    }
}

TEST_F(EffTest, FlangerSwingsWithItsOscillator)
{
    settings.ss_interpolation = 0;
    /* Phase a quarter: the read starts 2 x depth (up to rounding) behind. */
    ss_eff *e = ss_eff_flanger(&chain, 10.0, 0.5, 1.0, 0.0, 0.25);
    std::vector<sample_t> in(300, 0.0);
    in[50] = 1.0;
    std::vector<sample_t> out = run(in);
    double c = 50 + 44.1 + 44.1 * sin(1.57); /* the frame at which the read reaches 50 */
    size_t at = (size_t)ceil(c);
    EXPECT_EQ(out[at], 0.5);
    EXPECT_EQ(out[at - 1], 0.0);
    EXPECT_EQ(out[at + 1], 0.0);
    EXPECT_DOUBLE_EQ(e->lfo_inc, 0.0);
}

TEST_F(EffTest, FlangerDepthIsHeldInsideItsLine)
{
    struct {
        const char *name;
        double size, depth;
        double lfo_depth;
    } cases[] = {
        {"depth beyond the line", 1.0, 10.0, 22.0},
        {"depth just over half", 2.0, 1.0, 44.0},
        {"depth inside", 10.0, 1.0, 44.1},
        {"negative depth", 10.0, -1.0, 0.0},
        {"huge depth", 1.0, 1e300, 22.0},
        {"line of one frame", 0.03, 1.0, 0.5},
        {"line of two frames", 0.05, 1.0, 1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_eff *e = ss_eff_flanger(&chain, c.size, 1.0, c.depth, 3.0, 0.1);
        ASSERT_NE(e->line.buf, nullptr);
        EXPECT_DOUBLE_EQ(e->lfo_depth, c.lfo_depth);
        /* A long run through the line in every mode stays inside it (the
           sanitizer build would catch a read outside). */
        for (int mode = 0; mode <= 3; mode++) {
            settings.ss_interpolation = mode;
            for (int k = 0; k < 3000; k++)
                ss_eff_process(chain, sin(k * 0.01));
        }
        ss_eff_off(&chain);
    }

    /* With the depth held to 22 frames and the oscillator at 0, an impulse
       comes back 22 frames later (unheld, the read would fall outside). */
    settings.ss_interpolation = 0;
    ss_eff_flanger(&chain, 1.0, 1.0, 10.0, 0.0, 0.0);
    expect_sparse(run(impulse(100)), {{0, 1.0}, {22, 1.0}});
}

TEST_F(EffTest, LinesShorterThanAFramePassTheirInput)
{
    struct {
        const char *name;
        ss_eff *(*make)(ss_eff **, double);
    } kinds[] = {
        {"delay", [](ss_eff **c, double ms) { return ss_eff_delay(c, ms); }},
        {"echo", [](ss_eff **c, double ms) { return ss_eff_echo(c, ms, 0.5); }},
        {"comb", [](ss_eff **c, double ms) { return ss_eff_comb(c, ms, 0.5); }},
        {"allpass", [](ss_eff **c, double ms) { return ss_eff_allpass(c, ms, 0.5); }},
        {"flanger", [](ss_eff **c, double ms) { return ss_eff_flanger(c, ms, 0.5, 1.0, 2.0, 0.3); }},
        {"fader", [](ss_eff **c, double ms) { return ss_eff_fader(c, ms, 0.0, 1.0); }},
    };
    const double lengths[] = {0.0, 0.01, 1000.0 / 44100 * 0.999, -5.0, -1e300};
    std::vector<sample_t> in;
    for (int k = 0; k < 50; k++)
        in.push_back(cos(k * 0.7));
    for (const auto &kind : kinds) {
        for (double ms : lengths) {
            SCOPED_TRACE(std::string(kind.name) + " of " + std::to_string(ms) + " ms");
            ss_eff *e = kind.make(&chain, ms);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->line.buf, nullptr);
            EXPECT_EQ(e->line.size, 0);
            EXPECT_EQ(run(in), in);
            EXPECT_EQ(e->line.pos, 0);
            ss_eff_off(&chain);
        }
    }
}

TEST_F(EffTest, ChainsRunInTheOrderTheyWereBuilt)
{
    ss_eff_distort(&chain, 0.5);
    ss_eff_echo(&chain, 100.0, 0.5);
    std::vector<sample_t> a = run(impulse(4411, 0.5));
    EXPECT_DOUBLE_EQ(a[0], 0.4375);
    EXPECT_DOUBLE_EQ(a[4410], 0.4375 * 0.5);
    ss_eff_off(&chain);

    ss_eff_echo(&chain, 100.0, 0.5);
    ss_eff_distort(&chain, 0.5);
    std::vector<sample_t> b = run(impulse(4411, 0.5));
    EXPECT_DOUBLE_EQ(b[0], 0.4375);
    EXPECT_DOUBLE_EQ(b[4410], 0.2421875);
}

/* A delay line's samples are charged to the song's memory while the
   effect lives and given back when its chain is cleared; a fader's frame
   counter and effects without a line hold no samples. */
TEST_F(EffTest, DelayLinesAreChargedToTheSongsMemory)
{
    struct {
        const char *name;
        ss_eff *(*make)(ss_eff **);
        size_t frames; /* of sample memory */
    } cases[] = {
        {"echo 100 ms", [](ss_eff **c) { return ss_eff_echo(c, 100.0, 0.5); }, 4410},
        {"reverb", [](ss_eff **c) { return ss_eff_reverb(c); }, 882 + 1587 + 1719},
        {"flanger 5 ms", [](ss_eff **c) { return ss_eff_flanger(c, 5.0, 0.5, 1.0, 2.0, 0.0); }, 220},
        {"fader 1000 ms", [](ss_eff **c) { return ss_eff_fader(c, 1000.0, 0.0, 1.0); }, 0},
        {"echo shorter than a frame", [](ss_eff **c) { return ss_eff_echo(c, 0.01, 0.5); }, 0},
        {"distort", [](ss_eff **c) { return ss_eff_distort(c, 0.5); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kvor_mem_reset();
        kvor_mem_used = 1000; /* what the song holds already */
        c.make(&chain);
        EXPECT_EQ(kvor_mem_used, 1000 + c.frames * sizeof(sample_t));
        ss_eff_off(&chain);
        EXPECT_EQ(kvor_mem_used, 1000u);
    }
    kvor_mem_reset();
}

/* Delay lines that pass the song's memory bound end the run with the
   out-of-memory status and say why; a line that just fits is made. */
TEST_F(EffTest, DelayLinesPassingTheMemoryBoundEndTheRun)
{
    EXPECT_EXIT(
        {
            kvor_mem_limit = 2 * 4410 * sizeof(sample_t);
            ss_eff_echo(&chain, 100.0, 0.5);
            ss_eff_echo(&chain, 100.0, 0.5);
            ss_eff_echo(&chain, 0.5, 0.5); /* 22 frames more */
            exit(0);
        },
        testing::ExitedWithCode(KVOR_EXIT_MEMORY), "needs more memory than its bound of 0 MB \\(delay lines of effects\\)");

    kvor_mem_limit = 2 * 4410 * sizeof(sample_t);
    ss_eff_echo(&chain, 100.0, 0.5);
    ASSERT_NE(ss_eff_echo(&chain, 100.0, 0.5), nullptr);
    EXPECT_EQ(kvor_mem_used, kvor_mem_limit);
    ss_eff_off(&chain);
    kvor_mem_reset();
}

/* Delay lines the system cannot give (here a process held to 64 MB more
   than it has mapped, far below the song's bound) end the run with the
   out-of-memory message and status, never with a crash or a silent line. */
TEST_F(EffTest, DelayLinesBeyondTheAddressSpaceAreOutOfMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#else
    EXPECT_EXIT(
        {
            unsigned long pages = 0;
            FILE *f = fopen("/proc/self/statm", "r");
            if (f == nullptr || fscanf(f, "%lu", &pages) != 1)
                exit(100);
            fclose(f);
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + ((rlim_t)64 << 20);
            if (setrlimit(RLIMIT_AS, &lim) != 0)
                exit(101);
            for (int n = 0; n < 100; n++)
                ss_eff_echo(&chain, 60000.0, 0.5); /* 21 MB each */
            exit(0);
        },
        testing::ExitedWithCode(KVOR_EXIT_MEMORY), "kvor: out of memory \\(delay line\\)");
#endif
}

TEST_F(EffTest, OffEmptiesTheChain)
{
    ss_eff_echo(&chain, 100.0, 0.5);
    ss_eff_reverb(&chain);
    ss_eff_wobble(&chain, 2.0, 0.0, 0.5);
    EXPECT_EQ(chain_length(chain), 5);
    ss_eff_off(&chain);
    EXPECT_EQ(chain, nullptr);
    ss_eff_off(&chain);
    EXPECT_EQ(chain, nullptr);
    /* A new chain starts from silence. */
    ss_eff_echo(&chain, 1.0, 1.0);
    expect_sparse(run(impulse(50)), {{0, 1.0}, {44, 1.0}});
}
