/*
 * Kvorane - tools for working on a piece: the piano roll of the compiled
 * events (SVG or PNG) and the watch of the files a song was made from.
 */
#ifndef KVOR_TOOLS_H
#define KVOR_TOOLS_H

#include <string>
#include <vector>

#include "base/base.h"

/* ---- The piano roll --------------------------------------------------- */

/* The picture's scale: time runs left to right at px_per_whole pixels a
   whole note (ROLL_PX_PER_WHOLE, less for a song too long for
   ROLL_MAX_WIDTH), pitch bottom to top at ROLL_ROW_PX pixels a semitone. */
constexpr double ROLL_PX_PER_WHOLE = 160.0;
constexpr double ROLL_ROW_PX = 8.0;
constexpr double ROLL_MAX_WIDTH = 16000.0;
constexpr int ROLL_TRACK_COLOURS = 12;

/* One thing drawn: a filled rectangle, a line or a text. Colours are
   0xRRGGBB, opacity 0 to 1. */
enum roll_shape_kind { ROLL_RECT,
                       ROLL_LINE,
                       ROLL_TEXT };

struct roll_shape {
    roll_shape_kind kind;
    double x, y, w, h; /* a rectangle; a line from (x, y) to (x + w, y + h); a text's baseline start */
    unsigned rgb;
    double opacity;
    double size;      /* a text's size or a line's width, pixels */
    std::string text; /* a text's letters (ASCII) */
    int track;        /* a note's track, -1 for anything else */
};

/* The picture of a song: its size, where its axes stand and its shapes
   in the order they are drawn. */
struct roll_picture {
    double width = 0, height = 0;
    double left = 0;         /* x of the song's start */
    double px_per_whole = 0; /* pixels a whole note */
    double notes_top = 0;    /* y of the top of the highest row */
    int top_pitch = 0;       /* the pitch of that row */
    int low_pitch = 0;       /* the pitch of the lowest row */
    std::vector<roll_shape> shapes;
};

/* The colour of a track's notes (0xRRGGBB). */
unsigned roll_track_colour(int track);
/* The picture of the compiled song (the generic list of song/song.h, in
   whole notes, as the compiler left it): notes as rectangles per track,
   bar lines and beats from the meter, note names at the rows, tempo and
   every controller used in lanes beneath. */
void roll_layout(roll_picture *pic);
/* Writes the picture of the compiled song to FILE: SVG, or PNG for a
   name ending in .png. Returns 0, or KVOR_EXIT_WRITE after a message. */
int roll_write(const char *file);
/* The SVG text of a picture. */
std::string roll_svg(const roll_picture &pic);

/* ---- The watch ------------------------------------------------------- */

/* Set by the watch's own handler of Ctrl-C (SIGINT, SIGTERM, SIGHUP) while
   it waits: the watch ends. */
extern volatile sig_atomic_t watch_stopped;
/* Set when a file was saved during a render (watch_beside_start): the
   render was ended as an interrupted one and is to be made again. */
extern volatile sig_atomic_t watch_restart;
/* The signal by which the wait beside a render tells the main thread of
   a save. */
constexpr int WATCH_SIGNAL = SIGUSR1;

/* The files to watch from now on: the list is replaced. Each name is a
   path to a file; the directory that holds it is watched, so a file saved
   by renaming a new one into its place, or one not there yet, is seen.
   Returns 0, or -1 after a message when nothing can be watched. */
int watch_files(const std::vector<std::string> &paths);
/* Waits for a save of one of the files, then for the writer to finish:
   the file closed by its writer, or no change to any of them for a
   moment. Returns 1 after such a save, 0 when stopped (Ctrl-C), -1 on an
   error after a message. */
int watch_wait(void);
/* Catches Ctrl-C for the wait (the output stage catches it itself while
   it writes) and WATCH_SIGNAL. */
void watch_catch_signals(void);
/* A wait for a save of the files beside the render, on a thread of its
   own: a save ends the render as an interrupt does (the output closed
   complete and valid) and sets watch_restart. watch_beside_stop ends
   the wait and its thread. Returns 0, or -1 when it cannot start (the
   render then goes on unwatched). */
int watch_beside_start(void);
void watch_beside_stop(void);
void watch_reset(void);

#endif /* KVOR_TOOLS_H */
