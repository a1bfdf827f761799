/*
 * Scripts that try to make the compiler run for ever, grow without bound,
 * overflow a number or stop the clock: self-inserting blocks and files,
 * huge repetitions, deep nesting, zero lengths, huge values.
 */
#include <cmath>
#include <cstring>

#include "compiler_test.h"
#include "fixtures.h"
#include "song/song.h"

namespace {

// Feeds hostile or extreme scripts to the compiler and checks that each ends with the right
// result, the right messages and bounded, finite state. Most tests run a table of cases through
// one loop: reset, compile, then compare. The result and the messages come back in the compiled
// struct, while the clock, the raw event count and the amount of inserted text are read from the
// compiler's own globals (cs, song, n_song_ev, ls). Those globals hold what the last compilation
// left, so they must be read before the next reset, and each new compilation within a test needs a
// reset first.
struct LimitTest : CompilerTest {};

// The compare takes at most p.size() characters of s, so a text shorter than the prefix counts as
// a mismatch and does not throw.
bool starts_with(const std::string &s, const std::string &p)
{
    return s.compare(0, p.size(), p) == 0;
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1. The tests
// use it to see that an endless insertion is reported once and not once per level.
int count_lines(const std::string &s)
{
    int n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

TEST_F(LimitTest, SelfInsertingBlocksStop)
{
    const struct {
        const char *name;
        std::string script;
        // The expected start of the errors. Cases that end in a newline pin the block name and the
        // line as well; the shorter ones leave both open.
        std::string message;
    } cases[] = {
        {"direct", "( c $a ) =a z4 $a", "kvor: insertion-too-deep a in line 1\n"},
        {"at the end of its text", "( $a ) =a $a", "kvor: insertion-too-deep a in line 1\n"},
        {"through another block", "( $b ) =a ( r $a ) =b $a", "kvor: insertion-too-deep "},
        {"branching", "( $a $a ) =a $a", "kvor: insertion-too-deep a in line 1\n"},
        {"through a repetition", "( ( $a ) * 2 ) =a $a", "kvor: insertion-too-deep "},
        {"a key block made recursive", "( $Em ) =GM $Em", "kvor: insertion-too-deep "},
        /* reported at the line where the endless chain began, not where it was cut */
        {"on a later line", "( c\n$a ) =a\n\nz4 $a\nd\n", "kvor: insertion-too-deep a in line 4\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        compiled r = compile_text(c.script);
        EXPECT_NE(r.result, 0);
        std::string errors = without_warnings(r.err);
        EXPECT_TRUE(starts_with(errors, c.message)) << r.err;
        EXPECT_EQ(count_lines(errors), 1) << "reported once";
        // n_song_ev counts the raw song array, whose first two entries come before anything the
        // script makes, hence the 2. The rest allows about one event per insertion level, so a
        // branching block that went on after the limit with notes in it would overrun the bound.
        EXPECT_LE(n_song_ev, 2 + KV_MAX_INSERT_DEPTH + 1);
    }
    /* the notes before the limit are kept */
    compiler_test_reset();
    compiled r = compile_text("( c $a ) =a z4 $a");
    // Each level plays its c before it inserts the next, so the notes number exactly as many as
    // the levels allowed. The note count would change if the limit threw away earlier events or
    // let one more level in.
    EXPECT_EQ((int)r.ev.size(), KV_MAX_INSERT_DEPTH);
}

TEST_F(LimitTest, SelfInsertingFilesStop)
{
    std::string dir = make_temp_dir();
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        // In the case through a block the value is 2: the block's text holds a newline, so $b,
        // where the chain begins, stands on the second line.
        int line; /* of the first insertion in the main script */
    } cases[] = {
        {"itself", {{"self.kvs", "c `self.kvs`\n"}}, 1},
        {"itself without a newline", {{"self.kvs", "`self.kvs`"}}, 1},
        {"itself twice per line", {{"self.kvs", "`self.kvs`\n`self.kvs`\n"}}, 1},
        {"through another file", {{"self.kvs", "`other.kvs`\n"}, {"other.kvs", "r `self.kvs`\n"}}, 1},
        {"through a block", {{"self.kvs", "( `self.kvs`\n) =b $b\n"}}, 2},
    };
    int k = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case calls its main script self.kvs, so each gets a numbered directory of its own
        // and cannot read files written by the case before.
        std::string sub = dir + "/" + std::to_string(k++);
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        for (const auto &f : c.files)
            write_file(sub + "/" + f.first, f.second);
        compiler_test_reset();
        compiled r = compile_path(sub + "/self.kvs");
        EXPECT_NE(r.result, 0);
        std::string errors = without_warnings(r.err);
        EXPECT_TRUE(starts_with(errors, "kvor: insertion-too-deep ")) << r.err.substr(0, 200);
        EXPECT_EQ(count_lines(errors), 1);
        // Keeps the subtraction below from wrapping: with fewer than 11 characters the start
        // position would be huge and substr would throw.
        ASSERT_GE(errors.size(), 11u);
        // The 11 characters are " in line " (9), one digit and the newline, so this check fits
        // only line numbers from 1 to 9. A case with a later line needs a longer tail.
        EXPECT_EQ(errors.substr(errors.size() - 11), " in line " + std::to_string(c.line) + "\n");
    }
}

TEST_F(LimitTest, LargeRepetitionsStillWork)
{
    compiled r = compile_text("z16 ( c d ) * 100000");
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.ev.size(), 200000u);
    EXPECT_EQ(r.ev.back().value, 62);
    // 200000 sixteenths make 12500. A sixteenth and its multiples are exact in binary, so the sum
    // carries no rounding and can be compared for equality.
    EXPECT_EQ(cs.cur_time, 200000 / 16.0);

    /* nested repetitions multiply without being taken for recursion */
    compiler_test_reset();
    // The 10 * 10 * 10 * 10 = 10000 rests come before z4 sets a length. The expected start at 0
    // holds that such rests take no time.
    r = compile_text("( ( ( ( r ) * 10 ) * 10 ) * 10 ) * 10 z4 c");
    EXPECT_EQ(r.result, 0) << r.err;
    ASSERT_EQ(r.ev.size(), 1u);
    EXPECT_EQ(r.ev[0].time, 0.0);

    /* a chain of blocks deeper than one thousand, each inserting the next once */
    compiler_test_reset();
    // $b900 inserts $b899 and so on down to $b0, 901 insertions deep for a single c, and the two
    // uses give two notes. The chain must stay within KV_MAX_INSERT_DEPTH, so lowering that limit
    // can break this part.
    std::string s = "( c ) =b0\n";
    for (int n = 1; n <= 900; n++)
        s += "( $b" + std::to_string(n - 1) + " ) =b" + std::to_string(n) + "\n";
    s += "z4 $b900 $b900";
    r = compile_text(s);
    EXPECT_EQ(r.result, 0) << r.err.substr(0, 200);
    EXPECT_EQ(r.ev.size(), 2u);

    /* one thousand sequential insertions do not add up to a depth */
    compiler_test_reset();
    s = "( c ) =x z4";
    for (int n = 0; n < 3000; n++)
        s += " $x";
    r = compile_text(s);
    EXPECT_EQ(r.result, 0) << r.err.substr(0, 200);
    EXPECT_EQ(r.ev.size(), 3000u);
}

TEST_F(LimitTest, HugeGrowthIsRefused)
{
    // Growth is limited by the text inserted and not by the events made: the empty block would
    // give no event at all, yet two thousand million copies of it are refused too.
    const struct {
        const char *name;
        std::string script;
    } cases[] = {
        {"huge count", "( c ) * 2147483647"},
        {"huge count of an empty block", "( ) * 2000000000"},
        {"huge count of alternatives", "( r : r ) * 2147483647"},
        /* found by the fuzzer: millions of copies of a short block */
        {"millions of copies", "( cd : ef : g ) =x $x $x $x\n( a b ) * 3333333 @END"},
        {"exponential blocks", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        std::string s = c.script;
        // An empty script marks the case that is built here, as its 41 block definitions are too
        // long to write in the table.
        if (s.empty()) {
            /* each block holds the previous one twice: 2^40 rests */
            s = "( r ) =a0\n";
            for (int n = 1; n <= 40; n++)
                s += "( $a" + std::to_string(n - 1) + " $a" + std::to_string(n - 1) + " ) =a" + std::to_string(n) + "\n";
            s += "$a40 c";
        }
        compiled r = compile_text(s);
        EXPECT_NE(r.result, 0);
        std::string errors = without_warnings(r.err);
        EXPECT_TRUE(starts_with(errors, "kvor: insertion-too-large ")) << r.err.substr(0, 200);
        EXPECT_EQ(count_lines(errors), 1);
        // The running total must still be within the limit after the refusal, so an insertion has
        // to be measured before it is added and not after.
        EXPECT_LE(ls.inserted_text, (long long)KV_MAX_INSERTED_TEXT);
    }
}

TEST_F(LimitTest, DeepNesting)
{
    /* groups */
    std::string s = "z4 ";
    for (int n = 0; n < 50000; n++)
        s += "< c ";
    for (int n = 0; n < 50000; n++)
        s += "> ";
    compiled r = compile_text(s);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.ev.size(), 50000u);
    // Every group opened was closed again, so no open group may be left on the compiler's stack.
    EXPECT_EQ(cs.n_groups, 0);

    /* parentheses of a block */
    compiler_test_reset();
    s = std::string(200000, '(') + "c" + std::string(200000, ')') + " * 1";
    r = compile_text(s);
    // 2 is the result of a syntax error; errors the compiler reports by a name of its own, such as
    // group-not-closed, give 1.
    EXPECT_EQ(r.result, 2) << "the inner parentheses are character tokens";
    EXPECT_EQ(msg_lines(r.err), "kvor: syntax error at the end of the input in line 1\n");

    /* many statements: the statement list does not deepen the parse stack */
    compiler_test_reset();
    s.clear();
    for (int n = 0; n < 30000; n++)
        s += "c ";
    r = compile_text(s);
    EXPECT_EQ(r.result, 0);

    /* a long chain of octave marks and accidentals on one note */
    compiler_test_reset();
    // The marks cancel in pairs: 20000 octaves up and down, 30000 sharps and flats, which leaves
    // the plain c, 60. On the way the pitch is some 240000 semitones too high, so the range may be
    // judged only once the note is complete.
    s = "c" + std::string(20000, '\'') + std::string(20000, ',') + std::string(30000, '#') + std::string(30000, '&');
    r = compile_text(s);
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.ev.size(), 1u);
    EXPECT_EQ(r.ev[0].value, 60);

    /* unterminated everything: a block, string, comment, directive or
       group still open at the end is an error where it opened, the one
       that swallowed the others */
    const struct {
        const char *text;
        const char *message;
    } open_ends[] = {
        {"(((((", "kvor: block-not-closed in line 1\n"},
        {"{ 'abc", "kvor: string-not-closed in line 1\n"},
        {"/* c d", "kvor: comment-not-closed in line 1\n"},
        {"x 4~", "kvor: syntax error at the end of the input in line 1\n"},
        {"{ wav 'a' 1 2 }", "kvor: syntax error at the end of the input in line 1\n"},
        {"{ wav 'a' 1 2", "kvor: directive-not-closed in line 1\n"},
        {"z4 c {", "kvor: directive-not-closed in line 1\n"},
        {"{ off 0 /* }", "kvor: comment-not-closed in line 1\n"},
        {"{ pat 'x }", "kvor: string-not-closed in line 1\n"},
        {"z4 < c ; d", "kvor: group-not-closed in line 1\n"},
        {"z4 <\n< c\n", "kvor: group-not-closed in line 2\n"},
        {"< ( c", "kvor: block-not-closed in line 1\n"},
    };
    for (const auto &c : open_ends) {
        SCOPED_TRACE(c.text);
        compiler_test_reset();
        r = compile_text(c.text);
        // The table mixes syntax errors, which give 2, with unclosed constructs, which give 1, so
        // either is accepted and the message tells them apart.
        EXPECT_GE(r.result, 1);
        EXPECT_EQ(msg_lines(r.err), c.message);
    }

    /* twenty thousand groups left open: one message */
    compiler_test_reset();
    settings.verbose = 0;
    r = compile_text(std::string(20000, '<') + " c4");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(msg_lines(r.err), "kvor: group-not-closed in line 1\n");
    // The message names one group and counts the other 20000 - 1 = 19999. The count is looked for
    // in the full error text because msg_lines leaves it out, as the comparison above shows.
    EXPECT_NE(r.err.find("(and 19999 more opened before it)"), std::string::npos) << r.err;
}

TEST_F(LimitTest, ZeroLengthIsReportedAndTheClockStaysFinite)
{
    const struct {
        const char *script;
        int line;
        // Where the clock must stand at the end. In "z4 c r0 d" it stays at 0.25, as d adds
        // nothing after the zero length; after "l 0" the group still takes its quarter, 0.25 +
        // 0.25 = 0.5.
        double clock;
    } cases[] = {
        {"c0 d", 1, 0.0},
        {"z4 c\nz0 c d", 2, 0.25},
        {"z4 c r0 d", 1, 0.25},
        {"z4 c l 0 < d ; e >", 1, 0.5},
        {"z4 c k0", 1, 0.25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        compiler_test_reset();
        compiled r = compile_text(c.script);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(msg_lines(r.err), "kvor: zero-length in line " + std::to_string(c.line) + "\n");
        EXPECT_TRUE(std::isfinite(cs.cur_time));
        EXPECT_EQ(cs.cur_time, c.clock);
        for (const song_ev &e : r.ev) {
            EXPECT_TRUE(std::isfinite(e.time));
            EXPECT_TRUE(std::isfinite(e.len));
        }
    }
}

TEST_F(LimitTest, HugeValuesStayDefined)
{
    // 400 digits lie beyond the largest double, about 1.8e308, and the cases cut it to choose a
    // side. With 300 digits a dotted length, about 1.5e300, is still finite and draws no message.
    // With 308 digits one note of about 1e308 fits, but the second brings the clock to 2e308,
    // which is time-out-of-range.
    const std::string big(400, '9');
    const struct {
        const char *name;
        std::string script;
        // All the messages expected, in order; empty means the value is taken without one. A note
        // out of range is reported per note, so the octave and transposition cases with two notes
        // list the message twice.
        std::string out;
    } cases[] = {
        {"octave beyond int", "o 99999999999 c", "kvor: note-out-of-range in line 1\n"},
        {"octave steps saturate", "o +2147483647 o +2147483647 c o -2147483648 o -2147483648 c",
         "kvor: note-out-of-range in line 1\nkvor: note-out-of-range in line 1\n"},
        {"transposition at the limit", "t 2147483647 c t -2147483648 b", "kvor: note-out-of-range in line 1\nkvor: note-out-of-range in line 1\n"},
        {"arpeggio offsets at the limit", "x 4+2147483647/2147483647 \\ c", ""},
        {"huge multiplier", "c1*" + big + ".0 d", "kvor: length-out-of-range in line 1\n"},
        {"huge dotted chain", "z1*" + big.substr(0, 300) + ".0 z1*" + big.substr(0, 300) + ".0. c", ""},
        {"clock beyond doubles", "z1*" + big.substr(0, 308) + ".0 c c", "kvor: time-out-of-range in line 1\n"},
        {"huge wav channels", "{ wav 'a' 1 2 3 4 5 " + big + " -" + big + " }", ""},
        {"midi channel at the limit", "{ midi_channel -2147483648 }", ""},
        {"absolute note beyond int", "{ wav 'a' c99999999999 }", ""},
        {"pitch stretch of an endless length", "{ pitch_stretch 60 " + big + ".0 1 }", "kvor: time-out-of-range in line 1\n"},
        {"many tracks", std::string(3000, '\\') + " c", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        compiled r = compile_text(c.script);
        EXPECT_EQ(msg_lines(r.err), c.out);
        EXPECT_TRUE(std::isfinite(cs.cur_time));
    }
    compiler_test_reset();
    compile_text("{ wav 'a' 1 2 3 4 5 " + big + ".5 -" + big + " }");
    // Guards the reads of song[2]: the script's first event follows the two entries every song
    // starts with.
    ASSERT_EQ(n_song_ev, 3);
    EXPECT_EQ(song[2].channel, 2147483647);
    // Numbers beyond int are clamped to its ends. The lowest int is written as -2147483647 - 1
    // because 2147483648 does not fit an int, so its negation would have a wider type.
    EXPECT_EQ(song[2].skip_channels, -2147483647 - 1);
    compiler_test_reset();
    compile_text("{ midi_channel -2147483648 }");
    EXPECT_EQ(song[2].channel, -2147483647 - 1);
    compiler_test_reset();
    compile_text(std::string(3000, '\\') + " c");
    EXPECT_EQ(song[2].trk_id, 3000);
}

TEST_F(LimitTest, TrackNumbersStayBelowTheLimit)
{
    /* an arpeggio copy beyond the last track is refused, the note stays */
    compiler_test_reset();
    compiled r = compile_text("x 4/2147483647, 8/7 z4 c");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(msg_lines(r.err), "kvor: track-out-of-range in line 1\n");
    // Two events remain of three: the note itself on track 0 and the copy moved by 7. The copy
    // moved by 2147483647 is dropped with the one message, and it does not stop the copy after it.
    ASSERT_EQ(r.ev.size(), 2u);
    EXPECT_EQ(r.ev[0].trk_id, 0);
    EXPECT_EQ(r.ev[1].trk_id, 7);

    /* one backslash too many: the last track goes on */
    compiler_test_reset();
    // Tracks count from 0, so KVOR_MAX_TRACKS - 1 backslashes reach the last one and the final
    // backslash here is the one refused.
    std::string many(KVOR_MAX_TRACKS, '\\');
    r = compile_text(many + " z4 c");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(msg_lines(r.err), "kvor: track-out-of-range in line 1\n");
    ASSERT_EQ(r.ev.size(), 1u);
    EXPECT_EQ(r.ev[0].trk_id, KVOR_MAX_TRACKS - 1);
}

TEST_F(LimitTest, HighBytesOnlyWhereTextIsFree)
{
    const struct {
        const char *name;
        std::string script;
        // 2 means the byte was a syntax error. The file name case gives 1, so the byte is accepted
        // there and the insertion fails for another reason: the test creates no such file.
        int result;
    } cases[] = {
        {"in a comment", "/* caf\xc3\xa9 */ c", 0},
        {"in a string", "{ song_info 'Dvo\xc5\x99\xc3\xa1k' 'x' }", 0},
        {"in a block", "( c /* \xe9 */ ) =x $x", 0},
        {"in a file name", "`\xe9.kvs`", 1},
        {"in a library path", "L/tmp/\xe9/ c", 0},
        {"in score text", "c \xc3\xa9", 2},
        {"in a block once inserted", "( \xe9 ) =x $x", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        compiled r = compile_text(c.script);
        EXPECT_EQ(r.result, c.result) << r.err;
    }
}

/* A second compilation after a reset starts clean, whatever the first
   one left behind. */
TEST_F(LimitTest, ResetAfterAbandonedCompilations)
{
    for (const char *left : {"( c $a ) =a $a", "{ wav", "( c d", "/* x", "c ? d e f", "`x`"}) {
        SCOPED_TRACE(left);
        compiler_test_reset();
        compile_text(left);
        // This is the reset under test. The text before it leaves a block, a comment or a
        // directive open, or hits the insertion limit, and none of that may leak into the next
        // compilation.
        compiler_test_reset();
        compiled r = compile_text("z4 c d");
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(without_warnings(r.err), "");
        EXPECT_EQ(r.ev.size(), 2u);
        // The second script inserts no block, so these two values must still be the ones the reset
        // gave them.
        EXPECT_EQ(cs.block_seed, 0u);
        EXPECT_EQ(ls.inserted_text, 0);
    }
}

} // namespace

namespace {

/* Scripts pieced together at random (a fixed sequence) from the words of
   the language, its edge values and stray bytes: whatever they say, the
   compiler ends, keeps its clock finite and reports through its channel. */
TEST_F(LimitTest, RandomScriptsEndCleanly)
{
    const char *const words[] = {
        "c",
        "d'",
        "e&,",
        "f#",
        "4",
        "8.",
        "/3",
        "/5",
        "*",
        "1.5",
        "0",
        "+3",
        "-2",
        "-.5",
        "r",
        "z",
        "k",
        "o",
        "t",
        "s",
        "v",
        "v 0.2,0.9",
        "l",
        "<",
        ";",
        ">",
        "|",
        "\\",
        "T",
        "M 3/4",
        "x",
        "~",
        ",",
        "^m",
        "@m",
        "!m",
        "^START",
        "@END",
        "A#-&",
        "A",
        "$GM",
        "$x",
        "$y",
        "( c $x ) =x",
        "( d : e ) =y",
        "( $y $y ) =x",
        "(",
        ")",
        "=x",
        "* 3",
        "* 0",
        "`nothing.kvs`",
        "L./",
        "{",
        "}",
        "wav",
        "'a.wav'",
        "sf2",
        "echo",
        "vol",
        "250ms",
        "1s",
        "c#4",
        "flanger",
        "reverb",
        "pitch_stretch",
        "time_stretch",
        "/*",
        "*/",
        "\n",
        " ",
        "\r",
        "\xe9",
        "99999999999",
        "2147483647",
        "'",
        "\"",
    };
    const int n_words = sizeof words / sizeof words[0];
    unsigned int seed = 12345;
    for (int n = 0; n < 5000; n++) {
        std::string s;
        int len = 1 + kv_rnd(&seed) % 40;
        for (int k = 0; k < len; k++) {
            s += words[kv_rnd(&seed) % n_words];
            // About one word in three gets no space after it and runs into the next, as "c" and
            // "4" into "c4", which makes tokens the list does not hold.
            s += kv_rnd(&seed) % 3 ? " " : "";
        }
        SCOPED_TRACE(s);
        compiler_test_reset();
        compiled r = compile_text(s);
        // Any result from 0 up will do, since a random script may be valid or not. The checks are
        // assertions, so the run stops at the first bad script and the trace shows its text.
        ASSERT_GE(r.result, 0);
        ASSERT_TRUE(std::isfinite(cs.cur_time));
        ASSERT_LE(n_song_ev, 2 + 200000);
        /* every message is a compiler line, perhaps with its place (the
           line quoted after it and a caret), or a warning at a place */
        size_t pos = 0;
        bool quoted_next = false;
        while (pos < r.err.size()) {
            size_t end = r.err.find('\n', pos);
            // Each message must end in a newline, the last one included.
            ASSERT_NE(end, std::string::npos);
            std::string line = r.err.substr(pos, end - pos);
            bool caret = line.find_first_not_of(" \t") == line.size() - 1 && line.back() == '^';
            if (!quoted_next && !caret && !starts_with(line, "imm volume:") && !starts_with(line, "<script>:")) {
                ASSERT_TRUE(starts_with(line, "kvor: ")) << line;
            }
            // Set after the check, for the next round: the line that follows a warning is the
            // script's own text and may hold anything, so it is excused from the prefix test once.
            quoted_next = starts_with(line, "<script>:") && line.find(": warning: ") != std::string::npos;
            pos = end + 1;
        }
    }
}

} // namespace
