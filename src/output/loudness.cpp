/*
 * Kvorane - loudness normalization (-n): the render is held, after the
 * master volume, in a temporary file while its peak or its loudness (EBU
 * R128, with the true peak) is measured; then it is written with the gain.
 */
#include "output/output_internal.h"

#include <ebur128.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>


/* The highest true peak a loudness target may reach, dBTP. */
static constexpr double TRUE_PEAK_LIMIT_DB = -1.0;

/* Frames moved at once between the render, the meter and the file. */
static constexpr int NORM_BLOCK_FRAMES = 4096;

static int norm_fd = -1;                    /* the held frames, doubles */
static int64_t norm_held = 0;               /* bytes of them in the file */
static ebur128_state *norm_meter = nullptr; /* null for the peak target */
static std::string norm_dir;                /* where the held frames lie */
static int norm_channels = 0;
static int norm_fill = 0; /* frames waiting in norm_block */
static int norm_failed = 0;
static sample_t norm_peak = 0.0; /* the loudest held value */
static sample_t norm_block[NORM_BLOCK_FRAMES * KVOR_MAX_CHANNELS];

static double norm_gain_applied = 1.0; /* the gain of the last pass */

/* The named loudness targets, LUFS. */
static const struct {
    const char *name;
    double lufs;
} named_targets[] = {
    {"streaming", -14.0}, /* the music services */
    {"broadcast", -23.0}, /* EBU R128 */
    {"podcast", -16.0},
};

static constexpr char ALBUM[] = "album:";

/* The loudness that a target other than "peak" names (after "album:"):
   a named one or a negative number. */
static bool target_lufs(const char *value, double *lufs)
{
    if (strncmp(value, ALBUM, sizeof ALBUM - 1) == 0)
        value += sizeof ALBUM - 1;
    for (const auto &t : named_targets)
        if (strcmp(value, t.name) == 0) {
            *lufs = t.lufs;
            return true;
        }
    char *end = nullptr;
    double v = strtod(value, &end);
    *lufs = v;
    return end != value && *end == '\0' && std::isfinite(v) && v < 0.0;
}

bool ss_output_loudness_valid(const char *value)
{
    if (value == nullptr)
        return false;
    if (strcmp(value, "peak") == 0)
        return true;
    double lufs;
    return target_lufs(value, &lufs);
}

bool outnorm_album(void)
{
    return settings.ss_loudness != nullptr && strncmp(settings.ss_loudness, ALBUM, sizeof ALBUM - 1) == 0;
}

double outnorm_gain(void)
{
    return norm_gain_applied;
}

bool outnorm_wanted(void)
{
    return settings.ss_loudness != nullptr;
}

/* The directory for temporary files: $TMPDIR, $TEMP, $TMP or /tmp, an
   empty value counting as unset. */
static std::string temp_dir(void)
{
    for (const char *name : {"TMPDIR", "TEMP", "TMP"}) {
        const char *v = getenv(name);
        if (v != nullptr && v[0] != '\0')
            return v;
    }
    return "/tmp";
}

int outnorm_open(int n_channels, int freq)
{
    outnorm_close();
    norm_gain_applied = 1.0;
    norm_channels = n_channels;
    norm_fill = 0;
    norm_failed = 0;
    norm_peak = 0.0;

    /* The file has no name once open: it goes when kvor ends, however. */
    norm_dir = temp_dir();
    std::string path = norm_dir + "/kvor-norm-XXXXXX";
    norm_fd = mkostemp(&path[0], O_CLOEXEC);
    if (norm_fd < 0) {
        outdev_note_failure("can't hold the render for -n in '%s': %s", norm_dir.c_str(), strerror(errno));
        return -1;
    }
    unlink(path.c_str());
    norm_held = 0;

    if (strcmp(settings.ss_loudness, "peak") != 0) {
        norm_meter = ebur128_init((unsigned int)n_channels, (unsigned long)freq, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
        if (norm_meter == nullptr)
            kvor_nomem("loudness meter");
        /* Stereo is left and right; any other count has every channel
           counted alike, none left out as a surround layout would. */
        if (n_channels != 2)
            for (int c = 0; c < n_channels; c++)
                ebur128_set_channel(norm_meter, (unsigned int)c, EBUR128_CENTER);
    }
    return 0;
}

/* The waiting frames go to the file (and the meter). A failed write is
   reported once; the frames that reached the file are still held. */
static void norm_flush(void)
{
    if (norm_fill == 0 || norm_failed)
        return;
    size_t bytes = (size_t)norm_fill * norm_channels * sizeof(sample_t);
    const char *p = (const char *)norm_block;
    while (bytes > 0) {
        ssize_t r = write(norm_fd, p, bytes);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            fprintf(stderr, "Error: can't hold the render for -n in '%s': %s\n", norm_dir.c_str(),
                    strerror(r < 0 ? errno : EIO));
            norm_failed = 1;
            ss_output_write_error = 1;
            break;
        }
        norm_held += r;
        p += r;
        bytes -= (size_t)r;
    }
    if (norm_meter != nullptr)
        ebur128_add_frames_double(norm_meter, norm_block, (size_t)norm_fill);
    norm_fill = 0;
}

int outnorm_hold(const sample_t *frames, int stride, int n, int nch, sample_t volume, sample_t &peak)
{
    for (int f = 0; f < n; f++) {
        if (norm_failed)
            return f;
        const sample_t *in = frames + (ptrdiff_t)f * stride;
        sample_t *out = norm_block + (size_t)norm_fill * norm_channels;
        for (int c = 0; c < nch; c++) {
            sample_t a = fabs(in[c]);
            peak = a > peak ? a : peak;
            /* a NaN stays silence, as the 16-bit conversion makes it */
            sample_t s = in[c] * volume;
            s = s != s ? 0.0 : s;
            out[c] = s;
            a = fabs(s);
            norm_peak = a > norm_peak ? a : norm_peak;
        }
        for (int c = nch; c < norm_channels; c++)
            out[c] = 0.0;
        if (++norm_fill == NORM_BLOCK_FRAMES)
            norm_flush();
        if (ss_output_interrupted)
            return f + 1;
    }
    return n;
}

static double to_db(double gain)
{
    return 20.0 * log10(gain);
}

void outnorm_finish(outnorm_emit emit)
{
    norm_flush();

    /* The gain is a factor, or for the peak a divisor, so that the
       loudest value becomes full scale exactly. */
    double gain = 1.0;
    bool divide = false;

    if (norm_meter == nullptr) {
        if (norm_peak > 0.0 && std::isfinite(norm_peak)) {
            gain = 1.0 / norm_peak;
            divide = true;
            if (settings.verbose > 0)
                fprintf(stderr, "normalized: gain %f (%+.2f dB) on the master volume, the loudest sample at full scale\n",
                        gain, to_db(gain));
        }
        else if (settings.verbose > 0)
            fprintf(stderr, "normalized: the song is silent, no gain applied\n");
    }
    else {
        double target = 0.0;
        target_lufs(settings.ss_loudness, &target);
        double loudness = -HUGE_VAL, true_peak = 0.0;
        ebur128_loudness_global(norm_meter, &loudness);
        for (int c = 0; c < norm_channels; c++) {
            double tp = 0.0;
            if (ebur128_true_peak(norm_meter, (unsigned int)c, &tp) == EBUR128_SUCCESS && tp > true_peak)
                true_peak = tp;
        }
        if (std::isfinite(loudness) && true_peak > 0.0) {
            gain = pow(10.0, (target - loudness) / 20.0);
            double limit = pow(10.0, TRUE_PEAK_LIMIT_DB / 20.0);
            bool held = true_peak * gain > limit;
            if (held)
                gain = limit / true_peak;
            if (settings.verbose > 0) {
                fprintf(stderr, "normalized: gain %f (%+.2f dB) on the master volume, %.1f LUFS, true peak %.1f dBTP", gain,
                        to_db(gain), loudness + to_db(gain), to_db(true_peak * gain));
                if (held)
                    fprintf(stderr, " (the target %.1f LUFS lowered to hold the true peak)", target);
                fprintf(stderr, "\n");
            }
        }
        else if (settings.verbose > 0)
            fprintf(stderr, "normalized: no loudness to measure (silent, or shorter than 0.4 s), no gain applied\n");
    }

    norm_gain_applied = divide ? 1.0 / norm_peak : gain;

    /* whole frames only: a write cut short by a full disk ends inside one */
    size_t frame_bytes = (size_t)norm_channels * sizeof(sample_t);
    int64_t left = norm_held / (int64_t)frame_bytes;
    int64_t at = 0;
    while (left > 0) {
        int frames = left < NORM_BLOCK_FRAMES ? (int)left : NORM_BLOCK_FRAMES;
        ssize_t got = pread(norm_fd, norm_block, (size_t)frames * frame_bytes, (off_t)at);
        if (got <= 0)
            break;
        frames = (int)((size_t)got / frame_bytes);
        at += (int64_t)frames * (int64_t)frame_bytes;
        left -= frames;
        for (size_t v = 0; v < (size_t)frames * norm_channels; v++)
            norm_block[v] = divide ? norm_block[v] / norm_peak : norm_block[v] * gain;
        if (frames == 0 || emit(norm_block, norm_channels, frames) < frames)
            break;
    }
}

void outnorm_close(void)
{
    if (norm_fd >= 0)
        close(norm_fd);
    norm_fd = -1;
    norm_held = 0;
    if (norm_meter != nullptr)
        ebur128_destroy(&norm_meter);
    norm_meter = nullptr;
    norm_fill = 0;
    norm_failed = 0;
    norm_peak = 0.0;
}
