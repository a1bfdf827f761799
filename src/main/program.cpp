/*
 * Kvorane - the kvor program: hands the command line to the front end,
 * whose result is the exit status.
 */
#include "base/base.h"
#include "main/main.h"

int main(int argc, char *argv[])
{
    return kvor_main(argc, argv);
}
