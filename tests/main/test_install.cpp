/*
 * Tests of what a user gets beside the program: the manual page and the
 * README describe every option of the usage text, and `make install`
 * puts the program, its manual page, the documents and the examples under
 * the prefix given to it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "fixtures.h"

namespace {

/* The options of the usage text: the first word of every line that
   starts with '-', and the other spellings listed after a comma. */
std::set<std::string> usage_options(void)
{
    run_result r = run_kvor({"--help"}, "", {"HOME=/nonexistent"});
    std::set<std::string> opts;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != '-')
            continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w && w[0] == '-') {
            bool more = w.back() == ',';
            if (more)
                w.pop_back();
            opts.insert(w);
            if (!more)
                break;
        }
    }
    return opts;
}

/* An option as the manual page writes it: every '-' escaped. */
std::string roff(const std::string &opt)
{
    std::string s;
    for (char c : opt)
        s += c == '-' ? std::string("\\-") : std::string(1, c);
    return s;
}

/* The words of the manual page's tag lines (the line after each .TP),
   quotes left out: the options that have a paragraph of their own. */
std::set<std::string> man_tags(const std::string &man)
{
    std::set<std::string> tags;
    std::istringstream in(man);
    std::string line;
    bool tag = false;
    while (std::getline(in, line)) {
        if (tag) {
            std::istringstream words(line);
            std::string w;
            words >> w; /* the font macro */
            while (words >> w)
                if (w != "\"" && w != "\",")
                    tags.insert(w);
        }
        tag = line == ".TP";
    }
    return tags;
}

TEST(Docs, ManualPageAndReadmeDescribeEveryOption)
{
    std::set<std::string> opts = usage_options();
    /* a sure sign that the usage text was read at all */
    ASSERT_TRUE(opts.count("-o") && opts.count("--help") && opts.count("--version") && opts.count("-h"))
        << opts.size();

    std::string man = read_text_file(std::string(KVOR_SOURCE_DIR) + "/docs/kvor.1");
    std::string readme = read_text_file(std::string(KVOR_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(readme.empty());
    for (const std::string &o : opts) {
        SCOPED_TRACE(o);
        EXPECT_TRUE(man_tags(man).count(roff(o))) << "docs/kvor.1 has no paragraph for " << o;
        EXPECT_NE(readme.find("`" + o + "`"), std::string::npos) << "README.md does not list " << o;
    }
    for (const char *section : {".SH OPTIONS", ".SH EXIT STATUS", ".SH ENVIRONMENT", ".SH FILES", ".SH EXAMPLES"})
        EXPECT_NE(man.find(section), std::string::npos) << section;
}

TEST(Docs, ManualPageFormatsWithoutWarnings)
{
    if (system("command -v groff >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "groff is not installed";
    std::string log = "/tmp/kvor-groff-" + std::to_string(getpid());
    std::string cmd = "groff -man -Tutf8 -ww -z '" + std::string(KVOR_SOURCE_DIR) + "/docs/kvor.1' >'" + log + "' 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(read_text_file(log), "") << "groff warnings";
    unlink(log.c_str());
}

/* `make install PREFIX=...` after the build was configured with another
   prefix: the one given now counts. The Makefile's commands are read with
   make -n (running them would rebuild the program under the other tests),
   and the build's install rules are run with that prefix. */
TEST(Install, PrefixGivenToMakeInstallCounts)
{
    std::string bin = kvor_binary();
    std::string build = bin.substr(0, bin.rfind('/'));
    std::string top = make_temp_dir();
    std::string prefix = top + "/usr";
    std::string log = top + "/log";
    /* the commands run as a user's own `make install` would: a DESTDIR or
       the flags of a make that runs these tests would move or change them */
    std::string clean_env = "env -u DESTDIR -u MAKEFLAGS -u MFLAGS -u MAKELEVEL ";

    std::string dry = clean_env + "make -n -s -C '" + std::string(KVOR_SOURCE_DIR) + "' install BUILD='" + build +
                      "' PREFIX='" + prefix + "' >'" + log + "' 2>&1";
    ASSERT_EQ(system(dry.c_str()), 0) << read_text_file(log);
    std::string commands = read_text_file(log);
    EXPECT_NE(commands.find("cmake --install " + build + " --prefix " + prefix + "\n"), std::string::npos) << commands;

    std::string install = clean_env + "cmake --install '" + build + "' --prefix '" + prefix + "' >'" + log + "' 2>&1";
    ASSERT_EQ(system(install.c_str()), 0) << read_text_file(log);
    EXPECT_EQ(access((prefix + "/bin/kvor").c_str(), X_OK), 0) << read_text_file(log);
    EXPECT_EQ(read_text_file(prefix + "/share/man/man1/kvor.1"),
              read_text_file(std::string(KVOR_SOURCE_DIR) + "/docs/kvor.1"));

    /* the documents and examples that the manual page points to */
    const std::string src = KVOR_SOURCE_DIR;
    const std::string doc = prefix + "/share/doc/kvor";
    const struct {
        const char *file;
        bool named; /* by the manual page */
    } docs[] = {
        {"README.md", true},
        {"LICENSE", false},
        {"docs/tutorial.md", true},
        {"docs/language.md", true},
        {"docs/instruments.md", true},
    };
    std::string man = read_text_file(prefix + "/share/man/man1/kvor.1");
    for (const auto &d : docs) {
        SCOPED_TRACE(d.file);
        std::string name = std::string(d.file).substr(std::string(d.file).rfind('/') + 1);
        std::string want = read_text_file(src + "/" + d.file);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(read_text_file(doc + "/" + name), want);
        if (d.named) {
            EXPECT_NE(man.find(name), std::string::npos) << "the manual page names " << name;
        }
    }
    int examples = 0;
    for (const std::string &e : dir_entries(src + "/examples")) {
        if (e.size() < 4 || e.substr(e.size() - 4) != ".kvs")
            continue;
        SCOPED_TRACE(e);
        EXPECT_EQ(read_text_file(doc + "/examples/" + e), read_text_file(src + "/examples/" + e));
        examples++;
    }
    EXPECT_GE(examples, 4);

    run_result v = run_kvor({"--version"});
    std::string installed = "'" + prefix + "/bin/kvor' --version >'" + log + "' 2>&1";
    ASSERT_EQ(system(installed.c_str()), 0);
    EXPECT_EQ(read_text_file(log), v.out) << "the installed program is the one built";

    std::string rm = "rm -rf '" + top + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}

} // namespace
