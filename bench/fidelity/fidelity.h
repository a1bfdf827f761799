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
/* The same with a window of win_s every hop_s seconds (a window of many cycles evens out the
   beating of a sustained tone's partials). */
fid_envelope fid_envelope_over(const std::vector<double> &power, double rate, double hop_s, double win_s);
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

/* ---- the reverb and chorus ---- */

/* What the effects added: a render with them less the same render without (the shorter one
   padded with silence), channel by channel. */
fid_audio fid_difference(const fid_audio &with, const fid_audio &without);

/* The energy of every channel summed over frames [from, from + len) (cut at the end). */
double fid_energy(const fid_audio &audio, size_t from, size_t len);

/* The level of the wet part against the dry one over the same frames, in dB (the energy of
   wet over that of dry); FID_SILENCE_DB when wet is silent, -FID_SILENCE_DB when dry is. */
double fid_wet_level_db(const fid_audio &wet, const fid_audio &dry, size_t from, size_t len);

/* The decay time from frame `from` on: the time the energy still to come (integrated backwards
   from the end) takes from 5 to 35 dB below its start, twice (the time of 60 dB at that
   slope). Negative when it never falls 35 dB, and for a render cut off while it sounds (its
   last 50 ms less than 45 dB below its loudest 50 ms). */
double fid_t30(const fid_audio &audio, size_t from);

/* ---- measures of a controller's curve ---- */

/* The largest gap between two level curves over from_s..to_s once the offset between them
   (their mean difference over ref_from..ref_to, before the controller moves) is taken away,
   in dB; the frames where either is below floor_db are left out. A negative value when no
   frame of the span was compared. */
double fid_curve_gap(const fid_envelope &a, const fid_envelope &b, double ref_from, double ref_to,
                     double from_s, double to_s, double floor_db = -80.0);

/* The level of one channel of a render over from_s..to_s: its mean power in dB. */
double fid_channel_db(const fid_audio &audio, int ch, double from_s, double to_s);

/* A pitch every hop_s seconds from from_s to to_s, each estimated over win_s seconds centred
   there (0 where none was found): the time of each and its frequency. */
struct fid_pitch_point {
    double t = 0.0;
    double hz = 0.0;
};
std::vector<fid_pitch_point> fid_pitch_track(const std::vector<double> &x, double rate, double from_s,
                                             double to_s, double hop_s, double win_s, double lo_hz = 60.0,
                                             double hi_hz = 2000.0);

/* The depth of a vibrato: half the swing between the highest and the lowest pitch of the
   track, in cents (points without a pitch left out; 0 with fewer than two). */
double fid_vibrato_depth(const std::vector<fid_pitch_point> &track);

/* ---- a whole piece: onsets and the level of each second ---- */

/* The level of each whole second of a render (the mean power over the channels, as
   fid_mean_power), in dB; FID_SILENCE_DB for a silent second. A last part shorter than a
   second is left out. */
std::vector<double> fid_second_levels(const fid_audio &audio);

/* Two renders' levels second by second after one global offset: the offset (the mean of a - b
   over the seconds where both lie above floor_db), the largest distance of a second from it,
   and the seconds counted. offset and worst are 0 when no second counts. */
struct fid_level_fit {
    double offset_db = 0.0;
    double worst_db = 0.0;
    int worst_second = -1;
    int seconds = 0;
};
fid_level_fit fid_fit_levels(const std::vector<double> &a, const std::vector<double> &b, double floor_db);

/* The onsets of a render of many voices, in seconds: peaks of the spectral flux (the rise of
   the log magnitudes of 512-frame Hann spectra, every 64 frames, against those 4 hops before)
   that stand above the median of their 200 ms neighbourhood by a tenth of the render's
   largest flux (and above a floor that a steady sound never reaches), at least 30 ms after the
   onset before. */
std::vector<double> fid_onset_times(const fid_audio &audio);

/* Two lists of onsets (ascending seconds) paired in time order, each onset of a with the
   nearest of b not yet taken, within tol_s, unless the next onset of a is nearer to that one:
   the pairs, the onsets of either left alone, and the largest and mean |a - b| of the pairs,
   in ms. */
struct fid_onset_match {
    int pairs = 0;
    int only_a = 0;
    int only_b = 0;
    double worst_ms = 0.0;
    double mean_ms = 0.0;
    double worst_at_s = 0.0; /* the onset of a with the largest distance */
};
fid_onset_match fid_match_onsets(const std::vector<double> &a, const std::vector<double> &b, double tol_s);


/* ---- whole songs: MIDI files played by kvor and by FluidSynth ---- */

/* The integrated loudness of a render in LUFS: K-weighted power summed over the channels,
   400 ms blocks every 100 ms, gated at -70 LUFS and then 10 LU below the mean of the blocks
   left. FID_SILENCE_DB for a render with no block above the first gate. */
double fid_loudness_lufs(const fid_audio &audio);

/* The level of each whole second of a render (mean power of the channels, in dB, at least
   FID_SILENCE_DB), for the first `seconds` seconds (silence past its end). */
std::vector<double> fid_second_levels(const fid_audio &audio, int seconds);

/* The render through a second-order Butterworth high pass at hz, channel by channel: what
   remains once a constant offset and the infrasound are taken out. */
fid_audio fid_high_pass(const fid_audio &audio, double hz);

/* The correlation coefficient of two series over their common length; 0 when either is
   constant or shorter than two. */
double fid_correlation(const std::vector<double> &a, const std::vector<double> &b);

/* The centres of the 1/3-octave bands from 63 Hz to 8 kHz (the preferred numbers). */
const std::vector<double> &fid_third_octave_centres(void);

/* The level in dB of each of those bands in the mono mix of a render (the energy of the
   Hann-windowed spectra of 16384 frames, half overlapping, between fc / 2^(1/6) and
   fc * 2^(1/6)); FID_SILENCE_DB for a band without energy. */
std::vector<double> fid_third_octave_db(const fid_audio &audio);

/* The length of a render: the end of its last 10 ms window whose level is within floor_db
   of its loudest; 0 for silence. */
double fid_sound_length(const fid_audio &audio, double floor_db = 60.0);

/* A General MIDI song for comparing players, deterministic for its seed: `channels` channels
   (10-16; channel 10 the drums: kick, snare, hi-hats and a crash), `seconds` long at `tempo`,
   each melodic channel with its program, volume, pan and sends, an expression swell every
   bar, notes and chords from a seeded generator; the pedal on the piano and the vibraphone, bends up and
   back on two channels (one of them with a bend range set by RPN 0), a program change
   halfway on another. Its level moves as a song's does: the channels come in over the first
   four bars, a break of two bars two thirds in leaves the bass, the held chords and the
   hi-hats, and the last four bars fade out by the volume. The bytes of a format-1 Standard
   MIDI File. */
std::vector<uint8_t> fid_gm_song(uint32_t seed, int channels, double seconds, double tempo);

/* The seconds a fid_gm_song plays (the end of its last event). */
double fid_gm_song_seconds(double seconds, double tempo);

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

/* A bank of our own with one preset (program 0 of bank 0): a looped sine of FID_SINE_CYCLES
   turns in FID_SINE_FRAMES frames at 44100 Hz (400 Hz) with its root at FID_SINE_ROOT_KEY, for
   the responses of the effects to pure tones; or a click (one full-scale frame) sent to the
   reverb in full by its zone, for its impulse response; or the same click sent to the chorus
   only, for the sweep of its taps. */
enum fid_own_kind { FID_OWN_SINE,
                    FID_OWN_CLICK,
                    FID_OWN_CHORUS_CLICK };
constexpr int FID_SINE_FRAMES = 4410;
constexpr int FID_SINE_CYCLES = 40;
constexpr int FID_SINE_ROOT_KEY = 67;
std::vector<uint8_t> fid_own_bank_bytes(fid_own_kind kind);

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

/* An option of a measuring program's command line: "--name VALUE" sets *value. */
struct fid_option {
    const char *name;
    std::string *value;
};
/* Reads the arguments after the program's name as options with their values. Returns 0;
   for an option not among opts or one without its value, -1 after "usage: PROG USAGE". */
int fid_options(int argc, char **argv, const std::vector<fid_option> &opts, const char *prog,
                const char *usage);
/* Makes the directory dir and those it lies in. Returns 0, or -1 after "PROG: cannot make
   DIR". */
int fid_make_dir(const std::string &dir, const char *prog);

#endif
