/* Stream configuration report: the one-call client, its request and list steps, the
 * server-side list sender and the one-line rendering of a record. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tav.h"
#include "tav_internal.h"

BOOL tavRuveRecvStreamCnfList(RUVE *ruve, LNKLST *list)
{
    return RecvRecordList(ruve, list, TAV_CNF_BUFLEN, TAV_RUVE_STREAM_CNF,
                          TakeFixedRecord<TAV_STREAM_CNF, tavUnpackStreamCnfChecked>);
}

BOOL tavRuveSendStreamCnfList(RUVE *ruve, LNKLST *list)
{
    return SendRecordList(ruve, list, TAV_RUVE_STREAM_CNF,
                          PackFixedRecord<TAV_STREAM_CNF, tavPackStreamCnf>);
}

static BOOL SendCnfRequest(RUVE *ruve, UINT32)
{
    return ruveSendEmptyMessage(ruve, TAV_RUVE_REQ_CNF);
}

LNKLST *tavRequestCnf(TAV *tav)
{
    return RequestRecordList(tav, "tavRequestCnf", SendCnfRequest, "ruveSendEmptyMessage", 0,
                             tavRuveRecvStreamCnfList, "tavRuveRecvStreamCnfList");
}

TAV_CNF_REPORT *tavCnf(const char *server, TAV_PARAM *par)
{
    LNKLST *list = FetchRecordList(server, par, tavRequestCnf);
    if (list == NULL) return NULL;
    return RecordListReport<TAV_CNF_REPORT, TAV_STREAM_CNF>(list);
}

void tavFreeCnf(TAV_CNF_REPORT *report)
{
    FreeRecordReport(report);
}

char *tavStreamCnfString(TAV_STREAM_CNF *cnf, char *buf)
{
    if (cnf == NULL || buf == NULL) return buf;
    snprintf(buf, TAV_REPORT_STRING_LEN,
             "%5s %3s %3s %7.3lf %9.4f %9.4f %9.2f %9.2f %11.4e %11.4e %7.2f %7.2f %s",
             cnf->name.sta, cnf->name.chn, cnf->name.loc, tavSrateToSint(&cnf->srate),
             cnf->coords.lat, cnf->coords.lon, cnf->coords.elev, cnf->coords.depth,
             cnf->inst.calib, cnf->inst.calper, cnf->inst.hang, cnf->inst.vang,
             cnf->inst.type);
    return buf;
}

void tavPrintStreamCnf(FILE *fp, TAV_STREAM_CNF *cnf)
{
    char buf[TAV_REPORT_STRING_LEN];
    if (fp == NULL || cnf == NULL) return;
    fprintf(fp, "%s\n", tavStreamCnfString(cnf, buf));
}
