/* The drawing layer on a synthetic helicorder: a white 1000 x 600 picture with 24 black
 * traces drawn the way the plotter draws them (a stroke per pixel column joined by lines).
 * Measures writing the PNG (the largest cost of a run whose cache is current) against
 * libpng writing the same picture with its default row filters in the same run, the
 * thumbnail (scaling and writing), the trace drawing and the text calls. */
#include "pngwriter.h"
#include "libpng_reference.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char kFont[] = "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf";

std::string OutPath(const char *name)
{
    return "/tmp/bench_pngwriter_" + std::to_string(getpid()) + "_" + name;
}

void DrawTraces(pngwriter &p)
{
    uint32_t seed = 12345;
    auto noise = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>(seed >> 28) - 8;
    };
    for (int row = 0; row < 24; row++) {
        const int mid = 556 - 22 * row;
        int xold = -1, yold = 0;
        for (int x = 62; x <= 998; x++) {
            int y = mid + static_cast<int>(6 * std::sin(x * 0.05 + row)) + noise() / 3;
            int spread = std::abs(noise()) / 2;
            if (xold >= 0)
                p.line(xold, yold, x, y + spread, 0, 0, 0);
            p.line(x, y + spread, x, y - spread, 0, 0, 0);
            xold = x;
            yold = y - spread;
        }
    }
}

pngwriter Helicorder(const std::string &path)
{
    pngwriter p(1000, 600, 1.0, path.c_str());
    p.setcompressionlevel(9);
    DrawTraces(p);
    return p;
}

void ReportSize(benchmark::State &state, const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        state.counters["bytes"] = static_cast<double>(st.st_size);
    std::remove(path.c_str());
}

/* close() at a zlib level, with libpng's time and size for the same picture and level
 * (default filters, measured here before the timed loop): vs_libpng_time and
 * vs_libpng_size are ours divided by libpng's. */
void BM_CloseHelicorder(benchmark::State &state)
{
    const int level = static_cast<int>(state.range(0));
    const std::string path = OutPath("heli.png");
    pngwriter p = Helicorder(path);
    p.setcompressionlevel(level);
    p.close();
    size_t libpngBytes = 0;
    const double libpngSeconds =
        benchref::TimeEncode(benchref::ReadRows(path), level < 0 ? 6 : level, &libpngBytes);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        p.close();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.counters["libpng_ms"] = libpngSeconds * 1e3;
    state.counters["vs_libpng_time"] = took.count() / state.iterations() / libpngSeconds;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        state.counters["vs_libpng_size"] = static_cast<double>(st.st_size) / libpngBytes;
    ReportSize(state, path);
}
BENCHMARK(BM_CloseHelicorder)->Arg(9)->Arg(6)->Arg(-1)->Unit(benchmark::kMillisecond);

/* The thumbnail as a run makes it: a copy of the picture, scaled by 0.2 and written. */
void BM_Thumbnail(benchmark::State &state)
{
    const std::string path = OutPath("thumbrun.png");
    const pngwriter picture = Helicorder(path);
    for (auto _ : state) {
        pngwriter thumb(picture);
        thumb.scale_k(0.2);
        thumb.close();
    }
    ReportSize(state, path);
}
BENCHMARK(BM_Thumbnail)->Unit(benchmark::kMillisecond);

void BM_CloseThumbnail(benchmark::State &state)
{
    const std::string path = OutPath("thumb.png");
    pngwriter p = Helicorder(path);
    p.scale_k(0.2);
    for (auto _ : state)
        p.close();
    ReportSize(state, path);
}
BENCHMARK(BM_CloseThumbnail)->Unit(benchmark::kMillisecond);

void BM_ScaleK(benchmark::State &state)
{
    const pngwriter picture = Helicorder(OutPath("unused.png"));
    for (auto _ : state) {
        pngwriter thumb(picture);
        thumb.scale_k(0.2);
        benchmark::DoNotOptimize(thumb.read(1, 1, 1));
    }
}
BENCHMARK(BM_ScaleK)->Unit(benchmark::kMillisecond);

void BM_DrawTraces(benchmark::State &state)
{
    for (auto _ : state) {
        pngwriter p(1000, 600, 1.0, "unused.png");
        DrawTraces(p);
        benchmark::DoNotOptimize(p.read(500, 300, 1));
    }
}
BENCHMARK(BM_DrawTraces)->Unit(benchmark::kMillisecond);

/* The frame's text calls: widths and hour labels, with the font face loaded once. */
void BM_TextCalls(benchmark::State &state)
{
    pngwriter p(1000, 600, 1.0, "unused.png");
    char label[] = "00:00:00", minutes[] = "XXMin";
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.get_text_width(kFont, 11, minutes));
        benchmark::DoNotOptimize(p.get_text_width(kFont, 11, label));
        for (int i = 0; i < 24; i++)
            p.plot_text(kFont, 11, 1, 551 - 22 * i, 0.0, label, 0, 0, 0);
    }
}
BENCHMARK(BM_TextCalls)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
