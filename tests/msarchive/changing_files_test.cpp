/* SDS day files that change under the archive: rewritten in place with another record
 * layout, swapped for a FIFO, huge and sparse, wholly damaged, still being written; and the
 * views of one day shared by all its readers. Records are packed by libmseed. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "liss_test_util.h"
#include "msarchive.h"
#include "msarchive_test_util.h"
#include "watchdog.h"

#ifdef HAVE_LIBMSEED

namespace {

using namespace mseed_test;

/* The file's modification time `ago` seconds before now. */
void SetAge(const std::string &path, double ago)
{
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= (time_t) ago;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ChangingFiles : public testing::Test {
protected:
    void SetUp() override
    {
        root_ = dir_ / "sds";
        path_ = DayFilePath(root_, "IU", kStart);
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    }
    void Open(MseedArchive *archive)
    {
        std::string error;
        ASSERT_TRUE(archive->SetSds(root_, "", &error)) << error;
    }

    TempDir dir_;
    std::string root_, path_;
};

/* Rewritten in place (same inode, as cp does) with more samples in records four times as
 * long, or with as many bytes of other samples: every later read gives the new file's
 * samples, and the change is said once. */
TEST_F(ChangingFiles, AFileRewrittenInPlaceIsReadAgain)
{
    const std::vector<INT32> old_series = Series(4000), new_series = liss_test::DesignedSeries(9000, 5000, 4);
    struct Case {
        const char *what;
        std::vector<Record> second;
        const std::vector<INT32> *want;
    };
    const Case cases[] = {
        {"longer, 4096-byte records", Pack(new_series, 0, 9000, Options(DE_STEIM2, true, 4096)), &new_series},
        {"the same layout, other samples", Pack(liss_test::DesignedSeries(4000, 7000, 8), 0, 4000,
                                                 Options(DE_STEIM2, true)), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Record> first = Pack(old_series, 0, 4000, Options(DE_STEIM2, true));
        WriteFile(path_, first);
        Messages messages;
        MseedArchive archive(messages.stream());
        Open(&archive);
        ASSERT_TRUE(Joined(archive.Samples(kAnmo, 0, 1e10, kSint)) == old_series);
        struct stat before;
        ASSERT_EQ(stat(path_.c_str(), &before), 0);
        {
            FILE *fp = fopen(path_.c_str(), "wb");   /* same inode, as cp writes it */
            ASSERT_NE(fp, nullptr);
            for (const Record &rec : c.second)
                fwrite(rec.data(), 1, rec.size(), fp);
            fclose(fp);
        }
        /* A rewrite comes later than the write before it; within one tick of the file
         * system's clock nothing tells them apart. */
        SetAge(path_, 30);
        struct stat after;
        ASSERT_EQ(stat(path_.c_str(), &after), 0);
        ASSERT_EQ(before.st_ino, after.st_ino);
        std::vector<INT32> want;
        if (c.want != nullptr) {
            want = *c.want;
        } else {
            for (const Record &rec : c.second) {
                std::vector<INT32> samples;
                ASSERT_TRUE(liss_test::UnpackWithLibmseed(rec, &samples));
                want.insert(want.end(), samples.begin(), samples.end());
            }
        }
        for (int read = 0; read < 3; read++)
            EXPECT_TRUE(Joined(archive.Samples(kAnmo, 0, 1e10, kSint)) == want) << read;
        const std::string said = messages.Text();
        EXPECT_EQ(said.find("read again"), said.rfind("read again")) << said;
        EXPECT_LT(std::count(said.begin(), said.end(), '\n'), 4) << said;
    }
}

/* The bytes of the records, one after the other. */
std::vector<UINT8> Concatenated(const std::vector<Record> &records)
{
    std::vector<UINT8> bytes;
    for (const Record &rec : records)
        bytes.insert(bytes.end(), rec.begin(), rec.end());
    return bytes;
}

bool SameTimes(const struct stat &a, const struct stat &b)
{
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

/* Rewritten in place with as many bytes of other samples, where the modification time does
 * not tell: set back afterwards (as cp -p and rsync -t do; the change time still shows it),
 * or not changed at all (written through a shared mapping whose pages were already written:
 * no time moves, as within one tick of a coarse file system clock). */
TEST_F(ChangingFiles, ASameSizeRewriteTheTimesDoNotShowIsReadAgain)
{
    const std::vector<INT32> old_series = Series(4000);
    const std::vector<UINT8> old_bytes = Concatenated(Pack(old_series, 0, 4000, Options(DE_STEIM2, true)));
    /* The samples negated: differences of the same widths, records of the same count. */
    std::vector<INT32> want = old_series;
    for (INT32 &v : want)
        v = -v;
    const std::vector<UINT8> new_bytes = Concatenated(Pack(want, 0, 4000, Options(DE_STEIM2, true)));
    ASSERT_EQ(old_bytes.size(), new_bytes.size());
    for (bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "through a mapping, no time moved" : "modification time set back");
        {
            FILE *fp = fopen(path_.c_str(), "wb");
            ASSERT_NE(fp, nullptr);
            fwrite(old_bytes.data(), 1, old_bytes.size(), fp);
            fclose(fp);
        }
        const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        void *map = mmap(NULL, old_bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(map, MAP_FAILED);
        UINT8 *bytes = (UINT8 *) map;
        /* Every page written once before the archive looks: later writes move no time. */
        for (size_t i = 0; i < old_bytes.size(); i += 4096)
            bytes[i] = old_bytes[i];
        Messages messages;
        MseedArchive archive(messages.stream());
        Open(&archive);
        EXPECT_TRUE(Joined(archive.Samples(kAnmo, 0, 1e10, kSint)) == old_series);
        struct stat before, after;
        ASSERT_EQ(stat(path_.c_str(), &before), 0);
        if (mapped) {
            memcpy(bytes, new_bytes.data(), new_bytes.size());
        } else {
            ASSERT_EQ(pwrite(fd, new_bytes.data(), new_bytes.size(), 0), (ssize_t) new_bytes.size());
            struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(futimens(fd, times), 0);
        }
        ASSERT_EQ(stat(path_.c_str(), &after), 0);
        EXPECT_EQ(SameTimes(before, after), mapped);
        for (int read = 0; read < 2; read++)
            EXPECT_TRUE(Joined(archive.Samples(kAnmo, 0, 1e10, kSint)) == want) << read;
        munmap(map, old_bytes.size());
        close(fd);
        const std::string said = messages.Text();
        EXPECT_NE(said.find("read again"), std::string::npos) << said;
        EXPECT_EQ(said.find("changed since it was indexed"), std::string::npos) << said;
    }
}

/* The end of the latest day, read from its last records, follows a rewrite that moves no
 * time (through a shared mapping whose pages were already written). */
TEST_F(ChangingFiles, TheLatestEndFollowsARewriteNoTimeShows)
{
    const std::vector<Record> records = Pack(Series(4000), 0, 4000, Options(DE_STEIM2, true));
    const size_t size = records.size() * records[0].size();
    WriteFile(path_, records);
    const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void *map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    volatile UINT8 *bytes = (volatile UINT8 *) map;
    for (size_t i = 0; i < size; i += 4096)
        bytes[i] = bytes[i];   /* every page written once before the archive looks */
    Messages messages;
    MseedArchive archive(messages.stream());
    Open(&archive);
    MseedSpan before, after;
    ASSERT_TRUE(archive.Span(kAnmo, &before));
    struct stat st_before, st_after;
    ASSERT_EQ(stat(path_.c_str(), &st_before), 0);
    /* The last record's start a second later (the seconds field of its start time). */
    const size_t at = size - records.back().size() + 26;
    const UINT8 was = bytes[at];
    bytes[at] = (UINT8) (was < 59 ? was + 1 : was - 1);
    const double moved = was < 59 ? 1.0 : -1.0;
    ASSERT_EQ(stat(path_.c_str(), &st_after), 0);
    EXPECT_TRUE(SameTimes(st_before, st_after));
    ASSERT_TRUE(archive.Span(kAnmo, &after));
    EXPECT_NEAR(after.last - before.last, moved, 1e-6);
    munmap(map, size);
    close(fd);
}

/* A record in the middle changed where neither the times nor the first and last records
 * show it: the read that meets it leaves it out with one message, and the next read indexes
 * the file afresh and gives what a new archive gives. */
TEST_F(ChangingFiles, ARecordChangedUnseenIsReadAgainNextTime)
{
    const std::vector<Record> records = Pack(Series(4000), 0, 4000, Options(DE_STEIM2, true));
    ASSERT_GT(records.size(), 8u);
    WriteFile(path_, records);
    Messages messages;
    MseedArchive archive(messages.stream());
    Open(&archive);
    EXPECT_EQ(Joined(archive.Samples(kAnmo, 0, 1e10, kSint)).size(), 4000u);
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    /* The seconds of the fifth record's start time, one later; the modification time set
     * back. */
    const size_t at = 4 * records[0].size() + 26;
    std::vector<UINT8> second(1, (UINT8) (records[4][26] < 59 ? records[4][26] + 1 : records[4][26] - 1));
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, second.data(), 1, (off_t) at), 1);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);

    Messages fresh_messages;
    MseedArchive fresh(fresh_messages.stream());
    Open(&fresh);
    const std::vector<MseedRun> want = fresh.Samples(kAnmo, 0, 1e10, kSint);
    archive.Samples(kAnmo, 0, 1e10, kSint);
    const std::vector<MseedRun> again = archive.Samples(kAnmo, 0, 1e10, kSint);
    ASSERT_EQ(again.size(), want.size());
    for (size_t r = 0; r < want.size(); r++) {
        EXPECT_DOUBLE_EQ(again[r].start, want[r].start) << r;
        EXPECT_TRUE(again[r].samples == want[r].samples) << r;
    }
    const std::string said = messages.Text();
    const std::string changed = "changed since it was indexed";
    ASSERT_NE(said.find(changed), std::string::npos) << said;
    EXPECT_EQ(said.find(changed), said.rfind(changed)) << said;
}

/* A day file swapped for a FIFO (with no writer) is passed over with a message: no read
 * waits on it, and the good file back in its place is served again. */
TEST_F(ChangingFiles, AFifoInPlaceOfADayFileHoldsNoOne)
{
    const std::vector<INT32> series = Series(2000);
    WriteFile(path_, Pack(series, 0, 2000, Options(DE_STEIM2, true)));
    Messages messages;
    MseedArchive archive(messages.stream());
    Open(&archive);
    ASSERT_TRUE(Joined(archive.Samples(kAnmo, 0, 1e10, kSint)) == series);

    /* A reader that found the file before the swap opens it when it reads. */
    MseedArchive::Reader early = archive.Read(kAnmo, 0, 1e10, 1000, kSint);
    const std::string saved = dir_ / "saved";
    ASSERT_EQ(rename(path_.c_str(), saved.c_str()), 0);
    ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        MseedRun run;
        while (early.Next(&run)) {
        }
        archive.Samples(kAnmo, 0, 1e10, kSint);
        MseedSpan span;
        archive.Span(kAnmo, &span);
        archive.Interval(kAnmo);
        done.store(true);
    });
    for (int waited = 0; waited < 10000 && !done.load(); waited += 10)
        usleep(10000);
    if (!done.load()) {
        /* Free the reader so the test can end: open the FIFO for writing once. */
        int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            close(fd);
    }
    reader.join();
    EXPECT_TRUE(done.load());
    const std::string said = messages.Text();
    EXPECT_NE(said.find("not a regular file"), std::string::npos) << said;
    EXPECT_EQ(said.find("not a regular file"), said.rfind("not a regular file")) << said;
    ASSERT_EQ(unlink(path_.c_str()), 0);
    ASSERT_EQ(rename(saved.c_str(), path_.c_str()), 0);
    EXPECT_TRUE(Joined(archive.Samples(kAnmo, 0, 1e10, kSint)) == series);
}

/* A 16 GiB sparse day file with one record at its end: the record is found, past the hole
 * without reading it, and the hole is said once. */
TEST_F(ChangingFiles, AHugeSparseFileIsPassedOverToItsRecord)
{
    const std::vector<Record> records = Pack(Series(100), 0, 100, Options(DE_STEIM2, true));
    ASSERT_EQ(records.size(), 1u);
    const off_t hole = (off_t) 16 << 30;
    {
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, records[0].data(), records[0].size(), hole), (ssize_t) records[0].size());
        close(fd);
    }
    Messages messages;
    MseedArchive archive(messages.stream());
    Open(&archive);
    heli_test::Watchdog watchdog(60000, [] { ADD_FAILURE() << "indexing the sparse file took over 60 s"; });
    const std::vector<MseedRun> runs = archive.Samples(kAnmo, 0, 1e10, kSint);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].samples == Series(100));
    const std::string said = messages.Text();
    EXPECT_NE(said.find("bytes 0 to " + std::to_string(hole - 1) + " hold no record"), std::string::npos) << said;
}

/* A day file whose every record is damaged is named once, however often it is read. */
TEST_F(ChangingFiles, AWhollyDamagedDayFileIsNamedOnce)
{
    std::vector<Record> records = Pack(Series(2000), 0, 2000, Options(DE_STEIM2, true));
    for (Record &rec : records) {
        for (size_t i = 64 + 4; i < 64 + 60; i++)
            rec[i] ^= 0x5a;
    }
    WriteFile(path_, records);
    Messages messages;
    MseedArchive archive(messages.stream());
    Open(&archive);
    for (int read = 0; read < 3; read++)
        EXPECT_TRUE(archive.Samples(kAnmo, 0, 1e10, kSint).empty());
    const std::string said = messages.Text();
    const std::string named = path_ + ": not a miniSEED file";
    ASSERT_NE(said.find(named), std::string::npos) << said;
    EXPECT_EQ(said.find(named), said.rfind(named)) << said;
}

/* Growing: a file of the stream changed within the time given, or one that ends inside a
 * record; not an old file that ends with a whole record. */
TEST_F(ChangingFiles, AStreamGrowsWhileItsFileIsBeingWritten)
{
    const std::vector<Record> records = Pack(Series(2000), 0, 2000, Options(DE_STEIM2, true));
    WriteFile(path_, records);
    MseedArchive archive(NULL);
    Open(&archive);
    EXPECT_TRUE(archive.Growing(kAnmo, 1.0));
    SetAge(path_, 60);
    EXPECT_FALSE(archive.Growing(kAnmo, 1.0));
    EXPECT_TRUE(archive.Growing(kAnmo, 120.0));
    const Record more = Pack(Series(2400), 2000, 2400, Options(DE_STEIM2, true)).at(0);
    AppendBytes(path_, more.data(), 100);
    SetAge(path_, 60);
    EXPECT_TRUE(archive.Growing(kAnmo, 1.0));
    AppendBytes(path_, more.data() + 100, more.size() - 100);
    SetAge(path_, 60);
    EXPECT_FALSE(archive.Growing(kAnmo, 1.0));

    MseedArchive files(NULL);
    files.Add(path_);
    EXPECT_FALSE(files.Growing(kAnmo, 1.0));
    SetAge(path_, 0);
    EXPECT_TRUE(files.Growing(kAnmo, 1.0));
}

/* Many readers of one day hold one view of it between them, whatever their windows. */
TEST_F(ChangingFiles, ReadersOfOneDayShareItsView)
{
    const std::vector<INT32> series = Series(20000);
    WriteFile(path_, Pack(series, 0, 20000, Options(DE_STEIM2, true)));
    MseedArchive archive(NULL);
    Open(&archive);
    std::vector<MseedArchive::Reader> readers;
    readers.push_back(archive.Read(kAnmo, kStart, kStart + 600, 1000, kSint));
    const size_t one = archive.ViewMemory();
    ASSERT_GT(one, 0u);
    for (int r = 1; r < 200; r++)
        readers.push_back(archive.Read(kAnmo, kStart + r, kStart + 600, 1000, kSint));
    EXPECT_EQ(archive.ViewMemory(), one);
    MseedRun run;
    for (MseedArchive::Reader &reader : readers)
        ASSERT_TRUE(reader.Next(&run));
    EXPECT_LE(archive.ViewMemory(), 2 * one);
}

/* After Stop, nothing more is indexed: a program that is stopping is not held by it. */
TEST_F(ChangingFiles, StopEndsIndexing)
{
    WriteFile(path_, Pack(Series(2000), 0, 2000, Options(DE_STEIM2, true)));
    MseedArchive archive(NULL);
    Open(&archive);
    archive.Stop();
    EXPECT_TRUE(archive.Samples(kAnmo, 0, 1e10, kSint).empty());
}

} // namespace

#endif /* HAVE_LIBMSEED */
