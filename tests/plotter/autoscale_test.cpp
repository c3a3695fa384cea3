/* ratio=auto: the scale comes from the samples, so a high-gain and a low-gain channel both
 * draw rows that are neither solid nor flat, and look alike; the scale holds within the
 * hour. */
#include <algorithm>
#include <cmath>

#include "display.h"
#include "png_read.h"
#include "plotter_test_util.h"
#include "words.h"

using namespace plottest;

namespace {

const time_t kClock = Utc(2026, 12, 21, 12, 30);

/* A day of ground noise: smoothed white noise of deviation `sigma` counts, stronger in the
 * afternoon, an ocean microseism, a constant offset, a long tide and one earthquake that
 * clips; counts are whole numbers. */
struct Channel {
    REAL64 rate = 10;
    REAL64 sigma = 1;
    REAL64 offset = 0;
    REAL64 tide = 0;          /* amplitude of a 12.4-hour wave, in sigmas */
    REAL64 quakeAt = 0;       /* seconds since 1970; 0 for none */
};

DataBlock Day(const Channel &c, REAL64 from, REAL64 to)
{
    const INT32 n = (INT32)((to - from) * c.rate);
    DataBlock b = MakeDataBlock((REAL32)(1.0 / c.rate), from, n);
    unsigned long long state = 88172645463325252ull;
    auto uniform = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (REAL64)(state >> 11) / 9007199254740992.0 - 0.5;
    };
    REAL64 smooth = 0;
    for (INT32 i = 0; i < n; i++) {
        const REAL64 t = from + i / c.rate;
        const REAL64 white = (uniform() + uniform() + uniform() + uniform()) * std::sqrt(3.0);
        smooth = 0.7 * smooth + 0.3 * white / 0.42;
        const REAL64 hour = std::fmod(t / 3600.0, 24.0);
        REAL64 v = smooth * (1.0 + 0.4 * std::sin(2 * pi * (hour - 9) / 24.0));
        v += 1.5 * std::sin(2 * pi * t / 7.0);
        v += c.tide * std::sin(2 * pi * t / (12.4 * 3600.0));
        if (c.quakeAt > 0 && t >= c.quakeAt) {
            const REAL64 age = t - c.quakeAt;
            v += 400.0 * std::exp(-age / 300.0) * std::sin(2 * pi * t / 2.0);
        }
        b.fData[(size_t)i] = (REAL32)std::round(c.offset + c.sigma * v);
    }
    return b;
}

/* How each row is drawn, inside the frame and within its band one trace spacing tall. */
struct RowInk {
    double ink = 0;      /* share of the band's pixels that are not white */
    double extent = 0;   /* pixels between the 5 % and 95 % of the columns' mid heights */
};

std::vector<RowInk> InkPerRow(const std::string &png)
{
    const heli_test::PngPixels p = heli_test::ReadPng(png);
    std::vector<RowInk> rows;
    if (p.pixels.empty())
        return rows;
    const int x1 = 120, x2 = 980;
    auto dark = [&p](int x, int y) {
        const unsigned char *px = &p.pixels[((size_t)y * p.width + (size_t)x) * 3];
        return px[0] < 250 || px[1] < 250 || px[2] < 250;
    };
    for (int r = 0; r < 24; r++) {
        /* xMid counts from the bottom of the picture. */
        const int centre = (int)p.height - xMid[(size_t)r];
        const int top = centre - nTraceSize / 2, bottom = centre + nTraceSize / 2;
        int inked = 0, all = 0;
        std::vector<double> mids;
        for (int x = x1; x < x2; x++) {
            int n = 0;
            double sum = 0;
            for (int y = top; y < bottom; y++, all++) {
                if (dark(x, y)) {
                    n++;
                    sum += y;
                }
            }
            inked += n;
            if (n > 0 && n < bottom - top)   /* not a ten-minute line */
                mids.push_back(sum / n);
        }
        RowInk row;
        row.ink = (double)inked / all;
        if (!mids.empty()) {
            std::sort(mids.begin(), mids.end());
            row.extent = mids[mids.size() * 95 / 100] - mids[mids.size() * 5 / 100];
        }
        rows.push_back(row);
    }
    return rows;
}

class AutoScaleTest : public PlotterTest {
protected:
    /* Draws the channel's day through a whole run; returns the ink of each row and the
     * counts per trace chosen. */
    std::vector<RowInk> Draw(const Channel &c, std::vector<std::string> words, double *perTrace,
                             const std::string &chan = "BHZ")
    {
        REAL64 begtime, endtime;
        ComputeWindow(kClock, &begtime, &endtime);
        ResetSettings();
        qsta = "AUTO";
        qchan = chan;
        cacheFileName = dir / "c.bin";
        std::filesystem::remove(cacheFileName);
        DataArray.push_back(Day(c, begtime, endtime));
        EXPECT_TRUE(SaveCache());
        ResetSettings();
        std::vector<std::string> all = {"helicorder", "sta=AUTO", "chan=" + chan, "file=out.png",
                                        "cache=c.bin", "server=nonexistent.invalid"};
        all.insert(all.end(), words.begin(), words.end());
        Args args(all);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunHelicorder(args.argc(), args.argv(), kClock), kExitUnreachable);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        *perTrace = autoCountsPerTrace;
        return InkPerRow(dir / "out.png");
    }
    ScratchDir dir{true};
};

const Channel kHighGain = {10, 40000, 2e6, 0, (REAL64)Utc(2026, 12, 21, 3, 20)};
const Channel kLowGain = {10, 3, 0, 0, (REAL64)Utc(2026, 12, 21, 3, 20)};
/* Long period: one sample a second, a large offset and a tide far above the noise. */
const Channel kLongPeriod = {1, 2000, 5e5, 30, (REAL64)Utc(2026, 12, 20, 18, 5)};

/* No row solid (ink above 60 % of its band) and none flat: a flat line of two pixels with
 * the ten-minute marks inks 10 % of its band and its columns' mid heights lie within a
 * pixel, so a row must ink more than 13 % (dense noise) or wander more than 2.5 pixels (a
 * smooth long-period trace).  The earthquake's rows clip for a few minutes only. */
void ExpectReadable(const std::vector<RowInk> &rows, const char *what)
{
    ASSERT_EQ(rows.size(), 24u) << what;
    for (int r = 0; r < 23; r++) {   /* the last row is the half hour drawn so far */
        const RowInk &row = rows[(size_t)r];
        EXPECT_TRUE(row.ink > 0.13 || row.extent > 2.5)
            << what << " row " << r << " flat: ink " << row.ink << ", extent " << row.extent;
        EXPECT_LT(row.ink, 0.60) << what << " row " << r << " solid";
    }
}

TEST_F(AutoScaleTest, HighAndLowGainChannelsAreReadableAndAlike)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no system font";
    double high = 0, low = 0, unused = 0;
    /* The fixed default: the high-gain channel is solid, the low-gain one flat. */
    EXPECT_GT(Draw(kHighGain, {}, &unused)[5].ink, 0.9);
    const RowInk flat = Draw(kLowGain, {}, &unused)[5];
    EXPECT_TRUE(flat.ink < 0.11 && flat.extent < 1.5);

    const std::vector<RowInk> highInk = Draw(kHighGain, {"ratio=auto", "label=on"}, &high);
    const std::vector<RowInk> lowInk = Draw(kLowGain, {"ratio=auto"}, &low);
    ExpectReadable(highInk, "high gain");
    ExpectReadable(lowInk, "low gain");
    EXPECT_EQ(high, RoundTo125(high));
    EXPECT_EQ(low, RoundTo125(low));
    double sumHigh = 0, sumLow = 0;
    for (int r = 0; r < 23; r++) {
        EXPECT_LT(std::fabs(std::log(highInk[(size_t)r].ink / lowInk[(size_t)r].ink)), std::log(1.8))
            << r;
        sumHigh += highInk[(size_t)r].ink;
        sumLow += lowInk[(size_t)r].ink;
    }
    EXPECT_LT(std::fabs(std::log(sumHigh / sumLow)), std::log(1.5));
    printf("auto scale: high gain %g, low gain %g counts per trace\n", high, low);
}

TEST_F(AutoScaleTest, LongPeriodDayFilteredAndNot)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no system font";
    double raw = 0, filtered = 0;
    ExpectReadable(Draw(kLongPeriod, {"ratio=auto"}, &raw, "LHZ"), "long period");
    ExpectReadable(Draw(kLongPeriod, {"ratio=auto", "filter=auto"}, &filtered, "LHZ"),
                   "long period, filtered");
    EXPECT_LT(filtered, raw);   /* the tide no longer counts */
    printf("auto scale: long period %g, filtered %g counts per trace\n", raw, filtered);
}

/* Only samples before the clock's hour count: an earthquake in the current hour leaves the
 * scale alone until the hour is over. */
TEST_F(AutoScaleTest, ScaleHoldsWithinTheHour)
{
    REAL64 begtime, endtime;
    ComputeWindow(kClock, &begtime, &endtime);
    Channel quiet = kHighGain;
    quiet.quakeAt = 0;
    Channel shaken = quiet;
    shaken.quakeAt = (REAL64)Utc(2026, 12, 21, 12, 0);
    nTraceSize = 22;
    auto choose = [&](const Channel &c, REAL64 end) {
        std::vector<DataBlock> store = {Day(c, begtime, end)};
        ChooseAutoRatio(store, begtime, end);
        return autoCountsPerTrace;
    };
    const double before = choose(quiet, endtime);
    EXPECT_GT(before, 0);
    EXPECT_EQ(choose(shaken, endtime), before);
    EXPECT_EQ(choose(shaken, (REAL64)Utc(2026, 12, 21, 12, 59, 59)), before);
    /* Nothing before the hour: what there is counts; nothing at all leaves the ratio. */
    std::vector<DataBlock> store = {Day(quiet, (REAL64)Utc(2026, 12, 21, 12), endtime)};
    ChooseAutoRatio(store, begtime, endtime);
    EXPECT_GT(autoCountsPerTrace, 0);
    ratio = 0.003f;
    store.clear();
    ChooseAutoRatio(store, begtime, endtime);
    EXPECT_EQ(autoCountsPerTrace, 0);
    EXPECT_EQ(ratio, 0.003f);
}

TEST(RoundTo125, NearestStepOnALogScale)
{
    const std::pair<double, double> cases[] = {
        {1, 1}, {1.4, 1}, {1.5, 2}, {3.1, 2}, {3.2, 5}, {7, 5}, {7.1, 10}, {0.03, 0.02},
        {560000, 500000}, {42, 50}, {0, 0}, {-3, 0},
    };
    for (const auto &[x, want] : cases)
        EXPECT_DOUBLE_EQ(RoundTo125(x), want) << x;
}

} // namespace
