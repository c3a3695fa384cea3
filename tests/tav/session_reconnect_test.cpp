/* Reconnection of the read loop. Every repair waits the fixed 5-second pause, so the
 * scenarios run side by side, each with its own server and session, and the whole test
 * takes about as long as its longest scenario (two pauses). */
#include <gtest/gtest.h>

#include <errno.h>

#include "session_server.h"
#include "tav_internal.h"

using namespace session_test;

namespace {

struct Scenario {
    const char *what;
    const char *spec;
    REAL64 end;
    UINT32 policy = TAV_POLICY_MIN_GAP;
    UINT32 handshake_timeo = 0;
    UINT32 newest_index = 0;
    UINT32 keepup_last = 0;
    std::vector<Fault> faults;
    /* checks on the outcome */
    std::map<std::string, std::vector<INT32>> want;
    int connections;
    std::function<void(const std::vector<ReceivedRequest> &)> check_requests;
};

void RunScenario(const Scenario &sc)
{
    SCOPED_TRACE(sc.what);
    StreamService svc;
    svc.newest_index = sc.newest_index;
    svc.keepup_last = sc.keepup_last;
    svc.faults = sc.faults;
    Server server([&](RUVE *ruve, int c) { svc(ruve, c); }, sc.handshake_timeo);
    svc.server = &server;

    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(kT0, sc.end, sc.spec);
    tavSetDatreqCompress(req, TAV_COMP_ZUN);
    tavSetDatreqPolicy(req, sc.policy);
    TAV_PARAM par = Params(server.port());
    TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, req);
    tavFreeDataRequest(req);
    ASSERT_NE(tav, nullptr);

    ReadResult r;
    {
        Watchdog dog(tav, 30000);
        r = ReadAll(tav);
    }
    EXPECT_EQ(r.status, TAV_READ_COMPLETE);
    for (const auto &[sta, samples] : sc.want) EXPECT_EQ(r.samples[sta], samples) << sta;
    EXPECT_EQ(r.samples.size(), sc.want.size());
    EXPECT_EQ(server.connections(), sc.connections);
    std::vector<ReceivedRequest> requests = svc.requests();
    EXPECT_EQ((int) requests.size(), sc.connections);
    if (sc.check_requests && (int) requests.size() == sc.connections) sc.check_requests(requests);
    tavClose(tav);
}

std::vector<INT32> Join(std::vector<INT32> a, const std::vector<INT32> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(SessionReconnect, Scenarios)
{
    std::vector<Scenario> scenarios;

    /* An alert other than "request complete", then an abrupt close: each time only the
     * incomplete entry is asked for again, from one interval after its last sample. */
    {
        Scenario sc;
        sc.what = "alert then close, two streams";
        sc.spec = "pfo.bhz.00+anmo.bhz.00";
        sc.end = kT0 + 4.95;
        sc.faults = {{Fault::ALERT, 12, RUVE_CAUSE_SHUTDOWN}, {Fault::CLOSE, 3, 0}};
        sc.want = {{"pfo", Series(0, 99)}, {"anmo", Series(0, 99)}};
        sc.connections = 3;
        sc.check_requests = [](const std::vector<ReceivedRequest> &reqs) {
            EXPECT_EQ(reqs[0].twind.size(), 2u);
            ASSERT_EQ(reqs[1].twind.size(), 1u);
            EXPECT_STREQ(reqs[1].twind[0].name.sta, "anmo");
            EXPECT_NEAR(reqs[1].twind[0].beg, kT0 + 1.0, 1e-6);
            EXPECT_EQ(reqs[1].twind[0].end, kT0 + 4.95);
            EXPECT_EQ(reqs[1].compress, (UINT32) TAV_COMP_ZUN);
            ASSERT_EQ(reqs[2].twind.size(), 1u);
            EXPECT_NEAR(reqs[2].twind[0].beg, kT0 + 2.5, 1e-6);
        };
        scenarios.push_back(sc);
    }
    /* Minimal delay with no end: the resumed request starts at the newest data and the gap
     * is not filled. */
    {
        Scenario sc;
        sc.what = "minimal delay, keep-up";
        sc.spec = "pfo.bhz.00";
        sc.end = TAV_KEEPUP_TIME;
        sc.policy = TAV_POLICY_MIN_DELAY;
        sc.newest_index = 40;
        sc.keepup_last = 59;
        sc.faults = {{Fault::ALERT, 3, RUVE_CAUSE_SHUTDOWN}};
        sc.want = {{"pfo", Join(Series(0, 29), Series(40, 59))}};
        sc.connections = 2;
        sc.check_requests = [](const std::vector<ReceivedRequest> &reqs) {
            ASSERT_EQ(reqs[1].twind.size(), 1u);
            EXPECT_EQ(reqs[1].twind[0].beg, TAV_NEWEST_TIME);
            EXPECT_EQ(reqs[1].twind[0].end, TAV_KEEPUP_TIME);
            EXPECT_EQ(reqs[1].policy, (UINT32) TAV_POLICY_MIN_DELAY);
        };
        scenarios.push_back(sc);
    }
    /* Minimal gap with no end: the entry never completes and resumes after its last
     * sample. */
    {
        Scenario sc;
        sc.what = "minimal gap, keep-up";
        sc.spec = "pfo.bhz.00";
        sc.end = TAV_KEEPUP_TIME;
        sc.keepup_last = 59;
        sc.faults = {{Fault::CLOSE, 2, 0}};
        sc.want = {{"pfo", Series(0, 59)}};
        sc.connections = 2;
        sc.check_requests = [](const std::vector<ReceivedRequest> &reqs) {
            ASSERT_EQ(reqs[1].twind.size(), 1u);
            EXPECT_NEAR(reqs[1].twind[0].beg, kT0 + 1.0, 1e-6);
            EXPECT_EQ(reqs[1].twind[0].end, TAV_KEEPUP_TIME);
        };
        scenarios.push_back(sc);
    }
    /* A silent server: the receive times out (the server announced 1000 ms in its
     * handshake) and the stream resumes on a new connection. */
    {
        Scenario sc;
        sc.what = "stall";
        sc.spec = "pfo.bhz.00";
        sc.end = kT0 + 2.45;
        sc.handshake_timeo = 1000;
        sc.faults = {{Fault::STALL, 2, 0}};
        sc.want = {{"pfo", Series(0, 49)}};
        sc.connections = 2;
        scenarios.push_back(sc);
    }
    /* A frame with a wrong tag puts the byte stream out of step: reconnect. */
    {
        Scenario sc;
        sc.what = "wrong tag";
        sc.spec = "pfo.bhz.00";
        sc.end = kT0 + 2.45;
        sc.faults = {{Fault::WRONG_TAG, 1, 0}};
        sc.want = {{"pfo", Series(0, 49)}};
        sc.connections = 2;
        scenarios.push_back(sc);
    }
    /* A reconnection answered by an alert in place of the acknowledgment is tried again
     * with the same entries: the cut-short reply does not lose them. */
    {
        Scenario sc;
        sc.what = "alert in place of the acknowledgment";
        sc.spec = "pfo.bhz.00";
        sc.end = kT0 + 2.45;
        sc.faults = {{Fault::ALERT, 2, RUVE_CAUSE_SHUTDOWN}, {Fault::ACK_ALERT, 0, RUVE_CAUSE_BUSY}};
        sc.want = {{"pfo", Series(0, 49)}};
        sc.connections = 3;
        sc.check_requests = [](const std::vector<ReceivedRequest> &reqs) {
            for (int i = 1; i < 3; i++) {
                ASSERT_EQ(reqs[i].twind.size(), 1u);
                EXPECT_NEAR(reqs[i].twind[0].beg, kT0 + 1.0, 1e-6);
            }
        };
        scenarios.push_back(sc);
    }

    std::vector<std::thread> threads;
    for (const Scenario &sc : scenarios) threads.emplace_back([&sc] { RunScenario(sc); });

    /* A server that drops every connection at once keeps the read reconnecting; the break
     * flag still ends it, after the pause under way, with status 3 and errno 0. */
    threads.emplace_back([] {
        SCOPED_TRACE("break flag during reconnections");
        StreamService svc;
        svc.faults.assign(100, Fault{Fault::CLOSE, 0, 0});
        Server server([&](RUVE *ruve, int c) { svc(ruve, c); });
        svc.server = &server;
        TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(kT0, kT0 + 10, "pfo.bhz.00");
        TAV_PARAM par = Params(server.port());
        TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, req);
        tavFreeDataRequest(req);
        ASSERT_NE(tav, nullptr);
        int status = -1;
        auto start = std::chrono::steady_clock::now();
        {
            Watchdog dog(tav, 1000);
            errno = EINVAL;
            EXPECT_EQ(tavReadGenericTS(tav, &status), nullptr);
        }
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(status, TAV_READ_BREAK);
        EXPECT_EQ(errno, 0);
        EXPECT_LT(waited, 8.0);
        EXPECT_EQ(tav->datreq.nreq, 1u) << "the entry is kept for a later read";
        tavClose(tav);
    });
    for (std::thread &t : threads) t.join();
}

/* After "request complete" the session is disconnected; a further read reconnects at once
 * and asks only for what is still incomplete: here nothing, so the request goes out empty. */
TEST(SessionReconnect, ReadAfterCompleteAsksForIncompleteOnly)
{
    StreamService svc;
    Server server([&](RUVE *ruve, int c) { svc(ruve, c); });
    svc.server = &server;
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(kT0, kT0 + 0.45, "pfo.bhz.00");
    TAV_PARAM par = Params(server.port());
    TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, req);
    tavFreeDataRequest(req);
    ASSERT_NE(tav, nullptr);
    Watchdog dog(tav, 20000);

    ReadResult r = ReadAll(tav);
    EXPECT_EQ(r.status, TAV_READ_COMPLETE);
    EXPECT_EQ(r.samples["pfo"], Series(0, 9));
    EXPECT_EQ(tav->datreq.req.twind[0].status, TAV_REQUEST_COMPLETE);
    EXPECT_EQ(tav->ruve, nullptr);

    int status = -1;
    EXPECT_EQ(tavReadGenericTS(tav, &status), nullptr);
    EXPECT_EQ(status, TAV_READ_COMPLETE);
    std::vector<ReceivedRequest> reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].twind.size(), 0u);
    EXPECT_TRUE(reqs[1].complete);
    tavClose(tav);
}
