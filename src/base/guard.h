/*
 * Kvorane - outputs that must not be inputs: the files a run writes (the
 * audio file, the CUE sheet, the MIDI file) are checked against every file
 * it reads, so that a render never overwrites its own score or samples.
 */
#ifndef KVOR_GUARD_H
#define KVOR_GUARD_H

#include <cstdio>

/* Records a file this run will write; what names it in messages
   ("output", "CUE sheet"). Null, "" and "-" (standard output) are no
   files and are not recorded. The texts are kept by reference. */
void guard_add_output(const char *what, const char *path);

/* Whether a and b name the same file: the same file on disk when both
   exist, otherwise the same place (the same directory and name). */
bool guard_same_file(const char *a, const char *b);

/* Checks an input named path (what: "script", "sample", ...) against the
   recorded outputs. Returns 0, or prints "kvor: the OUTPUT 'O' is the same
   file as the WHAT 'P'" and returns KVOR_EXIT_USAGE. */
int guard_check_input(const char *what, const char *path);

/* Checks outputs against each other (the CUE sheet written over the audio
   file): 0, or the message and KVOR_EXIT_USAGE as above. */
int guard_check_outputs(void);

/* For the file lookup, on a file just opened for reading as name: when it
   is one of the run's outputs (the audio file, the CUE sheet, the MIDI
   file), prints a message naming both and ends the process with
   KVOR_EXIT_USAGE (the output stage's exit handler finishes an open output
   file first); otherwise does nothing. */
void kvor_refuse_output_input(FILE *f, const char *name);

/* Forgets the recorded outputs. */
void guard_reset(void);

#endif
