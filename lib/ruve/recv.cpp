/* Receiving frames: an exact-count read loop under the handle's time-out, and ruveRecvFrame. */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include "ruve_internal.h"
#include "util.h"

static const UINT32 MAX_EAGAIN_LOOPS = 1000;
static const UINT32 EAGAIN_PAUSE_MSEC = 10;

static BOOL IgnorableError(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

static VOID SetRecvError(RUVE *ruve, int error)
{
    MutexLock lock(&ruve->mutex);
    ruve->recv.error = error;
}

static VOID SetRecvStatus(RUVE *ruve, int status)
{
    MutexLock lock(&ruve->mutex);
    ruve->recv.status = status;
}

static VOID UpdateRecvTstamp(RUVE *ruve)
{
    MutexLock lock(&ruve->mutex);
    ruve->recv.tstamp = time(NULL);
}

/* Records a failure of the receive side and leaves its number in errno. */
static BOOL RecvFailure(RUVE *ruve, int error, int status)
{
    SetRecvError(ruve, error);
    SetRecvStatus(ruve, status);
    errno = error;
    return FALSE;
}

/* One read of at most `count` bytes, without waiting. End of stream counts as ECONNRESET. */
static ssize_t ReadBytes(RUVE *ruve, int level, UINT8 *buf, UINT32 count)
{
    ssize_t n = recv(ruve->sd, buf, count, MSG_DONTWAIT);
    if (n == 0) errno = ECONNRESET;
    int error = errno;
    SetRecvError(ruve, error);
    if (n != 0) return n;
    SetRecvStatus(ruve, ruveErrorLevel(ECONNRESET));
    LogMsg(ruve, level, "%s: read: %s", ruve->peer.ident, strerror(error));
    errno = error;
    return 0;
}

static UINT32 Buffered(const RUVE *ruve)
{
    return ruve->rbuf.end - ruve->rbuf.pos;
}

/* Hands out up to `want` buffered bytes; returns how many. */
static UINT32 TakeBuffered(RUVE *ruve, UINT8 *dest, UINT32 want)
{
    UINT32 n = Buffered(ruve) < want ? Buffered(ruve) : want;
    if (n > 0) memcpy(dest, ruve->rbuf.data + ruve->rbuf.pos, n);
    ruve->rbuf.pos += n;
    if (ruve->rbuf.pos == ruve->rbuf.end) ruve->rbuf.pos = ruve->rbuf.end = 0;
    return n;
}

/* Moves the buffered bytes to the front, so that the rest of the buffer is free. */
static VOID CompactBuffer(RUVE *ruve)
{
    UINT32 n = Buffered(ruve);
    if (ruve->rbuf.pos > 0 && n > 0) memmove(ruve->rbuf.data, ruve->rbuf.data + ruve->rbuf.pos, n);
    ruve->rbuf.pos = 0;
    ruve->rbuf.end = n;
}

/* One read from the socket: straight into the destination when what is missing would fill
 * the buffer anyway, otherwise into the buffer (as much as has arrived). */
static ssize_t ReadAhead(RUVE *ruve, int level, UINT8 *dest, UINT32 remain, BOOL *direct)
{
    *direct = remain >= RUVE_RECV_BUFLEN;
    if (*direct) return ReadBytes(ruve, level, dest, remain);
    ruve->rbuf.pos = ruve->rbuf.end = 0;
    ssize_t n = ReadBytes(ruve, level, ruve->rbuf.data, RUVE_RECV_BUFLEN);
    if (n > 0) ruve->rbuf.end = (UINT32) n;
    return n;
}

/* Reads exactly `want` bytes, the buffered ones first. The socket is read before any wait,
 * and only an empty socket is waited for; every wait lasts the full time-out: a peer that
 * keeps sending within each interval times out only at the handle's deadline. */
static BOOL read_to(RUVE *ruve, UINT8 *buf, UINT32 want)
{
    static const char *fid = "read_to";
    if (want == 0) return TRUE;

    int level = DebugLogLevel(ruve);
    UINT32 timeo = ruveGetTimeoutInterval(ruve);
    UINT32 loops = 0;
    UINT32 remain = want;
    UINT8 *pos = buf;
    BOOL waited = FALSE;

    while (remain > 0) {
        UINT32 took = TakeBuffered(ruve, pos, remain);
        pos += took;
        remain -= took;
        if (remain == 0) break;

        BOOL direct = FALSE;
        ssize_t n = ReadAhead(ruve, level, pos, remain, &direct);
        if (n > 0) {
            if (direct) {
                pos += n;
                remain -= (UINT32) n;
            }
            waited = FALSE;
            continue;
        }
        int error = errno;
        if (n < 0 && IgnorableError(error) && !waited) {
            /* Nothing there yet: wait for it. */
            WaitResult wait = WaitForHandle(ruve, FALSE, timeo);
            if (wait == WAIT_TIMEOUT) return RecvFailure(ruve, ETIMEDOUT, RUVE_LEVEL_TRANSIENT);
            if (wait == WAIT_FAILED) {
                error = errno;
                SetRecvError(ruve, error);
                if (IgnorableError(error)) {
                    LogMsg(ruve, LOG_INFO, "%s: %s: select: %s (IGNORED)", ruve->peer.ident, fid, strerror(error));
                    continue;
                }
                LogMsg(ruve, level, "%s: %s: select: %s", ruve->peer.ident, fid, strerror(error));
                return RecvFailure(ruve, error, ruveErrorLevel(error));
            }
            waited = TRUE;
            continue;
        }
        if (n < 0 && IgnorableError(error)) {
            /* Reported readable, yet nothing to read. */
            LogMsg(ruve, LOG_INFO, "%s: %s: ReadBytes: %s (IGNORED), return FALSE", ruve->peer.ident, fid, strerror(error));
            utilDelayMsec(EAGAIN_PAUSE_MSEC);
            waited = FALSE;
            if (++loops <= MAX_EAGAIN_LOOPS) continue;
            return RecvFailure(ruve, error, ruveErrorLevel(error));
        }
        LogMsg(ruve, level, "%s: %s: ReadBytes: %s, return FALSE", ruve->peer.ident, fid, strerror(error));
        /* End of stream has set its status in ReadBytes; a read error records its own. */
        return RecvFailure(ruve, error, n == 0 ? ruveErrorLevel(ECONNRESET) : ruveErrorLevel(error));
    }

    if (loops > 0) LogMsg(ruve, LOG_INFO, "%s: %s: loops on EAGAIN=%d", ruve->peer.ident, fid, (int) loops);

    UpdateRecvTstamp(ruve);
    SetRecvError(ruve, 0);
    SetRecvStatus(ruve, RUVE_LEVEL_NONE);
    ruveIncrByteCounter(&ruve->recv.stats, (int) want, FALSE);
    errno = 0;
    return TRUE;
}

/* Logs a failed read of one frame part (the error stays in errno) and fails. */
static BOOL PartFailed(RUVE *ruve, const char *fid, const char *part)
{
    LogMsg(ruve, LOG_INFO, "%s: ERROR: read_to (%s): %s", fid, part, strerror(errno));
    return FALSE;
}

BOOL ruveRecvFrame(RUVE *ruve, RUVE_FRAME *frame, UINT8 *buf, UINT32 buflen)
{
    static const char *fid = "ruveRecvFrame";
    UINT8 preamble[RUVE_PREAMBLE_LEN];

    if (ruve == NULL || frame == NULL || (buf == NULL && buflen > 0)) {
        errno = EINVAL;
        return FALSE;
    }
    frame->seqno = 0;
    frame->payload.type = 0;
    frame->payload.len = 0;
    frame->auth.verified = FALSE;

    if (!read_to(ruve, preamble, RUVE_PREAMBLE_LEN)) {
        if (errno == ETIMEDOUT || errno == ECONNRESET) return FALSE;
        return PartFailed(ruve, fid, "data preamble");
    }

    if (memcmp(preamble, RUVE_TAG, 4) != 0) {
        LogMsg(ruve, LOG_INFO, "%s: ERROR: RUVE tag missing", fid);
        return RecvFailure(ruve, EPROTO, ruveErrorLevel(EPROTO));
    }

    UINT8 *ptr = preamble + 4;
    ptr += utilUnpackUINT32(ptr, &frame->seqno);
    ptr += utilUnpackUINT32(ptr, &frame->payload.type);
    ptr += utilUnpackUINT32(ptr, &frame->payload.len);
    ruveDumpDataPreamble(ruve, frame, "RECV preamble", preamble, RUVE_PREAMBLE_LEN);

    if (frame->payload.len > buflen) {
        LogMsg(ruve, LOG_INFO, "%s: %s: payload too big (len=%lu, buflen=%lu)!", ruve->peer.ident, fid,
               (unsigned long) frame->payload.len, (unsigned long) buflen);
        return RecvFailure(ruve, EBADMSG, RUVE_LEVEL_FATAL);
    }

    frame->payload.data = buf;
    if (!read_to(ruve, buf, frame->payload.len)) return PartFailed(ruve, fid, "data payload");
    ruveDumpDataPayload(ruve, frame, "RECV payload");

    UINT8 sigpre[RUVE_SIGPRE_LEN];
    if (!read_to(ruve, sigpre, RUVE_SIGPRE_LEN)) return PartFailed(ruve, fid, "sig preamble");
    ptr = sigpre;
    ptr += utilUnpackUINT32(ptr, &frame->auth.id);
    ptr += utilUnpackUINT32(ptr, &frame->auth.len);
    ruveDumpSignaturePreamble(ruve, frame, "RECV signature preamble", sigpre, RUVE_SIGPRE_LEN);

    if (frame->auth.len > RUVE_MAXSIGLEN) {
        LogMsg(ruve, LOG_INFO, "%s: %s: signature block too big (len=%lu, RUVE_MAXSIGLEN=%lu)!", ruve->peer.ident,
               fid, (unsigned long) frame->auth.len, (unsigned long) RUVE_MAXSIGLEN);
        return RecvFailure(ruve, EBADMSG, RUVE_LEVEL_FATAL);
    }
    if (!read_to(ruve, frame->auth.sig, frame->auth.len)) return PartFailed(ruve, fid, "sig payload");

    ruveVerifyFrame(frame);
    ruveUpdateFrameStats(&ruve->recv.stats, frame->payload.len, FALSE);
    return TRUE;
}

int ruveFrameComplete(const UINT8 *p, UINT32 got, UINT32 maxlen)
{
    if (memcmp(p, RUVE_TAG, got < 4 ? got : 4) != 0) {
        errno = EPROTO;
        return -1;
    }
    if (got < RUVE_PREAMBLE_LEN) return 0;
    UINT32 len, siglen;
    utilUnpackUINT32(p + 12, &len);
    if (len > maxlen) {
        errno = EBADMSG;
        return -1;
    }
    UINT32 sigpre = RUVE_PREAMBLE_LEN + len;
    if (got < sigpre + RUVE_SIGPRE_LEN) return 0;
    utilUnpackUINT32(p + sigpre + 4, &siglen);
    if (siglen > RUVE_MAXSIGLEN) {
        errno = EBADMSG;
        return -1;
    }
    return got >= sigpre + RUVE_SIGPRE_LEN + siglen ? 1 : 0;
}

int ruveFrameBuffered(RUVE *ruve, UINT32 maxlen, UINT32 *have)
{
    if (have != NULL) *have = 0;
    if (ruve == NULL || maxlen > RUVE_RECV_BUFLEN - RUVE_FRAME_OVERHEAD - RUVE_MAXSIGLEN) {
        errno = EINVAL;
        return -1;
    }
    CompactBuffer(ruve);
    BOOL closed = FALSE;
    if (ruve->rbuf.end < RUVE_RECV_BUFLEN) {
        ssize_t n = recv(ruve->sd, ruve->rbuf.data + ruve->rbuf.end, RUVE_RECV_BUFLEN - ruve->rbuf.end, MSG_DONTWAIT);
        if (n > 0) ruve->rbuf.end += (UINT32) n;
        if (n == 0) closed = TRUE;
        if (n < 0 && !IgnorableError(errno)) {
            if (errno != ECONNRESET) return -1;
            closed = TRUE;
        }
    }

    UINT32 got = Buffered(ruve);
    if (have != NULL) *have = got;
    int whole = ruveFrameComplete(ruve->rbuf.data, got, maxlen);
    if (whole != 0) return whole;
    if (closed) {
        errno = ECONNRESET;
        return -1;
    }
    return 0;
}
