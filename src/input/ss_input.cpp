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

#include <unistd.h>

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
/* WAV files                                                           */

/* WAV format tags: integer PCM, and the extensible header around it. */
static constexpr int WAVE_FORMAT_PCM = 1;
static constexpr int WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

/* The data length that writers unable to seek back (ffmpeg into a pipe)
   leave in the header: the data runs to the end of the file. */
static constexpr uint32_t WAV_LENGTH_UNKNOWN = 0xFFFFFFFFu;

/* The layout of a WAV file's samples, read from its header. */
struct wav_layout {
    int n_channels;
    int s_rate;
    int bits;              /* 8 or 16 */
    long f_pos;            /* byte offset of the first sample */
    uint32_t declared_len; /* data length the header gives, bytes */
    int64_t data_len;      /* data bytes the file holds, at most declared_len */
};

static bool id_is(const char id[4], const char *want)
{
    return memcmp(id, want, 4) == 0;
}

/* Reads the header of a WAV file from its start. The "fmt " and "data"
   chunks are found by walking the chunk list, so LIST, fact, cue and other
   chunks may come before or between them. Only 8- and 16-bit PCM of 1 to 16
   channels is accepted. Returns false for anything else. */
static bool wav_read_layout(FILE *fp, wav_layout *out)
{
    char id[4];
    if (fread(id, 1, 4, fp) != 4) /* RIFF identifier, not compared */
        return false;
    fget32(fp); /* RIFF length, not used: the file's end bounds the walk */
    if (fread(id, 1, 4, fp) != 4 || !id_is(id, "WAVE"))
        return false;

    bool have_fmt = false, have_data = false;
    wav_layout l = {};

    while (!(have_fmt && have_data)) {
        if (fread(id, 1, 4, fp) != 4)
            return false; /* the chunks ended without fmt or data */
        uint32_t len = (uint32_t)fget32(fp);
        if (feof(fp))
            return false;
        long start = ftell(fp);
        if (start < 0)
            return false;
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
            if (len < 14 || (int64_t)len > left)
                return false;
            int tag = fget16(fp);
            l.n_channels = (int16_t)fget16(fp);
            l.s_rate = fget32(fp);
            fget32(fp); /* bytes per second, not used */
            int align = fget16(fp);
            /* The extensible format (mpg321 writes it) is plain PCM when
               its sub-format says so: the GUID's first two bytes. */
            if (tag == WAVE_FORMAT_EXTENSIBLE && len >= 26) {
                fget16(fp);       /* bits per sample, not used */
                fget16(fp);       /* size of the extension */
                fget16(fp);       /* valid bits per sample */
                fget32(fp);       /* speaker positions */
                tag = fget16(fp); /* sub-format */
            }
            if (tag != WAVE_FORMAT_PCM || l.n_channels < 1 || l.n_channels > KVOR_MAX_CHANNELS)
                return false;
            l.bits = (align / l.n_channels) * 8;
            if (l.bits != 8 && l.bits != 16)
                return false;
            have_fmt = true;
        }
        /* The next chunk follows this one's data and its pad byte. */
        int64_t next = (int64_t)start + len + (len & 1);
        if (!(have_fmt && have_data) && (next > LONG_MAX || fseek(fp, (long)next, SEEK_SET) != 0))
            return false;
    }
    *out = l;
    return true;
}

/* True when the layout holds all the data its header declares (or
   declares the data as running to the end of the file). A writer that died
   half-way leaves less. */
static bool wav_complete(const wav_layout *l)
{
    return l->declared_len == WAV_LENGTH_UNKNOWN || (int64_t)l->declared_len == l->data_len;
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

/* Finds the sample file for a script name: a '|' command's cache file, or
   the library path's file made a WAV by the converters. Empty on failure;
   *cached tells whether the path is a file of the converters' cache. */
static std::string wav_resolve(const char *file, bool *cached)
{
    const char *path;
    std::string located; /* transconv may hand this very text back */
    if (file[0] == '|') {
        path = transconv_pipe(file + 1, ".wav", "kvor");
        *cached = true;
    }
    else {
        const char *found = libpath_locate(file);
        if (found == nullptr)
            return std::string();
        /* The located path lives in a buffer that transconv may reuse. */
        located = found;
        path = transconv(located.c_str(), ".wav", "kvor");
        *cached = path != nullptr && located != path;
    }
    return path != nullptr ? std::string(path) : std::string();
}

/* Reads the layout of the WAV file at path. A file of the converters'
   cache must be a whole WAV file, or it is removed: the command that made
   it wrote garbage or died half-way, and a later run converts again
   instead of failing on it for ever. */
static bool wav_open_layout(const std::string &path, bool cached, wav_layout *l)
{
    bool ok;
    {
        file_ptr f(fopen(path.c_str(), "rb"));
        if (!f)
            return false;
        ok = wav_read_layout(f.get(), l) && (!cached || wav_complete(l));
    }
    if (!ok && cached)
        unlink(path.c_str());
    return ok;
}

/* Describes a WAV file as a paged wave: the header is read and the memory
   of the page is taken and charged to the song (so that a sample that
   cannot be held fails here, not in silence later), but no sample is read.
   Returns the new wave, or null with nothing left allocated or open. */
ss_wave *ss_load_wav_file(const char *file, double base_freq, double min_freq, double max_freq,
                          double loop_start, double loop_end, int first_channel, int skip_channels)
{
    if (file == nullptr)
        return nullptr;
    bool cached = false;
    std::string path = wav_resolve(file, &cached);
    wav_layout l;
    if (path.empty() || !wav_open_layout(path, cached, &l))
        return nullptr;

    /* Frame count: 16-bit data has two bytes a sample. A wave's size is an
       int, so longer data is cut to what an int can count. */
    int64_t data_len = l.data_len > INT_MAX ? INT_MAX : l.data_len;
    double frames = (double)data_len;
    if (l.bits == 16)
        frames /= 2;
    frames /= l.n_channels;
    /* An empty data chunk gives a wave of no frames, which plays nothing. */
    int size = (int)frames;

    int p_size;
    if (ss_page_size < 1)
        p_size = -1; /* no page limit: the whole wave */
    else if (frames > ss_page_size)
        p_size = ss_page_size;
    else
        p_size = size;

    size_t bytes = page_bytes(p_size < 1 ? size : p_size, l.n_channels);
    if (!charge_samples(bytes, file))
        return nullptr;
    ss_wave *w = ss_alloc_wave(size, l.n_channels, l.s_rate, p_size);
    if (w != nullptr) {
        w->filename = strdup(path.c_str());
        if (w->filename != nullptr && !prepare_whole(w)) {
            free(w->filename);
            w->filename = nullptr;
        }
    }
    if (w == nullptr || w->filename == nullptr) {
        ss_free_wave(w);
        kvor_mem_release(bytes);
        return nullptr;
    }
    w->base_freq = base_freq;
    w->min_freq = min_freq;
    w->max_freq = max_freq;
    w->loop_start = loop_start;
    w->loop_end = loop_end < 0 ? frames : loop_end;
    w->first_channel = first_channel;
    w->skip_channels = skip_channels;
    w->f_pos = l.f_pos;
    w->p_offset = size; /* no page yet: the first read loads one */
    w->bits = l.bits;
    w->sign = 1;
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
        load_pcm_wave(fp, w);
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
    sf2_input_reset();
}
