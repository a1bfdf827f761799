/*
 * The renderer seen from the kvor program: the trace dumps of the golden
 * scripts in tests/scripts, and whole runs of small scripts with their exit
 * statuses, output files, CUE sheet, sound card capture and interrupt.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "base/base.h"
#include "song/song.h"

namespace {

const std::string SCRIPTS = std::string(KVOR_SOURCE_DIR) + "/tests/scripts";

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> v;
    std::string w;
    while (in >> w)
        v.push_back(w);
    return v;
}

/* The lines of a text (none for an empty or missing file). */
std::vector<std::string> lines(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> v;
    std::string l;
    while (std::getline(in, l))
        v.push_back(l);
    return v;
}

/* A script directory with a mono tone at the rate of note 69. */
struct song_dir {
    std::string dir = make_temp_dir();
    std::string script(const std::string &name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        write_file(path, text);
        return path;
    }
    song_dir()
    {
        write_temp_file(dir, "tone.wav", make_wav_bytes(1, 44100, 16, std::vector<int>(100, 16384)));
    }
};

const char *TONE_SONG = "{ wav 'tone.wav' 69 0 127 0 99 }\ns 1 v 1 a4\n";


TEST(Scripts, GoldenTraceDumps)
{
    DIR *d = opendir(SCRIPTS.c_str());
    ASSERT_TRUE(d);
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.substr(n.size() - 4) == ".kvs")
            names.push_back(n.substr(0, n.size() - 4));
    }
    closedir(d);
    ASSERT_GE(names.size(), 4u);

    for (const std::string &n : names) {
        SCOPED_TRACE(n);
        std::vector<std::string> args = {"-T"};
        for (const std::string &a : words(read_text_file(SCRIPTS + "/" + n + ".args")))
            args.push_back(a);
        args.push_back(n + ".kvs");
        std::string want = read_text_file(SCRIPTS + "/" + n + ".out");
        ASSERT_FALSE(want.empty()) << "no " << n << ".out";

        run_result r = run_kvor(args, SCRIPTS);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want);

        /* the messages of the run (bar checks, counts) are not part of the
           dump: NAME.err holds the lines the error stream must give, in
           their order, among its warnings */
        size_t at = 0;
        for (const std::string &line : lines(read_text_file(SCRIPTS + "/" + n + ".err"))) {
            size_t found = r.err.find(line + "\n", at);
            EXPECT_NE(found, std::string::npos) << line << "\n"
                                                << r.err;
            if (found != std::string::npos)
                at = found + line.size() + 1;
        }
    }
}

TEST(Scripts, RenderToFile)
{
    song_dir s;
    std::string kvs = s.script("song.kvs", TONE_SONG);
    run_result r = run_kvor({"-d", "wav", "-o", "out.wav", "-v", "1.0", "song.kvs"}, s.dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("clipped: 0 optimal volume: 2.000000\n"), std::string::npos) << r.out;

    bytes_t b = read_file(s.dir + "/out.wav");
    ASSERT_TRUE(read_wav_bytes(b).complete);
    EXPECT_EQ(b.size(), 44u + 4 * (22050 + 2205 + 1));
    /* the tone at half scale, master volume 1.0 */
    EXPECT_EQ(b[44] | (b[45] << 8), 16383);
}

/* The render lasts at least to the written end of the score: the end of
   its last note or rest, on whichever track ends last, at the tempo of the
   time; the trace dump does not change for it. */
TEST(Scripts, TrailingRestsCountToTheWrittenEnd)
{
    struct {
        const char *name;
        const char *score;
        size_t frames;       /* of the render */
        const char *without; /* the score without its rests */
    } cases[] = {
        /* a quarter at 120 (22050 frames) and its 50 ms release */
        {"no rest", "s 1 v 1 a4\n", 22050 + 2205 + 1, "s 1 v 1 a4\n"},
        {"two whole rests", "s 1 v 1 a4 r1 r1\n", 22050 + 2 * 88200 + 1, "s 1 v 1 a4\n"},
        {"a rest shorter than the release", "s 1 v 1 a4 r64\n", 22050 + 2205 + 1, "s 1 v 1 a4\n"},
        {"the second track ends later", "s 1 v 1 a4\n\\\n{ wav 'tone.wav' 69 0 127 0 99 } r1\n", 88200 + 1,
         "s 1 v 1 a4\n\\\n{ wav 'tone.wav' 69 0 127 0 99 }\n"},
        {"a slower tempo for the rest", "s 1 v 1 a4 T 60 r1\n", 22050 + 176400 + 1, "s 1 v 1 a4 T 60\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        song_dir s;
        std::string text = std::string("{ wav 'tone.wav' 69 0 127 0 99 }\n") + c.score;
        s.script("song.kvs", text);
        run_result r = run_kvor({"-d", "wav", "-o", "out.wav", "song.kvs"}, s.dir);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        wav_file w = read_wav(s.dir + "/out.wav");
        ASSERT_TRUE(w.complete);
        EXPECT_EQ(w.frames(), c.frames);
        /* the rests leave the dump as it is without them */
        run_result t = run_kvor({"-T", "song.kvs"}, s.dir);
        EXPECT_EQ(t.status, 0);
        std::string plain = std::string("{ wav 'tone.wav' 69 0 127 0 99 }\n") + c.without;
        s.script("plain.kvs", plain);
        run_result u = run_kvor({"-T", "plain.kvs"}, s.dir);
        EXPECT_EQ(t.out, u.out);
    }
}

TEST(Scripts, ExitStatusesOfFailedRenders)
{
    struct {
        const char *name;
        const char *song;
        std::vector<std::string> args;
        int status;
        const char *said;
        bool file;
    } cases[] = {
        {"a sample that does not load", "{ wav 'missing.wav' 69 }\nc4\n", {"-d", "wav", "-o", "out.wav"}, KVOR_EXIT_LOAD, "song.kvs:1:3: can't find 'missing.wav' in the library path\n", false},
        {"no such driver", TONE_SONG, {"-d", "nosuch", "-o", "out.wav"}, KVOR_EXIT_DRIVER, "Error: can't init driver\n", false},
        {"a sound card that does not open", TONE_SONG, {"-d", "alsa", "-o", "kvor_no_device"}, KVOR_EXIT_DRIVER, "Error: can't init driver\n", false},
        {"a full disk", TONE_SONG, {"-d", "wav", "-o", "/dev/full"}, KVOR_EXIT_WRITE, "Error: can't write output file '/dev/full'\n", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        song_dir s;
        s.script("song.kvs", c.song);
        std::vector<std::string> args = c.args;
        args.push_back("song.kvs");
        run_result r = run_kvor(args, s.dir);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(c.said), std::string::npos) << "a message, not output";
        EXPECT_EQ(file_exists(s.dir + "/out.wav"), c.file);
        if (c.file) {
            EXPECT_TRUE(read_wav(s.dir + "/out.wav").complete);
        }
    }
}

TEST(Scripts, CueSheetOfARender)
{
    song_dir s;
    s.script("song.kvs", "{ song_info 'Ann' 'One' }\n" + std::string(TONE_SONG) +
                             "{ song_info 'Bob' 'Two \"B\"' }\n");
    run_result r = run_kvor({"-d", "wav", "-o", "out.wav", "-C", "out.cue", "song.kvs"}, s.dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_text_file(s.dir + "/out.cue"), "FILE \"out.wav\" WAVE\n"
                                                  "TRACK 01 AUDIO\n  PERFORMER \"Ann\"\n  TITLE \"One\"\n"
                                                  "  INDEX 01 00:00:00\n"
                                                  "TRACK 02 AUDIO\n  PERFORMER \"Bob\"\n  TITLE \"Two 'B'\"\n"
                                                  "  INDEX 01 00:00:00\n");
}

TEST(Scripts, SoundCardPlaysWhatTheFileHolds)
{
    song_dir s;
    s.script("song.kvs", "{ wav 'tone.wav' 69 0 127 0 99 }\n{ echo 0 50ms 0.5 }\ns 1 a4 c'8 e'2\n");
    std::string cap = s.dir + "/cap.raw";
    std::string conf = s.dir + "/asound.conf";
    std::string pcm = "{ type file slave { pcm { type null } } file \"" + cap + "\" format \"raw\" }\n";
    write_file(conf, "pcm.!default " + pcm + "pcm.kvorcap " + pcm);
    std::vector<std::string> env = {"ALSA_CONFIG_PATH=" + conf};

    run_result w = run_kvor({"-d", "wav", "-o", "out.wav", "song.kvs"}, s.dir, env);
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_FALSE(file_exists(cap));

    run_result a = run_kvor({"-d", "alsa", "-o", "kvorcap", "song.kvs"}, s.dir, env);
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    bytes_t file = read_file(s.dir + "/out.wav");
    bytes_t played = read_file(cap);
    ASSERT_GT(file.size(), 44u + 8 * 16384);
    EXPECT_TRUE(played == bytes_t(file.begin() + 44, file.end()));

    /* with the default driver and device the card comes first */
    unlink(cap.c_str());
    run_result d = run_kvor({"song.kvs"}, s.dir, env);
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_TRUE(read_file(cap) == played);
    EXPECT_FALSE(file_exists(s.dir + "/output.wav"));
}

TEST(Scripts, InterruptEndsQuietlyWithACompleteFile)
{
    song_dir s;
    s.script("song.kvs", "{ wav 'tone.wav' 69 0 127 0 99 }\ns 1 a1*2000\n"); /* over an hour */
    std::string out = s.dir + "/out.wav";
    std::string said = s.dir + "/said.txt";

    std::string bin = kvor_binary();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        if (chdir(s.dir.c_str()) != 0)
            _exit(126);
        execl(bin.c_str(), bin.c_str(), "-d", "wav", "-o", "out.wav", "song.kvs", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);

    /* wait until a good part is written; give up after a minute */
    struct stat st;
    for (int n = 0; n < 60000; n++) {
        if (stat(out.c_str(), &st) == 0 && st.st_size > 1000000)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);

    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    bytes_t b = read_file(out);
    EXPECT_TRUE(read_wav_bytes(b).complete);
    EXPECT_GT(b.size(), 1000000u);
    EXPECT_EQ(read_text_file(said).find("clipped:"), std::string::npos);
}

/* The example pieces, rendered as the README says through the General MIDI
   bank they name: no message, no clipped sample, and every track heard (its
   stem's integrated loudness above -45 LUFS: a track whose instrument is
   missing or whose preset plays nothing is silent there). */
TEST(Scripts, ExamplePiecesRenderWithEveryTrackHeard)
{
    std::vector<std::string> banks = package_files("timgm6mb-soundfont", "TimGM6mb.sf2");
    if (banks.empty())
        GTEST_SKIP() << "the TimGM6mb bank is not installed";
    std::string bank_dir = banks[0].substr(0, banks[0].rfind('/'));
    const std::string examples = std::string(KVOR_SOURCE_DIR) + "/examples";
    std::string dir = make_temp_dir();
    int pieces = 0;
    for (const char *name : {"canon.kvs", "demo.kvs", "groove.kvs", "harbour.kvs", "scales.kvs"}) {
        SCOPED_TRACE(name);
        std::string stems = dir + "/" + name + ".stems";
        run_result r = run_kvor({"-L", bank_dir, "-d", "wav", "-o", dir + "/out.wav", "--stems", stems, "--loudness",
                                 examples + "/" + name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("clipped: 0 "), std::string::npos) << r.out;
        int tracks = 0;
        for (const std::string &line : lines(r.out)) {
            const std::string stem = "loudness stem ";
            if (line.compare(0, stem.size(), stem) != 0 || line.find(" mix:") != std::string::npos ||
                line.find(" effects:") != std::string::npos)
                continue;
            SCOPED_TRACE(line);
            size_t at = line.find("integrated ");
            ASSERT_NE(at, std::string::npos);
            EXPECT_GT(std::atof(line.c_str() + at + strlen("integrated ")), -45.0);
            tracks++;
        }
        EXPECT_GT(tracks, 0);
        pieces++;
    }
    EXPECT_EQ(pieces, 5);
}

} // namespace
