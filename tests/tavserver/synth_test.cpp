#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "synth.h"

namespace {

constexpr double kRate = 40.0;

/* Reconnection and repeated requests rely on every window of a stream being the same
 * samples, whichever block boundaries the requests fall on. */
TEST(Synth, BlockFillMatchesSingleSamples)
{
    UINT64 seed = synthSeed("ANMO", "BHZ", "00");
    const INT64 first = (INT64)(1766275200.0 * kRate) + 123;   /* 2025-12-21, any day works */
    std::vector<INT32> block(4000);
    synthFill(seed, kRate, first, block.data(), block.size());
    for (size_t i = 0; i < block.size(); i += 37)
        EXPECT_EQ(block[i], synthSample(seed, kRate, first + (INT64)i)) << i;

    std::vector<INT32> tail(1000);
    synthFill(seed, kRate, first + 3000, tail.data(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), block.begin() + 3000));
}

/* The fast fill gives exactly the integers of the full formula: many streams, rates and
 * windows, among them windows across midnight, through the daily earthquakes, and a whole
 * day at one sample per second. */
TEST(Synth, FastFillGivesTheReferenceSamples)
{
    struct Window {
        double rate;
        double start;   /* seconds since 1970 */
        size_t count;
    };
    const double day = 1766275200.0;   /* 2025-12-21 00:00:00 UTC */
    size_t n_events = 0;
    const SYNTH_EVENT *events = synthEvents(&n_events);
    std::vector<Window> windows = {
        {1.0, day, 86400},                       /* a whole day */
        {40.0, day - 20.0, 4000},                /* across midnight */
        {100.0, day + 3 * 86400.0 - 5.0, 8000},
        {0.1, day - 86400.0 * 3.3, 3000},        /* several days in one fill */
        {200.0, 9.9e9, 3000},                    /* far in the future */
        {200.0, 1e11, 3000},
        {40.0, 2 * 86400.0 + 0.5, 2000},         /* the first days since 1970 */
        {40.0, 100.0, 1000},
        {20.0, -5000.0, 1000},                   /* before 1970 */
    };
    for (size_t e = 0; e < n_events; ++e) windows.push_back({40.0, day + events[e].origin - 30.0, 20000});
    unsigned state = 12345;
    for (int k = 0; k < 30; ++k) {
        state = state * 1103515245u + 12345u;
        const double rates[] = {1.0, 20.0, 40.0, 50.0, 100.0, 250.0};
        windows.push_back({rates[state % 6], day - (state % 3650) * 86400.0 + (state % 86400), 1000});
    }
    const char *stations[] = {"ANMO", "syn", "ld07", "a", "KONO", "deaf", "x1"};
    for (const Window &w : windows) {
        for (const char *sta : stations) {
            SCOPED_TRACE(std::string(sta) + " at " + std::to_string(w.rate) + " from " + std::to_string(w.start));
            UINT64 seed = synthSeed(sta, "BHZ", "00");
            INT64 first = (INT64)floor(w.start * w.rate);
            std::vector<INT32> fast(w.count), reference(w.count);
            synthFill(seed, w.rate, first, fast.data(), w.count);
            synthFillReference(seed, w.rate, first, reference.data(), w.count);
            size_t differ = 0;
            for (size_t i = 0; i < w.count; ++i) differ += fast[i] != reference[i];
            ASSERT_EQ(differ, 0u);
        }
    }
}

TEST(Synth, StreamsDifferAndRepeat)
{
    UINT64 a = synthSeed("ANMO", "BHZ", "00");
    EXPECT_EQ(a, synthSeed("ANMO", "BHZ", "00"));
    EXPECT_NE(a, synthSeed("ANMO", "BHN", "00"));
    EXPECT_NE(synthSeed("AB", "C", ""), synthSeed("A", "BC", ""));
}

/* The quiet hours stay within a few traces' worth of counts while the largest daily event
 * is far bigger, so a helicorder shows both noise and earthquakes. */
TEST(Synth, QuietNoiseAndLargeEvent)
{
    UINT64 seed = synthSeed("ANMO", "BHZ", "00");
    const INT64 day = (INT64)(1766275200.0 * kRate);
    auto peak = [&](double fromSecond, double seconds) {
        std::vector<INT32> v((size_t)(seconds * kRate));
        synthFill(seed, kRate, day + (INT64)(fromSecond * kRate), v.data(), v.size());
        long m = 0;
        for (INT32 s : v) m = std::max(m, labs(s));
        return m;
    };
    long quiet = peak(3.5 * 3600, 600);
    EXPECT_GT(quiet, 50);
    EXPECT_LT(quiet, 2000);
    size_t n = 0;
    const SYNTH_EVENT *ev = synthEvents(&n);
    ASSERT_GE(n, 3u);
    size_t largest = 0;
    for (size_t i = 1; i < n; ++i)
        if (ev[i].amplitude > ev[largest].amplitude) largest = i;
    EXPECT_GT(peak(ev[largest].origin, 900), 50 * quiet);
}

}  // namespace
