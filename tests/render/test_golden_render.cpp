/*
 * Golden renders: whole songs played by the kvor program into WAV files whose
 * bytes must never change - a piano song from the TimGM6mb bank and songs of
 * WAV samples through every interpolation, voice setting, effect and paging.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture.h"
#include "fixtures.h"
#include "base/base.h"
#include "lookup/lookup.h"
#include "song/song.h"

namespace {

std::string sha1_hex(const bytes_t &b)
{
    SHA_CTX ctx;
    unsigned char d[20];
    SHA1_Init(&ctx);
    /* in pieces, as the WAV writer's blocks would come */
    for (size_t at = 0; at < b.size(); at += 1 << 20) {
        size_t n = b.size() - at < (1u << 20) ? b.size() - at : (1u << 20);
        SHA1_Update(&ctx, b.data() + at, (int)n);
    }
    SHA1_Final(d, &ctx);
    std::string s;
    char h[3];
    for (unsigned char c : d) {
        snprintf(h, sizeof h, "%02x", c);
        s += h;
    }
    return s;
}

/* A deterministic waveform from integers only: a triangle with a
   pseudo-random ripple, channels offset from one another. */
std::vector<int> wave_samples(int frames, int channels, int period, unsigned seed, int bits)
{
    std::vector<int> v;
    unsigned x = seed;
    for (int f = 0; f < frames; f++) {
        for (int c = 0; c < channels; c++) {
            int p = (f + c * period / 3) % period;
            int tri = p < period / 2 ? p * 4 * 12000 / period - 12000 : 36000 - p * 4 * 12000 / period;
            x = x * 1103515245u + 12345u;
            int ripple = (int)((x >> 16) % 2001) - 1000;
            int s = tri + ripple;
            v.push_back(bits == 8 ? 128 + s / 256 : s);
        }
    }
    return v;
}

const char *WAVE_SONG =
    "/* every voice setting and effect over WAV samples */\n"
    "T 150 M 4/4\n"
    "{ wav 'mono.wav' a4 c0 c9 }\n"
    "{ attack 20ms vibrato 6ms 5.5 sustain 120ms }\n"
    "{ echo 0 90ms 0.4 } { flanger 1 8ms 0.5 2ms 0.7 0.25 }\n"
    "o 5 v 0.7 s 0.9 z8 a c' e a' < c ; e ; g > r8 g f e d c4\n"
    "\\\n"
    "{ wav 'loop.wav' c5 c0 c9 100 1700 }\n"
    "{ portamento 3 } { reverb 0 } { fader 1 600ms 0.1 1 }\n"
    "o 4 v 0.6 s 1 z4 c e g c' z2 e g\n"
    "\\\n"
    "{ wav 'stereo8.wav' e5 c0 c9 -1 -1 1 1 } { channel 3 0.7 }\n"
    "{ wobble 0 3 0 0.9 } { overdrive 1 0.8 } { square_wobble 2 4 0 }\n"
    "{ half_wobble 3 2 0.5 } { distort 1 0.7 } { atan 0 2 } { foldback 2 0.3 }\n"
    "{ comb 3 30ms 0.6 } { allpass 0 5ms 0.7 } { delay 2 40ms }\n"
    "o 5 v 0.8 s 0.7 z8 e g b e' z4 < e ; b > r4 z8 d f a d'\n"
    "\\\n"
    "{ wav 'long.wav' c5 c0 c9 } { vol 0.9 0.8 }\n"
    "o 5 v 0.5 s 0.8 z2 c g { pitch_stretch c5 2 0.8 }\n";

/* Notes far shorter and far longer than the stretches between events,
   tempo changes, a back step, a track ending early with a reverb and an
   echo still sounding, a sixth output channel, a stereo wave spread over
   the channels with a short attack and release, vibrato and portamento:
   the renderer's stretches of frames between events must not show. */
const char *BLOCK_SONG =
    "T 200 M 4/4\n"
    "{ wav 'loop.wav' c5 c0 c9 100 1700 }\n"
    "o 5 v 0.6 s 0.05 ( z64 c d e f g a b c' ) * 3 T 90 z128 c d e f s 0.003 z32 c e g < c ; e ; g >\n"
    "\\\n"
    "{ wav 'mono.wav' a4 c0 c9 } { reverb 0 } { echo 1 30ms 0.5 }\n"
    "o 4 v 0.7 s 0.5 z16 c e g c'\n"
    "\\\n"
    "{ wav 'long.wav' c5 c0 c9 } { channel 5 0.5 }\n"
    "o 5 v 0.5 s 1 z4 < c ; e ; g > z8 c k16 e g z2 c\n"
    "\\\n"
    "{ wav 'stereo8.wav' e5 c0 c9 -1 -1 1 1 } { attack 3ms } { sustain 1ms }\n"
    "o 6 v 0.4 s 0.2 z32 c d e f g { vibrato 2ms 7 } { portamento -2 } a b c' r2 z16 c d e\n";

/* One render of a song: the script, the kvor options and the SHA-1 of the
   WAV file the renderer writes. */
struct golden_case {
    const char *name;
    const char *song; /* "piano", "waves" or "blocks" */
    std::vector<std::string> opts;
    const char *sha1;
};

/* What each digest guards:
   - the piano song: the SoundFont voice as a bank means it (the zones'
     tuning, sample modes, envelopes, filter, attenuation, pan and
     velocity), and a render that ends when the reverb and echo chains
     have rung out;
   - the waves song, once per interpolation: every voice setting and
     effect over WAV samples, loops stepped by fractions of a frame
     (portamento, vibrato, pitches other than the sample's own) keeping
     their overshoot when they wrap;
   - paging: a wave read page by page gives the bytes of the same wave
     held whole, so a paged render shares the digest of its unpaged twin
     (the waves song at Lagrange, the blocks song), and a paged linear
     render at 22050 Hz guards the page reads at another rate;
   - the 16-bit conversion at full scale: clipping, and samples carried
     beyond full scale by a negative master volume held there;
   - the blocks song: the renderer's stretches of frames between events do
     not show, so it renders as one frame at a time through every
     instrument would, paged or not, with or without the clock on the
     terminal; the skip of -s, two output channels and the cubic spline
     each give their own bytes. */
const std::vector<golden_case> CASES = {
    /* Recorded again when a SoundFont voice came to play FluidSynth's
       4-point interpolation unless one is given (the bank's high samples
       played far below their root lost the images that Lagrange let
       through); Lagrange given keeps the bytes it had. Recorded again
       when the 4-point and the 7-point came to read a looping voice's
       loop across its seams, as FluidSynth does (the frames after the
       loop's end from its start, those before its start from its end).
       Recorded again when a quiet voice came to end by what it can still
       give from the frames it has yet to read (before, the whole
       sample's peak kept a fading note until its release had fallen
       far below half a step of the output). */
    {"piano, four tracks", "piano", {}, "7feb9a393e79de838119b642cfee675401c1a5c9"},
    {"piano, the 4-point given", "piano", {"-i", "4"}, "7feb9a393e79de838119b642cfee675401c1a5c9"},
    {"piano, Lagrange given", "piano", {"-i", "3"}, "241de9a05faef6b985a37c829b01ed38e6135e2d"},
    {"piano, the 7-point", "piano", {"-i", "5"}, "18e0283bdab600a88face52b579b189593fbfdb8"},
    {"waves, no interpolation", "waves", {"-i", "0"}, "079df35ed8884a46cf52b15333d4eab0dab08075"},
    {"waves, linear", "waves", {"-i", "1"}, "3b3399e243ace3d9bd5439cfd87aeaf208e7795f"},
    {"waves, cubic spline", "waves", {"-i", "2"}, "af3ddf31463c3482574592d650b2bf620272eb56"},
    {"waves, Lagrange", "waves", {"-i", "3"}, "ddbb724ed50bf7e472525680263f655668e29630"},
    {"waves, 4-point", "waves", {"-i", "4"}, "a4c453ffc42b7bf9dccee50265edf0f71cf77da3"},
    {"waves, 7-point", "waves", {"-i", "5"}, "0dd49fb3173553883184c13ec20e1128ecffce74"},
    {"waves, paged by 700 frames", "waves", {"-b", "700"}, "ddbb724ed50bf7e472525680263f655668e29630"},
    {"waves, paged, linear, 22050 Hz", "waves", {"-b", "300", "-i", "1", "-r", "22050"}, "240f260448e624e0dc322d30e51f9e5d2127c74e"},
    {"waves, loud enough to clip", "waves", {"-v", "4"}, "0a63c5543b63339727df45098abfe36b9f34f8bc"},
    {"waves, negative master volume beyond full scale", "waves", {"-v", "-4"}, "f8b753de5093019a7ae4c224f37d72949fbca41a"},
    {"blocks", "blocks", {}, "f7967d515861cc48eb56a1ec41050f67c27f5521"},
    {"blocks, paged by 500 frames (voices sharing a page)", "blocks", {"-b", "500"}, "f7967d515861cc48eb56a1ec41050f67c27f5521"},
    {"blocks, skipping the first second", "blocks", {"-s", "1"}, "78f9a6840dd80ced386e9d0aec46970321ed840b"},
    {"blocks, the clock on the terminal", "blocks", {"-D", "1"}, "f7967d515861cc48eb56a1ec41050f67c27f5521"},
    {"blocks, two output channels", "blocks", {"-c", "2"}, "0f5e0fee0de6109587f80cf1feb3b73b199c6877"},
    {"blocks, cubic spline", "blocks", {"-i", "2"}, "58020d58b1186cb175cc42ee06024f1b0677c084"},
};

/* Four tracks of the bank's piano: chords, runs, a reverb and an echo. */
std::string piano_song(void)
{
    std::string s = "T 132 M 4/4\n";
    const char *lines[4] = {
        "o 5 v 0.5 s 0.9 z8 c e g c' b g e c | d f a d' c' a f d |",
        "o 4 v 0.4 s 0.8 z4 < c ; e ; g > < d ; f ; a > z2 < e ; g ; b > | z1 < c ; e ; g ; c' > |",
        "o 3 v 0.6 s 0.95 z4 c g c' g d a d' a |",
        "o 6 v 0.3 s 0.5 z16 c d e f g a b c' b a g f e d c r16 z8 e g e c e g c' g |",
    };
    for (int t = 0; t < 4; t++) {
        if (t > 0)
            s += "\\\n";
        s += "{ sf2 \"TimGM6mb.sf2\" \"Piano 1\" }\n";
        if (t == 1)
            s += "{ reverb 0 } { reverb 1 }\n";
        if (t == 2)
            s += "{ echo 0 250ms 0.3 } { echo 1 375ms 0.3 }\n";
        s += lines[t];
        s += "\n";
    }
    return s;
}

} // namespace

TEST(GoldenRender, OutputBytesNeverChange)
{
    std::vector<std::string> banks = package_files("timgm6mb-soundfont", "TimGM6mb.sf2");

    std::string dir = make_temp_dir();
    write_temp_file(dir, "mono.wav", make_wav_bytes(1, 22050, 16, wave_samples(6000, 1, 50, 1, 16)));
    write_temp_file(dir, "loop.wav", make_wav_bytes(1, 44100, 16, wave_samples(2000, 1, 168, 2, 16)));
    write_temp_file(dir, "stereo8.wav", make_wav_bytes(2, 32000, 8, wave_samples(9000, 2, 61, 3, 8)));
    write_temp_file(dir, "long.wav", make_wav_bytes(2, 44100, 16, wave_samples(60000, 2, 84, 4, 16)));
    write_file(dir + "/waves.kvs", std::string(WAVE_SONG));
    write_file(dir + "/piano.kvs", piano_song());
    write_file(dir + "/blocks.kvs", std::string(BLOCK_SONG));

    for (const golden_case &c : CASES) {
        SCOPED_TRACE(c.name);
        bool piano = std::string(c.song) == "piano";
        if (piano && banks.empty()) {
            printf("skipped '%s': timgm6mb-soundfont is not installed\n", c.name);
            continue;
        }
        std::string out = dir + "/out.wav";
        std::remove(out.c_str());
        std::vector<std::string> args = {"-D", "0", "-d", "wav", "-o", out};
        if (piano) {
            std::string bankdir = banks[0].substr(0, banks[0].rfind('/'));
            args.push_back("-L");
            args.push_back(bankdir);
        }
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(dir + "/" + c.song + ".kvs");

        run_result r = run_kvor(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        bytes_t wav = read_file(out);
        ASSERT_GT(wav.size(), 44u + 44100u);
        EXPECT_EQ(sha1_hex(wav), c.sha1) << "bytes: " << wav.size();
    }
}
