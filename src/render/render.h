/*
 * Kvorane - the song renderer: the song list converted into frame-timed
 * events and played through the instruments to the output stage.
 */
#ifndef KVOR_RENDER_H
#define KVOR_RENDER_H

#include "base/base.h"

/* Results of ss_song_render besides 0 and KVOR_EXIT_*: the user interrupted
   the render, the output has been closed complete and valid. */
constexpr int SS_RENDER_INTERRUPTED = -1;

extern song_ev *ss_song;
extern int n_ss_ev;
void ss_song_convert_events(int *n_channels);
int ss_song_render(int skip_secs, const char *driver, const char *devfile);
void ss_song_reset(void);
/* Whether text is a point that --from and --to take: seconds ("75.5",
   "75s"), minutes and seconds ("1:15.5") or a bar and beat ("17", "17:3"). */
bool ss_song_point_valid(const char *text);
/* Whether text is a list of tracks that --mute and --solo take ("0,3"). */
bool ss_song_track_list_valid(const char *text);

#endif /* KVOR_RENDER_H */
