/* Joins: a client that resumes where its last packet ended (its last sample's time plus an
 * interval, with the interval of the packet header as the plotter keeps it) gets the next
 * sample, wherever the samples lie between the grid's points, from miniSEED files, an SDS
 * tree and the synthetic source: the runs joined hold every sample exactly once. */
#include <gtest/gtest.h>

#include <math.h>

#include <memory>
#include <string>
#include <vector>

#include "mseed_source.h"
#include "msarchive_test_util.h"
#include "plan.h"
#include "source.h"
#include "stream_name.h"

#ifdef HAVE_LIBMSEED

using namespace mseed_test;

namespace {

struct Sample {
    REAL64 time;
    INT32 value;
};

/* What a client gets of [beg, end] of ANMO BHZ 00: the samples as the server's stream
 * sends them, packet by packet, each with the time of its first sample. */
std::vector<Sample> Serve(const DataSource &source, REAL64 beg, REAL64 end, REAL64 now)
{
    ReceivedRequest req;
    TAV_TWIND_REQUEST w;
    memset(&w, 0, sizeof w);
    w.name = heli_test::Name("anmo", "bhz", "00");
    w.beg = beg;
    w.end = end;
    req.twind.push_back(w);
    RequestPlan plan;
    EXPECT_EQ(PlanRequest(req, source, now, 8, &plan), PlanResult::Ok);
    std::vector<Sample> got;
    if (plan.entries.size() != 1) return got;
    PlannedEntry &e = plan.entries[0];
    std::vector<INT32> buf(400);
    while (e.next <= e.last) {
        size_t n = e.reader->Fill(e.next, buf.data(), (size_t) std::min<INT64>(400, e.last - e.next + 1));
        if (n == 0) {
            INT64 next = e.reader->NextHeld(e.next);
            if (next <= e.next || next > e.last) break;
            e.next = next;
            continue;
        }
        REAL64 t0 = IndexTime(e.next, e.rate) + e.reader->TimeShift();
        for (size_t k = 0; k < n; ++k) got.push_back({t0 + (REAL64) k / e.rate, buf[k]});
        e.next += (INT64) n;
    }
    return got;
}

/* Three runs of a client over [beg, end]: the first to `cut1`, the next ones from where the
 * last packet ended (first sample + count x interval as a float, as the plotter keeps it). */
std::vector<Sample> Joined(const DataSource &source, REAL64 beg, REAL64 cut1, REAL64 cut2, REAL64 end,
                           REAL64 rate)
{
    std::vector<Sample> all = Serve(source, beg, cut1, end + 10);
    for (REAL64 cut : {cut2, end}) {
        if (all.empty()) return all;
        const float sint = (float) (1.0 / rate);
        REAL64 from = all.back().time + (REAL64) sint;
        std::vector<Sample> more = Serve(source, from, cut, end + 10);
        all.insert(all.end(), more.begin(), more.end());
    }
    return all;
}

struct Grid {
    REAL64 rate;
    REAL64 offset;   /* of the first sample from the whole second, in intervals */
};

std::vector<Grid> Grids()
{
    std::vector<Grid> grids;
    for (REAL64 rate : {1.0, 20.0, 100.0, 200.0}) {
        for (REAL64 offset : {0.0, 0.1, 0.205, 0.49, 0.5, 0.51, 0.9}) grids.push_back({rate, offset});
    }
    return grids;
}

std::string Name(const Grid &g)
{
    char text[64];
    snprintf(text, sizeof text, "%g sps, offset %g", g.rate, g.offset);
    return text;
}

/* Records of `n` samples from `start` at `rate`, and the samples libmseed reads back. */
std::vector<Record> Records(const std::vector<INT32> &series, REAL64 start, REAL64 rate,
                            std::vector<INT32> *decoded)
{
    liss_test::PackOptions opt = Options(DE_STEIM2, true);
    opt.rate = rate;
    opt.start = start;
    std::vector<Record> records = liss_test::PackWithLibmseed(series, opt);
    decoded->clear();
    for (const Record &r : records) {
        std::vector<INT32> s;
        EXPECT_TRUE(liss_test::UnpackWithLibmseed(r, &s));
        decoded->insert(decoded->end(), s.begin(), s.end());
    }
    return records;
}

void ExpectWhole(const std::vector<Sample> &got, const std::vector<INT32> &expected, REAL64 start,
                 REAL64 rate)
{
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].value, expected[i]) << "sample " << i;
        /* Record times are kept to 100 us. */
        ASSERT_NEAR(got[i].time, start + (REAL64) i / rate, 1.01e-4) << "sample " << i;
    }
}

}  // namespace

TEST(Join, RunsResumedAtTheirLastPacketHoldEverySampleOnce)
{
    for (const Grid &g : Grids()) {
        SCOPED_TRACE(Name(g));
        const size_t n = (size_t) (g.rate * 600);   /* ten minutes */
        const std::vector<INT32> series = Series(n);
        const REAL64 start = kStart + 3600.0 + g.offset / g.rate;
        std::vector<INT32> decoded;
        std::vector<Record> records = Records(series, start, g.rate, &decoded);
        /* The window from a whole second before the first sample to one after the last; the
         * cuts fall between samples and on them. */
        const REAL64 beg = floor(start) - 1.0;
        const REAL64 end = start + (REAL64) n / g.rate + 1.0;
        const REAL64 cut1 = start + 137.3;
        const REAL64 cut2 = start + 400.0 + 3.0 / g.rate;

        TempDir dir;
        WriteFile(dir / "anmo.mseed", records);
        std::string error;
        auto files = MseedSourceFromPaths({dir / "anmo.mseed"}, stderr, &error);
        ASSERT_NE(files, nullptr) << error;
        {
            SCOPED_TRACE("files");
            ExpectWhole(Joined(*files, beg, cut1, cut2, end, g.rate), decoded, start, g.rate);
        }
        FileByDay(dir / "sds", "IU", records);
        auto sds = MseedSourceFromSds(dir / "sds", "", stderr, &error);
        ASSERT_NE(sds, nullptr) << error;
        {
            SCOPED_TRACE("SDS");
            ExpectWhole(Joined(*sds, beg, cut1, cut2, end, g.rate), decoded, start, g.rate);
        }
    }
}

/* The synthetic source's samples lie on the grid; a client whose first run began between two
 * of its points resumes without a loss or a repeat all the same. */
TEST(Join, SyntheticRunsJoinFromAnyStart)
{
    const REAL64 now = kStart + 7200.0;
    for (const Grid &g : Grids()) {
        SCOPED_TRACE(Name(g));
        SynthSource source(g.rate, 86400.0, {heli_test::Name("anmo", "bhz", "00")});
        const REAL64 beg = kStart + 3600.0 + g.offset / g.rate;
        const REAL64 end = beg + 600.0;
        std::vector<Sample> fresh = Serve(source, beg, end, now);
        std::vector<Sample> joined = Joined(source, beg, beg + 137.3, beg + 400.0 + 3.0 / g.rate, end, g.rate);
        ASSERT_FALSE(fresh.empty());
        ASSERT_EQ(joined.size(), fresh.size());
        for (size_t i = 0; i < fresh.size(); ++i) {
            ASSERT_EQ(joined[i].value, fresh[i].value) << "sample " << i;
            ASSERT_NEAR(joined[i].time, fresh[i].time, 1e-6) << "sample " << i;
        }
        /* The first sample is the first at or after the start. */
        EXPECT_GE(fresh.front().time, beg - 1e-3 / g.rate);
        EXPECT_LT(fresh.front().time, beg + 1.0 / g.rate);
    }
}

#endif /* HAVE_LIBMSEED */
