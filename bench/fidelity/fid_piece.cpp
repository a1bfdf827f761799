/*
 * kvor_piecefidelity: a whole piece played by kvor and, from kvor's own MIDI file of it, by
 * FluidSynth through the same General MIDI bank, reverb and chorus on in both: the onsets
 * heard in both renders and the level of every second.
 *   kvor_piecefidelity --kvor build/kvor --piece examples/harbour.kvs --out build/piecefidelity
 *                      [--banks /usr/share/sounds/sf2]
 * Goals: every onset of one render within 5 ms of one of the other; every second's level
 * within 1 dB of the other's after one global offset.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "fidelity.h"

namespace {

/* Onsets farther apart than this are not the same onset heard late: they are counted as
   heard by one render alone. */
const double PAIR_TOL_S = 0.025;
const double GOAL_MS = 5.0;
const double GOAL_DB = 1.0;
/* the seconds compared: those where both renders play (the tails fade into silence) */
const double FLOOR_DB = -60.0;

/* What one pair of renders measured. */
struct piece_run {
    std::vector<double> onsets_k, onsets_f, levels_k, levels_f;
    fid_onset_match m;
    fid_level_fit fit;
    double len_k = 0.0, len_f = 0.0;
    bool good = false;
};

/* Renders the piece in kvor (with kvor_opts) and its MIDI file in FluidSynth (with fs_opts),
   and measures both. Returns 0, or 1 when a program failed. */
int run_pair(const std::string &kvor, const std::string &piece, const std::string &banks, const std::string &out,
             const std::string &tag, const std::string &kvor_opts, const std::string &fs_opts, piece_run &r)
{
    std::string wav_k = out + "/piece-kvor" + tag + ".wav", mid = out + "/piece.mid",
                wav_f = out + "/piece-fluidsynth" + tag + ".wav";
    if (fid_run(fid_quote(kvor) + " -D 0 -L " + fid_quote(banks) + " " + kvor_opts + " -d wav -o " + fid_quote(wav_k) +
                " " + fid_quote(piece) + " > /dev/null") != 0 ||
        fid_run(fid_quote(kvor) + " -D 0 -M -o " + fid_quote(mid) + " " + fid_quote(piece)) != 0) {
        fprintf(stderr, "kvor_piecefidelity: kvor failed\n");
        return 1;
    }
    if (fid_run("fluidsynth -ni -q " + fs_opts + " -r 44100 -F " + fid_quote(wav_f) + " " +
                fid_quote(banks + "/TimGM6mb.sf2") + " " + fid_quote(mid) + " > /dev/null 2>&1") != 0) {
        fprintf(stderr, "kvor_piecefidelity: FluidSynth failed\n");
        return 1;
    }
    fid_audio ak, af;
    if (fid_read_wav(wav_k, ak) != 0 || fid_read_wav(wav_f, af) != 0) {
        fprintf(stderr, "kvor_piecefidelity: a render cannot be read\n");
        return 1;
    }
    r.onsets_k = fid_onset_times(ak);
    r.onsets_f = fid_onset_times(af);
    r.m = fid_match_onsets(r.onsets_k, r.onsets_f, PAIR_TOL_S);
    r.levels_k = fid_second_levels(ak);
    r.levels_f = fid_second_levels(af);
    r.fit = fid_fit_levels(r.levels_k, r.levels_f, FLOOR_DB);
    r.len_k = ak.ch.empty() ? 0.0 : (double)ak.ch[0].size() / ak.rate;
    r.len_f = af.ch.empty() ? 0.0 : (double)af.ch[0].size() / af.rate;
    r.good = r.fit.seconds > 0 && r.fit.worst_db <= GOAL_DB && !r.onsets_k.empty() && r.m.only_a == 0 &&
             r.m.only_b == 0 && r.m.worst_ms <= GOAL_MS;
    return 0;
}

void summary(const char *label, const piece_run &r)
{
    printf("- %s: length kvor %.2f s, FluidSynth %.2f s; levels: %d seconds compared, offset %.2f dB, largest "
           "difference after it %.2f dB (second %d); onsets heard: kvor %zu, FluidSynth %zu, paired within %.0f ms "
           "%d (kvor alone %d, FluidSynth alone %d), largest distance of a pair %.2f ms (at %.3f s), mean %.2f "
           "ms: %s\n",
           label, r.len_k, r.len_f, r.fit.seconds, r.fit.offset_db, r.fit.worst_db, r.fit.worst_second + 1,
           r.onsets_k.size(), r.onsets_f.size(), PAIR_TOL_S * 1000.0, r.m.pairs, r.m.only_a, r.m.only_b, r.m.worst_ms,
           r.m.worst_at_s, r.m.mean_ms, r.good ? "within the goals" : "NOT within the goals");
}

/* One cell of the table: a second's distance from the offset, or why it is not compared. */
std::string cell(const piece_run &r, size_t s)
{
    double a = s < r.levels_k.size() ? r.levels_k[s] : FID_SILENCE_DB;
    double b = s < r.levels_f.size() ? r.levels_f[s] : FID_SILENCE_DB;
    if (!(a > FLOOR_DB && b > FLOOR_DB))
        return "-";
    return fid_fmt("%+.2f", a - b - r.fit.offset_db);
}

} // namespace

int main(int argc, char **argv)
{
    std::string kvor = "build/kvor", out = "build/piecefidelity", banks = "/usr/share/sounds/sf2",
                piece = "examples/harbour.kvs";
    if (fid_options(argc, argv, {{"kvor", &kvor}, {"out", &out}, {"banks", &banks}, {"piece", &piece}},
                    "kvor_piecefidelity", "[--kvor KVOR] [--piece SCORE] [--out DIR] [--banks DIR]") != 0)
        return 2;
    if (fid_make_dir(out, "kvor_piecefidelity") != 0)
        return 1;
    /* as the piece is heard: both programs' reverb and chorus on (FluidSynth's at its defaults,
       which kvor's units follow); then both dry, which leaves the effects out of the figures */
    piece_run wet, dry;
    if (run_pair(kvor, piece, banks, out, "", "", "", wet) != 0 ||
        run_pair(kvor, piece, banks, out, "-dry", "--dry", "-R 0 -C 0", dry) != 0)
        return 1;

    printf("piece: %s\n\n", piece.c_str());
    printf("| second | kvor dB | FluidSynth dB | kvor - FluidSynth - offset | dry: kvor - FluidSynth - offset |\n"
           "|---|---|---|---|---|\n");
    for (size_t s = 0; s < std::max(wet.levels_k.size(), wet.levels_f.size()); s++) {
        double a = s < wet.levels_k.size() ? wet.levels_k[s] : FID_SILENCE_DB;
        double b = s < wet.levels_f.size() ? wet.levels_f[s] : FID_SILENCE_DB;
        printf("| %zu | %.2f | %.2f | %s | %s |\n", s + 1, a, b, cell(wet, s).c_str(), cell(dry, s).c_str());
    }
    printf("\n");
    summary("with reverb and chorus", wet);
    summary("dry", dry);
    return wet.good ? 0 : 1;
}
