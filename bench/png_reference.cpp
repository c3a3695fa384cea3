/* The reference of the whole-run benchmarks (bench/warm_runs.sh single): libpng's level-9
 * encode, default row filters, of each picture named, the median of RUNS encodes.
 *   bench_png_reference FILE... [--runs N]        prints "FILE MS BYTES" a line */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpng_reference.h"

int main(int argc, char **argv)
{
    int runs = 7;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            files.push_back(argv[i]);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: bench_png_reference FILE... [--runs N]\n");
        return 2;
    }
    for (const std::string &file : files) {
        const benchref::Rows rows = benchref::ReadRows(file);
        if (rows.pixels.empty()) {
            std::fprintf(stderr, "bench_png_reference: cannot read %s\n", file.c_str());
            return 1;
        }
        std::vector<double> ms;
        size_t bytes = 0;
        for (int r = 0; r < runs; r++) {
            const auto start = std::chrono::steady_clock::now();
            bytes = benchref::EncodeWithDefaults(rows, 9).size();
            ms.push_back(std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%s %.2f %zu\n", file.c_str(), ms[ms.size() / 2], bytes);
    }
    return 0;
}
