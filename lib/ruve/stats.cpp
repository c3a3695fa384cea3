/* Per-direction statistics and alert cause codes. */
#include <errno.h>
#include <math.h>
#include <string.h>
#include "ruve_internal.h"
#include "util.h"

// Keeps running byte and frame totals for one direction of traffic, and handles alert causes.
// Initialising clears the totals and stores the caller's mutex pointer, so it must come before any
// update that locks. The send path adds the bytes of a complete write, then counts the frame,
// passing AlreadyLocked because it holds the handle mutex. Separately, the alert functions extract
// a cause from a frame and turn a code into text.
VOID ruveInitStats(RUVE_STATS *stats, MUTEX *mutex)
{
    if (stats == NULL) return;
    memset(stats, 0, sizeof(*stats));
    stats->mutex = mutex;
}

VOID ruveIncrByteCounter(RUVE_STATS *stats, int increment, BOOL AlreadyLocked)
{
    if (stats == NULL) return;
    if (!AlreadyLocked) MUTEX_LOCK(stats->mutex);
    stats->nbyte += (UINT32) increment;
    if (!AlreadyLocked) MUTEX_UNLOCK(stats->mutex);
}

/* Population standard deviation from the sum and the sum of squares, truncated. */
static UINT32 StdDev(const RUVE_STATS *stats)
{
    // Despite its name, ssdiff holds the sum of squared lengths. Lengths 2 and 4 give sumlen 6 and
    // ssdiff 20, so the variance is 20/2 - 3*3 = 1.
    long double n = stats->nframe;
    long double mean = (long double) stats->sumlen / n;
    long double variance = (long double) stats->ssdiff / n - mean * mean;
    // Rounding can leave equal lengths slightly below zero, where sqrtl would return NaN.
    if (variance <= 0) return 0;
    return (UINT32) sqrtl(variance);
}

VOID ruveUpdateFrameStats(RUVE_STATS *stats, UINT32 len, BOOL AlreadyLocked)
{
    if (stats == NULL) return;
    if (!AlreadyLocked) MUTEX_LOCK(stats->mutex);
    stats->nframe += 1;
    if (len > stats->maxlen) stats->maxlen = len;
    // The first frame sets minlen unconditionally; otherwise the initial zero would stay the
    // minimum.
    if (stats->nframe == 1 || len < stats->minlen) stats->minlen = len;
    stats->sumlen += len;
    stats->avelen = (UINT32) (stats->sumlen / (UINT64) stats->nframe);
    stats->ssdiff += (UINT64) len * (UINT64) len;
    stats->stddev = StdDev(stats);
    if (!AlreadyLocked) MUTEX_UNLOCK(stats->mutex);
}

namespace {
struct AlertText {
    UINT32 code;
    const char *text;
};

const AlertText AlertTable[] = {
    { RUVE_CAUSE_NOERROR,    "no error" },
    { RUVE_CAUSE_DISCONNECT, "normal disconnect" },
    { RUVE_CAUSE_COMPLETE,   "request complete" },
    { RUVE_CAUSE_IOERR,      "I/O error" },
    { RUVE_CAUSE_FAULT,      "server fault" },
    { RUVE_CAUSE_BUSY,       "too many active connections" },
    { RUVE_CAUSE_BADSIG,     "frame signature failed to verify" },
    { RUVE_CAUSE_ACCESS,     "access to server refused" },
    { RUVE_CAUSE_REFUSED,    "client request refused" },
    { RUVE_CAUSE_SHUTDOWN,   "shutdown in progress" },
    { RUVE_CAUSE_ILLEGAL,    "illegal frame received" },
    { RUVE_CAUSE_UNEXPECTED, "unexpected frame data" },
    { 0, NULL },
};
}

const char *ruveAlertString(UINT32 code)
{
    /* One buffer per thread, so concurrent callers with unknown codes do not clash. */
    static thread_local char unknown[25];
    // The null text ends the search before the terminator's code 0 is compared.
    for (const AlertText *entry = AlertTable; entry->text != NULL; ++entry) {
        if (entry->code == code) return entry->text;
    }
    // The longest result, 11 characters plus 10 digits and the terminator, fits in 25 bytes. The
    // thread's next unknown code overwrites it.
    snprintf(unknown, sizeof(unknown), "alert code %lu", (unsigned long) code);
    return unknown;
}

int ruveAlertCauseCode(RUVE_FRAME *frame)
{
    /* The cause is the first four payload bytes; a shorter payload holds no cause, and reading
     * it would go past what was received. */
    if (frame == NULL || frame->payload.type != RUVE_TYPE_ALERT || frame->payload.data == NULL ||
        frame->payload.len < 4) {
        errno = EINVAL;
        return -1;
    }
    UINT32 cause;
    utilUnpackUINT32(frame->payload.data, &cause);
    return (int) cause;
}
