/*
 * Measures of whole songs (integrated loudness, the level of every second, the 1/3-octave
 * spectrum, the length) and a generator of General MIDI songs of many channels to measure
 * them on.
 */
#include <algorithm>
#include <cmath>

#include "fidelity.h"

namespace {

constexpr double PI = 3.14159265358979323846;

double power_db(double p)
{
    return p > 0.0 ? std::fmax(10.0 * std::log10(p), FID_SILENCE_DB) : FID_SILENCE_DB;
}

/* One biquad section, direct form I. */
struct biquad {
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double run(double x)
    {
        double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

/* The two stages of the K-weighting at any rate: a high shelf of about +4 dB above 1.5 kHz
   (the head) and a second-order high pass near 38 Hz, made by the bilinear transform from
   their analogue prototypes. */
void k_weighting(double rate, biquad &shelf, biquad &hp)
{
    const double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
    double k = std::tan(PI * f0 / rate);
    double vh = std::pow(10.0, gain_db / 20.0), vb = std::pow(vh, 0.4996667741545416);
    double a0 = 1.0 + k / q + k * k;
    shelf.b0 = (vh + vb * k / q + k * k) / a0;
    shelf.b1 = 2.0 * (k * k - vh) / a0;
    shelf.b2 = (vh - vb * k / q + k * k) / a0;
    shelf.a1 = 2.0 * (k * k - 1.0) / a0;
    shelf.a2 = (1.0 - k / q + k * k) / a0;

    const double f1 = 38.13547087602444, q1 = 0.5003270373238773;
    k = std::tan(PI * f1 / rate);
    a0 = 1.0 + k / q1 + k * k;
    hp.b0 = 1.0;
    hp.b1 = -2.0;
    hp.b2 = 1.0;
    hp.a1 = 2.0 * (k * k - 1.0) / a0;
    hp.a2 = (1.0 - k / q1 + k * k) / a0;
}

/* A small seeded generator for the songs. */
struct song_rng {
    uint32_t s;
    uint32_t next()
    {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
    int in(int lo, int hi) /* lo..hi inclusive */
    {
        return lo + (int)(next() % (uint32_t)(hi - lo + 1));
    }
};

struct smf_ev {
    long long tick;
    int order; /* the order of the events added, for events of one tick */
    std::vector<uint8_t> b;
};

struct smf_track {
    std::vector<smf_ev> ev;
    void add(long long tick, std::vector<uint8_t> b)
    {
        ev.push_back({tick, (int)ev.size(), std::move(b)});
    }
};

void put_be(std::vector<uint8_t> &o, uint32_t v, int bytes)
{
    for (int k = bytes - 1; k >= 0; k--)
        o.push_back((uint8_t)(v >> (8 * k)));
}

void put_var(std::vector<uint8_t> &o, uint32_t v)
{
    uint8_t tmp[5];
    int n = 0;
    do {
        tmp[n++] = (uint8_t)(v & 0x7f);
        v >>= 7;
    } while (v);
    while (n--)
        o.push_back((uint8_t)(tmp[n] | (n ? 0x80 : 0)));
}

std::vector<uint8_t> smf_bytes(std::vector<smf_track> &tracks, int ppq)
{
    std::vector<uint8_t> o = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    put_be(o, (uint32_t)tracks.size(), 2);
    put_be(o, (uint32_t)ppq, 2);
    for (smf_track &t : tracks) {
        std::stable_sort(t.ev.begin(), t.ev.end(), [](const smf_ev &a, const smf_ev &b) {
            return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
        });
        std::vector<uint8_t> d;
        long long at = 0;
        for (const smf_ev &e : t.ev) {
            put_var(d, (uint32_t)(e.tick - at));
            at = e.tick;
            d.insert(d.end(), e.b.begin(), e.b.end());
        }
        put_var(d, 0);
        d.insert(d.end(), {0xff, 0x2f, 0x00});
        o.insert(o.end(), {'M', 'T', 'r', 'k'});
        put_be(o, (uint32_t)d.size(), 4);
        o.insert(o.end(), d.begin(), d.end());
    }
    return o;
}

std::vector<uint8_t> meta_text(int type, const std::string &s)
{
    std::vector<uint8_t> b = {0xff, (uint8_t)type};
    put_var(b, (uint32_t)s.size());
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

constexpr int SONG_PPQ = 480;
constexpr int SONG_BAR = 4 * SONG_PPQ;

/* The melodic channels' programs and how each plays: a bass line, held chords, an
   arpeggio on a keyboard, or a melody. */
enum song_role { ROLE_BASS,
                 ROLE_HELD,
                 ROLE_KEYS,
                 ROLE_TUNE };
struct song_voice {
    int program;
    song_role role;
};
const song_voice VOICES[15] = {
    {0, ROLE_KEYS},  /* acoustic grand, with the pedal */
    {33, ROLE_BASS}, /* fingered bass */
    {48, ROLE_HELD}, /* strings, bent */
    {25, ROLE_KEYS}, /* steel guitar, then nylon from halfway */
    {56, ROLE_TUNE}, /* trumpet, bent with a range of 4 */
    {73, ROLE_TUNE}, /* flute */
    {11, ROLE_KEYS}, /* vibraphone, with the pedal */
    {16, ROLE_HELD}, /* drawbar organ */
    {65, ROLE_TUNE}, /* alto sax */
    {52, ROLE_HELD}, /* choir aahs */
    {4, ROLE_KEYS},  /* electric piano */
    {40, ROLE_TUNE}, /* violin */
    {61, ROLE_HELD}, /* brass section */
    {71, ROLE_TUNE}, /* clarinet */
    {89, ROLE_HELD}, /* warm pad */
};

int song_bars(double seconds, double tempo)
{
    int bars = (int)(seconds * tempo / 60.0 / 4.0);
    return bars < 1 ? 1 : bars;
}

} // namespace

double fid_loudness_lufs(const fid_audio &audio)
{
    if (audio.ch.empty() || audio.rate <= 0)
        return FID_SILENCE_DB;
    size_t n = audio.ch[0].size();
    /* the K-weighted power of each 100 ms step, summed over the channels */
    size_t step = (size_t)std::lround(audio.rate * 0.1);
    if (step == 0 || n < 4 * step)
        return FID_SILENCE_DB;
    size_t steps = n / step;
    std::vector<double> sq(steps, 0.0);
    for (const std::vector<double> &x : audio.ch) {
        biquad shelf{}, hp{};
        k_weighting(audio.rate, shelf, hp);
        for (size_t i = 0; i < steps * step; i++) {
            double y = hp.run(shelf.run(x[i]));
            sq[i / step] += y * y;
        }
    }
    std::vector<double> block;
    for (size_t j = 0; j + 4 <= steps; j++)
        block.push_back((sq[j] + sq[j + 1] + sq[j + 2] + sq[j + 3]) / (4.0 * (double)step));
    auto lufs = [](double p) { return p > 0.0 ? -0.691 + 10.0 * std::log10(p) : FID_SILENCE_DB; };
    auto gated_mean = [&](double gate, double &mean) {
        double sum = 0.0;
        int count = 0;
        for (double p : block)
            if (lufs(p) > gate) {
                sum += p;
                count++;
            }
        mean = count ? sum / count : 0.0;
        return count;
    };
    double mean = 0.0;
    if (gated_mean(-70.0, mean) == 0)
        return FID_SILENCE_DB;
    double relative = lufs(mean) - 10.0;
    if (gated_mean(std::fmax(-70.0, relative), mean) == 0)
        return FID_SILENCE_DB;
    return lufs(mean);
}

std::vector<double> fid_second_levels(const fid_audio &audio, int seconds)
{
    std::vector<double> p = fid_mean_power(audio), v;
    size_t sec = (size_t)(audio.rate > 0 ? audio.rate : 1);
    for (int s = 0; s < seconds; s++) {
        double sum = 0.0;
        for (size_t i = (size_t)s * sec; i < (size_t)(s + 1) * sec && i < p.size(); i++)
            sum += p[i];
        v.push_back(power_db(sum / (double)sec));
    }
    return v;
}

fid_audio fid_high_pass(const fid_audio &audio, double hz)
{
    fid_audio out;
    out.rate = audio.rate;
    if (audio.rate <= 0)
        return out;
    /* the bilinear transform of s^2 / (s^2 + sqrt(2) s + 1) at hz, pre-warped */
    double k = std::tan(PI * hz / audio.rate), q = std::sqrt(0.5);
    double a0 = 1.0 + k / q + k * k;
    for (const std::vector<double> &x : audio.ch) {
        biquad f{};
        f.b0 = 1.0 / a0;
        f.b1 = -2.0 / a0;
        f.b2 = 1.0 / a0;
        f.a1 = 2.0 * (k * k - 1.0) / a0;
        f.a2 = (1.0 - k / q + k * k) / a0;
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); i++)
            y[i] = f.run(x[i]);
        out.ch.push_back(std::move(y));
    }
    return out;
}

double fid_correlation(const std::vector<double> &a, const std::vector<double> &b)
{
    size_t n = std::min(a.size(), b.size());
    if (n < 2)
        return 0.0;
    double ma = 0.0, mb = 0.0;
    for (size_t i = 0; i < n; i++) {
        ma += a[i];
        mb += b[i];
    }
    ma /= (double)n;
    mb /= (double)n;
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (size_t i = 0; i < n; i++) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    if (saa <= 0.0 || sbb <= 0.0)
        return 0.0;
    return sab / std::sqrt(saa * sbb);
}

const std::vector<double> &fid_third_octave_centres(void)
{
    static const std::vector<double> c = {63, 80, 100, 125, 160, 200, 250, 315, 400, 500, 630,
                                          800, 1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000};
    return c;
}

std::vector<double> fid_third_octave_db(const fid_audio &audio)
{
    const size_t bands = fid_third_octave_centres().size();
    std::vector<double> out(bands, FID_SILENCE_DB);
    std::vector<double> x = fid_mono(audio);
    const size_t N = 16384, hop = N / 2;
    if (audio.rate <= 0 || x.empty())
        return out;
    if (x.size() < N)
        x.resize(N, 0.0);
    std::vector<double> w(N), acc(N / 2 + 1, 0.0);
    double wsum = 0.0;
    for (size_t i = 0; i < N; i++) {
        w[i] = 0.5 - 0.5 * std::cos(2.0 * PI * (double)i / (double)N);
        wsum += w[i] * w[i];
    }
    size_t frames = 0;
    std::vector<double> re(N), im(N);
    for (size_t at = 0; at + N <= x.size(); at += hop, frames++) {
        for (size_t i = 0; i < N; i++) {
            re[i] = x[at + i] * w[i];
            im[i] = 0.0;
        }
        fid_fft(re, im);
        for (size_t k = 0; k <= N / 2; k++)
            acc[k] += re[k] * re[k] + im[k] * im[k];
    }
    /* exact band edges: the centres 1000 * 2^(n/3) for n = -12..9, 1/6 octave either side */
    for (size_t b = 0; b < bands; b++) {
        double fc = 1000.0 * std::pow(2.0, ((double)b - 12.0) / 3.0);
        double lo = fc / std::pow(2.0, 1.0 / 6.0), hi = fc * std::pow(2.0, 1.0 / 6.0);
        double e = 0.0;
        for (size_t k = 1; k < N / 2; k++) {
            double f = (double)k * audio.rate / (double)N;
            if (f >= lo && f < hi)
                e += acc[k];
        }
        /* Parseval: the mean power of the band, both halves of the spectrum */
        out[b] = power_db(2.0 * e / ((double)N * wsum * (double)frames));
    }
    return out;
}

double fid_sound_length(const fid_audio &audio, double floor_db)
{
    std::vector<double> p = fid_mean_power(audio);
    size_t win = (size_t)std::lround((audio.rate > 0 ? audio.rate : 44100) * 0.01);
    if (p.empty() || win == 0)
        return 0.0;
    std::vector<double> lev;
    for (size_t a = 0; a < p.size(); a += win) {
        double s = 0.0;
        size_t b = std::min(a + win, p.size());
        for (size_t i = a; i < b; i++)
            s += p[i];
        lev.push_back(s / (double)win);
    }
    double peak = *std::max_element(lev.begin(), lev.end());
    if (peak <= 0.0)
        return 0.0;
    double limit = peak * std::pow(10.0, -floor_db / 10.0);
    for (size_t i = lev.size(); i-- > 0;)
        if (lev[i] >= limit)
            return (double)std::min((i + 1) * win, p.size()) / audio.rate;
    return 0.0;
}

double fid_gm_song_seconds(double seconds, double tempo)
{
    /* the bars, and one more of rest for the last notes' releases */
    return (song_bars(seconds, tempo) + 1) * 4.0 * 60.0 / tempo;
}

std::vector<uint8_t> fid_gm_song(uint32_t seed, int channels, double seconds, double tempo)
{
    channels = std::clamp(channels, 10, 16);
    song_rng r{seed * 2654435761u + 12345u};
    int bars = song_bars(seconds, tempo);
    std::vector<smf_track> tracks(1);
    smf_track &meta = tracks[0];
    meta.add(0, meta_text(0x03, "generated song " + std::to_string(seed)));
    uint32_t uspq = (uint32_t)std::lround(60e6 / tempo);
    meta.add(0, {0xff, 0x51, 0x03, (uint8_t)(uspq >> 16), (uint8_t)(uspq >> 8), (uint8_t)uspq});
    meta.add(0, {0xff, 0x58, 0x04, 4, 2, 24, 8});

    /* a progression of four chords per phrase (roots and minor or major thirds in C) */
    const int roots[4][4] = {{0, 9, 5, 7}, {0, 5, 7, 0}, {9, 5, 0, 7}, {2, 7, 0, 0}};
    const int *prog = roots[seed % 4];
    auto chord_of = [&](int bar, int k) {
        int root = prog[bar % 4];
        bool minor = root == 9 || root == 2 || root == 4;
        int tones[3] = {root, root + (minor ? 3 : 4), root + 7};
        return tones[k % 3];
    };
    const int scale[7] = {0, 2, 4, 5, 7, 9, 11};

    /* the shape of the song: the channels come in a group a bar over the first four bars,
       a break of two bars two thirds in leaves the bass, the held chords and the hi-hats,
       and the last four bars fade to a third of the volume */
    int brk = bars * 2 / 3;
    auto in_break = [&](int bar) { return bars >= 8 && bar >= brk && bar < brk + 2; };
    auto fade = [&](smf_track &t, uint8_t cc, int volume) {
        if (bars < 8)
            return;
        for (int q = 0; q <= 16; q++)
            t.add((long long)(bars - 4) * SONG_BAR + q * SONG_PPQ,
                  {cc, 7, (uint8_t)std::lround(volume * (1.0 - q / 16.0 * 2.0 / 3.0))});
    };

    int melodic = channels - 1;
    for (int v = 0; v < melodic; v++) {
        int ch = v < 9 ? v : v + 1; /* channel 10 (9) is the drums' */
        const song_voice sv = VOICES[v];
        tracks.emplace_back();
        smf_track &t = tracks.back();
        uint8_t cc = (uint8_t)(0xb0 | ch), on = (uint8_t)(0x90 | ch);
        t.add(0, meta_text(0x03, "voice " + std::to_string(v + 1)));
        t.add(0, {cc, 0, 0});
        t.add(0, {cc, 32, 0});
        t.add(0, {(uint8_t)(0xc0 | ch), (uint8_t)sv.program});
        int volume = r.in(80, 112);
        t.add(0, {cc, 7, (uint8_t)volume});
        t.add(0, {cc, 10, (uint8_t)(16 + (v * 37) % 97)});
        t.add(0, {cc, 91, (uint8_t)r.in(20, 80)});
        t.add(0, {cc, 93, (uint8_t)(v % 3 == 0 ? r.in(10, 60) : 0)});
        if (v == 4) { /* a bend range of 4 semitones by RPN 0, then no RPN */
            const uint8_t rpn[6][2] = {{101, 0}, {100, 0}, {6, 4}, {38, 0}, {101, 127}, {100, 127}};
            for (const auto &p : rpn)
                t.add(0, {cc, p[0], p[1]});
        }
        int depth = r.in(20, 50);
        fade(t, cc, volume);
        for (int bar = 0; bar < bars; bar++) {
            bool rest = bar < v % 4 || (in_break(bar) && sv.role != ROLE_BASS && sv.role != ROLE_HELD);
            long long b0 = (long long)bar * SONG_BAR;
            /* the expression swells up to the bar's middle and back */
            for (int s = 0; s < 16; s++) {
                double x = s < 8 ? s / 8.0 : (16 - s) / 8.0;
                t.add(b0 + s * SONG_BAR / 16, {cc, 11, (uint8_t)std::lround(127 - depth + depth * x)});
            }
            if (sv.role == ROLE_KEYS && (sv.program == 0 || sv.program == 11)) {
                t.add(b0 + 10, {cc, 64, 127});
                t.add(b0 + SONG_BAR - 20, {cc, 64, 0});
            }
            if (v == 3 && bar == bars / 2)
                t.add(b0, {(uint8_t)(0xc0 | ch), 24});
            if (v == 2 || v == 4) { /* a bend up and back over every half note */
                for (int half = 0; half < 2; half++)
                    for (int s = 0; s <= 16; s++) {
                        double x = s <= 8 ? s / 8.0 : (16 - s) / 8.0;
                        int value = 8192 + (int)std::lround(x * (v == 2 ? 4096 : 2048));
                        t.add(b0 + half * SONG_BAR / 2 + s * SONG_BAR / 32,
                              {(uint8_t)(0xe0 | ch), (uint8_t)(value & 0x7f), (uint8_t)(value >> 7)});
                    }
            }
            auto note = [&](long long at, long long len, int key, int vel) {
                if (rest)
                    return;
                t.add(at, {on, (uint8_t)key, (uint8_t)vel});
                t.add(at + len, {(uint8_t)(0x80 | ch), (uint8_t)key, 64});
            };
            switch (sv.role) {
            case ROLE_BASS:
                for (int q = 0; q < 4; q++)
                    note(b0 + q * SONG_PPQ, SONG_PPQ * 7 / 8, 36 + chord_of(bar, q == 2 ? 2 : 0), r.in(80, 110));
                break;
            case ROLE_HELD:
                for (int k = 0; k < 3; k++)
                    note(b0, SONG_BAR - 30, 48 + 12 * (v % 2) + chord_of(bar, k), r.in(60, 90));
                break;
            case ROLE_KEYS:
                for (int e = 0; e < 8; e++)
                    if (r.in(0, 9) < 8)
                        note(b0 + e * SONG_PPQ / 2, SONG_PPQ / 2 - 10, 60 + chord_of(bar, e) + (e >= 4 ? 12 : 0),
                             r.in(55, 105));
                break;
            case ROLE_TUNE: {
                long long at = 0;
                while (at < SONG_BAR) {
                    long long len = r.in(0, 2) == 0 ? SONG_PPQ : SONG_PPQ / 2;
                    int key = 72 + scale[r.in(0, 6)] - (v % 2) * 12;
                    if (r.in(0, 7) > 0)
                        note(b0 + at, len - 15, key, r.in(65, 115));
                    at += len;
                }
                break;
            }
            }
        }
    }

    /* the drums: kick, snare, closed and open hi-hat, a crash every four bars */
    tracks.emplace_back();
    smf_track &d = tracks.back();
    d.add(0, meta_text(0x03, "drums"));
    d.add(0, {0xb9, 7, 110});
    d.add(0, {0xb9, 10, 64});
    d.add(0, {0xc9, 0});
    fade(d, 0xb9, 110);
    auto hit = [&](long long at, int key, int vel) {
        d.add(at, {0x99, (uint8_t)key, (uint8_t)vel});
        d.add(at + SONG_PPQ / 4, {0x89, (uint8_t)key, 0});
    };
    for (int bar = 0; bar < bars; bar++) {
        long long b0 = (long long)bar * SONG_BAR;
        for (int e = 0; e < 8; e++) {
            long long at = b0 + e * SONG_PPQ / 2;
            if (!in_break(bar) && (e == 0 || e == 4 || (e == 5 && r.in(0, 1))))
                hit(at, 36, r.in(95, 120));
            if (!in_break(bar) && (e == 2 || e == 6))
                hit(at, 38, r.in(90, 115));
            hit(at, e == 7 && bar % 2 ? 46 : 42, e % 2 ? r.in(50, 70) : r.in(70, 90));
        }
        if (bar % 4 == 0 && !in_break(bar))
            hit(b0, 49, 100);
    }
    /* the end of every track a bar after the last one */
    long long end = (long long)(bars + 1) * SONG_BAR;
    for (smf_track &t : tracks)
        t.add(end, meta_text(0x01, "end"));
    return smf_bytes(tracks, SONG_PPQ);
}
