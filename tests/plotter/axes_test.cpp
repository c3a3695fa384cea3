/* The frame: geometry with and without the font, labels, ticks, minute lines, title. */
#include <algorithm>
#include <ctime>

#include "plotter_test_util.h"

using namespace plottest;

namespace {

struct Frame {
    int xw1 = 0, xw2 = 0, yw1 = 0, yw2 = 0;
};

Frame DrawFrame(pngwriter &paint, REAL64 begtime)
{
    Frame f;
    drawAxes(begtime, paint, f.xw1, f.xw2, f.yw1, f.yw2, nMaxY);
    return f;
}

class AxesTest : public PlotterTest {};

TEST_F(AxesTest, GeometryWithoutFont)
{
    ScratchDir dir(false);
    qsta = "ANMO";
    qchan = "BHZ";
    pngwriter paint(nMaxX, nMaxY, 1.0, "unused.png");
    testing::internal::CaptureStderr();
    Frame f = DrawFrame(paint, Utc(2026, 12, 20, 13));
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(f.xw1, 6);
    EXPECT_EQ(f.xw2, 998);
    EXPECT_EQ(f.yw1, 28);
    EXPECT_EQ(f.yw2, 578);
    EXPECT_EQ(nTimeRuller, 5);
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(xMid[i], 556 - 22 * i) << i;

    /* Frame edges, corners included, and nothing just outside them. */
    for (int x = 6; x <= 998; x++) {
        EXPECT_TRUE(IsBlack(paint, x, 28) && IsBlack(paint, x, 578)) << x;
        EXPECT_TRUE(IsWhite(paint, x, 27) && IsWhite(paint, x, 579)) << x;
    }
    for (int y = 28; y <= 578; y++) {
        EXPECT_TRUE(IsBlack(paint, 6, y) && IsBlack(paint, 998, y)) << y;
        EXPECT_TRUE(IsWhite(paint, 999, y)) << y;
    }
    /* Hour ticks run from x = 0 (off the picture) to 5, on each centre line. */
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(BlackInRow(paint, xMid[i]).front(), 1);
    EXPECT_TRUE(IsWhite(paint, 3, 557));
    /* Minute lines at xw1 + 992 * m / 60: 171, 336, 502, 667, 832. */
    for (int x : {171, 336, 502, 667, 832}) {
        EXPECT_EQ(BlackInColumn(paint, x).size(), 551u) << x;
        EXPECT_TRUE(IsWhite(paint, x + 1, 300) && IsWhite(paint, x - 1, 300)) << x;
    }
    /* No text: beyond frame, ticks and minute lines every pixel is white. */
    EXPECT_EQ(CountNonWhite(paint), 2 * 993 + 2 * 549 + 24 * 5 + 5 * 549);
}

/* An area of the picture, corners included. */
struct Box {
    int x1, y1, x2, y2;
};

/* The non-white pixels inside an area: their bounding box and their colours row by row, so
 * that two texts can be compared wherever each was drawn. An empty ink has x2 < x1. */
struct Ink {
    Box box{0, 0, -1, -1};
    std::vector<int> colours;
    bool empty() const { return box.x2 < box.x1; }
    int width() const { return box.x2 - box.x1 + 1; }
    int height() const { return box.y2 - box.y1 + 1; }
};

Ink InkIn(const pngwriter &p, Box area)
{
    Ink ink;
    Box &b = ink.box;
    b = {area.x2 + 1, area.y2 + 1, area.x1 - 1, area.y1 - 1};
    for (int y = area.y1; y <= area.y2; y++)
        for (int x = area.x1; x <= area.x2; x++)
            if (!IsWhite(p, x, y)) {
                b.x1 = std::min(b.x1, x);
                b.x2 = std::max(b.x2, x);
                b.y1 = std::min(b.y1, y);
                b.y2 = std::max(b.y2, y);
            }
    if (ink.empty())
        return ink;
    for (int y = b.y1; y <= b.y2; y++)
        for (int x = b.x1; x <= b.x2; x++)
            for (int c = 1; c <= 3; c++)
                ink.colours.push_back(p.read(x, y, c));
    return ink;
}

/* The ink of `text` drawn alone in the frame's font on an empty picture. */
Ink TextInk(const std::string &text)
{
    pngwriter alone(nMaxX, nMaxY, 1.0, "alone.png");
    std::string copy = text;
    alone.plot_text(face_path, 11, 100, 300, 0.0, copy.data(), 0, 0, 0);
    return InkIn(alone, {1, 1, nMaxX, nMaxY});
}

/* True when both inks are the same picture, wherever they lie. Up to `hidden` columns at
 * the right of the expected ink may be missing from the drawn one (under a line drawn
 * beside it). */
bool SameText(const Ink &drawn, const Ink &expected, int hidden = 0)
{
    if (drawn.empty() || drawn.height() != expected.height() || drawn.width() > expected.width() ||
        drawn.width() < expected.width() - hidden)
        return false;
    for (int row = 0; row < drawn.height(); row++) {
        auto from = expected.colours.begin() + 3 * row * expected.width();
        auto at = drawn.colours.begin() + 3 * row * drawn.width();
        if (!std::equal(at, at + 3 * drawn.width(), from))
            return false;
    }
    return true;
}

bool Inside(const Box &b, int x, int y)
{
    return x >= b.x1 && x <= b.x2 && y >= b.y1 && y <= b.y2;
}

/* Columns strictly inside the frame that are black from its bottom edge to its top edge. */
std::vector<int> MinuteLines(const pngwriter &p, const Frame &f)
{
    std::vector<int> xs;
    for (int x = f.xw1 + 1; x < f.xw2; x++) {
        bool full = true;
        for (int y = f.yw1; y <= f.yw2 && full; y++)
            full = IsBlack(p, x, y);
        if (full)
            xs.push_back(x);
    }
    return xs;
}

/* Checks a frame drawn with the font from what the picture must show, not from how it is
 * drawn: the four edges; five minute lines splitting the hour in six; each hour label left
 * of its tick, centred on its trace's centre line; each minute label centred over its line
 * above the frame; the title below the frame from its left edge; and no pixel anywhere
 * else. The texts are compared with the same words drawn alone. */
void ExpectFrame(const pngwriter &paint, const Frame &f, const std::vector<std::string> &hourLabels,
                 const std::string &title)
{
    for (int x = f.xw1; x <= f.xw2; x++)
        ASSERT_TRUE(IsBlack(paint, x, f.yw1) && IsBlack(paint, x, f.yw2)) << x;
    for (int y = f.yw1; y <= f.yw2; y++)
        ASSERT_TRUE(IsBlack(paint, f.xw1, y) && IsBlack(paint, f.xw2, y)) << y;

    std::vector<Box> drawn; /* where text and ticks may be */
    const int span = f.xw2 - f.xw1;
    std::vector<int> lines = MinuteLines(paint, f);
    ASSERT_EQ(lines.size(), 5u);
    for (int k = 0; k < 5; k++) {
        EXPECT_NEAR(lines[k], f.xw1 + span * (k + 1) / 6.0, 1.0) << k;
        std::string label = std::to_string(10 * (k + 1)) + "Min";
        Box area{lines[k] - 40, f.yw2 + 1, lines[k] + 40, nMaxY};
        Ink ink = InkIn(paint, area);
        EXPECT_TRUE(SameText(ink, TextInk(label))) << label;
        /* Centred as "XXMin", so the narrower digits leave it a little left of the line. */
        EXPECT_NEAR((ink.box.x1 + ink.box.x2) / 2.0, lines[k], 2.5) << label;
        EXPECT_GT(ink.box.y1, f.yw2 + 1) << label << " touches the frame";
        EXPECT_LE(ink.box.y1, f.yw2 + 3) << label << " is not right above the frame";
        drawn.push_back(area);
    }

    for (int i = 0; i < 24; i++) {
        const int centre = xMid[i];
        for (int x = nTimeRuller - 5; x <= nTimeRuller; x++)
            EXPECT_TRUE(IsBlack(paint, x, centre)) << "tick " << i << " at x " << x;
        drawn.push_back({nTimeRuller - 5, centre, nTimeRuller, centre});
        /* The label ends where its tick begins: its last column may lie under the tick. */
        Box area{1, centre - 11, nTimeRuller - 6, centre + 10};
        Ink ink = InkIn(paint, area);
        EXPECT_TRUE(SameText(ink, TextInk(hourLabels[i]), 1)) << hourLabels[i];
        EXPECT_LE(ink.box.x1, 3) << hourLabels[i];
        EXPECT_NEAR((ink.box.y1 + ink.box.y2) / 2.0, centre, 3.0) << hourLabels[i];
        drawn.push_back({area.x1, area.y1, area.x2 + 1, area.y2});
    }

    Box titleArea{1, 1, nMaxX, f.yw1 - 1};
    Ink ink = InkIn(paint, titleArea);
    EXPECT_TRUE(SameText(ink, TextInk(title))) << title;
    EXPECT_NEAR(ink.box.x1, f.xw1, 1.0);
    EXPECT_LT(ink.box.y2, f.yw1 - 1) << "the title touches the frame";
    EXPECT_GE(ink.box.y2, f.yw1 - 4) << "the title is not right below the frame";
    drawn.push_back(titleArea);

    int stray = 0;
    for (int y = 1; y <= nMaxY; y++)
        for (int x = 1; x <= nMaxX; x++) {
            if (IsWhite(paint, x, y))
                continue;
            bool edge = ((x == f.xw1 || x == f.xw2) && y >= f.yw1 && y <= f.yw2) ||
                        ((y == f.yw1 || y == f.yw2) && x >= f.xw1 && x <= f.xw2);
            bool line = std::find(lines.begin(), lines.end(), x) != lines.end() && y >= f.yw1 &&
                        y <= f.yw2;
            bool known = edge || line;
            for (const Box &b : drawn)
                known = known || Inside(b, x, y);
            stray += known ? 0 : 1;
        }
    EXPECT_EQ(stray, 0) << "pixels drawn outside the frame, ticks and texts";
}

std::vector<std::string> HourLabels(int first)
{
    std::vector<std::string> labels;
    char buf[16];
    for (int i = 0; i < 24; i++) {
        snprintf(buf, sizeof buf, "%02d:00:00", (first + i) % 24);
        labels.push_back(buf);
    }
    return labels;
}

TEST_F(AxesTest, LabelsWrapAtMidnightAndTitleShowsTheLeapDayDate)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no system font";
    ScratchDir dir(true);
    qsta = "ANMO";
    qchan = "BHZ";
    pngwriter paint(nMaxX, nMaxY, 1.0, "unused.png");
    /* 2024 is a leap year: 1 March is day 61. */
    Frame f = DrawFrame(paint, Utc(2024, 3, 1, 13));

    char zero[] = "00:00:00";
    EXPECT_GT(paint.get_text_width(face_path, 11, zero), 0);
    EXPECT_EQ(f.xw1, paint.get_text_width(face_path, 11, zero) + 6);
    EXPECT_EQ(nTimeRuller, f.xw1 - 1);
    EXPECT_EQ(f.xw2, 998);
    EXPECT_EQ(f.yw1, 28);
    EXPECT_EQ(f.yw2, 578);

    std::vector<std::string> labels = HourLabels(13);
    EXPECT_EQ(labels[10], "23:00:00");
    EXPECT_EQ(labels[11], "00:00:00");
    EXPECT_EQ(labels[23], "12:00:00");
    ExpectFrame(paint, f, labels, "ANMO::BHZ:: Start date 2024.03.01");
}

TEST_F(AxesTest, MidnightStartNeedsNoWrapAndTitleKeepsTypedNames)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no system font";
    ScratchDir dir(true);
    qsta = "anmo";
    qchan = "BhZ";
    qlcode = "00";
    pngwriter paint(nMaxX, nMaxY, 1.0, "unused.png");
    Frame f = DrawFrame(paint, Utc(2026, 12, 31, 0));
    ExpectFrame(paint, f, HourLabels(0), "anmo::BhZ::00 Start date 2026.12.31");
}

} // namespace
