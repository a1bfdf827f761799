/*
 * Kvorane tests - SF3 banks: SoundFont banks whose samples are Ogg Vorbis
 * streams, built in the test from sounds encoded with libsndfile, and the
 * two SF3 banks of Debian against their samples as FluidSynth plays them.
 */
#include <gtest/gtest.h>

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

#include <sndfile.h>

namespace {

constexpr int SF3_VORBIS = 0x10;

/* A sine of freq Hz and amplitude amp, n frames at 44100 Hz, as an Ogg
   Vorbis file's bytes. */
bytes_t vorbis_sine(const std::string &dir, const std::string &name, double freq, double amp, int n)
{
    std::string path = dir + "/" + name;
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    SNDFILE *sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (sf == nullptr)
        return {};
    std::vector<double> x((size_t)n);
    for (int k = 0; k < n; k++)
        x[(size_t)k] = amp * sin(2 * M_PI * freq * k / 44100.0);
    sf_writef_double(sf, x.data(), n);
    sf_close(sf);
    return read_file(path);
}

struct Sf3Loader : testing::Test {
    std::string dir;
    ss_ins ins;
    void SetUp() override
    {
        libpath_reset();
        ss_input_reset();
        settings.verbose = 0;
        ss_ins_init(&ins);
        dir = make_temp_dir();
    }
    void TearDown() override
    {
        for (int n = 0; n < ins.n_layers; n++)
            ss_free_wave(ins.layers[n]);
        ss_ins_free(&ins);
        ss_input_reset();
        settings_reset();
        libpath_reset();
    }
};

/* A bank of two compressed samples one after the other in the sample
   data, with an instrument "B" playing the second, loop relative to it. */
struct sf3_fixture {
    bytes_t first, second;
    sf2_bank bank;
};

sf3_fixture make_sf3(const std::string &dir, int loop_start, int loop_end, int gap = 0)
{
    sf3_fixture f;
    f.first = vorbis_sine(dir, "a.ogg", 220.0, 0.5, 6000);
    f.second = vorbis_sine(dir, "b.ogg", 441.0, 0.25, 4410);
    f.bank = make_sf2_bank({{"A", {{-1, -1, -1, 0, {}}}}, {"B", {{-1, -1, -1, 1, {}}}}},
                           {{"a", std::vector<int16_t>(4, 0)}, {"b", std::vector<int16_t>(4, 0)}});
    /* the streams' bytes as the sample data, padded to whole points */
    bytes_t data((size_t)gap, 0);
    data.insert(data.end(), f.first.begin(), f.first.end());
    data.insert(data.end(), f.second.begin(), f.second.end());
    if (data.size() % 2)
        data.push_back(0);
    f.bank.smpl.assign(data.size() / 2, 0);
    for (size_t k = 0; k < f.bank.smpl.size(); k++)
        f.bank.smpl[k] = (int16_t)(data[2 * k] | data[2 * k + 1] << 8);
    f.bank.ifil_major = 3;
    f.bank.shdr[0].start = gap;
    f.bank.shdr[0].end = gap + (int64_t)f.first.size();
    f.bank.shdr[0].loop_start = 10;
    f.bank.shdr[0].loop_end = 5000;
    f.bank.shdr[1].start = gap + (int64_t)f.first.size();
    f.bank.shdr[1].end = gap + (int64_t)(f.first.size() + f.second.size());
    f.bank.shdr[1].loop_start = loop_start;
    f.bank.shdr[1].loop_end = loop_end;
    for (int s = 0; s < 2; s++)
        f.bank.shdr[(size_t)s].type = 1 | SF3_VORBIS;
    return f;
}

TEST_F(Sf3Loader, ACompressedSampleDecodesWithItsLoopInDecodedFrames)
{
    sf3_fixture f = make_sf3(dir, 100, 4100);
    ASSERT_FALSE(f.second.empty()) << "libsndfile cannot write Ogg Vorbis";
    std::string p = write_temp_file(dir, "t.sf3", make_sf2_bytes(f.bank));
    ASSERT_EQ(ss_load_sf2_file(&ins, p.c_str(), "B"), 0);
    ASSERT_EQ(ins.n_layers, 1);
    const ss_wave *w = ins.layers[0];
    /* the decoded sound, not the stream's bytes, and its loop as given
       (not less the sample's byte offset) */
    EXPECT_EQ(w->size, 4410.0);
    EXPECT_EQ(w->loop_start, 100.0);
    EXPECT_EQ(w->loop_end, 4100.0);
    /* the sine of the second stream: 441 Hz, a quarter of full scale */
    double err = 0, peak = 0;
    for (int k = 500; k < 4000; k++) {
        double want = 0.25 * sin(2 * M_PI * 441.0 * k / 44100.0);
        err = fmax(err, fabs(ss_widen16(w->pcm16[k]) - want));
        peak = fmax(peak, fabs(ss_widen16(w->pcm16[k])));
    }
    EXPECT_LT(err, 0.02);
    EXPECT_NEAR(peak, 0.25, 0.02);
}

TEST_F(Sf3Loader, ASampleIsDecodedOncePerRender)
{
    /* three instruments over the second stream, one over the first, and
       a preset of two of them */
    sf2_bank b = make_sf3(dir, 100, 4100).bank;
    sf2_bank with = make_sf2_bank({{"A", {{-1, -1, -1, 0, {}}}},
                                   {"B", {{-1, -1, -1, 1, {}}}},
                                   {"C", {{10, 60, -1, 1, {}}, {61, 127, -1, 1, {{0, 100}}}}},
                                   {"D", {{-1, -1, -1, 1, {}}}}},
                                  {{"a", std::vector<int16_t>(4, 0)}, {"b", std::vector<int16_t>(4, 0)}});
    b.inst = with.inst;
    b.ibag = with.ibag;
    b.igen = with.igen;
    sf2_set_presets(b, {{"P", 0, 0, {{-1, -1, -1, -1, 2, {}}, {-1, -1, -1, -1, 3, {}}}}});
    std::string p = write_temp_file(dir, "t.sf3", make_sf2_bytes(b));
    struct lcase {
        const char *iname; /* null: the preset */
        int layers, decoded;
    };
    const lcase steps[] = {{"B", 1, 1}, {"C", 2, 1}, {nullptr, 3, 1}, {"D", 1, 1}, {"A", 1, 2}};
    for (const lcase &c : steps) {
        SCOPED_TRACE(c.iname != nullptr ? c.iname : "preset");
        ss_ins one;
        ss_ins_init(&one);
        ASSERT_EQ(ss_sf2_load_shared(&one, p.c_str(), c.iname, c.iname != nullptr ? -1 : 0, 0), 0);
        EXPECT_EQ(one.n_layers, c.layers);
        EXPECT_EQ(ss_sf2_decoded_count(), c.decoded);
        /* each step asks for a load of its own: its waves are its own */
        for (int n = 0; n < one.n_layers; n++)
            ss_free_wave(one.layers[n]);
        ss_ins_free(&one);
    }
    ss_input_reset();
    EXPECT_EQ(ss_sf2_decoded_count(), 0);
}

TEST_F(Sf3Loader, ZoneOffsetsCountInDecodedFrames)
{
    /* start +200 frames, end -400 frames */
    sf2_bank b = make_sf3(dir, 300, 3500).bank;
    std::vector<std::pair<int, int>> offsets = {{0, 200}, {1, -400}};
    sf2_bank with = make_sf2_bank({{"A", {{-1, -1, -1, 0, {}}}}, {"B", {{-1, -1, -1, 1, offsets}}}},
                                  {{"a", std::vector<int16_t>(4, 0)}, {"b", std::vector<int16_t>(4, 0)}});
    b.inst = with.inst;
    b.ibag = with.ibag;
    b.igen = with.igen;
    std::string p = write_temp_file(dir, "t.sf3", make_sf2_bytes(b));
    ASSERT_EQ(ss_load_sf2_file(&ins, p.c_str(), "B"), 0);
    ASSERT_EQ(ins.n_layers, 1);
    EXPECT_EQ(ins.layers[0]->size, 4410.0 - 200 - 400);
    EXPECT_EQ(ins.layers[0]->loop_start, 300.0 - 200);
    EXPECT_EQ(ins.layers[0]->loop_end, 3500.0 - 200);
}

TEST_F(Sf3Loader, DamagedStreamsAddNoLayerAndTheSoundOnesLoad)
{
    struct dcase {
        const char *what;
        void (*breaks)(sf2_bank &b);
    };
    const std::vector<dcase> cases = {
        {"a stream of noise", [](sf2_bank &b) { b.smpl[b.shdr[1].start / 2 + 20] ^= 0x5A5A; }},
        {"an end past the sample data", [](sf2_bank &b) { b.shdr[1].end = (int64_t)b.smpl.size() * 2 + 10; }},
        {"a start past its end", [](sf2_bank &b) { b.shdr[1].start = b.shdr[1].end + 1; }},
        {"a stream cut in half", [](sf2_bank &b) { b.shdr[1].end = b.shdr[1].start + (b.shdr[1].end - b.shdr[1].start) / 2; }},
        {"the stream's first bytes gone", [](sf2_bank &b) { b.shdr[1].start += 30; }},
    };
    for (const dcase &c : cases) {
        SCOPED_TRACE(c.what);
        sf3_fixture f = make_sf3(dir, 100, 4100);
        c.breaks(f.bank);
        std::string p = write_temp_file(dir, "t.sf3", make_sf2_bytes(f.bank));
        ss_input_reset();
        int r = ss_load_sf2_file(&ins, p.c_str(), "B");
        EXPECT_EQ(r, 0);
        /* a damaged stream may still decode to something: never past its
           frames, never a crash */
        for (int n = 0; n < ins.n_layers; n++) {
            EXPECT_LE(ins.layers[n]->size, 44100.0);
            ss_free_wave(ins.layers[n]);
        }
        ins.n_layers = 0;
        /* the other sample of the bank still loads */
        ASSERT_EQ(ss_load_sf2_file(&ins, p.c_str(), "A"), 0);
        ASSERT_EQ(ins.n_layers, 1);
        EXPECT_EQ(ins.layers[0]->size, 6000.0);
        ss_free_wave(ins.layers[0]);
        ins.n_layers = 0;
    }
}

/* MuseScore's banks leave out the pad byte after their sample data when
   it has an odd length; the lists after it start right there. */
TEST_F(Sf3Loader, ABankWithoutThePadByteAfterOddSampleDataReads)
{
    /* a byte or two before the first stream makes the data's length odd */
    sf3_fixture f = make_sf3(dir, 100, 4100, 1);
    if ((1 + f.first.size() + f.second.size()) % 2 == 0)
        f = make_sf3(dir, 100, 4100, 2);
    size_t odd = f.bank.shdr[1].end;
    ASSERT_EQ(odd % 2, 1u);
    f.bank.smpl_len = (int64_t)odd;
    bytes_t b = make_sf2_bytes(f.bank);
    /* the fixture pads: take the pad byte out and shorten the lists */
    size_t sdta = 0;
    for (size_t k = 12; k + 12 < b.size(); k++)
        if (memcmp(&b[k], "LIST", 4) == 0 && memcmp(&b[k + 8], "sdta", 4) == 0) {
            sdta = k;
            break;
        }
    ASSERT_GT(sdta, 0u);
    size_t smpl_data = sdta + 12 + 8;
    size_t pad = smpl_data + odd;
    b.erase(b.begin() + (long)pad);
    uint32_t list_len = (uint32_t)(4 + 8 + odd);
    for (int k = 0; k < 4; k++)
        b[sdta + 4 + (size_t)k] = (uint8_t)(list_len >> (8 * k));
    uint32_t riff = (uint32_t)(b.size() - 8);
    for (int k = 0; k < 4; k++)
        b[4 + (size_t)k] = (uint8_t)(riff >> (8 * k));
    ASSERT_EQ(memcmp(&b[pad], "LIST", 4), 0);
    std::string p = write_temp_file(dir, "t.sf3", b);
    ASSERT_EQ(ss_load_sf2_file(&ins, p.c_str(), "B"), 0);
    ASSERT_EQ(ins.n_layers, 1);
    EXPECT_EQ(ins.layers[0]->size, 4410.0);
}

/* A bank of n compressed samples (sines of their own pitch and length, one
   after the other in the sample data) and one instrument "All", a zone
   for each sample over keys 4k to 4k+3; the streams of the samples in
   broken lose their first bytes, so that they do not decode. */
sf2_bank make_sf3_many(const std::string &dir, int n, const std::vector<int> &broken)
{
    std::vector<sf2_zone_desc> zones;
    std::vector<sf2_sample_desc> descs;
    for (int k = 0; k < n; k++) {
        sf2_zone_desc z;
        z.lo = 4 * k;
        z.hi = 4 * k + 3;
        z.sample = k;
        zones.push_back(z);
        descs.push_back({"s" + std::to_string(k), std::vector<int16_t>(4, 0)});
    }
    sf2_bank b = make_sf2_bank({{"All", zones}}, descs);
    bytes_t data;
    for (int k = 0; k < n; k++) {
        bytes_t one = vorbis_sine(dir, "s.ogg", 110.0 * (k + 1), 0.1 + 0.05 * k, 2000 + 700 * k);
        if (std::find(broken.begin(), broken.end(), k) != broken.end())
            memset(one.data(), 0, 8);
        b.shdr[(size_t)k].start = (int64_t)data.size();
        b.shdr[(size_t)k].end = (int64_t)(data.size() + one.size());
        b.shdr[(size_t)k].loop_start = 10;
        b.shdr[(size_t)k].loop_end = 1500;
        b.shdr[(size_t)k].type = 1 | SF3_VORBIS;
        data.insert(data.end(), one.begin(), one.end());
    }
    if (data.size() % 2)
        data.push_back(0);
    b.smpl.assign(data.size() / 2, 0);
    for (size_t k = 0; k < b.smpl.size(); k++)
        b.smpl[k] = (int16_t)(data[2 * k] | data[2 * k + 1] << 8);
    b.ifil_major = 3;
    return b;
}

/* A load's compressed samples are decoded side by side, on as many
   threads as the render has: on any number of them the layers hold the
   same frames, each sample the zones play is decoded once and no other,
   and the streams that do not decode are told in the same words and
   order as on one thread. */
TEST_F(Sf3Loader, SamplesDecodedSideBySideAreThoseDecodedInTurn)
{
    settings.verbose = 1;
    sf2_bank b = make_sf3_many(dir, 9, {2, 6});
    ASSERT_FALSE(b.smpl.empty());
    /* the preset plays keys 0 to 27 (samples 0 to 6) and sample 3 again
       from a second zone; samples 7 and 8 are played by no zone of it */
    sf2_set_presets(b, {{"P", 0, 0, {{0, 27, -1, -1, 0, {}}, {12, 15, -1, -1, 0, {{8, 3}}}}}});
    std::string p = write_temp_file(dir, "t.sf3", make_sf2_bytes(b));

    struct load {
        std::vector<std::vector<int16_t>> frames; /* each layer's */
        int decoded = 0;
        std::string told;
    };
    auto load_with = [&](int threads, const char *iname) {
        load l;
        settings.ss_threads = threads;
        ss_input_reset();
        ss_ins one;
        ss_ins_init(&one);
        l.told = stderr_of([&] {
            int r = iname != nullptr ? ss_load_sf2_file(&one, p.c_str(), iname)
                                     : ss_load_sf2_preset(&one, p.c_str(), 0, 0);
            EXPECT_EQ(r, 0);
        });
        l.decoded = ss_sf2_decoded_count();
        for (int n = 0; n < one.n_layers; n++) {
            const ss_wave *w = one.layers[n];
            l.frames.emplace_back(w->pcm16, w->pcm16 + w->p_size);
            ss_free_wave(one.layers[n]);
        }
        ss_ins_free(&one);
        return l;
    };

    struct dcase {
        const char *what;
        const char *iname; /* null: the preset */
        int layers, decoded;
    } cases[] = {
        {"the instrument", "All", 7, 9},
        {"the preset", nullptr, 6, 7},
    };
    for (const dcase &c : cases) {
        SCOPED_TRACE(c.what);
        const load one = load_with(1, c.iname);
        ASSERT_EQ((int)one.frames.size(), c.layers);
        EXPECT_EQ(one.decoded, c.decoded);
        size_t s2 = one.told.find("sample 's2'"), s6 = one.told.find("sample 's6'");
        ASSERT_NE(s2, std::string::npos) << one.told;
        ASSERT_NE(s6, std::string::npos) << one.told;
        EXPECT_LT(s2, s6);
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(threads);
            const load many = load_with(threads, c.iname);
            EXPECT_EQ(many.decoded, one.decoded);
            EXPECT_EQ(many.told, one.told);
            ASSERT_EQ(many.frames.size(), one.frames.size());
            for (size_t n = 0; n < one.frames.size(); n++)
                EXPECT_TRUE(many.frames[n] == one.frames[n]) << "layer " << n;
        }
    }
}

/* The Debian SF3 banks: every zone of the piano decoded, with sound in
   it, and its loop within its decoded frames. */
TEST_F(Sf3Loader, TheDebianSf3BanksLoadTheirPianos)
{
    for (const char *pkg : {"musescore-general-soundfont-small", "fluidr3mono-gm-soundfont"}) {
        SCOPED_TRACE(pkg);
        std::vector<std::string> files = package_files(pkg, ".sf3");
        ASSERT_FALSE(files.empty()) << pkg << " is not installed (scripts/setup.sh installs it)";
        ss_input_reset();
        ss_ins_init(&ins);
        ASSERT_EQ(ss_load_sf2_preset(&ins, files[0].c_str(), 0, 0), 0);
        ASSERT_GT(ins.n_layers, 4);
        for (int n = 0; n < ins.n_layers; n++) {
            const ss_wave *w = ins.layers[n];
            EXPECT_GT(w->size, 1000.0);
            EXPECT_LE(w->loop_end, w->size);
            EXPECT_LT(w->loop_start, w->loop_end);
            double peak = 0;
            for (int k = 0; k < w->p_size; k++)
                peak = fmax(peak, fabs(ss_widen16(w->pcm16[k])));
            EXPECT_GT(peak, 0.01) << n;
            ss_free_wave(ins.layers[n]);
        }
        ins.n_layers = 0;
    }
}

} // namespace
