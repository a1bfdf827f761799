/*
 * Hostile inputs given to the real kvor program: damaged sample files,
 * self-inserting and enormous scripts, numbers at the limits, shell
 * metacharacters, unwritable outputs and interrupts. Each must end with
 * its message and status, never a crash or a hang, and leave any WAV file
 * it wrote complete and valid.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "fixtures.h"
#include "base/base.h"

namespace {

/* A WAV file written by kvor is valid when its two lengths describe the
   file exactly and the data is a whole number of frames. */
::testing::AssertionResult valid_wav(const std::string &path, int channels = -1)
{
    bytes_t b = read_file(path);
    wav_file w = read_wav_bytes(b);
    // The offsets in the message are those of a plain 44-byte header: the RIFF length at byte 4,
    // the data length at byte 40. The bank test also calls this after runs that must leave no
    // file, and counts on a failure then.
    if (!w.complete)
        return ::testing::AssertionFailure() << path << " (" << b.size() << " bytes) is no finished WAV file: RIFF length "
                                             << fx_le32(b, 4) << ", data length " << fx_le32(b, 40);
    // The test for zero channels comes first because the remainder would otherwise divide by zero.
    // A frame is two bytes a channel, so stereo data must be a multiple of 4 bytes.
    if (w.channels == 0 || w.data.size() % (2 * (size_t)w.channels) != 0)
        return ::testing::AssertionFailure() << "partial frame";
    if (channels > 0 && w.channels != channels)
        return ::testing::AssertionFailure() << w.channels << " channels";
    return ::testing::AssertionSuccess();
}

// Each test works in a temporary directory of its own, so the scripts can name samples without a
// path and the fixed name out.wav does not clash between tests. Tests that need another output
// path, a shell limit or the process id start the program themselves instead of through render().
struct HostileTest : ::testing::Test {
    std::string dir;

    void SetUp() override { dir = make_temp_dir(); }
    std::string script(const std::string &name, const std::string &text)
    {
        std::string p = dir + "/" + name;
        write_file(p, text);
        return p;
    }
    /* Renders to out.wav, removed first: a run that writes nothing leaves
       none behind. */
    run_result render(const std::string &kvs, const std::vector<std::string> &extra = {})
    {
        unlink((dir + "/out.wav").c_str());
        std::vector<std::string> args = {"-d", "wav", "-o", dir + "/out.wav", "-D", "0"};
        // The extra options go in before the script, which stays the last argument. HOME, TMPDIR
        // and TEMP all point into the test's directory, so that what the program looks up or
        // creates through them stays there.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(kvs);
        return run_kvor(args, dir, {"HOME=" + dir, "TMPDIR=" + dir, "TEMP=" + dir});
    }
};

// Interleaved test sound: a ramp that wraps at 20000 and is shifted to -10000..9999, so it fits 16
// bits. Frame 1 of channel 1 is (997 + 31) % 20000 - 10000 = -8972; the 31 a channel makes the
// channels differ.
std::vector<int> tone(int frames, int channels)
{
    std::vector<int> s;
    for (int f = 0; f < frames; f++)
        for (int c = 0; c < channels; c++)
            s.push_back((f * 997 + c * 31) % 20000 - 10000);
    return s;
}

TEST_F(HostileTest, TruncatedWavAtEveryHeaderBoundary)
{
    // 300 stereo frames of 16 bits are 1200 bytes of data after a 44-byte header. A cut at 44
    // therefore leaves a whole header with no sound, 45 leaves half a sample, and 100 leaves 56
    // bytes or 14 frames; these three must still load, while a cut inside the header must not.
    bytes_t good = make_wav_bytes(2, 22050, 16, tone(300, 2));
    std::string kvs = script("t.kvs", "{ wav 'cut.wav' 60 0 127 } z8 c d e\n");
    for (size_t cut : {0, 4, 8, 12, 16, 20, 22, 24, 28, 32, 34, 36, 40, 44, 45, 100}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        bytes_t b(good.begin(), good.begin() + std::min(cut, good.size()));
        write_file(dir + "/cut.wav", b);
        run_result r = render(kvs);
        // A status of 128 or more is taken as death by a signal, as shells report it. It is
        // checked apart from the exact status so that a crash is named as one in the failure.
        EXPECT_LT(r.status, 128) << "no crash";
        if (cut < 44) {
            EXPECT_EQ(r.status, 5) << r.err;
            EXPECT_NE(r.err.find("t.kvs:1:3: can't load wav 'cut.wav': "), std::string::npos) << r.err;
            EXPECT_FALSE(file_exists(dir + "/out.wav")) << "a song whose sample does not load writes nothing";
        }
        else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(valid_wav(dir + "/out.wav"));
        }
    }
}

TEST_F(HostileTest, DamagedWavHeaders)
{
    /* each case: the header's fields as they are broken (null: canonical) */
    struct Case {
        const char *name;
        int channels;
        int bits;
        bool loads;
        // A plain function pointer is enough since the lambdas capture nothing. Each one changes a
        // fresh wav_opts, so no damage carries over into the next case.
        void (*damage)(wav_opts &o);
    };
    // A data length beyond the end of the file must still load, as must an odd rate, while a
    // broken channel count, format or fmt length must be refused. In the case of 17 channels the
    // block alignment is set to 17 * 2 = 34, so the header agrees with itself and only the number
    // of channels is left to object to.
    const Case cases[] = {
        {"canonical", 1, 16, true, nullptr},
        {"data length far beyond the file", 1, 16, true, [](wav_opts &o) { o.data_len = 0x7ffffff0; }},
        {"data length 0xFFFFFFF8 (a writer into a pipe)", 1, 16, true, [](wav_opts &o) { o.data_len = -8; }},
        {"zero channels", 1, 16, false, [](wav_opts &o) { o.channels_field = 0; }},
        {"65535 channels", 1, 16, false, [](wav_opts &o) { o.channels_field = 65535; }},
        {"17 channels", 1, 16, false, [](wav_opts &o) { o.channels_field = 17; o.block_align = 34; }},
        /* libsndfile reads these (the first by its bits field) */
        {"block alignment 0", 1, 16, true, [](wav_opts &o) { o.block_align = 0; }},
        {"24-bit", 1, 24, true, nullptr},
        {"float format", 1, 16, false, [](wav_opts &o) { o.format_tag = 3; }},
        {"rate 0", 1, 16, true, [](wav_opts &o) { o.rate_field = 0; }},
        {"huge rate", 1, 16, true, [](wav_opts &o) { o.rate_field = 0x7fffffff; }},
        {"fmt length 4", 1, 16, false, [](wav_opts &o) { o.fmt_len = 4; }},
        {"fmt length 2 GB", 1, 16, false, [](wav_opts &o) { o.fmt_len = 0x7fffffff; }},
        {"no data chunk", 1, 16, false, [](wav_opts &o) { o.omit_data = true; }},
        {"LIST chunk before data", 1, 16, true, [](wav_opts &o) { o.between.push_back({"LIST", bytes_t(33, 'L')}); }},
        {"chunk claiming 4 GB", 1, 16, false, [](wav_opts &o) { o.between.push_back({"junk", bytes_t(8, 0)}); o.truncate_at = 0; }},
    };

    std::string kvs = script("t.kvs", "{ wav 'bad.wav' 60 0 127 } z8 c d e\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wav_opts o;
        if (c.damage != nullptr)
            c.damage(o);
        bytes_t b = make_wav_bytes(c.channels, 22050, c.bits, tone(400, c.channels), o);
        // The options have no field for the length of an extra chunk, so this case is built again
        // without truncation and patched by hand. It is picked out by its name: renaming the row
        // in the table without changing this string would leave the file cut to nothing and the
        // oversized length untested.
        if (std::string(c.name) == "chunk claiming 4 GB") {
            o.truncate_at = SIZE_MAX;
            b = make_wav_bytes(1, 22050, 16, tone(400, 1), o);
            /* make the junk chunk's length 0xFFFFFFF0 */
            b[36 + 4] = 0xF0;
            // The RIFF header takes 12 bytes and the fmt chunk 24, so the junk chunk starts at 36
            // and its length fills bytes 40 to 43, lowest byte first: F0 FF FF FF.
            b[37 + 4] = 0xFF;
            b[38 + 4] = 0xFF;
            b[39 + 4] = 0xFF;
        }
        write_file(dir + "/bad.wav", b);
        run_result r = render(kvs);
        EXPECT_EQ(r.status, c.loads ? 0 : 5) << r.err;
        if (!c.loads) {
            EXPECT_NE(r.err.find("t.kvs:1:3: can't load wav 'bad.wav': "), std::string::npos) << r.err;
            EXPECT_FALSE(file_exists(dir + "/out.wav"));
        }
        else
            EXPECT_TRUE(valid_wav(dir + "/out.wav"));
    }
}

TEST_F(HostileTest, DamagedBanksDoNotCrash)
{
    /* truncations of a patch and a bank at many points */
    pat_sample ps;
    for (int k = 0; k < 500; k++)
        ps.data.push_back((k * 37) % 30000 - 15000);
    // The 500 points take 1000 bytes at 16 bits, so a loop end of 800 lies inside the sample as a
    // byte offset, though not as a count of points.
    ps.loop_start = 100;
    ps.loop_end = 800;
    ps.mode = PAT_16BIT | PAT_LOOP | PAT_PINGPONG;
    bytes_t pat = make_pat_bytes({ps, ps});

    sf2_sample_desc s;
    s.name = "s";
    s.data.assign(300, 1000);
    s.loop_start = 10;
    s.loop_end = 200;
    sf2_zone_desc z;
    z.sample = 0;
    bytes_t sf2 = make_sf2_bytes(make_sf2_bank({{"Piano", {z}}}, {s}));

    std::string kvs_pat = script("p.kvs", "{ pat 'x.pat' } z8 c d e\n");
    std::string kvs_sf2 = script("s.kvs", "{ sf2 'x.sf2' 'Piano' } z8 c d e\n");
    // One loop serves both files and runs to the longer, hence the size test before each half.
    // Steps of 97 put the cuts on odd and even offsets alike, from the empty file at 0 upwards;
    // the uncut file is never reached.
    for (size_t cut = 0; cut < std::max(pat.size(), sf2.size()); cut += 97) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        if (cut < pat.size()) {
            write_file(dir + "/x.pat", bytes_t(pat.begin(), pat.begin() + cut));
            run_result r = render(kvs_pat);
            EXPECT_TRUE(r.status == 0 || r.status == 5) << r.status << r.err;
            // The comparison checks both directions: status 0 without a valid file fails, and so
            // does status 5 with one. It holds only because render() removes the file of the run
            // before.
            EXPECT_EQ((bool)valid_wav(dir + "/out.wav"), r.status == 0) << "a file when it loads, none when not";
        }
        if (cut < sf2.size()) {
            write_file(dir + "/x.sf2", bytes_t(sf2.begin(), sf2.begin() + cut));
            run_result r = render(kvs_sf2);
            EXPECT_TRUE(r.status == 0 || r.status == 5) << r.status << r.err;
            EXPECT_EQ((bool)valid_wav(dir + "/out.wav"), r.status == 0) << "a file when it loads, none when not";
        }
    }
}

/* The reproducer: a 32 KB bank of 2,000 preset zones over an instrument of
   2,000 zones asked for 4,000,000 layers and 5.2 GB, beyond the song's
   bound of 4 GiB, and exited 0. Its zones are charged to the bound: the run
   ends at once with the memory status, before the output is opened (under
   a 2 GB address space, so that the fault cannot take the machine's
   memory; the sanitizers need more address space than that). */
TEST_F(HostileTest, BankOfMillionsOfZones)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
    sf2_sample_desc s;
    s.name = "s";
    s.data.assign(200, 1000);
    sf2_zone_desc z;
    z.sample = 0;
    // The zones multiply when the preset is resolved: 2000 preset zones, each over an instrument
    // of 2000 zones, make 4,000,000 pairs, although all of them play the same 200 points. The size
    // check below keeps the point of the test, that a small file asks for so much.
    sf2_bank b = make_sf2_bank({{"Many", std::vector<sf2_zone_desc>(2000, z)}}, {s});
    sf2_pzone_desc pz;
    pz.instrument = 0;
    sf2_set_presets(b, {{"Product", 0, 0, std::vector<sf2_pzone_desc>(2000, pz)}});
    bytes_t bank = make_sf2_bytes(b);
    EXPECT_LT(bank.size(), 40000u);
    write_file(dir + "/z.sf2", bank);
    script("z.kvs", "{ sf2_preset 'z.sf2' 0 0 } z4 c\n");
    // ulimit counts in units of 1024 bytes, so 2097152 is 2 GB. It is set in the shell that
    // system() starts, which leaves the test process unlimited, and exec puts the program in the
    // shell's place, so the status read below is its own. The limit is below the 4096 MB bound, so
    // a run that really allocated up to the bound would fail in some other way than with this
    // message.
    std::string cmd = "cd '" + dir + "' && ulimit -v 2097152 && exec '" + kvor_binary() +
                      "' -d wav -o out.wav z.kvs >out.txt 2>err.txt";
    int status = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), KVOR_EXIT_MEMORY);
    // The whole of the error output is compared, so a further warning or a second message fails
    // the test too.
    EXPECT_EQ(read_text_file(dir + "/err.txt"),
              "kvor: the song needs more memory than its bound of 4096 MB (SoundFont zones and samples)\n");
    EXPECT_FALSE(file_exists(dir + "/out.wav"));
}

TEST_F(HostileTest, HostileScripts)
{
    struct Case {
        const char *name;
        std::string text;
        int status;
    };
    // These long inputs are built in code to aim at depth, length and number of names separately.
    // The groups nest 20000 deep and the blocks 3000 deep; the closed groups must compile while
    // the nested blocks must be refused with status 3.
    std::string deep_groups(20000, '<');
    std::string deep_blocks;
    for (int k = 0; k < 3000; k++)
        deep_blocks += "(";
    deep_blocks += "c";
    for (int k = 0; k < 3000; k++)
        deep_blocks += ")";
    /* 200000 chord parts: a megabyte of score that lasts a sixteenth */
    std::string many_notes = "<";
    for (int k = 0; k < 200000; k++)
        many_notes += " c16 ;";
    many_notes += " c16 >\n";
    /* Tokens of a million characters and more: each must cost its
       length, not its length squared (a line of blanks took hours). */
    const std::string mega(1000000, 'x');
    /* Names by the hundred thousand: each found without a search of all */
    std::string many_blocks, many_marks;
    // Every seventh name is used again, 14286 of the 100000, spread from the first to nearly the
    // last, so a search through all names for each use would show as a very slow run. The marks
    // are set in one track and used in the next, which the backslash line begins.
    for (int k = 0; k < 100000; k++) {
        many_blocks += "( z64 ) =b" + std::to_string(k) + " ";
        many_marks += "^m" + std::to_string(k) + " ";
    }
    for (int k = 0; k < 100000; k += 7)
        many_blocks += "$b" + std::to_string(k) + " ";
    many_marks += "\\\n";
    for (int k = 0; k < 100000; k += 7)
        many_marks += "@m" + std::to_string(k) + " ";
    // The texts holding a NUL are given with their length, since a std::string made from the bare
    // literal would end at the NUL. The blank after \xc8 is needed as well: without it the d would
    // be read as a further hex digit. In the finite repetition each block doubles the one before,
    // so one $e expands to 16 notes, whereas a block that inserts itself has no end and must give
    // status 3.
    Case cases[] = {
        {"a hundred thousand blocks", many_blocks + "\n", 0},
        {"a hundred thousand marks", many_marks + "\n", 0},
        {"two million blanks on a line", "z4 c" + std::string(2000000, ' ') + "d\n", 0},
        {"a length of a million digits", "z" + std::string(1000000, '1') + " c\n", 0},
        {"a file name of a million characters", "`" + mega + "`\n", 3},
        {"a sample name of a million characters", "{ wav '" + mega + "' c4 } z4 c\n", 5},
        {"a library path of a million characters", "L" + mega + " z4 c\n", 0},
        {"a block name of a million characters", "( z4 c ) =a" + mega + " z4 c\n", 0},
        {"a million blank lines after a block's =", "( z4 c ) =" + std::string(1000000, '\n') + "x $x\n", 0},
        {"block inserting itself", "( c $x ) =x $x\n", 3},
        {"two blocks inserting each other", "( c $b ) =a ( d $a ) =b $a\n", 3},
        {"file inserting itself", "z16 c `self.kvs`\n", 3},
        {"a block doubling itself without end", "( $x $x ) =x $x\n", 3},
        {"exponential but finite repetition", "( c64 ) =a ( $a $a ) =b ( $b $b ) =c ( $c $c ) =d ( $d $d ) =e $e $e\n", 0},
        {"deep group nesting", deep_groups + " c4 " + std::string(20000, '>') + "\n", 0},
        {"deep group nesting left open", deep_groups + " c4\n", 3},
        {"deep block nesting is one block", deep_blocks + " * 1\n", 3},
        {"a long score", many_notes, 0},
        {"huge repetition count", "( c64 ) * 2147483647\n", 3},
        {"length at the limit of int", "z 2147483647 c d e\n", 0},
        {"length 0", "z0 c\n", 3},
        {"octave beyond int", "o 2147483647 c\n", 3},
        {"transposition at the limit", "t 2147483647 c t -2147483648 c\n", 3},
        {"tempo 0", "T 0 z4 c d\n", 3},
        {"huge tempo", "T 99999999999999999999 z4 c d\n", 0},
        {"huge back step", "z4 c k 1*100000000 d\n", 0},
        {"huge track number through an arpeggio", "x 4/2147483647 z4 c\n", 3},
        {"meter 0/0", "M 0/0 z4 c | d |\n", 3},
        {"meter 3/0", "M 3/0 z4 c | d |\n", 3},
        {"byte 200 in the score", "c \xc8 d\n", 3},
        {"NUL byte", std::string("c d\0 e", 6), 3},
        {"NUL byte after a note", std::string("z4 c \0 d e f g", 15), 3},
        {"unterminated comment, string, block", "c /* { ' (", 3},
        {"channel out of range", "{ channel 99 0.5 } { channel -3 0.5 } { echo 40 10ms 0.5 } z4 c\n", 0},
        {"effects of no length", "{ delay 0 0ms } { echo 0 0ms 0.5 } { comb 1 0.001ms 0.5 } { flanger 0 0ms 1 500ms 1 0 } z4 c\n", 0},
        {"vibrato and portamento extremes", "{ vibrato 100000s 100000 } { portamento 99999999999999999999999999999 } z4 c\n", 0},
    };
    // Written once, under a name the loop does not touch: the loop overwrites h.kvs for each case,
    // so the case of a file inserting itself needs a second file that stays.
    write_file(dir + "/self.kvs", "z16 c `self.kvs`\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string kvs = script("h.kvs", c.text);
        run_result r = render(kvs);
        EXPECT_LT(r.status, 128) << "no crash";
        // The message may quote a name of a million characters, so only its first 400 are shown on
        // a failure.
        EXPECT_EQ(r.status, c.status) << r.err.substr(0, 400);
        if (r.status == 3) {
            EXPECT_NE(r.err.find("kvor:"), std::string::npos) << "a compiler message explains it";
        }
        // Whether a refused script leaves an output file is not laid down here; only a file that
        // is there must be valid.
        if (file_exists(dir + "/out.wav")) {
            EXPECT_TRUE(valid_wav(dir + "/out.wav"));
        }
        unlink((dir + "/out.wav").c_str());
    }
}

TEST_F(HostileTest, SelfInsertionIsReportedClearly)
{
    std::string kvs = script("h.kvs", "( c $x ) =x $x\n");
    run_result r = render(kvs);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("kvor:"), std::string::npos);
    EXPECT_NE(r.err.find(" in line 1\n"), std::string::npos) << r.err;
}

TEST_F(HostileTest, ShellMetacharactersInSampleNames)
{
    /* the WAV is converted from a .flac whose name would run commands if it
       were pasted into the converter's command line unquoted */
    std::string wav = dir + "/src.wav";
    write_file(wav, make_wav_bytes(1, 22050, 16, tone(2000, 1)));
    // Each name tries another way into a shell: command substitution, semicolons, backquotes, a
    // line break and quotes of both kinds. The touch commands leave marker files, which are looked
    // for at the end.
    const char *names[] = {"it's $(touch PWNED1).flac", "a;touch PWNED2;b.flac", "`touch PWNED3`.flac",
                           "new\nline.flac", "\"dq\" 'sq' $HOME.flac"};
    for (const char *n : names) {
        SCOPED_TRACE(n);
        std::string flac = dir + "/" + n;
        // The name reaches the test's own shell through the environment. A shell does not run
        // commands found in the value of a variable expanded between double quotes, so the markers
        // cannot come from this step.
        std::string cmd = "flac -s -f -o \"$KVOR_FLAC\" \"" + wav + "\"";
        setenv("KVOR_FLAC", flac.c_str(), 1);
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::string quoted;
        for (char ch : std::string(n))
            quoted += ch == '"' ? '\'' : ch;
        /* a script names files between double or single quotes */
        std::string kvs_text = strchr(n, '"') ? std::string("{ wav '") + n + "' 60 0 127 } z8 c\n"
                                              : std::string("{ wav \"") + n + "\" 60 0 127 } z8 c\n";
        // The last name holds both kinds of quote, so it is encoded above but never rendered.
        if (strchr(n, '"') && strchr(n, '\''))
            continue; /* no script quoting can name it */
        std::string kvs = script("m.kvs", kvs_text);
        run_result r = render(kvs);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(valid_wav(dir + "/out.wav"));
    }
    for (const char *p : {"PWNED1", "PWNED2", "PWNED3"}) {
        // A touch run by a shell creates its file in the current directory of that shell, so both
        // the test's directory and that of the test process are searched.
        EXPECT_FALSE(file_exists(dir + "/" + p)) << p;
        EXPECT_FALSE(file_exists(std::string(p))) << p;
    }
}

TEST_F(HostileTest, UnwritableOutputs)
{
    std::string kvs = script("s.kvs", "z4 c d e f\n");
    // The first two outputs cannot be opened, which is status 2. /dev/full opens normally and
    // refuses every write for lack of space, so the failure comes only once the sound is written,
    // and has a status of its own, 6.
    struct Case {
        const char *name;
        std::string out;
        int status;
    } cases[] = {
        {"directory that does not exist", dir + "/no/such/dir/out.wav", 2},
        {"a directory", dir, 2},
        {"a full disk", "/dev/full", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_kvor({"-d", "wav", "-o", c.out, kvs}, dir, {"HOME=" + dir});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 2)
            EXPECT_NE(r.err.find("Error: can't init driver\n"), std::string::npos);
        else
            EXPECT_NE(r.err.find("Error"), std::string::npos) << "the write error is reported: " << r.err;
    }
}

TEST_F(HostileTest, InterruptInTheMiddleOfARender)
{
    /* a long song of silence: interrupted after a moment, the file written
       so far is complete and valid and the status is 0 */
    std::string kvs = script("long.kvs", "{ sustain 10ms } z1 r r r r r r r r r r r r r r r r r r r r r r r r r r r r r r\n"
                                         "( r1 ) * 600 c\n");
    std::string out = dir + "/int.wav";
    // The program is started by hand because the signal needs its process id while it still runs.
    // If execl fails, _exit ends the child without running the test program's exit handlers, and
    // the 127 fails the status check below.
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        std::string bin = kvor_binary();
        execl(bin.c_str(), bin.c_str(), "-d", "wav", "-o", out.c_str(), kvs.c_str(), (char *)nullptr);
        _exit(127);
    }
    /* wait until the render has written some frames */
    for (int k = 0; k < 200; k++) {
        struct stat st;
        if (stat(out.c_str(), &st) == 0 && st.st_size > 100000)
            break;
        usleep(20000);
    }
    // The child has not been waited for yet, so its id still belongs to it even if it has already
    // ended.
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // Without a handler SIGINT would end the process by signal, and this assertion would stop the
    // test with the signal's number.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(valid_wav(out));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The bound is the size of the 600 repeated rests alone: 88200 frames each (a whole note at
    // tempo 120 and 44100 frames a second), two channels of two bytes, 211,680,044 bytes with the
    // header. The song has more rests before them, so a render that ran to its end would exceed
    // it.
    EXPECT_LT(st.st_size, 44 + 600LL * 2 * 88200 * 2) << "stopped before the end";
}

} // namespace
