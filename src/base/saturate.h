/*
 * Kvorane - the saturating conversions: numbers that come from outside (a
 * script, an option, a file, a long song's frame count) brought into an
 * integer range without overflow, held at its ends instead.
 */
#ifndef KVOR_SATURATE_H
#define KVOR_SATURATE_H

#include <climits>
#include <cstdint>

/* v held to lo..hi. */
constexpr int64_t sat_clamp(int64_t v, int64_t lo, int64_t hi)
{
    return v > hi ? hi : (v < lo ? lo : v);
}

/* d truncated toward zero and held to lo..hi, NaN as 0 (lo <= 0 <= hi):
   the conversion of a computed frame count, millisecond time or script
   number that cannot overflow. */
static inline int64_t sat_trunc(double d, int64_t lo, int64_t hi)
{
    if (d != d)
        return 0;
    if (d >= (double)hi)
        return hi;
    if (d <= (double)lo)
        return lo;
    return (int64_t)d;
}

/* A 64-bit value held to the int range. */
constexpr int sat_int(long long v)
{
    return (int)sat_clamp(v, INT_MIN, INT_MAX);
}

/* a + b held to the int range. */
constexpr int sat_add(int a, int b)
{
    return sat_int((long long)a + b);
}

/* A double truncated toward zero to an int, held at the ends of the int
   range, NaN as 0. */
static inline int clamp_to_int(double d)
{
    return (int)sat_trunc(d, INT_MIN, INT_MAX);
}

/* The leading decimal integer of s (optional sign), held to the int
   range; 0 when s does not start with a number. */
int sat_parse_int(const char *s);

#endif /* KVOR_SATURATE_H */
