/* The miniSEED source on files as real archives hold them: records at a wrong rate, SDS day
 * files that grow while they are served, and sample times as libmseed reads them. Every
 * fixture is packed by libmseed. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <libgen.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "liss_test_util.h"
#include "mseed_source.h"
#include "mseed_test_util.h"
#include "tav.h"
#include "tav_request.h"

#ifdef HAVE_LIBMSEED

namespace {

using namespace mseed_test;

/* A record at a wrong rate between good ones is skipped alone, with one message naming the
 * file and offset: the good records over the span it claims keep their samples. */
TEST(MseedSource, RecordAtAWrongRateHidesNoOtherSamples)
{
    struct Case {
        const char *what;
        REAL64 rate;
    };
    const Case cases[] = {{"twice too slow", 20.0}, {"one sample in ten seconds", 0.1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::vector<INT32> series = Series(3000);
        std::vector<Record> records = Pack(series, 0, 1000, Options(DE_STEIM2, true));
        const size_t bad_offset = 512 * records.size();
        liss_test::PackOptions odd = Options(DE_STEIM2, true, 512);
        odd.rate = c.rate;
        std::vector<Record> bad = Pack(series, 1000, 1050, odd);
        ASSERT_EQ(bad.size(), 1u);
        Concat(&records, bad);
        Concat(&records, Pack(series, 1000, 3000, Options(DE_STEIM2, true)));
        WriteFile(dir / "a.mseed", records);

        Messages messages;
        auto archive = std::make_shared<MseedArchive>(messages.stream());
        archive->Add(dir / "a.mseed");
        EXPECT_DOUBLE_EQ(archive->Interval(kAnmo), kSint);
        const std::vector<MseedRun> runs = archive->Samples(kAnmo, 0, 1e10, kSint);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_TRUE(runs[0].samples == series);

        MseedSource source(archive);
        std::unique_ptr<StreamReader> reader = source.Open(Name("anmo", "bhz", "00"));
        ASSERT_TRUE(reader);
        std::vector<INT32> got(4000);
        const INT64 i0 = (INT64) llround(kStart * kRate);
        ASSERT_EQ(reader->Fill(i0, got.data(), got.size()), 3000u);
        got.resize(3000);
        EXPECT_TRUE(got == series);

        const std::string text = messages.Text();
        const std::string said = "a.mseed: record at byte " + std::to_string(bad_offset) + " has ";
        ASSERT_NE(text.find(said), std::string::npos) << text;
        EXPECT_EQ(text.find(said), text.rfind(said)) << "said twice: " << text;
    }
}

struct TimedSample {
    REAL64 time;
    INT32 value;
};

/* Every sample of a session with the time its packet gives it. */
int ReadTimed(TAV *tav, double limit, std::vector<TimedSample> *samples, size_t *packets)
{
    return ReadPackets(tav, limit, [&](const TAV_GENERIC_TS &ts) {
        const REAL64 sint = tavSrateToSint(&ts.hdr.srate);
        for (UINT32 i = 0; i < ts.hdr.nsamp; i++)
            samples->push_back({ts.hdr.tofs.value + i * sint, ((const INT32 *) ts.data)[i]});
        ++*packets;
    });
}

TAV *Request(int port, REAL64 beg, REAL64 end)
{
    return heli_test::RequestWindow(port, beg, end, "+anmo.bhz.00");
}

/* Samples off the grid of i / rate arrive at the times libmseed gives them, to the
 * microsecond, and no packet joins runs that do not continue each other. */
TEST(MseedServer, SampleTimesAreTheRecordsOwn)
{
    TempDir dir;
    const std::vector<INT32> series = Series(3000);
    std::vector<Record> records = Pack(series, 0, 1000, Options(DE_STEIM2, true), 0.3 * kSint);
    Concat(&records, Pack(series, 1000, 2000, Options(DE_STEIM1, false, 1024), 20.0 + 0.71 * kSint));
    Concat(&records, Pack(series, 2000, 3000, Options(DE_INT32, true, 4096), 40.0 - 0.2 * kSint));
    WriteFile(dir / "a.mseed", records);

    std::vector<TimedSample> want;
    for (const Record &rec : records) {
        MSRecord *msr = NULL;
        std::vector<INT32> samples;
        ASSERT_TRUE(liss_test::UnpackWithLibmseed(rec, &samples, &msr));
        const REAL64 start = (REAL64) msr_starttime(msr) / HPTMODULUS;
        const REAL64 sint = 1.0 / msr->samprate;
        msr_free(&msr);
        for (size_t i = 0; i < samples.size(); i++)
            want.push_back({start + (REAL64) i * sint, samples[i]});
    }

    std::string error;
    std::unique_ptr<MseedSource> source = MseedSourceFromPaths({dir.path()}, NULL, &error);
    ASSERT_TRUE(source) << error;
    LoopbackServer server(*source, kStart + kDay);
    ASSERT_GT(server.Port(), 0);
    TAV *tav = Request(server.Port(), kStart - 10, kStart + 200);
    ASSERT_NE(tav, nullptr);
    std::vector<TimedSample> got;
    size_t packets = 0;
    EXPECT_EQ(ReadTimed(tav, 20.0, &got, &packets), TAV_READ_COMPLETE);
    tavClose(tav);

    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_EQ(got[i].value, want[i].value) << i;
        ASSERT_NEAR(got[i].time, want[i].time, 1e-6) << i;
    }
    EXPECT_GE(packets, 3u);
}

/* A writer appends records to the day files of an SDS tree, some in two pieces and one
 * into a new day file, while a client reads: a window that reaches past what is written
 * (the clock runs behind the data), or a request kept up for ever (the clock runs after
 * them, as for a feed that arrives late). Every sample comes once, in order, at its time;
 * the window completes, the kept-up request is left when all has come. */
TEST(MseedServer, RecordsAppendedWhileAClientReadsAreServed)
{
    struct Case {
        const char *what;
        REAL64 clock;   /* seconds after the first sample */
        bool keepup;
    };
    const Case cases[] = {{"window into the future", 5.0, false}, {"kept up", 3600.0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string root = dir / "sds";
        const REAL64 midnight = (floor(kStart / kDay) + 1) * kDay;
        const REAL64 first = midnight - 30.0;
        const std::vector<INT32> series = Series(2400);
        liss_test::PackOptions opt = Options(DE_STEIM2, true);
        opt.start = first;
        const std::vector<Record> records = liss_test::PackWithLibmseed(series, opt);
        ASSERT_GT(records.size(), 8u);
        std::vector<REAL64> starts;
        for (const Record &rec : records) {
            MSRecord *msr = NULL;
            std::vector<INT32> samples;
            ASSERT_TRUE(liss_test::UnpackWithLibmseed(rec, &samples, &msr));
            starts.push_back((REAL64) msr_starttime(msr) / HPTMODULUS);
            msr_free(&msr);
        }
        for (size_t i = 0; i < 2; i++)
            AppendBytes(DayFilePath(root, "IU", starts[i]), records[i].data(), records[i].size());

        std::string error;
        std::unique_ptr<MseedSource> source = MseedSourceFromSds(root, "", NULL, &error);
        ASSERT_TRUE(source) << error;
        LoopbackServer server(*source, first + c.clock);
        ASSERT_GT(server.Port(), 0);
        TAV *tav = Request(server.Port(), first, c.keepup ? TAV_KEEPUP_TIME : first + 2399 * kSint);
        ASSERT_NE(tav, nullptr);

        std::thread writer([&] {
            for (size_t i = 2; i < records.size(); i++) {
                usleep(40000);
                const std::string path = DayFilePath(root, "IU", starts[i]);
                const size_t half = i % 3 == 0 ? 100 : records[i].size();
                AppendBytes(path, records[i].data(), half);
                if (half < records[i].size()) {
                    usleep(30000);
                    AppendBytes(path, records[i].data() + half, records[i].size() - half);
                }
            }
        });
        std::vector<TimedSample> got;
        const int status = ReadPackets(tav, 20.0, [&](const TAV_GENERIC_TS &ts) {
            const REAL64 sint = tavSrateToSint(&ts.hdr.srate);
            for (UINT32 i = 0; i < ts.hdr.nsamp; i++)
                got.push_back({ts.hdr.tofs.value + i * sint, ((const INT32 *) ts.data)[i]});
            if (c.keepup && got.size() >= series.size())
                tavSetFlag(tav, 1);
        });
        writer.join();
        tavClose(tav);
        if (!c.keepup) {
            EXPECT_EQ(status, TAV_READ_COMPLETE);
        }
        ASSERT_EQ(got.size(), series.size());
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(got[i].value, series[i]) << i;
            ASSERT_NEAR(got[i].time, first + (REAL64) i * kSint, 1e-6) << i;
        }
        EXPECT_TRUE(std::filesystem::exists(DayFilePath(root, "IU", midnight)));
    }
}

/* A window that ends now on an SDS tree no one is writing completes at once: the server's
 * clock stands still here, so waiting for the flush time would never end. A file that is
 * being written (its last record cut) keeps the window open until it is whole. */
TEST(MseedServer, AWindowEndingNowCompletesWhenNoFileIsWritten)
{
    TempDir dir;
    const std::string root = dir / "sds";
    const std::vector<INT32> series = Series(2400);
    const std::vector<Record> records = Pack(series, 0, 2400, Options(DE_STEIM2, true));
    const std::string path = DayFilePath(root, "IU", kStart);
    for (size_t i = 0; i + 1 < records.size(); i++)
        AppendBytes(path, records[i].data(), records[i].size());
    const Record &last = records.back();
    AppendBytes(path, last.data(), 200);
    /* Last written long ago (2001), so it counts as written by no one whatever the clock. */
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);

    std::string error;
    std::unique_ptr<MseedSource> source = MseedSourceFromSds(root, "", NULL, &error);
    ASSERT_TRUE(source) << error;
    const REAL64 end = kStart + 2400 * kSint;
    LoopbackServer server(*source, end + 0.2);
    ASSERT_GT(server.Port(), 0);
    TAV *tav = Request(server.Port(), kStart, end);
    ASSERT_NE(tav, nullptr);
    std::vector<TimedSample> got;
    std::thread writer([&] {
        usleep(300000);
        AppendBytes(path, last.data() + 200, last.size() - 200);
        utimensat(AT_FDCWD, path.c_str(), old, 0);
    });
    size_t packets = 0;
    EXPECT_EQ(ReadTimed(tav, 20.0, &got, &packets), TAV_READ_COMPLETE);
    writer.join();
    tavClose(tav);
    ASSERT_EQ(got.size(), series.size());
    EXPECT_EQ(got.back().value, series.back());
}

/* 200 slow clients of one day over loopback (each asks for the day and reads one packet):
 * they share one view of the day, and the indexes stay within their bound. */
TEST(MseedServer, TwoHundredClientsOfOneDayShareItsView)
{
    TempDir dir;
    const std::string root = dir / "sds";
    const std::vector<INT32> series = Series(40000);
    FileByDay(root, "IU", Pack(series, 0, series.size(), Options(DE_STEIM2, true)));
    auto archive = std::make_shared<MseedArchive>(nullptr, 1 << 20);
    std::string error;
    ASSERT_TRUE(archive->SetSds(root, "", &error));
    MseedSource source(archive);
    LoopbackServer server(source, kStart + kDay, 256);
    ASSERT_GT(server.Port(), 0);
    std::vector<TAV *> clients;
    for (int c = 0; c < 200; c++) {
        TAV *tav = Request(server.Port(), kStart + c, kStart + 900);
        ASSERT_NE(tav, nullptr) << c;
        int status = -1;
        ASSERT_NE(tavReadGenericTS(tav, &status), nullptr) << c;
        clients.push_back(tav);
    }
    MseedArchive alone(nullptr);
    ASSERT_TRUE(alone.SetSds(root, "", &error));
    MseedArchive::Reader one = alone.Read(kAnmo, kStart, kStart + 900);
    ASSERT_GT(alone.ViewMemory(), 0u);
    EXPECT_GT(archive->ViewMemory(), 0u);
    EXPECT_LE(archive->ViewMemory(), 2 * alone.ViewMemory());
    EXPECT_LE(archive->IndexMemory(), (size_t) 1 << 20);
    for (TAV *tav : clients)
        tavClose(tav);
}

} // namespace

#endif /* HAVE_LIBMSEED */

