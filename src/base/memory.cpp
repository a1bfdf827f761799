/*
 * Kvorane - the base layer's memory policy: allocations that cannot fail
 * quietly, and the account that bounds what one song may hold; the
 * reading of integers saturated to the int range.
 */
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "base/base.h"

size_t kvor_mem_limit = KVOR_DEFAULT_MEM_LIMIT;
size_t kvor_mem_used = 0;
thread_local size_t *kvor_mem_release_to = nullptr;

/* What runs before the process ends on a failed allocation or a passed
   bound (the render's helper threads stop there). */
static std::atomic<void (*)(int)> exit_hook{nullptr};

void kvor_set_exit_hook(void (*hook)(int status))
{
    exit_hook.store(hook, std::memory_order_release);
}

void kvor_exit(int status)
{
    void (*hook)(int) = exit_hook.load(std::memory_order_acquire);
    if (hook != nullptr)
        hook(status);
    exit(status);
}

void kvor_nomem(const char *what)
{
    kvor_progress_clear();
    fprintf(stderr, "kvor: out of memory (%s)\n", what != nullptr ? what : "?");
    kvor_exit(KVOR_EXIT_MEMORY);
}

void *kvor_realloc(void *p, size_t n, const char *what)
{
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
    while (c < need)
        c *= 2;
    if (c > INT_MAX)
        c = INT_MAX;
    if (elem != 0 && (size_t)c > SIZE_MAX / elem)
        kvor_nomem(what);
    p = kvor_realloc(p, (size_t)c * elem, what);
    *cap = (int)c;
    return p;
}

/* The account changes as one: a charge and a release on two threads
   never lose either. */
bool kvor_mem_charge(size_t bytes)
{
    std::atomic_ref<size_t> used(kvor_mem_used);
    size_t u = used.load(std::memory_order_relaxed);
    do {
        if (bytes > kvor_mem_limit || u > kvor_mem_limit - bytes)
            return false;
    } while (!used.compare_exchange_weak(u, u + bytes, std::memory_order_relaxed));
    return true;
}

void kvor_mem_release(size_t bytes)
{
    if (kvor_mem_release_to != nullptr) {
        *kvor_mem_release_to += bytes;
        return;
    }
    std::atomic_ref<size_t> used(kvor_mem_used);
    size_t u = used.load(std::memory_order_relaxed);
    while (!used.compare_exchange_weak(u, bytes < u ? u - bytes : 0, std::memory_order_relaxed)) {
    }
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
    kvor_exit(KVOR_EXIT_MEMORY);
}

int sat_parse_int(const char *s)
{
    errno = 0;
    return sat_int(strtoll(s, nullptr, 10));
}
