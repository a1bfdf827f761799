/*
 * What the real kvor program says when a sample does not load: the place of
 * the directive in the script with its line and a caret, what is wrong (no
 * such file, no bank or patch, no such instrument or preset), the name that
 * was perhaps meant, status 5, and no output file. Banks, patches and WAV
 * files are made in the test; the General MIDI banks of Debian give a
 * suggestion on a real bank.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "base/base.h"

namespace {

struct LoadMessages : ::testing::Test {
    std::string dir;

    void SetUp() override
    {
        dir = make_temp_dir();
        sf2_sample_desc s;
        s.name = "s";
        s.data.assign(200, 3000);
        sf2_zone_desc z;
        z.sample = 0;
        sf2_bank b = make_sf2_bank({{"Piano", {z}}, {"Grand Strings", {z}}}, {s});
        sf2_pzone_desc pz;
        pz.instrument = 0;
        sf2_set_presets(b, {{"Grand", 0, 1, {pz}}, {"Bells", 8, 9, {pz}}, {"Kit", 128, 0, {pz}}});
        write_temp_file(dir, "b.sf2", make_sf2_bytes(b));
        b.ifil_major = 1;
        write_temp_file(dir, "v1.sf2", make_sf2_bytes(b));
        write_temp_file(dir, "wave.sf2", make_wav_bytes(1, 44100, 16, {1, 2, 3}));
        write_temp_file(dir, "wave.pat", make_wav_bytes(1, 44100, 16, {1, 2, 3}));
        write_temp_file(dir, "junk.wav", bytes_t(100, 'j'));
    }

    /* Runs the script s.kvs to out.wav (removed first). */
    run_result render(const std::string &text)
    {
        write_file(dir + "/s.kvs", text);
        unlink((dir + "/out.wav").c_str());
        return run_kvor({"-d", "wav", "-o", "out.wav", "s.kvs"}, dir, {"HOME=" + dir});
    }
};

/* Each wrong load, alone in a song, as the first line of the script: the
   message (with its place), the line and the caret. */
TEST_F(LoadMessages, EachFaultIsToldAtItsDirective)
{
    struct Case {
        const char *name;
        std::string directive;
        std::string message; /* after "s.kvs:1:3: " */
    } cases[] = {
        {"an instrument name in the wrong case", "{ sf2 'b.sf2' 'piano' }",
         "no instrument \"piano\" in 'b.sf2'; did you mean \"Piano\"?"},
        {"a misspelt instrument name", "{ sf2 'b.sf2' 'Grnad Strigns' }",
         "no instrument \"Grnad Strigns\" in 'b.sf2'; did you mean \"Grand Strings\"?"},
        {"a trailing space", "{ sf2 'b.sf2' 'Piano ' }", "no instrument \"Piano \" in 'b.sf2'; did you mean \"Piano\"?"},
        {"a name far from every one", "{ sf2 'b.sf2' 'Trombone' }",
         "no instrument \"Trombone\" in 'b.sf2'; kvor 'b.sf2' lists them"},
        {"a bank that is not there", "{ sf2 'none.sf2' 'Piano' }", "can't find 'none.sf2' in the library path"},
        {"a file that is no bank", "{ sf2 'wave.sf2' 'Piano' }", "'wave.sf2' is no SoundFont 2 bank"},
        {"a SoundFont 1 bank", "{ sf2 'v1.sf2' 'Piano' }",
         "'v1.sf2' is a SoundFont 1 bank; kvor reads SoundFont 2 banks"},
        {"a program found in another bank", "{ sf2_preset 'b.sf2' 0 9 }",
         "no preset of bank 0, program 9 in 'b.sf2'; did you mean bank 8, program 9 (\"Bells\")?"},
        {"the nearest of two banks", "{ sf2_preset 'b.sf2' 100 0 }",
         "no preset of bank 100, program 0 in 'b.sf2'; did you mean bank 128, program 0 (\"Kit\")?"},
        {"a program in no bank", "{ sf2_preset 'b.sf2' 0 5 }",
         "no preset of bank 0, program 5 in 'b.sf2'; kvor --presets 'b.sf2' lists them"},
        {"a preset of a bank that is not there", "{ sf2_preset 'none.sf2' 0 0 }",
         "can't find 'none.sf2' in the library path"},
        {"a patch that is not there", "{ pat 'none.pat' }", "can't find 'none.pat' in the library path"},
        {"a file that is no patch", "{ pat 'wave.pat' }", "'wave.pat' is no Gravis patch (GF1PATCH110, ID#000002)"},
        {"a WAV file that is not there", "{ wav 'none.wav' c4 c0 c9 }", "can't find 'none.wav' in the library path"},
        {"a WAV file that cannot be read", "{ wav 'junk.wav' c4 c0 c9 }", "can't load wav 'junk.wav': "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = render(c.directive + " z4 c d\n");
        EXPECT_EQ(r.status, KVOR_EXIT_LOAD) << r.out << r.err;
        std::string head = "s.kvs:1:3: " + c.message;
        EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
        EXPECT_NE(r.err.find("\n" + c.directive + " z4 c d\n  ^\n"), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(dir + "/out.wav")) << "no file is left for a song that did not load";
        EXPECT_EQ(r.out.find("clipped:"), std::string::npos) << "no report for a song not rendered";
    }
}

/* Every failed load of a song is told, in the order of the script and at
   its own line and column (a directive inside a block is shown where it
   is written); the loads that work are made and nothing is written. */
TEST_F(LoadMessages, EveryFailedLoadOfASongIsTold)
{
    run_result r = render("{ sf2 'b.sf2' 'Piano' } z4 c\n"
                          "\\\n"
                          "   { pat 'none.pat' } z4 c\n"
                          "\\\n"
                          "z4 c { sf2 'b.sf2' 'piano' } d\n");
    EXPECT_EQ(r.status, KVOR_EXIT_LOAD);
    EXPECT_EQ(r.err, "s.kvs:3:6: can't find 'none.pat' in the library path\n"
                     "   { pat 'none.pat' } z4 c\n"
                     "     ^\n"
                     "s.kvs:5:8: no instrument \"piano\" in 'b.sf2'; did you mean \"Piano\"?\n"
                     "z4 c { sf2 'b.sf2' 'piano' } d\n"
                     "       ^\n");
    EXPECT_FALSE(file_exists(dir + "/out.wav"));

    /* the same songs without the faults render */
    r = render("{ sf2 'b.sf2' 'Piano' } z4 c\n\\\n{ sf2_preset 'b.sf2' 8 9 } z4 c\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_wav(dir + "/out.wav").complete);
    EXPECT_EQ(r.err, "");
}

/* A file that is there but cannot be read is told apart from one that is
   not there (not when the tests run with the powers of root, who reads
   every file). */
TEST_F(LoadMessages, AFileThatCannotBeOpened)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens a file without read permission";
    std::string locked = write_temp_file(dir, "locked.sf2", read_file(dir + "/b.sf2"));
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    run_result r = render("{ sf2 'locked.sf2' 'Piano' } z4 c\n");
    EXPECT_EQ(r.status, KVOR_EXIT_LOAD);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "s.kvs:1:3: can't open 'locked.sf2': Permission denied");
    EXPECT_FALSE(file_exists(dir + "/out.wav"));
}

/* Banks and programs outside what a preset can be are refused where the
   directive stands, as the compiler's own errors; those inside compile. */
TEST_F(LoadMessages, PresetNumbersOutOfRange)
{
    struct Case {
        const char *directive;
        const char *message; /* empty: compiles */
    } cases[] = {
        {"{ sf2_preset 'b.sf2' -1 0 }", "kvor: bank-out-of-range -1: a bank is 0 to 16383 (128 the percussion bank) in line 1\n"},
        {"{ sf2_preset 'b.sf2' 16384 0 }", "kvor: bank-out-of-range 16384: a bank is 0 to 16383 (128 the percussion bank) in line 1\n"},
        {"{ sf2_preset 'b.sf2' 0 -1 }", "kvor: program-out-of-range -1: a program is 0 to 127 in line 1\n"},
        {"{ sf2_preset 'b.sf2' 0 128 }", "kvor: program-out-of-range 128: a program is 0 to 127 in line 1\n"},
        {"{ sf2_preset 'b.sf2' 128 0 }", ""},
        {"{ sf2_preset 'b.sf2' 16383 127 }", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.directive);
        write_file(dir + "/s.kvs", std::string(c.directive) + " z4 c\n");
        run_result r = run_kvor({"-T", "s.kvs"}, dir, {"HOME=" + dir});
        std::string said = r.out + r.err;
        if (*c.message == '\0') {
            EXPECT_EQ(r.status, 0) << said;
            continue;
        }
        EXPECT_EQ(r.status, KVOR_EXIT_COMPILE);
        std::string place = std::string("s.kvs:1:3: ") + c.directive + " z4 c\n";
        EXPECT_NE(said.find(std::string(c.message) + place + "             ^\n"), std::string::npos) << said;
        /* nothing lists the bank's instruments */
        EXPECT_EQ(said.find("[Piano]"), std::string::npos) << said;
    }
}

/* On the General MIDI banks of Debian: an instrument name in the wrong
   case is pointed to the bank's own. */
TEST_F(LoadMessages, SuggestionsOnRealBanks)
{
    struct Case {
        const char *bank;
        const char *asked;
        const char *meant;
    } cases[] = {
        {"/usr/share/sounds/sf2/TimGM6mb.sf2", "piano 1", "Piano 1"},
        /* the plain word of a name that adds a variant to it */
        {"/usr/share/sounds/sf2/TimGM6mb.sf2", "strings", "Strings CLP0"},
        {"/usr/share/sounds/sf2/FluidR3_GM.sf2", "alto sax", "Alto Sax"},
        {"/usr/share/sounds/sf2/FluidR3_GM.sf2", "Harmonca", "Harmonica"},
    };
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        if (!file_exists(c.bank))
            continue;
        run++;
        run_result r = render(std::string("{ sf2 '") + c.bank + "' '" + c.asked + "' } z4 c\n");
        EXPECT_EQ(r.status, KVOR_EXIT_LOAD);
        std::string want = std::string("s.kvs:1:3: no instrument \"") + c.asked + "\" in '" + c.bank +
                           "'; did you mean \"" + c.meant + "\"?\n";
        EXPECT_EQ(r.err.substr(0, want.size()), want) << r.err;
        EXPECT_FALSE(file_exists(dir + "/out.wav"));
    }
    if (run == 0)
        GTEST_SKIP() << "neither timgm6mb-soundfont nor fluid-soundfont-gm is installed";
}

} // namespace
