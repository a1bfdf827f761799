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
        std::string expected;    /* all that is printed, in its order */
        std::string on_err = ""; /* the part of it that the error stream holds */
    } cases[] = {
        {"upper-case note letters", "z4 C D E",
         "kvor: syntax error near 'C' in line 1\n<script>:1:4: z4 C D E\n" + caret("<script>:1:4: ", 4) + "kvor: note letters are lower case: did you mean 'c'?\n"},
        {"a comment written as in C++", "z4 c\n// x",
         "kvor: syntax error near '/' in line 2\n<script>:2:1: // x\n" + caret("<script>:2:1: ", 1) + "kvor: a comment is written /* ... */\n"},
        {"a misspelt directive word", "{ revreb 0 }",
         "kvor: syntax error near 'revreb' in line 1\n<script>:1:3: { revreb 0 }\n" + caret("<script>:1:3: ", 3) + "kvor: 'revreb' is no directive word: did you mean 'reverb'?\n"},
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
         "kvor: syntax error at the end of the input in line 2\n<script>:2:1: ( z4 c d e )\n" + caret("<script>:2:1: ", 1) + "kvor: expected '=' and a block name, '*' or '['\n"},
        {"a block after a block", "z4 c\n( c d ) ( e )",
         "kvor: syntax error near '(' in line 2\n<script>:2:9: ( c d ) ( e )\n" + caret("<script>:2:9: ", 9) + "kvor: expected '=' and a block name, '*' or '['\n"},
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
        /* the statement cut short by the end is no second fault */
        {"a comment never closed inside a statement", "{ echo 0 10ms /* 0.5 }",
         "kvor: comment-not-closed in line 1\n<script>:1:15: { echo 0 10ms /* 0.5 }\n" + caret("<script>:1:15: ", 15)},
        {"a directive never closed", "z4 c\n{ reverb 0\n",
         "kvor: directive-not-closed in line 2\n<script>:2:1: { reverb 0\n" + caret("<script>:2:1: ", 1) + "kvor: the '{' has no '}' before the end of the score\n",
         "kvor: directive-not-closed in line 2\n<script>:2:1: { reverb 0\n" + caret("<script>:2:1: ", 1) + "kvor: the '{' has no '}' before the end of the score\n"},
        {"a directive never closed inside its statement", "  { echo 0 10ms",
         "kvor: directive-not-closed in line 1\n<script>:1:3:   { echo 0 10ms\n" + caret("<script>:1:3: ", 3) + "kvor: the '{' has no '}' before the end of the score\n",
         "kvor: directive-not-closed in line 1"},
        /* the notes after a brace never closed are read as directive words */
        {"notes after a directive never closed", "{ pat 'p.pat'\nz4 c d e\n{ reverb 0 }",
         "kvor: syntax error near 'c' in line 2\n<script>:2:4: z4 c d e\n" + caret("<script>:2:4: ", 4) + "kvor: the '{' opened at 1:1 is not closed: end the directive with '}'\n",
         "kvor: the '{' opened at 1:1 is not closed"},
        {"a brace opened in a directive", "z4 c { pat 'p.pat' { reverb 0 }",
         "kvor: syntax error near '{' in line 1\n<script>:1:20: z4 c { pat 'p.pat' { reverb 0 }\n" + caret("<script>:1:20: ", 20) + "kvor: the '{' opened at 1:6 is not closed: end the directive with '}'\n",
         "kvor: the '{' opened at 1:6 is not closed"},
        /* a group never closed: where its '<' stands, the innermost one */
        {"a group never closed", "z4 < c ; e > < d ; < f ; g >",
         "kvor: group-not-closed in line 1\n<script>:1:14: z4 < c ; e > < d ; < f ; g >\n" + caret("<script>:1:14: ", 14) + "kvor: the '<' has no '>' before the end of its track\n",
         "kvor: group-not-closed in line 1\n"},
        {"groups never closed before a new track", "z4 < c < d\n\\ z4 e",
         "kvor: group-not-closed in line 1\n<script>:1:8: z4 < c < d\n" + caret("<script>:1:8: ", 8) + "kvor: the '<' has no '>' before the end of its track (and 1 more opened before it)\n",
         "kvor: group-not-closed in line 1\n"},
        /* a meter without bars would turn the bar checks off */
        {"a meter of no beat", "z4 c M 3/0 d |",
         "kvor: meter-out-of-range in line 1\n<script>:1:6: z4 c M 3/0 d |\n" + caret("<script>:1:6: ", 6) + "kvor: a meter counts beats of a note length, both above 0: M 4/4, M 3/4, M 6/8\n",
         "kvor: meter-out-of-range in line 1\n"},
        {"a meter of no beats", "M 0/ 4 z4 c |", "kvor: meter-out-of-range in line 1\n<script>:1:1: M 0/ 4 z4 c |\n" + caret("<script>:1:1: ", 1) + "kvor: a meter counts beats of a note length, both above 0: M 4/4, M 3/4, M 6/8\n",
         "kvor: meter-out-of-range in line 1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        settings.verbose = 0;
        checked r = compile_checked(c.script);
        EXPECT_NE(r.c.result, 0);
        EXPECT_EQ(r.c.out + r.err, c.expected);
        EXPECT_NE(r.err.find(c.on_err), std::string::npos) << r.err;
    }
}

TEST_F(MessageTest, PlacesInInsertedFiles)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/part.kvs", std::string("d4\ne4 ?\n"));
    write_file(dir + "/main.kvs", std::string("z4 L" + dir + "/\n`part.kvs`\nf >\n"));
    settings.verbose = 0;
    compiled r = compile_path(dir + "/main.kvs");
    /* the fault in the inserted file is named by its own line */
    EXPECT_EQ(r.err, "kvor: syntax error near '?' in line 2\npart.kvs:2:4: e4 ?\n" + caret("part.kvs:2:4: ", 4));

    compiler_test_reset();
    settings.verbose = 0;
    write_file(dir + "/main.kvs", std::string("z4 c\n  `nowhere.kvs`\n"));
    r = compile_path(dir + "/main.kvs");
    std::string place = dir + "/main.kvs:2:3: ";
    EXPECT_EQ(r.err, "kvor: script-not-found nowhere.kvs in line 2\n" + place + "  `nowhere.kvs`\n" + caret(place, 3));

    /* a brace left open in an inserted file is named with its file */
    compiler_test_reset();
    settings.verbose = 0;
    write_file(dir + "/open.kvs", std::string("{ pat 'p.pat'\n"));
    write_file(dir + "/main.kvs", std::string("L" + dir + "/\n`open.kvs`\nz4 c d\n"));
    r = compile_path(dir + "/main.kvs");
    std::string err = r.err;
    EXPECT_EQ(msg_lines(err), "kvor: syntax error near 'c' in line 3\n");
    EXPECT_NE(err.find("kvor: the '{' opened at open.kvs:1:1 is not closed: end the directive with '}'\n"),
              std::string::npos)
        << err;
}

/* The column of a message about a word: a directive word is pointed at
   where it begins, though the grammar took its first letters for other
   tokens; names point at their sign. */
TEST_F(MessageTest, ColumnsOfWords)
{
    const struct {
        const char *name;
        std::string script;
        std::string message; /* the message line */
        int line, col;
    } cases[] = {
        {"a misspelt directive word", "{ revreb 0 }", "syntax error near 'revreb'", 1, 3},
        {"a directive word with a letter more", "{ reverbb 0 }", "syntax error near 'reverbb'", 1, 3},
        {"a directive word cut short", "{ master_volum 0.5 }", "syntax error near 'master_volum'", 1, 3},
        {"a longer word than a directive word", "{ sf2_presets 'b.sf2' 0 0 }", "syntax error near 'sf2_presets'", 1, 3},
        {"an upper-case directive word", "{ Reverb 0 }", "syntax error near 'Reverb'", 1, 3},
        {"a misspelt word after a directive", "z4 c\n  { off 0 } { ehco 0 10ms 0.5 }", "syntax error near 'ehco'", 2, 15},
        {"a word for a number", "{ echo 0 10ms half }", "syntax error near 'half'", 1, 15},
        {"a word for a note", "{ wav 'a.wav' c4 c0 q9 }", "syntax error near 'q9'", 1, 21},
        {"a letter for a channel", "{ reverb x }", "syntax error near 'x'", 1, 10},
        {"a number for a time", "{ sustain 100 }", "syntax error near '100'", 1, 11},
        /* in the score each letter is a word of its own: the one at fault */
        {"a letter after notes", "z4 cZ", "syntax error near 'cZ'", 1, 5},
        /* a fault in a block's text stands at its insertion */
        {"a misspelt word in a block", "( { revreb 0 } ) =b z4 $b", "syntax error near 'e'", 1, 24},
        {"a block name", "z4 c $intor", "block-not-found intor", 1, 6},
        {"a mark to go to", "z4 @nowhere", "mark-not-found nowhere", 1, 4},
        {"a mark to check", "z4 c !chk", "mark-not-found chk", 1, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        settings.verbose = 0;
        checked r = compile_checked(c.script);
        std::string all = r.c.out + r.err;
        EXPECT_EQ(msg_lines(all), "kvor: " + c.message + " in line " + std::to_string(c.line) + "\n");
        std::string place = "<script>:" + std::to_string(c.line) + ":" + std::to_string(c.col) + ": ";
        EXPECT_NE(all.find("\n" + place), std::string::npos) << all;
    }
}

/* A line of any length is quoted by at most some hundred characters
   around the place, cut between characters, with the caret under the
   character at fault; a short line is quoted whole. */
TEST_F(MessageTest, LongLinesAreCutAroundThePlace)
{
    const std::string blip = "warning: a note before any length: it lasts nothing and sounds as a short blip; set a "
                             "length first, as in z4 for quarter notes\n";
    std::string rests; /* 200 bytes of rests */
    for (int n = 0; n < 100; n++)
        rests += "r ";
    std::string e_acute = "\xc3\xa9"; /* two bytes, one column */
    std::string accents;              /* 150 bytes in a comment */
    for (int n = 0; n < 75; n++)
        accents += e_acute;
    const struct {
        const char *name;
        std::string script;
        int col;
        std::string quoted; /* the line as quoted */
        std::string caret;  /* the line under it */
    } cases[] = {
        {"a short line whole", "r r c", 5, "r r c", "    ^"},
        {"a line of 160 bytes whole", std::string(150, ' ') + "r r c ", 155, std::string(150, ' ') + "r r c ", std::string(154, ' ') + "^"},
        {"the place near the start", "r c " + rests, 3, "r c " + rests.substr(0, 58) + "...", "  ^"},
        {"the place near the end", rests + "c r", 201, "..." + rests.substr(140) + "c r", std::string(63, ' ') + "^"},
        {"the place in the middle", rests + "c " + rests, 201, "..." + rests.substr(140) + "c " + rests.substr(0, 58) + "...", std::string(63, ' ') + "^"},
        /* the cut moves to the start of a character, never inside one */
        {"a character across the cut before", "/*" + accents + "*/ " + rests.substr(0, 40) + "c " + rests, 196, "..." + accents.substr(134) + "*/ " + rests.substr(0, 40) + "c " + rests.substr(0, 58) + "...", std::string(3 + 8 + 3 + 40, ' ') + "^"},
        {"a character across the cut after", rests + "c " + rests.substr(0, 55) + "/*" + accents + "*/", 201, "..." + rests.substr(140) + "c " + rests.substr(0, 55) + "/*" + e_acute + "...", std::string(63, ' ') + "^"},
        /* tabs stay tabs in the caret line, which the cut does not upset */
        {"tabs before the place", std::string(100, '\t') + "r\tc " + rests, 103, "..." + std::string(58, '\t') + "r\tc " + rests.substr(0, 58) + "...", "   " + std::string(58, '\t') + " \t^"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        checked r = compile_checked(c.script);
        std::string head = "<script>:1:" + std::to_string(c.col) + ": " + blip;
        ASSERT_EQ(r.err.substr(0, head.size()), head);
        EXPECT_EQ(r.err.substr(head.size(), c.quoted.size() + c.caret.size() + 3), c.quoted + "\n" + c.caret + "\n<");
    }

    /* a score of one line of megabytes costs a few lines of message */
    compiler_test_reset();
    settings.verbose = 0;
    std::string huge(4000000, ' ');
    checked r = compile_checked("z4 c" + huge + "? " + huge + "$" + std::string(1000000, 'x'));
    std::string all = r.c.out + r.err;
    EXPECT_EQ(msg_lines(all), "kvor: syntax error near '?' in line 1\n");
    EXPECT_LT(all.size(), 1000u) << all.substr(0, 1000);
    std::string place = "<script>:1:4000005: ...";
    EXPECT_NE(all.find("\n" + place + std::string(60, ' ') + "? " + std::string(58, ' ') + "...\n" + std::string(place.size() + 60, ' ') + "^\n"), std::string::npos);
    /* and a name of a megabyte is named by its first characters */
    compiler_test_reset();
    settings.verbose = 0;
    r = compile_checked("z4 c $" + std::string(1000000, 'x'));
    all = r.c.out + r.err;
    EXPECT_EQ(msg_lines(all), "kvor: block-not-found " + std::string(200, 'x') + "... in line 1\n");
    EXPECT_LT(all.size(), 1000u);
}

/* A NUL byte would end the text of a score without a word: the file is
   refused at it, whatever holds it, with the line quoted and the byte
   shown as \x00. */
TEST_F(MessageTest, NulBytesAreRefusedWhereTheyStand)
{
    using namespace std::string_literals;
    const std::string hint = "kvor: a score is text and has no NUL (zero) bytes: is this a score file? (a text saved as "
                             "UTF-16 is full of them: save it as UTF-8)\n";
    const struct {
        const char *name;
        std::string main, part; /* the script and the file it inserts */
        std::string file;       /* the file named by the message */
        int line, col;
        std::string quoted;
        size_t before; /* the columns of the quoted line before the caret */
        size_t notes;  /* the notes compiled all the same */
    } cases[] = {
        {"between notes", "z4 c \0 d e f g"s, "", "main.kvs", 1, 6, "z4 c \\x00 d e f g", 5, 0},
        {"at the start", "\0z4 c"s, "", "main.kvs", 1, 1, "\\x00z4 c", 0, 0},
        {"in a comment", "z4 c\n/* \0 */ d\n"s, "", "main.kvs", 2, 4, "/* \\x00 */ d", 3, 0},
        {"in a string", "{ pat 'a\0b.pat' } z4 c"s, "", "main.kvs", 1, 9, "{ pat 'a\\x00b.pat' } z4 c", 8, 0},
        {"in a block", "( c \0 d ) =b $b"s, "", "main.kvs", 1, 5, "( c \\x00 d ) =b $b", 4, 0},
        {"in a text saved as UTF-16", "\xff\xfez\0004\0"s, "", "main.kvs", 1, 4, "\\xff\\xfez\\x004\\x00", 9, 0},
        /* an inserted file is refused, the score around it compiled */
        {"in an inserted file", "z4 c\n`part.kvs` d\n", "e\n f \0 g\0"s, "part.kvs", 2, 4, " f \\x00 g\\x00", 3, 2},
    };
    std::string dir = make_temp_dir();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        settings.verbose = 0;
        write_file(dir + "/main.kvs", c.main);
        write_file(dir + "/part.kvs", c.part);
        libpath_add(dir.c_str(), 0);
        compiled r = compile_path("main.kvs");
        std::string err = r.err;
        EXPECT_NE(r.result, 0);
        EXPECT_EQ(r.ev.size(), c.notes);
        std::string place = c.file + ":" + std::to_string(c.line) + ":" + std::to_string(c.col) + ": ";
        EXPECT_EQ(err, "kvor: nul-byte-in-script in line " + std::to_string(c.line) + "\n" + place + c.quoted + "\n" + std::string(place.size() + c.before, ' ') + "^\n" + hint);
        EXPECT_EQ(r.out, "");
    }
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
        settings.verbose = 0;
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
        settings.verbose = 0;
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

    /* a score that does not compile is not played: its errors are told
       without warnings of silent tracks beside them */
    for (const char *script : {"M 3/0\nz4 c d", "z4 c { revreb 0 }", "z4 < c ; e"}) {
        SCOPED_TRACE(script);
        compiler_test_reset();
        checked r = compile_checked(script);
        EXPECT_NE(r.c.result, 0);
        EXPECT_NE(r.err.find("kvor: "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("no instrument"), std::string::npos) << r.err;
    }
}

} // namespace
