/* The picture's shape: the words that set it, the checks of their values, the window its
 * lines cover and the spacing of its traces. */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "display.h"
#include "plotter.h"

PictureShape shape;

namespace {

bool ShapeError(const char *word, const std::string &value, const char *why)
{
    fprintf(stderr, "helicorder: %s=%s: %s\n", word, value.c_str(), why);
    bBadWord = TRUE;
    return false;
}

/* A whole decimal number filling the text. */
bool WholeValue(const char *text, long *value)
{
    if (*text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    *value = strtol(text, &end, 10);
    return errno == 0 && *end == '\0';
}

void SetBounded(const char *word, const char *value, long lo, long hi, const char *why,
                INT32 *out)
{
    long v = 0;
    if (!WholeValue(value, &v) || v < lo || v > hi) {
        ShapeError(word, value, why);
        return;
    }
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
    SetBounded("width", value, kMinSide, kMaxSide, "a whole number of pixels from 300 to 8000",
               &shape.width);
}

void SetHeightWord(const char *value)
{
    SetBounded("height", value, kMinSide, kMaxSide, "a whole number of pixels from 300 to 8000",
               &shape.height);
}

void SetHoursWord(const char *value)
{
    SetBounded("hours", value, 1, kMaxHours, "a whole number of hours from 1 to 72", &shape.hours);
}

void SetMinutesWord(const char *value)
{
    long v = 0;
    if (!WholeValue(value, &v) || !AllowedMinutes((int)v) || v != (int)v) {
        ShapeError("minutes", value, "one of 5, 10, 15, 20, 30, 60 or 120");
        return;
    }
    shape.minutes = (INT32)v;
}

void SetThumbscaleWord(const char *value)
{
    char *end = nullptr;
    errno = 0;
    const double v = strtod(value, &end);
    if (*value == '\0' || errno != 0 || *end != '\0' || !(v >= kMinThumbscale && v <= 1.0)) {
        ShapeError("thumbscale", value, "a factor from 0.05 to 1");
        return;
    }
    shape.thumbscale = v;
}

void SetTitleWord(const char *value)
{
    shape.title = value;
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
                 kTopMargin + kBottomMargin + kMinTraceSize * (rows + 1));
        snprintf(value, sizeof value, "%d", shape.height);
        return ShapeError("height", value, why);
    }
    return true;
}

void ResetShape()
{
    shape = PictureShape();
}

int TraceSpacing(int height, int rows)
{
    return (height - kTopMargin - kBottomMargin) / (rows + 1);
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
