/* The miniSEED archive on SDS trees: a day at 100 samples per second served through the
 * server's stream reader (samples per second, with the index built cold or kept warm)
 * against libmseed reading the same file in the same run; the start of a tree of a year of
 * 100 channels with one request, against indexing the whole tree as --mseed does; and the
 * memory an index takes per day file. Fixtures are packed by libmseed into a temporary
 * folder, removed at the end.
 *   bench_mseed_archive --benchmark_filter=Day      */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "liss_test_util.h"
#include "tavserver_runner.h"
#include "mseed_source.h"
#include "tav.h"
#include "tav_request.h"

#ifdef HAVE_LIBMSEED

namespace {

using liss_test::Record;

constexpr REAL64 kDayStart = 1797811200.0; /* 2026-12-21 00:00:00 UTC, day 355 */
constexpr size_t kDaySamples = 8640000;   /* a day at 100 samples per second */
constexpr int kChannels = 100;
constexpr int kDays = 365;

/* CH.DAVOX..HHZ from the start of 2026 day 355 at `rate`. */
liss_test::PackOptions DavoxOptions(REAL64 rate)
{
    liss_test::PackOptions opt;
    opt.rate = rate;
    opt.start = kDayStart;
    opt.network = "CH";
    opt.station = "DAVOX";
    opt.location = "";
    opt.channel = "HHZ";
    return opt;
}

void WriteRecords(const std::string &path, const std::vector<Record> &records)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    for (const Record &rec : records)
        out.write((const char *) rec.data(), (long) rec.size());
}

/* The temporary trees: `day` holds one day at 100 sps (CH.DAVOX..HHZ, 2026 day 355);
 * `large` holds a year of 100 channels of one record each, and the same real day. */
struct Trees {
    std::string root, day, large, day_file;

    Trees()
    {
        char pattern[] = "/tmp/bench_mseed_XXXXXX";
        root = mkdtemp(pattern) != NULL ? pattern : "/tmp/bench_mseed";
        day = root + "/day";
        large = root + "/large";
        const std::vector<Record> records =
            liss_test::PackWithLibmseed(liss_test::QuietSeries(kDaySamples), DavoxOptions(100.0));
        day_file = day + "/2026/CH/DAVOX/HHZ.D/CH.DAVOX..HHZ.D.2026.355";
        WriteRecords(day_file, records);
        WriteRecords(large + "/2026/CH/DAVOX/HHZ.D/CH.DAVOX..HHZ.D.2026.355", records);

        const std::vector<Record> one(records.begin(), records.begin() + 1);
        char path[512];
        for (int c = 0; c < kChannels; c++) {
            for (int d = 1; d <= kDays; d++) {
                snprintf(path, sizeof path, "%s/2026/CH/S%03d/HHZ.D/CH.S%03d..HHZ.D.2026.%03d",
                         large.c_str(), c, c, d);
                if (d == 1)
                    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
                std::ofstream(path, std::ios::binary).write((const char *) one[0].data(), (long) one[0].size());
            }
        }
    }
    ~Trees()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

const Trees &Fixtures()
{
    static Trees trees;
    return trees;
}

double MonoSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1e-9;
}

void CountSamples(benchmark::State &state, size_t samples)
{
    state.counters["samples"] = (double) samples;
    state.counters["samples_per_s"] =
        benchmark::Counter((double) samples * (double) state.iterations(), benchmark::Counter::kIsRate);
}

TAV_STREAM_NAME Davox()
{
    TAV_STREAM_NAME name;
    memset(&name, 0, sizeof name);
    tavStaChnLocToStreamName("davox", "hhz", "  ", &name);
    return name;
}

/* Every sample of the day through the reader the server uses, in packets of 1000. */
size_t ServeDay(const MseedSource &source)
{
    std::unique_ptr<StreamReader> reader = source.Open(Davox());
    if (!reader)
        return 0;
    std::vector<INT32> buf(1000);
    const SampleRange held = reader->Available(kDayStart + 86400.0);
    size_t total = 0;
    for (INT64 next = held.first; next <= held.last;) {
        const size_t n = reader->Fill(next, buf.data(), buf.size());
        if (n == 0) {
            const INT64 on = reader->NextHeld(next);
            if (on == INT64_MAX)
                break;
            next = on;
            continue;
        }
        total += n;
        next += (INT64) n;
    }
    return total;
}

void BM_SdsDayCold(benchmark::State &state)
{
    const Trees &trees = Fixtures();
    size_t samples = 0;
    for (auto _ : state) {
        std::string error;
        std::unique_ptr<MseedSource> source = MseedSourceFromSds(trees.day, "", NULL, &error);
        samples = ServeDay(*source);
        benchmark::DoNotOptimize(samples);
    }
    CountSamples(state, samples);
}
BENCHMARK(BM_SdsDayCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SdsDayWarm(benchmark::State &state)
{
    const Trees &trees = Fixtures();
    auto archive = std::make_shared<MseedArchive>(nullptr);
    std::string error;
    archive->SetSds(trees.day, "", &error);
    MseedSource source(archive);
    ServeDay(source);
    size_t samples = 0;
    for (auto _ : state) {
        samples = ServeDay(source);
        benchmark::DoNotOptimize(samples);
    }
    CountSamples(state, samples);
    state.counters["index_bytes_per_day_file"] = (double) archive->IndexMemory() /
                                                 (double) std::max<size_t>(1, archive->IndexedFiles());
}
BENCHMARK(BM_SdsDayWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

/* The reference: libmseed reading and decoding the same day file. */
void BM_LibmseedDay(benchmark::State &state)
{
    const Trees &trees = Fixtures();
    size_t samples = 0;
    for (auto _ : state) {
        MSRecord *msr = NULL;
        samples = 0;
        while (ms_readmsr(&msr, trees.day_file.c_str(), 0, NULL, NULL, 1, 1, 0) == MS_NOERROR)
            samples += (size_t) msr->numsamples;
        ms_readmsr(&msr, NULL, 0, NULL, NULL, 0, 0, 0);
        benchmark::DoNotOptimize(samples);
    }
    CountSamples(state, samples);
}
BENCHMARK(BM_LibmseedDay)->Unit(benchmark::kMillisecond)->UseRealTime();

/* From nothing to the first request's reader on a tree of 36 501 day files: the stream is
 * found, its rate and end read from the end of its latest day file. */
void BM_SdsStartLargeTree(benchmark::State &state)
{
    const Trees &trees = Fixtures();
    size_t files = 0;
    for (auto _ : state) {
        std::string error;
        std::unique_ptr<MseedSource> source = MseedSourceFromSds(trees.large, "", NULL, &error);
        std::unique_ptr<StreamReader> reader = source->Open(Davox());
        benchmark::DoNotOptimize(reader->Available(kDayStart + 86400.0));
        files = 36501;
    }
    state.counters["day_files"] = (double) files;
}
BENCHMARK(BM_SdsStartLargeTree)->Unit(benchmark::kMillisecond)->UseRealTime();

/* A wildcard request's list of streams on the large tree: the folders and names are
 * listed, no file is read. */
void BM_SdsStreamsLargeTree(benchmark::State &state)
{
    const Trees &trees = Fixtures();
    std::string error;
    std::unique_ptr<MseedSource> source = MseedSourceFromSds(trees.large, "", NULL, &error);
    size_t streams = 0;
    for (auto _ : state)
        streams = source->Streams().size();
    state.counters["streams"] = (double) streams;
}
BENCHMARK(BM_SdsStreamsLargeTree)->Unit(benchmark::kMillisecond)->UseRealTime();

/* Start and one day request on the large tree: only that day's file is indexed. */
void BM_SdsDayInLargeTree(benchmark::State &state)
{
    const Trees &trees = Fixtures();
    size_t samples = 0, indexed = 0;
    for (auto _ : state) {
        auto archive = std::make_shared<MseedArchive>(nullptr);
        std::string error;
        archive->SetSds(trees.large, "", &error);
        MseedSource source(archive);
        samples = ServeDay(source);
        indexed = archive->IndexedFiles();
    }
    state.counters["samples"] = (double) samples;
    state.counters["files_indexed"] = (double) indexed;
}
BENCHMARK(BM_SdsDayInLargeTree)->Unit(benchmark::kMillisecond)->UseRealTime();

/* The reference: the whole tree indexed before the first request, as --mseed does. */
void BM_MseedWholeLargeTree(benchmark::State &state)
{
    const Trees &trees = Fixtures();
    for (auto _ : state) {
        std::string error;
        std::unique_ptr<MseedSource> source = MseedSourceFromPaths({trees.large}, NULL, &error);
        benchmark::DoNotOptimize(source.get());
    }
}
BENCHMARK(BM_MseedWholeLargeTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

/* Index memory of a day file at 1 sample per second (the large tree's one-record files
 * stand for nothing; this packs a real day). */
void BM_IndexMemoryDayAt1sps(benchmark::State &state)
{
    const Trees &trees = Fixtures();
    const std::string root = trees.root + "/slow";
    WriteRecords(root + "/2026/CH/DAVOX/HHZ.D/CH.DAVOX..HHZ.D.2026.355",
                 liss_test::PackWithLibmseed(liss_test::QuietSeries(86400), DavoxOptions(1.0)));
    size_t bytes = 0;
    for (auto _ : state) {
        auto archive = std::make_shared<MseedArchive>(nullptr);
        std::string error;
        archive->SetSds(root, "", &error);
        MseedSource source(archive);
        benchmark::DoNotOptimize(ServeDay(source));
        bytes = archive->IndexMemory();
    }
    state.counters["index_bytes_per_day_file"] = (double) bytes;
}
BENCHMARK(BM_IndexMemoryDayAt1sps)->Unit(benchmark::kMillisecond)->UseRealTime();

/* Resident memory of a real `tavserver --sds` on the day tree with N slow clients (each asks
 * for the whole day and reads one packet): peak and current resident set, and the growth per
 * client over the server with one client, measured in the same run. BENCH_TAVSERVER runs
 * another build. */
size_t StatusKb(pid_t pid, const char *field)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int) pid);
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, strlen(field), field) == 0)
            return (size_t) atol(line.c_str() + strlen(field) + 1);
    }
    return 0;
}

size_t ServerRssKb(int clients, size_t *peak)
{
    const Trees &trees = Fixtures();
    TavServerRunner server;
    const char *other = getenv("BENCH_TAVSERVER");
    const std::string n = std::to_string(clients + 8);
    if (!server.StartPath(other != NULL && *other ? other : TAVSERVER_PATH,
                          {"--sds", trees.day, "--max-clients", n, "--max-per-address", n,
                           "--max-pending-per-address", n}))
        return 0;
    std::vector<TAV *> open;
    for (int c = 0; c < clients; c++) {
        TAV *tav = heli_test::RequestWindow(server.Port(), kDayStart + c, kDayStart + 86400, "+davox.hhz");
        if (tav == NULL)
            continue;
        int status = -1;
        tavReadGenericTS(tav, &status);
        open.push_back(tav);
    }
    usleep(500000);
    const size_t rss = StatusKb(server.Pid(), "VmRSS:");
    *peak = StatusKb(server.Pid(), "VmHWM:");
    for (TAV *tav : open)
        tavClose(tav);
    return rss;
}

void BM_SdsSlowClientsMemory(benchmark::State &state)
{
    const int clients = (int) state.range(0);
    size_t peak = 0, base_peak = 0, rss = 0, base = 0;
    for (auto _ : state) {
        base = ServerRssKb(1, &base_peak);
        rss = ServerRssKb(clients, &peak);
    }
    state.counters["rss_MB"] = (double) rss / 1024.0;
    state.counters["one_client_MB"] = (double) base / 1024.0;
    state.counters["peak_MB"] = (double) peak / 1024.0;
    state.counters["per_client_KB"] = clients > 1 ? (double) (peak - base_peak) / (clients - 1) : 0.0;
}
BENCHMARK(BM_SdsSlowClientsMemory)->Arg(20)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

/* A request for one stream while another stream's day file, a sparse file of `GiB` with one
 * record at its end, is being indexed for the request before it: wall time of the second
 * request (a minute of the day tree's stream), by a real `tavserver --sds`. The reference
 * in the same run: that request alone. */
double TimedMinuteRequest(int port)
{
    const double t0 = MonoSeconds();
    TAV *tav = heli_test::RequestWindow(port, kDayStart, kDayStart + 60, "+davox.hhz");
    int status = -1;
    while (tav != NULL && tavReadGenericTS(tav, &status) != NULL) {
    }
    if (tav != NULL)
        tavClose(tav);
    return MonoSeconds() - t0;
}

void BM_SdsOtherStreamWhileHugeFileIndexed(benchmark::State &state)
{
    const Trees &trees = Fixtures();
    const std::string huge = trees.day + "/2026/CH/HUGE/HHZ.D/CH.HUGE..HHZ.D.2026.355";
    std::filesystem::create_directories(std::filesystem::path(huge).parent_path());
    liss_test::PackOptions opt = DavoxOptions(100.0);
    opt.station = "HUGE";
    const std::vector<Record> one = liss_test::PackWithLibmseed(liss_test::QuietSeries(100), opt);
    {
        std::ofstream out(huge, std::ios::binary | std::ios::trunc);
    }
    const off_t at = (off_t) state.range(0) << 30;
    const int fd = open(huge.c_str(), O_WRONLY);
    if (fd < 0 || pwrite(fd, one[0].data(), one[0].size(), at) != (ssize_t) one[0].size())
        state.SkipWithError("cannot write the sparse file");
    if (fd >= 0)
        close(fd);
    const char *other = getenv("BENCH_TAVSERVER");
    double alone = 0.0, beside = 0.0;
    for (auto _ : state) {
        TavServerRunner server;
        if (!server.StartPath(other != NULL && *other ? other : TAVSERVER_PATH, {"--sds", trees.day})) {
            state.SkipWithError("tavserver did not start");
            break;
        }
        alone = TimedMinuteRequest(server.Port());
        TavServerRunner fresh;
        fresh.StartPath(other != NULL && *other ? other : TAVSERVER_PATH, {"--sds", trees.day});
        TAV *first = heli_test::RequestWindow(fresh.Port(), kDayStart, kDayStart + 86400, "+huge.hhz");
        usleep(20000);   /* the first session is indexing by now */
        beside = TimedMinuteRequest(fresh.Port());
        if (first != NULL)
            tavClose(first);
    }
    std::filesystem::remove_all(trees.day + "/2026/CH/HUGE");
    state.counters["alone_s"] = alone;
    state.counters["beside_huge_s"] = beside;
}
BENCHMARK(BM_SdsOtherStreamWhileHugeFileIndexed)->Arg(2)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

#endif /* HAVE_LIBMSEED */

BENCHMARK_MAIN();
