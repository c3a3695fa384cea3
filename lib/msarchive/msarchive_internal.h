/* What the index and the reader of the miniSEED archive share: reading a file at an offset,
 * the start time of a record, and when two sample intervals are the same. */
#ifndef MSARCHIVE_INTERNAL_H
#define MSARCHIVE_INTERNAL_H

#include <stddef.h>
#include <sys/types.h>

#include <memory>

#include "liss.h"
#include "stdtypes.h"

namespace mseed {

/* Time differences below this are rounding, not time (the record times are given in 100 us). */
constexpr REAL64 kTimeEps = 1e-5;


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
