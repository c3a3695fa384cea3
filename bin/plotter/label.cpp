/* label=on: the line under the frame that says how the picture is scaled and filtered, in
 * which time zone, how new its newest sample is and when it was made. */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "display.h"
#include "pngwriter.h"
#include "words.h"

namespace {

const int kTextSize = 9;
const REAL64 kStaleAfter = 15 * 60;   /* seconds without a sample before the picture says so */

std::string Stamp(REAL64 t)
{
    const LocalTime lt = ToLocal(t);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %s", lt.year, lt.month, lt.day,
             lt.hour, lt.minute, lt.second, lt.abbrev.c_str());
    return text;
}

/* End of the newest block of the store, -1 when there is none. */
REAL64 NewestSample()
{
    REAL64 newest = -1;
    for (const DataBlock &block : DataArray)
        if (block.ncounts > 0 && BlockEndTime(block) > newest)
            newest = BlockEndTime(block);
    return newest;
}

void Text(pngwriter &paint, int x, int y, const std::string &s, const Colour &c)
{
    FaceText(paint, kTextSize, x, y, s, c.r, c.g, c.b);
}

int Width(pngwriter &paint, const std::string &s)
{
    return FaceTextWidth(paint, kTextSize, s);
}

} // namespace

std::string ScaleText()
{
    char text[96];
    const bool velocity = calib > 0 && calper > 0;
    const char *units = velocity ? "velocity units (calibrated)" : "counts";
    if (bAutoRatio && autoCountsPerTrace > 0)
        snprintf(text, sizeof text, "%.15g %s per trace (auto)", autoCountsPerTrace, units);
    else
        snprintf(text, sizeof text, "%.4g %s per trace", (double)nTraceSize / (double)ratio, units);
    return text;
}

std::string LabelText(REAL64 newest, time_t now, std::string *stale)
{
    std::string filter = DescribeFilter(filterSpec);
    if (filter.empty())
        filter = "unfiltered";
    if (bDetrend)
        filter += shape.minutes == 60 ? ", hourly line removed" : ", a line removed per trace";
    std::string text = ScaleText() + "; " + filter + "; time " +
                       (ZoneSet() ? zoneName : std::string("UTC"));
    stale->clear();
    if (newest < 0)
        *stale = "no data";
    else if ((REAL64)now - newest > kStaleAfter)
        *stale = "no data since " + Stamp(newest);
    else
        text += "; newest " + Stamp(newest);
    text += "; made " + Stamp((REAL64)now);
    return text;
}

void DrawLabel(pngwriter &paint, int xw1, int xw2, int yw1, time_t now)
{
    std::string stale;
    std::string text = LabelText(NewestSample(), now, &stale);
    const std::string warning = stale.empty() ? "" : "; " + stale;
    const int width = Width(paint, text) + Width(paint, warning);
    int x = std::max(xw1 + 260, xw2 - width);
    int y = yw1 - 15;
    if (LabelOwnLine()) {
        /* Under the title, cut where the picture ends; the warning is kept whole. */
        x = xw1;
        y = yw1 - 29;
        const int room = paint.getwidth() - 2 - x;
        text = FitText(paint, kTextSize, text, room - Width(paint, warning));
    }
    Text(paint, x, y, text, Colour{});
    if (!warning.empty())
        Text(paint, x + Width(paint, text), y, warning, clipColour);
}
