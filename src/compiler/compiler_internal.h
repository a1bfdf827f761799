/*
 * Kvorane - inside the score compiler: the scanner's state (its input stack
 * and block capture, ls) and the compiler's (clock, blocks, groups, marks,
 * per-track settings, cs), and the operations the grammar's actions call.
 */
#ifndef KVOR_COMPILER_INTERNAL_H
#define KVOR_COMPILER_INTERNAL_H

#include <string>
#include <unordered_map>
#include <vector>

#include "base/base.h"
#include "compiler/compiler.h"

/* ---- Scanner and input stack (scanner.cpp) ----------------------- */

/* Where a character or token stands: a byte of one of the script texts
   kept for the compilation (their line and column are worked out when a
   message needs them). */
struct src_pos {
    int src;    /* the script text; -1 when not known */
    int offset; /* bytes from the start of that text */
};

/* One piece of script text on the input stack. */
struct code_stack_entry {
    char *code;    /* NUL-terminated text, owned, freed when used up */
    int offset;    /* index of the next character to read */
    int depth;     /* insertions between the main script (0) and this piece */
    int line;      /* line of the main script where its chain of insertions began */
    int src;       /* the script text this piece is, or -1 for a block's text */
    int src_moves; /* 1 when the piece is a script text, whose offsets are places */
    src_pos site;  /* for a block's text: the token that inserted it */
};

/* The text of a parenthesised block while it is being captured. */
struct ds {
    char *d; /* the text */
    int p;   /* characters used */
    int s;   /* bytes allocated */
};

extern const char ascii_notes[]; /* "ccddeffggaab" */

/* Limits that keep a self-inserting block or file, or a runaway
   repetition, from growing without end. */
enum {
    KV_MAX_INSERT_DEPTH = 1000,             /* nested insertions below the main script */
    KV_MAX_INSERTED_TEXT = 4 * 1024 * 1024, /* bytes of block and file text per compilation */
    KV_MAX_SCRIPT = 1024 * 1024 * 1024      /* bytes of one script file */
};

/* A script text read whole (the main script or an inserted file), kept to
   the end of the compilation so that a message can quote the line of any
   token, even one whose piece is used up. */
struct source {
    char *name;             /* as named on the command line or in the backquotes */
    char *text;             /* NUL-terminated */
    size_t size;            /* bytes of text: past the first NUL for a file refused for holding one */
    std::vector<int> lines; /* offsets where each line starts; built for the first message */
    bool from_file = false; /* read from a file (the script or one it inserted) */
};

/* A run of characters of one insertion depth, by the index of its first
   character. */
struct depth_run {
    long long start; /* index of the run's first character */
    int depth;
    int root_line; /* line of the main script where its insertions began */
};

/* A run of the scanner's buffer whose characters stand one after another
   in a script text, or all at one block's insertion. */
struct place_run {
    size_t start; /* index in the buffer of the run's first character */
    src_pos at;   /* where it stands */
    int moves;    /* whether each next character stands one byte further */
};

/* What the scanner is reading: score text, a directive in braces, a
   comment in either of them, or a block's text being captured. */
enum lex_mode { M_SCORE,
                M_DIRECTIVE,
                M_COMMENT,
                M_DCOMMENT,
                M_BLOCK };

inline constexpr src_pos NO_POS = {-1, 0};

/* The scanner's state: the input stack, the texts read, the characters
   read ahead of the grammar and the mode it scans in. The defaults are
   its state before the first call; lexer_reset frees what it owns and
   assigns a fresh record. */
struct lexer_state {
    code_stack_entry *code_stack = nullptr;
    int code_stack_i = -1;   /* index of the top piece; -1 when empty */
    int code_stack_size = 0; /* entries allocated */
    ds ds_blk = {nullptr, 0, 0};
    int ds_blk_i = 0; /* open parentheses while capturing */
    int yyline = 1;   /* the line counted for messages */

    int insert_depth_base = -1;  /* depth of the piece holding the last token's start */
    int insert_root_line = 0;    /* that piece's line of origin in the main script */
    long long inserted_text = 0; /* bytes pushed by insertions in this compilation */
    int insert_stopped = 0;      /* 1 once an insertion limit ended the compilation */

    std::vector<source> sources;

    /* where the characters came from: only the recent runs are kept; a
       token and what was read past it never reach further */
    std::vector<depth_run> depth_runs;
    long long chars_read = 0;    /* characters code_getchar has returned */
    src_pos getchar_at = NO_POS; /* where the last character code_getchar gave stands */
    int getchar_moves = 0;       /* whether the characters after it stand one further */

    std::string buf;      /* characters read and not yet behind a finished token */
    size_t tok_start = 0; /* the current token in buf */
    size_t cur = 0;       /* the next character to scan in buf */
    std::vector<place_run> runs;
    std::string tok_text; /* the text yytext points to */
    /* the end of the input was met in the middle of a token: it is taken
       as the end until the next token starts, when more text may have
       been pushed */
    int end_pending = 0;

    lex_mode mode = M_SCORE;
    src_pos mode_at = NO_POS;   /* where the open comment or block began */
    src_pos brace_at = NO_POS;  /* where the directive being read opened */
    int end_reported = 0;       /* something left open at the end of the input was reported */
    src_pos string_at = NO_POS; /* a quote whose string ran to the end of the input */
    int string_open = 0;
    int token_directive = 0; /* the last token was scanned inside braces */
    src_pos tok_at = NO_POS; /* where the text being scanned starts */
    /* letters are read as drum names, from { drums } to the end of the
       track */
    int drum_names = 0;
};
extern lexer_state ls;

extern char *yytext;   /* text of the last token; null at the end */
extern src_pos yylloc; /* where the last token starts */

int yylex(void);
int push_code(char *code);
/* Pushes a script text read whole (the main script or an inserted file)
   under the given name; the text is kept for messages to the end of the
   compilation. Returns 1. */
int push_source(char *code, const char *name);
/* The name, line text, line (from 1) and column (bytes from 1) of a place;
   0 when the place is not known. */
int source_place(src_pos at, const char **name, const char **line_text, int *line, int *col);
/* The bytes of the line of a place, up to its newline or the end of the
   text (NUL bytes included, in a text refused for holding one). */
int source_line_length(src_pos at);
/* Whether the next brace of the text from a place on (the one there
   included) is a closing one. */
int source_brace_follows(src_pos at);
/* The directive words, for suggestions. */
int keyword_count(void);
const char *keyword_word(int n);
/* The characters the grammar takes as tokens of their own, each once: the
   statement letters ('z', 'o', 'v' ...) and signs ('<', '|' ...). */
std::string grammar_char_tokens(void);
/* Whether the last token was scanned inside braces. */
int lexer_token_directive(void);
/* 1 when a quoted string ran to the end of the input (2 once reported). */
int lexer_string_open(void);
void lexer_report_string(void);
/* Where the '{' opened that the last token was scanned inside; no place
   ({-1, 0}) when the token stood outside braces. */
src_pos lexer_directive_at(void);
/* 1 once a comment, block, string or directive left open at the end of
   the input was reported: a syntax error at the end follows from it. */
int lexer_end_reported(void);
int push_code_from_file(const char *file);
char *ds_load(const char *file);
int code_getchar(void);
/* Pushes a piece that the repetition or insertion `what` made, after
   checking the insertion limits: depth is the piece's depth, cost the
   bytes it adds to this compilation's inserted text. On refusal the text
   is freed, the error reported once, the rest of the input dropped, and 0
   returned; 1 when pushed. */
int push_inserted(char *code, int depth, long long cost, const char *what);
/* Whether an insertion of `cost` bytes at `depth` is allowed; reports and
   stops the compilation when not. */
int insert_allowed(int depth, long long cost, const char *what);
/* The line of the main script that an insertion made now stems from: the
   current line for a token of the main script, else the line where the
   chain of insertions that led to the token's piece began. */
int insertion_line(void);
/* Drops every piece of the input stack (the rest of the input). */
void code_stack_clear(void);
/* Puts the lexer back to its first call: score mode, nothing read ahead,
   no capture, empty input stack. */
void lexer_reset(void);

/* ---- Grammar (grammar.y) ------------------------------------------ */

int yyparse(void);
void yyerror(const char *s);

/* ---- Compiler state and operations (compiler.cpp) ----------------- */

struct block {
    char *name;
    int n_sblocks;
    char **sblocks;
};

struct group {
    double start;
    double gliss;
    double max;
    src_pos at; /* where its '<' stands */
};

struct mark {
    char *name;
    double time;
};

/* A bar line as written: its moment, its track and where it stands. */
struct bar_line {
    double time;
    int track;
    src_pos at;
};

struct arp {
    double delay;    /* whole notes after the note */
    int transpose;   /* semitones */
    sample_t volume; /* factor on the note's volume */
    int track_off;   /* added to the track number */
};

/* What a track starts with. */
inline constexpr int DEFAULT_OCTAVE = 5;
inline constexpr double DEFAULT_STACCATO = 0.8;
inline constexpr sample_t DEFAULT_VOLUME = 0.75;
/* Where the humanize stream starts from a seed: away from the other two,
   so that it does not repeat their draws. */
inline constexpr unsigned int HUMAN_SEED_OFFSET = 0x9E3779B9u;
/* A fermata holds its note or rest twice as long unless told otherwise. */
inline constexpr double DEFAULT_FERMATA = 2.0;
/* An arpeggio entry that changes nothing: no delay, transposition or
   track offset, the note's own volume. */
inline constexpr sample_t ARP_SAME_VOLUME = 1.0;

/* ---- Expression: ties, dynamics, articulations, hairpins, endings -- */

/* What a note's own marks say, gathered while the note is read and used
   up by the note: its own volume (~x), an accent, an articulation's
   sounding part, a tie to the next note of its pitch, a drum name's key. */
struct note_marks {
    double volume = -1.0; /* below 0: the track's volume */
    int accent = 0;
    double sounding = -1.0; /* below 0: the track's staccato */
    int tie = 0;
    int key = 0; /* 1: the pitch is a MIDI key (a drum name) */
};

/* A note whose tie waits for the next note of its pitch, at its end. */
struct tie_wait {
    int pitch;
    double end; /* whole notes: where the next note must start */
    int ev;     /* the note's event in the song list */
    src_pos at; /* where the note stands */
};

/* The velocities of the dynamics ppp pp p mp mf f ff fff. */
inline constexpr int DYNAMIC_VELOCITY[8] = {16, 33, 49, 64, 80, 96, 112, 127};
/* How much an accent raises a note, in MIDI velocity. */
inline constexpr int ACCENT_STEP = 16;
/* The sounding part of a note under an articulation. */
inline constexpr double STACCATO_PART = 0.5;
inline constexpr double STACCATISSIMO_PART = 0.25;
inline constexpr double TENUTO_PART = 1.0;
inline constexpr double LEGATO_PART = 1.125;
/* The expression ramp of a hairpin on wav and pat voices, whose level is
   linear in the velocity, is drawn in this many straight pieces. */
inline constexpr int HAIRPIN_PIECES = 16;

/* The compiler's state: the clock, the tables of blocks, groups, marks and
   arpeggio entries, and the settings of the current track that the
   statements change. The defaults are its state at the start of the
   program; compiler_reset frees what it owns and assigns a fresh record,
   while init_track, the start of a track, sets only the track's part. */
struct compiler_state {
    int compiler_error = 0; /* errors reported in this compilation */
    double cur_time = 0.0;  /* the clock of the current track, whole notes */
    /* The one random generator of the score, kv_rnd, in three streams
       that { seed N } starts together: the alternatives of blocks, the
       volumes of `v x,y`, the humanize jitter. Kept apart, a score's
       blocks pick the same alternatives whether or not its volumes or
       timing draw too; without a seed the first two start as they
       always did. */
    unsigned int block_seed = 0;
    unsigned int volume_seed = 0;
    unsigned int human_seed = HUMAN_SEED_OFFSET;
    double tempo = KVOR_START_TEMPO; /* the last T statement read, for humanize */
    src_pos at = {-1, 0};            /* the statement being acted on, set by the grammar */
    bool one_line_messages = false;  /* --check: "FILE:LINE:COLUMN: KIND: TEXT" each */
    std::string last_message_place;  /* the place of the last such message, for its hints */

    block *blocks = nullptr;
    int n_blocks = 0;
    int blocks_size = 0; /* entries allocated */
    group *groups = nullptr;
    int n_groups = 0;
    int groups_size = 0;
    mark *marks = nullptr;
    int n_marks = 0;
    int marks_size = 0; /* entries allocated */
    /* where each name stands in the block and mark tables (names are
       unique there), so that a score of many thousands of names does not
       search the table for every one */
    std::unordered_map<std::string, int> block_index;
    std::unordered_map<std::string, int> mark_index;

    arp *arps = nullptr;
    int n_arps = 0;
    int arps_size = 0;
    /* the arpeggio entry being read */
    double arp_delay = 0.0;
    int arp_transpose = 0;
    sample_t arp_volume = ARP_SAME_VOLUME;
    int arp_track_off = 0;

    int track = 0;
    double end_time = 0.0; /* the end of the longest finished track */
    /* where each track's first note stands, for the warning about a track
       without an instrument */
    std::vector<src_pos> first_note;
    /* the places of directives kept for the render's messages
       (c_keep_place) */
    std::vector<src_pos> kept_places;
    /* the bar lines written and where each track's first bar began, for
       the bar checks at the end (check_bars) */
    std::vector<bar_line> bars;
    std::vector<double> track_start;

    double length = 0.0; /* whole notes */
    /* a length was set in this track; a note before it is warned about once */
    int length_given = 0;
    int length_warned = 0;
    int octave = DEFAULT_OCTAVE;
    int transpose = 0; /* semitones */
    double staccato = DEFAULT_STACCATO;
    sample_t volume_from = DEFAULT_VOLUME;
    sample_t volume_to = DEFAULT_VOLUME;
    double gliss = 0.0; /* whole notes */
    int alterations[12] = {0};

    /* expression (the track's part is set anew by init_track) */
    note_marks marks_of_note;         /* the marks of the note being read */
    std::vector<tie_wait> ties;       /* ties waiting for their next note */
    double hairpin_ratio = 1.0;       /* the level in force over the notes' velocity */
    double expression_set = 127.0;    /* the expression the hairpins last set */
    int hairpin_moved = 0;            /* a hairpin moved the expression */
    int linear_notes = 0;             /* the track's voices are linear in velocity (wav, pat) */
    std::vector<std::string> endings; /* the endings of a repeat being read */
    /* the timing of the track's performance (init_track clears it) */
    double fermata = 0.0;      /* the hold factor for the next note or rest; 0: none */
    double swing_grid = 0.0;   /* the swung note length, whole notes; 0: straight */
    double swing_ratio = 0.5;  /* where the off-beat falls in a pair of the grid */
    double human_time = 0.0;   /* the largest timing jitter, whole notes */
    double human_volume = 0.0; /* the largest volume jitter */
};
extern compiler_state cs;

/* Messages (messages.cpp). c_err reports at cs.at, the place of the
   statement being acted on, which the grammar sets before every action. */
void c_err(const char *e1, const char *e2, const char *e3);
void c_err_at(src_pos at, const char *e1, const char *e2, const char *e3);
/* A line of advice after an error: "kvor: TEXT". */
void c_hint(const char *text);
/* A message with a line but no place to show (a runaway insertion). */
void c_err_line(int line, const char *e1, const char *e2);
/* A warning at a place, "FILE:LINE:COLUMN: warning: TEXT" and the line;
   printed on the error stream only when verbose is above 0, and changing
   nothing else. */
void c_warn_at(src_pos at, const char *text);
/* A syntax error at the token just read (at_end: the end of the input),
   with what the grammar would have taken there ("" when it cannot say). */
void c_syntax_error(int at_end, const char *expected);
/* After "block-not-found": the defined block nearest to the name. */
void c_hint_block(const char *name);
/* The place of a directive kept for the render's messages: its number
   for song_ev.place, 0 when the place is not known. */
int c_keep_place(src_pos at);
unsigned int kv_rnd(unsigned int *seed);
void forward(double step);
int find_block(const char *name);
int set_block(const char *name, char *text);
void insert_block(const char *name);
/* `( text ) * n`: stores text as "<TMP>" and inserts it n times. */
void repeat_block(char *text, int n);
int insert_file(const char *filename);
int push_group(void);
int next_group_part(void);
int pop_group(void);
int seek_mark(const char *name);
void add_mark(const char *name);
void find_mark(const char *name, int set);

/* Sets the current length (z, or a length after a note, rest or step). */
void set_length(double len);
/* The warnings that need the whole song: a track of notes and no
   instrument. */
void warn_song(void);
void init_track(void);
void new_track(void);
sample_t volume(void);
void set_alteration(const char *altstr);
void arp_default(void);
void add_arp(void);
song_ev *add_song_ev(song_ev_type type);
void add_note_event(int note);

void add_back_event(void);
void add_tempo_event(int trk_id, double tempo);
/* The T statement: a tempo of 0 (or beyond the range of doubles) would
   make the song endless; it is reported and no event is made. */
void set_script_tempo(double tempo);
void add_meter_event(int trk_id, int num, int den);
/* `M num/den`: a meter event, or an error for a meter without bars. */
void set_script_meter(int num, int den);
/* Reports the innermost group still open, where its '<' stands: at the
   start of a track and at the end of the score. */
void check_groups_closed(void);
void add_measure_event(void);
/* Checks every bar of every track against the meter in force, once the
   whole score is read: each bar line must close a whole number of
   measures since the track's previous one (or its start, or a meter
   change), exact to the clock's error. A wrong bar is warned about at its
   bar line, numbered by the bars counted from the bar lines written. */
void check_bars(void);
/* `{ rit T L }`, `{ accel T L }`: the tempo moves from the one in force to
   T over the length L. */
void add_tempo_ramp_event(double tempo, double len);
/* `{ fermata F }`: the next note or rest of the track lasts F times as
   long, and the whole song holds with it. */
void set_fermata(double factor);
/* `{ swing N R }`: of each pair of N-th notes, the second starts R of the
   pair's length in (0.5 straight, 2/3 a triplet swing). */
void set_swing(int grid, double ratio);
/* `{ humanize T V }`: each note starts up to T milliseconds (counted at
   the tempo of the last T statement) before or after its place, its
   volume up to V lower or higher. */
void set_humanize(double timing_ms, double volume);
/* `{ seed N }`: the random draws from here on are the sequences of N. */
void set_seed(int seed);
/* Where a note event of the track is played: its start and end moved by
   the swing in force, then its start and volume by the humanize jitter. */
void perform_note(song_ev *e);
void add_ss_sustain_event(double sustain);
void add_ss_attack_event(double attack);
void add_ss_vibrato_event(double depth, double freq);
void add_ss_portamento_event(double portamento);
/* A controller of the track (song_control) to value in the score's units
   (volume, expression, modulation 0 to 1; pan -1 left to 1 right; the
   pedal 1 down, 0 up; the bend -1 to 1 of its range; the range in
   semitones), over len whole notes (0: at once). */
void add_ss_control_event(int control, double value, double len);
/* { control N VALUE }: MIDI controller N (0 to 127) to VALUE (0 to 127): the
   controller or action it names, or, for a number the synthesizer does
   not play, a controller that goes to MIDI files alone (with a warning). */
void add_ss_cc_event(int cc, int value);
void add_ss_channel_event(int channel, sample_t vol);
void add_ss_wav_event(const char *wav_file, int base, int min, int max, double loop_start,
                      double loop_end, int first_channel, int skip_channels);
/* `{ wav "file" note }`: the wave at its own note and for that note
   alone, which a warning points out. */
void add_ss_wav_note_event(const char *wav_file, int note);
void add_ss_pat_event(const char *pat_file);
void add_ss_sf2_event(const char *sf2_file, const char *insname);
void add_ss_sf2_preset_event(const char *sf2_file, int bank, int program);
void add_ss_eff_event(int type, int channel, double size, sample_t gain, double depth,
                      double freq, double phase, sample_t initial, sample_t final);
void add_ss_pitch_stretch(int note, double len, sample_t vol);
void add_ss_print_wave_tempo(int note, double len);
void add_ss_master_volume(sample_t vol);
void add_midi_channel_event(int channel);
void add_midi_program_event(int program);
void add_song_info_event(const char *author, const char *name);

/* Expression (compiler.cpp, its own section). */
/* A dynamic: the velocity of the following notes (and the expression back
   at its full value after a hairpin). */
void set_dynamic(int velocity);
/* A hairpin from the level in force to the dynamic of target velocity over
   len whole notes; crescendo says which way the musician meant it. */
void add_hairpin(int crescendo, int velocity, double len);
/* `~x` after a note: the note's own volume (below 0 refused). */
void set_note_volume(double v);
/* The ties of the track left without their next note are warned about. */
void check_ties_closed(void);
/* The endings of a repeat: the first one starts the list. */
void add_ending(int first, char *text);
/* ( body ) * passes [ ( ending ) ... ]: the body and an ending per pass;
   passes below 0 for one pass per ending. */
void repeat_with_endings(char *body, int passes);
/* The MIDI key of a drum name, or -1. */
int drum_key(const char *name, size_t n);
/* The drum names: the name, its key. */
int drum_name_count(void);
const char *drum_name(int n, int *key);

/* A length of 0 is reported and taken as 0 (instead of an endless note). */
double length_of(int n);
/* A length that grew beyond the range of doubles is reported and the
   previous one kept. */
double checked_length(double v, double previous);
/* Heap copy of a text the events keep; kept reachable for the whole run. */
char *keep_text(const char *s, int n);

void compile_startup(void);
int do_parse(void);

#endif
