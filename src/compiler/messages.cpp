/*
 * Kvorane - the score compiler's messages: every error and warning names the
 * place of the token at fault, quotes its line with a caret under it, and
 * says what was found, what was expected and which known name was meant.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/compiler_internal.h"

/* ---- Script text made safe for a terminal ---------------------------- */

/* Bytes of a well-formed UTF-8 character starting at s (at most n), or 0. */
static int utf8_length(const unsigned char *s, size_t n)
{
    int len = s[0] >= 0xf0 && s[0] < 0xf5 ? 4 : s[0] >= 0xe0              ? 3
                                            : s[0] >= 0xc2 && s[0] < 0xe0 ? 2
                                                                          : 0;
    if (len == 0 || (size_t)len > n)
        return 0;
    for (int i = 1; i < len; i++)
        if ((s[i] & 0xc0) != 0x80)
            return 0;
    unsigned cp = len == 2 ? (s[0] & 0x1fu) : len == 3 ? (s[0] & 0x0fu)
                                                       : (s[0] & 0x07u);
    for (int i = 1; i < len; i++)
        cp = (cp << 6) | (s[i] & 0x3fu);
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp < 0xe000))
        return 0;
    /* C1 control characters are as unsafe as their 7-bit cousins */
    if (cp < 0xa0)
        return 0;
    return len;
}

/* Appends n bytes of script text to out as a terminal may show them: tabs
   as they are (keep_tabs) or escaped, control characters and bytes that
   are no UTF-8 character as \r or \xNN. The columns each byte takes go to
   widths when given (0 for the bytes after the first of a character). */
static void escape_text(std::string &out, const char *text, size_t n, bool keep_tabs, std::vector<int> *widths)
{
    const unsigned char *s = (const unsigned char *)text;
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c >= 0x80) {
            int len = utf8_length(s + i, n - i);
            if (len > 0) {
                out.append(text + i, (size_t)len);
                if (widths != nullptr) {
                    widths->push_back(1);
                    for (int k = 1; k < len; k++)
                        widths->push_back(0);
                }
                i += (size_t)len;
                continue;
            }
        }
        char e[8];
        if (c == '\t' && keep_tabs)
            snprintf(e, sizeof e, "\t");
        else if (c == '\r')
            snprintf(e, sizeof e, "\\r");
        else if (c < 0x20 || c >= 0x7f)
            snprintf(e, sizeof e, "\\x%02x", c);
        else
            snprintf(e, sizeof e, "%c", c);
        out += e;
        if (widths != nullptr)
            widths->push_back(c == '\t' && keep_tabs ? -1 : (int)strlen(e));
        i++;
    }
}

static std::string escaped(const char *s)
{
    std::string out;
    escape_text(out, s, strlen(s), false, nullptr);
    return out;
}

static bool utf8_follows(unsigned char c)
{
    return (c & 0xc0) == 0x80;
}

/* A name or word from the script for a message: at most MAX_NAME bytes of
   it, cut before a character and marked "...", so that a name of a
   hundred megabytes costs a line. */
static std::string escaped_name(const char *s)
{
    constexpr size_t MAX_NAME = 200;
    size_t n = strlen(s);
    if (n <= MAX_NAME)
        return escaped(s);
    n = MAX_NAME;
    while (n > 0 && utf8_follows((unsigned char)s[n]))
        n--;
    std::string out;
    escape_text(out, s, n, false, nullptr);
    return out + "...";
}

/* ---- The place of a message ------------------------------------------ */

/* A line longer than QUOTED_WHOLE bytes is quoted by the part around the
   place: at most CONTEXT bytes before it and CONTEXT from it on, each cut
   side marked "...". */
static constexpr size_t QUOTED_WHOLE = 160;
static constexpr size_t CONTEXT = 60;

/* The line of a place in its file and a caret under the place:
       FILE:LINE:COLUMN: the line as it stands
                            ^
   The caret line repeats the tabs of the line, so it stays aligned. With
   a head ("warning: ..."), that comes after the place instead of the line
   and the line follows on its own. A long line is cut around the place,
   never inside a character. Printed on the stream given. */
static void show_place(FILE *to, src_pos at, const char *head)
{
    const char *name, *text;
    int line, col;
    if (!source_place(at, &name, &text, &line, &col))
        return;

    std::string prefix;
    escape_text(prefix, name, strlen(name), false, nullptr);
    prefix += ":" + std::to_string(line) + ":" + std::to_string(col) + ": ";
    size_t len = (size_t)source_line_length(at);
    size_t place = (size_t)col - 1, from = 0, to_end = len;
    if (len > QUOTED_WHOLE) {
        if (place > CONTEXT) {
            from = place - CONTEXT;
            /* a character is at most four bytes */
            for (int k = 0; k < 3 && from < place && utf8_follows((unsigned char)text[from]); k++)
                from++;
        }
        if (place + CONTEXT < len) {
            to_end = place + CONTEXT;
            for (int k = 0; k < 3 && to_end < len && utf8_follows((unsigned char)text[to_end]); k++)
                to_end++;
        }
    }
    std::vector<int> widths;
    std::string shown = from > 0 ? "..." : "";
    if (from > 0)
        widths.assign(3, 1);
    escape_text(shown, text + from, to_end - from, true, &widths);
    if (to_end < len)
        shown += "...";
    /* the columns before the place, counted in the part shown */
    size_t before = (from > 0 ? 3 : 0) + (place - from);

    std::string caret;
    if (head != nullptr) {
        fprintf(to, "%s%s\n", prefix.c_str(), escaped(head).c_str());
        fprintf(to, "%s\n", shown.c_str());
    }
    else {
        fprintf(to, "%s%s\n", prefix.c_str(), shown.c_str());
        /* the prefix is plain text whose bytes take one column each,
           but for the characters of a file name outside ASCII */
        for (unsigned char c : prefix)
            if ((c & 0xc0) != 0x80)
                caret += ' ';
    }
    for (size_t i = 0; i < before && i < widths.size(); i++) {
        if (widths[i] < 0)
            caret += '\t';
        else
            caret.append((size_t)widths[i], ' ');
    }
    fprintf(to, "%s^\n", caret.c_str());
}

/* ---- Errors and warnings --------------------------------------------- */

static int line_of(src_pos at)
{
    const char *name, *text;
    int line, col;
    return source_place(at, &name, &text, &line, &col) ? line : ls.yyline;
}

/* ---- One line a message, for an editor's error list ------------------- */

/* With --check every message is one line, "FILE:LINE:COLUMN: KIND: TEXT",
   which the error lists of editors read; a hint stands at the place of
   the message it follows. A message whose place is not known stands at
   its line of the main script (column 1), or at the script's start. */
static std::string line_form_place(src_pos at, int line)
{
    const char *name, *text;
    int l, col;
    if (source_place(at, &name, &text, &l, &col))
        return escaped(name) + ":" + std::to_string(l) + ":" + std::to_string(col);
    if (!ls.sources.empty())
        return escaped(ls.sources[0].name) + ":" + std::to_string(line > 0 ? line : 1) + ":1";
    return "";
}

static void print_line_form(const std::string &place, const char *kind, const std::string &text)
{
    if (place.empty())
        fprintf(stderr, "kvor: %s: %s\n", kind, text.c_str());
    else
        fprintf(stderr, "%s: %s: %s\n", place.c_str(), kind, text.c_str());
}

void compiler_one_line_messages(int on)
{
    cs.one_line_messages = on != 0;
}

/* "kvor: E1 E2 E3 in line N" with the texts that are not null, counted as
   an error of the compilation. */
static void print_error(src_pos at, int line, const char *e1, const char *e2, const char *e3)
{
    cs.compiler_error++;
    std::string text;
    for (const char *e : {e1, e2, e3})
        if (e != nullptr)
            text += (text.empty() ? "" : " ") + escaped_name(e);
    if (cs.one_line_messages) {
        cs.last_message_place = line_form_place(at, line);
        print_line_form(cs.last_message_place, "error", text);
        return;
    }
    fprintf(stderr, "kvor: %s in line %d\n", text.c_str(), line);
    show_place(stderr, at, nullptr);
}

void c_err_at(src_pos at, const char *e1, const char *e2, const char *e3)
{
    print_error(at, line_of(at), e1, e2, e3);
}

void c_err(const char *e1, const char *e2, const char *e3)
{
    c_err_at(cs.at, e1, e2, e3);
}

void c_err_line(int line, const char *e1, const char *e2)
{
    print_error(NO_POS, line, e1, e2, nullptr);
}

/* A line that follows an error with advice. */
void c_hint(const char *text)
{
    if (cs.one_line_messages) {
        print_line_form(cs.last_message_place, "note", text);
        return;
    }
    fprintf(stderr, "kvor: %s\n", text);
}

static void hint(const std::string &text)
{
    c_hint(text.c_str());
}

void c_warn_at(src_pos at, const char *text)
{
    /* an editor's error list shows the warnings whatever the verbosity */
    if (cs.one_line_messages) {
        cs.last_message_place = line_form_place(at, ls.yyline);
        print_line_form(cs.last_message_place, "warning", text);
        return;
    }
    if (settings.verbose <= 0)
        return;
    const char *name, *line_text;
    int line, col;
    std::string head = std::string("warning: ") + text;
    /* warnings go to the error stream: a trace dump on the output stays
       as it was */
    if (source_place(at, &name, &line_text, &line, &col))
        show_place(stderr, at, head.c_str());
    else
        fprintf(stderr, "kvor: %s in line %d\n", escaped(head.c_str()).c_str(), ls.yyline);
}

/* ---- Suggestions ----------------------------------------------------- */

/* Edits from a to b: insertions, deletions, replacements and swaps of two
   neighbours, each counting one. */
static int edit_distance(const char *a, const char *b)
{
    size_t n = strlen(a), m = strlen(b);
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
    for (size_t i = 0; i <= n; i++)
        d[i][0] = (int)i;
    for (size_t j = 0; j <= m; j++)
        d[0][j] = (int)j;
    for (size_t i = 1; i <= n; i++)
        for (size_t j = 1; j <= m; j++) {
            int best = std::min(d[i - 1][j] + 1, d[i][j - 1] + 1);
            best = std::min(best, d[i - 1][j - 1] + (a[i - 1] != b[j - 1]));
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                best = std::min(best, d[i - 2][j - 2] + 1);
            d[i][j] = best;
        }
    return d[n][m];
}

const char *nearest_name(const char *name, const char *const *names, int n)
{
    /* longer names bear more mistakes; a name far longer than any known
       one is no misspelling worth the work */
    size_t len = strlen(name);
    if (len == 0 || len > 64)
        return nullptr;
    int allowed = len <= 3 ? 1 : len <= 6 ? 2
                                          : 3;
    const char *best = nullptr;
    int best_d = allowed + 1;
    for (int i = 0; i < n; i++) {
        size_t l = strlen(names[i]);
        if (l > len + (size_t)allowed || l + (size_t)allowed < len)
            continue;
        int d = edit_distance(name, names[i]);
        if (d == 0)
            return nullptr;
        if (d < best_d) {
            best_d = d;
            best = names[i];
        }
    }
    return best;
}

static bool is_word_char(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/* The word at a place, for "near '...'": the token's own text, or for a
   letter standing alone the whole word of the script around it (a
   misspelt directive word scans as single letters, of which the grammar
   may take the first ones). Inside braces the place moves to the start
   of that word, where the misspelling is to be looked for. */
static std::string word_at(src_pos *at)
{
    std::string w = yytext != nullptr ? yytext : "";
    const char *name, *text;
    int line, col;
    /* a letter from a block's text stands at its insertion, where the
       script holds no word of it */
    if (w.size() == 1 && is_word_char((unsigned char)w[0]) && source_place(*at, &name, &text, &line, &col) && text[col - 1] == w[0]) {
        const char *p = text + col - 1;
        while (p > text && is_word_char((unsigned char)p[-1]))
            p--;
        size_t n = 0;
        while (is_word_char((unsigned char)p[n]))
            n++;
        w.assign(p, n);
        if (lexer_token_directive())
            at->offset -= (int)(text + col - 1 - p);
    }
    constexpr size_t MAX_SHOWN = 40;
    if (w.size() > MAX_SHOWN)
        w = w.substr(0, MAX_SHOWN) + "...";
    return w;
}

/* A fault inside braces with no '}' after it before the next '{': the
   score went on after a directive whose brace was never closed, and its
   notes were read as directive words. Says where the brace opened. */
static void hint_open_brace(src_pos at)
{
    src_pos brace = lexer_directive_at();
    const char *name, *text, *brace_name;
    int line, col, brace_line, brace_col;
    if (!source_place(brace, &brace_name, &text, &brace_line, &brace_col) || source_brace_follows(at))
        return;
    std::string where = std::to_string(brace_line) + ":" + std::to_string(brace_col);
    if (!source_place(at, &name, &text, &line, &col) || at.src != brace.src)
        where = escaped(brace_name) + ":" + where;
    c_hint(("the '{' opened at " + where + " is not closed: end the directive with '}'").c_str());
}

void c_syntax_error(int at_end, const char *expected)
{
    /* a string that never closed has swallowed the rest of the script:
       that, not the quote left standing, is the fault */
    if (lexer_string_open() == 1) {
        lexer_report_string();
        return;
    }
    src_pos at = yylloc;
    if (at_end) {
        /* what was left open at the end has been reported where it
           opened: that it took the end of the statement with it is no
           news */
        if (lexer_end_reported())
            return;
        /* the place shown is the last token, after which more was due */
        c_err_at(at, "syntax error", "at the end of the input", nullptr);
        if (*expected != '\0')
            hint(std::string("expected ") + expected);
        return;
    }

    std::string w = word_at(&at);
    std::string near = "near '" + w + "'";
    c_err_at(at, "syntax error", near.c_str(), nullptr);

    unsigned char first = w.empty() ? 0 : (unsigned char)w[0];
    const char *name, *text;
    int line, col;
    bool placed = source_place(at, &name, &text, &line, &col);
    if (first == '\r')
        hint("the script has DOS line ends (carriage return and line feed); save it with line feeds only");
    else if (first >= 0x80)
        hint("a byte outside ASCII: a script holds other characters only inside quotes and comments");
    else if (first == '/' && placed && text[col] == '/')
        hint("a comment is written /* ... */");
    else if (w.size() == 1 && first >= 'A' && first <= 'G' && !lexer_token_directive())
        hint(std::string("note letters are lower case: did you mean '") + (char)(first - 'A' + 'a') + "'?");
    else {
        const char *meant = nullptr;
        if (lexer_token_directive() && is_word_char(first)) {
            std::vector<const char *> words;
            /* a one-letter word (the dynamics p and f) is one letter from
               any other: it would be suggested for every stray letter */
            for (int i = 0; i < keyword_count(); i++)
                if (keyword_word(i)[1] != '\0')
                    words.push_back(keyword_word(i));
            meant = nearest_name(w.c_str(), words.data(), (int)words.size());
        }
        if (meant != nullptr)
            hint("'" + escaped(w.c_str()) + "' is no directive word: did you mean '" + meant + "'?");
        else if (*expected != '\0')
            hint(std::string("expected ") + expected);
    }
    hint_open_brace(at);
}

void c_hint_block(const char *name)
{
    std::vector<const char *> names;
    for (int i = 0; i < cs.n_blocks; i++)
        if (strcmp(cs.blocks[i].name, "<TMP>") != 0)
            names.push_back(cs.blocks[i].name);
    const char *meant = nearest_name(name, names.data(), (int)names.size());
    if (meant != nullptr)
        hint("did you mean '" + escaped(meant) + "'?");
}

/* ---- Places kept for after the compilation --------------------------- */

/* The places of the directives whose trouble shows only when the song
   plays (a sample that does not load): an event keeps the number of its
   place, from 1, and the render shows it through compiler_show_place. */
int c_keep_place(src_pos at)
{
    if (at.src < 0)
        return 0;
    cs.kept_places.push_back(at);
    return (int)cs.kept_places.size();
}

void compiler_show_place(int place, const char *text)
{
    const char *name, *line_text;
    int line, col;
    src_pos at = place > 0 && (size_t)place <= cs.kept_places.size() ? cs.kept_places[(size_t)place - 1] : NO_POS;
    if (source_place(at, &name, &line_text, &line, &col))
        show_place(stderr, at, text);
    else
        fprintf(stderr, "kvor: %s\n", escaped(text).c_str());
}
