/*
 * Test fixtures: byte builders for tiny WAV, Gravis patch and SoundFont 2
 * files, and temporary directories for the tests that write them.
 */
#include "fixtures.h"
#include "base/base.h"
#include "engine/engine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

// Builds WAV, Gravis patch, SoundFont 2 and MIDI files in memory from short descriptions, and has
// helpers to write, reread and measure files and to play an instrument directly. The first three
// formats are appended to a byte vector through the fx_put functions, low byte first; the MIDI
// builders write their numbers high byte first themselves. Options override length and header
// fields or cut the result, so malformed files come from the same code as good ones. For a
// SoundFont, make_sf2_bank fills the sample and instrument tables, sf2_set_presets the preset
// tables, and make_sf2_bytes turns them into bytes.
void fx_put8(bytes_t &v, int b) { v.push_back((uint8_t)(b & 0xff)); }

// Keeps the low 16 bits, so a negative value is stored in two's complement: -2 gives FE FF.
void fx_put16(bytes_t &v, int x)
{
    v.push_back((uint8_t)(x & 0xff));
    v.push_back((uint8_t)((x >> 8) & 0xff));
}

// The 64-bit parameter lets a caller pass the whole unsigned 32-bit range, such as a declared
// length of 0xFFFFFFFF; higher bits are dropped.
void fx_put32(bytes_t &v, int64_t x)
{
    uint32_t u = (uint32_t)(x & 0xffffffff);
    for (int k = 0; k < 4; k++)
        v.push_back((uint8_t)((u >> (8 * k)) & 0xff));
}

// Writes a field of exactly n bytes: shorter text is filled with zeros, longer text is cut and
// then has no terminating zero.
void fx_put_text(bytes_t &v, const std::string &s, size_t n)
{
    for (size_t k = 0; k < n; k++)
        v.push_back(k < s.size() ? (uint8_t)s[k] : 0);
}

void fx_put_bytes(bytes_t &v, const bytes_t &b) { v.insert(v.end(), b.begin(), b.end()); }

// A negative declared_len means the real size; another value goes into the header unchecked, while
// the data stays whole. The pad byte after odd data is not counted: three bytes of data declare 3
// and occupy 4.
void fx_put_chunk(bytes_t &v, const std::string &id, const bytes_t &data, int64_t declared_len, bool pad)
{
    fx_put_text(v, id, 4);
    fx_put32(v, declared_len >= 0 ? declared_len : (int64_t)data.size());
    fx_put_bytes(v, data);
    if (pad && (data.size() & 1))
        v.push_back(0);
}

/* The directories made by make_temp_dir in this process, removed with all
   they hold when it ends, so that runs of the tests do not fill the disk.
   A forked child that ends by exit() leaves them to its parent. */
static std::vector<std::string> *temp_dirs;
// Set together with temp_dirs on the first make_temp_dir call. A forked child inherits both the
// list and the exit handler, and this number tells it apart from the owner.
static pid_t temp_dirs_owner;

// Returns 0 even when remove fails, since another value would stop nftw and leave the rest of the
// tree behind.
static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

static void remove_temp_dirs(void)
{
    if (getpid() != temp_dirs_owner)
        return;
    /* depth first and without following links: a link to a device or to
       a directory of the system stays what it points at */
    for (const std::string &d : *temp_dirs)
        nftw(d.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Names come in the order readdir gives them, unsorted. A directory that cannot be opened looks
// the same as an empty one.
std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

std::string make_temp_dir(void)
{
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/kvortest.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy of the
    // template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        perror("make_temp_dir");
        abort();
    }
    // The handler is registered once, with the first directory. The vector is on the heap and
    // never deleted, so it still exists when the handler runs during exit.
    if (temp_dirs == nullptr) {
        temp_dirs = new std::vector<std::string>;
        temp_dirs_owner = getpid();
        atexit(remove_temp_dirs);
    }
    temp_dirs->push_back(buf.data());
    return std::string(buf.data());
}

bool write_file(const std::string &path, const bytes_t &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    // An empty vector may have a null data pointer, so fwrite is skipped and an empty file counts
    // as success.
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Buffered bytes may reach the disk only here, so a failing fclose makes the whole write fail.
    if (fclose(f) != 0)
        ok = false;
    return ok;
}

bool write_file(const std::string &path, const std::string &text)
{
    return write_file(path, bytes_t(text.begin(), text.end()));
}

std::string write_temp_file(const std::string &dir, const std::string &name, const bytes_t &bytes)
{
    std::string path = dir + "/" + name;
    if (!write_file(path, bytes)) {
        perror(path.c_str());
        abort();
    }
    return path;
}

bytes_t read_file(const std::string &path)
{
    bytes_t v;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return v;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

// Gives 0 when the two bytes are not both there. Subtracting from the size, after checking at
// against it, keeps a huge offset from wrapping around: with 10 bytes and at 9, one byte is left
// and the result is 0.
uint32_t fx_le16(const bytes_t &b, size_t at)
{
    if (at > b.size() || b.size() - at < 2)
        return 0;
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8;
}

uint32_t fx_le32(const bytes_t &b, size_t at)
{
    if (at > b.size() || b.size() - at < 4)
        return 0;
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

static bool id_at(const bytes_t &b, size_t at, const char *id)
{
    return b.size() >= at + 4 && memcmp(&b[at], id, 4) == 0;
}

// Judges the bytes twice: complete asks for the plain 44-byte header with exact lengths, while the
// chunk walk also takes extra chunks and lengths that overrun the file. ok needs a usable fmt
// chunk ahead of the data chunk. Without the RIFF and WAVE marks the result keeps its initial
// values.
wav_file read_wav_bytes(const bytes_t &b)
{
    wav_file w;
    if (!id_at(b, 0, "RIFF") || !id_at(b, 8, "WAVE"))
        return w;
    w.riff_len = fx_le32(b, 4);
    // For a file of 144 bytes the RIFF length must be 136 and the data length 100.
    w.complete = b.size() >= 44 && id_at(b, 12, "fmt ") && fx_le32(b, 16) == 16 && id_at(b, 36, "data") &&
                 fx_le32(b, 4) == b.size() - 8 && fx_le32(b, 40) == b.size() - 44;

    bool fmt = false;
    size_t at = 12;
    while (b.size() >= at + 8) {
        uint32_t len = fx_le32(b, at + 4);
        size_t body = at + 8;
        size_t avail = b.size() - body;
        if (id_at(b, at, "fmt ") && len >= 16 && avail >= 16) {
            w.format = (int)fx_le16(b, body);
            w.channels = (int)fx_le16(b, body + 2);
            w.rate = (int)fx_le32(b, body + 4);
            w.bits = (int)fx_le16(b, body + 14);
            fmt = true;
        }
        else if (id_at(b, at, "data")) {
            // data_len keeps the declared length, while data holds only what is present: 1000
            // declared with 200 bytes left gives 1000 and 200 bytes.
            size_t n = len < avail ? len : avail;
            w.data_len = len;
            w.data.assign(b.begin() + (ptrdiff_t)body, b.begin() + (ptrdiff_t)(body + n));
            // Bytes are paired as 16-bit samples whatever bits says, and an odd last byte is left
            // out. For other widths, use data.
            for (size_t k = 0; k + 1 < n; k += 2)
                w.samples.push_back((int16_t)fx_le16(w.data, k));
            w.ok = fmt;
            return w;
        }
        if (len > avail)
            break;
        // Chunks start on even offsets, so a length of 5 moves on by 8 + 5 + 1 = 14 bytes.
        at = body + len + (len & 1);
    }
    return w;
}

wav_file read_wav(const std::string &path)
{
    return read_wav_bytes(read_file(path));
}

// Only ever shortens: a position at or past the end changes nothing, so resize never adds zeros.
static void cut(bytes_t &v, size_t at)
{
    if (at < v.size())
        v.resize(at);
}

/* ---- WAV ---- */

bytes_t make_wav_bytes_raw(int channels, int rate, int bits, const bytes_t &data, const wav_opts &o)
{
    bytes_t body; /* everything after the form type */
    for (const wav_chunk &c : o.before_fmt)
        fx_put_chunk(body, c.id, c.data);
    if (!o.omit_fmt) {
        bytes_t fmt;
        int ch = o.channels_field >= 0 ? o.channels_field : channels;
        // Derived from the real channels and bits, not from channels_field or bits_field, so
        // overriding those leaves the alignment and byte rate alone. Two channels of 16 bits give
        // 4, and at 44100 Hz a byte rate of 176400.
        int align = o.block_align >= 0 ? o.block_align : channels * bits / 8;
        fx_put16(fmt, o.format_tag);
        fx_put16(fmt, ch);
        fx_put32(fmt, o.rate_field >= 0 ? o.rate_field : rate);
        fx_put32(fmt, (int64_t)rate * align);
        fx_put16(fmt, align);
        fx_put16(fmt, o.bits_field >= 0 ? o.bits_field : bits);
        /* Longer bodies: a cbSize of the remaining extension bytes, then zeros. */
        if (o.fmt_body > 16) {
            // The extension size leaves out the 16 basic bytes and its own two: a body of 40
            // stores 22. A body of 17 stores 0 and loses the second byte of this field in the
            // resize below.
            fx_put16(fmt, o.fmt_body - 18 > 0 ? o.fmt_body - 18 : 0);
            while ((int)fmt.size() < o.fmt_body)
                fmt.push_back(0);
        }
        // Also shortens: a body of 14 drops the bits field, and a negative size counts as 0.
        fmt.resize((size_t)(o.fmt_body > 0 ? o.fmt_body : 0));
        fx_put_chunk(body, o.fmt_id, fmt, o.fmt_len);
    }
    for (const wav_chunk &c : o.between)
        fx_put_chunk(body, c.id, c.data);
    if (!o.omit_data)
        fx_put_chunk(body, o.data_id, data, o.data_len, o.pad_odd_data);
    for (const wav_chunk &c : o.after)
        fx_put_chunk(body, c.id, c.data);

    bytes_t v;
    fx_put_text(v, o.riff_id, 4);
    // The four extra bytes are the form type, which is not in body. The length is fixed before the
    // cut below, so a truncated file still declares its full size.
    fx_put32(v, o.riff_len >= 0 ? o.riff_len : (int64_t)body.size() + 4);
    fx_put_text(v, o.form, 4);
    fx_put_bytes(v, body);
    cut(v, o.truncate_at);
    return v;
}

bytes_t make_wav_bytes(int channels, int rate, int bits, const std::vector<int> &samples, const wav_opts &o)
{
    bytes_t data;
    // Widths under 8 bits still take one byte per sample, and 12 bits also give one. Values are
    // stored as passed, with no offset for 8-bit data, where WAV silence is 128.
    int width = bits / 8 > 0 ? bits / 8 : 1;
    for (int s : samples) {
        for (int k = 0; k < width; k++)
            data.push_back((uint8_t)(((unsigned)s >> (8 * k)) & 0xff));
    }
    return make_wav_bytes_raw(channels, rate, bits, data, o);
}

/* ---- PAT ---- */

bytes_t make_pat_bytes(const std::vector<pat_sample> &samples, const pat_opts &o)
{
    bytes_t v;
    fx_put_text(v, o.magic, 12);
    fx_put_text(v, o.id, 10);
    fx_put_text(v, "kvorane test patch", 60); /* description */
    fx_put8(v, 1);                            /* instruments */
    fx_put8(v, 14);                           /* voices */
    fx_put8(v, 0);                            /* channels */
    fx_put16(v, (int)samples.size());         /* waveforms */
    fx_put16(v, 127);                         /* master volume, offset 87 */
    fx_put32(v, 0);                           /* data size */
    // The fields so far take 93 bytes. The zeros bring the waveform count to offset 198, and the
    // next padding starts the first sample record at 239.
    while (v.size() < 198)                    /* reserved, instrument and layer headers */
        v.push_back(0);
    fx_put8(v, o.count >= 0 ? o.count : (int)samples.size());
    while (v.size() < 239)
        v.push_back(0);

    for (const pat_sample &s : samples) {
        bytes_t data;
        for (int x : s.data) {
            // An 8-bit sample keeps just the low byte, and PAT_16BIT adds the high one: 300
            // becomes 2C, or 2C 01.
            fx_put8(data, x);
            if (s.mode & PAT_16BIT)
                fx_put8(data, x >> 8);
        }
        // Remembers where the record starts. Its fields take 60 bytes and zeros fill it to 96, so
        // the wave data begins at h + 96.
        size_t h = v.size();
        fx_put_text(v, s.name, 7);
        fx_put8(v, 0); /* fractions */
        fx_put32(v, s.data_len >= 0 ? s.data_len : (int64_t)data.size());
        fx_put32(v, s.loop_start);
        fx_put32(v, s.loop_end);
        fx_put16(v, s.rate);
        fx_put32(v, s.low_freq);
        fx_put32(v, s.high_freq);
        fx_put32(v, s.root_freq);
        fx_put16(v, 512); /* tune */
        fx_put8(v, s.balance);
        // Missing envelope entries are filled one by one, so a short list sets the first stages
        // and leaves the others at 63.
        for (size_t k = 0; k < 6; k++)
            fx_put8(v, k < s.env_rates.size() ? s.env_rates[k] : 63);
        for (size_t k = 0; k < 6; k++)
            fx_put8(v, k < s.env_offsets.size() ? s.env_offsets[k] : 63);
        for (size_t k = 0; k < 3; k++)
            fx_put8(v, k < s.tremolo.size() ? s.tremolo[k] : 0);
        for (size_t k = 0; k < 3; k++)
            fx_put8(v, k < s.vibrato.size() ? s.vibrato[k] : 0);
        fx_put8(v, s.mode);
        fx_put16(v, s.scale_freq);
        fx_put16(v, s.scale_factor);
        while (v.size() < h + 96)
            v.push_back(0);
        fx_put_bytes(v, data);
    }
    cut(v, o.truncate_at);
    return v;
}

/* ---- SF2 ---- */

sf2_bank make_sf2_bank(const std::vector<sf2_ins_desc> &ins, const std::vector<sf2_sample_desc> &samples)
{
    sf2_bank b;
    for (const sf2_ins_desc &in : ins) {
        // A record stores only where its entries begin, and the next record's start marks their
        // end, so the current table size is taken before the zones are added. Instruments with two
        // zones and one zone get 0 and 2, and the closing record gets 3.
        b.inst.push_back({in.name, (int)b.ibag.size()});
        for (const sf2_zone_desc &z : in.zones) {
            b.ibag.push_back({(int)b.igen.size(), 0});
            for (auto &g : z.extra)
                b.igen.push_back({g.first, g.second});
            // Both ends of the range share one amount, low key in the low byte: 36 to 60 gives
            // 0x3C24.
            if (z.lo >= 0)
                b.igen.push_back({43, (z.lo & 0xff) | ((z.hi & 0xff) << 8)});
            if (z.root >= 0)
                b.igen.push_back({58, z.root});
            // Comes last in the zone, since SoundFont readers ignore generators that follow the
            // sample link.
            if (z.sample >= 0)
                b.igen.push_back({53, z.sample});
        }
    }
    b.inst.push_back({"EOI", (int)b.ibag.size()});
    b.ibag.push_back({(int)b.igen.size(), 0});
    b.igen.push_back({0, 0});

    for (const sf2_sample_desc &s : samples) {
        int64_t start = (int64_t)b.smpl.size();
        b.smpl.insert(b.smpl.end(), s.data.begin(), s.data.end());
        int64_t end = (int64_t)b.smpl.size();
        // The SoundFont format asks for 46 zero points after each sample. Positions count through
        // the shared pool: a first sample of 100 points ends at 100 and the next starts at 146.
        // The loop points get the same start added.
        b.smpl.insert(b.smpl.end(), 46, 0);
        b.shdr.push_back({s.name, start, end, start + s.loop_start, start + s.loop_end, s.rate, s.pitch, 0, 0,
                          s.type});
    }
    b.shdr.push_back({"EOS", 0, 0, 0, 0, 0, 0, 0, 0, 0});
    return b;
}

// Replaces the preset tables, so it may be called again on the same bank. Zones name instruments
// by their index in the list given to make_sf2_bank.
void sf2_set_presets(sf2_bank &b, const std::vector<sf2_preset_desc> &presets)
{
    b.phdr.clear();
    b.pbag.clear();
    b.pgen.clear();
    for (const sf2_preset_desc &p : presets) {
        b.phdr.push_back({p.name, p.program, p.bank, (int)b.pbag.size()});
        for (const sf2_pzone_desc &z : p.zones) {
            b.pbag.push_back({(int)b.pgen.size(), 0});
            if (z.lo >= 0)
                b.pgen.push_back({43, (z.lo & 0xff) | ((z.hi & 0xff) << 8)});
            if (z.vlo >= 0)
                b.pgen.push_back({44, (z.vlo & 0xff) | ((z.vhi & 0xff) << 8)});
            for (auto &g : z.extra)
                b.pgen.push_back({g.first, g.second});
            // Last in the zone for the same reason as the sample link in make_sf2_bank. A negative
            // index leaves the link out.
            if (z.instrument >= 0)
                b.pgen.push_back({41, z.instrument});
        }
    }
    b.phdr.push_back({"EOP", 0, 0, (int)b.pbag.size()});
    b.pbag.push_back({(int)b.pgen.size(), 0});
    b.pgen.push_back({0, 0});
}

// The type is part of the chunk's data, so the LIST length is the body size plus 4.
static bytes_t list_chunk(const std::string &type, const bytes_t &body)
{
    bytes_t d;
    fx_put_text(d, type, 4);
    fx_put_bytes(d, body);
    bytes_t v;
    fx_put_chunk(v, "LIST", d);
    return v;
}

bytes_t make_sf2_bytes(const sf2_bank &b)
{
    bytes_t info;
    if (b.has_ifil) {
        bytes_t d;
        fx_put16(d, b.ifil_major);
        fx_put16(d, b.ifil_minor);
        fx_put_chunk(info, "ifil", d);
    }
    for (const wav_chunk &c : b.info_extra)
        fx_put_chunk(info, c.id, c.data);

    bytes_t sdta, smpl;
    for (int16_t s : b.smpl)
        fx_put16(smpl, s);
    // The override changes only the inner header. The enclosing LIST and RIFF lengths still follow
    // the real bytes, so a reader can find the later lists.
    fx_put_chunk(sdta, "smpl", smpl, b.smpl_len);

    bytes_t pdta, d;
    /* Without presets, a terminal-only preset table keeps the bank well
       formed. */
    std::vector<sf2_phdr_rec> phdr = b.phdr;
    std::vector<sf2_bag_rec> pbag = b.pbag;
    std::vector<sf2_gen_rec> pgen = b.pgen;
    // Applies only when all three tables are empty; a partly filled set is written as it stands.
    if (phdr.empty() && pbag.empty() && pgen.empty()) {
        phdr.push_back({"EOP", 0, 0, 0});
        pbag.push_back({0, 0});
        pgen.push_back({0, 0});
    }
    d.clear();
    // Each record takes 38 bytes: 20 for the name, three 16-bit fields and three 32-bit zeros.
    for (const sf2_phdr_rec &r : phdr) {
        fx_put_text(d, r.name, 20);
        fx_put16(d, r.program);
        fx_put16(d, r.bank);
        fx_put16(d, r.bag);
        fx_put32(d, 0);
        fx_put32(d, 0);
        fx_put32(d, 0);
    }
    fx_put_chunk(pdta, "phdr", d);
    d.clear();
    for (const sf2_bag_rec &r : pbag) {
        fx_put16(d, r.gen);
        fx_put16(d, r.mod);
    }
    fx_put_chunk(pdta, "pbag", d);
    d.clear();
    for (const sf2_mod_rec &m : b.pmod) {
        fx_put16(d, m.src);
        fx_put16(d, m.dest);
        fx_put16(d, m.amount);
        fx_put16(d, m.amt_src);
        fx_put16(d, m.trans);
    }
    // Adds the closing record, as long as one modulator entry of five 16-bit fields. Callers
    // therefore list only real modulators, unlike the generator and bag tables, which carry their
    // own closing entry.
    fx_put_text(d, "", 10);
    fx_put_chunk(pdta, "pmod", d);
    d.clear();
    for (const sf2_gen_rec &r : pgen) {
        fx_put16(d, r.oper);
        fx_put16(d, r.amount);
    }
    fx_put_chunk(pdta, "pgen", d);
    d.clear();
    for (const sf2_inst_rec &r : b.inst) {
        fx_put_text(d, r.name, 20);
        fx_put16(d, r.bag);
    }
    fx_put_chunk(pdta, "inst", d, b.inst_len);
    d.clear();
    for (const sf2_bag_rec &r : b.ibag) {
        fx_put16(d, r.gen);
        fx_put16(d, r.mod);
    }
    fx_put_chunk(pdta, "ibag", d, b.ibag_len);
    d.clear();
    for (const sf2_mod_rec &m : b.imod) {
        fx_put16(d, m.src);
        fx_put16(d, m.dest);
        fx_put16(d, m.amount);
        fx_put16(d, m.amt_src);
        fx_put16(d, m.trans);
    }
    fx_put_text(d, "", 10);
    fx_put_chunk(pdta, "imod", d);
    d.clear();
    for (const sf2_gen_rec &r : b.igen) {
        fx_put16(d, r.oper);
        fx_put16(d, r.amount);
    }
    fx_put_chunk(pdta, "igen", d, b.igen_len);
    d.clear();
    // Each record takes 46 bytes: the name and five 32-bit fields at 20 each, two single bytes and
    // two 16-bit fields.
    for (const sf2_shdr_rec &r : b.shdr) {
        fx_put_text(d, r.name, 20);
        fx_put32(d, r.start);
        fx_put32(d, r.end);
        fx_put32(d, r.loop_start);
        fx_put32(d, r.loop_end);
        fx_put32(d, r.rate);
        fx_put8(d, r.pitch);
        fx_put8(d, r.correction);
        fx_put16(d, r.link);
        fx_put16(d, r.type);
    }
    fx_put_chunk(pdta, "shdr", d, b.shdr_len);

    bytes_t body;
    fx_put_text(body, b.form, 4);
    fx_put_bytes(body, list_chunk("INFO", info));
    fx_put_bytes(body, list_chunk("sdta", sdta));
    for (const wav_chunk &c : b.extra_lists)
        fx_put_bytes(body, list_chunk(c.id, c.data));
    fx_put_bytes(body, list_chunk("pdta", pdta));

    bytes_t v;
    fx_put_text(v, b.riff_id, 4);
    // No 4 is added here, unlike in the WAV builder, because body already begins with the form
    // type.
    fx_put32(v, b.riff_len >= 0 ? b.riff_len : (int64_t)body.size());
    fx_put_bytes(v, body);
    cut(v, b.truncate_at);
    return v;
}

/* ---- Packages and instruments ---- */

bytes_t make_sine_sf2_bytes(const std::vector<sf2_sine_preset> &presets)
{
    std::vector<int16_t> sine;
    // One cycle takes 100 points, so 4400 points hold 44 whole cycles and the loop over them joins
    // without a step. At 44100 Hz the tone is 441 Hz, close to key 69 at 440 Hz.
    for (int k = 0; k < 4400; k++)
        sine.push_back((int16_t)lrint(12000 * sin(2 * M_PI * k / 100.0)));
    sf2_sample_desc s{"sine", sine, 0, 4400, 44100, 69, 1};
    sf2_bank b = make_sf2_bank({{"Sine", {{-1, -1, -1, 0, {{54, 1}}}}}}, {s}); /* sampleModes: loop */
    std::vector<sf2_preset_desc> descs;
    // Every preset has a single zone on instrument 0, so they differ only in name, bank and
    // program.
    for (const sf2_sine_preset &p : presets)
        descs.push_back({p.name, p.bank, p.program, {{-1, -1, -1, -1, 0, {}}}});
    sf2_set_presets(b, descs);
    return make_sf2_bytes(b);
}

// Seven bits per byte, highest group first, with the top bit set on all but the last byte. 200
// gives 81 48, and 0 still gives one byte.
bytes_t smf_vlq(uint32_t n)
{
    bytes_t b = {(uint8_t)(n & 0x7F)};
    while (n >>= 7)
        b.insert(b.begin(), (uint8_t)(0x80 | (n & 0x7F)));
    return b;
}

// With end set, an end-of-track event at delta time 0 is added and counted in the length. Pass
// false for a track that lacks one or brings its own.
bytes_t make_smf_track(const bytes_t &events, bool end)
{
    bytes_t d = events;
    if (end)
        d.insert(d.end(), {0x00, 0xFF, 0x2F, 0x00});
    bytes_t c = {'M', 'T', 'r', 'k'};
    for (int s = 24; s >= 0; s -= 8)
        c.push_back((uint8_t)(d.size() >> s));
    c.insert(c.end(), d.begin(), d.end());
    return c;
}

// The format and track count fill only the low byte of their fields, so at most 255 tracks can be
// declared. A division of 480 becomes 01 E0.
bytes_t make_smf(int format, int division, const std::vector<bytes_t> &tracks)
{
    bytes_t h = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, (uint8_t)format, 0, (uint8_t)tracks.size(),
                 (uint8_t)(division >> 8), (uint8_t)division};
    for (const bytes_t &t : tracks) {
        bytes_t c = make_smf_track(t);
        h.insert(h.end(), c.begin(), c.end());
    }
    return h;
}

std::vector<double> wav_tenth_levels(const std::string &path, int *rate)
{
    wav_file w = read_wav(path);
    std::vector<double> r;
    // Stored before the format check, so the caller gets it even when no levels are returned.
    if (rate != nullptr)
        *rate = w.rate;
    if (!w.ok || w.bits != 16 || w.channels < 1)
        return r;
    size_t frames = w.data.size() / 2 / (size_t)w.channels;
    // Frames per tenth of a second, 4410 at 44100 Hz. A shorter remainder at the end gives no
    // level.
    size_t step = (size_t)w.rate / 10;
    for (size_t s = 0; s + step <= frames; s += step) {
        double e = 0;
        for (size_t k = s * (size_t)w.channels; k < (s + step) * (size_t)w.channels; k++) {
            int16_t v = (int16_t)(w.data[2 * k] | w.data[2 * k + 1] << 8);
            e += (double)v * v;
        }
        e /= (double)(step * (size_t)w.channels);
        // The mean square over all channels together, in decibels relative to full scale. The tiny
        // addend avoids the logarithm of zero and puts digital silence at -120.
        r.push_back(10 * log10(e / (32768.0 * 32768.0) + 1e-12));
    }
    return r;
}

std::vector<std::string> package_files(const std::string &package, const std::string &suffix)
{
    std::vector<std::string> files;
    // The error output is discarded, so an unknown package or a system without dpkg simply gives
    // an empty list.
    std::string cmd = "dpkg -L '" + package + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return files;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (l.size() >= suffix.size() && l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0)
            files.push_back(l);
    }
    pclose(p);
    return files;
}

// Returns the mean per frame of the squared first two channels, or 0 when the note starts nothing
// or frames is not positive.
double note_energy(ss_ins *i, int note, int frames)
{
    ss_gen_init();
    double energy = 0;
    if (ss_ins_note_on(i, note, 1.0, 1) > 0) {
        for (int k = 0; k < frames; k++) {
            sample_t frame[16] = {0};
            ss_ins_frame(i, frame);
            energy += frame[0] * frame[0] + frame[1] * frame[1];
        }
    }
    ss_ins_note_off(i, 1);
    // A released note may still have generators, as release_frames relies on. Detaching them here
    // keeps this note out of the next measurement on the same instrument.
    i->gens = nullptr;
    ss_gen_init();
    return frames > 0 ? energy / frames : 0.0;
}

int playable_note(const ss_ins *i)
{
    // Searches outwards from 60, trying 59, 61, 58, 62 and so on, the lower note first. A distance
    // of 67 reaches 127, and the range check drops notes below 0.
    for (int d = 0; d <= 67; d++) {
        for (int n : {60 - d, 60 + d}) {
            if (n >= 0 && n <= 127 && ss_ins_find_layer(i, ss_note_frequency(n), nullptr) != nullptr)
                return n;
        }
    }
    return -1;
}

// Counts the frames until the instrument has no generators left. A result equal to max_frames can
// mean that the sound had not ended; other notes still playing on the instrument prolong the
// count.
int release_frames(ss_ins *i, int note_id, int max_frames)
{
    ss_ins_note_off(i, note_id);
    int frames = 0;
    while (i->gens != nullptr && frames < max_frames) {
        sample_t frame[16] = {0};
        ss_ins_frame(i, frame);
        frames++;
    }
    return frames;
}
