/*
 * The score's timing: bar checks counted from the bar lines written, at
 * the place of the bar line, in exact arithmetic.
 */
#include "compiler_test.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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

/* The notes' values, times and volumes of a compiled score. */
struct played {
    std::vector<int> values;
    std::vector<double> times, vols;
};

played play(const std::string &score)
{
    compiler_test_reset();
    compiled c = compile_text(score);
    EXPECT_EQ(c.result, 0) << c.err;
    played p;
    for (const song_ev &e : c.ev)
        if (e.type == SONG_EV_NOTE) {
            p.values.push_back(e.value);
            p.times.push_back(e.time);
            p.vols.push_back(e.vol);
        }
    return p;
}

const std::string ALTERNATIVES = "( c : d : e : f ) =x z4 ";

/* Without a seed the draws are the ones scores always had: the same
   alternatives of a block and the same volumes of v x,y, whatever else
   draws (humanize has a stream of its own). */
TEST_F(Timing, WithoutASeedTheDrawsAreTheOldOnes)
{
    const std::vector<int> picks = {60, 62, 62, 60, 62, 62, 65, 65};
    EXPECT_EQ(play(ALTERNATIVES + "$x $x $x $x $x $x $x $x").values, picks);
    EXPECT_EQ(play(ALTERNATIVES + "{ humanize 20ms 0.1 } $x $x $x $x $x $x $x $x").values, picks)
        << "humanize does not change which alternative a block picks";
    EXPECT_EQ(play(ALTERNATIVES + "v 0.2,0.9 $x $x $x $x $x $x $x $x").values, picks);

    played v = play("v 0.2,0.9 z4 c c c c c c");
    const double vols[] = {0.200, 0.822, 0.402, 0.614, 0.783, 0.674};
    ASSERT_EQ(v.vols.size(), 6u);
    for (size_t i = 0; i < 6; i++)
        EXPECT_NEAR(v.vols[i], vols[i], 0.0005) << i;
    EXPECT_EQ(play("{ swing 8 0.6 } v 0.2,0.9 z4 c c c c c c").vols, v.vols);
}

/* A seed picks the sequence: the same seed the same draws, wherever it
   stands; another seed others. */
TEST_F(Timing, ASeedPicksTheSequence)
{
    std::string eight = "$x $x $x $x $x $x $x $x ";
    played a = play(ALTERNATIVES + "{ seed 7 } " + eight);
    played b = play(ALTERNATIVES + "c c { seed 7 } " + eight);
    played c = play(ALTERNATIVES + "{ seed 8 } " + eight);
    played restart = play(ALTERNATIVES + "{ seed 7 } " + eight + "{ seed 7 } " + eight);
    ASSERT_EQ(a.values.size(), 8u);
    EXPECT_EQ(std::vector<int>(b.values.begin() + 2, b.values.end()), a.values);
    EXPECT_NE(c.values, a.values);
    EXPECT_EQ(std::vector<int>(restart.values.begin() + 8, restart.values.end()), a.values);
    EXPECT_NE(a.values, play(ALTERNATIVES + eight).values) << "seed 7 is not the sequence without a seed";
    EXPECT_EQ(play(ALTERNATIVES + "{ seed 0 } " + eight).values, play(ALTERNATIVES + eight).values)
        << "seed 0 is where the draws start";

    played va = play("{ seed 3 } v 0.2,0.9 z4 c c c c");
    played vb = play("{ seed 4 } v 0.2,0.9 z4 c c c c");
    EXPECT_NE(va.vols, vb.vols);
}

/* Humanize moves each note's start and volume within its bounds, not all
   alike, and the same way every time. The bounds in ms are counted at
   the last tempo: 10 ms at 120 is 1/200 of a whole note. */
TEST_F(Timing, HumanizeStaysWithinItsBounds)
{
    std::string score = "T 120 { humanize 10ms 0.05 } z8 ";
    for (int i = 0; i < 200; i++)
        score += "c ";
    played p = play(score);
    ASSERT_EQ(p.times.size(), 200u);
    double max_dt = 0.0, max_dv = 0.0;
    std::vector<double> dts;
    for (size_t i = 0; i < p.times.size(); i++) {
        double dt = p.times[i] - 0.125 * (double)i;
        double dv = p.vols[i] - 0.75;
        max_dt = std::max(max_dt, std::fabs(dt));
        max_dv = std::max(max_dv, std::fabs(dv));
        EXPECT_GE(p.times[i], 0.0);
        dts.push_back(dt);
    }
    EXPECT_LE(max_dt, 0.005 + 1e-12);
    EXPECT_GT(max_dt, 0.004) << "the jitter reaches near its bound";
    EXPECT_LE(max_dv, 0.05 + 1e-7);
    EXPECT_GT(max_dv, 0.04);
    std::sort(dts.begin(), dts.end());
    EXPECT_LT(dts.front(), 0.0);
    EXPECT_GT(dts.back(), 0.0) << "earlier and later both";
    played again = play(score);
    EXPECT_EQ(again.times, p.times);
    EXPECT_EQ(again.vols, p.vols);
    played off = play("T 120 { humanize 10ms 0.05 } z8 c c { humanize off } c c");
    EXPECT_EQ(off.times[2], 0.25);
    EXPECT_EQ(off.times[3], 0.375);
    EXPECT_EQ(off.vols[3], (sample_t)0.75);
}

/* The draws of a seeded score are the same numbers on every machine: the
   generator is integer arithmetic and the jitter a few exact operations,
   so these values, taken once, must come out bit for bit. */
TEST_F(Timing, TheSameSeedGivesTheSameNumbersEverywhere)
{
    played p = play("T 120 { seed 42 } { humanize 10ms 0.05 } z4 c c c");
    ASSERT_EQ(p.times.size(), 3u);
    char buf[256];
    snprintf(buf, sizeof buf, "%.17g %.17g %.17g / %.17g %.17g %.17g", p.times[0], p.times[1], p.times[2], p.vols[0],
             p.vols[1], p.vols[2]);
    /* recorded when the generator was written; a change here changes the
       sound of every seeded score */
    EXPECT_STREQ(buf, "0 0.24959067673762111 0.50467818722819868 / 0.76184176394293124 0.74451667048142212 "
                      "0.70357671473258565");
}

/* Every form of the timing refuses what it cannot play. */
TEST_F(Timing, OutOfRangeTimingIsAnError)
{
    struct Case {
        const char *score;
        const char *error;
    } cases[] = {
        {"{ rit 0 1 }", "tempo-out-of-range"},
        {"{ accel 80 0 }", "zero-length"},
        {"{ fermata 0 }", "fermata-out-of-range"},
        {"{ fermata -2 }", "fermata-out-of-range"},
        {"{ swing 8 1 }", "swing-out-of-range"},
        {"{ swing 8 0 }", "swing-out-of-range"},
        {"{ humanize 10ms -0.1 }", "humanize-out-of-range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.score);
        compiler_test_reset();
        compiled r = compile_text(c.score);
        EXPECT_NE(r.result, 0);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

} // namespace
