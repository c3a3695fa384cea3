/* Accessors that read handle fields under the handle mutex. */
#include <errno.h>
#include "ruve_internal.h"

namespace {
/* Reads one value under the lock, or gives `fallback` with EINVAL for a null handle. */
template <typename T, typename Read>
T Locked(RUVE *ruve, T fallback, Read read)
{
    if (ruve == NULL) {
        errno = EINVAL;
        return fallback;
    }
    MutexLock lock(&ruve->mutex);
    return read(ruve);
}

const UINT32 ALL_ONES = 0xFFFFFFFF;
}

time_t ruveGetStartTime(RUVE *ruve)
{
    return Locked<time_t>(ruve, 0, [](RUVE *r) { return r->connect; });
}

int ruveGetSendError(RUVE *ruve)
{
    return Locked<int>(ruve, -1, [](RUVE *r) { return r->send.error; });
}

time_t ruveGetSendTstamp(RUVE *ruve)
{
    return Locked<time_t>(ruve, -1, [](RUVE *r) { return r->send.tstamp; });
}

int ruveGetRecvError(RUVE *ruve)
{
    return Locked<int>(ruve, -1, [](RUVE *r) { return r->recv.error; });
}

int ruveGetRecvStatus(RUVE *ruve)
{
    return Locked<int>(ruve, -1, [](RUVE *r) { return r->recv.status; });
}

time_t ruveGetRecvTstamp(RUVE *ruve)
{
    return Locked<time_t>(ruve, -1, [](RUVE *r) { return r->recv.tstamp; });
}

int ruveGetDebug(RUVE *ruve)
{
    return Locked<int>(ruve, 0, [](RUVE *r) { return r->debug; });
}

UINT32 ruveGetTimeoutInterval(RUVE *ruve)
{
    return Locked<UINT32>(ruve, ALL_ONES, [](RUVE *r) { return r->attr.at_timeo; });
}

UINT32 ruveGetRetryInterval(RUVE *ruve)
{
    return Locked<UINT32>(ruve, ALL_ONES, [](RUVE *r) { return r->attr.at_wait; });
}

UINT32 ruveGetMaxError(RUVE *ruve)
{
    return Locked<UINT32>(ruve, ALL_ONES, [](RUVE *r) { return r->attr.at_maxerr; });
}

BOOL ruveGetRetry(RUVE *ruve)
{
    return Locked<BOOL>(ruve, FALSE, [](RUVE *r) { return r->attr.at_retry; });
}

BOOL ruveGetDisabled(RUVE *ruve)
{
    return Locked<BOOL>(ruve, FALSE, [](RUVE *r) { return r->disabled; });
}

RUVE_ATTR *ruveGetAttr(RUVE *ruve, RUVE_ATTR *dest)
{
    if (dest == NULL) {
        errno = EINVAL;
        return NULL;
    }
    return Locked<RUVE_ATTR *>(ruve, NULL, [dest](RUVE *r) { *dest = r->attr; return dest; });
}

RUVE_STATS *ruveGetRecvStats(RUVE *ruve, RUVE_STATS *dest)
{
    if (dest == NULL) {
        errno = EINVAL;
        return NULL;
    }
    return Locked<RUVE_STATS *>(ruve, NULL, [dest](RUVE *r) { *dest = r->recv.stats; return dest; });
}

RUVE_STATS *ruveGetSendStats(RUVE *ruve, RUVE_STATS *dest)
{
    if (dest == NULL) {
        errno = EINVAL;
        return NULL;
    }
    return Locked<RUVE_STATS *>(ruve, NULL, [dest](RUVE *r) { *dest = r->send.stats; return dest; });
}
