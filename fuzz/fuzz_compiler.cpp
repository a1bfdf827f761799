/*
 * Fuzzer: any text compiled as a score script, from a clean compiler each
 * time.
 */
#include <string>

#include "fuzz_common.h"
#include "compiler/compiler.h"
#include "lookup/lookup.h"
#include "song/song.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_scratch();
    compiler_reset();
    song_reset();
    libpath_reset();
    settings.verbose = 0;

    std::string code((const char *)data, size);
    compile_kvs_string(code.c_str());
    return 0;
}
