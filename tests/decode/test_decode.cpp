/*
 * Kvorane tests - little-endian readers and PCM sample decoding: the edge
 * values of 8- and 16-bit data, signedness, the end of the file, and the
 * interleaving of frames into channel buffers; the pages of sound files
 * read through libsndfile.
 */
#include <gtest/gtest.h>

#include "base/base.h"
#include "decode/decode.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* Channel buffers of a read, each sample set to a value no read gives. */
struct buffers {
    std::vector<std::vector<sample_t>> data;
    std::vector<sample_t *> ptrs;
    buffers(int n_channels, int frames) : data((size_t)n_channels, std::vector<sample_t>((size_t)frames, 9.0))
    {
        for (auto &d : data)
            ptrs.push_back(d.data());
    }
};

/* A read of frames of n_channels from frame offset of a file of that coding. */
ss_pcm pcm_of(buffers &b, int frames, int coding, int offset, int bits = 16, int sign = 1)
{
    ss_pcm p = {};
    p.n_channels = (int)b.ptrs.size();
    p.frames = frames;
    p.chan = b.ptrs.data();
    p.offset = offset;
    p.coding = coding;
    p.bits = bits;
    p.sign = sign;
    return p;
}

/* A read-only stream over the bytes (kept alive by the caller). */
FILE *open_bytes(std::vector<unsigned char> &b)
{
    FILE *f = fmemopen(b.data(), b.size(), "rb");
    EXPECT_NE(f, nullptr);
    return f;
}

TEST(Decode, ByteReaders)
{
    struct {
        const char *name;
        std::vector<unsigned char> bytes;
        bool wide;
        int expected;
    } cases[] = {
        {"fget16 34 12", {0x34, 0x12}, false, 4660},
        {"fget16 FF FF", {0xff, 0xff}, false, 65535},
        {"fget16 00 80", {0x00, 0x80}, false, 32768},
        {"fget32 FF FF FF FF", {0xff, 0xff, 0xff, 0xff}, true, -1},
        {"fget32 78 56 34 12", {0x78, 0x56, 0x34, 0x12}, true, 0x12345678},
        {"fget32 00 00 00 80", {0x00, 0x00, 0x00, 0x80}, true, INT32_MIN},
        {"fget16 cut after one byte", {0x34}, false, 0x34},
        {"fget32 cut after two bytes", {0x34, 0x12}, true, 0x1234},
        {"fget16 at end", {}, false, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> b = c.bytes;
        b.push_back(0xee); /* fmemopen needs a non-empty buffer */
        FILE *f = fmemopen(b.data(), c.bytes.size() ? c.bytes.size() : 1, "rb");
        ASSERT_NE(f, nullptr);
        if (c.bytes.empty())
            fgetc(f);
        EXPECT_EQ(c.wide ? fget32(f) : fget16(f), c.expected);
        fclose(f);
    }
}

TEST(Decode, ByteReadersAdvanceInOrder)
{
    std::vector<unsigned char> b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    FILE *f = open_bytes(b);
    EXPECT_EQ(fget16(f), 0x0201);
    EXPECT_EQ(fget32(f), 0x06050403);
    fclose(f);
}

TEST(Decode, SampleValues)
{
    struct {
        const char *name;
        std::vector<unsigned char> bytes;
        int bits, sign;
        double expected;
    } cases[] = {
        {"8-bit 0x80", {0x80}, 8, 1, 0.0},
        {"8-bit 0x00", {0x00}, 8, 1, -1.0},
        {"8-bit 0xFF", {0xff}, 8, 1, 0.9921875},
        {"8-bit ignores sign 0", {0x00}, 8, 0, -1.0},
        {"8-bit ignores sign, 0xC0", {0xc0}, 8, 0, 0.5},
        {"16-bit signed 0x8000", {0x00, 0x80}, 16, 1, -1.0},
        {"16-bit signed 0x7FFF", {0xff, 0x7f}, 16, 1, 0.999969482421875},
        {"16-bit signed 0xFFFF", {0xff, 0xff}, 16, 1, -1.0 / 32768.0},
        {"16-bit signed 0x0000", {0x00, 0x00}, 16, 1, 0.0},
        {"16-bit unsigned 0x0000", {0x00, 0x00}, 16, 0, -1.0},
        {"16-bit unsigned 0x8000", {0x00, 0x80}, 16, 0, 0.0},
        {"16-bit unsigned 0xFFFF", {0xff, 0xff}, 16, 0, 32767.0 / 32768.0},
        {"other widths read as 16-bit words", {0x00, 0x40}, 24, 1, 0.5},
        {"16-bit cut after one byte", {0x00}, 16, 1, 0.0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> b = c.bytes;
        FILE *f = open_bytes(b);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(load_sample(f, c.bits, c.sign), c.expected);
        fclose(f);
    }
}

TEST(Decode, EndOfFileGivesSilenceWithoutReading)
{
    std::vector<unsigned char> b = {0x00, 0x40, 0x11};
    FILE *f = open_bytes(b);
    EXPECT_EQ(load_sample(f, 16, 1), 0.5);
    EXPECT_EQ(load_sample(f, 16, 1), 0.0); /* the cut-off sample */
    EXPECT_TRUE(feof(f));
    EXPECT_EQ(load_sample(f, 8, 1), 0.0);
    EXPECT_EQ(load_sample(f, 16, 0), 0.0); /* would be -1.0 if a zero word were decoded */
    fclose(f);
}

TEST(Decode, InterleavedFramesIntoChannels)
{
    /* Three stereo frames of 16-bit signed data, then the file ends: the
       fourth frame decodes as silence. */
    std::vector<unsigned char> b = {0x00, 0x40, 0x00, 0xc0,  /* 0.5, -0.5 */
                                    0x00, 0x20, 0x00, 0xe0,  /* 0.25, -0.25 */
                                    0x00, 0x80, 0xff, 0x7f}; /* -1.0, 0.99997 */
    buffers out(2, 4);
    ss_pcm p = pcm_of(out, 4, SS_CODING_PCM, 0, 16, 1);
    FILE *f = open_bytes(b);
    load_pcm_wave(f, &p);
    fclose(f);
    const double left[4] = {0.5, 0.25, -1.0, 0.0};
    const double right[4] = {-0.5, -0.25, 0.999969482421875, 0.0};
    for (int k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(out.data[0][k], left[k]);
        EXPECT_EQ(out.data[1][k], right[k]);
    }
}

TEST(Decode, NullChannelBufferIsLeftAlone)
{
    /* A stereo file read into the right channel only: the left frames are
       read past, not written. */
    std::vector<unsigned char> b = {0x00, 0x40, 0x00, 0xc0, 0x00, 0x20, 0x00, 0xe0};
    buffers out(2, 2);
    ss_pcm p = pcm_of(out, 2, SS_CODING_PCM, 0, 16, 1);
    p.chan[0] = nullptr;
    FILE *f = open_bytes(b);
    load_pcm_wave(f, &p);
    fclose(f);
    EXPECT_EQ(out.data[0][0], 9.0);
    EXPECT_EQ(out.data[1][0], -0.5);
    EXPECT_EQ(out.data[1][1], -0.25);
}

TEST(Decode, PcmPageFromItsFrameOffset)
{
    /* 8-bit unsigned mono after a 4-byte header: the page of two frames
       from frame 1 on starts at byte 5, whatever the position before. */
    std::vector<unsigned char> b = {'h', 'e', 'a', 'd', 0x80, 0xc0, 0x40, 0xff};
    buffers out(1, 2);
    ss_pcm p = pcm_of(out, 2, SS_CODING_PCM, 1, 8, 0);
    p.f_pos = 4;
    FILE *f = open_bytes(b);
    ss_page_fill(f, &p);
    fclose(f);
    EXPECT_EQ(out.data[0][0], 0.5);
    EXPECT_EQ(out.data[0][1], -0.5);
}

TEST(Decode, EightBitFramesAndPageSize)
{
    /* Only p_size frames are read: the rest of the stream stays unread. */
    std::vector<unsigned char> b = {0x80, 0xff, 0x00, 0x40};
    buffers out(1, 3);
    ss_pcm p = pcm_of(out, 2, SS_CODING_PCM, 0, 8, 0);
    FILE *f = open_bytes(b);
    load_pcm_wave(f, &p);
    EXPECT_EQ(out.data[0][0], 0.0);
    EXPECT_EQ(out.data[0][1], 0.9921875);
    EXPECT_EQ(out.data[0][2], 9.0);
    EXPECT_EQ(ftell(f), 2);
    fclose(f);
}

/* A float WAV file of n_channels in memory (tag 3, 32 bits), its samples
   as given. */
std::vector<unsigned char> float_wav(int n_channels, const std::vector<float> &samples)
{
    std::vector<unsigned char> b;
    auto put = [&b](uint32_t v, int n) {
        for (int k = 0; k < n; k++)
            b.push_back((unsigned char)(v >> (8 * k)));
    };
    uint32_t data = (uint32_t)(samples.size() * 4);
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    put(36 + data, 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4);
    put(3, 2);
    put((uint32_t)n_channels, 2);
    put(8000, 4);
    put(8000u * 4 * n_channels, 4);
    put(4u * n_channels, 2);
    put(32, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put(data, 4);
    for (float f : samples) {
        uint32_t v;
        memcpy(&v, &f, 4);
        put(v, 4);
    }
    return b;
}

TEST(Decode, SoundFileProbe)
{
    std::vector<unsigned char> b = float_wav(2, std::vector<float>(20, 0.25f));
    FILE *f = open_bytes(b);
    ss_sound_info info;
    char why[100] = "";
    ASSERT_TRUE(ss_sound_probe(f, &info, why, sizeof why));
    EXPECT_EQ(info.frames, 10);
    EXPECT_EQ(info.n_channels, 2);
    EXPECT_EQ(info.s_rate, 8000);
    EXPECT_EQ(info.coding, SS_CODING_SEEK);
    EXPECT_NE(std::string(info.what).find("WAV"), std::string::npos) << info.what;
    EXPECT_NE(std::string(info.what).find("32 bit float"), std::string::npos) << info.what;
    fclose(f);

    std::vector<unsigned char> junk(64, 0x33);
    f = open_bytes(junk);
    EXPECT_FALSE(ss_sound_probe(f, &info, why, sizeof why));
    EXPECT_GT(strlen(why), 5u);
    fclose(f);
}

/* A page of a float file: the frames from p_offset on, each channel in its
   array; what the page holds from before is overwritten, frames past the
   end of the file are silence, and so is a sample that is no number. Both
   ways of reaching the page (a seek, or decoding from the start) give it. */
TEST(Decode, PagesOfASoundFile)
{
    std::vector<float> s;
    for (int k = 0; k < 10; k++) {
        s.push_back((float)k / 16.0f);
        s.push_back(k == 7 ? NAN : k == 8 ? INFINITY
                                          : -(float)k / 8.0f);
    }
    std::vector<unsigned char> b = float_wav(2, s);
    struct {
        const char *name;
        int p_offset;
        int p_size;
    } cases[] = {
        {"first frames", 0, 4},
        {"from frame 3", 3, 4},
        {"over the end", 8, 5},
        {"past the end", 12, 3},
        {"the whole", 0, 10},
    };
    for (int coding : {SS_CODING_SEEK, SS_CODING_STREAM})
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (coding == SS_CODING_SEEK ? " (seek)" : " (stream)"));
            buffers out(2, c.p_size);
            ss_pcm p = pcm_of(out, c.p_size, coding, c.p_offset);
            FILE *f = open_bytes(b);
            ss_page_fill(f, &p);
            fclose(f);
            for (int k = 0; k < c.p_size; k++) {
                int frame = c.p_offset + k;
                double left = frame < 10 ? frame / 16.0 : 0.0;
                double right = frame < 10 && frame != 7 && frame != 8 ? -frame / 8.0 : 0.0;
                EXPECT_EQ(out.data[0][k], left) << k;
                EXPECT_EQ(out.data[1][k], right) << k;
            }
        }
}

} // namespace
