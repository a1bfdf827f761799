/*
 * kvor_ctlfidelity: a track's controllers against FluidSynth. Each case is one score on one
 * channel: kvor renders it, and FluidSynth plays kvor's own MIDI export of it (kvor -M) with
 * the same bank, so that both play the same events; the two renders are measured alike.
 *   kvor_ctlfidelity --kvor build/kvor --out build/fidelity [--banks /usr/share/sounds/sf2]
 * writes OUT/controllers.md and keeps the scores, files and renders in OUT/work-controllers.
 */
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fidelity.h"

namespace {

constexpr double RATE = 44100.0;
const std::string LIMIT = "timeout 120 ";

/* The goals. */
constexpr double GOAL_CURVE_DB = 0.5;
constexpr double GOAL_PAN_DB = 0.5;
constexpr double GOAL_PEDAL_S = 0.015;
constexpr double GOAL_BEND_CENTS = 3.0;
constexpr double GOAL_VIBRATO = 0.10;

struct run_env {
    std::string kvor, fluidsynth, banks, work;
};

/* A bank's preset on MIDI channel 1: its score's first line. */
std::string head(const char *bank, int program)
{
    return std::string("{ sf2_preset \"") + bank + "\" 0 " + std::to_string(program) + " } { midi_channel 1 } { midi_program " +
           std::to_string(program) + " }\nT 240 s 1 v 0.8 o 0 ";
}

/* Renders the score by kvor and its MIDI export by FluidSynth; false when either failed. */
bool render_both(const run_env &r, const std::string &name, const std::string &bank, const std::string &score,
                 fid_audio &k, fid_audio &f)
{
    std::string stem = r.work + "/" + name;
    fid_write_file(stem + ".kvs", std::vector<uint8_t>(score.begin(), score.end()));
    std::string log = " > " + fid_quote(stem + ".log") + " 2>&1";
    remove((stem + ".mid").c_str());
    remove((stem + "-kvor.wav").c_str());
    remove((stem + "-fluidsynth.wav").c_str());
    fid_run(LIMIT + fid_quote(r.kvor) + " -M -o " + fid_quote(stem + ".mid") + " " + fid_quote(stem + ".kvs") + log);
    fid_run(LIMIT + fid_quote(r.kvor) + " -D 0 -L " + fid_quote(r.banks) + " -d wav -o " + fid_quote(stem + "-kvor.wav") +
            " " + fid_quote(stem + ".kvs") + " >> " + fid_quote(stem + ".log") + " 2>&1");
    fid_run(LIMIT + fid_quote(r.fluidsynth) + " -ni -q -R 0 -C 0 -r 44100 -O float -F " +
            fid_quote(stem + "-fluidsynth.wav") + " " + fid_quote(r.banks + "/" + bank) + " " +
            fid_quote(stem + ".mid") + " >> " + fid_quote(stem + ".log") + " 2>&1");
    return fid_read_wav(stem + "-kvor.wav", k) == 0 && fid_read_wav(stem + "-fluidsynth.wav", f) == 0 &&
           k.rate == (int)RATE && f.rate == (int)RATE && k.ch.size() == 2 && f.ch.size() == 2;
}

struct result_row {
    std::string what;
    std::string kvor, fluid; /* the figures of each */
    double gap = 0.0;
    double goal = 0.0;
    std::string unit;
    bool ok = false;
    bool failed = false; /* not measured */
};

std::string fig(double v, const char *f = "%.2f")
{
    return fid_fmt(f, v);
}

/* The level of the envelope's window nearest to t. */
double level_at(const fid_envelope &e, double t)
{
    int best = 0;
    for (size_t i = 0; i < e.db.size(); i++)
        if (std::fabs(fid_env_time(e, (int)i) - t) < std::fabs(fid_env_time(e, best) - t))
            best = (int)i;
    return e.db.empty() ? FID_SILENCE_DB : e.db[(size_t)best];
}

/* Volume and expression: a ramp on a held note, the level curves compared from the ramp's
   start to the end of the note, their offset taken before it. */
void curves(const run_env &r, std::vector<result_row> &rows)
{
    /* The level in windows of 100 ms every 10 ms (a window of 20 ms, a few cycles of the
       organ's partials, swings by half a decibel with their phase); a set at once is heard a
       few milliseconds apart by the two (each takes it at a block of its own), and the
       spans compared leave out the windows that hold one. */
    struct span {
        double from, to;
    };
    const struct {
        const char *name;
        const char *what;
        const char *directive;
        std::vector<span> spans;
    } cases[] = {
        {"volume-ramp", "volume 100 to 20 over 2 s", "{ track_volume 0.16 1*2 }", {{1.0, 3.9}}},
        {"volume-steps", "volume 100, 64, 32, 10", "{ track_volume 0.504 } r 1*0.5 { track_volume 0.252 } r 1*0.5 { track_volume 0.0787 }", {{1.07, 1.44}, {1.57, 1.94}, {2.07, 3.9}}},
        {"expression-ramp", "expression 127 to 0 over 2 s", "{ expression 0 1*2 }", {{1.0, 2.9}}},
        {"expression-up", "expression 20, then to 127 over 1 s", "{ expression 0.157 } r 1*0.5 { expression 1 1*1 }", {{1.07, 3.9}}},
    };
    for (const auto &c : cases) {
        result_row row;
        row.what = c.what;
        row.goal = GOAL_CURVE_DB;
        row.unit = "dB";
        std::string score = head("FluidR3_GM.sf2", 16) + "t 69 z 1*4 c k 1*4 r 1*1 " + c.directive + "\n";
        fid_audio k, f;
        if (!render_both(r, c.name, "FluidR3_GM.sf2", score, k, f)) {
            row.failed = true;
            rows.push_back(row);
            continue;
        }
        fid_envelope ek = fid_envelope_over(fid_mean_power(k), RATE, 0.01, 0.1);
        fid_envelope ef = fid_envelope_over(fid_mean_power(f), RATE, 0.01, 0.1);
        row.gap = -1.0;
        for (const span &sp : c.spans)
            row.gap = std::fmax(row.gap, fid_curve_gap(ek, ef, 0.3, 0.94, sp.from, sp.to, -70.0));
        /* each one's change from before the controller moved to the end of the last span */
        double to = c.spans.back().to;
        row.kvor = fig(level_at(ek, to) - level_at(ek, 0.6), "%+.1f dB");
        row.fluid = fig(level_at(ef, to) - level_at(ef, 0.6), "%+.1f dB");
        row.ok = row.gap >= 0.0 && row.gap <= row.goal;
        rows.push_back(row);
    }
}

/* The pan law: each side of a held note at a pan against the same note centred, kvor's
   against FluidSynth's; a side both leave below -60 dB is silent in both. */
void pans(const run_env &r, std::vector<result_row> &rows)
{
    const double values[] = {-1.0, -0.5, -0.25, 0.0, 0.25, 0.5, 1.0};
    fid_audio kc, fc;
    if (!render_both(r, "pan-centre", "FluidR3_GM.sf2", head("FluidR3_GM.sf2", 16) + "t 69 z 1*1 c\n", kc, fc)) {
        result_row row;
        row.what = "pan law";
        row.failed = true;
        rows.push_back(row);
        return;
    }
    for (double v : values) {
        result_row row;
        row.what = fid_fmt("pan %+.2f", v);
        row.goal = GOAL_PAN_DB;
        row.unit = "dB";
        fid_audio k, f;
        std::string name = fid_fmt("pan%+.2f", v);
        if (!render_both(r, name, "FluidR3_GM.sf2", head("FluidR3_GM.sf2", 16) + fid_fmt("{ pan %.4f } ", v) + "t 69 z 1*1 c\n", k,
                         f)) {
            row.failed = true;
            rows.push_back(row);
            continue;
        }
        double worst = 0.0;
        for (int ch = 0; ch < 2; ch++) {
            double dk = fid_channel_db(k, ch, 0.3, 0.9) - fid_channel_db(kc, ch, 0.3, 0.9);
            double df = fid_channel_db(f, ch, 0.3, 0.9) - fid_channel_db(fc, ch, 0.3, 0.9);
            row.kvor += fig(dk, "%+.2f") + (ch == 0 ? " / " : "");
            row.fluid += fig(df, "%+.2f") + (ch == 0 ? " / " : "");
            if (dk < -60.0 && df < -60.0)
                continue;
            worst = std::fmax(worst, std::fabs(dk - df));
        }
        row.gap = worst;
        row.ok = worst <= row.goal;
        rows.push_back(row);
    }
}

/* The pedal: a short note held by it, its release after the pedal goes up (40 dB below the
   level there), and a note released while it is up. */
void pedals(const run_env &r, std::vector<result_row> &rows)
{
    const struct {
        const char *name;
        const char *what;
        const char *song;
        double up_s;
    } cases[] = {
        {"pedal-held", "held from 0.2 s to the pedal up at 1.2 s", "{ pedal down } t 69 z 1*0.2 c r 1*1 { pedal up } r 1*2\n", 1.2},
        {"pedal-none", "no pedal, the note's end at 0.4 s", "t 69 z 1*0.4 c r 1*2\n", 0.4},
        {"pedal-up-early", "the pedal up before the note's end", "{ pedal down } t 69 z 1*0.6 c k 1*0.3 { pedal up } r 1*2.3\n", 0.6},
    };
    for (const auto &c : cases) {
        result_row row;
        row.what = c.what;
        row.goal = GOAL_PEDAL_S * 1000.0;
        row.unit = "ms";
        fid_audio k, f;
        /* a piano, whose release is short and whose held note decays */
        if (!render_both(r, c.name, "FluidR3_GM.sf2", head("FluidR3_GM.sf2", 0) + c.song, k, f)) {
            row.failed = true;
            rows.push_back(row);
            continue;
        }
        fid_envelope ek = fid_envelope_of(fid_mean_power(k), RATE), ef = fid_envelope_of(fid_mean_power(f), RATE);
        double tk = fid_release_time(ek, c.up_s, 40.0), tf = fid_release_time(ef, c.up_s, 40.0);
        row.kvor = fig(c.up_s + tk, "%.3f s");
        row.fluid = fig(c.up_s + tf, "%.3f s");
        row.gap = std::fabs(tk - tf) * 1000.0;
        row.ok = tk >= 0.0 && tf >= 0.0 && row.gap <= row.goal;
        rows.push_back(row);
    }
}

/* A pitch track relative to the pitch before the controller moves, in cents. */
std::vector<double> cents_track(const fid_audio &a, double ref_from, double ref_to, double from, double to, double hop,
                                double win)
{
    std::vector<double> x = fid_mono(a);
    fid_pitch ref = fid_estimate_pitch(x, RATE, (size_t)(ref_from * RATE), (size_t)((ref_to - ref_from) * RATE));
    std::vector<fid_pitch_point> t = fid_pitch_track(x, RATE, from, to, hop, win);
    std::vector<double> out;
    for (const fid_pitch_point &p : t)
        out.push_back(p.hz > 0.0 && ref.hz > 0.0 ? fid_cents(p.hz, ref.hz) : NAN);
    return out;
}

/* The bend: a glide of the whole range (2 semitones, then 12) over 1 s, the pitch every 50 ms
   against the pitch before it. */
void bends(const run_env &r, std::vector<result_row> &rows)
{
    const struct {
        const char *name;
        const char *what;
        const char *directive;
    } cases[] = {
        {"bend-2", "bend 0 to +2 semitones over 1 s", "{ bend 1 1*1 }"},
        {"bend-down", "bend 0 to -2 semitones over 1 s", "{ bend -1 1*1 }"},
        {"bend-12", "range 12, bend 0 to +0.5 over 1 s", "{ bend_range 12 } { bend 0.5 1*1 }"},
    };
    for (const auto &c : cases) {
        result_row row;
        row.what = c.what;
        row.goal = GOAL_BEND_CENTS;
        row.unit = "cents";
        fid_audio k, f;
        std::string score = head("FluidR3_GM.sf2", 16) + "t 69 z 1*3 c k 1*3 r 1*0.6 " + c.directive + "\n";
        if (!render_both(r, c.name, "FluidR3_GM.sf2", score, k, f)) {
            row.failed = true;
            rows.push_back(row);
            continue;
        }
        std::vector<double> ck = cents_track(k, 0.1, 0.5, 0.6, 2.0, 0.05, 0.04);
        std::vector<double> cf = cents_track(f, 0.1, 0.5, 0.6, 2.0, 0.05, 0.04);
        double worst = -1.0, top_k = 0.0, top_f = 0.0;
        for (size_t i = 0; i < ck.size() && i < cf.size(); i++) {
            if (std::isnan(ck[i]) || std::isnan(cf[i]))
                continue;
            worst = std::fmax(worst, std::fabs(ck[i] - cf[i]));
            top_k = std::fabs(ck[i]) > std::fabs(top_k) ? ck[i] : top_k;
            top_f = std::fabs(cf[i]) > std::fabs(top_f) ? cf[i] : top_f;
        }
        row.kvor = fig(top_k, "%+.1f at the end");
        row.fluid = fig(top_f, "%+.1f at the end");
        row.gap = worst;
        row.ok = worst >= 0.0 && worst <= row.goal;
        rows.push_back(row);
    }
}

/* The modulation wheel and pressure: the vibrato's depth over 1.5 s of a held note. */
void vibratos(const run_env &r, std::vector<result_row> &rows)
{
    const struct {
        const char *name;
        const char *what;
        const char *directive;
    } cases[] = {
        {"mod-127", "modulation 127", "{ modulation 1 }"},
        {"mod-64", "modulation 64", "{ modulation 0.504 }"},
        {"pressure-127", "pressure 127", "{ pressure 1 }"},
    };
    for (const auto &c : cases) {
        result_row row;
        row.what = c.what;
        row.goal = GOAL_VIBRATO * 100.0;
        row.unit = "%";
        fid_audio k, f;
        std::string score = head("FluidR3_GM.sf2", 16) + c.directive + " t 69 z 1*2.5 c\n";
        if (!render_both(r, c.name, "FluidR3_GM.sf2", score, k, f)) {
            row.failed = true;
            rows.push_back(row);
            continue;
        }
        double dk = fid_vibrato_depth(fid_pitch_track(fid_mono(k), RATE, 0.5, 2.0, 0.005, 0.02));
        double df = fid_vibrato_depth(fid_pitch_track(fid_mono(f), RATE, 0.5, 2.0, 0.005, 0.02));
        row.kvor = fig(dk, "%.1f cents");
        row.fluid = fig(df, "%.1f cents");
        row.gap = df > 0.0 ? 100.0 * std::fabs(dk - df) / df : -1.0;
        row.ok = row.gap >= 0.0 && row.gap <= row.goal;
        rows.push_back(row);
    }
}

} // namespace

int main(int argc, char **argv)
{
    run_env r{"build/kvor", "fluidsynth", "/usr/share/sounds/sf2", ""};
    std::string out = "build/fidelity";
    if (fid_options(argc, argv, {{"kvor", &r.kvor}, {"out", &out}, {"banks", &r.banks}, {"fluidsynth", &r.fluidsynth}},
                    "kvor_ctlfidelity", "[--kvor KVOR] [--out DIR] [--banks DIR] [--fluidsynth FLUIDSYNTH]") != 0)
        return 1;
    r.work = out + "/work-controllers";
    if (fid_make_dir(r.work, "kvor_ctlfidelity") != 0)
        return 1;
    if (fid_run(fid_quote(r.fluidsynth) + " --version > /dev/null 2>&1") != 0) {
        fprintf(stderr, "kvor_ctlfidelity: FluidSynth (%s) cannot be run\n", r.fluidsynth.c_str());
        return 1;
    }
    struct group {
        const char *title;
        void (*run)(const run_env &, std::vector<result_row> &);
    } groups[] = {{"Volume and expression curves (FluidR3_GM Drawbar Organ, key 69)", curves},
                  {"Pan law, each side against the centre (left / right, dB)", pans},
                  {"Pedal-held lengths (FluidR3_GM Acoustic Grand Piano, key 69)", pedals},
                  {"Bend, pitch every 50 ms against the note before it", bends},
                  {"Modulation wheel and pressure, vibrato depth", vibratos}};
    std::string rep = "# Controllers: kvor against FluidSynth\n\nkvor renders each score; FluidSynth plays kvor's MIDI "
                      "export of it (`kvor -M`) with the same bank.\n";
    int met = 0, of = 0;
    for (const group &g : groups) {
        std::vector<result_row> rows;
        g.run(r, rows);
        rep += std::string("\n## ") + g.title + "\n\n| case | kvor | FluidSynth | gap | goal | met |\n|---|---|---|---|---|---|\n";
        for (const result_row &row : rows) {
            of++;
            met += row.ok ? 1 : 0;
            if (row.failed)
                rep += "| " + row.what + " | - | - | - | - | NOT RENDERED |\n";
            else
                rep += "| " + row.what + " | " + row.kvor + " | " + row.fluid + " | " + fig(row.gap) + " " + row.unit + " | " +
                       fig(row.goal, "%.1f") + " " + row.unit + " | " + (row.ok ? "yes" : "NO") + " |\n";
        }
    }
    rep += "\nGoals met: " + std::to_string(met) + " of " + std::to_string(of) + ".\n";
    fid_write_file(out + "/controllers.md", std::vector<uint8_t>(rep.begin(), rep.end()));
    fputs(rep.c_str(), stdout);
    return 0;
}
