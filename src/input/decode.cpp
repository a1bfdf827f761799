/*
 * Kvorane - sample decoding: little-endian byte readers and PCM samples,
 * below the engine (paging reads through it) and the loaders.
 */
#include "kvor.h"
#include "input/decode.h"

#include <cstdint>
#include <cstdio>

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

int ss_page_lost = 0;

/* Opens the file of a paged wave again for its next page. A file that has
   gone (deleted or made unreadable while the song plays) is reported, and
   ss_page_lost tells the render loop, which stops as at a failed load. */
FILE *ss_page_open(const ss_wave *w)
{
    FILE *f = fopen(w->filename, "rb");
    if (f == nullptr) {
        kvor_progress_clear();
        fprintf(stderr, "Can't open '%s'\n", w->filename);
        ss_page_lost = 1;
    }
    return f;
}
