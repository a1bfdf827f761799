/*
 * Kvorane - audio output drivers: the driver table that picks a sink by
 * name, the sound card through ALSA, and the 16-bit PCM RIFF/WAVE file.
 * A driver receives finished 16-bit frames and writes them unchanged.
 */
#include "kvor.h"
#include "output/output.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

/* An opener fills its driver's own record and reports its size, or
   declines with null. */
typedef void *(*ss_outdev_opener)(const char *drvname, const char *filename, int freq,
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

static const char WAV_DEFAULT_FILE[] = "output.wav";

/* Bytes of sample data gathered before one block write to the file. */
enum { WAV_BUF_BYTES = 65536 };

/* The RIFF length field holds 36 + data bytes in 32 bits. */
static const uint64_t WAV_MAX_DATA = 0xffffffffULL - 36;

struct ss_outdrv_wav {
    ss_outdev_func func;     /* always d_wav_func */
    FILE *fd;                /* the WAV file being written */
    int size;                /* 16-bit values per frame: the channel count */
    int64_t n_frames;        /* frames written so far */
    int64_t max_frames;      /* frames that the length fields can hold */
    const char *filename;    /* for the messages; the caller's text */
    int failed;              /* a write failed and was reported */
    int fill;                /* bytes waiting in buf */
    unsigned char buf[WAV_BUF_BYTES];
};

static ss_outdrv_wav wav_drv;

/* Reports a failed write once and marks the render as stopped. */
static void wav_fail(ss_outdrv_wav *d)
{
    if (!d->failed) {
        printf("Error: can't write output file '%s'\n", d->filename);
        d->failed = 1;
    }
    ss_output_write_error = 1;
}

static void wav_flush(ss_outdrv_wav *d)
{
    if (d->fill > 0 && !d->failed && fwrite(d->buf, 1, (size_t)d->fill, d->fd) != (size_t)d->fill)
        wav_fail(d);
    d->fill = 0;
}

static void d_wav_func(void *drv, const int16_t *frame)
{
    ss_outdrv_wav *d = (ss_outdrv_wav *)drv;

    if (frame != nullptr) {
        if (d->failed)
            return;

        if (d->n_frames >= d->max_frames) {
            /* The length fields would wrap: end the file here, valid. */
            printf("Error: output file '%s' is full (a WAV file holds 4 GB)\n", d->filename);
            d->failed = 1;
            ss_output_write_error = 1;
            return;
        }

        int bytes = d->size * 2;
        if (d->fill + bytes > WAV_BUF_BYTES)
            wav_flush(d);

        unsigned char *p = d->buf + d->fill;
        if (d->size == 2) {
            /* the usual stereo frame, without the loop */
            unsigned int l = (unsigned int)(int)frame[0];
            unsigned int r = (unsigned int)(int)frame[1];
            p[0] = (unsigned char)(l & 0xff);
            p[1] = (unsigned char)((l >> 8) & 0xff);
            p[2] = (unsigned char)(r & 0xff);
            p[3] = (unsigned char)((r >> 8) & 0xff);
        }
        else {
            for (int n = 0; n < d->size; n++) {
                unsigned int u = (unsigned int)(int)frame[n];
                *p++ = (unsigned char)(u & 0xff);
                *p++ = (unsigned char)((u >> 8) & 0xff);
            }
        }
        d->fill += bytes;
        d->n_frames++;
        return;
    }

    /* Finish: the pending samples, then the two length fields. */
    wav_flush(d);

    uint32_t data = (uint32_t)((uint64_t)d->n_frames * (uint64_t)d->size * 2);
    if (fseek(d->fd, 4, SEEK_SET) == 0)
        fput32((int)(36 + data), d->fd);
    else
        wav_fail(d);
    if (fseek(d->fd, 40, SEEK_SET) == 0)
        fput32((int)data, d->fd);
    else
        wav_fail(d);

    if (ferror(d->fd))
        wav_fail(d);
    if (fclose(d->fd) != 0)
        wav_fail(d);
    d->fd = nullptr;
}

/* Opens the WAV file (default "output.wav") and writes its header with
   the length fields at 36 and 0; declines for another driver name or a
   file that cannot be created. */
static void *d_wav(const char *drvname, const char *filename, int freq, int n_channels, int *ssize)
{
    if (drvname != nullptr && strcmp(drvname, "wav") != 0)
        return nullptr;

    if (filename == nullptr)
        filename = WAV_DEFAULT_FILE;

    ss_outdrv_wav *d = &wav_drv;
    *ssize = (int)sizeof(ss_outdrv_wav);
    d->func = d_wav_func;
    d->size = n_channels;
    d->n_frames = 0;
    /* (n + 1) frames of 2 x size bytes fit while n + 1 <= WAV_MAX_DATA / (2 x size) */
    d->max_frames = n_channels > 0 ? (int64_t)(WAV_MAX_DATA / ((uint64_t)n_channels * 2)) : INT64_MAX;
    d->filename = filename;
    d->failed = 0;
    d->fill = 0;

    if ((d->fd = fopen(filename, "wb")) == nullptr)
        return nullptr;

    fwrite("RIFF", 1, 4, d->fd);
    fput32(36, d->fd);
    fwrite("WAVE", 1, 4, d->fd);
    fwrite("fmt ", 1, 4, d->fd);
    fput32(16, d->fd);
    fput16(1, d->fd);
    fput16(n_channels, d->fd);
    fput32(freq, d->fd);
    fput32((int)((int64_t)freq * n_channels * 2), d->fd);
    fput16(n_channels * 2, d->fd);
    fput16(16, d->fd);
    fwrite("data", 1, 4, d->fd);
    fput32(0, d->fd);

    return d;
}

/* ------------------------------------------------------------------ */
/* Sound card through ALSA                                             */

static const char ALSA_DEFAULT_DEVICE[] = "default";

/* The ring: 8 buffers of 16384 bytes, about 0.74 s of stereo at 44100 Hz.
   The device's own buffer is sized to it, so the renderer never runs
   further ahead of what is heard. */
enum { ALSA_N_BUFS = 8, ALSA_BUF_BYTES = 16384 };
/* Longest device buffer asked for, microseconds (very low rates). */
static const int64_t ALSA_MAX_LATENCY = 10000000;

struct alsa_buf {
    unsigned char buf[ALSA_BUF_BYTES];  /* interleaved 16-bit little-endian frames */
    int offset;                         /* bytes filled */
};

struct ss_outdrv_alsa {
    ss_outdev_func func;                /* always d_alsa_func */
    snd_pcm_t *pcm;                     /* the open playback device */
    alsa_buf wob[ALSA_N_BUFS];
    int wob_i;                          /* buffer being filled */
    int size;                           /* bytes per frame: channels x 2 */
    const char *device;                 /* the PCM name, for the messages */
    int failed;                         /* playback failed and was reported */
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

        printf("Error: can't play on ALSA device '%s': %s\n", d->device, snd_strerror((int)r));
        d->failed = 1;
        ss_output_write_error = 1;
    }
    b->offset = 0;
}

static void d_alsa_func(void *drv, const int16_t *frame)
{
    ss_outdrv_alsa *d = (ss_outdrv_alsa *)drv;
    alsa_buf *b = &d->wob[d->wob_i];

    if (frame != nullptr) {
        unsigned char *p = b->buf + b->offset;
        for (int n = 0; n < d->size / 2; n++) {
            unsigned int u = (unsigned int)(int)frame[n];
            *p++ = (unsigned char)(u & 0xff);
            *p++ = (unsigned char)((u >> 8) & 0xff);
        }
        b->offset += d->size;

        if (b->offset + d->size > ALSA_BUF_BYTES - 1) {
            alsa_send(d, b);
            d->wob_i = (d->wob_i + 1) % ALSA_N_BUFS;
            d->wob[d->wob_i].offset = 0;
        }
        return;
    }

    /* Finish: the partly filled buffer, then wait until all is heard.
       An interrupted render stops at once instead. */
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
static void *d_alsa(const char *drvname, const char *filename, int freq, int n_channels, int *ssize)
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
    if (snd_pcm_open(&d->pcm, filename, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        d->pcm = nullptr;
        return nullptr;
    }
    snd_pcm_nonblock(d->pcm, 0);

    /* The device buffer holds about the ring: its length in microseconds
       (0.74 s for stereo at 44100 Hz), at most ALSA_MAX_LATENCY. */
    int64_t ring_frames = (int64_t)ALSA_N_BUFS * ALSA_BUF_BYTES / (n_channels * 2);
    int64_t ring_us = ring_frames * 1000000 / freq;
    unsigned int latency = (unsigned int)(ring_us < ALSA_MAX_LATENCY ? ring_us : ALSA_MAX_LATENCY);

    if (snd_pcm_set_params(d->pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                           (unsigned int)n_channels, (unsigned int)freq, 1, latency) < 0) {
        snd_pcm_close(d->pcm);
        d->pcm = nullptr;
        return nullptr;
    }

    d->func = d_alsa_func;
    d->size = n_channels * 2;
    d->wob_i = 0;
    d->device = filename;
    *ssize = (int)sizeof(ss_outdrv_alsa);

    return d;
}

/* ------------------------------------------------------------------ */
/* Driver table                                                        */

/* Stands for a driver this platform does not have: always declines. */
static void *d_unsupp(const char *, const char *, int, int, int *)
{
    return nullptr;
}

struct outdev_entry {
    const char *name;
    ss_outdev_opener open;
    int configured;      /* listed among the configured drivers */
};

/* Tried in this order: the drivers missing here, the sound card, the file. */
static const outdev_entry outdev_table[] = {
    { "win32", d_unsupp, 0 },
    { "alsa", d_alsa, 1 },
    { "wav", d_wav, 1 },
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

/* Asks the openers in table order; the first that accepts gives its
   record, returned as an independent heap copy. Null when none accepts
   (an unknown name, a device or file that cannot be opened) or when the
   frame format lies outside 1 to 16 channels or a positive rate. */
void *ss_outdev_open(const char *drvname, const char *file, int freq, int n_channels)
{
    if (n_channels < 1 || n_channels > KVOR_MAX_CHANNELS || freq < 1)
        return nullptr;

    for (const outdev_entry &e : outdev_table) {
        int ssize = 0;
        void *r = e.open(drvname, file, freq, n_channels, &ssize);

        if (r != nullptr) {
            void *copy = malloc((size_t)ssize);
            memcpy(copy, r, (size_t)ssize);
            return copy;
        }
    }
    return nullptr;
}

void ss_outdev_write(void *drv, const int16_t *frame)
{
    ss_outdev_func func;

    memcpy(&func, drv, sizeof(func));
    func(drv, frame);
}

/* Finishes the output (a file is complete and valid afterwards), frees
   the record and returns null for the caller's handle. */
void *ss_outdev_close(void *drv)
{
    if (drv != nullptr) {
        ss_outdev_write(drv, nullptr);
        free(drv);
    }
    return nullptr;
}
