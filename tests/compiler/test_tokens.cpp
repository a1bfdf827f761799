/*
 * Lexer tests: script text in, tokens with their values out; the five
 * modes, longest match, line counting, and where text inserted while
 * scanning is read.
 */
#include <cstdlib>
#include <cstring>

#include "compiler_test.h"
#include "fixtures.h"
#include "grammar.tab.h"
#include "token_value.h"
#include "compiler/compiler.h"

namespace {

const char *const token_names[] = {
    "P_INTEGER",
    "S_INTEGER",
    "P_REAL",
    "S_REAL",
    "NOTE_P",
    "NOTE_T3",
    "NOTE_T5",
    "NEW_MARK",
    "GOTO_MARK",
    "ASSERT_MARK",
    "BLOCK",
    "BLK_ASSIGN",
    "BLK_INSERT",
    "FILE_INSERT",
    "ALTSTR",
    "LIBPATH_ADD",
    "XC_STR",
    "XC_ABSNOTE",
    "XC_MSECS",
    "SS_SEP",
    "SS_WAV",
    "SS_LOOP_WAV",
    "SS_PAT",
    "SS_SF2",
    "SS_SUSTAIN",
    "SS_ATTACK",
    "SS_VIBRATO",
    "SS_PORTAMENTO",
    "SS_CHANNEL",
    "SS_VOL",
    "SS_MASTER_VOL",
    "SS_EFF_DELAY",
    "SS_EFF_ECHO",
    "SS_EFF_COMB",
    "SS_EFF_ALLPASS",
    "SS_EFF_FLANGER",
    "SS_EFF_WOBBLE",
    "SS_EFF_SQWOBBLE",
    "SS_EFF_HFWOBBLE",
    "SS_EFF_FADER",
    "SS_EFF_REVERB",
    "SS_EFF_FOLDBACK",
    "SS_EFF_ATAN",
    "SS_EFF_DISTORT",
    "SS_EFF_OVERDRIVE",
    "SS_EFF_OFF",
    "SS_PITCH_STRETCH",
    "SS_TIME_STRETCH",
    "SS_PRINT_WAVE_TEMPO",
    "SONG_INFO",
    "MIDI_CHANNEL",
    "MIDI_PROGRAM",
    "MIDI_GENERIC",
    "SS_SF2_PRESET",
    "SS_CTL_VOLUME",
    "SS_CTL_EXPRESSION",
    "SS_CTL_PAN",
    "SS_CTL_PEDAL",
    "SS_CTL_BEND",
    "SS_CTL_BEND_RANGE",
    "SS_CTL_MODULATION",
    "SS_CTL_DOWN",
    "SS_CTL_UP",
};

/* One token as text: its name and the value it carries. */
std::string token_text(int t)
{
    char buf[64];
    if (t < 256) {
        if (t > 32 && t < 127)
            snprintf(buf, sizeof buf, "'%c'", t);
        else
            snprintf(buf, sizeof buf, "#%d", t);
        return buf;
    }
    std::string s = t >= 258 && t <= 320 ? token_names[t - 258] : "?" + std::to_string(t);
    switch (token_value_of(t)) {
    case TOKEN_INT:
        return s + " " + std::to_string(yylval.i);
    case TOKEN_REAL:
        snprintf(buf, sizeof buf, " %g", yylval.d);
        return s + buf;
    case TOKEN_TEXT: {
        std::string v = s + " '" + yylval.p + "'";
        if (t == BLOCK)
            free(yylval.p);
        return v;
    }
    default:
        return s;
    }
}

char *heap(const std::string &s)
{
    char *p = (char *)malloc(s.size() + 1);
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

/* All tokens of a text, each followed by nothing more; a run longer than
   any case here means the lexer did not stop. */
std::vector<std::string> lex(const std::string &text)
{
    compiler_reset();
    push_code(heap(text));
    std::vector<std::string> out;
    for (int n = 0; n < 1000; n++) {
        int t = yylex();
        if (t == 0)
            return out;
        out.push_back(token_text(t));
    }
    out.push_back("<no end>");
    return out;
}

typedef std::vector<std::string> toks;

struct lex_case {
    const char *name;
    std::string text;
    toks expected;
};

struct LexerTest : CompilerTest {};

TEST_F(LexerTest, TokensAndValues)
{
    const lex_case cases[] = {
        {"empty", "", {}},
        {"blanks and comments only", "  \t/* c d */\n  ", {}},
        {"numbers", "12 +3 -4 1.5 .25 +.5 -2.75", {"P_INTEGER 12", "S_INTEGER 3", "S_INTEGER -4", "P_REAL 1.5", "P_REAL 0.25", "S_REAL 0.5", "S_REAL -2.75"}},
        {"note letters", "c d e f g a b", {"NOTE_P 0", "NOTE_P 2", "NOTE_P 4", "NOTE_P 5", "NOTE_P 7", "NOTE_P 9", "NOTE_P 11"}},
        {"a real glued to a note", "c4.5", {"NOTE_P 0", "P_REAL 4.5"}},
        {"a dotted length then a number", "c4. 5", {"NOTE_P 0", "P_INTEGER 4", "'.'", "P_INTEGER 5"}},
        {"slash three is always a triplet", "M 3/32", {"'M'", "P_INTEGER 3", "NOTE_T3", "P_INTEGER 2"}},
        {"a blank after the slash", "M 3/ 32", {"'M'", "P_INTEGER 3", "'/'", "P_INTEGER 32"}},
        {"quintuplet", "c4/5", {"NOTE_P 0", "P_INTEGER 4", "NOTE_T5"}},
        {"marks", "^intro-1 @intro-1 !x_2", {"NEW_MARK 'intro-1'", "GOTO_MARK 'intro-1'", "ASSERT_MARK 'x_2'"}},
        {"mark sign without a name", "^ c", {"'^'", "NOTE_P 0"}},
        {"alteration strings", "A#--& A", {"ALTSTR '#--&'", "ALTSTR ''"}},
        {"library path", "L./sounds c", {"LIBPATH_ADD './sounds'", "NOTE_P 0"}},
        {"L before a blank", "L x", {"'L'", "'x'"}},
        {"block assignment over lines", "=\n \tverse#2&", {"BLK_ASSIGN 'verse#2&'"}},
        {"= without a name", "= <", {"'='", "'<'"}},
        {"block insertion", "$C#M $a-b", {"BLK_INSERT 'C#M'", "BLK_INSERT 'a-b'"}},
        {"file insertion", "`song part.kvs` c", {"FILE_INSERT 'song part.kvs'", "NOTE_P 0"}},
        {"two backquoted names on one line", "`a` c `b`\nd", {"FILE_INSERT 'a` c `b'", "NOTE_P 2"}},
        {"empty backquotes", "``", {"'`'", "'`'"}},
        {"block capture", "( c ( d e ) /* x */ {x} )", {"BLOCK ' c ( d e ) /* x */ {x} '"}},
        {"a parenthesis in a comment counts", "( a /* ) */ b )", {"BLOCK ' a /* '", "'*'", "'/'", "NOTE_P 11", "')'"}},
        {"block capture keeps a colon", "(a:b)=k", {"BLOCK 'a:b'", "BLK_ASSIGN 'k'"}},
        {"character tokens", "z o v , t s < ; > l | \\ T M / * ~ & # ' . r k x", {"'z'", "'o'", "'v'", "','", "'t'", "'s'", "'<'", "';'", "'>'", "'l'", "'|'", "'\\'", "'T'", "'M'", "'/'", "'*'", "'~'", "'&'", "'#'", "'''", "'.'", "'r'", "'k'", "'x'"}},
        {"carriage return is a character", "c\r\n", {"NOTE_P 0", "#13"}},
        {"library path keeps a carriage return", "L/x\r\n", {"LIBPATH_ADD '/x\r'"}},
        {"bytes above 127 keep their value", "c \xe9 \xff", {"NOTE_P 0", "#233", "#255"}},
        {"huge integers saturate", "99999999999 -99999999999", {"P_INTEGER 2147483647", "S_INTEGER -2147483648"}},
        {"directive mode", "{ wav 'piano.wav' c4 }", {"SS_WAV", "XC_STR 'piano.wav'", "XC_ABSNOTE 48"}},
        {"absolute notes", "{a4 c#4 b&0 c0 g&10}", {"XC_ABSNOTE 57", "XC_ABSNOTE 49", "XC_ABSNOTE 10", "XC_ABSNOTE 0", "XC_ABSNOTE 126"}},
        {"times", "{1.5s 100ms .5ms 2s 3}", {"XC_MSECS 1500", "XC_MSECS 100", "XC_MSECS 0.5", "XC_MSECS 2000", "P_INTEGER 3"}},
        {"directive numbers", "{-2 +.5 0.25}", {"S_INTEGER -2", "S_REAL 0.5", "P_REAL 0.25"}},
        {"keywords need no delimiter", "{wavx}", {"SS_WAV", "'x'"}},
        {"vol inside volume", "{volume}", {"SS_VOL", "'u'", "'m'", "'e'"}},
        {"bend inside bend_range", "{bend bend_range bend_x}", {"SS_CTL_BEND", "SS_CTL_BEND_RANGE", "SS_CTL_BEND", "'_'", "'x'"}},
        {"a note letter before a controller word", "{b4 bend d4 down}", {"XC_ABSNOTE 59", "SS_CTL_BEND", "XC_ABSNOTE 50", "SS_CTL_DOWN"}},
        {"note letter in a directive", "{ c }", {"'c'"}},
        {"statement characters in a directive", "{ v r }", {"'v'", "'r'"}},
        {"double and single quotes", "{\"it's\" 'say \"hi\"'}", {"XC_STR 'it's'", "XC_STR 'say \"hi\"'"}},
        {"directive comment", "{ /* wav } */ off } c", {"SS_EFF_OFF", "NOTE_P 0"}},
        {"back to score mode", "{ off } c { off }", {"SS_EFF_OFF", "NOTE_P 0", "SS_EFF_OFF"}},
        {"comments do not nest", "/* /* */ c */", {"NOTE_P 0", "'*'", "'/'"}},
        {"unterminated comment", "c /* d e", {"NOTE_P 0"}},
        {"unterminated directive", "c { wav", {"NOTE_P 0", "SS_WAV"}},
        {"unterminated string", "{ 'abc", {"'''", "'a'", "'b'", "'c'"}},
        {"unterminated block", "c ( d e", {"NOTE_P 0"}},
        {"braces in score mode", "}", {"'}'"}},
    };
    for (const lex_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lex(c.text), c.expected);
    }
}

TEST_F(LexerTest, EveryKeywordHasItsCode)
{
    const struct {
        const char *word;
        int code;
    } words[] = {
        {"wav", 278},
        {"pat", 280},
        {"sf2", 281},
        {"sustain", 282},
        {"attack", 283},
        {"vibrato", 284},
        {"portamento", 285},
        {"channel", 286},
        {"vol", 287},
        {"master_volume", 288},
        {"delay", 289},
        {"echo", 290},
        {"comb", 291},
        {"allpass", 292},
        {"flanger", 293},
        {"wobble", 294},
        {"square_wobble", 295},
        {"half_wobble", 296},
        {"fader", 297},
        {"reverb", 298},
        {"foldback", 299},
        {"atan", 300},
        {"distort", 301},
        {"overdrive", 302},
        {"off", 303},
        {"pitch_stretch", 304},
        {"time_stretch", 305},
        {"print_wave_tempo", 306},
        {"song_info", 307},
        {"midi_channel", 308},
        {"midi_program", 309},
        {"midi_generic", 310},
        {"track_volume", 312},
        {"expression", 313},
        {"pan", 314},
        {"pedal", 315},
        {"bend", 316},
        {"bend_range", 317},
        {"modulation", 318},
        {"down", 319},
        {"up", 320},
    };
    for (const auto &w : words) {
        SCOPED_TRACE(w.word);
        compiler_reset();
        push_code(heap(std::string("{") + w.word + "}"));
        EXPECT_EQ(yylex(), w.code);
        EXPECT_EQ(yylex(), 0);
    }
    /* the fixed codes the grammar and the lexer agree on */
    EXPECT_EQ(P_INTEGER, 258);
    EXPECT_EQ(XC_MSECS, 276);
    EXPECT_EQ(SS_SEP, 277);
    EXPECT_EQ(SS_LOOP_WAV, 279);
    EXPECT_EQ(MIDI_GENERIC, 310);
}

TEST_F(LexerTest, LineCounting)
{
    const struct {
        const char *name;
        std::string text;
        int lines;
    } cases[] = {
        {"score newlines", "c\nd\n\ne", 4},
        {"comment newlines", "/*\n\n*/", 3},
        {"directive and its comment", "{ off\n /*\n*/ }", 3},
        {"block capture", "(c\nd\n)", 3},
        {"quoted string does not count", "{ 'a\nb\nc' }", 1},
        {"block assignment skips uncounted", "(c)=\n\nname", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lex(c.text);
        EXPECT_EQ(ls.yyline, c.lines);
    }
    /* a captured newline becomes a space */
    EXPECT_EQ(lex("(c\nd)"), toks{"BLOCK 'c d'"});
}

/* Text pushed while scanning is read at the lexer's position: after the
   characters it has already read past the token. */
TEST_F(LexerTest, InsertionAtTheReadPosition)
{
    struct ins_case {
        const char *name;
        std::string text;
        int push_after; /* push after this many tokens */
        std::string pushed;
        toks expected;
    };
    const ins_case cases[] = {
        /* the space after $a is read already, so the block's text begins a new token */
        {"blank after the name", "$a $b", 1, "e f", {"BLK_INSERT 'a'", "NOTE_P 4", "NOTE_P 5", "BLK_INSERT 'b'"}},
        /* the second $ was read to end the name and joins the block's first word */
        {"no blank after the name", "$a$b", 1, "e4 f", {"BLK_INSERT 'a'", "BLK_INSERT 'e4'", "NOTE_P 5", "NOTE_P 11"}},
        /* a file name makes the lexer read to the end of its line */
        {"text after a file on its line comes first", "`f` c\nd", 1, "e", {"FILE_INSERT 'f'", "NOTE_P 0", "NOTE_P 4", "NOTE_P 2"}},
        /* the end of a piece reads as a space, so numbers never join */
        {"end of a piece separates tokens", "12", 0, "34", {"P_INTEGER 34", "P_INTEGER 12"}},
        /* a file named at the very end of the input is still read */
        {"file at the end of the input", "c `f`", 2, "d", {"NOTE_P 0", "FILE_INSERT 'f'", "NOTE_P 2"}},
        {"name at the end of a piece", "$a", 1, "g", {"BLK_INSERT 'a'", "NOTE_P 7"}},
    };
    for (const ins_case &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_reset();
        push_code(heap(c.text));
        toks got;
        if (c.push_after == 0)
            push_code(heap(c.pushed));
        for (int n = 0; n < 100; n++) {
            int t = yylex();
            if (t == 0)
                break;
            got.push_back(token_text(t));
            if ((int)got.size() == c.push_after)
                push_code(heap(c.pushed));
        }
        EXPECT_EQ(got, c.expected);
    }
}

/* The lexer reads only as far as the token needs: one character past a
   name or number, nothing past a token that cannot go on. */
TEST_F(LexerTest, ReadsOnlyAsFarAsNeeded)
{
    const struct {
        const char *name;
        std::string text;
        int offset; /* characters of the piece read after the first token */
    } cases[] = {
        {"measure bar", "|xyz", 1},
        {"opening brace then keyword", "{off}xyz", 4},
        {"note letter", "cxyz", 1},
        {"number", "12 xyz", 3},
        {"block name", "$ab xyz", 4},
        {"triplet", "/3xyz", 2},
        {"real", "1.5 xyz", 4},
        /* a keyword that no longer one continues is not read past; sf2
           could still become sf2_preset */
        {"keyword that ends every word", "{wav xyz", 4},
        {"keyword that could go on", "{sf2 xyz", 5},
        {"time in milliseconds", "{12ms xyz", 5},
        {"digits that could become a time", "{12 xyz", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        compiler_reset();
        push_code(heap(c.text));
        ASSERT_NE(yylex(), 0);
        ASSERT_EQ(ls.code_stack_i, 0);
        EXPECT_EQ(ls.code_stack[0].offset, c.offset);
    }
}

TEST_F(LexerTest, EndOfPieceAndLoadedFiles)
{
    std::string dir = make_temp_dir();
    bytes_t with_nul = {'c', ' ', 'd', 0, 'e', ' ', 'f'};
    std::string path = write_temp_file(dir, "nul.kvs", with_nul);

    /* a NUL byte would end the text without a word: the file is refused
       at it, and nothing of it is read */
    compiler_reset();
    cs.compiler_error = 0;
    capture_err_start();
    EXPECT_EQ(push_code_from_file(path.c_str()), 1);
    std::string err = capture_err_stop();
    EXPECT_EQ(ls.code_stack_i, -1) << "nothing pushed for a file with a NUL byte";
    EXPECT_EQ(cs.compiler_error, 1);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "kvor: nul-byte-in-script in line 1\n");
    EXPECT_NE(err.find(path + ":1:4: c d\\x00e f\n"), std::string::npos) << err;

    compiler_reset();
    EXPECT_EQ(push_code_from_file((dir + "/missing.kvs").c_str()), 0);
    EXPECT_EQ(ls.code_stack_i, -1) << "nothing pushed for a missing file";

    char *text = ds_load(path.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "c d");
    free(text);
    EXPECT_EQ(ds_load((dir + "/missing.kvs").c_str()), nullptr);

    /* code_getchar: the end of every piece is one space, then 0 */
    compiler_reset();
    push_code(heap("ab"));
    push_code(heap("x"));
    std::string chars;
    for (int c; (c = code_getchar()) != 0;)
        chars += (char)c;
    EXPECT_EQ(chars, "x ab ");
    EXPECT_EQ(code_getchar(), 0);
}

TEST_F(LexerTest, ResetStartsInScoreMode)
{
    /* a compilation left inside a directive, a comment and a block */
    for (const char *left : {"{ wav", "/* c", "( c d", "$a$"}) {
        SCOPED_TRACE(left);
        lex(left);
        EXPECT_EQ(lex("c"), toks{"NOTE_P 0"});
    }
}

} // namespace
