/*
 * Kvorane tests - the library search path: '~' expansion, which names
 * become directories, the growing list and the search from its end.
 */
#include <gtest/gtest.h>

#include "base/base.h"
#include "lookup/lookup.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The tests see the list only through this text: entries joined by ';', with no newline at the
// end. An empty list and a list of one empty entry therefore both read as "".
std::string printed_path()
{
    testing::internal::CaptureStdout();
    libpath_print(stdout);
    // The captured text is read from the descriptor, so whatever stdio still holds has to be
    // pushed out first.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

/* Temporary directories of the running test, removed by TearDown. */
std::vector<std::string> made_dirs;

// Gives a fresh directory and registers it for removal. When mkdtemp fails, the test is marked
// failed but goes on with "", and nothing is registered, so TearDown has no false name to delete.
std::string make_dir()
{
    // A writable array, because mkdtemp replaces the six X's in place.
    char tmpl[] = "/tmp/kvor-libpath-XXXXXX";
    const char *d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    if (d)
        made_dirs.push_back(d);
    return d ? d : "";
}

// ASSERT_NE returns from this helper alone, which is why it is void; the calling test carries on
// after a failed open.
void write_file(const std::string &path, const char *text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text, f);
    fclose(f);
}

// Reads from the current position to the end and leaves closing to the caller. The int keeps a
// byte 0xff apart from EOF.
std::string read_file(FILE *f)
{
    std::string s;
    int c;
    while ((c = fgetc(f)) != EOF)
        s += (char)c;
    return s;
}

// The list and HOME belong to the whole process, so both are put back around each test. had_home
// separates an unset HOME from an empty one, which a saved string alone could not do.
struct LibPath : testing::Test {
    std::string saved_home;
    bool had_home = false;
    void SetUp() override
    {
        libpath_reset();
        const char *h = getenv("HOME");
        had_home = h != nullptr;
        if (h)
            saved_home = h;
    }
    void TearDown() override
    {
        if (had_home)
            setenv("HOME", saved_home.c_str(), 1);
        else
            unsetenv("HOME");
        libpath_reset();
        for (const std::string &d : made_dirs) {
            // With the error code remove_all reports a failure here instead of throwing out of
            // TearDown, and the remaining directories still get their turn.
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
        made_dirs.clear();
    }
};

// '~' is replaced by HOME plus '/': "~/kvorlib" gives "/home/u/" + "/kvorlib", hence two slashes.
// Strip cuts at the last '/', so "samples/" becomes "samples". An expected "" does not tell
// "nothing added" from "one empty entry"; the next test does.
TEST_F(LibPath, AddRules)
{
    struct Case {
        const char *name;
        const char *path;
        int strip;
        const char *expected;
    } cases[] = {
        {"tilde joins HOME with two slashes", "~/kvorlib", 0, "/home/u//kvorlib"},
        {"bare tilde name has a slash from HOME", "~kvorlib", 0, "/home/u/kvorlib"},
        {"name without slash is not a directory", "samples", 0, ""},
        {"relative directory with slash", "./samples", 0, "./samples"},
        {"backslash is not a separator", "sounds\\drums", 0, ""},
        {"strip keeps the directory of a file", "sounds/drums/kick.wav", 1, "sounds/drums"},
        {"strip of a root file leaves an empty entry", "/kick.wav", 1, ""},
        {"strip of a bare name adds nothing", "kick.wav", 1, ""},
        {"trailing slash without strip kept", "samples/", 0, "samples/"},
        {"trailing slash with strip cut", "samples/", 1, "samples"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        libpath_reset();
        setenv("HOME", "/home/u", 1);
        libpath_add(c.path, c.strip);
        EXPECT_EQ(printed_path(), c.expected);
    }
}

TEST_F(LibPath, StripOfRootFileAddsOneEmptyEntry)
{
    /* The empty entry prints as nothing, so count entries through a second
       directory: "" and "a/b" print as ";a/b". */
    libpath_add("/kick.wav", 1);
    libpath_add("a/b", 0);
    EXPECT_EQ(printed_path(), ";a/b");
}

// The second directory makes the count visible: had the first call left an empty entry, the text
// would be ";./x".
TEST_F(LibPath, TildeWithoutHomeAddsNothing)
{
    unsetenv("HOME");
    libpath_add("~/kvorlib", 0);
    libpath_add("./x", 0);
    EXPECT_EQ(printed_path(), "./x");
}

// Six additions leave three entries. The comparison is made after expansion and stripping, byte by
// byte: "~/kvorlib" already stands as "/home/u//kvorlib", and "./samples/x.wav" is cut to
// "./samples", so both are duplicates.
TEST_F(LibPath, EntriesUniqueInOrderOfAddition)
{
    setenv("HOME", "/home/u", 1);
    libpath_add("~/kvorlib", 0);
    libpath_add("./samples", 0);
    libpath_add("./samples", 0);
    libpath_add("/home/u//kvorlib", 0);
    libpath_add("./samples/", 0); /* differs byte-wise */
    libpath_add("./samples/x.wav", 1);
    EXPECT_EQ(printed_path(), "/home/u//kvorlib;./samples;./samples/");
}

TEST_F(LibPath, ResetEmptiesTheList)
{
    libpath_add("./a", 0);
    libpath_reset();
    EXPECT_EQ(printed_path(), "");
    EXPECT_EQ(libpath_locate("no-such-file-anywhere.wav"), nullptr);
}

TEST_F(LibPath, OpenedFileDirectoryJoinsAndBareNamesFoundBesideIt)
{
    std::string root = make_dir();
    std::string drums = root + "/sounds/drums";
    ASSERT_EQ(mkdir((root + "/sounds").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(drums.c_str(), 0700), 0);
    write_file(drums + "/kick.wav", "kick");
    write_file(drums + "/snare.wav", "snare");
    /* a snare.wav in another library directory, added earlier */
    std::string other = root + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    write_file(other + "/snare.wav", "other snare");

    // The order decides the result below: with the search running from the end, snare.wav would
    // come from this directory last.
    libpath_add(other.c_str(), 0);
    libpath_add(root.c_str(), 0);

    FILE *f = libpath_fopen("sounds/drums/kick.wav", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_file(f), "kick");
    fclose(f);
    EXPECT_STREQ(libpath_locate("sounds/drums/kick.wav"), (root + "/sounds/drums/kick.wav").c_str());
    // Opening the file through root appended the file's own directory once, although it was opened
    // and then located again.
    EXPECT_EQ(printed_path(), other + ";" + root + ";" + drums);

    const char *snare = libpath_locate("snare.wav");
    ASSERT_NE(snare, nullptr);
    // The drums directory, now last in the list, is tried before the one added first, so a bare
    // name resolves beside the file opened most recently.
    EXPECT_EQ(std::string(snare), drums + "/snare.wav");

    /* the same file again adds nothing new */
    EXPECT_NE(libpath_locate("snare.wav"), nullptr);
    EXPECT_EQ(printed_path(), other + ";" + root + ";" + drums);
}

// The list is empty here, so the file is found by the given path itself. Nothing is normalized:
// "/./a.wav" comes back as written, and cutting at the last '/' leaves root + "/." as the entry.
TEST_F(LibPath, DirectOpenAddsItsDirectoryAndKeepsTheGivenText)
{
    std::string root = make_dir();
    write_file(root + "/a.wav", "a");
    std::string given = root + "/./a.wav";
    const char *found = libpath_locate(given.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), given);
    EXPECT_EQ(printed_path(), root + "/.");
}

TEST_F(LibPath, SearchRunsFromTheLastEntryBack)
{
    std::string a = make_dir(), b = make_dir();
    write_file(a + "/x.txt", "from a");
    write_file(b + "/x.txt", "from b");
    libpath_add(a.c_str(), 0);
    libpath_add(b.c_str(), 0);
    FILE *f = libpath_fopen("x.txt", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_file(f), "from b");
    fclose(f);
}

// One entry is in the list, so the search has a directory to go through before it gives up. A null
// name gives null too.
TEST_F(LibPath, MissingFileGivesNull)
{
    std::string a = make_dir();
    libpath_add(a.c_str(), 0);
    EXPECT_EQ(libpath_fopen("missing.wav", "rb"), nullptr);
    EXPECT_EQ(libpath_locate("missing.wav"), nullptr);
    EXPECT_EQ(libpath_fopen(nullptr, "rb"), nullptr);
}

/* A file whose path is longer than the located-file buffer opens, and the
   located path is its first 2047 characters. */
TEST_F(LibPath, LongPathsAreCutTo2047)
{
    std::string path = make_dir();
    std::string part(200, 'd');
    // mkdir makes one level at a time, so the path grows by 201 characters a step: from 24 to 2436
    // after twelve steps. Each name stays at 200 characters, within the usual limit of 255 for one
    // name.
    while (path.size() < 2300) {
        path += "/" + part;
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path.size();
    }
    std::string file = path + "/f.wav";
    write_file(file, "long");
    const char *found = libpath_locate(file.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(strlen(found), 2047u);
    EXPECT_EQ(std::string(found), file.substr(0, 2047));

    /* through a library entry: the built path is cut, and the cut path
       does not exist, so nothing opens */
    libpath_reset();
    libpath_add(path.c_str(), 0);
    // With a directory path of 2436 characters the name gets 2100 - 36 = 2064. The cut at 2047
    // falls inside the directory part, 12 characters into a name of 200, and no such directory was
    // made.
    std::string longname(2100 - path.size() % 100, 'n');
    EXPECT_EQ(libpath_locate(longname.c_str()), nullptr);
}

} // namespace
