/* Client session: parameter block, opening and closing, logging hook, flag and counters. */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include "session_server.h"
#include "tav_internal.h"

using namespace session_test;

TEST(SessionOpen, DefaultParameters)
{
    TAV_PARAM par;
    memset(&par, 0x55, sizeof(par));
    ASSERT_TRUE(tavInitDefaultPar(&par));
    EXPECT_EQ(par.port, 39136);
    EXPECT_EQ(par.attr.at_timeo, RUVE_DEFAULT_ATTR.at_timeo);
    EXPECT_EQ(par.attr.at_wait, RUVE_DEFAULT_ATTR.at_wait);
    EXPECT_EQ(par.attr.at_maxerr, RUVE_DEFAULT_ATTR.at_maxerr);
    EXPECT_EQ(par.attr.at_dbgpath, nullptr);
    EXPECT_EQ(par.debug, 0);
    EXPECT_EQ(par.lp, nullptr);
    EXPECT_TRUE(par.decompress);

    errno = 0;
    EXPECT_FALSE(tavInitDefaultPar(nullptr));
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(tavGetServerPort(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);

    TAV_PARAM *heap = tavAllocDefaultParam();
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(tavGetServerPort(heap), 39136);
    free(heap);
}

TEST(SessionOpen, Setters)
{
    TAV_PARAM par;
    tavInitDefaultPar(&par);
    tavSetServerPort(&par, 4000);
    tavSetTimeout(&par, 45000);
    tavSetTcpBuflen(&par, 8192, 16384);
    tavSetRetryFlag(&par, FALSE);
    tavSetRetryInterval(&par, 2500);
    tavSetDebugFlag(&par, 2);
    char path[] = "/tmp/traffic.log";
    ASSERT_TRUE(tavSetDbgpath(&par, path));
    EXPECT_EQ(tavGetServerPort(&par), 4000);
    EXPECT_EQ(par.attr.at_timeo, 45000u);
    EXPECT_EQ(par.attr.at_sndbuf, 8192u);
    EXPECT_EQ(par.attr.at_rcvbuf, 16384u);
    EXPECT_FALSE(par.attr.at_retry);
    EXPECT_EQ(par.attr.at_wait, 2500u);
    EXPECT_EQ(par.debug, 2);
    EXPECT_NE(par.attr.at_dbgpath, path);
    EXPECT_STREQ(par.attr.at_dbgpath, path);
    free(par.attr.at_dbgpath);

    /* A null block is ignored by every setter. */
    tavSetServerPort(nullptr, 1);
    tavSetTimeout(nullptr, 1);
    tavSetTcpBuflen(nullptr, 1, 1);
    tavSetRetryFlag(nullptr, TRUE);
    tavSetRetryInterval(nullptr, 1);
    tavSetDebugFlag(nullptr, 1);
    EXPECT_TRUE(tavSetLog(nullptr, nullptr));
    errno = 0;
    EXPECT_FALSE(tavSetDbgpath(nullptr, path));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(tavStartLogging(nullptr, "-", nullptr, "x"));
}

namespace {
VOID Discard(char *) {}
} // namespace

/* A negative debug level is clamped and leaves the threshold; a positive one opens it to
 * debug messages. */
TEST(SessionOpen, StartLogging)
{
    TAV_PARAM par;
    tavInitDefaultPar(&par);
    tavSetDebugFlag(&par, -3);
    ASSERT_TRUE(tavStartLogging(&par, nullptr, Discard, "test"));
    EXPECT_EQ(par.debug, 0);
    EXPECT_EQ(par.lp, &par.logio);
    EXPECT_EQ(logioThreshold(par.lp), LOG_INFO);

    tavSetDebugFlag(&par, 1);
    ASSERT_TRUE(tavStartLogging(&par, nullptr, Discard, "test"));
    EXPECT_EQ(logioThreshold(par.lp), LOG_DEBUG);

    EXPECT_FALSE(tavStartLogging(&par, "syslog:bogus", nullptr, "test"));
}

/* Messages go on as finished text: cut at 1022 characters, "%" kept as it is. */
TEST(SessionOpen, LogMsg)
{
    LogCapture log;
    TAV *tav = (TAV *) calloc(1, sizeof(TAV));
    tav->lp = log.lp();
    std::string peer = "pid1@host%s%n";
    std::string longtext(1500, 'q');
    errno = ENOTSUP;
    tavLogMsg(tav, LOG_INFO, "%s: %s", peer.c_str(), "gone");
    EXPECT_EQ(errno, ENOTSUP) << "logging keeps the error number for the caller";
    tavLogMsg(tav, LOG_INFO, "%s", longtext.c_str());
    tavLogMsg(tav, LOG_DEBUG, "debug line");
    tavLogMsgLevel(tav, LOG_INFO);
    tavLogMsg(tav, LOG_DEBUG, "dropped line");
    std::vector<std::string> lines = LogCapture::Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "pid1@host%s%n: gone");
    EXPECT_EQ(lines[1], std::string(1022, 'q'));
    EXPECT_EQ(lines[2], "debug line");
    tavLogMsgLevel(nullptr, LOG_INFO);
    free(tav);
}

TEST(SessionOpen, NullHandles)
{
    EXPECT_EQ(tavClose(nullptr), nullptr);
    EXPECT_EQ(tavFree(nullptr), nullptr);
    tavSetFlag(nullptr, 1);
    EXPECT_EQ(tavGetFlag(nullptr), 0);
    tavResetIncoming(nullptr);
    errno = 0;
    EXPECT_FALSE(tavInitIncoming(nullptr));
    EXPECT_EQ(errno, EINVAL);
    RUVE_STATS send, recv;
    EXPECT_FALSE(tavGetRuveStats(nullptr, &send, &recv));
}

/* An open session is connected, owns a copy of the server name and both packet records;
 * its counters come from the transport. From a parameter block without a server it goes
 * to the local machine and takes the block's decompression flag. */
TEST(SessionOpen, OpenAndStats)
{
    Server server([](RUVE *ruve, int) {
        UINT8 buf[64];
        RUVE_FRAME frame;
        ruveRecvFrame(ruve, &frame, buf, sizeof(buf));
    });
    char name[] = "127.0.0.1";
    TAV *tav = tavOpen(name, server.port(), nullptr, nullptr, 0);
    ASSERT_NE(tav, nullptr);
    EXPECT_NE(tav->ruve, nullptr);
    EXPECT_NE(tav->server, name);
    EXPECT_STREQ(tav->server, name);
    EXPECT_EQ(tav->port, server.port());
    EXPECT_NE(tav->ts1, nullptr);
    EXPECT_NE(tav->ts2, nullptr);
    EXPECT_TRUE(tav->decompress);
    EXPECT_EQ(tav->flag, 0);
    EXPECT_EQ(tav->alert, 0u);
    RUVE_STATS send, recv;
    ASSERT_TRUE(tavGetRuveStats(tav, &send, &recv));
    EXPECT_EQ(send.nframe, 1u); /* the handshake */
    EXPECT_EQ(recv.nframe, 1u);
    EXPECT_FALSE(tavGetRuveStats(tav, nullptr, &recv));
    tavClose(tav);

    TAV_PARAM par = Params(server.port());
    par.decompress = FALSE;
    tav = OpenWithPar(nullptr, &par);
    ASSERT_NE(tav, nullptr);
    EXPECT_STREQ(tav->server, TAV_LOCAL_SERVER);
    EXPECT_FALSE(tav->decompress);
    tavClose(tav);
}

/* A refused connection with a tolerance of no retries fails at once, leaving nothing. */
TEST(SessionOpen, RefusedConnection)
{
    int port;
    {
        Server gone([](RUVE *, int) {});
        port = gone.port();
    }
    RUVE_ATTR attr = RUVE_DEFAULT_ATTR;
    attr.at_maxerr = RUVE_LEVEL_NONE;
    errno = 0;
    EXPECT_EQ(tavOpen("127.0.0.1", port, &attr, nullptr, 0), nullptr);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(tavOpen(nullptr, port, &attr, nullptr, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
}
