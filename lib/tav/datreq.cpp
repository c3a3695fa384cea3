/* Data requests: life cycle, allocators, field access and search. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "heli_internal.h"
#include "tav.h"

VOID tavInitDataRequest(TAV_DATA_REQUEST *req)
{
    if (req == NULL) return;
    req->type = TAV_REQUEST_TYPE_UNDEF;
    req->policy = TAV_POLICY_MIN_GAP;
    req->format = TAV_FORMAT_GENERIC;
    req->compress = TAV_COMP_GZIP;
    req->options = 0;
    listInit(&req->slist);
    req->nreq = 0;
    req->req.twind = NULL;
    req->req.seqno = NULL;
}

VOID tavClearDataRequest(TAV_DATA_REQUEST *req)
{
    if (req == NULL) return;
    /* Release the arrays whatever nreq says, so an array left with nreq 0 does not leak. */
    free(req->req.twind);
    req->req.twind = NULL;
    free(req->req.seqno);
    req->req.seqno = NULL;
    req->nreq = 0;
    listClear(&req->slist);
    tavInitDataRequest(req);
}

TAV_DATA_REQUEST *tavFreeDataRequest(TAV_DATA_REQUEST *datreq)
{
    if (datreq == NULL) return NULL;
    tavClearDataRequest(datreq);
    free(datreq);
    return NULL;
}

static TAV_DATA_REQUEST *NewDataRequest(UINT32 type)
{
    TAV_DATA_REQUEST *req = (TAV_DATA_REQUEST *) calloc(1, sizeof(TAV_DATA_REQUEST));
    if (req == NULL) return NULL;
    tavInitDataRequest(req);
    req->type = type;
    return req;
}

/* Gives req one zeroed entry for each item of `list` in *entries and sets req->nreq. When
 * memory runs out, releases the list and the request (errno kept) and returns FALSE. */
template <typename Entry>
static BOOL AllocEntries(TAV_DATA_REQUEST *req, Entry **entries, LNKLST *list)
{
    if (list->count > 0) {
        *entries = (Entry *) calloc(list->count, sizeof(Entry));
        if (*entries == NULL) {
            heli::ErrnoGuard keep;
            listDestroy(list);
            tavFreeDataRequest(req);
            return FALSE;
        }
    }
    req->nreq = list->count;
    return TRUE;
}

static TAV_DATA_REQUEST *AllocSimpleTwindRequest(const char *StreamSpec)
{
    TAV_DATA_REQUEST *req = NewDataRequest(TAV_REQUEST_TYPE_TWIND);
    if (req == NULL) return NULL;

    LNKLST *names = tavExpandStreamNameSpecifier(StreamSpec);
    if (names == NULL) return tavFreeDataRequest(req);

    if (!AllocEntries(req, &req->req.twind, names)) return NULL;
    for (UINT32 i = 0; i < req->nreq; i++) {
        memcpy(&req->req.twind[i].name, names->array[i], sizeof(TAV_STREAM_NAME));
        req->req.twind[i].beg = TAV_UNDEFINED_TIME;
        req->req.twind[i].end = TAV_UNDEFINED_TIME;
    }
    listDestroy(names);
    return req;
}

TAV_DATA_REQUEST *tavAllocSimpleDataRequest(REAL64 beg, REAL64 end, const char *StreamSpec)
{
    TAV_DATA_REQUEST *req = AllocSimpleTwindRequest(StreamSpec);
    if (req == NULL) return NULL;
    for (UINT32 i = 0; i < req->nreq; i++) {
        req->req.twind[i].beg = beg;
        req->req.twind[i].end = end;
    }
    return req;
}

TAV_DATA_REQUEST *tavAllocDefaultDataRequest(VOID)
{
    return tavAllocSimpleDataRequest(TAV_NEWEST_TIME, TAV_KEEPUP_TIME, "*.*.*");
}

static TAV_DATA_REQUEST *AllocSimpleSeqnoRequest(const char *SiteSpec)
{
    TAV_DATA_REQUEST *req = NewDataRequest(TAV_REQUEST_TYPE_SEQNO);
    if (req == NULL) return NULL;
    req->format = TAV_FORMAT_NATIVE;

    LNKLST *sites = tavExpandSeqnoSiteSpecifier(SiteSpec);
    if (sites == NULL) return tavFreeDataRequest(req);

    if (!AllocEntries(req, &req->req.seqno, sites)) return NULL;
    for (UINT32 i = 0; i < req->nreq; i++) {
        TAV_SEQNO_REQUEST *entry = &req->req.seqno[i];
        strncpy(entry->site, (const char *) sites->array[i], sizeof(entry->site) - 1);
        entry->site[sizeof(entry->site) - 1] = 0;
        entry->beg = TAV_UNDEFINED_SEQNO;
        entry->end = TAV_UNDEFINED_SEQNO;
    }
    listDestroy(sites);
    return req;
}

TAV_DATA_REQUEST *tavAllocSimpleSeqnoRequest(const TAV_SEQNO *beg, const TAV_SEQNO *end,
                                             const char *SiteSpec)
{
    TAV_DATA_REQUEST *req = AllocSimpleSeqnoRequest(SiteSpec);
    if (req == NULL) return NULL;
    for (UINT32 i = 0; i < req->nreq; i++) {
        req->req.seqno[i].beg = beg != NULL ? *beg : TAV_DEFAULT_BEG_SEQNO;
        req->req.seqno[i].end = end != NULL ? *end : TAV_DEFAULT_END_SEQNO;
    }
    return req;
}

TAV_DATA_REQUEST *tavAllocDefaultSeqnoRequest(VOID)
{
    return tavAllocSimpleSeqnoRequest(&TAV_DEFAULT_BEG_SEQNO, &TAV_DEFAULT_END_SEQNO, "*");
}

VOID tavSetDatreqType(TAV_DATA_REQUEST *datreq, UINT32 value)
{
    if (datreq != NULL) datreq->type = value;
}

VOID tavSetDatreqPolicy(TAV_DATA_REQUEST *datreq, UINT32 value)
{
    if (datreq != NULL) datreq->policy = value;
}

VOID tavSetDatreqFormat(TAV_DATA_REQUEST *datreq, UINT32 value)
{
    if (datreq != NULL) datreq->format = value;
}

VOID tavSetDatreqCompress(TAV_DATA_REQUEST *datreq, UINT32 value)
{
    if (datreq != NULL) datreq->compress = value;
}

VOID tavSetDatreqOptions(TAV_DATA_REQUEST *datreq, UINT32 value)
{
    if (datreq != NULL) datreq->options = value;
}

UINT32 tavGetDatreqCompress(const TAV_DATA_REQUEST *datreq)
{
    if (datreq == NULL) {
        errno = EINVAL;
        return 0;
    }
    return datreq->compress;
}

UINT32 tavGetDatreqOptions(const TAV_DATA_REQUEST *datreq)
{
    if (datreq == NULL) {
        errno = EINVAL;
        return 0;
    }
    return datreq->options;
}

TAV_TWIND_REQUEST *tavLocateTwindRequest(const TAV_STREAM_NAME *target,
                                         TAV_DATA_REQUEST *datreq)
{
    if (target == NULL || datreq == NULL || datreq->req.twind == NULL) {
        errno = EINVAL;
        return NULL;
    }
    for (UINT32 i = 0; i < datreq->nreq; i++) {
        if (tavStreamNameMatch(target, &datreq->req.twind[i].name)) return &datreq->req.twind[i];
    }
    return NULL;
}

TAV_SEQNO_REQUEST *tavLocateSeqnoRequest(const char *target, TAV_DATA_REQUEST *datreq)
{
    if (target == NULL || datreq == NULL || datreq->req.seqno == NULL) {
        errno = EINVAL;
        return NULL;
    }
    for (UINT32 i = 0; i < datreq->nreq; i++) {
        if (strcmp(target, datreq->req.seqno[i].site) == 0) return &datreq->req.seqno[i];
    }
    return NULL;
}
