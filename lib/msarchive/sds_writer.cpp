/* Writing records into an SDS tree: each record appended whole to the day file of its first
 * sample, once. */
#include "msarchive.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "heli_internal.h"
#include "liss.h"
#include "msarchive_internal.h"

namespace {

constexpr REAL64 kDay = 86400.0;
/* How long a write waits for another writer's lock on a day file. */
constexpr int kLockWaitMs = 2000;

/* What tells one record from another: its stream (an index into the day file's stream
 * names), its start time to the microsecond and its sample count. */
struct Key {
    INT64 start_us;
    INT32 nsamp;
    UINT32 stream;

    bool operator<(const Key &o) const
    {
        if (start_us != o.start_us)
            return start_us < o.start_us;
        return nsamp != o.nsamp ? nsamp < o.nsamp : stream < o.stream;
    }
    bool operator==(const Key &o) const
    {
        return start_us == o.start_us && nsamp == o.nsamp && stream == o.stream;
    }
};

/* An open day file and the records it holds. */
struct DayFile {
    std::string path;
    heli::Fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;            /* as last seen, with its modification time */
    struct timespec mtime = {0, 0};
    UINT64 walked = 0;         /* records are known up to here */
    std::vector<std::string> streams;
    std::vector<Key> keys;     /* sorted */

    UINT32 StreamNumber(const std::string &name)
    {
        auto it = std::find(streams.begin(), streams.end(), name);
        if (it != streams.end())
            return (UINT32) (it - streams.begin());
        streams.push_back(name);
        return (UINT32) (streams.size() - 1);
    }
    bool Holds(const Key &key) const { return std::binary_search(keys.begin(), keys.end(), key); }
    void Note(const Key &key)
    {
        /* Records mostly come in time order: the new key goes at the end. */
        auto at = keys.empty() || keys.back() < key ? keys.end()
                                                    : std::lower_bound(keys.begin(), keys.end(), key);
        if (at == keys.end() || !(*at == key))
            keys.insert(at, key);
    }
    void Forget()
    {
        walked = 0;
        streams.clear();
        keys.clear();
    }
};

/* A record that passed the checks: where it goes and what tells it apart. */
struct Checked {
    std::string folder[4];     /* YEAR, NET, STA, CHAN.D */
    std::string path;
    std::string stream;
    INT64 start_us;
    INT32 nsamp;
};

void Say(char *to, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
void Say(char *to, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(to, size, format, args);
    va_end(args);
}

bool LettersAndDigits(const std::string &code, bool may_be_empty)
{
    if (code.empty())
        return may_be_empty;
    return std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

INT64 MicrosecondsOf(REAL64 t)
{
    return (INT64) llround(t * 1e6);
}

/* Year and day of the year (1 to 366) of a day counted from 1970. */
void YearAndDay(INT64 day, int *year, int *doy)
{
    INT64 y = 1970 + (INT64) floor((REAL64) day / 365.2425);
    while (mseed::DaysToYear(y) > day)
        y--;
    while (mseed::DaysToYear(y + 1) <= day)
        y++;
    *year = (int) y;
    *doy = (int) (day - mseed::DaysToYear(y) + 1);
}

LISS_PKT *ThreadPacket()
{
    thread_local std::unique_ptr<LISS_PKT> pkt;
    if (!pkt)
        pkt = mseed::NewPacket();
    return pkt.get();
}

/* Checks that `record` is one whole sound data record whose codes may name folders, and
 * works out its day file. False with the reason in `out`. */
bool Check(const std::string &root, const UINT8 *record, size_t len, Checked *rec,
           MSARCHIVE_SDS_WRITE *out)
{
    LISS_PKT *pkt = ThreadPacket();
    if (pkt == NULL) {
        Say(out->reason, sizeof out->reason, "out of memory");
        errno = ENOMEM;
        return false;
    }
    if (record == NULL || len < LISS_FSDH_LEN || len > LISS_MAX_RECLEN ||
        !mseed::PlausibleHeader(record, len)) {
        Say(out->reason, sizeof out->reason, "not a miniSEED data record");
        return false;
    }
    const int status = lissUnpackMiniSeedBounded(pkt, record, (INT32) len, LISS_DECOMP);
    const LISS_FSDH &fsdh = pkt->fsdh;
    const std::string net = mseed::Trimmed(fsdh.netid), sta = mseed::Trimmed(fsdh.staid);
    const std::string loc = mseed::Trimmed(fsdh.locid), chn = mseed::Trimmed(fsdh.chnid);
    Say(out->stream, sizeof out->stream, "%s.%s.%s.%s", net.c_str(), sta.c_str(), loc.c_str(),
        chn.c_str());
    if (status == LISS_ENOTDATA) {
        Say(out->reason, sizeof out->reason, "no samples at a sample rate");
        return false;
    }
    if (status != LISS_OK) {
        Say(out->reason, sizeof out->reason, "damaged record (%s)", mseed::LissResultText(status));
        return false;
    }
    const size_t reclen = (size_t) pkt->srclen + (size_t) (pkt->bod - record);
    if (reclen != len) {
        Say(out->reason, sizeof out->reason, "%zu bytes given for a record of %zu", len, reclen);
        return false;
    }
    if (!LettersAndDigits(net, false) || !LettersAndDigits(sta, false) ||
        !LettersAndDigits(chn, false) || !LettersAndDigits(loc, true)) {
        Say(out->reason, sizeof out->reason,
            "network, station, location or channel code empty or not letters and digits");
        return false;
    }
    const REAL64 start = mseed::StartOf(record, len, fsdh);
    out->start = start;
    out->nsamp = fsdh.nsamp;
    if (fsdh.nsamp <= 0 || !(lissSint(&fsdh) > 0.0)) {
        Say(out->reason, sizeof out->reason, "no samples at a sample rate");
        return false;
    }
    int year = 0, doy = 0;
    YearAndDay((INT64) floor(start / kDay), &year, &doy);
    char text[64];
    Say(text, sizeof text, "%04d", year);
    rec->folder[0] = text;
    rec->folder[1] = net;
    rec->folder[2] = sta;
    rec->folder[3] = chn + ".D";
    Say(text, sizeof text, ".D.%04d.%03d", year, doy);
    rec->path = root + "/" + rec->folder[0] + "/" + net + "/" + sta + "/" + rec->folder[3] + "/" +
                net + "." + sta + "." + loc + "." + chn + text;
    rec->stream = out->stream;
    rec->start_us = MicrosecondsOf(start);
    rec->nsamp = fsdh.nsamp;
    return true;
}

/* Takes the lock every writer takes before it appends to a day file, waiting a bounded
 * time for another writer to be done. */
bool LockFile(int fd)
{
    for (int waited = 0;; waited++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kLockWaitMs)
            return false;
        usleep(1000);
    }
}

bool SameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

struct MSARCHIVE_SDS_WRITER {
    std::string root;
    std::mutex mutex;      /* guards the day files */
    std::list<DayFile> files;   /* the most recently used first */
    std::map<std::string, std::list<DayFile>::iterator> by_path;

    int Write(const Checked &rec, const UINT8 *record, size_t len, MSARCHIVE_SDS_WRITE *out);

private:
    DayFile *Open(const Checked &rec, MSARCHIVE_SDS_WRITE *out);
    bool MakeFolders(const Checked &rec);
    bool Walk(DayFile *file, const struct stat &st);
    void Drop(const std::string &path);
};

/* The day file of the record, open and locked by no one else, its records known. Null with
 * the reason in `out`. */
DayFile *MSARCHIVE_SDS_WRITER::Open(const Checked &rec, MSARCHIVE_SDS_WRITE *out)
{
    auto found = by_path.find(rec.path);
    if (found != by_path.end()) {
        struct stat st;
        DayFile &file = *found->second;
        /* Still the file of that name? Another program may have moved or removed it. */
        if (stat(rec.path.c_str(), &st) == 0 && st.st_dev == file.dev && st.st_ino == file.ino) {
            files.splice(files.begin(), files, found->second);
            return &files.front();
        }
        Drop(rec.path);
    }
    const int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    heli::Fd fd(open(rec.path.c_str(), flags, 0644));
    if (!fd.ok() && errno == ENOENT && MakeFolders(rec))
        fd.Reset(open(rec.path.c_str(), flags, 0644));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0) {
        Say(out->reason, sizeof out->reason, "%s", strerror(errno));
        return NULL;
    }
    if (!S_ISREG(st.st_mode)) {
        Say(out->reason, sizeof out->reason, "not a regular file");
        errno = EINVAL;
        return NULL;
    }
    while (files.size() >= MSARCHIVE_SDS_OPEN_FILES)
        Drop(files.back().path);
    files.emplace_front();
    DayFile &file = files.front();
    file.path = rec.path;
    file.fd = std::move(fd);
    file.dev = st.st_dev;
    file.ino = st.st_ino;
    file.size = -1;   /* walked when first locked */
    by_path[rec.path] = files.begin();
    return &file;
}

void MSARCHIVE_SDS_WRITER::Drop(const std::string &path)
{
    auto it = by_path.find(path);
    if (it == by_path.end())
        return;
    files.erase(it->second);
    by_path.erase(it);
}

bool MSARCHIVE_SDS_WRITER::MakeFolders(const Checked &rec)
{
    std::string dir = root;
    for (const std::string &part : rec.folder) {
        dir += "/" + part;
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

/* Learns the records of the day file from what was walked on (all of it when it was cut
 * or rewritten since). A record cut by the end of the file is left for the next walk. */
bool MSARCHIVE_SDS_WRITER::Walk(DayFile *file, const struct stat &st)
{
    const UINT64 size = (UINT64) st.st_size;
    const bool rewritten = file->size >= 0 && (size < (UINT64) file->size ||
                                               (size == (UINT64) file->size && !SameTime(st.st_mtim, file->mtime)));
    if (rewritten || size < file->walked)
        file->Forget();
    LISS_PKT *pkt = ThreadPacket();
    if (pkt == NULL)
        return false;
    mseed::Scanner scanner(file->fd.get(), file->walked, size);
    UINT64 offset = file->walked;
    while (offset < size) {
        size_t avail = 0;
        const UINT8 *p = scanner.At(offset, &avail);
        if (p == NULL)
            return false;
        if (!mseed::PlausibleHeader(p, avail)) {
            if (avail < LISS_FSDH_LEN)
                break;
            offset += mseed::kResyncStep;
            continue;
        }
        const int status = lissUnpackMiniSeedBounded(pkt, p, (INT32) avail, 0);
        if (status == LISS_ESHORT)
            break;
        if (status != LISS_OK) {
            offset += mseed::kResyncStep;
            continue;
        }
        const LISS_FSDH &fsdh = pkt->fsdh;
        const size_t reclen = (size_t) pkt->srclen + (size_t) (pkt->bod - p);
        char stream[32];
        Say(stream, sizeof stream, "%s.%s.%s.%s", mseed::Trimmed(fsdh.netid).c_str(),
            mseed::Trimmed(fsdh.staid).c_str(), mseed::Trimmed(fsdh.locid).c_str(),
            mseed::Trimmed(fsdh.chnid).c_str());
        file->Note(Key{MicrosecondsOf(mseed::StartOf(p, reclen, fsdh)), fsdh.nsamp,
                       file->StreamNumber(stream)});
        offset += reclen;
    }
    file->walked = offset;
    return true;
}

int MSARCHIVE_SDS_WRITER::Write(const Checked &rec, const UINT8 *record, size_t len,
                                MSARCHIVE_SDS_WRITE *out)
{
    std::lock_guard<std::mutex> lock(mutex);
    Say(out->path, sizeof out->path, "%s", rec.path.c_str());
    DayFile *file = Open(rec, out);
    if (file == NULL)
        return MSARCHIVE_FAILED;
    const int fd = file->fd.get();
    if (!LockFile(fd)) {
        Say(out->reason, sizeof out->reason, "cannot lock the file: %s", strerror(errno));
        return MSARCHIVE_FAILED;
    }
    struct Unlock {
        int fd;
        ~Unlock()
        {
            heli::ErrnoGuard keep;
            flock(fd, LOCK_UN);
        }
    } unlock{fd};
    struct stat st;
    if (fstat(fd, &st) != 0 ||
        ((st.st_size != file->size || !SameTime(st.st_mtim, file->mtime)) && !Walk(file, st))) {
        Say(out->reason, sizeof out->reason, "cannot read the file: %s", strerror(errno));
        Drop(rec.path);
        return MSARCHIVE_FAILED;
    }
    const Key key{rec.start_us, rec.nsamp, file->StreamNumber(rec.stream)};
    if (file->Holds(key)) {
        file->size = st.st_size;
        file->mtime = st.st_mtim;
        return MSARCHIVE_HELD;
    }
    ssize_t wrote;
    do {
        wrote = write(fd, record, len);
    } while (wrote < 0 && errno == EINTR);
    if (wrote != (ssize_t) len) {
        const int error = wrote < 0 ? errno : ENOSPC;
        /* No half record stays for readers to stumble on. */
        const bool cut = wrote <= 0 || ftruncate(fd, st.st_size) == 0;
        Say(out->reason, sizeof out->reason, "cannot write the file: %s%s", strerror(error),
            cut ? "" : " (and a piece of the record is left at its end)");
        Drop(rec.path);
        errno = error;
        return MSARCHIVE_FAILED;
    }
    if (fstat(fd, &st) == 0) {
        if (file->walked == (UINT64) st.st_size - len)
            file->walked = (UINT64) st.st_size;
        file->size = st.st_size;
        file->mtime = st.st_mtim;
    } else {
        file->size = -1;
    }
    file->Note(key);
    return MSARCHIVE_WRITTEN;
}

MSARCHIVE_SDS_WRITER *msarchiveSdsOpen(const char *root)
{
    struct stat st;
    if (root == NULL || *root == 0) {
        errno = ENOENT;
        return NULL;
    }
    if (stat(root, &st) != 0)
        return NULL;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return NULL;
    }
    MSARCHIVE_SDS_WRITER *writer = new (std::nothrow) MSARCHIVE_SDS_WRITER;
    if (writer == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    writer->root = root;
    while (writer->root.size() > 1 && writer->root.back() == '/')
        writer->root.pop_back();
    return writer;
}

int msarchiveSdsWrite(MSARCHIVE_SDS_WRITER *writer, const UINT8 *record, size_t len,
                      MSARCHIVE_SDS_WRITE *out)
{
    MSARCHIVE_SDS_WRITE scratch;
    if (out == NULL)
        out = &scratch;
    memset(out, 0, sizeof *out);
    if (writer == NULL) {
        errno = EINVAL;
        return MSARCHIVE_FAILED;
    }
    Checked rec;
    if (!Check(writer->root, record, len, &rec, out)) {
        if (errno != ENOMEM)
            errno = EINVAL;
        return MSARCHIVE_REFUSED;
    }
    return writer->Write(rec, record, len, out);
}

void msarchiveSdsClose(MSARCHIVE_SDS_WRITER *writer)
{
    delete writer;
}
