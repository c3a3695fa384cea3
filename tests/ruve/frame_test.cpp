/* Frames over loopback: wire layout, the receive failure table, time-outs, the send latch,
 * closed peers and concurrent senders. */
#include <linux/tcp.h>
#include <signal.h>

#include <initializer_list>
#include <memory>

#include "ruve_test_support.h"

using namespace ruvetest;

namespace {

Bytes FromHex(const char *hex)
{
    Bytes out;
    int hi = -1;
    for (const char *p = hex; *p; ++p) {
        int v;
        if (*p >= '0' && *p <= '9') v = *p - '0';
        else if (*p >= 'a' && *p <= 'f') v = *p - 'a' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((UINT8) (hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

using FrameTest = LogTest;

/* Server script: short handshake, then the given pieces of raw bytes one after the other, then
 * wait for the client to go (with `hangUp`, close at once). */
TestServer::Script SendRaw(std::initializer_list<Bytes> pieces, bool hangUp = false)
{
    Bytes raw;
    for (const Bytes &piece : pieces)
        raw.insert(raw.end(), piece.begin(), piece.end());
    return [raw, hangUp](int fd, int) {
        RUVE *srv = ServerAcceptWithReply(fd, ShortHandshake());
        if (srv == NULL) return;
        WriteAll(srv->sd, raw);
        if (!hangUp) WaitForClose(srv->sd);
        ruveClose(srv);
    };
}

} // namespace

/* Guards the byte layout of everything this side writes: the handshake (frame 0, 76 bytes with
 * its 52-byte parameter list), an empty frame (24 bytes ending in eight zeros) and a UINT32
 * frame, with sequence numbers counting from 0. */
TEST_F(FrameTest, SentFramesAreByteExact)
{
    Bytes handshake, empty, value;
    auto server = std::make_unique<TestServer>([&](int fd, int) {
        ReadExactly(fd, handshake, 76);
        WriteAll(fd, FrameBytes(0, RUVE_TYPE_HANDSHAKE, ShortHandshake()));
        ReadExactly(fd, empty, 24);
        ReadExactly(fd, value, 28);
        WaitForClose(fd);
        close(fd);
    });

    RUVE *ruve = ConnectClient(server->Port());
    ASSERT_NE(ruve, nullptr);
    EXPECT_TRUE(ruveSendEmptyMessage(ruve, 1000));
    EXPECT_TRUE(ruveSendUINT32(ruve, 1001, 258));
    ruveClose(ruve);
    server.reset();

    Bytes pid = U32((UINT32) getpid());
    Bytes expect = FromHex("52555645 00000000 00000001 00000034 00000004"
                           "00000002 00000004");
    expect.insert(expect.end(), pid.begin(), pid.end());
    Bytes rest = FromHex("00000003 00000004 00007530"
                         "00000004 00000004 00000000"
                         "00000005 00000004 00000000"
                         "00000000 00000000");
    expect.insert(expect.end(), rest.begin(), rest.end());
    EXPECT_EQ(handshake, expect);
    EXPECT_EQ(empty, FromHex("52555645 00000001 000003e8 00000000 00000000 00000000"));
    EXPECT_EQ(value, FromHex("52555645 00000002 000003e9 00000004 00000102 00000000 00000000"));
}

/* Guards the receive side's parsing and the buffer limit: a payload of exactly buflen is
 * taken, one byte more is refused with EBADMSG and status FATAL and stays unread. */
TEST_F(FrameTest, PayloadUpToBufferLengthAccepted)
{
    TestServer server(SendRaw({FrameBytes(7, 1234, Bytes(10, 'a')),
                               FrameBytes(8, 1235, Bytes(11, 'b'))}));
    RUVE *ruve = ConnectClient(server.Port());
    ASSERT_NE(ruve, nullptr);

    UINT8 buf[10];
    RUVE_FRAME frame;
    ASSERT_TRUE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
    EXPECT_EQ(frame.seqno, 7u);
    EXPECT_EQ(frame.payload.type, 1234u);
    EXPECT_EQ(frame.payload.len, 10u);
    EXPECT_EQ(frame.payload.data, buf);
    EXPECT_EQ(memcmp(buf, "aaaaaaaaaa", 10), 0);
    EXPECT_EQ(ruveGetRecvStatus(ruve), RUVE_LEVEL_NONE);
    EXPECT_EQ(ruveGetRecvError(ruve), 0);

    errno = 0;
    EXPECT_FALSE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(ruveGetRecvError(ruve), EBADMSG);
    EXPECT_EQ(ruveGetRecvStatus(ruve), RUVE_LEVEL_FATAL);
    EXPECT_TRUE(log.Has(std::string(ruvePeerIdent(ruve)) + ": ruveRecvFrame: payload too big (len=11, buflen=10)!"));

    /* The refused payload is still in the stream (read ahead into the handle or still in the
     * socket): it reads as the start of the next preamble. */
    Bytes left(ruve->rbuf.data + ruve->rbuf.pos, ruve->rbuf.data + ruve->rbuf.end);
    ASSERT_LE(left.size(), 11u + 8u);
    Bytes rest;
    ASSERT_TRUE(ReadExactly(ruve->sd, rest, 11 + 8 - left.size(), 1000));
    left.insert(left.end(), rest.begin(), rest.end());
    EXPECT_EQ(Bytes(left.begin(), left.begin() + 11), Bytes(11, 'b'));
    ruveClose(ruve);
}

/* Guards the signature bound: 40 bytes are read into the frame, 41 are refused. */
TEST_F(FrameTest, SignatureUpTo40BytesAccepted)
{
    Bytes sig40(40, 0x5a), sig41(41, 0x5b);
    TestServer server(SendRaw({FrameBytes(1, 2000, U32(9), 77, sig40),
                               FrameBytes(2, 2000, U32(9), 77, sig41)}));
    RUVE *ruve = ConnectClient(server.Port());
    ASSERT_NE(ruve, nullptr);

    UINT8 buf[64];
    RUVE_FRAME frame;
    ASSERT_TRUE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
    EXPECT_EQ(frame.auth.id, 77u);
    EXPECT_EQ(frame.auth.len, 40u);
    EXPECT_EQ(memcmp(frame.auth.sig, sig40.data(), 40), 0);
    EXPECT_TRUE(frame.auth.verified);
    EXPECT_TRUE(ruveSignatureOK(&frame));

    EXPECT_FALSE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(ruveGetRecvStatus(ruve), RUVE_LEVEL_FATAL);
    EXPECT_TRUE(log.Has(": ruveRecvFrame: signature block too big (len=41, RUVE_MAXSIGLEN=40)!"));
    ruveClose(ruve);
}

/* Guards the tag check: a bad tag fails with EPROTO after exactly the 16 preamble bytes, so
 * the frame behind it is read whole by the next call. */
TEST_F(FrameTest, WrongTagConsumesPreambleOnly)
{
    Bytes badTag = FrameBytes(0, 5, {});
    badTag[0] = 'X';
    badTag.resize(16);
    TestServer server(SendRaw({badTag, FrameBytes(3, 1500, Bytes(5, 'z'))}));
    RUVE *ruve = ConnectClient(server.Port());
    ASSERT_NE(ruve, nullptr);

    UINT8 buf[16];
    RUVE_FRAME frame;
    EXPECT_FALSE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(ruveGetRecvError(ruve), EPROTO);
    EXPECT_EQ(ruveGetRecvStatus(ruve), RUVE_LEVEL_FATAL);
    EXPECT_TRUE(log.Has("ruveRecvFrame: ERROR: RUVE tag missing"));
    ASSERT_TRUE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
    EXPECT_EQ(frame.seqno, 3u);
    EXPECT_EQ(frame.payload.len, 5u);
    ruveClose(ruve);
}

/* Guards the wait: a silent peer fails the receive with ETIMEDOUT after the time-out that the
 * peer announced (200 ms here), with no log line; a peer that trickles a byte at a time
 * within each interval never times out. */
TEST_F(FrameTest, SilentPeerTimesOutTricklingPeerDoesNot)
{
    Bytes frame_bytes = FrameBytes(1, 1600, Bytes(4, 'q'));
    TestServer server([&](int fd, int) {
        RUVE *srv = ServerAcceptWithReply(fd, ShortHandshake(4242, 200));
        if (srv == NULL) return;
        /* Wait until the client has seen its time-out, then trickle. */
        Bytes go;
        ReadExactly(srv->sd, go, 1);
        for (UINT8 byte : frame_bytes) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            WriteAll(srv->sd, {byte});
        }
        WaitForClose(srv->sd);
        ruveClose(srv);
    });
    RUVE *ruve = ConnectClient(server.Port());
    ASSERT_NE(ruve, nullptr);
    EXPECT_EQ(ruveGetTimeoutInterval(ruve), 200u);
    log.Clear();

    UINT8 buf[16];
    RUVE_FRAME frame;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
    long took = ElapsedMsec(start);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(ruveGetRecvError(ruve), ETIMEDOUT);
    EXPECT_EQ(ruveGetRecvStatus(ruve), RUVE_LEVEL_TRANSIENT);
    EXPECT_TRUE(log.Lines().empty());

    ASSERT_EQ(send(ruve->sd, "g", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
    EXPECT_EQ(frame.payload.len, 4u);
    EXPECT_GT(ruveGetRecvTstamp(ruve), 0);
    ruveClose(ruve);
}

/* Guards end-of-stream handling: a peer that closes before a frame gives a silent
 * ECONNRESET (only the debug-level lines); one that closes inside a payload also logs the
 * failed part. */
TEST_F(FrameTest, PeerClosingGivesConnReset)
{
    struct Case {
        const char *name;
        Bytes raw;
        bool part_logged;
    };
    Bytes partial = FrameBytes(1, 1700, Bytes(10, 'p'));
    partial.resize(16 + 3);
    std::vector<Case> cases = {{"before a frame", {}, false}, {"inside the payload", partial, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        TestServer server(SendRaw({c.raw}, true));
        RUVE *ruve = ConnectClient(server.Port());
        ASSERT_NE(ruve, nullptr);
        UINT8 buf[16];
        RUVE_FRAME frame;
        EXPECT_FALSE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
        EXPECT_EQ(errno, ECONNRESET);
        EXPECT_EQ(ruveGetRecvStatus(ruve), RUVE_LEVEL_TRANSIENT);
        std::string ident = ruvePeerIdent(ruve);
        EXPECT_TRUE(log.Has(ident + ": read: " + strerror(ECONNRESET)));
        EXPECT_TRUE(log.Has(ident + ": read_to: ReadBytes: " + strerror(ECONNRESET) + ", return FALSE"));
        EXPECT_EQ(log.Has(std::string("ruveRecvFrame: ERROR: read_to (data payload): ") + strerror(ECONNRESET)),
                  c.part_logged);
        EXPECT_FALSE(log.Has("(data preamble)"));
        ruveClose(ruve);
    }
}

/* Guards the send latch: a failed send disables this connection (later sends fail at once,
 * leave errno alone and use no sequence number), and a new connection made by ruveReconnect
 * works again and keeps counting. */
TEST_F(FrameTest, FailedSendLatchesUntilReconnect)
{
    std::vector<UINT32> seen;
    auto server = std::make_unique<TestServer>(
        [&](int fd, int index) {
            RUVE *srv = ServerAcceptWithReply(fd, ShortHandshake());
            if (srv == NULL) return;
            if (index == 1) {
                UINT8 buf[16];
                RUVE_FRAME frame;
                if (ruveRecvFrame(srv, &frame, buf, sizeof(buf))) seen.push_back(frame.seqno);
            }
            WaitForClose(srv->sd);
            ruveClose(srv);
        },
        2);
    RUVE *ruve = ConnectClient(server->Port());
    ASSERT_NE(ruve, nullptr);
    EXPECT_EQ(ruve->seqno, 1u);

    shutdown(ruve->sd, SHUT_WR);
    EXPECT_FALSE(ruveSendEmptyMessage(ruve, 1000));
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(ruveGetSendError(ruve), EPIPE);
    EXPECT_TRUE(ruveGetDisabled(ruve));
    EXPECT_TRUE(log.Has(std::string(ruvePeerIdent(ruve)) + ": ruveSendFrame: error sending 16 byte message preamble: " +
                        strerror(EPIPE)));
    EXPECT_TRUE(log.Has(": write_to: send: " + std::string(strerror(EPIPE)) + ": to=0.200000"));
    EXPECT_EQ(ruve->seqno, 2u);

    log.Clear();
    errno = 12345;
    EXPECT_FALSE(ruveSendEmptyMessage(ruve, 1000));
    EXPECT_EQ(errno, 12345);
    EXPECT_EQ(ruve->seqno, 2u);
    EXPECT_TRUE(log.Lines().empty());

    ASSERT_TRUE(ruveReconnect(ruve));
    EXPECT_FALSE(ruveGetDisabled(ruve));
    EXPECT_TRUE(ruveSendEmptyMessage(ruve, 1000));
    ruveClose(ruve);
    server.reset();
    /* Frames 0 and 1 went on the first connection, 2 was the new handshake. */
    EXPECT_EQ(seen, std::vector<UINT32>{3});
}

/* Guards against SIGPIPE: sending to a peer that has closed fails with an error and the
 * process lives on (the default SIGPIPE action would end it). */
TEST_F(FrameTest, SendToClosedPeerFailsWithoutSignal)
{
    signal(SIGPIPE, SIG_DFL);
    TestServer server([](int fd, int) {
        RUVE *srv = ServerAcceptWithReply(fd, ShortHandshake());
        ruveClose(srv);
    });
    RUVE *ruve = ConnectClient(server.Port());
    ASSERT_NE(ruve, nullptr);
    Bytes payload(1000, 'x');
    RUVE_FRAME frame;
    memset(&frame, 0, sizeof(frame));
    frame.payload.type = 1000;
    frame.payload.len = (UINT32) payload.size();
    frame.payload.data = payload.data();
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) {
        failed = !ruveSendFrame(ruve, &frame);
        if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(failed);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
    EXPECT_TRUE(ruveGetDisabled(ruve));
    ruveClose(ruve);
}

/* Guards the write wait: a peer that stops reading makes a send fail with ETIMEDOUT after the
 * time-out, with the interval in the log line, and disables the handle. */
TEST_F(FrameTest, BlockedPeerTimesOutSend)
{
    std::atomic<bool> done{false};
    TestServer server(
        [&done](int fd, int) {
            RUVE *srv = ServerAcceptWithReply(fd, ShortHandshake(4242, 150));
            if (srv == NULL) return;
            /* Read nothing more until the client has seen its failure. */
            auto start = std::chrono::steady_clock::now();
            while (!done && ElapsedMsec(start) < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ruveClose(srv);
        },
        1, 0, 4096);
    RUVE_ATTR attr = TestAttr();
    attr.at_sndbuf = 4096;
    RUVE *ruve = ConnectClient(server.Port(), attr);
    ASSERT_NE(ruve, nullptr);
    Bytes payload(32768, 'w');
    RUVE_FRAME frame;
    memset(&frame, 0, sizeof(frame));
    frame.payload.type = 1000;
    frame.payload.len = (UINT32) payload.size();
    frame.payload.data = payload.data();
    bool failed = false;
    for (int i = 0; i < 2000 && !failed; ++i) failed = !ruveSendFrame(ruve, &frame);
    done = true;
    ASSERT_TRUE(failed);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(ruveGetSendError(ruve), ETIMEDOUT);
    EXPECT_TRUE(ruveGetDisabled(ruve));
    EXPECT_TRUE(log.Has(": write_to: select: " + std::string(strerror(ETIMEDOUT)) + ": to=0.150000"));
    EXPECT_TRUE(log.Has("byte message"));
    done = true;
    ruveClose(ruve);
}

/* Guards the send lock: frames from two threads arrive whole, each payload uniform, with
 * consecutive sequence numbers. Large payloads force partial writes inside one frame. */
TEST_F(FrameTest, ConcurrentSendersNeverInterleave)
{
    const int per_thread = 150;
    const UINT32 len = 20000;
    int good = 0;
    bool in_order = true;
    auto server = std::make_unique<TestServer>([&](int fd, int) {
        RUVE *srv = ServerAcceptWithReply(fd, ShortHandshake());
        if (srv == NULL) return;
        std::vector<UINT8> buf(len);
        RUVE_FRAME frame;
        UINT32 expect_seqno = 1;
        for (int i = 0; i < 2 * per_thread; ++i) {
            if (!ruveRecvFrame(srv, &frame, buf.data(), len)) break;
            if (frame.seqno != expect_seqno++) in_order = false;
            UINT8 first = buf[0];
            bool uniform = frame.payload.len == len && (first == 'A' || first == 'B');
            for (UINT32 k = 0; uniform && k < len; ++k) uniform = buf[k] == first;
            if (uniform) ++good;
        }
        WaitForClose(srv->sd);
        ruveClose(srv);
    });
    RUVE *ruve = ConnectClient(server->Port());
    ASSERT_NE(ruve, nullptr);
    auto sender = [&](UINT8 fill) {
        Bytes payload(len, fill);
        for (int i = 0; i < per_thread; ++i) {
            RUVE_FRAME frame;
            memset(&frame, 0, sizeof(frame));
            frame.payload.type = 1000;
            frame.payload.len = len;
            frame.payload.data = payload.data();
            if (!ruveSendFrame(ruve, &frame)) return;
        }
    };
    std::thread a(sender, 'A'), b(sender, 'B');
    a.join();
    b.join();
    RUVE_STATS stats;
    ASSERT_NE(ruveGetSendStats(ruve, &stats), nullptr);
    EXPECT_EQ(stats.nframe, (UINT32) (1 + 2 * per_thread));
    ruveClose(ruve);
    server.reset();
    EXPECT_EQ(good, 2 * per_thread);
    EXPECT_TRUE(in_order);
}

/* Guards ruveFrameBuffered, the check that lets a server read only whole frames: each case
 * is judged as soon as its bytes are in, without reading past them, and a whole frame is
 * then received from the buffer. */
TEST_F(FrameTest, FrameBufferedJudgesWhatHasArrived)
{
    Bytes whole = FrameBytes(3, 1500, Bytes(10, 'w'));
    Bytes too_long = FrameBytes(1, 1500, Bytes(65, 'l'));
    too_long.resize(16);
    Bytes long_sig = FrameBytes(1, 1500, U32(1), 0, Bytes(41, 's'));
    struct Case {
        const char *name;
        Bytes raw;
        bool close_after;
        int result;
        int error;
    };
    const Case cases[] = {
        {"a whole frame", whole, false, 1, 0},
        {"part of a frame", Bytes(whole.begin(), whole.begin() + 20), false, 0, 0},
        {"a wrong tag", {'R', 'U', 'X'}, false, -1, EPROTO},
        {"a payload past the limit", too_long, false, -1, EBADMSG},
        {"a signature past the limit", long_sig, false, -1, EBADMSG},
        {"part of a frame, then the end", Bytes(whole.begin(), whole.begin() + 20), true, -1, ECONNRESET},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes raw = c.raw;
        bool close_after = c.close_after;
        TestServer server([raw, close_after](int fd, int) {
            RUVE *srv = ServerAcceptWithReply(fd, ShortHandshake());
            if (srv == NULL) return;
            WriteAll(srv->sd, raw);
            if (!close_after) WaitForClose(srv->sd);
            ruveClose(srv);
        });
        RUVE *ruve = ConnectClient(server.Port());
        ASSERT_NE(ruve, nullptr);
        int result = 0;
        UINT32 have = 0;
        auto start = std::chrono::steady_clock::now();
        while (ElapsedMsec(start) < 2000) {
            errno = 0;
            result = ruveFrameBuffered(ruve, 64, &have);
            if (result != 0 || (have == raw.size() && !close_after)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(result, c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error);
        }
        if (c.result == 0) {
            EXPECT_EQ(have, raw.size());
        }
        if (c.result == 1) {
            UINT8 buf[64];
            RUVE_FRAME frame;
            ASSERT_TRUE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
            EXPECT_EQ(frame.seqno, 3u);
            EXPECT_EQ(frame.payload.len, 10u);
            EXPECT_EQ(ruveFrameBuffered(ruve, 64, &have), 0);
            EXPECT_EQ(have, 0u);
        }
        ruveClose(ruve);
    }
    errno = 0;
    EXPECT_EQ(ruveFrameBuffered(NULL, 64, NULL), -1);
    EXPECT_EQ(errno, EINVAL);
}

/* Guards prepared frames: the bytes are those of FrameBytes with the handle's next sequence
 * number, a short buffer is refused, and the peer receives them sent as they are. */
TEST_F(FrameTest, PreparedFrameIsTheWireFrame)
{
    UINT32 seen_seqno = 0, seen_type = 0;
    auto server = std::make_unique<TestServer>([&](int fd, int) {
        RUVE *srv = ServerAcceptWithReply(fd, ShortHandshake());
        if (srv == NULL) return;
        UINT8 buf[16];
        RUVE_FRAME frame;
        if (ruveRecvFrame(srv, &frame, buf, sizeof(buf))) {
            seen_seqno = frame.seqno;
            seen_type = frame.payload.type;
        }
        WaitForClose(srv->sd);
        ruveClose(srv);
    });
    RUVE *ruve = ConnectClient(server->Port());
    ASSERT_NE(ruve, nullptr);
    Bytes payload = {9, 8, 7};
    UINT8 out[64];
    errno = 0;
    EXPECT_EQ(ruvePrepareFrame(ruve, 1700, payload.data(), 3, out, 26), 0u);
    EXPECT_EQ(errno, ENOSPC);
    UINT32 seqno = ruve->seqno;
    UINT32 len = ruvePrepareFrame(ruve, 1700, payload.data(), 3, out, sizeof(out));
    ASSERT_EQ(len, 27u);
    EXPECT_EQ(Bytes(out, out + len), FrameBytes(seqno, 1700, payload));
    EXPECT_EQ(ruve->seqno, seqno + 1);
    EXPECT_TRUE(ruveSendPrepared(ruve, out, len));
    ruveClose(ruve);
    server.reset();
    EXPECT_EQ(seen_seqno, seqno);
    EXPECT_EQ(seen_type, 1700u);
}

/* Bytes the socket holds that have not gone out yet. */
UINT32 NotSent(int sd)
{
    struct tcp_info info;
    memset(&info, 0, sizeof(info));
    socklen_t len = sizeof(info);
    getsockopt(sd, IPPROTO_TCP, TCP_INFO, &info, &len);
    return info.tcpi_notsent_bytes;
}

/* Guards the run of frames sent with `more`: such a frame waits in the socket, the next
 * frame sent without it takes both out, and ruvePush sends one that nothing follows; the
 * peer gets them whole and in order. */
TEST_F(FrameTest, FramesSentWithMoreLeaveTogetherOrOnAPush)
{
    std::vector<UINT32> types;
    auto server = std::make_unique<TestServer>([&](int fd, int) {
        RUVE *srv = ServerAcceptWithReply(fd, ShortHandshake(4242, 2000));
        if (srv == NULL) return;
        UINT8 buf[16];
        RUVE_FRAME frame;
        for (int i = 0; i < 3 && ruveRecvFrame(srv, &frame, buf, sizeof(buf)); ++i) types.push_back(frame.payload.type);
        WaitForClose(srv->sd);
        ruveClose(srv);
    });
    RUVE *ruve = ConnectClient(server->Port());
    ASSERT_NE(ruve, nullptr);
    UINT8 four[4] = {1, 2, 3, 4};
    RUVE_FRAME frame;
    memset(&frame, 0, sizeof(frame));
    frame.payload.len = sizeof(four);
    frame.payload.data = four;

    frame.payload.type = 1001;
    ASSERT_TRUE(ruveSendFrameMore(ruve, &frame, TRUE));
    EXPECT_EQ(NotSent(ruve->sd), 28u);
    frame.payload.type = 1002;
    ASSERT_TRUE(ruveSendFrameMore(ruve, &frame, FALSE));
    EXPECT_EQ(NotSent(ruve->sd), 0u);
    frame.payload.type = 1003;
    ASSERT_TRUE(ruveSendFrameMore(ruve, &frame, TRUE));
    EXPECT_EQ(NotSent(ruve->sd), 28u);
    EXPECT_TRUE(ruvePush(ruve));
    EXPECT_EQ(NotSent(ruve->sd), 0u);
    ruveClose(ruve);
    server.reset();
    EXPECT_EQ(types, (std::vector<UINT32>{1001, 1002, 1003}));
    errno = 0;
    EXPECT_FALSE(ruvePush(NULL));
    EXPECT_EQ(errno, EINVAL);
}

/* Guards ruveDisconnect: the peer receives an alert with the cause, then the end of the
 * connection. */
TEST_F(FrameTest, DisconnectSendsAlertThenCloses)
{
    int cause = -1;
    bool closed = false;
    auto server = std::make_unique<TestServer>([&](int fd, int) {
        RUVE *srv = ServerAcceptWithReply(fd, ShortHandshake());
        if (srv == NULL) return;
        UINT8 buf[16];
        RUVE_FRAME frame;
        if (ruveRecvFrame(srv, &frame, buf, sizeof(buf))) cause = ruveAlertCauseCode(&frame);
        closed = !ruveRecvFrame(srv, &frame, buf, sizeof(buf)) && errno == ECONNRESET;
        ruveClose(srv);
    });
    RUVE *ruve = ConnectClient(server->Port());
    ASSERT_NE(ruve, nullptr);
    ruveDisconnect(ruve, RUVE_CAUSE_SHUTDOWN);
    server.reset();
    EXPECT_EQ(cause, RUVE_CAUSE_SHUTDOWN);
    EXPECT_TRUE(closed);
}

/* Guards against a silent wait: frame I/O on a handle that is not connected fails at once
 * with EBADF instead of sitting out the time-out. */
TEST_F(FrameTest, UnconnectedHandleFailsAtOnce)
{
    RUVE *ruve = (RUVE *) calloc(1, sizeof(RUVE));
    ruveInitHandle(ruve, "127.0.0.1", 39136, NULL, log.Collecting(), 0);
    UINT8 buf[16];
    RUVE_FRAME frame;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ruveRecvFrame(ruve, &frame, buf, sizeof(buf)));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(log.Has(std::string("ruveRecvFrame: ERROR: read_to (data preamble): ") + strerror(EBADF)));
    EXPECT_FALSE(ruveSendEmptyMessage(ruve, 1000));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(ruveGetDisabled(ruve));
    EXPECT_LT(ElapsedMsec(start), 1000);
    ruveClose(ruve);
}

TEST(FrameArgs, NullArgumentsAndLegacyFraming)
{
    RUVE_FRAME frame;
    UINT8 buf[4];
    errno = 0;
    EXPECT_FALSE(ruveSendFrame(NULL, &frame));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(ruveRecvFrame(NULL, &frame, buf, sizeof(buf)));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(ruveSendBraxFrame(NULL, &frame));
    EXPECT_EQ(errno, ENOTSUP);
}
