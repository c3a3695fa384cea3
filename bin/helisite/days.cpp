/* Kept days.  Each finished day of a channel (a UTC day, or the local day of its tz= word)
 * is drawn whole, 00:00 to 24:00, by a run of its own with end= at the next midnight: the
 * run reads the channel's cache and asks the server for the rest, and never touches the
 * cache's window.  Every day within `keep` that has no picture yet is drawn, so the days a
 * downtime missed are drawn by the cycles after it.  How much of a day's data is missing is
 * what the run's coverage= file says of the window it drew, and is kept in WORK/ID.days for
 * the pages. */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <date/date.h>
#include <date/tz.h>
#include <exception>
#include <filesystem>
#include <map>
#include <sstream>
#include <unistd.h>

#include "helisite.h"

namespace helisite {

namespace fs = std::filesystem;

namespace {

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

std::string DaysPath(const Config &cfg, const ChannelConfig &ch)
{
    return cfg.work + "/" + ch.Id() + ".days";
}

/* The zone of a channel's days: its last tz= word, null for UTC (also for a zone the
 * database does not know: the plotter refuses that run anyway). */
const date::time_zone *ChannelZone(const Config &cfg, const ChannelConfig &ch)
{
    std::string name = ChannelZoneName(cfg, ch);
    if (name.empty() || name == "UTC")
        return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception &) {
        return nullptr;
    }
}

date::local_days LocalDay(const date::time_zone *zone, time_t t)
{
    date::sys_seconds s{std::chrono::seconds{t}};
    if (zone == nullptr)
        return date::local_days{date::floor<date::days>(s).time_since_epoch()};
    return date::floor<date::days>(zone->to_local(s));
}

/* The first second of a local day (a midnight that a clock change skips starts the day at
 * the change). */
time_t LocalMidnight(const date::time_zone *zone, date::local_days day)
{
    date::sys_seconds s{};
    if (zone == nullptr)
        s = date::sys_seconds{day.time_since_epoch()};
    else
        s = zone->to_sys(day, date::choose::earliest);
    return (time_t)s.time_since_epoch().count();
}

std::string DateText(date::local_days day)
{
    date::year_month_day ymd{day};
    char buf[16];
    snprintf(buf, sizeof buf, "%04d-%02u-%02u", (int)ymd.year(), (unsigned)ymd.month(),
             (unsigned)ymd.day());
    return buf;
}

} // namespace

std::string ChannelZoneName(const Config &cfg, const ChannelConfig &ch)
{
    return LastWord(cfg, ch, "tz=");
}

std::string FormatUtc(time_t t, const char *format)
{
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr)
        return "";
    char buf[64];
    if (strftime(buf, sizeof buf, format, &tm) == 0)
        return "";
    return buf;
}

std::string DateOf(time_t t) { return FormatUtc(t, "%Y-%m-%d"); }

std::vector<DayToDraw> DaysToDraw(const Config &cfg, const ChannelConfig &ch, time_t now,
                                  size_t most)
{
    std::vector<DayToDraw> days;
    const date::time_zone *zone = ChannelZone(cfg, ch);
    date::local_days today = LocalDay(zone, now);
    time_t oldestKept = DayStart(DateOf(now)) - (time_t)cfg.keep * 86400;
    for (int k = 1; k <= cfg.keep && days.size() < most; k++) {
        date::local_days day = today - date::days{k};
        DayToDraw d;
        d.date = DateText(day);
        d.start = LocalMidnight(zone, day);
        d.end = LocalMidnight(zone, day + date::days{1});
        if (DayStart(d.date) < oldestKept)
            break;   /* pruned at once: never drawn */
        fs::path dir = fs::path(cfg.site) / "days" / d.date;
        std::error_code ec;
        if (d.end <= now && !(fs::exists(dir / (ch.Id() + ".png"), ec) &&
                              fs::exists(dir / (ch.Id() + "-thumb.png"), ec)))
            days.push_back(d);
    }
    return days;
}

std::map<std::string, DayGap> LoadDayGaps(const Config &cfg, const ChannelConfig &ch)
{
    std::map<std::string, DayGap> gaps;
    std::string text;
    ReadSmallFile(DaysPath(cfg, ch), 256 * 1024, &text);
    std::istringstream in(text);
    std::string line;
    /* "DATE MISSING" and, for a day without samples, "nodata" after them. */
    for (int lines = 0; lines < 4000 && std::getline(in, line); lines++) {
        std::istringstream fields(line);
        std::string date, flag;
        DayGap gap;
        if (!(fields >> date >> gap.missing) || DayStart(date) < 0 || gap.missing < -1 ||
            gap.missing > 86400 * 3)
            continue;
        gap.noData = fields >> flag && flag == "nodata";
        gaps[date] = gap;
    }
    return gaps;
}

bool SaveDayGap(const Config &cfg, const ChannelConfig &ch, const std::string &date,
                double missing, bool noData)
{
    std::map<std::string, DayGap> gaps = LoadDayGaps(cfg, ch);
    gaps[date] = DayGap{missing, noData};
    std::vector<std::string> kept = KeptDates(cfg);
    std::ostringstream out;
    for (const auto &[d, g] : gaps) {
        if (d == date || std::find(kept.begin(), kept.end(), d) != kept.end())
            out << d << " " << g.missing << (g.noData ? " nodata" : "") << "\n";
    }
    return WriteFileAtomic(DaysPath(cfg, ch), out.str());
}

bool ReadCoverage(const std::string &path, DayGap *gap)
{
    std::string text;
    if (!ReadSmallFile(path, 4096, &text))
        return false;
    std::istringstream in(text);
    std::string k1, k2, k3;
    double start, end, covered;
    if (!(in >> k1 >> start >> k2 >> end >> k3 >> covered) || k1 != "start" || k2 != "end" ||
        k3 != "covered" || !(end > start) || !(covered >= 0) || covered > end - start + 1)
        return false;
    gap->missing = std::max(0.0, (end - start) - covered);
    gap->noData = covered <= 0;
    return true;
}

bool KeepDayPicture(const Config &cfg, const ChannelConfig &ch, const std::string &date,
                    const std::string &picture, const std::string &thumbnail)
{
    std::error_code ec;
    fs::path dir = fs::path(cfg.site) / "days" / date;
    fs::create_directories(dir, ec);
    std::string to = (dir / ch.Id()).string();
    return InstallFile(thumbnail, to + "-thumb.png") && InstallFile(picture, to + ".png");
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
