/*
 * Kvorane - WAV samples and Gravis patches: sample files (WAV, and AIFF,
 * FLAC, Ogg, Opus, MP3 through libsndfile) into waves, patches into
 * instrument layers, and the helpers every loader shares.
 */
#include "base/base.h"
#include "loaders/loaders_internal.h"
#include "decode/decode.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "engine/engine.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

file_ptr open_on_libpath(const char *file)
{
    return file_ptr(file != nullptr ? libpath_fopen(file, "rb") : nullptr);
}

/* Bytes from the current position to the end of the file (0 when unknown). */
long bytes_left(FILE *f)
{
    long pos = ftell(f);
    if (pos < 0 || fseek(f, 0, SEEK_END) != 0)
        return 0;
    long end = ftell(f);
    fseek(f, pos, SEEK_SET);
    return end > pos ? end - pos : 0;
}

/* Prepares a wave held whole; false when a channel array could not be had. */
bool prepare_whole(ss_wave *w)
{
    ss_prepare_wave(w);
    for (int c = 0; c < w->n_channels; c++)
        if (w->wave == nullptr || w->wave[c] == nullptr)
            return false;
    return true;
}

/* Adds a wave held whole to the instrument; a wave the instrument could not
   take is freed, and false returned. */
bool add_layer(ss_ins *i, ss_wave *w)
{
    int before = i->n_layers;
    ss_ins_add_layer(i, w);
    if (i->n_layers == before) {
        ss_free_wave(w);
        return false;
    }
    return true;
}

/* Keeps a sample's loop inside it: the end on one of its frames, the start
   between frame 0 and the end. */
void clamp_loop(double *loop_start, double *loop_end, int size)
{
    double last = size > 0 ? size - 1 : 0;
    if (*loop_end > last)
        *loop_end = last;
    if (*loop_end < 0.0)
        *loop_end = 0.0;
    if (*loop_start > *loop_end)
        *loop_start = *loop_end;
    if (*loop_start < 0.0)
        *loop_start = 0.0;
}

/* ------------------------------------------------------------------ */
/* Sample files                                                        */

/* WAV format tags: integer PCM, floating point, and the extensible header
   around either. */
static constexpr int WAVE_FORMAT_PCM = 1;
static constexpr int WAVE_FORMAT_FLOAT = 3;
static constexpr int WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

/* The data length that writers unable to seek back (ffmpeg into a pipe)
   leave in the header: the data runs to the end of the file. */
static constexpr uint32_t WAV_LENGTH_UNKNOWN = 0xFFFFFFFFu;

/* Why the last sample file failed to load, in words. */
static char load_error[512];

const char *ss_load_wav_error(void)
{
    return load_error;
}

/* Keeps the reason of a failed load and returns false. */
static bool fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static bool fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(load_error, sizeof load_error, fmt, ap);
    va_end(ap);
    return false;
}

/* What the walk of a WAV file's chunks finds. */
enum wav_kind {
    WAV_NONE,     /* not a RIFF WAVE file */
    WAV_BROKEN,   /* a WAVE file without a usable fmt or data chunk */
    WAV_PCM,      /* 8- or 16-bit PCM of 1 to 16 channels: read here, byte for byte */
    WAV_CHANNELS, /* a channel count outside 1 to 16 */
    WAV_OTHER     /* any other coding: left to libsndfile */
};

/* The layout of a WAV file's samples, read from its header. */
struct wav_layout {
    int n_channels;
    int s_rate;
    int tag;               /* format tag, the sub-format's for the extensible header */
    int bits;              /* bits per sample from the block alignment */
    int bits_field;        /* bits per sample as the header writes them */
    long f_pos;            /* byte offset of the first sample */
    uint32_t declared_len; /* data length the header gives, bytes */
    int64_t data_len;      /* data bytes the file holds, at most declared_len */
    const char *why;       /* for WAV_BROKEN: what is missing */
};

static bool id_is(const char id[4], const char *want)
{
    return memcmp(id, want, 4) == 0;
}

/* Reads the header of a WAV file from its start. The "fmt " and "data"
   chunks are found by walking the chunk list, so LIST, fact, cue and other
   chunks may come before or between them. */
static wav_kind wav_read_layout(FILE *fp, wav_layout *out)
{
    wav_layout l = {};
    *out = l;
    char id[4];
    if (fread(id, 1, 4, fp) != 4) /* RIFF identifier, not compared */
        return WAV_NONE;
    fget32(fp); /* RIFF length, not used: the file's end bounds the walk */
    if (fread(id, 1, 4, fp) != 4 || !id_is(id, "WAVE"))
        return WAV_NONE;

    bool have_fmt = false, have_data = false;
    out->why = "it has no format chunk";

    while (!(have_fmt && have_data)) {
        if (fread(id, 1, 4, fp) != 4) {
            out->why = have_fmt ? "it has no data chunk" : "it has no format chunk";
            return WAV_BROKEN; /* the chunks ended without fmt or data */
        }
        uint32_t len = (uint32_t)fget32(fp);
        if (feof(fp)) {
            out->why = "it ends inside a chunk header";
            return WAV_BROKEN;
        }
        long start = ftell(fp);
        if (start < 0)
            return WAV_BROKEN;
        int64_t left = bytes_left(fp);

        if (id_is(id, "data") && !have_data) {
            have_data = true;
            l.f_pos = start;
            l.declared_len = len;
            /* A data length beyond what the file holds covers only the
               bytes that are there. */
            l.data_len = (int64_t)len < left ? (int64_t)len : left;
        }
        else if (id_is(id, "fmt ") && !have_fmt) {
            /* The format needs tag, channels, rate, byte rate and block
               alignment: 14 bytes. */
            if (len < 14 || (int64_t)len > left) {
                out->why = len < 14 ? "its format chunk is too short" : "its format chunk runs past its end";
                return WAV_BROKEN;
            }
            l.tag = fget16(fp);
            l.n_channels = (int16_t)fget16(fp);
            l.s_rate = fget32(fp);
            fget32(fp); /* bytes per second, not used */
            int align = fget16(fp);
            if (len >= 16)
                l.bits_field = fget16(fp);
            /* The extensible format (mpg321 and most recorders write it)
               says in its sub-format what it holds: the GUID's first two
               bytes. */
            if (l.tag == WAVE_FORMAT_EXTENSIBLE && len >= 26) {
                fget16(fp);         /* size of the extension */
                fget16(fp);         /* valid bits per sample */
                fget32(fp);         /* speaker positions */
                l.tag = fget16(fp); /* sub-format */
            }
            l.bits = l.n_channels > 0 ? (align / l.n_channels) * 8 : 0;
            have_fmt = true;
        }
        /* The next chunk follows this one's data and its pad byte. */
        int64_t next = (int64_t)start + len + (len & 1);
        if (!(have_fmt && have_data) && (next > LONG_MAX || fseek(fp, (long)next, SEEK_SET) != 0)) {
            out->why = "a chunk runs past its end";
            return WAV_BROKEN;
        }
    }
    l.why = nullptr;
    *out = l;
    if (l.n_channels < 1 || l.n_channels > KVOR_MAX_CHANNELS)
        return WAV_CHANNELS;
    if (l.tag == WAVE_FORMAT_PCM && (l.bits == 8 || l.bits == 16))
        return WAV_PCM;
    return WAV_OTHER;
}

/* True when the layout holds all the data its header declares (or
   declares the data as running to the end of the file). A writer that died
   half-way leaves less. */
static bool wav_complete(const wav_layout *l)
{
    return l->declared_len == WAV_LENGTH_UNKNOWN || (int64_t)l->declared_len == l->data_len;
}

/* The coding of a WAV file in words, for a message: "24-bit PCM". */
static std::string wav_coding(const wav_layout *l)
{
    int bits = l->bits_field > 0 ? l->bits_field : l->bits;
    char b[64];
    if (l->tag == WAVE_FORMAT_PCM)
        snprintf(b, sizeof b, "%d-bit PCM", bits);
    else if (l->tag == WAVE_FORMAT_FLOAT)
        snprintf(b, sizeof b, "%d-bit float", bits);
    else
        snprintf(b, sizeof b, "format 0x%04x (%d bits)", l->tag, bits);
    return b;
}

/* Charges the song's memory account with the samples of a wave about to be
   made from file; false, with a message naming the bound, when they would
   pass it. */
static bool charge_samples(size_t bytes, const char *file)
{
    if (kvor_mem_charge(bytes))
        return true;
    kvor_progress_clear();
    fprintf(stderr, "kvor: the song needs more memory than its bound of %zu MB (samples of '%s')\n",
            kvor_mem_limit >> 20, file);
    return false;
}

/* Bytes of memory that a page of p_size frames of n_channels takes. */
static size_t page_bytes(int p_size, int n_channels)
{
    return (size_t)(p_size > 0 ? p_size : 1) * (size_t)n_channels * sizeof(sample_t);
}

/* A sample file as the loader reads it: 8- and 16-bit PCM WAV files here,
   byte for byte, every other layout through libsndfile. */
struct wav_source {
    std::string path;
    int coding;        /* SS_CODING_PCM: the layout below; otherwise the sound's */
    wav_layout l;      /* the WAV header, for SS_CODING_PCM */
    ss_sound_info snd; /* what libsndfile found, for the other codings */
};

static const char *plural(int n)
{
    return n == 1 ? "" : "s";
}

/* Reads how the file at path holds its samples. A file of the converters'
   cache must be a whole sound file, or it is removed: the command that made
   it wrote garbage or died half-way, and a later run converts again
   instead of failing on it for ever. False with the reason kept. */
static bool wav_examine(const std::string &path, bool cached, wav_source *src)
{
    bool ok = false;
    {
        file_ptr f(fopen(path.c_str(), "rb"));
        if (!f)
            return fail("it cannot be opened: %s", strerror(errno));
        wav_layout l;
        wav_kind kind = wav_read_layout(f.get(), &l);
        src->path = path;
        src->l = l;
        char why[160] = "";
        if (kind == WAV_PCM) {
            src->coding = SS_CODING_PCM;
            ok = !cached || wav_complete(&l) || fail("the converted WAV file is cut short");
        }
        else if (kind == WAV_CHANNELS)
            fail("%s with %d channel%s: 1 to %d channels can be played", wav_coding(&l).c_str(), l.n_channels,
                 plural(l.n_channels), KVOR_MAX_CHANNELS);
        else if (ss_sound_probe(f.get(), &src->snd, why, sizeof why)) {
            src->coding = src->snd.coding;
            int n = src->snd.n_channels;
            if (n < 1 || n > KVOR_MAX_CHANNELS)
                fail("%s with %d channel%s: 1 to %d channels can be played", src->snd.what, n, plural(n),
                     KVOR_MAX_CHANNELS);
            else if (kind == WAV_OTHER && cached && !wav_complete(&l))
                fail("the converted WAV file is cut short");
            else
                ok = true;
        }
        else if (kind == WAV_OTHER)
            fail("%s with %d channel%s is not supported (libsndfile: %s)", wav_coding(&l).c_str(), l.n_channels,
                 plural(l.n_channels), why);
        else if (kind == WAV_BROKEN)
            fail("a damaged WAV file: %s", l.why != nullptr ? l.why : "its chunks cannot be walked");
        else
            fail("not a sound file that can be read (libsndfile: %s)", why);
    }
    if (!ok && cached)
        unlink(path.c_str());
    return ok;
}

/* True when the name ends in ".wav" exactly: such a file is never handed
   to the converters. */
static bool wav_named(const char *path)
{
    const char *dot = strrchr(path, '.');
    return dot != nullptr && strcmp(dot, ".wav") == 0;
}

/* Finds and examines the sample file for a script name: a '|' command's
   cache file; or the library path's file, read directly when it can be, and
   otherwise made a WAV file by the converters. */
static bool wav_find(const char *file, wav_source *src)
{
    if (file[0] == '|') {
        const char *path = transconv_pipe(file + 1, ".wav", "kvor");
        if (path == nullptr)
            return fail("the command's cache file cannot be made");
        std::string p = path;
        if (access(p.c_str(), F_OK) != 0)
            return fail("the command wrote no file");
        return wav_examine(p, true, src);
    }

    const char *found = libpath_locate(file);
    if (found == nullptr)
        return fail("no such file on the library path");
    /* The located path lives in a buffer that transconv may reuse. */
    std::string located = found;
    if (wav_examine(located, false, src))
        return true;
    if (wav_named(located.c_str()))
        return false;

    /* What libsndfile cannot read goes to the converters. */
    std::string direct = load_error;
    const char *path = transconv(located.c_str(), ".wav", "kvor");
    if (path == nullptr)
        return fail("%s", direct.c_str());
    std::string p = path;
    if (access(p.c_str(), F_OK) != 0)
        return fail("%s; and no converter made a WAV file of it", direct.c_str());
    return wav_examine(p, true, src);
}

/* Describes a sample file as a paged wave: the header is read and the
   memory of the page is taken and charged to the song (so that a sample
   that cannot be held fails here, not in silence later), but no sample is
   read. Returns the new wave, or null with nothing left allocated or open
   and the reason kept for ss_load_wav_error. */
ss_wave *ss_load_wav_file(const char *file, double base_freq, double min_freq, double max_freq,
                          double loop_start, double loop_end, int first_channel, int skip_channels)
{
    load_error[0] = '\0';
    if (file == nullptr) {
        fail("no file name");
        return nullptr;
    }
    wav_source src;
    if (!wav_find(file, &src))
        return nullptr;

    /* Frame count: 16-bit data has two bytes a sample. A wave's size is an
       int, so longer data is cut to what an int can count. */
    double frames;
    int n_channels, s_rate;
    if (src.coding == SS_CODING_PCM) {
        int64_t data_len = src.l.data_len > INT_MAX ? INT_MAX : src.l.data_len;
        frames = (double)data_len;
        if (src.l.bits == 16)
            frames /= 2;
        frames /= src.l.n_channels;
        n_channels = src.l.n_channels;
        s_rate = src.l.s_rate;
    }
    else {
        frames = (double)(src.snd.frames > INT_MAX ? INT_MAX : src.snd.frames);
        n_channels = src.snd.n_channels;
        s_rate = src.snd.s_rate;
    }
    /* An empty data chunk gives a wave of no frames, which plays nothing. */
    int size = (int)frames;

    int p_size;
    if (settings.ss_page_size < 1)
        p_size = -1; /* no page limit: the whole wave */
    else if (frames > settings.ss_page_size)
        p_size = settings.ss_page_size;
    else
        p_size = size;

    size_t bytes = page_bytes(p_size < 1 ? size : p_size, n_channels);
    if (!charge_samples(bytes, file)) {
        fail("the song's memory bound is reached");
        return nullptr;
    }
    ss_wave *w = ss_alloc_wave(size, n_channels, s_rate, p_size);
    if (w != nullptr) {
        w->filename = strdup(src.path.c_str());
        if (w->filename != nullptr && !prepare_whole(w)) {
            free(w->filename);
            w->filename = nullptr;
        }
    }
    if (w == nullptr || w->filename == nullptr) {
        ss_free_wave(w);
        kvor_mem_release(bytes);
        fail("out of memory");
        return nullptr;
    }
    w->base_freq = base_freq;
    w->min_freq = min_freq;
    w->max_freq = max_freq;
    w->loop_start = loop_start;
    w->loop_end = loop_end < 0 ? frames : loop_end;
    w->first_channel = first_channel;
    w->skip_channels = skip_channels;
    w->p_offset = size; /* no page yet: the first read loads one */
    w->coding = src.coding;
    if (src.coding == SS_CODING_PCM) {
        w->f_pos = src.l.f_pos;
        w->bits = src.l.bits;
        w->sign = 1;
    }
    return w;
}

/* ------------------------------------------------------------------ */
/* Gravis Ultrasound patches                                           */

static constexpr int PAT_HEADER_SIZE = 239; /* patch, instrument and layer headers */
static constexpr int PAT_SAMPLE_HEADER_SIZE = 96;

/* Little-endian fields of a header held in memory. */
int le16(const unsigned char *p) { return p[0] | (p[1] << 8); }
int le32(const unsigned char *p)
{
    return (int)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24));
}

/* The envelope's level moves by the rate's step every tick of the
   Gravis synthesizer, 44100 ticks a second, on a scale whose full level
   is 2^30 and whose step unit is 2^9. */
static constexpr double PAT_TICKS_PER_SEC = 44100.0;
static constexpr double PAT_STEP_UNIT = 512.0 / 1073741824.0;

/* LFO rate and sweep bytes: a rate of 38 is one cycle a second; a sweep
   byte brings the depth in over that many 32.5 ms. */
static constexpr double PAT_LFO_RATE_UNIT = 1.0 / 38.0;
static constexpr double PAT_SWEEP_UNIT = 0.0325;

/* A rate byte: a 6-bit step and a 2-bit range, each range eight times
   slower than the one before, as levels per second (a step of 0, which
   would never arrive, moves at the slowest). */
double ss_pat_rate(int byte)
{
    int m = byte & 0x3F;
    int range = (byte >> 6) & 3;
    if (m == 0)
        m = 1;
    return (double)(m << (3 * (3 - range))) * PAT_TICKS_PER_SEC * PAT_STEP_UNIT;
}

/* The most a quiet sample is amplified by. */
static constexpr double PAT_MAX_VOLUME = 16.0;

/* The gain that brings the sample's largest magnitude to full scale, as
   a patch without an amplification of its own is played. */
static double pat_volume(const ss_wave *w)
{
    double peak = 0.0;
    const sample_t *x = w->wave[0];
    for (int k = 0; k < w->p_size; k++)
        if (fabs(x[k]) > peak)
            peak = fabs(x[k]);
    if (!(peak * PAT_MAX_VOLUME > 1.0))
        return PAT_MAX_VOLUME;
    return 1.0 / peak;
}

/* What the sample header h says of the envelope, LFOs, pan and scale
   tuning. An envelope shapes a looping sample only, as the sustain
   that every looping patch is played with asks, and not one whose six
   rates are all the fastest or whose last offset stays high: those
   sound at the sample's own level. */
void ss_pat_read_patch(const unsigned char *h, ss_pat_patch *p)
{
    *p = ss_pat_patch{};
    p->present = 1;
    int mode = h[55];
    bool all_fast = true;
    for (int s = 0; s < SS_PAT_STAGES; s++) {
        p->rate[s] = ss_pat_rate(h[37 + s]);
        p->offset[s] = h[43 + s] / 256.0;
        if (h[37 + s] != 63)
            all_fast = false;
    }
    p->envelope = (mode & 4) != 0 && !all_fast && h[43 + 5] < 100;

    /* balance 0 to 15, 7 and 8 both the centre */
    int b = h[36] & 15;
    int midi = (b - (b < 8 ? 7 : 8)) * 63 / 7 + 64;
    p->pan = midi == 64 ? 0.0 : (midi - 64) / 63.0;
    if (p->pan < -1.0)
        p->pan = -1.0;

    if (h[50] != 0 && h[51] != 0) {
        p->trem_freq = h[50] * PAT_LFO_RATE_UNIT;
        p->trem_depth = h[51] / 1024.0;
        p->trem_sweep = h[49] * PAT_SWEEP_UNIT;
    }
    if (h[53] != 0 && h[54] != 0) {
        p->vib_freq = h[53] * PAT_LFO_RATE_UNIT;
        p->vib_depth = h[54] * 200.0 / 128.0;
        p->vib_sweep = h[52] * PAT_SWEEP_UNIT;
    }

    p->scale_freq = le16(h + 56);
    if (p->scale_freq > 127)
        p->scale_freq = 127;
    p->scale_factor = le16(h + 58);
    if (p->scale_factor > 2048)
        p->scale_factor = 2048;
}

/* Turns a ping-pong loop into a forward one: the loop is followed by its
   mirror image, so the buffer grows by the loop length. The loop points are
   already inside the sample. The grown buffer is charged to the song and
   the old one given back. False (the wave unchanged) when the grown buffer
   cannot be had. */
static bool pat_unroll_pingpong(ss_wave *w, const char *file)
{
    int size = (int)w->size;
    double ls = w->loop_start, le = w->loop_end;
    int64_t loop_len = (int64_t)(le - ls);
    int64_t new_size = size + loop_len;
    if (new_size + 1 > INT_MAX)
        return false;

    /* the sample past the end that the buffer also holds is not counted */
    size_t bytes = page_bytes((int)new_size, 1);
    if (!charge_samples(bytes, file))
        return false;
    sample_t *old = w->wave[0];
    sample_t *buf = (sample_t *)calloc((size_t)(new_size + 1), sizeof(sample_t));
    if (buf == nullptr) {
        kvor_mem_release(bytes);
        return false;
    }

    int le_i = (int)le;
    int64_t n = 0;
    for (int k = 0; k <= le_i; k++)
        buf[n++] = old[k];
    for (int k = le_i; k >= 0 && k >= ls; k--)
        buf[n++] = old[k];
    for (int k = le_i + 1; k < size; k++)
        buf[n++] = old[k];

    w->loop_end = le + (double)loop_len;
    w->size = (double)new_size;
    w->p_size = (int)new_size;
    free(old);
    kvor_mem_release(page_bytes(size, 1));
    w->wave[0] = buf;
    return true;
}

/* The memory a wave held whole has been charged with. */
static size_t whole_wave_bytes(const ss_wave *w)
{
    return page_bytes(w->p_size, w->n_channels);
}

/* Takes back the layers that one load added to i from index `before` on,
   freeing their waves and giving their memory back to the song. */
static void pat_undo(ss_ins *i, int before)
{
    for (int n = before; n < i->n_layers; n++) {
        kvor_mem_release(whole_wave_bytes(i->layers[n]));
        ss_free_wave(i->layers[n]);
    }
    if (i->n_layers > before)
        i->n_layers = before;
}

/* Loads every wave sample of the first layer of a Gravis patch as a layer of
   i, each held whole and charged to the song's memory. Returns 0 (also when
   loading stopped early at a negative root frequency or a damaged sample
   header), or SS_ERR_OPEN, SS_ERR_MAGIC, SS_ERR_MAGIC2, or SS_ERR_MEMORY
   when a sample's memory could not be had or passes the song's bound; on a
   negative result no layer was added. */
int ss_load_pat_file(ss_ins *i, const char *file)
{
    file_ptr f = open_on_libpath(file);
    if (!f)
        return SS_ERR_OPEN;
    FILE *fp = f.get();

    char magic[13] = {0};
    if (fread(magic, 1, 12, fp) != 12 || strcmp(magic, "GF1PATCH110") != 0)
        return SS_ERR_MAGIC;
    char id[11] = {0};
    if (fread(id, 1, 10, fp) != 10 || strcmp(id, "ID#000002") != 0)
        return SS_ERR_MAGIC2;

    unsigned char head[PAT_HEADER_SIZE];
    if (fread(head + 22, 1, PAT_HEADER_SIZE - 22, fp) != (size_t)(PAT_HEADER_SIZE - 22))
        return 0; /* no sample count: nothing to load */
    /* head[87..88] holds the master volume, which is not used. */
    int n = head[198];
    int before = i->n_layers;

    for (int k = 0; k < n; k++) {
        unsigned char h[PAT_SAMPLE_HEADER_SIZE];
        if (fread(h, 1, PAT_SAMPLE_HEADER_SIZE, fp) != (size_t)PAT_SAMPLE_HEADER_SIZE)
            break; /* the file ends inside a sample header */

        int64_t data_len = (uint32_t)le32(h + 8);
        double loop_start = le32(h + 12);
        double loop_end = le32(h + 16);
        int s_rate = le16(h + 20);
        double min_freq = le32(h + 22) / 1000.0;
        double max_freq = le32(h + 26) / 1000.0;
        double base_freq = le32(h + 30) / 1000.0;
        int mode = h[55];
        if (base_freq < 0)
            break;

        /* The data cannot be longer than what the file still holds. */
        int64_t left = bytes_left(fp);
        if (data_len > left)
            data_len = left;
        long data_start = ftell(fp);

        bool wide = (mode & 1) != 0;
        bool is_signed = (mode & 2) == 0;
        bool loops = (mode & 4) != 0;
        bool pingpong = (mode & 8) != 0;
        int64_t frames = data_len;
        if (wide) {
            frames /= 2;
            loop_start /= 2.0;
            loop_end /= 2.0;
        }

        if (frames < 1) {
            /* An empty wave sample has nothing to play. */
            if (data_start >= 0)
                fseek(fp, data_start + (long)data_len, SEEK_SET);
            continue;
        }
        if (frames > INT_MAX)
            break;

        size_t bytes = page_bytes((int)frames, 1);
        if (!charge_samples(bytes, file)) {
            pat_undo(i, before);
            return SS_ERR_MEMORY;
        }
        ss_wave *w = ss_alloc_wave((int)frames, 1, s_rate, -1);
        if (w == nullptr || !prepare_whole(w)) {
            ss_free_wave(w);
            kvor_mem_release(bytes);
            pat_undo(i, before);
            return SS_ERR_MEMORY;
        }
        w->bits = wide ? 16 : 8;
        w->sign = is_signed ? 1 : 0;
        ss_pcm samples = ss_wave_pcm(w);
        load_pcm_wave(fp, &samples);
        /* The next header follows the declared data, also after an odd
           length of 16-bit data. */
        if (data_start >= 0)
            fseek(fp, data_start + (long)data_len, SEEK_SET);

        if (loops) {
            clamp_loop(&loop_start, &loop_end, (int)frames);
        }
        else {
            /* A one-shot sample ends at its loop end: keep it within reach.
               A loop end of 0 marks no end at all (some drum patches):
               the sample plays to its last frame. */
            if (loop_end <= 0.0)
                loop_end = (double)frames;
            if (loop_end > (double)frames)
                loop_end = (double)frames;
            if (loop_end < 0.0)
                loop_end = 0.0;
        }
        w->loop_start = loop_start;
        w->loop_end = loop_end;
        w->base_freq = base_freq;
        w->min_freq = min_freq;
        w->max_freq = max_freq;
        ss_pat_read_patch(h, &w->pat);
        w->pat.volume = pat_volume(w);

        if (loops && pingpong && !pat_unroll_pingpong(w, file)) {
            kvor_mem_release(bytes);
            ss_free_wave(w);
            pat_undo(i, before);
            return SS_ERR_MEMORY;
        }
        if (!loops)
            w->loop_start = -1.0;
        size_t held = whole_wave_bytes(w);
        if (!add_layer(i, w)) {
            kvor_mem_release(held);
            pat_undo(i, before);
            return SS_ERR_MEMORY;
        }
    }
    return 0;
}

/* Back to the start-of-program state: empty SoundFont zones. */
void ss_input_reset(void)
{
    ss_page_lost = 0;
    load_error[0] = '\0';
    sf2_input_reset();
}
