/* A miniSEED record (lissUnpackMiniSeedBounded over the exact input, and lissUnpackMiniSeed
 * wherever its contract holds): nothing outside the record is read, the results are the
 * documented codes, a decoded record's samples fit the output, and the two entry points
 * agree on every record both decode.
 *
 * Input: the record. */
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "fuzz_common.h"
#include "liss.h"

namespace {

bool KnownResult(int rc)
{
    return rc == LISS_OK || (rc <= LISS_EFORMAT && rc >= LISS_ESHORT && rc != -8);
}

void CheckDecoded(const LISS_PKT *pkt, const UINT8 *record, size_t size, UINT32 flags)
{
    /* Only a record whose samples were decoded must fit the output. */
    if (flags & LISS_DECOMP) FUZZ_CHECK(pkt->fsdh.nsamp >= 0 && pkt->fsdh.nsamp <= LISS_MAXSAMP, "nsamp %d", pkt->fsdh.nsamp);
    FUZZ_CHECK(pkt->b1000.length >= LISS_MIN_RECLEN_EXP && pkt->b1000.length <= LISS_MAX_RECLEN_EXP,
               "record length 2^%d", pkt->b1000.length);
    FUZZ_CHECK(((size_t) 1 << pkt->b1000.length) <= size, "record of 2^%d in %zu bytes", pkt->b1000.length, size);
    if (pkt->bod == NULL) return;
    FUZZ_CHECK(pkt->bod >= record + LISS_FSDH_LEN && pkt->bod < record + size, "bod outside the record");
    FUZZ_CHECK(pkt->srclen >= 0 && pkt->bod + pkt->srclen <= record + size, "%d data bytes past the record",
               pkt->srclen);
    FUZZ_CHECK(memchr(pkt->fsdh.staid, 0, sizeof pkt->fsdh.staid) != NULL, "station not terminated");
    FUZZ_CHECK(memchr(pkt->fsdh.chnid, 0, sizeof pkt->fsdh.chnid) != NULL, "channel not terminated");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::unique_ptr<LISS_PKT> bounded(new LISS_PKT);
    static std::unique_ptr<LISS_PKT> plain(new LISS_PKT);
    if (size > LISS_MAX_RECLEN) return 0;
    std::vector<UINT8> record(data, data + size);   /* exactly sized */
    const UINT8 *src = record.data();
    UINT32 flags = (size > 0 && (data[size - 1] & 1)) ? 0 : LISS_DECOMP;   /* header-only now and then */

    memset(bounded.get(), 0, sizeof(LISS_PKT));
    int rc = lissUnpackMiniSeedBounded(bounded.get(), src, (INT32) size, flags);
    FUZZ_CHECK(KnownResult(rc), "result %d", rc);
    FUZZ_CHECK(bounded->status == rc, "status %d, result %d", bounded->status, rc);
    if (rc == LISS_OK) CheckDecoded(bounded.get(), src, size, flags);
    if (size < LISS_FSDH_LEN) FUZZ_CHECK(rc == LISS_ESHORT, "result %d for %zu bytes", rc, size);
    if (size < LISS_MIN_RECLEN) return 0;

    /* The trusting form needs the whole record as blockette 1000 states it, which the
     * bounded form has just confirmed unless it found the buffer short. */
    if (rc == LISS_ESHORT) return 0;
    memset(plain.get(), 0, sizeof(LISS_PKT));
    int rc2 = lissUnpackMiniSeed(plain.get(), src, flags);
    FUZZ_CHECK(KnownResult(rc2), "result %d", rc2);
    if (rc2 == LISS_OK) CheckDecoded(plain.get(), src, size, flags);
    if (rc == LISS_OK && rc2 == LISS_OK) {
        const LISS_FSDH &a = bounded->fsdh, &b = plain->fsdh;
        FUZZ_CHECK(a.seqno == b.seqno && a.nsamp == b.nsamp && a.srfact == b.srfact && a.srmult == b.srmult &&
                       a.bod == b.bod && a.first == b.first && a.swap == b.swap &&
                       (a.start == b.start || (a.start != a.start && b.start != b.start)) &&
                       strcmp(a.staid, b.staid) == 0 && strcmp(a.chnid, b.chnid) == 0,
                   "headers differ");
        FUZZ_CHECK(bounded->srclen == plain->srclen && bounded->bod == plain->bod, "data sections differ");
        if (flags & LISS_DECOMP) {
            FUZZ_CHECK(memcmp(bounded->data, plain->data, sizeof(INT32) * (size_t) (plain->fsdh.nsamp > 0 ? plain->fsdh.nsamp : 0)) == 0,
                       "samples differ");
        }
    }
    return 0;
}
