/* Formatting and delivering messages, the threshold, the prefix and the time stamp. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "heli_internal.h"
#include "logio.h"

namespace {

const size_t LeadInLen = 577;     /* at most 576 characters */
const size_t SyslogLineLen = 1600; /* at most 1599 characters */

// Used when logioTstamp is given no buffer; the next such call overwrites it.
char TstampBuf[LOGIO_TSTAMP_LEN];

void StripTrailingNewlines(char *text)
{
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == '\n') text[--len] = 0;
}

/* "prefix pname[pid:tid]", the prefix and its blank only when a prefix is set. */
void LeadIn(const LOGIO *lp, char *dest, size_t size)
{
    snprintf(dest, size, "%s%s%s[%d:%u]", lp->prefix, lp->prefix[0] != 0 ? " " : "", lp->pname,
             (int) getpid(), (unsigned) gettid());
}

// Called with the handle's mutex held, which keeps lp->msg from changing until it is delivered.
void Deliver(LOGIO *lp, int level)
{
    if (lp->func != NULL) {
        // The function gets the bare text, without time stamp, lead-in or level, and runs while
        // the mutex is held.
        lp->func(lp->msg);
        return;
    }
    char leadin[LeadInLen];
    LeadIn(lp, leadin, sizeof leadin);
    if (lp->syslog) {
        char line[SyslogLineLen];
        /* A message longer than the logger's line is cut to it. */
        if (snprintf(line, sizeof line, "%s %s", leadin, lp->msg) < 0) return;
        syslog(level < LOG_EMERG ? LOG_EMERG : level, "%s", line);
        return;
    }
    // Opened and closed for each message, so a log file renamed or removed meanwhile is created
    // again by the next one.
    FILE *fp = logioOpenLogFile(lp);
    if (fp == NULL) return;
    char tstamp[LOGIO_TSTAMP_LEN];
    fprintf(fp, "%s ", logioTstamp(tstamp));
    fprintf(fp, "%s ", leadin);
    fprintf(fp, "%s\n", lp->msg);
    // logioOpenLogFile hands out the program's own standard streams here; closing them would end
    // all its later output.
    if (fp == stdout || fp == stderr) {
        fflush(fp);
    } else {
        fclose(fp);
    }
}

} // namespace

VOID logioMsg(LOGIO *lp, int level, const char *format, ...)
{
    LOGIO temporary;
    bool own = false;
    if (lp == NULL) {
        if (!logioInit(&temporary, "stdout", NULL, "logioMsg")) return;
        lp = &temporary;
        own = true;
    }
    // logioThreshold takes and releases the mutex itself, so it is called before the lock below
    // and not under it.
    if (format != NULL && level <= logioThreshold(lp)) {
        heli::MutexLock lock(&lp->mutex);
        memset(lp->msg, 0, sizeof lp->msg);
        va_list ap;
        va_start(ap, format);
        // A message too long for the buffer is cut, always with its final NUL.
        vsnprintf(lp->msg, sizeof lp->msg, format, ap);
        va_end(ap);
        StripTrailingNewlines(lp->msg);
        Deliver(lp, level);
    }
    // The lock's scope has ended by now, so the mutex is free when it is destroyed.
    if (own) MUTEX_DESTROY(&temporary.mutex);
}

int logioThreshold(LOGIO *lp)
{
    if (lp == NULL) {
        errno = EINVAL;
        // As a threshold, -1 lies below LOG_EMERG (0), the most urgent level.
        return -1;
    }
    heli::MutexLock lock(&lp->mutex);
    return lp->threshold;
}

int logioSetThreshold(LOGIO *lp, int level)
{
    if (lp == NULL) {
        errno = EINVAL;
        return -1;
    }
    if (level < LOG_EMERG || level > LOG_DEBUG) return -1;
    heli::MutexLock lock(&lp->mutex);
    lp->threshold = level;
    return level;
}

VOID logioSetPrefix(LOGIO *lp, const char *prefix)
{
    if (lp == NULL || prefix == NULL) return;
    heli::MutexLock lock(&lp->mutex);
    snprintf(lp->prefix, sizeof lp->prefix, "%s", prefix);
}

char *logioTstamp(char *buf)
{
    if (buf == NULL) buf = TstampBuf;
    time_t now = time(NULL);
    struct tm tm;
    // Leaves an empty string when the local time cannot be had. Otherwise 1 February 2024 at
    // 05:06:07 reads "2024:032-05:06:07", with the day of the year.
    buf[0] = 0;
    if (localtime_r(&now, &tm) != NULL) strftime(buf, LOGIO_TSTAMP_LEN - 1, "%Y:%j-%H:%M:%S", &tm);
    return buf;
}
