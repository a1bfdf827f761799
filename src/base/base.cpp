/*
 * Kvorane - the base layer's memory policy: allocations that cannot fail
 * quietly, and the account that bounds what one song may hold; the
 * reading of integers saturated to the int range.
 */
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "kvor.h"
#include "base/saturate.h"

// Allocation failures here end the process instead of returning null, while a separate byte count
// is held against a limit. Neither kvor_realloc nor kvor_grow touches that count, so callers
// charge and release it themselves.
size_t kvor_mem_limit = KVOR_DEFAULT_MEM_LIMIT;
size_t kvor_mem_used = 0;

void kvor_nomem(const char *what)
{
    kvor_progress_clear();
    fprintf(stderr, "kvor: out of memory (%s)\n", what != nullptr ? what : "?");
    exit(KVOR_EXIT_MEMORY);
}

void *kvor_realloc(void *p, size_t n, const char *what)
{
    // A zero-size realloc may return null, which the test below would take for a failure.
    void *q = realloc(p, n != 0 ? n : 1);
    if (q == nullptr)
        kvor_nomem(what);
    return q;
}

void *kvor_grow(void *p, int *cap, int need, int first, size_t elem, const char *what)
{
    if (need <= *cap)
        return p;
    long long c = *cap > 0 ? *cap : (first > 0 ? first : 1);
    // With *cap 0, first 16 and need 40, c goes 16, 32, 64; long long keeps the doubling from
    // overflowing.
    while (c < need)
        c *= 2;
    // Still enough room, since need is itself an int.
    if (c > INT_MAX)
        c = INT_MAX;
    if (elem != 0 && (size_t)c > SIZE_MAX / elem)
        kvor_nomem(what);
    p = kvor_realloc(p, (size_t)c * elem, what);
    *cap = (int)c;
    return p;
}

bool kvor_mem_charge(size_t bytes)
{
    // Subtracting from the limit avoids the wrap that used + bytes could suffer.
    if (bytes > kvor_mem_limit || kvor_mem_used > kvor_mem_limit - bytes)
        return false;
    kvor_mem_used += bytes;
    return true;
}

void kvor_mem_release(size_t bytes)
{
    kvor_mem_used = bytes < kvor_mem_used ? kvor_mem_used - bytes : 0;
}

void kvor_mem_reset(void)
{
    kvor_mem_limit = KVOR_DEFAULT_MEM_LIMIT;
    kvor_mem_used = 0;
}

void kvor_mem_exceeded(const char *what)
{
    kvor_progress_clear();
    fprintf(stderr, "kvor: the song needs more memory than its bound of %zu MB (%s)\n",
            kvor_mem_limit >> 20, what != nullptr ? what : "?");
    exit(KVOR_EXIT_MEMORY);
}

int sat_parse_int(const char *s)
{
    errno = 0;
    // strtoll saturates first, then sat_int: "3000000000" gives 2147483647.
    return sat_int(strtoll(s, nullptr, 10));
}
