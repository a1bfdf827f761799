/*
 * Kvorane - the score scanner: script text into tokens for the grammar, read
 * from a stack of text pieces so that a block or file inserted while parsing
 * is read at the scanner's place; every token carries where it starts.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/compiler_internal.h"
#include "grammar.tab.h"
#include "lookup/lookup.h"

lexer_state ls;
const char ascii_notes[] = "ccddeffggaab";
char *yytext = nullptr;

/* ---- Sources: the texts that places point into -------------------- */

static int add_source(const char *name, char *text, size_t size, bool from_file)
{
    size_t n = strlen(name);
    char *copy = (char *)kvor_realloc(nullptr, n + 1, "script names");
    memcpy(copy, name, n + 1);
    ls.sources.push_back({copy, text, size, {}, from_file});
    return (int)ls.sources.size() - 1;
}

int compiler_file_count(void)
{
    int n = 0;
    for (const source &s : ls.sources)
        n += s.from_file;
    return n;
}

const char *compiler_file_name(int n)
{
    for (const source &s : ls.sources)
        if (s.from_file && n-- == 0)
            return s.name;
    return nullptr;
}

static void free_sources(void)
{
    for (source &s : ls.sources) {
        free(s.name);
        free(s.text);
    }
}

int source_place(src_pos at, const char **name, const char **line_text, int *line, int *col)
{
    if (at.src < 0 || at.src >= (int)ls.sources.size())
        return 0;
    source &s = ls.sources[at.src];
    if (s.lines.empty()) {
        s.lines.push_back(0);
        for (size_t i = 0; i < s.size; i++)
            if (s.text[i] == '\n')
                s.lines.push_back((int)i + 1);
    }
    /* the last line that starts at or before the offset */
    size_t lo = 0, hi = s.lines.size();
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        if (s.lines[mid] <= at.offset)
            lo = mid;
        else
            hi = mid;
    }
    *name = s.name;
    *line_text = s.text + s.lines[lo];
    *line = (int)lo + 1;
    *col = at.offset - s.lines[lo] + 1;
    return 1;
}

int source_line_length(src_pos at)
{
    const char *name, *text;
    int line, col;
    if (!source_place(at, &name, &text, &line, &col))
        return 0;
    const source &s = ls.sources[at.src];
    size_t start = (size_t)(text - s.text), n = 0;
    while (start + n < s.size && text[n] != '\n')
        n++;
    return (int)n;
}

int source_brace_follows(src_pos at)
{
    if (at.src < 0 || at.src >= (int)ls.sources.size())
        return 0;
    const source &s = ls.sources[at.src];
    for (size_t i = (size_t)at.offset; i < s.size; i++) {
        if (s.text[i] == '}')
            return 1;
        if (s.text[i] == '{')
            return 0;
    }
    return 0;
}

/* ---- Where characters came from ------------------------------------ */

/* Only the recent runs of insertion depth are kept; a token and what was
   read past it never reach further. */
static constexpr size_t MAX_DEPTH_RUNS = 65536;

static void note_depth(const code_stack_entry *e)
{
    if (ls.depth_runs.empty() || ls.depth_runs.back().depth != e->depth || ls.depth_runs.back().root_line != e->line) {
        if (ls.depth_runs.size() >= MAX_DEPTH_RUNS)
            ls.depth_runs.erase(ls.depth_runs.begin(), ls.depth_runs.begin() + MAX_DEPTH_RUNS / 2);
        ls.depth_runs.push_back({ls.chars_read, e->depth, e->line});
    }
    ls.chars_read++;
}

/* The depth and origin of the piece that holds the character of the given
   index: an insertion made by a token counts from the piece the token was
   written in, whatever was read past it. */
static void token_origin(long long index)
{
    size_t n = ls.depth_runs.size();
    while (n > 1 && ls.depth_runs[n - 1].start > index)
        n--;
    if (n == 0) {
        ls.insert_depth_base = -1;
        ls.insert_root_line = 0;
        return;
    }
    ls.insert_depth_base = ls.depth_runs[n - 1].depth;
    ls.insert_root_line = ls.depth_runs[n - 1].root_line;
}

/* ---- The input stack ------------------------------------------------ */

/* The main script is the bottom piece; every block or file insertion
   pushes its text on top, before the rest of the piece being read, so
   reading goes on inside the inserted text and comes back to the rest of
   the lower piece when the inserted one is used up. The end of each piece
   reads as one space, so no token spans two pieces. Each piece remembers
   how deep it was inserted; an insertion goes one deeper than the piece
   its token was read from, which is what stops a block or file that
   inserts itself. A piece read from a file is its source's text, so its
   read offset is the place of each character; the text of a block stands,
   for messages, where it was inserted. */
int code_getchar(void)
{
    if (ls.code_stack_i < 0)
        return 0;

    code_stack_entry *e = &ls.code_stack[ls.code_stack_i];
    int c = (signed char)e->code[e->offset];

    note_depth(e);
    ls.getchar_moves = e->src_moves;
    ls.getchar_at = e->src_moves ? src_pos{e->src, e->offset} : e->site;
    if (c != 0) {
        e->offset++;
        return c;
    }

    /* a file's text stays with its source for the messages */
    if (!e->src_moves)
        free(e->code);
    e->code = nullptr;
    ls.code_stack_i--;
    return ' ';
}

int insertion_line(void)
{
    return ls.insert_depth_base <= 0 ? ls.yyline : ls.insert_root_line;
}

static void push_piece(char *code, int depth, int src, src_pos site)
{
    ls.code_stack = (code_stack_entry *)kvor_grow(ls.code_stack, &ls.code_stack_size, ls.code_stack_i + 2, 16,
                                                  sizeof(code_stack_entry), "script input");
    ls.code_stack_i++;
    code_stack_entry *e = &ls.code_stack[ls.code_stack_i];
    e->code = code;
    e->offset = 0;
    e->depth = depth;
    e->line = insertion_line();
    e->src = src;
    e->src_moves = src >= 0;
    e->site = site;
}

int push_code(char *code)
{
    push_piece(code, ls.insert_depth_base + 1, -1, cs.at);
    return 1;
}

int push_source(char *code, const char *name)
{
    push_piece(code, ls.insert_depth_base + 1, add_source(name, code, strlen(code), false), NO_POS);
    return 1;
}

void code_stack_clear(void)
{
    while (ls.code_stack_i >= 0) {
        if (!ls.code_stack[ls.code_stack_i].src_moves)
            free(ls.code_stack[ls.code_stack_i].code);
        ls.code_stack[ls.code_stack_i].code = nullptr;
        ls.code_stack_i--;
    }
}

int insert_allowed(int depth, long long cost, const char *what)
{
    if (ls.insert_stopped)
        return 0;
    if (depth <= KV_MAX_INSERT_DEPTH && cost <= KV_MAX_INSERTED_TEXT - ls.inserted_text)
        return 1;

    /* reported at the line of the main script where the runaway chain of
       insertions began, which is where the musician has to look */
    c_err_line(insertion_line(), depth > KV_MAX_INSERT_DEPTH ? "insertion-too-deep" : "insertion-too-large",
               what);

    /* the block or file keeps inserting itself, or the text grows beyond
       any song: the rest of the input is dropped and the parse ends */
    ls.insert_stopped = 1;
    code_stack_clear();
    return 0;
}

int push_inserted(char *code, int depth, long long cost, const char *what)
{
    if (!insert_allowed(depth, cost, what)) {
        free(code);
        return 0;
    }
    ls.inserted_text += cost;
    push_piece(code, depth, -1, cs.at);
    return 1;
}

/* Reads a whole file found through the library path, up to max bytes
   (*too_long set, null returned beyond). The bytes read go to *size; the
   offset of the first NUL byte among them to *nul_at (-1 when none): the
   text, a C string, would end there without a word. */
static char *ds_load_max(const char *file, long long max, int *too_long, size_t *size_read, long long *nul_at)
{
    FILE *f = libpath_fopen(file, "rb");
    if (f == nullptr)
        return nullptr;

    size_t used = 0, size = 32;
    char *text = (char *)kvor_realloc(nullptr, size, "script text");
    int c;
    *too_long = 0;
    *nul_at = -1;
    while ((c = fgetc(f)) != EOF) {
        if ((long long)used >= max) {
            *too_long = 1;
            break;
        }
        if (used + 1 >= size) {
            size *= 2;
            text = (char *)kvor_realloc(text, size, "script text");
        }
        if (c == 0 && *nul_at < 0)
            *nul_at = (long long)used;
        text[used++] = (char)c;
    }
    fclose(f);
    if (*too_long) {
        free(text);
        return nullptr;
    }
    text[used] = '\0';
    *size_read = used;
    return text;
}

char *ds_load(const char *file)
{
    int too_long;
    size_t size;
    long long nul_at;
    return ds_load_max(file, KV_MAX_SCRIPT, &too_long, &size, &nul_at);
}

int push_code_from_file(const char *file)
{
    int depth = ls.insert_depth_base + 1;
    int too_long = 0;
    long long max = KV_MAX_SCRIPT;

    if (depth > 0) {
        if (!insert_allowed(depth, 0, file))
            return 1;
        long long left = KV_MAX_INSERTED_TEXT - ls.inserted_text;
        if (left < max)
            max = left;
    }
    size_t size = 0;
    long long nul_at = -1;
    char *text = ds_load_max(file, max, &too_long, &size, &nul_at);
    if (text == nullptr) {
        if (!too_long)
            return 0;
        if (depth > 0)
            insert_allowed(depth, max + 1, file);
        else {
            /* the main script: its offsets and block lengths must stay
               well within an int */
            c_err("script-too-large", file, nullptr);
        }
        return 1;
    }
    if (nul_at >= 0) {
        /* the text would end at the NUL byte without a word: the file is
           refused there, with its text kept for the line quoted */
        c_err_at(src_pos{add_source(file, text, size, true), (int)nul_at}, "nul-byte-in-script", nullptr,
                 nullptr);
        c_hint("a score is text and has no NUL (zero) bytes: is this a score file? (a text saved "
               "as UTF-16 is full of them: save it as UTF-8)");
        return 1;
    }
    if (depth > 0)
        ls.inserted_text += (long long)size + 1;
    push_piece(text, depth, add_source(file, text, size, true), NO_POS);
    return 1;
}

/* ---- Reading characters for a token --------------------------------- */

/* The scanner reads only as far as the token needs: a character is taken
   from the input stack only when the text so far could still grow into a
   longer token. The characters read are kept in one buffer from the start
   of the current token on; those it read and did not use (the one that
   ended a name or number, or the rest of a line after a backquote that
   found no partner) are scanned again before anything else, so before any
   text pushed after them. Where each character stands is kept by runs: a
   run of characters from one file stands at consecutive offsets, a run
   from a block at its insertion. */
static src_pos place_of(size_t i)
{
    size_t n = ls.runs.size();
    while (n > 1 && ls.runs[n - 1].start > i)
        n--;
    const place_run &r = ls.runs[n - 1];
    src_pos p = r.at;
    if (r.moves)
        p.offset += (int)(i - r.start);
    return p;
}

/* Before a new token: what lies behind it is dropped once it outweighs
   what is still to be scanned, so the buffer stays as long as one token
   and what was read past it. */
static void drop_scanned(void)
{
    if (ls.tok_start < 4096 || ls.tok_start < ls.buf.size() / 2)
        return;
    size_t k = ls.runs.size();
    while (k > 1 && ls.runs[k - 1].start > ls.tok_start)
        k--;
    /* the run holding tok_start begins there now */
    ls.runs[k - 1].at = place_of(ls.tok_start);
    ls.runs[k - 1].start = ls.tok_start;
    ls.runs.erase(ls.runs.begin(), ls.runs.begin() + (long)(k - 1));
    for (place_run &r : ls.runs)
        r.start -= ls.tok_start;
    ls.buf.erase(0, ls.tok_start);
    ls.cur -= ls.tok_start;
    ls.tok_start = 0;
}

/* Whether the character code_getchar just gave stands where the last run
   of the buffer would put it. */
static bool continues_run(void)
{
    if (ls.runs.empty())
        return false;
    const place_run &r = ls.runs.back();
    if (r.moves != ls.getchar_moves || r.at.src != ls.getchar_at.src)
        return false;
    return place_of(ls.buf.size()).offset == ls.getchar_at.offset;
}

/* The next character, read from the input stack if nothing waits; 0 at
   the end of the input. */
static int peek(void)
{
    if (ls.cur < ls.buf.size())
        return ls.buf[ls.cur];
    if (ls.end_pending)
        return 0;
    int c = code_getchar();
    if (c == 0) {
        if (ls.cur > ls.tok_start)
            ls.end_pending = 1;
        return 0;
    }
    if (!continues_run())
        ls.runs.push_back({ls.buf.size(), ls.getchar_at, ls.getchar_moves});
    ls.buf += (char)c;
    return c;
}

static void take(void)
{
    ls.cur++;
}

/* Gives back the characters of the token from n on: they are scanned
   again for the next token. */
static void keep(size_t n)
{
    ls.cur = ls.tok_start + n;
}

static size_t tok_len(void)
{
    return ls.cur - ls.tok_start;
}

static int tok_char(size_t i)
{
    return ls.buf[ls.tok_start + i];
}

/* The first character of a token: 0 at the end of the input. */
static int start_token(void)
{
    ls.tok_start = ls.cur;
    drop_scanned();
    if (ls.cur == ls.buf.size() && ls.end_pending) {
        ls.end_pending = 0;
        if (ls.code_stack_i < 0)
            return 0;
    }
    int c = peek();
    if (c == 0)
        return 0;
    token_origin(ls.chars_read - (long long)(ls.buf.size() - ls.cur));
    ls.tok_at = place_of(ls.cur);
    take();
    return c;
}

/* The token's text, NUL-terminated, in yytext. */
static char *finish_text(void)
{
    ls.tok_text.assign(ls.buf, ls.tok_start, tok_len());
    yytext = ls.tok_text.data();
    return yytext;
}

/* ---- Values ----------------------------------------------------------- */

/* The value of an absolute note such as c#4: letter, accidental, octave. */
static int lex_absnote(const char *s)
{
    long long n = strchr(ascii_notes, s[0]) - ascii_notes;
    s++;
    if (*s == '#') {
        n++;
        s++;
    }
    else if (*s == '&') {
        n--;
        s++;
    }
    long long oct = sat_parse_int(s);
    n += 12 * oct;
    if (n > INT_MAX)
        return INT_MAX;
    return (int)n;
}

static bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

static bool is_mark_char(int c)
{
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

static bool is_block_char(int c)
{
    return is_mark_char(c) || c == '#' || c == '&';
}

static bool is_blank(int c)
{
    return c == ' ' || c == '\t';
}

/* A character that no rule claims is its own token. Bytes 128 to 255 keep
   their unsigned value, which the grammar knows as no token, so they are
   a syntax error instead of looking like the end of the input. */
static int char_token(void)
{
    keep(1);
    finish_text();
    return (unsigned char)tok_char(0);
}

/* Blanks and newlines between the words of both modes: true when c was
   one of them (a run of blanks is skipped whole, a newline counted). */
static bool skip_space(int c)
{
    if (is_blank(c)) {
        while (is_blank(peek()))
            take();
        return true;
    }
    if (c == '\n') {
        ls.yyline++;
        return true;
    }
    return false;
}

static bool is_note_letter(int c)
{
    return c >= 'a' && c <= 'g';
}

/* The characters a number can start with, in both modes. */
static bool starts_number(int c)
{
    return is_digit(c) || c == '.' || c == '+' || c == '-';
}

/* ---- Numbers, in both modes ------------------------------------------- */

/* Integers and reals with an optional sign; in a directive an unsigned one
   followed by "s" or "ms" is a time in milliseconds. The longest of them
   wins; a sign or a dot that starts none is a character token. */
static int lex_number(bool directive)
{
    bool sign = tok_char(0) == '+' || tok_char(0) == '-';
    size_t accepted = 0; /* length of the longest number so far */
    int kind = 0;        /* its token */
    bool dot = tok_char(0) == '.';

    if (is_digit(tok_char(0))) {
        accepted = 1;
        kind = P_INTEGER;
    }
    for (;;) {
        int c = peek();
        if (is_digit(c)) {
            take();
            accepted = tok_len();
            if (dot)
                kind = sign ? S_REAL : P_REAL;
            else
                kind = sign ? S_INTEGER : P_INTEGER;
            continue;
        }
        if (c == '.' && !dot) {
            take();
            dot = true;
            continue;
        }
        if (directive && !sign && accepted == tok_len() && (c == 's' || c == 'm')) {
            take();
            bool ms = c == 'm';
            if (ms) {
                if (peek() != 's')
                    break;
                take();
            }
            finish_text();
            yylval.d = strtod(yytext, nullptr) * (ms ? 1.0 : 1000.0);
            return XC_MSECS;
        }
        break;
    }
    if (accepted == 0)
        return char_token();
    keep(accepted);
    finish_text();
    if (kind == P_INTEGER || kind == S_INTEGER)
        yylval.i = sat_parse_int(yytext);
    else
        yylval.d = strtod(yytext, nullptr);
    return kind;
}

/* ---- Score mode --------------------------------------------------------- */

/* `^`, `@` or `!` and a mark name, `$` and a block name: a name of at least
   one character, else the sign alone. */
static int lex_name(bool block_name, int token)
{
    while (block_name ? is_block_char(peek()) : is_mark_char(peek()))
        take();
    if (tok_len() == 1)
        return char_token();
    yylval.p = finish_text() + 1;
    return token;
}

/* `=`, blanks and newlines (neither counted as lines), then a block name. */
static int lex_assign(void)
{
    int c;
    while ((c = peek()) == ' ' || c == '\t' || c == '\n')
        take();
    size_t name_at = tok_len();
    while (is_block_char(peek()))
        take();
    if (tok_len() == name_at)
        return char_token();
    yylval.p = finish_text() + name_at;
    return BLK_ASSIGN;
}

/* A backquoted file name runs to the last backquote of its line, so the
   scanner reads on to the newline (or the end of the input). */
static int lex_file_name(void)
{
    size_t accepted = 0;
    int c;
    while ((c = peek()) != 0 && c != '\n') {
        take();
        if (c == '`' && tok_len() >= 3)
            accepted = tok_len();
    }
    if (accepted == 0)
        return char_token();
    keep(accepted);
    finish_text();
    ls.tok_text[accepted - 1] = '\0';
    yylval.p = yytext + 1;
    return FILE_INSERT;
}

/* A comment or block begins at the token's first character: a message
   about one left open points there. Returns -1, no token. */
static int enter_mode(lex_mode m)
{
    ls.mode_at = ls.tok_at;
    ls.mode = m;
    return -1;
}

/* In a drum track a run of letters is read as the longest drum name it
   begins with (bdsn is bd and sn); letters that begin none are read as
   ever (r4, z8, o 3 c). */
static int lex_drum_name(void)
{
    size_t best = 0;
    int key = -1;
    for (;;) {
        int k = drum_key(ls.buf.data() + ls.tok_start, tok_len());
        if (k >= 0) {
            best = tok_len();
            key = k;
        }
        int c = peek();
        if (c < 'a' || c > 'z')
            break;
        take();
    }
    if (key < 0) {
        keep(1);
        return -1;
    }
    keep(best);
    finish_text();
    yylval.i = key;
    return DRUM_NOTE;
}

static int lex_score(int c)
{
    if (skip_space(c))
        return -1;
    if (starts_number(c))
        return lex_number(false);
    if (ls.drum_names && c >= 'a' && c <= 'z') {
        int t = lex_drum_name();
        if (t >= 0)
            return t;
    }
    if (is_note_letter(c)) {
        finish_text();
        yylval.i = (int)(strchr(ascii_notes, c) - ascii_notes);
        return NOTE_P;
    }
    switch (c) {
    case '/':
        c = peek();
        if (c == '3' || c == '5') {
            take();
            finish_text();
            return c == '3' ? NOTE_T3 : NOTE_T5;
        }
        if (c == '*') {
            take();
            return enter_mode(M_COMMENT);
        }
        return char_token();
    case '^':
        return lex_name(false, NEW_MARK);
    case '@':
        return lex_name(false, GOTO_MARK);
    case '!':
        return lex_name(false, ASSERT_MARK);
    case '$':
        return lex_name(true, BLK_INSERT);
    case 'A':
        while ((c = peek()) == '-' || c == '#' || c == '&')
            take();
        yylval.p = finish_text() + 1;
        return ALTSTR;
    case '{':
        ls.brace_at = ls.tok_at;
        ls.mode = M_DIRECTIVE;
        return -1;
    case '(':
        /* a block left unfinished at an earlier end of input is dropped here */
        free(ls.ds_blk.d);
        ls.ds_blk = ds{nullptr, 0, 0};
        ls.ds_blk_i = 1;
        return enter_mode(M_BLOCK);
    case '=':
        return lex_assign();
    case '`':
        return lex_file_name();
    case '\\':
        /* a new track reads note letters again */
        ls.drum_names = 0;
        return char_token();
    case 'L':
        while ((c = peek()) != 0 && !is_blank(c) && c != '\n')
            take();
        if (tok_len() == 1)
            return char_token();
        yylval.p = finish_text() + 1;
        return LIBPATH_ADD;
    default:
        return char_token();
    }
}

/* ---- Directive mode ----------------------------------------------------- */

/* The words of the directives, matched as exactly these letters with no
   delimiter needed after them. */
static const struct {
    const char *word;
    int token;
} keywords[] = {
    {"wav", SS_WAV},
    {"pat", SS_PAT},
    {"sf2", SS_SF2},
    {"sf2_preset", SS_SF2_PRESET},
    {"sustain", SS_SUSTAIN},
    {"attack", SS_ATTACK},
    {"vibrato", SS_VIBRATO},
    {"portamento", SS_PORTAMENTO},
    {"channel", SS_CHANNEL},
    {"vol", SS_VOL},
    {"master_volume", SS_MASTER_VOL},
    {"delay", SS_EFF_DELAY},
    {"echo", SS_EFF_ECHO},
    {"comb", SS_EFF_COMB},
    {"allpass", SS_EFF_ALLPASS},
    {"flanger", SS_EFF_FLANGER},
    {"wobble", SS_EFF_WOBBLE},
    {"square_wobble", SS_EFF_SQWOBBLE},
    {"half_wobble", SS_EFF_HFWOBBLE},
    {"fader", SS_EFF_FADER},
    {"reverb", SS_EFF_REVERB},
    {"foldback", SS_EFF_FOLDBACK},
    {"atan", SS_EFF_ATAN},
    {"distort", SS_EFF_DISTORT},
    {"overdrive", SS_EFF_OVERDRIVE},
    {"off", SS_EFF_OFF},
    {"pitch_stretch", SS_PITCH_STRETCH},
    {"time_stretch", SS_TIME_STRETCH},
    {"print_wave_tempo", SS_PRINT_WAVE_TEMPO},
    {"song_info", SONG_INFO},
    {"midi_channel", MIDI_CHANNEL},
    {"midi_program", MIDI_PROGRAM},
    {"midi_generic", MIDI_GENERIC},
    {"track_volume", SS_CTL_VOLUME},
    {"expression", SS_CTL_EXPRESSION},
    {"pan", SS_CTL_PAN},
    {"pedal", SS_CTL_PEDAL},
    {"bend", SS_CTL_BEND},
    {"bend_range", SS_CTL_BEND_RANGE},
    {"modulation", SS_CTL_MODULATION},
    {"down", SS_CTL_DOWN},
    {"up", SS_CTL_UP},
    /* expression: dynamics, hairpins, drum names */
    {"ppp", DYN_PPP},
    {"pp", DYN_PP},
    {"p", DYN_P},
    {"mp", DYN_MP},
    {"mf", DYN_MF},
    {"f", DYN_F},
    {"ff", DYN_FF},
    {"fff", DYN_FFF},
    {"cresc", SS_CRESC},
    {"dim", SS_DIM},
    {"decresc", SS_DIM},
    {"drums", SS_DRUMS},
    {"rit", XP_RIT},
    {"accel", XP_ACCEL},
    {"fermata", XP_FERMATA},
    {"swing", XP_SWING},
    {"humanize", XP_HUMANIZE},
    {"seed", XP_SEED},
    {"reverb_send", SS_CTL_REVERB_SEND},
    {"chorus_send", SS_CTL_CHORUS_SEND},
    {"pressure", SS_CTL_PRESSURE},
    {"fine_tune", SS_CTL_FINE_TUNE},
    {"coarse_tune", SS_CTL_COARSE_TUNE},
    {"sound_off", SS_CTL_SOUND_OFF},
    {"notes_off", SS_CTL_NOTES_OFF},
    {"reset_controllers", SS_CTL_RESET},
    {"control", SS_CTL_CC},
};

int keyword_count(void)
{
    return (int)(sizeof(keywords) / sizeof(keywords[0]));
}

const char *keyword_word(int n)
{
    return keywords[n].word;
}

/* Whether the token so far begins some keyword; the token of the keyword
   it spells goes to *done (0 when none), and *longer tells whether a
   longer keyword begins with it. */
static bool keyword_prefix(int *done, bool *longer)
{
    size_t n = tok_len();
    bool any = false;
    *done = 0;
    *longer = false;
    for (const auto &k : keywords) {
        size_t i = 0;
        while (i < n && k.word[i] != '\0' && k.word[i] == tok_char(i))
            i++;
        if (i < n)
            continue;
        any = true;
        if (k.word[n] == '\0')
            *done = k.token;
        else
            *longer = true;
    }
    return any;
}

/* A keyword: the longest one that the letters spell, read as long as they
   could still spell a longer one. */
static int lex_keyword(void)
{
    size_t accepted = 0;
    int token = 0;
    int done;
    bool longer;

    if (!keyword_prefix(&done, &longer))
        return char_token();
    if (done) {
        accepted = 1;
        token = done;
    }
    while (longer) {
        if (peek() == 0)
            break;
        take();
        if (!keyword_prefix(&done, &longer)) {
            keep(tok_len() - 1);
            break;
        }
        if (done) {
            accepted = tok_len();
            token = done;
        }
    }
    if (accepted == 0)
        return char_token();
    keep(accepted);
    finish_text();
    if (token == SS_DRUMS)
        ls.drum_names = 1;
    return token;
}

/* A note letter, an optional accidental and an octave: c4, c#4, b&0. */
static int lex_absnote_or_keyword(void)
{
    int c = peek();
    if (c == '#' || c == '&') {
        take();
        if (!is_digit(peek())) {
            keep(1);
            return char_token();
        }
        c = peek();
    }
    if (!is_digit(c))
        return lex_keyword();
    while (is_digit(peek()))
        take();
    yylval.i = lex_absnote(finish_text());
    return XC_ABSNOTE;
}

/* A quoted string, newlines and all, up to the same quote; one that never
   closes is a quote character and the text after it. */
static int lex_string(int quote)
{
    int c;
    while ((c = peek()) != 0) {
        take();
        if (c == quote) {
            /* the text goes straight to its kept copy: a long string is
               held once more, not twice */
            yylval.p = keep_text(ls.buf.data() + ls.tok_start + 1, (int)tok_len() - 2);
            yytext = yylval.p;
            return XC_STR;
        }
    }
    if (!ls.string_open) {
        ls.string_open = 1;
        ls.string_at = ls.tok_at;
    }
    return char_token();
}

static int lex_directive(int c)
{
    if (skip_space(c))
        return -1;
    if (starts_number(c))
        return lex_number(true);
    if (is_note_letter(c))
        return lex_absnote_or_keyword();
    switch (c) {
    case '"':
    case '\'':
        return lex_string(c);
    case '/':
        if (peek() == '*') {
            take();
            return enter_mode(M_DCOMMENT);
        }
        return char_token();
    case '}':
        ls.mode = M_SCORE;
        return -1;
    case '\\':
        ls.drum_names = 0;
        return char_token();
    default:
        if (c >= 'a' && c <= 'z')
            return lex_keyword();
        return char_token();
    }
}

/* ---- Comments and block capture ----------------------------------------- */

static int lex_comment(int c)
{
    if (c == '*' && peek() == '/') {
        take();
        ls.mode = ls.mode == M_COMMENT ? M_SCORE : M_DIRECTIVE;
    }
    else if (c == '\n')
        ls.yyline++;
    return -1;
}

/* Appends one character to the block being captured; the buffer starts at
   32 bytes and doubles, so a long block costs no copy per character. */
static void ds_addc(int c)
{
    ls.ds_blk.d = (char *)kvor_grow(ls.ds_blk.d, &ls.ds_blk.s, ls.ds_blk.p + 1, 32, 1, "block text");
    ls.ds_blk.d[ls.ds_blk.p++] = (char)c;
}

/* Nothing inside a block is interpreted: comments, strings and braces are
   copied as they stand, a newline becomes a space. */
static int lex_block(int c)
{
    if (c == '(') {
        ls.ds_blk_i++;
        ds_addc('(');
    }
    else if (c == ')') {
        if (--ls.ds_blk_i == 0) {
            ds_addc('\0');
            /* a block is shown by the parenthesis where it opened */
            ls.tok_text.assign(1, '(');
            yytext = ls.tok_text.data();
            yylval.p = ls.ds_blk.d;
            ls.ds_blk = ds{nullptr, 0, 0};
            ls.mode = M_SCORE;
            return BLOCK;
        }
        ds_addc(')');
    }
    else if (c == '\n') {
        ds_addc(' ');
        ls.yyline++;
    }
    else
        ds_addc(c);
    return -1;
}

/* ---- The scanner ---------------------------------------------------------- */

/* A comment, block or directive still open at the end of the input would
   silently swallow the rest of the song: it is an error where it began. */
static void check_end_of_input(void)
{
    if (ls.mode == M_COMMENT || ls.mode == M_DCOMMENT) {
        c_err_at(ls.mode_at, "comment-not-closed", nullptr, nullptr);
        ls.end_reported = 1;
    }
    else if (ls.mode == M_BLOCK && ls.ds_blk_i > 0) {
        c_err_at(ls.mode_at, "block-not-closed", nullptr, nullptr);
        ls.end_reported = 1;
    }
    else if (ls.mode == M_DIRECTIVE && ls.string_open == 0 && ls.end_reported == 0) {
        c_err_at(ls.brace_at, "directive-not-closed", nullptr, nullptr);
        c_hint("the '{' has no '}' before the end of the score");
        ls.end_reported = 1;
    }
    if (ls.string_open == 1)
        ls.end_reported = 1;
    lexer_report_string();
    /* reported once: the text of the block is dropped */
    if (ls.mode != M_DIRECTIVE)
        ls.mode = M_SCORE;
    ls.ds_blk_i = 0;
}

void lexer_report_string(void)
{
    if (ls.string_open == 1) {
        ls.string_open = 2;
        c_err_at(ls.string_at, "string-not-closed", nullptr, nullptr);
    }
}

int yylex(void)
{
    for (;;) {
        int c = start_token();
        if (c == 0) {
            yytext = nullptr;
            check_end_of_input();
            return 0;
        }
        int t;
        switch (ls.mode) {
        case M_SCORE:
            t = lex_score(c);
            break;
        case M_DIRECTIVE:
            t = lex_directive(c);
            break;
        case M_BLOCK:
            t = lex_block(c);
            break;
        default:
            t = lex_comment(c);
            break;
        }
        if (t >= 0) {
            ls.token_directive = ls.mode == M_DIRECTIVE;
            /* a block stands where its parenthesis opened */
            yylloc = t == BLOCK ? ls.mode_at : ls.tok_at;
            return t;
        }
    }
}

int lexer_token_directive(void)
{
    return ls.token_directive;
}

int lexer_string_open(void)
{
    return ls.string_open;
}

src_pos lexer_directive_at(void)
{
    return ls.token_directive ? ls.brace_at : NO_POS;
}

int lexer_end_reported(void)
{
    return ls.end_reported;
}

void lexer_reset(void)
{
    code_stack_clear();
    free(ls.code_stack);
    free(ls.ds_blk.d);
    free_sources();
    ls = lexer_state{};
    /* the interface the grammar reads */
    yytext = nullptr;
    yylloc = NO_POS;
}
