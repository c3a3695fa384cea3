/* The sample store and the cache file that keeps it between runs.
 *
 * A run holds an exclusive lock on the cache from its load to its save, so two runs of one
 * station never mix their samples.  The file is mapped in one go and the loaded blocks view
 * their samples in the mapping.  A save appends the new
 * blocks after the last whole record when every block loaded is still in the store as it
 * was (a torn tail left by a run that was killed is cut first); otherwise, about once an
 * hour when blocks leave the window, the whole store is written beside the file and
 * renamed over it. */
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
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "cache_index.h"
#include "heli_internal.h"
#include "plotter.h"
#include "safefile.h"
#include "words.h"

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
    block.window = ShapeTag(shape);
    return block;
}

REAL64 BlockEndTime(const DataBlock &block)
{
    REAL32 span = (REAL32)block.ncounts * block.sint;
    return block.tbeg + (REAL64)span;
}

size_t UsableSamples(const DataBlock &block)
{
    if (block.ncounts <= 0)
        return 0;
    return std::min((size_t)block.ncounts, block.fData.size());
}

bool cachePrefault = true;
unsigned helperThreads = std::min(3u, std::thread::hardware_concurrency() / 2);

namespace {

using heli::Fd;

const char kOpenError[] = "\n write open error";

/* The cache file of this run. */
struct CacheFile {
    int fd = -1;
    bool opened = false;     /* OpenCache ran */
    std::string name;        /* the cacheFileName it ran for */
    bool writable = false;
    int openError = 0;       /* why it could not be opened for writing */
    bool refused = false;    /* the name was refused, and said so */
    FileTarget target;
    bool loaded = false;     /* LoadCache read the file */
    bool clean = true;       /* every record before `whole` is in the store as it was */
    size_t size = 0;         /* bytes of the file when loaded */
    struct stat loadedStat {};
    size_t whole = 0;        /* bytes of the whole records loaded */
    /* The index file beside it described the first indexCount records loaded (and, when
     * current, the file as it was), hashed as indexHash: a save that only appends extends
     * it in place. */
    bool indexUsable = false;
    bool indexCurrent = false;
    size_t indexCount = 0;
    LaneHash indexHash;
};

CacheFile cache;

/* What the run knows of the check values of the samples it holds: those of the cache's
 * records as loaded (from the index, or worked out when first asked for) and those of the
 * blocks it saved.  It outlives the cache's closing (the lines are keyed after the save)
 * and holds the samples it knows, so that their places are not taken by others. */
struct KnownChecks {
    std::shared_ptr<char> map;        /* the cache file as loaded */
    size_t mapSize = 0;
    RecordList records;               /* its whole records, in the order of the file */
    size_t cursor = 0;                /* the record looked for next */
    struct Saved {
        const REAL32 *data;
        size_t n;
        UINT64 check;
    };
    std::vector<Saved> saved;         /* in the order of data */
    std::vector<SampleView> pinned;   /* the saved blocks' samples */
};

KnownChecks known;

const REAL32 *RecordSamples(const IndexEntry &record)
{
    return (const REAL32 *)(known.map.get() + record.offset + sizeof(DATAHEAD));
}

UINT64 RecordCheck(IndexEntry &record)
{
    if (record.check == 0)
        record.check = SampleCheck(RecordSamples(record), (size_t)record.ncounts);
    return record.check;
}

/* The loaded record whose header lies at offset, or null. */
IndexEntry *RecordAt(UINT64 offset)
{
    RecordList &records = known.records;
    size_t i = known.cursor;
    if (i >= records.size() || records[i].offset != offset) {
        i = records.LowerBound(offset);
        if (i == records.size() || records[i].offset != offset)
            return nullptr;
    }
    known.cursor = i + 1;
    return &records[i];
}

/* The check value the run knows of the n samples at data, 0 when it knows none. */
UINT64 KnownCheck(const REAL32 *data, size_t n)
{
    const char *p = (const char *)data;
    const char *map = known.map.get();
    if (map != nullptr && p >= map + sizeof(DATAHEAD) && p <= map + known.mapSize) {
        IndexEntry *record = RecordAt((UINT64)(p - map) - sizeof(DATAHEAD));
        return record != nullptr && (size_t)record->ncounts == n ? RecordCheck(*record) : 0;
    }
    auto it = std::lower_bound(known.saved.begin(), known.saved.end(), data,
                               [](const KnownChecks::Saved &s, const REAL32 *d) {
                                   return std::less<const REAL32 *>()(s.data, d);
                               });
    return it != known.saved.end() && it->data == data && it->n == n ? it->check : 0;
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

size_t SamplesWritten(const DataBlock &block)
{
    return std::min(block.fData.size(), (size_t)std::max(block.ncounts, 0));
}

DATAHEAD HeaderOf(const DataBlock &block)
{
    DATAHEAD head;
    memset(&head, 0, sizeof head);
    PutField(head.sta, sizeof head.sta, qsta);
    PutField(head.chan, sizeof head.chan, qchan);
    PutField(head.lcode, sizeof head.lcode, qlcode);
    head.sint = block.sint;
    head.tbeg = block.tbeg;
    /* The samples that follow it: a count above them would make the next header samples. */
    head.ncounts = (INT32)SamplesWritten(block);
    head.window = block.window;
    return head;
}

/* True when a saved header would carry exactly these names (letter case included). */
bool SameNames(const DATAHEAD &head)
{
    DATAHEAD mine = HeaderOf(DataBlock());
    return memcmp(head.sta, mine.sta, sizeof head.sta) == 0 &&
           memcmp(head.chan, mine.chan, sizeof head.chan) == 0 &&
           memcmp(head.lcode, mine.lcode, sizeof head.lcode) == 0;
}

/* The names of a record header, judged as HeaderMatches and SameNames do; a header whose
 * name fields are byte for byte those this run writes is judged at once (nearly all are). */
class NameJudge {
public:
    NameJudge() : mine_(HeaderOf(DataBlock())), mineMatches_(HeaderMatches(mine_)) {}

    /* Whether the record is of this stream, and whether it bears its names as now typed. */
    bool Matches(const DATAHEAD &head, bool *same) const
    {
        if (memcmp(&head, &mine_, kNameBytes) == 0) {
            *same = true;
            return mineMatches_;
        }
        *same = SameNames(head);
        return HeaderMatches(head);
    }
    /* The name fields this run writes, and whether they are of the stream asked for. */
    const char *Mine() const { return mine_.sta; }
    bool MineMatches() const { return mineMatches_; }

private:
    static constexpr size_t kNameBytes = offsetof(DATAHEAD, pad1);
    static_assert(offsetof(DATAHEAD, sta) == 0 && offsetof(DATAHEAD, chan) == 8 &&
                      offsetof(DATAHEAD, lcode) == 13 && kNameBytes == 18,
                  "the name fields lead the header");
    const DATAHEAD mine_;
    const bool mineMatches_;
};

/* Sample intervals a cached block may have: what the fetch takes from a server. */
bool UsableInterval(REAL32 sint)
{
    return sint >= 1e-4f && sint <= 1000.0f;
}

size_t RecordBytes(const DataBlock &block)
{
    return sizeof(DATAHEAD) + SamplesWritten(block) * sizeof(REAL32);
}

/* Writes all of iov at offset; the bytes written, short only on failure (errno set). */
size_t PwritevFully(int fd, std::vector<iovec> &iov, off_t offset)
{
    size_t done = 0;
    size_t first = 0;
    while (first < iov.size()) {
        int count = (int)std::min(iov.size() - first, (size_t)IOV_MAX);
        ssize_t put = ::pwritev(fd, iov.data() + first, count, offset + (off_t)done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = ENOSPC;
            return done;
        }
        done += (size_t)put;
        /* Step over what went out, cutting into a part written only in part. */
        size_t left = (size_t)put;
        while (first < iov.size() && left >= iov[first].iov_len)
            left -= iov[first++].iov_len;
        if (left > 0) {
            iov[first].iov_base = (char *)iov[first].iov_base + left;
            iov[first].iov_len -= left;
        }
    }
    return done;
}

/* Writes the records of the store's blocks [first, end) at offset, a batch at a time.
 * Returns the bytes of the whole records written; *failed tells whether all went out. */
size_t WriteRecords(int fd, off_t offset, size_t first, bool *failed)
{
    constexpr size_t kBatch = 4096;
    std::vector<DATAHEAD> heads;
    std::vector<iovec> iov;
    size_t written = 0;
    *failed = false;
    for (size_t i = first; i < DataArray.size(); i += kBatch) {
        const size_t last = std::min(DataArray.size(), i + kBatch);
        heads.resize(last - i);
        iov.clear();
        size_t want = 0;
        for (size_t k = i; k < last; k++) {
            const DataBlock &block = DataArray[k];
            heads[k - i] = HeaderOf(block);
            iov.push_back({&heads[k - i], sizeof(DATAHEAD)});
            if (SamplesWritten(block) > 0)
                iov.push_back({(void *)block.fData.data(), SamplesWritten(block) * sizeof(REAL32)});
            want += RecordBytes(block);
        }
        size_t put = PwritevFully(fd, iov, offset + (off_t)written);
        if (put == want) {
            written += put;
            continue;
        }
        *failed = true;
        for (size_t k = i; k < last && RecordBytes(DataArray[k]) <= put; k++) {
            put -= RecordBytes(DataArray[k]);
            written += RecordBytes(DataArray[k]);
        }
        return written;
    }
    return written;
}

/* Cuts the file back to its first `keep` bytes after a write that could not be completed,
 * and says so. */
void CutBack(const char *what, size_t keep, int error)
{
    (void)::ftruncate(cache.fd, (off_t)keep);
    fprintf(stderr, "SaveCache: cannot %s %s: %s; the file keeps its first %zu bytes of whole "
            "records\n", what, cache.target.path.c_str(), strerror(error), keep);
}

/* Appends the blocks after the loaded ones behind the last whole record. */
bool Append(size_t kept)
{
    if (cache.size > cache.whole && ::ftruncate(cache.fd, (off_t)cache.whole) != 0) {
        fprintf(stderr, "SaveCache: cannot cut the damaged end of %s: %s\n",
                cache.target.path.c_str(), strerror(errno));
        return false;
    }
    bool failed = false;
    WriteRecords(cache.fd, (off_t)cache.whole, kept, &failed);
    if (failed) {
        CutBack("append to", cache.whole, errno);
        return false;
    }
    return true;
}

/* Writes the whole store over the file in place, as a last resort when it cannot be
 * replaced.  A write that fails is cut back to its last whole record.  *result receives
 * the status of the file written. */
bool SaveInPlace(struct stat *result)
{
    /* Blocks that view the file's mapping would change under the writes: copied first. */
    for (DataBlock &block : DataArray)
        block.fData = std::vector<REAL32>(block.fData.begin(), block.fData.end());
    bool failed = false;
    size_t written = WriteRecords(cache.fd, 0, 0, &failed);
    if (failed) {
        CutBack("write", written, errno);
        return false;
    }
    if (::ftruncate(cache.fd, (off_t)written) != 0) {
        fprintf(stderr, "SaveCache: cannot set the length of %s: %s\n",
                cache.target.path.c_str(), strerror(errno));
        return false;
    }
    return ::fstat(cache.fd, result) == 0;
}

/* Writes the store beside the file and renames it into place, so a run stopped half-way
 * never leaves a shortened cache.  *written receives the status of the file written. */
bool Replace(struct stat *written)
{
    std::string temp;
    Fd fd(CreateTemporary(cache.target.path, cache.target.exists ? &cache.target.st : nullptr,
                          temp));
    if (!fd.ok())
        return SaveInPlace(written);
    bool failed = false;
    WriteRecords(fd.get(), 0, 0, &failed);
    int error = errno;
    if (!failed && ::fstat(fd.get(), written) != 0) {
        failed = true;
        error = errno;
    }
    if (!fd.Close() && !failed) {
        failed = true;
        error = errno;
    }
    if (failed) {
        /* Disk full or the like: the previous cache stays as it was. */
        fprintf(stderr, "SaveCache: cannot write %s: %s\n", temp.c_str(), strerror(error));
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), cache.target.path.c_str()) != 0) {
        /* A file that may be written but not replaced (another user's, in a directory with
         * the sticky bit) is written in place instead. */
        ::unlink(temp.c_str());
        return SaveInPlace(written);
    }
    return true;
}

/* The number of leading blocks of the store that are the file's whole records as loaded,
 * so that only what follows them needs writing; -1 when the file must be written anew. */
long KeptBlocks()
{
    const RecordList &records = known.records;
    if (!cache.loaded || !cache.clean || DataArray.size() < records.size())
        return -1;
    if (records.empty() && cache.size > 0)
        return -1;   /* nothing of it was ours: replaced whole */
    /* When clean, every record loaded is a block, in the order of the file. */
    for (size_t i = 0; i < records.size(); i++) {
        const DataBlock &b = DataArray[i];
        const IndexEntry &r = records[i];
        if (b.fData.data() != RecordSamples(r) || b.ncounts != r.ncounts || b.tbeg != r.tbeg ||
            b.sint != r.sint || b.fData.size() != (size_t)r.ncounts)
            return -1;
    }
    return (long)records.size();
}

/* Check values to work out: the n samples at data, into *check. */
struct CheckJob {
    const REAL32 *data;
    size_t n;
    UINT64 *check;
};

/* Works the check values out, on the helper threads too when there are many samples (a
 * day written whole, or an index made anew). */
void WorkOutChecks(const std::vector<CheckJob> &jobs)
{
    constexpr size_t kSamplesForThreads = size_t{4} << 20;
    size_t total = 0;
    for (const CheckJob &job : jobs)
        total += job.n;
    auto run = [&jobs](size_t from, size_t to) {
        for (size_t i = from; i < to; i++)
            *jobs[i].check = SampleCheck(jobs[i].data, jobs[i].n);
    };
    const size_t parts = total < kSamplesForThreads ? 1 : helperThreads + 1;
    /* Parts of about equal samples, the first one this thread's. */
    std::vector<size_t> bounds = {0};
    size_t sum = 0;
    for (size_t i = 0; i < jobs.size() && bounds.size() < parts; i++) {
        sum += jobs[i].n;
        if (sum * parts >= total * bounds.size())
            bounds.push_back(i + 1);
    }
    bounds.push_back(jobs.size());
    std::vector<std::jthread> helpers;
    size_t mine = bounds.size() - 1;   /* parts [1, mine) go to helpers */
    for (size_t p = 1; p < mine; p++) {
        try {
            helpers.emplace_back(run, bounds[p], bounds[p + 1]);
        } catch (const std::system_error &) {
            mine = p;   /* the rest here */
            break;
        }
    }
    run(bounds[0], bounds[1]);
    run(bounds[mine], jobs.size());
}

/* The index entries of the store's blocks from `first` on, written from offset `at` on,
 * with the check values of their samples. */
std::vector<IndexEntry> EntriesOf(size_t first, UINT64 at)
{
    std::vector<IndexEntry> entries;
    entries.reserve(DataArray.size() - std::min(first, DataArray.size()));
    for (size_t i = first; i < DataArray.size(); i++) {
        const DataBlock &b = DataArray[i];
        const DATAHEAD head = HeaderOf(b);
        const size_t n = (size_t)head.ncounts;
        entries.push_back({at, head.tbeg, head.sint, head.ncounts, head.window, 0,
                           KnownCheck(b.fData.data(), n)});
        at += RecordBytes(b);
    }
    std::vector<CheckJob> jobs;
    for (size_t i = 0; i < entries.size(); i++)
        if (entries[i].check == 0)
            jobs.push_back({DataArray[first + i].fData.data(), (size_t)entries[i].ncounts,
                            &entries[i].check});
    WorkOutChecks(jobs);
    return entries;
}

/* Remembers the check values of the store's blocks from `first` on (entries, as EntriesOf
 * gave them) that the run did not know, now that they are saved. */
void RememberSaved(size_t first, const std::vector<IndexEntry> &entries)
{
    for (size_t i = first; i < DataArray.size() && i - first < entries.size(); i++) {
        const DataBlock &b = DataArray[i];
        const size_t n = SamplesWritten(b);
        if (KnownCheck(b.fData.data(), n) != 0)
            continue;
        known.pinned.push_back(b.fData);
        known.saved.push_back({b.fData.data(), n, entries[i - first].check});
    }
    std::sort(known.saved.begin(), known.saved.end(),
              [](const KnownChecks::Saved &a, const KnownChecks::Saved &b) {
                  return std::less<const REAL32 *>()(a.data, b.data);
              });
}

bool SameState(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

/* The index after a save that appended the store's blocks from `kept` on: extended in place
 * when the one read described the file's start, else written anew.  A failure costs the
 * next run a walk of the cache, nothing else. */
void IndexAppended(size_t kept, const char *names)
{
    std::vector<CheckJob> jobs;
    for (size_t i = 0; i < known.records.size(); i++) {
        IndexEntry &record = known.records[i];
        if (record.check == 0)
            jobs.push_back({RecordSamples(record), (size_t)record.ncounts, &record.check});
    }
    WorkOutChecks(jobs);
    const std::vector<IndexEntry> added = EntriesOf(kept, cache.whole);
    RememberSaved(kept, added);
    struct stat st;
    if (::fstat(cache.fd, &st) != 0)
        return;
    const std::string path = IndexFilePath(cache.target.path);
    const RecordList &records = known.records;
    if (cache.indexUsable) {
        if (cache.indexCurrent && added.empty() && records.size() == cache.indexCount &&
            SameState(st, cache.loadedStat))
            return;   /* neither the file nor its index changed */
        std::vector<IndexEntry> tail = records.CopyFrom(cache.indexCount);
        tail.insert(tail.end(), added.begin(), added.end());
        const UINT64 end = added.empty() ? cache.whole : IndexEntryEnd(added.back());
        if (ExtendCacheIndex(path, st, names, cache.indexCount, cache.indexHash, tail, end))
            return;
    }
    std::vector<IndexEntry> all = records.CopyFrom(0);
    all.insert(all.end(), added.begin(), added.end());
    WriteCacheIndex(path, st, names, all);
}

/* Writes the whole store over the file (Replace) and the index of it. */
bool ReplaceIndexed(const char *names)
{
    /* Worked out first: a save in place gives the blocks copies of their samples. */
    const std::vector<IndexEntry> entries = EntriesOf(0, 0);
    struct stat st;
    if (!Replace(&st))
        return false;
    RememberSaved(0, entries);
    WriteCacheIndex(IndexFilePath(cache.target.path), st, names, entries);
    return true;
}

/* Opens the target file for the lock, creating it when missing; -1 with errno. */
int OpenTarget(bool *writable)
{
    const std::string &path = cache.target.path;
    if (!cache.target.exists) {
        *writable = true;
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    int fd = OpenRegular(path, O_RDWR);
    *writable = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        cache.openError = errno;
        fd = OpenRegular(path, O_RDONLY);
    }
    return fd;
}

/* The whole file, mapped privately (the loaded blocks view it), or read into one buffer
 * where it cannot be mapped.  The pages come in as the samples are first read; one written
 * to becomes the run's own copy.  Runs change the file only under its lock, and then only
 * after what is mapped or in place of it (renamed over); a file cut short by anything else
 * while a run reads it would end that run. */
std::shared_ptr<char> MapWhole(int fd, size_t size)
{
    void *map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED)
        return std::shared_ptr<char>((char *)map, [size](char *p) { ::munmap(p, size); });
    std::shared_ptr<char> buffer(new (std::nothrow) char[size], std::default_delete<char[]>());
    if (buffer != nullptr && ReadFully(fd, buffer.get(), size) != size)
        buffer.reset();
    return buffer;
}

/* Maps the pages of a large mapping on a few threads while the records are read from its
 * start: a day of samples is thousands of pages, each otherwise mapped by a fault on the
 * one thread that reads the headers.  The last part goes first, so the reader meets mapped
 * pages from half-way on; the threads end before the constructor's caller goes on past
 * its use of the object.  A reader that has the headers from the index (`indexed`) maps
 * the first part itself. */
class Prefault {
public:
    Prefault(char *map, size_t size, bool indexed)
    {
#ifdef MADV_POPULATE_READ
        constexpr size_t kMinBytes = size_t{8} << 20;
        const unsigned helpers = helperThreads;
        if (size < kMinBytes || helpers == 0)
            return;
        const unsigned parts = helpers + 1;   /* the reader's, then one for each helper */
        const size_t page = (size_t)::sysconf(_SC_PAGESIZE);
        const size_t part = (size / parts + page - 1) / page * page;
        for (unsigned i = parts - 1; i >= 1; i--) {
            const size_t from = part * i;
            if (from >= size)
                continue;
            const size_t n = std::min(part, size - from);
            try {
                threads_.emplace_back([=] { (void)::madvise(map + from, n, MADV_POPULATE_READ); });
            } catch (const std::system_error &) {
                break;   /* the pages come in by faults instead */
            }
        }
        if (indexed)
            (void)::madvise(map, std::min(part, size), MADV_POPULATE_READ);
#else
        (void)map;
        (void)size;
        (void)indexed;
#endif
    }

private:
    std::vector<std::jthread> threads_;
};

/* True when fd is still the file at the target's path (not replaced meanwhile). */
bool StillThere(int fd)
{
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(cache.target.path.c_str(), &b) == 0 &&
           a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

/* end= draws a past window: the cache of the live runs is read as it stands, without its
 * lock (a live run appends whole records after what is mapped, or renames a new file over
 * it), and never written. */
CacheOpen OpenCacheToRead()
{
    std::string why;
    if (!ResolveTarget(cacheFileName, cache.target, why)) {
        fprintf(stderr, "helicorder: cache %s refused: %s\n", cacheFileName.c_str(), why.c_str());
        cache.refused = true;
        return kCacheNone;
    }
    if (!cache.target.exists)
        return kCacheNone;
    cache.fd = OpenRegular(cache.target.path, O_RDONLY);
    if (cache.fd < 0) {
        fprintf(stderr, "helicorder: cache %s cannot be read: %s\n", cacheFileName.c_str(),
                strerror(errno));
        return kCacheNone;
    }
    return kCacheOpen;
}

} // namespace

CacheOpen OpenCache()
{
    CloseCache();
    cache.opened = true;
    cache.name = cacheFileName;
    if (cacheFileName.empty())
        return kCacheNone;
    if (bEndTime)
        return OpenCacheToRead();
    /* A run that replaced the file between our open and our lock makes us try again. */
    for (int attempt = 0; attempt < 10; attempt++) {
        std::string why;
        if (!ResolveTarget(cacheFileName, cache.target, why)) {
            fprintf(stderr, "helicorder: cache %s refused: %s\n", cacheFileName.c_str(),
                    why.c_str());
            cache.refused = true;
            return kCacheNone;
        }
        bool writable = false;
        int fd = OpenTarget(&writable);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;   /* made by another run meanwhile */
            if (errno == EINVAL || errno == ELOOP) {
                fprintf(stderr, "helicorder: cache %s refused: not a regular file\n",
                        cacheFileName.c_str());
                cache.refused = true;
            }
            cache.openError = errno;
            return kCacheNone;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            return kCacheBusy;
        }
        if (!StillThere(fd)) {
            ::close(fd);
            continue;
        }
        /* What runs that died while saving left beside the file goes now. */
        RemoveStaleTemporaries(cache.target.path);
        cache.fd = fd;
        cache.writable = writable;
        cache.target.exists = ::fstat(fd, &cache.target.st) == 0;
        return kCacheOpen;
    }
    return kCacheNone;
}

std::string LockedCachePath()
{
    return cache.fd >= 0 && cache.writable ? cache.target.path : std::string();
}

void CloseCache()
{
    if (cache.fd >= 0)
        ::close(cache.fd);   /* and with it the lock */
    cache = CacheFile();
}

namespace {

/* Blocks room is made for beyond the cache's: what a run fetches. */
constexpr size_t kSpareBlocks = 256;

/* Takes the record (its header as an entry) into the store, its samples viewed in the
 * file of `have` bytes; false when the record ends the load: a count that is negative,
 * times that are no numbers or samples past the end mean a damaged file.  A record whose
 * interval no server gives is passed over, and the file written anew. */
bool TakeRecord(const IndexEntry &record, const std::shared_ptr<char> &file, size_t have)
{
    if (record.ncounts < 0 || !std::isfinite(record.sint) || !std::isfinite(record.tbeg))
        return false;
    const size_t bytes = (size_t)record.ncounts * sizeof(REAL32);
    if (have - record.offset - sizeof(DATAHEAD) < bytes)
        return false;
    if (!UsableInterval(record.sint)) {
        cache.clean = false;
        return true;
    }
    DataBlock block;
    block.sint = record.sint;
    block.tbeg = record.tbeg;
    block.ncounts = record.ncounts;
    block.fData = SampleView(file, (REAL32 *)(file.get() + record.offset + sizeof(DATAHEAD)),
                             (size_t)record.ncounts);
    int hours, minutes;
    block.window = ShapeOfTag(record.window, &hours, &minutes) ? record.window : 0;
    DataArray.push_back(std::move(block));
    return true;
}

/* Takes the records the index names, then walks the file from where they end; sets
 * cache.whole to the end of the last whole record taken. */
void TakeRecords(const std::shared_ptr<char> &file, CacheIndex &index, const NameJudge &names)
{
    const size_t have = cache.size;
    RecordList &records = known.records;
    records = std::move(index.entries);
    DataArray.reserve(DataArray.size() + records.size() + kSpareBlocks);
    size_t pos = 0;
    size_t taken = 0;
    for (; taken < records.size() && TakeRecord(records[taken], file, have); taken++)
        pos = (size_t)IndexEntryEnd(records[taken]);
    if (taken < records.size()) {
        records.Shorten(taken);   /* the index named what does not load: made anew */
        cache.indexUsable = false;
        cache.whole = pos;
        return;
    }
    while (have - pos >= sizeof(DATAHEAD)) {
        DATAHEAD head;
        memcpy(&head, file.get() + pos, sizeof head);
        bool sameNames = false;
        if (!names.Matches(head, &sameNames))
            break;
        const IndexEntry record{pos, head.tbeg, head.sint, head.ncounts, head.window, 0, 0};
        if (!TakeRecord(record, file, have))
            break;
        if (!sameNames)
            cache.clean = false;   /* the next save writes the names as now typed */
        records.push_back(record);
        pos = (size_t)IndexEntryEnd(record);
    }
    cache.whole = pos;
}

} // namespace

void LoadCache()
{
    known = KnownChecks();
    if (cacheFileName.empty())
        return;
    if (!cache.opened || cache.name != cacheFileName)
        OpenCache();
    if (cache.fd < 0)
        return;
    struct stat st;
    if (::fstat(cache.fd, &st) != 0)
        return;
    cache.loaded = true;
    cache.loadedStat = st;
    cache.size = (size_t)std::max<off_t>(st.st_size, 0);
    if (cache.size == 0)
        return;
    std::shared_ptr<char> file = MapWhole(cache.fd, cache.size);
    if (file == nullptr) {
        cache.clean = false;
        return;
    }
    known.map = file;
    known.mapSize = cache.size;
    const NameJudge names;
    CacheIndex index;
    cache.indexUsable = names.MineMatches() &&
                        ReadCacheIndex(IndexFilePath(cache.target.path), st, names.Mine(),
                                       file.get(), cache.size, index);
    if (!cache.indexUsable)
        index = CacheIndex();
    cache.indexCurrent = index.current;
    cache.indexCount = index.entries.size();
    cache.indexHash = index.hash;
    const Prefault prefault(file.get(), cachePrefault ? cache.size : 0, cache.indexUsable);
    TakeRecords(file, index, names);
}

void RemoveOldData(REAL64 t)
{
    std::erase_if(DataArray, [t](const DataBlock &block) { return BlockEndTime(block) < t; });
}

REAL64 KeptFrom(REAL64 begtime, time_t now)
{
    REAL64 from = begtime;
    std::vector<UINT32> seen;
    for (const DataBlock &block : DataArray) {
        /* Runs of blocks of one window are the rule. */
        if ((!seen.empty() && seen.back() == block.window) ||
            std::find(seen.begin(), seen.end(), block.window) != seen.end())
            continue;
        seen.push_back(block.window);
        int hours, minutes;
        if (ShapeOfTag(block.window, &hours, &minutes))
            from = std::min(from, WindowStartAt((REAL64)now, hours * 60 / minutes, 60.0 * minutes));
    }
    return from;
}

void RemoveFutureData(REAL64 t)
{
    std::erase_if(DataArray, [t](const DataBlock &block) { return block.tbeg > t; });
    for (DataBlock &block : DataArray) {
        if (BlockEndTime(block) <= t || block.sint <= 0)
            continue;
        /* Sample j lies at tbeg + j * sint: keep those up to t. */
        REAL64 keep = std::floor((t - block.tbeg) / (REAL64)block.sint) + 1;
        if (keep < (REAL64)block.ncounts) {
            block.ncounts = (INT32)keep;
            block.fData.Shorten((size_t)keep);
        }
    }
}

REAL64 GetLastCountTime()
{
    if (DataArray.empty())
        return -1.0;
    return BlockEndTime(DataArray.back());
}

bool SaveCache()
{
    if (cacheFileName.empty()) {
        fputs(kOpenError, stdout);
        return true;
    }
    if ((!cache.opened || cache.name != cacheFileName) && OpenCache() == kCacheBusy) {
        fprintf(stderr, "SaveCache: %s is locked by another run; not written\n",
                cacheFileName.c_str());
        return false;
    }
    bool saved = false;
    if (bEndTime) {
        saved = true;   /* a past window leaves the cache to the live runs */
    } else if (cache.refused) {
        saved = false;
    } else if (cache.fd < 0 || !cache.writable) {
        fputs(kOpenError, stdout);
        fprintf(stderr, "SaveCache: cannot write %s: %s\n", cacheFileName.c_str(),
                strerror(cache.openError != 0 ? cache.openError : EACCES));
    } else {
        const DATAHEAD mine = HeaderOf(DataBlock());
        const long kept = KeptBlocks();
        if (kept < 0) {
            saved = ReplaceIndexed(mine.sta);
        } else {
            saved = Append((size_t)kept);
            if (saved)
                IndexAppended((size_t)kept, mine.sta);
        }
    }
    CloseCache();
    return saved;
}

std::vector<UINT64> StoreChecks(const std::vector<DataBlock> &store)
{
    std::vector<UINT64> checks(store.size());
    known.cursor = 0;
    for (size_t i = 0; i < store.size(); i++)
        checks[i] = KnownCheck(store[i].fData.data(), UsableSamples(store[i]));
    return checks;
}

void ForgetSampleChecks()
{
    known = KnownChecks();
}
