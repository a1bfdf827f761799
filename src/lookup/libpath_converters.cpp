/*
 * Kvorane - finding and converting sample files: the library search path
 * that grows with the directory of every file opened through it, and the
 * external converters that turn other audio formats into cached WAV files.
 */
#include "base/base.h"
#include "lookup/lookup.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* Every path this module hands out lives in a fixed buffer of this size;
   longer results are cut to one byte less. */
static constexpr int PATH_BUF_SIZE = 2048;

/* ------------------------------------------------------------------ */
/* Library path                                                        */

static char **library_path = nullptr;
static int n_library_paths = 0;

/* Path of the file most recently found by libpath_fopen. */
static char located_file[PATH_BUF_SIZE];

/* A private copy of a text the run cannot go on without. */
static char *copy_text(const char *s, const char *what)
{
    size_t n = strlen(s) + 1;
    char *t = (char *)kvor_realloc(nullptr, n, what);
    memcpy(t, s, n);
    return t;
}

/* Copies src into a fixed buffer of PATH_BUF_SIZE bytes, cut to fit. */
static void copy_cut(char *dst, const char *src)
{
    snprintf(dst, PATH_BUF_SIZE, "%s", src);
}

/* Adds a directory to the library path; with strip nonzero, path names a
   file and its directory is added. A leading '~' stands for $HOME (nothing
   is added when HOME is unset); names without a '/' and directories already
   in the list add nothing. */
void libpath_add(const char *path, int strip)
{
    if (path == nullptr)
        return;

    std::string entry;
    if (path[0] == '~') {
        const char *home = getenv("HOME");
        if (home == nullptr)
            return;
        entry = home;
        entry += "/";
        entry += path + 1;
    }
    else {
        entry = path;
    }

    size_t slash = entry.rfind('/');
    if (slash == std::string::npos)
        return;
    if (strip)
        entry.resize(slash);

    for (int n = 0; n < n_library_paths; n++)
        if (entry == library_path[n])
            return;

    library_path = (char **)kvor_realloc(library_path, (n_library_paths + 1) * sizeof(char *), "library path");
    library_path[n_library_paths++] = copy_text(entry.c_str(), "library path");
}

/* Opens filename as given or, failing that, in each library directory from
   the most recently added one back to the first. Returns the open file or
   null; on success located_file holds the path opened and its directory has
   joined the library path. */
FILE *libpath_fopen(const char *filename, const char *mode)
{
    if (filename == nullptr || mode == nullptr)
        return nullptr;

    FILE *f = fopen(filename, mode);
    if (f != nullptr) {
        kvor_refuse_output_input(f, filename);
        copy_cut(located_file, filename);
        libpath_add(filename, 1);
        return f;
    }

    for (int n = n_library_paths - 1; n >= 0; n--) {
        snprintf(located_file, sizeof(located_file), "%s/%s", library_path[n], filename);
        f = fopen(located_file, mode);
        if (f != nullptr) {
            kvor_refuse_output_input(f, located_file);
            libpath_add(located_file, 1);
            return f;
        }
    }
    return nullptr;
}

/* Finds filename as libpath_fopen does without keeping it open. Returns
   the located path (valid until the next lookup) or null. */
const char *libpath_locate(const char *filename)
{
    FILE *f = libpath_fopen(filename, "r");
    if (f == nullptr)
        return nullptr;
    fclose(f);
    return located_file;
}

/* Prints the library path on the stream given, entries separated by ";",
   without a line end. */
void libpath_print(FILE *to)
{
    for (int n = 0; n < n_library_paths; n++)
        fprintf(to, "%s%s", n ? ";" : "", library_path[n]);
}

/* Back to the empty list of the start of the program. */
void libpath_reset(void)
{
    for (int n = 0; n < n_library_paths; n++)
        free(library_path[n]);
    free(library_path);
    library_path = nullptr;
    n_library_paths = 0;
    located_file[0] = '\0';
}

/* ------------------------------------------------------------------ */
/* External converters                                                 */

/* One converter rule: files with extension `from` (".*": any) become
   files with extension `to` through the shell command template convcmd,
   whose first %s is the file to write and second the file to read. */
struct transconv {
    char *from;
    char *to;
    char *convcmd;
};

static struct transconv *transconvs = nullptr;
static int n_transconvs = 0;

/* Cache path and digest text results. */
static char unique_file[PATH_BUF_SIZE];
static char sha_file[64];

/* Numbers the temporary files of one process. */
static int temp_serial = 0;

/* The cache directory whose leftovers this run has already swept. */
static std::string swept_dir;

int transconv_interrupted = 0;

/* Appends a converter rule, keeping private copies of the three texts
   (nothing when one is missing). */
void transconv_add(const char *from, const char *to, const char *convcmd)
{
    if (from == nullptr || to == nullptr || convcmd == nullptr)
        return;
    transconvs = (struct transconv *)kvor_realloc(transconvs, (n_transconvs + 1) * sizeof(struct transconv),
                                                  "converter rules");
    struct transconv *t = &transconvs[n_transconvs++];
    t->from = copy_text(from, "converter rules");
    t->to = copy_text(to, "converter rules");
    t->convcmd = copy_text(convcmd, "converter rules");
}

/* Back to the empty rule list of the start of the program. */
void transconv_reset(void)
{
    for (int n = 0; n < n_transconvs; n++) {
        free(transconvs[n].from);
        free(transconvs[n].to);
        free(transconvs[n].convcmd);
    }
    free(transconvs);
    transconvs = nullptr;
    n_transconvs = 0;
    unique_file[0] = '\0';
    sha_file[0] = '\0';
    temp_serial = 0;
    swept_dir.clear();
    transconv_interrupted = 0;
}

/* Where the shell stands at some point of a command template. */
enum shell_quote {
    QUOTE_NONE,   /* outside quotes */
    QUOTE_SINGLE, /* inside '...' */
    QUOTE_DOUBLE, /* inside "..." */
    QUOTE_DOLLAR  /* inside $'...', where backslashes escape */
};

/* Appends `word` so that the shell reads it as literal text and part of one
   word, whatever it holds, at a point of the template in quoting state q.
   Inside single quotes each ' closes, escapes and reopens; elsewhere the
   word goes in single quotes of its own, the surrounding quotes closed
   before it and reopened after it. */
static void append_shell_word(std::string &cmd, const char *word, shell_quote q)
{
    std::string quoted;
    for (const char *p = word; *p; p++) {
        if (*p == '\'')
            quoted += "'\\''";
        else
            quoted += *p;
    }
    switch (q) {
    case QUOTE_SINGLE:
        cmd += quoted;
        break;
    case QUOTE_DOUBLE:
        cmd += "\"'" + quoted + "'\"";
        break;
    case QUOTE_DOLLAR:
        /* reopened as a plain quote, which every shell reads the same */
        cmd += "''" + quoted + "''";
        break;
    case QUOTE_NONE:
        cmd += "'" + quoted + "'";
        break;
    }
}

/* Fills a command template: each %s in turn takes the next of the n_args
   paths as one literal shell word; a %s beyond them stays as it is; %%
   gives %; everything else is copied. The template's own quotes and
   backslashes are followed so that each path is quoted for its place. */
static std::string transconv_build_command(const char *tmpl, const char *const *args, int n_args)
{
    std::string cmd;
    shell_quote q = QUOTE_NONE;
    bool pending_backslash = false; /* the last character copied is an escaping backslash */
    int used = 0;

    for (const char *p = tmpl; *p; p++) {
        if (p[0] == '%' && p[1] == '%') {
            cmd += '%';
            p++;
            pending_backslash = false;
            continue;
        }
        if (p[0] == '%' && p[1] == 's' && used < n_args) {
            if (pending_backslash) {
                /* the backslash would escape the quote that opens the word:
                   outside quotes it escaped nothing but the path's first
                   character, so it goes; inside quotes it was a literal
                   backslash and is written as an escaped one */
                if (q == QUOTE_NONE)
                    cmd.pop_back();
                else
                    cmd += '\\';
                pending_backslash = false;
            }
            append_shell_word(cmd, args[used++], q);
            p++;
            continue;
        }

        pending_backslash = false;
        cmd += *p;
        if (q == QUOTE_SINGLE) {
            if (*p == '\'')
                q = QUOTE_NONE;
        }
        else if (*p == '\\') {
            /* an escape: the next character is taken as it is, unless it
               starts a substitution */
            if (p[1] == '%' || p[1] == '\0')
                pending_backslash = true;
            else
                cmd += *++p;
        }
        else if (q == QUOTE_NONE) {
            if (*p == '\'')
                q = QUOTE_SINGLE;
            else if (*p == '"')
                q = QUOTE_DOUBLE;
            else if (*p == '$' && p[1] == '\'') {
                cmd += *++p;
                q = QUOTE_DOLLAR;
            }
        }
        else if (q == QUOTE_DOUBLE) {
            if (*p == '"')
                q = QUOTE_NONE;
        }
        else if (q == QUOTE_DOLLAR) {
            if (*p == '\'')
                q = QUOTE_NONE;
        }
    }
    return cmd;
}

/* What transconv_run gives besides the command's exit status. */
enum {
    RUN_FAILED = -1,     /* the shell could not be started */
    RUN_INTERRUPTED = -2 /* killed by a signal, or kvor interrupted meanwhile */
};

/* Set by the interrupt while a command runs. */
static volatile sig_atomic_t interrupt_seen = 0;

static void note_interrupt(int)
{
    interrupt_seen = 1;
}

/* Runs a command through the shell with standard input from /dev/null, so
   that a converter never eats input meant for someone else (the list that
   a `while read` loop around kvor reads), and with its standard output on
   the error stream: what a converter says is a message, and kvor's own
   output holds only what a user pipes on. The terminal's interrupt reaches
   the command and kvor alike: kvor notes it while the command runs and
   hands it on afterwards to the handler that was in place (the output
   stage's, which stops the render). A command killed by a signal, or an
   interrupt meanwhile, sets transconv_interrupted. Returns the exit
   status, RUN_FAILED or RUN_INTERRUPTED. */
static int transconv_run(const std::string &cmd)
{
    fflush(stdout);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return RUN_FAILED;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    char sh[] = "sh", dash_c[] = "-c";
    char *argv[] = {sh, dash_c, const_cast<char *>(cmd.c_str()), nullptr};

    struct sigaction noting = {}, before, child_before, child_default = {};
    noting.sa_handler = note_interrupt;
    sigemptyset(&noting.sa_mask);
    interrupt_seen = 0;
    sigaction(SIGINT, &noting, &before);
    /* children of a kvor started with SIGCHLD ignored would vanish unwaited
       for, their exit status lost */
    child_default.sa_handler = SIG_DFL;
    sigemptyset(&child_default.sa_mask);
    sigaction(SIGCHLD, &child_default, &child_before);

    pid_t pid;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    bool waited = rc == 0;
    while (waited && waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            waited = false;
    }

    sigaction(SIGCHLD, &child_before, nullptr);
    sigaction(SIGINT, &before, nullptr);
    bool handled = before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN;
    if (interrupt_seen && handled)
        raise(SIGINT);
    if (!waited)
        return RUN_FAILED;
    if (interrupt_seen || WIFSIGNALED(status)) {
        transconv_interrupted = 1;
        return RUN_INTERRUPTED;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : RUN_FAILED;
}

/* A path handed to a command as one of its words: a relative name that
   starts with '-' would be taken for an option, so it goes as ./-name. */
static std::string command_path(const char *path)
{
    return path[0] == '-' ? std::string("./") + path : std::string(path);
}

/* Temporary files that a run killed during a conversion left are removed
   once nothing has touched them for this long. */
static constexpr int STALE_TEMP_SECONDS = 60;

/* Removes, once per run and cache directory, the temporary files of runs
   that died while converting: names "<cache file>.part-<pid>-<n><ext>" of a
   process that no longer runs (or of this process, which has made none
   yet) that nothing has written to for a minute. */
static void transconv_sweep(const char *cache_dir)
{
    if (swept_dir == cache_dir)
        return;
    swept_dir = cache_dir;
    DIR *d = opendir(cache_dir);
    if (d == nullptr)
        return;
    time_t now = time(nullptr);
    while (dirent *e = readdir(d)) {
        const char *part = strstr(e->d_name, ".part-");
        if (part == nullptr)
            continue;
        char *end = nullptr;
        long pid = strtol(part + 6, &end, 10);
        if (end == part + 6 || *end != '-' || pid <= 0 || pid > INT_MAX)
            continue;
        std::string path = std::string(cache_dir) + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || now - st.st_mtime < STALE_TEMP_SECONDS)
            continue;
        bool gone = (pid_t)pid == getpid() || (kill((pid_t)pid, 0) != 0 && errno == ESRCH);
        if (gone)
            unlink(path.c_str());
    }
    closedir(d);
}

/* A fresh temporary name in the cache directory beside cache_path, ending
   in the same extension so that converters choosing their output format by
   the name write the right one. Empty when it does not fit. */
static std::string transconv_temp_name(const char *cache_path, const char *ext)
{
    char buf[PATH_BUF_SIZE];
    int n = snprintf(buf, sizeof(buf), "%s.part-%ld-%d%s", cache_path, (long)getpid(), ++temp_serial, ext);
    if (n < 0 || n >= (int)sizeof(buf))
        return "";
    unlink(buf); /* a leftover of an interrupted run with the same pid */
    return buf;
}

static bool file_readable(const char *path)
{
    return access(path, R_OK) == 0;
}

/* True when a command has left a regular file of some content at path.
   Whether it holds what was asked for (a whole WAV file) is the loader's
   to find out: it removes a cache file that does not. */
static bool result_written(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

/* Runs the command template tmpl, its first %s the temporary file it
   writes beside cache and its second, when source is not null, source;
   verb names the run in the verbose message ("Executing: ..."). What the
   command wrote becomes the result at cache only when it succeeded and
   wrote a whole file of the kind ext names: a failed command's partial
   output is removed, never taken for a result. Returns true when the
   command failed for itself (another converter may be tried); false when
   the result is at cache, the run was interrupted or no temporary file
   could be named. */
static bool convert_into_cache(const char *tmpl, const char *source, const char *cache, const char *ext,
                               const char *verb)
{
    std::string temp = transconv_temp_name(cache, ext);
    if (temp.empty())
        return false;
    std::string target = command_path(temp.c_str());
    std::string from = source != nullptr ? command_path(source) : std::string();
    const char *args[2] = {target.c_str(), from.c_str()};
    std::string cmd = transconv_build_command(tmpl, args, source != nullptr ? 2 : 1);
    if (settings.verbose > 1)
        fprintf(stderr, "%s: %s\n", verb, cmd.c_str());

    int status = transconv_run(cmd);
    if (status == 0 && result_written(temp.c_str()) && rename(temp.c_str(), cache) == 0)
        return false;
    unlink(temp.c_str());
    return status != RUN_INTERRUPTED;
}

/* Returns a path of a file with extension ext holding the contents of
   file: file itself when its extension is ext, otherwise its cached
   conversion in the cache directory named dir, made by the first rule
   whose command succeeds. Null when file is null, has no '.', or the cache
   directory cannot be used. The cache path is returned even when no rule
   produced it, so that the caller's open fails. */
const char *transconv(const char *file, const char *ext, const char *dir)
{
    if (file == nullptr || ext == nullptr)
        return nullptr;
    const char *file_ext = strrchr(file, '.');
    if (file_ext == nullptr)
        return nullptr;
    if (strcmp(file_ext, ext) == 0)
        return file;

    const char *cache = transconv_unique_file(file, ext, dir);
    if (cache == nullptr)
        return nullptr;
    if (file_readable(cache))
        return cache;

    for (int n = 0; n < n_transconvs; n++) {
        const struct transconv *t = &transconvs[n];
        bool applies = strcmp(t->from, ".*") == 0 ||
                       (strcmp(t->to, ext) == 0 && strcmp(t->from, file_ext) == 0);
        if (!applies)
            continue;

        if (!convert_into_cache(t->convcmd, file, cache, ext, "Executing"))
            break;
    }
    return cache;
}

/* Runs the '|' sample command cmd, whose %s names the file it must write,
   unless its cached result exists; returns the cache path (null when the
   cache directory cannot be used or commands are refused). What the
   command wrote becomes the cached result only when it succeeded and wrote
   a whole file of the kind asked for; otherwise nothing is left at the
   cache path and the caller's open fails. */
const char *transconv_pipe(const char *cmd, const char *ext, const char *dir)
{
    if (cmd == nullptr)
        return nullptr;
    if (settings.refuse_commands) {
        fprintf(stderr, "Refused the sample command '%s' (--no-commands)\n", cmd);
        return nullptr;
    }
    const char *cache = transconv_unique_file(cmd, ext, dir);
    if (cache == nullptr)
        return nullptr;
    if (file_readable(cache))
        return cache;

    convert_into_cache(cmd, nullptr, cache, ext, "Converting");
    return cache;
}

/* Makes the cache directory (mode 0700) if needed and checks that it is a
   real directory of this user that no one else can reach. */
static bool transconv_cache_dir_ok(const char *path)
{
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "Error: can't create cache directory %s\n", path);
        return false;
    }
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        fprintf(stderr, "Error: cache directory %s is not a private directory of this user\n", path);
        return false;
    }
    return true;
}

/* Builds the cache path for source name file and extension ext in the
   cache directory named dir under $TEMP, $TMP or /tmp, creating that
   directory. Returns a fixed buffer, or null when the directory is not a
   private one of this user or the path does not fit. */
const char *transconv_unique_file(const char *file, const char *ext, const char *dir)
{
    if (file == nullptr || ext == nullptr || dir == nullptr)
        return nullptr;
    /* An empty value counts as unset: it would put the cache at the root. */
    const char *tmp = getenv("TEMP");
    if (tmp == nullptr || tmp[0] == '\0')
        tmp = getenv("TMP");
    if (tmp == nullptr || tmp[0] == '\0')
        tmp = "/tmp";

    char cache_dir[PATH_BUF_SIZE];
    int n = snprintf(cache_dir, sizeof(cache_dir), "%s/%s-%d", tmp, dir, (int)getuid());
    if (n < 0 || n >= (int)sizeof(cache_dir)) {
        fprintf(stderr, "Error: cache directory name too long\n");
        return nullptr;
    }
    if (!transconv_cache_dir_ok(cache_dir))
        return nullptr;
    transconv_sweep(cache_dir);

    const char *sha = transconv_sha_file(file, ext);
    n = snprintf(unique_file, sizeof(unique_file), "%s/%s%s", cache_dir, sha, ext);
    if (n < 0 || n >= (int)sizeof(unique_file)) {
        /* a cut name could belong to another source: no cache file then */
        fprintf(stderr, "Error: cache file name too long in %s\n", cache_dir);
        return nullptr;
    }
    return unique_file;
}

/* Feeds a text of any length to the digest. */
static void sha1_add_text(SHA_CTX *ctx, const char *text)
{
    size_t left = strlen(text);
    while (left > 0) {
        int piece = left > (1u << 30) ? (1 << 30) : (int)left;
        SHA1_Update(ctx, text, piece);
        text += piece;
        left -= (size_t)piece;
    }
}

/* The SHA-1 digest of file followed by ext, as 40 lowercase hexadecimal
   digits, in a fixed buffer. */
const char *transconv_sha_file(const char *file, const char *ext)
{
    SHA_CTX ctx;
    unsigned char digest[20];
    SHA1_Init(&ctx);
    sha1_add_text(&ctx, file ? file : "");
    sha1_add_text(&ctx, ext ? ext : "");
    SHA1_Final(digest, &ctx);
    for (int n = 0; n < 20; n++)
        snprintf(sha_file + 2 * n, sizeof(sha_file) - 2 * n, "%02x", digest[n]);
    return sha_file;
}
