/* The 10-byte time structure of miniSEED headers: year and day of year (2 bytes each), hour,
 * minute, second (1 byte each), a spare byte and ten-thousandths of a second (2 bytes). */
#include "liss.h"
#include "liss_internal.h"
#include "util.h"

namespace {

/* Years and days that a header in the host's order can hold. A header in the reverse order
 * reads as a year outside this range for every year from 1901 to 2100 except the byte
 * palindrome 2056, whose day then decides (all days but 1 and 257). */
constexpr int kFirstYear = 1900;
constexpr int kLastYear = 2100;
constexpr int kLastDay = 366;

bool PlausibleYearDay(INT16 year, INT16 day)
{
    return year >= kFirstYear && year <= kLastYear && day >= 0 && day <= kLastDay;
}

} // namespace

REAL64 lissSeedTimeToEpoch(const UINT8 *src, UINT32 *order)
{
    INT16 year = (INT16) HostUINT16(src);
    INT16 day = (INT16) HostUINT16(src + 2);
    UINT16 tenk = HostUINT16(src + 8);

    if (PlausibleYearDay(year, day)) {
        *order = 1;
    } else {
        *order = 0;
        year = (INT16) ReverseUINT16((UINT16) year);
        day = (INT16) ReverseUINT16((UINT16) day);
        tenk = ReverseUINT16(tenk);
    }
    return utilYdhmsmtod(year, day, src[4], src[5], src[6], tenk / 10);
}

UINT8 *lissEpochTimeToSeed(UINT8 *output, REAL64 dtime, UINT32 order)
{
    int yr, da, hr, mn, sc, ms;
    utilTsplit(dtime, &yr, &da, &hr, &mn, &sc, &ms);

    UINT16 year = (UINT16) yr;
    UINT16 day = (UINT16) da;
    UINT16 tenk = (UINT16) (ms * 10);
    if (order != 1) {
        year = ReverseUINT16(year);
        day = ReverseUINT16(day);
        tenk = ReverseUINT16(tenk);
    }
    memcpy(output, &year, 2);
    memcpy(output + 2, &day, 2);
    output[4] = (UINT8) hr;
    output[5] = (UINT8) mn;
    output[6] = (UINT8) sc;
    output[7] = 0;
    memcpy(output + 8, &tenk, 2);
    return output;
}
