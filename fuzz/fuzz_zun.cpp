/* ZUN expander over received bytes: the bounded form must never read outside its input,
 * must agree with the trusting form wherever it accepts the input, and what it decodes must
 * survive a round trip through the compressor.
 *
 * Input: 2 bytes sample count (big-endian), then the coded bytes. */
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_common.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    UINT32 nsamp = ((UINT32) data[0] << 8) | data[1];
    const UINT8 *src = data + 2;
    UINT32 srclen = (UINT32) (size - 2);

    /* Exactly sized buffers, so that any access beyond them is caught. */
    std::vector<INT32> bounded(nsamp);
    UINT32 consumed = 0xFFFFFFFF;
    BOOL ok = utilZunExpandINT32Bounded(bounded.data(), nsamp, srclen > 0 ? src : NULL, srclen, &consumed);
    FUZZ_CHECK(consumed <= srclen, "consumed %u of %u", consumed, srclen);
    if (!ok) {
        FUZZ_CHECK(errno == EINVAL, "errno %d", errno);
        return 0;
    }
    /* Each value takes one to five bytes. */
    FUZZ_CHECK(consumed >= nsamp && (UINT64) consumed <= (UINT64) nsamp * 5, "%u bytes for %u values", consumed,
               nsamp);
    if (nsamp == 0) return 0;

    /* The trusting form reads exactly the bytes the bounded one consumed. */
    std::vector<UINT8> exact(src, src + consumed);
    std::vector<INT32> trusted(nsamp);
    INT32 last = utilZunExpandINT32(trusted.data(), exact.data(), nsamp);
    FUZZ_CHECK(trusted == bounded, "the two expanders disagree");
    FUZZ_CHECK(last == bounded[nsamp - 1], "last sample %d, expected %d", last, bounded[nsamp - 1]);

    std::vector<long> wide(nsamp);
    long lastwide = util_ldcmp(wide.data(), exact.data(), (long) nsamp);
    FUZZ_CHECK(lastwide == (long) last, "util_ldcmp gives %ld", lastwide);

    /* Re-coding gives the canonical form, which expands to the same samples. */
    std::vector<UINT8> coded(UTIL_ZUN_MAX_BYTES(nsamp));
    UINT32 ncoded = utilZunCompressINT32(coded.data(), bounded.data(), nsamp);
    if (ncoded == 0xFFFFFFFF) return 0;   /* a difference of -2147483648 has no code */
    FUZZ_CHECK(ncoded <= consumed, "canonical code %u bytes longer than %u", ncoded, consumed);
    coded.resize(ncoded);
    std::vector<INT32> again(nsamp);
    UINT32 used = 0;
    FUZZ_CHECK(utilZunExpandINT32Bounded(again.data(), nsamp, coded.data(), ncoded, &used) && used == ncoded,
               "re-coded samples do not expand");
    FUZZ_CHECK(again == bounded, "round trip changed the samples");
    return 0;
}
