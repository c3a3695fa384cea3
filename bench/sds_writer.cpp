/* The SDS writer: records of a day at 100 samples per second (512-byte Steim 2) filed into a
 * fresh tree, in records per second, against plain appends of the same records to one file
 * in the same run; and the same records written again (each found already held).
 *   bench_sds_writer                                */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "liss_test_util.h"
#include "msarchive.h"

#ifdef HAVE_LIBMSEED

namespace {

using liss_test::Record;

constexpr REAL64 kDayStart = 1797811200.0; /* 2026-12-21 00:00:00 UTC */
constexpr size_t kSamples = 8640000 / 4;  /* six hours at 100 samples per second */

const std::vector<Record> &Records()
{
    static const std::vector<Record> records = [] {
        liss_test::PackOptions opt;
        opt.rate = 100.0;
        opt.start = kDayStart;
        return liss_test::PackWithLibmseed(liss_test::DesignedSeries(kSamples, 1 << 20, 7), opt);
    }();
    return records;
}

struct Folder {
    std::string path;
    Folder()
    {
        char pattern[] = "/tmp/bench_sds_XXXXXX";
        path = mkdtemp(pattern) != NULL ? pattern : "/tmp/bench_sds";
    }
    ~Folder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

/* An empty folder at `path`. */
void Fresh(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directories(path, ec);
}

void CountRecords(benchmark::State &state, size_t records)
{
    state.counters["records"] = (double) records;
    state.counters["records_per_s"] =
        benchmark::Counter((double) records * (double) state.iterations(), benchmark::Counter::kIsRate);
}

void BM_SdsWriteNew(benchmark::State &state)
{
    const std::vector<Record> &records = Records();
    Folder tree;
    const std::string root = tree.path + "/sds";
    for (auto _ : state) {
        state.PauseTiming();
        Fresh(root);
        MSARCHIVE_SDS_WRITER *writer = msarchiveSdsOpen(root.c_str());
        state.ResumeTiming();
        for (const Record &rec : records) {
            if (msarchiveSdsWrite(writer, rec.data(), rec.size(), NULL) != MSARCHIVE_WRITTEN)
                state.SkipWithError("a record was not written");
        }
        msarchiveSdsClose(writer);
    }
    CountRecords(state, records.size());
}
BENCHMARK(BM_SdsWriteNew)->Unit(benchmark::kMillisecond);

/* The reference: one write() per record to one file opened once, nothing checked. */
void BM_PlainAppend(benchmark::State &state)
{
    const std::vector<Record> &records = Records();
    Folder tree;
    const std::string root = tree.path + "/plain";
    const std::string path = root + "/day";
    for (auto _ : state) {
        state.PauseTiming();
        Fresh(root);
        state.ResumeTiming();
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        for (const Record &rec : records) {
            if (write(fd, rec.data(), rec.size()) != (ssize_t) rec.size())
                state.SkipWithError("write failed");
        }
        close(fd);
    }
    CountRecords(state, records.size());
}
BENCHMARK(BM_PlainAppend)->Unit(benchmark::kMillisecond);

/* A feed that resends what the tree holds: a new writer reads the day file once, then
 * finds every record held. */
void BM_SdsWriteHeld(benchmark::State &state)
{
    const std::vector<Record> &records = Records();
    Folder tree;
    MSARCHIVE_SDS_WRITER *first = msarchiveSdsOpen(tree.path.c_str());
    for (const Record &rec : records)
        msarchiveSdsWrite(first, rec.data(), rec.size(), NULL);
    msarchiveSdsClose(first);
    for (auto _ : state) {
        MSARCHIVE_SDS_WRITER *writer = msarchiveSdsOpen(tree.path.c_str());
        for (const Record &rec : records) {
            if (msarchiveSdsWrite(writer, rec.data(), rec.size(), NULL) != MSARCHIVE_HELD)
                state.SkipWithError("a record was written twice");
        }
        msarchiveSdsClose(writer);
    }
    CountRecords(state, records.size());
}
BENCHMARK(BM_SdsWriteHeld)->Unit(benchmark::kMillisecond);

} // namespace

#endif /* HAVE_LIBMSEED */

BENCHMARK_MAIN();
