/*
 * The render on several threads: whatever the number of threads, every
 * byte of the output is the one a single thread writes - through shared
 * and moving filters, one-shot and looped SoundFont zones, a voice pool
 * that runs out, effect chains ringing out after their track, paged
 * samples, skipping, the clock and extra output channels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "kvor.h"
#include "softsynth/ss_sf2.h"

namespace {

std::vector<int16_t> ringing_points(int n, int period, unsigned seed)
{
    std::vector<int16_t> v;
    unsigned x = seed;
    for (int k = 0; k < n; k++) {
        x = x * 1103515245u + 12345u;
        double s = 12000.0 * std::sin(2 * M_PI * k / period) + (double)((x >> 16) % 1001) - 500.0;
        v.push_back((int16_t)std::lround(s));
    }
    return v;
}

std::vector<int> wave_ints(int frames, int channels, int period)
{
    std::vector<int> v;
    for (int f = 0; f < frames; f++)
        for (int c = 0; c < channels; c++)
            v.push_back((int)std::lround(11000.0 * std::sin(2 * M_PI * (f + 7 * c) / period)));
    return v;
}

/* Three instruments: "Shared", whose filter never moves (its voices
   share one); "Moving", whose filter follows its modulation envelope;
   "Shot", a one-shot sample in an exclusive class. */
bytes_t thread_bank(void)
{
    sf2_sample_desc looped{"loop", ringing_points(6000, 97, 1), 1500, 5500, 44100, 60, 1};
    sf2_sample_desc shot{"shot", ringing_points(3000, 23, 2), 0, 0, 32000, 60, 1};
    sf2_zone_desc shared;
    shared.sample = 0;
    shared.extra = {{SF2_GEN_SAMPLE_MODES, 1}, {SF2_GEN_FILTER_FC, 7000}, {SF2_GEN_FILTER_Q, 120}, {SF2_GEN_VOLENV_RELEASE, -1200}};
    sf2_zone_desc moving;
    moving.sample = 0;
    moving.extra = {{SF2_GEN_SAMPLE_MODES, 1}, {SF2_GEN_FILTER_FC, 5000}, {SF2_GEN_MODENV_TO_FC, 3000}, {SF2_GEN_MODENV_DECAY, -2400}, {SF2_GEN_VOLENV_RELEASE, -2000}, {SF2_GEN_FILTER_Q, 60}};
    sf2_zone_desc one;
    one.sample = 1;
    one.extra = {{SF2_GEN_EXCLUSIVE_CLASS, 3}};
    sf2_bank b = make_sf2_bank({{"Shared", {shared}}, {"Moving", {moving}}, {"Shot", {one}}}, {looped, shot});
    return make_sf2_bytes(b);
}

/* Twelve SoundFont tracks of different note lengths, so that voices end
   in every stretch, lone voices on a shared filter whose tail still
   rings, and a track that ends under an echo. */
std::string bank_song(void)
{
    const char *ins[3] = {"Shared", "Moving", "Shot"};
    const char *lines[4] = {
        "o 4 v 0.7 z16 c e g c' r8 z32 c d e f g a b c' r4 z2 c\n",
        "o 5 v 0.5 z8 < c ; e ; g > r16 z16 d f a r4 z4 e g\n",
        "o 3 v 0.9 z32 c r32 c r32 c r16 c c c r8 z4 g\n",
        "o 6 v 0.3 z4 c r8 z64 c d e f g a b c' z1 e\n",
    };
    std::string s = "T 140 M 4/4\n";
    for (int t = 0; t < 12; t++) {
        if (t > 0)
            s += "\\\n";
        s += "{ sf2 'threads.sf2' '" + std::string(ins[t % 3]) + "' }\n";
        if (t == 4)
            s += "{ echo 0 120ms 0.5 } { echo 1 90ms 0.4 }\n";
        s += t == 4 ? "o 5 z8 c e g\n" : lines[t % 4];
    }
    return s;
}

/* More notes at once than the voice pool holds (256): chords of twelve on
   twenty-four tracks, each track's notes ending at other times, so that
   which notes find a voice depends on the order voices come free. */
std::string crowded_song(void)
{
    std::string s = "T 120\n";
    for (int t = 0; t < 24; t++) {
        if (t > 0)
            s += "\\\n";
        s += "{ wav 'loop.wav' c5 c0 c9 100 1700 } { sustain " + std::to_string(80 + 37 * t) + "ms }\n";
        s += "o " + std::to_string(3 + t % 3) + " v 0.05 z" + std::to_string(t % 2 == 0 ? 4 : 8);
        s += " < c ; d ; e ; f ; g ; a ; b ; c' ; d' ; e' ; f' ; g' > r16 < c ; e ; g ; b ; d' ; f' ; a' ; c' ; e' ; g' ; "
             "b' ; d' > z16 c e g\n";
    }
    return s;
}

/* WAV tracks: a paged sample beside whole ones, a reverb ringing out after
   its track, a fourth output channel. */
std::string wave_song(void)
{
    return "T 160\n"
           "{ wav 'long.wav' c5 c0 c9 } o 5 v 0.5 z2 c g c'\n"
           "\\\n"
           "{ wav 'loop.wav' c5 c0 c9 100 1700 } { reverb 0 } o 4 v 0.6 z8 c e g c'\n"
           "\\\n"
           "{ wav 'loop.wav' c5 c0 c9 100 1700 } { channel 3 0.6 } { attack 5ms } o 6 v 0.4 z16 c d e f g a b c'\n"
           "\\\n"
           "{ wav 'mono.wav' a4 c0 c9 } { vibrato 3ms 6 } o 5 v 0.5 z4 a e' a'\n";
}

struct thread_case {
    const char *name;
    const char *song; /* file of the song in the test's directory */
    std::vector<std::string> opts;
};

const std::vector<thread_case> CASES = {
    {"SoundFont tracks", "bank.kvs", {}},
    {"SoundFont tracks, linear", "bank.kvs", {"-i", "1"}},
    {"SoundFont tracks, the clock on the terminal", "bank.kvs", {"-D", "1"}},
    {"SoundFont tracks, skipping the first second", "bank.kvs", {"-s", "1"}},
    {"SoundFont tracks, normalised", "bank.kvs", {"-n", "peak"}},
    {"a voice pool that runs out", "crowded.kvs", {}},
    {"WAV tracks", "waves.kvs", {}},
    {"WAV tracks, paged by 900 frames", "waves.kvs", {"-b", "900"}},
    {"WAV tracks, four channels", "waves.kvs", {"-c", "4"}},
};

bytes_t render(const std::string &dir, const thread_case &c, const std::string &threads)
{
    std::string out = dir + "/out.wav";
    std::remove(out.c_str());
    std::vector<std::string> args = {"-D", "0", "-d", "wav", "-o", out};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    args.push_back(dir + "/" + c.song);
    run_result r = run_kvor(args, "", {"KVOR_THREADS=" + threads});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    return read_file(out);
}

} // namespace

TEST(Threads, SameBytesOnAnyNumberOfThreads)
{
    std::string dir = make_temp_dir();
    write_temp_file(dir, "threads.sf2", thread_bank());
    write_temp_file(dir, "loop.wav", make_wav_bytes(1, 44100, 16, wave_ints(2000, 1, 168)));
    write_temp_file(dir, "mono.wav", make_wav_bytes(1, 22050, 16, wave_ints(6000, 1, 50)));
    write_temp_file(dir, "long.wav", make_wav_bytes(2, 44100, 16, wave_ints(60000, 2, 84)));
    write_file(dir + "/bank.kvs", bank_song());
    write_file(dir + "/crowded.kvs", crowded_song());
    write_file(dir + "/waves.kvs", wave_song());

    for (const thread_case &c : CASES) {
        SCOPED_TRACE(c.name);
        bytes_t one = render(dir, c, "1");
        ASSERT_GT(one.size(), 44u + 4 * 44100u);
        for (const char *t : {"2", "3", "8"}) {
            SCOPED_TRACE(std::string("threads: ") + t);
            bytes_t many = render(dir, c, t);
            ASSERT_EQ(many.size(), one.size());
            EXPECT_TRUE(many == one);
        }
    }
}

TEST(Threads, AnUnusableThreadCountIsIgnoredWithAWarning)
{
    std::string dir = make_temp_dir();
    write_temp_file(dir, "loop.wav", make_wav_bytes(1, 44100, 16, wave_ints(2000, 1, 168)));
    write_file(dir + "/s.kvs", "{ wav 'loop.wav' c5 c0 c9 100 1700 } o 5 z4 c e g\n\\\n"
                               "{ wav 'loop.wav' c5 c0 c9 100 1700 } o 4 z2 c g\n");
    std::string out = dir + "/out.wav";
    std::vector<std::string> args = {"-D", "0", "-d", "wav", "-o", out, dir + "/s.kvs"};
    run_result one = run_kvor(args, "", {"KVOR_THREADS=1"});
    ASSERT_EQ(one.status, 0) << one.err;
    bytes_t want = read_file(out);

    for (const char *v : {"0", "-3", "65", "four", "2x", "99999999999999999999"}) {
        SCOPED_TRACE(v);
        std::remove(out.c_str());
        run_result r = run_kvor(args, "", {std::string("KVOR_THREADS=") + v});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "kvor: KVOR_THREADS must be a number from 1 to 64; ignored\n");
        EXPECT_TRUE(read_file(out) == want);
    }
}
