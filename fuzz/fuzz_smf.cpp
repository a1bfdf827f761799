/*
 * Fuzzer: any bytes read as a Standard MIDI File. A file that fails must
 * say why, at a byte of the file; a file that reads is turned into song
 * events (with presets a few of its bytes choose as the bank's), which
 * are converted to frames and dumped as a trace run does. The file is
 * also imported as a score, and the score must compile without an error.
 */
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "compiler/compiler.h"
#include "lookup/lookup.h"
#include "midi/midi.h"
#include "render/render.h"
#include "song/song.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_scratch();
    song_reset();
    ss_song_reset();
    kvor_mem_reset();
    settings.verbose = 0;
    settings.trace = 1;

    smf_file f;
    std::string error;
    if (smf_parse(data, size, &f, &error) < 0) {
        if (error.rfind("byte ", 0) != 0)
            abort(); /* a refusal without its place */
        size_t at = (size_t)atoll(error.c_str() + 5);
        if (at > size)
            abort(); /* a place outside the file */
        return 0;
    }
    for (const std::vector<smf_event> &t : f.tracks)
        for (const smf_event &e : t)
            if (e.tick > f.last_tick || e.offset >= size)
                abort();

    /* the bank's presets: none known, or the first program of bank 0 and
       the first kit */
    smf_bank_info info;
    if (size > 0 && data[size - 1] % 2 == 0)
        info.presets = {0, 128 * 128};
    smf_song_events(&f, "bank.sf2", &info);
    for (int n = 0; n < n_song_ev; n++)
        if (song[n].type == SONG_EV_NOTE && !(song[n].len >= 0.0))
            abort(); /* a note that ends before it begins */
    int n_channels = 0;
    ss_song_convert_events(&n_channels);
    dump_song_events(ss_song, n_ss_ev);
    settings.trace = 0;

    std::string score;
    if (smf_import(&f, "bank.sf2", &info, &score, &error) < 0)
        abort(); /* a plain bank name is always written */
    compiler_reset();
    song_reset();
    libpath_reset();
    if (compile_kvs_string(score.c_str()) != 0)
        abort(); /* an imported score that does not compile */
    return 0;
}
