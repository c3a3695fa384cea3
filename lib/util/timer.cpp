/* Sleeping, the nanosecond clock and interval timers. */
#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include "heli_internal.h"
#include "util.h"

VOID utilDelayMsec(UINT32 interval)
{
    struct timespec want;
    struct timespec left;
    want.tv_sec = interval / 1000;
    want.tv_nsec = (long) (interval % 1000) * 1000000L;
    while (nanosleep(&want, &left) != 0) {
        if (errno != EINTR) return;
        want = left;
    }
}

UINT64 utilTimeStamp(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (UINT64) tv.tv_sec * 1000000000ULL + (UINT64) tv.tv_usec * 1000ULL;
}

UINT64 utilMonotonicMsec(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (UINT64) now.tv_sec * 1000ULL + (UINT64) now.tv_nsec / 1000000ULL;
}

UINT32 utilMsecLeft(UINT64 deadline, UINT32 msec)
{
    if (deadline == 0) return msec;
    UINT64 now = utilMonotonicMsec();
    if (now >= deadline) return 0;
    UINT64 left = deadline - now;
    return left < msec ? (UINT32) left : msec;
}

VOID utilInitTimer(UTIL_TIMER *timer)
{
    MUTEX_INIT(&timer->mutex);
    utilStartTimer(timer, 0);
}

VOID utilStartTimer(UTIL_TIMER *timer, UINT64 interval)
{
    heli::MutexLock lock(&timer->mutex);
    timer->interval = interval;
    timer->tstamp = utilTimeStamp();
}

VOID utilResetTimer(UTIL_TIMER *timer)
{
    heli::MutexLock lock(&timer->mutex);
    timer->tstamp = utilTimeStamp();
}

UINT64 utilElapsedTime(UTIL_TIMER *timer)
{
    heli::MutexLock lock(&timer->mutex);
    return utilTimeStamp() - timer->tstamp;
}

BOOL utilTimerExpired(UTIL_TIMER *timer)
{
    heli::MutexLock lock(&timer->mutex);
    return (utilTimeStamp() - timer->tstamp) > timer->interval;
}
