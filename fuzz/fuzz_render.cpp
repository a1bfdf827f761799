/*
 * Fuzzer: a compiled script rendered whole, through the loaders (small WAV,
 * patch and SoundFont samples of its scratch directory), the instruments'
 * voices and effect chains and the output stage, into a WAV file. The
 * first byte chooses the interpolation, paging, rate, channels, skip and
 * verbosity; the rest is the script.
 */
#include <string>

#include "fuzz_common.h"
#include "fuzz_samples.h"
#include "events.h"

/* Longest song rendered, in seconds of its events (the tails of released
   voices come on top, their sustain held to FUZZ_MAX_SUSTAIN_MS): longer
   ones are compiled and converted only, so that every input renders in a
   fraction of a second. */
static const double FUZZ_MAX_SECONDS = 6.0;
static const double FUZZ_MAX_SUSTAIN_MS = 500.0;

/* The memory a song's delay lines may take here; a score that passes the
   song's bound ends the process (tested apart), which would end the
   fuzzing run. */
static const double FUZZ_MAX_DELAY_BYTES = 64.0 * 1024 * 1024;

/* The samples a script can name: a mono and a stereo WAV (the mono one
   long enough to be paged at a small page size), a patch with a looping
   and a ping-pong sample, and a bank with a stereo pair. */
static void write_samples(const std::string &dir)
{
    std::vector<int> mono, stereo;
    for (int k = 0; k < 3000; k++)
        mono.push_back((k * 331) % 65536 - 32768);
    for (int k = 0; k < 2 * 700; k++)
        stereo.push_back((k * 97) % 256);
    write_file(dir + "/m.wav", make_wav_bytes(1, 22050, 16, mono));
    write_file(dir + "/s.wav", make_wav_bytes(2, 44100, 8, stereo));

    write_file(dir + "/p.pat",
               make_pat_bytes({fuzz_pat_sample(PAT_16BIT | PAT_LOOP), fuzz_pat_sample(PAT_16BIT | PAT_LOOP | PAT_PINGPONG)}));

    sf2_sample_desc left = fuzz_bank_sample("L", 4);
    sf2_sample_desc right = fuzz_bank_sample("R", 2);
    sf2_zone_desc zl, zr;
    zl.sample = 0;
    zr.sample = 1;
    zr.root = 64;
    write_file(dir + "/b.sf2", make_sf2_bytes(make_sf2_bank({{"Piano 1", {zl, zr}}}, {left, right})));
}

/* What the song's delay lines take at the render's rate: each line at
   most a minute, as the effects hold it. */
static double delay_line_bytes(void)
{
    double bytes = 0.0;
    for (int n = 0; n < n_song_ev; n++) {
        const song_ev &e = song[n];
        double ms = 0.0;
        switch (e.type) {
        case SONG_EV_SS_EFF_DELAY:
        case SONG_EV_SS_EFF_ECHO:
        case SONG_EV_SS_EFF_COMB:
        case SONG_EV_SS_EFF_ALLPASS:
        case SONG_EV_SS_EFF_FLANGER:
            ms = e.len > 60000.0 ? 60000.0 : (e.len > 0.0 ? e.len : 0.0);
            break;
        case SONG_EV_SS_EFF_REVERB:
            ms = 20.0 + 36.0 + 39.0;
            break;
        default:
            break;
        }
        bytes += ms / 1000.0 * settings.ss_frequency * sizeof(sample_t);
    }
    return bytes;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string out;
    if (out.empty()) {
        const std::string &dir = fuzz_scratch();
        write_samples(dir);
        out = dir + "/out.wav";
        /* a sample named /dev/stdin must not wait for input */
        if (freopen("/dev/null", "r", stdin) == nullptr)
            abort();
    }
    if (size < 1)
        return 0;

    reset_all();
    /* no '|' commands and no converters: the fuzzer's scores run nothing */
    settings.refuse_commands = 1;

    uint8_t opt = data[0];
    settings.ss_interpolation = opt & 3;
    settings.ss_page_size = (opt & 4) ? 700 : settings.ss_page_size;
    settings.ss_frequency = (opt & 8) ? 22050 : 8000;
    settings.ss_nchannels = (opt & 16) ? 4 : -1;
    int skip = (opt & 32) ? 1 : 0;
    settings.verbose = (opt & 64) ? 3 : 1; /* 3: one frame at a time, page loads printed */

    std::string code((const char *)data + 1, size - 1);
    if (compile_kvs_string(code.c_str()) != 0)
        return 0;

    int n_channels = 0;
    ss_song_convert_events(&n_channels);
    if (n_ss_ev == 0 || ss_song[n_ss_ev - 1].frame > FUZZ_MAX_SECONDS * settings.ss_frequency ||
        delay_line_bytes() > FUZZ_MAX_DELAY_BYTES)
        return 0;
    for (int n = 0; n < n_song_ev; n++)
        if (song[n].type == SONG_EV_SS_SUSTAIN && !(song[n].amount <= FUZZ_MAX_SUSTAIN_MS))
            song[n].amount = FUZZ_MAX_SUSTAIN_MS;

    ss_song_render(skip, "wav", out.c_str());
    return 0;
}
