/* The time structure, the sample interval and the blockette readers. */
#include <gtest/gtest.h>

#include <errno.h>

#include "liss.h"
#include "liss_test_util.h"

using namespace liss_test;

namespace {

/* The fixtures' start, 2026 day 355 08:15:42.1230, as libmseed wrote it big-endian. */
const UINT8 kTimeBig[10] = {0x07, 0xEA, 0x01, 0x63, 0x08, 0x0F, 0x2A, 0x00, 0x04, 0xCE};
// The same time as kTimeBig with each two-byte field swapped: 0x07EA is 2026, 0x0163 is day 355
// and 0x04CE is 1230 ten-thousandths. Hour, minute, second and the filler byte are single bytes,
// so they stay where they are.
const UINT8 kTimeLittle[10] = {0xEA, 0x07, 0x63, 0x01, 0x08, 0x0F, 0x2A, 0x00, 0xCE, 0x04};

/* The 10 bytes of a time written in the host's order. */
void HostTime(UINT8 *out, UINT16 year, UINT16 day, UINT8 hour, UINT8 minute, UINT8 second, UINT16 tenk)
{
    // Copying the bytes of the value keeps the host's order, and needs no alignment of `out`. A
    // caller that swaps its values first gets the reverse order from the same code.
    memcpy(out, &year, 2);
    memcpy(out + 2, &day, 2);
    out[4] = hour;
    out[5] = minute;
    out[6] = second;
    out[7] = 0;
    memcpy(out + 8, &tenk, 2);
}

} // namespace

TEST(LissTime, BothOrdersOfTheTimeStructureGiveTheSameTime)
{
    // Both flags start at 7, which is neither of the expected values, so the checks below prove
    // that the call stored them.
    UINT32 order_big = 7, order_little = 7;
    const REAL64 big = lissSeedTimeToEpoch(kTimeBig, &order_big);
    const REAL64 little = lissSeedTimeToEpoch(kTimeLittle, &order_little);
    EXPECT_NEAR(big, kFixtureStart, 1e-5);
    // Only the comparison with the fixture's start needs a tolerance: both orders yield the same
    // fields, so the two results must be equal to the last bit.
    EXPECT_EQ(big, little);
    // The flag is 1 when the structure was in the host's order and 0 when its fields had to be
    // swapped.
    EXPECT_EQ(order_big, HostIsBig() ? 1u : 0u);
    EXPECT_EQ(order_little, HostIsBig() ? 0u : 1u);
}

TEST(LissTime, WritesTheStructureInEitherOrder)
{
    const UINT8 *host = HostIsBig() ? kTimeBig : kTimeLittle;
    const UINT8 *reverse = HostIsBig() ? kTimeLittle : kTimeBig;
    UINT8 out[10];
    EXPECT_EQ(lissEpochTimeToSeed(out, kFixtureStart, 1), out);
    EXPECT_EQ(memcmp(out, host, 10), 0);
    lissEpochTimeToSeed(out, kFixtureStart, 0);
    EXPECT_EQ(memcmp(out, reverse, 10), 0);
}

/* Ten-thousandths below a millisecond are dropped; years after 2038 in the host's order are
 * read as they stand, and so is a record in the reverse order from 2049. */
TEST(LissTime, FractionsAndYearsAcrossTheRange)
{
    struct Case {
        UINT16 year, day;
        UINT8 hour, minute, second;
        UINT16 tenk;
        // Seconds since 1970. Nine ten-thousandths are under a millisecond and give 0.0, while 19
        // give one millisecond.
        REAL64 expected;
    } cases[] = {
        {1970, 1, 0, 0, 0, 9, 0.0},
        {1970, 1, 0, 0, 1, 19, 1.001},
        {2000, 60, 0, 0, 0, 0, 951782400.0},      /* 29 February 2000 */
        {2040, 1, 12, 0, 0, 0, 2208988800.0 + 43200.0},
        {2049, 100, 0, 0, 0, 0, 2493072000.0 + 99 * 86400.0},
        {2100, 365, 23, 59, 59, 9990, 4133980800.0 - 0.001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.year);
        UINT8 host[10], reverse[10];
        HostTime(host, c.year, c.day, c.hour, c.minute, c.second, c.tenk);
        // The cast cuts the promoted result back to 16 bits: 2049 is 0x0801, the shifts give
        // 0x080108, and 0x0108 is kept.
        HostTime(reverse, (UINT16) (c.year >> 8 | c.year << 8), (UINT16) (c.day >> 8 | c.day << 8), c.hour,
                 c.minute, c.second, (UINT16) (c.tenk >> 8 | c.tenk << 8));
        UINT32 o1, o2;
        EXPECT_NEAR(lissSeedTimeToEpoch(host, &o1), c.expected, 1e-5);
        EXPECT_NEAR(lissSeedTimeToEpoch(reverse, &o2), c.expected, 1e-5);
        EXPECT_EQ(o1, 1u);
        EXPECT_EQ(o2, 0u);
    }
}

TEST(LissSint, FollowsTheSignsOfFactorAndMultiplier)
{
    // A positive value multiplies the rate and a negative one divides it: 20 and 5 give 100
    // samples a second, so 0.01 s, while 1 and -10 give 0.1 a second, so 10 s. A zero in either
    // gives the interval 0.0.
    struct Case {
        short f, m;
        REAL64 sint;
    } cases[] = {{40, 1, 0.025}, {20, 5, 0.01}, {1, -10, 10.0}, {-10, 1, 10.0},
                 {-60, -1, 60.0}, {0, 1, 0.0}, {1, 0, 0.0}};
    for (const Case &c : cases) {
        LISS_FSDH h = {};
        h.srfact = c.f;
        h.srmult = c.m;
        EXPECT_DOUBLE_EQ(lissSint(&h), c.sint) << c.f << " " << c.m;
    }
}

TEST(LissBlockettes, TypeAndOffsetInEitherOrder)
{
    const UINT8 blk[4] = {0x03, 0xE8, 0x00, 0x38};
    const bool host_big = HostIsBig();
    INT32 next = -1;
    EXPECT_EQ(lissTypeAndOffset(blk, &next, host_big ? FALSE : TRUE), 1000);
    EXPECT_EQ(next, 56);
    // Read in the wrong order, the type is 0xE803, which as a signed 16-bit value is -6141. The
    // offset is not sign-extended and comes back as 14336.
    EXPECT_EQ(lissTypeAndOffset(blk, &next, host_big ? TRUE : FALSE), (INT16) 0xE803);
    EXPECT_EQ(next, 0x3800);
    const UINT8 far[4] = {0x00, 0x64, 0xFF, 0xF0};
    EXPECT_EQ(lissTypeAndOffset(far, &next, host_big ? FALSE : TRUE), 100);
    // An offset with its top bit set must stay 65520; sign extension would turn it into -16.
    EXPECT_EQ(next, 0xFFF0);
}

TEST(LissBlockettes, Blockette1000InEitherOrderElseEinval)
{
    const UINT8 big[8] = {0x03, 0xE8, 0x00, 0x38, 11, 1, 12, 0};
    const UINT8 little[8] = {0xE8, 0x03, 0x38, 0x00, 10, 0, 9, 0};
    LISS_B1000 b = {};
    // No order is passed in: the reader has to recognise type 1000 in either order and swap `next`
    // to match.
    ASSERT_TRUE(lissUnpackB1000(&b, big));
    EXPECT_EQ(b.next, 56);
    EXPECT_EQ(b.format, 11);
    EXPECT_EQ(b.order, 1);
    // The length stays the exponent as stored: 12 stands for 4096 bytes.
    EXPECT_EQ(b.length, 12);
    ASSERT_TRUE(lissUnpackB1000(&b, little));
    EXPECT_EQ(b.next, 56);
    EXPECT_EQ(b.format, 10);
    EXPECT_EQ(b.order, 0);
    EXPECT_EQ(b.length, 9);

    const UINT8 other[8] = {0x03, 0xE9, 0x00, 0x00, 11, 1, 12, 0};
    errno = 0;
    EXPECT_FALSE(lissUnpackB1000(&b, other));
    EXPECT_EQ(errno, EINVAL);
}

/* Codes are copied at their widths; station, channel and network lose trailing blanks, the
 * location keeps its blanks. */
TEST(LissFsdh, CodesAndSequenceNumber)
{
    Record rec = ReadFile(FixturePath("int32_be.mseed"));
    ASSERT_EQ(rec.size(), 512u);
    // The digits are decimal despite the leading zeros; read as octal they would give 34.
    memcpy(&rec[0], "000042", 6);
    memcpy(&rec[8], "AB   ", 5);
    memcpy(&rec[13], "  ", 2);
    memcpy(&rec[15], "H  ", 3);
    memcpy(&rec[18], "X ", 2);
    LISS_FSDH h;
    lissUnpackFSDH(&h, rec.data());
    EXPECT_EQ(h.seqno, 42);
    EXPECT_STREQ(h.staid, "AB");
    EXPECT_STREQ(h.locid, "  ");
    EXPECT_STREQ(h.chnid, "H");
    EXPECT_STREQ(h.netid, "X");

    // Full-width codes have no terminator in the record, and the next field follows at once, so
    // each copy must stop at its width and add its own.
    memcpy(&rec[8], "ABCDE", 5);
    memcpy(&rec[13], "1 ", 2);
    memcpy(&rec[15], "BHN", 3);
    memcpy(&rec[18], "NZ", 2);
    lissUnpackFSDH(&h, rec.data());
    EXPECT_STREQ(h.staid, "ABCDE");
    EXPECT_STREQ(h.locid, "1 ");
    EXPECT_STREQ(h.chnid, "BHN");
    EXPECT_STREQ(h.netid, "NZ");
}
