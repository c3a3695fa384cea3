/* Plotter benchmarks: drawing a full day at 100 samples per second, and loading and saving
 * the cache file of such a day. */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "plotter.h"
#include "pngwriter.h"
#include "tavserver_runner.h"

namespace {

const REAL64 kBegin = 1699999200.0;   /* a whole hour */
const int kRate = 100;
const int kPacket = 1000;             /* samples per block: 10 s */

/* A day (or its first `seconds`) of a 1 Hz wave with a slow drift and noise, in contiguous
 * blocks of 10 s. */
void FillDay(int seconds = 86400)
{
    ResetSettings();
    qsta = "ANMO";
    qchan = "BHZ";
    const REAL32 sint = 1.0f / kRate;
    const int blocks = seconds * kRate / kPacket;
    unsigned seed = 12345;
    for (int b = 0; b < blocks; b++) {
        DataBlock block = MakeDataBlock(sint, kBegin + (REAL64)b * kPacket / kRate, kPacket);
        for (int j = 0; j < kPacket; j++) {
            REAL64 t = (REAL64)(b * kPacket + j) / kRate;
            seed = seed * 1103515245u + 12345u;
            REAL64 v = 3000.0 * std::sin(2 * M_PI * t) + 500.0 * std::sin(t / 600) +
                       (REAL64)(seed >> 16 & 1023) - 512;
            block.fData[j] = (REAL32)std::round(v);   /* counts are whole numbers */
        }
        DataArray.push_back(std::move(block));
    }
    for (int i = 0; i < 24; i++)
        xMid[i] = 556 - 22 * i;
}

/* Times drawing the day that FillDay left in the store. */
void DrawDay(benchmark::State &state)
{
    for (auto _ : state) {
        pngwriter paint(nMaxX, nMaxY, 1.0, "/dev/null");
        draw(kBegin, paint, 57, 998, 28, 578, nMaxY);
        benchmark::DoNotOptimize(paint.read(500, 300, 1));
    }
    state.SetItemsProcessed(state.iterations() * 86400LL * kRate);
}

void BM_DrawFullDay(benchmark::State &state)
{
    FillDay();
    DrawDay(state);
}
BENCHMARK(BM_DrawFullDay)->Unit(benchmark::kMillisecond);

/* Calibrated samples are no longer whole numbers: the hour means are summed in binary128. */
void BM_DrawFullDayCalibrated(benchmark::State &state)
{
    FillDay();
    calib = 0.5f;
    calper = 1.0f;
    DrawDay(state);
}
BENCHMARK(BM_DrawFullDayCalibrated)->Unit(benchmark::kMillisecond);

class CacheDir {
public:
    CacheDir()
    {
        char tmpl[] = "/tmp/plotter_bench.XXXXXX";
        path_ = mkdtemp(tmpl);
        cacheFileName = path_ + "/cache.bin";
    }
    ~CacheDir() { std::filesystem::remove_all(path_); }

private:
    std::string path_;
};

void BM_CacheSaveFullDay(benchmark::State &state)
{
    FillDay();
    CacheDir dir;
    for (auto _ : state)
        SaveCache();
    state.SetBytesProcessed(state.iterations() * (int64_t)std::filesystem::file_size(cacheFileName));
}
BENCHMARK(BM_CacheSaveFullDay)->Unit(benchmark::kMillisecond);

void BM_CacheLoadFullDay(benchmark::State &state)
{
    FillDay();
    CacheDir dir;
    SaveCache();
    for (auto _ : state) {
        DataArray.clear();
        LoadCache();
        benchmark::DoNotOptimize(DataArray.size());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)std::filesystem::file_size(cacheFileName));
}
BENCHMARK(BM_CacheLoadFullDay)->Unit(benchmark::kMillisecond);

/* Standard output and error go to /dev/null while a run is timed, and come back after. */
class QuietOutput {
public:
    QuietOutput()
    {
        fflush(stdout);
        fflush(stderr);
        out_ = dup(1);
        err_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~QuietOutput()
    {
        fflush(stdout);
        fflush(stderr);
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
    }

private:
    int out_, err_;
};

/* A whole warm run: the cache already reaches the current time, so the run loads, prunes
 * and saves a full day, asks the server for the empty rest, draws and writes both PNG
 * files.  Without tavserver the server name does not resolve and the network is left
 * out. */
void BM_RunWithCurrentCache(benchmark::State &state)
{
    const time_t now = (time_t)kBegin + 86400 - 1800;
    FillDay(86400 - 1800);
    qsta = "SYN";
    qchan = "BHZ";
    qlcode = "00";
    CacheDir dir;
    const std::string cache = cacheFileName;
    const std::filesystem::path base = std::filesystem::path(cache).parent_path();
    SaveCache();
#ifdef TAVSERVER_PATH
    TavServerRunner server;
    if (!server.Start({"--now", std::to_string((long)now), "--rate", "100"})) {
        state.SkipWithError("tavserver did not start");
        return;
    }
    std::string serverWord = "server=127.0.0.1";
    std::string portWord = "port=" + std::to_string(server.Port());
#else
    std::string serverWord = "server=nonexistent.invalid";
    std::string portWord = "port=39136";
#endif
    std::string file = "file=" + (base / "out.png").string();
    std::string thumb = "thumbnail=" + (base / "thumb.png").string();
    std::string cacheWord = "cache=" + cache;
    std::vector<std::string> words = {"helicorder", "sta=SYN", "chan=BHZ", "lcode=00", file,
                                      thumb, cacheWord, serverWord, portWord};
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    {
        QuietOutput quiet;
        for (auto _ : state) {
            ResetSettings();
            benchmark::DoNotOptimize(RunHelicorder((int)words.size(), argv.data(), now));
        }
    }
    state.counters["blocks"] = (double)DataArray.size();
}
BENCHMARK(BM_RunWithCurrentCache)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
