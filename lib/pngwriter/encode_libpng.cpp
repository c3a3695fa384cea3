/* PNG output through libpng, for builds without libdeflate. */
#ifndef HAVE_LIBDEFLATE

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <png.h>
#include <zlib.h>

#include "pngwriter_internal.h"

namespace pngw {

namespace {

struct PngFailure {
    const std::string *name;
    jmp_buf jump;
};

[[noreturn]] void PngError(png_structp png, png_const_charp message)
{
    auto *failure = static_cast<PngFailure *>(png_get_error_ptr(png));
    ReportWrite(*failure->name, message);
    longjmp(failure->jump, 1);
}

void PngWarning(png_structp, png_const_charp) {}

/* No C++ object with a destructor may live in this function's frame: libpng leaves it by
 * longjmp on failure. */
bool EncodeWithLibpng(FILE *f, const std::string &name, int width, int height, int level,
                      const Encoded &enc, png_bytep *rowPointers)
{
    PngFailure failure;
    failure.name = &name;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, PngError,
                                              PngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        ReportWrite(name, "out of memory");
        return false;
    }
    if (setjmp(failure.jump)) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, level < 0 ? Z_DEFAULT_COMPRESSION : level);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 8, enc.channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    png_write_image(png, rowPointers);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool WritePng(const std::string &name, int width, int height, int level, const Encoded &enc)
{
    std::vector<png_bytep> rowPointers(static_cast<size_t>(height));
    for (int y = 0; y < height; y++)
        rowPointers[y] = const_cast<png_bytep>(enc.rows.data() + y * enc.stride + 1);
    FILE *f = std::fopen(name.c_str(), "wb");
    if (!f) {
        ReportWrite(name, std::strerror(errno));
        return false;
    }
    bool ok = EncodeWithLibpng(f, name, width, height, level, enc, rowPointers.data());
    bool flushed = !std::ferror(f);
    int saved = errno;
    if (std::fclose(f) != 0 && flushed) {
        saved = errno;
        flushed = false;
    }
    if (ok && !flushed)
        ReportWrite(name, std::strerror(saved));
    return ok && flushed;
}

} // namespace pngw

#endif /* !HAVE_LIBDEFLATE */
