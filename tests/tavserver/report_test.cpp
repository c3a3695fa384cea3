/* The three reports, asked for with the tav client's one-call functions. */
#include <gtest/gtest.h>

#include "server_test_util.h"
#include "tavserver.h"

using namespace server_test;

namespace {

struct Reports : ::testing::Test {
    TavServerRunner server;
    TAV_PARAM par;
    void SetUp() override
    {
        ASSERT_TRUE(server.Start({"--now", NowArg(), "--span", "7200", "--packet", "1000",
                                  "--streams", "aa.bhz.00+aa.bhe.00"}));
        tavInitDefaultPar(&par);
        tavSetServerPort(&par, server.Port());
    }
};

TEST_F(Reports, StateOfHealthCoversTheDiskLoop)
{
    TAV_SOH_REPORT *soh = tavSoh("127.0.0.1", &par);
    ASSERT_NE(soh, nullptr);
    ASSERT_EQ(soh->nentry, 2u);
    EXPECT_STREQ(soh->entry[1].name.chn, "bhe");
    EXPECT_NEAR(soh->entry[0].tofs.value, kNow - 7200.0, 3.0);
    EXPECT_NEAR(soh->entry[0].tols.value, kNow, 3.0);
    EXPECT_GE(soh->entry[0].tslw, 0.0);
    EXPECT_LT(soh->entry[0].tslw, 1.0);
    EXPECT_EQ(soh->entry[0].nseg, 1u);
    INT64 n = IndexOf(soh->entry[0].tols.value, kRate) - IndexOf(soh->entry[0].tofs.value, kRate) + 1;
    EXPECT_EQ(soh->entry[0].nrec, (UINT32) ((n + 999) / 1000));
    tavFreeSoh(soh);
}

TEST_F(Reports, ConfigurationGivesRateAndOrientation)
{
    TAV_CNF_REPORT *cnf = tavCnf("127.0.0.1", &par);
    ASSERT_NE(cnf, nullptr);
    ASSERT_EQ(cnf->nentry, 2u);
    EXPECT_DOUBLE_EQ(tavSrateToSint(&cnf->entry[0].srate), 0.025);
    EXPECT_FLOAT_EQ(cnf->entry[0].inst.hang, 0.0f);
    EXPECT_FLOAT_EQ(cnf->entry[1].inst.hang, 90.0f);
    EXPECT_FLOAT_EQ(cnf->entry[0].coords.lat, cnf->entry[1].coords.lat);   /* one station */
    EXPECT_STREQ(cnf->entry[0].inst.type, "synth");
    tavFreeCnf(cnf);
}

/* Stretches of at most maxdur seconds; without maxdur one line per stream. */
TEST_F(Reports, WfdiscLinesHaveTheFixedWidth)
{
    TAV_WFDISC_REPORT *wf = tavWfdisc("127.0.0.1", &par, 3600);
    ASSERT_NE(wf, nullptr);
    /* 7200 s of samples: two stretches, three when the clock sits right on a sample */
    ASSERT_TRUE(wf->nentry == 4u || wf->nentry == 6u) << wf->nentry;
    for (UINT32 i = 0; i < wf->nentry; ++i) {
        EXPECT_EQ(strlen(wf->entry[i]), (size_t) TAV_WFDISC_LINE_LEN);
        bool bhz = strncmp(wf->entry[i], "aa     bhz00 ", 13) == 0;
        EXPECT_EQ(bhz, i < wf->nentry / 2) << wf->entry[i];
    }
    tavFreeWfdisc(wf);

    wf = tavWfdisc("127.0.0.1", &par, 0);
    ASSERT_NE(wf, nullptr);
    EXPECT_EQ(wf->nentry, 2u);
    tavFreeWfdisc(wf);
}

/* Reports and then a data request on one connection. */
TEST_F(Reports, ReportThenDataOnOneConnection)
{
    RawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    ASSERT_TRUE(c.Handshake());
    ASSERT_TRUE(c.Write(Frame(TAV_RUVE_REQ_CNF, {})));
    int records = 0;
    UINT32 type = 1;
    std::vector<UINT8> payload;
    while (type != RUVE_TYPE_NULL) {
        ASSERT_EQ(c.ReadFrame(&type, &payload, 2000), 1);
        if (type == TAV_RUVE_STREAM_CNF) ++records;
    }
    EXPECT_EQ(records, 2);
    ASSERT_TRUE(SendRequest(&c, {Twind("aa.bhz.00", kNow - 10.0, kNow - 9.0)}));
    EXPECT_EQ(c.AlertCause(3000), RUVE_CAUSE_COMPLETE);
}

}  // namespace
