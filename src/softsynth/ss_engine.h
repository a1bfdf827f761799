/*
 * Kvorane - the synthesis engine's own declarations: the voice lists,
 * the pieces effects are built from, and the per-module resets.
 */
#ifndef SS_ENGINE_H
#define SS_ENGINE_H

#include "kvor.h"

/* Channels of the output frame and of every working frame of the engine. */
enum { SS_MAX_CHANNELS = 16 };

/* Frames the page starts before the frame whose read missed it. */
enum { SS_PAGE_LEAD = 441 };

/* Page loads with one page size before the page doubles. */
enum { SS_PAGE_LOADS_BEFORE_DOUBLING = 8 };

/* Milliseconds of release a generator gets when it starts. */
#define SS_GEN_DEFAULT_SUSTAIN 50.0

/* Milliseconds to a frame count, truncated toward zero and clamped to
   what an int holds (NaN gives 0). */
int ss_ms_to_frames(double ms);

/* Voice lists: insert at the head, unlink a member, unlink the head. */
void ss_gen_enqueue(ss_gen **q, ss_gen *g);
void ss_gen_dequeue(ss_gen **q, ss_gen *g);
ss_gen *ss_gen_pop(ss_gen **q);

/* Appends an effect of size ms with the given gain and per-sample
   function to the chain; returns it, or null when it cannot be made. */
ss_eff *ss_eff_add(ss_eff **ec, double size, sample_t gain, ss_eff_func func);
void ss_eff_set_lfo(ss_eff *e, double freq, double phase, double depth);
double ss_eff_lfo(ss_eff *e);
sample_t *eff_cursor_ptr(ss_eff *e);

/* Start-of-program state of the voice pool and of the note table. */
void ss_gen_reset(void);
void ss_core_reset(void);

#endif /* SS_ENGINE_H */
