/*
 * Kvorane - the score compiler's entry points: a script file or text
 * compiled into the song event list.
 */
#ifndef KVOR_COMPILE_H
#define KVOR_COMPILE_H

#include "kvor.h"

int compile_kvs(const char *file);
int compile_kvs_string(const char *code);
void compiler_reset(void);

#endif /* KVOR_COMPILE_H */
