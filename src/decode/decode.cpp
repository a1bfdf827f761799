/*
 * Kvorane - sample decoding: little-endian readers and PCM samples into
 * plain channel buffers, for the loaders and the engine's paging; sound
 * files of other codings (24/32-bit, float, AIFF, FLAC, Ogg, MP3) through libsndfile.
 */
#include "base/base.h"
#include "decode/decode.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <sndfile.h>

/* One byte, or 0 once the file has ended: header fields cut off by the end
   of the file read as zero bytes. */
static int get_byte(FILE *f)
{
    int c = fgetc(f);
    return c == EOF ? 0 : c;
}

/* Reads 2 bytes least significant first: 0 to 65535. */
int fget16(FILE *f)
{
    int lo = get_byte(f);
    int hi = get_byte(f);
    return lo | (hi << 8);
}

/* Reads 4 bytes least significant first; the 32-bit pattern as a signed int. */
int fget32(FILE *f)
{
    uint32_t v = 0;
    for (int k = 0; k < 4; k++)
        v |= (uint32_t)get_byte(f) << (8 * k);
    return (int)v;
}

/* Decodes one stored sample: 8-bit data is always unsigned, 16-bit data
   signed or offset by 32768. Returns 0.0 once the file has ended, also for a
   sample whose bytes are cut off by the end. */
sample_t load_sample(FILE *f, int bits, int sign)
{
    if (feof(f))
        return 0.0;

    int value;
    if (bits == 8) {
        int b = fgetc(f);
        if (b == EOF)
            return 0.0;
        value = (b - 128) * 256;
    }
    else {
        int lo = fgetc(f);
        int hi = fgetc(f);
        if (lo == EOF || hi == EOF)
            return 0.0;
        int v = lo | (hi << 8);
        if (sign)
            value = v >= 32768 ? v - 65536 : v;
        else
            value = v - 32768;
    }
    return value / 32768.0;
}

/* One stored sample from its bytes, as load_sample decodes it. */
static inline sample_t decode_sample(const unsigned char *b, int bits, int sign)
{
    int value;
    if (bits == 8)
        value = (b[0] - 128) * 256;
    else {
        int v = b[0] | (b[1] << 8);
        if (sign)
            value = v >= 32768 ? v - 65536 : v;
        else
            value = v - 32768;
    }
    return value / 32768.0;
}

/* Reads p->frames interleaved frames from the current position of f into the
   channel buffers of p: the samples that load_sample would give one by one
   (0.0 from the end of the file on, also for a sample cut off by it), read
   in large pieces. The file is left just after the bytes taken, as
   load_sample leaves it. */
void load_pcm_wave(FILE *f, const ss_pcm *p)
{
    const int bytes = p->bits == 8 ? 1 : 2;
    const long long total = p->frames > 0 && p->n_channels > 0 ? (long long)p->frames * p->n_channels : 0;
    const int nch = p->n_channels;
    unsigned char buf[16384];
    bool ended = false;
    long long done = 0;
    int frame = 0, c = 0;

    while (done < total) {
        long long want = total - done;
        if (want > (long long)sizeof buf / bytes)
            want = (long long)sizeof buf / bytes;
        size_t got = 0;
        if (!ended) {
            if (feof(f))
                ended = true;
            else {
                got = fread(buf, 1, (size_t)want * bytes, f);
                if (got < (size_t)want * bytes)
                    ended = true;
            }
        }
        long long whole = (long long)(got / bytes);

        for (long long j = 0; j < want; j++) {
            sample_t s = j < whole ? decode_sample(buf + j * bytes, p->bits, p->sign) : 0.0;
            if (p->chan != nullptr && p->chan[c] != nullptr)
                p->chan[c][frame] = s;
            if (++c == nch) {
                c = 0;
                frame++;
            }
        }
        done += want;
    }
}

/* ------------------------------------------------------------------ */
/* Sound files read through libsndfile                                 */

/* libsndfile reads the open stdio file through these, so that the file
   that the engine opened (and found still there) is the one decoded. */
static sf_count_t vio_len(void *user)
{
    FILE *f = (FILE *)user;
    off_t pos = ftello(f);
    if (pos < 0 || fseeko(f, 0, SEEK_END) != 0)
        return 0;
    off_t end = ftello(f);
    fseeko(f, pos, SEEK_SET);
    return end > 0 ? (sf_count_t)end : 0;
}

static sf_count_t vio_seek(sf_count_t offset, int whence, void *user)
{
    FILE *f = (FILE *)user;
    if (fseeko(f, (off_t)offset, whence) != 0)
        return -1;
    return (sf_count_t)ftello(f);
}

static sf_count_t vio_read(void *ptr, sf_count_t count, void *user)
{
    if (count <= 0)
        return 0;
    return (sf_count_t)fread(ptr, 1, (size_t)count, (FILE *)user);
}

static sf_count_t vio_write(const void *, sf_count_t, void *)
{
    return 0; /* sample files are only read */
}

static sf_count_t vio_tell(void *user)
{
    return (sf_count_t)ftello((FILE *)user);
}

static SF_VIRTUAL_IO vio = {vio_len, vio_seek, vio_read, vio_write, vio_tell};

/* Opens f from its start for reading with libsndfile; null on failure. */
static SNDFILE *sound_open(FILE *f, SF_INFO *info)
{
    memset(info, 0, sizeof *info);
    if (fseeko(f, 0, SEEK_SET) != 0)
        return nullptr;
    return sf_open_virtual(&vio, SFM_READ, info, f);
}

/* True for the codings in which libsndfile lands on a frame exactly when it
   seeks: uncompressed ones, and FLAC. Its seeks in Vorbis and MP3 land
   elsewhere, and an Opus seek decodes from another state; those pages are
   decoded from the start of the file instead. */
static bool seeks_exactly(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return true;
    default:
        return false;
    }
}

/* The name libsndfile gives a major format or a coding, or "". */
static const char *format_name(int format)
{
    SF_FORMAT_INFO fi;
    memset(&fi, 0, sizeof fi);
    fi.format = format;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) != 0 || fi.name == nullptr)
        return "";
    return fi.name;
}

bool ss_sound_probe(FILE *f, ss_sound_info *info, char *why, size_t why_size)
{
    SF_INFO si;
    SNDFILE *sf = sound_open(f, &si);
    if (sf == nullptr) {
        if (why != nullptr && why_size > 0)
            snprintf(why, why_size, "%s", sf_strerror(nullptr));
        return false;
    }
    memset(info, 0, sizeof *info);
    info->frames = si.frames > 0 ? (int64_t)si.frames : 0;
    info->n_channels = si.channels;
    info->s_rate = si.samplerate;
    info->coding = seeks_exactly(si.format) ? SS_CODING_SEEK : SS_CODING_STREAM;
    snprintf(info->what, sizeof info->what, "%s, %s",
             format_name(si.format & SF_FORMAT_TYPEMASK), format_name(si.format & SF_FORMAT_SUBMASK));
    sf_close(sf);
    return true;
}

/* Frames decoded at a time: the interleaved buffer of one piece. */
static constexpr int SOUND_PIECE = 1024;

/* Reads the frames of p through libsndfile: to frame offset by a seek,
   or, for a coding it cannot seek in exactly (or should the seek fail), by
   decoding the frames before it; then frames of them into the channel
   buffers. A sample that is no number (a float file may hold one) is
   silence. */
static void sound_page(FILE *f, const ss_pcm *p)
{
    const int nch = p->n_channels;
    if (p->chan == nullptr)
        return;
    long long filled = 0;
    SF_INFO si;
    SNDFILE *sf = nch >= 1 && nch <= KVOR_MAX_CHANNELS ? sound_open(f, &si) : nullptr;

    if (sf != nullptr && si.channels == nch) {
        /* pages load on the main thread alone (an instrument with a paged
           voice is mixed there): one buffer for the process, where one per
           thread had every render helper zero 128 KB of its own at its
           start */
        static double buf[SOUND_PIECE * KVOR_MAX_CHANNELS];
        sf_count_t skip = p->offset > 0 ? p->offset : 0;
        if (skip > 0 && p->coding == SS_CODING_SEEK) {
            if (sf_seek(sf, skip, SEEK_SET) == skip)
                skip = 0;
            else if (sf_seek(sf, 0, SEEK_SET) != 0)
                skip = -1; /* nowhere to start from: the page stays silent */
        }
        while (skip > 0) {
            sf_count_t got = sf_readf_double(sf, buf, skip < SOUND_PIECE ? skip : SOUND_PIECE);
            if (got <= 0)
                break;
            skip -= got;
        }
        while (skip == 0 && filled < p->frames) {
            long long want = p->frames - filled;
            sf_count_t got = sf_readf_double(sf, buf, want < SOUND_PIECE ? want : SOUND_PIECE);
            if (got <= 0)
                break;
            for (sf_count_t k = 0; k < got; k++)
                for (int c = 0; c < nch; c++) {
                    double s = buf[k * nch + c];
                    if (p->chan[c] != nullptr)
                        p->chan[c][filled + k] = std::isfinite(s) ? s : 0.0;
                }
            filled += got;
        }
    }
    if (sf != nullptr)
        sf_close(sf);
    for (int c = 0; c < nch; c++)
        if (p->chan[c] != nullptr && filled < p->frames)
            memset(p->chan[c] + filled, 0, (size_t)(p->frames - filled) * sizeof(sample_t));
}

void ss_page_fill(FILE *f, const ss_pcm *p)
{
    if (p->coding == SS_CODING_SEEK || p->coding == SS_CODING_STREAM) {
        sound_page(f, p);
        return;
    }
    long long pos = (long long)p->f_pos + (long long)(p->bits / 8) * p->offset * p->n_channels;
    if (pos >= 0 && pos <= LONG_MAX)
        fseek(f, (long)pos, SEEK_SET);
    load_pcm_wave(f, p);
}

int ss_page_lost = 0;

/* Opens the file of a paged wave again for its next page. A file that has
   gone (deleted or made unreadable while the song plays) is reported, and
   ss_page_lost tells the render loop, which stops as at a failed load. */
FILE *ss_page_open(const char *filename)
{
    FILE *f = fopen(filename, "rb");
    if (f == nullptr) {
        kvor_progress_clear();
        fprintf(stderr, "Can't open '%s'\n", filename);
        ss_page_lost = 1;
    }
    return f;
}

/* ------------------------------------------------------------------ */
/* A compressed sound held in memory (a SoundFont's Ogg Vorbis sample)  */

namespace {
struct mem_sound {
    const unsigned char *data;
    sf_count_t n, pos;
};
} // namespace

static sf_count_t mem_len(void *user)
{
    return ((mem_sound *)user)->n;
}

static sf_count_t mem_seek(sf_count_t offset, int whence, void *user)
{
    mem_sound *m = (mem_sound *)user;
    sf_count_t to = whence == SEEK_SET ? offset : (whence == SEEK_CUR ? m->pos + offset : m->n + offset);
    if (to < 0 || to > m->n)
        return -1;
    m->pos = to;
    return to;
}

static sf_count_t mem_read(void *ptr, sf_count_t count, void *user)
{
    mem_sound *m = (mem_sound *)user;
    sf_count_t k = count < m->n - m->pos ? count : m->n - m->pos;
    if (k <= 0)
        return 0;
    memcpy(ptr, m->data + m->pos, (size_t)k);
    m->pos += k;
    return k;
}

static sf_count_t mem_tell(void *user)
{
    return ((mem_sound *)user)->pos;
}

int64_t ss_decode_memory(const unsigned char *data, size_t n, int64_t max_frames, int16_t **out, char *why,
                         size_t why_size)
{
    *out = nullptr;
    static SF_VIRTUAL_IO mem_io = {mem_len, mem_seek, mem_read, vio_write, mem_tell};
    mem_sound m{data, (sf_count_t)n, 0};
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE *sf;
    {
        /* the library keeps the error of a failed open in one place for
           every thread: streams decoded side by side open in turn */
        static std::mutex opening;
        std::lock_guard<std::mutex> hold(opening);
        sf = sf_open_virtual(&mem_io, SFM_READ, &info, &m);
        if (sf == nullptr) {
            snprintf(why, why_size, "%s", sf_strerror(nullptr));
            return -1;
        }
    }
    if (info.channels < 1 || info.channels > 8) {
        snprintf(why, why_size, "%d channels", info.channels);
        sf_close(sf);
        return -1;
    }
    /* the decoded frames are read as 16-bit samples, a piece at a time,
       the first channel kept; never more than max_frames */
    int16_t *buf = nullptr;
    int size = 0;
    int64_t frames = 0;
    short piece[4096];
    int per = (int)(sizeof piece / sizeof piece[0]) / info.channels;
    for (;;) {
        sf_count_t got = sf_readf_short(sf, piece, per);
        if (got <= 0)
            break;
        if (frames + got > max_frames || frames + got > INT_MAX / 2) {
            snprintf(why, why_size, "more than %lld decoded frames", (long long)max_frames);
            free(buf);
            sf_close(sf);
            return -1;
        }
        buf = (int16_t *)kvor_grow(buf, &size, (int)(frames + got), 4096, sizeof(int16_t), "decoded sample");
        for (sf_count_t k = 0; k < got; k++)
            buf[frames + k] = piece[k * info.channels];
        frames += got;
    }
    sf_close(sf);
    *out = buf;
    return frames;
}
