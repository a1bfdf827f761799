/*
 * Kvorane - SoundFont 2 banks: reads the RIFF chunks of a bank, combines the
 * generators of its instrument and preset zones into playable zones, and
 * turns them into instrument layers; lists the instruments or the presets.
 */
#include "base/base.h"
#include "loaders/loaders_internal.h"
#include "decode/decode.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "engine/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

/* Record sizes of the pdta sub-chunks. */
enum {
    SF2_PHDR_SIZE = 38,
    SF2_INST_SIZE = 22,
    SF2_BAG_SIZE = 4,
    SF2_GEN_SIZE = 4,
    SF2_MOD_SIZE = 10,
    SF2_SHDR_SIZE = 46
};

/* Sample data points in one coarse address offset unit. */
static constexpr int SF2_COARSE_UNIT = 32768;

/* Sample type bit of a sample held in the ROM of a sound card (no data in
   the bank). The other bits (mono, the right or left half of a stereo
   pair, linked) change nothing: each half of a pair is a mono zone of its
   own, panned by its zone's pan generator as any other, so a pair that
   the bank centres sounds in the middle (FluidSynth plays them so). */
enum { SF2_TYPE_ROM = 0x8000 };
/* Sample type bit of a sample whose data is an Ogg Vorbis stream (an SF3
   bank): its start and end are byte offsets of the stream in the sample
   data, its loop points frames of the decoded sound from its start. */
enum { SF2_TYPE_VORBIS = 0x10 };

static uint32_t fourcc(const char *s)
{
    return (uint32_t)(unsigned char)s[0] | ((uint32_t)(unsigned char)s[1] << 8) |
           ((uint32_t)(unsigned char)s[2] << 16) | ((uint32_t)(unsigned char)s[3] << 24);
}

/* The records of a bank's hydra, as read (file-private: the tests' bank
   builder has records of the same names). */
namespace {
/* A preset (phdr) or an instrument (inst): its name and its first bag;
   a preset's MIDI program and bank too (an instrument's stay 0). */
struct sf2_named_rec {
    char name[21];
    int program, bank, bag;
};
struct sf2_gen_rec {
    int oper, amount; /* amount as the 16 bits read */
};
struct sf2_mod_rec {
    int src, dest, amount, amt_src, trans; /* amount signed, the rest as read */
};
struct sf2_shdr_rec {
    char name[21];
    int start, end, loop_start, loop_end, rate;
    int pitch, correction, type;
};

struct sf2_hydra {
    std::vector<sf2_named_rec> phdr;
    std::vector<int> pbag;     /* first generator of each preset bag */
    std::vector<int> pbag_mod; /* its first modulator */
    std::vector<sf2_gen_rec> pgen;
    std::vector<sf2_mod_rec> pmod;
    std::vector<sf2_named_rec> inst;
    std::vector<int> ibag; /* first generator of each instrument bag */
    std::vector<int> ibag_mod;
    std::vector<sf2_gen_rec> igen;
    std::vector<sf2_mod_rec> imod;
    std::vector<sf2_shdr_rec> shdr;
    long smpl_offset = -1;     /* file offset of the 16-bit sample data, -1 none */
    int64_t smpl_points = 0;   /* sample points the file holds there */
    int64_t smpl_bytes = 0;    /* its bytes (compressed samples are counted in bytes) */
    FILE *fp = nullptr;        /* the open bank, for decoding its compressed samples */
    std::string file;          /* the bank as asked for, naming it in messages */
    bool smpl_is_smpl = false; /* the offset comes from an "smpl" sub-chunk */
    /* the bank file as the system knows it (device, inode, size, time of
       its last change in seconds and nanoseconds): two names of one file
       are one bank, two files of the same bytes two */
    std::tuple<long long, long long, long long, long long, long long> id{-1, -1, -1, -1, -1};
};
} // namespace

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

/* Reads n records of size bytes each from the current position; stops at a
   record cut off by the end of the file. */
static std::vector<unsigned char> read_records(FILE *fp, int64_t n, int size)
{
    std::vector<unsigned char> v;
    unsigned char r[SF2_SHDR_SIZE];
    for (int64_t k = 0; k < n; k++) {
        if (fread(r, 1, (size_t)size, fp) != (size_t)size)
            break;
        v.insert(v.end(), r, r + size);
    }
    return v;
}

/* Reads the named records that avail bytes hold into to: presets (a 20-byte
   name, program, bank and first bag in 38 bytes) or instruments (a name
   and first bag in 22 bytes). */
static void read_named_records(FILE *fp, int64_t avail, bool presets, std::vector<sf2_named_rec> *to)
{
    const int size = presets ? SF2_PHDR_SIZE : SF2_INST_SIZE;
    std::vector<unsigned char> b = read_records(fp, avail / size, size);
    for (size_t at = 0; at < b.size(); at += (size_t)size) {
        sf2_named_rec r{};
        memcpy(r.name, &b[at], 20);
        sf2_clean_name(r.name);
        if (presets) {
            r.program = le16(&b[at + 20]);
            r.bank = le16(&b[at + 22]);
        }
        r.bag = le16(&b[at + (presets ? 24 : 20)]);
        to->push_back(r);
    }
}

static void read_pdta(FILE *fp, uint32_t sid, int64_t avail, sf2_hydra *h, bool list_instruments)
{
    if (sid == fourcc("phdr"))
        read_named_records(fp, avail, true, &h->phdr);
    else if (sid == fourcc("inst")) {
        size_t first = h->inst.size();
        read_named_records(fp, avail, false, &h->inst);
        for (size_t k = first; list_instruments && k < h->inst.size(); k++)
            printf("[%s]\n", h->inst[k].name);
    }
    else if (sid == fourcc("pbag") || sid == fourcc("ibag")) {
        bool pb = sid == fourcc("pbag");
        std::vector<int> &bags = pb ? h->pbag : h->ibag;
        std::vector<int> &mods = pb ? h->pbag_mod : h->ibag_mod;
        std::vector<unsigned char> b = read_records(fp, avail / SF2_BAG_SIZE, SF2_BAG_SIZE);
        for (size_t at = 0; at < b.size(); at += SF2_BAG_SIZE) {
            bags.push_back(le16(&b[at]));
            mods.push_back(le16(&b[at + 2]));
        }
    }
    else if (sid == fourcc("pmod") || sid == fourcc("imod")) {
        std::vector<sf2_mod_rec> &mods = sid == fourcc("pmod") ? h->pmod : h->imod;
        std::vector<unsigned char> b = read_records(fp, avail / SF2_MOD_SIZE, SF2_MOD_SIZE);
        for (size_t at = 0; at < b.size(); at += SF2_MOD_SIZE)
            mods.push_back({le16(&b[at]), le16(&b[at + 2]), (int16_t)le16(&b[at + 4]), le16(&b[at + 6]),
                            le16(&b[at + 8])});
    }
    else if (sid == fourcc("pgen") || sid == fourcc("igen")) {
        std::vector<sf2_gen_rec> &gens = sid == fourcc("pgen") ? h->pgen : h->igen;
        std::vector<unsigned char> b = read_records(fp, avail / SF2_GEN_SIZE, SF2_GEN_SIZE);
        for (size_t at = 0; at < b.size(); at += SF2_GEN_SIZE)
            gens.push_back({le16(&b[at]), le16(&b[at + 2])});
    }
    else if (sid == fourcc("shdr")) {
        std::vector<unsigned char> b = read_records(fp, avail / SF2_SHDR_SIZE, SF2_SHDR_SIZE);
        for (size_t at = 0; at < b.size(); at += SF2_SHDR_SIZE) {
            const unsigned char *r = &b[at];
            sf2_shdr_rec s;
            memcpy(s.name, r, 20);
            s.name[20] = '\0';
            s.start = le32(r + 20);
            s.end = le32(r + 24);
            s.loop_start = le32(r + 28);
            s.loop_end = le32(r + 32);
            s.rate = le32(r + 36);
            s.pitch = r[40];
            s.correction = (signed char)r[41];
            s.type = le16(r + 44);
            h->shdr.push_back(s);
        }
    }
}

/* Walks the chunks of an open bank and reads its hydra into h. With
   list_instruments every instrument name is printed as "[%s]\n" as it is
   read. Returns 0, SS_ERR_MAGIC, SS_ERR_MAGIC2 or SS_ERR_VERSION. */
static int sf2_read_bank(FILE *fp, sf2_hydra *h, bool list_instruments)
{
    int64_t file_end = bytes_left(fp);
    if ((uint32_t)fget32(fp) != fourcc("RIFF"))
        return SS_ERR_MAGIC;
    uint32_t riff_len = (uint32_t)fget32(fp);
    int64_t end = 8 + (int64_t)riff_len + (riff_len & 1);
    if (end > file_end)
        end = file_end;
    if ((uint32_t)fget32(fp) != fourcc("sfbk"))
        return SS_ERR_MAGIC2;

    int64_t pos = 12;
    while (pos + 8 <= end) {
        if (fseek(fp, (long)pos, SEEK_SET) != 0)
            break;
        uint32_t cid = (uint32_t)fget32(fp);
        uint32_t clen = (uint32_t)fget32(fp);
        int64_t cend = pos + 8 + (int64_t)clen + (clen & 1);
        /* Some banks leave out the pad byte after a chunk of odd length
           (MuseScore's SF3 banks after their compressed samples): the
           next list then starts right after the data. */
        if ((clen & 1) != 0 && cend + 4 <= end && fseek(fp, (long)(cend - 1), SEEK_SET) == 0 &&
            (uint32_t)fget32(fp) == fourcc("LIST"))
            cend--;
        if (cend > end)
            cend = end;
        if (fseek(fp, (long)pos + 8, SEEK_SET) != 0)
            break;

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
                    }
                }
                else if (ltype == fourcc("sdta")) {
                    /* The 16-bit samples: the smpl sub-chunk; other
                       sub-chunks (24-bit extensions) count only where no
                       smpl is found. */
                    bool is_smpl = sid == fourcc("smpl");
                    if (is_smpl || !h->smpl_is_smpl) {
                        h->smpl_offset = (long)data;
                        h->smpl_points = avail / 2;
                        h->smpl_bytes = avail;
                        h->smpl_is_smpl = is_smpl;
                    }
                }
                else {
                    read_pdta(fp, sid, avail, h, list_instruments);
                }
                sub = send;
            }
        }
        pos = cend;
    }
    return 0;
}

/* ------------------------------------------------------------------ */
/* Zones                                                               */

/* The generators one zone sets: amount and whether it is given. */
struct sf2_zone_gens {
    int amount[SF2_GEN_COUNT];
    bool set[SF2_GEN_COUNT];
    int sample;                    /* sampleID, or -1 */
    int instrument;                /* instrument index, or -1 */
    ss_sf2_mod mods[SF2_MAX_MODS]; /* its own modulators, the playable ones */
    int n_mods;
};

/* The most modulator records of one bag looked at: far more than a voice
   plays with (a bank of a hundred thousand in one zone costs no more than
   this each time the zone is read). */
static constexpr long SF2_MOD_SCAN = 4 * SF2_MAX_MODS;

/* The modulators of records [m0, m1) into zone z: those the player can
   play (others are ignored), a later one that is the same as an earlier
   one in its place, at most SF2_MAX_MODS. A modulator with a transform
   other than the linear one plays nothing (FluidSynth keeps it, with no
   amount). */
static void sf2_zone_mods(const std::vector<sf2_mod_rec> &recs, long m0, long m1, sf2_zone_gens *z)
{
    z->n_mods = 0;
    if (m1 > (long)recs.size())
        m1 = (long)recs.size();
    if (m1 - m0 > SF2_MOD_SCAN)
        m1 = m0 + SF2_MOD_SCAN;
    for (long k = m0; k < m1; k++) {
        const sf2_mod_rec &r = recs[(size_t)k];
        ss_sf2_mod m = {(uint16_t)r.src, (uint16_t)r.amt_src, (uint16_t)r.dest, r.trans != 0 ? 0 : r.amount};
        if (!ss_sf2_mod_valid(&m))
            continue;
        int at = 0;
        while (at < z->n_mods && !ss_sf2_mod_same(&z->mods[at], &m))
            at++;
        if (at < z->n_mods) {
            /* the earlier one goes */
            for (int j = at; j + 1 < z->n_mods; j++)
                z->mods[j] = z->mods[j + 1];
            z->n_mods--;
        }
        if (z->n_mods < SF2_MAX_MODS)
            z->mods[z->n_mods++] = m;
    }
}

/* True for the generators that are a range (two key or velocity bytes). */
static bool is_range(int oper)
{
    return oper == SF2_GEN_KEY_RANGE || oper == SF2_GEN_VEL_RANGE;
}

/* A 16-bit generator amount read as the signed value most generators take,
   or kept unsigned for the ranges and indices. */
static int gen_value(int oper, int raw)
{
    if (is_range(oper) || oper == SF2_GEN_SAMPLE_ID || oper == SF2_GEN_INSTRUMENT ||
        oper == SF2_GEN_SAMPLE_MODES)
        return raw;
    return (int16_t)raw;
}

/* Generators a preset zone may add to its instruments' zones: not the
   sample addresses, the sample mode, exclusive class, root key, key and
   velocity numbers, nor the unused operators. */
static bool preset_may_set(int oper)
{
    switch (oper) {
    case SF2_GEN_START_OFFSET:
    case SF2_GEN_END_OFFSET:
    case SF2_GEN_STARTLOOP_OFFSET:
    case SF2_GEN_ENDLOOP_OFFSET:
    case SF2_GEN_START_COARSE_OFFSET:
    case SF2_GEN_END_COARSE_OFFSET:
    case SF2_GEN_STARTLOOP_COARSE_OFFSET:
    case SF2_GEN_KEYNUM:
    case SF2_GEN_VELOCITY:
    case SF2_GEN_ENDLOOP_COARSE_OFFSET:
    case SF2_GEN_SAMPLE_ID:
    case SF2_GEN_SAMPLE_MODES:
    case SF2_GEN_EXCLUSIVE_CLASS:
    case SF2_GEN_ROOT_KEY:
    case SF2_GEN_INSTRUMENT:
        return false;
    default:
        return oper < SF2_GEN_COUNT;
    }
}

/* Operators that do not exist (unused and reserved numbers). */
static bool is_unused(int oper)
{
    return oper == 14 || (oper >= 18 && oper <= 20) || oper == 42 || oper == 49 || oper == 55 ||
           oper >= 59;
}

/* The zones of bags [first, last) of a bag table over a generator table,
   each bag's generators running to the next bag's first. A bag whose
   generator range is not inside the table, or runs backwards, gives no
   zone. Generators after the closing one (sampleID in an instrument,
   instrument in a preset) are ignored. */
static std::vector<sf2_zone_gens> sf2_bag_zones(const std::vector<int> &bags, const std::vector<int> &bag_mods,
                                                const std::vector<sf2_gen_rec> &gens,
                                                const std::vector<sf2_mod_rec> &mods, long first, long last,
                                                bool preset)
{
    std::vector<sf2_zone_gens> zones;
    long n_bags = (long)bags.size();
    if (first < 0 || first >= n_bags)
        return zones;
    if (last < 0 || last > n_bags - 1)
        last = n_bags - 1; /* a damaged table: to its last bag */
    long n_gens = (long)gens.size();
    long n_mods = (long)mods.size();
    for (long b = first; b < last; b++) {
        long g0 = bags[(size_t)b];
        long g1 = b + 1 < n_bags ? bags[(size_t)b + 1] : n_gens;
        if (g1 > n_gens)
            g1 = n_gens; /* a damaged table: to its end */
        /* its modulators likewise; a range that runs backwards has none */
        long m0 = (size_t)b < bag_mods.size() ? bag_mods[(size_t)b] : n_mods;
        long m1 = (size_t)b + 1 < bag_mods.size() ? bag_mods[(size_t)b + 1] : n_mods;
        /* a zone of modulators alone is the instrument's or preset's
           global zone when it comes first */
        bool mods_only = b == first && g0 >= g1 && m0 < m1 && m0 < n_mods;
        if (g0 >= g1 && !mods_only)
            continue;
        sf2_zone_gens z;
        memset(&z, 0, sizeof z);
        z.sample = -1;
        z.instrument = -1;
        sf2_zone_mods(mods, m0, m1, &z);
        for (long k = g0; k < g1; k++) {
            int oper = gens[(size_t)k].oper;
            int amount = gen_value(oper, gens[(size_t)k].amount);
            if (!preset && oper == SF2_GEN_SAMPLE_ID) {
                z.sample = amount;
                break;
            }
            if (preset && oper == SF2_GEN_INSTRUMENT) {
                z.instrument = amount;
                break;
            }
            if (is_unused(oper) || oper == SF2_GEN_SAMPLE_ID || oper == SF2_GEN_INSTRUMENT)
                continue;
            if (preset && !preset_may_set(oper) && !is_range(oper))
                continue;
            /* the later of two equal generators counts */
            z.amount[oper] = amount;
            z.set[oper] = true;
        }
        zones.push_back(z);
    }
    return zones;
}

/* Splits bag zones into the global zone (the first, when it does not end
   with the closing generator) and the local zones; other zones without a
   closing generator are dropped. */
static void sf2_split_global(const std::vector<sf2_zone_gens> &zones, bool preset, const sf2_zone_gens **global,
                             std::vector<const sf2_zone_gens *> *local)
{
    *global = nullptr;
    for (size_t k = 0; k < zones.size(); k++) {
        bool closed = preset ? zones[k].instrument >= 0 : zones[k].sample >= 0;
        if (closed)
            local->push_back(&zones[k]);
        else if (k == 0)
            *global = &zones[k];
    }
}

static void range_of(const sf2_zone_gens *z, int oper, int *lo, int *hi)
{
    if (z != nullptr && z->set[oper]) {
        *lo = z->amount[oper] & 0xff;
        *hi = (z->amount[oper] >> 8) & 0xff;
    }
}

/* The zones of instrument inst as its bags hold them, into zones: its
   global zone (or null) and the local zones that name a sample header the
   bank has (the others play nothing). */
static void sf2_inst_zones(const sf2_hydra *h, size_t inst, std::vector<sf2_zone_gens> *zones,
                           const sf2_zone_gens **global, std::vector<const sf2_zone_gens *> *local)
{
    long first = h->inst[inst].bag;
    long last = inst + 1 < h->inst.size() ? h->inst[inst + 1].bag : -1;
    *zones = sf2_bag_zones(h->ibag, h->ibag_mod, h->igen, h->imod, first, last, false);
    std::vector<const sf2_zone_gens *> all;
    sf2_split_global(*zones, false, global, &all);
    for (const sf2_zone_gens *z : all)
        if (z->sample >= 0 && (size_t)z->sample < h->shdr.size())
            local->push_back(z);
}

/* A zone ready to play with the sample header it uses. */
struct sf2_play_zone {
    ss_sf2_zone zone;
    int sample; /* sample header index */
};

/* Adds the modulators of one level to list: the local zone's, then the
   global zone's that the local one does not have. An instrument's
   replace the amount of the same one already in the list (one of amount
   0 so silences a default); a preset's add to it, and those of amount 0
   are passed over. */
static void sf2_level_mods(const sf2_zone_gens *local, const sf2_zone_gens *global, bool preset, ss_sf2_zone *r)
{
    if (local != nullptr) {
        for (int k = 0; k < local->n_mods; k++)
            if (!preset || local->mods[k].amount != 0)
                ss_sf2_mods_add(r->mods, &r->n_mods, &local->mods[k], preset);
    }
    if (global == nullptr)
        return;
    for (int k = 0; k < global->n_mods; k++) {
        bool overridden = false;
        for (int j = 0; local != nullptr && j < local->n_mods && !overridden; j++)
            overridden = ss_sf2_mod_same(&local->mods[j], &global->mods[k]);
        if (!overridden && (!preset || global->mods[k].amount != 0))
            ss_sf2_mods_add(r->mods, &r->n_mods, &global->mods[k], preset);
    }
}

/* The modulators of a playable zone: the defaults, the instrument zone's
   z (and its global zone's iglobal) over them, then the preset zone's pz
   (and its global zone's pg), as FluidSynth combines them. */
static void sf2_combine_mods(const sf2_zone_gens *z, const sf2_zone_gens *iglobal, const sf2_zone_gens *pz,
                             const sf2_zone_gens *pg, ss_sf2_zone *r)
{
    ss_sf2_mods_defaults(r->mods, &r->n_mods);
    sf2_level_mods(z, iglobal, false, r);
    if (pz != nullptr)
        sf2_level_mods(pz, pg, true, r);
}

/* The playable zones of instrument inst, with preset zone pz (and its
   global zone pg) over them when pz is not null. Appends to out. */
static void sf2_instrument_zones(const sf2_hydra *h, size_t inst, const sf2_zone_gens *pg, const sf2_zone_gens *pz,
                                 std::vector<sf2_play_zone> *out)
{
    std::vector<sf2_zone_gens> zones;
    const sf2_zone_gens *global;
    std::vector<const sf2_zone_gens *> local;
    sf2_inst_zones(h, inst, &zones, &global, &local);

    /* the preset's key and velocity ranges: its local zone's only */
    int pkl = 0, pkh = 127, pvl = 0, pvh = 127;
    range_of(pz, SF2_GEN_KEY_RANGE, &pkl, &pkh);
    range_of(pz, SF2_GEN_VEL_RANGE, &pvl, &pvh);

    for (const sf2_zone_gens *z : local) {
        sf2_play_zone p;
        p.sample = z->sample;
        ss_sf2_zone &r = p.zone;
        int kl = 0, kh = 127, vl = 0, vh = 127;
        range_of(z, SF2_GEN_KEY_RANGE, &kl, &kh);
        range_of(z, SF2_GEN_VEL_RANGE, &vl, &vh);
        r.key_lo = std::max(kl, pkl);
        r.key_hi = std::min(kh, pkh);
        r.vel_lo = std::max(vl, pvl);
        r.vel_hi = std::min(vh, pvh);
        if (r.key_lo > r.key_hi || r.vel_lo > r.vel_hi)
            continue; /* the two levels share no note */
        for (int g = 0; g < SF2_GEN_COUNT; g++) {
            int v = z->set[g] ? z->amount[g] : (global != nullptr && global->set[g] ? global->amount[g] : ss_sf2_gen_default(g));
            if (pz != nullptr && preset_may_set(g) && !is_range(g)) {
                if (pz->set[g])
                    v += pz->amount[g];
                else if (pg != nullptr && pg->set[g])
                    v += pg->amount[g];
            }
            r.gen[g] = is_range(g) ? 0 : v;
        }
        sf2_combine_mods(z, global, pz, pg, &r);
        const sf2_shdr_rec &s = h->shdr[(size_t)z->sample];
        r.root_key = r.gen[SF2_GEN_ROOT_KEY] >= 0 ? r.gen[SF2_GEN_ROOT_KEY] : s.pitch;
        r.correction = s.correction;
        r.sample_rate = s.rate;
        out->push_back(p);
    }
}

/* ------------------------------------------------------------------ */
/* What the zones of a load will hold                                  */

/* Bytes a layer holds besides its samples: the wave record with its
   channel array, the zone it plays, its entries in the instrument's
   layer list and in the zone list, and the allocator's header of each of
   the four blocks. A bank of many zones over one short sample is mostly
   this. */
static constexpr size_t SF2_ALLOC_HEADER = 16;
static constexpr size_t SF2_LAYER_BYTES = sizeof(ss_wave) + sizeof(sample_t *) + sizeof(ss_sf2_zone) +
                                          sizeof(ss_wave *) + sizeof(std::unique_ptr<ss_sf2_zone>) +
                                          4 * SF2_ALLOC_HEADER;

size_t ss_sf2_wave_bytes(const ss_wave *w)
{
    return (w->shared != nullptr ? 0 : (size_t)w->p_size * sizeof(sample_t)) + SF2_LAYER_BYTES;
}

size_t ss_sf2_sample_bytes(const ss_wave *w)
{
    return w->shared != nullptr ? w->shared->charged : 0;
}

/* The points of sample header s that a layer holds at most (its zone's
   offsets only shorten it), or -1 when the sample makes no layer: it lies
   outside the sample data the file holds, or in a sound card's memory. */
static bool sf2_is_vorbis(const sf2_shdr_rec &s)
{
    return (s.type & SF2_TYPE_VORBIS) != 0 && (s.type & SF2_TYPE_ROM) == 0;
}

static int64_t sf2_sample_points(const sf2_hydra *h, const sf2_shdr_rec &s);

/* A sample of a bank as the render holds it: the bank file, whether its
   data is a compressed stream, and where the data lies (the first point
   and the points of 16-bit data; the stream's file offset and bytes). */
typedef std::tuple<std::tuple<long long, long long, long long, long long, long long>, bool, long long, long long>
    sf2_sample_key;

/* The samples of banks held in this render, each once however many
   zones, presets and tracks play it: its frames, made at its first layer
   and pointed into by the waves of every zone that plays it. A
   compressed stream is decoded once, when a load first asks how long it
   is; its 16-bit frames wait here until the first layer turns them into
   the held frames. The cache holds a reference to the frames until it is
   cleared at the render's end. */
struct sf2_free_pcm {
    void operator()(int16_t *p) const { free(p); }
};
struct sf2_held {
    bool vorbis = false;
    bool ok = false;    /* the stream decodes (always true for 16-bit data) */
    int64_t points = 0; /* frames of its sound */
    /* a stream's decoded frames (pcm_n of them), until they are held */
    std::unique_ptr<int16_t[], sf2_free_pcm> pcm;
    int64_t pcm_n = 0;
    ss_frames *frames = nullptr;
};
static std::map<sf2_sample_key, sf2_held> sf2_held_samples;

/* What one held sample is charged besides its frames: the frames record,
   its entry in the cache, and the allocator's headers of the three
   blocks. */
static constexpr size_t SF2_SAMPLE_BYTES =
    sizeof(ss_frames) + sizeof(sf2_held) + sizeof(sf2_sample_key) + 4 * sizeof(void *) + 3 * SF2_ALLOC_HEADER;

static size_t sf2_frames_bytes(int64_t points)
{
    return (size_t)points * sizeof(int16_t) + SF2_SAMPLE_BYTES;
}

static sf2_sample_key sf2_key(const sf2_hydra *h, const sf2_shdr_rec &s)
{
    if (sf2_is_vorbis(s))
        return {h->id, true, (long long)h->smpl_offset + s.start, (long long)s.end - s.start};
    return {h->id, false, (long long)s.start, (long long)s.end - s.start};
}

/* True when the render holds the frames of that sample already. */
static bool sf2_sample_held(const sf2_sample_key &k)
{
    auto it = sf2_held_samples.find(k);
    return it != sf2_held_samples.end() && it->second.frames != nullptr;
}

/* The largest number of 16-bit frames a stream may decode to now: no more
   than the song's memory holds (its frames are held again as the
   sample's). */
static int64_t sf2_decode_bound(void)
{
    size_t left = kvor_mem_limit > kvor_mem_used ? kvor_mem_limit - kvor_mem_used : 0;
    return (int64_t)(left / sizeof(int16_t));
}

/* The outcome of decoding a stream of the bank into held sample d: its
   n frames, whose buffer it takes from *pcm, or the warning that it is
   left out. */
static void sf2_take_decoded(const sf2_hydra *h, const sf2_shdr_rec &s, sf2_held *d, int16_t **pcm, int64_t n,
                             const char *why)
{
    d->vorbis = true;
    if (n > 0) {
        d->pcm.reset(*pcm);
        *pcm = nullptr;
        d->pcm_n = n;
        d->points = n;
        d->ok = true;
    }
    if (!d->ok && settings.verbose > 0)
        fprintf(stderr, "kvor: warning: sample '%s' of the bank '%s' does not decode (%s); it is left out\n", s.name,
                h->file.c_str(), why[0] != '\0' ? why : "its data lies outside the file");
}

/* The bytes of a compressed sample's stream, read from the open bank;
   false when the file does not hold them. */
static bool sf2_read_stream(const sf2_hydra *h, const sf2_shdr_rec &s, std::vector<unsigned char> *stream)
{
    stream->resize((size_t)((int64_t)s.end - s.start));
    long offset = h->smpl_offset + (long)s.start;
    return h->fp != nullptr && fseek(h->fp, offset, SEEK_SET) == 0 &&
           fread(stream->data(), 1, stream->size(), h->fp) == stream->size();
}

/* The held sample of header s (a valid one, in the sample data), made
   when it is asked for the first time: a compressed stream decoded then. */
static sf2_held *sf2_held_of(const sf2_hydra *h, const sf2_shdr_rec &s)
{
    sf2_sample_key k = sf2_key(h, s);
    auto it = sf2_held_samples.find(k);
    if (it != sf2_held_samples.end())
        return &it->second;
    sf2_held &d = sf2_held_samples[k];
    if (!sf2_is_vorbis(s)) {
        d.ok = true;
        d.points = (int64_t)s.end - s.start;
        return &d;
    }
    std::vector<unsigned char> stream;
    char why[128] = "";
    int16_t *pcm = nullptr;
    int64_t n = 0;
    if (sf2_read_stream(h, s, &stream))
        n = ss_decode_memory(stream.data(), stream.size(), sf2_decode_bound(), &pcm, why, sizeof why);
    sf2_take_decoded(h, s, &d, &pcm, n, why);
    free(pcm);
    return &d;
}

/* The threads that decode a load's compressed samples: as many as the
   render's, the machine's processors when that is not set. */
static int sf2_decode_threads(void)
{
    int n = settings.ss_threads;
    if (n <= 0) {
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        n = cpus < 1 ? 1 : (cpus > KVOR_AUTO_THREADS ? KVOR_AUTO_THREADS : (int)cpus);
    }
    return std::min(n, KVOR_MAX_THREADS);
}

/* One compressed sample a load decodes ahead, and what came of it. */
struct sf2_decode_job {
    int header;
    std::vector<unsigned char> stream;
    int16_t *pcm = nullptr;
    int64_t n = 0;
    char why[128] = "";
};

/* Decodes the compressed samples of the headers in wanted that the render
   does not hold yet, each once, side by side on helper threads; their
   outcomes are then taken in the order of wanted, as sf2_held_of would
   have taken them one by one (the same frames, the same warnings). The
   streams are read first, in turn, from the one open bank; every stream
   decodes under the same bound as the first would. */
static void sf2_decode_ahead(const sf2_hydra *h, const std::vector<int> &wanted)
{
    std::vector<sf2_decode_job> jobs;
    std::set<sf2_sample_key> seen;
    for (int k : wanted) {
        const sf2_shdr_rec &s = h->shdr[(size_t)k];
        if (!sf2_is_vorbis(s) || h->smpl_offset < 0 || s.start < 0 || s.end <= s.start ||
            (int64_t)s.end > h->smpl_bytes)
            continue;
        sf2_sample_key key = sf2_key(h, s);
        if (sf2_held_samples.count(key) != 0 || !seen.insert(key).second)
            continue;
        jobs.emplace_back();
        jobs.back().header = k;
    }
    int threads = std::min(sf2_decode_threads(), (int)jobs.size());
    if (threads < 2)
        return; /* sf2_held_of decodes them as they are asked for */
    std::vector<char> readable(jobs.size());
    for (size_t j = 0; j < jobs.size(); j++)
        readable[j] = sf2_read_stream(h, h->shdr[(size_t)jobs[j].header], &jobs[j].stream);

    const int64_t bound = sf2_decode_bound();
    /* the longest streams first, so that no thread is left with a long
       one when the others are done */
    std::vector<size_t> order(jobs.size());
    for (size_t j = 0; j < order.size(); j++)
        order[j] = j;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return jobs[a].stream.size() > jobs[b].stream.size(); });
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (size_t at; (at = next.fetch_add(1)) < order.size();) {
            size_t j = order[at];
            sf2_decode_job &b = jobs[j];
            if (readable[j])
                b.n = ss_decode_memory(b.stream.data(), b.stream.size(), bound, &b.pcm, b.why, sizeof b.why);
            std::vector<unsigned char>().swap(b.stream);
        }
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; t++) {
        try {
            helpers.emplace_back(work);
        }
        catch (const std::system_error &) {
            break; /* fewer helpers: the others take their share */
        }
    }
    work();
    for (std::thread &t : helpers)
        t.join();

    for (sf2_decode_job &b : jobs) {
        const sf2_shdr_rec &s = h->shdr[(size_t)b.header];
        sf2_take_decoded(h, s, &sf2_held_samples[sf2_key(h, s)], &b.pcm, b.n, b.why);
        free(b.pcm);
    }
}

/* n points of 16-bit data (little-endian, signed) from the file's
   position into x, read straight into it (and turned round on a
   big-endian machine); those the file ends before are 0, the silence a
   cut off sample plays. */
static void sf2_read_points(FILE *fp, int16_t *x, int64_t n)
{
    size_t got = fread(x, sizeof(int16_t), (size_t)n, fp);
    /* a point the file ends within is not a point */
    memset(x + got, 0, ((size_t)n - got) * sizeof(int16_t));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (size_t k = 0; k < got; k++)
        x[k] = (int16_t)__builtin_bswap16((uint16_t)x[k]);
#endif
}

/* The frames of sample header s (one that makes a layer, of points
   frames), made and charged to the song's memory the first time: the
   16-bit data read from the bank, or a stream's decoded frames. Null when
   they cannot be had; the run ends when they would pass the song's
   bound. */
static ss_frames *sf2_frames_of(FILE *fp, const sf2_hydra *h, const sf2_shdr_rec &s, int64_t points)
{
    sf2_held *d = sf2_held_of(h, s);
    if (d->frames != nullptr)
        return d->frames;
    size_t bytes = sf2_frames_bytes(points);
    if (!kvor_mem_charge(bytes))
        kvor_mem_exceeded("SoundFont samples");
    ss_frames *f = ss_frames_new(points, bytes);
    if (f == nullptr) {
        kvor_mem_release(bytes);
        return nullptr;
    }
    if (d->vorbis) {
        int64_t n = points < d->pcm_n ? points : d->pcm_n;
        if (n > 0)
            memcpy(f->data, d->pcm.get(), (size_t)n * sizeof(int16_t));
        d->pcm.reset();
        d->pcm_n = 0;
    }
    else if (fseek(fp, h->smpl_offset + (long)(2 * s.start), SEEK_SET) == 0)
        sf2_read_points(fp, f->data, points);
    d->frames = f;
    return f;
}

/* The points of sample header s that a layer holds at most (its zone's
   offsets only shorten it), or -1 when the sample makes no layer: it lies
   outside the sample data the file holds, or in a sound card's memory, or
   its compressed stream does not decode. */
static int64_t sf2_sample_points(const sf2_hydra *h, const sf2_shdr_rec &s)
{
    if (h->smpl_offset < 0 || s.start < 0 || s.end <= s.start || (s.type & SF2_TYPE_ROM) != 0)
        return -1;
    if (sf2_is_vorbis(s)) {
        if ((int64_t)s.end > h->smpl_bytes)
            return -1;
        const sf2_held *d = sf2_held_of(h, s);
        return d->ok ? d->points : -1;
    }
    if ((int64_t)s.end > h->smpl_points)
        return -1;
    return (int64_t)s.end - s.start;
}

/* What one local zone of an instrument brings to a load: its sample and
   its key and velocity ranges. */
struct sf2_zone_cost {
    int sample;
    int kl, kh, vl, vh;
};

/* The bytes that the playable zones of a load take while they are made
   and then as layers, and their count: the zones of instrument inst
   under each preset zone of pzones (under none when pzones is null), the
   same ones that sf2_instrument_zones makes. The zones of a preset are
   the product of its zones and its instruments' zones, so a small bank
   may ask for millions; this is worked out from the ranges and sample
   headers alone before any is made. */
struct sf2_load_cost {
    int64_t zones = 0;
    int64_t bytes = 0;
    std::set<sf2_sample_key> samples; /* the samples counted */
    /* when not null, the pass only notes here the compressed samples of
       the zones it would count, each header once, in the order it first
       meets them (a preset of millions of zones notes no more than the
       bank has headers) */
    std::vector<int> *gather = nullptr;
    std::vector<char> gathered; /* by header: noted already */
};

static const std::vector<sf2_zone_cost> &sf2_instrument_cost(const sf2_hydra *h, size_t inst,
                                                             std::vector<std::vector<sf2_zone_cost>> *memo,
                                                             std::vector<bool> *known)
{
    if (!(*known)[inst]) {
        std::vector<sf2_zone_gens> zones;
        const sf2_zone_gens *global;
        std::vector<const sf2_zone_gens *> local;
        sf2_inst_zones(h, inst, &zones, &global, &local);
        for (const sf2_zone_gens *z : local) {
            sf2_zone_cost c = {z->sample, 0, 127, 0, 127};
            range_of(z, SF2_GEN_KEY_RANGE, &c.kl, &c.kh);
            range_of(z, SF2_GEN_VEL_RANGE, &c.vl, &c.vh);
            (*memo)[inst].push_back(c);
        }
        (*known)[inst] = true;
    }
    return (*memo)[inst];
}

static void sf2_add_cost(const sf2_hydra *h, const std::vector<sf2_zone_cost> &zones, const sf2_zone_gens *pz,
                         sf2_load_cost *cost)
{
    int pkl = 0, pkh = 127, pvl = 0, pvh = 127;
    range_of(pz, SF2_GEN_KEY_RANGE, &pkl, &pkh);
    range_of(pz, SF2_GEN_VEL_RANGE, &pvl, &pvh);
    for (const sf2_zone_cost &c : zones) {
        if (std::max(c.kl, pkl) > std::min(c.kh, pkh) || std::max(c.vl, pvl) > std::min(c.vh, pvh))
            continue;
        if (cost->gather != nullptr) {
            if (cost->gathered.empty())
                cost->gathered.assign(h->shdr.size(), 0);
            if (!cost->gathered[(size_t)c.sample] && sf2_is_vorbis(h->shdr[(size_t)c.sample]))
                cost->gather->push_back(c.sample);
            cost->gathered[(size_t)c.sample] = 1;
            continue;
        }
        cost->zones++;
        cost->bytes += (int64_t)sizeof(sf2_play_zone);
        const sf2_shdr_rec &s = h->shdr[(size_t)c.sample];
        int64_t points = sf2_sample_points(h, s);
        if (points <= 0)
            continue;
        cost->bytes += (int64_t)SF2_LAYER_BYTES;
        /* a sample's frames once, and not again when the render holds
           them already */
        sf2_sample_key k = sf2_key(h, s);
        if (cost->samples.insert(k).second && !sf2_sample_held(k))
            cost->bytes += (int64_t)sf2_frames_bytes(points);
    }
}

/* Ends the run with the memory status when the load's zones and samples
   would pass the song's memory bound; else charges the playable zones'
   list while it is made (the layers charge their own bytes as they are
   made) and returns its bytes, to be given back after the layers. */
static size_t sf2_charge_zones(const sf2_load_cost &cost)
{
    if (cost.bytes < 0 || (uint64_t)cost.bytes > kvor_mem_limit || kvor_mem_used > kvor_mem_limit - (size_t)cost.bytes)
        kvor_mem_exceeded("SoundFont zones and samples");
    size_t list = (size_t)cost.zones * sizeof(sf2_play_zone);
    if (!kvor_mem_charge(list))
        kvor_mem_exceeded("SoundFont zones and samples");
    return list;
}

/* The first preset with that bank and program, or -1. */
static long sf2_find_preset(const sf2_hydra *h, int bank, int program)
{
    /* the terminal record closes the list and is no preset */
    size_t n = h->phdr.empty() ? 0 : h->phdr.size() - 1;
    for (size_t p = 0; p < n; p++)
        if (h->phdr[p].bank == bank && h->phdr[p].program == program)
            return (long)p;
    return -1;
}

/* The playable zones of preset p: every instrument of its zones under
   each zone. The list is charged to the song's memory while it lives;
   *charged gets those bytes. */
static void sf2_preset_zones(const sf2_hydra *h, size_t p, std::vector<sf2_play_zone> *out, size_t *charged)
{
    std::vector<sf2_zone_gens> zones =
        sf2_bag_zones(h->pbag, h->pbag_mod, h->pgen, h->pmod, h->phdr[p].bag, h->phdr[p + 1].bag, true);
    const sf2_zone_gens *global;
    std::vector<const sf2_zone_gens *> local;
    sf2_split_global(zones, true, &global, &local);
    /* the terminal record closes the instruments too */
    size_t n_inst = h->inst.empty() ? 0 : h->inst.size() - 1;

    std::vector<std::vector<sf2_zone_cost>> memo(n_inst);
    std::vector<bool> known(n_inst, false);
    /* first the samples the zones play, to decode the compressed ones
       side by side; then the count itself */
    std::vector<int> wanted;
    sf2_load_cost cost;
    for (int pass = 0; pass < 2; pass++) {
        cost = sf2_load_cost();
        cost.gather = pass == 0 ? &wanted : nullptr;
        for (const sf2_zone_gens *z : local)
            if ((size_t)z->instrument < n_inst)
                sf2_add_cost(h, sf2_instrument_cost(h, (size_t)z->instrument, &memo, &known), z, &cost);
        if (pass == 0)
            sf2_decode_ahead(h, wanted);
    }
    *charged = sf2_charge_zones(cost);
    out->reserve((size_t)cost.zones);

    for (const sf2_zone_gens *z : local)
        if ((size_t)z->instrument < n_inst)
            sf2_instrument_zones(h, (size_t)z->instrument, global, z, out);
}

/* ------------------------------------------------------------------ */
/* Layers                                                              */

/* Zones live as long as the waves that point at them: to the reset. */
static std::vector<std::unique_ptr<ss_sf2_zone>> sf2_zones;

/* A point of the sample data, kept inside [lo, hi]. */
static int64_t clamp64(int64_t v, int64_t lo, int64_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

/* The largest magnitude of the 16-bit frames [lo, hi), 0 for none. The
   largest and the smallest frame are kept apart, eight lanes of a vector
   each (a magnitude of -32768 would not fit 16 bits): a sample's frames
   are walked once for every zone that plays them. */
static int sf2_max_magnitude(const int16_t *x, int64_t lo, int64_t hi)
{
    typedef int16_t lanes __attribute__((vector_size(16)));
    enum { LANES = 8 };
    lanes top = {0}, bottom = {0};
    int64_t k = lo;
    for (; k + LANES <= hi; k += LANES) {
        lanes v;
        memcpy(&v, x + k, sizeof v);
        top = v > top ? v : top;
        bottom = v < bottom ? v : bottom;
    }
    int m = 0;
    for (int j = 0; j < LANES; j++)
        m = std::max(m, std::max((int)top[j], -(int)bottom[j]));
    for (; k < hi; k++)
        m = std::max(m, std::abs((int)x[k]));
    return m;
}

/* The peaks of a zone of size frames whose loop runs from ls to le (both
   inside it): of all its frames, of those a read in the loop reaches (a
   frame before it and two after) and of those from there to its end. A
   frame's magnitude widened is the widened magnitude, so the whole
   numbers' largest gives the same double as the frames' widened ones. */
static void sf2_zone_peaks(const int16_t *x, int64_t size, int64_t ls, int64_t le, ss_sf2_zone *z)
{
    int64_t a = clamp64(ls - 1, 0, size);
    int64_t b = clamp64(le + 2, a, size);
    int head = sf2_max_magnitude(x, 0, a);
    int loop = sf2_max_magnitude(x, a, b);
    int tail = std::max(loop, sf2_max_magnitude(x, b, size));
    z->peak = std::max(head, tail) / 32768.0;
    z->loop_peak = loop / 32768.0;
    z->tail_peak = tail / 32768.0;
}

/* Makes the wave of one playable zone from sample header s: the sample's
   points from its start to its end, moved by the zone's address offsets,
   and the loop relative to that start. Returns 0, 1 when the sample lies
   outside the sample data (no layer), or SS_ERR_MEMORY. */
static int sf2_make_layer(FILE *fp, const sf2_hydra *h, const sf2_play_zone &p, ss_ins *ins)
{
    const sf2_shdr_rec &s = h->shdr[(size_t)p.sample];
    const ss_sf2_zone &z = p.zone;
    if (settings.verbose > 1) {
        fprintf(stderr, "SF2 Sample:\t[%s]\n", s.name);
        fprintf(stderr, "start/end:\t%d/%d (%d)\n", s.start, s.end, (int)((uint32_t)s.end - (uint32_t)s.start));
        fprintf(stderr, "loop:\t\t%d/%d\n", s.loop_start, s.loop_end);
        fprintf(stderr, "rate/stype:\t%d/%d\n", s.rate, s.type);
        fprintf(stderr, "notes:\t\t%d/%d/%d\n", z.key_lo, z.root_key, z.key_hi);
    }

    /* The sample must lie inside the sample data the file holds; a sample
       of a sound card's memory has none there. */
    int64_t points = sf2_sample_points(h, s);
    if (points <= 0)
        return 1;

    /* a compressed sample's points are those of its decoded sound, its
       loop already counted from the sound's start */
    const bool decoded = sf2_is_vorbis(s);
    int64_t s_start = decoded ? 0 : s.start;
    int64_t s_end = decoded ? points : s.end;
    int64_t s_loop_start = s.loop_start;
    int64_t s_loop_end = s.loop_end;

    const int *g = z.gen;
    int64_t start = s_start + g[SF2_GEN_START_OFFSET] + (int64_t)SF2_COARSE_UNIT * g[SF2_GEN_START_COARSE_OFFSET];
    int64_t end = s_end + g[SF2_GEN_END_OFFSET] + (int64_t)SF2_COARSE_UNIT * g[SF2_GEN_END_COARSE_OFFSET];
    start = clamp64(start, s_start, s_end - 1);
    end = clamp64(end, s_start + 1, s_end);
    if (end <= start)
        std::swap(start, end);
    if (end <= start)
        return 1;
    int size = (int)(end - start);

    /* the sample's frames, held once for every zone that plays them */
    ss_frames *frames = sf2_frames_of(fp, h, s, points);
    if (frames == nullptr)
        return SS_ERR_MEMORY;
    size_t bytes = SF2_LAYER_BYTES;
    if (!kvor_mem_charge(bytes))
        kvor_mem_exceeded("SoundFont samples");
    ss_wave *w = ss_alloc_wave(size, 1, s.rate, -1);
    if (w == nullptr) {
        kvor_mem_release(bytes);
        return SS_ERR_MEMORY;
    }
    w->bits = 16;
    w->sign = 1;
    int64_t ls = s_loop_start + g[SF2_GEN_STARTLOOP_OFFSET] +
                 (int64_t)SF2_COARSE_UNIT * g[SF2_GEN_STARTLOOP_COARSE_OFFSET];
    int64_t le = s_loop_end + g[SF2_GEN_ENDLOOP_OFFSET] +
                 (int64_t)SF2_COARSE_UNIT * g[SF2_GEN_ENDLOOP_COARSE_OFFSET];
    /* The loop end is the first frame after the loop: both points lie in
       the sample or at its end, in their order. */
    ls = clamp64(ls - start, 0, size);
    le = clamp64(le - start, 0, size);
    if (le < ls)
        std::swap(ls, le);
    w->loop_start = (double)ls;
    w->loop_end = (double)le;
    w->base_freq = ss_note_frequency(z.root_key);
    w->min_freq = ss_note_frequency(z.key_lo);
    w->max_freq = ss_note_frequency(z.key_hi);

    /* the zone's part of them, from its start on */
    ss_wave_share(w, frames, start - s_start);
    sf2_zones.push_back(std::make_unique<ss_sf2_zone>(z));
    /* the loudest frame of the sample, for the voice to know when it can
       no longer be heard */
    ss_sf2_zone *made = sf2_zones.back().get();
    sf2_zone_peaks(w->pcm16, size, ls, le, made);
    /* and from each step on, for a voice that has read past the louder
       frames of a fading sample */
    made->peak_step = (size + SF2_PEAK_STEPS - 1) / SF2_PEAK_STEPS;
    for (int st = 0; st < SF2_PEAK_STEPS; st++) {
        int64_t lo = std::min<int64_t>((int64_t)st * made->peak_step, size);
        int64_t hi = std::min<int64_t>((int64_t)(st + 1) * made->peak_step, size);
        made->peak_from[st] = sf2_max_magnitude(w->pcm16, lo, hi) / 32768.0;
    }
    for (int st = SF2_PEAK_STEPS - 2; st >= 0; st--)
        made->peak_from[st] = fmax(made->peak_from[st], made->peak_from[st + 1]);
    w->sf2 = sf2_zones.back().get();
    add_layer(ins, w);
    return 0;
}

/* Adds the layers of the playable zones to ins, in the order of their
   sample headers and, for one sample, in zone order. Returns 0 or
   SS_ERR_MEMORY (the layers made so far stay). */
static int sf2_make_layers(FILE *fp, const sf2_hydra *h, const std::vector<sf2_play_zone> &zones, ss_ins *ins)
{
    std::vector<size_t> order(zones.size());
    for (size_t k = 0; k < order.size(); k++)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return zones[a].sample < zones[b].sample; });
    for (size_t k : order)
        if (sf2_make_layer(fp, h, zones[k], ins) == SS_ERR_MEMORY)
            return SS_ERR_MEMORY;
    return 0;
}

/* What a load asks for: an instrument by name, a preset by bank and
   program, or (neither) the listing of the instrument names. */
struct sf2_request {
    const char *iname;
    int bank, program; /* a preset when bank >= 0 */
};

/* Banks whose file the system does not describe: each load one of its own. */
static long long sf2_unknown_banks = -1;

static int sf2_load(ss_ins *i, const char *file, const sf2_request &q)
{
    file_ptr f = open_on_libpath(file);
    if (!f)
        return SS_ERR_OPEN;
    FILE *fp = f.get();

    bool listing = q.iname == nullptr && q.bank < 0;
    if (q.iname == nullptr && q.bank >= 0 && q.program < 0)
        return SS_ERR_NO_INS;
    sf2_hydra h;
    int r = sf2_read_bank(fp, &h, listing);
    if (r < 0 || listing)
        return r;
    h.fp = fp;
    h.file = file;
    struct stat st;
    if (fstat(fileno(fp), &st) == 0)
        h.id = {(long long)st.st_dev, (long long)st.st_ino, (long long)st.st_size, (long long)st.st_mtim.tv_sec,
                (long long)st.st_mtim.tv_nsec};
    else
        h.id = {-1, -1, -1, -1, sf2_unknown_banks--}; /* a bank of its own */

    std::vector<sf2_play_zone> zones;
    size_t charged = 0;
    if (q.iname != nullptr) {
        /* The first instrument of that name is the one loaded; the
           terminal record names no instrument but is matched as one
           without zones. */
        size_t k = 0;
        while (k < h.inst.size() && strcmp(h.inst[k].name, q.iname) != 0)
            k++;
        if (k == h.inst.size())
            return SS_ERR_NO_INS;
        std::vector<std::vector<sf2_zone_cost>> memo(h.inst.size());
        std::vector<bool> known(h.inst.size(), false);
        const std::vector<sf2_zone_cost> &inst_zones = sf2_instrument_cost(&h, k, &memo, &known);
        std::vector<int> wanted;
        sf2_load_cost cost;
        cost.gather = &wanted;
        sf2_add_cost(&h, inst_zones, nullptr, &cost);
        sf2_decode_ahead(&h, wanted);
        cost = sf2_load_cost();
        sf2_add_cost(&h, inst_zones, nullptr, &cost);
        charged = sf2_charge_zones(cost);
        zones.reserve((size_t)cost.zones);
        sf2_instrument_zones(&h, k, nullptr, nullptr, &zones);
    }
    else {
        long p = sf2_find_preset(&h, q.bank, q.program);
        if (p < 0)
            return SS_ERR_NO_INS;
        sf2_preset_zones(&h, (size_t)p, &zones, &charged);
    }
    int r2 = sf2_make_layers(fp, &h, zones, i);
    kvor_mem_release(charged);
    return r2;
}

/* Loads the zones of instrument iname from a SoundFont 2 bank as layers of
   i, or with iname null prints every instrument name as "[%s]\n". Returns 0,
   or SS_ERR_OPEN, SS_ERR_MAGIC (no RIFF), SS_ERR_MAGIC2 (no sfbk),
   SS_ERR_VERSION (ifil 1 or lower), SS_ERR_NO_INS (no such instrument),
   SS_ERR_MEMORY (a sample could not be allocated). Every index, count and
   offset of the bank is checked against its tables and the file: damaged
   records add no layer, the sound ones load. The zones and samples are
   charged to the song's memory: an instrument that would pass its bound
   ends the run as kvor_mem_exceeded does, before any zone is made. */
int ss_load_sf2_file(ss_ins *i, const char *file, const char *iname)
{
    return sf2_load(i, file, {iname, -1, -1});
}

int ss_load_sf2_preset(ss_ins *i, const char *file, int bank, int program)
{
    if (bank < 0)
        return SS_ERR_NO_INS;
    return sf2_load(i, file, {nullptr, bank, program});
}

/* The lists of the bank found through the library path, without its
   samples: 0, or the loader's result code. */
static int read_bank_lists(const char *file, sf2_hydra *h)
{
    file_ptr f = open_on_libpath(file);
    if (!f)
        return SS_ERR_OPEN;
    return sf2_read_bank(f.get(), h, false);
}

int ss_sf2_list_presets(const char *file)
{
    sf2_hydra h;
    int r = read_bank_lists(file, &h);
    if (r < 0)
        return r;
    std::vector<sf2_named_rec> list(h.phdr.begin(), h.phdr.empty() ? h.phdr.end() : h.phdr.end() - 1);
    std::stable_sort(list.begin(), list.end(), [](const sf2_named_rec &a, const sf2_named_rec &b) {
        return a.bank != b.bank ? a.bank < b.bank : a.program < b.program;
    });
    for (const sf2_named_rec &p : list)
        printf("%03d %03d [%s]\n", p.bank, p.program, p.name);
    return 0;
}

int ss_sf2_contents(const char *file, std::vector<std::string> *instruments, std::vector<ss_sf2_preset_info> *presets)
{
    sf2_hydra h;
    int r = read_bank_lists(file, &h);
    if (r < 0)
        return r;
    /* the terminal records close the lists and name nothing */
    for (size_t k = 0; k + 1 < h.inst.size(); k++)
        instruments->push_back(h.inst[k].name);
    for (size_t k = 0; k + 1 < h.phdr.size(); k++)
        presets->push_back({h.phdr[k].name, h.phdr[k].bank, h.phdr[k].program});
    return 0;
}

/* ------------------------------------------------------------------ */
/* Instruments shared between the tracks of one render                 */

/* The instruments taken from banks in this render: a bank file (as
   located) and what was asked of it, with the layers the loader made.
   Such waves are held whole and never change while they play, so tracks
   that load the same instrument share its waves instead of decoding the
   bank again and holding another copy of every sample. */
struct sf2_loaded {
    std::string path;
    std::string iname;
    int bank, program;
    std::vector<ss_wave *> layers;
};
static std::vector<sf2_loaded> sf2_cache;

int ss_sf2_load_shared(ss_ins *i, const char *file, const char *iname, int bank, int program)
{
    sf2_request q = {iname, iname != nullptr ? -1 : bank, iname != nullptr ? -1 : program};
    /* a listing, and the verbosity that describes every sample, load afresh */
    if (file == nullptr || (iname == nullptr && bank < 0) || settings.verbose > 1)
        return sf2_load(i, file, q);

    const char *located = libpath_locate(file);
    if (located == nullptr)
        return sf2_load(i, file, q);
    std::string path = located;
    std::string name = iname != nullptr ? iname : "";

    for (const sf2_loaded &l : sf2_cache) {
        if (l.path == path && l.iname == name && l.bank == q.bank && l.program == q.program) {
            for (ss_wave *w : l.layers)
                ss_ins_add_layer(i, w);
            return 0;
        }
    }

    int before = i->n_layers;
    int r = sf2_load(i, file, q);
    if (r == 0) {
        sf2_loaded l;
        l.path = path;
        l.iname = name;
        l.bank = q.bank;
        l.program = q.program;
        for (int n = before; n < i->n_layers; n++)
            l.layers.push_back(i->layers[n]);
        sf2_cache.push_back(l);
    }
    return r;
}

int ss_sf2_decoded_count(void)
{
    int n = 0;
    for (const auto &d : sf2_held_samples)
        n += d.second.vorbis ? 1 : 0;
    return n;
}

/* The cache lets go of the frames it holds: those that no wave plays any
   more are freed and given back to the song's memory. */
static void sf2_let_samples_go(void)
{
    for (auto &d : sf2_held_samples)
        ss_frames_drop(d.second.frames);
    sf2_held_samples.clear();
}

void ss_sf2_cache_clear(void)
{
    sf2_cache.clear();
    sf2_let_samples_go();
}

/* Back to the start-of-program state: no shared instruments, no zones, no
   samples held. */
void sf2_input_reset(void)
{
    sf2_cache.clear();
    sf2_zones.clear();
    sf2_let_samples_go();
}
