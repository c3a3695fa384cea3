/* Font faces, loaded once per file and shared by all pictures, and UTF-8 decoding. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include <sys/stat.h>

#include "pngwriter_internal.h"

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

namespace pngw {

namespace {

constexpr int kDpi = 100;

const char *FreeTypeMessage(FT_Error err)
{
    for (const auto &e : kFreeTypeErrors)
        if (e.message && e.code == err)
            return e.message;
    return nullptr;
}

/* Font faces, loaded once per file and kept for later calls.  An entry is reused while the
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
    /* By size (26.6) and glyph index: text of two sizes in turn keeps the glyphs of both. */
    std::map<std::pair<long, FT_UInt>, Glyph> glyphs;
};

/* Glyphs kept for one face before they are all let go; text uses a few dozen. */
constexpr size_t kMaxGlyphs = 4096;

} // namespace

Glyph RenderGlyph(FT_Face face, FT_UInt index)
{
    Glyph g;
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0)
        return g;
    g.loaded = true;
    g.advance = face->glyph->advance;
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
        return g;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap &bm = slot->bitmap;
    g.rendered = true;
    g.advance = slot->advance;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.rows = bm.rows;
    g.width = bm.width;
    g.pitch = bm.pitch;
    g.pixelMode = bm.pixel_mode;
    g.numGrays = bm.num_grays;
    if (bm.buffer != nullptr)
        g.buffer.assign(bm.buffer, bm.buffer + static_cast<size_t>(bm.rows) * std::abs(bm.pitch));
    else
        g.rows = 0;
    return g;
}

namespace {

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

    const Glyph &glyph(FT_Face face, FT_UInt index)
    {
        CachedFace *entry = nullptr;
        for (CachedFace &c : faces_)
            if (c.face == face)
                entry = &c;
        if (!entry) {   /* not a face of ours: rendered afresh each time */
            static Glyph scratch;
            FT_Set_Transform(face, nullptr, nullptr);
            scratch = RenderGlyph(face, index);
            return scratch;
        }
        const std::pair<long, FT_UInt> key(entry->charSize, index);
        auto found = entry->glyphs.find(key);
        if (found != entry->glyphs.end())
            return found->second;
        if (entry->glyphs.size() >= kMaxGlyphs)
            entry->glyphs.clear();
        FT_Set_Transform(face, nullptr, nullptr);
        return entry->glyphs.emplace(key, RenderGlyph(face, index)).first->second;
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
        faces_.push_back(CachedFace{path, file, face, 0, {}});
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

} // namespace

std::mutex &FontMutex()
{
    return Faces().mutex();
}

FT_Face LoadFace(const char *path, int fontsize, const char *caller)
{
    return Faces().face(path, fontsize, caller);
}

const Glyph &UntransformedGlyph(FT_Face face, FT_UInt index)
{
    return Faces().glyph(face, index);
}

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

} // namespace pngw
