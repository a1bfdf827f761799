/*
 * Waves: note frequencies, allocation, the six interpolated reads, reads
 * outside a wave held whole, paging from a PCM file, tempo and pitch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "base/base.h"
#include "engine/engine.h"
#include "engine/kernel.h"

namespace {

struct wave_deleter {
    void operator()(ss_wave *w) const { ss_free_wave(w); }
};
typedef std::unique_ptr<ss_wave, wave_deleter> wave_ptr;

/* A wave held whole with these channels (all of one length). */
wave_ptr whole_wave(const std::vector<std::vector<double>> &channels, int s_rate = 44100)
{
    int size = channels.empty() ? 0 : (int)channels[0].size();
    ss_wave *w = ss_alloc_wave(size, (int)channels.size(), s_rate, -1);
    ss_prepare_wave(w);
    for (size_t c = 0; c < channels.size(); c++)
        for (int k = 0; k < size; k++)
            w->wave[c][k] = channels[c][k];
    return wave_ptr(w);
}

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings_reset();
        ss_engine_reset();
        settings.verbose = 1;
    }
    void TearDown() override
    {
        ss_engine_reset();
        settings_reset();
    }
};

/* What stderr received while fn ran. */
template <typename F>
std::string capture_stderr(F fn)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/stderr.txt";
    fflush(stderr);
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return read_text_file(path);
}

} // namespace

TEST_F(CoreTest, NoteFrequencies)
{
    struct {
        const char *name;
        int note;
        double hz;
    } cases[] = {
        {"note 0", 0, 8.175798915643707},
        {"middle C", 60, 261.6255653005986},
        {"middle A", 69, 440.0},
        {"A below", 57, 220.0},
        {"note 127", 127, 12543.853951415984},
        {"below the table", -1, 0.0},
        {"above the table", 128, 0.0},
        {"far outside", -100000, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(ss_note_frequency(c.note), c.hz);
    }
    EXPECT_EQ(ss_note_frequency(69), 440.0);
    EXPECT_EQ(ss_note_frequency(57), 220.0);
}

TEST_F(CoreTest, NoteTableIsFilledOnceAndResetClearsIt)
{
    settings.ss_middle_A_freq = 432.0;
    EXPECT_EQ(ss_note_frequency(69), 432.0);
    settings.ss_middle_A_freq = 440.0;
    EXPECT_EQ(ss_note_frequency(69), 432.0) << "the table is filled once per run";

    ss_engine_reset();
    EXPECT_EQ(ss_note_frequency(69), 440.0);
}

TEST_F(CoreTest, OutsideNotesLeaveTheTableAlone)
{
    settings.ss_middle_A_freq = 432.0;
    EXPECT_EQ(ss_note_frequency(200), 0.0);
    settings.ss_middle_A_freq = 440.0;
    EXPECT_EQ(ss_note_frequency(69), 440.0);
}

TEST_F(CoreTest, AllocWaveFields)
{
    wave_ptr w(ss_alloc_wave(1000, 2, 22050, -1));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size, 1000.0);
    EXPECT_EQ(w->p_size, 1000);
    EXPECT_EQ(w->n_channels, 2);
    EXPECT_EQ(w->s_rate, 22050);
    ASSERT_NE(w->wave, nullptr);
    EXPECT_EQ(w->wave[0], nullptr);
    EXPECT_EQ(w->wave[1], nullptr);
    EXPECT_EQ(w->loop_start, 0.0);
    EXPECT_EQ(w->loop_end, 0.0);
    EXPECT_EQ(w->base_freq, 0.0);
    EXPECT_EQ(w->min_freq, 0.0);
    EXPECT_EQ(w->max_freq, 0.0);
    EXPECT_EQ(w->first_channel, 0);
    EXPECT_EQ(w->skip_channels, 0);
    EXPECT_EQ(w->filename, nullptr);
    EXPECT_EQ(w->f_pos, 0);
    EXPECT_EQ(w->p_offset, 0);
    EXPECT_EQ(w->page_faults, 0);
}

TEST_F(CoreTest, AllocWavePageSizes)
{
    struct {
        const char *name;
        int size, p_size, expected;
    } cases[] = {
        {"whole by -1", 1000, -1, 1000},
        {"a page", 1000, 300, 300},
        {"page of one frame", 1000, 1, 1},
        {"unusable 0 means whole", 1000, 0, 1000},
        {"unusable -2 means whole", 1000, -2, 1000},
        {"unusable minimum means whole", 1000, std::numeric_limits<int>::min(), 1000},
        {"empty wave", 0, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wave_ptr w(ss_alloc_wave(c.size, 1, 44100, c.p_size));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->p_size, c.expected);
    }
}

TEST_F(CoreTest, AllocWaveRefusesNegativeCounts)
{
    EXPECT_EQ(ss_alloc_wave(-1, 1, 44100, -1), nullptr);
    EXPECT_EQ(ss_alloc_wave(10, -1, 44100, -1), nullptr);
}

TEST_F(CoreTest, PrepareClearsAndResizes)
{
    wave_ptr w(ss_alloc_wave(10, 3, 44100, 4));
    ss_prepare_wave(w.get());
    for (int c = 0; c < 3; c++) {
        ASSERT_NE(w->wave[c], nullptr);
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(w->wave[c][k], 0.0);
            w->wave[c][k] = 1.0;
        }
    }
    w->p_size = 8;
    ss_prepare_wave(w.get());
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 8; k++)
            EXPECT_EQ(w->wave[c][k], 0.0);
}

/* Samples 0..7 of the wave the interpolation cases read. */
static const std::vector<double> RAMP = {0.0, 1.0, 0.0, -1.0, 2.0, 4.0, 3.0, 1.0};

TEST_F(CoreTest, InterpolatedReads)
{
    struct {
        const char *name;
        int mode;
        double offset;
        double expected;
    } cases[] = {
        {"none truncates", 0, 2.7, 0.0},
        {"none at 3.99", 0, 3.99, -1.0},
        {"linear a quarter in", 1, 0.25, 0.25},
        {"linear between -1 and 2", 1, 3.25, -0.25},
        {"linear at size - 2 interpolates", 1, 6.0, 3.0},
        {"linear past size - 2 is the stored sample", 1, 6.5, 3.0},
        {"linear at size - 1.5", 1, 8 - 1.5, 3.0},
        {"cubic halfway", 2, 3.5, 0.3125},
        {"cubic at an integer gives that sample", 2, 4.0, 2.0},
        {"cubic below 1 is the stored sample", 2, 0.75, 0.0},
        {"cubic above size - 3", 2, 5.5, 4.0},
        {"cubic at size - 3", 2, 5.0, 4.0},
        {"lagrange halfway", 3, 3.5, -1.15625},
        {"lagrange at an integer gives the sample before", 3, 4.0, -1.0},
        {"lagrange at 1 gives sample 0", 3, 1.0, 0.0},
        {"lagrange at size - 3 gives the sample before", 3, 5.0, 2.0},
        {"lagrange below 1 is the stored sample", 3, 0.999, 0.0},
        {"lagrange above size - 3", 3, 5.25, 4.0},
        {"unknown mode 7", 7, 3.5, 0.0},
        {"unknown mode -2", -2, 3.5, 0.0},
        {"none given: a wave that is no SoundFont sample reads by Lagrange", -1, 3.5, -1.15625},
        {"4-point halfway", 4, 3.5, 0.3125},
        {"4-point within a phase takes the phase's weights", 4, 3.5 + 0.9 / 256, 0.3125},
        {"4-point at an integer gives that sample", 4, 4.0, 2.0},
        {"4-point below 1 is the stored sample", 4, 0.75, 0.0},
        {"4-point at size - 3", 4, 5.0, 4.0},
        {"4-point above size - 3", 4, 5.5, 4.0},
        {"7-point at an integer gives that sample", 5, 3.0, -1.0},
        {"7-point below 3 is the stored sample", 5, 2.5, 0.0},
        {"7-point above size - 5", 5, 3.25, -1.0},
        {"negative wraps once (none)", 0, -0.5, 1.0},
        {"negative wraps once (linear guard)", 1, -0.5, 1.0},
        {"negative wraps to size - 4.5 (lagrange)", 3, -4.5, -1.15625},
    };
    wave_ptr w = whole_wave({RAMP});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.ss_interpolation = c.mode;
        EXPECT_DOUBLE_EQ(ss_get_sample(w.get(), 0, c.offset), c.expected);
    }
}

TEST_F(CoreTest, CubicAndLagrangeMeetTheirEndSamples)
{
    wave_ptr w = whole_wave({RAMP});
    for (int k = 1; k <= 5; k++) {
        SCOPED_TRACE(k);
        settings.ss_interpolation = 2;
        EXPECT_DOUBLE_EQ(ss_get_sample(w.get(), 0, k), RAMP[k]);
        settings.ss_interpolation = 3;
        EXPECT_DOUBLE_EQ(ss_get_sample(w.get(), 0, k), RAMP[k - 1]);
    }
}

/* Each interpolation meets the polynomials it is made to meet wherever it
   reads its neighbours: read on a wave whose frames are a polynomial of
   the frame number, at fractions on FluidSynth's grid of 256 phases, it
   gives the polynomial at the position (Lagrange at the position one frame
   back, as it trails). The 4-point cubic meets parabolas but not cubics
   (its slopes are differences); the 7-point sinc meets a constant and
   every whole frame, and follows a slow line closely. */
TEST_F(CoreTest, InterpolationsMeetThePolynomialsOfTheirDegree)
{
    struct {
        const char *name;
        int mode;
        std::vector<double> poly; /* coefficients, the constant first */
        double shift;             /* frames the result trails the position by */
        double tolerance;         /* most the read may differ from the polynomial */
        bool exact;               /* false: some read must differ by more than the tolerance */
    } cases[] = {
        {"linear, a line", 1, {0.5, -0.25}, 0.0, 1e-12, true},
        {"4-point, a line", 4, {0.5, -0.25}, 0.0, 1e-12, true},
        {"4-point, a parabola", 4, {0.5, -0.25, 0.01}, 0.0, 1e-11, true},
        {"4-point, a cubic is not met", 4, {0.0, 0.0, 0.0, 0.001}, 0.0, 1e-5, false},
        {"Lagrange, a parabola", 3, {0.5, -0.25, 0.01}, 1.0, 1e-11, true},
        /* its cubic term is half the Lagrange cubic's */
        {"Lagrange, a cubic is not met", 3, {0.0, 0.0, 0.0, 0.001}, 1.0, 1e-5, false},
        {"7-point, a constant", 5, {0.75}, 0.0, 1e-14, true},
        {"7-point, a slow line", 5, {0.5, 0.0001}, 0.0, 1e-5, true},
        {"7-point, a parabola is not met", 5, {0.0, 0.0, 0.01}, 0.0, 1e-3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto at = [&](double x) {
            double v = 0.0;
            for (size_t k = c.poly.size(); k-- > 0;)
                v = v * x + c.poly[k];
            return v;
        };
        std::vector<double> frames(40);
        for (int n = 0; n < 40; n++)
            frames[(size_t)n] = at(n);
        wave_ptr w = whole_wave({frames});
        settings.ss_interpolation = c.mode;
        double worst = 0.0;
        for (int n = 10; n < 30; n++) {
            for (int p : {0, 1, 37, 64, 127, 128, 129, 200, 255}) {
                double x = n + p / 256.0;
                double d = std::fabs(ss_get_sample(w.get(), 0, x) - at(x - c.shift));
                worst = std::fmax(worst, d);
                if (c.exact) {
                    ASSERT_LE(d, c.tolerance) << "at " << x;
                }
            }
            /* at a whole frame every interpolation but Lagrange gives the frame */
            if (c.shift == 0.0) {
                EXPECT_EQ(ss_get_sample(w.get(), 0, n), frames[(size_t)n]);
            }
        }
        if (!c.exact) {
            EXPECT_GT(worst, c.tolerance);
        }
    }
}

/* The power of x at bin k of its discrete Fourier transform. */
static double bin_power(const std::vector<double> &x, int k)
{
    double re = 0.0, im = 0.0;
    for (size_t n = 0; n < x.size(); n++) {
        double a = 2.0 * M_PI * (double)k * (double)n / (double)x.size();
        re += x[n] * cos(a);
        im -= x[n] * sin(a);
    }
    return re * re + im * im;
}

/* A sine played five octaves below its rate (a step of 1/32 frame) comes
   out with images of itself on either side of the wave's rate and its
   multiples, each as loud as the interpolation lets it through. High in
   the band, where a glockenspiel's or a celesta's samples have their
   partials (three cycles in eight frames: 16.5 kHz of a wave at 44.1
   kHz), the second image (the wave's rate plus the sine) is where
   Lagrange and FluidSynth's 4-point cubic part most: the one lets it
   through, the other keeps it some 30 dB lower, and the 7-point sinc
   lower still. The fractions k / 32 fall on the phases and
   the render holds whole periods, so every partial lies on a bin. */
TEST_F(CoreTest, FarBelowItsRootASineKeepsItsSecondImageDown)
{
    const int cycles = 3, period = 8;
    const int down = 32;                  /* output frames per frame of the wave */
    const int frames = period * down * 4; /* whole periods of the output */
    std::vector<double> sine(200);
    for (size_t n = 0; n < sine.size(); n++)
        sine[n] = sin(2.0 * M_PI * cycles * (double)n / period);
    wave_ptr w = whole_wave({sine});
    const int fundamental = frames * cycles / (period * down);
    const int rate = frames / down; /* the wave's rate in bins */
    struct {
        const char *name;
        int mode;
        double below_db; /* the second image lies below this, */
        double above_db; /* and above this (dB from the sine) */
    } cases[] = {
        {"Lagrange", 3, -20.0, -30.0},
        {"4-point", 4, -50.0, -62.0},
        {"7-point", 5, -58.0, -200.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.ss_interpolation = c.mode;
        std::vector<double> out((size_t)frames);
        for (int n = 0; n < frames; n++)
            out[(size_t)n] = ss_get_sample(w.get(), 0, 50.0 + (double)n / down);
        double db = 10.0 * log10(bin_power(out, rate + fundamental) / bin_power(out, fundamental));
        EXPECT_LT(db, c.below_db);
        EXPECT_GT(db, c.above_db);
    }
}

/* A looping SoundFont voice's 4-point and 7-point reads across the seams
   of a short loop are those of the loop repeated for ever: a wave whose
   loop (frames 20 to 27) is followed and preceded by other frames reads,
   at each position of the table, as a wave of that loop over and over
   does at the same place in a period. Past the loop's end only while the
   voice loops (tail), before its start only once it has come back
   (head); elsewhere, and with Lagrange, the frames as they lie. */
TEST_F(CoreTest, LoopedReadsCrossTheSeamAsThePeriodicLoop)
{
    const int ls = 20, le = 28, len = le - ls;
    std::vector<double> data(40), periodic(200);
    for (size_t n = 0; n < data.size(); n++)
        data[n] = (int)n >= ls && (int)n < le ? sin(2.0 * M_PI * ((double)n - ls) / len) + 0.1 * (double)n : 5.0 - 0.3 * (double)n;
    for (size_t n = 0; n < periodic.size(); n++)
        periodic[n] = data[(size_t)ls + n % len];
    wave_ptr w = whole_wave({data}), p = whole_wave({periodic});
    /* the same place in the periodic wave: far from its ends */
    auto same_place = [&](double pos) { return pos - ls + 10 * len; };
    struct {
        const char *name;
        int interp;
        double pos;
        bool tail, head;
        bool periodic; /* reads as the periodic loop (else as the frames lie) */
    } cases[] = {
        {"4-point, last frame", 4, 27.3, true, false, true},
        {"4-point, two before the end", 4, 26.9, true, false, true},
        {"4-point, clear of the seams", 4, 24.5, true, true, true},
        {"4-point, first frame, come back", 4, 20.6, true, true, true},
        {"4-point, first frame, first pass", 4, 20.6, true, false, false},
        {"4-point, last frame, released", 4, 27.3, false, true, false},
        {"7-point, last frame", 5, 27.8, true, true, true},
        {"7-point, four before the end", 5, 24.7, true, false, true},
        {"7-point, third frame, come back", 5, 22.4, true, true, true},
        {"7-point, before the loop, first pass", 5, 18.5, true, false, false},
        {"Lagrange, last frame", 3, 27.3, true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_seam seam{(double)ls, (double)le, c.tail, c.head};
        double got = ss_wave_read_looped(w.get(), 0, c.pos, c.interp, &seam);
        double as_lie = ss_wave_read(w.get(), 0, c.pos, c.interp);
        double as_loop = ss_wave_read(p.get(), 0, same_place(c.pos), c.interp);
        if (c.periodic)
            EXPECT_EQ(got, as_loop);
        else
            EXPECT_EQ(got, as_lie);
        /* the table's positions lie where the two differ, or clear of the seams */
        if (c.pos > 22.5 && c.pos < 24.9 && c.interp == 4)
            EXPECT_EQ(as_lie, as_loop);
        else
            EXPECT_NE(as_lie, as_loop);
    }
}

TEST_F(CoreTest, ReadsOutsideAWaveHeldWholeAreSilent)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct {
        const char *name;
        int channel;
        double offset;
    } cases[] = {
        {"at the size", 0, 8.0},
        {"just past the end", 0, 9.5},
        {"far past the end", 0, 1e12},
        {"beyond an int", 0, 3e9},
        {"more than one wave before the start", 0, -20.0},
        {"far before the start", 0, -1e15},
        {"infinity", 0, inf},
        {"minus infinity", 0, -inf},
        {"not a number", 0, nan},
        {"channel past the wave", 1, 2.0},
        {"negative channel", -1, 2.0},
    };
    wave_ptr w = whole_wave({RAMP});
    for (int mode = 0; mode <= 5; mode++) {
        settings.ss_interpolation = mode;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
            EXPECT_EQ(ss_get_sample(w.get(), c.channel, c.offset), 0.0);
            EXPECT_EQ(ss_pick_sample(w.get(), c.channel, c.offset), 0.0);
        }
    }
    /* The arrays are neither moved, resized nor cleared. */
    EXPECT_EQ(w->p_size, 8);
    EXPECT_EQ(w->p_offset, 0);
    EXPECT_EQ(w->page_faults, 0);
    for (int k = 0; k < 8; k++)
        EXPECT_EQ(w->wave[0][k], RAMP[k]);
}

TEST_F(CoreTest, UnpreparedWaveReadsSilence)
{
    wave_ptr w(ss_alloc_wave(8, 1, 44100, -1));
    EXPECT_EQ(ss_get_sample(w.get(), 0, 3.5), 0.0);
    EXPECT_EQ(w->wave[0], nullptr);
}

TEST_F(CoreTest, TempoAndPitch)
{
    wave_ptr w(ss_alloc_wave(88200, 1, 44100, -1));
    w->base_freq = 440.0;
    EXPECT_DOUBLE_EQ(ss_tempo_from_wave(w.get(), 69, 1.0), 120.0);
    EXPECT_DOUBLE_EQ(ss_tempo_from_wave(w.get(), 57, 1.0), 60.0);
    EXPECT_DOUBLE_EQ(ss_tempo_from_wave(w.get(), 69, 2.0), 240.0);
    EXPECT_DOUBLE_EQ(ss_pitch_from_tempo(w.get(), 120.0, 1.0), 440.0);
    EXPECT_DOUBLE_EQ(ss_pitch_from_tempo(w.get(), 120.0, 2.0), 880.0);
    EXPECT_DOUBLE_EQ(ss_pitch_from_tempo(w.get(), 60.0, 1.0), 220.0);

    for (int note : {40, 60, 69, 90}) {
        SCOPED_TRACE(note);
        double t = ss_tempo_from_wave(w.get(), note, 1.0);
        EXPECT_NEAR(ss_pitch_from_tempo(w.get(), t, 1.0), ss_note_frequency(note), 1e-9);
    }
}

TEST_F(CoreTest, TempoAndPitchOfDegenerateWaves)
{
    wave_ptr empty(ss_alloc_wave(0, 1, 44100, -1));
    empty->base_freq = 440.0;
    EXPECT_EQ(ss_tempo_from_wave(empty.get(), 69, 1.0), 0.0);

    wave_ptr pitchless(ss_alloc_wave(100, 1, 44100, -1));
    EXPECT_EQ(ss_tempo_from_wave(pitchless.get(), 69, 1.0), 0.0);

    wave_ptr rateless(ss_alloc_wave(100, 1, 0, -1));
    rateless->base_freq = 440.0;
    EXPECT_EQ(ss_pitch_from_tempo(rateless.get(), 120.0, 1.0), 0.0);
}

/* ---- Paging --------------------------------------------------------- */

namespace {

/* The 16-bit value stored for frame k of channel c in the page files. */
int pcm_value(int k, int c)
{
    int v = (k * 7 + c * 1000) % 60000 - 30000;
    return v;
}

/* A file of header_bytes junk bytes and then frames x channels signed
   16-bit samples, and a paged wave of it with the given page size. */
struct paged_file {
    std::string path;
    int frames;
    int channels;
};

paged_file write_pcm16(int frames, int channels, int header_bytes)
{
    bytes_t b;
    for (int i = 0; i < header_bytes; i++)
        b.push_back((uint8_t)(0xA5 ^ i));
    for (int k = 0; k < frames; k++)
        for (int c = 0; c < channels; c++)
            fx_put16(b, pcm_value(k, c) & 0xFFFF);
    std::string dir = make_temp_dir();
    return {write_temp_file(dir, "page.raw", b), frames, channels};
}

wave_ptr paged_wave(const paged_file &f, int p_size, long f_pos)
{
    ss_wave *w = ss_alloc_wave(f.frames, f.channels, 44100, p_size);
    w->filename = strdup(f.path.c_str());
    w->f_pos = f_pos;
    w->bits = 16;
    w->sign = 1;
    w->p_offset = f.frames;
    w->loop_start = -1;
    w->loop_end = f.frames;
    return wave_ptr(w);
}

double decoded(int k, int c) { return pcm_value(k, c) / 32768.0; }

} // namespace

TEST_F(CoreTest, PagedWaveStartsUnprepared)
{
    paged_file f = write_pcm16(5000, 2, 44);
    wave_ptr w = paged_wave(f, 1000, 44);
    EXPECT_EQ(w->wave[0], nullptr);
    EXPECT_EQ(w->wave[1], nullptr);

    settings.ss_interpolation = 0;
    EXPECT_EQ(ss_get_sample(w.get(), 1, 300.0), decoded(300, 1));
    EXPECT_EQ(w->p_offset, 0);
    EXPECT_EQ(w->p_size, 1000);
    EXPECT_EQ(w->page_faults, 1);
    EXPECT_NE(w->wave[0], nullptr);
}

TEST_F(CoreTest, PagePlacement)
{
    struct {
        const char *name;
        double read_at;
        int p_offset; /* after the read */
        int faults;   /* loads so far */
    } steps[] = {
        {"first read at 300: page from 0", 300.0, 0, 1},
        {"inside the page: no load", 999.9, 0, 1},
        {"read at 10000: page from 9559", 10000.0, 9559, 2},
        {"first frame of the page", 9559.0, 9559, 2},
        {"last frame of the page", 10558.5, 9559, 2},
        {"one past the page", 10559.0, 10118, 3},
        {"one before the page", 10117.0, 9676, 4},
        {"near the start", 100.0, 0, 5},
    };
    paged_file f = write_pcm16(20000, 2, 44);
    wave_ptr w = paged_wave(f, 1000, 44);
    settings.ss_interpolation = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        int k = (int)s.read_at;
        EXPECT_EQ(ss_get_sample(w.get(), 0, s.read_at), decoded(k, 0));
        EXPECT_EQ(ss_get_sample(w.get(), 1, s.read_at), decoded(k, 1));
        EXPECT_EQ(w->p_offset, s.p_offset);
        EXPECT_EQ(w->page_faults, s.faults);
        EXPECT_EQ(w->p_size, 1000);
    }
}

TEST_F(CoreTest, DirectPageLoads)
{
    paged_file f = write_pcm16(20000, 1, 0);
    wave_ptr w = paged_wave(f, 1000, 0);
    ss_load_page(w.get(), 300);
    EXPECT_EQ(w->p_offset, 0);
    ss_load_page(w.get(), 10000);
    EXPECT_EQ(w->p_offset, 9559);
    EXPECT_EQ(w->wave[0][0], decoded(9559, 0));
    EXPECT_EQ(w->wave[0][999], decoded(10558, 0));
}

TEST_F(CoreTest, PageDoublesAfterEightLoads)
{
    paged_file f = write_pcm16(20000, 1, 10);
    wave_ptr w = paged_wave(f, 1000, 10);
    settings.ss_interpolation = 0;
    /* Eight loads at pages far apart. */
    for (int i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        double at = 1000.0 + 2000.0 * i;
        EXPECT_EQ(ss_get_sample(w.get(), 0, at), decoded((int)at, 0));
        EXPECT_EQ(w->page_faults, i + 1);
        EXPECT_EQ(w->p_size, 1000);
    }
    /* The ninth doubles the page and starts counting again. */
    EXPECT_EQ(ss_get_sample(w.get(), 0, 18000.0), decoded(18000, 0));
    EXPECT_EQ(w->p_size, 2000);
    EXPECT_EQ(w->p_offset, 18000 - 441);
    EXPECT_EQ(w->page_faults, 1);
    /* The doubled page holds 2000 frames from its start. */
    EXPECT_EQ(ss_get_sample(w.get(), 0, 19558.0), decoded(19558, 0));
    EXPECT_EQ(ss_get_sample(w.get(), 0, 17559.0), decoded(17559, 0));
    EXPECT_EQ(w->page_faults, 1);
    EXPECT_EQ(w->wave[0][1999], decoded(19558, 0));
}

TEST_F(CoreTest, DoublingPastTheSizeHoldsTheWholeWave)
{
    paged_file f = write_pcm16(1500, 2, 0);
    wave_ptr w = paged_wave(f, 800, 0);
    settings.ss_interpolation = 0;
    /* Eight loads alternating between the two ends. */
    for (int i = 0; i < 8; i++) {
        double at = (i % 2) ? 100.0 : 1400.0;
        EXPECT_EQ(ss_get_sample(w.get(), 1, at), decoded((int)at, 1));
    }
    ASSERT_EQ(w->page_faults, 8);
    EXPECT_EQ(ss_get_sample(w.get(), 1, 1400.0), decoded(1400, 1));
    EXPECT_EQ(w->p_size, 1500);
    EXPECT_EQ(w->p_offset, 0);
    EXPECT_EQ(w->page_faults, 1);
    /* From now on every read inside the wave is served without a load. */
    for (int k = 0; k < 1500; k += 37) {
        EXPECT_EQ(ss_get_sample(w.get(), 0, k), decoded(k, 0));
        EXPECT_EQ(ss_get_sample(w.get(), 1, k), decoded(k, 1));
    }
    EXPECT_EQ(w->page_faults, 1);
}

TEST_F(CoreTest, PagedReadsMatchWholeReads)
{
    const int frames = 3000;
    paged_file f = write_pcm16(frames, 2, 44);
    std::vector<std::vector<double>> chans(2, std::vector<double>(frames));
    for (int k = 0; k < frames; k++)
        for (int c = 0; c < 2; c++)
            chans[c][k] = decoded(k, c);
    wave_ptr whole = whole_wave(chans);

    /* Pages larger and smaller than the 441 frames the page starts early,
       down to a single frame. */
    for (int page : {500, 441, 100, 1}) {
        for (int mode = 0; mode <= 3; mode++) {
            SCOPED_TRACE("page " + std::to_string(page) + " mode " + std::to_string(mode));
            settings.ss_interpolation = mode;
            wave_ptr paged = paged_wave(f, page, 44);
            /* Forward at an odd pitch, then backward across page edges. */
            for (double at = 0.0; at < frames; at += 3.37) {
                for (int c = 0; c < 2; c++)
                    ASSERT_EQ(ss_get_sample(paged.get(), c, at), ss_get_sample(whole.get(), c, at)) << at;
            }
            for (double at = frames - 0.5; at >= 0.0; at -= 11.9) {
                for (int c = 0; c < 2; c++)
                    ASSERT_EQ(ss_get_sample(paged.get(), c, at), ss_get_sample(whole.get(), c, at)) << at;
            }
        }
    }
}

TEST_F(CoreTest, SmallPagesHoldTheFrameAskedFor)
{
    struct {
        const char *name;
        int page;
        int read_at;
        int p_offset;
    } cases[] = {
        {"page 442 keeps the full lead", 442, 1000, 559},
        {"page 441 starts 440 before", 441, 1000, 560},
        {"page 100 starts 99 before", 100, 1000, 901},
        {"page 1 starts at the frame", 1, 1000, 1000},
        {"near the start", 100, 50, 0},
    };
    paged_file f = write_pcm16(2000, 1, 0);
    settings.ss_interpolation = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wave_ptr w = paged_wave(f, c.page, 0);
        EXPECT_EQ(ss_get_sample(w.get(), 0, c.read_at), decoded(c.read_at, 0));
        EXPECT_EQ(w->p_offset, c.p_offset);
        EXPECT_EQ(w->page_faults, 1);
    }
}

TEST_F(CoreTest, EightBitPagesSeekByOneBytePerSample)
{
    bytes_t b = {'h', 'e', 'a', 'd'};
    for (int k = 0; k < 3000; k++) {
        b.push_back((uint8_t)(k & 0xFF));
        b.push_back((uint8_t)(255 - (k & 0xFF)));
    }
    std::string path = write_temp_file(make_temp_dir(), "eight.raw", b);
    ss_wave *raw = ss_alloc_wave(3000, 2, 22050, 500);
    raw->filename = strdup(path.c_str());
    raw->f_pos = 4;
    raw->bits = 8;
    raw->sign = 0;
    raw->p_offset = 3000;
    wave_ptr w(raw);
    settings.ss_interpolation = 0;
    EXPECT_EQ(ss_get_sample(w.get(), 0, 2500.0), ((2500 & 0xFF) - 128) * 256 / 32768.0);
    EXPECT_EQ(ss_get_sample(w.get(), 1, 2500.0), ((255 - (2500 & 0xFF)) - 128) * 256 / 32768.0);
    EXPECT_EQ(w->p_offset, 2500 - 441);
}

TEST_F(CoreTest, PagedReadsOutsideTheWaveAreSilent)
{
    /* 1000 frames of data followed by another chunk's bytes in the file. */
    paged_file f = write_pcm16(1000, 1, 0);
    bytes_t b = read_file(f.path);
    for (int i = 0; i < 4000; i++)
        b.push_back((uint8_t)(0x40 + i % 50));
    ASSERT_TRUE(write_file(f.path, b));

    struct {
        const char *name;
        double at;
    } outside[] = {
        {"at the size", 1000.0},
        {"past the size", 1100.0},
        {"more than a wave before the start", -5000.0},
        {"beyond an int", 5e9},
    };
    for (int page : {1000, 500}) {
        for (int mode = 0; mode <= 3; mode++) {
            SCOPED_TRACE("page " + std::to_string(page) + " mode " + std::to_string(mode));
            settings.ss_interpolation = mode;
            wave_ptr w = paged_wave(f, page, 0);
            /* The page that holds the last frames reaches past the data. */
            EXPECT_EQ(ss_get_sample(w.get(), 0, 999.0), decoded(999, 0));
            ASSERT_GT(w->p_offset + w->p_size, 1000);
            int faults = w->page_faults;
            for (const auto &c : outside) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(ss_get_sample(w.get(), 0, c.at), 0.0);
            }
            EXPECT_EQ(w->page_faults, faults) << "nothing loaded for frames outside the wave";
            for (int k = 0; k < w->p_size; k++) {
                if (w->p_offset + k >= 1000) {
                    ASSERT_EQ(w->wave[0][k], 0.0) << "page slot " << k;
                }
            }
        }
    }
}

TEST_F(CoreTest, MissingPageFile)
{
    paged_file f = write_pcm16(1000, 1, 0);
    wave_ptr w = paged_wave(f, 500, 0);
    free(w->filename);
    w->filename = strdup((f.path + ".gone").c_str());
    std::string expected = "Can't open '" + f.path + ".gone'\n";

    settings.ss_interpolation = 0;
    sample_t s = 1.0;
    std::string err = capture_stderr([&] { s = ss_get_sample(w.get(), 0, 600.0); });
    EXPECT_EQ(err, expected);
    EXPECT_EQ(s, 0.0);
    EXPECT_EQ(w->p_offset, 159);
    EXPECT_EQ(w->page_faults, 0);
    ASSERT_NE(w->wave[0], nullptr);

    /* The next read outside the window tries again. */
    err = capture_stderr([&] { s = ss_get_sample(w.get(), 0, 900.0); });
    EXPECT_EQ(err, expected);
    EXPECT_EQ(w->p_offset, 459);
}

TEST_F(CoreTest, PagingTracesAtVerbosityThree)
{
    paged_file f = write_pcm16(2000, 1, 0);
    wave_ptr w = paged_wave(f, 1000, 0);
    settings.ss_interpolation = 0;

    settings.verbose = 2;
    capture_err_start();
    ss_get_sample(w.get(), 0, 10.0);
    EXPECT_EQ(capture_err_stop(), "");

    settings.verbose = 3;
    capture_err_start();
    ss_get_sample(w.get(), 0, 1500.0);
    ss_get_sample(w.get(), 0, 1501.0);
    std::string out = capture_err_stop();
    EXPECT_EQ(out, "ss_pick_sample: offset: 1500.000000, p_offset: 0, p_size: 1000, size: 2000.000000, "
                   "loop_end: 2000.000000\n"
                   "load_page [" +
                       f.path + ",1059,1000,1]\n");
}

TEST_F(CoreTest, FreeingAPagedWave)
{
    paged_file f = write_pcm16(100, 3, 0);
    ss_wave *w = paged_wave(f, 50, 0).release();
    settings.ss_interpolation = 3;
    EXPECT_EQ(ss_get_sample(w, 2, 40.0), decoded(39, 2));
    ss_free_wave(w);
    ss_free_wave(nullptr);
}
