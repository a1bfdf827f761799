/*
 * Tests of the command line: the usage text, option parsing into settings,
 * the run modes and their exit statuses, run as the real kvor program.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "capture.h"
#include "fixtures.h"

namespace {

std::string usage_text(int rate, const char *vol, int interp, int page, int verb, const std::string &libpath)
{
    char buf[4096];
    std::string s;
    s += "Kvorane 1.0.13 - Music Writing Software\n";
    s += "Copyright (C) 2026 the Kvorane developers.\n";
    s += "This is free software, released under the MIT licence (see LICENSE).\n\n";
    s += "Usage: kvor [options] {script.kvs}\n\n";
    s += "Options:\n\n";
    s += "-o {output file or device} Set output file [default: driver dependent].\n";
    s += "-d {driver}                Output driver [default: 'default'] (see below).\n";
    s += "-L {path}                  Add path to script / data library search path.\n";
    snprintf(buf, sizeof buf, "-r {sampling rate}         Set sampling rate [default: %d]\n", rate);
    s += buf;
    s += "-c {# of channels}         Force number of channels [default: use all]\n";
    snprintf(buf, sizeof buf, "-v {master volume}         Set master volume [default: %s]\n", vol);
    s += buf;
    s += "-s {seconds to skip}       Seconds to skip from the start of the song.\n";
    s += "                           [default: 0, start from the beginning]\n";
    s += "-z {track number}          Play track number in a solo\n";
    s += "-i {interpolation}         Set interpolation algorithm\n";
    s += "                           (0, none; 1, linear; 2, cubic spline,\n";
    snprintf(buf, sizeof buf, "                           3, Lagrange) [default: %d]\n", interp);
    s += buf;
    s += "-b {size in frames}        Set maximum wave buffer size in frames, so\n";
    s += "                           wave files bigger than this will be paged\n";
    snprintf(buf, sizeof buf, "                           (-1, load full wave in memory) [default: %d]\n", page);
    s += buf;
    snprintf(buf, sizeof buf, "-D {number}                Verbosity level (0-3) [default: %d].\n", verb);
    s += buf;
    s += "-C {cue file name}         Generate .cue file.\n";
    s += "-n {peak or LUFS}          Normalize: the loudest sample at full scale\n";
    s += "                           ('peak'), or a loudness in LUFS (a negative\n";
    s += "                           number, EBU R128; true peak at most -1 dBTP)\n";
    s += "-T                         Show tracing information.\n";
    s += "-M                         Output song to MIDI device instead of softsynth.\n";
    s += "-I                         Interactive; read from MIDI device and\n";
    s += "                           use {script} as instrument (UNIMPLEMENTED).\n";
    s += "\n";
    s += "Internal sample size: 8 bytes (floating point)\n";
    s += "Library path: " + libpath + "\n";
    s += "Configured drivers: alsa wav\n";
    return s;
}

struct MainTest : ::testing::Test {
    std::string dir;
    std::vector<std::string> env;

    void SetUp() override
    {
        char t[] = "/tmp/kvor-main-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        env = { "HOME=/home/u" };
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }
    std::string write(const std::string &name, const std::string &text)
    {
        std::string p = dir + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return p;
    }
};

TEST_F(MainTest, UsageCases)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        { "no arguments", {}, usage_text(44100, "0.50", 3, 441000, 1, "/home/u//kvorlib") },
        { "-T alone is taken as the script", { "-T" }, usage_text(44100, "0.50", 3, 441000, 1, "/home/u//kvorlib") },
        { "settings before an unknown option show", { "-r", "22050", "-X", "song.kvs" },
          usage_text(22050, "0.50", 3, 441000, 1, "/home/u//kvorlib") },
        { "several settings and a library path", { "-v", "1.5", "-i", "1", "-b", "-1", "-D", "0", "-L", "./lib", "-q", "x.kvs" },
          usage_text(44100, "1.50", 1, 2147483647, 0, "/home/u//kvorlib;./lib") },
        { "-L without a slash adds nothing", { "-L", "samples", "-?", "x.kvs" },
          usage_text(44100, "0.50", 3, 441000, 1, "/home/u//kvorlib") },
        { "script beginning with a minus", { "-T", "-song.kvs" }, usage_text(44100, "0.50", 3, 441000, 1, "/home/u//kvorlib") },
        { "options are case-sensitive", { "-t", "x.kvs" }, usage_text(44100, "0.50", 3, 441000, 1, "/home/u//kvorlib") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_kvor(c.args, dir, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.expected);
    }
}

TEST_F(MainTest, LibraryPathInTheUsageDependsOnHome)
{
    struct Case {
        const char *name;
        std::string home;
        const char *line;
    } cases[] = {
        { "HOME unset: no default directory", "HOME", "Library path: /x/y\n" },
        { "HOME empty", "HOME=", "Library path: //kvorlib;/x/y\n" },
        { "HOME set", "HOME=/home/u", "Library path: /home/u//kvorlib;/x/y\n" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_kvor({ "-L", "/x/y", "-Z", "s.kvs" }, dir, { c.home });
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(std::string("\n") + c.line), std::string::npos) << r.out;
    }
}

TEST_F(MainTest, InteractiveMode)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        { "-I", { "-I", "nonexistent.kvs" } },
        { "-I -M", { "-I", "-M", "nonexistent.kvs" } },
        { "-M -I", { "-M", "-I", "nonexistent.kvs" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_kvor(c.args, dir, env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "UNIMPLEMENTED; use the 'notegrab' program instead.\n");
    }
}

TEST_F(MainTest, ValueOptionBeforeTheScriptIsRefused)
{
    std::string script = write("song.kvs", "c4 d e f\n");
    std::string before = read_text_file(script);
    for (const char *opt : { "-o", "-d", "-r", "-C", "-L" }) {
        SCOPED_TRACE(opt);
        run_result r = run_kvor({ "-d", "wav", opt, script }, dir, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind("Kvorane 1.0.13 - Music Writing Software\n", 0), 0u);
        EXPECT_EQ(read_text_file(script), before) << "the script is untouched";
    }
}

TEST_F(MainTest, UnusableValuesAreRefused)
{
    std::string script = write("song.kvs", "c4\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *option;
    } cases[] = {
        { "rate 0", { "-r", "0" }, "-r" },
        { "negative rate", { "-r", "-44100" }, "-r" },
        { "rate that is no number", { "-r", "fast" }, "-r" },
        { "0 channels", { "-c", "0" }, "-c" },
        { "17 channels", { "-c", "17" }, "-c" },
        { "-2 channels", { "-c", "-2" }, "-c" },
        { "page size 0", { "-b", "0" }, "-b" },
        { "volume not finite", { "-v", "nan" }, "-v" },
        { "volume infinite", { "-v", "1e999" }, "-v" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), { "-d", "wav", "-o", dir + "/out.wav", script });
        run_result r = run_kvor(args, dir, env);
        EXPECT_EQ(r.status, 1);
        std::string first = r.out.substr(0, r.out.find('\n') + 1);
        EXPECT_NE(first.find(std::string("option ") + c.option), std::string::npos) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line";
        EXPECT_FALSE(file_exists(dir + "/out.wav"));
    }
}

TEST_F(MainTest, ScriptThatFailsToCompileGivesThreeAndNoOutput)
{
    std::string script = write("bad.kvs", "c4 ( d e ) f\n");
    run_result r = run_kvor({ "-d", "wav", "-o", dir + "/out.wav", script }, dir, env);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "kvor: syntax error in line 1\n");
    EXPECT_FALSE(file_exists(dir + "/out.wav"));

    run_result m = run_kvor({ "missing.kvs" }, dir, env);
    EXPECT_EQ(m.status, 3);
    EXPECT_EQ(m.out, "kvor: script-not-found missing.kvs in line 1\n");
    EXPECT_FALSE(file_exists(dir + "/output.wav"));
}

TEST_F(MainTest, TraceRunPrintsDumpsAndTheReport)
{
    std::string script = write("t.kvs", "z4 c\n");
    run_result r = run_kvor({ "-T", script }, dir, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("\n** GENERIC SONG EVENT DUMP **\n\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("** SOFTWARE SYNTHESIZER EVENT DUMP **\n\n"), std::string::npos);
    const std::string report = "clipped: 0 optimal volume: 0.000000\n";
    ASSERT_GE(r.out.size(), report.size());
    EXPECT_EQ(r.out.substr(r.out.size() - report.size()), report);
    EXPECT_FALSE(file_exists(dir + "/output.wav")) << "a trace run opens no output";

    run_result q = run_kvor({ "-T", "-D", "0", script }, dir, env);
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out.find("clipped:"), std::string::npos);
}

TEST_F(MainTest, Sf2NamesAndOtherNames)
{
    /* A bank that does not exist: the generated script compiles, the load
       fails at render time. */
    run_result a = run_kvor({ "-d", "wav", "-o", dir + "/a.wav", dir + "/nothing.sf2" }, dir, env);
    EXPECT_EQ(a.status, 5) << a.out;
    EXPECT_NE(a.out.find("Can't load instrument from sf2 '" + dir + "/nothing.sf2'\n"), std::string::npos);

    /* .SF2 in capitals is an ordinary script file */
    run_result b = run_kvor({ "-d", "wav", "-o", dir + "/b.wav", dir + "/nothing.SF2" }, dir, env);
    EXPECT_EQ(b.status, 3);
    EXPECT_EQ(b.out, "kvor: script-not-found " + dir + "/nothing.SF2 in line 1\n");

    /* the only '.' in a directory name: a script file */
    mkdir((dir + "/d.sf2").c_str(), 0700);
    write("d.sf2/song", "z4 c\n");
    run_result c = run_kvor({ "-T", "-D", "0", dir + "/d.sf2/song" }, dir, env);
    EXPECT_EQ(c.status, 0);
    EXPECT_NE(c.out.find("NOTE---"), std::string::npos);
}

TEST_F(MainTest, MidiMode)
{
    std::string script = write("m.kvs", "{ midi_channel 1 } z4 c d e\n");
    std::string dev = write("midi.dev", "untouched");
    run_result ok = run_kvor({ "-M", "-o", dev, script }, dir, env);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(read_text_file(dev), "untouched");

    run_result nodev = run_kvor({ "-M", "-o", dir + "/no/such/dev", script }, dir, env);
    EXPECT_EQ(nodev.status, 2);
    EXPECT_EQ(nodev.out, "Error: can't open MIDI device\n");
    EXPECT_FALSE(file_exists(dir + "/no/such/dev"));

    std::string bad = write("bad.kvs", "c4 )\n");
    run_result comp = run_kvor({ "-M", "-o", dir + "/no/such/dev", bad }, dir, env);
    EXPECT_EQ(comp.status, 3) << "compiled before the device is opened";
    EXPECT_EQ(comp.out.find("Error: can't open MIDI device"), std::string::npos);
}

TEST_F(MainTest, LastVolumeOptionWins)
{
    /* a constant half-scale sample played at volume 1.0: the output is
       0.5 x the master volume, and the last -v counts */
    std::vector<int> frames(44100, 16384);
    write_file(dir + "/half.wav", make_wav_bytes(1, 44100, 16, frames));
    std::string script = write("v.kvs", "{ wav 'half.wav' 60 0 127 } v 1.0 z2 c\n");
    std::string out = dir + "/v.wav";
    run_result r = run_kvor({ "-v", "1.5", "-v", "0.25", "-d", "wav", "-o", out, script }, dir, env);
    ASSERT_EQ(r.status, 0) << r.out;
    bytes_t wav = read_file(out);
    ASSERT_GT(wav.size(), 44u + 4 * 2000);
    size_t at = 44 + 4 * 1000; /* frame 1000, left channel */
    int16_t v = (int16_t)(wav[at] | (wav[at + 1] << 8));
    EXPECT_EQ(v, 4095); /* 0.5 * 0.25 * 32767 truncated */
}

TEST_F(MainTest, UnknownDriverCannotBeOpened)
{
    std::string script = write("s.kvs", "z4 c\n");
    run_result r = run_kvor({ "-d", "WAV", "-o", dir + "/x.wav", script }, dir, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("Error: can't init driver\n"), std::string::npos);
    EXPECT_NE(r.out.find("clipped: 0 optimal volume: 0.000000\n"), std::string::npos);
    EXPECT_FALSE(file_exists(dir + "/x.wav"));
}

} // namespace
