// Decompression of time-series packets: ZUN expansion of int32 and logger packets, byte
// order of uncompressed packets, input bounds and the reused output buffer.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "tav.h"

namespace {

// A packet record whose data points at `bytes` (not owned), as the session's ts1 does.
struct Packet {
    // Its data pointer leads into the bytes member of this same object, so a Packet is built in
    // place and not copied: a copy's record would still point at the first object's buffer.
    TAV_GENERIC_TS ts;
    std::vector<UINT8> bytes;

    Packet(UINT8 comp, UINT8 type, UINT8 order, UINT32 nsamp, std::vector<UINT8> data)
        : bytes(std::move(data))
    {
        memset(&ts, 0, sizeof(ts));
        tavStaChnLocToStreamName("pfo", "bhz", "00", &ts.hdr.name);
        ts.hdr.srate = {40, 1, 0.0};
        ts.hdr.tofs = {1000.0, 1};
        // Fits 100 samples at 40 per second: 1000 + 99 * 0.025 = 1002.475. Other sample counts
        // keep these times, since the tests only ask that they are carried over.
        ts.hdr.tols = {1002.475, 2};
        // The values differ from one another, so that a swapped or dropped field shows in the
        // comparison.
        ts.hdr.status = {1, 2, 3, 4, 5.0, 6};
        ts.hdr.nsamp = nsamp;
        ts.hdr.desc = {comp, type, order, 4};
        ts.hdr.nbytes = (UINT32) bytes.size();
        // Gives even an empty packet a real buffer. It must come before data() is taken, because
        // reserve may move the bytes.
        bytes.reserve(bytes.size() + 1);
        ts.data = bytes.data();
    }
};

// The output record, like the session's ts2: owns its growing buffer.
struct Output {
    TAV_GENERIC_TS ts;
    Output() { memset(&ts, 0, sizeof(ts)); tavInitGenericTS(&ts); }
    // A non-zero nalloc means that the record owns its buffer. It is released with free, so
    // whatever grows it must allocate from the malloc family.
    ~Output() { if (ts.nalloc != 0) free(ts.data); }
};

// Mixes small steps with large ones of both signs, so the coded values differ in length. With
// start 0, samples 5, 6 and 7 are -4975, -5964 and 49: a step of -989, then one of +6013.
std::vector<INT32> Ramp(UINT32 n, INT32 start)
{
    std::vector<INT32> samples(n);
    for (UINT32 i = 0; i < n; i++) samples[i] = start + (INT32) (i * i) - (INT32) (i % 7) * 1000;
    return samples;
}

// Codes into a buffer of the macro's upper bound and then shrinks it to the length the coder
// returned. The extra byte keeps the pointer real when there are no samples.
std::vector<UINT8> Zun(const std::vector<INT32> &samples)
{
    std::vector<UINT8> out(UTIL_ZUN_MAX_BYTES(samples.size()) + 1);
    UINT32 n = utilZunCompressINT32(out.data(), samples.data(), (UINT32) samples.size());
    EXPECT_NE(n, 0xFFFFFFFFu);
    out.resize(n);
    return out;
}

// Copies with memcpy, so the offset behind a packet header needs no alignment for INT32.
std::vector<INT32> SamplesOf(const TAV_GENERIC_TS *ts, UINT32 offset, UINT32 n)
{
    std::vector<INT32> out(n);
    memcpy(out.data(), (const UINT8 *) ts->data + offset, n * 4);
    return out;
}

// Covers the fields that decompression must carry over. Length, compression and byte order are
// left out because the expansion changes them.
void ExpectHeaderKept(const TAV_GENERIC_TSHDR &got, const TAV_GENERIC_TSHDR &src)
{
    EXPECT_STREQ(got.name.chnloc, src.name.chnloc);
    EXPECT_EQ(got.srate.factor, src.srate.factor);
    EXPECT_EQ(got.tofs.value, src.tofs.value);
    EXPECT_EQ(got.tols.value, src.tols.value);
    EXPECT_EQ(got.tols.status, src.tols.status);
    EXPECT_EQ(memcmp(&got.status, &src.status, sizeof(src.status)), 0);
    EXPECT_EQ(got.nsamp, src.nsamp);
    EXPECT_EQ(got.desc.type, src.desc.type);
    EXPECT_EQ(got.desc.size, src.desc.size);
}

TEST(Decompress, ZunBytesExpandToTheSeries)
{
    // The bytes hold differences: C8 01 is 200 in 7-bit groups, low group first, which is 100
    // doubled; 06 is 3 doubled; 11 is 17, or 8 doubled plus a sign bit. So 100, then 100 + 3 =
    // 103, then 103 - 8 = 95.
    Packet src(TAV_COMP_ZUN, TAV_TYPE_INT32, 1, 3, {0xC8, 0x01, 0x06, 0x11});
    Output out;
    ASSERT_EQ(tavDecompressGenericTS(&src.ts, &out.ts), &out.ts);
    EXPECT_EQ(SamplesOf(&out.ts, 0, 3), (std::vector<INT32>{100, 103, 95}));
    EXPECT_EQ(out.ts.hdr.nbytes, 12u);
}

// The ZUN code carries no byte order: both labels give host-order samples labelled so.
TEST(Decompress, Int32PacketOfEitherOrderGivesHostOrderSamples)
{
    for (UINT8 order : {1, 2}) {
        SCOPED_TRACE((int) order);
        std::vector<INT32> samples = Ramp(100, -5000);
        Packet src(TAV_COMP_ZUN, TAV_TYPE_INT32, order, 100, Zun(samples));
        Output out;
        ASSERT_EQ(tavDecompressGenericTS(&src.ts, &out.ts), &out.ts);
        EXPECT_EQ(out.ts.hdr.nbytes, 400u);
        EXPECT_EQ(out.ts.hdr.desc.comp, TAV_COMP_NONE);
        EXPECT_EQ(out.ts.hdr.desc.order, TAV_ORDER_HOST);
        EXPECT_EQ(out.ts.hdr.desc.type, TAV_TYPE_INT32);
        ExpectHeaderKept(out.ts.hdr, src.ts.hdr);
        EXPECT_EQ(SamplesOf(&out.ts, 0, 100), samples);
        EXPECT_EQ(src.ts.hdr.desc.comp, TAV_COMP_ZUN);  // source untouched
    }
}

// Builds a recognisable header of hdrlen bytes, A0, A1 and so on, followed by the coded samples.
// The byte at offset 56 is replaced by fmt, which decides for ZUN10 whether the packet is
// accepted.
std::vector<UINT8> LoggerPacket(UINT32 hdrlen, const std::vector<INT32> &samples, UINT8 fmt)
{
    std::vector<UINT8> bytes(hdrlen);
    for (UINT32 i = 0; i < hdrlen; i++) bytes[i] = (UINT8) (0xA0 + i);
    if (hdrlen > 56) bytes[56] = fmt;
    std::vector<UINT8> coded = Zun(samples);
    bytes.insert(bytes.end(), coded.begin(), coded.end());
    return bytes;
}

TEST(Decompress, LoggerPacketsKeepTheirHeader)
{
    // Header length depends on the type: 60 bytes for ZUN5 to ZUN8, 64 for ZUN9 and ZUN10. The
    // samples start right behind it, with no gap after a 60-byte header.
    struct { UINT8 type; UINT32 hdrlen; } cases[] = {
        {TAV_TYPE_ZUN5, 60}, {TAV_TYPE_ZUN6, 60}, {TAV_TYPE_ZUN7, 60}, {TAV_TYPE_ZUN8, 60},
        {TAV_TYPE_ZUN9, 64}, {TAV_TYPE_ZUN10, 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((int) c.type);
        std::vector<INT32> samples = Ramp(240, 7);
        Packet src(TAV_COMP_ZUN, c.type, 1, 240, LoggerPacket(c.hdrlen, samples, 0xCC));
        Output out;
        // Dirty the reused buffer first: the tail of a 60-byte header must not keep it.
        out.ts.data = malloc(2048);
        ASSERT_NE(out.ts.data, nullptr);
        memset(out.ts.data, 0xEE, 2048);
        out.ts.nalloc = 2048;
        ASSERT_EQ(tavDecompressGenericTS(&src.ts, &out.ts), &out.ts);
        // 240 samples take 960 bytes. With a 64-byte header that makes 1024; with a 60-byte one it
        // makes 1020, and four zero bytes fill the rest.
        EXPECT_EQ(out.ts.hdr.nbytes, 1024u);
        EXPECT_EQ(out.ts.hdr.desc.comp, TAV_COMP_NONE);
        ExpectHeaderKept(out.ts.hdr, src.ts.hdr);
        EXPECT_EQ(memcmp(out.ts.data, src.bytes.data(), c.hdrlen), 0);
        EXPECT_EQ(SamplesOf(&out.ts, c.hdrlen, 240), samples);
        // Runs over bytes 1020 to 1023 for the short header and not at all for the long one.
        for (UINT32 i = c.hdrlen + 960; i < 1024; i++) {
            EXPECT_EQ(((UINT8 *) out.ts.data)[i], 0) << i;
        }
    }
}

TEST(Decompress, Zun10WithLoggerCompressedSamplesIsNotSupported)
{
    for (UINT8 fmt : {0x01, 0x02, 0x10, 0x20}) {
        Packet src(TAV_COMP_ZUN, TAV_TYPE_ZUN10, 1, 10, LoggerPacket(64, Ramp(10, 0), fmt));
        Output out;
        errno = 0;
        EXPECT_EQ(tavDecompressGenericTS(&src.ts, &out.ts), nullptr) << (int) fmt;
        EXPECT_EQ(errno, ENOTSUP);
    }
    // The counterpart to the refusals: the same packet with 0xCC at offset 56 expands, so it is
    // that byte which caused them.
    Packet ok(TAV_COMP_ZUN, TAV_TYPE_ZUN10, 1, 10, LoggerPacket(64, Ramp(10, 0), 0xCC));
    Output out;
    EXPECT_EQ(tavDecompressGenericTS(&ok.ts, &out.ts), &out.ts);
}

// Gives the values in the wanted byte order on any host: bytes are copied when host and wanted
// order agree and reversed otherwise. On a little-endian host 0x0102 lies in memory as 02 01 and
// is emitted as 01 02 for big-endian.
template <typename T>
std::vector<UINT8> Encode(const std::vector<T> &values, bool big)
{
    std::vector<UINT8> out;
    for (T v : values) {
        UINT8 b[sizeof(T)];
        memcpy(b, &v, sizeof(T));  // host order
        bool hostBig = TAV_ORDER_HOST == TAV_ORDER_BIG_ENDIAN;
        for (size_t i = 0; i < sizeof(T); i++) {
            out.push_back(big == hostBig ? b[i] : b[sizeof(T) - 1 - i]);
        }
    }
    return out;
}

// For uncompressed data the call returns the source record itself, with its bytes corrected where
// they lie and its order label updated. The output record must stay unused, hence nalloc 0. Both
// orders are tried, so on any host one run swaps and the other does not.
template <typename T>
void CheckHostOrder(UINT8 type, const std::vector<T> &values)
{
    for (bool big : {true, false}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        Packet src(TAV_COMP_NONE, type, big ? 1 : 2, (UINT32) values.size(),
                   Encode(values, big));
        UINT8 *before = src.bytes.data();
        Output out;
        ASSERT_EQ(tavDecompressGenericTS(&src.ts, &out.ts), &src.ts);
        EXPECT_EQ(src.ts.data, before);  // corrected in place
        EXPECT_EQ(out.ts.nalloc, 0u);
        EXPECT_EQ(src.ts.hdr.desc.order, TAV_ORDER_HOST);
        std::vector<T> got(values.size());
        memcpy(got.data(), src.ts.data, values.size() * sizeof(T));
        EXPECT_EQ(got, values);
    }
}

TEST(Decompress, UncompressedPlainTypesEndInHostOrder)
{
    CheckHostOrder<INT8>(TAV_TYPE_INT8, {1, -2, 127});
    CheckHostOrder<INT16>(TAV_TYPE_INT16, {0x0102, -3, 32767});
    CheckHostOrder<INT32>(TAV_TYPE_INT32, {0x01020304, -5, 100000});
    CheckHostOrder<INT64>(TAV_TYPE_INT64, {0x0102030405060708LL, -7});
    CheckHostOrder<REAL32>(TAV_TYPE_REAL32, {1.5f, -2.25f});
    CheckHostOrder<REAL64>(TAV_TYPE_REAL64, {1.5, -1e300});
}

TEST(Decompress, UncompressedPacketFormatsAreHandedOutUnchanged)
{
    // Walks the type numbers from ZUN8 to MSEED without a gap, so a number added between them must
    // also be passed through. The order label stays 1, since these bytes are not swapped.
    for (UINT8 type = TAV_TYPE_ZUN8; type <= TAV_TYPE_MSEED; type++) {
        Packet src(TAV_COMP_NONE, type, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8});
        Output out;
        ASSERT_EQ(tavDecompressGenericTS(&src.ts, &out.ts), &src.ts);
        EXPECT_EQ(src.ts.hdr.desc.order, 1);
        EXPECT_EQ(src.bytes, (std::vector<UINT8>{1, 2, 3, 4, 5, 6, 7, 8}));
    }
}

TEST(Decompress, RefusedPackets)
{
    // EINVAL stands for data that contradicts its header, ENOTSUP for a known but unhandled
    // combination. In "too few values" four samples are claimed and three coded; in "value cut"
    // the last byte, 0x86, has its top bit set but no successor; 0x40000000 samples of 4 bytes are
    // exactly 2^32, which wraps to 0 in 32 bits.
    struct { const char *what; UINT8 comp, type; UINT32 nsamp; std::vector<UINT8> data;
             int err; } cases[] = {
        {"uncompressed type 0", TAV_COMP_NONE, 0, 1, {0, 0, 0, 0}, EINVAL},
        {"uncompressed type 7", TAV_COMP_NONE, 7, 1, {0, 0, 0, 0}, EINVAL},
        {"uncompressed type 19", TAV_COMP_NONE, 19, 1, {0, 0, 0, 0}, EINVAL},
        {"steim2", TAV_COMP_STEIM2, TAV_TYPE_INT32, 1, {0}, ENOTSUP},
        {"gzip", TAV_COMP_GZIP, TAV_TYPE_INT32, 1, {0}, ENOTSUP},
        {"undefined compression", TAV_COMP_UNDEF, TAV_TYPE_INT32, 1, {0}, ENOTSUP},
        {"zun int16", TAV_COMP_ZUN, TAV_TYPE_INT16, 1, {0}, ENOTSUP},
        {"zun qdplus", TAV_COMP_ZUN, TAV_TYPE_QDPLUS, 1, {0}, ENOTSUP},
        {"too few values", TAV_COMP_ZUN, TAV_TYPE_INT32, 4, {0xC8, 0x01, 0x06, 0x11}, EINVAL},
        {"value cut", TAV_COMP_ZUN, TAV_TYPE_INT32, 2, {0xC8, 0x01, 0x86}, EINVAL},
        {"six-byte value", TAV_COMP_ZUN, TAV_TYPE_INT32, 1, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         EINVAL},
        {"int32 output beyond 32 bits", TAV_COMP_ZUN, TAV_TYPE_INT32, 0x40000000u, {0}, EINVAL},
        {"logger output beyond 32 bits", TAV_COMP_ZUN, TAV_TYPE_ZUN5, 0x3FFFFFF0u,
         std::vector<UINT8>(64), EINVAL},
        {"logger header cut", TAV_COMP_ZUN, TAV_TYPE_ZUN9, 0, std::vector<UINT8>(63), EINVAL},
        {"uncompressed int32 short", TAV_COMP_NONE, TAV_TYPE_INT32, 3,
         std::vector<UINT8>(11), EINVAL},
        {"uncompressed int16 short in host order", TAV_COMP_NONE, TAV_TYPE_INT16, 3,
         std::vector<UINT8>(5), EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The label steers the test: a case whose text contains "host order" is built in host
        // order, where no swap is needed and the length must be checked all the same. Rewording
        // that label changes what is tested.
        UINT8 order = strstr(c.what, "host order") ? TAV_ORDER_HOST : TAV_ORDER_BIG_ENDIAN;
        Packet src(c.comp, c.type, order, c.nsamp, c.data);
        Output out;
        errno = 0;
        EXPECT_EQ(tavDecompressGenericTS(&src.ts, &out.ts), nullptr);
        EXPECT_EQ(errno, c.err);
        // The length has to be checked before the first swap, because a refusal halfway would
        // leave the source partly reversed.
        EXPECT_EQ(src.bytes, c.data);  // nothing swapped or written
        EXPECT_EQ(out.ts.hdr.nbytes, 0u);
    }
    Packet src(TAV_COMP_ZUN, TAV_TYPE_INT32, 1, 1, {0});
    Output out;
    errno = 0;
    EXPECT_EQ(tavDecompressGenericTS(NULL, &out.ts), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(tavDecompressGenericTS(&src.ts, NULL), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// A header claiming far more samples than its bytes can code must not make the reused
// output buffer grow to gigabytes before the expansion fails.
TEST(Decompress, ClaimedSampleCountBeyondTheBytesGrowsNothing)
{
    // 0x3FFFFFFF * 4 = 0xFFFFFFFC still fits in 32 bits, so an overflow check alone does not stop
    // it. A coded value takes at least one byte, so three bytes can never hold that many samples.
    Packet src(TAV_COMP_ZUN, TAV_TYPE_INT32, 1, 0x3FFFFFFFu, {0xC8, 0x01, 0x06});
    Output out;
    errno = 0;
    EXPECT_EQ(tavDecompressGenericTS(&src.ts, &out.ts), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(out.ts.nalloc, 0u);
}

// Only the packet's nbytes are read, even when valid-looking bytes follow in memory.
TEST(Decompress, ReadsOnlyTheBytesThePacketCarries)
{
    Packet src(TAV_COMP_ZUN, TAV_TYPE_INT32, 1, 3, {0xC8, 0x01, 0x06, 0x11});
    // Lowered after construction: the fourth byte stays in memory, and with it these same bytes
    // would expand to three samples.
    src.ts.hdr.nbytes = 3;
    Output out;
    errno = 0;
    EXPECT_EQ(tavDecompressGenericTS(&src.ts, &out.ts), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Decompress, NoSamplesGiveAnEmptyPacket)
{
    // Zero samples from zero bytes is a success with an empty result, not a refusal.
    Packet src(TAV_COMP_ZUN, TAV_TYPE_INT32, 1, 0, {});
    Output out;
    ASSERT_EQ(tavDecompressGenericTS(&src.ts, &out.ts), &out.ts);
    EXPECT_EQ(out.ts.hdr.nbytes, 0u);
}

TEST(Decompress, OutputBufferGrowsOnceAndIsReused)
{
    Output out;
    Packet small(TAV_COMP_ZUN, TAV_TYPE_INT32, 1, 100, Zun(Ramp(100, 1)));
    ASSERT_EQ(tavDecompressGenericTS(&small.ts, &out.ts), &out.ts);
    // The buffer grows to just what is needed: 100 * 4 = 400 here, 1000 * 4 = 4000 below.
    EXPECT_EQ(out.ts.nalloc, 400u);

    Packet large(TAV_COMP_ZUN, TAV_TYPE_INT32, 1, 1000, Zun(Ramp(1000, 2)));
    ASSERT_EQ(tavDecompressGenericTS(&large.ts, &out.ts), &out.ts);
    EXPECT_EQ(out.ts.nalloc, 4000u);
    // Noted only after the second growth, since growing may move the buffer.
    VOID *buffer = out.ts.data;
    EXPECT_EQ(SamplesOf(&out.ts, 0, 1000), Ramp(1000, 2));

    // Alternates small and large packets: nalloc must go on giving the capacity, not the last
    // length, or the large packet would allocate again in each round.
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(tavDecompressGenericTS(&small.ts, &out.ts), &out.ts);
        ASSERT_EQ(tavDecompressGenericTS(&large.ts, &out.ts), &out.ts);
        EXPECT_EQ(out.ts.data, buffer);
        EXPECT_EQ(out.ts.nalloc, 4000u);
    }
    EXPECT_EQ(out.ts.hdr.nbytes, 4000u);
}

}  // namespace
