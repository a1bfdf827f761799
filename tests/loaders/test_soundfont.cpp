/*
 * Kvorane tests - the SoundFont 2 loader: the instrument listing, name
 * cleaning and exact matching, zones and their layers, result codes,
 * damaged banks, and the General MIDI banks of the Debian packages.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "events.h"
#include "fixtures.h"
#include "base/base.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

struct Sf2Loader : testing::Test {
    std::string dir;
    ss_ins ins;
    void SetUp() override
    {
        libpath_reset();
        ss_input_reset();
        settings.verbose = 1;
        ss_ins_init(&ins);
        dir = make_temp_dir();
    }
    void TearDown() override
    {
        settings.verbose = 1;
        libpath_reset();
    }
    std::string put(const bytes_t &b) { return write_temp_file(dir, "t.sf2", b); }
    int load(const bytes_t &b, const char *iname)
    {
        std::string p = put(b);
        return ss_load_sf2_file(&ins, p.c_str(), iname);
    }
};

/* Sample point k of the test samples: distinct values per sample. */
std::vector<int16_t> points(int n, int base)
{
    std::vector<int16_t> v;
    for (int k = 0; k < n; k++)
        v.push_back((int16_t)(base + k * 3));
    return v;
}

/* Two instruments over two mono samples:
   Piano: keys 0-64 on "Piano C4" (100 points, loop 10/90, key 60),
          keys 65-127 on "Piano C5" (80 points, loop 5/70, key 72, 22050 Hz);
   Strings: "Piano C5" with root key override 64. */
std::vector<sf2_sample_desc> two_samples()
{
    sf2_sample_desc a{"Piano C4", points(100, 1000), 10, 90, 44100, 60, 1};
    sf2_sample_desc b{"Piano C5", points(80, -2000), 5, 70, 22050, 72, 1};
    return {a, b};
}

sf2_bank base_bank()
{
    sf2_zone_desc lowz, highz, strz;
    lowz.lo = 0;
    lowz.hi = 64;
    lowz.sample = 0;
    highz.lo = 65;
    highz.hi = 127;
    highz.sample = 1;
    strz.root = 64;
    strz.sample = 1;
    return make_sf2_bank({{"Piano", {lowz, highz}}, {"Strings", {strz}}}, two_samples());
}

double note(int n) { return ss_note_frequency(n); }

TEST_F(Sf2Loader, ListsEveryInstrumentName)
{
    capture_start();
    int r = load(make_sf2_bytes(base_bank()), nullptr);
    std::string out = capture_stop();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "[Piano]\n[Strings]\n[EOI]\n");
    EXPECT_EQ(ins.n_layers, 0);
}

TEST_F(Sf2Loader, InstrumentZonesBecomeLayers)
{
    ASSERT_EQ(load(make_sf2_bytes(base_bank()), "Piano"), 0);
    ASSERT_EQ(ins.n_layers, 2);
    struct {
        int size, loop_start, loop_end, rate, base, lo, hi, first_point;
    } want[2] = {{100, 10, 90, 44100, 60, 0, 64, 1000}, {80, 5, 70, 22050, 72, 65, 127, -2000}};
    for (int n = 0; n < 2; n++) {
        SCOPED_TRACE(n);
        ss_wave *w = ins.layers[n];
        EXPECT_EQ(w->size, want[n].size);
        EXPECT_EQ(w->p_size, want[n].size);
        EXPECT_EQ(w->n_channels, 1);
        EXPECT_EQ(w->s_rate, want[n].rate);
        EXPECT_EQ(w->loop_start, want[n].loop_start);
        EXPECT_EQ(w->loop_end, want[n].loop_end);
        EXPECT_EQ(w->base_freq, note(want[n].base));
        EXPECT_EQ(w->min_freq, note(want[n].lo));
        EXPECT_EQ(w->max_freq, note(want[n].hi));
        EXPECT_EQ(w->bits, 16);
        EXPECT_EQ(w->sign, 1);
        EXPECT_EQ(w->filename, nullptr);
        EXPECT_EQ(w->p_offset, 0);
        EXPECT_EQ(w->first_channel, 0);
        EXPECT_EQ(w->skip_channels, 0);
        for (int k = 0; k < want[n].size; k++)
            ASSERT_EQ(ss_widen16(w->pcm16[k]), (want[n].first_point + 3 * k) / 32768.0) << k;
    }

    ss_ins_init(&ins);
    ASSERT_EQ(load(make_sf2_bytes(base_bank()), "Strings"), 0);
    ASSERT_EQ(ins.n_layers, 1);
    EXPECT_EQ(ins.layers[0]->base_freq, note(64));
    EXPECT_EQ(ins.layers[0]->min_freq, note(0));
    EXPECT_EQ(ins.layers[0]->max_freq, note(127));
    EXPECT_EQ(ss_widen16(ins.layers[0]->pcm16[0]), -2000 / 32768.0);
}

TEST_F(Sf2Loader, NamesAreCleanedAndMatchedExactly)
{
    struct {
        const char *name;
        std::string stored;
        const char *wanted;
        int result;
    } cases[] = {
        {"plain", "Piano", "Piano", 0},
        {"trailing spaces", "Piano          ", "Piano", 0},
        {"spaces then NULs", std::string("Piano   ") + std::string(4, '\0'), "Piano", 0},
        {"case differs", "Piano", "piano", SS_ERR_NO_INS},
        {"wanted has a trailing space", "Piano", "Piano ", SS_ERR_NO_INS},
        {"prefix only", "Piano", "Pian", SS_ERR_NO_INS},
        {"inner space kept", "Grand Piano", "Grand Piano", 0},
        {"inner space needed", "Grand Piano", "GrandPiano", SS_ERR_NO_INS},
        {"twenty characters without NUL", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST", 0},
        {"twenty characters, wanted longer", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRSTU", SS_ERR_NO_INS},
        {"20 characters ending in spaces", "Organ               ", "Organ", 0},
        {"a lone space stays (first byte untouched)", " ", " ", 0},
        {"a lone space is not empty", " ", "", SS_ERR_NO_INS},
        {"empty wanted name matches an empty name", "", "", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_init(&ins);
        sf2_bank b = base_bank();
        b.inst[0].name = c.stored;
        EXPECT_EQ(load(make_sf2_bytes(b), c.wanted), c.result);
        EXPECT_EQ(ins.n_layers, c.result == 0 ? 2 : 0);
    }
}

TEST_F(Sf2Loader, ListingShowsCleanedNames)
{
    sf2_bank b = base_bank();
    b.inst[0].name = "Piano     ";
    b.inst[1].name = "ABCDEFGHIJKLMNOPQRST";
    capture_start();
    int r = load(make_sf2_bytes(b), nullptr);
    std::string out = capture_stop();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "[Piano]\n[ABCDEFGHIJKLMNOPQRST]\n[EOI]\n");
}

TEST_F(Sf2Loader, ZoneGenerators)
{
    struct {
        const char *name;
        std::vector<sf2_zone_desc> zones;
        int pitch;                               /* header pitch of sample 0 */
        std::vector<std::vector<double>> layers; /* base, min, max */
    } cases[] = {
        {"key range 48-72", {{48, 72, -1, 0, {}}}, 60, {{note(60), note(48), note(72)}}},
        {"no key range: 0-127", {{-1, -1, -1, 0, {}}}, 60, {{note(60), note(0), note(127)}}},
        {"root key override", {{-1, -1, 64, 0, {}}}, 60, {{note(64), note(0), note(127)}}},
        {"header pitch 255 without override", {{-1, -1, -1, 0, {}}}, 255, {{0.0, note(0), note(127)}}},
        {"override of -1 is none", {{-1, -1, -1, 0, {{58, 0xffff}}}}, 62, {{note(62), note(0), note(127)}}},
        {"other generators ignored", {{10, 20, -1, 0, {{48, 1234}, {54, 1}, {51, 7}}}}, 60, {{note(60), note(10), note(20)}}},
        {"a global zone's key range narrows no zone",
         {{40, 50, -1, -1, {}}, {-1, -1, -1, 0, {}}, {-1, -1, -1, 0, {}}},
         60,
         {{note(60), note(0), note(127)}, {note(60), note(0), note(127)}}},
        {"a global zone's root key is every zone's default",
         {{-1, -1, 64, -1, {}}, {-1, -1, -1, 0, {}}, {-1, -1, 67, 0, {}}},
         60,
         {{note(64), note(0), note(127)}, {note(67), note(0), note(127)}}},
        {"a zone without a sample after the first is dropped",
         {{-1, -1, -1, 0, {}}, {30, 40, 64, -1, {}}, {-1, -1, -1, 0, {}}},
         60,
         {{note(60), note(0), note(127)}, {note(60), note(0), note(127)}}},
        {"two zones on one sample, in zone order", {{0, 59, -1, 0, {}}, {60, 127, 72, 0, {}}}, 60, {{note(60), note(0), note(59)}, {note(72), note(60), note(127)}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_init(&ins);
        std::vector<sf2_sample_desc> s = two_samples();
        s[0].pitch = c.pitch;
        sf2_bank b = make_sf2_bank({{"I", c.zones}}, s);
        ASSERT_EQ(load(make_sf2_bytes(b), "I"), 0);
        ASSERT_EQ(ins.n_layers, (int)c.layers.size());
        for (size_t n = 0; n < c.layers.size(); n++) {
            SCOPED_TRACE(n);
            EXPECT_EQ(ins.layers[n]->base_freq, c.layers[n][0]);
            EXPECT_EQ(ins.layers[n]->min_freq, c.layers[n][1]);
            EXPECT_EQ(ins.layers[n]->max_freq, c.layers[n][2]);
        }
    }
}

TEST_F(Sf2Loader, LayersFollowTheSampleHeaderOrder)
{
    sf2_zone_desc z0, z1, z2;
    z0.lo = 60;
    z0.hi = 70;
    z0.sample = 1;
    z1.lo = 0;
    z1.hi = 59;
    z1.sample = 0;
    z2.lo = 71;
    z2.hi = 127;
    z2.sample = 1;
    ASSERT_EQ(load(make_sf2_bytes(make_sf2_bank({{"I", {z0, z1, z2}}}, two_samples())), "I"), 0);
    ASSERT_EQ(ins.n_layers, 3);
    EXPECT_EQ(ins.layers[0]->size, 100.0);
    EXPECT_EQ(ins.layers[0]->min_freq, note(0));
    EXPECT_EQ(ins.layers[1]->size, 80.0);
    EXPECT_EQ(ins.layers[1]->min_freq, note(60));
    EXPECT_EQ(ins.layers[2]->size, 80.0);
    EXPECT_EQ(ins.layers[2]->min_freq, note(71));
}

TEST_F(Sf2Loader, SampleRangeInsideTheSampleData)
{
    /* start 1000, end 5000, loop 1200/4800 */
    std::vector<int16_t> data;
    for (int k = 0; k < 6000; k++)
        data.push_back((int16_t)(k * 5 - 15000));
    sf2_zone_desc z;
    z.sample = 0;
    sf2_bank b = make_sf2_bank({{"I", {z}}}, {{"long", data, 0, 0, 44100, 60, 1}});
    b.shdr[0].start = 1000;
    b.shdr[0].end = 5000;
    b.shdr[0].loop_start = 1200;
    b.shdr[0].loop_end = 4800;
    ASSERT_EQ(load(make_sf2_bytes(b), "I"), 0);
    ASSERT_EQ(ins.n_layers, 1);
    ss_wave *w = ins.layers[0];
    EXPECT_EQ(w->size, 4000.0);
    EXPECT_EQ(w->loop_start, 200.0);
    EXPECT_EQ(w->loop_end, 3800.0);
    for (int k = 0; k < 4000; k++)
        ASSERT_EQ(ss_widen16(w->pcm16[k]), data[1000 + k] / 32768.0) << k;
}

TEST_F(Sf2Loader, SampleTypes)
{
    /* Every type of sample with data in the bank (mono, the right or left
       half of a stereo pair, linked, none) is a mono zone on every channel,
       which its zone's pan places; a sample of a sound card's memory has no
       data in the bank and gives no layer. */
    struct {
        int type, layers;
    } types[] = {{1, 1}, {2, 1}, {4, 1}, {8, 1}, {0, 1}, {0x8001, 0}, {0x8004, 0}};
    for (auto &t : types) {
        SCOPED_TRACE(t.type);
        ss_ins_init(&ins);
        std::vector<sf2_sample_desc> s = two_samples();
        s[0].type = t.type;
        sf2_zone_desc m;
        m.sample = 0;
        ASSERT_EQ(load(make_sf2_bytes(make_sf2_bank({{"M", {m}}}, s)), "M"), 0);
        ASSERT_EQ(ins.n_layers, t.layers);
        if (t.layers == 0)
            continue;
        EXPECT_EQ(ins.layers[0]->n_channels, 1);
        EXPECT_EQ(ins.layers[0]->first_channel, 0);
        EXPECT_EQ(ins.layers[0]->skip_channels, 0);
    }
}

TEST_F(Sf2Loader, ResultCodes)
{
    auto with = [](void (*f)(sf2_bank &)) {
        sf2_bank b = base_bank();
        f(b);
        return make_sf2_bytes(b);
    };
    bytes_t good = make_sf2_bytes(base_bank());
    struct {
        const char *name;
        bytes_t bytes;
        const char *iname;
        int result;
        int layers;
    } cases[] = {
        {"valid", good, "Piano", 0, 2},
        {"no RIFF", with([](sf2_bank &b) { b.riff_id = "RIFX"; }), "Piano", SS_ERR_MAGIC, 0},
        {"not sfbk", with([](sf2_bank &b) { b.form = "WAVE"; }), "Piano", SS_ERR_MAGIC2, 0},
        {"ifil 1.0", with([](sf2_bank &b) { b.ifil_major = 1; b.ifil_minor = 0; }), "Piano", SS_ERR_VERSION, 0},
        {"ifil 0.9", with([](sf2_bank &b) { b.ifil_major = 0; b.ifil_minor = 9; }), "Piano", SS_ERR_VERSION, 0},
        {"ifil 1.0 when listing", with([](sf2_bank &b) { b.ifil_major = 1; }), nullptr, SS_ERR_VERSION, 0},
        {"ifil 2.4", with([](sf2_bank &b) { b.ifil_minor = 4; }), "Piano", 0, 2},
        {"ifil 3.0", with([](sf2_bank &b) { b.ifil_major = 3; }), "Piano", 0, 2},
        {"no ifil", with([](sf2_bank &b) { b.has_ifil = false; }), "Piano", 0, 2},
        {"no such instrument", good, "Organ", SS_ERR_NO_INS, 0},
        {"the terminal record's name", good, "EOI", 0, 0},
        {"empty file", {}, "Piano", SS_ERR_MAGIC, 0},
        {"cut after RIFF", bytes_t(good.begin(), good.begin() + 4), "Piano", SS_ERR_MAGIC2, 0},
        {"cut inside the form type", bytes_t(good.begin(), good.begin() + 10), "Piano", SS_ERR_MAGIC2, 0},
        {"a WAV file", make_wav_bytes(1, 44100, 16, {1, 2, 3}), "Piano", SS_ERR_MAGIC2, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_init(&ins);
        capture_start();
        int r = load(c.bytes, c.iname);
        capture_stop();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(ins.n_layers, c.layers);
    }
    EXPECT_EQ(ss_load_sf2_file(&ins, (dir + "/missing.sf2").c_str(), "Piano"), SS_ERR_OPEN);
    EXPECT_EQ(ss_load_sf2_file(&ins, nullptr, "Piano"), SS_ERR_OPEN);
}

TEST_F(Sf2Loader, FoundThroughTheLibraryPath)
{
    write_temp_file(dir, "lib.sf2", make_sf2_bytes(base_bank()));
    EXPECT_EQ(ss_load_sf2_file(&ins, "lib.sf2", "Piano"), SS_ERR_OPEN);
    libpath_add(dir.c_str(), 0);
    EXPECT_EQ(ss_load_sf2_file(&ins, "lib.sf2", "Piano"), 0);
    EXPECT_EQ(ins.n_layers, 2);
}

TEST_F(Sf2Loader, VerboseSampleDetails)
{
    settings.verbose = 2;
    capture_err_start();
    int r = load(make_sf2_bytes(base_bank()), "Piano");
    std::string out = capture_err_stop();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out,
              "SF2 Sample:\t[Piano C4]\n"
              "start/end:\t0/100 (100)\n"
              "loop:\t\t10/90\n"
              "rate/stype:\t44100/1\n"
              "notes:\t\t0/60/64\n"
              "SF2 Sample:\t[Piano C5]\n"
              "start/end:\t146/226 (80)\n"
              "loop:\t\t151/216\n"
              "rate/stype:\t22050/1\n"
              "notes:\t\t65/72/127\n");

    settings.verbose = 1;
    ss_ins_init(&ins);
    capture_err_start();
    load(make_sf2_bytes(base_bank()), "Piano");
    EXPECT_EQ(capture_err_stop(), "");
}

TEST_F(Sf2Loader, OtherChunksAreSkipped)
{
    sf2_bank b = base_bank();
    b.info_extra = {{"INAM", bytes_t({'T', 'e', 's', 't', 0})}, /* odd: a pad byte follows */
                    {"isng", bytes_t({'E', 'M', 'U', '8', '0', '0', '0', 0})},
                    {"ICMT", bytes_t(7, 'c')}};
    b.extra_lists = {{"junk", bytes_t(13, 0xaa)}, {"LIST", bytes_t(5, 0xbb)}};
    ASSERT_EQ(load(make_sf2_bytes(b), "Piano"), 0);
    ASSERT_EQ(ins.n_layers, 2);
    EXPECT_EQ(ss_widen16(ins.layers[1]->pcm16[0]), -2000 / 32768.0);
}

TEST_F(Sf2Loader, TwentyFourBitExtensionDoesNotReplaceTheSamples)
{
    /* An sm24 sub-chunk after smpl holds the low bytes of 24-bit samples;
       the 16-bit samples still come from smpl. */
    sf2_bank b = base_bank();
    bytes_t file = make_sf2_bytes(b);
    /* Insert "sm24" into the sdta list, after smpl. */
    size_t sdta = 0;
    for (size_t k = 0; k + 4 <= file.size(); k++)
        if (memcmp(&file[k], "sdta", 4) == 0) {
            sdta = k;
            break;
        }
    ASSERT_GT(sdta, 0u);
    uint32_t list_len = file[sdta - 4] | (file[sdta - 3] << 8) | (file[sdta - 2] << 16) | (file[sdta - 1] << 24);
    size_t list_end = sdta + list_len;
    bytes_t sm24;
    fx_put_chunk(sm24, "sm24", bytes_t(b.smpl.size() + (b.smpl.size() & 1), 0x77));
    file.insert(file.begin() + list_end, sm24.begin(), sm24.end());
    auto set32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; k++)
            file[at + k] = (uint8_t)(v >> (8 * k));
    };
    set32(sdta - 4, list_len + (uint32_t)sm24.size());
    set32(4, (uint32_t)(file.size() - 8));
    ASSERT_EQ(load(file, "Piano"), 0);
    ASSERT_EQ(ins.n_layers, 2);
    EXPECT_EQ(ss_widen16(ins.layers[0]->pcm16[0]), 1000 / 32768.0);
    EXPECT_EQ(ss_widen16(ins.layers[1]->pcm16[79]), (-2000 + 3 * 79) / 32768.0);
}

TEST_F(Sf2Loader, FirstInstrumentOfADuplicateNameLoads)
{
    sf2_zone_desc a, c;
    a.sample = 0;
    c.sample = 1;
    sf2_bank b = make_sf2_bank({{"Twin", {a}}, {"Other", {c}}, {"Twin", {c}}}, two_samples());
    ASSERT_EQ(load(make_sf2_bytes(b), "Twin"), 0);
    ASSERT_EQ(ins.n_layers, 1);
    EXPECT_EQ(ins.layers[0]->size, 100.0);
}

TEST_F(Sf2Loader, EveryZoneLoadsAlsoBeyond128)
{
    /* A drum kit or a layered preset has many zones: none is lost. */
    std::vector<sf2_zone_desc> zones;
    for (int z = 0; z < 140; z++) {
        sf2_zone_desc s;
        s.lo = s.hi = z % 128;
        s.sample = z < 130 ? 0 : 1;
        zones.push_back(s);
    }
    ASSERT_EQ(load(make_sf2_bytes(make_sf2_bank({{"Many", zones}}, two_samples())), "Many"), 0);
    ASSERT_EQ(ins.n_layers, 140);
    for (int z = 0; z < 140; z++) {
        SCOPED_TRACE(z);
        EXPECT_EQ(ins.layers[z]->min_freq, note(z % 128));
        EXPECT_EQ(ins.layers[z]->size, z < 130 ? 100.0 : 80.0);
    }
}

/* A partly damaged bank loads what is sound. Each case breaks one field of
   the base bank and gives the result and the sizes of the layers of Piano
   that must come out. */
TEST_F(Sf2Loader, DamagedBanks)
{
    typedef void (*breaker)(sf2_bank &);
    struct {
        const char *name;
        breaker brk;
        int result;
        std::vector<double> sizes;
    } cases[] = {
        {"sound", [](sf2_bank &) {}, 0, {100, 80}},
        {"sample end before its start", [](sf2_bank &b) { b.shdr[0].end = 50; b.shdr[0].start = 60; }, 0, {80}},
        {"sample end equal to its start", [](sf2_bank &b) { b.shdr[0].end = 0; }, 0, {80}},
        {"sample end beyond the sample data", [](sf2_bank &b) { b.shdr[1].end = 100000; }, 0, {100}},
        {"sample end just beyond the sample data",
         [](sf2_bank &b) { b.shdr[1].end = (int64_t)b.smpl.size() + 1; },
         0,
         {100}},
        {"sample end at the end of the sample data",
         [](sf2_bank &b) { b.shdr[1].end = (int64_t)b.smpl.size(); },
         0,
         {100, (double)(272 - 146)}},
        {"sample start with the top bit set", [](sf2_bank &b) { b.shdr[0].start = 0x80000000LL; }, 0, {80}},
        {"sample start and end near 2^32",
         [](sf2_bank &b) { b.shdr[0].start = 0xffffff00LL; b.shdr[0].end = 0xffffffffLL; },
         0,
         {80}},
        {"first bag beyond the bag table", [](sf2_bank &b) { b.inst[0].bag = 9999; }, 0, {}},
        {"end bag beyond the bag table: the generators run to the end",
         [](sf2_bank &b) { b.inst[1].bag = 9999; },
         0,
         {100, 80, 80}},
        {"first generator beyond the generator table: the next zone loads",
         [](sf2_bank &b) { b.ibag[0].gen = 60000; },
         0,
         {80}},
        {"end generator before the first: that zone is dropped", [](sf2_bank &b) { b.ibag[2].gen = 0; }, 0, {100}},
        {"end generator beyond the table: the zone ends at its sample", [](sf2_bank &b) { b.ibag[2].gen = 60000; }, 0, {100, 80}},
        {"sampleID beyond the sample headers", [](sf2_bank &b) { b.igen[1].amount = 500; }, 0, {80}},
        {"sampleID of the terminal header", [](sf2_bank &b) { b.igen[1].amount = 2; }, 0, {80}},
        {"loop end beyond the sample is clamped",
         [](sf2_bank &b) { b.shdr[0].loop_end = 1000000; },
         0,
         {100, 80}},
        {"loop start before the sample is clamped",
         [](sf2_bank &b) { b.shdr[1].loop_start = 0; },
         0,
         {100, 80}},
        {"inst length beyond its list", [](sf2_bank &b) { b.inst_len = 100000; }, 0, {}},
        {"inst length cut to the first record", [](sf2_bank &b) { b.inst_len = 22; }, 0, {}},
        {"shdr length beyond the file", [](sf2_bank &b) { b.shdr_len = 0x7fffffff; }, 0, {100, 80}},
        {"shdr length of one header", [](sf2_bank &b) { b.shdr_len = 46; }, 0, {100}},
        {"ibag length all ones", [](sf2_bank &b) { b.ibag_len = 0xffffffffLL; }, 0, {}},
        {"igen length all ones", [](sf2_bank &b) { b.igen_len = 0xffffffffLL; }, 0, {}},
        {"smpl length beyond the file", [](sf2_bank &b) { b.smpl_len = 0x7ffffff0; }, 0, {100, 80}},
        {"RIFF length beyond the file", [](sf2_bank &b) { b.riff_len = 0x7ffffff0; }, 0, {100, 80}},
        {"RIFF length all ones", [](sf2_bank &b) { b.riff_len = 0xffffffffLL; }, 0, {100, 80}},
        {"RIFF length covering only the form type", [](sf2_bank &b) { b.riff_len = 4; }, SS_ERR_NO_INS, {}},
        {"no sample data list", [](sf2_bank &b) { b.smpl.clear(); b.smpl_len = 0; }, 0, {}},
        {"file cut after the generators", [](sf2_bank &b) { b.truncate_at = make_sf2_bytes(b).size() - 100; }, 0, {}},
        {"file cut inside the second sample header",
         [](sf2_bank &b) { b.truncate_at = make_sf2_bytes(b).size() - 46 - 20; },
         0,
         {100}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_init(&ins);
        sf2_bank b = base_bank();
        c.brk(b);
        EXPECT_EQ(load(make_sf2_bytes(b), "Piano"), c.result);
        ASSERT_EQ(ins.n_layers, (int)c.sizes.size());
        for (size_t n = 0; n < c.sizes.size(); n++) {
            SCOPED_TRACE(n);
            ss_wave *w = ins.layers[n];
            EXPECT_EQ(w->size, c.sizes[n]);
            EXPECT_EQ(w->p_size, (int)c.sizes[n]);
            /* Loops always lie in the sample (the end is the first
               frame after the loop). */
            EXPECT_GE(w->loop_start, 0.0);
            EXPECT_LE(w->loop_start, w->loop_end);
            EXPECT_LE(w->loop_end, w->size);
        }
    }
}

TEST_F(Sf2Loader, LoopPointsOutsideTheSampleAreClamped)
{
    struct {
        const char *name;
        int64_t loop_start, loop_end; /* absolute, sample 0 spans 0..100 */
        double ls, le;
    } cases[] = {
        {"inside", 10, 90, 10, 90},
        {"end at the sample end: the first point after the loop", 10, 100, 10, 100},
        {"end far beyond", 10, 1 << 30, 10, 100},
        {"start above end: swapped", 95, 20, 20, 95},
        {"both negative (top bit)", 0x80000000LL, 0x80000010LL, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_init(&ins);
        sf2_bank b = base_bank();
        b.shdr[0].loop_start = c.loop_start;
        b.shdr[0].loop_end = c.loop_end;
        ASSERT_EQ(load(make_sf2_bytes(b), "Piano"), 0);
        ASSERT_EQ(ins.n_layers, 2);
        EXPECT_EQ(ins.layers[0]->loop_start, c.ls);
        EXPECT_EQ(ins.layers[0]->loop_end, c.le);
    }
}

/* A zone's three peaks (of all its frames, of those a read in its loop
   reaches: a frame before the loop to two after its last, and of those
   from there to its end) wherever its loudest frame lies: at the zone's
   edges, about the loop's reach, where a walk of several frames at a time
   leaves a few over, in a zone that starts at an odd frame or is shorter
   than such a walk, and at either extreme of 16 bits. */
TEST_F(Sf2Loader, AZonesPeaksAreThoseOfItsFramesWhereverTheLoudestLies)
{
    struct pcase {
        const char *name;
        int at;                   /* the loud frame, of the sample's 61 */
        int16_t value;            /* it */
        int loop_start, loop_end; /* in the sample */
        int start_offset, end_offset;
        bool in_loop, in_tail; /* where the loud frame counts */
    } cases[] = {
        {"the first frame, the lowest value", 0, -32768, 20, 40, 0, 0, false, false},
        {"the last frame, left over by the walk", 60, 32767, 20, 40, 0, 0, false, true},
        {"two before the loop", 18, -32767, 20, 40, 0, 0, false, false},
        {"one before the loop", 19, 32767, 20, 40, 0, 0, true, true},
        {"the loop's last frame", 39, -32768, 20, 40, 0, 0, true, true},
        {"two after it", 41, 32767, 20, 40, 0, 0, true, true},
        {"three after it", 42, -32768, 20, 40, 0, 0, false, true},
        {"a loop from the first frame", 0, 32767, 0, 9, 0, 0, true, true},
        {"a loop to the last frame", 60, -32768, 50, 61, 0, 0, true, true},
        {"a zone from an odd frame", 3, -32768, 20, 40, 3, 0, false, false},
        {"a zone of six frames", 57, 32767, 56, 58, 55, 0, true, true},
        {"a zone of six frames, its first", 55, -32768, 58, 59, 55, 0, false, false},
        {"a zone cut before its loud frame", 60, 32767, 20, 40, 0, -1, false, false},
        {"in the middle of a walk's step", 29, -32768, 10, 12, 0, 0, false, true},
    };
    for (const pcase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> data(61);
        for (int k = 0; k < 61; k++)
            data[(size_t)k] = (int16_t)((k * 7) % 23 - 11);
        data[(size_t)c.at] = c.value;
        sf2_zone_desc z;
        z.sample = 0;
        z.extra = {{0, c.start_offset}, {1, c.end_offset}};
        sf2_bank b = make_sf2_bank({{"P", {z}}}, {{"s", data, c.loop_start, c.loop_end}});
        ss_ins_init(&ins);
        ASSERT_EQ(load(make_sf2_bytes(b), "P"), 0);
        ASSERT_EQ(ins.n_layers, 1);
        const ss_wave *w = ins.layers[0];
        int size = (int)w->size;
        ASSERT_EQ(size, 61 - c.start_offset + c.end_offset);
        double ls = w->loop_start, le = w->loop_end;
        ASSERT_EQ(ls, c.loop_start - c.start_offset);
        double peak = 0, loop = 0, tail = 0;
        for (int k = 0; k < size; k++) {
            double a = std::fabs(data[(size_t)(c.start_offset + k)] / 32768.0);
            peak = std::max(peak, a);
            if (k >= ls - 1 && k <= le + 1)
                loop = std::max(loop, a);
            if (k >= ls - 1)
                tail = std::max(tail, a);
        }
        const double loud = std::fabs(c.value / 32768.0);
        EXPECT_EQ(loop == loud, c.in_loop);
        EXPECT_EQ(tail == loud, c.in_tail);
        EXPECT_EQ(w->sf2->peak, peak);
        EXPECT_EQ(w->sf2->loop_peak, loop);
        EXPECT_EQ(w->sf2->tail_peak, tail);
        ss_free_wave(ins.layers[0]);
        ss_ins_free(&ins);
    }
}

TEST_F(Sf2Loader, EveryCutOfABankLoadsOrFailsCleanly)
{
    bytes_t full = make_sf2_bytes(base_bank());
    for (size_t n = 0; n <= full.size(); n++) {
        SCOPED_TRACE(n);
        ss_ins_init(&ins);
        int r = load(bytes_t(full.begin(), full.begin() + n), "Piano");
        EXPECT_TRUE(r == 0 || r == SS_ERR_MAGIC || r == SS_ERR_MAGIC2 || r == SS_ERR_NO_INS) << r;
        EXPECT_LE(ins.n_layers, 2);
        for (int k = 0; k < ins.n_layers; k++)
            EXPECT_GE(ins.layers[k]->size, 1.0);
    }
}

TEST_F(Sf2Loader, EveryByteOfABankBrokenInTurn)
{
    /* Each byte of the bank set to 0xFF in turn, then to 0x00: whatever it
       hits, the load ends with a result code and only in-range layers. */
    bytes_t full = make_sf2_bytes(base_bank());
    for (int value : {0xff, 0x00, 0x80}) {
        for (size_t n = 0; n < full.size(); n++) {
            SCOPED_TRACE(n);
            bytes_t b = full;
            b[n] = (uint8_t)value;
            ss_ins_init(&ins);
            int r = load(b, "Piano");
            ASSERT_TRUE(r == 0 || (r <= SS_ERR_MAGIC && r >= SS_ERR_NO_INS)) << r;
            for (int k = 0; k < ins.n_layers; k++) {
                ss_wave *w = ins.layers[k];
                ASSERT_GE(w->size, 1.0);
                ASSERT_LE(w->size, 272.0); /* all the sample data */
                ASSERT_LE(w->loop_end, w->size);
            }
        }
    }
}

/* ---- The General MIDI banks of the Debian packages ---- */

std::string package_file(const char *package, const char *suffix)
{
    std::vector<std::string> files = package_files(package, suffix);
    return files.empty() ? std::string() : files[0];
}

std::vector<std::string> list_instruments(const std::string &bank)
{
    ss_ins tmp;
    ss_ins_init(&tmp);
    capture_start();
    int r = ss_load_sf2_file(&tmp, bank.c_str(), nullptr);
    std::string out = capture_stop();
    EXPECT_EQ(r, 0);
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos)
            nl = out.size();
        std::string line = out.substr(pos, nl - pos);
        EXPECT_GE(line.size(), 2u);
        if (line.size() >= 2) {
            EXPECT_EQ(line.front(), '[');
            EXPECT_EQ(line.back(), ']');
            names.push_back(line.substr(1, line.size() - 2));
        }
        pos = nl + 1;
    }
    if (!names.empty()) {
        EXPECT_EQ(names.back(), "EOI");
        names.pop_back();
    }
    return names;
}

void free_layers(ss_ins *i)
{
    for (int n = 0; n < i->n_layers; n++)
        ss_free_wave(i->layers[n]);
    free(i->layers);
    i->layers = nullptr;
    i->n_layers = 0;
}

/* The layers of a real instrument: in the bank's sample data, with sane
   ranges and loops, and not silent. */
void check_real_instrument(ss_ins *i, const std::string &name)
{
    SCOPED_TRACE(name);
    ASSERT_GT(i->n_layers, 0);
    double peak = 0;
    for (int n = 0; n < i->n_layers; n++) {
        SCOPED_TRACE(n);
        ss_wave *w = i->layers[n];
        EXPECT_GE(w->size, 1.0);
        EXPECT_EQ(w->p_size, (int)w->size);
        EXPECT_GT(w->s_rate, 0);
        EXPECT_GT(w->base_freq, 0.0);
        EXPECT_GT(w->min_freq, 0.0);
        EXPECT_LE(w->min_freq, w->max_freq);
        EXPECT_GE(w->loop_start, 0.0);
        EXPECT_LE(w->loop_start, w->loop_end);
        EXPECT_LE(w->loop_end, w->size);
        EXPECT_TRUE(w->first_channel == 0 || w->first_channel == 1);
        for (int k = 0; k < w->p_size; k++)
            peak = std::max(peak, std::fabs(ss_widen16(w->pcm16[k])));
    }
    EXPECT_GT(peak, 0.01);
    EXPECT_LE(peak, 1.0);
}

TEST_F(Sf2Loader, EveryTimGM6mbInstrumentLoads)
{
    std::string bank = package_file("timgm6mb-soundfont", "TimGM6mb.sf2");
    if (bank.empty())
        GTEST_SKIP() << "timgm6mb-soundfont is not installed";
    std::vector<std::string> names = list_instruments(bank);
    EXPECT_GE(names.size(), 128u);
    for (const std::string &name : names) {
        ss_ins_init(&ins);
        ASSERT_EQ(ss_load_sf2_file(&ins, bank.c_str(), name.c_str()), 0) << name;
        check_real_instrument(&ins, name);
        int n = playable_note(&ins);
        ASSERT_GE(n, 0) << name;
        EXPECT_GT(note_energy(&ins, n, settings.ss_frequency / 4), 1e-9) << name << " note " << n;
        free_layers(&ins);
    }
}

TEST_F(Sf2Loader, FluidR3InstrumentsLoad)
{
    std::string bank = package_file("fluid-soundfont-gm", "FluidR3_GM.sf2");
    if (bank.empty())
        GTEST_SKIP() << "fluid-soundfont-gm is not installed";
    std::vector<std::string> names = list_instruments(bank);
    EXPECT_GE(names.size(), 128u);
    /* A spread of the bank: the big file is read once per instrument. */
    for (size_t n = 0; n < names.size(); n += 12) {
        ss_ins_init(&ins);
        ASSERT_EQ(ss_load_sf2_file(&ins, bank.c_str(), names[n].c_str()), 0) << names[n];
        check_real_instrument(&ins, names[n]);
        free_layers(&ins);
    }
}

/* FluidR3_GM's Goblin plays the two halves of stereo samples, which its
   zones centre: FluidSynth sounds it in the middle (within a tenth of a dB
   at keys 36, 60 and 84). When each half went to its own side alone, the
   first half second of the note leaned 2.6 dB to the left at key 36 and
   19 dB at keys 60 and 84. */
TEST_F(Sf2Loader, FluidR3StereoPairSoundsWhereItsZonesPanIt)
{
    std::string bank = package_file("fluid-soundfont-gm", "FluidR3_GM.sf2");
    if (bank.empty())
        GTEST_SKIP() << "fluid-soundfont-gm is not installed";
    ss_engine_reset();
    ss_gen_init();
    ASSERT_EQ(ss_load_sf2_preset(&ins, bank.c_str(), 0, 101), 0);
    for (int key : {36, 60, 84}) {
        SCOPED_TRACE(key);
        ASSERT_GT(ss_ins_note_on(&ins, key, 110.0 / 127.0, key), 1);
        double e[2] = {0, 0};
        for (int k = 0; k < settings.ss_frequency / 2; k++) {
            sample_t frame[16] = {0};
            ss_ins_frame(&ins, frame);
            e[0] += frame[0] * frame[0];
            e[1] += frame[1] * frame[1];
        }
        ASSERT_GT(e[0], 1e-6);
        EXPECT_NEAR(10 * std::log10(e[1] / e[0]), 0.0, 1.0);
        ss_ins_note_off(&ins, key);
        release_frames(&ins, key, 10 * settings.ss_frequency);
    }
    free_layers(&ins);
    ss_ins_free(&ins);
    ss_engine_reset();
}

/* A real instrument through the engine: a held note sounds, and after its
   release the voices fade out within the track's sustain time, which
   replaces the bank's release (from the level the note has come down to,
   so no later than the sustain time and a block). */
TEST_F(Sf2Loader, TimGM6mbNoteSoundsAndEnds)
{
    std::string bank = package_file("timgm6mb-soundfont", "TimGM6mb.sf2");
    if (bank.empty())
        GTEST_SKIP() << "timgm6mb-soundfont is not installed";
    std::vector<std::string> names = list_instruments(bank);
    ASSERT_FALSE(names.empty());
    ss_engine_reset();
    ss_gen_init();
    ASSERT_EQ(ss_load_sf2_file(&ins, bank.c_str(), names[0].c_str()), 0);
    ss_ins_set_sustain(&ins, 200.0);
    ASSERT_GT(ss_ins_note_on(&ins, 60, 1.0, 7), 0);
    int held = settings.ss_frequency;
    double energy_first = 0, energy_last = 0;
    for (int k = 0; k < held; k++) {
        sample_t frame[16] = {0};
        ASSERT_EQ(ss_ins_frame(&ins, frame), 1);
        double e = frame[0] * frame[0] + frame[1] * frame[1];
        if (k < held / 10)
            energy_first += e;
        else if (k >= held - held / 10)
            energy_last += e;
    }
    EXPECT_GT(energy_first / (held / 10), 1e-6);
    /* The loop keeps a held note sounding to its end. */
    EXPECT_GT(energy_last / (held / 10), 1e-7);
    int frames = release_frames(&ins, 7, 10 * settings.ss_frequency);
    EXPECT_LE(frames, settings.ss_frequency / 5 + 64);
    EXPECT_GT(frames, settings.ss_frequency / 10);
    ss_engine_reset();
}

} // namespace

/* ---- Presets, combined generators, address offsets ---- */

namespace {

struct Sf2Presets : Sf2Loader {
    int load_preset(const sf2_bank &b, int bank, int program)
    {
        std::string p = put(make_sf2_bytes(b));
        return ss_load_sf2_preset(&ins, p.c_str(), bank, program);
    }
};

struct range4 {
    int klo, khi, vlo, vhi;
};

/* Piano (0: keys 0-64 and 65-127) and Strings (1: one zone, velocities
   32-127) under presets. */
sf2_bank preset_bank(const std::vector<sf2_preset_desc> &presets)
{
    sf2_bank b = base_bank();
    /* Strings' zone gets a velocity range */
    b.igen.insert(b.igen.begin() + b.ibag[2].gen, {44, 32 | (127 << 8)});
    b.ibag[3].gen++;
    sf2_set_presets(b, presets);
    return b;
}

TEST_F(Sf2Presets, PresetZonesOverInstrumentZones)
{
    sf2_pzone_desc piano, strings;
    piano.instrument = 0;
    strings.instrument = 1;
    struct {
        const char *name;
        std::vector<sf2_preset_desc> presets;
        int bank, program, result;
        std::vector<range4> layers; /* in the order of the layers */
    } cases[] = {
        {"one zone: the instrument's zones", {{"P", 0, 5, {piano}}}, 0, 5, 0, {{0, 64, 0, 127}, {65, 127, 0, 127}}},
        {"a preset key range cuts the instrument's",
         {{"P", 0, 5, {{60, 70, -1, -1, 0, {}}}}},
         0,
         5,
         0,
         {{60, 64, 0, 127}, {65, 70, 0, 127}}},
        {"a preset key range that meets one zone", {{"P", 0, 5, {{80, 90, -1, -1, 0, {}}}}}, 0, 5, 0, {{80, 90, 0, 127}}},
        {"velocity ranges meet", {{"P", 0, 5, {{-1, -1, 0, 63, 1, {}}}}}, 0, 5, 0, {{0, 127, 32, 63}}},
        {"velocity ranges apart: no layer", {{"P", 0, 5, {{-1, -1, 0, 31, 1, {}}}}}, 0, 5, 0, {}},
        {"two instruments layered", {{"P", 0, 5, {piano, strings}}}, 0, 5, 0, {{0, 64, 0, 127}, {65, 127, 0, 127}, {0, 127, 32, 127}}},
        {"a global preset zone's key range cuts nothing", {{"P", 0, 5, {{10, 20, -1, -1, -1, {}}, strings}}}, 0, 5, 0, {{0, 127, 32, 127}}},
        {"the drum bank", {{"Melodic", 0, 0, {piano}}, {"Kit", 128, 0, {strings}}}, 128, 0, 0, {{0, 127, 32, 127}}},
        {"the first of two equal presets", {{"A", 0, 5, {strings}}, {"B", 0, 5, {piano}}}, 0, 5, 0, {{0, 127, 32, 127}}},
        {"no such program", {{"P", 0, 5, {piano}}}, 0, 6, SS_ERR_NO_INS, {}},
        {"no such bank", {{"P", 0, 5, {piano}}}, 1, 5, SS_ERR_NO_INS, {}},
        {"the terminal record is no preset", {{"P", 0, 5, {piano}}}, 0, 0, SS_ERR_NO_INS, {}},
        {"an instrument index beyond the table", {{"P", 0, 5, {{-1, -1, -1, -1, 9, {}}, strings}}}, 0, 5, 0, {{0, 127, 32, 127}}},
        {"the terminal instrument gives nothing", {{"P", 0, 5, {{-1, -1, -1, -1, 2, {}}}}}, 0, 5, 0, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_init(&ins);
        EXPECT_EQ(load_preset(preset_bank(c.presets), c.bank, c.program), c.result);
        ASSERT_EQ(ins.n_layers, (int)c.layers.size());
        for (size_t n = 0; n < c.layers.size(); n++) {
            SCOPED_TRACE(n);
            const ss_sf2_zone *z = ins.layers[n]->sf2;
            ASSERT_NE(z, nullptr);
            EXPECT_EQ(z->key_lo, c.layers[n].klo);
            EXPECT_EQ(z->key_hi, c.layers[n].khi);
            EXPECT_EQ(z->vel_lo, c.layers[n].vlo);
            EXPECT_EQ(z->vel_hi, c.layers[n].vhi);
            EXPECT_EQ(ins.layers[n]->min_freq, note(c.layers[n].klo));
            EXPECT_EQ(ins.layers[n]->max_freq, note(c.layers[n].khi));
        }
    }
}

/* The amounts a zone plays with: the instrument's local value, else its
   global zone's, else the default; then a preset's local value, else its
   global zone's, added, except for the generators only an instrument may
   set. */
TEST_F(Sf2Presets, GeneratorsCombine)
{
    const int ATTACK = 34, FINE = 52, PAN = 17, MODES = 54, ROOT = 58, SCALE = 56, FC = 8, EXCL = 57;
    struct {
        const char *name;
        std::vector<std::pair<int, int>> inst_global, inst_local, preset_global, preset_local;
        int oper, expected;
    } cases[] = {
        {"default attack", {}, {}, {}, {}, ATTACK, -12000},
        {"default filter cutoff", {}, {}, {}, {}, FC, 13500},
        {"default scale tuning", {}, {}, {}, {}, SCALE, 100},
        {"instrument global replaces the default", {{ATTACK, -2400}}, {}, {}, {}, ATTACK, -2400},
        {"instrument local replaces its global", {{ATTACK, -2400}}, {{ATTACK, -1200}}, {}, {}, ATTACK, -1200},
        {"preset local adds to the instrument", {}, {{ATTACK, -1200}}, {}, {{ATTACK, 2400}}, ATTACK, 1200},
        {"preset adds to the default", {}, {}, {}, {{ATTACK, 2400}}, ATTACK, -9600},
        {"preset global adds when its local is silent", {}, {{FINE, 10}}, {{FINE, -30}}, {}, FINE, -20},
        {"preset local replaces its global", {}, {{FINE, 10}}, {{FINE, -30}}, {{FINE, 5}}, FINE, 15},
        {"negative amounts read signed", {}, {{PAN, 0xfe0c}}, {}, {}, PAN, -500},
        {"a preset's sample mode is ignored", {}, {{MODES, 1}}, {}, {{MODES, 3}}, MODES, 1},
        {"a preset's root key is ignored", {}, {{ROOT, 60}}, {}, {{ROOT, 10}}, ROOT, 60},
        {"a preset's exclusive class is ignored", {}, {{EXCL, 3}}, {{EXCL, 5}}, {{EXCL, 5}}, EXCL, 3},
        {"the later of two equal generators", {}, {{FINE, 10}, {FINE, 20}}, {}, {}, FINE, 20},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_init(&ins);
        sf2_zone_desc g, z;
        g.extra = c.inst_global;
        z.extra = c.inst_local;
        z.sample = 0;
        std::vector<sf2_zone_desc> zones;
        if (!c.inst_global.empty())
            zones.push_back(g);
        zones.push_back(z);
        sf2_bank b = make_sf2_bank({{"I", zones}}, two_samples());
        sf2_pzone_desc pg, pz;
        pg.extra = c.preset_global;
        pz.extra = c.preset_local;
        pz.instrument = 0;
        std::vector<sf2_pzone_desc> pzones;
        if (!c.preset_global.empty())
            pzones.push_back(pg);
        pzones.push_back(pz);
        sf2_set_presets(b, {{"P", 0, 0, pzones}});
        ASSERT_EQ(load_preset(b, 0, 0), 0);
        ASSERT_EQ(ins.n_layers, 1);
        EXPECT_EQ(ins.layers[0]->sf2->gen[c.oper], c.expected);

        /* the instrument alone knows nothing of the preset */
        ss_ins_init(&ins);
        ASSERT_EQ(load(make_sf2_bytes(b), "I"), 0);
        ASSERT_EQ(ins.n_layers, 1);
        int alone = !c.inst_local.empty() && c.inst_local.back().first == c.oper ? c.inst_local.back().second
                    : !c.inst_global.empty() && c.inst_global[0].first == c.oper ? c.inst_global[0].second
                                                                                 : ss_sf2_gen_default(c.oper);
        EXPECT_EQ(ins.layers[0]->sf2->gen[c.oper], (int)(int16_t)alone);
    }
}

/* The sample's tuning reaches the zone: root key (override or the header's
   pitch), pitch correction and rate. */
TEST_F(Sf2Presets, SampleTuningReachesTheZone)
{
    std::vector<sf2_sample_desc> s = two_samples();
    sf2_zone_desc a, b;
    a.sample = 0;
    b.sample = 1;
    b.root = 64;
    sf2_bank bank = make_sf2_bank({{"I", {a, b}}}, s);
    bank.shdr[0].correction = 0xd7; /* -41 cents */
    bank.shdr[1].correction = 28;
    ASSERT_EQ(load(make_sf2_bytes(bank), "I"), 0);
    ASSERT_EQ(ins.n_layers, 2);
    EXPECT_EQ(ins.layers[0]->sf2->root_key, 60);
    EXPECT_EQ(ins.layers[0]->sf2->correction, -41);
    EXPECT_EQ(ins.layers[0]->sf2->sample_rate, 44100);
    EXPECT_EQ(ins.layers[1]->sf2->root_key, 64);
    EXPECT_EQ(ins.layers[1]->sf2->correction, 28);
    EXPECT_EQ(ins.layers[1]->sf2->sample_rate, 22050);
}

/* Address offsets move the sample's start and end and its loop, in points
   and in coarse units of 32768 points, held inside the sample. */
TEST_F(Sf2Presets, AddressOffsets)
{
    /* sample 0: points 0..100, loop 10..90 */
    struct {
        const char *name;
        std::vector<std::pair<int, int>> gens;
        double size, first, loop_start, loop_end;
    } cases[] = {
        {"none", {}, 100, 1000, 10, 90},
        {"start +4", {{0, 4}}, 96, 1012, 6, 86},
        {"end -10: the loop ends at the new end", {{1, 0xfff6}}, 90, 1000, 10, 90},
        {"loop start +5, loop end -20", {{2, 5}, {3, 0xffec}}, 100, 1000, 15, 70},
        {"start beyond the end: the last point", {{0, 500}}, 1, 1000 + 3 * 99, 0, 0},
        {"coarse start beyond the end", {{4, 1}}, 1, 1000 + 3 * 99, 0, 0},
        {"coarse loop end back before the start: held there, the points swapped", {{50, 0xffff}}, 100, 1000, 0, 10},
        {"end beyond the sample: held at its end", {{1, 50}}, 100, 1000, 10, 90},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_ins_init(&ins);
        sf2_zone_desc z;
        z.sample = 0;
        z.extra = c.gens;
        ASSERT_EQ(load(make_sf2_bytes(make_sf2_bank({{"I", {z}}}, two_samples())), "I"), 0);
        ASSERT_EQ(ins.n_layers, 1);
        ss_wave *w = ins.layers[0];
        EXPECT_EQ(w->size, c.size);
        EXPECT_EQ(ss_widen16(w->pcm16[0]), c.first / 32768.0);
        EXPECT_EQ(w->loop_start, c.loop_start);
        EXPECT_EQ(w->loop_end, c.loop_end);
    }
}

TEST_F(Sf2Presets, ListingPresets)
{
    sf2_pzone_desc piano;
    piano.instrument = 0;
    sf2_bank b = preset_bank({{"Zeta", 128, 0, {piano}}, {"Grand Piano", 0, 1, {piano}}, {"Organ", 0, 0, {piano}}});
    std::string path = put(make_sf2_bytes(b));
    capture_start();
    int r = ss_sf2_list_presets(path.c_str());
    std::string out = capture_stop();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "000 000 [Organ]\n000 001 [Grand Piano]\n128 000 [Zeta]\n");
    /* the instrument listing stays as it was */
    capture_start();
    EXPECT_EQ(ss_load_sf2_file(&ins, path.c_str(), nullptr), 0);
    EXPECT_EQ(capture_stop(), "[Piano]\n[Strings]\n[EOI]\n");
    EXPECT_EQ(ss_sf2_list_presets((dir + "/missing.sf2").c_str()), SS_ERR_OPEN);
    std::string wav = write_temp_file(dir, "x.sf2", make_wav_bytes(1, 44100, 16, {1, 2}));
    EXPECT_EQ(ss_sf2_list_presets(wav.c_str()), SS_ERR_MAGIC2);
}

/* Samples are charged to the song's memory: a bank whose samples pass the
   bound ends the run with the memory status and a message. */
TEST_F(Sf2Presets, SamplesPassingTheSongsMemoryBound)
{
    std::string path = put(make_sf2_bytes(base_bank()));
    EXPECT_EXIT(
        {
            kvor_mem_limit = 100 * sizeof(int16_t) + 10; /* the first sample only */
            ss_load_sf2_file(&ins, path.c_str(), "Piano");
            exit(0);
        },
        testing::ExitedWithCode(KVOR_EXIT_MEMORY), "needs more memory than its bound");
    ss_ins_init(&ins);
    kvor_mem_reset();
    ASSERT_EQ(ss_load_sf2_file(&ins, path.c_str(), "Piano"), 0);
    /* the samples and the records that hold them, as the render gives
       them back: each layer's records, and each sample's frames */
    ASSERT_EQ(ins.n_layers, 2);
    EXPECT_EQ(ins.layers[0]->p_size + ins.layers[1]->p_size, 100 + 80);
    EXPECT_GT(kvor_mem_used, (size_t)(100 + 80) * sizeof(int16_t));
    EXPECT_EQ(ss_sf2_sample_bytes(ins.layers[0]) - ss_sf2_sample_bytes(ins.layers[1]), 20 * sizeof(int16_t));
    EXPECT_EQ(kvor_mem_used, ss_sf2_wave_bytes(ins.layers[0]) + ss_sf2_wave_bytes(ins.layers[1]) +
                                 ss_sf2_sample_bytes(ins.layers[0]) + ss_sf2_sample_bytes(ins.layers[1]));
    kvor_mem_reset();
}

/* A bank of n preset zones over one instrument of n zones, each zone on
   one sample of `points` points: n * n playable zones from a few bytes. */
bytes_t zone_product_bank(int n, int points)
{
    sf2_sample_desc s;
    s.name = "s";
    s.data.assign((size_t)points, 1000);
    sf2_zone_desc z;
    z.sample = 0;
    sf2_bank b = make_sf2_bank({{"Many", std::vector<sf2_zone_desc>((size_t)n, z)}}, {s});
    sf2_pzone_desc pz;
    pz.instrument = 0;
    sf2_set_presets(b, {{"Product", 0, 0, std::vector<sf2_pzone_desc>((size_t)n, pz)}});
    return make_sf2_bytes(b);
}

/* The zones of a preset are the product of its zones and its instrument's:
   they and what their layers hold are charged to the song's memory, so a
   small bank that asks for more than the bound ends the run with the
   memory status before its zones are made, and one within it loads every
   zone, its account given back to the byte when its waves are freed and
   the render lets go of the samples it held for them. */
TEST_F(Sf2Presets, ZonesAreChargedToTheSongsMemory)
{
    /* 90,000 zones of two points: under a megabyte and a half of samples,
       some 75 MB of zones and layers */
    std::string many = write_temp_file(dir, "many.sf2", zone_product_bank(300, 2));
    EXPECT_EXIT(
        {
            kvor_mem_limit = (size_t)32 << 20;
            ss_load_sf2_preset(&ins, many.c_str(), 0, 0);
            exit(0);
        },
        testing::ExitedWithCode(KVOR_EXIT_MEMORY), "needs more memory than its bound of 32 MB \\(SoundFont zones");

    kvor_mem_reset();
    ss_ins_init(&ins);
    std::string few = write_temp_file(dir, "few.sf2", zone_product_bank(20, 2));
    ASSERT_EQ(ss_load_sf2_preset(&ins, few.c_str(), 0, 0), 0);
    ASSERT_EQ(ins.n_layers, 400);
    /* the 400 zones play the one sample */
    size_t sample = ss_sf2_sample_bytes(ins.layers[0]);
    EXPECT_GT(sample, 2 * sizeof(int16_t));
    size_t held = sample;
    for (int n = 0; n < ins.n_layers; n++)
        held += ss_sf2_wave_bytes(ins.layers[n]);
    EXPECT_EQ(kvor_mem_used, held) << "the list of zones made is given back after the layers";
    EXPECT_GT(held, (size_t)400 * (2 * sizeof(int16_t) + sizeof(ss_wave) + sizeof(ss_sf2_zone)));
    for (int n = 0; n < ins.n_layers; n++) {
        kvor_mem_release(ss_sf2_wave_bytes(ins.layers[n]));
        ss_free_wave(ins.layers[n]);
    }
    ins.n_layers = 0;
    EXPECT_EQ(kvor_mem_used, sample) << "the render's cache holds the sample until its end";
    ss_sf2_cache_clear();
    EXPECT_EQ(kvor_mem_used, 0u);
    kvor_mem_reset();
}

/* A bank whose presets share their samples: "Grand" plays sample 0 in
   two velocity zones, the second from point 50 on; "Kit" plays sample 1
   on each of the keys 30 to 69 and sample 0 on key 100. Presets: 0/0
   Grand, 0/1 Grand above key 60 (another preset over the same zones),
   128/0 Kit. */
sf2_bank shared_samples_bank(void)
{
    sf2_zone_desc soft, loud;
    soft.sample = loud.sample = 0;
    soft.extra = {{SF2_GEN_VEL_RANGE, 0 | (63 << 8)}};
    loud.extra = {{SF2_GEN_VEL_RANGE, 64 | (127 << 8)}, {SF2_GEN_START_OFFSET, 50}};
    std::vector<sf2_zone_desc> kit;
    for (int k = 30; k < 70; k++) {
        sf2_zone_desc z;
        z.lo = z.hi = k;
        z.sample = 1;
        kit.push_back(z);
    }
    sf2_zone_desc bell;
    bell.lo = bell.hi = 100;
    bell.sample = 0;
    kit.push_back(bell);
    sf2_bank b = make_sf2_bank({{"Grand", {soft, loud}}, {"Kit", kit}},
                               {{"grand", points(3000, -4000), 100, 2900, 44100, 60, 1},
                                {"drum", points(500, 7000), 0, 0, 44100, 60, 1}});
    sf2_pzone_desc grand, high, drums;
    grand.instrument = high.instrument = 0;
    high.lo = 61;
    high.hi = 127;
    drums.instrument = 1;
    sf2_set_presets(b, {{"Grand", 0, 0, {grand}}, {"High", 0, 1, {high}}, {"Kit", 128, 0, {drums}}});
    return b;
}

/* However many zones, presets and tracks play a sample, the render holds
   its frames once: the song's memory is charged each layer's records and
   each sample's frames once, and every wave reads its zone's part of the
   one copy. */
TEST_F(Sf2Presets, ASampleIsHeldOnceHoweverManyZonesPlayIt)
{
    std::string path = put(make_sf2_bytes(shared_samples_bank()));
    const std::vector<int16_t> grand = points(3000, -4000), drum = points(500, 7000);
    struct load {
        int bank, program;
    };
    struct scase {
        const char *name;
        std::vector<load> loads; /* one track each */
        int samples;             /* held */
        long long frames;        /* their frames */
        bool cache_first;        /* the cache lets go before the waves do */
    } cases[] = {
        {"one preset of two zones over one sample", {{0, 0}}, 1, 3000, false},
        {"two tracks on one preset", {{0, 0}, {0, 0}}, 1, 3000, false},
        {"two presets over the same zones", {{0, 0}, {0, 1}}, 1, 3000, true},
        {"a kit of forty-one keys over two samples", {{128, 0}}, 2, 3500, false},
        {"every preset on tracks of their own", {{0, 1}, {128, 0}, {0, 0}, {128, 0}}, 2, 3500, true},
    };
    for (const scase &c : cases) {
        SCOPED_TRACE(c.name);
        ss_input_reset();
        kvor_mem_reset();
        std::vector<ss_ins> tracks(c.loads.size());
        std::vector<ss_wave *> waves;
        for (size_t t = 0; t < c.loads.size(); t++) {
            ss_ins_init(&tracks[t]);
            ASSERT_EQ(ss_sf2_load_shared(&tracks[t], path.c_str(), nullptr, c.loads[t].bank, c.loads[t].program), 0);
            waves.insert(waves.end(), tracks[t].layers, tracks[t].layers + tracks[t].n_layers);
        }
        std::sort(waves.begin(), waves.end());
        waves.erase(std::unique(waves.begin(), waves.end()), waves.end());
        std::vector<const ss_frames *> held;
        size_t records = 0, samples = 0;
        long long frames = 0;
        for (ss_wave *w : waves) {
            ASSERT_NE(w->shared, nullptr);
            records += ss_sf2_wave_bytes(w);
            if (std::find(held.begin(), held.end(), w->shared) != held.end())
                continue;
            held.push_back(w->shared);
            samples += ss_sf2_sample_bytes(w);
            frames += w->shared->n;
            EXPECT_GE(ss_sf2_sample_bytes(w), (size_t)w->shared->n * sizeof(int16_t));
        }
        EXPECT_EQ((int)held.size(), c.samples);
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(kvor_mem_used, records + samples);
        if (c.cache_first) {
            /* the waves still hold the frames they play */
            ss_sf2_cache_clear();
            EXPECT_EQ(kvor_mem_used, records + samples);
        }
        /* each wave plays its zone's part of its sample's points */
        for (ss_wave *w : waves) {
            const std::vector<int16_t> &src = w->shared->n == 3000 ? grand : drum;
            int from = w->sf2->vel_lo == 64 ? 50 : 0;
            ASSERT_EQ(w->p_size, (int)src.size() - from);
            for (int k = 0; k < w->p_size; k += 97)
                ASSERT_EQ(ss_widen16(w->pcm16[k]), src[(size_t)(from + k)] / 32768.0) << k;
        }
        for (ss_wave *w : waves) {
            kvor_mem_release(ss_sf2_wave_bytes(w));
            ss_free_wave(w);
        }
        for (ss_ins &i : tracks)
            ss_ins_free(&i);
        ss_sf2_cache_clear();
        EXPECT_EQ(kvor_mem_used, 0u);
    }
    kvor_mem_reset();
}

/* The score plays a preset by bank and program; the program lists a
   bank's presets with --presets and its instruments as before. */
TEST_F(Sf2Presets, PresetDirectiveAndListingOption)
{
    reset_all();
    ASSERT_EQ(compile_kvs_string("{ sf2_preset \"kit.sf2\" 128 3 } { sf2 'kit.sf2' 'Piano' }"), 0);
    std::vector<const song_ev *> sf2;
    for (int n = 0; n < n_song_ev; n++)
        if (song[n].type == SONG_EV_SS_SF2)
            sf2.push_back(&song[n]);
    ASSERT_EQ(sf2.size(), 2u);
    EXPECT_STREQ(sf2[0]->name, "kit.sf2");
    EXPECT_EQ(sf2[0]->str2, nullptr);
    EXPECT_EQ(sf2[0]->value, SONG_SF2_PRESET);
    EXPECT_EQ(sf2[0]->min, 128);
    EXPECT_EQ(sf2[0]->max, 3);
    EXPECT_STREQ(sf2[1]->str2, "Piano");
    EXPECT_EQ(sf2[1]->value, 0);
    reset_all();

    sf2_pzone_desc piano;
    piano.instrument = 0;
    write_temp_file(dir, "kit.sf2", make_sf2_bytes(preset_bank({{"Grand", 0, 1, {piano}}})));
    run_result r = run_kvor({"--presets", "kit.sf2"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "000 001 [Grand]\n");
    r = run_kvor({"kit.sf2"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("[Piano]\n[Strings]\n[EOI]\n"), std::string::npos) << r.out;
    r = run_kvor({"--presets", "none.sf2"}, dir);
    EXPECT_EQ(r.status, KVOR_EXIT_LOAD);
    EXPECT_EQ(r.err, "Can't read presets from sf2 'none.sf2'\n");
    EXPECT_EQ(r.out, "");

    /* a preset that the bank lacks fails the render as a failed load */
    write_file(dir + "/p.kvs", std::string("{ sf2_preset 'kit.sf2' 0 1 } o 4 z4 c\n\\\n{ sf2_preset 'kit.sf2' 0 9 } z4 c\n"));
    r = run_kvor({"-d", "wav", "-o", dir + "/p.wav", "p.kvs"}, dir);
    EXPECT_EQ(r.status, KVOR_EXIT_LOAD);
    EXPECT_EQ(r.err, "p.kvs:3:3: no preset of bank 0, program 9 in 'kit.sf2'; kvor --presets 'kit.sf2' lists them\n"
                     "{ sf2_preset 'kit.sf2' 0 9 } z4 c\n"
                     "  ^\n");
    EXPECT_FALSE(file_exists(dir + "/p.wav"));
}

#if !defined(__SANITIZE_ADDRESS__)
/* A sample that the allocator cannot give is a failed load, not a silent
   layer (the sanitized build reserves its own address space and cannot
   run under a small limit). */
TEST_F(Sf2Presets, SampleThatCannotBeAllocatedFailsTheLoad)
{
    const int points = 20 << 20; /* 40 MB as the engine holds them */
    sf2_zone_desc z;
    z.sample = 0;
    sf2_bank b = make_sf2_bank({{"Big", {z}}}, {{"big", std::vector<int16_t>((size_t)points, 1000), 0, 0, 44100, 60, 1}});
    std::string path = put(make_sf2_bytes(b));
    EXPECT_EXIT(
        {
            long pages = 0;
            FILE *f = fopen("/proc/self/statm", "r");
            if (f == nullptr || fscanf(f, "%ld", &pages) != 1)
                exit(90);
            fclose(f);
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (20u << 20);
            if (setrlimit(RLIMIT_AS, &lim) != 0)
                exit(91);
            int r = ss_load_sf2_file(&ins, path.c_str(), "Big");
            exit(r == SS_ERR_MEMORY && ins.n_layers == 0 ? 0 : 92);
        },
        testing::ExitedWithCode(0), "");
}
#endif

} // namespace

/* ------------------------------------------------------------------ */
/* Modulators of the bank                                              */

namespace {

const int VEL_CONCAVE_FALLING = (1 << 10) | 0x100 | 2; /* velocity, concave, unipolar, falling */

/* The modulator in list of that source and destination, or null. */
const ss_sf2_mod *find_mod(const ss_sf2_zone *z, int src, int dest)
{
    for (int k = 0; k < z->n_mods; k++)
        if (z->mods[k].src == src && z->mods[k].dest == dest)
            return &z->mods[k];
    return nullptr;
}

} // namespace

/* The modulators of an instrument's global and local zones and of a
   preset's, combined with the defaults as FluidSynth combines them: a
   local one replaces the same global one, an instrument's replaces a
   default's amount (0 silences it), a preset's adds to what is there and
   one of amount 0 is passed over; a link, a transform, an unknown source
   play nothing. */
TEST_F(Sf2Loader, ModulatorsCombineWithTheDefaults)
{
    sf2_zone_desc global;
    global.lo = 0;
    global.hi = 127;
    sf2_zone_desc z;
    z.sample = 0;
    sf2_bank b = make_sf2_bank({{"I", {global, z}}}, two_samples());
    const int FC = SF2_GEN_FILTER_FC, PAN = SF2_GEN_PAN, ATT = SF2_GEN_ATTENUATION;
    b.imod = {
        {VEL_CONCAVE_FALLING, FC, -1000, 0, 0}, /* global: to the cutoff */
        {(1 << 10) | 0x102, 13, 100, 0, 0},     /* global: velocity to LFO volume */
        {VEL_CONCAVE_FALLING, FC, -500, 0, 0},  /* local: replaces the global one */
        {VEL_CONCAVE_FALLING, ATT, 0, 0, 0},    /* local: silences the velocity curve */
        {127, PAN, 300, 0, 0},                  /* a link: ignored */
        {0x81, PAN, 300, 0, 2},                 /* CC1 with a transform: no amount */
        {0x85, PAN, 300, 127, 0},               /* a link as amount source: ignored */
    };
    b.ibag[0].mod = 0;
    b.ibag[1].mod = 2;
    b.ibag[2].mod = 7;
    sf2_set_presets(b, {{"P", 0, 5, {{-1, -1, -1, -1, -1, {}}, {-1, -1, -1, -1, 0, {}}}}});
    b.pmod = {
        {0x81, PAN, 50, 0, 0},                 /* preset global: CC1 to pan */
        {VEL_CONCAVE_FALLING, FC, -300, 0, 0}, /* preset local: adds to the instrument's */
        {0x0D, FC, 0, 0, 0},                   /* amount 0: passed over */
    };
    b.pbag[0].mod = 0;
    b.pbag[1].mod = 1;
    b.pbag[2].mod = 3;
    std::string p = put(make_sf2_bytes(b));

    struct {
        const char *name;
        bool preset;
        int fc_amount, att_amount, pan_cc1_amount;
        bool pressure_fc;
    } cases[] = {{"the instrument", false, -500, 0, 0, false}, {"the preset", true, -800, 0, 50, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ss_input_reset();
        ss_ins_free(&ins);
        ss_ins_init(&ins);
        ASSERT_EQ(c.preset ? ss_load_sf2_preset(&ins, p.c_str(), 0, 5) : ss_load_sf2_file(&ins, p.c_str(), "I"), 0);
        ASSERT_EQ(ins.n_layers, 1);
        const ss_sf2_zone *zone = ins.layers[0]->sf2;
        ASSERT_NE(zone, nullptr);
        const ss_sf2_mod *fc = find_mod(zone, VEL_CONCAVE_FALLING, FC);
        ASSERT_NE(fc, nullptr);
        EXPECT_EQ(fc->amount, c.fc_amount);
        const ss_sf2_mod *att = find_mod(zone, VEL_CONCAVE_FALLING, ATT);
        ASSERT_NE(att, nullptr);
        EXPECT_EQ(att->amount, c.att_amount);
        ASSERT_NE(find_mod(zone, (1 << 10) | 0x102, 13), nullptr);
        const ss_sf2_mod *cc1 = find_mod(zone, 0x81, PAN);
        if (c.preset) {
            ASSERT_NE(cc1, nullptr);
            EXPECT_EQ(cc1->amount, 50); /* the instrument's had its amount taken by its transform */
        }
        else {
            ASSERT_NE(cc1, nullptr);
            EXPECT_EQ(cc1->amount, 0);
        }
        EXPECT_EQ(find_mod(zone, 127, PAN), nullptr);
        EXPECT_EQ(find_mod(zone, 0x85, PAN), nullptr);
        EXPECT_EQ(find_mod(zone, 0x0D, FC), nullptr);
        /* the defaults and three of the instrument's (velocity to the
           cutoff and to the LFO's volume, CC1 to pan); the preset's are
           all the same as those or passed over */
        EXPECT_EQ(zone->n_mods, 10 + 3);
    }
}

/* A bank whose zones hold far more modulators than any player plays (a
   hundred thousand, with bag indices running back and forth) loads at
   once, each zone with at most the most a zone plays. */
TEST_F(Sf2Loader, AHundredThousandModulators)
{
    std::vector<sf2_zone_desc> zones(200);
    for (auto &z : zones)
        z.sample = 0;
    sf2_bank b = make_sf2_bank({{"Many", zones}}, two_samples());
    b.imod.assign(100000, {0x80 | 1, SF2_GEN_PAN, 1, 0, 0});
    for (size_t k = 0; k < b.imod.size(); k++)
        b.imod[k].src = 0x80 | (int)(k % 90 + 1) | (int)((k / 90 % 3) << 8);
    for (size_t k = 0; k < b.ibag.size(); k++)
        b.ibag[k].mod = k % 2 ? 100000 : 0;
    ASSERT_EQ(load(make_sf2_bytes(b), "Many"), 0);
    ASSERT_EQ(ins.n_layers, 200);
    int full = 0;
    for (int k = 0; k < ins.n_layers; k++) {
        const ss_sf2_zone *z = ins.layers[k]->sf2;
        ASSERT_LE(z->n_mods, SF2_MAX_MODS);
        full += z->n_mods == SF2_MAX_MODS;
    }
    EXPECT_EQ(full, 100); /* the zones whose range runs forward */
}
