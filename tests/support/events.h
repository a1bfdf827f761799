/*
 * Test support: song events appended the way the compiler appends them,
 * and every subsystem put back to its start-of-program state.
 */
#ifndef KVOR_TEST_EVENTS_H
#define KVOR_TEST_EVENTS_H

#include "base/base.h"
#include "compiler/compiler.h"
#include "loaders/loaders.h"
#include "lookup/lookup.h"
#include "midi/midi.h"
#include "output/output.h"
#include "render/render.h"
#include "engine/engine.h"
#include "song/song.h"
#include "tools/tools.h"

/* Appends one generic event: its index in the list is its identifier. */
inline song_ev *ev(song_ev_type type, double time, int trk)
{
    song_ev *e = add_event(&song, &n_song_ev);
    e->type = type;
    e->time = time;
    e->trk_id = trk;
    e->event_id = n_song_ev - 1;
    return e;
}

/* The start-up tempo (120) and meter (4/4) of every compiled song. */
inline void startup(void)
{
    ev(SONG_EV_TEMPO, 0.0, -2)->amount = 120.0;
    song_ev *m = ev(SONG_EV_METER, 0.0, -2);
    m->min = 4;
    m->max = 4;
}

/* Every subsystem back to the state of a fresh program. */
inline void reset_all(void)
{
    compiler_reset();
    song_reset();
    ss_song_reset();
    ss_output_reset();
    ss_engine_reset();
    ss_input_reset();
    libpath_reset();
    transconv_reset();
    midi_reset();
    watch_reset();
    kvor_mem_reset();
    guard_reset();
    settings_reset();
}

#endif
