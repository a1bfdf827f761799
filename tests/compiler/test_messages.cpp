/*
 * Messages of the compiler: the line and column of the token at fault, the
 * line quoted with a caret under it, what was found and expected, the
 * names perhaps meant, script text made safe for a terminal, and the
 * warnings for the traps of the language.
 */
#include <cstdlib>
#include <string>

#include "compiler_test.h"
#include "fixtures.h"

namespace {

struct MessageTest : CompilerTest {};

/* A script compiled with its warnings caught as well. */
struct checked {
    compiled c;
    std::string err; /* what went to the error stream */
};

checked compile_checked(const std::string &text)
{
    checked r;
    r.c = compile_text(text);
    r.err = r.c.err;
    return r;
}

/* The caret line under column col of a place "<script>:L:C: " */
std::string caret(const std::string &place, int col)
{
    return std::string(place.size() + (size_t)col - 1, ' ') + "^\n";
}

TEST_F(MessageTest, BadScriptsPointAtTheFault)
{
    const struct {
        const char *name;
        std::string script;
        std::string expected; /* all that is printed on the output */
    } cases[] = {
        {"upper-case note letters", "z4 C D E",
         "kvor: syntax error near 'C' in line 1\n<script>:1:4: z4 C D E\n" + caret("<script>:1:4: ", 4) + "kvor: note letters are lower case: did you mean 'c'?\n"},
        {"a comment written as in C++", "z4 c\n// x",
         "kvor: syntax error near '/' in line 2\n<script>:2:1: // x\n" + caret("<script>:2:1: ", 1) + "kvor: a comment is written /* ... */\n"},
        {"a misspelt directive word", "{ revreb 0 }",
         "kvor: syntax error near 'revreb' in line 1\n<script>:1:4: { revreb 0 }\n" + caret("<script>:1:4: ", 4) + "kvor: 'revreb' is no directive word: did you mean 'reverb'?\n"},
        {"a time without its unit", "{ echo 0 300 0.5 }",
         "kvor: syntax error near '300' in line 1\n<script>:1:10: { echo 0 300 0.5 }\n" + caret("<script>:1:10: ", 10) + "kvor: expected a time such as 250ms or 1.5s\n"},
        {"a file with DOS line ends", "z4 c\r\nd\r\n",
         "kvor: syntax error near '\\r' in line 1\n<script>:1:5: z4 c\\r\n" + caret("<script>:1:5: ", 5) + "kvor: the script has DOS line ends (carriage return and line feed); save it with line feeds "
                                                                                                           "only\n"},
        /* the line is shown as it stands; the caret counts é as one column */
        {"a letter outside ASCII", "z4 c \xc3\xa9 d",
         "kvor: syntax error near '\\xc3' in line 1\n<script>:1:6: z4 c \xc3\xa9 d\n" + caret("<script>:1:6: ", 6) + "kvor: a byte outside ASCII: a script holds other characters only inside quotes and comments\n"},
        /* the note at the end of line 3, not the line of the token after it */
        {"a note out of range ending its line", "z4\nc\no 12 c\no 5 d\n",
         "kvor: note-out-of-range in line 3\n<script>:3:6: o 12 c\n" + caret("<script>:3:6: ", 6)},
        /* a block on its own last line: the place of the block */
        {"a block with nothing after it", "z4 c\n( z4 c d e )\n",
         "kvor: syntax error at the end of the input in line 2\n<script>:2:1: ( z4 c d e )\n" + caret("<script>:2:1: ", 1) + "kvor: expected '=' and a block name or '*'\n"},
        {"a block after a block", "z4 c\n( c d ) ( e )",
         "kvor: syntax error near '(' in line 2\n<script>:2:9: ( c d ) ( e )\n" + caret("<script>:2:9: ", 9) + "kvor: expected '=' and a block name or '*'\n"},
        {"a misspelt block", "( c d ) =intro $intor",
         "kvor: block-not-found intor in line 1\n<script>:1:16: ( c d ) =intro $intor\n" + caret("<script>:1:16: ", 16) + "kvor: did you mean 'intro'?\n"},
        {"a block far from every name", "$zzzzzzzz",
         "kvor: block-not-found zzzzzzzz in line 1\n<script>:1:1: $zzzzzzzz\n" + caret("<script>:1:1: ", 1)},
        /* an error inside an inserted block points at the insertion */
        {"an error inside a block", "( c ? ) =b\nz4 $b",
         "kvor: syntax error near '?' in line 2\n<script>:2:4: z4 $b\n" + caret("<script>:2:4: ", 4)},
        /* tabs stay tabs in the caret line, so it stays aligned */
        {"tabs before the fault", "\tz4\tc\t?",
         "kvor: syntax error near '?' in line 1\n<script>:1:7: \tz4\tc\t?\n" + std::string(14, ' ') + "\t  \t \t^\n"},
        /* control characters from the script never reach the terminal raw */
        {"an escape sequence in a file name", "`\x1b[2Jx`",
         "kvor: script-not-found \\x1b[2Jx in line 1\n<script>:1:1: `\\x1b[2Jx`\n" + caret("<script>:1:1: ", 1)},
        {"a C1 control character", "z4 \xc2\x9b c ?",
         "kvor: syntax error near '\\xc2' in line 1\n<script>:1:4: z4 \\xc2\\x9b c ?\n" + caret("<script>:1:4: ", 4) + "kvor: a byte outside ASCII: a script holds other characters only inside quotes and comments\n"},
        /* open at the end of the file: an error where it opened */
        {"a comment never closed", "z4 c /* d e",
         "kvor: comment-not-closed in line 1\n<script>:1:6: z4 c /* d e\n" + caret("<script>:1:6: ", 6)},
        {"a block never closed", "z4 c\n( d e\nf g",
         "kvor: block-not-closed in line 2\n<script>:2:1: ( d e\n" + caret("<script>:2:1: ", 1)},
        {"a string never closed", "{ pat 'x.pat }\nz4 c",
         "kvor: string-not-closed in line 1\n<script>:1:7: { pat 'x.pat }\n" + caret("<script>:1:7: ", 7)},
        {"a comment in a directive never closed", "{ off 0 /* }",
         "kvor: comment-not-closed in line 1\n<script>:1:9: { off 0 /* }\n" + caret("<script>:1:9: ", 9)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        verbose = 0;
        compiled r = compile_text(c.script);
        EXPECT_NE(r.result, 0);
        EXPECT_EQ(r.err, c.expected);
    }
}

TEST_F(MessageTest, PlacesInInsertedFiles)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/part.kvs", std::string("d4\ne4 ?\n"));
    write_file(dir + "/main.kvs", std::string("z4 L" + dir + "/\n`part.kvs`\nf >\n"));
    verbose = 0;
    compiled r = compile_path(dir + "/main.kvs");
    /* the fault in the inserted file is named by its own line */
    EXPECT_EQ(r.err, "kvor: syntax error near '?' in line 2\npart.kvs:2:4: e4 ?\n" + caret("part.kvs:2:4: ", 4));

    compiler_test_reset();
    verbose = 0;
    write_file(dir + "/main.kvs", std::string("z4 c\n  `nowhere.kvs`\n"));
    r = compile_path(dir + "/main.kvs");
    std::string place = dir + "/main.kvs:2:3: ";
    EXPECT_EQ(r.err, "kvor: script-not-found nowhere.kvs in line 2\n" + place + "  `nowhere.kvs`\n" + caret(place, 3));
}

/* Places stay right far into a script, where the scanner has dropped the
   text behind it, after insertions and after a long token read back. */
TEST_F(MessageTest, PlacesFarIntoAScript)
{
    std::string many_lines;
    for (int n = 0; n < 5000; n++)
        many_lines += "z4 c\n";
    std::string long_line = "z4";
    for (int n = 0; n < 3000; n++)
        long_line += " c";
    /* a file name makes the scanner read on to the end of its line, and
       the rest of the line is scanned again from what it read */
    std::string dir = make_temp_dir();
    write_file(dir + "/f.kvs", std::string("d"));
    std::string read_back = "z4 `" + dir + "/f.kvs`";
    for (int n = 0; n < 4500; n++)
        read_back += " c";
    read_back += " ?";
    const struct {
        const char *name;
        std::string script;
        int line, col;
    } cases[] = {
        {"after five thousand lines", many_lines + "c ?\n", 5001, 3},
        {"at the end of a long line", long_line + " ?", 1, 6004},
        {"after a line read twice", read_back, 1, (int)read_back.size()},
        {"after inserted blocks", "( c d ) =b\n$b $b $b $b\n  d ?", 3, 5},
        {"after a repetition", "( c d : e ) * 500\n ?", 2, 2},
        {"after a long comment", "/* " + std::string(10000, '-') + " */ ?", 1, 10008},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        verbose = 0;
        compiled r = compile_text(c.script);
        std::string place = "<script>:" + std::to_string(c.line) + ":" + std::to_string(c.col) + ": ";
        EXPECT_EQ(msg_lines(r.err), "kvor: syntax error near '?' in line " + std::to_string(c.line) + "\n");
        EXPECT_NE(r.err.find("\n" + place), std::string::npos) << r.err.substr(0, 300);
    }
}

TEST_F(MessageTest, Suggestions)
{
    const char *const names[] = {"reverb", "echo", "flanger", "off", "intro"};
    const struct {
        const char *name;
        const char *expected; /* null: nothing near enough */
    } cases[] = {
        {"revreb", "reverb"},
        {"reverb", nullptr}, /* a known name is no misspelling */
        {"ehco", "echo"},
        {"flanjer", "flanger"},
        {"of", "off"},
        {"xyzzy", nullptr},
        {"", nullptr},
        {"intr", "intro"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const char *got = nearest_name(c.name, names, 5);
        if (c.expected == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.expected);
    }
    std::string longword(100, 'a');
    EXPECT_EQ(nearest_name(longword.c_str(), names, 5), nullptr);
}

/* Each warning with a script that makes it and one that must not; a
   warning changes neither the result nor the song, and -D 0 silences it. */
TEST_F(MessageTest, Warnings)
{
    const std::string no_length = "<script>:1:1: warning: a note before any length: it lasts nothing and sounds as "
                                  "a short blip; set a length first, as in z4 for quarter notes\n";
    const std::string silent = "warning: track 0 has notes but no instrument, so it is silent; choose one with "
                               "{ wav ... }, { pat ... } or { sf2 ... }\n";
    const struct {
        const char *name;
        std::string script;
        std::string warnings;
    } cases[] = {
        {"a note before any length", "c d { pat 'p.pat' }", no_length + "c d { pat 'p.pat' }\n^\n"},
        {"one warning for the track", "c d e\n\\ c { pat 'p.pat' }",
         no_length + "c d e\n^\n<script>:2:3: warning: a note before any length: it lasts nothing and sounds as "
                     "a short blip; set a length first, as in z4 for quarter notes\n\\ c { pat 'p.pat' }\n  ^\n"
                     "<script>:1:1: " +
             silent + "c d e\n^\n"},
        {"a length first", "z4 c d { pat 'p.pat' }", ""},
        {"a length on the note", "c4 d { pat 'p.pat' }", ""},
        {"a length from a rest", "r4 c { pat 'p.pat' }", ""},
        {"a track without an instrument", "{ pat 'p.pat' } z4 c \\ z4 d",
         "<script>:1:27: warning: track 1 has notes but no instrument, so it is silent; choose one with { wav ... "
         "}, { pat ... } or { sf2 ... }\n{ pat 'p.pat' } z4 c \\ z4 d\n                          ^\n"},
        {"an instrument after the notes", "z4 c { sf2 'b.sf2' 'Piano' }", ""},
        {"a track for MIDI", "{ midi_program 5 } z4 c", ""},
        {"notes an arpeggio puts on a track", "{ pat 'p.pat' } x 4/1 z4 c",
         "<script>:1:26: warning: track 1 has notes but no instrument, so it is silent; choose one with { wav ... "
         "}, { pat ... } or { sf2 ... }\n{ pat 'p.pat' } x 4/1 z4 c\n                         ^\n"},
        {"a wav without a range", "{ wav 'a.wav' c4 } z4 c",
         "<script>:1:3: warning: a wav instrument with one note plays that note alone; give it a range, as in "
         "{ wav \"piano.wav\" c4 c0 c9 }\n{ wav 'a.wav' c4 } z4 c\n  ^\n"},
        {"a wav with its range", "{ wav 'a.wav' c4 c0 c9 } z4 c", ""},
        {"no notes, no warning", "{ echo 0 10ms 0.5 }", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        checked loud = compile_checked(c.script);
        EXPECT_EQ(loud.err, c.warnings);
        EXPECT_EQ(loud.c.result, 0);
        EXPECT_EQ(loud.c.out, "") << "warnings stay off the output";

        compiler_test_reset();
        verbose = 0;
        checked quiet = compile_checked(c.script);
        EXPECT_EQ(quiet.err, "") << "-D 0 silences warnings";
        EXPECT_EQ(quiet.c.result, 0);
        ASSERT_EQ(quiet.c.ev.size(), loud.c.ev.size());
        for (size_t n = 0; n < loud.c.ev.size(); n++) {
            const song_ev &a = quiet.c.ev[n], &b = loud.c.ev[n];
            EXPECT_TRUE(a.type == b.type && a.time == b.time && a.trk_id == b.trk_id && a.value == b.value && a.len == b.len && a.vol == b.vol && a.min == b.min && a.max == b.max)
                << "the same song, event " << n;
        }
    }
}

} // namespace
