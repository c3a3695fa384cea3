/* State-of-health report: the one-call client, its request and list steps, the server-side
 * list sender and the one-line rendering of a record. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tav.h"
#include "tavsession.h"

static BOOL TakeStreamSoh(RUVE_FRAME *frame, LNKLST *list)
{
    TAV_STREAM_SOH soh;
    memset(&soh, 0, sizeof(soh));
    if (!tavUnpackStreamSohChecked(frame->payload.data, frame->payload.len, &soh)) return FALSE;
    return listAppend(list, &soh, sizeof(soh));
}

BOOL tavRuveRecvStreamSohList(RUVE *ruve, LNKLST *list)
{
    return tavRecvRecordList(ruve, list, TAV_SOH_BUFLEN, TAV_RUVE_STREAM_SOH, TakeStreamSoh);
}

static int SendStreamSoh(UINT8 *buf, const VOID *record, UINT32 length)
{
    if (record == NULL || length < sizeof(TAV_STREAM_SOH)) {
        errno = EINVAL;
        return -1;
    }
    return tavPackStreamSoh(buf, (const TAV_STREAM_SOH *) record);
}

BOOL tavRuveSendStreamSohList(RUVE *ruve, LNKLST *list)
{
    return tavSendRecordList(ruve, list, TAV_RUVE_STREAM_SOH, SendStreamSoh);
}

static BOOL SendSohRequest(RUVE *ruve, UINT32)
{
    return ruveSendEmptyMessage(ruve, TAV_RUVE_REQ_SOH);
}

LNKLST *tavRequestSoh(TAV *tav)
{
    return tavRequestRecordList(tav, "tavRequestSoh", SendSohRequest, "ruveSendEmptyMessage", 0,
                                tavRuveRecvStreamSohList, "tavRuveRecvStreamSohList");
}

TAV_SOH_REPORT *tavSoh(const char *server, TAV_PARAM *par)
{
    TAV *tav = OpenWithPar(server, par);
    if (tav == NULL) return NULL;
    LNKLST *list = tavRequestSoh(tav);
    int saved = errno;
    tavClose(tav);
    errno = saved;
    if (list == NULL) return NULL;

    TAV_SOH_REPORT *report = (TAV_SOH_REPORT *) calloc(1, sizeof(TAV_SOH_REPORT));
    if (report != NULL && list->count > 0) {
        report->entry = (TAV_STREAM_SOH *) calloc(list->count, sizeof(TAV_STREAM_SOH));
        if (report->entry == NULL) {
            free(report);
            report = NULL;
        } else {
            for (UINT32 i = 0; i < list->count; i++) {
                report->entry[i] = *(const TAV_STREAM_SOH *) list->array[i];
            }
            report->nentry = list->count;
        }
    }
    saved = errno;
    listDestroy(list);
    errno = saved;
    return report;
}

void tavFreeSoh(TAV_SOH_REPORT *report)
{
    /* A report of no entries has no entry array but still has to go. */
    if (report == NULL) return;
    free(report->entry);
    free(report);
}

char *tavStreamSohString(TAV_STREAM_SOH *soh, char *buf)
{
    const size_t size = TAV_REPORT_STRING_LEN;
    char tbuf[64];
    size_t used;

    if (soh == NULL || buf == NULL) return buf;
    buf[0] = 0;
    snprintf(buf, size, "%5s %3s %3s", soh->name.sta, soh->name.chn, soh->name.loc);
    used = strlen(buf);
    snprintf(buf + used, size - used, " %5ld %8ld", (long) soh->nseg, (long) soh->nrec);
    const TAV_TSTAMP *times[] = {&soh->tofs, &soh->tols};
    for (const TAV_TSTAMP *t : times) {
        used = strlen(buf);
        if (t->value == TAV_UNDEFINED_TIME) {
            snprintf(buf + used, size - used, "           n/a        ");
        } else {
            snprintf(buf + used, size - used, " %s", utilDttostr(t->value, 0, tbuf));
        }
    }
    used = strlen(buf);
    if (soh->nrec != 0) {
        snprintf(buf + used, size - used, " %s", utilDttostr(soh->tslw, 8, tbuf));
    } else {
        snprintf(buf + used, size - used, "      n/a      ");
    }
    return buf;
}

void tavPrintStreamSoh(FILE *fp, TAV_STREAM_SOH *soh)
{
    char buf[TAV_REPORT_STRING_LEN];
    if (fp == NULL || soh == NULL) return;
    fprintf(fp, "%s\n", tavStreamSohString(soh, buf));
}
