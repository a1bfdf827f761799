/*
 * Kvorane tests - helpers of the sample input tests: standard error caught
 * in a file, and a body run in a child process whose address space is
 * bounded, so that an allocation fails as it does under `ulimit -v`.
 */
#ifndef KVOR_INPUT_TEST_H
#define KVOR_INPUT_TEST_H

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* The sanitizers reserve more address space than any bound leaves. */
#if defined(__SANITIZE_ADDRESS__)
#define KVOR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVOR_TEST_SANITIZED 1
#endif
#endif
#ifndef KVOR_TEST_SANITIZED
#define KVOR_TEST_SANITIZED 0
#endif

/* What the body writes on standard error (the C stream and descriptor 2). */
inline std::string stderr_of(const std::function<void()> &body)
{
    char path[] = "/tmp/kvor-stderr-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "(no temporary file)";
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    body();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, (size_t)n);
    close(fd);
    unlink(path);
    return text;
}

/* The address space this process has mapped, in bytes. */
inline size_t mapped_bytes(void)
{
    FILE *f = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f != nullptr) {
        if (fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    return (size_t)pages * (size_t)sysconf(_SC_PAGESIZE);
}

/* Runs body in a child process that may map only `room` bytes beyond what
   it has at the fork; returns the body's result as the child's exit status
   (0 to 255), or 256 + the signal that ended it. */
inline int in_bounded_child(size_t room, const std::function<int()> &body)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit r;
        r.rlim_cur = r.rlim_max = mapped_bytes() + room;
        if (setrlimit(RLIMIT_AS, &r) != 0)
            _exit(254);
        int result = body();
        fflush(stdout);
        _exit(result);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
}

#endif
