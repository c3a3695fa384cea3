/* File checks and the fixed texts for truth values and priorities. */
#include <sys/stat.h>
#include <unistd.h>

#include "util.h"

BOOL utilCheckStat(const char *path, int mode)
{
    struct stat st;
    if (path == NULL || stat(path, &st) != 0) return FALSE;
    return (st.st_mode & (mode_t) mode) != 0 ? TRUE : FALSE;
}

BOOL utilDeleteFile(const char *path)
{
    return (path != NULL && unlink(path) == 0) ? TRUE : FALSE;
}

const char *utilBoolToString(BOOL value)
{
    return value ? "TRUE" : "FALSE";
}

/* Priorities are not named on this platform. */
const char *utilProcessPriorityToString(int)
{
    return "Unknown Priority!";
}

const char *utilThreadPriorityToString(int)
{
    return "Unknown Priority!";
}

int utilStringToProcessPriority(const char *, BOOL *status)
{
    if (status != NULL) *status = FALSE;
    return 0;
}

int utilStringToThreadPriority(const char *, BOOL *status)
{
    if (status != NULL) *status = FALSE;
    return 0;
}
