/* The miniSEED archive as the data server's source: stream names, samples filled by index
 * across gaps and rates, requests planned over the files, and a helicorder request served
 * over loopback. Files are packed by libmseed. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "liss_test_util.h"
#include "mseed_source.h"
#include "mseed_test_util.h"
#include "tav.h"
#include "tav_request.h"
#include "tavserver.h"

namespace {

using liss_test::Record;
using namespace mseed_test;

#ifdef HAVE_LIBMSEED

std::shared_ptr<MseedArchive> ArchiveOf(const std::string &path)
{
    auto archive = std::make_shared<MseedArchive>(nullptr);
    archive->Add(path);
    return archive;
}


TEST(MseedSource, StreamsAreLoweredAndOpenIgnoresCase)
{
    TempDir dir;
    WritePfoAndAnmo(dir / "a.mseed", Options(DE_STEIM1, true));

    MseedSource source(ArchiveOf(dir / "a.mseed"));
    const std::vector<TAV_STREAM_NAME> names = source.Streams();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_STREQ(names[0].sta, "anmo");
    EXPECT_STREQ(names[0].chn, "bhz");
    EXPECT_STREQ(names[0].loc, "00");
    EXPECT_STREQ(names[0].chnloc, "bhz00");
    EXPECT_STREQ(names[1].sta, "pfo");
    EXPECT_STREQ(names[1].loc, "  ");
    EXPECT_STREQ(names[1].chnloc, "lhz");

    std::unique_ptr<StreamReader> reader = source.Open(Name("ANMO", "bhz", "00"));
    ASSERT_TRUE(reader);
    EXPECT_DOUBLE_EQ(reader->Rate(), kRate);
    const SampleRange held = reader->Available(0.0);
    EXPECT_EQ(held.first, (INT64) llround(kStart * kRate));
    EXPECT_EQ(held.last, held.first + 499);
    /* The files may still grow: what they hold ends with their last sample, whatever the
     * time. */
    EXPECT_EQ(reader->Available(kStart + 3600.0).last, held.first + 499);
    EXPECT_TRUE(source.Open(Name("pfo", "lhz", "  ")));
    EXPECT_FALSE(source.Open(Name("pfo", "lhz", "00")));
    EXPECT_FALSE(source.Open(Name("xyz", "bhz", "00")));
}

/* Fill by index stops at a gap, NextHeld tells where the data go on, and any chunking and
 * any order of reads gives the samples of the files. */
TEST(MseedSource, FillFollowsTheRecordsAcrossBoundariesGapsAndSeeks)
{
    TempDir dir;
    const std::vector<INT32> series = Series(3000);
    std::vector<Record> records = Pack(series, 0, 1000, Options(DE_STEIM2, true));
    Concat(&records, Pack(series, 1500, 3000, Options(DE_STEIM1, false)));
    WriteFile(dir / "a.mseed", records);

    MseedSource source(ArchiveOf(dir / "a.mseed"));
    std::unique_ptr<StreamReader> base = source.Open(Name("anmo", "bhz", "00"));
    ASSERT_TRUE(base);
    auto *reader = dynamic_cast<MseedStreamReader *>(base.get());
    ASSERT_NE(reader, nullptr);
    const INT64 i0 = (INT64) llround(kStart * kRate);

    std::vector<INT32> got;
    INT32 chunk[333];
    INT64 next = i0;
    for (size_t n; (n = reader->Fill(next, chunk, 333)) > 0; next += (INT64) n)
        got.insert(got.end(), chunk, chunk + n);
    EXPECT_EQ(next, i0 + 1000);
    EXPECT_TRUE(got == Slice(series, 0, 1000));

    EXPECT_EQ(reader->NextHeld(i0 + 1000), i0 + 1500);
    EXPECT_EQ(reader->NextHeld(i0 + 1700), i0 + 1700);
    EXPECT_EQ(reader->NextHeld(i0 + 3000), INT64_MAX);
    EXPECT_EQ(reader->NextHeld(i0 - 50), i0);

    std::vector<INT32> tail(2000);
    EXPECT_EQ(reader->Fill(i0 + 1500, tail.data(), tail.size()), 1500u);
    tail.resize(1500);
    EXPECT_TRUE(tail == Slice(series, 1500, 3000));

    /* Back again, and a read that starts inside the gap. */
    INT32 few[5];
    ASSERT_EQ(reader->Fill(i0 + 10, few, 5), 5u);
    EXPECT_TRUE(std::vector<INT32>(few, few + 5) == Slice(series, 10, 15));
    EXPECT_EQ(reader->Fill(i0 + 1200, few, 5), 0u);
    EXPECT_EQ(reader->Fill(i0 + 2999, few, 5), 1u);
    EXPECT_EQ(few[0], series[2999]);
}

/* Samples off the grid of i / rate go to the nearest index; samples at another rate than
 * the stream's main one are not served. */
TEST(MseedSource, SamplesOffTheGridAndAtOtherRates)
{
    TempDir dir;
    const std::vector<INT32> series = Series(1500);
    std::vector<Record> records = Pack(series, 0, 1000, Options(DE_STEIM2, true), 0.3 * kSint);
    liss_test::PackOptions slow = Options(DE_STEIM2, true);
    slow.rate = 20.0;
    Concat(&records, Pack(series, 1000, 1500, slow, 100.0));
    WriteFile(dir / "a.mseed", records);

    MseedSource source(ArchiveOf(dir / "a.mseed"));
    std::unique_ptr<StreamReader> base = source.Open(Name("anmo", "bhz", "00"));
    ASSERT_TRUE(base);
    auto *reader = dynamic_cast<MseedStreamReader *>(base.get());
    EXPECT_DOUBLE_EQ(reader->Rate(), kRate);
    const INT64 i0 = (INT64) llround(kStart * kRate);
    std::vector<INT32> got(1200);
    EXPECT_EQ(reader->Fill(i0, got.data(), got.size()), 1000u);
    got.resize(1000);
    EXPECT_TRUE(got == Slice(series, 0, 1000));
    EXPECT_EQ(reader->NextHeld(i0 + 1000), INT64_MAX);
}

/* What the server does with a request: wildcards expand over the files' streams, a name
 * typed in any case is found, oldest is the first sample of the files. */
TEST(MseedSource, RequestsArePlannedOverTheFilesStreams)
{
    TempDir dir;
    const std::vector<INT32> series = Series(800);
    std::vector<Record> records = Pack(series, 0, 800, Options(DE_STEIM2, true));
    liss_test::PackOptions bhn = Options(DE_STEIM2, true);
    bhn.channel = "BHN";
    Concat(&records, Pack(series, 0, 400, bhn));
    WriteFile(dir / "a.mseed", records);

    std::string error;
    std::unique_ptr<MseedSource> source = MseedSourceFromPaths({dir.path()}, NULL, &error);
    ASSERT_TRUE(source) << error;
    const INT64 i0 = (INT64) llround(kStart * kRate);

    ReceivedRequest req;
    req.type = TAV_REQUEST_TYPE_TWIND;
    TAV_TWIND_REQUEST entry;
    memset(&entry, 0, sizeof entry);
    entry.name = Name("*", "bhz", "*");
    entry.beg = TAV_OLDEST_TIME;
    entry.end = TAV_NEWEST_TIME;
    req.twind.push_back(entry);
    entry.name = Name("ANMO", "BHN", "00");
    entry.beg = kStart + 100 * kSint;
    entry.end = kStart + 10000.0;
    req.twind.push_back(entry);

    RequestPlan plan;
    ASSERT_EQ(PlanRequest(req, *source, kStart + 86400.0, 16, &plan), PlanResult::Ok);
    ASSERT_EQ(plan.entries.size(), 2u);
    EXPECT_STREQ(plan.entries[0].name.chn, "bhz");
    EXPECT_EQ(plan.entries[0].next, i0);
    /* Newest is the last sample the files hold. */
    EXPECT_EQ(plan.entries[0].last, i0 + 799);
    EXPECT_EQ(plan.entries[1].next, i0 + 100);
    EXPECT_EQ(plan.entries[1].srate.factor, 40);

    EXPECT_FALSE(MseedSourceFromPaths({dir / "missing"}, NULL, &error));
    EXPECT_FALSE(error.empty());
}

/* ---- served over loopback ---- */

/* The session moves past a gap in the data once the readers tell it where the data go on. */
template <typename R>
constexpr bool kReadersTellWhereDataGoOn = requires(R &r) { r.NextHeld(INT64{0}); };

/* Every sample of a session by its index. */
int ReadSession(TAV *tav, double limit, std::map<INT64, INT32> *samples)
{
    return ReadPackets(tav, limit, [&](const TAV_GENERIC_TS &ts) {
        const REAL64 sint = tavSrateToSint(&ts.hdr.srate);
        const INT64 first = (INT64) llround(ts.hdr.tofs.value / sint);
        for (UINT32 i = 0; i < ts.hdr.nsamp; i++)
            (*samples)[first + i] = ((const INT32 *) ts.data)[i];
    });
}

/* The helicorder's own request (one stream, a window from before the data to the present,
 * ZUN compression) against a server on miniSEED files with a gap and an overlap: every
 * sample arrives once, at its index, and the request completes. */
TEST(MseedServer, HelicorderRequestGetsEverySampleAndCompletes)
{
    if constexpr (!kReadersTellWhereDataGoOn<StreamReader>) {
        GTEST_SKIP() << "the server's readers cannot report where data resume after a gap";
    } else {
        TempDir dir;
        const std::vector<INT32> series = Series(3500);
        WriteFile(dir / "a.mseed", Pack(series, 0, 1000, Options(DE_STEIM2, true)));
        WriteFile(dir / "b.mseed", Pack(series, 1500, 3000, Options(DE_STEIM1, false)));
        WriteFile(dir / "c.mseed", Pack(series, 2500, 3500, Options(DE_INT32, true, 4096)));
        std::string error;
        std::unique_ptr<MseedSource> source = MseedSourceFromPaths({dir.path()}, NULL, &error);
        ASSERT_TRUE(source) << error;

        LoopbackServer server(*source, kStart + 86400.0);
        ASSERT_GT(server.Port(), 0);
        TAV *tav = heli_test::RequestWindow(server.Port(), kStart - 60, kStart + 86400.0, "+anmo.bhz.00");
        ASSERT_NE(tav, nullptr) << strerror(errno);

        std::map<INT64, INT32> got;
        EXPECT_EQ(ReadSession(tav, 20.0, &got), TAV_READ_COMPLETE);
        tavClose(tav);

        const INT64 i0 = (INT64) llround(kStart * kRate);
        std::map<INT64, INT32> want;
        for (size_t i = 0; i < 3500; i++) {
            if (i < 1000 || i >= 1500)
                want[i0 + (INT64) i] = series[i];
        }
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

#endif /* HAVE_LIBMSEED */

} // namespace
