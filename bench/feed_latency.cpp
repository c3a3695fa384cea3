/* Latency from a record's arrival to a plotter's request seeing it: a record handed to a
 * SeedLink double that feeds the data server (--seedlink into --sds ROOT), against the
 * reference of the same record appended straight into the server's SDS day file. Each
 * iteration adds the next record of a day of 20 samples per second and asks the server for
 * that record's window every 10 ms until all its samples come back; the time is the wall
 * time from the hand-over to the first answer that holds them. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "liss_test_util.h"
#include "seedlink_double.h"
#include "tav.h"
#include "tavserver_runner.h"

#if defined(TAVSERVER_PATH) && defined(HAVE_LIBMSEED)

namespace {

constexpr double kDay = 1796083200.0;   /* 2026-12-01 00:00:00 UTC */
constexpr double kRate = 20.0;

struct Day {
    std::vector<liss_test::Record> records;
    std::vector<double> starts;
    std::vector<int> counts;
};

Day MakeDay(const char *sta)
{
    liss_test::PackOptions opt;
    opt.network = "XX";
    opt.station = sta;
    opt.location = "00";
    opt.channel = "BHZ";
    opt.rate = kRate;
    opt.start = kDay;
    Day d;
    double t = kDay;
    for (liss_test::Record &r : liss_test::PackWithLibmseed(liss_test::QuietSeries(86400 * 20), opt)) {
        std::vector<INT32> s;
        liss_test::UnpackWithLibmseed(r, &s);
        d.records.push_back(r);
        d.starts.push_back(t);
        d.counts.push_back((int) s.size());
        t += s.size() / kRate;
    }
    return d;
}

/* Samples of the window the server gives now; -1 when it cannot be asked. */
long Samples(int port, const char *spec, double t0, double t1)
{
    TAV_PARAM par;
    tavInitDefaultPar(&par);
    tavSetServerPort(&par, port);
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(t0, t1, spec);
    TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, req);
    tavFreeDataRequest(req);
    if (tav == nullptr) return -1;
    long n = 0;
    int status = 0;
    while (TAV_GENERIC_TS *ts = tavReadGenericTS(tav, &status)) n += ts->hdr.nsamp;
    tavClose(tav);
    return n;
}

std::string TempRoot(const char *name)
{
    std::string path = "/tmp/bench_feed_" + std::string(name) + "_" + std::to_string(getpid());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

/* Hands record i over with `deliver`, then waits for the server to give its samples. */
template <typename Deliver>
void Measure(benchmark::State &state, int port, const char *spec, const Day &day, Deliver deliver)
{
    size_t i = 0;
    double total = 0;
    for (auto _ : state) {
        if (i >= day.records.size()) {
            state.SkipWithError("out of records");
            break;
        }
        double t0 = day.starts[i], t1 = t0 + (day.counts[i] - 1) / kRate;
        auto start = std::chrono::steady_clock::now();
        deliver(i);
        long got = 0;
        for (int tries = 0; tries < 500 && got < day.counts[i]; ++tries) {
            got = Samples(port, spec, t0, t1);
            if (got < day.counts[i]) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (got < day.counts[i]) {
            state.SkipWithError("record never seen");
            break;
        }
        state.SetIterationTime(seconds);
        total += seconds;
        ++i;
    }
    state.counters["mean_ms"] = i > 0 ? 1000.0 * total / (double) i : 0.0;
}

void BM_SeedLinkArrivalToRequest(benchmark::State &state)
{
    static Day day = MakeDay("LAT");
    std::string root = TempRoot("seedlink");
    heli_test::SeedLinkDouble upstream;
    TavServerRunner server;
    if (!upstream.Start() ||
        !server.Start({"--sds", root, "--seedlink", "127.0.0.1:" + std::to_string(upstream.Port()),
                       "--seedlink-streams", "XX.LAT.00.BHZ", "--log", "/dev/null"})) {
        state.SkipWithError("servers did not start");
        return;
    }
    /* The feed is connected (its handshake ended), then the first record makes the day
     * file and the server knows the stream. */
    auto ended = [&] {
        std::vector<std::string> c = upstream.Commands();
        return std::find(c.begin(), c.end(), "END") != c.end();
    };
    for (int tries = 0; tries < 500 && !ended(); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    upstream.Add("XX", "LAT", 0, day.records[0]);
    for (int tries = 0; tries < 500 && Samples(server.Port(), "LAT.BHZ.00", kDay, kDay + 1) <= 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Day rest = day;
    rest.records.erase(rest.records.begin());
    rest.starts.erase(rest.starts.begin());
    rest.counts.erase(rest.counts.begin());
    /* Also: how long the record takes to reach the day file. */
    std::string path = root + "/2026/XX/LAT/BHZ.D/XX.LAT.00.BHZ.D.2026.335";
    double to_file = 0;
    Measure(state, server.Port(), "LAT.BHZ.00", rest, [&](size_t i) {
        auto start = std::chrono::steady_clock::now();
        upstream.Add("XX", "LAT", (uint32_t) i + 1, rest.records[i]);
        struct stat st;
        for (int tries = 0; tries < 100000; ++tries) {
            if (stat(path.c_str(), &st) == 0 && (size_t) st.st_size >= (i + 2) * 512) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        to_file += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    state.counters["to_file_ms"] = 1000.0 * to_file / (double) state.iterations();
    server.Stop();
    std::filesystem::remove_all(root);
}

void BM_FileAppendToRequest(benchmark::State &state)
{
    static Day day = MakeDay("REF");
    std::string root = TempRoot("append");
    std::string dir = root + "/2026/XX/REF/BHZ.D";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/XX.REF.00.BHZ.D.2026.335";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    TavServerRunner server;
    if (fd < 0 || write(fd, day.records[0].data(), 512) != 512 ||
        !server.Start({"--sds", root, "--log", "/dev/null"})) {
        state.SkipWithError("server did not start");
        return;
    }
    Day rest = day;
    rest.records.erase(rest.records.begin());
    rest.starts.erase(rest.starts.begin());
    rest.counts.erase(rest.counts.begin());
    Measure(state, server.Port(), "REF.BHZ.00", rest, [&](size_t i) {
        if (write(fd, rest.records[i].data(), 512) != 512) perror("append");
    });
    close(fd);
    server.Stop();
    std::filesystem::remove_all(root);
}

}  // namespace

BENCHMARK(BM_FileAppendToRequest)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeedLinkArrivalToRequest)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

#endif

BENCHMARK_MAIN();
