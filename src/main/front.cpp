/*
 * Kvorane - the command-line front end: registers the library path and the
 * converter rules, reads the options into the settings by their table, and
 * renders the one score named among them, or sends it to MIDI.
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base.h"
#include "compiler/compiler.h"
#include "engine/engine.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "main/main.h"
#include "midi/midi.h"
#include "output/output.h"
#include "render/render.h"
#include "song/song.h"
#include "tools/tools.h"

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
    fprintf(to, "Usage: kvor [options] {script.kvs} [options]\n");
    fprintf(to, "       kvor [options] {song.mid} [options]\n\n");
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
    fprintf(to, "                           or a target: streaming (-14), broadcast (-23),\n");
    fprintf(to, "                           podcast (-16); album:TARGET, one gain for the\n");
    fprintf(to, "                           whole file and each song's loudness told\n");
    fprintf(to, "-T                         Show tracing information.\n");
    fprintf(to, "-M                         Output song to MIDI device instead of softsynth.\n");
    fprintf(to, "                           -M -o NAME.mid (or .midi) writes a MIDI file.\n");
    fprintf(to, "-I                         Interactive mode: not available in this version.\n");
    fprintf(to, "--no-commands              Refuse '|' sample commands (untrusted scores).\n");
    fprintf(to, "--dry                      No reverb and no chorus, whatever the tracks send.\n");
    fprintf(to, "--presets                  With {bank.sf2} as the script: list its presets.\n");
    fprintf(to, "--import                   With {song.mid} as the script: write it as a score\n");
    fprintf(to, "                           to the file of -o, or to standard output; the\n");
    fprintf(to, "                           score names the bank of --bank (or the one found).\n");
    fprintf(to, "--from {point}, --to {point}\n");
    fprintf(to, "                           Render that passage alone, as it sounds in the\n");
    fprintf(to, "                           whole: seconds (75.5, 75s), minutes and seconds\n");
    fprintf(to, "                           (1:15.5), a bar or a bar and beat (17, 17:3).\n");
    fprintf(to, "--bars-of {track}          The track whose bar lines count the bars [0].\n");
    fprintf(to, "--stems {directory}        Also write each track and the mix there, before\n");
    fprintf(to, "                           the clipping (float WAV; 24-bit FLAC for .flac).\n");
    fprintf(to, "--mute {tracks}            Silence these tracks (0,3).\n");
    fprintf(to, "--solo {tracks}            Hear only these tracks (2,5).\n");
    fprintf(to, "--digest                   Print the SHA-256 of the sound (with -T: of the\n");
    fprintf(to, "                           event lists).\n");
    fprintf(to, "--expect {file}            Compare the sound with the digest record in the\n");
    fprintf(to, "                           file (status 8 when it differs); none: write it.\n");
    fprintf(to, "--loudness                 Print the loudness of the mix (and the stems).\n");
    fprintf(to, "--bank {bank.sf2}          The SoundFont bank (SF2 or SF3) a MIDI file plays\n");
    fprintf(to, "                           through [default: the first General MIDI bank in\n");
    fprintf(to, "                           the library path, /usr/share/sounds/sf2,\n");
    fprintf(to, "                           /usr/share/soundfonts, /usr/share/sounds/sf3]\n");
    fprintf(to, "--fluidsynth-clock         Time a MIDI file's events as FluidSynth's player\n");
    fprintf(to, "                           does: on its 64-frame blocks, 1.5 to 3 ms late\n");
    fprintf(to, "                           [default: each at its exact time].\n");
    fprintf(to, "--check                    Compile only; every message as FILE:LINE:COLUMN.\n");
    fprintf(to, "--roll {file.svg|file.png} Draw the piano roll of the song instead of playing.\n");
    fprintf(to, "--watch                    Render again at each save of the script or of a\n");
    fprintf(to, "                           file it uses, until Ctrl-C.\n");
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
    int check = 0;       /* --check */
    int watch = 0;       /* --watch */
    std::string roll;    /* --roll: the picture's file */
    int import = 0;      /* --import */
    std::vector<std::string> option_paths;
    std::string midi_bank; /* the bank a MIDI file plays through, for as long as the render runs */
};
static main_state front;

/* The samples of the song are checked against the outputs before the
   output is opened, since opening it would destroy a sample it names. A
   sample is looked for where its loader will look first: as given, then in
   the script's directory, the -L directories (the last given first) and
   ~/kvorlib; the first file found is the one checked. A sample found only
   through the directory of another sample is still caught when its loader
   opens it. Returns 0 or KVOR_EXIT_USAGE after the message. */
static std::vector<std::string> sample_dirs(const char *script)
{
    std::vector<std::string> dirs;
    const char *slash = strrchr(script, '/');
    dirs.push_back(slash != nullptr ? std::string(script, slash - script) : ".");
    for (auto p = front.option_paths.rbegin(); p != front.option_paths.rend(); ++p)
        dirs.push_back(*p);
    if (const char *home = getenv("HOME"))
        dirs.push_back(std::string(home) + "/kvorlib");
    return dirs;
}

/* The file a sample event of the song names, where its loader finds it
   first; "" for a sample command or a name found nowhere. */
static std::string sample_file(const song_ev *e, const std::vector<std::string> &dirs)
{
    bool sample = e->type == SONG_EV_SS_WAV || e->type == SONG_EV_SS_PAT || e->type == SONG_EV_SS_SF2;
    if (!sample || e->name == nullptr || e->name[0] == '|' || e->name[0] == '\0')
        return "";
    std::vector<std::string> places = {e->name};
    for (size_t d = 0; e->name[0] != '/' && d < dirs.size(); d++)
        places.push_back(dirs[d] + "/" + e->name);
    for (const std::string &p : places)
        if (access(p.c_str(), F_OK) == 0)
            return p;
    return "";
}

static int check_samples(const char *script)
{
    const std::vector<std::string> dirs = sample_dirs(script);
    for (int i = 0; i < n_song_ev; i++) {
        std::string p = sample_file(&song[i], dirs);
        if (p.empty())
            continue;
        int r = guard_check_input("sample", p.c_str());
        if (r != 0)
            return r;
    }
    return 0;
}

/* --digest and --expect after a render: the digest line on standard
   output, and the record compared. Returns the render's status r, or that
   of the comparison. */
static int digest_report(int r)
{
    if (r != KVOR_EXIT_OK || settings.trace)
        return r;
    if (settings.digest) {
        char hex[65];
        int64_t frames = 0;
        ss_output_digest(hex, &frames);
        printf("sound sha256 %s %d Hz %d channels %lld frames\n", hex, settings.ss_frequency, settings.ss_nchannels,
               (long long)frames);
    }
    if (settings.expect_file != nullptr)
        return ss_output_expect(settings.expect_file);
    return r;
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

/* ------------------------------------------------------------------ */
/* MIDI files                                                          */

/* The names a General MIDI bank goes by, looked for first in each place
   of the search; then any other bank in a system directory, by name. */
static const char *const gm_bank_names[] = {"default-GM.sf2", "default-GM.sf3", "FluidR3_GM.sf2",
                                            "MuseScore_General.sf3", "FluidR3Mono_GM.sf3", "TimGM6mb.sf2"};
static const char *const gm_bank_dirs[] = {"/usr/share/sounds/sf2", "/usr/share/soundfonts", "/usr/share/sounds/sf3"};

static bool is_bank_file_name(const std::string &name)
{
    size_t dot = name.rfind('.');
    return dot != std::string::npos && (strcasecmp(name.c_str() + dot, ".sf2") == 0 ||
                                        strcasecmp(name.c_str() + dot, ".sf3") == 0);
}

/* Whether the bank at path reads as a General MIDI bank: it has the
   first program of bank 0 and a kit on bank 128. */
static bool is_gm_bank(const char *path)
{
    std::vector<std::string> ins;
    std::vector<ss_sf2_preset_info> presets;
    if (ss_sf2_contents(path, &ins, &presets) < 0)
        return false;
    bool piano = false, kit = false;
    for (const ss_sf2_preset_info &p : presets) {
        piano = piano || (p.bank == 0 && p.program == 0);
        kit = kit || p.bank == 128;
    }
    return piano && kit;
}

/* The first General MIDI bank of the search: the names above through the
   library path, then in /usr/share/sounds/sf2, /usr/share/soundfonts and
   /usr/share/sounds/sf3 those names and every other .sf2 or .sf3 file
   there in the order of their names. Empty when none is found. */
static std::string find_gm_bank(void)
{
    for (const char *name : gm_bank_names) {
        /* the located name lives until the next lookup: kept before the bank is read */
        const char *at = libpath_locate(name);
        std::string path = at != nullptr ? at : "";
        if (!path.empty() && is_gm_bank(path.c_str()))
            return path;
    }
    for (const char *dir : gm_bank_dirs) {
        std::vector<std::string> names(std::begin(gm_bank_names), std::end(gm_bank_names));
        std::vector<std::string> others;
        if (DIR *d = opendir(dir)) {
            while (struct dirent *de = readdir(d))
                if (is_bank_file_name(de->d_name))
                    others.push_back(de->d_name);
            closedir(d);
        }
        std::sort(others.begin(), others.end());
        names.insert(names.end(), others.begin(), others.end());
        for (const std::string &n : names) {
            std::string path = std::string(dir) + "/" + n;
            if (access(path.c_str(), R_OK) == 0 && is_gm_bank(path.c_str()))
                return path;
        }
    }
    return "";
}

/* The bank a MIDI file plays through (or an imported score names):
   --bank, or the first General MIDI bank found, and the presets it holds.
   what tells the use in the message ("playing", "importing"). Returns 0,
   or KVOR_EXIT_LOAD after the message. */
static int midi_bank_for(const char *file, const char *what, smf_bank_info *info)
{
    if (settings.bank != nullptr)
        front.midi_bank = settings.bank;
    else {
        front.midi_bank = find_gm_bank();
        if (front.midi_bank.empty()) {
            fprintf(stderr, "kvor: no General MIDI bank found for '%s' in the library path, "
                            "/usr/share/sounds/sf2, /usr/share/soundfonts or /usr/share/sounds/sf3; "
                            "give one with --bank FILE\n",
                    shown_argument(file).c_str());
            return KVOR_EXIT_LOAD;
        }
        fprintf(stderr, "kvor: %s '%s' through the bank %s\n", what, shown_argument(file).c_str(),
                shown_argument(front.midi_bank.c_str()).c_str());
    }
    std::vector<std::string> ins;
    std::vector<ss_sf2_preset_info> presets;
    if (ss_sf2_contents(front.midi_bank.c_str(), &ins, &presets) < 0) {
        fprintf(stderr, "kvor: '%s' cannot be read as a SoundFont bank\n", shown_argument(front.midi_bank.c_str()).c_str());
        return KVOR_EXIT_LOAD;
    }
    for (const ss_sf2_preset_info &p : presets)
        info->presets.push_back(p.bank * 128 + p.program);
    std::sort(info->presets.begin(), info->presets.end());
    return 0;
}

/* The song events rendered to the output of the settings, with the
   digest and, verbose, the clipping reported. Returns the exit status. */
static int render_song_events(void)
{
    int r = ss_song_render(settings.skip_secs, settings.driver, settings.devfile);
    r = digest_report(r);

    /* An interrupted render has closed its output; it ends quietly. */
    if (r == SS_RENDER_INTERRUPTED)
        return KVOR_EXIT_OK;

    /* a song whose samples did not load was not rendered: nothing to report */
    if (settings.verbose > 0 && r != KVOR_EXIT_LOAD)
        printf("clipped: %lld optimal volume: %f\n", (long long)ss_output_clipped, ss_optimal_volume);

    return r;
}

/* The MIDI file parsed into *f and the bank it goes through chosen, with
   its presets in *info; 0, or the exit status after the message. */
static int midi_read_with_bank(const char *file, const char *doing, smf_file *f, smf_bank_info *info)
{
    int r = smf_read_file(file, f);
    return r != 0 ? r : midi_bank_for(file, doing, info);
}

/* A MIDI file played through a SoundFont bank: read, turned into song
   events and rendered as a score's would be. A damaged file gives
   KVOR_EXIT_COMPILE, a bank that cannot be found or read KVOR_EXIT_LOAD. */
static int main_smf(const char *file)
{
    smf_file f;
    smf_bank_info info;
    int r = midi_read_with_bank(file, "playing", &f, &info);
    if (r != 0)
        return r;
    const char *located = libpath_locate(front.midi_bank.c_str());
    std::string checked = located != nullptr ? located : front.midi_bank;
    int clash = guard_check_input("bank", checked.c_str());
    if (clash != 0)
        return clash;

    smf_song_events(&f, front.midi_bank.c_str(), &info);
    return render_song_events();
}

int main_ss(const char *script)
{
    /* a MIDI file by its header, whatever its name */
    if (smf_is_midi_file(script))
        return main_smf(script);
    if (is_sf2_name(script)) {
        if (compile_bank_listing(script) != 0)
            return KVOR_EXIT_SF2;
    }
    else if (compile_kvs(script) != 0)
        return KVOR_EXIT_COMPILE;

    int clash = check_samples(script);
    if (clash != 0)
        return clash;

    return render_song_events();
}

/* -T with --digest: the event lists printed as ever, then the SHA-256 of
   the text printed (the lists exactly as shown). */
static int main_traced_digest(const char *script)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *held = open_memstream(&text, &size);
    if (held == nullptr)
        kvor_nomem("event lists");
    fflush(stdout);
    FILE *shown = stdout;
    stdout = held;
    int r = main_ss(script);
    fflush(held);
    stdout = shown;
    fwrite(text, 1, size, stdout);
    fclose(held);
    if (r == KVOR_EXIT_OK) {
        ss_sha256 h;
        ss_sha256_init(&h);
        ss_sha256_add(&h, text, size);
        char hex[65];
        ss_sha256_hex(&h, hex);
        printf("events sha256 %s\n", hex);
    }
    free(text);
    return r;
}

/* --import song.mid: the file written as a score, to the file of -o or
   to standard output. The score is made whole before a byte is written;
   a file that cannot be written whole is removed. */
static int main_import(const char *file)
{
    if (!smf_is_midi_file(file)) {
        fprintf(stderr, "kvor: '%s' is no MIDI file (it does not begin with MThd); --import reads MIDI files\n",
                shown_argument(file).c_str());
        return KVOR_EXIT_USAGE;
    }
    smf_file f;
    smf_bank_info info;
    int r = midi_read_with_bank(file, "importing", &f, &info);
    if (r != 0)
        return r;
    std::string score, error;
    if (smf_import(&f, front.midi_bank.c_str(), &info, &score, &error) < 0) {
        fprintf(stderr, "kvor: '%s' cannot be imported: %s\n", shown_argument(file).c_str(), error.c_str());
        return KVOR_EXIT_USAGE;
    }
    const char *out = settings.devfile;
    bool to_stdout = out == nullptr || strcmp(out, "-") == 0;
    FILE *fp = to_stdout ? stdout : fopen(out, "wb");
    if (fp == nullptr) {
        fprintf(stderr, "kvor: cannot create '%s': %s\n", shown_argument(out).c_str(), strerror(errno));
        return KVOR_EXIT_DRIVER;
    }
    bool ok = fwrite(score.data(), 1, score.size(), fp) == score.size();
    ok = fflush(fp) == 0 && ok;
    if (!to_stdout) {
        ok = fclose(fp) == 0 && ok;
        if (!ok)
            remove(out);
    }
    if (!ok) {
        fprintf(stderr, "kvor: cannot write the score to '%s'\n", to_stdout ? "standard output" : shown_argument(out).c_str());
        return KVOR_EXIT_WRITE;
    }
    return KVOR_EXIT_OK;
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

static int option_error(const char *option, const char *value, const char *what)
{
    fprintf(stderr, "kvor: invalid value '%s' for option %s: %s\n", shown_argument(value).c_str(), option, what);
    return KVOR_EXIT_USAGE;
}

/* The options of working on a piece, read: a point for --from and --to,
   a list of tracks for --mute and --solo. Returns 0, or KVOR_EXIT_USAGE
   after the message. */
static int check_piece_options(void)
{
    static const char *const point_text = "give seconds (75.5, 75s), minutes and seconds (1:15.5) or a bar (17, 17:3)";
    if (settings.from_point != nullptr && !ss_song_point_valid(settings.from_point))
        return option_error("--from", settings.from_point, point_text);
    if (settings.to_point != nullptr && !ss_song_point_valid(settings.to_point))
        return option_error("--to", settings.to_point, point_text);
    if (settings.mute_list != nullptr && !ss_song_track_list_valid(settings.mute_list))
        return option_error("--mute", settings.mute_list, "give track numbers parted by commas (0,3)");
    if (settings.solo_list != nullptr && !ss_song_track_list_valid(settings.solo_list))
        return option_error("--solo", settings.solo_list, "give track numbers parted by commas (2,5)");
    if (settings.stems_dir != nullptr && settings.stems_dir[0] == '\0')
        return option_error("--stems", settings.stems_dir, "give a directory");
    return 0;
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
                OWN_VERSION,
                OWN_ROLL };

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
    {"--import", OWN_MODE, &main_state::import},
    {"-h", OWN_HELP},
    {"--help", OWN_HELP},
    {"--version", OWN_VERSION},
    /* the tools for working on a piece */
    {"--check", OWN_MODE, &main_state::check},
    {"--watch", OWN_MODE, &main_state::watch},
    {"--roll", OWN_ROLL},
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
            add(o.name, o.kind == OWN_LIBPATH || o.kind == OWN_ROLL, nullptr, &o);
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
            v.push_back({d.name + 2, d.takes_value ? required_argument : no_argument, nullptr, d.code});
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

/* --roll: the file the piano roll goes to. */
static int take_roll(const char *value)
{
    if (value[0] == '\0')
        return option_error("--roll", value, "give a file name ending in .svg or .png");
    front.roll = value;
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
    if (front.interactive || front.presets || front.check || settings.trace)
        return;
    if (!front.roll.empty()) {
        guard_add_output("piano roll", front.roll.c_str());
        return;
    }
    if (front.import) {
        if (settings.devfile != nullptr && strcmp(settings.devfile, "-") != 0)
            guard_add_output("score", settings.devfile);
        return;
    }
    if (front.midi) {
        if (midi_file_name(settings.devfile))
            guard_add_output("MIDI file", settings.devfile);
        return;
    }
    if (strcmp(settings.driver, "alsa") != 0)
        guard_add_output("output", settings.devfile != nullptr ? settings.devfile : "output.wav");
    guard_add_output("CUE sheet", settings.ss_cue_file_name);
}

/* The rules that turn sample files of other formats into WAV. */
static void add_converters(void)
{
    transconv_add(".flac", ".wav", "flac -d -s -o '%s' '%s'");
    transconv_add(".mp3", ".wav", "mpg321 -q -w '%s' '%s'");
    transconv_add(".*", ".wav", "ffmpeg '%s' -i '%s'");
}

/* ---- Tools for working on a piece: --check, --roll, --watch ------------ */

/* --check: the script compiled and nothing more; every message on one
   line for an editor's error list. */
static int main_check(const char *script)
{
    /* a MIDI file is checked by reading it: its damage, if any, named by
       the byte */
    if (smf_is_midi_file(script)) {
        smf_file f;
        return smf_read_file(script, &f);
    }
    compiler_one_line_messages(1);
    return compile_kvs(script) != 0 ? KVOR_EXIT_COMPILE : KVOR_EXIT_OK;
}

/* --roll: the piano roll of the compiled song, and no sound; of a MIDI
   file, the song its events play as. */
static int main_roll(const char *script)
{
    if (smf_is_midi_file(script)) {
        smf_file f;
        smf_bank_info info;
        int r = midi_read_with_bank(script, "drawing", &f, &info);
        if (r != 0)
            return r;
        smf_song_events(&f, front.midi_bank.c_str(), &info);
    }
    else if (compile_kvs(script) != 0)
        return KVOR_EXIT_COMPILE;
    return roll_write(front.roll.c_str());
}

/* Every module back to its state at the start of the program, the
   library path and the converters as the command line left them: the
   next compilation and render give the bytes a fresh process gives. The
   settings and the outputs recorded stay. */
static void fresh_run_state(void)
{
    compiler_reset();
    song_reset();
    ss_song_reset();
    ss_output_reset();
    ss_engine_reset();
    ss_input_reset();
    midi_reset();
    kvor_mem_reset();
    transconv_reset();
    add_converters();
    libpath_reset();
    libpath_add(DEFAULT_LIBRARY, 0);
    for (const std::string &p : front.option_paths)
        libpath_add(p.c_str(), 0);
}

/* The files the last compilation read and the samples its song loads,
   as paths to existing files. */
static void add_song_files(const char *script, std::vector<std::string> *files)
{
    auto add = [files](const std::string &p) {
        if (!p.empty() && std::find(files->begin(), files->end(), p) == files->end())
            files->push_back(p);
    };
    add(script);
    for (int i = 0; i < compiler_file_count(); i++) {
        const char *found = libpath_locate(compiler_file_name(i));
        if (found != nullptr)
            add(found);
    }
    const std::vector<std::string> dirs = sample_dirs(script);
    for (int i = 0; i < n_song_ev; i++)
        add(sample_file(&song[i], dirs));
}

/* What the run does once, in the mode the options ask for: the check,
   the MIDI file, the picture or the render (the hook where a passage's
   start is taken). Returns the status of the run. */
static int watch_pass(const char *script)
{
    if (front.check)
        return main_check(script);
    if (front.midi)
        return main_midi(script);
    if (!front.roll.empty())
        return main_roll(script);
    return main_ss(script);
}

/* --watch: renders, then waits for a save of the script or of any file
   it inserted or loaded and renders again, until Ctrl-C. A compilation
   that fails has printed its messages, and the last good output stays
   as it was. */
static int main_watch(const char *script)
{
    std::vector<std::string> good_files, files = {script};
    int status = KVOR_EXIT_OK;
    if (watch_files(files) != 0)
        return KVOR_EXIT_USAGE;
    for (int pass = 0;; pass++) {
        if (pass > 0)
            fresh_run_state();
        watch_catch_signals();
        /* a save while the song plays starts it again at once */
        watch_beside_start();
        status = watch_pass(script);
        watch_beside_stop();
        /* Ctrl-C during the render closed its output complete */
        bool interrupted = ss_output_interrupted != 0 && !watch_restart;
        watch_catch_signals();
        if (interrupted || watch_stopped)
            break;
        files = good_files;
        add_song_files(script, &files);
        if (status == KVOR_EXIT_OK)
            good_files = files;
        if (watch_files(files) != 0)
            return KVOR_EXIT_USAGE;
        if (watch_restart) {
            fprintf(stderr, "kvor: a file was saved during the render; rendering again\n");
            continue;
        }
        const char *said = status == KVOR_EXIT_OK ? "done"
                           : front.check          ? "not compiled"
                                                  : "the last good render stays";
        fprintf(stderr, "kvor: %s; watching %d file%s for a save (Ctrl-C ends)\n", said, (int)files.size(),
                files.size() == 1 ? "" : "s");
        int w = watch_wait();
        if (w < 0)
            return KVOR_EXIT_USAGE;
        if (w == 0)
            break;
    }
    watch_reset();
    return KVOR_EXIT_OK;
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
    add_converters();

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
        else if (o->own->kind == OWN_ROLL)
            r = take_roll(optarg);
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

    int unread = check_piece_options();
    if (unread != 0)
        return unread;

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
    if (front.import)
        return main_import(script);
    if (front.watch && !front.check && !front.midi && settings.devfile != nullptr &&
        strcmp(settings.devfile, "-") == 0) {
        fprintf(stderr, "kvor: --watch writes its output anew at each save: give it a file or play it\n");
        return KVOR_EXIT_USAGE;
    }
    if (front.watch)
        return main_watch(script);
    if (front.check)
        return main_check(script);
    if (front.midi) {
        if (smf_is_midi_file(script)) {
            fprintf(stderr, "kvor: '%s' is a MIDI file already; -M sends a score to MIDI\n",
                    shown_argument(script).c_str());
            return KVOR_EXIT_USAGE;
        }
        return main_midi(script);
    }
    if (!front.roll.empty())
        return main_roll(script);

    if (ss_output_claim_stdout(settings.driver, settings.devfile) != 0)
        return KVOR_EXIT_WRITE;
    if (settings.trace && settings.digest)
        return main_traced_digest(script);
    return main_ss(script);
}
