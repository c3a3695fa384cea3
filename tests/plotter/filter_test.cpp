/* The Butterworth filters: the design against reference gains of an independent design
 * (SciPy, kept in butterworth_reference.txt, made by scripts/butterworth_reference.py), the
 * causal run, and the filtered store: joins, restarts after breaks, raw counts kept. */
#include <cmath>
#include <fstream>
#include <sstream>

#include "display.h"
#include "plotter_test_util.h"

using namespace plottest;

namespace {

FilterSpec Spec(const std::string &kind, REAL64 f1, REAL64 f2 = 0)
{
    FilterSpec s;
    s.kind = kind == "hp" ? FilterKind::kHighPass
             : kind == "lp" ? FilterKind::kLowPass
                            : FilterKind::kBandPass;
    s.f1 = f1;
    s.f2 = f2;
    return s;
}

TEST(Butterworth, GainMatchesTheReferenceWithinATenthOfADecibel)
{
    std::ifstream in(std::string(HELI_TEST_DATA) + "/butterworth_reference.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string kind;
        REAL64 f1, f2, rate, f, db;
        ASSERT_TRUE(fields >> kind >> f1 >> f2 >> rate >> f >> db) << line;
        const std::vector<Biquad> sections = DesignButterworth(Spec(kind, f1, f2), rate);
        ASSERT_EQ(sections.size(), kind == "bp" ? 4u : 2u) << line;
        EXPECT_NEAR(20 * std::log10(SectionsGain(sections, rate, f)), db, 0.1) << line;
        checked++;
    }
    EXPECT_GT(checked, 50);
}

TEST(Butterworth, NoDesignForCornersOutsideTheBand)
{
    EXPECT_TRUE(DesignButterworth(Spec("lp", 50), 100).empty());        /* at Nyquist */
    EXPECT_TRUE(DesignButterworth(Spec("bp", 1, 5), 8).empty());         /* above it */
    EXPECT_TRUE(DesignButterworth(Spec("hp", 0.5), 0).empty());
    EXPECT_TRUE(DesignButterworth(Spec("bp", 5, 1), 100).empty());
    EXPECT_FALSE(DesignButterworth(Spec("lp", 49), 100).empty());
}

/* Peak of the last second of a 20 s sine of amplitude 1000 on an offset of 50000 counts. */
REAL64 SteadyAmplitude(const FilterSpec &spec, REAL64 rate, REAL64 f)
{
    const size_t n = (size_t)(20 * rate);
    std::vector<REAL32> x(n);
    for (size_t i = 0; i < n; i++)
        x[i] = (REAL32)(50000 + 1000 * std::sin(2 * pi * f * (REAL64)i / rate));
    FilterSegment(DesignButterworth(spec, rate), x.data(), n);
    REAL64 peak = 0;
    for (size_t i = n - (size_t)rate; i < n; i++)
        peak = std::max(peak, std::fabs((REAL64)x[i]));
    return peak;
}

TEST(Butterworth, RunPassesAndStopsSinesAsDesigned)
{
    const FilterSpec bp = Spec("bp", 1, 5);
    EXPECT_NEAR(SteadyAmplitude(bp, 100, 2.2), 1000, 5);
    EXPECT_NEAR(SteadyAmplitude(bp, 100, 5), 1000 / std::sqrt(2.0), 10);
    EXPECT_LT(SteadyAmplitude(bp, 100, 20), 1000 * 0.01);
    EXPECT_NEAR(SteadyAmplitude(Spec("hp", 0.5), 40, 0.5), 1000 / std::sqrt(2.0), 10);
}

TEST(Butterworth, StartsFromTheFirstSampleWithoutRinging)
{
    /* A constant offset through a high-pass is zero from the first sample on. */
    std::vector<REAL32> x(4000, 123456.0f);
    FilterSegment(DesignButterworth(Spec("hp", 0.5), 100), x.data(), x.size());
    for (REAL32 v : x)
        ASSERT_LT(std::fabs(v), 0.05f);
    /* A low-pass passes it unchanged. */
    std::vector<REAL32> y(100, -777.0f);
    FilterSegment(DesignButterworth(Spec("lp", 1), 100), y.data(), y.size());
    EXPECT_NEAR(y.front(), -777.0f, 0.01f);
    EXPECT_NEAR(y.back(), -777.0f, 0.01f);
}

TEST(Butterworth, DamagedSampleIsDroppedAndTheFilterStartsAgain)
{
    std::vector<REAL32> x(300, 1000.0f);
    x[100] = NAN;
    std::fill(x.begin() + 101, x.end(), 9000.0f);   /* a step across the damaged sample */
    FilterSegment(DesignButterworth(Spec("hp", 0.5), 100), x.data(), x.size());
    EXPECT_TRUE(std::isnan(x[100]));
    EXPECT_LT(std::fabs(x[101]), 0.05f);
    EXPECT_LT(std::fabs(x[299]), 0.05f);
}

/* The sections taken plainly, one sample after the other through each in turn, started
 * from the steady state of the first sample of every stretch between damaged samples. */
std::vector<REAL32> PlainRun(const std::vector<Biquad> &sections, const std::vector<REAL32> &x)
{
    std::vector<REAL32> y(x.size());
    std::vector<REAL64> w1(sections.size()), w2(sections.size());
    bool started = false;
    for (size_t i = 0; i < x.size(); i++) {
        if (!std::isfinite(x[i])) {
            y[i] = NAN;
            started = false;
            continue;
        }
        REAL64 v = x[i];
        for (size_t k = 0; k < sections.size(); k++) {
            const Biquad &s = sections[k];
            if (!started)
                w1[k] = w2[k] = v / (1 + s.a1 + s.a2);
            const REAL64 w = v - s.a1 * w1[k] - s.a2 * w2[k];
            v = s.b0 * w + s.b1 * w1[k] + s.b2 * w2[k];
            w2[k] = w1[k];
            w1[k] = w;
        }
        started = true;
        y[i] = (REAL32)v;
    }
    return y;
}

TEST(Butterworth, RunMatchesTheSectionsTakenPlainly)
{
    /* Damaged samples leave stretches of every length from 1 to 9 samples between them,
     * then a long one; some of them infinite. */
    std::vector<REAL32> x;
    unsigned seed = 5;
    for (size_t len = 1; len <= 9; len++) {
        for (size_t i = 0; i < len; i++) {
            seed = seed * 1103515245u + 12345u;
            x.push_back(20000.0f + (REAL32)((seed >> 16) % 2001) - 1000);
        }
        x.push_back(len % 3 == 0 ? INFINITY : NAN);
    }
    for (size_t i = 0; i < 3001; i++)
        x.push_back(20000.0f + 3000.0f * (REAL32)std::sin(0.05 * (REAL64)i));
    struct Case {
        FilterSpec spec;
        REAL64 rate;
    } cases[] = {{Spec("hp", 0.5), 100}, {Spec("lp", 1), 100}, {Spec("bp", 1, 5), 100},
                 {Spec("bp", 0.004, 0.05), 1}};
    for (const Case &c : cases) {
        const std::vector<Biquad> sections = DesignButterworth(c.spec, c.rate);
        const std::vector<REAL32> want = PlainRun(sections, x);
        std::vector<REAL32> got = x;
        FilterSegment(sections, got.data(), got.size());
        for (size_t i = 0; i < x.size(); i++) {
            if (std::isnan(want[i]))
                ASSERT_TRUE(std::isnan(got[i])) << DescribeFilter(c.spec) << " at " << i;
            else
                ASSERT_NEAR(got[i], want[i], 0.01) << DescribeFilter(c.spec) << " at " << i;
        }
    }
}

TEST(FilterWords, ParseAndAuto)
{
    struct Case {
        const char *text;
        bool ok;
        FilterKind kind;
        REAL64 f1, f2;
    } cases[] = {
        {"hp:0.5", true, FilterKind::kHighPass, 0.5, 0},
        {"LP:2", true, FilterKind::kLowPass, 2, 0},
        {"bp:1:5", true, FilterKind::kBandPass, 1, 5},
        {"auto", true, FilterKind::kAuto, 0, 0},
        {"bp:5:1", false, FilterKind::kNone, 0, 0},
        {"bp:1", false, FilterKind::kNone, 0, 0},
        {"hp:", false, FilterKind::kNone, 0, 0},
        {"hp:-1", false, FilterKind::kNone, 0, 0},
        {"hp:1x", false, FilterKind::kNone, 0, 0},
        {"hp:nan", false, FilterKind::kNone, 0, 0},
        {"notch:50", false, FilterKind::kNone, 0, 0},
    };
    for (const Case &c : cases) {
        FilterSpec s;
        EXPECT_EQ(ParseFilter(c.text, &s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s.kind, c.kind) << c.text;
            EXPECT_EQ(s.f1, c.f1) << c.text;
            EXPECT_EQ(s.f2, c.f2) << c.text;
        }
    }
    EXPECT_EQ(DescribeFilter(AutoFilter("BHZ")), "bp 1-5 Hz");
    EXPECT_EQ(DescribeFilter(AutoFilter("hhn")), "bp 1-5 Hz");
    EXPECT_EQ(DescribeFilter(AutoFilter("EHZ")), "hp 0.5 Hz");
    EXPECT_EQ(DescribeFilter(AutoFilter("SHZ")), "hp 0.5 Hz");
    EXPECT_EQ(DescribeFilter(AutoFilter("LHZ")), "bp 0.004-0.05 Hz");
    EXPECT_EQ(DescribeFilter(AutoFilter("VHZ")), "lp 0.004 Hz");
    EXPECT_EQ(DescribeFilter(AutoFilter("XYZ")), "");
}

class DrawStoreTest : public PlotterTest {
protected:
    static constexpr REAL64 kBegin = 1699999200.0;
    void Add(REAL64 tbeg, std::vector<REAL32> samples, REAL32 sint = 0.01f)
    {
        DataBlock b = MakeDataBlock(sint, tbeg, (INT32)samples.size());
        b.fData = std::move(samples);
        DataArray.push_back(std::move(b));
    }
    static std::vector<REAL32> Noise(size_t n, REAL32 offset, unsigned seed)
    {
        std::vector<REAL32> v(n);
        for (REAL32 &x : v) {
            seed = seed * 1103515245u + 12345u;
            x = offset + (REAL32)((seed >> 16) % 2001) - 1000;
        }
        return v;
    }
};

TEST_F(DrawStoreTest, BlocksThatFollowOnJoinWithoutASeam)
{
    const std::vector<REAL32> all = Noise(3000, 20000, 7);
    ASSERT_TRUE(ParseFilter("bp:1:5", &filterSpec));
    Add(kBegin + 10, all);
    const SampleView filtered = BuildDrawStore(DataArray, kBegin)[0].fData;
    const std::vector<REAL32> whole(filtered.begin(), filtered.end());
    DataArray.clear();
    /* Stored out of order, as a cache and a later fetch may leave them. */
    Add(kBegin + 10 + 1000 * 0.01, std::vector<REAL32>(all.begin() + 1000, all.end()));
    Add(kBegin + 10, std::vector<REAL32>(all.begin(), all.begin() + 1000));
    const std::vector<DataBlock> view = BuildDrawStore(DataArray, kBegin);
    for (size_t i = 0; i < 1000; i++)
        ASSERT_FLOAT_EQ(view[1].fData[i], whole[i]) << i;
    for (size_t i = 0; i < 2000; i++)
        ASSERT_NEAR(view[0].fData[i], whole[1000 + i], 1e-3) << i;
    /* The store itself keeps the raw counts. */
    EXPECT_EQ(DataArray[1].fData, std::vector<REAL32>(all.begin(), all.begin() + 1000));
}

TEST_F(DrawStoreTest, AfterABreakTheFilterStartsAgainFromTheNewLevel)
{
    ASSERT_TRUE(ParseFilter("hp:0.5", &filterSpec));
    Add(kBegin + 10, std::vector<REAL32>(500, 1000.0f));
    /* 2.5 sample intervals later, at another level: no step response rings into it. */
    Add(kBegin + 10 + 5.0 + 0.025, std::vector<REAL32>(500, 90000.0f));
    const std::vector<DataBlock> view = BuildDrawStore(DataArray, kBegin);
    for (REAL32 v : view[1].fData)
        ASSERT_LT(std::fabs(v), 0.5f);
    /* Within two intervals the blocks are one signal and the step does ring. */
    DataArray[1].tbeg = kBegin + 10 + 5.0 + 0.015;
    EXPECT_GT(std::fabs(BuildDrawStore(DataArray, kBegin)[1].fData[5]), 1000.0f);
}

TEST_F(DrawStoreTest, ChannelTheFilterCannotServeIsDrawnUnfiltered)
{
    ASSERT_TRUE(ParseFilter("bp:1:5", &filterSpec));
    Add(kBegin + 10, {1.0f, 2.0f, 3.0f}, 1.0f);   /* 1 sps: 5 Hz is above Nyquist */
    testing::internal::CaptureStderr();
    const std::vector<DataBlock> view = BuildDrawStore(DataArray, kBegin);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(view[0].fData, std::vector<REAL32>({1.0f, 2.0f, 3.0f}));
    EXPECT_NE(err.find("bp 1-5 Hz cannot be made"), std::string::npos) << err;
}

/* A corner far below the sample rate cannot be drawn in double precision (a high-pass at
 * 1e-8 Hz on 20 sps drew nothing): such a filter is refused with a message naming it, the
 * samples drawn as they are and the label saying so; a corner at the bound still passes a
 * sine beside a large offset. */
TEST_F(DrawStoreTest, FilterTooLowForTheRateIsRefusedAndSaid)
{
    for (const char *word : {"hp:1e-8", "bp:1e-9:1"}) {
        ResetSettings();
        qsta = "A";
        qchan = "BHZ";
        ASSERT_TRUE(ParseFilter(word, &filterSpec));
        Add(kBegin + 10, Noise(4000, 5000, 7), 0.05f);
        testing::internal::CaptureStderr();
        const std::vector<DataBlock> view = BuildDrawStore(DataArray, kBegin);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(view[0].fData == std::vector<REAL32>(DataArray[0].fData.begin(),
                                                         DataArray[0].fData.end()))
            << word;
        EXPECT_NE(err.find("helicorder: filter " + DescribeFilter(filterSpec) +
                           " refused at 20 samples per second"),
                  std::string::npos)
            << err;
        std::string stale;
        EXPECT_NE(LabelText(-1, 0, &stale).find("unfiltered (" + DescribeFilter(filterSpec) +
                                                " refused)"),
                  std::string::npos);
    }
    const struct {
        FilterSpec spec;
        bool good;
    } bounds[] = {
        {{FilterKind::kHighPass, 2e-5, 0}, true},
        {{FilterKind::kHighPass, 1.9e-5, 0}, false},
        {{FilterKind::kLowPass, 1e-7, 0}, false},
        {{FilterKind::kBandPass, 2e-5, 1}, true},
        {{FilterKind::kBandPass, 1e-9, 1}, false},
    };
    for (const auto &b : bounds)
        EXPECT_EQ(CornersBuildWell(b.spec, 20), b.good) << b.spec.f1;

    /* At the bound: a high-pass passes a 1 Hz sine of 1000 counts riding on 1e7 counts. */
    const FilterSpec edge{FilterKind::kHighPass, 1e-6 * 20, 0};
    std::vector<REAL32> x(200000);
    for (size_t i = 0; i < x.size(); i++)
        x[i] = (REAL32)(1e7 + 1000 * std::sin(2 * pi * (REAL64)i / 20));
    FilterSegment(DesignButterworth(edge, 20), x.data(), x.size());
    double squares = 0;
    for (size_t i = x.size() / 2; i < x.size(); i++)
        squares += (double)x[i] * x[i];
    EXPECT_NEAR(std::sqrt(squares / (double)(x.size() / 2)), 1000 / std::sqrt(2.0), 10);
}

/* The store's samples are shared with the buffer the cache was read into: the drawn copy
 * must be one of its own, with a filter or with detrend alone. */
TEST_F(DrawStoreTest, RunKeepsRawCountsInTheStoreAndTheCache)
{
    for (const char *words : {"filter=auto detrend=on", "detrend=on", "filter=hp:0.1"}) {
        ScratchDir dir(false);
        const time_t now = 1700000000;
        REAL64 begtime, endtime;
        ComputeWindow(now, &begtime, &endtime);
        ResetSettings();
        qsta = "ANMO";
        qchan = "BHZ";
        cacheFileName = dir / "c.bin";
        Add(begtime + 60, Noise(2000, 5000, 3));
        const std::vector<REAL32> raw(DataArray[0].fData.begin(), DataArray[0].fData.end());
        SaveCache();
        ResetSettings();
        std::vector<std::string> argv = {"helicorder", "sta=ANMO", "chan=BHZ", "file=out.png",
                                         "cache=c.bin", "server=nonexistent.invalid"};
        std::istringstream extra(words);
        for (std::string w; extra >> w;)
            argv.push_back(w);
        Args args(argv);
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunHelicorder(args.argc(), args.argv(), now), kExitUnreachable) << words;
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(DataArray.size(), 1u) << words;
        EXPECT_EQ(DataArray[0].fData, raw) << words;
        ResetSettings();
        qsta = "ANMO";
        qchan = "BHZ";
        cacheFileName = dir / "c.bin";
        LoadCache();
        ASSERT_EQ(DataArray.size(), 1u) << words;
        EXPECT_EQ(DataArray[0].fData, raw) << words;
        CloseCache();
    }
}

TEST_F(DrawStoreTest, DetrendTakesTheHoursLineOff)
{
    bDetrend = TRUE;
    std::vector<REAL32> ramp(3600);
    for (int i = 0; i < 3600; i++)
        ramp[i] = (REAL32)(7000 + 3 * i);
    Add(kBegin, ramp, 1.0f);   /* the first hour: samples at kBegin + 1 .. kBegin + 3600 */
    Add(kBegin + 3600, {10.0f, 20.0f, 30.0f}, 1.0f);   /* the second hour: 10 per second */
    const std::vector<DataBlock> view = BuildDrawStore(DataArray, kBegin);
    for (REAL32 v : view[0].fData)
        ASSERT_NEAR(v, 0.0f, 0.01f);
    for (REAL32 v : view[1].fData)
        ASSERT_NEAR(v, 0.0f, 0.01f);
}

} // namespace
