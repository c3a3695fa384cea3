/* Whole runs against the data server on loopback: a cache shared by two runs, a
 * connection lost during a run, a packet that breaks its frame, verbose output. */
#include "plotter_test_util.h"

#ifdef TAVSERVER_PATH

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <sys/file.h>

#include "loopback.h"
#include "png_read.h"
#include "tavserver_runner.h"

using namespace plottest;

namespace {

/* The server's clock starts here, so the plot window is known: 2023-11-14 22:13:20. */
const time_t kNow = 1700000000;

/* Starts tavserver with its clock fixed at `start` and one sample per second. */
bool StartServer(TavServerRunner *server, const std::vector<std::string> &extra = {},
                 time_t start = kNow)
{
    std::vector<std::string> args = {"--now", std::to_string((long)start), "--rate", "1",
                                     "--heartbeat", "1000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return server->Start(args);
}

class ServerRunTest : public PlotterTest {
protected:
    /* One run in process with the clock at `now`; returns the captured standard streams. */
    int Run(int port, time_t now, std::vector<std::string> extra, std::string *out = nullptr,
            std::string *err = nullptr)
    {
        ResetSettings();
        std::vector<std::string> words = {"helicorder", "sta=SYN", "chan=BHZ", "lcode=00",
                                          "file=out.png", "cache=c.bin",
                                          "port=" + std::to_string(port)};
        words.insert(words.end(), extra.begin(), extra.end());
        Args args(words);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = RunHelicorder(args.argc(), args.argv(), now);
        std::string o = testing::internal::GetCapturedStdout();
        std::string e = testing::internal::GetCapturedStderr();
        if (out)
            *out = o;
        if (err)
            *err = e;
        return status;
    }
    /* The store runs without a gap from the window start to `end`. */
    void ExpectWholeDay(time_t now)
    {
        REAL64 begtime, endtime;
        ComputeWindow(now, &begtime, &endtime);
        ASSERT_FALSE(DataArray.empty());
        EXPECT_LE(DataArray.front().tbeg, begtime + 1);
        for (size_t i = 1; i < DataArray.size(); i++)
            EXPECT_NEAR(DataArray[i].tbeg, BlockEndTime(DataArray[i - 1]), 1e-3) << i;
        EXPECT_NEAR(GetLastCountTime(), endtime, 2.0);
    }
    ScratchDir dir{false};
};

TEST_F(ServerRunTest, SecondRunFetchesOnlyTheNewSamples)
{
    size_t firstBlocks;
    REAL64 firstEnd;
    {
        TavServerRunner server;
        ASSERT_TRUE(StartServer(&server));
        ASSERT_EQ(Run(server.Port(), kNow, {}), 0);
        ExpectWholeDay(kNow);
        firstBlocks = DataArray.size();
        firstEnd = GetLastCountTime();
    }
    /* Ten minutes later (by the server's clock too) the cache holds all but the last ten
     * minutes. */
    TavServerRunner later;
    ASSERT_TRUE(StartServer(&later, {}, kNow + 600));
    ASSERT_EQ(Run(later.Port(), kNow + 600, {}), 0);
    ExpectWholeDay(kNow + 600);
    size_t fetched = 0;
    for (const DataBlock &b : DataArray)
        fetched += b.tbeg >= firstEnd - 1e-3;
    EXPECT_GE(fetched, 1u);
    EXPECT_LE(fetched, 2u);
    EXPECT_GE(DataArray.size(), firstBlocks);
}

TEST_F(ServerRunTest, ALongerWindowFetchesWhatTheCacheNeverHeldAndShorterRunsKeepIt)
{
    TavServerRunner server;
    ASSERT_TRUE(StartServer(&server));
    ASSERT_EQ(Run(server.Port(), kNow, {}), 0);
    ASSERT_EQ(Run(server.Port(), kNow, {"hours=48"}), 0);
    const REAL64 twoDays = WindowStartAt((REAL64)kNow, 48, 3600);
    auto expectTwoDays = [&] {
        ASSERT_FALSE(DataArray.empty());
        EXPECT_LE(DataArray.front().tbeg, twoDays + 1);
        for (size_t i = 1; i < DataArray.size(); i++)
            EXPECT_NEAR(DataArray[i].tbeg, BlockEndTime(DataArray[i - 1]), 1e-3) << i;
    };
    expectTwoDays();
    /* A run of the standard day keeps the second day for the next two-day run. */
    ASSERT_EQ(Run(server.Port(), kNow, {}), 0);
    expectTwoDays();
}

TEST_F(ServerRunTest, VerbosePrintsRequestsOnStandardErrorAndHeadersOnStandardOutput)
{
    TavServerRunner server;
    ASSERT_TRUE(StartServer(&server));
    std::string out, err;
    ASSERT_EQ(Run(server.Port(), kNow, {"-v"}, &out, &err), 0);
    size_t client = err.find("Client side data request\n");
    size_t expanded = err.find("Server expanded data request\n");
    ASSERT_NE(client, std::string::npos) << err;
    ASSERT_NE(expanded, std::string::npos) << err;
    EXPECT_LT(client, expanded);
    /* The headers follow each other without line breaks. */
    EXPECT_NE(out.find("syn"), std::string::npos);
    EXPECT_EQ(out.find('\n'), std::string::npos) << out.substr(0, 400);
}

TEST_F(ServerRunTest, LostConnectionIsResumedAndTheDayIsWhole)
{
    TavServerRunner server;
    ASSERT_TRUE(StartServer(&server, {"--fault", "close:5"}));
    ASSERT_EQ(Run(server.Port(), kNow, {}), 0);
    ExpectWholeDay(kNow);
}

TEST_F(ServerRunTest, BrokenPacketEndsTheFetchAndKeepsWhatCameBefore)
{
    TavServerRunner server;
    ASSERT_TRUE(StartServer(&server, {"--fault", "malformed:3"}));
    std::string err;
    ASSERT_EQ(Run(server.Port(), kNow, {}, nullptr, &err), 0);
    EXPECT_NE(err.find("tavReadGenericTS: server 127.0.0.1, port " + std::to_string(server.Port()) +
                       ": a malformed packet or frame was refused: "),
              std::string::npos) << err;
    EXPECT_EQ(DataArray.size(), 3u);
    EXPECT_EQ(ReadFile(dir / "c.bin").size(), 3 * 40 + 4 * (size_t)(DataArray[0].ncounts +
                                                                 DataArray[1].ncounts +
                                                                 DataArray[2].ncounts));
}

/* Every sample of the store from `from` to `to`, in time order, as (time, value). */
std::vector<std::pair<REAL64, REAL32>> StoredSamples(REAL64 from, REAL64 to)
{
    std::vector<std::pair<REAL64, REAL32>> out;
    for (const DataBlock &b : DataArray)
        for (size_t i = 0; i < UsableSamples(b); i++) {
            const REAL64 t = b.tbeg + (REAL64)i * b.sint;
            if (t >= from && t <= to)
                out.emplace_back(t, b.fData[i]);
        }
    std::sort(out.begin(), out.end());
    return out;
}

/* end= draws the window a run at that clock draws, from the server alone or from a cache
 * that later runs moved on (head from the server, the rest from the cache); the cache is
 * only read, even while a live run holds its lock. */
TEST_F(ServerRunTest, PastWindowIsTheWindowOfARunAtThatClock)
{
    const time_t clock = kNow;
    REAL64 begtime, endtime;
    {
        TavServerRunner server;
        ASSERT_TRUE(StartServer(&server, {}, clock));
        ASSERT_EQ(Run(server.Port(), clock, {"cache=live.bin"}), 0);
        ComputeWindow(clock, &begtime, &endtime);
    }
    const auto live = StoredSamples(begtime, endtime);
    ASSERT_GT(live.size(), 80000u);

    /* Six hours on, a live run's cache starts six hours after the past window does. */
    TavServerRunner later;
    ASSERT_TRUE(StartServer(&later, {}, clock + 6 * 3600));
    ASSERT_EQ(Run(later.Port(), clock + 6 * 3600, {"cache=moved.bin"}), 0);
    const std::string moved = ReadFile(dir / "moved.bin");
    const std::string end = "end=" + std::to_string((long)clock);
    const time_t days = clock + 3 * 86400;

    ASSERT_EQ(Run(later.Port(), days, {end, "cache=none.bin", "file=fresh.png"}), 0);
    EXPECT_EQ(StoredSamples(begtime, endtime), live);
    EXPECT_FALSE(std::filesystem::exists(dir / "none.bin"));

    const int held = ::open((dir / "moved.bin").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::string err;
    ASSERT_EQ(Run(later.Port(), days, {end, "cache=moved.bin", "file=cached.png"}, nullptr, &err), 0)
        << err;
    ::close(held);
    EXPECT_EQ(StoredSamples(begtime, endtime), live);
    EXPECT_EQ(ReadFile(dir / "moved.bin"), moved);
    const heli_test::PngPixels fresh = heli_test::ReadPng(dir / "fresh.png");
    ASSERT_FALSE(fresh.pixels.empty());
    EXPECT_TRUE(fresh.pixels == heli_test::ReadPng(dir / "cached.png").pixels);
}

/* A listener that accepts and never answers, and a port where nothing listens: no session
 * is made, and the run says so by its status after drawing from the cache. */
TEST_F(ServerRunTest, ServerNeverReachedEndsWithItsOwnStatus)
{
    heli_test::LoopbackServer silent([](int fd, int) {
        struct pollfd pfd = {fd, POLLIN, 0};
        char byte;
        if (::poll(&pfd, 1, 30000) > 0)   /* until the client gives up, at most half a minute */
            (void)::recv(fd, &byte, 1, 0);
        ::close(fd);
    });
    ASSERT_TRUE(silent.ok());
    const int nobody = heli_test::FreePort();
    /* A cache that has never held samples is not a picture "drawn from the cache". */
    std::string empty;
    EXPECT_EQ(Run(nobody, kNow, {"timeout=1"}, nullptr, &empty), kExitUnreachable) << empty;
    EXPECT_NE(empty.find("not reached during the run; the cache holds no data: the picture holds no data"),
              std::string::npos) << empty;
    {
        TavServerRunner server;
        ASSERT_TRUE(StartServer(&server));
        ASSERT_EQ(Run(server.Port(), kNow, {}), 0);
    }
    for (int port : {silent.Port(), nobody}) {
        std::string err;
        EXPECT_EQ(Run(port, kNow, {"timeout=1"}, nullptr, &err), kExitUnreachable) << err;
        EXPECT_NE(err.find("helicorder: server 127.0.0.1, port " + std::to_string(port) +
                           " not reached during the run"),
                  std::string::npos) << err;
        EXPECT_TRUE(std::filesystem::exists(dir / "out.png"));
        EXPECT_NE(err.find("the picture is drawn from the cache"), std::string::npos) << err;
    }
    /* Without a cache the message does not claim one. */
    std::string alone;
    EXPECT_EQ(Run(nobody, kNow, {"timeout=1", "cache="}, nullptr, &alone), kExitUnreachable) << alone;
    EXPECT_NE(alone.find("not reached during the run; there is no cache: the picture holds no data"),
              std::string::npos) << alone;
    /* A status of its own also when a server is found again: the cache status comes first. */
    std::filesystem::remove(dir / "c.bin");
    std::filesystem::create_directory(dir / "c.bin");
    std::string err;
    EXPECT_EQ(Run(nobody, kNow, {"timeout=1"}, nullptr, &err), kExitCache) << err;
}

} // namespace

#endif /* TAVSERVER_PATH */
