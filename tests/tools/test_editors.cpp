/*
 * The editors' grammars keep in step with the scanner: every directive
 * word of the scanner's keyword table and every letter that begins a
 * statement of the score (the grammar's letters, the note letters and the
 * letters the scanner reads as tokens of their own) is highlighted, by the
 * Vim syntax file as Vim itself shows it and by the TextMate grammar's
 * patterns.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "capture.h"
#include "events.h"
#include "fixtures.h"
#include "compiler/compiler_internal.h"
#include "grammar.tab.h"

namespace {

struct EditorsTest : ::testing::Test {
    void SetUp() override { reset_all(); }
    void TearDown() override { reset_all(); }
};

const std::string EDITORS = std::string(KVOR_SOURCE_DIR) + "/editors";

std::vector<std::string> directive_words(void)
{
    std::vector<std::string> w;
    for (int i = 0; i < keyword_count(); i++)
        w.push_back(keyword_word(i));
    return w;
}

char *heap(const std::string &s)
{
    char *p = (char *)malloc(s.size() + 1);
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

/* The letters that begin a statement: those the grammar takes as tokens
   of their own, and those from which the scanner makes a token of another
   kind (a note, an alteration, a library path). */
std::string statement_letters(void)
{
    std::string letters;
    std::string grammar = grammar_char_tokens();
    for (int c = 0; c < 128; c++) {
        if (!isalpha(c))
            continue;
        compiler_reset();
        push_code(heap(std::string(1, (char)c) + "x"));
        int t = yylex();
        if (t != c || grammar.find((char)c) != std::string::npos)
            letters += (char)c;
    }
    compiler_reset();
    return letters;
}

/* A line of the score that starts with the letter and goes on as its
   statement may. */
std::string statement_example(char c)
{
    if (c == 'L')
        return "Llib";
    if (c == 'A')
        return "A#";
    if (c == 'M')
        return "M 3/4";
    return std::string(1, c) + "4";
}

TEST_F(EditorsTest, StatementLettersAreTheScoresOwn)
{
    /* a sure sign the probe reads the scanner and the grammar */
    std::string letters = statement_letters();
    for (char c : std::string("abcdefgzorxTMAL"))
        EXPECT_NE(letters.find(c), std::string::npos) << c;
    for (char c : std::string("qwyHZ"))
        EXPECT_EQ(letters.find(c), std::string::npos) << c;
}

/* ---- Vim, as Vim shows it ------------------------------------------- */

/* The syntax group Vim gives the first character of each line that is
   not a brace or a blank, the file type first. */
std::vector<std::string> vim_groups(const std::string &dir, const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    EXPECT_TRUE(write_file(dir + "/probe.kvs", text));
    std::string script = "set nocompatible\n"
                         "let &rtp = '" +
                         EDITORS + "/vim,' . &rtp\n"
                                   "filetype on\n"
                                   "syntax on\n"
                                   "edit " +
                         dir + "/probe.kvs\n"
                               "let out = [&filetype]\n"
                               "for l in range(1, line('$'))\n"
                               "  let c = match(getline(l), '[^{ ]') + 1\n"
                               "  call add(out, synIDattr(synID(l, c, 1), 'name'))\n"
                               "endfor\n"
                               "call writefile(out, '" +
                         dir + "/groups.txt')\n"
                               "qa!\n";
    EXPECT_TRUE(write_file(dir + "/probe.vim", script));
    std::string cmd = "vim -N -u NONE -i NONE -es -S '" + dir + "/probe.vim' </dev/null >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::vector<std::string> groups;
    std::string got = read_text_file(dir + "/groups.txt");
    size_t at = 0;
    while (at < got.size()) {
        size_t end = got.find('\n', at);
        groups.push_back(got.substr(at, end - at));
        at = end == std::string::npos ? got.size() : end + 1;
    }
    return groups;
}

TEST_F(EditorsTest, VimHighlightsEveryDirectiveWordAndStatementLetter)
{
    if (system("command -v vim >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "vim is not installed (scripts/setup.sh installs it)";
    std::string dir = make_temp_dir();
    std::vector<std::string> words = directive_words(), lines;
    for (const std::string &w : words)
        lines.push_back("{ " + w + " }");
    std::string letters = statement_letters();
    for (char c : letters)
        lines.push_back(statement_example(c));
    /* what no statement begins with stays plain */
    lines.push_back("q");
    std::vector<std::string> groups = vim_groups(dir, lines);
    ASSERT_EQ(groups.size(), lines.size() + 1) << "vim did not run the probe";
    EXPECT_EQ(groups[0], "kvs") << "*.kvs is not detected as a score";
    for (size_t i = 0; i < words.size(); i++)
        EXPECT_EQ(groups[i + 1], "kvsWord") << "the directive word '" << words[i] << "'";
    for (size_t i = 0; i < letters.size(); i++) {
        const std::string &g = groups[words.size() + i + 1];
        EXPECT_TRUE(g == "kvsStatement" || g == "kvsNote" || g == "kvsAlteration" || g == "kvsLibPath")
            << "the statement letter '" << letters[i] << "' is shown as '" << g << "'";
    }
    EXPECT_EQ(groups.back(), "");
}

/* ---- TextMate ---------------------------------------------------------- */

/* The (scope name, pattern) of every "match" rule of the grammar, the
   JSON string escapes undone. */
std::vector<std::pair<std::string, std::string>> textmate_rules(const std::string &json)
{
    std::vector<std::pair<std::string, std::string>> rules;
    std::regex rule("\"name\":\\s*\"([^\"]*)\",\\s*\"match\":\\s*\"((?:[^\"\\\\]|\\\\.)*)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), rule); it != std::sregex_iterator(); ++it) {
        std::string raw = (*it)[2], pattern;
        for (size_t i = 0; i < raw.size(); i++) {
            if (raw[i] == '\\' && i + 1 < raw.size())
                i++;
            pattern += raw[i];
        }
        rules.push_back({(*it)[1], pattern});
    }
    return rules;
}

/* Whether a rule whose scope begins with one of the prefixes matches the
   text from its start, taking at least the first character. */
bool highlighted(const std::vector<std::pair<std::string, std::string>> &rules,
                 const std::vector<std::string> &prefixes, const std::string &text, bool whole)
{
    for (const auto &r : rules) {
        bool wanted = false;
        for (const std::string &p : prefixes)
            wanted |= r.first.rfind(p, 0) == 0;
        if (!wanted)
            continue;
        std::smatch m;
        if (std::regex_search(text, m, std::regex(r.second), std::regex_constants::match_continuous) &&
            m.length(0) > 0 && (!whole || (size_t)m.length(0) == text.size()))
            return true;
    }
    return false;
}

TEST_F(EditorsTest, TextMateHighlightsEveryDirectiveWordAndStatementLetter)
{
    std::string json = read_text_file(EDITORS + "/vscode/syntaxes/kvs.tmLanguage.json");
    ASSERT_FALSE(json.empty());
    EXPECT_NE(json.find("\"scopeName\": \"source.kvs\""), std::string::npos);
    auto rules = textmate_rules(json);
    ASSERT_GT(rules.size(), 5u);
    for (const std::string &w : directive_words())
        EXPECT_TRUE(highlighted(rules, {"keyword.other.directive"}, w, true)) << "the directive word '" << w << "'";
    const std::vector<std::string> statement = {"keyword.control.", "constant.language.note"};
    for (char c : statement_letters())
        EXPECT_TRUE(highlighted(rules, statement, statement_example(c), false)) << "the statement letter '" << c << "'";
    EXPECT_FALSE(highlighted(rules, statement, "q", false));
    EXPECT_FALSE(highlighted(rules, {"keyword.other.directive"}, "wavy", true));
}

} // namespace
