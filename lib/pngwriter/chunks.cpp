/* The parts of a PNG file the encoders share: chunks, the header, writing the file. */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zlib.h>

#include "pngwriter_internal.h"

namespace pngw {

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
    if (n > 0)
        out.insert(out.end(), data, data + n);
    uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(n + 4));
    PutUint32(out, static_cast<uint32_t>(crc));
}

void PutHeader(std::vector<unsigned char> &out, int width, int height, int channels)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    out.insert(out.end(), signature, signature + 8);
    std::vector<unsigned char> ihdr;
    PutUint32(ihdr, static_cast<uint32_t>(width));
    PutUint32(ihdr, static_cast<uint32_t>(height));
    ihdr.push_back(8);                                  /* bit depth */
    ihdr.push_back(channels == 1 ? 0 : 2);              /* grey or RGB */
    ihdr.push_back(0);                                  /* deflate */
    ihdr.push_back(0);                                  /* adaptive filtering method */
    ihdr.push_back(0);                                  /* no interlace */
    PutChunk(out, "IHDR", ihdr.data(), ihdr.size());
}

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

} // namespace pngw
