/*
 * Measures of one rendered note: its short-time level, how long it takes to die away,
 * whether it starts over while held, its pitch and how much of its energy is bright.
 */
#include <cmath>
#include <cstddef>

#include "fidelity.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double REFINE_LAGS = 2048.0; /* the longest lag the pitch is refined on */

double power_db(double p)
{
    return p > 0.0 ? std::fmax(10.0 * std::log10(p), FID_SILENCE_DB) : FID_SILENCE_DB;
}

} // namespace

fid_envelope fid_envelope_of(const std::vector<double> &power, double rate)
{
    fid_envelope e;
    e.rate = rate;
    e.hop = (int)std::lround(rate * 0.005);
    e.win = (int)std::lround(rate * 0.020);
    if (e.hop < 1)
        e.hop = 1;
    if (e.win < e.hop)
        e.win = e.hop;
    size_t n = power.size();
    if (n == 0)
        return e;
    std::vector<double> sum(n + 1, 0.0);
    for (size_t i = 0; i < n; i++)
        sum[i + 1] = sum[i] + power[i];
    size_t win = (size_t)e.win, hop = (size_t)e.hop;
    size_t frames = n >= win ? (n - win) / hop + 1 : 1;
    e.db.resize(frames);
    for (size_t i = 0; i < frames; i++) {
        size_t a = i * hop, b = a + win < n ? a + win : n;
        e.db[i] = power_db((sum[b] - sum[a]) / (double)(b - a));
    }
    return e;
}

double fid_env_time(const fid_envelope &e, int i)
{
    return ((double)i * e.hop + e.win / 2.0) / e.rate;
}

int fid_env_peak(const fid_envelope &e)
{
    int best = -1;
    for (size_t i = 0; i < e.db.size(); i++)
        if (best < 0 || e.db[i] > e.db[(size_t)best])
            best = (int)i;
    return best;
}

double fid_decay_time(const fid_envelope &e, double fall_db)
{
    int p = fid_env_peak(e);
    if (p < 0)
        return -1.0;
    double limit = e.db[(size_t)p] - fall_db;
    for (size_t i = (size_t)p + 1; i < e.db.size(); i++)
        if (e.db[i] <= limit)
            return fid_env_time(e, (int)i);
    return -1.0;
}

double fid_onset(const std::vector<double> &power, double rate, double within_db)
{
    double top = 0.0;
    for (double p : power)
        top = std::fmax(top, p);
    if (!(top > 0.0) || !(rate > 0.0))
        return -1.0;
    double limit = top * std::pow(10.0, -within_db / 10.0);
    for (size_t i = 0; i < power.size(); i++)
        if (power[i] >= limit)
            return (double)i / rate;
    return -1.0;
}

double fid_length(const std::vector<double> &power, double rate, double fall_db)
{
    double at = fid_onset(power, rate);
    if (at < 0.0)
        return -1.0;
    size_t from = (size_t)std::lround(at * rate);
    std::vector<double> sound(power.begin() + (ptrdiff_t)from, power.end());
    return fid_decay_time(fid_envelope_of(sound, rate), fall_db);
}

double fid_release_time(const fid_envelope &e, double off_s, double fall_db)
{
    /* the last level frame that ends before the note-off stands for the level there */
    double at = off_s * e.rate - e.win;
    if (e.db.empty() || at < 0.0)
        return -1.0;
    size_t i0 = (size_t)(at / e.hop);
    if (i0 >= e.db.size())
        return -1.0;
    double limit = e.db[i0] - fall_db;
    for (size_t i = i0 + 1; i < e.db.size(); i++)
        if (e.db[i] <= limit) {
            double t = fid_env_time(e, (int)i) - off_s;
            return t > 0.0 ? t : 0.0;
        }
    return -1.0;
}

std::vector<double> fid_reattacks(const fid_envelope &e, double until_s, double rise_db, double rise_s,
                                  double span_db)
{
    std::vector<double> at;
    int p = fid_env_peak(e);
    if (p < 0)
        return at;
    double peak = e.db[(size_t)p];
    /* The first attack: from the first frame within 12 dB of the peak, up its slope to the
       first local maximum. Anything that climbs again after it is a re-attack. */
    size_t n = e.db.size(), i0 = 0;
    while (i0 < n && e.db[i0] < peak - 12.0)
        i0++;
    while (i0 + 1 < n && e.db[i0 + 1] >= e.db[i0])
        i0++;
    size_t back = (size_t)std::lround(rise_s * e.rate / e.hop);
    if (back < 1)
        back = 1;
    bool armed = true;
    double top = e.db[i0];
    for (size_t i = i0 + 1; i < n && fid_env_time(e, (int)i) <= until_s; i++) {
        double v = e.db[i];
        if (!armed) {
            /* Re-armed once the level has fallen back from the crest of the last re-attack. */
            if (v > top)
                top = v;
            else if (v < top - rise_db / 2)
                armed = true;
            continue;
        }
        size_t from = i > i0 + back ? i - back : i0;
        double low = v;
        for (size_t k = from; k < i; k++)
            low = std::fmin(low, e.db[k]);
        if (v - low >= rise_db && v >= peak - span_db) {
            at.push_back(fid_env_time(e, (int)i));
            armed = false;
            top = v;
        }
    }
    return at;
}

fid_span fid_pitch_span(const fid_envelope &e, double onset_s, double note_s)
{
    constexpr double AFTER_PEAK = 0.03, LONGEST = 0.6, SHORTEST = 0.3;
    int pk = fid_env_peak(e);
    fid_span s;
    s.from_s = (pk < 0 ? 0.0 : fid_env_time(e, pk)) - onset_s + AFTER_PEAK;
    s.to_s = std::fmin(note_s, s.from_s + LONGEST);
    if (s.to_s - s.from_s < SHORTEST) {
        s.to_s = note_s;
        s.from_s = std::fmax(0.0, note_s - SHORTEST);
    }
    return s;
}

double fid_cents(double a_hz, double b_hz)
{
    return 1200.0 * std::log2(a_hz / b_hz);
}

namespace {

/* Normalised autocorrelation of x[from, from + len) at lag tau (over the overlap). */
double autocorr(const std::vector<double> &x, size_t from, size_t len, size_t tau)
{
    if (tau >= len)
        return 0.0;
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (size_t j = from; j + tau < from + len; j++) {
        xy += x[j] * x[j + tau];
        xx += x[j] * x[j];
        yy += x[j + tau] * x[j + tau];
    }
    return xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
}

/* The vertex of the parabola through (-1, a), (0, b), (1, c), as an offset from the middle. */
double vertex(double a, double b, double c)
{
    double d = a - 2.0 * b + c;
    if (d == 0.0)
        return 0.0;
    double o = 0.5 * (a - c) / d;
    return o < -1.0 ? -1.0 : (o > 1.0 ? 1.0 : o);
}

} // namespace

fid_pitch fid_estimate_pitch(const std::vector<double> &x, double rate, size_t from, size_t len, double lo_hz,
                             double hi_hz)
{
    fid_pitch r;
    if (from >= x.size())
        return r;
    if (len > x.size() - from)
        len = x.size() - from;
    size_t tau_min = (size_t)std::floor(rate / hi_hz);
    size_t tau_max = (size_t)std::ceil(rate / lo_hz);
    if (tau_min < 2)
        tau_min = 2;
    if (tau_max > len / 2)
        tau_max = len / 2;
    if (tau_max <= tau_min + 2)
        return r;
    size_t w = len - tau_max;
    if (w > 2048)
        w = 2048;

    /* Cumulative mean normalised difference: the first dip below 0.15 is the period, which
       keeps a strong second harmonic from halving it. */
    std::vector<double> d(tau_max + 2, 1.0);
    double running = 0.0;
    for (size_t tau = 1; tau <= tau_max + 1 && tau + w <= len; tau++) {
        double s = 0.0;
        for (size_t j = from; j < from + w; j++) {
            double dd = x[j] - x[j + tau];
            s += dd * dd;
        }
        running += s;
        d[tau] = running > 0.0 ? s * (double)tau / running : 1.0;
    }
    size_t best = 0;
    for (size_t tau = tau_min; tau <= tau_max; tau++)
        if (d[tau] < 0.15) {
            while (tau + 1 <= tau_max && d[tau + 1] < d[tau])
                tau++;
            best = tau;
            break;
        }
    if (best == 0) {
        best = tau_min;
        for (size_t tau = tau_min; tau <= tau_max; tau++)
            if (d[tau] < d[best])
                best = tau;
    }
    double period = (double)best + vertex(d[best - 1], d[best], d[best + 1]);

    /* Refine on the autocorrelation peak near m periods, m growing threefold while m periods
       stay within half the window and REFINE_LAGS frames: the error of one period shrinks
       with m, and a vibrato or a slow beating still leaves the peak near 2048 frames. */
    double clarity = -1.0;
    double longest = std::fmin((double)len / 2.0, REFINE_LAGS);
    for (size_t m = 1; m == 1 || (double)m * period <= longest; m *= 3) {
        if ((double)m * period > (double)len / 2.0)
            break;
        double centre = (double)m * period;
        size_t lo = (size_t)std::floor(centre) - 2, hi = (size_t)std::ceil(centre) + 2;
        if (lo < 2)
            lo = 2;
        size_t at = lo;
        double top = -2.0;
        for (size_t tau = lo; tau <= hi; tau++) {
            double c = autocorr(x, from, len, tau);
            if (c > top) {
                top = c;
                at = tau;
            }
        }
        double lag = (double)at + vertex(autocorr(x, from, len, at - 1), top, autocorr(x, from, len, at + 1));
        period = lag / (double)m;
        if (clarity < 0.0)
            clarity = top; /* over one period, where vibrato and decay cost least */
    }
    r.hz = rate / period;
    r.clarity = clarity < 0.0 ? 0.0 : clarity;
    return r;
}

void fid_fft(std::vector<double> &re, std::vector<double> &im)
{
    size_t n = re.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        double a = -2.0 * PI / (double)len;
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < len / 2; k++) {
                double wr = std::cos(a * (double)k), wi = std::sin(a * (double)k);
                size_t u = i + k, v = i + k + len / 2;
                double tr = re[v] * wr - im[v] * wi, ti = re[v] * wi + im[v] * wr;
                re[v] = re[u] - tr;
                im[v] = im[u] - ti;
                re[u] += tr;
                im[u] += ti;
            }
    }
}

double fid_high_share_db(const std::vector<double> &x, double rate, size_t from, size_t len, double split_hz,
                         double floor_db)
{
    constexpr size_t N = 2048;
    if (from >= x.size())
        return floor_db;
    if (len > x.size() - from)
        len = x.size() - from;
    /* Whole frames only, so that no frame ends in a cut that would spread energy over every
       band; a stretch shorter than one frame gets a window of its own length. */
    size_t span = len < N ? len : N;
    std::vector<double> hann(span), acc(N / 2 + 1, 0.0), re(N), im(N);
    for (size_t i = 0; i < span; i++)
        hann[i] = 0.5 - 0.5 * std::cos(2.0 * PI * (double)i / (double)span);
    for (size_t at = 0; at + span <= len && span > 0; at += N / 2) {
        for (size_t i = 0; i < N; i++) {
            re[i] = i < span ? x[from + at + i] * hann[i] : 0.0;
            im[i] = 0.0;
        }
        fid_fft(re, im);
        for (size_t k = 0; k <= N / 2; k++)
            acc[k] += re[k] * re[k] + im[k] * im[k];
    }
    double total = 0.0, high = 0.0;
    for (size_t k = 0; k <= N / 2; k++) {
        total += acc[k];
        if ((double)k * rate / (double)N > split_hz)
            high += acc[k];
    }
    if (total <= 0.0 || high <= 0.0)
        return floor_db;
    return std::fmax(10.0 * std::log10(high / total), floor_db);
}
