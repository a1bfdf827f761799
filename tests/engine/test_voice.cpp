/*
 * Voices: the pool and its lists, the start, the setters, attack and
 * release timing, loop and end, vibrato, portamento and the spread of a
 * wave's channels over the output channels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "base/base.h"
#include "loaders/loaders.h"
#include "engine/engine.h"

namespace {

// Hands the wave back through ss_free_wave, so a test that leaves early on a failed ASSERT still
// releases it.
struct wave_deleter {
    void operator()(ss_wave *w) const { ss_free_wave(w); }
};
typedef std::unique_ptr<ss_wave, wave_deleter> wave_ptr;

/* A wave held whole; channel c of frame k is fn(k, c). */
template <typename F>
wave_ptr make_wave(int size, int channels, F fn)
{
    // ss_prepare_wave runs before the fill because the loop below writes straight into w->wave.
    ss_wave *w = ss_alloc_wave(size, channels, 44100, -1);
    ss_prepare_wave(w);
    for (int c = 0; c < channels; c++)
        for (int k = 0; k < size; k++)
            w->wave[c][k] = fn(k, c);
    // With a 44100 Hz wave and a base of 440, a voice played at 440 into 44100 Hz output moves one
    // frame per output frame. Tests can then equate frame counts with cursor positions.
    w->base_freq = 440.0;
    // A negative loop start means no loop: the voice finishes when its cursor passes loop_end,
    // here the last frame. Tests that need a voice to keep sounding set loop_start to 0 or more
    // afterwards.
    w->loop_start = -1.0;
    w->loop_end = size - 1;
    return wave_ptr(w);
}

/* A wave of 1.0 everywhere that loops over its whole length. */
wave_ptr steady_wave(int size = 1000)
{
    // Constant samples make the output equal to the voice's volume, and the loop keeps the end of
    // the wave from finishing the voice. That leaves volume ramps and release counts as what a
    // test measures.
    wave_ptr w = make_wave(size, 1, [](int, int) { return 1.0; });
    w->loop_start = 0.0;
    return w;
}

// Gives each test a newly built pool and default settings. The pool and settings are globals, so
// they are reset on both sides of a test to keep one test's changes out of the next.
class GenTest : public ::testing::Test {
protected:
    ss_gen *list = nullptr; /* an instrument's voice list */

    void SetUp() override
    {
        settings_reset();
        ss_engine_reset();
        // Set after settings_reset, which would otherwise undo it. Tests that read between frames
        // choose another interpolation themselves, before the voice is played.
        settings.ss_interpolation = 0;
        ss_gen_init();
    }
    void TearDown() override
    {
        settings_reset();
        ss_engine_reset();
    }

    /* One frame of g into a fresh frame of 16 channels; returns that frame. */
    std::vector<sample_t> frame_of(ss_gen *g, int n_channels, int *finished = nullptr)
    {
        // The voice adds into the frame rather than overwriting it, so the frame must start at
        // zero for the result to be this voice alone. Sixteen channels are kept even when
        // n_channels is smaller, so that stray writes beyond it show up.
        std::vector<sample_t> f(16, 0.0);
        int r = ss_gen_frame(g, n_channels, f.data());
        if (finished)
            *finished = r;
        return f;
    }
};

// Follows next alone, so a wrong prev link goes unnoticed here; the pool tests check prev
// separately.
int list_length(const ss_gen *q)
{
    int n = 0;
    for (; q != nullptr; q = q->next)
        n++;
    return n;
}

} // namespace

// Both lists work from their heads: an allocation takes the head of the free queue and pushes it
// on the front of the caller's list. The first two voices are therefore 255 and 254, with 254 in
// front.
TEST_F(GenTest, PoolHandsOutFromTheEndOfTheArray)
{
    ASSERT_EQ(ss_gen_num, 256);
    ASSERT_NE(ss_gen_pool, nullptr);
    EXPECT_EQ(list_length(ss_gen_free_queue), 256);
    EXPECT_EQ(ss_gen_free_queue, &ss_gen_pool[255]);
    EXPECT_EQ(ss_gen_free_queue->prev, nullptr);

    EXPECT_EQ(ss_gen_alloc(&list), &ss_gen_pool[255]);
    EXPECT_EQ(ss_gen_alloc(&list), &ss_gen_pool[254]);
    EXPECT_EQ(list, &ss_gen_pool[254]) << "the newest is at the head";
    EXPECT_EQ(list->next, &ss_gen_pool[255]);
    EXPECT_EQ(list->prev, nullptr);
    EXPECT_EQ(list->next->prev, list);
    // Starts at 2 because two voices are already out; the remaining 254 allocations empty the
    // queue exactly, so the next one must return null.
    for (int i = 2; i < 256; i++)
        ASSERT_EQ(ss_gen_alloc(&list), &ss_gen_pool[255 - i]);
    EXPECT_EQ(ss_gen_free_queue, nullptr);
    EXPECT_EQ(ss_gen_alloc(&list), nullptr) << "the 257th voice";
    EXPECT_EQ(list_length(list), 256);
}

// The free queue is last in, first out. Freeing also has to mend the caller's list, whether the
// voice sits in the middle, at the head or at the tail.
TEST_F(GenTest, FreedVoicesComeBackFirst)
{
    ss_gen *a = ss_gen_alloc(&list);
    ss_gen *b = ss_gen_alloc(&list);
    ss_gen *c = ss_gen_alloc(&list);

    ss_gen_free(&list, b); /* from the middle of the list */
    EXPECT_EQ(list, c);
    EXPECT_EQ(c->next, a);
    EXPECT_EQ(a->prev, c);
    EXPECT_EQ(ss_gen_free_queue, b);
    EXPECT_EQ(ss_gen_alloc(&list), b);

    // The list is now b, c, a, so this removes from the middle and the next call removes the tail.
    // Three of the 256 voices are in use at the end, which leaves 253 free.
    ss_gen_free(&list, c);
    ss_gen_free(&list, a);
    EXPECT_EQ(ss_gen_alloc(&list), a) << "most recently freed first";
    EXPECT_EQ(ss_gen_alloc(&list), c);
    EXPECT_EQ(list_length(list), 3);
    EXPECT_EQ(list_length(ss_gen_free_queue), 253);
}

TEST_F(GenTest, InitMakesEveryVoiceFreeAgain)
{
    for (int i = 0; i < 10; i++)
        ss_gen_alloc(&list);
    // Called while ten voices are still on a list. The init is not given that list, so the check
    // is on the free queue: complete again and in its starting order.
    ss_gen_init();
    EXPECT_EQ(list_length(ss_gen_free_queue), 256);
    EXPECT_EQ(ss_gen_free_queue, &ss_gen_pool[255]);
}

// After an engine reset there is no pool at all, and an allocation must report that with null
// instead of following a null queue.
TEST_F(GenTest, ResetEmptiesThePool)
{
    ss_engine_reset();
    EXPECT_EQ(ss_gen_pool, nullptr);
    EXPECT_EQ(ss_gen_free_queue, nullptr);
    EXPECT_EQ(ss_gen_alloc(&list), nullptr);
}

// The step per output frame is freq / base_freq * s_rate / out_rate. The first case gives 880 /
// 440 * 22050 / 44100 = 1.0: the octave up and the half-rate wave cancel out.
TEST_F(GenTest, PlaySpeeds)
{
    struct {
        const char *name;
        double freq, base_freq;
        int s_rate, out_rate;
        double inc;
    } cases[] = {
        {"an octave up on a half-rate wave", 880.0, 440.0, 22050, 44100, 1.0},
        {"own pitch, own rate", 440.0, 440.0, 44100, 44100, 1.0},
        {"an octave down", 220.0, 440.0, 44100, 44100, 0.5},
        {"wave at twice the output rate", 440.0, 440.0, 96000, 48000, 2.0},
        {"fifth up", 660.0, 440.0, 44100, 44100, 1.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Must be set before ss_gen_play, which works out both the step and the default release
        // from the output rate: 2205 frames at 44100, 2400 at 48000.
        settings.ss_frequency = c.out_rate;
        wave_ptr w = steady_wave();
        w->base_freq = c.base_freq;
        w->s_rate = c.s_rate;
        ss_gen *g = ss_gen_alloc(&list);
        ss_gen_play(g, c.freq, 0.8, 7, w.get());
        EXPECT_DOUBLE_EQ(g->inc, c.inc);
        EXPECT_EQ(g->cursor, 0.0);
        EXPECT_EQ(g->note_id, 7);
        EXPECT_EQ(g->vol, 0.8);
        EXPECT_EQ(g->w, w.get());
        EXPECT_EQ(g->sustain, c.out_rate / 20) << "50 ms of release";
        EXPECT_EQ(g->attack, 0);
        EXPECT_EQ(g->vib_depth, 0.0);
        EXPECT_EQ(g->vib_inc, 0.0);
        EXPECT_EQ(g->portamento, 0.0);
    }
}

TEST_F(GenTest, Setters)
{
    wave_ptr w = steady_wave();
    ss_gen *g = ss_gen_alloc(&list);
    ss_gen_play(g, 440.0, 0.5, 1, w.get());

    // Milliseconds become whole frames: 50 * 44100 / 1000 = 2205, while 0.01 ms is 0.441 of a
    // frame and becomes 0. The huge value has to be clamped before conversion, since casting a
    // double that does not fit an int is undefined.
    ss_gen_sustain(g, 50.0);
    EXPECT_EQ(g->sustain, 2205);
    ss_gen_sustain(g, 0.01);
    EXPECT_EQ(g->sustain, 0) << "truncated";
    ss_gen_sustain(g, 1e300);
    EXPECT_EQ(g->sustain, 2147483647) << "clamped";

    // The attack takes the volume set by ss_gen_play as its target, divides it into 441 steps and
    // drops the current volume to 0. It therefore has to come after ss_gen_play.
    ss_gen_attack(g, 10.0);
    EXPECT_EQ(g->attack, 441);
    EXPECT_DOUBLE_EQ(g->davol, 0.5 / 441);
    EXPECT_EQ(g->vol, 0.0);

    // The depth is kept as a fraction of frames, 2 ms * 44.1 = 88.2. The phase step is 5 * 2 *
    // 3.14 / 44100, with pi taken as 3.14; a more exact pi would fail this check.
    ss_gen_vibrato(g, 2.0, 5.0);
    EXPECT_DOUBLE_EQ(g->vib_depth, 88.2);
    EXPECT_DOUBLE_EQ(g->vib_inc, 31.4 / 44100);
    EXPECT_EQ(g->vibrato, 0.0);

    ss_gen_portamento(g, 0.001);
    EXPECT_EQ(g->portamento, 0.001);
}

TEST_F(GenTest, AttacksShorterThanAFrameLeaveTheVolume)
{
    for (double ms : {0.0, 0.01, -5.0, -1e300}) {
        SCOPED_TRACE(ms);
        wave_ptr w = steady_wave();
        ss_gen *g = ss_gen_alloc(&list);
        ss_gen_play(g, 440.0, 0.5, 1, w.get());
        // A marker value: if the setter divided by a zero or negative frame count, or touched the
        // step at all, 0.25 would not survive.
        g->davol = 0.25;
        ss_gen_attack(g, ms);
        EXPECT_LE(g->attack, 0);
        EXPECT_EQ(g->vol, 0.5);
        EXPECT_EQ(g->davol, 0.25);
        std::vector<sample_t> f = frame_of(g, 1);
        EXPECT_EQ(f[0], 0.5) << "full volume from the first frame";
    }
}

// The step is added before the frame is written, so frame 0 already sounds at one step, not at
// silence, and frame 440 reaches the full 0.5.
TEST_F(GenTest, AttackRamp)
{
    wave_ptr w = steady_wave();
    ss_gen *g = ss_gen_alloc(&list);
    ss_gen_play(g, 440.0, 0.5, 1, w.get());
    ss_gen_attack(g, 10.0);
    const double davol = 0.5 / 441;
    for (int k = 0; k < 441; k++) {
        std::vector<sample_t> f = frame_of(g, 1);
        ASSERT_NEAR(f[0], (k + 1) * davol, 1e-12) << "frame " << k;
    }
    EXPECT_NEAR(g->vol, 0.5, 1e-12);
    EXPECT_EQ(g->attack, 0);
    // After 441 additions the volume may differ from 0.5 by rounding, so the later frames are
    // compared with the level actually reached. It must then stay exactly there.
    double held = g->vol;
    for (int k = 0; k < 100; k++)
        ASSERT_EQ(frame_of(g, 1)[0], held);
}

// The release is counted in frames and finishes on the last one. 0.03 ms is 1.323 frames and
// becomes 1; a count of zero or less still lets one frame sound and finishes on it.
TEST_F(GenTest, ReleaseTiming)
{
    struct {
        const char *name;
        double sustain_ms;
        int frames_sounding; /* frames from the release to the finish, inclusive */
    } cases[] = {
        {"50 ms", 50.0, 2205},
        {"one frame", 0.03, 1},
        {"no sustain", 0.0, 1},
        {"negative sustain", -10.0, 1},
        {"far negative sustain", -1e300, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wave_ptr w = steady_wave();
        ss_gen *g = ss_gen_alloc(&list);
        ss_gen_play(g, 440.0, 0.5, 1, w.get());
        ss_gen_sustain(g, c.sustain_ms);
        frame_of(g, 1);
        ss_gen_release(g);
        EXPECT_EQ(g->note_id, -1);
        // Read after the release, which derives it from the current volume: 0.5 / 2205 for the 50
        // ms case.
        double dsvol = g->dsvol;
        int finished = 0, frames = 0;
        // The limit on frames turns a voice that never finishes into a failed count instead of a
        // hang.
        while (!finished && frames < 10000) {
            std::vector<sample_t> f = frame_of(g, 1, &finished);
            /* Each frame sounds at the volume before its own decay step. */
            ASSERT_NEAR(f[0], 0.5 - frames * dsvol, 1e-12) << frames;
            frames++;
        }
        EXPECT_EQ(frames, c.frames_sounding);
        // With a sustain count of zero or less the volume divided by the count means nothing, so
        // the step is checked just for the long release.
        if (c.frames_sounding > 1) {
            EXPECT_DOUBLE_EQ(dsvol, 0.5 / c.frames_sounding);
        }
    }
}

// A release does not stop a running attack; both steps apply in each frame. After 10 attack frames
// the volume is 10 / 441, so the decay step is about 0.000515 against an attack step of about
// 0.002268, and the volume goes on rising until the count ends the voice.
TEST_F(GenTest, ReleaseDuringTheAttack)
{
    wave_ptr w = steady_wave();
    ss_gen *g = ss_gen_alloc(&list);
    ss_gen_play(g, 440.0, 1.0, 1, w.get());
    ss_gen_sustain(g, 1.0); /* 44 frames */
    ss_gen_attack(g, 10.0); /* 441 frames */
    for (int k = 0; k < 10; k++)
        frame_of(g, 1);
    ss_gen_release(g);
    double davol = g->davol, dsvol = g->dsvol;
    EXPECT_NEAR(dsvol, (10.0 / 441) / 44, 1e-15);
    int finished = 0, frames = 0;
    double vol = g->vol;
    // Mirrors the order inside a frame: attack step, output, decay step. The attack has 431 frames
    // left, more than the 44 of the release, so its step applies throughout.
    while (!finished) {
        vol += davol;
        std::vector<sample_t> f = frame_of(g, 1, &finished);
        ASSERT_NEAR(f[0], vol, 1e-12);
        vol -= dsvol;
        frames++;
    }
    EXPECT_EQ(frames, 44) << "the sustain count ends it, whatever the volume";
}

// A voice ends or loops when its cursor goes past loop_end, not when it reaches it. Frame 99 is
// still read; moving on to 100 then finishes the voice without a loop, or sends the cursor to
// loop_start with one.
TEST_F(GenTest, EndAndLoop)
{
    /* Frame k holds k, so the output names the cursor that was read. */
    wave_ptr w = make_wave(100, 1, [](int k, int) { return (double)k; });
    w->loop_end = 99;

    ss_gen *g = ss_gen_alloc(&list);
    ss_gen_play(g, 440.0, 1.0, 1, w.get());
    int finished = 0;
    for (int k = 0; k < 100; k++) {
        std::vector<sample_t> f = frame_of(g, 1, &finished);
        ASSERT_EQ(f[0], k);
        ASSERT_EQ(finished, k == 99 ? 1 : 0) << "frame " << k;
    }

    w->loop_start = 10;
    ss_gen *h = ss_gen_alloc(&list);
    ss_gen_play(h, 440.0, 1.0, 2, w.get());
    for (int k = 0; k < 100; k++)
        ASSERT_EQ(frame_of(h, 1, &finished)[0], k);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(h->cursor, 10.0) << "the overshoot past the loop end is dropped";
    EXPECT_EQ(frame_of(h, 1)[0], 10.0);
    EXPECT_EQ(frame_of(h, 1)[0], 11.0);
}

// After 33 frames the cursor is at 49.5, still inside the loop; the 34th moves it to 51. It goes
// to exactly 20, where subtracting the loop length of 30 would have given 21.
TEST_F(GenTest, LoopDropsTheOvershoot)
{
    wave_ptr w = make_wave(100, 1, [](int k, int) { return (double)k; });
    w->loop_start = 20;
    w->loop_end = 50;
    ss_gen *g = ss_gen_alloc(&list);
    ss_gen_play(g, 660.0, 1.0, 1, w.get()); /* inc 1.5 */
    int finished = 0;
    for (int k = 0; k < 34; k++)
        frame_of(g, 1, &finished);
    /* 34 x 1.5 = 51 > 50 */
    EXPECT_EQ(g->cursor, 20.0);
    EXPECT_EQ(finished, 0);
}

// The cursor wraps only once it is greater than loop_end. With loop_end equal to the size, 10 is a
// legal cursor although the last frame is 9, so that read must give silence; the next step, to 11,
// wraps to 0.
TEST_F(GenTest, CursorOnALoopEndAtTheSizeReadsSilence)
{
    wave_ptr w = make_wave(10, 1, [](int, int) { return 1.0; });
    w->loop_start = 0;
    w->loop_end = 10;
    settings.ss_interpolation = 3;
    ss_gen *g = ss_gen_alloc(&list);
    ss_gen_play(g, 440.0, 1.0, 1, w.get());
    std::vector<sample_t> out;
    for (int k = 0; k < 12; k++)
        out.push_back(frame_of(g, 1)[0]);
    EXPECT_EQ(out[9], 1.0);
    EXPECT_EQ(out[10], 0.0) << "frame 10 is past the wave";
    EXPECT_EQ(out[11], 1.0);
    // The read beyond the last frame must leave the held page as it was, covering the whole wave.
    EXPECT_EQ(w->p_size, 10);
}

// The speed changes after the cursor has moved, so the cursor runs 0, 1, 2.25, 3.75 and so on.
// Multiples of 0.25 are exact in binary, which is why cursor and speed can be compared without a
// tolerance.
TEST_F(GenTest, Portamento)
{
    wave_ptr w = make_wave(1000, 1, [](int k, int) { return k / 1000.0; });
    settings.ss_interpolation = 1;
    ss_gen *g = ss_gen_alloc(&list);
    ss_gen_play(g, 440.0, 1.0, 1, w.get());
    ss_gen_portamento(g, 0.25);
    double cursor = 0.0, inc = 1.0;
    for (int k = 0; k < 20; k++) {
        std::vector<sample_t> f = frame_of(g, 1);
        ASSERT_DOUBLE_EQ(f[0], ss_get_sample(w.get(), 0, cursor));
        cursor += inc;
        inc += 0.25;
        ASSERT_EQ(g->cursor, cursor);
        ASSERT_EQ(g->inc, inc);
    }
}

TEST_F(GenTest, VibratoSwingsTheReadPosition)
{
    wave_ptr w = make_wave(20000, 1, [](int k, int) { return sin(k * 0.001); });
    w->loop_start = 0;
    settings.ss_interpolation = 3;
    ss_gen *g = ss_gen_alloc(&list);
    ss_gen_play(g, 440.0, 0.5, 1, w.get());
    ss_gen_vibrato(g, 2.0, 5.0);
    double phase = 0.0;
    for (int k = 0; k < 500; k++) {
        // The phase advances before the read, so even the first frame is slightly off the cursor.
        // Over 500 frames it reaches about 0.356 radians, an offset of up to about 31 frames,
        // always forward, so no read falls before the start.
        phase += g->vib_inc;
        double v = k + sin(phase) * g->vib_depth;
        std::vector<sample_t> f = frame_of(g, 1);
        ASSERT_NEAR(f[0], ss_get_sample(w.get(), 0, v) * 0.5, 1e-12) << k;
    }
    EXPECT_EQ(g->cursor, 500.0) << "the vibrato never moves the cursor";
}

TEST_F(GenTest, VibratoBeforeTheStartWrapsToTheEnd)
{
    wave_ptr w = make_wave(1000, 1, [](int k, int) { return (double)k; });
    w->loop_start = 0;
    ss_gen *g = ss_gen_alloc(&list);
    ss_gen_play(g, 440.0, 1.0, 1, w.get());
    // Set by hand instead of through ss_gen_vibrato to get the full backward swing at once. The
    // position is 0 - 10, and adding the wave's 1000 frames gives 990.
    g->vib_inc = -3.14159265358979 / 2; /* first frame: sin = -1 */
    g->vib_depth = 10.0;
    EXPECT_EQ(frame_of(g, 1)[0], 990.0);

    /* A depth of several wave lengths reads outside: silence. */
    g->cursor = 0;
    // The phase goes back to zero along with the cursor, so the next frame repeats the same swing
    // of -1, now with the larger depth.
    g->vibrato = 0;
    g->vib_depth = 5000.0;
    EXPECT_EQ(frame_of(g, 1)[0], 0.0);
}

// Wave channels are laid out from first_channel in steps of skip + 1, starting over when they run
// out, and positions outside the output are dropped. A negative start still uses up wave channels:
// from -1000001 in steps of 2 the first output reached is 1, at step 500001, an odd number, so it
// gets the second wave channel. The largest skip must not overflow when 1 is added.
TEST_F(GenTest, SpreadOfWaveChannels)
{
    struct {
        const char *name;
        int wave_channels, first, skip, out_channels;
        std::vector<int> expected; /* per output channel: wave channel + 1, 0 none */
    } cases[] = {
        {"mono in every channel", 1, 0, 0, 2, {1, 1}},
        {"mono on channel 1 only", 1, 1, 0, 2, {0, 1}},
        {"stereo skipping one in four", 2, 0, 1, 4, {1, 0, 2, 0}},
        {"stereo repeated in four", 2, 0, 0, 4, {1, 2, 1, 2}},
        {"mono every third from 1", 1, 1, 2, 8, {0, 1, 0, 0, 1, 0, 0, 1}},
        {"three channels in two", 3, 0, 0, 2, {1, 2}},
        {"first channel past the output", 1, 5, 0, 4, {0, 0, 0, 0}},
        {"no output channels", 2, 0, 0, 0, {}},
        {"negative first channel steps in", 2, -1, 0, 3, {2, 1, 2}},
        {"far negative first channel", 2, -1000001, 1, 4, {0, 2, 0, 1}},
        {"negative skip counts as none", 1, 0, -1, 3, {1, 1, 1}},
        {"very negative skip", 2, 0, -2147483647 - 1, 3, {1, 2, 1}},
        {"huge skip", 2, 0, 2147483647, 4, {1, 0, 0, 0}},
        {"sixteen channels", 16, 0, 0, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        /* Wave channel ch holds (ch + 1) / 100 so that each output shows its source. */
        wave_ptr w = make_wave(10, c.wave_channels, [](int, int ch) { return (ch + 1) / 100.0; });
        w->loop_start = 0;
        w->first_channel = c.first;
        w->skip_channels = c.skip;
        ss_gen *g = ss_gen_alloc(&list);
        ss_gen_play(g, 440.0, 1.0, 1, w.get());
        std::vector<sample_t> f = frame_of(g, c.out_channels);
        // Goes through the whole frame, not just the output channels, so a write beyond the
        // channels asked for fails too.
        for (int n = 0; n < 16; n++) {
            double want = n < (int)c.expected.size() ? c.expected[n] / 100.0 : 0.0;
            EXPECT_DOUBLE_EQ(f[n], want) << "output channel " << n;
        }
        ss_gen_free(&list, g);
    }
}

/* A voice's read, wherever it falls (between the ends of the wave, at its
   edges, before its start, past its end) and however its wave lands on the
   output (a mono wave on both channels, on one, a stereo wave, a wave
   spread over three), is the interpolated sample of its wave at the
   position times the volume, for every interpolation, on a wave held
   whole and on one paged from its file with a page smaller than the wave
   that starts past frame 0. */
TEST_F(GenTest, EveryReadIsTheInterpolatedSampleOfTheWave)
{
    const int frames = 400;
    std::vector<int> samples;
    // Scatters the samples over -30000 to 30000, inside the 16-bit range, with large jumps between
    // neighbours. Reading a wrong frame or channel then gives a clearly different value, which a
    // smooth wave could hide.
    for (int k = 0; k < frames; k++)
        for (int c = 0; c < 2; c++)
            samples.push_back(((k * 7919 + c * 104729) % 60001) - 30000);
    std::string dir = make_temp_dir();
    std::string file = write_temp_file(dir, "ragged.wav", make_wav_bytes(2, 44100, 16, samples));
    std::string mono_file;
    {
        // The mono file carries channel 0 of the stereo data, the same samples the whole mono wave
        // is built from below.
        std::vector<int> left;
        for (int k = 0; k < frames; k++)
            left.push_back(samples[2 * k]);
        mono_file = write_temp_file(dir, "mono.wav", make_wav_bytes(1, 44100, 16, left));
    }

    struct {
        const char *name;
        bool stereo;
        int first, skip, out_channels;
        std::vector<int> source; /* per output channel: wave channel + 1, 0 none */
    } layouts[] = {
        {"mono on both", false, 0, 0, 2, {1, 1}},
        {"mono on the left", false, 0, 1, 2, {1, 0}},
        {"mono on the right", false, 1, 0, 2, {0, 1}},
        {"stereo on two", true, 0, 0, 2, {1, 2}},
        {"stereo spread over three", true, 0, 0, 3, {1, 2, 1}},
    };
    /* the edges of every interpolation's reach among them: the 7-point's
       at 3 and size - 5 */
    const double positions[] = {0.0, 0.25, 0.999, 1.0, 1.5,
                                2.5, 3.0, 57.125, 57.75, 200.75,
                                frames - 5.0, frames - 4.5, frames - 3.0, frames - 2.5, frames - 2.0,
                                frames - 1.25, frames - 0.5, -0.5, -1.75};

    // The whole waves come first, before the page size is changed for the paged ones.
    for (int page : {-1, 64}) {
        for (const auto &l : layouts) {
            /* -1: none given, each voice its own */
            for (int interp = -1; interp <= 5; interp++) {
                for (double pos : positions) {
                    SCOPED_TRACE(std::string(l.name) + (page < 0 ? ", whole" : ", paged") + ", interpolation " +
                                 std::to_string(interp) + ", position " + std::to_string(pos));
                    settings.ss_interpolation = interp;
                    ss_wave *w;
                    if (page > 0) {
                        settings.ss_page_size = page;
                        w = ss_load_wav_file(l.stereo ? file.c_str() : mono_file.c_str(), 440.0, 0.0, 30000.0, -1.0,
                                             -1.0, l.first, l.skip);
                        ASSERT_NE(w, nullptr);
                        // A filename is what marks the wave as paged; without this check the
                        // second pass could silently repeat the first.
                        ASSERT_NE(w->filename, nullptr);
                    }
                    else {
                        int nch = l.stereo ? 2 : 1;
                        // Ownership is released so that both branches leave a raw pointer, freed
                        // once at the end of the pass.
                        w = make_wave(frames, nch, [&](int k, int c) { return samples[2 * k + c] / 32768.0; }).release();
                        w->first_channel = l.first;
                        w->skip_channels = l.skip;
                    }
                    w->loop_start = 0.0;

                    /* what the wave holds there, read first (for a paged
                       wave this loads the page the voice then reads) */
                    sample_t want[2];
                    // The factor 0.5 is the volume given to ss_gen_play. Halving is exact in
                    // binary floating point, so the results can be compared for equality.
                    for (int c = 0; c < w->n_channels; c++)
                        want[c] = ss_get_sample(w, c, pos) * 0.5;
                    if (page > 0) {
                        /* a page from some frames before the position to
                           ten frames after it, so that the voice reads
                           its frames from a page that starts past frame 0 */
                        double at = pos < 0.0 ? pos + frames : pos;
                        // Position 200.75 asks for frame 210; -1.75 counts from the end as 398.25
                        // and asks for 408. This comes after the reads above, which may have moved
                        // the page.
                        ss_load_page(w, (int)at + 10);
                        EXPECT_EQ(w->p_size, page) << "a page smaller than the wave";
                    }

                    ss_gen *g = ss_gen_alloc(&list);
                    ss_gen_play(g, 440.0, 0.5, 1, w);
                    // Placed after ss_gen_play, which sets the cursor to 0.
                    g->cursor = pos;
                    std::vector<sample_t> f = frame_of(g, l.out_channels);
                    for (int n = 0; n < 16; n++) {
                        int src = n < (int)l.source.size() ? l.source[n] : 0;
                        EXPECT_EQ(f[n], src > 0 ? want[src - 1] : 0.0) << "output channel " << n;
                    }
                    // Needed here: the loops make 1330 passes and the pool has 256 voices, so
                    // keeping them would soon make ss_gen_alloc return null.
                    ss_gen_free(&list, g);
                    ss_free_wave(w);
                }
            }
        }
    }
}

TEST_F(GenTest, OversizedWavesAndOutputsStayInTheFrame)
{
    /* A 20-channel wave in a 24-channel instrument: only the 16 channels
       of the frame are read and written (the frame here is exactly 16
       samples on the heap, so a write past it would be caught). */
    wave_ptr w = make_wave(10, 20, [](int, int ch) { return ch + 1.0; });
    w->loop_start = 0;
    ss_gen *g = ss_gen_alloc(&list);
    ss_gen_play(g, 440.0, 1.0, 1, w.get());
    // The trailing parentheses zero the array, which matters because the voice adds to what it
    // finds.
    std::unique_ptr<sample_t[]> frame(new sample_t[16]());
    EXPECT_EQ(ss_gen_frame(g, 24, frame.get()), 0);
    for (int n = 0; n < 16; n++)
        EXPECT_EQ(frame[n], n + 1.0);
}

// Voices are mixed by addition: 0.5 already there plus 0.25 gives 0.75 on the two output channels,
// and the third keeps its 0.5.
TEST_F(GenTest, FrameAddsIntoWhatIsThere)
{
    wave_ptr w = steady_wave();
    ss_gen *g = ss_gen_alloc(&list);
    ss_gen_play(g, 440.0, 0.25, 1, w.get());
    std::vector<sample_t> f(16, 0.5);
    ss_gen_frame(g, 2, f.data());
    EXPECT_EQ(f[0], 0.75);
    EXPECT_EQ(f[1], 0.75);
    EXPECT_EQ(f[2], 0.5);
}

TEST_F(GenTest, NonFiniteSpeedsStayFinite)
{
    wave_ptr w = steady_wave();
    // Dividing by this base makes the step infinite for 440 and not a number for 0. Neither may
    // reach the output, and since comparisons with NaN are false, the end of the voice cannot
    // depend on the cursor.
    w->base_freq = 0.0; /* a wave without a pitch */
    for (double freq : {440.0, 0.0}) {
        SCOPED_TRACE(freq);
        ss_gen *g = ss_gen_alloc(&list);
        ss_gen_play(g, freq, 1.0, 1, w.get());
        for (int k = 0; k < 5; k++) {
            std::vector<sample_t> f = frame_of(g, 2);
            EXPECT_TRUE(std::isfinite(f[0]));
        }
        ss_gen_release(g);
        int finished = 0;
        // The default release is 2205 frames at 44100 Hz, so 3000 leaves room for it and still
        // bounds the loop.
        for (int k = 0; k < 3000 && !finished; k++)
            frame_of(g, 2, &finished);
        EXPECT_EQ(finished, 1) << "the release still ends it";
        ss_gen_free(&list, g);
    }
}
