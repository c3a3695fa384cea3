/* Time renderings of times taken from the wire (packet and request times): any 64-bit
 * value, NaN and infinities included, renders within the documented 25 characters.
 *
 * Input: 8 bytes of a REAL64 (big-endian bit pattern), 8 bytes of a UINT64 nanosecond
 * value, then one byte choosing the format code. */
#include <stdint.h>
#include <string.h>

#include "fuzz_common.h"
#include "util.h"

static const int kFormatCodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 1000, 1001, 1009, 1014, 10, -3};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 17) return 0;
    REAL64 dtime;
    UINT64 ns;
    utilUnpackREAL64(data, &dtime);
    utilUnpackUINT64(data + 8, &ns);
    int code = kFormatCodes[data[16] % (sizeof kFormatCodes / sizeof kFormatCodes[0])];

    char buf[26];
    const char *s = utilDttostr(dtime, code, buf);
    FUZZ_CHECK(s != NULL && strlen(s) <= 25, "utilDttostr code %d: %s", code, s ? s : "(null)");
    s = utilLttostr((long) (INT64) ns, code, buf);
    FUZZ_CHECK(s != NULL && strlen(s) <= 25, "utilLttostr code %d: %s", code, s ? s : "(null)");

    char tbuf[64];
    int tcode = (data[16] & 1) ? code + 100 : code;
    s = utilTimeString(ns, tcode, tbuf, sizeof tbuf);
    FUZZ_CHECK(s != NULL && strlen(s) < sizeof tbuf, "utilTimeString code %d", tcode);

    int yr, da, hr, mn, sc, ms;
    utilTsplit(dtime, &yr, &da, &hr, &mn, &sc, &ms);
    return 0;
}
