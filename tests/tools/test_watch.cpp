/*
 * The watch: kvor --watch renders, waits, and renders again when the
 * score, a file it inserts or a sample it loads is saved; each new render
 * has exactly the bytes a fresh process gives for the files as they are
 * then (the modules' resets leave nothing of the render before). A file
 * written in two goes is rendered once whole, a score that fails to
 * compile leaves the last good render, and Ctrl-C ends the watch with
 * the output complete.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "fixtures.h"

namespace {

/* kvor running in the background, its standard error read line by line. */
struct watcher {
    pid_t pid = -1;
    int err_fd = -1;
    std::string err;   /* everything read so far */
    size_t seen = 0;   /* how much of err the waits have used */
    int drain_fd = -1; /* read into drained while waiting, when set */
    bytes_t drained;

    watcher(const std::vector<std::string> &args, const std::string &dir)
    {
        int p[2];
        if (pipe(p) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            setenv("KVOR_THREADS", "3", 1);
            dup2(p[1], 2);
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            close(p[0]);
            close(p[1]);
            std::string bin = kvor_binary();
            std::vector<char *> argv = {(char *)bin.c_str()};
            for (const std::string &a : args)
                argv.push_back((char *)a.c_str());
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        close(p[1]);
        err_fd = p[0];
    }
    ~watcher()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (err_fd >= 0)
            close(err_fd);
    }
    /* Reads until a line holding what appears after what was seen, or
       until the time is up (false). */
    bool wait_for(const std::string &what, int seconds = 30)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            size_t at = err.find(what, seen);
            if (at != std::string::npos) {
                size_t eol = err.find('\n', at);
                if (eol != std::string::npos) {
                    seen = eol + 1;
                    return true;
                }
            }
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return false;
            struct pollfd pf[2] = {{err_fd, POLLIN, 0}, {drain_fd, POLLIN, 0}};
            if (poll(pf, drain_fd >= 0 ? 2 : 1, left) <= 0)
                continue;
            char buf[65536];
            if (drain_fd >= 0 && (pf[1].revents & POLLIN)) {
                ssize_t n = read(drain_fd, buf, sizeof buf);
                if (n > 0)
                    drained.insert(drained.end(), buf, buf + n);
            }
            if (pf[0].revents & (POLLIN | POLLHUP)) {
                ssize_t n = read(err_fd, buf, sizeof buf);
                if (n <= 0)
                    return false;
                err.append(buf, (size_t)n);
            }
        }
    }
    /* Waits for the program to end; its exit status, 128 + signal. */
    int wait_end(void)
    {
        int st = 0;
        if (waitpid(pid, &st, 0) != pid)
            return -1;
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

const std::string DONE = "done; watching";

void pause_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* A file saved in place in two writes, the writer still holding it open
   between them (well under the moment of stillness the watch waits). */
void save_in_two_writes(const std::string &path, const std::string &first, const std::string &rest)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, first.data(), first.size()), (ssize_t)first.size());
    pause_ms(60);
    ASSERT_EQ(write(fd, rest.data(), rest.size()), (ssize_t)rest.size());
    close(fd);
}

/* A file saved as editors do: a new file renamed into its place. */
void save_by_rename(const std::string &path, const bytes_t &bytes)
{
    ASSERT_TRUE(write_file(path + ".new", bytes));
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

bytes_t tone(double freq, int frames)
{
    std::vector<int> s;
    for (int i = 0; i < frames; i++)
        s.push_back((int)std::lround(12000 * std::sin(2 * M_PI * freq * i / 8000.0)));
    return make_wav_bytes(1, 8000, 16, s);
}

/* What a fresh process renders from the files as they are now. */
bytes_t fresh_render(const std::string &dir)
{
    run_result r = run_kvor({"-r", "8000", "-o", "fresh.wav", "song.kvs"}, dir, {"KVOR_THREADS=3"});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir + "/fresh.wav");
}

const char *const SONG = "{ wav \"tone.wav\" c5 c1 c9 } { echo 0 50ms 0.5 } { reverb 0 } z8 o5 c d e `part.kvs` r4\n"
                         "\\ { wav \"tone.wav\" c4 c1 c9 } z4 o4 c e g\n";

TEST(WatchTest, EachSaveRendersWhatAFreshProcessRenders)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(write_file(dir + "/tone.wav", tone(440, 800)));
    ASSERT_TRUE(write_file(dir + "/part.kvs", std::string("f g")));
    ASSERT_TRUE(write_file(dir + "/song.kvs", std::string(SONG)));

    watcher w({"--watch", "-r", "8000", "-o", "out.wav", "song.kvs"}, dir);
    ASSERT_GT(w.pid, 0);
    ASSERT_TRUE(w.wait_for(DONE)) << w.err;
    bytes_t first = read_file(dir + "/out.wav");
    EXPECT_TRUE(first == fresh_render(dir));
    EXPECT_TRUE(read_wav(dir + "/out.wav").complete);

    struct edit {
        const char *what;
        void (*save)(const std::string &dir);
    } edits[] = {
        {"the inserted file, written in two goes",
         [](const std::string &d) { save_in_two_writes(d + "/part.kvs", "f g a", " b c' d' e'"); }},
        {"the sample", [](const std::string &d) { save_by_rename(d + "/tone.wav", tone(660, 1200)); }},
        {"the score",
         [](const std::string &d) {
             std::string more = std::string(SONG) + "\\ { wav \"tone.wav\" c5 c1 c9 } z2 o6 c\n";
             save_by_rename(d + "/song.kvs", bytes_t(more.begin(), more.end()));
         }},
    };
    bytes_t before = first;
    for (const edit &e : edits) {
        SCOPED_TRACE(e.what);
        e.save(dir);
        ASSERT_TRUE(w.wait_for(DONE)) << w.err;
        bytes_t now = read_file(dir + "/out.wav");
        EXPECT_TRUE(now != before) << "the save was not heard";
        EXPECT_TRUE(now == fresh_render(dir)) << "a render in the watching process differs from a fresh one";
        before = now;
    }

    /* a score that does not compile: its messages, and the last render stays */
    ASSERT_TRUE(write_file(dir + "/song.kvs", std::string("z4 c { wav \"tone.wav\" c5 q")));
    ASSERT_TRUE(w.wait_for("the last good render stays")) << w.err;
    EXPECT_NE(w.err.find("syntax error"), std::string::npos) << w.err;
    EXPECT_TRUE(read_file(dir + "/out.wav") == before);

    /* and a good one again */
    ASSERT_TRUE(write_file(dir + "/song.kvs", std::string(SONG)));
    ASSERT_TRUE(w.wait_for(DONE)) << w.err;
    EXPECT_TRUE(read_file(dir + "/out.wav") == fresh_render(dir));

    kill(w.pid, SIGINT);
    EXPECT_EQ(w.wait_end(), 0);
    EXPECT_TRUE(read_wav(dir + "/out.wav").complete);
}

/* A save while the song still plays (its reader, here a FIFO read as a
   sound card takes it, holding the render back) ends that render at once
   and plays the new song from its start. The test holds the FIFO open for
   writing as well, so that the two streams reach it one after the other
   with no end of file between them. */
TEST(WatchTest, SaveDuringTheRenderStartsItAgain)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(write_file(dir + "/tone.wav", tone(440, 800)));
    /* a minute of notes: far more than a FIFO holds */
    std::string long_song = "{ wav \"tone.wav\" c5 c1 c9 } z4 o5 (c d e f) * 60\n";
    std::string short_song = "{ wav \"tone.wav\" c5 c1 c9 } z4 o5 g a\n";
    ASSERT_TRUE(write_file(dir + "/song.kvs", long_song));
    std::string fifo = dir + "/play.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);

    watcher w({"--watch", "-r", "8000", "-o", "play.fifo", "song.kvs"}, dir);
    ASSERT_GT(w.pid, 0);
    /* the first render has begun; the FIFO is then left unread, and the
       render waits */
    w.drained = bytes_t();
    for (int tries = 0; tries < 300 && w.drained.size() < 4096; tries++) {
        struct pollfd pf = {fd, POLLIN, 0};
        char buf[4096];
        if (poll(&pf, 1, 100) > 0) {
            ssize_t n = read(fd, buf, sizeof buf - w.drained.size());
            if (n > 0)
                w.drained.insert(w.drained.end(), buf, buf + n);
        }
    }
    ASSERT_GE(w.drained.size(), 4096u) << w.err;
    save_by_rename(dir + "/song.kvs", bytes_t(short_song.begin(), short_song.end()));
    ASSERT_TRUE(w.wait_for("rendering again")) << w.err;
    w.drain_fd = fd;
    ASSERT_TRUE(w.wait_for(DONE)) << w.err;
    /* what is still on its way */
    while (w.wait_for("never printed", 1))
        ;
    close(fd);

    /* the second stream: from the last header on */
    std::string all(w.drained.begin(), w.drained.end());
    size_t head = all.rfind("WAVEfmt ");
    ASSERT_NE(head, std::string::npos);
    ASSERT_GT(head, 8u) << "no stream before the second";
    bytes_t again(w.drained.begin() + (long)(head - 8), w.drained.end());
    bytes_t fresh = fresh_render(dir);
    ASSERT_GT(fresh.size(), 44u);
    ASSERT_EQ(again.size(), fresh.size());
    /* the samples; a FIFO's header cannot be given its lengths afterwards */
    EXPECT_TRUE(std::equal(again.begin() + 44, again.end(), fresh.begin() + 44));
    kill(w.pid, SIGINT);
    EXPECT_EQ(w.wait_end(), 0);
}

/* The watch redraws the piano roll at each save instead of rendering. */
TEST(WatchTest, RedrawsThePianoRoll)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(write_file(dir + "/song.kvs", std::string("z4 o5 c d e")));
    watcher w({"--watch", "--roll", "roll.svg", "song.kvs"}, dir);
    ASSERT_TRUE(w.wait_for(DONE)) << w.err;
    std::string first = read_text_file(dir + "/roll.svg");
    EXPECT_NE(first.find("class=\"note track0\""), std::string::npos);
    save_by_rename(dir + "/song.kvs", {'z', '4', ' ', 'o', '5', ' ', 'c', ' ', '\\', ' ', 'o', '3', ' ', 'c'});
    ASSERT_TRUE(w.wait_for(DONE)) << w.err;
    EXPECT_NE(read_text_file(dir + "/roll.svg").find("class=\"note track1\""), std::string::npos);
    EXPECT_FALSE(file_exists(dir + "/output.wav"));
    kill(w.pid, SIGTERM);
    EXPECT_EQ(w.wait_end(), 0);
}

/* With --check the watch checks the score at each save: the one-line
   messages of a fault, and none once it is mended. With -M it writes the
   MIDI file anew. */
TEST(WatchTest, ChecksOrWritesTheMidiFileAtEachSave)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(write_file(dir + "/song.kvs", std::string("z4 c $nob")));
    {
        watcher w({"--watch", "--check", "song.kvs"}, dir);
        ASSERT_TRUE(w.wait_for("not compiled; watching")) << w.err;
        EXPECT_NE(w.err.find("song.kvs:1:6: error: block-not-found nob\n"), std::string::npos) << w.err;
        save_by_rename(dir + "/song.kvs", {'z', '4', ' ', 'c'});
        ASSERT_TRUE(w.wait_for(DONE)) << w.err;
        EXPECT_EQ(w.err.find("error", w.err.find("not compiled")), std::string::npos) << w.err;
        EXPECT_FALSE(file_exists(dir + "/output.wav"));
        kill(w.pid, SIGINT);
        EXPECT_EQ(w.wait_end(), 0);
    }
    ASSERT_TRUE(write_file(dir + "/song.kvs", std::string("{ midi_channel 1 } z4 c")));
    {
        watcher w({"--watch", "-M", "-o", "song.mid", "song.kvs"}, dir);
        ASSERT_TRUE(w.wait_for(DONE)) << w.err;
        std::string first = read_text_file(dir + "/song.mid");
        EXPECT_EQ(first.rfind("MThd", 0), 0u);
        std::string more = "{ midi_channel 1 } z4 c d e";
        save_by_rename(dir + "/song.kvs", bytes_t(more.begin(), more.end()));
        ASSERT_TRUE(w.wait_for(DONE)) << w.err;
        std::string second = read_text_file(dir + "/song.mid");
        EXPECT_EQ(second.rfind("MThd", 0), 0u);
        EXPECT_GT(second.size(), first.size()) << "two more notes";
        kill(w.pid, SIGINT);
        EXPECT_EQ(w.wait_end(), 0);
    }
}

/* A score not there yet is waited for: its first save renders it. */
TEST(WatchTest, WaitsForAScoreNotWrittenYet)
{
    std::string dir = make_temp_dir();
    watcher w({"--watch", "--roll", "roll.svg", "song.kvs"}, dir);
    ASSERT_TRUE(w.wait_for("the last good render stays")) << w.err;
    EXPECT_NE(w.err.find("song.kvs"), std::string::npos) << w.err;
    save_by_rename(dir + "/song.kvs", {'z', '4', ' ', 'c'});
    ASSERT_TRUE(w.wait_for(DONE)) << w.err;
    EXPECT_NE(read_text_file(dir + "/roll.svg").find("class=\"note track0\""), std::string::npos);
    kill(w.pid, SIGINT);
    EXPECT_EQ(w.wait_end(), 0);
}

TEST(WatchTest, RefusesAStreamOnStandardOutput)
{
    std::string dir = make_temp_dir();
    ASSERT_TRUE(write_file(dir + "/song.kvs", std::string("z4 c")));
    run_result r = run_kvor({"--watch", "-o", "-", "song.kvs"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--watch"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
}

} // namespace
