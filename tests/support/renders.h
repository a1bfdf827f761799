/*
 * Test support: scores rendered by the kvor program to WAV files in a
 * test's directory, with the constant (DC) samples whose output frames
 * are the gains themselves.
 */
#ifndef KVOR_TEST_RENDERS_H
#define KVOR_TEST_RENDERS_H

#include <string>
#include <vector>

#include "fixtures.h"

/* The level of the constant samples of dc_dir. */
constexpr int DC_LEVEL = 16000;

/* A new test directory with dc.wav, 4410 frames of DC_LEVEL at 44100 Hz
   (mono, 16 bits), and dc.sf2, a bank whose instrument "DC" loops 4400
   frames of the same constant (sample mode 1, root key 60). */
std::string dc_dir(void);

/* The score written to DIR/s.kvs and rendered to DIR/out.wav by
   kvor -D 0 -d wav with the options given before -o (the run must
   succeed), and the file read back. */
wav_file render_score_wav(const std::string &dir, const std::string &score, const std::vector<std::string> &opts);

/* The same with -c 2: a stereo render. */
wav_file render_stereo(const std::string &dir, const std::string &score);

/* dc.wav as a score's voice: every key plays the constant unchanged. */
constexpr const char *DC_WAV_VOICE = "{ wav 'dc.wav' a4 c0 c9 0 4400 } ";

#endif
