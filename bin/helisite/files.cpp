/* Files: atomic writes and moves, the channel state, the newest sample of a cache. */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "helisite.h"
#include "plotter.h"
#include "safefile.h"

namespace helisite {

namespace {

bool WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        p += put;
        n -= (size_t)put;
    }
    return true;
}

/* Copies src into a new temporary file beside dst; its name in *tmp. */
bool CopyBeside(const std::string &src, const std::string &dst, std::string *tmp)
{
    int in = OpenRegular(src, O_RDONLY);
    if (in < 0)
        return false;
    int out = CreateTemporary(dst, nullptr, *tmp);
    bool ok = out >= 0;
    char buf[65536];
    while (ok) {
        ssize_t got = read(in, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = WriteAll(out, buf, (size_t)got);
    }
    close(in);
    if (out >= 0 && close(out) != 0)
        ok = false;
    return ok;
}

std::string StatePath(const Config &cfg, const ChannelConfig &ch)
{
    return cfg.work + "/" + ch.Id() + ".state";
}

} // namespace

bool WriteFileAtomic(const std::string &path, const std::string &content)
{
    std::string tmp;
    int fd = CreateTemporary(path, nullptr, tmp);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, content.data(), content.size());
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    return false;
}

bool InstallFile(const std::string &src, const std::string &dst)
{
    if (rename(src.c_str(), dst.c_str()) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    std::string tmp;
    if (CopyBeside(src, dst, &tmp) && rename(tmp.c_str(), dst.c_str()) == 0) {
        unlink(src.c_str());
        return true;
    }
    int saved = errno;
    if (!tmp.empty())
        unlink(tmp.c_str());
    errno = saved;
    return false;
}

void RemoveLeftoverTemporaries(const std::string &folder)
{
    std::error_code ec;
    for (const std::filesystem::directory_entry &e : std::filesystem::directory_iterator(folder, ec)) {
        /* "NAME.tmpPID", and ".NAME.tmp.PID" as earlier versions named them */
        std::string name = e.path().filename().string();
        size_t at = name.rfind(".tmp");
        if (at == std::string::npos || at == 0 || !e.is_regular_file(ec))
            continue;
        const char *digits = name.c_str() + at + 4;
        digits += *digits == '.';
        char *end = nullptr;
        long pid = strtol(digits, &end, 10);
        if (*digits < '0' || *digits > '9' || *end != '\0' || pid <= 0 ||
            kill((pid_t)pid, 0) == 0 || errno == EPERM)
            continue;
        std::filesystem::remove(e.path(), ec);
    }
}

bool ReadSmallFile(const std::string &path, size_t most, std::string *text, std::string *why)
{
    text->clear();
    FileTarget target;
    std::string refused;
    if (!ResolveTarget(path, target, refused)) {
        if (why != nullptr)
            *why = refused;
        errno = EINVAL;
        return false;
    }
    int fd = OpenRegular(target.path, O_RDONLY);
    if (fd < 0) {
        if (why != nullptr)
            *why = path + ": " + (errno == EINVAL ? "not a regular file" : strerror(errno));
        return false;
    }
    text->resize(most + 1);
    text->resize(ReadFully(fd, text->data(), text->size()));
    close(fd);
    if (text->size() > most) {
        text->resize(most);
        if (why != nullptr)
            *why = path + ": larger than " + std::to_string(most >> 20) + " MB";
        errno = EFBIG;
        return false;
    }
    return true;
}

bool LooksLikePng(const std::string &path)
{
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char head[8];
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    bool ok = fread(head, 1, sizeof head, f) == sizeof head && memcmp(head, kSignature, 8) == 0;
    fclose(f);
    return ok;
}

std::string DefaultHelicorderPath()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "helicorder";
    buf[n] = '\0';
    return (std::filesystem::path(buf).parent_path() / "helicorder").string();
}

/* The state file: one "key value" line each, written atomically. */
ChannelState LoadState(const Config &cfg, const ChannelConfig &ch)
{
    ChannelState st;
    std::string text;
    ReadSmallFile(StatePath(cfg, ch), 64 * 1024, &text);
    std::istringstream in(text);
    std::string line;
    for (int lines = 0; lines < 32 && std::getline(in, line); lines++) {
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "status" && (value == "ok" || value == "failed" || value == "unreachable" ||
                                value == "unknown-stream"))
            st.status = value;
        else if (key == "message")
            st.message = value.substr(0, 512);
        else if (key == "last_run")
            st.lastRun = (time_t)strtoll(value.c_str(), nullptr, 10);
        else if (key == "last_success")
            st.lastSuccess = (time_t)strtoll(value.c_str(), nullptr, 10);
        else if (key == "newest") {
            double t = strtod(value.c_str(), nullptr);
            st.newest = t >= 0 && t <= kLatestTime ? t : -1;
        } else if (key == "run_seconds") {
            double t = strtod(value.c_str(), nullptr);
            st.runSeconds = std::isfinite(t) && t >= 0 && t < 1e7 ? t : -1;
        }
    }
    return st;
}

bool SaveState(const Config &cfg, const ChannelConfig &ch, const ChannelState &st)
{
    std::string message = st.message;
    for (char &c : message) {
        if ((unsigned char)c < 0x20)
            c = ' ';
    }
    char newest[64];
    snprintf(newest, sizeof newest, "%.3f", st.newest);
    char runSeconds[64];
    snprintf(runSeconds, sizeof runSeconds, "%.3f", st.runSeconds);
    std::ostringstream out;
    out << "status " << st.status << "\n"
        << "message " << message << "\n"
        << "last_run " << (long long)st.lastRun << "\n"
        << "last_success " << (long long)st.lastSuccess << "\n"
        << "newest " << newest << "\n"
        << "run_seconds " << runSeconds << "\n";
    return WriteFileAtomic(StatePath(cfg, ch), out.str());
}

namespace {

/* Calls each(tbeg, sint, ncounts) for the records of a plotter cache file, reading only
 * their headers; stops at the first cut or implausible record. */
template <typename Each> void ForEachRecord(const std::string &cachePath, Each each)
{
    constexpr int kMaxRecords = 1000000;
    int fd = open(cachePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat sb;
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
        /* One read of a header a record: the samples between are stepped over. */
        off_t at = 0;
        DATAHEAD head;
        for (int i = 0; i < kMaxRecords && sb.st_size - at >= (off_t)sizeof head; i++) {
            if (pread(fd, &head, sizeof head, at) != (ssize_t)sizeof head)
                break;
            at += (off_t)sizeof head;
            off_t bytes = (off_t)head.ncounts * (off_t)sizeof(float);
            /* Times beyond what a calendar date holds are no sample times. */
            if (head.ncounts < 0 || bytes > sb.st_size - at || !std::isfinite(head.tbeg) ||
                std::fabs(head.tbeg) > kLatestTime || !std::isfinite(head.sint) ||
                head.sint <= 0 || head.sint > 86400)
                break;
            if (head.ncounts > 0)
                each(head.tbeg, (double)head.sint, head.ncounts);
            at += bytes;
        }
    }
    close(fd);
}

} // namespace

double NewestSample(const std::string &cachePath)
{
    double newest = -1;
    ForEachRecord(cachePath, [&](double tbeg, double sint, int32_t n) {
        newest = std::max(newest, tbeg + (double)(n - 1) * sint);
    });
    return newest;
}

double MissingSeconds(const std::string &cachePath, double from, double to)
{
    std::vector<std::pair<double, double>> spans;
    double oldest = HUGE_VAL;
    ForEachRecord(cachePath, [&](double tbeg, double sint, int32_t n) {
        oldest = std::min(oldest, tbeg);
        /* A sample stands for the interval that starts with it. */
        spans.push_back({tbeg, tbeg + (double)n * sint});
    });
    from = std::max(from, oldest);
    if (from >= to)
        return -1;
    std::sort(spans.begin(), spans.end());
    double covered = 0, reach = from;
    for (const auto &[a, b] : spans) {
        double lo = std::max(a, reach), hi = std::min(b, to);
        if (hi > lo) {
            covered += hi - lo;
            reach = hi;
        }
    }
    return std::max(0.0, (to - from) - covered);
}

} // namespace helisite
