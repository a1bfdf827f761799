/*
 * kvor_timefidelity: the timing of a performance heard from kvor and from FluidSynth
 * playing kvor's MIDI file of the same score: a ritardando, an accelerando, a fermata and
 * swung eighths on a short percussive sound (claves of the drum kit), the onsets of both
 * renders against the integral of the tempo curve in closed form.
 *   kvor_timefidelity --kvor build/kvor --out build/timefidelity [--banks /usr/share/sounds/sf2]
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fidelity.h"

namespace {

const int RATE = 44100;

/* The score: claves (key 75 of the standard kit, o 6 d#) in eighths; bars 1 and 2 at 120,
   a ritardando to 60 over bars 3 and 4, the fermata (3 times) on the first note of bar 5,
   then an accelerando back to 120 over bar 5 and 6, and two bars of swung eighths. */
const char SCORE[] = "T 120 M 4/4\n"
                     "{ sf2_preset \"TimGM6mb.sf2\" 128 0 } o 6 s 0.5 z8\n"
                     "d# d# d# d# d# d# d# d# | d# d# d# d# d# d# d# d# |\n"
                     "{ rit 60 1*2 } d# d# d# d# d# d# d# d# | d# d# d# d# d# d# d# d# |\n"
                     "{ fermata 3 } d# { accel 120 1*2 } d# d# d# d# d# d# d# | d# d# d# d# d# d# d# d# |\n"
                     "{ swing 8 0.62 } d# d# d# d# d# d# d# d# | d# d# d# d# d# d# d# d# |\n";

/* Seconds from the start to score time t (whole notes), in closed form: the integral of
   240 / tempo over the pieces of the score above. */
double expected_s(double t)
{
    auto plain = [](double a, double b, double tempo) { return (b - a) * 240.0 / tempo; };
    auto ramp = [](double a, double b, double start, double len, double t0, double t1) {
        double k = (t1 - t0) / len;
        return 240.0 / k * std::log((t0 + k * (b - start)) / (t0 + k * (a - start)));
    };
    double s = 0.0;
    s += plain(0, std::min(t, 2.0), 120);
    if (t > 2.0)
        s += ramp(2.0, std::min(t, 4.0), 2.0, 2.0, 120, 60);
    if (t > 4.0)
        s += 3.0 * plain(4.0, std::min(t, 4.125), 60); /* the fermata's eighth, three times as long */
    if (t > 4.125)
        s += ramp(4.125, std::min(t, 6.125), 4.125, 2.0, 60, 120);
    if (t > 6.125)
        s += plain(6.125, t, 120);
    return s;
}

/* The score times of the notes, with the swing of the last two bars. */
std::vector<double> note_times(void)
{
    std::vector<double> v;
    for (int i = 0; i < 64; i++) {
        double t = 0.125 * i;
        if (i >= 48 && i % 2 == 1)
            t = 0.125 * (i - 1) + 0.25 * 0.62;
        v.push_back(t);
    }
    return v;
}

/* Onsets: where the summed level first climbs above a threshold 30 dB under the render's
   peak after at least 40 ms below a tenth of it. */
std::vector<double> onsets(const fid_audio &a)
{
    std::vector<double> p = fid_mean_power(a);
    double peak = 0.0;
    for (double x : p)
        peak = std::max(peak, x);
    double on = peak * 1e-3, quiet = on * 0.1;
    std::vector<double> v;
    int quiet_frames = (int)(0.04 * a.rate);
    int run = quiet_frames;
    for (size_t i = 0; i < p.size(); i++) {
        if (p[i] > on && run >= quiet_frames)
            v.push_back((double)i / a.rate);
        run = p[i] < quiet ? run + 1 : (p[i] > on ? 0 : run);
    }
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    std::string kvor = "build/kvor", out = "build/timefidelity", banks = "/usr/share/sounds/sf2";
    if (fid_options(argc, argv, {{"kvor", &kvor}, {"out", &out}, {"banks", &banks}}, "kvor_timefidelity",
                    "[--kvor KVOR] [--out DIR] [--banks DIR]") != 0)
        return 2;
    if (fid_make_dir(out, "kvor_timefidelity") != 0)
        return 1;
    std::string kvs = out + "/timing.kvs", wav_k = out + "/timing-kvor.wav", mid = out + "/timing.mid",
                wav_f = out + "/timing-fluidsynth.wav";
    fid_write_file(kvs, std::vector<uint8_t>(SCORE, SCORE + sizeof(SCORE) - 1));
    if (fid_run(fid_quote(kvor) + " -D 0 -L " + fid_quote(banks) + " -d wav -o " + fid_quote(wav_k) + " " +
                fid_quote(kvs)) != 0 ||
        fid_run(fid_quote(kvor) + " -D 0 -M -o " + fid_quote(mid) + " " + fid_quote(kvs)) != 0) {
        fprintf(stderr, "kvor_timefidelity: kvor failed\n");
        return 1;
    }
    if (fid_run("fluidsynth -ni -q -R 0 -C 0 -r 44100 -F " + fid_quote(wav_f) + " " +
                fid_quote(banks + "/TimGM6mb.sf2") + " " + fid_quote(mid) + " > /dev/null 2>&1") != 0) {
        fprintf(stderr, "kvor_timefidelity: FluidSynth failed\n");
        return 1;
    }
    fid_audio ak, af;
    if (fid_read_wav(wav_k, ak) != 0 || fid_read_wav(wav_f, af) != 0) {
        fprintf(stderr, "kvor_timefidelity: a render cannot be read\n");
        return 1;
    }
    std::vector<double> times = note_times(), ok = onsets(ak), of = onsets(af);
    printf("| note | score time | closed form ms | kvor ms | kvor - offset - closed form, frames | FluidSynth ms | "
           "FluidSynth - kvor ms |\n|---|---|---|---|---|---|---|\n");
    /* the sound's own attack puts every onset of one render the same few frames late: the
       first note's lateness is taken as that one global offset */
    double offset = ok.empty() ? 0.0 : ok[0] - expected_s(times[0]);
    double worst_k = 0.0, worst_f = 0.0;
    for (size_t i = 0; i < times.size(); i++) {
        double want = expected_s(times[i]);
        double k = i < ok.size() ? ok[i] : NAN, f = i < of.size() ? of[i] : NAN;
        double dk = (k - offset - want) * RATE, df = (f - k) * 1000.0;
        worst_k = std::max(worst_k, std::fabs(dk));
        worst_f = std::max(worst_f, std::fabs(df));
        if (i % 4 == 0 || i == 32 || i == 33 || i >= 48)
            printf("| %zu | %.4f | %.2f | %.2f | %+.1f | %.2f | %+.2f |\n", i + 1, times[i], want * 1000.0,
                   k * 1000.0, dk, f * 1000.0, df);
    }
    printf("\nnotes %zu, onsets heard: kvor %zu, FluidSynth %zu; kvor's global offset %.1f frames\n", times.size(),
           ok.size(), of.size(), offset * RATE);
    printf("largest |kvor - closed form|: %.1f frames; largest |FluidSynth - kvor|: %.2f ms\n", worst_k, worst_f);
    bool good = ok.size() == times.size() && of.size() == times.size() && worst_k <= 1.0 && worst_f <= 5.0;
    printf("%s\n", good ? "within: kvor a frame of the integral, FluidSynth 5 ms of kvor" : "NOT within the goals");
    return good ? 0 : 1;
}
