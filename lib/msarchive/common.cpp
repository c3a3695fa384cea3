#include "msarchive_internal.h"
#include "msarchive.h"

#include <errno.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <new>

namespace mseed {

namespace {

/* Activity flag: the time correction of the header is already applied to the start time. */
constexpr char kTimeCorrected = 0x02;

} // namespace

ssize_t ReadAt(int fd, UINT8 *buf, size_t len, UINT64 offset)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, buf + got, len - got, (off_t) (offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t) n;
    }
    return (ssize_t) got;
}

INT64 DaysToYear(INT64 year)
{
    const INT64 y = year - 1;
    return 365 * (y - 1969) + (y / 4 - 1969 / 4) - (y / 100 - 1969 / 100) + (y / 400 - 1969 / 400);
}

REAL64 StartOf(const UINT8 *record, size_t len, const LISS_FSDH &fsdh)
{
    auto u16 = [&](size_t at) {
        UINT16 v;
        memcpy(&v, record + at, 2);
        return fsdh.swap ? (UINT16) ((v >> 8) | (v << 8)) : v;
    };
    const INT64 secs = (DaysToYear(u16(20)) + u16(22) - 1) * 86400 + record[24] * 3600 +
                       record[25] * 60 + record[26];
    /* Blockette 1001 adds microseconds to the 100-microsecond ticks of the header. */
    int usec = 0;
    size_t at = u16(46);
    for (int hops = 0; hops < 32 && at >= LISS_FSDH_LEN && at + 6 <= len; hops++) {
        if (u16(at) == 1001) {
            usec = (INT8) record[at + 5];
            break;
        }
        const size_t next = u16(at + 2);
        if (next <= at)
            break;
        at = next;
    }
    INT64 ticks = u16(28);
    if ((fsdh.active & kTimeCorrected) == 0)
        ticks += fsdh.tcorr;
    return (REAL64) secs + ((REAL64) ticks * 100.0 + usec) * 1e-6;
}

bool SameInterval(REAL64 a, REAL64 b)
{
    return MseedSameInterval(a, b);
}

std::unique_ptr<LISS_PKT> NewPacket()
{
    return std::unique_ptr<LISS_PKT>(new (std::nothrow) LISS_PKT);
}

} // namespace mseed

bool MseedSameInterval(REAL64 a, REAL64 b)
{
    return fabs(a - b) <= 1e-9 * a;
}
