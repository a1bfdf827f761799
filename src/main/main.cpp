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
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "kvor.h"
#include "base/saturate.h"
#include "compiler/compile.h"
#include "input/sf2.h"
#include "input/support.h"
#include "base/guard.h"
#include "main/main.h"
#include "midi/midi.h"
#include "midi/midi_file.h"
#include "output/output.h"
#include "softsynth/ss_song.h"
#include "song/song.h"

/* The version comes from the build (the project's version, set once). */
#ifndef KVOR_VERSION_TEXT
#error "KVOR_VERSION_TEXT must be defined by the build"
#endif
static constexpr char KVOR_VERSION[] = KVOR_VERSION_TEXT;
static constexpr char DEFAULT_LIBRARY[] = "~/kvorlib";

/* The highest sampling rate taken: 768 kHz is the top rate that sound
   cards and DACs offer, and far below what a WAV header's 32-bit byte rate
   holds at 16 channels of 16 bits (134 MHz); the delay lines and buffers
   that grow with the rate stay within reason. */
static constexpr int MAX_RATE = 768000;
static constexpr int MAX_INTERPOLATION = 3;

/* Prints the usage text with the current settings. */
static void print_usage(void)
{
    printf("Kvorane %s - Music Writing Software\n", KVOR_VERSION);
    printf("Copyright (C) 2026 the Kvorane developers.\n");
    printf("This is free software, released under the MIT licence (see LICENSE).\n\n");
    printf("Usage: kvor [options] {script.kvs}\n\n");
    printf("Options:\n\n");
    printf("-o {output file or device} Set output file [default: driver dependent].\n");
    printf("                           Named .flac, .ogg, .opus or .mp3: that format;\n");
    printf("                           '-': a WAV stream on standard output.\n");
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
    printf("                           -M -o NAME.mid (or .midi) writes a MIDI file.\n");
    printf("-I                         Interactive; read from MIDI device and\n");
    printf("                           use {script} as instrument (UNIMPLEMENTED).\n");
    printf("--no-commands              Refuse '|' sample commands (untrusted scores).\n");
    printf("--presets                  With {bank.sf2} as the script: list its presets.\n");
    printf("-h, --help                 Show this text.\n");
    printf("--version                  Show the version.\n");
    printf("\n");
    printf("Internal sample size: %d bytes (floating point)\n", (int)sizeof(sample_t));
    printf("Library path: ");
    libpath_print();
    printf("\n");
    printf("Configured drivers: %s\n", ss_outdev_names());
}

int main_usage(void)
{
    print_usage();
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

    /* A file named *.mid or *.midi gets the song as a Standard MIDI File;
       any other name is a device, opened and closed. */
    if (midi_file_name(devfile))
        return midi_file_write(devfile);

    if (midi_device_open(devfile) < 0) {
        printf("Error: can't open MIDI device\n");
        return KVOR_EXIT_DRIVER;
    }

    midi_song_play(skip_secs);
    midi_device_close();

    return KVOR_EXIT_OK;
}

/* A script named *.sf2 is a SoundFont bank: the song made for it loads
   the bank without an instrument name, which lists the bank's instruments. */
static bool is_sf2_name(const char *script)
{
    const char *dot = strrchr(script, '.');

    return dot != nullptr && strcmp(dot, ".sf2") == 0;
}

static int flag_midi = 0;
static int flag_interactive = 0;
static int flag_presets = 0;

/* The directories given with -L, for finding the samples a song will read
   before its output is opened. */
static std::vector<const char *> option_paths;

/* The samples of the song are checked against the outputs before the
   output is opened, since opening it would destroy a sample it names. A
   sample is looked for where its loader will look first: as given, then in
   the script's directory, the -L directories (the last given first) and
   ~/kvorlib; the first file found is the one checked. A sample found only
   through the directory of another sample is still caught when its loader
   opens it. Returns 0 or KVOR_EXIT_USAGE after the message. */
static int check_samples(const char *script)
{
    std::vector<std::string> dirs;
    const char *slash = strrchr(script, '/');
    dirs.push_back(slash != nullptr ? std::string(script, slash - script) : ".");
    for (auto p = option_paths.rbegin(); p != option_paths.rend(); ++p)
        dirs.push_back(*p);
    if (const char *home = getenv("HOME"))
        dirs.push_back(std::string(home) + "/kvorlib");

    for (int i = 0; i < n_song_ev; i++) {
        const song_ev *e = &song[i];
        bool sample = e->type == SONG_EV_SS_WAV || e->type == SONG_EV_SS_PAT || e->type == SONG_EV_SS_SF2;
        if (!sample || e->name == nullptr || e->name[0] == '|' || e->name[0] == '\0')
            continue;

        std::vector<std::string> places = {e->name};
        for (size_t d = 0; e->name[0] != '/' && d < dirs.size(); d++)
            places.push_back(dirs[d] + "/" + e->name);
        for (const std::string &p : places) {
            if (access(p.c_str(), F_OK) != 0)
                continue;
            int r = guard_check_input("sample", p.c_str());
            if (r != 0)
                return r;
            break;
        }
    }
    return 0;
}

int main_ss(const char *script)
{
    if (is_sf2_name(script)) {
        if (compile_bank_listing(script) != 0)
            return KVOR_EXIT_SF2;
    }
    else if (compile_kvs(script) != 0)
        return KVOR_EXIT_COMPILE;

    int clash = check_samples(script);
    if (clash != 0)
        return clash;

    int r = ss_song_render(skip_secs, driver, devfile);

    /* An interrupted render has closed its output; it ends quietly. */
    if (r == SS_RENDER_INTERRUPTED)
        return KVOR_EXIT_OK;

    if (verbose > 0)
        printf("clipped: %lld optimal volume: %f\n", (long long)ss_output_clipped, ss_optimal_volume);

    return r;
}

/* --presets BANK.sf2: the presets of a bank, by bank and program. */
static int main_presets(const char *bank)
{
    if (ss_sf2_list_presets(bank) < 0) {
        printf("Can't read presets from sf2 '%s'\n", bank);
        return KVOR_EXIT_LOAD;
    }
    return KVOR_EXIT_OK;
}

/* The lenient conversions of option values: the leading numeric part
   counts, no number reads as 0, and values beyond int are clamped. */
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
enum opt_kind { OPT_TEXT,
                OPT_INT,
                OPT_DOUBLE,
                OPT_FLAG,
                OPT_LIBPATH,
                OPT_HELP,
                OPT_VERSION };

struct option_def {
    const char *name;
    opt_kind kind;
    void *setting;
};

static const option_def options[] = {
    {"-o", OPT_TEXT, &devfile},
    {"-d", OPT_TEXT, &driver},
    {"-L", OPT_LIBPATH, nullptr},
    {"-r", OPT_INT, &ss_frequency},
    {"-c", OPT_INT, &ss_nchannels},
    {"-v", OPT_DOUBLE, &ss_master_volume},
    {"-s", OPT_INT, &skip_secs},
    {"-z", OPT_INT, &solo_track},
    {"-i", OPT_INT, &ss_interpolation},
    {"-b", OPT_INT, &ss_page_size},
    {"-D", OPT_INT, &verbose},
    {"-C", OPT_TEXT, &ss_cue_file_name},
    {"-n", OPT_TEXT, &ss_loudness},
    {"-T", OPT_FLAG, &trace},
    {"-M", OPT_FLAG, &flag_midi},
    {"-I", OPT_FLAG, &flag_interactive},
    {"--presets", OPT_FLAG, &flag_presets},
    {"--no-commands", OPT_FLAG, &refuse_commands},
    {"-h", OPT_HELP, nullptr},
    {"--help", OPT_HELP, nullptr},
    {"--version", OPT_VERSION, nullptr},
};

static const option_def *find_option(const char *arg)
{
    for (const option_def &d : options)
        if (strcmp(arg, d.name) == 0)
            return &d;
    return nullptr;
}

/* Values that the synthesizer cannot work with are refused at once, with
   the option named, rather than failing later in the render. */
static int check_value(const char *name, const char *value)
{
    if (strcmp(name, "-r") == 0 && (ss_frequency <= 0 || ss_frequency > MAX_RATE))
        return option_error(name, value, "the sampling rate must be 1 to 768000");
    if (strcmp(name, "-c") == 0 && ss_nchannels != -1 && (ss_nchannels < 1 || ss_nchannels > KVOR_MAX_CHANNELS))
        return option_error(name, value, "the channel count must be 1 to 16, or -1");
    if (strcmp(name, "-b") == 0 && ss_page_size == 0)
        return option_error(name, value, "the page size must not be 0");
    if (strcmp(name, "-n") == 0 && !ss_output_loudness_valid(ss_loudness))
        return option_error(name, value, "give 'peak' or a negative loudness in LUFS");
    if (strcmp(name, "-v") == 0 && !std::isfinite(ss_master_volume))
        return option_error(name, value, "the master volume must be a finite number");
    if (strcmp(name, "-i") == 0 && (ss_interpolation < 0 || ss_interpolation > MAX_INTERPOLATION))
        return option_error(name, value, "the interpolation must be 0 to 3");
    return 0;
}

/* An option named in a message, with every control character shown as
   '?' so that an argument cannot drive the terminal. */
static void print_argument(const char *arg)
{
    for (const unsigned char *p = (const unsigned char *)arg; *p; p++)
        putchar(*p < 0x20 || *p == 0x7f ? '?' : *p);
}

static int unknown_option(const char *arg)
{
    printf("kvor: unknown option '");
    print_argument(arg);
    printf("'\n");
    return main_usage();
}

/* Descriptors 0 to 2 that the caller left closed are opened on /dev/null:
   otherwise the first file kvor opens (the output) would become standard
   output, and the progress line would be written into the audio. Returns
   0, or -1 when /dev/null cannot be opened. */
static int open_standard_descriptors(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd < 0)
            return -1;
        if (null_fd != fd) {
            /* a lower descriptor was free after all: move it into place */
            int moved = dup2(null_fd, fd);
            close(null_fd);
            if (moved != fd)
                return -1;
        }
    }
    return 0;
}

/* The files this run writes: the audio file (the driver's default file
   when -o is absent and a file driver may be used), the CUE sheet and the
   MIDI file; a sound card or a MIDI device writes no file. */
static void record_outputs(void)
{
    if (flag_interactive || flag_presets || trace)
        return;
    if (flag_midi) {
        if (midi_file_name(devfile))
            guard_add_output("MIDI file", devfile);
        return;
    }
    if (strcmp(driver, "alsa") != 0)
        guard_add_output("output", devfile != nullptr ? devfile : "output.wav");
    guard_add_output("CUE sheet", ss_cue_file_name);
}

/* Every container of the standard library that cannot grow ends the run
   through the one out-of-memory policy instead of an uncaught exception. */
static void main_new_failed(void)
{
    kvor_nomem("allocation");
}

/* KVOR_THREADS, when set, is the number of threads the render uses (1 to
   KVOR_MAX_THREADS); otherwise it uses as many as the machine has
   processors, KVOR_AUTO_THREADS at most. The output is the same either
   way. Another value is ignored with a warning. */
static void threads_from_environment(void)
{
    const char *v = getenv("KVOR_THREADS");
    if (v == nullptr || v[0] == '\0')
        return;
    char *end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || n < 1 || n > KVOR_MAX_THREADS) {
        fprintf(stderr, "kvor: KVOR_THREADS must be a number from 1 to %d; ignored\n", KVOR_MAX_THREADS);
        return;
    }
    ss_threads = (int)n;
}

int kvor_main(int argc, char *argv[])
{
    std::set_new_handler(main_new_failed);
    flag_midi = 0;
    flag_interactive = 0;
    flag_presets = 0;
    option_paths.clear();
    guard_reset();
    threads_from_environment();

    if (open_standard_descriptors() != 0)
        return KVOR_EXIT_USAGE;

    libpath_add(DEFAULT_LIBRARY, 0);

    transconv_add(".flac", ".wav", "flac -d -s -o '%s' '%s'");
    transconv_add(".mp3", ".wav", "mpg321 -q -w '%s' '%s'");
    transconv_add(".*", ".wav", "ffmpeg '%s' -i '%s'");

    if (argc < 2)
        return main_usage();

    int last = argc - 1;
    int n = 1;

    /* The last argument is the script, except for the options that only
       ask for help or the version, which may stand alone. */
    const option_def *final_opt = find_option(argv[last]);
    if (final_opt != nullptr && (final_opt->kind == OPT_HELP || final_opt->kind == OPT_VERSION))
        last = argc;

    while (n < last) {
        const option_def *o = find_option(argv[n]);

        if (o == nullptr)
            return unknown_option(argv[n]);

        if (o->kind == OPT_HELP) {
            print_usage();
            return KVOR_EXIT_OK;
        }
        if (o->kind == OPT_VERSION) {
            printf("kvor %s\n", KVOR_VERSION);
            return KVOR_EXIT_OK;
        }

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
            *(int *)o->setting = sat_parse_int(value);
            break;
        case OPT_DOUBLE:
            *(double *)o->setting = option_double(value);
            break;
        case OPT_LIBPATH:
            libpath_add(value, 0);
            option_paths.push_back(value);
            break;
        case OPT_FLAG:
        case OPT_HELP:
        case OPT_VERSION:
            break;
        }

        if (o->setting == &ss_page_size && ss_page_size < 0)
            ss_page_size = INT_MAX;

        int r = check_value(o->name, value);
        if (r != 0)
            return r;

        n += 2;
    }

    /* a help or version option taken as the value of the option before it */
    if (last == argc)
        return main_usage();

    const char *script = argv[last];

    if (script[0] == '-')
        return main_usage();

    if (flag_presets)
        return main_presets(script);

    record_outputs();
    int clash = guard_check_outputs();
    if (clash == 0)
        clash = guard_check_input("script", script);
    if (clash != 0)
        return clash;

    if (flag_interactive)
        return main_interactive(script);
    if (flag_midi)
        return main_midi(script);

    if (ss_output_claim_stdout(driver, devfile) != 0)
        return KVOR_EXIT_WRITE;
    return main_ss(script);
}
