/* Time conversions between dtimes, broken-down UTC fields and yyyyddd dates, and the text
 * layouts chosen by a numeric format code. */
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "util.h"
#include "util_internal.h"

namespace {

const int MonthDays[2][13] = {
    {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

const char *const MonthNames[13] = {
    "   ", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};

const char *const WeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

char UnsupportedCode[] = "<UNSUPPORTED FORMAT CODE>";

/* Text for an undefined time, by format code: blanks of these lengths (none for 10 to 15). */
const int BlankLength[16] = {21, 25, 19, 16, 7, 16, 14, 19, 16, 7, 0, 0, 0, 0, 0, 0};

const int TextLen = 26;               /* every text result fits in 25 characters */
/* Formatting goes through a buffer wide enough for any value, then is cut to TextLen. */
const int WideLen = 128;
const double Epoch1999 = 915148800.0; /* 1999-01-01 00:00:00 UTC */
const long SecondsPerYear = 31536000; /* 365 days, for the interval codes */

char DttostrBuf[42];
char TimeStringBuf[42];
char OldDttostrBuf[TextLen];
char OldLttostrBuf[TextLen];

bool Supported(int code)
{
    return code >= 0 && code <= 15 && (code < 10 || code > 13);
}

void BlankText(int code, char *buf, size_t buflen)
{
    if (buflen == 0) return;
    size_t len = (code >= 0 && code <= 15) ? (size_t) BlankLength[code] : 0;
    if (len > buflen - 1) len = buflen - 1;
    memset(buf, ' ', len);
    buf[len] = 0;
}

/* Milliseconds of a dtime past its whole seconds L, rounded half up; may reach 1000. */
long RoundedMillis(double dtime, long whole)
{
    double ms = (dtime - (double) whole) * 1000.0;
    long truncated = (long) ms;
    if (ms - (double) truncated >= 0.5) ++truncated;
    return truncated;
}

/* Characters the whole-seconds forms drop from the end of the text of a code. */
size_t FractionLength(int code)
{
    switch (code) {
    case 0: case 1: case 2: case 8: return 4;
    case 3: return 3;
    default: return 0;
    }
}

void CutFraction(char *text, int code)
{
    size_t cut = FractionLength(code);
    size_t len = strlen(text);
    text[len > cut ? len - cut : 0] = 0;
}

/* Largest magnitude whose whole seconds fit a long and break down into a calendar year. */
bool Representable(double dtime)
{
    return isfinite(dtime) && fabs(dtime) < 6.7e16;
}

void CopyCut(char *dest, const char *wide)
{
    size_t len = strnlen(wide, TextLen - 1);
    memcpy(dest, wide, len);
    dest[len] = 0;
}

void FormatInterval(long whole, long ms, int code, char *buf)
{
    long years = whole / SecondsPerYear;
    whole -= years * SecondsPerYear;
    long days = whole / 86400;
    whole -= days * 86400;
    long hours = whole / 3600;
    whole -= hours * 3600;
    long minutes = whole / 60;
    long seconds = whole - minutes * 60;
    if (code == 2) {
        snprintf(buf, WideLen, "%2.2ld:%3.3ld-%2.2ld:%2.2ld:%2.2ld.%3.3ld", years, days, hours,
                 minutes, seconds, ms);
    } else {
        snprintf(buf, WideLen, "%3.3ld-%2.2ld:%2.2ld:%2.2ld.%3.3ld", days, hours, minutes,
                 seconds, ms);
    }
}

void FormatDate(const struct date_time &dt, const struct tm &tm, int code, char *buf)
{
    int year = tm.tm_year + 1900;
    int month = tm.tm_mon + 1;
    switch (code) {
    case 0:
        snprintf(buf, WideLen, "%4.4d:%3.3d-%2.2d:%2.2d:%06.3f", dt.year, dt.doy, dt.hour,
                 dt.minute, (double) dt.second);
        break;
    case 1:
        snprintf(buf, WideLen, "%s %2.2d, %4.4d %2.2d:%2.2d:%06.3f", dt.mname, dt.day, dt.year,
                 dt.hour, dt.minute, (double) dt.second);
        break;
    case 3:
        snprintf(buf, WideLen, "%4.4d%3.3d%2.2d%2.2d%06.3f", dt.year, dt.doy, dt.hour,
                 dt.minute, (double) dt.second);
        break;
    case 4:
        snprintf(buf, WideLen, "%4.4d%3.3d", year, tm.tm_yday + 1);
        break;
    case 5:
        snprintf(buf, WideLen, "%s %2.2d/%2.2d/%4.4d", WeekdayNames[tm.tm_wday % 7], month,
                 tm.tm_mday, year);
        break;
    case 6:
        snprintf(buf, WideLen, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d", year, month, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
        break;
    case 7:
        snprintf(buf, WideLen, "%4.4d %2.2d %2.2d %2.2d %2.2d %2.2d", year, month, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
        break;
    case 9:
        snprintf(buf, WideLen, "%2.2d%3.3d%2.2d", year - 2000, tm.tm_yday + 1, tm.tm_hour);
        break;
    case 14:
        snprintf(buf, WideLen, "%02d %s %04d (%03d)", tm.tm_mday, MonthName(month), year,
                 tm.tm_yday + 1);
        break;
    case 15:
        snprintf(buf, WideLen, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        break;
    default:
        buf[0] = 0;
        break;
    }
}

} // namespace

int util_internal::DaysInMonth(long year, int month)
{
    if (month < 1 || month > 12) return 0;
    return MonthDays[IsLeapYear(year) ? 1 : 0][month];
}

const char *util_internal::MonthName(int month)
{
    return MonthNames[(month >= 1 && month <= 12) ? month : 0];
}

long util_internal::LocalDateOf(time_t when)
{
    struct tm tm;
    if (localtime_r(&when, &tm) == NULL) return 0;
    return (tm.tm_year + 1900L) * 1000L + tm.tm_yday + 1;
}

VOID utilTsplit(REAL64 dtime, int *yr, int *da, int *hr, int *mn, int *sc, int *ms)
{
    long whole = Representable(dtime) ? (long) dtime : 0;
    long millis = Representable(dtime) ? RoundedMillis(dtime, whole) : 0;
    if (millis == 1000) {
        ++whole;
        millis = 0;
    }
    time_t t = (time_t) whole;
    struct tm tm;
    if (gmtime_r(&t, &tm) == NULL) memset(&tm, 0, sizeof tm);
    *yr = tm.tm_year + 1900;
    *da = tm.tm_yday + 1;
    *hr = tm.tm_hour;
    *mn = tm.tm_min;
    *sc = tm.tm_sec;
    *ms = (int) millis;
}

REAL64 utilYdhmsmtod(int yr, int da, int hr, int mn, int sc, int ms)
{
    /* The year and day travel as one yyyyddd number; years whose form does not fit 32 bits
     * (beyond 2147483) have no time here. */
    INT64 date = (INT64) yr * 1000 + (da == 0 ? 1 : da);
    if (date > INT32_MAX || date < INT32_MIN) {
        errno = EINVAL;
        return -1.0;
    }
    struct date_time dt;
    memset(&dt, 0, sizeof dt);
    dt.date = (INT32) date;
    dt.hour = hr;
    dt.minute = mn;
    dt.second = (REAL32) sc + (REAL32) ((double) ms / 1000.0);
    util_htoe(&dt);
    return dt.epoch;
}

VOID utilJdtomd(int year, int day, int *m_no, int *m_day)
{
    int month = 1;
    while (month < 12 && day > DaysInMonth(year, month)) {
        day -= DaysInMonth(year, month);
        ++month;
    }
    *m_no = month;
    *m_day = day;
}

long utilYmdtojd(int year, int mo, int da)
{
    long day = da;
    for (int month = 1; month < mo && month <= 12; ++month) day += DaysInMonth(year, month);
    return day;
}

long utilToday(void)
{
    return LocalDateOf(time(NULL));
}

char *utilDttostr(REAL64 dtime, int code, char *buf)
{
    if (buf == NULL) buf = DttostrBuf;
    if (code >= 1000) {
        dtime += Epoch1999;
        code -= 1000;
    }
    if (!Supported(code)) return UnsupportedCode;
    if (!Representable(dtime)) {
        BlankText(code, buf, TextLen);
        return buf;
    }

    long whole = (long) dtime;
    long millis = RoundedMillis(dtime, whole);
    char wide[WideLen];
    if (code == 2 || code == 8) {
        FormatInterval(whole, millis, code, wide);
        CopyCut(buf, wide);
        return buf;
    }

    time_t t = (time_t) whole;
    struct tm tm;
    if (gmtime_r(&t, &tm) == NULL) {
        BlankText(code, buf, TextLen);
        return buf;
    }
    struct date_time dt;
    dt.epoch = dtime;
    util_etoh(&dt);
    FormatDate(dt, tm, code, wide);
    CopyCut(buf, wide);
    return buf;
}

char *utilLttostr(long ltime, int code, char *buf)
{
    char *text = utilDttostr((REAL64) ltime, code, buf);
    if (text == UnsupportedCode) return text;
    CutFraction(text, code >= 1000 ? code - 1000 : code);
    return text;
}

char *utilTimeString(UINT64 value, int code, char *buf, size_t buflen)
{
    if (buf == NULL) {
        buf = TimeStringBuf;
        buflen = sizeof TimeStringBuf;
    }
    bool whole = code >= 100;
    if (whole) code -= 100;
    if (!Supported(code)) return UnsupportedCode;
    if (buflen == 0) return buf;

    if (value == 0x7FFFFFFFFFFFFFFFULL) {
        BlankText(code, buf, buflen);
        if (whole) CutFraction(buf, code);
        return buf;
    }
    char text[TextLen];
    if (whole) {
        utilLttostr((long) (value / 1000000000ULL), code, text);
    } else {
        utilDttostr((REAL64) value / 1e9, code, text);
    }
    snprintf(buf, buflen, "%s", text);
    return buf;
}

VOID util_tsplit(REAL64 dtime, int *yr, int *da, int *hr, int *mn, int *sc, int *ms)
{
    utilTsplit(dtime, yr, da, hr, mn, sc, ms);
}

REAL64 util_ydhmsmtod(int yr, int da, int hr, int mn, int sc, int ms)
{
    return utilYdhmsmtod(yr, da, hr, mn, sc, ms);
}

int util_jdtomd(int year, int day, int *m_no, int *m_day)
{
    utilJdtomd(year, day, m_no, m_day);
    return 0;
}

long util_ymdtojd(int year, int mo, int da)
{
    return utilYmdtojd(year, mo, da);
}

long util_today(void)
{
    return utilToday();
}

char *util_dttostr(REAL64 dtime, int code)
{
    return utilDttostr(dtime, code, OldDttostrBuf);
}

char *util_lttostr(long ltime, int code)
{
    return utilLttostr(ltime, code, OldLttostrBuf);
}
