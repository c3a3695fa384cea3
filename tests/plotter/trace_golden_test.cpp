/* Golden checks of the traces.  A table of stores (gaps, overlapping blocks, damaged samples,
 * clipping, calibration, block ends inside a column, 1 to 200 samples a second, odd times)
 * is drawn by the plotter and by the one-sample-at-a-time reference; every pixel and every
 * hour mean must agree.  Whole runs are compared with pictures kept under golden/, written
 * by the plotter before its drawing was made fast: byte for byte when the pictures are
 * compressed with libdeflate (the files there come from that build), pixel for pixel with
 * zlib.  HELI_WRITE_GOLDEN=1 in the environment writes the files anew instead. */

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits>
#include <sys/stat.h>

#include "bands.h"
#include "cache_index.h"
#include "plotter_test_util.h"
#include "png_read.h"
#include "trace_reference.h"

using namespace plottest;

namespace {

const REAL64 B = 1699999200.0;   /* a whole hour */
const int X1 = 51, X2 = 998;
const REAL32 kNaN = std::numeric_limits<REAL32>::quiet_NaN();
const REAL32 kInf = std::numeric_limits<REAL32>::infinity();

/* A wave with a slow drift and noise, in whole counts unless `fraction`. */
class Signal {
public:
    explicit Signal(unsigned seed, REAL64 amplitude = 3000, bool fraction = false)
        : seed_(seed), amplitude_(amplitude), fraction_(fraction) {}
    REAL32 operator()(REAL64 t)
    {
        seed_ = seed_ * 1103515245u + 12345u;
        REAL64 v = amplitude_ * std::sin(2 * M_PI * t / 7.3) + amplitude_ / 6 * std::sin(t / 600) +
                   (REAL64)(seed_ >> 16 & 1023) - 512;
        return fraction_ ? (REAL32)(v / 7.0) : (REAL32)std::round(v);
    }

private:
    unsigned seed_;
    REAL64 amplitude_;
    bool fraction_;
};

/* Appends `seconds` of samples at `rate` from t0 in blocks of `perBlock`, each block leaving
 * `gap` seconds (negative: overlapping) after the end of the one before. */
void AddRun(REAL64 t0, REAL64 seconds, REAL64 rate, int perBlock, Signal signal,
            REAL64 gap = 0)
{
    const REAL32 sint = (REAL32)(1.0 / rate);
    REAL64 t = t0;
    while (t < t0 + seconds) {
        DataBlock block = MakeDataBlock(sint, t, perBlock);
        for (int j = 0; j < perBlock; j++)
            block.fData[j] = signal(t + (j + 1) * (REAL64)sint);
        DataArray.push_back(std::move(block));
        t = BlockEndTime(DataArray.back()) + gap;
    }
}

void AddBlock(REAL32 sint, REAL64 tbeg, std::vector<REAL32> samples)
{
    DataBlock block = MakeDataBlock(sint, tbeg, (INT32)samples.size());
    block.fData = std::move(samples);
    DataArray.push_back(std::move(block));
}

struct StoreCase {
    const char *name;
    REAL64 begtime;
    std::function<void()> fill;   /* fills the store and any setting it needs */
};

const StoreCase kStores[] = {
    {"OneSpsFullDay", B, [] { AddRun(B - 30, 86400, 1, 3600, Signal(1)); }},
    {"TwentySpsGapsJoinedAndNot", B, [] {
         AddRun(B, 3000, 20, 200, Signal(2), 0.09);    /* under two intervals: joined */
         AddRun(B + 3100, 3000, 20, 200, Signal(3), 0.2);
         AddRun(B + 7300, 5000, 20, 137, Signal(4), -0.09);
     }},
    {"HundredSpsOverlappingAndRepeatedBlocks", B, [] {
         AddRun(B + 600, 3600, 100, 1000, Signal(5), -3.0);
         AddRun(B + 1200, 60, 100, 1000, Signal(6));   /* sent again, out of order */
         AddRun(B + 5000, 600, 100, 1000, Signal(7));
     }},
    {"TwoHundredSpsBlocksEndingInsideColumns", B, [] {
         AddRun(B + 3000, 5400, 200, 333, Signal(8));
     }},
    {"HundredSpsFourHours", B, [] { AddRun(B, 4 * 3600, 100, 1000, Signal(9)); }},
    {"DamagedSamples", B, [] {
         AddRun(B, 7200, 20, 400, Signal(10));
         for (size_t b = 0; b < DataArray.size(); b++) {
             SampleView &s = DataArray[b].fData;
             for (size_t j = 0; j < s.size(); j++) {
                 if (b % 7 == 1 && j < 90)
                     s[j] = kNaN;              /* whole columns, a column's first samples */
                 else if (j % 53 == 0)
                     s[j] = kNaN;
                 else if (b % 11 == 3 && j % 97 == 5)
                     s[j] = j % 2 ? kInf : -kInf;
             }
         }
     }},
    {"ClippedAtTheLevelAndTheFrameBottom", B, [] {
         ratio = 0.05f;
         cliplevel = 1;
         AddRun(B + 10 * 3600, 3600, 20, 500, Signal(11, 4e5));
         AddRun(B + 22 * 3600, 7200, 20, 500, Signal(12, 4e6));
     }},
    {"CalibratedHundredSps", B, [] {
         calib = 0.37f;
         calper = 1.3f;
         ratio = 0.01f;
         AddRun(B + 1800, 3 * 3600, 100, 1000, Signal(13));
     }},
    {"CalibratedFractionsAndHugeRange", B, [] {
         calib = 2.5f;
         calper = 0.7f;
         AddRun(B, 3600, 20, 300, Signal(14, 3000, true));
         AddBlock(0.05f, B + 3600 + 5, {1e30f, 1e-30f, -1e30f, 3.0f, 16777216.0f, 0.1f});
         AddRun(B + 3700, 1800, 20, 300, Signal(15, 3000, true));
     }},
    {"NegativeRatio", B, [] {
         ratio = -0.004f;
         AddRun(B, 5000, 50, 500, Signal(16));
     }},
    {"MeansBeyondADouble", B, [] {
         /* Whole counts near 2^31 and fractions of all sizes in one hour. */
         std::vector<REAL32> v;
         for (int j = 0; j < 4000; j++)
             v.push_back(j % 3 == 0 ? 2147483520.0f : j % 3 == 1 ? 0.1f * j : -1e-7f * j);
         AddBlock(0.5f, B + 100, v);
         AddBlock(0.5f, B + 4000, {1e38f, 1e38f, -1e38f, 1e-38f, 7.0f});
         AddBlock(0.5f, B + 8000, {16777216.0f, 1.0f, 1.0f, 1.0f, -16777216.0f});
     }},
    {"MeansSummedInShortChunks", B, [] {
         /* Fractions up to 6e5 beside values of 0.75: each double partial sum is exact only
          * over a few hundred of them. */
         unsigned seed = 21;
         std::vector<REAL32> v;
         for (int j = 0; j < 40000; j++) {
             seed = seed * 1103515245u + 12345u;
             v.push_back(j % 997 == 0 ? (j % 2 ? 0.75f : -1.0f)
                                      : (REAL32)((REAL64)(seed >> 8) / 16777216.0 * 1.2e6 - 6e5));
         }
         AddBlock(0.05f, B + 300, v);
         v.push_back(1e-45f);   /* the smallest number there is: only the ordered sum */
         AddBlock(0.05f, B + 3600 + 300, v);
     }},
    {"OddTimesAndIntervals", B, [] {
         AddBlock(1.0f, std::nan(""), {5, 6, 7});                     /* no time */
         AddBlock(4.0f, B - 40, std::vector<REAL32>(30, 9.0f));        /* before the day */
         AddBlock(0.0f, B + 50, {100, 200, 300});                     /* no interval */
         AddBlock(-1.0f, B + 90, {1, 2, 3, 4, 5});                    /* going back */
         /* An interval of 83887 * 2^-23 s lies halfway between two steps of the clock. */
         DataBlock tie = MakeDataBlock(83887.0f * 0x1p-23f, B + 200.3, 30000);
         Signal s(17);
         for (int j = 0; j < 30000; j++)
             tie.fData[j] = s(j);
         DataArray.push_back(std::move(tie));
         AddRun(B + 3600 - 7.005, 20, 100, 77, Signal(18));           /* across an hour */
         AddRun(B + 86400 - 30, 60, 10, 100, Signal(19));             /* past the day */
         AddBlock(1.0f, B + 7200, {1, 2, 3});                         /* after: unseen */
         DataBlock longer = MakeDataBlock(1.0f, B + 9000, 10);        /* fewer samples */
         longer.fData.Shorten(4);
         DataArray.push_back(std::move(longer));
     }},
    {"AcrossTheClockStep", 2147483648.0 - 5 * 3600, [] {
         /* 2^31 s: the clock's step doubles in the middle of the day. */
         AddRun(2147483648.0 - 5 * 3600, 10 * 3600, 1, 900, Signal(20));
     }},
};

class TraceGolden : public PlotterTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(TraceGolden, PixelsAndMeansMatchTheReference)
{
    for (int i = 0; i < 24; i++)
        xMid[i] = 556 - 22 * i;
    GetParam().fill();
    const REAL64 begtime = GetParam().begtime;
    for (int h = 0; h < 24; h++) {
        REAL32 want = reftrace::Average(begtime + 3600.0 * h);
        REAL32 got = findAverage(begtime + 3600.0 * h);
        EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0)
            << "hour " << h << ": " << got << " instead of " << want;
    }
    pngwriter want(nMaxX, nMaxY, 1.0, "unused.png");
    pngwriter got(nMaxX, nMaxY, 1.0, "unused.png");
    reftrace::Draw(begtime, want, X1, X2);
    draw(begtime, got, X1, X2, 28, 578, nMaxY);
    int differ = 0, drawn = 0;
    for (int y = 1; y <= nMaxY; y++)
        for (int x = 1; x <= nMaxX; x++) {
            drawn += !IsWhite(want, x, y);
            if (IsBlack(want, x, y) != IsBlack(got, x, y) ||
                IsWhite(want, x, y) != IsWhite(got, x, y)) {
                if (differ++ < 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << " differs";
            }
        }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(drawn, 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, TraceGolden, ::testing::ValuesIn(kStores),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- whole runs against the kept pictures ---- */

const time_t kNow = 1700000000;   /* 2023-11-14 22:13:20 UTC */

struct RunCase {
    const char *name;
    std::vector<std::string> words;   /* besides sta=, chan=, file=, thumbnail=, cache= */
    std::function<void(REAL64 begtime)> fill;
};

const RunCase kRuns[] = {
    {"empty", {}, [](REAL64) {}},
    {"twenty-sps-day", {}, [](REAL64 begtime) {
         AddRun(begtime - 20, 3 * 3600, 20, 200, Signal(30));
         AddRun(begtime + 3 * 3600 + 300, 19 * 3600, 20, 200, Signal(31), 0.3);
     }},
    {"calibrated-clipped", {"calib=0.8", "calper=1.5", "ratio=0.002", "clip=1"},
     [](REAL64 begtime) {
         AddRun(begtime, 22 * 3600 + 1800, 1, 600, Signal(32, 9000, true));
         for (DataBlock &block : DataArray)
             for (size_t j = 0; j < block.fData.size(); j += 97)
                 block.fData[j] *= 8;   /* strokes past the clip level */
     }},
};

const char *GoldenDir()
{
    return HELI_TEST_DATA "/golden";
}

class RunGolden : public PlotterTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunGolden, PicturesMatchTheKeptOnes)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no font";
    ScratchDir dir(true);
    REAL64 begtime, endtime;
    ComputeWindow(kNow, &begtime, &endtime);
    qsta = "GOLD";
    qchan = "BHZ";
    qlcode = "00";
    cacheFileName = dir / "c.bin";
    GetParam().fill(begtime);
    SaveCache();
    ResetSettings();

    std::vector<std::string> words = {"helicorder", "sta=GOLD", "chan=BHZ", "lcode=00",
                                      "file=out.png", "thumbnail=thumb.png", "cache=c.bin",
                                      "server=nonexistent.invalid"};
    words.insert(words.end(), GetParam().words.begin(), GetParam().words.end());
    Args args(words);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunHelicorder(args.argc(), args.argv(), kNow), kExitUnreachable);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    const bool write = std::getenv("HELI_WRITE_GOLDEN") != nullptr;
    for (const char *which : {"out", "thumb"}) {
        const std::string made = dir / (std::string(which) + ".png");
        const std::string kept =
            std::string(GoldenDir()) + "/" + GetParam().name + "-" + which + ".png";
        if (write) {
            std::filesystem::create_directories(GoldenDir());
            std::filesystem::copy_file(made, kept,
                                       std::filesystem::copy_options::overwrite_existing);
            continue;
        }
        ASSERT_TRUE(std::filesystem::exists(kept)) << kept;
        /* Written band-wise beside a cache: other bytes, the same pixels, about the size. */
        const double size = (double)ReadFile(made).size(), keptSize = (double)ReadFile(kept).size();
        EXPECT_LT(std::fabs(size - keptSize), 0.03 * keptSize) << made << " against " << kept;
        heli_test::PngPixels a = heli_test::ReadPng(made), b = heli_test::ReadPng(kept);
        ASSERT_FALSE(b.pixels.empty()) << kept;
        EXPECT_EQ(a.width, b.width);
        EXPECT_EQ(a.height, b.height);
        EXPECT_EQ(a.colour, b.colour);
        EXPECT_TRUE(a.pixels == b.pixels) << made << " has other pixels than " << kept;
    }
}

/* ---- warm runs written band-wise against runs from scratch ---- */

void ExpectSamePixels(const std::string &made, const std::string &reference)
{
    heli_test::PngPixels a = heli_test::ReadPng(made), b = heli_test::ReadPng(reference);
    ASSERT_FALSE(a.pixels.empty()) << made;
    ASSERT_FALSE(b.pixels.empty()) << reference;
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.colour, b.colour);
    EXPECT_TRUE(a.pixels == b.pixels) << made << " has other pixels than " << reference;
}

/* Changes the store of FillCaches before it is saved, knowing the window and the clock. */
using Mend = std::function<void(REAL64 begtime, time_t now)>;

/* The caches of the "warm" and "fresh" folders: a day at 5 sps up to 3 s before now, the
 * same each time but for `offset` counts added to the samples of the window's fourth row,
 * then changed by `mend`. */
void FillCaches(time_t now, REAL32 offset = 0, const Mend &mend = nullptr)
{
    REAL64 begtime, endtime;
    ComputeWindow(now, &begtime, &endtime);
    for (const char *which : {"warm", "fresh"}) {
        ResetSettings();
        qsta = "GOLD";
        qchan = "BHZ";
        qlcode = "00";
        cacheFileName = std::string(which) + "/c.bin";
        AddRun(begtime - 20, (REAL64)now - 3 - (begtime - 20), 5, 500, Signal(40));
        for (DataBlock &block : DataArray)
            if (block.tbeg >= begtime + 3 * 3600 && block.tbeg < begtime + 4 * 3600)
                for (REAL32 &v : block.fData)
                    v += offset;
        if (mend)
            mend(begtime, now);
        SaveCache();
    }
}

/* A run in "warm" that keeps its band file and one in "fresh" without one, at `now`. */
void RunWarmAndFresh(time_t now, const std::vector<std::string> &extra)
{
    std::filesystem::remove("fresh/c.bin.bands");
    std::filesystem::remove("fresh/c.bin.pixels");
    for (const std::string w : {"warm", "fresh"}) {
        ResetSettings();
        std::vector<std::string> words = {
            "helicorder", "sta=GOLD", "chan=BHZ", "lcode=00", "file=" + w + "/out.png",
            "thumbnail=" + w + "/thumb.png", "cache=" + w + "/c.bin",
            "server=nonexistent.invalid"};
        words.insert(words.end(), extra.begin(), extra.end());
        Args args(words);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunHelicorder(args.argc(), args.argv(), now), kExitUnreachable);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
}

/* The folders of the two runs of RunWarmAndFresh in the scratch folder. */
void MakeWarmAndFresh(const ScratchDir &dir)
{
    std::filesystem::create_directory(dir / "warm");
    std::filesystem::create_directory(dir / "fresh");
}

/* The two runs of RunWarmAndFresh draw the same pixels. */
void ExpectWarmRunDrawsAsFresh(time_t now, const std::vector<std::string> &extra)
{
    RunWarmAndFresh(now, extra);
    EXPECT_TRUE(std::filesystem::exists("warm/c.bin.bands"));
    ExpectSamePixels("warm/out.png", "fresh/out.png");
    ExpectSamePixels("warm/thumb.png", "fresh/thumb.png");
}

/* Minute after minute across an hour's end, a run that keeps its band file (compressed
 * bands, row means) draws what a run without one draws from the same cache, whatever the
 * words. */
TEST_F(PlotterTest, WarmRunsWrittenBandWiseDrawWhatRunsFromScratchDraw)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no font";
    const std::vector<std::vector<std::string>> wordSets = {
        {},
        {"label=on"},
        {"filter=bp:1:5", "detrend=on", "gaps=shade", "colors=000000,1F3FBF,8F4F00",
         "label=on"},
        {"tz=Europe/Zurich", "calib=0.8", "calper=1.5", "clip=1", "ratio=0.002"},
        {"width=1500", "height=900", "hours=12", "minutes=30", "thumbscale=0.3",
         "title=Band test", "label=on"},
        {"ratio=auto", "minutes=15", "hours=6"},
    };
    ScratchDir dir(true);
    MakeWarmAndFresh(dir);
    const time_t start = (kNow / 3600 + 1) * 3600 - 150;   /* 2.5 minutes before an hour */
    for (const auto &extra : wordSets) {
        std::filesystem::remove("warm/c.bin.bands");
        std::filesystem::remove("warm/c.bin.pixels");
        for (int minute = 0; minute < 5; minute++) {
            const time_t now = start + 60 * minute;
            SCOPED_TRACE(::testing::PrintToString(extra) + " at " + std::to_string(now));
            FillCaches(now);
            ExpectWarmRunDrawsAsFresh(now, extra);
        }
    }
}

/* Samples from `from` to `to` seconds before now multiplied by `gain`: strokes that reach the
 * clip level and, with clip= above 1, the rows of the lines around them. */
Mend Swell(REAL64 from, REAL64 to, REAL32 gain)
{
    return [=](REAL64, time_t now) {
        for (DataBlock &block : DataArray)
            for (INT32 j = 0; j < block.ncounts; j++) {
                const REAL64 t = block.tbeg + (j + 1) * (REAL64)block.sint;
                if (t >= (REAL64)now - from && t < (REAL64)now - to)
                    block.fData[j] *= gain;
            }
    };
}

/* No samples from `from` to `to` seconds after the start of the window's line `line` (the
 * last one when -1); from the clock `fillFrom` on (when not 0) they come back as a late
 * packet after the newest block. */
Mend BreakIn(int line, REAL64 from, REAL64 to, time_t fillFrom = 0)
{
    return [=](REAL64 begtime, time_t now) {
        const REAL64 start =
            begtime + shape.RowSeconds() * (line < 0 ? shape.Rows() - 1 : line);
        std::vector<DataBlock> kept;
        std::vector<REAL32> gap;
        REAL64 gapStart = 0;
        REAL32 sint = 0;
        for (DataBlock &block : DataArray) {
            const REAL64 end = BlockEndTime(block);
            if (end <= start + from || block.tbeg >= start + to) {
                kept.push_back(std::move(block));
                continue;
            }
            /* Split around the break: the samples before it, then those after. */
            std::vector<REAL32> before, after;
            REAL64 afterStart = 0;
            for (INT32 j = 0; j < block.ncounts; j++) {
                const REAL64 t = block.tbeg + (j + 1) * (REAL64)block.sint;
                if (t < start + from) {
                    before.push_back(block.fData[j]);
                } else if (t >= start + to) {
                    if (after.empty())
                        afterStart = t - block.sint;
                    after.push_back(block.fData[j]);
                } else {
                    if (gap.empty())
                        gapStart = t - block.sint;
                    gap.push_back(block.fData[j]);
                    sint = block.sint;
                }
            }
            for (auto *part : {&before, &after}) {
                if (part->empty())
                    continue;
                DataBlock b = MakeDataBlock(block.sint, part == &before ? block.tbeg : afterStart,
                                            (INT32)part->size());
                b.fData = std::move(*part);
                kept.push_back(std::move(b));
            }
        }
        if (fillFrom != 0 && now >= fillFrom && !gap.empty()) {
            DataBlock late = MakeDataBlock(sint, gapStart, (INT32)gap.size());
            late.fData = std::move(gap);
            kept.push_back(std::move(late));
        }
        DataArray = std::move(kept);
    };
}

Mend Break(REAL64 from, REAL64 to)
{
    return BreakIn(-1, from, to);
}

/* The mend at the clock `at` only. */
Mend Once(time_t at, const Mend &mend)
{
    return [=](REAL64 begtime, time_t now) {
        if (now == at)
            mend(begtime, now);
    };
}

/* From the clock `from` on, a late packet of line 10 after the newest block (a copy of its
 * first block, swollen): the walks of the means and strokes have passed its line when they
 * meet it, so its line keeps its key. */
Mend LateBlock(time_t from)
{
    return [=](REAL64 begtime, time_t now) {
        if (now < from)
            return;
        for (const DataBlock &block : DataArray) {
            if (block.tbeg < begtime + 10 * shape.RowSeconds())
                continue;
            DataBlock late = MakeDataBlock(block.sint, block.tbeg, block.ncounts);
            for (INT32 j = 0; j < block.ncounts; j++)
                late.fData[j] = block.fData[j] * 5;
            DataArray.push_back(std::move(late));
            return;
        }
    };
}

/* Events in an old line, in the last line before the hour's end (from the second run on)
 * and after it. */
const char kWarmEvents[] =
    "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|"
    "MagType|Magnitude|MagAuthor|EventLocationName\n"
    "ev1|2023-11-14T10:15:00|35.1|-106.6|10|us|us|us|ev1|mb|5.2|us|NEW MEXICO\n"
    "ev2|2023-11-14T22:58:00|35.1|-106.6|10|us|us|us|ev2|ml|3.1|us|LAST LINE\n"
    "ev3|2023-11-14T23:01:00|35.1|-106.6|10|us|us|us|ev3|ml|4.0|us|NEXT HOUR\n";

/* Runs that draw only the lines that changed and take the other rows from the picture
 * kept beside the cache draw what runs from scratch draw, minute after minute across an
 * hour's end: strokes clipped over the neighbouring lines, breaks, colours, zones and
 * shapes, and the scale, events and label drawn over a picture kept without them. */
TEST_F(PlotterTest, WarmRunsDrawingChangedLinesDrawWhatRunsFromScratchDraw)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no font";
    const time_t start = (kNow / 3600 + 1) * 3600 - 150;   /* 2.5 minutes before an hour */
    ScratchDir dir(true);
    MakeWarmAndFresh(dir);
    WriteFile(dir / "ev.txt", kWarmEvents);
    const std::string events = "events=" + (dir / "ev.txt");
    struct Case {
        const char *name;
        std::vector<std::string> words;
        Mend mend;
    };
    const std::vector<Case> cases = {
        {"swell over neighbours", {"clip=4"}, Swell(400, 0, 300)},
        {"swell ending before the last line", {"clip=3"}, Swell(5000, 3700, 500)},
        {"break in the last line", {}, Break(3350, 3450)},
        {"colours and zone", {"colors=000000,1F3FBF,8F4F00", "clipcolor=00AF00",
                              "tz=Europe/Zurich", "clip=2"}, Swell(300, 60, 200)},
        {"calibrated", {"calib=0.8", "calper=1.5", "ratio=0.002"}, nullptr},
        {"large shape", {"width=1500", "height=900", "hours=12", "minutes=30",
                         "thumbscale=0.3", "clip=5"}, Swell(900, 0, 400)},
        {"quarter hours", {"minutes=15", "hours=6", "clip=2"}, Swell(200, 0, 100)},
        {"late packet of an old line", {}, LateBlock(start + 120)},
        {"shaded breaks", {"gaps=shade", "label=on"}, Break(3350, 3450)},
        {"shaded break filled late", {"gaps=shade", "clip=2"}, BreakIn(12, 600, 900, start + 120)},
        {"swell of one run in the last line", {"clip=4"}, Once(start + 60, Swell(120, 0, 400))},
        {"detrended", {"detrend=on", "clip=2", "label=on"}, Swell(300, 60, 200)},
        {"detrended, late packet of an old line", {"detrend=on"}, LateBlock(start + 120)},
        {"auto scale, events and label", {"ratio=auto", events, "label=on"},
         Swell(300, 60, 200)},
        {"auto scale of quarter hours", {"ratio=auto", "minutes=15", "hours=6", "label=on"},
         Swell(5000, 3700, 500)},
    };
    for (const Case &c : cases) {
        std::filesystem::remove("warm/c.bin.bands");
        std::filesystem::remove("warm/c.bin.pixels");
        for (int minute = 0; minute < 5; minute++) {
            const time_t now = start + 60 * minute;
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(now));
            FillCaches(now, 0, c.mend);
            ExpectWarmRunDrawsAsFresh(now, c.words);
            KeptPicture kept;   /* whole, for the next run to draw by lines */
            EXPECT_TRUE(ReadPixelFile("warm/c.bin.pixels", kept));
        }
    }
}

/* The rows of lines that did not change come from the kept picture: a mark put in it far
 * from the last line stays (its band compressed anew: the band file goes), and nothing
 * else differs. */
TEST_F(PlotterTest, RowsOfUnchangedLinesComeFromTheKeptPicture)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no font";
    ScratchDir dir(true);
    MakeWarmAndFresh(dir);
    FillCaches(kNow - 60);
    ExpectWarmRunDrawsAsFresh(kNow - 60, {});
    KeptPicture kept;
    ASSERT_TRUE(ReadPixelFile("warm/c.bin.pixels", kept));
    ASSERT_TRUE(kept.grey);
    const size_t row = (size_t)kept.width * 2, marked = 100;
    std::fill(kept.pixels.begin() + (long)(marked * row),
              kept.pixels.begin() + (long)((marked + 1) * row), 0);
    ASSERT_TRUE(WritePixelFile("warm/c.bin.pixels", kept));
    std::filesystem::remove("warm/c.bin.bands");
    FillCaches(kNow);
    RunWarmAndFresh(kNow, {});
    heli_test::PngPixels warm = heli_test::ReadPng("warm/out.png");
    heli_test::PngPixels fresh = heli_test::ReadPng("fresh/out.png");
    ASSERT_EQ(warm.pixels.size(), fresh.pixels.size());
    const size_t stride = warm.width * (size_t)warm.channels;
    size_t differ = 0, elsewhere = 0;
    for (size_t i = 0; i < warm.pixels.size(); i++)
        if (warm.pixels[i] != fresh.pixels[i])
            (i / stride == marked ? differ : elsewhere)++;
    EXPECT_GT(differ, 0u);
    EXPECT_EQ(elsewhere, 0u);
}

/* A band file older than the picture file (put back by hand, or left by a run whose band
 * file was not written) lends no band unchecked: the pixels are those of a fresh run. */
TEST_F(PlotterTest, AnOlderBandFileIsCheckedBandByBand)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no font";
    ScratchDir dir(true);
    MakeWarmAndFresh(dir);
    const time_t start = kNow - 600;
    FillCaches(start);
    ExpectWarmRunDrawsAsFresh(start, {});
    std::filesystem::copy_file("warm/c.bin.bands", "older.bands");
    FillCaches(start + 60, 2000);   /* the fourth line changed since the older band file */
    ExpectWarmRunDrawsAsFresh(start + 60, {});
    std::filesystem::copy_file("older.bands", "warm/c.bin.bands",
                               std::filesystem::copy_options::overwrite_existing);
    FillCaches(start + 120, 2000);
    ExpectWarmRunDrawsAsFresh(start + 120, {});
}

/* The samples of a finished hour changed under the same block headers (a cache mended by
 * hand): its mean is worked out again, not taken from the band file. */
TEST_F(PlotterTest, ChangedSamplesOfAFinishedHourAreNotTakenFromTheBandFile)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no font";
    ScratchDir dir(true);
    MakeWarmAndFresh(dir);
    FillCaches(kNow);
    ExpectWarmRunDrawsAsFresh(kNow, {});
    FillCaches(kNow, 2000);
    ExpectWarmRunDrawsAsFresh(kNow, {});
}

/* The offset in the cache file of a sample of the first record starting in [from, to) that
 * is none of its first, middle and last. */
size_t InnerSampleOffset(const std::string &cache, REAL64 from, REAL64 to)
{
    const std::string bytes = ReadFile(cache);
    size_t at = 0;
    while (at + sizeof(DATAHEAD) <= bytes.size()) {
        DATAHEAD head;
        memcpy(&head, bytes.data() + at, sizeof head);
        if (head.tbeg >= from && head.tbeg < to && head.ncounts > 4)
            return at + sizeof head + sizeof(REAL32);
        at += sizeof head + (size_t)head.ncounts * sizeof(REAL32);
    }
    ADD_FAILURE() << "no record starts in the span";
    return 0;
}

void Overwrite(const std::string &path, size_t at, const void *bytes, size_t n)
{
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((std::streamoff)at);
    f.write((const char *)bytes, (std::streamsize)n);
}

struct timespec ModifiedAt(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

void SetModified(const std::string &path, struct timespec when)
{
    const struct timespec times[2] = {when, when};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

/* An index beside the cache that is missing, damaged, made for another state of the file or
 * for another file costs a walk of the cache, never a wrong picture: one sample of a
 * finished hour changed in place (none of its block's first, middle and last) is drawn,
 * and the index written anew.  An index behind a cache that only grew is extended. */
TEST_F(PlotterTest, IndexNotOfItsCacheIsMadeAnewAndThePictureDrawnFromTheCache)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no font";
    struct Case {
        const char *name;
        /* Done to the warm folder's index after the sample changed in both caches; the
         * caches' modification times are then put back, unless `touched`. */
        std::function<void()> index;
        bool touched;
    };
    auto replaced = [] {
        std::filesystem::copy_file("warm/c.bin", "warm/c.bin.new");
        std::filesystem::rename("warm/c.bin.new", "warm/c.bin");
    };
    const std::vector<Case> cases = {
        {"missing", [] { std::filesystem::remove("warm/c.bin.index"); }, false},
        {"damaged", [] {
             /* the start time of the sixth record, in the middle of the entries */
             const unsigned char flip = 0x40;
             const size_t at = 112 + 5 * sizeof(IndexEntry) + offsetof(IndexEntry, tbeg) + 5;
             std::string bytes = ReadFile("warm/c.bin.index");
             bytes[at] = (char)(bytes[at] ^ flip);
             WriteFile("warm/c.bin.index", bytes);
         }, false},
        {"of the file before", [] {}, true},
        {"of the file replaced", replaced, false},
    };
    ScratchDir dir(true);
    MakeWarmAndFresh(dir);
    REAL64 begtime, endtime;
    ComputeWindow(kNow, &begtime, &endtime);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove("warm/c.bin.bands");
        std::filesystem::remove("warm/c.bin.pixels");
        FillCaches(kNow);
        ExpectWarmRunDrawsAsFresh(kNow, {});
        const struct timespec before = ModifiedAt("warm/c.bin");
        for (const char *cache : {"warm/c.bin", "fresh/c.bin"}) {
            const size_t at = InnerSampleOffset(cache, begtime + 3 * 3600, begtime + 4 * 3600);
            const REAL32 spike = 9000;
            Overwrite(cache, at, &spike, sizeof spike);
        }
        c.index();
        if (c.touched)
            SetModified("warm/c.bin", {before.tv_sec + 1, before.tv_nsec});
        else
            SetModified("warm/c.bin", before);
        ExpectWarmRunDrawsAsFresh(kNow, {});
        heli_test::PngPixels kept = heli_test::ReadPng("warm/out.png");
        ExpectWarmRunDrawsAsFresh(kNow, {});   /* from the index written anew */
        EXPECT_TRUE(heli_test::ReadPng("warm/out.png").pixels == kept.pixels);
    }

    /* A record appended behind the index's back, as by a run that died before extending it. */
    FillCaches(kNow - 60);
    ExpectWarmRunDrawsAsFresh(kNow - 60, {});
    struct stat made {};
    ASSERT_EQ(stat("warm/c.bin.index", &made), 0);
    for (const char *cache : {"warm/c.bin", "fresh/c.bin"}) {
        DATAHEAD head;
        memset(&head, 0, sizeof head);
        memcpy(head.sta, "GOLD", 4);
        memcpy(head.chan, "BHZ", 3);
        memcpy(head.lcode, "00", 2);
        head.sint = 0.2f;
        head.tbeg = (REAL64)kNow - 63;
        head.ncounts = 250;
        std::string record((const char *)&head, sizeof head);
        for (int j = 0; j < head.ncounts; j++) {
            const REAL32 v = (REAL32)(j % 7) * 900;
            record.append((const char *)&v, sizeof v);
        }
        std::ofstream(cache, std::ios::app | std::ios::binary) << record;
    }
    ExpectWarmRunDrawsAsFresh(kNow, {});
    struct stat extended {};
    ASSERT_EQ(stat("warm/c.bin.index", &extended), 0);
    EXPECT_EQ(extended.st_ino, made.st_ino);
    EXPECT_EQ(extended.st_size, made.st_size + (off_t)sizeof(IndexEntry));
}

INSTANTIATE_TEST_SUITE_P(Runs, RunGolden, ::testing::ValuesIn(kRuns), [](const auto &info) {
    std::string name = info.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

} // namespace
