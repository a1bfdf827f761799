/*
 * kvor_fxfidelity: the reverb and the chorus of kvor against FluidSynth's, on held notes of
 * General MIDI presets sent to one of them at a send of 40 and of 127 (both units on, the
 * preset's zones sending to either as they say). kvor plays the score;
 * FluidSynth plays kvor's own MIDI file of the same score. Each renders the note with the
 * effect and without it (kvor --dry, FluidSynth -R 0 -C 0); what the effect added is the
 * difference of the two renders, and its level against the dry note's, and for the reverb the
 * decay time (T30) after the note-off, are compared.
 * The rows of pure tones play a looped sine of a bank of our own (fid_own_bank_bytes) at keys
 * across the keyboard.
 *   kvor_fxfidelity --kvor build/kvor --out build/fxfidelity [--banks /usr/share/sounds/sf2]
 *                   [--only NAME] [--keep yes]
 */
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "fidelity.h"

namespace {

/* One held note of a preset. */
struct fx_case {
    const char *name;
    const char *bank;
    int program;
    int key;
    double note_s;
    bool own = false; /* the bank is our own sine (fid_own_bank_bytes), written beside the renders */
};

const char *const SINE_BANK = "kvor-sine.sf2";
/* The pure tones: keys from SINE_LOW to SINE_HIGH in steps of SINE_STEP (65 Hz to 2.1 kHz).
   Each hears the room at one frequency only, so these rows hold the room's response, not
   just its mean, to the goal. */
constexpr int SINE_LOW = 36, SINE_HIGH = 96, SINE_STEP = 2;

const fx_case CASES[] = {
    {"church organ", "TimGM6mb.sf2", 19, 60, 2.0},
    {"church organ", "TimGM6mb.sf2", 19, 48, 2.0},
    {"church organ", "TimGM6mb.sf2", 19, 72, 2.0},
    {"strings", "TimGM6mb.sf2", 48, 67, 2.0},
    {"choir", "TimGM6mb.sf2", 52, 60, 2.0},
    {"church organ", "FluidR3_GM.sf2", 19, 60, 2.0},
    {"strings", "FluidR3_GM.sf2", 48, 67, 2.0},
    {"choir", "FluidR3_GM.sf2", 52, 60, 2.0},
    {"flute", "FluidR3_GM.sf2", 73, 72, 2.0},
};

enum fx_unit { FX_REVERB,
               FX_CHORUS };
const int SENDS[] = {40, 127};

constexpr double RATE = 44100.0;
constexpr int VELOCITY = 100;
constexpr double TAIL_S = 4.0;
constexpr double LEVEL_FROM_S = 0.3; /* the wet level over the held note from here to its end */
constexpr double GOAL_LEVEL_DB = 1.5;
constexpr double GOAL_T30 = 0.15;
const std::string LIMIT = "timeout 120 ";

/* The score of one case: the preset for kvor and the channel and program for the MIDI file,
   the send, the note held for note_s (a whole note is a second at tempo 240) and the tail. */
std::string score_for(const fx_case &c, fx_unit u, int send)
{
    std::string s = "/* one held note for the reverb and chorus comparison */\n";
    s += "{ midi_channel 1 } { midi_program " + std::to_string(c.program) + " }\n";
    s += std::string("{ sf2_preset \"") + c.bank + "\" 0 " + std::to_string(c.program) + " }\n";
    s += std::string("{ ") + (u == FX_REVERB ? "reverb_send " : "chorus_send ") + fid_fmt("%.6f", send / 127.0) + " }\n";
    s += "T 240 s 1 " + fid_fmt("v %.6f", VELOCITY / 127.0) + " o 0 t " + std::to_string(c.key) + " z 1*" +
         fid_fmt("%.4f", c.note_s) + " c r 1*" + fid_fmt("%.4f", TAIL_S) + "\n";
    return s;
}

struct fx_measured {
    bool ok = false;
    double level_db = FID_SILENCE_DB; /* wet over dry over the held note */
    double t30 = -1.0;                /* of the wet part after the note-off */
};

fx_measured measure(const std::string &with, const std::string &without, const fx_case &c)
{
    fx_measured m;
    fid_audio a, b;
    if (fid_read_wav(with, a) != 0 || fid_read_wav(without, b) != 0 || a.rate != (int)RATE || b.rate != (int)RATE)
        return m;
    fid_audio wet = fid_difference(a, b);
    size_t from = (size_t)(LEVEL_FROM_S * RATE), len = (size_t)((c.note_s - LEVEL_FROM_S) * RATE);
    m.level_db = fid_wet_level_db(wet, b, from, len);
    m.t30 = fid_t30(wet, (size_t)(c.note_s * RATE));
    m.ok = true;
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    std::string kvor = "build/kvor", out = "build/fxfidelity", banks = "/usr/share/sounds/sf2", fluidsynth = "fluidsynth";
    std::string only;     /* run only the cases whose name holds this */
    std::string keep_yes; /* "yes": keep the renders beside the scores */
    if (fid_options(argc, argv,
                    {{"kvor", &kvor}, {"out", &out}, {"banks", &banks}, {"fluidsynth", &fluidsynth}, {"only", &only}, {"keep", &keep_yes}},
                    "kvor_fxfidelity",
                    "[--kvor KVOR] [--out DIR] [--banks DIR] [--fluidsynth FS] [--only NAME] [--keep yes]") != 0)
        return 2;
    bool keep = keep_yes == "yes";
    std::string work = out + "/work";
    if (fid_make_dir(work, "kvor_fxfidelity") != 0)
        return 1;
    /* the click banks are not played here; they are written for the room's impulse response
       and the chorus's taps (bench/fidelity/chorus_taps.py, docs/fidelity.md) */
    if (fid_write_file(work + "/" + SINE_BANK, fid_own_bank_bytes(FID_OWN_SINE)) != 0 ||
        fid_write_file(work + "/kvor-click.sf2", fid_own_bank_bytes(FID_OWN_CLICK)) != 0 ||
        fid_write_file(work + "/kvor-chorus-click.sf2", fid_own_bank_bytes(FID_OWN_CHORUS_CLICK)) != 0) {
        fprintf(stderr, "kvor_fxfidelity: cannot write the banks in %s\n", work.c_str());
        return 1;
    }

    std::string rep = "| preset | bank | unit | send | wet dB kvor | FluidSynth | Δ dB | T30 s kvor | FluidSynth | Δ | within |\n";
    rep += "|---|---|---|---|---|---|---|---|---|---|---|\n";
    int good = 0, n = 0;
    std::vector<fx_case> cases(std::begin(CASES), std::end(CASES));
    for (int key = SINE_LOW; key <= SINE_HIGH; key += SINE_STEP)
        cases.push_back({"sine", SINE_BANK, 0, key, 2.0, true});
    for (const fx_case &c : cases) {
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos)
            continue;
        const std::string bank_dir = c.own ? work : banks;
        for (fx_unit u : {FX_REVERB, FX_CHORUS}) {
            for (int send : SENDS) {
                n++;
                std::string stem = work + "/" + fid_fmt("%02.0f", n);
                std::string s = score_for(c, u, send);
                fid_write_file(stem + ".kvs", std::vector<uint8_t>(s.begin(), s.end()));
                std::string lib = " -D 0 -L " + fid_quote(bank_dir) + " ";
                fid_run(LIMIT + fid_quote(kvor) + lib + "-M -o " + fid_quote(stem + ".mid") + " " + fid_quote(stem + ".kvs") +
                        " > /dev/null 2>&1");
                /* kvor's mix as its float stem, before the output's 16 bits: a quiet wet tail
                   (a pure tone at a send of 40) rounds away in them before it has fallen by the
                   35 dB its decay time is measured over */
                for (const char *w : {"-kvor", "-kvor-dry"})
                    fid_run(LIMIT + fid_quote(kvor) + lib + (w[5] ? "--dry " : "") + "--stems " + fid_quote(stem + w) +
                            " -d wav -o " + fid_quote(stem + w + ".wav") + " " + fid_quote(stem + ".kvs") + " > /dev/null 2>&1");
                /* both units on, as in kvor (a zone may send to the other one itself); float
                   samples, as FluidSynth's 16 bits are dithered */
                std::string fs = LIMIT + fid_quote(fluidsynth) + " -ni -q -r 44100 -O float ";
                std::string tail = " " + fid_quote(bank_dir + "/" + c.bank) + " " + fid_quote(stem + ".mid") + " > /dev/null 2>&1";
                fid_run(fs + "-F " + fid_quote(stem + "-fs.wav") + tail);
                fid_run(fs + "-R 0 -C 0 -F " + fid_quote(stem + "-fs-dry.wav") + tail);

                fx_measured k = measure(stem + "-kvor/mix.wav", stem + "-kvor-dry/mix.wav", c);
                fx_measured f = measure(stem + "-fs.wav", stem + "-fs-dry.wav", c);
                if (!keep) /* the renders take a few megabytes a row */
                    fid_run("rm -rf " + fid_quote(stem + "-kvor") + " " + fid_quote(stem + "-kvor-dry") + " " +
                            fid_quote(stem + "-kvor.wav") + " " + fid_quote(stem + "-kvor-dry.wav") + " " +
                            fid_quote(stem + "-fs.wav") + " " + fid_quote(stem + "-fs-dry.wav"));
                std::string missed, lev = "-", t30 = "-";
                if (!k.ok || !f.ok)
                    missed = " render";
                else {
                    double d = k.level_db - f.level_db;
                    lev = fid_fmt("%+.2f", d);
                    if (!(fabs(d) <= GOAL_LEVEL_DB))
                        missed += " level";
                    if (u == FX_REVERB) {
                        if (k.t30 > 0 && f.t30 > 0) {
                            double r = (k.t30 - f.t30) / f.t30;
                            t30 = fid_fmt("%+.0f %%", 100.0 * r);
                            if (!(fabs(r) <= GOAL_T30))
                                missed += " T30";
                        }
                        else
                            missed += " T30";
                    }
                }
                if (missed.empty())
                    good++;
                auto secs = [](double t) { return t > 0 ? fid_fmt("%.3f", t) : std::string("-"); };
                rep += "| " + std::string(c.name) + " (" + std::to_string(c.program) + ", key " + std::to_string(c.key) +
                       ") | " + c.bank + " | " + (u == FX_REVERB ? "reverb" : "chorus") + " | " + std::to_string(send) +
                       " | " + fid_fmt("%.2f", k.level_db) + " | " + fid_fmt("%.2f", f.level_db) + " | " + lev + " | " +
                       secs(k.t30) + " | " + secs(f.t30) + " | " + t30 + " | " + (missed.empty() ? "yes" : "no:" + missed) +
                       " |\n";
            }
        }
    }
    rep += "\nWithin every goal (wet level 1.5 dB, reverb T30 15 %): " + std::to_string(good) + " of " + std::to_string(n) +
           "\n";
    fid_write_file(out + "/fxfidelity.md", std::vector<uint8_t>(rep.begin(), rep.end()));
    fputs(rep.c_str(), stdout);
    return good == n ? 0 : 1;
}
