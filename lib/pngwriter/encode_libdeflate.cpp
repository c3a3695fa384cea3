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

bool WriteAll(const std::string &name, const unsigned char *data, size_t n)
{
    FILE *f = std::fopen(name.c_str(), "wb");
    if (!f) {
        ReportWrite(name, std::strerror(errno));
        return false;
    }
    size_t done = std::fwrite(data, 1, n, f);
    int saved = errno;
    if (std::fclose(f) != 0 && done == n) {
        saved = errno;
        done = 0;
    }
    if (done != n) {
        ReportWrite(name, std::strerror(saved));
        return false;
    }
    return true;
}

void PutUint32(std::vector<unsigned char> &out, uint32_t v)
{
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

void PutChunk(std::vector<unsigned char> &out, const char *type, const unsigned char *data,
              size_t n)
{
    PutUint32(out, static_cast<uint32_t>(n));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + n);
    uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(n + 4));
    PutUint32(out, static_cast<uint32_t>(crc));
}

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

    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<unsigned char> file(signature, signature + 8);
    file.reserve(n + 128);
    std::vector<unsigned char> ihdr;
    PutUint32(ihdr, static_cast<uint32_t>(width));
    PutUint32(ihdr, static_cast<uint32_t>(height));
    ihdr.push_back(8);                                  /* bit depth */
    ihdr.push_back(enc.channels == 1 ? 0 : 2);          /* grey or RGB */
    ihdr.push_back(0);                                  /* deflate */
    ihdr.push_back(0);                                  /* adaptive filtering method */
    ihdr.push_back(0);                                  /* no interlace */
    PutChunk(file, "IHDR", ihdr.data(), ihdr.size());
    constexpr size_t kMaxChunk = size_t{1} << 30;
    for (size_t at = 0; at < n; at += kMaxChunk)
        PutChunk(file, "IDAT", idat.data() + at, std::min(kMaxChunk, n - at));
    PutChunk(file, "IEND", nullptr, 0);
    return WriteAll(name, file.data(), file.size());
}

} // namespace pngw

#endif /* HAVE_LIBDEFLATE */
