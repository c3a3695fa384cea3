/* ZUN code: golden vectors, the values that cannot be coded, the wrap across the 32-bit
 * range, random round trips and the bounded expander's refusal of bad input. */
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "util.h"

namespace {

typedef std::vector<UINT8> Bytes;
typedef std::vector<INT32> Series;

Bytes Compress(const Series &series)
{
    Bytes out(UTIL_ZUN_MAX_BYTES(series.size()) + 1);
    UINT32 n = utilZunCompressINT32(out.data(), series.data(), (UINT32) series.size());
    EXPECT_NE(n, 0xFFFFFFFFu);
    out.resize(n == 0xFFFFFFFFu ? 0 : n);
    return out;
}

struct Vector {
    Series series;
    Bytes code;
};

const Vector GoldenVectors[] = {
    {{0}, {0x00}},
    {{-1}, {0x03}},
    {{63}, {0x7E}},
    {{64}, {0x80, 0x01}},
    {{-64}, {0x81, 0x01}},
    {{2147483647}, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
    {{-2147483647}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    {{100, 103, 95}, {0xC8, 0x01, 0x06, 0x11}},
    /* 2147483647 then -2147483647: the wrapped difference is 2. */
    {{2147483647, -2147483647}, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0x04}},
    /* up across the range (wraps to -2), then back down (wraps to 2). */
    {{-2147483647, 2147483647, -2147483647}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x05, 0x04}},
};

TEST(Zun, GoldenVectorsCodeAndExpand)
{
    for (const Vector &v : GoldenVectors) {
        SCOPED_TRACE(testing::PrintToString(v.series));
        EXPECT_EQ(Compress(v.series), v.code);

        Series back(v.series.size());
        INT32 last = utilZunExpandINT32(back.data(), v.code.data(), (UINT32) back.size());
        EXPECT_EQ(back, v.series);
        EXPECT_EQ(last, v.series.back());

        Series bounded(v.series.size(), 12345);
        UINT32 consumed = 0;
        EXPECT_TRUE(utilZunExpandINT32Bounded(bounded.data(), (UINT32) bounded.size(), v.code.data(),
                                              (UINT32) v.code.size(), &consumed));
        EXPECT_EQ(bounded, v.series);
        EXPECT_EQ(consumed, v.code.size());
    }
}

TEST(Zun, NegativeZeroDecodesAsZero)
{
    const UINT8 code[] = {0x05, 0x01};
    INT32 out[2];
    EXPECT_EQ(utilZunExpandINT32(out, code, 2), -2);
    EXPECT_EQ(out[1], -2);
}

TEST(Zun, MinimumValueCannotBeCoded)
{
    const Series cases[] = {
        {INT32_MIN},              /* as the first value */
        {0, INT32_MIN},           /* a step of exactly -2147483648 */
        {1000, 1000 + INT32_MIN}, /* the same step elsewhere in the range */
        {-1, INT32_MAX},          /* +2147483648, which wraps to -2147483648 */
        {1, 2, 3, 3 + INT32_MIN}, /* late in the series */
    };
    for (const Series &series : cases) {
        SCOPED_TRACE(testing::PrintToString(series));
        Bytes out(UTIL_ZUN_MAX_BYTES(series.size()));
        EXPECT_EQ(utilZunCompressINT32(out.data(), series.data(), (UINT32) series.size()), 0xFFFFFFFFu);
    }
    /* -2147483648 as a later sample is fine when its step is not: 5 to it wraps to 2147483643. */
    const Series later = {5, INT32_MIN};
    EXPECT_EQ(Compress(later), (Bytes{0x0A, 0xF6, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(Zun, EmptySeriesReadsAndWritesNothing)
{
    INT32 out = 7;
    EXPECT_EQ(utilZunCompressINT32(NULL, NULL, 0), 0u);
    EXPECT_EQ(utilZunExpandINT32(&out, NULL, 0), 0);
    EXPECT_EQ(out, 7);
    UINT32 consumed = 99;
    EXPECT_TRUE(utilZunExpandINT32Bounded(NULL, 0, NULL, 0, &consumed));
    EXPECT_EQ(consumed, 0u);
}

/* Random walks with jumps to the extremes: every width of value and every wrap. */
Series RandomSeries(std::mt19937 &rng, size_t n)
{
    const INT32 extremes[] = {INT32_MAX, INT32_MIN + 1, 0, -1, 1, INT32_MAX - 1, -INT32_MAX / 2};
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<INT32> small(-200, 200);
    std::uniform_int_distribution<INT32> any(INT32_MIN + 1, INT32_MAX);
    Series series;
    INT32 value = 0;
    while (series.size() < n) {
        int kind = pick(rng);
        if (kind < 6) {
            value = (INT32) ((UINT32) value + (UINT32) small(rng));
        } else if (kind < 8) {
            value = any(rng);
        } else {
            value = extremes[rng() % (sizeof(extremes) / sizeof(extremes[0]))];
        }
        INT32 step = series.empty() ? value : (INT32) ((UINT32) value - (UINT32) series.back());
        if (value == INT32_MIN || step == INT32_MIN) continue;
        series.push_back(value);
    }
    return series;
}

TEST(Zun, RandomSeriesWithExtremesRoundTrip)
{
    std::mt19937 rng(20261221);
    for (int round = 0; round < 200; round++) {
        Series series = RandomSeries(rng, 1 + rng() % 300);
        Bytes code = Compress(series);
        ASSERT_LE(code.size(), UTIL_ZUN_MAX_BYTES(series.size()));

        Series back(series.size());
        EXPECT_EQ(utilZunExpandINT32(back.data(), code.data(), (UINT32) back.size()), series.back());
        ASSERT_EQ(back, series) << "round " << round;

        Series bounded(series.size());
        UINT32 consumed = 0;
        ASSERT_TRUE(utilZunExpandINT32Bounded(bounded.data(), (UINT32) bounded.size(), code.data(),
                                              (UINT32) code.size(), &consumed));
        ASSERT_EQ(bounded, series);
        ASSERT_EQ(consumed, code.size());
    }
}

TEST(ZunBounded, TruncatedInputFailsWithoutReadingPastTheBuffer)
{
    const Series series = {2147483647, 0, 64, -100000, 5};
    const Bytes code = Compress(series);
    for (size_t cut = 0; cut < code.size(); cut++) {
        SCOPED_TRACE(cut);
        /* An exact-size heap copy, so a sanitizer build sees any read past the end. */
        std::unique_ptr<UINT8[]> src(new UINT8[cut]);
        memcpy(src.get(), code.data(), cut);
        Series out(series.size());
        UINT32 consumed = 12345;
        errno = 0;
        EXPECT_FALSE(utilZunExpandINT32Bounded(out.data(), (UINT32) out.size(), src.get(), (UINT32) cut, &consumed));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_LE(consumed, cut);
    }
}

TEST(ZunBounded, ValueLongerThanFiveBytesFails)
{
    /* 1 as the first sample, then a value whose fifth byte still says "more follows". */
    const UINT8 code[] = {0x02, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00};
    INT32 out[3];
    UINT32 consumed = 0;
    errno = 0;
    EXPECT_FALSE(utilZunExpandINT32Bounded(out, 3, code, sizeof(code), &consumed));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(consumed, 1u); /* stopped at the start of the bad value */
    EXPECT_EQ(out[0], 1);

    /* Five bytes exactly is still a value. */
    const UINT8 longest[] = {0xFE, 0xFF, 0xFF, 0xFF, 0x0F};
    EXPECT_TRUE(utilZunExpandINT32Bounded(out, 1, longest, sizeof(longest), NULL));
    EXPECT_EQ(out[0], INT32_MAX);
}

TEST(ZunBounded, NullBuffersFailAndTrailingBytesAreAllowed)
{
    const UINT8 code[] = {0xC8, 0x01, 0x06, 0x11, 0x00, 0x00};
    INT32 out[3];
    errno = 0;
    EXPECT_FALSE(utilZunExpandINT32Bounded(NULL, 3, code, sizeof(code), NULL));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(utilZunExpandINT32Bounded(out, 3, NULL, sizeof(code), NULL));
    EXPECT_EQ(errno, EINVAL);

    UINT32 consumed = 0;
    EXPECT_TRUE(utilZunExpandINT32Bounded(out, 3, code, sizeof(code), &consumed));
    EXPECT_EQ(consumed, 4u);
    EXPECT_EQ(out[2], 95);
}

TEST(ZunLong, SameCodeOverLongAndRefusesOutOfRange)
{
    const long series[] = {100, 103, 95, 2147483647, -2147483647};
    const Bytes expected = Compress({100, 103, 95, 2147483647, -2147483647});
    UINT8 code[32];
    long n = util_lcomp(code, series, 5);
    ASSERT_EQ(n, (long) expected.size());
    EXPECT_EQ(Bytes(code, code + n), expected);

    long back[5];
    EXPECT_EQ(util_ldcmp(back, code, 5), -2147483647L);
    EXPECT_EQ(memcmp(back, series, sizeof(series)), 0);
    EXPECT_EQ(util_ldcmp(back, code, 0), 0L);

    const long minimum[] = {-2147483647L - 1};
    EXPECT_EQ(util_lcomp(code, minimum, 1), -1L);
    if (sizeof(long) > 4) {
        const long tooLarge[] = {0, (long) 1 << 40};
        EXPECT_EQ(util_lcomp(code, tooLarge, 2), -1L);
    }
}

TEST(ZunShort, SixteenBitFormWrapsAtSixteenBits)
{
    const short series[] = {100, 103, 95, 32767, -32767, 0};
    UINT8 code[3 * 6];
    long n = util_scomp(code, series, 6);
    /* 100, 103, 95 as in the 32-bit code; 32767 - 95 = 32672 (3 bytes); 32767 to -32767
     * wraps to 2; -32767 to 0 is 32767 (3 bytes). */
    const Bytes expected = {0xC8, 0x01, 0x06, 0x11, 0xC0, 0xFE, 0x03, 0x04, 0xFE, 0xFF, 0x03};
    ASSERT_EQ(n, (long) expected.size());
    EXPECT_EQ(Bytes(code, code + n), expected);

    short back[6];
    EXPECT_EQ(util_sdcmp(back, code, 6), 0);
    EXPECT_EQ(memcmp(back, series, sizeof(series)), 0);

    const short minimum[] = {-32768};
    const short wrapsToMinimum[] = {-1, 32767};
    EXPECT_EQ(util_scomp(code, minimum, 1), -1L);
    EXPECT_EQ(util_scomp(code, wrapsToMinimum, 2), -1L);
}

} // namespace
