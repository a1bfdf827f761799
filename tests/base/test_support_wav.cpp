/*
 * The tests' WAV reader (tests/support): the checks of finished output
 * files rest on it, so it must tell a finished file from a broken one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "fixtures.h"

namespace {

// A case pairs the bytes of one file with the two answers expected of read_wav_bytes. The flags
// are separate because a file can be readable yet unfinished: a data length of 8 against 12 bytes
// of samples still gives ok, but not complete.
TEST(SupportWavReader, FinishedAndBrokenFiles)
{
    const std::vector<int> samples = {0, 1, -1, 32767, -32768, 100};
    // Starts from default options and applies one change, so each broken file differs from the
    // good one in a single respect. The changes capture nothing, which lets them convert to the
    // plain function pointer taken here.
    auto with = [&](void (*change)(wav_opts &)) {
        wav_opts o;
        change(o);
        return make_wav_bytes(2, 44100, 16, samples, o);
    };
    struct {
        const char *name;
        bytes_t bytes;
        bool ok, complete;
    } cases[] = {
        {"the driver's own layout", make_wav_bytes(2, 44100, 16, samples), true, true},
        {"data length short of the file", with([](wav_opts &o) { o.data_len = 8; }), true, false},
        {"RIFF length wrong", with([](wav_opts &o) { o.riff_len = 4; }), true, false},
        {"cut inside the data", with([](wav_opts &o) { o.truncate_at = 50; }), true, false},
        {"a chunk between fmt and data", with([](wav_opts &o) { o.between = {{"LIST", bytes_t(6, 1)}}; }), true, false},
        {"no fmt chunk", with([](wav_opts &o) { o.omit_fmt = true; }), false, false},
        {"not RIFF", with([](wav_opts &o) { o.riff_id = "RIFX"; }), false, false},
        {"header only", bytes_t(10, 0), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wav_file w = read_wav_bytes(c.bytes);
        EXPECT_EQ(w.ok, c.ok);
        EXPECT_EQ(w.complete, c.complete);
    }
}

TEST(SupportWavReader, FormatAndSamples)
{
    // Six samples over three channels make two frames, so at(1, 0) is the fourth sample, -32768.
    // Reading it correctly also shows that the odd chunk and its pad byte were stepped over.
    wav_opts o;
    o.between = {{"LIST", bytes_t(5, 0x7f)}}; /* odd: a pad byte follows */
    wav_file w = read_wav_bytes(make_wav_bytes(3, 22050, 16, {1, -2, 3, -32768, 32767, 0}, o));
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.format, 1);
    EXPECT_EQ(w.channels, 3);
    EXPECT_EQ(w.rate, 22050);
    EXPECT_EQ(w.bits, 16);
    EXPECT_EQ(w.frames(), 2u);
    EXPECT_EQ(w.at(1, 0), -32768);
    EXPECT_EQ(w.at(1, 1), 32767);
    EXPECT_EQ(w.samples, (std::vector<int16_t>{1, -2, 3, -32768, 32767, 0}));
}

} // namespace
