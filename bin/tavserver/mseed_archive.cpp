/* miniSEED files as a data source: indexing records by stream and time, and decoding the
 * records of a time window when it is asked for. */
#include "mseed_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdarg.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "liss.h"
#include "tav.h"

namespace {

/* Every record length is a multiple of the smallest one, so after a damaged stretch the
 * next record starts at a multiple of it from the last good record. */
constexpr UINT64 kResyncStep = LISS_MIN_RECLEN;
/* Bytes read from a file at once while indexing: at least one record of the largest length. */
constexpr size_t kScanWindow = 2 * (size_t) LISS_MAX_RECLEN;
/* Time differences below this are rounding, not time (the record times are given in 100 us). */
constexpr REAL64 kTimeEps = 1e-5;
/* Activity flag: the time correction of the header is already applied to the start time. */
constexpr char kTimeCorrected = 0x02;

/* Closes a descriptor when it goes out of scope. */
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Reset(-1); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    void Reset(int fd)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    int Get() const { return fd_; }

private:
    int fd_;
};

/* Reads exactly `len` bytes at `offset` unless the file ends first; the count read, or -1. */
ssize_t ReadAt(int fd, UINT8 *buf, size_t len, UINT64 offset)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, buf + got, len - got, (off_t) (offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (size_t) n;
    }
    return (ssize_t) got;
}

bool Digit(UINT8 c)
{
    return c >= '0' && c <= '9';
}

bool PlausibleYearDay(UINT16 year, UINT16 day)
{
    return year >= 1900 && year <= 2100 && day >= 1 && day <= 366;
}

/* The marks of a data record's fixed header that the record decoder does not look at: a
 * sequence number of digits (or blanks), a quality indicator, and a start time whose fields
 * are in range in one byte order. They tell a record from other bytes. */
bool PlausibleHeader(const UINT8 *p, size_t avail)
{
    if (avail < LISS_FSDH_LEN)
        return false;
    for (int i = 0; i < 6; i++) {
        if (!Digit(p[i]) && p[i] != ' ')
            return false;
    }
    if (strchr("DRQM", p[6]) == NULL || p[6] == 0)
        return false;
    if (p[7] != ' ' && p[7] != 0)
        return false;
    const UINT16 year_be = (UINT16) (p[20] << 8 | p[21]), day_be = (UINT16) (p[22] << 8 | p[23]);
    const UINT16 year_le = (UINT16) (p[21] << 8 | p[20]), day_le = (UINT16) (p[23] << 8 | p[22]);
    if (!PlausibleYearDay(year_be, day_be) && !PlausibleYearDay(year_le, day_le))
        return false;
    return p[24] <= 23 && p[25] <= 59 && p[26] <= 60;
}

const char *LissResultText(int result)
{
    switch (result) {
    case LISS_EFORMAT: return "data encoding not supported";
    case LISS_ENOB1000: return "no blockette 1000";
    case LISS_EB1000: return "blockette 1000 unreadable";
    case LISS_ES1OVERFLOW: return "Steim 1 data overflow";
    case LISS_ES1NIBBLE: return "Steim 1 invalid nibble code";
    case LISS_ES2NIBBLE: return "Steim 2 invalid nibble code";
    case LISS_ES2DNIB: return "Steim 2 invalid bit layout";
    case LISS_ES2OVERFLOW: return "Steim 2 data overflow";
    case LISS_ES2COUNT: return "Steim 2 sample count differs from the header";
    case LISS_ES2RIC: return "Steim 2 last sample differs from the integration constant";
    case LISS_EBOD: return "beginning of data outside the record";
    case LISS_ENSAMP: return "sample count does not fit the record";
    case LISS_ESHORT: return "record runs past the end of the file";
    default: return "not decodable";
    }
}

std::string Trimmed(const char *code)
{
    std::string s(code);
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

MseedStreamId StreamOf(const LISS_FSDH &fsdh)
{
    return MseedStreamId{Trimmed(fsdh.staid), Trimmed(fsdh.chnid), Trimmed(fsdh.locid)};
}

/* Start time with the header's time correction, unless the flags say it is already in. */
REAL64 StartOf(const LISS_FSDH &fsdh)
{
    REAL64 start = fsdh.start;
    if ((fsdh.active & kTimeCorrected) == 0 && fsdh.tcorr != 0)
        start += (REAL64) fsdh.tcorr * 0.0001;
    return start;
}

bool SameInterval(REAL64 a, REAL64 b)
{
    return fabs(a - b) <= 1e-9 * a;
}

bool EqualNoCase(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::unique_ptr<LISS_PKT> NewPacket()
{
    return std::unique_ptr<LISS_PKT>(new (std::nothrow) LISS_PKT);
}

/* Reads one file front to back through a window of kScanWindow bytes. */
class Scanner {
public:
    Scanner(int fd, UINT64 size) : fd_(fd), size_(size), buf_(kScanWindow) {}

    /* The bytes from `offset` on, at least a record of the largest length or up to the end
     * of the file; null on a read error. */
    const UINT8 *At(UINT64 offset, size_t *avail)
    {
        const size_t want = (size_t) std::min<UINT64>(size_ - offset, LISS_MAX_RECLEN);
        if (offset < start_ || offset + want > start_ + len_) {
            const size_t fill = (size_t) std::min<UINT64>(size_ - offset, kScanWindow);
            ssize_t got = ReadAt(fd_, buf_.data(), fill, offset);
            if (got < 0)
                return NULL;
            start_ = offset;
            len_ = (size_t) got;
        }
        *avail = (size_t) std::min<UINT64>(start_ + len_ - offset, want);
        return buf_.data() + (offset - start_);
    }

private:
    int fd_;
    UINT64 size_;
    std::vector<UINT8> buf_;
    UINT64 start_ = 0;
    size_t len_ = 0;
};

} // namespace

bool MseedStreamId::operator<(const MseedStreamId &other) const
{
    if (sta != other.sta)
        return sta < other.sta;
    if (chn != other.chn)
        return chn < other.chn;
    return loc < other.loc;
}

bool MseedStreamId::operator==(const MseedStreamId &other) const
{
    return sta == other.sta && chn == other.chn && loc == other.loc;
}

/* ---------------------------------------------------------------------------------------
 * Indexing
 * ------------------------------------------------------------------------------------- */

MseedArchive::MseedArchive(FILE *messages) : messages_(messages) {}

MseedArchive::~MseedArchive() = default;

void MseedArchive::Message(const char *format, ...) const
{
    if (messages_ == NULL)
        return;
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(messages_, "mseed: %s\n", line);
}

MseedAddResult MseedArchive::Add(const std::string &path)
{
    return Add(std::vector<std::string>{path});
}

MseedAddResult MseedArchive::Add(const std::vector<std::string> &paths)
{
    MseedAddResult result = {0, 0, 0, 0};
    for (const std::string &path : paths) {
        std::error_code ec;
        const std::filesystem::file_status st = std::filesystem::status(path, ec);
        if (ec) {
            Message("%s: %s, skipped", path.c_str(), ec.message().c_str());
            result.rejected++;
        } else if (std::filesystem::is_directory(st)) {
            AddFolder(path, &result);
        } else if (std::filesystem::is_regular_file(st)) {
            AddFile(path, &result);
        } else {
            Message("%s: not a file or folder, skipped", path.c_str());
            result.rejected++;
        }
    }
    /* Time order within each stream, the earlier file first among equal times; reach lets
     * a window find its first record by binary search. */
    for (auto &entry : streams_) {
        std::vector<Record> &records = entry.second;
        std::stable_sort(records.begin(), records.end(), [](const Record &a, const Record &b) {
            if (a.start != b.start)
                return a.start < b.start;
            return a.file != b.file ? a.file < b.file : a.offset < b.offset;
        });
        REAL64 reach = -HUGE_VAL;
        for (Record &rec : records) {
            reach = std::max(reach, rec.start + (rec.nsamp - 1) * rec.sint);
            rec.reach = reach;
        }
    }
    return result;
}

void MseedArchive::AddFolder(const std::string &path, MseedAddResult *result)
{
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec))
            files.push_back(it->path().string());
    }
    if (ec)
        Message("%s: %s while reading the folder", path.c_str(), ec.message().c_str());
    std::sort(files.begin(), files.end());
    const size_t before = result->files;
    for (const std::string &file : files)
        AddFile(file, result);
    if (result->files == before)
        Message("%s: no miniSEED file in this folder", path.c_str());
}

void MseedArchive::AddFile(const std::string &path, MseedAddResult *result)
{
    Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.Get() < 0 || fstat(fd.Get(), &st) != 0) {
        Message("%s: %s, skipped", path.c_str(), strerror(errno));
        result->rejected++;
        return;
    }
    const UINT64 size = (UINT64) st.st_size;
    std::unique_ptr<LISS_PKT> pkt = NewPacket();
    if (!pkt) {
        Message("%s: out of memory, skipped", path.c_str());
        result->rejected++;
        return;
    }
    Scanner scanner(fd.Get(), size);
    size_t avail = 0;
    const UINT8 *p = size > 0 ? scanner.At(0, &avail) : NULL;
    if (p == NULL || !PlausibleHeader(p, avail)) {
        if (size > 0 && p == NULL)
            Message("%s: %s, skipped", path.c_str(), strerror(errno));
        else
            Message("%s: not a miniSEED file, skipped", path.c_str());
        result->rejected++;
        return;
    }
    if (files_.size() >= UINT32_MAX) {
        Message("%s: too many files, skipped", path.c_str());
        result->rejected++;
        return;
    }
    const UINT32 file = (UINT32) files_.size();
    files_.push_back(path);
    result->files++;

    /* After a record that is refused, the bytes that follow are searched for the next one;
     * `lost` holds the offset where a stretch without records began, for one message. */
    UINT64 offset = 0;
    bool searching = false, quiet = false;
    UINT64 lost = 0;
    while (offset < size) {
        p = scanner.At(offset, &avail);
        if (p == NULL) {
            Message("%s: %s at byte %llu, rest of the file skipped", path.c_str(), strerror(errno),
                    (unsigned long long) offset);
            return;
        }
        if (!PlausibleHeader(p, avail)) {
            if (!searching && !quiet) {
                lost = offset;
                searching = true;
            }
            offset += kResyncStep;
            continue;
        }
        if (searching) {
            Message("%s: bytes %llu to %llu hold no record, skipped", path.c_str(),
                    (unsigned long long) lost, (unsigned long long) offset - 1);
            searching = false;
        }
        quiet = false;
        const int status = lissUnpackMiniSeedBounded(pkt.get(), p, (INT32) avail, LISS_DECOMP);
        if (status == LISS_OK) {
            const INT32 reclen = pkt->srclen + (INT32) (pkt->bod - p);
            const LISS_FSDH &fsdh = pkt->fsdh;
            Record rec = {file, (UINT32) reclen, offset, StartOf(fsdh), lissSint(&fsdh),
                          fsdh.nsamp, 0.0};
            streams_[StreamOf(fsdh)].push_back(rec);
            result->records++;
            offset += (UINT64) reclen;
            continue;
        }
        /* A record that is not a data record (a log record, no samples) is skipped without
         * a word; a damaged one with a message. Either way the bytes behind it up to the
         * next record are passed over quietly. */
        result->skipped++;
        quiet = true;
        if (status != LISS_ENOTDATA)
            Message("%s: damaged record at byte %llu skipped (%s)", path.c_str(),
                    (unsigned long long) offset, LissResultText(status));
        offset += kResyncStep;
    }
    if (searching)
        Message("%s: bytes %llu to %llu hold no record, skipped", path.c_str(),
                (unsigned long long) lost, (unsigned long long) size - 1);
}

/* ---------------------------------------------------------------------------------------
 * Queries
 * ------------------------------------------------------------------------------------- */

std::vector<MseedStreamId> MseedArchive::Streams() const
{
    std::vector<MseedStreamId> ids;
    ids.reserve(streams_.size());
    for (const auto &entry : streams_)
        ids.push_back(entry.first);
    return ids;
}

const MseedStreamId *MseedArchive::Find(const std::string &sta, const std::string &chn,
                                        const std::string &loc) const
{
    const MseedStreamId want{Trimmed(sta.c_str()), Trimmed(chn.c_str()), Trimmed(loc.c_str())};
    auto exact = streams_.find(want);
    if (exact != streams_.end())
        return &exact->first;
    for (const auto &entry : streams_) {
        const MseedStreamId &id = entry.first;
        if (EqualNoCase(id.sta, want.sta) && EqualNoCase(id.chn, want.chn) &&
            EqualNoCase(id.loc, want.loc))
            return &id;
    }
    return NULL;
}

REAL64 MseedArchive::Interval(const MseedStreamId &stream) const
{
    auto it = streams_.find(stream);
    if (it == streams_.end())
        return 0.0;
    std::vector<std::pair<REAL64, INT64>> counts;
    for (const Record &rec : it->second) {
        auto same = std::find_if(counts.begin(), counts.end(), [&](const auto &c) {
            return SameInterval(c.first, rec.sint);
        });
        if (same == counts.end())
            counts.emplace_back(rec.sint, rec.nsamp);
        else
            same->second += rec.nsamp;
    }
    auto most = std::max_element(counts.begin(), counts.end(),
                                 [](const auto &a, const auto &b) { return a.second < b.second; });
    return most != counts.end() ? most->first : 0.0;
}

bool MseedArchive::Span(const MseedStreamId &stream, MseedSpan *span) const
{
    auto it = streams_.find(stream);
    if (it == streams_.end() || it->second.empty())
        return false;
    span->first = it->second.front().start;
    span->last = it->second.back().reach;
    return true;
}

MseedArchive::Reader MseedArchive::Read(const MseedStreamId &stream, REAL64 t0, REAL64 t1,
                                        size_t max_samples) const
{
    static const std::vector<Record> kNone;
    auto it = streams_.find(stream);
    const std::vector<Record> *records = it != streams_.end() ? &it->second : &kNone;
    /* The first record with a sample at or after t0: reach never decreases. */
    auto first = std::lower_bound(records->begin(), records->end(), t0 - kTimeEps,
                                  [](const Record &rec, REAL64 t) { return rec.reach < t; });
    return Reader(this, records, (size_t) (first - records->begin()), t0, t1,
                  max_samples > 0 ? max_samples : 1);
}

std::vector<MseedRun> MseedArchive::Samples(const MseedStreamId &stream, REAL64 t0,
                                            REAL64 t1) const
{
    std::vector<MseedRun> runs;
    Reader reader = Read(stream, t0, t1, (size_t) -1);
    MseedRun run;
    while (reader.Next(&run))
        runs.push_back(std::move(run));
    return runs;
}

/* ---------------------------------------------------------------------------------------
 * Reader
 * ------------------------------------------------------------------------------------- */

/* The file a reader has open and its decoding space. */
struct MseedArchive::Reader::Files {
    Descriptor fd;
    UINT32 file = UINT32_MAX;
    std::vector<UINT8> record;
    std::unique_ptr<LISS_PKT> pkt = NewPacket();
};

MseedArchive::Reader::Reader(const MseedArchive *archive, const std::vector<Record> *records,
                             size_t first, REAL64 t0, REAL64 t1, size_t max_samples)
    : archive_(archive), records_(records), next_(first), t0_(t0), t1_(t1),
      max_samples_(max_samples), given_(false), last_given_(0.0), last_sint_(0.0), open_(),
      files_(std::make_shared<Files>())
{
}

bool MseedArchive::Reader::Next(MseedRun *run)
{
    while (ready_.empty()) {
        if (next_ < records_->size() && (*records_)[next_].start < t1_ - kTimeEps) {
            Take((*records_)[next_++]);
        } else {
            next_ = records_->size();
            Close();
            if (ready_.empty())
                return false;
        }
    }
    *run = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

/* Decodes one indexed record again and adds its samples that are in the window and not
 * yet given. A record that no longer decodes as it did (the file changed) is left out. */
void MseedArchive::Reader::Take(const Record &rec)
{
    Files &f = *files_;
    const std::string &path = archive_->files_[rec.file];
    if (!f.pkt) {
        archive_->Message("%s: out of memory while reading", path.c_str());
        return;
    }
    if (f.file != rec.file) {
        f.fd.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        f.file = f.fd.Get() >= 0 ? rec.file : UINT32_MAX;
        if (f.fd.Get() < 0) {
            archive_->Message("%s: %s", path.c_str(), strerror(errno));
            return;
        }
    }
    f.record.resize(rec.reclen);
    ssize_t got = ReadAt(f.fd.Get(), f.record.data(), rec.reclen, rec.offset);
    const int status = got == (ssize_t) rec.reclen
                           ? lissUnpackMiniSeedBounded(f.pkt.get(), f.record.data(),
                                                       (INT32) rec.reclen, LISS_DECOMP)
                           : LISS_ESHORT;
    const LISS_FSDH &fsdh = f.pkt->fsdh;
    if (status != LISS_OK || fsdh.nsamp != rec.nsamp || StartOf(fsdh) != rec.start ||
        lissSint(&fsdh) != rec.sint) {
        archive_->Message("%s: record at byte %llu changed since it was indexed, skipped",
                          path.c_str(), (unsigned long long) rec.offset);
        return;
    }

    /* Sample times only grow with the index, so the samples wanted are one stretch. A
     * sample counts as given when it lies within half the finer of the two intervals. */
    const REAL64 half = (given_ ? std::min(rec.sint, last_sint_) : rec.sint) / 2;
    INT32 lo = 0, hi = rec.nsamp;
    while (lo < hi) {
        const REAL64 t = rec.start + lo * rec.sint;
        if (t >= t0_ - kTimeEps && (!given_ || t >= last_given_ + half))
            break;
        lo++;
    }
    while (hi > lo && rec.start + (hi - 1) * rec.sint >= t1_ - kTimeEps)
        hi--;
    if (hi > lo)
        Append(rec.start + lo * rec.sint, rec.sint, f.pkt->data + lo, (size_t) (hi - lo));
}

void MseedArchive::Reader::Append(REAL64 start, REAL64 sint, const INT32 *samples, size_t count)
{
    if (!open_.samples.empty()) {
        const REAL64 expected = open_.start + (REAL64) open_.samples.size() * open_.sint;
        if (!SameInterval(open_.sint, sint) || fabs(start - expected) > sint / 2)
            Close();
    }
    if (open_.samples.empty()) {
        open_.start = start;
        open_.sint = sint;
        open_.rate = 1.0 / sint;
    }
    open_.samples.insert(open_.samples.end(), samples, samples + count);
    given_ = true;
    last_given_ = start + (REAL64) (count - 1) * sint;
    last_sint_ = sint;

    /* A run longer than a reader's limit goes out in pieces as soon as they are full. */
    const size_t total = open_.samples.size();
    size_t done = 0;
    while (total - done > max_samples_) {
        MseedRun piece;
        piece.start = open_.start + (REAL64) done * open_.sint;
        piece.sint = open_.sint;
        piece.rate = open_.rate;
        piece.samples.assign(open_.samples.begin() + (long) done,
                             open_.samples.begin() + (long) (done + max_samples_));
        ready_.push_back(std::move(piece));
        done += max_samples_;
    }
    if (done > 0) {
        open_.samples.erase(open_.samples.begin(), open_.samples.begin() + (long) done);
        open_.start += (REAL64) done * open_.sint;
    }
}

void MseedArchive::Reader::Close()
{
    if (open_.samples.empty())
        return;
    ready_.push_back(std::move(open_));
    open_ = MseedRun();
}

/* ---------------------------------------------------------------------------------------
 * The archive as the data server's source
 * ------------------------------------------------------------------------------------- */

namespace {

/* Beyond this many samples ahead, a reader starts afresh from the index rather than
 * decoding its way there. */
constexpr INT64 kSeekAhead = 4 * LISS_MAXSAMP;

std::string Lowered(const std::string &code)
{
    std::string s(code);
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z')
            c = (char) (c - 'A' + 'a');
    }
    return s;
}

} // namespace

MseedSource::MseedSource(std::shared_ptr<const MseedArchive> archive) : archive_(std::move(archive))
{
}

std::vector<TAV_STREAM_NAME> MseedSource::Streams() const
{
    std::vector<TAV_STREAM_NAME> names;
    for (const MseedStreamId &id : archive_->Streams()) {
        TAV_STREAM_NAME name;
        memset(&name, 0, sizeof name);
        const std::string loc = id.loc.empty() ? std::string("  ") : Lowered(id.loc);
        tavStaChnLocToStreamName(Lowered(id.sta).c_str(), Lowered(id.chn).c_str(), loc.c_str(),
                                 &name);
        /* Streams that differ only in letter case are one stream here. */
        bool known = false;
        for (const TAV_STREAM_NAME &other : names)
            known = known || tavStreamNameMatch(&other, &name);
        if (!known)
            names.push_back(name);
    }
    return names;
}

std::unique_ptr<StreamReader> MseedSource::Open(const TAV_STREAM_NAME &name) const
{
    const MseedStreamId *id = archive_->Find(name.sta, name.chn, name.loc);
    if (id == NULL || !(archive_->Interval(*id) > 0.0))
        return nullptr;
    return std::make_unique<MseedStreamReader>(archive_, *id);
}

std::unique_ptr<MseedSource> MseedSourceFromPaths(const std::vector<std::string> &paths,
                                                  FILE *messages, std::string *error)
{
    auto archive = std::make_shared<MseedArchive>(messages);
    const MseedAddResult added = archive->Add(paths);
    if (added.records == 0) {
        if (error != NULL)
            *error = "no miniSEED data records in the files given";
        return nullptr;
    }
    return std::make_unique<MseedSource>(archive);
}

MseedStreamReader::MseedStreamReader(std::shared_ptr<const MseedArchive> archive,
                                     const MseedStreamId &stream)
    : archive_(std::move(archive)), stream_(stream), sint_(archive_->Interval(stream)),
      rate_(1.0 / sint_), reader_(archive_->Read(stream, 0.0, 0.0)), positioned_(false),
      exhausted_(true), buf_(), buf_first_(0), buf_end_time_(0.0), known_from_(0), floor_(0)
{
}

double MseedStreamReader::Rate() const
{
    return rate_;
}

SampleRange MseedStreamReader::Available(double now) const
{
    MseedSpan span;
    if (!archive_->Span(stream_, &span))
        return SampleRange{0, -1};
    SampleRange held = {(INT64) llround(span.first * rate_), (INT64) llround(span.last * rate_)};
    if (isfinite(now) && fabs(now * rate_) < 1e18)
        held.last = std::max(held.last, LastIndexAtOrBefore(now, rate_));
    return held;
}

/* Starts reading at `index`: every sample whose nearest index is `index` or later. */
void MseedStreamReader::Seek(INT64 index)
{
    reader_ = archive_->Read(stream_, ((REAL64) index - 0.5) * sint_, HUGE_VAL, LISS_MAXSAMP);
    positioned_ = true;
    exhausted_ = false;
    buf_.clear();
    buf_first_ = index;
    known_from_ = index;
    floor_ = index;
}

/* Replaces the buffer with the next run at the stream's rate. A run that continues the
 * one before (within half an interval) takes the indices right after it; any other is
 * placed by its time. No index is handed out twice. */
bool MseedStreamReader::Pull()
{
    MseedRun run;
    while (!exhausted_ && reader_.Next(&run)) {
        if (!SameInterval(run.sint, sint_))
            continue;
        const bool continues = !buf_.empty() && fabs(run.start - buf_end_time_) <= sint_ / 2;
        const INT64 index = continues ? floor_ : (INT64) llround(run.start * rate_);
        const size_t drop =
            index < floor_ ? (size_t) std::min<INT64>(floor_ - index, (INT64) run.samples.size()) : 0;
        known_from_ = floor_;
        buf_.assign(run.samples.begin() + (long) drop, run.samples.end());
        buf_first_ = index + (INT64) drop;
        buf_end_time_ = run.start + (REAL64) run.samples.size() * sint_;
        floor_ = buf_first_ + (INT64) buf_.size();
        if (!buf_.empty())
            return true;
    }
    exhausted_ = true;
    return false;
}

/* True when `index` is in the buffer afterwards; false when it lies in a gap or past the
 * data. */
bool MseedStreamReader::Position(INT64 index)
{
    if (positioned_ && index >= buf_first_ && index < floor_)
        return true;
    if (!positioned_ || index < known_from_ || index - floor_ > kSeekAhead)
        Seek(index);
    while (floor_ <= index) {
        if (!Pull())
            return false;
    }
    return index >= buf_first_;
}

size_t MseedStreamReader::Fill(INT64 first, INT32 *out, size_t count)
{
    if (count == 0 || out == NULL || !Position(first))
        return 0;
    size_t n = 0;
    for (;;) {
        const size_t offset = (size_t) (first + (INT64) n - buf_first_);
        const size_t take = std::min(count - n, buf_.size() - offset);
        memcpy(out + n, buf_.data() + offset, take * sizeof(INT32));
        n += take;
        if (n == count)
            break;
        const INT64 end = floor_;
        if (!Pull() || buf_first_ != end)
            break;
    }
    return n;
}

INT64 MseedStreamReader::NextHeld(INT64 index)
{
    if (Position(index))
        return index;
    if (!buf_.empty() && buf_first_ > index)
        return buf_first_;
    return INT64_MAX;
}
