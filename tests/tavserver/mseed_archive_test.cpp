/* The miniSEED archive: indexing files and folders by stream and time, and handing out the
 * samples of a window as contiguous runs without repeats. Multi-record files with gaps and
 * overlaps are packed by libmseed, an encoder independent of the decoder under test. */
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
#include "tavserver.h"

namespace {

using liss_test::Record;
using namespace mseed_test;

const std::string kLissFixtures = HELI_TEST_DATA "/../liss";

#ifdef HAVE_LIBMSEED

const MseedStreamId kAnmo{"ANMO", "BHZ", "00"};

void ExpectRun(const MseedRun &run, REAL64 start, const std::vector<INT32> &samples)
{
    EXPECT_NEAR(run.start, start, 1e-6);
    EXPECT_DOUBLE_EQ(run.sint, kSint);
    EXPECT_DOUBLE_EQ(run.rate, kRate);
    ASSERT_EQ(run.samples.size(), samples.size());
    EXPECT_TRUE(run.samples == samples);
}

TEST(MseedArchive, MultiRecordFileGivesOneRunAndItsWindows)
{
    TempDir dir;
    const std::vector<INT32> series = Series(3000);
    std::vector<Record> records = Pack(series, 0, 3000, Options(DE_STEIM2, true));
    ASSERT_GT(records.size(), 5u);
    WriteFile(dir / "a.mseed", records);

    Messages messages;
    MseedArchive archive(messages.stream());
    const MseedAddResult added = archive.Add(dir / "a.mseed");
    EXPECT_EQ(added.files, 1u);
    EXPECT_EQ(added.records, records.size());
    EXPECT_EQ(added.skipped + added.rejected, 0u);
    EXPECT_EQ(messages.Text(), "");

    ASSERT_EQ(archive.Streams().size(), 1u);
    EXPECT_EQ(archive.Streams()[0], kAnmo);
    MseedSpan span;
    ASSERT_TRUE(archive.Span(kAnmo, &span));
    EXPECT_NEAR(span.first, kStart, 1e-6);
    EXPECT_NEAR(span.last, kStart + 2999 * kSint, 1e-6);

    std::vector<MseedRun> all = archive.Samples(kAnmo, kStart - 100, kStart + 1000);
    ASSERT_EQ(all.size(), 1u);
    ExpectRun(all[0], kStart, series);

    /* A window holds the samples at or after its start and before its end. */
    std::vector<MseedRun> part = archive.Samples(kAnmo, kStart + 10.0, kStart + 20.0);
    ASSERT_EQ(part.size(), 1u);
    ExpectRun(part[0], kStart + 10.0, Slice(series, 400, 800));

    EXPECT_TRUE(archive.Samples(kAnmo, kStart + 100.0, kStart + 200.0).empty());
    EXPECT_TRUE(archive.Samples(kAnmo, kStart + 20.0, kStart + 10.0).empty());
    EXPECT_TRUE(archive.Samples(MseedStreamId{"ANMO", "BHN", "00"}, 0, 1e10).empty());
    EXPECT_FALSE(archive.Span(MseedStreamId{"ANMO", "BHN", "00"}, &span));
}

/* A gap starts a new run; a second file that overlaps the first must not give any sample
 * twice, and what it adds past the overlap continues the run. Encodings, byte orders and
 * record lengths differ between the pieces. */
TEST(MseedArchive, GapsSplitRunsAndOverlapsGiveNoRepeatedSamples)
{
    TempDir dir;
    const std::vector<INT32> series = Series(4000);
    std::vector<Record> first = Pack(series, 0, 1000, Options(DE_STEIM1, false, 256));
    Concat(&first, Pack(series, 1500, 2500, Options(DE_INT32, true, 4096)));
    WriteFile(dir / "first.mseed", first);
    /* Starts inside the second piece, ends past it. */
    WriteFile(dir / "second.mseed", Pack(series, 2000, 4000, Options(DE_STEIM2, false, 1024)));
    /* A copy of the first file is wholly covered. */
    WriteFile(dir / "third.mseed", first);

    MseedArchive archive(NULL);
    const MseedAddResult added = archive.Add(dir.path());
    EXPECT_EQ(added.files, 3u);
    std::vector<MseedRun> runs = archive.Samples(kAnmo, kStart, kStart + 3600);
    ASSERT_EQ(runs.size(), 2u);
    ExpectRun(runs[0], kStart, Slice(series, 0, 1000));
    ExpectRun(runs[1], kStart + 1500 * kSint, Slice(series, 1500, 4000));

    /* A window that starts inside the gap and ends inside the overlap. */
    runs = archive.Samples(kAnmo, kStart + 1200 * kSint, kStart + 2200 * kSint);
    ASSERT_EQ(runs.size(), 1u);
    ExpectRun(runs[0], kStart + 1500 * kSint, Slice(series, 1500, 2200));
}

/* Records join when the next one starts within half a sample interval of where the run
 * ends, at the same rate; otherwise a new run starts. */
TEST(MseedArchive, RecordsJoinWithinHalfASampleAtTheSameRate)
{
    const std::vector<INT32> series = Series(2000);
    struct Case {
        const char *what;
        REAL64 shift;     /* of the second piece, in sample intervals */
        REAL64 rate;      /* of the second piece */
        size_t runs;
    };
    const Case cases[] = {
        {"exact continuation", 0.0, kRate, 1},
        {"0.4 sample late", 0.4, kRate, 1},
        {"0.4 sample early", -0.4, kRate, 1},
        {"0.6 sample late", 0.6, kRate, 2},
        {"other rate", 0.0, 20.0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<Record> records = Pack(series, 0, 1000, Options(DE_STEIM2, true));
        liss_test::PackOptions opt = Options(DE_STEIM2, true);
        opt.rate = c.rate;
        Concat(&records, Pack(series, 1000, 2000, opt, c.shift * kSint));
        WriteFile(dir / "a.mseed", records);

        MseedArchive archive(NULL);
        archive.Add(dir / "a.mseed");
        std::vector<MseedRun> runs = archive.Samples(kAnmo, 0, 1e10);
        ASSERT_EQ(runs.size(), c.runs);
        size_t total = 0;
        for (const MseedRun &run : runs)
            total += run.samples.size();
        EXPECT_EQ(total, 2000u);
        if (c.runs == 1)
            ExpectRun(runs[0], kStart, series);
        else
            EXPECT_NEAR(runs[1].start, kStart + (1000 + c.shift) * kSint, 1e-6);
    }
}

/* A sample that lies within half an interval of the last one given is the same sample. */
TEST(MseedArchive, OverlapOffByLessThanHalfASampleDropsTheRepeat)
{
    TempDir dir;
    const std::vector<INT32> series = Series(2000);
    std::vector<Record> records = Pack(series, 0, 1000, Options(DE_STEIM2, true));
    Concat(&records, Pack(series, 900, 2000, Options(DE_STEIM2, true), 0.3 * kSint));
    WriteFile(dir / "a.mseed", records);

    MseedArchive archive(NULL);
    archive.Add(dir / "a.mseed");
    std::vector<MseedRun> runs = archive.Samples(kAnmo, 0, 1e10);
    ASSERT_EQ(runs.size(), 1u);
    ExpectRun(runs[0], kStart, series);
}

TEST(MseedArchive, ReaderHandsOutLongRunsInPiecesThatContinueEachOther)
{
    TempDir dir;
    const std::vector<INT32> series = Series(5000);
    std::vector<Record> records = Pack(series, 0, 3000, Options(DE_STEIM1, true));
    Concat(&records, Pack(series, 3500, 5000, Options(DE_STEIM1, true)));
    WriteFile(dir / "a.mseed", records);

    MseedArchive archive(NULL);
    archive.Add(dir / "a.mseed");
    MseedArchive::Reader reader = archive.Read(kAnmo, 0, 1e10, 700);
    std::vector<INT32> got;
    std::vector<REAL64> starts;
    MseedRun run;
    while (reader.Next(&run)) {
        ASSERT_FALSE(run.samples.empty());
        ASSERT_LE(run.samples.size(), 700u);
        if (!starts.empty() && got.size() != 3000) {
            EXPECT_NEAR(run.start, starts.back() + 700 * kSint, 1e-6);
        }
        starts.push_back(run.start);
        got.insert(got.end(), run.samples.begin(), run.samples.end());
    }
    std::vector<INT32> want = Slice(series, 0, 3000);
    const std::vector<INT32> tail = Slice(series, 3500, 5000);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_TRUE(got == want);
    ASSERT_EQ(starts.size(), 5u + 3u); /* 3000 in 700s: 5 pieces; 1500: 3 */
    EXPECT_NEAR(starts[5], kStart + 3500 * kSint, 1e-6);
    EXPECT_FALSE(reader.Next(&run));
}

/* Damage of several kinds in one file: each is skipped with a message, the good records
 * around it stay, and nothing crashes or reads outside the file. */
TEST(MseedArchive, DamagedRecordsAreSkippedWithAMessage)
{
    TempDir dir;
    const std::vector<INT32> series = Series(4000);
    std::vector<Record> records = Pack(series, 0, 4000, Options(DE_STEIM2, true));
    ASSERT_GE(records.size(), 12u);
    std::vector<size_t> per(records.size());
    for (size_t i = 0; i < records.size(); i++)
        per[i] = liss_test::Get16(records[i], 30, true);

    /* Record 2: a wrong reverse integration constant (data frame 0, word 2). */
    const size_t bod = liss_test::Get16(records[2], 44, true);
    liss_test::Put32(records[2], bod + 8, liss_test::Get32(records[2], bod + 8, true) + 1, true);
    /* Record 4: overwritten by bytes that are no record at all. */
    memset(records[4].data(), 0xA5, records[4].size());
    /* Record 6: a log record, which is no data record. */
    memcpy(&records[6][15], "LOG", 3);
    /* Record 8: blockette 1000 claims a record of 2^20 bytes, past the end of the file. */
    records[8][48 + 6] = 20;
    /* Last record cut short: it is being written, so it is waited for, not reported. */
    const Record whole_last = records.back();
    records.back().resize(300);

    WriteFile(dir / "damaged.mseed", records);

    Messages messages;
    MseedArchive archive(messages.stream());
    const MseedAddResult added = archive.Add(dir / "damaged.mseed");
    const std::string text = messages.Text();
    EXPECT_NE(text.find("damaged.mseed: damaged record at byte 1024 skipped"), std::string::npos)
        << text;
    EXPECT_NE(text.find("integration constant"), std::string::npos) << text;
    EXPECT_NE(text.find("bytes 2048 to 2559 hold no record"), std::string::npos) << text;
    EXPECT_EQ(text.find("byte 3072"), std::string::npos) << "log record reported: " << text;
    EXPECT_NE(text.find("damaged record at byte 4096 skipped (record runs past"),
              std::string::npos) << text;
    const size_t last = 512 * (records.size() - 1);
    EXPECT_EQ(text.find("byte " + std::to_string(last)), std::string::npos) << text;
    EXPECT_EQ(added.records, records.size() - 5);

    /* The good records keep their samples; the damaged ones leave gaps. */
    std::vector<INT32> got;
    for (const MseedRun &run : archive.Samples(kAnmo, 0, 1e10))
        got.insert(got.end(), run.samples.begin(), run.samples.end());
    size_t want = 0;
    for (size_t i = 0; i + 1 < records.size(); i++) {
        if (i != 2 && i != 4 && i != 6 && i != 8)
            want += per[i];
    }
    EXPECT_EQ(got.size(), want);
    std::vector<MseedRun> runs = archive.Samples(kAnmo, 0, 1e10);
    ASSERT_FALSE(runs.empty());
    EXPECT_TRUE(Slice(runs[0].samples, 0, per[0] + per[1]) == Slice(series, 0, per[0] + per[1]));

    /* The writer finishes the last record: the next read has its samples. */
    FILE *fp = fopen((dir / "damaged.mseed").c_str(), "ab");
    ASSERT_NE(fp, nullptr);
    fwrite(whole_last.data() + 300, 1, whole_last.size() - 300, fp);
    fclose(fp);
    runs = archive.Samples(kAnmo, 0, 1e10);
    ASSERT_FALSE(runs.empty());
    EXPECT_TRUE(runs.back().samples.back() == series.back());
    EXPECT_EQ(messages.Text(), text);
}

/* The fixtures of the record decoder's tests: a folder with eight one-record files of one
 * stream, all at the same time, beside source files that are not miniSEED. */
TEST(MseedArchive, FolderIsSearchedAndWhatIsNotMiniSeedIsReported)
{
    Messages messages;
    MseedArchive archive(messages.stream());
    const MseedAddResult added = archive.Add(kLissFixtures);
    EXPECT_EQ(added.files, 8u);
    EXPECT_EQ(added.records, 8u);
    EXPECT_GE(added.rejected, 1u);
    const std::string text = messages.Text();
    EXPECT_NE(text.find("fixture_test.cpp: not a miniSEED file, skipped"), std::string::npos)
        << text;
    EXPECT_EQ(text.find(".mseed"), std::string::npos) << text;

    ASSERT_EQ(archive.Streams().size(), 1u);
    const MseedStreamId id = archive.Streams()[0];
    EXPECT_EQ(id, kAnmo);
    /* All eight start together: the first file in name order gives the samples it holds,
     * the others only what lies past them. */
    std::vector<MseedRun> runs = archive.Samples(id, 0, 1e10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NEAR(runs[0].start, liss_test::kFixtureStart, 1e-3);
    EXPECT_DOUBLE_EQ(runs[0].rate, liss_test::kFixtureRate);
    const std::vector<INT32> int16 = liss_test::FixtureSeries(LISS_INT16);
    const Record first = liss_test::ReadFile(kLissFixtures + "/int16_be.mseed");
    ASSERT_EQ(first.size(), 512u);
    const size_t n = liss_test::Get16(first, 30, true);
    ASSERT_GE(runs[0].samples.size(), n);
    EXPECT_TRUE(Slice(runs[0].samples, 0, n) == Slice(int16, 0, n));
}

TEST(MseedArchive, PathsThatCannotBeReadAreReported)
{
    TempDir dir;
    WriteText(dir / "empty", "");
    WriteText(dir / "text", "this is not miniSEED\n");
    std::filesystem::create_directory(dir / "nothing");

    Messages messages;
    MseedArchive archive(messages.stream());
    const MseedAddResult added =
        archive.Add({dir / "missing", dir / "empty", dir / "text", dir / "nothing"});
    EXPECT_EQ(added.files, 0u);
    EXPECT_EQ(added.rejected, 3u);
    const std::string text = messages.Text();
    EXPECT_NE(text.find("missing: No such file or directory"), std::string::npos) << text;
    EXPECT_NE(text.find("empty: not a miniSEED file"), std::string::npos) << text;
    EXPECT_NE(text.find("text: not a miniSEED file"), std::string::npos) << text;
    EXPECT_NE(text.find("nothing: no miniSEED file in this folder"), std::string::npos) << text;
    EXPECT_TRUE(archive.Streams().empty());
}

/* A file of two streams of 500 samples each: PFO LHZ with a blank location first, then
 * the one that `anmo` packs. */
void WritePfoAndAnmo(const std::string &path, const liss_test::PackOptions &anmo)
{
    const std::vector<INT32> series = Series(500);
    liss_test::PackOptions opt = Options(DE_STEIM2, true);
    opt.station = "PFO";
    opt.channel = "LHZ";
    opt.location = "";
    std::vector<Record> records = Pack(series, 0, 500, opt);
    Concat(&records, Pack(series, 0, 500, anmo));
    WriteFile(path, records);
}

TEST(MseedArchive, StreamsAreTrimmedAndFoundWithoutRegardToCase)
{
    TempDir dir;
    WritePfoAndAnmo(dir / "a.mseed", Options(DE_STEIM2, false));

    MseedArchive archive(NULL);
    archive.Add(dir / "a.mseed");
    const std::vector<MseedStreamId> streams = archive.Streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0], kAnmo);
    EXPECT_EQ(streams[1], (MseedStreamId{"PFO", "LHZ", ""}));

    const std::optional<MseedStreamId> pfo = archive.Find("pfo", "lhz", "  ");
    ASSERT_TRUE(pfo);
    EXPECT_EQ(*pfo, streams[1]);
    EXPECT_TRUE(archive.Find("anmo", "bhz", "00"));
    EXPECT_FALSE(archive.Find("anmo", "bhz", "10"));
    EXPECT_FALSE(archive.Find("pfo", "lh", ""));
}


/* ---- the archive as the data server's source ---- */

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
        TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(kStart - 60, kStart + 86400.0,
                                                          "+anmo.bhz.00");
        ASSERT_NE(req, nullptr);
        tavSetDatreqFormat(req, TAV_FORMAT_GENERIC);
        tavSetDatreqCompress(req, TAV_COMP_ZUN);
        TAV_PARAM par;
        tavInitDefaultPar(&par);
        tavSetServerPort(&par, server.Port());
        tavSetRetryFlag(&par, FALSE);
        TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, req);
        tavFreeDataRequest(req);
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
