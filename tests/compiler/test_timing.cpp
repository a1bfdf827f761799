/*
 * The score's timing: bar checks counted from the bar lines written, at
 * the place of the bar line, in exact arithmetic.
 */
#include "compiler_test.h"

namespace {

struct Timing : CompilerTest {};

/* What a score warns about bars, with a sound so that no other warning
   comes in between. */
std::string bar_warnings(const std::string &score)
{
    compiler_test_reset();
    compiled c = compile_text("{ pat 'p.pat' } " + score);
    EXPECT_EQ(c.result, 0) << c.err;
    return c.err;
}

std::string warning(int line, int col, const std::string &text, const std::string &src_line)
{
    return "<script>:" + std::to_string(line) + ":" + std::to_string(col) + ": warning: " + text + "\n" + src_line +
           "\n" + std::string((size_t)col - 1, ' ') + "^\n";
}

TEST_F(Timing, EveryWrongBarAndOnlyThoseAtTheirBarLines)
{
    const std::string pat = "{ pat 'p.pat' } ";
    struct Case {
        const char *name;
        std::string score;
        std::string warnings;
    } cases[] = {
        {"half a beat over (the truncated check passed it)", "M 3/4 z4 c d e | f g a | b c d z8 e |",
         warning(1, 53 - 16 + 16, "bar 3 holds 3 1/2 beats against the meter's 3 (3/4)",
                 pat + "M 3/4 z4 c d e | f g a | b c d z8 e |")},
        {"an overfull bar does not make the later ones wrong",
         "M 4/4 z4 c d e f | g a b c d | e f g a | b c d e c |",
         warning(1, 46, "bar 2 holds 5 beats against the meter's 4 (4/4)",
                 pat + "M 4/4 z4 c d e f | g a b c d | e f g a | b c d e c |") +
             warning(1, 68, "bar 4 holds 5 beats against the meter's 4 (4/4)",
                     pat + "M 4/4 z4 c d e f | g a b c d | e f g a | b c d e c |")},
        {"all good", "M 4/4 z4 c d e f | g a b c | z8 c d e f z4 g a | z4. c z8 d z2 e |", ""},
        {"a triplet bar", "M 2/4 z8/3 c d e f g a | z4 c d |", ""},
        {"a bar of rests worth two", "M 4/4 z4 c d e f | r1*2 z4 | c d e |",
         warning(1, 52, "bar 4 holds 3 beats against the meter's 4 (4/4)", pat + "M 4/4 z4 c d e f | r1*2 z4 | c d e |")},
        {"a meter change starts the next bar", "M 3/4 z4 c d e | M 2/4 f g | a b c |",
         warning(1, 52, "bar 3 holds 3 beats against the meter's 2 (2/4)", pat + "M 3/4 z4 c d e | M 2/4 f g | a b c |")},
        {"the parts of a group share their bar line", "M 4/4 z4 < c d e f | ; e f g a | > c d e f |", ""},
        {"a double bar line closes one bar", "M 4/4 z4 c d e f | | g a b c |", ""},
        {"each track counts its own bars", "M 3/4 z4 c d e | f g a |\n\\ { pat 'p.pat' } z4 c d | e f g |",
         warning(2, 26, "bar 1 holds 2 beats against the meter's 3 (3/4)", "\\ { pat 'p.pat' } z4 c d | e f g |")},
        {"a third of a beat over", "M 4/4 z4 c d e z4/3 f g |",
         warning(1, 41, "bar 1 holds 4 1/3 beats against the meter's 4 (4/4)", pat + "M 4/4 z4 c d e z4/3 f g |")},
        {"a bar line in a block, at the block's insertion", "( z4 c d e | ) =x\nM 4/4\nz4 c c $x",
         warning(3, 6, "bar 1 holds 4 beats against the meter's 4 (4/4)", "z4 c $x").substr(0, 0) +
             warning(3, 8, "bar 1 holds 5 beats against the meter's 4 (4/4)", "z4 c c $x")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bar_warnings(c.score), c.warnings);
    }
}

TEST_F(Timing, BarWarningsAreSilencedAndChangeNothing)
{
    const char *score = "M 3/4 z4 c d e | f g a | b c d z8 e |";
    compiled loud = compile_text(std::string("{ pat 'p.pat' } ") + score);
    int loud_events = n_song_ev;
    compiler_test_reset();
    settings.verbose = 0;
    compiled quiet = compile_text(std::string("{ pat 'p.pat' } ") + score);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.result, loud.result);
    EXPECT_EQ(loud.result, 0) << "a warning is no error";
    EXPECT_EQ(n_song_ev, loud_events);
    EXPECT_NE(loud.err, "");
    EXPECT_EQ(loud.out, "") << "warnings stay off the output";
}

} // namespace
