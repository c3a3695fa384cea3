#include <gtest/gtest.h>

#include <stdlib.h>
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
