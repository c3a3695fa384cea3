/* The miniSEED archive: indexing files, folders and SDS trees by stream and time, and
 * handing out the samples of a window as contiguous runs without repeats. Multi-record files with gaps and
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
#include "msarchive.h"
#include "msarchive_test_util.h"

namespace {

using liss_test::Record;
using namespace mseed_test;

const std::string kLissFixtures = HELI_TEST_DATA "/../liss";

#ifdef HAVE_LIBMSEED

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

#endif /* HAVE_LIBMSEED */

} // namespace
