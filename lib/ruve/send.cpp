/* Sending frames: a whole-frame write under the handle's time-out, ruveSendFrame, prepared
 * frames and the small senders built on them. */
#include <errno.h>
#include <string.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include "ruve_internal.h"
#include "util.h"

static BOOL IgnorableError(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

/* Records a send failure and leaves its number in errno. */
static BOOL SendFailure(RUVE *ruve, int error)
{
    ruve->send.error = error;
    errno = error;
    return FALSE;
}

/* Drops the first `count` bytes of the pieces, which have been written. */
static VOID Advance(struct iovec **iov, int *iovcnt, size_t count)
{
    while (*iovcnt > 0 && count >= (*iov)->iov_len) {
        count -= (*iov)->iov_len;
        ++*iov;
        --*iovcnt;
    }
    if (*iovcnt > 0) {
        (*iov)->iov_base = (UINT8 *) (*iov)->iov_base + count;
        (*iov)->iov_len -= count;
    }
}

/* Writes the pieces whole, with one sendmsg while the socket takes them, and waits for room
 * only when it does not; everything must be gone within at_timeo. The caller holds the handle
 * mutex, so the fields are read directly and the byte counter is updated without locking
 * again. `*sent` receives the bytes written, also on failure. */
static BOOL write_to(RUVE *ruve, struct iovec *iov, int iovcnt, size_t *sent, int flags = 0)
{
    static const char *fid = "write_to";
    *sent = 0;
    int level = DebugLogLevel(ruve);
    UINT32 timeo = ruve->attr.at_timeo;
    int sec = (int) (timeo / 1000);
    int usec = (int) ((timeo % 1000) * 1000);
    UINT64 deadline = utilMonotonicMsec() + timeo;
    Advance(&iov, &iovcnt, 0);

    while (iovcnt > 0) {
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = iov;
        msg.msg_iovlen = (size_t) iovcnt;
        /* MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of ending the process. */
        ssize_t n = sendmsg(ruve->sd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
        int error = errno;
        ruve->send.error = error;
        if (n > 0) {
            *sent += (size_t) n;
            Advance(&iov, &iovcnt, (size_t) n);
            continue;
        }
        if (n == 0) {
            LogMsg(ruve, level, "%s: %s: send: %s: to=%d.%06d", ruve->peer.ident, fid, strerror(ECONNRESET), sec, usec);
            return SendFailure(ruve, ECONNRESET);
        }
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            LogMsg(ruve, level, "%s: %s: send: %s: to=%d.%06d", ruve->peer.ident, fid, strerror(error), sec, usec);
            return SendFailure(ruve, error);
        }

        UINT64 now = utilMonotonicMsec();
        WaitResult wait = now < deadline ? WaitForHandle(ruve, TRUE, (UINT32) (deadline - now) + 1) : WAIT_TIMEOUT;
        if (wait == WAIT_TIMEOUT) {
            LogMsg(ruve, level, "%s: %s: select: %s: to=%d.%06d", ruve->peer.ident, fid, strerror(ETIMEDOUT), sec, usec);
            return SendFailure(ruve, ETIMEDOUT);
        }
        if (wait == WAIT_FAILED) {
            error = errno;
            ruve->send.error = error;
            if (IgnorableError(error)) {
                LogMsg(ruve, LOG_INFO, "%s: %s: select: %s (IGNORED): to=%d.%06d", ruve->peer.ident, fid, strerror(error),
                       sec, usec);
                continue;
            }
            LogMsg(ruve, level, "%s: %s: select: %s: to=%d.%06d", ruve->peer.ident, fid, strerror(error), sec, usec);
            return SendFailure(ruve, error);
        }
    }

    ruve->send.tstamp = time(NULL);
    ruve->send.error = 0;
    ruveIncrByteCounter(&ruve->send.stats, (int) *sent, TRUE);
    return TRUE;
}

/* Ends a send: a failure latches `disabled`, since a partial frame may be on the wire. */
static BOOL ReleaseLock(RUVE *ruve, BOOL status)
{
    if (!status) ruve->disabled = TRUE;
    ErrnoGuard keep;
    MUTEX_UNLOCK(&ruve->mutex);
    return status;
}

/* Takes the handle for one send; FALSE (mutex released, errno unchanged) when it is disabled. */
static BOOL LockForSend(RUVE *ruve)
{
    MUTEX_LOCK(&ruve->mutex);
    if (!ruve->disabled) return TRUE;
    ErrnoGuard keep;
    MUTEX_UNLOCK(&ruve->mutex);
    return FALSE;
}

/* Logs which part of a frame a failed write stopped in. */
static VOID LogPartFailed(RUVE *ruve, const RUVE_FRAME *frame, size_t sent)
{
    static const char *fid = "ruveSendFrame";
    const char *part = "signature";
    long len = (long) frame->auth.len;
    size_t payload_end = RUVE_PREAMBLE_LEN + (size_t) frame->payload.len;
    if (sent < RUVE_PREAMBLE_LEN) {
        part = "message preamble";
        len = RUVE_PREAMBLE_LEN;
    } else if (sent < payload_end) {
        part = "message";
        len = (long) frame->payload.len;
    } else if (sent < payload_end + RUVE_SIGPRE_LEN) {
        part = "signature preamble";
        len = RUVE_SIGPRE_LEN;
    }
    LogMsg(ruve, DebugLogLevel(ruve), "%s: %s: error sending %ld byte %s: %s", ruve->peer.ident, fid, len, part,
           strerror(errno));
}

BOOL ruveSendFrame(RUVE *ruve, RUVE_FRAME *frame)
{
    return ruveSendFrameMore(ruve, frame, FALSE);
}

BOOL ruveSendFrameMore(RUVE *ruve, RUVE_FRAME *frame, BOOL more)
{
    if (ruve == NULL || frame == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    if (!LockForSend(ruve)) return FALSE;

    frame->seqno = ruve->seqno++;

    UINT8 preamble[RUVE_PREAMBLE_LEN];
    UINT8 *ptr = preamble;
    ptr += utilPackBytes(ptr, (const UINT8 *) RUVE_TAG, 4);
    ptr += utilPackUINT32(ptr, frame->seqno);
    ptr += utilPackUINT32(ptr, frame->payload.type);
    ptr += utilPackUINT32(ptr, frame->payload.len);
    ruveDumpDataPreamble(ruve, frame, "SEND preamble", preamble, RUVE_PREAMBLE_LEN);
    ruveDumpDataPayload(ruve, frame, "SEND payload");

    ruveSignFrame(ruve, frame);
    UINT8 sigpre[RUVE_SIGPRE_LEN];
    ptr = sigpre;
    ptr += utilPackUINT32(ptr, frame->auth.id);
    ptr += utilPackUINT32(ptr, frame->auth.len);
    ruveDumpSignaturePreamble(ruve, frame, "SEND signature preamble", sigpre, RUVE_SIGPRE_LEN);

    if (frame->payload.len > 0 && frame->payload.data == NULL) {
        LogMsg(ruve, DebugLogLevel(ruve), "%s: NULL buf!", ruve->peer.ident);
        SendFailure(ruve, EINVAL);
        LogPartFailed(ruve, frame, RUVE_PREAMBLE_LEN);
        return ReleaseLock(ruve, FALSE);
    }
    struct iovec iov[4] = {{preamble, RUVE_PREAMBLE_LEN},
                           {frame->payload.data, frame->payload.len},
                           {sigpre, RUVE_SIGPRE_LEN},
                           {frame->auth.sig, frame->auth.len}};
    size_t sent = 0;
    if (!write_to(ruve, iov, 4, &sent, more ? MSG_MORE : 0)) {
        LogPartFailed(ruve, frame, sent);
        return ReleaseLock(ruve, FALSE);
    }
    ruveUpdateFrameStats(&ruve->send.stats, frame->payload.len, TRUE);
    return ReleaseLock(ruve, TRUE);
}

BOOL ruvePush(RUVE *ruve)
{
    if (ruve == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    /* Setting the option, on already, sends what a MSG_MORE held back. */
    int on = 1;
    MutexLock lock(&ruve->mutex);
    return setsockopt(ruve->sd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
}

UINT32 ruvePrepareFrame(RUVE *ruve, UINT32 type, const UINT8 *data, UINT32 len, UINT8 *out, UINT32 outlen)
{
    if (ruve == NULL || out == NULL || (data == NULL && len > 0) || len > 0xFFFFFFFFu - RUVE_FRAME_OVERHEAD) {
        errno = EINVAL;
        return 0;
    }
    if (outlen < RUVE_FRAME_OVERHEAD + len) {
        errno = ENOSPC;
        return 0;
    }
    RUVE_FRAME frame;
    memset(&frame, 0, sizeof(frame));
    {
        MutexLock lock(&ruve->mutex);
        frame.seqno = ruve->seqno++;
    }
    ruveSignFrame(ruve, &frame);
    UINT8 *ptr = out;
    ptr += utilPackBytes(ptr, (const UINT8 *) RUVE_TAG, 4);
    ptr += utilPackUINT32(ptr, frame.seqno);
    ptr += utilPackUINT32(ptr, type);
    ptr += utilPackUINT32(ptr, len);
    if (len > 0) memcpy(ptr, data, len);
    ptr += len;
    ptr += utilPackUINT32(ptr, frame.auth.id);
    ptr += utilPackUINT32(ptr, frame.auth.len);
    return (UINT32) (ptr - out);
}

BOOL ruveSendPrepared(RUVE *ruve, const UINT8 *bytes, UINT32 len)
{
    if (ruve == NULL || (bytes == NULL && len > 0)) {
        errno = EINVAL;
        return FALSE;
    }
    if (!LockForSend(ruve)) return FALSE;
    struct iovec iov = {const_cast<UINT8 *>(bytes), len};
    size_t sent = 0;
    return ReleaseLock(ruve, write_to(ruve, &iov, 1, &sent));
}

BOOL ruveSendBraxFrame(RUVE *ruve, RUVE_FRAME *frame)
{
    (void) ruve;
    (void) frame;
    errno = ENOTSUP;
    return FALSE;
}

BOOL ruveSendUINT32(RUVE *ruve, UINT32 type, UINT32 value)
{
    UINT8 buf[4];
    RUVE_FRAME frame;
    memset(&frame, 0, sizeof(frame));
    utilPackUINT32(buf, value);
    frame.payload.type = type;
    frame.payload.len = sizeof(buf);
    frame.payload.data = buf;
    return ruveSendFrame(ruve, &frame);
}

BOOL ruveSendEmptyMessage(RUVE *ruve, UINT32 type)
{
    RUVE_FRAME frame;
    memset(&frame, 0, sizeof(frame));
    frame.payload.type = type;
    frame.payload.len = 0;
    frame.payload.data = NULL;
    return ruveSendFrame(ruve, &frame);
}

VOID ruveDisconnect(RUVE *ruve, UINT32 cause)
{
    if (ruve == NULL) return;
    /* The handle is closed even when the alert could not be sent: the caller has no result
     * to learn from and must be able to forget the handle either way. */
    ruveSendUINT32(ruve, RUVE_TYPE_ALERT, cause);
    ruveClose(ruve);
}
