/*
 * Test support: capture what the system prints on standard output, run the
 * kvor program as a child process, and put every subsystem back to its
 * start-of-program state.
 */
#ifndef KVOR_TEST_CAPTURE_H
#define KVOR_TEST_CAPTURE_H

#include <string>
#include <vector>

/* Redirects stdout (the C stream and file descriptor 1) to a temporary file
   from capture_start() until capture_stop(), which returns what was printed. */
void capture_start(void);
std::string capture_stop(void);
/* The same for stderr (the warnings go there). */
void capture_err_start(void);
std::string capture_err_stop(void);

/* Standard error on a pseudo terminal from capture_tty_start() until
   capture_tty_stop(), which returns what the terminal received (raw: the
   bytes as written). For what is shown on a terminal alone. */
void capture_tty_start(void);
std::string capture_tty_stop(void);

struct run_result {
    int status;      /* exit status, or 128 + signal number */
    std::string out; /* standard output */
    std::string err; /* standard error */
};

/* Runs the kvor binary with the arguments, in the directory cwd (empty: the
   current one), with optional extra environment entries "NAME=value" (a
   bare "NAME" removes that variable). */
run_result run_kvor(const std::vector<std::string> &args, const std::string &cwd = "",
                    const std::vector<std::string> &env = {});

/* run_kvor with standard error on a pseudo terminal: err holds what the
   terminal received. */
run_result run_kvor_tty(const std::vector<std::string> &args, const std::string &cwd = "",
                        const std::vector<std::string> &env = {});

/* Runs kvor as a program started by cron or a daemon may be: standard
   input, output and error on /dev/null, then the descriptors in closed
   closed. Returns the exit status (128 + signal number). */
int run_kvor_closed(const std::vector<std::string> &args, const std::vector<int> &closed,
                    const std::string &cwd);

/* Path of the kvor binary under test. */
std::string kvor_binary(void);

/* Reads a whole file; empty when it cannot be read. */
std::string read_text_file(const std::string &path);
bool file_exists(const std::string &path);

#endif
