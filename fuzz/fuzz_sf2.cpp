/*
 * Fuzzer: any bytes loaded as a SoundFont 2 bank: listed (no instrument
 * name) and searched for an instrument or a preset, whose layers then play
 * a few notes. The first byte chooses the name or preset asked for.
 */
#include "fuzz_common.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *const names[] = {nullptr, "A", "Piano", "Piano 1", "", nullptr, nullptr};
    const char *iname = names[data[0] % 7];
    int preset = data[0] % 7 == 5 ? 0 : (data[0] % 7 == 6 ? 128 : -1);

    std::string path = fuzz_write_input(data + 1, size - 1, "input.sf2");
    ss_input_reset();
    libpath_reset();
    settings.verbose = 2;

    ss_ins i;
    ss_ins_init(&i);
    int r = preset >= 0 ? ss_load_sf2_preset(&i, path.c_str(), preset, data[0] >> 7) : ss_load_sf2_file(&i, path.c_str(), iname);
    if (preset >= 0)
        ss_sf2_list_presets(path.c_str());
    if (r >= 0)
        fuzz_play_instrument(&i);
    fuzz_free_instrument(&i);
    settings.verbose = 0;
    return 0;
}
