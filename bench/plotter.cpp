/* Plotter benchmarks: drawing a full day at 100 samples per second, and loading and saving
 * the cache file of such a day. */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "display.h"
#include "plotter.h"
#include "pngwriter.h"
#include "libpng_reference.h"
#include "tavserver_runner.h"

namespace {

const REAL64 kBegin = 1699999200.0;   /* a whole hour */
const int kRate = 100;
const int kPacket = 1000;             /* samples per block: 10 s */

/* A day (or its first `seconds`) in contiguous blocks of 10 s.  Busy: a 1 Hz wave of 3000
 * counts with a slow drift and noise, so every pixel column holds a tall stroke (the
 * heaviest drawing).  Quiet: what a station shows most days, a microseism of a few hundred
 * counts and noise, with one earthquake that the clip level cuts. */
void FillDay(int seconds = 86400, bool quiet = false)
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
            const REAL64 noise = (REAL64)(seed >> 16 & 1023) - 512;
            REAL64 v;
            if (quiet) {
                const REAL64 since = t - 50000;
                const REAL64 quake = since > 0 ? 40000 * std::exp(-since / 150) : 0;
                v = 300 * std::sin(2 * M_PI * t / 6.5) + noise / 4 + quake * std::sin(2 * M_PI * t);
            } else {
                v = 3000.0 * std::sin(2 * M_PI * t) + 500.0 * std::sin(t / 600) + noise;
            }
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

void BM_DrawQuietDay(benchmark::State &state)
{
    FillDay(86400, true);
    DrawDay(state);
}
BENCHMARK(BM_DrawQuietDay)->Unit(benchmark::kMillisecond);

/* Calibrated samples: every sample is converted (a division) for its hour's mean. */
void BM_DrawFullDayCalibrated(benchmark::State &state)
{
    FillDay();
    calib = 0.5f;
    calper = 1.0f;
    DrawDay(state);
}
BENCHMARK(BM_DrawFullDayCalibrated)->Unit(benchmark::kMillisecond);

/* The drawing part of a run on the quiet day: frame and text, traces, the picture written
 * at level 9 and its thumbnail, with libpng's level-9 encode of the same picture (default
 * filters) measured in the same run: vs_libpng_encode is this divided by that. */
void BM_PicturesOfQuietDay(benchmark::State &state)
{
    FillDay(86400, true);
    char dir[] = "/tmp/plotter_bench_pictures.XXXXXX";
    const std::filesystem::path base = mkdtemp(dir);
    const std::filesystem::path font = "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf";
    if (std::filesystem::exists(font))
        std::filesystem::create_symlink(font, base / "FreeSansBold.ttf");
    const std::filesystem::path home = std::filesystem::current_path();
    std::filesystem::current_path(base);
    std::chrono::duration<double> took{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pngwriter paint(nMaxX, nMaxY, 1.0, "out.png");
        paint.setcompressionlevel(9);
        int xw1, xw2, yw1, yw2;
        drawAxes(kBegin, paint, xw1, xw2, yw1, yw2, nMaxY);
        draw(kBegin, paint, xw1, xw2, yw1, yw2, nMaxY);
        paint.close();
        pngwriter thumb(paint);
        thumb.pngwriter_rename("thumb.png");
        thumb.scale_k(0.2);
        thumb.close();
        took += std::chrono::steady_clock::now() - start;
    }
    size_t bytes = 0;
    const double encode = benchref::TimeEncode(benchref::ReadRows("out.png"), 9, &bytes);
    state.counters["bytes"] = (double)std::filesystem::file_size("out.png");
    state.counters["libpng_bytes"] = (double)bytes;
    state.counters["libpng_encode_ms"] = encode * 1e3;
    state.counters["vs_libpng_encode"] = took.count() / (double)state.iterations() / encode;
    std::filesystem::current_path(home);
    std::filesystem::remove_all(base);
}
BENCHMARK(BM_PicturesOfQuietDay)->Unit(benchmark::kMillisecond);

/* Seconds for the drawn store of the day as the settings make it, the best of `runs`. */
double BestDrawStore(int runs)
{
    double best = INFINITY;
    for (int i = 0; i < runs; i++) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<DataBlock> view = BuildDrawStore(DataArray, kBegin);
        benchmark::DoNotOptimize(view.back().fData[0]);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                            start).count());
    }
    return best;
}

/* The store as drawn with a filter: the copy of the day and the filter over it in time order,
 * against the copy alone (plain, no detrend) timed in the same run: copy_ms is the best of
 * ten copies, vs_copy the mean of this benchmark divided by that. */
void FilterDay(benchmark::State &state, const char *filter, bool detrend = false)
{
    FillDay();
    bDetrend = detrend;
    if (filter != nullptr && !ParseFilter(filter, &filterSpec)) {
        state.SkipWithError("bad filter");
        return;
    }
    std::chrono::duration<double> took{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<DataBlock> view = BuildDrawStore(DataArray, kBegin);
        benchmark::DoNotOptimize(view.back().fData[0]);
        took += std::chrono::steady_clock::now() - start;
    }
    state.SetItemsProcessed(state.iterations() * 86400LL * kRate);
    filterSpec = FilterSpec();
    bDetrend = FALSE;
    const double copy = BestDrawStore(10);
    state.counters["copy_ms"] = copy * 1e3;
    state.counters["vs_copy"] = took.count() / (double)state.iterations() / copy;
}

/* The sections alone over a day of 100 sps in one buffer, in place: the filter's own cost
 * without the copy. */
void FilterPass(benchmark::State &state, const char *filter)
{
    FillDay();
    FilterSpec spec;
    if (!ParseFilter(filter, &spec)) {
        state.SkipWithError("bad filter");
        return;
    }
    const std::vector<Biquad> sections = DesignButterworth(spec, kRate);
    std::vector<REAL32> day;
    for (const DataBlock &b : DataArray)
        day.insert(day.end(), b.fData.begin(), b.fData.end());
    for (auto _ : state) {
        FilterSegment(sections, day.data(), day.size());
        benchmark::DoNotOptimize(day.back());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)day.size());
}

void BM_FilterPassHighPass(benchmark::State &state) { FilterPass(state, "hp:0.5"); }
BENCHMARK(BM_FilterPassHighPass)->Unit(benchmark::kMillisecond);

void BM_FilterPassBandPass(benchmark::State &state) { FilterPass(state, "bp:1:5"); }
BENCHMARK(BM_FilterPassBandPass)->Unit(benchmark::kMillisecond);

void BM_DrawStoreCopyOnly(benchmark::State &state) { FilterDay(state, nullptr); }
BENCHMARK(BM_DrawStoreCopyOnly)->Unit(benchmark::kMillisecond);

void BM_FilterFullDayHighPass(benchmark::State &state) { FilterDay(state, "hp:0.5"); }
BENCHMARK(BM_FilterFullDayHighPass)->Unit(benchmark::kMillisecond);

void BM_FilterFullDayBandPass(benchmark::State &state) { FilterDay(state, "bp:1:5"); }
BENCHMARK(BM_FilterFullDayBandPass)->Unit(benchmark::kMillisecond);

void BM_DetrendFullDay(benchmark::State &state)
{
    FilterDay(state, nullptr, true);
}
BENCHMARK(BM_DetrendFullDay)->Unit(benchmark::kMillisecond);

/* Writing the quiet day's picture at level 9 (close() alone), against libpng's level-9
 * encode of it with default filters, timed in the same run. */
void BM_CloseQuietDay(benchmark::State &state)
{
    FillDay(86400, true);
    char dir[] = "/tmp/plotter_bench_close.XXXXXX";
    const std::filesystem::path base = mkdtemp(dir);
    const std::string path = (base / "out.png").string();
    pngwriter paint(nMaxX, nMaxY, 1.0, path.c_str());
    paint.setcompressionlevel(9);
    draw(kBegin, paint, 57, 998, 28, 578, nMaxY);
    paint.close();
    size_t bytes = 0;
    const double encode = benchref::TimeEncode(benchref::ReadRows(path), 9, &bytes);
    std::chrono::duration<double> took{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        paint.close();
        took += std::chrono::steady_clock::now() - start;
    }
    state.counters["libpng_encode_ms"] = encode * 1e3;
    state.counters["vs_libpng_time"] = took.count() / (double)state.iterations() / encode;
    state.counters["vs_libpng_size"] = (double)std::filesystem::file_size(path) / (double)bytes;
    std::filesystem::remove_all(base);
}
BENCHMARK(BM_CloseQuietDay)->Unit(benchmark::kMillisecond);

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

/* A whole warm run, as cron starts it a minute after the last: the cache holds the day up
 * to one minute ago, so the run loads it, prunes it, asks the server for the last minute
 * at 100 samples a second (6000 samples), saves the cache, draws and writes both PNG
 * files.  The cache file is put back before each run, so every run finds the same minute
 * new.  Against it, libpng writing the run's own picture with its default row filters at
 * level 9, timed in the same process: vs_libpng_encode is the run divided by that encode.
 * Without tavserver the server name does not resolve and the network is left out. */
void RunWithCurrentCache(benchmark::State &state, const std::vector<std::string> &extra,
                         int hours = 24)
{
    const time_t now = (time_t)kBegin + hours * 3600 - 1;
    FillDay(hours * 3600 - 61, true);
    /* The cache of a run of that many hours. */
    PictureShape longer;
    longer.hours = hours;
    for (DataBlock &block : DataArray)
        block.window = ShapeTag(longer);
    qsta = "SYN";
    qchan = "BHZ";
    qlcode = "00";
    CacheDir dir;
    const std::string cache = cacheFileName;
    const std::filesystem::path base = std::filesystem::path(cache).parent_path();
    const std::string kept = (base / "kept.bin").string();
    SaveCache();
    std::filesystem::copy_file(cache, kept);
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
    const std::string picture = (base / "out.png").string();
    std::string file = "file=" + picture;
    std::string thumb = "thumbnail=" + (base / "thumb.png").string();
    std::string cacheWord = "cache=" + cache;
    std::vector<std::string> words = {"helicorder", "sta=SYN", "chan=BHZ", "lcode=00", file,
                                      thumb, cacheWord, serverWord, portWord};
    const std::string events = (base / "events.txt").string();
    for (const std::string &w : extra) {
        if (w == "events=")
            words.push_back("events=" + events);
        else
            words.push_back(w);
    }
    FILE *ev = fopen(events.c_str(), "w");
    if (ev != nullptr) {
        for (int h = 0; h < 24; h += 3) {
            const time_t t = (time_t)kBegin + h * 3600 + 1200;
            struct tm tm;
            gmtime_r(&t, &tm);
            fprintf(ev, "ev%d|%04d-%02d-%02dT%02d:%02d:00|0|0|10|x|x|x|x|mb|%d.5|x|REGION %d\n",
                    h, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                    3 + h % 4, h);
        }
        fclose(ev);
    }
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    /* The plotter reads its font from the folder it runs in. */
    const std::filesystem::path font = "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf";
    if (std::filesystem::exists(font))
        std::filesystem::create_symlink(font, base / "FreeSansBold.ttf");
    const std::filesystem::path home = std::filesystem::current_path();
    std::filesystem::current_path(base);
    size_t blocks = 0;
    std::chrono::duration<double> runs{0};
    {
        QuietOutput quiet;
        for (auto _ : state) {
            state.PauseTiming();
            std::filesystem::copy_file(kept, cache,
                                       std::filesystem::copy_options::overwrite_existing);
            ResetSettings();
            state.ResumeTiming();
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(RunHelicorder((int)words.size(), argv.data(), now));
            runs += std::chrono::steady_clock::now() - start;
            blocks = DataArray.size();
        }
    }
    std::filesystem::current_path(home);
    const double run = runs.count() / (double)state.iterations();
    size_t bytes = 0;
    const double encode = benchref::TimeEncode(benchref::ReadRows(picture), 9, &bytes);
    state.counters["blocks"] = (double)blocks;
    state.counters["libpng_encode_ms"] = encode * 1e3;
    state.counters["vs_libpng_encode"] = run / encode;
}

void BM_RunWithCurrentCache(benchmark::State &state)
{
    RunWithCurrentCache(state, {});
}
BENCHMARK(BM_RunWithCurrentCache)->Unit(benchmark::kMillisecond);

/* The same run with every display word on. */
void BM_RunWithCurrentCacheAllWords(benchmark::State &state)
{
    RunWithCurrentCache(state, {"filter=bp:1:5", "detrend=on", "colors=000000,1F3FBF,BF1F1F,1F7F1F",
                                "clipcolor=FF0000", "gaps=shade", "tz=Europe/Zurich", "events=",
                                "minmag=3", "label=on"});
}
BENCHMARK(BM_RunWithCurrentCacheAllWords)->Unit(benchmark::kMillisecond);

/* Two days of hour lines at 100 samples a second in a picture of 2000 x 1200. */
void BM_RunWithCurrentCacheTwoDaysLarge(benchmark::State &state)
{
    RunWithCurrentCache(state, {"hours=48", "width=2000", "height=1200"}, 48);
}
BENCHMARK(BM_RunWithCurrentCacheTwoDaysLarge)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
