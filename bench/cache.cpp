/* Cache file benchmarks, each against the way the cache was kept before, in the same run:
 *  - a warm run's save: the new minute appended, against the whole day written beside the
 *    file and renamed over it with two writes a block;
 *  - loading a day at 100 samples per second in a fresh process and reading every sample
 *    once: one mapping of the file that the blocks view, against two reads and one
 *    allocation a block;
 *  - loading that day in a fresh process and reading only its last hour's samples, as a
 *    warm run drawing its newest line does: from the index beside the cache, against the
 *    walk of every record header (the index removed), with the page faults of each.
 * The fresh-process loads run this program again as a child (--load-child), which times
 * its own load and reports it; the benchmark takes that time. */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "plotter.h"

extern char **environ;

namespace {

const REAL64 kBegin = 1699999200.0;   /* a whole hour */
const int kRate = 100;
const int kPacket = 1000;             /* samples per block: 10 s */
std::string selfPath;

/* The first `seconds` of a day of a wave with noise, in contiguous blocks of 10 s. */
void FillStore(int seconds)
{
    ResetSettings();
    qsta = "ANMO";
    qchan = "BHZ";
    qlcode = "00";
    const REAL32 sint = 1.0f / kRate;
    unsigned seed = 12345;
    for (int b = 0; b < seconds * kRate / kPacket; b++) {
        DataBlock block = MakeDataBlock(sint, kBegin + (REAL64)b * kPacket / kRate, kPacket);
        for (int j = 0; j < kPacket; j++) {
            seed = seed * 1103515245u + 12345u;
            block.fData[j] = (REAL32)(3000.0 * std::sin((b * kPacket + j) * 0.0628) +
                                      (REAL64)(seed >> 16 & 1023) - 512);
        }
        DataArray.push_back(std::move(block));
    }
}

/* ---- the way the cache was kept before ---- */

struct OldBlock {
    REAL32 sint;
    REAL64 tbeg;
    INT32 ncounts;
    std::vector<REAL32> fData;
};

size_t ReadAll(int fd, void *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t got = read(fd, (char *)buf + done, n - done);
        if (got <= 0)
            break;
        done += (size_t)got;
    }
    return done;
}

/* Header and samples of each record read apart, each block its own vector. */
std::vector<OldBlock> OldLoad(const std::string &path)
{
    std::vector<OldBlock> blocks;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return blocks;
    for (;;) {
        DATAHEAD head;
        if (ReadAll(fd, &head, sizeof head) != sizeof head || head.ncounts < 0)
            break;
        OldBlock block{head.sint, head.tbeg, head.ncounts,
                       std::vector<REAL32>((size_t)head.ncounts)};
        size_t bytes = (size_t)head.ncounts * sizeof(REAL32);
        if (ReadAll(fd, block.fData.data(), bytes) != bytes)
            break;
        blocks.push_back(std::move(block));
    }
    close(fd);
    return blocks;
}

/* The whole store to a temporary file beside, two writes a block, renamed over the file. */
bool OldSave(const std::string &path)
{
    std::string temp = path + ".tmp" + std::to_string((long)getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return false;
    bool ok = true;
    for (const DataBlock &block : DataArray) {
        DATAHEAD head;
        memset(&head, 0, sizeof head);
        memcpy(head.sta, qsta.data(), std::min<size_t>(qsta.size(), 7));
        memcpy(head.chan, qchan.data(), std::min<size_t>(qchan.size(), 4));
        memcpy(head.lcode, qlcode.data(), std::min<size_t>(qlcode.size(), 4));
        head.sint = block.sint;
        head.tbeg = block.tbeg;
        head.ncounts = block.ncounts;
        size_t bytes = block.fData.size() * sizeof(REAL32);
        ok = ok && write(fd, &head, sizeof head) == (ssize_t)sizeof head &&
             write(fd, block.fData.data(), bytes) == (ssize_t)bytes;
    }
    ok = close(fd) == 0 && ok;
    return ok && rename(temp.c_str(), path.c_str()) == 0;
}

/* ---- fixtures ---- */

class CacheDir {
public:
    CacheDir()
    {
        /* On disk, as the caches of a station server are: the build folder, not /tmp. */
        std::string base = std::filesystem::current_path() / "cache_bench.XXXXXX";
        path_ = mkdtemp(base.data());
        cacheFileName = path_ + "/cache.bin";
    }
    ~CacheDir() { std::filesystem::remove_all(path_); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

UINT64 BytesWrittenSoFar()
{
    FILE *f = fopen("/proc/self/io", "r");
    if (f == nullptr)
        return 0;
    char key[64];
    unsigned long long value = 0, written = 0;
    while (fscanf(f, "%63s %llu", key, &value) == 2) {
        if (strcmp(key, "wchar:") == 0)
            written = value;
    }
    fclose(f);
    return written;
}

/* A warm run's save of a day less the last minute, with the new minute added. */
template <bool kAppend>
void WarmSave(benchmark::State &state)
{
    FillStore(86400 - 60);
    CacheDir dir;
    const std::string cache = cacheFileName;
    SaveCache();
    const DataBlock minute = [] {
        DataBlock b = MakeDataBlock(1.0f / kRate, kBegin + 86400 - 60, 60 * kRate);
        return b;
    }();
    const off_t dayBytes = (off_t)std::filesystem::file_size(cache);
    UINT64 written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        /* Back to the day without its last minute, and the store as a run has it. */
        if (truncate(cache.c_str(), dayBytes) != 0)
            state.SkipWithError("truncate failed");
        ResetSettings();
        qsta = "ANMO";
        qchan = "BHZ";
        qlcode = "00";
        cacheFileName = cache;
        LoadCache();
        DataArray.push_back(minute);
        UINT64 before = BytesWrittenSoFar();
        state.ResumeTiming();
        if (kAppend)
            SaveCache();
        else
            OldSave(cache);
        state.PauseTiming();
        written += BytesWrittenSoFar() - before;
        CloseCache();
        state.ResumeTiming();
    }
    state.counters["KB_written_per_run"] = (double)written / 1024.0 / (double)state.iterations();
}

void BM_WarmSave_WholeFileReplaced(benchmark::State &state) { WarmSave<false>(state); }
void BM_WarmSave_Appended(benchmark::State &state) { WarmSave<true>(state); }
BENCHMARK(BM_WarmSave_WholeFileReplaced)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_WarmSave_Appended)->Unit(benchmark::kMillisecond)->Iterations(20);

/* Runs this program as a child that loads the cache once and prints the nanoseconds the
 * load took and the page faults it made (to *faults when given). */
double LoadInChild(const char *how, const std::string &path, double *faults = nullptr)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::vector<std::string> words = {selfPath, "--load-child", how, path};
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, selfPath.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    double ns = -1;
    if (rc == 0) {
        char text[64] = {};
        ssize_t n = read(pipefd[0], text, sizeof text - 1);
        double minor = 0;
        if (n > 0 && sscanf(text, "%lf %lf", &ns, &minor) < 1)
            ns = -1;
        if (faults != nullptr)
            *faults = minor;
        waitpid(pid, nullptr, 0);
    }
    close(pipefd[0]);
    return ns;
}

template <bool kNew>
void FreshLoad(benchmark::State &state)
{
    FillStore(86400);
    CacheDir dir;
    SaveCache();
    const std::string cache = dir.path() + "/cache.bin";
    for (auto _ : state) {
        double ns = LoadInChild(kNew ? "new" : "old", cache);
        if (ns < 0) {
            state.SkipWithError("the child did not report");
            return;
        }
        state.SetIterationTime(ns / 1e9);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)std::filesystem::file_size(cache));
}

void BM_FreshProcessLoad_TwoReadsABlock(benchmark::State &state) { FreshLoad<false>(state); }
void BM_FreshProcessLoad_Mapped(benchmark::State &state) { FreshLoad<true>(state); }
BENCHMARK(BM_FreshProcessLoad_TwoReadsABlock)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FreshProcessLoad_Mapped)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

template <bool kIndexed>
void FreshLoadLastHour(benchmark::State &state)
{
    FillStore(86400);
    CacheDir dir;
    SaveCache();
    const std::string cache = dir.path() + "/cache.bin";
    if (!kIndexed)
        std::filesystem::remove(cache + ".index");
    double faults = 0;
    for (auto _ : state) {
        double these = 0;
        double ns = LoadInChild("last-hour", cache, &these);
        if (ns < 0) {
            state.SkipWithError("the child did not report");
            return;
        }
        state.SetIterationTime(ns / 1e9);
        faults += these;
    }
    state.counters["page_faults"] = faults / (double)state.iterations();
}

void BM_FreshProcessLoadLastHour_HeadersWalked(benchmark::State &state)
{
    FreshLoadLastHour<false>(state);
}
void BM_FreshProcessLoadLastHour_Indexed(benchmark::State &state)
{
    FreshLoadLastHour<true>(state);
}
BENCHMARK(BM_FreshProcessLoadLastHour_HeadersWalked)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FreshProcessLoadLastHour_Indexed)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

long MinorFaults()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

int LoadChild(const char *how, const char *path)
{
    qsta = "ANMO";
    qchan = "BHZ";
    qlcode = "00";   /* the names as written: the index is of them */
    cacheFileName = path;
    /* The load, and one pass over every sample as the drawing makes: a mapping's pages
     * come in on that first reading. */
    const long faultsBefore = MinorFaults();
    auto start = std::chrono::steady_clock::now();
    size_t blocks;
    double sum = 0;
    if (strcmp(how, "last-hour") == 0) {
        cachePrefault = false;   /* as a warm run that draws only its newest line */
        LoadCache();
        blocks = DataArray.size();
        for (const DataBlock &b : DataArray)
            if (b.tbeg >= kBegin + 86400 - 3600)
                for (REAL32 v : b.fData)
                    sum += v;
    } else if (strcmp(how, "new") == 0) {
        LoadCache();
        blocks = DataArray.size();
        for (const DataBlock &b : DataArray)
            for (REAL32 v : b.fData)
                sum += v;
    } else {
        std::vector<OldBlock> old = OldLoad(path);
        blocks = old.size();
        for (const OldBlock &b : old)
            for (REAL32 v : b.fData)
                sum += v;
    }
    benchmark::DoNotOptimize(sum);
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
    printf("%.0f %ld\n", blocks > 0 ? ns.count() : -1.0, MinorFaults() - faultsBefore);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && strcmp(argv[1], "--load-child") == 0)
        return LoadChild(argv[2], argv[3]);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    selfPath = n > 0 ? std::string(self, (size_t)n) : argv[0];
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
