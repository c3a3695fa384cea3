#include "clock.h"

#include <sys/time.h>
#include <time.h>

namespace {
double WallClock()
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (double) tv.tv_sec + (double) tv.tv_usec / 1e6;
}
}  // namespace

ServerClock::ServerClock() : offset_(0.0) {}

ServerClock::ServerClock(double start) : offset_(start - WallClock()) {}

double ServerClock::Now() const
{
    return WallClock() + offset_;
}

double MonoMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double) ts.tv_sec * 1000.0 + (double) ts.tv_nsec / 1e6;
}
