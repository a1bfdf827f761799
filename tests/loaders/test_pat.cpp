/*
 * Kvorane tests - the Gravis patch loader: header checks and result codes,
 * wave sample fields, widths and signedness, loops and ping-pong unrolling,
 * damaged patches, and every patch of the freepats set.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "events.h"
#include "fixtures.h"
#include "loaders_test.h"
#include "base/base.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests share one instrument, `ins`, and a load appends its layers to it rather than replacing
// them. SetUp empties it once per test, so a test that loops over cases must call ss_ins_init
// itself before each load.
struct PatLoader : testing::Test {
    std::string dir;
    ss_ins ins;
    void SetUp() override
    {
        libpath_reset();
        ss_input_reset();
        kvor_mem_reset();
        ss_ins_init(&ins);
        dir = make_temp_dir();
    }
    void TearDown() override { libpath_reset(); }
    // Returns the loader's result code; the layers themselves land in `ins`. The file name is the
    // same for each call, so a case is told apart by its bytes and not by its path.
    int load(const bytes_t &b)
    {
        std::string p = write_temp_file(dir, "t.pat", b);
        return ss_load_pat_file(&ins, p.c_str());
    }
};

/* A 16-bit ramp sample of n frames: frame k holds k * 16. */
pat_sample ramp_sample(int n)
{
    // The values differ from frame to frame, so a test can tell from a value which source frame it
    // came from. That holds up to 2048 frames: frame 2047 is 32752, while frame 2048 would be
    // 32768 and no longer fit a signed 16-bit sample.
    pat_sample s;
    for (int k = 0; k < n; k++)
        s.data.push_back(k * 16);
    return s;
}

// The factor is 1/2048, a power of two, so the doubles are exact and the tests can compare them
// with EXPECT_EQ. Frame 500, for example, is 8000 / 32768 = 0.244140625.
double ramp_value(int k) { return k * 16 / 32768.0; }

TEST_F(PatLoader, OneSampleFields)
{
    pat_sample s = ramp_sample(1000);
    // Loop points in a patch are byte offsets into the sample data. At two bytes a frame, 400 and
    // 1600 become frames 200 and 800, which is what the wave must report.
    s.loop_start = 400;
    s.loop_end = 1600;
    s.mode = PAT_16BIT | PAT_LOOP;
    s.rate = 22050;
    // The patch stores frequencies in thousandths of a hertz, so 2000500 must come out as 2000.5
    // and the root 261626 as 261.626. The fractions show that the division is not done in
    // integers.
    s.low_freq = 100000;
    s.high_freq = 2000500;
    s.root_freq = 261626;
    ASSERT_EQ(load(make_pat_bytes({s})), 0);
    ASSERT_EQ(ins.n_layers, 1);
    ss_wave *w = ins.layers[0];
    EXPECT_EQ(w->size, 1000.0);
    EXPECT_EQ(w->p_size, 1000);
    EXPECT_EQ(w->n_channels, 1);
    EXPECT_EQ(w->s_rate, 22050);
    EXPECT_EQ(w->loop_start, 200.0);
    EXPECT_EQ(w->loop_end, 800.0);
    EXPECT_EQ(w->base_freq, 261.626);
    EXPECT_EQ(w->min_freq, 100.0);
    EXPECT_EQ(w->max_freq, 2000.5);
    EXPECT_EQ(w->bits, 16);
    EXPECT_EQ(w->sign, 1);
    // With no file name and a page as large as the wave, the samples are held whole in memory from
    // frame 0. That is why these tests may index w->wave directly instead of going through a
    // paging read.
    EXPECT_EQ(w->filename, nullptr);
    EXPECT_EQ(w->p_offset, 0);
    EXPECT_EQ(w->first_channel, 0);
    EXPECT_EQ(w->skip_channels, 0);
    for (int k : {0, 1, 500, 999})
        EXPECT_EQ(w->wave[0][k], ramp_value(k)) << k;
}

TEST_F(PatLoader, PingPongIsUnrolled)
{
    pat_sample s = ramp_sample(1000);
    s.loop_start = 400;
    s.loop_end = 1600;
    s.mode = PAT_16BIT | PAT_LOOP | PAT_PINGPONG;
    ASSERT_EQ(load(make_pat_bytes({s})), 0);
    ASSERT_EQ(ins.n_layers, 1);
    ss_wave *w = ins.layers[0];
    // The loop from 200 to 800 is 600 frames long, and its mirror adds that much to both the size
    // (1000 + 600) and the loop end (800 + 600). The loop start does not move, and the result
    // plays as a plain forward loop.
    EXPECT_EQ(w->size, 1600.0);
    EXPECT_EQ(w->p_size, 1600);
    EXPECT_EQ(w->loop_start, 200.0);
    EXPECT_EQ(w->loop_end, 1400.0);
    /* 0..800, then 800 down to 200, then 801..999 */
    std::vector<int> want;
    for (int k = 0; k <= 800; k++)
        want.push_back(k);
    // The turning frame 800 appears twice, once at the end of the forward part and once at the
    // start of the mirror, and the mirror includes frame 200 again. The parts are 801, 601 and 199
    // entries, 1601 in all.
    for (int k = 800; k >= 200; k--)
        want.push_back(k);
    for (int k = 801; k < 1000; k++)
        want.push_back(k);
    ASSERT_EQ(want.size(), 1601u);
    for (size_t n = 0; n < want.size(); n++)
        ASSERT_EQ(w->wave[0][n], ramp_value(want[n])) << n;
}

TEST_F(PatLoader, ModeFlags)
{
    // A loop start of -1 marks a wave that plays once; its loop end is still taken from the file.
    // Frame 0 checks the decoding: unsigned 0xc000 is (49152 - 32768) / 32768 = 0.5, and 8-bit
    // 0xc0 is (192 - 128) / 128 = 0.5. Read as a signed byte, 0xc0 would give -0.5, so the row
    // with sign 1 shows that `sign` records the flag but does not steer 8-bit decoding.
    struct {
        const char *name;
        int mode;
        std::vector<int> data;
        double loop_start, loop_end;
        double size;
        int bits, sign;
        double first; /* value of frame 0 */
    } cases[] = {
        {"no loop flag: plays once", PAT_16BIT, {0x4000, 0, 0, 0}, -1.0, 2.0, 4, 16, 1, 0.5},
        {"ping-pong without loop flag is ignored", PAT_16BIT | PAT_PINGPONG, {0x4000, 0, 0, 0}, -1.0, 2.0, 4, 16, 1, 0.5},
        {"forward loop", PAT_16BIT | PAT_LOOP, {0x4000, 0, 0, 0}, 1.0, 2.0, 4, 16, 1, 0.5},
        {"16-bit unsigned", PAT_16BIT | PAT_UNSIGNED, {0xc000, 0, 0, 0}, -1.0, 2.0, 4, 16, 0, 0.5},
        {"8-bit signed flag still decodes unsigned", 0, {0xc0, 0x80, 0, 0}, -1.0, 3.0, 4, 8, 1, 0.5},
        {"8-bit unsigned", PAT_UNSIGNED, {0x40, 0x80, 0, 0}, -1.0, 3.0, 4, 8, 0, -0.5},
        {"other bits ignored", PAT_16BIT | 0xf0, {0x4000, 0, 0, 0}, -1.0, 2.0, 4, 16, 1, 0.5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_init(&ins);
        pat_sample s;
        s.data = c.data;
        s.mode = c.mode;
        int width = (c.mode & PAT_16BIT) ? 2 : 1;
        // The start is frame 1 in either width, written in bytes. The end is 4 bytes (frame 2) for
        // 16-bit data and 3 bytes (frame 3) for 8-bit data, both short of the 4 frames, so an end
        // replaced by the sample's length would show.
        s.loop_start = 1 * width;
        s.loop_end = (c.mode & PAT_16BIT) ? 4 : 3;
        ASSERT_EQ(load(make_pat_bytes({s})), 0);
        ASSERT_EQ(ins.n_layers, 1);
        ss_wave *w = ins.layers[0];
        EXPECT_EQ(w->loop_start, c.loop_start);
        EXPECT_EQ(w->loop_end, c.loop_end);
        EXPECT_EQ(w->size, c.size);
        EXPECT_EQ(w->bits, c.bits);
        EXPECT_EQ(w->sign, c.sign);
        EXPECT_EQ(w->wave[0][0], c.first);
    }
}

TEST_F(PatLoader, OneShotWithoutAnEndPlaysWhole)
{
    /* a drum hit with loop end 0 and no loop flag (freepats' High Q) */
    pat_sample s;
    // An end of 0 taken literally would leave nothing to play, so the whole length of 300 frames
    // stands in for it. A one-shot with a nonzero end inside the sample keeps that end, as the
    // ModeFlags cases show.
    s.data.assign(300, 0x2000);
    s.mode = PAT_16BIT;
    s.loop_start = 0;
    s.loop_end = 0;
    ASSERT_EQ(load(make_pat_bytes({s})), 0);
    ASSERT_EQ(ins.n_layers, 1);
    EXPECT_EQ(ins.layers[0]->loop_start, -1.0);
    EXPECT_EQ(ins.layers[0]->loop_end, 300.0);
}

TEST_F(PatLoader, SeveralSamplesBecomeLayersInOrder)
{
    std::vector<pat_sample> v;
    // Each sample gets its own length, range, root and first frame, so layers that are swapped or
    // read from a shifted header fail some check. The ranges meet without overlapping: the first
    // ends at 199.999 Hz and the second begins at 200.
    for (int n = 0; n < 3; n++) {
        pat_sample s = ramp_sample(10 + n);
        s.mode = PAT_16BIT | PAT_LOOP;
        s.loop_start = 2;
        s.loop_end = 10;
        s.low_freq = 100000 * (n + 1);
        s.high_freq = 100000 * (n + 2) - 1;
        s.root_freq = 150000 * (n + 1);
        // Frame 0 of a ramp is 0 in every sample, so it is overwritten with a mark: 1000, 2000 or
        // 3000.
        s.data[0] = 1000 * (n + 1);
        v.push_back(s);
    }
    // This makes the middle block 11 bytes, an odd length. The third header is found only if the
    // loader steps over the data by its byte length and takes the width from each sample's own
    // mode.
    v[1].mode = 0; /* an 8-bit sample in the middle */
    v[1].data = std::vector<int>(11, 0xc0);
    v[1].loop_start = 1;
    v[1].loop_end = 5;
    ASSERT_EQ(load(make_pat_bytes(v)), 0);
    ASSERT_EQ(ins.n_layers, 3);
    EXPECT_EQ(ins.layers[0]->size, 10.0);
    EXPECT_EQ(ins.layers[1]->size, 11.0);
    EXPECT_EQ(ins.layers[1]->bits, 8);
    EXPECT_EQ(ins.layers[1]->wave[0][10], 0.5);
    EXPECT_EQ(ins.layers[2]->size, 12.0);
    for (int n = 0; n < 3; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(ins.layers[n]->min_freq, 100.0 * (n + 1));
        EXPECT_EQ(ins.layers[n]->max_freq, (100000.0 * (n + 2) - 1) / 1000.0);
        EXPECT_EQ(ins.layers[n]->base_freq, 150.0 * (n + 1));
        // The middle sample's data was replaced as a whole, so it no longer carries the mark in
        // frame 0.
        if (n != 1) {
            EXPECT_EQ(ins.layers[n]->wave[0][0], 1000.0 * (n + 1) / 32768.0);
        }
    }
    EXPECT_EQ(ins.layers[2]->wave[0][11], ramp_value(11));
}

TEST_F(PatLoader, ResultCodes)
{
    bytes_t good = make_pat_bytes({ramp_sample(10)});
    auto with = [](const pat_opts &o) { return make_pat_bytes({ramp_sample(10)}, o); };
    // The magics are fixed fields of 12 and 10 bytes, each ending in a NUL. The "long" variants
    // put a character where that NUL belongs, which catches a comparison that stops at the end of
    // the expected text.
    pat_opts bad_magic, bad_magic_case, bad_id, long_magic, long_id;
    bad_magic.magic = "GF1PATCH100";
    bad_magic_case.magic = "gf1patch110";
    long_magic.magic = "GF1PATCH110X"; /* no NUL in the 12 bytes */
    bad_id.id = "ID#000001";
    long_id.id = "ID#0000022";
    // The cuts at 6 and 16 bytes fall inside the first field (0 to 11) and the second (12 to 21),
    // so each gives that field's own code. Once both magics are sound, a file that ends early is
    // no error: the cut at 100 returns 0 with no layers.
    struct {
        const char *name;
        bytes_t bytes;
        int result;
        int layers;
    } cases[] = {
        {"valid", good, 0, 1},
        {"wrong first magic", with(bad_magic), SS_ERR_MAGIC, 0},
        {"first magic in lower case", with(bad_magic_case), SS_ERR_MAGIC, 0},
        {"first magic without its NUL", with(long_magic), SS_ERR_MAGIC, 0},
        {"wrong second magic", with(bad_id), SS_ERR_MAGIC2, 0},
        {"second magic without its NUL", with(long_id), SS_ERR_MAGIC2, 0},
        {"empty file", {}, SS_ERR_MAGIC, 0},
        {"cut inside the first magic", bytes_t(good.begin(), good.begin() + 6), SS_ERR_MAGIC, 0},
        {"cut inside the second magic", bytes_t(good.begin(), good.begin() + 16), SS_ERR_MAGIC2, 0},
        {"cut before the sample count", bytes_t(good.begin(), good.begin() + 100), 0, 0},
        {"no wave samples", make_pat_bytes({}), 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_init(&ins);
        EXPECT_EQ(load(c.bytes), c.result);
        EXPECT_EQ(ins.n_layers, c.layers);
    }
    ss_ins_init(&ins);
    // A missing file and a null name share one code, and neither may touch the instrument.
    EXPECT_EQ(ss_load_pat_file(&ins, (dir + "/missing.pat").c_str()), SS_ERR_OPEN);
    EXPECT_EQ(ss_load_pat_file(&ins, nullptr), SS_ERR_OPEN);
    EXPECT_EQ(ins.n_layers, 0);
}

TEST_F(PatLoader, FoundThroughTheLibraryPath)
{
    write_temp_file(dir, "lib.pat", make_pat_bytes({ramp_sample(10)}));
    // The first attempt must fail, or the later success would prove nothing about the library
    // path.
    EXPECT_EQ(ss_load_pat_file(&ins, "lib.pat"), SS_ERR_OPEN);
    libpath_add(dir.c_str(), 0);
    EXPECT_EQ(ss_load_pat_file(&ins, "lib.pat"), 0);
    EXPECT_EQ(ins.n_layers, 1);
}

/* A partly damaged patch loads what is sound: each case breaks one field of
   a two-sample patch and says which layers must come out. */
TEST_F(PatLoader, DamagedPatches)
{
    // The layout that the cut offsets below rely on is 239 bytes of file header, then 96 + 200 for
    // the first sample and 96 + 100 for the second. The loop bytes 20 and 80 are frames 10 and 40
    // in both samples.
    auto two = [] {
        std::vector<pat_sample> v = {ramp_sample(100), ramp_sample(50)};
        for (auto &s : v) {
            s.mode = PAT_16BIT | PAT_LOOP;
            s.loop_start = 20;
            s.loop_end = 80;
        }
        return v;
    };
    // All values are in frames as the loaded wave reports them, with a loop start of -1 for a
    // one-shot.
    struct expect_layer {
        double size, loop_start, loop_end;
    };
    // A looping sample's end is a frame that is played, so it is clamped to the last one: 99 for
    // 100 frames. A one-shot's end is a length, so it is clamped to 100. A start above the end is
    // pulled down to it: bytes 150 and 60 are frames 75 and 30, giving 30 and 30. The cut that
    // leaves 31 data bytes keeps 15 whole frames, and the loop end drops to 14.
    struct {
        const char *name;
        bytes_t bytes;
        std::vector<expect_layer> layers;
    } cases[] = {
        {"sound", make_pat_bytes(two()), {{100, 10, 40}, {50, 10, 40}}},
        {"negative root frequency ends loading",
         [&] { auto v = two(); v[1].root_freq = -1; return make_pat_bytes(v); }(),
         {{100, 10, 40}}},
        {"negative root frequency on the first",
         [&] { auto v = two(); v[0].root_freq = -5000; return make_pat_bytes(v); }(),
         {}},
        {"count promises more samples than the file holds",
         [&] { pat_opts o; o.count = 255; return make_pat_bytes(two(), o); }(),
         {{100, 10, 40}, {50, 10, 40}}},
        {"count below the samples present",
         [&] { pat_opts o; o.count = 1; return make_pat_bytes(two(), o); }(),
         {{100, 10, 40}}},
        {"file cut inside the second header",
         [&] { pat_opts o; o.truncate_at = 239 + 96 + 200 + 50; return make_pat_bytes(two(), o); }(),
         {{100, 10, 40}}},
        {"file cut inside the second sample's data",
         [&] { pat_opts o; o.truncate_at = 239 + 96 + 200 + 96 + 31; return make_pat_bytes(two(), o); }(),
         {{100, 10, 40}, {15, 10, 14}}},
        {"data length beyond the file",
         [&] { auto v = two(); v[1].data_len = 1 << 30; return make_pat_bytes(v); }(),
         {{100, 10, 40}, {50, 10, 40}}},
        {"data length all ones",
         [&] { auto v = two(); v[0].data_len = 0xffffffffLL; return make_pat_bytes(v); }(),
         /* the first sample swallows the rest of the file: its own data,
            the second header and data, as 16-bit frames */
         {{(200 + 96 + 100) / 2, 10, 40}}},
        {"empty sample is skipped",
         [&] { auto v = two(); v[0].data.clear(); return make_pat_bytes(v); }(),
         {{50, 10, 40}}},
        {"odd 16-bit data length: the next header is still found",
         [&] { auto v = two(); v[0].data_len = 201; auto b = make_pat_bytes(v);
               // Setting data_len changes only the length the header declares, so the 201st byte
               // is put in by hand right after the first sample's 200. The loader must drop the
               // half frame but still step over its byte to reach the second header.
               b.insert(b.begin() + 239 + 96 + 200, 0x55); return b; }(),
         {{100, 10, 40}, {50, 10, 40}}},
        {"loop end beyond the sample is clamped",
         [&] { auto v = two(); v[0].loop_end = 5000; return make_pat_bytes(v); }(),
         {{100, 10, 99}, {50, 10, 40}}},
        {"loop end equal to the data length is clamped to the last frame",
         [&] { auto v = two(); v[0].loop_end = 200; return make_pat_bytes(v); }(),
         {{100, 10, 99}, {50, 10, 40}}},
        {"negative loop start of a looping sample is clamped",
         [&] { auto v = two(); v[0].loop_start = -400; return make_pat_bytes(v); }(),
         {{100, 0, 40}, {50, 10, 40}}},
        {"loop start above loop end",
         [&] { auto v = two(); v[0].loop_start = 150; v[0].loop_end = 60; return make_pat_bytes(v); }(),
         {{100, 30, 30}, {50, 10, 40}}},
        {"one-shot loop end beyond the sample ends at the sample",
         [&] { auto v = two(); v[0].mode = PAT_16BIT; v[0].loop_end = 1 << 30; return make_pat_bytes(v); }(),
         {{100, -1, 100}, {50, 10, 40}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_init(&ins);
        // Damage past the two magics is never a failed load here; only the number and shape of the
        // layers tell the cases apart.
        EXPECT_EQ(load(c.bytes), 0);
        ASSERT_EQ(ins.n_layers, (int)c.layers.size());
        for (size_t n = 0; n < c.layers.size(); n++) {
            SCOPED_TRACE(n);
            ss_wave *w = ins.layers[n];
            EXPECT_EQ(w->size, c.layers[n].size);
            EXPECT_EQ(w->p_size, (int)c.layers[n].size);
            EXPECT_EQ(w->loop_start, c.layers[n].loop_start);
            EXPECT_EQ(w->loop_end, c.layers[n].loop_end);
        }
    }
}

/* Ping-pong loops whose points lie outside the sample are clamped into it
   before unrolling; the unrolled wave is the loaded loop and its mirror. */
TEST_F(PatLoader, DamagedPingPongLoops)
{
    // Clamping comes before the loop's length is taken. With bytes 180 and 40 the points are
    // frames 90 and 20, the start is pulled to 20, and a loop of length 0 adds no frames. The
    // whole-sample case goes from 0 to 99 and grows the wave to 199.
    struct {
        const char *name;
        int64_t loop_start, loop_end; /* bytes */
        double ls, le;                /* frames after clamping */
    } cases[] = {
        {"inside", 40, 160, 20, 80},
        {"end beyond the sample", 40, 100000, 20, 99},
        {"end at the data length", 40, 200, 20, 99},
        {"start negative", -1000, 160, 0, 80},
        {"start above end", 180, 40, 20, 20},
        {"both beyond", 5000, 9000, 99, 99},
        {"whole sample", 0, 198, 0, 99},
        {"fractional points", 41, 161, 20.5, 80.5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_init(&ins);
        pat_sample s = ramp_sample(100);
        s.mode = PAT_16BIT | PAT_LOOP | PAT_PINGPONG;
        s.loop_start = c.loop_start;
        s.loop_end = c.loop_end;
        ASSERT_EQ(load(make_pat_bytes({s})), 0);
        ASSERT_EQ(ins.n_layers, 1);
        ss_wave *w = ins.layers[0];
        // The added length is the whole part of the difference, while the loop points keep their
        // fractions: 20.5 and 80.5 give 60 extra frames and a loop end of 140.5.
        int L = (int)(c.le - c.ls);
        EXPECT_EQ(w->size, 100.0 + L);
        EXPECT_EQ(w->p_size, 100 + L);
        EXPECT_EQ(w->loop_start, c.ls);
        EXPECT_EQ(w->loop_end, c.le + L);
        std::vector<int> want;
        int le = (int)c.le;
        for (int k = 0; k <= le; k++)
            want.push_back(k);
        // The comparison is with the unrounded start. For 20.5 the mirror stops at frame 21 and
        // has 60 entries; for a start of exactly 20 it has 61.
        for (int k = le; k >= c.ls; k--)
            want.push_back(k);
        for (int k = le + 1; k < 100; k++)
            want.push_back(k);
        // A whole-numbered loop gives 100 + L + 1 entries, because both of its ends are mirrored;
        // the fractional one gives 100 + L, here 81 + 60 + 19 = 160.
        ASSERT_LE(want.size(), (size_t)(100 + L + 1));
        for (size_t n = 0; n < want.size(); n++)
            ASSERT_EQ(w->wave[0][n], ramp_value(want[n])) << n;
    }
}

TEST_F(PatLoader, EveryCutOfAPatchLoadsOrFailsCleanly)
{
    std::vector<pat_sample> v = {ramp_sample(20), ramp_sample(7)};
    // A ping-pong loop comes first so that cuts inside its data leave a shortened sample that
    // still has to be clamped and unrolled. The second sample is 8-bit; its ramp values reach only
    // 96 and so fit a byte.
    v[0].mode = PAT_16BIT | PAT_LOOP | PAT_PINGPONG;
    v[0].loop_start = 4;
    v[0].loop_end = 30;
    v[1].mode = 0;
    bytes_t full = make_pat_bytes(v);
    // The range includes the full size, so the last round loads the uncut patch.
    for (size_t n = 0; n <= full.size(); n++) {
        SCOPED_TRACE(n);
        ss_ins_init(&ins);
        int r = load(bytes_t(full.begin(), full.begin() + n));
        EXPECT_TRUE(r == 0 || r == SS_ERR_MAGIC || r == SS_ERR_MAGIC2) << r;
        EXPECT_LE(ins.n_layers, 2);
        // A sample cut down to no whole frame must be left out rather than become an empty layer.
        for (int k = 0; k < ins.n_layers; k++)
            EXPECT_GE(ins.layers[k]->size, 1.0);
    }
}

TEST_F(PatLoader, EveryByteOfAPatchBrokenInTurn)
{
    /* Each byte of a two-sample patch set to 0xFF, 0x00 and 0x80 in turn:
       the load ends with a result code, and every layer holds at most the
       bytes the file has, with its loop on its own frames. */
    std::vector<pat_sample> v = {ramp_sample(20), ramp_sample(9)};
    // Between them the two samples cover both widths and both kinds of loop, so a broken byte can
    // hit the mode, length or loop fields of either sort.
    v[0].mode = PAT_16BIT | PAT_LOOP | PAT_PINGPONG;
    v[0].loop_start = 4;
    v[0].loop_end = 30;
    v[1].mode = PAT_LOOP;
    v[1].loop_start = 2;
    v[1].loop_end = 7;
    bytes_t full = make_pat_bytes(v);
    for (int value : {0xff, 0x00, 0x80}) {
        for (size_t n = 0; n < full.size(); n++) {
            SCOPED_TRACE(n);
            bytes_t b = full;
            b[n] = (uint8_t)value;
            ss_ins_init(&ins);
            int r = load(b);
            // SS_ERR_MEMORY is not accepted: a length field broken into a huge number must be cut
            // to what the file holds and must not turn into a huge request for memory.
            ASSERT_TRUE(r == 0 || r == SS_ERR_MAGIC || r == SS_ERR_MAGIC2) << r;
            for (int k = 0; k < ins.n_layers; k++) {
                ss_wave *w = ins.layers[k];
                ASSERT_GE(w->size, 1.0);
                /* at most every byte after the headers, unrolled once */
                ASSERT_LE(w->size, 2.0 * (double)full.size());
                ASSERT_EQ(w->p_size, (int)w->size);
                // One-shots have a start of -1 and may end at the size itself, so the strict bound
                // on the end applies to looping waves only.
                if (w->loop_start >= 0) {
                    ASSERT_LE(w->loop_start, w->loop_end);
                    ASSERT_LT(w->loop_end, w->size);
                }
            }
        }
    }
}

/* ---- The freepats set of the Debian package ---- */

TEST_F(PatLoader, EveryFreepatsPatchLoads)
{
    std::vector<std::string> files = package_files("freepats", ".pat");
    if (files.empty())
        GTEST_SKIP() << "freepats is not installed";
    // A listing that is not empty but far too short would let the loop below pass while checking
    // little.
    EXPECT_GE(files.size(), 100u);
    for (const std::string &f : files) {
        SCOPED_TRACE(f);
        ss_ins_init(&ins);
        ASSERT_EQ(ss_load_pat_file(&ins, f.c_str()), 0);
        ASSERT_GT(ins.n_layers, 0);
        for (int n = 0; n < ins.n_layers; n++) {
            ss_wave *w = ins.layers[n];
            EXPECT_GE(w->size, 1.0);
            EXPECT_GT(w->s_rate, 0);
            EXPECT_GT(w->base_freq, 0.0);
            EXPECT_LE(w->min_freq, w->max_freq);
            // Equality is allowed here for one-shots, which end at their length; the looping case
            // below needs an end that is a real frame.
            EXPECT_LE(w->loop_end, w->size);
            if (w->loop_start >= 0) {
                EXPECT_LE(w->loop_start, w->loop_end);
                EXPECT_LT(w->loop_end, w->size);
            }
            double peak = 0;
            // The peak shows that the samples were really decoded: near zero would mean silence,
            // and above 1.0 a wrong scale.
            for (int k = 0; k < w->p_size; k++)
                peak = std::max(peak, std::fabs(w->wave[0][k]));
            EXPECT_GT(peak, 0.01) << "layer " << n;
            EXPECT_LE(peak, 1.0);
        }
        /* and it sounds */
        int n = playable_note(&ins);
        ASSERT_GE(n, 0);
        // Checks the patch through the engine for a quarter of a second, since fields that look
        // right can still give a layer that makes no sound.
        EXPECT_GT(note_energy(&ins, n, settings.ss_frequency / 4), 1e-9) << "note " << n;
    }
}

/* A freepats piano note through the engine: it sounds while held and fades
   out over the sustain time after its release. */
TEST_F(PatLoader, FreepatsNoteSounds)
{
    std::vector<std::string> files = package_files("freepats", "000_Acoustic_Grand_Piano.pat");
    if (files.empty())
        GTEST_SKIP() << "freepats is not installed";
    // The engine's state is global, so it is reset before the note and again at the end to keep
    // this note out of other tests.
    ss_engine_reset();
    ss_gen_init();
    ASSERT_EQ(ss_load_pat_file(&ins, files[0].c_str()), 0);
    ss_ins_set_sustain(&ins, 100.0);
    ASSERT_GT(ss_ins_note_on(&ins, 60, 1.0, 1), 0);
    double energy = 0;
    // Half a second of held note; the sum below is divided by this count, which makes the
    // threshold a mean power that does not depend on the output rate.
    int held = settings.ss_frequency / 2;
    for (int k = 0; k < held; k++) {
        sample_t frame[16] = {0};
        ASSERT_EQ(ss_ins_frame(&ins, frame), 1);
        energy += frame[0] * frame[0];
    }
    EXPECT_GT(energy / held, 1e-5); /* not silent */
    // The 100.0 given to ss_ins_set_sustain is in milliseconds, so the fade should take a tenth of
    // the output rate: 4410 frames at 44100 Hz.
    int frames = release_frames(&ins, 1, 10 * settings.ss_frequency);
    /* 100 ms of release at the output rate, give or take a frame. */
    EXPECT_NEAR(frames, settings.ss_frequency / 10, 2);
    ss_engine_reset();
}

/* A patch of one 8-bit one-shot sample of `frames` frames of silence that
   takes no room on the disk: the headers, then a hole. */
std::string sparse_pat(const std::string &dir, const std::string &name, int64_t frames)
{
    // The header declares `frames` bytes while the data stays empty, so only the headers are
    // written. One byte a frame makes the final length 239 + 96 + frames.
    pat_sample s;
    s.mode = 0;
    s.data_len = frames;
    std::string p = write_temp_file(dir, name, make_pat_bytes({s}));
    // An empty string reports that the file could not be extended; callers assert on it before
    // they load.
    if (truncate(p.c_str(), 239 + 96 + frames) != 0)
        return "";
    return p;
}

/* Every wave sample is charged to the song's memory, a ping-pong loop with
   its unrolled length. A sample that passes the bound fails the whole load
   (SS_ERR_MEMORY, a message naming the bound): the layers this load added
   are taken back with their memory, those of earlier loads stay. */
TEST_F(PatLoader, SampleMemoryIsChargedAndTheBoundFailsTheLoad)
{
    pat_sample one = ramp_sample(1000);
    pat_sample pp = ramp_sample(1000);
    pp.loop_start = 400;
    pp.loop_end = 1600;
    pp.mode = PAT_16BIT | PAT_LOOP | PAT_PINGPONG;
    std::string p = write_temp_file(dir, "two.pat", make_pat_bytes({one, pp}));
    const size_t S = sizeof(sample_t);
    // Unrolling needs the loaded 1000 frames and the new 1600 at the same time, on top of the
    // first sample's 1000. The peak is therefore 3600 frames, though only 2600 stay charged once
    // the loaded copy is given back. One byte below the peak fails, and exactly the peak fits.
    struct Case {
        const char *name;
        size_t limit;
        int result;
        size_t used; /* the account afterwards */
    } cases[] = {
        {"both fit", 100000, 0, 1000 * S + 1600 * S},
        {"the second sample passes", 2000 * S - 1, SS_ERR_MEMORY, 0},
        {"the unrolled loop passes", 3600 * S - 1, SS_ERR_MEMORY, 0},
        {"the unrolled loop just fits", 3600 * S, 0, 1000 * S + 1600 * S},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvor_mem_reset();
        kvor_mem_limit = c.limit;
        ss_ins_init(&ins);
        int r = 0;
        std::string err = stderr_of([&] { r = ss_load_pat_file(&ins, p.c_str()); });
        // A failed load must bring the account back to 0 even though the first sample had already
        // been charged and added as a layer.
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(kvor_mem_used, c.used);
        EXPECT_EQ(ins.n_layers, r == 0 ? 2 : 0);
        if (r == 0)
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find("bound of 0 MB (samples of '" + p + "')"), std::string::npos) << err;
    }

    /* a later load that fails leaves the layers of the earlier one */
    kvor_mem_reset();
    // The first load just fits its peak and leaves 2600 frames charged. The second gets its first
    // sample in, reaching 3600, and fails on the next, so it has a layer of its own to take back.
    // It also shows that direct loads of one file, outside a render, are each charged.
    kvor_mem_limit = 3600 * S;
    ss_ins_init(&ins);
    ASSERT_EQ(ss_load_pat_file(&ins, p.c_str()), 0);
    std::string err = stderr_of([&] { EXPECT_EQ(ss_load_pat_file(&ins, p.c_str()), SS_ERR_MEMORY); });
    EXPECT_EQ(ins.n_layers, 2);
    EXPECT_EQ(kvor_mem_used, 2600 * S);
    EXPECT_EQ(ins.layers[1]->size, 1600.0);
}

/* Under a bounded address space (`ulimit -v`) a sample that cannot be
   allocated fails the load; it used to end it quietly with the layers so
   far, playing less than the patch. */
TEST_F(PatLoader, UnallocatableSampleFailsTheLoad)
{
    if (KVOR_TEST_SANITIZED)
        GTEST_SKIP() << "the sanitizers need more address space than the bound leaves";
    /* 60 million frames: 480 MB as samples */
    std::string p = sparse_pat(dir, "huge.pat", 60000000);
    ASSERT_FALSE(p.empty());
    // The child may map 200 MB more than it has, well short of the 480 MB needed. Its changes to
    // `ins` are lost to the parent after the fork, so both conditions are checked inside and
    // passed back as the exit status.
    int r = in_bounded_child((size_t)200 << 20, [&] {
        int got = ss_load_pat_file(&ins, p.c_str());
        return got == SS_ERR_MEMORY && ins.n_layers == 0 ? 0 : 1;
    });
    EXPECT_EQ(r, 0);
}

/* Loads of one patch within a render share its waves: 10,000 loads cost
   one patch's memory (they took 5 MB each before), while two different
   files each cost their own. A bound that holds one patch and not two
   tells them apart. */
TEST_F(PatLoader, LoadsOfOnePatchInARenderShareItsWaves)
{
    std::string p = sparse_pat(dir, "big.pat", 2000000);
    ASSERT_FALSE(p.empty());
    // The copy has the same bytes under another name, so sharing that went by content instead of
    // by file would make the second case succeed.
    bytes_t copy = read_file(p);
    write_temp_file(dir, "copy.pat", copy);
    std::string many;
    for (int n = 0; n < 10000; n++)
        many += "{ pat \"" + dir + "/big.pat\" }\n";
    // Two patches need 32 MB against a bound of 24, so the second file fails. Without sharing, the
    // first script would run out at its second load.
    struct Case {
        const char *name;
        std::string script;
        int status;
    } cases[] = {
        {"one patch loaded 10,000 times", many + "c4\n", KVOR_EXIT_OK},
        {"two files of the same patch", "{ pat \"" + dir + "/big.pat\" } { pat \"" + dir + "/copy.pat\" } c4\n",
         KVOR_EXIT_LOAD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Waves and charges left by the first case would count against the second. The limit is
        // set after the reset so that the reset cannot undo it.
        reset_all();
        kvor_mem_limit = (size_t)24 << 20; /* one patch is 16 MB of samples */
        // Compiling succeeds in both cases; the failed load shows only in the status of the
        // render.
        ASSERT_EQ(compile_kvs_string(c.script.c_str()), 0);
        capture_err_start();
        int status = ss_song_render(0, "wav", (dir + "/out.wav").c_str());
        std::string out = capture_err_stop();
        EXPECT_EQ(status, c.status) << out;
        // The first patch fits in either script, so a message about it would mean that the wrong
        // load was refused.
        EXPECT_EQ(out.find("the samples of '" + dir + "/big.pat'"), std::string::npos) << out;
        // The message must be there exactly when the load is expected to fail, so one check serves
        // both cases.
        EXPECT_EQ(out.find("no memory for the samples of '" + dir + "/copy.pat'") != std::string::npos,
                  c.status == KVOR_EXIT_LOAD)
            << out;
    }
    // Keeps the lowered memory limit from reaching the tests that run after this one.
    reset_all();
}

} // namespace
