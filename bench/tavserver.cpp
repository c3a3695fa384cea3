/* What one data server thread can produce: synthetic samples and the time-series packets
 * built from them, per packet of 1000 samples at 100 samples per second. The fast sample
 * fill is measured against the per-sample formula in the same run. */
#include <benchmark/benchmark.h>

#include <vector>

#include "synth.h"
#include "tavserver.h"

namespace {

constexpr double kRate = 100.0;
constexpr INT64 kFirst = (INT64) (1766275200.0 * kRate);
constexpr UINT32 kPacket = 1000;

/* Arg 0: the fast fill the server uses; 1: the per-sample formula it is checked against. */
void Fill(int reference, UINT64 seed, INT64 index, std::vector<INT32> *samples)
{
    if (reference) {
        synthFillReference(seed, kRate, index, samples->data(), samples->size());
    } else {
        synthFill(seed, kRate, index, samples->data(), samples->size());
    }
}

void BM_SynthFill(benchmark::State &state)
{
    UINT64 seed = synthSeed("syn", "hhz", "00");
    std::vector<INT32> samples(kPacket);
    INT64 index = kFirst;
    for (auto _ : state) {
        Fill((int) state.range(0), seed, index, &samples);
        index += kPacket;
        benchmark::DoNotOptimize(samples.data());
    }
    state.SetItemsProcessed(state.iterations() * kPacket);
    state.SetLabel(state.range(0) ? "reference" : "fast");
}
BENCHMARK(BM_SynthFill)->Arg(0)->Arg(1);

/* The server's work per packet of a ZUN stream: the samples and the packet. */
void BM_SynthDrain(benchmark::State &state)
{
    UINT64 seed = synthSeed("syn", "hhz", "00");
    std::vector<INT32> samples(kPacket);
    TAV_STREAM_NAME name;
    tavStringToStreamName("syn.hhz.00", &name);
    TAV_SRATE srate;
    RateToSrate(kRate, &srate);
    PacketFormat format;
    format.comp = TAV_COMP_ZUN;
    std::vector<UINT8> payload;
    INT64 index = kFirst;
    for (auto _ : state) {
        Fill((int) state.range(0), seed, index, &samples);
        BuildPacket(name, srate, kRate, index, samples.data(), kPacket, format, &payload);
        index += kPacket;
        benchmark::DoNotOptimize(payload.data());
    }
    state.SetItemsProcessed(state.iterations() * kPacket);
    state.SetLabel(state.range(0) ? "reference" : "fast");
}
BENCHMARK(BM_SynthDrain)->Arg(0)->Arg(1);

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
