/*
 * Kvorane tests - playing MIDI files with the kvor program: files written
 * as bytes in the test, by abc2midi from a tune written here and by kvor's
 * own export, played through a tiny bank built in the test and through
 * the General MIDI banks against FluidSynth.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "events.h"
#include "fixtures.h"
#include "base/base.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> bytes;

struct SmfPlayProgram : testing::Test {
    std::string dir, bank;
    std::vector<std::string> env;
    void SetUp() override
    {
        dir = make_temp_dir();
        env = {"HOME=" + dir};
        /* a sine of 441 Hz at key 69 as preset 0:0 and as the kit 128:0 */
        bank = write_temp_file(dir, "sine.sf2", make_sine_sf2_bytes({{"Piano", 0, 0}, {"Kit", 128, 0}}));
    }
    std::string put(const std::string &name, const bytes &b)
    {
        return write_temp_file(dir, name, bytes_t(b.begin(), b.end()));
    }
};

/* 96 ticks a quarter, 120 a minute: 192 ticks a second. A note at 0.5 s
   for half a second on channel 1, a kit note on channel 10 at 1.25 s. */
const bytes two_notes = {0x00, 0xFF, 0x03, 9, 'T', 'w', 'o', ' ', 'n', 'o', 't', 'e', 's', 0x60, 0x90, 69, 100,
                         0x60, 0x80, 69, 0, 0x30, 0x99, 69, 127, 0x60, 0x89, 69, 0};

TEST_F(SmfPlayProgram, AFileIsKnownByItsHeaderAndPlaysThroughTheBank)
{
    /* not named .mid: the header says what it is */
    std::string song = put("song.dat", make_smf(0, 96, {two_notes}));
    std::string wav = dir + "/out.wav";
    run_result r = run_kvor({"--bank", bank, "-o", wav, "-d", "wav", song}, dir, env);
    ASSERT_EQ(r.status, 0) << r.err;
    int rate = 0;
    std::vector<double> lv = wav_tenth_levels(wav, &rate);
    ASSERT_EQ(rate, 44100);
    ASSERT_GE(lv.size(), 15u);
    /* silence before the first note, sound in both notes */
    for (int k = 0; k < 5; k++)
        EXPECT_LT(lv[(size_t)k], -80.0) << k;
    EXPECT_GT(lv[6], -40.0);
    EXPECT_GT(lv[13], -40.0);
}

TEST_F(SmfPlayProgram, TheHeaderDecidesWhatAnArgumentIs)
{
    struct hcase {
        const char *what;
        const char *name;
        bytes content;
        std::vector<std::string> options;
        int status;
        const char *says; /* in the trace or the messages */
    };
    std::string score = "z4 c d e";
    const std::vector<hcase> cases = {
        {"a MIDI file named .kvs", "song.kvs", make_smf(0, 96, {two_notes}), {"-T"}, 0, "CTL: reverb_send"},
        {"a score named .mid", "song.mid", bytes(score.begin(), score.end()), {"-T"}, 0, "NOTE--- TRK:  0"},
        {"a MIDI file sent to MIDI", "song.mid", make_smf(0, 96, {two_notes}), {"-M", "-o", "x.mid"}, KVOR_EXIT_USAGE, "is a MIDI file already"},
    };
    for (const hcase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = put(c.name, c.content);
        std::vector<std::string> args = {"--bank", bank};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(path);
        run_result r = run_kvor(args, dir, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
}

TEST_F(SmfPlayProgram, TheTraceShowsTheSongEventsOfTheFile)
{
    std::string song = put("song.mid", make_smf(0, 96, {two_notes}));
    run_result r = run_kvor({"--bank", bank, "-T", song}, dir, env);
    ASSERT_EQ(r.status, 0) << r.err;
    struct tcase {
        const char *line;
    };
    for (const char *want : {"TEMPO-- TRK: -1", "AMOUNT: 240.000", "SONGNFO TRK: -1", "NAME: 'Two notes'",
                             "SF2---- TRK:  0", "SF2---- TRK:  1", "CTL: reverb_send TO: 40.000",
                             "  0.500 NOTE--- TRK:  0", "  1.250 NOTE--- TRK:  1"}) {
        SCOPED_TRACE(want);
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    }
}

TEST_F(SmfPlayProgram, EveryOutputOfAScoreServesAFile)
{
    std::string song = put("song.mid", make_smf(0, 96, {two_notes}));
    /* standard output */
    run_result s = run_kvor({"--bank", bank, "-o", "-", song}, dir, env);
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out.compare(0, 4, "RIFF"), 0);
    /* FLAC, with a CUE sheet titled by the file's track name */
    std::string flac = dir + "/out.flac", cue = dir + "/out.cue";
    run_result f = run_kvor({"--bank", bank, "-o", flac, "-C", cue, song}, dir, env);
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(read_text_file(flac).compare(0, 4, "fLaC"), 0);
    EXPECT_NE(read_text_file(cue).find("TITLE \"Two notes\""), std::string::npos) << read_text_file(cue);
    /* the rate, and a skip of the notes of the first second */
    std::string full = dir + "/full.wav", wav = dir + "/r.wav";
    ASSERT_EQ(run_kvor({"--bank", bank, "-r", "22050", "-o", full, "-d", "wav", song}, dir, env).status, 0);
    ASSERT_EQ(run_kvor({"--bank", bank, "-r", "22050", "-s", "1", "-o", wav, "-d", "wav", song}, dir, env).status,
              0);
    int rate = 0;
    auto sounding = [](const std::vector<double> &lv) {
        return std::count_if(lv.begin(), lv.end(), [](double l) { return l > -40.0; });
    };
    std::vector<double> all = wav_tenth_levels(full, &rate);
    EXPECT_EQ(rate, 22050);
    std::vector<double> skipped = wav_tenth_levels(wav, &rate);
    EXPECT_EQ(rate, 22050);
    /* the first note's five tenths are gone, the kit note's are there */
    EXPECT_GE(sounding(all), sounding(skipped) + 5);
    EXPECT_GE(sounding(skipped), 3);
}

TEST_F(SmfPlayProgram, DamagedFilesAndMissingBanksEndWithOneMessage)
{
    struct fcase {
        const char *what;
        bytes file;
        std::vector<std::string> extra; /* options before the file */
        int status;
        std::string says;
    };
    bytes cut = make_smf(0, 96, {two_notes});
    cut.resize(cut.size() - 5);
    bytes no_status = make_smf(0, 96, {{0x00, 69, 100}});
    const std::vector<fcase> cases = {
        {"a cut chunk", cut, {"--bank", bank}, KVOR_EXIT_COMPILE, "song.mid: byte 18: a track of"},
        {"running status without a status", no_status, {"--bank", bank}, KVOR_EXIT_COMPILE, "song.mid: byte 23: a data byte"},
        {"a bank that is not there", make_smf(0, 96, {two_notes}), {"--bank", dir + "/none.sf2"}, KVOR_EXIT_LOAD, "none.sf2' cannot be read as a SoundFont bank"},
    };
    for (const fcase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string song = put("song.mid", c.file);
        std::vector<std::string> args = c.extra;
        args.insert(args.end(), {"-o", dir + "/x.wav", "-d", "wav", song});
        run_result r = run_kvor(args, dir, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(file_exists(dir + "/x.wav"));
    }
}

TEST_F(SmfPlayProgram, WithoutABankTheFirstGeneralMidiBankFoundIsNamed)
{
    std::string song = put("song.mid", make_smf(0, 96, {two_notes}));
    run_result r = run_kvor({"-T", song}, dir, env);
    ASSERT_EQ(r.status, 0) << r.err;
    /* setup installs the Debian banks: the default one is found first */
    EXPECT_NE(r.err.find("through the bank /usr/share/sounds/sf2/default-GM.sf2"), std::string::npos) << r.err;
    /* a General MIDI bank in the library path comes before */
    ASSERT_EQ(system(("mkdir -p '" + dir + "/kvorlib' && cp '" + bank + "' '" + dir + "/kvorlib/TimGM6mb.sf2'").c_str()),
              0);
    r = run_kvor({"-T", song}, dir, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("kvorlib/TimGM6mb.sf2"), std::string::npos) << r.err;
}

/* The NOTE lines of a trace: (time, key) pairs. */
std::vector<std::pair<double, int>> traced_notes(const std::string &out)
{
    std::vector<std::pair<double, int>> r;
    std::istringstream in(out.substr(0, out.find("SOFTWARE SYNTHESIZER")));
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("NOTE--- ");
        if (at == std::string::npos)
            continue;
        double t = atof(line.c_str());
        size_t v = line.find("VAL:");
        r.push_back({t, atoi(line.c_str() + v + 4)});
    }
    return r;
}

TEST_F(SmfPlayProgram, ATuneThroughAbc2midiPlaysItsNotes)
{
    if (system("command -v abc2midi >/dev/null 2>&1") != 0)
        FAIL() << "abc2midi is not installed (scripts/setup.sh installs abcmidi)";
    /* four bars in 3/4 at 90 a minute: a quaver is a third of a second */
    std::string abc = dir + "/tune.abc";
    write_file(abc, std::string("X:1\nT:Waltz for the test\nM:3/4\nL:1/8\nQ:1/4=90\nK:D\n"
                                "%%MIDI program 40\n"
                                "DF AF dA|B2 G2 E2|FA dA FD|E6|]\n"));
    std::string mid = dir + "/tune.mid";
    ASSERT_EQ(system(("abc2midi '" + abc + "' -o '" + mid + "' >/dev/null 2>&1").c_str()), 0);
    /* program 40 is in the General MIDI banks, not in the sine bank */
    run_result r = run_kvor({"-T", mid}, dir, env);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<double, int>> notes = traced_notes(r.out);
    const int keys[] = {62, 66, 69, 66, 74, 69, 71, 67, 64, 66, 69, 74, 69, 66, 62, 64};
    const double eighths[] = {0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 13, 14, 15, 16, 17, 18};
    ASSERT_EQ(notes.size(), 16u) << r.out;
    double first = notes[0].first;
    for (size_t k = 0; k < 16; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(notes[k].second, keys[k]);
        EXPECT_NEAR(notes[k].first - first, eighths[k] / 3.0, 0.0015);
    }
    EXPECT_NE(r.out.find("NAME: 'Waltz for the test'"), std::string::npos);
}

TEST_F(SmfPlayProgram, KvorsOwnExportPlaysBackTheScoresNotes)
{
    /* at 150 a minute a quarter note lasts 0.4 s; the tempo changes to 75 */
    std::string score = dir + "/s.kvs";
    write_file(score, std::string("{ midi_channel 1 } T 150 z4 c d e f T 75 g a\n"
                                  "\\ { midi_channel 2 } o 3 z2 c g\n"));
    std::string mid = dir + "/s.mid";
    ASSERT_EQ(run_kvor({"-M", "-o", mid, score}, dir, env).status, 0);
    run_result r = run_kvor({"--bank", bank, "-T", mid}, dir, env);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<double, int>> notes = traced_notes(r.out);
    std::vector<std::pair<double, int>> want = {{0.0, 60}, {0.0, 36}, {0.4, 62}, {0.8, 64}, {0.8, 43}, {1.2, 65}, {1.6, 67}, {2.4, 69}};
    ASSERT_EQ(notes.size(), want.size()) << r.out;
    std::sort(notes.begin(), notes.end());
    std::sort(want.begin(), want.end());
    for (size_t k = 0; k < want.size(); k++) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(notes[k].first, want[k].first, 0.0015);
        EXPECT_EQ(notes[k].second, want[k].second);
    }
}

} // namespace

namespace {

/* The level of each second of a WAV file, dB of full scale. */
std::vector<double> second_levels(const std::string &path)
{
    int rate = 0;
    std::vector<double> tenths = wav_tenth_levels(path, &rate);
    std::vector<double> r;
    for (size_t s = 0; s + 10 <= tenths.size(); s += 10) {
        double e = 0;
        for (size_t k = s; k < s + 10; k++)
            e += pow(10.0, tenths[k] / 10.0);
        r.push_back(10 * log10(e / 10 + 1e-12));
    }
    return r;
}

/* The first frame whose level reaches -50 dBFS, in seconds. */
double first_onset(const std::string &path)
{
    wav_file w = read_wav(path);
    if (!w.ok || w.bits != 16)
        return -1;
    size_t n = w.data.size() / 2;
    for (size_t k = 0; k < n; k++) {
        int16_t v = (int16_t)(w.data[2 * k] | w.data[2 * k + 1] << 8);
        if (abs(v) > 104)
            return (double)(k / (size_t)w.channels) / w.rate;
    }
    return -1;
}

void put_ev(bytes &t, uint32_t delta, std::initializer_list<int> ev)
{
    bytes d = smf_vlq(delta);
    t.insert(t.end(), d.begin(), d.end());
    for (int b : ev)
        t.push_back((uint8_t)b);
}

/* Four tracks at 480 ticks a quarter and 120 a minute: a piano melody
   panned left, strings with volume, pan, expression and a bend, and a
   drum beat. */
bytes gm_song(void)
{
    bytes t0, mel, str, drums;
    put_ev(t0, 0, {0xFF, 0x51, 3, 0x07, 0xA1, 0x20});
    put_ev(mel, 0, {0xC0, 0});
    put_ev(mel, 0, {0xB0, 7, 100});
    put_ev(mel, 0, {0xB0, 10, 40});
    for (int k : {60, 64, 67, 72, 67, 64, 60, 62, 65, 69, 74, 69, 65, 62, 60}) {
        put_ev(mel, 0, {0x90, k, 90});
        put_ev(mel, 480, {0x80, k, 0});
    }
    put_ev(str, 0, {0xC1, 48});
    put_ev(str, 0, {0xB1, 7, 80});
    put_ev(str, 0, {0xB1, 10, 90});
    put_ev(str, 0, {0x91, 48, 70});
    put_ev(str, 0, {0x91, 55, 70});
    put_ev(str, 1920, {0xB1, 11, 60});
    put_ev(str, 1920, {0x81, 48, 0});
    put_ev(str, 0, {0x81, 55, 0});
    put_ev(str, 0, {0x91, 53, 80});
    put_ev(str, 960, {0xE1, 0, 0x50});
    put_ev(str, 960, {0xE1, 0, 0x40});
    put_ev(str, 1920, {0x81, 53, 0});
    for (int b = 0; b < 14; b++) {
        int key = b % 2 == 0 ? 36 : 38;
        put_ev(drums, b == 0 ? 0 : 240, {0x99, key, 100});
        put_ev(drums, 240, {0x89, key, 0});
    }
    return make_smf(1, 480, {t0, mel, str, drums});
}

} // namespace

/* A chord strummed on TimGM6mb's steel guitar, its notes 10 ticks (10.4
   ms) apart: the fifth of D and A beats about once a second (A's second
   harmonic against D's third), and how the beats fall within the note
   hangs on the notes' start frames to a fraction of a millisecond. Timed
   as FluidSynth's player times them, every tenth of a second is as loud
   as FluidSynth's after one offset; at the exact times they are not (the
   same notes started 1.5 to 3 ms later in FluidSynth, not all alike). */
TEST_F(SmfPlayProgram, AStrummedChordBeatsAsInFluidSynthOnItsClock)
{
    if (system("command -v fluidsynth >/dev/null 2>&1") != 0)
        FAIL() << "fluidsynth is not installed (scripts/setup.sh installs it)";
    std::vector<std::string> found = package_files("timgm6mb-soundfont", "TimGM6mb.sf2");
    ASSERT_FALSE(found.empty());
    const std::string &gm = found[0];
    bytes t;
    put_ev(t, 0, {0xC0, 25});
    put_ev(t, 0, {0x90, 62, 105});
    put_ev(t, 10, {0x90, 66, 105});
    put_ev(t, 10, {0x90, 69, 105});
    put_ev(t, 460, {0x80, 62, 0});
    put_ev(t, 0, {0x80, 66, 0});
    put_ev(t, 0, {0x80, 69, 0});
    std::string song = put("strum.mid", make_smf(0, 480, {t}));
    std::string f = dir + "/fluid.wav";
    std::string cmd = "fluidsynth -ni -R 0 -C 0 -F '" + f + "' -r 44100 '" + gm + "' '" + song + "' >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    int rate = 0;
    std::vector<double> lf = wav_tenth_levels(f, &rate);
    /* the chord held and its release: the first six tenths */
    const size_t n = 6;
    ASSERT_GE(lf.size(), n);
    struct ccase {
        const char *name;
        std::vector<std::string> options;
        bool alike;
    };
    const ccase cases[] = {
        {"FluidSynth's clock", {"--fluidsynth-clock"}, true},
        {"the exact times", {}, false},
    };
    for (const ccase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string k = dir + "/kvor.wav";
        std::vector<std::string> args = {"--bank", gm, "--dry", "-o", k, "-d", "wav"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(song);
        ASSERT_EQ(run_kvor(args, dir, env).status, 0);
        std::vector<double> lk = wav_tenth_levels(k, &rate);
        ASSERT_GE(lk.size(), n);
        double offset = 0;
        for (size_t s = 0; s < n; s++)
            offset += (lk[s] - lf[s]) / (double)n;
        double worst = 0;
        for (size_t s = 0; s < n; s++)
            worst = std::max(worst, std::fabs(lk[s] - lf[s] - offset));
        if (c.alike)
            EXPECT_LT(worst, 0.1);
        else
            EXPECT_GT(worst, 0.4);
    }
}

/* The same song through the same bank in kvor and in FluidSynth (reverb
   and chorus off, as kvor has none yet): after one offset for the two
   programs' master gains, each second as loud within 1.5 dB, and the
   first note at the same time. */
TEST_F(SmfPlayProgram, AGeneralMidiSongSoundsAsFluidSynthPlaysIt)
{
    if (system("command -v fluidsynth >/dev/null 2>&1") != 0)
        FAIL() << "fluidsynth is not installed (scripts/setup.sh installs it)";
    std::vector<std::string> banks = package_files("fluid-soundfont-gm", "FluidR3_GM.sf2");
    std::vector<std::string> sf3 = package_files("fluidr3mono-gm-soundfont", ".sf3");
    ASSERT_FALSE(banks.empty());
    ASSERT_FALSE(sf3.empty());
    banks.push_back(sf3[0]);
    std::string song = put("gm.mid", gm_song());
    for (const std::string &b : banks) {
        SCOPED_TRACE(b);
        std::string k = dir + "/kvor.wav", f = dir + "/fluid.wav";
        ASSERT_EQ(run_kvor({"--bank", b, "-o", k, "-d", "wav", song}, dir, env).status, 0);
        std::string cmd = "fluidsynth -ni -R 0 -C 0 -F '" + f + "' -r 44100 '" + b + "' '" + song + "' >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::vector<double> lk = second_levels(k), lf = second_levels(f);
        /* the seconds in which the song plays */
        size_t n = 7;
        ASSERT_GE(lk.size(), n);
        ASSERT_GE(lf.size(), n);
        double offset = 0;
        for (size_t s = 0; s < n; s++)
            offset += (lk[s] - lf[s]) / (double)n;
        for (size_t s = 0; s < n; s++) {
            SCOPED_TRACE(s);
            EXPECT_NEAR(lk[s] - lf[s], offset, 1.5);
        }
        EXPECT_NEAR(first_onset(k), first_onset(f), 0.005);
    }
}
