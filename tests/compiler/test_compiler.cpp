/*
 * Grammar and compiler tests: small scripts compiled from strings, their
 * events with exact fields, the clock, blocks, groups, marks, keys,
 * arpeggios, every directive, and the messages with their lines.
 */
#include <cmath>
#include <cstdio>

#include "compiler_test.h"
#include "fixtures.h"
#include "compiler/compiler.h"
#include "lookup/lookup.h"
#include "song/song.h"

namespace {

/* One event as text: type, time, track and every field that is set. */
std::string ev_str(const song_ev &e)
{
    // The text is built piece by piece: n is the offset at which the next field is written, and
    // the lambdas below move it on through their reference capture.
    char buf[512];
    int n = snprintf(buf, sizeof buf, "%s t=%g trk=%d", event_name(e.type), e.time, e.trk_id);
    // A field that is 0 is left out, so the expected strings stay short and a field set by mistake
    // shows up as extra text. A note without a length therefore has no len, and track volume,
    // controller 0, has no value.
    auto add_i = [&](const char *f, int v) {
        if (v != 0)
            n += snprintf(buf + n, sizeof buf - n, " %s=%d", f, v);
    };
    // %g keeps six significant digits, so a sixth prints as 0.166667. Tests that need the exact
    // double read the field itself and not this text.
    auto add_d = [&](const char *f, double v) {
        if (v != 0.0)
            n += snprintf(buf + n, sizeof buf - n, " %s=%g", f, v);
    };
    // The order of the fields is part of the expected strings: a change here has to be made in the
    // tables of this source as well.
    add_i("value", e.value);
    add_i("min", e.min);
    add_i("max", e.max);
    add_i("channel", e.channel);
    add_i("skip", e.skip_channels);
    add_d("vol", e.vol);
    add_d("initial", e.initial);
    add_d("final", e.final);
    add_d("amount", e.amount);
    add_d("len", e.len);
    add_d("depth", e.depth);
    add_d("freq", e.freq);
    add_d("start", e.start);
    add_d("end", e.end);
    add_d("phase", e.phase);
    if (e.name != nullptr)
        n += snprintf(buf + n, sizeof buf - n, " name=%s", e.name);
    // This is the last field, so the offset need not move on.
    if (e.str2 != nullptr)
        snprintf(buf + n, sizeof buf - n, " str2=%s", e.str2);
    return buf;
}

std::vector<std::string> ev_strs(const compiled &c)
{
    std::vector<std::string> v;
    for (const song_ev &e : c.ev)
        v.push_back(ev_str(e));
    return v;
}

typedef std::vector<std::string> evs;

// The expected events leave out the two start-up events, since compile_text drops them; result is
// what the compiler returns, 0 for a script without errors.
struct script_case {
    const char *name;
    std::string script;
    int result;
    evs expected;
};

// Compiles the scripts one by one and compares the return value and the event texts. The fixture
// resets once per test and not once per row, so the reset in the loop keeps the clock, blocks and
// marks of one script out of the next.
void check_cases(const script_case *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const script_case &c = cases[i];
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        compiled r = compile_text(c.script);
        EXPECT_EQ(r.result, c.result) << r.err;
        EXPECT_EQ(ev_strs(r), c.expected);
    }
}

struct GrammarTest : CompilerTest {};

TEST_F(GrammarTest, EmptyScriptHasOnlyStartupEvents)
{
    for (const char *text : {"", "  \n\t/* nothing */\n"}) {
        SCOPED_TRACE(text);
        compiler_test_reset();
        compiled r = compile_text(text);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.err, "");
        // Fatal, because the lines below index both events.
        ASSERT_EQ(n_song_ev, 2);
        // The start-up events stand on track -2, while a tempo or meter written in a script goes
        // to track -1, as the tables below show.
        EXPECT_EQ(ev_str(song[0]), "TEMPO-- t=0 trk=-2 amount=120");
        EXPECT_EQ(ev_str(song[1]), "METER-- t=0 trk=-2 min=4 max=4");
        EXPECT_EQ(song[0].event_id, 0);
        EXPECT_EQ(song[1].event_id, 1);
    }
}

TEST_F(GrammarTest, NotesAndLengths)
{
    // A length is a fraction of a whole note, and a note sounds for 0.8 of it unless s says
    // otherwise: z4 moves the clock by 0.25 and gives len 0.2. A c is 12 times the octave, so o 10
    // c is 120. A signed octave is relative and a signed transposition is not: o -1 g is 9 * 12 +
    // 7 = 115, and t +3 b after t 2 is 108 + 11 + 3 = 122.
    const script_case cases[] = {
        {"note before any length", "c d", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75", "NOTE--- t=0 trk=0 value=62 vol=0.75"}},
        {"z sets the length", "z4 c d", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=0.25 trk=0 value=62 vol=0.75 len=0.2"}},
        {"a further length replaces it", "c4 8 d", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.1", "NOTE--- t=0.125 trk=0 value=62 vol=0.75 len=0.1"}},
        {"accidentals and octave marks", "c# c& c' c, c#' c'# e&,", 0, {"NOTE--- t=0 trk=0 value=61 vol=0.75", "NOTE--- t=0 trk=0 value=59 vol=0.75", "NOTE--- t=0 trk=0 value=72 vol=0.75", "NOTE--- t=0 trk=0 value=48 vol=0.75", "NOTE--- t=0 trk=0 value=73 vol=0.75", "NOTE--- t=0 trk=0 value=73 vol=0.75", "NOTE--- t=0 trk=0 value=51 vol=0.75"}},
        {"octave and transposition", "o 10 c o -1 g t 2 a t +3 b", 0, {"NOTE--- t=0 trk=0 value=120 vol=0.75", "NOTE--- t=0 trk=0 value=115 vol=0.75", "NOTE--- t=0 trk=0 value=119 vol=0.75", "NOTE--- t=0 trk=0 value=122 vol=0.75"}},
        {"highest note", "o 10 g", 0, {"NOTE--- t=0 trk=0 value=127 vol=0.75"}},
        {"rest and back step", "z4 r c k 8 d r2 e", 0, {"NOTE--- t=0.25 trk=0 value=60 vol=0.75 len=0.2", "BACK--- t=0.5 trk=0 len=0.125", "NOTE--- t=0.5 trk=0 value=62 vol=0.75 len=0.1", "NOTE--- t=1.125 trk=0 value=64 vol=0.75 len=0.4"}},
        {"staccato", "s 1 c4 s 0.5 d4", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.25", "NOTE--- t=0.25 trk=0 value=62 vol=0.75 len=0.125"}},
        {"volumes", "v 1 c v 0.5 c v +0.1 c v -0.2 c", 0, {"NOTE--- t=0 trk=0 value=60 vol=1", "NOTE--- t=0 trk=0 value=60 vol=0.5", "NOTE--- t=0 trk=0 value=60 vol=0.6", "NOTE--- t=0 trk=0 value=60 vol=0.4"}},
        {"the note's own volume, for that note alone", "c4~0.5 d4~1 e", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.5 len=0.2", "NOTE--- t=0.25 trk=0 value=62 vol=1 len=0.2", "NOTE--- t=0.5 trk=0 value=64 vol=0.75 len=0.2"}},
        {"a note's own volume below 0 is refused", "c4~-1", 1, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2"}},
        {"tempo meter and measure", "T 140 M 3/4 z4 c |\n| T 90.5", 0, {"TEMPO-- t=0 trk=-1 amount=140", "METER-- t=0 trk=-1 min=3 max=4", "NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "MEASURE t=0.25 trk=-1 value=1", "MEASURE t=0.25 trk=-1 value=2", "TEMPO-- t=0.25 trk=-1 amount=90.5"}},
        {"meter with a blank after the slash", "M 3/ 32", 0, {"METER-- t=0 trk=-1 min=3 max=32"}},
        {"tracks start again at 0", "z4 c c \\ d \\ o 4 e", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=0.25 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=0 trk=1 value=62 vol=0.75", "NOTE--- t=0 trk=2 value=52 vol=0.75"}},
    };
    // In the back step row d still starts at 0.5, while the 8 after k stays as the current length:
    // d takes 0.125 and r2 adds 0.5, which puts e at 1.125. In the track rows a new track also
    // starts without a length, so its note has no len.
    check_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(GrammarTest, LengthArithmeticIsExact)
{
    // A dot multiplies the length by 1.5, so two dots give 0.5625 and not the 0.4375 of common
    // notation. A /3 multiplies by 2/3, a /5 by 4/5 and a star by its number. The expected
    // products are written out in steps because the comparison is of exact doubles, where another
    // order of operations could differ in the last bit.
    const struct {
        const char *script;
        double length;
    } cases[] = {
        {"z4..", 0.25 * 1.5 * 1.5}, /* 0.5625 */
        {"z4/3", 0.25 * 2 / 3},     /* 1/6 */
        {"z4/3/3", 0.25 * 2 / 3 * 2 / 3},
        {"z4/5", 0.25 * 4 / 5},
        {"z4*3", 0.75},
        {"z2*1.5", 0.75},
        {"c4 8", 0.125},
        {"r4 r8", 0.125},
        {"k2", 0.5},
        {"z1", 1.0},
        {"z3", 1.0 / 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        compiler_test_reset();
        compiled r = compile_text(c.script);
        EXPECT_EQ(r.result, 0);
        // cs is the compiler's own state. It can be read after a compilation, until the next
        // reset.
        EXPECT_EQ(cs.length, c.length);
    }
    compiler_test_reset();
    // The sounding length takes its factor of 0.8 after the triplet, again compared exactly.
    EXPECT_EQ(compile_text("z4/3 c").ev.at(0).len, 0.25 * 2 / 3 * 0.8);
    compiler_test_reset();
    compile_text("z4 c c c");
    EXPECT_EQ(cs.cur_time, 0.75);
}

TEST_F(GrammarTest, TempoZeroIsRefused)
{
    // The third script has 400 digits before its point, far beyond the largest double of about
    // 1.8e308, so an endless tempo is refused like a tempo of 0.
    for (const std::string &script : std::vector<std::string>{"T 0 z4 c", "T 0.0 z4 c", "T " + std::string(400, '9') + ".0 z4 c"}) {
        // Ten characters are enough to tell the scripts apart and keep the 400 digits out of a
        // failure report.
        SCOPED_TRACE(script.substr(0, 10));
        compiler_test_reset();
        compiled r = compile_text(script);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(msg_lines(r.err), "kvor: tempo-out-of-range in line 1\n");
        // The refused tempo counts as one error and the script goes on, so the note after it is
        // still there.
        EXPECT_EQ(ev_strs(r), evs{"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2"}) << "no tempo event";
    }
    compiler_test_reset();
    EXPECT_EQ(ev_strs(compile_text("T 0.001")), evs{"TEMPO-- t=0 trk=-1 amount=0.001"});
}

TEST_F(GrammarTest, ImmediateVolumePrintsAtVerbosityTwo)
{
    settings.verbose = 1;
    EXPECT_EQ(without_warnings(compile_text("c4~0.5").err), "");
    compiler_test_reset();
    // The reset also brings the settings back to their defaults, so the verbosity has to be set
    // after it and before the compilation.
    settings.verbose = 2;
    compiled r = compile_text("c4~0.5 d~1");
    // The volumes come in the order of the notes. Warnings are taken out first because they share
    // the error stream.
    EXPECT_EQ(without_warnings(r.err), "imm volume: 0.500000\nimm volume: 1.000000\n");
    EXPECT_EQ(r.ev.at(0).vol, 0.5);
}

TEST_F(GrammarTest, SyntaxErrors)
{
    /* the line and what was found at the token at fault; "" for the end */
    const struct {
        const char *name;
        // In the rows with a byte above 127, the blank after the hexadecimal escape ends it: C++
        // would otherwise take a following d as one more digit.
        std::string script;
        int line;
        // The text as the message prints it, so a carriage return is a backslash and an r. A
        // directive closed before its values are complete, such as vol with one value, is reported
        // as the end of the input, hence the empty strings there.
        const char *found;
    } cases[] = {
        {"two volumes need two reals", "v 1,0.5", 1, ","},
        {"no negative integer volume", "v -1", 1, "-1"},
        {"a block needs * or =", "( c d ) e", 1, "e"},
        {"vol with one value", "{ vol 0.5 }", 1, ""},
        {"vol with five values", "{ vol 1 2 3 4 5 }", 1, ""},
        {"time_stretch has no statement", "{ time_stretch 1 }", 1, "time_stretch"},
        {"midi_generic has no statement", "{ midi_generic }", 1, "midi_generic"},
        {"wav with two notes", "{ wav 'a.wav' 60 50 }", 1, ""},
        {"carriage return", "c\r\nd", 1, "\\r"},
        {"a note letter in a directive", "{ wav 'a.wav' c }", 1, "c"},
        {"byte above 127 is not the end", "c\n\xe9 d", 2, "\\xe9"},
        {"byte above 127 in a directive", "{\n\xff }", 2, "\\xff"},
        {"real glued to a note", "c4.5", 1, "4.5"},
        {"unknown character", "c ?", 1, "?"},
        {"error on line 5 of 10", "c\nd\ne\nf\nc ?\nd ?\ne\nf ?\ng\na\n", 5, "?"},
        {"empty backquotes", "``", 1, "`"},
        {"brace out of place", "}", 1, "}"},
        /* the token at fault ends its line: the line is its own, not the
           next one that the parser has not read */
        {"fault at the end of a line", "z4 c\nv -1\nd\n", 2, "-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        compiled r = compile_text(c.script);
        EXPECT_EQ(r.result, 2) << "1 from the parser and 1 from its message";
        std::string near = *c.found ? std::string("near '") + c.found + "'" : "at the end of the input";
        // msg_lines keeps just the lines that end in a line number, so this also demands that
        // there is a single message, without the place and caret printed around it.
        EXPECT_EQ(msg_lines(r.err), "kvor: syntax error " + near + " in line " + std::to_string(c.line) + "\n");
    }
    /* the parse stops at the error; earlier events stay */
    compiler_test_reset();
    // The ? ends the parse, so e and f make no events, while c and d from before it are kept.
    compiled r = compile_text("z4 c d ? e f");
    EXPECT_EQ(r.ev.size(), 2u);
    EXPECT_EQ(r.ev.at(1).value, 62);
}

TEST_F(GrammarTest, Directives)
{
    // Inside braces a note name carries an octave: c4 is 48 and c#6 is 73, where c4 in the score
    // is a c of a quarter. Times are kept in milliseconds, so .5s is 500. Channels given as reals
    // lose their fraction, 1.9 to 1 and -2.9 to -2. MIDI channels are stored one lower than
    // written, so 16 becomes 15 and 0 becomes -1.
    const script_case cases[] = {
        {"wav with one note", "{ wav 'a.wav' c4 }", 0, {"WAV---- t=0 trk=0 value=48 min=48 max=48 start=-1 end=-1 name=a.wav"}},
        {"wav with a range", "{ wav \"b.wav\" 60 c4 c#6 }", 0, {"WAV---- t=0 trk=0 value=60 min=48 max=73 start=-1 end=-1 name=b.wav"}},
        {"wav with a loop", "{ wav 'a.wav' 60 0 127 100 2000.5 }", 0, {"WAV---- t=0 trk=0 value=60 max=127 start=100 end=2000.5 name=a.wav"}},
        {"wav with channels", "{ wav 'a.wav' 60 0 127 -1 -1 1.9 -2.9 }", 0, {"WAV---- t=0 trk=0 value=60 max=127 channel=1 skip=-2 start=-1 end=-1 name=a.wav"}},
        {"pat", "{ pat 'x.pat' }", 0, {"PAT---- t=0 trk=0 name=x.pat"}},
        {"sf2 without instrument", "{ sf2 'b.sf2' }", 0, {"SF2---- t=0 trk=0 name=b.sf2"}},
        {"sf2 with instrument", "{ sf2 'b.sf2' 'Piano 1' }", 0, {"SF2---- t=0 trk=0 name=b.sf2 str2=Piano 1"}},
        {"sustain and attack", "{ sustain 100ms attack 1.5s }", 0, {"SUSTAIN t=0 trk=0 amount=100", "ATTACK- t=0 trk=0 amount=1500"}},
        {"vibrato", "{ vibrato 10ms 5.5 }", 0, {"VIBRATO t=0 trk=0 depth=10 freq=5.5"}},
        {"portamento", "{ portamento -3 }", 0, {"PORTMNT t=0 trk=0 amount=-3"}},
        {"channel", "{ channel 1 0.5 }", 0, {"CHANNEL t=0 trk=0 channel=1 vol=0.5"}},
        {"vol with two", "{ vol 0.1 0.2 }", 0, {"CHANNEL t=0 trk=0 vol=0.1", "CHANNEL t=0 trk=0 channel=1 vol=0.2"}},
        {"vol with three", "{ vol 1 2 3 }", 0, {"CHANNEL t=0 trk=0 vol=1", "CHANNEL t=0 trk=0 channel=1 vol=2", "CHANNEL t=0 trk=0 channel=2 vol=3"}},
        {"vol with four", "{ vol 1 2 3 4 }", 0, {"CHANNEL t=0 trk=0 vol=1", "CHANNEL t=0 trk=0 channel=1 vol=2", "CHANNEL t=0 trk=0 channel=2 vol=3", "CHANNEL t=0 trk=0 channel=3 vol=4"}},
        {"vol with six", "{ vol 1 2 3 4 5 6 }", 0, {"CHANNEL t=0 trk=0 vol=1", "CHANNEL t=0 trk=0 channel=1 vol=2", "CHANNEL t=0 trk=0 channel=2 vol=3", "CHANNEL t=0 trk=0 channel=3 vol=4", "CHANNEL t=0 trk=0 channel=4 vol=5", "CHANNEL t=0 trk=0 channel=5 vol=6"}},
        {"delay", "{ delay 1 250ms }", 0, {"DELAY-- t=0 trk=0 channel=1 len=250"}},
        {"echo comb allpass", "{ echo 0 417ms 0.35 comb 1 1s 0.5 allpass 0 .5s 0.25 }", 0, {"ECHO--- t=0 trk=0 vol=0.35 len=417", "COMB--- t=0 trk=0 channel=1 vol=0.5 len=1000", "ALLPASS t=0 trk=0 vol=0.25 len=500"}},
        {"flanger", "{ flanger 1 10ms 0.5 2ms 0.25 0.75 }", 0, {"FLANGER t=0 trk=0 channel=1 vol=0.5 len=10 depth=2 freq=0.25 phase=0.75"}},
        {"wobble with default gain", "{ wobble 0 2 0.5 }", 0, {"WOBBLE- t=0 trk=0 vol=0.8 freq=2 phase=0.5"}},
        {"wobble with gain", "{ wobble 1 2 0.5 0.3 }", 0, {"WOBBLE- t=0 trk=0 channel=1 vol=0.3 freq=2 phase=0.5"}},
        {"square and half wobble", "{ square_wobble 0 3 0.25 half_wobble 1 4 0 }", 0, {"SQWOBBL t=0 trk=0 freq=3 phase=0.25", "HFWOBBL t=0 trk=0 channel=1 freq=4"}},
        {"fader", "{ fader 0 2s 0 1 }", 0, {"FADER-- t=0 trk=0 final=1 len=2000"}},
        {"reverb and off", "{ reverb 1 off 0 }", 0, {"REVERB- t=0 trk=0 channel=1", "OFF---- t=0 trk=0"}},
        {"distortions", "{ foldback 0 0.5 atan 1 2 distort 0 0.7 overdrive 1 0.8 }", 0, {"FOLDBCK t=0 trk=0 vol=0.5", "ATAN--- t=0 trk=0 channel=1 vol=2", "DISTORT t=0 trk=0 vol=0.7", "OVERDRV t=0 trk=0 channel=1 vol=0.8"}},
        {"pitch stretch moves the clock", "{ pitch_stretch c5 1 0.8 } c", 0, {"PTCHSTR t=0 trk=0 value=60 vol=0.8 len=1", "NOTE--- t=1 trk=0 value=60 vol=0.75"}},
        {"print wave tempo", "{ print_wave_tempo 60 2 }", 0, {"PRNTMPO t=0 trk=0 value=60 len=2"}},
        {"master volume", "{ master_volume 0.25 }", 0, {"MASTRVL t=0 trk=-1 vol=0.25"}},
        {"song info", "{ song_info 'The Author' \"A Title\" }", 0, {"SONGNFO t=0 trk=0 name=A Title str2=The Author"}},
        {"midi channel from 1", "{ midi_channel 1 midi_channel 0 midi_channel 16 }", 0, {"MIDICHN t=0 trk=0", "MIDICHN t=0 trk=0 channel=-1", "MIDICHN t=0 trk=0 channel=15"}},
        {"midi program", "{ midi_program 42 }", 0, {"MIDIPRG t=0 trk=0 value=42"}},
        {"statement characters inside braces", "{ z4 c }", 2, {}},
        {"score statements inside braces", "{ o 4 z 4 } c", 0, {"NOTE--- t=0 trk=0 value=48 vol=0.75 len=0.2"}},
        {"directives at the clock and track", "z4 c \\ r { reverb 0 }", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "REVERB- t=0 trk=1"}},
    };
    // One directive may make several events: vol makes a CHANNEL for each value, numbered from 0.
    // pitch_stretch moves the clock by its length, so the c after it starts at 1. The order of
    // song_info is author then title, while the event holds the title in name and the author in
    // str2.
    check_cases(cases, sizeof cases / sizeof cases[0]);
}

/* The controller directives: the score's values in the controllers' MIDI
   units (value: the controller), ramps in whole notes. */
TEST_F(GrammarTest, ControllerDirectives)
{
    // Most levels are scaled by 127, so 0.8 is 101.6. Pan is 64 + 64 times its value: -0.5 is 32
    // and 1 is 128. Bend, bend range and the tunings keep the written number. The ramp is a note
    // length, so "4." is 0.375. Through control the values are MIDI units already and are not
    // scaled: control 11 64 stays 64.
    const script_case cases[] = {
        {"track volume", "{ track_volume 0.8 }", 0, {"CONTROL t=0 trk=0 amount=101.6"}},
        {"track volume ramp over a whole note", "{ track_volume 0 1 }", 0, {"CONTROL t=0 trk=0 len=1"}},
        {"expression", "{ expression 0.6 }", 0, {"CONTROL t=0 trk=0 value=1 amount=76.2"}},
        {"expression ramp over a dotted quarter", "{ expression 1 4. }", 0, {"CONTROL t=0 trk=0 value=1 amount=127 len=0.375"}},
        {"pan left of centre", "{ pan -0.5 }", 0, {"CONTROL t=0 trk=0 value=2 amount=32"}},
        {"pan ramp over a half note", "{ pan 0.5 2 }", 0, {"CONTROL t=0 trk=0 value=2 amount=96 len=0.5"}},
        {"pan hard right", "{ pan 1 }", 0, {"CONTROL t=0 trk=0 value=2 amount=128"}},
        {"pedal down and up", "{ pedal down } z4 c { pedal up }", 0, {"CONTROL t=0 trk=0 value=3 amount=127", "NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "CONTROL t=0.25 trk=0 value=3"}},
        {"bend a whole range down", "{ bend -1 }", 0, {"CONTROL t=0 trk=0 value=4 amount=-1"}},
        {"bend ramp over a whole note", "{ bend 1 1 }", 0, {"CONTROL t=0 trk=0 value=4 amount=1 len=1"}},
        {"bend range", "{ bend_range 12 }", 0, {"CONTROL t=0 trk=0 value=5 amount=12"}},
        {"modulation", "{ modulation 0.3 }", 0, {"CONTROL t=0 trk=0 value=6 amount=38.1"}},
        {"modulation ramp over a dotted eighth", "{ modulation 1 8. }", 0, {"CONTROL t=0 trk=0 value=6 amount=127 len=0.1875"}},
        {"on its own track's clock", "z4 c \\ r2 { pan 0 }", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "CONTROL t=0.5 trk=1 value=2 amount=64"}},
        {"the bend range takes no ramp", "{ bend_range 12 4 }", 2, {"CONTROL t=0 trk=0 value=5 amount=12"}},
        {"the pedal takes no number", "{ pedal 1 }", 2, {}},
        {"reverb send", "{ reverb_send 0.4 }", 0, {"CONTROL t=0 trk=0 value=8 amount=50.8"}},
        {"reverb send ramp over a half note", "{ reverb_send 0.8 2 }", 0, {"CONTROL t=0 trk=0 value=8 amount=101.6 len=0.5"}},
        {"chorus send", "{ chorus_send 1 }", 0, {"CONTROL t=0 trk=0 value=9 amount=127"}},
        {"chorus send ramp to none over a whole note", "{ chorus_send 0 1 }", 0, {"CONTROL t=0 trk=0 value=9 len=1"}},
        {"a send takes a number", "{ reverb_send down }", 2, {}},
        {"pressure", "{ pressure 0.5 }", 0, {"CONTROL t=0 trk=0 value=7 amount=63.5"}},
        {"pressure ramp over a quarter", "{ pressure 1 4 }", 0, {"CONTROL t=0 trk=0 value=7 amount=127 len=0.25"}},
        {"fine tune in cents", "{ fine_tune -25.5 }", 0, {"CONTROL t=0 trk=0 value=10 amount=-25.5"}},
        {"coarse tune in semitones", "{ coarse_tune 12 }", 0, {"CONTROL t=0 trk=0 value=11 amount=12"}},
        {"the tunings take no ramp", "{ fine_tune 10 4 }", 2, {"CONTROL t=0 trk=0 value=10 amount=10"}},
        {"the three actions", "{ sound_off notes_off reset_controllers }", 0, {"CONTROL t=0 trk=0 value=12 amount=1", "CONTROL t=0 trk=0 value=13 amount=1", "CONTROL t=0 trk=0 value=14 amount=1"}},
        {"an action takes no number", "{ sound_off 1 }", 2, {"CONTROL t=0 trk=0 value=12 amount=1"}},
        {"controller numbers to their controllers, in MIDI units",
         "{ control 1 40 control 7 127 control 10 0 control 11 64 control 64 100 }",
         0,
         {"CONTROL t=0 trk=0 value=6 amount=40", "CONTROL t=0 trk=0 amount=127", "CONTROL t=0 trk=0 value=2",
          "CONTROL t=0 trk=0 value=1 amount=64", "CONTROL t=0 trk=0 value=3 amount=100"}},
        {"the sends by number", "{ control 91 40 control 93 127 }", 0, {"CONTROL t=0 trk=0 value=8 amount=40", "CONTROL t=0 trk=0 value=9 amount=127"}},
        {"the channel-mode numbers are the actions", "{ control 120 0 control 121 0 control 123 0 }", 0, {"CONTROL t=0 trk=0 value=12 amount=1", "CONTROL t=0 trk=0 value=14 amount=1", "CONTROL t=0 trk=0 value=13 amount=1"}},
        {"another number for MIDI files alone", "{ control 74 33 }", 0, {"CONTROL t=0 trk=0 value=15 min=74 amount=33"}},
        {"a number or value beyond 127 is left out", "{ control 128 1 control 7 128 control 7 -1 }", 0, {}},
    };
    // Where a directive has one number too many, its event is kept, because it was made before the
    // parser met the extra number; pedal 1 fails earlier and leaves none. The channel-mode numbers
    // store an amount of 1 whatever value was written, and a controller that goes to MIDI files
    // alone is stored as 15 with its number in min.
    check_cases(cases, sizeof cases / sizeof cases[0]);
}

/* A controller by number says so when the synthesizer will not play it
   and when it cannot be one; the numbers it plays say nothing. */
TEST_F(GrammarTest, ControllerNumbersThatDoNotPlaySaySo)
{
    const struct {
        const char *script;
        const char *said; /* empty: nothing */
    } cases[] = {
        {"{ control 74 33 }", "the synthesizer plays no controller 74: it goes to MIDI files only"},
        {"{ control 0 1 }", "the synthesizer plays no controller 0"},
        {"{ control 200 1 }", "a controller's number and value are 0 to 127"},
        {"{ control 7 300 }", "a controller's number and value are 0 to 127"},
        {"{ control 7 100 control 123 0 }", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        compiler_test_reset();
        compiled r = compile_text(c.script);
        // The messages are no errors: the result stays 0 even when the controller is left out.
        EXPECT_EQ(r.result, 0);
        // A silent script must leave the error stream empty. Otherwise the text is searched for,
        // since the stream may hold more than the words of the case.
        if (*c.said == '\0')
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

TEST_F(GrammarTest, EventIdsAreCreationOrder)
{
    // The script mixes notes, a directive, a measure and a new track, so events of different kinds
    // and tracks must draw from one counter.
    compile_text("z4 c { reverb 0 } | d \\ e");
    // Counting from 0 takes in the two start-up events, which hold ids 0 and 1.
    for (int n = 0; n < n_song_ev; n++)
        EXPECT_EQ(song[n].event_id, n);
}

TEST_F(GrammarTest, MeasureEventKeepsItsLine)
{
    compiled r = compile_text("c\n\n|\n/* two\nlines */ |");
    ASSERT_EQ(r.ev.size(), 3u);
    EXPECT_EQ(r.ev[1].value, 3);
    EXPECT_EQ(r.ev[2].value, 5);
}

/* ---- Blocks ------------------------------------------------------- */

struct BlockTest : CompilerTest {};

TEST_F(BlockTest, RandomAlternativesFollowTheSeed)
{
    /* draws 0, 9889, 61289, 19592 pick a, b, b, a */
    compiled r = compile_text("( c : d ) =x $x $x $x $x");
    // With two alternatives a draw picks by its remainder: 0 % 2 is 0 and gives c, 9889 % 2 is 1
    // and gives d.
    ASSERT_EQ(r.ev.size(), 4u);
    EXPECT_EQ(r.ev[0].value, 60);
    EXPECT_EQ(r.ev[1].value, 62);
    EXPECT_EQ(r.ev[2].value, 62);
    EXPECT_EQ(r.ev[3].value, 60);

    // The generator keeps its state in the caller's variable, so starting from 0 gives this fixed
    // row of numbers. Other tests here rely on it for the alternatives and volumes they expect.
    unsigned int seed = 0;
    const unsigned int first[] = {0, 9889, 61289, 19592, 34833, 44677};
    for (unsigned int v : first)
        EXPECT_EQ(kv_rnd(&seed), v);
}

TEST_F(BlockTest, EveryInsertionDrawsEvenWithOneAlternative)
{
    /* the key block and the one-alternative block both advance the seed */
    compiled r = compile_text("$CM ( e ) =one $one ( c : d ) =x $x $x");
    // $CM makes no event, so the three are the e and the two picks of x.
    ASSERT_EQ(r.ev.size(), 3u);
    /* draws 0 and 9889 went to $CM and $one; then 61289 (b) and 19592 (a) */
    EXPECT_EQ(r.ev[1].value, 62);
    EXPECT_EQ(r.ev[2].value, 60);
}

TEST_F(BlockTest, Definitions)
{
    // The text of a block joins what follows it, so in "$x 8" the 8 becomes the length of the
    // block's last note. Likewise "( c ) * 2 8 d" reads as two c and then an 8: the first c has no
    // length, the second gets 0.125, and both start at 0. An empty alternative still separates its
    // neighbours, because it inserts a space.
    const script_case cases[] = {
        {"redefinition replaces", "( c 4 d 4 ) =x ( e 4 ) =x $x", 0, {"NOTE--- t=0 trk=0 value=64 vol=0.75 len=0.2"}},
        {"empty alternative inserts a space", "( : ) =e z4 c$e d", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=0.25 trk=0 value=62 vol=0.75 len=0.2"}},
        {"a length after the block applies to its last note", "( c ) =x z4 $x 8", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.1"}},
        {"name over lines", "( z4 c )=\n\n x $x |", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "MEASURE t=0.25 trk=-1 value=1"}},
        {"blocks inside blocks", "( c ) =in ( $in $in ) =out z4 $out", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=0.25 trk=0 value=60 vol=0.75 len=0.2"}},
        {"repetition", "z4 ( c d ) * 3", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=0.25 trk=0 value=62 vol=0.75 len=0.2", "NOTE--- t=0.5 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=0.75 trk=0 value=62 vol=0.75 len=0.2", "NOTE--- t=1 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=1.25 trk=0 value=62 vol=0.75 len=0.2"}},
        {"repetition zero times", "( c ) * 0", 0, {}},
        {"the copies read as one text", "( c ) * 2 8 d", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75", "NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.1", "NOTE--- t=0.125 trk=0 value=62 vol=0.75 len=0.1"}},
        {"the copy read first was pushed last", "z4 ( c : d ) * 4", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=0.25 trk=0 value=62 vol=0.75 len=0.2", "NOTE--- t=0.5 trk=0 value=62 vol=0.75 len=0.2", "NOTE--- t=0.75 trk=0 value=60 vol=0.75 len=0.2"}},
        {"repetition stores <TMP>", "( e ) * 1 $<TMP>", 2, {"NOTE--- t=0 trk=0 value=64 vol=0.75"}},
        {"<TMP> may be inserted by a name made of its characters", "( e ) * 0 (x)=TMP", 0, {}},
    };
    check_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(BlockTest, RepetitionDrawsInOrderAndReadsLastFirst)
{
    /* draws for the four copies: a b b a; the last pushed (a) is read first */
    compiled r = compile_text("z4 ( c : d : e ) * 4");
    ASSERT_EQ(r.ev.size(), 4u);
    /* 0 % 3 = 0 (c), 9889 % 3 = 1 (d), 61289 % 3 = 2 (e), 19592 % 3 = 2 (e): read e e d c */
    EXPECT_EQ(r.ev[0].value, 64);
    // The four results together pin the order: drawn as c, d, e, e and read from the end.
    EXPECT_EQ(r.ev[1].value, 64);
    EXPECT_EQ(r.ev[2].value, 62);
    EXPECT_EQ(r.ev[3].value, 60);
}

TEST_F(BlockTest, InsertionTakesEffectAtTheReadPosition)
{
    /* "$a$b": the second $ is already read and joins the block's first word */
    compiled r = compile_text("(e4 f)=a (g)=b $a$b");
    // The text of a is put in front of the rest of the script, so the $ that was already read
    // takes e4 as its block name. That leaves f, and then the letter b of the second name, which
    // is read as the note b, 71.
    EXPECT_EQ(msg_lines(r.err), "kvor: block-not-found e4 in line 1\n");
    ASSERT_EQ(r.ev.size(), 2u);
    EXPECT_EQ(r.ev[0].value, 65);
    EXPECT_EQ(r.ev[1].value, 71);

    // The blank before the second $ keeps it unread until the text of a is used up, so both blocks
    // play in order.
    compiler_test_reset();
    r = compile_text("(e4 f)=a (g)=b $a $b");
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.ev.size(), 3u);
    EXPECT_EQ(r.ev[0].value, 64);
    EXPECT_EQ(r.ev[2].value, 67);
}

TEST_F(BlockTest, BlockErrors)
{
    compiled r = compile_text("z4 c $intro\n$outro d");
    // A block that is not found counts one error and inserts nothing; the parse goes on, and c and
    // d still make their events.
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(msg_lines(r.err), "kvor: block-not-found intro in line 1\nkvor: block-not-found outro in line 2\n");
    EXPECT_EQ(r.ev.size(), 2u) << "the events are all in the list";
}

TEST_F(BlockTest, SetBlockSplitsAtColons)
{
    const struct {
        const char *text;
        std::vector<std::string> parts;
    } cases[] = {
        {"abc", {"abc"}},
        {"a::b", {"a", "", "b"}},
        {"a:", {"a", ""}},
        {":", {"", ""}},
        {"", {""}},
    };
    // n colons give n + 1 parts, empty ones included: "a::b" has two colons and three parts, and
    // the empty text has one empty part.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // No script is compiled here, so the key blocks are not defined and the block of the test
        // has to land at index 0.
        compiler_reset();
        // set_block takes a char pointer, so it gets a writable copy and not the literal.
        char *t = strdup(c.text);
        EXPECT_EQ(set_block("k", t), 1);
        int n = find_block("k");
        ASSERT_EQ(n, 0);
        std::vector<std::string> got;
        for (int i = 0; i < cs.blocks[n].n_sblocks; i++)
            got.push_back(cs.blocks[n].sblocks[i]);
        EXPECT_EQ(got, c.parts);
    }
    // -1 tells a missing name from the valid index 0.
    EXPECT_EQ(find_block("nothing"), -1);
}

/* ---- Files -------------------------------------------------------- */

struct FileTest : CompilerTest {};

TEST_F(FileTest, InsertedFilesAndTheirLines)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/part.kvs", std::string("d4\ne4\n"));
    // The L sets the directory where the inserted file is looked for. Its path is not known before
    // the run, so the script is put together here.
    write_file(dir + "/main.kvs", std::string("z4 L" + dir + "/\n`part.kvs` c\nf >\n"));

    compiled r = compile_path(dir + "/main.kvs");
    EXPECT_EQ(r.result, 1);
    /* line 3 of main.kvs, where the '>' stands: the lines of part.kvs do
       not shift it */
    EXPECT_EQ(msg_lines(r.err), "kvor: missing-start-of-group in line 3\n");
    // The place counts columns from 1: in "f >" the bracket stands in column 3.
    EXPECT_NE(r.err.find("main.kvs:3:3: f >\n"), std::string::npos) << r.err;
    ASSERT_EQ(r.ev.size(), 4u);
    /* the text after the file on its line is scanned before the file */
    EXPECT_EQ(r.ev[0].value, 60);
    // The two notes of part.kvs follow the c that stands after the file name, and the f of the
    // next line comes last.
    EXPECT_EQ(r.ev[1].value, 62);
    EXPECT_EQ(r.ev[2].value, 64);
    EXPECT_EQ(r.ev[3].value, 65);
}

TEST_F(FileTest, FileFoundThroughTheLibraryPath)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/riff.kvs", std::string("g4"));
    // The fixture's reset clears the library path, so the directory is added after it, and no
    // script sets it.
    libpath_add((dir + "/").c_str(), 0);
    /* named at the very end of the script, with no newline after it */
    compiled r = compile_text("z4 c `riff.kvs`");
    EXPECT_EQ(r.result, 0) << r.err;
    ASSERT_EQ(r.ev.size(), 2u);
    EXPECT_EQ(r.ev[1].value, 67);
    // The g starts where the c before the insertion ended, so an inserted file goes on with the
    // clock of the script around it.
    EXPECT_EQ(r.ev[1].time, 0.25);
}

TEST_F(FileTest, MissingFiles)
{
    compiled r = compile_path("missing.kvs");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(msg_lines(r.err), "kvor: script-not-found missing.kvs in line 1\n");
    // The two that remain are the start-up tempo and meter.
    EXPECT_EQ(n_song_ev, 2) << "nothing parsed";

    compiler_test_reset();
    // A missing inserted file is one error in the line that names it, and the script goes on: the
    // d after it is the second event. A missing main script leaves nothing to parse.
    r = compile_text("c\n`nowhere.kvs`\nd");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(msg_lines(r.err), "kvor: script-not-found nowhere.kvs in line 2\n");
    EXPECT_EQ(r.ev.size(), 2u);
}

TEST_F(FileTest, MainScriptFromAFile)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/song.kvs", std::string("T 100\nz2 c d\n"));
    compiled r = compile_path(dir + "/song.kvs");
    EXPECT_EQ(r.result, 0);
    // The times are parts of a whole note and do not depend on the tempo: after T 100 the d still
    // starts at 0.5.
    EXPECT_EQ(ev_strs(r), (evs{"TEMPO-- t=0 trk=-1 amount=100", "NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.4",
                               "NOTE--- t=0.5 trk=0 value=62 vol=0.75 len=0.4"}));
}

/* ---- Groups and marks --------------------------------------------- */

struct GroupMarkTest : CompilerTest {};

TEST_F(GroupMarkTest, Groups)
{
    // The parts between semicolons start together, or later by the l length for each part: with l
    // 16 at 0, 0.0625 and 0.125. The clock after the group is the latest end of its parts, here
    // 0.125 + 0.25 = 0.375, wherever the longest part stands. A nested group starts at the clock
    // of its own part, 0.25 in the row with two openings.
    const script_case cases[] = {
        {"glissando parts", "l 16 < c 4 ; e 4 ; g 4 > a", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=0.0625 trk=0 value=64 vol=0.75 len=0.2", "NOTE--- t=0.125 trk=0 value=67 vol=0.75 len=0.2", "NOTE--- t=0.375 trk=0 value=69 vol=0.75 len=0.2"}},
        {"longest part last", "< c 4 ; e 2 > g", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=0 trk=0 value=64 vol=0.75 len=0.4", "NOTE--- t=0.5 trk=0 value=67 vol=0.75 len=0.4"}},
        {"longest part first", "< c 2 ; e 4 > g", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.4", "NOTE--- t=0 trk=0 value=64 vol=0.75 len=0.2", "NOTE--- t=0.5 trk=0 value=67 vol=0.75 len=0.2"}},
        {"nested groups", "z4 < c < d ; e > ; f > g", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=0.25 trk=0 value=62 vol=0.75 len=0.2", "NOTE--- t=0.25 trk=0 value=64 vol=0.75 len=0.2", "NOTE--- t=0 trk=0 value=65 vol=0.75 len=0.2", "NOTE--- t=0.5 trk=0 value=67 vol=0.75 len=0.2"}},
        /* an error where it opened, the notes as they were */
        {"group left open at a new track", "z4 < c ; \\ d", 1, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=0 trk=1 value=62 vol=0.75"}},
        {"gliss resets at a new track", "l 8 \\ < z4 c ; d >", 0, {"NOTE--- t=0 trk=1 value=60 vol=0.75 len=0.2", "NOTE--- t=0 trk=1 value=62 vol=0.75 len=0.2"}},
    };
    check_cases(cases, sizeof cases / sizeof cases[0]);

    compiler_test_reset();
    compiled r = compile_text("z4 c >\n;");
    // A closing bracket and a semicolon outside a group are an error each, and neither touches the
    // clock.
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(msg_lines(r.err), "kvor: missing-start-of-group in line 1\nkvor: missing-start-of-group in line 2\n");
    EXPECT_EQ(cs.cur_time, 0.25) << "the clock is unchanged";
}

TEST_F(GroupMarkTest, Marks)
{
    const struct {
        const char *name;
        std::string script;
        std::string out;
        // The clock of the last track when the script ends, which shows where a mark took it. In
        // the first row the mark is set at 0.5 and the second track goes there.
        double clock;
    } cases[] = {
        {"go forward to a mark", "z4 c c ^m \\ c @m !m", "", 0.5},
        {"assert right after going", "z4 r r ^m \\ @m !m", "", 0.5},
        {"mismatch after one more note", "z4 ^m c !m", "kvor: mark-mismatch m in line 1\n", 0.25},
        {"overpassed", "z4 ^m c @m", "kvor: mark-overpassed m in line 1\n", 0.25},
        {"not found", "@nowhere\n!nowhere", "kvor: mark-not-found nowhere in line 1\nkvor: mark-not-found nowhere in line 2\n", 0},
        {"setting again moves it", "z4 ^m c ^m \\ @m", "", 0.25},
        {"END past the longest track is silent", "z4 c c \\ z4 c c c @END", "", 0.75},
        {"another mark there reports", "z4 c c ^x \\ z4 c c c @x", "kvor: mark-overpassed x in line 1\n", 0.75},
        {"END follows the longest finished track", "z1 c c \\ c \\ r \\ @END", "", 2.0},
        {"START begins every track", "z4 c ^START \\ !START z4 c", "", 0.5},
    };
    // A mark behind the clock cannot be gone to: it is reported and the clock stays, except for
    // END, which says nothing. A new track begins at START, so after ^START at 0.25 the second
    // track's quarter ends at 0.5.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        compiled r = compile_text(c.script);
        EXPECT_EQ(msg_lines(r.err), c.out);
        // Exact comparison is sound here, since quarters and whole notes add up in a double
        // without rounding.
        EXPECT_EQ(cs.cur_time, c.clock);
    }
}

TEST_F(GroupMarkTest, EndMarkAfterThreeTracks)
{
    // The tracks last 2, 5 and 3 whole notes, so the end must neither stay with the first track
    // nor follow the last one.
    compiled r = compile_text("z1 c c \\ z1 c c c c c \\ z1 c c c");
    EXPECT_EQ(r.result, 0);
    int n = seek_mark("END");
    // seek_mark gives a negative number for an unknown mark, which must not become an index below.
    ASSERT_GE(n, 0);
    EXPECT_EQ(cs.marks[n].time, 5.0) << "the last track does not move END";
    EXPECT_EQ(cs.end_time, 5.0);
}

/* ---- Keys, volumes, arpeggios -------------------------------------- */

struct NoteTest : CompilerTest {};

TEST_F(NoteTest, KeyAlterations)
{
    // The seven characters after A stand for c d e f g a b: A&-&&#-# lowers c, e and f, raises g
    // and b and leaves d and a, which gives the pitches of its row. The alteration goes by the
    // pitch and not by the letter, so in G major e# is 65, the pitch of f, and is raised to 66,
    // while a written f# stays 66.
    const struct {
        const char *name;
        std::string script;
        std::vector<int> pitches;
    } cases[] = {
        {"G major raises f and e#", "$GM f e# f#", {66, 66, 66}},
        {"C major clears", "$GM f $CM f", {66, 65}},
        {"minor inserts its major", "$Em f $Dm b", {66, 70}},
        {"all 24 keys", "$C#M c $A#m f $DM f $Bm c $E&M a $Cm e $EM d $C#m g $FM b $Dm b $F#M a $D#m e $GM f "
                        "$Em f $A&M d $Fm a $AM g $F#m c $B&M e $Gm b $BM a $G#m d",
         {61, 66, 66, 61, 68, 63, 63, 68, 70, 70, 70, 65, 66, 66, 61, 68, 68, 61, 63, 70, 70, 63}},
        {"alteration string by hand", "A&-&&#-# c d e f g a b", {59, 62, 63, 64, 68, 69, 72}},
        {"characters after the seventh are ignored", "A-------& b c", {71, 60}},
        {"A alone clears", "A##### c A c", {61, 60}},
        {"lookup uses the note as written", "A---# e# f, f'", {66, 54, 78}},
        {"a new track clears the key", "$DM c \\ c", {61, 60}},
        {"negative pitch class", "A# o 6 c,,,,,,", {1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        compiled r = compile_text(c.script);
        // A minor key inserts the block of its major, so a broken chain between the two would show
        // as an error here as well as in the pitches.
        EXPECT_EQ(r.result, 0) << r.err;
        std::vector<int> got;
        // These scripts make no events but notes, so the values can be taken without looking at
        // the type.
        for (const song_ev &e : r.ev)
            got.push_back(e.value);
        EXPECT_EQ(got, c.pitches);
    }
}

TEST_F(NoteTest, OutOfRange)
{
    // The rows go past both ends: o 10 a is 129, c, lowered by 60 is -12, and o 0 c& is -1, while
    // the c after it is 0 and still allowed. In the last row the refused note makes no arpeggio
    // copy either, so there is one message and no event.
    const struct {
        const char *script;
        int events;
        double clock;
    } cases[] = {
        {"z4 o 10 a", 0, 0.25},
        {"z4 t -60 c,", 0, 0.25},
        {"z4 o 0 c& c", 1, 0.5},
        {"z4 x 8+12 o 10 a", 0, 0.25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        compiler_test_reset();
        compiled r = compile_text(c.script);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(msg_lines(r.err), "kvor: note-out-of-range in line 1\n");
        EXPECT_EQ((int)r.ev.size(), c.events);
        // A refused note takes its time like a rest, so the notes after it stay in their places.
        EXPECT_EQ(cs.cur_time, c.clock) << "the clock still moves";
    }
}

TEST_F(NoteTest, RandomVolumes)
{
    compiled r = compile_text("v 0.5,1.0 c c c c c c");
    ASSERT_EQ(r.result, 0);
    // A second generator started from the same seed runs in step with the compiler's, one draw for
    // each note.
    unsigned int seed = 0;
    for (const song_ev &e : r.ev) {
        unsigned int v = kv_rnd(&seed);
        // The last three digits of the draw are the fraction of the way from the low to the high
        // volume. They reach 0.999 at most, so the low end can occur and the high end cannot.
        EXPECT_EQ(e.vol, (1.0 - 0.5) * ((v % 1000) / 1000.0) + 0.5);
        EXPECT_GE(e.vol, 0.5);
        EXPECT_LT(e.vol, 1.0);
    }
    /* the first draws: 0, 9889, 61289 */
    EXPECT_EQ(r.ev[0].vol, 0.5);
    // 9889 leaves 889, which gives 0.9445.
    EXPECT_EQ(r.ev[1].vol, 0.5 * 0.889 + 0.5);
    EXPECT_EQ(r.ev[2].vol, 0.5 * 0.289 + 0.5);
}

TEST_F(NoteTest, Arpeggios)
{
    // An entry is a delay, a transposition, a volume factor and a track offset. In the first row
    // the second entry puts its copy at 0.25, 12 semitones up, at 0.75 * 0.5 = 0.375 on track 1.
    // With random volumes a copy takes a draw of its own: 9889 gives 0.9445, and half of it is
    // 0.47225. A /3 right after the length makes a triplet, but after a transposition or a volume
    // it is the track offset.
    const script_case cases[] = {
        {"two entries", "x 8+7, 4+12~0.5/1 z4 c", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2", "NOTE--- t=0.125 trk=0 value=67 vol=0.75 len=0.2", "NOTE--- t=0.25 trk=1 value=72 vol=0.375 len=0.2"}},
        {"x alone clears", "x 8+7 x z4 c", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2"}},
        {"a new track clears", "x 8+7 \\ z4 c", 0, {"NOTE--- t=0 trk=1 value=60 vol=0.75 len=0.2"}},
        {"an entry of defaults stores nothing", "x 1*0 z4 c", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75 len=0.2"}},
        {"copies get no range test", "x 4+12 o 10 g", 0, {"NOTE--- t=0 trk=0 value=127 vol=0.75", "NOTE--- t=0.25 trk=0 value=139 vol=0.75"}},
        {"each copy draws its volume", "v 0.5,1.0 x 4~0.5 c", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.5", "NOTE--- t=0.25 trk=0 value=60 vol=0.47225"}},
        {"triplet after the length", "x 4/3 c", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75", "NOTE--- t=0.166667 trk=0 value=60 vol=0.75"}},
        {"track offset after a transposition", "x 4+0/3 c", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75", "NOTE--- t=0.25 trk=3 value=60 vol=0.75"}},
        {"quintuplet offset", "x 4~1/5 c", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75", "NOTE--- t=0.25 trk=5 value=60 vol=0.75"}},
        {"track offset by number", "x 2-12/7 c", 0, {"NOTE--- t=0 trk=0 value=60 vol=0.75", "NOTE--- t=0.5 trk=7 value=48 vol=0.75"}},
    };
    check_cases(cases, sizeof cases / sizeof cases[0]);

    compiler_test_reset();
    compile_text("x 4/3");
    ASSERT_EQ(cs.n_arps, 1);
    // The stored entries show the two readings of /3 apart: here it shortens the delay and leaves
    // the track alone, and below, after +0, it is the track offset and the delay stays 0.25.
    EXPECT_EQ(cs.arps[0].delay, 0.25 * 2 / 3);
    EXPECT_EQ(cs.arps[0].track_off, 0);
    compiler_test_reset();
    compile_text("x 4+0/3, 8-5~0.25");
    ASSERT_EQ(cs.n_arps, 2);
    EXPECT_EQ(cs.arps[0].delay, 0.25);
    EXPECT_EQ(cs.arps[0].track_off, 3);
    EXPECT_EQ(cs.arps[1].delay, 0.125);
    EXPECT_EQ(cs.arps[1].transpose, -5);
    EXPECT_EQ(cs.arps[1].volume, 0.25);
}

/* ---- Entry points --------------------------------------------------- */

struct EntryTest : CompilerTest {};

TEST_F(EntryTest, SoloTrackMutesTheOthers)
{
    // -1 keeps the three tracks, a number from 0 up keeps that track alone, and -2 keeps 0 and 1
    // and silences track 2.
    const struct {
        int solo;
        std::vector<int> kept_tracks; /* tracks whose notes stay notes */
    } cases[] = {
        {-1, {0, 1, 2}},
        {1, {1}},
        {0, {0}},
        {-2, {0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.solo);
        compiler_test_reset();
        // The reset in the line above restores the default, so the choice has to be made after it.
        settings.solo_track = c.solo;
        compiled r = compile_text("T 100 | { master_volume 0.5 } z4 c \\ d \\ e");
        EXPECT_EQ(r.result, 0);
        std::vector<int> kept;
        int globals = 0;
        for (int n = 0; n < n_song_ev; n++) {
            // Negative tracks hold what concerns the whole song, such as tempo and measures, and
            // the choice of a track must leave them alone. Silenced events stay in the list with
            // their type turned into SONG_EV_NOP, so a note that is neither kept nor turned would
            // fail below.
            if (song[n].trk_id < 0) {
                EXPECT_NE(song[n].type, SONG_EV_NOP);
                globals++;
            }
            else if (song[n].type == SONG_EV_NOTE)
                kept.push_back(song[n].trk_id);
            else
                EXPECT_EQ(song[n].type, SONG_EV_NOP);
        }
        EXPECT_EQ(globals, 5) << "start-up tempo and meter, tempo, measure, master volume";
        EXPECT_EQ(kept, c.kept_tracks);
    }
}

TEST_F(EntryTest, ResultsCountErrors)
{
    // An error met while the script goes on counts 1, a syntax error counts 2. So "$a ?" is 1 + 2
    // = 3, and the last row is 3 through a note out of range, a group without a start and a mark
    // that was not set.
    const struct {
        const char *name;
        std::string script;
        int result;
    } cases[] = {
        {"clean", "z4 c d e", 0},
        {"two missing blocks", "$a $b c", 2},
        {"syntax error", "c ?", 2},
        {"action error then syntax error", "$a ?", 3},
        {"note and group errors", "o 20 c > @m", 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        EXPECT_EQ(compile_text(c.script).result, c.result);
    }
}

TEST_F(EntryTest, StartupDefinesTheKeyBlocks)
{
    compile_text("");
    // A major key is followed by its relative minor, and the order of this list is the order in
    // which the compiler defines them.
    const char *names[] = {"CM", "Am", "C#M", "A#m", "DM", "Bm", "E&M", "Cm", "EM", "C#m", "FM", "Dm",
                           "F#M", "D#m", "GM", "Em", "A&M", "Fm", "AM", "F#m", "B&M", "Gm", "BM", "G#m"};
    // Fatal, since the loop indexes 24 blocks. They are there after an empty script, before a
    // block of the script's own.
    ASSERT_EQ(cs.n_blocks, 24);
    for (int n = 0; n < 24; n++) {
        EXPECT_STREQ(cs.blocks[n].name, names[n]);
        EXPECT_EQ(cs.blocks[n].n_sblocks, 1);
    }
    EXPECT_STREQ(cs.blocks[find_block("GM")].sblocks[0], "A---#---");
    // The minor key holds the name of its major and not a copy of the alterations, so the major is
    // looked up when the minor is inserted.
    EXPECT_STREQ(cs.blocks[find_block("Em")].sblocks[0], "$GM");
    EXPECT_STREQ(cs.blocks[find_block("CM")].sblocks[0], "A");
}

TEST_F(EntryTest, ScriptsMayRedefineKeyBlocks)
{
    // The new GM lowers e. $Em reaches it by name, so its e is 63, where the built-in key would
    // have left it at 64.
    compiled r = compile_text("( A--&---- ) =GM $Em e");
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.ev.size(), 1u);
    EXPECT_EQ(r.ev[0].value, 63);
}


/* What a compilation leaves behind that the next one does not start
   afresh (the random choices, the marks and blocks of the whole script,
   the end of the longest track, the places kept for the render): after
   compiler_reset the same script compiles to the same events, places and
   messages as it did the first time. */
TEST_F(EntryTest, ResetStartsTheNextCompilationAfresh)
{
    // Each script leans on one thing that could be left over. With marks still there, @later would
    // find its mark in the second run and the message would be gone; with blocks still there, the
    // first $y would insert the e.
    struct {
        const char *name;
        const char *script;
    } cases[] = {
        {"random alternatives", "( c : d : e : f : g ) =x z8 $x $x $x $x $x $x"},
        {"random volumes", "v 0.1,0.9 z8 c c c c c c"},
        {"a mark used before it is set", "z4 c @later ^later d"},
        {"a block inserted before it is defined", "$y ( e ) =y $y"},
        {"the end of the longest track", "z1 c c c c \\ @END c"},
        {"places kept for the render", "{ wav \"a.wav\" c4 c0 c9 } { pat \"b.pat\" } z4 c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_test_reset();
        compiled first = compile_text(c.script);
        // Read now, because the reset and the second compilation write to the same variable.
        double first_end = song_written_time;
        compiler_test_reset();
        compiled again = compile_text(c.script);
        EXPECT_EQ(again.result, first.result);
        EXPECT_EQ(again.err, first.err);
        EXPECT_EQ(ev_strs(again), ev_strs(first));
        // Fatal, because the loop below indexes both lists by the size of the first.
        ASSERT_EQ(again.ev.size(), first.ev.size());
        // ev_str does not print the place of an event, so equal texts would not show a difference
        // there.
        for (size_t n = 0; n < first.ev.size(); n++)
            EXPECT_EQ(again.ev[n].place, first.ev[n].place) << "event " << n;
        EXPECT_EQ(song_written_time, first_end);
    }
}
TEST_F(EntryTest, ExampleScriptsCompile)
{
    std::string dir = std::string(KVOR_SOURCE_DIR) + "/examples";
    int found = 0;
    for (const char *name : {"demo.kvs", "scales.kvs", "canon.kvs", "groove.kvs", "harbour.kvs"}) {
        std::string path = dir + "/" + name;
        // An example that is not there is passed over, and the count of those found is checked at
        // the end.
        if (!file_exists(path))
            continue;
        SCOPED_TRACE(name);
        found++;
        compiler_test_reset();
        // The reset empties the library path, so the directory is added again for each script.
        libpath_add("/usr/share/sounds/sf2/", 0);
        compiled r = compile_path(path);
        EXPECT_EQ(r.result, 0) << r.err;
        // Warnings do not count in the result, so the empty stream is asked for separately.
        EXPECT_EQ(r.err, "");
        EXPECT_GT(r.ev.size(), 10u);
    }
    // Without this limit the test would succeed with no example compiled at all.
    EXPECT_GE(found, 3);
}

} // namespace
