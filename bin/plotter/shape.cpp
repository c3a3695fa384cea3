/* The picture's shape: the words that set it, the checks of their values, the window its
 * lines cover and the spacing of its traces. */
#include <cmath>
#include <cstdio>
#include <cstring>

#include "display.h"
#include "plotter.h"
#include "words.h"

PictureShape shape;

namespace {

bool ShapeError(const char *word, const std::string &value, const char *why)
{
    RefuseWord(word, value, why);
    return false;
}

void SetBounded(const char *word, const char *value, long lo, long hi, INT32 *out)
{
    long v = 0;
    if (IntegerWord(word, value, lo, hi, &v))
        *out = (INT32)v;
}

} // namespace

bool AllowedMinutes(int minutes)
{
    switch (minutes) {
    case 5: case 10: case 15: case 20: case 30: case 60: case 120:
        return true;
    default:
        return false;
    }
}

void SetWidthWord(const char *value)
{
    SetBounded("width", value, kMinSide, kMaxSide, &shape.width);
}

void SetHeightWord(const char *value)
{
    SetBounded("height", value, kMinSide, kMaxSide, &shape.height);
}

void SetHoursWord(const char *value)
{
    SetBounded("hours", value, 1, kMaxHours, &shape.hours);
}

void SetMinutesWord(const char *value)
{
    long v = 0;
    if (!IntegerWord("minutes", value, 5, 120, &v))
        return;
    if (!AllowedMinutes((int)v)) {
        ShapeError("minutes", value, "not one of 5, 10, 15, 20, 30, 60 or 120");
        return;
    }
    shape.minutes = (INT32)v;
}

void SetThumbscaleWord(const char *value)
{
    NumberWord("thumbscale", value, kMinThumbscale, 1.0, &shape.thumbscale);
}

void SetTitleWord(const char *value)
{
    /* No picture is wide enough for more. */
    constexpr size_t kMaxTitle = 1023;
    shape.title.assign(value, strnlen(value, kMaxTitle));
    while (!shape.title.empty() && strlen(value) > kMaxTitle &&
           ((unsigned char)value[shape.title.size()] & 0xC0) == 0x80)
        shape.title.pop_back();   /* not half a UTF-8 character */
    shape.hasTitle = true;
    /* A control byte would be drawn as nothing or as a box: it shows as '?'. */
    for (char &c : shape.title)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = '?';
}

bool CheckShape()
{
    const int rows = shape.Rows();
    char value[32];
    if (shape.hours * 60 % shape.minutes != 0) {
        snprintf(value, sizeof value, "%d", shape.minutes);
        return ShapeError("minutes", value, "does not divide the hours= window into whole lines");
    }
    if (TraceSpacing(shape.height, rows) < kMinTraceSize) {
        char why[160];
        snprintf(why, sizeof why, "too small for %d lines of %d minutes (at least %d pixels)",
                 rows, shape.minutes,
                 kTopMargin + BottomMargin() + kMinTraceSize * (rows + 1));
        snprintf(value, sizeof value, "%d", shape.height);
        return ShapeError("height", value, why);
    }
    return true;
}

void ResetShape()
{
    shape = PictureShape();
}

bool LabelOwnLine()
{
    return bLabel && (shape.width < nMaxX || shape.hasTitle);
}

int BottomMargin()
{
    return kBottomMargin + (LabelOwnLine() ? 14 : 0);
}

int TraceSpacing(int height, int rows)
{
    return (height - kTopMargin - BottomMargin()) / (rows + 1);
}

REAL64 WindowStartAt(REAL64 t, int rows, REAL64 rowSeconds)
{
    return std::floor(t / rowSeconds) * rowSeconds - (rows - 1) * rowSeconds;
}

REAL64 WindowStartEndingAt(REAL64 t, int rows, REAL64 rowSeconds)
{
    return std::ceil(t / rowSeconds) * rowSeconds - rows * rowSeconds;
}

void ApplyShape()
{
    nTraceSize = TraceSpacing(shape.height, shape.Rows());
    xMid.assign((size_t)shape.Rows(), 0);
}

UINT32 ShapeTag(const PictureShape &s)
{
    return s.StandardWindow() ? 0 : (UINT32)s.hours | (UINT32)s.minutes << 8;
}

bool ShapeOfTag(UINT32 tag, int *hours, int *minutes)
{
    if (tag == 0) {
        *hours = 24;
        *minutes = 60;
        return true;
    }
    const int h = (int)(tag & 0xFF), m = (int)(tag >> 8);
    if (h < 1 || h > kMaxHours || !AllowedMinutes(m) || h * 60 % m != 0)
        return false;
    *hours = h;
    *minutes = m;
    return true;
}
