/*
 * Kvorane tests - the SHA-1 digest against the FIPS 180-1 vectors, the
 * padding at the block boundaries and incremental feeding.
 */
#include <gtest/gtest.h>

#include "base/base.h"
#include "lookup/lookup.h"

#include <cstring>
#include <string>

namespace {

// Reads exactly 20 bytes and gives 40 lowercase digits, high half first. The bytes must be
// unsigned: a negative one shifted right would index before the table.
std::string hex(const unsigned char d[20])
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int n = 0; n < 20; n++) {
        s += digits[d[n] >> 4];
        s += digits[d[n] & 15];
    }
    return s;
}

// Digests the message in one call. The length comes from the string, not from a terminator, so
// zero bytes inside the message count.
std::string digest(const std::string &msg)
{
    SHA_CTX ctx;
    unsigned char d[20];
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, msg.data(), (int)msg.size());
    SHA1_Final(d, &ctx);
    return hex(d);
}

/* The lowercase alphabet repeated to n bytes. */
std::string letters(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (char)('a' + i % 26);
    return s;
}

// Padding needs one byte and the length eight, so 55 + 9 = 64 fills one block exactly and 56 needs
// a second. The same step comes a block later: 119 + 9 = 128 fits two blocks, 120 needs three.
TEST(Sha1, KnownDigests)
{
    struct Case {
        const char *name;
        std::string msg;
        const char *expected;
    } cases[] = {
        {"FIPS empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"FIPS abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"FIPS 448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"FIPS one million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        /* 55 bytes: padding and length fit in the one block */
        {"55 bytes", letters(55), "a617d006d1ca12671785098a19a87fe58443bde9"},
        /* 56 bytes: the length spills into a second block */
        {"56 bytes", letters(56), "4ad5bb7ae3c4024768d364b77c52128ea3cffebe"},
        {"63 bytes", letters(63), "fc8a5ab77259625085ead3ec96515b3b8d933fad"},
        /* 64 bytes: a full block, then a block of padding alone */
        {"64 bytes", letters(64), "93249d4c2f8903ebf41ac358473148ae6ddd7042"},
        {"65 bytes", letters(65), "cf2a63cc308225cf07b498d2309a01dd0df52f67"},
        {"119 bytes", letters(119), "edd0f1133d0e4ca5f3e98bb7e0295f31d20d2cdb"},
        {"120 bytes", letters(120), "23a58eee587aa1f50d19a969ab36a3fe3e88c393"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digest(c.msg), c.expected);
    }
}

// The bytes run 0, 7, 14 and so on; the twentieth, 19 * 7 = 133, is the first above 127. Taken as
// signed, it would spread ones over the upper bits of the word it is packed into.
TEST(Sha1, BytesAboveSevenBitsAreUnsigned)
{
    std::string msg;
    for (int i = 0; i < 130; i++)
        msg += (char)((i * 7) % 256);
    EXPECT_EQ(digest(msg), "9bdc3242d950f94d23014aaab7cc1fbb622b1194");
}

TEST(Sha1, SeveralCallsGiveTheSameDigest)
{
    std::string msg = letters(200);
    std::string whole = digest(msg);
    /* every split into three pieces at a few interesting points */
    const int cuts[] = {0, 1, 3, 4, 55, 56, 63, 64, 65, 127, 128, 199, 200};
    for (int a : cuts)
        for (int b : cuts) {
            // The middle piece would have a negative length.
            if (b < a)
                continue;
            SCOPED_TRACE("cut at " + std::to_string(a) + " and " + std::to_string(b));
            SHA_CTX ctx;
            unsigned char d[20];
            SHA1_Init(&ctx);
            SHA1_Update(&ctx, msg.data(), a);
            SHA1_Update(&ctx, msg.data() + a, b - a);
            SHA1_Update(&ctx, msg.data() + b, (int)msg.size() - b);
            SHA1_Final(d, &ctx);
            EXPECT_EQ(hex(d), whole);
        }
    /* one byte per call */
    SHA_CTX ctx;
    unsigned char d[20];
    SHA1_Init(&ctx);
    for (char c : msg)
        SHA1_Update(&ctx, &c, 1);
    SHA1_Final(d, &ctx);
    EXPECT_EQ(hex(d), whole);
}

TEST(Sha1, InitAndFinalLeaveAFreshContext)
{
    SHA_CTX ctx;
    // Filled with a pattern first, so that a field which SHA1_Init left alone would show.
    memset(&ctx, 0x55, sizeof(ctx));
    SHA1_Init(&ctx);
    EXPECT_EQ(ctx.H[0], 0x67452301u);
    EXPECT_EQ(ctx.H[4], 0xc3d2e1f0u);
    EXPECT_EQ(ctx.lenW, 0);
    EXPECT_EQ(ctx.sizeHi, 0u);
    EXPECT_EQ(ctx.sizeLo, 0u);
    for (int n = 0; n < 80; n++)
        EXPECT_EQ(ctx.W[n], 0u) << n;

    unsigned char d[20];
    SHA1_Update(&ctx, "abc", 3);
    // sizeLo counts bits, 3 * 8 = 24, while lenW counts the bytes waiting in the block.
    EXPECT_EQ(ctx.sizeLo, 24u);
    EXPECT_EQ(ctx.lenW, 3);
    SHA1_Final(d, &ctx);
    EXPECT_EQ(hex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
    /* the context starts again: digesting nothing gives the empty digest */
    SHA1_Final(d, &ctx);
    EXPECT_EQ(hex(d), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// The counter is set to 2^32 - 8 bits by hand, which saves feeding half a gigabyte. One more byte
// adds 8 bits: the low word wraps to 0 and the high word takes the carry.
TEST(Sha1, BitLengthCarriesIntoTheHighWord)
{
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    ctx.sizeLo = 0xfffffff8u;
    SHA1_Update(&ctx, "x", 1);
    EXPECT_EQ(ctx.sizeLo, 0u);
    EXPECT_EQ(ctx.sizeHi, 1u);
}

} // namespace
