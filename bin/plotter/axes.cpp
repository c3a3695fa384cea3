/* The frame of the helicorder: border, hour labels and ticks, ten-minute lines, title. */
#include <algorithm>
#include <cstdio>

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

/* The label of the hour trace starting at t: the UTC hour, or the local time and the
 * zone's abbreviation. */
void HourLabel(REAL64 t, int utcHour, char *text, size_t size)
{
    if (!ZoneSet()) {
        snprintf(text, size, "%02d:00:00", utcHour);
        return;
    }
    snprintf(text, size, "%s", ZoneHourLabel(t).c_str());
}

} // namespace

void drawAxes(REAL64 begtime, pngwriter &paint, int &xw1, int &xw2, int &yw1, int &yw2,
              int maxY)
{
    char text[1024];

    const int nMinLabelW = TextWidth(paint, "XXMin");
    int TimeRectWidth = TextWidth(paint, "00:00:00");
    const int TimeRectHeight = 11;
    /* In local time the labels are as wide as the widest of them, and the UTC hours take
     * room at the right edge. */
    int utcWidth = 0;
    if (ZoneSet()) {
        TimeRectWidth = 0;
        for (int i = 0; i < 24; i++) {
            HourLabel(begtime + 3600.0 * i, 0, text, sizeof text);
            TimeRectWidth = std::max(TimeRectWidth, TextWidth(paint, text));
        }
        utcWidth = TextWidth(paint, "00 UTC") + 6;
    }
    nTimeRuller = TimeRectWidth + 5;

    xw1 = nTimeRuller + 1;
    xw2 = 998 - utcWidth;
    yw1 = maxY - 26 * nTraceSize;
    yw2 = maxY - nTraceSize;

    Line(paint, xw1, yw1, xw2, yw1);
    Line(paint, xw2, yw1, xw2, yw2);
    Line(paint, xw2, yw2, xw1, yw2);
    Line(paint, xw1, yw2, xw1, yw1);

    int year, doy, hour, minute, second, msec;
    utilTsplit(begtime, &year, &doy, &hour, &minute, &second, &msec);

    int nY = maxY - 2 * nTraceSize;
    for (int i = 0; i < 24; i++) {
        HourLabel(begtime + 3600.0 * i, hour, text, sizeof text);
        Text(paint, 1, nY - TimeRectHeight / 2, text);
        if (utcWidth > 0) {
            snprintf(text, sizeof text, "%02d UTC", hour);
            Text(paint, xw2 + 4, nY - TimeRectHeight / 2, text);
        }
        Line(paint, TimeRectWidth, nY, nTimeRuller, nY);
        xMid[i] = nY;
        nY -= nTraceSize;
        if (++hour == 24)
            hour = 0;
    }

    for (int m = 10; m <= 50; m += 10) {
        int ix = (int)((REAL64)((xw2 - xw1) * m) / 60.0 + xw1);
        Line(paint, ix, yw1, ix, yw2);
        snprintf(text, sizeof text, "%02dMin", m);
        Text(paint, ix - nMinLabelW / 2, yw2 + 2, text);
    }

    int month, mday;
    utilJdtomd(year, doy, &month, &mday);
    if (ZoneSet()) {
        snprintf(text, sizeof text, "%s::%s::%s Start date %s", qsta.c_str(), qchan.c_str(),
                 qlcode.c_str(), ZoneDate(begtime).c_str());
    } else {
        snprintf(text, sizeof text, "%s::%s::%s Start date %04d.%02d.%02d", qsta.c_str(),
                 qchan.c_str(), qlcode.c_str(), year, month, mday);
    }
    Text(paint, xw1, yw1 - 15, text);
}
