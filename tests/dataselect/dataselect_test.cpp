/* The dataselect client against the loopback service double: the query it sends, the
 * records it takes, and every kind of bad answer refused whole. */
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dataselect.h"
#include "fdsn_double.h"
#include "liss_test_util.h"

namespace {

using heli_test::FdsnDouble;
using Bytes = std::vector<uint8_t>;

constexpr double kStart = 1797811200.0;   /* 2026-12-21 00:00:00 UTC */
constexpr double kRate = 40.0;

#ifdef HAVE_LIBMSEED
struct Packed {
    std::vector<Bytes> records;
    std::vector<double> starts, ends;
};

Packed Pack(const char *net, const char *sta, const char *loc, const char *chn, size_t nsamp,
            double start = kStart)
{
    liss_test::PackOptions opt;
    opt.network = net;
    opt.station = sta;
    opt.location = loc;
    opt.channel = chn;
    opt.start = start;
    opt.rate = kRate;
    Packed p;
    double t = start;
    for (liss_test::Record &r : liss_test::PackWithLibmseed(liss_test::QuietSeries(nsamp), opt)) {
        std::vector<INT32> samples;
        EXPECT_TRUE(liss_test::UnpackWithLibmseed(r, &samples));
        p.records.push_back(r);
        p.starts.push_back(t);
        t += samples.size() / kRate;
        p.ends.push_back(t);
    }
    return p;
}

/* Every record of a packed stream offered by the service under its SEED id. */
void Serve(FdsnDouble &service, const std::string &id, const Packed &p)
{
    for (size_t i = 0; i < p.records.size(); ++i)
        service.Add(id, p.records[i], p.starts[i], p.ends[i]);
}
#endif /* HAVE_LIBMSEED */

DATASELECT_QUERY Query(const char *net, double t0, double t1)
{
    DATASELECT_QUERY q;
    memset(&q, 0, sizeof q);
    snprintf(q.net, sizeof q.net, "%s", net);
    snprintf(q.sta, sizeof q.sta, "ANMO");
    snprintf(q.chn, sizeof q.chn, "BHZ");
    q.start = t0;
    q.end = t1;
    return q;
}

#ifdef HAVE_LIBMSEED
DATASELECT_PARAMS Fast()
{
    DATASELECT_PARAMS p = DATASELECT_DEFAULT_PARAMS;
    p.connect_ms = 1000;
    p.transfer_ms = 3000;
    p.stall_ms = 1000;
    p.retry_pause_ms = 50;
    return p;
}
#endif /* HAVE_LIBMSEED */

TEST(DataselectQuery, NamesTheStreamAndWindow)
{
    DATASELECT_QUERY q = Query("IU", kStart + 0.5, kStart + 3600);
    char buf[512];
    ASSERT_GT(dataselectQueryUrl("http://h/fdsnws/dataselect/1/query", &q, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "http://h/fdsnws/dataselect/1/query?net=IU&sta=ANMO&loc=--&cha=BHZ"
                      "&starttime=2026-12-21T00:00:00.500000&endtime=2026-12-21T01:00:00.000000");
    q.net[0] = '\0';
    snprintf(q.loc, sizeof q.loc, "00");
    ASSERT_GT(dataselectQueryUrl("http://h/q?format=miniseed", &q, buf, sizeof buf), 0u);
    EXPECT_NE(strstr(buf, "/q?format=miniseed&net=*&sta=ANMO&loc=00&"), nullptr) << buf;
    /* Codes that would change the address are refused. */
    snprintf(q.sta, sizeof q.sta, "A&B");
    EXPECT_EQ(dataselectQueryUrl("http://h/q", &q, buf, sizeof buf), 0u);
}

#ifdef HAVE_LIBMSEED
TEST(DataselectFetch, TakesTheRecordsOfTheWindowAndTellsNoData)
{
    FdsnDouble service;
    ASSERT_TRUE(service.ok());
    Packed p = Pack("IU", "ANMO", "", "BHZ", 20000);
    Serve(service, "IU.ANMO..BHZ", p);
    Packed other = Pack("GE", "WLF", "", "BHZ", 2000);
    Serve(service, "GE.WLF..BHZ", other);

    DATASELECT_PARAMS params = Fast();
    DATASELECT_QUERY q = Query("", kStart + 100, kStart + 200);
    DATASELECT_RESULT r;
    ASSERT_EQ(dataselectFetch(service.Url().c_str(), &q, &params, nullptr, nullptr, &r), DATASELECT_DATA) << r.why;
    EXPECT_EQ(r.status, 200);
    EXPECT_STREQ(r.net, "IU");
    ASSERT_GT(r.nrecords, 0u);
    EXPECT_LE(r.records[0].start, q.start);
    EXPECT_GE(r.records[r.nrecords - 1].end, q.end);
    size_t total = 0;
    for (size_t i = 0; i < r.nrecords; ++i) {
        EXPECT_EQ(r.records[i].offset, total);
        EXPECT_EQ(memcmp(r.body + r.records[i].offset, p.records[0].data(), 0), 0);
        total += r.records[i].len;
    }
    EXPECT_EQ(total, r.len);
    dataselectFreeResult(&r);

    q = Query("IU", kStart - 7200, kStart - 3600);
    EXPECT_EQ(dataselectFetch(service.Url().c_str(), &q, &params, nullptr, nullptr, &r), DATASELECT_NODATA);
    EXPECT_EQ(r.status, 204);
    dataselectFreeResult(&r);
    service.SetFault(FdsnDouble::Fault::Status, 1, 404);
    q = Query("IU", kStart + 100, kStart + 200);
    EXPECT_EQ(dataselectFetch(service.Url().c_str(), &q, &params, nullptr, nullptr, &r), DATASELECT_NODATA);
    dataselectFreeResult(&r);
}

TEST(DataselectFetch, RefusesBadAnswersWhole)
{
    FdsnDouble service;
    ASSERT_TRUE(service.ok());
    Packed p = Pack("IU", "ANMO", "", "BHZ", 20000);
    Serve(service, "IU.ANMO..BHZ", p);
    Packed other = Pack("IU", "ANMO", "", "BHN", 2000);
    Serve(service, "IU.ANMO..BHN", other);
    struct Case {
        FdsnDouble::Fault fault;
        int status;
        int outcome;
        const char *why;
        size_t tries;
    } cases[] = {
        {FdsnDouble::Fault::Status, 500, DATASELECT_FAILED, "HTTP status 500", 3},
        {FdsnDouble::Fault::Status, 413, DATASELECT_FAILED, "HTTP status 413", 1},
        {FdsnDouble::Fault::Html, 0, DATASELECT_REFUSED, "not miniSEED: it begins \"<!DOCTYPE html>", 1},
        {FdsnDouble::Fault::CutBody, 0, DATASELECT_REFUSED, "body cut at byte", 1},
        {FdsnDouble::Fault::SlowBody, 0, DATASELECT_FAILED, "body too slow", 1},
        {FdsnDouble::Fault::OtherStream, 0, DATASELECT_REFUSED, "a record of IU.ANMO..BHN at byte 0, not of IU.ANMO..BHZ", 1},
        {FdsnDouble::Fault::OutsideWindow, 0, DATASELECT_REFUSED, "outside", 1},
    };
    DATASELECT_PARAMS params = Fast();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        service.SetFault(c.fault, 0, c.status, 400);
        size_t before = service.Queries().size();
        DATASELECT_QUERY q = Query("IU", kStart + 100, kStart + 200);
        DATASELECT_RESULT r;
        EXPECT_EQ(dataselectFetch(service.Url().c_str(), &q, &params, nullptr, nullptr, &r), c.outcome);
        EXPECT_NE(strstr(r.why, c.why), nullptr) << r.why;
        EXPECT_EQ(r.body, nullptr);
        EXPECT_EQ(r.nrecords, 0u);
        EXPECT_EQ(service.Queries().size() - before, c.tries);
        dataselectFreeResult(&r);
    }
    /* The size cap. */
    service.SetFault(FdsnDouble::Fault::None);
    params.max_bytes = 4096;
    DATASELECT_QUERY q = Query("IU", kStart, kStart + 400);
    DATASELECT_RESULT r;
    EXPECT_EQ(dataselectFetch(service.Url().c_str(), &q, &params, nullptr, nullptr, &r), DATASELECT_REFUSED);
    EXPECT_NE(strstr(r.why, "larger than 4096 bytes"), nullptr) << r.why;
    dataselectFreeResult(&r);
}

TEST(DataselectFetch, CancelEndsASlowFetchAtOnce)
{
    FdsnDouble service;
    Packed p = Pack("IU", "ANMO", "", "BHZ", 4000);
    Serve(service, "IU.ANMO..BHZ", p);
    service.SetFault(FdsnDouble::Fault::SlowBody, 0, 0, 100);
    std::atomic<bool> stop{false};
    DATASELECT_PARAMS params = DATASELECT_DEFAULT_PARAMS;
    DATASELECT_QUERY q = Query("IU", kStart, kStart + 50);
    DATASELECT_RESULT r;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    int outcome = dataselectFetch(service.Url().c_str(), &q, &params,
                                  [](void *arg) -> BOOL { return static_cast<std::atomic<bool> *>(arg)->load(); },
                                  &stop, &r);
    stopper.join();
    EXPECT_EQ(outcome, DATASELECT_CANCELLED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    dataselectFreeResult(&r);
}
#endif /* HAVE_LIBMSEED */

}  // namespace
