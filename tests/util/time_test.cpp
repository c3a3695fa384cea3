// Time splitting and joining, calendar walks, the format codes and the timer.
#include <gtest/gtest.h>

#include <errno.h>

#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "util.h"
#include "util_internal.h"

namespace {

struct Split {
    int yr, da, hr, mn, sc, ms;
};

Split TsplitOf(double t)
{
    Split s;
    utilTsplit(t, &s.yr, &s.da, &s.hr, &s.mn, &s.sc, &s.ms);
    return s;
}

std::string Dttostr(double t, int code)
{
    char buf[26];
    return utilDttostr(t, code, buf);
}

std::string Lttostr(long t, int code)
{
    char buf[26];
    return utilLttostr(t, code, buf);
}

const double Feb29of2000 = 951782400.0;
const double Friday13 = 1234567890.123; // 2009-02-13 23:31:30.123, a Friday, day 044

} // namespace

// Splitting must land on the right calendar day on both sides of leap days and century
// years, and carry a rounded millisecond of 1000 into the seconds.
TEST(Tsplit, CalendarFieldsAndRoundingCarry)
{
    struct Case {
        double t;
        Split want;
    } cases[] = {
        {0.0, {1970, 1, 0, 0, 0, 0}},
        {0.9996, {1970, 1, 0, 0, 1, 0}},   // 999.6 ms rounds to 1000: carried
        {59.9996, {1970, 1, 0, 1, 0, 0}},  // the carry ripples into the minute
        {0.0004, {1970, 1, 0, 0, 0, 0}},
        {0.0015, {1970, 1, 0, 0, 0, 2}},
        {Feb29of2000, {2000, 60, 0, 0, 0, 0}},
        {Feb29of2000 + 86400.0, {2000, 61, 0, 0, 0, 0}},
        {4107542400.0, {2100, 60, 0, 0, 0, 0}},   // 2100-03-01: 2100 is not a leap year
        {1241354096.789, {2009, 123, 12, 34, 56, 789}},
        {-2203891200.0, {1900, 60, 0, 0, 0, 0}},  // 1900-03-01
    };
    for (const Case &c : cases) {
        Split s = TsplitOf(c.t);
        EXPECT_EQ(s.yr, c.want.yr) << c.t;
        EXPECT_EQ(s.da, c.want.da) << c.t;
        EXPECT_EQ(s.hr, c.want.hr) << c.t;
        EXPECT_EQ(s.mn, c.want.mn) << c.t;
        EXPECT_EQ(s.sc, c.want.sc) << c.t;
        EXPECT_EQ(s.ms, c.want.ms) << c.t;
    }
}

TEST(Ydhmsmtod, JoinsFieldsAcrossLeapYears)
{
    EXPECT_DOUBLE_EQ(utilYdhmsmtod(2000, 60, 0, 0, 0, 0), Feb29of2000);
    EXPECT_DOUBLE_EQ(utilYdhmsmtod(1970, 0, 0, 0, 0, 0), 0.0);   // day 0 counts as 1
    EXPECT_DOUBLE_EQ(utilYdhmsmtod(1969, 365, 23, 59, 59, 0), -1.0);
    EXPECT_DOUBLE_EQ(utilYdhmsmtod(1900, 60, 0, 0, 0, 0), -2203891200.0);
    // A year whose yyyyddd form does not fit 32 bits has no time.
    errno = 0;
    EXPECT_EQ(utilYdhmsmtod(2147484, 1, 0, 0, 0, 0), -1.0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_DOUBLE_EQ(utilYdhmsmtod(1968, 60, 12, 0, 0, 0), -58017600.0);  // 1968-02-29 noon
    EXPECT_NEAR(utilYdhmsmtod(2009, 123, 12, 34, 56, 789), 1241354096.789, 1e-5);
    EXPECT_DOUBLE_EQ(util_ydhmsmtod(2100, 60, 0, 0, 0, 0), 4107542400.0);
}

// Split then join gives the time back to the millisecond, before and after 1970 and over
// many leap and common years.
TEST(Ydhmsmtod, RoundTripsTsplit)
{
    for (double t = -2300000000.0; t < 4200000000.0; t += 86400.0 * 37 + 3661.257) {
        Split s = TsplitOf(t);
        if (t < 0) continue;  // milliseconds of times before 1970 are counted toward zero
        double back = utilYdhmsmtod(s.yr, s.da, s.hr, s.mn, s.sc, s.ms);
        EXPECT_NEAR(back, floor(t * 1000.0 + 0.5) / 1000.0, 1e-5) << t;
    }
    for (double t = -2300000000.0; t < 0; t += 86400.0 * 41 + 3661.0) {
        Split s = TsplitOf(t);
        EXPECT_DOUBLE_EQ(utilYdhmsmtod(s.yr, s.da, s.hr, s.mn, s.sc, s.ms), t) << t;
    }
}

// The plotter's window start: split a time, then join it with zero minutes and seconds.
TEST(Ydhmsmtod, StartOfHourFromTsplit)
{
    for (double now : {1241354096.789, Feb29of2000 + 3599.9994, Feb29of2000 + 7200.0}) {
        Split s = TsplitOf(now);
        EXPECT_DOUBLE_EQ(utilYdhmsmtod(s.yr, s.da, s.hr, 0, 0, 0), floor(now / 3600.0) * 3600.0);
    }
}

TEST(Calendar, MonthAndDayOfYear)
{
    struct Case {
        int year, doy, month, day;
    } cases[] = {
        {2000, 60, 2, 29}, {2000, 61, 3, 1}, {1900, 60, 3, 1}, {2001, 1, 1, 1},
        {2001, 365, 12, 31}, {2004, 366, 12, 31}, {2100, 59, 2, 28},
    };
    for (const Case &c : cases) {
        int month = 0, day = 0;
        utilJdtomd(c.year, c.doy, &month, &day);
        EXPECT_EQ(month, c.month) << c.year << ":" << c.doy;
        EXPECT_EQ(day, c.day) << c.year << ":" << c.doy;
        EXPECT_EQ(utilYmdtojd(c.year, c.month, c.day), c.doy);
        EXPECT_EQ(util_ymdtojd(c.year, c.month, c.day), c.doy);
    }
    // Past the end of the year the walk stops at December instead of running off the table.
    int month = 0, day = 0;
    EXPECT_EQ(util_jdtomd(2001, 400, &month, &day), 0);
    EXPECT_EQ(month, 12);
    EXPECT_EQ(day, 400 - 334);
    EXPECT_EQ(utilYmdtojd(2001, 14, 1), 366);  // months beyond 12 add nothing more
}

TEST(Etoh, BreaksDownEpochIncludingBefore1970)
{
    struct Case {
        double epoch;
        int year, doy, month, day, hour, minute;
        float second;
        const char *mname;
    } cases[] = {
        {-1.0, 1969, 365, 12, 31, 23, 59, 59.0f, "Dec"},
        {0.0, 1970, 1, 1, 1, 0, 0, 0.0f, "Jan"},
        {Feb29of2000 + 0.5, 2000, 60, 2, 29, 0, 0, 0.5f, "Feb"},
        {-58017600.0, 1968, 60, 2, 29, 12, 0, 0.0f, "Feb"},
        {-2203891200.0 - 0.25, 1900, 59, 2, 28, 23, 59, 59.75f, "Feb"},
        {4107542400.0, 2100, 60, 3, 1, 0, 0, 0.0f, "Mar"},
        {-1e-12, 1970, 1, 1, 1, 0, 0, 0.0f, "Jan"},  // not hour 24 of 31 December
    };
    for (const Case &c : cases) {
        struct date_time dt;
        dt.epoch = c.epoch;
        util_etoh(&dt);
        EXPECT_EQ(dt.year, c.year) << c.epoch;
        EXPECT_EQ(dt.doy, c.doy) << c.epoch;
        EXPECT_EQ(dt.date, c.year * 1000 + c.doy) << c.epoch;
        EXPECT_EQ(dt.month, c.month) << c.epoch;
        EXPECT_EQ(dt.day, c.day) << c.epoch;
        EXPECT_EQ(dt.hour, c.hour) << c.epoch;
        EXPECT_EQ(dt.minute, c.minute) << c.epoch;
        EXPECT_FLOAT_EQ(dt.second, c.second) << c.epoch;
        EXPECT_STREQ(dt.mname, c.mname) << c.epoch;
        EXPECT_DOUBLE_EQ(dt.epoch, c.epoch);

        struct date_time back = dt;
        back.epoch = 0;
        util_htoe(&back);
        EXPECT_NEAR(back.epoch, c.epoch, 1e-3) << c.epoch;
    }
}

// The calendar of far times (whole 400-year cycles away, and on either side of a cycle's
// edge) agrees with the C library's.
TEST(Etoh, FarTimesMatchTheCLibrary)
{
    const double cycle = 146097.0 * 86400.0;
    for (double epoch : {cycle, cycle - 86400.0, -cycle, -cycle - 86400.0, -cycle + 86400.0,
                         -2.0 * cycle - 1.0, 1e13 + 7.0, -1e13 - 7.0, 3.0e16, -3.0e16, 6.6e16,
                         -6.6e16}) {
        struct date_time dt;
        dt.epoch = epoch;
        util_etoh(&dt);
        time_t t = (time_t) epoch;
        struct tm tm;
        ASSERT_NE(gmtime_r(&t, &tm), nullptr) << epoch;
        EXPECT_EQ(dt.year, tm.tm_year + 1900) << epoch;
        EXPECT_EQ(dt.doy, tm.tm_yday + 1) << epoch;
        EXPECT_EQ(dt.hour, tm.tm_hour) << epoch;
    }
}

// Far-off times from a damaged record must neither hang the year walk nor overflow.
TEST(Etoh, FarTimesAreBounded)
{
    for (double epoch : {3.0e16, -3.0e16}) {
        struct date_time dt;
        dt.epoch = epoch;
        util_etoh(&dt);
        EXPECT_GE(dt.month, 1);
        EXPECT_LE(dt.month, 12);
    }
    // Beyond any calendar year the fields stay zero and the month name blank.
    for (double epoch : {1e300, (double) NAN, (double) INFINITY}) {
        struct date_time dt;
        dt.epoch = epoch;
        util_etoh(&dt);
        EXPECT_EQ(dt.year, 0);
        EXPECT_STREQ(dt.mname, "   ");
    }
    EXPECT_EQ(Dttostr(1e300, 0), std::string(21, ' '));
    EXPECT_EQ(Dttostr(NAN, 1), std::string(25, ' '));
    EXPECT_EQ(Dttostr(-1e300, 2), std::string(19, ' '));
}

TEST(Dttostr, EveryFormatCode)
{
    struct Case {
        int code;
        const char *want;
    } cases[] = {
        {0, "2009:044-23:31:30.123"},
        {1, "Feb 13, 2009 23:31:30.123"},
        {2, "39:053-23:31:30.123"},
        {3, "2009044233130.123"},
        {4, "2009044"},
        {5, "Fri 02/13/2009"},
        {6, "20090213233130"},
        {7, "2009 02 13 23 31 30"},
        {8, "053-23:31:30.123"},
        {9, "0904423"},
        {14, "13 Feb 2009 (044)"},
        {15, "23:31:30"},
    };
    for (const Case &c : cases) EXPECT_EQ(Dttostr(Friday13, c.code), c.want) << c.code;
}

TEST(Dttostr, EpochEdgesAndUnsupportedCodes)
{
    EXPECT_EQ(Dttostr(0.0, 0), "1970:001-00:00:00.000");
    EXPECT_EQ(Dttostr(0.0, 1000), "1999:001-00:00:00.000");
    EXPECT_EQ(Dttostr(0.0, 1), "Jan 01, 1970 00:00:00.000");
    EXPECT_EQ(Dttostr(0.0, 5), "Thu 01/01/1970");
    EXPECT_EQ(Dttostr(0.0, 9), "-3000100");        // 1970 - 2000 printed by %2.2d
    EXPECT_EQ(Dttostr(0.9996, 2), "00:000-00:00:00.1000");  // no carry in the interval form
    EXPECT_EQ(Dttostr(0.0, 1014), "01 Jan 1999 (001)");
    for (int code : {-1, 10, 11, 12, 13, 16, 999, 1016}) {
        EXPECT_EQ(Dttostr(0.0, code), "<UNSUPPORTED FORMAT CODE>") << code;
    }
    // Without a buffer the static one is used.
    EXPECT_STREQ(utilDttostr(0.0, 4, NULL), "1970001");
    EXPECT_STREQ(util_dttostr(Friday13, 15), "23:31:30");
}

TEST(Lttostr, CutsTheFractionByCode)
{
    struct Case {
        long t;
        int code;
        const char *want;
    } cases[] = {
        {0, 0, "1970:001-00:00:00"},
        {0, 1, "Jan 01, 1970 00:00:00"},
        {0, 2, "00:000-00:00:00"},
        {0, 3, "1970001000000."},  // code 3 keeps its decimal point
        {0, 8, "000-00:00:00"},
        {0, 1000, "1999:001-00:00:00"},
        {0, 1003, "1999001000000."},
        {1234567890, 4, "2009044"},
        {1234567890, 7, "2009 02 13 23 31 30"},
        {0, 12, "<UNSUPPORTED FORMAT CODE>"},
    };
    for (const Case &c : cases) EXPECT_EQ(Lttostr(c.t, c.code), c.want) << c.code;
    EXPECT_STREQ(util_lttostr(1234567890, 0), "2009:044-23:31:30");
}

TEST(TimeString, NanosecondsWholeSecondsAndUndefined)
{
    const UINT64 undefined = 0x7FFFFFFFFFFFFFFFULL;
    const UINT64 ns = 1234567890123000000ULL;
    char buf[64];
    EXPECT_STREQ(utilTimeString(ns, 0, buf, sizeof buf), "2009:044-23:31:30.123");
    EXPECT_STREQ(utilTimeString(ns, 100, buf, sizeof buf), "2009:044-23:31:30");
    EXPECT_STREQ(utilTimeString(ns, 103, buf, sizeof buf), "2009044233130.");
    EXPECT_EQ(std::string(utilTimeString(undefined, 0, buf, sizeof buf)), std::string(21, ' '));
    EXPECT_EQ(std::string(utilTimeString(undefined, 100, buf, sizeof buf)), std::string(17, ' '));
    EXPECT_EQ(std::string(utilTimeString(undefined, 103, buf, sizeof buf)), std::string(13, ' '));
    EXPECT_STREQ(utilTimeString(undefined, 15, buf, sizeof buf), "");
    EXPECT_STREQ(utilTimeString(ns, 12, buf, sizeof buf), "<UNSUPPORTED FORMAT CODE>");
    EXPECT_STREQ(utilTimeString(ns, 116, buf, sizeof buf), "<UNSUPPORTED FORMAT CODE>");
    // The result is cut to the caller's length.
    char small[10];
    EXPECT_STREQ(utilTimeString(ns, 0, small, sizeof small), "2009:044-");
    EXPECT_STREQ(utilTimeString(undefined, 1, small, sizeof small), "         ");
    EXPECT_STREQ(utilTimeString(ns, 15, NULL, 0), "23:31:30");
}

TEST(Today, LocalDateOfAGivenTime)
{
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(LocalDateOf((time_t) Feb29of2000), 2000060);
    EXPECT_EQ(LocalDateOf((time_t) -1), 1969365);
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ(LocalDateOf((time_t) Feb29of2000), 2000059);  // still 28 February in New York
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

TEST(Timer, ExpiresAfterItsInterval)
{
    UTIL_TIMER timer;
    utilInitTimer(&timer);
    utilDelayMsec(2);
    EXPECT_TRUE(utilTimerExpired(&timer));   // interval 0
    EXPECT_GE(utilElapsedTime(&timer), 2000000ULL);
    utilStartTimer(&timer, 3600ULL * 1000000000ULL);
    EXPECT_FALSE(utilTimerExpired(&timer));
    EXPECT_LT(utilElapsedTime(&timer), 3600ULL * 1000000000ULL);
    utilResetTimer(&timer);
    EXPECT_EQ(timer.interval, 3600ULL * 1000000000ULL);
    MUTEX_DESTROY(&timer.mutex);
}

/* The system's precise wall clock in nanoseconds. time() is no bound here: it follows a
 * coarser clock that lags this one by up to a tick, so just after a second turns over it
 * can read the second before the stamp's. */
static UINT64 WallClockNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (UINT64) ts.tv_sec * 1000000000ULL + (UINT64) ts.tv_nsec;
}

TEST(TimeStamp, NanosecondsSince1970)
{
    UINT64 before = WallClockNs() / 1000 * 1000;   /* the stamp counts whole microseconds */
    UINT64 stamp = utilTimeStamp();
    UINT64 after = WallClockNs();
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

namespace {
std::atomic<int> SignalsSeen{0};
void CountSignal(int) { ++SignalsSeen; }
} // namespace

// Signals cut nanosleep short; the delay must sleep on for what was left.
TEST(DelayMsec, SleepsTheWholeIntervalDespiteSignals)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = CountSignal;  // no SA_RESTART: nanosleep returns EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    SignalsSeen = 0;

    pthread_t sleeper = pthread_self();
    std::atomic<bool> done{false};
    std::thread pest([&] {
        for (int i = 0; i < 20 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!done) pthread_kill(sleeper, SIGUSR1);
        }
    });
    auto start = std::chrono::steady_clock::now();
    utilDelayMsec(300);
    auto slept = std::chrono::steady_clock::now() - start;
    done = true;
    pest.join();
    sigaction(SIGUSR1, &old, NULL);

    EXPECT_GT(SignalsSeen.load(), 0);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(slept).count(), 300);
}
