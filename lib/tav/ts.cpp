/* Time-series reading: the read loop that hands out one packet per call, skipping
 * heartbeats and repairing lost connections with a request brought up to date. */
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "tav.h"
#include "tav_internal.h"

static const char *ReadIdent = "tavReadGenericTS";

/* ---- keeping the request up to date ---- */

BOOL tav_internal::UpdateDataRequest(TAV_DATA_REQUEST *old, TAV_DATA_REQUEST *fresh)
{
    tavInitDataRequest(fresh);
    fresh->type = old->type;
    fresh->policy = old->policy;
    fresh->format = old->format;
    fresh->compress = old->compress;

    UINT32 count = 0;
    for (UINT32 i = 0; old->req.twind != NULL && i < old->nreq; i++) {
        if (old->req.twind[i].status == TAV_REQUEST_INCOMPLETE) count++;
    }
    if (count == 0) return TRUE;

    fresh->req.twind = (TAV_TWIND_REQUEST *) calloc(count, sizeof(TAV_TWIND_REQUEST));
    if (fresh->req.twind == NULL) return FALSE;
    for (UINT32 i = 0; i < old->nreq; i++) {
        const TAV_TWIND_REQUEST *entry = &old->req.twind[i];
        if (entry->status != TAV_REQUEST_INCOMPLETE) continue;
        TAV_TWIND_REQUEST *copy = &fresh->req.twind[fresh->nreq++];
        copy->name = entry->name;
        copy->beg = entry->beg;
        copy->end = entry->end;
        copy->status = TAV_REQUEST_INCOMPLETE;
    }
    return TRUE;
}

/* An entry is complete once the last sample received lies within half a sample interval
 * of its end time or beyond it: no later sample can fall inside the window, whether the
 * server treats the end as inclusive or not, and rounding of the sample times cannot drop
 * a sample that sits exactly at the end. An end of TAV_KEEPUP_TIME never completes, and
 * neither does any other special end value, which only the server can resolve. */
static BOOL EntryComplete(REAL64 end, REAL64 tols, REAL64 sint)
{
    if (end == TAV_KEEPUP_TIME || end == TAV_NEWEST_TIME || end == TAV_OLDEST_TIME ||
        end == TAV_UNDEFINED_TIME) {
        return FALSE;
    }
    REAL64 margin = (isfinite(sint) && sint > 0.0) ? sint / 2.0 : 0.0;
    return tols + margin >= end;
}

VOID tav_internal::UpdateRequestStartTime(TAV *tav, TAV_GENERIC_TSHDR *hdr)
{
    TAV_TWIND_REQUEST *entry = tavLocateTwindRequest(&hdr->name, &tav->datreq);
    if (entry == NULL) return;

    REAL64 sint = tavSrateToSint(&hdr->srate);
    if (tav->datreq.policy == TAV_POLICY_MIN_DELAY) {
        entry->beg = TAV_NEWEST_TIME;
    } else {
        /* A rate that gives no usable interval cannot step past the last sample. */
        entry->beg = hdr->tols.value + ((isfinite(sint) && sint > 0.0) ? sint : 0.0);
    }
    if (EntryComplete(entry->end, hdr->tols.value, sint)) entry->status = TAV_REQUEST_COMPLETE;
}

/* ---- connection repair ---- */

/* TRUE once the deadline of the session's attributes has passed. */
static BOOL DeadlinePassed(const TAV *tav)
{
    return tav->attr.at_deadline != 0 && utilMsecLeft(tav->attr.at_deadline, 1) == 0;
}

/* The pause before the next connection attempt, cut short by the deadline. */
static VOID PauseBeforeRetry(const TAV *tav)
{
    utilDelayMsec(utilMsecLeft(tav->attr.at_deadline, TAV_RECONNECT_DELAY_MSEC));
}

static VOID CloseConnection(TAV *tav)
{
    tav->ruve = ruveClose(tav->ruve);
}

/* Puts the session's request back to the one that was to be sent, after an exchange that
 * failed or was cut short left it partly overwritten. */
static VOID RestoreRequest(TAV *tav, TAV_DATA_REQUEST *fresh)
{
    tavClearDataRequest(&tav->datreq);
    UpdateDataRequest(fresh, &tav->datreq);
}

/* Connects again and sends the incomplete entries: TAV_READ_OK, TAV_READ_FAILED when the
 * transport gives up (errno set), or TAV_READ_BREAK when the break flag was set during a
 * pause, so a server that keeps failing cannot hold the caller past the flag. */
static int Reconnect(TAV *tav)
{
    TAV_DATA_REQUEST fresh;
    if (!UpdateDataRequest(&tav->datreq, &fresh)) return TAV_READ_FAILED;

    int result = TAV_READ_OK;
    while (tav->ruve == NULL) {
        tavLogMsg(tav, LOG_DEBUG, "contacting %s:%d", tav->server, tav->port);
        if ((tav->ruve = ruveOpen(tav->server, tav->port, &tav->attr, tav->lp, tav->debug)) ==
            NULL) {
            result = TAV_READ_FAILED;
            break;
        }
        tavLogMsg(tav, LOG_INFO, "reconnected to %s", ruvePeerIdent(tav->ruve));

        UINT32 error = TAV_EXCHANGE_OK;
        BOOL sent = tavSendDataRequest(tav, &fresh, &error);
        if (sent && error == TAV_EXCHANGE_OK) break;
        /* An alert in place of the acknowledgment leaves the entries unacknowledged too. */
        tavLogMsg(tav, LOG_INFO, "error sending request to %s: %s", ruvePeerIdent(tav->ruve),
                  sent ? ruveAlertString(error) : strerror(errno));
        RestoreRequest(tav, &fresh);
        CloseConnection(tav);
        PauseBeforeRetry(tav);
        if (tavGetFlag(tav) == 1) {
            result = TAV_READ_BREAK;
            break;
        }
        if (DeadlinePassed(tav)) {
            errno = ETIMEDOUT;
            result = TAV_READ_FAILED;
            break;
        }
    }
    heli::ErrnoGuard keep;
    tavClearDataRequest(&fresh);
    return result;
}

/* Receives the next frame into the session's frame and buffer: TAV_READ_OK, or the result
 * of a reconnection that did not succeed. */
static int ReadNextFrame(TAV *tav)
{
    for (;;) {
        if (tav->ruve == NULL) {
            int result = Reconnect(tav);
            if (result != TAV_READ_OK) return result;
        }
        if (ruveRecvFrame(tav->ruve, &tav->frame, tav->buf, TAV_BUFLEN)) return TAV_READ_OK;
        tavLogMsg(tav, LOG_INFO, "%s: %s:ReadNextFrame: %s", ruvePeerIdent(tav->ruve),
                  ReadIdent, strerror(errno));
        CloseConnection(tav);
        if (DeadlinePassed(tav)) {
            errno = ETIMEDOUT;
            return TAV_READ_FAILED;
        }
        PauseBeforeRetry(tav);
        if (tavGetFlag(tav) == 1) return TAV_READ_BREAK;
    }
}

/* ---- the read loop ---- */

static TAV_GENERIC_TS *Fail(int *status, int error)
{
    *status = TAV_READ_FAILED;
    errno = error;
    return NULL;
}

/* Hands on one time-series packet. A packet whose header or data do not fit its payload
 * is refused before it touches the request, so the stream resumes in front of it after a
 * reconnection; the session stays connected. */
static TAV_GENERIC_TS *TakePacket(TAV *tav, int *status)
{
    if (!tavUnpackGenericTSChecked(tav->frame.payload.data, tav->frame.payload.len, tav->ts1)) {
        heli::ErrnoGuard keep;
        tavLogMsg(tav, LOG_INFO, "%s: %s: malformed packet refused (len=%lu)", ReadIdent,
                  ruvePeerIdent(tav->ruve), (unsigned long) tav->frame.payload.len);
        *status = TAV_READ_FAILED;
        return NULL;
    }
    tav->ts1->nalloc = 0;
    UpdateRequestStartTime(tav, &tav->ts1->hdr);

    if (!tav->decompress) {
        *status = TAV_READ_OK;
        return tav->ts1;
    }
    TAV_GENERIC_TS *ts = tavDecompressGenericTS(tav->ts1, tav->ts2);
    if (ts == NULL) return Fail(status, errno);
    *status = TAV_READ_OK;
    return ts;
}

TAV_GENERIC_TS *tavReadGenericTS(TAV *tav, int *status)
{
    if (status == NULL) {
        errno = EINVAL;
        return NULL;
    }
    if (tav == NULL) return Fail(status, EINVAL);

    for (;;) {
        if (tavGetFlag(tav) == 1) {
            errno = 0;
            *status = TAV_READ_BREAK;
            return NULL;
        }
        /* Heartbeats, alerts and other frames that hand out no packet end at the deadline. */
        if (DeadlinePassed(tav)) {
            tavLogMsg(tav, LOG_DEBUG, "%s: %s: deadline passed", ReadIdent, ruvePeerIdent(tav->ruve));
            return Fail(status, ETIMEDOUT);
        }
        if ((*status = ReadNextFrame(tav)) != TAV_READ_OK) {
            if (*status == TAV_READ_BREAK) errno = 0;
            return NULL;
        }

        switch (tav->frame.payload.type) {
          case RUVE_TYPE_ALERT: {
            int cause = ruveAlertCauseCode(&tav->frame);
            tavLogMsg(tav, LOG_DEBUG, "%s: %s: %s", ReadIdent, ruvePeerIdent(tav->ruve),
                      cause < 0 ? "alert without a cause code" : ruveAlertString((UINT32) cause));
            CloseConnection(tav);
            if (cause == RUVE_CAUSE_COMPLETE) {
                *status = TAV_READ_COMPLETE;
                return NULL;
            }
            PauseBeforeRetry(tav);
            break;
          }
          case RUVE_TYPE_HEARTBEAT:
            tavLogMsg(tav, LOG_DEBUG, "%s: %s: heartbeat", ReadIdent, ruvePeerIdent(tav->ruve));
            break;
          case TAV_RUVE_GENERIC_TS:
            return TakePacket(tav, status);
          default:
            tavLogMsg(tav, LOG_DEBUG, "%s: %s: frame type %lu ignored", ReadIdent,
                      ruvePeerIdent(tav->ruve), (unsigned long) tav->frame.payload.type);
            break;
        }
    }
}
