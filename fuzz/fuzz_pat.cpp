/*
 * Fuzzer: any bytes loaded as a Gravis patch into an instrument, which then
 * plays a few notes.
 */
#include "fuzz_common.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_write_input(data, size, "input.pat");
    ss_input_reset();
    kvor_mem_reset(); /* each input is a song of its own: its samples alone count */
    libpath_reset();
    settings.verbose = 0;

    ss_ins i;
    ss_ins_init(&i);
    if (ss_load_pat_file(&i, path.c_str()) >= 0)
        fuzz_play_instrument(&i);
    fuzz_free_instrument(&i);
    return 0;
}
