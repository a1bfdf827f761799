/*
 * Output tests' helpers: a small song with a tone sample, the kvor program
 * run through the shell (pipes, limits, signals), and raw samples read back
 * (WAV files are read by tests/support's read_wav).
 */
#ifndef KVOR_OUTPUT_TEST_H
#define KVOR_OUTPUT_TEST_H

#include <string>
#include <vector>

#include "fixtures.h"

/* Writes tone.wav (one second of a 261.63 Hz sine at amplitude 20000) and
   the script name.kvs into dir: a song_info, the tone as an instrument and
   whole_notes whole notes of melody at 120 quarter notes per minute. */
std::string write_tone_song(const std::string &dir, const std::string &name, int whole_notes,
                            const std::string &info = "{ song_info \"Ann Author\" \"First Song\" }");

struct sh_result {
    int status;      /* exit status of the command, or 128 + signal */
    std::string out; /* its standard output */
};
/* Runs a command through sh -c in dir. */
sh_result sh(const std::string &dir, const std::string &cmd);
/* The kvor binary, quoted for the shell. */
std::string kvor_cmd(void);

/* Raw signed 16-bit little-endian samples. */
std::vector<int16_t> read_s16(const std::string &path);

double rms_db(const std::vector<int16_t> &s);

#endif
