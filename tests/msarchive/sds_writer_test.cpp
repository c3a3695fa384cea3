/* The SDS writer: records filed by the day of their first sample, each once, whole, and read
 * back by the archive; what is not a sound record, or a day file that is not a regular
 * file, is refused without a trace in the tree. Records are packed by libmseed. */
#include <gtest/gtest.h>

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "liss_test_util.h"
#include "msarchive.h"
#include "msarchive_test_util.h"

#ifdef HAVE_LIBMSEED

namespace {

using namespace mseed_test;
namespace fs = std::filesystem;

const REAL64 kMidnight = (floor(kStart / kDay) + 1) * kDay;

/* The file's bytes as text, so that records compare as one string. */
std::string FileText(const std::string &path)
{
    const Record bytes = liss_test::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

std::string Bytes(const std::vector<Record> &records)
{
    std::string all;
    for (const Record &rec : records)
        all.append((const char *) rec.data(), rec.size());
    return all;
}

REAL64 StartOf(const Record &rec)
{
    MSRecord *msr = NULL;
    std::vector<INT32> samples;
    if (!liss_test::UnpackWithLibmseed(rec, &samples, &msr))
        return NAN;
    const REAL64 start = (REAL64) msr_starttime(msr) / HPTMODULUS;
    msr_free(&msr);
    return start;
}

/* Every file under `root`, relative to it. */
std::vector<std::string> Tree(const std::string &root)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        files.push_back(fs::relative(it->path(), root).string());
    std::sort(files.begin(), files.end());
    return files;
}

class SdsWriter : public testing::Test {
protected:
    void SetUp() override
    {
        root_ = dir_ / "sds";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        writer_ = msarchiveSdsOpen(root_.c_str());
        ASSERT_NE(writer_, nullptr) << strerror(errno);
    }
    void TearDown() override { msarchiveSdsClose(writer_); }

    int Write(const Record &rec, MSARCHIVE_SDS_WRITE *out = NULL)
    {
        return msarchiveSdsWrite(writer_, rec.data(), rec.size(), out);
    }

    TempDir dir_;
    std::string root_;
    MSARCHIVE_SDS_WRITER *writer_ = NULL;
};

/* A day over midnight: each record in the day file of its first sample (the one that spans
 * midnight stays before it), the folders made on the way, and the archive reads back every
 * sample. Written again, by this writer or a new one, nothing is added. */
TEST_F(SdsWriter, RecordsGoToTheDayTheyStartAndOnlyOnce)
{
    const std::vector<INT32> series = Series(2400);
    liss_test::PackOptions opt = Options(DE_STEIM2, true);
    /* Midnight falls in the middle of the third record. */
    const std::vector<Record> sized = liss_test::PackWithLibmseed(series, opt);
    ASSERT_GT(sized.size(), 4u);
    const REAL64 to_midnight = (StartOf(sized[2]) + StartOf(sized[3])) / 2 - StartOf(sized[0]);
    opt.start = kMidnight - to_midnight;
    const std::vector<Record> records = liss_test::PackWithLibmseed(series, opt);
    std::vector<Record> before, after;
    for (const Record &rec : records)
        (StartOf(rec) < kMidnight ? before : after).push_back(rec);
    ASSERT_EQ(before.size(), 3u);

    MSARCHIVE_SDS_WRITE out;
    for (const Record &rec : records)
        ASSERT_EQ(Write(rec, &out), MSARCHIVE_WRITTEN) << out.reason;
    EXPECT_STREQ(out.stream, "IU.ANMO.00.BHZ");
    EXPECT_EQ(out.path, DayFilePath(root_, "IU", kMidnight));
    EXPECT_TRUE(FileText(DayFilePath(root_, "IU", kMidnight - 1)) == Bytes(before));
    EXPECT_TRUE(FileText(DayFilePath(root_, "IU", kMidnight)) == Bytes(after));

    MseedArchive archive(NULL);
    std::string error;
    ASSERT_TRUE(archive.SetSds(root_, "", &error)) << error;
    const std::vector<MseedRun> runs = archive.Samples(kAnmo, 0, 1e10, kSint);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NEAR(runs[0].start, opt.start, 1e-6);
    EXPECT_TRUE(runs[0].samples == series);

    for (const Record &rec : records)
        EXPECT_EQ(Write(rec), MSARCHIVE_HELD);
    MSARCHIVE_SDS_WRITER *again = msarchiveSdsOpen(root_.c_str());
    ASSERT_NE(again, nullptr);
    for (const Record &rec : records)
        EXPECT_EQ(msarchiveSdsWrite(again, rec.data(), rec.size(), NULL), MSARCHIVE_HELD);
    msarchiveSdsClose(again);
    EXPECT_TRUE(FileText(DayFilePath(root_, "IU", kMidnight - 1)) == Bytes(before));
    EXPECT_TRUE(FileText(DayFilePath(root_, "IU", kMidnight)) == Bytes(after));

    /* Appended by someone else since: known before the next write. */
    MSARCHIVE_SDS_WRITER *other = msarchiveSdsOpen(root_.c_str());
    opt.start = kMidnight + 3600.0;
    const Record later = liss_test::PackWithLibmseed(Slice(series, 0, 100), opt).at(0);
    ASSERT_EQ(msarchiveSdsWrite(other, later.data(), later.size(), NULL), MSARCHIVE_WRITTEN);
    msarchiveSdsClose(other);
    EXPECT_EQ(Write(later), MSARCHIVE_HELD);
}

/* Whatever is not one whole sound data record, or whose codes would make a path of other
 * than letters and digits, is refused with a reason and leaves the tree empty. */
TEST_F(SdsWriter, BadRecordsAreRefusedAndWriteNothing)
{
    const Record good = Pack(Series(400), 0, 400, Options(DE_STEIM2, true)).at(0);
    auto with = [&](size_t at, const char *bytes) {
        Record rec = good;
        memcpy(rec.data() + at, bytes, strlen(bytes));
        return rec;
    };
    Record damaged = good;
    for (size_t i = 64 + 4; i < 64 + 60; i++)
        damaged[i] ^= 0x5a;
    Record cut(good.begin(), good.end() - 1);
    Record longer = good;
    longer.resize(good.size() + 512, 0);
    liss_test::PackOptions old = Options(DE_STEIM2, true);
    old.start = -3e9;   /* 1874 */
    Record garbage(512, 'x');
    struct Case {
        const char *what;
        Record rec;
        const char *reason;
    };
    const Case cases[] = {
        {"garbage", garbage, "not a miniSEED data record"},
        {"cut short", cut, "record"},
        {"with bytes after it", longer, "bytes given for a record of 512"},
        {"damaged Steim frames", damaged, "damaged record"},
        {"a station with a slash", with(8, "A/B  "), "letters and digits"},
        {"a station of dots", with(8, "..   "), "letters and digits"},
        {"a blank network", with(18, "  "), "letters and digits"},
        {"a location with a slash", with(13, "/0"), "letters and digits"},
        {"a record of 1874", liss_test::PackWithLibmseed(Series(10), old).at(0), "not a miniSEED"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MSARCHIVE_SDS_WRITE out;
        errno = 0;
        EXPECT_EQ(Write(c.rec, &out), MSARCHIVE_REFUSED);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(strstr(out.reason, c.reason), nullptr) << out.reason;
    }
    EXPECT_EQ(msarchiveSdsWrite(writer_, NULL, 0, NULL), MSARCHIVE_REFUSED);
    EXPECT_TRUE(Tree(root_).empty());
    EXPECT_EQ(Write(good), MSARCHIVE_WRITTEN);

    errno = 0;
    EXPECT_EQ(msarchiveSdsOpen((dir_ / "missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    WriteText(dir_ / "plain", "x");
    EXPECT_EQ(msarchiveSdsOpen((dir_ / "plain").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
}

/* A day file that is a FIFO or a link is not written through (nor waited on). */
TEST_F(SdsWriter, DayFilesThatAreNotRegularFilesFail)
{
    const Record rec = Pack(Series(400), 0, 400, Options(DE_STEIM2, true)).at(0);
    const std::string path = DayFilePath(root_, "IU", kStart);
    AppendBytes(path, NULL, 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    MSARCHIVE_SDS_WRITE out;
    EXPECT_EQ(Write(rec, &out), MSARCHIVE_FAILED);
    EXPECT_NE(out.reason[0], 0);

    ASSERT_EQ(unlink(path.c_str()), 0);
    WriteText(dir_ / "target", "keep");
    ASSERT_EQ(symlink((dir_ / "target").c_str(), path.c_str()), 0);
    EXPECT_EQ(Write(rec, &out), MSARCHIVE_FAILED);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(FileText(dir_ / "target"), "keep");
}

/* A write that the file size limit cuts short is taken back: the file keeps whole records
 * only, and the record goes in once the limit allows. */
TEST_F(SdsWriter, AWriteCutShortLeavesNoPieceBehind)
{
    const std::vector<Record> records = Pack(Series(800), 0, 800, Options(DE_STEIM2, true));
    ASSERT_GE(records.size(), 2u);
    ASSERT_EQ(Write(records[0]), MSARCHIVE_WRITTEN);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = records[0].size() + 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    MSARCHIVE_SDS_WRITE out;
    const int result = Write(records[1], &out);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(result, MSARCHIVE_FAILED);
    EXPECT_NE(strstr(out.reason, "cannot write"), nullptr) << out.reason;
    const std::string path = DayFilePath(root_, "IU", kStart);
    EXPECT_TRUE(FileText(path) == Bytes({records[0]}));
    EXPECT_EQ(Write(records[1], &out), MSARCHIVE_WRITTEN) << out.reason;
    EXPECT_TRUE(FileText(path) == Bytes({records[0], records[1]}));
}

/* Two writers file the same records at once while the archive reads the day: every record
 * lands once, and the reader never meets a damaged one. */
TEST_F(SdsWriter, WritersAtOnceWriteEachRecordOnce)
{
    const std::vector<INT32> series = Series(20000);
    const std::vector<Record> records = Pack(series, 0, series.size(), Options(DE_STEIM2, true));
    MSARCHIVE_SDS_WRITER *second = msarchiveSdsOpen(root_.c_str());
    ASSERT_NE(second, nullptr);
    auto feed = [&](MSARCHIVE_SDS_WRITER *writer) {
        for (const Record &rec : records)
            msarchiveSdsWrite(writer, rec.data(), rec.size(), NULL);
    };
    Messages messages;
    MseedArchive archive(messages.stream());
    std::string error;
    ASSERT_TRUE(archive.SetSds(root_, "", &error));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load())
            archive.Samples(kAnmo, 0, 1e10, kSint);
    });
    std::thread a(feed, writer_), b(feed, second);
    a.join();
    b.join();
    done.store(true);
    reader.join();
    msarchiveSdsClose(second);
    EXPECT_TRUE(FileText(DayFilePath(root_, "IU", kStart)) == Bytes(records));
    EXPECT_EQ(messages.Text(), "");
    const std::vector<MseedRun> runs = archive.Samples(kAnmo, 0, 1e10, kSint);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].samples == series);
}

} // namespace

#endif /* HAVE_LIBMSEED */
