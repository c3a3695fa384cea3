/* Runs that share a cache against a server of miniSEED files whose samples lie between the
 * whole seconds: the joined runs hold exactly the samples libmseed reads from the records,
 * and their picture is the one a fresh run draws. */
#include "plotter_test_util.h"

#if defined(TAVSERVER_PATH) && defined(HAVE_LIBMSEED)

#include <math.h>

#include "liss_test_util.h"
#include "png_read.h"
#include "tavserver_runner.h"

using namespace plottest;

namespace {

const REAL64 kDay = 1762732800.0;   /* 2025-11-10 00:00:00 UTC */

struct JoinCase {
    REAL64 rate;
    REAL64 offset;   /* of the samples from the whole second, in intervals */
};

class MseedJoinTest : public PlotterTest, public ::testing::WithParamInterface<JoinCase> {
protected:
    int Run(int port, time_t now, const std::string &cache, const std::string &file)
    {
        ResetSettings();
        Args args({"helicorder", "sta=ANMO", "chan=BHZ", "lcode=00", "file=" + file, "cache=" + cache,
                   "port=" + std::to_string(port)});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = RunHelicorder(args.argc(), args.argv(), now);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        return status;
    }
    /* The store's samples from `from` to `to`, in time order. */
    static std::vector<std::pair<REAL64, REAL32>> Stored(REAL64 from, REAL64 to)
    {
        std::vector<std::pair<REAL64, REAL32>> out;
        for (const DataBlock &b : DataArray)
            for (size_t i = 0; i < UsableSamples(b); i++)
                if (b.tbeg + (REAL64)i * b.sint >= from && b.tbeg + (REAL64)i * b.sint <= to)
                    out.emplace_back(b.tbeg + (REAL64)i * b.sint, b.fData[i]);
        std::sort(out.begin(), out.end());
        return out;
    }
    ScratchDir dir{false};
};

TEST_P(MseedJoinTest, JoinedRunsHoldEverySampleAndDrawTheFreshPicture)
{
    const JoinCase c = GetParam();
    const size_t n = (size_t)(c.rate * 86400);
    const std::vector<INT32> series = liss_test::DesignedSeries(n, 1 << 16, 5);
    liss_test::PackOptions opt;
    opt.rate = c.rate;
    opt.start = kDay + c.offset / c.rate;
    opt.reclen = 4096;
    std::vector<liss_test::Record> records = liss_test::PackWithLibmseed(series, opt);
    std::vector<std::pair<REAL64, INT32>> decoded;
    {
        FILE *fp = fopen("day.mseed", "wb");
        ASSERT_NE(fp, nullptr);
        for (const liss_test::Record &r : records) {
            std::vector<INT32> s;
            MSRecord *msr = NULL;
            ASSERT_TRUE(liss_test::UnpackWithLibmseed(r, &s, &msr));
            const REAL64 t0 = (REAL64)msr_starttime(msr) / HPTMODULUS;
            msr_free(&msr);
            for (size_t k = 0; k < s.size(); k++)
                decoded.emplace_back(t0 + (REAL64)k / c.rate, s[k]);
            ASSERT_EQ(fwrite(r.data(), 1, r.size(), fp), r.size());
        }
        fclose(fp);
    }
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--mseed", (dir.path() / "day.mseed").string()}));

    const time_t runs[] = {(time_t)kDay + 12 * 3600, (time_t)kDay + 18 * 3600 + 7,
                           (time_t)kDay + 86400 - 10};
    for (time_t now : runs)
        ASSERT_EQ(Run(server.Port(), now, "joined.bin", "joined.png"), 0);
    REAL64 begtime, endtime;
    ComputeWindow(runs[2], &begtime, &endtime);
    /* A sample within half an interval before the window's start belongs to it. */
    const REAL64 from = begtime - 0.5 / c.rate - 1e-6;
    const auto joined = Stored(from, endtime + 1e-6);

    std::vector<std::pair<REAL64, REAL32>> expected;
    for (const auto &[t, v] : decoded)
        if (t >= from && t <= endtime + 1e-6)
            expected.emplace_back(t, (REAL32)v);
    ASSERT_EQ(joined.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        ASSERT_EQ(joined[i].second, expected[i].second) << "sample " << i;
        ASSERT_NEAR(joined[i].first, expected[i].first, 1e-3 / c.rate) << "sample " << i;
    }

    ASSERT_EQ(Run(server.Port(), runs[2], "fresh.bin", "fresh.png"), 0);
    const auto alone = Stored(from, endtime + 1e-6);
    ASSERT_EQ(alone.size(), joined.size());
    for (size_t i = 0; i < alone.size(); i++) {
        ASSERT_EQ(alone[i].second, joined[i].second) << "sample " << i;
        ASSERT_NEAR(alone[i].first, joined[i].first, 1e-3 / c.rate) << "sample " << i;
    }
    const heli_test::PngPixels fresh = heli_test::ReadPng((dir.path() / "fresh.png").string());
    ASSERT_FALSE(fresh.pixels.empty());
    EXPECT_TRUE(fresh.pixels == heli_test::ReadPng((dir.path() / "joined.png").string()).pixels);
}

INSTANTIATE_TEST_SUITE_P(Grids, MseedJoinTest,
                         ::testing::Values(JoinCase{1.0, 0.205}, JoinCase{20.0, 0.5}, JoinCase{1.0, 0.9}),
                         [](const ::testing::TestParamInfo<JoinCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

} // namespace

#endif
