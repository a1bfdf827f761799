/*
 * Helpers of the score compiler tests: a fresh compiler for every test,
 * scripts compiled from strings with what they print on each stream, and the
 * events that the script made (without the two start-up events).
 */
#ifndef KVOR_COMPILER_TEST_H
#define KVOR_COMPILER_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "compiler/compiler_internal.h"
#include "base/base.h"
#include "compiler/compiler.h"
#include "lookup/lookup.h"
#include "song/song.h"

/* Every subsystem the compiler touches, back to its start-of-program state. */
inline void compiler_test_reset(void)
{
    compiler_reset();
    song_reset();
    libpath_reset();
    settings_reset();
}

struct CompilerTest : ::testing::Test {
    void SetUp() override { compiler_test_reset(); }
    void TearDown() override { compiler_test_reset(); }
};

struct compiled {
    int result;
    std::string out;         /* what the compiler printed on standard output */
    std::string err;         /* its messages: errors and warnings, on standard error */
    std::vector<song_ev> ev; /* the script's events, start-up events left out */
};

/* The message lines of what the compiler printed ("kvor: ... in line N"),
   without the places, carets and advice that follow each of them. */
inline std::string msg_lines(const std::string &out)
{
    std::string r;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(at, end - at);
        size_t in = line.rfind(" in line ");
        if (line.rfind("kvor: ", 0) == 0 && in != std::string::npos && line.find_first_not_of("0123456789", in + 9) == std::string::npos)
            r += line + "\n";
        at = end + 1;
    }
    return r;
}

/* The error stream without its warnings: each placed warning is three
   lines (the place and the warning, the script line, the caret), one
   without a place a line of its own. */
inline std::string without_warnings(const std::string &err)
{
    std::string r;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(at, end - at);
        at = end;
        if (line.rfind("kvor: warning: ", 0) == 0)
            continue;
        if (line.find(": warning: ") != std::string::npos) {
            for (int skip = 0; skip < 2 && at < err.size(); skip++) {
                size_t e = err.find('\n', at);
                at = e == std::string::npos ? err.size() : e + 1;
            }
            continue;
        }
        r += line;
    }
    return r;
}

inline compiled compile_text(const std::string &text)
{
    compiled c;
    capture_start();
    capture_err_start();
    c.result = compile_kvs_string(text.c_str());
    c.err = capture_err_stop();
    c.out = capture_stop();
    for (int n = 2; n < n_song_ev; n++)
        c.ev.push_back(song[n]);
    return c;
}

inline compiled compile_path(const std::string &path)
{
    compiled c;
    capture_start();
    capture_err_start();
    c.result = compile_kvs(path.c_str());
    c.err = capture_err_stop();
    c.out = capture_stop();
    for (int n = 2; n < n_song_ev; n++)
        c.ev.push_back(song[n]);
    return c;
}

#endif
