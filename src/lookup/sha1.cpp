/*
 * Kvorane - the SHA-1 digest, computed incrementally over byte strings.
 * It names the converter cache's files after their source; nothing relies
 * on it for security.
 */
#include "base/base.h"
#include "lookup/lookup.h"

static uint32_t rol32(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

/* Starts a digest: the initial hash value, an empty block, length 0. */
void SHA1_Init(SHA_CTX *ctx)
{
    ctx->H[0] = 0x67452301u;
    ctx->H[1] = 0xefcdab89u;
    ctx->H[2] = 0x98badcfeu;
    ctx->H[3] = 0x10325476u;
    ctx->H[4] = 0xc3d2e1f0u;
    for (int n = 0; n < 80; n++)
        ctx->W[n] = 0;
    ctx->lenW = 0;
    ctx->sizeHi = 0;
    ctx->sizeLo = 0;
}

/* Compresses the 16 collected words of W into H. */
static void sha1_hash_block(SHA_CTX *ctx)
{
    uint32_t *W = ctx->W;
    for (int t = 16; t < 80; t++)
        W[t] = rol32(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);

    uint32_t A = ctx->H[0], B = ctx->H[1], C = ctx->H[2], D = ctx->H[3], E = ctx->H[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (B & C) | (~B & D);
            k = 0x5a827999u;
        }
        else if (t < 40) {
            f = B ^ C ^ D;
            k = 0x6ed9eba1u;
        }
        else if (t < 60) {
            f = (B & C) | (B & D) | (C & D);
            k = 0x8f1bbcdcu;
        }
        else {
            f = B ^ C ^ D;
            k = 0xca62c1d6u;
        }
        uint32_t temp = rol32(A, 5) + f + E + W[t] + k;
        E = D;
        D = C;
        C = rol32(B, 30);
        B = A;
        A = temp;
    }
    ctx->H[0] += A;
    ctx->H[1] += B;
    ctx->H[2] += C;
    ctx->H[3] += D;
    ctx->H[4] += E;
}

/* Collects one byte into the current block, compressing a full one. */
static void sha1_add_byte(SHA_CTX *ctx, unsigned char byte)
{
    int word = ctx->lenW / 4;
    if (ctx->lenW % 4 == 0)
        ctx->W[word] = 0;
    ctx->W[word] |= (uint32_t)byte << (8 * (3 - ctx->lenW % 4));
    if (++ctx->lenW == 64) {
        sha1_hash_block(ctx);
        ctx->lenW = 0;
    }
}

/* Adds len bytes of data to the digest (nothing for len <= 0). */
void SHA1_Update(SHA_CTX *ctx, const void *data, int len)
{
    const unsigned char *p = (const unsigned char *)data;
    for (int n = 0; n < len; n++) {
        sha1_add_byte(ctx, p[n]);
        ctx->sizeLo += 8;
        if (ctx->sizeLo == 0)
            ctx->sizeHi++;
    }
}

/* Pads the message, writes the 20-byte digest into hashout and starts the
   context afresh. */
void SHA1_Final(unsigned char hashout[20], SHA_CTX *ctx)
{
    uint32_t hi = ctx->sizeHi, lo = ctx->sizeLo;
    sha1_add_byte(ctx, 0x80);
    while (ctx->lenW != 56)
        sha1_add_byte(ctx, 0x00);
    for (int n = 3; n >= 0; n--)
        sha1_add_byte(ctx, (unsigned char)(hi >> (8 * n)));
    for (int n = 3; n >= 0; n--)
        sha1_add_byte(ctx, (unsigned char)(lo >> (8 * n)));

    for (int n = 0; n < 20; n++)
        hashout[n] = (unsigned char)(ctx->H[n / 4] >> (8 * (3 - n % 4)));
    SHA1_Init(ctx);
}
