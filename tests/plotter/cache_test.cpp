/* The sample store and its cache file: layout, load over damaged files, prune, save. */
#include <bit>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "cache_index.h"
#include "child_wait.h"
#include "plotter_test_util.h"

using namespace plottest;

namespace {

DataBlock Block(REAL32 sint, REAL64 tbeg, std::vector<REAL32> samples)
{
    DataBlock b = MakeDataBlock(sint, tbeg, (INT32)samples.size());
    b.fData = std::move(samples);
    return b;
}

std::string Record(const char *sta, const char *chan, REAL32 sint, REAL64 tbeg, INT32 ncounts,
                   const std::vector<REAL32> &samples)
{
    DATAHEAD head;
    memset(&head, 0, sizeof head);
    strncpy(head.sta, sta, sizeof head.sta - 1);
    strncpy(head.chan, chan, sizeof head.chan - 1);
    head.sint = sint;
    head.tbeg = tbeg;
    head.ncounts = ncounts;
    std::string bytes((const char *)&head, sizeof head);
    bytes.append((const char *)samples.data(), samples.size() * sizeof(REAL32));
    return bytes;
}

class CacheTest : public PlotterTest {
protected:
    void SetUp() override
    {
        PlotterTest::SetUp();
        qsta = "ANMO";
        qchan = "BHZ";
        cacheFileName = dir / "cache.bin";
    }
    ScratchDir dir{false};
};

TEST_F(CacheTest, RecordLayoutGolden)
{
    if constexpr (std::endian::native != std::endian::little)
        GTEST_SKIP() << "the golden bytes are little-endian";
    qlcode = "00";
    DataArray.push_back(Block(0.025f, 1.5, {1.0f, -2.0f}));
    SaveCache();
    const unsigned char expected[] = {
        'A', 'N', 'M', 'O', 0, 0, 0, 0,     /* sta */
        'B', 'H', 'Z', 0, 0,                /* chan */
        '0', '0', 0, 0, 0,                  /* lcode */
        0, 0,                               /* padding */
        0xCD, 0xCC, 0xCC, 0x3C,             /* sint 0.025 */
        0, 0, 0, 0, 0, 0, 0xF8, 0x3F,       /* tbeg 1.5 */
        2, 0, 0, 0,                         /* ncounts */
        0, 0, 0, 0,                         /* padding */
        0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0,    /* 1.0, -2.0 */
    };
    EXPECT_EQ(ReadFile(cacheFileName), std::string((const char *)expected, sizeof expected));
}

TEST_F(CacheTest, LongNamesAreCutToFitTheirFields)
{
    qsta = "ABCDEFGHIJ";
    qchan = "LONGCHAN";
    qlcode = "LOCATION";
    DataArray.push_back(Block(1.0f, 0.0, {}));
    SaveCache();
    std::string bytes = ReadFile(cacheFileName);
    ASSERT_EQ(bytes.size(), 40u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("ABCDEFG\0", 8));
    EXPECT_EQ(bytes.substr(8, 5), std::string("LONG\0", 5));
    EXPECT_EQ(bytes.substr(13, 5), std::string("LOCA\0", 5));
    EXPECT_EQ(bytes.substr(18, 2), std::string(2, '\0'));
}

TEST_F(CacheTest, RoundTripKeepsBlocksInOrderAndIgnoresCaseAndLocation)
{
    qlcode = "00";
    DataArray.push_back(Block(0.01f, 1000.0, {1, 2, 3}));
    DataArray.push_back(Block(0.01f, 1000.03, {}));
    DataArray.push_back(Block(0.5f, 2000.0, {-7.5f}));
    SaveCache();

    ResetSettings();
    qsta = "anmo";
    qchan = "bhz";
    qlcode = "10";
    cacheFileName = dir / "cache.bin";
    LoadCache();
    ASSERT_EQ(DataArray.size(), 3u);
    EXPECT_EQ(DataArray[0].fData, (std::vector<REAL32>{1, 2, 3}));
    EXPECT_EQ(DataArray[0].tbeg, 1000.0);
    EXPECT_EQ(DataArray[0].sint, 0.01f);
    EXPECT_EQ(DataArray[1].ncounts, 0);
    EXPECT_EQ(DataArray[2].fData, (std::vector<REAL32>{-7.5f}));

    /* The next save writes the names as now typed. */
    SaveCache();
    EXPECT_EQ(ReadFile(cacheFileName).substr(0, 8), std::string("anmo\0\0\0\0", 8));
}

struct DamageCase {
    const char *name;
    std::string tail;   /* appended after two good records */
    bool followed;      /* and then one more good record */
};

void PrintTo(const DamageCase &c, std::ostream *os)
{
    *os << c.name;
}

class DamagedCache : public CacheTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedCache, KeepsTheWholeRecordsBeforeTheDamage)
{
    std::string good = Record("ANMO", "BHZ", 1.0f, 100.0, 2, {1, 2}) +
                       Record("anmo", "bhz", 1.0f, 102.0, 1, {3});
    WriteFile(cacheFileName, good + GetParam().tail +
                                 (GetParam().followed ? Record("ANMO", "BHZ", 1.0f, 103.0, 1, {4})
                                                      : std::string()));
    LoadCache();
    ASSERT_EQ(DataArray.size(), 2u);
    EXPECT_EQ(DataArray[1].tbeg, 102.0);
    EXPECT_EQ(DataArray[1].fData, (std::vector<REAL32>{3}));
}

std::string Cut(const std::string &record, size_t keep)
{
    return record.substr(0, keep);
}

const DamageCase kDamageCases[] = {
    {"OtherStation", Record("COLA", "BHZ", 1.0f, 103.0, 1, {9}), true},
    {"OtherChannel", Record("ANMO", "LHZ", 1.0f, 103.0, 1, {9}), true},
    {"NegativeCount", Record("ANMO", "BHZ", 1.0f, 103.0, -1, {}), true},
    {"CountBeyondTheFile", Record("ANMO", "BHZ", 1.0f, 103.0, 0x7FFFFFFF, {9}), true},
    {"CountJustBeyondTheFile", Record("ANMO", "BHZ", 1.0f, 103.0, 3, {9, 9}), false},
    {"HeaderWithoutNul", std::string(40, 'A'), true},
    {"IntervalNotANumber", Record("ANMO", "BHZ", NAN, 103.0, 1, {9}), true},
    {"StartInfinite", Record("ANMO", "BHZ", 1.0f, INFINITY, 1, {9}), true},
};

INSTANTIATE_TEST_SUITE_P(Damage, DamagedCache, ::testing::ValuesIn(kDamageCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CacheTest, ShortLastRecordOrHeaderEndsTheLoad)
{
    std::string good = Record("ANMO", "BHZ", 1.0f, 100.0, 2, {1, 2});
    std::string next = Record("ANMO", "BHZ", 1.0f, 102.0, 2, {3, 4});
    for (size_t keep : {size_t(0), size_t(1), size_t(39), size_t(40), size_t(44), size_t(47)}) {
        DataArray.clear();
        WriteFile(cacheFileName, good + Cut(next, keep));
        LoadCache();
        ASSERT_EQ(DataArray.size(), 1u) << "record cut to " << keep << " bytes";
        EXPECT_EQ(DataArray[0].fData, (std::vector<REAL32>{1, 2}));
    }
}

TEST_F(CacheTest, MissingFileLoadsNothingSilently)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LoadCache();
    cacheFileName.clear();
    LoadCache();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(DataArray.empty());
    EXPECT_EQ(GetLastCountTime(), -1.0);
}

TEST_F(CacheTest, WriteOpenErrorWithoutCacheOrUncreatableFile)
{
    for (std::string name : {std::string(), dir / "no/such/dir/cache.bin"}) {
        cacheFileName = name;
        testing::internal::CaptureStdout();
        SaveCache();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n write open error") << name;
    }
}

TEST_F(CacheTest, SaveReplacesTheFileWholeAndLeavesNoTemporary)
{
    /* A second name for the old file shows it is replaced, not rewritten in place. */
    std::string old = Record("ANMO", "BHZ", 1.0f, 1.0, 1, {5});
    WriteFile(cacheFileName, old);
    chmod(cacheFileName.c_str(), 0640);
    std::filesystem::create_hard_link(cacheFileName, dir / "old.bin");

    DataArray.push_back(Block(1.0f, 10.0, {1, 2, 3}));
    SaveCache();
    EXPECT_EQ(ReadFile(dir / "old.bin"), old);
    EXPECT_EQ(ReadFile(cacheFileName), Record("ANMO", "BHZ", 1.0f, 10.0, 3, {1, 2, 3}));
    struct stat st;
    ASSERT_EQ(stat(cacheFileName.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cache.bin", "cache.bin.index", "old.bin"}));
}

TEST_F(CacheTest, SaveThatCannotBeCompletedKeepsThePreviousCache)
{
    std::string old = Record("ANMO", "BHZ", 1.0f, 1.0, 1, {5});
    WriteFile(cacheFileName, old);
    DataArray.push_back(Block(1.0f, 10.0, std::vector<REAL32>(50000, 1.0f)));

    /* Files may grow to 10000 bytes only: the save runs out of room half-way. */
    std::string err;
    WithFileSizeLimit(10000, [&] {
        testing::internal::CaptureStderr();
        SaveCache();
        err = testing::internal::GetCapturedStderr();
    });

    EXPECT_NE(err.find("SaveCache: cannot write"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(cacheFileName), old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

/* Runs body in a child process as an unprivileged user (nobody when the tests run as root,
 * so that file permissions apply); true when the body returned true within a minute. */
bool AsUnprivileged(const std::function<bool()> &body)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                               setuid(65534) != 0))
            _exit(2);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (!heli_test::WaitChild(pid, 60000, &status))
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string SaveStdout()
{
    testing::internal::CaptureStdout();
    SaveCache();
    return testing::internal::GetCapturedStdout();
}

TEST_F(CacheTest, CacheTheUserMayNotWriteIsLeftAlone)
{
    std::string old = Record("ANMO", "BHZ", 1.0f, 1.0, 1, {5});
    WriteFile(cacheFileName, old);
    ASSERT_EQ(chmod(cacheFileName.c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);   /* the directory itself is writable */
    DataArray.push_back(Block(1.0f, 10.0, {1, 2, 3}));
    EXPECT_TRUE(AsUnprivileged([] { return SaveStdout() == "\n write open error"; }));
    EXPECT_EQ(ReadFile(cacheFileName), old);
}

TEST_F(CacheTest, CacheThatMayBeWrittenButNotReplacedIsWrittenInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a file of another user";
    /* A shared directory with the sticky bit: another user's file may be written by anyone
     * but replaced only by its owner. */
    WriteFile(cacheFileName, Record("ANMO", "BHZ", 1.0f, 1.0, 1, {5}));
    ASSERT_EQ(chmod(cacheFileName.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    DataArray.push_back(Block(1.0f, 10.0, {1, 2, 3}));
    EXPECT_TRUE(AsUnprivileged([] {
        testing::internal::CaptureStderr();
        std::string out = SaveStdout();
        testing::internal::GetCapturedStderr();
        return out.empty();
    }));
    EXPECT_EQ(ReadFile(cacheFileName), Record("ANMO", "BHZ", 1.0f, 10.0, 3, {1, 2, 3}));
    /* Nothing is left beside it but its index. */
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(entry.path() == cacheFileName || entry.path() == cacheFileName + ".index")
            << entry.path();
}

TEST_F(CacheTest, InPlaceWriteThatFailsIsCutBackToItsLastWholeRecord)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a file of another user";
    /* A file anyone may write in a folder where no temporary file can be made beside it. */
    WriteFile(cacheFileName, Record("ANMO", "BHZ", 1.0f, 1.0, 1, {5}));
    ASSERT_EQ(chmod(cacheFileName.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    DataArray.push_back(Block(1.0f, 10.0, {1, 2, 3}));
    DataArray.push_back(Block(1.0f, 13.0, std::vector<REAL32>(50000, 1.0f)));
    EXPECT_TRUE(AsUnprivileged([] {
        bool said = false;
        WithFileSizeLimit(10000, [&] {
            testing::internal::CaptureStderr();
            SaveStdout();
            said = testing::internal::GetCapturedStderr().find("SaveCache: cannot write") !=
                   std::string::npos;
        });
        return said;
    }));
    EXPECT_EQ(ReadFile(cacheFileName), Record("ANMO", "BHZ", 1.0f, 10.0, 3, {1, 2, 3}));
}

TEST_F(CacheTest, ReplacedCacheKeepsItsOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a file of another user";
    WriteFile(cacheFileName, Record("ANMO", "BHZ", 1.0f, 1.0, 1, {5}));
    ASSERT_EQ(chown(cacheFileName.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(cacheFileName.c_str(), 0644), 0);
    DataArray.push_back(Block(1.0f, 10.0, {1}));
    SaveCache();
    struct stat st;
    ASSERT_EQ(stat(cacheFileName.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(cacheFileName), Record("ANMO", "BHZ", 1.0f, 10.0, 1, {1}));
}

TEST_F(CacheTest, SaveThroughALinkReplacesItsTarget)
{
    std::filesystem::create_directory(dir / "real");
    WriteFile(dir / "real/cache.bin", "");
    std::filesystem::create_symlink(dir / "real/cache.bin", dir / "link.bin");
    cacheFileName = dir / "link.bin";
    DataArray.push_back(Block(1.0f, 10.0, {1}));
    SaveCache();
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.bin"));
    EXPECT_EQ(ReadFile(dir / "real/cache.bin"), Record("ANMO", "BHZ", 1.0f, 10.0, 1, {1}));
}

TEST_F(CacheTest, SaveToADeviceIsRefused)
{
    cacheFileName = "/dev/null";
    DataArray.push_back(Block(1.0f, 10.0, {1}));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SaveCache());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "helicorder: cache /dev/null refused: /dev/null is a device, not a regular file\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(CacheTest, CacheOfAnotherChannelIsOverwritten)
{
    WriteFile(cacheFileName, Record("COLA", "BHZ", 1.0f, 1.0, 1, {5}));
    LoadCache();
    EXPECT_TRUE(DataArray.empty());
    DataArray.push_back(Block(1.0f, 10.0, {1}));
    SaveCache();
    EXPECT_EQ(ReadFile(cacheFileName), Record("ANMO", "BHZ", 1.0f, 10.0, 1, {1}));
}

/* A block whose count claims more samples than it holds is written with those it holds:
 * the header never makes the next record's bytes its samples. */
TEST_F(CacheTest, RecordCountIsThatOfTheSamplesWritten)
{
    DataBlock shortBlock = Block(1.0f, 10.0, {1, 2, 3});
    shortBlock.ncounts = 5;
    DataArray.push_back(shortBlock);
    DataArray.push_back(Block(1.0f, 20.0, {4}));
    SaveCache();
    EXPECT_EQ(ReadFile(cacheFileName), Record("ANMO", "BHZ", 1.0f, 10.0, 3, {1, 2, 3}) +
                                           Record("ANMO", "BHZ", 1.0f, 20.0, 1, {4}));
}

ino_t InodeOf(const std::string &path, off_t *size)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    *size = st.st_size;
    return st.st_ino;
}

/* A save that appends extends the index in place; one that writes the cache anew writes its
 * index anew.  Loaded from the index, the blocks are those of the file, with the check
 * values of their samples. */
TEST_F(CacheTest, IndexIsExtendedByAppendsAndWrittenAnewWithTheCache)
{
    const std::string index = cacheFileName + ".index";
    DataArray.push_back(Block(1.0f, 100.0, {1, 2, 3}));
    DataArray.push_back(Block(1.0f, 103.0, {4, 5}));
    SaveCache();
    off_t first = 0, second = 0, third = 0;
    const ino_t made = InodeOf(index, &first);

    DataArray.clear();
    LoadCache();
    ASSERT_EQ(DataArray.size(), 2u);
    DataArray.push_back(Block(1.0f, 105.0, {6, 7, 8, 9}));
    SaveCache();
    EXPECT_EQ(InodeOf(index, &second), made);
    EXPECT_EQ(second, first + (off_t)sizeof(IndexEntry));

    DataArray.clear();
    LoadCache();
    ASSERT_EQ(DataArray.size(), 3u);
    EXPECT_EQ(DataArray[2].fData, (std::vector<REAL32>{6, 7, 8, 9}));
    EXPECT_EQ(DataArray[1].tbeg, 103.0);
    const std::vector<UINT64> checks = StoreChecks(DataArray);
    ASSERT_EQ(checks.size(), 3u);
    for (size_t i = 0; i < checks.size(); i++)
        EXPECT_EQ(checks[i], SampleCheck(DataArray[i].fData.data(), DataArray[i].fData.size()))
            << i;
    EXPECT_NE(checks[0], checks[1]);

    /* Blocks leaving the window: the cache and its index are written anew. */
    RemoveOldData(104.0);
    SaveCache();
    EXPECT_NE(InodeOf(index, &third), made);
    EXPECT_EQ(third, first);
    DataArray.clear();
    LoadCache();
    ASSERT_EQ(DataArray.size(), 2u);
    EXPECT_EQ(DataArray[0].tbeg, 103.0);
}

TEST_F(PlotterTest, PruneDropsBlocksEndedBeforeTheWindowOnly)
{
    const REAL64 t = 86400.0 * 20000;
    DataArray.push_back(Block(1.0f, t - 100, std::vector<REAL32>(50)));   /* ends t-50 */
    DataArray.push_back(Block(10.0f, t - 10, {1, 2}));                    /* straddles */
    DataArray.push_back(Block(1.0f, t - 5, std::vector<REAL32>(5)));      /* ends at t */
    DataArray.push_back(Block(1.0f, t - 30, std::vector<REAL32>(29)));    /* ends t-1 */
    DataArray.push_back(Block(1.0f, t + 10, {1}));
    RemoveOldData(t);
    ASSERT_EQ(DataArray.size(), 3u);
    EXPECT_EQ(DataArray[0].tbeg, t - 10);
    EXPECT_EQ(DataArray[0].ncounts, 2);
    EXPECT_EQ(DataArray[1].tbeg, t - 5);
    EXPECT_EQ(DataArray[2].tbeg, t + 10);
    EXPECT_EQ(GetLastCountTime(), t + 11);

    RemoveOldData(t + 1000);
    EXPECT_TRUE(DataArray.empty());
    EXPECT_EQ(GetLastCountTime(), -1.0);
}

TEST_F(PlotterTest, LastCountTimeIsTheEndOfTheLastBlock)
{
    DataArray.push_back(Block(1.0f, 5000.0, std::vector<REAL32>(100)));
    DataArray.push_back(Block(0.025f, 1000.0, std::vector<REAL32>(3)));
    /* The product is formed in 32-bit float, then added in 64 bits. */
    EXPECT_EQ(GetLastCountTime(), 1000.0 + (REAL64)(3.0f * 0.025f));
}

} // namespace
