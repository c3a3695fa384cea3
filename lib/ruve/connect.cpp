/* Connecting: resolve, open a TCP connection, run the client handshake, and retry by the error
 * level of each failure as the handle's tolerance allows. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include "ruve_internal.h"
#include "util.h"

/* Error level of an error number, and the level to log it at: routine (transient) failures
 * are debugging output. */
static VOID SetErrorLevel(int error, int *errlevel, int *loglevel)
{
    *errlevel = ruveErrorLevel(error);
    *loglevel = *errlevel == RUVE_LEVEL_TRANSIENT ? LOG_DEBUG : LOG_INFO;
}

/* A new TCP connection: non-blocking socket, peer address and name (numeric: a connection
 * never waits on the resolver), provisional identity, and a working send side (a latch from
 * an earlier connection does not carry over). */
static VOID NoteConnection(RUVE *ruve)
{
    char addr[RUVE_ADDR_LEN];

    utilSetNonBlockingSocket(ruve->sd);
    BOOL have_addr = utilPeerAddr(ruve->sd, addr, sizeof(addr)) != NULL;

    MutexLock lock(&ruve->mutex);
    ruve->connect = time(NULL);
    if (have_addr) {
        memcpy(ruve->peer.addr, addr, sizeof(addr));
        snprintf(ruve->peer.name, sizeof(ruve->peer.name), "%s", addr);
    }
    ruve->peer.pid = 0;
    SetPeerIdent(ruve, FALSE, 0);
    ruve->disabled = FALSE;
}

/* connect() that waits no longer than the time-out and the deadline allow; FALSE with errno. */
static BOOL ConnectWithin(RUVE *ruve, const struct sockaddr_in *addr)
{
    utilSetNonBlockingSocket(ruve->sd);
    if (connect(ruve->sd, (const struct sockaddr *) addr, sizeof(*addr)) == 0) return TRUE;
    if (errno != EINPROGRESS && errno != EINTR) return FALSE;
    for (;;) {
        WaitResult wait = WaitForHandle(ruve, TRUE, ruve->attr.at_timeo);
        if (wait == WAIT_TIMEOUT) {
            errno = ETIMEDOUT;
            return FALSE;
        }
        if (wait == WAIT_READY) break;
        if (errno != EINTR) return FALSE;
    }
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(ruve->sd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return FALSE;
    if (error == 0) return TRUE;
    errno = error;
    return FALSE;
}

BOOL ruveConnect(RUVE *ruve)
{
    static const char *fid = "ruveConnect";
    if (ruve == NULL) {
        errno = EINVAL;
        return FALSE;
    }

    struct sockaddr_in addr;
    if (!utilSetHostAddr(&addr, ruve->server, ruve->port)) {
        ErrnoGuard keep;
        LogMsg(ruve, LOG_INFO, "%s: server %s: %s", fid, ruve->server, strerror(errno));
        return FALSE;
    }

    /* A socket still open from an earlier connection would leak. */
    if (ruve->sd != -1) ruve->sd = utilCloseSocket(ruve->sd);

    while (TRUE) {
        ruve->sd = socket(AF_INET, SOCK_STREAM, 0);
        if (ruve->sd < 0) {
            ErrnoGuard keep;
            ruve->sd = -1;
            LogMsg(ruve, LOG_INFO, "%s: socket: %s", fid, strerror(errno));
            return FALSE;
        }
        SetSocketOptions(ruve);

        int error, errlevel, loglevel;
        if (!ConnectWithin(ruve, &addr)) {
            error = errno;
            SetErrorLevel(error, &errlevel, &loglevel);
            LogMsg(ruve, loglevel, "%s: connect: %s", fid, strerror(error));
            ruve->sd = utilCloseSocket(ruve->sd);
        } else {
            NoteConnection(ruve);
            if (ruveClientHandshake(ruve)) return TRUE;
            error = errno;
            SetErrorLevel(error, &errlevel, &loglevel);
        }

        /* Past the deadline nothing more is tried; the last failure stays the reason. */
        if ((UINT32) errlevel > ruveGetMaxError(ruve) || TimeLeft(&ruve->attr, 1) == 0) {
            ruve->sd = utilCloseSocket(ruve->sd);
            errno = error;
            return FALSE;
        }

        ruve->sd = utilCloseSocket(ruve->sd);
        UINT32 wait = TimeLeft(&ruve->attr, ruveGetRetryInterval(ruve));
        LogMsg(ruve, LOG_DEBUG, "%s: delay %lu msec", fid, (unsigned long) wait);
        utilDelayMsec(wait);
        if (TimeLeft(&ruve->attr, 1) == 0) {
            errno = error;
            return FALSE;
        }
    }
}

BOOL ruveReconnect(RUVE *ruve)
{
    if (ruve == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    ruve->sd = utilCloseSocket(ruve->sd);
    return ruveConnect(ruve);
}
