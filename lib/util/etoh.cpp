/* Epoch seconds to broken-down UTC fields. */
#include <math.h>
#include <string.h>

#include "util.h"
#include "util_internal.h"

namespace {

const long DaysPer400Years = 146097;

/* Year of a day count from 1970-01-01; leaves in `days` the day within that year. Whole
 * 400-year cycles are taken off by one division, so that the walk over the years left is
 * at most 400 steps for any representable time (a time from a damaged record can be
 * millions of cycles away). */
long YearOfDays(long *days)
{
    long year;
    if (*days >= 0) {
        const long cycles = *days / DaysPer400Years;
        *days -= cycles * DaysPer400Years;
        year = 1970 + 400 * cycles;
        while (*days >= DaysInYear(year)) {
            *days -= DaysInYear(year);
            ++year;
        }
    } else {
        /* Cycles until the count is no further back than one cycle before 1970. */
        const long cycles =
            *days < -DaysPer400Years ? (-DaysPer400Years - *days + DaysPer400Years - 1) / DaysPer400Years : 0;
        *days += cycles * DaysPer400Years;
        year = 1969 - 400 * cycles;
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
