/* Whole runs in process: the stages in order, the pictures and the cache they leave. */
#include "plotter_test_util.h"

using namespace plottest;

namespace {

/* Width and height from a PNG file's header. */
std::pair<int, int> PngSize(const std::string &path)
{
    std::string b = ReadFile(path);
    if (b.size() < 24 || b.compare(1, 3, "PNG") != 0)
        return {0, 0};
    auto be32 = [&](size_t at) {
        return (int)((unsigned char)b[at] << 24 | (unsigned char)b[at + 1] << 16 |
                     (unsigned char)b[at + 2] << 8 | (unsigned char)b[at + 3]);
    };
    return {be32(16), be32(20)};
}

const time_t kNow = 1700000000;   /* 2023-11-14 22:13:20 UTC */

TEST_F(PlotterTest, RunWritesPictureThumbnailAndCache)
{
    ScratchDir dir(false);
    Args args({"helicorder", "sta=ANMO", "chan=BHZ", "file=out.png", "thumbnail=thumb.png",
               "cache=c.bin", "server=nonexistent.invalid"});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = RunHelicorder(args.argc(), args.argv(), kNow);
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, kExitUnreachable);
    EXPECT_EQ(out.find("write open error"), std::string::npos);
    EXPECT_EQ(PngSize(dir / "out.png"), std::make_pair(1000, 600));
    EXPECT_EQ(PngSize(dir / "thumb.png"), std::make_pair(200, 120));
    EXPECT_TRUE(std::filesystem::exists(dir / "c.bin"));
}

TEST_F(PlotterTest, RunPrunesTheCacheToTheWindowAndWithoutCacheSaysSo)
{
    ScratchDir dir(false);
    REAL64 begtime, endtime;
    ComputeWindow(kNow, &begtime, &endtime);
    qsta = "ANMO";
    qchan = "BHZ";
    cacheFileName = dir / "c.bin";
    DataBlock old = MakeDataBlock(1.0f, begtime - 100, 50);        /* ended before */
    DataBlock straddling = MakeDataBlock(1.0f, begtime - 10, 20);
    DataArray.push_back(old);
    DataArray.push_back(straddling);
    SaveCache();
    ResetSettings();

    Args args({"helicorder", "sta=anmo", "chan=bhz", "file=out.png", "cache=c.bin",
               "server=nonexistent.invalid"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunHelicorder(args.argc(), args.argv(), kNow), kExitUnreachable);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(DataArray.size(), 1u);
    EXPECT_EQ(DataArray[0].tbeg, begtime - 10);
    EXPECT_EQ(ReadFile(dir / "c.bin").size(), 40u + 20 * 4);
    EXPECT_FALSE(std::filesystem::exists(dir / "thumb.png"));

    ResetSettings();
    Args bare({"helicorder", "sta=anmo", "chan=bhz", "file=out.png",
               "server=nonexistent.invalid"});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunHelicorder(bare.argc(), bare.argv(), kNow), kExitUnreachable);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\n write open error"),
              std::string::npos);
}

} // namespace
