/*
 * Kvorane - the output stage between the renderer and the drivers: master
 * volume, clipping and its count, the peak, 16-bit conversion, the optimal
 * volume, the interrupt request, and the CUE sheet that marks the songs.
 */
#include "output/output_internal.h"

#include <fcntl.h>
#include <immintrin.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

int64_t ss_output_clipped = 0;
sample_t ss_max = 0.0;
sample_t ss_optimal_volume = 0.0;
volatile sig_atomic_t ss_output_interrupted = 0;
int ss_output_write_error = 0;

/* The stage between one open and the next; a reset assigns a fresh one. */
struct output_state {
    ss_outdev *dev = nullptr;                  /* the open driver */
    const char *ss_output_file_name = nullptr; /* -o as given at open */
    int ss_cue_file_track = -1;                /* next entry; -1: no sheet yet */
    int rate = 0;                              /* frames per second, given at open */
    int channels = 0;                          /* channels written per frame, given at open */
    int norm_active = 0;                       /* -n: the frames are held */
    bool report = false;                       /* the digest or the loudness is taken */
};
static output_state out;

/* Frames converted at a time before they go to the driver: the most the
   render loop hands at once. */
static constexpr int OUT_PIECE_FRAMES = 512;

/* The signals that end a render as an interrupt does: Ctrl-C, kill's
   default and a terminal that went away. */
static const int END_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

/* The interrupt only asks: the render loop closes the output between two
   frames. A second signal ends the program the ordinary way. */
static void close_on_signal(int sig_num)
{
    ss_output_interrupted = 1;
    signal(sig_num, SIG_DFL);
}

/* A reader of the messages or the stream that went away, or a file size
   limit, makes the write fail (and the driver say so) instead of ending
   the program with a file whose header was never finished. */
static void write_fails_instead(int)
{
}

static void catch_end_signals(void)
{
    for (int sig : END_SIGNALS)
        signal(sig, close_on_signal);
}

static void release_end_signals(void)
{
    for (int sig : END_SIGNALS)
        signal(sig, SIG_DFL);
}

/* An exit in the middle of a render (out of memory) still finishes the
   file being written. */
static void close_at_exit(void)
{
    if (out.dev != nullptr)
        ss_output_close();
}

int ss_output_claim_stdout(const char *drvname, const char *filename)
{
    if (filename == nullptr || strcmp(filename, "-") != 0 || settings.trace || ss_output_stdout_fd >= 0)
        return 0;
    if (drvname != nullptr && strcmp(drvname, "default") != 0 && strcmp(drvname, "wav") != 0)
        return 0;

    fflush(stdout);
    int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        fprintf(stderr, "Error: can't write the audio to standard output: %s\n", strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    /* the listings and the report now share the error stream with the
       messages: whole lines, in order */
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ss_output_stdout_fd = fd;
    return 0;
}

void ss_output_print_open_failure(void)
{
    ss_outdev_print_failures();
}

/* The channels of the frames the stage writes, of n opened. */
static int out_channels_written(int n)
{
    return n < KVOR_MAX_CHANNELS ? n : KVOR_MAX_CHANNELS;
}

/* Opens the stage on the driver given, or else on the one named drvname
   (null: the first that accepts). */
static int output_open(ss_outdev *given, const char *drvname, const char *filename, int freq, int n_channels)
{
    ss_output_clipped = 0;
    ss_max = 0.0;
    ss_output_interrupted = 0;
    ss_output_write_error = 0;

    static bool exit_handler = false;
    if (!exit_handler)
        exit_handler = atexit(close_at_exit) == 0;

    catch_end_signals();
    signal(SIGPIPE, write_fails_instead);
    signal(SIGXFSZ, write_fails_instead);
    out.ss_output_file_name = filename;
    out.rate = freq;
    out.channels = n_channels;

    /* The place to hold the frames first, so that a loudness pass that
       cannot start leaves no empty output file behind. */
    outdev_clear_failures();
    if (outnorm_wanted()) {
        if (outnorm_open(n_channels, freq) != 0) {
            ss_outdev_close(given);
            release_end_signals();
            return -1;
        }
        out.norm_active = 1;
    }
    out.dev = given != nullptr ? given : ss_outdev_open(drvname, filename, freq, n_channels);
    if (out.dev == nullptr) {
        outnorm_close();
        out.norm_active = 0;
        release_end_signals();
        return -1;
    }
    out.report = outrep_wanted();
    if (out.report)
        outrep_open(out_channels_written(n_channels), freq);
    return 0;
}

/* Opens the driver named drvname ("default": the first that accepts) on
   filename at freq frames per second with n_channels channels, which the
   stage keeps for its writes and the CUE sheet's times; resets the
   clipping count, the peak and the failure flags. Returns 0, or -1 when
   no driver opened (the stage then stays closed). */
int ss_output_open(const char *drvname, const char *filename, int freq, int n_channels)
{
    const char *name = (drvname != nullptr && strcmp(drvname, "default") == 0) ? nullptr : drvname;
    return output_open(nullptr, name, filename, freq, n_channels);
}

int ss_output_open_driver(ss_outdev *d, const char *filename, int freq, int n_channels)
{
    return output_open(d, nullptr, filename, freq, n_channels);
}

/* The channels of the frames the stage writes. */
static int out_nch(void)
{
    return out_channels_written(out.channels);
}

/* Clears the frame the instruments mix into. Unrolled into plain stores:
   a block clear (rep stos) is slow to start, and the instruments' first
   reads of the frame would wait for it to finish. */
void ss_output_init_frame(sample_t *frame)
{
#pragma GCC unroll 16
    for (int n = 0; n < KVOR_MAX_CHANNELS; n++)
        frame[n] = 0.0;
}

/* One sample of the output: the peak is taken before the master volume
   (the magnitude of a negative sample is its negation, and a NaN is never
   greater), a negative sample counts as clipped below -1.0, any other
   above +1.0 (a negative master volume turns neither around), and a
   scaled value of exactly +-1.0 is not clipped. What is held is the same
   either way: full scale on the side the scaled value went beyond, so a
   sample that a negative master volume carried beyond full scale on the
   other side is held there too without being counted; a NaN (an infinite
   mix, a NaN volume) has no 16-bit value and becomes silence. All of it
   without a branch on the sample, which a waveform makes as unforeseeable
   as a coin. */
template <bool NONNEGATIVE_VOLUME>
static inline int16_t output_sample(sample_t s, sample_t volume, sample_t &peak, int64_t &clipped)
{
    sample_t a = fabs(s);
    peak = a > peak ? a : peak;

    if (NONNEGATIVE_VOLUME) {
        /* A volume of 0 or more keeps the sign (or makes a zero): a
           scaled value beyond -1.0 comes from a negative sample and one
           beyond +1.0 from a positive one, so the count is of values
           beyond full scale either way (a NaN is not). */
        s = s * volume;
        clipped += (int64_t)(fabs(s) > 1.0);
    }
    else {
        bool negative = s < 0;
        s = s * volume;
        clipped += negative ? (int64_t)(s < -1.0) : (int64_t)(s > 1.0);
    }

    s = s > 1.0 ? 1.0 : s;
    s = s < -1.0 ? -1.0 : s;
    s = s != s ? 0.0 : s;

    return (int16_t)(s * 32767.0);
}

/* n frames, frame f at frames + f * stride, into nch interleaved 16-bit
   samples each: the portable path, one sample after the other. */
template <bool NONNEGATIVE_VOLUME>
static void convert_frames(const sample_t *frames, int stride, int n, int nch, sample_t volume, sample_t &peak,
                           int64_t &clipped, int16_t *pcm)
{
    for (int f = 0; f < n; f++, pcm += nch) {
        const sample_t *frame = frames + (ptrdiff_t)f * stride;
        if (nch == 2) {
            pcm[0] = output_sample<NONNEGATIVE_VOLUME>(frame[0], volume, peak, clipped);
            pcm[1] = output_sample<NONNEGATIVE_VOLUME>(frame[1], volume, peak, clipped);
        }
        else {
            for (int c = 0; c < nch; c++)
                pcm[c] = output_sample<NONNEGATIVE_VOLUME>(frame[c], volume, peak, clipped);
        }
    }
}

/* Four samples of output_sample<true> side by side: the magnitudes into
   the four running peaks (a NaN keeps the peak, as MAXPD gives its second
   operand then), the scaled values beyond full scale into the four
   counts, then held at full scale (MINPD and MAXPD hand a NaN through)
   and a NaN made silence, ready for the truncation toward zero. */
__attribute__((target("avx2"))) static inline __m256d output_four_wide(__m256d x, __m256d volume, __m256d &top,
                                                                       __m256i &count)
{
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d minus_one = _mm256_set1_pd(-1.0);
    top = _mm256_max_pd(_mm256_andnot_pd(sign, x), top);
    __m256d s = _mm256_mul_pd(x, volume);
    __m256d over = _mm256_cmp_pd(_mm256_andnot_pd(sign, s), one, _CMP_GT_OQ);
    count = _mm256_sub_epi64(count, _mm256_castpd_si256(over));
    s = _mm256_min_pd(one, s);
    s = _mm256_max_pd(minus_one, s);
    s = _mm256_and_pd(s, _mm256_cmp_pd(s, s, _CMP_ORD_Q));
    return _mm256_mul_pd(s, _mm256_set1_pd(32767.0));
}

/* The stereo frames with a volume of 0 or more, four frames (eight
   samples) at a time for AVX2: the same values, counts and peak as
   convert_frames<true>, without a call or a branch per sample. The peak
   is the greatest of the four running ones (none is a NaN, so the order
   in which they met the samples does not matter); the frames after the
   last four go the portable way. */
__attribute__((target("avx2"))) static void convert_stereo_wide(const sample_t *frames, int stride, int n,
                                                                sample_t volume, sample_t &peak, int64_t &clipped,
                                                                int16_t *pcm)
{
    const __m256d vol = _mm256_set1_pd(volume);
    __m256d top = _mm256_set1_pd(peak);
    __m256i count = _mm256_setzero_si256();
    int f = 0;
    for (; f + 4 <= n; f += 4) {
        const sample_t *p = frames + (ptrdiff_t)f * stride;
        __m256d a, b;
        if (stride == 2) {
            a = _mm256_loadu_pd(p);
            b = _mm256_loadu_pd(p + 4);
        }
        else {
            a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p)), _mm_loadu_pd(p + stride), 1);
            b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(p + 2 * (ptrdiff_t)stride)),
                                     _mm_loadu_pd(p + 3 * (ptrdiff_t)stride), 1);
        }
        __m128i ia = _mm256_cvttpd_epi32(output_four_wide(a, vol, top, count));
        __m128i ib = _mm256_cvttpd_epi32(output_four_wide(b, vol, top, count));
        _mm_storeu_si128((__m128i *)(pcm + 2 * (ptrdiff_t)f), _mm_packs_epi32(ia, ib));
    }
    __m128d half = _mm_max_pd(_mm256_castpd256_pd128(top), _mm256_extractf128_pd(top, 1));
    half = _mm_max_pd(half, _mm_unpackhi_pd(half, half));
    peak = _mm_cvtsd_f64(half);
    __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(count), _mm256_extracti128_si256(count, 1));
    clipped += _mm_cvtsi128_si64(_mm_add_epi64(pair, _mm_unpackhi_epi64(pair, pair)));
    convert_frames<true>(frames + (ptrdiff_t)f * stride, stride, n - f, 2, volume, peak, clipped, pcm + 2 * (ptrdiff_t)f);
}

/* Whether the stage takes its path for AVX2: where the processor has it,
   unless the portable path is asked for (KVOR_PORTABLE=1). */
static inline bool out_wide(void)
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && settings.ss_portable == 0;
}

void ss_output_convert(const sample_t *frames, int stride, int n, int nch, sample_t volume, sample_t &peak,
                       int64_t &clipped, int16_t *pcm)
{
    if (!(volume >= 0.0))
        convert_frames<false>(frames, stride, n, nch, volume, peak, clipped, pcm);
    else if (nch == 2 && out_wide())
        convert_stereo_wide(frames, stride, n, volume, peak, clipped, pcm);
    else
        convert_frames<true>(frames, stride, n, nch, volume, peak, clipped, pcm);
}

/* Converts the frames a piece at a time and hands each piece to the
   driver; stops after a piece in which the driver took fewer frames (its
   write failed: the peak and the count are those of the frames taken) or
   after an interrupt. Returns the frames handed to the driver. */
static int write_frames(const sample_t *frames, int stride, int n, int nch, sample_t volume, sample_t &peak,
                        int64_t &clipped)
{
    int16_t pcm[OUT_PIECE_FRAMES * KVOR_MAX_CHANNELS];
    int done = 0;
    while (done < n) {
        const sample_t *piece = frames + (ptrdiff_t)done * stride;
        int k = n - done < OUT_PIECE_FRAMES ? n - done : OUT_PIECE_FRAMES;
        sample_t peak_before = peak;
        int64_t clipped_before = clipped;
        ss_output_convert(piece, stride, k, nch, volume, peak, clipped, pcm);
        int taken = out.dev != nullptr ? ss_outdev_write(out.dev, pcm, k) : k;
        if (taken < k) {
            peak = peak_before;
            clipped = clipped_before;
            ss_output_convert(piece, stride, taken, nch, volume, peak, clipped, pcm);
        }
        if (out.report)
            outrep_add(pcm, taken);
        done += taken;
        if (taken < k || ss_output_interrupted || ss_output_write_error)
            break;
    }
    return done;
}

/* Writes n frames, frame f at frames + f * stride, with the master
   volume, the peak and the clipping count held in locals between them.
   Stops after the frame whose write failed, or soon after an interrupt.
   Returns the frames handed to the driver. */
int ss_output_write_frames(const sample_t *frames, int stride, int n)
{
    if (out.norm_active) {
        sample_t peak = ss_max;
        int f = outnorm_hold(frames, stride, n, out_nch(), settings.ss_master_volume, peak);
        ss_max = peak;
        return f;
    }

    sample_t volume = settings.ss_master_volume;
    sample_t peak = ss_max;
    int64_t clipped = ss_output_clipped;
    int f = write_frames(frames, stride, n, out_nch(), volume, peak, clipped);
    ss_max = peak;
    ss_output_clipped = clipped;
    return f;
}

/* The held frames of the loudness pass, with their gain applied, as the
   driver receives them (the peak was taken as they were held). */
static int emit_held(const sample_t *frames, int stride, int n)
{
    sample_t peak = 0.0;
    int64_t clipped = ss_output_clipped;
    int f = write_frames(frames, stride, n, out_nch(), 1.0, peak, clipped);
    ss_output_clipped = clipped;
    return f;
}

/* Scales, clips, counts and converts the first channels (as opened) of
   frame and hands them to the driver. Returns 0. */
int ss_output_write(const sample_t *frame)
{
    ss_output_write_frames(frame, KVOR_MAX_CHANNELS, 1);
    return 0;
}

/* Finishes and releases the driver and computes the optimal volume, the
   master volume at which the loudest sample would just reach full scale
   (kept as it was after a silent render). */
void ss_output_close(void)
{
    if (out.norm_active) {
        /* The held frames are written now, whether the render ended, was
           interrupted or could hold no more; a signal or a failed write
           during the writing stops it. */
        out.norm_active = 0;
        sig_atomic_t interrupted = ss_output_interrupted;
        int failed = ss_output_write_error;
        ss_output_interrupted = 0;
        ss_output_write_error = 0;
        catch_end_signals();
        outnorm_finish(emit_held);
        outnorm_close();
        ss_output_interrupted = ss_output_interrupted || interrupted;
        ss_output_write_error = ss_output_write_error || failed;
    }
    release_end_signals();
    if (out.report)
        outrep_finish();
    out.report = false;
    out.dev = ss_outdev_close(out.dev);

    if (ss_max != 0.0)
        ss_optimal_volume = 1.0 / ss_max;
}

/* Writes text as one quoted field of the sheet: a double quote becomes a
   single quote and a line end or other control character a blank, so
   that no text ends the field or starts a line of its own. */
static void cue_put_field(FILE *f, const char *text)
{
    fputc('"', f);
    for (const char *p = text; p != nullptr && *p != '\0'; p++) {
        unsigned char c = (unsigned char)*p;
        fputc(c == '"' ? '\'' : (c < 0x20 || c == 0x7f) ? ' '
                                                        : c,
              f);
    }
    fputc('"', f);
}

/* Reports that the sheet cannot be written, for the reason err (an errno
   value). */
static void cue_file_report(int err)
{
    kvor_progress_clear();
    fprintf(stderr, "Error: can't write CUE sheet '%s': %s\n", settings.ss_cue_file_name, strerror(err));
}

/* Opens the sheet with mode ("w" to create it, "a" to add to it); null
   when it cannot be opened, which is reported. */
static FILE *cue_file_open(const char *mode)
{
    FILE *f = fopen(settings.ss_cue_file_name, mode);
    if (f == nullptr)
        cue_file_report(errno);
    return f;
}

/* Closes the sheet; a write that failed on the way is reported. */
static int cue_file_close(FILE *f)
{
    bool failed = ferror(f) != 0;
    int err = errno;
    if (fclose(f) != 0 && !failed) {
        failed = true;
        err = errno;
    }
    if (failed) {
        cue_file_report(err);
        return -1;
    }
    return 0;
}

/* Creates the sheet with its FILE line, the output file named with its
   type; -2 without an output file name or when the sheet cannot be
   created, which is reported. */
static int cue_file_init(void)
{
    if (out.ss_output_file_name == nullptr) {
        kvor_progress_clear();
        fprintf(stderr, "Error: can't write CUE sheet '%s': it needs an output file (-o)\n", settings.ss_cue_file_name);
        return -2;
    }

    FILE *f = cue_file_open("w");
    if (f == nullptr)
        return -2;

    fprintf(f, "FILE ");
    cue_put_field(f, out.ss_output_file_name);
    fprintf(f, " %s\n", outenc_cue_type(out.ss_output_file_name));
    if (cue_file_close(f) != 0)
        return -2;

    out.ss_cue_file_track = 1;
    return 0;
}

/* Appends one TRACK entry for a song starting at frame. Returns 0 when
   written or when no sheet is wanted, -1 when the sheet cannot be created
   (no further attempts), opened or written, each reported. */
int cue_file_song_info(int frame, const char *author, const char *name)
{
    if (out.report)
        outrep_song(frame, author, name);
    if (settings.ss_cue_file_name == nullptr)
        return 0;

    if (out.ss_cue_file_track == -1 && cue_file_init() < 0) {
        settings.ss_cue_file_name = nullptr;
        return -1;
    }

    FILE *f = cue_file_open("a");
    if (f == nullptr)
        return -1;

    int s = out.rate > 0 ? frame / out.rate : 0;

    fprintf(f, "TRACK %02d AUDIO\n", out.ss_cue_file_track++);
    fprintf(f, "  PERFORMER ");
    cue_put_field(f, author);
    fprintf(f, "\n  TITLE ");
    cue_put_field(f, name);
    fprintf(f, "\n  INDEX 01 %02d:%02d:00\n", s / 60, s % 60);

    return cue_file_close(f);
}

/* Back to the start-of-program state; an open driver is finished first. */
void ss_output_reset(void)
{
    if (out.dev != nullptr)
        ss_output_close();
    outnorm_close();
    outrep_close();
    release_end_signals();
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);

    ss_output_clipped = 0;
    ss_max = 0.0;
    ss_optimal_volume = 0.0;
    ss_output_interrupted = 0;
    ss_output_write_error = 0;
    out = output_state();
}
