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
#include <termios.h>
#include <thread>
#include <unistd.h>

// Redirects the test process's own stdout or stderr to a temporary file or a pseudo terminal, and
// runs kvor in a forked child whose output is collected by the same means. A start call saves the
// real descriptor in file-level state and its stop call puts it back before handing over the text,
// so the two must be paired. The file and terminal captures of stderr share one saved descriptor
// and cannot overlap. The child runs go through exec_kvor and wait_status, and differ in where
// descriptors 0, 1 and 2 point.
static int saved_stdout = -1;
static char capture_path[64];

void capture_start(void)
{
    // Text buffered before the capture must leave now, or it would be flushed into the temporary
    // file later.
    fflush(stdout);
    // mkstemp overwrites the X's in place, so each capture needs a fresh copy of the template.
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
    // What is still buffered belongs to the capture, so the flush has to precede the dup2.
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

/* A pseudo terminal in raw mode: the master's descriptor, the slave's in
   *slave; -1 when none can be had. */
static int open_raw_pty(int *slave)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return -1;
    *slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (*slave < 0) {
        close(master);
        return -1;
    }
    // Raw mode switches off output processing, so a newline arrives as one byte and not as
    // carriage return plus newline.
    struct termios t;
    if (tcgetattr(*slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(*slave, TCSANOW, &t);
    }
    return master;
}

/* Everything the master receives until every slave descriptor is closed. */
static std::string read_pty(int master)
{
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        // On Linux the master's read fails with EIO once the last slave descriptor is gone, so an
        // error is a normal end here.
        if (n <= 0)
            break;
        s.append(buf, (size_t)n);
    }
    return s;
}

static int tty_master = -1;
static std::thread tty_reader;
static std::string tty_text;

void capture_tty_start(void)
{
    int slave = -1;
    tty_master = open_raw_pty(&slave);
    if (tty_master < 0)
        abort();
    fflush(stderr);
    saved_stderr = dup(2);
    dup2(slave, 2);
    // Descriptor 2 is now this process's only slave descriptor, so restoring stderr is what lets
    // the reader thread finish.
    close(slave);
    tty_text.clear();
    /* read as it comes, so that a long output never fills the terminal */
    tty_reader = std::thread([] { tty_text = read_pty(tty_master); });
}

std::string capture_tty_stop(void)
{
    fflush(stderr);
    dup2(saved_stderr, 2);
    close(saved_stderr);
    saved_stderr = -1;
    // The thread reads tty_master and assigns tty_text, so it must end before the one is closed
    // and the other returned.
    tty_reader.join();
    close(tty_master);
    tty_master = -1;
    return tty_text;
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
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        _exit(126);
    // putenv keeps the pointer it gets, so each entry is a copy that is not freed.
    for (const std::string &e : env) {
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
    // execv returns only on failure. _exit then skips the exit handlers and stdio buffers
    // inherited from the test process.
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

run_result run_kvor_tty(const std::vector<std::string> &args, const std::string &cwd,
                        const std::vector<std::string> &env)
{
    char out_path[] = "/tmp/kvor-out-XXXXXX";
    int out_fd = mkstemp(out_path);
    int slave = -1;
    int master = open_raw_pty(&slave);
    run_result r;
    if (master < 0) {
        r.status = -1;
        return r;
    }
    std::string bin = kvor_binary();

    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        dup2(out_fd, 1);
        dup2(slave, 2);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            dup2(null_fd, 0);
        exec_kvor(bin, args, cwd, env);
    }
    // While the parent held its own slave descriptor, read_pty would never see the end.
    close(slave);
    // Reading precedes waiting, because a child blocked on a full terminal would never exit.
    r.err = read_pty(master);
    close(master);
    r.status = wait_status(pid);
    close(out_fd);
    r.out = read_text_file(out_path);
    unlink(out_path);
    return r;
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
        // If a standard descriptor was already closed, open may return 0, 1 or 2, which must then
        // stay open.
        if (null_fd > 2)
            close(null_fd);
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
