/*
 * kvor --check: the score compiled and nothing rendered; every message on
 * one line, FILE:LINE:COLUMN: KIND: TEXT, as an editor's error list reads
 * it (the hints at the place of their message, the warnings whatever the
 * verbosity), and the status 0 or 3.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "fixtures.h"

namespace {

struct check_case {
    const char *what;
    const char *score;
    const char *inserted; /* part.kvs, or null */
    int status;
    const char *messages; /* what standard error holds, exactly */
};

TEST(CheckTest, EveryMessageOnOneLineAtItsPlace)
{
    const check_case cases[] = {
        {"a good score", "{ wav \"x.wav\" c5 c1 c9 } z4 c d e", nullptr, 0, ""},
        {"a syntax error and its hint", "z4 c\n  { pan }", nullptr, 3,
         "song.kvs:2:5: error: syntax error at the end of the input\n"
         "song.kvs:2:5: note: expected a number or a signed number\n"},
        {"an unknown block", "z4 c d $nob e", nullptr, 3, "song.kvs:1:8: error: block-not-found nob\n"},
        {"errors go on after the first", "z4 o12 c o5 $nob", nullptr, 3,
         "song.kvs:1:8: error: note-out-of-range\n"
         "song.kvs:1:13: error: block-not-found nob\n"},
        {"a comment left open", "z4 c\n/* and on", nullptr, 3, "song.kvs:2:1: error: comment-not-closed\n"},
        {"an error in an inserted file stands in that file", "z4 c `part.kvs` d", "e f\n\tq", 3,
         "part.kvs:2:2: error: syntax error near 'q'\n"},
        {"warnings are shown and do not fail", "c z4 d", nullptr, 0,
         "song.kvs:1:1: warning: a note before any length: it lasts nothing and sounds as a short blip; set a "
         "length first, as in z4 for quarter notes\n"
         "song.kvs:1:1: warning: track 0 has notes but no instrument, so it is silent; choose one with { wav ... "
         "}, { pat ... } or { sf2 ... }\n"},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = make_temp_dir();
        ASSERT_TRUE(write_file(dir + "/song.kvs", std::string(c.score)));
        if (c.inserted != nullptr) {
            ASSERT_TRUE(write_file(dir + "/part.kvs", std::string(c.inserted)));
        }
        run_result r = run_kvor({"--check", "song.kvs"}, dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.messages);
        EXPECT_EQ(r.out, "");
        /* nothing rendered, nothing written */
        EXPECT_FALSE(file_exists(dir + "/output.wav"));
    }
}

/* Without --check the same score prints its message with the line quoted
   and a caret: the one-line form is the editor's alone. */
TEST(CheckTest, AFullRenderKeepsTheQuotedForm)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(write_file(dir + "/song.kvs", std::string("z4 c d $nob e")));
    run_result r = run_kvor({"-o", "out.wav", "song.kvs"}, dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("kvor: block-not-found nob in line 1\nsong.kvs:1:8: z4 c d $nob e\n"), std::string::npos)
        << r.err;
}

/* A MIDI file is checked by reading it: a whole one gives status 0 and
   no message, a cut one its damage by the byte and status 3; a piano roll
   of a MIDI file draws its notes. */
TEST(CheckTest, AMidiFileIsCheckedAndDrawnByItsReader)
{
    std::string dir = make_temp_dir();
    /* format 0, 480 ticks a quarter: two notes */
    const bytes_t mid = make_smf(0, 480, {{0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0, 0x00, 0x90, 64, 100, 0x83, 0x60, 0x80, 64, 0}});
    write_temp_file(dir, "song.mid", mid);
    write_temp_file(dir, "cut.mid", bytes_t(mid.begin(), mid.begin() + 30));

    run_result whole = run_kvor({"--check", "song.mid"}, dir);
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.err, "");
    run_result cut = run_kvor({"--check", "cut.mid"}, dir);
    EXPECT_EQ(cut.status, 3);
    EXPECT_NE(cut.err.find("cut.mid: byte 18: a track of 22 bytes runs past the end of the file"), std::string::npos)
        << cut.err;

    run_result roll = run_kvor({"--bank", "/usr/share/sounds/sf2/TimGM6mb.sf2", "--roll", "song.svg", "song.mid"}, dir);
    ASSERT_EQ(roll.status, 0) << roll.err;
    bytes_t svg = read_file(dir + "/song.svg");
    std::string text(svg.begin(), svg.end());
    /* the file's two notes, and no other */
    size_t notes = 0;
    for (size_t at = text.find("class=\"note "); at != std::string::npos; at = text.find("class=\"note ", at + 1))
        notes++;
    EXPECT_EQ(notes, 2u) << text;
    run_result bad = run_kvor({"--roll", "cut.svg", "cut.mid"}, dir);
    EXPECT_EQ(bad.status, 3);
}

} // namespace
