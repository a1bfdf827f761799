/*
 * How a score says the music is played, on the events it compiles to: ties,
 * dynamics and accents, articulations, hairpins on the expression
 * controller, repeats with endings, drum names and a note's own volume.
 */
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "compiler_test.h"

namespace {

struct ExpressionTest : CompilerTest {};

/* A note as "pitch@time len vol", the fields a musician checks. */
std::string note_str(const song_ev &e)
{
    char buf[128];
    snprintf(buf, sizeof buf, "%d@%g len=%g vol=%.4f", e.value, e.time, e.len, e.vol);
    return buf;
}

std::vector<std::string> notes(const compiled &c)
{
    std::vector<std::string> v;
    for (const song_ev &e : c.ev)
        if (e.type == SONG_EV_NOTE)
            v.push_back(note_str(e));
    return v;
}

/* The expression events: "time: value over len". */
std::vector<std::string> expressions(const compiled &c)
{
    std::vector<std::string> v;
    for (const song_ev &e : c.ev)
        if (e.type == SONG_EV_SS_CONTROL && e.value == SONG_CTL_EXPRESSION) {
            char buf[96];
            snprintf(buf, sizeof buf, "%g: %.3f over %g", e.time, e.amount, e.len);
            v.push_back(buf);
        }
    return v;
}

std::string vol(int velocity)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.4f", velocity / 127.0);
    return buf;
}

typedef std::vector<std::string> strs;

struct note_case {
    const char *name;
    std::string script;
    strs expected;       /* the notes */
    const char *warning; /* a text the warnings hold, or null for no tie left open */
};

void check_notes(const note_case *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const note_case &c = cases[i];
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        settings.verbose = 1;
        compiled r = compile_text(c.script);
        EXPECT_EQ(r.result, 0) << r.err;
        EXPECT_EQ(notes(r), c.expected);
        EXPECT_EQ(r.out.find("Measure boundary check failed"), std::string::npos) << r.out;
        if (c.warning == nullptr)
            EXPECT_EQ(r.err.find("a tie without"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
}

} // namespace

/* A tie makes one note of the tied ones: the first sounds from its start
   to the sounding end of the last, and the others make no event. Bar lines
   between them are checked where they stand. */
TEST_F(ExpressionTest, TiesJoinNotesOfOnePitch)
{
    const note_case cases[] = {
        {"across a bar line", "z2 c c~ | c4 d4 z2 r | c1 |", {"60@0 len=0.4 vol=0.7500", "60@0.5 len=0.7 vol=0.7500", "62@1.25 len=0.2 vol=0.7500", "60@2 len=0.8 vol=0.7500"}, nullptr},
        {"three notes in a row", "z4 c~ c~ c", {"60@0 len=0.7 vol=0.7500"}, nullptr},
        {"the last note's articulation ends it", "z4 c~ c-.", {"60@0 len=0.375 vol=0.7500"}, nullptr},
        {"a chord ties note by note", "z2 < c~ ; e~ ; g > < c8 ; e8 ; g8 >", {"60@0 len=0.6 vol=0.7500", "64@0 len=0.6 vol=0.7500", "67@0 len=0.4 vol=0.7500", "67@0.5 len=0.1 vol=0.7500"}, nullptr},
        {"a tie in the key's pitch", "$GM z4 f~ f", {"66@0 len=0.45 vol=0.7500"}, nullptr},
        {"the tied note keeps its volume", "z4 c~0.5~ c~1", {"60@0 len=0.45 vol=0.5000"}, nullptr},
        {"a number after the '~' is still the note's volume", "z4 c~ 0.5 d", {"60@0 len=0.2 vol=0.5000", "62@0.25 len=0.2 vol=0.7500"}, nullptr},
        {"a tie to another pitch joins nothing", "z4 c~ d", {"60@0 len=0.2 vol=0.7500", "62@0.25 len=0.2 vol=0.7500"}, "a tie without a note of the same pitch"},
        {"a tie to a note that starts later joins nothing", "z4 c~ r c", {"60@0 len=0.2 vol=0.7500", "60@0.5 len=0.2 vol=0.7500"}, "a tie without a note of the same pitch"},
        {"a tie does not reach into the next track", "z4 c~ \\ z4 c", {"60@0 len=0.2 vol=0.7500", "60@0 len=0.2 vol=0.7500"}, "a tie without a note of the same pitch"},
    };
    check_notes(cases, sizeof cases / sizeof cases[0]);
}

/* The dynamics set the velocity of the following notes by the table of
   notation programs; an accent is one note louder, the articulations set
   one note's sounding part, and the track's staccato stays for the rest. */
TEST_F(ExpressionTest, DynamicsAccentsAndArticulations)
{
    const struct {
        const char *mark;
        int velocity;
    } table[] = {{"ppp", 16}, {"pp", 33}, {"p", 49}, {"mp", 64}, {"mf", 80}, {"f", 96}, {"ff", 112}, {"fff", 127}};
    for (const auto &d : table) {
        SCOPED_TRACE(d.mark);
        compiler_test_reset();
        compiled r = compile_text(std::string("{ ") + d.mark + " } z4 c d");
        ASSERT_EQ(r.result, 0) << r.err;
        EXPECT_EQ(notes(r), (strs{"60@0 len=0.2 vol=" + vol(d.velocity), "62@0.25 len=0.2 vol=" + vol(d.velocity)}));
    }

    const note_case cases[] = {
        {"an accent raises one note", "{ mf } z4 c-> d", {"60@0 len=0.2 vol=" + vol(96), "62@0.25 len=0.2 vol=" + vol(80)}, nullptr},
        {"an accent stops at the full volume", "{ fff } z4 c->", {"60@0 len=0.2 vol=1.0000"}, nullptr},
        {"staccato, staccatissimo, tenuto, legato", "s 0.9 z4 c-. d-! e-- f-~ g", {"60@0 len=0.125 vol=0.7500", "62@0.25 len=0.0625 vol=0.7500", "64@0.5 len=0.25 vol=0.7500", "65@0.75 len=0.28125 vol=0.7500", "67@1 len=0.225 vol=0.7500"}, nullptr},
        {"an accent and an articulation together", "z4 c->-.", {"60@0 len=0.125 vol=0.8760"}, nullptr},
        {"a dynamic in braces with other words", "{ p sustain 20ms } z4 c", {"60@0 len=0.2 vol=" + vol(49)}, nullptr},
    };
    check_notes(cases, sizeof cases / sizeof cases[0]);
}

/* `c4~0.5` is the volume of that note alone, and of its arpeggio copies. */
TEST_F(ExpressionTest, ANotesOwnVolume)
{
    const note_case cases[] = {
        {"one note", "z4 c~0.25 d", {"60@0 len=0.2 vol=0.2500", "62@0.25 len=0.2 vol=0.7500"}, nullptr},
        {"over a random range, without a draw", "v 0.5,0.9 z4 c~1 d~1", {"60@0 len=0.2 vol=1.0000", "62@0.25 len=0.2 vol=1.0000"}, nullptr},
        {"its arpeggio copies", "x 8+7~0.5 z4 c~0.8", {"60@0 len=0.2 vol=0.8000", "67@0.125 len=0.2 vol=0.4000"}, nullptr},
    };
    check_notes(cases, sizeof cases / sizeof cases[0]);
}

/* A hairpin: from its start the notes play at its louder end, and the
   expression brings the level of each moment to the velocity of that
   moment, in a straight line. For SoundFont voices (and tracks without an
   instrument) the expression is the velocity's fraction of the louder end,
   one ramp; for wav voices its square root, in 16 pieces. */
TEST_F(ExpressionTest, HairpinsMoveTheExpression)
{
    const struct {
        const char *name;
        std::string script;
        strs notes;
        strs expression;
    } cases[] = {
        {"a crescendo", "{ p cresc ff 1 } z4 c d", {"60@0 len=0.2 vol=" + vol(112), "62@0.25 len=0.2 vol=" + vol(112)}, {"0: 55.562 over 0", "0: 127.000 over 1"}},
        {"a diminuendo, then a dynamic", "z4 { f } c { dim p 2 } d r r { mf } e", {"60@0 len=0.2 vol=" + vol(96), "62@0.25 len=0.2 vol=" + vol(96), "64@1 len=0.2 vol=" + vol(80)}, {"0.25: 64.823 over 0.5", "1: 127.000 over 0"}},
        /* the second starts at p: its notes play at mf, the expression
           moves to p's fraction of mf at once and rises from there */
        {"one hairpin after another starts where the last ends", "{ f dim p 2 } z2 c { cresc mf 2 } c", {"60@0 len=0.4 vol=" + vol(96), "60@0.5 len=0.4 vol=" + vol(80)}, {"0: 64.823 over 0.5", "0.5: 77.788 over 0", "0.5: 127.000 over 0.5"}},
        {"a hairpin of no length is a dynamic", "{ p cresc f 8*0 } z4 c", {"60@0 len=0.2 vol=" + vol(96)}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        compiled r = compile_text(c.script);
        EXPECT_EQ(notes(r), c.notes);
        EXPECT_EQ(expressions(r), c.expression);
    }

    /* wav voices: the square root of the fraction, in 16 pieces */
    compiler_test_reset();
    compiled r = compile_text("{ wav 'x.wav' c5 c0 c9 } { ff dim p 1 } z1 c");
    strs e = expressions(r);
    ASSERT_EQ(e.size(), 16u);
    for (int k = 0; k < 16; k++) {
        SCOPED_TRACE(k);
        double v = 112.0 + (49.0 - 112.0) * (k + 1) / 16.0;
        char want[96];
        snprintf(want, sizeof want, "%g: %.3f over %g", k / 16.0, 127.0 * sqrt(v / 112.0), 1.0 / 16.0);
        EXPECT_EQ(e[(size_t)k], want);
    }
}

/* Repeats with endings: the body, then each pass's ending; the body's
   random alternatives are drawn for each pass. */
TEST_F(ExpressionTest, RepeatsWithEndings)
{
    const note_case cases[] = {
        {"one pass per ending", "z4 ( c d ) [ ( e ) ( f ) ]", {"60@0 len=0.2 vol=0.7500", "62@0.25 len=0.2 vol=0.7500", "64@0.5 len=0.2 vol=0.7500", "60@0.75 len=0.2 vol=0.7500", "62@1 len=0.2 vol=0.7500", "65@1.25 len=0.2 vol=0.7500"}, nullptr},
        {"more passes than endings: the first ending serves the first passes", "z4 ( c ) [ 3 ( d ) ( e ) ]", {"60@0 len=0.2 vol=0.7500", "62@0.25 len=0.2 vol=0.7500", "60@0.5 len=0.2 vol=0.7500", "62@0.75 len=0.2 vol=0.7500", "60@1 len=0.2 vol=0.7500", "64@1.25 len=0.2 vol=0.7500"}, nullptr},
        /* the draws from a fresh generator are 0, 9889, 61289, 19592, 34833,
           44677: the body takes the first, third and fifth */
        {"the body's alternatives, drawn per pass", "z4 ( c : d ) [ ( e ) ( f ) ( g ) ]", {"60@0 len=0.2 vol=0.7500", "64@0.25 len=0.2 vol=0.7500", "62@0.5 len=0.2 vol=0.7500", "65@0.75 len=0.2 vol=0.7500", "62@1 len=0.2 vol=0.7500", "67@1.25 len=0.2 vol=0.7500"}, nullptr},
        {"bar lines in the body and the endings", "M 2/4 z4 ( c d | ) [ ( e f | ) ( g2 | ) ] a2 |", {"60@0 len=0.2 vol=0.7500", "62@0.25 len=0.2 vol=0.7500", "64@0.5 len=0.2 vol=0.7500", "65@0.75 len=0.2 vol=0.7500", "60@1 len=0.2 vol=0.7500", "62@1.25 len=0.2 vol=0.7500", "67@1.5 len=0.4 vol=0.7500", "69@2 len=0.4 vol=0.7500"}, nullptr},
        /* a repetition inserts its copies before the next token is read:
           the block after it is read after them */
        {"a plain repetition is as it was", "z4 ( c ) * 2 ( d ) * 1", {"60@0 len=0.2 vol=0.7500", "60@0.25 len=0.2 vol=0.7500", "62@0.5 len=0.2 vol=0.7500"}, nullptr},
    };
    check_notes(cases, sizeof cases / sizeof cases[0]);

    compiler_test_reset();
    compiled r = compile_text("z4 ( c ) [ 1 ( d ) ( e ) ]");
    EXPECT_NE(r.result, 0);
    EXPECT_EQ(msg_lines(r.out + r.err), "kvor: too-many-endings 2 endings for 1 passes in line 1\n");
    EXPECT_TRUE(notes(r).empty());
}

/* In a drum track the General MIDI percussion keys are written by name. */
TEST_F(ExpressionTest, DrumNames)
{
    const note_case cases[] = {
        {"the short names", "{ drums } z8 bd hh sn oh cr rd", {"36@0 len=0.1 vol=0.7500", "42@0.125 len=0.1 vol=0.7500", "38@0.25 len=0.1 vol=0.7500", "46@0.375 len=0.1 vol=0.7500", "49@0.5 len=0.1 vol=0.7500", "51@0.625 len=0.1 vol=0.7500"}, nullptr},
        {"long names, lengths and marks", "{ drums } bassdrum4 opentriangle8-> acousticbassdrum8~", {"36@0 len=0.2 vol=0.7500", "81@0.25 len=0.1 vol=0.8760", "35@0.375 len=0.1 vol=0.7500"}, "a tie without a note"},
        {"names written together: the longest name first", "{ drums } z8 bdsn sncr hhor", {"36@0 len=0.1 vol=0.7500", "38@0.125 len=0.1 vol=0.7500", "38@0.25 len=0.1 vol=0.7500", "49@0.375 len=0.1 vol=0.7500", "46@0.5 len=0.1 vol=0.7500"}, nullptr},
        {"the key is the note: no octave, key or transposition", "{ drums } o 3 t 5 $GM z4 bd r4 o 5 c", {"36@0 len=0.2 vol=0.7500", "65@0.5 len=0.2 vol=0.7500"}, nullptr},
        {"a new track reads note letters again", "{ drums } z4 bd \\ z4 bd", {"36@0 len=0.2 vol=0.7500", "71@0 len=0.2 vol=0.7500", "62@0.25 len=0.2 vol=0.7500"}, nullptr},
        {"also one started inside braces", "{ drums } z4 bd { \\ } z4 bd", {"36@0 len=0.2 vol=0.7500", "71@0 len=0.2 vol=0.7500", "62@0.25 len=0.2 vol=0.7500"}, nullptr},
    };
    check_notes(cases, sizeof cases / sizeof cases[0]);

    /* every key of the map has a name */
    for (int key = 35; key <= 81; key++) {
        SCOPED_TRACE(key);
        bool named = false;
        for (int n = 0; n < drum_name_count(); n++) {
            int k;
            drum_name(n, &k);
            named = named || k == key;
        }
        EXPECT_TRUE(named);
    }
}
