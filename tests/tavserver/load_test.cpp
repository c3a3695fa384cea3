/* Load: 50 clients reading a day each at the same time, while other clients connect and
 * vanish at every stage of a frame. The server keeps serving, its memory stays bounded,
 * and every client that reads to the end gets every sample of its day exactly once. */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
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

const int kReaders = 50;
const int kVanishers = 8;            /* threads of clients that vanish, each in a loop */
const double kLoadRate = 1.0;        /* a day is 86400 samples */
const INT64 kDaySamples = 86400;
const double kDayStart = floor(kNow / 86400.0) * 86400.0 - 2 * 86400.0;

std::string Station(int i)
{
    char sta[16];
    snprintf(sta, sizeof sta, "ld%02d", i % 100);
    return sta;
}

struct ReaderOutcome {
    bool opened = false;
    ReadResult read;
};

/* One client reading the whole day of its own station through the library. */
ReaderOutcome ReadDay(int port, int i)
{
    ReaderOutcome out;
    std::string spec = Station(i) + ".bhz.00";
    out.opened = ReadWindow(port, kDayStart, kDayStart + kDaySamples - 1, spec.c_str(), &out.read);
    return out;
}

void ExpectWholeDay(const ReaderOutcome &o, int i)
{
    SCOPED_TRACE("reader " + std::to_string(i));
    ASSERT_TRUE(o.opened);
    EXPECT_EQ(o.read.status, TAV_READ_COMPLETE);
    EXPECT_EQ(o.read.bad_reads, 0);
    std::string key = Station(i) + ".bhz.00";
    ASSERT_EQ(o.read.streams.size(), 1u);
    auto it = o.read.streams.find(key);
    ASSERT_NE(it, o.read.streams.end());
    const Received &s = it->second;
    INT64 first = (INT64) ceil(kDayStart * kLoadRate - 1e-3);
    EXPECT_FALSE(s.gap);
    EXPECT_EQ(s.first, first);
    ASSERT_EQ((INT64) s.samples.size(), kDaySamples);
    EXPECT_TRUE(s.samples == Expected(Station(i).c_str(), "bhz", "00", kLoadRate, first, kDaySamples));
}

/* Ends the connection with a reset rather than an orderly close. */
void Reset(RawClient *c)
{
    struct linger reset = {1, 0};
    setsockopt(c->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

/* A client that goes away at one stage of the exchange, chosen by `kind`. */
void Vanish(int port, int kind, int station)
{
    RawClient c;
    if (!c.Connect(port)) return;
    std::vector<UINT8> hs = Frame(RUVE_TYPE_HANDSHAKE, std::vector<UINT8>(52, 0));
    std::vector<UINT8> entry = Twind((Station(station) + ".bhz.00").c_str(), kDayStart, kDayStart + kDaySamples - 1);
    std::vector<UINT8> twind = Frame(TAV_RUVE_REQ_TWIND, entry);
    switch (kind) {
      case 0:   /* connects and leaves at once */
        break;
      case 1:   /* half a handshake preamble */
        c.Write(std::vector<UINT8>(hs.begin(), hs.begin() + 8));
        break;
      case 2:   /* a handshake cut inside its payload, then a reset */
        c.Write(std::vector<UINT8>(hs.begin(), hs.begin() + 40));
        Reset(&c);
        break;
      case 3:   /* a request cut inside an entry */
        if (!c.Handshake()) return;
        c.Write(Frame(TAV_RUVE_REQ_FORMAT, U32(TAV_FORMAT_GENERIC)));
        c.Write(std::vector<UINT8>(twind.begin(), twind.begin() + 30));
        break;
      case 4:   /* a whole request, then gone in the middle of the first packets */
      case 5: { /* the same with a reset */
        if (!c.Handshake() || !SendRequest(&c, {entry})) return;
        UINT8 part[700];
        struct pollfd pfd = {c.Fd(), POLLIN, 0};
        if (poll(&pfd, 1, 2000) > 0) recv(c.Fd(), part, sizeof part, 0);
        if (kind == 5) Reset(&c);
        break;
      }
      case 6: { /* a whole request, then stops reading for a while before it goes */
        if (!c.Handshake() || !SendRequest(&c, {entry})) return;
        struct timespec ts = {0, 300 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        Reset(&c);
        break;
      }
    }
}

struct Wave {
    std::vector<ReaderOutcome> readers;
    int vanished = 0;
};

/* The readers, and the vanishing clients until every reader is done. */
Wave RunWave(int port)
{
    Wave wave;
    wave.readers.resize(kReaders);
    std::atomic<int> running{kReaders};
    std::atomic<int> vanished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
        threads.emplace_back([&, i]() {
            wave.readers[i] = ReadDay(port, i);
            --running;
        });
    }
    for (int v = 0; v < kVanishers; ++v) {
        threads.emplace_back([&, v]() {
            for (int n = 0; running > 0 && n < 400; ++n) {
                Vanish(port, (v + n) % 7, 60 + v);
                ++vanished;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    wave.vanished = vanished;
    return wave;
}

TEST(Load, FiftyDaysAmongVanishingClients)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--now", NowArg(), "--rate", "1", "--max-clients", "200", "--max-per-address", "200",
                              "--max-pending-per-address", "200", "--idle-timeout", "2000",
                              "--heartbeat", "1000"}));

    long threads_before = StatusKb(server.Pid(), "Threads");
    Wave first = RunWave(server.Port());
    for (int i = 0; i < kReaders; ++i) ExpectWholeDay(first.readers[i], i);
    EXPECT_GT(first.vanished, 0);
    long after_first = StatusKb(server.Pid(), "VmRSS");

    /* The same load again must not need more memory: nothing per client stays behind. */
    Wave second = RunWave(server.Port());
    for (int i = 0; i < kReaders; ++i) ExpectWholeDay(second.readers[i], i);
    long after_second = StatusKb(server.Pid(), "VmRSS");
    long peak = StatusKb(server.Pid(), "VmHWM");
    if (after_first > 0) {
        EXPECT_LT(after_second, after_first + 64 * 1024) << "server grew from " << after_first << " kB to "
                                                          << after_second << " kB";
        EXPECT_LT(peak, 1024 * 1024) << "peak " << peak << " kB";
    }

    /* Every session of a vanished client ends: the server's threads come back to what they
     * were before the load, within the idle time-out and a little more. */
    long threads_after = WaitForThreads(server.Pid(), threads_before, 6000);
    EXPECT_LE(threads_after, threads_before) << "threads before the load " << threads_before;

    /* Still serving, and it stops cleanly. */
    ExpectWholeDay(ReadDay(server.Port(), 7), 7);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace

/* ---- lock-out: clients of another address misbehave, a well-behaved one is served ---- */

namespace {

const char *const kOtherAddress = "127.0.0.2";   /* the misbehaving clients' host */
const int kPoliteRequests = 5;
const int kServedWithinMs = 3000;                 /* each polite request, start to end */

/* A short request of the polite client (from 127.0.0.1) while an attack runs: it must be
 * served in full, each time within the bound. */
void ExpectPoliteClientServed(int port, const char *attack)
{
    for (int i = 0; i < kPoliteRequests; ++i) {
        SCOPED_TRACE(std::string(attack) + ", polite request " + std::to_string(i));
        auto start = std::chrono::steady_clock::now();
        ReadResult r;
        ASSERT_TRUE(ReadWindow(port, kNow - 600.0, kNow - 540.0, "ok.bhz.00", &r)) << "refused";
        long ms = (long) std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, TAV_READ_COMPLETE);
        EXPECT_EQ(r.streams["ok.bhz.00"].samples.size(), 60u * 40u + 1u);
        EXPECT_LT(ms, kServedWithinMs);
    }
}

std::vector<std::unique_ptr<RawClient>> ConnectMany(int port, int n, const char *from)
{
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        EXPECT_TRUE(clients.back()->Connect(port, from));
    }
    return clients;
}

/* The misbehaving clients come from another host, or from the polite client's own: then
 * only taking their places helps, once they are slow with their request (a second) or have
 * not read for two. */
struct LockOut : ::testing::TestWithParam<const char *> {
    TavServerRunner server;
    long threads_before = 0;
    const char *from = GetParam();
    void SetUp() override
    {
        /* The default limits and time-outs. */
        ASSERT_TRUE(server.Start({"--now", NowArg()}));
        threads_before = StatusKb(server.Pid(), "Threads");
    }
    void TearDown() override
    {
        /* Once the attackers have gone, their sessions end. */
        EXPECT_LE(WaitForThreads(server.Pid(), threads_before, 5000), threads_before);
    }
};

/* Connections that send nothing: a few places of their address, the rest told that there is
 * none; once they are slow, newcomers take their places. */
TEST_P(LockOut, IdleConnections)
{
    auto idle = ConnectMany(server.Port(), 72, from);
    utilDelayMsec(1100);
    ExpectPoliteClientServed(server.Port(), "72 idle connections");
}

/* Handshakes sent a byte every 2 s. */
TEST_P(LockOut, SlowHandshakes)
{
    auto slow = ConnectMany(server.Port(), 100, from);
    std::vector<UINT8> hs = ClientHandshakeFrame();
    std::atomic<bool> done{false};
    std::thread dripper([&]() {
        for (size_t b = 0; b < hs.size() && !done; ++b) {
            for (auto &c : slow) c->Write({hs[b]});
            for (int w = 0; w < 100 && !done; ++w) utilDelayMsec(20);
        }
    });
    utilDelayMsec(1100);
    ExpectPoliteClientServed(server.Port(), "100 slow handshakes");
    utilDelayMsec(1000);   /* a second byte has gone out */
    ExpectPoliteClientServed(server.Port(), "100 slow handshakes, later");
    done = true;
    dripper.join();
}

/* Clients that ask for much and never read. */
TEST_P(LockOut, ClientsThatNeverRead)
{
    auto deaf = ConnectMany(server.Port(), 64, from);
    std::vector<UINT8> entry = Twind("deaf.bhz.00", kNow - 7 * 86400.0, kNow - 60.0);
    for (auto &c : deaf) {
        /* Small server send buffers: they fill at once. */
        if (c->Handshake(30000, 4096)) SendRequest(c.get(), {entry}, TAV_COMP_NONE);
    }
    utilDelayMsec(2500);   /* their streams have filled the socket buffers and stopped */
    ExpectPoliteClientServed(server.Port(), "64 clients that never read");
}

INSTANTIATE_TEST_SUITE_P(Attackers, LockOut, ::testing::Values(kOtherAddress, "127.0.0.1"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.index == 0 ? "FromAnotherHost" : "FromTheSameHost");
                         });

/* Connections of one address that wait with their handshake count against its pending
 * limit (8), whatever their age: the next one from there takes the place of the longest
 * waiting, and a client that talks is served beside them. */
TEST(LockOutPending, NewcomerTakesTheSlowestPlace)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--now", NowArg()}));
    auto idle = ConnectMany(server.Port(), 8, kOtherAddress);
    utilDelayMsec(100);
    RawClient ninth;
    ASSERT_TRUE(ninth.Connect(server.Port(), kOtherAddress));
    EXPECT_TRUE(idle.front()->Closed(1000));   /* the first to connect was cut off */
    EXPECT_FALSE(idle.back()->Closed(100));
    RawClient late;
    ASSERT_TRUE(late.Connect(server.Port(), kOtherAddress));
    ASSERT_TRUE(late.Handshake());
    ASSERT_TRUE(SendRequest(&late, {Twind("late.bhz.00", kNow - 100.0, kNow - 99.0)}));
    int packets = 0;
    EXPECT_EQ(late.AlertCause(3000, &packets), RUVE_CAUSE_COMPLETE);
    EXPECT_GT(packets, 0);
}

}  // namespace
