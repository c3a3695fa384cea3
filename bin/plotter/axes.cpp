/* The frame of the helicorder: border, line labels and ticks, the minute grid, title. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "display.h"
#include "plotter.h"
#include "pngwriter.h"
#include "util.h"

namespace {

const int kFontSize = 11;

int TextWidth(pngwriter &paint, const char *text)
{
    return FaceTextWidth(paint, kFontSize, text);
}

void Text(pngwriter &paint, int x, int y, const char *text)
{
    FaceText(paint, kFontSize, x, y, text, 0, 0, 0);
}

void Line(pngwriter &paint, int x1, int y1, int x2, int y2)
{
    paint.line(x1, y1, x2, y2, 0, 0, 0);
}

/* The label of the trace starting at t: the UTC time of day, or the local time and the
 * zone's abbreviation. */
std::string RowLabel(REAL64 t)
{
    if (ZoneSet())
        return ZoneHourLabel(t);
    int year, doy, hour, minute, second, msec;
    utilTsplit(t, &year, &doy, &hour, &minute, &second, &msec);
    char text[32];
    snprintf(text, sizeof text, "%02d:%02d:00", hour, minute);
    return text;
}

/* The UTC time at the right edge when the labels are in local time. */
std::string UtcLabel(REAL64 t)
{
    int year, doy, hour, minute, second, msec;
    utilTsplit(t, &year, &doy, &hour, &minute, &second, &msec);
    char text[32];
    if (shape.minutes % 60 == 0)
        snprintf(text, sizeof text, "%02d UTC", hour);
    else
        snprintf(text, sizeof text, "%02d:%02d UTC", hour, minute);
    return text;
}

/* Vertical room a row label needs so that two never touch. */
const int kLabelPitch = 13;

/* Every how many rows a label goes: as few as leave room between labels, and a number
 * that divides the day, so a labelled line keeps its label from run to run. */
int LabelEvery(int traceSize, REAL64 rowSeconds)
{
    const INT64 row = (INT64)rowSeconds;
    for (int k = 1;; k++) {
        if (k * traceSize >= kLabelPitch && 86400 % (k * row) == 0)
            return k;
        if (k * row >= 86400)
            return k;
    }
}

bool Labelled(REAL64 rowStart, int every, REAL64 rowSeconds)
{
    const INT64 period = (INT64)rowSeconds * every;
    const INT64 t = (INT64)std::floor(rowStart);
    return ((t % period) + period) % period == 0;
}

/* Minutes between two grid lines: the finest that gives at most six parts of the line,
 * each wide enough for its label; 0 when no grid line has room for a label. */
int GridStep(int frameWidth, int labelWidth)
{
    static const int kSteps[] = {1, 2, 5, 10, 15, 20, 30, 60};
    const int m = shape.minutes;
    for (int step : kSteps) {
        if (step >= m || m % step != 0 || m / step > 6)
            continue;
        if ((REAL64)frameWidth * step / m >= labelWidth + 4)
            return step;
    }
    return 0;
}

/* The widest grid label the line span can have. */
int GridLabelWidth(pngwriter &paint)
{
    char text[32];
    snprintf(text, sizeof text, "%02dMin", shape.minutes - 1);
    return TextWidth(paint, text);
}

} // namespace

void drawAxes(REAL64 begtime, pngwriter &paint, int &xw1, int &xw2, int &yw1, int &yw2,
              int maxY)
{
    char text[1024];
    const int rows = shape.Rows();
    const REAL64 rowSeconds = shape.RowSeconds();
    if (xMid.size() != (size_t)rows)
        xMid.assign((size_t)rows, 0);

    const int nMinLabelW = TextWidth(paint, "XXMin");
    int TimeRectWidth = TextWidth(paint, "00:00:00");
    const int TimeRectHeight = 11;
    /* In local time the labels are as wide as the widest of them, and the UTC times take
     * room at the right edge. */
    int utcWidth = 0;
    if (ZoneSet()) {
        TimeRectWidth = 0;
        for (int i = 0; i < rows; i++)
            TimeRectWidth =
                std::max(TimeRectWidth, TextWidth(paint, RowLabel(begtime + rowSeconds * i).c_str()));
        utcWidth = TextWidth(paint, UtcLabel(0).c_str()) + 6;
    }
    nTimeRuller = TimeRectWidth + 5;

    xw1 = nTimeRuller + 1;
    xw2 = paint.getwidth() - 2 - utcWidth;
    yw2 = maxY - kTopMargin;
    yw1 = yw2 - (rows + 1) * nTraceSize;

    Line(paint, xw1, yw1, xw2, yw1);
    Line(paint, xw2, yw1, xw2, yw2);
    Line(paint, xw2, yw2, xw1, yw2);
    Line(paint, xw1, yw2, xw1, yw1);

    const int every = LabelEvery(nTraceSize, rowSeconds);
    int nY = yw2 - nTraceSize;
    for (int i = 0; i < rows; i++) {
        const REAL64 rowStart = begtime + rowSeconds * i;
        if (Labelled(rowStart, every, rowSeconds)) {
            snprintf(text, sizeof text, "%s", RowLabel(rowStart).c_str());
            Text(paint, 1, nY - TimeRectHeight / 2, text);
            if (utcWidth > 0) {
                snprintf(text, sizeof text, "%s", UtcLabel(rowStart).c_str());
                Text(paint, xw2 + 4, nY - TimeRectHeight / 2, text);
            }
        }
        Line(paint, TimeRectWidth, nY, nTimeRuller, nY);
        xMid[i] = nY;
        nY -= nTraceSize;
    }

    const int step = GridStep(xw2 - xw1, std::max(nMinLabelW, GridLabelWidth(paint)));
    for (int m = step; step > 0 && m < shape.minutes; m += step) {
        int ix = (int)((REAL64)((xw2 - xw1) * m) / (REAL64)shape.minutes + xw1);
        Line(paint, ix, yw1, ix, yw2);
        snprintf(text, sizeof text, "%02dMin", m);
        const int centre = std::max(nMinLabelW, TextWidth(paint, text));
        Text(paint, ix - centre / 2, yw2 + 2, text);
    }

    int year, doy, hour, minute, second, msec;
    utilTsplit(begtime, &year, &doy, &hour, &minute, &second, &msec);
    int month, mday;
    utilJdtomd(year, doy, &month, &mday);
    std::string title;
    if (shape.hasTitle) {
        title = shape.title;
    } else if (ZoneSet()) {
        snprintf(text, sizeof text, "%s::%s::%s Start date %s", qsta.c_str(), qchan.c_str(),
                 qlcode.c_str(), ZoneDate(begtime).c_str());
        title = text;
    } else {
        snprintf(text, sizeof text, "%s::%s::%s Start date %04d.%02d.%02d", qsta.c_str(),
                 qchan.c_str(), qlcode.c_str(), year, month, mday);
        title = text;
    }
    title = FitText(paint, kFontSize, title, paint.getwidth() - xw1 - 2);
    snprintf(text, sizeof text, "%s", title.c_str());
    Text(paint, xw1, yw1 - 15, text);
    titleRight = xw1 + TextWidth(paint, text);
}

std::string FitText(pngwriter &paint, int size, std::string text, int room)
{
    auto width = [&](const std::string &t) { return FaceTextWidth(paint, size, t.c_str()); };
    if (width(text) <= room)
        return text;
    /* The longest run of whole characters that fits with "..." after it, by halving. */
    std::vector<size_t> ends;   /* where a character ends, never inside a UTF-8 one */
    for (size_t i = 1; i <= text.size(); i++)
        if (i == text.size() || ((unsigned char)text[i] & 0xC0) != 0x80)
            ends.push_back(i);
    size_t lo = 0, hi = ends.size();   /* ends[lo - 1] fits (none when lo is 0) */
    while (lo < hi) {
        const size_t mid = (lo + hi + 1) / 2;
        if (width(text.substr(0, ends[mid - 1]) + "...") <= room)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo == 0 ? std::string() : text.substr(0, ends[lo - 1]) + "...";
}
