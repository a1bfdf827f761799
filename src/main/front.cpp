/*
 * Kvorane - the command-line front end: registers the library path and the
 * converter rules, reads the options into the settings by their table, and
 * renders the one score named among them, or sends it to MIDI.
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
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "compiler/compiler.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "main/main.h"
#include "midi/midi.h"
#include "output/output.h"
#include "render/render.h"
#include "song/song.h"

/* The version comes from the build (the project's version, set once). */
#ifndef KVOR_VERSION_TEXT
#error "KVOR_VERSION_TEXT must be defined by the build"
#endif
static constexpr char KVOR_VERSION[] = KVOR_VERSION_TEXT;
static constexpr char DEFAULT_LIBRARY[] = "~/kvorlib";

/* Prints the usage text with the current settings: on standard output
   when asked for (--help), on the error stream after a usage error. */
static void print_usage(FILE *to)
{
    fprintf(to, "Kvorane %s - Music Writing Software\n", KVOR_VERSION);
    fprintf(to, "Copyright (C) 2026 the Kvorane developers.\n");
    fprintf(to, "This is free software, released under the MIT licence (see LICENSE).\n\n");
    fprintf(to, "Usage: kvor [options] {script.kvs} [options]\n\n");
    fprintf(to, "Options:\n\n");
    fprintf(to, "-o {output file or device} Set output file [default: driver dependent].\n");
    fprintf(to, "                           Named .flac, .ogg, .opus or .mp3: that format;\n");
    fprintf(to, "                           '-': a WAV stream on standard output.\n");
    fprintf(to, "-d {driver}                Output driver [default: 'default'] (see below).\n");
    fprintf(to, "-L {path}                  Add path to script / data library search path.\n");
    fprintf(to, "-r {sampling rate}         Set sampling rate in Hz, or in kHz with a k\n");
    fprintf(to, "                           (44100, 44.1k, 48k) [default: %d]\n", settings.ss_frequency);
    fprintf(to, "-c {# of channels}         Force number of channels [default: use all]\n");
    fprintf(to, "-v {master volume}         Set master volume [default: %02.02f]\n", settings.ss_master_volume);
    fprintf(to, "-s {seconds to skip}       Seconds to skip from the start of the song.\n");
    fprintf(to, "                           [default: 0, start from the beginning]\n");
    fprintf(to, "-z {track number}          Play track number in a solo\n");
    fprintf(to, "-i {interpolation}         Set interpolation algorithm\n");
    fprintf(to, "                           (0, none; 1, linear; 2, cubic spline;\n");
    fprintf(to, "                           3, Lagrange; 4, 4-point cubic; 5, 7-point sinc)\n");
    if (settings.ss_interpolation < 0)
        fprintf(to, "                           [default: 4 for SoundFont voices, 3 for others]\n");
    else
        fprintf(to, "                           [default: %d]\n", settings.ss_interpolation);
    fprintf(to, "-b {size in frames}        Set maximum wave buffer size in frames, so\n");
    fprintf(to, "                           wave files bigger than this will be paged\n");
    fprintf(to, "                           (-1, load full wave in memory) [default: %d]\n", settings.ss_page_size);
    fprintf(to, "-D {number}                Verbosity level (0-3) [default: %d].\n", settings.verbose);
    fprintf(to, "-C {cue file name}         Generate .cue file.\n");
    fprintf(to, "-n {peak or LUFS}          Normalize: the loudest sample at full scale\n");
    fprintf(to, "                           ('peak'), or a loudness in LUFS (a negative\n");
    fprintf(to, "                           number, EBU R128; true peak at most -1 dBTP)\n");
    fprintf(to, "-T                         Show tracing information.\n");
    fprintf(to, "-M                         Output song to MIDI device instead of softsynth.\n");
    fprintf(to, "                           -M -o NAME.mid (or .midi) writes a MIDI file.\n");
    fprintf(to, "-I                         Interactive mode: not available in this version.\n");
    fprintf(to, "--no-commands              Refuse '|' sample commands (untrusted scores).\n");
    fprintf(to, "--presets                  With {bank.sf2} as the script: list its presets.\n");
    fprintf(to, "-h, --help                 Show this text.\n");
    fprintf(to, "--version                  Show the version.\n");
    fprintf(to, "\n");
    fprintf(to, "Internal sample size: %d bytes (floating point)\n", (int)sizeof(sample_t));
    fprintf(to, "Library path: ");
    libpath_print(to);
    fprintf(to, "\n");
    fprintf(to, "Configured drivers: %s\n", ss_outdev_names());
}

int main_usage(void)
{
    print_usage(stderr);
    return KVOR_EXIT_USAGE;
}

/* Playing the instrument named by the script from a MIDI keyboard is not
   built: the run says so and ends without playing anything. */
int main_interactive(const char *script_or_ins)
{
    (void)script_or_ins;
    fprintf(stderr, "kvor: interactive mode (-I) is not available in this version; nothing was played\n");
    return KVOR_EXIT_OK;
}

int main_midi(const char *script)
{
    if (compile_kvs(script) != 0)
        return KVOR_EXIT_COMPILE;

    /* A file named *.mid or *.midi gets the song as a Standard MIDI File;
       any other name is a device, opened and closed. */
    if (midi_file_name(settings.devfile))
        return midi_file_write(settings.devfile);

    if (midi_device_open(settings.devfile) < 0) {
        fprintf(stderr, "Error: can't open MIDI device\n");
        return KVOR_EXIT_DRIVER;
    }

    midi_song_play(settings.skip_secs);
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

/* The front end's own state: the run mode the options ask for and the
   directories given with -L (for finding the samples a song will read
   before its output is opened). Each run starts from a fresh record. */
struct main_state {
    int midi = 0;        /* -M */
    int interactive = 0; /* -I */
    int presets = 0;     /* --presets */
    std::vector<std::string> option_paths;
};
static main_state front;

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
    for (auto p = front.option_paths.rbegin(); p != front.option_paths.rend(); ++p)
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

    int r = ss_song_render(settings.skip_secs, settings.driver, settings.devfile);

    /* An interrupted render has closed its output; it ends quietly. */
    if (r == SS_RENDER_INTERRUPTED)
        return KVOR_EXIT_OK;

    /* a song whose samples did not load was not rendered: nothing to report */
    if (settings.verbose > 0 && r != KVOR_EXIT_LOAD)
        printf("clipped: %lld optimal volume: %f\n", (long long)ss_output_clipped, ss_optimal_volume);

    return r;
}

/* --presets BANK.sf2: the presets of a bank, by bank and program. */
static int main_presets(const char *bank)
{
    if (ss_sf2_list_presets(bank) < 0) {
        fprintf(stderr, "Can't read presets from sf2 '%s'\n", bank);
        return KVOR_EXIT_LOAD;
    }
    return KVOR_EXIT_OK;
}

/* An option value or argument named in a message, with every control
   character shown as '?' so that an argument cannot drive the terminal. */
static std::string shown_argument(const char *arg)
{
    std::string s;
    for (const unsigned char *p = (const unsigned char *)arg; *p; p++)
        s += *p < 0x20 || *p == 0x7f ? '?' : (char)*p;
    return s;
}

static int option_error(const char *option, const char *value, const char *what)
{
    fprintf(stderr, "kvor: invalid value '%s' for option %s: %s\n", shown_argument(value).c_str(), option, what);
    return KVOR_EXIT_USAGE;
}

/* A whole decimal number (an optional sign, blanks before it as strtoll
   takes them) and nothing after it. A number beyond int is held to the int
   range, where the range checks of its option refuse it. */
static bool option_int(const char *s, int *out)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (end == s || *end != '\0')
        return false;
    *out = sat_int(v);
    return true;
}

/* A floating-point number and nothing after it. */
static bool option_double(const char *s, double *out)
{
    char *end = nullptr;
    double v = strtod(s, &end);
    if (end == s || *end != '\0')
        return false;
    *out = v;
    return true;
}

/* A sampling rate as sox takes it: whole hertz ("44100"), or kilohertz
   with a k, decimals allowed ("44.1k", "48k", "22.05k"). The digits are
   read as decimal text, so 22.05k is 22050 Hz exactly; a rate must come
   to a whole number of hertz. A value held beyond max_rate stays above
   it, for the range check. Returns false for any other text. */
static bool option_rate(const char *s, int max_rate, int *out)
{
    const char *p = s;
    int64_t whole = 0;
    if (*p < '0' || *p > '9')
        return false;
    for (; *p >= '0' && *p <= '9'; p++)
        whole = whole > max_rate ? whole : whole * 10 + (*p - '0');
    std::string fraction;
    if (*p == '.') {
        for (p++; *p >= '0' && *p <= '9'; p++)
            fraction += *p;
    }
    bool kilo = *p == 'k' || *p == 'K';
    if (kilo)
        p++;
    if (*p != '\0')
        return false;
    /* the digits beyond the hertz must all be 0 */
    size_t places = kilo ? 3 : 0;
    for (size_t i = places; i < fraction.size(); i++)
        if (fraction[i] != '0')
            return false;
    int64_t hz = whole;
    for (size_t i = 0; i < places; i++)
        hz = hz * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    *out = (int)(hz > (int64_t)max_rate ? (int64_t)max_rate + 1 : hz);
    return true;
}

/* The front end's own options, beside those of the settings (the table of
   settings): the library path, the run modes, help and the version. */
enum own_kind { OWN_LIBPATH,
                OWN_MODE,
                OWN_HELP,
                OWN_VERSION };

struct own_option {
    const char *name;
    own_kind kind;
    int main_state::*mode = nullptr; /* OWN_MODE: the flag it sets */
};

static const own_option own_options[] = {
    {"-L", OWN_LIBPATH},
    {"-M", OWN_MODE, &main_state::midi},
    {"-I", OWN_MODE, &main_state::interactive},
    {"--presets", OWN_MODE, &main_state::presets},
    {"-h", OWN_HELP},
    {"--help", OWN_HELP},
    {"--version", OWN_VERSION},
};

/* An option of the command line, a setting's or one of the front end's
   own, with the code getopt gives it: the letter of a short option, 256
   and up for a long one. */
struct option_def {
    const char *name;
    int code;
    bool takes_value;
    const setting_row *setting; /* null: an option of the front end's own */
    const own_option *own;
};

/* Every option: the settings' in the order of their table, then the
   front end's own. */
static const std::vector<option_def> &all_options(void)
{
    static const std::vector<option_def> options = [] {
        std::vector<option_def> v;
        auto add = [&v](const char *name, bool takes_value, const setting_row *setting, const own_option *own) {
            int code = name[1] == '-' ? 256 + (int)v.size() : name[1];
            v.push_back({name, code, takes_value, setting, own});
        };
        for (int k = 0; k < settings_table_size; k++)
            if (settings_table[k].option != nullptr)
                add(settings_table[k].option, settings_table[k].type != SETTING_FLAG, &settings_table[k], nullptr);
        for (const own_option &o : own_options)
            add(o.name, o.kind == OWN_LIBPATH, nullptr, &o);
        return v;
    }();
    return options;
}

static const option_def *find_option(int code)
{
    for (const option_def &d : all_options())
        if (d.code == code)
            return &d;
    return nullptr;
}

/* The short options for getopt: "-" first, so that every script name
   comes back in its place among the options (whatever POSIXLY_CORRECT
   says), ":" for a missing value told apart from an unknown option; and
   the long options. */
static std::string short_options(void)
{
    std::string s = "-:";
    for (const option_def &d : all_options())
        if (d.code < 256) {
            s += (char)d.code;
            if (d.takes_value)
                s += ':';
        }
    return s;
}

static std::vector<struct option> long_options(void)
{
    std::vector<struct option> v;
    for (const option_def &d : all_options())
        if (d.code >= 256)
            v.push_back({d.name + 2, no_argument, nullptr, d.code});
    v.push_back({nullptr, 0, nullptr, 0});
    return v;
}

/* Whether v is a value the row's whole-number setting takes: within its
   bounds, or its default where that may be given. */
static bool whole_taken(const setting_row *row, int v)
{
    return (v >= row->min && v <= row->max) || (row->default_given && v == (int)row->value);
}

/* Reads value as the setting of row and stores it. Values that the
   synthesizer cannot work with are refused at once, with the option
   named, rather than failing later in the render. Returns 0, or
   KVOR_EXIT_USAGE after the message, the setting left as it was. */
static int take_setting(const setting_row *row, const char *value)
{
    const char *name = row->option;
    int whole = 0;
    double number = 0.0;

    switch (row->type) {
    case SETTING_WHOLE:
        if (!option_int(value, &whole))
            return option_error(name, value, "give a whole number");
        break;
    case SETTING_RATE:
        if (!option_rate(value, row->max, &whole))
            return option_error(name, value, "give the rate in Hz or in kHz with a k (44100, 44.1k, 48k)");
        break;
    case SETTING_NUMBER:
        if (!option_double(value, &number))
            return option_error(name, value, "give a number");
        if (!std::isfinite(number))
            return option_error(name, value, row->message);
        settings.*row->number = number;
        return 0;
    case SETTING_LOUDNESS:
        if (!ss_output_loudness_valid(value))
            return option_error(name, value, row->message);
        settings.*row->text = value;
        return 0;
    case SETTING_TEXT:
        settings.*row->text = value;
        return 0;
    case SETTING_FLAG:
        settings.*row->whole = 1;
        return 0;
    }

    if (whole < 0 && row->negative_is_max)
        whole = row->max;
    if (!whole_taken(row, whole))
        return option_error(name, value, row->message);
    settings.*row->whole = whole;
    return 0;
}

/* -L: a directory added to the library path. Returns 0, or
   KVOR_EXIT_USAGE after the message. */
static int take_library(const char *value)
{
    if (value[0] == '\0')
        return option_error("-L", value, "give a directory");
    /* a plain directory name is one in the current directory */
    front.option_paths.push_back(strchr(value, '/') != nullptr || value[0] == '~' ? std::string(value)
                                                                                  : "./" + std::string(value));
    libpath_add(front.option_paths.back().c_str(), 0);
    return 0;
}

/* The settings that come from the environment, whole numbers all.
   KVOR_THREADS, when set, is the number of threads the render uses (1 to
   KVOR_MAX_THREADS); otherwise it uses as many as the machine has
   processors, KVOR_AUTO_THREADS at most. The output is the same either
   way. KVOR_PORTABLE=1 has the voice kernels take their portable path on
   any processor (the same output again). A value the setting does not
   take is ignored with a warning. */
static void environment_settings(void)
{
    for (int k = 0; k < settings_table_size; k++) {
        const setting_row *row = &settings_table[k];
        const char *v = row->environment != nullptr ? getenv(row->environment) : nullptr;
        if (v == nullptr || v[0] == '\0')
            continue;
        int n = 0;
        if (!option_int(v, &n) || !whole_taken(row, n)) {
            fprintf(stderr, "kvor: %s %s; ignored\n", row->environment, row->message);
            continue;
        }
        settings.*row->whole = n;
    }
}

/* A library directory that is not there is worth a word: a sample or an
   inserted file looked for in it will not be found. */
static void warn_missing_libraries(void)
{
    if (settings.verbose <= 0)
        return;
    for (const std::string &p : front.option_paths) {
        std::string path = p;
        if (path[0] == '~') {
            const char *home = getenv("HOME");
            if (home == nullptr)
                continue;
            path = std::string(home) + "/" + path.substr(1);
        }
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            fprintf(stderr, "kvor: warning: the library directory '%s' (-L) does not exist\n",
                    shown_argument(p.c_str()).c_str());
        else if (!S_ISDIR(st.st_mode))
            fprintf(stderr, "kvor: warning: the library directory '%s' (-L) is not a directory\n",
                    shown_argument(p.c_str()).c_str());
    }
}

/* A usage error: its message, then the usage text. */
static int usage_error(const char *what, const char *arg)
{
    fprintf(stderr, "kvor: %s", what);
    if (arg != nullptr)
        fprintf(stderr, " '%s'", shown_argument(arg).c_str());
    fprintf(stderr, "\n");
    return main_usage();
}

/* The option getopt refused: one it does not know, one that lacks its
   value, or a long one given a value it does not take. */
static int refused_option(int c, char *const argv[])
{
    const char *arg = optind > 0 ? argv[optind - 1] : "";
    const option_def *o = find_option(optopt);
    if (c == ':') {
        std::string name = o != nullptr ? o->name : std::string("-") + (char)optopt;
        fprintf(stderr, "kvor: option %s needs a value\n", name.c_str());
        return main_usage();
    }
    if (optopt == 0)
        return usage_error("unknown option", arg);
    if (o != nullptr && o->code >= 256) {
        fprintf(stderr, "kvor: option %s takes no value\n", o->name);
        return main_usage();
    }
    char shown[3] = {'-', (char)optopt, '\0'};
    return usage_error("unknown option", shown);
}

/* Descriptors 0 to 2 that the caller left closed are opened on /dev/null:
   otherwise the first file kvor opens (the output) would become standard
   output or error, and the report or a message would be written into the
   audio. Returns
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
    if (front.interactive || front.presets || settings.trace)
        return;
    if (front.midi) {
        if (midi_file_name(settings.devfile))
            guard_add_output("MIDI file", settings.devfile);
        return;
    }
    if (strcmp(settings.driver, "alsa") != 0)
        guard_add_output("output", settings.devfile != nullptr ? settings.devfile : "output.wav");
    guard_add_output("CUE sheet", settings.ss_cue_file_name);
}

/* Every container of the standard library that cannot grow ends the run
   through the one out-of-memory policy instead of an uncaught exception. */
static void main_new_failed(void)
{
    kvor_nomem("allocation");
}

int kvor_main(int argc, char *argv[])
{
    std::set_new_handler(main_new_failed);
    front = main_state();
    guard_reset();
    environment_settings();

    if (open_standard_descriptors() != 0)
        return KVOR_EXIT_USAGE;

    libpath_add(DEFAULT_LIBRARY, 0);

    transconv_add(".flac", ".wav", "flac -d -s -o '%s' '%s'");
    transconv_add(".mp3", ".wav", "mpg321 -q -w '%s' '%s'");
    transconv_add(".*", ".wav", "ffmpeg '%s' -i '%s'");

    if (argc < 2)
        return main_usage();

    /* The options as getopt takes them: anywhere among the arguments,
       values attached (-r44100) or following, short flags together (-TD0),
       long options by a prefix that names one, "--" ending the options.
       Every argument that is no option is a script name; exactly one is
       wanted. Help and the version end the run at once, the settings
       before them showing in the text. */
    const std::string shorts = short_options();
    const std::vector<struct option> longs = long_options();
    std::vector<const char *> scripts;
    optind = 0; /* a new scan from the start, as each run parses afresh */
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (c == -1)
            break;
        if (c == 1) {
            scripts.push_back(optarg);
            continue;
        }
        if (c == '?' || c == ':')
            return refused_option(c, argv);

        const option_def *o = find_option(c);
        if (o == nullptr)
            return usage_error("unknown option", argv[optind - 1]);
        int r = 0;
        if (o->setting != nullptr)
            r = take_setting(o->setting, optarg);
        else if (o->own->kind == OWN_HELP) {
            print_usage(stdout);
            return KVOR_EXIT_OK;
        }
        else if (o->own->kind == OWN_VERSION) {
            printf("kvor %s\n", KVOR_VERSION);
            return KVOR_EXIT_OK;
        }
        else if (o->own->kind == OWN_MODE)
            front.*o->own->mode = 1;
        else
            r = take_library(optarg);
        if (r != 0)
            return r;
    }
    /* after "--": script names, even one beginning with '-' */
    for (int n = optind; n < argc; n++)
        scripts.push_back(argv[n]);

    if (scripts.empty())
        return usage_error("no script given", nullptr);
    if (scripts.size() > 1) {
        fprintf(stderr, "kvor: one script at a time: '%s' and '%s' were given\n",
                shown_argument(scripts[0]).c_str(), shown_argument(scripts[1]).c_str());
        return main_usage();
    }
    const char *script = scripts[0];

    warn_missing_libraries();

    if (front.presets)
        return main_presets(script);

    record_outputs();
    int clash = guard_check_outputs();
    if (clash == 0)
        clash = guard_check_input("script", script);
    if (clash != 0)
        return clash;

    if (front.interactive)
        return main_interactive(script);
    if (front.midi)
        return main_midi(script);

    if (ss_output_claim_stdout(settings.driver, settings.devfile) != 0)
        return KVOR_EXIT_WRITE;
    return main_ss(script);
}
