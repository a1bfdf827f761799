/*
 * Writes the seed corpora of the fuzzers: small valid and nearly valid WAV
 * (and FLAC, AIFF, Ogg) sample files, patch and SoundFont files built with the test fixtures, and score scripts
 * from the examples, the golden test scripts and a few hand-made snippets.
 * Usage: make_seeds <corpus directory> <source directory>
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sndfile.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fixtures.h"
#include "fuzz_samples.h"

// Builds the seeds in memory and writes them as files at out/corpus/name, one directory for each
// corpus. main sets this path before the first call to seed, and the helpers read it from here
// instead of taking it as an argument. Binary seeds go straight to seed, while texts pass through
// seed_text first. The sf2 and render seeds carry a leading byte, because those two fuzzers take
// their options from data[0] and the content from data + 1. The order of main matters where the
// SF3 bank reads back the Ogg Vorbis file stored earlier in the wav corpus.
static std::string out;

static void seed(const std::string &corpus, const std::string &name, const bytes_t &b)
{
    std::string dir = out + "/" + corpus;
    // Repeated for each seed: once the directory exists the call fails harmlessly, so its result
    // is ignored. It makes one level only, so out itself must exist by now.
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/" + name, b);
}

static void seed_text(const std::string &corpus, const std::string &name, const std::string &t)
{
    // Copies the characters without a terminating zero, as the fuzzers get a size with their data.
    seed(corpus, name, bytes_t(t.begin(), t.end()));
}

static void seed_scripts_from(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The length test keeps substr from starting before the beginning of a short name, and
        // also skips a file called just ".kvs".
        if (n.size() > 4 && n.substr(n.size() - 4) == ".kvs") {
            bytes_t b = read_file(dir + "/" + n);
            seed("compiler", n, b);
            seed("song", n, b);
            /* the renderer's inputs start with a byte of options */
            bytes_t r(1, (uint8_t)n.size());
            // The name's length serves as the option byte, which varies the settings between
            // scripts yet stays the same from run to run. A name of 6 characters gives binary 110:
            // interpolation 2, page size 700, 8000 Hz.
            r.insert(r.end(), b.begin(), b.end());
            seed("render", n, r);
        }
    }
    closedir(d);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: make_seeds <corpus dir> <source dir>\n");
        return 1;
    }
    out = argv[1];
    std::string src = argv[2];
    // Must come before the first seed, whose mkdir cannot create a missing parent.
    mkdir(out.c_str(), 0755);

    std::vector<int> ramp;
    // Climbs by 331 from -32768 and wraps once near the end: k = 197 gives 32439, k = 198 gives
    // -32766. The seeds thus hold nearly the full 16-bit range and one hard jump.
    for (int k = 0; k < 200; k++)
        ramp.push_back((k * 331) % 65536 - 32768);
    seed("wav", "mono16", make_wav_bytes(1, 22050, 16, ramp));
    seed("wav", "stereo16", make_wav_bytes(2, 44100, 16, ramp));
    std::vector<int> bytes8(ramp.size());
    // 8-bit WAV samples are unsigned, so the range is shifted up before the low byte is dropped:
    // -32768 becomes 0 and 32439 becomes 254.
    for (size_t k = 0; k < ramp.size(); k++)
        bytes8[k] = (ramp[k] + 32768) >> 8;
    seed("wav", "mono8", make_wav_bytes(1, 8000, 8, bytes8));
    wav_opts list;
    // The odd length matters, since RIFF starts chunks at even offsets and a reader has to account
    // for the padding.
    list.between.push_back({"LIST", bytes_t(27, 'x')});
    seed("wav", "list", make_wav_bytes(2, 44100, 16, ramp, list));
    wav_opts ext;
    // 18 is the plain 16-byte format body plus the two-byte size of an extension.
    ext.fmt_body = 18;
    seed("wav", "fmt18", make_wav_bytes(1, 44100, 16, ramp, ext));
    /* the layouts read through libsndfile: 24 bits, float, the extensible
       header around 24-bit PCM, and FLAC, AIFF and Ogg Vorbis */
    std::vector<int> ramp24, floats;
    for (int v : ramp) {
        // Scales to 24 bits; the added 17 keeps the lowest byte from being zero, so that byte
        // carries data too. The largest value, 32439 * 256 + 17 = 8304401, still fits.
        ramp24.push_back(v * 256 + 17);
        float f = (float)v / 32768.0f;
        // The builder takes integers, so the float travels as its bit pattern: -32768 becomes
        // -1.0f, which is stored as 0xBF800000.
        uint32_t bits;
        memcpy(&bits, &f, 4);
        floats.push_back((int)bits);
    }
    seed("wav", "stereo24", make_wav_bytes(2, 44100, 24, ramp24));
    wav_opts fl;
    fl.format_tag = 3;
    seed("wav", "float32", make_wav_bytes(1, 44100, 32, floats, fl));
    wav_opts x24;
    x24.format_tag = 0xfffe;
    x24.fmt_body = 40;
    bytes_t ext24 = make_wav_bytes(2, 48000, 24, ramp24, x24);
    // Offset 44 is the 12-byte RIFF header, the 8-byte chunk header and the 24 bytes of the format
    // body that precede the sub-format. It holds as long as the format chunk comes first.
    ext24[44] = 1; /* the sub-format: PCM */
    seed("wav", "extensible24", ext24);
    for (auto [name, format] : {std::pair<const char *, int>{"flac24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                                {"aiff16", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
                                {"vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS}}) {
        std::string tmp = out + "/sound.tmp";
        SF_INFO info = {};
        info.samplerate = 22050;
        info.channels = 2;
        info.format = format;
        SNDFILE *sf = sf_open(tmp.c_str(), SFM_WRITE, &info);
        // A libsndfile built without this codec refuses to open the file; the seed is then left
        // out and the others are still written.
        if (sf == nullptr)
            continue;
        std::vector<int> frames;
        for (int v : ramp)
            frames.push_back(v * 65536);
        // libsndfile takes integers at full 32-bit scale, hence the factor 65536 above, and counts
        // in frames: 200 values on 2 channels make 100.
        sf_writef_int(sf, frames.data(), (sf_count_t)frames.size() / 2);
        // Closing completes the file, so it has to happen before the file is read back.
        sf_close(sf);
        seed("wav", name, read_file(tmp));
        remove(tmp.c_str());
    }

    pat_sample ps = fuzz_pat_sample(PAT_16BIT | PAT_LOOP);
    seed("pat", "loop16", make_pat_bytes({ps}));
    pat_sample pp = fuzz_pat_sample(PAT_16BIT | PAT_LOOP | PAT_PINGPONG);
    seed("pat", "pingpong", make_pat_bytes({ps, pp}));
    pat_sample p8 = ps;
    p8.mode = PAT_LOOP;
    for (int &v : p8.data)
        v = (v + 32768) >> 8;
    seed("pat", "loop8", make_pat_bytes({p8}));

    sf2_sample_desc s1 = fuzz_bank_sample("s1", 1);
    sf2_sample_desc s2 = fuzz_bank_sample("s2", 4);
    sf2_sample_desc s3 = fuzz_bank_sample("s3", 2);
    sf2_zone_desc z1;
    z1.lo = 0;
    z1.hi = 60;
    z1.sample = 0;
    sf2_zone_desc z2;
    z2.lo = 61;
    z2.hi = 127;
    z2.root = 64;
    z2.sample = 1;
    sf2_zone_desc z3;
    z3.sample = 2;
    sf2_zone_desc global;
    global.lo = 30;
    global.hi = 90;
    bytes_t bank = make_sf2_bytes(make_sf2_bank({{"Piano 1", {global, z1, z2, z3}}, {"A", {z1}}},
                                                {s1, s2, s3}));
    // The bank's fuzzer takes this byte modulo 7: 0 lists the bank, 1 asks for "A" and 3 for
    // "Piano 1".
    for (int k = 0; k < 5; k++) {
        bytes_t b;
        b.push_back((uint8_t)k);
        b.insert(b.end(), bank.begin(), bank.end());
        seed("sf2", "bank" + std::to_string(k), b);
    }
    /* an SF3 bank: the instrument "A" plays an Ogg Vorbis stream, its
       start and end byte offsets, its loop in decoded frames */
    {
        bytes_t vorbis = read_file(out + "/wav/vorbis");
        if (!vorbis.empty()) {
            sf2_bank sb = make_sf2_bank({{"A", {z1}}}, {s1});
            // The sample chunk is made of 16-bit words, so an odd stream gets one zero byte, which
            // the end offset below then counts.
            if (vorbis.size() % 2)
                vorbis.push_back(0);
            sb.smpl.assign(vorbis.size() / 2, 0);
            // Packs the bytes low one first, so they come out in their old order when written
            // little-endian: the opening "Og" (0x4F, 0x67) becomes 0x674F.
            for (size_t k = 0; k < sb.smpl.size(); k++)
                sb.smpl[k] = (int16_t)(vorbis[2 * k] | vorbis[2 * k + 1] << 8);
            sb.ifil_major = 3;
            sb.shdr[0] = {"ogg", 0, (int64_t)vorbis.size(), 8, 150, 22050, 60, 0, 0, 0x11};
            bytes_t b = make_sf2_bytes(sb);
            // 1 asks for "A", the one instrument of this bank.
            b.insert(b.begin(), (uint8_t)1);
            seed("sf2", "sf3", b);
        }
    }
    /* with modulators: velocity to the cutoff, a link, a controller to pan */
    sf2_bank mb = make_sf2_bank({{"Piano 1", {global, z1, z2, z3}}, {"A", {z1}}}, {s1, s2, s3});
    mb.imod = {{0x502, 8, -1000, 0, 0}, {127, 17, 300, 0, 0}, {0x81, 17, 200, 0x0d02, 0}};
    // A zone's modulators run from its own index up to the next zone's. Zone 1 therefore gets all
    // three, [0, 3), and the zones after it get the empty range [3, 3).
    for (size_t k = 1; k < mb.ibag.size(); k++)
        mb.ibag[k].mod = k == 1 ? 0 : 3;
    bytes_t mods = make_sf2_bytes(mb);
    mods.insert(mods.begin(), (uint8_t)2);
    seed("sf2", "mods", mods);

    /* MIDI files: a format 0 file with running status, a tempo, a meter
       and a name; a format 1 file of two tracks with programs, a bank
       select, controllers, RPNs, a bend, pressure, a reset and a kit; an
       SMPTE file; and one file of each of the three sorts of damage
       nearest the reader's checks */
    auto mtrk = [](const bytes_t &ev) {
        bytes_t d = ev;
        // The end-of-track event is added before the length is taken, so the big-endian length
        // covers it: 3 bytes of events give 7.
        d.insert(d.end(), {0x00, 0xFF, 0x2F, 0x00});
        bytes_t c = {'M', 'T', 'r', 'k', (uint8_t)(d.size() >> 24), (uint8_t)(d.size() >> 16), (uint8_t)(d.size() >> 8),
                     (uint8_t)d.size()};
        c.insert(c.end(), d.begin(), d.end());
        return c;
    };
    // The track count is written in one byte, so at most 255 tracks can be passed.
    auto smf = [&](int format, int division, const std::vector<bytes_t> &tracks) {
        bytes_t h = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, (uint8_t)format, 0, (uint8_t)tracks.size(),
                     (uint8_t)(division >> 8), (uint8_t)division};
        for (const bytes_t &t : tracks) {
            bytes_t c = mtrk(t);
            h.insert(h.end(), c.begin(), c.end());
        }
        return h;
    };
    // The tempo 0x07A120 is 500000 microseconds a quarter note, or 120 beats a minute. After the
    // 0x90 the later notes have no status byte; 60 ends one beat (0x60 = 96 ticks) after 64
    // starts, by a note-on of velocity 0.
    bytes_t f0 = {0x00, 0xFF, 0x03, 4, 'S', 'o', 'n', 'g', 0x00, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20,
                  0x00, 0xFF, 0x58, 4, 3, 2, 24, 8, 0x00, 0x90, 60, 100, 0x60, 64, 90, 0x60, 60, 0, 0x00, 64, 0};
    seed("smf", "format0", smf(0, 96, {f0}));
    // The RPN sets the bend range to 12 semitones. The bend's 0x50 << 7 = 10240 lies 2048 above
    // the centre 8192, a quarter of the range, so 3 semitones up. Note 60 is then struck again
    // while it still sounds.
    bytes_t a = {0x00, 0xF0, 5, 0x7E, 0x7F, 0x09, 0x01, 0xF7, 0x00, 0xB0, 0, 8, 0x00, 0xC0, 5, 0x00, 0xB0, 101, 0,
                 0x00, 0xB0, 100, 0, 0x00, 0xB0, 6, 12, 0x00, 0xB0, 64, 127, 0x00, 0x90, 60, 100, 0x30, 0xE0, 0, 0x50,
                 0x30, 0xD0, 70, 0x00, 0x90, 60, 90, 0x30, 0xB0, 123, 0, 0x00, 0xB0, 121, 0, 0x00, 0xB0, 120, 0};
    bytes_t b = {0x00, 0xC9, 16, 0x00, 0x99, 36, 100, 0x30, 0x89, 36, 0, 0x00, 0xB1, 7, 90, 0x00, 0xB1, 10, 20,
                 0x00, 0x91, 50, 80, 0x60, 0x81, 50, 0};
    seed("smf", "format1", smf(1, 480, {a, b}));
    // 0xE7 is -25 as a signed byte: 25 frames a second at 40 ticks each, so a tick lasts one
    // millisecond.
    seed("smf", "smpte", smf(0, 0xE7 << 8 | 40, {f0}));
    bytes_t cut = smf(0, 96, {f0});
    // Removes exactly the end-of-track event while the chunk's length still counts it.
    cut.resize(cut.size() - 4);
    seed("smf", "cut", cut);
    // The first event starts with a data byte, with no earlier status it could continue.
    seed("smf", "no-status", smf(0, 96, {{0x00, 60, 100}}));
    bytes_t many = smf(1, 96, {f0});
    // Bytes 10 and 11 hold the track count, which now claims 65535 tracks where one follows.
    many[10] = 0xFF;
    many[11] = 0xFF;
    seed("smf", "tracks", many);

    seed_scripts_from(src + "/examples");
    seed_scripts_from(src + "/tests/scripts");
    const char *snippets[] = {
        "T 120 M 3/4 o 4 z 8 c d e | f g a | b c' d' |",
        "( c d : e f : g ) =x $x $x $x\n(a b)*3 @END",
        "^m z4 c d \\ @m e !m < c ; e ; g > l 16 < c ; e >",
        "{ wav 'a.wav' c4 c0 c9 100 200 1 1 } { pat 'p.pat' } { sf2 'b.sf2' 'Piano' }",
        "{ echo 0 100ms 0.5 } { flanger 1 20ms 0.5 5ms 0.3 0.25 } { reverb 0 } { fader 0 1s 0 1 }",
        "{ wobble 0 2 0.5 } { square_wobble 1 3 0 } { half_wobble 0 1 0.5 } { atan 0 2 } { off 1 }",
        "x 8+7, 4+12~0.5/1 z4 c e g $GM f e# k4 A#--#--- c",
        "{ sustain 200ms attack 10ms vibrato 5ms 4 portamento 10 channel 3 0.5 vol 1 0.5 0.25 }",
        "{ pitch_stretch c4 2 0.8 print_wave_tempo a4 1 master_volume 0.7 song_info 'a' 'b' }",
        "{ midi_channel 2 midi_program 5 } v 0.5,1.0 t -3 s 0.5 o +1 c~0.5 z0 c",
        "`other.kvs` L/tmp/x c /* comment */ { /* c */ }",
        "T 90 M 3/4 { rit 60 1*2 } z4 c d e | { accel 140 2. } f g a | { fermata 3 } b2. | { fermata } r4",
        "{ seed 7 } { swing 8 0.62 } { humanize 10ms 0.05 } ( c : d ) =x z8 $x $x v 0.2,0.9 e f { swing off } g",
    };
    /* Songs of the renderer's own samples (m.wav, s.wav, p.pat, b.sf2),
       each after a byte of options: interpolation, paging, rate,
       channels, skip, verbosity. */
    const char *songs[] = {
        "\x03{ wav 'm.wav' a4 c0 c9 100 2000 } o 4 z8 c e g < c ; e ; g > { vibrato 3ms 5 } c2",
        "\x07{ wav 'm.wav' a4 c0 c9 } { sustain 100ms } o 5 z4 c d e f \\ { wav 'm.wav' c5 } o 4 z2 c g",
        "\x4a{ wav 's.wav' e5 c0 c9 -1 -1 1 1 } { channel 3 0.7 } { echo 1 20ms 0.5 } { reverb 0 } o 5 z8 e g b",
        "\x19{ pat 'p.pat' } { attack 5ms } { portamento -3 } { flanger 0 10ms 0.5 2ms 1 0 } o 3 z4 c c' c''",
        "\x22{ sf2 'b.sf2' 'Piano 1' } { fader 0 300ms 0 1 } { distort 1 0.5 } o 5 z16 c d e f g a b c' r4 c1",
        "\x01{ wav 'm.wav' a4 c0 c9 } { pitch_stretch c5 1 0.8 } { print_wave_tempo a4 1 } { off 0 } z4 c",
        "\x03{ wav 'm.wav' a4 c0 c9 } T 100 { rit 50 1 } z8 c d e { fermata 2 } f { swing 16 0.6 } z16 c d e f k8 g",
    };
    int j = 0;
    // The option byte is the first character of the string. It must not be zero, which would end
    // the text, and the brace or letter after it must not be a hex digit, which would extend the
    // escape. For example 0x4a = 64 + 8 + 2 selects verbosity 3, 22050 Hz and interpolation 2.
    for (const char *t : songs)
        seed_text("render", "song" + std::to_string(j++), t);

    int k = 0;
    // These two fuzzers compile their whole input, so no option byte goes in front.
    for (const char *s : snippets) {
        seed_text("compiler", "snippet" + std::to_string(k), s);
        seed_text("song", "snippet" + std::to_string(k), s);
        k++;
    }
    return 0;
}
