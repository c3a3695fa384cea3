/* The index kept beside a cache file ("<cache>.index"): where each record of the cache lies,
 * its header, and a check value of its samples, so that a run loads the cache without
 * reading it through and keys the picture's lines without reading samples.  It holds
 * nothing the cache does not: an index that is missing, damaged or made for another state
 * of the file costs one walk of the cache and is written anew, and may be deleted at any
 * time. */
#ifndef PLOTTER_CACHE_INDEX_H
#define PLOTTER_CACHE_INDEX_H

#include <cstddef>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "plotter.h"

/* One record of the cache as the index keeps it; host byte order, as the cache. */
struct IndexEntry {
    UINT64 offset;   /* of the record's header in the cache */
    REAL64 tbeg;
    REAL32 sint;
    INT32 ncounts;
    UINT32 window;
    UINT32 pad;
    UINT64 check;    /* SampleCheck of its samples; 0 while not worked out */
};
static_assert(sizeof(IndexEntry) == 40, "index entries are 40 bytes");

/* The end of the record in the cache: after its header and samples. */
inline UINT64 IndexEntryEnd(const IndexEntry &e)
{
    return e.offset + sizeof(DATAHEAD) + (UINT64)e.ncounts * sizeof(REAL32);
}

/* The records of a cache in the order of the file: those of its index file, read where the
 * file is mapped read-only (no copy; every one has its check value, so none is written),
 * then others the run walked or wrote.  Like the cache's, the mapping ends a run whose index
 * file something else cuts short meanwhile; runs only append to it or rename a new one over
 * it. */
class RecordList {
public:
    size_t size() const { return mappedCount_ + more_.size(); }
    bool empty() const { return size() == 0; }
    IndexEntry &operator[](size_t i) { return i < mappedCount_ ? mapped_[i] : more_[i - mappedCount_]; }
    const IndexEntry &operator[](size_t i) const
    {
        return i < mappedCount_ ? mapped_[i] : more_[i - mappedCount_];
    }
    IndexEntry &back() { return (*this)[size() - 1]; }
    void push_back(const IndexEntry &e) { more_.push_back(e); }
    /* Keeps the first n (not above size()). */
    void Shorten(size_t n);
    /* The first record whose header lies at or after offset; size() when none. */
    size_t LowerBound(UINT64 offset) const;
    /* Takes n entries at first, kept alive by owner, in place of all it held. */
    void Adopt(std::shared_ptr<void> owner, IndexEntry *first, size_t n);
    /* Entries [from, size()) as a vector of their own. */
    std::vector<IndexEntry> CopyFrom(size_t from) const;

private:
    std::shared_ptr<void> owner_;
    IndexEntry *mapped_ = nullptr;
    size_t mappedCount_ = 0;
    std::vector<IndexEntry> more_;
};

/* The name fields (station, channel, location code) that lead a record header. */
constexpr size_t kNameFieldBytes = 18;

/* A check value of bytes fed in order, in four independent lanes so that it keeps up with
 * memory.  Every step is a bijection of its lane, so a change of one 8-byte word always
 * changes the value. */
class LaneHash {
public:
    /* n must be a multiple of 8 but in the last call. */
    void Add(const void *bytes, size_t n);
    /* Never 0. */
    UINT64 Value() const;

private:
    UINT64 lane_[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                       0x082EFA98EC4E6C89ull};
    UINT64 bytes_ = 0;
};

/* The check value of n samples, by their bits; never 0. */
UINT64 SampleCheck(const REAL32 *samples, size_t n);

/* "<cachePath>.index"; empty when cachePath is. */
std::string IndexFilePath(const std::string &cachePath);

/* The index as read for a cache. */
struct CacheIndex {
    RecordList entries;                /* the first records of the cache, in order */
    UINT64 end = 0;                    /* bytes of the cache they cover */
    bool current = false;              /* made for the file as it is (size and time) */
    LaneHash hash;                     /* of the entries, to extend them */
};

/* Reads the index at path made for the cache whose status is st, mapped at file (size
 * bytes), whose records bear the name fields `names`.  False when it is missing, damaged,
 * of another file, or of a state of the file that is not where it began: the file must be
 * the one indexed (device and inode), and either as indexed (size and modification time)
 * or longer; the headers of the first and last records indexed are compared with the
 * file's. */
bool ReadCacheIndex(const std::string &path, const struct stat &st, const char *names,
                    const char *file, size_t size, CacheIndex &index);

/* Writes the index of `entries` (every check worked out) for the cache whose status is st
 * beside path and renames it into place; false after a message on the standard error. */
bool WriteCacheIndex(const std::string &path, const struct stat &st, const char *names,
                     const std::vector<IndexEntry> &entries);

/* Appends `added` in place to the index at path, which holds `count` entries hashed as
 * `hash` (as read), and makes its head describe the cache whose status is st, its records
 * covering `end` bytes.  The entries go first, the head last, so a run stopped half-way
 * leaves the index as it was.  False when a write failed. */
bool ExtendCacheIndex(const std::string &path, const struct stat &st, const char *names,
                      size_t count, LaneHash hash, const std::vector<IndexEntry> &added,
                      UINT64 end);

#endif /* PLOTTER_CACHE_INDEX_H */
