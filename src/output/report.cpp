/*
 * Kvorane - what is told of the sound the driver receives: its SHA-256
 * digest with one short digest and the level of each second (for telling
 * where a later render differs), and its loudness (EBU R128: integrated,
 * range, the highest momentary and short-term, true peak), of the whole and
 * of each song the CUE sheet marks.
 */
#include "output/output_internal.h"

#include <ebur128.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

/* ------------------------------------------------------------------ */
/* SHA-256                                                             */

static constexpr uint32_t SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static uint32_t rotr(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

static void sha256_block(ss_sha256 *s, const unsigned char *p)
{
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + SHA256_K[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    s->h[0] += a;
    s->h[1] += b;
    s->h[2] += c;
    s->h[3] += d;
    s->h[4] += e;
    s->h[5] += f;
    s->h[6] += g;
    s->h[7] += h;
}

void ss_sha256_init(ss_sha256 *s)
{
    static constexpr uint32_t start[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(s->h, start, sizeof start);
    s->bytes = 0;
    s->fill = 0;
}

void ss_sha256_add(ss_sha256 *s, const void *data, size_t n)
{
    const unsigned char *p = (const unsigned char *)data;
    s->bytes += n;
    if (s->fill > 0) {
        size_t k = 64 - s->fill < n ? 64 - s->fill : n;
        memcpy(s->buf + s->fill, p, k);
        s->fill += k;
        p += k;
        n -= k;
        if (s->fill < 64)
            return;
        sha256_block(s, s->buf);
        s->fill = 0;
    }
    for (; n >= 64; p += 64, n -= 64)
        sha256_block(s, p);
    memcpy(s->buf, p, n);
    s->fill = n;
}

void ss_sha256_hex(const ss_sha256 *s, char hex[65])
{
    ss_sha256 t = *s;
    uint64_t bits = t.bytes * 8;
    unsigned char pad[72] = {0x80};
    size_t padding = (t.fill < 56 ? 56 : 120) - t.fill;
    unsigned char len[8];
    for (int i = 0; i < 8; i++)
        len[i] = (unsigned char)(bits >> (56 - 8 * i));
    ss_sha256_add(&t, pad, padding);
    ss_sha256_add(&t, len, 8);
    for (int i = 0; i < 8; i++)
        snprintf(hex + 8 * i, 9, "%08" PRIx32, t.h[i]);
}

/* ------------------------------------------------------------------ */
/* Loudness meters                                                     */

/* The momentary and short-term loudness are looked at every 100 ms, the
   step at which they move. */
void outmeter_open(outmeter *m, int channels, int rate)
{
    m->state = ebur128_init((unsigned int)channels, (unsigned long)rate,
                            EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_TRUE_PEAK);
    if (m->state == nullptr)
        kvor_nomem("loudness meter");
    /* stereo is left and right; any other count has every channel alike */
    if (channels != 2)
        for (int c = 0; c < channels; c++)
            ebur128_set_channel(m->state, (unsigned int)c, EBUR128_CENTER);
    m->channels = channels;
    m->step = rate / 10 > 0 ? rate / 10 : 1;
    m->to_step = m->step;
    m->max_momentary = -HUGE_VAL;
    m->max_short = -HUGE_VAL;
}

static void meter_look(outmeter *m)
{
    double v = -HUGE_VAL;
    if (ebur128_loudness_momentary(m->state, &v) == EBUR128_SUCCESS && v > m->max_momentary)
        m->max_momentary = v;
    if (ebur128_loudness_shortterm(m->state, &v) == EBUR128_SUCCESS && v > m->max_short)
        m->max_short = v;
}

/* n frames of interleaved samples, 16-bit or double. */
template <typename T>
static void meter_add(outmeter *m, const T *frames, int n)
{
    while (n > 0) {
        int k = n < m->to_step ? n : m->to_step;
        if constexpr (sizeof(T) == 2)
            ebur128_add_frames_short(m->state, (const short *)frames, (size_t)k);
        else
            ebur128_add_frames_double(m->state, (const double *)frames, (size_t)k);
        frames += (size_t)k * (size_t)m->channels;
        n -= k;
        m->to_step -= k;
        if (m->to_step == 0) {
            meter_look(m);
            m->to_step = m->step;
        }
    }
}

void outmeter_add_pcm(outmeter *m, const int16_t *frames, int n)
{
    meter_add(m, frames, n);
}

void outmeter_add(outmeter *m, const double *frames, int n)
{
    meter_add(m, frames, n);
}

static std::string lufs_text(double v, const char *unit)
{
    if (!std::isfinite(v))
        return std::string("-inf ") + unit;
    char t[32];
    snprintf(t, sizeof t, "%.1f %s", v, unit);
    return t;
}

void outmeter_report(outmeter *m, const char *what, double gain_db)
{
    if (m->state == nullptr)
        return;
    double integrated = -HUGE_VAL, range = 0.0, peak = 0.0;
    ebur128_loudness_global(m->state, &integrated);
    if (ebur128_loudness_range(m->state, &range) != EBUR128_SUCCESS || !std::isfinite(range))
        range = 0.0;
    for (int c = 0; c < m->channels; c++) {
        double tp = 0.0;
        if (ebur128_true_peak(m->state, (unsigned int)c, &tp) == EBUR128_SUCCESS && tp > peak)
            peak = tp;
    }
    double peak_db = peak > 0.0 ? 20.0 * log10(peak) : -HUGE_VAL;
    char lra[32];
    snprintf(lra, sizeof lra, "%.1f LU", range);
    printf("loudness %s: integrated %s, range %s, momentary max %s, short-term max %s, true peak %s\n", what,
           lufs_text(integrated + gain_db, "LUFS").c_str(), lra, lufs_text(m->max_momentary + gain_db, "LUFS").c_str(),
           lufs_text(m->max_short + gain_db, "LUFS").c_str(), lufs_text(peak_db + gain_db, "dBTP").c_str());
}

void outmeter_close(outmeter *m)
{
    if (m->state != nullptr)
        ebur128_destroy(&m->state);
    *m = outmeter();
}

/* ------------------------------------------------------------------ */
/* The report of what the driver received                              */

/* One second of the sound as the digest record keeps it. */
struct rep_second {
    uint64_t hash;  /* the first 64 bits of the second's SHA-256 */
    double sum_sq;  /* of its samples, full scale 1.0 */
    double peak;    /* its largest magnitude, full scale 1.0 */
    int64_t values; /* samples in it */
};

/* A song the CUE sheet marks: where it starts in the frames written. */
struct rep_song {
    int64_t start;
    std::string title;
    outmeter meter;
};

struct report_state {
    bool on = false;
    bool loudness = false;
    int channels = 0;
    int rate = 0;
    int64_t frames = 0; /* written so far */
    ss_sha256 whole;
    ss_sha256 second;
    rep_second now{};
    std::vector<rep_second> seconds;
    outmeter mix;
    std::vector<rep_song> songs;
    size_t song_at = 0; /* the song the frames now go to, +1; 0: before any */
};
static report_state rep;

bool outrep_wanted(void)
{
    return settings.digest || settings.expect_file != nullptr || settings.loudness_report || outnorm_album();
}

void outrep_open(int channels, int rate)
{
    outrep_close();
    rep.on = true;
    rep.channels = channels;
    rep.rate = rate;
    ss_sha256_init(&rep.whole);
    ss_sha256_init(&rep.second);
    rep.loudness = settings.loudness_report || outnorm_album();
    if (rep.loudness)
        outmeter_open(&rep.mix, channels, rate);
}

static void second_done(void)
{
    char hex[65];
    ss_sha256_hex(&rep.second, hex);
    rep.now.hash = strtoull(std::string(hex, 16).c_str(), nullptr, 16);
    rep.seconds.push_back(rep.now);
    rep.now = rep_second{};
    ss_sha256_init(&rep.second);
}

/* The frames of one song's part, to its meter. */
static void songs_add(const int16_t *pcm, int n, int64_t first)
{
    while (n > 0) {
        while (rep.song_at < rep.songs.size() && rep.songs[rep.song_at].start <= first)
            rep.song_at++;
        int64_t end = rep.song_at < rep.songs.size() ? rep.songs[rep.song_at].start : INT64_MAX;
        int k = end - first < n ? (int)(end - first) : n;
        if (rep.song_at > 0)
            outmeter_add_pcm(&rep.songs[rep.song_at - 1].meter, pcm, k);
        pcm += (size_t)k * (size_t)rep.channels;
        first += k;
        n -= k;
    }
}

void outrep_add(const int16_t *pcm, int n)
{
    if (!rep.on || n <= 0)
        return;
    if (rep.loudness) {
        outmeter_add_pcm(&rep.mix, pcm, n);
        songs_add(pcm, n, rep.frames);
    }
    if (settings.digest || settings.expect_file != nullptr) {
        /* the samples as a WAV file holds them: 16 bits, little-endian */
        unsigned char bytes[2 * KVOR_MAX_CHANNELS];
        for (int f = 0; f < n; f++) {
            const int16_t *frame = pcm + (size_t)f * (size_t)rep.channels;
            for (int c = 0; c < rep.channels; c++) {
                bytes[2 * c] = (unsigned char)(frame[c] & 0xff);
                bytes[2 * c + 1] = (unsigned char)((uint16_t)frame[c] >> 8);
                double v = frame[c] / 32768.0;
                rep.now.sum_sq += v * v;
                rep.now.peak = fabs(v) > rep.now.peak ? fabs(v) : rep.now.peak;
            }
            rep.now.values += rep.channels;
            ss_sha256_add(&rep.whole, bytes, (size_t)(2 * rep.channels));
            ss_sha256_add(&rep.second, bytes, (size_t)(2 * rep.channels));
            if ((rep.frames + f + 1) % rep.rate == 0)
                second_done();
        }
    }
    rep.frames += n;
}

void outrep_song(int64_t frame, const char *author, const char *name)
{
    if (!rep.on || !rep.loudness)
        return;
    rep_song s;
    s.start = frame;
    s.title = std::string(name != nullptr ? name : "") + (author != nullptr && author[0] ? " / " + std::string(author) : "");
    outmeter_open(&s.meter, rep.channels, rep.rate);
    rep.songs.push_back(std::move(s));
}

void outrep_finish(void)
{
    if (!rep.on)
        return;
    if (rep.now.values > 0)
        second_done();
    if (rep.loudness) {
        outmeter_report(&rep.mix, "mix", 0.0);
        if (settings.ss_cue_file_name != nullptr || outnorm_album())
            for (size_t k = 0; k < rep.songs.size(); k++) {
                std::string what = "song " + std::to_string(k + 1) + " \"" + rep.songs[k].title + "\"";
                outmeter_report(&rep.songs[k].meter, what.c_str(), 0.0);
            }
    }
    rep.on = false;
}

void outrep_close(void)
{
    outmeter_close(&rep.mix);
    for (rep_song &s : rep.songs)
        outmeter_close(&s.meter);
    rep = report_state();
}

/* ------------------------------------------------------------------ */
/* The digest and the record of --expect                               */

void ss_output_digest(char hex[65], int64_t *frames)
{
    ss_sha256_hex(&rep.whole, hex);
    *frames = rep.frames;
}

static double level_db(double v)
{
    return v > 0.0 ? 20.0 * log10(v) : -HUGE_VAL;
}

/* The record: a header line, then one line per second:
     kvor-digest 1 RATE CHANNELS FRAMES SHA256
     SECOND HASH64 RMS PEAK
   with the second's 64-bit digest in hex and its RMS and peak as linear
   values (full scale 1.0). */
static int write_record(const char *file)
{
    char hex[65];
    ss_sha256_hex(&rep.whole, hex);
    FILE *f = fopen(file, "w");
    if (f == nullptr) {
        fprintf(stderr, "Error: can't write the digest record '%s': %s\n", file, strerror(errno));
        return KVOR_EXIT_WRITE;
    }
    fprintf(f, "kvor-digest 1 %d %d %" PRId64 " %s\n", rep.rate, rep.channels, rep.frames, hex);
    for (size_t s = 0; s < rep.seconds.size(); s++) {
        const rep_second &r = rep.seconds[s];
        double rms = r.values > 0 ? sqrt(r.sum_sq / (double)r.values) : 0.0;
        fprintf(f, "%zu %016" PRIx64 " %.9g %.9g\n", s, r.hash, rms, r.peak);
    }
    bool failed = ferror(f) != 0;
    if (fclose(f) != 0 || failed) {
        fprintf(stderr, "Error: can't write the digest record '%s'\n", file);
        return KVOR_EXIT_WRITE;
    }
    fprintf(stderr, "kvor: no digest record '%s' yet: recorded this render's\n", file);
    return KVOR_EXIT_OK;
}

static std::string dbfs(double v)
{
    double d = level_db(v);
    if (!std::isfinite(d))
        return "silence";
    char t[32];
    snprintf(t, sizeof t, "%.1f dBFS", d);
    return t;
}

int ss_output_expect(const char *file)
{
    FILE *f = fopen(file, "r");
    if (f == nullptr) {
        if (errno == ENOENT)
            return write_record(file);
        fprintf(stderr, "Error: can't read the digest record '%s': %s\n", file, strerror(errno));
        return KVOR_EXIT_USAGE;
    }
    int rate = 0, channels = 0;
    long long frames = 0;
    char hex[65] = {0};
    bool ok = fscanf(f, "kvor-digest 1 %d %d %lld %64s", &rate, &channels, &frames, hex) == 4;
    /* a second as the record tells it */
    struct recorded_second {
        uint64_t hash;
        double rms;
        double peak;
    };
    std::vector<recorded_second> was;
    while (ok) {
        size_t s;
        unsigned long long h;
        double rms, peak;
        int got = fscanf(f, "%zu %llx %lg %lg", &s, &h, &rms, &peak);
        if (got == EOF)
            break;
        if (got != 4 || s != was.size()) {
            ok = false;
            break;
        }
        was.push_back(recorded_second{(uint64_t)h, rms, peak});
    }
    fclose(f);
    if (!ok) {
        fprintf(stderr, "Error: '%s' is no digest record of kvor (--expect)\n", file);
        return KVOR_EXIT_USAGE;
    }

    char now[65];
    ss_sha256_hex(&rep.whole, now);
    if (strcmp(now, hex) == 0 && rate == rep.rate && channels == rep.channels && frames == rep.frames)
        return KVOR_EXIT_OK;

    if (rate != rep.rate || channels != rep.channels) {
        fprintf(stderr, "kvor: the sound differs from '%s': it was %d Hz, %d channels; now %d Hz, %d channels\n", file,
                rate, channels, rep.rate, rep.channels);
        return KVOR_EXIT_DIGEST;
    }
    size_t s = 0;
    while (s < was.size() && s < rep.seconds.size() && was[s].hash == rep.seconds[s].hash)
        s++;
    char at[80]; /* room for any size_t twice */
    snprintf(at, sizeof at, "second %zu (%zu:%02zu)", s, s / 60, s % 60);
    if (s >= was.size() || s >= rep.seconds.size()) {
        fprintf(stderr, "kvor: the sound differs from '%s' from %s on: its length was %.3f s, now %.3f s\n", file, at,
                (double)frames / rate, (double)rep.frames / rep.rate);
        return KVOR_EXIT_DIGEST;
    }
    const rep_second &n = rep.seconds[s];
    double rms_now = n.values > 0 ? sqrt(n.sum_sq / (double)n.values) : 0.0;
    double change = level_db(rms_now) - level_db(was[s].rms);
    std::string change_text = std::isfinite(change) ? ([&] {
        char t[32];
        snprintf(t, sizeof t, "%+.2f dB", change);
        return std::string(t);
    }())
                                                    : std::string("from or to silence");
    fprintf(stderr,
            "kvor: the sound differs from '%s' from %s on: its level there was %s RMS (peak %s), now %s RMS (peak %s), "
            "%s\n",
            file, at, dbfs(was[s].rms).c_str(), dbfs(was[s].peak).c_str(), dbfs(rms_now).c_str(), dbfs(n.peak).c_str(),
            change_text.c_str());
    return KVOR_EXIT_DIGEST;
}
