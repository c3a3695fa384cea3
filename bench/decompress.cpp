/* Decompression of a realistic stream of ZUN-compressed time-series packets (100 samples
 * per second, 1000 samples per packet), as the read loop does it: checked unpack of the
 * received payload, then expansion into the reused output record. Reports samples per
 * second (items_per_second) and the allocations made per packet in the steady state, which
 * must be 0.
 *
 * malloc, calloc, realloc and operator new are counted by replacing them in this program. */
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <random>
#include <vector>

#include "tav.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

static std::atomic<unsigned long> gAllocations{0};

extern "C" void *malloc(size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t n, size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *ptr, size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(ptr, size);
}

extern "C" void free(void *ptr)
{
    __libc_free(ptr);
}

void *operator new(size_t size)
{
    void *p = malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

namespace {

const UINT32 SamplesPerPacket = 1000;
const REAL64 SampleRate = 100.0;
const int PacketsInStream = 360; /* one hour of data */

/* Microseism swell, background noise and a small event now and then. */
std::vector<INT32> SeismicSeries(UINT32 n)
{
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 15.0);
    std::vector<INT32> series(n);
    for (UINT32 i = 0; i < n; i++) {
        double t = i / SampleRate;
        double swell = 2000.0 * sin(2 * M_PI * t / 6.0) + 400.0 * sin(2 * M_PI * t / 1.1);
        double event = (i % 30000 > 27000) ? 6000.0 * sin(2 * M_PI * t * 3.0) : 0.0;
        series[i] = (INT32) lround(swell + event + noise(rng));
    }
    return series;
}

/* One received payload per packet: 64-byte header and the ZUN-coded samples. */
std::vector<std::vector<UINT8>> BuildStream()
{
    std::vector<INT32> series = SeismicSeries(SamplesPerPacket * PacketsInStream);
    std::vector<std::vector<UINT8>> stream;
    for (int p = 0; p < PacketsInStream; p++) {
        std::vector<UINT8> payload(TAV_PACKED_GENERIC_TSHDR_LEN +
                                   UTIL_ZUN_MAX_BYTES(SamplesPerPacket));
        UINT32 nbytes = utilZunCompressINT32(payload.data() + TAV_PACKED_GENERIC_TSHDR_LEN,
                                             series.data() + p * SamplesPerPacket,
                                             SamplesPerPacket);
        TAV_GENERIC_TSHDR hdr;
        tavInitGenericTSHDR(&hdr);
        tavStaChnLocToStreamName("pfo", "bhz", "00", &hdr.name);
        tavSintToSrate(1.0 / SampleRate, &hdr.srate);
        hdr.tofs.value = 1.7e9 + p * SamplesPerPacket / SampleRate;
        hdr.tols.value = hdr.tofs.value + (SamplesPerPacket - 1) / SampleRate;
        hdr.nsamp = SamplesPerPacket;
        hdr.nbytes = nbytes;
        hdr.desc = {TAV_COMP_ZUN, TAV_TYPE_INT32, TAV_ORDER_BIG_ENDIAN, 4};
        tavPackGenericTSHDR(payload.data(), &hdr);
        payload.resize(TAV_PACKED_GENERIC_TSHDR_LEN + nbytes);
        stream.push_back(std::move(payload));
    }
    return stream;
}

void BM_DecompressZunStream(benchmark::State &state)
{
    std::vector<std::vector<UINT8>> stream = BuildStream();
    size_t coded = 0;
    for (const auto &payload : stream) coded += payload.size();

    TAV_GENERIC_TS ts1, ts2;
    memset(&ts1, 0, sizeof(ts1));
    memset(&ts2, 0, sizeof(ts2));
    tavInitGenericTS(&ts1);
    tavInitGenericTS(&ts2);

    /* Warm up: the first packet grows ts2's buffer once (counted, to show the count works). */
    unsigned long warmup = gAllocations.load();
    tavUnpackGenericTSChecked(stream[0].data(), (UINT32) stream[0].size(), &ts1);
    if (tavDecompressGenericTS(&ts1, &ts2) != &ts2) state.SkipWithError("decompression failed");

    warmup = gAllocations.load() - warmup;
    unsigned long before = gAllocations.load();
    INT64 packets = 0;
    for (auto _ : state) {
        for (auto &payload : stream) {
            if (!tavUnpackGenericTSChecked(payload.data(), (UINT32) payload.size(), &ts1)) {
                state.SkipWithError("unpack failed");
                break;
            }
            TAV_GENERIC_TS *out = tavDecompressGenericTS(&ts1, &ts2);
            if (out == nullptr) {
                state.SkipWithError("decompression failed");
                break;
            }
            benchmark::DoNotOptimize(((INT32 *) out->data)[SamplesPerPacket - 1]);
        }
        packets += PacketsInStream;
    }
    unsigned long allocations = gAllocations.load() - before;

    state.SetItemsProcessed(packets * SamplesPerPacket);
    state.counters["coded_bytes_per_sample"] =
        (double) (coded - PacketsInStream * TAV_PACKED_GENERIC_TSHDR_LEN) /
        (PacketsInStream * SamplesPerPacket);
    state.counters["allocs_per_packet"] = packets > 0 ? (double) allocations / packets : 0.0;
    state.counters["allocs_total"] = (double) allocations;
    state.counters["allocs_warmup"] = (double) warmup;
    if (ts2.nalloc != 0) free(ts2.data);
}
BENCHMARK(BM_DecompressZunStream)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
