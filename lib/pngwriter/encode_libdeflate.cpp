/* PNG output through libdeflate: the rows compressed in one call, the chunks written here
 * (several times faster than zlib at level 9). */
#ifdef HAVE_LIBDEFLATE

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include <libdeflate.h>
#include <zlib.h>

#include "pngwriter_internal.h"

namespace pngw {

namespace {

struct CompressorFree {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

} // namespace

bool WritePng(const std::string &name, int width, int height, int level, const Encoded &enc)
{
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
        libdeflate_alloc_compressor(level < 0 ? 6 : level));
    if (!compressor) {
        ReportWrite(name, "out of memory");
        return false;
    }
    std::vector<unsigned char> idat(
        libdeflate_zlib_compress_bound(compressor.get(), enc.rows.size()));
    size_t n = libdeflate_zlib_compress(compressor.get(), enc.rows.data(), enc.rows.size(),
                                        idat.data(), idat.size());
    if (n == 0) {
        ReportWrite(name, "compression failed");
        return false;
    }

    std::vector<unsigned char> file;
    file.reserve(n + 128);
    PutHeader(file, width, height, enc.channels);
    constexpr size_t kMaxChunk = size_t{1} << 30;
    for (size_t at = 0; at < n; at += kMaxChunk)
        PutChunk(file, "IDAT", idat.data() + at, std::min(kMaxChunk, n - at));
    PutChunk(file, "IEND", nullptr, 0);
    return WriteAll(name, file.data(), file.size());
}

} // namespace pngw

#endif /* HAVE_LIBDEFLATE */
