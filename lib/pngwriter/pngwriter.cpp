/* The picture class: 16-bit RGB pixels in memory, lines, FreeType text and 8-bit PNG output
 * (grey-scale when every pixel is grey).  Scaling is in scale.cpp, the font faces in
 * fonts.cpp, the two encoders in encode_libdeflate.cpp and encode_libpng.cpp.
 *
 * Output is encoded with the row filter "none": for line drawings on a flat background it
 * gives both the smallest files and the fastest encoding. */
#include "pngwriter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pngwriter_internal.h"

using pngw::ClampColour;
using pngw::kMaxColour;
using pngw::To8Bit;

// Also serves close_banded, so a failure there carries the close prefix as well.
void pngw::ReportWrite(const std::string &name, const char *why)
{
    std::fprintf(stderr, "pngwriter::close: cannot write \"%s\": %s\n", name.c_str(), why);
}

/* ------------------------------------------------------------------------------------------
 * Construction and copying. */

pngwriter::pngwriter() : pngwriter(1, 1, 1.0, "out.png") {}

pngwriter::pngwriter(int width, int height, double backgroundcolour, const char *filename)
    : width_(std::max(1, width)), height_(std::max(1, height)),
      filename_(filename ? filename : "")
{
    // A NaN fails the comparison and becomes 0.0, black, so lround gets a value it can convert.
    double level = backgroundcolour > 0 ? std::min(backgroundcolour, 1.0) : 0.0;
    auto grey = static_cast<unsigned short>(std::lround(level * kMaxColour));
    // A new picture holds only levels_; pixels_ stays empty until promote(). The size is
    // multiplied as size_t, so a large width times height does not overflow int.
    levels_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_), grey);
}

// Every member is copied, the row marks included, so a copy of a tracked picture goes on tracking
// with the marks made so far.
pngwriter::pngwriter(const pngwriter &other) = default;
pngwriter &pngwriter::operator=(const pngwriter &other) = default;
pngwriter::pngwriter(pngwriter &&other) noexcept = default;
pngwriter &pngwriter::operator=(pngwriter &&other) noexcept = default;
pngwriter::~pngwriter() = default;

void pngwriter::setcompressionlevel(int level)
{
    compression_ = level < 0 ? -1 : std::min(level, 9);
}

// A null name is stored as the empty one, which close() and close_banded() refuse with a message.
void pngwriter::pngwriter_rename(const char *newname)
{
    filename_ = newname ? newname : "";
}

/* ------------------------------------------------------------------------------------------
 * Pixels and lines. */

long pngwriter::index(int x, int y) const
{
    // Callers test for a negative result before they use it as a subscript. The y axis is flipped
    // here: in a picture 4 wide and 3 high, (2, 3) gives 0 * 4 + 1 = 1, in the top row, and (1, 1)
    // gives 2 * 4 + 0 = 8, the start of the bottom row.
    if (x < 1 || x > width_ || y < 1 || y > height_)
        return -1;
    return static_cast<long>(height_ - y) * width_ + (x - 1);
}

// Copies each level into three equal channels, so the picture looks the same afterwards. Exactly
// one of levels_ and pixels_ holds the picture and grey_ says which; code that writes a coloured
// pixel must call this first. On an RGB picture it does nothing.
void pngwriter::promote()
{
    if (!grey_)
        return;
    pixels_.resize(levels_.size());
    for (size_t i = 0; i < levels_.size(); i++)
        pixels_[i] = Rgb{levels_[i], levels_[i], levels_[i]};
    levels_ = {};
    grey_ = false;
}

std::vector<unsigned char> pngwriter::pixel_bytes() const
{
    const unsigned char *p = grey_ ? reinterpret_cast<const unsigned char *>(levels_.data())
                                   : reinterpret_cast<const unsigned char *>(pixels_.data());
    const size_t n = grey_ ? levels_.size() * sizeof levels_[0] : pixels_.size() * sizeof(Rgb);
    return std::vector<unsigned char>(p, p + n);
}

// Here grey describes the incoming bytes and grey_ this picture. Equal kinds are copied row by
// row, grey bytes are widened for an RGB picture, and RGB bytes turn a grey picture into RGB
// first. Both sizes are checked before anything is changed.
bool pngwriter::put_rows(bool grey, const unsigned char *bytes, size_t size,
                         const std::vector<char> &rows)
{
    const size_t w = static_cast<size_t>(width_);
    const size_t pixel = grey ? sizeof(unsigned short) : sizeof(Rgb);
    if (rows.size() != static_cast<size_t>(height_) || size != w * height_ * pixel)
        return false;
    // Comes before the loop, so RGB bytes convert the picture even when no row is marked.
    if (!grey)
        promote();
    for (size_t row = 0; row < rows.size(); row++) {
        if (!rows[row])
            continue;
        // Rows taken over count as written to, just as drawn ones do.
        if (!touched_.empty())
            touched_[row] = 1;
        const unsigned char *from = bytes + row * w * pixel;
        if (grey_) {
            std::memcpy(&levels_[row * w], from, w * pixel);
        } else if (!grey) {
            std::memcpy(&pixels_[row * w], from, w * pixel);
        } else {
            for (size_t x = 0; x < w; x++) {
                unsigned short v;
                // Copied bytewise because the buffer need not be aligned for unsigned short.
                std::memcpy(&v, from + x * pixel, sizeof v);
                pixels_[row * w + x] = Rgb{v, v, v};
            }
        }
    }
    return true;
}

// Clamps the range to the picture; a range wholly outside leaves top below bottom and marks
// nothing. With a height of 10, y from -5 to 3 becomes 3 down to 1, which marks entries 7, 8 and
// 9.
void pngwriter::touch(long y1, long y2)
{
    if (touched_.empty())
        return;
    const long top = std::min(std::max(y1, y2), static_cast<long>(height_));
    const long bottom = std::max(std::min(y1, y2), 1L);
    for (long y = top; y >= bottom; y--)
        touched_[static_cast<size_t>(height_ - y)] = 1;
}

int pngwriter::read(int x, int y, int colour) const
{
    const long i = index(x, y);
    if (i < 0 || colour < 1 || colour > 3)
        return 0;
    // A grey picture has one level a pixel, which answers for all three channels.
    if (grey_)
        return levels_[i];
    const Rgb &p = pixels_[i];
    return colour == 1 ? p.r : colour == 2 ? p.g : p.b;
}

void pngwriter::plot(int x, int y, int red, int green, int blue)
{
    const long i = index(x, y);
    if (i < 0)
        return;
    // Marked only after the bounds check, so a point outside leaves no mark.
    touch(y, y);
    const Rgb c{static_cast<unsigned short>(ClampColour(red)),
                static_cast<unsigned short>(ClampColour(green)),
                static_cast<unsigned short>(ClampColour(blue))};
    // The colour is compared after clamping. A grey colour goes to levels_ only while the picture
    // is still grey; in an RGB picture it is stored as three channels.
    if (grey_ && c.r == c.g && c.g == c.b) {
        levels_[i] = c.r;
        return;
    }
    promote();
    pixels_[i] = c;
}

/* Bresenham along the major axis: step i puts the minor coordinate at
 * round(i * dminor / dmajor), halves rounded toward the start, the same pixels as the
 * step-by-step error term.  Only the steps whose major coordinate lies inside the picture
 * are walked, so lines with far-away end points cost no more than visible ones; the error
 * term of the first visible step is computed directly (128-bit, as ends may be 2^32 apart). */
void pngwriter::line(int xfrom, int yfrom, int xto, int yto, int red, int green, int blue)
{
    const Rgb colour{static_cast<unsigned short>(ClampColour(red)),
                     static_cast<unsigned short>(ClampColour(green)),
                     static_cast<unsigned short>(ClampColour(blue))};
    // Marks the visible rows between the two ends even where the line runs left or right of the
    // picture, so a mark means that the row may have changed, not that it did.
    touch(yfrom, yto);
    if (grey_ && colour.r == colour.g && colour.g == colour.b) {
        lineInto(levels_.data(), colour.r, xfrom, yfrom, xto, yto);
        return;
    }
    // Unlike plot() and blend(), this converts the picture even if no pixel of the coloured line
    // is visible.
    promote();
    lineInto(pixels_.data(), colour, xfrom, yfrom, xto, yto);
}

template <class Pixel>
void pngwriter::lineInto(Pixel *pixels, Pixel colour, int xfrom, int yfrom, int xto, int yto)
{
    // A line of zero length ends here too. Below, dx is therefore at least 1, and so is major,
    // which the division for offset needs.
    if (xfrom == xto) {     /* a vertical line: the pixels of its visible part, top down */
        if (xfrom < 1 || xfrom > width_)
            return;
        const int top = std::min(std::max(yfrom, yto), height_);
        const int bottom = std::max(std::min(yfrom, yto), 1);
        Pixel *p = &pixels[static_cast<size_t>(height_ - top) * width_ + (xfrom - 1)];
        for (int y = top; y >= bottom; y--, p += width_)
            *p = colour;
        return;
    }
    // Widened before subtracting, since the difference of two ints may not fit an int.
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
    // Steps before the start or past the end of the line are cut off. For a width of 100 and x
    // from -50 to 200, first is 1 + 50 = 51 and last is 100 + 50 = 150, which are the steps at x =
    // 1 and x = 100.
    first = std::max<int64_t>(first, 0);
    last = std::min(last, major);
    if (first > last)
        return;

    using Wide = __int128;
    // Adding major - 1 rather than major makes an exact half round down. With major 4 and minor 2,
    // step 1 gives (4 + 3) / 8 = 0 for 0.5 and step 3 gives (12 + 3) / 8 = 1 for 1.5. No term is
    // negative, so the truncating division rounds as intended.
    Wide offset = (Wide{2} * first * minor + major - 1) / (Wide{2} * major);
    /* The error term stays within a few times the line's extent: 64 bits hold it. */
    int64_t err = static_cast<int64_t>(Wide{2} * minor * (first + 1) - major -
                                       Wide{2} * major * offset);
    int64_t m = majorFrom + majorStep * first;
    int64_t n = minorFrom + minorStep * static_cast<int64_t>(offset);
    // A positive err means the next step lies more than half a pixel beyond n, so n moves on after
    // the current pixel is drawn. With major 4 and minor 2, err starts at 0 and the minor offsets
    // are 0, 0, 1, 1, 2.
    for (int64_t i = first; i <= last; i++) {
        const int64_t x = xMajor ? m : n;
        const int64_t y = xMajor ? n : m;
        // The major coordinate is already in range; this guards the minor one, which may enter and
        // leave the picture along the way.
        if (x >= 1 && x <= width_ && y >= 1 && y <= height_)
            pixels[static_cast<size_t>(height_ - y) * width_ + (x - 1)] = colour;
        if (err > 0) {
            n += minorStep;
            err -= 2 * major;
        }
        err += 2 * minor;
        m += majorStep;
    }
}

/* ------------------------------------------------------------------------------------------
 * Text. */

void pngwriter::blend(int x, int y, int coverage, int red, int green, int blue)
{
    const long i = index(x, y);
    // Pixels the glyph does not cover are left alone, so they neither mark a row nor turn a grey
    // picture into RGB.
    if (i < 0 || coverage <= 0)
        return;
    touch(y, y);
    // A weighted mean, with 127 added to round to nearest. Coverage 255 gives the colour itself;
    // coverage 128 of 0 over 65535 gives (127 * 65535 + 127) / 255 = 32639. The colour must
    // already be clamped, as drawText does, for the result to fit 16 bits.
    auto mix = [coverage](int colour, unsigned short old) {
        return static_cast<unsigned short>(
            (coverage * colour + (255 - coverage) * static_cast<int>(old) + 127) / 255);
    };
    if (grey_ && red == green && green == blue) {
        levels_[i] = mix(red, levels_[i]);
        return;
    }
    promote();
    Rgb &p = pixels_[i];
    p = Rgb{mix(red, p.r), mix(green, p.g), mix(blue, p.b)};
}

void pngwriter::plot_text(char *face_path, int fontsize, int x_start, int y_start,
                          double angle, char *text, int red, int green, int blue)
{
    drawText(face_path, fontsize, x_start, y_start, angle, text, red, green, blue);
}

void pngwriter::drawText(const char *face_path, int fontsize, int x_start, int y_start,
                         double angle, const char *text, int red, int green, int blue)
{
    // Held for the whole text, because the face is shared between pictures and FT_Set_Transform
    // changes its state.
    std::lock_guard<std::mutex> lock(pngw::FontMutex());
    // The face is loaded before text and fontsize are checked, with the size raised to at least 1;
    // a size below 1 then draws nothing.
    FT_Face face = pngw::LoadFace(face_path, std::max(fontsize, 1), "plot_text");
    if (!face || !text || fontsize < 1)
        return;
    red = ClampColour(red);
    green = ClampColour(green);
    blue = ClampColour(blue);

    // An infinite or NaN angle is drawn as upright text.
    const bool turned = angle != 0.0 && std::isfinite(angle);
    FT_Matrix turn;
    if (turned) {
        // FreeType matrices are 16.16 fixed point, where 0x10000 is 1.0. A quarter turn gives xx =
        // 0, xy = -65536 and yx = 65536, which sends an advance to the right straight up.
        turn.xx = static_cast<FT_Fixed>(std::lround(std::cos(angle) * 0x10000));
        turn.xy = static_cast<FT_Fixed>(std::lround(-std::sin(angle) * 0x10000));
        turn.yx = -turn.xy;
        turn.yy = turn.xx;
    }
    FT_Set_Transform(face, turned ? &turn : nullptr, nullptr);

    const bool kerning = FT_HAS_KERNING(face);
    FT_Vector pen{0, 0};    /* 26.6 offset of the pen from the start */
    FT_UInt previous = 0;
    // NextChar moves p past the character it reads, so the loop has no step of its own.
    for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p;) {
        FT_UInt glyph = FT_Get_Char_Index(face, pngw::NextChar(p));
        FT_Vector delta;
        // Index 0 stands for a character the font lacks, and such a glyph is not kerned on either
        // side.
        if (kerning && previous && glyph &&
            FT_Get_Kerning(face, previous, glyph, FT_KERNING_DEFAULT, &delta) == 0) {
            // The transform set on the face does not apply to kerning distances, so they are
            // turned here.
            if (turned)
                FT_Vector_Transform(&delta, &turn);
            pen.x += delta.x;
            pen.y += delta.y;
        }
        previous = glyph;
        /* Upright text, the common case, takes its glyphs rendered once from the cache. */
        pngw::Glyph turnedGlyph;
        // The cache holds upright glyphs only, so a turned one is rendered anew for each
        // character.
        if (turned)
            turnedGlyph = pngw::RenderGlyph(face, glyph);
        const pngw::Glyph &g = turned ? turnedGlyph : pngw::UntransformedGlyph(face, glyph);
        if (!g.rendered)
            continue;
        // Only the drawing position is cut to whole pixels; the pen keeps its fraction. With
        // advances of 7.5 pixels, or 480 units, the second and third glyphs start at 480 >> 6 = 7
        // and 960 >> 6 = 15.
        drawGlyph(g, x_start + (pen.x >> 6) + g.left, y_start + (pen.y >> 6) + g.top, red,
                  green, blue);
        pen.x += g.advance.x;
        pen.y += g.advance.y;
    }
    // Leaves the shared face upright for its next user.
    FT_Set_Transform(face, nullptr, nullptr);
}

/* Blends the glyph's coverage over the picture, its top left pixel at (left, top). */
void pngwriter::drawGlyph(const pngw::Glyph &g, long left, long top, int red, int green,
                          int blue)
{
    const unsigned rowBytes = static_cast<unsigned>(std::abs(g.pitch));
    for (unsigned r = 0; r < g.rows; r++) {
        // A negative pitch means the rows are stored bottom up, so with 5 rows the top one is at
        // index 4.
        const unsigned char *row =
            g.buffer.data() + static_cast<size_t>(g.pitch >= 0 ? r : g.rows - 1 - r) * rowBytes;
        // Bitmap rows run downwards while y runs upwards.
        const long py = top - static_cast<long>(r);
        for (unsigned c = 0; c < g.width; c++) {
            int coverage;
            // Grey values are scaled to 0..255, and the max keeps the divisor from being 0. Mono
            // bitmaps hold eight pixels a byte, highest bit first: column 10 is bit 5 of byte 1.
            // Other pixel modes draw nothing.
            if (g.pixelMode == FT_PIXEL_MODE_GRAY)
                coverage = row[c] * 255 / std::max(1, g.numGrays - 1);
            else if (g.pixelMode == FT_PIXEL_MODE_MONO)
                coverage = (row[c >> 3] >> (7 - (c & 7))) & 1 ? 255 : 0;
            else
                continue;
            const long px = left + static_cast<long>(c);
            // Tested as long, before the casts, so that a far-off position cannot wrap into the
            // picture.
            if (px >= 1 && px <= width_ && py >= 1 && py <= height_)
                blend(static_cast<int>(px), static_cast<int>(py), coverage, red, green, blue);
        }
    }
}

int pngwriter::get_text_width(char *face_path, int fontsize, char *text)
{
    std::lock_guard<std::mutex> lock(pngw::FontMutex());
    FT_Face face = pngw::LoadFace(face_path, std::max(fontsize, 1), "get_text_width");
    if (!face || !text || fontsize < 1)
        return 0;
    FT_Set_Transform(face, nullptr, nullptr);

    const bool kerning = FT_HAS_KERNING(face);
    long width = 0;     /* 26.6 */
    FT_UInt previous = 0;
    // Follows the same character and kerning steps as drawText; keep the two loops alike so that
    // the width matches the text drawn.
    for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p;) {
        FT_UInt glyph = FT_Get_Char_Index(face, pngw::NextChar(p));
        FT_Vector delta;
        if (kerning && previous && glyph &&
            FT_Get_Kerning(face, previous, glyph, FT_KERNING_DEFAULT, &delta) == 0)
            width += delta.x;
        previous = glyph;
        const pngw::Glyph &g = pngw::UntransformedGlyph(face, glyph);
        if (g.loaded)
            width += g.advance.x;
    }
    // From 26.6 units to pixels: 1000 units give 15, not 15.625.
    return static_cast<int>(width / 64);
}

/* ------------------------------------------------------------------------------------------
 * Output. */

/* The picture as 8-bit grey rows, false (and enc unfinished) at the first pixel whose
 * channels differ once cut to 8 bits: then the file is RGB.  Pictures are grey but for
 * coloured drawing, so that pixel is usually met at once or never. */
bool pngwriter::greyRows(pngw::Encoded &enc) const
{
    enc.channels = 1;
    // One byte more than the pixels, for the filter type that PNG puts before each row.
    enc.stride = static_cast<size_t>(width_) + 1;
    enc.rows.resize(enc.stride * height_);
    if (grey_) {
        const unsigned short *level = levels_.data();
        for (int y = 0; y < height_; y++) {
            unsigned char *out = enc.rows.data() + y * enc.stride;
            *out++ = 0;     /* filter type "none" */
            for (int x = 0; x < width_; x++)
                *out++ = To8Bit(*level++);
        }
        return true;
    }
    const Rgb *src = pixels_.data();
    for (int y = 0; y < height_; y++) {
        unsigned char *out = enc.rows.data() + y * enc.stride;
        *out++ = 0;     /* filter type "none" */
        for (int x = 0; x < width_; x++, src++) {
            const unsigned char r = To8Bit(src->r);
            // Equal 16-bit channels give equal bytes, so To8Bit is applied to green and blue only
            // when the channels differ.
            if ((src->r != src->g || src->g != src->b) &&
                (r != To8Bit(src->g) || r != To8Bit(src->b)))
                return false;
            *out++ = r;
        }
    }
    return true;
}

// Reads pixels_, so the picture must not be grey. encodeRows ensures this, as greyRows returns
// false only for RGB pictures. Each field and byte that greyRows left behind is overwritten.
void pngwriter::rgbRows(pngw::Encoded &enc) const
{
    enc.channels = 3;
    enc.stride = static_cast<size_t>(width_) * 3 + 1;
    enc.rows.resize(enc.stride * height_);
    const Rgb *src = pixels_.data();
    for (int y = 0; y < height_; y++) {
        unsigned char *out = enc.rows.data() + y * enc.stride;
        *out++ = 0;
        for (int x = 0; x < width_; x++, src++) {
            *out++ = To8Bit(src->r);
            *out++ = To8Bit(src->g);
            *out++ = To8Bit(src->b);
        }
    }
}

/* Grey when every pixel has equal channels once cut to 8 bits: the file looks the same. */
void pngwriter::encodeRows(pngw::Encoded &enc) const
{
    if (!greyRows(enc))
        rgbRows(enc);
}

void pngwriter::close()
{
    if (filename_.empty()) {
        pngw::ReportWrite(filename_, "no file name");
        return;
    }
    pngw::Encoded enc;
    encodeRows(enc);
    pngw::WritePng(filename_, width_, height_, compression_, enc);
}

bool pngwriter::close_banded(const std::vector<unsigned char> &previous,
                             std::vector<unsigned char> &next, int *compressed,
                             const std::vector<char> *same)
{
    // Cleared first, so an early return leaves no stale record. previous must be a different
    // vector, or its bands would be lost here before they are used.
    next.clear();
    if (filename_.empty()) {
        pngw::ReportWrite(filename_, "no file name");
        return false;
    }
    pngw::Encoded enc;
    pngw::SameRows rows;
    // An RGB picture may still be written as grey, which only a look at its pixels can settle, so
    // it is converted in full and same is not used.
    if (same && grey_) {
        /* Grey whatever the rows: only those of bands compressed anew are converted. */
        enc.channels = 1;
        enc.stride = static_cast<size_t>(width_) + 1;
        enc.rows.resize(enc.stride * height_);
        rows.same = same;
        // Fills rows first to first + count - 1 of enc on request; until then they hold no picture
        // data. The lambda refers to this picture and to the local enc, so it must not be kept
        // beyond the WriteBanded call.
        rows.convert = [this, &enc](size_t first, size_t count) {
            for (size_t y = first; y < first + count; y++) {
                unsigned char *out = enc.rows.data() + y * enc.stride;
                const unsigned short *level = levels_.data() + y * width_;
                *out++ = 0;     /* filter type "none" */
                for (int x = 0; x < width_; x++)
                    *out++ = To8Bit(*level++);
            }
        };
    } else {
        encodeRows(enc);
    }
    // After a full conversion, rows is passed as constructed, with neither same nor convert set.
    return pngw::WriteBanded(filename_, width_, height_, compression_, enc, bandRows_,
                             previous, next, compressed, rows);
}
