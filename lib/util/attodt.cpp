/* Reading a time back from text such as "2009:123-12:34:56.789". */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "util.h"

namespace {

// Turns text into epoch seconds: the word "present", in any case, yields a fixed far-off time, and
// other text is split into up to six numbers, year, day of year, hour, minute, second and
// millisecond. Missing trailing fields keep their defaults, and the completed set is range-checked
// before conversion. Failures set errno to EINVAL and return -1.0 when there is nothing to read or
// -2.0 when a field is out of range.
const REAL64 PresentTime = 2147483647.0;
const char Separators[] = "-/.:(),;";
const int MaxFields = 6;

/* A decimal integer as atoi reads it, clamped to the range of int instead of overflowing. */
int FieldValue(const char *text)
{
    long value = strtol(text, NULL, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int) value;
}

bool InRange(int value, int low, int high)
{
    return value >= low && value <= high;
}

/* The largest year whose yyyyddd form fits 32 bits. */
const int MaxYear = 2147483;

} // namespace

REAL64 utilAttodt(const char *string)
{
    if (string == NULL) {
        errno = EINVAL;
        return -1.0;
    }
    if (strcasecmp(string, "present") == 0) return PresentTime;

    char copy[32];
    // Text past 31 characters is dropped; the copy keeps the caller's string out of the parser's
    // hands.
    strncpy(copy, string, sizeof copy - 1);
    copy[sizeof copy - 1] = 0;
    char *field[MaxFields + 1];
    int count = utilParse(copy, field, Separators, MaxFields, 0);
    if (count < 1) {
        errno = EINVAL;
        return -1.0;
    }

    // Day defaults to 1, so "2009" alone means 1 January at 00:00:00.
    int value[MaxFields] = {0, 1, 0, 0, 0, 0};
    for (int i = 0; i < count; ++i) value[i] = FieldValue(field[i]);
    // The test is on text length, not value: "95" becomes 1995, while "09" becomes 1909 and fails
    // the range check below.
    if (strlen(field[0]) == 2) value[0] += 1900;

    int year = value[0], day = value[1], hour = value[2];
    int minute = value[3], second = value[4], msec = value[5];
    if (year < 1970 || year > MaxYear || !InRange(day, 1, 366) || !InRange(hour, 0, 23) || !InRange(minute, 0, 59)
        || !InRange(second, 0, 59) || !InRange(msec, 0, 999)) {
        errno = EINVAL;
        return -2.0;
    }
    return utilYdhmsmtod(year, day, hour, minute, second, msec);
}

REAL64 util_attodt(const char *string)
{
    return utilAttodt(string);
}
