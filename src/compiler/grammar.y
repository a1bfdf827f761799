%{
/*
 * Kvorane - the score grammar: the statements of a score script and the
 * directives in braces. Each action is one call into the compiler
 * (compiler.cpp) or one change of the current length, octave, volume.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compiler/compiler_internal.h"
#include "lookup/lookup.h"

/* Every reduction takes the place of its first token, and the messages of
   its action point there: the statement at fault, not the token read
   after it. */
#define YYLLOC_DEFAULT(Current, Rhs, N)             \
    do {                                            \
        if (N) {                                    \
            (Current) = YYRHSLOC(Rhs, 1);           \
            cs.at = (Current);                      \
        }                                           \
        else                                        \
            (Current) = YYRHSLOC(Rhs, 0);           \
    } while (0)
%}

%code requires {
#include "compiler/compiler_internal.h"
}

%define api.location.type {src_pos}
%locations
%define parse.error custom

%union {
    int i;
    double d;
    char *p;
}

%token <i> P_INTEGER 258
%token <i> S_INTEGER 259
%token <d> P_REAL 260
%token <d> S_REAL 261
%token <i> NOTE_P 262
%token NOTE_T3 263
%token NOTE_T5 264
%token <p> NEW_MARK 265
%token <p> GOTO_MARK 266
%token <p> ASSERT_MARK 267
%token <p> BLOCK 268
%token <p> BLK_ASSIGN 269
%token <p> BLK_INSERT 270
%token <p> FILE_INSERT 271
%token <p> ALTSTR 272
%token <p> LIBPATH_ADD 273
%token <p> XC_STR 274
%token <i> XC_ABSNOTE 275
%token <d> XC_MSECS 276
%token SS_SEP 277
%token SS_WAV 278
%token SS_LOOP_WAV 279
%token SS_PAT 280
%token SS_SF2 281
%token SS_SUSTAIN 282
%token SS_ATTACK 283
%token SS_VIBRATO 284
%token SS_PORTAMENTO 285
%token SS_CHANNEL 286
%token SS_VOL 287
%token SS_MASTER_VOL 288
%token SS_EFF_DELAY 289
%token SS_EFF_ECHO 290
%token SS_EFF_COMB 291
%token SS_EFF_ALLPASS 292
%token SS_EFF_FLANGER 293
%token SS_EFF_WOBBLE 294
%token SS_EFF_SQWOBBLE 295
%token SS_EFF_HFWOBBLE 296
%token SS_EFF_FADER 297
%token SS_EFF_REVERB 298
%token SS_EFF_FOLDBACK 299
%token SS_EFF_ATAN 300
%token SS_EFF_DISTORT 301
%token SS_EFF_OVERDRIVE 302
%token SS_EFF_OFF 303
%token SS_PITCH_STRETCH 304
%token SS_TIME_STRETCH 305
%token SS_PRINT_WAVE_TEMPO 306
%token SONG_INFO 307
%token MIDI_CHANNEL 308
%token MIDI_PROGRAM 309
%token MIDI_GENERIC 310
%token SS_SF2_PRESET 311
%token SS_CTL_VOLUME 312
%token SS_CTL_EXPRESSION 313
%token SS_CTL_PAN 314
%token SS_CTL_PEDAL 315
%token SS_CTL_BEND 316
%token SS_CTL_BEND_RANGE 317
%token SS_CTL_MODULATION 318
%token SS_CTL_DOWN 319
%token SS_CTL_UP 320
/* the timing of a performance: tempo ramps, fermatas, swing, humanize and
   the seed of their random draws */
%token XP_RIT 420
%token XP_ACCEL 421
%token XP_FERMATA 422
%token XP_SWING 423
%token XP_HUMANIZE 424
%token XP_SEED 425
%token SS_CTL_REVERB_SEND 340
%token SS_CTL_CHORUS_SEND 341
%token SS_CTL_PRESSURE 321
%token SS_CTL_FINE_TUNE 322
%token SS_CTL_COARSE_TUNE 323
%token SS_CTL_SOUND_OFF 324
%token SS_CTL_NOTES_OFF 325
%token SS_CTL_RESET 326
%token SS_CTL_CC 327

/* Expression: drum names, dynamics, hairpins, the drum names' switch. */
%token <i> DRUM_NOTE 400
%token DYN_PPP 401
%token DYN_PP 402
%token DYN_P 403
%token DYN_MP 404
%token DYN_MF 405
%token DYN_F 406
%token DYN_FF 407
%token DYN_FFF 408
%token SS_CRESC 409
%token SS_DIM 410
%token SS_DRUMS 411

/* A '~' after a note followed by a number is the note's volume, as it
   always was; without one it is a tie. The number is the longer reading:
   "c2~ 4" is a volume of 4, not a tie and a length. */
%precedence TIE
%precedence P_INTEGER

%type <i> integer note note_pitch abs_note dynamic note_marked
%type <d> real p_number number note_length

/* A block's text that never reached its statement is given back. The
   quoted strings are kept by the compiler for the events. */
%destructor { free($$); } BLOCK

/* Directly after an arpeggio entry's length, "/3" and "/5" lengthen it
   (triplet, quintuplet) instead of naming a track offset. */
%expect 2

%%

script:
      /* empty */
    | script statement
    ;

statement:
      note                          { add_note_event($1); forward(cs.length); }
    | rest                          { forward(cs.length); }
    | back_step                     { add_back_event(); }
    | 'z' note_length               { set_length($2); }
    | 'o' P_INTEGER                 { cs.octave = $2; }
    | 'o' S_INTEGER                 { cs.octave = sat_add(cs.octave, $2); }
    | 'v' P_INTEGER                 { cs.volume_from = cs.volume_to = (double) $2; }
    | 'v' P_REAL                    { cs.volume_from = cs.volume_to = $2; }
    | 'v' S_REAL                    { cs.volume_from += $2; cs.volume_to += $2; }
    | 'v' P_REAL ',' P_REAL         { cs.volume_from = $2; cs.volume_to = $4; }
    | 't' integer                   { cs.transpose = $2; }
    | 's' p_number                  { cs.staccato = $2; }
    | '<'                           { push_group(); }
    | ';'                           { next_group_part(); }
    | '>'                           { pop_group(); }
    | 'l' note_length               { cs.gliss = $2; }
    | '|'                           { add_measure_event(); }
    | NEW_MARK                      { add_mark($1); }
    | GOTO_MARK                     { find_mark($1, 1); }
    | ASSERT_MARK                   { find_mark($1, 0); }
    | '\\'                          { new_track(); }
    | 'T' p_number                  { set_script_tempo($2); }
    | 'M' P_INTEGER '/' P_INTEGER   { set_script_meter($2, $4); }
    | ALTSTR                        { set_alteration($1); }
    | BLOCK '*' P_INTEGER           { repeat_block($1, $3); }
    | BLOCK BLK_ASSIGN              { set_block($2, $1); }
    | BLOCK '[' endings ']'         { repeat_with_endings($1, -1); }
    | BLOCK '[' P_INTEGER endings ']'
                                    { repeat_with_endings($1, $3); }
    | BLK_INSERT                    { insert_block($1); }
    | FILE_INSERT                   { insert_file($1); }
    | LIBPATH_ADD                   { libpath_add($1, 0); }
    | arpeggio
    | directive
    ;

integer:
      P_INTEGER                     { $$ = $1; }
    | S_INTEGER                     { $$ = $1; }
    ;

real:
      P_REAL                        { $$ = $1; }
    | S_REAL                        { $$ = $1; }
    ;

p_number:
      P_INTEGER                     { $$ = (double) $1; }
    | P_REAL                        { $$ = $1; }
    ;

number:
      integer                       { $$ = (double) $1; }
    | real                          { $$ = $1; }
    ;

note:
      note_pitch                    { $$ = $1; }
    | note note_length              { $$ = $1; set_length($2); }
    | note '~' number               {
                                        $$ = $1;
                                        set_note_volume($3);
                                        if (settings.verbose > 1)
                                            fprintf(stderr, "imm volume: %lf\n", $3);
                                    }
    | note_marked
    ;

/* A note's own marks: a tie, an accent, an articulation; a drum name. */
note_marked:
      DRUM_NOTE                     { $$ = $1; cs.marks_of_note.key = 1; }
    | note '~' %prec TIE            { $$ = $1; cs.marks_of_note.tie = 1; }
    | note '-' '>'                  { $$ = $1; cs.marks_of_note.accent = 1; }
    | note '-' '.'                  { $$ = $1; cs.marks_of_note.sounding = STACCATO_PART; }
    | note '-' '!'                  { $$ = $1; cs.marks_of_note.sounding = STACCATISSIMO_PART; }
    | note '-' '-'                  { $$ = $1; cs.marks_of_note.sounding = TENUTO_PART; }
    | note '-' '~'                  { $$ = $1; cs.marks_of_note.sounding = LEGATO_PART; }
    ;

/* The endings of a repeat, each a block. The repeat is decided at its
   '[': after "( text ) * n" nothing more is read before the copies are
   inserted, so the token after it is read from them. */
endings:
      BLOCK                         { add_ending(1, $1); }
    | endings BLOCK                 { add_ending(0, $2); }
    ;

dynamic:
      DYN_PPP                       { $$ = DYNAMIC_VELOCITY[0]; }
    | DYN_PP                        { $$ = DYNAMIC_VELOCITY[1]; }
    | DYN_P                         { $$ = DYNAMIC_VELOCITY[2]; }
    | DYN_MP                        { $$ = DYNAMIC_VELOCITY[3]; }
    | DYN_MF                        { $$ = DYNAMIC_VELOCITY[4]; }
    | DYN_F                         { $$ = DYNAMIC_VELOCITY[5]; }
    | DYN_FF                        { $$ = DYNAMIC_VELOCITY[6]; }
    | DYN_FFF                       { $$ = DYNAMIC_VELOCITY[7]; }
    ;

note_pitch:
      NOTE_P                        { $$ = $1; }
    | note_pitch '&'                { $$ = sat_add($1, -1); }
    | note_pitch '#'                { $$ = sat_add($1, 1); }
    | note_pitch '\''               { $$ = sat_add($1, 12); }
    | note_pitch ','                { $$ = sat_add($1, -12); }
    ;

note_length:
      P_INTEGER                     { $$ = length_of($1); }
    | note_length NOTE_T3           { $$ = $1 * 2 / 3; }
    | note_length NOTE_T5           { $$ = $1 * 4 / 5; }
    | note_length '*' p_number      { $$ = checked_length($1 * $3, $1); }
    | note_length '.'               { $$ = checked_length($1 * 1.5, $1); }
    ;

rest:
      'r'
    | rest note_length              { set_length($2); }
    ;

back_step:
      'k'
    | back_step note_length         { set_length($2); }
    ;

/* x alone clears the arpeggio; x with entries replaces it. */
arpeggio:
      'x'                           { cs.n_arps = 0; arp_default(); }
    | 'x' arp_list
    ;

arp_list:
      arp_note                      { cs.n_arps = 0; add_arp(); }
    | arp_list ',' arp_note         { add_arp(); }
    ;

arp_note:
      note_length                   { cs.arp_delay = $1; }
    | arp_note '~' number           { cs.arp_volume = $3; }
    | arp_note S_INTEGER            { cs.arp_transpose = $2; }
    | arp_note '/' P_INTEGER        { cs.arp_track_off = $3; }
    | arp_note NOTE_T3              { cs.arp_track_off = 3; }
    | arp_note NOTE_T5              { cs.arp_track_off = 5; }
    ;

abs_note:
      P_INTEGER                     { $$ = $1; }
    | XC_ABSNOTE                    { $$ = $1; }
    ;

directive:
      SS_WAV XC_STR abs_note
            { add_ss_wav_note_event($2, $3); }
    | SS_WAV XC_STR abs_note abs_note abs_note
            { add_ss_wav_event($2, $3, $4, $5, -1.0, -1.0, 0, 0); }
    | SS_WAV XC_STR abs_note abs_note abs_note number number
            { add_ss_wav_event($2, $3, $4, $5, $6, $7, 0, 0); }
    | SS_WAV XC_STR abs_note abs_note abs_note number number number number
            { add_ss_wav_event($2, $3, $4, $5, $6, $7, clamp_to_int($8), clamp_to_int($9)); }
    | SS_PAT XC_STR                 { add_ss_pat_event($2); }
    | SS_SF2 XC_STR                 { add_ss_sf2_event($2, nullptr); }
    | SS_SF2 XC_STR XC_STR          { add_ss_sf2_event($2, $3); }
    | SS_SF2_PRESET XC_STR integer integer
            { add_ss_sf2_preset_event($2, $3, $4); }
    | SS_SUSTAIN XC_MSECS           { add_ss_sustain_event($2); }
    | SS_ATTACK XC_MSECS            { add_ss_attack_event($2); }
    | SS_VIBRATO XC_MSECS number    { add_ss_vibrato_event($2, $3); }
    | SS_PORTAMENTO number          { add_ss_portamento_event($2); }
    | SS_CTL_VOLUME number          { add_ss_control_event(SONG_CTL_VOLUME, $2, 0.0); }
    | SS_CTL_VOLUME number note_length
            { add_ss_control_event(SONG_CTL_VOLUME, $2, $3); }
    | SS_CTL_EXPRESSION number      { add_ss_control_event(SONG_CTL_EXPRESSION, $2, 0.0); }
    | SS_CTL_EXPRESSION number note_length
            { add_ss_control_event(SONG_CTL_EXPRESSION, $2, $3); }
    | SS_CTL_PAN number             { add_ss_control_event(SONG_CTL_PAN, $2, 0.0); }
    | SS_CTL_PAN number note_length { add_ss_control_event(SONG_CTL_PAN, $2, $3); }
    | SS_CTL_PEDAL SS_CTL_DOWN      { add_ss_control_event(SONG_CTL_PEDAL, 1.0, 0.0); }
    | SS_CTL_PEDAL SS_CTL_UP        { add_ss_control_event(SONG_CTL_PEDAL, 0.0, 0.0); }
    | SS_CTL_BEND number            { add_ss_control_event(SONG_CTL_BEND, $2, 0.0); }
    | SS_CTL_BEND number note_length
            { add_ss_control_event(SONG_CTL_BEND, $2, $3); }
    | SS_CTL_BEND_RANGE number      { add_ss_control_event(SONG_CTL_BEND_RANGE, $2, 0.0); }
    | SS_CTL_MODULATION number      { add_ss_control_event(SONG_CTL_MODULATION, $2, 0.0); }
    | SS_CTL_MODULATION number note_length
            { add_ss_control_event(SONG_CTL_MODULATION, $2, $3); }
    | SS_CTL_REVERB_SEND number     { add_ss_control_event(SONG_CTL_REVERB_SEND, $2, 0.0); }
    | SS_CTL_REVERB_SEND number note_length
            { add_ss_control_event(SONG_CTL_REVERB_SEND, $2, $3); }
    | SS_CTL_CHORUS_SEND number     { add_ss_control_event(SONG_CTL_CHORUS_SEND, $2, 0.0); }
    | SS_CTL_CHORUS_SEND number note_length
            { add_ss_control_event(SONG_CTL_CHORUS_SEND, $2, $3); }
    | SS_CTL_PRESSURE number        { add_ss_control_event(SONG_CTL_PRESSURE, $2, 0.0); }
    | SS_CTL_PRESSURE number note_length
            { add_ss_control_event(SONG_CTL_PRESSURE, $2, $3); }
    | SS_CTL_FINE_TUNE number       { add_ss_control_event(SONG_CTL_FINE_TUNE, $2, 0.0); }
    | SS_CTL_COARSE_TUNE number     { add_ss_control_event(SONG_CTL_COARSE_TUNE, $2, 0.0); }
    | SS_CTL_SOUND_OFF              { add_ss_control_event(SONG_CTL_SOUND_OFF, 1.0, 0.0); }
    | SS_CTL_NOTES_OFF              { add_ss_control_event(SONG_CTL_NOTES_OFF, 1.0, 0.0); }
    | SS_CTL_RESET                  { add_ss_control_event(SONG_CTL_RESET, 1.0, 0.0); }
    | SS_CTL_CC integer integer     { add_ss_cc_event($2, $3); }
    | SS_CHANNEL integer number     { add_ss_channel_event($2, $3); }
    | SS_VOL number number
            {
                add_ss_channel_event(0, $2);
                add_ss_channel_event(1, $3);
            }
    | SS_VOL number number number
            {
                add_ss_channel_event(0, $2);
                add_ss_channel_event(1, $3);
                add_ss_channel_event(2, $4);
            }
    | SS_VOL number number number number
            {
                add_ss_channel_event(0, $2);
                add_ss_channel_event(1, $3);
                add_ss_channel_event(2, $4);
                add_ss_channel_event(3, $5);
            }
    | SS_VOL number number number number number number
            {
                add_ss_channel_event(0, $2);
                add_ss_channel_event(1, $3);
                add_ss_channel_event(2, $4);
                add_ss_channel_event(3, $5);
                add_ss_channel_event(4, $6);
                add_ss_channel_event(5, $7);
            }
    | SS_EFF_DELAY integer XC_MSECS
            { add_ss_eff_event(SONG_EV_SS_EFF_DELAY, $2, $3, 0, 0, 0, 0, 0, 0); }
    | SS_EFF_ECHO integer XC_MSECS number
            { add_ss_eff_event(SONG_EV_SS_EFF_ECHO, $2, $3, $4, 0, 0, 0, 0, 0); }
    | SS_EFF_COMB integer XC_MSECS number
            { add_ss_eff_event(SONG_EV_SS_EFF_COMB, $2, $3, $4, 0, 0, 0, 0, 0); }
    | SS_EFF_ALLPASS integer XC_MSECS number
            { add_ss_eff_event(SONG_EV_SS_EFF_ALLPASS, $2, $3, $4, 0, 0, 0, 0, 0); }
    | SS_EFF_FLANGER integer XC_MSECS number XC_MSECS number number
            { add_ss_eff_event(SONG_EV_SS_EFF_FLANGER, $2, $3, $4, $5, $6, $7, 0, 0); }
    | SS_EFF_WOBBLE integer number number
            { add_ss_eff_event(SONG_EV_SS_EFF_WOBBLE, $2, 0, 0.8, 0, $3, $4, 0, 0); }
    | SS_EFF_WOBBLE integer number number number
            { add_ss_eff_event(SONG_EV_SS_EFF_WOBBLE, $2, 0, $5, 0, $3, $4, 0, 0); }
    | SS_EFF_SQWOBBLE integer number number
            { add_ss_eff_event(SONG_EV_SS_EFF_SQWOBBLE, $2, 0, 0, 0, $3, $4, 0, 0); }
    | SS_EFF_HFWOBBLE integer number number
            { add_ss_eff_event(SONG_EV_SS_EFF_HFWOBBLE, $2, 0, 0, 0, $3, $4, 0, 0); }
    | SS_EFF_FADER integer XC_MSECS number number
            { add_ss_eff_event(SONG_EV_SS_EFF_FADER, $2, $3, 0, 0, 0, 0, $4, $5); }
    | SS_EFF_REVERB integer
            { add_ss_eff_event(SONG_EV_SS_EFF_REVERB, $2, 0, 0, 0, 0, 0, 0, 0); }
    | SS_EFF_FOLDBACK integer number
            { add_ss_eff_event(SONG_EV_SS_EFF_FOLDBACK, $2, 0, $3, 0, 0, 0, 0, 0); }
    | SS_EFF_ATAN integer number
            { add_ss_eff_event(SONG_EV_SS_EFF_ATAN, $2, 0, $3, 0, 0, 0, 0, 0); }
    | SS_EFF_DISTORT integer number
            { add_ss_eff_event(SONG_EV_SS_EFF_DISTORT, $2, 0, $3, 0, 0, 0, 0, 0); }
    | SS_EFF_OVERDRIVE integer number
            { add_ss_eff_event(SONG_EV_SS_EFF_OVERDRIVE, $2, 0, $3, 0, 0, 0, 0, 0); }
    | SS_EFF_OFF integer
            { add_ss_eff_event(SONG_EV_SS_EFF_OFF, $2, 0, 0, 0, 0, 0, 0, 0); }
    | SS_PITCH_STRETCH abs_note number number
            { add_ss_pitch_stretch($2, $3, $4); forward($3); }
    | SS_PRINT_WAVE_TEMPO abs_note number
            { add_ss_print_wave_tempo($2, $3); }
    | SS_MASTER_VOL number          { add_ss_master_volume($2); }
    | SONG_INFO XC_STR XC_STR       { add_song_info_event($2, $3); }
    | MIDI_CHANNEL integer          { add_midi_channel_event($2); }
    | MIDI_PROGRAM integer          { add_midi_program_event($2); }
    | expression_directive
    | timing
    ;

/* Dynamics and hairpins; "drums" switches the scanner to drum names. */
expression_directive:
      dynamic                       { set_dynamic($1); }
    | SS_CRESC dynamic note_length  { add_hairpin(1, $2, $3); }
    | SS_DIM dynamic note_length    { add_hairpin(0, $2, $3); }
    | SS_DRUMS
    ;

/* How the score is played in time: a ramp of the tempo to a target over
   a length, a fermata on the next note or rest, swing of a grid, jitter
   of time and volume, and the seed of the random draws. */
timing:
      XP_RIT number note_length     { add_tempo_ramp_event($2, $3); }
    | XP_ACCEL number note_length   { add_tempo_ramp_event($2, $3); }
    | XP_FERMATA                    { set_fermata(DEFAULT_FERMATA); }
    | XP_FERMATA number             { set_fermata($2); }
    | XP_SWING P_INTEGER number     { set_swing($2, $3); }
    | XP_SWING SS_EFF_OFF           { set_swing(0, 0.5); }
    | XP_HUMANIZE XC_MSECS number   { set_humanize($2, $3); }
    | XP_HUMANIZE SS_EFF_OFF        { set_humanize(0.0, 0.0); }
    | XP_SEED integer               { set_seed($2); }
    ;

%%

std::string grammar_char_tokens(void)
{
    std::string chars;
    for (int k = 0; k < YYNTOKENS; k++) {
        const char *name = yysymbol_name((yysymbol_kind_t)k);
        if (name[0] == '\'' && name[1] != '\0' && name[2] == '\'' && name[3] == '\0')
            chars += name[1];
        else if (strcmp(name, "'\\\\'") == 0)
            chars += '\\';
    }
    return chars;
}

void yyerror(const char *s)
{
    c_err(s, nullptr, nullptr);
}

/* What the grammar would have taken instead of the token at fault, in the
   musician's words. */
static const char *expected_name(yysymbol_kind_t k)
{
    static const struct {
        const char *symbol;
        const char *words;
    } names[] = {
        {"P_INTEGER", "a number"},
        {"S_INTEGER", "a signed number"},
        {"P_REAL", "a number"},
        {"S_REAL", "a signed number"},
        {"NOTE_P", "a note"},
        {"BLK_ASSIGN", "'=' and a block name"},
        {"XC_STR", "a quoted text"},
        {"XC_ABSNOTE", "a note such as c4"},
        {"XC_MSECS", "a time such as 250ms or 1.5s"},
        {"NOTE_T3", "'/3'"},
        {"NOTE_T5", "'/5'"},
    };
    const char *s = yysymbol_name(k);
    for (const auto &n : names)
        if (strcmp(n.symbol, s) == 0)
            return n.words;
    return s[0] == '\'' ? s : nullptr;
}

static int yyreport_syntax_error(const yypcontext_t *ctx)
{
    constexpr int MAX_LISTED = 6;
    yysymbol_kind_t kinds[MAX_LISTED];
    int n = yypcontext_expected_tokens(ctx, kinds, MAX_LISTED);
    const char *words[MAX_LISTED];
    int k = 0;
    for (int i = 0; i < n; i++) {
        const char *w = expected_name(kinds[i]);
        bool seen = w == nullptr;
        for (int j = 0; j < k && !seen; j++)
            seen = strcmp(words[j], w) == 0;
        if (!seen)
            words[k++] = w;
    }
    std::string expected;
    for (int i = 0; i < k; i++) {
        if (i > 0)
            expected += i == k - 1 ? " or " : ", ";
        expected += words[i];
    }
    c_syntax_error(yypcontext_token(ctx) == YYSYMBOL_YYEOF, expected.c_str());
    return 0;
}
