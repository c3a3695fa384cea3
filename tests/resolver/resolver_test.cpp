/* Connections and peer names with a resolver that does not answer. This program puts its
 * own reverse lookup in place of the C library's (the executable's definition wins at
 * link time): it counts the calls and either answers at once with a made-up name or stays
 * silent until released, as a resolver whose server never replies. The sockets are real. */
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "loopback.h"
#include "ruve.h"
#include "util.h"

namespace {

std::atomic<int> reverse_calls{0};
std::atomic<int> forward_calls{0};
std::mutex resolver_mutex;
std::condition_variable resolver_cv;
bool resolver_silent = true;
char answer_name[] = "answered.example";

/* Silent lookups give up on their own after this long, should a test forget to release. */
const auto kSilenceCap = std::chrono::seconds(20);

int ReverseLookup(struct hostent *entry, struct hostent **result, int *herr)
{
    reverse_calls.fetch_add(1);
    std::unique_lock<std::mutex> hold(resolver_mutex);
    resolver_cv.wait_for(hold, kSilenceCap, [] { return !resolver_silent; });
    memset(entry, 0, sizeof *entry);
    entry->h_name = answer_name;
    entry->h_addrtype = AF_INET;
    *result = entry;
    *herr = 0;
    return 0;
}

void SetSilent(bool silent)
{
    {
        std::lock_guard<std::mutex> hold(resolver_mutex);
        resolver_silent = silent;
    }
    resolver_cv.notify_all();
}

double MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class SilentResolver : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetSilent(true);
        reverse_calls.store(0);
        forward_calls.store(0);
    }
    /* Lets every lookup still waiting go, and waits for their threads to finish. */
    void TearDown() override
    {
        SetSilent(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
};

}  // namespace

extern "C" int gethostbyaddr_r(const void *, socklen_t, int, struct hostent *entry, char *, size_t,
                               struct hostent **result, int *herr)
{
    return ReverseLookup(entry, result, herr);
}

extern "C" int getnameinfo(const struct sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t,
                           int)
{
    reverse_calls.fetch_add(1);
    return EAI_AGAIN;
}

extern "C" int gethostbyname_r(const char *, struct hostent *, char *, size_t, struct hostent **result,
                               int *herr)
{
    forward_calls.fetch_add(1);
    *result = NULL;
    *herr = HOST_NOT_FOUND;
    return 0;
}

TEST_F(SilentResolver, ConnectionsOnBothSidesTakeTheNumericAddress)
{
    std::string server_ident;
    heli_test::LoopbackServer server([&](int fd, int) {
        RUVE *srv = ruveOpenAccepted(fd, NULL, heli_test::LogCapture::Instance().Quiet(), 0);
        if (srv == NULL) return;
        if (ruveServerHandshake(srv)) server_ident = ruvePeerIdent(srv);
        ruveClose(srv);
    }, 1);
    ASSERT_TRUE(server.ok());

    RUVE_ATTR attr = RUVE_DEFAULT_ATTR;
    attr.at_maxerr = RUVE_LEVEL_NONE;
    auto start = std::chrono::steady_clock::now();
    RUVE *client = ruveOpen("127.0.0.1", server.Port(), &attr, heli_test::LogCapture::Instance().Quiet(), 0);
    ASSERT_NE(client, nullptr);
    EXPECT_STREQ(client->peer.name, "127.0.0.1");
    EXPECT_STREQ(client->peer.addr, "127.0.0.1");
    EXPECT_EQ(std::string(ruvePeerIdent(client)), "pid" + std::to_string(client->peer.pid) + "@127.0.0.1");
    ruveClose(client);
    for (int i = 0; i < 200 && server.Accepted() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    EXPECT_EQ(reverse_calls.load(), 0);
    EXPECT_EQ(forward_calls.load(), 0);
    EXPECT_LT(MsSince(start), 5000.0);
    EXPECT_EQ(server_ident, "pid" + std::to_string(getpid()) + "@127.0.0.1");
}

TEST_F(SilentResolver, PeerNameWaitsNoLongerThanItsBound)
{
    int sv[2];
    ASSERT_TRUE(heli_test::LoopbackPair(sv));
    char buf[1024];

    auto start = std::chrono::steady_clock::now();
    ASSERT_NE(utilPeerName(sv[0], buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_GE(reverse_calls.load(), 1);
    EXPECT_LT(MsSince(start), UTIL_PEER_NAME_WAIT_MSEC + 2000.0);

    /* Lookups left hanging are few: past their number a caller gets the address at once. */
    for (int i = 0; i < 8; ++i) {
        ASSERT_NE(util_peer(sv[1], buf, sizeof buf), nullptr);
        EXPECT_STREQ(buf, "127.0.0.1");
    }
    EXPECT_LT(reverse_calls.load(), 8);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(SilentResolver, PeerNameIsTheResolversWhenItAnswers)
{
    SetSilent(false);
    int sv[2];
    ASSERT_TRUE(heli_test::LoopbackPair(sv));
    char buf[1024];
    ASSERT_NE(utilPeerName(sv[0], buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, answer_name);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(SilentResolver, NumericAndReservedHostsNeedNoResolver)
{
    struct sockaddr_in addr;
    for (const char *host : {"127.0.0.1", "127.1", "10.1.2.3"}) {
        ASSERT_TRUE(utilSetHostAddr(&addr, host, 2000)) << host;
        EXPECT_EQ(ntohs(addr.sin_port), 2000);
    }
    EXPECT_EQ(addr.sin_addr.s_addr, htonl(0x0a010203));
    EXPECT_EQ(reverse_calls.load(), 0);
    EXPECT_EQ(forward_calls.load(), 0);
    for (const char *host : {"localhost", "LocalHost.", "db.localhost"}) {
        ASSERT_TRUE(utilSetHostAddr(&addr, host, 2000)) << host;
        EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << host;
    }
    for (const char *host : {"no-such-host.invalid", "INVALID", "x.invalid."}) {
        errno = 0;
        EXPECT_FALSE(utilSetHostAddr(&addr, host, 2000)) << host;
        EXPECT_EQ(errno, ENOENT) << host;
    }
    EXPECT_EQ(forward_calls.load(), 0);
    /* Names that only look like them go to the resolver. */
    EXPECT_FALSE(utilSetHostAddr(&addr, "notlocalhost", 2000));
    EXPECT_FALSE(utilSetHostAddr(&addr, "invalid.example", 2000));
    EXPECT_EQ(forward_calls.load(), 2);
}
