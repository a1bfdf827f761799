/*
 * kvor_fidelity: renders single notes of the General MIDI banks with kvor and with
 * FluidSynth, measures both alike and writes a report (Markdown tables) and one picture
 * of the envelopes side by side.
 *   kvor_fidelity --kvor build/kvor --out build/fidelity [--banks /usr/share/sounds/sf2] [--stereo]
 *     (--stereo adds the sweep of FluidR3_GM's presets of stereo samples, with their balance;
 *      --sweep every preset of both banks at three keys and every drum key, two velocities;
 *      --jobs N renders N notes at a time, one per core by default)
 *   kvor_fidelity --list BANK.sf2     (presets, instruments, and which preset plays each plainly)
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "fidelity.h"

namespace {

/* One note to compare: an instrument of the bank by name, or a preset by bank and program
   (instrument null). FluidSynth plays an instrument through a preset that plays it plainly. */
struct fid_case {
    const char *bank;
    const char *family;
    const char *instrument;
    int preset_bank;
    int preset_program;
    int key;
    int velocity;
    double note_s;
    double tail_s;
};

constexpr const char *TIM = "TimGM6mb.sf2";
constexpr const char *FLUID = "FluidR3_GM.sf2";

#include "fid_cases.inc"

/* The goals the comparison is held to. */
constexpr double GOAL_CENTS = 2.0;
constexpr double GOAL_LEVEL_DB = 1.5;
constexpr double GOAL_LENGTH = 0.10;
constexpr double GOAL_HIGH_DB = 3.0;
constexpr double GOAL_BALANCE_DB = 1.0;
constexpr double FALL_DB = 40.0;         /* the length of a note: until this far below its peak */
constexpr double CLARITY_PITCHED = 0.80; /* FluidSynth's render counts as pitched above this */
/* ... and as having one pitch while the halves of its window agree this closely: a vibrato or
   a slow drift stays well inside, a strike whose estimate jumps by octaves does not. */
constexpr double UNSTEADY_CENTS = 50.0;
constexpr double SILENT_DB = -90.0; /* a render whose peak stays below this is silent */
constexpr double RATE = 44100.0;
/* A render of one note that has not ended in two minutes will not: it is stopped and the row
   says so, rather than the comparison hanging. */
const std::string LIMIT = "timeout 120 ";
constexpr int TIMED_OUT = 124; /* the status timeout gives a command it stopped */

/* What one render of one note measured. */
struct fid_measured {
    bool ok = false;    /* rendered and read back */
    bool silent = true; /* no sound above SILENT_DB */
    fid_envelope env;
    double peak_db = FID_SILENCE_DB;
    double onset_s = 0.0;   /* where the sound starts in the render */
    double length_s = -1.0; /* from the onset; -1: never fell 40 dB within the render */
    int reattacks = 0;
    fid_pitch pitch;
    double steadiness = 0.0; /* cents between the pitches of the window's two halves */
    double high_db = 0.0;
    double balance_db = 0.0; /* right over left energy, negative to the left */
};

struct fid_row {
    const fid_case *c = nullptr;
    std::string sound; /* what kvor plays */
    std::string fluid; /* what FluidSynth plays */
    std::string note;  /* why the row is not compared, when it is not */
    bool compared = false;
    fid_measured k, f;
};

const char *NOTE_NAMES[12] = {"c", "c#", "d", "d#", "e", "f", "f#", "g", "g#", "a", "a#", "b"};

/* A key as the score's directives write it: c5 is middle C (60). */
std::string key_name(int key)
{
    return std::string(NOTE_NAMES[key % 12]) + std::to_string(key / 12);
}

/* The score that plays the note: a whole note lasts one second at tempo 240, the note sounds
   for its whole written length (staccato 1) and a rest after it asks for the tail. */
std::string score_for(const fid_case &c)
{
    std::string s = "/* one note for the fidelity comparison */\n";
    if (c.instrument)
        s += std::string("{ sf2 \"") + c.bank + "\" \"" + c.instrument + "\" }\n";
    else
        s += std::string("{ sf2_preset \"") + c.bank + "\" " + std::to_string(c.preset_bank) + " " +
             std::to_string(c.preset_program) + " }\n";
    s += "T 240 s 1 " + fid_fmt("v %.6f", c.velocity / 127.0) + " o 0 t " + std::to_string(c.key) + " z 1*" +
         fid_fmt("%.4f", c.note_s) + " c r 1*" + fid_fmt("%.4f", c.tail_s) + "\n";
    return s;
}

/* Decodes a render, pads or cuts it to the compared length and measures it. The pitch window
   and the spectrum window are given (the same for both renders of a note). */
void measure(const std::string &wav, size_t frames, const fid_case &c, fid_measured &m)
{
    fid_audio a;
    m = fid_measured();
    if (fid_read_wav(wav, a) != 0 || a.rate != (int)RATE)
        return;
    for (auto &ch : a.ch)
        ch.resize(frames, 0.0);
    m.ok = true;
    std::vector<double> power = fid_mean_power(a);
    m.env = fid_envelope_of(power, RATE);
    int p = fid_env_peak(m.env);
    m.peak_db = p >= 0 ? m.env.db[(size_t)p] : FID_SILENCE_DB;
    m.silent = m.peak_db < SILENT_DB;
    m.onset_s = std::max(0.0, fid_onset(power, RATE));
    m.length_s = fid_length(power, RATE, FALL_DB);
    m.reattacks = (int)fid_reattacks(m.env, c.note_s).size();
    m.balance_db = fid_balance_db(a);
}

bool file_ok(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 44;
}

/* Whether this kvor knows the preset directive: a script using it compiles (-T, no bank read). */
bool kvor_has_presets(const std::string &kvor, const std::string &work)
{
    std::string kvs = work + "/probe.kvs";
    std::string text = "{ sf2_preset \"none.sf2\" 0 0 }\n";
    if (fid_write_file(kvs, std::vector<uint8_t>(text.begin(), text.end())) != 0)
        return false;
    return fid_run(fid_quote(kvor) + " -T " + fid_quote(kvs) + " > /dev/null 2>&1") == 0;
}

void list_bank(const std::string &path)
{
    fid_bank b;
    if (fid_read_bank(path, b) != 0) {
        fprintf(stderr, "kvor_fidelity: cannot read the bank %s\n", path.c_str());
        exit(1);
    }
    printf("presets (bank:program name: instruments of its zones)\n");
    for (const fid_preset &p : b.presets) {
        printf("%3d:%-3d %-20s:", p.bank, p.program, p.name.c_str());
        for (const fid_zone &z : p.zones) {
            if (z.target < 0)
                printf(" (global %zu gens)", z.gens.size());
            else if ((size_t)z.target < b.instruments.size())
                printf(" [%s] (%zu gens)", b.instruments[(size_t)z.target].name.c_str(), z.gens.size());
        }
        printf("\n");
    }
    printf("instruments (zones; plain preset for key 60, or 36 for a kit, velocity 100)\n");
    for (size_t i = 0; i < b.instruments.size(); i++) {
        int p = fid_plain_preset(b, (int)i, 60, 100);
        if (p < 0)
            p = fid_plain_preset(b, (int)i, 36, 100);
        printf("%-20s %3zu zones  %s\n", b.instruments[i].name.c_str(), b.instruments[i].zones.size(),
               p < 0 ? "-" : (std::to_string(b.presets[(size_t)p].bank) + ":" + std::to_string(b.presets[(size_t)p].program) + " " + b.presets[(size_t)p].name).c_str());
    }
}

/* ---- the picture ---- */

enum { C_WHITE,
       C_BLACK,
       C_GRID,
       C_MARK,
       C_KVOR,
       C_FLUID };
const std::vector<uint32_t> PALETTE = {0xffffff, 0x000000, 0xe0e0e0, 0x909090, 0x1f5fd0, 0xe04020};

constexpr int PANEL_W = 236, PANEL_H = 118, COLUMNS = 5, HEADER_H = 34;
constexpr double PANEL_DB = 63.0;

void draw_envelope(fid_image &img, const fid_envelope &e, double shift, double top, double secs, int x0, int y0,
                   int w, int h, int colour)
{
    int px = -1, py = -1;
    for (size_t i = 0; i < e.db.size(); i++) {
        double t = fid_env_time(e, (int)i);
        if (t > secs)
            break;
        int x = x0 + (int)std::lround(t / secs * (w - 1));
        double v = (e.db[i] - shift - (top - PANEL_DB)) / PANEL_DB;
        v = std::clamp(v, 0.0, 1.0);
        int y = y0 + (h - 1) - (int)std::lround(v * (h - 1));
        if (px >= 0)
            fid_line(img, px, py, x, y, colour);
        px = x;
        py = y;
    }
}

void draw_picture(const std::vector<fid_row> &rows, double offset, const std::string &path)
{
    int n = (int)rows.size();
    int lines = (n + COLUMNS - 1) / COLUMNS;
    fid_image img;
    fid_image_init(img, COLUMNS * PANEL_W + 8, HEADER_H + lines * PANEL_H + 8, PALETTE);
    fid_text(img, 8, 6, "KVOR", C_KVOR, 2);
    fid_text(img, 50, 6, "FLUIDSYNTH", C_FLUID, 2);
    fid_text(img, 150, 6, "LEVEL OVER 63 DB, GRID 20 DB AND 1 S, MARK: NOTE-OFF", C_BLACK, 2);
    fid_text(img, 8, 20, "KVOR SHIFTED BY THE GLOBAL OFFSET " + fid_fmt("%+.1f DB", -offset), C_BLACK, 2);
    for (int r = 0; r < n; r++) {
        const fid_row &row = rows[(size_t)r];
        int x0 = 4 + (r % COLUMNS) * PANEL_W + 4, y0 = HEADER_H + (r / COLUMNS) * PANEL_H + 4;
        int w = PANEL_W - 8, h = PANEL_H - 8;
        double secs = row.c->note_s + row.c->tail_s;
        double top = std::max(row.f.peak_db, row.k.peak_db - offset) + 3.0;
        for (int db = 20; db < PANEL_DB; db += 20) {
            int y = y0 + (int)std::lround((double)db / PANEL_DB * (h - 1));
            fid_line(img, x0, y, x0 + w - 1, y, C_GRID);
        }
        for (int s = 1; s < secs; s++) {
            int x = x0 + (int)std::lround(s / secs * (w - 1));
            fid_line(img, x, y0, x, y0 + h - 1, C_GRID);
        }
        int xo = x0 + (int)std::lround(row.c->note_s / secs * (w - 1));
        for (int y = y0; y < y0 + h; y += 4)
            fid_line(img, xo, y, xo, y + 1, C_MARK);
        if (row.f.ok)
            draw_envelope(img, row.f.env, 0.0, top, secs, x0, y0, w, h, C_FLUID);
        if (row.k.ok)
            draw_envelope(img, row.k.env, offset, top, secs, x0, y0, w, h, C_KVOR);
        fid_rect(img, x0, y0, x0 + w - 1, y0 + h - 1, C_BLACK);
        fid_text(img, x0 + 4, y0 + 4, std::to_string(r + 1), C_BLACK, 2);
        std::string label = std::string(row.c->family) + " " + key_name(row.c->key) + " V" +
                            std::to_string(row.c->velocity);
        fid_text(img, x0 + 24, y0 + 5, label, C_BLACK, 1);
        if (!row.compared)
            fid_text(img, x0 + 24, y0 + 13, row.note, C_MARK, 1);
    }
    if (fid_write_file(path, fid_png_bytes(img)) != 0)
        fprintf(stderr, "kvor_fidelity: cannot write %s\n", path.c_str());
}

/* ---- the report ---- */

struct goal_count {
    int met = 0, of = 0;
    void add(bool ok)
    {
        of++;
        met += ok ? 1 : 0;
    }
};

std::string secs_text(double s)
{
    return s < 0 ? std::string("> end") : fid_fmt("%.2f", s);
}

/* The stereo sweep's table: level and balance of each note, kvor against FluidSynth. */
std::string stereo_report(const std::vector<fid_row> &rows, size_t from, double offset)
{
    std::string rep = std::string("\n### ") + FLUID + ", presets of stereo samples\n\n";
    rep += "| # | preset | key | vel | level Δ dB | balance kvor / FS dB | balance Δ dB | goals missed |\n";
    rep += "|---|---|---|---|---|---|---|---|\n";
    goal_count level, balance;
    double worst_level = 0.0, worst_balance = 0.0;
    for (size_t i = from; i < rows.size(); i++) {
        const fid_row &r = rows[i];
        rep += "| " + std::to_string(i + 1) + " | " + std::to_string(r.c->preset_program) + " " + r.c->family +
               " | " + key_name(r.c->key) + " (" + std::to_string(r.c->key) + ") | " +
               std::to_string(r.c->velocity) + " | ";
        if (!r.compared) {
            std::string why = r.note;
            std::transform(why.begin(), why.end(), why.begin(), [](char ch) { return (char)std::tolower(ch); });
            rep += "| | | " + why + " |\n";
            continue;
        }
        double dl = r.k.peak_db - r.f.peak_db - offset;
        double db = r.k.balance_db - r.f.balance_db;
        bool lok = std::fabs(dl) <= GOAL_LEVEL_DB, bok = std::fabs(db) <= GOAL_BALANCE_DB;
        level.add(lok);
        balance.add(bok);
        worst_level = std::fabs(dl) > std::fabs(worst_level) ? dl : worst_level;
        worst_balance = std::fabs(db) > std::fabs(worst_balance) ? db : worst_balance;
        std::string missed = std::string(lok ? "" : " level") + (bok ? "" : " balance");
        rep += fid_fmt("%+.1f", dl) + " | " + fid_fmt("%+.1f", r.k.balance_db) + " / " + fid_fmt("%+.1f", r.f.balance_db) +
               " | " + fid_fmt("%+.1f", db) + " | " + (missed.empty() ? std::string("none") : missed.substr(1)) +
               " |\n";
    }
    rep += "\nGoals met in the stereo sweep: level within 1.5 dB " + std::to_string(level.met) + " of " +
           std::to_string(level.of) + "; balance within 1 dB " + std::to_string(balance.met) + " of " +
           std::to_string(balance.of) + fid_fmt(" (largest level Δ %+.1f dB", worst_level) +
           fid_fmt(", largest balance Δ %+.1f dB).\n", worst_balance);
    return rep;
}


/* The broad sweep (--sweep): every melodic preset of both banks at keys 36, 60 and 84, and
   every key of every drum kit that has a sample, each at velocities 40 and 110, held for a
   second with a second of tail. Notes a preset has no sample for are left out. */
const int SWEEP_KEYS[] = {36, 60, 84};
const int SWEEP_VELOCITIES[] = {40, 110};
constexpr double SWEEP_CENTS = 3.0; /* the sweep's pitch goal (its other goals are the comparison's) */

void add_sweep_cases(const fid_bank &tim, const fid_bank &fluid, std::vector<fid_case> &cases)
{
    for (const char *name : {TIM, FLUID}) {
        const fid_bank &b = std::string(name) == TIM ? tim : fluid;
        for (size_t p = 0; p < b.presets.size(); p++) {
            const fid_preset &pr = b.presets[p];
            std::vector<int> keys;
            if (pr.bank == 128)
                for (int k = 27; k <= 87; k++)
                    keys.push_back(k);
            else
                keys.assign(std::begin(SWEEP_KEYS), std::end(SWEEP_KEYS));
            for (int key : keys)
                for (int vel : SWEEP_VELOCITIES)
                    if (fid_preset_sounds(b, (int)p, key, vel))
                        cases.push_back({name, pr.name.c_str(), nullptr, pr.bank, pr.program, key, vel, 1.0, 1.0});
        }
    }
}

/* The sweep's report: per bank, how many notes meet each goal, the medians of the differences,
   and a table of the notes that miss one. */
std::string sweep_report(const std::vector<fid_row> &rows, size_t from, double offset)
{
    std::string rep = "\n### The broad sweep\n";
    const char *goal_names[5] = {"pitch within 3 cents", "level within 1.5 dB", "length within 10 %",
                                 "energy above 2 kHz within 3 dB", "balance within 1 dB"};
    for (const char *bank : {TIM, FLUID}) {
        goal_count g[5];
        int notes = 0, uncompared = 0;
        std::vector<double> dcents, dlevel, dlength, dhigh, dbal;
        std::string misses;
        for (size_t i = from; i < rows.size(); i++) {
            const fid_row &r = rows[i];
            if (std::string(r.c->bank) != bank)
                continue;
            notes++;
            if (!r.compared) {
                uncompared++;
                continue;
            }
            std::string missed, cents_text = "-";
            bool pitched = r.f.pitch.clarity >= CLARITY_PITCHED && r.f.pitch.hz > 0 && r.f.steadiness <= UNSTEADY_CENTS;
            if (pitched) {
                double ct = r.k.pitch.hz > 0 ? fid_cents(r.k.pitch.hz, r.f.pitch.hz) : 1200.0;
                bool ok = std::fabs(ct) <= SWEEP_CENTS;
                g[0].add(ok);
                dcents.push_back(ct);
                cents_text = fid_fmt("%+.1f", ct);
                if (!ok)
                    missed += " pitch";
            }
            double dl = r.k.peak_db - r.f.peak_db - offset;
            g[1].add(std::fabs(dl) <= GOAL_LEVEL_DB);
            dlevel.push_back(dl);
            if (std::fabs(dl) > GOAL_LEVEL_DB)
                missed += " level";
            std::string len_text = "both ring on";
            if (r.k.length_s > 0 && r.f.length_s > 0) {
                double rel = r.k.length_s / r.f.length_s - 1.0;
                g[2].add(std::fabs(rel) <= GOAL_LENGTH);
                dlength.push_back(rel);
                len_text = fid_fmt("%+.0f %%", 100.0 * rel);
                if (std::fabs(rel) > GOAL_LENGTH)
                    missed += " length";
            }
            else {
                bool ok = r.k.length_s < 0 && r.f.length_s < 0;
                g[2].add(ok);
                if (!ok) {
                    missed += " length";
                    len_text = secs_text(r.k.length_s) + " / " + secs_text(r.f.length_s) + " s";
                }
            }
            double dh = r.k.high_db - r.f.high_db;
            g[3].add(std::fabs(dh) <= GOAL_HIGH_DB);
            dhigh.push_back(dh);
            if (std::fabs(dh) > GOAL_HIGH_DB)
                missed += " bright";
            double db = r.k.balance_db - r.f.balance_db;
            g[4].add(std::fabs(db) <= GOAL_BALANCE_DB);
            dbal.push_back(db);
            if (std::fabs(db) > GOAL_BALANCE_DB)
                missed += " balance";
            if (!missed.empty())
                misses += "| " + std::to_string(r.c->preset_bank) + ":" + std::to_string(r.c->preset_program) + " " +
                          r.c->family + " | " + key_name(r.c->key) + " (" + std::to_string(r.c->key) + ") | " +
                          std::to_string(r.c->velocity) + " | " + cents_text + " | " + fid_fmt("%+.1f", dl) + " | " +
                          len_text + " | " + fid_fmt("%+.1f", dh) + " | " + fid_fmt("%+.1f", db) + " | " +
                          missed.substr(1) + " |\n";
        }
        auto median = [](std::vector<double> v) {
            if (v.empty())
                return 0.0;
            std::sort(v.begin(), v.end());
            return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
        };
        rep += std::string("\n#### ") + bank + ": " + std::to_string(notes) + " notes (" + std::to_string(uncompared) +
               " not compared: silent or failed in one of the two)\n\nGoals met: ";
        for (int k = 0; k < 5; k++)
            rep += std::string(k ? "; " : "") + goal_names[k] + " " + std::to_string(g[k].met) + " of " +
                   std::to_string(g[k].of);
        rep += ".\nMedian differences: pitch " + fid_fmt("%+.2f c", median(dcents)) + ", level " +
               fid_fmt("%+.2f dB", median(dlevel)) + ", length " + fid_fmt("%+.1f %%", 100.0 * median(dlength)) +
               ", brightness " + fid_fmt("%+.2f dB", median(dhigh)) + ", balance " + fid_fmt("%+.2f dB", median(dbal)) +
               ".\n";
        if (!misses.empty())
            rep += "\n| preset | key | vel | pitch Δ c | level Δ dB | length Δ | bright Δ dB | balance Δ dB | goals missed "
                   "|\n|---|---|---|---|---|---|---|---|---|\n" +
                   misses;
    }
    return rep;
}

/* What one comparison run needs: the programs, the banks and where the renders go. */
struct fid_run_ctx {
    std::string kvor, fluidsynth, banks, work;
    const fid_bank *tim = nullptr, *fluid = nullptr;
    bool presets = false;
};

/* FluidSynth plays the note through preset pr: stem.mid and stem-fluidsynth.wav. */
void render_fluidsynth(const fid_run_ctx &x, const fid_case &c, const fid_preset &pr, const std::string &stem)
{
    fid_midi_note mn;
    mn.channel = pr.bank == 128 ? 9 : 0;
    mn.bank = pr.bank == 128 ? 0 : pr.bank;
    mn.program = pr.program;
    mn.key = c.key;
    mn.velocity = c.velocity;
    mn.note_s = c.note_s;
    mn.end_s = c.note_s + c.tail_s;
    fid_write_file(stem + ".mid", fid_midi_bytes(mn));
    std::string wav = stem + "-fluidsynth.wav";
    remove(wav.c_str());
    /* Float samples: FluidSynth's 16-bit output is dithered, and with its notes some
       18 dB below kvor's a soft note's tail would meet that floor within 40 dB. */
    fid_run(LIMIT + fid_quote(x.fluidsynth) + " -ni -q -R 0 -C 0 -r 44100 -O float -F " + fid_quote(wav) + " " +
            fid_quote(x.banks + "/" + c.bank) + " " + fid_quote(stem + ".mid") + " > /dev/null 2>&1");
}

/* kvor plays the note's score: stem.kvs and stem-kvor.wav. Returns kvor's status. */
int render_kvor(const fid_run_ctx &x, const fid_case &c, const std::string &stem)
{
    std::string s = score_for(c);
    fid_write_file(stem + ".kvs", std::vector<uint8_t>(s.begin(), s.end()));
    std::string wav = stem + "-kvor.wav";
    remove(wav.c_str());
    return fid_run(LIMIT + fid_quote(x.kvor) + " -D 0 -L " + fid_quote(x.banks) + " -d wav -o " + fid_quote(wav) + " " +
                   fid_quote(stem + ".kvs") + " > " + fid_quote(stem + "-kvor.log") + " 2>&1");
}

/* How much longer the tail of a note plays when one render's note has fallen 40 dB within
   the render and the other's has not: a note that falls so a few frames past the end is
   not one that rings on, so the lengths are measured again on renders this much longer. */
constexpr double LONGER_TAIL_S = 4.0;

/* Renders one note with both programs and measures both renders. */
fid_row run_case(const fid_run_ctx &x, const fid_case &c, int index)
{
    const std::string &work = x.work;
    const fid_bank &tim = *x.tim, &fluid = *x.fluid;
    const bool presets = x.presets;
    fid_row row;
    row.c = &c;
    const fid_bank &b = std::string(c.bank) == TIM ? tim : fluid;
    int p = -1;
    if (c.instrument) {
        row.sound = std::string("\"") + c.instrument + "\"";
        int ins = fid_find_instrument(b, c.instrument);
        p = ins < 0 ? -1 : fid_plain_preset(b, ins, c.key, c.velocity);
        if (ins < 0)
            row.note = "NO SUCH INSTRUMENT";
        else if (p < 0)
            row.note = "NO PLAIN PRESET";
    }
    else {
        row.sound = "preset " + std::to_string(c.preset_bank) + ":" + std::to_string(c.preset_program);
        p = fid_find_preset(b, c.preset_bank, c.preset_program);
        if (p < 0)
            row.note = "NO SUCH PRESET";
        else if (!presets)
            row.note = "N/A: NO SF2_PRESET";
    }
    if (p >= 0) {
        const fid_preset &pr = b.presets[(size_t)p];
        row.fluid = std::to_string(pr.bank) + ":" + std::to_string(pr.program) + " " + pr.name;
    }
    std::string stem = work + "/" + fid_fmt("%02.0f", index);
    size_t frames = (size_t)std::lround((c.note_s + c.tail_s) * RATE);
    if (p >= 0) {
        render_fluidsynth(x, c, b.presets[(size_t)p], stem);
        measure(stem + "-fluidsynth.wav", frames, c, row.f);
        if (!row.f.ok)
            row.note = "FLUIDSYNTH FAILED";
    }
    if (row.note.empty()) {
        int st = render_kvor(x, c, stem);
        std::string wav = stem + "-kvor.wav";
        if (st == TIMED_OUT)
            row.note = "KVOR TIMED OUT";
        else if (!file_ok(wav))
            row.note = "KVOR FAILED (STATUS " + std::to_string(st) + ")";
        else
            measure(wav, frames, c, row.k);
    }
    if (row.f.ok && row.k.ok) {
        /* Pitch from the loud, held part of FluidSynth's note (after its peak, before the
           note-off), the same window of the sound in both renders (counted from each one's
           onset); brightness over the held note from its onset, FluidSynth's float render
           brought to kvor's level and 16-bit steps first (its rounding noise is kvor's). */
        fid_span span = fid_pitch_span(row.f.env, row.f.onset_s, c.note_s);
        double t0 = span.from_s;
        size_t len = (size_t)((span.to_s - span.from_s) * RATE);
        size_t spectrum = (size_t)(std::min(1.0, std::max(0.1, c.note_s)) * RATE);
        for (fid_measured *m : {&row.f, &row.k}) {
            size_t from = (size_t)(std::max(0.0, t0 + m->onset_s) * RATE);
            size_t start = (size_t)std::lround(m->onset_s * RATE);
            fid_audio a;
            fid_read_wav(stem + (m == &row.f ? "-fluidsynth.wav" : "-kvor.wav"), a);
            for (auto &ch : a.ch)
                ch.resize(frames, 0.0);
            std::vector<double> mono = fid_mono(a);
            m->pitch = fid_estimate_pitch(mono, RATE, from, len);
            fid_pitch p1 = fid_estimate_pitch(mono, RATE, from, len / 2);
            fid_pitch p2 = fid_estimate_pitch(mono, RATE, from + len / 2, len / 2);
            m->steadiness = p1.hz > 0 && p2.hz > 0 ? std::fabs(fid_cents(p1.hz, p2.hz)) : 1200.0;
            if (m == &row.f) {
                fid_as_16_bits(a, std::pow(10.0, (row.k.peak_db - row.f.peak_db) / 20.0));
                mono = fid_mono(a);
            }
            m->high_db = fid_high_share_db(mono, RATE, start, spectrum);
        }
        row.compared = !row.f.silent && !row.k.silent;
        if (row.compared && (row.k.length_s < 0) != (row.f.length_s < 0)) {
            fid_case longer = c;
            longer.tail_s += LONGER_TAIL_S;
            std::string ls = stem + "-long";
            size_t long_frames = (size_t)std::lround((longer.note_s + longer.tail_s) * RATE);
            render_fluidsynth(x, longer, b.presets[(size_t)p], ls);
            render_kvor(x, longer, ls);
            fid_measured lf, lk;
            measure(ls + "-fluidsynth.wav", long_frames, longer, lf);
            measure(ls + "-kvor.wav", long_frames, longer, lk);
            if (lf.ok && lk.ok) {
                row.f.length_s = lf.length_s;
                row.k.length_s = lk.length_s;
            }
        }
        if (row.f.silent)
            row.note = "FLUIDSYNTH SILENT";
        else if (row.k.silent)
            row.note = "KVOR SILENT";
    }
    if (row.note.empty() || row.compared)
        fprintf(stderr, "%2d %-14s %-24s kvor %7.2f Hz (%.2f) FluidSynth %7.2f Hz (%.2f)\n", index, c.bank,
                row.sound.c_str(), row.k.pitch.hz, row.k.pitch.clarity, row.f.pitch.hz, row.f.pitch.clarity);
    else
        fprintf(stderr, "%2d %-14s %-24s %s\n", index, c.bank, row.sound.c_str(), row.note.c_str());
    return row;
}

/* Runs every case on `jobs` threads (each note renders into files of its own index) and gives
   the rows in the order of the cases. */
std::vector<fid_row> run_cases(const fid_run_ctx &x, const std::vector<fid_case> &cases, int jobs)
{
    std::vector<fid_row> rows(cases.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int j = 0; j < std::max(1, jobs); j++)
        pool.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < cases.size();)
                rows[i] = run_case(x, cases[i], (int)i + 1);
        });
    for (std::thread &t : pool)
        t.join();
    return rows;
}

} // namespace

int main(int argc, char **argv)
{
    std::string kvor = "build/kvor", out = "build/fidelity", banks = "/usr/share/sounds/sf2";
    std::string fluidsynth = "fluidsynth";
    bool stereo = false, sweep = false;
    int jobs = (int)std::thread::hardware_concurrency();
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--list" && i + 1 < argc) {
            list_bank(argv[i + 1]);
            return 0;
        }
        if (a == "--stereo") {
            stereo = true;
            continue;
        }
        if (a == "--sweep") {
            sweep = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "usage: kvor_fidelity [--kvor KVOR] [--out DIR] [--banks DIR] [--stereo] [--sweep] [--jobs N] [--list BANK]\n");
            return 1;
        }
        if (a == "--kvor")
            kvor = argv[++i];
        else if (a == "--out")
            out = argv[++i];
        else if (a == "--banks")
            banks = argv[++i];
        else if (a == "--fluidsynth")
            fluidsynth = argv[++i];
        else if (a == "--jobs")
            jobs = std::max(1, atoi(argv[++i]));
        else {
            fprintf(stderr, "kvor_fidelity: unknown option %s\n", a.c_str());
            return 1;
        }
    }
    std::string work = out + "/work";
    if (fid_run("mkdir -p " + fid_quote(work)) != 0) {
        fprintf(stderr, "kvor_fidelity: cannot make %s\n", work.c_str());
        return 1;
    }
    if (fid_run(fid_quote(fluidsynth) + " --version > /dev/null 2>&1") != 0) {
        fprintf(stderr, "kvor_fidelity: FluidSynth (%s) cannot be run\n", fluidsynth.c_str());
        return 1;
    }
    bool presets = kvor_has_presets(kvor, work);

    fid_bank tim, fluid;
    if (fid_read_bank(banks + "/" + TIM, tim) != 0 || fid_read_bank(banks + "/" + FLUID, fluid) != 0) {
        fprintf(stderr, "kvor_fidelity: cannot read the banks in %s\n", banks.c_str());
        return 1;
    }
    /* The notes: the comparison's own, then the stereo sweep's when asked for. */
    const size_t n_main = sizeof CASES / sizeof CASES[0];
    std::vector<fid_case> cases(CASES, CASES + n_main);
    if (stereo)
        for (const fid_stereo_preset &sp : STEREO_PRESETS)
            for (int key : STEREO_KEYS)
                for (int vel : STEREO_VELOCITIES)
                    cases.push_back({FLUID, sp.family, nullptr, 0, sp.program, key, vel, 1.0, 1.0});
    const size_t n_before_sweep = cases.size();
    if (sweep)
        add_sweep_cases(tim, fluid, cases);
    fid_run_ctx x;
    x.kvor = kvor;
    x.fluidsynth = fluidsynth;
    x.banks = banks;
    x.work = work;
    x.tim = &tim;
    x.fluid = &fluid;
    x.presets = presets;
    std::vector<fid_row> rows = run_cases(x, cases, jobs);

    /* One global level offset: the median of kvor's peak level less FluidSynth's over the
       comparison's own notes (the sweep's, all of one kind, would move it). */
    std::vector<double> diffs;
    for (size_t i = 0; i < n_main && i < rows.size(); i++)
        if (rows[i].compared)
            diffs.push_back(rows[i].k.peak_db - rows[i].f.peak_db);
    std::sort(diffs.begin(), diffs.end());
    double offset = diffs.empty() ? 0.0
                                  : (diffs.size() % 2 ? diffs[diffs.size() / 2]
                                                      : 0.5 * (diffs[diffs.size() / 2 - 1] + diffs[diffs.size() / 2]));

    std::string rep;
    rep += "Global level offset (median of kvor's peak level less FluidSynth's): " + fid_fmt("%+.2f dB", offset) + "\n";
    rep += presets ? "kvor plays presets (`sf2_preset`).\n" : "kvor has no `sf2_preset`: preset rows are not available.\n";
    goal_count all[5];
    for (const char *bank : {TIM, FLUID}) {
        goal_count g[5];
        rep += std::string("\n### ") + bank + "\n\n";
        rep += "| # | family | kvor plays | FluidSynth plays | key | vel | note s | pitch Δ cents | level Δ dB | "
               "-40 dB kvor / FS s | length Δ | re-attacks kvor / FS | >2 kHz kvor / FS dB | bright Δ dB | goals missed |\n";
        rep += "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
        for (size_t i = 0; i < n_main; i++) {
            const fid_row &r = rows[i];
            if (std::string(r.c->bank) != bank)
                continue;
            rep += "| " + std::to_string(i + 1) + " | " + r.c->family + " | " + r.sound + " | " + r.fluid + " | " +
                   key_name(r.c->key) + " (" + std::to_string(r.c->key) + ") | " + std::to_string(r.c->velocity) +
                   " | " + fid_fmt("%.2f", r.c->note_s) + " | ";
            if (!r.compared) {
                std::string why = r.note;
                std::transform(why.begin(), why.end(), why.begin(), [](char ch) { return (char)std::tolower(ch); });
                rep += "| | | | | | | | " + why + " |\n";
                continue;
            }
            std::string missed;
            /* pitch */
            if (r.f.pitch.clarity >= CLARITY_PITCHED && r.f.pitch.hz > 0 && r.f.steadiness > UNSTEADY_CENTS) {
                /* FluidSynth's own pitch jumps between the two halves of the window (a short,
                   inharmonic strike has no one pitch): shown, not held to the goal. */
                rep += r.k.pitch.hz > 0 ? fid_fmt("(%+.1f", fid_cents(r.k.pitch.hz, r.f.pitch.hz)) : std::string("(none");
                rep += fid_fmt(") unsteady by %.0f", r.f.steadiness);
            }
            else if (r.f.pitch.clarity >= CLARITY_PITCHED && r.f.pitch.hz > 0) {
                if (r.k.pitch.hz > 0) {
                    double ct = fid_cents(r.k.pitch.hz, r.f.pitch.hz);
                    rep += fid_fmt("%+.1f", ct);
                    bool ok = std::fabs(ct) <= GOAL_CENTS;
                    g[0].add(ok);
                    if (!ok)
                        missed += " pitch";
                }
                else {
                    rep += "none";
                    g[0].add(false);
                    missed += " pitch";
                }
            }
            else {
                rep += "unpitched";
            }
            /* level */
            double dl = r.k.peak_db - r.f.peak_db - offset;
            bool lok = std::fabs(dl) <= GOAL_LEVEL_DB;
            g[1].add(lok);
            if (!lok)
                missed += " level";
            rep += " | " + fid_fmt("%+.1f", dl);
            /* length */
            rep += " | " + secs_text(r.k.length_s) + " / " + secs_text(r.f.length_s) + " | ";
            if (r.k.length_s > 0 && r.f.length_s > 0) {
                double rel = r.k.length_s / r.f.length_s - 1.0;
                bool ok = std::fabs(rel) <= GOAL_LENGTH;
                g[2].add(ok);
                if (!ok)
                    missed += " length";
                rep += fid_fmt("%+.0f %%", 100.0 * rel);
            }
            else {
                bool ok = r.k.length_s < 0 && r.f.length_s < 0;
                g[2].add(ok);
                if (!ok)
                    missed += " length";
                rep += ok ? "both ring on" : "-";
            }
            /* re-attacks */
            bool rok = r.f.reattacks > 0 || r.k.reattacks == 0;
            g[3].add(rok);
            if (!rok)
                missed += " re-attack";
            rep += " | " + std::to_string(r.k.reattacks) + " / " + std::to_string(r.f.reattacks);
            /* brightness */
            double dh = r.k.high_db - r.f.high_db;
            bool hok = std::fabs(dh) <= GOAL_HIGH_DB;
            g[4].add(hok);
            if (!hok)
                missed += " bright";
            rep += " | " + fid_fmt("%.1f", r.k.high_db) + " / " + fid_fmt("%.1f", r.f.high_db) + " | " + fid_fmt("%+.1f", dh);
            rep += " | " + (missed.empty() ? std::string("none") : missed.substr(1)) + " |\n";
        }
        rep += "\nGoals met in " + std::string(bank) + ": ";
        const char *names[5] = {"pitch within 2 cents", "level within 1.5 dB", "length within 10 %",
                                "no re-attack where FluidSynth has none", "energy above 2 kHz within 3 dB"};
        for (int k = 0; k < 5; k++) {
            rep += std::string(k ? "; " : "") + names[k] + " " + std::to_string(g[k].met) + " of " +
                   std::to_string(g[k].of);
            all[k].met += g[k].met;
            all[k].of += g[k].of;
        }
        rep += ".\n";
    }
    rep += "\nGoals met in both banks: ";
    const char *names[5] = {"pitch", "level", "length", "re-attack", "bright"};
    for (int k = 0; k < 5; k++)
        rep += std::string(k ? ", " : "") + names[k] + " " + std::to_string(all[k].met) + "/" + std::to_string(all[k].of);
    rep += ".\n";
    if (stereo)
        rep += stereo_report(rows, n_main, offset);
    if (sweep)
        rep += sweep_report(rows, n_before_sweep, offset);

    fid_write_file(out + "/fidelity.md", std::vector<uint8_t>(rep.begin(), rep.end()));
    draw_picture(std::vector<fid_row>(rows.begin(), rows.begin() + (std::ptrdiff_t)n_main), offset,
                 out + "/fidelity.png");
    fputs(rep.c_str(), stdout);
    printf("\nwritten: %s/fidelity.md, %s/fidelity.png (renders in %s)\n", out.c_str(), out.c_str(), work.c_str());
    return 0;
}
