/*
 * Kvorane tests - SoundFont instruments played through the engine, from
 * banks built as bytes in the test: tuning, each sample mode, velocity
 * splits, the bank's envelope, exclusive classes, presets that layer
 * instruments and add their generators, and the track's own settings.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "base/base.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "engine/kernel.h"
#include "engine/sf2_voice.h"
#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

const int RATE = 44100;

/* A sine of 441 Hz at 44100 Hz (100 frames a period), 4000 frames, at
   half of full scale. */
std::vector<int16_t> sine_points(int n = 4000)
{
    std::vector<int16_t> v;
    for (int k = 0; k < n; k++)
        v.push_back((int16_t)std::lround(16384 * std::sin(2 * M_PI * k / 100.0)));
    return v;
}

sf2_zone_desc zone(std::vector<std::pair<int, int>> gens);

struct Sf2Engine : testing::Test {
    std::string dir;
    ss_ins ins;
    void SetUp() override
    {
        ss_engine_reset();
        ss_input_reset();
        libpath_reset();
        settings.ss_frequency = RATE;
        settings.ss_interpolation = 3;
        settings.ss_master_volume = 0.5;
        settings.verbose = 1;
        ss_ins_init(&ins);
        ss_gen_init();
        dir = make_temp_dir();
    }
    void TearDown() override
    {
        ss_ins_free(&ins);
        ss_engine_reset();
        ss_input_reset();
    }
    /* A bank of one instrument "I" over one sample of sine points, loop
       1000..3000, key 60, and the zones given. */
    void load_zones(const std::vector<sf2_zone_desc> &zones, const std::vector<sf2_preset_desc> &presets = {},
                    int bank = -1, int program = -1)
    {
        sf2_sample_desc s{"sine", sine_points(), 1000, 3000, 44100, 60, 1};
        sf2_bank b = make_sf2_bank({{"I", zones}, {"J", zones}}, {s});
        if (!presets.empty())
            sf2_set_presets(b, presets);
        std::string p = write_temp_file(dir, "t.sf2", make_sf2_bytes(b));
        if (bank >= 0)
            ASSERT_EQ(ss_load_sf2_preset(&ins, p.c_str(), bank, program), 0);
        else
            ASSERT_EQ(ss_load_sf2_file(&ins, p.c_str(), "I"), 0);
    }
    /* Frames of the instrument: left channel. */
    std::vector<double> play(int frames)
    {
        std::vector<double> l;
        for (int k = 0; k < frames; k++) {
            sample_t f[16] = {0};
            ss_ins_frame(&ins, f);
            l.push_back(f[0]);
        }
        return l;
    }
    int voices() const
    {
        int n = 0;
        for (const ss_gen *g = ins.gens; g != nullptr; g = g->next)
            n++;
        return n;
    }
    /* Instruments is[0..n) over one zone of the generators given, each at
       its volumes (left, right). */
    void load_instruments(ss_ins is[], int n, const std::vector<std::pair<int, int>> &gens, const double vols[][2])
    {
        for (int k = 0; k < n; k++) {
            ss_ins_free(&ins);
            ss_ins_init(&ins);
            load_zones({zone(gens)});
            is[k] = ins;
            ss_ins_init(&ins);
            ss_ins_set_channel(&is[k], 0, vols[k][0]);
            ss_ins_set_channel(&is[k], 1, vols[k][1]);
        }
    }
};

/* The notes of several instruments: note s of instrument k starts at
   starts[k][s], has the id 100 k + 1 + s and the key key + key_s s +
   key_k k, and ends at off + 377 s + 91 k. */
struct note_song {
    const std::vector<int> *starts;
    int n_ins, key, key_s, key_k, off;
};

/* Plays the notes of the song that start or end at frame f, and cuts *n
   (the next stretch's length) at the next start or end and at total. */
static void song_events(ss_ins is[], const note_song &song, int f, int total, int *n)
{
    for (int k = 0; k < song.n_ins; k++) {
        for (size_t s = 0; s < song.starts[k].size(); s++) {
            int id = 100 * k + 1 + (int)s, on = song.starts[k][s], off = song.off + 377 * (int)s + 91 * k;
            if (f == on) {
                ASSERT_GE(ss_ins_note_on(&is[k], song.key + song.key_s * (int)s + song.key_k * k, 0.9, id), 1);
            }
            if (f == off)
                ss_ins_note_off(&is[k], id);
            for (int e : {on, off})
                if (f < e && f + *n > e)
                    *n = e - f;
        }
    }
    if (*n > total - f)
        *n = total - f;
}

sf2_zone_desc zone(std::vector<std::pair<int, int>> gens)
{
    sf2_zone_desc z;
    z.sample = 0;
    z.extra = gens;
    return z;
}

double rms(const std::vector<double> &v, size_t from, size_t to)
{
    double e = 0;
    for (size_t k = from; k < to; k++)
        e += v[k] * v[k];
    return std::sqrt(e / (double)(to - from));
}

/* The index of the last frame that is not silent (0 when none is). */
size_t last_sounding(const std::vector<double> &v)
{
    size_t last = 0;
    for (size_t k = 0; k < v.size(); k++)
        if (v[k] != 0.0)
            last = k;
    return last;
}

/* The frequency of a steady stretch of a sine: its upward zero crossings,
   interpolated. */
double frequency(const std::vector<double> &v, size_t from, size_t to)
{
    double first = -1, last = -1;
    int n = 0;
    for (size_t k = from + 1; k < to; k++) {
        if (v[k - 1] < 0 && v[k] >= 0) {
            double t = (double)(k - 1) + v[k - 1] / (v[k - 1] - v[k]);
            if (first < 0)
                first = t;
            last = t;
            n++;
        }
    }
    return n > 1 ? (n - 1) * RATE / (last - first) : 0.0;
}

double cents(double f, double ref) { return 1200.0 * std::log2(f / ref); }

/* The zone's tuning reaches the pitch heard: key, root, fine and coarse
   tune, scale tuning and the sample's correction. */
TEST_F(Sf2Engine, TuningIsHeard)
{
    struct {
        const char *name;
        std::vector<std::pair<int, int>> gens;
        int correction, key;
        double cents; /* from the sample's own 441 Hz */
    } cases[] = {
        {"at the root", {{54, 1}}, 0, 60, 0},
        {"a fifth up", {{54, 1}}, 0, 67, 700},
        {"fine tune +25", {{54, 1}, {52, 25}}, 0, 60, 25},
        {"coarse tune -1", {{54, 1}, {51, 0xffff}}, 0, 60, -100},
        {"the sample's correction", {{54, 1}}, -30, 60, -30},
        {"scale tuning 50, an octave up the keys", {{54, 1}, {56, 50}}, 0, 72, 600},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_free(&ins);
        ss_ins_init(&ins);
        ss_gen_init();
        sf2_sample_desc s{"sine", sine_points(), 1000, 3000, 44100, 60, 1};
        sf2_bank b = make_sf2_bank({{"I", {zone(c.gens)}}}, {s});
        b.shdr[0].correction = c.correction & 0xff;
        std::string p = write_temp_file(dir, "t.sf2", make_sf2_bytes(b));
        ASSERT_EQ(ss_load_sf2_file(&ins, p.c_str(), "I"), 0);
        ASSERT_EQ(ss_ins_note_on(&ins, c.key, 1.0, 1), 1);
        std::vector<double> l = play(RATE / 2);
        EXPECT_NEAR(cents(frequency(l, RATE / 10, RATE / 2), 441.0), c.cents, 0.5);
    }
}

/* Sample modes: once plays to the sample's end and stops though the key
   is held; a loop sounds as long as the key and through the release; a
   loop held with the key plays the rest of the sample after the note-off
   and stops at its end even with a long release left. */
TEST_F(Sf2Engine, SampleModes)
{
    /* 4000 frames at its own rate: 90.7 ms */
    {
        SCOPED_TRACE("once");
        load_zones({zone({{54, 0}})});
        ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 1);
        std::vector<double> l = play(8000);
        EXPECT_GT(rms(l, 100, 3900), 0.05);
        EXPECT_EQ(rms(l, 4100, 8000), 0.0);
        EXPECT_EQ(voices(), 0);
    }
    {
        SCOPED_TRACE("loop");
        ss_ins_free(&ins);
        ss_ins_init(&ins);
        load_zones({zone({{54, 1}, {38, 0xfb50}})}); /* release -1200 tc: 0.5 s */
        ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 1);
        std::vector<double> held = play(RATE);
        EXPECT_GT(rms(held, RATE - 4000, RATE), 0.05);
        ss_ins_note_off(&ins, 1);
        std::vector<double> rel = play(RATE);
        EXPECT_GT(rms(rel, 0, 2000), 0.02);
        EXPECT_EQ(voices(), 0);
        /* the release falls 96 dB in its 0.5 s, in blocks; the voice
           ends once it can no longer be heard, a little before */
        size_t last = last_sounding(rel);
        EXPECT_LE((double)last, RATE / 2 + 2 * SF2_BLOCK);
        EXPECT_GT((double)last, RATE / 2 * 0.8);
    }
    {
        SCOPED_TRACE("loop while held");
        ss_ins_free(&ins);
        ss_ins_init(&ins);
        load_zones({zone({{54, 3}, {38, 2400}})}); /* release 4 s */
        ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 1);
        std::vector<double> held = play(RATE / 2);
        EXPECT_GT(rms(held, RATE / 2 - 4000, RATE / 2), 0.05);
        ss_ins_note_off(&ins, 1);
        std::vector<double> rel = play(6000);
        /* the rest of the loop and the 1000 frames after it, then silence */
        EXPECT_GT(rms(rel, 0, 900), 0.05);
        EXPECT_EQ(rms(rel, 3100, 6000), 0.0);
        EXPECT_EQ(voices(), 0);
    }
}

/* A voice past its attack ends once it can no longer reach half a step of
   the 16-bit output (its level through the master volume), not when its
   envelope has fallen the whole 96 dB: a louder master volume keeps it
   longer, and an effect chain on a channel (which may raise it) or an
   output brought to a loudness or a peak (which may raise the whole mix)
   keeps it to its envelope's end. */
TEST_F(Sf2Engine, VoiceEndsWhenItCanNoLongerBeHeard)
{
    struct {
        const char *name;
        double master;
        bool chain;
        const char *loudness;
        size_t last; /* the last frame that sounds */
    } cases[] = {
        {"master 0.5", 0.5, false, nullptr, 0},
        {"master 8", 8.0, false, nullptr, 0},
        {"master 0.5, a chain on the channels", 0.5, true, nullptr, 0},
        {"master 0.5, the output brought to its peak", 0.5, false, "peak", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_free(&ins);
        ss_ins_init(&ins);
        ss_gen_init();
        settings.ss_master_volume = c.master;
        settings.ss_loudness = c.loudness;
        load_zones({zone({{54, 1}, {38, 0xfb50}})}); /* release -1200 tc: 96 dB in 0.5 s */
        if (c.chain) {
            ss_eff_fader(&ins.effs[0], 1.0, 1.0, 1.0);
            ss_eff_fader(&ins.effs[1], 1.0, 1.0, 1.0);
        }
        /* velocity 13: about 40 dB down */
        ASSERT_EQ(ss_ins_note_on(&ins, 60, 0.1, 1), 1);
        play(RATE / 4);
        ss_ins_note_off(&ins, 1);
        std::vector<double> rel = play(RATE);
        EXPECT_EQ(voices(), 0);
        c.last = last_sounding(rel);
        /* what it gave just before it ended stays below a step of the output */
        double tail = 0.0;
        for (size_t k = c.last > 2000 ? c.last - 2000 : 0; k <= c.last; k++)
            tail = std::fmax(tail, std::fabs(rel[k]) * c.master);
        if (!c.chain && c.loudness == nullptr) {
            EXPECT_LT(tail, 1.0 / 32768);
        }
        settings.ss_loudness = nullptr;
    }
    /* 40 dB of the 96 the release falls in its 0.5 s are not heard */
    EXPECT_LT(cases[0].last, (size_t)RATE / 2 * 0.7);
    EXPECT_GT(cases[1].last, cases[0].last + 1000);
    EXPECT_NEAR((double)cases[2].last, RATE / 2, 2 * SF2_BLOCK);
    EXPECT_NEAR((double)cases[3].last, RATE / 2, 2 * SF2_BLOCK);
}

/* A sine of 441 Hz at amplitude a(k) for k of n frames. */
std::vector<int16_t> shaped_sine(int n, double (*a)(int))
{
    std::vector<int16_t> v;
    for (int k = 0; k < n; k++)
        v.push_back((int16_t)std::lround(32767 * a(k) * std::sin(2 * M_PI * k / 100.0)));
    return v;
}

/* The last frame at which |v| x gain reaches level (0 when none does). */
size_t last_reaching(const std::vector<double> &v, double gain, double level)
{
    size_t last = 0;
    for (size_t k = 0; k < v.size(); k++)
        if (std::fabs(v[k]) * gain >= level)
            last = k;
    return last;
}

/* A quiet voice ends once nothing it could still give reaches half a step
   of the 16-bit output: each voice played with the ending (master 0.5)
   and without it (the output brought to its peak, which may raise
   anything) differs from itself by less than half a step in every frame,
   and ends before the voice left alone has fallen 24 dB below half a
   step (a bound that took the whole sample's peak, or ignored
   the filter's ringing, would end it much later, or too early). */
TEST_F(Sf2Engine, QuietVoiceEndsWithinHalfAStep)
{
    const double step = 1.0 / 32768;
    struct {
        const char *name;
        std::vector<int16_t> data;
        int loop_start, loop_end;
        std::vector<std::pair<int, int>> gens;
        double vol;
        int held;    /* frames before the note ends */
        int late;    /* blocks it may sound after the voice left alone has fallen so */
        int chained; /* frames from the start through an effect chain (which may raise it: no end) */
    } cases[] = {
        {"looped sine, open filter, fast release", sine_points(), 1000, 3000, {{54, 1}, {38, 0xfb50}}, 1.0, 8000, 2, 0},
        {"released long before a quiet loop, fast release",
         shaped_sine(60000, [](int k) { return k < 50000 ? 0.9 * std::exp(-k / 4000.0) : 0.02; }),
         55000,
         57000,
         {{54, 1}, {38, 0xfb50}},
         1.0,
         6000,
         2,
         0},
        /* (the samples outlast the envelopes) */
        {"a fading sample played once, slow release",
         shaped_sine(100000, [](int k) { return 0.9 * std::exp(-k / 4000.0); }),
         0,
         0,
         {{54, 0}, {38, 1200}},
         1.0,
         3000,
         2,
         0},
        {"a fading sample played once, quiet note", shaped_sine(40000, [](int k) { return 0.9 * std::exp(-k / 4000.0); }), 0, 0, {{54, 0}, {38, 0xfb50}}, 0.1, 3000, 2, 0},
        {"resonant filter at a falling cutoff, fast release", sine_points(), 1000, 3000, {{54, 1}, {8, 7600}, {9, 120}, {11, 2400}, {28, 0xfc18}, {38, 0xfb50}}, 1.0, 8000, 2, 0},
        {"resonant filter ringing at the sine, slow release", sine_points(), 1000, 3000, {{54, 1}, {8, 6905}, {9, 120}, {38, 1200}}, 1.0, 4000, 2, 0},
        /* (its filter rings with the loud frames for as long as its poles
           allow, 20 blocks, though this ringing dies sooner) */
        {"a sample falling silent into a resonant filter, held",
         shaped_sine(30000, [](int k) { return k < 20000 ? 0.5 : 0.0; }),
         25000,
         27000,
         {{54, 1}, {8, 6900}, {9, 120}},
         1.0,
         40000,
         32,
         0},
        /* (it may end only once it has kept the blocks its filter rings
           with: those behind the chain were not kept) */
        {"a sample falling silent into a resonant filter behind a chain, then not",
         shaped_sine(30000, [](int k) { return k < 20000 ? 0.5 : 0.0; }),
         25000,
         27000,
         {{54, 1}, {8, 6900}, {9, 120}},
         1.0,
         40000,
         32,
         20600},
        {"a low cutoff that rings longer than the blocks kept", sine_points(), 1000, 3000, {{54, 1}, {8, 1500}, {9, 300}, {38, 0xfb50}}, 0.3, 8000, 2, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> out[2];
        int left[2];
        for (int ruled = 0; ruled < 2; ruled++) {
            ss_ins_free(&ins);
            ss_ins_init(&ins);
            ss_gen_init();
            settings.ss_master_volume = 0.5;
            settings.ss_loudness = ruled ? nullptr : "peak";
            sf2_sample_desc s{"s", c.data, c.loop_start, c.loop_end, 44100, 60, 1};
            sf2_bank b = make_sf2_bank({{"I", {zone(c.gens)}}}, {s});
            std::string p = write_temp_file(dir, "q.sf2", make_sf2_bytes(b));
            ASSERT_EQ(ss_load_sf2_file(&ins, p.c_str(), "I"), 0);
            if (c.chained > 0) {
                ss_eff_fader(&ins.effs[0], 1.0, 1.0, 1.0);
                ss_eff_fader(&ins.effs[1], 1.0, 1.0, 1.0);
            }
            ASSERT_EQ(ss_ins_note_on(&ins, 60, c.vol, 1), 1);
            out[ruled] = play(c.chained > 0 ? c.chained : c.held);
            if (c.chained > 0) {
                ss_eff_off(&ins.effs[0]);
                ss_eff_off(&ins.effs[1]);
                std::vector<double> more = play(c.held - c.chained);
                out[ruled].insert(out[ruled].end(), more.begin(), more.end());
            }
            ss_ins_note_off(&ins, 1);
            std::vector<double> rel = play(3 * RATE);
            out[ruled].insert(out[ruled].end(), rel.begin(), rel.end());
            left[ruled] = voices();
            settings.ss_loudness = nullptr;
        }
        ASSERT_EQ(left[1], 0);
        double most = 0.0;
        for (size_t k = 0; k < out[0].size(); k++)
            most = std::fmax(most, std::fabs(out[0][k] - out[1][k]) * 0.5);
        EXPECT_LT(most, 0.5 * step);
        size_t end = last_sounding(out[1]);
        size_t heard = last_reaching(out[0], 0.5, 0.5 * step);
        size_t fallen = last_reaching(out[0], 0.5, 0.5 * step / 16);
        EXPECT_GT(heard, 0u);
        EXPECT_GE(end, heard);
        /* (late: the block in which it ramps to nothing and the one in
           which its envelope ends, or its filter's ringing) */
        EXPECT_LE(end, fallen + (size_t)(c.late * SF2_BLOCK))
            << "the voice left alone fell 24 dB more by frame " << fallen << ", heard to " << heard;
    }
}

/* A SoundFont voice gives the same frames, to the bit, whether the render
   takes them in stretches of any length or one at a time: the walk, the
   reads, the gain and the filter (which takes a block's frames in pairs)
   do not depend on where a block is split. The cases cover each
   interpolation, a moving filter (the modulation envelope on the cutoff),
   voices sharing a filter, the release and a voice that plays once to the
   end of its sample. */
TEST_F(Sf2Engine, SameFramesHoweverTheBlocksAreSplit)
{
    struct {
        const char *name;
        int interp;
        std::vector<std::pair<int, int>> gens;
    } cases[] = {
        {"lagrange, a moving filter", 3, {{54, 1}, {8, 6900}, {11, 3000}, {28, 0xfc18}, {9, 100}}},
        {"cubic, the filter shared", 2, {{54, 1}, {8, 9000}, {52, 13}}},
        {"linear, played once", 1, {{54, 0}, {52, 40}}},
        {"none, a fast step", 0, {{54, 1}, {51, 19}}},
        {"the 4-point, a moving filter", 4, {{54, 1}, {8, 6900}, {11, 3000}, {28, 0xfc18}, {9, 100}}},
        {"the 7-point, the filter shared", 5, {{54, 1}, {8, 9000}, {52, 13}}},
        {"none given (the 4-point), played once far down", -1, {{54, 0}, {51, 0xffc4}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.ss_interpolation = c.interp;
        ss_ins by_block, by_frame;
        std::vector<double> blocks, frames;
        for (int pass = 0; pass < 2; pass++) {
            ss_ins *i = pass == 0 ? &by_block : &by_frame;
            ss_ins_init(i);
            ss_ins_free(&ins);
            ss_ins_init(&ins);
            load_zones({zone(c.gens)});
            /* the loaded layers move to this instrument */
            *i = ins;
            ss_ins_init(&ins);
        }
        ss_gen_init();
        unsigned x = 7u;
        const int total = 9000;
        for (int f = 0; f < total;) {
            /* three notes on, then off, at the first frame of a stretch */
            if (f == 0 || f == 700 || f == 1301) {
                ASSERT_GE(ss_ins_note_on(&by_block, 60 + f % 7, 0.8, 1 + f), 1);
                ASSERT_GE(ss_ins_note_on(&by_frame, 60 + f % 7, 0.8, 1 + f), 1);
            }
            if (f == 4000) {
                for (int id : {1, 701, 1302}) {
                    ss_ins_note_off(&by_block, id);
                    ss_ins_note_off(&by_frame, id);
                }
            }
            x = x * 1103515245u + 12345u;
            int n = 1 + (int)((x >> 16) % SS_BLOCK_FRAMES);
            for (int e : {700, 1301, 4000})
                if (f < e && f + n > e)
                    n = e - f;
            if (n > total - f)
                n = total - f;
            std::vector<sample_t> out((size_t)n * 2, 0.0);
            ss_ins_block(&by_block, c.interp, out.data(), 2, n);
            for (int k = 0; k < n; k++)
                blocks.push_back(out[2 * (size_t)k] + 3 * out[2 * (size_t)k + 1]);
            for (int k = 0; k < n; k++) {
                sample_t fr[16] = {0};
                ss_ins_frame(&by_frame, fr);
                frames.push_back(fr[0] + 3 * fr[1]);
            }
            f += n;
        }
        ASSERT_EQ(blocks.size(), frames.size());
        size_t differ = 0, sounding = 0;
        for (size_t k = 0; k < blocks.size(); k++) {
            if (blocks[k] != frames[k])
                differ++;
            if (blocks[k] != 0.0)
                sounding++;
        }
        EXPECT_EQ(differ, 0u);
        EXPECT_GT(sounding, 1000u);
        ss_ins_free(&by_block);
        ss_ins_free(&by_frame);
    }
}

/* Where the processor has AVX2, the voices of an instrument play four to
   a vector, each lane with its own block, filter pairs, gain and walk:
   their frames are those of the portable path, voice by voice, to the
   bit. The notes start on even and odd frames (a lane whose block pairs
   its frames one frame behind the others), more of them than one vector
   holds, end at different times, meet the end of a sample played once,
   cross the loop's seams in one frame's step and stop when quiet. */
TEST_F(Sf2Engine, TheLanesPlayTheFramesOfThePortablePath)
{
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2: the lanes are not played";
    struct {
        const char *name;
        int interp;
        std::vector<std::pair<int, int>> gens;
    } cases[] = {
        {"the 4-point, a moving filter", -1, {{54, 1}, {8, 6900}, {11, 3000}, {28, 0xfc18}, {9, 100}}},
        {"lagrange, a moving filter", 3, {{54, 1}, {8, 6900}, {11, 3000}, {28, 0xfc18}, {9, 100}}},
        {"the 4-point, played once to the sample's end", 4, {{54, 0}, {51, 12}, {8, 5000}, {11, 2000}, {28, 0xfc18}}},
        {"lagrange, a step longer than the seams", 3, {{54, 1}, {51, 36}, {8, 7000}, {11, 1000}, {28, 0xfc18}}},
        {"the 4-point, a short release", 4, {{54, 1}, {38, 0xf448}, {8, 6000}, {11, 1500}, {28, 0xfc18}}},
    };
    const int starts[] = {0, 3, 69, 130, 131, 250, 251, 999, 1000, 1777};
    const int total = 9000;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.ss_interpolation = c.interp;
        ss_ins lanes, portable;
        for (ss_ins *i : {&lanes, &portable}) {
            ss_ins_free(&ins);
            ss_ins_init(&ins);
            load_zones({zone(c.gens)});
            *i = ins;
            ss_ins_init(&ins);
        }
        ss_gen_init();
        std::vector<double> a, b;
        long long in_lanes = 0;
        unsigned x = 11u;
        for (int f = 0; f < total;) {
            for (size_t k = 0; k < std::size(starts); k++) {
                if (f == starts[k]) {
                    ASSERT_GE(ss_ins_note_on(&lanes, 55 + 3 * (int)k % 17, 0.9, 1 + (int)k), 1);
                    ASSERT_GE(ss_ins_note_on(&portable, 55 + 3 * (int)k % 17, 0.9, 1 + (int)k), 1);
                }
                if (f == 2000 + 301 * (int)k) {
                    ss_ins_note_off(&lanes, 1 + (int)k);
                    ss_ins_note_off(&portable, 1 + (int)k);
                }
            }
            x = x * 1103515245u + 12345u;
            int n = 1 + (int)((x >> 16) % SS_BLOCK_FRAMES);
            for (size_t k = 0; k < std::size(starts); k++) {
                for (int e : {starts[k], 2000 + 301 * (int)k})
                    if (f < e && f + n > e)
                        n = e - f;
            }
            if (n > total - f)
                n = total - f;
            std::vector<sample_t> out1((size_t)n * 2, 0.0), out2((size_t)n * 2, 0.0);
            settings.ss_portable = 0;
            ss_gen_count_frames(1);
            ss_ins_block(&lanes, c.interp, out1.data(), 2, n);
            in_lanes += ss_gen_lane_frames_counted();
            ss_gen_count_frames(0);
            settings.ss_portable = 1;
            ss_ins_block(&portable, c.interp, out2.data(), 2, n);
            settings.ss_portable = 0;
            a.insert(a.end(), out1.begin(), out1.end());
            b.insert(b.end(), out2.begin(), out2.end());
            f += n;
        }
        ASSERT_EQ(a.size(), b.size());
        size_t differ = 0, sounding = 0;
        for (size_t k = 0; k < a.size(); k++) {
            if (memcmp(&a[k], &b[k], sizeof a[k]) != 0)
                differ++;
            if (a[k] != 0.0)
                sounding++;
        }
        EXPECT_EQ(differ, 0u);
        EXPECT_GT(sounding, 4000u);
        /* most of the voices' frames went through the lanes */
        EXPECT_GT(in_lanes, 4000);
        ss_ins_free(&lanes);
        ss_ins_free(&portable);
    }
}

/* On one thread the SoundFont voices of several instruments share the
   lanes: a vector takes voices of two or three instruments, and each
   lane's frames go to its own instrument's frames, under its own
   volumes, in its list's order. The instruments' frames, mixed in track
   order, are those of the portable path, and of each instrument with
   lanes of its own, to the bit; the voices that end go back to the free
   list in the same order. Between the instruments that share sits one
   that cannot (its voices have vibrato) and, for a while, one with a
   single voice. */
TEST_F(Sf2Engine, TheLanesOfSeveralInstrumentsPlayEachInstrumentsFrames)
{
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "no AVX2: the lanes are not played";
    struct {
        const char *name;
        int interp;
        std::vector<std::pair<int, int>> gens;
    } cases[] = {
        {"the 4-point, a moving filter", -1, {{54, 1}, {8, 6900}, {11, 3000}, {28, 0xfc18}, {9, 100}}},
        {"lagrange, a moving filter", 3, {{54, 1}, {8, 6900}, {11, 3000}, {28, 0xfc18}, {9, 100}}},
        {"the 4-point, played once to the sample's end", 4, {{54, 0}, {51, 12}, {8, 5000}, {11, 2000}, {28, 0xfc18}}},
        {"the 4-point, a short release", 4, {{54, 1}, {38, 0xf448}, {8, 6000}, {11, 1500}, {28, 0xfc18}}},
    };
    /* per instrument: its volumes, and the frames its notes start at (odd
       and even); instrument 2 plays with vibrato, instrument 4 a single
       note for most of the song */
    const int N_INS = 5;
    const double vols[N_INS][2] = {{1.0, 0.5}, {0.25, 0.75}, {0.6, 0.6}, {0.9, 0.3}, {0.2, 1.1}};
    const std::vector<int> starts[N_INS] = {
        {0, 3, 130}, {1, 69, 250, 999}, {0, 40}, {2, 131, 251, 1000, 1777}, {5}};
    const int total = 7000;
    /* mode 0: the portable path; 1: lanes of each instrument's own; 2:
       lanes across the instruments */
    auto run = [&](int mode, int interp, const std::vector<std::pair<int, int>> &gens, std::vector<double> *out,
                   std::vector<long> *freed, long long *in_lanes, long long *vectors) {
        ss_ins is[N_INS];
        load_instruments(is, N_INS, gens, vols);
        ss_ins_set_vibrato(&is[2], 0.3, 5.0);
        ss_gen_init();
        settings.ss_portable = mode == 0 ? 1 : 0;
        ss_gen_count_frames(1);
        const note_song song = {starts, N_INS, 52, 5, 2, 1800};
        unsigned x = 13u;
        for (int f = 0; f < total;) {
            int n = 1 + (int)((x >> 16) % SS_BLOCK_FRAMES);
            x = x * 1103515245u + 12345u;
            ASSERT_NO_FATAL_FAILURE(song_events(is, song, f, total, &n));
            std::vector<sample_t> o((size_t)n * 2, 0.0);
            if (mode == 1) {
                for (int k = 0; k < N_INS; k++)
                    ss_ins_block(&is[k], interp, o.data(), 2, n);
            }
            else
                ss_ins_blocks(is, N_INS, interp, o.data(), 2, n);
            out->insert(out->end(), o.begin(), o.end());
            f += n;
        }
        *in_lanes = ss_gen_lane_frames_counted();
        *vectors = ss_gen_vector_frames_counted();
        ss_gen_count_frames(0);
        settings.ss_portable = 0;
        for (const ss_gen *g = ss_gen_free_queue; g != nullptr; g = g->next)
            freed->push_back((long)(g - ss_gen_pool));
        for (ss_ins &i : is)
            ss_ins_free(&i);
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.ss_interpolation = c.interp;
        std::vector<double> out[3];
        std::vector<long> freed[3];
        long long in_lanes[3], vectors[3];
        for (int mode = 0; mode < 3; mode++)
            run(mode, c.interp, c.gens, &out[mode], &freed[mode], &in_lanes[mode], &vectors[mode]);
        for (int mode = 1; mode < 3; mode++) {
            SCOPED_TRACE(mode == 1 ? "lanes of each instrument" : "lanes across instruments");
            ASSERT_EQ(out[mode].size(), out[0].size());
            size_t differ = 0, sounding = 0;
            for (size_t k = 0; k < out[0].size(); k++) {
                if (memcmp(&out[mode][k], &out[0][k], sizeof out[0][k]) != 0)
                    differ++;
                if (out[0][k] != 0.0)
                    sounding++;
            }
            EXPECT_EQ(differ, 0u);
            EXPECT_GT(sounding, 4000u);
            EXPECT_EQ(freed[mode], freed[0]);
            EXPECT_GT(in_lanes[mode], 4000);
        }
        EXPECT_EQ(in_lanes[0], 0);
        /* shared, the vectors are fuller than any one instrument's */
        ASSERT_GT(vectors[1], 0);
        ASSERT_GT(vectors[2], 0);
        EXPECT_GT((double)in_lanes[2] / (double)vectors[2], (double)in_lanes[1] / (double)vectors[1] + 0.3);
    }
}

/* An instrument's frames go into the output times its channel volumes,
   left and right each its own, added to what the output held, at any
   stride and block length: the frames of each instrument are first
   taken alone, frame by frame, at volumes of 1 (the same loudest volume,
   so its voices end where they do below), then two instruments at
   unequal volumes play blocks into an output of three channels already
   holding frames. */
TEST_F(Sf2Engine, AnInstrumentsFramesGoOutTimesItsVolumes)
{
    const bool wide = __builtin_cpu_supports("avx2");
    struct {
        const char *name;
        int portable;
        bool pooled;
    } cases[] = {
        {"the portable path", 1, false},
        {"each instrument's own lanes", 0, false},
        {"lanes across the instruments", 0, true},
    };
    const int N_INS = 2, STRIDE = 3, total = 5000;
    const std::vector<std::pair<int, int>> gens = {{54, 1}, {8, 6900}, {11, 3000}, {28, 0xfc18}, {9, 100}};
    const std::vector<int> starts[N_INS] = {{0, 3, 130, 2999}, {1, 69, 250}};
    /* plays the song: alone (each instrument into frames of its own at
       volumes of 1) or together into out; the block lengths the same */
    auto run = [&](bool alone, int portable, bool pooled, const double vols[N_INS][2], std::vector<double> *own,
                   std::vector<double> *out) {
        ss_ins is[N_INS];
        load_instruments(is, N_INS, gens, vols);
        ss_gen_init();
        settings.ss_portable = portable;
        const note_song song = {starts, N_INS, 50, 4, 3, 1500};
        unsigned x = 29u;
        for (int f = 0; f < total;) {
            int n = 1 + (int)((x >> 16) % SS_BLOCK_FRAMES);
            x = x * 1103515245u + 12345u;
            ASSERT_NO_FATAL_FAILURE(song_events(is, song, f, total, &n));
            if (alone) {
                /* frame by frame, each instrument apart */
                for (int j = 0; j < n; j++) {
                    for (int k = 0; k < N_INS; k++) {
                        sample_t frame[KVOR_MAX_CHANNELS] = {0.0};
                        ss_ins_frame(&is[k], frame);
                        own[k].push_back(frame[0]);
                        own[k].push_back(frame[1]);
                    }
                }
            }
            else {
                std::vector<sample_t> o((size_t)n * STRIDE);
                for (int j = 0; j < n * STRIDE; j++)
                    o[(size_t)j] = 0.001 * ((f * STRIDE + j) % 97) - 0.03;
                if (pooled)
                    ss_ins_blocks(is, N_INS, settings.ss_interpolation, o.data(), STRIDE, n);
                else
                    for (int k = 0; k < N_INS; k++)
                        ss_ins_block(&is[k], settings.ss_interpolation, o.data(), STRIDE, n);
                out->insert(out->end(), o.begin(), o.end());
            }
            f += n;
        }
        settings.ss_portable = 0;
        for (ss_ins &i : is)
            ss_ins_free(&i);
    };
    const double unit[N_INS][2] = {{1.0, 1.0}, {1.0, 1.0}};
    /* powers of two: a voice alone in its instrument takes the volume into
       its pan's gain, (y pan) v and y (pan v) are the same bits only so */
    const double vols[N_INS][2] = {{1.0, 0.25}, {0.5, 1.0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.portable && !wide)
            continue;
        std::vector<double> own[N_INS], out;
        run(true, 1, false, unit, own, nullptr);
        run(false, c.portable, c.pooled, vols, nullptr, &out);
        ASSERT_EQ(out.size(), (size_t)total * STRIDE);
        size_t differ = 0, sounding = 0;
        for (int f = 0; f < total; f++) {
            for (int ch = 0; ch < STRIDE; ch++) {
                double want = 0.001 * ((f * STRIDE + ch) % 97) - 0.03;
                if (ch < 2) {
                    for (int k = 0; k < N_INS; k++)
                        want += own[k][(size_t)(2 * f + ch)] * vols[k][ch];
                    sounding += own[0][(size_t)(2 * f + ch)] != 0.0 && own[1][(size_t)(2 * f + ch)] != 0.0;
                }
                if (memcmp(&want, &out[(size_t)(f * STRIDE + ch)], sizeof want) != 0)
                    differ++;
            }
        }
        EXPECT_EQ(differ, 0u);
        EXPECT_GT(sounding, 4000u);
    }
}

/* A sample of the extreme 16-bit values: -32768 (every seventh point) and
   32767 (every eleventh) before point 990, then 32767 and -32767 among
   0, 1, -1 and ragged values through the loop (1000 to 2500) to the end,
   so that every read weighs extremes together. */
std::vector<int16_t> extreme_points(void)
{
    std::vector<int16_t> v(3000);
    unsigned x = 4321u;
    const int16_t small[] = {0, 1, -1, 0, -1, 1};
    for (int k = 0; k < 3000; k++) {
        x = x * 1103515245u + 12345u;
        int16_t r = (int16_t)((int)((x >> 8) % 65535u) - 32767);
        if (k < 990)
            v[(size_t)k] = k % 7 == 0 ? -32768 : (k % 11 == 0 ? 32767 : r);
        else if (k % 5 == 0)
            v[(size_t)k] = k % 2 == 0 ? 32767 : -32767;
        else
            v[(size_t)k] = k % 3 == 0 ? small[(k / 3) % 6] : r;
    }
    return v;
}

/* A SoundFont sample is held as its 16-bit points, each read as the
   double point / 32768: the loaded frames, the zone's peaks, and every
   frame its voices play through each interpolation (the SoundFont kernel,
   its four-voice lanes, the portable path, one frame at a time) are those
   of the same voices on a wave of those doubles, to the bit. */
TEST_F(Sf2Engine, SixteenBitFramesPlayTheDoublesTheyStandFor)
{
    const std::vector<int16_t> pts = extreme_points();
    sf2_sample_desc s{"extremes", pts, 1000, 2500, 44100, 60, 1};
    sf2_bank b = make_sf2_bank({{"I", {zone({{54, 1}, {8, 6900}, {11, 3000}, {28, 0xfc18}, {9, 100}})}}}, {s});
    std::string path = write_temp_file(dir, "x.sf2", make_sf2_bytes(b));

    /* the peaks of the whole zone, of the loop's reads (a frame before
       it to one past its end) and from the loop on */
    double peak = 0.0, loop_peak = 0.0, tail_peak = 0.0;
    for (int k = 0; k < (int)pts.size(); k++) {
        double a = std::fabs(pts[(size_t)k] / 32768.0);
        peak = std::max(peak, a);
        if (k >= 999 && k <= 2501)
            loop_peak = std::max(loop_peak, a);
        if (k >= 999)
            tail_peak = std::max(tail_peak, a);
    }
    ASSERT_EQ(peak, 1.0);
    ASSERT_EQ(loop_peak, 32767 / 32768.0);

    /* vibrato takes the voices off the SoundFont kernel onto the general
       one */
    struct tcase {
        const char *name;
        int interp;
        int portable;
        bool vibrato;
    } cases[] = {
        {"none", 0, 0, false},
        {"linear", 1, 0, false},
        {"cubic", 2, 0, false},
        {"lagrange", 3, 0, false},
        {"the 4-point", 4, 0, false},
        {"the 7-point", 5, 0, false},
        {"lagrange, portable", 3, 1, false},
        {"the 4-point, portable", 4, 1, false},
        {"none given, portable", -1, 1, false},
        {"none, vibrato", 0, 0, true},
        {"linear, vibrato", 1, 0, true},
        {"cubic, vibrato", 2, 0, true},
        {"lagrange, vibrato", 3, 0, true},
        {"the 4-point, vibrato", 4, 0, true},
        {"the 7-point, vibrato", 5, 0, true},
    };
    const int notes[] = {60, 72, 48, 67, 83, 41};
    const int total = 7000;
    for (const tcase &c : cases) {
        SCOPED_TRACE(c.name);
        settings.ss_interpolation = c.interp;
        settings.ss_portable = c.portable;
        ss_ins held, doubles, by_frame;
        for (ss_ins *i : {&held, &doubles, &by_frame}) {
            ss_ins_free(&ins);
            ss_ins_init(&ins);
            ASSERT_EQ(ss_load_sf2_file(&ins, path.c_str(), "I"), 0);
            *i = ins;
            ss_ins_init(&ins);
        }
        ASSERT_EQ(held.n_layers, 1);
        const ss_wave *w = held.layers[0];
        ASSERT_NE(w->pcm16, nullptr);
        ASSERT_EQ(w->size, (double)pts.size());
        for (int k = 0; k < (int)pts.size(); k++)
            ASSERT_EQ(ss_widen16(w->pcm16[k]), pts[(size_t)k] / 32768.0) << k;
        EXPECT_EQ(w->sf2->peak, peak);
        EXPECT_EQ(w->sf2->loop_peak, loop_peak);
        EXPECT_EQ(w->sf2->tail_peak, tail_peak);
        /* the loudest frame from a read's position on: that of every frame
           at or after it, as little above as the steps allow */
        const int n = (int)pts.size();
        for (int at : {0, 1, 57, n / 3, n / 2 + 5, n - 70, n - 2, n - 1, n + 10}) {
            double after = 0.0;
            for (int k = std::max(at, 0); k < n; k++)
                after = std::max(after, std::fabs(pts[(size_t)k] / 32768.0));
            double step_on = 0.0;
            for (int k = std::min(at / w->sf2->peak_step, SF2_PEAK_STEPS - 1) * w->sf2->peak_step; k < n; k++)
                step_on = std::max(step_on, std::fabs(pts[(size_t)k] / 32768.0));
            double got = ss_sf2_peak_from(w->sf2, at);
            EXPECT_GE(got, after) << at;
            EXPECT_EQ(got, step_on) << at;
        }
        EXPECT_EQ(w->sf2->peak_step, (n + SF2_PEAK_STEPS - 1) / SF2_PEAK_STEPS);
        EXPECT_EQ(ss_sf2_peak_from(w->sf2, -5.0), peak);
        /* the twin: its own channel of the doubles, the 16-bit frames let go */
        ss_wave *t = doubles.layers[0];
        sample_t *d = (sample_t *)calloc(pts.size(), sizeof(sample_t));
        ASSERT_NE(d, nullptr);
        for (size_t k = 0; k < pts.size(); k++)
            d[k] = pts[k] / 32768.0;
        ss_frames *f = t->shared;
        t->wave[0] = d;
        t->pcm16 = nullptr;
        t->shared = nullptr;
        ss_frames_drop(f);
        if (c.vibrato) {
            for (ss_ins *i : {&held, &doubles, &by_frame})
                ss_ins_set_vibrato(i, 1.5, 6.0);
        }

        ss_gen_init();
        std::vector<sample_t> a, e, o;
        long long in_lanes = 0;
        unsigned x = 5u;
        for (int fr = 0; fr < total;) {
            for (size_t k = 0; k < std::size(notes); k++) {
                if (fr == 97 * (int)k) {
                    for (ss_ins *i : {&held, &doubles, &by_frame})
                        ASSERT_GE(ss_ins_note_on(i, notes[k], 0.9, 1 + (int)k), 1);
                }
                if (fr == 3000 + 250 * (int)k) {
                    for (ss_ins *i : {&held, &doubles, &by_frame})
                        ss_ins_note_off(i, 1 + (int)k);
                }
            }
            x = x * 1103515245u + 12345u;
            int n = 1 + (int)((x >> 16) % SS_BLOCK_FRAMES);
            for (size_t k = 0; k < std::size(notes); k++)
                for (int ev : {97 * (int)k, 3000 + 250 * (int)k})
                    if (fr < ev && fr + n > ev)
                        n = ev - fr;
            if (n > total - fr)
                n = total - fr;
            std::vector<sample_t> out1((size_t)n * 2, 0.0), out2((size_t)n * 2, 0.0);
            ss_gen_count_frames(1);
            ss_ins_block(&held, c.interp, out1.data(), 2, n);
            in_lanes += ss_gen_lane_frames_counted();
            ss_gen_count_frames(0);
            ss_ins_block(&doubles, c.interp, out2.data(), 2, n);
            a.insert(a.end(), out1.begin(), out1.end());
            e.insert(e.end(), out2.begin(), out2.end());
            for (int k = 0; k < n; k++) {
                sample_t one[16] = {0};
                ss_ins_frame(&by_frame, one);
                o.push_back(one[0]);
                o.push_back(one[1]);
            }
            fr += n;
        }
        ASSERT_EQ(a.size(), e.size());
        ASSERT_EQ(a.size(), o.size());
        size_t differ = 0, differ_frame = 0, sounding = 0;
        for (size_t k = 0; k < a.size(); k++) {
            differ += memcmp(&a[k], &e[k], sizeof a[k]) != 0;
            differ_frame += memcmp(&o[k], &e[k], sizeof o[k]) != 0;
            sounding += e[k] != 0.0;
        }
        EXPECT_EQ(differ, 0u) << "the kernel's frames";
        EXPECT_EQ(differ_frame, 0u) << "one frame at a time";
        EXPECT_GT(sounding, 8000u);
        /* the 4-point and Lagrange voices went through the lanes */
        if (__builtin_cpu_supports("avx2") && c.portable == 0 && !c.vibrato && (c.interp == 3 || c.interp == 4)) {
            EXPECT_GT(in_lanes, 4000);
        }
        ss_ins_free(&held);
        ss_ins_free(&doubles);
        ss_ins_free(&by_frame);
    }
    settings.ss_portable = 0;
}

/* A SoundFont voice plays FluidSynth's 4-point cubic unless an
   interpolation is given: with none given its frames are those of -i 4,
   to the bit, and differ from those of Lagrange (-i 3), which plays them
   when it is given. The note lies five octaves below the sample's root,
   where the two part most. */
TEST_F(Sf2Engine, TheFourPointUnlessAnInterpolationIsGiven)
{
    std::vector<double> by[3];
    const int given[3] = {-1, 4, 3};
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(given[k]);
        settings.ss_interpolation = given[k];
        ss_ins_free(&ins);
        ss_ins_init(&ins);
        ss_gen_init();
        load_zones({zone({{54, 1}})});
        ASSERT_GE(ss_ins_note_on(&ins, 0, 0.8, 1), 1);
        for (int f = 0; f < 4000; f += SS_BLOCK_FRAMES) {
            std::vector<sample_t> out((size_t)SS_BLOCK_FRAMES * 2, 0.0);
            ss_ins_block(&ins, settings.ss_interpolation, out.data(), 2, SS_BLOCK_FRAMES);
            for (int j = 0; j < SS_BLOCK_FRAMES; j++)
                by[k].push_back(out[2 * (size_t)j]);
        }
        EXPECT_GT(rms(by[k], 1000, by[k].size()), 1e-3);
    }
    EXPECT_EQ(by[0], by[1]);
    EXPECT_NE(by[0], by[2]);
}

/* A note shorter than 10 ms sounds for 10 ms, as FluidSynth plays it:
   its release starts with the first block that begins 10 ms (441 frames)
   or more after the note, so a note of one frame and one of 2 ms end
   together; a longer note releases where it ends. */
TEST_F(Sf2Engine, ShortestNoteIsTenMilliseconds)
{
    struct {
        const char *name;
        int held; /* frames before the note-off */
        size_t last;
    } cases[] = {{"one frame", 1, 0}, {"2 ms", 88, 0}, {"20 ms", 882, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_free(&ins);
        ss_ins_init(&ins);
        ss_gen_init();
        load_zones({zone({{54, 1}, {38, 0xec78}})}); /* release -5000 tc: 0.06 s */
        ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 1);
        std::vector<double> l = play(c.held);
        ss_ins_note_off(&ins, 1);
        std::vector<double> rel = play(RATE / 2);
        l.insert(l.end(), rel.begin(), rel.end());
        EXPECT_EQ(voices(), 0);
        c.last = last_sounding(l);
    }
    EXPECT_EQ(cases[0].last, cases[1].last);
    /* the release of 0.06 s from the block at 448 frames */
    EXPECT_GT(cases[0].last, 448u + 2000);
    EXPECT_GT(cases[2].last, cases[1].last + 300);
}

/* A loop plays at its true length: a sine whose period divides the loop
   stays one sine across the seam, whatever the step (here a pitch that
   makes the step fractional). */
TEST_F(Sf2Engine, LoopKeepsItsLength)
{
    load_zones({zone({{54, 1}, {52, 37}})});
    ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 1);
    std::vector<double> l = play(RATE);
    /* many wraps of a 2000-frame loop: the pitch over the whole second is
       the sine's, 37 cents up */
    EXPECT_NEAR(cents(frequency(l, RATE / 10, RATE), 441.0), 37.0, 0.2);
}

/* A short loop plays seamless with the 4-point and the 7-point, as
   FluidSynth plays it: what the sample holds after the loop's end is not
   heard while the note loops, so a bank whose frames after a 10-frame loop
   are silence renders, to the bit, as one whose frames there carry on the
   loop's sine; Lagrange reads the frames as they lie, and the two differ.
   The same whether the render takes one frame at a time or stretches. */
TEST_F(Sf2Engine, AShortLoopIsSeamless)
{
    struct {
        const char *name;
        int interp;
        bool by_block;
        bool same;
    } cases[] = {
        {"the 4-point, by stretches", 4, true, true},
        {"the 4-point, by frames", 4, false, true},
        {"the 7-point, by stretches", 5, true, true},
        {"the 7-point, by frames", 5, false, true},
        {"none given (the 4-point)", -1, true, true},
        {"Lagrange reads past the loop", 3, true, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings.ss_interpolation = c.interp;
        std::vector<double> out[2];
        for (int carry_on = 0; carry_on < 2; carry_on++) {
            /* a sine of 10 frames a period, the loop frames 300 to 310 */
            std::vector<int16_t> pts;
            for (int k = 0; k < 330; k++)
                pts.push_back(k < 310 || carry_on ? (int16_t)std::lround(16000 * std::sin(2 * M_PI * k / 10.0)) : 0);
            /* a fractional step: 37 cents up */
            sf2_sample_desc smp{"short", pts, 300, 310, 44100, 60, 1};
            sf2_bank b = make_sf2_bank({{"I", {zone({{54, 1}, {52, 37}})}}}, {smp});
            std::string p = write_temp_file(dir, "short.sf2", make_sf2_bytes(b));
            ss_ins_free(&ins);
            ss_ins_init(&ins);
            ss_gen_init();
            ASSERT_EQ(ss_load_sf2_file(&ins, p.c_str(), "I"), 0);
            ASSERT_EQ(ss_ins_note_on(&ins, 60, 0.8, 1), 1);
            for (int f = 0; f < 3000; f += 100) {
                std::vector<sample_t> fr((size_t)100 * 2, 0.0);
                if (c.by_block)
                    ss_ins_block(&ins, c.interp, fr.data(), 2, 100);
                else
                    for (int j = 0; j < 100; j++) {
                        sample_t one[16] = {0};
                        ss_ins_frame(&ins, one);
                        fr[2 * (size_t)j] = one[0];
                    }
                for (int j = 0; j < 100; j++)
                    out[carry_on].push_back(fr[2 * (size_t)j]);
            }
            EXPECT_GT(rms(out[carry_on], 1000, 3000), 1e-3);
        }
        EXPECT_EQ(out[0] == out[1], c.same);
    }
}

/* Velocity splits: each note starts the zones of its velocity only. */
TEST_F(Sf2Engine, VelocitySplit)
{
    sf2_zone_desc soft = zone({{44, 0 | (63 << 8)}, {54, 1}, {17, 0xfe0c}}); /* left */
    sf2_zone_desc loud = zone({{44, 64 | (127 << 8)}, {54, 1}, {17, 500}});  /* right */
    struct {
        double vol;
        bool left, right;
    } cases[] = {{0.3, true, false}, {0.9, false, true}, {0.496, true, false}, {0.5, false, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.vol);
        ss_ins_free(&ins);
        ss_ins_init(&ins);
        ss_gen_init();
        load_zones({soft, loud});
        ASSERT_EQ(ss_ins_note_on(&ins, 60, c.vol, 1), 1);
        double l = 0, r = 0;
        for (int k = 0; k < 2000; k++) {
            sample_t f[16] = {0};
            ss_ins_frame(&ins, f);
            l += std::fabs(f[0]);
            r += std::fabs(f[1]);
        }
        EXPECT_EQ(l > 0, c.left);
        EXPECT_EQ(r > 0, c.right);
    }
}

/* The halves of a stereo pair are mono zones panned by their own pan
   generators, by the sin/cos law (FluidSynth plays them so): a left-typed
   sample panned right sounds on the right, a pair the bank centres sums in
   the middle, 3.02 dB down on each side per zone. The gains are each
   channel's level over that of the sample played alone at full scale. */
TEST_F(Sf2Engine, StereoHalvesPannedByTheirZones)
{
    const double centre = std::sin(500 * M_PI / 2002); /* -3.02 dB */
    const double wide = std::sin(750 * M_PI / 2002), narrow = std::sin(250 * M_PI / 2002);
    ASSERT_NEAR(20 * std::log10(centre), -3.02, 0.01);
    sf2_zone_desc left = zone({{54, 1}}), right = zone({{54, 1}});
    right.sample = 1;
    struct {
        const char *name;
        int left_type, right_type;
        std::vector<sf2_zone_desc> zones;
        std::vector<int> pans; /* each zone's pan, 0.1 % */
        double l, r;           /* the channels' gains */
    } cases[] = {
        {"left half centred", 4, 2, {left}, {0}, centre, centre},
        {"right half centred", 4, 2, {right}, {0}, centre, centre},
        {"left half at -50 %", 4, 2, {left}, {-250}, wide, narrow},
        {"right half at +50 %", 4, 2, {right}, {250}, narrow, wide},
        {"left half at +50 %", 4, 2, {left}, {250}, narrow, wide},
        {"left half hard right", 4, 2, {left}, {500}, 0.0, 1.0},
        {"pair at -50 % and +50 %", 4, 2, {left, right}, {-250, 250}, wide + narrow, narrow + wide},
        {"pair centred", 4, 2, {left, right}, {0, 0}, 2 * centre, 2 * centre},
        {"mono samples at -50 % and +50 %", 1, 1, {left, right}, {-250, 250}, wide + narrow, narrow + wide},
    };
    /* the levels of the two channels of a note on the zones with those pans,
       over samples of those types */
    auto levels = [&](std::vector<sf2_zone_desc> zones, const std::vector<int> &pans, int lt, int rt) {
        ss_ins_free(&ins);
        ss_ins_init(&ins);
        ss_gen_init();
        for (size_t k = 0; k < zones.size(); k++)
            zones[k].extra.push_back({17, pans[k]});
        sf2_sample_desc l{"sine L", sine_points(), 1000, 3000, 44100, 60, lt};
        sf2_sample_desc r{"sine R", sine_points(), 1000, 3000, 44100, 60, rt};
        std::string p = write_temp_file(dir, "st.sf2", make_sf2_bytes(make_sf2_bank({{"I", zones}}, {l, r})));
        EXPECT_EQ(ss_load_sf2_file(&ins, p.c_str(), "I"), 0);
        EXPECT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), (int)zones.size());
        std::vector<double> ch[2];
        for (int k = 0; k < RATE / 4; k++) {
            sample_t f[16] = {0};
            ss_ins_frame(&ins, f);
            ch[0].push_back(f[0]);
            ch[1].push_back(f[1]);
        }
        return std::make_pair(rms(ch[0], RATE / 8, RATE / 4), rms(ch[1], RATE / 8, RATE / 4));
    };
    /* the reference: a mono sample centred has the centre's gain on each side */
    auto ref = levels({left}, {0}, 1, 1);
    ASSERT_GT(ref.first, 0.0);
    ASSERT_NEAR(ref.first / ref.second, 1.0, 1e-9);
    const double unit = ref.first / centre;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto got = levels(c.zones, c.pans, c.left_type, c.right_type);
        EXPECT_NEAR(got.first / unit, c.l, 1e-3);
        EXPECT_NEAR(got.second / unit, c.r, 1e-3);
    }
}

/* The velocity's curve: a note at half volume is about 12 dB below a
   note at full volume (40 log10 of the velocity ratio), not 6. */
TEST_F(Sf2Engine, VolumeActsAsVelocity)
{
    load_zones({zone({{54, 1}})});
    double level[2];
    double vols[2] = {1.0, 0.5};
    for (int k = 0; k < 2; k++) {
        ss_gen_init();
        ins.gens = nullptr;
        ASSERT_EQ(ss_ins_note_on(&ins, 60, vols[k], 1), 1);
        std::vector<double> l = play(RATE / 4);
        level[k] = rms(l, RATE / 8, RATE / 4);
    }
    EXPECT_NEAR(20 * std::log10(level[1] / level[0]), 40 * std::log10(64.0 / 127.0), 0.2);
}

/* The bank's volume envelope through the engine: a 100 ms attack starts
   from silence, then the level holds. */
TEST_F(Sf2Engine, BankEnvelope)
{
    load_zones({zone({{54, 1}, {34, 0xf0d2}})}); /* attack -3886 tc: 0.105 s */
    ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 1);
    std::vector<double> l = play(RATE / 2);
    double early = rms(l, 0, 400), mid = rms(l, 2100, 2500), full = rms(l, RATE / 4, RATE / 2);
    EXPECT_LT(early, 0.1 * full);
    EXPECT_NEAR(mid / full, 0.5, 0.05);
    EXPECT_GT(full, 0.1);
}

/* An exclusive class: a new note of the class chokes the sounding ones
   on the same track, not notes of other classes. */
TEST_F(Sf2Engine, ExclusiveClass)
{
    sf2_zone_desc open = zone({{43, 40 | (47 << 8)}, {54, 1}, {57, 1}, {38, 2400}});
    sf2_zone_desc closed = zone({{43, 48 | (55 << 8)}, {54, 1}, {57, 1}, {38, 2400}});
    sf2_zone_desc other = zone({{43, 56 | (63 << 8)}, {54, 1}, {38, 2400}});
    load_zones({open, closed, other});
    ASSERT_EQ(ss_ins_note_on(&ins, 44, 1.0, 1), 1); /* open hi-hat */
    ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 2), 1); /* no class */
    play(1000);
    ASSERT_EQ(ss_ins_note_on(&ins, 50, 1.0, 3), 1); /* closed hi-hat */
    int released = 0, sounding = 0;
    for (const ss_gen *g = ins.gens; g != nullptr; g = g->next) {
        ASSERT_NE(g->sf2, nullptr);
        released += g->sf2->released;
        sounding += !g->sf2->released;
    }
    EXPECT_EQ(released, 1);
    EXPECT_EQ(sounding, 2);
    /* the choked one fades in about 0.9 s; the long release (4 s) of the
       others goes on */
    play(RATE);
    EXPECT_EQ(voices(), 2);
}

/* A preset layers every instrument of its zones, and its generators add
   to theirs. */
TEST_F(Sf2Engine, PresetLayersAndAddsGenerators)
{
    sf2_pzone_desc a, b;
    a.instrument = 0;
    b.instrument = 1;
    b.extra = {{51, 12}}; /* an octave up */
    load_zones({zone({{54, 1}})}, {{"Layered", 0, 3, {a, b}}}, 0, 3);
    ASSERT_EQ(ins.n_layers, 2);
    ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 2);
    double inc[2] = {1.0, 1.0};
    int k = 0;
    for (const ss_gen *g = ins.gens; g != nullptr && k < 2; g = g->next)
        inc[k++] = g->inc;
    EXPECT_NEAR(std::max(inc[0], inc[1]) / std::min(inc[0], inc[1]), 2.0, 1e-12);
}

/* A track's own attack and sustain replace the bank's; vibrato and
   portamento act on top of the bank's pitch. */
TEST_F(Sf2Engine, TrackSettingsOnTopOfTheBank)
{
    load_zones({zone({{54, 1}, {34, 0}, {38, 2400}})}); /* attack 1 s, release 4 s */
    ss_ins_set_attack(&ins, 10.0);
    ss_ins_set_sustain(&ins, 100.0);
    ASSERT_EQ(ss_ins_note_on(&ins, 60, 1.0, 1), 1);
    std::vector<double> l = play(RATE / 4);
    EXPECT_NEAR(rms(l, 1000, 3000) / rms(l, RATE / 8, RATE / 4), 1.0, 0.02);
    ss_ins_note_off(&ins, 1);
    std::vector<double> rel = play(RATE / 2);
    EXPECT_EQ(voices(), 0);
    size_t last = last_sounding(rel);
    /* the 100 ms of the release, less the end no one hears */
    EXPECT_LE((double)last, RATE / 10 + 2 * SF2_BLOCK);
    EXPECT_GT((double)last, RATE / 10 * 0.9);

    /* portamento: the pitch glides from the bank's */
    ss_ins_set_attack(&ins, 0.0);
    ss_ins_set_portamento(&ins, 1e-6);
    ASSERT_EQ(ss_ins_note_on(&ins, 67, 1.0, 2), 1);
    double inc0 = ins.gens->inc;
    EXPECT_NEAR(cents(inc0, 1.0), 700.0, 1e-6);
    play(1000);
    EXPECT_NEAR(ins.gens->inc - inc0, 1000 * 1e-6, 1e-9);
}

} // namespace
