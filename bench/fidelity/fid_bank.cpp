/*
 * Just enough of a SoundFont bank's hydra to choose what FluidSynth plays: the presets with
 * their zones and the instruments with theirs, and which preset plays an instrument plainly.
 */
#include <cmath>
#include <cstring>

#include "fidelity.h"

namespace {

// SoundFont generator numbers, as they stand in the file; the parser compares them with the
// operators it reads, and fid_own_bank_bytes writes them back.
constexpr int GEN_CHORUS_SEND = 15;
constexpr int GEN_REVERB_SEND = 16;
constexpr int GEN_KEY_RANGE = 43;
constexpr int GEN_VEL_RANGE = 44;
// This and GEN_SAMPLE_ID are passed to read_zones as the generator that ends a zone: the first for
// preset zones, the second for instrument zones.
constexpr int GEN_INSTRUMENT = 41;
constexpr int GEN_SAMPLE_ID = 53;

// Little-endian read with no bounds check: the caller has to know that at + 1 lies inside b. The
// bytes 0x2c 0x01 give 300.
uint32_t le16(const std::vector<uint8_t> &b, size_t at)
{
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8;
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return le16(b, at) | le16(b, at + 2) << 16;
}

// Where a chunk's body lies in the file's bytes. A length of 0 also stands for a chunk that was
// not found, so the record counts derived from it come out as 0.
struct span {
    size_t at = 0;
    size_t len = 0;
};

// Names take 20 bytes and need not end in a zero, so one is added after the copy. Trailing spaces
// are trimmed, which lets fid_find_instrument compare names exactly.
std::string record_name(const std::vector<uint8_t> &b, size_t at)
{
    char name[21];
    memcpy(name, &b[at], 20);
    name[20] = 0;
    size_t n = strlen(name);
    while (n > 0 && name[n - 1] == ' ')
        name[--n] = 0;
    return name;
}

/* Zones of item i: bags [bag(i), bag(i+1)) of a bag list, each owning generators
   [gen(k), gen(k+1)) and modulators [mod(k), mod(k+1)). */
bool read_zones(const std::vector<uint8_t> &b, span bags, span gens, size_t first, size_t last,
                int terminal_gen, std::vector<fid_zone> &zones)
{
    // A bag is two 16-bit indices and a generator is an operator and an amount, so both records
    // take 4 bytes.
    size_t n_bags = bags.len / 4, n_gens = gens.len / 4;
    // Bag k ends where bag k + 1 begins, so the bag at last is read too and has to exist. With no
    // bag list n_bags is 0 and this fails even for an item without zones.
    if (last >= n_bags || first > last)
        return false;
    for (size_t k = first; k < last; k++) {
        size_t g0 = le16(b, bags.at + 4 * k), g1 = le16(b, bags.at + 4 * (k + 1));
        size_t m0 = le16(b, bags.at + 4 * k + 2), m1 = le16(b, bags.at + 4 * (k + 1) + 2);
        // Indices must not run backwards, and the generators must lie inside their chunk. The
        // modulators are counted but not read, so their end is not held against a chunk length.
        if (g0 > g1 || g1 > n_gens || m0 > m1)
            return false;
        fid_zone z;
        z.n_mods = (int)(m1 - m0);
        // Amounts stay unsigned, 0 to 65535, so a stored -1 appears as 65535. in_range relies on
        // this when it shifts the high byte down.
        for (size_t g = g0; g < g1; g++) {
            int oper = (int)le16(b, gens.at + 4 * g), amount = (int)le16(b, gens.at + 4 * g + 2);
            // The terminal generator names the zone's instrument or sample and closes the zone;
            // what follows it is ignored. A zone without one keeps the target a new fid_zone
            // starts with, and a negative target is read elsewhere as having no instrument or
            // sample.
            if (oper == terminal_gen) {
                z.target = amount;
                break;
            }
            z.gens.push_back({oper, amount});
        }
        zones.push_back(z);
    }
    return true;
}

/* Generators of a preset zone that leave the dry sound alone: the ranges (they only choose
   zones) and the chorus and reverb sends (FluidSynth renders here with both effects off). */
bool leaves_sound(int oper)
{
    return oper == GEN_KEY_RANGE || oper == GEN_VEL_RANGE || oper == GEN_CHORUS_SEND || oper == GEN_REVERB_SEND;
}

// A range amount packs its low bound in the low byte and its high bound in the high byte, both
// inclusive. 0x3c24 means 36 to 60, so 60 passes and 61 does not. A zone without such a generator
// accepts every value, and one that repeats it must satisfy each copy.
bool in_range(const fid_zone &z, int oper, int value)
{
    for (const fid_gen &g : z.gens)
        if (g.oper == oper && (value < (g.amount & 0xff) || value > (g.amount >> 8)))
            return false;
    return true;
}

/* Whether instrument ins has a sample zone whose ranges hold the note. */
bool instrument_sounds(const fid_bank &bank, int ins, int key, int velocity)
{
    // The index comes from a zone's terminal generator in the file, so it may point past the
    // instruments that were read.
    if (ins < 0 || (size_t)ins >= bank.instruments.size())
        return false;
    // Both ranges have to hold in the same zone; a key match in one and a velocity match in
    // another do not add up. Zones with a negative target are passed over.
    for (const fid_zone &z : bank.instruments[(size_t)ins].zones)
        if (z.target >= 0 && in_range(z, GEN_KEY_RANGE, key) && in_range(z, GEN_VEL_RANGE, velocity))
            return true;
    return false;
}

} // namespace

// Finds the preset and instrument lists in the RIFF tree, then resolves their zones through the
// bag and generator lists. Returns 0, or -1 on malformed data; after -1 the bank may already hold
// the presets or instruments read before the error, so use it only after 0.
int fid_parse_bank(const std::vector<uint8_t> &b, fid_bank &bank)
{
    bank = fid_bank();
    if (b.size() < 12 || memcmp(&b[0], "RIFF", 4) != 0 || memcmp(&b[8], "sfbk", 4) != 0)
        return -1;
    // The chunks are only located during the walk and decoded after it, so their order in the file
    // does not matter. If one appears twice, the later one wins.
    span phdr, pbag, pgen, inst, ibag, igen;
    size_t at = 12;
    while (b.size() - at >= 8) {
        size_t len = le32(b, at + 4), body = at + 8;
        // A chunk that claims more bytes than remain fails the parse here, whereas fid_parse_wav
        // cuts such a chunk short.
        if (len > b.size() - body)
            return -1;
        if (memcmp(&b[at], "LIST", 4) == 0 && len >= 4 && memcmp(&b[body], "pdta", 4) == 0) {
            size_t s = body + 4, end = body + len;
            while (end - s >= 8) {
                size_t sl = le32(b, s + 4);
                if (sl > end - s - 8)
                    return -1;
                span sp{s + 8, sl};
                if (memcmp(&b[s], "phdr", 4) == 0)
                    phdr = sp;
                else if (memcmp(&b[s], "pbag", 4) == 0)
                    pbag = sp;
                else if (memcmp(&b[s], "pgen", 4) == 0)
                    pgen = sp;
                else if (memcmp(&b[s], "inst", 4) == 0)
                    inst = sp;
                else if (memcmp(&b[s], "ibag", 4) == 0)
                    ibag = sp;
                else if (memcmp(&b[s], "igen", 4) == 0)
                    igen = sp;
                s += 8 + sl + (sl & 1);
            }
        }
        // Chunks are padded to an even length and the pad byte is not counted in len. If the file
        // ends without that byte, at lands one past the end, and the loop's unsigned subtraction
        // would wrap without the check below.
        at = body + len + (len & 1);
        if (at > b.size())
            break;
    }
    // Preset headers take 38 bytes and instrument headers 22. The last record of each list is a
    // terminator that exists to close the bag range before it, so one record means an empty list
    // and none is an error.
    size_t n_phdr = phdr.len / 38, n_inst = inst.len / 22;
    if (n_phdr < 1 || n_inst < 1)
        return -1;
    for (size_t i = 0; i + 1 < n_phdr; i++) {
        size_t r = phdr.at + 38 * i;
        fid_preset p;
        p.name = record_name(b, r);
        p.program = (int)le16(b, r + 20);
        p.bank = (int)le16(b, r + 22);
        // The zones run from this record's bag index to the next record's, which is why the second
        // read is 38 bytes further on. For the last preset, that next record is the terminator.
        if (!read_zones(b, pbag, pgen, le16(b, r + 24), le16(b, r + 38 + 24), GEN_INSTRUMENT, p.zones))
            return -1;
        bank.presets.push_back(p);
    }
    for (size_t i = 0; i + 1 < n_inst; i++) {
        size_t r = inst.at + 22 * i;
        fid_instrument ins;
        ins.name = record_name(b, r);
        if (!read_zones(b, ibag, igen, le16(b, r + 20), le16(b, r + 22 + 20), GEN_SAMPLE_ID, ins.zones))
            return -1;
        bank.instruments.push_back(ins);
    }
    return 0;
}

// An unreadable file leaves an empty bank, so presets from an earlier read do not linger.
int fid_read_bank(const std::string &path, fid_bank &bank)
{
    std::vector<uint8_t> b;
    if (fid_read_file(path, b) != 0) {
        bank = fid_bank();
        return -1;
    }
    return fid_parse_bank(b, bank);
}

// Returns the index of the first preset that plays ins for this note through exactly one sounding
// zone, with nothing in the preset to alter the sound, or -1. A second sounding zone rules the
// preset out even when it names the same instrument, since both would be heard.
int fid_plain_preset(const fid_bank &bank, int ins, int key, int velocity)
{
    for (size_t i = 0; i < bank.presets.size(); i++) {
        const fid_preset &p = bank.presets[i];
        int locals = 0;
        bool plain = true;
        for (const fid_zone &z : p.zones) {
            // Tested before the range checks, so a modulator disqualifies the preset even in a
            // zone that does not sound for this note.
            if (z.n_mods != 0)
                plain = false;
            if (z.target < 0) { /* the global zone */
                // In the global zone the mere presence of a sound-changing generator counts,
                // whatever its amount; the local zones below tolerate an amount of 0.
                for (const fid_gen &g : z.gens)
                    if (!leaves_sound(g.oper))
                        plain = false;
                continue;
            }
            if (!in_range(z, GEN_KEY_RANGE, key) || !in_range(z, GEN_VEL_RANGE, velocity) ||
                !instrument_sounds(bank, z.target, key, velocity))
                continue; /* a zone that does not sound for this note */
            locals++;
            if (z.target != ins)
                plain = false;
            // Preset generators are added to the instrument's own values, so an amount of 0
            // changes nothing and the preset is still plain.
            for (const fid_gen &g : z.gens)
                if (!leaves_sound(g.oper) && g.amount != 0)
                    plain = false;
        }
        if (plain && locals == 1)
            return (int)i;
    }
    return -1;
}

// Applies the same range and instrument tests as fid_plain_preset, but one sounding zone is enough
// and generators or modulators do not matter. An index outside the bank gives false, so a -1 from
// the find functions can be passed straight in.
bool fid_preset_sounds(const fid_bank &bank, int preset, int key, int velocity)
{
    if (preset < 0 || (size_t)preset >= bank.presets.size())
        return false;
    for (const fid_zone &z : bank.presets[(size_t)preset].zones)
        if (z.target >= 0 && in_range(z, GEN_KEY_RANGE, key) && in_range(z, GEN_VEL_RANGE, velocity) &&
            instrument_sounds(bank, z.target, key, velocity))
            return true;
    return false;
}

// The match is exact and case-sensitive against the trimmed name. With duplicate names the first
// in file order is returned.
int fid_find_instrument(const fid_bank &bank, const std::string &name)
{
    for (size_t i = 0; i < bank.instruments.size(); i++)
        if (bank.instruments[i].name == name)
            return (int)i;
    return -1;
}

int fid_find_preset(const fid_bank &bank, int bank_no, int program)
{
    for (size_t i = 0; i < bank.presets.size(); i++)
        if (bank.presets[i].bank == bank_no && bank.presets[i].program == program)
            return (int)i;
    return -1;
}

/* ---- a bank of our own: one looped sine, or one click ---- */

namespace {

// Writes the low 16 bits, low byte first, and drops higher ones; put32 builds on it by sending the
// low half first.
void put16(std::vector<uint8_t> &b, uint32_t v)
{
    b.push_back((uint8_t)(v & 0xff));
    b.push_back((uint8_t)(v >> 8 & 0xff));
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

// The array starts zeroed and at most 19 characters are copied, so the 20-byte field keeps a
// closing zero and longer names are cut.
void put_name(std::vector<uint8_t> &b, const char *name)
{
    char n[20] = {};
    strncpy(n, name, 19);
    b.insert(b.end(), n, n + 20);
}

// The size field leaves out the pad byte that follows an odd body, which matches how
// fid_parse_bank steps from chunk to chunk.
void put_chunk(std::vector<uint8_t> &out, const char *id, const std::vector<uint8_t> &body)
{
    out.insert(out.end(), id, id + 4);
    put32(out, (uint32_t)body.size());
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() & 1)
        out.push_back(0);
}

// The four-letter kind is part of the LIST body, so it counts towards the chunk's size.
std::vector<uint8_t> list_of(const char *kind, const std::vector<uint8_t> &chunks)
{
    std::vector<uint8_t> body(kind, kind + 4);
    body.insert(body.end(), chunks.begin(), chunks.end());
    std::vector<uint8_t> out;
    put_chunk(out, "LIST", body);
    return out;
}

} // namespace

// Builds a whole SoundFont in memory: one preset, one instrument and one sample, all at index 0.
// The index lists have to agree with each other, so adding a zone or generator means changing the
// bag counts and the terminal records too.
std::vector<uint8_t> fid_own_bank_bytes(fid_own_kind kind)
{
    /* the sample: a sine of FID_SINE_CYCLES turns in FID_SINE_FRAMES frames, twice over, the
       second turn looped; or a click of one full-scale frame and silence */
    std::vector<int16_t> smp;
    uint32_t loop_start = 0, loop_end = 0;
    if (kind == FID_OWN_SINE) {
        // The peak is 16384, half of full scale. With a whole number of cycles in FID_SINE_FRAMES,
        // the frame at loop_end would equal the one at loop_start, so the loop joins without a
        // step.
        for (int i = 0; i < 2 * FID_SINE_FRAMES; i++)
            smp.push_back((int16_t)std::lround(16384.0 * std::sin(2.0 * M_PI * FID_SINE_CYCLES * i / FID_SINE_FRAMES)));
        loop_start = FID_SINE_FRAMES;
        loop_end = 2 * FID_SINE_FRAMES;
    }
    else {
        smp.assign(64, 0);
        // Eight silent frames come before the click and 55 after it.
        smp[8] = 32767;
    }
    // Taken before the trailing silence is added, so the sample header's end marks the last real
    // frame. The click has n = 64, but its chunk holds 64 + 46 frames, or 220 bytes.
    uint32_t n = (uint32_t)smp.size();
    std::vector<uint8_t> pcm;
    for (int16_t s : smp)
        put16(pcm, (uint16_t)s);
    for (int i = 0; i < 46; i++) /* the silence every sample is followed by */
        put16(pcm, 0);

    std::vector<uint8_t> info, sdta, pdta, c;
    c.clear();
    // The format version, major 2 and minor 1.
    put16(c, 2);
    put16(c, 1);
    put_chunk(info, "ifil", c);
    const char eng[] = "EMU8000";
    // sizeof counts the closing zero, which these strings must carry; that makes 8 bytes here and
    // 14 for the name below.
    put_chunk(info, "isng", std::vector<uint8_t>(eng, eng + sizeof eng));
    const char nam[] = "kvor fidelity";
    put_chunk(info, "INAM", std::vector<uint8_t>(nam, nam + sizeof nam));
    put_chunk(sdta, "smpl", pcm);

    const char *name = kind == FID_OWN_SINE ? "Sine" : "Click";
    c.clear(); /* phdr: the preset, program 0 of bank 0, and the terminal record */
    put_name(c, name);
    // Program, bank, first bag, then three unused 32-bit fields: with the name this makes 38
    // bytes. The terminal record's bag index is 1, so the preset owns the single bag 0.
    put16(c, 0), put16(c, 0), put16(c, 0), put32(c, 0), put32(c, 0), put32(c, 0);
    put_name(c, "EOP");
    put16(c, 0), put16(c, 0), put16(c, 1), put32(c, 0), put32(c, 0), put32(c, 0);
    put_chunk(pdta, "phdr", c);
    c.clear();
    // Two bags, the zone and the terminator. The zone's generators run from 0 to 1 and its
    // modulators from 0 to 0, which makes n_mods 0 and keeps the preset plain.
    put16(c, 0), put16(c, 0), put16(c, 1), put16(c, 0);
    put_chunk(pdta, "pbag", c);
    // A lone terminal modulator record, 10 zero bytes; imod below is the same.
    put_chunk(pdta, "pmod", std::vector<uint8_t>(10, 0));
    c.clear();
    // The zone's one generator points at instrument 0; the four zero bytes after it are the
    // terminal record.
    put16(c, GEN_INSTRUMENT), put16(c, 0), put32(c, 0);
    put_chunk(pdta, "pgen", c);
    c.clear();
    put_name(c, name);
    put16(c, 0);
    put_name(c, "EOI");
    put16(c, 1);
    put_chunk(pdta, "inst", c);
    /* the instrument's zone: looped (the sine), the click sent to the reverb and the chorus
       in full, so that it alone measures their responses */
    std::vector<std::pair<int, int>> gens;
    if (kind == FID_OWN_SINE)
        gens.push_back({54, 1}); /* sample modes: loop */
    else {
        bool chorus = kind == FID_OWN_CHORUS_CLICK;
        gens.push_back({GEN_REVERB_SEND, chorus ? 0 : 1000});
        gens.push_back({GEN_CHORUS_SEND, chorus ? 1000 : 0});
    }
    // Has to come last, because the sample generator closes the zone and those after it are
    // ignored.
    gens.push_back({GEN_SAMPLE_ID, 0});
    c.clear();
    // The terminator's generator index is the number written above, sample generator included: 2
    // for the sine, 3 for a click.
    put16(c, 0), put16(c, 0), put16(c, (uint32_t)gens.size()), put16(c, 0);
    put_chunk(pdta, "ibag", c);
    put_chunk(pdta, "imod", std::vector<uint8_t>(10, 0));
    c.clear();
    // The cast to 16 bits would keep a negative amount in two's complement.
    for (const std::pair<int, int> &g : gens)
        put16(c, (uint32_t)g.first), put16(c, (uint32_t)(uint16_t)g.second);
    put32(c, 0);
    put_chunk(pdta, "igen", c);
    c.clear();
    put_name(c, name);
    // Start, end, loop start, loop end and rate, counted in frames from the start of the smpl
    // chunk. With the name, key, correction, link and type the record takes 46 bytes, and the
    // terminal one below is filled to the same size.
    put32(c, 0), put32(c, n), put32(c, loop_start), put32(c, loop_end), put32(c, 44100);
    c.push_back(kind == FID_OWN_SINE ? FID_SINE_ROOT_KEY : 60);
    c.push_back(0);
    put16(c, 0), put16(c, 1); /* no link, mono */
    put_name(c, "EOS");
    put32(c, 0), put32(c, 0), put32(c, 0), put32(c, 0), put32(c, 0);
    c.push_back(0), c.push_back(0);
    put16(c, 0), put16(c, 0);
    put_chunk(pdta, "shdr", c);

    std::vector<uint8_t> body = {'s', 'f', 'b', 'k'};
    // A SoundFont holds its three lists in this order. The body opens with the form type sfbk, so
    // it lands at byte 8 of the output, where fid_parse_bank looks for it.
    for (const std::vector<uint8_t> *l : {&info, &sdta, &pdta}) {
        std::vector<uint8_t> part = list_of(l == &info ? "INFO" : l == &sdta ? "sdta"
                                                                             : "pdta",
                                            *l);
        body.insert(body.end(), part.begin(), part.end());
    }
    std::vector<uint8_t> out;
    put_chunk(out, "RIFF", body);
    return out;
}
