/* A time-series packet as received (payload of a 1012 frame) through the checked unpacker
 * and tavDecompressGenericTS, as the read loop does it: nothing outside the payload is read,
 * an accepted packet's samples fit what its header promises, and a second packet into the
 * same output record reuses or grows its buffer. The packet's header then renders as text
 * and moves the session's request on.
 *
 * Input: the payload. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_tav.h"
#include "tav_internal.h"

volatile UINT8 Sink;

namespace {

/* Expected output size of a decompressed packet, by datum type. */
UINT64 ExpectedBytes(const TAV_GENERIC_TSHDR &hdr)
{
    if (hdr.desc.type == TAV_TYPE_INT32) return (UINT64) hdr.nsamp * 4;
    return (UINT64) hdr.nsamp * 4 + 64;
}

void CheckResult(TAV_GENERIC_TS *src, TAV_GENERIC_TS *dest, TAV_GENERIC_TS *out, UINT32 payload_bytes)
{
    if (out == NULL) {
        FUZZ_CHECK(errno != 0, "refused packet without an error number");
        return;
    }
    FUZZ_CHECK(out == src || out == dest, "result is neither record");
    if (out == src) {
        FUZZ_CHECK(src->hdr.nbytes <= payload_bytes, "nbytes %u of %u", src->hdr.nbytes, payload_bytes);
        return;
    }
    FUZZ_CHECK(out->hdr.desc.comp == TAV_COMP_NONE, "comp %u after expansion", out->hdr.desc.comp);
    FUZZ_CHECK(out->hdr.nbytes == ExpectedBytes(out->hdr), "nbytes %u for %u samples of type %u", out->hdr.nbytes,
               out->hdr.nsamp, out->hdr.desc.type);
    FUZZ_CHECK(out->nalloc >= out->hdr.nbytes, "buffer of %u for %u bytes", out->nalloc, out->hdr.nbytes);
    /* Every output byte was written (reading them all lets the sanitizers see it). */
    UINT8 sum = 0;
    for (UINT32 i = 0; i < out->hdr.nbytes; i++) sum = (UINT8) (sum + ((const UINT8 *) out->data)[i]);
    Sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TAV_DATA_REQUEST *request = [] {
        TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(1700000000.0, 1700086400.0, "+anmo.bhz.00");
        FUZZ_CHECK(req != NULL && req->nreq == 1, "set-up failed");
        req->req.twind[0].status = TAV_REQUEST_INCOMPLETE;   /* as acknowledged */
        return req;
    }();

    /* The receive buffer holds at most TAV_BUFLEN bytes; the copy is exactly sized. */
    if (size > TAV_BUFLEN) return 0;
    std::vector<UINT8> payload(data, data + size);
    TAV_GENERIC_TS *ts1 = tavCreateGenericTS();
    TAV_GENERIC_TS *ts2 = tavCreateGenericTS();
    FUZZ_CHECK(ts1 != NULL && ts2 != NULL, "records");

    errno = 0;
    if (tavUnpackGenericTSChecked(payload.data(), (UINT32) payload.size(), ts1)) {
        FUZZ_CHECK(ts1->hdr.nbytes <= size - TAV_PACKED_GENERIC_TSHDR_LEN, "nbytes %u in %zu", ts1->hdr.nbytes, size);
        FUZZ_CHECK(ts1->nalloc == 0 && (UINT8 *) ts1->data == payload.data() + TAV_PACKED_GENERIC_TSHDR_LEN,
                   "data not in the payload");
        char buf[TAV_GENERIC_TSHDR_STRING_SIZE];
        tavGenericTsHdrString(&ts1->hdr, buf);
        FUZZ_CHECK(strlen(buf) < sizeof buf, "header text too long");

        /* The read loop moves the request past every packet before expanding it. */
        TAV tav;
        memset(&tav, 0, sizeof tav);
        tav.lp = fuzz::QuietLog();
        FUZZ_CHECK(UpdateDataRequest(request, &tav.datreq), "request copy failed");
        UpdateRequestStartTime(&tav, &ts1->hdr);
        tavClearDataRequest(&tav.datreq);

        TAV_GENERIC_TSHDR saved = ts1->hdr;
        std::vector<UINT8> copy = payload;
        TAV_GENERIC_TS *out = tavDecompressGenericTS(ts1, ts2);
        CheckResult(ts1, ts2, out, (UINT32) size - TAV_PACKED_GENERIC_TSHDR_LEN);

        /* The same packet again into the used output record: its buffer is reused. */
        ts1->hdr = saved;
        memcpy(payload.data(), copy.data(), copy.size());
        UINT32 nalloc = ts2->nalloc;
        TAV_GENERIC_TS *again = tavDecompressGenericTS(ts1, ts2);
        CheckResult(ts1, ts2, again, (UINT32) size - TAV_PACKED_GENERIC_TSHDR_LEN);
        FUZZ_CHECK((again == NULL) == (out == NULL), "second expansion differs");
        if (out == ts2) FUZZ_CHECK(ts2->nalloc == nalloc, "buffer grew from %u to %u", nalloc, ts2->nalloc);
    } else {
        FUZZ_CHECK(errno == (payload.data() == NULL ? EINVAL : EBADMSG), "refusal with errno %d", errno);
    }
    ts1->data = NULL;   /* points into the payload */
    tavDestroyGenericTS(ts1);
    tavDestroyGenericTS(ts2);
    return 0;
}
