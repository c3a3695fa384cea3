/* Safe handling of the files the plotter reads and writes. */
#include "safefile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

/* Symbolic links followed one after the other before the name counts as a loop. */
constexpr int kMaxLinks = 40;

/* A temporary file this old is a leftover even when a process of its number runs: no run
 * writes one for so long, so that process is another that took the number over. */
constexpr time_t kLeftoverAge = 3600;

std::string DirectoryOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

const char *KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

bool ProcessRuns(long pid)
{
    if (pid <= 0)
        return false;
    return ::kill((pid_t)pid, 0) == 0 || errno == EPERM;
}

/* Follows name through the running user's links to what is not a link: its path and
 * status (exists false when nothing is there). */
bool FollowOwnLinks(const std::string &name, FileTarget &target, std::string &why)
{
    std::string path = name;
    for (int links = 0;; links++) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            target.path = path;
            target.exists = false;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            target.path = path;
            target.exists = true;
            target.st = st;
            return true;
        }
        if (st.st_uid != ::geteuid()) {
            why = path + " is a symbolic link of another user (uid " +
                  std::to_string((unsigned long)st.st_uid) + "), not followed";
            return false;
        }
        if (links >= kMaxLinks) {
            why = name + ": too many levels of symbolic links";
            return false;
        }
        std::string next(PATH_MAX, '\0');
        ssize_t n = ::readlink(path.c_str(), next.data(), next.size());
        if (n < 0 || (size_t)n >= next.size()) {
            why = path + ": " + strerror(n < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        next.resize((size_t)n);
        path = (next[0] == '/') ? next : DirectoryOf(path) + "/" + next;
    }
}

} // namespace

bool ResolveTarget(const std::string &name, FileTarget &target, std::string &why)
{
    if (!FollowOwnLinks(name, target, why))
        return false;
    if (target.exists && !S_ISREG(target.st.st_mode)) {
        why = target.path + " is " + KindOf(target.st.st_mode) + ", not a regular file";
        return false;
    }
    return true;
}

bool ResolveFolder(const std::string &name, std::string &path, std::string &why)
{
    FileTarget target;
    if (!FollowOwnLinks(name, target, why))
        return false;
    if (target.exists && !S_ISDIR(target.st.st_mode)) {
        why = target.path + " is " + KindOf(target.st.st_mode) + ", not a folder";
        return false;
    }
    path = target.path;
    return true;
}

std::string BaseOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int OpenRegular(const std::string &path, int flags)
{
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    /* A regular file never blocks; the flag goes so later reads and writes are plain. */
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void RemoveStaleTemporaries(const std::string &path)
{
    const std::string dir = DirectoryOf(path);
    const std::string prefix = BaseOf(path) + ".tmp";
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *entry = ::readdir(d)) {
        const char *name = entry->d_name;
        if (strncmp(name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const char *digits = name + prefix.size();
        char *end = nullptr;
        long pid = strtol(digits, &end, 10);
        if (*digits == '\0' || *end != '\0')
            continue;
        struct stat st;
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (ProcessRuns(pid) && time(nullptr) - st.st_mtime < kLeftoverAge)
            continue;
        ::unlinkat(::dirfd(d), name, 0);
    }
    ::closedir(d);
}

int CreateTemporary(const std::string &path, const struct stat *st, std::string &temp)
{
    RemoveStaleTemporaries(path);
    temp = path + ".tmp" + std::to_string((long)::getpid());
    /* A file of this name can only be left by an earlier process of the same number. */
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    if (st != nullptr) {
        /* The new file takes the old one's owner (where allowed) and mode, as a save in
         * place would have kept them. */
        if (::fchown(fd, st->st_uid, st->st_gid) != 0 && ::fchown(fd, (uid_t)-1, st->st_gid) != 0) {
            /* not allowed either: the file stays the running user's */
        }
        (void)::fchmod(fd, st->st_mode & 07777);
    }
    return fd;
}

size_t ReadFully(int fd, void *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, (char *)buf + done, n - done, (off_t)done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += (size_t)got;
    }
    return done;
}

bool WriteFully(int fd, const void *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t put = ::write(fd, (const char *)buf + done, n - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;
            return false;
        }
        done += (size_t)put;
    }
    return true;
}
