/*
 * Kvorane - the SHA-1 digest that names the converter cache's files.
 */
#ifndef KVOR_SHA1_H
#define KVOR_SHA1_H

#include <cstdint>

struct SHA_CTX {
    uint32_t H[5];
    uint32_t W[80];
    int lenW;
    uint32_t sizeHi, sizeLo;
};
void SHA1_Init(SHA_CTX *ctx);
void SHA1_Update(SHA_CTX *ctx, const void *data, int len);
void SHA1_Final(unsigned char hashout[20], SHA_CTX *ctx);

#endif /* KVOR_SHA1_H */
