/* Earthquakes from an FDSN event text file (fdsnws-event format=text), marked on the hour
 * trace at their origin time with their magnitude and region. */
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include <date/date.h>

#include "display.h"
#include "pngwriter.h"
#include "words.h"

namespace {

const int kFields = 13;          /* EventID|Time|...|MagType|Magnitude|MagAuthor|EventLocationName */
const size_t kMaxLine = 4096;    /* longer lines are not event lines */
const int kTextSize = 9;
/* Behind an event's text, so it reads over the trace. */
const Colour kEventBox = {0xFFFF, 0xFFFF, 0xE8E8};

std::string Trim(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> Split(const std::string &line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t bar = line.find('|', start);
        fields.push_back(Trim(line.substr(start, bar == std::string::npos ? bar : bar - start)));
        if (bar == std::string::npos)
            return fields;
        start = bar + 1;
    }
}

} // namespace

bool ParseIsoTime(const std::string &text, REAL64 *t)
{
    int y, mo, d, h, mi, n = 0;
    double s;
    char sep;
    if (sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%lf%n", &y, &mo, &d, &sep, &h, &mi, &s, &n) != 7)
        return false;
    const char *rest = text.c_str() + n;
    if (*rest == 'Z')
        rest++;
    if (*rest != '\0' || (sep != 'T' && sep != ' '))
        return false;
    const date::year_month_day ymd{date::year{y}, date::month{(unsigned)mo}, date::day{(unsigned)d}};
    if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || !(s >= 0 && s < 61))
        return false;
    const REAL64 days = (REAL64)date::sys_days{ymd}.time_since_epoch().count();
    *t = days * 86400.0 + h * 3600.0 + mi * 60.0 + s;
    return true;
}

namespace {

/* Bytes that are no printable text become '?'. */
std::string Printable(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

/* One line without its newline, of which at most kMaxLine characters are kept (*tooLong
 * when more followed); false at the end of the file.  Read byte by byte, so that a NUL
 * byte inside a line neither hides its rest nor splits it in two. */
bool ReadLine(FILE *fp, std::string *line, bool *tooLong)
{
    line->clear();
    *tooLong = false;
    int c;
    while ((c = getc(fp)) != EOF && c != '\n') {
        if (line->size() < kMaxLine)
            line->push_back((char)c);
        else
            *tooLong = true;
    }
    return c != EOF || !line->empty() || *tooLong;
}

/* A line that is skipped; said unless eventwarn=off (a check says it always). */
void LineProblem(const std::string &path, long number, const std::string &why)
{
    if (bEventWarn || bCheckOnly)
        fprintf(stderr, "helicorder: events file %s, line %ld skipped: %s\n", path.c_str(), number,
                why.c_str());
}

} // namespace

bool ParseEventLine(const std::string &line, Event *event, std::string *reason)
{
    const std::vector<std::string> f = Split(line);
    if ((int)f.size() != kFields) {
        *reason = "expected 13 fields separated by |, found " + std::to_string(f.size());
        return false;
    }
    Event e;
    if (!ParseIsoTime(f[1], &e.time)) {
        *reason = "bad origin time \"" + Printable(f[1]) + "\"";
        return false;
    }
    if (!f[10].empty()) {
        char *end = nullptr;
        const double m = strtod(f[10].c_str(), &end);
        if (*end != '\0' || !std::isfinite(m) || std::fabs(m) > 20) {
            *reason = "bad magnitude \"" + Printable(f[10]) + "\"";
            return false;
        }
        e.magnitude = (REAL32)m;
        e.hasMagnitude = true;
    }
    e.region = Printable(f[12]);
    *event = e;
    return true;
}

bool LoadEvents(const std::string &path, REAL64 from, REAL64 to, std::vector<Event> *events)
{
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        fprintf(stderr, "helicorder: events file %s cannot be opened: %s\n", path.c_str(),
                strerror(errno));
        return false;
    }
    std::string line;
    bool tooLong = false;
    long number = 0;
    while (ReadLine(fp, &line, &tooLong)) {
        number++;
        if (tooLong) {
            LineProblem(path, number, "longer than " + std::to_string(kMaxLine) + " characters");
            continue;
        }
        if (line.find('\0') != std::string::npos) {
            LineProblem(path, number, "it holds a NUL byte");
            continue;
        }
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        Event e;
        std::string reason;
        if (!ParseEventLine(line, &e, &reason)) {
            LineProblem(path, number, reason);
            continue;
        }
        if (e.time >= from && e.time <= to)
            events->push_back(e);
    }
    fclose(fp);
    return true;
}

void DrawEvents(const std::vector<Event> &events, REAL64 begtime, pngwriter &paint, int xw1,
                int xw2)
{
    const Colour c = EventColour();
    for (const Event &e : events) {
        if (bMinMagnitude && (!e.hasMagnitude || e.magnitude < minMagnitude))
            continue;
        const int row = findNwindow(begtime, e.time);
        if (row < 0)
            continue;
        const REAL64 t1 = begtime + shape.RowSeconds() * row;
        const int x = (int)((REAL64)(xw2 - xw1) * (e.time - t1) / shape.RowSeconds() + xw1);
        const int y = xMid[row];
        /* A vertical bar across the trace with a cap on top. */
        paint.line(x, y - nTraceSize / 2, x, y + nTraceSize / 2, c.r, c.g, c.b);
        paint.line(x - 2, y + nTraceSize / 2, x + 2, y + nTraceSize / 2, c.r, c.g, c.b);

        char text[160];
        if (e.hasMagnitude)
            snprintf(text, sizeof text, "M%.1f %s", (double)e.magnitude, e.region.c_str());
        else
            snprintf(text, sizeof text, "%s", e.region.c_str());
        /* Before the mark, where the trace is still quiet; after it when there is no room;
         * cut to the larger room when it fits neither, so it stays inside the frame. */
        const int before = x - 4 - (xw1 + 2), after = xw2 - 2 - (x + 4);
        std::string shown = text;
        int w = FaceTextWidth(paint, kTextSize, shown);
        if (w > before && w > after) {
            shown = FitText(paint, kTextSize, shown, std::max(before, after));
            w = FaceTextWidth(paint, kTextSize, shown);
        }
        const int tx = w <= before ? x - 4 - w : x + 4;
        if (shown.empty() || std::max(before, after) <= 0)
            continue;
        for (int by = y - 1; by <= y + 11; by++)
            paint.line(tx - 1, by, tx + w + 1, by, kEventBox.r, kEventBox.g, kEventBox.b);
        FaceText(paint, kTextSize, tx, y + 2, shown, c.r, c.g, c.b);
    }
}
