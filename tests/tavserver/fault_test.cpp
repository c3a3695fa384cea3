/* Each injected fault, seen through the tav client: the read repairs itself and ends with
 * exactly the samples of an undisturbed read. The faults that make the client wait its
 * 5-second reconnection pause run side by side. */
#include <gtest/gtest.h>

#include <thread>

#include "server_test_util.h"
#include "tavserver.h"

using namespace server_test;

namespace {

const double kBeg = kNow - 86400.0 + 0.01;
const double kEnd = kBeg + 99.99;   /* 4000 samples: 10 packets of 400 */

struct FaultOutcome {
    bool started = false;
    bool opened = false;
    ReadResult read;
};

FaultOutcome ReadWithFault(std::vector<std::string> args)
{
    FaultOutcome out;
    TavServerRunner server;
    args.insert(args.end(), {"--now", NowArg(), "--packet", "400"});
    out.started = server.Start(args);
    if (!out.started) return out;
    out.opened = ReadWindow(server.Port(), kBeg, kEnd, "st.bhz.00", &out.read);
    return out;
}

void ExpectWholeWindow(const FaultOutcome &o)
{
    ASSERT_TRUE(o.started);
    ASSERT_TRUE(o.opened);
    EXPECT_EQ(o.read.status, TAV_READ_COMPLETE);
    auto it = o.read.streams.find("st.bhz.00");
    ASSERT_NE(it, o.read.streams.end());
    const Received &s = it->second;
    INT64 first = (INT64) ceil(kBeg * kRate - 1e-3);
    EXPECT_FALSE(s.gap);
    EXPECT_EQ(s.first, first);
    EXPECT_EQ(s.samples, Expected("st", "bhz", "00", kRate, first, 4000));
}

/* Alert, abrupt close and wrong tag each cost one reconnection; a fault on the first two
 * connections costs two. No sample is lost or repeated across them. */
TEST(Faults, ReconnectionResumesWithoutLossOrRepeat)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--fault", "alert:9:3"},
        {"--fault", "close:5"},
        {"--fault", "badtag:2"},
        {"--fault", "alert:4:0", "--fault-connections", "2"},
    };
    std::vector<FaultOutcome> outcomes(cases.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i) {
        threads.emplace_back([&, i]() { outcomes[i] = ReadWithFault(cases[i]); });
    }
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i][1]);
        ExpectWholeWindow(outcomes[i]);
    }
}

/* A packet whose data run past its frame fails one read; the session stays connected and
 * the next read goes on, so nothing is missing. */
TEST(Faults, MalformedPacketFailsOneReadOnly)
{
    FaultOutcome o = ReadWithFault({"--fault", "malformed:4"});
    ExpectWholeWindow(o);
    EXPECT_EQ(o.read.bad_reads, 1);
    EXPECT_EQ(o.read.packets, 10);
}

/* Frames dribbled out in small pieces still arrive whole. */
TEST(Faults, TrickleIsSlowButComplete)
{
    FaultOutcome o = ReadWithFault({"--fault", "trickle:7:2:300"});
    ExpectWholeWindow(o);
    EXPECT_EQ(o.read.packets, 10);
}

/* A stall sends nothing at all, not even heartbeats, after its packets. */
TEST(Faults, StallFallsSilent)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--now", NowArg(), "--packet", "400", "--heartbeat", "100",
                              "--fault", "stall:2:5000"}));
    RawClient c;
    ASSERT_TRUE(c.Connect(server.Port()));
    ASSERT_TRUE(c.Handshake());
    ASSERT_TRUE(SendRequest(&c, {Twind("st.bhz.00", kBeg, kEnd)}));
    int packets = 0;
    for (;;) {
        UINT32 type;
        std::vector<UINT8> payload;
        int r = c.ReadFrame(&type, &payload, 1500);
        if (r != 1) {
            EXPECT_EQ(r, -1);   /* silence, not a close */
            break;
        }
        if (type == TAV_RUVE_GENERIC_TS) ++packets;
    }
    EXPECT_EQ(packets, 2);
}

/* The fault hits only the first data connection: the second is served undisturbed. */
TEST(Faults, OnlyTheFirstConnection)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--now", NowArg(), "--packet", "400", "--fault", "close:1"}));
    for (int round = 0; round < 2; ++round) {
        RawClient c;
        ASSERT_TRUE(c.Connect(server.Port()));
        ASSERT_TRUE(c.Handshake());
        ASSERT_TRUE(SendRequest(&c, {Twind("st.bhz.00", kBeg, kEnd)}));
        int others = 0;
        long cause = c.AlertCause(3000, &others);
        if (round == 0) {
            EXPECT_EQ(cause, -1);   /* closed without an alert */
            EXPECT_EQ(others, 5 + 1);   /* the acknowledgment's frames and one packet */
        } else {
            EXPECT_EQ(cause, RUVE_CAUSE_COMPLETE);
            EXPECT_EQ(others, 5 + 10);
        }
    }
}

}  // namespace
