/* The configuration file: settings "name = value" and lines "channel word=value ...".
 *
 * Every value that reaches the plotter's command line or a file name is checked here:
 * codes are letters, digits and '-' only, display words must be of the known names (never
 * the plotter's file, cache, server or station words) and free of control characters. */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <unistd.h>

#include "helisite.h"

namespace helisite {

namespace {

constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxChannels = 2000;
constexpr size_t kMaxValue = 256;

/* Display words passed through to the plotter; the output, input and identity words are
 * helisite's own and cannot be given. */
const char *const kDisplayWords[] = {"ratio",  "clip",  "calib", "calper",    "filter",
                                     "detrend", "tz",  "colors", "clipcolor", "gaps",
                                     "events", "minmag", "label", "width", "height",
                                     "hours", "minutes", "picturetitle", "eventcolor"};

struct ParseError {
    std::string what;
};

/* Splits a line into words at blanks; "..." keeps blanks inside a word (\" and \\ escape),
 * '#' outside quotes starts a comment. */
std::vector<std::string> SplitWords(const std::string &line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quoted) {
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                word += line[++i];
            else if (c == '"')
                quoted = false;
            else
                word += c;
            continue;
        }
        if (c == '"') {
            quoted = inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '#' && !inWord) {
            break;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        throw ParseError{"unterminated quote"};
    if (inWord)
        words.push_back(word);
    return words;
}

bool IsCode(const std::string &s, size_t minLen, size_t maxLen)
{
    if (s.size() < minLen || s.size() > maxLen)
        return false;
    for (unsigned char c : s) {
        if (!isalnum(c) && c != '-')
            return false;
    }
    return true;
}

/* Printable text: no control characters (bytes of UTF-8 sequences are allowed). */
void CheckText(const std::string &what, const std::string &s, size_t maxLen)
{
    if (s.size() > maxLen)
        throw ParseError{what + " longer than " + std::to_string(maxLen) + " characters"};
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f)
            throw ParseError{what + " holds a control character"};
    }
}

int ParseInt(const std::string &name, const std::string &v, long lo, long hi)
{
    errno = 0;
    char *end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi)
        throw ParseError{name + " must be a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi) + ", not \"" + v + "\""};
    return (int)n;
}

std::string ParsePath(const std::string &name, const std::string &v, const std::string &base)
{
    if (v.empty())
        throw ParseError{name + " is empty"};
    CheckText(name, v, PATH_MAX);
    std::filesystem::path p(v);
    if (p.is_relative())
        p = std::filesystem::path(base) / p;
    return std::filesystem::absolute(p).lexically_normal().string();
}

std::string ParseHost(const std::string &v)
{
    if (v.empty() || v.size() > 253)
        throw ParseError{"server must be a host name or address"};
    for (unsigned char c : v) {
        if (!isalnum(c) && c != '.' && c != '-' && c != ':')
            throw ParseError{"server \"" + v + "\" is not a host name or address"};
    }
    return v;
}

std::string ParseNet(const std::string &v)
{
    if (!IsCode(v, 1, 2))
        throw ParseError{"network \"" + v + "\" must be 1 or 2 letters, digits or '-'"};
    return v;
}

/* An id names the channel's files: letters, digits, '.', '_' and '-', not starting with a
 * dot. */
std::string ParseId(const std::string &v)
{
    bool ok = !v.empty() && v.size() <= 64 && v[0] != '.';
    for (unsigned char c : v)
        ok = ok && (isalnum(c) || c == '.' || c == '_' || c == '-');
    if (!ok)
        throw ParseError{"id \"" + v + "\" must be 1 to 64 letters, digits, '.', '_' or '-', "
                         "not starting with '.'"};
    return v;
}

/* A display word "name=value" of a known name. */
std::string CheckDisplayWord(const std::string &word)
{
    size_t eq = word.find('=');
    std::string name = word.substr(0, eq);
    bool known = false;
    for (const char *w : kDisplayWords)
        known = known || name == w;
    if (eq == std::string::npos || !known) {
        std::string names;
        for (const char *w : kDisplayWords)
            names += (names.empty() ? "" : ", ") + std::string(w);
        throw ParseError{"\"" + word + "\" is not a display word (name=value with a name of " +
                         names + ")"};
    }
    if (eq + 1 == word.size())
        throw ParseError{"\"" + name + "=\" has no value"};
    CheckText(name, word.substr(eq + 1), kMaxValue);
    /* title= names the channel on the pages; the plotter's own title is picturetitle=. */
    if (name == "picturetitle")
        return "title=" + word.substr(eq + 1);
    return word;
}

ChannelConfig ParseChannel(const std::vector<std::string> &words)
{
    ChannelConfig ch;
    for (size_t i = 1; i < words.size(); i++) {
        const std::string &w = words[i];
        size_t eq = w.find('=');
        std::string name = w.substr(0, eq == std::string::npos ? w.size() : eq);
        std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
        if (name == "net") {
            ch.net = ParseNet(value);
        } else if (name == "id") {
            ch.id = ParseId(value);
        } else if (name == "group") {
            if (value.empty())
                throw ParseError{"group= has no value"};
            CheckText("group", value, 80);
            ch.group = value;
        } else if (name == "sta") {
            if (!IsCode(value, 1, 7))
                throw ParseError{"station \"" + value + "\" must be 1 to 7 letters, digits or '-'"};
            ch.sta = value;
        } else if (name == "chan") {
            if (!IsCode(value, 1, 3))
                throw ParseError{"channel \"" + value + "\" must be 1 to 3 letters, digits or '-'"};
            ch.chan = value;
        } else if (name == "lcode") {
            if (!IsCode(value, 0, 2))
                throw ParseError{"location code \"" + value + "\" must be up to 2 letters, digits or '-'"};
            ch.lcode = value;
        } else if (name == "title") {
            CheckText("title", value, 120);
            ch.title = value;
        } else if (name == "server") {
            ch.server.host = ParseHost(value);
        } else if (name == "port") {
            ch.server.port = ParseInt(name, value, 1, 65535);
        } else {
            ch.words.push_back(CheckDisplayWord(w));
        }
    }
    if (ch.sta.empty() || ch.chan.empty())
        throw ParseError{"a channel needs sta= and chan="};
    return ch;
}

void ApplySetting(Config &cfg, const std::string &name, const std::vector<std::string> &values,
                  const std::string &base)
{
    if (name == "words") {
        cfg.words.clear();
        for (const std::string &w : values)
            cfg.words.push_back(CheckDisplayWord(w));
        return;
    }
    if (values.size() != 1)
        throw ParseError{name + " takes one value (quote a value with blanks)"};
    const std::string &v = values[0];
    if (name == "server")
        cfg.server = ParseHost(v);
    else if (name == "port")
        cfg.port = ParseInt(name, v, 1, 65535);
    else if (name == "site")
        cfg.site = ParsePath(name, v, base);
    else if (name == "work")
        cfg.work = ParsePath(name, v, base);
    else if (name == "helicorder")
        cfg.helicorder = ParsePath(name, v, base);
    else if (name == "font")
        cfg.font = ParsePath(name, v, base);
    else if (name == "net")
        cfg.net = ParseNet(v);
    else if (name == "name") {
        CheckText(name, v, 120);
        cfg.name = v;
    } else if (name == "parallel")
        cfg.parallel = ParseInt(name, v, 1, 64);
    else if (name == "timeout")
        cfg.timeout = ParseInt(name, v, 1, 3600);
    else if (name == "grace")
        cfg.grace = ParseInt(name, v, 1, 300);
    else if (name == "keep")
        cfg.keep = ParseInt(name, v, 0, 3660);
    else if (name == "stale")
        cfg.stale = ParseInt(name, v, 1, 30 * 86400);
    else if (name == "refresh")
        cfg.refresh = ParseInt(name, v, 5, 86400);
    else if (name == "probe")
        cfg.probe = ParseInt(name, v, 1, 60);
    else
        throw ParseError{"unknown setting \"" + name + "\""};
}

} // namespace

namespace {

std::string Upper(std::string s)
{
    for (char &c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

} // namespace

std::string ChannelConfig::Id() const
{
    if (!id.empty())
        return id;
    if (!net.empty())
        return SeedId();
    return Upper(sta + "." + chan + (lcode.empty() ? "" : "." + lcode));
}

std::string ChannelConfig::SeedId() const
{
    return net.empty() ? "" : Upper(net + "." + sta + "." + lcode + "." + chan);
}

std::string LastWord(const Config &cfg, const ChannelConfig &ch, const std::string &prefix)
{
    std::string value;
    for (const std::vector<std::string> *words : {&cfg.words, &ch.words}) {
        for (const std::string &w : *words) {
            if (w.rfind(prefix, 0) == 0)
                value = w.substr(prefix.size());
        }
    }
    return value;
}

std::vector<std::string> PlotterWords(const Config &cfg, const ChannelConfig &ch,
                                      const std::vector<std::string> &fileWords)
{
    std::vector<std::string> words = {"sta=" + ch.sta, "chan=" + ch.chan};
    if (!ch.lcode.empty())
        words.push_back("lcode=" + ch.lcode);
    words.insert(words.end(), fileWords.begin(), fileWords.end());
    words.push_back("server=" + ch.server.host);
    words.push_back("port=" + std::to_string(ch.server.port));
    words.push_back("timeout=" + std::to_string(cfg.timeout));
    if (LastWord(cfg, ch, "ratio=").empty())
        words.push_back("ratio=auto");
    words.insert(words.end(), cfg.words.begin(), cfg.words.end());
    words.insert(words.end(), ch.words.begin(), ch.words.end());
    if (std::string thumb = ThumbscaleWord(cfg, ch); !thumb.empty())
        words.push_back(thumb);
    /* The events file's bad lines are said once a cycle by helisite, not by every run. */
    if (!EventsFile(cfg, ch).empty())
        words.push_back("eventwarn=off");
    return words;
}

bool InsideFolder(const std::string &path, const std::string &folder)
{
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/')
        f.pop_back();
    return path == f || path.rfind(f == "/" ? f : f + "/", 0) == 0;
}

/* Beside the configuration file, .NAME.work; for a configuration of the system's (under
 * /etc, or /usr/local/etc where `cmake --install` puts it), where the user helisite runs as
 * may not write, /var/lib/helisite/NAME. */
std::string DefaultWorkFolder(const std::string &baseDir, const std::string &configName)
{
    std::string stem = std::filesystem::path(configName).stem().string();
    if (stem.empty())
        stem = "helisite";
    if (InsideFolder(baseDir, "/etc") || InsideFolder(baseDir, "/usr/local/etc"))
        return "/var/lib/helisite/" + stem;
    return (std::filesystem::path(baseDir) / ("." + stem + ".work")).lexically_normal().string();
}

std::vector<std::string> RunFileWords(const Config &cfg, const ChannelConfig &ch)
{
    std::string base = cfg.work + "/" + ch.Id();
    return {"file=" + base + ".new.png", "thumbnail=" + base + ".new-thumb.png",
            "cache=" + base + ".cache"};
}

std::string ThumbscaleWord(const Config &cfg, const ChannelConfig &ch)
{
    /* The plotter takes the last of a word given twice: the channel's after the site's. */
    long width = 1000, height = 600;
    auto take = [&](const std::vector<std::string> &words) {
        for (const std::string &w : words) {
            if (w.rfind("width=", 0) == 0)
                width = strtol(w.c_str() + 6, nullptr, 10);
            else if (w.rfind("height=", 0) == 0)
                height = strtol(w.c_str() + 7, nullptr, 10);
        }
    };
    take(cfg.words);
    take(ch.words);
    if ((width == 1000 && height == 600) || width <= 0 || height <= 0)
        return "";
    /* Cut to four decimals, so that the size the plotter rounds up stays within the tile. */
    double scale = std::min(200.0 / (double)width, 120.0 / (double)height);
    scale = std::max(0.05, std::min(1.0, std::floor(scale * 10000) / 10000));
    char word[32];
    snprintf(word, sizeof word, "thumbscale=%.4f", scale);
    return word;
}

bool ParseConfig(const std::string &text, const std::string &baseDir, Config *out,
                 std::string *error, const std::string &configName)
{
    Config cfg;
    std::set<std::string> ids;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0, workLine = 0;
    try {
        while (std::getline(in, line)) {
            lineNo++;
            if (line.size() > kMaxLine)
                throw ParseError{"line longer than " + std::to_string(kMaxLine) + " characters"};
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::vector<std::string> words = SplitWords(line);
            if (words.empty())
                continue;
            if (words[0] == "channel") {
                if (cfg.channels.size() >= kMaxChannels)
                    throw ParseError{"more than " + std::to_string(kMaxChannels) + " channels"};
                ChannelConfig ch = ParseChannel(words);
                ch.line = lineNo;
                cfg.channels.push_back(ch);
                continue;
            }
            /* "name = value", "name= value", "name =value" or "name=value" */
            std::string name = words[0];
            std::vector<std::string> values(words.begin() + 1, words.end());
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                if (eq + 1 < name.size())
                    values.insert(values.begin(), name.substr(eq + 1));
                name.resize(eq);
            } else if (!values.empty() && values[0].rfind('=', 0) == 0) {
                values[0].erase(0, 1);
                if (values[0].empty())
                    values.erase(values.begin());
            } else {
                throw ParseError{"expected \"name = value\" or \"channel sta=... chan=...\""};
            }
            ApplySetting(cfg, name, values, baseDir);
            if (name == "work")
                workLine = lineNo;
            if (name == "words")
                cfg.wordsLine = lineNo;
        }
    } catch (const ParseError &e) {
        *error = "line " + std::to_string(lineNo) + ": " + e.what;
        return false;
    }
    if (cfg.site.empty()) {
        *error = "line " + std::to_string(lineNo) + ": no site folder (site = FOLDER)";
        return false;
    }
    if (cfg.channels.empty()) {
        *error = "line " + std::to_string(lineNo) + ": no channel";
        return false;
    }
    for (ChannelConfig &ch : cfg.channels) {
        if (ch.net.empty())
            ch.net = cfg.net;
        if (ch.server.host.empty())
            ch.server.host = cfg.server;
        if (ch.server.port == 0)
            ch.server.port = cfg.port;
        if (!ids.insert(ch.Id()).second) {
            *error = "line " + std::to_string(ch.line) + ": channel " + ch.Id() +
                     " is given twice (an id= of its own lists a stream again)";
            return false;
        }
    }
    if (cfg.work.empty()) {
        cfg.work = DefaultWorkFolder(baseDir, configName);
        cfg.workByDefault = true;
    }
    if (InsideFolder(cfg.work, cfg.site)) {
        *error = "line " + std::to_string(workLine > 0 ? workLine : lineNo) + ": the work folder " +
                 cfg.work + " lies in the site " + cfg.site +
                 ": a web server would serve its caches and logs; name a folder outside it "
                 "(work = FOLDER)";
        return false;
    }
    if (cfg.helicorder.empty())
        cfg.helicorder = DefaultHelicorderPath();
    *out = cfg;
    return true;
}

bool LoadConfig(const std::string &path, Config *out, std::string *error)
{
    /* A regular file only, opened without blocking: a FIFO or a device put in its place
     * cannot hold helisite. */
    std::string text;
    if (!ReadSmallFile(path, kMaxConfigBytes, &text, error))
        return false;
    std::filesystem::path base = std::filesystem::absolute(path).parent_path();
    if (!ParseConfig(text, base.string(), out, error, std::filesystem::path(path).filename())) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

} // namespace helisite
