/* Handshake parameter rules, the server side of the handshake, and the retry rules of
 * connecting, over loopback against a test server thread. */
#include <memory>

#include "ruve_test_support.h"

using namespace ruvetest;

namespace {

using HandshakeTest = LogTest;

/* A handle filled but not connected, to be handed to ruveConnect. */
RUVE *NewHandle(const char *server, int port, const RUVE_ATTR &attr)
{
    RUVE *ruve = (RUVE *) calloc(1, sizeof(RUVE));
    ruveInitHandle(ruve, server, port, &attr, LogCapture::Instance().Collecting(), 0);
    return ruve;
}

/* Server script: answer the client's handshake with `payload` as a frame of `type`. */
TestServer::Script Reply(const Bytes &payload, UINT32 type = RUVE_TYPE_HANDSHAKE)
{
    return [payload, type](int fd, int) {
        RUVE *srv = ServerAcceptWithReply(fd, payload, type);
        if (srv == NULL) return;
        WaitForClose(srv->sd);
        ruveClose(srv);
    };
}

} // namespace

/* Guards the decoder: which parameter lists are taken, what each one changes, and that every
 * declared count or length is checked against the bytes received (a list that points past its
 * payload is a protocol error, judged FATAL). */
TEST_F(HandshakeTest, ParameterRules)
{
    Bytes past_end = HandshakePayload({{RUVE_HSPARAM_TIMEO, U32(300)}});
    past_end[11] = 100; /* declared length 100, 4 bytes present */
    struct Case {
        const char *name;
        Bytes payload;
        UINT32 type;
        bool ok;
        int error;          /* when not ok */
        const char *line;   /* expected log text, or null */
        UINT32 timeo;       /* when ok */
        UINT32 pid;         /* when ok */
    };
    std::vector<Case> cases = {
        {"count 0 takes nothing over", HandshakePayload({}), RUVE_TYPE_HANDSHAKE, true, 0, NULL, 30000, 0},
        {"count 5 with an unknown type",
         HandshakePayload({{RUVE_HSPARAM_PID, U32(77)},
                           {RUVE_HSPARAM_TIMEO, U32(250)},
                           {RUVE_HSPARAM_SNDBUF, U32(0)},
                           {RUVE_HSPARAM_RCVBUF, U32(0)},
                           {9, U32(1)}}),
         RUVE_TYPE_HANDSHAKE, true, 0, ": skip unknown handshake parameter: type 9, len=4", 250, 77},
        {"type 9 of 8 bytes is stepped over",
         HandshakePayload({{9, Bytes(8, 0xee)}, {RUVE_HSPARAM_TIMEO, U32(300)}, {RUVE_HSPARAM_PID, U32(5)}}),
         RUVE_TYPE_HANDSHAKE, true, 0, ": skip unknown handshake parameter: type 9, len=8", 300, 5},
        {"a peer's minute is adopted", ShortHandshake(8, 60000), RUVE_TYPE_HANDSHAKE, true, 0, NULL, 60000, 8},
        {"a peer's endless time-out is cut to two minutes", ShortHandshake(8, 0xFFFFFFFFu), RUVE_TYPE_HANDSHAKE, true,
         0, NULL, RUVE_MAX_PEER_TIMEO, 8},
        {"count 6", HandshakePayload({{RUVE_HSPARAM_PID, U32(1)}}, 6), RUVE_TYPE_HANDSHAKE, false, EPROTO,
         "ruveClientHandshake: protocol error (illegal handshake parameter count 6)", 0, 0},
        {"count past the payload", HandshakePayload({{RUVE_HSPARAM_PID, U32(1)}}, 3), RUVE_TYPE_HANDSHAKE, false,
         EPROTO, "ruveClientHandshake: protocol error (handshake parameter 2 of 3 past end of payload)", 0, 0},
        {"length past the payload", past_end, RUVE_TYPE_HANDSHAKE, false, EPROTO,
         "ruveClientHandshake: protocol error (bad handshake parameter length: type 3, len=100, 4 bytes left)", 0, 0},
        {"known type shorter than 4 bytes", HandshakePayload({{RUVE_HSPARAM_TIMEO, Bytes{0, 1}}}),
         RUVE_TYPE_HANDSHAKE, false, EPROTO, "protocol error (bad handshake parameter length: type 3, len=2", 0, 0},
        {"no count", Bytes{0, 0}, RUVE_TYPE_HANDSHAKE, false, EPROTO,
         "ruveClientHandshake: protocol error (handshake parameter count missing)", 0, 0},
        {"not a handshake", U32(5), RUVE_TYPE_ALERT, false, EPROTO,
         "ruveClientHandshake: protocol error (not RUVE_TYPE_HANDSHAKE)", 0, 0},
        {"payload above 64 bytes", Bytes(65, 0), RUVE_TYPE_HANDSHAKE, false, EBADMSG,
         "ruveClientHandshake: ruveRecvFrame failed", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        TestServer server(Reply(c.payload, c.type));
        RUVE *ruve = NewHandle("127.0.0.1", server.Port(), TestAttr());
        errno = 0;
        BOOL ok = ruveConnect(ruve);
        int error = errno;
        EXPECT_EQ(ok, c.ok);
        if (c.line != NULL) {
            EXPECT_TRUE(log.Has(c.line));
        }
        if (c.ok) {
            EXPECT_EQ(ruveGetTimeoutInterval(ruve), c.timeo);
            EXPECT_EQ(ruve->peer.pid, c.pid);
            EXPECT_EQ(std::string(ruvePeerIdent(ruve)), "pid" + std::to_string(c.pid) + "@" + ruve->peer.name);
        } else {
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(ruveErrorLevel(error), RUVE_LEVEL_FATAL);
        }
        ruveClose(ruve);
    }
}

/* Guards the server side over an accepted socket: each side takes over the other's values,
 * so the server answers with the client's short time-out, which then bounds the client's
 * waits; the handshakes are frame 0 on each side. */
TEST_F(HandshakeTest, ServerHandshakeOnAcceptedSocket)
{
    UINT32 server_timeo = 0, server_pid = 0, next_seqno = 99;
    std::string server_ident;
    auto server = std::make_unique<TestServer>([&](int fd, int) {
        RUVE *srv = ruveOpenAccepted(fd, NULL, LogCapture::Instance().Quiet(), 0);
        if (srv == NULL) return;
        EXPECT_EQ(std::string(ruvePeerIdent(srv)), std::string("pid?@") + srv->peer.name);
        EXPECT_EQ(std::string(srv->peer.addr), "127.0.0.1");
        if (ruveServerHandshake(srv)) {
            server_timeo = ruveGetTimeoutInterval(srv);
            server_pid = srv->peer.pid;
            server_ident = ruvePeerIdent(srv);
            UINT8 buf[16];
            RUVE_FRAME frame;
            if (ruveRecvFrame(srv, &frame, buf, sizeof(buf))) next_seqno = frame.seqno;
        }
        WaitForClose(srv->sd);
        ruveClose(srv);
    });

    RUVE_ATTR attr = TestAttr();
    RUVE *ruve = NewHandle("127.0.0.1", server->Port(), attr);
    ruve->attr.at_timeo = 250; /* below the floor of ruveInitHandle, to keep the test short */
    ASSERT_TRUE(ruveConnect(ruve));
    EXPECT_EQ(ruve->peer.pid, (UINT32) getpid());
    EXPECT_EQ(ruveGetTimeoutInterval(ruve), 250u);
    EXPECT_TRUE(ruveSendEmptyMessage(ruve, 1000));

    UINT8 buf[16];
    RUVE_FRAME frame;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(ElapsedMsec(start), 2000);
    ruveClose(ruve);

    server.reset();
    EXPECT_EQ(server_timeo, 250u);
    EXPECT_EQ(server_pid, (UINT32) getpid());
    EXPECT_EQ(server_ident.rfind("pid" + std::to_string(getpid()) + "@", 0), 0u);
    EXPECT_EQ(next_seqno, 1u);
}

TEST_F(HandshakeTest, NullHandleAndLegacyVariant)
{
    errno = 0;
    EXPECT_FALSE(ruveClientHandshake(NULL));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(ruveServerHandshake(NULL));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(ruveBraxServerHandshake(NULL));
    EXPECT_EQ(errno, EINVAL);

    /* at_proto 1 fails the first attempt with ENOTSUP (FATAL): no handle under the defaults. */
    TestServer server([](int fd, int) { close(fd); });
    RUVE_ATTR attr = TestAttr(RUVE_LEVEL_NONFATAL);
    attr.at_proto = 1;
    errno = 0;
    EXPECT_EQ(ruveOpen("127.0.0.1", server.Port(), &attr, log.Collecting(), 0), nullptr);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_TRUE(log.Has("ruveOpen: unable to connect to 127.0.0.1:" + std::to_string(server.Port())));
}

TEST_F(HandshakeTest, OpenRejectsBadArguments)
{
    errno = 0;
    EXPECT_EQ(ruveOpen(NULL, 39136, NULL, log.Collecting(), 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(ruveOpen("127.0.0.1", 0, NULL, log.Collecting(), 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.Count("ruveOpen: invalid argument(s)"), 2);
    EXPECT_FALSE(ruveConnect(NULL));
    EXPECT_FALSE(ruveReconnect(NULL));
}

/* ---- retry rules ---- */

/* Guards: a name that cannot be resolved fails at once, whatever the tolerance. */
TEST_F(HandshakeTest, UnresolvableNameFailsAtOnce)
{
    RUVE *ruve = NewHandle("no-such-host.invalid", 39136, TestAttr(RUVE_LEVEL_FATAL));
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_FALSE(ruveConnect(ruve));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_LT(ElapsedMsec(start), 10000);
    EXPECT_TRUE(log.Has("ruveConnect: server no-such-host.invalid: "));
    EXPECT_FALSE(log.Has("delay"));
    ruveClose(ruve);
}

/* Guards: tolerance NONE gives one attempt against a refusing port. */
TEST_F(HandshakeTest, ToleranceNoneTriesOnce)
{
    RUVE *ruve = NewHandle("127.0.0.1", FreePort(), TestAttr(RUVE_LEVEL_NONE));
    errno = 0;
    EXPECT_FALSE(ruveConnect(ruve));
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(log.Count(std::string("ruveConnect: connect: ") + strerror(ECONNREFUSED)), 1);
    EXPECT_EQ(log.Count("ruveConnect: delay"), 0);
    ruveClose(ruve);
}

/* Guards: under the default tolerance a refused connection is retried every at_wait until
 * the server appears. */
TEST_F(HandshakeTest, RefusedIsRetriedUntilServerListens)
{
    int port = FreePort();
    RUVE *ruve = NewHandle("127.0.0.1", port, TestAttr(RUVE_LEVEL_NONFATAL));
    std::atomic<bool> connected{false};
    std::thread client([&] { connected = ruveConnect(ruve); });

    EXPECT_TRUE(log.WaitFor("ruveConnect: delay 50 msec", 3, 3000));
    {
        TestServer server(Reply(ShortHandshake()), 1, port);
        auto start = std::chrono::steady_clock::now();
        while (!connected && ElapsedMsec(start) < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!connected) {
            /* Bound the test: let the connect loop give up at its next turn. */
            MUTEX_LOCK(&ruve->mutex);
            ruve->attr.at_maxerr = RUVE_LEVEL_NONE;
            MUTEX_UNLOCK(&ruve->mutex);
        }
        client.join();
        EXPECT_TRUE(connected);
        EXPECT_GE(log.Count(std::string("ruveConnect: connect: ") + strerror(ECONNREFUSED)), 3);
        ruveClose(ruve);
    }
}

/* Guards: a reset during the handshake is transient and retried; a protocol error is fatal,
 * ending the attempt under the default tolerance and retried only under tolerance FATAL. */
TEST_F(HandshakeTest, HandshakeFailuresRetriedByLevel)
{
    struct Case {
        const char *name;
        bool protocol_error; /* first connection: wrong frame type, else closed mid-handshake */
        UINT32 maxerr;
        bool ok;
        int connections;
    };
    std::vector<Case> cases = {
        {"reset, default tolerance", false, RUVE_LEVEL_NONFATAL, true, 2},
        {"reset, tolerance NONE", false, RUVE_LEVEL_NONE, false, 1},
        {"protocol error, default tolerance", true, RUVE_LEVEL_NONFATAL, false, 1},
        {"protocol error, tolerance FATAL", true, RUVE_LEVEL_FATAL, true, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        bool protocol_error = c.protocol_error;
        TestServer server(
            [protocol_error](int fd, int index) {
                if (index == 0 && !protocol_error) {
                    Bytes handshake;
                    ReadExactly(fd, handshake, 76);
                    close(fd);
                    return;
                }
                RUVE *srv = ServerAcceptWithReply(fd, index == 0 ? U32(1) : ShortHandshake(),
                                                  index == 0 ? RUVE_TYPE_ALERT : RUVE_TYPE_HANDSHAKE);
                if (srv == NULL) return;
                WaitForClose(srv->sd);
                ruveClose(srv);
            },
            2);
        RUVE *ruve = NewHandle("127.0.0.1", server.Port(), TestAttr(c.maxerr));
        EXPECT_EQ(ruveConnect(ruve), c.ok);
        if (c.ok) {
            EXPECT_EQ(ruve->seqno, 2u); /* one handshake per connection */
        }
        ruveClose(ruve);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(server.Accepted(), c.connections);
        EXPECT_EQ(log.Count("ruveConnect: delay 50 msec"), c.connections - 1);
    }
}
