/*
 * The chorus's sweep as it is heard: a train of clicks sent to the chorus
 * alone, each click's answer read for the taps it comes back through
 * (where each lands, on which sides and with which signs), and each
 * voice's delay over time fitted by a sine: its period, where it stands
 * when the song starts, and the delays it sweeps between.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/base.h"
#include "engine/engine.h"

namespace {

const int RATE = 44100;
const int CLICK_EVERY = 441; /* frames: longer than the longest tap */
const int ANSWER = 400;      /* frames of each click's answer read */

/* One tap heard in a click's answer: when it was read (seconds into the
   song), its delay (frames) and its levels on the two sides. */
struct heard_tap {
    double t, delay, left, right;
};

/* The chorus's answer to a click every CLICK_EVERY frames for `seconds`,
   sent to it alone: the returns' left and right sides. */
void chorus_clicks(double seconds, std::vector<double> *left, std::vector<double> *right)
{
    ss_fx_reset();
    ss_fx_start(RATE);
    int n = (int)(seconds * RATE);
    int stride = ss_fx_send_at + 2;
    std::vector<sample_t> frames((size_t)n * (size_t)stride, 0.0);
    for (int f = 0; f < n; f += CLICK_EVERY)
        frames[(size_t)f * (size_t)stride + (size_t)ss_fx_send_at + 1] = 1.0;
    for (int at = 0; at < n; at += 512) {
        int m = n - at < 512 ? n - at : 512;
        ss_fx_process(frames.data() + (size_t)at * (size_t)stride, stride, 2, m, 1.0);
    }
    left->resize((size_t)n);
    right->resize((size_t)n);
    for (int f = 0; f < n; f++) {
        (*left)[(size_t)f] = frames[(size_t)f * (size_t)stride];
        (*right)[(size_t)f] = frames[(size_t)f * (size_t)stride + 1];
    }
    ss_fx_reset();
}

/* The taps in each click's answer: the peaks of its energy on both sides,
   placed between frames by the parabola through the three nearest. */
std::vector<heard_tap> heard_taps(const std::vector<double> &left, const std::vector<double> &right)
{
    std::vector<heard_tap> taps;
    for (size_t click = 0; click + ANSWER < left.size(); click += CLICK_EVERY) {
        std::vector<double> e(ANSWER);
        double top = 0.0;
        for (int j = 0; j < ANSWER; j++) {
            e[(size_t)j] = left[click + (size_t)j] * left[click + (size_t)j] + right[click + (size_t)j] * right[click + (size_t)j];
            top = e[(size_t)j] > top ? e[(size_t)j] : top;
        }
        for (int j = 1; j + 1 < ANSWER; j++) {
            double a = e[(size_t)j - 1], b = e[(size_t)j], c = e[(size_t)j + 1];
            if (b < 0.004 * top || b < a || b <= c)
                continue;
            double den = a - 2.0 * b + c;
            double d = j + (den != 0.0 ? 0.5 * (a - c) / den : 0.0);
            taps.push_back({((double)click + d) / RATE, d, left[click + (size_t)j], right[click + (size_t)j]});
        }
    }
    return taps;
}

/* The sine delay = centre + swing sin(2 pi (hz t + turn)) through the
   points, by least squares at each rate of a fine grid about 0.3 Hz and
   the rate that fits best. */
struct sweep_fit {
    double hz = 0.0, centre = 0.0, swing = 0.0, turn = 0.0, rms = 1e9;
};

sweep_fit fit_sweep(const std::vector<heard_tap> &pts)
{
    sweep_fit best;
    for (int k = -200; k <= 200; k++) {
        double hz = 0.3 + 0.0005 * k;
        double A[3][4] = {};
        for (const heard_tap &p : pts) {
            double x[3] = {sin(2.0 * M_PI * hz * p.t), cos(2.0 * M_PI * hz * p.t), 1.0};
            for (int i = 0; i < 3; i++) {
                A[i][3] += x[i] * p.delay;
                for (int j = 0; j < 3; j++)
                    A[i][j] += x[i] * x[j];
            }
        }
        for (int i = 0; i < 3; i++) { /* Gauss-Jordan; the normal matrix is positive definite */
            for (int r = 0; r < 3; r++) {
                if (r == i)
                    continue;
                double f = A[r][i] / A[i][i];
                for (int j = 0; j < 4; j++)
                    A[r][j] -= f * A[i][j];
            }
        }
        double s = A[0][3] / A[0][0], c = A[1][3] / A[1][1], m = A[2][3] / A[2][2];
        double res = 0.0;
        for (const heard_tap &p : pts) {
            double y = m + s * sin(2.0 * M_PI * hz * p.t) + c * cos(2.0 * M_PI * hz * p.t);
            res += (p.delay - y) * (p.delay - y);
        }
        double rms = sqrt(res / (double)pts.size());
        if (rms < best.rms) {
            best.hz = hz;
            best.centre = m;
            best.swing = hypot(s, c);
            double turn = atan2(c, s) / (2.0 * M_PI);
            best.turn = turn < 0.0 ? turn + 1.0 : turn;
            best.rms = rms;
        }
    }
    return best;
}

/* How far apart two phases are, in turns (0 to a half). */
double turns_apart(double a, double b)
{
    double d = fabs(a - b);
    d -= floor(d);
    return d > 0.5 ? 1.0 - d : d;
}

} // namespace

/* Each voice is told by its sides: the first comes out on the left with
   the right in opposition, the second the other way round, the third on
   both alike. Their sines run at 0.3 Hz, a third of a turn apart, the
   first half a turn on when the song starts (its delay falling from the
   centre), and sweep from a frame to 353 frames (8 ms) as FluidSynth's
   do: its shortest taps fall 0.83, 1.94 and 3.06 s into the song. */
TEST(Chorus, EachVoiceSweepsAtTheFittedPhaseAndPeriod)
{
    std::vector<double> left, right;
    chorus_clicks(7.0, &left, &right);
    std::vector<heard_tap> taps = heard_taps(left, right);

    struct voice_case {
        const char *name;
        bool (*is_it)(const heard_tap &);
        double turn; /* of its sine when the song starts */
        double shortest_at_s;
    };
    const voice_case cases[] = {
        {"the first voice: left, the right in opposition",
         [](const heard_tap &p) { return p.left > 0.0 && p.right < -0.5 * p.left && p.right > -1.2 * p.left; }, 0.5,
         0.8333},
        {"the second voice: right, the left in opposition",
         [](const heard_tap &p) { return p.right > 0.0 && p.left < -0.5 * p.right && p.left > -1.2 * p.right; },
         5.0 / 6.0, 3.0556},
        {"the third voice: both sides alike",
         [](const heard_tap &p) { return p.left > 0.0 && p.right > 0.8 * p.left && p.right < 1.25 * p.left; },
         1.0 / 6.0, 1.9444},
    };
    for (const voice_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<heard_tap> mine;
        for (const heard_tap &p : taps)
            if (c.is_it(p))
                mine.push_back(p);
        /* about one tap a click, but where two voices' taps cross */
        ASSERT_GT(mine.size(), 500u);
        sweep_fit f = fit_sweep(mine);
        /* where the first two voices' taps cross they come back as one, on
           both sides alike like the third: those few are left out and the
           sine fitted again */
        std::vector<heard_tap> kept;
        for (const heard_tap &p : mine)
            if (fabs(p.delay - (f.centre + f.swing * sin(2.0 * M_PI * (f.hz * p.t + f.turn)))) < 5.0)
                kept.push_back(p);
        EXPECT_GT(kept.size(), mine.size() * 9 / 10);
        f = fit_sweep(kept);
        EXPECT_LT(f.rms, 1.0);
        EXPECT_NEAR(1.0 / f.hz, 1.0 / 0.3, 0.01);
        EXPECT_LT(turns_apart(f.turn, c.turn), 0.005) << "turn " << f.turn;
        double shortest = (0.75 - f.turn) / f.hz; /* where the sine is at -1 */
        shortest -= floor(shortest * f.hz) / f.hz;
        EXPECT_NEAR(shortest, c.shortest_at_s, 0.02);
        EXPECT_NEAR(f.centre - f.swing, 1.0, 1.0);
        EXPECT_NEAR(f.centre + f.swing, 353.0, 1.0);
    }
}
