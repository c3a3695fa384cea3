/* The index of the miniSEED archive: the data records of files and folders by stream and
 * time, and the queries on it. */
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
#include <system_error>
#include <utility>

#include "liss.h"
#include "mseed_common.h"
#include "tav.h"

using mseed::Descriptor;
using mseed::kTimeEps;
using mseed::NewPacket;
using mseed::ReadAt;
using mseed::SameInterval;
using mseed::StartOf;

namespace {

/* Every record length is a multiple of the smallest one, so after a damaged stretch the
 * next record starts at a multiple of it from the last good record. */
constexpr UINT64 kResyncStep = LISS_MIN_RECLEN;
/* Bytes read from a file at once while indexing: at least one record of the largest length. */
constexpr size_t kScanWindow = 2 * (size_t) LISS_MAX_RECLEN;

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

bool EqualNoCase(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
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
