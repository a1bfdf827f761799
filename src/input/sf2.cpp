/*
 * Kvorane - SoundFont 2 banks: walks the RIFF chunks of a bank and turns the
 * zones of one instrument into instrument layers, or lists the instruments.
 */
#include "kvor.h"
#include "input/input_internal.h"
#include "input/decode.h"
#include "input/loaders.h"
#include "input/support.h"
#include "softsynth/synth.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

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

/* Back to the start-of-program state: empty zones. */
void sf2_input_reset(void)
{
    sf2_reset_zones();
}
