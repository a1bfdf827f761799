/*
 * Output tests' helpers: the tone song, the shell, and WAV data read back.
 */
#include "output_test.h"

#include <sys/wait.h>

#include <cmath>
#include <cstdio>

#include "capture.h"

// Builds the input for the output tests and measures their results: a generated tone and a script
// go into a directory, shell commands run there, and raw samples are read back and reduced to a
// level.
std::string write_tone_song(const std::string &dir, const std::string &name, int whole_notes,
                            const std::string &info)
{
    std::vector<int> tone;
    for (int n = 0; n < 44100; n++)
        tone.push_back((int)lrint(20000.0 * sin(2.0 * M_PI * 261.63 * n / 44100.0)));
    write_file(dir + "/tone.wav", make_wav_bytes(1, 44100, 16, tone));

    std::string melody;
    const char *notes[] = {"c", "e", "g", "d", "f", "a"};
    for (int n = 0; n < whole_notes; n++)
        melody += std::string(notes[n % 6]) + " ";
    std::string path = dir + "/" + name + ".kvs";
    write_file(path, info + "\n{ wav \"tone.wav\" c4 c0 c9 }\no 4 z 1 " + melody + "\n");
    return path;
}

sh_result sh(const std::string &dir, const std::string &cmd)
{
    std::string full = "cd '" + dir + "' && " + cmd;
    // Pending stdio text goes out before the child starts, so it can't appear twice or behind the
    // command's own.
    fflush(nullptr);
    FILE *p = popen(full.c_str(), "r");
    sh_result r{-1, ""};
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    // A shell ended by signal 15 gives 143.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string kvor_cmd(void)
{
    return "'" + kvor_binary() + "'";
}

std::vector<int16_t> read_s16(const std::string &path)
{
    bytes_t b = read_file(path);
    std::vector<int16_t> s;
    // Whole pairs are taken, so an odd last byte is dropped; the bytes fe ff become -2.
    for (size_t p = 0; p + 1 < b.size(); p += 2)
        s.push_back((int16_t)(uint16_t)(b[p] | (b[p + 1] << 8)));
    return s;
}

double rms_db(const std::vector<int16_t> &s)
{
    double sum = 0.0;
    for (int16_t v : s)
        sum += (double)v * v;
    // Mean square against full scale: samples all at 16384 give about -6.02 dB.
    return s.empty() ? -HUGE_VAL : 10.0 * log10(sum / s.size() / (32768.0 * 32768.0));
}
