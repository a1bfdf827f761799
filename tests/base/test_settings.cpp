/*
 * The settings of a run: every one starts at its documented default, and
 * settings_reset brings every one back to it after the command line or a
 * test has changed it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/base.h"

namespace {

struct setting_case {
    const char *name;
    std::function<void()> change;     /* as an option would */
    std::function<bool()> is_default; /* the value a fresh program has */
};

const setting_case cases[] = {
    {"rate", [] { ss_frequency = 22050; }, [] { return ss_frequency == 44100; }},
    {"interpolation", [] { ss_interpolation = 0; }, [] { return ss_interpolation == 3; }},
    {"channels", [] { ss_nchannels = 4; }, [] { return ss_nchannels == -1; }},
    {"middle A", [] { ss_middle_A_freq = 415.0; }, [] { return ss_middle_A_freq == 440.0; }},
    {"page size", [] { ss_page_size = 64; }, [] { return ss_page_size == 441000; }},
    {"master volume", [] { ss_master_volume = 2.0; }, [] { return ss_master_volume == 0.5; }},
    {"CUE sheet", [] { ss_cue_file_name = "songs.cue"; }, [] { return ss_cue_file_name == nullptr; }},
    {"loudness", [] { ss_loudness = "-16"; }, [] { return ss_loudness == nullptr; }},
    {"verbosity", [] { verbose = 3; }, [] { return verbose == 1; }},
    {"trace", [] { trace = 1; }, [] { return trace == 0; }},
    {"solo track", [] { solo_track = 2; }, [] { return solo_track == -1; }},
    {"output file", [] { devfile = "out.wav"; }, [] { return devfile == nullptr; }},
    {"driver", [] { driver = "wav"; }, [] { return driver != nullptr && strcmp(driver, "default") == 0; }},
    {"seconds skipped", [] { skip_secs = 30; }, [] { return skip_secs == 0; }},
    {"sample commands refused", [] { refuse_commands = 1; }, [] { return refuse_commands == 0; }},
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
