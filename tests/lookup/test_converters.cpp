/*
 * Kvorane tests - external converters: the cache names and directory, the
 * command templates (each path one literal shell word), which rules run,
 * the cache across calls, and real flac, mp3 and ogg conversions.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "fixtures.h"
#include "base/base.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "engine/engine.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *const DEFAULT_RULES[3][3] = {
    {".flac", ".wav", "flac -d -s -o '%s' '%s'"},
    {".mp3", ".wav", "mpg321 -q -w '%s' '%s'"},
    {".*", ".wav", "ffmpeg '%s' -i '%s'"},
};

void add_default_rules()
{
    for (const auto &r : DEFAULT_RULES)
        transconv_add(r[0], r[1], r[2]);
}

/* Splits a file of NUL-terminated words. */
std::vector<std::string> nul_words(const std::string &path)
{
    std::vector<std::string> words;
    std::string text = read_text_file(path), w;
    for (char c : text) {
        if (c == '\0') {
            words.push_back(w);
            w.clear();
        }
        else {
            w += c;
        }
    }
    return words;
}

/* The command text of the first "Executing: " or "Converting: " line. */
std::string echoed_command(const std::string &out, const std::string &prefix)
{
    size_t at = out.find(prefix);
    if (at == std::string::npos)
        return "";
    at += prefix.size();
    /* the command may hold newlines of its own: it ends at the last line end */
    size_t end = out.rfind('\n');
    return end == std::string::npos || end < at ? out.substr(at) : out.substr(at, end - at);
}

/* Runs cmd with the given shell, without any further quoting. */
int run_with_shell(const char *shell, const std::string &cmd)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl(shell, shell, "-c", cmd.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* A WAV whose data chunk declares more than the file holds: what a writer
   killed half-way leaves (four samples declared, two there). */
wav_opts cut_short()
{
    wav_opts o;
    o.truncate_at = 48;
    return o;
}

struct Transconv : testing::Test {
    std::string tmp;       /* the TEMP of this test */
    std::string cache_dir; /* tmp/kvor-<uid> */
    std::string saved_cwd;
    int saved_verbose = 1;

    void SetUp() override
    {
        transconv_reset();
        saved_verbose = settings.verbose;
        tmp = make_temp_dir();
        setenv("TEMP", tmp.c_str(), 1);
        cache_dir = tmp + "/kvor-" + std::to_string(getuid());
        char buf[4096];
        saved_cwd = getcwd(buf, sizeof(buf)) ? buf : "/";
    }
    void TearDown() override
    {
        if (chdir(saved_cwd.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << saved_cwd;
        settings.verbose = saved_verbose;
        unsetenv("TEMP");
        transconv_reset();
    }
    /* Where the first conversion of this test writes before the rename. */
    std::string first_temp_name(const std::string &cache) const
    {
        return cache + ".part-" + std::to_string(getpid()) + "-1.wav";
    }
};

TEST_F(Transconv, DigestNamesTheCacheFile)
{
    /* SHA-1 of "abc.wav": the source name then the extension */
    EXPECT_STREQ(transconv_sha_file("abc", ".wav"), "b1d5d33f1ccadf746fa49424132bb4bbde9f7814");
    EXPECT_STREQ(transconv_sha_file("ab", "c.wav"), "b1d5d33f1ccadf746fa49424132bb4bbde9f7814");
    EXPECT_STREQ(transconv_sha_file("", ""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    const char *u = transconv_unique_file("abc", ".wav", "kvor");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(std::string(u), cache_dir + "/b1d5d33f1ccadf746fa49424132bb4bbde9f7814.wav");
    struct stat st;
    ASSERT_EQ(lstat(cache_dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Transconv, CacheDirectoryIsPrivateWhateverTheUmask)
{
    mode_t old = umask(0);
    const char *u = transconv_unique_file("abc", ".wav", "kvor");
    umask(old);
    ASSERT_NE(u, nullptr);
    struct stat st;
    ASSERT_EQ(lstat(cache_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Transconv, TempThenTmpThenSlashTmp)
{
    std::string t1 = make_temp_dir(), t2 = make_temp_dir();
    std::string uid = std::to_string(getuid());
    /* a name of our own under /tmp, so that no real cache is touched */
    std::string own = "kvortest" + std::to_string(getpid());
    struct Case {
        const char *name;
        const char *temp;
        const char *tmpv;
        std::string expected_dir;
    } cases[] = {
        {"TEMP wins", t1.c_str(), t2.c_str(), t1 + "/" + own + "-" + uid},
        {"TMP when TEMP is unset", nullptr, t2.c_str(), t2 + "/" + own + "-" + uid},
        {"/tmp when both are unset", nullptr, nullptr, "/tmp/" + own + "-" + uid},
        /* an empty value would put the cache at the root: it counts as unset */
        {"an empty TEMP counts as unset", "", t2.c_str(), t2 + "/" + own + "-" + uid},
        {"an empty TMP counts as unset", nullptr, "", "/tmp/" + own + "-" + uid},
        {"both empty", "", "", "/tmp/" + own + "-" + uid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.temp)
            setenv("TEMP", c.temp, 1);
        else
            unsetenv("TEMP");
        if (c.tmpv)
            setenv("TMP", c.tmpv, 1);
        else
            unsetenv("TMP");
        const char *u = transconv_unique_file("x.mp3", ".wav", own.c_str());
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(std::string(u), c.expected_dir + "/" + transconv_sha_file("x.mp3", ".wav") + ".wav");
        EXPECT_TRUE(file_exists(c.expected_dir));
    }
    rmdir(("/tmp/" + own + "-" + uid).c_str());
    unsetenv("TMP");
}

/* A cache directory that is not a private directory of this user is
   refused: nothing is converted or run, the caller gets null and the user
   a message. */
TEST_F(Transconv, ForeignOrUnsafeCacheDirectoryIsRefused)
{
    std::string elsewhere = make_temp_dir(); /* mode 0700, ours */
    struct Case {
        const char *name;
        int kind; /* 0 mode 0777, 1 mode 0750, 2 plain file, 3 symlink to a private dir,
                       4 dangling symlink, 5 owned by another user, 6 missing TEMP */
    } cases[] = {
        {"directory open to everyone", 0},
        {"directory open to the group", 1},
        {"a file in place of the directory", 2},
        {"a symlink to a private directory", 3},
        {"a dangling symlink", 4},
        {"another user's directory", 5},
        {"TEMP does not exist", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string t = make_temp_dir();
        std::string d = t + "/kvor-" + std::to_string(getuid());
        switch (c.kind) {
        case 0:
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
            ASSERT_EQ(chmod(d.c_str(), 0777), 0);
            break;
        case 1:
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
            ASSERT_EQ(chmod(d.c_str(), 0750), 0);
            break;
        case 2:
            ASSERT_TRUE(write_file(d, std::string("not a directory")));
            break;
        case 3:
            ASSERT_EQ(symlink(elsewhere.c_str(), d.c_str()), 0);
            break;
        case 4:
            ASSERT_EQ(symlink((t + "/nowhere").c_str(), d.c_str()), 0);
            break;
        case 5:
            if (getuid() != 0)
                continue; /* only root can give a directory away */
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
            ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
            break;
        case 6:
            t += "/missing";
            d = t + "/kvor-" + std::to_string(getuid());
            break;
        }
        setenv("TEMP", t.c_str(), 1);
        transconv_reset();
        std::string marker = t + "/ran";
        transconv_add(".*", ".wav", ("touch '" + marker + "'; : %s %s").c_str());

        capture_err_start();
        const char *u = transconv_unique_file("x.mp3", ".wav", "kvor");
        const char *r = transconv("x.mp3", ".wav", "kvor");
        const char *p = transconv_pipe(("touch '" + marker + "' %s").c_str(), ".wav", "kvor");
        std::string out = capture_err_stop();

        EXPECT_EQ(u, nullptr);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(p, nullptr);
        EXPECT_FALSE(file_exists(marker));
        EXPECT_NE(out.find("Error:"), std::string::npos) << out;
        EXPECT_NE(out.find(d), std::string::npos) << out;
        EXPECT_TRUE(dir_entries(elsewhere).empty());
    }
}

/* How templates are filled: %s in order, %% to %, a %s beyond the paths
   and any other percent sequence kept, and every path one quoted word. */
TEST_F(Transconv, CommandTemplateSubstitution)
{
    settings.verbose = 2;
    const std::string src = "/in/it's.mp3";
    struct Case {
        const char *name;
        const char *tmpl;
        const char *expected; /* @T is the file to write */
    } cases[] = {
        {"single-quoted templates", "conv -o '%s' '%s'", "conv -o '@T' '/in/it'\\''s.mp3'"},
        {"bare %s get quotes of their own", "conv %s %s", "conv '@T' '/in/it'\\''s.mp3'"},
        {"double-quoted %s are closed around the word", "conv \"%s\" \"%s\"",
         "conv \"\"'@T'\"\" \"\"'/in/it'\\''s.mp3'\"\""},
        {"doubled percent gives one", "conv 100%% %s %s", "conv 100% '@T' '/in/it'\\''s.mp3'"},
        {"%%s is a literal %s", "conv %%s %s %s", "conv %s '@T' '/in/it'\\''s.mp3'"},
        {"other percent sequences kept", "conv %d %x% %s %s", "conv %d %x% '@T' '/in/it'\\''s.mp3'"},
        {"a %s beyond the paths kept", "conv %s %s %s", "conv '@T' '/in/it'\\''s.mp3' %s"},
        {"a missing second %s leaves the source out", "conv %s", "conv '@T'"},
        {"no %s at all", "conv", "conv"},
        {"trailing percent", "conv %s %s %", "conv '@T' '/in/it'\\''s.mp3' %"},
        {"adjacent to template text", "conv x%sy '%s'z", "conv x'@T'y '/in/it'\\''s.mp3'z"},
        {"template quotes followed past escapes", "conv \\' %s \"\\\"\" %s",
         "conv \\' '@T' \"\\\"\" '/in/it'\\''s.mp3'"},
        {"backslash before a bare %s", "conv \\%s %s", "conv '@T' '/in/it'\\''s.mp3'"},
        {"backslash before a %s in double quotes", "conv \"\\%s\" %s",
         "conv \"\\\\\"'@T'\"\" '/in/it'\\''s.mp3'"},
        {"dollar quotes closed around the word", "conv $'%s' %s",
         "conv $'''@T''' '/in/it'\\''s.mp3'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transconv_reset();
        transconv_add(".mp3", ".wav", c.tmpl);
        const char *cache = transconv_unique_file(src.c_str(), ".wav", "kvor");
        ASSERT_NE(cache, nullptr);
        std::string t = first_temp_name(cache);
        std::string expected = c.expected;
        for (size_t at; (at = expected.find("@T")) != std::string::npos;)
            expected.replace(at, 2, t);

        capture_err_start();
        /* the commands fail (no program conv), so nothing is cached */
        transconv(src.c_str(), ".wav", "kvor");
        std::string out = capture_err_stop();
        EXPECT_EQ(out.substr(0, out.find('\n')), "Executing: " + expected);
    }
}

TEST_F(Transconv, PipeCommandSubstitution)
{
    settings.verbose = 2;
    struct Case {
        const char *name;
        const char *cmd;
        const char *expected;
    } cases[] = {
        {"percent d kept", "gen %d > %s", "gen %d > '@T'"},
        {"quoted %s", "gen -o '%s'", "gen -o '@T'"},
        {"doubled percent", "gen 50%% %s", "gen 50% '@T'"},
        {"second %s kept", "gen %s %s", "gen '@T' %s"},
        {"no %s", "gen", "gen"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transconv_reset();
        const char *cache = transconv_unique_file(c.cmd, ".wav", "kvor");
        ASSERT_NE(cache, nullptr);
        std::string expected = c.expected;
        size_t at = expected.find("@T");
        if (at != std::string::npos)
            expected.replace(at, 2, first_temp_name(cache));
        capture_err_start();
        const char *r = transconv_pipe(c.cmd, ".wav", "kvor");
        std::string out = capture_err_stop();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r), std::string(transconv_unique_file(c.cmd, ".wav", "kvor")));
        EXPECT_EQ(out.substr(0, out.find('\n')), "Converting: " + expected);
        EXPECT_FALSE(file_exists(r));
    }
}

/* File names that would run a command if pasted into a template unquoted
   reach the converter as one word, byte for byte, under dash and bash. */
TEST_F(Transconv, HostileNamesReachTheConverterAsOneWord)
{
    settings.verbose = 2;
    std::string work = make_temp_dir();
    ASSERT_EQ(chdir(work.c_str()), 0);
    std::string script = work + "/args.sh", out_file = work + "/args.out";
    ASSERT_TRUE(write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                                       out_file + "'\n"));
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);

    const char *names[] = {
        "it's $(touch marker).mp3",
        "a`touch marker`.mp3",
        "a; touch marker; b.mp3",
        "a' ; touch marker ; '.mp3",
        "two\nlines; touch marker.mp3",
        "dq\" $(touch marker) \".mp3",
        "back\\'slash; touch marker; '.mp3",
        "trailing backslash\\",
        "$HOME and ${PATH} and *.mp3",
        "'",
        "",
    };
    struct Ctx {
        const char *name;
        std::string tmpl;
        std::string before, after; /* what the template puts around the source */
        std::string dash_before;   /* dash reads $'...' as $ and a plain quote */
    } ctxs[] = {
        {"single quotes", script + " '%s' '%s'", "", "", ""},
        {"bare", script + " %s %s", "", "", ""},
        {"double quotes", script + " \"%s\" \"%s\"", "", "", ""},
        {"inside a longer word", script + " %s pre-%s-post", "pre-", "-post", "pre-"},
        {"dollar quotes", script + " %s $'%s'", "", "", "$"},
        {"backslash in double quotes", script + " %s \"\\%s\"", "\\", "", "\\"},
    };
    for (const Ctx &ctx : ctxs)
        for (const char *name : names) {
            SCOPED_TRACE(std::string(ctx.name) + ": [" + name + "]");
            transconv_reset();
            transconv_add(".*", ".wav", ctx.tmpl.c_str());
            unlink(out_file.c_str());
            /* the file need not exist: only the command is looked at */
            std::string src = std::string(name);
            capture_err_start();
            const char *cache = transconv(src.c_str(), ".wav", "kvor");
            std::string out = capture_err_stop();
            if (strchr(name, '.') == nullptr) {
                EXPECT_EQ(cache, nullptr);
                continue;
            }
            ASSERT_NE(cache, nullptr);
            std::string temp = first_temp_name(cache);

            std::vector<std::string> words = nul_words(out_file);
            ASSERT_EQ(words.size(), 2u) << out;
            EXPECT_EQ(words[0], temp);
            EXPECT_EQ(words[1], ctx.dash_before + src + ctx.after);
            EXPECT_FALSE(file_exists(work + "/marker"));

            /* the same command under bash */
            std::string cmd = echoed_command(out, "Executing: ");
            ASSERT_FALSE(cmd.empty());
            unlink(out_file.c_str());
            EXPECT_EQ(run_with_shell("/bin/bash", cmd), 0);
            words = nul_words(out_file);
            ASSERT_EQ(words.size(), 2u);
            EXPECT_EQ(words[1], ctx.before + src + ctx.after);
            EXPECT_FALSE(file_exists(work + "/marker"));
        }
    /* names without a '.' have no extension and are not converted */
    EXPECT_EQ(transconv("'", ".wav", "kvor"), nullptr);
}

/* Which rules run for a file, in registration order, stopping at the first
   that exits 0 having written its file. A converter killed by a signal
   ends the walk and asks for the interrupt. */
TEST_F(Transconv, RuleSelectionAndFallback)
{
    std::string log = tmp + "/log";
    /* each tag's converter writes a WAV of its own */
    for (const char *tag : {"F", "M", "A"})
        ASSERT_TRUE(write_file(tmp + "/" + tag + ".wav", make_wav_bytes(1, 8000, 16, {tag[0], 1, 2})));
    auto logged = [&](const char *tag) { return "echo " + std::string(tag) + " >> '" + log + "'; "; };
    auto fail = [&](const char *tag) { return logged(tag) + "exit 1 # %s %s"; };
    auto fail_partial = [&](const char *tag) { return logged(tag) + "cat '" + tmp + "/" + tag + ".wav' > %s; exit 1"; };
    auto ok = [&](const char *tag) { return logged(tag) + "cat '" + tmp + "/" + tag + ".wav' > %s"; };
    auto ok_nothing = [&](const char *tag) { return logged(tag) + ": %s"; };
    auto killed = [&](const char *tag) { return logged(tag) + "cat '" + tmp + "/" + tag + ".wav' > %s; kill -9 $$"; };
    struct Rule {
        const char *from, *to;
        std::string cmd;
    };
    struct Case {
        const char *name;
        std::vector<Rule> rules;
        const char *file;
        const char *ran;     /* tags in the log, in order */
        const char *content; /* tag whose WAV is cached; null: no cache file */
        bool interrupted;    /* the render is asked to stop */
    } cases[] = {
        {"flac rule first, .* after its failure",
         {{".flac", ".wav", fail_partial("F")}, {".mp3", ".wav", ok("M")}, {".*", ".wav", ok("A")}},
         "/s/x.flac",
         "F\nA\n",
         "A",
         false},
        {"mp3 rule succeeds and stops the walk",
         {{".flac", ".wav", ok("F")}, {".mp3", ".wav", ok("M")}, {".*", ".wav", ok("A")}},
         "/s/x.mp3",
         "M\n",
         "M",
         false},
        {"ogg only reaches .*",
         {{".flac", ".wav", ok("F")}, {".mp3", ".wav", ok("M")}, {".*", ".wav", ok("A")}},
         "/s/x.ogg",
         "A\n",
         "A",
         false},
        {"upper-case WAV is converted",
         {{".flac", ".wav", ok("F")}, {".*", ".wav", ok("A")}},
         "/s/x.WAV",
         "A\n",
         "A",
         false},
        {".* applies whatever its target",
         {{".*", ".aiff", ok("A")}},
         "/s/x.ogg",
         "A\n",
         "A",
         false},
        {"target must match for named rules",
         {{".mp3", ".aiff", ok("M")}, {".*", ".wav", ok("A")}},
         "/s/x.mp3",
         "A\n",
         "A",
         false},
        {"every rule failing leaves no file",
         {{".mp3", ".wav", fail_partial("M")}, {".*", ".wav", fail("A")}},
         "/s/x.mp3",
         "M\nA\n",
         nullptr,
         false},
        {"exit 0 without a file is a failure",
         {{".mp3", ".wav", ok_nothing("M")}, {".*", ".wav", ok("A")}},
         "/s/x.mp3",
         "M\nA\n",
         "A",
         false},
        {"a killed converter leaves no file and ends the walk",
         {{".mp3", ".wav", killed("M")}, {".*", ".wav", ok("A")}},
         "/s/x.mp3",
         "M\n",
         nullptr,
         true},
        {"no rule applies", {{".flac", ".wav", ok("F")}}, "/s/x.mp3", "", nullptr, false},
        {"a dot in a directory makes the rest the extension",
         {{".*", ".wav", ok("A")}},
         "/s.d/x",
         "A\n",
         "A",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transconv_reset();
        unlink(log.c_str());
        for (const Rule &r : c.rules)
            transconv_add(r.from, r.to, r.cmd.c_str());
        const char *r = transconv(c.file, ".wav", "kvor");
        ASSERT_NE(r, nullptr);
        std::string cache = r;
        EXPECT_EQ(cache, std::string(transconv_unique_file(c.file, ".wav", "kvor")));
        EXPECT_EQ(read_text_file(log), c.ran);
        EXPECT_EQ(transconv_interrupted != 0, c.interrupted);
        if (c.content) {
            EXPECT_EQ(read_file(cache), read_file(tmp + "/" + c.content + ".wav"));
        }
        else {
            EXPECT_FALSE(file_exists(cache));
        }
        /* no temporary file stays behind */
        for (const std::string &e : dir_entries(cache_dir))
            EXPECT_EQ(e.find(".part-"), std::string::npos) << e;
        unlink(cache.c_str());
    }
}

TEST_F(Transconv, WavAndExtensionlessNames)
{
    std::string log = tmp + "/log";
    transconv_add(".*", ".wav", ("echo ran >> '" + log + "'; echo x > %s").c_str());
    const char *wav = "/s/drum.wav";
    EXPECT_EQ(transconv(wav, ".wav", "kvor"), wav);
    EXPECT_EQ(transconv("/s/drum", ".wav", "kvor"), nullptr);
    EXPECT_EQ(transconv(nullptr, ".wav", "kvor"), nullptr);
    EXPECT_EQ(transconv_pipe(nullptr, ".wav", "kvor"), nullptr);
    EXPECT_EQ(transconv_unique_file(nullptr, ".wav", "kvor"), nullptr);
    transconv_add(nullptr, ".wav", "echo never > %s");
    EXPECT_FALSE(file_exists(log));
}

TEST_F(Transconv, SecondCallReusesTheCacheAndRunsNothing)
{
    settings.verbose = 2;
    std::string log = tmp + "/log";
    std::string wav = tmp + "/x.wav";
    ASSERT_TRUE(write_file(wav, make_wav_bytes(1, 8000, 8, {128})));
    transconv_add(".*", ".wav", ("echo ran >> '" + log + "'; cat '" + wav + "' > %s").c_str());
    capture_err_start();
    std::string first = transconv("/s/a.ogg", ".wav", "kvor");
    std::string out1 = capture_err_stop();
    capture_err_start();
    std::string second = transconv("/s/a.ogg", ".wav", "kvor");
    std::string out2 = capture_err_stop();
    EXPECT_EQ(first, second);
    EXPECT_NE(out1.find("Executing: "), std::string::npos);
    EXPECT_EQ(out2, "");
    EXPECT_EQ(read_text_file(log), "ran\n");

    /* another path text for the same file is another cache entry */
    capture_err_start();
    std::string third = transconv("/s/./a.ogg", ".wav", "kvor");
    std::string out3 = capture_err_stop();
    EXPECT_NE(third, first);
    EXPECT_EQ(read_text_file(log), "ran\nran\n");
    EXPECT_NE(out3.find("Executing: "), std::string::npos);

    /* at the default verbosity nothing is echoed */
    settings.verbose = 1;
    capture_err_start();
    transconv("/s/b.ogg", ".wav", "kvor");
    EXPECT_EQ(capture_err_stop(), "");
}

/* A '|' command's output is cached only when the command exits 0 having
   written a whole WAV file: the loader removes a cache file that is
   garbage or cut short (a command that died half-way), and a failed
   command or one that wrote nothing leaves none, so the next load runs the
   command again instead of failing on the same junk for ever. */
TEST_F(Transconv, PipeCommandsCacheOnlyAWholeWav)
{
    settings.verbose = 2;
    std::string log = tmp + "/log";
    std::string good = tmp + "/good.wav", cut = tmp + "/cut.wav", unknown = tmp + "/unknown.wav";
    ASSERT_TRUE(write_file(good, make_wav_bytes(1, 8000, 16, {1, 2, 3, 4})));
    ASSERT_TRUE(write_file(cut, make_wav_bytes(1, 8000, 16, {1, 2, 3, 4}, cut_short())));
    /* a writer that could not go back to fill in the length (into a pipe) */
    wav_opts streamed;
    streamed.data_len = 0xFFFFFFFFLL;
    ASSERT_TRUE(write_file(unknown, make_wav_bytes(1, 8000, 16, {1, 2, 3, 4}, streamed)));
    struct Case {
        const char *name;
        std::string writes; /* what the command does with %s */
        const char *cached; /* the file it copied, which is cached; null: nothing cached */
    } cases[] = {
        {"a whole WAV", "cat '" + good + "' > %s", "good"},
        {"a WAV whose length runs to the end", "cat '" + unknown + "' > %s", "unknown"},
        {"a whole WAV and a failing exit", "cat '" + good + "' > %s; exit 3", nullptr},
        {"garbage", "echo garbage > %s", nullptr},
        {"a WAV cut short", "cat '" + cut + "' > %s", nullptr},
        {"an empty file", ": > %s", nullptr},
        {"nothing", ": %s", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log.c_str());
        std::string cmd = "echo ran >> '" + log + "'; " + c.writes;
        std::string cache = cache_dir + "/" + transconv_sha_file(cmd.c_str(), ".wav") + ".wav";
        for (int pass = 1; pass <= 2; pass++) {
            SCOPED_TRACE(pass);
            capture_err_start();
            ss_wave *w = ss_load_wav_file(("|" + cmd).c_str(), 440.0, 20.0, 2000.0, -1, -1, 0, 0);
            std::string out = capture_err_stop();
            EXPECT_EQ(w != nullptr, c.cached != nullptr);
            /* the command runs on the first load, and again only when
               nothing was cached */
            EXPECT_EQ(out.find("Converting: ") != std::string::npos, pass == 1 || !c.cached) << out;
            if (c.cached) {
                EXPECT_EQ(read_file(cache), read_file(tmp + "/" + c.cached + ".wav"));
            }
            else {
                EXPECT_FALSE(file_exists(cache));
            }
            ss_free_wave(w);
        }
        EXPECT_EQ(read_text_file(log), c.cached ? "ran\n" : "ran\nran\n");
        for (const std::string &e : dir_entries(cache_dir))
            EXPECT_EQ(e.find(".part-"), std::string::npos) << e;
    }
}

/* The same for a converter rule: a conversion that is no whole WAV file
   fails the load and leaves no cache file, and the next load converts
   again; the source file itself is never removed. */
TEST_F(Transconv, ConvertedJunkIsNotKept)
{
    std::string log = tmp + "/log";
    std::string src = tmp + "/a.ogg";
    ASSERT_TRUE(write_file(src, "not looked at"));
    transconv_add(".*", ".wav", ("echo ran >> '" + log + "'; echo garbage > %s # %s").c_str());
    std::string cache = std::string(transconv_unique_file(src.c_str(), ".wav", "kvor"));
    for (int pass = 1; pass <= 2; pass++) {
        SCOPED_TRACE(pass);
        ss_wave *w = ss_load_wav_file(src.c_str(), 440.0, 20.0, 2000.0, -1, -1, 0, 0);
        EXPECT_EQ(w, nullptr);
        EXPECT_FALSE(file_exists(cache));
    }
    EXPECT_EQ(read_text_file(log), "ran\nran\n");
    EXPECT_TRUE(file_exists(src));

    /* a WAV file that is itself cut short still loads what it holds */
    std::string cut = tmp + "/cut.wav";
    ASSERT_TRUE(write_file(cut, make_wav_bytes(1, 8000, 16, {1, 2, 3, 4}, cut_short())));
    ss_wave *w = ss_load_wav_file(cut.c_str(), 440.0, 20.0, 2000.0, -1, -1, 0, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->size, 2.0);
    EXPECT_TRUE(file_exists(cut));
    ss_free_wave(w);
}

/* Converters and '|' commands read /dev/null, never the caller's standard
   input: in `while read f; do kvor ... "$f"; done < list` a converter that
   reads its input (ffmpeg does) would eat the names of the list. */
TEST_F(Transconv, CommandsDoNotReadTheCallersInput)
{
    std::string good = tmp + "/good.wav", seen = tmp + "/seen";
    ASSERT_TRUE(write_file(good, make_wav_bytes(1, 8000, 16, {1, 2})));
    std::string eats = "cat > '" + seen + "'; cat '" + good + "' > %s";
    transconv_add(".*", ".wav", (eats + " # %s").c_str());

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string list = "first.kvs\nsecond.kvs\n";
    ASSERT_EQ(write(fds[1], list.data(), list.size()), (ssize_t)list.size());
    close(fds[1]);
    int saved_stdin = dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    close(fds[0]);

    const char *converted = transconv("/s/a.ogg", ".wav", "kvor");
    std::string after_rule = read_text_file(seen);
    const char *piped = transconv_pipe(eats.c_str(), ".wav", "kvor");
    std::string after_pipe = read_text_file(seen);
    char rest[64] = {0};
    ssize_t got = read(STDIN_FILENO, rest, sizeof(rest) - 1);

    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    ASSERT_NE(converted, nullptr);
    ASSERT_NE(piped, nullptr);
    EXPECT_TRUE(file_exists(piped));
    EXPECT_TRUE(file_exists(seen));
    EXPECT_EQ(after_rule, "");
    EXPECT_EQ(after_pipe, "");
    EXPECT_EQ(std::string(rest, got > 0 ? (size_t)got : 0), list);
}

/* A relative name that starts with '-' reaches the command as ./-name, so
   that no converter takes it for an option; the cache key stays the name
   as it was located. The cache path gets the same care (a TEMP of "-t"). */
TEST_F(Transconv, DashNamesAreNotTakenForOptions)
{
    std::string work = make_temp_dir();
    ASSERT_EQ(chdir(work.c_str()), 0);
    std::string good = work + "/good.wav";
    ASSERT_TRUE(write_file(good, make_wav_bytes(1, 8000, 16, {1, 2})));
    std::string script = work + "/args.sh", out_file = work + "/args.out";
    ASSERT_TRUE(write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + out_file +
                                       "'\ncat '" + good + "' > \"$1\"\n"));
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((work + "/-t").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((work + "/sub").c_str(), 0700), 0);

    struct Case {
        const char *name;
        const char *temp; /* TEMP, relative to the working directory */
        const char *source;
        const char *target_prefix; /* what the cache path gets before it */
        const char *source_word;   /* what the converter receives */
    } cases[] = {
        {"a leading dash", "cache", "-x.mp3", "", "./-x.mp3"},
        {"a dash after a directory", "cache", "sub/-x.mp3", "", "sub/-x.mp3"},
        {"an absolute name", "cache", "/s/-x.mp3", "", "/s/-x.mp3"},
        {"a cache under a dash directory", "-t", "x.mp3", "./", "x.mp3"},
    };
    ASSERT_EQ(mkdir((work + "/cache").c_str(), 0700), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transconv_reset();
        setenv("TEMP", c.temp, 1);
        transconv_add(".*", ".wav", (script + " %s %s").c_str());
        unlink(out_file.c_str());
        const char *r = transconv(c.source, ".wav", "kvor");
        ASSERT_NE(r, nullptr);
        std::string cache = r;
        EXPECT_EQ(cache, std::string(c.temp) + "/kvor-" + std::to_string(getuid()) + "/" +
                             transconv_sha_file(c.source, ".wav") + ".wav");
        std::vector<std::string> words = nul_words(out_file);
        ASSERT_EQ(words.size(), 2u);
        EXPECT_EQ(words[0], c.target_prefix + first_temp_name(cache));
        EXPECT_EQ(words[1], c.source_word);
        EXPECT_EQ(read_file(cache), read_file(good));

        /* a '|' command's %s is the cache path: the same care */
        unlink(out_file.c_str());
        std::string cmd = script + " %s # " + c.name; /* not cached by an earlier case */
        const char *p = transconv_pipe(cmd.c_str(), ".wav", "kvor");
        ASSERT_NE(p, nullptr);
        words = nul_words(out_file);
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(words[0].substr(0, strlen(c.target_prefix) + strlen(c.temp)),
                  std::string(c.target_prefix) + c.temp);
        EXPECT_TRUE(file_exists(p));
    }
}

/* A kvor started with SIGCHLD ignored (some daemons hand that on) still
   learns how each converter ended: a failing rule falls through to the
   next, a succeeding one is cached. */
TEST_F(Transconv, ExitStatusesAreSeenWithSigchldIgnored)
{
    std::string good = tmp + "/good.wav";
    ASSERT_TRUE(write_file(good, make_wav_bytes(1, 8000, 16, {1, 2})));
    transconv_add(".ogg", ".wav", "exit 1 # %s %s");
    transconv_add(".*", ".wav", ("cat '" + good + "' > %s # %s").c_str());
    struct sigaction ignore = {}, before;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGCHLD, &ignore, &before);
    const char *r = transconv("/s/a.ogg", ".wav", "kvor");
    struct sigaction during;
    sigaction(SIGCHLD, nullptr, &during);
    sigaction(SIGCHLD, &before, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(read_file(r), read_file(good));
    EXPECT_EQ(during.sa_handler, SIG_IGN); /* the caller's disposition is given back */
}

/* Sets a file's times to `age` seconds ago. */
void make_old(const std::string &path, int age)
{
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= age;
    t[1] = t[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

/* The temporary files that runs killed during a conversion leave in the
   cache are removed by a later run: those of a process that no longer
   runs (or of this very process, which has made none yet), once nothing
   has written to them for a minute. */
TEST_F(Transconv, StaleTemporaryFilesAreRemoved)
{
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    pid_t alive = fork();
    if (alive == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(alive, 0);

    std::string sha = std::string(transconv_sha_file("/s/x.ogg", ".wav"));
    auto temp = [&](pid_t pid) { return sha + ".wav.part-" + std::to_string(pid) + "-1.wav"; };
    struct Case {
        std::string name; /* file name in the cache directory */
        int age;          /* seconds since it was last written */
        bool removed;
    } cases[] = {
        {temp(dead), 3600, true},
        {temp(dead), 5, false},
        {temp(getpid()) + ".x", 3600, true},
        {temp(alive), 3600, false},
        {sha + ".wav", 3600, false},           /* a cached result */
        {"notes.part-abc-1.wav", 3600, false}, /* not one of ours */
    };
    ASSERT_EQ(mkdir(cache_dir.c_str(), 0700), 0);
    for (size_t n = 0; n < sizeof(cases) / sizeof(cases[0]); n++) {
        Case &c = cases[n];
        c.name = std::to_string(n) + c.name; /* distinct names */
        std::string path = cache_dir + "/" + c.name;
        ASSERT_TRUE(write_file(path, "half a conversion"));
        make_old(path, c.age);
    }
    transconv_unique_file("/s/y.ogg", ".wav", "kvor");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!file_exists(cache_dir + "/" + c.name), c.removed);
    }
    kill(alive, SIGKILL);
    waitpid(alive, nullptr, 0);
}

/* With '|' commands refused (scores one does not trust), no command runs,
   not even one whose result is cached: the caller gets null and the user a
   message. The subsystem's reset allows them again. */
TEST_F(Transconv, RefusedCommandsDoNotRun)
{
    std::string log = tmp + "/log", good = tmp + "/good.wav";
    ASSERT_TRUE(write_file(good, make_wav_bytes(1, 8000, 16, {1, 2})));
    std::string cached = "echo ran >> '" + log + "'; cat '" + good + "' > %s";
    std::string fresh = "echo fresh >> '" + log + "'; cat '" + good + "' > %s";
    const char *c = transconv_pipe(cached.c_str(), ".wav", "kvor");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(file_exists(c));

    settings.refuse_commands = 1;
    for (const std::string &cmd : {cached, fresh}) {
        SCOPED_TRACE(cmd);
        capture_err_start();
        const char *r = transconv_pipe(cmd.c_str(), ".wav", "kvor");
        ss_wave *w = ss_load_wav_file(("|" + cmd).c_str(), 440.0, 20.0, 2000.0, -1, -1, 0, 0);
        std::string out = capture_err_stop();
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(w, nullptr);
        EXPECT_NE(out.find("Refused the sample command '" + cmd + "'"), std::string::npos) << out;
    }
    EXPECT_EQ(read_text_file(log), "ran\n");
    settings_reset();
    EXPECT_EQ(settings.refuse_commands, 0);
}

TEST_F(Transconv, CacheNamesThatDoNotFitAreRefused)
{
    /* a TEMP so long that the cache file name passes 2047 characters */
    std::string t = make_temp_dir();
    while (t.size() < 2010) {
        t += "/" + std::string(std::min<size_t>(200, 2010 - t.size()), 't');
        ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
    }
    setenv("TEMP", t.c_str(), 1);
    std::string log = tmp + "/log";
    transconv_add(".*", ".wav", ("echo ran >> '" + log + "'; echo x > %s").c_str());
    capture_err_start();
    const char *u = transconv_unique_file("x.mp3", ".wav", "kvor");
    const char *r = transconv("x.mp3", ".wav", "kvor");
    std::string out = capture_err_stop();
    EXPECT_EQ(u, nullptr);
    EXPECT_EQ(r, nullptr);
    EXPECT_NE(out.find("Error:"), std::string::npos);
    EXPECT_FALSE(file_exists(log));
}

/* ---- Real converters ---------------------------------------------- */

/* Two seconds of a stereo chord with a little noise: 16-bit, 44100 Hz. */
std::vector<int> test_tone(int frames)
{
    std::vector<int> s;
    unsigned r = 12345;
    for (int n = 0; n < frames; n++) {
        r = r * 1103515245u + 12345u;
        double t = n / 44100.0;
        double l = 0.4 * sin(2 * M_PI * 440 * t) + 0.2 * sin(2 * M_PI * 660 * t);
        double rr = 0.4 * sin(2 * M_PI * 330 * t);
        s.push_back((int)lrint(l * 32767) + (int)((r >> 16) % 64) - 32);
        s.push_back((int)lrint(rr * 32767));
    }
    return s;
}

double peak(const wav_file &w)
{
    int m = 0;
    for (int v : w.samples)
        m = std::max(m, std::abs(v));
    return m / 32768.0;
}

struct RealConverters : Transconv {
    std::string work, wav;
    bytes_t original; /* PCM bytes */
    static const int FRAMES = 88200;
    void SetUp() override
    {
        Transconv::SetUp();
        add_default_rules();
        work = make_temp_dir();
        wav = work + "/tone.wav";
        ASSERT_TRUE(write_file(wav, make_wav_bytes(2, 44100, 16, test_tone(FRAMES))));
        wav_file w = read_wav(wav);
        ASSERT_TRUE(w.ok);
        original = w.data;
        ASSERT_EQ(original.size(), (size_t)FRAMES * 4);
    }
    /* Runs a shell command of the test itself (fixed, simple paths). */
    static bool sh(const std::string &cmd)
    {
        return system((cmd + " </dev/null >/dev/null 2>&1").c_str()) == 0;
    }
    /* Checks a lossy conversion: right format, about the right length, sound. */
    void expect_about_the_tone(const char *path, bool loadable = true)
    {
        ASSERT_NE(path, nullptr);
        wav_file w = read_wav(path);
        ASSERT_TRUE(w.ok) << path;
        if (loadable) {
            /* plain PCM, or the extensible header around PCM (mpg321) */
            EXPECT_TRUE(w.format == 1 || w.format == 0xFFFE) << "the converter wrote WAV format tag " << w.format;
            ss_wave *wave = ss_load_wav_file(path, 261.6, 20.0, 20000.0, -1.0, -1.0, 0, 0);
            EXPECT_NE(wave, nullptr) << "the sample loader refuses " << path;
            if (wave)
                ss_free_wave(wave);
        }
        EXPECT_EQ(w.channels, 2);
        EXPECT_EQ(w.rate, 44100);
        EXPECT_EQ(w.bits, 16);
        double frames = w.data.size() / 4.0;
        EXPECT_GT(frames, FRAMES * 0.97);
        EXPECT_LT(frames, FRAMES * 1.1);
        EXPECT_GT(peak(w), 0.3);
    }
};

TEST_F(RealConverters, FlacComesBackBitExact)
{
    std::string flac = work + "/tone.flac";
    ASSERT_TRUE(sh("flac -s -o '" + flac + "' '" + wav + "'"));
    settings.verbose = 2;
    capture_err_start();
    const char *r = transconv(flac.c_str(), ".wav", "kvor");
    std::string out = capture_err_stop();
    ASSERT_NE(r, nullptr);
    std::string cache = r;
    EXPECT_EQ(out.find("Executing: flac -d -s -o '"), 0u) << out;
    wav_file w = read_wav(cache);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 44100);
    EXPECT_EQ(w.bits, 16);
    EXPECT_TRUE(w.data == original);

    /* the second time the cache answers */
    capture_err_start();
    r = transconv(flac.c_str(), ".wav", "kvor");
    EXPECT_EQ(capture_err_stop(), "");
    EXPECT_EQ(std::string(r), cache);
}

TEST_F(RealConverters, UpperCaseWavGoesThroughFfmpegUnchanged)
{
    std::string upper = work + "/tone.WAV";
    ASSERT_EQ(rename(wav.c_str(), upper.c_str()), 0);
    const char *r = transconv(upper.c_str(), ".wav", "kvor");
    ASSERT_NE(r, nullptr);
    EXPECT_NE(std::string(r), upper);
    wav_file w = read_wav(r);
    ASSERT_TRUE(w.ok);
    EXPECT_TRUE(w.data == original);
}

TEST_F(RealConverters, Mp3ThroughMpg321)
{
    std::string mp3 = work + "/tone.mp3";
    if (!sh("ffmpeg -nostdin -loglevel error -i '" + wav + "' -codec:a libmp3lame '" + mp3 + "'"))
        GTEST_SKIP() << "ffmpeg cannot encode mp3 here";
    settings.verbose = 2;
    capture_err_start();
    const char *r = transconv(mp3.c_str(), ".wav", "kvor");
    std::string out = capture_err_stop();
    EXPECT_EQ(out.find("Executing: mpg321 -q -w '"), 0u) << out;
    expect_about_the_tone(r);
}

TEST_F(RealConverters, OggThroughFfmpeg)
{
    std::string ogg = work + "/tone.ogg";
    if (!sh("oggenc -Q -o '" + ogg + "' '" + wav + "'")) {
        ASSERT_TRUE(sh("ffmpeg -nostdin -loglevel error -i '" + wav + "' -codec:a libvorbis '" + ogg + "'"));
    }
    settings.verbose = 2;
    capture_err_start();
    const char *r = transconv(ogg.c_str(), ".wav", "kvor");
    std::string out = capture_err_stop();
    EXPECT_EQ(out.find("Executing: ffmpeg '"), 0u) << out;
    expect_about_the_tone(r);
}

/* A sample whose name would run a command if it were pasted into the
   template unquoted converts like any other, and nothing else runs. */
TEST_F(RealConverters, HostileNamesConvertAndRunNothing)
{
    ASSERT_EQ(chdir(work.c_str()), 0);
    std::string flac = work + "/it's $(touch marker1) `touch marker2`; touch marker3 '.flac";
    std::string mp3 = work + "/it's $(touch marker4).mp3";
    std::string ogg = work + "/\"$(touch marker5)\" ' ; touch marker6 ; '.ogg";
    ASSERT_TRUE(sh("flac -s -o tone.flac tone.wav"));
    ASSERT_EQ(rename((work + "/tone.flac").c_str(), flac.c_str()), 0);
    bool have_mp3 = sh("ffmpeg -nostdin -loglevel error -i tone.wav -codec:a libmp3lame tone.mp3") &&
                    rename((work + "/tone.mp3").c_str(), mp3.c_str()) == 0;
    ASSERT_TRUE(sh("oggenc -Q -o tone.ogg tone.wav") ||
                sh("ffmpeg -nostdin -loglevel error -i tone.wav -codec:a libvorbis tone.ogg"));
    ASSERT_EQ(rename((work + "/tone.ogg").c_str(), ogg.c_str()), 0);

    const char *r = transconv(flac.c_str(), ".wav", "kvor");
    ASSERT_NE(r, nullptr);
    wav_file w = read_wav(r);
    ASSERT_TRUE(w.ok);
    EXPECT_TRUE(w.data == original);
    if (have_mp3) /* whether the loader takes mpg321's output is tested above */
        expect_about_the_tone(transconv(mp3.c_str(), ".wav", "kvor"), false);
    expect_about_the_tone(transconv(ogg.c_str(), ".wav", "kvor"));

    for (int n = 1; n <= 6; n++)
        EXPECT_FALSE(file_exists(work + "/marker" + std::to_string(n))) << n;
    EXPECT_EQ(dir_entries(work).size(), 4u); /* tone.wav and the three samples */
}

TEST_F(RealConverters, BrokenFileLeavesNothingCached)
{
    std::string bad = work + "/noise.mp3";
    std::string junk(3000, '\0');
    for (size_t n = 0; n < junk.size(); n++)
        junk[n] = (char)(n * 37 % 251);
    ASSERT_TRUE(write_file(bad, junk));
    const char *r = transconv(bad.c_str(), ".wav", "kvor");
    ASSERT_NE(r, nullptr);
    /* mpg321 exits 0 without writing, ffmpeg fails: no cache file, nothing
       left over, and a later open of the path fails */
    EXPECT_FALSE(file_exists(r));
    EXPECT_TRUE(dir_entries(cache_dir).empty());
}

/* ---- Samples in other formats, rendered by kvor ------------------ */

struct KvorRender : RealConverters {
    /* Renders a four-note script playing sample `name` to a WAV file; the
       cache lives under this test's TEMP. */
    run_result render(const std::string &name, const std::string &out, bool chatty = false)
    {
        std::string script = work + "/song.kvs";
        EXPECT_TRUE(write_file(script, "{ wav \"" + name + "\" 60 0 127 } c4 d e f\n"));
        std::vector<std::string> args;
        if (chatty)
            args = {"-D", "2"};
        args.insert(args.end(), {"-d", "wav", "-o", out, "song.kvs"});
        return run_kvor(args, work, {"TEMP=" + tmp});
    }
    wav_file rendered(const std::string &out)
    {
        wav_file w = read_wav(out);
        EXPECT_TRUE(w.ok) << out;
        return w;
    }
    /* A lossy sample renders the song as long as the WAV does, with sound. */
    void expect_render_like_the_wav(const std::string &name)
    {
        run_result a = render("tone.wav", work + "/a.wav");
        ASSERT_EQ(a.status, 0) << a.err;
        wav_file wa = rendered(work + "/a.wav");
        std::string out = work + "/" + name + ".out.wav";
        run_result r = render(name, out);
        ASSERT_EQ(r.status, 0) << r.err;
        wav_file w = rendered(out);
        EXPECT_EQ(w.channels, wa.channels);
        EXPECT_EQ(w.rate, wa.rate);
        EXPECT_EQ(w.data.size(), wa.data.size());
        EXPECT_GT(peak(w), 0.25 * peak(wa));
    }
};

/* FLAC samples, 16- and 24-bit, are read directly: the render is the
   render of the WAV file they were made from, and no converter runs (the
   cache stays empty). Until libsndfile read them, flac converted them, and
   the 24-bit conversion was refused. */
TEST_F(KvorRender, FlacRendersExactlyAsTheWavWithoutAConverter)
{
    ASSERT_TRUE(sh("cd '" + work + "' && sox tone.wav -b 24 tone24.wav")) << "sox makes the 24-bit WAV";
    for (const char *name : {"tone", "tone24"}) {
        SCOPED_TRACE(name);
        std::string n = name;
        ASSERT_TRUE(sh("cd '" + work + "' && flac -s -f -o " + n + ".flac " + n + ".wav"));
        run_result a = render(n + ".wav", work + "/a.wav");
        ASSERT_EQ(a.status, 0) << a.out << a.err;
        run_result b = render(n + ".flac", work + "/b.wav", true);
        ASSERT_EQ(b.status, 0) << b.out << b.err;
        EXPECT_EQ((b.out + b.err).find("Executing:"), std::string::npos) << b.out << b.err;
        wav_file wa = rendered(work + "/a.wav"), wb = rendered(work + "/b.wav");
        ASSERT_GT(wa.data.size(), 0u);
        EXPECT_GT(peak(wa), 0.0);
        EXPECT_TRUE(wa.data == wb.data);
        EXPECT_TRUE(dir_entries(cache_dir).empty());
    }
}

/* Lossy samples that libsndfile reads load directly too. */
TEST_F(KvorRender, OggRendersSoundOfTheRightLength)
{
    ASSERT_TRUE(sh("cd '" + work + "' && { oggenc -Q -o tone.ogg tone.wav || "
                                   "ffmpeg -nostdin -loglevel error -i tone.wav -codec:a libvorbis tone.ogg; }"));
    expect_render_like_the_wav("tone.ogg");
    EXPECT_TRUE(dir_entries(cache_dir).empty());
}

TEST_F(KvorRender, Mp3RendersSoundOfTheRightLength)
{
    if (!sh("cd '" + work + "' && ffmpeg -nostdin -loglevel error -i tone.wav -codec:a libmp3lame tone.mp3"))
        GTEST_SKIP() << "ffmpeg cannot encode mp3 here";
    expect_render_like_the_wav("tone.mp3");
    EXPECT_TRUE(dir_entries(cache_dir).empty());
}

/* What libsndfile cannot read (AAC in MP4) still goes to the converters:
   ffmpeg, through the ".*" rule, into the cache. */
TEST_F(KvorRender, WhatLibsndfileCannotReadIsConverted)
{
    if (!sh("cd '" + work + "' && ffmpeg -nostdin -loglevel error -i tone.wav -codec:a aac tone.m4a"))
        GTEST_SKIP() << "ffmpeg cannot encode AAC here";
    expect_render_like_the_wav("tone.m4a");
    run_result r = render("tone.m4a", work + "/m.wav", true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(dir_entries(cache_dir).size(), 1u);
}

/* A '|' command's WAV of 24 bits (flac decoding a 24-bit FLAC) loads and
   renders as the 24-bit WAV itself; it was refused before. */
TEST_F(KvorRender, PipeCommandsWritingA24BitWav)
{
    ASSERT_TRUE(sh("cd '" + work + "' && sox tone.wav -b 24 tone24.wav && flac -s -o tone24.flac tone24.wav"));
    run_result a = render("tone24.wav", work + "/a.wav");
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    run_result p = render("|flac -d -s -c tone24.flac > %s", work + "/p.wav");
    ASSERT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_TRUE(rendered(work + "/p.wav").data == rendered(work + "/a.wav").data);
}

TEST_F(KvorRender, PipeSampleRendersAndIsCached)
{
    ASSERT_TRUE(sh("cd '" + work + "' && flac -s -o tone.flac tone.wav"));
    run_result a = render("tone.wav", work + "/a.wav");
    ASSERT_EQ(a.status, 0) << a.err;
    run_result p = render("|flac -d -s -c tone.flac > %s", work + "/p.wav", true);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.err.find("Converting: flac -d -s -c tone.flac > '"), std::string::npos) << p.err;
    EXPECT_TRUE(rendered(work + "/p.wav").data == rendered(work + "/a.wav").data);
    run_result q = render("|flac -d -s -c tone.flac > %s", work + "/q.wav", true);
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.err.find("Converting:"), std::string::npos) << q.err;
}

TEST_F(KvorRender, HostileSampleNameRendersAndRunsNothing)
{
    std::string name = "it's $(touch marker) `touch marker2`.flac";
    ASSERT_TRUE(sh("cd '" + work + "' && flac -s -o tone.flac tone.wav"));
    ASSERT_EQ(rename((work + "/tone.flac").c_str(), (work + "/" + name).c_str()), 0);
    run_result a = render("tone.wav", work + "/a.wav");
    ASSERT_EQ(a.status, 0) << a.err;
    run_result h = render(name, work + "/h.wav");
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_TRUE(rendered(work + "/h.wav").data == rendered(work + "/a.wav").data);
    EXPECT_FALSE(file_exists(work + "/marker"));
    EXPECT_FALSE(file_exists(work + "/marker2"));
}

TEST_F(KvorRender, UnsafeCacheDirectoryFailsTheLoad)
{
    /* a file for the converters: one that libsndfile does not read */
    ASSERT_TRUE(write_file(work + "/tone.m4a", std::string(600, 'x')));
    ASSERT_EQ(mkdir(cache_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(cache_dir.c_str(), 0777), 0);
    run_result r = render("tone.m4a", work + "/r.wav");
    EXPECT_EQ(r.status, KVOR_EXIT_LOAD) << r.err;
    EXPECT_NE(r.err.find("Error: cache directory " + cache_dir), std::string::npos) << r.err;
    EXPECT_TRUE(dir_entries(cache_dir).empty());
}

/* The reproducer: kvor in a `while read` loop over a list of scripts, each
   with a sample that ffmpeg converts. Were ffmpeg to read the loop's input,
   the names after the first would lose characters and fail. */
TEST_F(KvorRender, ConvertersInAReadLoopLeaveTheListAlone)
{
    /* AAC, which libsndfile does not read: ffmpeg converts it */
    if (!sh("cd '" + work + "' && ffmpeg -nostdin -loglevel error -i tone.wav -codec:a aac tone.m4a"))
        GTEST_SKIP() << "ffmpeg cannot encode AAC here";
    std::string list;
    for (const char *n : {"one", "two", "three"}) {
        /* a sample of its own for every script, so that each converts */
        ASSERT_TRUE(sh("cd '" + work + "' && cp tone.m4a " + n + ".m4a"));
        ASSERT_TRUE(write_file(work + "/" + n + ".kvs", "{ wav \"" + std::string(n) + ".m4a\" 60 0 127 } c4 d\n"));
        list += std::string(n) + ".kvs\n";
    }
    ASSERT_TRUE(write_file(work + "/list", list));
    std::string loop = "cd '" + work + "' && export TEMP='" + tmp + "' && while read f; do '" + kvor_binary() +
                       "' -d wav -o \"$f.wav\" \"$f\" >/dev/null 2>&1 || echo \"failed $f\"; done < list";
    FILE *p = popen(loop.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buf[256];
    while (fgets(buf, sizeof buf, p))
        said += buf;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(said, "");
    for (const char *n : {"one", "two", "three"}) {
        SCOPED_TRACE(n);
        wav_file w = rendered(work + "/" + n + ".kvs.wav");
        EXPECT_GT(w.data.size(), 0u);
    }
}

/* A converter killed by a signal (here a '|' command that kills itself; an
   interrupt from the terminal kills mpg321 so) stops the render as the
   interrupt does: no later rule or note runs, and the run ends quietly.
   The samples load before the output is opened, so none is written. */
TEST_F(KvorRender, ConverterKilledBySignalStopsTheRender)
{
    std::string marker = work + "/later-ran";
    std::string script = work + "/song.kvs";
    /* a second of a sample, then the killed command on another track, then
       a command that must never run */
    ASSERT_TRUE(write_file(script, "{ wav \"tone.wav\" 60 0 127 } c1 d1 e1\n\\\nr2 { wav \"|kill -KILL $$ %s\" 60 0 127 } c4\n"
                                   "\\\nr1 { wav \"|touch '" +
                                       marker + "' %s\" 60 0 127 } c4\n"));
    run_result r = run_kvor({"-d", "wav", "-o", "out.wav", "song.kvs"}, work, {"TEMP=" + tmp});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("clipped:"), std::string::npos) << r.out; /* no report: interrupted */
    EXPECT_FALSE(file_exists(marker));
    EXPECT_FALSE(file_exists(work + "/out.wav"));
}

/* The terminal's interrupt (Ctrl-C, to the whole process group) while a
   conversion runs: the command dies of it, kvor stops the render as the
   interrupt asks, nothing after it runs (neither the rest of the command
   nor a later sample's), and no output is written (the samples load
   before it is opened). */
TEST_F(KvorRender, InterruptDuringAConversionStopsTheRender)
{
    std::string started = work + "/started", later = work + "/later-ran", rest = work + "/rest-ran";
    std::string slow = "|touch '" + started + "'; sleep 20; touch '" + rest + "'; cat tone.wav > %s";
    ASSERT_TRUE(write_file(work + "/song.kvs", "{ wav \"tone.wav\" 60 0 127 } c1 d1 e1\n\\\n"
                                               "r2 { wav \"" +
                                                   slow + "\" 60 0 127 } c4\n"
                                                          "\\\nr1 { wav \"|touch '" +
                                                   later + "' %s\" 60 0 127 } c4\n"));
    std::string bin = kvor_binary();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (chdir(work.c_str()) != 0)
            _exit(126);
        setenv("TEMP", tmp.c_str(), 1);
        execl(bin.c_str(), bin.c_str(), "-d", "wav", "-o", "out.wav", "song.kvs", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    setpgid(pid, pid);
    /* wait (at most 20 s) until the command runs, then interrupt */
    for (int n = 0; n < 2000 && !file_exists(started); n++)
        usleep(10000);
    EXPECT_TRUE(file_exists(started));
    kill(-pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(file_exists(rest));
    EXPECT_FALSE(file_exists(later));
    EXPECT_FALSE(file_exists(work + "/out.wav"));
}

} // namespace
