/* Framed transport: typed, length-prefixed frames over one TCP connection, the connection
 * handle with its attributes, error levels, statistics, alerts, traffic dumps, connecting
 * with retries and the handshake (client and server sides).
 *
 * Frame on the wire (unsigned 32-bit integers, most significant byte first):
 *   "RUVE" | seqno | type | len | payload (len bytes) | sig id | sig len | sig (sig len bytes)
 * Frames sent by this library carry an empty signature, so they are 24 + len bytes long. */
#ifndef RUVE_H
#define RUVE_H

#include <stdio.h>
#include <time.h>
#include "platform.h"
#include "stdtypes.h"
#include "logio.h"

/* ---- constants ---- */

#define RUVE_TAG         "RUVE"
#define RUVE_PREAMBLE_LEN 16     /* tag, seqno, type, len */
#define RUVE_SIGPRE_LEN   8      /* sig id, sig len */
#define RUVE_MAXSIGLEN    40     /* longest signature block accepted */

/* Payload types the transport keeps for itself; the data service numbers from 1000 up. */
#define RUVE_TYPE_NULL        0    /* end marker: empty, or one UINT32 of 0 */
#define RUVE_TYPE_HANDSHAKE   1    /* parameter list, first frame each way */
#define RUVE_TYPE_ALERT       100  /* one UINT32 cause code */
#define RUVE_TYPE_HEARTBEAT   101  /* not examined */
#define RUVE_TYPE_UNSUPPORTED 102  /* not examined */

/* Error levels: how a failure is judged, and the tolerance settings of at_maxerr. */
#define RUVE_LEVEL_NONE      0
#define RUVE_LEVEL_TRANSIENT 1
#define RUVE_LEVEL_NONFATAL  2
#define RUVE_LEVEL_FATAL     3

/* Alert cause codes. */
#define RUVE_CAUSE_NOERROR     0   /* "no error" */
#define RUVE_CAUSE_DISCONNECT  1   /* "normal disconnect" */
#define RUVE_CAUSE_COMPLETE    2   /* "request complete" */
#define RUVE_CAUSE_IOERR       3   /* "I/O error" */
#define RUVE_CAUSE_FAULT       4   /* "server fault" */
#define RUVE_CAUSE_BUSY        5   /* "too many active connections" */
#define RUVE_CAUSE_BADSIG      6   /* "frame signature failed to verify" */
#define RUVE_CAUSE_ACCESS      7   /* "access to server refused" */
#define RUVE_CAUSE_REFUSED     8   /* "client request refused" */
#define RUVE_CAUSE_SHUTDOWN    9   /* "shutdown in progress" */
#define RUVE_CAUSE_ILLEGAL     10  /* "illegal frame received" */
#define RUVE_CAUSE_UNEXPECTED  11  /* "unexpected frame data" */

/* Handshake parameter types. */
#define RUVE_HSPARAM_PID    2
#define RUVE_HSPARAM_TIMEO  3
#define RUVE_HSPARAM_SNDBUF 4
#define RUVE_HSPARAM_RCVBUF 5
#define RUVE_HANDSHAKE_MAXPARAM 5
#define RUVE_HANDSHAKE_LEN      52   /* payload of the frame this library sends */
#define RUVE_HANDSHAKE_BUFLEN   64   /* receive buffer for the peer's handshake */

#define RUVE_MIN_TIMEO 30000   /* ruveInitHandle raises a shorter at_timeo to this */
#define RUVE_MAX_PEER_TIMEO 120000   /* longest time-out a client takes over from a server */

#define RUVE_RECV_BUFLEN 32768   /* bytes a handle reads ahead of the frame it returns */

#define RUVE_ADDR_LEN  16
#define RUVE_NAME_LEN  1024
#define RUVE_IDENT_LEN 1024

/* ---- records ---- */

typedef struct {
    UINT32 at_timeo;    /* longest single wait for the socket, ms (default 30000) */
    UINT32 at_sndbuf;   /* TCP send buffer, bytes; 0 keeps the system's */
    UINT32 at_rcvbuf;   /* TCP receive buffer, bytes; 0 keeps the system's */
    UINT32 at_maxerr;   /* highest error level at which connecting is retried (NONFATAL) */
    BOOL at_retry;      /* reported only; no operation acts on it (TRUE) */
    UINT32 at_wait;     /* pause between connection attempts, ms (10000) */
    char *at_dbgpath;   /* traffic log path, or null */
    UINT32 at_proto;    /* 1 selects the unsupported legacy handshake (0) */
    UINT64 at_deadline; /* utilMonotonicMsec time after which no wait, connection attempt or
                         * pause goes on: they fail with ETIMEDOUT; 0 for none (0) */
} RUVE_ATTR;

extern const RUVE_ATTR RUVE_DEFAULT_ATTR;

/* Per-direction counters, guarded by the handle mutex they are bound to. */
typedef struct {
    MUTEX *mutex;
    UINT32 nbyte;    /* bytes of complete reads or writes */
    UINT32 nframe;   /* complete frames */
    UINT32 maxlen;   /* largest payload length */
    UINT32 minlen;   /* smallest payload length; 0 before the first frame */
    UINT32 avelen;   /* sumlen / nframe, truncated */
    UINT32 stddev;   /* population standard deviation of the payload lengths, truncated */
    UINT64 sumlen;   /* sum of the payload lengths */
    UINT64 ssdiff;   /* sum of the squared payload lengths */
} RUVE_STATS;

typedef struct {
    UINT32 type;
    UINT32 len;      /* bytes */
    UINT8 *data;     /* never owned: the caller's bytes or the caller's receive buffer */
} RUVE_PAYLOAD;

typedef struct {
    UINT32 seqno;
    RUVE_PAYLOAD payload;
    struct {
        BOOL verified;
        UINT32 id;
        UINT32 len;
        UINT8 sig[RUVE_MAXSIGLEN];
    } auth;
} RUVE_FRAME;

/* One connection. The mutex guards every field once the handle is shared; ruveSendFrame holds
 * it for a whole frame. */
typedef struct {
    int sd;                         /* socket, -1 when not connected */
    time_t connect;                 /* when the current connection was made; 0 before */
    int port;
    struct {
        char addr[RUVE_ADDR_LEN];   /* dotted-decimal peer address */
        char name[RUVE_NAME_LEN];   /* server name given; once connected the peer's address */
        UINT32 pid;                 /* peer's process id from the handshake */
        char ident[RUVE_IDENT_LEN]; /* "pid%lu@%s", used in every message */
    } peer;
    RUVE_ATTR attr;                 /* at_dbgpath points to the handle's own copy */
    struct {
        int error;
        int status;                 /* error level of the last receive failure */
        time_t tstamp;              /* last complete read */
        RUVE_STATS stats;
    } recv;
    struct {
        int error;
        time_t tstamp;              /* last complete write */
        RUVE_STATS stats;
    } send;
    UINT32 seqno;                   /* sequence number of the next frame sent */
    MUTEX mutex;
    LOGIO *lp;                      /* may be null: messages go to the standard output */
    int debug;                      /* non-zero raises routine messages to LOG_INFO */
    BOOL disabled;                  /* latched by a failed send, cleared by a new connection */
    FILE *dbgfp;                    /* traffic log, or null */
    char server[RUVE_NAME_LEN];     /* server name as given: every (re)connect resolves it,
                                     * since peer.name becomes the peer's address */
    struct {                        /* bytes read from the socket and not yet handed out, */
        UINT32 pos;                 /* data[pos..end); emptied for every new socket */
        UINT32 end;
        UINT8 data[RUVE_RECV_BUFLEN];
    } rbuf;
} RUVE;

/* ---- handle: open, close, attributes (failure: null / FALSE with errno) ---- */

/* Allocates a handle and connects it (retrying as at_maxerr allows). Null with EINVAL for a
 * null server or a port of 0 or less; null with errno of the last attempt when connecting
 * fails. attr null means RUVE_DEFAULT_ATTR. */
RUVE *ruveOpen(const char *server, int port, const RUVE_ATTR *attr, LOGIO *lp, int debug);

/* Server side: wraps a socket returned by accept() in a new handle (socket made
 * non-blocking, peer address, name and identity filled, connect time set); the caller then
 * runs ruveServerHandshake. The handle owns the socket from here on, also on failure: null
 * with EINVAL for a negative socket, with the system's errno when allocation or getpeername
 * fails (the socket is then closed). */
RUVE *ruveOpenAccepted(int sd, const RUVE_ATTR *attr, LOGIO *lp, int debug);

/* Fills a handle without touching the network; at_timeo below 30000 becomes 30000. A traffic
 * log that cannot be opened is reported and ignored. */
VOID ruveInitHandle(RUVE *ruve, const char *server, int port, const RUVE_ATTR *attr, LOGIO *lp, int debug);

/* Both accept null and always return null. ruveClose shuts the socket down, closes it and the
 * traffic log and releases the handle; ruveFree releases the memory only. */
RUVE *ruveClose(RUVE *ruve);
RUVE *ruveFree(RUVE *ruve);

const char *ruvePeerIdent(RUVE *ruve);          /* "NULL" for a null handle */
int ruveErrorLevel(int error);                  /* TRANSIENT or FATAL */
const char *ruveMaxerrString(int level);        /* "NONE" ... "FATAL", "UNKNOWN?" */
VOID ruvePrintAttr(FILE *fp, const RUVE_ATTR *attr);

/* Locked accessors. A null handle sets EINVAL and gives: 0 (start time, debug), -1 (errors,
 * status, time stamps), 0xFFFFFFFF (intervals, max error), FALSE (retry, disabled), null
 * (copies; also for a null destination). */
time_t ruveGetStartTime(RUVE *ruve);
int ruveGetSendError(RUVE *ruve);
time_t ruveGetSendTstamp(RUVE *ruve);
int ruveGetRecvError(RUVE *ruve);
int ruveGetRecvStatus(RUVE *ruve);
time_t ruveGetRecvTstamp(RUVE *ruve);
int ruveGetDebug(RUVE *ruve);
UINT32 ruveGetTimeoutInterval(RUVE *ruve);
UINT32 ruveGetRetryInterval(RUVE *ruve);
UINT32 ruveGetMaxError(RUVE *ruve);
BOOL ruveGetRetry(RUVE *ruve);
BOOL ruveGetDisabled(RUVE *ruve);
/* The copy's at_dbgpath points into the handle and lives only as long as the handle. */
RUVE_ATTR *ruveGetAttr(RUVE *ruve, RUVE_ATTR *dest);
RUVE_STATS *ruveGetRecvStats(RUVE *ruve, RUVE_STATS *dest);
RUVE_STATS *ruveGetSendStats(RUVE *ruve, RUVE_STATS *dest);

/* ---- frame I/O (failure: FALSE with errno; EINVAL for null arguments) ---- */

/* Sends one frame: the caller fills payload type, len and data; seqno and the (empty)
 * signature are set here. The handle mutex is held for the whole frame, which leaves in as
 * few system calls as the socket allows and must be gone within at_timeo (ETIMEDOUT). Any
 * failure leaves a partial frame and latches `disabled`; a send on a disabled handle fails at
 * once with errno unchanged. A peer that has closed gives EPIPE, never a signal. */
BOOL ruveSendFrame(RUVE *ruve, RUVE_FRAME *frame);
/* ruveSendFrame for a caller that sends another frame at once: with `more` the frame may
 * wait in the socket for the next one, so that both go out together and the peer is woken
 * once for them. A send without `more` (any other send does) or ruvePush ends the run; until
 * then the frame may wait for the system's own flush (a fifth of a second on Linux). */
BOOL ruveSendFrameMore(RUVE *ruve, RUVE_FRAME *frame, BOOL more);
/* Sends at once what ruveSendFrameMore left waiting in the socket. FALSE with errno: EINVAL
 * for a null handle, the system's when the socket refuses. */
BOOL ruvePush(RUVE *ruve);
/* The whole frame of this type and payload as it goes on the wire, with the handle's next
 * sequence number (taken under the mutex) and the empty signature, for a caller that writes
 * it itself (ruveSendPrepared). Returns its length (RUVE_FRAME_OVERHEAD + len); 0 with EINVAL
 * for a null handle or out, or null data with len > 0, and with ENOSPC when outlen is short. */
#define RUVE_FRAME_OVERHEAD (RUVE_PREAMBLE_LEN + RUVE_SIGPRE_LEN)
UINT32 ruvePrepareFrame(RUVE *ruve, UINT32 type, const UINT8 *data, UINT32 len, UINT8 *out, UINT32 outlen);
/* Writes `len` bytes as they are (a prepared frame or a piece of one) under the handle mutex,
 * within at_timeo; counted in the byte statistics only. Failure as for ruveSendFrame: FALSE
 * with errno, `disabled` latched; a disabled handle fails at once; EINVAL for a null handle
 * or null bytes with len > 0. */
BOOL ruveSendPrepared(RUVE *ruve, const UINT8 *bytes, UINT32 len);
/* Legacy framing: always FALSE with ENOTSUP. */
BOOL ruveSendBraxFrame(RUVE *ruve, RUVE_FRAME *frame);
BOOL ruveSendUINT32(RUVE *ruve, UINT32 type, UINT32 value);
BOOL ruveSendEmptyMessage(RUVE *ruve, UINT32 type);
/* Sends an alert with the cause and closes the handle, whether or not the alert went out:
 * the handle is gone afterwards. A null handle does nothing. */
VOID ruveDisconnect(RUVE *ruve, UINT32 cause);

/* Receives one frame; its payload lands in buf and frame->payload.data points there. The
 * socket is read through the handle's buffer, so bytes past this frame wait there for the
 * next call (a caller polling the socket itself must ask ruveFrameBuffered first).
 * ETIMEDOUT when nothing arrives within at_timeo, ECONNRESET when the peer closed, EPROTO for
 * a bad tag, EBADMSG (status FATAL) for a payload above buflen or a signature above 40. After
 * a failure the byte stream is out of step: close the handle. */
BOOL ruveRecvFrame(RUVE *ruve, RUVE_FRAME *frame, UINT8 *buf, UINT32 buflen);

/* Tells without waiting whether a whole frame has arrived, so that a caller that must not
 * block on a peer can call ruveRecvFrame only then: reads what the socket holds into the
 * handle's buffer and returns 1 when a whole frame is there, 0 when not yet (`have`, when not
 * null, receives the bytes of it that are). -1 with errno: EPROTO as soon as the bytes in
 * show a wrong tag, EBADMSG as soon as a payload length above maxlen or a signature length
 * above RUVE_MAXSIGLEN is in, ECONNRESET when the peer has closed before a whole frame, the
 * read's errno for another failure, EINVAL for a null handle or a maxlen whose frame does
 * not fit the buffer (above RUVE_RECV_BUFLEN - RUVE_FRAME_OVERHEAD - RUVE_MAXSIGLEN). */
int ruveFrameBuffered(RUVE *ruve, UINT32 maxlen, UINT32 *have);
/* The same judgement of the first `got` bytes of a byte stream (p), such as bytes peeked from
 * a socket: 1 a whole frame, 0 not yet, -1 with EPROTO or EBADMSG as above. */
int ruveFrameComplete(const UINT8 *p, UINT32 got, UINT32 maxlen);

/* Signatures: only the empty one is produced; any received one is accepted. */
BOOL ruveSignFrame(RUVE *ruve, RUVE_FRAME *frame);
BOOL ruveVerifyFrame(RUVE_FRAME *frame);
BOOL ruveSignatureOK(RUVE_FRAME *frame);
BOOL ruveAuthInit(RUVE *ruve);

/* ---- connect and handshake (failure: FALSE with errno) ---- */

/* Resolves, connects and runs the client handshake, retrying after at_wait while the error
 * level of a failure is at most at_maxerr and at_deadline has not passed (errno then tells
 * the last failure). An unresolvable name (ENOENT) or a socket that
 * cannot be created fails at once. Handshake protocol errors give EPROTO (level FATAL). */
BOOL ruveConnect(RUVE *ruve);
/* Closes the handle's socket and connects again; counters and seqno carry on. */
BOOL ruveReconnect(RUVE *ruve);
/* Exchange of handshake frames: each side takes over the other's time-out and buffer sizes.
 * The server side receives first, so it answers with the client's values. The client takes
 * the server's time-out up to RUVE_MAX_PEER_TIMEO. */
BOOL ruveClientHandshake(RUVE *ruve);
BOOL ruveServerHandshake(RUVE *ruve);
/* This side's handshake frame as it goes on the wire (see ruvePrepareFrame), for a server
 * that refuses a client at once without waiting for the client's handshake. Returns its
 * length; 0 with errno as ruvePrepareFrame. */
UINT32 ruvePrepareHandshake(RUVE *ruve, UINT8 *out, UINT32 outlen);
/* Legacy handshake: always FALSE with ENOTSUP (EINVAL for a null handle). */
BOOL ruveBraxClientHandshake(RUVE *ruve);
BOOL ruveBraxServerHandshake(RUVE *ruve);

/* ---- statistics, alerts, traffic dumps ---- */

VOID ruveInitStats(RUVE_STATS *stats, MUTEX *mutex);
/* AlreadyLocked TRUE: the caller holds the record's mutex. */
VOID ruveIncrByteCounter(RUVE_STATS *stats, int increment, BOOL AlreadyLocked);
VOID ruveUpdateFrameStats(RUVE_STATS *stats, UINT32 len, BOOL AlreadyLocked);

/* Text of a cause code; unknown codes give "alert code %lu" in a per-thread buffer. */
const char *ruveAlertString(UINT32 code);
/* Cause code of an alert frame; -1 with EINVAL for a null frame, another type, no payload
 * data or a payload shorter than 4 bytes. */
int ruveAlertCauseCode(RUVE_FRAME *frame);

/* Traffic log entries; nothing happens without a traffic log, handle or frame. */
VOID ruveDumpDataPreamble(RUVE *ruve, RUVE_FRAME *frame, const char *prefix, const UINT8 *raw, int count);
VOID ruveDumpDataPayload(RUVE *ruve, RUVE_FRAME *frame, const char *prefix);
VOID ruveDumpSignaturePreamble(RUVE *ruve, RUVE_FRAME *frame, const char *prefix, const UINT8 *raw, int count);

#endif /* RUVE_H */
