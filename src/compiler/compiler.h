/*
 * Kvorane - the score compiler's entry points: a script file or text
 * compiled into the song event list.
 */
#ifndef KVOR_COMPILER_H
#define KVOR_COMPILER_H

#include "base/base.h"

int compile_kvs(const char *file);
int compile_kvs_string(const char *code);
/* Compiles the song that lists a SoundFont bank's instruments (the script
   named *.sf2): an empty script with one bank load at its start. The bank's
   name goes to the loader as it is, never through the score's text, so no
   quote or brace in it means anything. Returns 0, or non-zero when the
   compilation failed. */
int compile_bank_listing(const char *bank);
void compiler_reset(void);

/* Every message of the compilations that follow on one line, "FILE:LINE:
   COLUMN: error: TEXT" (or warning:, note: for a hint), for an editor's
   error list; warnings are shown whatever the verbosity. Until
   compiler_reset. */
void compiler_one_line_messages(int on);
/* The files the last compilation read, the script first and then every
   file it inserted, by the names it gave them (found through the library
   path); compiler_file_name gives null past the last. */
int compiler_file_count(void);
const char *compiler_file_name(int n);

/* Prints a message about a directive of the compiled script on standard
   error, as the compiler prints its own: "FILE:LINE:COLUMN: TEXT", the
   line and a caret under the place; "kvor: TEXT" when the place (an
   event's song_ev.place) is not known. The places stay until
   compiler_reset. */
void compiler_show_place(int place, const char *text);
/* The known name nearest to a misspelt one (a few edits away), or null;
   null too for a name that is among them. */
const char *nearest_name(const char *name, const char *const *names, int n);

#endif /* KVOR_COMPILER_H */
