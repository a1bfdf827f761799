/*
 * Test support: scores rendered to WAV files (renders.h).
 */
#include "renders.h"
#include "capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

std::string dc_dir(void)
{
    std::string dir = make_temp_dir();
    std::vector<int> s(4410, DC_LEVEL);
    write_temp_file(dir, "dc.wav", make_wav_bytes(1, 44100, 16, s));
    std::vector<int16_t> d(4410, DC_LEVEL);
    // The zone sets no key range or root key, so the sample's own key 60 counts; generator 54
    // (sampleModes) at 1 loops points 0 to 4400, the last 10 of the 4410 lying past the loop.
    sf2_bank bank = make_sf2_bank({{"DC", {sf2_zone_desc{-1, -1, -1, 0, {{54, 1}}}}}}, {{"s", d, 0, 4400, 44100, 60, 1}});
    write_temp_file(dir, "dc.sf2", make_sf2_bytes(bank));
    return dir;
}

wav_file render_score_wav(const std::string &dir, const std::string &score, const std::vector<std::string> &opts)
{
    write_file(dir + "/s.kvs", score);
    std::string out = dir + "/out.wav";
    // Without this, a run that wrote nothing would have an earlier render in the same directory
    // read back as its own.
    std::remove(out.c_str());
    std::vector<std::string> args = {"-D", "0", "-d", "wav"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.insert(args.end(), {"-o", out, dir + "/s.kvs"});
    run_result r = run_kvor(args);
    // A failed run is recorded but does not stop here: gtest's ASSERT macros need a function
    // returning void.
    EXPECT_EQ(r.status, 0) << r.err;
    return read_wav(out);
}

wav_file render_stereo(const std::string &dir, const std::string &score)
{
    return render_score_wav(dir, score, {"-c", "2"});
}
