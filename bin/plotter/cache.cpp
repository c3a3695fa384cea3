/* The sample store and the cache file that keeps it between runs. */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plotter.h"

SampleView::SampleView(size_t n)
{
    if (n == 0)
        return;
    std::shared_ptr<REAL32[]> buffer = std::make_shared<REAL32[]>(n);
    data_ = buffer.get();
    size_ = n;
    owner_ = std::move(buffer);
}

SampleView::SampleView(std::vector<REAL32> &&samples)
{
    *this = std::move(samples);
}

SampleView &SampleView::operator=(std::vector<REAL32> &&samples)
{
    auto owned = std::make_shared<std::vector<REAL32>>(std::move(samples));
    data_ = owned->data();
    size_ = owned->size();
    owner_ = std::move(owned);
    return *this;
}

void SampleView::DropFront(size_t n)
{
    n = n < size_ ? n : size_;
    data_ += n;
    size_ -= n;
}

bool operator==(const SampleView &a, const std::vector<REAL32> &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

DataBlock MakeDataBlock(REAL32 sint, REAL64 tbeg, INT32 n)
{
    DataBlock block;
    block.sint = sint;
    block.tbeg = tbeg;
    block.ncounts = n;
    block.fData = SampleView(n > 0 ? (size_t)n : 0);
    return block;
}

REAL64 BlockEndTime(const DataBlock &block)
{
    REAL32 span = (REAL32)block.ncounts * block.sint;
    return block.tbeg + (REAL64)span;
}

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    /* False when the close reports an error (the data may not have reached the file). */
    bool Close()
    {
        if (fd_ < 0)
            return true;
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_;
};

/* Reads until n bytes came, end of file or an error; returns the bytes read. */
size_t ReadFully(int fd, void *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::read(fd, (char *)buf + done, n - done);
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
                errno = ENOSPC;
            return false;
        }
        done += (size_t)put;
    }
    return true;
}

std::string FieldText(const char *field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

/* Copies text into a NUL-padded field, cut to leave room for the final NUL. */
void PutField(char *field, size_t size, const std::string &text)
{
    memcpy(field, text.data(), std::min(text.size(), size - 1));
}

bool HeaderMatches(const DATAHEAD &head)
{
    return strcasecmp(FieldText(head.sta, sizeof head.sta).c_str(), qsta.c_str()) == 0 &&
           strcasecmp(FieldText(head.chan, sizeof head.chan).c_str(), qchan.c_str()) == 0;
}

bool WriteStore(int fd)
{
    for (const DataBlock &block : DataArray) {
        DATAHEAD head;
        memset(&head, 0, sizeof head);
        PutField(head.sta, sizeof head.sta, qsta);
        PutField(head.chan, sizeof head.chan, qchan);
        PutField(head.lcode, sizeof head.lcode, qlcode);
        head.sint = block.sint;
        head.tbeg = block.tbeg;
        head.ncounts = block.ncounts;
        size_t n = std::min(block.fData.size(), (size_t)std::max(block.ncounts, 0));
        if (!WriteFully(fd, &head, sizeof head) ||
            !WriteFully(fd, block.fData.data(), n * sizeof(REAL32)))
            return false;
    }
    return true;
}

/* Writes the store over the file in place, as a last resort when no temporary file can be
 * made beside it.  False when the file cannot be opened. */
bool SaveInPlace(const char *path)
{
    int raw = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (raw < 0)
        raw = ::open(path, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0666);
    Fd fd(raw);
    if (!fd.ok())
        return false;
    WriteStore(fd.get());
    return true;
}

/* The file the cache really lives in: a symbolic link is followed, so the link stays and
 * its target is replaced.  Empty when the link leads nowhere. */
std::string ResolveTarget(const std::string &path, struct stat *st, bool *exists)
{
    *exists = false;
    struct stat lst;
    if (::lstat(path.c_str(), &lst) != 0)
        return path;
    std::string target = path;
    if (S_ISLNK(lst.st_mode)) {
        char *real = ::realpath(path.c_str(), nullptr);
        if (real == nullptr)
            return std::string();
        target = real;
        free(real);
    }
    if (::stat(target.c_str(), st) == 0)
        *exists = true;
    return target;
}

/* True when this process may write the existing cache file, as saving over it in place
 * would need.  A file the user may not write is left as it is rather than replaced. */
bool MayWrite(const std::string &path)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    return fd.ok();
}

} // namespace

void LoadCache()
{
    if (cacheFileName.empty())
        return;
    Fd fd(::open(cacheFileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0)
        return;
    /* The whole file in one read; the blocks view their samples in this one buffer. */
    const size_t size = (size_t)st.st_size;
    std::shared_ptr<char[]> file(new (std::nothrow) char[size]);
    if (file == nullptr)
        return;
    const size_t have = ReadFully(fd.get(), file.get(), size);
    size_t pos = 0;
    while (have - pos >= sizeof(DATAHEAD)) {
        DATAHEAD head;
        memcpy(&head, file.get() + pos, sizeof head);
        /* A count that is negative or times that are no numbers mean a damaged file. */
        if (!HeaderMatches(head) || head.ncounts < 0 || !std::isfinite(head.sint) ||
            !std::isfinite(head.tbeg))
            break;
        const size_t bytes = (size_t)head.ncounts * sizeof(REAL32);
        if (have - pos - sizeof head < bytes)
            break;
        DataBlock block;
        block.sint = head.sint;
        block.tbeg = head.tbeg;
        block.ncounts = head.ncounts;
        block.fData = SampleView(file, (REAL32 *)(file.get() + pos + sizeof head),
                                 (size_t)head.ncounts);
        DataArray.push_back(std::move(block));
        pos += sizeof head + bytes;
    }
}

void RemoveOldData(REAL64 t)
{
    std::erase_if(DataArray, [t](const DataBlock &block) { return BlockEndTime(block) < t; });
}

REAL64 GetLastCountTime()
{
    if (DataArray.empty())
        return -1.0;
    return BlockEndTime(DataArray.back());
}

void SaveCache()
{
    static const char kOpenError[] = "\n write open error";
    if (cacheFileName.empty()) {
        fputs(kOpenError, stdout);
        return;
    }

    struct stat st;
    bool exists;
    std::string target = ResolveTarget(cacheFileName, &st, &exists);
    /* Devices, pipes and links that lead nowhere are written in place as they are. */
    if (target.empty() || (exists && !S_ISREG(st.st_mode))) {
        if (!SaveInPlace(cacheFileName.c_str()))
            fputs(kOpenError, stdout);
        return;
    }
    if (exists && !MayWrite(target)) {
        fputs(kOpenError, stdout);
        return;
    }

    /* The new cache goes to a temporary file that replaces the old one only when it is
     * complete, so a run stopped half-way never leaves a shortened cache. */
    std::string temp = target + ".tmp" + std::to_string((long)getpid());
    ::unlink(temp.c_str());
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.ok()) {
        if (!SaveInPlace(target.c_str()))
            fputs(kOpenError, stdout);
        return;
    }
    if (exists) {
        /* The new file takes the old one's owner (where allowed) and mode, as a save in
         * place would have kept them. */
        if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0)
            (void)::fchown(fd.get(), (uid_t)-1, st.st_gid);
        (void)::fchmod(fd.get(), st.st_mode & 07777);
    }

    bool written = WriteStore(fd.get());
    if (!fd.Close())
        written = false;
    if (!written) {
        /* Disk full or the like: the previous cache stays as it was. */
        fprintf(stderr, "SaveCache: cannot write %s: %s\n", temp.c_str(), strerror(errno));
        ::unlink(temp.c_str());
        return;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        /* A file that may be written but not replaced (another user's, in a directory with
         * the sticky bit) is written in place instead. */
        ::unlink(temp.c_str());
        if (!SaveInPlace(target.c_str()))
            fputs(kOpenError, stdout);
    }
}
