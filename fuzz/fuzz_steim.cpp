/* The Steim decoders on their own (lissDecompressSteim1, lissDecompressSteim2) with any
 * data, output size and expected count: nothing outside the input or the output is
 * touched, and the result is one of the documented codes.
 *
 * Input: 1 byte (bit 0: Steim 2, bit 1: big-endian words), 2 bytes output samples
 * (big-endian, at most 8192), 2 bytes expected count, then the data frames. */
#include <stdint.h>

#include <vector>

#include "fuzz_common.h"
#include "liss.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5) return 0;
    bool steim2 = data[0] & 1;
    UINT32 order = (data[0] >> 1) & 1;
    INT32 destlen = (INT32) ((((UINT32) data[1] << 8) | data[2]) % (LISS_MAXSAMP + 1));
    INT32 count = (INT32) (((UINT32) data[3] << 8) | data[4]);
    std::vector<UINT8> src(data + 5, data + size);      /* exactly sized */
    std::vector<INT32> dest((size_t) destlen);           /* exactly sized */

    int rc = steim2 ? lissDecompressSteim2(dest.data(), destlen, src.data(), (INT32) src.size(), order, count)
                    : lissDecompressSteim1(dest.data(), destlen, src.data(), (INT32) src.size(), order, count);
    FUZZ_CHECK(rc == LISS_OK || (rc <= LISS_EFORMAT && rc >= LISS_ESHORT && rc != -8), "result %d", rc);
    if (src.size() < 64) FUZZ_CHECK(rc == LISS_ENSAMP, "result %d without a whole frame", rc);
    /* No room for a sample: liss.h names LISS_ENSAMP, the decoders give their overflow code. */
    if (destlen < 1) {
        FUZZ_CHECK(rc == LISS_ENSAMP || rc == (steim2 ? LISS_ES2OVERFLOW : LISS_ES1OVERFLOW), "result %d without output",
                   rc);
    }
    return 0;
}
