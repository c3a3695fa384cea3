/* The static site: index.html with a tile per channel, a page per channel and per kept
 * date, and index.json with the same facts.  Plain HTML with relative links and a meta
 * refresh, no script; each file is written beside and renamed into place.
 *
 *   SITE/index.html, index.json, ID.html, day-YYYY-MM-DD.html
 *   SITE/img/ID.png, img/ID-thumb.png               the newest pictures
 *   SITE/days/YYYY-MM-DD/ID.png, ID-thumb.png        the kept day pictures */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "helisite.h"
#include "util.h"

namespace helisite {

namespace fs = std::filesystem;

namespace {

// Turns the configuration, the channels' states and the picture files found in the site folder
// into HTML and JSON text, then writes it out. WriteSite first gathers one Tile per channel, a
// snapshot of what is on disk and what the state says; the page builders below work from those
// tiles and return strings, so file writing stays in WriteSite. Mark and Tile::Incomplete hold the
// rules for what counts as wrong, which keeps the wording the same on the HTML pages. Text from
// the configuration or a run passes through Html just before it goes into a page. Each page starts
// with Head and ends with Footer.
const char *const kStyle =
    "body{font-family:sans-serif;margin:0 auto;padding:0.5em;max-width:1100px;"
    "background:#f4f4f4;color:#111}"
    "h1{font-size:1.4em;margin:0.3em 0}h2{font-size:1.1em}"
    ".updated{color:#555;margin:0.2em 0 0.8em}"
    ".grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(210px,1fr));gap:0.6em}"
    ".tile{display:block;background:#fff;border:3px solid #ccc;border-radius:4px;"
    "padding:4px;color:inherit;text-decoration:none}"
    ".tile img,.picture img{display:block;max-width:100%;height:auto;margin:0 auto}"
    ".tile .code{display:block;font-weight:bold}"
    ".tile span{display:block;font-size:0.85em}"
    ".alert{border-color:#c00;background:#fee}"
    ".mark{color:#fff;background:#c00;font-weight:bold;padding:1px 3px;margin-top:2px}"
    ".none{display:block;height:120px;background:#ddd;color:#555;text-align:center;"
    "line-height:120px}"
    "nav a,nav span{margin-right:1em}nav span{color:#999}"
    ".days a{display:inline-block;margin:0.2em 0.8em 0.2em 0}"
    "footer{color:#777;font-size:0.8em;margin-top:1.5em}";

/* Data missing from a day beyond this many seconds makes its picture incomplete. */
constexpr double kIncompleteSeconds = 60;

// Rounds minutes up below an hour, so a short gap never reads "0 min": 61 s gives (61 + 59) / 60 =
// 2 min. From an hour on the minutes are cut instead: 7385 s gives "2 h 3 min".
std::string Duration(double seconds)
{
    long s = std::lround(seconds);
    if (s < 3600)
        return std::to_string((s + 59) / 60) + " min";
    return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

// Holds pointers into the configuration and the states given to WriteSite, not copies, so a tile
// must not outlive that call. The flags and lists are filled there once, and the builders only
// read them.
struct Tile {
    const ChannelConfig *ch = nullptr;
    const ChannelState *st = nullptr;
    bool hasPicture = false;
    bool dataOld = false;
    bool failed = false;
    std::vector<std::string> days;   /* kept dates with a picture of this channel */
    std::map<std::string, DayGap> gaps; /* what each kept day lacks */
    /* What the page of a day says of its picture when data is missing, else empty. */
    std::string Incomplete(const std::string &date) const
    {
        auto it = gaps.find(date);
        if (it == gaps.end())
            return "";
        // Tested before the seconds: a day without samples may have missing at -1 (not measured),
        // which the next test would pass as complete.
        if (it->second.noData)
            return "NO DATA";
        // Also catches -1, so an unmeasured gap puts no mark on the picture. A gap of exactly 60 s
        // still counts as complete.
        if (it->second.missing <= kIncompleteSeconds)
            return "";
        return "INCOMPLETE: " + Duration(it->second.missing) + " of data missing";
    }
};

// Escapes for element text and for attributes in double quotes. The single quote is left as it is,
// so a value must not go into a single-quoted attribute. Escaping twice would show "&amp;" to the
// reader, so callers pass raw text and escape once, at output.
std::string Html(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string Utc(double t, const char *format)
{
    // Written as a negated range so that NaN, which fails both comparisons, is turned away too.
    // The test must come before the cast, since converting a double that time_t cannot hold is
    // undefined.
    if (!(t >= 0 && t <= kLatestTime))
        return "";
    return FormatUtc((time_t)t, format);
}

// The form for readers of the pages; Iso gives the one for index.json. Both cut fractions of a
// second and return an empty string for a time out of range.
std::string Shown(double t) { return Utc(t, "%Y-%m-%d %H:%M:%S UTC"); }
std::string Iso(double t) { return Utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

/* The channel's codes as shown: its SEED id with a network, else the codes apart; an id of
 * its own after them. */
std::string Codes(const ChannelConfig &ch)
{
    // Without a network the order is station, channel, location, in the case they were written,
    // and an empty location leaves no trailing space.
    std::string codes = !ch.net.empty() ? ch.SeedId()
                                        : ch.sta + " " + ch.chan + (ch.lcode.empty() ? "" : " " + ch.lcode);
    return ch.id.empty() ? codes : codes + " (" + ch.id + ")";
}

// Each unit lasts until two of the next are full, so the result never needs a singular: 119 gives
// "119 s", 120 gives "2 min", 7200 gives "2 h" and 172800 gives "2 days". Fractions are cut, not
// rounded.
std::string Age(double seconds)
{
    long s = (long)seconds;
    if (s < 120)
        return std::to_string(s) + " s";
    if (s < 7200)
        return std::to_string(s / 60) + " min";
    if (s < 172800)
        return std::to_string(s / 3600) + " h";
    return std::to_string(s / 86400) + " days";
}

/* What a tile says when something is wrong, empty when all is well. */
std::string Mark(const Tile &t, time_t now)
{
    // The two server conditions come first because WriteSite sets failed for them as well; tested
    // later, they would read only "LAST RUN FAILED". An empty status does not set failed and so
    // reaches the last branch.
    std::string mark;
    if (t.st->status == "unreachable")
        mark = "SERVER UNREACHABLE: " + t.ch->server.Name();
    else if (t.st->status == "unknown-stream")
        mark = "UNKNOWN STREAM";
    else if (t.failed)
        mark = "LAST RUN FAILED";
    else if (t.st->status.empty())
        mark = "NOT RUN YET";
    // Age is judged apart from the run, so a channel whose last run was ok can still be marked,
    // and both remarks can stand together, as in "NOT RUN YET · NO DATA".
    if (t.dataOld) {
        if (!mark.empty())
            mark += " · ";
        // A newest of -1 means no sample at all; taken as a time it would give an age of decades.
        mark += t.st->newest < 0 ? "NO DATA"
                                 : "DATA " + Age((double)now - t.st->newest) + " OLD";
    }
    return mark;
}

// Escapes the title itself, so callers hand it over raw. It leaves body open for Footer to close.
// The class names in kStyle are those the builders write, so renaming one means changing both.
std::string Head(const Config &cfg, const std::string &title)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta http-equiv=\"refresh\" content=\"" + std::to_string(cfg.refresh) + "\">\n"
           "<title>" + Html(title) + "</title>\n<style>" + kStyle + "</style></head>\n<body>\n";
}

std::string Updated(time_t now)
{
    return "<p class=\"updated\">Last updated " + Shown((double)now) + "</p>\n";
}

/* The end of every page: which helisite made it. */
std::string Footer()
{
    return std::string("<footer>helisite ") + Html(utilVersion()) + "</footer>\n</body></html>\n";
}

/* A thumbnail of another shape than the standard one is shown in the same 200 x 120 box,
 * whole. */
std::string TileFit(const Config &cfg, const ChannelConfig &ch)
{
    // The inline height is needed because the style sheet sets height:auto on tile images, which
    // overrides the height attribute; object-fit then keeps the picture's proportions within the
    // box.
    return ThumbscaleWord(cfg, ch).empty() ? "" : " style=\"height:120px;object-fit:contain\"";
}

// The path is relative to the site folder. It serves both as a link in the pages and, joined to
// the folder, as the file WriteSite looks for, so a link and its check cannot drift apart.
std::string DayPath(const std::string &date, const std::string &id, const char *suffix)
{
    return "days/" + date + "/" + id + suffix;
}

/* One channel's tile on the index. */
std::string IndexTile(const Config &cfg, const Tile &t, time_t now)
{
    std::ostringstream o;
    std::string id = t.ch->Id();
    std::string mark = Mark(t, now);
    // The alert border and the text of the mark come from the same string, so a tile is never red
    // without saying why.
    o << "<a class=\"tile" << (mark.empty() ? "" : " alert") << "\" id=\"" << id
      << "\" href=\"" << id << ".html\">";
    // The placeholder is 120px high in the style sheet, as high as a thumbnail, so tiles without a
    // picture still line up in the grid.
    if (t.hasPicture)
        o << "<img src=\"img/" << id << "-thumb.png\" width=\"200\" height=\"120\""
          << TileFit(cfg, *t.ch) << " alt=\"" << id << "\">";
    else
        o << "<span class=\"none\">no picture yet</span>";
    o << "<span class=\"code\">" << Html(Codes(*t.ch)) << "</span>";
    if (!t.ch->title.empty())
        o << "<span class=\"title\">" << Html(t.ch->title) << "</span>";
    o << "<span class=\"time\">"
      << (t.st->newest >= 0 ? "newest sample " + Shown(t.st->newest) : "no samples")
      << "</span>";
    if (!mark.empty())
        o << "<span class=\"mark\">" << Html(mark) << "</span>";
    o << "</a>\n";
    return o.str();
}

std::string IndexPage(const Config &cfg, const std::vector<Tile> &tiles,
                      const std::vector<std::string> &dates, time_t now)
{
    // Counts the tiles with a mark, the same test that gives a tile its alert border, so the
    // number matches the red tiles below it. Channels that have not run yet are counted too.
    int attention = 0;
    for (const Tile &t : tiles)
        attention += !Mark(t, now).empty();
    std::ostringstream o;
    o << Head(cfg, cfg.name) << "<h1>" << Html(cfg.name) << "</h1>\n"
      << "<p class=\"updated\">Last updated " << Shown((double)now) << " · " << Counted(tiles.size(), "channel")
      << " · " << attention << " need attention (a failed run, or data older than "
      << Age(cfg.stale) << ")</p>\n<main class=\"grid\">\n";
    /* The channels without a group first, then each group under its heading, in the
     * order of the configuration. */
    std::vector<std::string> groups = {""};
    // Starting from the empty name puts the ungrouped channels first. A group is added where it
    // first appears: channels in groups B, A, B give the order "", B, A, and both B channels come
    // under one heading.
    for (const Tile &t : tiles) {
        if (std::find(groups.begin(), groups.end(), t.ch->group) == groups.end())
            groups.push_back(t.ch->group);
    }
    for (const std::string &group : groups) {
        // The grid opened above belongs to the ungrouped channels. Each named group closes the
        // grid before it and opens its own, and the closing tag after the loop ends the last one.
        if (!group.empty())
            o << "</main>\n<h2 class=\"group\">" << Html(group) << "</h2>\n<main class=\"grid\">\n";
        for (const Tile &t : tiles) {
            if (t.ch->group == group)
                o << IndexTile(cfg, t, now);
        }
    }
    o << "</main>\n";
    if (!dates.empty()) {
        o << "<nav class=\"days\"><h2>Days</h2>\n";
        // The dates come oldest first; walking them backwards lists the newest day at the top.
        for (auto it = dates.rbegin(); it != dates.rend(); ++it)
            o << "<a href=\"day-" << *it << ".html\">" << *it << "</a>\n";
        o << "</nav>\n";
    }
    o << Footer();
    return o.str();
}

std::string ChannelPage(const Config &cfg, const Tile &t, time_t now)
{
    std::string id = t.ch->Id();
    // Kept unescaped, since Head escapes it for the title and the h1 line does so for the body.
    std::string heading = Codes(*t.ch) + (t.ch->title.empty() ? "" : " — " + t.ch->title);
    std::string mark = Mark(t, now);
    std::ostringstream o;
    o << Head(cfg, heading) << "<nav><a href=\"index.html\">All channels</a></nav>\n"
      << "<h1>" << Html(heading) << "</h1>\n" << Updated(now);
    if (!mark.empty())
        o << "<p class=\"mark\">" << Html(mark) << "</p>\n";
    for (const std::string &note : t.st->notes)
        o << "<p class=\"mark note\">" << Html(note) << "</p>\n";
    // A message is shown only while the status is other than "ok", so one left in the state of a
    // good run stays off the page. index.json carries the message whatever the status.
    if ((t.failed || t.st->status != "ok") && !t.st->message.empty())
        o << "<p>Last run " << Shown((double)t.st->lastRun) << ": " << Html(t.st->message)
          << "</p>\n";
    o << "<p>Newest sample: "
      << (t.st->newest >= 0 ? Shown(t.st->newest) : std::string("none")) << "</p>\n";
    // With max-width and height:auto in the style sheet, the browser keeps the picture's own
    // proportions and shrinks it on narrow screens, so the fixed attributes do not distort other
    // sizes.
    if (t.hasPicture)
        o << "<p class=\"picture\"><img src=\"img/" << id
          << ".png\" width=\"1000\" height=\"600\" alt=\"helicorder of " << id << "\"></p>\n";
    else
        o << "<p>No picture yet.</p>\n";
    if (!t.days.empty()) {
        o << "<nav class=\"days\"><h2>Days</h2>\n";
        for (auto it = t.days.rbegin(); it != t.days.rend(); ++it) {
            std::string incomplete = t.Incomplete(*it);
            // The date links straight to this channel's picture, the second link to the page with
            // that day's pictures of the other channels.
            o << "<a href=\"" << DayPath(*it, id, ".png") << "\">" << *it
              << "</a> <a href=\"day-" << *it << ".html\">(all channels)</a>"
              << (incomplete.empty() ? "" : " <span class=\"mark\">" + Html(incomplete) + "</span>")
              << "<br>\n";
        }
        o << "</nav>\n";
    }
    o << Footer();
    return o.str();
}

// k is the place of the page's date in dates and must be below its size. The dates are oldest
// first, so k - 1 is the previous day kept and k + 1 the next, which need not be neighbours in the
// calendar. At either end a plain span takes the place of the link.
std::string DatePage(const Config &cfg, const std::vector<Tile> &tiles,
                     const std::vector<std::string> &dates, size_t k, time_t now)
{
    const std::string &date = dates[k];
    std::ostringstream o;
    o << Head(cfg, cfg.name + " " + date) << "<nav>";
    if (k > 0)
        o << "<a href=\"day-" << dates[k - 1] << ".html\" rel=\"prev\">← " << dates[k - 1] << "</a>";
    else
        o << "<span>← previous</span>";
    o << "<a href=\"index.html\">All channels</a>";
    if (k + 1 < dates.size())
        o << "<a href=\"day-" << dates[k + 1] << ".html\" rel=\"next\">" << dates[k + 1] << " →</a>";
    else
        o << "<span>next →</span>";
    // One channel with a zone of its own is enough to change the heading, because the same date
    // then covers different hours for different channels and "(UTC)" would be false for some.
    bool zones = std::any_of(tiles.begin(), tiles.end(), [&](const Tile &t) {
        return !ChannelZoneName(cfg, *t.ch).empty();
    });
    o << "</nav>\n<h1>" << Html(cfg.name) << " " << date
      << (zones ? " (the day of each channel's time zone)" : " (UTC)") << "</h1>\n"
      << Updated(now) << "<main class=\"grid\">\n";
    for (const Tile &t : tiles) {
        // Channels without both pictures for this date are left out rather than shown empty. The
        // page can hold no tiles at all, when the day's folder has pictures only of channels no
        // longer configured.
        if (std::find(t.days.begin(), t.days.end(), date) == t.days.end())
            continue;
        std::string id = t.ch->Id();
        std::string incomplete = t.Incomplete(date);
        // Here a tile opens the day's full picture, not the channel's page as on the index.
        o << "<a class=\"tile" << (incomplete.empty() ? "" : " alert") << "\" href=\""
          << DayPath(date, id, ".png") << "\"><img src=\""
          << DayPath(date, id, "-thumb.png") << "\" width=\"200\" height=\"120\""
          << TileFit(cfg, *t.ch) << " alt=\"" << id
          << " " << date << "\"><span class=\"code\">" << Html(Codes(*t.ch)) << "</span>";
        if (!t.ch->title.empty())
            o << "<span class=\"title\">" << Html(t.ch->title) << "</span>";
        if (!incomplete.empty())
            o << "<span class=\"mark\">" << Html(incomplete) << "</span>";
        o << "</a>\n";
    }
    o << "</main>\n" << Footer();
    return o.str();
}

std::string IndexJson(const Config &cfg, const std::vector<Tile> &tiles,
                      const std::vector<std::string> &dates, time_t now, const CycleTimes &cycle)
{
    using nlohmann::ordered_json;
    // A default-built ordered_json is null, so a time of 0, such as the end of a cycle still going
    // on, is written as null and not as 1970.
    auto when = [](time_t t) { return t > 0 ? ordered_json(Iso((double)t)) : ordered_json(); };
    // ordered_json keeps keys in the order they are set, so the order of these statements is the
    // order in the file.
    ordered_json doc;
    doc["name"] = cfg.name;
    doc["version"] = utilVersion();
    doc["updated"] = Iso((double)now);
    doc["updated_epoch"] = (long long)now;
    doc["cycle_start"] = when(cycle.start);
    doc["cycle_end"] = when(cycle.end);
    doc["stale_seconds"] = cfg.stale;
    doc["refresh_seconds"] = cfg.refresh;
    ordered_json channels = ordered_json::array();
    for (const Tile &t : tiles) {
        std::string id = t.ch->Id();
        ordered_json c;
        c["id"] = id;
        c["network"] = t.ch->net;
        // Absent values are written as null and the key stays, so a reader finds the same keys for
        // each channel. The same holds for the group, the pictures and the times below.
        c["seed_id"] = t.ch->net.empty() ? ordered_json() : ordered_json(t.ch->SeedId());
        c["group"] = t.ch->group.empty() ? ordered_json() : ordered_json(t.ch->group);
        c["server"] = t.ch->server.host;
        c["port"] = t.ch->server.port;
        c["station"] = t.ch->sta;
        c["channel"] = t.ch->chan;
        c["location"] = t.ch->lcode;
        c["title"] = t.ch->title;
        c["page"] = id + ".html";
        c["picture"] = t.hasPicture ? ordered_json("img/" + id + ".png") : ordered_json();
        c["thumbnail"] = t.hasPicture ? ordered_json("img/" + id + "-thumb.png") : ordered_json();
        c["newest_sample"] = t.st->newest >= 0 ? ordered_json(Iso(t.st->newest)) : ordered_json();
        // The epoch value keeps the fraction of a second that the text form cuts.
        c["newest_sample_epoch"] = t.st->newest >= 0 ? ordered_json(t.st->newest) : ordered_json();
        c["data_old"] = t.dataOld;
        c["status"] = t.st->status.empty() ? "not run" : t.st->status;
        c["message"] = t.st->message;
        c["last_run"] = t.st->lastRun > 0 ? ordered_json(Iso((double)t.st->lastRun)) : ordered_json();
        c["last_success"] =
            t.st->lastSuccess > 0 ? ordered_json(Iso((double)t.st->lastSuccess)) : ordered_json();
        // Rounded to a tenth of a second: 12.34 becomes 123.4, then 123, then 12.3. The -1 of a
        // channel that has not run becomes null.
        c["run_seconds"] = t.st->runSeconds >= 0
                               ? ordered_json(std::round(t.st->runSeconds * 10) / 10)
                               : ordered_json();
        ordered_json days = ordered_json::array();
        for (const std::string &d : t.days) {
            // A braced list whose members are all pairs starting with a string becomes a JSON
            // object, not an array of arrays.
            ordered_json day = {{"date", d},
                                {"page", "day-" + d + ".html"},
                                {"picture", DayPath(d, id, ".png")},
                                {"thumbnail", DayPath(d, id, "-thumb.png")}};
            auto gap = t.gaps.find(d);
            // Unlike the keys above, these two are left out when there is nothing to tell:
            // missing_seconds when the gap was not measured, no_data when the day has samples. A
            // measured gap is given even when it is too short for a mark on the page.
            if (gap != t.gaps.end() && gap->second.missing >= 0)
                day["missing_seconds"] = std::round(gap->second.missing);
            if (gap != t.gaps.end() && gap->second.noData)
                day["no_data"] = true;
            days.push_back(day);
        }
        c["days"] = days;
        channels.push_back(c);
    }
    doc["channels"] = channels;
    ordered_json jd = ordered_json::array();
    for (const std::string &d : dates)
        jd.push_back({{"date", d}, {"page", "day-" + d + ".html"}});
    doc["dates"] = jd;
    /* Invalid UTF-8 in a title is replaced, never a failure. */
    return doc.dump(1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

/* Date pages of dates no longer kept. */
void RemoveOldDatePages(const Config &cfg, const std::vector<std::string> &dates)
{
    // With an error code given, a folder that cannot be opened yields an empty loop instead of an
    // exception. Failed removals are ignored; the page is tried again at the next writing.
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(cfg.site, ec)) {
        std::string name = e.path().filename().string();
        // "day-" (4), the date (10) and ".html" (5) make 19 characters, so substr(4, 10) is
        // exactly the date. The length test comes first and keeps other files from being cut up
        // and compared.
        if (name.size() == 19 && name.rfind("day-", 0) == 0 && e.path().extension() == ".html" &&
            std::find(dates.begin(), dates.end(), name.substr(4, 10)) == dates.end())
            fs::remove(e.path(), ec);
    }
}

} // namespace

// states must run parallel to cfg.channels, with at least as many entries, as it is indexed by
// channel. error must not be null. Writing stops at the first file that fails: files already
// renamed into place stay new, the rest stay as they were.
bool WriteSite(const Config &cfg, const std::vector<ChannelState> &states, time_t now,
               std::string *error, const CycleTimes &cycle)
{
    std::vector<std::string> dates = KeptDates(cfg);
    std::vector<Tile> tiles;
    std::error_code ec;
    fs::path site(cfg.site);
    for (size_t i = 0; i < cfg.channels.size(); i++) {
        Tile t;
        t.ch = &cfg.channels[i];
        t.st = &states[i];
        std::string id = t.ch->Id();
        // Both files are required, since the index shows the thumbnail and the channel page the
        // full picture; one alone would leave a broken image. A file that cannot be examined
        // counts as absent.
        t.hasPicture = fs::exists(site / "img" / (id + ".png"), ec) &&
                       fs::exists(site / "img" / (id + "-thumb.png"), ec);
        // An empty status means not run yet, which is no failure; Mark words it separately.
        t.failed = !t.st->status.empty() && t.st->status != "ok";
        // A channel without samples counts as old. The bound itself does not: with stale at 900,
        // data 900 s old passes and 901 s is marked.
        t.dataOld = t.st->newest < 0 || (double)now - t.st->newest > cfg.stale;
        // Keeps the order of dates, oldest first, which the reversed lists on the channel pages
        // rely on.
        for (const std::string &d : dates) {
            if (fs::exists(site / DayPath(d, id, ".png"), ec) &&
                fs::exists(site / DayPath(d, id, "-thumb.png"), ec))
                t.days.push_back(d);
        }
        // May name days whose pictures are not there; that does no harm, as the gaps are only
        // looked up for dates in t.days.
        t.gaps = LoadDayGaps(cfg, *t.ch);
        tiles.push_back(t);
    }
    auto put = [&](const std::string &name, const std::string &content) {
        if (WriteFileAtomic((site / name).string(), content))
            return true;
        *error = "cannot write " + (site / name).string() + ": " + strerror(errno);
        return false;
    };
    for (const Tile &t : tiles) {
        if (!put(t.ch->Id() + ".html", ChannelPage(cfg, t, now)))
            return false;
    }
    for (size_t k = 0; k < dates.size(); k++) {
        if (!put("day-" + dates[k] + ".html", DatePage(cfg, tiles, dates, k, now)))
            return false;
    }
    // Run after the current date pages are written and given the same dates, so it removes only
    // pages this call did not write.
    RemoveOldDatePages(cfg, dates);
    /* The index last, so that every page it links exists. */
    return put("index.json", IndexJson(cfg, tiles, dates, now, cycle)) &&
           put("index.html", IndexPage(cfg, tiles, dates, now));
}

} // namespace helisite
