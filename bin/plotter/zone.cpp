/* Local time of the hour labels and the date line, from the system's time zone database
 * (IANA names such as Europe/Zurich), daylight-saving changes included. */
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include <date/date.h>
#include <date/tz.h>

#include "display.h"

namespace {

const date::time_zone *zone = nullptr;

} // namespace

bool SetZone(const char *name)
{
    if (name == nullptr || name[0] == '\0') {
        zone = nullptr;
        return true;
    }
    try {
        zone = date::locate_zone(name);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

bool ZoneSet()
{
    return zone != nullptr;
}

LocalTime ToLocal(REAL64 t)
{
    using namespace std::chrono;
    /* Seconds outside what the calendar types hold are brought to the epoch. */
    if (!std::isfinite(t) || std::fabs(t) > 1e12)
        t = 0;
    const date::sys_seconds utc{seconds{(long long)std::floor(t)}};
    LocalTime out;
    seconds offset{0};
    out.abbrev = "UTC";
    if (zone != nullptr) {
        const date::sys_info info = zone->get_info(utc);
        offset = info.offset;
        out.abbrev = info.abbrev;
    }
    const auto local = utc + offset;
    const auto day = date::floor<date::days>(local);
    const date::year_month_day ymd{day};
    const date::hh_mm_ss<seconds> hms{local - day};
    out.year = (int)ymd.year();
    out.month = (int)(unsigned)ymd.month();
    out.day = (int)(unsigned)ymd.day();
    out.hour = (int)hms.hours().count();
    out.minute = (int)hms.minutes().count();
    out.second = (int)hms.seconds().count();
    return out;
}

std::string ZoneHourLabel(REAL64 t)
{
    const LocalTime lt = ToLocal(t);
    char text[64];
    snprintf(text, sizeof text, "%02d:%02d %s", lt.hour, lt.minute, lt.abbrev.c_str());
    return text;
}

std::string ZoneDate(REAL64 t)
{
    const LocalTime lt = ToLocal(t);
    char text[64];
    snprintf(text, sizeof text, "%04d.%02d.%02d %s", lt.year, lt.month, lt.day, lt.abbrev.c_str());
    return text;
}
