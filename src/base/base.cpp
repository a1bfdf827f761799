/*
 * Kvorane - the base layer's memory policy: allocations that cannot fail
 * quietly, and the account that bounds what one song may hold; the
 * reading of integers saturated to the int range.
 */
#include <cerrno>
#include <cstdlib>

#include "kvor.h"
#include "base/saturate.h"

size_t kvor_mem_limit = KVOR_DEFAULT_MEM_LIMIT;
size_t kvor_mem_used = 0;

void kvor_nomem(const char *what)
{
    fprintf(stderr, "kvor: out of memory (%s)\n", what != nullptr ? what : "?");
    exit(KVOR_EXIT_MEMORY);
}

void *kvor_realloc(void *p, size_t n, const char *what)
{
    void *q = realloc(p, n != 0 ? n : 1);
    if (q == nullptr)
        kvor_nomem(what);
    return q;
}

bool kvor_mem_charge(size_t bytes)
{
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
    fprintf(stderr, "kvor: the song needs more memory than its bound of %zu MB (%s)\n",
            kvor_mem_limit >> 20, what != nullptr ? what : "?");
    exit(KVOR_EXIT_MEMORY);
}

int sat_parse_int(const char *s)
{
    errno = 0;
    return sat_int(strtoll(s, nullptr, 10));
}
