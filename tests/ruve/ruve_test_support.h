/* Shared pieces of the transport tests: a loopback test server thread, log capture, raw
 * socket helpers and handshake payload builders. */
#ifndef RUVE_TEST_SUPPORT_H
#define RUVE_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "logio.h"
#include "loopback.h"
#include "ruve.h"
#include "util.h"

namespace ruvetest {

using Bytes = std::vector<UINT8>;

/* Client handles log into LogCapture::Instance().Collecting() (every line is seen), the
 * test servers' into Quiet(). */
using heli_test::LogCapture;

/* Fixture of the tests that read the log: each starts with it empty. */
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { LogCapture::Instance().Clear(); }
    LogCapture &log = LogCapture::Instance();
};

/* Every wait of the server side ends within this bound. */
const UINT32 SERVER_TIMEO_MSEC = 3000;

/* A listener on 127.0.0.1 whose thread accepts up to `connections` connections one after the
 * other and runs the script on each (the script owns the accepted socket); a failure to
 * listen fails the test. */
class TestServer {
public:
    using Script = heli_test::LoopbackServer::Handler;
    TestServer(Script script, int connections = 1, int port = 0, int rcvbuf = 0);
    int Port() const { return server.Port(); }
    int Accepted() const { return server.Accepted(); }

private:
    heli_test::LoopbackServer server;
};

/* A port on which nothing listens (just released). */
using heli_test::FreePort;

/* Raw socket helpers with bounded waits; FALSE on failure or time-out. */
bool WriteAll(int fd, const Bytes &bytes);
bool ReadExactly(int fd, Bytes &out, size_t n, int msec = (int) SERVER_TIMEO_MSEC);
/* Waits until the peer closes (read gives 0 or an error), at most `msec`. */
void WaitForClose(int fd, int msec = (int) SERVER_TIMEO_MSEC);

/* Frame bytes as a peer would send them. */
Bytes FrameBytes(UINT32 seqno, UINT32 type, const Bytes &payload, UINT32 sigid = 0, const Bytes &sig = {});
void PutUINT32(Bytes &out, UINT32 value);

struct Param {
    UINT32 type;
    Bytes value;
};
Bytes U32(UINT32 value);
/* A handshake payload: the count (given, or the number of parameters) and the parameters. */
Bytes HandshakePayload(const std::vector<Param> &params, long count = -1);
/* The usual reply of the test server: pid, a short time-out and no buffer sizes. */
Bytes ShortHandshake(UINT32 pid = 4242, UINT32 timeo = 200);

/* Server side: wraps the socket, reads the client's handshake frame and answers with the given
 * payload as a frame of `type`. Null when the client's handshake did not arrive. */
RUVE *ServerAcceptWithReply(int fd, const Bytes &payload, UINT32 type = RUVE_TYPE_HANDSHAKE);

/* Test attributes: no retries unless a test asks, a short pause between attempts. */
RUVE_ATTR TestAttr(UINT32 maxerr = RUVE_LEVEL_NONE);

/* A client handle connected to the server on `port`; ADD_FAILURE and null when it fails. */
RUVE *ConnectClient(int port, const RUVE_ATTR &attr = TestAttr());

/* Milliseconds since `start`. */
long ElapsedMsec(std::chrono::steady_clock::time_point start);

} // namespace ruvetest

#endif /* RUVE_TEST_SUPPORT_H */
