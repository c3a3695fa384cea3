/* Decoding the fixture records kept under tests/liss/: one 512-byte record per encoding and
 * byte order, packed once by libmseed from FixtureSeries. The generator below rewrites them:
 *   liss_tests --gtest_also_run_disabled_tests --gtest_filter='*Regenerate*'          */
#include <gtest/gtest.h>

#include <memory>

#include "liss.h"
#include "liss_test_util.h"

using namespace liss_test;

namespace {

// Decodes stored miniSEED records and compares the result with the series they were packed from.
// DecodeFixture reads a file, unpacks it and returns the bytes together with the packet, since the
// packet's data pointer refers into those bytes and both must live equally long. The tests then
// check samples, header fields across byte orders, and a header-only decode. Where libmseed is
// available, a disabled test writes the same files the others read.
struct Decoded {
    Record bytes;
    LISS_PKT pkt;
    int result;
};

std::unique_ptr<Decoded> DecodeFixture(const Fixture &fx, UINT32 flags = LISS_DECOMP)
{
    auto d = std::make_unique<Decoded>();
    d->bytes = ReadFile(FixturePath(fx.file));
    // Null stands for a file of the wrong size only; a failed decode still returns an object, with
    // the code in result for the caller to check.
    if (d->bytes.size() != 512)
        return nullptr;
    d->result = lissUnpackMiniSeed(&d->pkt, d->bytes.data(), flags);
    return d;
}

} // namespace

TEST(LissFixtures, SamplesOfEveryEncodingAndOrderAreExact)
{
    for (const Fixture &fx : Fixtures()) {
        SCOPED_TRACE(fx.file);
        auto d = DecodeFixture(fx);
        ASSERT_TRUE(d) << "fixture missing or not 512 bytes";
        ASSERT_EQ(d->result, LISS_OK);
        EXPECT_EQ(d->pkt.status, LISS_OK);
        EXPECT_EQ(d->pkt.b1000.format, fx.encoding);
        EXPECT_EQ(d->pkt.order, fx.big ? 1u : 0u);
        // The source length is what remains after the data offset: 512 - 64 = 448 bytes for a
        // Steim record, 512 - 56 = 456 for a plain integer one.
        EXPECT_EQ(d->pkt.srclen, 512 - d->pkt.fsdh.bod);
        EXPECT_EQ(d->pkt.bod, d->bytes.data() + d->pkt.fsdh.bod);

        const std::vector<INT32> series = FixtureSeries(fx.encoding);
        const int nsamp = d->pkt.fsdh.nsamp;
        // The lower bound keeps the loop from passing on an almost empty record; the upper one
        // keeps it inside the series, which may be longer than one record holds.
        ASSERT_GT(nsamp, 50);
        ASSERT_LE((size_t) nsamp, series.size());
        for (int i = 0; i < nsamp; i++)
            ASSERT_EQ(d->pkt.data[i], series[i]) << "sample " << i;
    }
}

TEST(LissFixtures, BothByteOrdersGiveTheSameHeaderValues)
{
    const bool host_big = HostIsBig();
    // Fixtures are taken in pairs, so the list must hold an even number of entries, each
    // big-endian record directly before its little-endian twin.
    for (size_t i = 0; i < Fixtures().size(); i += 2) {
        const Fixture &be = Fixtures()[i], &le = Fixtures()[i + 1];
        SCOPED_TRACE(be.file);
        auto b = DecodeFixture(be, 0), l = DecodeFixture(le, 0);
        ASSERT_TRUE(b && l);
        ASSERT_EQ(b->result, LISS_OK);
        ASSERT_EQ(l->result, LISS_OK);
        const LISS_FSDH &x = b->pkt.fsdh, &y = l->pkt.fsdh;

        EXPECT_EQ(x.seqno, kFixtureSeqno);
        EXPECT_STREQ(x.staid, "ANMO");
        EXPECT_STREQ(x.locid, "00");
        EXPECT_STREQ(x.chnid, "BHZ");
        EXPECT_STREQ(x.netid, "IU");
        EXPECT_NEAR(x.start, kFixtureStart, 1e-5);
        EXPECT_DOUBLE_EQ(lissSint(&x), 1.0 / kFixtureRate);
        // The 48-byte header and the 8-byte blockette 1000 end at 56, where plain integers start;
        // Steim data starts at the next multiple of 64.
        EXPECT_EQ(x.bod, be.encoding == LISS_STEIM1 || be.encoding == LISS_STEIM2 ? 64 : 56);
        EXPECT_EQ(x.first, 48);
        // The length is a power of two: 2^9 = 512 bytes.
        EXPECT_EQ(b->pkt.b1000.length, 9);
        EXPECT_EQ(b->pkt.b1000.order, 1);
        EXPECT_EQ(l->pkt.b1000.order, 0);
        // In the header, order is 1 when the record matches the host and swap is its opposite,
        // unlike the packet's order, which is 1 for big-endian. On a little-endian host the
        // big-endian record gives order 0 and swap 1.
        EXPECT_EQ(x.order, host_big ? 1u : 0u);
        EXPECT_EQ(x.swap, host_big ? 0 : 1);
        EXPECT_EQ(y.order, host_big ? 0u : 1u);
        EXPECT_EQ(y.swap, host_big ? 1 : 0);

        EXPECT_EQ(x.seqno, y.seqno);
        EXPECT_STREQ(x.staid, y.staid);
        EXPECT_STREQ(x.locid, y.locid);
        EXPECT_STREQ(x.chnid, y.chnid);
        EXPECT_STREQ(x.netid, y.netid);
        // Exact equality holds between the twins, though the check against the constant above
        // needs a tolerance.
        EXPECT_EQ(x.start, y.start);
        EXPECT_EQ(x.nsamp, y.nsamp);
        EXPECT_EQ(x.srfact, y.srfact);
        EXPECT_EQ(x.srmult, y.srmult);
        EXPECT_EQ(x.active, y.active);
        EXPECT_EQ(x.ioclck, y.ioclck);
        EXPECT_EQ(x.qual, y.qual);
        EXPECT_EQ(x.more, y.more);
        EXPECT_EQ(x.tcorr, y.tcorr);
        EXPECT_EQ(x.bod, y.bod);
        EXPECT_EQ(x.first, y.first);
        EXPECT_EQ(b->pkt.b1000.format, l->pkt.b1000.format);
        EXPECT_EQ(b->pkt.b1000.length, l->pkt.b1000.length);
        EXPECT_EQ(b->pkt.b1000.next, l->pkt.b1000.next);
    }
}

/* With the samples not asked for, the data array is left as it was. */
TEST(LissFixtures, HeaderOnlyLeavesDataAlone)
{
    Record rec = ReadFile(FixturePath("steim2_be.mseed"));
    ASSERT_EQ(rec.size(), 512u);
    auto pkt = std::make_unique<LISS_PKT>();
    for (INT32 &v : pkt->data)
        v = 0x5A5A5A5A;
    EXPECT_EQ(lissUnpackMiniSeed(pkt.get(), rec.data(), 0), LISS_OK);
    EXPECT_EQ(pkt->flags, 0u);
    EXPECT_GT(pkt->srclen, 0);
    for (INT32 v : pkt->data)
        ASSERT_EQ(v, 0x5A5A5A5A);
}

#ifdef HAVE_LIBMSEED
/* Rewrites the fixture files from FixtureSeries with libmseed. */
TEST(LissFixtures, DISABLED_Regenerate)
{
    static const int kEncodings[][2] = {{LISS_INT16, DE_INT16},
                                        {LISS_INT32, DE_INT32},
                                        {LISS_STEIM1, DE_STEIM1},
                                        {LISS_STEIM2, DE_STEIM2}};
    for (const Fixture &fx : Fixtures()) {
        PackOptions opt;
        // Translates the fixture's encoding into libmseed's constant; an encoding absent from the
        // table would leave the PackOptions default in place.
        for (const auto &e : kEncodings)
            if (e[0] == fx.encoding)
                opt.encoding = e[1];
        opt.big = fx.big;
        opt.seqno = kFixtureSeqno;
        std::vector<Record> records = PackWithLibmseed(FixtureSeries(fx.encoding), opt);
        // Checked before the file is opened, because "wb" truncates it and an empty result would
        // destroy the existing fixture.
        ASSERT_FALSE(records.empty());
        FILE *fp = fopen(FixturePath(fx.file).c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        // Only the first record is kept, so a fixture may hold just the start of its series.
        EXPECT_EQ(fwrite(records[0].data(), 1, records[0].size(), fp), records[0].size());
        fclose(fp);
    }
}
#endif
