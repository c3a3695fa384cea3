/* Broken-down UTC fields to epoch seconds. */
#include "util.h"
#include "util_internal.h"

namespace {

const long DaysPer400Years = 146097;

/* Days from 1970-01-01 to 1 January of `year` (negative before 1970), summed year by year
 * after skipping whole 400-year cycles. */
long DaysToYear(long year)
{
    long days = 0;
    long y = 1970;
    while (year - y >= 400) {
        days += DaysPer400Years;
        y += 400;
    }
    for (; y < year; ++y) days += DaysInYear(y);
    y = 1970;
    while (y - year >= 400) {
        days -= DaysPer400Years;
        y -= 400;
    }
    for (; y > year; --y) days -= DaysInYear(y - 1);
    return days;
}

} // namespace

VOID util_htoe(struct date_time *dt)
{
    long year = dt->date / 1000;
    long day = (dt->date - 1) % 1000;
    REAL64 days = (REAL64) (DaysToYear(year) + day);
    dt->epoch = days * 86400.0 + dt->hour * 3600.0 + dt->minute * 60.0 + (REAL64) dt->second;
}
