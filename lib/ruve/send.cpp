/* Sending frames: an exact-count write loop under the handle's time-out, ruveSendFrame and
 * the small senders built on it. */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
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

/* Writes exactly `want` bytes. The caller holds the handle mutex, so the fields are read
 * directly and the byte counter is updated without locking again. `more` tells the kernel that
 * the rest of the frame follows at once, so a frame leaves in as few segments as its size
 * allows instead of one small segment per part. */
static BOOL write_to(RUVE *ruve, const UINT8 *buf, UINT32 want, BOOL more)
{
    static const char *fid = "write_to";
    if (want == 0) return TRUE;

    int level = DebugLogLevel(ruve);
    if (buf == NULL) {
        LogMsg(ruve, level, "%s: NULL buf!", ruve->peer.ident);
        return SendFailure(ruve, EINVAL);
    }

    UINT32 timeo = ruve->attr.at_timeo;
    int sec = (int) (timeo / 1000);
    int usec = (int) ((timeo % 1000) * 1000);
    const UINT8 *pos = buf;
    UINT32 remain = want;

    while (remain > 0) {
        WaitResult wait = WaitForHandle(ruve, TRUE, timeo);
        if (wait == WAIT_TIMEOUT) {
            LogMsg(ruve, level, "%s: %s: select: %s: to=%d.%06d", ruve->peer.ident, fid, strerror(ETIMEDOUT), sec, usec);
            return SendFailure(ruve, ETIMEDOUT);
        }
        if (wait == WAIT_FAILED) {
            int error = errno;
            ruve->send.error = error;
            if (IgnorableError(error)) {
                LogMsg(ruve, LOG_INFO, "%s: %s: select: %s (IGNORED): to=%d.%06d", ruve->peer.ident, fid, strerror(error),
                       sec, usec);
                continue;
            }
            LogMsg(ruve, level, "%s: %s: select: %s: to=%d.%06d", ruve->peer.ident, fid, strerror(error), sec, usec);
            return SendFailure(ruve, error);
        }

        /* MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of ending the process. */
        ssize_t n = send(ruve->sd, pos, remain, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        int error = errno;
        ruve->send.error = error;
        if (n > 0) {
            pos += n;
            remain -= (UINT32) n;
            continue;
        }
        if (n == 0) {
            LogMsg(ruve, level, "%s: %s: send: %s: to=%d.%06d", ruve->peer.ident, fid, strerror(ECONNRESET), sec, usec);
            return SendFailure(ruve, ECONNRESET);
        }
        if (IgnorableError(error)) {
            LogMsg(ruve, LOG_INFO, "%s: %s: send: %s (IGNORED): to=%d.%06d", ruve->peer.ident, fid, strerror(error), sec,
                   usec);
            continue;
        }
        LogMsg(ruve, level, "%s: %s: send: %s: to=%d.%06d", ruve->peer.ident, fid, strerror(error), sec, usec);
        return SendFailure(ruve, error);
    }

    ruve->send.tstamp = time(NULL);
    ruve->send.error = 0;
    ruveIncrByteCounter(&ruve->send.stats, (int) want, TRUE);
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

BOOL ruveSendFrame(RUVE *ruve, RUVE_FRAME *frame)
{
    static const char *fid = "ruveSendFrame";
    if (ruve == NULL || frame == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    int level = DebugLogLevel(ruve);

    MUTEX_LOCK(&ruve->mutex);
    if (ruve->disabled) {
        MUTEX_UNLOCK(&ruve->mutex);
        return FALSE;
    }

    frame->seqno = ruve->seqno++;

    UINT8 preamble[RUVE_PREAMBLE_LEN];
    UINT8 *ptr = preamble;
    ptr += utilPackBytes(ptr, (const UINT8 *) RUVE_TAG, 4);
    ptr += utilPackUINT32(ptr, frame->seqno);
    ptr += utilPackUINT32(ptr, frame->payload.type);
    ptr += utilPackUINT32(ptr, frame->payload.len);
    ruveDumpDataPreamble(ruve, frame, "SEND preamble", preamble, RUVE_PREAMBLE_LEN);
    if (!write_to(ruve, preamble, RUVE_PREAMBLE_LEN, TRUE)) {
        LogMsg(ruve, level, "%s: %s: error sending %ld byte message preamble: %s", ruve->peer.ident, fid,
               (long) RUVE_PREAMBLE_LEN, strerror(errno));
        return ReleaseLock(ruve, FALSE);
    }

    ruveDumpDataPayload(ruve, frame, "SEND payload");
    if (!write_to(ruve, frame->payload.data, frame->payload.len, TRUE)) {
        LogMsg(ruve, level, "%s: %s: error sending %ld byte message: %s", ruve->peer.ident, fid,
               (long) frame->payload.len, strerror(errno));
        return ReleaseLock(ruve, FALSE);
    }

    ruveSignFrame(ruve, frame);
    ptr = preamble;
    ptr += utilPackUINT32(ptr, frame->auth.id);
    ptr += utilPackUINT32(ptr, frame->auth.len);
    ruveDumpSignaturePreamble(ruve, frame, "SEND signature preamble", preamble, RUVE_SIGPRE_LEN);
    if (!write_to(ruve, preamble, RUVE_SIGPRE_LEN, frame->auth.len > 0)) {
        LogMsg(ruve, level, "%s: %s: error sending %ld byte signature preamble: %s", ruve->peer.ident, fid,
               (long) RUVE_SIGPRE_LEN, strerror(errno));
        return ReleaseLock(ruve, FALSE);
    }

    if (!write_to(ruve, frame->auth.sig, frame->auth.len, FALSE)) {
        LogMsg(ruve, level, "%s: %s: error sending %ld byte signature: %s", ruve->peer.ident, fid,
               (long) frame->auth.len, strerror(errno));
        return ReleaseLock(ruve, FALSE);
    }

    ruveUpdateFrameStats(&ruve->send.stats, frame->payload.len, TRUE);
    return ReleaseLock(ruve, TRUE);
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
