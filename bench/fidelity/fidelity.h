/*
 * The fidelity comparison: single notes of a SoundFont bank rendered by kvor and by
 * FluidSynth, measured alike (pitch, level, length, re-attacks, brightness) and drawn
 * side by side. Plain records and free functions; nothing but the standard library.
 */
#ifndef KVOR_FIDELITY_H
#define KVOR_FIDELITY_H

#include <cstdint>
#include <string>
#include <vector>

/* ---- audio files ---- */

/* One decoded WAV file: its rate and one vector of samples (full scale -1..1) per channel. */
struct fid_audio {
    int rate = 0;
    std::vector<std::vector<double>> ch;
};

/* Reads a RIFF/WAVE file of 16-bit PCM or 32-bit float samples. Returns 0, or -1 when the
   file cannot be read or holds another format (audio is then left empty). */
int fid_read_wav(const std::string &path, fid_audio &audio);

/* The same decoding from bytes already in memory. */
int fid_parse_wav(const std::vector<uint8_t> &bytes, fid_audio &audio);

/* The power of each frame averaged over the channels (so an equal-power pan leaves it as a
   centred mono voice has it). */
std::vector<double> fid_mean_power(const fid_audio &audio);

/* ---- one-note MIDI files ---- */

/* What the one-note MIDI file plays: channel 0..15, bank and program chosen before the note
   (channel 9 is the drum channel, where the program alone picks the kit), key and velocity,
   note-off after note_s seconds, end of track after end_s seconds. */
struct fid_midi_note {
    int channel = 0;
    int bank = 0;
    int program = 0;
    int key = 60;
    int velocity = 100;
    double note_s = 1.0;
    double end_s = 3.0;
};

/* The bytes of a format-0 Standard MIDI File playing that note at 960 ticks per second. */
std::vector<uint8_t> fid_midi_bytes(const fid_midi_note &n);

/* ---- measures ---- */

/* Short-time level: power over a window of win frames every hop frames, in dB (power of a
   full-scale constant is 0 dB); frame i stands at time (i * hop + win / 2) / rate. */
struct fid_envelope {
    double rate = 44100;
    int hop = 220;
    int win = 882;
    std::vector<double> db;
};

constexpr double FID_SILENCE_DB = -140.0; /* the level given to digital silence */

fid_envelope fid_envelope_of(const std::vector<double> &power, double rate);
double fid_env_time(const fid_envelope &e, int i);

/* Index of the loudest frame, or -1 for an empty envelope. */
int fid_env_peak(const fid_envelope &e);

/* Seconds from the start until the level first falls fall_db below its peak after the peak;
   a negative value when it never does within the envelope. */
double fid_decay_time(const fid_envelope &e, double fall_db);

/* The onset of a sound: seconds from the start of power (a frame's power, as fid_mean_power
   gives it) to the first frame whose power comes within within_db of the loudest frame's; -1
   for silence. Two renders of one note are measured from their own onsets: FluidSynth's file
   player starts a note one block (64 frames) after its time where kvor starts it on time, and
   on a short sound, a gliding one or one with a loud attack, measures taken at the same times
   of both files would compare different parts of the sound. */
double fid_onset(const std::vector<double> &power, double rate, double within_db = 60.0);

/* The length of a sound: seconds from its onset until its level first falls fall_db below its
   peak after the peak (the level's windows laid from the onset); negative when it never does
   within power. */
double fid_length(const std::vector<double> &power, double rate, double fall_db);

/* Seconds from off_s (a note-off) until the level first falls fall_db below the level at
   off_s; a negative value when it never does within the envelope. */
double fid_release_time(const fid_envelope &e, double off_s, double fall_db);

/* Re-attacks: the times at which the level, after the first attack and before until_s, climbs
   by at least rise_db within rise_s seconds while within span_db of the peak. A swell or a
   tremolo shallower than rise_db is not one; a looped one-shot that starts over is. */
std::vector<double> fid_reattacks(const fid_envelope &e, double until_s, double rise_db = 6.0,
                                  double rise_s = 0.03, double span_db = 30.0);

/* A pitch estimate: frequency in Hz and clarity (normalised autocorrelation at the period, 1
   for a steady periodic sound); hz is 0 when nothing periodic was found. */
struct fid_pitch {
    double hz = 0.0;
    double clarity = 0.0;
};

/* Estimates the fundamental of x[from, from + len) between lo_hz and hi_hz: the period from a
   cumulative normalised difference function, then refined on the autocorrelation peak of a
   multiple of the period, so that the estimate spans thousands of frames. */
fid_pitch fid_estimate_pitch(const std::vector<double> &x, double rate, size_t from, size_t len,
                             double lo_hz = 25.0, double hi_hz = 4200.0);

/* The stretch of a held note its pitch is measured on, in seconds from its onset: from
   30 ms after the peak of its level e (a render whose onset is at onset_s) for 0.6 s, within
   the note (note_s long); a note whose level peaks less than 0.3 s before its note-off (a
   swell) is measured on the last 0.3 s it is held, not on a few periods after the peak. */
struct fid_span {
    double from_s = 0.0;
    double to_s = 0.0;
};
fid_span fid_pitch_span(const fid_envelope &e, double onset_s, double note_s);

/* Cents from b to a (positive when a is higher). */
double fid_cents(double a_hz, double b_hz);

/* The share of the energy of x[from, from + len) above split_hz, in dB (0 when all of it lies
   above; floor_db at most below), from Hann-windowed spectra of 2048 frames. */
double fid_high_share_db(const std::vector<double> &x, double rate, size_t from, size_t len,
                         double split_hz = 2000.0, double floor_db = -60.0);

/* In-place radix-2 FFT of re/im (their size a power of two). */
void fid_fft(std::vector<double> &re, std::vector<double> &im);

/* The audio as a 16-bit file would hold it at gain: each sample scaled and rounded to the
   nearest step of such a file as fid_read_wav reads one (1/32768), within its range.
   FluidSynth renders in floats and some 12 dB below kvor, whose 16-bit files carry a
   floor of rounding noise near -101 dB; a soft dark note's energy above 2 kHz lies at that
   floor in kvor's file and far below it in FluidSynth's, so the two are compared alike only
   once FluidSynth's is brought to kvor's level and steps. */
void fid_as_16_bits(fid_audio &audio, double gain);

/* A mono mix (mean of the channels) for pitch and spectrum. */
std::vector<double> fid_mono(const fid_audio &audio);

constexpr double FID_BALANCE_LIMIT_DB = 60.0; /* the balance of a sound on one side only */

/* The balance of a stereo render: the energy of its right channel over that of its left, in
   dB (negative leans left; 0 for a centred sound, a mono file or silence), within
   -FID_BALANCE_LIMIT_DB..FID_BALANCE_LIMIT_DB. */
double fid_balance_db(const fid_audio &audio);

/* ---- the bank's hydra, enough to pick presets ---- */

struct fid_gen {
    int oper;
    int amount; /* as the 16-bit word; ranges are lo | hi << 8 */
};

struct fid_zone {
    std::vector<fid_gen> gens;
    int n_mods = 0;
    int target = -1; /* instrument (preset zone) or sample (instrument zone); -1 global */
};

struct fid_preset {
    std::string name;
    int program = 0;
    int bank = 0;
    std::vector<fid_zone> zones;
};

struct fid_instrument {
    std::string name;
    std::vector<fid_zone> zones;
};

struct fid_bank {
    std::vector<fid_preset> presets;
    std::vector<fid_instrument> instruments;
};

/* Reads the preset and instrument lists of a SoundFont 2 file. Returns 0, or -1 for a file
   that cannot be read or is not a SoundFont 2 bank. */
int fid_read_bank(const std::string &path, fid_bank &bank);
int fid_parse_bank(const std::vector<uint8_t> &bytes, fid_bank &bank);

/* The first preset whose only zone sounding for key and velocity plays instrument `ins` (by
   index) and which adds nothing that changes the dry sound (no generator but the ranges and
   the effect sends, no modulator). Returns its index or -1. */
int fid_plain_preset(const fid_bank &bank, int ins, int key, int velocity);

/* Whether some zone of preset `preset` (by index) plays a sample for key and velocity. */
bool fid_preset_sounds(const fid_bank &bank, int preset, int key, int velocity);

int fid_find_instrument(const fid_bank &bank, const std::string &name);
int fid_find_preset(const fid_bank &bank, int bank_no, int program);

/* ---- pictures ---- */

/* An image of palette indices (at most 16 colours), written as a 4-bit palette PNG with stored
   deflate blocks. */
struct fid_image {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> px;
    std::vector<uint32_t> palette; /* 0xRRGGBB */
};

void fid_image_init(fid_image &img, int w, int h, const std::vector<uint32_t> &palette);
void fid_plot(fid_image &img, int x, int y, int colour);
void fid_line(fid_image &img, int x0, int y0, int x1, int y1, int colour);
void fid_rect(fid_image &img, int x0, int y0, int x1, int y1, int colour);
/* Draws text of digits, capitals, '-', '.', ':', '%' and ' ' in a 3x5 font scaled by s. */
void fid_text(fid_image &img, int x, int y, const std::string &text, int colour, int s);

std::vector<uint8_t> fid_png_bytes(const fid_image &img);
uint32_t fid_crc32(const uint8_t *p, size_t n, uint32_t crc = 0);
uint32_t fid_adler32(const uint8_t *p, size_t n);

int fid_write_file(const std::string &path, const std::vector<uint8_t> &bytes);
int fid_read_file(const std::string &path, std::vector<uint8_t> &bytes);

/* A text as one quoted word of the shell; the exit status of a command
   run through the shell (-1 when it did not exit); a number printed by a
   format of printf. */
std::string fid_quote(const std::string &s);
int fid_run(const std::string &cmd);
std::string fid_fmt(const char *f, double v);

#endif
