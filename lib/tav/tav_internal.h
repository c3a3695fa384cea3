/* Private to the data-service library: text and type helpers, and the steps shared by the
 * session, the request exchange, the time-series reader and the report exchanges. */
#ifndef TAV_INTERNAL_H
#define TAV_INTERNAL_H

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "heli_internal.h"
#include "tav.h"

/* Library-private names live in their own namespace, so that they never meet a program's
 * own names at link time; the sources and tests of the library use them unqualified. */
namespace tav_internal {

/* Copies at most `width` characters of src into dest (width + 1 bytes) and terminates it. */
static inline VOID TavCopyText(char *dest, const char *src, size_t width)
{
    size_t n = strnlen(src, width);
    memcpy(dest, src, n);
    dest[n] = 0;
}

/* Datum types whose samples are plain arrays (byte order matters). */
static inline BOOL TavIsPlainType(UINT8 type)
{
    return type >= TAV_TYPE_INT8 && type <= TAV_TYPE_REAL64;
}

/* Loopback host name a session connects to when no server is given. */
#define TAV_LOCAL_SERVER "localhost"

/* Opens a session from a parameter block (NULL: the defaults) to server (NULL: the local
 * machine) and copies the block's decompress flag; NULL with errno as tavOpen leaves it. */
TAV *OpenWithPar(const char *server, TAV_PARAM *par);

/* Staging a received acknowledgment record: 0 stored, 4 append failed, 10 a record of the
 * other kind or a payload too short for its record (EBADMSG), 99 a NULL argument (EINVAL). */
UINT32 tavAppendTwindReq(TAV_INCOMING *incoming, RUVE_FRAME *frame);
UINT32 tavAppendSeqnoReq(TAV_INCOMING *incoming, RUVE_FRAME *frame);
UINT32 tavAppendSeqnoSlist(TAV_DATA_REQUEST *datreq, RUVE_FRAME *frame);
/* Build output's entry array from the staged records; FALSE when memory runs out. */
BOOL tavCopyTwindListToDataRequest(LNKLST *list, TAV_DATA_REQUEST *output);
BOOL tavCopySeqnoListToDataRequest(LNKLST *list, TAV_DATA_REQUEST *output);

/* Builds in `fresh` the request to send after a reconnection: the scalars of `old` and its
 * incomplete time-window entries. FALSE when memory runs out. */
BOOL UpdateDataRequest(TAV_DATA_REQUEST *old, TAV_DATA_REQUEST *fresh);
/* Moves the start of the packet's entry past the packet and marks it complete when no
 * wanted sample can follow. */
VOID UpdateRequestStartTime(TAV *tav, TAV_GENERIC_TSHDR *hdr);

/* Report exchanges. A record handler decodes one record frame's payload and appends it to
 * the list: TRUE taken or skipped, FALSE with errno set to end the exchange. */
typedef BOOL (*TAV_RECORD_HANDLER)(RUVE_FRAME *frame, LNKLST *list);

/* Receives record frames of `rectype` into `list` until the end marker (array view built);
 * FALSE with ECONNABORTED on an alert, ENOTSUP when the server does not support the
 * request, ETIMEDOUT when no record came within the time limit, the transport's errno, or
 * the handler's. */
BOOL RecvRecordList(RUVE *ruve, LNKLST *list, UINT32 buflen, UINT32 rectype,
                    TAV_RECORD_HANDLER handler);

/* The record handler of fixed-size records that Unpack decodes from a payload. */
template <typename Record, BOOL (*Unpack)(UINT8 *, UINT32, Record *)>
BOOL TakeFixedRecord(RUVE_FRAME *frame, LNKLST *list)
{
    Record record;
    memset(&record, 0, sizeof(record));
    if (!Unpack(frame->payload.data, frame->payload.len, &record)) return FALSE;
    return listAppend(list, &record, sizeof(record));
}

/* Packs one record into buf (room for its layout) and returns the payload length, or -1 with
 * errno set to refuse the record. */
typedef int (*TAV_RECORD_PACKER)(UINT8 *buf, const VOID *record, UINT32 length);

/* The record packer of fixed-size records that Pack lays out; refuses a list node too short
 * for a record. */
template <typename Record, int (*Pack)(UINT8 *, const Record *)>
int PackFixedRecord(UINT8 *buf, const VOID *record, UINT32 length)
{
    if (record == NULL || length < sizeof(Record)) {
        errno = EINVAL;
        return -1;
    }
    return Pack(buf, (const Record *) record);
}

/* Sends every record of `list` as one frame of `rectype`, then the empty end marker. */
BOOL SendRecordList(RUVE *ruve, LNKLST *list, UINT32 rectype, TAV_RECORD_PACKER packer);

/* Sends a report request on an open session and receives its list; logs failures as
 * "<name>: <sendname> failed" or "<name>: <recvname> failed". NULL with errno set. */
typedef BOOL (*TAV_REQUEST_SENDER)(RUVE *ruve, UINT32 arg);
typedef BOOL (*TAV_LIST_RECEIVER)(RUVE *ruve, LNKLST *list);
LNKLST *RequestRecordList(TAV *tav, const char *name, TAV_REQUEST_SENDER sender,
                          const char *sendname, UINT32 arg, TAV_LIST_RECEIVER receiver,
                          const char *recvname);

/* The one-call reports: opens a session, asks with request(tav) and closes the session
 * again; the list, or NULL with errno as the open or the request left it. */
template <typename Request>
LNKLST *FetchRecordList(const char *server, TAV_PARAM *par, Request request)
{
    TAV *tav = OpenWithPar(server, par);
    if (tav == NULL) return NULL;
    LNKLST *list = request(tav);
    heli::ErrnoGuard keep;
    tavClose(tav);
    return list;
}

/* A report (nentry, entry) holding a copy of each fixed-size record of `list`, which is
 * released here with errno kept; NULL when memory runs out. */
template <typename Report, typename Entry>
Report *RecordListReport(LNKLST *list)
{
    Report *report = (Report *) calloc(1, sizeof(Report));
    if (report != NULL && list->count > 0) {
        report->entry = (Entry *) calloc(list->count, sizeof(Entry));
        if (report->entry == NULL) {
            free(report);
            report = NULL;
        } else {
            for (UINT32 i = 0; i < list->count; i++) {
                report->entry[i] = *(const Entry *) list->array[i];
            }
            report->nentry = list->count;
        }
    }
    heli::ErrnoGuard keep;
    listDestroy(list);
    return report;
}

/* Releases a report built by RecordListReport; one of no entries has no entry array but
 * still has to go. */
template <typename Report>
void FreeRecordReport(Report *report)
{
    if (report == NULL) return;
    free(report->entry);
    free(report);
}

} // namespace tav_internal

using namespace tav_internal;

#endif /* TAV_INTERNAL_H */
