/*
 * Score compiler, private declarations: the lexer's input stack and block
 * capture, the compiler clock, blocks, groups, marks, the per-track state
 * and the event operations that the grammar's actions call.
 */
#ifndef KVOR_COMPILER_H
#define KVOR_COMPILER_H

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

extern code_stack_entry *code_stack;
extern int code_stack_i; /* index of the top piece; -1 when empty */
extern ds ds_blk;
extern int ds_blk_i; /* open parentheses while capturing */
extern int yyline;
extern const char ascii_notes[]; /* "ccddeffggaab" */

/* Limits that keep a self-inserting block or file, or a runaway
   repetition, from growing without end. */
enum {
    KV_MAX_INSERT_DEPTH = 1000,             /* nested insertions below the main script */
    KV_MAX_INSERTED_TEXT = 4 * 1024 * 1024, /* bytes of block and file text per compilation */
    KV_MAX_SCRIPT = 1024 * 1024 * 1024      /* bytes of one script file */
};
extern int insert_depth_base;   /* depth of the piece holding the last token's start */
extern int insert_root_line;    /* that piece's line of origin in the main script */
extern long long inserted_text; /* bytes pushed by insertions in this compilation */
extern int insert_stopped;      /* 1 once an insertion limit ended the compilation */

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

extern int compiler_error;
extern double cur_time;
extern unsigned int block_seed;
extern unsigned int volume_seed;

struct block {
    char *name;
    int n_sblocks;
    char **sblocks;
};
extern block *blocks;
extern int n_blocks;

struct group {
    double start;
    double gliss;
    double max;
    src_pos at; /* where its '<' stands */
};
extern group *groups;
extern int n_groups;
extern int groups_size;

struct mark {
    char *name;
    double time;
};
extern mark *marks;
extern int n_marks;

struct arp {
    double delay;    /* whole notes after the note */
    int transpose;   /* semitones */
    sample_t volume; /* factor on the note's volume */
    int track_off;   /* added to the track number */
};
extern arp *arps;
extern int n_arps;
extern int arps_size;
extern double arp_delay;
extern int arp_transpose;
extern sample_t arp_volume;
extern int arp_track_off;

extern int track;
extern double end_time;
extern double length;
extern int octave;
extern int transpose;
extern double staccato;
extern sample_t volume_from;
extern sample_t volume_to;
extern double gliss;
extern int alterations[12];

/* Messages (messages.cpp). c_at is the place of the statement being acted
   on, which the grammar sets before every action; c_err reports there. */
extern src_pos c_at;
void c_err(const char *e1, const char *e2, const char *e3);
void c_err_at(src_pos at, const char *e1, const char *e2, const char *e3);
/* The same on the stream given, and a line of advice after it. */
void c_err_to(FILE *to, src_pos at, const char *e1, const char *e2, const char *e3);
void c_hint_to(FILE *to, const char *text);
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
void c_places_reset(void);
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
void add_ss_sustain_event(double sustain);
void add_ss_attack_event(double attack);
void add_ss_vibrato_event(double depth, double freq);
void add_ss_portamento_event(double portamento);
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
