/* The whole flow against the real server, read with the tav client: acknowledgment,
 * compressions, sample alignment, time order, special times and real time. */
#include <gtest/gtest.h>
#include <math.h>

#include "server_test_util.h"
#include "tavserver.h"

using namespace server_test;

namespace {

struct FlowServer : ::testing::Test {
    TavServerRunner server;
    void SetUp() override
    {
        ASSERT_TRUE(server.Start({"--now", NowArg(), "--streams", "aa.bhz.00+bb.bhz.10+aa.bhn.00",
                                  "--packet", "700"}));
    }
};

struct CompressionCase {
    const char *what;
    UINT32 compress;
    UINT32 options;
    UINT32 acked_compress;
    UINT8 comp_on_wire;
    UINT8 type;
};

/* Every compression reads the same samples, 16-bit ones clipped, each packet starting
 * right after the one before, from the first sample at or after the start time. */
TEST_F(FlowServer, EachCompressionDeliversTheExactSamples)
{
    const CompressionCase cases[] = {
        {"zun", TAV_COMP_ZUN, 0, TAV_COMP_ZUN, TAV_COMP_NONE, TAV_TYPE_INT32},
        {"none", TAV_COMP_NONE, 0, TAV_COMP_NONE, TAV_COMP_NONE, TAV_TYPE_INT32},
        {"gzip falls back", TAV_COMP_GZIP, 0, TAV_COMP_NONE, TAV_COMP_NONE, TAV_TYPE_INT32},
        {"int16", TAV_COMP_NONE, TAVSERVER_OPT_INT16, TAV_COMP_NONE, TAV_COMP_NONE, TAV_TYPE_INT16},
        {"little endian", TAV_COMP_NONE, TAVSERVER_OPT_LITTLE_ENDIAN, TAV_COMP_NONE,
         TAV_COMP_NONE, TAV_TYPE_INT32},
    };
    /* 15:33:20 of the day before holds the largest event, so 16-bit samples clip. */
    const double beg = floor(kNow / 86400) * 86400 - 86400 + 15 * 3600 + 33 * 60 + 20 + 30.0123;
    const double end = beg + 100.0;
    for (const CompressionCase &c : cases) {
        SCOPED_TRACE(c.what);
        TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(beg, end, "+aa.bhz.00");
        tavSetDatreqCompress(req, c.compress);
        tavSetDatreqOptions(req, c.options);
        TAV *tav = Open(server.Port(), req);
        tavFreeDataRequest(req);
        ASSERT_NE(tav, nullptr);

        INT64 first = (INT64) ceil(beg * kRate - 1e-3);
        INT64 last = (INT64) floor(end * kRate + 1e-3);
        ASSERT_EQ(tav->datreq.nreq, 1u);
        EXPECT_EQ(tav->datreq.compress, c.acked_compress);
        EXPECT_EQ(tav->datreq.options, c.options);
        EXPECT_DOUBLE_EQ(tav->datreq.req.twind[0].beg, first / kRate);
        EXPECT_DOUBLE_EQ(tav->datreq.req.twind[0].end, last / kRate);

        ReadResult r = ReadAll(tav);
        tavClose(tav);
        EXPECT_EQ(r.status, TAV_READ_COMPLETE);
        const Received &s = r.streams["aa.bhz.00"];
        EXPECT_FALSE(s.gap);
        EXPECT_EQ(s.first, first);
        EXPECT_EQ(s.comp, c.comp_on_wire);
        EXPECT_EQ(s.type, c.type);
        std::vector<INT32> want = Expected("aa", "bhz", "00", kRate, first, (size_t) (last - first + 1));
        if (c.type == TAV_TYPE_INT16) {
            for (INT32 &v : want) v = std::max(-32768, std::min(32767, v));
        }
        EXPECT_EQ(s.samples, want);
        EXPECT_EQ(r.packets, (int) ((want.size() + 699) / 700));
    }
}

/* A wildcard expands to the listed streams it matches; their packets come merged in time
 * order; a concrete stream that is not listed is served all the same. */
TEST_F(FlowServer, WildcardsExpandAndPacketsComeInTimeOrder)
{
    const double beg = kNow - 7200.0;
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(beg, beg + 60.0, "*.bhz.*+zz.lhz");
    TAV *tav = Open(server.Port(), req);
    tavFreeDataRequest(req);
    ASSERT_NE(tav, nullptr);
    ASSERT_EQ(tav->datreq.nreq, 3u);
    EXPECT_STREQ(tav->datreq.req.twind[0].name.sta, "aa");
    EXPECT_STREQ(tav->datreq.req.twind[1].name.sta, "bb");
    EXPECT_STREQ(tav->datreq.req.twind[1].name.loc, "10");
    EXPECT_STREQ(tav->datreq.req.twind[2].name.sta, "zz");

    ReadResult r = ReadAll(tav);
    tavClose(tav);
    EXPECT_EQ(r.status, TAV_READ_COMPLETE);
    EXPECT_EQ(r.streams.size(), 3u);
    for (size_t i = 1; i < r.tofs.size(); ++i) EXPECT_LE(r.tofs[i - 1], r.tofs[i]) << i;
    INT64 first = (INT64) ceil(beg * kRate - 1e-3);
    EXPECT_EQ(r.streams["bb.bhz.10"].samples, Expected("bb", "bhz", "10", kRate, first, 2401));
    EXPECT_EQ(r.streams["zz.lhz.  "].samples, Expected("zz", "lhz", "  ", kRate, first, 2401));
}

/* Oldest and newest are resolved to the ends of the disk loop in the acknowledgment. */
TEST(Flow, SpecialTimesResolveToTheDiskLoop)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--now", NowArg(), "--span", "30"}));
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(TAV_OLDEST_TIME, TAV_NEWEST_TIME, "x.bhz.00");
    TAV *tav = Open(server.Port(), req);
    tavFreeDataRequest(req);
    ASSERT_NE(tav, nullptr);
    ASSERT_EQ(tav->datreq.nreq, 1u);
    const TAV_TWIND_REQUEST e = tav->datreq.req.twind[0];   /* reading moves the start on */
    EXPECT_NEAR(e.beg, kNow - 30.0, 3.0);
    EXPECT_NEAR(e.end, kNow, 3.0);
    EXPECT_DOUBLE_EQ(e.beg * kRate, nearbyint(e.beg * kRate));   /* on the sample grid */
    ReadResult r = ReadAll(tav);
    tavClose(tav);
    EXPECT_EQ(r.status, TAV_READ_COMPLETE);
    EXPECT_EQ((double) r.streams["x.bhz.00"].samples.size(), nearbyint((e.end - e.beg) * kRate) + 1);
}

/* A window reaching into the future is served as the data arrive, then completes; one that
 * lies wholly before the disk loop completes at once with nothing. */
TEST(Flow, FutureEndStreamsInRealTimeThenCompletes)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--now", NowArg(), "--flush", "200"}));
    ReadResult r;
    ASSERT_TRUE(ReadWindow(server.Port(), kNow - 1.0, kNow + 1.5, "x.bhz.00", &r));
    EXPECT_EQ(r.status, TAV_READ_COMPLETE);
    const Received &s = r.streams["x.bhz.00"];
    EXPECT_FALSE(s.gap);
    EXPECT_EQ(s.samples.size(), 101u);   /* 2.5 s at 40 per second, both ends inclusive */
    EXPECT_GE(r.packets, 3);             /* part packets as the data came in */

    ASSERT_TRUE(ReadWindow(server.Port(), kNow - 100 * 86400.0, kNow - 99 * 86400.0, "x.bhz.00", &r));
    EXPECT_EQ(r.status, TAV_READ_COMPLETE);
    EXPECT_EQ(r.packets, 0);
}

/* Keep-up from the newest sample: packets follow the clock without a gap. */
TEST(Flow, KeepUpFollowsTheClock)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--now", NowArg(), "--flush", "100", "--rate", "100"}));
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(TAV_NEWEST_TIME, TAV_KEEPUP_TIME, "x.hhz.00");
    TAV *tav = Open(server.Port(), req);
    tavFreeDataRequest(req);
    ASSERT_NE(tav, nullptr);
    EXPECT_EQ(tav->datreq.req.twind[0].end, TAV_KEEPUP_TIME);
    double start = tav->datreq.req.twind[0].beg;
    ReadResult r = ReadAll(tav, 6);
    tavClose(tav);
    EXPECT_EQ(r.status, TAV_READ_OK);
    const Received &s = r.streams["x.hhz.00"];
    EXPECT_FALSE(s.gap);
    EXPECT_EQ(s.first, IndexOf(start, 100.0));
    EXPECT_EQ(s.samples, Expected("x", "hhz", "00", 100.0, s.first, s.samples.size()));
    EXPECT_LT(r.tofs.back() - start, 5.0);   /* real time, not a burst of the future */
}

/* Nothing to send: heartbeats keep the connection alive until the data are due. */
TEST(Flow, HeartbeatsWhileWaiting)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--now", NowArg(), "--heartbeat", "100"}));
    RawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    ASSERT_TRUE(c.Handshake());
    ASSERT_TRUE(SendRequest(&c, {Twind("x.bhz.00", kNow + 60, kNow + 70)}));
    int beats = 0, acked = 0;
    for (int i = 0; i < 30 && beats < 3; ++i) {
        UINT32 type;
        std::vector<UINT8> payload;
        ASSERT_EQ(c.ReadFrame(&type, &payload, 2000), 1);
        if (type == RUVE_TYPE_NULL) ++acked;
        if (type == RUVE_TYPE_HEARTBEAT) ++beats;
        ASSERT_NE(type, (UINT32) TAV_RUVE_GENERIC_TS);
    }
    EXPECT_EQ(acked, 1);
    EXPECT_EQ(beats, 3);
}

/* SIGTERM or SIGINT: a streaming client hears "shutdown in progress" and the server exits 0. */
TEST(Flow, StopsCleanlyOnSignals)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        TavServerRunner server;
        ASSERT_TRUE(server.Start({"--now", NowArg()}));
        RawClient c;
        ASSERT_TRUE(StartRealTimeStream(&c, server.Port(), "x.bhz.00"));
        UINT32 type;
        std::vector<UINT8> payload;
        ASSERT_EQ(c.ReadFrame(&type, &payload, 2000), 1);
        kill(server.Pid(), sig);
        EXPECT_EQ(c.AlertCause(3000), RUVE_CAUSE_SHUTDOWN);
        EXPECT_EQ(server.Stop(sig, 5000), 0);
    }
}

/* A port already taken or a bad option: no readiness line, exit status 1. */
TEST(Flow, RefusesToStartOnATakenPort)
{
    TavServerRunner first, second;
    ASSERT_TRUE(first.Start({}));
    EXPECT_FALSE(second.Start({"--port", std::to_string(first.Port())}, 3000));
    EXPECT_FALSE(second.Start({"--rate", "-1"}, 3000));
}

}  // namespace
