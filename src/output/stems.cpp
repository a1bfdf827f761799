/*
 * Kvorane - stems: one file per track and one of the mix, written as the
 * render goes, after the master volume and before its clipping, as 32-bit
 * float WAV; finished at the end with the gain of -n, and as 24-bit FLAC
 * when the output is FLAC.
 */
#include "output/output_internal.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

/* One stem: the file being written (a hidden part beside the final name
   until the end) and its meter. */
struct stem_file {
    std::string name; /* as reported: "03-piano", "mix" */
    std::string path; /* the finished file */
    std::string part; /* the float WAV written as the render goes */
    SNDFILE *sf = nullptr;
    outmeter meter;
};

struct stems_state {
    std::vector<stem_file> files;
    int rate = 0;
    int channels = 0;
    bool flac = false;
    bool failed = false;
    std::vector<float> block;     /* one stem's frames as written */
    std::vector<double> measured; /* and as measured */
};
static stems_state stems;

/* Frames converted at a time. */
static constexpr int STEM_BLOCK_FRAMES = 1024;

static void stems_fail(const stem_file &f, const char *what)
{
    kvor_progress_clear();
    fprintf(stderr, "Error: can't write stem '%s': %s\n", f.path.c_str(), what);
    stems.failed = true;
}

bool ss_stems_active(void)
{
    return !stems.files.empty();
}

int ss_stems_open(const char *dir, int n, const char *const *names, int rate, int channels, bool flac)
{
    stems = stems_state();
    if (mkdir(dir, 0777) != 0 && errno != EEXIST) {
        fprintf(stderr, "Error: can't make the stems' directory '%s': %s\n", dir, strerror(errno));
        return -1;
    }
    stems.rate = rate;
    stems.channels = channels;
    stems.flac = flac;
    stems.block.resize((size_t)STEM_BLOCK_FRAMES * (size_t)channels);
    stems.measured.resize((size_t)STEM_BLOCK_FRAMES * (size_t)channels);
    stems.files.resize((size_t)n);
    for (int k = 0; k < n; k++) {
        stem_file &f = stems.files[(size_t)k];
        f.name = names[k];
        f.path = std::string(dir) + "/" + names[k] + (flac ? ".flac" : ".wav");
        f.part = std::string(dir) + "/." + names[k] + ".part.wav";
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        f.sf = sf_open(f.part.c_str(), SFM_WRITE, &info);
        if (f.sf == nullptr) {
            stems_fail(f, sf_strerror(nullptr));
            ss_stems_close(false);
            return -1;
        }
        if (settings.loudness_report)
            outmeter_open(&f.meter, channels, rate);
    }
    return 0;
}

void ss_stems_write(const sample_t *const *frames, int stride, int n, sample_t volume)
{
    if (stems.failed)
        return;
    int nch = stems.channels;
    for (size_t k = 0; k < stems.files.size(); k++) {
        stem_file &f = stems.files[k];
        for (int done = 0; done < n;) {
            int m = n - done < STEM_BLOCK_FRAMES ? n - done : STEM_BLOCK_FRAMES;
            for (int i = 0; i < m; i++) {
                const sample_t *frame = frames[k] + (ptrdiff_t)(done + i) * stride;
                for (int c = 0; c < nch; c++) {
                    /* a NaN is silence, as the 16-bit conversion makes it */
                    sample_t s = frame[c] * volume;
                    s = s != s ? 0.0 : s;
                    stems.measured[(size_t)i * nch + c] = s;
                    stems.block[(size_t)i * nch + c] = (float)s;
                }
            }
            if (sf_writef_float(f.sf, stems.block.data(), m) != m) {
                stems_fail(f, sf_strerror(f.sf));
                return;
            }
            if (f.meter.state != nullptr)
                outmeter_add(&f.meter, stems.measured.data(), m);
            done += m;
        }
    }
}

/* The part, times gain, into the finished file in its format. */
static bool stem_copy(stem_file &f, double gain)
{
    SF_INFO in_info{};
    SNDFILE *in = sf_open(f.part.c_str(), SFM_READ, &in_info);
    if (in == nullptr)
        return false;
    SF_INFO info{};
    info.samplerate = stems.rate;
    info.channels = stems.channels;
    info.format = stems.flac ? SF_FORMAT_FLAC | SF_FORMAT_PCM_24 : SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *to = sf_open(f.path.c_str(), SFM_WRITE, &info);
    if (to == nullptr) {
        sf_close(in);
        return false;
    }
    /* 24 bits hold full scale at most */
    sf_command(to, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    bool ok = true;
    for (;;) {
        sf_count_t got = sf_readf_float(in, stems.block.data(), STEM_BLOCK_FRAMES);
        if (got <= 0)
            break;
        for (size_t v = 0; v < (size_t)got * (size_t)stems.channels; v++)
            stems.block[v] = (float)(stems.block[v] * gain);
        if (sf_writef_float(to, stems.block.data(), got) != got) {
            ok = false;
            break;
        }
    }
    sf_close(in);
    return sf_close(to) == 0 && ok;
}

int ss_stems_close(bool keep)
{
    if (!keep)
        stems.failed = true;
    double gain = settings.ss_loudness != nullptr ? outnorm_gain() : 1.0;
    int r = 0;
    for (stem_file &f : stems.files) {
        if (f.sf == nullptr)
            continue;
        if (sf_close(f.sf) != 0 && !stems.failed)
            stems_fail(f, "the file could not be finished");
        f.sf = nullptr;
        if (stems.failed) {
            unlink(f.part.c_str());
            continue;
        }
        bool done = !stems.flac && gain == 1.0 ? rename(f.part.c_str(), f.path.c_str()) == 0 : stem_copy(f, gain);
        if (!done)
            stems_fail(f, strerror(errno != 0 ? errno : EIO));
        unlink(f.part.c_str());
        if (f.meter.state != nullptr && !stems.failed) {
            std::string what = "stem " + f.name;
            outmeter_report(&f.meter, what.c_str(), 20.0 * log10(gain));
        }
    }
    for (stem_file &f : stems.files)
        outmeter_close(&f.meter);
    if (stems.failed && keep)
        r = -1;
    stems = stems_state();
    return r;
}
