/*
 * The piano roll: the SVG as a browser shows it (Debian's headless
 * chromium takes a screenshot) and the PNG that cairo draws, checked at
 * the rectangles where the compiled notes say they are: the track's
 * colour at the note's time and pitch, its volume as opacity, nothing of
 * it a row off, and bar lines where the meter puts them.
 */
#include <gtest/gtest.h>

#include <cairo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "events.h"
#include "fixtures.h"
#include "compiler/compiler.h"
#include "song/song.h"
#include "tools/tools.h"

namespace {

struct RollTest : ::testing::Test {
    void SetUp() override { reset_all(); }
    void TearDown() override { reset_all(); }
};

/* A picture read back as pixels. */
struct pixels {
    cairo_surface_t *s = nullptr;
    explicit pixels(const std::string &png) { s = cairo_image_surface_create_from_png(png.c_str()); }
    ~pixels() { cairo_surface_destroy(s); }
    bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
    int width() const { return cairo_image_surface_get_width(s); }
    int height() const { return cairo_image_surface_get_height(s); }
    unsigned at(int x, int y) const
    {
        cairo_surface_flush(s);
        const unsigned char *row = cairo_image_surface_get_data(s) + (size_t)y * cairo_image_surface_get_stride(s);
        uint32_t v;
        memcpy(&v, row + 4 * x, 4);
        return v & 0xffffff;
    }
};

/* The colour seen where colour c lies at opacity a over the background bg. */
unsigned over(unsigned c, double a, unsigned bg)
{
    unsigned r = 0;
    for (int sh : {16, 8, 0}) {
        double v = a * ((c >> sh) & 0xff) + (1 - a) * ((bg >> sh) & 0xff);
        r |= (unsigned)std::lround(v) << sh;
    }
    return r;
}

bool near_colour(unsigned a, unsigned b, int tolerance)
{
    for (int sh : {16, 8, 0})
        if (std::abs((int)((a >> sh) & 0xff) - (int)((b >> sh) & 0xff)) > tolerance)
            return false;
    return true;
}

std::string hex(unsigned c)
{
    char b[16];
    snprintf(b, sizeof b, "#%06x", c);
    return b;
}

std::string chromium_binary(void)
{
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

/* The browser's screenshot of the SVG at its own size. */
bool screenshot(const std::string &svg, const std::string &png, int w, int h)
{
    std::string cmd = chromium_binary() +
                      " --headless --no-sandbox --disable-gpu --hide-scrollbars --force-device-scale-factor=1"
                      " --user-data-dir=" +
                      svg + ".profile --window-size=" + std::to_string(w) + "," + std::to_string(h) +
                      " --screenshot=" + png + " file://" + svg + " >/dev/null 2>&1";
    int r = system(cmd.c_str());
    return r != -1 && WIFEXITED(r) && WEXITSTATUS(r) == 0 && file_exists(png);
}

/* Two tracks, a meter of 3/4 and notes of two volumes; naturals only, on
   rows without shading. */
const char *const SCORE = "M 3/4 z4 o5 v1 c d e | v0.5 f g a |\n"
                          "\\ o4 v0.8 c2. { pan 0.2 } g4 { pan 0.9 1 } c2\n";

/* Checks the notes, the rows beside them and the bar lines of the
   compiled song in a picture of it. */
void check_picture(const pixels &px, const roll_picture &pic, int tolerance)
{
    ASSERT_TRUE(px.ok());
    ASSERT_EQ(px.width(), (int)pic.width);
    ASSERT_EQ(px.height(), (int)pic.height);
    int notes = 0;
    for (int i = 0; i < n_song_ev; i++) {
        const song_ev &e = song[i];
        if (e.type != SONG_EV_NOTE)
            continue;
        notes++;
        SCOPED_TRACE("note " + std::to_string(e.value) + " of track " + std::to_string(e.trk_id) + " at " +
                     std::to_string(e.time));
        /* where the events put it: time to the right, pitch upwards */
        double x = pic.left + e.time * pic.px_per_whole;
        double w = e.len * pic.px_per_whole;
        double y = pic.notes_top + (pic.top_pitch - e.value) * ROLL_ROW_PX;
        int cx = (int)(x + w / 2), cy = (int)(y + ROLL_ROW_PX / 2);
        unsigned want = over(roll_track_colour(e.trk_id), e.vol, 0xffffff);
        EXPECT_TRUE(near_colour(px.at(cx, cy), want, tolerance))
            << "seen " << hex(px.at(cx, cy)) << ", want " << hex(want);
        /* the row a semitone up holds no note at that time */
        unsigned above = px.at(cx, (int)(cy - ROLL_ROW_PX));
        EXPECT_FALSE(near_colour(above, want, 40)) << "a row above: " << hex(above);
    }
    EXPECT_EQ(notes, 9);
    /* bar lines every 3/4 of a whole note, none at 4/4 */
    int y = (int)(pic.notes_top + 2);
    auto darkest_near = [&](double t) {
        int best = 255;
        int x = (int)std::lround(pic.left + t * pic.px_per_whole);
        for (int dx = -1; dx <= 1; dx++) {
            unsigned c = px.at(x + dx, y);
            best = std::min(best, (int)(c & 0xff));
        }
        return best;
    };
    EXPECT_LT(darkest_near(0.75), 0xa0);
    EXPECT_GT(darkest_near(1.0), 0xc0);
}

const char *const SKIP_NO_CHROMIUM = "chromium is not installed (scripts/setup.sh installs it)";

TEST_F(RollTest, BrowserShowsTheNotesWhereTheEventsSay)
{
    if (chromium_binary().empty())
        GTEST_SKIP() << SKIP_NO_CHROMIUM;
    std::string dir = make_temp_dir();
    ASSERT_EQ(compile_kvs_string(SCORE), 0);
    roll_picture pic;
    roll_layout(&pic);
    std::string svg = dir + "/roll.svg", shot = dir + "/shot.png";
    ASSERT_EQ(roll_write(svg.c_str()), 0);
    ASSERT_TRUE(screenshot(svg, shot, (int)pic.width, (int)pic.height));
    check_picture(pixels(shot), pic, 3);
}

TEST_F(RollTest, PngThroughCairoShowsTheSame)
{
    std::string dir = make_temp_dir();
    ASSERT_EQ(compile_kvs_string(SCORE), 0);
    roll_picture pic;
    roll_layout(&pic);
    std::string png = dir + "/roll.PNG";
    ASSERT_EQ(roll_write(png.c_str()), 0);
    std::string head = read_text_file(png).substr(0, 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    check_picture(pixels(png), pic, 2);
}

/* The program's --roll draws the picture and plays nothing: no audio
   file is written. */
TEST_F(RollTest, OptionWritesThePictureAndNoSound)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(write_file(dir + "/song.kvs", std::string(SCORE)));
    run_result r = run_kvor({"--roll", "song.svg", "song.kvs"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string svg = read_text_file(dir + "/song.svg");
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    EXPECT_FALSE(file_exists(dir + "/output.wav"));
    /* no file of the writer's own is left beside it */
    for (const std::string &f : dir_entries(dir))
        EXPECT_EQ(f.find(".part"), std::string::npos) << f;

    run_result none = run_kvor({"--roll", "song.kvs"}, dir);
    EXPECT_EQ(none.status, 1);
    run_result same = run_kvor({"--roll", "song.kvs", "song.kvs"}, dir);
    EXPECT_NE(same.status, 0) << "the picture must not overwrite its own score";
    EXPECT_EQ(read_text_file(dir + "/song.kvs"), SCORE);
}

/* Tempo and each controller used get a lane beneath the notes; a song
   without them has none, and a controller's name labels its lane. */
TEST_F(RollTest, LanesForTempoAndControllers)
{
    struct lane_case {
        const char *score;
        bool tempo_lane;
        std::vector<std::string> names;
    } cases[] = {
        {"z4 c d e", false, {}},
        {"z4 T 90 c d T 140 e", true, {"tempo"}},
        {"z4 c { pan 0.1 } d { expression 0.5 2 } e", false, {"pan", "expression"}},
    };
    double plain_height = 0;
    for (const lane_case &c : cases) {
        SCOPED_TRACE(c.score);
        reset_all();
        ASSERT_EQ(compile_kvs_string(c.score), 0);
        roll_picture pic;
        roll_layout(&pic);
        std::string svg = roll_svg(pic);
        for (const std::string &n : c.names)
            EXPECT_NE(svg.find(">" + n + "</text>"), std::string::npos) << n;
        if (!c.tempo_lane) {
            EXPECT_EQ(svg.find(">tempo</text>"), std::string::npos);
        }
        if (plain_height == 0)
            plain_height = pic.height;
        else
            EXPECT_GT(pic.height, plain_height + 40 * (double)c.names.size());
    }
}

} // namespace
