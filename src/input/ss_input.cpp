/*
 * Kvorane - sample input: little-endian readers and PCM decoding, and the
 * three loaders that turn WAV files, Gravis patches and SoundFont 2 banks
 * into waves and instrument layers.
 */
#include "kvor.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

/* Largest wave held whole, in frames; bigger WAV files are paged. */
static const int SS_PAGE_SIZE_DEFAULT = 441000;
int ss_page_size = SS_PAGE_SIZE_DEFAULT;

/* Closes a file opened and used within one loader call. */
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
typedef std::unique_ptr<FILE, file_closer> file_ptr;

/* ------------------------------------------------------------------ */
/* Byte readers and sample decoding                                    */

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
    } else {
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

/* Reads p_size interleaved frames from the current position of f into the
   channel arrays of w, which ss_prepare_wave has made: the samples that
   load_sample would give one by one (0.0 from the end of the file on, also
   for a sample cut off by it), read in large pieces. The file is left just
   after the bytes taken, as load_sample leaves it. */
void load_pcm_wave(FILE *f, ss_wave *w)
{
    const int bytes = w->bits == 8 ? 1 : 2;
    const long long total = w->p_size > 0 && w->n_channels > 0 ? (long long)w->p_size * w->n_channels : 0;
    const int nch = w->n_channels;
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
            sample_t s = j < whole ? decode_sample(buf + j * bytes, w->bits, w->sign) : 0.0;
            if (w->wave != nullptr && w->wave[c] != nullptr)
                w->wave[c][frame] = s;
            if (++c == nch) {
                c = 0;
                frame++;
            }
        }
        done += want;
    }
}

/* Bytes from the current position to the end of the file (0 when unknown). */
static long bytes_left(FILE *f)
{
    long pos = ftell(f);
    if (pos < 0 || fseek(f, 0, SEEK_END) != 0)
        return 0;
    long end = ftell(f);
    fseek(f, pos, SEEK_SET);
    return end > pos ? end - pos : 0;
}

/* Prepares a wave held whole; false when a channel array could not be had. */
static bool prepare_whole(ss_wave *w)
{
    ss_prepare_wave(w);
    for (int c = 0; c < w->n_channels; c++)
        if (w->wave == nullptr || w->wave[c] == nullptr)
            return false;
    return true;
}

/* Adds a wave held whole to the instrument; a wave the instrument could not
   take is freed. */
static void add_layer(ss_ins *i, ss_wave *w)
{
    int before = i->n_layers;
    ss_ins_add_layer(i, w);
    if (i->n_layers == before)
        ss_free_wave(w);
}

/* Keeps a sample's loop inside it: the end on one of its frames, the start
   between frame 0 and the end. */
static void clamp_loop(double *loop_start, double *loop_end, int size)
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
static int le16(const unsigned char *p) { return p[0] | (p[1] << 8); }
static int le32(const unsigned char *p)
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

/* ------------------------------------------------------------------ */
/* SoundFont 2 banks                                                   */

/* Zones of the wanted instrument, in the order they are collected. */
static const int SF2_MAX_ZONES = 128;
static int base_notes[SF2_MAX_ZONES];   /* root key override, -1 none */
static int min_notes[SF2_MAX_ZONES];    /* lowest key */
static int max_notes[SF2_MAX_ZONES];    /* highest key */
static int sampleids[SF2_MAX_ZONES];    /* sample header index */

static void sf2_reset_zones(void)
{
    for (int z = 0; z < SF2_MAX_ZONES; z++) {
        base_notes[z] = -1;
        min_notes[z] = 0;
        max_notes[z] = 127;
        sampleids[z] = -1;
    }
}

/* Generator operators the loader honours. */
enum { SF2_GEN_KEY_RANGE = 43, SF2_GEN_SAMPLE_ID = 53, SF2_GEN_ROOT_KEY = 58 };

/* Record sizes of the pdta sub-chunks. */
enum { SF2_INST_SIZE = 22, SF2_BAG_SIZE = 4, SF2_GEN_SIZE = 4, SF2_SHDR_SIZE = 46 };

static uint32_t fourcc(const char *s)
{
    return (uint32_t)(unsigned char)s[0] | ((uint32_t)(unsigned char)s[1] << 8) |
           ((uint32_t)(unsigned char)s[2] << 16) | ((uint32_t)(unsigned char)s[3] << 24);
}

/* What one walk of a bank finds out about the wanted instrument. Indices are
   -1 while unknown. */
struct sf2_walk {
    const char *iname;
    ss_ins *ins;
    int found;              /* an instrument of that name was seen */
    long bag_start, bag_end;
    long gen_start, gen_end;
    int n_zones;
    long smpl_offset;       /* file offset of the 16-bit sample data, -1 none */
    int64_t smpl_points;    /* 16-bit sample points the file holds there */
    int smpl_is_smpl;       /* the offset comes from an "smpl" sub-chunk */
    int stop;               /* a wave could not be allocated: no more layers */
};

/* Ends a 20-byte name with a NUL, then drops trailing NUL bytes and spaces;
   the first byte is never touched. */
static void sf2_clean_name(char name[21])
{
    name[20] = '\0';
    int p = 19;
    while (p > 0 && name[p] == '\0')
        p--;
    while (p > 0 && name[p] == ' ')
        name[p--] = '\0';
}

static void sf2_read_inst(FILE *fp, int64_t len, sf2_walk *s)
{
    int64_t n = len / SF2_INST_SIZE;
    for (int64_t k = 0; k < n; k++) {
        char name[21];
        if (fread(name, 1, 20, fp) != 20)
            return;
        sf2_clean_name(name);
        long bag = fget16(fp);
        if (s->found && s->bag_end < 0)
            s->bag_end = bag;
        if (s->iname == nullptr) {
            printf("[%s]\n", name);
        } else if (!s->found && strcmp(name, s->iname) == 0) {
            /* The first instrument of that name is the one loaded. */
            s->found = 1;
            s->bag_start = bag;
        }
    }
}

static void sf2_read_ibag(FILE *fp, int64_t len, sf2_walk *s)
{
    int64_t n = len / SF2_BAG_SIZE;
    for (int64_t k = 0; k < n; k++) {
        long gen = fget16(fp);
        fget16(fp);                     /* modulator index, not used */
        if (k == s->bag_start)
            s->gen_start = gen;
        if (k == s->bag_end)
            s->gen_end = gen;
    }
}

static void sf2_read_igen(FILE *fp, int64_t len, sf2_walk *s)
{
    sf2_reset_zones();
    s->n_zones = 0;
    int64_t n = len / SF2_GEN_SIZE;
    /* An instrument whose end was not found (the last one of a damaged
       table) runs to the end of the generators. */
    int64_t end = s->gen_end >= 0 ? s->gen_end : n;
    for (int64_t k = 0; k < n; k++) {
        int oper = fget16(fp);
        int amount = fget16(fp);
        if (s->gen_start < 0 || k < s->gen_start || k >= end)
            continue;
        if (s->n_zones >= SF2_MAX_ZONES)
            continue;                   /* zones beyond the table are ignored */
        int z = s->n_zones;
        switch (oper) {
        case SF2_GEN_KEY_RANGE:
            min_notes[z] = amount & 0xff;
            max_notes[z] = (amount >> 8) & 0xff;
            break;
        case SF2_GEN_ROOT_KEY:
            /* A signed 16-bit amount: -1 is no override. */
            base_notes[z] = (int16_t)amount;
            break;
        case SF2_GEN_SAMPLE_ID:
            sampleids[z] = amount;
            s->n_zones++;
            break;
        default:
            break;
        }
    }
}

/* Makes the layers of every collected zone that uses sample header n. */
static void sf2_make_layers(FILE *fp, sf2_walk *s, int64_t n, const char *sname, int start, int end,
                            int loop_start, int loop_end, int rate, int pitch, int stype)
{
    for (int z = 0; z < s->n_zones && !s->stop; z++) {
        if (sampleids[z] != n)
            continue;
        int root = base_notes[z] != -1 ? base_notes[z] : pitch;
        if (verbose > 1) {
            printf("SF2 Sample:\t[%s]\n", sname);
            printf("start/end:\t%d/%d (%d)\n", start, end, (int)((uint32_t)end - (uint32_t)start));
            printf("loop:\t\t%d/%d\n", loop_start, loop_end);
            printf("rate/stype:\t%d/%d\n", rate, stype);
            printf("notes:\t\t%d/%d/%d\n", min_notes[z], root, max_notes[z]);
        }

        /* The sample must lie inside the sample data the file holds. */
        if (s->smpl_offset < 0 || start < 0 || end <= start || (int64_t)end > s->smpl_points)
            continue;
        int size = end - start;

        ss_wave *w = ss_alloc_wave(size, 1, rate, -1);
        if (w == nullptr) {
            s->stop = 1;
            return;
        }
        w->bits = 16;
        w->sign = 1;
        double ls = (double)loop_start - start;
        double le = (double)loop_end - start;
        clamp_loop(&ls, &le, size);
        w->loop_start = ls;
        w->loop_end = le;
        w->base_freq = ss_note_frequency(root);
        w->min_freq = ss_note_frequency(min_notes[z]);
        w->max_freq = ss_note_frequency(max_notes[z]);
        if (stype == 2) {
            w->first_channel = 1;
            w->skip_channels = 1;
        } else if (stype == 4) {
            w->first_channel = 0;
            w->skip_channels = 1;
        }

        long here = ftell(fp);
        if (!prepare_whole(w)) {
            ss_free_wave(w);
            s->stop = 1;
            return;
        }
        if (fseek(fp, s->smpl_offset + 2L * start, SEEK_SET) == 0)
            load_pcm_wave(fp, w);
        fseek(fp, here, SEEK_SET);
        add_layer(s->ins, w);
    }
}

static void sf2_read_shdr(FILE *fp, int64_t len, sf2_walk *s)
{
    int64_t n = len / SF2_SHDR_SIZE;
    for (int64_t k = 0; k < n && !s->stop; k++) {
        unsigned char r[SF2_SHDR_SIZE];
        if (fread(r, 1, SF2_SHDR_SIZE, fp) != (size_t)SF2_SHDR_SIZE)
            return;
        char name[21];
        memcpy(name, r, 20);
        name[20] = '\0';
        sf2_make_layers(fp, s, k, name, le32(r + 20), le32(r + 24), le32(r + 28), le32(r + 32), le32(r + 36),
                        r[40], le16(r + 44));
    }
}

/* Loads the zones of instrument iname from a SoundFont 2 bank as layers of
   i, or with iname null prints every instrument name as "[%s]\n". Returns 0,
   or SS_ERR_OPEN, SS_ERR_MAGIC (no RIFF), SS_ERR_MAGIC2 (no sfbk),
   SS_ERR_VERSION (ifil 1 or lower), SS_ERR_NO_INS (no such instrument).
   Every index, count and offset of the bank is checked against its tables
   and the file: damaged records add no layer, the sound ones load. */
int ss_load_sf2_file(ss_ins *i, const char *file, const char *iname)
{
    if (file == nullptr)
        return SS_ERR_OPEN;
    file_ptr f(libpath_fopen(file, "rb"));
    if (!f)
        return SS_ERR_OPEN;
    FILE *fp = f.get();

    int64_t file_end = bytes_left(fp);
    if ((uint32_t)fget32(fp) != fourcc("RIFF"))
        return SS_ERR_MAGIC;
    uint32_t riff_len = (uint32_t)fget32(fp);
    int64_t end = 8 + (int64_t)riff_len + (riff_len & 1);
    if (end > file_end)
        end = file_end;
    if ((uint32_t)fget32(fp) != fourcc("sfbk"))
        return SS_ERR_MAGIC2;

    sf2_walk s = {iname, i, 0, -1, -1, -1, -1, 0, -1, 0, 0, 0};
    sf2_reset_zones();

    int64_t pos = 12;
    while (pos + 8 <= end) {
        if (fseek(fp, (long)pos, SEEK_SET) != 0)
            break;
        uint32_t cid = (uint32_t)fget32(fp);
        uint32_t clen = (uint32_t)fget32(fp);
        int64_t cend = pos + 8 + (int64_t)clen + (clen & 1);
        if (cend > end)
            cend = end;

        if (cid == fourcc("LIST") && pos + 12 <= cend) {
            uint32_t ltype = (uint32_t)fget32(fp);
            bool known = ltype == fourcc("INFO") || ltype == fourcc("sdta") || ltype == fourcc("pdta");
            int64_t sub = pos + 12;
            while (known && sub + 8 <= cend) {
                if (fseek(fp, (long)sub, SEEK_SET) != 0)
                    break;
                uint32_t sid = (uint32_t)fget32(fp);
                uint32_t slen = (uint32_t)fget32(fp);
                int64_t data = sub + 8;
                int64_t send = data + (int64_t)slen + (slen & 1);
                /* Records are counted in what the list really holds. */
                int64_t avail = (int64_t)slen < cend - data ? (int64_t)slen : cend - data;

                if (ltype == fourcc("INFO")) {
                    if (sid == fourcc("ifil") && avail >= 2) {
                        int major = fget16(fp);
                        if (major <= 1)
                            return SS_ERR_VERSION;
                        if (avail >= 4)
                            fget16(fp);         /* minor version */
                    }
                } else if (ltype == fourcc("sdta")) {
                    /* The 16-bit samples: the smpl sub-chunk; other
                       sub-chunks (24-bit extensions) count only where no
                       smpl is found. */
                    bool is_smpl = sid == fourcc("smpl");
                    if (is_smpl || !s.smpl_is_smpl) {
                        s.smpl_offset = (long)data;
                        s.smpl_points = avail / 2;
                        s.smpl_is_smpl = is_smpl;
                    }
                } else if (sid == fourcc("inst")) {
                    sf2_read_inst(fp, avail, &s);
                } else if (sid == fourcc("ibag")) {
                    sf2_read_ibag(fp, avail, &s);
                } else if (sid == fourcc("igen")) {
                    sf2_read_igen(fp, avail, &s);
                } else if (sid == fourcc("shdr")) {
                    sf2_read_shdr(fp, avail, &s);
                }
                sub = send;
            }
        }
        pos = cend;
    }

    if (iname != nullptr && !s.found)
        return SS_ERR_NO_INS;
    return 0;
}

/* Back to the start-of-program state: default page size, empty zones. */
void ss_input_reset(void)
{
    ss_page_size = SS_PAGE_SIZE_DEFAULT;
    sf2_reset_zones();
}
