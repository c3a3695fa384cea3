/* The picture class: pixels, lines, text, copies, scaling and the written PNG read back
 * with libpng. */
#include "pngwriter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <png.h>

namespace {

char kFont[] = "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf";
char kKernedFont[] = "/usr/share/fonts/truetype/freefont/FreeSerif.ttf";
constexpr int kWhite = 65535;

using Pixel = std::pair<int, int>;

/* The pixels whose red channel differs from the background. */
std::set<Pixel> Changed(const pngwriter &p, int background = kWhite)
{
    std::set<Pixel> out;
    for (int y = 1; y <= p.getheight(); y++)
        for (int x = 1; x <= p.getwidth(); x++)
            if (p.read(x, y, 1) != background)
                out.insert({x, y});
    return out;
}

/* Bresenham step by step, every pixel of the line whether visible or not. */
std::vector<Pixel> ReferenceLine(int x1, int y1, int x2, int y2)
{
    std::vector<Pixel> out;
    int dx = std::abs(x2 - x1), dy = std::abs(y2 - y1);
    int sx = x2 >= x1 ? 1 : -1, sy = y2 >= y1 ? 1 : -1;
    bool xMajor = dx >= dy;
    int major = xMajor ? dx : dy, minor = xMajor ? dy : dx;
    int err = 2 * minor - major;
    int x = x1, y = y1;
    for (int i = 0; i <= major; i++) {
        out.push_back({x, y});
        if (err > 0) {
            if (xMajor)
                y += sy;
            else
                x += sx;
            err -= 2 * major;
        }
        err += 2 * minor;
        if (xMajor)
            x += sx;
        else
            y += sy;
    }
    return out;
}

std::string TempPath(const std::string &name)
{
    return ::testing::TempDir() + "pngwriter_test_" + std::to_string(getpid()) + "_" + name;
}

struct PngFile {
    bool ok = false;
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colourType = -1, channels = 0;
    std::vector<std::vector<unsigned char>> rows;   /* top row first */

    /* 8-bit sample of channel c (0-based) at (x, y) in the picture's coordinates. */
    int at(int x, int y, int c = 0) const
    {
        return rows[height - y][(x - 1) * channels + c];
    }
};

PngFile ReadPng(const std::string &path)
{
    PngFile out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        out.ok = false;
        return out;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    int interlace, compression, filter;
    png_get_IHDR(png, info, &out.width, &out.height, &out.bitDepth, &out.colourType, &interlace,
                 &compression, &filter);
    out.channels = png_get_channels(png, info);
    out.rows.assign(out.height, std::vector<unsigned char>(png_get_rowbytes(png, info)));
    for (auto &row : out.rows)
        png_read_row(png, row.data(), nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    out.ok = true;
    return out;
}

/* Extent of the changed pixels. */
struct Box {
    int x1 = INT_MAX, y1 = INT_MAX, x2 = INT_MIN, y2 = INT_MIN;
};

Box Extent(const std::set<Pixel> &pixels)
{
    Box b;
    for (auto [x, y] : pixels) {
        b.x1 = std::min(b.x1, x);
        b.x2 = std::max(b.x2, x);
        b.y1 = std::min(b.y1, y);
        b.y2 = std::max(b.y2, y);
    }
    return b;
}

TEST(PngwriterPicture, BackgroundGreyAndClampedColours)
{
    pngwriter grey(4, 3, 0.5, "x.png");
    EXPECT_EQ(grey.getwidth(), 4);
    EXPECT_EQ(grey.getheight(), 3);
    EXPECT_EQ(grey.read(1, 1, 1), 32768);
    EXPECT_EQ(grey.read(4, 3, 3), 32768);
    EXPECT_EQ(pngwriter(2, 2, 7.0, "x.png").read(1, 1, 2), kWhite);
    EXPECT_EQ(pngwriter(2, 2, -1.0, "x.png").read(1, 1, 2), 0);

    grey.plot(2, 3, -5, 70000, 1234);
    EXPECT_EQ(grey.read(2, 3, 1), 0);
    EXPECT_EQ(grey.read(2, 3, 2), kWhite);
    EXPECT_EQ(grey.read(2, 3, 3), 1234);
    // Outside the picture: nothing drawn, reads give 0.
    grey.plot(0, 1, 0, 0, 0);
    grey.plot(5, 1, 0, 0, 0);
    grey.plot(1, 4, 0, 0, 0);
    EXPECT_EQ(Changed(grey, 32768).size(), 1u);
    EXPECT_EQ(grey.read(0, 1, 1), 0);
    EXPECT_EQ(grey.read(1, 1, 4), 0);
}

TEST(PngwriterLine, KnownPixelsBothEndsIncluded)
{
    pngwriter p(10, 10, 1.0, "x.png");
    p.line(1, 1, 5, 3, 0, 0, 0);
    std::set<Pixel> expected{{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}};
    EXPECT_EQ(Changed(p), expected);

    pngwriter dot(10, 10, 1.0, "x.png");
    dot.line(4, 7, 4, 7, 0, 0, 0);
    EXPECT_EQ(Changed(dot), (std::set<Pixel>{{4, 7}}));
}

TEST(PngwriterLine, MatchesStepwiseBresenhamInEveryDirection)
{
    // Shallow, steep, diagonal, axis-parallel, reversed and partly or wholly outside.
    const int cases[][4] = {
        {3, 4, 37, 15},   {37, 15, 3, 4},   {5, 2, 12, 38},    {12, 38, 5, 2},
        {1, 1, 40, 40},   {40, 1, 1, 40},   {7, 20, 33, 20},   {18, 39, 18, 2},
        {2, 30, 39, 29},  {20, 1, 21, 40},  {-30, -7, 70, 52}, {65, 12, -25, 30},
        {-10, 45, 50, -9}, {10, -40, 13, 90}, {-5, -5, -1, 60},  {50, 50, 90, 99},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c[0] << "," << c[1] << " -> " << c[2] << "," << c[3]);
        pngwriter p(40, 40, 1.0, "x.png");
        p.line(c[0], c[1], c[2], c[3], 0, 0, 0);
        std::set<Pixel> expected;
        for (auto [x, y] : ReferenceLine(c[0], c[1], c[2], c[3]))
            if (x >= 1 && x <= 40 && y >= 1 && y <= 40)
                expected.insert({x, y});
        EXPECT_EQ(Changed(p), expected);
    }
}

TEST(PngwriterLine, FarAwayEndsAreClippedNotWalked)
{
    pngwriter p(50, 30, 1.0, "x.png");
    p.line(INT_MIN, 10, INT_MAX, 10, 0, 0, 0);
    p.line(-1000000000, -1000000000, 1000000000, 1000000000, 0, 0, 0);
    p.line(25, INT_MAX, 25, INT_MIN, 0, 0, 0);
    std::set<Pixel> expected;
    for (int x = 1; x <= 50; x++)
        expected.insert({x, 10});
    for (int i = 1; i <= 30; i++)
        expected.insert({i, i});
    for (int y = 1; y <= 30; y++)
        expected.insert({25, y});
    EXPECT_EQ(Changed(p), expected);
}

TEST(PngwriterText, WidthIsPositiveStableAndAdds)
{
    pngwriter p(100, 50, 1.0, "x.png");
    char zeros[] = "00:00:00", zero[] = "0", empty[] = "";
    int w = p.get_text_width(kFont, 11, zeros);
    EXPECT_GT(w, 0);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(p.get_text_width(kFont, 11, zeros), w);
    EXPECT_GT(w, p.get_text_width(kFont, 11, zero));
    EXPECT_EQ(p.get_text_width(kFont, 11, empty), 0);
    // Larger size, wider text; a different picture shares the font.
    pngwriter other(10, 10, 1.0, "y.png");
    EXPECT_GT(other.get_text_width(kFont, 22, zeros), w);
    EXPECT_EQ(other.get_text_width(kFont, 11, zeros), w);
}

TEST(PngwriterText, KerningNarrowsPairs)
{
    if (access(kKernedFont, R_OK) != 0)
        GTEST_SKIP() << kKernedFont << " not installed";
    pngwriter p(300, 120, 1.0, "x.png");
    char av[] = "AV", a[] = "A", v[] = "V";
    int wa = p.get_text_width(kKernedFont, 72, a);
    EXPECT_LT(p.get_text_width(kKernedFont, 72, av), wa + p.get_text_width(kKernedFont, 72, v));

    // The drawn pair is narrower than the two letters side by side.
    pngwriter apart = p;
    p.plot_text(kKernedFont, 72, 10, 20, 0.0, av, 0, 0, 0);
    apart.plot_text(kKernedFont, 72, 10, 20, 0.0, a, 0, 0, 0);
    apart.plot_text(kKernedFont, 72, 10 + wa, 20, 0.0, v, 0, 0, 0);
    EXPECT_LT(Extent(Changed(p)).x2, Extent(Changed(apart)).x2);
}

TEST(PngwriterText, GlyphsSitInTheBoxOfTheirSizeAt100Dpi)
{
    pngwriter p(200, 120, 1.0, "x.png");
    char text[] = "HH";
    const int x = 20, y = 30, size = 36;
    const double em = size * 100.0 / 72.0;   // 50 pixels
    p.plot_text(kFont, size, x, y, 0.0, text, 0, 0, 0);
    auto drawn = Changed(p);
    ASSERT_FALSE(drawn.empty());
    Box b = Extent(drawn);
    int width = p.get_text_width(kFont, size, text);
    EXPECT_GE(b.x1, x);
    EXPECT_LE(b.x2, x + width);
    EXPECT_GE(b.y1, y);              // "H" stands on the baseline
    EXPECT_LE(b.y1, y + 1);
    // The capital height of this face is 0.73 em.
    EXPECT_NEAR(b.y2 - y + 1, 0.73 * em, 2.0);
    // Anti-aliased: fully covered pixels and partly covered ones.
    bool solid = false, partial = false;
    for (auto [px, py] : drawn) {
        int v = p.read(px, py, 1);
        solid |= v == 0;
        partial |= v > 0 && v < kWhite;
    }
    EXPECT_TRUE(solid);
    EXPECT_TRUE(partial);
}

TEST(PngwriterText, BlendsCoverageOverWhatIsThere)
{
    // Coverage c: black over white gives (1 - c) * white, white over black c * white,
    // so the two pictures add up to white everywhere; red leaves the red channel alone.
    pngwriter onWhite(120, 40, 1.0, "x.png"), onBlack(120, 40, 0.0, "x.png");
    pngwriter red(120, 40, 1.0, "x.png");
    char text[] = "Blend 42";
    onWhite.plot_text(kFont, 14, 3, 10, 0.0, text, 0, 0, 0);
    onBlack.plot_text(kFont, 14, 3, 10, 0.0, text, kWhite, kWhite, kWhite);
    red.plot_text(kFont, 14, 3, 10, 0.0, text, 70000, -3, 0);
    ASSERT_FALSE(Changed(onWhite).empty());
    for (int y = 1; y <= 40; y++)
        for (int x = 1; x <= 120; x++) {
            ASSERT_NEAR(onWhite.read(x, y, 1) + onBlack.read(x, y, 1), kWhite, 1) << x << "," << y;
            ASSERT_EQ(red.read(x, y, 1), kWhite);
            ASSERT_EQ(red.read(x, y, 2), onWhite.read(x, y, 2));
        }
}

/* Upright glyphs are rendered once and kept; they must come out as a glyph rendered afresh
 * does.  A full turn (2 pi) takes the fresh path with the same identity matrix.  Sizes
 * alternate, so glyphs kept at one size are met again after the other. */
TEST(PngwriterText, KeptGlyphsDrawAsFreshOnes)
{
    char text[] = "12:00:00 ANMO::BHZ 50Min";
    for (int size : {11, 9, 11, 20, 9}) {
        SCOPED_TRACE(size);
        pngwriter kept(260, 40, 1.0, "x.png"), fresh(260, 40, 1.0, "x.png");
        kept.plot_text(kFont, size, 3, 12, 0.0, text, 0, 0, 0);
        fresh.plot_text(kFont, size, 3, 12, 2 * std::numbers::pi, text, 0, 0, 0);
        ASSERT_FALSE(Changed(kept).empty());
        for (int y = 1; y <= 40; y++)
            for (int x = 1; x <= 260; x++)
                ASSERT_EQ(kept.read(x, y, 1), fresh.read(x, y, 1)) << x << "," << y;
    }
}

TEST(PngwriterText, ClippedAtTheEdges)
{
    pngwriter p(30, 12, 1.0, "x.png");
    char text[] = "WWWWWWWWWW";
    p.plot_text(kFont, 20, -15, -6, 0.0, text, 0, 0, 0);
    EXPECT_FALSE(Changed(p).empty());
}

TEST(PngwriterText, TurnedTextRunsUpward)
{
    pngwriter p(60, 200, 1.0, "x.png");
    char text[] = "HHHHHH";
    p.plot_text(kFont, 14, 40, 10, std::numbers::pi / 2, text, 0, 0, 0);
    Box b = Extent(Changed(p));
    EXPECT_GT(b.y2 - b.y1, 3 * (b.x2 - b.x1));
    EXPECT_LE(b.x2, 40);
}

TEST(PngwriterText, MissingFontReportsAtEachCallAndDrawsNothing)
{
    pngwriter p(50, 20, 1.0, "x.png");
    char missing[] = "/nonexistent/NoSuchFont.ttf", text[] = "abc";
    char notAFont[] = HELI_TEST_DATA "/pngwriter_test.cpp";
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.get_text_width(missing, 11, text), 0);
    p.plot_text(missing, 11, 5, 5, 0.0, text, 0, 0, 0);
    EXPECT_EQ(p.get_text_width(notAFont, 11, text), 0);
    p.plot_text(notAFont, 11, 5, 5, 0.0, text, 0, 0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Changed(p).empty());
    int lines = 0;
    for (char c : err)
        lines += c == '\n';
    EXPECT_EQ(lines, 4) << err;
    EXPECT_NE(err.find(missing), std::string::npos);
    EXPECT_NE(err.find(notAFont), std::string::npos);
}

bool CopyFile(const char *from, const std::string &to)
{
    FILE *in = std::fopen(from, "rb");
    FILE *out = std::fopen(to.c_str(), "wb");
    bool ok = in && out;
    char buf[65536];
    size_t n;
    while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0)
        ok = std::fwrite(buf, 1, n, out) == n;
    if (in)
        std::fclose(in);
    if (out)
        ok = std::fclose(out) == 0 && ok;
    return ok;
}

TEST(PngwriterText, FontReplacedOrRemovedIsNoticedDespiteTheCache)
{
    if (access(kKernedFont, R_OK) != 0)
        GTEST_SKIP() << kKernedFont << " not installed";
    const std::string path = TempPath("font.ttf"), staged = TempPath("font.new");
    std::vector<char> face(path.begin(), path.end());
    face.push_back('\0');
    char text[] = "Hamburgefonstiv";
    pngwriter p(10, 10, 1.0, "x.png");
    ASSERT_TRUE(CopyFile(kFont, path));
    const int sans = p.get_text_width(face.data(), 20, text);
    EXPECT_EQ(sans, p.get_text_width(kFont, 20, text));

    ASSERT_TRUE(CopyFile(kKernedFont, staged));
    ASSERT_EQ(std::rename(staged.c_str(), path.c_str()), 0);
    EXPECT_EQ(p.get_text_width(face.data(), 20, text), p.get_text_width(kKernedFont, 20, text));
    EXPECT_NE(p.get_text_width(face.data(), 20, text), sans);

    std::remove(path.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.get_text_width(face.data(), 20, text), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(path), std::string::npos);
}

TEST(PngwriterCopy, CopiesAreIndependentAndRenameRedirectsClose)
{
    const std::string first = TempPath("first.png"), second = TempPath("second.png");
    pngwriter original(20, 10, 1.0, first.c_str());
    original.plot(3, 3, 0, 0, 0);
    pngwriter copy(original);
    copy.line(1, 10, 20, 10, 0, 0, kWhite);
    copy.pngwriter_rename(second.c_str());
    EXPECT_EQ(original.read(5, 10, 3), kWhite);
    EXPECT_EQ(original.read(5, 10, 1), kWhite);
    EXPECT_EQ(copy.read(3, 3, 1), 0);

    pngwriter assigned(1, 1, 0.0, "z.png");
    assigned = copy;
    copy.plot(20, 1, 0, 0, 0);
    EXPECT_EQ(assigned.read(20, 1, 1), kWhite);

    original.close();
    copy.close();
    PngFile a = ReadPng(first), b = ReadPng(second);
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(a.colourType, PNG_COLOR_TYPE_GRAY);
    EXPECT_EQ(b.colourType, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(b.at(5, 10, 2), 255);

    // close keeps the picture: change, rename back and write again.
    copy.pngwriter_rename(first.c_str());
    copy.close();
    EXPECT_EQ(ReadPng(first).colourType, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(copy.read(3, 3, 1), 0);
    std::remove(first.c_str());
    std::remove(second.c_str());
}

TEST(PngwriterScale, SizesAreCeiled)
{
    const struct { int w, h; double k; int ew, eh; } cases[] = {
        {1000, 600, 0.2, 200, 120}, {10, 7, 0.15, 2, 2}, {3, 5, 2.0, 6, 10},
        {1000, 600, 1.0, 1000, 600}, {1, 1, 0.01, 1, 1},
    };
    for (const auto &c : cases) {
        pngwriter p(c.w, c.h, 1.0, "x.png");
        p.scale_k(c.k);
        EXPECT_EQ(p.getwidth(), c.ew) << c.w << "x" << c.h << " by " << c.k;
        EXPECT_EQ(p.getheight(), c.eh) << c.w << "x" << c.h << " by " << c.k;
    }
}

TEST(PngwriterScale, BoxFilterKeepsOnePixelLines)
{
    pngwriter p(1000, 600, 1.0, "x.png");
    p.line(1, 302, 1000, 302, 0, 0, 0);     // one row of a 5-row footprint
    p.line(503, 1, 503, 600, 0, 0, 0);
    p.scale_k(0.2);
    ASSERT_EQ(p.getwidth(), 200);
    // The row holding y = 302 (old rows 301..305) and column x = 503 (old 501..505):
    // one fifth black, the rest white.
    const int grey = static_cast<int>(std::lround(0.8 * kWhite));
    EXPECT_NEAR(p.read(10, 61, 1), grey, 1);
    EXPECT_NEAR(p.read(101, 10, 1), grey, 1);
    EXPECT_NEAR(p.read(101, 61, 1), std::lround(0.64 * kWhite), 1);
    EXPECT_EQ(p.read(10, 60, 1), kWhite);
    EXPECT_EQ(p.read(10, 62, 1), kWhite);
}

TEST(PngwriterScale, GreyPicturesScaleAsTheirChannelsWouldInColour)
{
    // A grey picture is scaled in one channel: its result must be what the green and blue
    // channels give once one pixel's red makes the picture coloured.
    for (double k : {0.2, 0.3, 0.7}) {
        pngwriter grey(37, 23, 0.5, "x.png");
        uint32_t seed = 7;
        for (int y = 1; y <= 23; y++)
            for (int x = 1; x <= 37; x++) {
                seed = seed * 1664525u + 1013904223u;
                const int v = static_cast<int>(seed >> 16);
                grey.plot(x, y, v, v, v);
            }
        pngwriter coloured(grey);
        coloured.plot(5, 5, 0, coloured.read(5, 5, 2), coloured.read(5, 5, 3));
        grey.scale_k(k);
        coloured.scale_k(k);
        for (int y = 1; y <= grey.getheight(); y++)
            for (int x = 1; x <= grey.getwidth(); x++) {
                ASSERT_EQ(grey.read(x, y, 2), coloured.read(x, y, 2)) << k << ": " << x << "," << y;
                ASSERT_EQ(grey.read(x, y, 3), coloured.read(x, y, 3)) << k << ": " << x << "," << y;
                ASSERT_EQ(grey.read(x, y, 1), grey.read(x, y, 2));
            }
    }
}

TEST(PngwriterScale, AveragesPartialFootprints)
{
    // 3 columns scaled by 0.5: the new pixels cover old columns [0, 2) and [2, 3).
    pngwriter p(3, 1, 1.0, "x.png");
    p.plot(1, 1, 0, 0, 0);
    p.plot(3, 1, 0, 30000, 0);
    p.scale_k(0.5);
    ASSERT_EQ(p.getwidth(), 2);
    EXPECT_EQ(p.read(1, 1, 1), 32768);
    EXPECT_EQ(p.read(2, 1, 1), 0);
    EXPECT_EQ(p.read(2, 1, 2), 30000);
}

TEST(PngwriterScale, UnusableFactorLeavesPictureAlone)
{
    for (double k : {0.0, -0.5, std::nan(""), 1e9}) {
        pngwriter p(10, 10, 1.0, "x.png");
        p.plot(2, 2, 0, 0, 0);
        testing::internal::CaptureStderr();
        p.scale_k(k);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.getwidth(), 10) << k;
        EXPECT_EQ(p.read(2, 2, 1), 0) << k;
        EXPECT_NE(err.find("scale_k"), std::string::npos) << k;
    }
}

TEST(PngwriterFile, GreyPictureIsWrittenAsEightBitGrey)
{
    const std::string path = TempPath("grey.png");
    for (int level : {-1, 0, 1, 9}) {
        pngwriter p(7, 5, 1.0, path.c_str());
        p.setcompressionlevel(level);
        p.plot(1, 1, 0, 0, 0);                  // bottom-left: last row, first column
        p.plot(7, 5, 32768, 32768, 32768);      // top-right
        p.plot(4, 3, 1000, 1001, 1000);         // grey once in 8 bits
        p.close();
        PngFile f = ReadPng(path);
        ASSERT_TRUE(f.ok) << level;
        EXPECT_EQ(f.width, 7u);
        EXPECT_EQ(f.height, 5u);
        EXPECT_EQ(f.bitDepth, 8);
        EXPECT_EQ(f.colourType, PNG_COLOR_TYPE_GRAY);
        EXPECT_EQ(f.rows[4][0], 0);
        EXPECT_EQ(f.at(1, 1), 0);
        EXPECT_EQ(f.at(7, 5), 128);
        EXPECT_EQ(f.at(4, 3), 4);
        EXPECT_EQ(f.at(2, 1), 255);
    }
    std::remove(path.c_str());
}

TEST(PngwriterFile, ColouredPictureIsWrittenAsEightBitRgb)
{
    const std::string path = TempPath("rgb.png");
    pngwriter p(1000, 600, 1.0, path.c_str());
    p.setcompressionlevel(9);
    for (int i = 0; i < 24; i++)
        p.line(1, 556 - 22 * i, 1000, 556 - 22 * i + (i % 5), 0, 0, 0);
    p.plot(1000, 600, 65535, 0, 257 * 17);
    p.close();
    PngFile f = ReadPng(path);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.width, 1000u);
    EXPECT_EQ(f.height, 600u);
    EXPECT_EQ(f.bitDepth, 8);
    EXPECT_EQ(f.colourType, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(f.at(1000, 600, 0), 255);
    EXPECT_EQ(f.at(1000, 600, 1), 0);
    EXPECT_EQ(f.at(1000, 600, 2), 17);
    for (int y = 1; y <= 600; y++)
        for (int x = 1; x <= 1000; x += 37) {
            if (x == 1000 && y == 600)
                continue;
            for (int c = 0; c < 3; c++)
                ASSERT_EQ(f.at(x, y, c), p.read(x, y, c + 1) >> 8) << x << "," << y;
        }
    std::remove(path.c_str());
}

TEST(PngwriterFile, UnwritableFileIsReported)
{
    pngwriter p(5, 5, 1.0, "/nonexistent-dir/out.png");
    testing::internal::CaptureStderr();
    p.close();
    p.pngwriter_rename("");
    p.close();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("/nonexistent-dir/out.png"), std::string::npos) << err;
    EXPECT_NE(err.find("no file name"), std::string::npos) << err;
    EXPECT_EQ(p.read(3, 3, 1), kWhite);
}

} // namespace

/* ---- band-wise output ---- */

/* A picture with lines and text in every part, grey or with one coloured line. */
pngwriter BusyPicture(int w, int h, bool colour, const std::string &name)
{
    pngwriter p(w, h, 1.0, name.c_str());
    p.setcompressionlevel(9);
    for (int y = 3; y < h; y += 9)
        p.line(1, y, w, y + (y % 5) - 2, 0, 0, 0);
    for (int x = 5; x < w; x += 37)
        p.line(x, 1, x, h, 20000, 20000, 20000);
    for (int y = 12; y < h; y += 40)
        p.plot_text(kFont, 11, 4, y, 0.0, const_cast<char *>("Start 00:00:00 Ag"), 0, 0, 0);
    if (colour)
        p.line(1, 1, w, h, 65535, 0, 0);
    return p;
}

/* The file close() writes and the one close_banded writes decode to the same pixels. */
void ExpectSamePixels(pngwriter &p, const std::string &plain, const std::string &banded,
                      const std::vector<unsigned char> &previous,
                      std::vector<unsigned char> &next, int *compressed = nullptr)
{
    p.pngwriter_rename(plain.c_str());
    p.close();
    p.pngwriter_rename(banded.c_str());
    ASSERT_TRUE(p.close_banded(previous, next, compressed));
    PngFile a = ReadPng(plain), b = ReadPng(banded);
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(a.colourType, b.colourType);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_TRUE(a.rows == b.rows);
}

TEST(PngwriterBands, DecodeToThePixelsOfClose)
{
    const std::string plain = TempPath("plain.png"), banded = TempPath("banded.png");
    const struct { int w, h, bandRows; bool colour; } cases[] = {
        {1000, 600, 0, false}, {1000, 600, 25, false}, {1000, 600, 1, false},
        {1000, 600, 600, false}, {200, 120, 0, true}, {333, 77, 10, true},
        {1, 1, 0, false}, {40, 30, 7, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " rows " +
                     std::to_string(c.bandRows));
        pngwriter p = BusyPicture(c.w, c.h, c.colour, plain);
        p.set_band_rows(c.bandRows);
        std::vector<unsigned char> record;
        ExpectSamePixels(p, plain, banded, {}, record);
        EXPECT_FALSE(record.empty());
    }
    for (int level : {-1, 0, 1, 6}) {
        pngwriter p = BusyPicture(100, 90, false, plain);
        p.setcompressionlevel(level);
        std::vector<unsigned char> record;
        ExpectSamePixels(p, plain, banded, {}, record);
    }
    std::remove(plain.c_str());
    std::remove(banded.c_str());
}

TEST(PngwriterBands, OnlyChangedBandsAreCompressedAgain)
{
    const std::string plain = TempPath("plain.png"), banded = TempPath("banded.png");
    pngwriter p = BusyPicture(1000, 600, false, plain);
    p.set_band_rows(25);
    std::vector<unsigned char> first, second, third;
    int compressed = -1;
    ExpectSamePixels(p, plain, banded, {}, first, &compressed);
    EXPECT_EQ(compressed, 24);
    ExpectSamePixels(p, plain, banded, first, second, &compressed);
    EXPECT_EQ(compressed, 0);
    EXPECT_EQ(first, second);

    // A line in band 0 (row 10), a glyph across bands 11 and 12 (rows 287 to 305); a band
    // is compressed again too when the 32 KB (33 rows) before it changed: 1, 12 and 13.
    p.line(10, 590, 300, 590, 0, 0, 0);
    p.plot_text(kFont, 11, 500, 298, 0.0, const_cast<char *>("Ag"), 0, 0, 0);
    ExpectSamePixels(p, plain, banded, second, third, &compressed);
    EXPECT_EQ(compressed, 5);

    // A colour turns the picture RGB: nothing of the grey record is reused.
    p.plot(1, 1, 65535, 0, 0);
    ExpectSamePixels(p, plain, banded, third, second, &compressed);
    EXPECT_EQ(compressed, 24);
    std::remove(plain.c_str());
    std::remove(banded.c_str());
}

TEST(PngwriterBands, StaleOrDamagedRecordsAreIgnored)
{
    const std::string plain = TempPath("plain.png"), banded = TempPath("banded.png");
    pngwriter p = BusyPicture(300, 200, false, plain);
    p.set_band_rows(20);
    std::vector<unsigned char> good, next;
    ExpectSamePixels(p, plain, banded, {}, good);

    std::vector<std::vector<unsigned char>> bad;
    for (size_t at : {size_t{0}, size_t{9}, size_t{40}, good.size() / 2, good.size() - 1}) {
        bad.push_back(good);
        bad.back()[at] ^= 0x10;
    }
    bad.push_back(std::vector<unsigned char>(good.begin(), good.end() - 5));
    bad.push_back(std::vector<unsigned char>(good.begin(), good.begin() + 20));
    bad.push_back(std::vector<unsigned char>(100, 0xFF));
    for (const auto &record : bad) {
        int compressed = -1;
        ExpectSamePixels(p, plain, banded, record, next, &compressed);
        EXPECT_EQ(compressed, 10);
    }
    // Another band height or level: a record of another picture.
    for (int step : {0, 1}) {
        pngwriter q = p;
        if (step == 0)
            q.set_band_rows(21);
        else
            q.setcompressionlevel(1);
        int compressed = -1;
        ExpectSamePixels(q, plain, banded, good, next, &compressed);
        EXPECT_GT(compressed, 9);
    }
    std::remove(plain.c_str());
    std::remove(banded.c_str());
}

TEST(PngwriterBands, SizeStaysCloseToThatOfClose)
{
    const std::string plain = TempPath("plain.png"), banded = TempPath("banded.png");
    pngwriter p = BusyPicture(1000, 600, false, plain);
    p.close();
    std::vector<unsigned char> record;
    ASSERT_TRUE(p.close_banded({}, record));
    const auto size = [](const std::string &f) {
        FILE *fp = std::fopen(f.c_str(), "rb");
        std::fseek(fp, 0, SEEK_END);
        const long n = std::ftell(fp);
        std::fclose(fp);
        return n;
    };
    p.pngwriter_rename(banded.c_str());
    ASSERT_TRUE(p.close_banded({}, record));
    EXPECT_LT(size(banded), size(plain) * 103 / 100);
    std::remove(plain.c_str());
    std::remove(banded.c_str());
}

TEST(PngwriterScale, ScaledCopyLeavesTheSourceAndMatchesScaleInPlace)
{
    for (bool colour : {false, true}) {
        pngwriter p = BusyPicture(1000, 600, colour, "a.png");
        const pngwriter before = p;
        pngwriter thumb = p.scaled_k(0.2, "t.png");
        pngwriter inPlace = p;
        inPlace.scale_k(0.2);
        ASSERT_EQ(thumb.getwidth(), 200);
        ASSERT_EQ(thumb.getheight(), 120);
        for (int y = 1; y <= 120; y++)
            for (int x = 1; x <= 200; x++)
                for (int c = 1; c <= 3; c++)
                    ASSERT_EQ(thumb.read(x, y, c), inPlace.read(x, y, c));
        for (int y = 1; y <= 600; y += 7)
            for (int x = 1; x <= 1000; x += 3)
                ASSERT_EQ(p.read(x, y, 1), before.read(x, y, 1));
    }
}
