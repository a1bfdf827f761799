/*
 * Kvorane benchmark tool: writes the same deterministic music as a score and
 * as a Standard MIDI File, writes long WAV samples and large scores, and runs
 * a command measuring its wall time and peak resident memory.
 *
 *   kvor_bench song TRACKS SECONDS out.kvs out.mid   (prints notes and voice-frames)
 *   kvor_bench script BYTES out.kvs                  (a score of about BYTES bytes)
 *   kvor_bench poly VOICES SECONDS out.kvs           (VOICES notes held at once)
 *   kvor_bench longsong SECONDS out.kvs              (one sparse track lasting SECONDS)
 *   kvor_bench wav SECONDS RATE out.wav              (mono 16-bit tone)
 *   kvor_bench notes TRACKS SECONDS                  (the song's notes: start frame, frames, pitch)
 *   kvor_bench gmsong SEED CHANNELS SECONDS TEMPO out.mid
 *                                                    (a General MIDI song of many channels:
 *                                                    drums, controllers, pedal, bends)
 *   kvor_bench run CMD ARGS...                       (prints "wall_s maxrss_kb status")
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "fidelity/fidelity.h"

static const int RATE = 44100;
static const int TICKS = 480;           /* MIDI ticks per quarter note */
static const int SUSTAIN_FRAMES = 2205; /* kvor's default 50 ms release */

/* The fixed pseudo-random sequence shared by every output of one song. */
static uint32_t seed = 20261221u;
static uint32_t next_rand(void)
{
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
}

struct note {
    int start; /* ticks */
    int len;   /* ticks: the written length */
    int pitch; /* MIDI note */
};

static void put_var(std::vector<uint8_t> &v, uint32_t x)
{
    uint8_t b[5];
    int n = 0;
    b[n++] = x & 0x7f;
    while ((x >>= 7) != 0)
        b[n++] = 0x80 | (x & 0x7f);
    while (n > 0)
        v.push_back(b[--n]);
}

static void put_be(std::vector<uint8_t> &v, uint32_t x, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--)
        v.push_back((x >> (8 * i)) & 0xff);
}

static const char *NAMES[12] = {"c", "c#", "d", "d#", "e", "f", "f#", "g", "g#", "a", "a#", "b"};

/* The staccato end of a note in ticks (0.8 of the written length). */
static int sounding(int len)
{
    return len * 4 / 5;
}

/* One line of notes per track, lengths of a sixteenth, an eighth or a
   quarter, no rests. Tracks that share a MIDI channel (channel 9, the
   drums, is left out: 15 channels) take pitches of different residues
   modulo 3, so that a note of one never ends a note of another. */
static std::vector<std::vector<note>> make_song(int tracks, int seconds)
{
    std::vector<std::vector<note>> song((size_t)tracks);
    int end = seconds * 2 * TICKS; /* tempo 120: two quarter notes a second */

    for (int t = 0; t < tracks; t++) {
        int residue = (t / 15) % 3;
        int low = 36 + (t % 5) * 6;
        for (int at = 0; at < end;) {
            static const int lens[3] = {TICKS / 4, TICKS / 2, TICKS};
            int len = lens[next_rand() % 3];
            if (at + len > end)
                len = end - at;
            if (len < TICKS / 4)
                break;
            int p = low + (int)(next_rand() % 36);
            p += (residue - p % 3 + 3) % 3;
            song[(size_t)t].push_back({at, len, p});
            at += len;
        }
    }
    return song;
}

static int write_song(int tracks, int seconds, const char *kvs, const char *mid)
{
    std::vector<std::vector<note>> song = make_song(tracks, seconds);

    FILE *f = fopen(kvs, "w");
    if (f == nullptr)
        return 1;
    fprintf(f, "/* benchmark song: %d tracks, %d s, one piano voice per note */\nT 120\n", tracks, seconds);
    long long notes = 0, voice_frames = 0;
    for (int t = 0; t < tracks; t++) {
        if (t > 0)
            fprintf(f, "\\\n");
        fprintf(f, "{ sf2 \"TimGM6mb.sf2\" \"Piano 1\" }\nv 0.3 s 0.8\n");
        int col = 0;
        for (const note &n : song[(size_t)t]) {
            /* a length in whole notes: 1920 ticks */
            int div = 4 * TICKS / n.len;
            col += fprintf(f, "o %d %s%d ", n.pitch / 12, NAMES[n.pitch % 12], div);
            if (col > 70) {
                fprintf(f, "\n");
                col = 0;
            }
            notes++;
            /* frames from the start to the staccato end, as the renderer
               counts them, plus the release */
            long long on = (long long)n.start * RATE / (2 * TICKS);
            long long off = ((long long)n.start + sounding(n.len)) * RATE / (2 * TICKS);
            voice_frames += off - on + SUSTAIN_FRAMES;
        }
        fprintf(f, "\n");
    }
    fclose(f);

    /* Format 1: a tempo track, then one track per score track. */
    std::vector<uint8_t> m = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    put_be(m, (uint32_t)tracks + 1, 2);
    put_be(m, TICKS, 2);
    std::vector<uint8_t> tt = {0x00, 0xff, 0x51, 0x03, 0x07, 0xa1, 0x20, 0x00, 0xff, 0x2f, 0x00};
    m.insert(m.end(), {'M', 'T', 'r', 'k'});
    put_be(m, (uint32_t)tt.size(), 4);
    m.insert(m.end(), tt.begin(), tt.end());

    for (int t = 0; t < tracks; t++) {
        int ch = t % 15;
        if (ch >= 9)
            ch++;
        std::vector<uint8_t> d;
        put_var(d, 0);
        d.push_back((uint8_t)(0xc0 | ch));
        d.push_back(0);
        int now = 0;
        for (const note &n : song[(size_t)t]) {
            put_var(d, (uint32_t)(n.start - now));
            d.insert(d.end(), {(uint8_t)(0x90 | ch), (uint8_t)n.pitch, 96});
            put_var(d, (uint32_t)sounding(n.len));
            d.insert(d.end(), {(uint8_t)(0x80 | ch), (uint8_t)n.pitch, 0});
            now = n.start + sounding(n.len);
        }
        d.insert(d.end(), {0x00, 0xff, 0x2f, 0x00});
        m.insert(m.end(), {'M', 'T', 'r', 'k'});
        put_be(m, (uint32_t)d.size(), 4);
        m.insert(m.end(), d.begin(), d.end());
    }
    f = fopen(mid, "wb");
    if (f == nullptr || fwrite(m.data(), 1, m.size(), f) != m.size())
        return 1;
    fclose(f);
    printf("%lld %lld\n", notes, voice_frames);
    return 0;
}

/* The notes of the song, one a line, in the order of its tracks: the
   frame at which each starts, its frames to the staccato end plus the
   release (as write_song counts them), its pitch. */
static int write_notes(int tracks, int seconds)
{
    std::vector<std::vector<note>> song = make_song(tracks, seconds);
    for (const std::vector<note> &track : song)
        for (const note &n : track) {
            long long on = (long long)n.start * RATE / (2 * TICKS);
            long long off = ((long long)n.start + sounding(n.len)) * RATE / (2 * TICKS);
            printf("%lld %lld %d\n", on, off - on + SUSTAIN_FRAMES, n.pitch);
        }
    return 0;
}

/* A score of about the given size: many tracks of plain notes. */
static int write_script(long long bytes, const char *kvs)
{
    FILE *f = fopen(kvs, "w");
    if (f == nullptr)
        return 1;
    long long n = fprintf(f, "T 120 M 4/4\n");
    int bars = 0;
    while (n < bytes) {
        if (bars % 64 == 0)
            n += fprintf(f, "%s{ sf2 \"TimGM6mb.sf2\" \"Piano 1\" }\no 5 v 0.3 s 0.8\n", bars ? "\\\n" : "");
        for (int k = 0; k < 4; k++)
            n += fprintf(f, "%s%s4 ", NAMES[next_rand() % 12], next_rand() % 2 ? "'" : "");
        n += fprintf(f, "|\n");
        bars++;
    }
    fclose(f);
    return 0;
}

/* One track, one short note every second for the whole length. */
static int write_long_song(int seconds, const char *kvs)
{
    FILE *f = fopen(kvs, "w");
    if (f == nullptr)
        return 1;
    fprintf(f, "T 120\n{ sf2 \"TimGM6mb.sf2\" \"Piano 1\" }\no 5 v 0.3 s 0.5\n");
    for (int s = 0; s < seconds; s++)
        fprintf(f, "%s2%s", NAMES[next_rand() % 12], s % 16 == 15 ? "\n" : " ");
    fprintf(f, "\n");
    fclose(f);
    return 0;
}

/* VOICES voices sounding at once for SECONDS: tracks of eight-note chords
   held from one chord to the next. */
static int write_poly(int voices, int seconds, const char *kvs)
{
    FILE *f = fopen(kvs, "w");
    if (f == nullptr)
        return 1;
    fprintf(f, "T 120\n");
    for (int t = 0; t < (voices + 7) / 8; t++) {
        if (t > 0)
            fprintf(f, "\\\n");
        fprintf(f, "{ sf2 \"TimGM6mb.sf2\" \"Piano 1\" }\no %d v 0.02 s 0.95\n", 3 + t % 4);
        for (int s = 0; s < seconds; s += 2)
            fprintf(f, "< c1 ; d ; e ; f ; g ; a ; b ; c' >\n");
    }
    fclose(f);
    return 0;
}

/* A mono 16-bit tone of the given length. */
static int write_wav(int seconds, int rate, const char *path)
{
    FILE *f = fopen(path, "wb");
    if (f == nullptr)
        return 1;
    uint32_t frames = (uint32_t)seconds * (uint32_t)rate;
    uint32_t data = frames * 2;
    std::vector<uint8_t> h = {'R', 'I', 'F', 'F'};
    auto le = [&h](uint32_t x, int b) { for (int i = 0; i < b; i++) h.push_back((x >> (8 * i)) & 0xff); };
    le(36 + data, 4);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    le(16, 4);
    le(1, 2);
    le(1, 2);
    le((uint32_t)rate, 4);
    le((uint32_t)rate * 2, 4);
    le(2, 2);
    le(16, 2);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    le(data, 4);
    fwrite(h.data(), 1, h.size(), f);
    std::vector<uint8_t> buf;
    for (uint32_t i = 0; i < frames; i++) {
        int p = (int)(i % 100);
        int s = p < 50 ? p * 400 - 10000 : 30000 - p * 400;
        buf.push_back((uint8_t)(s & 0xff));
        buf.push_back((uint8_t)((s >> 8) & 0xff));
        if (buf.size() >= 1 << 16) {
            fwrite(buf.data(), 1, buf.size(), f);
            buf.clear();
        }
    }
    fwrite(buf.data(), 1, buf.size(), f);
    fclose(f);
    return 0;
}

/* Runs the command with its output thrown away and prints its wall time,
   the peak resident memory of the child and its exit status. */
static int run(char **argv)
{
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double wall = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
    printf("%.4f %ld %d\n", wall, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 6 && strcmp(argv[1], "song") == 0)
        return write_song(atoi(argv[2]), atoi(argv[3]), argv[4], argv[5]);
    if (argc >= 4 && strcmp(argv[1], "script") == 0)
        return write_script(atoll(argv[2]), argv[3]);
    if (argc >= 5 && strcmp(argv[1], "poly") == 0)
        return write_poly(atoi(argv[2]), atoi(argv[3]), argv[4]);
    if (argc >= 4 && strcmp(argv[1], "longsong") == 0)
        return write_long_song(atoi(argv[2]), argv[3]);
    if (argc >= 5 && strcmp(argv[1], "wav") == 0)
        return write_wav(atoi(argv[2]), atoi(argv[3]), argv[4]);
    if (argc >= 4 && strcmp(argv[1], "notes") == 0)
        return write_notes(atoi(argv[2]), atoi(argv[3]));
    if (argc >= 7 && strcmp(argv[1], "gmsong") == 0)
        return fid_write_file(argv[6], fid_gm_song((uint32_t)atol(argv[2]), atoi(argv[3]), atof(argv[4]), atof(argv[5]))) ==
                       0
                   ? 0
                   : 1;
    if (argc >= 3 && strcmp(argv[1], "run") == 0)
        return run(argv + 2);
    fprintf(stderr, "usage: kvor_bench song|script|poly|longsong|wav|notes|gmsong|run ...\n");
    return 2;
}
