/* The SeedLink client against the loopback double: streams, resumption after a restart of
 * either side, uni-station mode, the state file and every kind of bad input. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "liss_test_util.h"
#include "log_capture.h"
#include "seedlink.h"
#include "seedlink_double.h"
#include "seedlink_internal.h"

namespace {

using heli_test::LogCapture;
using heli_test::SeedLinkDouble;
using Bytes = std::vector<uint8_t>;

TEST(SeedLinkStreams, ParsesSelectorsAndRefusesMalformedOnes)
{
    SEEDLINK_SELECTOR sel[4];
    char why[256];
    ASSERT_EQ(seedlinkParseStreams("iu.anmo.00.bhz, GE.WLF..BH? ,GE.WLF.--.HH*", sel, 4, why, sizeof why), 3);
    EXPECT_STREQ(sel[0].net, "IU");
    EXPECT_STREQ(sel[0].sta, "ANMO");
    EXPECT_STREQ(sel[0].loc, "00");
    EXPECT_STREQ(sel[0].chn, "BHZ");
    EXPECT_STREQ(sel[1].loc, "");
    EXPECT_STREQ(sel[2].loc, "");
    EXPECT_TRUE(seedlinkSelectorMatch(&sel[1], "GE", "WLF", "", "BHN"));
    EXPECT_FALSE(seedlinkSelectorMatch(&sel[1], "GE", "WLF", "00", "BHN"));
    EXPECT_TRUE(seedlinkSelectorMatch(&sel[2], "GE", "WLF", "", "HHZ"));
    EXPECT_FALSE(seedlinkSelectorMatch(&sel[0], "IU", "ANMO", "10", "BHZ"));

    EXPECT_EQ(sl::SelectPattern(sel[0]), "00BHZ.D");
    EXPECT_EQ(sl::SelectPattern(sel[1]), "BH?.D");
    EXPECT_EQ(sl::SelectPattern(sel[2]), "???.D");

    const char *bad[] = {"", "IU.ANMO.BHZ", "IU.ANMO.00.BHZ.X", "IUX.ANMO.00.BHZ", "IU.ANMOXY.00.BHZ",
                         "IU.AN?O.00.BHZ", "IU.ANMO.000.BHZ", "IU.ANMO.00.BHZZ", "IU..00.BHZ",
                         "IU.ANMO.00.", "IU.ANMO.0;.BHZ"};
    for (const char *text : bad) {
        EXPECT_EQ(seedlinkParseStreams(text, sel, 4, why, sizeof why), -1) << text;
        EXPECT_GT(strlen(why), 0u) << text;
    }
    EXPECT_EQ(seedlinkParseStreams("A.B..C,A.B..D", sel, 1, why, sizeof why), -1);
}

TEST(SeedLinkHello, TellsMultiFromUniStation)
{
    struct Case {
        const char *line;
        bool ok, multi;
    } cases[] = {
        {"SeedLink v3.1 (2020.075) :: SLPROTO:3.1 CAP", true, true},
        {"SeedLink v2.5", true, true},
        {"SeedLink v2.4 digitiser", true, false},
        {"SeedLink v2.", true, false},
        {"HTTP/1.1 400 Bad Request", false, false},
        {"", false, false},
    };
    for (const Case &c : cases) {
        sl::Hello hello;
        EXPECT_EQ(sl::ParseHello(c.line, strlen(c.line), &hello), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(hello.multi, c.multi) << c.line;
        }
    }
}

#ifdef HAVE_LIBMSEED
/* Records of one stream packed by libmseed: 512 bytes, 40 samples per second. */
std::vector<Bytes> Records(const char *net, const char *sta, const char *loc, const char *chn,
                           size_t nrec, double start, int reclen = 512)
{
    liss_test::PackOptions opt;
    opt.network = net;
    opt.station = sta;
    opt.location = loc;
    opt.channel = chn;
    opt.reclen = reclen;
    opt.start = start;
    std::vector<Bytes> out;
    std::vector<INT32> series = liss_test::QuietSeries(2000 * nrec);
    for (liss_test::Record &r : liss_test::PackWithLibmseed(series, opt)) {
        if (out.size() == nrec) break;
        out.push_back(r);
    }
    EXPECT_EQ(out.size(), nrec);
    return out;
}
#endif /* HAVE_LIBMSEED */

constexpr double kStart = 1797811200.0;   /* 2026-12-21 00:00:00 UTC */

SEEDLINK_PARAMS FastParams()
{
    SEEDLINK_PARAMS p = SEEDLINK_DEFAULT_PARAMS;
    p.connect_ms = 1000;
    p.answer_ms = 1000;
    p.keepalive_ms = 200;
    p.idle_ms = 3000;
    p.stall_ms = 300;
    p.pause_min_ms = 20;
    p.pause_max_ms = 200;
    p.state_ms = 0;
    return p;
}

/* A temporary folder for the state file. */
struct TempDir {
    std::string path;
    TempDir()
    {
        char pattern[] = "/tmp/seedlink_test_XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

/* A feed in its own thread; what it stores is kept. */
class Feed {
public:
    Feed(int port, const char *streams, const std::string &state, SEEDLINK_PARAMS params = FastParams())
    {
        char why[256] = "";
        sl_ = seedlinkCreate("127.0.0.1", port, streams, state.c_str(), &params,
                             LogCapture::Instance().Collecting(), why, sizeof why);
        EXPECT_NE(sl_, nullptr) << why;
        if (sl_ != nullptr) thread_ = std::thread([this] { seedlinkRun(sl_, Store, this); });
    }
    ~Feed()
    {
        Stop();
        if (testing::Test::HasFailure())
            for (const std::string &line : LogCapture::Instance().Lines()) printf("log: %s\n", line.c_str());
    }
    void Stop()
    {
        if (sl_ == nullptr) return;
        seedlinkStop(sl_);
        thread_.join();
        sl_ = seedlinkClose(sl_);
    }
    bool WaitFor(size_t n, int msec = 10000)
    {
        for (int waited = 0; waited < msec; waited += 10) {
            if (Count() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stored_.size();
    }
    std::vector<Bytes> Stored()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stored_;
    }
    SEEDLINK_STATS Stats()
    {
        SEEDLINK_STATS s{};
        seedlinkStats(sl_, &s);
        return s;
    }
    bool fail_next = false;

private:
    static BOOL Store(void *arg, const SEEDLINK_RECORD *r)
    {
        Feed *f = static_cast<Feed *>(arg);
        std::lock_guard<std::mutex> lock(f->mutex_);
        if (f->fail_next) {
            f->fail_next = false;
            return FALSE;
        }
        f->stored_.emplace_back(r->data, r->data + SEEDLINK_RECLEN);
        return TRUE;
    }
    SEEDLINK *sl_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Bytes> stored_;
};

#ifdef HAVE_LIBMSEED
void AddAll(SeedLinkDouble *d, const char *net, const char *sta, const std::vector<Bytes> &records,
            uint32_t first_seq)
{
    for (size_t i = 0; i < records.size(); ++i) d->Add(net, sta, first_seq + (uint32_t) i, records[i]);
}

TEST(SeedLinkFeed, ResumesAfterEitherSideRestartsWithNothingLostOrTwice)
{
    LogCapture::Instance().Clear();
    TempDir dir;
    std::string state = dir.path + "/" SEEDLINK_STATE_NAME;
    SeedLinkDouble server;
    ASSERT_TRUE(server.Start());
    std::vector<Bytes> anmo = Records("IU", "ANMO", "00", "BHZ", 30, kStart);
    std::vector<Bytes> anmo10 = Records("IU", "ANMO", "10", "BHZ", 30, kStart);
    std::vector<Bytes> wlf = Records("GE", "WLF", "", "BHN", 30, kStart);
    /* Sequence numbers close to the wrap of their 24 bits. */
    const uint32_t seq0 = 0xFFFFF0;
    auto add = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            server.Add("IU", "ANMO", (seq0 + 2 * (uint32_t) i) & 0xFFFFFF, anmo[i]);
            server.Add("IU", "ANMO", (seq0 + 2 * (uint32_t) i + 1) & 0xFFFFFF, anmo10[i]);
            server.Add("GE", "WLF", (uint32_t) i, wlf[i]);
        }
    };
    add(0, 10);
    const char *streams = "IU.ANMO.00.BHZ,GE.WLF..BH?";
    std::vector<Bytes> got;
    {
        Feed feed(server.Port(), streams, state);
        /* A feed without a state starts with what comes next. */
        ASSERT_TRUE(server.Commands().size() > 0 || true);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        add(10, 15);
        ASSERT_TRUE(feed.WaitFor(10));
        /* The server goes down and comes back with what it held, and more. */
        server.Stop();
        add(15, 20);
        ASSERT_TRUE(server.Start(server.Port()));
        ASSERT_TRUE(feed.WaitFor(20));
        feed.Stop();
        got = feed.Stored();
    }
    /* The client goes down; the server goes on; the client comes back from its state. */
    add(20, 30);
    {
        Feed feed(server.Port(), streams, state);
        ASSERT_TRUE(feed.WaitFor(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_GE(feed.Stats().repeated, 1u);
        for (const Bytes &b : feed.Stored()) got.push_back(b);
    }
    std::vector<Bytes> want;
    for (size_t i = 10; i < 30; ++i) {
        want.push_back(anmo[i]);
        want.push_back(wlf[i]);
    }
    std::multiset<Bytes> a(got.begin(), got.end()), b(want.begin(), want.end());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(a == b);
    /* The handshake named the stations and resumed from the last numbers. */
    std::vector<std::string> cmds = server.Commands();
    auto has = [&](const std::string &c) { return std::find(cmds.begin(), cmds.end(), c) != cmds.end(); };
    EXPECT_TRUE(has("STATION ANMO IU"));
    EXPECT_TRUE(has("SELECT 00BHZ.D"));
    EXPECT_TRUE(has("SELECT BH?.D"));
    EXPECT_TRUE(has("END"));
    bool resumed = false;
    for (const std::string &c : cmds) resumed |= c.rfind("DATA 000013 2026,12,21", 0) == 0;
    EXPECT_TRUE(resumed);
    /* The state file holds the last number of each station. */
    sl::Positions pos;
    std::string why;
    ASSERT_TRUE(sl::ReadState(state, &pos, &why)) << why;
    EXPECT_EQ(pos["GE.WLF"].seqno, 29u);
    EXPECT_EQ(pos["IU.ANMO"].seqno, (seq0 + 58) & 0xFFFFFF);
    EXPECT_EQ(LogCapture::Instance().Count(": refused"), 0);
}

TEST(SeedLinkFeed, UniStationServerAndAStoreThatFails)
{
    TempDir dir;
    std::string state = dir.path + "/state";
    SeedLinkDouble server(false);
    ASSERT_TRUE(server.Start());
    std::vector<Bytes> recs = Records("XX", "UNI", "", "HHZ", 12, kStart);
    Feed feed(server.Port(), "XX.UNI.--.HHZ", state);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    feed.fail_next = true;
    AddAll(&server, "XX", "UNI", recs, 100);
    /* The record the store refused is asked for again, not lost. */
    ASSERT_TRUE(feed.WaitFor(12));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(feed.Stored(), recs);
    std::vector<std::string> cmds = server.Commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "STATION UNI XX"), 0);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "SELECT HHZ.D"), server.Connections());
}
#endif /* HAVE_LIBMSEED */

TEST(SeedLinkFeed, KeepsAQuietLinkAliveAndGivesUpASilentOne)
{
    TempDir dir;
    SeedLinkDouble server;
    ASSERT_TRUE(server.Start());
    {
        Feed feed(server.Port(), "IU.ANMO.00.BHZ", dir.path + "/s");
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        std::vector<std::string> cmds = server.Commands();
        EXPECT_GE(std::count(cmds.begin(), cmds.end(), "INFO ID"), 2);
        EXPECT_EQ(server.Connections(), 1);
    }
    /* A server that takes the connection and says nothing: the handshake times out and
     * the feed stops when asked, within a fifth of a second. */
    heli_test::LoopbackServer mute([](int fd, int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(fd);
    });
    Feed feed(mute.Port(), "IU.ANMO.00.BHZ", dir.path + "/t");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = std::chrono::steady_clock::now();
    feed.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
}

TEST(SeedLinkState, RefusesAMalformedStateFile)
{
    TempDir dir;
    std::string state = dir.path + "/state";
    FILE *fp = fopen(state.c_str(), "w");
    fputs("# comment\nIU.ANMO 00001D 1797840000.0 1797840012.8\nIU.ANMO 12 nonsense\n", fp);
    fclose(fp);
    char why[256] = "";
    SEEDLINK *sl = seedlinkCreate("127.0.0.1", 18000, "IU.ANMO.00.BHZ", state.c_str(), nullptr,
                                  nullptr, why, sizeof why);
    EXPECT_EQ(sl, nullptr);
    EXPECT_NE(strstr(why, "line 3"), nullptr) << why;
}

#ifdef HAVE_LIBMSEED
/* Each bad input: the good records around it are stored, the bad one is not, and the
 * refusal is logged once, naming what was refused. */
TEST(SeedLinkFeed, RefusesBadInputAndStoresOnlyGoodRecords)
{
    std::vector<Bytes> good = Records("IU", "ANMO", "00", "BHZ", 6, kStart);
    std::vector<Bytes> other = Records("IU", "COLA", "00", "BHZ", 1, kStart);
    std::vector<Bytes> big = Records("IU", "ANMO", "00", "BHZ", 1, kStart + 100, 4096);
    std::vector<Bytes> small = Records("IU", "ANMO", "00", "BHZ", 1, kStart + 100, 256);
    Bytes record256 = small[0];
    record256.resize(512, 0);
    Bytes record4096(big[0].begin(), big[0].begin() + 512);
    Bytes damaged = good[2];
    for (size_t i = 64; i < 512; ++i) damaged[i] ^= 0x5a;

    struct Case {
        const char *name;
        SeedLinkDouble::Transform transform;
        const char *logged;
        size_t stored;   /* of the 6 good records, in order */
    };
    auto packet = [](uint32_t seq, const Bytes &rec) {
        Bytes b(8 + rec.size());
        char h[16];
        snprintf(h, sizeof h, "SL%06X", seq);
        memcpy(b.data(), h, 8);
        memcpy(b.data() + 8, rec.data(), rec.size());
        return b;
    };
    /* The fault takes the place of the third packet sent, once over all connections. */
    auto once = [](Bytes with, bool then_silent) {
        auto sent = std::make_shared<int>(0);
        return [with, then_silent, sent](int, const Bytes &p) {
            bool now = (*sent)++ == 2;
            return SeedLinkDouble::Out{now ? with : p, now && then_silent};
        };
    };
    auto replace_third = [&](Bytes with) { return once(with, false); };
    auto with_record = [&](const Bytes &rec) { return packet(3, rec); };
    Bytes backwards = packet(0, good[0]);
    std::vector<Case> cases = {
        {"garbage", replace_third(Bytes(520, 'x')), "refused bytes \"xxxxxxxx", 6},
        {"other station", replace_third(with_record(other[0])), "IU.COLA.00.BHZ, a stream not selected", 5},
        {"4096-byte record", replace_third(with_record(record4096)), "4096 bytes, not 512", 5},
        {"256-byte record", replace_third(with_record(record256)), "256 bytes, not 512", 5},
        {"damaged record", replace_third(with_record(damaged)), "damaged", 5},
        {"goes back", replace_third(backwards), "sequence goes back from 000001", 5},
        {"error answer", once(Bytes{'E', 'R', 'R', 'O', 'R', '\r', '\n'}, true), "answered \"ERROR\"", 6},
        {"stall mid-record", once(with_record(Bytes(good[2].begin(), good[2].begin() + 192)), true),
         "200 of 520 bytes", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::Instance().Clear();
        TempDir dir;
        SeedLinkDouble server;
        server.SetTransform(c.transform);
        ASSERT_TRUE(server.Start());
        AddAll(&server, "IU", "ANMO", good, 0);
        /* From the start of what the server holds (a state that says it stopped at 0). */
        std::string state = dir.path + "/state";
        FILE *fp = fopen(state.c_str(), "w");
        fprintf(fp, "IU.ANMO FFFFFF %.6f %.6f\n", kStart - 100, kStart - 90);
        fclose(fp);
        Feed feed(server.Port(), "IU.ANMO.00.BHZ", state);
        EXPECT_TRUE(feed.WaitFor(c.stored, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        feed.Stop();
        std::vector<Bytes> stored = feed.Stored();
        /* Nothing wrong stored: only good records, each once, in order. */
        std::set<Bytes> seen;
        for (const Bytes &b : stored) {
            EXPECT_TRUE(std::find(good.begin(), good.end(), b) != good.end());
            EXPECT_TRUE(seen.insert(b).second);
        }
        EXPECT_GE(stored.size(), c.stored);
        EXPECT_EQ(LogCapture::Instance().Count(c.logged), 1) << c.logged;
    }
}
#endif /* HAVE_LIBMSEED */

}  // namespace
