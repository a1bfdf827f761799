/*
 * Kvorane tests - the WAV loader: header fields, chunks before and between
 * "fmt " and "data", the formats that load and those that fail, odd
 * lengths, the page size, and the samples the paging then reads; the
 * layouts read through libsndfile (24- and 32-bit, float, extensible,
 * AIFF, FLAC, Ogg, Opus, MP3) and the reasons of the files that fail.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "fixtures.h"
#include "loaders_test.h"
#include "base/base.h"
#include "decode/decode.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "engine/engine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sndfile.h>
#include <sys/stat.h>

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
        settings.ss_interpolation = 0;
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
        settings.ss_page_size = c.page_size;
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
        settings.ss_page_size = page;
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
        settings.ss_page_size = 2147483647;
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
        /* and the loader says why */
        EXPECT_GT(strlen(ss_load_wav_error()), 10u) << ss_load_wav_error();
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
    settings.ss_page_size = 5;
    for (int value : {0xff, 0x00, 0x80}) {
        for (size_t n = 0; n < header; n++) {
            SCOPED_TRACE(n);
            bytes_t b = full;
            b[n] = (uint8_t)value;
            ss_wave *w = load(put("x.wav", b));
            if (w == nullptr)
                continue;
            ASSERT_GE(w->size, 0.0);
            if (w->coding == SS_CODING_PCM) {
                ASSERT_LE(w->f_pos + (double)w->size * w->n_channels * (w->bits / 8), (double)b.size());
                ASSERT_TRUE(w->bits == 8 || w->bits == 16);
            }
            else {
                /* a header that libsndfile reads otherwise (by its bits
                   field) holds no more frames than the file */
                ASSERT_LE((double)w->size * w->n_channels, (double)b.size());
            }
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

    /* A located name without a '.' loads when it is a sound file (it used
       to fail, as no converter could be chosen for it); anything else
       without a '.' fails, with its reason. */
    w = load("noext");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size, 10.0);
    ss_free_wave(w);
    put("text", bytes_t({'h', 'i', '\n'}));
    EXPECT_EQ(load("text"), nullptr);
    EXPECT_NE(std::string(ss_load_wav_error()).find("not a sound file"), std::string::npos) << ss_load_wav_error();
    EXPECT_EQ(load("missing.wav"), nullptr);
    EXPECT_STREQ(ss_load_wav_error(), "no such file on the library path");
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
        settings.ss_page_size = c.page_size;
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
        settings.ss_page_size = c.page_size;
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
    settings.ss_page_size = 1000;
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

/* ---- Layouts read through libsndfile --------------------------- */

/* What a sound file of the table holds, and how it is compared. */
enum sound_kind { SOUND_INT,
                  SOUND_FLOAT,
                  SOUND_DOUBLE,
                  SOUND_LOSSY };

/* Writes frames of n_channels with libsndfile: integers of `bits` over
   their whole range (the extremes first), floats, doubles, or for a lossy
   coding a chord of two sines. Fills expected with the samples that must
   come back (exactly, or for lossy codings what was sent). False when this
   libsndfile cannot write the format. */
bool write_sound(const std::string &path, int format, sound_kind kind, int bits, int n_channels, int rate,
                 int frames, std::vector<double> &expected)
{
    SF_INFO info = {};
    info.samplerate = rate;
    info.channels = n_channels;
    info.format = format;
    if (!sf_format_check(&info))
        return false;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr)
        return false;
    expected.assign((size_t)frames * n_channels, 0.0);
    unsigned r = 2463534242u;
    auto next = [&r] {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        return r;
    };
    sf_count_t put = 0;
    if (kind == SOUND_INT) {
        std::vector<int> v(expected.size());
        long long lo = -(1LL << (bits - 1)), hi = (1LL << (bits - 1)) - 1;
        for (size_t k = 0; k < v.size(); k++) {
            long long x = k == 0 ? lo : k == 1 ? hi
                                    : k == 2   ? 0
                                               : lo + (long long)(next() % (uint64_t)(hi - lo + 1));
            v[k] = (int)(uint32_t)((uint64_t)x << (32 - bits));
            expected[k] = (double)x / (double)(1LL << (bits - 1));
        }
        put = sf_writef_int(sf, v.data(), frames);
    }
    else if (kind == SOUND_FLOAT) {
        std::vector<float> v(expected.size());
        for (size_t k = 0; k < v.size(); k++) {
            v[k] = (float)((int)(next() % 3000001) - 1500000) / 1000000.0f;
            expected[k] = v[k];
        }
        put = sf_writef_float(sf, v.data(), frames);
    }
    else {
        for (size_t k = 0; k < expected.size(); k++) {
            size_t f = k / n_channels;
            expected[k] = kind == SOUND_DOUBLE ? ((int)(next() % 2000001) - 1000000) / 999999.7
                                               : 0.3 * sin(2 * M_PI * (440.0 + 110.0 * (k % n_channels)) * f / rate) +
                                                     0.2 * sin(2 * M_PI * 660.0 * f / rate);
        }
        put = sf_writef_double(sf, expected.data(), frames);
    }
    sf_close(sf);
    return put == frames;
}

struct layout_case {
    const char *name;
    const char *file;
    int format;
    sound_kind kind;
    int bits;
    int coding;       /* how the wave's pages are read */
    double tolerance; /* largest difference from what was written; 0: exact */
};

/* Every layout of the table loads directly, with its samples exact (or,
   lossy, near what was written); the converters never run; and the wave
   read in pages, in any order, has the samples of the wave held whole.
   Before, all of these but the 16-bit WAV were refused or converted. */
TEST_F(WavLoader, LayoutsLibsndfileReadsLoadDirectly)
{
    const layout_case cases[] = {
        {"24-bit WAV", "s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, SOUND_INT, 24, SS_CODING_SEEK, 0},
        {"32-bit WAV", "s32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, SOUND_INT, 32, SS_CODING_SEEK, 0},
        {"float WAV", "f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, SOUND_FLOAT, 32, SS_CODING_SEEK, 0},
        {"double WAV", "f64.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, SOUND_DOUBLE, 64, SS_CODING_SEEK, 0},
        {"extensible 16-bit WAV", "x16.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, SOUND_INT, 16, SS_CODING_PCM, 0},
        {"extensible 24-bit WAV", "x24.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, SOUND_INT, 24, SS_CODING_SEEK, 0},
        {"extensible float WAV", "xf.wav", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, SOUND_FLOAT, 32, SS_CODING_SEEK, 0},
        {"RF64 24-bit", "r24.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, SOUND_INT, 24, SS_CODING_SEEK, 0},
        {"AIFF 16-bit", "a16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, SOUND_INT, 16, SS_CODING_SEEK, 0},
        {"AIFF 24-bit", "a24.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, SOUND_INT, 24, SS_CODING_SEEK, 0},
        {"FLAC 16-bit", "c16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SOUND_INT, 16, SS_CODING_SEEK, 0},
        {"FLAC 24-bit", "c24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, SOUND_INT, 24, SS_CODING_SEEK, 0},
        {"Ogg Vorbis", "v.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, SOUND_LOSSY, 0, SS_CODING_STREAM, 0.05},
        {"Ogg Opus", "o.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, SOUND_LOSSY, 0, SS_CODING_STREAM, 0.05},
        {"MP3", "m.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, SOUND_LOSSY, 0, SS_CODING_STREAM, 0.1},
    };
    /* a converter that would leave its mark */
    std::string log = dir + "/converted";
    transconv_add(".*", ".wav", ("echo ran >> '" + log + "'; false %s %s").c_str());
    const int frames = 24000, rate = 48000, nch = 2;

    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> expected;
        std::string path = dir + "/" + c.file;
        if (!write_sound(path, c.format, c.kind, c.bits, nch, rate, frames, expected)) {
            ADD_FAILURE() << "libsndfile cannot write " << c.name;
            continue;
        }
        settings.ss_page_size = -1;
        ss_wave *whole = load(path);
        ASSERT_NE(whole, nullptr) << ss_load_wav_error();
        settings.ss_page_size = 700;
        ss_wave *paged = load(path);
        ASSERT_NE(paged, nullptr) << ss_load_wav_error();
        EXPECT_EQ(paged->coding, c.coding);
        EXPECT_EQ(paged->n_channels, nch);
        EXPECT_EQ(paged->s_rate, rate);
        EXPECT_EQ(paged->p_size, 700);
        EXPECT_EQ(whole->p_size, (int)whole->size);
        EXPECT_EQ(paged->loop_end, paged->size);
        if (c.kind == SOUND_LOSSY) {
            /* the codec may add or drop a little at the ends */
            EXPECT_NEAR(paged->size, (double)frames, 3000.0);
        }
        else {
            EXPECT_EQ(paged->size, (double)frames);
        }

        int n = (int)whole->size;
        double worst = 0.0;
        int checked = 0;
        for (int k = 0; k < n && k < frames; k++)
            for (int ch = 0; ch < nch; ch++) {
                double got = ss_get_sample(whole, ch, k), want = expected[(size_t)k * nch + ch];
                if (c.tolerance == 0.0) {
                    if (got != want) {
                        ADD_FAILURE() << "frame " << k << " channel " << ch << ": " << got << " for " << want;
                        k = n;
                        break;
                    }
                }
                else if (k > 2000 && k < frames - 2000) { /* away from the ends the codec fades */
                    worst = std::max(worst, std::fabs(got - want));
                    checked++;
                }
            }
        if (c.tolerance > 0.0) {
            EXPECT_GT(checked, 10000);
            EXPECT_LT(worst, c.tolerance);
        }

        /* the pages, read forwards, backwards and in jumps, hold the
           samples of the wave held whole */
        bool same = true;
        for (int j = 0; j < 3 * n && same; j++) {
            int k = j < n ? j : j < 2 * n ? 2 * n - 1 - j
                                          : (int)((long long)(j - 2 * n) * 7919 % n);
            for (int ch = 0; ch < nch; ch++)
                if (ss_get_sample(paged, ch, k) != ss_get_sample(whole, ch, k)) {
                    ADD_FAILURE() << "paged frame " << k << " channel " << ch << " differs (read " << j << ")";
                    same = false;
                }
        }
        EXPECT_GT(paged->page_faults, 0);
        ss_free_wave(whole);
        ss_free_wave(paged);
    }
    EXPECT_FALSE(file_exists(log)) << "a converter ran";
}

/* Real sox output: `synth` writes 32-bit extensible WAV files, which load
   directly with the samples of the same sound written in 16 bits. */
TEST_F(WavLoader, SoxSynthOutputLoads)
{
    if (system("command -v sox >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sox is not installed";
    std::string s = dir + "/sine.wav", s16 = dir + "/sine16.wav";
    ASSERT_EQ(system(("sox -n -r 44100 -c 2 '" + s + "' synth 0.2 sine 440 sine 660 vol 0.8").c_str()), 0);
    ASSERT_EQ(system(("sox '" + s + "' -D -b 16 '" + s16 + "'").c_str()), 0);
    ss_wave *w = load(s), *w16 = load(s16);
    ASSERT_NE(w, nullptr) << ss_load_wav_error();
    ASSERT_NE(w16, nullptr);
    EXPECT_EQ(w->coding, SS_CODING_SEEK);
    EXPECT_EQ(w16->coding, SS_CODING_PCM);
    EXPECT_EQ(w->size, 8820.0);
    EXPECT_EQ(w->n_channels, 2);
    double m = 0;
    for (int k = 0; k < 8820; k++)
        for (int c = 0; c < 2; c++) {
            EXPECT_NEAR(ss_get_sample(w, c, k), ss_get_sample(w16, c, k), 1.0 / 32768) << k;
            m = std::max(m, std::fabs(ss_get_sample(w, c, k)));
        }
    EXPECT_GT(m, 0.7);
    ss_free_wave(w);
    ss_free_wave(w16);
}

/* 8- and 16-bit PCM WAV files keep their samples to the bit: every value,
   mono and stereo, is value / 32768 (8-bit: (byte - 128) / 128), read by the
   loader's own reader; and the same values in files that libsndfile reads
   (FLAC, AIFF, 8-bit WAV of another layout) come back the same, so that a
   sample sounds the same whatever it is stored in. */
TEST_F(WavLoader, EightAndSixteenBitSamplesToTheBit)
{
    std::vector<int> v16, v8;
    for (int v = -32768; v < 32768; v++)
        v16.push_back(v);
    for (int b = 0; b < 256; b++)
        v8.push_back(b);
    settings.ss_page_size = 5000; /* read in pages, as large files are */
    for (int nch : {1, 2}) {
        SCOPED_TRACE(nch);
        /* stereo: the second channel runs the values backwards */
        auto interleave = [nch](const std::vector<int> &v) {
            std::vector<int> out;
            for (size_t k = 0; k < v.size(); k++) {
                out.push_back(v[k]);
                if (nch == 2)
                    out.push_back(v[v.size() - 1 - k]);
            }
            return out;
        };
        struct {
            const char *name;
            int bits;
            const std::vector<int> &values;
        } widths[] = {{"16-bit", 16, v16}, {"8-bit", 8, v8}};
        for (auto &wd : widths) {
            SCOPED_TRACE(wd.name);
            int n = (int)wd.values.size();
            auto want = [&](int k, int c) {
                int v = wd.values[(size_t)(c == 0 ? k : n - 1 - k)];
                return wd.bits == 16 ? v / 32768.0 : (v - 128) * 256 / 32768.0;
            };
            ss_wave *w = load(put("w.wav", make_wav_bytes(nch, 44100, wd.bits, interleave(wd.values))));
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(w->coding, SS_CODING_PCM);
            /* the same values through libsndfile */
            std::vector<int> ints;
            for (int k = 0; k < n; k++)
                for (int c = 0; c < nch; c++) {
                    int v = wd.values[(size_t)(c == 0 ? k : n - 1 - k)];
                    ints.push_back((int)((uint32_t)(wd.bits == 16 ? v : v - 128) << (32 - wd.bits)));
                }
            std::vector<ss_wave *> others;
            int sub = wd.bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_S8;
            for (auto [file, major] : {std::pair<const char *, int>{"o.flac", SF_FORMAT_FLAC},
                                       {"o.aiff", SF_FORMAT_AIFF},
                                       {"o.w64", SF_FORMAT_W64}}) {
                SF_INFO info = {};
                info.samplerate = 44100;
                info.channels = nch;
                info.format = major | (major == SF_FORMAT_W64 && wd.bits == 8 ? SF_FORMAT_PCM_U8 : sub);
                SNDFILE *sf = sf_open((dir + "/" + file).c_str(), SFM_WRITE, &info);
                ASSERT_NE(sf, nullptr) << file << ": " << sf_strerror(nullptr);
                ASSERT_EQ(sf_writef_int(sf, ints.data(), n), n);
                sf_close(sf);
                others.push_back(load(dir + "/" + file));
                ASSERT_NE(others.back(), nullptr) << file << ": " << ss_load_wav_error();
                EXPECT_EQ(others.back()->coding, SS_CODING_SEEK);
            }
            int bad = 0;
            for (int k = 0; k < n && bad < 5; k++)
                for (int c = 0; c < nch; c++) {
                    double s = want(k, c);
                    if (ss_get_sample(w, c, k) != s && ++bad < 5)
                        ADD_FAILURE() << "WAV frame " << k << " channel " << c;
                    for (ss_wave *o : others)
                        if (ss_get_sample(o, c, k) != s && ++bad < 5)
                            ADD_FAILURE() << o->filename << " frame " << k << " channel " << c << ": "
                                          << ss_get_sample(o, c, k) << " for " << s;
                }
            ss_free_wave(w);
            for (ss_wave *o : others)
                ss_free_wave(o);
        }
    }
}

/* Where a file cannot be read, the loader says why: the coding, bits and
   channels, or libsndfile's reason. */
TEST_F(WavLoader, ReasonsOfFilesThatCannotBeRead)
{
    wav_opts pcm40;
    pcm40.block_align = 5;
    pcm40.bits_field = 40;
    wav_opts mpeg;
    mpeg.format_tag = 0x0055; /* MPEG layer 3 inside a WAV file */
    wav_opts ch20;
    ch20.channels_field = 20;
    ch20.block_align = 40;
    /* 17 channels of 24 bits, written by libsndfile */
    std::vector<double> unused;
    ASSERT_TRUE(write_sound(dir + "/c17.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, SOUND_INT, 24, 17, 44100, 10,
                            unused));
    put("cut.flac", bytes_t({'f', 'L', 'a'}));
    struct {
        const char *name;
        std::string file;
        const char *reason;
    } cases[] = {
        {"40-bit PCM", put("p40.wav", make_wav_bytes(1, 44100, 16, ramp(30, 9), pcm40)),
         "40-bit PCM with 1 channel is not supported (libsndfile: "},
        {"MPEG in a WAV file", put("m.wav", make_wav_bytes(2, 44100, 16, ramp(30, 9, 2), mpeg)),
         "format 0x0055 (16 bits) with 2 channels is not supported (libsndfile: "},
        {"20 channels of 16-bit PCM", put("c20.wav", make_wav_bytes(1, 44100, 16, ramp(40, 9), ch20)),
         "16-bit PCM with 20 channels: 1 to 16 channels can be played"},
        {"17 channels through libsndfile", dir + "/c17.wav", "with 17 channels: 1 to 16 channels can be played"},
        {"no data chunk", put("nd.wav", [] {
             wav_opts o;
             o.omit_data = true;
             return make_wav_bytes(1, 44100, 16, ramp(10, 1), o);
         }()),
         "a damaged WAV file: it has no data chunk"},
        {"a FLAC file cut after 3 bytes", dir + "/cut.flac", "not a sound file that can be read (libsndfile: "},
        {"a directory", dir, "not a sound file that can be read"},
        {"missing", dir + "/nothing.flac", "no such file on the library path"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_wave *w = load(c.file);
        EXPECT_EQ(w, nullptr);
        ss_free_wave(w);
        std::string why = ss_load_wav_error();
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    /* a load that succeeds leaves no reason behind */
    ss_wave *w = load(put("ok.wav", make_wav_bytes(1, 44100, 16, ramp(10, 1))));
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(ss_load_wav_error(), "");
    ss_free_wave(w);
}

/* Damaged files of the new layouts: every cut of a 24-bit WAV, a FLAC and
   an Ogg Vorbis file, and bytes broken in their headers, load what they
   hold or fail with a reason; nothing is read outside the wave. */
TEST_F(WavLoader, DamagedFilesOfOtherLayouts)
{
    struct {
        const char *file;
        int format;
        sound_kind kind;
        int bits;
    } files[] = {
        {"d24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, SOUND_INT, 24},
        {"d.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, SOUND_INT, 24},
        {"d.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, SOUND_LOSSY, 0},
    };
    settings.ss_page_size = 64;
    for (auto &f : files) {
        SCOPED_TRACE(f.file);
        std::vector<double> expected;
        ASSERT_TRUE(write_sound(dir + "/" + f.file, f.format, f.kind, f.bits, 2, 44100, 600, expected));
        bytes_t full = read_file(dir + "/" + f.file);
        ASSERT_GT(full.size(), 100u);
        for (size_t n = 0; n < full.size(); n += n < 300 ? 1 : 61) {
            for (int how = 0; how < 2; how++) {
                bytes_t b = full;
                if (how == 0)
                    b.resize(n);
                else
                    b[n] ^= 0xA5;
                ss_wave *w = load(put(std::string("x") + f.file, b));
                if (w == nullptr) {
                    ASSERT_GT(strlen(ss_load_wav_error()), 5u) << n;
                    continue;
                }
                ASSERT_GE(w->n_channels, 1);
                ASSERT_LE(w->n_channels, 16);
                for (int c = 0; c < w->n_channels; c++)
                    for (double o = -2; o < w->size + 2 && o < 5000; o += 3.7)
                        ss_get_sample(w, c, o);
                ss_free_wave(w);
            }
        }
    }
}

/* A paged 24-bit WAV renders the bytes of the same file held whole
   (`-b 1000` against `-b -1`), and the song is not silent. */
TEST_F(WavLoader, Paged24BitRenderEqualsTheWholeOne)
{
    std::vector<double> unused;
    ASSERT_TRUE(
        write_sound(dir + "/t24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, SOUND_LOSSY, 24, 2, 44100, 100000, unused));
    ASSERT_TRUE(write_file(dir + "/s.kvs", "{ wav \"t24.wav\" 60 0 127 } c4 e g c'1\n\\\n"
                                           "{ wav \"t24.wav\" 67 0 127 100 90000 } r8 g1 d\n"));
    run_result a = run_kvor({"-b", "1000", "-d", "wav", "-o", "a.wav", "s.kvs"}, dir);
    run_result b = run_kvor({"-b", "-1", "-d", "wav", "-o", "b.wav", "s.kvs"}, dir);
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    bytes_t wa = read_file(dir + "/a.wav"), wb = read_file(dir + "/b.wav");
    ASSERT_GT(wa.size(), 44u + 44100u * 4);
    EXPECT_TRUE(wa == wb);
    wav_file w = read_wav(dir + "/a.wav");
    int m = 0;
    for (int16_t v : w.samples)
        m = std::max(m, std::abs((int)v));
    EXPECT_GT(m, 3000);
}

} // namespace
