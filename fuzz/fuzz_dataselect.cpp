/* The body of a dataselect answer (dataselectCheckBody): nothing outside it is read, an
 * answer taken lists whole records end to end over the body, of the stream asked for and
 * inside the window, and a refused one lists none and says why.
 *
 * Input: a flags byte (bit 0: the query names the network; the next bits move the window
 * by minutes), then the body. */
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "dataselect.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    DATASELECT_QUERY q;
    memset(&q, 0, sizeof q);
    if (data[0] & 1) memcpy(q.net, "IU", 3);
    memcpy(q.sta, "ANMO", 5);
    memcpy(q.loc, "00", 3);
    memcpy(q.chn, "BHZ", 4);
    q.start = 1797840942.123 - 60.0 + 60.0 * (data[0] >> 1);   /* the liss fixtures' start */
    q.end = q.start + 600.0;
    std::vector<UINT8> body(data + 1, data + size);   /* exactly sized */
    DATASELECT_RESULT r;
    memset(&r, 0, sizeof r);
    int rc = dataselectCheckBody(body.data(), body.size(), &q, &r);
    if (rc == DATASELECT_NODATA) {
        FUZZ_CHECK(body.empty(), "no data in %zu bytes", body.size());
    } else if (rc == DATASELECT_REFUSED) {
        FUZZ_CHECK(r.why[0] != '\0' && r.records == NULL && r.nrecords == 0, "refusal without a reason");
    } else {
        FUZZ_CHECK(rc == DATASELECT_DATA, "outcome %d", rc);
        size_t at = 0;
        for (size_t i = 0; i < r.nrecords; ++i) {
            const DATASELECT_RECORD &rec = r.records[i];
            FUZZ_CHECK(rec.offset == at && rec.len >= 128 && rec.offset + rec.len <= body.size(), "record %zu at %zu", i, rec.offset);
            FUZZ_CHECK(rec.nsamp > 0 && rec.end > rec.start, "record %zu of %d samples", i, rec.nsamp);
            FUZZ_CHECK(rec.end >= q.start - 1e4 && rec.start <= q.end + 1e4, "record %zu outside", i);
            at += rec.len;
        }
        FUZZ_CHECK(at == body.size(), "records cover %zu of %zu bytes", at, body.size());
        FUZZ_CHECK(!(q.net[0]) || strcasecmp(r.net, q.net) == 0, "network %s", r.net);
    }
    dataselectFreeResult(&r);
    return 0;
}
