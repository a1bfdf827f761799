/*
 * Kvorane - the settings of a run: the output rate, channels and
 * interpolation, the tuning, the page size, the master volume, the CUE
 * sheet, and the front end's verbosity, trace, solo, output and skip;
 * and the one progress line that the render keeps on a terminal.
 */
#include <atomic>
#include <cstdio>

#include "base/base.h"

/* Every default, written once: the settings start from them and
   settings_reset goes back to them. */
static constexpr int DEFAULT_FREQUENCY = 44100;
static constexpr int DEFAULT_INTERPOLATION = 3;
static constexpr int DEFAULT_NCHANNELS = -1;
static constexpr double DEFAULT_MIDDLE_A_FREQ = 440.0;
static constexpr int DEFAULT_PAGE_SIZE = 441000;
static constexpr sample_t DEFAULT_MASTER_VOLUME = 0.5;
static constexpr int DEFAULT_VERBOSE = 1;
static constexpr char DEFAULT_DRIVER[] = "default";
static constexpr int DEFAULT_THREADS = 0;

int ss_frequency = DEFAULT_FREQUENCY;
int ss_interpolation = DEFAULT_INTERPOLATION;
int ss_nchannels = DEFAULT_NCHANNELS;
double ss_middle_A_freq = DEFAULT_MIDDLE_A_FREQ;
int ss_page_size = DEFAULT_PAGE_SIZE;
sample_t ss_master_volume = DEFAULT_MASTER_VOLUME;
const char *ss_cue_file_name = nullptr;
const char *ss_loudness = nullptr;
int verbose = DEFAULT_VERBOSE;
int trace = 0;
int solo_track = -1;
const char *devfile = nullptr;
const char *driver = DEFAULT_DRIVER;
int skip_secs = 0;
int refuse_commands = 0;
int ss_threads = DEFAULT_THREADS;

/* Whether a progress line stands on the terminal, waiting to be wiped
   (a message may come from a thread that reads a sample's page). */
static std::atomic<bool> progress_shown{false};

void kvor_progress_show(const char *line)
{
    /* back to the start of the line, the new text, the rest of the old
       line erased */
    fprintf(stderr, "\r%s\033[K", line);
    fflush(stderr);
    progress_shown = true;
}

void kvor_progress_clear(void)
{
    if (!progress_shown.exchange(false))
        return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
}

void settings_reset(void)
{
    ss_frequency = DEFAULT_FREQUENCY;
    ss_interpolation = DEFAULT_INTERPOLATION;
    ss_nchannels = DEFAULT_NCHANNELS;
    ss_middle_A_freq = DEFAULT_MIDDLE_A_FREQ;
    ss_page_size = DEFAULT_PAGE_SIZE;
    ss_master_volume = DEFAULT_MASTER_VOLUME;
    ss_cue_file_name = nullptr;
    ss_loudness = nullptr;
    verbose = DEFAULT_VERBOSE;
    trace = 0;
    solo_track = -1;
    devfile = nullptr;
    driver = DEFAULT_DRIVER;
    skip_secs = 0;
    refuse_commands = 0;
    ss_threads = DEFAULT_THREADS;
    progress_shown = false;
}
