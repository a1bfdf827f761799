/*
 * kvor_midifidelity: General MIDI songs played by kvor and by FluidSynth through the same
 * bank, dry (kvor --dry, FluidSynth -R 0 -C 0) and wet (both units on), measured alike: the
 * integrated loudness after one offset for the whole run, the correlation of the levels of
 * every second (and, to tell a constant offset or infrasound from the music, of the levels
 * above 20 Hz, which the goals do not judge), the 1/3-octave spectrum from 63 Hz to 8 kHz and
 * the length.
 *
 * The songs: generated ones of 10 to 16 channels (fid_gm_song), one written here by hand
 * event by event (a GM reset, every RPN, pressure, notes and sound off, reset controllers),
 * and tunes written here in ABC and made into MIDI files by abc2midi, where it is installed.
 *   kvor_midifidelity --kvor build/kvor --out build/midifidelity [--banks DIR:DIR]
 *                     [--fluidsynth FS] [--abc2midi ABC2MIDI] [--jobs N] [--keep 0|1]
 *                     [--clock fluidsynth|exact]
 * kvor times the files' events as FluidSynth's player does (--fluidsynth-clock) unless
 * --clock exact: a strummed chord's notes then start on the same frames in both players, and
 * the beats between them (a fifth beats about once a second) rise and fall alike. The renders are removed once measured (they take hundreds of MB) unless --keep 1; the
 * levels of every second stay beside them.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "fidelity.h"

namespace {

constexpr double GOAL_LOUDNESS_DB = 1.0;
constexpr double GOAL_CORRELATION = 0.98;
constexpr double GOAL_BAND_DRY_DB = 2.0;
constexpr double GOAL_BAND_WET_DB = 3.0;
constexpr double GOAL_LENGTH_S = 1.5;
const std::string LIMIT = "timeout 300 ";

const char *const BANKS[] = {"TimGM6mb.sf2", "FluidR3_GM.sf2", "FluidR3Mono_GM.sf3"};

/* ---- the song written by hand ---- */

/* One event of the hand-written song: its time in sixteenths, and the bytes (a channel
   message, or a system exclusive from 0xF0). */
struct hand_ev {
    int sixteenth;
    std::vector<uint8_t> b;
};

/* Ten channels over eight bars of 4/4 at 100 a minute: a GM reset first, a piano with the
   pedal, a bass, strings swelling by expression, a lead tuned a semitone up by RPN 2 and a
   few cents down by RPN 1, another bent over a range of 7 (RPN 0) with channel pressure,
   an organ that meets an all-notes-off, a guitar that meets an all-sound-off and a reset of
   its controllers, a choir and a harp, and the drums. */
std::vector<hand_ev> hand_song(void)
{
    std::vector<hand_ev> v;
    auto at = [&](int s, std::vector<uint8_t> b) { v.push_back({s, std::move(b)}); };
    at(0, {0xf0, 0x05, 0x7e, 0x7f, 0x09, 0x01, 0xf7}); /* General MIDI on */
    const uint8_t programs[10] = {0, 33, 48, 81, 56, 19, 27, 46, 52, 0};
    const uint8_t volumes[10] = {100, 110, 90, 80, 85, 70, 90, 110, 80, 95};
    const uint8_t pans[10] = {40, 64, 90, 30, 100, 64, 20, 64, 110, 75};
    for (int c = 0; c < 10; c++) {
        uint8_t cc = (uint8_t)(0xb0 | c);
        if (c != 9)
            at(0, {(uint8_t)(0xc0 | c), programs[c]});
        at(0, {cc, 7, volumes[c]});
        at(0, {cc, 10, pans[c]});
    }
    /* lead (channel 4): a semitone up and 5 cents down, by RPN 2 then RPN 1 */
    for (std::vector<uint8_t> b : std::vector<std::vector<uint8_t>>{{0xb3, 101, 0},
                                                                    {0xb3, 100, 2},
                                                                    {0xb3, 6, 65},
                                                                    {0xb3, 100, 1},
                                                                    {0xb3, 6, 0x3c},
                                                                    {0xb3, 38, 0x4d},
                                                                    {0xb3, 101, 127},
                                                                    {0xb3, 100, 127}})
        at(1, b);
    /* trumpet (channel 5): a bend range of 7 semitones */
    for (std::vector<uint8_t> b : std::vector<std::vector<uint8_t>>{
             {0xb4, 101, 0}, {0xb4, 100, 0}, {0xb4, 6, 7}, {0xb4, 38, 0}, {0xb4, 101, 127}, {0xb4, 100, 127}})
        at(1, b);
    const int chords[8][3] = {{48, 52, 55}, {45, 48, 52}, {41, 45, 48}, {43, 47, 50}, {48, 52, 55}, {45, 48, 52}, {43, 47, 50}, {48, 52, 55}};
    const int tune[32] = {72, 74, 76, 79, 76, 74, 72, 69, 72, 76, 77, 76, 74, 72, 71, 74,
                          72, 74, 76, 79, 81, 79, 76, 74, 72, 71, 74, 79, 76, 74, 72, 72};
    for (int bar = 0; bar < 8; bar++) {
        int b = bar * 16;
        const int *ch = chords[bar];
        /* piano: the chord on every beat, the pedal down over the bar */
        at(b + 0, {0xb0, 64, 127});
        for (int q = 0; q < 4; q++)
            for (int k = 0; k < 3; k++) {
                at(b + 4 * q, {0x90, (uint8_t)(ch[k] + 12), (uint8_t)(70 + 8 * q)});
                at(b + 4 * q + 3, {0x80, (uint8_t)(ch[k] + 12), 0});
            }
        at(b + 15, {0xb0, 64, 0});
        /* bass: roots in eighths, velocity 0 as the note-off */
        for (int e = 0; e < 8; e++) {
            at(b + 2 * e, {0x91, (uint8_t)(ch[0] - 12), (uint8_t)(e % 2 ? 85 : 105)});
            at(b + 2 * e + 1, {0x91, (uint8_t)(ch[0] - 12), 0});
        }
        /* strings: held chords, the expression up and down over the bar */
        for (int k = 0; k < 3; k++) {
            at(b, {0x92, (uint8_t)ch[k], 80});
            at(b + 16, {0x82, (uint8_t)ch[k], 0});
        }
        for (int s = 0; s < 16; s++)
            at(b + s, {0xb2, 11, (uint8_t)(s < 8 ? 60 + 8 * s : 60 + 8 * (16 - s))});
        /* lead: the tune in quarters (tuned by the RPNs) */
        for (int q = 0; q < 4; q++) {
            at(b + 4 * q, {0x93, (uint8_t)(tune[(bar * 4 + q) % 32] - 12), 90});
            at(b + 4 * q + 4, {0x83, (uint8_t)(tune[(bar * 4 + q) % 32] - 12), 0});
        }
        /* trumpet: one note a bar, bent a fifth up over its half and back, pressure rising */
        at(b, {0x94, (uint8_t)(ch[2] + 12), 95});
        for (int s = 0; s <= 12; s++) {
            int value = 8192 + (s <= 6 ? s : 12 - s) * 8191 / 6;
            at(b + s, {0xe4, (uint8_t)(value & 0x7f), (uint8_t)(value >> 7)});
            at(b + s, {0xd4, (uint8_t)(40 + 6 * s)});
        }
        at(b + 14, {0x84, (uint8_t)(ch[2] + 12), 0});
        /* organ: a chord held past the bar, ended by an all-notes-off at its end */
        for (int k = 0; k < 3; k++)
            at(b, {0x95, (uint8_t)(ch[k] + 12), 70});
        at(b + 15, {0xb5, 123, 0});
        /* guitar: strums, a sound-off at every other bar's end, then a reset of the
           controllers (its pan and volume stay; its bend goes back) */
        at(b, {0xe6, 0x00, 0x50});
        for (int e = 0; e < 4; e++)
            for (int k = 0; k < 3; k++)
                at(b + 4 * e + k / 2, {0x96, (uint8_t)(ch[k] + 24), 80});
        if (bar % 2) {
            at(b + 15, {0xb6, 120, 0});
            at(b + 15, {0xb6, 121, 0});
        }
        else
            for (int k = 0; k < 3; k++)
                at(b + 15, {0x86, (uint8_t)(ch[k] + 24), 0});
        /* choir and harp */
        at(b, {0x98, (uint8_t)(ch[1] + 12), 75});
        at(b + 16, {0x88, (uint8_t)(ch[1] + 12), 0});
        for (int e = 0; e < 8; e++) {
            at(b + 2 * e, {0x97, (uint8_t)(ch[e % 3] + 24 + (e >= 3 ? 12 : 0)), 70});
            at(b + 2 * e + 2, {0x87, (uint8_t)(ch[e % 3] + 24 + (e >= 3 ? 12 : 0)), 0});
        }
        /* drums: kick, snare, hi-hat, a ride on the last bars */
        for (int e = 0; e < 8; e++) {
            if (e % 4 == 0)
                at(b + 2 * e, {0x99, 36, 110});
            if (e % 4 == 2)
                at(b + 2 * e, {0x99, 38, 100});
            at(b + 2 * e, {0x99, (uint8_t)(bar >= 6 ? 51 : 42), (uint8_t)(e % 2 ? 60 : 85)});
            at(b + 2 * e + 1, {0x89, 36, 0});
            at(b + 2 * e + 1, {0x89, 38, 0});
            at(b + 2 * e + 1, {0x89, (uint8_t)(bar >= 6 ? 51 : 42), 0});
        }
    }
    at(8 * 16 + 16, {0xff, 0x2f}); /* the end, a bar after the last notes */
    return v;
}

void put_var(std::vector<uint8_t> &o, uint32_t x)
{
    uint8_t t[5];
    int n = 0;
    do {
        t[n++] = (uint8_t)(x & 0x7f);
        x >>= 7;
    } while (x);
    while (n--)
        o.push_back((uint8_t)(t[n] | (n ? 0x80 : 0)));
}

/* The hand-written song as a format-0 file at 120 ticks a quarter (30 a sixteenth). */
std::vector<uint8_t> hand_song_bytes(void)
{
    std::vector<hand_ev> ev = hand_song();
    std::stable_sort(ev.begin(), ev.end(), [](const hand_ev &a, const hand_ev &b) { return a.sixteenth < b.sixteenth; });
    std::vector<uint8_t> d = {0x00, 0xff, 0x03, 0x04, 'h', 'a', 'n', 'd', 0x00, 0xff, 0x51, 0x03, 0x09, 0x27, 0xc0};
    int last = 0;
    for (const hand_ev &e : ev) {
        put_var(d, (uint32_t)((e.sixteenth - last) * 30));
        last = e.sixteenth;
        if (e.b[0] == 0xff) {
            d.insert(d.end(), {0xff, 0x2f, 0x00});
            break;
        }
        d.insert(d.end(), e.b.begin(), e.b.end());
    }
    std::vector<uint8_t> o = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 120, 'M', 'T', 'r', 'k'};
    for (int k = 3; k >= 0; k--)
        o.push_back((uint8_t)(d.size() >> (8 * k)));
    o.insert(o.end(), d.begin(), d.end());
    return o;
}

/* ---- the ABC tunes ---- */

/* A reel for flute, fiddle, guitar chords and bass, with abc2midi's drum pattern, played
   twice; and a slow air for oboe, strings, harp and a choir, with its volumes, pans and a
   program change in the second half. */
const char *const ABC_TUNES[][2] = {
    {"reel", "X:1\nT:Harbour Reel\nM:4/4\nL:1/8\nQ:1/4=112\nK:D\n"
             "%%MIDI drum dzdzdzdz 36 42 38 42 100 70 95 70\n%%MIDI drumon\n"
             "V:1\n%%MIDI program 73\n%%MIDI control 7 105\n%%MIDI control 10 44\n"
             "|:d2fd AdFA|dfaf gfed|cege Acec|dfed cBAc|\n"
             "d2fd AdFA|dfaf gfed|cege fgaf|e2d2 d4:|\n"
             "V:2\n%%MIDI program 40\n%%MIDI control 10 90\n%%MIDI control 11 90\n"
             "|:F2AF DFA,D|FAdA BAGF|EGce EAcA|FAdF EDCE|\n"
             "F2AF DFA,D|FAdA BAGF|EGce Acec|c2A2 F4:|\n"
             "V:3\n%%MIDI program 25\n%%MIDI control 10 20\n"
             "|:[DFA]2[DFA]2 [DFA]2[DFA]2|[DFA]2[DFA]2 [GBd]2[GBd]2|[A,CE]2[A,CE]2 [A,CE]2[A,CE]2|[DFA]2[DFA]2 "
             "[A,CE]2[A,CE]2|\n"
             "[DFA]2[DFA]2 [DFA]2[DFA]2|[DFA]2[DFA]2 [GBd]2[GBd]2|[A,CE]2[A,CE]2 [DFA]2[DFA]2|[A,CE]4 [DFA]4:|\n"
             "V:4\n%%MIDI program 33\n%%MIDI control 7 115\n"
             "|:D,,2A,,2 D,,2A,,2|D,,2A,,2 G,,2B,,2|A,,2E,,2 A,,2C,2|D,,2A,,2 A,,2C,2|\n"
             "D,,2A,,2 D,,2A,,2|D,,2A,,2 G,,2B,,2|A,,2E,,2 D,,2F,,2|A,,4 D,,4:|\n"},
    {"air", "X:2\nT:Slow Air\nM:3/4\nL:1/4\nQ:1/4=72\nK:Am\n"
            "V:1\n%%MIDI program 68\n%%MIDI control 7 100\n%%MIDI control 10 70\n"
            "A2 B|c2 d|e3|d c B|A2 G|A3|c2 d|e2 g|a3|g e d|e2 B|A3|\n"
            "V:2\n%%MIDI program 48\n%%MIDI control 7 85\n%%MIDI control 10 30\n"
            "[A,CE]3|[A,CE]3|[CEG]3|[G,B,D]3|[F,A,C]3|[E,A,C]3|[A,CE]3|[CEG]3|[F,A,C]3|[G,B,D]3|[E,G,B]3|[A,CE]3|\n"
            "V:3\n%%MIDI program 46\n%%MIDI control 10 100\n"
            "A,C E|A,C E|CE G|G,B, D|F,A, C|E,A, C|A,C E|CE G|F,A, C|G,B, D|E,G, B|A,3|\n"
            "V:4\n%%MIDI program 52\n%%MIDI control 7 70\n"
            "E3|E3|G3|D3|C3|C3|E3|G3|\n%%MIDI program 53\nA3|B3|B3|A3|\n"
            "V:5\n%%MIDI program 32\n%%MIDI control 7 110\n"
            "A,,3|A,,3|C,3|G,,3|F,,3|E,,3|A,,3|C,3|F,,3|G,,3|E,,3|A,,3|\n"},
};

/* ---- one comparison ---- */

struct render_pair {
    std::string song, bank, bank_path, mode; /* mode: "dry" or "wet" */
    std::string mid, kvor_wav, fs_wav;
    bool ok = false;
    double lk = 0, lf = 0;       /* LUFS */
    std::vector<double> sk, sf;  /* the levels of each second */
    std::vector<double> hk, hf;  /* the same above 20 Hz */
    std::vector<double> bk, bf;  /* 1/3-octave bands */
    double len_k = 0, len_f = 0; /* s */
};

void measure(render_pair &p)
{
    fid_audio k, f;
    if (fid_read_wav(p.kvor_wav, k) != 0 || fid_read_wav(p.fs_wav, f) != 0 || k.rate != f.rate || k.rate <= 0)
        return;
    p.lk = fid_loudness_lufs(k);
    p.lf = fid_loudness_lufs(f);
    p.len_k = fid_sound_length(k);
    p.len_f = fid_sound_length(f);
    int secs = (int)std::floor(std::max(p.len_k, p.len_f));
    p.sk = fid_second_levels(k, secs);
    p.sf = fid_second_levels(f, secs);
    p.hk = fid_second_levels(fid_high_pass(k, 20.0), secs);
    p.hf = fid_second_levels(fid_high_pass(f, 20.0), secs);
    p.bk = fid_third_octave_db(k);
    p.bf = fid_third_octave_db(f);
    p.ok = p.lk > FID_SILENCE_DB && p.lf > FID_SILENCE_DB;
    /* the levels of every second beside the renders, for finding where they part */
    std::string t = "# second, dB kvor, dB FluidSynth\n";
    for (size_t i = 0; i < p.sk.size(); i++)
        t += std::to_string(i) + " " + fid_fmt("%.2f", p.sk[i]) + " " + fid_fmt("%.2f", p.sf[i]) + "\n";
    std::string levels = p.kvor_wav.substr(0, p.kvor_wav.size() - 9) + "-levels.txt";
    fid_write_file(levels, std::vector<uint8_t>(t.begin(), t.end()));
}

bool is_file(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string find_bank(const std::string &dirs, const std::string &name)
{
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        std::string d = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (!d.empty() && is_file(d + "/" + name))
            return d + "/" + name;
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    std::string kvor = "build/kvor", out = "build/midifidelity", banks = "/usr/share/sounds/sf2:/usr/share/sounds/sf3";
    std::string fluidsynth = "fluidsynth", abc2midi = "abc2midi";
    std::string jobs_n = "4", keep_n = "0"; /* the renders are removed once measured unless --keep 1 */
    std::string clock = "fluidsynth";
    if (fid_options(argc, argv,
                    {{"kvor", &kvor}, {"out", &out}, {"banks", &banks}, {"fluidsynth", &fluidsynth}, {"abc2midi", &abc2midi}, {"jobs", &jobs_n}, {"keep", &keep_n}, {"clock", &clock}},
                    "kvor_midifidelity",
                    "[--kvor KVOR] [--out DIR] [--banks DIR:DIR] [--fluidsynth FS] [--abc2midi ABC2MIDI] [--jobs N] "
                    "[--keep 0|1] [--clock fluidsynth|exact]") != 0)
        return 2;
    if (clock != "fluidsynth" && clock != "exact") {
        fprintf(stderr, "kvor_midifidelity: --clock takes fluidsynth or exact\n");
        return 2;
    }
    const std::string kvor_clock = clock == "fluidsynth" ? " --fluidsynth-clock" : "";
    int jobs = std::max(1, atoi(jobs_n.c_str()));
    bool keep = atoi(keep_n.c_str()) != 0;
    std::string work = out + "/midi";
    if (fid_make_dir(work, "kvor_midifidelity") != 0)
        return 1;

    /* the songs */
    std::vector<std::pair<std::string, std::string>> songs; /* name, file */
    struct gen {
        const char *name;
        uint32_t seed;
        int channels;
        double seconds, tempo;
    };
    const gen GENERATED[] = {{"gen16", 1, 16, 60, 120}, {"gen10", 2, 10, 45, 96}, {"gen13", 3, 13, 40, 140}};
    for (const gen &g : GENERATED) {
        std::string f = work + "/" + g.name + ".mid";
        fid_write_file(f, fid_gm_song(g.seed, g.channels, g.seconds, g.tempo));
        songs.push_back({g.name, f});
    }
    songs.push_back({"hand", work + "/hand.mid"});
    fid_write_file(songs.back().second, hand_song_bytes());
    for (const auto &t : ABC_TUNES) {
        std::string abc = work + "/" + t[0] + ".abc", mid = work + "/" + t[0] + ".mid";
        std::string text = t[1];
        fid_write_file(abc, std::vector<uint8_t>(text.begin(), text.end()));
        if (fid_run(LIMIT + fid_quote(abc2midi) + " " + fid_quote(abc) + " -o " + fid_quote(mid) + " > /dev/null 2>&1") ==
                0 &&
            is_file(mid))
            songs.push_back({t[0], mid});
        else
            fprintf(stderr, "kvor_midifidelity: abc2midi made nothing of %s; left out\n", abc.c_str());
    }

    /* the renders */
    std::vector<render_pair> pairs;
    for (const char *b : BANKS) {
        std::string path = find_bank(banks, b);
        if (path.empty()) {
            fprintf(stderr, "kvor_midifidelity: no %s in %s; left out\n", b, banks.c_str());
            continue;
        }
        for (const auto &s : songs)
            for (const char *mode : {"dry", "wet"}) {
                render_pair p;
                p.song = s.first;
                p.bank = b;
                p.bank_path = path;
                p.mode = mode;
                p.mid = s.second;
                std::string stem = work + "/" + s.first + "-" + std::string(b).substr(0, std::string(b).find('.')) + "-" + mode;
                p.kvor_wav = stem + "-kvor.wav";
                p.fs_wav = stem + "-fs.wav";
                pairs.push_back(p);
            }
    }
    std::atomic<size_t> next{0};
    std::mutex print;
    auto worker = [&]() {
        for (size_t i; (i = next++) < pairs.size();) {
            render_pair &p = pairs[i];
            bool dry = p.mode == "dry";
            fid_run(LIMIT + fid_quote(kvor) + " -D 0 --bank " + fid_quote(p.bank_path) + (dry ? " --dry" : "") +
                    kvor_clock + " -d wav -o " + fid_quote(p.kvor_wav) + " " + fid_quote(p.mid) + " > /dev/null 2>&1");
            /* float samples: FluidSynth's 16 bits are dithered */
            fid_run(LIMIT + fid_quote(fluidsynth) + " -ni -q -r 44100 -O float" + (dry ? " -R 0 -C 0" : "") + " -F " +
                    fid_quote(p.fs_wav) + " " + fid_quote(p.bank_path) + " " + fid_quote(p.mid) + " > /dev/null 2>&1");
            measure(p);
            if (!keep) {
                remove(p.kvor_wav.c_str());
                remove(p.fs_wav.c_str());
            }
            std::lock_guard<std::mutex> g(print);
            fprintf(stderr, "  %s %s %s%s\n", p.song.c_str(), p.bank.c_str(), p.mode.c_str(), p.ok ? "" : ": no render");
        }
    };
    std::vector<std::thread> pool;
    for (int k = 0; k < jobs; k++)
        pool.emplace_back(worker);
    for (std::thread &t : pool)
        t.join();

    /* one offset for the whole run: the mean difference of the loudness */
    double offset = 0.0;
    int counted = 0;
    for (const render_pair &p : pairs)
        if (p.ok) {
            offset += p.lf - p.lk;
            counted++;
        }
    offset = counted ? offset / counted : 0.0;

    const std::vector<double> &centres = fid_third_octave_centres();
    std::string rep = "kvor's events timed " +
                      std::string(clock == "fluidsynth" ? "as FluidSynth's player times them (--fluidsynth-clock)"
                                                        : "exactly (--clock exact)") +
                      ". One offset for every render: kvor + " + fid_fmt("%.2f", offset) + " dB.\n\n";
    rep += "| song | bank | mode | LUFS kvor | FluidSynth | Δ after offset | level correlation | above 20 Hz | worst band | "
           "worst band, the song's own offset | length kvor / FluidSynth | within |\n";
    rep += "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    std::string bands = "| song | bank | mode |";
    for (double c : centres)
        bands += " " + fid_fmt("%.0f", c) + " |";
    bands += "\n|---|---|---|";
    for (size_t b = 0; b < centres.size(); b++)
        bands += "---|";
    bands += "\n";
    int good = 0;
    for (const render_pair &p : pairs) {
        std::string missed;
        if (!p.ok) {
            rep += "| " + p.song + " | " + p.bank + " | " + p.mode + " | - | - | - | - | - | - | - | - | no: render |\n";
            continue;
        }
        double dl = p.lk + offset - p.lf;
        double corr = fid_correlation(p.sk, p.sf);
        double worst = 0.0, worst_hz = 0.0, shape = 0.0; /* shape: after the song's own offset */
        bands += "| " + p.song + " | " + p.bank + " | " + p.mode + " |";
        for (size_t b = 0; b < centres.size(); b++) {
            double d = p.bk[b] + offset - p.bf[b];
            bands += " " + fid_fmt("%+.1f", d) + " |";
            if (std::fabs(d) > std::fabs(worst)) {
                worst = d;
                worst_hz = centres[b];
            }
            double own = p.bk[b] + (p.lf - p.lk) - p.bf[b];
            if (std::fabs(own) > std::fabs(shape))
                shape = own;
        }
        bands += "\n";
        if (!(std::fabs(dl) <= GOAL_LOUDNESS_DB))
            missed += " loudness";
        if (!(corr >= GOAL_CORRELATION))
            missed += " correlation";
        if (!(std::fabs(worst) <= (p.mode == "dry" ? GOAL_BAND_DRY_DB : GOAL_BAND_WET_DB)))
            missed += " band";
        if (!(std::fabs(p.len_k - p.len_f) <= GOAL_LENGTH_S))
            missed += " length";
        if (missed.empty())
            good++;
        rep += "| " + p.song + " | " + p.bank + " | " + p.mode + " | " + fid_fmt("%.2f", p.lk) + " | " +
               fid_fmt("%.2f", p.lf) + " | " + fid_fmt("%+.2f", dl) + " | " + fid_fmt("%.3f", corr) + " | " + fid_fmt("%.3f", fid_correlation(p.hk, p.hf)) + " | " +
               fid_fmt("%.0f Hz", worst_hz) + " " + fid_fmt("%+.1f", worst) + " | " + fid_fmt("%+.1f", shape) + " | " +
               fid_fmt("%.2f", p.len_k) + " / " +
               fid_fmt("%.2f", p.len_f) + " | " + (missed.empty() ? "yes" : "no:" + missed) + " |\n";
    }
    rep += "\nWithin every goal (loudness 1 dB, correlation 0.98, bands 2 dB dry and 3 dB wet, length 1.5 s): " +
           std::to_string(good) + " of " + std::to_string(pairs.size()) + "\n\n";
    rep += "Each 1/3-octave band, kvor after the offset less FluidSynth (dB):\n\n" + bands;
    fid_write_file(out + "/midifidelity.md", std::vector<uint8_t>(rep.begin(), rep.end()));
    fputs(rep.c_str(), stdout);
    return good == (int)pairs.size() && !pairs.empty() ? 0 : 1;
}
