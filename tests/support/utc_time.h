/* Seconds since the epoch of a UTC calendar time, for tests that give the clock reading. */
#ifndef UTC_TIME_H
#define UTC_TIME_H

#include <ctime>

inline time_t UtcTime(int year, int mon, int day, int hour, int min = 0, int sec = 0)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return timegm(&tm);
}

#endif /* UTC_TIME_H */
