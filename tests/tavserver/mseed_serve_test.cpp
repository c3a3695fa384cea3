/* The server program with miniSEED files as its source: the samples a client reads back are
 * exactly those of the records, and a path without miniSEED data stops the server at once. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <time.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <iterator>
#include <memory>
#include <vector>

#include "liss.h"
#include "tav.h"
#include "tav_request.h"
#include "tavserver_runner.h"
#include "util.h"

#ifdef TAVSERVER_PATH

namespace {

const std::string kFixture = HELI_TEST_DATA "/../liss/steim2_be.mseed";

/* The clock of the servers that are given one (--now): 2026-12-21 00:00:00 UTC. */
const REAL64 kClock = 1797811200.0;

/* The record's samples as a client reads them from a server started with `args`. */
void ExpectRecordServed(const std::vector<std::string> &args)
{
    std::ifstream in(kFixture, std::ios::binary);
    std::vector<UINT8> record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto pkt = std::make_unique<LISS_PKT>();
    ASSERT_EQ(lissUnpackMiniSeedBounded(pkt.get(), record.data(), (INT32) record.size(), LISS_DECOMP), LISS_OK);
    std::vector<INT32> expected(pkt->data, pkt->data + pkt->fsdh.nsamp);
    REAL64 sint = lissSint(&pkt->fsdh);
    /* The window reaches half an interval past the record's own first and last sample
     * times. */
    REAL64 first = pkt->fsdh.start;
    REAL64 beg = first - sint / 2;
    REAL64 end = first + (expected.size() - 1) * sint + sint / 2;

    TavServerRunner server;
    ASSERT_TRUE(server.Start(args));
    TAV_PARAM par;
    ASSERT_TRUE(tavInitDefaultPar(&par));
    par.port = server.Port();
    par.attr.at_deadline = utilMonotonicMsec() + 60000;   /* a server that never ends the window fails the read */
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(beg, end, "+anmo.bhz.00");
    ASSERT_NE(req, nullptr);
    tavSetDatreqCompress(req, TAV_COMP_ZUN);
    TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, req);
    tavFreeDataRequest(req);
    ASSERT_NE(tav, nullptr);

    std::vector<INT32> got;
    int status = -1;
    TAV_GENERIC_TS *ts;
    while ((ts = tavReadGenericTS(tav, &status)) != NULL) {
        ASSERT_EQ(ts->hdr.desc.type, TAV_TYPE_INT32);
        if (got.empty()) {
            EXPECT_NEAR(ts->hdr.tofs.value, first, 1e-3);
        }
        const INT32 *samples = (const INT32 *) ts->data;
        got.insert(got.end(), samples, samples + ts->hdr.nsamp);
    }
    EXPECT_EQ(status, TAV_READ_COMPLETE);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(got, expected);
    tavClose(tav);
}

TEST(MseedServe, ClientReadsTheRecordsSamples)
{
    ExpectRecordServed({"--mseed", kFixture});
}

/* An SDS tree at `root` whose one day file holds the record; its path in `day_file`. */
void WriteFixtureTree(const std::string &root, std::string *day_file = NULL)
{
    std::ifstream in(kFixture, std::ios::binary);
    std::vector<UINT8> record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto pkt = std::make_unique<LISS_PKT>();
    ASSERT_EQ(lissUnpackMiniSeedBounded(pkt.get(), record.data(), (INT32) record.size(), 0), LISS_OK);
    const time_t secs = (time_t) pkt->fsdh.start;
    struct tm tm;
    gmtime_r(&secs, &tm);
    char dir[512], file[640];
    snprintf(dir, sizeof dir, "%s/%04d/%s/%s/%s.D", root.c_str(), tm.tm_year + 1900,
             pkt->fsdh.netid, pkt->fsdh.staid, pkt->fsdh.chnid);
    snprintf(file, sizeof file, "%s/%s.%s.%.2s.%s.D.%04d.%03d", dir, pkt->fsdh.netid,
             pkt->fsdh.staid, pkt->fsdh.locid, pkt->fsdh.chnid, tm.tm_year + 1900, tm.tm_yday + 1);
    std::filesystem::create_directories(dir);
    std::ofstream(file, std::ios::binary).write((const char *) record.data(), (long) record.size());
    if (day_file != NULL)
        *day_file = file;
}

/* The same record as the one day file of an SDS tree. */
TEST(MseedServe, ClientReadsTheRecordFromAnSdsTree)
{
    const std::string root = testing::TempDir() + "sds_serve_" + std::to_string(getpid());
    WriteFixtureTree(root);
    ExpectRecordServed({"--sds", root});
    std::filesystem::remove_all(root);
}

/* SIGTERM stops the server within a second, every thread, while clients wait on windows
 * into the future and the day file they read has been swapped for a FIFO. */
TEST(MseedServe, SigtermStopsTheServerWhileClientsRead)
{
    const std::string root = testing::TempDir() + "sds_stop_" + std::to_string(getpid());
    std::string day_file;
    WriteFixtureTree(root, &day_file);
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--sds", root, "--now", std::to_string((long long) kClock)}));
    std::vector<TAV *> clients;
    for (int c = 0; c < 8; c++) {
        TAV *tav = heli_test::RequestWindow(server.Port(), 0, kClock + 3600, "+anmo.bhz.00");
        ASSERT_NE(tav, nullptr);
        clients.push_back(tav);
        if (c == 3) {
            ASSERT_EQ(unlink(day_file.c_str()), 0);
            ASSERT_EQ(mkfifo(day_file.c_str(), 0644), 0);
        }
    }
    usleep(300000);
    EXPECT_EQ(server.Stop(SIGTERM, 1000), 0);
    for (TAV *tav : clients)
        tavClose(tav);
    std::filesystem::remove_all(root);
}

/* The same when the clients do not read what they asked for, so the server's sends wait on
 * full sockets. */
TEST(MseedServe, SigtermStopsTheServerWhileClientsDoNotRead)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--rate", "100", "--now", std::to_string((long long) kClock)}));
    std::vector<TAV *> clients;
    for (int c = 0; c < 8; c++) {
        TAV *tav = heli_test::RequestWindow(server.Port(), kClock - 86400, kClock, "+syn.bhz.00");
        ASSERT_NE(tav, nullptr);
        clients.push_back(tav);
    }
    usleep(300000);
    EXPECT_EQ(server.Stop(SIGTERM, 1000), 0);
    for (TAV *tav : clients)
        tavClose(tav);
}

TEST(MseedServe, PathWithoutMiniSeedStopsTheServer)
{
    TavServerRunner server;
    EXPECT_FALSE(server.Start({"--mseed", HELI_TEST_DATA "/synth_test.cpp"}, 5000));
    TavServerRunner sds;
    EXPECT_FALSE(sds.Start({"--sds", HELI_TEST_DATA "/missing"}, 5000));
}

}  // namespace

#endif /* TAVSERVER_PATH */
