/* Trace drawing, checked by the pixels it leaves.  The frame runs from x = 98 to 998, so
 * one pixel column is 4 seconds of the hour; row i is centred on y = 556 - 22 i. */
#include <cmath>

#include "plotter_test_util.h"

using namespace plottest;

namespace {

const REAL64 B = 1699999200.0;   /* a whole hour */
const int X1 = 98, X2 = 998;

int Row(int i)
{
    return 556 - 22 * i;
}

class TraceTest : public PlotterTest {
protected:
    void SetUp() override
    {
        PlotterTest::SetUp();
        for (int i = 0; i < 24; i++)
            xMid[i] = Row(i);
    }
    /* Appends a block whose sample j lies at tbeg + (j + 1) * sint. */
    void Add(REAL32 sint, REAL64 tbeg, std::vector<REAL32> samples)
    {
        DataBlock b = MakeDataBlock(sint, tbeg, (INT32)samples.size());
        b.fData = std::move(samples);
        DataArray.push_back(std::move(b));
    }
    void Draw() { draw(B, paint, X1, X2, 28, 578, nMaxY); }
    /* Black pixels of rows y0..y1 in columns x0..x1. */
    int BlackIn(int x0, int x1, int y0, int y1)
    {
        int n = 0;
        for (int x = x0; x <= x1; x++)
            for (int y = y0; y <= y1; y++)
                n += IsBlack(paint, x, y);
        return n;
    }
    pngwriter paint{nMaxX, nMaxY, 1.0, "unused.png"};
};

TEST_F(TraceTest, EmptyStoreDrawsNothing)
{
    Draw();
    EXPECT_EQ(CountNonWhite(paint), 0);
}

TEST_F(TraceTest, FlatSignalRunsAlongTheCentreLine)
{
    Add(1.0f, B, std::vector<REAL32>(3600, 12345.0f));
    Draw();
    /* The first sample lies at B + 1 s (x 98.25), the last exactly at the hour's end. */
    EXPECT_EQ(BlackInRow(paint, Row(0)).size(), (size_t)(X2 - X1 + 1));
    EXPECT_EQ(CountNonWhite(paint), X2 - X1 + 1);
}

TEST_F(TraceTest, SingleSampleOfAnHourSitsOnTheCentreLine)
{
    Add(1.0f, B + 5 * 3600 + 1799, {-98765.0f});
    Draw();
    EXPECT_TRUE(IsBlack(paint, X1 + 450, Row(5)));
    EXPECT_EQ(CountNonWhite(paint), 1);
}

/* Two blocks of 10 samples each, 4 s apart: the first at -10 px, the second at +10 px
 * about the centre line (ratio 0.01, mean 1000).  The second starts `offset` seconds after
 * the first one's end. */
struct JoinCase {
    const char *name;
    REAL64 offset;
    bool joined;
};

class JoinTable : public TraceTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinTable, BlocksWithinTwoIntervalsJoin)
{
    ratio = 0.01f;
    Add(4.0f, B, std::vector<REAL32>(10, 0.0f));   /* x 99..108 at y 546 */
    Add(4.0f, B + 40 + GetParam().offset, std::vector<REAL32>(10, 2000.0f));
    Draw();
    EXPECT_TRUE(IsBlack(paint, 99, Row(0) - 10));
    EXPECT_TRUE(IsBlack(paint, 108, Row(0) - 10));
    /* A joining stroke crosses the centre line between the two levels. */
    EXPECT_EQ(BlackIn(X1, X2, Row(0) - 9, Row(0) + 9) > 0, GetParam().joined);
}

const JoinCase kJoinCases[] = {
    {"Contiguous", 0.0, true},
    {"TwoIntervalsLate", 8.0, true},
    {"ThreeIntervalsLate", 12.0, false},
    {"TwoIntervalsOverlap", -8.0, true},
    {"ThreeIntervalsOverlap", -12.0, false},
};

INSTANTIATE_TEST_SUITE_P(Gaps, JoinTable, ::testing::ValuesIn(kJoinCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TraceTest, GapLeavesTheColumnsBetweenEmpty)
{
    Add(4.0f, B, std::vector<REAL32>(10, 5.0f));
    Add(4.0f, B + 400, std::vector<REAL32>(10, 5.0f));
    Draw();
    EXPECT_EQ(BlackInRow(paint, Row(0)),
              (std::vector<int>{99, 100, 101, 102, 103, 104, 105, 106, 107, 108,
                                199, 200, 201, 202, 203, 204, 205, 206, 207, 208}));
}

TEST_F(TraceTest, SamplesBeforeTheWindowAreSkipped)
{
    Add(4.0f, B - 40, std::vector<REAL32>(20, 7.0f));   /* samples B-36 .. B+40 */
    Draw();
    std::vector<int> xs = BlackInRow(paint, Row(0));
    ASSERT_FALSE(xs.empty());
    EXPECT_EQ(xs.front(), X1);   /* the sample at B exactly */
    EXPECT_EQ(xs.back(), 108);
    EXPECT_EQ(CountNonWhite(paint), 11);
}

TEST_F(TraceTest, HourBoundaryEndsTheRowAtTheRightEdgeAndStartsTheNextAtTheLeft)
{
    /* Samples B+3584 .. B+3600 in row 0, then B+3604 .. in row 1; a flat signal. */
    Add(4.0f, B + 3580, std::vector<REAL32>(8, 1.0f));
    Draw();
    EXPECT_TRUE(IsBlack(paint, X2, Row(0)));       /* exactly at the end of the hour */
    EXPECT_EQ(BlackInRow(paint, Row(0)), (std::vector<int>{994, 995, 996, 997, X2}));
    EXPECT_EQ(BlackInRow(paint, Row(1)), (std::vector<int>{99, 100, 101}));
    /* No stroke from the end of one row to the start of the next. */
    EXPECT_EQ(BlackIn(1, nMaxX, Row(1) + 1, Row(0) - 1), 0);
}

TEST_F(TraceTest, RowMeanIsTakenPerHour)
{
    ratio = 0.01f;
    /* Samples at B+9000 and B+10800 in row 2 (mean 1000), at B+12600 and B+14400 in row
     * 3, whose mean also counts the sample at its start, B+10800 (mean 2000). */
    Add(1800.0f, B + 2 * 3600, {0.0f, 2000.0f, 2000.0f, 2000.0f});
    Draw();
    EXPECT_TRUE(IsBlack(paint, X1 + 450, Row(2) - 10));
    EXPECT_TRUE(IsBlack(paint, X2, Row(2) + 10));
    EXPECT_TRUE(IsBlack(paint, X1 + 450, Row(3)));
    EXPECT_TRUE(IsBlack(paint, X2, Row(3)));
}

TEST_F(TraceTest, NothingPastTheLastHourIsDrawn)
{
    Add(4.0f, B + 86400 - 8, {3, 3, 900000, 900000});   /* B+86396, B+86400, then past */
    Add(4.0f, B + 86500, {1, 2, 3});
    Draw();
    EXPECT_EQ(BlackInRow(paint, Row(23)), (std::vector<int>{997, X2}));
    EXPECT_EQ(CountNonWhite(paint), 2);
}

TEST_F(TraceTest, ClipsAtThreeTraceSpacingsAndAtTheFrameBottom)
{
    std::vector<REAL32> wild;
    for (int j = 0; j < 900; j++)
        wild.push_back(j % 2 ? 1e9f : -1e9f);
    Add(4.0f, B + 12 * 3600, wild);         /* row 12, centre 292 */
    Add(4.0f, B + 23 * 3600, wild);         /* row 23, centre 50 */
    Draw();
    EXPECT_GT(BlackIn(X1, X2, 292 + 66, 292 + 66), 0);
    EXPECT_GT(BlackIn(X1, X2, 292 - 66, 292 - 66), 0);
    EXPECT_EQ(BlackIn(X1, X2, 292 + 67, 292 + 80), 0);
    EXPECT_EQ(BlackIn(X1, X2, 292 - 80, 292 - 67), 0);
    EXPECT_GT(BlackIn(X1, X2, 28, 28), 0);
    EXPECT_EQ(BlackIn(1, nMaxX, 1, 27), 0);
}

TEST_F(TraceTest, InfiniteAndHugeValuesStayClippedWithoutHarm)
{
    Add(4.0f, B, {INFINITY, -INFINITY, NAN, 3.4e38f, -3.4e38f, 1.0f});
    cliplevel = 2000000000;   /* ddy would overflow a 32-bit product */
    Draw();
    EXPECT_EQ(BlackIn(1, nMaxX, 1, 27), 0);
}

TEST_F(TraceTest, SamplesWithoutATimeCountForNoHour)
{
    /* draw places no sample of a block whose start is no number, so no mean counts it. */
    ratio = 1.0f;
    Add(1.0f, NAN, {1e6f, 1e6f});
    Add(1.0f, B + 1799, {10.0f, 10.0f});
    EXPECT_EQ(findAverage(B), 10.0f);
    Draw();
    EXPECT_EQ(BlackInRow(paint, Row(0)), (std::vector<int>{X1 + 450}));
    EXPECT_EQ(CountNonWhite(paint), 1);
}

TEST_F(TraceTest, CalibrationConvertsBeforeTheMeanIsTakenOff)
{
    ratio = 0.1f;
    /* Samples 0 and 20 counts at B+1800 (x 548) and B+3600 (x 998). */
    Add(1800.0f, B, {0.0f, 20.0f});
    calib = 0.5f;
    Draw();   /* calper unset: no conversion, deviation 1 px */
    EXPECT_TRUE(IsBlack(paint, 548, Row(0) - 1));
    EXPECT_TRUE(IsBlack(paint, X2, Row(0) + 1));

    paint = pngwriter(nMaxX, nMaxY, 1.0, "unused.png");
    calper = 1.0f;
    Draw();   /* each count times pi: 556 -+ 3.14 truncated toward zero: 552 and 559 */
    EXPECT_TRUE(IsBlack(paint, 548, Row(0) - 4));
    EXPECT_TRUE(IsBlack(paint, X2, Row(0) + 3));
    EXPECT_TRUE(IsWhite(paint, 548, Row(0) - 5));
    EXPECT_TRUE(IsWhite(paint, 548, Row(0) - 1));
}

TEST_F(TraceTest, OneColumnBecomesOneStrokeFromItsLowestToItsHighest)
{
    ratio = 1.0f;
    /* Eight samples per column, swinging +-20 px, then one calm column. */
    std::vector<REAL32> s;
    for (int j = 0; j < 8; j++)
        s.push_back(j == 3 ? 20.0f : (j == 5 ? -20.0f : 0.0f));
    s.push_back(0.0f);
    Add(0.5f, B + 4 * 200 - 0.5, s);   /* first sample at B+800: x 298 */
    Draw();
    std::vector<int> col = BlackInColumn(paint, 298);
    ASSERT_FALSE(col.empty());
    EXPECT_EQ(col.front(), Row(0) - 20);
    EXPECT_EQ(col.back(), Row(0) + 20);
    EXPECT_EQ(col.size(), 41u);
}

#if defined(__SIZEOF_FLOAT128__)
/* The hour's mean is the binary128 sum of the samples in order, whatever the values. */
TEST_F(TraceTest, HourMeanIsTheSequentialBinary128Sum)
{
    auto reference = [](const std::vector<REAL32> &v) {
        __float128 sum = 0;
        for (REAL32 a : v)
            sum += a;
        return (REAL32)(sum / (__float128)v.size());
    };
    std::vector<std::vector<REAL32>> cases = {
        {1, 2, 3, 0.1f, 5, 0.7f},                           /* counts, then fractions */
        {1e30f, 1e-30f, -1e30f, 3.0f},                      /* beyond a double */
        {0.1f, 16777216.0f, 1e-7f, -16777216.0f, 1e-7f},    /* fractions lost by a double */
    };
    /* Whole counts whose sum passes 2^53, then a fraction. */
    std::vector<REAL32> big(4194305, 2147483520.0f);
    big.push_back(0.5f);
    cases.push_back(big);

    for (const std::vector<REAL32> &v : cases) {
        DataArray.clear();
        Add((REAL32)(3000.0 / (REAL64)v.size()), B - 1e-9, v);
        EXPECT_EQ(findAverage(B), reference(v)) << v.size() << " samples";
    }
}
#endif

TEST_F(TraceTest, WindowAndAverageHelpers)
{
    EXPECT_EQ(findNwindow(B, B - 0.001), -1);
    EXPECT_EQ(findNwindow(B, B), 0);
    EXPECT_EQ(findNwindow(B, B + 3599.999), 0);
    EXPECT_EQ(findNwindow(B, B + 3600), 1);
    EXPECT_EQ(findNwindow(B, B + 86399.9), 23);
    EXPECT_EQ(findNwindow(B, B + 86400), -1);
    EXPECT_EQ(findNwindow(B, B + 86400.1), -1);

    EXPECT_EQ(findAverage(B), 0.0f);
    Add(1.0f, B - 2, {100, 1, 2, 3});            /* B-1 skipped, B .. B+2 counted */
    Add(1.0f, B + 3598, {4, 5, 1000});           /* B+3601 past the hour */
    Add(1.0f, B + 10, {2000});                   /* after a block past the hour: unseen */
    EXPECT_EQ(findAverage(B), (1 + 2 + 3 + 4 + 5) / 5.0f);

    /* Whole counts near 2^31, then a fraction: the sum stays exact throughout. */
    DataArray.clear();
    Add(1.0f, B, {2147483520.0f, 2147483520.0f, 1.0f, 0.5f, -3.0f});
    EXPECT_EQ(findAverage(B), (REAL32)((2147483520.0L * 2 + 1 + 0.5 - 3) / 5));

    calib = 0.5f;
    calper = 1.0f;
    EXPECT_EQ(GetVelocity(2.0f), (REAL32)(1.0 * 2.0 * pi));
    calper = 0.0f;
    EXPECT_EQ(GetVelocity(2.0f), 2.0f);
}

} // namespace
