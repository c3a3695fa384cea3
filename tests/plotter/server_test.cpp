/* Whole runs against the data server on loopback: a cache shared by two runs, a
 * connection lost during a run, a packet that breaks its frame, verbose output. */
#include "plotter_test_util.h"

#ifdef TAVSERVER_PATH

#include <sys/socket.h>
#include <time.h>

#include "loopback.h"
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

/* A listener that accepts and never answers, and a port where nothing listens: no session
 * is made, and the run says so by its status after drawing from the cache. */
TEST_F(ServerRunTest, ServerNeverReachedEndsWithItsOwnStatus)
{
    heli_test::LoopbackServer silent([](int fd, int) {
        char byte;
        (void)::recv(fd, &byte, 1, 0);   /* until the client gives up */
        ::close(fd);
    });
    ASSERT_TRUE(silent.ok());
    const int nobody = heli_test::FreePort();
    for (int port : {silent.Port(), nobody}) {
        std::string err;
        EXPECT_EQ(Run(port, kNow, {"timeout=1"}, nullptr, &err), kExitUnreachable) << err;
        EXPECT_NE(err.find("helicorder: server 127.0.0.1, port " + std::to_string(port) +
                           " not reached during the run"),
                  std::string::npos) << err;
        EXPECT_TRUE(std::filesystem::exists(dir / "out.png"));
    }
    /* A status of its own also when a server is found again: the cache status comes first. */
    std::filesystem::remove(dir / "c.bin");
    std::filesystem::create_directory(dir / "c.bin");
    std::string err;
    EXPECT_EQ(Run(nobody, kNow, {"timeout=1"}, nullptr, &err), kExitCache) << err;
}

} // namespace

#endif /* TAVSERVER_PATH */
