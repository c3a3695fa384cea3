/* Logging: one call, logioMsg, that formats a message with a severity and delivers it to the
 * destination chosen when the handle is set up (a file, a standard stream, the system logger
 * or a function of the caller). A null handle logs to the standard output. */
#ifndef LOGIO_H
#define LOGIO_H

#include <stdio.h>
#include <syslog.h>
#include "platform.h"
#include "stdtypes.h"

#define LOGIO_PATH_LEN   1025
#define LOGIO_PREFIX_LEN 256
#define LOGIO_PNAME_LEN  256
#define LOGIO_MSG_LEN    1024
#define LOGIO_TSTAMP_LEN 64

/* A destination function receives the finished message text, without time stamp or lead-in.
 * It runs with the handle's lock held and must not log through the same handle. */
typedef VOID (*LOGIO_FUNC)(char *msg);

typedef struct {
    MUTEX mutex;                      /* held for threshold, prefix and every delivery */
    BOOL syslog;                      /* TRUE when the destination is the system logger */
    LOGIO_FUNC func;                  /* caller's destination, or null */
    char path[LOGIO_PATH_LEN];        /* absolute path, or "-", "stdout", "stderr" */
    char prefix[LOGIO_PREFIX_LEN];    /* put before the program name when not empty */
    char pname[LOGIO_PNAME_LEN];      /* program name of every line; may be empty */
    char msg[LOGIO_MSG_LEN];          /* the message being delivered */
    int threshold;                    /* least severe level still delivered */
} LOGIO;

/* Sets a handle up. spec: "-"/"stdout", "stderr", "syslog[:facility]", "syslogd[:facility]",
 * an absolute path or a path relative to the current directory; null spec and func mean "-".
 * A null handle returns TRUE. FALSE with EINVAL for spec and func both given or an unknown
 * facility; FALSE with the system's errno when the current directory cannot be read or the
 * file cannot be opened. */
BOOL logioInit(LOGIO *lp, const char *spec, LOGIO_FUNC func, const char *pname);

/* Delivers a message of the given severity when level <= threshold. Newlines at the end of
 * the text are dropped; text is cut at 1023 characters. A file that cannot be opened at
 * delivery drops the message. */
VOID logioMsg(LOGIO *lp, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* The threshold; -1 with EINVAL for a null handle. */
int logioThreshold(LOGIO *lp);
/* Returns level when it is 0 to 7 (and sets it), else -1 (EINVAL for a null handle). */
int logioSetThreshold(LOGIO *lp, int level);
/* Stores up to 255 characters of prefix; null arguments do nothing. */
VOID logioSetPrefix(LOGIO *lp, const char *prefix);

/* Stream for the handle's path: stderr, stdout, or the file opened "a+" (null on failure). */
FILE *logioOpenLogFile(LOGIO *lp);
/* Current local time as "%Y:%j-%H:%M:%S" into buf (64 bytes) or a shared static buffer. */
char *logioTstamp(char *buf);

/* Name tables: value of the first entry equal without regard to case, or -1; name of the
 * first entry with that value (the short name), or null. */
int logioFacilityStringToInt(const char *string);
int logioSeverityStringToInt(const char *string);
const char *logioIntToFacilityString(int value);
const char *logioIntToSeverityString(int value);

/* TRUE for a path beginning with "/" or equal to "-", "stdout" or "stderr" (any case). */
BOOL logioIsAbsolutePath(const char *path);

#endif /* LOGIO_H */
