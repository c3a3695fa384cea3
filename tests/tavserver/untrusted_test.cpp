/* Clients that do not play by the rules: each gets its alert and a close, within a bound,
 * and the server goes on serving everyone else. */
#include <gtest/gtest.h>

#include <math.h>

#include <chrono>

#include "server_test_util.h"
#include "tavserver.h"

using namespace server_test;

namespace {

struct Untrusted : ::testing::Test {
    TavServerRunner server;
    void SetUp() override
    {
        ASSERT_TRUE(server.Start({"--now", NowArg(), "--max-entries", "4", "--idle-timeout",
                                  "400", "--max-clients", "3"}));
    }

    /* After each abuse a well-behaved client still gets its data. */
    void TearDown() override
    {
        ReadResult r;
        ASSERT_TRUE(ReadWindow(server.Port(), kNow - 100.0, kNow - 99.0, "ok.bhz.00", &r));
        EXPECT_EQ(r.status, TAV_READ_COMPLETE);
        EXPECT_EQ(r.streams["ok.bhz.00"].samples.size(), 41u);
    }
};

std::vector<UINT8> Bytes(const char *text)
{
    return std::vector<UINT8>(text, text + strlen(text));
}

struct AbuseCase {
    const char *what;
    bool handshake;                      /* send a proper handshake first */
    std::vector<std::vector<UINT8>> send;
    long cause;                          /* the alert expected; -1 for a close without one */
};

TEST_F(Untrusted, BadFramesGetTheirAlertAndAClose)
{
    std::vector<UINT8> huge = Frame(RUVE_TYPE_HANDSHAKE, {});
    utilPackUINT32(huge.data() + 12, 0x7FFFFFFF);   /* a length far past anything allowed */
    std::vector<UINT8> bigsig = Frame(TAV_RUVE_REQ_FORMAT, U32(1));
    utilPackUINT32(bigsig.data() + 16 + 4 + 4, 4096);
    std::vector<std::vector<UINT8>> too_many;
    for (int i = 0; i < 5; ++i) too_many.push_back(Frame(TAV_RUVE_REQ_TWIND, Twind("a.bhz.00", 1, 2)));
    too_many.push_back(Frame(RUVE_TYPE_NULL, U32(0)));
    std::vector<UINT8> short_entry(10, 0);
    std::vector<UINT8> seqno(TAV_PACKED_SEQNO_REQUEST_LEN, 0);

    const AbuseCase cases[] = {
        {"text instead of a handshake", false, {Bytes("GET / HTTP/1.0\r\n\r\n")}, RUVE_CAUSE_ILLEGAL},
        {"handshake length past the limit", false, {huge}, RUVE_CAUSE_ILLEGAL},
        {"a data frame in place of the handshake", false, {Frame(TAV_RUVE_REQ_FORMAT, U32(1))},
         RUVE_CAUSE_ILLEGAL},
        {"wrong tag after the handshake", true, {Frame(TAV_RUVE_REQ_FORMAT, U32(1), "EVUR")},
         RUVE_CAUSE_ILLEGAL},
        {"signature past the limit", true, {bigsig}, RUVE_CAUSE_ILLEGAL},
        {"server frame type from a client", true, {Frame(TAV_RUVE_GENERIC_TS, U32(0))},
         RUVE_CAUSE_ILLEGAL},
        {"short time-window entry", true, {Frame(TAV_RUVE_REQ_TWIND, short_entry)},
         RUVE_CAUSE_UNEXPECTED},
        {"short scalar", true, {Frame(TAV_RUVE_REQ_COMPRESS, {1})}, RUVE_CAUSE_UNEXPECTED},
        {"entry kinds mixed", true,
         {Frame(TAV_RUVE_REQ_TWIND, Twind("a.bhz.00", 1, 2)), Frame(TAV_RUVE_REQ_SEQNO, seqno)},
         RUVE_CAUSE_UNEXPECTED},
        {"time not a number", true,
         {Frame(TAV_RUVE_REQ_TWIND, Twind("a.bhz.00", NAN, 2)), Frame(RUVE_TYPE_NULL, U32(0))},
         RUVE_CAUSE_UNEXPECTED},
        {"more entries than allowed", true, too_many, RUVE_CAUSE_REFUSED},
        {"sequence-number request", true,
         {Frame(TAV_RUVE_REQ_SEQNO, seqno), Frame(RUVE_TYPE_NULL, U32(0))}, RUVE_CAUSE_REFUSED},
    };
    for (const AbuseCase &c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client;
        ASSERT_TRUE(client.Connect(server.Port()));
        if (c.handshake) {
            ASSERT_TRUE(client.Handshake());
        }
        for (const auto &bytes : c.send) client.Write(bytes);
        EXPECT_EQ(client.AlertCause(3000), c.cause);
        EXPECT_TRUE(client.Closed(3000));
    }
}

/* Silence or half a frame: the connection goes after the idle time-out, not 30 s later. */
TEST_F(Untrusted, IdleAndHalfFramesAreCutOff)
{
    for (int half = 0; half < 3; ++half) {
        SCOPED_TRACE(half);
        RawClient client;
        ASSERT_TRUE(client.Connect(server.Port()));
        if (half == 1) client.Write({'R', 'U', 'V', 'E', 0, 0});
        if (half == 2) {
            ASSERT_TRUE(client.Handshake());
            std::vector<UINT8> f = Frame(TAV_RUVE_REQ_FORMAT, U32(1));
            f.resize(f.size() - 3);
            client.Write(f);
        }
        EXPECT_TRUE(client.Closed(2000));
    }
}

/* The idle time covers the handshake and the request together: a client that takes most of
 * it for each is cut off. */
TEST_F(Untrusted, OneIdleTimeForHandshakeAndRequest)
{
    RawClient client;
    ASSERT_TRUE(client.Connect(server.Port()));
    utilDelayMsec(250);
    ASSERT_TRUE(client.Handshake());
    utilDelayMsec(250);
    SendRequest(&client, {Twind("a.bhz.00", kNow - 100.0, kNow - 99.0)});
    UINT32 type;
    std::vector<UINT8> payload;
    EXPECT_EQ(client.ReadFrame(&type, &payload, 2000), 0);
}

/* A client that asks for much and never reads is dropped once a frame has waited the write
 * time-out, while it still holds its end open. */
TEST(UntrustedReader, NeverReadingClientIsDropped)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--now", NowArg(), "--write-timeout", "1000"}));
    long threads_before = StatusKb(server.Pid(), "Threads");
    RawClient deaf;
    ASSERT_TRUE(deaf.Connect(server.Port()));
    ASSERT_TRUE(deaf.Handshake());
    ASSERT_TRUE(SendRequest(&deaf, {Twind("deaf.bhz.00", kNow - 7 * 86400.0, kNow - 60.0)}, TAV_COMP_NONE));
    utilDelayMsec(200);
    EXPECT_GT(StatusKb(server.Pid(), "Threads"), threads_before);
    EXPECT_LE(WaitForThreads(server.Pid(), threads_before, 6000), threads_before);
}

/* A frame sent while packets flow is out of place. */
TEST_F(Untrusted, FrameDuringTheStream)
{
    RawClient client;
    ASSERT_TRUE(StartRealTimeStream(&client, server.Port(), "a.bhz.00"));
    UINT32 type;
    std::vector<UINT8> payload;
    ASSERT_EQ(client.ReadFrame(&type, &payload, 2000), 1);
    client.Write(Frame(TAV_RUVE_REQ_FORMAT, U32(1)));
    EXPECT_EQ(client.AlertCause(3000), RUVE_CAUSE_UNEXPECTED);
    EXPECT_TRUE(client.Closed(3000));
}

/* Past the client limit a newcomer is told so after its handshake; a place frees up when a
 * client leaves. */
TEST_F(Untrusted, TooManyClients)
{
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(StartRealTimeStream(held.back().get(), server.Port(), "a.bhz.00"));
        /* Its request is in once the acknowledgment comes: from then on it keeps its place. */
        UINT32 type;
        std::vector<UINT8> payload;
        ASSERT_EQ(held.back()->ReadFrame(&type, &payload, 2000), 1);
    }
    RawClient extra;
    ASSERT_TRUE(extra.Connect(server.Port()));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(extra.Handshake());
    EXPECT_EQ(extra.AlertCause(3000), RUVE_CAUSE_BUSY);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));   /* at once */
    held.pop_back();   /* TearDown's client takes its place */
    utilDelayMsec(500);
}

}  // namespace
