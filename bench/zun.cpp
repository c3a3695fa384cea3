/* ZUN compression and expansion throughput, in samples per second (items_per_second), on a
 * realistic seismic series and on a worst case where every value takes five bytes. */
#include <benchmark/benchmark.h>

#include <math.h>

#include <random>
#include <vector>

#include "util.h"

namespace {

const UINT32 SamplesPerPacket = 4096;

/* Microseism-like swell with background noise and an occasional small event: most
 * differences fit one byte (|d| < 64) and nearly all the rest two (|d| < 8192). */
std::vector<INT32> RealisticSeries(UINT32 n)
{
    std::mt19937 rng(42);
    std::normal_distribution<double> noise(0.0, 12.0);
    std::vector<INT32> series(n);
    for (UINT32 i = 0; i < n; i++) {
        double t = i / 40.0; /* 40 samples per second */
        double swell = 1500.0 * sin(2 * M_PI * t / 6.0) + 300.0 * sin(2 * M_PI * t / 1.3);
        double event = (i % 2000 > 1800) ? 4000.0 * sin(2 * M_PI * t * 2.0) : 0.0;
        series[i] = (INT32) lround(swell + event + noise(rng));
    }
    return series;
}

/* Alternating near the ends of the range: every difference needs the full five bytes. */
std::vector<INT32> WorstCaseSeries(UINT32 n)
{
    std::vector<INT32> series(n);
    for (UINT32 i = 0; i < n; i++) series[i] = (i % 2) ? -1000000000 : 1000000000;
    return series;
}

std::vector<INT32> SeriesFor(const benchmark::State &state)
{
    return state.range(0) == 0 ? RealisticSeries(SamplesPerPacket) : WorstCaseSeries(SamplesPerPacket);
}

const char *LabelFor(const benchmark::State &state)
{
    return state.range(0) == 0 ? "realistic" : "five-byte worst case";
}

void BM_ZunCompress(benchmark::State &state)
{
    std::vector<INT32> series = SeriesFor(state);
    std::vector<UINT8> code(UTIL_ZUN_MAX_BYTES(series.size()));
    UINT32 nbytes = 0;
    for (auto _ : state) {
        nbytes = utilZunCompressINT32(code.data(), series.data(), (UINT32) series.size());
        benchmark::DoNotOptimize(nbytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t) state.iterations() * (int64_t) series.size());
    state.counters["bytes_per_sample"] = (double) nbytes / (double) series.size();
    state.SetLabel(LabelFor(state));
}

/* The series in the ZUN code, as the expand benchmarks read it. */
std::vector<UINT8> Compressed(const std::vector<INT32> &series)
{
    std::vector<UINT8> code(UTIL_ZUN_MAX_BYTES(series.size()));
    code.resize(utilZunCompressINT32(code.data(), series.data(), (UINT32) series.size()));
    return code;
}

void BM_ZunExpand(benchmark::State &state)
{
    std::vector<INT32> series = SeriesFor(state);
    std::vector<UINT8> code = Compressed(series);
    std::vector<INT32> out(series.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(utilZunExpandINT32(out.data(), code.data(), (UINT32) out.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t) state.iterations() * (int64_t) series.size());
    state.SetLabel(LabelFor(state));
}

void BM_ZunExpandBounded(benchmark::State &state)
{
    std::vector<INT32> series = SeriesFor(state);
    std::vector<UINT8> code = Compressed(series);
    std::vector<INT32> out(series.size());
    for (auto _ : state) {
        BOOL ok = utilZunExpandINT32Bounded(out.data(), (UINT32) out.size(), code.data(), (UINT32) code.size(), NULL);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t) state.iterations() * (int64_t) series.size());
    state.SetLabel(LabelFor(state));
}

} // namespace

BENCHMARK(BM_ZunCompress)->Arg(0)->Arg(1);
BENCHMARK(BM_ZunExpand)->Arg(0)->Arg(1);
BENCHMARK(BM_ZunExpandBounded)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
