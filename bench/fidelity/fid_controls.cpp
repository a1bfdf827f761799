/*
 * Measures of a controller as it is heard: the gap between two level curves once their
 * offset is taken away, the level of one channel, a pitch track and the depth of a vibrato.
 */
#include <algorithm>
#include <cmath>

#include "fidelity.h"

// Two passes: the first averages a - b over the reference span, the second finds the largest
// departure from that average over the measured span. If a lies 3 dB above b in the reference and
// 4 dB above later, the gap is 1 dB. Times come from a alone, so both envelopes need the same
// window spacing.
double fid_curve_gap(const fid_envelope &a, const fid_envelope &b, double ref_from, double ref_to, double from_s,
                     double to_s, double floor_db)
{
    size_t n = std::min(a.db.size(), b.db.size());
    double sum = 0.0;
    int count = 0;
    for (size_t i = 0; i < n; i++) {
        double t = fid_env_time(a, (int)i);
        if (t >= ref_from && t <= ref_to && a.db[i] > floor_db && b.db[i] > floor_db) {
            sum += a.db[i] - b.db[i];
            count++;
        }
    }
    // -1 means not measurable and cannot be mistaken for a gap, which is 0 or more. The same value
    // remains below if no window of the measured span is above the floor in both curves.
    if (count == 0)
        return -1.0;
    double offset = sum / count;
    double gap = -1.0;
    for (size_t i = 0; i < n; i++) {
        double t = fid_env_time(a, (int)i);
        if (t < from_s || t > to_s || a.db[i] <= floor_db || b.db[i] <= floor_db)
            continue;
        gap = std::max(gap, std::fabs(a.db[i] - b.db[i] - offset));
    }
    return gap;
}

// Mean power of one channel over a half-open range of frames, in dB against an amplitude of 1: a
// steady 0.1 gives -20 dB. An unknown channel or an empty range counts as silence.
double fid_channel_db(const fid_audio &audio, int ch, double from_s, double to_s)
{
    if (ch < 0 || (size_t)ch >= audio.ch.size() || audio.rate <= 0)
        return FID_SILENCE_DB;
    const std::vector<double> &x = audio.ch[(size_t)ch];
    size_t a = (size_t)std::max(0.0, std::floor(from_s * audio.rate));
    size_t b = std::min(x.size(), (size_t)std::max(0.0, std::floor(to_s * audio.rate)));
    if (b <= a)
        return FID_SILENCE_DB;
    double p = 0.0;
    for (size_t i = a; i < b; i++)
        p += x[i] * x[i];
    p /= (double)(b - a);
    return p > 0.0 ? std::fmax(10.0 * std::log10(p), FID_SILENCE_DB) : FID_SILENCE_DB;
}

std::vector<fid_pitch_point> fid_pitch_track(const std::vector<double> &x, double rate, double from_s, double to_s,
                                             double hop_s, double win_s, double lo_hz, double hi_hz)
{
    std::vector<fid_pitch_point> out;
    // A hop of 0 would keep the loop below from advancing. The negated tests also turn away NaN.
    if (!(hop_s > 0.0) || !(win_s > 0.0) || rate <= 0.0)
        return out;
    size_t len = (size_t)std::lround(win_s * rate);
    // The small slack keeps the last point when repeated adding of hop_s drifts just past to_s.
    for (double t = from_s; t <= to_s + 1e-9; t += hop_s) {
        fid_pitch_point p;
        p.t = t;
        // The window is centred on t: 0.04 s at 44100 Hz is 1764 samples, so t = 0.6 starts at
        // sample 25578. A window that leaves the signal, or whose pitch is unclear, still yields a
        // point without an estimate, so two tracks over the same times stay aligned by index.
        double start = t * rate - (double)len / 2.0;
        if (start >= 0.0 && (size_t)start + len <= x.size()) {
            fid_pitch e = fid_estimate_pitch(x, rate, (size_t)start, len, lo_hz, hi_hz);
            if (e.clarity > 0.5)
                p.hz = e.hz;
        }
        out.push_back(p);
    }
    return out;
}

// Half the distance in cents between the highest and lowest pitch, so a swing of 40 cents from end
// to end gives 20. Points without a pitch are skipped, and fewer than two usable ones give 0.
double fid_vibrato_depth(const std::vector<fid_pitch_point> &track)
{
    double lo = INFINITY, hi = -INFINITY;
    int n = 0;
    for (const fid_pitch_point &p : track) {
        if (!(p.hz > 0.0))
            continue;
        lo = std::min(lo, p.hz);
        hi = std::max(hi, p.hz);
        n++;
    }
    return n < 2 ? 0.0 : fid_cents(hi, lo) / 2.0;
}
