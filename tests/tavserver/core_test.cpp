/* The server's own logic without a network: planning a request, building packets, the
 * rate's wire form and the command line. */
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <string.h>

#include "synth.h"
#include "tavserver.h"

namespace {

constexpr double kNow = 1766318400.3;   /* between two samples at 40 per second */

TAV_STREAM_NAME Name(const char *spec)
{
    TAV_STREAM_NAME n;
    memset(&n, 0, sizeof(n));
    EXPECT_TRUE(tavStringToStreamName(spec, &n));
    return n;
}

std::vector<TAV_STREAM_NAME> Names(std::initializer_list<const char *> specs)
{
    std::vector<TAV_STREAM_NAME> v;
    for (const char *s : specs) v.push_back(Name(s));
    return v;
}

ReceivedRequest Request(std::initializer_list<std::pair<const char *, std::pair<double, double>>> e)
{
    ReceivedRequest req;
    req.type = TAV_REQUEST_TYPE_TWIND;
    for (const auto &x : e) {
        TAV_TWIND_REQUEST t;
        memset(&t, 0, sizeof(t));
        t.name = Name(x.first);
        t.beg = x.second.first;
        t.end = x.second.second;
        req.twind.push_back(t);
    }
    return req;
}

struct Plan : ::testing::Test {
    SynthSource source{40.0, 3600.0, Names({"a.bhz.00", "a.bhn.00", "b.bhz.00"})};
    RequestPlan plan;
};

/* Start at the first sample at or after the time, end at the last at or before it; the
 * specials are the ends of the loop, keep-up stays open. */
TEST_F(Plan, TimesLandOnTheSampleGrid)
{
    ReceivedRequest req = Request({{"x.bhz.00", {kNow - 100.01, kNow - 50.01}},
                                   {"y.bhz.00", {TAV_OLDEST_TIME, TAV_NEWEST_TIME}},
                                   {"z.bhz.00", {TAV_NEWEST_TIME, TAV_KEEPUP_TIME}},
                                   {"w.bhz.00", {kNow - 7200.0, kNow - 3000.0}}});
    ASSERT_EQ(PlanRequest(req, source, kNow, 10, &plan), PlanResult::Ok);
    ASSERT_EQ(plan.entries.size(), 4u);
    const INT64 newest = (INT64) floor(kNow * 40);
    const INT64 oldest = (INT64) ceil((kNow - 3600.0) * 40);
    EXPECT_EQ(plan.entries[0].next, (INT64) ceil((kNow - 100.01) * 40));
    EXPECT_EQ(plan.entries[0].last, (INT64) floor((kNow - 50.01) * 40));
    EXPECT_DOUBLE_EQ(plan.entries[0].ack_beg, plan.entries[0].next / 40.0);
    EXPECT_EQ(plan.entries[1].next, oldest);
    EXPECT_EQ(plan.entries[1].last, newest);
    EXPECT_EQ(plan.entries[2].next, newest);
    EXPECT_TRUE(plan.entries[2].keepup);
    EXPECT_EQ(plan.entries[2].ack_end, TAV_KEEPUP_TIME);
    EXPECT_EQ(plan.entries[3].next, oldest);   /* nothing older than the loop */
}

/* A resumed request starts one interval after the last sample received: exactly the next
 * sample, despite the rounding of times on the wire. */
TEST_F(Plan, ResumeStartsAtTheNextSample)
{
    const INT64 last = (INT64) floor(kNow * 40) - 1017;
    double resume = last / 40.0 + 0.025;
    ReceivedRequest req = Request({{"x.bhz.00", {resume, resume + 10}}});
    ASSERT_EQ(PlanRequest(req, source, kNow, 10, &plan), PlanResult::Ok);
    EXPECT_EQ(plan.entries[0].next, last + 1);
}

TEST_F(Plan, WildcardsExpandOnceEach)
{
    ReceivedRequest req = Request({{"*.bhz.*", {1, 2}}, {"a.bhz.00", {1, 2}}, {"q.*.00", {1, 2}}});
    ASSERT_EQ(PlanRequest(req, source, kNow, 10, &plan), PlanResult::Ok);
    ASSERT_EQ(plan.entries.size(), 2u);   /* a.bhz.00 once, q matches nothing listed */
    EXPECT_STREQ(plan.entries[0].name.sta, "a");
    EXPECT_STREQ(plan.entries[1].name.sta, "b");
}

TEST_F(Plan, RefusesWhatItCannotServe)
{
    EXPECT_EQ(PlanRequest(Request({{"*.*.*", {1, 2}}}), source, kNow, 2, &plan),
              PlanResult::TooMany);
    EXPECT_EQ(PlanRequest(Request({{"a.b.c", {NAN, 2}}}), source, kNow, 2, &plan),
              PlanResult::BadValue);
    EXPECT_EQ(PlanRequest(Request({{"a.b.c", {1, INFINITY}}}), source, kNow, 2, &plan),
              PlanResult::BadValue);
    ReceivedRequest seq;
    seq.type = TAV_REQUEST_TYPE_SEQNO;
    seq.nseqno = 1;
    EXPECT_EQ(PlanRequest(seq, source, kNow, 2, &plan), PlanResult::Unsupported);
}

TEST_F(Plan, CompressionFallsBackAndOptionsAreFiltered)
{
    ReceivedRequest req = Request({});
    req.compress = TAV_COMP_STEIM2;
    req.options = 0xFF;
    ASSERT_EQ(PlanRequest(req, source, kNow, 2, &plan), PlanResult::Ok);
    EXPECT_EQ(plan.compress, (UINT32) TAV_COMP_NONE);
    EXPECT_EQ(plan.options, (UINT32) TAVSERVER_OPT_KNOWN);
    req.compress = TAV_COMP_ZUN;
    ASSERT_EQ(PlanRequest(req, source, kNow, 2, &plan), PlanResult::Ok);
    EXPECT_EQ(plan.options, 0u);   /* the options shape plain samples only */
}

/* Packets decode with the client's own checked unpacker and decompressor; a series ZUN
 * cannot code goes out plain. */
TEST(Packet, RoundTripsThroughTheClientDecoder)
{
    TAV_SRATE srate;
    ASSERT_TRUE(RateToSrate(40.0, &srate));
    TAV_STREAM_NAME name = Name("a.bhz.00");
    std::vector<INT32> samples = {100, 103, 95, -7, 2000000, INT_MIN + 1};
    const INT64 first = 70650733000;
    struct Case {
        PacketFormat format;
        std::vector<INT32> in;
        UINT8 comp_on_wire;
    } cases[] = {
        {{TAV_COMP_ZUN, TAV_TYPE_INT32, TAV_ORDER_BIG_ENDIAN}, samples, TAV_COMP_ZUN},
        {{TAV_COMP_ZUN, TAV_TYPE_INT32, TAV_ORDER_BIG_ENDIAN}, {INT_MIN, 5}, TAV_COMP_NONE},
        {{TAV_COMP_NONE, TAV_TYPE_INT32, TAV_ORDER_LITTLE_ENDIAN}, samples, TAV_COMP_NONE},
    };
    for (const Case &c : cases) {
        std::vector<UINT8> payload;
        BuildPacket(name, srate, 40.0, first, c.in.data(), (UINT32) c.in.size(), c.format, &payload);
        TAV_GENERIC_TS *src = tavCreateGenericTS();
        TAV_GENERIC_TS *dst = tavCreateGenericTS();
        ASSERT_TRUE(tavUnpackGenericTSChecked(payload.data(), (UINT32) payload.size(), src));
        EXPECT_EQ(src->hdr.desc.comp, c.comp_on_wire);
        EXPECT_EQ(payload.size(), 64u + src->hdr.nbytes);
        EXPECT_DOUBLE_EQ(src->hdr.tofs.value, first / 40.0);
        EXPECT_DOUBLE_EQ(src->hdr.tols.value, (first + (INT64) c.in.size() - 1) / 40.0);
        TAV_GENERIC_TS *out = tavDecompressGenericTS(src, dst);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->hdr.nsamp, c.in.size());
        EXPECT_EQ(memcmp(out->data, c.in.data(), c.in.size() * 4), 0);
        src->nalloc = 0;
        tavDestroyGenericTS(src);
        tavDestroyGenericTS(dst);
    }
}

/* The largest packet of every format fits the client's receive buffer. */
TEST(Packet, LargestFitsTheClientBuffer)
{
    for (PacketFormat f : {PacketFormat{TAV_COMP_ZUN, TAV_TYPE_INT32, 1},
                           PacketFormat{TAV_COMP_NONE, TAV_TYPE_INT32, 1},
                           PacketFormat{TAV_COMP_NONE, TAV_TYPE_INT16, 1}}) {
        UINT32 n = MaxPacketSamples(f);
        std::vector<INT32> worst(n);
        for (UINT32 i = 0; i < n; ++i) worst[i] = (i % 2) ? 2147483647 : -2147483647;
        std::vector<UINT8> payload;
        TAV_SRATE srate;
        RateToSrate(40.0, &srate);
        BuildPacket(Name("a.b.c"), srate, 40.0, 0, worst.data(), n, f, &payload);
        EXPECT_LE(payload.size(), (size_t) TAV_BUFLEN);
    }
}

TEST(Rate, WireFormGivesTheSameInterval)
{
    for (double rate : {40.0, 100.0, 1.0, 0.1, 2.5, 0.4, 32767.0}) {
        TAV_SRATE srate;
        ASSERT_TRUE(RateToSrate(rate, &srate)) << rate;
        EXPECT_NEAR(tavSrateToSint(&srate), 1.0 / rate, 1e-12) << rate;
    }
    TAV_SRATE srate;
    EXPECT_FALSE(RateToSrate(0.0, &srate));
    EXPECT_FALSE(RateToSrate(-5.0, &srate));
    EXPECT_FALSE(RateToSrate(M_PI, &srate));
    EXPECT_FALSE(RateToSrate(40000.0, &srate));
}

TEST(Options, FaultSpecs)
{
    FaultSpec f;
    ASSERT_TRUE(ParseFaultSpec("alert:9:3", &f));
    EXPECT_EQ(f.kind, FaultKind::Alert);
    EXPECT_EQ(f.cause, 9u);
    EXPECT_EQ(f.after, 3u);
    ASSERT_TRUE(ParseFaultSpec("trickle:2:10:64", &f));
    EXPECT_EQ(f.kind, FaultKind::Trickle);
    EXPECT_EQ(f.pause_ms, 10u);
    EXPECT_EQ(f.chunk, 64u);
    ASSERT_TRUE(ParseFaultSpec("stall:0", &f));
    EXPECT_EQ(f.kind, FaultKind::Stall);
    for (const char *bad : {"", "alert:9", "close", "close:-1", "close:x", "stall:1:2:3",
                            "trickle:1:1:0", "explode:1"}) {
        EXPECT_FALSE(ParseFaultSpec(bad, &f)) << bad;
    }
}

TEST(Options, CommandLine)
{
    auto parse = [](std::vector<const char *> args, ServerOptions *o, std::string *err) {
        args.insert(args.begin(), "tavserver");
        return ParseServerOptions((int) args.size(), const_cast<char **>(args.data()), o, err);
    };
    ServerOptions o;
    std::string err;
    ASSERT_TRUE(parse({"--port", "0", "--rate", "100", "--now", "2025:355-12:00:00",
                       "--fault", "close:5", "--streams", "a.b.c+d.e"}, &o, &err)) << err;
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.rate, 100.0);
    EXPECT_TRUE(o.fixed_now);
    EXPECT_DOUBLE_EQ(o.now, 1766318400.0);
    EXPECT_EQ(o.fault.kind, FaultKind::Close);
    ASSERT_TRUE(parse({"--sds", "/data/sds", "--network", "CH"}, &o, &err)) << err;
    EXPECT_EQ(o.sds, "/data/sds");
    EXPECT_EQ(o.network, "CH");
    for (std::vector<const char *> bad :
         {std::vector<const char *>{"--port", "70000"}, {"--rate", "3.14159"}, {"--packet"},
          {"--streams", "lonely"}, {"--bogus", "1"}, {"--fault", "nope"},
          {"--sds", "a", "--mseed", "b"}, {"--network", "CH"}, {"--sds", "a", "--network", "ABC"},
          {"--sds", ""}}) {
        EXPECT_FALSE(parse(bad, &o, &err));
        EXPECT_FALSE(err.empty());
    }
    /* An unknown option is named as unknown wherever it stands, a known one without its
     * value as such. */
    EXPECT_FALSE(parse({"--port", "0", "--bogus"}, &o, &err));
    EXPECT_EQ(err, "unknown option --bogus");
    EXPECT_FALSE(parse({"--bogus", "1"}, &o, &err));
    EXPECT_EQ(err, "unknown option --bogus");
    EXPECT_FALSE(parse({"--packet"}, &o, &err));
    EXPECT_EQ(err, "option --packet needs a value");
    EXPECT_FALSE(parse({"--help"}, &o, &err));
    EXPECT_TRUE(err.empty());
}

}  // namespace
