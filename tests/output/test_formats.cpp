/*
 * The output formats of the kvor program: encoded files by extension
 * decoded back by flac and ffmpeg, the WAV stream on standard output read
 * by sox, loudness targets measured by ffmpeg's EBU R128 meter, and the
 * command lines these options refuse.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "output_test.h"

namespace {

// Renders a short tone song with the kvor program and judges the result through other tools
// (decoders, probes, a loudness meter, sox) or by comparing it with a plain WAV render of the same
// song. The fixture puts the song into a temporary directory before each test, and the commands
// run from there, so scripts and outputs go by relative names. Tests that need just the file and
// the exit status go through render; those that also check the messages or the standard output
// start the program themselves, because render throws both away.
class Formats : public ::testing::Test {
protected:
    std::string dir;
    std::string script;

    void SetUp() override
    {
        dir = make_temp_dir();
        // Four whole notes at 120 quarter notes per minute last 4 * 2 = 8 seconds; the length
        // checks and the [00:06] clock looked for further down need a song of about this length.
        script = write_tone_song(dir, "song", 4);
    }

    /* Renders the song with the extra options to out; the status. */
    int render(const std::string &out, const std::string &opts = "")
    {
        // opts goes in unquoted so that it can hold several options, which means a value with
        // blanks must bring its own quotes, while out is quoted here. kvor is the last command of
        // the line, so the status returned is its own.
        return sh(dir, kvor_cmd() + " -D 0 -d wav " + opts + " -o '" + out + "' song.kvs >/dev/null 2>&1").status;
    }
};

/* ffmpeg's integrated loudness (LUFS) and true peak (dBTP) of a file. */
struct r128 {
    // Both figures stay NAN when the meter's report lacks them. Comparisons with NAN are false, so
    // the tests then fail instead of passing on a missing measurement.
    double loudness = NAN;
    double true_peak = NAN;
};

// Has ffmpeg decode the file into its null output with the ebur128 filter on the way, then picks
// the two figures out of the text report. That report comes on the error stream, hence the 2>&1.
r128 measure(const std::string &dir, const std::string &file)
{
    sh_result r = sh(dir, "ffmpeg -nostdin -hide_banner -nostats -i '" + file + "' -af ebur128=peak=true -f null - 2>&1");
    r128 m;
    // The filter also logs running values while it works, with an "I:" of their own. Cutting the
    // text at the last "Summary:" leaves the figures for the whole file.
    size_t s = r.out.rfind("Summary:");
    if (s == std::string::npos)
        return m;
    std::string sum = r.out.substr(s);
    size_t i = sum.find("I:");
    // The heading is spelled "True peak:" with a small p, so the search for "Peak:" from there
    // lands on the value line below it. Without the heading the inner find gives npos, and the
    // outer one then finds nothing either.
    size_t p = sum.find("Peak:", sum.find("True peak:"));
    // Steps over the two characters of "I:"; strtod skips the blanks and stops at the unit, so "I:
    // -16.0 LUFS" gives -16.0.
    if (i != std::string::npos)
        m.loudness = strtod(sum.c_str() + i + 2, nullptr);
    if (p != std::string::npos)
        m.true_peak = strtod(sum.c_str() + p + 5, nullptr);
    return m;
}

} // namespace

TEST_F(Formats, EncodedFilesDecodeBackToTheRender)
{
    ASSERT_EQ(render("ref.wav"), 0);
    wav_file ref = read_wav(dir + "/ref.wav");
    ASSERT_EQ(ref.channels, 2);
    // At least six seconds of stereo, 529200 samples, so that the comparisons below can't succeed
    // on an empty or cut render.
    ASSERT_GT(ref.samples.size(), 44100u * 2 * 6);

    struct {
        const char *name;
        const char *file;
        bool exact; /* lossless: sample for sample */
        const char *cue_type;
    } cases[] = {
        {"FLAC", "out.flac", true, "FLAC"},
        {"FLAC in capitals", "OUT.FLAC", true, "FLAC"},
        {"Ogg Vorbis", "out.ogg", false, "OGG"},
        {"Opus (written at 48000 Hz)", "out.opus", false, "OPUS"},
        {"MP3", "out.Mp3", false, "MP3"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string cue = std::string(c.file) + ".cue";
        // The same song each time, now with a CUE sheet beside it; the sheet's name is quoted here
        // because render passes the options on as they are.
        ASSERT_EQ(render(c.file, "-C '" + cue + "'"), 0);

        /* decoded at the song's rate and channels */
        ASSERT_EQ(sh(dir, std::string("ffmpeg -nostdin -v error -y -i '") + c.file + "' -f s16le -ac 2 -ar 44100 dec.raw").status, 0);
        // dec.raw is reused by all the cases, which is why ffmpeg gets -y. It was asked for two
        // channels at 44100 Hz, so even Opus, decoded at 48000 Hz, can be compared with the
        // reference by length.
        std::vector<int16_t> dec = read_s16(dir + "/dec.raw");
        if (c.exact) {
            EXPECT_TRUE(dec == ref.samples);
            // A second opinion from flac's own decoder, whose WAV output also shows the rate
            // stored in the stream. The -f lets it replace flac.wav from the case before.
            ASSERT_EQ(sh(dir, std::string("flac -s -d -f -o flac.wav '") + c.file + "'").status, 0);
            wav_file back = read_wav(dir + "/flac.wav");
            EXPECT_EQ(back.rate, 44100);
            EXPECT_TRUE(back.samples == ref.samples);
        }
        else {
            /* the length within a tenth of a second (encoder delay and
               padding), the level within a decibel */
            double seconds = (double)dec.size() / 2 / 44100 - (double)ref.samples.size() / 2 / 44100;
            // Both sizes count single samples, so they are halved for stereo before the division
            // by the rate; 0.1 second is 4410 frames either way.
            EXPECT_LT(fabs(seconds), 0.1);
            // Lossy samples differ one by one, so the overall level stands in for them: silence or
            // a wrong scale would miss the reference by far more than 1 dB.
            EXPECT_NEAR(rms_db(dec), rms_db(ref.samples), 1.0);
        }

        /* the song_info as tags */
        sh_result tags = sh(dir, std::string("ffprobe -v error -show_entries format_tags:stream_tags -i '") + c.file + "'");
        // The search starts at the equals sign, so the key may be spelled as each container likes,
        // and the tag may sit on the file or on the stream.
        EXPECT_NE(tags.out.find("=First Song"), std::string::npos) << tags.out;
        EXPECT_NE(tags.out.find("=Ann Author"), std::string::npos) << tags.out;

        /* the CUE sheet names the file with its type */
        std::string sheet = read_text_file(dir + "/" + cue);
        // Compares the first line with its line end. If the sheet had no line end, npos + 1 would
        // wrap to 0 and the empty string would fail the comparison.
        EXPECT_EQ(sheet.substr(0, sheet.find('\n') + 1), std::string("FILE \"") + c.file + "\" " + c.cue_type + "\n");
    }
}

TEST_F(Formats, EveryOtherNameIsTheWavWriterByteForByte)
{
    ASSERT_EQ(render("ref.wav"), 0);
    bytes_t ref = read_file(dir + "/ref.wav");
    // Near misses of the encoders' extensions: a known one that is not last, one letter too many
    // or too few, no dot at all, and a dot after it. "a.WAV" shows that capitals change nothing
    // for WAV.
    for (const char *name : {"a.WAV", "a.flac.txt", "a.mp3x", "flac", "a.ogg.", "a.opu"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(render(name), 0);
        // Whole files are compared, header included, so a different writer or different length
        // fields would show even with equal samples.
        EXPECT_TRUE(read_file(dir + "/" + name) == ref);
    }
}

TEST_F(Formats, RatesAndChannelsTheFormatsHold)
{
    struct {
        const char *name;
        const char *file;
        const char *opts;
        int status;
        int rate; /* of the file written */
        int channels;
        const char *said; /* in the messages */
    } cases[] = {
        {"Opus at 22050 Hz goes to 24000", "a.opus", "-r 22050", 0, 24000, 2, ""},
        {"Opus at 96000 Hz goes to 48000", "a.opus", "-r 96000", 0, 48000, 2, ""},
        {"MP3 at 30000 Hz goes to 32000", "a.mp3", "-r 30000", 0, 32000, 2, ""},
        {"MP3 mono", "a.mp3", "-c 1", 0, 44100, 1, ""},
        {"FLAC of 8 channels", "a.flac", "-c 8", 0, 44100, 8, ""},
        {"Ogg of 16 channels", "a.ogg", "-c 16", 0, 44100, 16, ""},
        {"MP3 of 3 channels", "a.mp3", "-c 3", 2, 0, 0, "MP3 holds at most 2 channels, not 3"},
        {"FLAC of 9 channels", "a.flac", "-c 9", 2, 0, 0, "FLAC holds at most 8 channels, not 9"},
        {"FLAC beyond its rates", "a.flac", "-r 700000", 2, 0, 0, "flac does not support this sample rate."},
        {"Ogg at the highest rate Vorbis takes", "a.ogg", "-r 200000", 0, 200000, 2, ""},
        {"Ogg beyond it, refused before the first sound", "a.ogg", "-r 200001", 2, 0, 0,
         "Ogg Vorbis holds at most 200000 Hz, not 200001 Hz"},
        {"Opus far above its rates goes to 48000", "a.opus", "-r 768000", 0, 48000, 2, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink((dir + "/" + c.file).c_str());
        sh_result r = sh(dir, kvor_cmd() + " -D 0 -d wav " + c.opts + " -o " + c.file + " song.kvs 2>&1");
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        if (c.status != 0) {
            EXPECT_EQ(r.out, std::string("Error: can't init driver\nkvor: can't open driver 'wav' on file '") + c.file +
                                 "': " + c.said + "\n");
            EXPECT_FALSE(file_exists(dir + "/" + c.file));
            continue;
        }
        if (strstr(c.file, ".opus") != nullptr) {
            /* every Opus decoder plays at 48000 Hz: the rate encoded is
               the one in the stream's head */
            bytes_t b = read_file(dir + "/" + c.file);
            std::string text(b.begin(), b.end());
            size_t at = text.find("OpusHead");
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(b[at + 9], c.channels);
            EXPECT_EQ((int)(b[at + 12] | (b[at + 13] << 8) | (b[at + 14] << 16)), c.rate);
            continue;
        }
        sh_result p = sh(dir, std::string("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 ") +
                                  c.file);
        EXPECT_EQ(p.out, std::to_string(c.rate) + "," + std::to_string(c.channels) + "\n");
    }
}

TEST_F(Formats, OutputsThatCannotBeOpened)
{
    struct {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string said;
    } cases[] = {
        {"a .flac in a missing directory", {"-d", "wav", "-o", "no/such/a.flac", "song.kvs"}, 2, "Error: can't init driver\nkvor: can't open driver 'wav' on file 'no/such/a.flac': No such file or directory\n"},
        {"a .wav in a missing directory, default driver", {"-o", "no/such/a.wav", "song.kvs"}, 2, "Error: can't init driver\nkvor: can't open driver 'alsa' on device 'no/such/a.wav': No such file or directory\n"
                                                                                                  "kvor: can't open driver 'wav' on file 'no/such/a.wav': No such file or directory\n"},
        {"a driver of another system", {"-d", "win32", "song.kvs"}, 2, "Error: can't init driver\nkvor: driver 'win32' is not available on this system\n"},
        {"an unknown driver", {"-d", "oss", "song.kvs"}, 2, "Error: can't init driver\nkvor: no driver is named 'oss' (configured: alsa wav)\n"},
        {"a loudness target with no place to hold the render",
         {"-n", "peak", "-d", "wav", "-o", "held.wav", "song.kvs"},
         2,
         "Error: can't init driver\nkvor: can't hold the render for -n in '/no/such/tmp': No such file or directory\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-D", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = run_kvor(args, dir, {"TMPDIR=/no/such/tmp"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.said);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(dir + "/held.wav"));
    }
}

TEST_F(Formats, NoSoundCardSaysWhichFileIsWritten)
{
    /* an ALSA configuration whose default device cannot open */
    write_file(dir + "/asound.conf", std::string("pcm.!default { type hw card 63 }\n"));
    std::vector<std::string> env = {"ALSA_CONFIG_PATH=" + dir + "/asound.conf"};

    run_result r = run_kvor({"-D", "0", "song.kvs"}, dir, env);
    EXPECT_EQ(r.status, 0);
    // The notice belongs on the error stream, and the check of r.out after it shows that nothing
    // leaked into the standard output.
    EXPECT_EQ(r.err, "kvor: no sound card could be opened; writing the file 'output.wav'\n");
    EXPECT_EQ(r.out, "");
    EXPECT_GT(read_wav(dir + "/output.wav").samples.size(), 0u);

    // With -o given, the fallback takes that name instead of output.wav.
    r = run_kvor({"-D", "0", "-o", "named.flac", "song.kvs"}, dir, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kvor: no sound card could be opened; writing the file 'named.flac'\n");

    /* the file driver asked for by name tries no card and says nothing,
       and the standard output is no sound card */
    r = run_kvor({"-D", "0", "-d", "wav", "song.kvs"}, dir, env);
    EXPECT_EQ(r.err, "");
    r = run_kvor({"-D", "0", "-o", "-", "song.kvs"}, dir, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The first four bytes on the standard output are the WAV header, so no message came before
    // the audio.
    EXPECT_EQ(r.out.substr(0, 4), "RIFF");
}

/* ------------------------------------------------------------------ */
/* Standard output                                                     */

TEST_F(Formats, StreamToAPipeIsTheFileRender)
{
    ASSERT_EQ(render("ref.wav"), 0);
    wav_file ref = read_wav(dir + "/ref.wav");

    /* all of the messages on the error stream, none in the audio */
    sh_result r = sh(dir, kvor_cmd() + " -o - song.kvs 2>err.txt | sox -t wav - -t wav piped.wav 2>sox.txt; echo $?");
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(read_text_file(dir + "/sox.txt"), "");
    wav_file piped = read_wav(dir + "/piped.wav");
    EXPECT_EQ(piped.channels, 2);
    EXPECT_EQ(piped.rate, 44100);
    EXPECT_TRUE(piped.samples == ref.samples);
    /* the report moves aside with the audio on the output; a file gets
       no progress line */
    std::string err = read_text_file(dir + "/err.txt");
    EXPECT_EQ(err.find("[00:"), std::string::npos) << err;
    EXPECT_NE(err.find("clipped: 0 optimal volume: "), std::string::npos) << err;

    /* the stream's header: lengths of a stream whose end is unknown */
    sh(dir, kvor_cmd() + " -o - song.kvs 2>/dev/null | cat > raw.wav");
    wav_file raw = read_wav(dir + "/raw.wav");
    EXPECT_EQ(raw.data_len, 0x7ffff000u);
    EXPECT_EQ(raw.riff_len, 0x7ffff024u);
    EXPECT_TRUE(raw.samples == ref.samples);

    /* a loudness target held until the end, then streamed */
    sh(dir, kvor_cmd() + " -n peak -o - song.kvs 2>/dev/null | sox -t wav - -t wav peak.wav");
    int top = 0;
    for (int16_t v : read_wav(dir + "/peak.wav").samples)
        top = std::max(top, abs(v));
    EXPECT_EQ(top, 32767);

    /* redirected into a file, the header is put right at the end */
    sh(dir, kvor_cmd() + " -o - song.kvs 2>/dev/null > redirected.wav");
    EXPECT_TRUE(read_file(dir + "/redirected.wav") == read_file(dir + "/ref.wav"));
}

TEST_F(Formats, StreamReaderThatGoesAwayEndsTheRenderQuietly)
{
    // 300 whole notes are 600 seconds, over 100 MB of audio. No pipe buffer holds that, so kvor is
    // bound to write after head has left.
    write_tone_song(dir, "long", 300);
    /* kvor's own status, from within the pipeline */
    sh(dir, "(" + kvor_cmd() + " -o - long.kvs 2>err.txt; echo $? > status.txt) | head -c 1000 >/dev/null");
    // A subshell writes the status to a file, because the pipeline as a whole would report that of
    // head.
    EXPECT_EQ(read_text_file(dir + "/status.txt"), "6\n");
    std::string err = read_text_file(dir + "/err.txt");
    EXPECT_EQ(err.find("Error"), std::string::npos) << err;
}

/* ------------------------------------------------------------------ */
/* Loudness                                                            */

TEST_F(Formats, LoudnessTargetsMeasuredByFfmpeg)
{
    /* a loud song: the loudness targets near 0 must be held by the
       true peak limit */
    struct {
        const char *name;
        const char *target;
        const char *opts;
        double want; /* LUFS; NAN: held by the true peak */
    } cases[] = {
        {"-16 LUFS", "-16", "", -16.0},
        {"-23 LUFS", "-23", "", -23.0},
        {"-30 LUFS from a loud master volume", "-30", "-v 4", -30.0},
        {"-1 LUFS is held at -1 dBTP", "-1", "", NAN},
        {"-16 LUFS to FLAC", "-16", "", -16.0},
        {"-20 LUFS in mono", "-20", "-c 1", -20.0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = strstr(c.name, "FLAC") ? "l.flac" : "l.wav";
        sh_result r = sh(dir, kvor_cmd() + " -d wav " + c.opts + " -n " + c.target + " -o " + out + " song.kvs 2>err.txt");
        ASSERT_EQ(r.status, 0);
        std::string err = read_text_file(dir + "/err.txt");
        r128 m = measure(dir, out);
        if (std::isnan(c.want)) {
            EXPECT_LT(m.loudness, -2.0);
            EXPECT_NE(err.find("(the target -1.0 LUFS lowered to hold the true peak)"), std::string::npos) << err;
        }
        else
            EXPECT_NEAR(m.loudness, c.want, 0.5);
        /* ffmpeg's oversampling is not libebur128's: a tenth of a dB */
        EXPECT_LE(m.true_peak, -0.9);
        EXPECT_NE(err.find("normalized: gain "), std::string::npos) << err;
        EXPECT_EQ(r.out.rfind("clipped: 0 ", 0), 0u) << r.out;
    }
}

TEST_F(Formats, PeakTargetReachesFullScaleExactly)
{
    struct {
        const char *name;
        const char *opts;
    } cases[] = {
        {"the default master volume", ""},
        {"a master volume that would clip", "-v 8"},
        {"a quiet master volume", "-v 0.01"},
        {"mono", "-c 1"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        sh_result r = sh(dir, kvor_cmd() + " -d wav " + c.opts + " -n peak -o p.wav song.kvs 2>err.txt");
        ASSERT_EQ(r.status, 0);
        std::string err = read_text_file(dir + "/err.txt");
        EXPECT_EQ(r.out.rfind("clipped: 0 ", 0), 0u) << r.out;
        EXPECT_NE(err.find("the loudest sample at full scale"), std::string::npos) << err;
        wav_file w = read_wav(dir + "/p.wav");
        ASSERT_FALSE(w.samples.empty());
        int hi = 0, lo = 0;
        for (int16_t s : w.samples) {
            hi = s > hi ? s : hi;
            lo = s < lo ? s : lo;
        }
        /* full scale is +-32767 in the 16-bit conversion */
        EXPECT_TRUE(hi == 32767 || lo == -32767) << hi << " " << lo;
        EXPECT_GE(lo, -32767);
    }
}

TEST_F(Formats, PeakTargetOfTheMixBeforeAndAfterMasterVolumeEvents)
{
    /* a master volume event in the middle of the song keeps its effect:
       the loudest sample of the whole is the one at full scale */
    write_file(dir + "/vol.kvs", std::string("{ wav \"tone.wav\" c4 c0 c9 }\no 4 z 1 c { master_volume 0.1 } e\n"));
    sh_result r = sh(dir, kvor_cmd() + " -D 0 -d wav -n peak -o v.wav vol.kvs 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    wav_file w = read_wav(dir + "/v.wav");
    // Two and a half seconds of stereo, 220500 samples. The second loop below reads up to exactly
    // that index, so this must stop the test when the file is shorter.
    ASSERT_GT(w.samples.size(), 2u * 44100 * 5 / 2);
    int first = 0, second = 0;
    // The first second lies wholly within the first note, which lasts two, before the volume
    // event.
    for (size_t n = 0; n < 2u * 44100; n++)
        first = std::max(first, abs(w.samples[n]));
    // The second note starts at frame 88200. The window opens 4410 frames (0.1 second) later, past
    // the change of notes, and closes half a second into the note.
    for (size_t n = 2u * 88200 + 2 * 4410; n < 2u * 88200 + 2u * 22050; n++)
        second = std::max(second, abs(w.samples[n]));
    EXPECT_EQ(first, 32767);
    // The event leaves the second note at a fifth of the first, 32767 / 5 = 6553.4; the tolerance
    // of 70 is about one percent.
    EXPECT_NEAR(second, 6553, 70);
}

TEST_F(Formats, BadLoudnessValues)
{
    for (const char *v : {"0", "-0", "12", "abc", "-16x", "nan", "-inf", "PEAK", "", "- 16"}) {
        SCOPED_TRACE(v);
        run_result r = run_kvor({"-n", v, "-o", "x.wav", "song.kvs"}, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("kvor: invalid value '") + v +
                             "' for option -n: give 'peak', a negative loudness in LUFS, streaming, broadcast, podcast or album:TARGET\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(dir + "/x.wav"));
    }
}

TEST_F(Formats, CommandsRunDuringAStreamPrintOnTheErrorStream)
{
    /* a '|' sample whose command also prints: its words must not land in
       the audio that standard output carries */
    write_file(dir + "/cmd.kvs", std::string("{ wav \"|echo words of the command; sox -n -r 44100 -c 1 -b 16 %s "
                                             "synth 1 sine 262\" c4 c0 c9 }\no 4 z 1 c e\n"));
    std::string cache = make_temp_dir();
    sh_result r = sh(dir, "TEMP='" + cache + "' " + kvor_cmd() +
                              " -o - cmd.kvs 2>err.txt | sox -t wav - -t wav cmd.wav 2>&1; echo $?");
    // sox's messages are joined to this output, so a complaint about words mixed into the audio
    // would show up next to its status.
    EXPECT_EQ(r.out, "0\n");
    EXPECT_NE(read_text_file(dir + "/err.txt").find("words of the command"), std::string::npos);
    wav_file w = read_wav(dir + "/cmd.wav");
    EXPECT_GT(w.samples.size(), 2u * 44100 * 2);
    // A level above -40 dB shows that the command's sine was loaded and played, since a silent
    // render of the right length would pass the check before.
    EXPECT_GT(rms_db(w.samples), -40.0);
}

TEST_F(Formats, NoStreamOntoATerminal)
{
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test program.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    // The other end can't be opened until it is unlocked, so grantpt and unlockpt must come before
    // the shell redirects to it.
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a static buffer that a later call may overwrite, hence the copy.
    std::string slave = ptsname(master);

    /* kvor's standard output on the terminal, its error stream in a file */
    sh_result r = sh(dir, kvor_cmd() + " -D 0 -o - song.kvs > '" + slave + "' 2> err.txt; echo $?");
    // The master stays open until kvor has ended, since the slave end is of no use to it once the
    // master is gone.
    close(master);
    EXPECT_EQ(r.out, "2\n");
    EXPECT_EQ(read_text_file(dir + "/err.txt"),
              "Error: can't init driver\nkvor: can't open driver 'wav' on the standard output: it is a terminal\n");
}
