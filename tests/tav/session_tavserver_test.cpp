/* The client against the data server program over loopback: a whole request, each fault
 * the server can inject (the read must come out with exactly the samples of an undisturbed
 * read), and the three reports. Each test starts its own server on a free port with its
 * clock fixed, so the data are the same on every run. */
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "tav.h"
#include "tavserver_runner.h"

#ifdef TAVSERVER_PATH

namespace {

constexpr REAL64 kNow = 1700006400.0 + 2 * 86400; /* server clock */
constexpr REAL64 kBeg = 1700006400.0 + 3600;      /* an hour of the day before */
constexpr REAL64 kEnd = kBeg + 3600 - 0.025;
constexpr int kRate = 40;

/* Starts the server with its clock fixed at kNow and its log dropped. */
bool StartServer(TavServerRunner *server, const std::vector<std::string> &extra = {})
{
    std::vector<std::string> args = {"--now", std::to_string((long long) kNow), "--log",
                                      "/dev/null"};
    args.insert(args.end(), extra.begin(), extra.end());
    return server->Start(args);
}

/* Lines of a log file that contain `text`. */
int CountLines(const std::string &path, const char *text)
{
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) return 0;
    char line[2048];
    int n = 0;
    while (fgets(line, sizeof(line), fp) != nullptr) n += strstr(line, text) != nullptr;
    fclose(fp);
    return n;
}

TAV_PARAM Params(int port)
{
    TAV_PARAM par;
    tavInitDefaultPar(&par);
    tavSetServerPort(&par, port);
    return par;
}

struct Read {
    std::vector<INT32> samples;
    int status = -1;
    bool contiguous = true; /* every packet starts one interval after the one before */
    int refused = 0;        /* reads that ended with status 2 on a live session */
    TAV_DATA_REQUEST datreq{};
};

Read ReadWindow(int port, const char *spec, REAL64 beg, REAL64 end, LOGIO *lp = nullptr)
{
    Read r;
    TAV_PARAM par = Params(port);
    tavSetLog(&par, lp);
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(beg, end, spec);
    tavSetDatreqCompress(req, TAV_COMP_ZUN);
    TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, req);
    tavFreeDataRequest(req);
    EXPECT_NE(tav, nullptr);
    if (tav == nullptr) return r;
    r.datreq = tav->datreq;
    r.datreq.req.twind = nullptr;
    r.datreq.req.seqno = nullptr;

    REAL64 next = NAN;
    TAV_GENERIC_TS *ts;
    for (;;) {
        ts = tavReadGenericTS(tav, &r.status);
        if (r.status == TAV_READ_FAILED && tav->ruve != nullptr && r.refused < 10) {
            r.refused++; /* a packet refused; the session reads on */
            continue;
        }
        if (ts == nullptr) break;
        REAL64 sint = tavSrateToSint(&ts->hdr.srate);
        if (!std::isnan(next) && std::fabs(ts->hdr.tofs.value - next) > sint / 10) {
            r.contiguous = false;
        }
        next = ts->hdr.tols.value + sint;
        const INT32 *data = (const INT32 *) ts->data;
        r.samples.insert(r.samples.end(), data, data + ts->hdr.nsamp);
    }
    tavClose(tav);
    return r;
}

} // namespace

/* A whole request: the acknowledgment holds the expansion, every sample of the hour
 * arrives once, and the read ends with "request complete". */
TEST(SessionTavserver, WholeRequest)
{
    TavServerRunner server;
    ASSERT_TRUE(StartServer(&server));
    Read r = ReadWindow(server.Port(), "syn.bhz.00", kBeg, kEnd);
    EXPECT_EQ(r.status, TAV_READ_COMPLETE);
    EXPECT_TRUE(r.contiguous);
    EXPECT_EQ(r.samples.size(), (size_t) 3600 * kRate);
    EXPECT_EQ(r.datreq.nreq, 1u);
}

/* Each injected fault: the read repairs itself and ends with exactly the samples of an
 * undisturbed read. They run side by side because each repair waits five seconds. */
TEST(SessionTavserver, FaultsLoseNothing)
{
    TavServerRunner clean;
    ASSERT_TRUE(StartServer(&clean));
    Read want = ReadWindow(clean.Port(), "syn.bhz.00", kBeg, kEnd);
    ASSERT_EQ(want.samples.size(), (size_t) 3600 * kRate);

    struct Case {
        const char *fault;
        int refused;    /* packets the client refuses */
        int reconnects; /* connections the client makes again */
    } cases[] = {
        {"alert:9:3", 0, 1}, {"close:5", 0, 1}, {"badtag:2", 0, 1},
        {"stall:2:1500", 0, 1}, {"trickle:0:1:4096", 0, 0}, {"malformed:2", 1, 0},
    };
    std::vector<std::thread> threads;
    for (const Case &c : cases) {
        threads.emplace_back([&want, c] {
            SCOPED_TRACE(c.fault);
            char path[] = "/tmp/session_tavserver_XXXXXX";
            int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            close(fd);
            LOGIO log;
            ASSERT_TRUE(logioInit(&log, path, nullptr, "session_test"));
            TavServerRunner server;
            ASSERT_TRUE(StartServer(&server, {"--fault", c.fault}));
            Read r = ReadWindow(server.Port(), "syn.bhz.00", kBeg, kEnd, &log);
            EXPECT_EQ(r.status, TAV_READ_COMPLETE);
            EXPECT_EQ(r.refused, c.refused);
            EXPECT_EQ(CountLines(path, "reconnected to"), c.reconnects);
            EXPECT_TRUE(r.samples == want.samples) << r.samples.size() << " samples";
            unlink(path);
        });
    }
    for (std::thread &t : threads) t.join();
}

/* The three reports come back from the server. */
TEST(SessionTavserver, Reports)
{
    TavServerRunner server;
    ASSERT_TRUE(StartServer(&server));
    TAV_PARAM par = Params(server.Port());
    TAV_SOH_REPORT *soh = tavSoh("127.0.0.1", &par);
    ASSERT_NE(soh, nullptr);
    EXPECT_GT(soh->nentry, 0u);
    tavFreeSoh(soh);
    TAV_CNF_REPORT *cnf = tavCnf("127.0.0.1", &par);
    ASSERT_NE(cnf, nullptr);
    EXPECT_GT(cnf->nentry, 0u);
    tavFreeCnf(cnf);
    TAV_WFDISC_REPORT *wf = tavWfdisc("127.0.0.1", &par, 86400);
    if (wf != nullptr) tavFreeWfdisc(wf);
    else EXPECT_EQ(errno, ENOTSUP);
}

#else

TEST(SessionTavserver, NeedsTheServer)
{
    GTEST_SKIP() << "built without the data server (TAVSERVER_PATH)";
}

#endif
