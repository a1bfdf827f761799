/*
 * Kvorane - the settings of a run, one row each in the table: output rate,
 * channels, interpolation, tuning, page size, master volume, loudness, CUE
 * sheet, threads, the dry mix, verbosity, trace, solo, output and skip; and the progress
 * line that the render keeps on a terminal.
 */
#include <atomic>
#include <cstdio>

#include "base/base.h"

/* The sampling rates taken. Below 1 kHz no instrument keeps a note of its
   range, and the shortest stretches of a render shrink to a handful of
   frames. 768 kHz is the top rate that sound cards and DACs offer, and far
   below what a WAV header's 32-bit byte rate holds at 16 channels of 16
   bits (134 MHz); the delay lines and buffers that grow with the rate stay
   within reason. */
static constexpr int MIN_RATE = 1000;
static constexpr int MAX_RATE = 768000;

/* Every setting, written once: its option (or environment variable), its
   field, its default and the values it takes. The front end parses and
   checks the command line by it; a reset makes a fresh record from it. */
constexpr setting_row settings_table[] = {
    {.option = "-o", .type = SETTING_TEXT, .text = &kvor_settings::devfile},
    {.option = "-d", .type = SETTING_TEXT, .text = &kvor_settings::driver, .text_value = "default"},
    {.option = "-r",
     .type = SETTING_RATE,
     .whole = &kvor_settings::ss_frequency,
     .value = 44100,
     .min = MIN_RATE,
     .max = MAX_RATE,
     .message = "the sampling rate must be 1000 to 768000 Hz (1k to 768k)"},
    {.option = "-c",
     .type = SETTING_WHOLE,
     .whole = &kvor_settings::ss_nchannels,
     .value = -1,
     .min = 1,
     .max = KVOR_MAX_CHANNELS,
     .default_given = true,
     .message = "the channel count must be 1 to 16, or -1"},
    {.option = "-v",
     .type = SETTING_NUMBER,
     .number = &kvor_settings::ss_master_volume,
     .value = 0.5,
     .message = "the master volume must be a finite number"},
    {.option = "-s", .type = SETTING_WHOLE, .whole = &kvor_settings::skip_secs},
    {.option = "-z", .type = SETTING_WHOLE, .whole = &kvor_settings::solo_track, .value = -1},
    /* unset (-1): each voice its own, FluidSynth's 4-point for SoundFont
       samples and Lagrange for the others */
    {.option = "-i",
     .type = SETTING_WHOLE,
     .whole = &kvor_settings::ss_interpolation,
     .value = -1,
     .min = 0,
     .max = 5,
     .message = "the interpolation must be 0 to 5"},
    /* -1 (any negative size): every wave held whole */
    {.option = "-b",
     .type = SETTING_WHOLE,
     .whole = &kvor_settings::ss_page_size,
     .value = 441000,
     .min = 1,
     .negative_is_max = true,
     .message = "the page size must not be 0"},
    {.option = "-D", .type = SETTING_WHOLE, .whole = &kvor_settings::verbose, .value = 1},
    {.option = "-C", .type = SETTING_TEXT, .text = &kvor_settings::ss_cue_file_name},
    {.option = "-n",
     .type = SETTING_LOUDNESS,
     .text = &kvor_settings::ss_loudness,
     .message = "give 'peak', a negative loudness in LUFS, streaming, broadcast, podcast or album:TARGET"},
    {.option = "-T", .type = SETTING_FLAG, .whole = &kvor_settings::trace},
    {.option = "--no-commands", .type = SETTING_FLAG, .whole = &kvor_settings::refuse_commands},
    /* unset: a MIDI file plays through the first General MIDI bank found */
    {.option = "--bank", .type = SETTING_TEXT, .text = &kvor_settings::bank},
    {.option = "--dry", .type = SETTING_FLAG, .whole = &kvor_settings::ss_dry},
    /* unset: a MIDI file's events at their exact times */
    {.option = "--fluidsynth-clock", .type = SETTING_FLAG, .whole = &kvor_settings::midi_fs_clock},
    /* unset (0): as many threads as the machine has processors */
    {.environment = "KVOR_THREADS",
     .type = SETTING_WHOLE,
     .whole = &kvor_settings::ss_threads,
     .min = 1,
     .max = KVOR_MAX_THREADS,
     .message = "must be a number from 1 to 64"},
    /* 1: the voice kernels take their portable path on any processor (the
       same samples as the path for 256-bit registers) */
    {.environment = "KVOR_PORTABLE",
     .type = SETTING_WHOLE,
     .whole = &kvor_settings::ss_portable,
     .min = 0,
     .max = 1,
     .message = "must be a number from 0 to 1"},
    {.type = SETTING_NUMBER, .number = &kvor_settings::ss_middle_A_freq, .value = 440.0},
    /* working on a piece: the passage, the stems, mute and solo, the
       digest and the loudness report (the front end reads the texts) */
    {.option = "--from", .type = SETTING_TEXT, .text = &kvor_settings::from_point},
    {.option = "--to", .type = SETTING_TEXT, .text = &kvor_settings::to_point},
    {.option = "--bars-of",
     .type = SETTING_WHOLE,
     .whole = &kvor_settings::bars_of,
     .min = 0,
     .max = KVOR_MAX_TRACKS - 1,
     .message = "the track must be 0 to 65535"},
    {.option = "--stems", .type = SETTING_TEXT, .text = &kvor_settings::stems_dir},
    {.option = "--mute", .type = SETTING_TEXT, .text = &kvor_settings::mute_list},
    {.option = "--solo", .type = SETTING_TEXT, .text = &kvor_settings::solo_list},
    {.option = "--digest", .type = SETTING_FLAG, .whole = &kvor_settings::digest},
    {.option = "--expect", .type = SETTING_TEXT, .text = &kvor_settings::expect_file},
    {.option = "--loudness", .type = SETTING_FLAG, .whole = &kvor_settings::loudness_report},
};
constexpr int settings_table_size = (int)(sizeof settings_table / sizeof settings_table[0]);

/* A record holding every default of the table. */
static constexpr kvor_settings fresh_settings(void)
{
    kvor_settings s{};
    for (const setting_row &row : settings_table) {
        if (row.whole != nullptr)
            s.*row.whole = (int)row.value;
        else if (row.number != nullptr)
            s.*row.number = row.value;
        else
            s.*row.text = row.text_value;
    }
    return s;
}

kvor_settings settings = fresh_settings();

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
    settings = fresh_settings();
    progress_shown = false;
}
