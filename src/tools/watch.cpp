/*
 * Kvorane - the watch: the directories of the files a song was made from
 * (the script, the files it inserted, its samples and banks) watched
 * through inotify, and a wait for the next save of one of them that ends
 * only once the writer is done.
 */
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "base/base.h"
#include "tools/tools.h"

volatile sig_atomic_t watch_stopped = 0;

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
};
static watch_state ws;

static void stop_on_signal(int)
{
    watch_stopped = 1;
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
}

static void close_watch(void)
{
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
        char *real = realpath(p.c_str(), nullptr);
        if (real == nullptr)
            continue;
        std::string full = real;
        free(real);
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

static int wait_readable(int ms)
{
    struct pollfd p = {ws.fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR)
        return WOKEN;
    return r;
}

int watch_wait(void)
{
    if (ws.fd < 0)
        return -1;
    int state = 0;
    while (state == 0) {
        if (watch_stopped)
            return 0;
        int r = wait_readable(-1);
        if (r == WOKEN)
            continue;
        if (r < 0) {
            fprintf(stderr, "kvor: the watch failed: %s\n", strerror(errno));
            return -1;
        }
        if (r > 0 && (state = read_events()) < 0)
            return -1;
    }
    /* the writer is done when the files have been quiet long enough */
    for (;;) {
        if (watch_stopped)
            return 0;
        int r = wait_readable(state == 1 ? CLOSED_QUIET_MS : STILL_MS);
        if (r == WOKEN)
            continue;
        if (r < 0) {
            fprintf(stderr, "kvor: the watch failed: %s\n", strerror(errno));
            return -1;
        }
        if (r == 0)
            return 1;
        int s = read_events();
        if (s < 0)
            return -1;
        if (s > 0)
            state = s;
    }
}

void watch_reset(void)
{
    close_watch();
    watch_stopped = 0;
}
