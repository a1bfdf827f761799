/*
 * The saturating conversions: the ends of each range, NaN and the
 * infinities, truncation toward zero, and the lenient reading of integers
 * that the scanner and the options share.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "base/base.h"

namespace {

// Feeds the saturating helpers tables of inputs with exact expected results, so that a value
// outside its range has to come back as the nearest end of it. A loop walks each table and names
// the row through SCOPED_TRACE, so a failed expectation tells which input broke. The tests share
// just the two constants below, keep no state and may run in any order.
const double inf = std::numeric_limits<double>::infinity();
// The underscore keeps the name apart from nan() of the C math library.
const double nan_ = std::numeric_limits<double>::quiet_NaN();

TEST(Saturate, TruncationHeldToItsRange)
{
    /* the ranges in use: the int range, the symmetric one of millisecond
       conversions, frame counts from 0, and the render loop's limit */
    const int64_t frame_limit = INT_MAX - 2;
    // The bounds and the result are 64 bits wide because the last row leaves the int range: 5e9
    // has to come back whole, where an int would have cut it to 2147483647.
    struct {
        const char *name;
        double d;
        int64_t lo, hi, want;
    } cases[] = {
        {"NaN is 0", nan_, INT_MIN, INT_MAX, 0},
        {"NaN is 0 from a range starting at 0", nan_, 0, INT_MAX, 0},
        {"plus infinity is the top", inf, INT_MIN, INT_MAX, INT_MAX},
        {"minus infinity is the bottom", -inf, INT_MIN, INT_MAX, INT_MIN},
        {"toward zero above", 2.99, INT_MIN, INT_MAX, 2},
        {"toward zero below", -2.99, INT_MIN, INT_MAX, -2},
        {"just under the top", 2147483646.5, INT_MIN, INT_MAX, 2147483646},
        {"the top itself", 2147483647.0, INT_MIN, INT_MAX, INT_MAX},
        {"beyond the top", 1e300, INT_MIN, INT_MAX, INT_MAX},
        {"the bottom of int", -2147483648.0, INT_MIN, INT_MAX, INT_MIN},
        {"just above the bottom", -2147483647.5, INT_MIN, INT_MAX, -2147483647},
        {"symmetric range stops at -INT_MAX", -2147483648.0, -INT_MAX, INT_MAX, -INT_MAX},
        {"symmetric range far below", -1e300, -INT_MAX, INT_MAX, -INT_MAX},
        {"negative counts are 0", -5.0, 0, INT_MAX, 0},
        {"a fraction of a frame is 0", 0.75, 0, INT_MAX, 0},
        {"the render loop's limit", 3e9, -frame_limit, frame_limit, frame_limit},
        {"below the render loop's limit", -3e9, -frame_limit, frame_limit, -frame_limit},
        {"a 64-bit range holds more than int", 5e9, INT64_MIN / 2, INT64_MAX / 2, 5000000000LL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sat_trunc(c.d, c.lo, c.hi), c.want);
    }
}

TEST(Saturate, IntegerArithmeticHeldToInt)
{
    // INT_MAX + INT_MIN is -1, which fits an int, so the last row must give the plain sum and not
    // an end of the range.
    struct {
        const char *name;
        int a, b, sum;
    } cases[] = {
        {"ordinary", 60, 12, 72},
        {"over the top", INT_MAX, 1, INT_MAX},
        {"far over the top", INT_MAX, INT_MAX, INT_MAX},
        {"under the bottom", INT_MIN, -1, INT_MIN},
        {"the ends cancel", INT_MAX, INT_MIN, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sat_add(c.a, c.b), c.sum);
    }
    EXPECT_EQ(sat_int(LLONG_MAX), INT_MAX);
    EXPECT_EQ(sat_int(LLONG_MIN), INT_MIN);
    EXPECT_EQ(sat_int(-7), -7);
    EXPECT_EQ(sat_clamp(10, -3, 3), 3);
    EXPECT_EQ(sat_clamp(-10, -3, 3), -3);
    // -2147483649 is one below INT_MIN and a double holds it exactly, so this is the nearest whole
    // number that has to be clamped.
    EXPECT_EQ(clamp_to_int(-2147483649.0), INT_MIN);
    EXPECT_EQ(clamp_to_int(nan_), 0);
}

TEST(Saturate, LeadingIntegerOfAText)
{
    struct {
        const char *name;
        const char *text;
        int want;
    } cases[] = {
        {"digits", "44100", 44100},
        {"a sign", "-12", -12},
        {"a plus sign", "+7", 7},
        {"the leading number counts", "12abc", 12},
        {"no number", "abc", 0},
        {"empty", "", 0},
        {"beyond int", "99999999999", INT_MAX},
        {"beyond 64 bits", "99999999999999999999999999", INT_MAX},
        {"below int", "-99999999999", INT_MIN},
        {"below 64 bits", "-99999999999999999999999999", INT_MIN},
    };
    // The 26-digit rows do not fit 64 bits either, so the reading of the digits has to saturate
    // before the result is narrowed to int.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sat_parse_int(c.text), c.want);
    }
}

} // namespace
