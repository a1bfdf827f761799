/*
 * Tests of the song event list: appending, end-of-track events, the sort
 * order, solo muting, the dump lines and the measure check.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "capture.h"
#include "base/base.h"
#include "events.h"
#include "compiler/compiler.h"
#include "song/song.h"

namespace {

// Checks the song event list that the compiler fills and that sorting, muting and dumping work on.
// Most tests append records with ev() to the process-wide list song, run one operation and read
// song, n_song_ev and n_song_tracks back. The table tests call the comparison, dump and bar
// arithmetic directly with values of their own. The memory tests at the end compile generated
// scripts, in a forked child where the compile is expected to end the process. As the list and
// settings are shared by the whole process, the fixture resets both before a test, and the list
// again after it.
struct SongTest : ::testing::Test {
    void SetUp() override
    {
        song_reset();
        settings_reset();
    }
    void TearDown() override { song_reset(); }
};

TEST_F(SongTest, AddEventGrowsByOneZeroedRecord)
{
    // The list is a local one, not the global song. Its pointer and count go in by address because
    // growing may move the array, so a returned record pointer is good only until the next append.
    song_ev *list = nullptr;
    int n = 0;

    for (int k = 0; k < 1000; k++) {
        song_ev *e = add_event(&list, &n);
        ASSERT_EQ(n, k + 1);
        ASSERT_EQ(e, &list[k]);
        // SONG_EV_TEMPO is the type with number 0, so a zeroed record reads as a tempo event.
        EXPECT_EQ(e->type, SONG_EV_TEMPO);
        EXPECT_EQ(e->time, 0.0);
        EXPECT_EQ(e->name, nullptr);
        EXPECT_EQ(e->str2, nullptr);
        // Written after the checks, so that a new record which took over its predecessor's
        // contents instead of zeros would fail in the next round.
        e->value = k;
        e->name = "shared";
    }
    // Read again after all the growth: records must keep their contents when the array moves.
    for (int k = 0; k < 1000; k++)
        ASSERT_EQ(list[k].value, k);

    // A copy by value, not a pointer to list[5], since appending may move the array that such a
    // pointer leads into.
    song_ev orig = list[5];
    orig.str2 = "author";
    song_ev *c = copy_event(&list, &n, &orig);
    EXPECT_EQ(n, 1001);
    EXPECT_EQ(c->value, 5);
    EXPECT_EQ(c->name, orig.name) << "texts are shared, not duplicated";
    EXPECT_EQ(c->str2, orig.str2);
    // The array is released alone: the texts are string literals which the records merely point
    // to.
    free(list);
}

TEST_F(SongTest, SongClearEmptiesTheList)
{
    ev(SONG_EV_NOTE, 0, 0);
    song_clear();
    EXPECT_EQ(song, nullptr);
    EXPECT_EQ(n_song_ev, 0);
    // The list must be usable again after clearing, and the count must start from 1, not go on
    // from the old one.
    ev(SONG_EV_NOTE, 0, 0);
    EXPECT_EQ(n_song_ev, 1);
}

TEST_F(SongTest, EmptyListSortsToNothing)
{
    song_sort();
    EXPECT_EQ(n_song_tracks, 0);
    EXPECT_EQ(n_song_ev, 0);
}

// The count is the highest track number plus one, not the number of tracks in use: a single note
// on track 4 gives 5. The negative track numbers of global events add nothing.
TEST_F(SongTest, CountTracksIgnoresGlobalEvents)
{
    ev(SONG_EV_TEMPO, 0, -2);
    ev(SONG_EV_MEASURE, 1, -1);
    count_tracks();
    EXPECT_EQ(n_song_tracks, 0);
    ev(SONG_EV_NOTE, 0, 4);
    count_tracks();
    EXPECT_EQ(n_song_tracks, 5);
}

TEST_F(SongTest, UnusedTrackGetsItsEndBeforeEverything)
{
    ev(SONG_EV_TEMPO, 0, -2);
    ev(SONG_EV_NOTE, 1.5, 0);
    ev(SONG_EV_NOTE, 0.5, 2);
    ev(SONG_EV_NOTE, 0.25, 0);
    song_sort();

    ASSERT_EQ(n_song_tracks, 3);
    // Four events were added and each of the three tracks gets an end, the empty track 1 included.
    ASSERT_EQ(n_song_ev, 7);
    /* track 1 has no events: its end is at -1.0 and it sorts first */
    EXPECT_EQ(song[0].type, SONG_EV_EOT);
    EXPECT_EQ(song[0].trk_id, 1);
    EXPECT_EQ(song[0].time, -1.0);
    // The four events took ids 0 to 3, and the ends are numbered on from there in track order: 4,
    // 5 and 6.
    EXPECT_EQ(song[0].event_id, 5);

    int eots = 0;
    for (int n = 0; n < n_song_ev; n++) {
        if (song[n].type != SONG_EV_EOT)
            continue;
        eots++;
        if (song[n].trk_id == 0) {
            // The end stands at the latest time of the track, not at that of the event added last,
            // which here is 0.25.
            EXPECT_EQ(song[n].time, 1.5);
            EXPECT_EQ(song[n].event_id, 4);
        }
        if (song[n].trk_id == 2) {
            EXPECT_EQ(song[n].time, 0.5);
        }
    }
    EXPECT_EQ(eots, 3);
    for (int n = 1; n < n_song_ev; n++)
        EXPECT_LE(song[n - 1].time, song[n].time);
}

// Events are ordered by time, then by type, then by event id. The first case gives the earlier
// event the later type and the higher id, which shows that time outranks both.
TEST_F(SongTest, SortOrderTable)
{
    struct Case {
        const char *name;
        song_ev_type t1;
        double time1;
        int id1;
        song_ev_type t2;
        double time2;
        int id2;
        int sign; /* sign of cmp(e1, e2) */
    } cases[] = {
        {"earlier time first", SONG_EV_EOT, 1.0, 9, SONG_EV_TEMPO, 2.0, 1, -1},
        {"0.00005 apart counts as equal: type decides", SONG_EV_NOTE, 1.00005, 1, SONG_EV_TEMPO, 1.0, 2, 1},
        {"equal time and type: creation order", SONG_EV_NOTE, 1.0, 3, SONG_EV_NOTE, 1.0, 7, -1},
        {"note before end of track", SONG_EV_NOTE, 2.0, 8, SONG_EV_EOT, 2.0, 1, -1},
        {"tempo before meter", SONG_EV_TEMPO, 0.0, 5, SONG_EV_METER, 0.0, 1, -1},
        {"identical", SONG_EV_NOTE, 1.0, 3, SONG_EV_NOTE, 1.0, 3, 0},
        {"huge times do not overflow", SONG_EV_NOTE, 1e300, 0, SONG_EV_NOTE, -1e300, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        song_ev a{}, b{};
        a.type = c.t1;
        a.time = c.time1;
        a.event_id = c.id1;
        b.type = c.t2;
        b.time = c.time2;
        b.event_id = c.id2;
        int r = time_type_eventid_cmp(&a, &b);
        // Just the sign of a comparison counts, so any result is reduced to -1, 0 or 1 before it
        // is compared.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        // Swapping the arguments must turn the sign round, or a sort could not rely on the order.
        int r2 = time_type_eventid_cmp(&b, &a);
        EXPECT_EQ((r2 > 0) - (r2 < 0), -c.sign);
    }
}

// A positive argument n silences track n; zero or a negative one keeps track -n and silences the
// other tracks. So 2 mutes track 2 alone, while -1 leaves just track 1 sounding.
TEST_F(SongTest, MutingTable)
{
    struct Case {
        const char *name;
        int arg;
        bool muted[4]; /* tracks 0..3 */
    } cases[] = {
        {"solo 0 keeps track 0", 0, {false, true, true, true}},
        {"solo 1 keeps track 1", -1, {true, false, true, true}},
        {"solo -2 silences only track 2", 2, {false, false, true, false}},
        {"argument 3 silences track 3", 3, {false, false, false, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the global list. Without the reset, the events of the case before would
        // stay in front and the fixed indices below would point at them.
        song_reset();
        ev(SONG_EV_TEMPO, 0, -2);
        ev(SONG_EV_SS_MASTER_VOLUME, 0, -1);
        for (int t = 0; t < 4; t++) {
            song_ev *e = ev(SONG_EV_NOTE, 0.25 * t, t);
            e->value = 60 + t;
        }
        mute_tracks(c.arg);
        EXPECT_EQ(song[0].type, SONG_EV_TEMPO);
        EXPECT_EQ(song[1].type, SONG_EV_SS_MASTER_VOLUME);
        for (int t = 0; t < 4; t++) {
            // Two global events come first, so the note of track t is at 2 + t; the list is not
            // sorted here.
            EXPECT_EQ(song[2 + t].type, c.muted[t] ? SONG_EV_NOP : SONG_EV_NOTE) << "track " << t;
            EXPECT_EQ(song[2 + t].trk_id, t);
            EXPECT_EQ(song[2 + t].value, 60 + t) << "muting keeps the other fields";
        }
    }
}

// Muting changes the type of an event but leaves its track and time, so a silenced track still
// counts and its end stays at 2.0.
TEST_F(SongTest, MutedTrackStillCountsAndEnds)
{
    ev(SONG_EV_NOTE, 0.5, 0);
    ev(SONG_EV_NOTE, 2.0, 1);
    mute_tracks(1);
    song_sort();
    EXPECT_EQ(n_song_tracks, 2);
    bool found = false;
    for (int n = 0; n < n_song_ev; n++)
        if (song[n].type == SONG_EV_EOT && song[n].trk_id == 1) {
            found = true;
            EXPECT_EQ(song[n].time, 2.0);
        }
    EXPECT_TRUE(found);
}

// INT_MIN asks to keep track 2147483648, one more than an int can hold, so negating it as an int
// would overflow. No track can have that number, hence even track INT_MAX is silenced.
TEST_F(SongTest, MutingExtremeArgumentsIsDefined)
{
    ev(SONG_EV_NOTE, 0, 0);
    ev(SONG_EV_NOTE, 0, INT_MAX);
    mute_tracks(INT_MIN);
    EXPECT_EQ(song[0].type, SONG_EV_NOP);
    EXPECT_EQ(song[1].type, SONG_EV_NOP);
}

TEST_F(SongTest, EventNames)
{
    EXPECT_STREQ(event_name(SONG_EV_TEMPO), "TEMPO--");
    EXPECT_STREQ(event_name(SONG_EV_SS_PORTAMENTO), "PORTMNT");
    EXPECT_STREQ(event_name(SONG_EV_SS_EFF_SQWOBBLE), "SQWOBBL");
    EXPECT_STREQ(event_name(SONG_EV_NOTE_OFF), "NOTEOFF");
    EXPECT_STREQ(event_name(SONG_EV_NOP), "NOP----");
    EXPECT_STREQ(event_name(SONG_EV_SS_CONTROL), "CONTROL");
    EXPECT_STREQ(event_name((song_ev_type)39), "UNKNOWN");
    EXPECT_STREQ(event_name((song_ev_type)-1), "UNKNOWN");
    // This checks the width that keeps the dump's columns aligned, not that each number has a
    // name: "UNKNOWN" is seven characters long too.
    for (int t = 0; t <= SONG_EV_SS_CONTROL; t++)
        EXPECT_EQ(strlen(event_name((song_ev_type)t)), 7u) << t;
}

// TRK, ID and CHN are printed even when zero, the other fields when they hold something. The range
// appears if either end is nonzero, so [0,4] is shown but [0,0] is not, and the -1 in start and
// end leaves no trace in the line.
TEST_F(SongTest, DumpLines)
{
    struct Case {
        const char *name;
        song_ev e;
        const char *line;
    };
    song_ev zero{};
    song_ev note{};
    note.type = SONG_EV_NOTE;
    note.time = 0.25;
    note.frame = 22050;
    note.trk_id = 1;
    note.event_id = 12;
    note.note_id = 3;
    note.value = 60;
    note.vol = 0.75;
    note.len = 0.2;
    song_ev wav{};
    wav.type = SONG_EV_SS_WAV;
    wav.trk_id = 0;
    wav.event_id = 7;
    wav.value = 60;
    wav.min = 48;
    wav.max = 72;
    wav.channel = 1;
    wav.skip_channels = 2;
    wav.name = "piano.wav";
    wav.start = -1;
    wav.end = -1;
    song_ev info{};
    info.type = SONG_EV_SONG_INFO;
    info.msecs = 1500;
    info.trk_id = -1;
    info.event_id = 2;
    info.name = "Title";
    info.str2 = "Author";
    info.amount = 120;
    info.vol = -0.5;
    info.len = -1;
    song_ev meter{};
    meter.type = SONG_EV_METER;
    meter.trk_id = -2;
    meter.event_id = 1;
    meter.min = 0;
    meter.max = 4;
    Case cases[] = {
        {"all-zero record", zero, "  0.000 TEMPO-- TRK:  0 ID:    0 CHN: 0\n"},
        {"note", note,
         "FRM:    22050   0.250 NOTE--- TRK:  1 ID:   12 VAL:  60 NOTE:   3 CHN: 0 VOL: 0.750 LEN:   0.200\n"},
        {"wav", wav,
         "  0.000 WAV---- TRK:  0 ID:    7 VAL:  60 [48,72] CHN: 1 SKIP: 2 NAME: 'piano.wav'\n"},
        {"negative vol and len not printed", info,
         "MS:     1500   0.000 SONGNFO TRK: -1 ID:    2 CHN: 0 AMOUNT: 120.000 NAME: 'Title' STR2: 'Author'\n"},
        {"either of min, max", meter, "  0.000 METER-- TRK: -2 ID:    1 [0,4] CHN: 0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        capture_start();
        dump_song_event(&c.e);
        EXPECT_EQ(capture_stop(), c.line);
    }

    song_ev two[2] = {zero, zero};
    two[1].type = SONG_EV_EOT;
    capture_start();
    dump_song_events(two, 2);
    // The dump of a list closes with an empty line after its last event.
    EXPECT_EQ(capture_stop(),
              "  0.000 TEMPO-- TRK:  0 ID:    0 CHN: 0\n  0.000 EOT---- TRK:  0 ID:    0 CHN: 0\n\n");
}

TEST_F(SongTest, SortPrintsTheGenericDumpWhenTracing)
{
    ev(SONG_EV_TEMPO, 0, -2)->amount = 120.0;
    // Tracing makes song_sort print the list. The one event is global, so there is no track and no
    // end of track in the output.
    settings.trace = 1;
    capture_start();
    song_sort();
    std::string out = capture_stop();
    EXPECT_EQ(out, "\n** GENERIC SONG EVENT DUMP **\n\n"
                   "  0.000 TEMPO-- TRK: -2 ID:    0 CHN: 0 AMOUNT: 120.000\n\n");
}

/* A bar holds whole measures of its meter, exact to the clock's error:
   a bar a hair short or long through summed thirds passes, one short or
   long by any length a score can write does not. */
TEST_F(SongTest, BarCountTable)
{
    double third = 1.0 / 12; /* a triplet eighth */
    struct Case {
        const char *name;
        // Measured in whole notes, as num / den is for one bar: 0.875 against 3/4 is 1.17 bars, so
        // the answer is -1, where cutting off the fraction would give 1.
        double span;
        int num, den;
        int result;
    } cases[] = {
        {"one bar of 4/4", 1.0, 4, 4, 1},
        {"two bars of 4/4", 2.0, 4, 4, 2},
        {"three beats of four", 0.75, 4, 4, -1},
        {"one bar of 3/4", 0.75, 3, 4, 1},
        {"four beats of three", 1.0, 3, 4, -1},
        {"half a beat over (the truncated check missed it)", 0.875, 3, 4, -1},
        {"a tenth of a beat over", 1.025, 4, 4, -1},
        {"a 1/128 note short", 1.0 - 1.0 / 128, 4, 4, -1},
        {"twelve triplet eighths", third * 12, 4, 4, 1},
        {"summed triplet eighths", third + third + third + third + third + third + third + third + third + third + third + third,
         4, 4, 1},
        {"a hair below through summed tenths", 0.1 + 0.2 + 0.3 + 0.1 + 0.1 + 0.1 + 0.1, 4, 4, 1},
        {"6/8", 0.75, 6, 8, 1},
        {"5/8 against 6/8", 0.625, 6, 8, -1},
        {"nothing", 0.0, 4, 4, -1},
        {"backwards", -1.0, 4, 4, -1},
        {"a meter without beats", 1.0, 0, 4, -1},
        {"a beat of 1/0", 1.0, 4, 0, -1},
        {"endless", INFINITY, 4, 4, -1},
        {"not a number", NAN, 4, 4, -1},
        {"more bars than an int counts", 1e300, 4, 4, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        capture_err_start();
        int r = song_bar_count(c.span, c.num, c.den);
        std::string err = capture_err_stop();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(err, "") << "the arithmetic prints nothing";
    }
}

TEST_F(SongTest, BeatsAsAMusicianCountsThem)
{
    struct Case {
        const char *name;
        double span;
        int den;
        const char *text;
    } cases[] = {
        {"three", 0.75, 4, "3"},
        {"three and a half", 0.875, 4, "3 1/2"},
        {"a third of a beat", 1.0 / 12, 4, "1/3"},
        {"two and two thirds", 2.0 / 3, 4, "2 2/3"},
        {"a hair under four is four", 0.1 + 0.2 + 0.3 + 0.1 + 0.1 + 0.1 + 0.1, 4, "4"},
        {"eighths", 0.625, 8, "5"},
        {"a fifth", 0.05, 4, "1/5"},
        {"none", 0.0, 4, "0"},
        {"endless", INFINITY, 4, "inf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[64];
        song_beats_text(c.span, c.den, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.text);
    }
    // Room for two characters and the terminator, so "3 1/2" is cut after the space.
    char tiny[3];
    song_beats_text(0.875, 4, tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "3 ") << "cut to the buffer, still terminated";
}

} // namespace

namespace {

/* Runs f in a child process; its exit status and what it wrote on the
   error stream. */
template <typename F>
std::pair<int, std::string> in_child(F f)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, ""};
    // fork copies unwritten buffers. Flushed first, they hold nothing that a child ending through
    // exit could write a second time.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        // Standard output is discarded, so that the pipe carries the error stream alone.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        f();
        // Reached when f returns. _exit leaves without running the exit handlers inherited from
        // the test program, and the child never gets back into the tests.
        _exit(0);
    }
    // The parent must give up its own writing end, or read would never report the end of the
    // stream.
    close(fds[1]);
    std::string err;
    char buf[256];
    ssize_t n;
    // The pipe is drained before waitpid: a child that writes more than the pipe holds would
    // block, and waiting for it first would never end.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        err.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is told as 128 plus its number, so a segmentation fault (11) gives 139 and
    // cannot pass for an exit status the tests expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), err};
}

std::string many_notes(int n)
{
    std::string s = "z4 ";
    for (int k = 0; k < n; k++)
        s += "c ";
    return s;
}

/* The events of a script count against the song's memory bound: a script
   of more notes than the bound allows is refused with a message and status
   7, before the machine's memory is taken. */
TEST_F(SongTest, EventsAreChargedToTheSongBound)
{
    auto r = in_child([] {
        // 1 MB over 20000 notes leaves about 52 bytes for each, less than one song_ev takes.
        kvor_mem_limit = (size_t)1 << 20;
        settings.verbose = 0;
        compile_kvs_string(many_notes(20000).c_str());
    });
    EXPECT_EQ(r.first, KVOR_EXIT_MEMORY);
    EXPECT_EQ(r.second, "kvor: the song needs more memory than its bound of 1 MB (song events)\n");

    /* within the bound nothing is said, and clearing the list gives its
       charge back */
    kvor_mem_limit = (size_t)1 << 20;
    settings.verbose = 0;
    capture_start();
    EXPECT_EQ(compile_kvs_string(many_notes(1000).c_str()), 0);
    capture_stop();
    EXPECT_GT(kvor_mem_used, 1000 * sizeof(song_ev));
    song_clear();
    EXPECT_EQ(kvor_mem_used, 0u);
    // This part ran in the test process itself, not in a child, so the process-wide accounting is
    // reset before other tests run.
    kvor_mem_reset();
}

/* Under a limit of the address space, a script whose events cannot be
   allocated ends with the out-of-memory message and status 7, not a crash
   or the driver's status 2. */
TEST_F(SongTest, EventsBeyondTheAddressSpaceAreOutOfMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs the address space";
#else
    // Built in the parent, before the limit is set, so that the limit is met while compiling and
    // not while making the text.
    std::string script = many_notes(2000000);
    auto r = in_child([&script] {
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = (rlim_t)192 << 20;
        // Set in the child alone: a lowered hard limit cannot be raised again without privilege
        // and would bind the tests that follow. 192 MB for two million notes is about 100 bytes
        // each, with the program and the script itself to fit in as well.
        setrlimit(RLIMIT_AS, &lim);
        settings.verbose = 0;
        compile_kvs_string(script.c_str());
    });
    EXPECT_EQ(r.first, KVOR_EXIT_MEMORY);
    // Just the start of the message is compared; what stands in the parentheses depends on which
    // allocation fails first.
    EXPECT_NE(r.second.find("kvor: out of memory ("), std::string::npos) << r.second;
#endif
}

} // namespace
