/* State-of-health report: the one-call client, its request and list steps, the server-side
 * list sender and the one-line rendering of a record. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tav.h"
#include "tav_internal.h"

// Frames of another type are skipped by RecvRecordList, and an empty frame ends the list. Each
// record passes the length check before it is decoded.
BOOL tavRuveRecvStreamSohList(RUVE *ruve, LNKLST *list)
{
    return RecvRecordList(ruve, list, TAV_SOH_BUFLEN, TAV_RUVE_STREAM_SOH,
                          TakeFixedRecord<TAV_STREAM_SOH, tavUnpackStreamSohChecked>);
}

BOOL tavRuveSendStreamSohList(RUVE *ruve, LNKLST *list)
{
    return SendRecordList(ruve, list, TAV_RUVE_STREAM_SOH,
                          PackFixedRecord<TAV_STREAM_SOH, tavPackStreamSoh>);
}

// The unnamed argument is there only to fit the sender type that RequestRecordList calls; this
// request carries no data.
static BOOL SendSohRequest(RUVE *ruve, UINT32)
{
    return ruveSendEmptyMessage(ruve, TAV_RUVE_REQ_SOH);
}

// The two names serve only the log line on failure. In that case the partial list is destroyed and
// null is returned.
LNKLST *tavRequestSoh(TAV *tav)
{
    return RequestRecordList(tav, "tavRequestSoh", SendSohRequest, "ruveSendEmptyMessage", 0,
                             tavRuveRecvStreamSohList, "tavRuveRecvStreamSohList");
}

// Null means failure. A report is released with tavFreeSoh.
TAV_SOH_REPORT *tavSoh(const char *server, TAV_PARAM *par)
{
    LNKLST *list = FetchRecordList(server, par, tavRequestSoh);
    if (list == NULL) return NULL;
    return RecordListReport<TAV_SOH_REPORT, TAV_STREAM_SOH>(list);
}

void tavFreeSoh(TAV_SOH_REPORT *report)
{
    FreeRecordReport(report);
}

// buf must hold TAV_REPORT_STRING_LEN bytes, since that size is assumed here. With a null soh it
// is returned unchanged.
char *tavStreamSohString(TAV_STREAM_SOH *soh, char *buf)
{
    const size_t size = TAV_REPORT_STRING_LEN;
    char tbuf[64];
    size_t used;

    if (soh == NULL || buf == NULL) return buf;
    buf[0] = 0;
    snprintf(buf, size, "%5s %3s %3s", soh->name.sta, soh->name.chn, soh->name.loc);
    // The length is measured anew and not summed from snprintf results, which count characters
    // that were cut off and could push used past size.
    used = strlen(buf);
    snprintf(buf + used, size - used, " %5ld %8ld", (long) soh->nseg, (long) soh->nrec);
    const TAV_TSTAMP *times[] = {&soh->tofs, &soh->tols};
    for (const TAV_TSTAMP *t : times) {
        used = strlen(buf);
        if (t->value == TAV_UNDEFINED_TIME) {
            // Padded so that the columns after a missing time stay in line.
            snprintf(buf + used, size - used, "           n/a        ");
        } else {
            snprintf(buf + used, size - used, " %s", utilDttostr(t->value, 0, tbuf));
        }
    }
    used = strlen(buf);
    // Without records tslw has no meaning, so a filler is printed.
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
