/* Earthquakes from an FDSN event text file (fdsnws-event format=text), marked on the hour
 * trace at their origin time with their magnitude and region. */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include <date/date.h>

#include "display.h"
#include "pngwriter.h"
#include "util.h"
#include "words.h"

namespace {

const int kFields = 13;          /* EventID|Time|...|MagType|Magnitude|MagAuthor|EventLocationName */
const size_t kMaxLine = 4096;    /* longer lines are not event lines */
const size_t kMaxEventsBytes = size_t{16} << 20;   /* of an events file, read at most */
const long kMaxLineMessages = 20;   /* skipped lines named, of one file */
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

/* The events file's bytes, at most kMaxEventsBytes: opened without blocking and only
 * when it is a regular file (a FIFO, a device or a folder is refused), read in pieces
 * within the run's deadline.  False with the reason when it cannot be read at all;
 * *cut tells that the file went on past the bytes read (too long, or the deadline). */
bool ReadEventsFile(const std::string &path, std::string *bytes, std::string *why, bool *cut)
{
    *cut = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = "not a regular file";
        return false;
    }
    const size_t chunk = 1 << 16;
    bytes->clear();
    while (bytes->size() < kMaxEventsBytes) {
        if (runDeadline != 0 && utilMonotonicMsec() >= runDeadline) {
            *cut = true;
            *why = "the run's time-out came first";
            break;
        }
        const size_t old = bytes->size();
        bytes->resize(old + std::min(chunk, kMaxEventsBytes - old));
        const ssize_t got = ::read(fd, &(*bytes)[old], bytes->size() - old);
        if (got < 0 && errno == EINTR) {
            bytes->resize(old);
            continue;
        }
        bytes->resize(old + (size_t)std::max<ssize_t>(got, 0));
        if (got <= 0)
            break;
    }
    if (bytes->size() >= kMaxEventsBytes) {
        char more;
        if (::read(fd, &more, 1) == 1) {
            *cut = true;
            *why = "longer than " + std::to_string(kMaxEventsBytes >> 20) + " MiB";
        }
    }
    ::close(fd);
    return true;
}

/* Lines skipped, each said up to kMaxLineMessages, then once how many more. */
class LineProblems {
public:
    explicit LineProblems(const std::string &path) : path_(path) {}
    ~LineProblems()
    {
        if (more_ > 0)
            fprintf(stderr, "helicorder: events file %s: %ld more lines skipped\n", path_.c_str(),
                    more_);
    }
    void Skip(long number, const std::string &why)
    {
        if (!bEventWarn && !bCheckOnly)
            return;   /* eventwarn=off; a check says them always */
        if (said_ >= kMaxLineMessages) {
            more_++;
            return;
        }
        said_++;
        fprintf(stderr, "helicorder: events file %s, line %ld skipped: %s\n", path_.c_str(), number,
                why.c_str());
    }

private:
    const std::string &path_;
    long said_ = 0, more_ = 0;
};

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
    std::string bytes, why;
    bool cut = false;
    if (!ReadEventsFile(path, &bytes, &why, &cut)) {
        fprintf(stderr, "helicorder: events file %s cannot be opened: %s\n", path.c_str(),
                why.c_str());
        return false;
    }
    if (cut)
        fprintf(stderr, "helicorder: events file %s: %s; read as far as %zu bytes\n", path.c_str(),
                why.c_str(), bytes.size());
    LineProblems problems(path);
    long number = 0;
    for (size_t start = 0; start < bytes.size();) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        number++;
        /* Millions of short lines take seconds to parse on a slow machine: the deadline holds. */
        if (number % 1024 == 0 && runDeadline != 0 && utilMonotonicMsec() >= runDeadline) {
            fprintf(stderr, "helicorder: run time-out reached while reading events file %s at "
                    "line %ld; the rest are left out\n", path.c_str(), number);
            break;
        }
        const size_t length = end - start;
        if (length > kMaxLine) {
            problems.Skip(number, "longer than " + std::to_string(kMaxLine) + " characters");
        } else if (memchr(bytes.data() + start, '\0', length) != nullptr) {
            problems.Skip(number, "it holds a NUL byte");
        } else {
            const std::string line = Trim(bytes.substr(start, length));
            Event e;
            std::string reason;
            if (line.empty() || line[0] == '#') {
                /* passed over */
            } else if (!ParseEventLine(line, &e, &reason)) {
                problems.Skip(number, reason);
            } else if (e.time >= from && e.time <= to) {
                events->push_back(e);
            }
        }
        start = end + 1;
    }
    return true;
}

void DrawEvents(const std::vector<Event> &events, REAL64 begtime, pngwriter &paint, int xw1,
                int xw2)
{
    const Colour c = EventColour();
    for (const Event &e : events) {
        if (runDeadline != 0 && utilMonotonicMsec() >= runDeadline) {
            fprintf(stderr, "helicorder: run time-out reached while marking events; the rest "
                    "are left out\n");
            return;
        }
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
