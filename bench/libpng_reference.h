/* The reference the picture benchmarks are measured against: libpng writing 8-bit rows into
 * memory with its default (adaptive) row filters at a given zlib level. */
#ifndef BENCH_LIBPNG_REFERENCE_H
#define BENCH_LIBPNG_REFERENCE_H

#include <png.h>

#include <chrono>
#include <string>
#include <vector>

#include "png_read.h"

namespace benchref {

using Rows = heli_test::PngPixels;

/* The pixels of a PNG file, grey or RGB as the file has them; empty when it cannot be read. */
inline Rows ReadRows(const std::string &path)
{
    return heli_test::ReadPng(path, true);
}

inline void Append(png_structp png, png_bytep data, png_size_t n)
{
    auto *out = static_cast<std::vector<unsigned char> *>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

inline void Flush(png_structp) {}

/* The PNG file libpng makes of the rows with its default filters; empty on failure. */
inline std::vector<unsigned char> EncodeWithDefaults(const Rows &r, int level)
{
    std::vector<unsigned char> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, Append, Flush);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, r.width, r.height, 8,
                 r.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    const size_t stride = (size_t)r.width * r.channels;
    for (png_uint_32 y = 0; y < r.height; y++)
        png_write_row(png, r.pixels.data() + y * stride);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

/* Seconds one EncodeWithDefaults takes, the best of `runs`, and the file size. */
inline double TimeEncode(const Rows &r, int level, size_t *bytes, int runs = 5)
{
    double best = 1e9;
    for (int i = 0; i < runs; i++) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<unsigned char> file = EncodeWithDefaults(r, level);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        *bytes = file.size();
    }
    return best;
}

} // namespace benchref

#endif /* BENCH_LIBPNG_REFERENCE_H */
