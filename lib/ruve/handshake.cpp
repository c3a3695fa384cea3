/* The handshake: one RUVE_TYPE_HANDSHAKE frame each way, in which each side announces its
 * process id, I/O time-out and socket buffer sizes and takes over the other's. */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include "ruve_internal.h"
#include "util.h"

static const UINT32 PARAM_HEADER_LEN = 8;   /* type and length */
static const UINT32 KNOWN_VALUE_LEN = 4;    /* the known parameters carry one UINT32 */

static int PackParameter(UINT8 *ptr, UINT32 type, UINT32 value)
{
    UINT8 *start = ptr;
    ptr += utilPackUINT32(ptr, type);
    ptr += utilPackUINT32(ptr, KNOWN_VALUE_LEN);
    ptr += utilPackUINT32(ptr, value);
    return (int) (ptr - start);
}

/* Builds this side's handshake into buf (at least 52 bytes). */
static VOID BuildHandshakeFrame(RUVE *ruve, RUVE_FRAME *frame, UINT8 *buf)
{
    UINT8 *ptr = buf + 4;
    ptr += PackParameter(ptr, RUVE_HSPARAM_PID, (UINT32) getpid());
    ptr += PackParameter(ptr, RUVE_HSPARAM_TIMEO, ruve->attr.at_timeo);
    ptr += PackParameter(ptr, RUVE_HSPARAM_SNDBUF, ruve->attr.at_sndbuf);
    ptr += PackParameter(ptr, RUVE_HSPARAM_RCVBUF, ruve->attr.at_rcvbuf);
    utilPackUINT32(buf, 4);

    memset(frame, 0, sizeof(*frame));
    frame->payload.type = RUVE_TYPE_HANDSHAKE;
    frame->payload.data = buf;
    frame->payload.len = (UINT32) (ptr - buf);
}

static BOOL IsKnownParameter(UINT32 type)
{
    return type == RUVE_HSPARAM_PID || type == RUVE_HSPARAM_TIMEO || type == RUVE_HSPARAM_SNDBUF ||
           type == RUVE_HSPARAM_RCVBUF;
}

/* Applies one parameter whose value (of `len` bytes, at least 4 for the known types) lies
 * within the payload; returns the bytes to step over. */
static UINT32 UnpackParameter(RUVE *ruve, const UINT8 *ptr, UINT32 type, UINT32 len)
{
    if (!IsKnownParameter(type)) {
        LogMsg(ruve, LOG_WARNING, "%s: skip unknown handshake parameter: type %lu, len=%lu", ruve->peer.ident,
               (unsigned long) type, (unsigned long) len);
        return len;
    }
    UINT32 value;
    utilUnpackUINT32(ptr, &value);
    MutexLock lock(&ruve->mutex);
    switch (type) {
      case RUVE_HSPARAM_PID:    ruve->peer.pid = value; break;
      case RUVE_HSPARAM_TIMEO:  ruve->attr.at_timeo = value; break;
      case RUVE_HSPARAM_SNDBUF: ruve->attr.at_sndbuf = value; break;
      case RUVE_HSPARAM_RCVBUF: ruve->attr.at_rcvbuf = value; break;
    }
    return len;
}

/* A handshake protocol error: logged, and judged FATAL (EPROTO) by the connect loop. */
static BOOL ProtocolError(RUVE *ruve, int level, const char *fid, const char *what)
{
    LogMsg(ruve, level, "%s: protocol error (%s)", fid, what);
    errno = EPROTO;
    return FALSE;
}

/* Decodes the peer's handshake frame and applies it. Every count and length is checked
 * against the bytes received before anything is read. */
static BOOL DecodePeerFrame(const char *fid, int level, RUVE *ruve, RUVE_FRAME *frame)
{
    char what[128];

    if (frame->payload.type != RUVE_TYPE_HANDSHAKE) return ProtocolError(ruve, level, fid, "not RUVE_TYPE_HANDSHAKE");

    const UINT8 *ptr = frame->payload.data;
    UINT32 remain = frame->payload.len;
    if (ptr == NULL || remain < 4) return ProtocolError(ruve, level, fid, "handshake parameter count missing");

    UINT32 count;
    ptr += utilUnpackUINT32(ptr, &count);
    remain -= 4;
    if (count > RUVE_HANDSHAKE_MAXPARAM) {
        snprintf(what, sizeof(what), "illegal handshake parameter count %lu", (unsigned long) count);
        return ProtocolError(ruve, level, fid, what);
    }

    for (UINT32 i = 0; i < count; ++i) {
        if (remain < PARAM_HEADER_LEN) {
            snprintf(what, sizeof(what), "handshake parameter %lu of %lu past end of payload", (unsigned long) i + 1,
                     (unsigned long) count);
            return ProtocolError(ruve, level, fid, what);
        }
        UINT32 type, len;
        ptr += utilUnpackUINT32(ptr, &type);
        ptr += utilUnpackUINT32(ptr, &len);
        remain -= PARAM_HEADER_LEN;
        if (len > remain || (IsKnownParameter(type) && len < KNOWN_VALUE_LEN)) {
            snprintf(what, sizeof(what), "bad handshake parameter length: type %lu, len=%lu, %lu bytes left",
                     (unsigned long) type, (unsigned long) len, (unsigned long) remain);
            return ProtocolError(ruve, level, fid, what);
        }
        UINT32 step = UnpackParameter(ruve, ptr, type, len);
        ptr += step;
        remain -= step;
    }

    if (ruve->attr.at_sndbuf != 0) setsockopt(ruve->sd, SOL_SOCKET, SO_SNDBUF, &ruve->attr.at_sndbuf, sizeof(UINT32));
    if (ruve->attr.at_rcvbuf != 0) setsockopt(ruve->sd, SOL_SOCKET, SO_RCVBUF, &ruve->attr.at_rcvbuf, sizeof(UINT32));

    MutexLock lock(&ruve->mutex);
    SetPeerIdent(ruve, TRUE, ruve->peer.pid);
    return TRUE;
}

static BOOL SendOwnHandshake(RUVE *ruve, const char *fid, int level)
{
    UINT8 buf[RUVE_HANDSHAKE_BUFLEN];
    RUVE_FRAME frame;
    BuildHandshakeFrame(ruve, &frame, buf);
    if (!ruveSendFrame(ruve, &frame)) {
        LogMsg(ruve, level, "%s: ruveSendFrame failed", fid);
        return FALSE;
    }
    return TRUE;
}

static BOOL RecvPeerHandshake(RUVE *ruve, const char *fid, int level)
{
    UINT8 buf[RUVE_HANDSHAKE_BUFLEN];
    RUVE_FRAME frame;
    if (!ruveRecvFrame(ruve, &frame, buf, sizeof(buf))) {
        LogMsg(ruve, level, "%s: ruveRecvFrame failed", fid);
        return FALSE;
    }
    return DecodePeerFrame(fid, level, ruve, &frame);
}

BOOL ruveClientHandshake(RUVE *ruve)
{
    static const char *fid = "ruveClientHandshake";
    if (ruve == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    int level = DebugLogLevel(ruve);
    if (ruve->attr.at_proto == 1) return ruveBraxClientHandshake(ruve);
    if (!SendOwnHandshake(ruve, fid, level)) return FALSE;
    if (!RecvPeerHandshake(ruve, fid, level)) return FALSE;
    /* A server cannot make this side wait longer than a bound on every read. */
    MutexLock lock(&ruve->mutex);
    if (ruve->attr.at_timeo > RUVE_MAX_PEER_TIMEO) ruve->attr.at_timeo = RUVE_MAX_PEER_TIMEO;
    return TRUE;
}

BOOL ruveServerHandshake(RUVE *ruve)
{
    static const char *fid = "ruveServerHandshake";
    if (ruve == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    int level = DebugLogLevel(ruve);
    if (ruve->attr.at_proto == 1) return ruveBraxServerHandshake(ruve);
    if (!RecvPeerHandshake(ruve, fid, level)) return FALSE;
    return SendOwnHandshake(ruve, fid, level);
}

UINT32 ruvePrepareHandshake(RUVE *ruve, UINT8 *out, UINT32 outlen)
{
    if (ruve == NULL) {
        errno = EINVAL;
        return 0;
    }
    UINT8 buf[RUVE_HANDSHAKE_BUFLEN];
    RUVE_FRAME frame;
    BuildHandshakeFrame(ruve, &frame, buf);
    return ruvePrepareFrame(ruve, frame.payload.type, frame.payload.data, frame.payload.len, out, outlen);
}

BOOL ruveBraxClientHandshake(RUVE *ruve)
{
    errno = ruve == NULL ? EINVAL : ENOTSUP;
    return FALSE;
}

BOOL ruveBraxServerHandshake(RUVE *ruve)
{
    errno = ruve == NULL ? EINVAL : ENOTSUP;
    return FALSE;
}
