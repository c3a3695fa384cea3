/* What the files of the picture class share: colour helpers, the encoded rows and the two
 * encoders that write them, and the font faces. */
#ifndef PNGWRITER_INTERNAL_H
#define PNGWRITER_INTERNAL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace pngw {

constexpr int kMaxColour = 65535;

inline int ClampColour(int v)
{
    return std::clamp(v, 0, kMaxColour);
}

inline unsigned char To8Bit(unsigned v)
{
    return static_cast<unsigned char>((v * 255u + 32767u) / 65535u);
}

/* ---- PNG output ---- */

struct Encoded {
    int channels;                       /* 1 grey, 3 RGB */
    size_t stride;                      /* bytes per row, the filter byte included */
    std::vector<unsigned char> rows;    /* each row: filter byte 0, then 8-bit samples */
};

/* One line on the standard error stream: the file cannot be written, and why. */
void ReportWrite(const std::string &name, const char *why);
/* Big-endian 32-bit value; a chunk with its length and check value; the signature and
 * IHDR of an 8-bit grey (channels 1) or RGB picture. */
void PutUint32(std::vector<unsigned char> &out, uint32_t v);
void PutChunk(std::vector<unsigned char> &out, const char *type, const unsigned char *data,
              size_t n);
void PutHeader(std::vector<unsigned char> &out, int width, int height, int channels);
/* Writes n bytes as the whole file `name`; false after reporting a failure. */
bool WriteAll(const std::string &name, const unsigned char *data, size_t n);
/* Writes the rows as a PNG file (libdeflate or libpng, whichever the build has); false
 * after reporting a failure. */
bool WritePng(const std::string &name, int width, int height, int level, const Encoded &enc);

/* Writes the rows as a PNG file compressed in bands of bandRows rows (0: a size of its own
 * choosing), reusing the segments of `previous` whose rows are unchanged; `next` gets the
 * new band record, `compressed` (when not null) the number of bands compressed anew.  False
 * after reporting a failure, `next` then empty. */
/* With `same` (one entry a row, set where the row is that of the picture `previous` was
 * made of) and `convert` (fills rows first..first+count-1 of enc), the rows of enc are
 * filled only where a band is compressed anew: a band whose rows and window are all the
 * same takes its record entry unchecked.  Without them enc is filled already. */
struct SameRows {
    const std::vector<char> *same = nullptr;
    std::function<void(size_t first, size_t count)> convert;
};
bool WriteBanded(const std::string &name, int width, int height, int level, Encoded &enc,
                 int bandRows, const std::vector<unsigned char> &previous,
                 std::vector<unsigned char> &next, int *compressed, const SameRows &rows = {});

/* ---- font faces ---- */

/* Guards the faces and FreeType; held around every use of a face. */
std::mutex &FontMutex();
/* The face of path set to fontsize points at 100 dpi, or null after printing why it cannot
 * be used (the message names `caller`).  Faces are loaded once per file and kept while the
 * file stays the same.  Call with FontMutex() held. */
FT_Face LoadFace(const char *path, int fontsize, const char *caller);
/* A glyph of a face as loaded (FT_LOAD_DEFAULT) and rendered (FT_RENDER_MODE_NORMAL)
 * without a transform: its advance and its bitmap, kept so that text drawn again and
 * again renders each glyph once. */
struct Glyph {
    bool loaded = false;        /* FT_Load_Glyph succeeded: the advance holds */
    bool rendered = false;      /* FT_Render_Glyph succeeded too: the bitmap holds */
    FT_Vector advance{0, 0};    /* 26.6 */
    int left = 0, top = 0;      /* bitmap_left, bitmap_top */
    unsigned rows = 0, width = 0;
    int pitch = 0;
    unsigned char pixelMode = 0;
    unsigned short numGrays = 0;
    std::vector<unsigned char> buffer;   /* rows * |pitch| bytes, as FreeType laid them */
};

/* The glyph loaded and rendered with the face's transform as set; call with FontMutex()
 * held. */
Glyph RenderGlyph(FT_Face face, FT_UInt index);
/* The glyph of a face returned by LoadFace, at the size it was last set to and with no
 * transform set.  Call with FontMutex() held, right after LoadFace. */
const Glyph &UntransformedGlyph(FT_Face face, FT_UInt index);

/* Next character of UTF-8 text; a byte that does not start a valid sequence is taken as
 * Latin-1. */
FT_ULong NextChar(const unsigned char *&p);

} // namespace pngw

#endif /* PNGWRITER_INTERNAL_H */
