/* The picture's shape: its words and their bounds, the window its lines cover, and where a
 * sample lands in pictures of every shape. */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "display.h"
#include "plotter_test_util.h"

using namespace plottest;

namespace {

struct BadWord {
    std::vector<std::string> words;
    const char *named;   /* what the message on the standard error starts with */
};

class ShapeWords : public PlotterTest, public ::testing::WithParamInterface<BadWord> {};

TEST_P(ShapeWords, OutOfRangeIsAUsageErrorNamingTheWord)
{
    ScratchDir dir(false);
    std::vector<std::string> words = {"helicorder", "sta=ANMO", "chan=BHZ", "file=out.png",
                                      "server=nonexistent.invalid"};
    for (const std::string &w : GetParam().words)
        words.push_back(w);
    Args args(words);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = RunHelicorder(args.argc(), args.argv(), 1700000000);
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kExitUsage);
    EXPECT_NE(err.find(std::string("helicorder: ") + GetParam().named), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

const BadWord kBadWords[] = {
    {{"width=299"}, "width=299:"},
    {{"width=8001"}, "width=8001:"},
    {{"height=12x"}, "height=12x:"},
    {{"height="}, "height=:"},
    {{"hours=0"}, "hours=0:"},
    {{"hours=73"}, "hours=73:"},
    {{"hours=2.5"}, "hours=2.5:"},
    {{"minutes=7"}, "minutes=7:"},
    {{"minutes=0"}, "minutes=0:"},
    {{"hours=1", "minutes=120"}, "minutes=120: does not divide"},
    {{"thumbscale=0.04"}, "thumbscale=0.04:"},
    {{"thumbscale=1.01"}, "thumbscale=1.01:"},
    {{"thumbscale=nan"}, "thumbscale=nan:"},
    {{"hours=72", "minutes=5"}, "height=600: too small for 864 lines"},
    {{"hours=72", "minutes=5", "height=2644"}, "height=2644: too small"},
};

INSTANTIATE_TEST_SUITE_P(Bounds, ShapeWords, ::testing::ValuesIn(kBadWords));

TEST_F(PlotterTest, ShapeWordsAtTheirBoundsAreTaken)
{
    Args args({"helicorder", "sta=A", "chan=B", "file=f.png", "WIDTH=8000", "height=2645",
               "hours=72", "minutes=5", "thumbscale=0.05", "title=Lobby\x01screen"});
    ASSERT_TRUE(ParseCmd(args.argc(), args.argv()));
    EXPECT_EQ(shape.width, 8000);
    EXPECT_EQ(shape.Rows(), 864);
    EXPECT_EQ(TraceSpacing(shape.height, shape.Rows()), 3);
    EXPECT_EQ(shape.thumbscale, 0.05);
    EXPECT_EQ(shape.title, "Lobby?screen");
}

/* ---- the window ---- */

TEST(ShapeWindow, LinesStartOnWholeMultiplesOfTheirSpan)
{
    const REAL64 quarter = 900;
    /* The current line is the last: 12:07:30 lies in the 12:00 line, 23 lines before. */
    EXPECT_EQ(WindowStartAt(Utc(2026, 12, 21, 12, 7, 30), 24, quarter),
              (REAL64)Utc(2026, 12, 21, 6, 15));
    /* The same rule as always for 24 lines of an hour. */
    EXPECT_EQ(WindowStartAt(Utc(2026, 12, 21, 12, 0, 0), 24, 3600),
              (REAL64)Utc(2026, 12, 20, 13));
    /* Two-hour lines start on even hours since midnight UTC. */
    EXPECT_EQ(WindowStartAt(Utc(2026, 12, 21, 13, 59, 59), 36, 7200),
              (REAL64)Utc(2026, 12, 18, 14));
    /* Runs a few minutes apart share their line starts: the windows differ by whole lines. */
    for (int m = 0; m < 60; m += 7) {
        const REAL64 start = WindowStartAt(Utc(2026, 12, 21, 12, m, 11), 8, 600);
        EXPECT_EQ(std::fmod(start, 600.0), 0.0);
        EXPECT_EQ(start, Utc(2026, 12, 21, 12, m / 10 * 10) - 7 * 600.0);
    }
}

TEST(ShapeWindow, AWindowEndingOnALineBoundaryEndsThere)
{
    /* The whole day 2026-12-20 in hour lines, and in quarter-hour lines over 6 hours. */
    EXPECT_EQ(WindowStartEndingAt(Utc(2026, 12, 21, 0, 0, 0), 24, 3600),
              (REAL64)Utc(2026, 12, 20, 0));
    EXPECT_EQ(WindowStartEndingAt(Utc(2026, 12, 21, 0, 0, 0), 24, 900),
              (REAL64)Utc(2026, 12, 20, 18));
    /* Inside a line: the line holding the time is the last, as for the clock. */
    EXPECT_EQ(WindowStartEndingAt(Utc(2026, 12, 21, 0, 0, 1), 24, 900),
              WindowStartAt(Utc(2026, 12, 21, 0, 0, 1), 24, 900));
}

/* ---- where a sample lands ---- */

struct ShapeCase {
    const char *name;
    int width, height, hours, minutes;
    int row;          /* the line the spike lies in */
    REAL64 fraction;  /* how far along that line */
};

class SpikePlacement : public PlotterTest, public ::testing::WithParamInterface<ShapeCase> {
protected:
    /* Draws the frame and a two-second block at 100 samples per second holding a spike up
     * and one down at `at`; the pixels that differ from the frame alone. */
    std::vector<std::pair<int, int>> SpikePixels(REAL64 begtime, REAL64 at, int *xw1,
                                                 int *xw2)
    {
        const ShapeCase &c = GetParam();
        shape.width = c.width;
        shape.height = c.height;
        shape.hours = c.hours;
        shape.minutes = c.minutes;
        ApplyShape();
        ratio = 1.0f;
        int yw1, yw2;
        pngwriter frame(c.width, c.height, 1.0, "never-written.png");
        drawAxes(begtime, frame, *xw1, *xw2, yw1, yw2, c.height);
        pngwriter paint(frame);
        DataBlock block = MakeDataBlock(0.01f, at - 1.0, 200);
        const REAL32 height = (REAL32)(nTraceSize - 1);
        /* Sample j lies at tbeg + (j + 1) sint: sample 99 at `at`, one either side of 0. */
        block.fData[99] = height;
        block.fData[100] = -height;
        DataArray = {block};
        draw(begtime, paint, *xw1, *xw2, yw1, yw2, c.height);
        std::vector<std::pair<int, int>> changed;
        for (int y = 1; y <= c.height; y++)
            for (int x = 1; x <= c.width; x++)
                if (IsBlack(paint, x, y) != IsBlack(frame, x, y))
                    changed.push_back({x, y});
        return changed;
    }
};

TEST_P(SpikePlacement, LandsOnItsLineAndColumn)
{
    const ShapeCase &c = GetParam();
    ScratchDir dir(HaveSystemFont());
    const REAL64 span = 60.0 * c.minutes;
    const REAL64 begtime = (REAL64)Utc(2026, 12, 20, 0) + span * 3;   /* a line start */
    /* The fractions keep the spike off the minute grid lines. */
    const REAL64 at = begtime + span * c.row + span * c.fraction;
    int xw1 = 0, xw2 = 0;
    const auto changed = SpikePixels(begtime, at, &xw1, &xw2);
    ASSERT_FALSE(changed.empty());

    const int centre = xMid[c.row];
    const int expectedX = xw1 + (int)((xw2 - xw1) * c.fraction);
    /* The line of the spike is the row'th from the top, spaced evenly down the frame. */
    EXPECT_EQ(centre, c.height - kTopMargin - (c.row + 1) * nTraceSize);
    const auto top = *std::max_element(changed.begin(), changed.end(),
                                       [](auto a, auto b) { return a.second < b.second; });
    const auto bottom = *std::min_element(changed.begin(), changed.end(),
                                          [](auto a, auto b) { return a.second < b.second; });
    EXPECT_EQ(top.second, centre + nTraceSize - 1);
    EXPECT_EQ(bottom.second, centre - nTraceSize + 1);
    EXPECT_NEAR(top.first, expectedX, 1);
    for (const auto &p : changed)
        EXPECT_LE(std::abs(p.first - expectedX), 3) << p.first << "," << p.second;
}

const ShapeCase kShapes[] = {
    {"Default", 1000, 600, 24, 60, 7, 0.25},
    {"QuarterHoursSixHours", 1200, 800, 6, 15, 13, 0.5},
    {"TwoDays", 2000, 1200, 48, 60, 40, 0.75},
    {"ThreeDaysTwoHourLines", 300, 300, 72, 120, 35, 0.9},
    {"FiveMinuteLinesTall", 700, 2000, 12, 5, 100, 0.1},
    {"OneHourTenMinuteLines", 400, 300, 1, 10, 5, 0.55},
};

INSTANTIATE_TEST_SUITE_P(Shapes, SpikePlacement, ::testing::ValuesIn(kShapes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PlotterTest, ColoursCycleByLineAndKeepTheirLineAcrossRuns)
{
    ASSERT_TRUE(ParseColourList("000001,000002,000003", &lineColours));
    shape.minutes = 15;
    const REAL64 start = (REAL64)Utc(2026, 12, 21, 12, 0);
    std::vector<int> blues;
    for (int row = 0; row < 6; row++)
        blues.push_back(StrokeColour(start + 900.0 * row, false).b / 257);
    /* Counted in lines since 1970: 12:00 is quarter-hour line 1997616 (0 mod 3), the first
     * colour, whatever window it lies in. */
    EXPECT_EQ(blues, (std::vector<int>{1, 2, 3, 1, 2, 3}));
}

TEST_F(PlotterTest, DetrendTakesALineOffEachLineOfTheShape)
{
    /* A sawtooth rising through each quarter hour: a straight line on every 15-minute line,
     * not on an hour. */
    shape.minutes = 15;
    const REAL64 begtime = (REAL64)Utc(2026, 12, 21, 0);
    DataBlock block = MakeDataBlock(1.0f, begtime, 3600);
    for (int j = 0; j < 3600; j++)
        block.fData[j] = (REAL32)((j + 1) % 900);   /* sample j lies at begtime + j + 1 */
    for (int end = 899; end < 3600; end += 900)
        block.fData[end] = 900;   /* each line's end */
    std::vector<DataBlock> store = {block};
    DetrendHours(store, begtime);
    REAL32 largest = 0;
    for (REAL32 v : store[0].fData)
        largest = std::max(largest, std::fabs(v));
    EXPECT_LT(largest, 0.01f);
}

/* ---- the frame of other shapes ---- */

/* Rows of the picture holding a black pixel in columns [x1, x2]. */
std::vector<int> InkRows(const pngwriter &p, int x1, int x2)
{
    std::vector<int> rows;
    for (int y = 1; y <= p.getheight(); y++)
        for (int x = x1; x <= x2; x++)
            if (IsBlack(p, x, y)) {
                rows.push_back(y);
                break;
            }
    return rows;
}

TEST_F(PlotterTest, CrowdedLinesAreLabelledSparselyOnStableLines)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no system font";
    ScratchDir dir(true);
    shape.height = 900;
    shape.hours = 48;
    shape.minutes = 15;   /* 192 lines, 4 pixels apart */
    ApplyShape();
    ASSERT_EQ(nTraceSize, 4);
    pngwriter paint(1000, 900, 1.0, "never-written.png");
    int xw1, xw2, yw1, yw2;
    const REAL64 begtime = (REAL64)Utc(2026, 12, 20, 5, 45);
    drawAxes(begtime, paint, xw1, xw2, yw1, yw2, 900);
    /* Label text lies left of the ticks; the runs of inked rows there are the labels. */
    const std::vector<int> ink = InkRows(paint, 1, nTimeRuller - 7);
    ASSERT_FALSE(ink.empty());
    int labels = 1;
    for (size_t i = 1; i < ink.size(); i++) {
        EXPECT_TRUE(ink[i] == ink[i - 1] + 1 || ink[i] >= ink[i - 1] + 3)
            << "labels touch at y " << ink[i];
        labels += ink[i] > ink[i - 1] + 1;
    }
    /* Every fourth line (each hour) is labelled: 48 labels, from 06:00 on. */
    EXPECT_EQ(labels, 48);
    EXPECT_LE(ink.back(), xMid[1] + 10);
    EXPECT_GE(ink.back(), xMid[1]);
}

TEST_F(PlotterTest, ALongTitleIsCutToThePicture)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no system font";
    ScratchDir dir(true);
    shape.width = 300;
    /* As long as a command-line word may be, of two-byte characters. */
    std::string title;
    for (int i = 0; i < 60000; i++)
        title += "\xc3\xa9";
    SetTitleWord(title.c_str());
    EXPECT_LE(shape.title.size(), 1023u);
    EXPECT_EQ(shape.title.size() % 2, 0u);   /* never half a character */
    ApplyShape();
    pngwriter paint(300, 600, 1.0, "never-written.png");
    int xw1, xw2, yw1, yw2;
    drawAxes((REAL64)Utc(2026, 12, 20, 5), paint, xw1, xw2, yw1, yw2, 600);
    int rightmost = 0;
    for (int y = 1; y < yw1; y++)
        for (int x = 1; x <= 300; x++)
            if (!IsWhite(paint, x, y))
                rightmost = std::max(rightmost, x);
    EXPECT_GT(rightmost, 250);
    EXPECT_LT(rightmost, 300);
}

TEST_F(PlotterTest, InANarrowPictureTheLabelHasItsOwnLineUnderTheTitle)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no system font";
    ScratchDir dir(true);
    Args args({"helicorder", "sta=ANMO", "chan=BHZ", "file=f.png", "width=400", "height=300",
               "label=on", "filter=bp:1:5", "tz=America/Argentina/Buenos_Aires"});
    ASSERT_TRUE(ParseCmd(args.argc(), args.argv()));
    ApplyShape();
    pngwriter paint(400, 300, 1.0, "never-written.png");
    int xw1, xw2, yw1, yw2;
    const time_t now = Utc(2026, 12, 21, 12, 7);
    drawAxes(WindowStartAt((REAL64)now, 24, 3600), paint, xw1, xw2, yw1, yw2, 300);
    DrawLabel(paint, xw1, xw2, yw1, now);
    /* Under the frame: two runs of inked rows (title, then label), apart, and nothing in
     * the picture's last column. */
    std::vector<int> inked;
    for (int y = 1; y < yw1; y++)
        for (int x = 1; x <= 400; x++)
            if (!IsWhite(paint, x, y)) {
                inked.push_back(y);
                break;
            }
    ASSERT_FALSE(inked.empty());
    int runs = 1;
    for (size_t i = 1; i < inked.size(); i++)
        runs += inked[i] > inked[i - 1] + 1;
    EXPECT_EQ(runs, 2);
    EXPECT_GE(inked.front(), 1);
    for (int y = 1; y < yw1; y++)
        EXPECT_TRUE(IsWhite(paint, 400, y)) << y;
}

TEST_F(PlotterTest, ThumbnailFollowsThumbscale)
{
    ScratchDir dir(false);
    Args args({"helicorder", "sta=ANMO", "chan=BHZ", "file=out.png", "thumbnail=t.png",
               "server=nonexistent.invalid", "width=400", "height=300", "thumbscale=0.5",
               "hours=6", "minutes=15"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunHelicorder(args.argc(), args.argv(), 1700000000), kExitUnreachable);
    testing::internal::GetCapturedStderr();
    /* Width and height from the PNG header. */
    const std::string png = ReadFile(dir / "t.png");
    ASSERT_GE(png.size(), 24u);
    auto be32 = [&](size_t at) {
        return (unsigned char)png[at] << 24 | (unsigned char)png[at + 1] << 16 |
               (unsigned char)png[at + 2] << 8 | (unsigned char)png[at + 3];
    };
    EXPECT_EQ(be32(16), 200);
    EXPECT_EQ(be32(20), 150);
}

/* ---- the cache shared by runs of several shapes ---- */

class SharedCache : public PlotterTest {
protected:
    /* Saves blocks made with the words in force (their windows), then starts afresh. */
    void SaveBlocks(std::vector<std::string> words, const std::vector<std::pair<REAL64, int>> &blocks)
    {
        words.insert(words.begin(), {"helicorder", "sta=ANMO", "chan=BHZ", "file=x.png"});
        Args args(words);
        ASSERT_TRUE(ParseCmd(args.argc(), args.argv()));
        cacheFileName = dir / "c.bin";
        for (const auto &[tbeg, n] : blocks)
            DataArray.push_back(MakeDataBlock(1.0f, tbeg, n));
        ASSERT_TRUE(SaveCache());
        ResetSettings();
    }
    /* A run without a server; the store it leaves. */
    void RunAt(time_t now, std::vector<std::string> extra = {})
    {
        ResetSettings();
        std::vector<std::string> words = {"helicorder", "sta=ANMO", "chan=BHZ", "file=out.png",
                                          "cache=c.bin", "server=nonexistent.invalid"};
        words.insert(words.end(), extra.begin(), extra.end());
        Args args(words);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = RunHelicorder(args.argc(), args.argv(), now);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, kExitUnreachable);
    }
    ScratchDir dir{false};
    const time_t now = 1700000000;
};

TEST_F(SharedCache, AShorterRunKeepsWhatTheLongestWindowNeedsUntilItAgesOut)
{
    /* A two-day run left samples 47 hours and one hour old. */
    SaveBlocks({"hours=48"}, {{now - 47 * 3600.0, 100}, {now - 3600.0, 100}});
    /* Its records carry their window. */
    UINT32 window = 0;
    memcpy(&window, ReadFile(dir / "c.bin").data() + 36, sizeof window);
    EXPECT_EQ(window, 48u | 60u << 8);

    RunAt(now + 600);
    ASSERT_EQ(DataArray.size(), 2u);
    EXPECT_EQ(DataArray.front().tbeg, now - 47 * 3600.0);
    EXPECT_EQ(ReadFile(dir / "c.bin").size(), 2 * (40u + 100 * 4));

    /* Two days after the two-day run its samples are older than its window: gone. */
    RunAt(now + 49 * 3600);
    EXPECT_TRUE(DataArray.empty());
    EXPECT_EQ(ReadFile(dir / "c.bin").size(), 0u);
}

TEST_F(SharedCache, HourLinesKeepTheEarlierStartOfQuarterHourLines)
{
    /* At 22:13:20 the day in quarter hours starts at 22:15 the day before, the day in hours
     * only at 23:00. */
    const REAL64 quarters = WindowStartAt((REAL64)now, 96, 900);
    const REAL64 hours = WindowStartAt((REAL64)now, 24, 3600);
    ASSERT_LT(quarters, hours - 1800);
    SaveBlocks({"minutes=15"}, {{quarters + 10, 100}});
    RunAt(now);
    ASSERT_EQ(DataArray.size(), 1u);
    /* A cache of hour-line runs alone is pruned to their window, as always. */
    ResetSettings();
    std::filesystem::remove(dir / "c.bin");
    SaveBlocks({}, {{quarters + 10, 100}});
    RunAt(now);
    EXPECT_TRUE(DataArray.empty());
}

} // namespace
