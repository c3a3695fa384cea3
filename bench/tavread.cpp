/* Reading a full day of one 100-samples-per-second stream from the data server over
 * loopback: one client alone, and 20 clients at once, each reading the whole day. The
 * server is started once for the program on a free port with its clock fixed two days
 * after the day read, so the whole day lies in its disk loop. Counters: samples read per
 * iteration and samples per second over all clients. */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tav.h"
#include "tavserver_runner.h"

namespace {

constexpr REAL64 kDay = 1700006400.0;  /* 2023-11-15 00:00:00 UTC */
constexpr int kRate = 100;

#ifdef TAVSERVER_PATH

/* The server, started on first use and stopped at exit; null when it did not start. */
TavServerRunner *Server()
{
    static TavServerRunner server;
    static bool started = server.Start({"--rate", std::to_string(kRate), "--now",
                                        std::to_string((long long) (kDay + 2 * 86400)),
                                        "--max-clients", "64", "--log", "/dev/null"});
    return started ? &server : nullptr;
}

/* Reads the whole day of one stream; returns the samples read, -1 on failure. */
long long ReadDay(int port)
{
    TAV_PARAM par;
    tavInitDefaultPar(&par);
    tavSetServerPort(&par, port);
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(kDay, kDay + 86400 - 1.0 / kRate,
                                                      "syn.bhz.00");
    tavSetDatreqFormat(req, TAV_FORMAT_GENERIC);
    tavSetDatreqCompress(req, TAV_COMP_ZUN);
    TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, req);
    tavFreeDataRequest(req);
    if (tav == nullptr) return -1;

    long long samples = 0;
    int status = 0;
    TAV_GENERIC_TS *ts;
    while ((ts = tavReadGenericTS(tav, &status)) != nullptr) {
        samples += ts->hdr.nsamp;
        benchmark::DoNotOptimize(ts->data);
    }
    tavClose(tav);
    return status == 1 ? samples : -1;
}

void BM_ReadDay(benchmark::State &state)
{
    TavServerRunner *server = Server();
    if (server == nullptr) {
        state.SkipWithError("tavserver did not start");
        return;
    }
    const int clients = (int) state.range(0);
    long long total = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::atomic<long long> sum{0};
        std::atomic<bool> failed{false};
        for (int c = 0; c < clients; c++) {
            threads.emplace_back([&] {
                long long n = ReadDay(server->Port());
                if (n != (long long) 86400 * kRate) failed = true;
                sum += n;
            });
        }
        for (std::thread &t : threads) t.join();
        if (failed) {
            state.SkipWithError("a client did not read the whole day");
            return;
        }
        total += sum;
    }
    state.counters["samples"] = benchmark::Counter((double) total / state.iterations());
    state.counters["samples/s"] = benchmark::Counter((double) total, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReadDay)->Arg(1)->Arg(20)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

#else

void BM_ReadDay(benchmark::State &state)
{
    state.SkipWithError("built without the data server (TAVSERVER_PATH)");
    for (auto _ : state) {
    }
}

BENCHMARK(BM_ReadDay);

#endif

} // namespace

BENCHMARK_MAIN();
