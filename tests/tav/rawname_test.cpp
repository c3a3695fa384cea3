/* Stream names of native miniSEED packets, from the fixture records of the miniSEED reader's
 * tests: the name comes from the record header, lowered, and the decoder never reads past
 * the bytes the packet says it holds. */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "tav.h"
#include "liss_test_util.h"

namespace {

using Bytes = std::vector<UINT8>;

const char *const kFixtures[] = {
    "int16_be.mseed",  "int16_le.mseed",  "int32_be.mseed",  "int32_le.mseed",
    "steim1_be.mseed", "steim1_le.mseed", "steim2_be.mseed", "steim2_le.mseed",
};

Bytes ReadFixture(const char *file)
{
    return liss_test::ReadFile(std::string(HELI_TEST_DATA "/../liss/") + file);
}

/* A miniSEED packet over exactly `used` bytes of its own heap block, so that a read past
 * them is an overread a sanitizer reports. */
struct MseedPacket {
    std::unique_ptr<UINT8[]> payload;
    TAV_RAW_PACKET raw;

    MseedPacket(const Bytes &record, size_t used)
    {
        memset(&raw, 0, sizeof raw);
        payload.reset(new UINT8[used > 0 ? used : 1]);
        memcpy(payload.get(), record.data(), used < record.size() ? used : record.size());
        raw.hdr.desc.type = TAV_TYPE_MSEED;
        raw.hdr.len.used = (UINT32) used;
        raw.hdr.len.native = (UINT32) used;
        raw.payload = payload.get();
    }
};

void ExpectName(const TAV_STREAM_NAME &name, const char *sta, const char *chn, const char *loc,
                const char *chnloc)
{
    EXPECT_STREQ(name.sta, sta);
    EXPECT_STREQ(name.chn, chn);
    EXPECT_STREQ(name.loc, loc);
    EXPECT_STREQ(name.chnloc, chnloc);
}

TEST(RawPacketStreamName, MiniSeedRecordsOfEveryEncodingAndByteOrderAreNamed)
{
    for (const char *file : kFixtures) {
        SCOPED_TRACE(file);
        const Bytes record = ReadFixture(file);
        ASSERT_EQ(record.size(), 512u) << "fixture missing";
        MseedPacket packet(record, record.size());
        TAV_STREAM_NAME name;
        memset(&name, 'x', sizeof name);
        ASSERT_EQ(tavRawPacketStreamName(&name, &packet.raw, NULL), &name);
        ExpectName(name, "anmo", "bhz", "00", "bhz00");
    }
}

TEST(RawPacketStreamName, MiniSeedCodesAreLoweredAndABlankLocationStaysBlank)
{
    Bytes record = ReadFixture("steim2_le.mseed");
    ASSERT_EQ(record.size(), 512u);
    memcpy(&record[8], "XYZ12", 5);  /* station fills its five bytes */
    memcpy(&record[13], "  ", 2);
    memcpy(&record[15], "LH ", 3);   /* channel of two letters */

    MseedPacket packet(record, record.size());
    TAV_STREAM_NAME name;
    ASSERT_EQ(tavRawPacketStreamName(&name, &packet.raw, NULL), &name);
    ExpectName(name, "xyz12", "lh", "  ", "lh");
}

/* The decoder must stop at the packet's used length, whatever the record claims. */
TEST(RawPacketStreamName, MiniSeedRecordLongerThanThePayloadHasNoName)
{
    const Bytes record = ReadFixture("steim1_be.mseed");
    ASSERT_EQ(record.size(), 512u);
    for (size_t used : {0, 20, 47, 48, 63, 511}) {
        SCOPED_TRACE(used);
        MseedPacket packet(record, used);
        TAV_STREAM_NAME name;
        errno = 0;
        EXPECT_EQ(tavRawPacketStreamName(&name, &packet.raw, NULL), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(RawPacketStreamName, MiniSeedRecordsThatAreNotDataRecordsHaveNoName)
{
    const Bytes good = ReadFixture("int32_be.mseed");
    ASSERT_EQ(good.size(), 512u);
    struct Case {
        const char *what;
        size_t at;
        Bytes bytes;
    };
    const Case cases[] = {
        {"log channel", 15, {'l', 'O', 'g'}},
        {"zero rate factor", 32, {0, 0}},
        {"zero rate multiplier", 34, {0, 0}},
        {"no samples", 30, {0, 0}},
        {"no blockette 1000 (first blockette offset 0)", 46, {0, 0}},
        {"encoding 0", 52, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes record = good;
        memcpy(&record[c.at], c.bytes.data(), c.bytes.size());
        MseedPacket packet(record, record.size());
        TAV_STREAM_NAME name;
        errno = 0;
        EXPECT_EQ(tavRawPacketStreamName(&name, &packet.raw, NULL), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(RawPacketStreamName, MiniSeedPacketWithoutPayloadHasNoName)
{
    TAV_RAW_PACKET raw;
    memset(&raw, 0, sizeof raw);
    raw.hdr.desc.type = TAV_TYPE_MSEED;
    raw.hdr.len.used = 512;
    TAV_STREAM_NAME name;
    errno = 0;
    EXPECT_EQ(tavRawPacketStreamName(&name, &raw, NULL), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
