/* Handle set-up: default attributes, ruveInitHandle, ruveOpen and the server-side wrapper of
 * an accepted socket. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include "ruve_internal.h"
#include "util.h"

const RUVE_ATTR RUVE_DEFAULT_ATTR = {
    30000,               /* at_timeo */
    0,                   /* at_sndbuf */
    0,                   /* at_rcvbuf */
    RUVE_LEVEL_NONFATAL, /* at_maxerr */
    TRUE,                /* at_retry */
    10000,               /* at_wait */
    NULL,                /* at_dbgpath */
    0,                   /* at_proto */
    0,                   /* at_deadline */
};

/* Opens the traffic log named by the attributes, keeping the handle's own copy of the path. */
static VOID OpenTrafficLog(RUVE *ruve, const char *path)
{
    static const char *fid = "ruveInitHandle";
    ruve->attr.at_dbgpath = NULL;
    ruve->dbgfp = NULL;
    if (path == NULL) return;
    ruve->attr.at_dbgpath = strdup(path);
    if (ruve->attr.at_dbgpath == NULL) {
        LogMsg(ruve, LOG_WARNING, "%s: fopen: %s: %s (ignored)", fid, path, strerror(errno));
        return;
    }
    ruve->dbgfp = fopen(path, "ab");
    if (ruve->dbgfp == NULL) {
        LogMsg(ruve, LOG_WARNING, "%s: fopen: %s: %s (ignored)", fid, path, strerror(errno));
        return;
    }
    LogMsg(ruve, LOG_INFO, "logging traffic to %s", path);
}

VOID ruveInitHandle(RUVE *ruve, const char *server, int port, const RUVE_ATTR *attr, LOGIO *lp, int debug)
{
    if (ruve == NULL) return;
    memset(ruve, 0, sizeof(*ruve));
    ruve->attr = attr != NULL ? *attr : RUVE_DEFAULT_ATTR;
    if (ruve->attr.at_timeo < RUVE_MIN_TIMEO) ruve->attr.at_timeo = RUVE_MIN_TIMEO;

    MUTEX_INIT(&ruve->mutex);
    ruve->sd = -1;
    ruve->port = port;
    ruve->connect = 0;
    ruve->seqno = 0;
    ruve->lp = lp;
    ruve->debug = debug;
    ruve->disabled = FALSE;
    ruve->recv.status = RUVE_LEVEL_NONE;
    ruveInitStats(&ruve->recv.stats, &ruve->mutex);
    ruveInitStats(&ruve->send.stats, &ruve->mutex);

    if (server != NULL) {
        snprintf(ruve->peer.name, sizeof(ruve->peer.name), "%s", server);
        snprintf(ruve->server, sizeof(ruve->server), "%s", server);
    }

    OpenTrafficLog(ruve, ruve->attr.at_dbgpath);
}

/* Memory for a handle; NULL, logged under `fid` with errno kept, when there is none. */
static RUVE *AllocHandle(const char *fid, LOGIO *lp)
{
    RUVE *ruve = (RUVE *) malloc(sizeof(RUVE));
    if (ruve == NULL) {
        ErrnoGuard keep;
        logioMsg(lp, LOG_INFO, "%s: malloc: %s", fid, strerror(errno));
    }
    return ruve;
}

RUVE *ruveOpen(const char *server, int port, const RUVE_ATTR *attr, LOGIO *lp, int debug)
{
    static const char *fid = "ruveOpen";

    if (server == NULL || port <= 0) {
        logioMsg(lp, LOG_INFO, "%s: invalid argument(s)", fid);
        errno = EINVAL;
        return NULL;
    }

    RUVE *ruve = AllocHandle(fid, lp);
    if (ruve == NULL) return NULL;
    ruveInitHandle(ruve, server, port, attr, lp, debug);
    if (debug > 0 && lp != NULL) logioSetThreshold(lp, LOG_DEBUG);

    if (!ruveConnect(ruve)) {
        ErrnoGuard keep;
        LogMsg(ruve, LOG_INFO, "%s: unable to connect to %s:%d", fid, server, port);
        return ruveClose(ruve);
    }
    return ruve;
}

RUVE *ruveOpenAccepted(int sd, const RUVE_ATTR *attr, LOGIO *lp, int debug)
{
    static const char *fid = "ruveOpenAccepted";

    if (sd < 0) {
        errno = EINVAL;
        return NULL;
    }

    RUVE *ruve = AllocHandle(fid, lp);
    if (ruve == NULL) {
        ErrnoGuard keep;
        utilCloseSocket(sd);
        return NULL;
    }
    ruveInitHandle(ruve, NULL, utilPeerPort(sd), attr, lp, debug);
    ruve->sd = sd;

    /* The name is the numeric address: accepting never waits on the resolver. */
    if (utilPeerAddr(sd, ruve->peer.addr, sizeof(ruve->peer.addr)) == NULL) {
        ErrnoGuard keep;
        LogMsg(ruve, LOG_INFO, "%s: getpeername: %s", fid, strerror(errno));
        return ruveClose(ruve);
    }
    snprintf(ruve->peer.name, sizeof(ruve->peer.name), "%s", ruve->peer.addr);

    SetSocketOptions(ruve);
    utilSetNonBlockingSocket(sd);
    ruve->connect = time(NULL);
    SetPeerIdent(ruve, FALSE, 0);
    return ruve;
}
