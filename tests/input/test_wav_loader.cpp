/*
 * Kvorane tests - the WAV loader: header fields, chunks before and between
 * "fmt " and "data", the formats that load and those that fail, odd
 * lengths, the page size, and the samples the paging then reads.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "fixtures.h"
#include "input_test.h"
#include "kvor.h"
#include "input/decode.h"
#include "input/loaders.h"
#include "input/support.h"
#include "softsynth/synth.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct WavLoader : testing::Test {
    std::string dir;
    void SetUp() override
    {
        libpath_reset();
        transconv_reset();
        ss_input_reset();
        settings_reset();
        kvor_mem_reset();
        ss_interpolation = 0;
        dir = make_temp_dir();
    }
    void TearDown() override
    {
        libpath_reset();
        transconv_reset();
        ss_input_reset();
        settings_reset();
    }
    std::string put(const std::string &name, const bytes_t &b) { return write_temp_file(dir, name, b); }
    ss_wave *load(const std::string &path, double loop_start = -1, double loop_end = -1)
    {
        return ss_load_wav_file(path.c_str(), 440.0, 20.0, 2000.0, loop_start, loop_end, 0, 0);
    }
};

/* n frames of a ramp in one channel: frame k holds k * step. */
std::vector<int> ramp(int n, int step, int channels = 1)
{
    std::vector<int> v;
    for (int k = 0; k < n; k++)
        for (int c = 0; c < channels; c++)
            v.push_back((k * step + c * 1000) % 32768);
    return v;
}

TEST_F(WavLoader, CanonicalStereoHeader)
{
    /* 16-bit stereo at 22050 Hz, 400000 data bytes. */
    std::string p = put("s.wav", make_wav_bytes(2, 22050, 16, std::vector<int>(200000, 0)));
    ss_wave *w = ss_load_wav_file(p.c_str(), 261.6, 30.0, 4000.0, 10.0, 900.0, 1, 2);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size, 100000.0);
    EXPECT_EQ(w->p_size, 100000);
    EXPECT_EQ(w->n_channels, 2);
    EXPECT_EQ(w->s_rate, 22050);
    EXPECT_EQ(w->bits, 16);
    EXPECT_EQ(w->sign, 1);
    EXPECT_EQ(w->f_pos, 44);
    EXPECT_EQ(w->p_offset, 100000);
    EXPECT_EQ(w->base_freq, 261.6);
    EXPECT_EQ(w->min_freq, 30.0);
    EXPECT_EQ(w->max_freq, 4000.0);
    EXPECT_EQ(w->loop_start, 10.0);
    EXPECT_EQ(w->loop_end, 900.0);
    EXPECT_EQ(w->first_channel, 1);
    EXPECT_EQ(w->skip_channels, 2);
    EXPECT_EQ(w->page_faults, 0);
    ASSERT_NE(w->filename, nullptr);
    EXPECT_STREQ(w->filename, p.c_str());
    /* The page's memory is taken at the load, so that a sample that cannot
       be held fails there; but nothing is read yet: the page is silence
       until the first read loads it (p_offset above). */
    ASSERT_NE(w->wave[0], nullptr);
    ASSERT_NE(w->wave[1], nullptr);
    EXPECT_EQ(w->wave[0][0], 0.0);
    EXPECT_EQ(w->wave[1][99999], 0.0);
    ss_free_wave(w);
}

TEST_F(WavLoader, PageSize)
{
    std::string p = put("s.wav", make_wav_bytes(2, 22050, 16, std::vector<int>(200000, 0)));
    struct {
        const char *name;
        int page_size;
        int expected;
    } cases[] = {
        {"default", 441000, 100000},
        {"smaller page", 1000, 1000},
        {"page equal to the size", 100000, 100000},
        {"no limit (-b -1 stored as INT_MAX)", 2147483647, 100000},
        {"-1 reaching the loader: whole wave", -1, 100000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_page_size = c.page_size;
        ss_wave *w = load(p);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->p_size, c.expected);
        EXPECT_EQ(w->size, 100000.0);
        ss_free_wave(w);
    }
}

TEST_F(WavLoader, LayoutCases)
{
    wav_opts fmt18;
    fmt18.fmt_body = 18;
    wav_opts fmt300;
    fmt300.fmt_body = 300;
    wav_opts list_between;
    list_between.between = {{"LIST", bytes_t(26, 'x')}};
    wav_opts odd_list;
    odd_list.between = {{"LIST", bytes_t(13, 0x7f)}, {"fact", {4, 0, 0, 0}}};
    wav_opts before;
    before.before_fmt = {{"JUNK", bytes_t(28, 0xff)}};
    wav_opts smpl_cue;
    smpl_cue.between = {{"cue ", bytes_t(24, 0x55)}, {"smpl", bytes_t(60, 0x66)}};
    smpl_cue.after = {{"LIST", bytes_t(10, 'i')}};
    wav_opts data_first;
    data_first.omit_data = true; /* data comes before fmt, written by hand below */
    wav_opts fmt14;
    fmt14.fmt_body = 14;

    struct {
        const char *name;
        bytes_t bytes;
        long f_pos;
        double frames;
        int bits;
    } cases[] = {
        {"canonical 16-bit mono", make_wav_bytes(1, 44100, 16, ramp(100, 7)), 44, 100, 16},
        {"8-bit mono: frames equal bytes", make_wav_bytes(1, 8000, 8, std::vector<int>(300, 128)), 44, 300, 8},
        {"8-bit stereo", make_wav_bytes(2, 8000, 8, std::vector<int>(300, 128)), 44, 150, 8},
        {"fmt of 18 bytes", make_wav_bytes(1, 44100, 16, ramp(100, 7), fmt18), 46, 100, 16},
        {"fmt of 14 bytes (no bits field)", make_wav_bytes(1, 44100, 16, ramp(100, 7), fmt14), 42, 100, 16},
        {"fmt of 300 bytes", make_wav_bytes(1, 44100, 16, ramp(100, 7), fmt300), 328, 100, 16},
        {"LIST between fmt and data", make_wav_bytes(1, 44100, 16, ramp(100, 7), list_between), 44 + 34, 100, 16},
        {"odd LIST with pad byte, then fact", make_wav_bytes(1, 44100, 16, ramp(100, 7), odd_list),
         44 + 8 + 14 + 12, 100, 16},
        {"JUNK before fmt", make_wav_bytes(1, 44100, 16, ramp(100, 7), before), 44 + 36, 100, 16},
        {"cue and smpl between, LIST after", make_wav_bytes(1, 44100, 16, ramp(100, 7), smpl_cue),
         44 + 32 + 68, 100, 16},
        {"16 channels", make_wav_bytes(16, 44100, 16, std::vector<int>(16 * 10, 0)), 44, 10, 16},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = put("l.wav", c.bytes);
        ss_wave *w = load(p);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->f_pos, c.f_pos);
        EXPECT_EQ(w->size, c.frames);
        EXPECT_EQ(w->loop_end, c.frames);
        EXPECT_EQ(w->bits, c.bits);
        ss_free_wave(w);
    }
}

TEST_F(WavLoader, DataChunkBeforeFmt)
{
    /* RIFF WAVE, data (4 samples), then fmt. */
    bytes_t v;
    fx_put_text(v, "RIFF", 4);
    fx_put32(v, 4 + 16 + 8 + 24);
    fx_put_text(v, "WAVE", 4);
    fx_put_chunk(v, "data", {0x00, 0x40, 0x00, 0xc0, 0, 0, 0, 0});
    bytes_t fmt;
    fx_put16(fmt, 1);
    fx_put16(fmt, 1);
    fx_put32(fmt, 44100);
    fx_put32(fmt, 88200);
    fx_put16(fmt, 2);
    fx_put16(fmt, 16);
    fx_put_chunk(v, "fmt ", fmt);
    ss_wave *w = load(put("d.wav", v));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->f_pos, 20);
    EXPECT_EQ(w->size, 4.0);
    EXPECT_EQ(ss_get_sample(w, 0, 0), 0.5);
    EXPECT_EQ(ss_get_sample(w, 0, 1), -0.5);
    ss_free_wave(w);
}

TEST_F(WavLoader, SamplesAfterOtherChunksAreTheDataChunks)
{
    /* A LIST chunk full of loud bytes between fmt and data must not be
       read as samples: every frame of the wave is the ramp. */
    wav_opts o;
    o.between = {{"LIST", bytes_t(101, 0x7f)}};
    std::vector<int> data = ramp(1000, 30);
    std::string p = put("r.wav", make_wav_bytes(1, 44100, 16, data, o));
    for (int page : {441000, 100}) {
        SCOPED_TRACE(page);
        ss_page_size = page;
        ss_wave *w = load(p);
        ASSERT_NE(w, nullptr);
        for (int k : {0, 1, 99, 100, 500, 999, 3, 998})
            EXPECT_EQ(ss_get_sample(w, 0, k), data[k] / 32768.0) << "frame " << k;
        ss_free_wave(w);
    }
}

TEST_F(WavLoader, StereoAndEightBitSamples)
{
    std::string p = put("st.wav", make_wav_bytes(2, 44100, 16, {16384, -16384, 8192, -32768}));
    ss_wave *w = load(p);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(ss_get_sample(w, 0, 0), 0.5);
    EXPECT_EQ(ss_get_sample(w, 1, 0), -0.5);
    EXPECT_EQ(ss_get_sample(w, 0, 1), 0.25);
    EXPECT_EQ(ss_get_sample(w, 1, 1), -1.0);
    ss_free_wave(w);

    p = put("e.wav", make_wav_bytes(1, 8000, 8, {0x80, 0x00, 0xff, 0xc0}));
    w = load(p);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->s_rate, 8000);
    EXPECT_EQ(ss_get_sample(w, 0, 0), 0.0);
    EXPECT_EQ(ss_get_sample(w, 0, 1), -1.0);
    EXPECT_EQ(ss_get_sample(w, 0, 2), 0.9921875);
    EXPECT_EQ(ss_get_sample(w, 0, 3), 0.5);
    ss_free_wave(w);
}

TEST_F(WavLoader, OddDataLengthKeepsFractionalLoopEnd)
{
    /* 1001 bytes of 16-bit mono: 500.5 frames. */
    std::string p = put("o.wav", make_wav_bytes_raw(1, 44100, 16, bytes_t(1001, 0)));
    ss_wave *w = load(p);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size, 500.0);
    EXPECT_EQ(w->loop_end, 500.5);
    EXPECT_EQ(w->p_size, 500);
    ss_free_wave(w);
}

TEST_F(WavLoader, DataLengthBeyondTheFile)
{
    struct {
        const char *name;
        int64_t declared;
        double frames;
    } cases[] = {
        {"a little more", 1000, 100},
        {"all ones (a streaming writer's placeholder)", 0xffffffffLL, 100},
        {"top bit set", 0x80000000LL, 100},
        {"less than the file", 50, 25},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        wav_opts o;
        o.data_len = c.declared;
        ss_page_size = 2147483647;
        ss_wave *w = load(put("b.wav", make_wav_bytes(1, 44100, 16, ramp(100, 3), o)));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->size, c.frames);
        EXPECT_EQ(w->p_size, (int)c.frames);
        ss_free_wave(w);
    }
}

TEST_F(WavLoader, DataWithoutAWholeFrameGivesAnEmptyWave)
{
    struct {
        const char *name;
        bytes_t bytes;
        double loop_end;
    } cases[] = {
        {"empty data chunk", make_wav_bytes_raw(1, 44100, 16, {}), 0.0},
        {"one byte of 16-bit data", make_wav_bytes_raw(1, 44100, 16, {0x12}), 0.5},
        {"stereo data shorter than a frame", make_wav_bytes_raw(2, 44100, 16, {1, 2}), 0.5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_wave *w = load(put("e.wav", c.bytes));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->size, 0.0);
        EXPECT_EQ(w->loop_end, c.loop_end);
        /* Nothing is there to read. */
        EXPECT_EQ(ss_get_sample(w, 0, 0), 0.0);
        ss_free_wave(w);
    }
}

TEST_F(WavLoader, SamplingRateIsTakenAsWritten)
{
    for (int rate : {0, 1, 8000, 0x7fffffff}) {
        SCOPED_TRACE(rate);
        wav_opts o;
        o.rate_field = rate;
        ss_wave *w = load(put("r.wav", make_wav_bytes(1, 44100, 16, ramp(10, 1), o)));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->s_rate, rate);
        ss_free_wave(w);
    }
}

TEST_F(WavLoader, FilesThatFail)
{
    auto with = [](void (*f)(wav_opts &)) {
        wav_opts o;
        f(o);
        return make_wav_bytes(1, 44100, 16, ramp(100, 7), o);
    };
    bytes_t good = make_wav_bytes(1, 44100, 16, ramp(100, 7));
    struct {
        const char *name;
        bytes_t bytes;
    } cases[] = {
        {"form type not WAVE", with([](wav_opts &o) { o.form = "AVI "; })},
        {"format tag 3 (float)", with([](wav_opts &o) { o.format_tag = 3; })},
        {"format tag 0xFFFE (extensible)", with([](wav_opts &o) { o.format_tag = 0xfffe; })},
        {"format tag 0", with([](wav_opts &o) { o.format_tag = 0; })},
        {"channel count 0", with([](wav_opts &o) { o.channels_field = 0; })},
        {"channel count 17", with([](wav_opts &o) { o.channels_field = 17; o.block_align = 34; })},
        {"channel count negative as 16-bit", with([](wav_opts &o) { o.channels_field = 0xffff; })},
        {"24-bit", with([](wav_opts &o) { o.block_align = 3; })},
        {"32-bit", with([](wav_opts &o) { o.block_align = 4; })},
        {"block alignment 0", with([](wav_opts &o) { o.block_align = 0; })},
        {"fmt shorter than 14 bytes", with([](wav_opts &o) { o.fmt_body = 12; })},
        {"fmt length beyond the file", with([](wav_opts &o) { o.fmt_len = 100000; })},
        {"no fmt chunk", with([](wav_opts &o) { o.omit_fmt = true; })},
        {"no data chunk", with([](wav_opts &o) { o.omit_data = true; })},
        {"no data chunk, LIST instead", with([](wav_opts &o) { o.omit_data = true; o.after = {{"LIST", bytes_t(20, 1)}}; })},
        {"cut inside the data chunk header", bytes_t(good.begin(), good.begin() + 40)},
        {"cut inside fmt", bytes_t(good.begin(), good.begin() + 28)},
        {"only RIFF", bytes_t(good.begin(), good.begin() + 4)},
        {"empty file", {}},
        {"text file", bytes_t({'h', 'e', 'l', 'l', 'o', '\n'})},
        {"chunk length running past the end before data", good},
    };
    /* A LIST of 4 bytes between fmt and data that declares 4096. */
    wav_opts lo;
    lo.between = {{"LIST", bytes_t(4, 0)}};
    cases[sizeof cases / sizeof cases[0] - 1].bytes = make_wav_bytes(1, 44100, 16, ramp(100, 7), lo);
    cases[sizeof cases / sizeof cases[0] - 1].bytes[41] = 0x10;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = put("f.wav", c.bytes);
        ss_wave *w = load(p);
        EXPECT_EQ(w, nullptr);
        if (w)
            ss_free_wave(w);
    }
}

TEST_F(WavLoader, ExtensibleHeaderAroundPcm)
{
    /* mpg321 writes the 40-byte extensible format chunk; its sub-format
       GUID starts at byte 24 of the chunk body (file offset 44) */
    struct {
        const char *name;
        int subformat;
        bool loads;
    } cases[] = {
        {"PCM sub-format", 1, true},
        {"float sub-format", 3, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        wav_opts o;
        o.format_tag = 0xfffe;
        o.fmt_body = 40;
        bytes_t b = make_wav_bytes(2, 44100, 16, ramp(200, 3), o);
        b[44] = (uint8_t)c.subformat;
        b[45] = 0;
        ss_wave *w = load(put("x.wav", b));
        EXPECT_EQ(w != nullptr, c.loads);
        if (w) {
            EXPECT_EQ(w->size, 100.0);
            EXPECT_EQ(w->n_channels, 2);
            EXPECT_EQ(w->bits, 16);
            EXPECT_EQ(w->f_pos, 12 + 8 + 40 + 8);
            ss_free_wave(w);
        }
    }
}

TEST_F(WavLoader, EveryCutOfAFileFailsOrLoadsWithinIt)
{
    wav_opts o;
    o.between = {{"LIST", bytes_t(9, 'a')}};
    bytes_t full = make_wav_bytes(2, 44100, 16, ramp(20, 100, 2), o);
    for (size_t n = 0; n < full.size(); n++) {
        SCOPED_TRACE(n);
        std::string p = put("cut.wav", bytes_t(full.begin(), full.begin() + n));
        ss_wave *w = load(p);
        if (w) {
            /* Only the frames the cut file holds. */
            EXPECT_LE(w->f_pos + (long)w->size * 4, (long)n);
            EXPECT_GE(w->size, 0.0);
            ss_free_wave(w);
        }
    }
}

TEST_F(WavLoader, EveryByteOfAFileBrokenInTurn)
{
    /* Each header byte set to 0xFF, 0x00 and 0x80 in turn: the loader fails
       or describes only frames the file holds, and the paging then reads
       them without leaving the wave. */
    wav_opts o;
    o.between = {{"LIST", bytes_t(6, 'a')}};
    bytes_t full = make_wav_bytes(2, 44100, 16, ramp(16, 100, 2), o);
    size_t header = full.size() - 16 * 4;
    ss_page_size = 5;
    for (int value : {0xff, 0x00, 0x80}) {
        for (size_t n = 0; n < header; n++) {
            SCOPED_TRACE(n);
            bytes_t b = full;
            b[n] = (uint8_t)value;
            ss_wave *w = load(put("x.wav", b));
            if (w == nullptr)
                continue;
            ASSERT_GE(w->size, 0.0);
            ASSERT_LE(w->f_pos + (double)w->size * w->n_channels * (w->bits / 8), (double)b.size());
            ASSERT_TRUE(w->bits == 8 || w->bits == 16);
            ASSERT_GE(w->n_channels, 1);
            ASSERT_LE(w->n_channels, 16);
            for (int c = 0; c < w->n_channels; c++)
                for (int k = 0; k < (int)w->size; k++) {
                    sample_t s = ss_get_sample(w, c, k);
                    ASSERT_LE(std::fabs(s), 1.0);
                }
            ss_free_wave(w);
        }
    }
}

TEST_F(WavLoader, NamesAndTheLibraryPath)
{
    bytes_t b = make_wav_bytes(1, 44100, 16, ramp(10, 1));
    put("lib.wav", b);
    put("noext", b);

    /* Not found, then found through the library path. */
    EXPECT_EQ(load("lib.wav"), nullptr);
    libpath_add(dir.c_str(), 0);
    ss_wave *w = load("lib.wav");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::string(w->filename), dir + "/lib.wav");

    /* The file name is the wave's own copy: later lookups leave it alone. */
    const char *located = libpath_locate("noext");
    ASSERT_NE(located, nullptr);
    EXPECT_NE((const void *)w->filename, (const void *)located);
    EXPECT_EQ(std::string(w->filename), dir + "/lib.wav");
    ss_free_wave(w);

    /* A located name without a '.' cannot be a WAV sample. */
    EXPECT_EQ(load("noext"), nullptr);
    EXPECT_EQ(load("missing.wav"), nullptr);
    EXPECT_EQ(ss_load_wav_file(nullptr, 1, 1, 1, -1, -1, 0, 0), nullptr);
}

/* ffmpeg writing into a pipe cannot go back to fill in the lengths: its
   data chunk says 0xFFFFFFFF and a LIST chunk comes first. Such a '|'
   command's output loads with exactly the frames it holds. */
TEST_F(WavLoader, FfmpegIntoAPipe)
{
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffmpeg is not installed";
    std::vector<int> data = ramp(500, 50);
    std::string src = put("src.wav", make_wav_bytes(1, 22050, 16, data));
    std::string cache = make_temp_dir();
    const char *old_temp = getenv("TEMP");
    std::string saved = old_temp ? old_temp : "";
    setenv("TEMP", cache.c_str(), 1);
    std::string cmd = "|ffmpeg -nostdin -loglevel error -i '" + src + "' -f wav - > %s";
    ss_wave *w = load(cmd);
    if (old_temp)
        setenv("TEMP", saved.c_str(), 1);
    else
        unsetenv("TEMP");
    ASSERT_NE(w, nullptr);
    bytes_t written = read_file(w->filename);
    ASSERT_GT(written.size(), 48u);
    EXPECT_GT(w->f_pos, 44); /* after the LIST chunk */
    /* the length ffmpeg left in the data chunk header */
    size_t at = (size_t)w->f_pos - 4;
    EXPECT_EQ(bytes_t(written.begin() + at, written.begin() + at + 4), bytes_t(4, 0xff));
    EXPECT_EQ(w->size, 500.0);
    EXPECT_EQ(w->s_rate, 22050);
    for (int k : {0, 1, 250, 499})
        EXPECT_EQ(ss_get_sample(w, 0, k), data[k] / 32768.0) << k;
    ss_free_wave(w);
}

TEST_F(WavLoader, PipeCommandWritesTheCacheFile)
{
    std::string src = put("src.wav", make_wav_bytes(1, 44100, 16, {16384, 8192, 0, -8192}));
    std::string cache = make_temp_dir();
    const char *old_temp = getenv("TEMP");
    std::string saved = old_temp ? old_temp : "";
    setenv("TEMP", cache.c_str(), 1);

    std::string cmd = "|cp '" + src + "' %s";
    ss_wave *w = load(cmd);
    if (old_temp)
        setenv("TEMP", saved.c_str(), 1);
    else
        unsetenv("TEMP");

    ASSERT_NE(w, nullptr);
    /* The wave reads the cache file the command wrote, not the source. */
    EXPECT_EQ(std::string(w->filename).rfind(cache, 0), 0u) << w->filename;
    EXPECT_EQ(w->size, 4.0);
    EXPECT_EQ(ss_get_sample(w, 0, 1), 0.25);
    ss_free_wave(w);
}

/* A WAV of `frames` frames of silence that takes no room on the disk: the
   header, then a hole up to the end of the data. */
std::string sparse_wav(const std::string &dir, const std::string &name, int channels, int64_t frames)
{
    wav_opts o;
    o.data_len = frames * channels * 2;
    std::string p = write_temp_file(dir, name, make_wav_bytes(channels, 44100, 16, {}, o));
    if (truncate(p.c_str(), 44 + o.data_len) != 0)
        return "";
    return p;
}

/* The memory of a wave's page is charged to the song at the load: a page
   that would pass the song's bound fails the load with a message naming
   the bound, and charges nothing. */
TEST_F(WavLoader, PageMemoryIsChargedToTheSong)
{
    std::string p = sparse_wav(dir, "long.wav", 2, 100000);
    ASSERT_FALSE(p.empty());
    const size_t page = 1000 * 2 * sizeof(sample_t), whole = 100000 * 2 * sizeof(sample_t);
    struct Case {
        const char *name;
        int page_size;
        size_t limit;
        bool loads;
        size_t charged;
    } cases[] = {
        {"a page of 1000 frames", 1000, whole - 1, true, page},
        {"the whole wave", -1, whole, true, whole},
        {"the whole wave past the bound", -1, whole - 1, false, 0},
        {"a page past the bound", 1000, page - 1, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kvor_mem_reset();
        kvor_mem_limit = c.limit;
        ss_page_size = c.page_size;
        ss_wave *w = nullptr;
        std::string err = stderr_of([&] { w = load(p); });
        EXPECT_EQ(w != nullptr, c.loads);
        EXPECT_EQ(kvor_mem_used, c.charged);
        if (c.loads)
            EXPECT_EQ(err, "");
        else
            EXPECT_NE(err.find("bound of " + std::to_string(c.limit >> 20) + " MB (samples of '" + p + "')"),
                      std::string::npos)
                << err;
        ss_free_wave(w);
    }
}

/* Under a bounded address space (`ulimit -v`), a sample held whole that
   cannot be allocated fails its load, instead of playing silence; the same
   file paged loads. */
TEST_F(WavLoader, UnallocatableSampleFailsTheLoad)
{
    if (KVOR_TEST_SANITIZED)
        GTEST_SKIP() << "the sanitizers need more address space than the bound leaves";
    /* 50 million stereo frames: 800 MB as samples */
    std::string p = sparse_wav(dir, "huge.wav", 2, 50000000);
    ASSERT_FALSE(p.empty());
    struct Case {
        const char *name;
        int page_size;
        bool loads;
    } cases[] = {
        {"held whole", -1, false},
        {"paged", 441000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ss_page_size = c.page_size;
        int r = in_bounded_child((size_t)200 << 20, [&] {
            ss_wave *w = load(p);
            if (w == nullptr)
                return 1;
            /* a page held: its frames read as the silence of the file */
            return ss_get_sample(w, 1, 300000.0) == 0.0 ? 0 : 2;
        });
        EXPECT_EQ(r, c.loads ? 0 : 1);
    }
}

/* The reproducer: `-b -1` with a 600 s stereo WAV under a 200 MB limit
   rendered all zeros with status 0. It is a failed load. */
TEST_F(WavLoader, KvorUnderAMemoryLimitReportsTheFailedLoad)
{
    if (KVOR_TEST_SANITIZED)
        GTEST_SKIP() << "the sanitizers need more address space than the bound leaves";
    std::string p = sparse_wav(dir, "long.wav", 2, 600 * 44100);
    ASSERT_FALSE(p.empty());
    ASSERT_TRUE(write_file(dir + "/s.kvs", "{ wav \"long.wav\" 60 0 127 } c4 d\n"));
    std::string cmd = "cd '" + dir + "' && ulimit -v 204800 && exec '" + kvor_binary() +
                      "' -b -1 -d wav -o out.wav s.kvs >out.txt 2>&1";
    EXPECT_EQ(system(cmd.c_str()) >> 8, KVOR_EXIT_LOAD);
    EXPECT_NE(read_text_file(dir + "/out.txt").find("s.kvs:1:3: can't load wav 'long.wav': "), std::string::npos)
        << read_text_file(dir + "/out.txt");
}

/* A paged sample whose file disappears while the song plays: the page that
   cannot be read again is reported, and the render is told to stop,
   instead of replaying the last page. */
TEST_F(WavLoader, PagedFileDeletedWhilePlaying)
{
    std::string p = put("paged.wav", make_wav_bytes(1, 44100, 16, ramp(5000, 3)));
    ss_page_size = 1000;
    ss_wave *w = load(p);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(ss_get_sample(w, 0, 10.0), 30 / 32768.0);
    EXPECT_EQ(ss_page_lost, 0);
    ASSERT_EQ(unlink(p.c_str()), 0);
    std::string err = stderr_of([&] { ss_get_sample(w, 0, 3000.0); });
    EXPECT_EQ(err, "Can't open '" + p + "'\n");
    EXPECT_EQ(ss_page_lost, 1);
    ss_free_wave(w);
}

/* The same in a whole render: a '|' command deletes the file that another
   track pages from. The samples load before the render, so the command
   has run when the first page is read: the render stops there as at a
   failed load (status 5), with the output closed valid and shorter than
   the song. */
TEST_F(WavLoader, KvorStopsWhenAPagedFileIsDeleted)
{
    put("long.wav", make_wav_bytes(1, 44100, 16, ramp(441000, 1)));
    put("short.wav", make_wav_bytes(1, 44100, 16, ramp(100, 1)));
    std::string cache = make_temp_dir();
    ASSERT_TRUE(write_file(dir + "/s.kvs", "{ wav \"long.wav\" 60 0 127 } c1 c1 c1 c1 c1\n\\\n"
                                           "r1 r1 { wav \"|rm long.wav; cat short.wav > %s\" 60 0 127 } c4\n"));
    run_result r = run_kvor({"-b", "1000", "-d", "wav", "-o", "out.wav", "s.kvs"}, dir, {"TEMP=" + cache});
    EXPECT_EQ(r.status, KVOR_EXIT_LOAD) << r.out << r.err;
    EXPECT_NE(r.err.find("Can't open 'long.wav'"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir + "/long.wav"));
    bytes_t out = read_file(dir + "/out.wav");
    ASSERT_GE(out.size(), 44u);
    /* a valid header whose data length is what the file holds, less than
       the ten seconds of the song */
    uint32_t data_len = out[40] | out[41] << 8 | out[42] << 16 | (uint32_t)out[43] << 24;
    EXPECT_EQ((size_t)data_len, out.size() - 44);
    EXPECT_LT(data_len, 6u * 44100 * 4);
}

} // namespace
