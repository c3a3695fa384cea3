/* The plot window for a given clock reading. */
#include <ctime>

#include "plotter_test_util.h"

using namespace plottest;

namespace {

struct WindowCase {
    const char *name;
    time_t now;
    time_t begin;
};

class WindowTable : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowTable, StartsAtTheHourThatBegan23HoursBefore)
{
    const WindowCase &c = GetParam();
    REAL64 begtime = 0, endtime = 0;
    ComputeWindow(c.now, &begtime, &endtime);
    EXPECT_EQ(begtime, (REAL64)c.begin);
    EXPECT_EQ(endtime, (REAL64)c.now);
}

const WindowCase kWindowCases[] = {
    {"Noon", Utc(2026, 12, 21, 12, 0, 0), Utc(2026, 12, 20, 13, 0, 0)},
    {"LastSecondOfHour", Utc(2026, 12, 21, 12, 59, 59), Utc(2026, 12, 20, 13, 0, 0)},
    {"NextHour", Utc(2026, 12, 21, 13, 0, 0), Utc(2026, 12, 20, 14, 0, 0)},
    {"Midnight", Utc(2026, 12, 21, 0, 0, 0), Utc(2026, 12, 20, 1, 0, 0)},
    {"JustBefore23", Utc(2026, 12, 21, 22, 59, 59), Utc(2026, 12, 20, 23, 0, 0)},
    {"At23StartsSameDay", Utc(2026, 12, 21, 23, 0, 0), Utc(2026, 12, 21, 0, 0, 0)},
    {"AcrossNewYear", Utc(2027, 1, 1, 0, 30, 0), Utc(2026, 12, 31, 1, 0, 0)},
    {"AcrossLeapDay", Utc(2024, 3, 1, 5, 10, 0), Utc(2024, 2, 29, 6, 0, 0)},
};

INSTANTIATE_TEST_SUITE_P(Clock, WindowTable, ::testing::ValuesIn(kWindowCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
