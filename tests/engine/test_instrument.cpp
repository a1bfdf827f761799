/*
 * Instruments: a fresh instrument, channel tables, layers and the search
 * for them, notes on and off, refused plays, and the frame with its
 * channel volumes, effect chains and end of track.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/base.h"
#include "engine/kernel.h"
#include "engine/engine.h"

namespace {

// The test owns its waves: ss_ins_add_layer stores the very pointer it is given, and the wave_ptr
// locals of a test body are destroyed before TearDown calls ss_ins_free, so freeing the instrument
// must not depend on its layers' waves.
struct wave_deleter {
    void operator()(ss_wave *w) const { ss_free_wave(w); }
};
typedef std::unique_ptr<ss_wave, wave_deleter> wave_ptr;

/* A looping mono wave of one value serving min_freq to max_freq. */
wave_ptr layer(double min_freq, double max_freq, double value = 1.0)
{
    ss_wave *w = ss_alloc_wave(100, 1, 44100, -1);
    ss_prepare_wave(w);
    for (int k = 0; k < 100; k++)
        w->wave[0][k] = value;
    // Note 69 is 440 Hz, so on this wave it steps one wave frame per output frame; 880 Hz steps
    // two.
    w->base_freq = 440.0;
    w->min_freq = min_freq;
    w->max_freq = max_freq;
    // A loop_start of 0 makes the voice loop until it is released; the tests that need a voice to
    // end by itself set -1. Since all 100 frames hold one value, the expected output does not
    // depend on where the voice is in the loop.
    w->loop_start = 0;
    w->loop_end = 99;
    return wave_ptr(w);
}

// Walks the next links, so it serves an instrument's voices and the pool's free queue alike; an
// empty list gives 0.
int count(const ss_gen *g)
{
    int n = 0;
    for (; g != nullptr; g = g->next)
        n++;
    return n;
}

// Each test gets a fresh instrument and a full voice pool. The pool and the settings are global,
// so they are set up again for each test, or one test's voices would reduce what the next can
// play.
class InsTest : public ::testing::Test {
protected:
    ss_ins ins;

    void SetUp() override
    {
        settings_reset();
        ss_engine_reset();
        // Must follow settings_reset, which would overwrite it. Without interpolation a voice
        // gives the wave's own values, which lets the tests compare with EXPECT_EQ.
        settings.ss_interpolation = 0;
        ss_gen_init();
        ss_ins_init(&ins);
    }
    void TearDown() override
    {
        ss_ins_free(&ins);
        settings_reset();
        ss_engine_reset();
    }

    /* One frame of the instrument into a fresh output frame. */
    std::vector<sample_t> frame(int *active = nullptr)
    {
        // The frame has to start at zero because ss_ins_frame adds to what the buffer holds. It
        // has 16 entries, the most channels an instrument can write.
        std::vector<sample_t> f(16, 0.0);
        int r = ss_ins_frame(&ins, f.data());
        if (active)
            *active = r;
        return f;
    }
};

} // namespace

TEST_F(InsTest, FreshInstrument)
{
    EXPECT_EQ(ins.n_channels, 2);
    EXPECT_EQ(ins.vols[0], 1.0);
    EXPECT_EQ(ins.vols[1], 1.0);
    EXPECT_EQ(ins.effs[0], nullptr);
    EXPECT_EQ(ins.effs[1], nullptr);
    // The sustain is in milliseconds: 50 ms is 2205 frames at 44100 Hz.
    EXPECT_EQ(ins.sustain, 50.0);
    EXPECT_EQ(ins.attack, 0.0);
    EXPECT_EQ(ins.vib_depth, 0.0);
    EXPECT_EQ(ins.vib_freq, 0.0);
    EXPECT_EQ(ins.portamento, 0.0);
    EXPECT_EQ(ins.disabled, 0);
    EXPECT_EQ(ins.n_layers, 0);
    EXPECT_EQ(ins.gens, nullptr);
}

TEST_F(InsTest, ChannelTables)
{
    struct {
        const char *name;
        int channel;
        sample_t vol;
        std::vector<sample_t> vols; /* after the call, from a fresh instrument */
    } cases[] = {
        {"channel 0", 0, 0.5, {0.5, 1.0}},
        {"channel 1", 1, 0.0, {1.0, 0.0}},
        {"channel 3 adds two", 3, 0.7, {1.0, 1.0, 1.0, 0.7}},
        {"channel 15, the last one", 15, 0.2, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 0.2}},
        {"channel 16 is refused", 16, 0.3, {1.0, 1.0}},
        {"channel -1 is refused", -1, 0.3, {1.0, 1.0}},
        {"huge channel is refused", 2147483647, 0.3, {1.0, 1.0}},
        {"very negative channel is refused", -2147483647 - 1, 0.3, {1.0, 1.0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest runs the fixture's set-up once per test, not per case, so it is repeated by
        // hand here. The channel tables only grow, and without a fresh instrument the 16 channels
        // of one case would still be there in the next.
        TearDown();
        SetUp();
        ss_ins_set_channel(&ins, c.channel, c.vol);
        ASSERT_EQ(ins.n_channels, (int)c.vols.size());
        for (int n = 0; n < ins.n_channels; n++) {
            // Channels added on the way to the requested one get volume 1.0 and no effects:
            // setting channel 3 creates channel 2 as well, at 1.0.
            EXPECT_EQ(ins.vols[n], c.vols[n]) << "channel " << n;
            EXPECT_EQ(ins.effs[n], nullptr);
        }
    }
}

TEST_F(InsTest, GrowingKeepsVolumesAndEffects)
{
    ss_ins_set_channel(&ins, 1, 0.25);
    ss_eff_echo(&ins.effs[1], 10.0, 0.5);
    // Growing the tables may move the array that holds the chain pointers, so the chain's own
    // address is kept to show that the same chain is carried over, with its state, and not
    // rebuilt.
    ss_eff *e = ins.effs[1];
    ss_ins_set_channel(&ins, 5, 0.5);
    ASSERT_EQ(ins.n_channels, 6);
    EXPECT_EQ(ins.vols[1], 0.25);
    EXPECT_EQ(ins.effs[1], e);
    ss_ins_set_channel(&ins, 2, 0.75);
    EXPECT_EQ(ins.n_channels, 6) << "the tables never shrink";
    EXPECT_EQ(ins.vols[2], 0.75);
    EXPECT_EQ(ins.vols[5], 0.5);
}

TEST_F(InsTest, Settings)
{
    ss_ins_set_sustain(&ins, 100.0);
    ss_ins_set_attack(&ins, 10.0);
    ss_ins_set_vibrato(&ins, 2.0, 5.0);
    ss_ins_set_portamento(&ins, 0.001);
    wave_ptr w = layer(0, 20000, 0.5);
    // ss_ins_play takes the wave directly, so no layer is needed; it returns 1 for a voice
    // started.
    ASSERT_EQ(ss_ins_play(&ins, 880.0, 0.5, 3, w.get()), 1);
    ss_gen *g = ins.gens;
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->note_id, 3);
    EXPECT_EQ(g->sustain, 4410);
    EXPECT_EQ(g->attack, 441);
    // The attack climbs from 0 in equal steps: a volume of 0.5 reached over 441 frames (10 ms) is
    // 0.5 / 441 a frame.
    EXPECT_DOUBLE_EQ(g->davol, 0.5 / 441);
    EXPECT_EQ(g->vol, 0.0);
    // The depth is converted like a time, from milliseconds to frames: 2.0 * 44.1 = 88.2.
    EXPECT_DOUBLE_EQ(g->vib_depth, 88.2);
    // The engine's 6.28 has to be repeated here; with 2 * M_PI the value would differ by far more
    // than EXPECT_DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(g->vib_inc, 5.0 * 6.28 / 44100);
    EXPECT_EQ(g->portamento, 0.001);
    EXPECT_DOUBLE_EQ(g->inc, 2.0);

    /* New settings leave the voice already sounding alone. */
    ss_ins_set_sustain(&ins, 1.0);
    EXPECT_EQ(g->sustain, 4410);
}

TEST_F(InsTest, FindLayer)
{
    // The ranges overlap from 400 to 500 Hz, so a frequency there matches both layers and the
    // starting index decides which is found.
    wave_ptr a = layer(0.0, 500.0), b = layer(400.0, 1000.0);
    ss_ins_add_layer(&ins, a.get());
    ss_ins_add_layer(&ins, b.get());
    ASSERT_EQ(ins.n_layers, 2);
    EXPECT_EQ(ins.layers[0], a.get());
    EXPECT_EQ(ins.layers[1], b.get());

    struct {
        const char *name;
        double freq;
        int start;
        ss_wave *found;
        // The index after the layer found, ready for the next search, or the number of layers when
        // none is found.
        int left;
    } cases[] = {
        {"450 from 0", 450.0, 0, a.get(), 1},
        {"450 from 1", 450.0, 1, b.get(), 2},
        {"450 from 2", 450.0, 2, nullptr, 2},
        {"upper bound is inclusive", 1000.0, 0, b.get(), 2},
        {"lower bound is inclusive", 400.0, 0, a.get(), 1},
        {"500 is in both", 500.0, 1, b.get(), 2},
        {"none covers", 2000.0, 0, nullptr, 2},
        {"just above", 1000.0000001, 0, nullptr, 2},
        {"from past the end", 450.0, 7, nullptr, 2},
        {"from a negative index", 450.0, -3, a.get(), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The index is both input and output. Passing it back walks the matches: 450 Hz from 0
        // finds the first layer and leaves 1, from 1 finds the second and leaves 2, from 2 finds
        // nothing. A start of -3 counts as 0, and 7 comes back as 2.
        int off = c.start;
        EXPECT_EQ(ss_ins_find_layer(&ins, c.freq, &off), c.found);
        EXPECT_EQ(off, c.left);
    }
    EXPECT_EQ(ss_ins_find_layer(&ins, 450.0, nullptr), a.get());
    EXPECT_EQ(ss_ins_find_layer(&ins, 1000.0, nullptr), b.get());
}

TEST_F(InsTest, NoteOnStartsOneVoicePerCoveringLayer)
{
    wave_ptr a = layer(0.0, 500.0), b = layer(400.0, 1000.0);
    ss_ins_add_layer(&ins, a.get());
    ss_ins_add_layer(&ins, b.get());
    struct {
        const char *name;
        int note;
        int started;
    } cases[] = {
        {"440 Hz in both", 69, 2},
        {"220 Hz in the first", 57, 1},
        {"about 2093 Hz in none", 96, 0},
        {"about 988 Hz in the second", 83, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // No frame is played between the cases, so earlier voices stay in the list (0, 2, 3, 3
        // before each case); hence the difference in counts and an identifier for each note.
        int before = count(ins.gens);
        EXPECT_EQ(ss_ins_note_on(&ins, c.note, 0.5, 100 + c.note), c.started);
        EXPECT_EQ(count(ins.gens), before + c.started);
        int same = 0;
        for (ss_gen *g = ins.gens; g; g = g->next)
            same += g->note_id == 100 + c.note;
        EXPECT_EQ(same, c.started);
    }
    /* The two voices of note 69: the second layer's is the newest. */
    ss_ins ins2;
    ss_ins_init(&ins2);
    ss_ins_add_layer(&ins2, a.get());
    ss_ins_add_layer(&ins2, b.get());
    ss_ins_note_on(&ins2, 69, 0.5, 1);
    // A new voice goes to the head of the list, so the list runs from newest to oldest.
    EXPECT_EQ(ins2.gens->w, b.get());
    EXPECT_EQ(ins2.gens->next->w, a.get());
    // The fixture frees only its own instrument.
    ss_ins_free(&ins2);
}

TEST_F(InsTest, RefusedPlays)
{
    wave_ptr a = layer(0.0, 500.0), b = layer(400.0, 1000.0);
    ss_ins_add_layer(&ins, a.get());
    ss_ins_add_layer(&ins, b.get());

    /* 255 voices taken elsewhere: a two-layer note gets one. */
    ss_gen *others = nullptr;
    for (int i = 0; i < 255; i++)
        ASSERT_NE(ss_gen_alloc(&others), nullptr);
    // The pool holds 256 voices. With one left, the first layer takes it and the second is
    // refused, and the note still counts the one that started.
    EXPECT_EQ(ss_ins_note_on(&ins, 69, 0.5, 1), 1);
    EXPECT_EQ(count(ins.gens), 1);
    EXPECT_EQ(ss_ins_play(&ins, 440.0, 0.5, 2, a.get()), -2);
    // ss_ins_play tells its refusals apart, -2 for no free voice and -1 for a disabled instrument,
    // but ss_ins_note_on only counts voices started, so both become 0.
    EXPECT_EQ(ss_ins_note_on(&ins, 57, 0.5, 3), 0);
    EXPECT_EQ(count(ins.gens), 1);

    // With these voices back in the pool, the refusals below can come only from the instrument
    // being disabled.
    ss_gen_free(&others, others);
    ss_ins_disable(&ins);
    EXPECT_EQ(ins.disabled, 1);
    EXPECT_EQ(ss_ins_play(&ins, 440.0, 0.5, 4, a.get()), -1);
    EXPECT_EQ(ss_ins_note_on(&ins, 57, 0.5, 5), 0);
    EXPECT_EQ(count(ins.gens), 1);
    EXPECT_NE(ss_gen_free_queue, nullptr) << "the refused play took no voice";
}

TEST_F(InsTest, PlayWithoutAWaveStartsNothing)
{
    EXPECT_EQ(ss_ins_play(&ins, 440.0, 0.5, 1, nullptr), 0);
    EXPECT_EQ(ins.gens, nullptr);
}

TEST_F(InsTest, NoteOff)
{
    wave_ptr a = layer(0.0, 20000.0);
    ss_ins_add_layer(&ins, a.get());
    ss_ins_note_on(&ins, 60, 0.5, 1);
    ss_ins_note_on(&ins, 64, 0.5, 2);
    ss_ins_note_on(&ins, 67, 0.5, 1);

    ss_ins_note_off(&ins, 9);
    for (ss_gen *g = ins.gens; g; g = g->next)
        EXPECT_NE(g->note_id, -1) << "an identifier not sounding changes nothing";

    // A release replaces the voice's note_id with -1, which is how released voices are counted
    // below. Notes 60 and 67 share identifier 1, so both are released.
    ss_ins_note_off(&ins, 1);
    int released = 0, still = 0;
    for (ss_gen *g = ins.gens; g; g = g->next) {
        released += g->note_id == -1;
        still += g->note_id == 2;
    }
    EXPECT_EQ(released, 2);
    EXPECT_EQ(still, 1);

    /* Releasing again does not restart the decay. */
    ss_gen *r = ins.gens;
    // Ten frames move the decay on, so a restart would show as a changed count. The voice outlives
    // them, its sustain being 2205 frames.
    for (int k = 0; k < 10; k++)
        frame();
    double dsvol = r->dsvol;
    int sustain = r->sustain;
    // Released voices carry -1 themselves, so this call matches them by identifier and must still
    // leave them alone.
    ss_ins_note_off(&ins, -1);
    EXPECT_EQ(r->dsvol, dsvol);
    EXPECT_EQ(r->sustain, sustain);
}

TEST_F(InsTest, FrameAppliesVolumesAndEffects)
{
    wave_ptr a = layer(0.0, 20000.0, 0.5);
    ss_ins_add_layer(&ins, a.get());
    ss_ins_set_channel(&ins, 1, 0.5);
    ss_ins_set_channel(&ins, 2, 2.0);
    ss_eff_distort(&ins.effs[2], 0.5);
    ss_ins_note_on(&ins, 69, 1.0, 1);
    ss_ins_note_on(&ins, 69, 0.5, 2);

    // Starting from 0.25 rather than 0 shows that the instrument adds to the frame instead of
    // replacing it.
    std::vector<sample_t> out(16, 0.25);
    EXPECT_EQ(ss_ins_frame(&ins, out.data()), 1);
    /* Voices sum to 0.5 + 0.25 = 0.75 in every channel. */
    EXPECT_DOUBLE_EQ(out[0], 0.25 + 0.75);
    EXPECT_DOUBLE_EQ(out[1], 0.25 + 0.375);
    // The volume comes before the effect: 0.75 * 2.0 = 1.5, which the distortion turns into 1.5 -
    // 0.5 * 1.5^3 = -0.1875. Distorting first and scaling after would give about 1.08.
    EXPECT_DOUBLE_EQ(out[2], 0.25 + (1.5 - 0.5 * 1.5 * 1.5 * 1.5));
    EXPECT_EQ(out[3], 0.25) << "channels past the instrument's are untouched";
}

TEST_F(InsTest, WaveChannelsLandOnInstrumentChannels)
{
    ss_wave *w = ss_alloc_wave(10, 2, 44100, -1);
    ss_prepare_wave(w);
    for (int k = 0; k < 10; k++) {
        w->wave[0][k] = 0.25;
        w->wave[1][k] = 0.5;
    }
    wave_ptr st(w);
    w->base_freq = 440.0;
    w->max_freq = 20000.0;
    w->loop_start = 0;
    w->loop_end = 9;
    // One instrument channel is skipped after each wave channel, so wave channels 0 and 1 land on
    // 0 and 2, and channels 1 and 3 stay silent.
    w->skip_channels = 1;
    ss_ins_add_layer(&ins, w);
    ss_ins_set_channel(&ins, 3, 1.0);
    ss_ins_note_on(&ins, 69, 1.0, 1);
    std::vector<sample_t> f = frame();
    EXPECT_EQ(f[0], 0.25);
    EXPECT_EQ(f[1], 0.0);
    EXPECT_EQ(f[2], 0.5);
    EXPECT_EQ(f[3], 0.0);
}

TEST_F(InsTest, FinishedVoicesGoBackToThePool)
{
    ss_wave *w = ss_alloc_wave(10, 1, 44100, -1);
    ss_prepare_wave(w);
    wave_ptr once(w);
    w->base_freq = 440.0;
    w->max_freq = 20000.0;
    // With no loop the voice plays frames 0 to 4, loop_end included, and ends in the fifth frame
    // played.
    w->loop_start = -1;
    w->loop_end = 4;
    ss_ins_add_layer(&ins, w);
    ss_ins_note_on(&ins, 69, 1.0, 1);
    ss_gen *g = ins.gens;
    for (int k = 0; k < 4; k++) {
        frame();
        EXPECT_EQ(ins.gens, g);
    }
    frame();
    EXPECT_EQ(ins.gens, nullptr);
    // A finished voice goes to the head of the free queue.
    EXPECT_EQ(ss_gen_free_queue, g);
}

TEST_F(InsTest, EndOfTrack)
{
    wave_ptr a = layer(0.0, 20000.0, 1.0);
    ss_ins_add_layer(&ins, a.get());
    ss_ins_set_sustain(&ins, 0.1);       /* 4 frames */
    ss_eff_comb(&ins.effs[0], 1.0, 0.5); /* 44 frames */
    ss_eff_comb(&ins.effs[1], 1.0, 0.5);
    ss_ins_note_on(&ins, 69, 1.0, 1);
    frame();
    ss_ins_note_off(&ins, 1);
    // Only a disabled instrument can reach its end; an enabled one stays active even when silent,
    // since a note may still come. Voices already sounding carry on with their release.
    ss_ins_disable(&ins);

    int active = 0;
    for (int k = 0; k < 4; k++) {
        frame(&active);
        EXPECT_EQ(active, 1) << "frame " << k << " of the release";
    }
    EXPECT_EQ(ins.gens, nullptr) << "the voice finished in the 4th";

    /* The comb's tail rings on after the last voice: halved every 44
       frames, it falls below half a 16-bit step after the master volume
       (0.5) in about 15 repeats, then stays there for a delay line's
       length before the chains are cleared. */
    int frames = 0;
    double loudest = 0;
    // The cap stops the test from hanging if the instrument stays active.
    while (active == 1 && frames < 10000) {
        std::vector<sample_t> f = frame(&active);
        loudest = std::max(loudest, std::fabs(f[0]));
        frames++;
    }
    EXPECT_GT(loudest, 0.1) << "the tail is heard";
    EXPECT_GT(frames, 14 * 44);
    EXPECT_LT(frames, 18 * 44);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(ins.effs[0], nullptr);
    EXPECT_EQ(ins.effs[1], nullptr);
    frame(&active);
    EXPECT_EQ(active, 0);
}

/* A chain that feeds back at full gain never falls silent: its tail is
   held to a minute after the instrument's last voice. */
TEST_F(InsTest, EndlessTailIsBounded)
{
    ss_eff_comb(&ins.effs[0], 1.0, 1.0);
    ss_wave *w = ss_alloc_wave(2, 1, 44100, -1);
    ss_prepare_wave(w);
    w->wave[0][0] = 1.0;
    wave_ptr click(w);
    w->base_freq = 440.0;
    w->max_freq = 20000.0;
    w->loop_start = -1;
    w->loop_end = 0;
    ss_ins_add_layer(&ins, w);
    ss_ins_note_on(&ins, 69, 1.0, 1);
    ss_ins_disable(&ins);
    sample_t out[SS_BLOCK_FRAMES * 2];
    long frames = 0;
    int active = SS_BLOCK_FRAMES;
    while (active == SS_BLOCK_FRAMES && frames < 70L * 44100) {
        for (sample_t &s : out)
            s = 0.0;
        // Returns the frames for which the instrument was active; fewer than a whole block means
        // it ended within this one.
        active = ss_ins_block(&ins, settings.ss_interpolation, out, 2, SS_BLOCK_FRAMES);
        frames += active;
    }
    EXPECT_NEAR(frames, 60L * 44100, SS_BLOCK_FRAMES);
    EXPECT_EQ(ins.effs[0], nullptr);
}

TEST_F(InsTest, EnabledSilentInstrumentKeepsItsTails)
{
    ss_eff_echo(&ins.effs[0], 1.0, 0.5); /* 44 frames */
    /* An impulse that reaches the chain through a voice of one frame. */
    ss_wave *w = ss_alloc_wave(2, 1, 44100, -1);
    ss_prepare_wave(w);
    w->wave[0][0] = 1.0;
    wave_ptr click(w);
    w->base_freq = 440.0;
    w->max_freq = 20000.0;
    w->loop_start = -1;
    w->loop_end = 0;
    ss_ins_add_layer(&ins, w);
    ss_ins_note_on(&ins, 69, 1.0, 1);

    std::vector<sample_t> ch0;
    int active = 1;
    for (int k = 0; k < 50; k++) {
        ch0.push_back(frame(&active)[0]);
        ASSERT_EQ(active, 1);
    }
    EXPECT_EQ(ins.gens, nullptr);
    EXPECT_EQ(ch0[0], 1.0);
    // The 1 ms echo is 44 whole frames, so the impulse of frame 0 returns at frame 44 times 0.5.
    EXPECT_EQ(ch0[44], 0.5);
    for (int k = 1; k < 50; k++) {
        if (k != 44) {
            EXPECT_EQ(ch0[k], 0.0) << k;
        }
    }
}

TEST_F(InsTest, OversizedChannelCountStaysInTheFrame)
{
    /* A table of 20 channels (as a careless loader might leave it): only the
       16 of the output frame are written. */
    wave_ptr a = layer(0.0, 20000.0, 0.5);
    ss_ins_add_layer(&ins, a.get());
    ins.vols = (sample_t *)realloc(ins.vols, 20 * sizeof(sample_t));
    ins.effs = (ss_eff **)realloc(ins.effs, 20 * sizeof(ss_eff *));
    for (int c = 2; c < 20; c++) {
        ins.vols[c] = 1.0;
        ins.effs[c] = nullptr;
    }
    // Written directly because ss_ins_set_channel refuses channels from 16 up.
    ins.n_channels = 20;
    ss_ins_note_on(&ins, 69, 1.0, 1);
    std::unique_ptr<sample_t[]> out(new sample_t[16]());
    EXPECT_EQ(ss_ins_frame(&ins, out.get()), 1);
    for (int c = 0; c < 16; c++)
        EXPECT_EQ(out[c], 0.5);
}

TEST_F(InsTest, ManyVoicesFinishingInOneFrame)
{
    ss_wave *w = ss_alloc_wave(1, 1, 44100, -1);
    ss_prepare_wave(w);
    w->wave[0][0] = 0.125;
    wave_ptr click(w);
    w->base_freq = 440.0;
    w->max_freq = 20000.0;
    w->loop_start = -1;
    w->loop_end = 0;
    ss_ins_add_layer(&ins, w);
    // The same wave is added twice, so each note starts two voices and three notes give six,
    // summing to 6 * 0.125 = 0.75 exactly.
    ss_ins_add_layer(&ins, w);
    for (int n = 0; n < 3; n++)
        ASSERT_EQ(ss_ins_note_on(&ins, 60 + n, 1.0, n), 2);
    ASSERT_EQ(count(ins.gens), 6);
    std::vector<sample_t> f = frame();
    EXPECT_EQ(f[0], 0.75) << "all six sound once";
    EXPECT_EQ(ins.gens, nullptr);
    EXPECT_EQ(count(ss_gen_free_queue), 256);
    // Six voices leave the list during one walk, so both directions of the links are checked
    // across the whole queue.
    for (const ss_gen *g = ss_gen_free_queue; g != nullptr; g = g->next) {
        if (g->next != nullptr) {
            ASSERT_EQ(g->next->prev, g);
        }
    }
}

/* A controller's ramp: the same value at each frame however the frames
   are cut into blocks, its target exactly at its end, values held to the
   controller's range, and the General MIDI defaults at the start. */
TEST(Controllers, RampsAreTheSameHoweverTheFramesAreCut)
{
    ss_ctl c;
    ss_ctl_init(&c);
    EXPECT_EQ(c.value[SONG_CTL_VOLUME], 100.0);
    EXPECT_EQ(c.value[SONG_CTL_EXPRESSION], 127.0);
    EXPECT_EQ(c.value[SONG_CTL_PAN], 64.0);
    EXPECT_EQ(c.value[SONG_CTL_BEND_RANGE], 2.0);
    EXPECT_EQ(c.moved, 0);

    ss_ctl a, b;
    ss_ctl_init(&a);
    ss_ctl_set(&a, SONG_CTL_PAN, 0.0, 1000);
    ss_ctl_set(&a, SONG_CTL_BEND, 5.0, 777); /* held to 1 */
    // A copy by value: from here the two advance separately, one by whole cuts and the other frame
    // by frame.
    b = a;
    // The cuts add up to 737 frames, short of the ends of both ramps at 777 and 1000.
    const int cuts[] = {1, 63, 64, 7, 200, 5, 64, 333};
    for (int n : cuts) {
        ss_ctl_advance(&a, n);
        for (int f = 0; f < n; f++)
            ss_ctl_advance(&b, 1);
        SCOPED_TRACE(n);
        EXPECT_EQ(a.value[SONG_CTL_PAN], b.value[SONG_CTL_PAN]);
        EXPECT_EQ(a.value[SONG_CTL_BEND], b.value[SONG_CTL_BEND]);
        /* the value a block ahead is where the frames will bring it */
        ss_ctl ahead = a;
        double want = ss_ctl_value_at(&a, SONG_CTL_PAN, 10);
        ss_ctl_advance(&ahead, 10);
        EXPECT_DOUBLE_EQ(ahead.value[SONG_CTL_PAN], want);
    }
    /* 737 frames in: on the straight line of each ramp */
    EXPECT_NEAR(a.value[SONG_CTL_PAN], 64.0 * (1000 - 737) / 1000.0, 1e-12);
    EXPECT_NEAR(a.value[SONG_CTL_BEND], 737.0 / 777.0, 1e-12);
    // Runs past both ends, with 263 frames left for the pan and 40 for the bend; each must stop on
    // its target without overshooting.
    ss_ctl_advance(&a, 1000);
    EXPECT_EQ(a.value[SONG_CTL_PAN], 0.0);
    EXPECT_EQ(a.value[SONG_CTL_BEND], 1.0);
    EXPECT_EQ(a.ramping, 0);

    // A ramp of 0 frames takes effect at once, with no advance needed.
    ss_ctl_set(&a, SONG_CTL_VOLUME, -3.0, 0);
    EXPECT_EQ(a.value[SONG_CTL_VOLUME], 0.0);
    ss_ctl_set(&a, SONG_CTL_PAN, 1e9, 0);
    EXPECT_EQ(a.value[SONG_CTL_PAN], 128.0);
    ss_ctl_set(&a, SONG_CTL_COUNT, 5.0, 0); /* no such controller: nothing */
    // NAN compares false with any bound, so limiting to a range by comparisons alone could let it
    // through; the old value has to stay.
    ss_ctl_set(&a, SONG_CTL_EXPRESSION, NAN, 0);
    EXPECT_EQ(a.value[SONG_CTL_EXPRESSION], 127.0);
}
