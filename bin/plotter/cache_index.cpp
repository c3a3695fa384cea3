/* The cache's index (see cache_index.h).
 *
 * Layout, in the host's byte order: a 112-byte head (IndexHead) naming the cache file it
 * was made for and its state then, the number of entries and a check value of them, and a
 * check value of the head itself; then the entries, 40 bytes each, one per record in the
 * order of the file.  A run that only appended records to the cache appends their entries
 * and rewrites the head in place; any other change writes the index anew beside itself and
 * renames it into place. */
#include "cache_index.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "bands.h"
#include "heli_internal.h"
#include "safefile.h"

namespace {

constexpr char kMagic[8] = {'H', 'L', 'I', 'N', 'D', 'E', 'X', '1'};
constexpr UINT32 kByteOrder = 0x01020304;

struct IndexHead {
    char magic[8];
    UINT32 order;          /* kByteOrder as the writing host stores it */
    UINT32 entryBytes;     /* sizeof(IndexEntry) */
    UINT64 dev, ino;       /* of the cache file */
    INT64 mtimeSec, mtimeNsec;
    UINT64 size;           /* of the cache when indexed */
    UINT64 end;            /* bytes of the cache the entries cover */
    UINT64 count;          /* entries */
    char names[kNameFieldBytes];
    char pad[6];
    UINT64 entriesCheck;   /* LaneHash of the entries */
    UINT64 headCheck;      /* LaneHash of the head before this field */
};
static_assert(sizeof(IndexHead) == 112, "index head is 112 bytes");
static_assert(offsetof(IndexHead, headCheck) % 8 == 0, "head hashed in whole words");

constexpr UINT64 kMultiplier = 0x9E3779B97F4A7C15ull;

UINT64 Step(UINT64 lane, UINT64 word)
{
    return std::rotl(lane ^ word, 29) * kMultiplier;
}

UINT64 Word(const unsigned char *p)
{
    UINT64 w;
    memcpy(&w, p, sizeof w);
    return w;
}

/* A bijective mix of 64 bits. */
UINT64 Scramble(UINT64 h)
{
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

UINT64 HeadCheck(const IndexHead &head)
{
    LaneHash h;
    h.Add(&head, offsetof(IndexHead, headCheck));
    return h.Value();
}

IndexHead MakeHead(const struct stat &st, const char *names, UINT64 count, UINT64 end,
                   UINT64 entriesCheck)
{
    IndexHead head;
    memset(&head, 0, sizeof head);
    memcpy(head.magic, kMagic, sizeof kMagic);
    head.order = kByteOrder;
    head.entryBytes = sizeof(IndexEntry);
    head.dev = (UINT64)st.st_dev;
    head.ino = (UINT64)st.st_ino;
    head.mtimeSec = (INT64)st.st_mtim.tv_sec;
    head.mtimeNsec = (INT64)st.st_mtim.tv_nsec;
    head.size = (UINT64)st.st_size;
    head.end = end;
    head.count = count;
    memcpy(head.names, names, kNameFieldBytes);
    head.entriesCheck = entriesCheck;
    head.headCheck = HeadCheck(head);
    return head;
}

/* True when the record header at e.offset of the file is the one the entry was made of. */
bool SameHeader(const IndexEntry &e, const char *names, const char *file, size_t size)
{
    if (e.offset > size || size - e.offset < sizeof(DATAHEAD))
        return false;
    DATAHEAD head;
    memcpy(&head, file + e.offset, sizeof head);
    return memcmp(&head, names, kNameFieldBytes) == 0 &&
           memcmp(&head.sint, &e.sint, sizeof e.sint) == 0 &&
           memcmp(&head.tbeg, &e.tbeg, sizeof e.tbeg) == 0 && head.ncounts == e.ncounts &&
           head.window == e.window;
}

/* True when the n entries follow one another from the file's start to `end`, each with its
 * check value. */
bool Contiguous(const IndexEntry *entries, size_t n, UINT64 end)
{
    UINT64 at = 0;
    for (size_t i = 0; i < n; i++) {
        if (entries[i].offset != at || entries[i].ncounts < 0 || entries[i].check == 0)
            return false;
        at = IndexEntryEnd(entries[i]);
    }
    return at == end;
}

bool HeadDescribes(const IndexHead &head, const struct stat &st, const char *names)
{
    return memcmp(head.magic, kMagic, sizeof kMagic) == 0 && head.order == kByteOrder &&
           head.entryBytes == sizeof(IndexEntry) && head.headCheck == HeadCheck(head) &&
           memcmp(head.names, names, kNameFieldBytes) == 0 && head.dev == (UINT64)st.st_dev &&
           head.ino == (UINT64)st.st_ino;
}

} // namespace

void RecordList::Shorten(size_t n)
{
    if (n <= mappedCount_) {
        mappedCount_ = n;
        more_.clear();
    } else if (n < size()) {
        more_.resize(n - mappedCount_);
    }
}

size_t RecordList::LowerBound(UINT64 offset) const
{
    auto below = [](const IndexEntry &e, UINT64 at) { return e.offset < at; };
    if (mappedCount_ > 0 && mapped_[mappedCount_ - 1].offset >= offset)
        return (size_t)(std::lower_bound(mapped_, mapped_ + mappedCount_, offset, below) - mapped_);
    return mappedCount_ +
           (size_t)(std::lower_bound(more_.begin(), more_.end(), offset, below) - more_.begin());
}

void RecordList::Adopt(std::shared_ptr<void> owner, IndexEntry *first, size_t n)
{
    owner_ = std::move(owner);
    mapped_ = first;
    mappedCount_ = n;
    more_.clear();
}

std::vector<IndexEntry> RecordList::CopyFrom(size_t from) const
{
    std::vector<IndexEntry> copy;
    copy.reserve(size() - std::min(from, size()));
    if (from < mappedCount_)
        copy.insert(copy.end(), mapped_ + from, mapped_ + mappedCount_);
    copy.insert(copy.end(), more_.begin() + (long)(from > mappedCount_ ? from - mappedCount_ : 0),
                more_.end());
    return copy;
}

void LaneHash::Add(const void *bytes, size_t n)
{
    const unsigned char *p = (const unsigned char *)bytes;
    UINT64 word = bytes_ / 8;
    size_t i = 0;
    for (; i + 8 <= n && (word & 3) != 0; i += 8, word++)
        lane_[word & 3] = Step(lane_[word & 3], Word(p + i));
    UINT64 a = lane_[0], b = lane_[1], c = lane_[2], d = lane_[3];
    for (; i + 32 <= n; i += 32, word += 4) {
        a = Step(a, Word(p + i));
        b = Step(b, Word(p + i + 8));
        c = Step(c, Word(p + i + 16));
        d = Step(d, Word(p + i + 24));
    }
    lane_[0] = a, lane_[1] = b, lane_[2] = c, lane_[3] = d;
    for (; i + 8 <= n; i += 8, word++)
        lane_[word & 3] = Step(lane_[word & 3], Word(p + i));
    if (i < n) {
        unsigned char last[8] = {};
        memcpy(last, p + i, n - i);
        lane_[word & 3] = Step(lane_[word & 3], Word(last));
    }
    bytes_ += n;
}

UINT64 LaneHash::Value() const
{
    UINT64 h = Scramble(bytes_ ^ kMultiplier);
    for (UINT64 lane : lane_)
        h = Scramble(h ^ lane);
    return h != 0 ? h : 1;
}

UINT64 SampleCheck(const REAL32 *samples, size_t n)
{
    LaneHash h;
    h.Add(samples, n * sizeof(REAL32));
    return h.Value();
}

std::string IndexFilePath(const std::string &cachePath)
{
    return cachePath.empty() ? std::string() : cachePath + ".index";
}

bool ReadCacheIndex(const std::string &path, const struct stat &st, const char *names,
                    const char *file, size_t size, CacheIndex &index)
{
    index = CacheIndex();
    heli::Fd fd(OpenRegular(path, O_RDONLY));
    struct stat ist;
    if (!fd.ok() || ::fstat(fd.get(), &ist) != 0 || ist.st_size < (off_t)sizeof(IndexHead))
        return false;
    const size_t bytes = (size_t)ist.st_size;
    /* Read only: every entry has its check value, so none is written. */
    void *map = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (map == MAP_FAILED)
        return false;
    std::shared_ptr<void> unmap(map, [bytes](void *p) { ::munmap(p, bytes); });
    IndexHead head;
    memcpy(&head, map, sizeof head);
    if (!HeadDescribes(head, st, names) || head.end > size || head.end > head.size ||
        head.count > (bytes - sizeof head) / sizeof(IndexEntry) ||
        head.count > head.end / sizeof(DATAHEAD))
        return false;
    index.current = head.size == size && head.mtimeSec == (INT64)st.st_mtim.tv_sec &&
                    head.mtimeNsec == (INT64)st.st_mtim.tv_nsec;
    /* A file that is neither as indexed nor longer was changed otherwise than by appends. */
    if (!index.current && size <= head.size)
        return false;
    IndexEntry *first = (IndexEntry *)((char *)map + sizeof head);
    const size_t n = (size_t)head.count;
    index.hash.Add(first, n * sizeof(IndexEntry));
    if (index.hash.Value() != head.entriesCheck || !Contiguous(first, n, head.end) ||
        (n > 0 && (!SameHeader(first[0], names, file, size) ||
                   !SameHeader(first[n - 1], names, file, size)))) {
        index = CacheIndex();
        return false;
    }
    index.entries.Adopt(std::move(unmap), first, n);
    index.end = head.end;
    return true;
}

bool WriteCacheIndex(const std::string &path, const struct stat &st, const char *names,
                     const std::vector<IndexEntry> &entries)
{
    LaneHash hash;
    hash.Add(entries.data(), entries.size() * sizeof(IndexEntry));
    const IndexHead head = MakeHead(st, names, entries.size(),
                                    entries.empty() ? 0 : IndexEntryEnd(entries.back()), hash.Value());
    std::vector<unsigned char> file(sizeof head + entries.size() * sizeof(IndexEntry));
    memcpy(file.data(), &head, sizeof head);
    if (!entries.empty())
        memcpy(file.data() + sizeof head, entries.data(), entries.size() * sizeof(IndexEntry));
    return WriteBeside(path, file, "cache index");
}

bool ExtendCacheIndex(const std::string &path, const struct stat &st, const char *names,
                      size_t count, LaneHash hash, const std::vector<IndexEntry> &added,
                      UINT64 end)
{
    heli::Fd fd(OpenRegular(path, O_RDWR));
    if (!fd.ok())
        return false;
    hash.Add(added.data(), added.size() * sizeof(IndexEntry));
    const IndexHead head = MakeHead(st, names, count + added.size(), end, hash.Value());
    const off_t at = (off_t)(sizeof head + count * sizeof(IndexEntry));
    return ::lseek(fd.get(), at, SEEK_SET) == at &&
           WriteFully(fd.get(), added.data(), added.size() * sizeof(IndexEntry)) &&
           ::lseek(fd.get(), 0, SEEK_SET) == 0 && WriteFully(fd.get(), &head, sizeof head) &&
           fd.Close();
}
