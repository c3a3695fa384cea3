/* Client session: connection parameters, opening and closing a session, its logging hook,
 * break flag, staging area and transport counters. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tav.h"
#include "tav_internal.h"

/* ---- parameter block ---- */

BOOL tavInitDefaultPar(TAV_PARAM *par)
{
    if (par == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    // The embedded logio is left as it was. With lp null, no log is attached until tavSetLog or
    // tavStartLogging sets one.
    par->port = TAV_DEFAULT_PORT;
    par->attr = RUVE_DEFAULT_ATTR;
    par->debug = 0;
    par->lp = NULL;
    par->decompress = TRUE;
    return TRUE;
}

TAV_PARAM *tavAllocDefaultParam(void)
{
    // calloc clears what tavInitDefaultPar leaves alone, such as the embedded logio. The caller
    // owns the block; null means the allocation failed.
    TAV_PARAM *par = (TAV_PARAM *) calloc(1, sizeof(TAV_PARAM));
    if (par != NULL) tavInitDefaultPar(par);
    return par;
}

void tavSetServerPort(TAV_PARAM *par, int port)
{
    if (par != NULL) par->port = port;
}

// A null block yields -1 with errno set to EINVAL.
int tavGetServerPort(TAV_PARAM *par)
{
    if (par == NULL) {
        errno = EINVAL;
        return -1;
    }
    return par->port;
}

void tavSetTimeout(TAV_PARAM *par, int value)
{
    if (par != NULL) par->attr.at_timeo = (UINT32) value;
}

void tavSetTcpBuflen(TAV_PARAM *par, int sndbuf, int rcvbuf)
{
    if (par == NULL) return;
    par->attr.at_sndbuf = (UINT32) sndbuf;
    par->attr.at_rcvbuf = (UINT32) rcvbuf;
}

void tavSetRetryFlag(TAV_PARAM *par, BOOL value)
{
    if (par != NULL) par->attr.at_retry = value;
}

void tavSetRetryInterval(TAV_PARAM *par, int value)
{
    if (par != NULL) par->attr.at_wait = (UINT32) value;
}

void tavSetDebugFlag(TAV_PARAM *par, int value)
{
    if (par != NULL) par->debug = value;
}

// A null value removes the path. Otherwise the block gets its own copy, so the caller may reuse or
// free its string afterwards.
BOOL tavSetDbgpath(TAV_PARAM *par, const char *value)
{
    if (par == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    char *copy = NULL;
    // The copy is made before the field changes, so a failed strdup leaves the old path in force.
    if (value != NULL && (copy = strdup(value)) == NULL) return FALSE;
    /* The previous path may be the caller's own string, so it is not released here. */
    par->attr.at_dbgpath = copy;
    return TRUE;
}

BOOL tavSetLog(TAV_PARAM *par, LOGIO *value)
{
    if (par != NULL) par->lp = value;
    return TRUE;
}

// On success lp points at the logio inside par itself, and tavOpen stores that pointer in the
// session. The block must therefore stay in place, neither moved nor freed, while a session opened
// with it can still log.
BOOL tavStartLogging(TAV_PARAM *par, const char *spec, LOGIO_FUNC func, const char *pname)
{
    if (par == NULL) return FALSE;
    if (!logioInit(&par->logio, spec, func, pname)) return FALSE;
    par->lp = &par->logio;
    // Negative debug levels are raised to 0. A positive level selects LOG_DEBUG, but only if it
    // was set before this call.
    if (par->debug < 0) par->debug = 0;
    if (par->debug > 0) logioSetThreshold(par->lp, LOG_DEBUG);
    return TRUE;
}

/* ---- staging area ---- */

BOOL tavInitIncoming(TAV_INCOMING *incoming)
{
    if (incoming == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    incoming->type = 0;
    if (!listInit(&incoming->list)) return FALSE;
    // The count starts at 0, so a waiter blocks until something is posted.
    return semInit(&incoming->semaphore, 0);
}

void tavResetIncoming(TAV_INCOMING *incoming)
{
    if (incoming == NULL) return;
    incoming->type = 0;
    listDestroy(&incoming->list);
    listInit(&incoming->list);
    // Takes back one pending post, if there is one, without blocking, so that an old signal is not
    // mistaken for new data.
    semTryWait(&incoming->semaphore);
}

/* ---- sessions ---- */

TAV *tavOpen(const char *server, int port, RUVE_ATTR *user_attr, LOGIO *lp, int debug)
{
    RUVE_ATTR attr = (user_attr != NULL) ? *user_attr : RUVE_DEFAULT_ATTR;

    // Zeroed memory lets tavFree run on a half-built handle: members not yet set are null, which
    // free and tavDestroyGenericTS accept.
    TAV *tav = (TAV *) calloc(1, sizeof(TAV));
    if (tav == NULL) return NULL;

    tav->lp = lp;
    tav->debug = debug;
    tavInitDataRequest(&tav->datreq);
    tavInitIncoming(&tav->incoming);
    tav->port = port;
    tav->attr = attr;
    tav->decompress = TRUE;
    tav->ts1 = tavCreateGenericTS();
    tav->ts2 = tavCreateGenericTS();
    tav->server = (server != NULL) ? strdup(server) : NULL;
    if (tav->ts1 == NULL || tav->ts2 == NULL || tav->server == NULL) {
        // Set before the guard is built, so that EINVAL is the value that survives the cleanup.
        // With a server name given, the errno of the failed allocation is kept instead.
        if (server == NULL) errno = EINVAL;
        heli::ErrnoGuard keep;
        tavFree(tav);
        return NULL;
    }

    if ((tav->ruve = ruveOpen(tav->server, port, user_attr, lp, debug)) == NULL) {
        heli::ErrnoGuard keep;
        tavFree(tav);
        return NULL;
    }
    return tav;
}

TAV *tav_internal::OpenWithPar(const char *server, TAV_PARAM *par)
{
    TAV_PARAM defaults;
    if (par == NULL) {
        tavInitDefaultPar(&defaults);
        par = &defaults;
    }
    if (server == NULL) server = TAV_LOCAL_SERVER;

    TAV *tav = tavOpen(server, par->port, &par->attr, par->lp, par->debug);
    // tavOpen has no parameter for this and starts with TRUE, so the block's choice is applied
    // once the session exists.
    if (tav != NULL) tav->decompress = par->decompress;
    return tav;
}

// Does not close ruve, which lets tavOpen use it when no connection was made; an open session ends
// through tavClose. The result is null in every case, so a caller can clear its pointer in the
// same statement.
TAV *tavFree(TAV *tav)
{
    if (tav == NULL) return NULL;
    free(tav->server);
    tavClearDataRequest(&tav->datreq);
    listDestroy(&tav->incoming.list);
    semDestroy(&tav->incoming.semaphore);
    /* ts1's data points into buf, which goes with the handle. */
    tavDestroyGenericTS(tav->ts1);
    tavDestroyGenericTS(tav->ts2);
    free(tav);
    return NULL;
}

TAV *tavClose(TAV *tav)
{
    if (tav == NULL) return NULL;
    // The connection has to go first, because tavFree releases the handle that holds its pointer.
    tav->ruve = ruveClose(tav->ruve);
    return tavFree(tav);
}

/* ---- logging, flag, counters ---- */

void tavLogMsg(TAV *tav, int level, const char *format, ...)
{
    // Longer messages are cut to 1022 characters and a terminator.
    char msg[1023];
    va_list ap;
    heli::ErrnoGuard keep; /* callers report errno after logging */

    va_start(ap, format);
    vsnprintf(msg, sizeof(msg), format, ap);
    va_end(ap);
    /* The finished text goes on as data: a "%" from a peer name stays as it is. */
    logioMsg(tav != NULL ? tav->lp : NULL, level, "%s", msg);
}

void tavLogMsgLevel(TAV *tav, int level)
{
    if (tav != NULL) logioSetThreshold(tav->lp, level);
}

void tavSetFlag(TAV *tav, UINT8 value)
{
    if (tav != NULL) tav->flag = value;
}

UINT8 tavGetFlag(TAV *tav)
{
    return (tav != NULL) ? tav->flag : 0;
}

BOOL tavGetRuveStats(TAV *tav, RUVE_STATS *send, RUVE_STATS *recv)
{
    if (tav == NULL || send == NULL || recv == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    // The send counters are fetched first, so they may already be filled in when the receive step
    // fails and the result is FALSE.
    if (ruveGetSendStats(tav->ruve, send) == NULL) return FALSE;
    return ruveGetRecvStats(tav->ruve, recv) != NULL;
}
