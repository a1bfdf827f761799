/*
 * Kvorane - the front end's own settings: verbosity, trace, solo track,
 * output device, driver name and seconds to skip.
 */
#include "kvor.h"

static const int DEFAULT_VERBOSE = 1;
static const char DEFAULT_DRIVER[] = "default";

int verbose = DEFAULT_VERBOSE;
int trace = 0;
int solo_track = -1;
const char *devfile = nullptr;
const char *driver = DEFAULT_DRIVER;
int skip_secs = 0;

void settings_reset(void)
{
    verbose = DEFAULT_VERBOSE;
    trace = 0;
    solo_track = -1;
    devfile = nullptr;
    driver = DEFAULT_DRIVER;
    skip_secs = 0;
}
