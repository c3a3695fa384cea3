/* The frame: geometry with and without the font, labels, ticks, minute lines, title. */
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

/* The frame drawn by hand from the figures the picture must show, in drawing order. */
pngwriter ExpectedFrame(const std::vector<std::string> &hourLabels, const std::string &title)
{
    pngwriter ref(nMaxX, nMaxY, 1.0, "ref.png");
    char xxmin[] = "XXMin";
    char zero[] = "00:00:00";
    const int minW = ref.get_text_width(face_path, 11, xxmin);
    const int timeW = ref.get_text_width(face_path, 11, zero);
    const int xw1 = timeW + 6;
    ref.line(xw1, 28, 998, 28, 0, 0, 0);
    ref.line(998, 28, 998, 578, 0, 0, 0);
    ref.line(998, 578, xw1, 578, 0, 0, 0);
    ref.line(xw1, 578, xw1, 28, 0, 0, 0);
    for (int i = 0; i < 24; i++) {
        std::string label = hourLabels[i];
        ref.plot_text(face_path, 11, 1, 556 - 22 * i - 5, 0.0, label.data(), 0, 0, 0);
        ref.line(timeW, 556 - 22 * i, timeW + 5, 556 - 22 * i, 0, 0, 0);
    }
    for (int m = 10; m <= 50; m += 10) {
        int ix = (int)((998 - xw1) * m / 60.0 + xw1);
        ref.line(ix, 28, ix, 578, 0, 0, 0);
        std::string label = std::to_string(m) + "Min";
        ref.plot_text(face_path, 11, ix - minW / 2, 580, 0.0, label.data(), 0, 0, 0);
    }
    std::string t = title;
    ref.plot_text(face_path, 11, xw1, 13, 0.0, t.data(), 0, 0, 0);
    return ref;
}

bool SamePixels(const pngwriter &a, const pngwriter &b, std::string *where)
{
    for (int y = 1; y <= nMaxY; y++)
        for (int x = 1; x <= nMaxX; x++)
            for (int c = 1; c <= 3; c++)
                if (a.read(x, y, c) != b.read(x, y, c)) {
                    *where = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
                    return false;
                }
    return true;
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
    std::string where;
    EXPECT_TRUE(SamePixels(paint, ExpectedFrame(labels, "ANMO::BHZ:: Start date 2024.03.01"),
                           &where))
        << "first difference at " << where;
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
    DrawFrame(paint, Utc(2026, 12, 31, 0));
    std::string where;
    EXPECT_TRUE(SamePixels(paint,
                           ExpectedFrame(HourLabels(0), "anmo::BhZ::00 Start date 2026.12.31"),
                           &where))
        << "first difference at " << where;
}

} // namespace
