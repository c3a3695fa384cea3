/* The picture class: 16-bit RGB pixels in memory, lines, FreeType text, box-filter scaling
 * and 8-bit PNG output (grey-scale when every pixel is grey).
 *
 * Output is encoded with the row filter "none": for line drawings on a flat background it
 * gives both the smallest files and the fastest encoding.  With libdeflate the rows are
 * compressed by it and the PNG chunks are written here (several times faster than zlib at
 * level 9); without it libpng writes the file. */
#include "pngwriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <sys/stat.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <zlib.h>
#ifdef HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

/* FreeType's error texts, built from its error list as its documentation shows (the
 * library itself is usually built without them). */
#undef FTERRORS_H_
#define FT_ERRORDEF(e, v, s) {e, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST {0, nullptr}};
static const struct {
    int code;
    const char *message;
} kFreeTypeErrors[] =
#include FT_ERRORS_H

namespace {

const char *FreeTypeMessage(FT_Error err)
{
    for (const auto &e : kFreeTypeErrors)
        if (e.message && e.code == err)
            return e.message;
    return nullptr;
}

constexpr int kMaxColour = 65535;
constexpr int kDpi = 100;
/* The largest picture scale_k makes, in pixels (1.5 GB of samples). */
constexpr double kMaxScaledPixels = 268435456.0;

int ClampColour(int v)
{
    return std::clamp(v, 0, kMaxColour);
}

unsigned char To8Bit(unsigned v)
{
    return static_cast<unsigned char>((v * 255u + 32767u) / 65535u);
}

/* ---------------------------------------------------------------------------------------
 * Font faces, loaded once per file and kept for later calls.  An entry is reused while the
 * file at its path is still the same file (device, inode, size, modification time), so a
 * font that is replaced, removed or reached through another working directory behaves as if
 * it were opened afresh at each call. */

struct FontFile {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;

    bool operator==(const FontFile &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

struct CachedFace {
    std::string path;
    FontFile file;
    FT_Face face;
    long charSize;   /* 26.6 size last set on the face, 0 before */
};

class FaceCache {
public:
    static constexpr size_t kMaxFaces = 8;

    ~FaceCache()
    {
        for (CachedFace &c : faces_)
            FT_Done_Face(c.face);
        if (library_)
            FT_Done_FreeType(library_);
    }

    std::mutex &mutex() { return mutex_; }

    /* The face of path set to fontsize points at 100 dpi, or null after printing why it
     * cannot be used.  Call with the mutex held. */
    FT_Face face(const char *path, int fontsize, const char *caller)
    {
        if (!path) {
            Report(caller, "(null)", "no font file named");
            return nullptr;
        }
        struct stat st;
        if (stat(path, &st) != 0) {
            Report(caller, path, std::strerror(errno));
            return nullptr;
        }
        FontFile file{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
        CachedFace *entry = Find(path, file);
        if (!entry && !(entry = Load(path, file, caller)))
            return nullptr;
        long charSize = static_cast<long>(fontsize) * 64;
        if (entry->charSize != charSize) {
            FT_Error err = FT_Set_Char_Size(entry->face, 0, charSize, kDpi, kDpi);
            if (err) {
                entry->charSize = 0;
                ReportFt(caller, path, err);
                return nullptr;
            }
            entry->charSize = charSize;
        }
        return entry->face;
    }

private:
    static void Report(const char *caller, const char *path, const char *why)
    {
        std::fprintf(stderr, "pngwriter::%s: cannot load font \"%s\": %s\n", caller, path, why);
    }

    static void ReportFt(const char *caller, const char *path, FT_Error err)
    {
        const char *why = FreeTypeMessage(err);
        char text[40];
        if (!why) {
            std::snprintf(text, sizeof text, "FreeType error %d", err);
            why = text;
        }
        Report(caller, path, why);
    }

    CachedFace *Find(const char *path, const FontFile &file)
    {
        for (auto it = faces_.begin(); it != faces_.end(); ++it) {
            if (it->path != path)
                continue;
            if (it->file == file)
                return &*it;
            FT_Done_Face(it->face);     /* the file has changed: load it again */
            faces_.erase(it);
            return nullptr;
        }
        return nullptr;
    }

    CachedFace *Load(const char *path, const FontFile &file, const char *caller)
    {
        FT_Error err = 0;
        if (!library_ && (err = FT_Init_FreeType(&library_)) != 0) {
            library_ = nullptr;
            ReportFt(caller, path, err);
            return nullptr;
        }
        FT_Face face = nullptr;
        if ((err = FT_New_Face(library_, path, 0, &face)) != 0) {
            ReportFt(caller, path, err);
            return nullptr;
        }
        if (faces_.size() >= kMaxFaces) {
            FT_Done_Face(faces_.front().face);
            faces_.erase(faces_.begin());
        }
        faces_.push_back(CachedFace{path, file, face, 0});
        return &faces_.back();
    }

    std::mutex mutex_;
    FT_Library library_ = nullptr;
    std::vector<CachedFace> faces_;
};

FaceCache &Faces()
{
    static FaceCache cache;
    return cache;
}

/* Next character of UTF-8 text; a byte that does not start a valid sequence is taken as
 * Latin-1. */
FT_ULong NextChar(const unsigned char *&p)
{
    unsigned c = *p++;
    int more = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
    if (c >= 0xF5)
        more = 0;
    FT_ULong cp = more == 3 ? c & 0x07 : more == 2 ? c & 0x0F : c & 0x1F;
    for (int i = 0; i < more; i++)
        if ((p[i] & 0xC0) != 0x80)
            return c;
    if (!more)
        return c;
    for (int i = 0; i < more; i++)
        cp = (cp << 6) | (p[i] & 0x3F);
    p += more;
    return cp;
}

/* ---------------------------------------------------------------------------------------
 * PNG output. */

struct Encoded {
    int channels;                       /* 1 grey, 3 RGB */
    size_t stride;                      /* bytes per row, the filter byte included */
    std::vector<unsigned char> rows;    /* each row: filter byte 0, then 8-bit samples */
};

void ReportWrite(const std::string &name, const char *why)
{
    std::fprintf(stderr, "pngwriter::close: cannot write \"%s\": %s\n", name.c_str(), why);
}

#ifdef HAVE_LIBDEFLATE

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

#else /* libpng */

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

#endif

/* ---------------------------------------------------------------------------------------
 * Scaling: for each new pixel along one axis, the old pixels under its footprint
 * [i / k, (i + 1) / k) and the share of the footprint each covers. */

struct Tap {
    int src;
    float weight;
};

std::vector<std::vector<Tap>> BoxTaps(int srcSize, int dstSize, double k)
{
    std::vector<std::vector<Tap>> taps(static_cast<size_t>(dstSize));
    for (int i = 0; i < dstSize; i++) {
        double lo = std::min(i / k, static_cast<double>(srcSize));
        double hi = std::min((i + 1) / k, static_cast<double>(srcSize));
        if (hi - lo < 1e-9) {   /* footprint past the old edge: repeat the last pixel */
            taps[i].push_back({std::min(srcSize - 1, static_cast<int>(lo)), 1.0f});
            continue;
        }
        int first = static_cast<int>(std::floor(lo));
        int last = std::min(srcSize - 1, static_cast<int>(std::ceil(hi)) - 1);
        for (int s = first; s <= last; s++) {
            double share = std::min(hi, s + 1.0) - std::max(lo, static_cast<double>(s));
            if (share > 0)
                taps[i].push_back({s, static_cast<float>(share / (hi - lo))});
        }
    }
    return taps;
}

} // namespace

/* ------------------------------------------------------------------------------------------
 * Construction and copying. */

pngwriter::pngwriter() : pngwriter(1, 1, 1.0, "out.png") {}

pngwriter::pngwriter(int width, int height, double backgroundcolour, const char *filename)
    : width_(std::max(1, width)), height_(std::max(1, height)),
      filename_(filename ? filename : "")
{
    double level = backgroundcolour > 0 ? std::min(backgroundcolour, 1.0) : 0.0;
    auto grey = static_cast<unsigned short>(std::lround(level * kMaxColour));
    pixels_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_),
                   Rgb{grey, grey, grey});
}

pngwriter::pngwriter(const pngwriter &other) = default;
pngwriter &pngwriter::operator=(const pngwriter &other) = default;
pngwriter::~pngwriter() = default;

void pngwriter::setcompressionlevel(int level)
{
    compression_ = level < 0 ? -1 : std::min(level, 9);
}

void pngwriter::pngwriter_rename(const char *newname)
{
    filename_ = newname ? newname : "";
}

/* ------------------------------------------------------------------------------------------
 * Pixels and lines. */

pngwriter::Rgb *pngwriter::pixel(int x, int y)
{
    if (x < 1 || x > width_ || y < 1 || y > height_)
        return nullptr;
    return &pixels_[static_cast<size_t>(height_ - y) * width_ + (x - 1)];
}

const pngwriter::Rgb *pngwriter::pixel(int x, int y) const
{
    return const_cast<pngwriter *>(this)->pixel(x, y);
}

int pngwriter::read(int x, int y, int colour) const
{
    const Rgb *p = pixel(x, y);
    if (!p)
        return 0;
    switch (colour) {
    case 1: return p->r;
    case 2: return p->g;
    case 3: return p->b;
    default: return 0;
    }
}

void pngwriter::plot(int x, int y, int red, int green, int blue)
{
    if (Rgb *p = pixel(x, y))
        *p = Rgb{static_cast<unsigned short>(ClampColour(red)),
                 static_cast<unsigned short>(ClampColour(green)),
                 static_cast<unsigned short>(ClampColour(blue))};
}

/* Bresenham along the major axis: step i puts the minor coordinate at
 * round(i * dminor / dmajor), halves rounded toward the start, the same pixels as the
 * step-by-step error term.  Only the steps whose major coordinate lies inside the picture
 * are walked, so lines with far-away end points cost no more than visible ones; the error
 * term of the first visible step is computed directly (128-bit, as ends may be 2^32 apart). */
void pngwriter::line(int xfrom, int yfrom, int xto, int yto, int red, int green, int blue)
{
    const int64_t dx = std::abs(static_cast<int64_t>(xto) - xfrom);
    const int64_t dy = std::abs(static_cast<int64_t>(yto) - yfrom);
    const bool xMajor = dx >= dy;
    const int64_t major = xMajor ? dx : dy;
    const int64_t minor = xMajor ? dy : dx;
    const int64_t majorFrom = xMajor ? xfrom : yfrom;
    const int64_t minorFrom = xMajor ? yfrom : xfrom;
    const int majorStep = (xMajor ? xto >= xfrom : yto >= yfrom) ? 1 : -1;
    const int minorStep = (xMajor ? yto >= yfrom : xto >= xfrom) ? 1 : -1;
    const int64_t limit = xMajor ? width_ : height_;

    /* Steps i in [first, last] have their major coordinate in 1..limit. */
    int64_t first = majorStep > 0 ? 1 - majorFrom : majorFrom - limit;
    int64_t last = majorStep > 0 ? limit - majorFrom : majorFrom - 1;
    first = std::max<int64_t>(first, 0);
    last = std::min(last, major);
    if (major == 0) {
        plot(xfrom, yfrom, red, green, blue);
        return;
    }
    if (first > last)
        return;

    using Wide = __int128;
    Wide offset = (Wide{2} * first * minor + major - 1) / (Wide{2} * major);
    Wide err = Wide{2} * minor * (first + 1) - major - Wide{2} * major * offset;
    int64_t m = majorFrom + majorStep * first;
    int64_t n = minorFrom + minorStep * static_cast<int64_t>(offset);
    for (int64_t i = first; i <= last; i++) {
        if (n >= INT_MIN && n <= INT_MAX) {
            if (xMajor)
                plot(static_cast<int>(m), static_cast<int>(n), red, green, blue);
            else
                plot(static_cast<int>(n), static_cast<int>(m), red, green, blue);
        }
        if (err > 0) {
            n += minorStep;
            err -= Wide{2} * major;
        }
        err += Wide{2} * minor;
        m += majorStep;
    }
}

/* ------------------------------------------------------------------------------------------
 * Text. */

void pngwriter::blend(int x, int y, int coverage, int red, int green, int blue)
{
    Rgb *p = pixel(x, y);
    if (!p || coverage <= 0)
        return;
    auto mix = [coverage](int colour, unsigned short old) {
        return static_cast<unsigned short>(
            (coverage * colour + (255 - coverage) * static_cast<int>(old) + 127) / 255);
    };
    *p = Rgb{mix(red, p->r), mix(green, p->g), mix(blue, p->b)};
}

void pngwriter::plot_text(char *face_path, int fontsize, int x_start, int y_start,
                          double angle, char *text, int red, int green, int blue)
{
    drawText(face_path, fontsize, x_start, y_start, angle, text, red, green, blue);
}

void pngwriter::drawText(const char *face_path, int fontsize, int x_start, int y_start,
                         double angle, const char *text, int red, int green, int blue)
{
    FaceCache &cache = Faces();
    std::lock_guard<std::mutex> lock(cache.mutex());
    FT_Face face = cache.face(face_path, std::max(fontsize, 1), "plot_text");
    if (!face || !text || fontsize < 1)
        return;
    red = ClampColour(red);
    green = ClampColour(green);
    blue = ClampColour(blue);

    const bool turned = angle != 0.0 && std::isfinite(angle);
    FT_Matrix turn;
    if (turned) {
        turn.xx = static_cast<FT_Fixed>(std::lround(std::cos(angle) * 0x10000));
        turn.xy = static_cast<FT_Fixed>(std::lround(-std::sin(angle) * 0x10000));
        turn.yx = -turn.xy;
        turn.yy = turn.xx;
    }
    FT_Set_Transform(face, turned ? &turn : nullptr, nullptr);

    const bool kerning = FT_HAS_KERNING(face);
    FT_Vector pen{0, 0};    /* 26.6 offset of the pen from the start */
    FT_UInt previous = 0;
    for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p;) {
        FT_UInt glyph = FT_Get_Char_Index(face, NextChar(p));
        FT_Vector delta;
        if (kerning && previous && glyph &&
            FT_Get_Kerning(face, previous, glyph, FT_KERNING_DEFAULT, &delta) == 0) {
            if (turned)
                FT_Vector_Transform(&delta, &turn);
            pen.x += delta.x;
            pen.y += delta.y;
        }
        previous = glyph;
        if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT) != 0 ||
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
            continue;

        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap &bm = slot->bitmap;
        const long left = x_start + (pen.x >> 6) + slot->bitmap_left;
        const long top = y_start + (pen.y >> 6) + slot->bitmap_top;
        const unsigned rowBytes = static_cast<unsigned>(std::abs(bm.pitch));
        for (unsigned r = 0; r < bm.rows; r++) {
            const unsigned char *row =
                bm.buffer + static_cast<size_t>(bm.pitch >= 0 ? r : bm.rows - 1 - r) * rowBytes;
            const long py = top - static_cast<long>(r);
            for (unsigned c = 0; c < bm.width; c++) {
                int coverage;
                if (bm.pixel_mode == FT_PIXEL_MODE_GRAY)
                    coverage = row[c] * 255 / std::max(1, bm.num_grays - 1);
                else if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
                    coverage = (row[c >> 3] >> (7 - (c & 7))) & 1 ? 255 : 0;
                else
                    continue;
                const long px = left + static_cast<long>(c);
                if (px >= 1 && px <= width_ && py >= 1 && py <= height_)
                    blend(static_cast<int>(px), static_cast<int>(py), coverage, red, green,
                          blue);
            }
        }
        pen.x += slot->advance.x;
        pen.y += slot->advance.y;
    }
    FT_Set_Transform(face, nullptr, nullptr);
}

int pngwriter::get_text_width(char *face_path, int fontsize, char *text)
{
    FaceCache &cache = Faces();
    std::lock_guard<std::mutex> lock(cache.mutex());
    FT_Face face = cache.face(face_path, std::max(fontsize, 1), "get_text_width");
    if (!face || !text || fontsize < 1)
        return 0;
    FT_Set_Transform(face, nullptr, nullptr);

    const bool kerning = FT_HAS_KERNING(face);
    long width = 0;     /* 26.6 */
    FT_UInt previous = 0;
    for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p;) {
        FT_UInt glyph = FT_Get_Char_Index(face, NextChar(p));
        FT_Vector delta;
        if (kerning && previous && glyph &&
            FT_Get_Kerning(face, previous, glyph, FT_KERNING_DEFAULT, &delta) == 0)
            width += delta.x;
        previous = glyph;
        if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT) == 0)
            width += face->glyph->advance.x;
    }
    return static_cast<int>(width / 64);
}

/* ------------------------------------------------------------------------------------------
 * Output and scaling. */

void pngwriter::close()
{
    if (filename_.empty()) {
        ReportWrite(filename_, "no file name");
        return;
    }
    /* Grey when every pixel has equal channels once cut to 8 bits: the file looks the same. */
    bool grey = std::all_of(pixels_.begin(), pixels_.end(), [](const Rgb &p) {
        return (p.r == p.g && p.g == p.b) ||
               (To8Bit(p.r) == To8Bit(p.g) && To8Bit(p.g) == To8Bit(p.b));
    });
    Encoded enc;
    enc.channels = grey ? 1 : 3;
    enc.stride = static_cast<size_t>(width_) * enc.channels + 1;
    enc.rows.resize(enc.stride * height_);
    const Rgb *src = pixels_.data();
    for (int y = 0; y < height_; y++) {
        unsigned char *out = enc.rows.data() + y * enc.stride;
        *out++ = 0;     /* filter type "none" */
        for (int x = 0; x < width_; x++, src++) {
            if (grey) {
                *out++ = To8Bit(src->r);
            } else {
                *out++ = To8Bit(src->r);
                *out++ = To8Bit(src->g);
                *out++ = To8Bit(src->b);
            }
        }
    }
    WritePng(filename_, width_, height_, compression_, enc);
}

void pngwriter::scale_k(double k)
{
    const double newWidth = std::ceil(k * width_);
    const double newHeight = std::ceil(k * height_);
    if (!(k > 0) || !(newWidth * newHeight <= kMaxScaledPixels)) {
        std::fprintf(stderr, "pngwriter::scale_k: cannot scale %dx%d by %g\n", width_,
                     height_, k);
        return;
    }
    const int w = static_cast<int>(newWidth);
    const int h = static_cast<int>(newHeight);
    const auto across = BoxTaps(width_, w, k);
    const auto down = BoxTaps(height_, h, k);

    /* Along the rows first, into floats, then down the columns. */
    std::vector<float> rows(static_cast<size_t>(w) * height_ * 3);
    for (int y = 0; y < height_; y++) {
        const Rgb *src = &pixels_[static_cast<size_t>(y) * width_];
        float *out = &rows[static_cast<size_t>(y) * w * 3];
        for (int x = 0; x < w; x++, out += 3) {
            float r = 0, g = 0, b = 0;
            for (const Tap &t : across[x]) {
                r += t.weight * src[t.src].r;
                g += t.weight * src[t.src].g;
                b += t.weight * src[t.src].b;
            }
            out[0] = r;
            out[1] = g;
            out[2] = b;
        }
    }
    auto toColour = [](float v) {
        return static_cast<unsigned short>(ClampColour(static_cast<int>(std::lround(v))));
    };
    std::vector<Rgb> scaled(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            float r = 0, g = 0, b = 0;
            for (const Tap &t : down[y]) {
                const float *in = &rows[(static_cast<size_t>(t.src) * w + x) * 3];
                r += t.weight * in[0];
                g += t.weight * in[1];
                b += t.weight * in[2];
            }
            scaled[static_cast<size_t>(y) * w + x] = Rgb{toColour(r), toColour(g), toColour(b)};
        }
    }
    pixels_ = std::move(scaled);
    width_ = w;
    height_ = h;
}
