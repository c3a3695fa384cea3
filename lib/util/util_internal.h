/* Calendar tables and helpers shared by the time functions of the support library. */
#ifndef UTIL_INTERNAL_H
#define UTIL_INTERNAL_H

#include <time.h>

/* Library-private names live in their own namespace, so that they never meet a program's
 * own names at link time; the sources and tests of the library use them unqualified. */
namespace util_internal {

/* Gregorian rule: multiples of 4, except centuries not divisible by 400. */
inline bool IsLeapYear(long year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

inline int DaysInYear(long year)
{
    return IsLeapYear(year) ? 366 : 365;
}

/* Days of month 1 to 12 in the given year; 0 outside that range. */
int DaysInMonth(long year, int month);

/* "Jan" to "Dec" for 1 to 12; three blanks otherwise. */
const char *MonthName(int month);

/* The date yyyyddd of `when` in the local time zone (what utilToday reports for now). */
long LocalDateOf(time_t when);

} // namespace util_internal

using namespace util_internal;

#endif /* UTIL_INTERNAL_H */
