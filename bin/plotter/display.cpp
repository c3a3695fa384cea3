/* The settings of the words beyond the plain traces, their parsing and their defaults. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "display.h"
#include "words.h"

FilterSpec filterSpec;
BOOL bDetrend = FALSE;
std::vector<Colour> lineColours;
Colour clipColour = {65535, 0, 0};
BOOL bClipColour = FALSE;
BOOL bShadeGaps = FALSE;
std::string zoneName;
std::string eventsFile;
REAL32 minMagnitude = 0.0f;
BOOL bMinMagnitude = FALSE;
BOOL bLabel = FALSE;
BOOL bBadWord = FALSE;

namespace {

void Bad(const char *word, const char *value, const char *expected)
{
    RefuseWord(word, value, std::string("expected ") + expected);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Two hex digits as a 16-bit channel (0xAB becomes 0xABAB, so FF is full). */
int Channel(const char *two)
{
    const int hi = HexDigit(two[0]), lo = HexDigit(two[1]);
    if (hi < 0 || lo < 0)
        return -1;
    return (hi * 16 + lo) * 257;
}

} // namespace

bool ParseColour(const char *text, Colour *c)
{
    const char *p = text[0] == '#' ? text + 1 : text;
    if (strlen(p) != 6)
        return false;
    const int r = Channel(p), g = Channel(p + 2), b = Channel(p + 4);
    if (r < 0 || g < 0 || b < 0)
        return false;
    *c = {r, g, b};
    return true;
}

bool ParseColourList(const char *text, std::vector<Colour> *list)
{
    std::vector<Colour> out;
    const char *p = text;
    while (true) {
        const char *comma = strchr(p, ',');
        const size_t len = comma ? (size_t)(comma - p) : strlen(p);
        char one[16];
        if (len == 0 || len >= sizeof one)
            return false;
        memcpy(one, p, len);
        one[len] = '\0';
        Colour c;
        if (!ParseColour(one, &c) || out.size() >= 24)
            return false;
        out.push_back(c);
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    *list = std::move(out);
    return true;
}

bool ColoursOn()
{
    return !lineColours.empty() || bClipColour;
}

Colour StrokeColour(REAL64 rowStart, bool clipped)
{
    if (clipped && ColoursOn())
        return clipColour;
    if (lineColours.empty())
        return Colour{};
    /* By the line since 1970, so that a line keeps its colour from run to run. */
    const REAL64 hour = std::floor(rowStart / shape.RowSeconds());
    const REAL64 n = (REAL64)lineColours.size();
    const REAL64 index = std::isfinite(hour) ? hour - n * std::floor(hour / n) : 0;
    return lineColours[std::min((size_t)index, lineColours.size() - 1)];
}

void SetFilterWord(const char *value)
{
    std::string why;
    if (!ParseFilter(value, &filterSpec, &why))
        RefuseWord("filter", value, why);
}

void SetDetrendWord(const char *value)
{
    if (!ParseSwitch(value, &bDetrend, "on"))
        Bad("detrend", value, "on or off");
}

void SetColoursWord(const char *value)
{
    if (!ParseColourList(value, &lineColours))
        Bad("colors", value, "up to 24 colours RRGGBB separated by commas");
}

void SetClipColourWord(const char *value)
{
    if (ParseColour(value, &clipColour))
        bClipColour = TRUE;
    else
        Bad("clipcolor", value, "a colour RRGGBB");
}

void SetGapsWord(const char *value)
{
    if (!ParseSwitch(value, &bShadeGaps, "shade"))
        Bad("gaps", value, "shade or off");
}

void SetZoneWord(const char *value)
{
    if (SetZone(value))
        zoneName = value;
    else
        RefuseWord("tz", value, "unknown time zone (expected a name of the zone database "
                   "such as Europe/Zurich)");
}

void SetEventsWord(const char *value)
{
    eventsFile = value;
}

void SetMinMagWord(const char *value)
{
    double m = 0;
    if (!NumberWord("minmag", value, -20, 20, &m))
        return;
    minMagnitude = (REAL32)m;
    bMinMagnitude = TRUE;
}

void SetLabelWord(const char *value)
{
    if (!ParseSwitch(value, &bLabel, "on"))
        Bad("label", value, "on or off");
}

void ResetDisplaySettings()
{
    filterSpec = FilterSpec();
    bDetrend = FALSE;
    lineColours.clear();
    clipColour = {65535, 0, 0};
    bClipColour = FALSE;
    bShadeGaps = FALSE;
    zoneName.clear();
    SetZone("");
    eventsFile.clear();
    minMagnitude = 0.0f;
    bMinMagnitude = FALSE;
    bLabel = FALSE;
    bBadWord = FALSE;
}

void DrawPicture(REAL64 begtime, REAL64 endtime, pngwriter &paint, int xw1, int xw2, int yw1,
                 int yw2, time_t now, const std::function<void()> *between)
{
    if (bShadeGaps)
        ShadeGaps(begtime, paint, xw1, xw2);
    auto traces = [&] {
        if (between)
            DrawInTwoPasses(begtime, paint, xw1, xw2, *between);
        else
            draw(begtime, paint, xw1, xw2, yw1, yw2, shape.height);
    };
    if (DrawStoreDiffers()) {
        /* The traces are drawn from a filtered copy; the store keeps the raw counts.  Of a
         * detrended one only the lines drawn and those beside them (a sample on a line's
         * start belongs to the line before, yet counts in the mean of both). */
        std::vector<char> rows;
        for (size_t r = 0; r < linesToDraw.size(); r++)
            rows.push_back(linesToDraw[r] || (r > 0 && linesToDraw[r - 1]) ||
                           (r + 1 < linesToDraw.size() && linesToDraw[r + 1]));
        std::vector<DataBlock> view =
            BuildDrawStore(DataArray, begtime, rows.empty() ? nullptr : &rows);
        std::swap(view, DataArray);
        if (bAutoRatio)
            ChooseAutoRatio(DataArray, begtime, endtime);
        traces();
        std::swap(view, DataArray);
    } else {
        if (bAutoRatio && !autoRatioChosen)
            ChooseAutoRatio(DataArray, begtime, endtime);
        traces();
    }
    if (!eventsFile.empty()) {
        std::vector<Event> events;
        if (LoadEvents(eventsFile, begtime, endtime, &events))
            DrawEvents(events, begtime, paint, xw1, xw2);
    }
    if (bLabel)
        DrawLabel(paint, xw1, xw2, yw1, now);
}
