/* The server program with miniSEED files as its source: the samples a client reads back are
 * exactly those of the records, and a path without miniSEED data stops the server at once. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "liss.h"
#include "tav.h"
#include "tavserver_runner.h"

#ifdef TAVSERVER_PATH

namespace {

const std::string kFixture = HELI_TEST_DATA "/../liss/steim2_be.mseed";

TEST(MseedServe, ClientReadsTheRecordsSamples)
{
    std::ifstream in(kFixture, std::ios::binary);
    std::vector<UINT8> record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto pkt = std::make_unique<LISS_PKT>();
    ASSERT_EQ(lissUnpackMiniSeedBounded(pkt.get(), record.data(), (INT32) record.size(), LISS_DECOMP), LISS_OK);
    std::vector<INT32> expected(pkt->data, pkt->data + pkt->fsdh.nsamp);
    REAL64 sint = lissSint(&pkt->fsdh);
    /* The server serves every stream on its grid of i / rate and puts each recorded sample
     * on the nearest index, so the window reaches half an interval past the record's own
     * first and last sample times. */
    REAL64 first = pkt->fsdh.start;
    REAL64 beg = first - sint / 2;
    REAL64 end = first + (expected.size() - 1) * sint + sint / 2;

    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--mseed", kFixture}));
    TAV_PARAM par;
    ASSERT_TRUE(tavInitDefaultPar(&par));
    par.port = server.Port();
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(beg, end, "+anmo.bhz.00");
    ASSERT_NE(req, nullptr);
    tavSetDatreqCompress(req, TAV_COMP_ZUN);
    TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, req);
    tavFreeDataRequest(req);
    ASSERT_NE(tav, nullptr);

    std::vector<INT32> got;
    int status = -1;
    TAV_GENERIC_TS *ts;
    while ((ts = tavReadGenericTS(tav, &status)) != NULL) {
        ASSERT_EQ(ts->hdr.desc.type, TAV_TYPE_INT32);
        if (got.empty()) {
            EXPECT_NEAR(ts->hdr.tofs.value, first, sint / 2);
        }
        const INT32 *samples = (const INT32 *) ts->data;
        got.insert(got.end(), samples, samples + ts->hdr.nsamp);
    }
    EXPECT_EQ(status, TAV_READ_COMPLETE);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(got, expected);
    tavClose(tav);
}

TEST(MseedServe, PathWithoutMiniSeedStopsTheServer)
{
    TavServerRunner server;
    EXPECT_FALSE(server.Start({"--mseed", HELI_TEST_DATA "/synth_test.cpp"}, 5000));
}

}  // namespace

#endif /* TAVSERVER_PATH */
