/* The server fed from elsewhere: a day of records from a SeedLink double delivered as in
 * real time (faster), with the double and the server each killed and restarted in the
 * middle; a backfill from an FDSN dataselect double; bad answers of the service. */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fdsn_double.h"
#include "liss_test_util.h"
#include "mseed_test_util.h"
#include "seedlink_double.h"
#include "server_test_util.h"
#include "tavserver.h"
#include "tavserver_runner.h"

namespace {

/* The options of the feeds: what each needs, and the values refused. */
TEST(FeedOptions, NeedTheirTreeAndRefuseBadValues)
{
    struct Case {
        std::vector<const char *> args;
        const char *error;   /* nullptr: accepted */
    } cases[] = {
        {{"--sds", "/r", "--seedlink", "h.example:18001", "--seedlink-streams", "XX.A..BHZ"}, nullptr},
        {{"--sds", "/r", "--seedlink", "[::1]:18001", "--seedlink-streams", "XX.A..BHZ"}, nullptr},
        {{"--sds", "/r", "--fdsn", "https://h/fdsnws/dataselect/1/query", "--fdsn-wait", "0"}, nullptr},
        {{"--seedlink", "h:18000", "--seedlink-streams", "XX.A..BHZ"}, "--seedlink needs --sds"},
        {{"--fdsn", "http://h/q"}, "--fdsn needs --sds"},
        {{"--sds", "/r", "--seedlink", "h:18000"}, "--seedlink needs --seedlink-streams"},
        {{"--sds", "/r", "--seedlink-streams", "XX.A..BHZ"}, "need --seedlink"},
        {{"--sds", "/r", "--seedlink", "h:0", "--seedlink-streams", "XX.A..BHZ"}, "bad value for --seedlink"},
        {{"--sds", "/r", "--seedlink", ":18000", "--seedlink-streams", "XX.A..BHZ"}, "bad value for --seedlink"},
        {{"--sds", "/r", "--seedlink", "h", "--seedlink-streams", "XX.A.BHZ"}, "is not NET.STA.LOC.CHA"},
        {{"--sds", "/r", "--fdsn", "file:///etc/passwd"}, "bad value for --fdsn"},
        {{"--sds", "/r", "--fdsn", "http://h/q", "--fdsn-wait", "600001"}, "bad value for --fdsn-wait"},
    };
    for (const Case &c : cases) {
        std::vector<char *> argv = {(char *) "tavserver"};
        for (const char *a : c.args) argv.push_back((char *) a);
        ServerOptions opts;
        std::string error;
        BOOL ok = ParseServerOptions((int) argv.size(), argv.data(), &opts, &error);
        SCOPED_TRACE(c.args[0] + std::string(" ") + c.args[1]);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    std::vector<char *> argv = {(char *) "tavserver", (char *) "--sds", (char *) "/r", (char *) "--seedlink",
                                (char *) "h", (char *) "--seedlink-streams", (char *) "XX.A..BHZ"};
    ServerOptions opts;
    std::string error;
    ASSERT_TRUE(ParseServerOptions((int) argv.size(), argv.data(), &opts, &error));
    EXPECT_EQ(opts.seedlink_port, 18000);
    EXPECT_EQ(opts.seedlink_state, "/r/.seedlink-state");
}

}  // namespace

#ifdef HAVE_LIBMSEED

namespace {

using Bytes = std::vector<uint8_t>;
using heli_test::FdsnDouble;
using heli_test::SeedLinkDouble;

constexpr double kDay = 1796083200.0;   /* 2026-12-01 00:00:00 UTC */
constexpr double kRate = 20.0;

std::string DayFile(const std::string &root, const char *sta, const char *chn, const char *loc)
{
    return root + "/2026/XX/" + sta + "/" + chn + ".D/XX." + sta + "." + loc + "." + chn + ".D.2026.335";
}

std::string ReadAllText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WaitForSize(const std::string &path, size_t size, int msec)
{
    for (int waited = 0; waited < msec; waited += 20) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && (size_t) st.st_size >= size) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<liss_test::Record> DayRecords(const char *sta, const std::vector<INT32> &series, double start = kDay)
{
    liss_test::PackOptions opt;
    opt.network = "XX";
    opt.station = sta;
    opt.location = "00";
    opt.channel = "BHZ";
    opt.rate = kRate;
    opt.start = start;
    return liss_test::PackWithLibmseed(series, opt);
}

std::string Concat(const std::vector<liss_test::Record> &records, size_t from = 0, size_t to = SIZE_MAX)
{
    std::string out;
    for (size_t i = from; i < std::min(to, records.size()); ++i) out.append(records[i].begin(), records[i].end());
    return out;
}

TEST(SeedLinkFeedServer, ADayReachesAPlotterThroughRestartsOfBothSides)
{
    mseed_test::TempDir root;
    std::vector<INT32> series = liss_test::QuietSeries((size_t) (86400 * kRate));
    std::vector<liss_test::Record> records = DayRecords("DAY", series);
    ASSERT_GT(records.size(), 1000u);

    SeedLinkDouble upstream;
    ASSERT_TRUE(upstream.Start());
    std::vector<std::string> args = {"--sds", root.path(), "--seedlink", "127.0.0.1:" + std::to_string(upstream.Port()),
                                     "--seedlink-streams", "XX.DAY.00.BHZ"};
    TavServerRunner server;
    ASSERT_TRUE(server.Start(args));
    /* The feed is connected before the day starts to arrive. */
    for (int i = 0; i < 200 && upstream.Connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const size_t n = records.size();
    for (size_t i = 0; i < n; ++i) {
        upstream.Add("XX", "DAY", (uint32_t) ((0xFFFE00 + i) & 0xFFFFFF), records[i]);
        if (i == n / 3) {
            upstream.Stop();   /* the SeedLink server dies and comes back */
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ASSERT_TRUE(upstream.Start(upstream.Port()));
        }
        if (i == 2 * n / 3) {
            server.Stop(SIGKILL);   /* our server dies and comes back */
            ASSERT_TRUE(server.Start(args));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::string path = DayFile(root.path(), "DAY", "BHZ", "00");
    ASSERT_TRUE(WaitForSize(path, n * 512, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    /* Every record once, in order: the day file is the day's records end to end. */
    EXPECT_TRUE(ReadAllText(path) == Concat(records));

    server_test::ReadResult got;
    ASSERT_TRUE(server_test::ReadWindow(server.Port(), kDay, kDay + 86400 - 1 / kRate, "DAY.BHZ.00", &got));
    ASSERT_EQ(got.streams.size(), 1u);
    const server_test::Received &s = got.streams.begin()->second;
    EXPECT_FALSE(s.gap);
    ASSERT_EQ(s.samples.size(), series.size());
    EXPECT_TRUE(s.samples == series);
    EXPECT_EQ(server.Stop(), 0);
}

TEST(FdsnBackfill, FetchesWhatTheTreeLacksThenServesIt)
{
    mseed_test::TempDir root;
    std::vector<INT32> series = liss_test::QuietSeries((size_t) (6 * 3600 * kRate));
    std::vector<liss_test::Record> records = DayRecords("BKF", series);
    FdsnDouble service;
    ASSERT_TRUE(service.ok());
    double t = kDay;
    for (const liss_test::Record &r : records) {
        std::vector<INT32> samples;
        ASSERT_TRUE(liss_test::UnpackWithLibmseed(r, &samples));
        service.Add("XX.BKF.00.BHZ", r, t, t + samples.size() / kRate);
        t += samples.size() / kRate;
    }
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--sds", root.path(), "--fdsn", service.Url()}));

    /* The first two hours: fetched, written, served sample for sample. */
    server_test::ReadResult got;
    ASSERT_TRUE(server_test::ReadWindow(server.Port(), kDay, kDay + 7200 - 1 / kRate, "BKF.BHZ.00", &got));
    ASSERT_EQ(got.streams.size(), 1u);
    std::vector<INT32> want(series.begin(), series.begin() + (long) (7200 * kRate));
    EXPECT_TRUE(got.streams.begin()->second.samples == want);
    std::vector<std::string> queries = service.Queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_NE(queries[0].find("net=*&sta=BKF&loc=00&cha=BHZ&starttime=2026-12-01T00:00:00"), std::string::npos)
        << queries[0];

    /* A wider window asks only for what is still missing, under the network the tree has. */
    ASSERT_TRUE(server_test::ReadWindow(server.Port(), kDay, kDay + 4 * 3600 - 1 / kRate, "BKF.BHZ.00", &got));
    want.assign(series.begin(), series.begin() + (long) (4 * 3600 * kRate));
    EXPECT_TRUE(got.streams.begin()->second.samples == want);
    queries = service.Queries();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_NE(queries[1].find("net=XX&"), std::string::npos) << queries[1];
    EXPECT_EQ(queries[1].find("starttime=2026-12-01T00:"), std::string::npos) << queries[1];
    /* What is held is not asked for again. */
    ASSERT_TRUE(server_test::ReadWindow(server.Port(), kDay + 600, kDay + 3600, "BKF.BHZ.00", &got));
    EXPECT_EQ(service.Queries().size(), 2u);
    std::string held = ReadAllText(DayFile(root.path(), "BKF", "BHZ", "00"));
    EXPECT_EQ(held.size() % 512, 0u);
    EXPECT_TRUE(held == Concat(records, 0, held.size() / 512));
    EXPECT_EQ(server.Stop(), 0);
}

/* Each bad answer: logged once, nothing written, the server goes on serving what it holds. */
TEST(FdsnBackfill, BadAnswersChangeNothingAndTheServerGoesOn)
{
    mseed_test::TempDir root;
    std::vector<INT32> series = liss_test::QuietSeries((size_t) (12 * 3600 * kRate));
    std::vector<liss_test::Record> records = DayRecords("BAD", series);
    std::vector<liss_test::Record> others = DayRecords("BAD", series);
    FdsnDouble service;
    double t = kDay;
    for (const liss_test::Record &r : records) {
        std::vector<INT32> samples;
        ASSERT_TRUE(liss_test::UnpackWithLibmseed(r, &samples));
        service.Add("XX.BAD.00.BHZ", r, t, t + samples.size() / kRate);
        t += samples.size() / kRate;
    }
    liss_test::PackOptions opt;
    opt.network = "XX";
    opt.station = "BAD";
    opt.location = "00";
    opt.channel = "BHN";
    opt.rate = kRate;
    opt.start = kDay;
    for (const liss_test::Record &r : liss_test::PackWithLibmseed(liss_test::QuietSeries(40000), opt))
        service.Add("XX.BAD.00.BHN", r, kDay, kDay + 2000);

    std::string log = root.path() + "/../feeds_test_log_" + std::to_string(getpid());
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--sds", root.path(), "--fdsn", service.Url(), "--fdsn-wait", "1500", "--log", log}));
    /* The first hour is held, good. */
    server_test::ReadResult got;
    ASSERT_TRUE(server_test::ReadWindow(server.Port(), kDay, kDay + 3600 - 1 / kRate, "BAD.BHZ.00", &got));
    std::string path = DayFile(root.path(), "BAD", "BHZ", "00");
    std::string before = ReadAllText(path);
    ASSERT_GT(before.size(), 0u);
    size_t held = 0;
    for (size_t at = 0; at + 512 <= before.size(); at += 512) {
        std::vector<INT32> samples;
        ASSERT_TRUE(liss_test::UnpackWithLibmseed(liss_test::Record(before.begin() + (long) at, before.begin() + (long) at + 512), &samples));
        held += samples.size();
    }

    struct Case {
        FdsnDouble::Fault fault;
        int status;
        const char *logged;
    } cases[] = {
        {FdsnDouble::Fault::Status, 500, "HTTP status 500"},
        {FdsnDouble::Fault::Status, 413, "HTTP status 413"},
        {FdsnDouble::Fault::CutBody, 0, "body cut at byte"},
        {FdsnDouble::Fault::Html, 0, "not miniSEED"},
        {FdsnDouble::Fault::OtherStream, 0, "a record of XX.BAD.00.BHN"},
        {FdsnDouble::Fault::OutsideWindow, 0, "outside"},
        {FdsnDouble::Fault::SlowBody, 0, "body too slow"},
    };
    int hour = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        service.SetFault(c.fault, 0, c.status, 2000);
        double beg = kDay + 3600.0 * hour++;
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(server_test::ReadWindow(server.Port(), kDay, beg + 1800, "BAD.BHZ.00", &got));
        /* The request waited for the fetch no longer than its bound, and got what is held. */
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(6000));
        ASSERT_EQ(got.streams.size(), 1u);
        EXPECT_EQ(got.streams.begin()->second.samples.size(), held);
        /* The fetch goes on after the request; its end is logged (a body that stops flowing
         * after the stall bound, 15 s). */
        for (int waited = 0; waited < 30000 && ReadAllText(log).find(c.logged) == std::string::npos; waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(ReadAllText(path) == before);
    }
    service.SetFault(FdsnDouble::Fault::None);
    EXPECT_EQ(server.Stop(), 0);
    std::string text = ReadAllText(log);
    for (const Case &c : cases) {
        size_t first = text.find(c.logged);
        EXPECT_NE(first, std::string::npos) << c.logged << "\n" << text;
        EXPECT_EQ(text.find(c.logged, first + 1), std::string::npos) << c.logged << "\n" << text;
    }
    /* Nothing else was written into the tree. */
    size_t files = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    unlink(log.c_str());
}

}  // namespace

#endif /* HAVE_LIBMSEED */
