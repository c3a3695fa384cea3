/* Clients that stop reading while little is sent to them (heartbeats of a window that has
 * not begun, or a short stretch of data that never fills the server's socket buffer) are
 * dropped once what was sent has waited the write time-out for them to make room; clients
 * that read, however slowly, are kept. */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "server_test_util.h"

using namespace server_test;

namespace {

constexpr int kWriteTimeoutMs = 1000;
/* The client's receive buffer, where one is set: the system makes it its smallest, a few kB. */
constexpr int kSmallBuffer = 1024;
constexpr UINT32 kLargeServerBuffer = 400000;  /* the server's send buffer: writes never wait */

double MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

/* The server has closed or reset the connection; nothing is read to tell. */
bool Dropped(RawClient &c)
{
    struct pollfd pfd = {c.Fd(), POLLRDHUP, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

/* A client that reads at its own pace and keeps what came. */
struct Reader {
    RawClient client;
    std::vector<UINT8> got;
    std::atomic<bool> closed{false};   /* the server closed, or the connection failed */

    /* Reads whatever has come, at most `most` bytes. */
    void Pump(size_t most)
    {
        if (closed) return;
        std::vector<UINT8> buf(most);
        ssize_t n = recv(client.Fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            closed = true;
        }
    }

    /* The frames that came after the handshake, by type; the cause of the last alert in `cause`. */
    std::map<UINT32, int> Frames(long *cause) const
    {
        std::map<UINT32, int> types;
        *cause = -1;
        for (size_t at = 0; at + 16 <= got.size();) {
            UINT32 type, len, siglen;
            utilUnpackUINT32(got.data() + at + 8, &type);
            utilUnpackUINT32(got.data() + at + 12, &len);
            if (at + 24 + len > got.size()) break;
            utilUnpackUINT32(got.data() + at + 16 + len + 4, &siglen);
            if (type == RUVE_TYPE_ALERT && len >= 4) {
                UINT32 c;
                utilUnpackUINT32(got.data() + at + 16, &c);
                *cause = c;
            }
            types[type]++;
            at += 24 + len + siglen;
        }
        return types;
    }
};

bool Ask(RawClient &c, int port, int rcvbuf, double beg, double end)
{
    return c.Connect(port, nullptr, rcvbuf) && c.Handshake(30000, kLargeServerBuffer) &&
           SendRequest(&c, {Twind("watch.bhz.00", beg, end)}, TAV_COMP_NONE);
}

/* Times `what` occurs in the file at `path`. */
int CountIn(const std::string &path, const std::string &what)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

struct ReadWatchTest : ::testing::Test {
    TavServerRunner server;
    std::string log = testing::TempDir() + "read_watch_" + std::to_string(getpid()) + ".log";
    void SetUp() override
    {
        unlink(log.c_str());
        ASSERT_TRUE(server.Start({"--now", NowArg(), "--write-timeout", std::to_string(kWriteTimeoutMs),
                                  "--heartbeat", "10", "--log", log}));
    }
    void TearDown() override { unlink(log.c_str()); }
};

/* While the deaf clients come and go, one client reads its heartbeats and one reads a
 * stretch of data slowly (a kilobyte every 20 ms, through a small buffer): both are kept. */
TEST_F(ReadWatchTest, ClientsThatStopReadingAreDroppedAndReadersKept)
{
    std::atomic<bool> done{false};
    Reader hearer, slow;
    ASSERT_TRUE(Ask(hearer.client, server.Port(), kSmallBuffer, kNow + 3600.0, kNow + 7200.0));
    ASSERT_TRUE(Ask(slow.client, server.Port(), kSmallBuffer, kNow - 1800.0, kNow - 1200.0));
    std::thread readers([&]() {
        while (!done) {
            hearer.Pump(65536);
            slow.Pump(1024);
            utilDelayMsec(20);
        }
    });

    struct Case {
        const char *what;
        int rcvbuf;
        double beg, end;
    };
    const Case cases[] = {
        {"only heartbeats, a small receive buffer", kSmallBuffer, kNow + 3600.0, kNow + 7200.0},
        {"half an hour of data, then heartbeats", 0, kNow - 1800.0, kNow + 3600.0},
    };
    int dropped = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RawClient deaf;
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(Ask(deaf, server.Port(), c.rcvbuf, c.beg, c.end));
        /* The server says so in its log (the client, which reads nothing, may not learn it
         * until it next writes). */
        ++dropped;
        while (CountIn(log, "not reading") < dropped && MsSince(start) < 10 * kWriteTimeoutMs)
            utilDelayMsec(20);
        double ms = MsSince(start);
        EXPECT_EQ(CountIn(log, "not reading"), dropped);
        /* The time-out, and the time to fill the client's buffer. */
        EXPECT_LT(ms, kWriteTimeoutMs + 3000) << ms << " ms";
        printf("%s: dropped after %.0f ms\n", c.what, ms);
    }
    /* Long enough for several time-outs, and for the slow reader to come to its end. */
    auto start = std::chrono::steady_clock::now();
    while (MsSince(start) < 3 * kWriteTimeoutMs || (!slow.closed && MsSince(start) < 10000))
        utilDelayMsec(20);
    done = true;
    readers.join();
    EXPECT_FALSE(hearer.closed);
    EXPECT_FALSE(Dropped(hearer.client));
    long cause = -1;
    EXPECT_GT(hearer.Frames(&cause)[RUVE_TYPE_HEARTBEAT], 100);
    /* The slow reader read its 10 minutes (96 kB of samples) to "request complete". */
    std::map<UINT32, int> frames = slow.Frames(&cause);
    EXPECT_TRUE(slow.closed);
    EXPECT_EQ(cause, RUVE_CAUSE_COMPLETE);
    EXPECT_GT(frames[TAV_RUVE_GENERIC_TS], 0);
    EXPECT_EQ(CountIn(log, "not reading"), dropped);
}

}  // namespace
