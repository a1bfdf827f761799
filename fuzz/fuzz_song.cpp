/*
 * Fuzzer: a compiled script converted to the synthesizer's frame-timed
 * events and dumped as a trace run does, and converted for MIDI.
 */
#include <string>

#include "fuzz_common.h"
#include "compiler/compiler.h"
#include "lookup/lookup.h"
#include "render/render.h"
#include "song/song.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_scratch();
    compiler_reset();
    song_reset();
    ss_song_reset();
    libpath_reset();
    settings.verbose = 2;
    settings.trace = 1;

    std::string code((const char *)data, size);
    compile_kvs_string(code.c_str());

    int n_channels = 0;
    ss_song_convert_events(&n_channels);
    dump_song_events(ss_song, n_ss_ev);
    settings.trace = 0;
    return 0;
}
