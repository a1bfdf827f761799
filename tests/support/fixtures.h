/*
 * Test fixtures: tiny WAV, Gravis patch and SoundFont 2 files built as bytes
 * in the test, every header field breakable one at a time, plus temporary
 * directories and file writing.
 */
#ifndef KVOR_TEST_FIXTURES_H
#define KVOR_TEST_FIXTURES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

typedef std::vector<uint8_t> bytes_t;

/* ---- Little-endian byte writers (append to v) ---------------------- */
void fx_put8(bytes_t &v, int b);
void fx_put16(bytes_t &v, int x);
void fx_put32(bytes_t &v, int64_t x);                         /* low 32 bits */
void fx_put_text(bytes_t &v, const std::string &s, size_t n); /* exactly n bytes, NUL padded/cut */
void fx_put_bytes(bytes_t &v, const bytes_t &b);
/* A RIFF chunk: 4-char id, length (the data's, or declared_len when >= 0),
   the data, and a pad byte when the data length is odd and pad is set. */
void fx_put_chunk(bytes_t &v, const std::string &id, const bytes_t &data,
                  int64_t declared_len = -1, bool pad = true);

/* ---- Files ------------------------------------------------------- */
/* A fresh private directory (mkdtemp under $TMPDIR or /tmp); aborts the test
   program if none can be made. Removed with all it holds when the test
   program ends. */
std::string make_temp_dir(void);
/* Writes the bytes to path (created or truncated); returns false on failure. */
bool write_file(const std::string &path, const bytes_t &bytes);
bool write_file(const std::string &path, const std::string &text);
/* Writes bytes to dir + "/" + name and returns that path. */
std::string write_temp_file(const std::string &dir, const std::string &name, const bytes_t &bytes);
/* Whole content of a file; empty when it cannot be read. */
bytes_t read_file(const std::string &path);
/* The names in a directory, "." and ".." left out; empty when it cannot
   be read. */
std::vector<std::string> dir_entries(const std::string &dir);

/* ---- Reading WAV files back ----------------------------------- */
/* Little-endian fields of bytes held in memory; 0 for a field that runs
   past the end. */
uint32_t fx_le16(const bytes_t &b, size_t at);
uint32_t fx_le32(const bytes_t &b, size_t at);

/* A WAV file as a reader finds it, its chunks walked from the RIFF header
   up to the first data chunk (the last fmt chunk before it counts). */
struct wav_file {
    bool ok = false;       /* RIFF/WAVE with a fmt chunk before a data chunk */
    bool complete = false; /* the 44-byte header the WAV driver writes, its RIFF
                               and data lengths agreeing with the file's size */
    int format = 0;        /* format tag: 1 PCM, 0xFFFE extensible */
    int channels = 0;
    int rate = 0;
    int bits = 0;
    uint32_t riff_len = 0;        /* the RIFF length field */
    uint32_t data_len = 0;        /* the data length field */
    bytes_t data;                 /* the data chunk's bytes, as far as the file holds them */
    std::vector<int16_t> samples; /* the data as 16-bit samples, interleaved */
    size_t frames() const { return channels > 0 ? samples.size() / (size_t)channels : 0; }
    int at(size_t frame, int ch) const { return samples[frame * (size_t)channels + (size_t)ch]; }
};
wav_file read_wav_bytes(const bytes_t &b);
wav_file read_wav(const std::string &path);

/* ---- WAV --------------------------------------------------------- */
/* Extra RIFF chunk placed before the fmt chunk, between fmt and data, or
   after the data chunk. */
struct wav_chunk {
    std::string id; /* 4 characters, e.g. "LIST", "fact", "cue ", "smpl" */
    bytes_t data;   /* odd lengths get a pad byte */
};

/* Every field of a WAV header that a test may want to break. The defaults
   give a canonical 44-byte header (RIFF, WAVE, fmt 16, PCM, data). */
struct wav_opts {
    std::string riff_id = "RIFF";
    std::string form = "WAVE";
    int64_t riff_len = -1; /* -1: the true length */
    std::string fmt_id = "fmt ";
    int64_t fmt_len = -1;    /* declared fmt length; -1: bytes actually written */
    int fmt_body = 16;       /* bytes of fmt body written (16, 18 with a 2-byte extension, ...) */
    int format_tag = 1;      /* 1 PCM, 3 float, 0xFFFE extensible */
    int channels_field = -1; /* -1: the channels argument */
    int rate_field = -1;     /* -1: the rate argument */
    int block_align = -1;    /* -1: channels * bits / 8 */
    int bits_field = -1;     /* -1: the bits argument */
    std::string data_id = "data";
    int64_t data_len = -1;    /* declared data length; -1: bytes actually written */
    bool pad_odd_data = true; /* pad byte after odd data */
    bool omit_fmt = false;
    bool omit_data = false;
    std::vector<wav_chunk> before_fmt;
    std::vector<wav_chunk> between; /* between fmt and data */
    std::vector<wav_chunk> after;   /* after data */
    size_t truncate_at = SIZE_MAX;  /* cut the finished file to this many bytes */
};

/* WAV file bytes. samples are interleaved frames: for bits 16 each is a
   signed 16-bit value (-32768..32767) written little-endian; for bits 8 each
   is an unsigned byte (0..255, 128 = silence); other widths write each value
   as bits/8 little-endian bytes. */
bytes_t make_wav_bytes(int channels, int rate, int bits, const std::vector<int> &samples,
                       const wav_opts &o = wav_opts());
/* The same with the data chunk's bytes given raw (for odd lengths). */
bytes_t make_wav_bytes_raw(int channels, int rate, int bits, const bytes_t &data,
                           const wav_opts &o = wav_opts());

/* ---- Gravis patch (GF1PATCH110) --------------------------------- */
/* Mode flags of a patch sample. */
enum { PAT_16BIT = 1,
       PAT_UNSIGNED = 2,
       PAT_LOOP = 4,
       PAT_PINGPONG = 8 };

struct pat_sample {
    /* 16-bit: one 16-bit value per frame (signed -32768..32767, or 0..65535
       when PAT_UNSIGNED), 8-bit: one byte value per frame. */
    std::vector<int> data;
    int64_t data_len = -1;  /* declared data length in bytes; -1: true */
    int64_t loop_start = 0; /* bytes */
    int64_t loop_end = 0;   /* bytes */
    int rate = 44100;
    int64_t low_freq = 8176;      /* Hz x 1000 */
    int64_t high_freq = 12543854; /* Hz x 1000 */
    int64_t root_freq = 261626;   /* Hz x 1000 */
    int mode = PAT_16BIT;
    std::string name = "wave";
    int balance = 7; /* 0 left .. 15 right; 7 and 8 the centre */
    /* envelope rates and offsets of the six stages: all rates 63 is a
       patch without an envelope */
    std::vector<int> env_rates = {63, 63, 63, 63, 63, 63};
    std::vector<int> env_offsets = {63, 63, 63, 63, 63, 63};
    std::vector<int> tremolo = {0, 0, 0}; /* sweep, rate, depth */
    std::vector<int> vibrato = {0, 0, 0};
    int scale_freq = 60;
    int scale_factor = 1024;
};

struct pat_opts {
    std::string magic = "GF1PATCH110"; /* 12 bytes written, NUL padded */
    std::string id = "ID#000002";      /* 10 bytes written, NUL padded */
    int count = -1;                    /* sample count byte; -1: samples.size() */
    size_t truncate_at = SIZE_MAX;     /* cut the finished file */
};

/* Patch file bytes: the 239-byte header then each 96-byte sample header
   directly followed by its data. */
bytes_t make_pat_bytes(const std::vector<pat_sample> &samples, const pat_opts &o = pat_opts());

/* ---- SoundFont 2 -------------------------------------------------- */
/* The raw records of a bank. make_sf2_bank fills them from a simple
   description; a test may then break any one of them before make_sf2_bytes. */
struct sf2_inst_rec {
    std::string name;
    int bag;
}; /* name: 20 bytes, NUL padded */
struct sf2_bag_rec {
    int gen;
    int mod;
};
struct sf2_gen_rec {
    int oper;
    int amount;
};
struct sf2_mod_rec {
    int src, dest, amount, amt_src, trans;
};
struct sf2_shdr_rec {
    std::string name;
    int64_t start, end, loop_start, loop_end; /* absolute sample points */
    int64_t rate;
    int pitch; /* original key byte */
    int correction;
    int link;
    int type; /* 1 mono, 2 right, 4 left */
};

struct sf2_phdr_rec {
    std::string name;
    int program, bank, bag;
};

struct sf2_bank {
    std::string riff_id = "RIFF";
    std::string form = "sfbk";
    int64_t riff_len = -1; /* -1: true */
    bool has_ifil = true;
    int ifil_major = 2, ifil_minor = 1;
    std::vector<wav_chunk> info_extra;   /* more INFO sub-chunks (after ifil) */
    std::vector<int16_t> smpl;           /* the 16-bit sample data */
    std::vector<wav_chunk> extra_lists;  /* whole LIST chunks of other types, id = list type,
                                           data = the list's body after its type; before pdta */
    std::vector<sf2_inst_rec> inst;      /* terminal record included */
    std::vector<sf2_bag_rec> ibag;       /* terminal record included */
    std::vector<sf2_gen_rec> igen;       /* terminal record included */
    std::vector<sf2_mod_rec> imod, pmod; /* modulators, written before the terminal records
                                            (the bags' mod indices are the test's to set) */
    std::vector<sf2_shdr_rec> shdr;      /* terminal record included */
    /* Presets, terminal records included; all empty: the terminal records
       only (sf2_set_presets fills them). */
    std::vector<sf2_phdr_rec> phdr;
    std::vector<sf2_bag_rec> pbag;
    std::vector<sf2_gen_rec> pgen;
    /* Declared lengths of the pdta sub-chunks ("inst", "ibag", "igen",
       "shdr") and "smpl"; -1: true. */
    int64_t inst_len = -1, ibag_len = -1, igen_len = -1, shdr_len = -1, smpl_len = -1;
    size_t truncate_at = SIZE_MAX;
};

struct sf2_zone_desc {
    int lo = -1, hi = -1;                   /* keyRange when lo >= 0 */
    int root = -1;                          /* overridingRootKey when >= 0 */
    int sample = -1;                        /* sampleID; -1: no sampleID (a global zone) */
    std::vector<std::pair<int, int>> extra; /* other generators (oper, amount), written first */
};
struct sf2_ins_desc {
    std::string name;
    std::vector<sf2_zone_desc> zones;
};
struct sf2_sample_desc {
    std::string name;
    std::vector<int16_t> data;
    int loop_start = 0, loop_end = 0; /* relative to the sample's first point */
    int rate = 44100;
    int pitch = 60;
    int type = 1;
};

/* A bank with these instruments and samples: each zone becomes one bag with
   keyRange, overridingRootKey and sampleID generators (in that order, as
   present); terminal records "EOI" and "EOS"; each sample followed by 46 zero
   points in smpl. */
sf2_bank make_sf2_bank(const std::vector<sf2_ins_desc> &ins, const std::vector<sf2_sample_desc> &samples);
struct sf2_pzone_desc {
    int lo = -1, hi = -1;                   /* keyRange when lo >= 0 */
    int vlo = -1, vhi = -1;                 /* velRange when vlo >= 0 */
    int instrument = -1;                    /* instrument index; -1: none (a global zone) */
    std::vector<std::pair<int, int>> extra; /* other generators (oper, amount), after the ranges */
};
struct sf2_preset_desc {
    std::string name;
    int bank, program;
    std::vector<sf2_pzone_desc> zones;
};
/* Replaces the bank's presets by these (each zone one bag with keyRange,
   velRange, the extra generators and instrument, as present), with the
   terminal records "EOP". */
void sf2_set_presets(sf2_bank &b, const std::vector<sf2_preset_desc> &presets);

/* The bank's file bytes: RIFF sfbk with LIST INFO (ifil), LIST sdta (smpl),
   the extra lists, and LIST pdta (phdr, pbag, pmod, pgen with terminal
   records only, inst, ibag, imod, igen, shdr). */
bytes_t make_sf2_bytes(const sf2_bank &b);

/* A bank whose one instrument is a looped sine of 441 Hz (100 frames a
   period, 4400 frames at 44100 Hz, root key 69), served as each of the
   presets named (name, bank, program). */
struct sf2_sine_preset {
    const char *name;
    int bank, program;
};
bytes_t make_sine_sf2_bytes(const std::vector<sf2_sine_preset> &presets);

/* ---- MIDI files and the sound of renders ------------------------- */
/* A MIDI variable-length quantity. */
bytes_t smf_vlq(uint32_t n);
/* A track chunk of the raw event bytes (deltas included); with end, the
   end-of-track meta event after them. */
bytes_t make_smf_track(const bytes_t &events, bool end = true);
/* A Standard MIDI File: the header and a track chunk of each track's
   events, each ended. */
bytes_t make_smf(int format, int division, const std::vector<bytes_t> &tracks);
/* The level of each tenth of a second of a 16-bit WAV file, dB of full
   scale, all channels together (empty when it is no such file); its rate
   in *rate when given. */
std::vector<double> wav_tenth_levels(const std::string &path, int *rate = nullptr);

/* ---- Installed packages and playing instruments ------------------- */
/* The files a Debian package installed (dpkg -L) whose path ends in suffix;
   empty when the package is not installed. */
std::vector<std::string> package_files(const std::string &package, const std::string &suffix);

struct ss_ins;
/* Plays one note on the instrument for the given number of output frames
   with a fresh voice pool, and returns the mean energy per frame of output
   channels 0 and 1 (0.0 when no voice started). The voices are released
   and the pool reset afterwards. */
double note_energy(ss_ins *i, int note, int frames);
/* A note 0-127 that some layer of the instrument serves, the one nearest
   to 60; -1 when no layer serves any. */
int playable_note(const ss_ins *i);
/* Releases the voices of note_id and counts the frames until the last of
   the instrument's voices has ended (at most max_frames). */
int release_frames(ss_ins *i, int note_id, int max_frames);

#endif
