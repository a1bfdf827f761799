/*
 * Kvorane - sample input: the loaders that turn WAV files and Gravis
 * patches into waves and instrument layers (SoundFont 2 banks are read in
 * sf2.cpp, the bytes and samples decoded in decode.cpp).
 */
#include "kvor.h"
#include "input/input_internal.h"
#include "input/decode.h"
#include "input/loaders.h"
#include "input/support.h"
#include "softsynth/synth.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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
   take is freed. */
void add_layer(ss_ins *i, ss_wave *w)
{
    int before = i->n_layers;
    ss_ins_add_layer(i, w);
    if (i->n_layers == before)
        ss_free_wave(w);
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
/* WAV files                                                           */


static bool id_is(const char id[4], const char *want)
{
    return memcmp(id, want, 4) == 0;
}

/* Finds the sample file for a script name: a '|' command's cache file, or
   the library path's file made a WAV by the converters. Empty on failure. */
static std::string wav_resolve(const char *file)
{
    const char *path;
    std::string located;    /* transconv may hand this very text back */
    if (file[0] == '|') {
        path = transconv_pipe(file + 1, ".wav", "kvor");
    } else {
        const char *found = libpath_locate(file);
        if (found == nullptr)
            return std::string();
        /* The located path lives in a buffer that transconv may reuse. */
        located = found;
        path = transconv(located.c_str(), ".wav", "kvor");
    }
    return path != nullptr ? std::string(path) : std::string();
}

/* Describes a WAV file as a paged wave (no sample is read). The "fmt " and
   "data" chunks are found by walking the chunk list, so LIST, fact, cue and
   other chunks may come before or between them. Only 8- and 16-bit PCM of 1
   to 16 channels loads. Returns the new wave, or null with nothing left
   allocated or open. */
/* WAV format tags: integer PCM, and the extensible header around it. */
static const int WAVE_FORMAT_PCM = 1;
static const int WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

ss_wave *ss_load_wav_file(const char *file, double base_freq, double min_freq, double max_freq,
                          double loop_start, double loop_end, int first_channel, int skip_channels)
{
    if (file == nullptr)
        return nullptr;
    std::string path = wav_resolve(file);
    if (path.empty())
        return nullptr;

    file_ptr f(fopen(path.c_str(), "rb"));
    if (!f)
        return nullptr;
    FILE *fp = f.get();

    char id[4];
    if (fread(id, 1, 4, fp) != 4)   /* RIFF identifier, not compared */
        return nullptr;
    fget32(fp);                     /* RIFF length, not used: the file's end bounds the walk */
    if (fread(id, 1, 4, fp) != 4 || !id_is(id, "WAVE"))
        return nullptr;

    bool have_fmt = false, have_data = false;
    int n_channels = 0, s_rate = 0, bits = 0;
    long f_pos = 0;
    int64_t data_len = 0;

    while (!(have_fmt && have_data)) {
        if (fread(id, 1, 4, fp) != 4)
            return nullptr;             /* the chunks ended without fmt or data */
        uint32_t len = (uint32_t)fget32(fp);
        if (feof(fp))
            return nullptr;
        long start = ftell(fp);
        if (start < 0)
            return nullptr;
        int64_t left = bytes_left(fp);

        if (id_is(id, "data") && !have_data) {
            have_data = true;
            f_pos = start;
            /* A data length beyond what the file holds covers only the
               bytes that are there. Writers that cannot seek back (ffmpeg
               into a pipe) leave 0xFFFFFFFF there: the data runs to the
               end of the file. */
            data_len = (int64_t)len < left ? (int64_t)len : left;
        } else if (id_is(id, "fmt ") && !have_fmt) {
            /* The format needs tag, channels, rate, byte rate and block
               alignment: 14 bytes. */
            if (len < 14 || (int64_t)len > left)
                return nullptr;
            int tag = fget16(fp);
            n_channels = (int16_t)fget16(fp);
            s_rate = fget32(fp);
            fget32(fp);                 /* bytes per second, not used */
            int align = fget16(fp);
            /* The extensible format (mpg321 writes it) is plain PCM when
               its sub-format says so: the GUID's first two bytes. */
            if (tag == WAVE_FORMAT_EXTENSIBLE && len >= 26) {
                fget16(fp);             /* bits per sample, not used */
                fget16(fp);             /* size of the extension */
                fget16(fp);             /* valid bits per sample */
                fget32(fp);             /* speaker positions */
                tag = fget16(fp);       /* sub-format */
            }
            if (tag != WAVE_FORMAT_PCM || n_channels < 1 || n_channels > KVOR_MAX_CHANNELS)
                return nullptr;
            bits = (align / n_channels) * 8;
            if (bits != 8 && bits != 16)
                return nullptr;
            have_fmt = true;
        }
        /* The next chunk follows this one's data and its pad byte. */
        int64_t next = (int64_t)start + len + (len & 1);
        if (!(have_fmt && have_data) && (next > LONG_MAX || fseek(fp, (long)next, SEEK_SET) != 0))
            return nullptr;
    }

    /* Frame count: 16-bit data has two bytes a sample. A wave's size is an
       int, so longer data is cut to what an int can count. */
    if (data_len > INT_MAX)
        data_len = INT_MAX;
    double frames = (double)data_len;
    if (bits == 16)
        frames /= 2;
    frames /= n_channels;
    /* An empty data chunk gives a wave of no frames, which plays nothing. */
    int size = (int)frames;

    int p_size;
    if (ss_page_size < 1)
        p_size = -1;                    /* no page limit: the whole wave */
    else if (frames > ss_page_size)
        p_size = ss_page_size;
    else
        p_size = size;

    ss_wave *w = ss_alloc_wave(size, n_channels, s_rate, p_size);
    if (w == nullptr)
        return nullptr;
    w->filename = strdup(path.c_str());
    if (w->filename == nullptr) {
        ss_free_wave(w);
        return nullptr;
    }
    w->base_freq = base_freq;
    w->min_freq = min_freq;
    w->max_freq = max_freq;
    w->loop_start = loop_start;
    w->loop_end = loop_end < 0 ? frames : loop_end;
    w->first_channel = first_channel;
    w->skip_channels = skip_channels;
    w->f_pos = f_pos;
    w->p_offset = size;                 /* no page yet: the first read loads one */
    w->bits = bits;
    w->sign = 1;
    return w;
}

/* ------------------------------------------------------------------ */
/* Gravis Ultrasound patches                                           */

static const int PAT_HEADER_SIZE = 239;     /* patch, instrument and layer headers */
static const int PAT_SAMPLE_HEADER_SIZE = 96;

/* Little-endian fields of a header held in memory. */
int le16(const unsigned char *p) { return p[0] | (p[1] << 8); }
int le32(const unsigned char *p)
{
    return (int)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24));
}

/* Turns a ping-pong loop into a forward one: the loop is followed by its
   mirror image, so the buffer grows by the loop length. The loop points are
   already inside the sample. False (the wave unchanged) when the grown
   buffer cannot be had. */
static bool pat_unroll_pingpong(ss_wave *w)
{
    int size = (int)w->size;
    double ls = w->loop_start, le = w->loop_end;
    int64_t loop_len = (int64_t)(le - ls);
    int64_t new_size = size + loop_len;
    if (new_size + 1 > INT_MAX)
        return false;

    sample_t *old = w->wave[0];
    sample_t *buf = (sample_t *)calloc((size_t)(new_size + 1), sizeof(sample_t));
    if (buf == nullptr)
        return false;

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
    w->wave[0] = buf;
    return true;
}

/* Loads every wave sample of the first layer of a Gravis patch as a layer of
   i, each held whole. Returns 0 (also when loading stopped early at a
   negative root frequency, a damaged sample header or a failed allocation),
   or SS_ERR_OPEN, SS_ERR_MAGIC, SS_ERR_MAGIC2 with no layer added. */
int ss_load_pat_file(ss_ins *i, const char *file)
{
    if (file == nullptr)
        return SS_ERR_OPEN;
    file_ptr f(libpath_fopen(file, "rb"));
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
        return 0;                       /* no sample count: nothing to load */
    /* head[87..88] holds the master volume, which is not used. */
    int n = head[198];

    for (int k = 0; k < n; k++) {
        unsigned char h[PAT_SAMPLE_HEADER_SIZE];
        if (fread(h, 1, PAT_SAMPLE_HEADER_SIZE, fp) != (size_t)PAT_SAMPLE_HEADER_SIZE)
            break;                      /* the file ends inside a sample header */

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

        ss_wave *w = ss_alloc_wave((int)frames, 1, s_rate, -1);
        if (w == nullptr)
            break;
        w->bits = wide ? 16 : 8;
        w->sign = is_signed ? 1 : 0;
        if (!prepare_whole(w)) {
            ss_free_wave(w);
            break;
        }
        load_pcm_wave(fp, w);
        /* The next header follows the declared data, also after an odd
           length of 16-bit data. */
        if (data_start >= 0)
            fseek(fp, data_start + (long)data_len, SEEK_SET);

        if (loops) {
            clamp_loop(&loop_start, &loop_end, (int)frames);
        } else {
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

        if (loops && pingpong && !pat_unroll_pingpong(w)) {
            ss_free_wave(w);
            break;
        }
        if (!loops)
            w->loop_start = -1.0;
        add_layer(i, w);
    }
    return 0;
}

/* Back to the start-of-program state: empty SoundFont zones. */
void ss_input_reset(void)
{
    sf2_input_reset();
}
