/* Whole runs against a scripted server on loopback that sends what no honest server would:
 * packets of another stream, of impossible times or sample intervals, floods, and servers
 * that hold a run (refusing, silent, trickling, endless heartbeats).  Each run must store
 * only the samples asked for, and end by its time-out. */
#include <chrono>
#include <cmath>

#include "../tav/session_server.h"
#include "fetch.h"
#include "plotter_test_util.h"

using namespace plottest;
using namespace session_test;

namespace {

/* The run's clock: ten minutes after the test stream's start. */
const time_t kClock = (time_t)kT0 + 600;

struct PacketSpec {
    const char *sta = "ANMO";
    const char *chn = "BHZ";
    const char *loc = "00";
    INT16 factor = 1;       /* samples per second, or (negative) seconds per sample */
    REAL64 tofs = kT0;
    UINT32 nsamp = 100;
};

std::vector<UINT8> Packet(const PacketSpec &p)
{
    std::vector<INT32> samples(p.nsamp);
    for (UINT32 i = 0; i < p.nsamp; i++)
        samples[i] = (INT32)i;
    std::vector<UINT8> data(p.nsamp * 5 + 8);
    TAV_GENERIC_TSHDR hdr{};
    hdr.name = Name(p.sta, p.chn, p.loc);
    hdr.srate.factor = p.factor;
    hdr.srate.multiplier = 1;
    hdr.tofs.value = p.tofs;
    hdr.tols.value = p.tofs;
    hdr.nsamp = p.nsamp;
    hdr.nbytes = utilZunCompressINT32(data.data(), samples.data(), p.nsamp);
    hdr.desc.comp = TAV_COMP_ZUN;
    hdr.desc.type = TAV_TYPE_INT32;
    hdr.desc.order = TAV_ORDER_BIG_ENDIAN;
    hdr.desc.size = 4;
    std::vector<UINT8> payload(TAV_PACKED_GENERIC_TSHDR_LEN + hdr.nbytes);
    tavPackGenericTSHDR(payload.data(), &hdr);
    memcpy(payload.data() + TAV_PACKED_GENERIC_TSHDR_LEN, data.data(), hdr.nbytes);
    return payload;
}

class HostileRunTest : public PlotterTest {
protected:
    /* One run with the clock at kClock and the given time-out; returns the status and
     * fills err and the run's duration. */
    int Run(int port, const std::string &timeout, std::string *err = nullptr,
            double *seconds = nullptr)
    {
        ResetSettings();
        Args args({"helicorder", "sta=ANMO", "chan=BHZ", "lcode=00", "file=out.png",
                   "cache=c.bin", "port=" + std::to_string(port), "timeout=" + timeout});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto start = std::chrono::steady_clock::now();
        int status = RunHelicorder(args.argc(), args.argv(), kClock);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        testing::internal::GetCapturedStdout();
        std::string e = testing::internal::GetCapturedStderr();
        if (err)
            *err = e;
        if (seconds)
            *seconds = took;
        return status;
    }
    /* What the next run asks for: the end of the cache as the next run loads it. */
    REAL64 NextRequestStart()
    {
        ResetSettings();
        qsta = "ANMO";
        qchan = "BHZ";
        cacheFileName = "c.bin";
        REAL64 begtime, endtime;
        ComputeWindow(kClock, &begtime, &endtime);
        LoadCache();
        RemoveOldData(begtime);
        RemoveFutureData(endtime + kClockSlack);
        REAL64 t = GetLastCountTime();
        CloseCache();
        return t < 0 ? begtime : t;
    }
    ScratchDir dir{false};
};

struct HostileCase {
    const char *name;
    std::vector<PacketSpec> packets;   /* sent after the acknowledgment */
    size_t stored;                     /* samples kept in the cache */
    REAL64 nextStart;                  /* where the next run asks from; 0: the window start */
    const char *message;               /* expected on the standard error, or null */
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

PacketSpec At(REAL64 tofs, UINT32 nsamp = 100)
{
    PacketSpec p;
    p.tofs = tofs;
    p.nsamp = nsamp;
    return p;
}

PacketSpec OtherStream()
{
    PacketSpec p;
    p.sta = "EVIL";
    p.chn = "XXX";
    p.loc = "99";
    p.tofs = kT0 - 180;
    return p;
}

PacketSpec Interval(INT16 factor, REAL64 tofs = kT0)
{
    PacketSpec p;
    p.factor = factor;
    p.tofs = tofs;
    return p;
}

const REAL64 kTenYears = 10 * 365.25 * 86400;

const HostileCase kCases[] = {
    {"HonestPacket", {At(kT0)}, 100, kT0 + 100, nullptr},
    {"TenYearsAhead", {At(kT0 + kTenYears)}, 0, 0, "it lies after the run's clock"},
    {"StartOf1e300", {At(1e300)}, 0, 0, "it lies after the run's clock"},
    {"StartNotANumber", {At(NAN)}, 0, 0, "its start time is not a usable time"},
    {"IntervalOf32767Seconds", {Interval(-32767)}, 0, 0, "its sample interval is out of range"},
    {"AnotherStream", {OtherStream()}, 0, 0,
     "data: packet EVIL.XXX.99 at 2023:318-22:10:20.000 refused: another stream"},
    {"From1990", {At(631152000.0)}, 0, 0, "it lies before the time asked for"},
    {"IntervalChangesMidRun", {At(kT0), Interval(2, kT0 + 100)}, 100, kT0 + 100,
     "does not fit the stream's other packets"},
    {"RunsPastTheClockIsCut", {At(kClock - 10)}, 16, kClock + 6, nullptr},
    {"SameTimeAgainIsDropped", {At(kT0), At(kT0), At(kT0 + 50), At(kT0 + 100)}, 200, kT0 + 200,
     "it lies before the time asked for"},
};

/* An acknowledgment without entries: the server has no such stream.  The run names it and
 * draws the picture from the cache; a stream whose acknowledgment names it is no such case
 * even when no packet comes. */
TEST_F(HostileRunTest, StreamTheServerExpandsToNothingIsNamed)
{
    for (const bool known : {false, true}) {
        Server server([&](RUVE *ruve, int) {
            ReceivedRequest req = ReadRequest(ruve);
            if (!req.complete || !SendAck(ruve, req, known ? req.twind : std::vector<TAV_TWIND_REQUEST>{}))
                return;
            ruveSendUINT32(ruve, RUVE_TYPE_ALERT, RUVE_CAUSE_COMPLETE);
            DrainUntilClosed(ruve, &server, 5000);
        });
        ResetSettings();
        qsta = "ANMO";
        qchan = "BHZ";
        qlcode = "00";
        cacheFileName = "c.bin";
        std::filesystem::remove(dir / "c.bin");
        DataArray.push_back(MakeDataBlock(1.0f, kT0, 100));
        ASSERT_TRUE(SaveCache());
        std::string err;
        EXPECT_EQ(Run(server.port(), "10", &err), known ? kExitDone : kExitUnknownStream) << err;
        EXPECT_EQ(err.find("helicorder: stream ANMO.BHZ.00 unknown to the server\n") !=
                      std::string::npos,
                  !known)
            << err;
        ASSERT_EQ(DataArray.size(), 1u);
        EXPECT_EQ(DataArray[0].ncounts, 100);
        EXPECT_TRUE(std::filesystem::exists(dir / "out.png"));
    }
}

class HostilePackets : public HostileRunTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostilePackets, OnlyTheAskedSamplesAreStored)
{
    const HostileCase &c = GetParam();
    Server server([&](RUVE *ruve, int) {
        ReceivedRequest req = ReadRequest(ruve);
        if (!req.complete || !SendAck(ruve, req, req.twind))
            return;
        for (const PacketSpec &p : c.packets)
            SendPacket(ruve, Packet(p));
        ruveSendUINT32(ruve, RUVE_TYPE_ALERT, RUVE_CAUSE_COMPLETE);
        DrainUntilClosed(ruve, &server, 5000);
    });
    std::string err;
    EXPECT_EQ(Run(server.port(), "10", &err), 0) << err;
    size_t stored = 0;
    for (const DataBlock &b : DataArray)
        stored += (size_t)b.ncounts;
    EXPECT_EQ(stored, c.stored);
    if (c.message != nullptr) {
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        /* Each kind of refusal is told once. */
        EXPECT_EQ(err.find("refused", err.find("refused") + 1), std::string::npos) << err;
    }
    REAL64 begtime, endtime;
    ComputeWindow(kClock, &begtime, &endtime);
    EXPECT_DOUBLE_EQ(NextRequestStart(), c.nextStart == 0 ? begtime : c.nextStart);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePackets, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

/* A past window (end=): the server's answer ends with a packet at the window's end (its
 * request's end is inclusive), here a hair past it as sample times summed in floating point
 * come.  The run takes that as the end of the answer, saying nothing of it. */
TEST_F(HostileRunTest, PastWindowEndsAtItsLastSampleWithoutAMessage)
{
    const REAL64 end = std::floor(kT0 / 3600.0) * 3600.0;
    Server server([&](RUVE *ruve, int) {
        ReceivedRequest req = ReadRequest(ruve);
        if (!req.complete || !SendAck(ruve, req, req.twind))
            return;
        SendPacket(ruve, Packet(At(end - 100)));
        SendPacket(ruve, Packet(At(end + 1e-3, 1)));
        ruveSendUINT32(ruve, RUVE_TYPE_ALERT, RUVE_CAUSE_COMPLETE);
        DrainUntilClosed(ruve, &server, 5000);
    });
    ResetSettings();
    Args args({"helicorder", "sta=ANMO", "chan=BHZ", "lcode=00", "file=out.png",
               "port=" + std::to_string(server.port()), "timeout=10",
               "end=" + std::to_string((long long)end)});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunHelicorder(args.argc(), args.argv(), kClock), kExitDone);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    size_t stored = 0;
    for (const DataBlock &b : DataArray)
        stored += (size_t)b.ncounts;
    EXPECT_EQ(stored, 100u);
}

/* A cache written by a run that believed a bad server: samples ten years ahead and a
 * block of an impossible interval.  The next run leaves them out and asks from the last
 * good sample. */
TEST_F(HostileRunTest, PoisonedCacheHealsOnTheNextRun)
{
    ResetSettings();
    qsta = "ANMO";
    qchan = "BHZ";
    qlcode = "00";
    cacheFileName = "c.bin";
    DataArray.push_back(MakeDataBlock(1.0f, kT0, 100));
    DataArray.push_back(MakeDataBlock(32767.0f, kT0 + 100, 10));
    DataArray.push_back(MakeDataBlock(1.0f, kT0 + kTenYears, 100));
    ASSERT_TRUE(SaveCache());
    EXPECT_DOUBLE_EQ(NextRequestStart(), kT0 + 100);
}

/* A server that floods valid packets: the run stops reading once it has the samples up
 * to its clock, and holds no more than those. */
TEST_F(HostileRunTest, FloodStopsOnceTheRequestIsComplete)
{
    std::atomic<long> sent{0};
    Server server([&](RUVE *ruve, int) {
        ReceivedRequest req = ReadRequest(ruve);
        if (!req.complete || !SendAck(ruve, req, req.twind))
            return;
        REAL64 t = req.twind.empty() ? kT0 : req.twind[0].beg;
        while (!server.stopping() && sent < 2000000) {
            if (!SendPacket(ruve, Packet(At(t, 1000))))
                return;
            sent++;
            t += 1000;
        }
    });
    double took = 0;
    std::string err;
    EXPECT_EQ(Run(server.port(), "20", &err, &took), 0) << err;
    EXPECT_LT(took, 10.0);
    REAL64 begtime, endtime;
    ComputeWindow(kClock, &begtime, &endtime);
    size_t stored = 0;
    for (const DataBlock &b : DataArray)
        stored += (size_t)b.ncounts;
    EXPECT_LE(stored, (size_t)(endtime + kClockSlack - begtime) + 1);
    EXPECT_GE(GetLastCountTime(), endtime);
}

/* A server that sends every sample in a packet of its own: past the budget the blocks are
 * joined, so the store and the cache hold the samples and not a header for each. */
TEST_F(HostileRunTest, PacketsOfOneSampleAreJoinedPastTheBudget)
{
    Server server([&](RUVE *ruve, int) {
        ReceivedRequest req = ReadRequest(ruve);
        if (!req.complete || !SendAck(ruve, req, req.twind) || req.twind.empty())
            return;
        for (REAL64 t = req.twind[0].beg; t <= (REAL64)kClock && !server.stopping(); t += 1)
            if (!SendPacket(ruve, Packet(At(t, 1))))
                return;
        ruveSendUINT32(ruve, RUVE_TYPE_ALERT, RUVE_CAUSE_COMPLETE);
        DrainUntilClosed(ruve, &server, 5000);
    });
    std::string err;
    EXPECT_EQ(Run(server.port(), "20", &err), 0) << err;
    REAL64 begtime, endtime;
    ComputeWindow(kClock, &begtime, &endtime);
    size_t stored = 0;
    for (const DataBlock &b : DataArray)
        stored += (size_t)b.ncounts;
    EXPECT_EQ(stored, (size_t)(endtime - begtime) + 1);
    EXPECT_LE(DataArray.size(), BlockBudget::Limit(begtime, endtime + kClockSlack, 1.0f) + 1);
    EXPECT_LT(DataArray.size(), stored / 20);
    EXPECT_DOUBLE_EQ(GetLastCountTime(), endtime + 1);
    EXPECT_EQ(std::filesystem::file_size(dir / "c.bin"), DataArray.size() * 40 + stored * 4);
}

/* Servers that would hold a run for ever: each run ends by its time-out, saves and draws
 * what it has, says so, and exits 0 with a picture. */
struct HoldCase {
    const char *name;
    std::function<void(RUVE *, const Server &)> script;
    UINT32 handshakeTimeo;   /* announced by the server; 0 for the library's handshake */
};

void PrintTo(const HoldCase &c, std::ostream *os)
{
    *os << c.name;
}

void Heartbeats(RUVE *ruve, const Server &server)
{
    ReceivedRequest req = ReadRequest(ruve);
    if (!SendAck(ruve, req, req.twind))
        return;
    while (!server.stopping() && ruveSendEmptyMessage(ruve, RUVE_TYPE_HEARTBEAT))
        usleep(20000);
}

void Silent(RUVE *ruve, const Server &server)
{
    ReadRequest(ruve);
    DrainUntilClosed(ruve, &server, 20000);
}

/* A frame whose bytes come one at a time, each well within the transport's time-out. */
void Trickle(RUVE *ruve, const Server &server)
{
    ReceivedRequest req = ReadRequest(ruve);
    if (!SendAck(ruve, req, req.twind))
        return;
    std::vector<UINT8> payload = Packet(At(kT0));
    UINT8 preamble[RUVE_PREAMBLE_LEN] = {};
    for (size_t i = 0; i < sizeof preamble && !server.stopping(); i++) {
        if (send(ruve->sd, preamble + i, 1, MSG_NOSIGNAL) != 1)
            return;
        usleep(200000);
    }
}

void OldPackets(RUVE *ruve, const Server &server)
{
    ReceivedRequest req = ReadRequest(ruve);
    if (!SendAck(ruve, req, req.twind))
        return;
    while (!server.stopping() && SendPacket(ruve, Packet(At(631152000.0, 10))))
        usleep(1000);
}

const HoldCase kHoldCases[] = {
    {"HeartbeatsForEver", Heartbeats, 0},
    {"SilentAfterTheRequest", Silent, 0},
    {"TrickledFrame", Trickle, 0},
    {"PacketsOf1990ForEver", OldPackets, 0},
    {"HandshakeAnnouncingAnEndlessTimeOut", Silent, 0xFFFFFFFFu},
};

class HoldingServers : public HostileRunTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HoldingServers, RunEndsByItsTimeOut)
{
    const HoldCase &c = GetParam();
    Server *self = nullptr;
    Server server([&](RUVE *ruve, int) { c.script(ruve, *self); }, c.handshakeTimeo);
    self = &server;
    std::string err;
    double took = 0;
    EXPECT_EQ(Run(server.port(), "1.5", &err, &took), 0) << err;
    EXPECT_GE(took, 1.4);
    EXPECT_LT(took, 4.0);
    EXPECT_NE(err.find("run time-out of 1.5 s reached"), std::string::npos) << err;
    EXPECT_TRUE(std::filesystem::exists(dir / "out.png"));
}

INSTANTIATE_TEST_SUITE_P(Cases, HoldingServers, ::testing::ValuesIn(kHoldCases),
                         [](const auto &info) { return std::string(info.param.name); });

/* A port where nothing listens: refused every time, retried until the time-out. */
TEST_F(HostileRunTest, RefusingServerIsRetriedUntilTheTimeOut)
{
    int port;
    {
        Server gone([](RUVE *, int) {});
        port = gone.port();
    }
    std::string err;
    double took = 0;
    EXPECT_EQ(Run(port, "1", &err, &took), kExitUnreachable) << err;
    EXPECT_LT(took, 3.0);
    EXPECT_NE(err.find("Connection refused"), std::string::npos) << err;
    EXPECT_NE(err.find("run time-out of 1 s reached"), std::string::npos) << err;
}

} // namespace
