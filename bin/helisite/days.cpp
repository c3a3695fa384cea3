/* Kept days.  A picture of the plotter shows the 24 hours that end with the hour it is drawn
 * in, so only a picture drawn during hour 23 of a UTC day shows that day's hours 00 to 23
 * and nothing else.  The last such picture of a day is its day picture: it waits in the
 * work folder as the candidate and moves to SITE/days/DATE/ once the day has ended. */
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <unistd.h>

#include "helisite.h"

namespace helisite {

namespace fs = std::filesystem;

namespace {

std::string Base(const Config &cfg, const ChannelConfig &ch)
{
    return cfg.work + "/" + ch.Id();
}

/* Seconds since 1970 of 00:00 UTC of a "YYYY-MM-DD" date, -1 when it is not one. */
time_t DayStart(const std::string &date)
{
    int y, m, d;
    char extra;
    if (date.size() != 10 || sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &extra) != 3 ||
        m < 1 || m > 12 || d < 1 || d > 31)
        return -1;
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    time_t t = timegm(&tm);
    return DateOf(t) == date ? t : -1;
}

/* Replaces dst by a hard link to src (both in the work folder), through a temporary name. */
bool LinkOver(const std::string &src, const std::string &dst)
{
    std::string tmp = dst + ".link";
    unlink(tmp.c_str());
    if (link(src.c_str(), tmp.c_str()) != 0)
        return false;
    if (rename(tmp.c_str(), dst.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string FormatUtc(time_t t, const char *format)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string DateOf(time_t t) { return FormatUtc(t, "%Y-%m-%d"); }

std::string DayPictureDate(time_t runStart, time_t runEnd)
{
    struct tm a, b;
    gmtime_r(&runStart, &a);
    gmtime_r(&runEnd, &b);
    if (a.tm_hour != 23 || b.tm_hour != 23 || runEnd < runStart || runEnd - runStart >= 3600)
        return "";
    std::string date = DateOf(runStart);
    return DateOf(runEnd) == date ? date : "";
}

void KeepDayCandidate(const Config &cfg, const ChannelConfig &ch, ChannelState *state,
                      time_t runStart, time_t runEnd)
{
    std::string date = DayPictureDate(runStart, runEnd);
    if (date.empty())
        return;
    std::string base = Base(cfg, ch);
    if (LinkOver(base + ".new.png", base + ".day.png") &&
        LinkOver(base + ".new-thumb.png", base + ".day-thumb.png"))
        state->candidate = date;
}

void PromoteDay(const Config &cfg, const ChannelConfig &ch, ChannelState *state, time_t now)
{
    if (state->candidate.empty())
        return;
    time_t start = DayStart(state->candidate);
    if (start >= 0 && now < start + 86400)
        return;
    std::string base = Base(cfg, ch);
    if (start >= 0 && now < start + (time_t)(cfg.keep + 1) * 86400) {
        std::error_code ec;
        fs::path dir = fs::path(cfg.site) / "days" / state->candidate;
        fs::create_directories(dir, ec);
        std::string to = (dir / ch.Id()).string();
        if (!InstallFile(base + ".day.png", to + ".png") ||
            !InstallFile(base + ".day-thumb.png", to + "-thumb.png"))
            fprintf(stderr, "helisite: %s: cannot keep the picture of %s in %s\n",
                    ch.Id().c_str(), state->candidate.c_str(), dir.c_str());
    }
    unlink((base + ".day.png").c_str());
    unlink((base + ".day-thumb.png").c_str());
    state->candidate.clear();
}

void PruneDays(const Config &cfg, time_t now)
{
    time_t today = DayStart(DateOf(now));
    std::error_code ec;
    for (const std::string &date : KeptDates(cfg)) {
        if (DayStart(date) < today - (time_t)cfg.keep * 86400)
            fs::remove_all(fs::path(cfg.site) / "days" / date, ec);
    }
}

std::vector<std::string> KeptDates(const Config &cfg)
{
    std::vector<std::string> dates;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(fs::path(cfg.site) / "days", ec)) {
        std::string name = e.path().filename().string();
        if (e.is_directory(ec) && DayStart(name) >= 0)
            dates.push_back(name);
    }
    std::sort(dates.begin(), dates.end());
    return dates;
}

} // namespace helisite
