/* What one data server thread can produce: synthetic samples and the time-series packets
 * built from them, per packet of 1000 samples at 100 samples per second. */
#include <benchmark/benchmark.h>

#include <vector>

#include "synth.h"
#include "tavserver.h"

namespace {

constexpr double kRate = 100.0;
constexpr INT64 kFirst = (INT64) (1766275200.0 * kRate);
constexpr UINT32 kPacket = 1000;

void BM_SynthFill(benchmark::State &state)
{
    UINT64 seed = synthSeed("syn", "hhz", "00");
    std::vector<INT32> samples(kPacket);
    INT64 index = kFirst;
    for (auto _ : state) {
        synthFill(seed, kRate, index, samples.data(), samples.size());
        index += kPacket;
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetItemsProcessed(state.iterations() * kPacket);
}
BENCHMARK(BM_SynthFill);

void BM_BuildPacket(benchmark::State &state)
{
    PacketFormat format;
    format.comp = (UINT8) state.range(0);
    UINT64 seed = synthSeed("syn", "hhz", "00");
    std::vector<INT32> samples(kPacket);
    synthFill(seed, kRate, kFirst, samples.data(), samples.size());
    TAV_STREAM_NAME name;
    tavStringToStreamName("syn.hhz.00", &name);
    TAV_SRATE srate;
    RateToSrate(kRate, &srate);
    std::vector<UINT8> payload;
    for (auto _ : state) {
        BuildPacket(name, srate, kRate, kFirst, samples.data(), kPacket, format, &payload);
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetItemsProcessed(state.iterations() * kPacket);
    state.SetLabel(format.comp == TAV_COMP_ZUN ? "zun" : "uncompressed int32");
}
BENCHMARK(BM_BuildPacket)->Arg(TAV_COMP_ZUN)->Arg(TAV_COMP_NONE);

}  // namespace

BENCHMARK_MAIN();
