/*
 * Kvorane - file lookup: the library search path and the external
 * converters with their cache of converted files.
 */
#ifndef KVOR_SUPPORT_H
#define KVOR_SUPPORT_H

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

#endif /* KVOR_SUPPORT_H */
