/*
 * Kvorane tests - MIDI files: the song written as a Standard MIDI File,
 * read back by a small reader of our own and compared with the trace dump
 * of the same script, and played by TiMidity++ and FluidSynth.
 */
#include <gtest/gtest.h>

#include "capture.h"
#include "events.h"
#include "fixtures.h"
#include "base/base.h"
#include "midi/midi.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

/* ---- A Standard MIDI File reader, independent of the writer --------- */

struct smf_event {
    long long tick;
    int status;            /* 0x80.. channel messages, 0xff meta */
    int meta;              /* meta type when status is 0xff */
    std::vector<int> data; /* the message's data bytes or the meta's payload */
};

struct smf_file {
    bool ok = false;
    std::string error;
    int format = -1;
    int n_tracks = 0;
    int division = 0;
    std::vector<std::vector<smf_event>> tracks;
};

uint32_t be(const bytes_t &b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | b[at + i];
    return v;
}

/* Reads every chunk and event, with running status; ok only when every
   length fits the file and every track ends with its end-of-track. */
smf_file smf_parse(const bytes_t &b)
{
    smf_file f;
    if (b.size() < 14 || memcmp(b.data(), "MThd", 4) != 0 || be(b, 4, 4) != 6) {
        f.error = "no header";
        return f;
    }
    f.format = (int)be(b, 8, 2);
    f.n_tracks = (int)be(b, 10, 2);
    f.division = (int)be(b, 12, 2);
    size_t at = 14;
    while (at < b.size()) {
        if (at + 8 > b.size() || memcmp(&b[at], "MTrk", 4) != 0) {
            f.error = "bad chunk";
            return f;
        }
        size_t len = be(b, at + 4, 4), p = at + 8, end = p + len;
        if (end > b.size()) {
            f.error = "chunk beyond the file";
            return f;
        }
        std::vector<smf_event> evs;
        long long tick = 0;
        int running = 0;
        bool ended = false;
        auto vlq = [&](long long *v) {
            *v = 0;
            for (int n = 0; n < 4 && p < end; n++) {
                int c = b[p++];
                *v = (*v << 7) | (c & 0x7f);
                if (!(c & 0x80))
                    return true;
            }
            return false;
        };
        while (p < end && !ended) {
            long long delta;
            if (!vlq(&delta)) {
                f.error = "bad delta";
                return f;
            }
            tick += delta;
            if (p >= end)
                break;
            smf_event e{tick, 0, -1, {}};
            int c = b[p];
            if (c == 0xff) {
                if (p + 2 > end) {
                    f.error = "short meta";
                    return f;
                }
                e.status = 0xff;
                e.meta = b[p + 1];
                p += 2;
                long long mlen;
                if (!vlq(&mlen) || p + mlen > end) {
                    f.error = "bad meta length";
                    return f;
                }
                e.data.assign(b.begin() + p, b.begin() + p + mlen);
                p += mlen;
                ended = e.meta == 0x2f;
            }
            else if (c == 0xf0 || c == 0xf7) {
                p++;
                long long slen;
                if (!vlq(&slen) || p + slen > end) {
                    f.error = "bad sysex";
                    return f;
                }
                p += slen;
                continue;
            }
            else {
                if (c & 0x80) {
                    running = c;
                    p++;
                }
                if (running == 0) {
                    f.error = "data without status";
                    return f;
                }
                e.status = running;
                int n = ((running & 0xf0) == 0xc0 || (running & 0xf0) == 0xd0) ? 1 : 2;
                if (p + n > end) {
                    f.error = "short message";
                    return f;
                }
                for (int i = 0; i < n; i++)
                    e.data.push_back(b[p++]);
            }
            evs.push_back(e);
        }
        if (!ended || p != end) {
            f.error = "track without its end";
            return f;
        }
        f.tracks.push_back(evs);
        at = end;
    }
    f.ok = (int)f.tracks.size() == f.n_tracks;
    if (!f.ok)
        f.error = "track count";
    return f;
}

/* The tempo map of a file: seconds at a tick, and the length of one tick
   there. */
struct smf_clock {
    std::vector<std::pair<long long, int>> tempos; /* tick, us per quarter */
    int division;

    explicit smf_clock(const smf_file &f) : division(f.division)
    {
        for (const auto &t : f.tracks)
            for (const smf_event &e : t)
                if (e.status == 0xff && e.meta == 0x51 && e.data.size() == 3)
                    tempos.push_back({e.tick, (e.data[0] << 16) | (e.data[1] << 8) | e.data[2]});
        std::stable_sort(tempos.begin(), tempos.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
    }
    double seconds(long long tick) const
    {
        double s = 0.0;
        long long at = 0;
        int uspq = 500000;
        for (const auto &t : tempos) {
            if (t.first > tick)
                break;
            s += (double)(t.first - at) * uspq / 1e6 / division;
            at = t.first;
            uspq = t.second;
        }
        return s + (double)(tick - at) * uspq / 1e6 / division;
    }
    double tick_seconds(long long tick) const
    {
        int uspq = 500000;
        for (const auto &t : tempos)
            if (t.first <= tick)
                uspq = t.second;
        return (double)uspq / 1e6 / division;
    }
};

/* One sounding note, from either side. */
struct heard_note {
    int key;
    int velocity; /* the file's, or 127 x the dump's volume rounded */
    int channel;
    double on, off; /* seconds */
    double tick_s;  /* seconds of one tick at the note-on (file side) */
};

/* The notes of one track of the file, note-ons in file order, each paired
   with the first later note-off of its key and channel. */
std::vector<heard_note> smf_notes(const smf_file &f, const smf_clock &clk, int track)
{
    std::vector<heard_note> notes;
    std::vector<std::pair<size_t, bool>> open; /* index into notes, closed */
    for (const smf_event &e : f.tracks[track]) {
        int kind = e.status & 0xf0, ch = e.status & 0x0f;
        bool on = kind == 0x90 && e.data[1] > 0;
        bool off = kind == 0x80 || (kind == 0x90 && e.data[1] == 0);
        if (on) {
            notes.push_back({e.data[0], e.data[1], ch, clk.seconds(e.tick), -1.0, clk.tick_seconds(e.tick)});
        }
        else if (off) {
            for (heard_note &n : notes)
                if (n.off < 0 && n.key == e.data[0] && n.channel == ch) {
                    n.off = clk.seconds(e.tick);
                    break;
                }
        }
    }
    return notes;
}

/* The notes of one track as the trace dump's synthesizer list has them:
   note starts in list order, each ended by the note end of its id. */
std::vector<heard_note> dump_notes(const std::string &dump, int track, int rate)
{
    size_t at = dump.find("** SOFTWARE SYNTHESIZER EVENT DUMP **");
    std::istringstream in(at == std::string::npos ? "" : dump.substr(at));
    std::vector<heard_note> notes;
    std::map<int, size_t> by_id;
    std::string line;
    while (std::getline(in, line)) {
        bool on = line.find(" NOTE--- ") != std::string::npos;
        bool off = line.find(" NOTEOFF ") != std::string::npos;
        if (!on && !off)
            continue;
        int frame = 0, trk = 0, val = 0, id = 0;
        double vol = 0.0;
        size_t p;
        if ((p = line.find("FRM:")) != std::string::npos)
            frame = atoi(line.c_str() + p + 4);
        if ((p = line.find("TRK:")) != std::string::npos)
            trk = atoi(line.c_str() + p + 4);
        if ((p = line.find("VAL:")) != std::string::npos)
            val = atoi(line.c_str() + p + 4);
        if ((p = line.find("NOTE:")) != std::string::npos)
            id = atoi(line.c_str() + p + 5);
        if ((p = line.find("VOL:")) != std::string::npos)
            vol = atof(line.c_str() + p + 4);
        if (trk != track)
            continue;
        if (on) {
            by_id[id] = notes.size();
            notes.push_back({val, std::clamp((int)std::floor(vol * 127 + 0.5), 1, 127), -1, (double)frame / rate, -1.0, 0.0});
        }
        else if (by_id.count(id)) {
            notes[by_id[id]].off = (double)frame / rate;
        }
    }
    return notes;
}

struct MidiFile : testing::Test {
    std::string dir;
    std::vector<std::string> env;

    void SetUp() override
    {
        dir = make_temp_dir();
        env = {"HOME=" + dir};
        reset_all();
    }
    void TearDown() override { reset_all(); }
    std::string write(const std::string &name, const std::string &text)
    {
        write_file(dir + "/" + name, text);
        return dir + "/" + name;
    }
    /* Writes the events built in this process to a file and reads it back. */
    smf_file write_and_read(int *status)
    {
        std::string path = dir + "/t.mid";
        capture_err_start();
        *status = midi_file_write(path.c_str());
        capture_err_stop();
        return smf_parse(read_file(path));
    }
};

void note_ev(double time, int trk, int value, double len, double vol)
{
    song_ev *e = ev(SONG_EV_NOTE, time, trk);
    e->value = value;
    e->len = len;
    e->vol = vol;
}

void channel_ev(double time, int trk, int stored_channel)
{
    ev(SONG_EV_MIDI_CHANNEL, time, trk)->channel = stored_channel;
}

/* The script of the round trip: two tracks on their own channels with a
   program, tempo changes inside notes, a 3/4 meter, a back step that moves
   every later event, staccato, several volumes, chords, and a third track
   with no MIDI channel, which gets the first channel no track names. */
const char ROUND_TRIP_SCRIPT[] =
    "{ midi_channel 1 } { midi_program 5 } T 90 M 3/4 z4 c d e | f8 g a2 < c ; e ; g >\n"
    "\\ { midi_channel 10 } o 3 v 0.5 c2 k4 e4 T 140 g1 v 1.0 s 0.5 z16 c c c c T 61 d8 e f\n"
    "\\ o 4 c d e f\n";

TEST_F(MidiFile, ReadBackEqualsTheTraceDump)
{
    std::string script = write("song.kvs", ROUND_TRIP_SCRIPT);
    std::string mid = dir + "/song.mid";

    run_result w = run_kvor({"-M", "-o", mid, script}, dir, env);
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    run_result t = run_kvor({"-T", script}, dir, env);
    ASSERT_EQ(t.status, 0) << t.out;

    smf_file f = smf_parse(read_file(mid));
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.format, 1);
    EXPECT_GE(f.division, 480) << "ticks per quarter note";
    ASSERT_EQ(f.n_tracks, 4) << "the tempo track and the three tracks of the score";

    /* the first track holds the tempo and meter changes and no notes */
    int tempos = 0, meters = 0;
    for (const smf_event &e : f.tracks[0]) {
        EXPECT_EQ(e.status, 0xff) << "only meta events in the first track";
        tempos += e.meta == 0x51;
        if (e.meta == 0x58) {
            meters++;
            ASSERT_EQ(e.data.size(), 4u);
            EXPECT_EQ(e.tick, 0);
            EXPECT_EQ(e.data[0], 3) << "3/4";
            EXPECT_EQ(e.data[1], 2);
        }
    }
    EXPECT_EQ(tempos, 3) << "120 and 90 share tick 0, where the later one counts; then 140 and 61";
    EXPECT_EQ(meters, 1) << "the score's 3/4 alone, not the 4/4 of the start before it";

    smf_clock clk(f);
    struct Side {
        int file_track, score_track, channel;
    } sides[] = {{1, 0, 0}, {2, 1, 9}, {3, 2, 1}};
    for (const Side &s : sides) {
        SCOPED_TRACE("score track " + std::to_string(s.score_track));
        std::vector<heard_note> got = smf_notes(f, clk, s.file_track);
        std::vector<heard_note> want = dump_notes(t.out, s.score_track, 44100);
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE("note " + std::to_string(i));
            EXPECT_EQ(got[i].key, want[i].key);
            EXPECT_EQ(got[i].channel, s.channel);
            EXPECT_EQ(got[i].velocity, want[i].velocity);
            /* within one tick, and a frame for the dump's own rounding */
            double tol = got[i].tick_s + 1.0 / 44100;
            EXPECT_NEAR(got[i].on, want[i].on, tol);
            ASSERT_GE(got[i].off, 0.0) << "every note has its note-off";
            EXPECT_NEAR(got[i].off, want[i].off, tol);
        }
    }

    /* the program change comes before the first note of its track */
    ASSERT_FALSE(f.tracks[1].empty());
    EXPECT_EQ(f.tracks[1][0].status, 0xc0);
    EXPECT_EQ(f.tracks[1][0].data[0], 5);
}

/* Our peers play the file: each renders it to a WAV file that holds
   sound for the notes. */
TEST_F(MidiFile, PeersPlayIt)
{
    std::string script = write("song.kvs", ROUND_TRIP_SCRIPT);
    std::string mid = dir + "/song.mid";
    ASSERT_EQ(run_kvor({"-M", "-o", mid, script}, dir, env).status, 0);
    const std::string bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

    struct Case {
        const char *name;
        const char *program;
        std::string command; /* renders mid to the WAV file named last */
    } cases[] = {
        {"TiMidity++", "timidity", "timidity -Ow -o '" + dir + "/timidity.wav' '" + mid + "'"},
        {"FluidSynth", "fluidsynth", "fluidsynth -ni -F '" + dir + "/fluidsynth.wav' '" + bank + "' '" + mid + "'"},
    };
    int played = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string has = std::string("command -v ") + c.program + " >/dev/null 2>&1";
        if (system(has.c_str()) != 0 || (std::string(c.program) == "fluidsynth" && !file_exists(bank)))
            continue;
        std::string log = dir + "/" + c.program + ".log";
        ASSERT_EQ(system((c.command + " >'" + log + "' 2>&1").c_str()), 0) << read_text_file(log);
        bytes_t w = read_file(dir + "/" + c.program + ".wav");
        ASSERT_GT(w.size(), 44u) << read_text_file(log);
        int loud = 0;
        for (size_t i = 44; i + 1 < w.size(); i += 2)
            loud += std::abs((int16_t)(w[i] | (w[i + 1] << 8))) > 1000;
        EXPECT_GT(loud, 1000) << "the player heard the notes";
        played++;
    }
    if (played == 0)
        GTEST_SKIP() << "neither TiMidity++ nor FluidSynth is installed";
}

TEST_F(MidiFile, FileNamesAndFailures)
{
    std::string script = write("s.kvs", "{ midi_channel 2 } z4 c d\n");
    std::string dev = write("midi.dev", "untouched");
    struct Case {
        const char *name;
        std::string out;
        int status;
        bool midi_written;
        const char *message;
    } cases[] = {
        {".mid", dir + "/a.mid", 0, true, ""},
        {".midi", dir + "/b.midi", 0, true, ""},
        {"either case", dir + "/C.MID", 0, true, ""},
        {"any other name stays a device", dev, 0, false, ""},
        {"a missing directory", dir + "/no/such/x.mid", 2, false, "kvor: can't create MIDI file '"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_kvor({"-M", "-o", c.out, script}, dir, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        if (c.midi_written)
            EXPECT_TRUE(smf_parse(read_file(c.out)).ok);
        else
            EXPECT_FALSE(smf_parse(read_file(c.out)).ok);
    }
    EXPECT_EQ(read_text_file(dev), "untouched");

    /* a script that does not compile writes no file */
    std::string bad = write("bad.kvs", "{ midi_channel 1 } c4 )\n");
    run_result b = run_kvor({"-M", "-o", dir + "/bad.mid", bad}, dir, env);
    EXPECT_EQ(b.status, 3);
    EXPECT_FALSE(file_exists(dir + "/bad.mid"));

    /* a song without notes: a file of its tempo track alone, and a word
       on why it holds no notes */
    std::string plain = write("plain.kvs", "T 100 z4 r r\n");
    run_result p = run_kvor({"-M", "-o", dir + "/plain.mid", plain}, dir, env);
    EXPECT_EQ(p.status, 0);
    const std::string no_notes = "kvor: the score has no notes that a MIDI file can hold; the file holds its tempo "
                                 "track alone\n";
    ASSERT_GE(p.err.size(), no_notes.size());
    EXPECT_EQ(p.err.substr(p.err.size() - no_notes.size()), no_notes) << p.err;
    EXPECT_EQ(p.out, "");
    smf_file pf = smf_parse(read_file(dir + "/plain.mid"));
    ASSERT_TRUE(pf.ok) << pf.error;
    EXPECT_EQ(pf.n_tracks, 1);
    run_result q = run_kvor({"-D", "0", "-M", "-o", dir + "/quiet.mid", plain}, dir, env);
    EXPECT_EQ(q.err, "") << "not at verbosity 0";

    /* a full disk: the write fails, status 6, and no broken file stays */
    std::string full = dir + "/full.mid";
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    run_result r = run_kvor({"-M", "-o", full, script}, dir, env);
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(r.err.rfind("kvor: can't write MIDI file '" + full + "': No space left on device\n", 0), 0u) << r.err;

    /* the device itself is never removed: a node of the full device under
       a .mid name (only root can make one) stays after the failed write */
    std::string node = dir + "/node.mid";
    if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
        run_result n = run_kvor({"-M", "-o", node, script}, dir, env);
        EXPECT_EQ(n.status, 6) << n.err;
        struct stat st;
        ASSERT_EQ(lstat(node.c_str(), &st), 0) << "the device node was removed";
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

/* Events built in the test, written by midi_file_write and read back:
   what the file can hold, and what it must never hold. */
TEST_F(MidiFile, EdgesOfWhatAFileHolds)
{
    startup();
    channel_ev(0.0, 0, 0);
    channel_ev(0.0, 1, 16);        /* channel 17: beyond a file's 16 */
    note_ev(0.0, 0, 60, 0.0, 0.0); /* no length, no volume */
    note_ev(0.25, 0, 62, 0.25, 1.0);
    note_ev(0.25, 1, 64, 0.25, 1.0);               /* on channel 17: left out */
    ev(SONG_EV_MIDI_PROGRAM, 0.5, 0)->value = 128; /* beyond 127: left out */
    note_ev(0.5, 0, 64, 0.25, 2.0);                /* volume above 1 */

    int status;
    smf_file f = write_and_read(&status);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(f.ok) << f.error;
    ASSERT_EQ(f.n_tracks, 2) << "the track on channel 17 has nothing a file can hold";

    std::vector<smf_event> &t = f.tracks[1];
    ASSERT_EQ(t.size(), 7u) << "three notes on and off, the end of the track";
    /* the note without length still sounds for one tick, its note-off after
       its note-on; velocity held to 1..127 */
    EXPECT_EQ(t[0].status, 0x90);
    EXPECT_EQ(t[0].data[1], 1);
    EXPECT_EQ(t[1].status, 0x80);
    EXPECT_EQ(t[1].tick, t[0].tick + 1);
    EXPECT_EQ(t[2].data[1], 127);
    EXPECT_EQ(t[2].tick, MIDI_FILE_PPQ) << "a quarter note in";
    /* a note-off and a note-on of one tick: the note-off first */
    EXPECT_EQ(t[3].status, 0x80);
    EXPECT_EQ(t[4].status, 0x90);
    EXPECT_EQ(t[3].tick, t[4].tick);
    EXPECT_EQ(t[4].data[1], 127);
}

/* Every track of the score with a MIDI channel is a track of the file,
   however many there are, as far as the 16 bits of the header's count;
   beyond them the file is refused with a word, and none is made. */
TEST_F(MidiFile, EveryTrackUpToWhatTheHeaderCounts)
{
    struct Case {
        int tracks; /* score tracks, each with a channel and one note */
        int status;
    } cases[] = {
        {300, KVOR_EXIT_OK},
        {65534, KVOR_EXIT_OK},
        {65535, KVOR_EXIT_WRITE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tracks);
        reset_all();
        unlink((dir + "/t.mid").c_str());
        startup();
        for (int t = 0; t < c.tracks; t++) {
            channel_ev(0.0, t, t % 16);
            note_ev(0.0, t, 60 + t % 12, 0.25, 1.0);
        }
        std::string path = dir + "/t.mid";
        capture_err_start();
        capture_start();
        int status = midi_file_write(path.c_str());
        capture_stop();
        std::string err = capture_err_stop();
        EXPECT_EQ(status, c.status);
        if (c.status != KVOR_EXIT_OK) {
            EXPECT_FALSE(file_exists(path));
            EXPECT_EQ(err, "kvor: can't write MIDI file '" + path + "': " + std::to_string(c.tracks) +
                               " tracks have notes or programs on a MIDI channel, and a MIDI file holds "
                               "65534 besides its tempo track\n");
            continue;
        }
        EXPECT_EQ(err, "");
        smf_file f = smf_parse(read_file(path));
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_EQ(f.n_tracks, c.tracks + 1);
        ASSERT_EQ((int)f.tracks.size(), c.tracks + 1);
        /* the last track of the score too: its note on its channel */
        const std::vector<smf_event> &last = f.tracks.back();
        ASSERT_EQ(last.size(), 3u);
        EXPECT_EQ(last[0].status, 0x90 | ((c.tracks - 1) % 16));
        EXPECT_EQ(last[0].data[0], 60 + (c.tracks - 1) % 12);
    }
}

TEST_F(MidiFile, TemposAndBackStepsBeyondTheUsual)
{
    struct Case {
        const char *name;
        double tempo;
        int uspq; /* the tempo the file holds */
    } cases[] = {
        {"120", 120.0, 500000},
        {"a tempo too slow for three bytes", 1.0, 0xFFFFFF},
        {"a tempo too fast for one microsecond", 1e9, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_all();
        startup();
        ev(SONG_EV_TEMPO, 0.0, -1)->amount = c.tempo;
        channel_ev(0.0, 0, 3);
        /* a back step early in the song would put the note before the start */
        ev(SONG_EV_BACK, 0.0, 0)->len = 1.0;
        note_ev(0.0, 0, 60, 0.25, 0.5);
        note_ev(2.0, 0, 61, 0.25, 0.5);

        int status;
        smf_file f = write_and_read(&status);
        EXPECT_EQ(status, 0);
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_EQ(f.n_tracks, 2);
        int uspq = -1;
        for (const smf_event &e : f.tracks[0])
            if (e.meta == 0x51)
                uspq = (e.data[0] << 16) | (e.data[1] << 8) | e.data[2];
        EXPECT_EQ(uspq, c.uspq);
        const std::vector<smf_event> &t = f.tracks[1];
        ASSERT_EQ(t.size(), 5u);
        EXPECT_EQ(t[0].tick, 0) << "held at the start of the file";
        EXPECT_EQ(t[0].status, 0x93);
        for (size_t i = 1; i < t.size(); i++)
            EXPECT_GE(t[i].tick, t[i - 1].tick);
    }
}

/* A song longer than a file's ticks can count: the late notes are held
   at the last tick, still each after its note-on, and every delta is a
   valid variable-length number. */
TEST_F(MidiFile, TimesBeyondWhatTicksCount)
{
    startup();
    channel_ev(0.0, 0, 0);
    channel_ev(0.0, 1, 1);
    note_ev(1.0, 0, 60, 0.25, 0.5);
    note_ev(1e7, 0, 62, 0.25, 0.5);
    note_ev(1e300, 0, 64, 1e300, 0.5);
    note_ev(1e6, 1, 65, 0.25, 0.5); /* the first event of its track, far out */

    int status;
    smf_file f = write_and_read(&status);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(f.ok) << f.error;
    const std::vector<smf_event> &t = f.tracks[1];
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[0].tick, 4 * MIDI_FILE_PPQ);
    for (size_t i = 2; i < 4; i++) {
        EXPECT_EQ(t[i].status, 0x90);
        EXPECT_EQ(t[i].tick, 0x0FFFFFFE);
        EXPECT_EQ(t[i + 2].status, 0x80);
        EXPECT_EQ(t[i + 2].tick, 0x0FFFFFFF);
        EXPECT_EQ(t[i + 2].data[0], t[i].data[0]);
    }
    ASSERT_EQ(f.n_tracks, 3);
    ASSERT_EQ(f.tracks[2].size(), 3u);
    EXPECT_EQ(f.tracks[2][0].tick, 0x0FFFFFFE);
}

TEST_F(MidiFile, NamesThatAskForAFile)
{
    struct Case {
        const char *name;
        bool file;
    } cases[] = {
        {"x.mid", true},
        {"x.MIDI", true},
        {"dir/x.Mid", true},
        {"x.mid.bak", false},
        {"x.mi", false},
        {"/dev/midi", false},
        {"x.midi2", false},
        {".mid", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(midi_file_name(c.name), c.file);
    }
    EXPECT_FALSE(midi_file_name(nullptr));
}

/* ---- The track controllers ------------------------------------------ */

/* The controller messages of a file's track (control changes and the
   pitch wheel), in file order. */
struct ctl_msg {
    long long tick;
    int status;
    int a, b; /* the data bytes */
};

std::vector<ctl_msg> ctl_msgs(const smf_file &f, int track)
{
    std::vector<ctl_msg> out;
    for (const smf_event &e : f.tracks[track]) {
        int kind = e.status & 0xf0;
        if (kind == 0xb0 || kind == 0xe0)
            out.push_back({e.tick, e.status, e.data[0], e.data[1]});
        else if (kind == 0xd0)
            out.push_back({e.tick, e.status, e.data[0], -1});
    }
    return out;
}

struct MidiControllers : MidiFile {
    /* The file written for a script, read back. */
    smf_file file_of(const std::string &script)
    {
        std::string kvs = write("c.kvs", script);
        std::string mid = dir + "/c.mid";
        run_result r = run_kvor({"-M", "-o", mid, kvs}, dir, env);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return smf_parse(read_file(mid));
    }
};

/* Each controller set at a tick, as the message a receiver reads: at 120
   quarter notes per minute and 960 ticks a quarter, on the channel of
   { midi_channel 2 }. */
TEST_F(MidiControllers, EachSetAtItsTick)
{
    struct Case {
        const char *name;
        const char *script; /* after "{ midi_channel 2 } T 120 " */
        std::vector<ctl_msg> want;
    } cases[] = {
        {"volume", "{ track_volume 0.5 } c4", {{0, 0xb1, 7, 64}}},
        {"volume 0 and 1", "{ track_volume 0 } c4 { track_volume 1 } c4", {{0, 0xb1, 7, 0}, {960, 0xb1, 7, 127}}},
        {"expression", "c4 { expression 0.25 } c4", {{960, 0xb1, 11, 32}}},
        {"pan left, centre, right", "{ pan -1 } c4 { pan 0 } c4 { pan 1 } c4", {{0, 0xb1, 10, 0}, {960, 0xb1, 10, 64}, {1920, 0xb1, 10, 127}}},
        {"pan halfway right", "c2 { pan 0.5 } c4", {{1920, 0xb1, 10, 96}}},
        {"pedal", "{ pedal down } c4 c4 { pedal up } c4", {{0, 0xb1, 64, 127}, {1920, 0xb1, 64, 0}}},
        {"modulation", "r8 { modulation 0.3 } c4", {{480, 0xb1, 1, 38}}},
        {"bend up half, down whole, up whole", "{ bend 0.5 } c4 { bend -1 } c4 { bend 1 } c4 { bend 0 } c4", {{0, 0xe1, 0, 96}, {960, 0xe1, 0, 0}, {1920, 0xe1, 127, 127}, {2880, 0xe1, 0, 64}}},
        {"a bend range of 12 before the bend", "{ bend_range 12 } { bend 1 } c4", {{0, 0xb1, 101, 0}, {0, 0xb1, 100, 0}, {0, 0xb1, 6, 12}, {0, 0xb1, 38, 0}, {0, 0xe1, 127, 127}}},
        {"the default range sends no RPN", "{ bend_range 2 } { bend -0.5 } c4", {{0, 0xe1, 0, 32}}},
        {"a range changed back to 2 is sent", "{ bend_range 7 } c4 { bend_range 2 } c4 { bend_range 2 } c4", {{0, 0xb1, 101, 0}, {0, 0xb1, 100, 0}, {0, 0xb1, 6, 7}, {0, 0xb1, 38, 0}, {960, 0xb1, 101, 0}, {960, 0xb1, 100, 0}, {960, 0xb1, 6, 2}, {960, 0xb1, 38, 0}}},
        {"a range in cents", "{ bend_range 0.5 } c4", {{0, 0xb1, 101, 0}, {0, 0xb1, 100, 0}, {0, 0xb1, 6, 0}, {0, 0xb1, 38, 50}}},
        {"a tempo change moves the ticks", "c4 T 60 c4 { pan 1 } c4", {{1920, 0xb1, 10, 127}}},
        {"reverb send", "{ reverb_send 0.4 } c4 { reverb_send 1 } c4", {{0, 0xb1, 91, 51}, {960, 0xb1, 91, 127}}},
        {"chorus send", "c4 { chorus_send 0.2 } c4 { chorus_send 0 } c4", {{960, 0xb1, 93, 25}, {1920, 0xb1, 93, 0}}},
        {"channel pressure", "{ pressure 0.5 } c4 { pressure 1 } c4", {{0, 0xd1, 64, -1}, {960, 0xd1, 127, -1}}},
        {"fine tune as RPN 1 about 8192", "{ fine_tune 50 } c4 { fine_tune -100 } c4 { fine_tune 0 } c4", {{0, 0xb1, 101, 0}, {0, 0xb1, 100, 1}, {0, 0xb1, 6, 96}, {0, 0xb1, 38, 0}, {960, 0xb1, 101, 0}, {960, 0xb1, 100, 1}, {960, 0xb1, 6, 0}, {960, 0xb1, 38, 0}, {1920, 0xb1, 101, 0}, {1920, 0xb1, 100, 1}, {1920, 0xb1, 6, 64}, {1920, 0xb1, 38, 0}}},
        {"coarse tune as RPN 2 about 64", "{ coarse_tune -12 } c4 { coarse_tune 7 } c4", {{0, 0xb1, 101, 0}, {0, 0xb1, 100, 2}, {0, 0xb1, 6, 52}, {0, 0xb1, 38, 0}, {960, 0xb1, 101, 0}, {960, 0xb1, 100, 2}, {960, 0xb1, 6, 71}, {960, 0xb1, 38, 0}}},
        {"the three actions", "c4 { sound_off } c4 { notes_off } c4 { reset_controllers } c4", {{960, 0xb1, 120, 0}, {1920, 0xb1, 123, 0}, {2880, 0xb1, 121, 0}}},
        {"controller numbers the synthesizer plays", "{ control 7 90 } { control 10 20 } { control 64 127 } { control 1 5 } c4", {{0, 0xb1, 7, 90}, {0, 0xb1, 10, 20}, {0, 0xb1, 64, 127}, {0, 0xb1, 1, 5}}},
        {"a controller number it does not play goes out as it is", "c4 { control 74 33 } c4", {{960, 0xb1, 74, 33}}},
        {"the sends", "{ control 91 40 } { control 93 127 } c4", {{0, 0xb1, 91, 40}, {0, 0xb1, 93, 127}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        smf_file f = file_of(std::string("{ midi_channel 2 } T 120 ") + c.script + "\n");
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_EQ(f.n_tracks, 2);
        std::vector<ctl_msg> got = ctl_msgs(f, 1);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].tick, c.want[i].tick);
            EXPECT_EQ(got[i].status, c.want[i].status);
            EXPECT_EQ(got[i].a, c.want[i].a);
            EXPECT_EQ(got[i].b, c.want[i].b);
        }
    }
}

/* On one tick a note ends before a controller changes and a note starts
   after it: the pedal going down there does not hold the note that ends,
   and the note that starts has the new pan. */
TEST_F(MidiControllers, OnOneTickNoteOffsThenControllersThenNoteOns)
{
    smf_file f = file_of("{ midi_channel 1 } T 120 s 1 c4 { pedal down } { pan 1 } d4\n");
    ASSERT_TRUE(f.ok) << f.error;
    std::vector<int> kinds;
    for (const smf_event &e : f.tracks[1])
        if (e.tick == 960 && e.status != 0xff)
            kinds.push_back(e.status & 0xf0);
    EXPECT_EQ(kinds, (std::vector<int>{0x80, 0xb0, 0xb0, 0x90}));
}

/* A track that names no MIDI channel carries its controllers on the
   channel it is given, the first that no other track names. */
TEST_F(MidiControllers, OnTheChannelOfATrackThatNamesNone)
{
    smf_file f = file_of("T 120 { pan 1 } { pan -1 1 } c4\n\\ { midi_channel 1 } c4\n");
    ASSERT_TRUE(f.ok) << f.error;
    ASSERT_EQ(f.n_tracks, 3);
    std::vector<ctl_msg> m = ctl_msgs(f, 1);
    ASSERT_FALSE(m.empty());
    for (const ctl_msg &c : m)
        EXPECT_EQ(c.status, 0xb1) << "channel 2: channel 1 is named by the other track";
}

/* The value a message carries in the units of the ramp: 0..127, or the
   14-bit wheel. */
int ctl_value(const ctl_msg &m)
{
    return (m.status & 0xf0) == 0xe0 ? (m.b << 7) | m.a : m.b;
}

/* A ramp goes out as a series that follows the line from the value held
   to the target: no step over 1 (7 bits) or 128 (the wheel's 14 bits),
   no gap over 10 ms while a value that the message can tell apart moves,
   each value within a step of the line at its time, and the target at
   the ramp's end exactly. */
TEST_F(MidiControllers, ARampIsASeriesThatFollowsItsLine)
{
    struct Case {
        const char *name;
        const char *script; /* the set at 0, then the ramp after "r4" (0.5 s at 120) */
        int status, cc;     /* the message of the series; cc -1 for the wheel */
        double from, to;    /* the values in the message's units */
        double start_s, end_s;
        int max_step;
    } cases[] = {
        {"pan left to right over a whole note", "{ pan -1 } r4 { pan 0.984375 1 }", 0xb0, 10, 0, 127, 0.5, 2.5, 1},
        {"expression down over a quarter", "r4 { expression 0 4 }", 0xb0, 11, 127, 0, 0.5, 1.0, 1},
        {"volume up fast, over a 32nd", "{ track_volume 0 } r4 { track_volume 1 32 }", 0xb0, 7, 0, 127, 0.5, 0.5625, 1},
        {"modulation slowly over four whole notes", "r4 { modulation 0.1 1 } c1 c1 c1 c1", 0xb0, 1, 0, 12.7, 0.5, 2.5, 1},
        {"pan all the way right: the line goes to 128, the message to 127", "r4 { pan 1 1 }", 0xb0, 10, 64, 128, 0.5, 2.5, 1},
        {"pan a little over two whole notes", "r4 { pan 0.1 1 } c1 c1", 0xb0, 10, 64, 70.4, 0.5, 2.5, 1},
        {"reverb send up over a whole note", "r4 { reverb_send 1 1 }", 0xb0, 91, 0, 127, 0.5, 2.5, 1},
        {"chorus send down over a half", "{ chorus_send 0.5 } r4 { chorus_send 0 2 }", 0xb0, 93, 63.5, 0, 0.5, 1.5, 1},
        {"a bend up over a whole note", "r4 { bend 1 1 }", 0xe0, -1, 8192, 16383, 0.5, 2.5, 128},
        {"a bend down over a quarter", "r4 { bend -1 4 }", 0xe0, -1, 8192, 0, 0.5, 1.0, 128},
        {"a bend slowly over four whole notes", "{ bend 0.9 } r4 { bend 1 1 } c1 c1 c1", 0xe0, -1, 15565, 16383, 0.5, 2.5, 128},
        {"a bend of a range of 12: steps of a cent at most", "{ bend_range 12 } r4 { bend 1 1 }", 0xe0, -1, 8192, 16383, 0.5, 2.5, 6},
        {"a bend of a range of 2 over a quarter: steps of a cent at most", "r4 { bend 1 4 }", 0xe0, -1, 8192, 16383, 0.5, 1.0, 40},
        {"a pan across a tempo change: its length at the tempo of its start",
         "{ pan -1 } r4 { pan 0.984375 1 } c4 T 60 c1 c1", 0xb0, 10, 0, 127, 0.5, 2.5, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        smf_file f = file_of(std::string("{ midi_channel 1 } T 120 ") + c.script + " c1 c1\n");
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_EQ(f.n_tracks, 2);
        smf_clock clk(f);
        std::vector<ctl_msg> series;
        for (const ctl_msg &m : ctl_msgs(f, 1))
            if ((m.status & 0xf0) == c.status && (c.cc < 0 || m.a == c.cc) && clk.seconds(m.tick) > c.start_s - 1e-9)
                series.push_back(m);
        ASSERT_GE(series.size(), 2u);

        int target = (int)std::lround(std::min(c.to, c.status == 0xe0 ? 16383.0 : 127.0));
        EXPECT_EQ(ctl_value(series.back()), target);
        EXPECT_NEAR(clk.seconds(series.back().tick), c.end_s, 0.0006) << "the target at the ramp's end";

        double per_s = std::fabs(c.to - c.from) / (c.end_s - c.start_s); /* units a second */
        int prev = (int)std::lround(c.from);
        double prev_s = c.start_s;
        for (size_t i = 0; i < series.size(); i++) {
            SCOPED_TRACE(i);
            double s = clk.seconds(series[i].tick);
            int v = ctl_value(series[i]);
            EXPECT_LE(std::abs(v - prev), c.max_step) << "a step of the series";
            EXPECT_NE(v, prev) << "a message that changes nothing";
            EXPECT_GE(s, prev_s - 1e-9);
            /* a gap over 10 ms only where the line moves less than one
               value the message tells apart (and a tick of rounding); a
               target between two values, or beyond what the message
               holds, waits for the ramp's end */
            double one_step_s = 1.0 / per_s + clk.tick_seconds(series[i].tick);
            bool waits = i + 1 == series.size() && std::fabs(c.to - target) > 1e-9;
            if (!waits) {
                EXPECT_LE(s - prev_s, std::max(0.010, one_step_s) + 1e-9) << "a gap of the series";
            }
            double line = c.from + (c.to - c.from) * std::clamp((s - c.start_s) / (c.end_s - c.start_s), 0.0, 1.0);
            EXPECT_LE(std::fabs(v - line), c.max_step + per_s * clk.tick_seconds(series[i].tick)) << "on the line";
            prev = v;
            prev_s = s;
        }
    }
}

/* A pressure ramp goes out as a dense series like the controllers', and a
   reset of the controllers ends a ramp of one it resets: nothing of the
   ramp follows it, and a later ramp starts from the default. */
TEST_F(MidiControllers, PressureRampsAndAResetThatEndsOne)
{
    smf_file f = file_of("{ midi_channel 1 } T 120 { expression 0.5 } { pressure 1 1 } c4 { reset_controllers } c4 { expression 0 2 } c2\n");
    ASSERT_TRUE(f.ok) << f.error;
    std::vector<ctl_msg> got = ctl_msgs(f, 1);
    int pressure = 0, last_pressure = -1;
    long long reset_tick = -1;
    std::vector<int> expression;
    for (const ctl_msg &m : got) {
        if (m.status == 0xd0) {
            EXPECT_LT(m.tick, 960) << "the ramp went on after the reset";
            EXPECT_GT(m.a, last_pressure);
            last_pressure = m.a;
            pressure++;
        }
        if (m.status == 0xb0 && m.a == 121)
            reset_tick = m.tick;
        if (m.status == 0xb0 && m.a == 11 && m.tick > 0)
            expression.push_back(m.b);
    }
    /* a quarter of the way to 127 by the reset: one message a step */
    EXPECT_NEAR(last_pressure, 32, 1);
    EXPECT_EQ(pressure, last_pressure);
    EXPECT_EQ(reset_tick, 960);
    /* from 127, where the reset put it, not the 64 set before */
    ASSERT_FALSE(expression.empty());
    EXPECT_EQ(expression.front(), 126);
    EXPECT_EQ(expression.back(), 0);
}

/* A new value of the controller cuts its ramp short: the series stops
   before it, and nothing of the old ramp comes after. */
TEST_F(MidiControllers, ANewValueCutsTheRampShort)
{
    smf_file f = file_of("{ midi_channel 1 } T 120 { pan -1 } { pan 1 1 } r2 { pan 0 } c1 c1\n");
    ASSERT_TRUE(f.ok) << f.error;
    std::vector<ctl_msg> pan;
    for (const ctl_msg &m : ctl_msgs(f, 1))
        if (m.a == 10)
            pan.push_back(m);
    ASSERT_GE(pan.size(), 3u);
    EXPECT_EQ(pan.back().tick, 1920);
    EXPECT_EQ(pan.back().b, 64);
    const ctl_msg &before = pan[pan.size() - 2];
    EXPECT_LT(before.tick, 1920);
    EXPECT_GE(before.b, 62) << "halfway along the line when it was cut";
    EXPECT_LE(before.b, 64);
}

/* FluidSynth plays a pan ramp of the file from the left side to the
   right one. */
TEST_F(MidiControllers, FluidSynthPlaysAPanRampFromSideToSide)
{
    const std::string bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    if (system("command -v fluidsynth >/dev/null 2>&1") != 0 || !file_exists(bank))
        GTEST_SKIP() << "FluidSynth or its bank is not installed";
    std::string kvs = write("pan.kvs", "{ midi_channel 1 } { midi_program 80 } T 60 s 1 { pan -1 } { pan 1 1 } c1\n");
    std::string mid = dir + "/pan.mid";
    ASSERT_EQ(run_kvor({"-M", "-o", mid, kvs}, dir, env).status, 0);
    std::string wav = dir + "/pan.wav", log = dir + "/fs.log";
    std::string cmd = "fluidsynth -ni -F '" + wav + "' -r 44100 '" + bank + "' '" + mid + "' >'" + log + "' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << read_text_file(log);
    wav_file w = read_wav(wav);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.channels, 2);
    /* the energy of each side over the first half second of the
       four-second note and a quarter second before its end */
    auto energy = [&](double from_s, double to_s, int ch) {
        double sum = 0.0;
        for (size_t i = (size_t)(from_s * w.rate); i < (size_t)(to_s * w.rate) && i < w.frames(); i++)
            sum += (double)w.at(i, ch) * w.at(i, ch);
        return sum;
    };
    double l0 = energy(0.05, 0.5, 0), r0 = energy(0.05, 0.5, 1);
    double l1 = energy(3.65, 3.9, 0), r1 = energy(3.65, 3.9, 1);
    ASSERT_GT(l0 + r0, 0.0);
    ASSERT_GT(l1 + r1, 0.0);
    EXPECT_GT(l0, 10.0 * r0) << "the left side at the start";
    EXPECT_GT(r1, 10.0 * l1) << "the right side at the end";
}

/* Values and lengths no score writes still give a valid file: every
   controller held to what its message carries, the series of a ramp
   bounded by its steps, every tick in order. */
TEST_F(MidiControllers, AbsurdValuesStayDefined)
{
    const double inf = INFINITY, nan = NAN;
    struct Case {
        const char *name;
        int control;
        double amount, len;
    } cases[] = {
        {"an infinite volume", SONG_CTL_VOLUME, inf, 0.0},
        {"a volume below nothing, ramped", SONG_CTL_VOLUME, -1e300, 1.0},
        {"a NaN pan", SONG_CTL_PAN, nan, 0.0},
        {"a pan ramp of NaN length", SONG_CTL_PAN, 0.0, nan},
        {"a bend ramp longer than ticks count", SONG_CTL_BEND, -1.0, 1e300},
        {"a bend ramp of infinite length", SONG_CTL_BEND, 1.0, inf},
        {"a bend beyond the wheel", SONG_CTL_BEND, 1e9, 0.25},
        {"a bend range beyond 96", SONG_CTL_BEND_RANGE, 1e9, 0.0},
        {"a negative bend range", SONG_CTL_BEND_RANGE, -5.0, 0.0},
        {"modulation ramped backwards in time", SONG_CTL_MODULATION, 100.0, -1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_all();
        startup();
        channel_ev(0.0, 0, 0);
        note_ev(0.0, 0, 60, 0.25, 0.5);
        song_ev *e = ev(SONG_EV_SS_CONTROL, 0.125, 0);
        e->value = c.control;
        e->amount = c.amount;
        e->len = c.len;
        note_ev(0.5, 0, 62, 0.25, 0.5);

        int status;
        smf_file f = write_and_read(&status);
        EXPECT_EQ(status, 0);
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_EQ(f.n_tracks, 2);
        std::vector<ctl_msg> msgs = ctl_msgs(f, 1);
        EXPECT_FALSE(msgs.empty());
        EXPECT_LE(msgs.size(), 16384u);
        for (size_t i = 0; i < msgs.size(); i++) {
            EXPECT_LE(msgs[i].a, 127);
            EXPECT_LE(msgs[i].b, 127);
            if (i > 0) {
                EXPECT_GE(msgs[i].tick, msgs[i - 1].tick);
            }
        }
    }
}

} // namespace

namespace {

/* What a musician's score without MIDI directives gives a MIDI file: each
   track its channel, a preset its bank and program (the drum kit on
   channel 10 by its program alone), the velocity the synthesizer plays. */
TEST_F(MidiControllers, APresetIsItsBankAndProgram)
{
    smf_file f = file_of("{ sf2_preset 'b.sf2' 8 4 } z4 c\n"
                         "\\ { sf2_preset 'b.sf2' 128 25 } o 3 z4 c\n"
                         "\\ { pat 'x.pat' } v 0.5 z4 c\n");
    ASSERT_TRUE(f.ok) << f.error;
    ASSERT_EQ(f.n_tracks, 4);
    struct Want {
        int status;
        std::vector<int> data;
    };
    const std::vector<Want> want[3] = {
        {{0xb0, {0, 0}}, {0xb0, {32, 8}}, {0xc0, {4}}, {0x90, {60, 95}}, {0x80, {60, 64}}},
        {{0xc9, {25}}, {0x99, {36, 95}}, {0x89, {36, 64}}},
        {{0x91, {60, 64}}, {0x81, {60, 64}}},
    };
    for (int t = 0; t < 3; t++) {
        SCOPED_TRACE("score track " + std::to_string(t));
        std::vector<smf_event> got;
        for (const smf_event &e : f.tracks[(size_t)t + 1])
            if (e.status != 0xff)
                got.push_back(e);
        ASSERT_EQ(got.size(), want[t].size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].status, want[t][i].status) << i;
            EXPECT_EQ(got[i].data, want[t][i].data) << i;
            EXPECT_EQ(got[i].tick, i + 1 < got.size() ? 0 : MIDI_FILE_PPQ * 4 / 5) << i;
        }
    }
}

} // namespace

namespace {

/* A ritardando and a fermata in a file: the tempo map steps at least
   every 32nd note through the ramp, and a reader of the file hears every
   note where kvor plays it (the trace dump's frames), within a tick and
   a frame; after the ramp the target tempo holds. */
TEST_F(MidiFile, RampsAndFermatasAsTempoEvents)
{
    std::string script = write("rit.kvs", "T 120 z8 c d { rit 60 1 } e f g a b c d e z4 f { fermata 3 } g a\n");
    std::string mid = dir + "/rit.mid";
    run_result w = run_kvor({"-M", "-o", mid, script}, dir, env);
    ASSERT_EQ(w.status, 0) << w.err;
    run_result t = run_kvor({"-T", script}, dir, env);
    ASSERT_EQ(t.status, 0) << t.out;

    smf_file f = smf_parse(read_file(mid));
    ASSERT_TRUE(f.ok) << f.error;
    smf_clock clk(f);
    /* the ramp runs from a quarter note (tick 960) over a whole note of
       the score: 4 quarters, 3840 ticks */
    long long last = -1, biggest_gap = 0;
    for (const auto &tp : clk.tempos)
        if (tp.first >= 960 && tp.first <= 960 + 3840) {
            if (last >= 0)
                biggest_gap = std::max(biggest_gap, tp.first - last);
            last = tp.first;
        }
    EXPECT_GT(last, 0);
    EXPECT_LE(biggest_gap, MIDI_FILE_PPQ / 8) << "a tempo at least every 32nd note";
    EXPECT_EQ(clk.tempos.back().second, 1000000) << "60 quarter notes a minute once the fermata is over";

    std::vector<heard_note> got = smf_notes(f, clk, 1);
    std::vector<heard_note> want = dump_notes(t.out, 0, 44100);
    ASSERT_EQ(got.size(), 13u);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("note " + std::to_string(i));
        double tol = got[i].tick_s + 1.0 / 44100;
        EXPECT_NEAR(got[i].on, want[i].on, tol);
        EXPECT_NEAR(got[i].off, want[i].off, tol);
    }
}

/* ---- How the music is played, as the file says it --------------------- */

/* A note-on as the file holds it. */
struct note_msg {
    long long on, off; /* ticks */
    int status, key, vel;
};

std::vector<note_msg> note_msgs(const smf_file &f, int track)
{
    std::vector<note_msg> out;
    for (const smf_event &e : f.tracks[track]) {
        int kind = e.status & 0xf0;
        if (kind == 0x90 && e.data[1] > 0)
            out.push_back({e.tick, -1, e.status, e.data[0], e.data[1]});
        else if (kind == 0x80 || (kind == 0x90 && e.data[1] == 0))
            for (note_msg &n : out)
                if (n.off < 0 && n.key == e.data[0]) {
                    n.off = e.tick;
                    break;
                }
    }
    return out;
}

/* The forms of expression reach a MIDI file as a General MIDI player reads them, at 120
   quarter notes a minute and 960 ticks a quarter, on the track's own channel (the first is
   channel 1; a preset of the drum bank plays on channel 10): dynamics, accents and a note's own
   volume as velocities, rounded; ties as one note; swing as the note's tick; drum names as
   their keys; a repeat with endings note for note. */
TEST_F(MidiControllers, TheNotesSayHowTheMusicIsPlayed)
{
    struct Case {
        const char *name;
        const char *script; /* after "T 120 " */
        std::vector<note_msg> want;
    } cases[] = {
        {"dynamics", "{ p } z4 c { ff } c { ppp } c { fff } c", {{0, 768, 0x90, 60, 49}, {960, 1728, 0x90, 60, 112}, {1920, 2688, 0x90, 60, 16}, {2880, 3648, 0x90, 60, 127}}},
        {"an accent is a step louder, for one note", "{ mf } z4 c-> c { fff } c->", {{0, 768, 0x90, 60, 96}, {960, 1728, 0x90, 60, 80}, {1920, 2688, 0x90, 60, 127}}},
        {"the note's own volume, rounded", "z4 c~0.5 c~0.25 c", {{0, 768, 0x90, 60, 64}, {960, 1728, 0x90, 60, 32}, {1920, 2688, 0x90, 60, 95}}},
        {"articulations end the sound", "z4 c-. c-- c-!", {{0, 480, 0x90, 60, 95}, {960, 1920, 0x90, 60, 95}, {1920, 2160, 0x90, 60, 95}}},
        {"a tie across the bar is one note", "M 2/4 z4 d c~ | c d |", {{0, 768, 0x90, 62, 95}, {960, 2688, 0x90, 60, 95}, {2880, 3648, 0x90, 62, 95}}},
        {"swung eighths", "s 0.5 { swing 8 0.62 } z8 c d e f", {{0, 298, 0x90, 60, 95}, {595, 778, 0x90, 62, 95}, {960, 1258, 0x90, 64, 95}, {1555, 1738, 0x90, 65, 95}}},
        {"drum names on channel 10", "{ sf2_preset \"TimGM6mb.sf2\" 128 0 } { drums } s 1 z4 bd sn hh", {{0, 960, 0x99, 36, 95}, {960, 1920, 0x99, 38, 95}, {1920, 2880, 0x99, 42, 95}}},
        {"a repeat with two endings", "s 1 z4 ( c ) [ ( d ) ( e ) ]", {{0, 960, 0x90, 60, 95}, {960, 1920, 0x90, 62, 95}, {1920, 2880, 0x90, 60, 95}, {2880, 3840, 0x90, 64, 95}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        smf_file f = file_of(std::string("T 120 ") + c.script + "\n");
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_EQ(f.n_tracks, 2);
        std::vector<note_msg> got = note_msgs(f, 1);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].on, c.want[i].on);
            EXPECT_EQ(got[i].off, c.want[i].off);
            EXPECT_EQ(got[i].status, c.want[i].status);
            EXPECT_EQ(got[i].key, c.want[i].key);
            EXPECT_EQ(got[i].vel, c.want[i].vel);
        }
    }
}

/* A hairpin in a file: the notes from its start at the velocity of its louder end, and the
   expression (CC11) moving in steps of one from the softer end's share of it to full, or the
   other way, over the hairpin's span, also within one held note; the dynamic mark at its end
   sets the expression back to full (its last step, the same tick, is left out then). */
TEST_F(MidiControllers, AHairpinIsTheLouderVelocityAndAnExpressionRamp)
{
    struct Case {
        const char *name;
        const char *script; /* after "T 120 " */
        int velocity;       /* of every note */
        int from, to;       /* CC11 at the hairpin's start and end */
        long long end_tick; /* where it ends */
    } cases[] = {
        /* p (49) to ff (112) over a whole note of quarters: 49 / 112 of 127 is 55.6 */
        {"a crescendo over notes", "{ p cresc ff 1 } z4 c d e f", 112, 56, 127, 3840},
        /* ff to pp (33) within one held note: 33 / 112 of 127 is 37.4 */
        {"a diminuendo within a held note", "{ ff dim pp 1 } z1 c", 112, 127, 37, 3840},
        /* mf (80) to f (96) over a half note, at 120 a minute 1920 ticks: 80 / 96 of 127 is 105.8 */
        {"a short crescendo", "{ mf cresc f 2 } z2 c", 96, 106, 127, 1920},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        smf_file f = file_of(std::string("T 120 ") + c.script + " { mp } z4 g\n");
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_EQ(f.n_tracks, 2);
        std::vector<note_msg> notes = note_msgs(f, 1);
        ASSERT_GE(notes.size(), 2u);
        for (size_t i = 0; i + 1 < notes.size(); i++)
            EXPECT_EQ(notes[i].vel, c.velocity) << "note " << i;
        EXPECT_EQ(notes.back().vel, 64) << "mp after the hairpin";

        std::vector<ctl_msg> cc;
        for (const ctl_msg &m : ctl_msgs(f, 1))
            if ((m.status & 0xf0) == 0xb0 && m.a == 11)
                cc.push_back(m);
        ASSERT_GE(cc.size(), 3u);
        /* what the receiver holds at the start: the default of full expression unless the
           file sets another there */
        std::vector<ctl_msg> held = cc;
        if (held.front().tick > 0)
            held.insert(held.begin(), ctl_msg{0, 0xb0, 11, 127});
        EXPECT_EQ(held.front().b, c.from);
        /* the series up to the hairpin's end, where the mark after it sets full expression */
        int dir = c.to > c.from ? 1 : -1;
        size_t last = 0;
        for (size_t i = 1; i < held.size() && held[i].tick < c.end_tick; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(held[i].b - held[i - 1].b, dir) << "a step of one";
            EXPECT_GT(held[i].tick, held[i - 1].tick);
            last = i;
        }
        EXPECT_LE(std::abs(held[last].b - c.to), 1) << "the series goes the whole way";
        EXPECT_GT(held[last].tick, c.end_tick - 100);
        EXPECT_EQ(held.back().tick, c.end_tick);
        /* the mark after it: full expression again, at the note that follows */
        EXPECT_EQ(cc.back().b, 127);
        EXPECT_EQ(cc.back().tick, notes.back().on);
    }
}

} // namespace
