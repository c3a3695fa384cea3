/* Fetching new samples from the data server into the store: one time-window request for
 * the plotted stream, then one block per time-series packet until the request is
 * complete. */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fetch.h"
#include "plotter.h"
#include "tav.h"

namespace {

template <typename T>
void ConvertSamples(const VOID *data, DataBlock &block)
{
    const unsigned char *bytes = (const unsigned char *)data;
    for (INT32 i = 0; i < block.ncounts; i++) {
        T value;
        memcpy(&value, bytes + (size_t)i * sizeof(T), sizeof(T));
        block.fData[(size_t)i] = (REAL32)value;
    }
}

/* Bytes per sample of the datum types whose values the plotter reads; 0 for the rest. */
size_t DatumSize(int type)
{
    switch (type) {
    case TAV_TYPE_INT8: return 1;
    case TAV_TYPE_INT16: return 2;
    case TAV_TYPE_INT32: return 4;
    case TAV_TYPE_INT64: return 8;
    case TAV_TYPE_REAL32: return 4;
    case TAV_TYPE_REAL64: return 8;
    default: return 0;
    }
}

} // namespace

bool HasUsableTime(const TAV_GENERIC_TS *ts)
{
    return std::isfinite(ts->hdr.tofs.value) && std::isfinite(tavSrateToSint(&ts->hdr.srate));
}

DataBlock PacketToBlock(const TAV_GENERIC_TS *ts)
{
    const TAV_GENERIC_TSHDR &hdr = ts->hdr;
    const size_t size = DatumSize(hdr.desc.type);
    const size_t nbytes = ts->data != nullptr ? hdr.nbytes : 0;
    UINT64 n = hdr.nsamp;
    if (size > 0) {
        /* Never read past the samples the packet holds. */
        if (n > nbytes / size)
            n = nbytes / size;
    } else if (n > 8 * (UINT64)nbytes) {
        /* No values to take; a count beyond the bits of the packet is not believed. */
        n = 8 * (UINT64)nbytes;
    }
    if (n > 0x7FFFFFFF)
        n = 0x7FFFFFFF;

    DataBlock block = MakeDataBlock((REAL32)tavSrateToSint(&hdr.srate), hdr.tofs.value, (INT32)n);
    switch (hdr.desc.type) {
    case TAV_TYPE_INT8: ConvertSamples<INT8>(ts->data, block); break;
    case TAV_TYPE_INT16: ConvertSamples<INT16>(ts->data, block); break;
    case TAV_TYPE_INT32: ConvertSamples<INT32>(ts->data, block); break;
    case TAV_TYPE_INT64: ConvertSamples<INT64>(ts->data, block); break;
    case TAV_TYPE_REAL32: ConvertSamples<REAL32>(ts->data, block); break;
    case TAV_TYPE_REAL64: ConvertSamples<REAL64>(ts->data, block); break;
    default: break;   /* packed or unknown: zeros */
    }
    return block;
}

TAV_DATA_REQUEST *BuildDataRequest(int format, int compress, REAL64 begtime, REAL64 endtime,
                                   const char *StreamSpec)
{
    TAV_DATA_REQUEST *request = tavAllocSimpleDataRequest(begtime, endtime, StreamSpec);
    if (request == nullptr) {
        fprintf(stderr, "tavAllocSimpleDataRequest: %s\n", strerror(errno));
        exit(1);
    }
    tavSetDatreqFormat(request, (UINT32)format);
    tavSetDatreqCompress(request, (UINT32)compress);
    return request;
}

void data(const char *server, REAL64 begtime, REAL64 endtime, const char *StreamSpec)
{
    TAV_PARAM par;
    tavInitDefaultPar(&par);
    par.port = port;

    TAV_DATA_REQUEST *request =
        BuildDataRequest(TAV_FORMAT_GENERIC, TAV_COMP_ZUN, begtime, endtime, StreamSpec);
    if (bVerbose) {
        fprintf(stderr, "Client side data request\n");
        tavPrintDatreq(stderr, request);
    }

    TAV *tav = tavInitiateDataRequest(server, &par, request);
    if (tav == nullptr) {
        int error = errno;
        if (error == ENOENT) {
            fprintf(stderr, "can't connect to server %s, port %d\n", server, par.port);
        } else {
            errno = error;
            perror("tavInitiateDataRequest");
        }
        tavFreeDataRequest(request);
        return;
    }
    request = tavFreeDataRequest(request);

    if (bVerbose) {
        fprintf(stderr, "Server expanded data request\n");
        tavPrintDatreq(stderr, &tav->datreq);
    }

    char text[1024];
    int status = TAV_READ_OK;
    TAV_GENERIC_TS *ts;
    while ((ts = tavReadGenericTS(tav, &status)) != nullptr && status == TAV_READ_OK) {
        if (bVerbose)
            printf("%s", tavGenericTsHdrString(&ts->hdr, text));
        if (!HasUsableTime(ts)) {
            /* Such a block could never be pruned or drawn, and would end the next cache load. */
            fprintf(stderr, "data: packet without a usable time skipped\n");
            continue;
        }
        DataArray.push_back(PacketToBlock(ts));
    }
    if (status != TAV_READ_COMPLETE)
        perror("tavReadGenericTS");
    tavClose(tav);
}
