/* The plot window for a given clock reading. */
#include <ctime>

#include "plotter_test_util.h"
#include "words.h"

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

namespace {

/* end=: the window ends at TIME; on a line boundary the last line is the one ending there. */
struct EndCase {
    const char *word;
    bool accepted;
    time_t begin;
};

class EndWindow : public PlotterTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndWindow, EndsAtTheTimeGiven)
{
    const EndCase &c = GetParam();
    Args args({"helicorder", "sta=A", "chan=BHZ", "file=x.png", c.word});
    testing::internal::CaptureStderr();
    const bool ok = ParseCmd(args.argc(), args.argv());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ok, c.accepted) << err;
    if (!ok) {
        EXPECT_EQ(err.rfind(std::string("helicorder: ") + c.word + ": ", 0), 0u) << err;
        return;
    }
    REAL64 begtime = 0, endtime = 0;
    ComputeWindow(Utc(2030, 1, 1, 0), &begtime, &endtime);   /* the clock plays no part */
    EXPECT_EQ(begtime, (REAL64)c.begin);
    EXPECT_EQ(endtime, (REAL64)endTime);
}

const EndCase kEndCases[] = {
    {"end=2026-12-21T00:00:00Z", true, Utc(2026, 12, 20, 0)},
    {"end=1797811200", true, Utc(2026, 12, 20, 0)},
    {"end=2026-12-21T00:00:01Z", true, Utc(2026, 12, 20, 1)},
    {"end=2026-12-21T12:30:00", true, Utc(2026, 12, 20, 13)},
    {"end=2026-12-21T13:00:00Z", true, Utc(2026, 12, 20, 13)},
    {"end=2026-13-01T00:00:00Z", false, 0},
    {"end=2026-02-30T00:00:00Z", false, 0},
    {"end=yesterday", false, 0},
    {"end=-5", false, 0},
    {"end=", false, 0},
};

INSTANTIATE_TEST_SUITE_P(Words, EndWindow, ::testing::ValuesIn(kEndCases),
                         [](const auto &info) { return std::to_string(info.index); });

TEST_F(PlotterTest, EndAfterTheClockIsRefused)
{
    ScratchDir dir(false);
    Args args({"helicorder", "sta=A", "chan=BHZ", "file=x.png", "end=2026-12-21T00:00:00Z"});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunHelicorder(args.argc(), args.argv(), Utc(2026, 12, 20, 23, 59, 59)), kExitUsage);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "helicorder: end=2026-12-21T00:00:00Z: later than the clock; only a past window can "
              "be drawn\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

/* The seconds of the window the samples cover: overlapping blocks (a cached block and the
 * packets fetched again) count once, and what lies outside the window not at all. */
TEST(CoveredSeconds, CountsEachSecondOfTheWindowOnce)
{
    const std::vector<DataBlock> store = {MakeDataBlock(1.0f, 900, 200),     /* 900..1100 */
                                          MakeDataBlock(1.0f, 1050, 100),    /* 1050..1150 */
                                          MakeDataBlock(0.5f, 1500, 200),    /* 1500..1600 */
                                          MakeDataBlock(1.0f, 2500, 10)};    /* after the end */
    EXPECT_DOUBLE_EQ(CoveredSeconds(store, 1000, 2000), 150 + 100);
    EXPECT_DOUBLE_EQ(CoveredSeconds({}, 1000, 2000), 0);

    ScratchDir dir(false);
    coverageFile = "cover.txt";
    ASSERT_TRUE(WriteCoverage(1000, 2000, 250));
    EXPECT_EQ(ReadFile("cover.txt"), "start 1000\nend 2000\ncovered 250.000\n");
    coverageFile.clear();
}

} // namespace
