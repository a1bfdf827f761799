/*
 * Kvorane tests - SoundFont samples held once per render: tracks, presets
 * and the keys of a drum kit that play one sample of a bank share its
 * frames, so a song fits a memory bound that a copy per zone would pass,
 * and sounds to the byte as the same song through copies of the bank
 * under other names (whose samples are held apart).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "events.h"
#include "fixtures.h"

namespace {

/* Points of the bank's one sample: 1.6 MB as the engine holds them (16 bits
   a point). */
constexpr int POINTS = 800000;

/* A bank whose presets all play one long looped sample: 0/0 "Soft" in
   two velocity zones, 0/1 "Loud" from point 40 on, 128/0 a kit of forty
   keys (30 to 69), each a zone of its own over the sample. */
bytes_t one_sample_bank(void)
{
    std::vector<int16_t> data((size_t)POINTS);
    for (int k = 0; k < POINTS; k++)
        data[(size_t)k] = (int16_t)lround(9000.0 * sin(2 * M_PI * k / 100.0) + 3000.0 * sin(2 * M_PI * k / 37.0));
    sf2_zone_desc low, high, from40;
    low.sample = high.sample = from40.sample = 0;
    low.extra = {{SF2_GEN_VEL_RANGE, 0 | (63 << 8)}};
    high.extra = {{SF2_GEN_VEL_RANGE, 64 | (127 << 8)}};
    from40.extra = {{SF2_GEN_START_OFFSET, 40}, {SF2_GEN_SAMPLE_MODES, 1}};
    low.extra.push_back({SF2_GEN_SAMPLE_MODES, 1});
    high.extra.push_back({SF2_GEN_SAMPLE_MODES, 1});
    std::vector<sf2_zone_desc> kit;
    for (int key = 30; key < 70; key++) {
        sf2_zone_desc z;
        z.lo = z.hi = key;
        z.sample = 0;
        kit.push_back(z);
    }
    sf2_bank b = make_sf2_bank({{"Soft", {low, high}}, {"Loud", {from40}}, {"Kit", kit}},
                               {{"tone", data, 1000, POINTS - 1000, 44100, 60, 1}});
    sf2_pzone_desc soft, loud, drums;
    soft.instrument = 0;
    loud.instrument = 1;
    drums.instrument = 2;
    sf2_set_presets(b, {{"Soft", 0, 0, {soft}}, {"Loud", 0, 1, {loud}}, {"Kit", 128, 0, {drums}}});
    return make_sf2_bytes(b);
}

/* Three tracks, one on each preset, the banks of the tracks named. */
std::string three_tracks(const std::string &a, const std::string &b, const std::string &c)
{
    return "{ sf2_preset '" + a + "' 0 0 } o 4 v 0.4 z8 c e g o 5 c\n\\\n" +
           "{ sf2_preset '" + b + "' 0 1 } o 3 v 0.9 z4 e g\n\\\n" +
           "{ sf2_preset '" + c + "' 128 0 } o 2 v 0.6 z8 c d e f g a b o 3 c\n";
}

struct SharedSamples : testing::Test {
    std::string dir;
    void SetUp() override
    {
        reset_all();
        dir = make_temp_dir();
        bytes_t bank = one_sample_bank();
        /* one bank, and two files of the same bytes under other names */
        for (const char *name : {"a.sf2", "b.sf2", "c.sf2"})
            write_temp_file(dir, name, bank);
    }
    void TearDown() override { reset_all(); }

    /* The WAV bytes of the score rendered on threads threads under a
       memory bound (0: the default one); empty when it did not render. */
    bytes_t render(const std::string &score, int threads, size_t bound)
    {
        reset_all();
        settings.verbose = 0;
        settings.ss_threads = threads;
        if (bound != 0)
            kvor_mem_limit = bound;
        std::string out = dir + "/out.wav";
        std::remove(out.c_str());
        EXPECT_EQ(compile_kvs_string(score.c_str()), 0);
        EXPECT_EQ(ss_song_render(0, "wav", out.c_str()), 0);
        return read_file(out);
    }
};

} // namespace

/* A bound that holds one copy of the sample and not two: the song on one
   bank renders under it, to the bytes of the song through three files of
   that bank rendered without a bound, on one thread and on several; the
   song through the three files passes it. */
TEST_F(SharedSamples, OneCopyPerSampleFitsABoundThatCopiesPass)
{
    const size_t bound = (size_t)POINTS * sizeof(int16_t) * 3 / 2 + ((size_t)1 << 20);
    std::string a = dir + "/a.sf2", b = dir + "/b.sf2", c = dir + "/c.sf2";
    bytes_t apart = render(three_tracks(a, b, c), 1, 0);
    ASSERT_GT(apart.size(), (size_t)44100 * 4);
    wav_file w = read_wav_bytes(apart);
    ASSERT_TRUE(w.complete);
    int peak = 0;
    for (size_t k = 0; k < w.frames(); k++)
        peak = std::max(peak, std::abs(w.at(k, 0)));
    EXPECT_GT(peak, 1000) << "the song sounds";

    struct tcase {
        const char *name;
        int threads;
    } cases[] = {{"on one thread", 1}, {"on four threads", 4}};
    for (const tcase &t : cases) {
        SCOPED_TRACE(t.name);
        bytes_t shared = render(three_tracks(a, a, a), t.threads, bound);
        EXPECT_TRUE(shared == apart) << "the shared sample sounds as its copies";
    }

    EXPECT_EXIT(
        {
            render(three_tracks(a, b, c), 1, bound);
            exit(0);
        },
        testing::ExitedWithCode(KVOR_EXIT_MEMORY), "needs more memory than its bound");
}

/* Two names of one file are one bank: a track through a symbolic link to
   the bank shares the samples of a track through the bank itself. */
TEST_F(SharedSamples, TwoNamesOfOneFileShareItsSamples)
{
    std::string a = dir + "/a.sf2", link = dir + "/link.sf2";
    ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
    const size_t bound = (size_t)POINTS * sizeof(int16_t) * 3 / 2 + ((size_t)1 << 20);
    bytes_t plain = render(three_tracks(a, a, a), 1, 0);
    bytes_t linked = render(three_tracks(a, link, a), 1, bound);
    ASSERT_FALSE(linked.empty());
    EXPECT_TRUE(linked == plain);
}
