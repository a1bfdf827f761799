/*
 * Working on a piece: a passage rendered alone is, sample for sample, the
 * same span of the whole render; the stems of one render add up to its
 * mix; mute and solo lists silence the tracks they name and no others; the
 * digest is the SHA-256 of the samples as the file holds them, and the
 * record of --expect names the second where a later render differs; the
 * loudness report and the named targets agree with each other.
 */
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "base/base.h"

namespace {

std::vector<int> tone(int frames, int channels, double period, double level)
{
    std::vector<int> v;
    for (int f = 0; f < frames; f++)
        for (int c = 0; c < channels; c++)
            v.push_back((int)std::lround(level * std::sin(2 * M_PI * (f + 5 * c) / period)));
    return v;
}

/* A looped sample with a noisy edge, so that every frame of a note differs. */
std::vector<int> loop_wave(void)
{
    std::vector<int> v;
    unsigned x = 7;
    for (int f = 0; f < 2000; f++) {
        // The step relies on unsigned arithmetic wrapping round, and the fixed seed makes the wave
        // the same on every run. The noise is taken from the upper 16 bits because the low bits of
        // such a generator repeat after very few steps.
        x = x * 1103515245u + 12345u;
        // The noise lies between -400 and 400, so a sample stays within 9400 of zero and fits 16
        // bits with room to spare.
        v.push_back((int)std::lround(9000.0 * std::sin(2 * M_PI * f / 168.0)) + (int)((x >> 16) % 801) - 400);
    }
    return v;
}

/* The songs, all at 120 quarter notes a minute in 4/4 (a bar is 2 s). */
const char *const ECHOES = "T 120 M 4/4\n"
                           "{ wav 'loop.wav' c5 c0 c9 100 1700 } { echo 0 210ms 0.6 } { echo 1 330ms 0.5 }\n"
                           "o 4 v 0.4 z8 c e g c' r2 | z4 e g r2 | z8 c d e f g a b c' | z1 c |\n"
                           "\\\n"
                           "{ wav 'loop.wav' c5 c0 c9 100 1700 } { reverb 0 } { reverb 1 } o 5 v 0.3 z2 g e | c g | e c | g1 |\n";
// In track 0 the pedal is down from 0 s to 1 s and again from 2 s to 3 s, with rests after each
// release. Passages that start at 0.3 s or at 2:2 (2.5 s) therefore begin while it holds notes
// struck before the cut.
const char *const PEDAL = "T 120 M 4/4\n"
                          "{ wav 'loop.wav' c5 c0 c9 100 1700 } { sustain 300ms } { pedal down } o 4 v 0.5 z8 c e g c' "
                          "{ pedal up } r2 | { pedal down } z16 c d e f g a b c' { pedal up } r2 | z1 c |\n"
                          "\\\n"
                          "{ wav 'mono.wav' a4 c0 c9 } o 5 v 0.4 z1 a | a | z2 e' a' |\n";
/* a note held from the first bar into the third, and random picks */
const char *const HELD = "T 120 M 4/4\n"
                         "{ wav 'loop.wav' c5 c0 c9 100 1700 } o 4 v 0.5 z1 c c | c | z4 e g e g |\n"
                         "\\\n"
                         "( z8 c e g c' : z4 d f : z2 b, ) =pick\n"
                         "{ wav 'mono.wav' a4 c0 c9 } o 5 v 0.3,0.6 ( $pick $pick ) * 6\n";
/* two tracks sending to the song's reverb and chorus */
const char *const WET = "T 120 M 4/4\n"
                        "{ wav 'loop.wav' c5 c0 c9 100 1700 } { reverb_send 0.7 } o 4 v 0.5 z8 c e g c' r2 | z1 c |\n"
                        "\\\n"
                        "{ wav 'mono.wav' a4 c0 c9 } { chorus_send 0.5 1 } o 5 v 0.4 z2 a e' | a1 |\n";
/* a ritardando from 120 to 60 over bars 2 and 3: bar n starts at the
   integral of the tempo, 2 s + 8 ln(120 / tempo) s inside the ramp */
const char *const RIT = "T 120 M 4/4\n"
                        "{ wav 'loop.wav' c5 c0 c9 100 1700 } o 4 v 0.5 z8 c d e f g a b c' | { rit 60 1*2 } "
                        "c d e f g a b c' | c d e f g a b c' | z4 c d e f | z1 c |\n";

// The samples are interleaved, so frames() divides by the channel count. A default object has no
// channels and counts 0 frames instead of dividing by zero.
struct wav_float {
    int channels = 0;
    int rate = 0;
    int format = 0;
    std::vector<double> samples;
    size_t frames() const { return channels > 0 ? samples.size() / (size_t)channels : 0; }
};

// libsndfile scales PCM samples to the range from -1 to 1 when they are read as doubles, so a
// 16-bit 16384 becomes 0.5, and 24-bit and float files can be compared with it directly. If the
// file can't be opened the result is empty with 0 channels, which fails the callers' checks on
// channels and frames.
wav_float read_sound(const std::string &path)
{
    wav_float w;
    // libsndfile wants the format field at zero before a file is opened for reading, hence the
    // braces.
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf == nullptr)
        return w;
    w.channels = info.channels;
    w.rate = info.samplerate;
    w.format = info.format;
    w.samples.resize((size_t)info.frames * (size_t)info.channels);
    sf_readf_double(sf, w.samples.data(), info.frames);
    sf_close(sf);
    return w;
}

// GoogleTest builds the fixture anew for each test, so a test may add or overwrite files in dir
// without changing what another one sees. The samples are written beside the songs because the
// songs name them without a path.
class PieceTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = make_temp_dir();
        write_temp_file(dir, "loop.wav", make_wav_bytes(1, 44100, 16, loop_wave()));
        write_temp_file(dir, "mono.wav", make_wav_bytes(1, 22050, 16, tone(6000, 1, 50, 11000)));
        write_file(dir + "/echoes.kvs", ECHOES);
        write_file(dir + "/pedal.kvs", PEDAL);
        write_file(dir + "/held.kvs", HELD);
        write_file(dir + "/rit.kvs", RIT);
        write_file(dir + "/wet.kvs", WET);
    }

    /* Renders the song with the options; the output's bytes. */
    run_result render(const std::string &song, std::vector<std::string> opts, const std::string &out,
                      const std::string &threads = "1")
    {
        // An earlier render may have left a file under this name. Removing it first means that a
        // file found afterwards was written by this run, which the tests of refused options rely
        // on.
        std::remove(out.c_str());
        std::vector<std::string> args = {"-D", "0", "-d", "wav", "-o", out};
        // The caller's options go after the fixed ones and before the song, which is the last
        // argument.
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(dir + "/" + song);
        // The thread count goes in through the environment, not the options, so one option list
        // can be rendered on different numbers of threads and compared.
        return run_kvor(args, "", {"KVOR_THREADS=" + threads});
    }
};

} // namespace

// The whole song is rendered on one thread and the passage on the case's own count, then the
// passage is compared with the frames from..to cut out of the whole. A match shows both that the
// cut is exact and that the threads leave no trace.
TEST_F(PieceTest, APassageIsTheSameSpanOfTheWholeRender)
{
    struct Case {
        const char *name;
        const char *song;
        std::vector<std::string> opts;
        // These are seconds times 44100. "2.5" gives 110250; "2:3" is bar 2 plus two beats, 2 s +
        // 1 s, so 132300. In held.kvs track 0 draws its first bar line only after two whole notes,
        // so its bar 2 starts at 4 s and bar 3 at 6 s (264600), while with --bars-of 1 bar 2
        // starts at 2 s (88200).
        int64_t from, to; /* frames expected; -1: the end */
        const char *threads;
    } cases[] = {
        {"echoes and reverb ringing into the span, in seconds", "echoes.kvs", {"--from", "2.5", "--to", "5.25"}, 110250, 231525, "1"},
        {"the same on four threads", "echoes.kvs", {"--from", "2.5", "--to", "5.25"}, 110250, 231525, "4"},
        {"bar 3 to the end, in minutes and seconds", "echoes.kvs", {"--from", "0:04.0"}, 176400, -1, "3"},
        {"from a bar and beat to a bar", "echoes.kvs", {"--from", "2:3", "--to", "4"}, 132300, 264600, "2"},
        {"the pedal down across the start", "pedal.kvs", {"--from", "0.3s", "--to", "3"}, 13230, 176400, "1"},
        {"the pedal, on eight threads", "pedal.kvs", {"--from", "2:2", "--to", "3:4"}, 110250, 242550, "8"},
        {"the bar lines of track 0, two bars before the first", "held.kvs", {"--from", "3", "--to", "4:2"}, 264600, 374850, "1"},
        {"a note held across the start, random picks", "held.kvs", {"--from", "2:3"}, 220500, -1, "1"},
        {"random picks on three threads", "held.kvs", {"--from", "1.75"}, 77175, -1, "3"},
        {"the bars of track 1", "held.kvs", {"--bars-of", "1", "--from", "2", "--to", "3"}, 88200, 176400, "1"},
        {"a paged sample", "echoes.kvs", {"-b", "900", "--from", "1.1", "--to", "3.3"}, 48510, 145530, "1"},
        /* 44100 (2 + 8 ln 4/3) = 189694.2; at beat 2 the tempo is 82.5: 220391.8;
           bar 5 after the ramp and a bar at 60: 44100 (6 + 8 ln 2) = 509142.3 */
        {"a bar inside a ritardando", "rit.kvs", {"--from", "3"}, 189694, -1, "1"},
        {"the song's reverb and chorus ringing into the span", "wet.kvs", {"--from", "1.5", "--to", "4.5"}, 66150, 198450, "3"},
        {"a beat inside a ritardando, to a bar after it", "rit.kvs", {"--from", "3:2", "--to", "5"}, 220391, 509142, "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> whole_opts;
        // Options are walked as name and value pairs, so an option without a value would put the
        // walk out of step. Only -b is passed on to the whole render: the reference should page
        // its samples the same way but must not be cut by --from or --to.
        for (size_t k = 0; k + 1 < c.opts.size(); k += 2)
            if (c.opts[k] == "-b")
                whole_opts = {"-b", c.opts[k + 1]};
        run_result r = render(c.song, whole_opts, dir + "/whole.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        wav_file whole = read_wav(dir + "/whole.wav");
        r = render(c.song, c.opts, dir + "/passage.wav", c.threads);
        ASSERT_EQ(r.status, 0) << r.err;
        wav_file passage = read_wav(dir + "/passage.wav");
        ASSERT_TRUE(passage.complete);
        size_t to = c.to < 0 ? whole.frames() : (size_t)c.to;
        // This has to stop the test, since the iterators below would otherwise run past the end of
        // the samples.
        ASSERT_LE(to, whole.frames());
        ASSERT_EQ(passage.frames(), to - (size_t)c.from);
        // Frames are turned into positions among interleaved samples: with two channels, frame
        // 110250 starts at sample 220500.
        std::vector<int16_t> cut(whole.samples.begin() + c.from * whole.channels,
                                 whole.samples.begin() + (ptrdiff_t)to * whole.channels);
        /* something sounds in the span, and it is the whole's */
        bool sounds = false;
        // Two silent spans would match as well, so the span has to hold at least one sample that
        // is not zero.
        for (int16_t s : cut)
            sounds = sounds || s != 0;
        EXPECT_TRUE(sounds);
        EXPECT_TRUE(passage.samples == cut);
    }
}

TEST_F(PieceTest, PointsThatAreNoPointsAndListsThatAreNoListsAreRefused)
{
    // The points refused are one that is no number, bar 0, 75 seconds after a minute, a missing
    // beat, beat 0 and three parts. The lists refused have an empty item, a negative number, a
    // number as high as 65536, or nothing in them.
    struct Case {
        const char *option;
        const char *value;
        const char *why;
    } cases[] = {
        {"--from", "bar3", "give seconds (75.5, 75s), minutes and seconds (1:15.5) or a bar (17, 17:3)"},
        {"--from", "0", "give seconds (75.5, 75s), minutes and seconds (1:15.5) or a bar (17, 17:3)"},
        {"--to", "1:75.0", "give seconds (75.5, 75s), minutes and seconds (1:15.5) or a bar (17, 17:3)"},
        {"--to", "3:", "give seconds (75.5, 75s), minutes and seconds (1:15.5) or a bar (17, 17:3)"},
        {"--to", "2:0", "give seconds (75.5, 75s), minutes and seconds (1:15.5) or a bar (17, 17:3)"},
        {"--from", "1:2:3", "give seconds (75.5, 75s), minutes and seconds (1:15.5) or a bar (17, 17:3)"},
        {"--mute", "0,,3", "give track numbers parted by commas (0,3)"},
        {"--mute", "-1", "give track numbers parted by commas (0,3)"},
        {"--solo", "65536", "give track numbers parted by commas (2,5)"},
        {"--solo", "", "give track numbers parted by commas (2,5)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        run_result r = render("echoes.kvs", {c.option, c.value}, dir + "/out.wav");
        EXPECT_EQ(r.status, KVOR_EXIT_USAGE);
        EXPECT_EQ(r.err, std::string("kvor: invalid value '") + c.value + "' for option " + c.option + ": " + c.why + "\n");
        // Since render() removed the file beforehand, its absence shows that the option was
        // refused before the output was created.
        EXPECT_FALSE(file_exists(dir + "/out.wav"));
    }
    /* a passage that ends where it starts */
    run_result r = render("echoes.kvs", {"--from", "3", "--to", "4.0"}, dir + "/out.wav");
    // A whole number is a bar and a number with a point is seconds. Bar 3 of echoes.kvs starts
    // after two bars of 2 s, which is 4.0 s exactly, so the two ends meet although they are
    // written differently.
    EXPECT_EQ(r.status, KVOR_EXIT_USAGE);
    EXPECT_EQ(r.err, "kvor: the passage from '3' to '4.0' is empty\n");
    EXPECT_FALSE(file_exists(dir + "/out.wav"));
}

// Each case is rendered twice to the same path, first plain and then with --stems. The outputs
// must be equal byte for byte, and then the stems are summed sample by sample and held against
// that output and against the mix's own stem.
TEST_F(PieceTest, TheStemsAddUpToTheMixOfTheSameRender)
{
    struct Case {
        const char *name;
        const char *song;
        std::vector<std::string> opts;
        const char *threads;
        const char *out;
        // Keep these in sorted order, because the directory listing is sorted before the two are
        // compared. A muted track has no entry.
        std::vector<std::string> stems; /* the files expected */
    } cases[] = {
        {"echoes and reverb", "echoes.kvs", {}, "1", "out.wav", {"00-loop.wav", "01-loop.wav", "mix.wav"}},
        {"on four threads", "echoes.kvs", {}, "4", "out.wav", {"00-loop.wav", "01-loop.wav", "mix.wav"}},
        {"a loud master volume that clips", "pedal.kvs", {"-v", "6"}, "2", "out.wav", {"00-loop.wav", "01-mono.wav", "mix.wav"}},
        {"a passage", "held.kvs", {"--from", "2.2", "--to", "5"}, "3", "out.wav", {"00-loop.wav", "01-mono.wav", "mix.wav"}},
        {"normalized", "pedal.kvs", {"-n", "peak"}, "1", "out.wav", {"00-loop.wav", "01-mono.wav", "mix.wav"}},
        {"a track muted", "echoes.kvs", {"--mute", "0"}, "1", "out.wav", {"01-loop.wav", "mix.wav"}},
        {"a paged sample, four channels", "echoes.kvs", {"-b", "900", "-c", "4"}, "1", "out.wav", {"00-loop.wav", "01-loop.wav", "mix.wav"}},
        {"FLAC", "echoes.kvs", {}, "2", "out.flac", {"00-loop.flac", "01-loop.flac", "mix.flac"}},
        {"the reverb and chorus return as a stem", "wet.kvs", {}, "3", "out.wav", {"00-loop.wav", "01-mono.wav", "effects.wav", "mix.wav"}},
        {"no return stem when dry", "wet.kvs", {"--dry"}, "1", "out.wav", {"00-loop.wav", "01-mono.wav", "mix.wav"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir + "/" + c.out;
        run_result plain = render(c.song, c.opts, out, c.threads);
        ASSERT_EQ(plain.status, 0) << plain.err;
        // The bytes are read now because the second render removes and rewrites the same file.
        bytes_t alone = read_file(out);

        // The directory does not exist yet, so the run has to create it. A fresh one for each case
        // keeps the stems of earlier cases out of the listing.
        std::string stems = make_temp_dir() + "/stems";
        std::vector<std::string> opts = c.opts;
        opts.insert(opts.end(), {"--stems", stems});
        run_result r = render(c.song, opts, out, c.threads);
        ASSERT_EQ(r.status, 0) << r.err;
        /* the output is the one the render without stems writes */
        EXPECT_TRUE(read_file(out) == alone);

        std::vector<std::string> names = dir_entries(stems);
        std::sort(names.begin(), names.end());
        ASSERT_EQ(names, c.stems);

        wav_float mix = read_sound(out);
        ASSERT_GT(mix.frames(), 44100u);
        std::vector<double> sum(mix.samples.size(), 0.0), mix_stem;
        bool is_flac = std::string(c.out).find(".flac") != std::string::npos;
        for (const std::string &n : names) {
            SCOPED_TRACE(n);
            wav_float s = read_sound(stems + "/" + n);
            // These three stop the case on a mismatch, as the sum below uses one index for both
            // sample lists and needs them equally long.
            ASSERT_EQ(s.channels, mix.channels);
            ASSERT_EQ(s.rate, mix.rate);
            ASSERT_EQ(s.frames(), mix.frames());
            EXPECT_EQ(s.format & SF_FORMAT_SUBMASK, is_flac ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT);
            // Searching backwards from position 0 tests for a prefix. The mix's stem is set aside
            // for the last comparison; adding it to the sum would count the whole song twice.
            if (n.rfind("mix", 0) == 0) {
                mix_stem = s.samples;
                continue;
            }
            for (size_t v = 0; v < sum.size(); v++)
                sum[v] += s.samples[v];
        }
        /* within one step of 16 bits where the mix is not held at full
           scale (where it is, the sum goes beyond): the 16-bit samples
           are cut toward zero, the stems' 32-bit floats (or 24 bits, a
           step of 1/256 of a 16-bit one each) round a little more */
        size_t beyond = 0, checked = 0;
        for (size_t v = 0; v < sum.size(); v++) {
            double m = mix.samples[v];
            // A sum beyond full scale can't be held by 16 bits. With a sum of 1.3 the mix reads
            // 32767 / 32768, so there the only demand is that it lies at the limit or one step
            // under it.
            if (std::fabs(sum[v]) >= 1.0) {
                beyond++;
                EXPECT_GE(std::fabs(m), 32766.0 / 32768.0) << "sample " << v;
                continue;
            }
            checked++;
            // The stems take 32767 as full scale, while reading the 16-bit mix divided it by
            // 32768, so each side is multiplied back by its own factor. A sum of 0.5 gives
            // 16383.5, the mix holds 16383, and the difference is 0.5. Cutting toward zero loses
            // less than 1; the small excess in the limits is for the stems' rounding.
            ASSERT_LE(std::fabs(sum[v] * 32767.0 - m * 32768.0), is_flac ? 1.02 : 1.001) << "sample " << v;
        }
        // If all samples were beyond full scale, the comparison above would have proved nothing.
        EXPECT_GT(checked, 0u);
        /* the mix's stem is the sum of the others, but for their rounding */
        ASSERT_EQ(mix_stem.size(), sum.size());
        // 8388608 is 2 to the 23rd, full scale in 24 bits, so FLAC stems may be four steps apart:
        // each stem is rounded on its own before the sum is made.
        for (size_t v = 0; v < sum.size(); v++)
            ASSERT_NEAR(mix_stem[v], sum[v], is_flac ? 4.0 / 8388608.0 : 1e-6) << "sample " << v;
        // The case is recognised by the word "clips" in its name. Renaming it would drop the check
        // that the loud volume really drove the sum beyond full scale.
        if (std::string(c.name).find("clips") != std::string::npos) {
            EXPECT_GT(beyond, 0u);
        }
    }
}

TEST_F(PieceTest, MuteAndSoloSilenceTheTracksTheyNameAndNoOthers)
{
    /* three tracks; the same song with a track's notes turned to rests is
       what silencing it must give (its loads and effects stay) */
    const std::string t0 = "{ wav 'loop.wav' c5 c0 c9 100 1700 } { echo 0 150ms 0.5 } o 4 v 0.4 z8 c e g c' z2 e\n";
    // The rests take the same lengths as the notes, four eighths and a half, so the song keeps its
    // timing and length and only the sound of the track goes.
    const std::string r0 = "{ wav 'loop.wav' c5 c0 c9 100 1700 } { echo 0 150ms 0.5 } o 4 v 0.4 z8 r r r r z2 r\n";
    const std::string t1 = "{ wav 'mono.wav' a4 c0 c9 } o 5 v 0.3 z4 a e' a' e'\n";
    const std::string r1 = "{ wav 'mono.wav' a4 c0 c9 } o 5 v 0.3 z4 r r r r\n";
    const std::string t2 = "{ wav 'loop.wav' c5 c0 c9 100 1700 } o 3 v 0.5 z1 g\n";
    const std::string r2 = "{ wav 'loop.wav' c5 c0 c9 100 1700 } o 3 v 0.5 z1 r\n";
    // A line with a lone backslash parts one track from the next, so the order of the arguments is
    // the track number that --mute and --solo use.
    auto song = [](const std::string &a, const std::string &b, const std::string &c) {
        return "T 120\n" + a + "\\\n" + b + "\\\n" + c;
    };
    write_file(dir + "/three.kvs", song(t0, t1, t2));
    // Each case pairs options for the three-track song with the song that must give the same
    // bytes. The order within a list does not matter ("2,0"), a mute wins over a solo of the same
    // track, and a track number the song does not have changes nothing.
    struct Case {
        const char *name;
        std::vector<std::string> opts;
        std::string same_as;
    } cases[] = {
        {"track 0 muted", {"--mute", "0"}, song(r0, t1, t2)},
        {"tracks 0 and 1 muted", {"--mute", "0,1"}, song(r0, r1, t2)},
        {"track 2 muted", {"--mute", "2"}, song(t0, t1, r2)},
        {"track 1 alone", {"--solo", "1"}, song(r0, t1, r2)},
        {"tracks 0 and 2 alone", {"--solo", "2,0"}, song(t0, r1, t2)},
        {"a solo with one of its tracks muted", {"--solo", "0,1", "--mute", "1"}, song(t0, r1, r2)},
        {"a track the song has not", {"--mute", "7"}, song(t0, t1, t2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir + "/expected.kvs", c.same_as);
        run_result r = render("expected.kvs", {}, dir + "/expected.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        // The expected song is rendered on one thread and this one on two, so equal bytes also
        // rule out an effect of the thread count.
        r = render("three.kvs", c.opts, dir + "/out.wav", "2");
        ASSERT_EQ(r.status, 0) << r.err;
        bytes_t got = read_file(dir + "/out.wav");
        // A plain WAV header takes 44 bytes, so a longer file holds samples too and the comparison
        // is not between two bare headers.
        ASSERT_GT(got.size(), 44u);
        EXPECT_TRUE(got == read_file(dir + "/expected.wav"));
    }
}

namespace {

/* SHA-256 of a file by the system's own tool. */
std::string sha256_of(const std::string &path)
{
    // The path stands between single quotes for the shell, so it must not contain one itself.
    std::string cmd = "sha256sum '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return "";
    char hex[65] = {0};
    // The tool prints 64 hex digits, a space and the file name. The width stops the read at 64,
    // which leaves the last byte of hex for the terminating zero. A tool that prints nothing gives
    // an empty string, which matches no digest line.
    int got = fscanf(p, "%64s", hex);
    pclose(p);
    return got == 1 ? hex : "";
}

} // namespace

TEST_F(PieceTest, TheDigestIsTheSha256OfTheSamplesAndOfTheEventLists)
{
    for (const char *song : {"echoes.kvs", "held.kvs"}) {
        SCOPED_TRACE(song);
        run_result r = render(song, {"--digest"}, dir + "/out.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        wav_file w = read_wav(dir + "/out.wav");
        ASSERT_TRUE(w.complete);
        // The digest covers the samples and not the WAV header, so the sample data go into a file
        // of their own for the system tool to hash.
        write_file(dir + "/data", w.data);
        EXPECT_EQ(r.out, "sound sha256 " + sha256_of(dir + "/data") + " 44100 Hz 2 channels " +
                             std::to_string(w.frames()) + " frames\n");

        run_result t = run_kvor({"-T", "--digest", dir + "/" + song});
        ASSERT_EQ(t.status, 0) << t.err;
        // The digest line comes after the event lists, so the last match splits the output in two:
        // the lists before it, and the line itself.
        size_t last = t.out.rfind("events sha256 ");
        ASSERT_NE(last, std::string::npos);
        std::string lists = t.out.substr(0, last);
        run_result plain = run_kvor({"-T", dir + "/" + song});
        // With --digest the lists must be the ones printed without it, so the option adds a line
        // and changes nothing else. The hash is then taken over exactly that text.
        EXPECT_EQ(lists, plain.out);
        write_file(dir + "/lists", lists);
        EXPECT_EQ(t.out.substr(last), "events sha256 " + sha256_of(dir + "/lists") + "\n");
    }
}

TEST_F(PieceTest, TheRecordNamesTheFirstSecondThatDiffers)
{
    /* four bars of 2 s: a change in one bar shows from its first second */
    const std::string bars[4] = {"z8 c e g c' e g c' e |", "z4 c g e c' |", "z2 e g |", "z1 c' |"};
    // Builds the song with one bar replaced. An index of -1 matches no bar and gives the original.
    auto song = [&](int changed, const std::string &instead) {
        std::string s = "T 120 M 4/4\n{ wav 'loop.wav' c5 c0 c9 100 1700 } o 4 v 0.5\n";
        for (int b = 0; b < 4; b++)
            s += (b == changed ? instead : bars[b]) + "\n";
        return s;
    };
    write_file(dir + "/song.kvs", song(-1, ""));
    std::string record = dir + "/song.digest";
    run_result r = render("song.kvs", {"--expect", record}, dir + "/out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    // With no record at the path, the run writes one, says so and still succeeds. The later runs
    // are compared with it.
    EXPECT_EQ(r.err, "kvor: no digest record '" + record + "' yet: recorded this render's\n");
    ASSERT_TRUE(file_exists(record));
    bytes_t recorded = read_file(record);

    // The unchanged song must match on four threads as well, without a message and without the
    // record being touched.
    r = render("song.kvs", {"--expect", record}, dir + "/out.wav", "4");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(record) == recorded);

    // Bars start at 0, 2, 4 and 6 s. In the second bar only the fourth quarter differs, at 2 + 1.5
    // = 3.5 s, so second 3 is named and not second 2. The quieter bar sets v back to 0.5 at its
    // end so that the bars after it stay as they were.
    struct Case {
        const char *name;
        int bar;
        std::string instead;
        const char *names; /* what the message says first */
    } cases[] = {
        {"a note of the second bar", 1, "z4 c g e d' |", "from second 3 (0:03) on: its level there was "},
        {"the first bar quieter", 0, "v 0.25 z8 c e g c' e g c' e v 0.5 |", "from second 0 (0:00) on: its level there was "},
        {"a last note shorter", 3, "z2 c' c' |", "from second 6 (0:06) on: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir + "/edited.kvs", song(c.bar, c.instead));
        run_result e = render("edited.kvs", {"--expect", record}, dir + "/out.wav");
        EXPECT_EQ(e.status, KVOR_EXIT_DIGEST);
        // Only the start of the message is compared, since the levels that follow depend on the
        // edit.
        std::string head = "kvor: the sound differs from '" + record + "' " + c.names;
        EXPECT_EQ(e.err.substr(0, head.size()), head) << e.err;
        // A difference must leave the record alone, or the next run would be measured against the
        // edited song.
        EXPECT_TRUE(read_file(record) == recorded);
    }

    /* the first bar at half the volume: the level told drops by 6 dB */
    write_file(dir + "/edited.kvs", song(0, "v 0.25 z8 c e g c' e g c' e v 0.5 |"));
    run_result q = render("edited.kvs", {"--expect", record}, dir + "/out.wav");
    // Halving the amplitude is 20 * log10(0.5), about -6.02 dB, which is printed with one decimal
    // as -6.0.
    EXPECT_NE(q.err.find(", -6.0"), std::string::npos) << q.err;

    write_file(dir + "/bad.digest", "kvor-digest 1 44100 2 oops\n");
    run_result bad = render("song.kvs", {"--expect", dir + "/bad.digest"}, dir + "/out.wav");
    // A record that can't be read is a usage error, with a status of its own apart from the one
    // for a sound that differs.
    EXPECT_EQ(bad.status, KVOR_EXIT_USAGE);
    EXPECT_EQ(bad.err, "Error: '" + dir + "/bad.digest' is no digest record of kvor (--expect)\n");
}

namespace {

/* The figure after "what: integrated " in a loudness report line. */
double integrated_of(const std::string &out, const std::string &what)
{
    // The key begins with "loudness ", so asking for "mix" does not find the line of "stem mix".
    std::string key = "loudness " + what + ": integrated ";
    size_t at = out.find(key);
    // A missing line gives NaN, which fails the near, less and greater checks of the callers, so a
    // lost report line can't pass unnoticed.
    if (at == std::string::npos)
        return NAN;
    return strtod(out.c_str() + at + key.size(), nullptr);
}

} // namespace

TEST_F(PieceTest, TheLoudnessReportMeetsTheNamedTargets)
{
    /* a steady tone, far from its peaks at any target here */
    write_temp_file(dir, "steady.wav", make_wav_bytes(1, 44100, 16, tone(44100, 1, 100.0, 3000)));
    // The loop of 44000 frames holds 440 whole periods of the 100-frame tone, so it wraps without
    // a jump. Three whole notes at 60 beats a minute give 12 s of even level to measure.
    write_file(dir + "/steady.kvs", "T 60 { wav 'steady.wav' c5 c0 c9 0 44000 } o 5 v 0.5 z1 c c c\n");
    // A target may be a name or a plain number, and either may follow "album:". The second field
    // is the integrated loudness the finished mix must report.
    struct Case {
        const char *target;
        double lufs;
    } cases[] = {
        {"streaming", -14.0},
        {"broadcast", -23.0},
        {"podcast", -16.0},
        {"-19.5", -19.5},
        {"album:podcast", -16.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        run_result r = render("steady.kvs", {"-n", c.target, "--loudness"}, dir + "/out.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NEAR(integrated_of(r.out, "mix"), c.lufs, 0.1) << r.out;
    }

    /* the stems are reported beside the mix, moved by the same gain */
    std::string stems = make_temp_dir();
    run_result s = render("echoes.kvs", {"-n", "broadcast", "--loudness", "--stems", stems}, dir + "/out.wav");
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_NEAR(integrated_of(s.out, "mix"), -23.0, 0.1) << s.out;
    EXPECT_NEAR(integrated_of(s.out, "stem mix"), -23.0, 0.1) << s.out;
    // The two tracks sound together, so each one alone lies below the mix. How far below depends
    // on the song, so only the direction is checked.
    EXPECT_LT(integrated_of(s.out, "stem 00-loop"), -23.0) << s.out;
    EXPECT_LT(integrated_of(s.out, "stem 01-loop"), -23.0) << s.out;
}

TEST_F(PieceTest, AnAlbumHasOneGainAndEachSongItsLoudness)
{
    /* two songs, the second 10 dB quieter than the first */
    write_temp_file(dir, "steady.wav", make_wav_bytes(1, 44100, 16, tone(44100, 1, 100.0, 3000)));
    // 0.189737 is 0.6 divided by 10 to the power 10 / 20, which puts the second song 10 dB under
    // the first at equal length.
    write_file(dir + "/album.kvs", "T 60 { wav 'steady.wav' c5 c0 c9 0 44000 }\n"
                                   "{ song_info 'A' 'Loud' } o 5 v 0.6 z1 c c c\n"
                                   "{ song_info 'A' 'Quiet' } v 0.189737 c c c\n");
    std::string cue = dir + "/album.cue";
    run_result r = render("album.kvs", {"-n", "album:-20", "-C", cue}, dir + "/out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    double whole = integrated_of(r.out, "mix");
    double loud = integrated_of(r.out, "song 1 \"Loud / A\"");
    double quiet = integrated_of(r.out, "song 2 \"Quiet / A\"");
    // The album as a whole meets the target. Equal lengths with powers 1 and 0.1 average 0.55,
    // about 2.6 dB under the loud song, so the songs land near -17.4 and -27.4.
    EXPECT_NEAR(whole, -20.0, 0.1) << r.out;
    // One gain for both songs keeps the 10 dB between them; a gain for each song would have
    // brought them to the same loudness.
    EXPECT_NEAR(loud - quiet, 10.0, 0.2) << r.out;
    EXPECT_GT(loud, whole);
    EXPECT_LT(quiet, whole);
}

TEST_F(PieceTest, AStemIsNeverWrittenOverTheOutputOrASample)
{
    /* the sample of track 1 where the stem of track 0 would go */
    std::string stems = make_temp_dir();
    write_temp_file(stems, "loop.wav", make_wav_bytes(1, 44100, 16, loop_wave()));
    write_temp_file(stems, "00-loop.wav", make_wav_bytes(1, 44100, 16, loop_wave()));
    bytes_t sample = read_file(stems + "/00-loop.wav");
    // Track 0 plays loop.wav, so its stem would be named 00-loop.wav, and that is the very file
    // track 1 reads its sample from.
    write_file(stems + "/own.kvs", "{ wav 'loop.wav' c5 c0 c9 100 1700 } o 4 z4 c e g\n\\\n"
                                   "{ wav '00-loop.wav' c5 c0 c9 100 1700 } o 5 z4 c e g\n");
    // In the first case the output is placed where the mix's stem would go, in the second a sample
    // lies where a track's stem would go. Both must end in a usage error that names the two files.
    struct Case {
        const char *name;
        std::string song, out, message;
    } cases[] = {
        {"the output", dir + "/echoes.kvs", stems + "/mix.wav",
         "kvor: the stem '" + stems + "/mix.wav' is the same file as the output '" + stems + "/mix.wav'\n"},
        {"a sample", stems + "/own.kvs", dir + "/out.wav",
         "kvor: the stem '" + stems + "/00-loop.wav' is the same file as the sample '" + stems + "/00-loop.wav'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(c.out.c_str());
        // The command is built here and not by render(), which looks for its songs in dir only,
        // while one of these lies in the stems directory.
        run_result r = run_kvor({"-D", "0", "-d", "wav", "-o", c.out, "--stems", stems, c.song});
        EXPECT_EQ(r.status, KVOR_EXIT_USAGE);
        EXPECT_EQ(r.err, c.message);
        EXPECT_FALSE(file_exists(c.out));
        EXPECT_TRUE(read_file(stems + "/00-loop.wav") == sample);
        // The listing must hold just the three files put there by the test, which shows that the
        // refusal came before even the stems without a clash were written.
        std::vector<std::string> left = dir_entries(stems);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"00-loop.wav", "loop.wav", "own.kvs"}));
    }
}
