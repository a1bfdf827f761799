/*
 * The score's expression as it is heard: renders of a tiny constant (DC)
 * WAV sample, whose output frames are the level itself, through ties and
 * hairpins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "renders.h"

namespace {

const int RATE = 44100;
const int DC = DC_LEVEL;
const char *const VOICE = DC_WAV_VOICE;

/* The largest departure of the level (left channel) from its level at
   frame from, up to frame to. */
int largest_departure(const wav_file &w, int from, int to)
{
    int m = 0;
    for (int f = from + 1; f < to; f++)
        m = std::max(m, std::abs(w.at(f, 0) - w.at(from, 0)));
    return m;
}

} // namespace

/* Tied notes are one note: one attack, and frame for frame the render of
   the one note of their summed length; the same notes untied attack again. */
TEST(ExpressionRender, ATieIsOneAttack)
{
    std::string dir = dc_dir();
    const std::string head = std::string(VOICE) + "{ attack 20ms } v 1 s 1 ";
    const struct {
        const char *name;
        const char *tied;
        const char *one;
    } cases[] = {
        {"across a bar line", "z4 r a a~ | a2 r4", "z4 r a a2. r4"},
        {"a chord", "z2 < a~ ; c'~ > z4 < a ; c' > r", "z2. < a ; c' > z4 r"},
        {"three notes", "z4 a~ a~ a r", "z2. a z4 r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wav_file tied = render_stereo(dir, head + c.tied + "\n");
        wav_file one = render_stereo(dir, head + c.one + "\n");
        ASSERT_GT(tied.frames(), (size_t)RATE);
        EXPECT_EQ(tied.frames(), one.frames());
        EXPECT_TRUE(tied.data == one.data);
    }

    /* a quarter, then a half note: the tied one holds its level from the
       end of its attack to its end, the untied one starts again at 0.5 s */
    wav_file tied = render_stereo(dir, head + "z4 a~ a2 r4\n");
    wav_file untied = render_stereo(dir, head + "z4 a a2 r4\n");
    int held_from = RATE / 20, held_to = (int)(1.4 * RATE);
    ASSERT_GT(tied.at(held_from, 0), 1000);
    EXPECT_LE(largest_departure(tied, held_from, held_to), 1);
    EXPECT_GT(largest_departure(untied, held_from, held_to), 1000);
}

/* A hairpin's level follows the velocity of each moment, in a straight
   line from the dynamic in force to the target, within 0.5 dB: for a note
   held through it and for notes that start during it; the dynamic after
   a diminuendo is its own level again. The wav voice's level is linear in
   the velocity; a SoundFont voice's follows the square of it (the concave
   curve of its default velocity modulator; a constant passes its filter
   whatever the velocity). */
TEST(ExpressionRender, AHairpinsLevelFollowsTheVelocityOfItsMoment)
{
    std::string dir = dc_dir();
    for (bool sf2 : {false, true}) {
        SCOPED_TRACE(sf2 ? "a SoundFont voice" : "a wav voice");
        const std::string voice = sf2 ? "{ sf2 'dc.sf2' 'DC' } " : VOICE;
        /* the level of a velocity against that of 127, in dB */
        auto level_of = [&](double v) { return (sf2 ? 40.0 : 20.0) * log10(v / 127.0); };
        wav_file full = render_stereo(dir, voice + "v 1 s 1 z1 a\n");
        double ref = full.at(RATE / 2, 0); /* the level of velocity 127 */
        ASSERT_GT(ref, 1000.0);

        const struct {
            const char *name;
            const char *song;
            int from, to;   /* velocities */
            double span_s;  /* the hairpin's length, from 0 */
            double note_s;  /* the notes' length: a level is read 0.1 s after each start */
            double after_s; /* where the level after it is read, or 0 */
            int after_velocity;
        } cases[] = {
            {"a crescendo in a held note", "{ p cresc ff 1 } s 1 z1 a r4", 49, 112, 2.0, 2.0, 0.0, 0},
            {"a crescendo over eighths", "{ p cresc ff 1 } s 1 z8 a a a a a a a a", 49, 112, 2.0, 0.25, 0.0, 0},
            {"a diminuendo, then a dynamic", "{ f dim pp 1 } s 1 z1 a { mf } z2 a r2", 96, 33, 2.0, 2.0, 2.5, 80},
            {"a short diminuendo over quarters", "{ fff dim mp 2 } s 1 z4 a a a a", 127, 64, 1.0, 0.5, 1.75, 64},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            wav_file w = render_stereo(dir, voice + c.song + "\n");
            ASSERT_GT(w.frames(), (size_t)(c.span_s * RATE));
            for (double t = 0.02; t < c.span_s - 0.01; t += 0.05) {
                /* past the release of the note before (50 ms) */
                double into = fmod(t, c.note_s);
                if (into < 0.06)
                    continue;
                SCOPED_TRACE(t);
                double v = c.from + (c.to - c.from) * t / c.span_s;
                double level = w.at((int)(t * RATE), 0);
                ASSERT_GT(level, 0.0);
                EXPECT_NEAR(20.0 * log10(level / ref), level_of(v), 0.5);
            }
            if (c.after_s > 0.0) {
                double level = w.at((int)(c.after_s * RATE), 0);
                ASSERT_GT(level, 0.0);
                EXPECT_NEAR(20.0 * log10(level / ref), level_of(c.after_velocity), 0.5);
            }
        }
    }
}
