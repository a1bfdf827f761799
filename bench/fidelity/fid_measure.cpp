/*
 * Measures of one rendered note: its short-time level, how long it takes to die away,
 * whether it starts over while held, its pitch and how much of its energy is bright.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "fidelity.h"

namespace {

// Turns a note's samples, or their power per sample, into single figures. The time measures work
// on a level envelope: fid_envelope_of builds it, and the peak, decay, release, re-attack and
// pitch-span functions read it, with times counted to frame centres from the start of the power
// vector. Pitch, brightness and onsets work on the samples themselves, through autocorrelation or
// fid_fft. No state is kept between calls, so order matters just where one result feeds another. A
// time that cannot be measured comes back as -1.
constexpr double PI = 3.14159265358979323846;
constexpr double REFINE_LAGS = 2048.0; /* the longest lag the pitch is refined on */

// The test for p > 0 keeps zero, negative and NaN power away from the logarithm, and fmax gives
// very faint sound the same floor as silence, so levels stay finite and comparable.
double power_db(double p)
{
    return p > 0.0 ? std::fmax(10.0 * std::log10(p), FID_SILENCE_DB) : FID_SILENCE_DB;
}

} // namespace

fid_envelope fid_envelope_of(const std::vector<double> &power, double rate)
{
    return fid_envelope_over(power, rate, 0.005, 0.020);
}

fid_envelope fid_envelope_over(const std::vector<double> &power, double rate, double hop_s, double win_s)
{
    fid_envelope e;
    e.rate = rate;
    // At 48000 Hz the 5 ms and 20 ms defaults of fid_envelope_of give hop 240 and win 960. The two
    // limits that follow keep the hop from reaching zero, which would divide by zero below, and
    // leave no gap between frames.
    e.hop = (int)std::lround(rate * hop_s);
    e.win = (int)std::lround(rate * win_s);
    if (e.hop < 1)
        e.hop = 1;
    if (e.win < e.hop)
        e.win = e.hop;
    size_t n = power.size();
    // An empty input yields an envelope with a rate and sizes but no levels; the readers treat
    // that as having no peak.
    if (n == 0)
        return e;
    // Running totals make the power of a frame one subtraction, sum[b] - sum[a], however far the
    // windows overlap.
    std::vector<double> sum(n + 1, 0.0);
    for (size_t i = 0; i < n; i++)
        sum[i + 1] = sum[i] + power[i];
    size_t win = (size_t)e.win, hop = (size_t)e.hop;
    // Only whole windows count: 4800 values with win 960 and hop 240 give 3840 / 240 + 1 = 17
    // frames. An input shorter than one window still gets a single frame, averaged over the values
    // it has, which is why the divisor is b - a and not win.
    size_t frames = n >= win ? (n - win) / hop + 1 : 1;
    e.db.resize(frames);
    for (size_t i = 0; i < frames; i++) {
        size_t a = i * hop, b = a + win < n ? a + win : n;
        e.db[i] = power_db((sum[b] - sum[a]) / (double)(b - a));
    }
    return e;
}

// A level stands for the middle of its window, so with hop 240 and win 960 at 48000 Hz frame 0
// lies at 0.010 s and frame 4 at 0.030 s.
double fid_env_time(const fid_envelope &e, int i)
{
    return ((double)i * e.hop + e.win / 2.0) / e.rate;
}

// Strict comparison keeps the earliest of equally loud frames; -1 means that the envelope is
// empty.
int fid_env_peak(const fid_envelope &e)
{
    int best = -1;
    for (size_t i = 0; i < e.db.size(); i++)
        if (best < 0 || e.db[i] > e.db[(size_t)best])
            best = (int)i;
    return best;
}

// The search starts after the loudest frame and stops at the first one that is fall_db or more
// below it, even if the level rises again later. The result counts from the start of the envelope,
// not from the peak. Levels never go below the silence floor, so a limit beneath that floor gives
// -1.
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

// Works on single power values rather than on the envelope, which gives the onset to one sample
// instead of one hop.
double fid_onset(const std::vector<double> &power, double rate, double within_db)
{
    double top = 0.0;
    for (double p : power)
        top = std::fmax(top, p);
    // Written as negated comparisons so that NaN is turned away along with zero and negative
    // values.
    if (!(top > 0.0) || !(rate > 0.0))
        return -1.0;
    // The limit is a power ratio: within_db = 20 accepts the first value of at least 1% of the
    // maximum.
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
    // Multiplying by the rate and rounding recovers the sample index that fid_onset divided.
    // Cutting there makes the decay time count from the onset, so leading silence does not
    // lengthen the note.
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
    // Truncation picks the frame that starts at or before that point. For a note-off at 1.0 s,
    // 48000 Hz, win 960 and hop 240, at is 47040 and i0 is 196, whose window ends exactly at the
    // note-off.
    size_t i0 = (size_t)(at / e.hop);
    if (i0 >= e.db.size())
        return -1.0;
    double limit = e.db[i0] - fall_db;
    for (size_t i = i0 + 1; i < e.db.size(); i++)
        if (e.db[i] <= limit) {
            // Frames just after i0 can have their centre before the note-off (frame 197 above lies
            // at 0.995 s), so a fall found there is reported as 0 rather than as a negative time.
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
    // The peak frame itself passes this test, so the loop ends there at the latest. The next loop
    // also crosses level stretches, since it accepts equal neighbours.
    while (i0 < n && e.db[i0] < peak - 12.0)
        i0++;
    while (i0 + 1 < n && e.db[i0 + 1] >= e.db[i0])
        i0++;
    // The look-back in frames for rise_s, at least one so that a rise always has an earlier frame
    // to be measured from.
    size_t back = (size_t)std::lround(rise_s * e.rate / e.hop);
    if (back < 1)
        back = 1;
    // Two states keep one climb from being reported frame after frame: a report disarms the
    // search, and the level must then drop by more than half of rise_db from its highest point.
    // With rise_db = 6, a crest at -10 dB re-arms below -13 dB.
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
        // The look-back stops at i0, the crest of the first attack; reaching further would measure
        // the rise from the silence before it and report the first attack as a second one.
        size_t from = i > i0 + back ? i - back : i0;
        double low = v;
        for (size_t k = from; k < i; k++)
            low = std::fmin(low, e.db[k]);
        // The rise is taken from the lowest level in the look-back, and the span_db condition
        // drops climbs that stay too far below the peak to count.
        if (v - low >= rise_db && v >= peak - span_db) {
            at.push_back(fid_env_time(e, (int)i));
            armed = false;
            top = v;
        }
    }
    return at;
}

// Times in the span count from the onset, while the envelope counts from its own start, hence the
// subtraction of onset_s.
fid_span fid_pitch_span(const fid_envelope &e, double onset_s, double note_s)
{
    constexpr double AFTER_PEAK = 0.03, LONGEST = 0.6, SHORTEST = 0.3;
    int pk = fid_env_peak(e);
    fid_span s;
    s.from_s = (pk < 0 ? 0.0 : fid_env_time(e, pk)) - onset_s + AFTER_PEAK;
    s.to_s = std::fmin(note_s, s.from_s + LONGEST);
    // When too little is left after the peak, the last 0.3 s of the note serve instead. For a 0.4
    // s note peaking 0.15 s after its onset, 0.18 to 0.4 is only 0.22 s, so the span becomes 0.1
    // to 0.4.
    if (s.to_s - s.from_s < SHORTEST) {
        s.to_s = note_s;
        s.from_s = std::fmax(0.0, note_s - SHORTEST);
    }
    return s;
}

// Positive when a_hz is the higher: 440 against 220 gives 1200, one octave. Both must be above
// zero.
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
    // The two stretches are normalised by their own energies, so a sound that merely shrinks by a
    // constant factor per period still scores 1. The result lies between -1 and 1, and silence on
    // either side gives 0.
    return xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
}

/* The vertex of the parabola through (-1, a), (0, b), (1, c), as an offset from the middle. */
double vertex(double a, double b, double c)
{
    // The same formula serves dips and peaks. For 1, 3, 2 it gives d = -3 and an offset of 0.17,
    // towards the larger neighbour. Three points on a line have no vertex, and the clamp keeps a
    // nearly flat curve from throwing the result far away.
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
    // High pitch means short lag, so hi_hz sets the lower bound: at 48000 Hz, 50 to 2000 Hz
    // becomes lags 960 down to 24.
    size_t tau_min = (size_t)std::floor(rate / hi_hz);
    size_t tau_max = (size_t)std::ceil(rate / lo_hz);
    if (tau_min < 2)
        tau_min = 2;
    // Holding the longest lag to half the stretch leaves at least the other half as comparison
    // window w.
    if (tau_max > len / 2)
        tau_max = len / 2;
    if (tau_max <= tau_min + 2)
        return r;
    // One window length for all lags keeps their difference sums comparable; the cap of 2048
    // bounds the work.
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
        // Divides the difference at this lag by the mean of the differences up to it. Short lags,
        // where any smooth wave resembles itself, thus stay near 1 instead of passing for a
        // period.
        d[tau] = running > 0.0 ? s * (double)tau / running : 1.0;
    }
    size_t best = 0;
    for (size_t tau = tau_min; tau <= tau_max; tau++)
        if (d[tau] < 0.15) {
            // The threshold is crossed on the slope of the dip, so the search walks on down to its
            // bottom before taking the lag.
            while (tau + 1 <= tau_max && d[tau + 1] < d[tau])
                tau++;
            best = tau;
            break;
        }
    // With no dip below 0.15 the deepest point in the range is used; the sound may be noisy, and
    // clarity tells the caller how far to rely on the result.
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
    // For a period near 100 and a long stretch, m runs 1, 3, 9 and stops before 27, whose 2700
    // lags exceed 2048. The first pass is exempt from that cap but not from the half-window limit
    // inside the loop.
    for (size_t m = 1; m == 1 || (double)m * period <= longest; m *= 3) {
        if ((double)m * period > (double)len / 2.0)
            break;
        double centre = (double)m * period;
        // Each pass searches only about two lags around its centre, which relies on the previous
        // pass having brought the period close enough; that is why m grows in steps.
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
        // An error of 0.1 in the lag becomes about 0.01 in the period at m = 9.
        period = lag / (double)m;
        if (clarity < 0.0)
            clarity = top; /* over one period, where vibrato and decay cost least */
    }
    r.hz = rate / period;
    r.clarity = clarity < 0.0 ? 0.0 : clarity;
    return r;
}

// In-place forward radix-2 transform without scaling. Both vectors must have the same length, a
// power of two.
void fid_fft(std::vector<double> &re, std::vector<double> &im)
{
    size_t n = re.size();
    for (size_t i = 1, j = 0; i < n; i++) {
        // Counts j upwards with its bits mirrored, carrying from the top bit down: for n = 8 it
        // runs 4, 2, 6, 1, 5, 3, 7. Swapping only when i < j exchanges each pair once; a second
        // swap would undo the first.
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    // Each stage joins neighbouring transforms of half the length, which needs the mirrored order
    // set up above.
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
    // Frames overlap by half. When the stretch is shorter than N, span equals len, so exactly one
    // frame fits and the rest of it is filled with zeros.
    for (size_t at = 0; at + span <= len && span > 0; at += N / 2) {
        for (size_t i = 0; i < N; i++) {
            re[i] = i < span ? x[from + at + i] * hann[i] : 0.0;
            im[i] = 0.0;
        }
        fid_fft(re, im);
        // The input is real, so the bins above N / 2 mirror those below and add nothing new.
        for (size_t k = 0; k <= N / 2; k++)
            acc[k] += re[k] * re[k] + im[k] * im[k];
    }
    double total = 0.0, high = 0.0;
    for (size_t k = 0; k <= N / 2; k++) {
        total += acc[k];
        // A bin exactly on the split counts as low: at 48000 Hz and 3000 Hz that is bin 128, and
        // the high part begins at 129.
        if ((double)k * rate / (double)N > split_hz)
            high += acc[k];
    }
    if (total <= 0.0 || high <= 0.0)
        return floor_db;
    return std::fmax(10.0 * std::log10(high / total), floor_db);
}

/* ---- the reverb and chorus ---- */

fid_audio fid_difference(const fid_audio &with, const fid_audio &without)
{
    fid_audio d;
    d.rate = with.rate;
    size_t nch = std::max(with.ch.size(), without.ch.size());
    d.ch.resize(nch);
    for (size_t c = 0; c < nch; c++) {
        const std::vector<double> *a = c < with.ch.size() ? &with.ch[c] : nullptr;
        const std::vector<double> *b = c < without.ch.size() ? &without.ch[c] : nullptr;
        size_t n = std::max(a ? a->size() : 0, b ? b->size() : 0);
        d.ch[c].assign(n, 0.0);
        for (size_t i = 0; i < n; i++)
            d.ch[c][i] = (a && i < a->size() ? (*a)[i] : 0.0) - (b && i < b->size() ? (*b)[i] : 0.0);
    }
    return d;
}

// A sum over the channels, not a mean, so compare only audio with the same channel layout and
// range. Parts of the range beyond a channel's end add nothing.
double fid_energy(const fid_audio &audio, size_t from, size_t len)
{
    double e = 0.0;
    for (const std::vector<double> &ch : audio.ch)
        for (size_t i = from; i < from + len && i < ch.size(); i++)
            e += ch[i] * ch[i];
    return e;
}

double fid_wet_level_db(const fid_audio &wet, const fid_audio &dry, size_t from, size_t len)
{
    double w = fid_energy(wet, from, len), d = fid_energy(dry, from, len);
    // Wet silence is tested first, so two silent inputs yield the silence level; sound over a
    // silent dry part yields its negative, keeping the ratio finite.
    if (!(w > 0.0))
        return FID_SILENCE_DB;
    if (!(d > 0.0))
        return -FID_SILENCE_DB;
    return 10.0 * std::log10(w / d);
}

double fid_t30(const fid_audio &audio, size_t from)
{
    size_t n = 0;
    for (const std::vector<double> &ch : audio.ch)
        n = std::max(n, ch.size());
    if (from >= n || audio.rate <= 0)
        return -1.0;
    // Filled from the end backwards, left[i] holds the energy still to come from that sample on.
    // It falls steadily even where the sound itself beats, and its extra last entry stays zero.
    std::vector<double> left(n - from + 1, 0.0);
    for (size_t i = n; i-- > from;) {
        double e = 0.0;
        for (const std::vector<double> &ch : audio.ch)
            if (i < ch.size())
                e += ch[i] * ch[i];
        left[i - from] = left[i - from + 1] + e;
    }
    double total = left[0];
    if (!(total > 0.0))
        return -1.0;
    /* A render cut off before the sound has died away has no decay to measure (its backward
       integral falls at the cut whatever the sound does): its last 50 ms must lie 45 dB
       below its loudest. */
    size_t win = std::max<size_t>(1, (size_t)(0.05 * audio.rate));
    if (left.size() <= 2 * win)
        return -1.0;
    double loudest = 0.0;
    // Differences of the backward integral give the energy of consecutive 50 ms blocks without
    // another pass over the samples.
    for (size_t i = 0; i + win < left.size(); i += win)
        loudest = std::max(loudest, left[i] - left[i + win]);
    double last = left[left.size() - 1 - win];
    if (!(last < loudest * std::pow(10.0, -4.5)))
        return -1.0;
    double t5 = -1.0, t35 = -1.0;
    for (size_t i = 0; i < left.size(); i++) {
        // Stands in for the logarithm of zero, so the final entry passes both thresholds.
        double db = left[i] > 0.0 ? 10.0 * std::log10(left[i] / total) : -1e9;
        if (t5 < 0.0 && db <= -5.0)
            t5 = (double)i / audio.rate;
        if (db <= -35.0) {
            t35 = (double)i / audio.rate;
            break;
        }
    }
    // The fall from -5 to -35 dB is 30 dB, doubled to express the time for 60 dB: 0.1 s and 0.6 s
    // give 1.0 s.
    return t35 < 0.0 ? -1.0 : 2.0 * (t35 - t5);
}

/* ---- a whole piece ---- */

std::vector<double> fid_second_levels(const fid_audio &audio)
{
    std::vector<double> p = fid_mean_power(audio), v;
    size_t sec = (size_t)audio.rate;
    if (sec == 0)
        return v;
    // Whole seconds only: 2.5 s of audio give two values. The index of a value is its second,
    // which fid_fit_levels reports as worst_second.
    for (size_t s = 0; (s + 1) * sec <= p.size(); s++) {
        double sum = 0.0;
        for (size_t i = s * sec; i < (s + 1) * sec; i++)
            sum += p[i];
        double mean = sum / (double)sec;
        v.push_back(mean > 0.0 ? std::max(FID_SILENCE_DB, 10.0 * std::log10(mean)) : FID_SILENCE_DB);
    }
    return v;
}

fid_level_fit fid_fit_levels(const std::vector<double> &a, const std::vector<double> &b, double floor_db)
{
    fid_level_fit f;
    size_t n = std::min(a.size(), b.size());
    double sum = 0.0;
    for (size_t i = 0; i < n; i++)
        if (a[i] > floor_db && b[i] > floor_db) {
            sum += a[i] - b[i];
            f.seconds++;
        }
    if (f.seconds == 0)
        return f;
    // The mean difference is a constant gain between the two, taken out before the worst second is
    // sought. Differences of 2, 2 and 5 dB give an offset of 3 and a worst deviation of 2, in the
    // third second.
    f.offset_db = sum / f.seconds;
    for (size_t i = 0; i < n; i++)
        if (a[i] > floor_db && b[i] > floor_db) {
            double d = std::fabs(a[i] - b[i] - f.offset_db);
            if (d > f.worst_db || f.worst_second < 0) {
                f.worst_db = d;
                f.worst_second = (int)i;
            }
        }
    return f;
}

/* The least flux of an onset: a steady tone's spectra wobble by a few units from frame to
   frame (their window does not hold whole periods), a note's attack moves them by hundreds. */
static constexpr double FID_ONSET_MIN_FLUX = 50.0;

std::vector<double> fid_onset_times(const fid_audio &audio)
{
    const size_t N = 512, HOP = 64, LAG = 4;
    std::vector<double> x = fid_mono(audio), onsets;
    if (x.size() < N || audio.rate <= 0)
        return onsets;
    size_t frames = (x.size() - N) / HOP + 1;
    std::vector<double> win(N);
    for (size_t i = 0; i < N; i++)
        win[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * (double)i / (double)N);

    /* log magnitudes of every frame's spectrum, the last LAG kept */
    std::vector<std::vector<double>> mags(LAG + 1, std::vector<double>(N / 2));
    std::vector<double> flux(frames, 0.0), re(N), im(N);
    for (size_t f = 0; f < frames; f++) {
        for (size_t i = 0; i < N; i++) {
            re[i] = x[f * HOP + i] * win[i];
            im[i] = 0.0;
        }
        fid_fft(re, im);
        std::vector<double> &m = mags[f % (LAG + 1)];
        for (size_t k = 0; k < N / 2; k++)
            m[k] = std::log1p(1000.0 * std::sqrt(re[k] * re[k] + im[k] * im[k]));
        if (f >= LAG) {
            const std::vector<double> &before = mags[(f - LAG) % (LAG + 1)];
            double rise = 0.0;
            for (size_t k = 1; k < N / 2; k++)
                rise += std::max(0.0, m[k] - before[k]);
            flux[f] = rise;
        }
    }

    double top = *std::max_element(flux.begin(), flux.end());
    if (!(top > 0.0))
        return onsets;
    double rate = audio.rate;
    long reach = (long)std::lround(0.1 * rate / HOP); /* the 200 ms neighbourhood */
    long peak_reach = (long)std::lround(0.015 * rate / HOP);
    double last = -1.0;
    std::vector<double> around;
    for (long f = 0; f < (long)frames; f++) {
        bool peak = flux[f] > 0.0;
        for (long j = std::max(0L, f - peak_reach); peak && j <= std::min((long)frames - 1, f + peak_reach); j++)
            if (flux[j] > flux[f] || (flux[j] == flux[f] && j < f))
                peak = false;
        if (!peak)
            continue;
        around.assign(flux.begin() + std::max(0L, f - reach), flux.begin() + std::min((long)frames, f + reach + 1));
        // Partial sorting is enough to put the median in the middle. An onset must exceed it by a
        // tenth of the strongest flux, which adapts to busy passages, and also pass the absolute
        // minimum, which holds when the whole recording is steady.
        std::nth_element(around.begin(), around.begin() + (long)around.size() / 2, around.end());
        if (flux[f] < around[around.size() / 2] + 0.1 * top || flux[f] < FID_ONSET_MIN_FLUX)
            continue;
        /* the frame's centre, where the new sound stands in the later of the two spectra
           compared */
        double t = ((double)f * HOP + N / 2.0) / rate;
        // Peaks less than 30 ms after the last accepted onset are taken as part of the same
        // attack.
        if (last >= 0.0 && t - last < 0.03)
            continue;
        onsets.push_back(t);
        last = t;
    }
    return onsets;
}

// Both lists must be in ascending order: from only moves forward, and the inner search stops at
// the first entry beyond the tolerance. The taken flags let each onset of b pair once at most.
fid_onset_match fid_match_onsets(const std::vector<double> &a, const std::vector<double> &b, double tol_s)
{
    fid_onset_match m;
    std::vector<bool> taken(b.size(), false);
    double sum = 0.0;
    size_t from = 0;
    for (size_t i = 0; i < a.size(); i++) {
        double t = a[i];
        while (from < b.size() && b[from] < t - tol_s)
            from++;
        long best = -1;
        for (size_t j = from; j < b.size() && b[j] <= t + tol_s; j++)
            if (!taken[j] && (best < 0 || std::fabs(b[j] - t) < std::fabs(b[(size_t)best] - t)))
                best = (long)j;
        /* the next onset of a, nearer to that one, takes it */
        if (best >= 0 && i + 1 < a.size() && std::fabs(a[i + 1] - b[(size_t)best]) < std::fabs(t - b[(size_t)best]))
            best = -1;
        if (best < 0) {
            m.only_a++;
            continue;
        }
        taken[(size_t)best] = true;
        double d = std::fabs(b[(size_t)best] - t) * 1000.0;
        sum += d;
        // Testing pairs == 0 records a place for the first pair even when its error is exactly
        // zero.
        if (d > m.worst_ms || m.pairs == 0) {
            m.worst_ms = d;
            m.worst_at_s = t;
        }
        m.pairs++;
    }
    for (bool t : taken)
        m.only_b += !t;
    m.mean_ms = m.pairs > 0 ? sum / m.pairs : 0.0;
    return m;
}
