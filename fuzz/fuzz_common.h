/*
 * Fuzzing support: quiet standard output, a private scratch directory, and
 * writing the input bytes to a file there for the file loaders.
 */
#ifndef KVOR_FUZZ_COMMON_H
#define KVOR_FUZZ_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/base.h"
#include "engine/kernel.h"
#include "engine/engine.h"

/* Everything the system prints goes to /dev/null; errors of the harness
   itself still reach stderr. The scratch directory is the working
   directory, so relative names in scripts find nothing of the project. */
static inline const std::string &fuzz_scratch(void)
{
    static std::string dir;
    if (dir.empty()) {
        /* under TMPDIR, which fuzz/run.sh points at a directory of its
           own that it removes at the end */
        const char *tmp = getenv("TMPDIR");
        std::string t = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kvor-fuzz-XXXXXX";
        if (mkdtemp(t.data()) == nullptr)
            abort();
        dir = t;
        if (chdir(t.c_str()) != 0)
            abort();
        if (freopen("/dev/null", "w", stdout) == nullptr)
            abort();
    }
    return dir;
}

static inline std::string fuzz_write_input(const uint8_t *data, size_t size, const char *name)
{
    std::string path = fuzz_scratch() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
    return path;
}

/* Releases what a loader attached to an instrument, so that a long fuzzing
   run does not accumulate every input's samples. */
static inline void fuzz_free_instrument(ss_ins *i)
{
    for (int n = 0; n < i->n_layers; n++)
        ss_free_wave(i->layers[n]);
    ss_ins_free(i);
}

/* Plays a few notes across the instrument's layers for some frames: one
   frame at a time, then the release and the tail in stretches of frames
   as the render loop mixes them. */
static inline void fuzz_play_instrument(ss_ins *i)
{
    sample_t frame[16];
    static sample_t block[SS_BLOCK_FRAMES * 16];
    ss_gen_init();
    for (int note = 24; note < 120; note += 24)
        ss_ins_note_on(i, note, 0.8, note);
    for (int f = 0; f < 128; f++) {
        for (int c = 0; c < 16; c++)
            frame[c] = 0.0;
        ss_ins_frame(i, frame);
    }
    for (int note = 24; note < 120; note += 24)
        ss_ins_note_off(i, note);
    for (int f = 128; f < 256; f += 37) {
        for (sample_t &s : block)
            s = 0.0;
        ss_ins_block(i, settings.ss_interpolation, block, 16, 37);
    }
    ss_ins_disable(i);
    for (int f = 0; f < 4096 && i->gens != nullptr; f += SS_BLOCK_FRAMES)
        ss_ins_block(i, settings.ss_interpolation, block, 16, SS_BLOCK_FRAMES);
}

#endif
