/*
 * Kvorane - audio output drivers: the table that picks a sink by name, the
 * sound card through ALSA, and the 16-bit WAV file or stream whose header
 * always tells the frames it holds; a driver writes the frames unchanged.
 */
#include "output/output_internal.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

/* An opener fills its driver's own record and reports its size, or
   declines with null. */
typedef ss_outdev *(*ss_outdev_opener)(const char *drvname, const char *filename, int freq,
                                       int n_channels, int *ssize);

/* ------------------------------------------------------------------ */
/* Little-endian writers                                               */

/* Writes the low 16 bits of i, least significant byte first. */
void fput16(int i, FILE *f)
{
    unsigned int u = (unsigned int)i;

    fputc((int)(u & 0xff), f);
    fputc((int)((u >> 8) & 0xff), f);
}

/* Writes the low 32 bits of i, least significant byte first. */
void fput32(int i, FILE *f)
{
    unsigned int u = (unsigned int)i;

    fputc((int)(u & 0xff), f);
    fputc((int)((u >> 8) & 0xff), f);
    fputc((int)((u >> 16) & 0xff), f);
    fputc((int)((u >> 24) & 0xff), f);
}

/* ------------------------------------------------------------------ */
/* WAV file driver                                                     */

static constexpr char WAV_DEFAULT_FILE[] = "output.wav";

/* Bytes of sample data gathered before one block write to the file. */
static constexpr int WAV_BUF_BYTES = 65536;

constexpr int WAV_HEADER_BYTES = 44;

/* The RIFF length field holds 36 + data bytes in 32 bits. */
static const uint64_t WAV_MAX_DATA = 0xffffffffULL - 36;

/* The data length of a stream whose end is not known yet: what sox writes
   on a pipe, and what sox and ffmpeg read as "until the end". */
static constexpr uint32_t WAV_STREAM_DATA = 0x7ffff000;

/* The descriptor that the standard output's audio goes to: 1, or the copy
   that ss_output_claim_stdout made before sending descriptor 1 to the
   error stream. */
int ss_output_stdout_fd = -1;

struct ss_outdrv_wav {
    ss_outdev dev;        /* wav_write, wav_close */
    int fd;               /* the WAV file (or standard output) being written */
    int size;             /* 16-bit values per frame: the channel count */
    int64_t n_frames;     /* frames handed to the driver */
    int64_t max_frames;   /* frames that the length fields can hold */
    uint64_t written;     /* bytes that reached the file, header included */
    const char *filename; /* for the messages; the caller's text */
    int stream;           /* standard output: not ours to close or remove */
    int regular;          /* a plain file, which may be cut or removed */
    int patchable;        /* the length fields can be rewritten at close */
    int64_t header_at;    /* offset of the header in the file */
    int failed;           /* a write failed and was reported */
    int full;             /* the length fields hold no more frames */
    int fill;             /* bytes waiting in buf */
    unsigned char buf[WAV_BUF_BYTES];
};

static ss_outdrv_wav wav_drv;

void outdev_report_write_error(const char *filename)
{
    kvor_progress_clear();
    fprintf(stderr, "Error: can't write output file '%s'\n", filename);
}

/* How often a wait for a FIFO's reader looks at the interrupt, in ms, and
   how long a reader may take nothing once the render was interrupted. */
static constexpr int FIFO_POLL_MS = 50;
static constexpr int FIFO_IDLE_AFTER_INTERRUPT_MS = 1000;

int outdev_open_file(const char *filename, bool read_back)
{
    struct stat st;
    if (stat(filename, &st) != 0 || !S_ISFIFO(st.st_mode))
        return open(filename, (read_back ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);

    /* A FIFO is opened for writing only, so that its reader going away
       fails the writes; without waiting, so that an interrupt ends the
       wait for a reader (the open fails while there is none). */
    for (;;) {
        int fd = open(filename, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 || errno != ENXIO)
            return fd;
        if (ss_output_interrupted) {
            errno = EINTR;
            return -1;
        }
        poll(nullptr, 0, FIFO_POLL_MS);
    }
}

int outdev_wait_writable(int fd)
{
    int idle_ms = 0;
    for (;;) {
        struct pollfd p = {fd, POLLOUT, 0};
        int r = poll(&p, 1, FIFO_POLL_MS);
        if (r > 0)
            return 0; /* room, or a reader gone: the write tells */
        if (r < 0 && errno != EINTR)
            return errno;
        if (r == 0 && ss_output_interrupted && (idle_ms += FIFO_POLL_MS) >= FIFO_IDLE_AFTER_INTERRUPT_MS)
            return EAGAIN;
    }
}

/* Reports a failed write once (a reader of the stream that went away is
   not worth a message) and marks the render as stopped. */
static void wav_fail(ss_outdrv_wav *d, int err)
{
    if (!d->failed && !(d->stream && err == EPIPE))
        outdev_report_write_error(d->filename);
    d->failed = 1;
    ss_output_write_error = 1;
}

/* Writes n bytes, as many calls as the file takes; counts what reached
   it. 0, or the error number of the call that failed. */
static int wav_write_all(ss_outdrv_wav *d, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t r = write(d->fd, p, n);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                int err = outdev_wait_writable(d->fd);
                if (err != 0)
                    return err;
                continue;
            }
            return errno;
        }
        if (r == 0)
            return EIO;
        d->written += (uint64_t)r;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

static void wav_flush(ss_outdrv_wav *d)
{
    if (d->fill > 0 && !d->failed) {
        int err = wav_write_all(d, d->buf, (size_t)d->fill);
        if (err != 0)
            wav_fail(d, err);
    }
    d->fill = 0;
}

/* The 44-byte header with the given data length, little-endian. */
static void wav_header(unsigned char *h, int freq, int n_channels, uint32_t data)
{
    auto put = [&h](uint32_t v, int bytes) {
        for (int n = 0; n < bytes; n++)
            *h++ = (unsigned char)((v >> (8 * n)) & 0xff);
    };
    auto text = [&h](const char *t) {
        memcpy(h, t, 4);
        h += 4;
    };
    text("RIFF");
    put(36 + data, 4);
    text("WAVE");
    text("fmt ");
    put(16, 4);
    put(1, 2);
    put((uint32_t)n_channels, 2);
    put((uint32_t)freq, 4);
    put((uint32_t)((uint64_t)freq * (uint64_t)n_channels * 2), 4);
    put((uint32_t)(n_channels * 2), 2);
    put(16, 2);
    text("data");
    put(data, 4);
}

/* Rewrites one little-endian length field at offset at of the header. */
static int wav_patch(ss_outdrv_wav *d, int64_t at, uint32_t v)
{
    unsigned char b[4] = {(unsigned char)(v & 0xff), (unsigned char)((v >> 8) & 0xff),
                          (unsigned char)((v >> 16) & 0xff), (unsigned char)((v >> 24) & 0xff)};
    return pwrite(d->fd, b, 4, (off_t)(d->header_at + at)) == 4 ? 0 : errno;
}

/* Finish: the pending samples; then the length fields say the whole
   frames that reached the file (a frame cut by a full disk is cut off),
   and a file that never got its whole header is removed. */
static void wav_finish(ss_outdrv_wav *d)
{
    wav_flush(d);

    if (d->written < WAV_HEADER_BYTES) {
        if (!d->stream) {
            close(d->fd);
            if (d->regular)
                unlink(d->filename);
        }
        d->fd = -1;
        return;
    }

    uint64_t frame_bytes = (uint64_t)d->size * 2;
    uint64_t data = (d->written - WAV_HEADER_BYTES) / frame_bytes * frame_bytes;

    if (d->patchable) {
        if (d->written > WAV_HEADER_BYTES + data && ftruncate(d->fd, (off_t)(d->header_at + WAV_HEADER_BYTES + data)) != 0)
            wav_fail(d, errno);
        int err = wav_patch(d, 4, (uint32_t)(36 + data));
        if (err == 0)
            err = wav_patch(d, 40, (uint32_t)data);
        if (err != 0)
            wav_fail(d, err);
    }
    if (!d->stream || d->fd != STDOUT_FILENO) {
        if (close(d->fd) != 0)
            wav_fail(d, errno);
    }
    d->fd = -1;
}

/* Frames into the buffer as 16-bit little-endian samples, a run of them
   at a time (as many as the buffer and the length fields still hold); the
   buffer goes to the file when the next frame does not fit. Returns the
   frames taken: n, or, after the write that failed or the frame that
   found the length fields full, the frames up to and with that one. */
static int wav_write(ss_outdev *dev, const int16_t *frames, int n)
{
    ss_outdrv_wav *d = (ss_outdrv_wav *)dev;
    int bytes = d->size * 2;
    int k = 0;
    while (k < n) {
        if (d->failed)
            return k + 1;
        if (d->n_frames >= d->max_frames) {
            /* The length fields would wrap: end the file here, valid,
               with the frames still waiting in the buffer. */
            if (!d->full) {
                kvor_progress_clear();
                fprintf(stderr, "Error: output file '%s' is full (a WAV file holds 4 GB)\n", d->filename);
            }
            d->full = 1;
            ss_output_write_error = 1;
            return k + 1;
        }
        if (d->fill + bytes > WAV_BUF_BYTES)
            wav_flush(d);

        int64_t room = (WAV_BUF_BYTES - d->fill) / bytes;
        int64_t left = d->max_frames - d->n_frames;
        int64_t m = n - k;
        m = m < room ? m : room;
        m = m < left ? m : left;
        /* after a failed flush the frame still goes in, and is the last */
        if (d->failed)
            m = 1;

        const int16_t *from = frames + (ptrdiff_t)k * d->size;
        unsigned char *p = d->buf + d->fill;
        size_t values = (size_t)m * (size_t)d->size;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        memcpy(p, from, values * 2);
#else
        for (size_t v = 0; v < values; v++) {
            unsigned int u = (unsigned int)(int)from[v];
            p[2 * v] = (unsigned char)(u & 0xff);
            p[2 * v + 1] = (unsigned char)((u >> 8) & 0xff);
        }
#endif
        d->fill += (int)m * bytes;
        d->n_frames += m;
        k += (int)m;
        if (d->failed)
            return k;
    }
    return n;
}

static void wav_close(ss_outdev *dev)
{
    wav_finish((ss_outdrv_wav *)dev);
}

/* Opens the WAV file (default "output.wav"; "-" is the standard output)
   and writes its header with the length fields at 36 and 0 (on a stream,
   the lengths of one whose end is not known); declines for another driver
   name or a file that cannot be created. A name ending in .flac, .ogg,
   .opus or .mp3 opens the encoded writer instead. */
static ss_outdev *d_wav(const char *drvname, const char *filename, int freq, int n_channels, int *ssize)
{
    if (drvname != nullptr && strcmp(drvname, "wav") != 0)
        return nullptr;

    if (filename == nullptr)
        filename = WAV_DEFAULT_FILE;

    if (const enc_format *fmt = outenc_format(filename))
        return d_enc(fmt, filename, freq, n_channels, ssize);

    ss_outdrv_wav *d = &wav_drv;
    *ssize = (int)sizeof(ss_outdrv_wav);
    d->dev.write = wav_write;
    d->dev.close = wav_close;
    d->size = n_channels;
    d->n_frames = 0;
    /* (n + 1) frames of 2 x size bytes fit while n + 1 <= WAV_MAX_DATA / (2 x size) */
    d->max_frames = (int64_t)(WAV_MAX_DATA / ((uint64_t)n_channels * 2));
    d->written = 0;
    d->filename = filename;
    d->failed = 0;
    d->full = 0;
    d->fill = 0;
    d->header_at = 0;
    d->stream = strcmp(filename, "-") == 0;

    if (d->stream) {
        d->fd = ss_output_stdout_fd >= 0 ? ss_output_stdout_fd : STDOUT_FILENO;
        /* audio is no text for a terminal: a pipe or a file it is */
        if (isatty(d->fd)) {
            outdev_note_failure("can't open driver 'wav' on the standard output: it is a terminal");
            return nullptr;
        }
        /* Redirected into a plain file, the stream's header can be put
           right at the end after all; a pipe keeps the open lengths. */
        struct stat st;
        off_t at = lseek(d->fd, 0, SEEK_CUR);
        int flags = fcntl(d->fd, F_GETFL);
        d->regular = 0;
        d->patchable = at >= 0 && fstat(d->fd, &st) == 0 && S_ISREG(st.st_mode) && flags != -1 && !(flags & O_APPEND);
        d->header_at = at >= 0 ? at : 0;
        if (!d->patchable)
            d->max_frames = INT64_MAX;
    }
    else {
        d->fd = outdev_open_file(filename, false);
        if (d->fd < 0) {
            outdev_note_open_failure(filename, errno);
            return nullptr;
        }
        struct stat st;
        d->regular = fstat(d->fd, &st) == 0 && S_ISREG(st.st_mode);
        d->patchable = d->regular;
    }

    /* The header goes with the first block of samples (or at close), so a
       full disk is a failed write like any other. */
    wav_header(d->buf, freq, n_channels, d->patchable ? 0 : WAV_STREAM_DATA);
    d->fill = WAV_HEADER_BYTES;

    return &d->dev;
}

/* ------------------------------------------------------------------ */
/* Sound card through ALSA                                             */

static constexpr char ALSA_DEFAULT_DEVICE[] = "default";

/* The ring: 8 buffers of 16384 bytes, about 0.74 s of stereo at 44100 Hz.
   The device's own buffer is sized to it, so the renderer never runs
   further ahead of what is heard. */
enum { ALSA_N_BUFS = 8,
       ALSA_BUF_BYTES = 16384 };
/* Longest device buffer asked for, microseconds (very low rates). */
static constexpr int64_t ALSA_MAX_LATENCY = 10000000;

struct alsa_buf {
    unsigned char buf[ALSA_BUF_BYTES]; /* interleaved 16-bit little-endian frames */
    int offset;                        /* bytes filled */
};

struct ss_outdrv_alsa {
    ss_outdev dev;  /* alsa_write, alsa_close */
    snd_pcm_t *pcm; /* the open playback device */
    alsa_buf wob[ALSA_N_BUFS];
    int wob_i;          /* buffer being filled */
    int size;           /* bytes per frame: channels x 2 */
    const char *device; /* the PCM name, for the messages */
    int failed;         /* playback failed and was reported */
};

static ss_outdrv_alsa alsa_drv;

/* ALSA reports every failed lookup on stderr; a missing card is an
   ordinary reason for the table to go on to the WAV file. */
static void alsa_quiet(const char *, int, const char *, int, const char *, ...)
{
}

/* Hands one buffer to the device, waiting while the device's buffer is
   full. An underrun (or a suspend) is recovered and playback goes on. */
static void alsa_send(ss_outdrv_alsa *d, alsa_buf *b)
{
    const unsigned char *p = b->buf;
    snd_pcm_sframes_t left = b->offset / d->size;

    while (left > 0 && !d->failed) {
        snd_pcm_sframes_t r = snd_pcm_writei(d->pcm, p, (snd_pcm_uframes_t)left);

        if (r >= 0) {
            p += r * d->size;
            left -= r;
            continue;
        }
        if (r == -EINTR) {
            if (ss_output_interrupted)
                break;
            continue;
        }
        if (r == -EAGAIN) {
            snd_pcm_wait(d->pcm, 100);
            continue;
        }
        if (snd_pcm_recover(d->pcm, (int)r, 1) == 0)
            continue;

        kvor_progress_clear();
        fprintf(stderr, "Error: can't play on ALSA device '%s': %s\n", d->device, snd_strerror((int)r));
        d->failed = 1;
        ss_output_write_error = 1;
    }
    b->offset = 0;
}

static int alsa_write(ss_outdev *dev, const int16_t *frames, int n)
{
    ss_outdrv_alsa *d = (ss_outdrv_alsa *)dev;
    const int nch = d->size / 2;

    for (int k = 0; k < n; k++) {
        const int16_t *frame = frames + (ptrdiff_t)k * nch;
        alsa_buf *b = &d->wob[d->wob_i];
        unsigned char *p = b->buf + b->offset;
        for (int c = 0; c < nch; c++) {
            unsigned int u = (unsigned int)(int)frame[c];
            *p++ = (unsigned char)(u & 0xff);
            *p++ = (unsigned char)((u >> 8) & 0xff);
        }
        b->offset += d->size;

        if (b->offset + d->size > ALSA_BUF_BYTES - 1) {
            alsa_send(d, b);
            d->wob_i = (d->wob_i + 1) % ALSA_N_BUFS;
            d->wob[d->wob_i].offset = 0;
        }
        if (d->failed)
            return k + 1;
    }
    return n;
}

/* Finish: the partly filled buffer, then wait until all is heard. An
   interrupted render stops at once instead. */
static void alsa_close(ss_outdev *dev)
{
    ss_outdrv_alsa *d = (ss_outdrv_alsa *)dev;
    alsa_buf *b = &d->wob[d->wob_i];
    alsa_send(d, b);
    if (ss_output_interrupted || d->failed)
        snd_pcm_drop(d->pcm);
    else
        snd_pcm_drain(d->pcm);
    snd_pcm_close(d->pcm);
    d->pcm = nullptr;
}

/* Opens the ALSA playback device named by filename (default "default")
   for interleaved 16-bit little-endian frames at freq with n_channels;
   declines for another driver name or a device that cannot be opened
   with that format. */
static ss_outdev *d_alsa(const char *drvname, const char *filename, int freq, int n_channels, int *ssize)
{
    if (drvname != nullptr && strcmp(drvname, "alsa") != 0)
        return nullptr;

    if (filename == nullptr)
        filename = ALSA_DEFAULT_DEVICE;

    ss_outdrv_alsa *d = &alsa_drv;
    memset(d, 0, sizeof(*d));

    snd_lib_error_set_handler(alsa_quiet);

    /* A busy device must not hang the open: ask without waiting, then
       play with blocking writes. */
    int err = snd_pcm_open(&d->pcm, filename, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        outdev_note_failure("can't open driver 'alsa' on device '%s': %s", filename, snd_strerror(err));
        d->pcm = nullptr;
        return nullptr;
    }
    snd_pcm_nonblock(d->pcm, 0);

    /* The device buffer holds about the ring: its length in microseconds
       (0.74 s for stereo at 44100 Hz), at most ALSA_MAX_LATENCY. */
    int64_t ring_frames = (int64_t)ALSA_N_BUFS * ALSA_BUF_BYTES / (n_channels * 2);
    int64_t ring_us = ring_frames * 1000000 / freq;
    unsigned int latency = (unsigned int)(ring_us < ALSA_MAX_LATENCY ? ring_us : ALSA_MAX_LATENCY);

    err = snd_pcm_set_params(d->pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                             (unsigned int)n_channels, (unsigned int)freq, 1, latency);
    if (err < 0) {
        outdev_note_failure("can't open driver 'alsa' on device '%s' for %d channels at %d Hz: %s", filename,
                            n_channels, freq, snd_strerror(err));
        snd_pcm_close(d->pcm);
        d->pcm = nullptr;
        return nullptr;
    }

    d->dev.write = alsa_write;
    d->dev.close = alsa_close;
    d->size = n_channels * 2;
    d->wob_i = 0;
    d->device = filename;
    *ssize = (int)sizeof(ss_outdrv_alsa);

    return &d->dev;
}

/* ------------------------------------------------------------------ */
/* Driver table                                                        */

/* Stands for a driver this platform does not have: always declines. */
static ss_outdev *d_unsupp(const char *, const char *, int, int, int *)
{
    return nullptr;
}

struct outdev_entry {
    const char *name;
    ss_outdev_opener open;
    int configured; /* listed among the configured drivers */
};

/* Tried in this order: the drivers missing here, the sound card, the file. */
static const outdev_entry outdev_table[] = {
    {"win32", d_unsupp, 0},
    {"alsa", d_alsa, 1},
    {"wav", d_wav, 1},
};

/* The configured names in table order, blank-separated: "alsa wav". */
const char *ss_outdev_names(void)
{
    static char names[64];

    if (names[0] == '\0') {
        for (const outdev_entry &e : outdev_table) {
            if (!e.configured)
                continue;
            if (names[0] != '\0')
                strcat(names, " ");
            strcat(names, e.name);
        }
    }
    return names;
}

/* Why the last open found no driver: one line per driver that tried. */
enum { OUTDEV_MAX_FAILURES = 4,
       OUTDEV_FAILURE_BYTES = 512 };
static char outdev_failures[OUTDEV_MAX_FAILURES][OUTDEV_FAILURE_BYTES];
static int n_outdev_failures = 0;

void outdev_clear_failures(void)
{
    n_outdev_failures = 0;
}

void outdev_note_open_failure(const char *filename, int err)
{
    if (err == EINTR)
        outdev_note_failure("can't open driver 'wav' on file '%s': interrupted while waiting for a reader of the FIFO",
                            filename);
    else
        outdev_note_failure("can't open driver 'wav' on file '%s': %s", filename, strerror(err));
}

void outdev_note_failure(const char *fmt, ...)
{
    if (n_outdev_failures >= OUTDEV_MAX_FAILURES)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(outdev_failures[n_outdev_failures++], OUTDEV_FAILURE_BYTES, fmt, ap);
    va_end(ap);
}

/* Prints, after the renderer's message, a line for each driver that
   tried and why it did not open. */
void ss_outdev_print_failures(void)
{
    for (int n = 0; n < n_outdev_failures; n++)
        fprintf(stderr, "kvor: %s\n", outdev_failures[n]);
}

/* Asks the openers in table order; the first that accepts gives its
   record, returned as an independent heap copy. Null when none accepts
   (an unknown name, a device or file that cannot be opened) or when the
   frame format lies outside 1 to 16 channels or a positive rate. Without
   a name the standard output ("-") is no sound card, and the file that
   follows a sound card that did not open is named on standard error. */
ss_outdev *ss_outdev_open(const char *drvname, const char *file, int freq, int n_channels)
{
    outdev_clear_failures();

    if (n_channels < 1 || n_channels > KVOR_MAX_CHANNELS || freq < 1) {
        outdev_note_failure("no driver plays %d channels at %d Hz", n_channels, freq);
        return nullptr;
    }

    bool known = drvname == nullptr;
    bool card_failed = false;
    for (const outdev_entry &e : outdev_table) {
        if (drvname != nullptr && strcmp(drvname, e.name) == 0) {
            known = true;
            if (!e.configured)
                outdev_note_failure("driver '%s' is not available on this system", e.name);
        }
        if (drvname == nullptr && e.open == d_alsa && file != nullptr && strcmp(file, "-") == 0)
            continue;

        int failures = n_outdev_failures;
        int ssize = 0;
        ss_outdev *r = e.open(drvname, file, freq, n_channels, &ssize);

        if (r != nullptr) {
            if (drvname == nullptr && card_failed)
                fprintf(stderr, "kvor: no sound card could be opened; writing the file '%s'\n",
                        file != nullptr ? file : WAV_DEFAULT_FILE);
            void *copy = kvor_realloc(nullptr, (size_t)ssize, "output driver");
            memcpy(copy, r, (size_t)ssize);
            return (ss_outdev *)copy;
        }
        if (e.open == d_alsa && n_outdev_failures > failures)
            card_failed = true;
    }
    if (!known)
        outdev_note_failure("no driver is named '%s' (configured: %s)", drvname, ss_outdev_names());
    return nullptr;
}

int ss_outdev_write(ss_outdev *d, const int16_t *frames, int n)
{
    return d->write(d, frames, n);
}

/* Finishes the output (a file is complete and valid afterwards), frees
   the record and returns null for the caller's handle. */
ss_outdev *ss_outdev_close(ss_outdev *d)
{
    if (d != nullptr) {
        d->close(d);
        free(d);
    }
    return nullptr;
}
