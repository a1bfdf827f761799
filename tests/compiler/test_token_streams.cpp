/*
 * The scanner against the token streams recorded from the scanner it
 * replaced: the examples, the golden scripts and the fuzzers' regressions
 * give the same tokens, values and line counter, token for token.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "compiler_test.h"
#include "fixtures.h"
#include "grammar.tab.h"
#include "token_value.h"

namespace {

// Replays each script through yylex and compares the resulting text with a stored dump. The test
// lists the dumps, finds the script each is named after, and lets token_dump format every token
// through token_line; a second pass looks for scripts that have no dump.
const std::string SRC = KVOR_SOURCE_DIR;

/* One token a line, as recorded: code, value, line counter after it. */
std::string token_line(int t)
{
    // Wide enough for the two numeric forms; text values have no length bound, so they are
    // appended to the string directly.
    char buf[128];
    std::string s = std::to_string(t);
    switch (token_value_of(t)) {
    case TOKEN_INT:
        snprintf(buf, sizeof buf, " i=%d", yylval.i);
        s += buf;
        break;
    // 17 significant digits tell any two doubles apart, so even a last-bit change in a value shows
    // up.
    case TOKEN_REAL:
        snprintf(buf, sizeof buf, " d=%.17g", yylval.d);
        s += buf;
        break;
    case TOKEN_TEXT:
        s += " p=[" + std::string(yylval.p) + "]";
        if (t == BLOCK)
            free(yylval.p);
        break;
    default:
        break;
    }
    return s + " line=" + std::to_string(ls.yyline) + "\n";
}

std::string token_dump(const bytes_t &script)
{
    compiler_test_reset();
    settings.verbose = 0;
    std::string text(script.begin(), script.end());
    char *code = (char *)malloc(text.size() + 1);
    memcpy(code, text.c_str(), text.size() + 1);
    push_code(code);
    std::string out;
    long n = 0;
    capture_start();
    capture_err_start();
    // Each token is formatted before the next yylex call can overwrite yylval and the line
    // counter. The limit is tested first, so a scanner that never returns 0 still ends, with
    // n=2000000 in the last line.
    for (int t; n < 2000000 && (t = yylex()) != 0; n++)
        out += token_line(t);
    capture_err_stop();
    capture_stop();
    return out + "end line=" + std::to_string(ls.yyline) + " n=" + std::to_string(n) + "\n";
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // An unreadable directory looks like an empty one, so the caller has to check.
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

struct ScannerTest : CompilerTest {};

TEST_F(ScannerTest, SameTokensAsRecorded)
{
    const std::string recorded = SRC + "/tests/compiler/tokens";
    const char *const script_dirs[] = {"/examples", "/tests/scripts", "/fuzz/regressions/compiler"};
    std::vector<std::string> names = files_in(recorded);
    // Without this, a missing directory would let the loop pass with nothing compared.
    ASSERT_FALSE(names.empty());
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        // Cuts the 7-character suffix: "a.kvs.tokens" gives "a.kvs".
        std::string script = name.substr(0, name.size() - strlen(".tokens"));
        bytes_t text;
        bool found = false;
        for (const char *d : script_dirs)
            if (file_exists(SRC + d + "/" + script)) {
                text = read_file(SRC + d + "/" + script);
                found = true;
            }
        ASSERT_TRUE(found) << "the script of a recorded stream is gone";
        bytes_t expected = read_file(recorded + "/" + name);
        EXPECT_EQ(token_dump(text), std::string(expected.begin(), expected.end()));
    }
    /* every example and golden script has its recorded stream */
    for (const char *d : {"/examples", "/tests/scripts"})
        for (const std::string &f : files_in(SRC + d))
            if (f.size() > 4 && f.substr(f.size() - 4) == ".kvs") {
                SCOPED_TRACE(f);
                EXPECT_TRUE(file_exists(recorded + "/" + f + ".tokens"));
            }
}

} // namespace
