/* The miniSEED archive on files as real archives hold them: SDS trees read day by day,
 * files that grow while they are served, records at a wrong rate, files that begin with
 * volume headers or noise, and sample times as libmseed reads them. Every fixture is packed
 * by libmseed. */
#include <gtest/gtest.h>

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

#ifdef HAVE_LIBMSEED

namespace {

using namespace mseed_test;

const MseedStreamId kAnmo{"ANMO", "BHZ", "00"};
constexpr REAL64 kDay = 86400.0;

/* ROOT/YEAR/NET/STA/CHAN.D/NET.STA.LOC.CHAN.D.YEAR.DAY of the day that holds `t`. */
std::string DayFilePath(const std::string &root, const char *net, REAL64 t)
{
    const time_t secs = (time_t) floor(t);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char path[512];
    snprintf(path, sizeof path, "%s/%04d/%s/ANMO/BHZ.D/%s.ANMO.00.BHZ.D.%04d.%03d", root.c_str(),
             tm.tm_year + 1900, net, net, tm.tm_year + 1900, tm.tm_yday + 1);
    return path;
}

void AppendBytes(const std::string &path, const UINT8 *data, size_t len)
{
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    FILE *fp = fopen(path.c_str(), "ab");
    ASSERT_NE(fp, nullptr) << path;
    if (len > 0) {
        ASSERT_EQ(fwrite(data, 1, len, fp), len);
    }
    fclose(fp);
}

/* Each record goes to the day file of its own start time, as SDS writers file them. */
void FileByDay(const std::string &root, const char *net, const std::vector<Record> &records)
{
    for (const Record &rec : records) {
        MSRecord *msr = NULL;
        std::vector<INT32> samples;
        ASSERT_TRUE(liss_test::UnpackWithLibmseed(rec, &samples, &msr));
        const REAL64 start = (REAL64) msr_starttime(msr) / HPTMODULUS;
        msr_free(&msr);
        AppendBytes(DayFilePath(root, net, start), rec.data(), rec.size());
    }
}

std::vector<INT32> Joined(const std::vector<MseedRun> &runs)
{
    std::vector<INT32> all;
    for (const MseedRun &run : runs)
        all.insert(all.end(), run.samples.begin(), run.samples.end());
    return all;
}

/* Only the day files a window touches are indexed, when it is read; the record that began
 * before midnight gives its samples to the day after; the network is chosen by name; and
 * the memory bound lets the older day indexes go. */
TEST(MseedSds, DaysAreIndexedWhenAskedAndTheNetworkIsChosen)
{
    TempDir dir;
    const std::string root = dir / "sds";
    const REAL64 midnight = (floor(kStart / kDay) + 1) * kDay;
    const REAL64 first = midnight - 30.0;     /* 30 s before midnight to 30 s after */
    const std::vector<INT32> iu = Series(2400), xx = liss_test::DesignedSeries(2400, 5000, 9);
    liss_test::PackOptions opt = Options(DE_STEIM2, true);
    opt.start = first;
    FileByDay(root, "IU", liss_test::PackWithLibmseed(iu, opt));
    opt.network = "XX";
    FileByDay(root, "XX", liss_test::PackWithLibmseed(xx, opt));
    /* Two days later, a piece of IU only. */
    opt.network = "IU";
    opt.start = midnight + 2 * kDay + 100.0;
    FileByDay(root, "IU", liss_test::PackWithLibmseed(Slice(iu, 0, 400), opt));
    /* The day between holds an empty file, as a writer leaves it at midnight. */
    AppendBytes(DayFilePath(root, "IU", midnight + kDay), NULL, 0);
    ASSERT_TRUE(std::filesystem::exists(DayFilePath(root, "IU", first)));
    ASSERT_TRUE(std::filesystem::exists(DayFilePath(root, "IU", midnight)));

    Messages messages;
    MseedArchive archive(messages.stream());
    std::string error;
    ASSERT_TRUE(archive.SetSds(root, "IU", &error)) << error;
    EXPECT_EQ(archive.IndexedFiles(), 0u);
    ASSERT_EQ(archive.Streams().size(), 1u);
    EXPECT_EQ(archive.Streams()[0], kAnmo);
    ASSERT_TRUE(archive.Find("anmo", "bhz", "00"));
    EXPECT_EQ(archive.IndexedFiles(), 0u);

    /* The day after midnight: the samples from midnight on, the first of them from the
     * record filed on the day before. Only that day's file is kept indexed. */
    std::vector<MseedRun> day = archive.Samples(kAnmo, midnight, midnight + kDay, kSint);
    ASSERT_EQ(day.size(), 1u);
    EXPECT_NEAR(day[0].start, midnight, 1e-6);
    EXPECT_TRUE(day[0].samples == Slice(iu, 1200, 2400));
    EXPECT_EQ(archive.IndexedFiles(), 1u);

    /* Everything: one run over midnight, then the piece two days later. */
    std::vector<MseedRun> all = archive.Samples(kAnmo, 0, 1e10, kSint);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NEAR(all[0].start, first, 1e-6);
    EXPECT_TRUE(all[0].samples == iu);
    EXPECT_NEAR(all[1].start, midnight + 2 * kDay + 100.0, 1e-6);
    EXPECT_TRUE(all[1].samples == Slice(iu, 0, 400));
    MseedSpan span;
    ASSERT_TRUE(archive.Span(kAnmo, &span));
    /* The span starts with the first day that has a file; its file is not read for that. */
    EXPECT_EQ(span.first, midnight - kDay);
    EXPECT_NEAR(span.last, midnight + 2 * kDay + 100.0 + 399 * kSint, 1e-6);
    EXPECT_EQ(messages.Text(), "");

    MseedArchive other(NULL);
    ASSERT_TRUE(other.SetSds(root, "xx", &error));
    EXPECT_TRUE(Joined(other.Samples(kAnmo, 0, 1e10, kSint)) == xx);

    /* Without a network both form one stream, and that is said once. */
    Messages mixed;
    MseedArchive both(mixed.stream());
    ASSERT_TRUE(both.SetSds(root, "", &error));
    both.Samples(kAnmo, midnight, midnight + 60, kSint);
    both.Samples(kAnmo, midnight, midnight + 60, kSint);
    const std::string said = mixed.Text();
    EXPECT_NE(said.find("ANMO.00.BHZ is in the networks IU XX"), std::string::npos) << said;
    EXPECT_EQ(said.find("networks"), said.rfind("networks")) << said;

    /* A bound of one byte keeps only the index in use. */
    MseedArchive small(NULL, 1);
    ASSERT_TRUE(small.SetSds(root, "IU", &error));
    EXPECT_TRUE(Joined(small.Samples(kAnmo, 0, 1e10, kSint)).size() == 2800u);
    EXPECT_EQ(small.IndexedFiles(), 1u);

    EXPECT_FALSE(archive.SetSds(dir / "missing", "", &error));
    EXPECT_NE(error.find("not a folder"), std::string::npos);
}

/* A record at a wrong rate between good ones is skipped alone, with one message naming the
 * file and offset: the good records over the span it claims keep their samples. */
TEST(MseedArchive, RecordAtAWrongRateHidesNoOtherSamples)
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

/* A SEED volume begins with its control headers; some files begin with a noise record or
 * carry NUL bytes for sequence numbers. Their data records are all found. */
TEST(MseedArchive, FilesThatBeginWithHeadersOrNoiseAreRead)
{
    const std::vector<INT32> series = Series(2000);
    std::vector<Record> records = Pack(series, 0, 2000, Options(DE_STEIM1, true, 512));

    Record volume(4096, ' ');
    memcpy(volume.data(), "000001V 0100009 2.4~", 20);
    Record station(512, ' ');
    memcpy(station.data(), "000002S 0500097ANMO", 19);
    Record noise(512, ' ');
    memcpy(noise.data(), "000001 ", 7);
    std::vector<Record> nul_seqno = records;
    for (Record &rec : nul_seqno)
        memset(rec.data(), 0, 6);

    struct Case {
        const char *what;
        std::vector<Record> prefix;
        const std::vector<Record> *data;
    };
    const Case cases[] = {
        {"volume and station headers", {volume, station}, &records},
        {"a noise record", {noise}, &records},
        {"NUL sequence numbers", {}, &nul_seqno},
        {"blank sequence numbers and a volume header", {volume}, &records},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<Record> file = c.prefix;
        Concat(&file, *c.data);
        WriteFile(dir / "v.seed", file);
        Messages messages;
        MseedArchive archive(messages.stream());
        const MseedAddResult added = archive.Add(dir / "v.seed");
        EXPECT_EQ(added.files, 1u);
        EXPECT_EQ(added.records, c.data->size());
        EXPECT_EQ(added.rejected, 0u);
        EXPECT_EQ(messages.Text(), "");
        EXPECT_TRUE(Joined(archive.Samples(kAnmo, 0, 1e10)) == series);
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
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(beg, end, "+anmo.bhz.00");
    if (req == NULL)
        return NULL;
    tavSetDatreqCompress(req, TAV_COMP_ZUN);
    TAV_PARAM par;
    tavInitDefaultPar(&par);
    tavSetServerPort(&par, port);
    tavSetRetryFlag(&par, FALSE);
    TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, req);
    tavFreeDataRequest(req);
    return tav;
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

} // namespace

#endif /* HAVE_LIBMSEED */

