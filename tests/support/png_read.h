/* A PNG file read back to 8-bit pixel rows (libpng's simplified reader), for the tests and
 * the benchmarks. */
#ifndef HELI_TEST_PNG_READ_H
#define HELI_TEST_PNG_READ_H

#include <png.h>

#include <cstring>
#include <string>
#include <vector>

namespace heli_test {

struct PngPixels {
    png_uint_32 width = 0, height = 0;
    bool colour = false;                  /* the file holds colour, not grey */
    int channels = 0;                     /* bytes a pixel in `pixels`: 3 RGB, 1 grey */
    std::vector<unsigned char> pixels;    /* rows of width * channels bytes; empty when the
                                             file cannot be read */
};

/* The pixels of a PNG file as RGB rows; with `keepGrey`, a grey file's as grey rows. */
inline PngPixels ReadPng(const std::string &path, bool keepGrey = false)
{
    PngPixels p;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return p;
    p.width = image.width;
    p.height = image.height;
    p.colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
    p.channels = p.colour || !keepGrey ? 3 : 1;
    image.format = p.channels == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    p.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, p.pixels.data(), 0, nullptr))
        p.pixels.clear();
    return p;
}

} // namespace heli_test

#endif /* HELI_TEST_PNG_READ_H */
