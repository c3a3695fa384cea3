/* The project's version, from the header the build writes. */
#include <stdio.h>
#include <string.h>

#include "heli_version.h"
#include "util.h"

const char *utilVersion(void)
{
    return HELI_VERSION;
}

BOOL utilVersionAsked(int argc, char **argv, const char *program)
{
    if (argc < 2 || argv == NULL || argv[1] == NULL || strcmp(argv[1], "--version") != 0)
        return FALSE;
    printf("%s %s\n", program, HELI_VERSION);
    return TRUE;
}
