/* The font of every text: ./FreeSansBold.ttf in the folder the plotter runs in, which
 * stored setups link there, else the FreeSans Bold face installed with the system. */
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "plotter.h"
#include "pngwriter.h"

const char kLocalFace[] = "./FreeSansBold.ttf";
char face_path[kFacePathSize] = "./FreeSansBold.ttf";

namespace {

/* True when path is a regular file FreeType reads as a font.  Anything else (a folder,
 * a FIFO that would block the open) is passed over. */
bool UsableFace(const char *path)
{
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return false;
    FT_Face face = nullptr;
    const bool usable = FT_New_Face(library, path, 0, &face) == 0;
    if (usable)
        FT_Done_Face(face);
    FT_Done_FreeType(library);
    return usable;
}

/* The file of the upright FreeSans Bold face fontconfig knows of, or "". */
std::string SystemFace()
{
    FcConfig *config = FcInitLoadConfigAndFonts();
    if (config == nullptr)
        return "";
    FcPattern *pattern = FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, "FreeSans", FC_STYLE,
                                        FcTypeString, "Bold", (char *)nullptr);
    FcObjectSet *objects = FcObjectSetBuild(FC_FILE, (char *)nullptr);
    FcFontSet *fonts = pattern && objects ? FcFontList(config, pattern, objects) : nullptr;
    std::string found;
    for (int i = 0; fonts != nullptr && i < fonts->nfont && found.empty(); i++) {
        FcChar8 *file = nullptr;
        if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch &&
            UsableFace((const char *)file))
            found = (const char *)file;
    }
    if (fonts != nullptr)
        FcFontSetDestroy(fonts);
    if (objects != nullptr)
        FcObjectSetDestroy(objects);
    if (pattern != nullptr)
        FcPatternDestroy(pattern);
    FcConfigDestroy(config);
    return found;
}

} // namespace

bool FindFace()
{
    std::string path = UsableFace(kLocalFace) ? kLocalFace : SystemFace();
    if (path.empty() || path.size() >= kFacePathSize) {
        face_path[0] = '\0';
        fprintf(stderr, "helicorder: no font: %s is missing and no FreeSans Bold face is "
                        "installed (Debian package fonts-freefont-ttf); the picture has no "
                        "text\n", kLocalFace);
        return false;
    }
    snprintf(face_path, kFacePathSize, "%s", path.c_str());
    return true;
}

int FaceTextWidth(pngwriter &paint, int size, const std::string &text)
{
    if (face_path[0] == '\0')
        return 0;
    std::string copy = text;
    return paint.get_text_width(face_path, size, copy.data());
}

void FaceText(pngwriter &paint, int size, int x, int y, const std::string &text, int r, int g,
              int b)
{
    if (face_path[0] == '\0')
        return;
    std::string copy = text;
    paint.plot_text(face_path, size, x, y, 0.0, copy.data(), r, g, b);
}
