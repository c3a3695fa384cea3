/* The fetch step: packets to blocks, the request that cannot be built, and a server that
 * cannot be resolved. */
#include <cmath>
#include <cstring>

#include "fetch.h"
#include "plotter_test_util.h"

using namespace plottest;

namespace {

template <typename T>
TAV_GENERIC_TS Packet(int type, std::vector<T> &samples, UINT32 nsamp)
{
    TAV_GENERIC_TS ts;
    memset(&ts, 0, sizeof ts);
    ts.hdr.srate.factor = 40;     /* 40 samples per second */
    ts.hdr.srate.multiplier = 1;
    ts.hdr.tofs.value = 1700000000.5;
    ts.hdr.nsamp = nsamp;
    ts.hdr.desc.type = (UINT8)type;
    ts.hdr.nbytes = (UINT32)(samples.size() * sizeof(T));
    ts.data = samples.data();
    return ts;
}

// A packet whose time is not a number would give a block that is never pruned or drawn.
TEST(PacketToBlock, PacketsWithoutAUsableTimeAreRecognised)
{
    TAV_GENERIC_TS ts{};
    tavSintToSrate(0.025, &ts.hdr.srate);
    ts.hdr.tofs.value = 1766275200.0;
    EXPECT_TRUE(HasUsableTime(&ts));
    ts.hdr.tofs.value = std::nan("");
    EXPECT_FALSE(HasUsableTime(&ts));
    ts.hdr.tofs.value = HUGE_VAL;
    EXPECT_FALSE(HasUsableTime(&ts));
}

TEST(PacketToBlock, SixteenBitSamplesKeepTheirSign)
{
    std::vector<INT16> s = {-32768, 32767, -1, 0};
    TAV_GENERIC_TS ts = Packet(TAV_TYPE_INT16, s, 4);
    DataBlock b = PacketToBlock(&ts);
    EXPECT_EQ(b.sint, 0.025f);
    EXPECT_EQ(b.tbeg, 1700000000.5);
    EXPECT_EQ(b.ncounts, 4);
    EXPECT_EQ(b.fData, (std::vector<REAL32>{-32768.0f, 32767.0f, -1.0f, 0.0f}));
}

TEST(PacketToBlock, OtherPlainTypesGiveTheirValues)
{
    std::vector<INT32> i32 = {-2147483647 - 1, 16777217, 5};
    TAV_GENERIC_TS ts = Packet(TAV_TYPE_INT32, i32, 3);
    EXPECT_EQ(PacketToBlock(&ts).fData, (std::vector<REAL32>{-2147483648.0f, 16777216.0f, 5.0f}));

    std::vector<INT8> i8 = {-128, 127};
    ts = Packet(TAV_TYPE_INT8, i8, 2);
    EXPECT_EQ(PacketToBlock(&ts).fData, (std::vector<REAL32>{-128.0f, 127.0f}));

    std::vector<REAL32> r32 = {1.5f, -0.25f};
    ts = Packet(TAV_TYPE_REAL32, r32, 2);
    EXPECT_EQ(PacketToBlock(&ts).fData, r32);

    std::vector<REAL64> r64 = {2.75, -1e6};
    ts = Packet(TAV_TYPE_REAL64, r64, 2);
    EXPECT_EQ(PacketToBlock(&ts).fData, (std::vector<REAL32>{2.75f, -1e6f}));

    std::vector<INT64> i64 = {-3, 1LL << 40};
    ts = Packet(TAV_TYPE_INT64, i64, 2);
    EXPECT_EQ(PacketToBlock(&ts).fData, (std::vector<REAL32>{-3.0f, 1099511627776.0f}));
}

TEST(PacketToBlock, NeverReadsPastTheSamplesThePacketHolds)
{
    std::vector<INT32> s = {1, 2, 3};
    TAV_GENERIC_TS ts = Packet(TAV_TYPE_INT32, s, 1000000);
    DataBlock b = PacketToBlock(&ts);
    EXPECT_EQ(b.ncounts, 3);
    EXPECT_EQ(b.fData, (std::vector<REAL32>{1, 2, 3}));

    ts.data = nullptr;
    EXPECT_EQ(PacketToBlock(&ts).ncounts, 0);
}

TEST(PacketToBlock, PackedTypesGiveZerosOfTheStatedCount)
{
    std::vector<UINT8> packed(64, 0xAB);
    TAV_GENERIC_TS ts = Packet(TAV_TYPE_MSEED, packed, 100);
    DataBlock b = PacketToBlock(&ts);
    EXPECT_EQ(b.ncounts, 100);
    EXPECT_EQ(b.fData, std::vector<REAL32>(100, 0.0f));

    ts.hdr.nsamp = 0xFFFFFFFFu;   /* not believed: more samples than bits */
    EXPECT_EQ(PacketToBlock(&ts).ncounts, 64 * 8);
}

TEST_F(PlotterTest, RequestThatCannotBeBuiltEndsTheRunWithStatus1)
{
    ScratchDir dir(false);
    Args args({"helicorder", "sta=a+b", "chan=bhz", "file=out.png"});
    EXPECT_EXIT(RunHelicorder(args.argc(), args.argv(), 1700000000),
                ::testing::ExitedWithCode(1), "tavAllocSimpleDataRequest: Invalid argument\n$");
}

TEST_F(PlotterTest, UnresolvableServerIsNamedWithItsPortAndTheRunGoesOn)
{
    port = 40000;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    data("nonexistent.invalid", 1700000000.0, 1700003600.0, "+anmo.bhz.");
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "can't connect to server nonexistent.invalid, port 40000\n");
    EXPECT_TRUE(DataArray.empty());
}

TEST_F(PlotterTest, VerboseShowsTheClientRequestOnStandardError)
{
    bVerbose = TRUE;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    data("nonexistent.invalid", 1700000000.0, 1700003600.0, "+anmo.bhz.");
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.rfind("Client side data request\n", 0), 0u) << err;
    EXPECT_NE(err.find("'anmo'.'bhz'"), std::string::npos) << err;
}

} // namespace
