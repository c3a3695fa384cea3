/* label=on: the line under the frame that says how the picture is scaled and filtered, in
 * which time zone, how new its newest sample is and when it was made. */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "display.h"
#include "pngwriter.h"
#include "words.h"

int titleRight = 0;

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

/* Time of the newest sample of the store, -1 when there is none. */
REAL64 NewestSample()
{
    REAL64 newest = -1;
    for (const DataBlock &block : DataArray) {
        if (block.ncounts <= 0)
            continue;
        const REAL64 last = block.tbeg + (REAL64)(block.ncounts - 1) * (REAL64)block.sint;
        if (last > newest)
            newest = last;
    }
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
    else if (bAutoRatio)
        snprintf(text, sizeof text, "auto scale: no samples to set it, %.4g %s per trace",
                 (double)nTraceSize / (double)ratio, units);
    else
        snprintf(text, sizeof text, "%.4g %s per trace", (double)nTraceSize / (double)ratio, units);
    return text;
}

namespace {

/* The parts of the line in their order, the warning apart. */
struct LabelParts {
    std::vector<std::string> parts;
    std::string stale;
};

enum Part { kScale, kFilter, kZone, kNewest, kMade };

LabelParts MakeParts(REAL64 newest, time_t now)
{
    std::string filter = DescribeFilter(filterSpec);
    if (filter.empty())
        filter = "unfiltered";
    else if (filterRefused)
        filter = "unfiltered (" + filter + " refused)";
    if (bDetrend)
        filter += shape.minutes == 60 ? ", hourly line removed" : ", a line removed per trace";
    LabelParts out;
    out.parts = {ScaleText(), filter, "time " + (ZoneSet() ? zoneName : std::string("UTC")), "",
                 "made " + Stamp((REAL64)now)};
    /* A past window (end=) is stale by its own end, not by the clock. */
    const REAL64 reference = bEndTime ? endTime : (REAL64)now;
    if (newest < 0)
        out.stale = "no data";
    else if (reference - newest > kStaleAfter)
        out.stale = "no data since " + Stamp(newest);
    else
        out.parts[kNewest] = "newest " + Stamp(newest);
    return out;
}

std::string Join(const std::vector<std::string> &parts, size_t from, size_t to)
{
    std::string text;
    for (size_t i = from; i < to; i++) {
        if (parts[i].empty())
            continue;
        text += (text.empty() ? "" : "; ") + parts[i];
    }
    return text;
}

/* One line of the label: its black text and, on the last line, the warning. */
struct LabelLine {
    std::string text, warning;
    int Width(pngwriter &paint) const
    {
        return ::Width(paint, text) + ::Width(paint, warning);
    }
};

LabelLine MakeLine(const std::string &text, const std::string &stale)
{
    LabelLine line{text, ""};
    if (!stale.empty())
        line.warning = (text.empty() ? "" : "; ") + stale;
    return line;
}

void DrawLine(pngwriter &paint, const LabelLine &line, int x, int y)
{
    Text(paint, x, y, line.text, Colour{});
    if (!line.warning.empty())
        Text(paint, x + Width(paint, line.text), y, line.warning, clipColour);
}

} // namespace

std::string LabelText(REAL64 newest, time_t now, std::string *stale)
{
    const LabelParts label = MakeParts(newest, now);
    *stale = label.stale;
    return Join(label.parts, 0, label.parts.size());
}

void DrawLabel(pngwriter &paint, int xw1, int xw2, int yw1, time_t now)
{
    LabelParts label = MakeParts(NewestSample(), now);
    std::vector<std::string> &parts = label.parts;
    /* Left out in this order while the line does not fit. */
    const Part drops[] = {kMade, kNewest, kZone, kFilter};
    const size_t kDrops = sizeof drops / sizeof drops[0];
    if (LabelOwnLine()) {
        /* Under the title, from the frame's left edge to the picture's. */
        const int x = xw1, y = yw1 - 29, room = paint.getwidth() - 2 - x;
        for (size_t dropped = 0; dropped <= kDrops; dropped++) {
            if (dropped > 0)
                parts[drops[dropped - 1]].clear();
            const LabelLine whole = MakeLine(Join(parts, 0, parts.size()), label.stale);
            if (whole.Width(paint) <= room) {
                DrawLine(paint, whole, x, y);
                return;
            }
        }
        const LabelLine warning = MakeLine("", label.stale);
        DrawLine(paint,
                 MakeLine(FitText(paint, kTextSize, parts[kScale], room - warning.Width(paint) - 10),
                          label.stale),
                 x, y);
        return;
    }
    const int gap = 12;
    const int left1 = std::max(xw1 + 260, titleRight + gap), left2 = 2;
    const int y1 = yw1 - 15, y2 = yw1 - 26;
    for (size_t dropped = 0; dropped <= kDrops; dropped++) {
        if (dropped > 0)
            parts[drops[dropped - 1]].clear();
        const LabelLine whole = MakeLine(Join(parts, 0, parts.size()), label.stale);
        const int width = whole.Width(paint);
        if (width <= xw2 - left1) {
            DrawLine(paint, whole, xw2 - width, y1);
            return;
        }
        /* Beside the title what fits, the rest on a second line below. */
        for (size_t k = parts.size(); k-- > 0;) {
            const LabelLine first = MakeLine(Join(parts, 0, k), "");
            const LabelLine second = MakeLine(Join(parts, k, parts.size()), label.stale);
            if (first.Width(paint) > xw2 - left1 || second.Width(paint) > xw2 - left2)
                continue;
            if (!first.text.empty())
                DrawLine(paint, first, xw2 - first.Width(paint), y1);
            DrawLine(paint, second, xw2 - second.Width(paint), y2);
            return;
        }
    }
    /* Too narrow for even the scale beside the warning: the scale as far as it goes. */
    const LabelLine warning = MakeLine("", label.stale);
    const LabelLine last = MakeLine(
        FitText(paint, kTextSize, parts[kScale], xw2 - left2 - warning.Width(paint) - 10),
        label.stale);
    DrawLine(paint, last, std::max(left2, xw2 - last.Width(paint)), y2);
}
