/*
 * The files of the fidelity comparison: WAV renders read back, one-note MIDI files
 * for FluidSynth, and the envelope picture as a palette PNG (stored deflate, CRC, Adler).
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <sys/wait.h>

#include "fidelity.h"

namespace {

// Little-endian as in WAV, with no bounds check: the caller makes sure that both bytes exist.
uint32_t le16(const std::vector<uint8_t> &b, size_t at)
{
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8;
}

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return le16(b, at) | le16(b, at + 2) << 16;
}

// High byte first, as the MIDI track length and PNG fields require; the WAV readers above use the
// opposite order.
void put_be32(std::vector<uint8_t> &o, uint32_t v)
{
    o.push_back((uint8_t)(v >> 24));
    o.push_back((uint8_t)(v >> 16));
    o.push_back((uint8_t)(v >> 8));
    o.push_back((uint8_t)v);
}

/* A MIDI variable-length quantity: seven bits a byte, the high bit on all but the last. */
void put_vlq(std::vector<uint8_t> &o, uint32_t v)
{
    // 32 bits fill at most five groups of seven. They are collected lowest first and written in
    // reverse: 960 gives 0x40 and 7, written as 0x87 0x40. The loop runs at least once, so 0 still
    // makes one byte.
    uint8_t tmp[5];
    int n = 0;
    do {
        tmp[n++] = (uint8_t)(v & 0x7f);
        v >>= 7;
    } while (v != 0 && n < 5);
    while (n > 1)
        o.push_back((uint8_t)(tmp[--n] | 0x80));
    o.push_back(tmp[0]);
}

// Lets unique_ptr close the file on each return path; it is not called for a null pointer, so a
// failed fopen needs no special care.
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

} // namespace

// bytes is cleared even when the file cannot be opened. An empty file is a success with no bytes;
// a read error returns -1 but leaves in bytes what had been read.
int fid_read_file(const std::string &path, std::vector<uint8_t> &bytes)
{
    std::unique_ptr<FILE, file_closer> f(fopen(path.c_str(), "rb"));
    bytes.clear();
    if (!f)
        return -1;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    return ferror(f.get()) ? -1 : 0;
}

int fid_write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::unique_ptr<FILE, file_closer> f(fopen(path.c_str(), "wb"));
    if (!f)
        return -1;
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
        return -1;
    // Small writes may still sit in the buffer, and the result of the closing fclose is dropped,
    // so flushing here is what brings a late write error to the caller.
    return fflush(f.get()) == 0 ? 0 : -1;
}

// Walks the chunks until the first data chunk and decodes it into one vector of doubles per
// channel, full scale being 1. The format chunk has to come first, since the sample width and
// channel count are taken from it.
int fid_parse_wav(const std::vector<uint8_t> &b, fid_audio &audio)
{
    audio = fid_audio();
    if (b.size() < 12 || le32(b, 0) != 0x46464952u || le32(b, 8) != 0x45564157u)
        return -1; /* "RIFF" ... "WAVE" */
    int channels = 0, bits = 0;
    bool is_float = false;
    size_t at = 12;
    while (b.size() - at >= 8) {
        uint32_t id = le32(b, at), len = le32(b, at + 4);
        at += 8;
        size_t avail = b.size() - at;
        size_t take = len < avail ? len : avail; /* a data length past the end is cut short */
        if (id == 0x20746d66u) {                 /* "fmt " */
            // The fields read below reach up to byte 16 of the chunk.
            if (take < 16)
                return -1;
            uint32_t format = le16(b, at);
            channels = (int)le16(b, at + 2);
            audio.rate = (int)le32(b, at + 4);
            bits = (int)le16(b, at + 14);
            // An extensible header holds the real format in the first two bytes of its sub-format,
            // at offset 24, hence the need for 26 bytes.
            if (format == 0xfffe && take >= 26)
                format = le16(b, at + 24); /* the sub-format of an extensible header */
            is_float = format == 3;
            // Two encodings are accepted: 16-bit integers and 32-bit floats. Refusing zero
            // channels here also keeps the frame division below from dividing by zero.
            if (!((format == 1 && bits == 16) || (format == 3 && bits == 32)) || channels < 1 || audio.rate <= 0)
                return -1;
        }
        else if (id == 0x61746164u) { /* "data" */
            if (channels == 0)
                return -1;
            size_t width = (size_t)bits / 8;
            // A partial frame at the end is dropped: 10 bytes of 16-bit stereo make 2 frames.
            size_t frames = take / (width * (size_t)channels);
            audio.ch.assign((size_t)channels, std::vector<double>(frames));
            for (size_t i = 0; i < frames; i++)
                for (int c = 0; c < channels; c++) {
                    size_t p = at + width * (i * (size_t)channels + (size_t)c);
                    if (is_float) {
                        // The bits are assembled as an integer and copied into the float, which
                        // avoids an unaligned read. Infinities and NaN become 0 so that they
                        // cannot spoil later sums.
                        uint32_t u = le32(b, p);
                        float f;
                        memcpy(&f, &u, sizeof f);
                        audio.ch[(size_t)c][i] = std::isfinite(f) ? (double)f : 0.0;
                    }
                    else {
                        int v = (int)le16(b, p);
                        // Undoes two's complement by hand: 65535 becomes -1 and 32768 becomes
                        // -32768, which maps to exactly -1.0.
                        audio.ch[(size_t)c][i] = (v >= 32768 ? v - 65536 : v) / 32768.0;
                    }
                }
            return 0;
        }
        if (take < len)
            break;
        // Skips the pad byte after an odd length. At the end of the file this may step one past
        // it, and the check below stops the unsigned subtraction in the loop from wrapping.
        at += take + (len & 1);
        if (at > b.size())
            break;
    }
    // A format chunk without data may have set the rate, so the result is emptied again.
    audio = fid_audio();
    return -1;
}

int fid_read_wav(const std::string &path, fid_audio &audio)
{
    std::vector<uint8_t> b;
    if (fid_read_file(path, b) != 0) {
        audio = fid_audio();
        return -1;
    }
    return fid_parse_wav(b, audio);
}

std::vector<double> fid_mean_power(const fid_audio &audio)
{
    std::vector<double> p;
    if (audio.ch.empty())
        return p;
    size_t n = audio.ch[0].size();
    p.assign(n, 0.0);
    for (const auto &c : audio.ch)
        for (size_t i = 0; i < n; i++)
            p[i] += c[i] * c[i];
    for (double &v : p)
        v /= (double)audio.ch.size();
    return p;
}

// Applies the gain and rounds to the steps of a 16-bit file, staying in doubles. Clipping is
// uneven, as in 16-bit audio: the top is 32767 / 32768, the bottom -1.
void fid_as_16_bits(fid_audio &audio, double gain)
{
    for (auto &c : audio.ch)
        for (double &v : c) {
            double s = std::nearbyint(v * gain * 32768.0);
            s = s > 32767.0 ? 32767.0 : (s < -32768.0 ? -32768.0 : s);
            // NaN passes through both clamp comparisons unchanged and differs from itself, so this
            // turns it into 0.
            v = s == s ? s / 32768.0 : 0.0;
        }
}

std::vector<double> fid_mono(const fid_audio &audio)
{
    std::vector<double> m;
    if (audio.ch.empty())
        return m;
    m.assign(audio.ch[0].size(), 0.0);
    for (const auto &c : audio.ch)
        for (size_t i = 0; i < m.size(); i++)
            m[i] += c[i];
    for (double &v : m)
        v /= (double)audio.ch.size();
    return m;
}

// Energy of the second channel over the first, so a positive result leans towards the second:
// twice its amplitude gives about +6 dB. One silent side returns the limit instead of an infinite
// ratio, and two silent sides count as balanced.
double fid_balance_db(const fid_audio &audio)
{
    if (audio.ch.size() < 2)
        return 0.0;
    double e[2] = {0.0, 0.0};
    for (int c = 0; c < 2; c++)
        for (double v : audio.ch[(size_t)c])
            e[c] += v * v;
    if (e[0] <= 0.0 && e[1] <= 0.0)
        return 0.0;
    if (e[0] <= 0.0)
        return FID_BALANCE_LIMIT_DB;
    if (e[1] <= 0.0)
        return -FID_BALANCE_LIMIT_DB;
    return std::clamp(10.0 * std::log10(e[1] / e[0]), -FID_BALANCE_LIMIT_DB, FID_BALANCE_LIMIT_DB);
}

// Builds a single-track file holding one note. Each event is preceded by the ticks since the
// previous one, so the order of the insertions is the order of play.
std::vector<uint8_t> fid_midi_bytes(const fid_midi_note &n)
{
    constexpr int TICKS_PER_QUARTER = 480;
    // 480 ticks a quarter and two quarters a second; the tempo event below has to agree with this.
    constexpr double TICKS_PER_SECOND = 960.0; /* at 500000 microseconds a quarter */
    uint8_t ch = (uint8_t)(n.channel & 15);
    std::vector<uint8_t> t;
    put_vlq(t, 0);
    t.insert(t.end(), {0xff, 0x51, 0x03, 0x07, 0xa1, 0x20}); /* tempo 500000 */
    // Channel 9, counted from 0, is the General MIDI drum channel and gets no bank select.
    // Elsewhere the bank goes out before the program change, because a bank select takes effect
    // with the next program change.
    if (n.channel != 9) {
        put_vlq(t, 0);
        t.insert(t.end(), {(uint8_t)(0xb0 | ch), 0x00, (uint8_t)(n.bank & 0x7f)});
        put_vlq(t, 0);
        t.insert(t.end(), {(uint8_t)(0xb0 | ch), 0x20, 0x00});
    }
    put_vlq(t, 0);
    t.insert(t.end(), {(uint8_t)(0xc0 | ch), (uint8_t)(n.program & 0x7f)});
    put_vlq(t, 0);
    t.insert(t.end(), {(uint8_t)(0x90 | ch), (uint8_t)(n.key & 0x7f), (uint8_t)(n.velocity & 0x7f)});
    // Rounded to the nearest tick: 1.5 s becomes 1440.
    uint32_t off = (uint32_t)(n.note_s * TICKS_PER_SECOND + 0.5);
    uint32_t end = (uint32_t)(n.end_s * TICKS_PER_SECOND + 0.5);
    // An end before the note-off would make the unsigned difference below wrap into a huge delay.
    if (end < off)
        end = off;
    put_vlq(t, off);
    t.insert(t.end(), {(uint8_t)(0x80 | ch), (uint8_t)(n.key & 0x7f), 0x00});
    put_vlq(t, end - off);
    t.insert(t.end(), {0xff, 0x2f, 0x00});

    // Header length 6, format 0, one track, then the division: 480 is written as 0x01 0xe0. The
    // track length follows, which is why the events are built first.
    std::vector<uint8_t> o = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1,
                              (uint8_t)(TICKS_PER_QUARTER >> 8), (uint8_t)(TICKS_PER_QUARTER & 0xff),
                              'M', 'T', 'r', 'k'};
    put_be32(o, (uint32_t)t.size());
    o.insert(o.end(), t.begin(), t.end());
    return o;
}

/* ---- pictures ---- */

void fid_image_init(fid_image &img, int w, int h, const std::vector<uint32_t> &palette)
{
    img.w = w;
    img.h = h;
    // One byte a pixel, holding a palette index, so a fresh image is filled with palette entry 0.
    img.px.assign((size_t)w * (size_t)h, 0);
    img.palette = palette;
}

// Points outside the image are ignored, and the line, rectangle and text functions rely on this
// for their clipping. fid_png_bytes keeps the low four bits of an index, so colours run from 0 to
// 15.
void fid_plot(fid_image &img, int x, int y, int colour)
{
    if (x >= 0 && y >= 0 && x < img.w && y < img.h)
        img.px[(size_t)y * (size_t)img.w + (size_t)x] = (uint8_t)colour;
}

// Bresenham's line in integers, with both end points drawn. dy is kept negative so that one error
// term serves every direction. From (0,0) to (3,1) err starts at 2 and the points are (0,0),
// (1,0), (2,1), (3,1).
void fid_line(fid_image &img, int x0, int y0, int x1, int y1, int colour)
{
    int dx = x1 > x0 ? x1 - x0 : x0 - x1, sx = x0 < x1 ? 1 : -1;
    int dy = y1 > y0 ? y0 - y1 : y1 - y0, sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
        fid_plot(img, x0, y0, colour);
        if (x0 == x1 && y0 == y1)
            break;
        // Both tests use the error from before either step, so a single turn can move in x and y
        // and give a diagonal step.
        int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
}

void fid_rect(fid_image &img, int x0, int y0, int x1, int y1, int colour)
{
    fid_line(img, x0, y0, x1, y0, colour);
    fid_line(img, x1, y0, x1, y1, colour);
    fid_line(img, x1, y1, x0, y1, colour);
    fid_line(img, x0, y1, x0, y0, colour);
}

namespace {

/* A 3x5 font: five rows of three bits, the high bit leftmost. */
struct glyph {
    char c;
    uint8_t rows[5];
};

// The rows of '1' are 2, 6, 2, 2, 7, or .#. ##. .#. .#. ### from top to bottom. Letters exist as
// capitals only, which is why fid_text folds case.
const glyph FONT[] = {
    {'0', {7, 5, 5, 5, 7}},
    {'1', {2, 6, 2, 2, 7}},
    {'2', {7, 1, 7, 4, 7}},
    {'3', {7, 1, 3, 1, 7}},
    {'4', {5, 5, 7, 1, 1}},
    {'5', {7, 4, 7, 1, 7}},
    {'6', {7, 4, 7, 5, 7}},
    {'7', {7, 1, 1, 2, 2}},
    {'8', {7, 5, 7, 5, 7}},
    {'9', {7, 5, 7, 1, 7}},
    {'A', {2, 5, 7, 5, 5}},
    {'B', {6, 5, 6, 5, 6}},
    {'C', {3, 4, 4, 4, 3}},
    {'D', {6, 5, 5, 5, 6}},
    {'E', {7, 4, 6, 4, 7}},
    {'F', {7, 4, 6, 4, 4}},
    {'G', {3, 4, 5, 5, 3}},
    {'H', {5, 5, 7, 5, 5}},
    {'I', {7, 2, 2, 2, 7}},
    {'J', {1, 1, 1, 5, 2}},
    {'K', {5, 5, 6, 5, 5}},
    {'L', {4, 4, 4, 4, 7}},
    {'M', {5, 7, 7, 5, 5}},
    {'N', {6, 5, 5, 5, 5}},
    {'O', {2, 5, 5, 5, 2}},
    {'P', {6, 5, 6, 4, 4}},
    {'Q', {2, 5, 5, 6, 3}},
    {'R', {6, 5, 6, 5, 5}},
    {'S', {3, 4, 2, 1, 6}},
    {'T', {7, 2, 2, 2, 2}},
    {'U', {5, 5, 5, 5, 7}},
    {'V', {5, 5, 5, 5, 2}},
    {'W', {5, 5, 7, 7, 5}},
    {'X', {5, 5, 2, 5, 5}},
    {'Y', {5, 5, 2, 2, 2}},
    {'Z', {7, 1, 2, 4, 7}},
    {'-', {0, 0, 7, 0, 0}},
    {'.', {0, 0, 0, 0, 2}},
    {':', {0, 2, 0, 2, 0}},
    {'%', {5, 1, 2, 4, 5}},
    {'/', {1, 1, 2, 4, 4}},
    {'#', {5, 7, 5, 7, 5}},
    {'+', {0, 2, 7, 2, 0}},
};

} // namespace

// Draws from the top left corner (x, y), with s as the size of a font dot in pixels. Unset dots
// leave the picture as it is.
void fid_text(fid_image &img, int x, int y, const std::string &text, int colour, int s)
{
    for (char ch : text) {
        char c = (ch >= 'a' && ch <= 'z') ? (char)(ch - 'a' + 'A') : ch;
        for (const glyph &g : FONT) {
            if (g.c != c)
                continue;
            for (int r = 0; r < 5; r++)
                for (int b = 0; b < 3; b++)
                    if (g.rows[r] & (4 >> b))
                        for (int dy = 0; dy < s; dy++)
                            for (int dx = 0; dx < s; dx++)
                                fid_plot(img, x + b * s + dx, y + r * s + dy, colour);
        }
        // Three dots of glyph and one of gap. A character without a glyph, such as a space, draws
        // nothing but still moves on.
        x += 4 * s;
    }
}

// The CRC-32 of PNG and zlib, a byte at a time through a table filled on the first call. The value
// is inverted on entry and on return, so passing an earlier result as crc continues over more
// data, and a fresh sum starts from 0.
uint32_t fid_crc32(const uint8_t *p, size_t n, uint32_t crc)
{
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    crc = ~crc;
    for (size_t i = 0; i < n; i++)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// Reducing at each byte keeps both sums below 65521, so they cannot overflow. No data gives 1; the
// single byte 97 gives 98 in both halves, 0x00620062.
uint32_t fid_adler32(const uint8_t *p, size_t n)
{
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; i++) {
        a = (a + p[i]) % 65521u;
        b = (b + a) % 65521u;
    }
    return b << 16 | a;
}

namespace {

// The length counts the data alone, while the CRC covers the type and the data; start is therefore
// taken after the length has been written.
void put_chunk(std::vector<uint8_t> &o, const char *type, const std::vector<uint8_t> &data)
{
    put_be32(o, (uint32_t)data.size());
    size_t start = o.size();
    o.insert(o.end(), type, type + 4);
    o.insert(o.end(), data.begin(), data.end());
    put_be32(o, fid_crc32(o.data() + start, o.size() - start));
}

} // namespace

std::vector<uint8_t> fid_png_bytes(const fid_image &img)
{
    std::vector<uint8_t> o = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, (uint32_t)img.w);
    put_be32(ihdr, (uint32_t)img.h);
    // Four-bit indices allow at most 16 palette entries.
    ihdr.insert(ihdr.end(), {4, 3, 0, 0, 0}); /* 4-bit palette indices, no interlace */
    put_chunk(o, "IHDR", ihdr);

    std::vector<uint8_t> plte;
    // Palette colours are 0xRRGGBB; the top byte is not used.
    for (uint32_t c : img.palette) {
        plte.push_back((uint8_t)(c >> 16));
        plte.push_back((uint8_t)(c >> 8));
        plte.push_back((uint8_t)c);
    }
    put_chunk(o, "PLTE", plte);

    /* Scanlines with filter byte 0, two pixels a byte (the left one in the high half), in
       zlib stored blocks of at most 65535 bytes. */
    std::vector<uint8_t> raw;
    // Rounded up for odd widths: 5 pixels take 3 bytes, the last low half being 0. The filter byte
    // comes on top of this.
    size_t row_bytes = ((size_t)img.w + 1) / 2;
    raw.reserve((size_t)img.h * (row_bytes + 1));
    for (int y = 0; y < img.h; y++) {
        raw.push_back(0);
        const uint8_t *p = img.px.data() + (size_t)y * (size_t)img.w;
        for (size_t x = 0; x < (size_t)img.w; x += 2)
            raw.push_back((uint8_t)((p[x] & 15) << 4 | (x + 1 < (size_t)img.w ? p[x + 1] & 15 : 0)));
    }
    // The zlib header. Read as one number, 0x7801 is 30721, a multiple of 31 as the format
    // demands.
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t at = 0;
    // Runs at least once, so even an image without rows gets a final block, which the stream must
    // have.
    do {
        size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
        // The block header: 1 marks the last block, and the zero type bits mean stored. The length
        // follows low byte first, then its complement, which decoders check.
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.push_back((uint8_t)(n & 0xff));
        z.push_back((uint8_t)(n >> 8));
        z.push_back((uint8_t)(~n & 0xff));
        z.push_back((uint8_t)((~n >> 8) & 0xff));
        z.insert(z.end(), raw.begin() + (ptrdiff_t)at, raw.begin() + (ptrdiff_t)(at + n));
        at += n;
    } while (at < raw.size());
    // The checksum is taken over the scanlines before they are split into blocks, and stands high
    // byte first, unlike the block lengths.
    put_be32(z, fid_adler32(raw.data(), raw.size()));
    put_chunk(o, "IDAT", z);
    put_chunk(o, "IEND", {});
    return o;
}

// Inside single quotes a shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string fid_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Returns the command's exit status, or -1 if it could not be started or ended by a signal. The
// text goes through a shell, so callers pass paths through fid_quote first.
int fid_run(const std::string &cmd)
{
    int st = std::system(cmd.c_str());
    if (st == -1 || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

// f must hold one conversion for a double. Results over 63 characters are cut.
std::string fid_fmt(const char *f, double v)
{
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

// Arguments come in pairs, --name and value. An unknown name or a missing value prints the usage
// and returns -1, with the options before it already stored. A repeated option keeps its last
// value.
int fid_options(int argc, char **argv, const std::vector<fid_option> &opts, const char *prog,
                const char *usage)
{
    for (int i = 1; i < argc; i += 2) {
        auto o = std::find_if(opts.begin(), opts.end(), [&](const fid_option &x) { return argv[i] == std::string("--") + x.name; });
        if (o == opts.end() || i + 1 >= argc) {
            fprintf(stderr, "usage: %s %s\n", prog, usage);
            return -1;
        }
        *o->value = argv[i + 1];
    }
    return 0;
}

int fid_make_dir(const std::string &dir, const char *prog)
{
    // With -p, missing parents are made too and an existing directory is not an error.
    if (fid_run("mkdir -p " + fid_quote(dir)) == 0)
        return 0;
    fprintf(stderr, "%s: cannot make %s\n", prog, dir.c_str());
    return -1;
}
