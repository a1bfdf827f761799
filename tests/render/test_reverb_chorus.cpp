/*
 * The song's reverb and chorus as they are heard: what a render with them
 * adds to the same render played dry (--dry), for sends from the track's
 * controllers and from a SoundFont zone's own generators; the songs that
 * keep every byte because nothing sends; and the reverb's tail after the
 * last note.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "renders.h"

#include "engine/engine.h"

namespace {

const int RATE = 44100;

/* A looped sine of 441 Hz, as a WAV file and as a bank's sample. */
std::vector<int16_t> sine_points(void)
{
    std::vector<int16_t> s(4400);
    for (int k = 0; k < 4400; k++)
        s[k] = (int16_t)lrint(12000.0 * sin(2.0 * M_PI * k / 100.0));
    return s;
}

/* The test's directory: sine.wav and fx.sf2, whose instruments play the
   same looped sine and differ only in their zones' sends: none, a reverb
   send of 50 % or of 90 %, a chorus send of 30 %. */
std::string fx_dir(void)
{
    std::string dir = make_temp_dir();
    std::vector<int16_t> pts = sine_points();
    write_temp_file(dir, "sine.wav", make_wav_bytes(1, RATE, 16, std::vector<int>(pts.begin(), pts.end())));
    sf2_sample_desc sine{"sine", pts, 0, 4400, RATE, 69, 1};
    auto zone = [](std::vector<std::pair<int, int>> sends) {
        sf2_zone_desc z;
        z.sample = 0;
        z.extra = {{SF2_GEN_SAMPLE_MODES, 1}};
        z.extra.insert(z.extra.end(), sends.begin(), sends.end());
        return z;
    };
    sf2_bank b = make_sf2_bank({{"Plain", {zone({})}},
                                {"Reverb500", {zone({{SF2_GEN_REVERB_SEND, 500}})}},
                                {"Reverb900", {zone({{SF2_GEN_REVERB_SEND, 900}})}},
                                {"Chorus300", {zone({{SF2_GEN_CHORUS_SEND, 300}})}}},
                               {sine});
    write_temp_file(dir, "fx.sf2", make_sf2_bytes(b));
    return dir;
}

/* The song rendered to a stereo WAV file, with the options given. */
wav_file render_song(const std::string &dir, const std::string &song, std::vector<std::string> opts = {})
{
    std::vector<std::string> args = {"-c", "2", "-v", "0.2"};
    args.insert(args.end(), opts.begin(), opts.end());
    return render_score_wav(dir, song, args);
}

/* The energy of what the units added to the song over frames [from, to):
   the render less the same render played dry. */
double wet_energy(const std::string &dir, const std::string &song, int from, int to)
{
    wav_file w = render_song(dir, song);
    wav_file d = render_song(dir, song, {"--dry"});
    EXPECT_GE(w.frames(), (size_t)to);
    EXPECT_GE(d.frames(), (size_t)to);
    if (w.frames() < (size_t)to || d.frames() < (size_t)to)
        return 0.0;
    double e = 0.0;
    for (int f = from; f < to; f++)
        for (int c = 0; c < 2; c++) {
            double x = (double)w.at(f, c) - d.at(f, c);
            e += x * x;
        }
    return e;
}

const char *const WAVE = "{ wav 'sine.wav' a4 c0 c9 0 4400 } ";
/* a held note of 2 s at the default tempo */
const char *const NOTE = "v 0.5 s 1 z1 a\n";

} // namespace

/* The wet part grows with the send as the voice sends: a wave or patch
   voice the controller over 127, a SoundFont voice its zone's generator
   plus 20 % of the controller (the default modulators of CC91 and CC93),
   held to 100 %, the zone's own send playing also where its track sends
   nothing but another track does. Each case's wet level against the
   reference's, in dB, over the held note once the room has filled. */
TEST(ReverbChorus, TheWetPartFollowsTheSends)
{
    std::string dir = fx_dir();
    const std::string sf2 = "{ sf2 'fx.sf2' '";
    const std::string other = "\\\n{ wav 'sine.wav' a4 c0 c9 0 4400 } { reverb_send 1 }\n";
    const struct {
        const char *name;
        std::string song, reference;
        double db;
    } cases[] = {
        {"a wave: the reverb at half the controller", std::string(WAVE) + "{ reverb_send 0.5 } " + NOTE,
         std::string(WAVE) + "{ reverb_send 1 } " + NOTE, 20.0 * log10(0.5)},
        {"a wave: the chorus at a quarter", std::string(WAVE) + "{ chorus_send 0.25 } " + NOTE,
         std::string(WAVE) + "{ chorus_send 1 } " + NOTE, 20.0 * log10(0.25)},
        {"a zone's reverb send of 50 % and the controller at 127", sf2 + "Reverb500' } { reverb_send 1 } " + NOTE,
         sf2 + "Plain' } { reverb_send 1 } " + NOTE, 20.0 * log10((0.5 + 0.2 * 127 / 128) / (0.2 * 127 / 128))},
        {"a zone's send where only another track sends", sf2 + "Reverb500' } " + NOTE + other,
         sf2 + "Plain' } { reverb_send 1 } " + NOTE + other, 20.0 * log10(0.5 / (0.2 * 127 / 128))},
        {"a zone's send and the controller held to 100 %", sf2 + "Reverb900' } { reverb_send 1 } " + NOTE,
         sf2 + "Plain' } { reverb_send 1 } " + NOTE, 20.0 * log10(1.0 / (0.2 * 127 / 128))},
        {"a zone's controller at 64", sf2 + "Plain' } { reverb_send 0.503937 } " + NOTE,
         sf2 + "Plain' } { reverb_send 1 } " + NOTE, 20.0 * log10(64.0 / 127.0)},
        {"a zone's chorus send of 30 % and the controller at 64", sf2 + "Chorus300' } { chorus_send 0.503937 } " + NOTE,
         sf2 + "Plain' } { chorus_send 1 } " + NOTE, 20.0 * log10((0.3 + 0.1) / (0.2 * 127 / 128))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        double got = wet_energy(dir, c.song, RATE, 19 * RATE / 10);
        double ref = wet_energy(dir, c.reference, RATE, 19 * RATE / 10);
        ASSERT_GT(ref, 1e6);
        ASSERT_GT(got, 0.0);
        EXPECT_NEAR(10.0 * log10(got / ref), c.db, 0.1);
    }
}

/* The track's expression lowers what a voice sends as it lowers the voice
   itself, once: a SoundFont voice through its modulators, a wave through
   its track's gain. The wet part's drop equals the dry part's. */
TEST(ReverbChorus, ExpressionLowersTheSendAsTheVoice)
{
    std::string dir = fx_dir();
    auto dry_energy = [&](const std::string &song) {
        wav_file d = render_song(dir, song, {"--dry"});
        double e = 0.0;
        for (int f = RATE; f < 19 * RATE / 10 && (size_t)f < d.frames(); f++)
            for (int c = 0; c < 2; c++)
                e += (double)d.at(f, c) * d.at(f, c);
        return e;
    };
    const std::string sf2 = "{ sf2 'fx.sf2' 'Plain' } { reverb_send 1 } ", wave = std::string(WAVE) + "{ reverb_send 1 } ";
    for (const std::string &voice : {sf2, wave}) {
        SCOPED_TRACE(voice);
        std::string soft = voice + "{ expression 0.503937 } " + NOTE, full = voice + NOTE;
        double wet = 10.0 * log10(wet_energy(dir, soft, RATE, 19 * RATE / 10) / wet_energy(dir, full, RATE, 19 * RATE / 10));
        double dry = 10.0 * log10(dry_energy(soft) / dry_energy(full));
        EXPECT_LT(dry, -3.0);
        EXPECT_NEAR(wet, dry, 0.1);
    }
}

/* Where no track sends, or --dry is given, the units are off: the song
   renders byte for byte as the same song without a send, a zone's own
   sends included. */
TEST(ReverbChorus, NoSendNoUnits)
{
    std::string dir = fx_dir();
    const std::string plain = "{ sf2 'fx.sf2' 'Plain' } v 0.5 z4 a e' a\n\\\n" + std::string(WAVE) + NOTE;
    wav_file want = render_song(dir, plain);
    ASSERT_GT(want.frames(), (size_t)RATE);
    const struct {
        const char *name;
        std::string song;
        std::vector<std::string> opts;
    } cases[] = {
        {"a reverb send of 0", "{ sf2 'fx.sf2' 'Plain' } { reverb_send 0 } v 0.5 z4 a e' a\n\\\n" + std::string(WAVE) + NOTE, {}},
        {"sends of 0, one ramped to 0", "{ sf2 'fx.sf2' 'Plain' } { chorus_send 0 } v 0.5 z4 a e' a\n\\\n" + std::string(WAVE) + "{ reverb_send 0 1 } " + NOTE, {}},
        {"zones that send by themselves", "{ sf2 'fx.sf2' 'Reverb900' } v 0.5 z4 a e' a\n\\\n" + std::string(WAVE) + NOTE, {}},
        {"sends of 1 played dry", "{ sf2 'fx.sf2' 'Reverb500' } { reverb_send 1 } v 0.5 z4 a e' a\n\\\n" + std::string(WAVE) + "{ chorus_send 1 } " + NOTE, {"--dry"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wav_file got = render_song(dir, c.song, c.opts);
        ASSERT_EQ(got.frames(), want.frames());
        EXPECT_TRUE(got.samples == want.samples);
    }
}

/* The reverb rings on after the last note and the render waits for it:
   its tail falls by about 60 dB a second and ends in silence, a few
   tenths of a second after the dry render's end. */
TEST(ReverbChorus, TheTailRingsOnAndEnds)
{
    std::string dir = fx_dir();
    std::string song = std::string(WAVE) + "{ reverb_send 1 } { sustain 5ms } " + NOTE;
    wav_file wet = render_song(dir, song);
    wav_file dry = render_song(dir, song, {"--dry"});
    ASSERT_GT(dry.frames(), (size_t)(2 * RATE));
    ASSERT_GT(wet.frames(), dry.frames() + RATE / 4) << "the tail is played";
    EXPECT_LT(wet.frames(), dry.frames() + 3 * RATE) << "and ends";

    auto level = [&](size_t from, size_t n) {
        double e = 0.0;
        for (size_t f = from; f < from + n && f < wet.frames(); f++)
            for (int c = 0; c < 2; c++)
                e += (double)wet.at(f, c) * wet.at(f, c);
        return 10.0 * log10(e / (2.0 * n) + 1e-12);
    };
    size_t end = dry.frames();
    double at_end = level(end, RATE / 50);
    EXPECT_GT(at_end, 40.0) << "the tail is heard (dB of 16-bit steps)";
    /* a quarter second of 60 dB a second, give or take the room's ripple:
       measured on the energy still to come (a pure tone's tail beats
       between the room's resonances, so a short window's level swings by
       more than the decay), from the time the room's longest line has
       passed the end of the note on */
    auto left_db = [&](size_t from) {
        double e = 0.0;
        for (size_t f = from; f < wet.frames(); f++)
            for (int c = 0; c < 2; c++)
                e += (double)wet.at(f, c) * wet.at(f, c);
        return 10.0 * log10(e + 1e-12);
    };
    EXPECT_NEAR(left_db(end + RATE / 10) - left_db(end + RATE / 10 + RATE / 4), 15.0, 6.0);
    for (size_t f = wet.frames() - RATE / 100; f < wet.frames(); f++)
        for (int c = 0; c < 2; c++)
            EXPECT_LE(std::abs(wet.at(f, c)), 1) << "the last frames are silent";
}

/* The room answers a note after its shortest line has passed it on, at
   59.4 ms as FluidSynth's does, and at any rate: silent until then (the
   chorus, sent nothing, adds nothing), heard straight after. */
TEST(ReverbChorus, TheRoomAnswersAfterItsShortestLine)
{
    std::string dir = fx_dir();
    const std::string song = std::string(WAVE) + "{ reverb_send 1 } " + NOTE;
    for (int rate : {44100, 22050, 48000}) {
        SCOPED_TRACE(rate);
        std::string r = std::to_string(rate);
        wav_file w = render_song(dir, song, {"-r", r});
        wav_file d = render_song(dir, song, {"-r", r, "--dry"});
        size_t first = (size_t)(0.0590 * rate), heard = (size_t)(0.0600 * rate);
        ASSERT_GT(d.frames(), heard + (size_t)rate / 100);
        ASSERT_GE(w.frames(), d.frames());
        int before = 0;
        for (size_t f = 0; f < first; f++)
            for (int c = 0; c < 2; c++)
                before = std::max(before, std::abs(w.at(f, c) - d.at(f, c)));
        EXPECT_EQ(before, 0) << "nothing before the shortest line";
        int after = 0;
        for (size_t f = heard; f < heard + (size_t)rate / 100; f++)
            for (int c = 0; c < 2; c++)
                after = std::max(after, std::abs(w.at(f, c) - d.at(f, c)));
        EXPECT_GT(after, 300) << "its first pass is heard";
    }
}
