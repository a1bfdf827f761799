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

#include <cstring>
#include <sys/wait.h>

#include "capture.h"
#include "events.h"
#include "fixtures.h"
#include "base/base.h"
#include "main/main.h"

namespace {

// Builds the whole usage text that the program is expected to print, to be compared byte for byte,
// so a change of the program's wording has to be made here as well. The arguments are the values
// shown as defaults. They follow the options read before the text is printed: after "-r 22050" the
// text says [default: 22050].
std::string usage_text(int rate, const char *vol, int interp, int page, int verb, const std::string &libpath)
{
    char buf[4096];
    std::string s;
    s += "Kvorane " KVOR_VERSION_TEXT " - Music Writing Software\n";
    s += "Copyright (C) 2026 the Kvorane developers.\n";
    s += "This is free software, released under the MIT licence (see LICENSE).\n\n";
    s += "Usage: kvor [options] {script.kvs} [options]\n";
    s += "       kvor [options] {song.mid} [options]\n\n";
    s += "Options:\n\n";
    s += "-o {output file or device} Set output file [default: driver dependent].\n";
    s += "                           Named .flac, .ogg, .opus or .mp3: that format;\n";
    s += "                           '-': a WAV stream on standard output.\n";
    s += "-d {driver}                Output driver [default: 'default'] (see below).\n";
    s += "-L {path}                  Add path to script / data library search path.\n";
    s += "-r {sampling rate}         Set sampling rate in Hz, or in kHz with a k\n";
    snprintf(buf, sizeof buf, "                           (44100, 44.1k, 48k) [default: %d]\n", rate);
    s += buf;
    s += "-c {# of channels}         Force number of channels [default: use all]\n";
    // The volume comes as text because the program prints two decimals: "-v 1.5" has to show as
    // 1.50.
    snprintf(buf, sizeof buf, "-v {master volume}         Set master volume [default: %s]\n", vol);
    s += buf;
    s += "-s {seconds to skip}       Seconds to skip from the start of the song.\n";
    s += "                           [default: 0, start from the beginning]\n";
    s += "-z {track number}          Play track number in a solo\n";
    s += "-i {interpolation}         Set interpolation algorithm\n";
    s += "                           (0, none; 1, linear; 2, cubic spline;\n";
    s += "                           3, Lagrange; 4, 4-point cubic; 5, 7-point sinc)\n";
    // A negative number stands for no -i given; the default then depends on the kind of voice and
    // is told in words instead of a number.
    if (interp < 0)
        s += "                           [default: 4 for SoundFont voices, 3 for others]\n";
    else {
        snprintf(buf, sizeof buf, "                           [default: %d]\n", interp);
        s += buf;
    }
    s += "-b {size in frames}        Set maximum wave buffer size in frames, so\n";
    s += "                           wave files bigger than this will be paged\n";
    // After "-b -1" the program shows 2147483647 here, not -1, so callers pass the number as it is
    // shown.
    snprintf(buf, sizeof buf, "                           (-1, load full wave in memory) [default: %d]\n", page);
    s += buf;
    snprintf(buf, sizeof buf, "-D {number}                Verbosity level (0-3) [default: %d].\n", verb);
    s += buf;
    s += "-C {cue file name}         Generate .cue file.\n";
    s += "-n {peak or LUFS}          Normalize: the loudest sample at full scale\n";
    s += "                           ('peak'), or a loudness in LUFS (a negative\n";
    s += "                           number, EBU R128; true peak at most -1 dBTP)\n";
    s += "                           or a target: streaming (-14), broadcast (-23),\n";
    s += "                           podcast (-16); album:TARGET, one gain for the\n";
    s += "                           whole file and each song's loudness told\n";
    s += "-T                         Show tracing information.\n";
    s += "-M                         Output song to MIDI device instead of softsynth.\n";
    s += "                           -M -o NAME.mid (or .midi) writes a MIDI file.\n";
    s += "-I                         Interactive mode: not available in this version.\n";
    s += "--no-commands              Refuse '|' sample commands (untrusted scores).\n";
    s += "--dry                      No reverb and no chorus, whatever the tracks send.\n";
    s += "--presets                  With {bank.sf2} as the script: list its presets.\n";
    s += "--import                   With {song.mid} as the script: write it as a score\n";
    s += "                           to the file of -o, or to standard output; the\n";
    s += "                           score names the bank of --bank (or the one found).\n";
    s += "--from {point}, --to {point}\n";
    s += "                           Render that passage alone, as it sounds in the\n";
    s += "                           whole: seconds (75.5, 75s), minutes and seconds\n";
    s += "                           (1:15.5), a bar or a bar and beat (17, 17:3).\n";
    s += "--bars-of {track}          The track whose bar lines count the bars [0].\n";
    s += "--stems {directory}        Also write each track and the mix there, before\n";
    s += "                           the clipping (float WAV; 24-bit FLAC for .flac).\n";
    s += "--mute {tracks}            Silence these tracks (0,3).\n";
    s += "--solo {tracks}            Hear only these tracks (2,5).\n";
    s += "--digest                   Print the SHA-256 of the sound (with -T: of the\n";
    s += "                           event lists).\n";
    s += "--expect {file}            Compare the sound with the digest record in the\n";
    s += "                           file (status 8 when it differs); none: write it.\n";
    s += "--loudness                 Print the loudness of the mix (and the stems).\n";
    s += "--bank {bank.sf2}          The SoundFont bank (SF2 or SF3) a MIDI file plays\n";
    s += "                           through [default: the first General MIDI bank in\n";
    s += "                           the library path, /usr/share/sounds/sf2,\n";
    s += "                           /usr/share/soundfonts, /usr/share/sounds/sf3]\n";
    s += "--fluidsynth-clock         Time a MIDI file's events as FluidSynth's player\n";
    s += "                           does: on its 64-frame blocks, 1.5 to 3 ms late\n";
    s += "                           [default: each at its exact time].\n";
    s += "--check                    Compile only; every message as FILE:LINE:COLUMN.\n";
    s += "--roll {file.svg|file.png} Draw the piano roll of the song instead of playing.\n";
    s += "--watch                    Render again at each save of the script or of a\n";
    s += "                           file it uses, until Ctrl-C.\n";
    s += "-h, --help                 Show this text.\n";
    s += "--version                  Show the version.\n";
    s += "\n";
    s += "Internal sample size: 8 bytes (floating point)\n";
    // The directories as the program lists them, joined by ';', with the default one first when
    // HOME is set.
    s += "Library path: " + libpath + "\n";
    // Fixed text: a program that lists other drivers fails each comparison with the usage text.
    s += "Configured drivers: alsa wav\n";
    return s;
}

// Gives each test a directory of its own, which the runs get as their working directory: a
// relative "-o a.wav" is read back from dir + "/a.wav". The scripts and samples go there too, and
// TearDown removes the whole tree.
struct MainTest : ::testing::Test {
    std::string dir;
    std::vector<std::string> env;

    void SetUp() override
    {
        char t[] = "/tmp/kvor-main-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        // A fixed HOME makes the default library directory come out as "/home/u//kvorlib" on any
        // machine, which the usage comparisons rely on.
        env = {"HOME=/home/u"};
    }
    void TearDown() override
    {
        // Single quotes are enough, since the name comes from the template above and holds no
        // quote itself. A test may leave whole trees, links and oddly named files in it.
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }
    // Returns the full path, so that a script can be given to a run from any directory. The name
    // may have a directory part, as in "d.sf2/song", but that directory must have been made
    // before.
    std::string write(const std::string &name, const std::string &text)
    {
        std::string p = dir + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return p;
    }
};

// A usage error gives status 1, one line naming the fault, then the usage text, all on the error
// stream. Without any argument there is no such line. The text is printed with the settings read
// so far: "-r 22050 -X" shows 22050, and "-L ./lib" stands after the default directory.
TEST_F(MainTest, UsageCases)
{
    const std::string usage = usage_text(44100, "0.50", -1, 441000, 1, "/home/u//kvorlib");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // The whole error stream. Two of the rows need care: "-o --help" uses "--help" as the file
        // name, so what is reported is the lack of a script, and an escape character in an option
        // is printed as '?'.
        std::string expected;
    } cases[] = {
        {"no arguments", {}, usage},
        {"-T alone: no script", {"-T"}, "kvor: no script given\n" + usage},
        {"settings before an unknown option show", {"-r", "22050", "-X", "song.kvs"}, "kvor: unknown option '-X'\n" + usage_text(22050, "0.50", -1, 441000, 1, "/home/u//kvorlib")},
        {"several settings and a library path", {"-v", "1.5", "-i", "1", "-b", "-1", "-D", "0", "-L", "./lib", "-q", "x.kvs"}, "kvor: unknown option '-q'\n" + usage_text(44100, "1.50", 1, 2147483647, 0, "/home/u//kvorlib;./lib")},
        {"-L of a plain name: a directory here", {"-L", "samples", "-?", "x.kvs"}, "kvor: unknown option '-?'\n" + usage_text(44100, "0.50", -1, 441000, 1, "/home/u//kvorlib;./samples")},
        {"options are case-sensitive", {"-t", "x.kvs"}, "kvor: unknown option '-t'\n" + usage},
        {"a long option that does not exist", {"--verbose", "x.kvs"}, "kvor: unknown option '--verbose'\n" + usage},
        {"control characters of an option are not echoed", {"-\x1b[2J\x07", "x.kvs"}, "kvor: unknown option '-?'\n" + usage},
        {"a long option not known, with a value", {"--rate=48k", "x.kvs"}, "kvor: unknown option '--rate=48k'\n" + usage},
        {"a help option taken as the value of -o", {"-o", "--help"}, "kvor: no script given\n" + usage},
        {"a value option last", {"x.kvs", "-o"}, "kvor: option -o needs a value\n" + usage},
        {"a flag given a value", {"--presets=yes", "x.kvs"}, "kvor: option --presets takes no value\n" + usage},
        {"two scripts", {"a.kvs", "-T", "b.kvs"}, "kvor: one script at a time: 'a.kvs' and 'b.kvs' were given\n" + usage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_kvor(c.args, dir, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.expected) << "a usage error is a message";
        EXPECT_EQ(r.out, "");
    }
}

// Help and version are answers, not errors: status 0, on the standard output, with the error
// stream empty. Options act in the order given, so "-r 22050 -h" shows the new rate and "--version
// --help" prints the version alone. The script named does not exist; a run that tried to compile
// it would end with status 3.
TEST_F(MainTest, HelpAndVersion)
{
    const std::string usage = usage_text(44100, "0.50", -1, 441000, 1, "/home/u//kvorlib");
    const std::string version = "kvor " KVOR_VERSION_TEXT "\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {"--help", {"--help"}, 0, usage},
        {"-h", {"-h"}, 0, usage},
        {"help after settings shows them", {"-r", "22050", "-h"}, 0, usage_text(22050, "0.50", -1, 441000, 1, "/home/u//kvorlib")},
        {"help before a script: the script is not run", {"--help", "missing.kvs"}, 0, usage},
        {"--version", {"--version"}, 0, version},
        {"--version before a script", {"-D", "0", "--version", "missing.kvs"}, 0, version},
        {"the first of help and version counts", {"--version", "--help"}, 0, version},
        {"help after the script", {"missing.kvs", "--help"}, 0, usage},
        {"a long option by a prefix", {"--vers"}, 0, version},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_kvor(c.args, dir, env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out) << "asked for, so on the output";
        EXPECT_EQ(r.err, "");
    }
    /* an unknown option before help is a usage error, on the error stream */
    run_result u = run_kvor({"-X", "--help"}, dir, env);
    EXPECT_EQ(u.status, 1);
    // The unknown option ends the run before --help is reached, so the same text appears, but as
    // part of an error.
    EXPECT_EQ(u.err, "kvor: unknown option '-X'\n" + usage);
    EXPECT_EQ(u.out, "");
    // output.wav is the file the wav driver writes when no -o is given.
    EXPECT_FALSE(file_exists(dir + "/output.wav"));
}

// The unknown option -Z serves only to get the usage text printed. The default directory is HOME
// plus '/' plus "/kvorlib": an empty HOME gives "//kvorlib", while an unset one adds no entry at
// all.
TEST_F(MainTest, LibraryPathInTheUsageDependsOnHome)
{
    struct Case {
        const char *name;
        // One setting for the environment of the run. "HOME" without '=' leaves the variable
        // unset, which is not the same as "HOME=".
        std::string home;
        const char *line;
    } cases[] = {
        {"HOME unset: no default directory", "HOME", "Library path: /x/y\n"},
        {"HOME empty", "HOME=", "Library path: //kvorlib;/x/y\n"},
        {"HOME set", "HOME=/home/u", "Library path: /home/u//kvorlib;/x/y\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_kvor({"-L", "/x/y", "-Z", "s.kvs"}, dir, {c.home});
        EXPECT_EQ(r.status, 1);
        // The newline in front and the one that ends the expected text pin the whole line, so an
        // additional entry on either side would be noticed.
        EXPECT_NE(r.err.find(std::string("\n") + c.line), std::string::npos) << r.err;
    }
}

// The script named does not exist and yet the status is 0: -I ends the run before a script is
// looked for, whichever side of -M it stands on.
TEST_F(MainTest, InteractiveMode)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"-I", {"-I", "nonexistent.kvs"}},
        {"-I -M", {"-I", "-M", "nonexistent.kvs"}},
        {"-M -I", {"-M", "-I", "nonexistent.kvs"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_kvor(c.args, dir, env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "kvor: interactive mode (-I) is not available in this version; nothing was played\n");
        EXPECT_EQ(r.out, "");
    }
}

// A value option without its value takes the script's name instead. With -o or -C that name would
// become a file to write, so the script is compared with its text from before the run.
TEST_F(MainTest, ValueOptionBeforeTheScriptIsRefused)
{
    std::string script = write("song.kvs", "c4 d e f\n");
    std::string before = read_text_file(script);
    for (const char *opt : {"-o", "-d", "-r", "-C", "-L"}) {
        SCOPED_TRACE(opt);
        // For the second -d of that case the script's name is taken as the driver, and no script
        // is left either.
        run_result r = run_kvor({"-d", "wav", opt, script}, dir, env);
        EXPECT_EQ(r.status, 1);
        /* the value taken leaves no script, or is no rate */
        std::string want = strcmp(opt, "-r") == 0 ? "kvor: invalid value '" + script + "' for option -r"
                                                  : "kvor: no script given\nKvorane " KVOR_VERSION_TEXT;
        // rfind with position 0 matches at the start only, so this asks whether the text begins
        // with the wanted words. The usage text that follows them is compared in full by
        // UsageCases.
        EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_text_file(script), before) << "the script is untouched";
    }
}

// Two kinds of refusal are told apart for -r. A value that cannot be read as a rate gets the form
// message: "44.1005k" would be 44100.5 Hz, which is no whole number. One that can be read but lies
// outside 1000 to 768000 gets the range message: "0.9k" is 900 Hz and "768.001k" is 768001 Hz. A
// number too large for an int counts as out of range, not as badly written.
TEST_F(MainTest, UnusableValuesAreRefused)
{
    std::string script = write("song.kvs", "c4\n");
    const std::string rate_range = "the sampling rate must be 1000 to 768000 Hz (1k to 768k)";
    const std::string rate_form = "give the rate in Hz or in kHz with a k (44100, 44.1k, 48k)";
    const std::string whole = "give a whole number";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *option;
        // With an empty reason the search below still asks for the option's name and the colon
        // after it.
        std::string why; /* empty: any reason */
    } cases[] = {
        {"rate 0", {"-r", "0"}, "-r", rate_range},
        {"negative rate", {"-r", "-44100"}, "-r", rate_form},
        {"rate that is no number", {"-r", "fast"}, "-r", rate_form},
        {"rate with another unit", {"-r", "44.1x"}, "-r", rate_form},
        {"rate in hertz with a fraction", {"-r", "44.1"}, "-r", rate_form},
        {"rate in kilohertz finer than a hertz", {"-r", "44.1005k"}, "-r", rate_form},
        {"rate written as a sox user writes MHz", {"-r", "0.5M"}, "-r", rate_form},
        {"rate with a k alone", {"-r", "k"}, "-r", rate_form},
        {"rate below 1 kHz", {"-r", "999"}, "-r", rate_range},
        {"rate of 44 Hz", {"-r", "44"}, "-r", rate_range},
        {"rate of 0.9k", {"-r", "0.9k"}, "-r", rate_range},
        {"0 channels", {"-c", "0"}, "-c", ""},
        {"17 channels", {"-c", "17"}, "-c", ""},
        {"-2 channels", {"-c", "-2"}, "-c", ""},
        {"channels that are no number", {"-c", "two"}, "-c", whole},
        {"page size 0", {"-b", "0"}, "-b", ""},
        {"page size with a word after it", {"-b", "12abc"}, "-b", whole},
        {"volume not finite", {"-v", "nan"}, "-v", ""},
        {"volume infinite", {"-v", "1e999"}, "-v", ""},
        {"volume that is no number", {"-v", "abc"}, "-v", "give a number"},
        {"volume with a unit", {"-v", "0.5dB"}, "-v", "give a number"},
        {"empty volume", {"-v", ""}, "-v", "give a number"},
        {"skip that is no number", {"-s", "1m"}, "-s", whole},
        {"solo that is no number", {"-z", "x"}, "-z", whole},
        {"verbosity that is no number", {"-D", "high"}, "-D", whole},
        {"interpolation that is no number", {"-i", "cubic"}, "-i", whole},
        {"empty interpolation", {"-i", ""}, "-i", whole},
        {"rate beyond what a sound card does", {"-r", "768001"}, "-r", rate_range},
        {"rate beyond it in kilohertz", {"-r", "768.001k"}, "-r", rate_range},
        {"rate that would wrap the WAV header", {"-r", "2000000000"}, "-r", rate_range},
        {"rate beyond int", {"-r", "99999999999"}, "-r", rate_range},
        {"interpolation 6", {"-i", "6"}, "-i", ""},
        {"interpolation -1", {"-i", "-1"}, "-i", ""},
        {"interpolation beyond int", {"-i", "4294967296"}, "-i", ""},
        {"an attached value", {"-r44"}, "-r", rate_range},
        {"an empty library directory", {"-L", ""}, "-L", "give a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // The rest of the command line is a complete, valid run, so only the value under test can
        // stop it.
        args.insert(args.end(), {"-d", "wav", "-o", dir + "/out.wav", script});
        run_result r = run_kvor(args, dir, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // When there is no newline, npos + 1 wraps to 0 and the string is empty, so the next check
        // fails instead of passing on a half line.
        std::string first = r.err.substr(0, r.err.find('\n') + 1);
        EXPECT_EQ(first.rfind("kvor: invalid value '", 0), 0u) << r.err;
        EXPECT_NE(first.find(std::string("option ") + c.option + ": " + c.why), std::string::npos) << r.err;
        // Unlike an unknown option, a bad value does not bring up the usage text.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line";
        EXPECT_FALSE(file_exists(dir + "/out.wav"));
    }
}

// A script that does not compile and a script that does not exist both end with status 3, before
// any output file is made.
TEST_F(MainTest, ScriptThatFailsToCompileGivesThreeAndNoOutput)
{
    std::string script = write("bad.kvs", "c4 ( d e ) f\n");
    run_result r = run_kvor({"-d", "wav", "-o", dir + "/out.wav", script}, dir, env);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "") << "a compile error is a message alone";
    // The caret has to stand under the 'f', the twelfth character of the line. The prefix is the
    // script's path plus the 7 characters of ":1:12: ", and 11 characters of the score come before
    // the 'f', so the caret line begins with the path's length + 18 spaces.
    EXPECT_EQ(r.err.rfind("kvor: syntax error near 'f' in line 1\n" + script + ":1:12: c4 ( d e ) f\n" + std::string(script.size() + 18, ' ') + "^\nkvor: expected '=' and a block name, '*' or '['\n", 0), 0u) << r.err;
    EXPECT_FALSE(file_exists(dir + "/out.wav"));

    // No driver and no output are given here, so output.wav is the name to look for afterwards.
    run_result m = run_kvor({"missing.kvs"}, dir, env);
    EXPECT_EQ(m.status, 3);
    EXPECT_EQ(m.err, "kvor: script-not-found missing.kvs in line 1\n");
    EXPECT_EQ(m.out, "");
    EXPECT_FALSE(file_exists(dir + "/output.wav"));
}

// With -T the output begins with the song's event dump, goes on with the synthesizer's and ends
// with the report; -D 0 drops the report. The script has a single note, and nothing is rendered,
// so the report shows zeros.
TEST_F(MainTest, TraceRunPrintsDumpsAndTheReport)
{
    std::string script = write("t.kvs", "z4 c\n");
    run_result r = run_kvor({"-T", script}, dir, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("\n** GENERIC SONG EVENT DUMP **\n\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("** SOFTWARE SYNTHESIZER EVENT DUMP **\n\n"), std::string::npos);
    const std::string report = "clipped: 0 optimal volume: 0.000000\n";
    // Guards the subtraction below: with a shorter output the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GE(r.out.size(), report.size());
    EXPECT_EQ(r.out.substr(r.out.size() - report.size()), report);
    EXPECT_FALSE(file_exists(dir + "/output.wav")) << "a trace run opens no output";

    run_result q = run_kvor({"-T", "-D", "0", script}, dir, env);
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out.find("clipped:"), std::string::npos);
}

// A name ending in ".sf2" is taken as a bank and gets a generated script, so a bank that is not
// there is a load failure, status 5. Other names are scripts, and one that is not there is a
// compile failure, status 3. The ending counts in lower case only, and only in the last part of
// the path.
TEST_F(MainTest, Sf2NamesAndOtherNames)
{
    /* A bank that does not exist: the generated script compiles, the load
       fails at render time. */
    run_result a = run_kvor({"-d", "wav", "-o", dir + "/a.wav", dir + "/nothing.sf2"}, dir, env);
    EXPECT_EQ(a.status, 5) << a.err;
    EXPECT_EQ(a.err, "kvor: can't find '" + dir + "/nothing.sf2' in the library path\n");
    EXPECT_FALSE(file_exists(dir + "/a.wav")) << "nothing is written when the bank does not load";

    /* .SF2 in capitals is an ordinary script file */
    run_result b = run_kvor({"-d", "wav", "-o", dir + "/b.wav", dir + "/nothing.SF2"}, dir, env);
    EXPECT_EQ(b.status, 3);
    EXPECT_EQ(b.err, "kvor: script-not-found " + dir + "/nothing.SF2 in line 1\n");

    /* the only '.' in a directory name: a script file */
    mkdir((dir + "/d.sf2").c_str(), 0700);
    // Opened as a score although ".sf2" occurs in its path; the NOTE--- line of the trace shows
    // that it compiled.
    write("d.sf2/song", "z4 c\n");
    run_result c = run_kvor({"-T", "-D", "0", dir + "/d.sf2/song"}, dir, env);
    EXPECT_EQ(c.status, 0);
    EXPECT_NE(c.out.find("NOTE---"), std::string::npos);
}

/* A bank's file name reaches the loader as it is: quotes, braces and
   backquotes in it are never read as score text, whatever quoting the
   name would have needed. */
TEST_F(MainTest, BankNamesAreData)
{
    // Each name would close the string and the block of a generated score if it were pasted in as
    // text, then start a sample command that creates a marker file. The names begin like one file
    // and end in ".sf2", so they are treated as banks.
    struct Case {
        const char *name;
        std::string file;
    } cases[] = {
        {"both quote kinds closing the quote and adding a command",
         "x\" } { wav \"|touch PWNED'1' %s\" a4 c0 c9 } z4 a { sf2 \"y.sf2"},
        {"a single quote closing a single-quoted name",
         "x' } { wav '|touch PWNED2 %s' a4 c0 c9 } z4 a { sf2 'y.sf2"},
        {"a double quote alone", "x\" } { wav \"|touch PWNED3 %s\" a4 c0 c9 } z4 a { sf2 \"y.sf2"},
        {"a backquoted file insertion", "x\" } `evil.kvs` { sf2 'y.sf2"},
        {"a block definition", "x' } ( a ) =b $b { sf2 \"y.sf2"},
    };
    // The inserted file really exists and carries a command of its own; without it, the absence of
    // PWNED4 would prove nothing.
    write("evil.kvs", "{ wav \"|touch PWNED4 %s\" a4 c0 c9 } z4 a\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_kvor({"-d", "wav", "-o", dir + "/out.wav", c.file}, dir, env);
        EXPECT_EQ(r.status, 5) << r.err;
        // The message repeats the name character for character, which shows that the loader got it
        // unchanged.
        EXPECT_EQ(r.err, "kvor: can't find '" + c.file + "' in the library path\n");
        // The first name can leave either of two markers, with the inner quotes taken away by a
        // shell or kept in the file name, so both spellings are looked for.
        for (const char *p : {"PWNED1", "PWNED'1'", "PWNED2", "PWNED3", "PWNED4"})
            EXPECT_FALSE(file_exists(dir + "/" + p)) << p;
    }

    /* a real bank under such a name lists its instruments */
    const std::string bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    // The rest needs an installed bank. The checks above have been made by now, and a failure
    // among them still counts.
    if (!file_exists(bank))
        GTEST_SKIP() << "no TimGM6mb bank";
    // A link gives the real bank a name with both kinds of quotes, braces and a space, so a
    // successful load depends on the name alone.
    std::string odd = dir + "/it's \"odd\" } { sf2 'x.sf2";
    ASSERT_EQ(symlink(bank.c_str(), odd.c_str()), 0);
    run_result r = run_kvor({"-d", "wav", "-o", dir + "/list.wav", odd}, dir, env);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[Piano 1]"), std::string::npos) << r.out;
}

// A newly opened file gets the lowest free descriptor. If the standard output is closed, the
// output file could become descriptor 1, and whatever the program prints would land among the
// samples. Each run is therefore compared byte for byte with one made with all descriptors open.
TEST_F(MainTest, ClosedStandardDescriptors)
{
    std::vector<int> frames(4410, 8000);
    write_file(dir + "/tone.wav", make_wav_bytes(1, 44100, 16, frames));
    std::string script = write("s.kvs", "{ wav 'tone.wav' 60 0 127 } z4 c d\n");

    ASSERT_EQ(run_kvor({"-d", "wav", "-o", dir + "/ref.wav", script}, dir, env).status, 0);
    bytes_t ref = read_file(dir + "/ref.wav");
    // A WAV header takes 44 bytes, so the reference holds sound; two files without any would agree
    // and show nothing.
    ASSERT_GT(ref.size(), 44u);

    struct Case {
        const char *name;
        std::vector<int> closed;
    } cases[] = {
        {"standard output closed", {1}},
        {"standard input closed", {0}},
        {"standard error closed", {2}},
        {"all three closed", {0, 1, 2}},
        {"input and output closed", {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir + "/out.wav";
        // Takes away the file of the previous case, which would otherwise pass for the result of a
        // run that wrote nothing.
        unlink(out.c_str());
        EXPECT_EQ(run_kvor_closed({"-d", "wav", "-o", out, script}, c.closed, dir), 0);
        EXPECT_EQ(read_file(out), ref) << "the clock and the report are not written into the audio";
    }
}

/* An output that is one of the run's inputs is refused before anything is
   written, with a message naming both; the input is left as it was. */
TEST_F(MainTest, OutputsThatAreInputs)
{
    // The same tone is used for all the samples; only where a file lies and how it is reached
    // matter. Those in lib are found through -L alone, which makes the program compare the place
    // where the search found a file, not the name written in the score.
    std::vector<int> frames(4410, 8000);
    bytes_t tone = make_wav_bytes(1, 44100, 16, frames);
    write_file(dir + "/smp.wav", tone);
    mkdir((dir + "/lib").c_str(), 0700);
    write_file(dir + "/lib/deep.wav", tone);
    // Has the name of the default output, so a run without -o collides with it.
    write_file(dir + "/output.wav", tone);
    std::string plain = write("plain.kvs", "z4 c\n");
    std::string inserting = write("ins.kvs", "`part.kvs`\n");
    write("part.kvs", "z4 c d\n");
    std::string inserting_deep = write("insdeep.kvs", "`deeppart.kvs`\n");
    write("lib/deeppart.kvs", "z4 c d\n");
    std::string sampling = write("smp.kvs", "{ wav \"smp.wav\" 60 0 127 } z4 c\n");
    std::string deep = write("deep.kvs", "{ wav \"deep.wav\" 60 0 127 } z4 c\n");
    std::string dflt = write("dflt.kvs", "{ wav \"output.wav\" 60 0 127 } z4 c\n");
    std::string created = write("created.kvs", "z4 c { wav \"new.wav\" 60 0 127 } z4 c\n");
    // A second name for the same file: no comparison of path text could see that conflict.
    ASSERT_EQ(link(plain.c_str(), (dir + "/hard.kvs").c_str()), 0);

    struct Case {
        const char *name;
        std::vector<std::string> args;
        // The output is named as the user typed it and the input as it was found: "lib/deep.wav"
        // is set against the full path through the library directory.
        std::string message;
        std::string input; /* the file that must stay as it was */
    } cases[] = {
        {"the script", {"-o", "./plain.kvs", "-d", "wav", "plain.kvs"}, "kvor: the output './plain.kvs' is the same file as the script 'plain.kvs'\n", "plain.kvs"},
        {"a hard link of the script", {"-o", "hard.kvs", "-d", "wav", "plain.kvs"}, "kvor: the output 'hard.kvs' is the same file as the script 'plain.kvs'\n", "plain.kvs"},
        {"an inserted file", {"-o", "part.kvs", "-d", "wav", "ins.kvs"}, "kvor: the output 'part.kvs' is the same file as the input 'part.kvs'\n", "part.kvs"},
        {"an inserted file found in a library directory", {"-L", dir + "/lib", "-o", "lib/deeppart.kvs", "-d", "wav", "insdeep.kvs"}, "kvor: the output 'lib/deeppart.kvs' is the same file as the input '" + dir + "/lib/deeppart.kvs'\n", "lib/deeppart.kvs"},
        {"a sample", {"-o", "smp.wav", "-d", "wav", "smp.kvs"}, "kvor: the output 'smp.wav' is the same file as the sample 'smp.wav'\n", "smp.wav"},
        {"a sample in a library directory", {"-L", dir + "/lib", "-o", "lib/deep.wav", "-d", "wav", "deep.kvs"}, "kvor: the output 'lib/deep.wav' is the same file as the sample '" + dir + "/lib/deep.wav'\n", "lib/deep.wav"},
        {"a sample that is the default output file", {"-d", "wav", "dflt.kvs"}, "kvor: the output 'output.wav' is the same file as the sample 'output.wav'\n", "output.wav"},
        {"the CUE sheet over the output", {"-o", "c.wav", "-C", "./c.wav", "-d", "wav", "plain.kvs"}, "kvor: the CUE sheet './c.wav' is the same file as the output 'c.wav'\n", "plain.kvs"},
        {"the CUE sheet over the script", {"-o", "d.wav", "-C", "plain.kvs", "-d", "wav", "plain.kvs"}, "kvor: the CUE sheet 'plain.kvs' is the same file as the script 'plain.kvs'\n", "plain.kvs"},
        {"a MIDI file over the script", {"-M", "-o", "./ins.mid", "ins.mid"}, "kvor: the MIDI file './ins.mid' is the same file as the script 'ins.mid'\n", "ins.mid"},
    };
    write("ins.mid", "z4 c\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.input;
        // Read anew for each case, so a change made by one run is not taken as the starting state
        // of the next.
        bytes_t before = read_file(path);
        run_result r = run_kvor(c.args, dir, env);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        // Opening a file for writing usually empties it first, so the refusal has to come before
        // the open; a refusal after it would leave the input at zero bytes.
        EXPECT_EQ(read_file(path), before);
        // These are the -o names of the two CUE cases. The conflict there concerns the sheet, yet
        // the sound file must not be started either.
        EXPECT_FALSE(file_exists(dir + "/c.wav"));
        EXPECT_FALSE(file_exists(dir + "/d.wav"));
    }

    /* a sample named as the output that the render would create: the
       samples load before the output is opened, so it is a sample that
       does not exist, and nothing is written */
    run_result r = run_kvor({"-o", "new.wav", "-d", "wav", "created.kvs"}, dir, env);
    EXPECT_EQ(r.status, KVOR_EXIT_LOAD) << r.err;
    // Column 8 is the 'w' of wav in "z4 c { wav", so the message points at the sample's own place
    // in the script and not at its beginning.
    EXPECT_NE(r.err.find("created.kvs:1:8: can't find 'new.wav' in the library path\n"), std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(dir + "/new.wav"));

    /* runs that write no file have no output to refuse */
    write("bank.sf2", "not a bank");
    // The same conflicting names, in modes that do not write to the -o file. What counts is that
    // no conflict is reported and that the script keeps its bytes. The preset listing ends with 5
    // for a reason of its own: bank.sf2 holds no bank.
    struct Quiet {
        const char *name;
        std::vector<std::string> args;
        // -1 leaves the status open, since whether a sound card can be opened depends on the
        // machine.
        int status;
    } quiet[] = {
        {"a trace run", {"-T", "-D", "0", "-o", "./plain.kvs", "plain.kvs"}, 0},
        {"the interactive mode", {"-I", "-o", "./plain.kvs", "plain.kvs"}, 0},
        {"a preset listing", {"--presets", "-o", "./bank.sf2", "bank.sf2"}, 5},
        {"the sound card", {"-d", "alsa", "-o", "./plain.kvs", "-D", "0", "plain.kvs"}, -1},
    };
    for (const Quiet &q : quiet) {
        SCOPED_TRACE(q.name);
        bytes_t script_before = read_file(dir + "/plain.kvs");
        run_result r = run_kvor(q.args, dir, env);
        if (q.status >= 0) {
            EXPECT_EQ(r.status, q.status) << r.out;
        }
        EXPECT_EQ(r.err.find("is the same file as"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir + "/plain.kvs"), script_before);
    }

    /* other names are no conflict, nor is a file of the sample's name in a
       library directory when the sample is found before it */
    run_result ok = run_kvor({"-o", "other.wav", "-C", "other.cue", "-d", "wav", "smp.kvs"}, dir, env);
    EXPECT_EQ(ok.status, 0) << ok.out;
    // Now the name exists twice. The copy in the working directory is found before the one in lib,
    // so lib/smp.wav is not an input and may be written over.
    write_file(dir + "/lib/smp.wav", tone);
    run_result before = run_kvor({"-L", dir + "/lib", "-o", "lib/smp.wav", "-d", "wav", "smp.kvs"}, dir, env);
    EXPECT_EQ(before.status, 0) << before.out;
    EXPECT_EQ(read_file(dir + "/smp.wav"), tone) << "the sample read is untouched";
}

// The other side of UnusableValuesAreRefused: 1000 and 768000 are taken where 999 and 768001 are
// not. The runs use -T, so no file or device is opened, and the NOTE--- line shows that the script
// was reached and compiled.
TEST_F(MainTest, ValuesAtTheBoundsAreTaken)
{
    std::string script = write("s.kvs", "z4 c\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"the highest rate", {"-r", "768000"}},
        {"the lowest rate", {"-r", "1000"}},
        {"no interpolation", {"-i", "0"}},
        {"Lagrange", {"-i", "3"}},
        {"the 7-point sinc", {"-i", "5"}},
        {"commands refused", {"--no-commands"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-T", "-D", "0", script});
        run_result r = run_kvor(args, dir, env);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("NOTE---"), std::string::npos);
    }
}

// Calls kvor_main inside the test process, because the setting could not be seen in a separate
// program.
TEST_F(MainTest, NoCommandsSetsTheRefusal)
{
    std::string script = write("s.kvs", "z4 c\n");
    std::vector<std::string> words = {"kvor", "--no-commands", "-T", "-D", "0", script};
    // The pointers lead into the strings of words, so that vector must not change while argv is in
    // use. data() gives writable text, as the arguments of a main function are.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    // argv ends with a null pointer that the count does not include.
    argv.push_back(nullptr);

    reset_all();
    // Cleared first, so that the 1 found afterwards can only come from the option.
    settings.refuse_commands = 0;
    capture_start();
    int r = kvor_main((int)words.size(), argv.data());
    capture_stop();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(settings.refuse_commands, 1);
    // The settings are shared by the tests of this process; left at 1, the refusal would reach the
    // ones that run later.
    settings.refuse_commands = 0;
    reset_all();
}

// An ordinary file stands in for the device. The run opens it, ends with 0 and leaves its text
// alone. A path in a directory that does not exist cannot be opened and gives status 2.
TEST_F(MainTest, MidiMode)
{
    std::string script = write("m.kvs", "{ midi_channel 1 } z4 c d e\n");
    std::string dev = write("midi.dev", "untouched");
    run_result ok = run_kvor({"-M", "-o", dev, script}, dir, env);
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(read_text_file(dev), "untouched");

    run_result nodev = run_kvor({"-M", "-o", dir + "/no/such/dev", script}, dir, env);
    EXPECT_EQ(nodev.status, 2);
    EXPECT_EQ(nodev.err, "Error: can't open MIDI device\n");
    EXPECT_EQ(nodev.out, "");
    EXPECT_FALSE(file_exists(dir + "/no/such/dev"));

    std::string bad = write("bad.kvs", "c4 )\n");
    run_result comp = run_kvor({"-M", "-o", dir + "/no/such/dev", bad}, dir, env);
    // Both the script and the device are bad here. Status 3 instead of 2 shows which of them is
    // met first.
    EXPECT_EQ(comp.status, 3) << "compiled before the device is opened";
    EXPECT_EQ(comp.err.find("Error: can't open MIDI device"), std::string::npos);
}

TEST_F(MainTest, LastVolumeOptionWins)
{
    /* a constant half-scale sample played at volume 1.0: the output is
       0.5 x the master volume, and the last -v counts */
    std::vector<int> frames(44100, 16384);
    write_file(dir + "/half.wav", make_wav_bytes(1, 44100, 16, frames));
    // The sample's level and the score's volume are fixed, so the master volume is the only
    // unknown in the result.
    std::string script = write("v.kvs", "{ wav 'half.wav' 60 0 127 } v 1.0 z2 c\n");
    std::string out = dir + "/v.wav";
    run_result r = run_kvor({"-v", "1.5", "-v", "0.25", "-d", "wav", "-o", out, script}, dir, env);
    ASSERT_EQ(r.status, 0) << r.out;
    bytes_t wav = read_file(out);
    // A frame is two channels of 16 bits, 4 bytes, after a header of 44. The check makes sure that
    // frame 1000 is inside the file before it is indexed.
    ASSERT_GT(wav.size(), 44u + 4 * 2000);
    size_t at = 44 + 4 * 1000; /* frame 1000, left channel */
    // WAV samples are stored low byte first; the cast brings back the sign.
    int16_t v = (int16_t)(wav[at] | (wav[at + 1] << 8));
    // 0.5 * 0.25 * 32767 is 4095.875, so rounding would give 4096. Had the first -v counted, the
    // value would be 24575.
    EXPECT_EQ(v, 4095); /* 0.5 * 0.25 * 32767 truncated */
}

// Driver names are case-sensitive: "WAV" is not "wav". The run ends with status 2, yet the report
// is still printed, with zeros, because nothing was played.
TEST_F(MainTest, UnknownDriverCannotBeOpened)
{
    std::string script = write("s.kvs", "z4 c\n");
    run_result r = run_kvor({"-d", "WAV", "-o", dir + "/x.wav", script}, dir, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Error: can't init driver\n"), std::string::npos);
    EXPECT_EQ(r.out, "clipped: 0 optimal volume: 0.000000\n") << "the report alone on the output";
    EXPECT_FALSE(file_exists(dir + "/x.wav"));
}

/* The options as getopt takes them: anywhere around the one script, with
   values attached or following, flags together, "--" ending the options. */
TEST_F(MainTest, OptionsAroundTheScript)
{
    std::vector<int> frames(4410, 8000);
    mkdir((dir + "/lib").c_str(), 0700);
    // The sample lies only in lib, so a render succeeds only when -L was understood, wherever it
    // stood on the command line.
    write_file(dir + "/lib/tone.wav", make_wav_bytes(1, 44100, 16, frames));
    write("song.kvs", "{ wav 'tone.wav' 60 0 127 } z4 c d\n");
    write("-dash.kvs", "{ wav 'tone.wav' 60 0 127 } z4 c\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int rate;        /* of the file written */
        // Null for the trace case, which writes no file and is judged by its output; its rate is
        // not used.
        const char *out; /* the file */
    } cases[] = {
        {"options after the script", {"song.kvs", "-L", "lib", "-d", "wav", "-o", "a.wav"}, 44100, "a.wav"},
        {"options on both sides", {"-d", "wav", "song.kvs", "-r", "22050", "-o", "b.wav", "-L", "lib"}, 22050, "b.wav"},
        {"attached values", {"-dwav", "-r22.05k", "-ob.wav", "-Llib", "song.kvs"}, 22050, "b.wav"},
        {"flags together with a value last", {"-Llib", "-TD0", "song.kvs"}, 0, nullptr},
        {"\"--\" before a script that begins with '-'", {"-d", "wav", "-L", "lib", "-o", "c.wav", "--", "-dash.kvs"}, 44100, "c.wav"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases write b.wav, so the second must not find the file of the first.
        if (c.out != nullptr)
            unlink((dir + "/" + c.out).c_str());
        run_result r = run_kvor(c.args, dir, env);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.out == nullptr) {
            EXPECT_NE(r.out.find("NOTE---"), std::string::npos) << "the trace of -T";
            // In "-TD0" the flag -T is followed by -D with the attached value 0, so the trace is
            // there and the report is not.
            EXPECT_EQ(r.out.find("clipped:"), std::string::npos) << "-D 0 of the same word";
            continue;
        }
        wav_file w = read_wav(dir + "/" + c.out);
        EXPECT_TRUE(w.complete);
        // The rate is taken from the file that was written, which shows that the option reached
        // the render and not just the settings.
        EXPECT_EQ(w.rate, c.rate);
        EXPECT_EQ(r.out.rfind("clipped: ", 0), 0u) << r.out;
    }
}

/* Rates as sox takes them, in hertz or kilohertz. */
TEST_F(MainTest, RatesInHertzAndKilohertz)
{
    // A short score, since only the rate in the header is checked and the highest rate makes
    // 768000 frames a second.
    std::string script = write("s.kvs", "r16\n");
    // With a k the value is multiplied by 1000 and must come out as whole hertz: 22.05k is 22050.
    // "96000.0" is whole in spite of its point, whereas "44.1" without the k is refused elsewhere.
    // Leading zeros do not mean octal: "007k" is 7000.
    struct Case {
        const char *value;
        int rate;
    } cases[] = {
        {"44100", 44100},
        {"44.1k", 44100},
        {"48k", 48000},
        {"22.05k", 22050},
        {"8K", 8000},
        {"11.025k", 11025},
        {"1k", 1000},
        {"1000", 1000},
        {"768k", 768000},
        {"96000.0", 96000},
        {"44.100k", 44100},
        {"007k", 7000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::string out = dir + "/r.wav";
        unlink(out.c_str());
        run_result r = run_kvor({"-D", "0", "-d", "wav", "-o", out, "-r", c.value, script}, dir, env);
        EXPECT_EQ(r.status, 0) << r.err;
        wav_file w = read_wav(out);
        EXPECT_TRUE(w.complete);
        EXPECT_EQ(w.rate, c.rate);
    }
}

/* -L takes a plain directory name as one in the current directory; a
   directory that is not there is named in a warning and the run goes on. */
TEST_F(MainTest, LibraryDirectories)
{
    std::vector<int> frames(4410, 8000);
    mkdir((dir + "/samples").c_str(), 0700);
    write_file(dir + "/samples/tone.wav", make_wav_bytes(1, 44100, 16, frames));
    write("plain", "not a directory");
    // The sample is in samples and not beside the script, so each successful case proves that the
    // directory was searched.
    std::string script = write("s.kvs", "{ wav 'tone.wav' 60 0 127 } z4 c\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"a plain directory name", {"-L", "samples"}, 0, ""},
        {"a path", {"-L", dir + "/samples"}, 0, ""},
        {"a directory that does not exist", {"-L", "nodir", "-L", "samples"}, 0, "kvor: warning: the library directory './nodir' (-L) does not exist\n"},
        {"a file", {"-L", "plain", "-L", "samples"}, 0, "kvor: warning: the library directory './plain' (-L) is not a directory\n"},
        {"the warning silenced", {"-D", "0", "-L", "nodir", "-L", "samples"}, 0, ""},
        {"the sample not found without it", {}, 5, "s.kvs:1:3: can't find 'tone.wav' in the library path\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-d", "wav", "-o", dir + "/out.wav", script});
        run_result r = run_kvor(args, dir, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        // After a success the error stream must hold the warning and nothing more. For the failure
        // only a part is compared, because the full path of the script stands in front of it.
        if (c.status == 0) {
            EXPECT_EQ(r.err, c.err);
        }
        else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

/* What a user pipes on is all that the output holds: the messages of a
   render go to the error stream, so `kvor ... 2>/dev/null` leaves the
   report alone. */
TEST_F(MainTest, TheOutputHoldsOnlyWhatIsPipedOn)
{
    // The tone is loaded from the working directory, and the script then provokes several messages
    // in a run that still succeeds.
    std::vector<int> frames(4410, 8000);
    write_file(dir + "/tone.wav", make_wav_bytes(1, 44100, 16, frames));
    /* a warning, a channel the instrument lacks, a note no layer covers */
    std::string script = write("s.kvs", "{ wav 'tone.wav' 60 60 60 } c d \\ { channel 20 1 } z4 c\n");
    run_result r = run_kvor({"-D", "1", "-d", "wav", "-o", dir + "/out.wav", script}, dir, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(' ')), "clipped:") << r.out;
    // One newline, together with the first word checked above, means that the report is the only
    // line on the output.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_NE(r.err.find("warning:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Ignoring channel 20"), std::string::npos) << r.err;
    // "[00:" is how the progress line begins. The error stream of this run is not a terminal, so
    // nothing may be redrawn on it.
    EXPECT_EQ(r.err.find("[00:"), std::string::npos) << "no progress off a terminal: " << r.err;
}

/* On a terminal the render shows its progress on the error stream: the
   time played of the song's length and a bar, redrawn in place and wiped
   at the end, so that the report begins a clean line. */
TEST_F(MainTest, ProgressOnATerminal)
{
    std::string script = write("s.kvs", "r1 r1 r2\n"); /* five seconds */
    // Runs the program with its error stream on a terminal; the report is still collected
    // separately as the output.
    run_result r = run_kvor_tty({"-d", "wav", "-o", dir + "/out.wav", script}, dir, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "clipped: 0 optimal volume: 0.000000\n");
    // Every drawing starts with a carriage return and ends with the code that erases the rest of
    // the line, so a shorter text leaves nothing of a longer one behind.
    const std::string first = "\r[00:00 / 00:05] [------------------------]\033[K";
    // The bar has 24 places: after 4 of 5 seconds 24 * 4 / 5 = 19.2, cut to 19 marks, with 5
    // places left over.
    const std::string last = "\r[00:04 / 00:05] [###################-----]\033[K";
    EXPECT_EQ(r.err.rfind(first, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(last), std::string::npos) << r.err;
    const std::string cleared = "\r\033[K";
    // Keeps the subtraction below from wrapping when the error stream is shorter than the wiping
    // code.
    ASSERT_GE(r.err.size(), cleared.size());
    EXPECT_EQ(r.err.substr(r.err.size() - cleared.size()), cleared) << "the line is wiped";

    /* nothing at -D 0, nor for a trace */
    run_result q = run_kvor_tty({"-D", "0", "-d", "wav", "-o", dir + "/out.wav", script}, dir, env);
    // The terminal is the same as before, so the empty error stream is the work of -D 0 alone.
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.err, "");
}

} // namespace
