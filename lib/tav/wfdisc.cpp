/* Waveform file report: the one-call client, its request and list steps and the
 * server-side list sender. Lines travel as exactly TAV_WFDISC_LINE_LEN characters. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "tav.h"
#include "tav_internal.h"

/* Only frames of exactly one line are taken; others of the type are skipped. */
static BOOL TakeWfdisc(RUVE_FRAME *frame, LNKLST *list)
{
    if (frame->payload.len != TAV_WFDISC_LINE_LEN) return TRUE;
    char line[TAV_WFDISC_LINE_LEN + 1];
    memcpy(line, frame->payload.data, TAV_WFDISC_LINE_LEN);
    line[TAV_WFDISC_LINE_LEN] = 0;
    return listAppend(list, line, sizeof(line));
}

BOOL tavRuveRecvWfdiscList(RUVE *ruve, LNKLST *list)
{
    return RecvRecordList(ruve, list, TAV_WFDISC_BUFLEN, TAV_RUVE_WFDISC, TakeWfdisc);
}

/* A line's text (up to its terminator or the node's end) goes out padded with blanks to the
 * fixed width; a longer one is not a wfdisc line and is refused. */
static int SendWfdisc(UINT8 *buf, const VOID *record, UINT32 length)
{
    const char *text = (const char *) record;
    size_t len = (text != NULL) ? strnlen(text, length) : 0;
    if (text == NULL || len > TAV_WFDISC_LINE_LEN) {
        errno = EINVAL;
        return -1;
    }
    memcpy(buf, text, len);
    memset(buf + len, ' ', TAV_WFDISC_LINE_LEN - len);
    return TAV_WFDISC_LINE_LEN;
}

BOOL tavRuveSendWfdiscList(RUVE *ruve, LNKLST *list)
{
    return SendRecordList(ruve, list, TAV_RUVE_WFDISC, SendWfdisc);
}

static BOOL SendWfdiscRequest(RUVE *ruve, UINT32 maxdur)
{
    return ruveSendUINT32(ruve, TAV_RUVE_REQ_WFDISC, maxdur);
}

LNKLST *tavRequestWfdisc(TAV *tav, int maxdur)
{
    return RequestRecordList(tav, "tavRequestWfdisc", SendWfdiscRequest, "ruveSendUINT32",
                             (UINT32) maxdur, tavRuveRecvWfdiscList, "tavRuveRecvWfdiscList");
}

TAV_WFDISC_REPORT *tavWfdisc(const char *server, TAV_PARAM *par, int maxdur)
{
    auto request = [maxdur](TAV *tav) { return tavRequestWfdisc(tav, maxdur); };
    LNKLST *list = FetchRecordList(server, par, request);
    if (list == NULL) return NULL;

    TAV_WFDISC_REPORT *report = (TAV_WFDISC_REPORT *) calloc(1, sizeof(TAV_WFDISC_REPORT));
    if (report != NULL && list->count > 0) {
        report->entry = (char **) calloc(list->count, sizeof(char *));
        BOOL ok = report->entry != NULL;
        for (UINT32 i = 0; ok && i < list->count; i++) {
            ok = (report->entry[i] = strdup((const char *) list->array[i])) != NULL;
            if (ok) report->nentry = i + 1;
        }
        if (!ok) {
            heli::ErrnoGuard keep;
            tavFreeWfdisc(report);
            report = NULL;
        }
    }
    heli::ErrnoGuard keep;
    listDestroy(list);
    return report;
}

void tavFreeWfdisc(TAV_WFDISC_REPORT *report)
{
    /* A report of no entries has no entry array but still has to go. */
    if (report == NULL) return;
    for (UINT32 i = 0; report->entry != NULL && i < report->nentry; i++) free(report->entry[i]);
    free(report->entry);
    free(report);
}
