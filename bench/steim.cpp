/* Steim 1 and Steim 2 decoding speed in samples per second: the liss reader against
 * libmseed's on the same records in the same run. Records are 4096 bytes, packed by libmseed
 * from two series: "mixed" walks through every difference width, "quiet" is a slow wave with
 * small noise (mostly 8-bit differences, as quiet seismic data is).
 *   bench_steim --benchmark_filter=Steim2      */
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "liss.h"
#include "liss_test_util.h"

namespace {

using liss_test::Record;

constexpr size_t kSamples = 200000;
constexpr int kRecordLength = 4096;

std::vector<INT32> MixedSeries()
{
    static const int kWidths[] = {4, 5, 6, 8, 10, 15, 16, 20, 28};
    std::vector<INT32> out(kSamples);
    UINT32 state = 12345;
    INT64 value = 0;
    for (size_t i = 0; i < kSamples; i++) {
        state = state * 1664525u + 1013904223u;
        const INT64 span = ((INT64) 1 << (kWidths[(i / 8) % 9] - 1)) - 1;
        INT64 diff = (INT64) (state >> 1) % (2 * span + 1) - span;
        if (llabs(value + diff) > (1 << 27))
            diff = -diff;
        value += diff;
        out[i] = (INT32) value;
    }
    return out;
}

#ifdef HAVE_LIBMSEED

/* Records of the series packed by libmseed, 4096 bytes each, starting 2026-12-21 08:00 UTC. */
std::vector<Record> Pack(const std::vector<INT32> &samples, int encoding)
{
    liss_test::PackOptions opt;
    opt.encoding = encoding;
    opt.reclen = kRecordLength;
    opt.rate = 40.0;
    opt.start = 1797840000.0;
    opt.seqno = 0;
    return liss_test::PackWithLibmseed(samples, opt);
}

const std::vector<Record> &Records(int encoding, bool quiet)
{
    static std::vector<Record> cache[2][2];
    std::vector<Record> &slot = cache[encoding == DE_STEIM2][quiet];
    if (slot.empty())
        slot = Pack(quiet ? liss_test::QuietSeries(kSamples) : MixedSeries(), encoding);
    return slot;
}

/* Whole records through the liss reader: header, blockette chain and samples. */
void LissRecords(benchmark::State &state, int encoding, bool quiet)
{
    const std::vector<Record> &records = Records(encoding, quiet);
    auto pkt = std::make_unique<LISS_PKT>();
    INT64 samples = 0;
    for (auto _ : state) {
        for (const Record &rec : records) {
            if (lissUnpackMiniSeed(pkt.get(), rec.data(), LISS_DECOMP) != LISS_OK) {
                state.SkipWithError("liss refused a record");
                return;
            }
            samples += pkt->fsdh.nsamp;
        }
        benchmark::DoNotOptimize(pkt->data[0]);
    }
    state.SetItemsProcessed(samples);
}

/* The same records through libmseed's reader (header, blockettes and samples). */
void LibmseedRecords(benchmark::State &state, int encoding, bool quiet)
{
    std::vector<Record> records = Records(encoding, quiet);
    MSRecord *msr = NULL;
    INT64 samples = 0;
    for (auto _ : state) {
        for (Record &rec : records) {
            if (msr_unpack((char *) rec.data(), (int) rec.size(), &msr, 1, 0) != MS_NOERROR) {
                state.SkipWithError("libmseed refused a record");
                msr_free(&msr);
                return;
            }
            samples += msr->numsamples;
        }
        benchmark::DoNotOptimize(msr->datasamples);
    }
    msr_free(&msr);
    state.SetItemsProcessed(samples);
}

/* The data frames alone through the liss Steim decoder, without the header. */
void LissFrames(benchmark::State &state, int encoding, bool quiet)
{
    const std::vector<Record> &records = Records(encoding, quiet);
    auto pkt = std::make_unique<LISS_PKT>();
    std::vector<INT32> nsamp;
    for (const Record &rec : records) {
        lissUnpackMiniSeed(pkt.get(), rec.data(), 0);
        nsamp.push_back(pkt->fsdh.nsamp);
    }
    std::vector<INT32> out(LISS_MAXSAMP);
    const auto decode = encoding == DE_STEIM1 ? lissDecompressSteim1 : lissDecompressSteim2;
    INT64 samples = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < records.size(); i++) {
            decode(out.data(), LISS_MAXSAMP, records[i].data() + 64, kRecordLength - 64, 1, nsamp[i]);
            samples += nsamp[i];
        }
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetItemsProcessed(samples);
}

BENCHMARK_CAPTURE(LissRecords, Steim1_mixed, DE_STEIM1, false);
BENCHMARK_CAPTURE(LibmseedRecords, Steim1_mixed, DE_STEIM1, false);
BENCHMARK_CAPTURE(LissRecords, Steim1_quiet, DE_STEIM1, true);
BENCHMARK_CAPTURE(LibmseedRecords, Steim1_quiet, DE_STEIM1, true);
BENCHMARK_CAPTURE(LissRecords, Steim2_mixed, DE_STEIM2, false);
BENCHMARK_CAPTURE(LibmseedRecords, Steim2_mixed, DE_STEIM2, false);
BENCHMARK_CAPTURE(LissRecords, Steim2_quiet, DE_STEIM2, true);
BENCHMARK_CAPTURE(LibmseedRecords, Steim2_quiet, DE_STEIM2, true);
BENCHMARK_CAPTURE(LissFrames, Steim1_mixed, DE_STEIM1, false);
BENCHMARK_CAPTURE(LissFrames, Steim2_mixed, DE_STEIM2, false);

#else /* without libmseed there is no encoder to make records with */

void NoLibmseed(benchmark::State &state)
{
    state.SkipWithError("built without libmseed: no records to decode");
    for (auto _ : state) {
    }
}
BENCHMARK(NoLibmseed);

#endif /* HAVE_LIBMSEED */

} // namespace

BENCHMARK_MAIN();
