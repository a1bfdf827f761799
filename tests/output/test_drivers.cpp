/*
 * The output drivers: choosing one by name, the WAV file's header, lengths
 * and sample bytes, write errors, the little-endian writers, and the ALSA
 * driver played into ALSA's null device and a capture file.
 */
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "base/base.h"
#include "output/output.h"

namespace {

// Sends a known sample pattern through the output drivers and compares what arrives, in a WAV file
// or in a raw capture of what ALSA played, with the same pattern laid out as bytes. The samples
// come from one formula that both the writing helper and the expected bytes use, so whole outputs
// can be compared. Tests share process-wide state: the output module's own, the write error flag,
// the ALSA configuration and, in one test, the working directory. The fixture therefore resets the
// output module before and after each test and drops the ALSA configuration afterwards. A test
// must close its device before it reads the file back, because lengths and buffered samples are
// complete only then.
class OutDev : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        ss_output_reset();
        dir = make_temp_dir();
    }
    void TearDown() override
    {
        ss_output_reset();
        // Both the variable and the configuration tree that alsa-lib caches outlive the test. Left
        // in place, they would point later opens at files in this test's directory.
        unsetenv("ALSA_CONFIG_PATH");
        snd_config_update_free_global();
    }

    /* An ALSA configuration of its own: "kvorcap" (and the default
       device) play into a raw capture file through the null device. */
    std::string use_capture_config(void)
    {
        std::string cap = dir + "/cap.raw";
        std::string conf = dir + "/asound.conf";
        // The file plugin copies what is played to cap.raw and passes it on to the null device, so
        // no sound card is needed and the capture holds samples without a header.
        std::string pcm = "{ type file slave { pcm { type null } } file \"" + cap + "\" format \"raw\" }\n";
        // ALSA_CONFIG_PATH replaces the system's configuration instead of adding to it, so even
        // "null" has to be defined here. The exclamation mark makes the entry override an earlier
        // definition of default.
        write_file(conf, "pcm.kvorcap " + pcm + "pcm.!default " + pcm + "pcm.null { type null }\n");
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        // Frees the tree cached by an earlier open, so that the next one parses the file just
        // written.
        snd_config_update_free_global();
        return cap;
    }
};

/* A frame of a recognisable pattern: value depends on frame and channel. */
void pattern_frame(int k, int channels, int16_t *f)
{
    // Frame 0 of channel 0 is -32768, and frame 1 of channel 1 is 1007 - 32768 = -31761. The sum
    // wraps at 65536: frame 9363 of channel 0 gives 65541, so 5, so -32763. As 7 is odd, a channel
    // repeats only after 65536 frames, and a dropped, doubled or swapped frame shows up as
    // different bytes.
    for (int c = 0; c < channels; c++)
        f[c] = (int16_t)((k * 7 + c * 1000) % 65536 - 32768);
}

bytes_t pattern_bytes(int frames, int channels)
{
    bytes_t b;
    // Room for 16 channels, the most that the tests ask of a driver; a larger count would overrun
    // it.
    int16_t f[16];
    for (int k = 0; k < frames; k++) {
        pattern_frame(k, channels, f);
        for (int c = 0; c < channels; c++)
            fx_put16(b, f[c]);
    }
    return b;
}

/* The pattern handed to the driver piece frames to a write (the last
   piece what is left). */
void write_pattern(ss_outdev *drv, int frames, int channels, int piece = 1)
{
    // Sized for 16 channels whatever the count in use, while the frames are packed by the real
    // channel count, as interleaved samples without gaps.
    std::vector<int16_t> f((size_t)piece * 16);
    for (int k = 0; k < frames; k += piece) {
        // With 100001 frames in pieces of 700, 142 full pieces make 99400 frames and the last
        // write carries 601.
        int m = frames - k < piece ? frames - k : piece;
        for (int j = 0; j < m; j++)
            pattern_frame(k + j, channels, &f[(size_t)j * channels]);
        // The count is in frames, not samples or bytes. It is expected in full even on /dev/full:
        // a failing disk is reported through the message and ss_output_write_error, not through
        // this result.
        EXPECT_EQ(ss_outdev_write(drv, f.data(), m), m);
    }
}

bytes_t bytes_of(FILE *f)
{
    // The stream was just written to, and stdio needs a flush or a repositioning before the same
    // stream may be read.
    fflush(f);
    rewind(f);
    bytes_t b;
    // An int, so that a 0xff byte, as in the -1 and -2 cases, stays distinct from EOF.
    int c;
    while ((c = fgetc(f)) != EOF)
        b.push_back((uint8_t)c);
    return b;
}

} // namespace

TEST(LittleEndian, Writers)
{
    struct {
        const char *name;
        int bits;
        int value;
        bytes_t want;
    } cases[] = {
        {"16: 0x1234", 16, 0x1234, {0x34, 0x12}},
        {"16: -2", 16, -2, {0xfe, 0xff}},
        {"16: only the low bits", 16, 0x12345, {0x45, 0x23}},
        {"16: -32768", 16, -32768, {0x00, 0x80}},
        {"32: 0x12345678", 32, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {"32: -1", 32, -1, {0xff, 0xff, 0xff, 0xff}},
        {"32: 36", 32, 36, {36, 0, 0, 0}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        FILE *f = tmpfile();
        ASSERT_TRUE(f);
        if (c.bits == 16)
            fput16(c.value, f);
        else
            fput32(c.value, f);
        // Compares the whole file, so a writer that puts out too many bytes fails as well as one
        // with the wrong order.
        EXPECT_EQ(bytes_of(f), c.want);
        fclose(f);
    }
}

TEST_F(OutDev, ConfiguredNames)
{
    // The order counts too: with no driver named, the card is tried before the file, as
    // DefaultNamePlaysOnTheCardBeforeTheFile checks.
    EXPECT_STREQ(ss_outdev_names(), "alsa wav");
}

TEST_F(OutDev, EmptyRenderLeavesTheBareHeader)
{
    std::string path = dir + "/e.wav";
    ss_outdev *d = ss_outdev_open("wav", path.c_str(), 44100, 2);
    ASSERT_TRUE(d);

    /* before close the lengths say 36 and 0 */
    fflush(nullptr);
    bytes_t open_bytes = read_file(path);
    // The lengths are checked only if the whole header has already reached the file; the test does
    // not demand that it has before close.
    if (open_bytes.size() == 44) {
        EXPECT_EQ(fx_le32(open_bytes, 4), 36u);
        EXPECT_EQ(fx_le32(open_bytes, 40), 0u);
    }

    EXPECT_EQ(ss_outdev_close(d), nullptr);
    bytes_t b = read_file(path);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF length leaves out its own 8-byte chunk head: 44 - 8 = 36.
    EXPECT_EQ(fx_le32(b, 4), 36u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    // A plain PCM format chunk is 16 bytes long, and format tag 1 stands for PCM.
    EXPECT_EQ(fx_le32(b, 16), 16u);
    EXPECT_EQ(fx_le16(b, 20), 1u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(fx_le32(b, 40), 0u);
}

TEST_F(OutDev, HeaderFormatFields)
{
    struct {
        const char *name;
        int rate;
        int channels;
    } cases[] = {
        {"stereo 44100", 44100, 2},
        {"mono 22050", 22050, 1},
        {"16 channels 48000", 48000, 16},
        {"4 channels 8000", 8000, 4},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/h.wav";
        ss_outdev *d = ss_outdev_open("wav", path.c_str(), c.rate, c.channels);
        ASSERT_TRUE(d);
        ss_outdev_close(d);
        bytes_t b = read_file(path);
        ASSERT_EQ(b.size(), 44u);
        EXPECT_EQ(fx_le16(b, 22), (unsigned)c.channels);
        EXPECT_EQ(fx_le32(b, 24), (uint32_t)c.rate);
        // Bytes per second: 44100 stereo gives 44100 * 2 * 2 = 176400. The field at 32 is the size
        // of one frame, here 4 bytes.
        EXPECT_EQ(fx_le32(b, 28), (uint32_t)(c.rate * c.channels * 2));
        EXPECT_EQ(fx_le16(b, 32), (unsigned)(c.channels * 2));
        EXPECT_EQ(fx_le16(b, 34), 16u);
    }
}

TEST_F(OutDev, LengthsAndSampleBytes)
{
    struct {
        const char *name;
        int frames;
        int channels;
        int piece; /* frames to a write */
    } cases[] = {
        {"1000 stereo frames", 1000, 2, 1},
        {"one mono frame", 1, 1, 1},
        /* more than the writer's block, not a multiple of it */
        {"100001 stereo frames", 100001, 2, 1},
        {"5000 frames of 16 channels", 5000, 16, 1},
        {"3 channels across block borders", 30001, 3, 1},
        /* runs of frames that end short of, on and beyond the block's
           end: 16384 stereo frames fill it */
        {"stereo in pieces of 700", 100001, 2, 700},
        {"stereo in pieces of a block and one", 100001, 2, 16385},
        {"stereo in pieces of a block", 50000, 2, 16384},
        {"3 channels in pieces across block borders", 30001, 3, 4097},
        {"mono in pieces of 512", 70001, 1, 512},
    };
    // The cases reuse one path, and some are shorter than the one before: a single mono frame (46
    // bytes) follows 4044 bytes. The size check thus also shows that opening truncates an old
    // file.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/l.wav";
        ss_outdev *d = ss_outdev_open("wav", path.c_str(), 44100, c.channels);
        ASSERT_TRUE(d);
        write_pattern(d, c.frames, c.channels, c.piece);
        ss_outdev_close(d);

        bytes_t b = read_file(path);
        // For 30001 frames of 3 channels this is 180006 bytes. A 6-byte frame does not divide the
        // 65536-byte block, so frames straddle its borders.
        uint32_t data = (uint32_t)(c.frames * c.channels * 2);
        ASSERT_EQ(b.size(), 44u + data);
        EXPECT_EQ(fx_le32(b, 4), 36u + data);
        EXPECT_EQ(fx_le32(b, 40), data);
        // Compared as a bool, so that a mismatch does not print hundreds of thousands of bytes.
        EXPECT_TRUE(bytes_t(b.begin() + 44, b.end()) == pattern_bytes(c.frames, c.channels));
    }
    /* the first case's lengths as plain numbers, not as the formula
       above: 1000 stereo frames are 4000 bytes of samples after a
       44-byte header */
    std::string path = dir + "/k.wav";
    ss_outdev *d = ss_outdev_open("wav", path.c_str(), 44100, 2);
    write_pattern(d, 1000, 2);
    ss_outdev_close(d);
    bytes_t b = read_file(path);
    EXPECT_EQ(b.size(), 4044u);
    EXPECT_EQ(fx_le32(b, 4), 4036u);
    EXPECT_EQ(fx_le32(b, 40), 4000u);
}

TEST_F(OutDev, NegativeSampleBytes)
{
    std::string path = dir + "/n.wav";
    ss_outdev *d = ss_outdev_open("wav", path.c_str(), 44100, 2);
    ASSERT_TRUE(d);
    // In two's complement -2 is 0xfffe and -32767 is 0x8001, stored low byte first as fe ff 01 80.
    int16_t f[2] = {-2, -32767};
    ss_outdev_write(d, f, 1);
    ss_outdev_close(d);
    bytes_t b = read_file(path);
    ASSERT_EQ(b.size(), 48u);
    EXPECT_EQ(b[44], 0xfe);
    EXPECT_EQ(b[45], 0xff);
    EXPECT_EQ(b[46], 0x01);
    EXPECT_EQ(b[47], 0x80);
}

TEST_F(OutDev, DriverSelectionByName)
{
    struct {
        const char *name;
        const char *drv;
        bool opens;
    } cases[] = {
        {"wav", "wav", true},
        {"no name: a path is no sound card, the file follows", nullptr, true},
        {"upper case WAV", "WAV", false},
        {"mixed case Wav", "Wav", false},
        {"trailing blank", "wav ", false},
        {"empty name", "", false},
        {"unknown name", "oss", false},
        {"win32 is not on this platform", "win32", false},
        {"default is the stage's word, not a driver", "default", false},
        {"alsa with a path for a device", "alsa", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/sel.wav";
        // Without this, the file of an earlier case would pass for one made by this open.
        unlink(path.c_str());
        ss_outdev *d = ss_outdev_open(c.drv, path.c_str(), 44100, 2);
        EXPECT_EQ(d != nullptr, c.opens);
        // A declined open must also leave no file behind.
        EXPECT_EQ(file_exists(path), c.opens);
        // d is null in the declined cases, which close has to accept; CloseOfNothing checks that
        // by itself.
        ss_outdev_close(d);
    }
}

TEST_F(OutDev, UnwritableFileNameOpensNothing)
{
    // Opening a file for writing does not create missing directories, so this fails whatever the
    // user's rights.
    std::string path = dir + "/no/such/dir/x.wav";
    EXPECT_EQ(ss_outdev_open("wav", path.c_str(), 44100, 2), nullptr);
    EXPECT_EQ(ss_outdev_open(dir.c_str(), path.c_str(), 44100, 2), nullptr);
}

TEST_F(OutDev, CloseOfNothing)
{
    EXPECT_EQ(ss_outdev_close(nullptr), nullptr);
}

TEST_F(OutDev, FrameFormatsOutsideTheModel)
{
    std::string path = dir + "/f.wav";
    // 0 and 17 lie just outside the accepted 1 to 16 channels. The refusal must come before the
    // file is created, as the last check shows.
    EXPECT_EQ(ss_outdev_open("wav", path.c_str(), 44100, 0), nullptr);
    EXPECT_EQ(ss_outdev_open("wav", path.c_str(), 44100, 17), nullptr);
    EXPECT_EQ(ss_outdev_open("wav", path.c_str(), 0, 2), nullptr);
    EXPECT_FALSE(file_exists(path));
}

TEST_F(OutDev, WriteErrorsAreReportedOnce)
{
    // On Linux, writes to this device fail with "no space left", which stands in for a full disk.
    if (!file_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";

    struct {
        const char *name;
        int frames;
    } cases[] = {
        {"a render larger than the buffers", 200000},
        {"a render that fits the buffers: found at close", 10},
        {"no frames at all: the header is lost at close", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that the 1 found below comes from this render and not the
        // previous one.
        ss_output_write_error = 0;
        capture_err_start();
        ss_outdev *d = ss_outdev_open("wav", "/dev/full", 44100, 2);
        if (d != nullptr) {
            // In the first case many blocks follow the first failure, yet the exact match below
            // allows a single message.
            write_pattern(d, c.frames, 2);
            ss_outdev_close(d);
        }
        std::string out = capture_err_stop();
        // Asserted only after the capture has stopped: a fatal assertion returns at once and would
        // leave stderr captured.
        ASSERT_TRUE(d);
        EXPECT_EQ(out, "Error: can't write output file '/dev/full'\n");
        EXPECT_EQ(ss_output_write_error, 1);
    }
}

TEST_F(OutDev, TwoDriversOneAfterTheOther)
{
    /* Each open returns its own copy; closing one leaves the next intact. */
    std::string a = dir + "/a.wav", b = dir + "/b.wav";
    ss_outdev *da = ss_outdev_open("wav", a.c_str(), 44100, 1);
    write_pattern(da, 10, 1);
    ss_outdev_close(da);
    ss_outdev *db = ss_outdev_open("wav", b.c_str(), 22050, 2);
    write_pattern(db, 20, 2);
    ss_outdev_close(db);
    // 10 mono frames are 20 bytes and 20 stereo frames are 80, so a channel count carried over
    // from the first device would show in the sizes.
    EXPECT_EQ(read_file(a).size(), 44u + 20);
    EXPECT_EQ(read_file(b).size(), 44u + 80);
}

/* ------------------------------------------------------------------ */
/* ALSA                                                                */

TEST_F(OutDev, AlsaNullDevicePlays)
{
    use_capture_config();
    ss_outdev *d = ss_outdev_open("alsa", "null", 44100, 2);
    ASSERT_TRUE(d) << "ALSA's null device did not open";
    write_pattern(d, 50000, 2);
    EXPECT_EQ(ss_outdev_close(d), nullptr);
    EXPECT_EQ(ss_output_write_error, 0);
}

TEST_F(OutDev, AlsaUnknownDeviceDeclines)
{
    // With this configuration only the names written there exist, so the outcome does not depend
    // on the host's sound setup.
    use_capture_config();
    EXPECT_EQ(ss_outdev_open("alsa", "kvor_no_such_device", 44100, 2), nullptr);
    /* ALSA's own complaints are kept off the terminal */
}

TEST_F(OutDev, AlsaCaptureHoldsEveryFramePlayed)
{
    /* 4095 stereo frames fill one buffer exactly; 8191 mono frames too. */
    struct {
        const char *name;
        int frames;
        int channels;
        int rate;
    } cases[] = {
        {"shorter than one buffer", 100, 2, 44100},
        {"exactly one stereo buffer", 4095, 2, 44100},
        {"one frame more than a buffer", 4096, 2, 44100},
        {"exactly one mono buffer", 8191, 1, 44100},
        {"round the ring twice", 4095 * 17 + 33, 2, 44100},
        {"four channels at 22050", 30000, 4, 22050},
        {"mono at 8000", 20000, 1, 8000},
        {"stereo at 100 Hz", 300, 2, 100},
        {"no frames", 0, 2, 44100},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string cap = use_capture_config();
        unlink(cap.c_str());
        ss_outdev *d = ss_outdev_open("alsa", "kvorcap", c.rate, c.channels);
        ASSERT_TRUE(d);
        write_pattern(d, c.frames, c.channels);
        // Close has to play out the partly filled last buffer: the 100-frame case never fills one,
        // yet all its 400 bytes must be in the capture.
        ss_outdev_close(d);
        bytes_t got = read_file(cap);
        EXPECT_EQ(got.size(), (size_t)c.frames * c.channels * 2);
        EXPECT_TRUE(got == pattern_bytes(c.frames, c.channels));
    }
}

TEST_F(OutDev, DefaultNamePlaysOnTheCardBeforeTheFile)
{
    std::string cap = use_capture_config();
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
    // With no file name the WAV driver writes output.wav into the working directory, so the test
    // moves into its own.
    ASSERT_EQ(chdir(dir.c_str()), 0);

    /* no name, no device: ALSA's default device, which here is the capture */
    ss_outdev *d = ss_outdev_open(nullptr, nullptr, 44100, 2);
    ASSERT_TRUE(d);
    write_pattern(d, 1000, 2);
    ss_outdev_close(d);
    // 1000 stereo frames of 4 bytes, with no header in a raw capture; the WAV file below adds 44.
    EXPECT_EQ(read_file(cap).size(), 4000u);
    EXPECT_FALSE(file_exists(dir + "/output.wav"));

    /* "wav" never tries the card: output.wav, no capture */
    unlink(cap.c_str());
    d = ss_outdev_open("wav", nullptr, 44100, 2);
    ASSERT_TRUE(d);
    write_pattern(d, 1000, 2);
    ss_outdev_close(d);
    EXPECT_FALSE(file_exists(cap));
    EXPECT_EQ(read_file(dir + "/output.wav").size(), 4044u);

    // The working directory belongs to the whole process, so later tests would inherit the change.
    ASSERT_EQ(chdir(cwd), 0);
}
