/* Epoch seconds to broken-down UTC fields. */
#include <math.h>
#include <string.h>

#include "util.h"
#include "util_internal.h"

namespace {

const long DaysPer400Years = 146097;

/* Year of a day count from 1970-01-01; leaves in `days` the day within that year. The walk
 * skips whole 400-year cycles first so that it is bounded for any representable time. */
long YearOfDays(long *days)
{
    long year;
    if (*days >= 0) {
        year = 1970;
        while (*days >= DaysPer400Years) {
            *days -= DaysPer400Years;
            year += 400;
        }
        while (*days >= DaysInYear(year)) {
            *days -= DaysInYear(year);
            ++year;
        }
    } else {
        year = 1969;
        while (*days < -DaysPer400Years) {
            *days += DaysPer400Years;
            year -= 400;
        }
        while ((*days += DaysInYear(year)) < 0) --year;
    }
    return year;
}

} // namespace

VOID util_etoh(struct date_time *dt)
{
    REAL64 epoch = dt->epoch;
    memset(dt, 0, sizeof *dt);
    dt->epoch = epoch;
    /* Beyond this the whole days no longer fit the calendar fields. */
    if (!isfinite(epoch) || fabs(epoch) > 6.7e16) {
        strcpy(dt->mname, MonthName(0));
        return;
    }

    long days = (long) (epoch / 86400.0);
    double rest = epoch - (double) days * 86400.0;
    if (rest != 0.0) {
        if (rest < 0.0) {
            --days;
            rest += 86400.0;
        }
        if (rest >= 86400.0) {  // a tiny negative remainder rounds up to a whole day
            ++days;
            rest = 0.0;
        }
        dt->hour = (int) (rest / 3600.0);
        rest -= dt->hour * 3600.0;
        dt->minute = (int) (rest / 60.0);
        dt->second = (REAL32) (rest - dt->minute * 60.0);
    }

    long year = YearOfDays(&days);
    dt->year = (int) year;
    dt->doy = (int) days + 1;
    dt->date = (INT32) (year * 1000 + dt->doy);

    int month = 1;
    int day = dt->doy;
    while (month < 12 && day > DaysInMonth(year, month)) {
        day -= DaysInMonth(year, month);
        ++month;
    }
    dt->month = month;
    dt->day = day;
    strcpy(dt->mname, MonthName(month));
}
