/*
 * The settings of a run, as the table of settings gives them: a value of
 * each kind that a setting does not take is refused with its message, the
 * values at the bounds are taken, a reset brings every setting back to its
 * default, and the program starts from the table's defaults.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "base/base.h"

namespace {

// Checks how settings are read, bounded, refused and reset, partly by running the program on a
// one-note script and partly by walking settings_table in this process. The fixture makes a
// temporary directory with the script before a test and removes it afterwards, so run_kvor has a
// real input and a place for its output. The table of refused values serves two tests: one runs
// the program on its rows, the other compares its options with the rows of settings_table. The
// tests that change the global settings put them back with settings_reset.
struct SettingsTest : ::testing::Test {
    std::string dir;
    std::string script;

    void SetUp() override
    {
        // mkdtemp writes the name it chose over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char t[] = "/tmp/kvor-settings-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        script = dir + "/song.kvs";
        FILE *f = fopen(script.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("c4\n", f);
        fclose(f);
    }
    void TearDown() override
    {
        // The single quotes hand the directory to the shell as one word.
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
        settings_reset();
    }
};

/* The row of the setting an option sets. */
const setting_row *row_of(const char *option)
{
    // A row without an option has a null pointer here, which strcmp must not be given, so the null
    // test comes first.
    for (int k = 0; k < settings_table_size; k++)
        if (settings_table[k].option != nullptr && strcmp(settings_table[k].option, option) == 0)
            return &settings_table[k];
    // The usage test below reads through the result without a test, so the options it asks for
    // must exist in the table.
    return nullptr;
}

const std::string whole = "give a whole number";
const std::string rate_form = "give the rate in Hz or in kHz with a k (44100, 44.1k, 48k)";
const std::string rate_range = "the sampling rate must be 1000 to 768000 Hz (1k to 768k)";
const std::string channels = "the channel count must be 1 to 16, or -1";
const std::string interpolation = "the interpolation must be 0 to 5";

// The program is run with option and value as two arguments; why is the end of the message, after
// the second colon.
struct refused_case {
    const char *name;
    const char *option;
    const char *value;
    std::string why;
};

const char *const loudness = "give 'peak', a negative loudness in LUFS, streaming, broadcast, podcast or album:TARGET";

// The strings used here are built at start-up in the order they are defined in this source, so the
// message constants have to stand above this table.
const refused_case refused[] = {
    {"a rate of another form", "-r", "44.1", rate_form},
    {"a rate below the lowest", "-r", "999", rate_range},
    {"a rate above the highest", "-r", "768001", rate_range},
    {"a channel count of another form", "-c", "two", whole},
    {"no channels", "-c", "0", channels},
    {"more channels than a frame holds", "-c", "17", channels},
    {"a negative channel count other than -1", "-c", "-2", channels},
    {"a volume of another form", "-v", "loud", "give a number"},
    {"a volume that is not finite", "-v", "inf", "the master volume must be a finite number"},
    {"seconds to skip of another form", "-s", "1m", whole},
    {"a solo track of another form", "-z", "bass", whole},
    {"an interpolation of another form", "-i", "cubic", whole},
    {"an interpolation below the lowest", "-i", "-1", interpolation},
    {"an interpolation above the highest", "-i", "6", interpolation},
    {"a page size of another form", "-b", "1k", whole},
    {"a page size of 0", "-b", "0", "the page size must not be 0"},
    {"a verbosity of another form", "-D", "high", whole},
    {"a loudness that is no loudness", "-n", "loud", loudness},
    {"a loudness above 0 LUFS", "-n", "3", loudness},
    {"a target that is not named", "-n", "radio", loudness},
    {"an album of no target", "-n", "album:", loudness},
    {"an album of the peak", "-n", "album:peak", loudness},
    {"an album above 0 LUFS", "-n", "album:2", loudness},
    {"a bar track of another form", "--bars-of", "bass", whole},
    {"a bar track below 0", "--bars-of", "-1", "the track must be 0 to 65535"},
    {"a bar track beyond the last", "--bars-of", "65536", "the track must be 0 to 65535"},
};

TEST_F(SettingsTest, AValueOfEachKindIsRefusedWithItsMessage)
{
    for (const refused_case &c : refused) {
        SCOPED_TRACE(c.name);
        // The output file is named so that the test can see that a refused value stops the run
        // before the file is made.
        run_result r = run_kvor({"-d", "wav", "-o", dir + "/out.wav", c.option, c.value, script}, dir);
        EXPECT_EQ(r.status, KVOR_EXIT_USAGE);
        // The whole error stream is compared, so a second message would fail too. For -c 0 it is
        // "kvor: invalid value '0' for option -c: the channel count must be 1 to 16, or -1" and a
        // newline.
        EXPECT_EQ(r.err, std::string("kvor: invalid value '") + c.value + "' for option " + c.option + ": " + c.why + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(dir + "/out.wav"));
    }
}

/* Every setting that refuses values is among the cases: a row added to the
   table with bounds or a message gets its case here. */
TEST(Settings, EveryRowThatRefusesAValueHasACase)
{
    for (int k = 0; k < settings_table_size; k++) {
        const setting_row &row = settings_table[k];
        if (row.option == nullptr)
            continue;
        SCOPED_TRACE(row.option);
        // Whole numbers, rates and numbers can be malformed whatever their bounds, so they count
        // as refusing; a setting of another type does so just when it has a message.
        bool refuses = row.message != nullptr || row.type == SETTING_WHOLE || row.type == SETTING_RATE ||
                       row.type == SETTING_NUMBER;
        bool has_case = false;
        for (const refused_case &c : refused)
            has_case = has_case || strcmp(c.option, row.option) == 0;
        // Equality works both ways: a refusing row without a case fails, and so does a case for an
        // option whose row refuses nothing.
        EXPECT_EQ(has_case, refuses);
    }
}

/* A message that names a setting's bounds names the bounds of its row. */
TEST(Settings, MessagesNameTheBoundsOfTheirRows)
{
    for (int k = 0; k < settings_table_size; k++) {
        const setting_row &row = settings_table[k];
        // A row open at one end or both has no pair of bounds to quote. One that runs from 0 to 5
        // must have "0 to 5" in its message.
        if (row.min == INT_MIN || row.max == INT_MAX)
            continue;
        SCOPED_TRACE(row.option != nullptr ? row.option : row.environment);
        ASSERT_NE(row.message, nullptr);
        std::string m = row.message;
        EXPECT_NE(m.find(std::to_string(row.min) + " to " + std::to_string(row.max)), std::string::npos) << m;
    }
}

TEST_F(SettingsTest, TheValuesAtTheBoundsAreTaken)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"the lowest rate", {"-r", "1000"}},
        {"the highest rate, in kilohertz", {"-r", "768k"}},
        {"one channel", {"-c", "1"}},
        {"every channel of a frame", {"-c", "16"}},
        {"the channels the song uses", {"-c", "-1"}},
        {"no interpolation", {"-i", "0"}},
        {"the highest interpolation", {"-i", "5"}},
        {"a page of one frame", {"-b", "1"}},
        {"every wave held whole", {"-b", "-1"}},
        {"a volume of 0", {"-v", "0"}},
        {"peak normalization", {"-n", "peak"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // The common arguments go after those of the case, with the script last.
        args.insert(args.end(), {"-T", "-D", "0", script});
        run_result r = run_kvor(args, dir);
        EXPECT_EQ(r.status, KVOR_EXIT_OK) << r.err;
    }
}

TEST_F(SettingsTest, AThreadCountOutsideItsBoundsIsIgnoredWithAWarning)
{
    const std::string warning = "kvor: KVOR_THREADS must be a number from 1 to 64; ignored\n";
    struct Case {
        const char *value;
        bool taken;
    } cases[] = {{"1", true}, {"64", true}, {"0", false}, {"65", false}, {"four", false}, {"", true}};
    // An empty value gives no warning, as if the variable were not set; 0 and 65 stand just
    // outside the bounds.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        run_result r = run_kvor({"-T", "-D", "0", script}, dir, {std::string("KVOR_THREADS=") + c.value});
        EXPECT_EQ(r.status, KVOR_EXIT_OK);
        // One comparison serves both kinds of row: the warning must be there exactly when the
        // value is not taken. The run succeeds in either case.
        EXPECT_EQ(r.err.find(warning) != std::string::npos, !c.taken) << r.err;
    }
}

TEST_F(SettingsTest, APortableSettingOtherThanZeroOrOneIsIgnoredWithAWarning)
{
    const std::string warning = "kvor: KVOR_PORTABLE must be a number from 0 to 1; ignored\n";
    struct Case {
        const char *value;
        bool taken;
    } cases[] = {{"0", true}, {"1", true}, {"2", false}, {"-1", false}, {"yes", false}, {"", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        run_result r = run_kvor({"-T", "-D", "0", script}, dir, {std::string("KVOR_PORTABLE=") + c.value});
        EXPECT_EQ(r.status, KVOR_EXIT_OK);
        EXPECT_EQ(r.err.find(warning) != std::string::npos, !c.taken) << r.err;
    }
}

/* Gives the setting of row a value other than its default. */
void change(const setting_row &row)
{
    // A row points to one field of settings through one of three member pointers, and the one that
    // is not null tells the type. A whole default of 44100 becomes 44107.
    if (row.whole != nullptr)
        settings.*row.whole = (int)row.value + 7;
    else if (row.number != nullptr)
        settings.*row.number = row.value + 1.25;
    else
        settings.*row.text = "changed";
}

bool is_default(const setting_row &row)
{
    if (row.whole != nullptr)
        return settings.*row.whole == (int)row.value;
    if (row.number != nullptr)
        return settings.*row.number == row.value;
    // Two null texts are equal by the pointer comparison; strcmp is reached just when neither side
    // is null.
    const char *t = settings.*row.text;
    return t == row.text_value || (t != nullptr && row.text_value != nullptr && strcmp(t, row.text_value) == 0);
}

TEST(Settings, AResetRestoresEveryDefault)
{
    settings_reset();
    for (int k = 0; k < settings_table_size; k++)
        change(settings_table[k]);
    // Without this pass, a change that did nothing would let the check after the reset succeed
    // without testing the reset.
    for (int k = 0; k < settings_table_size; k++) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(is_default(settings_table[k])) << "the change did not take";
    }
    settings_reset();
    for (int k = 0; k < settings_table_size; k++) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(is_default(settings_table[k]));
    }
}

/* Each row sets one field, and no field is set by two rows. */
TEST(Settings, EachRowSetsAFieldOfItsOwn)
{
    for (int a = 0; a < settings_table_size; a++) {
        const setting_row &row = settings_table[a];
        EXPECT_EQ((row.whole != nullptr) + (row.number != nullptr) + (row.text != nullptr), 1) << a;
        // Comparing with the earlier rows alone meets each pair once: row 2 is held against rows 0
        // and 1.
        for (int b = 0; b < a; b++) {
            const setting_row &other = settings_table[b];
            // Null member pointers compare equal to each other, so the null test keeps two rows of
            // another type from looking like a shared field.
            bool same = (row.whole != nullptr && row.whole == other.whole) ||
                        (row.number != nullptr && row.number == other.number) ||
                        (row.text != nullptr && row.text == other.text);
            EXPECT_FALSE(same) << "rows " << b << " and " << a << " set one field";
        }
    }
}

/* A fresh program shows the table's defaults in its usage text. */
TEST_F(SettingsTest, TheProgramStartsFromTheTablesDefaults)
{
    // The program runs as a process of its own, so its defaults do not depend on what other tests
    // did to the settings here.
    run_result r = run_kvor({"--help"}, dir);
    ASSERT_EQ(r.status, KVOR_EXIT_OK);
    char volume[32];
    snprintf(volume, sizeof volume, "%02.02f", row_of("-v")->value);
    // The closing bracket is part of the text sought, so a default of 4 cannot be found inside one
    // of 44100.
    const std::string shown[] = {
        "(44100, 44.1k, 48k) [default: " + std::to_string((int)row_of("-r")->value) + "]\n",
        std::string("Set master volume [default: ") + volume + "]\n",
        /* no interpolation given: each voice its own */
        std::string(row_of("-i")->value == -1 ? "[default: 4 for SoundFont voices, 3 for others]\n" : "none"),
        "(-1, load full wave in memory) [default: " + std::to_string((int)row_of("-b")->value) + "]\n",
        "Verbosity level (0-3) [default: " + std::to_string((int)row_of("-D")->value) + "].\n",
    };
    for (const std::string &s : shown) {
        SCOPED_TRACE(s);
        EXPECT_NE(r.out.find(s), std::string::npos) << r.out;
    }
}

} // namespace
