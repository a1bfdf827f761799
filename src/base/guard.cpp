/*
 * Kvorane - outputs that must not be inputs: a render that named its own
 * score, a sample or its audio file as the file to write would destroy what
 * it reads, so such a run is refused before anything is written.
 */

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/base.h"

struct guard_output {
    const char *what; /* "output", "CUE sheet" */
    const char *path;
};

static std::vector<guard_output> guard_outputs;

void guard_add_output(const char *what, const char *path)
{
    if (path == nullptr || path[0] == '\0' || strcmp(path, "-") == 0)
        return;
    guard_outputs.push_back({what, path});
}

/* The place a file name stands for: its directory made absolute and
   resolved, then its last component. Empty when the directory does not
   exist (then no file can be created there either). */
static std::string guard_place(const char *path)
{
    std::string p = path;
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);

    char *real = realpath(dir.c_str(), nullptr);
    if (real == nullptr)
        return "";
    std::string place = real;
    free(real);
    return place + "/" + base;
}

static bool guard_same_stat(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool guard_same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    bool has_a = stat(a, &sa) == 0;
    bool has_b = stat(b, &sb) == 0;

    if (has_a && has_b)
        return guard_same_stat(sa, sb);
    if (has_a != has_b)
        return false;
    std::string pa = guard_place(a);
    return !pa.empty() && pa == guard_place(b);
}

static int guard_report(const char *out_what, const char *out_path, const char *in_what, const char *in_path)
{
    fprintf(stderr, "kvor: the %s '%s' is the same file as the %s '%s'\n", out_what, out_path, in_what, in_path);
    return KVOR_EXIT_USAGE;
}

/* Only regular files can be destroyed by writing over them; a device or
   a pipe named on both sides is left to the system. */
static bool guard_regular(const struct stat &st)
{
    return S_ISREG(st.st_mode);
}

int guard_check_input(const char *what, const char *path)
{
    struct stat in;
    if (path == nullptr || stat(path, &in) != 0 || !guard_regular(in))
        return 0;

    for (const guard_output &o : guard_outputs) {
        struct stat out;
        if (stat(o.path, &out) == 0 && guard_same_stat(in, out))
            return guard_report(o.what, o.path, what, path);
    }
    return 0;
}

int guard_check_outputs(void)
{
    for (size_t i = 0; i < guard_outputs.size(); i++)
        for (size_t j = i + 1; j < guard_outputs.size(); j++)
            if (guard_same_file(guard_outputs[i].path, guard_outputs[j].path))
                return guard_report(guard_outputs[j].what, guard_outputs[j].path, guard_outputs[i].what,
                                    guard_outputs[i].path);
    return 0;
}

void kvor_refuse_output_input(FILE *f, const char *name)
{
    struct stat in;
    if (f == nullptr || fstat(fileno(f), &in) != 0 || !guard_regular(in))
        return;

    for (const guard_output &o : guard_outputs) {
        struct stat out;
        if (stat(o.path, &out) == 0 && guard_same_stat(in, out)) {
            guard_report(o.what, o.path, "input", name);
            fflush(stdout);
            exit(KVOR_EXIT_USAGE);
        }
    }
}

void guard_reset(void)
{
    guard_outputs.clear();
}
