/* The files a run writes where others reach them: links of other users, what is no
 * regular file, pictures replaced whole under readers and kills, a full disk, the lock of
 * the cache, appends and their torn tails. */
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "child_wait.h"
#include "plotter_test_util.h"
#include "png_read.h"

using namespace plottest;

namespace {

const time_t kNow = 1700000000;   /* 2023-11-14 22:13:20 UTC */
const int kRunLimitMs = 60000;    /* far more than a run of the program takes */

int RunIn(std::vector<std::string> extra, std::string *err = nullptr)
{
    ResetSettings();
    std::vector<std::string> words = {"helicorder", "sta=ANMO", "chan=BHZ",
                                      "server=nonexistent.invalid"};
    words.insert(words.end(), extra.begin(), extra.end());
    Args args(words);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = RunHelicorder(args.argc(), args.argv(), kNow);
    testing::internal::GetCapturedStdout();
    std::string e = testing::internal::GetCapturedStderr();
    if (err)
        *err = e;
    return status;
}

bool WholePng(const std::string &bytes)
{
    static const std::string kEnd("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
    return bytes.size() > 20 && bytes.compare(0, 4, "\x89PNG") == 0 &&
           bytes.compare(bytes.size() - 12, 12, kEnd) == 0;
}

std::string Record(REAL64 tbeg, std::vector<REAL32> samples)
{
    DATAHEAD head;
    memset(&head, 0, sizeof head);
    strcpy(head.sta, "ANMO");
    strcpy(head.chan, "BHZ");
    head.sint = 1.0f;
    head.tbeg = tbeg;
    head.ncounts = (INT32)samples.size();
    std::string bytes((const char *)&head, sizeof head);
    bytes.append((const char *)samples.data(), samples.size() * sizeof(REAL32));
    return bytes;
}

std::vector<std::string> Names(const std::filesystem::path &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FilesTest : public PlotterTest {
protected:
    ScratchDir dir{false};
};

/* Links planted by another user in a shared folder: none is followed, no target touched or
 * created, and each is named. */
TEST_F(FilesTest, LinksOfAnotherUserAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a link of another user needs root";
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    WriteFile(dir / "victim", "precious");
    struct Planted {
        const char *link;
        const char *target;
    } planted[] = {{"out.png", "victim"}, {"thumb.png", "victim"}, {"c.bin", "victim"},
                   {"dangling.png", "created-by-root"}};
    for (const Planted &p : planted) {
        std::filesystem::create_symlink(dir / p.target, dir / p.link);
        ASSERT_EQ(lchown((dir / p.link).c_str(), 65534, 65534), 0);
    }
    std::string err;
    EXPECT_EQ(RunIn({"file=out.png", "thumbnail=thumb.png", "cache=c.bin"}, &err), 2);
    EXPECT_EQ(ReadFile(dir / "victim"), "precious");
    for (const char *name : {"out.png", "thumb.png", "c.bin"})
        EXPECT_NE(err.find(std::string(name) + " is a symbolic link of another user"),
                  std::string::npos) << err;
    EXPECT_EQ(RunIn({"file=dangling.png"}, &err), 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "created-by-root"));

    /* The user's own link is followed, and stays a link. */
    std::filesystem::create_symlink(dir / "mine.png", dir / "own.png");
    EXPECT_EQ(RunIn({"file=own.png"}), kExitUnreachable);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "own.png"));
    EXPECT_TRUE(WholePng(ReadFile(dir / "mine.png")));
}

/* A FIFO, a device or a folder is refused at once; opening a FIFO would block for ever. */
TEST_F(FilesTest, WhatIsNoRegularFileIsRefusedWithoutBlocking)
{
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        std::vector<std::string> words;
        int status;
        const char *message;
    } cases[] = {
        {{"file=out.png", "cache=fifo"}, 3, "cache fifo refused: "},
        {{"file=fifo"}, 2, "fifo is a FIFO, not a regular file"},
        {{"file=folder"}, 2, "folder is a directory, not a regular file"},
        {{"file=out.png", "cache=/dev/null"}, 3, "/dev/null is a device, not a regular file"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(RunIn(c.words, &err), c.status) << c.words[0];
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

/* Runs of the program overlap and some are killed while writing; a reader polling the
 * picture sees a whole PNG every time, and no temporary file outlives the next run. */
TEST_F(FilesTest, ReaderNeverSeesACutPictureUnderOverlapAndKills)
{
#ifndef HELICORDER_PATH
    GTEST_SKIP() << "needs the program";
#else
    auto start = [&](int killAfterMs) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(HELICORDER_PATH, "helicorder", "sta=ANMO", "chan=BHZ", "file=out.png",
                  "thumbnail=thumb.png", "server=nonexistent.invalid", (char *)nullptr);
            _exit(127);
        }
        if (killAfterMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
            kill(pid, SIGKILL);
        }
        return pid;
    };
    /* A first picture, so the reader has one from the start. */
    int status = 0;
    ASSERT_TRUE(heli_test::WaitChild(start(0), kRunLimitMs, &status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitUnreachable);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, cut{0};
    std::thread reader([&] {
        while (!done) {
            std::string bytes = ReadFile(dir / "out.png");
            reads++;
            if (!WholePng(bytes))
                cut++;
        }
    });
    std::mt19937 random(7);
    std::vector<pid_t> running;
    for (int round = 0; round < 12; round++) {
        for (int k = 0; k < 3; k++)
            running.push_back(start(0));
        start((int)(random() % 120) + 5);   /* killed somewhere in its run */
        for (pid_t pid : running)
            EXPECT_TRUE(heli_test::WaitChild(pid, kRunLimitMs, &status)) << "a run did not end";
        running.clear();
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    done = true;
    reader.join();
    EXPECT_GT(reads, 100);
    EXPECT_EQ(cut, 0);

    EXPECT_TRUE(heli_test::WaitChild(start(0), kRunLimitMs, &status));
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"out.png", "thumb.png"}));
#endif
}

/* Leftovers of runs that died go; the temporary file of a run that may still be writing
 * stays (process 1 always runs). */
TEST_F(FilesTest, LeftoverTemporariesOfDeadOrOldRunsAreRemoved)
{
    WriteFile(dir / "out.png.tmp999999999", "dead");
    WriteFile(dir / "out.png.tmp1", "running, but two hours old");
    WriteFile(dir / "c.bin.tmp1", "running and fresh");
    WriteFile(dir / "out.png.tmpx", "not ours");
    struct timespec old[2] = {{kNow - 7200, 0}, {kNow - 7200, 0}};   /* hours old by any clock */
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "out.png.tmp1").c_str(), old, 0), 0);
    EXPECT_EQ(RunIn({"file=out.png", "cache=c.bin"}), kExitUnreachable);
    EXPECT_EQ(Names(dir.path()),
              (std::vector<std::string>{"c.bin", "c.bin.bands", "c.bin.index", "c.bin.pixels",
                                        "c.bin.tmp1", "out.png", "out.png.tmpx"}));
}

/* The picture and its thumbnail are written at the same time only when they cannot meet:
 * named alike in any spelling or through a link, the thumbnail is written after the
 * picture and replaces it, as when they were always written one after the other. */
TEST_F(FilesTest, ThumbnailOfThePicturesOwnNameReplacesIt)
{
    std::filesystem::create_symlink("out.png", dir / "alias.png");
    struct Case {
        const char *thumbnail;
        const char *written;   /* the file the thumbnail ends in */
        int pictureWidth;      /* of out.png */
    } cases[] = {{"thumb.png", "thumb.png", 1000},
                 {"out.png", "out.png", 200},
                 {"./out.png", "out.png", 200},
                 {"alias.png", "out.png", 200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.thumbnail);
        std::filesystem::remove(dir / "thumb.png");
        ASSERT_EQ(RunIn({"file=out.png", std::string("thumbnail=") + c.thumbnail}), kExitUnreachable);
        EXPECT_EQ(heli_test::ReadPng(dir / "out.png").width, (unsigned)c.pictureWidth);
        const heli_test::PngPixels thumb = heli_test::ReadPng(dir / c.written);
        EXPECT_EQ(thumb.width, 200u);
        EXPECT_EQ(thumb.height, 120u);
        EXPECT_TRUE(std::filesystem::is_symlink(dir / "alias.png"));
        std::vector<std::string> names = {"alias.png", "out.png"};
        if (std::string(c.written) == "thumb.png")
            names.push_back("thumb.png");
        EXPECT_EQ(Names(dir.path()), names);
    }
}

/* A full disk: the picture and the cache keep their previous contents, the run says so
 * and exits with the status of what could not be written. */
TEST_F(FilesTest, FullDiskKeepsTheLastGoodPictureAndCache)
{
    std::filesystem::create_directory(dir / "small");
    std::string small = dir / "small";
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};

    ASSERT_EQ(RunIn({"file=small/out.png"}), kExitUnreachable);
    std::string good = ReadFile(small + "/out.png");
    ASSERT_TRUE(WholePng(good));
    WriteFile(small + "/c.bin", Record(kNow - 100, {1, 2, 3}));
    /* Fill the disk. */
    {
        std::ofstream fill(small + "/fill", std::ios::binary);
        std::string block(512, 'x');
        while (fill.write(block.data(), block.size()))
            ;
    }

    std::string err;
    EXPECT_EQ(RunIn({"file=small/out.png"}, &err), 2);
    EXPECT_EQ(ReadFile(small + "/out.png"), good);
    EXPECT_NE(err.find("picture small/out.png not written; the previous one is kept"),
              std::string::npos) << err;

    /* A cache that cannot take its new samples stays whole. */
    qsta = "ANMO";
    qchan = "BHZ";
    cacheFileName = small + "/c.bin";
    LoadCache();
    ASSERT_EQ(DataArray.size(), 1u);
    DataArray.push_back(MakeDataBlock(1.0f, kNow - 97, 20000));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SaveCache());
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot append to"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(small + "/c.bin"), Record(kNow - 100, {1, 2, 3}));
    EXPECT_EQ(Names(small), (std::vector<std::string>{"c.bin", "fill", "out.png"}));
}

/* A picture that cannot be written whole (here: files may not grow past 100 bytes) leaves the
 * previous one in place. */
TEST_F(FilesTest, PictureThatCannotBeWrittenWholeKeepsThePreviousOne)
{
    ASSERT_EQ(RunIn({"file=out.png"}), kExitUnreachable);
    std::string good = ReadFile(dir / "out.png");
    int status = 0;
    WithFileSizeLimit(100, [&] { status = RunIn({"file=out.png"}); });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(ReadFile(dir / "out.png"), good);
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"out.png"}));
}

/* A second run of a cache that another run holds ends at once and touches nothing. */
TEST_F(FilesTest, CacheHeldByAnotherRunEndsTheRunWithStatus4)
{
    WriteFile(dir / "c.bin", Record(kNow - 100, {1}));
    int fd = open((dir / "c.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    pid_t pid = fork();
    if (pid == 0) {
        std::string err;
        int status = RunIn({"file=out.png", "cache=c.bin"}, &err);
        bool said = err.find("cache c.bin is in use by another run; nothing done") != std::string::npos;
        _exit(status == 4 && said ? 0 : 1);
    }
    int status = 0;
    EXPECT_TRUE(heli_test::WaitChild(pid, kRunLimitMs, &status)) << "the run waited for the lock";
    close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
    EXPECT_EQ(ReadFile(dir / "c.bin"), Record(kNow - 100, {1}));
}

/* A run whose cache holds the window appends its records to the same file; a torn last
 * record, as a killed append leaves, is cut before. */
TEST_F(FilesTest, WarmRunAppendsAndCutsATornTail)
{
    std::string whole = Record(kNow - 100, {1, 2}) + Record(kNow - 98, {3});
    std::string torn = Record(kNow - 97, {4, 5, 6}).substr(0, 50);
    WriteFile(dir / "c.bin", whole + torn);
    std::filesystem::create_hard_link(dir / "c.bin", dir / "same.bin");
    qsta = "ANMO";
    qchan = "BHZ";
    cacheFileName = dir / "c.bin";
    LoadCache();
    ASSERT_EQ(DataArray.size(), 2u);
    DataBlock fresh = MakeDataBlock(1.0f, kNow - 97, 2);
    fresh.fData = std::vector<REAL32>{7, 8};
    DataArray.push_back(fresh);
    EXPECT_TRUE(SaveCache());
    /* Written into the same file, not a new one. */
    EXPECT_EQ(ReadFile(dir / "same.bin"), whole + Record(kNow - 97, {7, 8}));

    /* Once a block has left the window the file is written anew. */
    DataArray.clear();
    LoadCache();
    RemoveOldData(kNow - 97.5);
    EXPECT_TRUE(SaveCache());
    EXPECT_EQ(ReadFile(dir / "c.bin"), Record(kNow - 98, {3}) + Record(kNow - 97, {7, 8}));
    EXPECT_EQ(ReadFile(dir / "same.bin"), whole + Record(kNow - 97, {7, 8}));
}

/* An events file that never ends, blocks or is huge costs a bounded time and a few lines:
 * only regular files are read, at most 16 MiB of them, and a few skipped lines are named. */
TEST_F(FilesTest, EventsFilesThatNeverEndDoNotHoldTheRun)
{
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    {
        const int fd = ::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
        ::close(fd);
        std::string lines;
        for (int i = 0; i < (17 << 20) / 9; i++)
            lines += "bad line\n";
        WriteFile(dir / "bad.txt", lines);
    }
    struct Case {
        const char *file;
        std::vector<const char *> said;
        size_t mostLines;
    } cases[] = {
        {"/dev/zero", {"events file /dev/zero cannot be opened: not a regular file"}, 2},
        {"/dev/urandom", {"events file /dev/urandom cannot be opened: not a regular file"}, 2},
        {"fifo", {"events file fifo cannot be opened: not a regular file"}, 2},
        {"sparse",
         {"events file sparse: longer than 16 MiB; read as far as 16777216 bytes",
          "events file sparse, line 1 skipped: longer than 4096 characters"},
         3},
        {"bad.txt",
         {"events file bad.txt: longer than 16 MiB", "events file bad.txt, line 20 skipped",
          "more lines skipped"},
         24},
    };
    for (const Case &c : cases) {
        std::string err;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RunIn({"file=out.png", std::string("events=") + c.file, "timeout=3"}, &err),
                  kExitUnreachable)
            << c.file;
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        /* Within the run's deadline and the drawing after it, even in a slow build. */
        EXPECT_LT(took, 7.0) << c.file;
        for (const char *line : c.said)
            EXPECT_NE(err.find(line), std::string::npos)
                << c.file << ": " << err.substr(0, 2000);
        size_t events = 0;
        for (size_t at = err.find("events file"); at != std::string::npos;
             at = err.find("events file", at + 1))
            events++;
        EXPECT_LE(events, c.mostLines) << c.file;
        EXPECT_TRUE(std::filesystem::exists(dir / "out.png")) << c.file;
    }
}

} // namespace
