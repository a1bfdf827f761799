/*
 * Kvorane - file lookup: the library search path, the external
 * converters with their cache of converted files, and the SHA-1 digest
 * that names the cached files.
 */
#ifndef KVOR_LOOKUP_H
#define KVOR_LOOKUP_H

#include <cstdint>
#include <cstdio>
#include "base/base.h"

void libpath_add(const char *path, int strip);
FILE *libpath_fopen(const char *filename, const char *mode);
const char *libpath_locate(const char *filename);
void libpath_print(FILE *to);
void libpath_reset(void);

void transconv_add(const char *from, const char *to, const char *convcmd);
const char *transconv(const char *file, const char *ext, const char *dir);
const char *transconv_pipe(const char *cmd, const char *ext, const char *dir);
const char *transconv_unique_file(const char *file, const char *ext, const char *dir);
const char *transconv_sha_file(const char *file, const char *ext);
void transconv_reset(void);

/* Set when a converter or '|' command was killed by a signal, or kvor was
   interrupted while it ran: the render stops as at an interrupt. */
extern int transconv_interrupted;

/* The SHA-1 digest (sha1.cpp) that names the converter cache's files. */
struct SHA_CTX {
    uint32_t H[5];
    uint32_t W[80];
    int lenW;
    uint32_t sizeHi, sizeLo;
};
void SHA1_Init(SHA_CTX *ctx);
void SHA1_Update(SHA_CTX *ctx, const void *data, int len);
void SHA1_Final(unsigned char hashout[20], SHA_CTX *ctx);

#endif /* KVOR_LOOKUP_H */
