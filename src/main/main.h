/*
 * Kvorane - the command-line front end: the options, the usage text and
 * the three run modes, each returning the exit status.
 */
#ifndef KVOR_MAIN_H
#define KVOR_MAIN_H

#include "base/base.h"

int kvor_main(int argc, char *argv[]);
int main_usage(void);
int main_interactive(const char *script_or_ins);
int main_midi(const char *script);
int main_ss(const char *script);

#endif /* KVOR_MAIN_H */
