/*
 * Kvorane - the command-line front end: registers the library path and the
 * converter rules, turns the options into settings, and runs the softsynth,
 * MIDI or interactive mode on the score script named last.
 */
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kvor.h"

static const char KVOR_VERSION[] = "1.0.13";
static const char DEFAULT_LIBRARY[] = "~/kvorlib";
static const int SF2_SCRIPT_SIZE = 4096;
static const int MAX_CHANNELS = 16;

int main_usage(void)
{
    printf("Kvorane %s - Music Writing Software\n", KVOR_VERSION);
    printf("Copyright (C) 2026 the Kvorane developers.\n");
    printf("This is free software, released under the MIT licence (see LICENSE).\n\n");
    printf("Usage: kvor [options] {script.kvs}\n\n");
    printf("Options:\n\n");
    printf("-o {output file or device} Set output file [default: driver dependent].\n");
    printf("-d {driver}                Output driver [default: 'default'] (see below).\n");
    printf("-L {path}                  Add path to script / data library search path.\n");
    printf("-r {sampling rate}         Set sampling rate [default: %d]\n", ss_frequency);
    printf("-c {# of channels}         Force number of channels [default: use all]\n");
    printf("-v {master volume}         Set master volume [default: %02.02f]\n", ss_master_volume);
    printf("-s {seconds to skip}       Seconds to skip from the start of the song.\n");
    printf("                           [default: 0, start from the beginning]\n");
    printf("-z {track number}          Play track number in a solo\n");
    printf("-i {interpolation}         Set interpolation algorithm\n");
    printf("                           (0, none; 1, linear; 2, cubic spline,\n");
    printf("                           3, Lagrange) [default: %d]\n", ss_interpolation);
    printf("-b {size in frames}        Set maximum wave buffer size in frames, so\n");
    printf("                           wave files bigger than this will be paged\n");
    printf("                           (-1, load full wave in memory) [default: %d]\n", ss_page_size);
    printf("-D {number}                Verbosity level (0-3) [default: %d].\n", verbose);
    printf("-C {cue file name}         Generate .cue file.\n");
    printf("-n {peak or LUFS}          Normalize: the loudest sample at full scale\n");
    printf("                           ('peak'), or a loudness in LUFS (a negative\n");
    printf("                           number, EBU R128; true peak at most -1 dBTP)\n");
    printf("-T                         Show tracing information.\n");
    printf("-M                         Output song to MIDI device instead of softsynth.\n");
    printf("-I                         Interactive; read from MIDI device and\n");
    printf("                           use {script} as instrument (UNIMPLEMENTED).\n");
    printf("\n");
    printf("Internal sample size: %d bytes (floating point)\n", (int)sizeof(sample_t));
    printf("Library path: ");
    libpath_print();
    printf("\n");
    printf("Configured drivers: %s\n", ss_outdev_names());

    return KVOR_EXIT_USAGE;
}

int main_interactive(const char *script_or_ins)
{
    (void)script_or_ins;
    printf("UNIMPLEMENTED; use the 'notegrab' program instead.\n");
    return KVOR_EXIT_OK;
}

int main_midi(const char *script)
{
    if (compile_kvs(script) != 0)
        return KVOR_EXIT_COMPILE;

    if (midi_device_open(devfile) < 0) {
        printf("Error: can't open MIDI device\n");
        return KVOR_EXIT_DRIVER;
    }

    midi_song_play(skip_secs);
    midi_device_close();

    return KVOR_EXIT_OK;
}

/* A script named *.sf2 is a SoundFont bank: the generated one-line script
   loads it without an instrument name, which lists the bank's instruments. */
static bool is_sf2_name(const char *script)
{
    const char *dot = strrchr(script, '.');

    return dot != nullptr && strcmp(dot, ".sf2") == 0;
}

int main_ss(const char *script)
{
    if (is_sf2_name(script)) {
        char code[SF2_SCRIPT_SIZE];
        /* A bank whose name holds a double quote is quoted with single
           quotes instead, so that the name reaches the loader whole. */
        if (strchr(script, '"') != nullptr && strchr(script, '\'') == nullptr)
            snprintf(code, sizeof(code), "{ sf2 '%s' }", script);
        else
            snprintf(code, sizeof(code), "{ sf2 \"%s\" }", script);

        if (compile_kvs_string(code) != 0)
            return KVOR_EXIT_SF2;
    }
    else if (compile_kvs(script) != 0)
        return KVOR_EXIT_COMPILE;

    int r = ss_song_render(skip_secs, driver, devfile);

    /* An interrupted render has closed its output; it ends quietly. */
    if (r == SS_RENDER_INTERRUPTED)
        return KVOR_EXIT_OK;

    if (verbose > 0)
        printf("clipped: %d optimal volume: %f\n", ss_output_clipped, ss_optimal_volume);

    return r;
}

/* The lenient conversions of option values: the leading numeric part
   counts, no number reads as 0, and values beyond int are clamped. */
static int option_int(const char *s)
{
    errno = 0;
    long long v = strtoll(s, nullptr, 10);

    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return (int)v;
}

static double option_double(const char *s)
{
    return strtod(s, nullptr);
}

static int option_error(const char *option, const char *value, const char *what)
{
    printf("kvor: invalid value '%s' for option %s: %s\n", value, option, what);
    return KVOR_EXIT_USAGE;
}

/* Option table: each option with a value names its setting. */
enum opt_kind { OPT_TEXT, OPT_INT, OPT_DOUBLE, OPT_FLAG, OPT_LIBPATH };

struct option_def {
    const char *name;
    opt_kind kind;
    void *setting;
};

static int flag_midi = 0;
static int flag_interactive = 0;

static const option_def options[] = {
    { "-o", OPT_TEXT, &devfile },
    { "-d", OPT_TEXT, &driver },
    { "-L", OPT_LIBPATH, nullptr },
    { "-r", OPT_INT, &ss_frequency },
    { "-c", OPT_INT, &ss_nchannels },
    { "-v", OPT_DOUBLE, &ss_master_volume },
    { "-s", OPT_INT, &skip_secs },
    { "-z", OPT_INT, &solo_track },
    { "-i", OPT_INT, &ss_interpolation },
    { "-b", OPT_INT, &ss_page_size },
    { "-D", OPT_INT, &verbose },
    { "-C", OPT_TEXT, &ss_cue_file_name },
    { "-n", OPT_TEXT, &ss_loudness },
    { "-T", OPT_FLAG, &trace },
    { "-M", OPT_FLAG, &flag_midi },
    { "-I", OPT_FLAG, &flag_interactive },
};

/* Values that the synthesizer cannot work with are refused at once, with
   the option named, rather than failing later in the render. */
static int check_value(const char *name, const char *value)
{
    if (strcmp(name, "-r") == 0 && ss_frequency <= 0)
        return option_error(name, value, "the sampling rate must be above 0");
    if (strcmp(name, "-c") == 0 && ss_nchannels != -1 && (ss_nchannels < 1 || ss_nchannels > MAX_CHANNELS))
        return option_error(name, value, "the channel count must be 1 to 16, or -1");
    if (strcmp(name, "-b") == 0 && ss_page_size == 0)
        return option_error(name, value, "the page size must not be 0");
    if (strcmp(name, "-n") == 0 && !ss_output_loudness_valid(ss_loudness))
        return option_error(name, value, "give 'peak' or a negative loudness in LUFS");
    if (strcmp(name, "-v") == 0 && !std::isfinite(ss_master_volume))
        return option_error(name, value, "the master volume must be a finite number");
    return 0;
}

int kvor_main(int argc, char *argv[])
{
    flag_midi = 0;
    flag_interactive = 0;

    libpath_add(DEFAULT_LIBRARY, 0);

    transconv_add(".flac", ".wav", "flac -d -s -o '%s' '%s'");
    transconv_add(".mp3", ".wav", "mpg321 -q -w '%s' '%s'");
    transconv_add(".*", ".wav", "ffmpeg '%s' -i '%s'");

    if (argc < 2)
        return main_usage();

    int last = argc - 1;
    int n = 1;

    while (n < last) {
        const option_def *o = nullptr;

        for (const option_def &d : options) {
            if (strcmp(argv[n], d.name) == 0) {
                o = &d;
                break;
            }
        }

        if (o == nullptr)
            return main_usage();

        if (o->kind == OPT_FLAG) {
            *(int *)o->setting = 1;
            n += 1;
            continue;
        }

        /* A value option just before the script would take the script
           itself as its value (with -o, as the file to overwrite). */
        if (n + 1 >= last)
            return main_usage();

        const char *value = argv[n + 1];

        switch (o->kind) {
        case OPT_TEXT:
            *(const char **)o->setting = value;
            break;
        case OPT_INT:
            *(int *)o->setting = option_int(value);
            break;
        case OPT_DOUBLE:
            *(double *)o->setting = option_double(value);
            break;
        case OPT_LIBPATH:
            libpath_add(value, 0);
            break;
        case OPT_FLAG:
            break;
        }

        if (o->setting == &ss_page_size && ss_page_size < 0)
            ss_page_size = INT_MAX;

        int r = check_value(o->name, value);
        if (r != 0)
            return r;

        n += 2;
    }

    const char *script = argv[last];

    if (script[0] == '-')
        return main_usage();

    if (flag_interactive)
        return main_interactive(script);
    if (flag_midi)
        return main_midi(script);

    if (ss_output_claim_stdout(driver, devfile) != 0)
        return KVOR_EXIT_WRITE;
    return main_ss(script);
}
