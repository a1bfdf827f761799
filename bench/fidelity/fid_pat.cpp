/*
 * kvor_patfidelity: single notes of ten freepats Gravis patches rendered by kvor and by
 * TiMidity++ (the program whose playing of patches kvor follows), measured alike: the
 * release after the note-off, the level and the pitch.
 *   kvor_patfidelity --kvor build/kvor --out build/patfidelity [--freepats /usr/share/midi/freepats]
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "fidelity.h"

namespace {

/* One note of one patch: its General MIDI program, the key, how long it is held. */
struct pat_case {
    const char *name;
    const char *file; /* under the freepats directory */
    // Also names the case's files under work, so two cases sharing a program would write over each
    // other's files.
    int program;
    int key;
    // Must stay above 0.07 s, since measure() takes that much off it to get the pitch window.
    double note_s;
};

const pat_case CASES[] = {
    {"piano", "Tone_000/000_Acoustic_Grand_Piano.pat", 0, 60, 1.0},
    {"nylon guitar", "Tone_000/024_Nylon_Guitar.pat", 24, 55, 1.0},
    {"violin", "Tone_000/040_Violin.pat", 40, 67, 1.0},
    {"flute", "Tone_000/073_Flute.pat", 73, 72, 1.0},
    {"trumpet", "Tone_000/056_Trumpet.pat", 56, 60, 1.0},
    {"acoustic bass", "Tone_000/032_Acoustic_Bass.pat", 32, 40, 1.0},
    {"organ", "Tone_000/016_Hammond_Organ.pat", 16, 60, 1.0},
    {"strings", "Tone_000/048_String_Ensemble_1_Marcato.pat", 48, 60, 1.0},
    {"xylophone", "Tone_000/013_Xylophone.pat", 13, 72, 0.2},
    {"timpani", "Tone_000/047_Timpani.pat", 47, 48, 0.3},
};

constexpr double RATE = 44100.0;
// A MIDI velocity out of 127; the kvor score gets it as the fraction 100 / 127.
constexpr int VELOCITY = 100;
// Silence after the note-off, used alike for the MIDI file's end, the score's rest and the stretch
// measured.
constexpr double TAIL_S = 3.0;
constexpr double FALL_DB = 40.0;
constexpr double GOAL_RELEASE = 0.20; /* release within 20 % */
constexpr double GOAL_LEVEL_DB = 1.5;
constexpr double GOAL_CENTS = 3.0;
// Times GOAL_RELEASE this gives 0.01 s, the difference in release that is tolerated however short
// the release.
constexpr double SHORTEST_RELEASE_S = 0.05; /* shorter releases are compared within this */

// The defaults stand for a render that could not be measured: ok is false and a negative release
// means the level never fell far enough.
struct measured {
    bool ok = false;
    double peak_db = FID_SILENCE_DB;
    double release_s = -1.0;
    double hz = 0.0;
};

measured measure(const std::string &wav, const pat_case &c)
{
    // Returns with ok still false when the file cannot be read or has another rate, as the sample
    // counts below assume RATE.
    measured m;
    fid_audio a;
    if (fid_read_wav(wav, a) != 0 || a.rate != (int)RATE)
        return m;
    // Cuts or pads both renders to one length, 4 s or 176400 samples for a 1 s note, so that a
    // program ending its file early or late is measured over the same stretch.
    for (auto &ch : a.ch)
        ch.resize((size_t)((c.note_s + TAIL_S) * RATE), 0.0);
    fid_envelope e = fid_envelope_of(fid_mean_power(a), RATE);
    int p = fid_env_peak(e);
    m.peak_db = p >= 0 ? e.db[(size_t)p] : FID_SILENCE_DB;
    m.release_s = fid_release_time(e, c.note_s, FALL_DB);
    /* the pitch over the held note, after its attack */
    std::vector<double> x = fid_mono(a);
    // The window runs from 0.05 s to 0.02 s before the note-off: 0.93 s for a 1 s note, 0.13 s for
    // the xylophone's 0.2 s.
    size_t from = (size_t)(0.05 * RATE), len = (size_t)((c.note_s - 0.07) * RATE);
    m.hz = fid_estimate_pitch(x, RATE, from, len).hz;
    m.ok = true;
    return m;
}

} // namespace

int main(int argc, char **argv)
{
    std::string kvor = "build/kvor", out = "build/patfidelity", freepats = "/usr/share/midi/freepats";
    if (fid_options(argc, argv, {{"kvor", &kvor}, {"out", &out}, {"freepats", &freepats}}, "kvor_patfidelity",
                    "[--kvor KVOR] [--out DIR] [--freepats DIR]") != 0)
        return 2;
    std::string work = out + "/work";
    if (fid_make_dir(work, "kvor_patfidelity") != 0)
        return 1;

    struct row {
        const pat_case *c;
        // k is kvor's render and t TiMidity++'s; the differences below are k less t.
        measured k, t;
    };
    std::vector<row> rows;
    for (const pat_case &c : CASES) {
        std::string stem = work + "/" + std::to_string(c.program);
        std::string path = freepats + "/" + c.file;
        /* TiMidity++ plays the patch plainly: no amp, pan or note of freepats' own config */
        std::string cfg = "bank 0\n" + std::to_string(c.program) + " " + path + "\n";
        fid_write_file(stem + ".cfg", std::vector<uint8_t>(cfg.begin(), cfg.end()));
        fid_midi_note n;
        n.program = c.program;
        n.key = c.key;
        n.velocity = VELOCITY;
        n.note_s = c.note_s;
        n.end_s = c.note_s + TAIL_S;
        fid_write_file(stem + ".mid", fid_midi_bytes(n));
        // Reverb and chorus are off because their tails would lengthen the measured release. The
        // timeout keeps a hung player from stopping the whole run.
        fid_run("timeout 120 timidity -c " + fid_quote(stem + ".cfg") +
                " -EFreverb=d -EFchorus=d -idqq -Ow -s 44100 -o " + fid_quote(stem + "-timidity.wav") + " " +
                fid_quote(stem + ".mid") + " > /dev/null 2>&1");

        // The score names the patch by its file name alone and kvor gets the directory through -L.
        // The path always holds a slash, as one is put in after freepats.
        std::string dir = path.substr(0, path.rfind('/'));
        std::string base = path.substr(path.rfind('/') + 1);
        // At tempo 240 a whole note of four beats lasts 4 * 60 / 240 = 1 s, so the multiples of 1
        // are seconds. The piano's line reads "v 0.787402 o 0 t 60 z 1*1.0000 c r 1*3.0000".
        std::string score = "/* one note for the patch comparison */\n{ pat \"" + base + "\" }\nT 240 s 1 " +
                            fid_fmt("v %.6f", VELOCITY / 127.0) + " o 0 t " + std::to_string(c.key) + " z 1*" +
                            fid_fmt("%.4f", c.note_s) + " c r 1*" + fid_fmt("%.4f", TAIL_S) + "\n";
        fid_write_file(stem + ".kvs", std::vector<uint8_t>(score.begin(), score.end()));
        fid_run("timeout 120 " + fid_quote(kvor) + " -D 0 -d wav -o " + fid_quote(stem + "-kvor.wav") + " -L " + fid_quote(dir) +
                " " + fid_quote(stem + ".kvs") + " > " + fid_quote(stem + "-kvor.log") + " 2>&1");
        rows.push_back({&c, measure(stem + "-kvor.wav", c), measure(stem + "-timidity.wav", c)});
    }

    /* one global level offset: the median of kvor's peak less TiMidity++'s */
    std::vector<double> d;
    // An unmeasured render still holds the silence level, which would distort the median.
    for (const row &r : rows)
        if (r.k.ok && r.t.ok)
            d.push_back(r.k.peak_db - r.t.peak_db);
    std::sort(d.begin(), d.end());
    // With an even count this is the upper of the two middle values, not their mean: the sixth of
    // ten. One patch far off hardly moves it.
    double offset = d.empty() ? 0.0 : d[d.size() / 2];

    std::string rep = "| patch | key | held s | release s kvor | TiMidity++ | Δ | level Δ dB | pitch Δ cents | within |\n";
    rep += "|---|---|---|---|---|---|---|---|---|\n";
    int good = 0;
    for (const row &r : rows) {
        // Each missed goal adds a word with a leading space, so the last column reads like "no:
        // release pitch"; empty means the row passes.
        std::string missed;
        std::string rel = "-", lev = "-", cents = "-";
        if (!r.k.ok || !r.t.ok)
            missed = " render";
        else {
            // If neither render falls far enough the releases count as agreeing; if just one does,
            // it is a miss.
            double kr = r.k.release_s, tr = r.t.release_s;
            if (kr >= 0 && tr >= 0) {
                double diff = fabs(kr - tr);
                rel = fid_fmt("%+.0f %%", tr > 0 ? 100.0 * (kr - tr) / tr : 0.0);
                // Both limits must be exceeded. 0.038 s against 0.030 s is 27 % off but only 0.008
                // s, under the 0.01 s floor, so it passes.
                if (diff > GOAL_RELEASE * tr && diff > SHORTEST_RELEASE_S * GOAL_RELEASE)
                    missed += " release";
            }
            else if ((kr >= 0) != (tr >= 0))
                missed += " release";
            // Peaks of -20 and -17 dB with an offset of -2 dB leave -1 dB, within the goal.
            double ld = r.k.peak_db - r.t.peak_db - offset;
            lev = fid_fmt("%+.2f", ld);
            if (fabs(ld) > GOAL_LEVEL_DB)
                missed += " level";
            // Without a pitch in both renders the cell stays "-" and no miss is counted.
            if (r.k.hz > 0 && r.t.hz > 0) {
                double cd = fid_cents(r.k.hz, r.t.hz);
                cents = fid_fmt("%+.1f", cd);
                if (fabs(cd) > GOAL_CENTS)
                    missed += " pitch";
            }
        }
        if (missed.empty())
            good++;
        rep += "| " + std::string(r.c->name) + " | " + std::to_string(r.c->key) + " | " + fid_fmt("%.1f", r.c->note_s) +
               " | " + (r.k.release_s >= 0 ? fid_fmt("%.3f", r.k.release_s) : std::string("never")) + " | " +
               (r.t.release_s >= 0 ? fid_fmt("%.3f", r.t.release_s) : std::string("never")) + " | " + rel + " | " +
               lev + " | " + cents + " | " + (missed.empty() ? "yes" : "no:" + missed) + " |\n";
    }
    rep += "\nGlobal level offset (median of kvor's peak less TiMidity++'s): " + fid_fmt("%+.2f dB", offset) + "\n";
    // The goals are spelled out in this text and must be changed along with the constants.
    rep += "Within every goal (release 20 %, level 1.5 dB, pitch 3 cents): " + std::to_string(good) + " of " +
           std::to_string(rows.size()) + "\n";
    fid_write_file(out + "/patfidelity.md", std::vector<uint8_t>(rep.begin(), rep.end()));
    fputs(rep.c_str(), stdout);
    // A single row outside the goals makes the exit status 1, so a script can use the run as a
    // check.
    return good == (int)rows.size() ? 0 : 1;
}
