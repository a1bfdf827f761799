/*
 * Kvorane - the piano roll: the compiled events drawn as a picture. Time
 * runs to the right in bars and beats, pitch upwards in rows named as the
 * score names its notes; each track has its colour, a note's volume is its
 * opacity, and the tempo and every controller the song uses have a lane
 * beneath. One layout of shapes is written as SVG or drawn by cairo.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <cairo.h>
#include <dlfcn.h>
#include <unistd.h>

#include "base/base.h"
#include "song/song.h"
#include "tools/tools.h"

// Colours are 0xRRGGBB and picked by roll_track_colour with the track taken modulo the length of
// the table, so tracks 0 and 12 share one.
static const unsigned track_colours[ROLL_TRACK_COLOURS] = {
    0x1f77b4,
    0xd62728,
    0x2ca02c,
    0xff7f0e,
    0x9467bd,
    0x8c564b,
    0xe377c2,
    0x17becf,
    0xbcbd22,
    0x393b79,
    0x7f7f7f,
    0x637939,
};

unsigned roll_track_colour(int track)
{
    // The remainder keeps the sign of the track in C++, so a negative one is lifted back into the
    // table: track 13 gives 1, track -1 gives -1 and then 11.
    int n = track % ROLL_TRACK_COLOURS;
    return track_colours[n < 0 ? n + ROLL_TRACK_COLOURS : n];
}

/* The picture's margins and lanes, in pixels. */
static constexpr double LEFT = 56.0;
static constexpr double RIGHT = 16.0;
// The header has to hold two rows of text above the notes: bar numbers with their baseline at y 22
// and meters at y 11.
static constexpr double HEADER = 30.0;
static constexpr double LANE = 44.0;
static constexpr double LANE_GAP = 10.0;
static constexpr double BOTTOM = 8.0;

static constexpr unsigned BACKGROUND = 0xffffff;
static constexpr unsigned SHARP_ROW = 0xf0f0f0;
static constexpr unsigned BEAT_LINE = 0xdddddd;
static constexpr unsigned BAR_LINE = 0x888888;
static constexpr unsigned LABEL = 0x333333;
static constexpr unsigned LANE_BACK = 0xf8f8f8;
static constexpr unsigned TEMPO_LINE = 0x000000;

/* The lowest and highest value each controller goes to (song_control). */
static void control_range(int c, double *lo, double *hi)
{
    *lo = 0.0;
    *hi = 127.0;
    // Controllers not listed keep the range 0 to 127 set above. A value outside its range is not
    // lost: lane::y_of draws it at the edge of the lane.
    switch (c) {
    case SONG_CTL_PAN:
        *hi = 128.0;
        break;
    case SONG_CTL_BEND:
        *lo = -1.0;
        *hi = 1.0;
        break;
    case SONG_CTL_BEND_RANGE:
        *hi = 24.0;
        break;
    case SONG_CTL_FINE_TUNE:
        *lo = -100.0;
        *hi = 100.0;
        break;
    case SONG_CTL_COARSE_TUNE:
        *lo = -64.0;
        *hi = 63.0;
        break;
    default:
        break;
    }
}

/* A pitch as the score writes an absolute note: c5, c#5. */
static std::string pitch_name(int p)
{
    static const char *const names[12] = {"c", "c#", "d", "d#", "e", "f", "f#", "g", "g#", "a", "a#", "b"};
    // Both the index and the octave round downwards, so names stay right below zero: 60 is c5, 61
    // is c#5, and -1 is index 11 with octave (-1 - 11) / 12 = -1, thus b-1.
    return std::string(names[((p % 12) + 12) % 12]) + std::to_string(p >= 0 ? p / 12 : (p - 11) / 12);
}

static bool is_sharp(int p)
{
    int k = ((p % 12) + 12) % 12;
    return k == 1 || k == 3 || k == 6 || k == 8 || k == 10;
}

// A track of 0 or more marks the rectangle as a note, which roll_svg turns into a class;
// backgrounds and rows leave it at -1.
static void add_rect(roll_picture *pic, double x, double y, double w, double h, unsigned rgb, double opacity,
                     int track = -1)
{
    pic->shapes.push_back({ROLL_RECT, x, y, w, h, rgb, opacity, 0.0, {}, track});
}

static void add_line(roll_picture *pic, double x, double y, double x2, double y2, unsigned rgb, double width)
{
    // The end point is kept as an offset from the start, so w and h may be negative (a line that
    // rises has a negative h), and the line's width travels in the size field.
    pic->shapes.push_back({ROLL_LINE, x, y, x2 - x, y2 - y, rgb, 1.0, width, {}, -1});
}

static void add_text(roll_picture *pic, double x, double y, const std::string &text, double size, unsigned rgb)
{
    pic->shapes.push_back({ROLL_TEXT, x, y, 0.0, 0.0, rgb, 1.0, size, text, -1});
}

static std::string number_text(double v)
{
    char b[32];
    snprintf(b, sizeof b, "%g", v);
    return b;
}

/* A lane beneath the notes: its background, its name, and the y of a
   value between lo and hi. */
struct lane {
    double top;
    double lo, hi;
    // Larger values lie higher, with 4 pixels kept free at both edges of the lane. A pan of 64 in
    // 0 to 128 gives f = 0.5 and y = top + 40 - 18 = top + 22. An empty range puts the value in
    // the middle instead of dividing by zero.
    double y_of(double v) const
    {
        double f = hi > lo ? (v - lo) / (hi - lo) : 0.5;
        f = std::clamp(f, 0.0, 1.0);
        return top + LANE - 4.0 - f * (LANE - 8.0);
    }
};

// Shapes are painted in the order they are added, so the order of the steps matters: background
// and rows first, then the grid, then the notes over it, then the lanes. The first pass over the
// events must be complete before anything is added, since the scale and the height depend on it.
void roll_layout(roll_picture *pic)
{
    *pic = roll_picture();

    // The sort works on a copy, so the song's own list keeps its order. It is stable because
    // events at the same time must stay in list order: the last tempo or meter of a moment is the
    // one that counts below.
    std::vector<song_ev> ev(song, song + n_song_ev);
    std::stable_sort(ev.begin(), ev.end(), [](const song_ev &a, const song_ev &b) { return a.time < b.time; });

    // Starting from the written end keeps a closing rest in the picture, even when no event lies
    // that late.
    double end = song_written_time;
    // These start outside the pitch range, so the first note replaces both; high still at -1 after
    // the loop means that there was no note.
    int low = 128, high = -1;
    // Tempo events of track -2 do not open the tempo lane by themselves, but once another track's
    // tempo opens it they are drawn in it too.
    bool tempo_changes = false;
    std::vector<int> controls;
    for (const song_ev &e : ev) {
        if (!std::isfinite(e.time))
            continue;
        end = std::max(end, e.time);
        if (e.type == SONG_EV_NOTE) {
            end = std::max(end, e.time + std::max(e.len, 0.0));
            low = std::min(low, e.value);
            high = std::max(high, e.value);
        }
        else if (e.type == SONG_EV_TEMPO && std::isfinite(e.amount))
            tempo_changes |= e.trk_id != -2;
        else if (e.type == SONG_EV_SS_CONTROL) {
            if (std::find(controls.begin(), controls.end(), e.value) == controls.end())
                controls.push_back(e.value);
            // A controller's ramp may run on past the last note, and the picture must be wide
            // enough for its end.
            if (std::isfinite(e.len))
                end = std::max(end, e.time + std::max(e.len, 0.0));
        }
    }
    // Lanes stand in the order of the controller numbers, not in the order in which the song first
    // uses them.
    std::sort(controls.begin(), controls.end());
    // Without notes there is still a grid, of the octave 60 to 72 and its margin.
    if (high < 0) {
        low = 60;
        high = 72;
    }
    // Two spare rows are left on both sides as far as 0 to 127 allows: notes from 60 to 64 give
    // the rows 58 to 66.
    pic->low_pitch = std::max(0, low - 2);
    pic->top_pitch = std::min(127, high + 2);
    // The test is written as a negation so that it also catches NaN. The scale below divides by
    // end, so it must be positive and finite from here on.
    if (!(end > 0.0) || !std::isfinite(end))
        end = 1.0;

    pic->left = LEFT;
    // The full scale of 160 pixels holds up to 15928 / 160 = 99.55 whole notes. A longer song is
    // squeezed to fit ROLL_MAX_WIDTH: 200 whole notes get 79.64 pixels each.
    pic->px_per_whole = std::min(ROLL_PX_PER_WHOLE, (ROLL_MAX_WIDTH - LEFT - RIGHT) / end);
    pic->notes_top = HEADER;
    int rows = pic->top_pitch - pic->low_pitch + 1;
    double notes_bottom = HEADER + rows * ROLL_ROW_PX;
    int n_lanes = (tempo_changes ? 1 : 0) + (int)controls.size();
    // Sizes are rounded up to whole pixels, so draw_png can cast them to int without cutting off
    // an edge. A song of 4 whole notes is 56 + 640 + 16 = 712 wide.
    pic->width = std::ceil(LEFT + end * pic->px_per_whole + RIGHT);
    pic->height = std::ceil(notes_bottom + n_lanes * (LANE + LANE_GAP) + BOTTOM);
    const double pxw = pic->px_per_whole;
    auto x_of = [&](double t) { return LEFT + t * pxw; };

    add_rect(pic, 0, 0, pic->width, pic->height, BACKGROUND, 1.0);
    for (int p = pic->low_pitch; p <= pic->top_pitch; p++) {
        double y = HEADER + (pic->top_pitch - p) * ROLL_ROW_PX;
        if (is_sharp(p))
            add_rect(pic, LEFT, y, end * pxw, ROLL_ROW_PX, SHARP_ROW, 1.0);
        // Rows of pitch c get a line along their bottom edge and their name in the left margin.
        if (p % 12 == 0) {
            add_line(pic, LEFT, y + ROLL_ROW_PX, x_of(end), y + ROLL_ROW_PX, BEAT_LINE, 1.0);
            add_text(pic, 4, y + ROLL_ROW_PX - 1, pitch_name(p), 8, LABEL);
        }
    }

    /* bars and beats by the meter, a new bar at each change of meter */
    int num = 4, den = 4, bar = 1;
    // Index of the first event not yet reached by the bar loop. It moves forward and is never set
    // back, so the events are passed once while the bars advance.
    size_t m = 0;
    double t = 0.0;
    double lanes_bottom = notes_bottom + n_lanes * (LANE + LANE_GAP);
    bool meter_shown = false;
    // The tolerance keeps rounding in the summed bar lengths from adding a sliver of a bar at the
    // end. The limit on the bar number bounds the loop when a meter makes bars extremely short.
    while (t < end - 1e-9 && bar < 100000) {
        while (m < ev.size() && ev[m].time <= t + 1e-9) {
            if (ev[m].type == SONG_EV_METER && ev[m].min > 0 && ev[m].max > 0) {
                // This must come before num and den are replaced, as it compares the old meter
                // with the new one. A meter that merely repeats the one in force is not written
                // again.
                meter_shown = meter_shown && num == ev[m].min && den == ev[m].max;
                num = ev[m].min;
                den = ev[m].max;
            }
            m++;
        }
        // In whole notes: 3/4 and 6/8 both give 0.75.
        double bar_len = (double)num / den;
        double next = t + bar_len;
        /* a meter that changes within the bar starts a bar there */
        for (size_t k = m; k < ev.size() && ev[k].time < next - 1e-9; k++)
            if (ev[k].type == SONG_EV_METER && ev[k].min > 0 && ev[k].max > 0) {
                // With 4/4 from time 2 and a meter event at 2.5, this bar ends at 2.5 instead of 3
                // and the next number starts there. The event lies later than t, because the loop
                // above has taken those at t, so the bar has a length above zero and the outer
                // loop advances.
                next = ev[k].time;
                break;
            }
        // Beat 0 is left to the bar line, and beats that a shortened bar no longer reaches are
        // left out.
        for (int b = 1; b < num && t + (double)b / den < next - 1e-9; b++)
            add_line(pic, x_of(t + (double)b / den), HEADER, x_of(t + (double)b / den), notes_bottom, BEAT_LINE, 1.0);
        add_line(pic, x_of(t), HEADER - 6, x_of(t), lanes_bottom, BAR_LINE, 1.0);
        add_text(pic, x_of(t) + 2, HEADER - 8, std::to_string(bar), 9, LABEL);
        if (!meter_shown) {
            add_text(pic, x_of(t) + 2, HEADER - 19, std::to_string(num) + "/" + std::to_string(den), 9, LABEL);
            meter_shown = true;
        }
        t = next;
        bar++;
    }
    add_line(pic, x_of(end), HEADER - 6, x_of(end), lanes_bottom, BAR_LINE, 1.0);

    for (const song_ev &e : ev) {
        if (e.type != SONG_EV_NOTE || !std::isfinite(e.time) || !std::isfinite(e.len))
            continue;
        // The lower limit keeps a very quiet note visible. A NaN volume passes through clamp
        // unchanged, as its comparisons are false, and is drawn opaque by the test that follows.
        double opacity = std::clamp((double)e.vol, 0.15, 1.0);
        if (!std::isfinite(opacity))
            opacity = 1.0;
        double y = HEADER + (pic->top_pitch - e.value) * ROLL_ROW_PX;
        // A note takes up at least one pixel, so one of zero length, or short at a squeezed scale,
        // still shows.
        add_rect(pic, x_of(e.time), y, std::max(1.0, e.len * pxw), ROLL_ROW_PX, roll_track_colour(e.trk_id),
                 opacity, e.trk_id);
    }

    double top = notes_bottom + LANE_GAP;
    if (tempo_changes) {
        lane ln{top, 0, 0};
        add_rect(pic, LEFT, top, end * pxw, LANE, LANE_BACK, 1.0);
        add_text(pic, 4, top + 12, "tempo", 9, LABEL);
        /* the tempo each time holds once all its changes are made */
        std::vector<const song_ev *> tempi;
        // The pointers refer into ev, which must not change while tempi is in use. As ev is sorted
        // by time, a later event at the same moment replaces the one before it: 120 and then 90 at
        // time 0 leaves 90.
        for (const song_ev &e : ev) {
            if (e.type != SONG_EV_TEMPO || !std::isfinite(e.amount) || !std::isfinite(e.time))
                continue;
            if (!tempi.empty() && tempi.back()->time == e.time)
                tempi.back() = &e;
            else
                tempi.push_back(&e);
        }
        ln.lo = ln.hi = tempi.empty() ? KVOR_START_TEMPO : tempi[0]->amount;
        for (const song_ev *e : tempi) {
            ln.lo = std::min(ln.lo, e->amount);
            ln.hi = std::max(ln.hi, e->amount);
        }
        // A constant tempo gets a range of ten percent to either side, so 120 lies midway between
        // 108 and 132.
        if (ln.hi - ln.lo < 1e-9) {
            ln.lo *= 0.9;
            ln.hi *= 1.1;
        }
        // From the song's start to the first tempo event the line already stands at that event's
        // tempo.
        double x = x_of(0), v = tempi.empty() ? KVOR_START_TEMPO : tempi[0]->amount;
        for (const song_ev *e : tempi) {
            add_line(pic, x, ln.y_of(v), x_of(e->time), ln.y_of(v), TEMPO_LINE, 1.5);
            add_line(pic, x_of(e->time), ln.y_of(v), x_of(e->time), ln.y_of(e->amount), TEMPO_LINE, 1.5);
            // The number is written at the first event and where the tempo differs from the one
            // before, so repeats do not crowd the lane.
            if (e->amount != v || e == tempi[0])
                add_text(pic, x_of(e->time) + 2, ln.y_of(e->amount) - 2, number_text(e->amount), 8, LABEL);
            x = x_of(e->time);
            v = e->amount;
        }
        add_line(pic, x, ln.y_of(v), x_of(end), ln.y_of(v), TEMPO_LINE, 1.5);
        top += LANE + LANE_GAP;
    }
    for (int c : controls) {
        lane ln{top, 0, 0};
        control_range(c, &ln.lo, &ln.hi);
        add_rect(pic, LEFT, top, end * pxw, LANE, LANE_BACK, 1.0);
        add_text(pic, 4, top + 12, song_control_name(c), 8, LABEL);
        /* each track's line: from its first value on, a ramp drawn as it goes */
        std::vector<int> tracks;
        for (const song_ev &e : ev)
            if (e.type == SONG_EV_SS_CONTROL && e.value == c &&
                std::find(tracks.begin(), tracks.end(), e.trk_id) == tracks.end())
                tracks.push_back(e.trk_id);
        // The variables x and v hold where the track's line has come to, and its value there.
        for (int trk : tracks) {
            bool started = false;
            double x = 0, v = 0;
            for (const song_ev &e : ev) {
                if (e.type != SONG_EV_SS_CONTROL || e.value != c || e.trk_id != trk || !std::isfinite(e.amount))
                    continue;
                // A missing or negative length counts as 0, which turns the ramp into an upright
                // step.
                double len = std::isfinite(e.len) ? std::max(e.len, 0.0) : 0.0;
                // The old value is held up to the event, then the line goes to the new one over
                // len. At full scale, a change from 0 to 127 at time 1 with a len of 0.5 is flat
                // up to x 216 and slopes up to x 296. The first event has no old value to come
                // from, so it starts at its own amount.
                if (started)
                    add_line(pic, x, ln.y_of(v), x_of(e.time), ln.y_of(v), roll_track_colour(trk), 1.5);
                else
                    v = e.amount;
                add_line(pic, x_of(e.time), ln.y_of(v), x_of(e.time + len), ln.y_of(e.amount), roll_track_colour(trk),
                         1.5);
                started = true;
                x = x_of(e.time + len);
                v = e.amount;
            }
            add_line(pic, x, ln.y_of(v), x_of(end), ln.y_of(v), roll_track_colour(trk), 1.5);
        }
        top += LANE + LANE_GAP;
    }
}

/* ---- SVG ------------------------------------------------------------- */

static std::string colour_text(unsigned rgb)
{
    // Exactly enough for the # sign, six digits and the closing zero; the mask keeps the number to
    // six digits.
    char b[8];
    snprintf(b, sizeof b, "#%06x", rgb & 0xffffffu);
    return b;
}

// Works byte by byte: a byte outside printable ASCII becomes a question mark, so a character of
// several bytes gives several. Quotes are left as they are, which suits text between tags but not
// an attribute.
static std::string xml_text(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if ((unsigned char)c >= 0x20 && (unsigned char)c < 0x7f)
            out += c;
        else
            out += '?';
    }
    return out;
}

std::string roll_svg(const roll_picture &pic)
{
    std::string s;
    char b[256];
    snprintf(b, sizeof b,
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" viewBox=\"0 0 %g %g\" "
             "font-family=\"monospace\" shape-rendering=\"crispEdges\">\n",
             pic.width, pic.height, pic.width, pic.height);
    s += b;
    for (const roll_shape &r : pic.shapes) {
        switch (r.kind) {
        case ROLL_RECT:
            snprintf(b, sizeof b, "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"%s\"", r.x, r.y, r.w, r.h,
                     colour_text(r.rgb).c_str());
            s += b;
            if (r.opacity < 1.0) {
                snprintf(b, sizeof b, " fill-opacity=\"%.3f\"", r.opacity);
                s += b;
            }
            // The class lets a style sheet or script in a page find all notes, or those of one
            // track, such as "note track3".
            if (r.track >= 0) {
                snprintf(b, sizeof b, " class=\"note track%d\"", r.track);
                s += b;
            }
            s += "/>\n";
            break;
        case ROLL_LINE:
            snprintf(b, sizeof b, "<line x1=\"%g\" y1=\"%g\" x2=\"%g\" y2=\"%g\" stroke=\"%s\" stroke-width=\"%g\"/>\n",
                     r.x, r.y, r.x + r.w, r.y + r.h, colour_text(r.rgb).c_str(), r.size);
            s += b;
            break;
        case ROLL_TEXT:
            snprintf(b, sizeof b, "<text x=\"%g\" y=\"%g\" font-size=\"%g\" fill=\"%s\">", r.x, r.y, r.size,
                     colour_text(r.rgb).c_str());
            s += b;
            // The text is appended directly and not through b, so its length is not bound by that
            // buffer.
            s += xml_text(r.text) + "</text>\n";
            break;
        }
    }
    s += "</svg>\n";
    return s;
}

/* ---- PNG through cairo ------------------------------------------------- */

/* cairo is opened when a PNG is asked for, not linked: a render that
   draws nothing does not load it (and the dozen libraries it brings) at
   its start. */
struct cairo_calls {
    void *lib = nullptr;
    // decltype takes the type from cairo.h without using the function, so the calls keep their
    // checked signatures and the program gets no link-time need for cairo.
    decltype(&cairo_image_surface_create) image_surface_create;
    decltype(&cairo_create) create;
    decltype(&cairo_select_font_face) select_font_face;
    decltype(&cairo_set_antialias) set_antialias;
    decltype(&cairo_set_source_rgba) set_source_rgba;
    decltype(&cairo_rectangle) rectangle;
    decltype(&cairo_fill) fill;
    decltype(&cairo_set_line_width) set_line_width;
    decltype(&cairo_move_to) move_to;
    decltype(&cairo_line_to) line_to;
    decltype(&cairo_stroke) stroke;
    decltype(&cairo_set_font_size) set_font_size;
    decltype(&cairo_show_text) show_text;
    decltype(&cairo_status) status;
    decltype(&cairo_surface_write_to_png) surface_write_to_png;
    decltype(&cairo_destroy) destroy;
    decltype(&cairo_surface_destroy) surface_destroy;
    decltype(&cairo_status_to_string) status_to_string;
};

/* Opens cairo and finds its calls; false after a message when it cannot. */
static bool open_cairo(cairo_calls *c)
{
    c->lib = dlopen("libcairo.so.2", RTLD_NOW | RTLD_LOCAL);
    if (c->lib == nullptr) {
        fprintf(stderr, "kvor: a PNG piano roll needs the cairo library (libcairo.so.2): %s\n", dlerror());
        return false;
    }
    bool all = true;
    // The type to cast to comes from the field that is passed, so name and field must match in
    // each call below. One failed lookup leaves all false for good, though the remaining names are
    // still looked up.
    auto find = [c, &all](auto *call, const char *name) {
        *call = (std::remove_reference_t<decltype(*call)>)dlsym(c->lib, name);
        all = all && *call != nullptr;
    };
    find(&c->image_surface_create, "cairo_image_surface_create");
    find(&c->create, "cairo_create");
    find(&c->select_font_face, "cairo_select_font_face");
    find(&c->set_antialias, "cairo_set_antialias");
    find(&c->set_source_rgba, "cairo_set_source_rgba");
    find(&c->rectangle, "cairo_rectangle");
    find(&c->fill, "cairo_fill");
    find(&c->set_line_width, "cairo_set_line_width");
    find(&c->move_to, "cairo_move_to");
    find(&c->line_to, "cairo_line_to");
    find(&c->stroke, "cairo_stroke");
    find(&c->set_font_size, "cairo_set_font_size");
    find(&c->show_text, "cairo_show_text");
    find(&c->status, "cairo_status");
    find(&c->surface_write_to_png, "cairo_surface_write_to_png");
    find(&c->destroy, "cairo_destroy");
    find(&c->surface_destroy, "cairo_surface_destroy");
    find(&c->status_to_string, "cairo_status_to_string");
    if (!all) {
        fprintf(stderr, "kvor: the cairo library found lacks the calls a PNG piano roll needs\n");
        // The library is closed here on failure, so the caller has nothing to release; after
        // success the caller must close it.
        dlclose(c->lib);
        c->lib = nullptr;
    }
    return all;
}

static void cairo_colour(const cairo_calls &c, cairo_t *cr, unsigned rgb, double opacity)
{
    // Cairo wants parts from 0 to 1: 0x1f77b4 becomes 31, 119 and 180 over 255, about 0.122, 0.467
    // and 0.706.
    c.set_source_rgba(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0,
                      opacity);
}

static int draw_png(const roll_picture &pic, const char *file)
{
    cairo_calls c;
    if (!open_cairo(&c))
        return KVOR_EXIT_WRITE;
    cairo_surface_t *surface = c.image_surface_create(CAIRO_FORMAT_RGB24, (int)pic.width, (int)pic.height);
    // Neither creation is checked here: cairo returns an object in an error state instead of null,
    // and its calls then do nothing. The error stays in the context and is picked up by the status
    // call after the drawing.
    cairo_t *cr = c.create(surface);
    c.select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    // The counterpart of crispEdges in the SVG: edges of shapes fall on whole pixels without
    // blending.
    c.set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (const roll_shape &r : pic.shapes) {
        cairo_colour(c, cr, r.rgb, r.opacity);
        switch (r.kind) {
        case ROLL_RECT:
            c.rectangle(cr, r.x, r.y, r.w, r.h);
            c.fill(cr);
            break;
        case ROLL_LINE:
            c.set_line_width(cr, r.size);
            c.move_to(cr, r.x, r.y);
            c.line_to(cr, r.x + r.w, r.y + r.h);
            c.stroke(cr);
            break;
        case ROLL_TEXT:
            c.set_font_size(cr, r.size);
            c.move_to(cr, r.x, r.y);
            c.show_text(cr, r.text.c_str());
            break;
        }
    }
    cairo_status_t st = c.status(cr);
    if (st == CAIRO_STATUS_SUCCESS)
        st = c.surface_write_to_png(surface, file);
    c.destroy(cr);
    c.surface_destroy(surface);
    if (st != CAIRO_STATUS_SUCCESS)
        fprintf(stderr, "kvor: can't write the piano roll '%s': %s\n", file, c.status_to_string(st));
    // The library goes last, since the destroy calls and the text of the error message come from
    // it.
    dlclose(c.lib);
    return st == CAIRO_STATUS_SUCCESS ? 0 : KVOR_EXIT_WRITE;
}

static bool png_name(const char *file)
{
    // The length is tested first so that the pointer never starts before the name; case does not
    // matter, so ROLL.PNG counts too.
    size_t n = strlen(file);
    return n >= 4 && strcasecmp(file + n - 4, ".png") == 0;
}

/* The picture goes to a file of its own beside FILE, renamed into place
   when whole: a browser that reloads it never sees half a picture. */
int roll_write(const char *file)
{
    roll_picture pic;
    roll_layout(&pic);
    // Being in the same directory keeps the rename within one file system, and the process number
    // keeps two runs apart: roll.svg may become roll.svg.part4711. The format is therefore chosen
    // by FILE and not by this name.
    std::string part = std::string(file) + ".part" + std::to_string((long)getpid());
    int r = 0;
    if (png_name(file))
        r = draw_png(pic, part.c_str());
    else {
        std::string svg = roll_svg(pic);
        FILE *f = fopen(part.c_str(), "wb");
        bool ok = f != nullptr && fwrite(svg.data(), 1, svg.size(), f) == svg.size();
        // Buffered data may reach the disk no earlier than at fclose, so a full disk can show up
        // here after fwrite succeeded. The file is closed after a short write as well.
        if (f != nullptr && fclose(f) != 0)
            ok = false;
        if (!ok) {
            fprintf(stderr, "kvor: can't write the piano roll '%s'\n", file);
            r = KVOR_EXIT_WRITE;
        }
    }
    // Reached with r at 0 only when the part file is whole. On any failure FILE keeps its former
    // contents and the part file is removed below.
    if (r == 0 && rename(part.c_str(), file) != 0) {
        fprintf(stderr, "kvor: can't write the piano roll '%s'\n", file);
        r = KVOR_EXIT_WRITE;
    }
    if (r != 0)
        unlink(part.c_str());
    return r;
}
