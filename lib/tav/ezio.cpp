/* Request exchange: sending a data request as a series of frames and reading the server's
 * expansion of it back into the session. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "tav.h"
#include "tav_internal.h"

static const char *AckIdent = "tavSendDataRequest:ReceiveDataRequestAcknowledgment";

/* Limits on a server's reply, so that one that never ends it (heartbeats or entries without
 * end) cannot hold the client or grow its memory without bound. */
static const UINT32 MaxReplyEntries = 100000;
static const UINT32 ReplyTimeoutFactor = 10;   /* the whole reply within 10 transport time-outs */

/* ---- sending ---- */

static BOOL SendPayload(RUVE *ruve, UINT32 type, UINT8 *data, int len)
{
    RUVE_FRAME frame;
    memset(&frame, 0, sizeof(frame));
    frame.payload.type = type;
    frame.payload.len = (UINT32) len;
    frame.payload.data = data;
    return ruveSendFrame(ruve, &frame);
}

static BOOL SendTwindRequest(RUVE *ruve, TAV_TWIND_REQUEST *req)
{
    UINT8 buf[TAV_PACKED_TWIND_REQUEST_LEN];
    return SendPayload(ruve, TAV_RUVE_REQ_TWIND, buf, tavPackTwindRequest(buf, req));
}

static BOOL SendSeqnoRequest(RUVE *ruve, TAV_SEQNO_REQUEST *req)
{
    UINT8 buf[TAV_PACKED_SEQNO_REQUEST_LEN];
    return SendPayload(ruve, TAV_RUVE_REQ_SEQNO, buf, tavPackSeqnoRequest(buf, req));
}

static BOOL SendStreamName(RUVE *ruve, TAV_STREAM_NAME *name)
{
    UINT8 buf[TAV_PACKED_STREAM_NAME_LEN];
    return SendPayload(ruve, TAV_RUVE_REQ_SLIST, buf, tavPackStreamName(buf, name));
}

static BOOL SendEntries(RUVE *ruve, TAV_DATA_REQUEST *datreq)
{
    if (datreq->type == TAV_REQUEST_TYPE_TWIND) {
        for (UINT32 i = 0; i < datreq->nreq && datreq->req.twind != NULL; i++) {
            if (!SendTwindRequest(ruve, &datreq->req.twind[i])) return FALSE;
        }
    } else if (datreq->type == TAV_REQUEST_TYPE_SEQNO) {
        for (UINT32 i = 0; i < datreq->nreq && datreq->req.seqno != NULL; i++) {
            if (!SendSeqnoRequest(ruve, &datreq->req.seqno[i])) return FALSE;
        }
        for (LNKLST_NODE *node = listFirstNode(&datreq->slist); node != NULL;
             node = listNextNode(node)) {
            if (!SendStreamName(ruve, (TAV_STREAM_NAME *) node->payload)) return FALSE;
        }
    }
    return TRUE;
}

BOOL tavRuveSendDataRequest(RUVE *ruve, TAV_DATA_REQUEST *datreq)
{
    if (ruve == NULL || datreq == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    if (!ruveSendUINT32(ruve, TAV_RUVE_REQ_FORMAT, datreq->format)) return FALSE;
    if (!ruveSendUINT32(ruve, TAV_RUVE_REQ_COMPRESS, datreq->compress)) return FALSE;
    if (datreq->options != 0 && !ruveSendUINT32(ruve, TAV_RUVE_REQ_OPTIONS, datreq->options)) {
        return FALSE;
    }
    if (!ruveSendUINT32(ruve, TAV_RUVE_REQ_POLICY, datreq->policy)) return FALSE;
    if (!SendEntries(ruve, datreq)) return FALSE;
    tavLogDatreq(ruve->lp, LOG_DEBUG, datreq);
    return ruveSendUINT32(ruve, RUVE_TYPE_NULL, 0);
}

/* ---- staging the reply ---- */

static UINT32 StageEntry(TAV_INCOMING *incoming, RUVE_FRAME *frame, const VOID *entry,
                         UINT32 length)
{
    if (!listAppend(&incoming->list, entry, length)) return TAV_EXCHANGE_APPEND;
    if (incoming->list.count == 1) incoming->type = frame->payload.type;
    return TAV_EXCHANGE_OK;
}

/* An acknowledgment never mixes entry kinds: a frame of another type than those staged is a
 * protocol error. */
static BOOL SameKind(TAV_INCOMING *incoming, RUVE_FRAME *frame)
{
    if (incoming->list.count == 0 || frame->payload.type == incoming->type) return TRUE;
    errno = EPROTO;
    return FALSE;
}

/* Unpacks one request entry from the frame and stages it. */
template <typename Entry>
static UINT32 StageRequest(TAV_INCOMING *incoming, RUVE_FRAME *frame,
                           BOOL (*unpack)(UINT8 *, UINT32, Entry *))
{
    if (incoming == NULL || frame == NULL) {
        errno = EINVAL;
        return TAV_EXCHANGE_INTERNAL;
    }
    if (!SameKind(incoming, frame)) return TAV_EXCHANGE_PROTOCOL;
    Entry entry;
    memset(&entry, 0, sizeof(entry));
    if (!unpack(frame->payload.data, frame->payload.len, &entry)) {
        return TAV_EXCHANGE_PROTOCOL;
    }
    return StageEntry(incoming, frame, &entry, sizeof(entry));
}

UINT32 tav_internal::tavAppendTwindReq(TAV_INCOMING *incoming, RUVE_FRAME *frame)
{
    return StageRequest(incoming, frame, tavUnpackTwindRequestChecked);
}

UINT32 tav_internal::tavAppendSeqnoReq(TAV_INCOMING *incoming, RUVE_FRAME *frame)
{
    return StageRequest(incoming, frame, tavUnpackSeqnoRequestChecked);
}

UINT32 tav_internal::tavAppendSeqnoSlist(TAV_DATA_REQUEST *datreq, RUVE_FRAME *frame)
{
    if (datreq == NULL || frame == NULL) {
        errno = EINVAL;
        return TAV_EXCHANGE_INTERNAL;
    }
    TAV_STREAM_NAME name;
    memset(&name, 0, sizeof(name));
    if (!tavUnpackStreamNameChecked(frame->payload.data, frame->payload.len, &name)) {
        return TAV_EXCHANGE_PROTOCOL;
    }
    return listAppend(&datreq->slist, &name, sizeof(name)) ? TAV_EXCHANGE_OK
                                                            : TAV_EXCHANGE_APPEND;
}

/* Replaces *dest with a fresh array of the list's entries, each made by `copy`, and sets
 * output->nreq to their count (no array is made for none). */
template <typename Entry, typename Copy>
static BOOL CopyListToArray(LNKLST *list, TAV_DATA_REQUEST *output, Entry **dest, Copy copy)
{
    if (!listSetArrayView(list)) return FALSE;
    output->nreq = list->count;
    if (output->nreq == 0) return TRUE;
    Entry *entries = (Entry *) calloc(output->nreq, sizeof(Entry));
    if (entries == NULL) {
        output->nreq = 0;
        return FALSE;
    }
    for (UINT32 i = 0; i < output->nreq; i++) copy(&entries[i], (const Entry *) list->array[i]);
    free(*dest);
    *dest = entries;
    return TRUE;
}

BOOL tav_internal::tavCopyTwindListToDataRequest(LNKLST *list, TAV_DATA_REQUEST *output)
{
    if (list == NULL || output == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    /* The staged status is not copied: each entry starts with it zeroed. */
    return CopyListToArray(list, output, &output->req.twind,
                           [](TAV_TWIND_REQUEST *to, const TAV_TWIND_REQUEST *staged) {
                               to->name = staged->name;
                               to->beg = staged->beg;
                               to->end = staged->end;
                           });
}

BOOL tav_internal::tavCopySeqnoListToDataRequest(LNKLST *list, TAV_DATA_REQUEST *output)
{
    if (list == NULL || output == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    return CopyListToArray(list, output, &output->req.seqno,
                           [](TAV_SEQNO_REQUEST *to, const TAV_SEQNO_REQUEST *staged) {
                               *to = *staged;
                           });
}

/* ---- reading the acknowledgment ---- */

static BOOL UnpackScalar(RUVE_FRAME *frame, UINT32 *dest)
{
    if (frame->payload.len < 4) {
        errno = EBADMSG;
        return FALSE;
    }
    utilUnpackUINT32(frame->payload.data, dest);
    return TRUE;
}

/* Takes the result of staging one reply entry into *error; FALSE (logged with the name of
 * the stage `what`) unless it went well. */
static BOOL Staged(TAV *tav, UINT32 code, const char *what, UINT32 *error)
{
    *error = code;
    if (code == TAV_EXCHANGE_OK) return TRUE;
    tavLogMsg(tav, LOG_INFO, "%s: %s: %s", AckIdent, what, strerror(errno));
    return FALSE;
}

/* Moves the staged entries into the session's request with `copy`. */
static BOOL TakeStaged(TAV *tav, BOOL (*copy)(LNKLST *, TAV_DATA_REQUEST *), const char *what,
                       UINT32 *error)
{
    if (copy(&tav->incoming.list, &tav->datreq)) return TRUE;
    tavLogMsg(tav, LOG_INFO, "%s: %s: %s", AckIdent, what, strerror(errno));
    *error = TAV_EXCHANGE_INTERNAL;
    return FALSE;
}

/* Applies one reply frame. Returns 1 to read on, 0 when the reply is complete, -1 on a
 * failure with *error set. */
static int ApplyReplyFrame(TAV *tav, UINT32 *error)
{
    RUVE_FRAME *frame = &tav->frame;
    TAV_DATA_REQUEST *datreq = &tav->datreq;

    switch (frame->payload.type) {
      case RUVE_TYPE_NULL:
        return 0;
      case RUVE_TYPE_ALERT: {
        int cause = ruveAlertCauseCode(frame);
        if (cause < 0) {
            tavLogMsg(tav, LOG_INFO, "%s: alert without a cause code", AckIdent);
            errno = EBADMSG;
            *error = TAV_EXCHANGE_PROTOCOL;
            return -1;
        }
        *error = (UINT32) cause;
        return 0;
      }
      case RUVE_TYPE_HEARTBEAT:
        return 1;
      case TAV_RUVE_REQ_FORMAT:
      case TAV_RUVE_REQ_COMPRESS:
      case TAV_RUVE_REQ_POLICY:
      case TAV_RUVE_REQ_OPTIONS: {
        UINT32 *dest = frame->payload.type == TAV_RUVE_REQ_FORMAT     ? &datreq->format
                     : frame->payload.type == TAV_RUVE_REQ_COMPRESS   ? &datreq->compress
                     : frame->payload.type == TAV_RUVE_REQ_POLICY     ? &datreq->policy
                                                                      : &datreq->options;
        if (!UnpackScalar(frame, dest)) {
            tavLogMsg(tav, LOG_INFO, "%s: short type %lu frame received (len=%lu)", AckIdent,
                      (unsigned long) frame->payload.type, (unsigned long) frame->payload.len);
            *error = TAV_EXCHANGE_PROTOCOL;
            return -1;
        }
        return 1;
      }
      case TAV_RUVE_REQ_TWIND:
        if (!Staged(tav, tavAppendTwindReq(&tav->incoming, frame), "tavAppendTwindReq", error)) {
            return -1;
        }
        datreq->type = TAV_REQUEST_TYPE_TWIND;
        return 1;
      case TAV_RUVE_REQ_SEQNO:
        if (!Staged(tav, tavAppendSeqnoReq(&tav->incoming, frame), "tavAppendSeqnoReq", error)) {
            return -1;
        }
        datreq->type = TAV_REQUEST_TYPE_SEQNO;
        return 1;
      case TAV_RUVE_REQ_SLIST:
        if (!Staged(tav, tavAppendSeqnoSlist(datreq, frame), "tavAppendSeqnoSlist", error)) {
            return -1;
        }
        return 1;
      default:
        tavLogMsg(tav, LOG_INFO, "%s: unexpected type %lu frame received", AckIdent,
                  (unsigned long) frame->payload.type);
        errno = EPROTO;
        *error = TAV_EXCHANGE_PROTOCOL;
        return -1;
    }
}

static BOOL ReceiveDataRequestAcknowledgment(TAV *tav, UINT32 *error)
{
    tavResetIncoming(&tav->incoming);
    /* Clearing (not only initialising) releases the entries of the previous exchange. */
    tavClearDataRequest(&tav->datreq);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(
        (UINT64) ruveGetTimeoutInterval(tav->ruve) * ReplyTimeoutFactor);
    UINT32 entries = 0;
    for (;;) {
        if (!ruveRecvFrame(tav->ruve, &tav->frame, tav->buf, TAV_BUFLEN)) {
            tavLogMsg(tav, LOG_INFO, "%s: ruveRecvFrame: %s", AckIdent, strerror(errno));
            *error = TAV_EXCHANGE_TRANSPORT;
            return FALSE;
        }
        UINT32 type = tav->frame.payload.type;
        if ((type == TAV_RUVE_REQ_TWIND || type == TAV_RUVE_REQ_SEQNO || type == TAV_RUVE_REQ_SLIST) &&
            ++entries > MaxReplyEntries) {
            tavLogMsg(tav, LOG_INFO, "%s: more than %lu entries in the reply", AckIdent,
                      (unsigned long) MaxReplyEntries);
            errno = E2BIG;
            *error = TAV_EXCHANGE_PROTOCOL;
            return FALSE;
        }
        int result = ApplyReplyFrame(tav, error);
        if (result < 0) return FALSE;
        if (result == 0) break;
        /* Only a reply that is still going on can be too late; a complete one is taken. */
        if (Clock::now() > deadline) {
            tavLogMsg(tav, LOG_INFO, "%s: reply not complete in time", AckIdent);
            errno = ETIMEDOUT;
            *error = TAV_EXCHANGE_TRANSPORT;
            return FALSE;
        }
    }

    TAV_DATA_REQUEST *datreq = &tav->datreq;
    if (datreq->type == TAV_REQUEST_TYPE_TWIND) {
        if (!TakeStaged(tav, tavCopyTwindListToDataRequest, "tavCopyTwindListToDataRequest",
                        error)) {
            return FALSE;
        }
        for (UINT32 i = 0; i < datreq->nreq; i++) {
            datreq->req.twind[i].status = TAV_REQUEST_INCOMPLETE;
        }
    } else if (datreq->type == TAV_REQUEST_TYPE_SEQNO) {
        if (!TakeStaged(tav, tavCopySeqnoListToDataRequest, "tavCopySeqnoListToDataRequest",
                        error)) {
            return FALSE;
        }
        for (UINT32 i = 0; i < datreq->nreq; i++) {
            datreq->req.seqno[i].status = TAV_REQUEST_INCOMPLETE;
        }
    }
    tavResetIncoming(&tav->incoming);
    return TRUE;
}

BOOL tavSendDataRequest(TAV *tav, TAV_DATA_REQUEST *datreq, UINT32 *error)
{
    static const char *fid = "tavSendDataRequest";

    if (error == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    if (tav == NULL || datreq == NULL) {
        *error = TAV_EXCHANGE_INTERNAL;
        errno = EINVAL;
        return FALSE;
    }
    if (!tavRuveSendDataRequest(tav->ruve, datreq)) {
        tavLogMsg(tav, LOG_INFO, "%s: tavRuveSendDataRequest failed", fid);
        *error = TAV_EXCHANGE_TRANSPORT;
        return FALSE;
    }
    if (!ReceiveDataRequestAcknowledgment(tav, error)) {
        tavLogMsg(tav, LOG_INFO, "%s: ReceiveDataRequestAcknowledgment failed", fid);
        return FALSE;
    }
    return TRUE;
}

TAV *tavInitiateDataRequest(const char *server, TAV_PARAM *par, TAV_DATA_REQUEST *dreq)
{
    BOOL reached = FALSE;
    return tavInitiateDataRequestReached(server, par, dreq, &reached);
}

TAV *tavInitiateDataRequestReached(const char *server, TAV_PARAM *par, TAV_DATA_REQUEST *dreq,
                                   BOOL *reached)
{
    *reached = FALSE;
    TAV *tav = OpenWithPar(server, par);
    if (tav == NULL) return NULL;
    *reached = TRUE;

    TAV_DATA_REQUEST *made = NULL;
    if (dreq == NULL) {
        if ((made = dreq = tavAllocDefaultDataRequest()) == NULL) {
            heli::ErrnoGuard keep;
            tavClose(tav);
            return NULL;
        }
    }

    UINT32 error = TAV_EXCHANGE_OK;
    BOOL sent = tavSendDataRequest(tav, dreq, &error);
    /* An alert in place of the acknowledgment (a busy or refusing server) leaves the
     * session without the entries it was asked for: reading on would lose them. */
    if (sent && error != TAV_EXCHANGE_OK) {
        tavLogMsg(tav, LOG_INFO, "%s: request refused: %s", "tavInitiateDataRequest",
                  ruveAlertString(error));
        errno = ECONNABORTED;
        sent = FALSE;
    } else if (!sent) {
        tavLogMsg(tav, LOG_INFO, "%s: tavSendDataRequest: %s", "tavInitiateDataRequest",
                  strerror(errno));
    }
    if (!sent) {
        heli::ErrnoGuard keep;
        tavClose(tav);
        tavFreeDataRequest(made);
        return NULL;
    }
    tavFreeDataRequest(made);
    return tav;
}
