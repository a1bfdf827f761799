/*
 * Kvorane - encoded output files: FLAC, Ogg Vorbis, Opus and MP3 written
 * through libsndfile, chosen by the file name's extension, with the song's
 * title and artist as tags, and resampled where a format has fixed rates.
 */
#include "output/output_internal.h"
#include "song/song.h"

#include <fcntl.h>
#include <samplerate.h>
#include <sndfile.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

/* The sampling rates that Opus and MP3 hold, lowest first, 0-ended. */
static const int OPUS_RATES[] = {8000, 12000, 16000, 24000, 48000, 0};
static const int MP3_RATES[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 0};

struct enc_format {
    const char *ext;      /* the file name's ending, any letter case */
    const char *name;     /* for the messages */
    const char *cue_type; /* the FILE type of a CUE sheet */
    int sf_format;        /* libsndfile's major and minor format */
    int max_channels;
    const int *rates; /* the rates the format holds; null: any */
    /* The highest rate; 0: whatever libsndfile takes at open. Vorbis
       would refuse more only when handed its first sound. */
    int max_rate;
    bool ogg;   /* written in Ogg pages */
    bool lossy; /* handed floats: libsndfile's MP3 encoder
                                mangles 16-bit input, and the lossy
                                encoders take floats anyway */
};

static const enc_format enc_formats[] = {
    {".flac", "FLAC", "FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8, nullptr, 0, false, false},
    {".ogg", "Ogg Vorbis", "OGG", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 16, nullptr, 200000, true, true},
    {".opus", "Opus", "OPUS", SF_FORMAT_OGG | SF_FORMAT_OPUS, 16, OPUS_RATES, 0, true, true},
    {".mp3", "MP3", "MP3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, MP3_RATES, 0, false, true},
};

const enc_format *outenc_format(const char *filename)
{
    size_t len = strlen(filename);
    for (const enc_format &f : enc_formats) {
        size_t n = strlen(f.ext);
        if (len > n && strcasecmp(filename + len - n, f.ext) == 0)
            return &f;
    }
    return nullptr;
}

const char *outenc_cue_type(const char *filename)
{
    const enc_format *f = outenc_format(filename);
    return f != nullptr ? f->cue_type : "WAVE";
}

/* Frames gathered before one hand-over to the encoder (or resampler). */
static constexpr int ENC_BLOCK_FRAMES = 4096;

/* The writer's state, apart from the driver record that the driver table
   copies: libsndfile keeps a pointer to it for the file's I/O. */
struct enc_state {
    SNDFILE *sf;
    SRC_STATE *src; /* to the file's rate; null at the song's own */
    double ratio;   /* file rate / song rate */
    const enc_format *fmt;
    const char *filename;
    int fd;
    int regular; /* a plain file, which may be cut or removed */
    /* A FIFO (or another file without offsets) is a stream: what the
       encoder rewrites at the end (FLAC's stream information, MP3's info
       frame) is not written, and a stream leaves both unset. */
    int stream;
    int channels;
    int64_t pos;          /* the file offset libsndfile is at */
    int64_t end;          /* bytes in the file */
    int64_t unit_start;   /* where the last whole unit (page, frame) began */
    int audio_units;      /* whole units of sound (not of header) in the file */
    int64_t flac_samples; /* frames of sound in the whole FLAC frames written */
    /* The unit being written, counted once it is whole: an Ogg page comes
       in two writes, its header and its body, and a body that fails takes
       the header back with it. */
    int unit_audio;      /* it holds sound */
    int64_t unit_frames; /* the FLAC frames of sound it holds */
    int failed;          /* a write failed and was reported */
    int fill;            /* frames waiting in pcm */
    short pcm[ENC_BLOCK_FRAMES * KVOR_MAX_CHANNELS];
    float in[ENC_BLOCK_FRAMES * KVOR_MAX_CHANNELS];
    float out[ENC_BLOCK_FRAMES * KVOR_MAX_CHANNELS];
};

struct ss_outdrv_enc {
    ss_outdev dev; /* enc_drv_write, enc_drv_close */
    enc_state *st;
};

static ss_outdrv_enc enc_drv;

static void enc_fail(enc_state *s)
{
    if (!s->failed)
        outdev_report_write_error(s->filename);
    s->failed = 1;
    ss_output_write_error = 1;
}

/* Whether a unit that the encoder writes holds sound rather than the
   stream's header: a FLAC frame (its sync code), an Ogg page past the
   headers (a granule position), any MP3 block but the ID3 tag. */
static bool enc_is_audio(const enc_format *fmt, const unsigned char *p, sf_count_t n)
{
    if (fmt->ogg) {
        if (n < 14)
            return false;
        for (int b = 6; b < 14; b++)
            if (p[b] != 0)
                return true;
        return false;
    }
    if (!fmt->lossy)
        return n >= 2 && p[0] == 0xff && (p[1] & 0xfe) == 0xf8;
    return !(n >= 3 && memcmp(p, "ID3", 3) == 0);
}

/* The frames of sound a FLAC frame holds, from its header's block size
   code (with the 8 or 16 bits after the coded frame number for codes 6
   and 7); 0 when the header is cut short. */
static int64_t flac_block_frames(const unsigned char *p, sf_count_t n)
{
    if (n < 5)
        return 0;
    int code = p[2] >> 4;
    if (code == 1)
        return 192;
    if (code >= 2 && code <= 5)
        return (int64_t)576 << (code - 2);
    if (code >= 8)
        return (int64_t)256 << (code - 8);
    if (code != 6 && code != 7)
        return 0;
    /* the frame number's UTF-8-like length: its first byte's leading ones */
    int len = 1;
    for (unsigned char b = p[4]; len < 8 && (b & 0x80); b = (unsigned char)(b << 1))
        len++;
    len = len == 1 ? 1 : len - 1;
    sf_count_t at = 4 + len;
    if (code == 6)
        return at < n ? (int64_t)p[at] + 1 : 0;
    return at + 1 < n ? (((int64_t)p[at] << 8) | p[at + 1]) + 1 : 0;
}

/* After a failed write the FLAC encoder leaves its stream information
   unfinished: the total of frames is written there from the frames that
   reached the file (the checksum stays unset, as a stream may leave it). */
static void flac_put_total(enc_state *s)
{
    unsigned char b[8];
    if (pread(s->fd, b, 4, 0) != 4 || memcmp(b, "fLaC", 4) != 0 || pread(s->fd, b, 8, 18) != 8)
        return;
    uint64_t v = 0;
    for (unsigned char c : b)
        v = (v << 8) | c;
    v = (v & ~(((uint64_t)1 << 36) - 1)) | ((uint64_t)s->flac_samples & (((uint64_t)1 << 36) - 1));
    for (int n = 7; n >= 0; n--, v >>= 8)
        b[n] = (unsigned char)(v & 0xff);
    if (pwrite(s->fd, b, 8, 18) != 8)
        return;
}

/* The file's I/O for libsndfile. A write that fails at the end of the
   file takes back the unit it belongs to, so that the file ends after a
   whole FLAC frame, Ogg page or MP3 block: valid up to what was written. */
static sf_count_t enc_len(void *user)
{
    enc_state *s = (enc_state *)user;
    struct stat st;
    if (s->stream)
        return s->end;
    return fstat(s->fd, &st) == 0 ? (sf_count_t)st.st_size : -1;
}

/* On a stream the offset is only remembered: the writes away from the
   end that follow are left out. */
static sf_count_t enc_seek(sf_count_t offset, int whence, void *user)
{
    enc_state *s = (enc_state *)user;
    if (s->stream) {
        sf_count_t at = whence == SEEK_SET ? offset : whence == SEEK_CUR ? s->pos + offset
                                                                         : s->end + offset;
        if (at < 0)
            return -1;
        s->pos = at;
        return at;
    }
    off_t r = lseek(s->fd, (off_t)offset, whence);
    if (r >= 0)
        s->pos = r;
    return r;
}

static sf_count_t enc_read(void *ptr, sf_count_t count, void *user)
{
    enc_state *s = (enc_state *)user;
    if (s->stream)
        return 0;
    ssize_t r = read(s->fd, ptr, (size_t)count);
    if (r < 0)
        return 0;
    s->pos += r;
    return r;
}

/* Counts the unit last written, which is whole: a unit that started
   after it, or the end of the file, closed it. */
static void enc_count_unit(enc_state *s)
{
    s->audio_units += s->unit_audio;
    s->flac_samples += s->unit_frames;
    s->unit_audio = 0;
    s->unit_frames = 0;
}

static sf_count_t enc_write(const void *ptr, sf_count_t count, void *user)
{
    enc_state *s = (enc_state *)user;
    if (s->failed)
        return 0;

    bool appending = s->pos == s->end;
    if (s->stream && !appending) {
        s->pos += count;
        return count;
    }
    bool starts_unit = appending && (!s->fmt->ogg || (count >= 4 && memcmp(ptr, "OggS", 4) == 0));
    if (starts_unit) {
        /* the unit before is whole */
        enc_count_unit(s);
        s->unit_start = s->pos;
    }

    const char *p = (const char *)ptr;
    sf_count_t left = count;
    while (left > 0) {
        ssize_t r = write(s->fd, p, (size_t)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == EAGAIN && outdev_wait_writable(s->fd) == 0)
            continue;
        if (r <= 0) {
            if (appending && s->regular && ftruncate(s->fd, (off_t)s->unit_start) == 0) {
                s->end = s->unit_start;
                s->pos = lseek(s->fd, (off_t)s->unit_start, SEEK_SET);
                s->unit_audio = 0;
                s->unit_frames = 0;
            }
            enc_fail(s);
            return 0;
        }
        p += r;
        left -= r;
        s->pos += r;
    }
    if (s->pos > s->end)
        s->end = s->pos;
    if (starts_unit && enc_is_audio(s->fmt, (const unsigned char *)ptr, count)) {
        s->unit_audio = 1;
        if (!s->fmt->lossy)
            s->unit_frames = flac_block_frames((const unsigned char *)ptr, count);
    }
    return count;
}

static sf_count_t enc_tell(void *user)
{
    return ((enc_state *)user)->pos;
}

/* Hands n frames to libsndfile; a short write is a failure. */
static void enc_put(enc_state *s, const short *pcm, const float *flt, sf_count_t n)
{
    if (n <= 0 || s->failed)
        return;
    sf_count_t w = pcm != nullptr ? sf_writef_short(s->sf, pcm, n) : sf_writef_float(s->sf, flt, n);
    if (w != n)
        enc_fail(s);
}

/* The frames waiting in pcm go to the file, through the resampler if
   there is one; at the end, the resampler gives what it still holds. */
static void enc_flush(enc_state *s, bool last)
{
    if (!s->fmt->lossy) {
        /* FLAC: the 16-bit values themselves, sample for sample */
        enc_put(s, s->pcm, nullptr, s->fill);
        s->fill = 0;
        return;
    }

    src_short_to_float_array(s->pcm, s->in, s->fill * s->channels);
    if (s->src == nullptr) {
        enc_put(s, nullptr, s->in, s->fill);
        s->fill = 0;
        return;
    }

    SRC_DATA d;
    memset(&d, 0, sizeof(d));
    d.data_in = s->in;
    d.input_frames = s->fill;
    d.src_ratio = s->ratio;
    d.end_of_input = last ? 1 : 0;
    for (;;) {
        d.data_out = s->out;
        d.output_frames = ENC_BLOCK_FRAMES;
        int err = src_process(s->src, &d);
        if (err != 0) {
            enc_fail(s);
            break;
        }
        enc_put(s, nullptr, s->out, d.output_frames_gen);
        d.data_in += d.input_frames_used * s->channels;
        d.input_frames -= d.input_frames_used;
        if (s->failed || (d.input_frames == 0 && (!last || d.output_frames_gen == 0)))
            break;
    }
    s->fill = 0;
}

static void enc_finish(enc_state *s)
{
    if (!s->failed)
        enc_flush(s, true);

    int err = sf_close(s->sf);
    if (err != 0)
        enc_fail(s);
    enc_count_unit(s);
    if (s->failed && !s->fmt->lossy && s->audio_units > 0)
        flac_put_total(s);
    if (s->src != nullptr)
        src_delete(s->src);

    struct stat st;
    bool empty = fstat(s->fd, &st) == 0 && st.st_size == 0;
    if (close(s->fd) != 0)
        enc_fail(s);
    /* a file whose header (or whose first sound, after a failed write)
       never reached it is no file of the format */
    if (s->regular && (empty || (s->failed && s->audio_units == 0)))
        unlink(s->filename);
    free(s);
}

static int enc_drv_write(ss_outdev *dev, const int16_t *frames, int n)
{
    enc_state *s = ((ss_outdrv_enc *)dev)->st;

    for (int k = 0; k < n; k++) {
        if (s->failed)
            return k + 1;
        memcpy(s->pcm + (size_t)s->fill * s->channels, frames + (size_t)k * s->channels,
               sizeof(short) * s->channels);
        if (++s->fill == ENC_BLOCK_FRAMES) {
            enc_flush(s, false);
            if (s->failed)
                return k + 1;
        }
    }
    return n;
}

static void enc_drv_close(ss_outdev *dev)
{
    ss_outdrv_enc *d = (ss_outdrv_enc *)dev;
    enc_finish(d->st);
    d->st = nullptr;
}

/* The rate a format with fixed rates is written at: the song's own if the
   format holds it, else the next above, else the highest. */
static int enc_file_rate(const enc_format *fmt, int freq)
{
    if (fmt->rates == nullptr)
        return freq;
    int r = 0;
    for (const int *p = fmt->rates; *p != 0; p++) {
        r = *p;
        if (r >= freq)
            break;
    }
    return r;
}

/* The title and artist of the song's first song_info, as the file's tags. */
static void enc_tags(SNDFILE *sf)
{
    for (int n = 0; n < n_song_ev; n++) {
        const song_ev *e = &song[n];
        if (e->type != SONG_EV_SONG_INFO)
            continue;
        if (e->name != nullptr && e->name[0] != '\0')
            sf_set_string(sf, SF_STR_TITLE, e->name);
        if (e->str2 != nullptr && e->str2[0] != '\0')
            sf_set_string(sf, SF_STR_ARTIST, e->str2);
        return;
    }
}

/* A writer that did not open leaves no file of its own behind. */
static void enc_discard(enc_state *s)
{
    if (s->src != nullptr)
        src_delete(s->src);
    close(s->fd);
    if (s->regular)
        unlink(s->filename);
    free(s);
}

ss_outdev *d_enc(const enc_format *fmt, const char *filename, int freq, int n_channels, int *ssize)
{
    if (n_channels > fmt->max_channels) {
        outdev_note_failure("can't open driver 'wav' on file '%s': %s holds at most %d channels, not %d", filename,
                            fmt->name, fmt->max_channels, n_channels);
        return nullptr;
    }
    if (fmt->max_rate > 0 && freq > fmt->max_rate) {
        outdev_note_failure("can't open driver 'wav' on file '%s': %s holds at most %d Hz, not %d Hz", filename,
                            fmt->name, fmt->max_rate, freq);
        return nullptr;
    }

    int fd = outdev_open_file(filename, true);
    if (fd < 0) {
        outdev_note_open_failure(filename, errno);
        return nullptr;
    }

    enc_state *s = (enc_state *)kvor_realloc(nullptr, sizeof(enc_state), "encoded output");
    memset(s, 0, sizeof(*s));
    s->fmt = fmt;
    s->filename = filename;
    s->fd = fd;
    struct stat st;
    s->regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    s->stream = lseek(fd, 0, SEEK_CUR) < 0;
    s->channels = n_channels;

    int rate = enc_file_rate(fmt, freq);
    if (rate != freq) {
        s->ratio = (double)rate / freq;
        if (!src_is_valid_ratio(s->ratio)) {
            outdev_note_failure("can't open driver 'wav' on file '%s': %s holds no rate near %d Hz", filename,
                                fmt->name, freq);
            enc_discard(s);
            return nullptr;
        }
        int err = 0;
        s->src = src_new(SRC_SINC_MEDIUM_QUALITY, n_channels, &err);
        if (s->src == nullptr || (err = src_set_ratio(s->src, s->ratio)) != 0) {
            outdev_note_failure("can't open driver 'wav' on file '%s': %s", filename, src_strerror(err));
            enc_discard(s);
            return nullptr;
        }
        if (settings.verbose > 1)
            fprintf(stderr, "%s: %d Hz written at %d Hz\n", fmt->name, freq, rate);
    }

    SF_VIRTUAL_IO io = {enc_len, enc_seek, enc_read, enc_write, enc_tell};
    SF_INFO info;
    memset(&info, 0, sizeof(info));
    info.samplerate = rate;
    info.channels = n_channels;
    info.format = fmt->sf_format;
    s->sf = sf_open_virtual(&io, SFM_WRITE, &info, s);
    if (s->sf == nullptr) {
        /* libsndfile's reasons may begin with a word of their own */
        const char *why = sf_strerror(nullptr);
        if (strncmp(why, "Error : ", 8) == 0)
            why += 8;
        outdev_note_failure("can't open driver 'wav' on file '%s': %s", filename, why);
        enc_discard(s);
        return nullptr;
    }
    /* resampled floats may pass full scale a little: held, not wrapped */
    sf_command(s->sf, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    enc_tags(s->sf);

    ss_outdrv_enc *d = &enc_drv;
    d->dev.write = enc_drv_write;
    d->dev.close = enc_drv_close;
    d->st = s;
    *ssize = (int)sizeof(*d);
    return &d->dev;
}
