/* The server's acknowledgment of a data request (tavSendDataRequest: the request goes out,
 * the reply frames come back): whatever the reply holds, the exchange ends, the session's
 * request is consistent (entry count matches the entry array, every entry incomplete), its
 * entries render as text, and the request rebuilt for a reconnection holds only them.
 *
 * Input: 1 byte of options (bit 0: the frames are also dumped to the traffic log), then
 * reply frames as records (see fuzz_tav.h): 2 bytes type, 1 byte length, payload. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "fuzz_tav.h"
#include "tav_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TAV_DATA_REQUEST *request = tavAllocSimpleDataRequest(1700000000.0, 1700086400.0, "+anmo.bhz.00");
    static FILE *devnull = fopen("/dev/null", "w");
    FUZZ_CHECK(request != NULL && devnull != NULL, "set-up failed");

    if (size < 1) return 0;
    bool traffic_log = (data[0] & 1) != 0;
    std::vector<UINT8> stream = fuzz::FramesFromRecords(data + 1, size - 1);
    fuzz::FedSocket sock(stream.data(), stream.size());
    TAV *tav = fuzz::SessionOn(fuzz::HandleOn(sock.Release(), traffic_log));

    UINT32 error = 0xDEADBEEF;
    errno = 0;
    BOOL ok = tavSendDataRequest(tav, request, &error);
    FUZZ_CHECK(ok || error != 0xDEADBEEF, "failure without a code");

    TAV_DATA_REQUEST *got = &tav->datreq;
    if (ok) {
        FUZZ_CHECK(got->type <= TAV_REQUEST_TYPE_TWIND, "request type %u", got->type);
        if (got->type == TAV_REQUEST_TYPE_TWIND) {
            FUZZ_CHECK(got->nreq == 0 || got->req.twind != NULL, "%u entries without an array", got->nreq);
            for (UINT32 i = 0; i < got->nreq; i++) {
                FUZZ_CHECK(got->req.twind[i].status == TAV_REQUEST_INCOMPLETE, "entry %u status %d", i,
                           got->req.twind[i].status);
            }
        }
        if (got->type == TAV_REQUEST_TYPE_SEQNO) {
            FUZZ_CHECK(got->nreq == 0 || got->req.seqno != NULL, "%u entries without an array", got->nreq);
        }
    }
    /* Whatever the exchange left behind renders and survives the rebuild. */
    tavPrintDatreq(devnull, got);
    tavLogDatreq(fuzz::QuietLog(), LOG_DEBUG, got);
    TAV_DATA_REQUEST fresh;
    if (UpdateDataRequest(got, &fresh)) {
        for (UINT32 i = 0; i < fresh.nreq; i++) {
            FUZZ_CHECK(fresh.req.twind[i].status == TAV_REQUEST_INCOMPLETE, "rebuilt entry %u", i);
        }
    }
    tavClearDataRequest(&fresh);
    tavClose(tav);
    return 0;
}
