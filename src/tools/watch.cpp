/*
 * Kvorane - the watch: the directories of the files a song was made from
 * (the script, the files it inserted, its samples and banks) watched
 * through inotify, and a wait for the next save of one of them that ends
 * only once the writer is done.
 */
#include <cerrno>
#include <fcntl.h>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "base/base.h"
#include "output/output.h"
#include "tools/tools.h"

volatile sig_atomic_t watch_stopped = 0;
volatile sig_atomic_t watch_restart = 0;

/* A writer that closed its file (or renamed a whole new one into place)
   is done once nothing more happens for CLOSED_QUIET_MS; one that only
   wrote, and may still hold the file open, once the file has been still
   for STILL_MS. */
static constexpr int CLOSED_QUIET_MS = 30;
static constexpr int STILL_MS = 150;

struct watched_dir {
    int wd;
    std::string dir;
    std::vector<std::string> names; /* the files watched in it */
};

struct watch_state {
    int fd = -1;
    std::vector<watched_dir> dirs;
    /* the wait beside a render: its thread, the pipe that stops it and
       the thread it tells of a save */
    bool beside = false;
    pthread_t beside_thread{};
    int stop_pipe[2] = {-1, -1};
    pthread_t main_thread{};
};
static watch_state ws;

static void stop_on_signal(int)
{
    watch_stopped = 1;
}

/* A save during the render: the render ends as an interrupted one does
   (its output closed complete) and the watch renders again. */
static void restart_on_signal(int)
{
    watch_restart = 1;
    ss_output_interrupted = 1;
}

void watch_catch_signals(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = stop_on_signal;
    sigemptyset(&sa.sa_mask);
    /* no SA_RESTART: the wait is woken */
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    sa.sa_handler = restart_on_signal;
    sa.sa_flags = SA_RESTART;
    sigaction(WATCH_SIGNAL, &sa, nullptr);
}

static void close_watch(void)
{
    watch_beside_stop();
    if (ws.fd >= 0)
        close(ws.fd);
    ws = watch_state();
}

int watch_files(const std::vector<std::string> &paths)
{
    close_watch();
    ws.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ws.fd < 0) {
        fprintf(stderr, "kvor: can't watch the files of the song: %s\n", strerror(errno));
        return -1;
    }
    for (const std::string &p : paths) {
        /* a file not there yet is watched for in its directory */
        size_t cut = p.rfind('/');
        std::string given_dir = cut == std::string::npos ? "." : cut == 0 ? "/"
                                                                          : p.substr(0, cut);
        char *real = realpath(p.c_str(), nullptr);
        std::string full;
        if (real != nullptr)
            full = real;
        else if ((real = realpath(given_dir.c_str(), nullptr)) != nullptr)
            full = std::string(real) + "/" + (cut == std::string::npos ? p : p.substr(cut + 1));
        free(real);
        if (full.empty())
            continue;
        size_t slash = full.rfind('/');
        std::string dir = slash == 0 ? "/" : full.substr(0, slash), name = full.substr(slash + 1);
        watched_dir *d = nullptr;
        for (watched_dir &w : ws.dirs)
            if (w.dir == dir)
                d = &w;
        if (d == nullptr) {
            int wd = inotify_add_watch(ws.fd, dir.c_str(),
                                       IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_ATTRIB);
            if (wd < 0) {
                fprintf(stderr, "kvor: warning: can't watch '%s': %s\n", dir.c_str(), strerror(errno));
                continue;
            }
            ws.dirs.push_back({wd, dir, {}});
            d = &ws.dirs.back();
        }
        d->names.push_back(name);
    }
    if (ws.dirs.empty()) {
        fprintf(stderr, "kvor: none of the files of the song can be watched\n");
        close_watch();
        return -1;
    }
    return 0;
}

/* Reads the events waiting. Returns 0 when none is about a watched file,
   1 when the last such one says its writer is done (closed, renamed into
   place), 2 when it may still be writing; -1 on an error. */
static int read_events(void)
{
    alignas(struct inotify_event) char buf[4096];
    int seen = 0;
    for (;;) {
        ssize_t n = read(ws.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return seen;
            if (errno == EINTR)
                return seen;
            fprintf(stderr, "kvor: the watch failed: %s\n", strerror(errno));
            return -1;
        }
        for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= n;) {
            const struct inotify_event *e = (const struct inotify_event *)(buf + at);
            at += (ssize_t)sizeof(struct inotify_event) + e->len;
            if (e->len == 0)
                continue;
            for (const watched_dir &d : ws.dirs) {
                if (d.wd != e->wd)
                    continue;
                for (const std::string &name : d.names)
                    if (name == e->name)
                        seen = e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO) ? 1 : 2;
            }
        }
    }
}

/* Waits up to ms for the descriptor; -1: forever. Returns the result of
   poll, WOKEN after a signal. */
static constexpr int WOKEN = -2;
static constexpr int STOPPED = -3;

static int wait_readable(int ms, int stop_fd)
{
    struct pollfd p[2] = {{ws.fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = poll(p, stop_fd >= 0 ? 2 : 1, ms);
    if (r < 0 && errno == EINTR)
        return WOKEN;
    if (r > 0 && stop_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP)))
        return STOPPED;
    return r;
}

/* The wait of watch_wait; stop_fd (when not -1) ends it once readable.
   Until a save begins (state 0) it waits without end; then the writer is
   done when the files have been quiet long enough: CLOSED_QUIET_MS after
   a file written was closed (state 1), STILL_MS after other changes. */
static int wait_save(int stop_fd)
{
    if (ws.fd < 0)
        return -1;
    int state = 0;
    for (;;) {
        if (watch_stopped)
            return 0;
        int r = wait_readable(state == 0 ? -1 : state == 1 ? CLOSED_QUIET_MS
                                                           : STILL_MS,
                              stop_fd);
        if (r == WOKEN)
            continue;
        if (r == STOPPED)
            return 0;
        if (r < 0) {
            fprintf(stderr, "kvor: the watch failed: %s\n", strerror(errno));
            return -1;
        }
        if (r == 0) {
            if (state != 0)
                return 1;
            continue;
        }
        int s = read_events();
        if (s < 0)
            return -1;
        if (s > 0)
            state = s;
    }
}

int watch_wait(void)
{
    return wait_save(-1);
}

/* The thread beside the render: every signal goes to the main thread; a
   save is told to it by WATCH_SIGNAL, once. */
static void *beside_main(void *)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    if (wait_save(ws.stop_pipe[0]) == 1)
        pthread_kill(ws.main_thread, WATCH_SIGNAL);
    return nullptr;
}

int watch_beside_start(void)
{
    watch_restart = 0;
    if (ws.fd < 0 || ws.beside)
        return -1;
    if (pipe2(ws.stop_pipe, O_CLOEXEC) != 0)
        return -1;
    ws.main_thread = pthread_self();
    if (pthread_create(&ws.beside_thread, nullptr, beside_main, nullptr) != 0) {
        close(ws.stop_pipe[0]);
        close(ws.stop_pipe[1]);
        ws.stop_pipe[0] = ws.stop_pipe[1] = -1;
        return -1;
    }
    ws.beside = true;
    return 0;
}

void watch_beside_stop(void)
{
    if (!ws.beside)
        return;
    char c = 0;
    ssize_t w = write(ws.stop_pipe[1], &c, 1);
    (void)w;
    pthread_join(ws.beside_thread, nullptr);
    close(ws.stop_pipe[0]);
    close(ws.stop_pipe[1]);
    ws.stop_pipe[0] = ws.stop_pipe[1] = -1;
    ws.beside = false;
}

void watch_reset(void)
{
    close_watch();
    watch_stopped = 0;
    watch_restart = 0;
    signal(WATCH_SIGNAL, SIG_DFL);
}
