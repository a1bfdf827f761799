/*
 * Kvorane - finding and converting sample files: the library search path
 * that grows with the directory of every file opened through it, and the
 * external converters that turn other audio formats into cached WAV files.
 */
#include "kvor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* Every path this module hands out lives in a fixed buffer of this size;
   longer results are cut to one byte less. */
static const int PATH_BUF_SIZE = 2048;

/* ------------------------------------------------------------------ */
/* Library path                                                        */

char **library_path = nullptr;
int n_library_paths = 0;

/* Path of the file most recently found by libpath_fopen. */
static char located_file[PATH_BUF_SIZE];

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
    } else {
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

    char **grown = (char **)realloc(library_path, (n_library_paths + 1) * sizeof(char *));
    if (grown == nullptr)
        return;
    library_path = grown;
    library_path[n_library_paths++] = strdup(entry.c_str());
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
        copy_cut(located_file, filename);
        libpath_add(filename, 1);
        return f;
    }

    for (int n = n_library_paths - 1; n >= 0; n--) {
        snprintf(located_file, sizeof(located_file), "%s/%s", library_path[n], filename);
        f = fopen(located_file, mode);
        if (f != nullptr) {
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

/* Prints the library path, entries separated by ";", without a line end. */
void libpath_print(void)
{
    for (int n = 0; n < n_library_paths; n++)
        printf("%s%s", n ? ";" : "", library_path[n]);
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
