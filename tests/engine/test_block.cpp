/*
 * Stretches of frames mixed at once: an instrument played a block of
 * frames at a time must add exactly the bits that the same instrument
 * played one frame at a time adds, and be active for exactly the same
 * frames, whatever its voices do within the block (attack, vibrato,
 * portamento, release, the end of a wave, a loop, an edge of the wave, a
 * negative read position) and whatever its channels and effects are.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/base.h"
#include "engine/kernel.h"
#include "engine/engine.h"

namespace {

// Renders two identically prepared instruments side by side, one through ss_ins_block in ragged
// block lengths and the other through ss_ins_frame, and compares their samples and active frames.
// cases() describes the set-ups, and each set-up function runs twice in the test body, once per
// instrument. Waves made there are owned by the shared list that keep() fills, while the
// instruments work with raw pointers. The instruments must therefore be freed in the test body
// before TearDown empties that list. The generators of pseudo-random numbers start from fixed
// seeds, so both instruments get equal waves and a failure can be repeated.
struct wave_deleter {
    void operator()(ss_wave *w) const { ss_free_wave(w); }
};
typedef std::unique_ptr<ss_wave, wave_deleter> wave_ptr;

/* A wave of nch channels of a ragged waveform (no two neighbouring
   frames alike), held whole. */
wave_ptr ragged_wave(int frames, int nch, int rate, double loop_start, double loop_end)
{
    ss_wave *w = ss_alloc_wave(frames, nch, rate, -1);
    ss_prepare_wave(w);
    // The seed restarts at each call because a case's setup builds its waves once for each
    // instrument. A seed carried over between calls would give the two instruments different
    // samples and the comparison would fail.
    unsigned x = 12345u;
    for (int c = 0; c < nch; c++) {
        for (int k = 0; k < frames; k++) {
            x = x * 1103515245u + 12345u;
            // The remainder runs from 0 to 20000, so samples lie from -1.0 to 1.0: a remainder of
            // 15000 gives (15000 - 10000) / 10000 = 0.5. The sequence carries on from one channel
            // to the next, so a stereo wave does not simply repeat its left side on the right.
            w->wave[c][k] = ((double)((x >> 8) % 20001) - 10000.0) / 10000.0;
        }
    }
    w->base_freq = 440.0;
    w->min_freq = 0.0;
    w->max_freq = 30000.0;
    w->loop_start = loop_start;
    w->loop_end = loop_end;
    return wave_ptr(w);
}

void free_ins(ss_ins *i)
{
    // Passing the address of the list's head lets the call move the head on as it frees the first
    // voice. The voices go before the instrument that holds their list.
    while (i->gens != nullptr)
        ss_gen_free(&i->gens, i->gens);
    ss_ins_free(i);
}

/* What is done to an instrument before it plays, and at which frames
   its notes are released and its track ends. */
struct block_case {
    const char *name;
    int interp;
    std::function<void(ss_ins *)> setup; /* layers, settings, notes */
    // Must be below the 3000 frames rendered to have an effect; -1 matches no frame, since the
    // count starts at 0.
    int release_at;                      /* frame of the notes' release, or -1 */
    int disable_at;                      /* frame of the end of the track, or -1 */
};

/* Shown for a failing case instead of the record's bytes. */
void PrintTo(const block_case &c, std::ostream *os)
{
    *os << c.name << ", interpolation " << c.interp;
}

// Owns the waves of the running case. Two sets gather here, one from each run of the setup.
std::vector<wave_ptr> waves;

ss_wave *keep(wave_ptr w)
{
    // Growing the vector moves the owning pointers but not the waves themselves, so raw pointers
    // returned earlier stay valid until the list is cleared.
    waves.push_back(std::move(w));
    return waves.back().get();
}

/* A SoundFont zone that loops its wave from 40 to 480, its generators
   otherwise the bank's defaults. */
ss_sf2_zone looping_zone(void)
{
    ss_sf2_zone z{};
    for (int g = 0; g < SF2_GEN_COUNT; g++)
        z.gen[g] = ss_sf2_gen_default(g);
    // Has to follow the loop above, which would otherwise put the default mode back. The zone
    // gives only the mode of looping; the points 40 and 480 are set on the wave that refers to it.
    z.gen[SF2_GEN_SAMPLE_MODES] = SF2_MODE_LOOP;
    z.key_lo = z.vel_lo = 0;
    // With the lower bounds at 0, these cover the whole MIDI range of keys and velocities, so no
    // note of a case falls outside the zone.
    z.key_hi = z.vel_hi = 127;
    z.root_key = 69;
    z.sample_rate = 44100;
    z.peak = z.loop_peak = z.tail_peak = 1.0;
    ss_sf2_mods_defaults(z.mods, &z.n_mods);
    return z;
}
// Lives as long as the program because waves keep its address in their sf2 field.
const ss_sf2_zone LOOPING_ZONE = looping_zone();

void notes(ss_ins *i, std::initializer_list<int> ns)
{
    // Ids count up from 1 in the order of the list, so {57, 64, 69, 76} gets 1 to 4. The test
    // releases ids 1 to 9, so a case may play at most nine notes if all are to be released.
    int id = 1;
    for (int n : ns)
        ss_ins_note_on(i, n, 0.3, id++);
}

class BlockTest : public ::testing::TestWithParam<block_case> {
protected:
    void SetUp() override
    {
        settings_reset();
        ss_engine_reset();
        ss_gen_init();
    }
    void TearDown() override
    {
        // Runs after the test body, which has by then freed its instruments and their voices.
        waves.clear();
        settings_reset();
        ss_engine_reset();
    }
};

/* Block lengths that hit every remainder: 1, 64, and a ragged sequence. */
int block_length(unsigned &x)
{
    x = x * 1103515245u + 12345u;
    // Takes the higher bits because the low bits of such a generator repeat with short periods. Of
    // the ten values, 0 gives a single frame, 1 to 3 a full block, and 4 to 9 a length from 1 to
    // SS_BLOCK_FRAMES.
    int k = (int)((x >> 16) % 10);
    if (k == 0)
        return 1;
    if (k < 4)
        return SS_BLOCK_FRAMES;
    return 1 + (int)((x >> 8) % SS_BLOCK_FRAMES);
}

TEST_P(BlockTest, SameBitsAsOneFrameAtATime)
{
    const block_case &c = GetParam();
    // ss_ins_block is handed the mode at each call but ss_ins_frame takes none, so the global
    // setting has to hold the same value for both.
    settings.ss_interpolation = c.interp;

    ss_ins by_block, by_frame;
    ss_ins_init(&by_block);
    ss_ins_init(&by_frame);
    c.setup(&by_block);
    c.setup(&by_frame);
    ASSERT_NE(by_block.gens, nullptr) << "the case plays no voice";

    /* the blocks' frames as close as the instrument's channels allow */
    const int frames = 3000;
    // Read after the setup, since layers decide how many channels there are. A mono instrument
    // still gets 2, and one of four channels gets 4.
    const int stride = by_block.n_channels > 2 ? by_block.n_channels : 2;
    // Both buffers start at zero because rendering adds to what is there.
    std::vector<sample_t> out_block((size_t)frames * stride, 0.0);
    std::vector<sample_t> out_frame((size_t)frames * KVOR_MAX_CHANNELS, 0.0);
    unsigned x = 99u;
    int silent_block = -1, silent_frame = -1;

    for (int f = 0; f < frames;) {
        int n = block_length(x);
        if (n > frames - f)
            n = frames - f;
        /* the events fall on the first frame of a block, as in a song */
        for (int e : {c.release_at, c.disable_at}) {
            // Shortens the block so that the event starts the next one: at frame 300 with 64
            // frames to play, a release at 333 cuts n to 33. An event at f itself cuts nothing, as
            // it is applied just below. The strict comparison also keeps n at 1 or more, so the
            // loop advances.
            if (e > f && e < f + n)
                n = e - f;
        }
        if (f == c.release_at) {
            for (int id = 1; id < 10; id++) {
                ss_ins_note_off(&by_block, id);
                ss_ins_note_off(&by_frame, id);
            }
        }
        if (f == c.disable_at) {
            ss_ins_disable(&by_block);
            ss_ins_disable(&by_frame);
        }

        // Returns how many frames from the start of the block were active. With n = 64 and a
        // result of 20, the first 20 calls of ss_ins_frame below must return 1 and the other 44
        // must return 0.
        int active = ss_ins_block(&by_block, c.interp, &out_block[(size_t)f * stride], stride, n);
        ASSERT_GE(active, 0);
        ASSERT_LE(active, n);
        if (active < n && silent_block < 0)
            silent_block = f + active;

        for (int k = 0; k < n; k++) {
            // Plays the same n frames before the next event is looked at, so both instruments meet
            // releases and the end of the track at the same frame.
            int r = ss_ins_frame(&by_frame, &out_frame[(size_t)(f + k) * KVOR_MAX_CHANNELS]);
            if (r == 0 && silent_frame < 0)
                silent_frame = f + k;
            ASSERT_EQ(r, k < active ? 1 : 0) << "frame " << f + k;
        }
        f += n;
    }

    // Both stay at -1 when the instrument remains active to the last frame, which counts as
    // agreement.
    EXPECT_EQ(silent_block, silent_frame);
    for (int f = 0; f < frames; f++) {
        const sample_t *b = &out_block[(size_t)f * stride];
        const sample_t *o = &out_frame[(size_t)f * KVOR_MAX_CHANNELS];
        // Comparing bytes is stricter than comparing values: 0.0 and -0.0 are equal as numbers but
        // differ here.
        ASSERT_EQ(memcmp(b, o, (size_t)stride * sizeof(sample_t)), 0)
            << "frame " << f << ": " << b[0] << " against " << o[0];
        // The block buffer has no room for channels beyond its stride, so the other rendering must
        // have left them untouched.
        for (int ch = stride; ch < KVOR_MAX_CHANNELS; ch++)
            ASSERT_EQ(o[ch], 0.0) << "frame " << f << " channel " << ch;
    }
    /* the rendering made sound, so equal buffers mean something */
    bool sound = false;
    for (sample_t s : out_frame)
        sound = sound || s != 0.0;
    EXPECT_TRUE(sound);

    free_ins(&by_block);
    free_ins(&by_frame);
}

std::vector<block_case> cases(void)
{
    // The setups are only stored here, while the tests are being registered. They run later, after
    // SetUp has reset the engine. Fourteen cases in four interpolation modes make 56 tests.
    std::vector<block_case> v;
    for (int interp = 0; interp <= 3; interp++) {
        v.push_back({"looping mono voices", interp,
                     [](ss_ins *i) {
                         ss_wave *w = keep(ragged_wave(500, 1, 44100, 40, 480));
                         ss_ins_add_layer(i, w);
                         notes(i, {57, 64, 69, 76});
                     },
                     -1, -1});
        v.push_back({"voices that run off the end of a wave", interp,
                     [](ss_ins *i) {
                         // A loop start of -1 leaves the wave without a loop, whereas 0 in the
                         // next case loops from its first frame.
                         ss_ins_add_layer(i, keep(ragged_wave(700, 1, 22050, -1, 699)));
                         notes(i, {60, 72, 84});
                     },
                     -1, 2500});
        v.push_back({"released voices, ending within a block", interp,
                     [](ss_ins *i) {
                         ss_ins_add_layer(i, keep(ragged_wave(400, 1, 44100, 0, 399)));
                         ss_ins_set_sustain(i, 0.7);
                         notes(i, {50, 62, 74});
                     },
                     333, 900});
        v.push_back({"attack, vibrato and a rising portamento", interp,
                     [](ss_ins *i) {
                         ss_ins_add_layer(i, keep(ragged_wave(900, 1, 44100, 10, 890)));
                         ss_ins_set_attack(i, 10.0);
                         ss_ins_set_vibrato(i, 1.5, 6.0);
                         ss_ins_set_portamento(i, 0.0004);
                         notes(i, {55, 67});
                     },
                     1800, 2000});
        v.push_back({"a falling portamento past the start of the wave", interp,
                     [](ss_ins *i) {
                         ss_ins_add_layer(i, keep(ragged_wave(3000, 1, 44100, -1, 2999)));
                         // No release and no end of the track are given, so the slide has all 3000
                         // frames to carry the read position back below 0.
                         ss_ins_set_portamento(i, -0.004);
                         notes(i, {69});
                     },
                     -1, -1});
        v.push_back({"one voice, released, running off the end of its wave", interp,
                     [](ss_ins *i) {
                         // The release at 1000 and the end at 1001 force a block of exactly one
                         // frame between them.
                         ss_ins_add_layer(i, keep(ragged_wave(2500, 1, 44100, -1, 2499)));
                         ss_ins_set_sustain(i, 30.0);
                         ss_ins_set_channel(i, 1, -0.4);
                         notes(i, {62});
                     },
                     1000, 1001});
        v.push_back({"a bank's stereo pair: mono waves on the left and on the right", interp,
                     [](ss_ins *i) {
                         ss_wave *l = keep(ragged_wave(800, 1, 44100, 30, 790));
                         // Channels are taken in steps of 1 + skip_channels from first_channel, so
                         // this wave lands on 0 and the other, starting at 1, on the right. Their
                         // samples are equal, as ragged_wave restarts its seed.
                         l->skip_channels = 1;
                         ss_wave *r = keep(ragged_wave(800, 1, 44100, 30, 790));
                         r->first_channel = 1;
                         r->skip_channels = 1;
                         ss_ins_add_layer(i, l);
                         ss_ins_add_layer(i, r);
                         ss_ins_set_channel(i, 0, 0.8);
                         notes(i, {60, 64});
                     },
                     1500, 1600});
        v.push_back({"one voice, on the right channel alone", interp,
                     [](ss_ins *i) {
                         ss_wave *r = keep(ragged_wave(900, 1, 44100, 0, 899));
                         // A negative start reaches the right side by stepping: -3 + (1 + 3) = 1,
                         // while channel 0 is passed over.
                         r->first_channel = -3;
                         r->skip_channels = 3;
                         ss_ins_add_layer(i, r);
                         notes(i, {67});
                     },
                     2000, 2100});
        v.push_back({"a voice beyond both channels beside one on both", interp,
                     [](ss_ins *i) {
                         ss_wave *none = keep(ragged_wave(900, 1, 44100, 0, 899));
                         none->first_channel = 2;
                         ss_ins_add_layer(i, none);
                         ss_ins_add_layer(i, keep(ragged_wave(700, 1, 44100, 5, 690)));
                         notes(i, {59});
                     },
                     2000, 2100});
        v.push_back({"one stereo voice on a stereo instrument", interp,
                     [](ss_ins *i) {
                         ss_ins_add_layer(i, keep(ragged_wave(1500, 2, 48000, 200, 1400)));
                         ss_ins_set_channel(i, 1, 0.3);
                         notes(i, {62});
                     },
                     1200, 1300});
        v.push_back({"two stereo voices on a stereo instrument", interp,
                     [](ss_ins *i) {
                         ss_ins_add_layer(i, keep(ragged_wave(1500, 2, 48000, -1, 1499)));
                         ss_ins_set_vibrato(i, 0.5, 3.0);
                         notes(i, {62, 69});
                     },
                     1200, 1300});
        v.push_back({"a stereo wave spread over four channels, with effects", interp,
                     [](ss_ins *i) {
                         ss_wave *w = keep(ragged_wave(1200, 2, 32000, 100, 1100));
                         // The two wave channels land on 1 and 1 + 2 = 3, the same channels that
                         // get the echo and the reverb below. This takes the stride above 2.
                         w->first_channel = 1;
                         w->skip_channels = 1;
                         ss_ins_add_layer(i, w);
                         ss_ins_add_layer(i, keep(ragged_wave(300, 1, 44100, 0, 299)));
                         ss_ins_set_channel(i, 3, 0.6);
                         ss_eff_echo(&i->effs[1], 3.0, 0.5);
                         ss_eff_reverb(&i->effs[3]);
                         notes(i, {60, 67});
                     },
                     1200, 1300});
        /* the voices read the controllers at the first frame of each of
           their own blocks, wherever the instrument's frames are cut */
        v.push_back({"soundfont voices under ramps of volume, pan, the wheel and modulation", interp,
                     [](ss_ins *i) {
                         ss_wave *w = keep(ragged_wave(500, 1, 44100, 40, 480));
                         w->sf2 = &LOOPING_ZONE;
                         ss_ins_add_layer(i, w);
                         // The four ramps have different lengths, so they end at different points
                         // of the rendering; the fine tuning, of length 0, has no ramp.
                         ss_ins_set_control(i, SONG_CTL_VOLUME, 30.0, 2500);
                         ss_ins_set_control(i, SONG_CTL_PAN, 0.0, 1800);
                         ss_ins_set_control(i, SONG_CTL_BEND, -1.0, 2900);
                         ss_ins_set_control(i, SONG_CTL_MODULATION, 127.0, 1000);
                         ss_ins_set_control(i, SONG_CTL_FINE_TUNE, 33.0, 0);
                         notes(i, {57, 69, 76});
                     },
                     2200, -1});
        v.push_back({"a stereo instrument whose track ends under an echo", interp,
                     [](ss_ins *i) {
                         ss_ins_add_layer(i, keep(ragged_wave(600, 1, 44100, 0, 599)));
                         ss_ins_set_sustain(i, 5.0);
                         // At 44100 Hz, 2 ms is 88 frames, longer than a block of 64, so an echo
                         // comes back in a later block than its sound. It is still due when the
                         // track ends at 701.
                         ss_eff_echo(&i->effs[0], 2.0, 0.7);
                         notes(i, {64, 71});
                     },
                     700, 701});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Voices, BlockTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<block_case> &p) {
                             // The mode is part of the name because GoogleTest needs a distinct
                             // name for each parameter, and a case's text is the same in all four
                             // modes.
                             std::string s = std::string(p.param.name) + " " + std::to_string(p.param.interp);
                             std::string out;
                             // GoogleTest accepts only letters, digits and underscores here:
                             // "looping mono voices 0" becomes "looping_mono_voices_0". The cast
                             // to unsigned char is needed because isalnum is undefined for
                             // negative values other than EOF.
                             for (char ch : s)
                                 out += isalnum((unsigned char)ch) ? ch : '_';
                             return out;
                         });

} // namespace
