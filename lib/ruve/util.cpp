/* Error levels, attribute printing, peer identity, readiness waits and traffic dumps. */
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <stdarg.h>
#include <string.h>
#include "ruve_internal.h"
#include "util.h"

int ruve_internal::DebugLogLevel(const RUVE *ruve)
{
    return (ruve != NULL && ruve->debug) ? LOG_INFO : LOG_DEBUG;
}

VOID ruve_internal::LogMsg(const RUVE *ruve, int level, const char *format, ...)
{
    ErrnoGuard keep;
    char text[LOGIO_MSG_LEN];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    logioMsg(ruve != NULL ? ruve->lp : NULL, level, "%s", text);
}

WaitResult ruve_internal::WaitForSocket(int sd, BOOL for_write, UINT32 msec)
{
    /* poll skips a negative descriptor and would just sit out the time-out. */
    if (sd < 0) {
        errno = EBADF;
        return WAIT_FAILED;
    }
    struct pollfd pfd;
    pfd.fd = sd;
    pfd.events = for_write ? POLLOUT : POLLIN;
    pfd.revents = 0;
    int timeout = msec > (UINT32) INT_MAX ? INT_MAX : (int) msec;
    int rc = poll(&pfd, 1, timeout);
    if (rc < 0) return WAIT_FAILED;
    if (rc == 0) return WAIT_TIMEOUT;
    /* Error and hang-up reports count as ready: the read or send that follows returns the
     * reason. */
    return WAIT_READY;
}

UINT32 ruve_internal::TimeLeft(const RUVE_ATTR *attr, UINT32 msec)
{
    return utilMsecLeft(attr->at_deadline, msec);
}

WaitResult ruve_internal::WaitForHandle(const RUVE *ruve, BOOL for_write, UINT32 msec)
{
    if (ruve->attr.at_deadline != 0 && (msec = TimeLeft(&ruve->attr, msec)) == 0) return WAIT_TIMEOUT;
    return WaitForSocket(ruve->sd, for_write, msec);
}

VOID ruve_internal::SetSocketOptions(RUVE *ruve)
{
    /* Bytes read ahead from an earlier socket are no part of this connection. */
    ruve->rbuf.pos = ruve->rbuf.end = 0;
    int on = 1;
    setsockopt(ruve->sd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    /* Without this, a request of several frames waits for the peer's delayed ACK between
     * frames. */
    setsockopt(ruve->sd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (ruve->attr.at_sndbuf != 0) setsockopt(ruve->sd, SOL_SOCKET, SO_SNDBUF, &ruve->attr.at_sndbuf, sizeof(UINT32));
    if (ruve->attr.at_rcvbuf != 0) setsockopt(ruve->sd, SOL_SOCKET, SO_RCVBUF, &ruve->attr.at_rcvbuf, sizeof(UINT32));
}

/* The identity holds 1023 characters; an extremely long name is cut to fit. */
VOID ruve_internal::SetPeerIdent(RUVE *ruve, BOOL known, UINT32 pid)
{
    if (known) {
        snprintf(ruve->peer.ident, sizeof(ruve->peer.ident), "pid%lu@%.1009s", (unsigned long) pid, ruve->peer.name);
    } else {
        snprintf(ruve->peer.ident, sizeof(ruve->peer.ident), "pid?@%.1018s", ruve->peer.name);
    }
}

const char *ruvePeerIdent(RUVE *ruve)
{
    return ruve == NULL ? "NULL" : ruve->peer.ident;
}

int ruveErrorLevel(int error)
{
    switch (error) {
      case EINTR:
      case ENETDOWN:
      case ENETUNREACH:
      case ENETRESET:
      case ECONNRESET:
      case ETIMEDOUT:
      case ECONNREFUSED:
      case EHOSTDOWN:
      case EHOSTUNREACH:
        return RUVE_LEVEL_TRANSIENT;
      default:
        return RUVE_LEVEL_FATAL;
    }
}

const char *ruveMaxerrString(int level)
{
    switch (level) {
      case RUVE_LEVEL_NONE:      return "NONE";
      case RUVE_LEVEL_TRANSIENT: return "TRANSIENT";
      case RUVE_LEVEL_NONFATAL:  return "NON-FATAL";
      case RUVE_LEVEL_FATAL:     return "FATAL";
      default:                   return "UNKNOWN?";
    }
}

VOID ruvePrintAttr(FILE *fp, const RUVE_ATTR *attr)
{
    if (fp == NULL || attr == NULL) return;
    fprintf(fp, "Socket I/O timeout, msecs (at_timeo)  = %lu\n", (unsigned long) attr->at_timeo);
    fprintf(fp, "TCP/IP transmit buffer    (at_sndbuf) = %lu\n", (unsigned long) attr->at_sndbuf);
    fprintf(fp, "TCP/IP receive  buffer    (at_rcvbuf) = %lu\n", (unsigned long) attr->at_rcvbuf);
    fprintf(fp, "I/O error tolerance       (at_maxerr) = %s\n", ruveMaxerrString((int) attr->at_maxerr));
    fprintf(fp, "Retry flag                (at_retry)  = %s\n", attr->at_retry ? "TRUE" : "FALSE");
    fprintf(fp, "Retry interval, msecs     (at_wait)   = %lu\n", (unsigned long) attr->at_wait);
}

/* ---- traffic dumps ---- */

/* Current local time for a log entry; FALSE when it cannot be formatted. */
static BOOL DumpTime(char *buf)
{
    buf[0] = 0;
    logioTstamp(buf);
    return buf[0] != 0;
}

/* One preamble entry of the traffic log: the local time, the line `format` makes and the
 * raw preamble bytes (when given). */
static VOID DumpPreamble(RUVE *ruve, const UINT8 *raw, int count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

static VOID DumpPreamble(RUVE *ruve, const UINT8 *raw, int count, const char *format, ...)
{
    ErrnoGuard keep;
    char tstamp[LOGIO_TSTAMP_LEN];
    if (DumpTime(tstamp)) fprintf(ruve->dbgfp, "%s: ", tstamp);
    va_list ap;
    va_start(ap, format);
    vfprintf(ruve->dbgfp, format, ap);
    va_end(ap);
    if (raw != NULL) utilPrintHexDump(ruve->dbgfp, raw, count);
    fflush(ruve->dbgfp);
}

VOID ruveDumpDataPreamble(RUVE *ruve, RUVE_FRAME *frame, const char *prefix, const UINT8 *raw, int count)
{
    if (ruve == NULL || ruve->dbgfp == NULL || frame == NULL) return;
    DumpPreamble(ruve, raw, count, "%s peer=%s seqno=%lu type=%lu payload len=%lu\n", prefix,
                 ruve->peer.ident, (unsigned long) frame->seqno, (unsigned long) frame->payload.type,
                 (unsigned long) frame->payload.len);
}

VOID ruveDumpDataPayload(RUVE *ruve, RUVE_FRAME *frame, const char *prefix)
{
    if (ruve == NULL || ruve->dbgfp == NULL || frame == NULL) return;
    ErrnoGuard keep;
    char tstamp[LOGIO_TSTAMP_LEN];
    if (DumpTime(tstamp)) {
        fprintf(ruve->dbgfp, "%s: %s (%lu bytes)\n", tstamp, prefix, (unsigned long) frame->payload.len);
    }
    if (frame->payload.data != NULL) utilPrintHexDump(ruve->dbgfp, frame->payload.data, (long) frame->payload.len);
    fflush(ruve->dbgfp);
}

VOID ruveDumpSignaturePreamble(RUVE *ruve, RUVE_FRAME *frame, const char *prefix, const UINT8 *raw, int count)
{
    if (ruve == NULL || ruve->dbgfp == NULL || frame == NULL) return;
    DumpPreamble(ruve, raw, count, "%s peer=%s seqno=%lu id=%lu len=%lu\n", prefix,
                 ruve->peer.ident, (unsigned long) frame->seqno, (unsigned long) frame->auth.id,
                 (unsigned long) frame->auth.len);
}
