/* Who gets a place: connections faster than the rate are refused at once, clients that only
 * wait give way to one whose request is in, and under churn from the polite client's own
 * address (clients that connect, say nothing and come back at once when dropped, clients
 * that send their handshake a byte every two seconds, clients that ask for a window in the
 * future and never read) its short requests are still served, most within a bound. */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_test_util.h"

using namespace server_test;

namespace {

const int kChurners = 300;
const int kSlowHandshakes = 100;
const int kFutureClients = 32;
const int kPoliteRequests = 15;
const long kServedWithinMs = 3000;
const double kServedShare = 0.8;

/* A non-blocking connection to the server that resets when closed (no TIME_WAIT left
 * behind by thousands of them); -1 when the system has no socket to give. */
int ConnectNonBlocking(int port)
{
    int sd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sd < 0) return -1;
    struct linger reset = {1, 0};
    setsockopt(sd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((UINT16) port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sd, (struct sockaddr *) &a, sizeof a) != 0 && errno != EINPROGRESS) {
        close(sd);
        return -1;
    }
    return sd;
}

/* Keeps `n` connections open, each dripping `drip` (nothing when empty) a byte every
 * `drip_ms`, and opens a new one as soon as the server drops one, until `stop`. */
class Swarm {
public:
    Swarm(int port, int n, std::vector<UINT8> drip, int drip_ms)
        : port_(port), drip_(std::move(drip)), drip_ms_(drip_ms), socks_(n)
    {
        thread_ = std::thread([this]() { Run(); });
    }
    ~Swarm()
    {
        stop_ = true;
        thread_.join();
        for (const Sock &s : socks_) {
            if (s.sd >= 0) close(s.sd);
        }
    }
    long Reconnects() const { return reconnects_.load(); }

private:
    struct Sock {
        int sd = -1;
        size_t sent = 0;
    };

    void Run()
    {
        auto next_drip = std::chrono::steady_clock::now();
        std::vector<struct pollfd> pfds;
        while (!stop_) {
            pfds.clear();
            for (Sock &s : socks_) {
                if (s.sd < 0) {
                    s.sd = ConnectNonBlocking(port_);
                    s.sent = 0;
                    reconnects_++;
                }
                pfds.push_back({s.sd, POLLIN | POLLRDHUP, 0});
            }
            poll(pfds.data(), pfds.size(), 20);
            for (size_t i = 0; i < socks_.size(); ++i) {
                if (pfds[i].revents == 0) continue;
                UINT8 buf[512];
                ssize_t n = recv(socks_[i].sd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 && !(pfds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                close(socks_[i].sd);
                socks_[i].sd = -1;
            }
            if (!drip_.empty() && std::chrono::steady_clock::now() >= next_drip) {
                for (Sock &s : socks_) {
                    if (s.sd < 0 || s.sent >= drip_.size()) continue;
                    if (send(s.sd, &drip_[s.sent], 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) s.sent++;
                }
                next_drip += std::chrono::milliseconds(drip_ms_);
            }
        }
    }

    int port_;
    std::vector<UINT8> drip_;
    int drip_ms_;
    std::vector<Sock> socks_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reconnects_{0};
    std::thread thread_;
};

/* Clients that ask for an hour that has not begun and never read; one that is dropped
 * comes back. */
class FutureClients {
public:
    FutureClients(int port, int n) : port_(port), clients_(n)
    {
        thread_ = std::thread([this]() { Run(); });
    }
    ~FutureClients()
    {
        stop_ = true;
        thread_.join();
    }
    long Connections() const { return connections_.load(); }

private:
    void Run()
    {
        std::vector<UINT8> entry = Twind("future.bhz.00", kNow + 3600.0, kNow + 7200.0);
        while (!stop_) {
            for (auto &c : clients_) {
                if (c != nullptr && !Dropped(*c)) continue;
                c = std::make_unique<RawClient>();
                if (c->Connect(port_) && c->Write(ClientHandshakeFrame())) {
                    SendRequest(c.get(), {entry}, TAV_COMP_NONE);
                }
                connections_++;
            }
            for (int w = 0; w < 5 && !stop_; ++w) utilDelayMsec(20);
        }
    }

    /* The server has closed or reset the connection (without reading what it sent). */
    static bool Dropped(RawClient &c)
    {
        struct pollfd pfd = {c.Fd(), POLLRDHUP, 0};
        return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

    int port_;
    std::vector<std::unique_ptr<RawClient>> clients_;
    std::atomic<bool> stop_{false};
    std::atomic<long> connections_{0};
    std::thread thread_;
};

}  // namespace

/* Connections that send nothing, past the rate of their address: told at once that there
 * is no place; those within it wait for their handshake. */
TEST(Admission, ConnectionsFasterThanTheRateAreRefusedAtOnce)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--now", NowArg(), "--max-connect-rate", "5", "--max-pending-per-address", "20"}));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->Connect(server.Port()));
    }
    for (int i = 5; i < 12; ++i) EXPECT_EQ(clients[i]->AlertCause(1000), RUVE_CAUSE_BUSY) << i;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(clients[i]->Closed(20)) << i;
}

/* Clients that have had nothing but heartbeats for a while hold the places of their
 * address: a newcomer runs on trial, and once its request is in it takes the place of the
 * one that has waited longest. A newcomer whose request is not in displaces no one whose
 * request is. */
TEST(Admission, WaitingClientsGiveWayToOneWhoseRequestIsIn)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--now", NowArg(), "--max-per-address", "2"}));
    std::vector<UINT8> entry = Twind("future.bhz.00", kNow + 3600.0, kNow + 7200.0);
    RawClient first, second;
    for (RawClient *c : {&first, &second}) {
        ASSERT_TRUE(c->Connect(server.Port()));
        ASSERT_TRUE(c->Handshake());
        ASSERT_TRUE(SendRequest(c, {entry}));
        utilDelayMsec(100);
    }
    utilDelayMsec(2200);
    RawClient silent;   /* on trial, and never sends its request */
    ASSERT_TRUE(silent.Connect(server.Port()));
    ASSERT_TRUE(silent.Handshake());
    EXPECT_FALSE(first.Closed(300));
    EXPECT_FALSE(second.Closed(20));

    ReadResult r;
    ASSERT_TRUE(ReadWindow(server.Port(), kNow - 100.0, kNow - 99.0, "ok.bhz.00", &r));
    EXPECT_EQ(r.status, TAV_READ_COMPLETE);
    EXPECT_TRUE(silent.Closed(1000));
    EXPECT_TRUE(first.Closed(1000));
    EXPECT_FALSE(second.Closed(20));
}

TEST(Admission, PoliteClientIsServedAmongChurnSlowHandshakesAndFutureWindows)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--now", NowArg()}));
    int served = 0;
    long slowest = 0;
    {
        Swarm churners(server.Port(), kChurners, {}, 0);
        Swarm slow(server.Port(), kSlowHandshakes, ClientHandshakeFrame(), 2000);
        FutureClients future(server.Port(), kFutureClients);
        /* The future clients have had their acknowledgment and wait. */
        utilDelayMsec(2500);
        for (int i = 0; i < kPoliteRequests; ++i) {
            auto start = std::chrono::steady_clock::now();
            ReadResult r;
            bool opened = ReadWindow(server.Port(), kNow - 600.0, kNow - 540.0, "ok.bhz.00", &r);
            long ms = (long) std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start).count();
            bool whole = opened && r.status == TAV_READ_COMPLETE &&
                         r.streams["ok.bhz.00"].samples.size() == 60u * 40u + 1u;
            if (whole && ms < kServedWithinMs) ++served;
            slowest = std::max(slowest, ms);
            utilDelayMsec(100);
        }
        printf("polite requests served within %ld ms: %d of %d (slowest %ld ms); churner connections %ld, "
               "slow-handshake connections %ld, future-window connections %ld\n",
               kServedWithinMs, served, kPoliteRequests, slowest, churners.Reconnects(), slow.Reconnects(),
               future.Connections());
    }
    EXPECT_GE(served, (int) (kServedShare * kPoliteRequests));
    /* The server is still whole and serves once the attack is over. */
    ReadResult after;
    ASSERT_TRUE(ReadWindow(server.Port(), kNow - 600.0, kNow - 599.0, "ok.bhz.00", &after));
    EXPECT_EQ(after.status, TAV_READ_COMPLETE);
    EXPECT_EQ(server.Stop(), 0);
}
