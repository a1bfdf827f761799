/*
 * The settings of a run: every one starts at its documented default, and
 * settings_reset brings every one back to it after the command line or a
 * test has changed it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "kvor.h"

namespace {

struct setting_case {
    const char *name;
    std::function<void()> change;     /* as an option would */
    std::function<bool()> is_default; /* the value a fresh program has */
};

const setting_case cases[] = {
    {"rate", [] { settings.ss_frequency = 22050; }, [] { return settings.ss_frequency == 44100; }},
    {"interpolation", [] { settings.ss_interpolation = 0; }, [] { return settings.ss_interpolation == 3; }},
    {"channels", [] { settings.ss_nchannels = 4; }, [] { return settings.ss_nchannels == -1; }},
    {"middle A", [] { settings.ss_middle_A_freq = 415.0; }, [] { return settings.ss_middle_A_freq == 440.0; }},
    {"page size", [] { settings.ss_page_size = 64; }, [] { return settings.ss_page_size == 441000; }},
    {"master volume", [] { settings.ss_master_volume = 2.0; }, [] { return settings.ss_master_volume == 0.5; }},
    {"CUE sheet", [] { settings.ss_cue_file_name = "songs.cue"; }, [] { return settings.ss_cue_file_name == nullptr; }},
    {"loudness", [] { settings.ss_loudness = "-16"; }, [] { return settings.ss_loudness == nullptr; }},
    {"verbosity", [] { settings.verbose = 3; }, [] { return settings.verbose == 1; }},
    {"trace", [] { settings.trace = 1; }, [] { return settings.trace == 0; }},
    {"solo track", [] { settings.solo_track = 2; }, [] { return settings.solo_track == -1; }},
    {"output file", [] { settings.devfile = "out.wav"; }, [] { return settings.devfile == nullptr; }},
    {"driver", [] { settings.driver = "wav"; }, [] { return settings.driver != nullptr && strcmp(settings.driver, "default") == 0; }},
    {"seconds skipped", [] { settings.skip_secs = 30; }, [] { return settings.skip_secs == 0; }},
    {"sample commands refused", [] { settings.refuse_commands = 1; }, [] { return settings.refuse_commands == 0; }},
};

TEST(Settings, ResetBringsEveryOneBackToItsDefault)
{
    settings_reset();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.is_default());
    }
    for (const auto &c : cases)
        c.change();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.is_default()) << "the change did not take";
    }
    settings_reset();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.is_default());
    }
}

} // namespace
