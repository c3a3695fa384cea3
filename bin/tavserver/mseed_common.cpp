#include "mseed_common.h"

#include <errno.h>
#include <math.h>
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

REAL64 StartOf(const LISS_FSDH &fsdh)
{
    REAL64 start = fsdh.start;
    if ((fsdh.active & kTimeCorrected) == 0 && fsdh.tcorr != 0)
        start += (REAL64) fsdh.tcorr * 0.0001;
    return start;
}

bool SameInterval(REAL64 a, REAL64 b)
{
    return fabs(a - b) <= 1e-9 * a;
}

std::unique_ptr<LISS_PKT> NewPacket()
{
    return std::unique_ptr<LISS_PKT>(new (std::nothrow) LISS_PKT);
}

} // namespace mseed
