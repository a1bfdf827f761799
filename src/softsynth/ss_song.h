/*
 * Kvorane - the song renderer's own limits, shared with its tests.
 */
#ifndef SS_SONG_H
#define SS_SONG_H

/* Tracks the renderer gives an instrument each; a song with a track number
   at or above it is refused before anything is allocated for it. */
enum { SS_MAX_TRACKS = KVOR_MAX_TRACKS };

#endif /* SS_SONG_H */
