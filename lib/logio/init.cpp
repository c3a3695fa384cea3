/* Setting a logging handle up and opening its destination. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include "logio.h"
#include "logio_internal.h"

namespace {

const char DefaultSpec[] = "-";

bool StartsWithNoCase(const char *text, const char *word)
{
    // Compares only as many characters as `word` has, so "SYSLOG:local0" starts with "syslog".
    return strncasecmp(text, word, strlen(word)) == 0;
}

bool IsStandardStream(const char *path)
{
    return strcmp(path, "-") == 0 || strcasecmp(path, "stdout") == 0
           || strcasecmp(path, "stderr") == 0;
}

/* Copies `text` into `dest` of `size` bytes; FALSE with ENAMETOOLONG when it does not fit,
 * since a cut path would name another file. */
BOOL CopyPath(char *dest, size_t size, const char *dir, const char *name)
{
    int len = (dir != NULL) ? snprintf(dest, size, "%s/%s", dir, name)
                            : snprintf(dest, size, "%s", name);
    // snprintf returns the length the whole text needs, so a result equal to `size` is already cut
    // by one character.
    if (len < 0 || (size_t) len >= size) {
        dest[0] = 0;
        errno = ENAMETOOLONG;
        return FALSE;
    }
    return TRUE;
}

BOOL InitFile(LOGIO *lp, const char *spec)
{
    if (logioIsAbsolutePath(spec)) {
        if (!CopyPath(lp->path, LOGIO_PATH_LEN, NULL, spec)) return FALSE;
    } else {
        // The folder is fixed now because the file is opened anew for each message; a later chdir
        // must not move the log.
        char cwd[LOGIO_PATH_LEN];
        if (getcwd(cwd, sizeof cwd) == NULL) return FALSE;
        if (!CopyPath(lp->path, LOGIO_PATH_LEN, cwd, spec)) return FALSE;
    }
    // A trial open, so that a bad path fails here and not silently at the first message. It
    // creates the file if there is none.
    FILE *fp = logioOpenLogFile(lp);
    if (fp == NULL) return FALSE;
    if (fp != stdout && fp != stderr) fclose(fp);
    return TRUE;
}

} // namespace

BOOL logio_internal::SyslogSpec(const char *spec, int *facility)
{
    size_t start;
    // The longer word is tested first, since "syslogd" also starts with "syslog".
    if (StartsWithNoCase(spec, "syslogd")) {
        start = 8;
    } else if (StartsWithNoCase(spec, "syslog")) {
        start = 7;
    } else {
        return FALSE;
    }
    // "syslog:local0" gives "local0" (start 7); "syslog" and "syslog:" are no longer than `start`
    // and give the empty name.
    const char *name = (strlen(spec) > start) ? spec + start : "";
    *facility = (name[0] == 0) ? LOG_USER : logioFacilityStringToInt(name);
    return TRUE;
}

BOOL logioIsAbsolutePath(const char *path)
{
    if (path == NULL) return FALSE;
    return (path[0] == '/' || IsStandardStream(path)) ? TRUE : FALSE;
}

FILE *logioOpenLogFile(LOGIO *lp)
{
    if (lp == NULL) {
        errno = EINVAL;
        return NULL;
    }
    if (strcasecmp(lp->path, "stderr") == 0) return stderr;
    if (strcmp(lp->path, "-") == 0 || strcasecmp(lp->path, "stdout") == 0) return stdout;
    return fopen(lp->path, "a+");
}

BOOL logioInit(LOGIO *lp, const char *spec, LOGIO_FUNC func, const char *pname)
{
    // A null handle needs no setting up: logioMsg makes a temporary one for it.
    if (lp == NULL) return TRUE;
    if (spec != NULL && func != NULL) {
        errno = EINVAL;
        return FALSE;
    }
    if (spec == NULL && func == NULL) spec = DefaultSpec;

    lp->syslog = FALSE;
    lp->func = NULL;
    lp->path[0] = 0;
    MUTEX_INIT(&lp->mutex);
    snprintf(lp->pname, sizeof lp->pname, "%s", pname != NULL ? pname : "");
    lp->prefix[0] = 0;
    lp->msg[0] = 0;
    // Lower numbers are more urgent, so LOG_DEBUG messages are dropped until the threshold is
    // raised.
    lp->threshold = LOG_INFO;

    if (func != NULL) {
        lp->func = func;
        return TRUE;
    }
    int facility;
    if (SyslogSpec(spec, &facility)) {
        if (facility < 0) {
            errno = EINVAL;
            return FALSE;
        }
        lp->syslog = TRUE;
        // The syslog connection belongs to the process: the facility opened last serves every
        // handle. No ident is given, as the lead-in carries the program's name.
        openlog(NULL, LOG_CONS, facility);
        return TRUE;
    }
    return InitFile(lp, spec);
}
