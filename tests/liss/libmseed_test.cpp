/* Records packed by libmseed, an independent encoder, from series chosen here: every record
 * of every encoding, byte order and record length decodes to libmseed's samples and to the
 * series itself, with the same header values libmseed reads. */
#include <gtest/gtest.h>

#include <memory>

#include "liss.h"
#include "liss_test_util.h"

#ifdef HAVE_LIBMSEED

using namespace liss_test;

namespace {

struct Encoding {
    int liss;
    int mseed;
    const char *name;
};

const Encoding kEncodings[] = {{LISS_INT16, DE_INT16, "int16"},
                               {LISS_INT32, DE_INT32, "int32"},
                               {LISS_STEIM1, DE_STEIM1, "steim1"},
                               {LISS_STEIM2, DE_STEIM2, "steim2"}};

/* Series for one encoding: designed walks through every difference width, a flat line, and
 * the extremes the encoding can hold (alternating, so every difference is the widest). */
std::vector<std::vector<INT32>> SeriesFor(int encoding)
{
    std::vector<std::vector<INT32>> all;
    const bool int16 = encoding == LISS_INT16;
    const INT32 limit = int16 ? 32767 : encoding == LISS_STEIM2 ? (1 << 28) : (1 << 30);
    for (UINT32 seed = 1; seed <= 3; seed++)
        all.push_back(DesignedSeries(3000, limit, seed, encoding != LISS_STEIM2));
    all.push_back(std::vector<INT32>(1500, int16 ? -5 : 123456));
    std::vector<INT32> extremes(1200);
    const INT32 peak = int16 ? 32767 : encoding == LISS_STEIM2 ? (1 << 28) - 1 : (INT32) 0x3FFFFFFF;
    for (size_t i = 0; i < extremes.size(); i++)
        extremes[i] = (i % 2 == 0) ? peak : -peak;
    all.push_back(extremes);
    return all;
}

} // namespace

TEST(LissLibmseed, EveryRecordMatchesTheEncoderAndTheSeries)
{
    for (const Encoding &enc : kEncodings) {
        for (bool big : {true, false}) {
            for (int reclen : {256, 512, 4096}) {
                int index = 0;
                for (const std::vector<INT32> &series : SeriesFor(enc.liss)) {
                    SCOPED_TRACE(std::string(enc.name) + (big ? " big" : " little") + " reclen " +
                                 std::to_string(reclen) + " series " + std::to_string(index++));
                    PackOptions opt;
                    opt.encoding = enc.mseed;
                    opt.big = big;
                    opt.reclen = reclen;
                    const std::vector<Record> records = PackWithLibmseed(series, opt);
                    ASSERT_FALSE(records.empty());

                    auto pkt = std::make_unique<LISS_PKT>();
                    auto pkt2 = std::make_unique<LISS_PKT>();
                    std::vector<INT32> joined;
                    for (const Record &rec : records) {
                        std::vector<INT32> theirs;
                        MSRecord *msr = NULL;
                        ASSERT_TRUE(UnpackWithLibmseed(rec, &theirs, &msr));
                        ASSERT_EQ(lissUnpackMiniSeedBounded(pkt.get(), rec.data(), (INT32) rec.size(), LISS_DECOMP),
                                  LISS_OK);
                        ASSERT_EQ(lissUnpackMiniSeed(pkt2.get(), rec.data(), LISS_DECOMP), LISS_OK);

                        const LISS_FSDH &h = pkt->fsdh;
                        EXPECT_STREQ(h.staid, msr->station);
                        EXPECT_STREQ(h.netid, msr->network);
                        EXPECT_STREQ(h.locid, msr->location);
                        EXPECT_STREQ(h.chnid, msr->channel);
                        EXPECT_EQ(h.seqno, msr->sequence_number);
                        EXPECT_NEAR(h.start, (double) msr->starttime / HPTMODULUS, 1e-3);
                        EXPECT_DOUBLE_EQ(1.0 / lissSint(&h), msr->samprate);
                        EXPECT_EQ(pkt->srclen, reclen - h.bod);
                        ASSERT_EQ((size_t) h.nsamp, theirs.size());
                        EXPECT_EQ(memcmp(pkt->data, theirs.data(), theirs.size() * 4), 0);
                        EXPECT_EQ(memcmp(pkt2->data, theirs.data(), theirs.size() * 4), 0);
                        joined.insert(joined.end(), pkt->data, pkt->data + h.nsamp);
                        msr_free(&msr);
                    }
                    EXPECT_EQ(joined, series);
                }
            }
        }
    }
}

/* The output holds 8192 samples: a record of exactly that many decodes when it is the last
 * word of the data, and the Steim decoders refuse it when any word follows; one more sample
 * than the output holds is refused before decoding. */
TEST(LissLibmseed, SampleCountsAtTheOutputLimit)
{
    auto pkt = std::make_unique<LISS_PKT>();
    const std::vector<INT32> small = DesignedSeries(9000, 100, 5); /* 8-bit differences */
    struct Case {
        int mseed;
        size_t nsamp;
        int expected;
    } cases[] = {
        {DE_STEIM1, 8191, LISS_OK},           {DE_STEIM1, 8192, LISS_ES1OVERFLOW},
        {DE_STEIM2, 8191, LISS_OK},           {DE_STEIM2, 8192, LISS_ES2OVERFLOW},
        {DE_STEIM2, 8193, LISS_ENSAMP},       {DE_INT32, 8192, LISS_OK},
        {DE_INT32, 8193, LISS_ENSAMP},        {DE_INT16, 8192, LISS_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mseed) + " nsamp " + std::to_string(c.nsamp));
        PackOptions opt;
        opt.encoding = c.mseed;
        opt.reclen = 1 << 16;
        std::vector<INT32> series(small.begin(), small.begin() + (long) c.nsamp);
        const std::vector<Record> records = PackWithLibmseed(series, opt);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(lissUnpackMiniSeed(pkt.get(), records[0].data(), LISS_DECOMP), c.expected);
        ASSERT_EQ((size_t) pkt->fsdh.nsamp, c.nsamp);
        if (c.expected == LISS_OK) {
            EXPECT_EQ(std::vector<INT32>(pkt->data, pkt->data + c.nsamp), series);
        }
    }
}

#endif /* HAVE_LIBMSEED */
