#include "msarchive_internal.h"
#include "msarchive.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>

namespace mseed {

namespace {

/* Activity flag: the time correction of the header is already applied to the start time. */
constexpr char kTimeCorrected = 0x02;

} // namespace

bool Digit(UINT8 c)
{
    return c >= '0' && c <= '9';
}

namespace {

bool PlausibleYearDay(UINT16 year, UINT16 day)
{
    return year >= 1900 && year <= 2100 && day >= 1 && day <= 366;
}

} // namespace

bool PlausibleSequenceNumber(const UINT8 *p)
{
    for (int i = 0; i < 6; i++) {
        if (!Digit(p[i]) && p[i] != ' ' && p[i] != 0)
            return false;
    }
    return true;
}

bool PlausibleHeader(const UINT8 *p, size_t avail)
{
    if (avail < LISS_FSDH_LEN)
        return false;
    if (!PlausibleSequenceNumber(p))
        return false;
    if (strchr("DRQM", p[6]) == NULL || p[6] == 0)
        return false;
    if (p[7] != ' ' && p[7] != 0)
        return false;
    const UINT16 year_be = (UINT16) (p[20] << 8 | p[21]), day_be = (UINT16) (p[22] << 8 | p[23]);
    const UINT16 year_le = (UINT16) (p[21] << 8 | p[20]), day_le = (UINT16) (p[23] << 8 | p[22]);
    if (!PlausibleYearDay(year_be, day_be) && !PlausibleYearDay(year_le, day_le))
        return false;
    return p[24] <= 23 && p[25] <= 59 && p[26] <= 60;
}

const char *LissResultText(int result)
{
    switch (result) {
    case LISS_EFORMAT: return "data encoding not supported";
    case LISS_ENOB1000: return "no blockette 1000";
    case LISS_EB1000: return "blockette 1000 unreadable";
    case LISS_ES1OVERFLOW: return "Steim 1 data overflow";
    case LISS_ES1NIBBLE: return "Steim 1 invalid nibble code";
    case LISS_ES2NIBBLE: return "Steim 2 invalid nibble code";
    case LISS_ES2DNIB: return "Steim 2 invalid bit layout";
    case LISS_ES2OVERFLOW: return "Steim 2 data overflow";
    case LISS_ES2COUNT: return "Steim 2 sample count differs from the header";
    case LISS_ES2RIC: return "Steim 2 last sample differs from the integration constant";
    case LISS_EBOD: return "beginning of data outside the record";
    case LISS_ENSAMP: return "sample count does not fit the record";
    case LISS_ESHORT: return "record runs past the end of the file";
    default: return "not decodable";
    }
}

std::string Trimmed(const char *code)
{
    std::string s(code);
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

int OpenRegular(const std::string &path, struct stat *st, const char **why)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 || fstat(fd, st) != 0) {
        *why = strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        *why = "not a regular file";
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

INT64 ModifiedNs(const struct stat &st)
{
    return (INT64) st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
}

INT64 ChangedNs(const struct stat &st)
{
    return (INT64) st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec;
}

bool StampMayMissChange(INT64 modified_ns, INT64 changed_ns, INT64 looked_ns)
{
    return looked_ns - std::max(modified_ns, changed_ns) < kStampTickNs;
}

INT64 WallNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (INT64) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

REAL64 WallNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (REAL64) ts.tv_sec + (REAL64) ts.tv_nsec * 1e-9;
}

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

Scanner::Scanner(int fd, UINT64 from, UINT64 size)
    : fd_(fd), size_(size), buf_((size_t) std::min<UINT64>(kScanWindow, size - std::min(from, size)))
{
}

const UINT8 *Scanner::At(UINT64 offset, size_t *avail)
{
    const size_t want = (size_t) std::min<UINT64>(size_ - offset, LISS_MAX_RECLEN);
    if (offset < start_ || offset + want > start_ + len_) {
        const size_t fill = (size_t) std::min<UINT64>(size_ - offset, kScanWindow);
        ssize_t got = ReadAt(fd_, buf_.data(), fill, offset);
        if (got < 0)
            return NULL;
        start_ = offset;
        len_ = (size_t) got;
    }
    *avail = (size_t) std::min<UINT64>(start_ + len_ - offset, want);
    return buf_.data() + (offset - start_);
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
