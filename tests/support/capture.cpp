/*
 * Test support: stdout capture and running the kvor program.
 */
#include "capture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Swaps the test process's stdout or stderr for a temporary file, and runs the kvor program in a
// forked child, handing back its exit status and, in run_kvor, its output. A start call leaves the
// old descriptor and the file's path in static variables for the matching stop call, so captures
// of one stream cannot nest, while stdout and stderr may be captured together. Both runners become
// kvor through exec_kvor and wait for it in wait_status.
static int saved_stdout = -1;
static char capture_path[64];

void capture_start(void)
{
    // Text printed earlier may still sit in the stdio buffer; without this flush it would land in
    // the temporary file and count as captured.
    fflush(stdout);
    strcpy(capture_path, "/tmp/kvor-capture-XXXXXX");
    int fd = mkstemp(capture_path);
    if (fd < 0)
        abort();
    saved_stdout = dup(1);
    dup2(fd, 1);
    close(fd);
}

std::string capture_stop(void)
{
    // Flush while descriptor 1 is still the temporary file, or the last text printed would go to
    // the restored stdout and be missing from the result.
    fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    saved_stdout = -1;
    std::string s = read_text_file(capture_path);
    unlink(capture_path);
    return s;
}

static int saved_stderr = -1;
static char capture_err_path[64];

void capture_err_start(void)
{
    fflush(stderr);
    strcpy(capture_err_path, "/tmp/kvor-capture-XXXXXX");
    int fd = mkstemp(capture_err_path);
    if (fd < 0)
        abort();
    saved_stderr = dup(2);
    dup2(fd, 2);
    close(fd);
}

std::string capture_err_stop(void)
{
    fflush(stderr);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    saved_stderr = -1;
    std::string s = read_text_file(capture_err_path);
    unlink(capture_err_path);
    return s;
}

std::string read_text_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return "";
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string kvor_binary(void)
{
    const char *e = getenv("KVOR_BINARY");
    if (e != nullptr && *e)
        return e;
    return KVOR_BINARY;
}

/* In a child: moves to cwd, sets the environment and becomes kvor. */
[[noreturn]] static void exec_kvor(const std::string &bin, const std::vector<std::string> &args,
                                   const std::string &cwd, const std::vector<std::string> &env)
{
    // _exit skips the atexit handlers and stdio buffers inherited from the parent. Status 126
    // means the directory could not be entered, 127 that execv failed.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        _exit(126);
    for (const std::string &e : env) {
        // putenv keeps the pointer it is given, so each entry needs a copy of its own.
        if (e.find('=') == std::string::npos)
            unsetenv(e.c_str());
        else
            putenv(strdup(e.c_str()));
    }
    std::vector<char *> argv;
    argv.push_back(strdup(bin.c_str()));
    for (const std::string &a : args)
        argv.push_back(strdup(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
}

static int wait_status(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 11 gives 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_kvor_closed(const std::vector<std::string> &args, const std::vector<int> &closed, const std::string &cwd)
{
    std::string bin = kvor_binary();
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; fd++)
            dup2(null_fd, fd);
        if (null_fd > 2)
            close(null_fd);
        // This comes after the dup2 calls, which would open descriptors 0 to 2 again.
        for (int fd : closed)
            close(fd);
        exec_kvor(bin, args, cwd, {});
    }
    return wait_status(pid);
}

run_result run_kvor(const std::vector<std::string> &args, const std::string &cwd,
                    const std::vector<std::string> &env)
{
    char out_path[] = "/tmp/kvor-out-XXXXXX";
    char err_path[] = "/tmp/kvor-err-XXXXXX";
    int out_fd = mkstemp(out_path);
    int err_fd = mkstemp(err_path);
    std::string bin = kvor_binary();

    // The child gets a copy of the stdio buffer, so pending text is written out before the fork.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            dup2(null_fd, 0);
        exec_kvor(bin, args, cwd, env);
    }

    int status = wait_status(pid);
    close(out_fd);
    close(err_fd);

    run_result r;
    r.status = status;
    r.out = read_text_file(out_path);
    r.err = read_text_file(err_path);
    unlink(out_path);
    unlink(err_path);
    return r;
}
