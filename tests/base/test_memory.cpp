/*
 * The growth of tables: capacity doubling from the first size, the
 * contents kept across a move, and a size that cannot be had ending the
 * run with the out-of-memory status and message.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "base/base.h"

namespace {

TEST(Grow, CapacityDoublesFromTheFirstSize)
{
    struct {
        const char *name;
        int cap, need, first, want_cap;
    } cases[] = {
        {"room already", 8, 8, 4, 8},
        {"first growth takes the first size", 0, 1, 16, 16},
        {"first growth beyond the first size doubles on", 0, 40, 16, 64},
        {"a full table doubles", 16, 17, 4, 32},
        {"a large need doubles as often as it takes", 3, 100, 4, 192},
        {"a first size of 0 starts at 1", 0, 5, 0, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int cap = c.cap;
        int *p = c.cap > 0 ? (int *)calloc((size_t)c.cap, sizeof(int)) : nullptr;
        p = (int *)kvor_grow(p, &cap, c.need, c.first, sizeof(int), "test");
        EXPECT_EQ(cap, c.want_cap);
        ASSERT_NE(p, nullptr);
        p[cap - 1] = 1; /* the whole capacity is usable */
        free(p);
    }
}

TEST(Grow, ContentsSurviveTheMove)
{
    int cap = 0, n = 0;
    long *p = nullptr;
    for (long v = 0; v < 1000; v++) {
        p = (long *)kvor_grow(p, &cap, n + 1, 4, sizeof(long), "test");
        p[n++] = v * 7;
    }
    EXPECT_EQ(cap, 1024);
    for (long v = 0; v < 1000; v++)
        ASSERT_EQ(p[v], v * 7) << v;
    free(p);
}

TEST(GrowDeathTest, ACapacityBeyondMemoryEndsTheRun)
{
    /* elements so large that the byte count would wrap around: the
       request must end the run, not allocate a few bytes and overrun */
    EXPECT_EXIT(
        {
            int cap = 1;
            void *p = kvor_grow(nullptr, &cap, 8, 1, (size_t)1 << 62, "huge table");
            free(p);
        },
        testing::ExitedWithCode(KVOR_EXIT_MEMORY), "kvor: out of memory \\(huge table\\)");
}

} // namespace
