/* The state file: one line per station, "NET.STA SEQUENCE START END", the sequence number of
 * the last record stored (six hexadecimal digits) and the times of that record's first
 * sample and of the end of the newest record (seconds since 1970). Written beside itself
 * and renamed into place, so a reader or a crash never sees half a file. */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "heli_internal.h"
#include "safefile.h"
#include "seedlink_internal.h"

namespace sl {
namespace {

/* A state file is small: a line per station. */
constexpr off_t kMaxStateBytes = 4 << 20;
const char kHeading[] = "# SeedLink feed state: NET.STA SEQUENCE START END\n";

bool ParseLine(const std::string &line, std::string *key, Position *pos)
{
    char name[32];
    char seq[16];
    double start = 0.0, end = 0.0;
    char extra;
    if (sscanf(line.c_str(), "%31s %15s %lf %lf %c", name, seq, &start, &end, &extra) != 4)
        return false;
    const char *dot = strchr(name, '.');
    if (dot == NULL || dot == name || dot - name > 2 || strlen(dot + 1) < 1 || strlen(dot + 1) > 5)
        return false;
    if (strlen(seq) != 6 || strspn(seq, "0123456789ABCDEFabcdef") != 6) return false;
    if (!isfinite(start) || !isfinite(end) || start < 0.0 || end < start || end > 1e11) return false;
    *key = name;
    pos->seqno = (UINT32) strtoul(seq, NULL, 16);
    pos->start = start;
    pos->end = end;
    return true;
}

}  // namespace

bool ReadState(const std::string &path, Positions *out, std::string *why)
{
    out->clear();
    heli::Fd fd(OpenRegular(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        if (errno == ENOENT) return true;
        *why = "state file " + path + ": " + (errno == EINVAL ? "not a regular file" : strerror(errno));
        return false;
    }
    std::string text((size_t) kMaxStateBytes + 1, '\0');
    text.resize(ReadFully(fd.get(), &text[0], text.size()));
    if (text.size() > (size_t) kMaxStateBytes) {
        *why = "state file " + path + ": larger than 4 MiB";
        return false;
    }
    size_t lineno = 0;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        ++lineno;
        if (line.empty() || line[0] == '#') continue;
        std::string key;
        Position pos;
        if (!ParseLine(line, &key, &pos)) {
            *why = "state file " + path + " line " + std::to_string(lineno) +
                   ": not \"NET.STA SEQUENCE START END\"";
            return false;
        }
        (*out)[key] = pos;
    }
    return true;
}

bool WriteState(const std::string &path, const Positions &positions)
{
    std::string text = kHeading;
    for (const auto &[key, pos] : positions) {
        char line[128];
        snprintf(line, sizeof line, "%s %06X %.6f %.6f\n", key.c_str(), pos.seqno, pos.start, pos.end);
        text += line;
    }
    std::string tmp;
    heli::Fd fd(CreateTemporary(path, nullptr, tmp));
    if (!fd.ok()) return false;
    bool ok = WriteFully(fd.get(), text.data(), text.size()) && fsync(fd.get()) == 0;
    ok = fd.Close() && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        heli::ErrnoGuard keep;
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace sl
