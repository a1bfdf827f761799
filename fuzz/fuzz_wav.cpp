/*
 * Fuzzer: any bytes loaded as a sample file with a tiny page (8- and 16-bit
 * WAV read by the loader itself, every other layout through libsndfile),
 * then read all over (forwards, backwards and past both ends) with every
 * interpolation; then held whole and played by an instrument's voices. A
 * file that fails must say why.
 */
#include "fuzz_common.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_write_input(data, size, "input.wav");
    ss_input_reset();
    kvor_mem_reset(); /* each input is a song of its own: its samples alone count */
    libpath_reset();
    settings.verbose = 0;
    settings.ss_page_size = 64;

    ss_wave *w = ss_load_wav_file(path.c_str(), 440.0, 0.0, 20000.0, -1.0, -1.0, 0, 0);
    if (w == nullptr) {
        if (ss_load_wav_error()[0] == '\0')
            abort(); /* a failed load without a reason */
        return 0;
    }

    double size_f = w->size;
    for (int mode = 0; mode < 4; mode++) {
        settings.ss_interpolation = mode;
        for (int c = 0; c < w->n_channels; c++) {
            double step = size_f / 97.0 + 0.37;
            for (double o = -3.0; o < size_f + 3.0 && o < 1e6; o += step)
                ss_get_sample(w, c, o);
            for (double o = size_f + 2.0; o > -3.0 && o > size_f - 1e6; o -= step * 1.9)
                ss_get_sample(w, c, o);
        }
    }
    settings.ss_interpolation = 3;
    ss_free_wave(w);

    /* The same sample held whole in an instrument, looped from its first
       bytes' values on its second channel and played by its voices. */
    settings.ss_page_size = 1 << 20;
    double ls = size >= 2 ? (double)data[0] * 3.0 : -1.0;
    double le = size >= 2 ? ls + (double)data[1] * 5.0 : -1.0;
    ss_ins i;
    ss_ins_init(&i);
    ss_wave *a = ss_load_wav_file(path.c_str(), 440.0, 0.0, 20000.0, -1.0, -1.0, 0, 0);
    ss_wave *b = ss_load_wav_file(path.c_str(), 220.0, 0.0, 20000.0, ls, le, 1, 1);
    if (a != nullptr)
        ss_ins_add_layer(&i, a);
    if (b != nullptr)
        ss_ins_add_layer(&i, b);
    fuzz_play_instrument(&i);
    fuzz_free_instrument(&i);
    return 0;
}
