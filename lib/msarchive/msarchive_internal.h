/* What the index, the reader and the writer of the miniSEED archive share: telling a record
 * header from other bytes, reading a file at an offset,
 * the start time of a record, and when two sample intervals are the same. */
#ifndef MSARCHIVE_INTERNAL_H
#define MSARCHIVE_INTERNAL_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "liss.h"
#include "stdtypes.h"

namespace mseed {

/* Time differences below this are rounding, not time (the record times are given in 100 us). */
constexpr REAL64 kTimeEps = 1e-5;


/* Every record length is a multiple of the smallest one, so after a damaged stretch the
 * next record starts at a multiple of it from the last good record. */
constexpr UINT64 kResyncStep = LISS_MIN_RECLEN;

bool Digit(UINT8 c);
/* Six digits, blanks or NUL bytes: writers leave the sequence number blank or zeroed. */
bool PlausibleSequenceNumber(const UINT8 *p);
/* The marks of a data record's fixed header that the record decoder does not look at: a
 * sequence number of digits (or blanks), a quality indicator, and a start time whose fields
 * are in range in one byte order. They tell a record from other bytes. */
bool PlausibleHeader(const UINT8 *p, size_t avail);

/* Bytes read from a file at once while indexing: at least one record of the largest length. */
constexpr size_t kScanWindow = 2 * (size_t) LISS_MAX_RECLEN;

/* Reads one file front to back through a window of kScanWindow bytes. */
class Scanner {
public:
    /* Reads from `from` on: the window need not be larger than what is left. */
    Scanner(int fd, UINT64 from, UINT64 size);
    /* The bytes from `offset` on, at least a record of the largest length or up to the end
     * of the file; null on a read error. */
    const UINT8 *At(UINT64 offset, size_t *avail);

private:
    int fd_;
    UINT64 size_;
    std::vector<UINT8> buf_;
    UINT64 start_ = 0;
    size_t len_ = 0;
};

/* The words for a LISS_ result of the record decoder. */
const char *LissResultText(int result);
/* A code of a record header without the blanks around it. */
std::string Trimmed(const char *code);

/* Opens `path` for reading without waiting (a FIFO or a device never holds the caller) and
 * keeps it only when it is a regular file, whose status goes to `st`. -1 otherwise, with
 * what went wrong in `why` ("not a regular file" or the system's words). */
int OpenRegular(const std::string &path, struct stat *st, const char **why);
/* A file's modification time in nanoseconds since 1970. */
INT64 ModifiedNs(const struct stat &st);
/* The time of a file's last change of any kind (its ctime, which no program can set back),
 * in nanoseconds since 1970. */
INT64 ChangedNs(const struct stat &st);
/* The wall clock, seconds since 1970, and nanoseconds since 1970. */
REAL64 WallNow();
INT64 WallNs();
/* A file's times tell a change only once its clock has moved on: file systems stamp with a
 * clock of coarse ticks (up to 2 s), so a file looked at less than this after its last
 * change may be changed again within the same tick without its times showing it. */
constexpr INT64 kStampTickNs = 3000000000LL;
/* Whether a file's modification and change times, read at `looked_ns` (wall clock), may
 * miss a later change. */
bool StampMayMissChange(INT64 modified_ns, INT64 changed_ns, INT64 looked_ns);

/* Reads exactly `len` bytes at `offset` unless the file ends first; the count read, or -1. */
ssize_t ReadAt(int fd, UINT8 *buf, size_t len, UINT64 offset);
/* Days since 1970 of January 1 of `year` (proleptic Gregorian). */
INT64 DaysToYear(INT64 year);
/* Time of the first sample of the record decoded into `fsdh` from `record` (`len` bytes),
 * to the microsecond: the header's time with its 100-microsecond ticks, the microseconds
 * of blockette 1001, and the time correction unless the flags say it is already in. */
REAL64 StartOf(const UINT8 *record, size_t len, const LISS_FSDH &fsdh);
bool SameInterval(REAL64 a, REAL64 b);
/* A decoding space, null when memory runs out. */
std::unique_ptr<LISS_PKT> NewPacket();

} // namespace mseed

#endif /* MSARCHIVE_INTERNAL_H */
