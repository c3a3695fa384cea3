/* The index of the miniSEED archive: the data records of files and folders by stream and
 * time, and the queries on it. */
#include "msarchive.h"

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
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>

#include "heli_internal.h"
#include "liss.h"
#include "msarchive_internal.h"

using mseed::DaysToYear;
using mseed::kTimeEps;
using mseed::Digit;
using mseed::kResyncStep;
using mseed::LissResultText;
using mseed::NewPacket;
using mseed::PlausibleHeader;
using mseed::PlausibleSequenceNumber;
using mseed::ReadAt;
using mseed::SameInterval;
using mseed::Scanner;
using mseed::StartOf;
using mseed::Trimmed;

namespace {

/* The header of a record that holds no samples: a volume, station, time span or
 * abbreviation control header, or a noise record (type blank). */
bool ControlHeader(const UINT8 *p, size_t avail)
{
    return avail >= 8 && PlausibleSequenceNumber(p) && p[6] != 0 && strchr("VAST ", p[6]) != NULL &&
           (p[7] == ' ' || p[7] == '*');
}

MseedStreamId StreamOf(const LISS_FSDH &fsdh)
{
    return MseedStreamId{Trimmed(fsdh.staid), Trimmed(fsdh.chnid), Trimmed(fsdh.locid)};
}

bool EqualNoCase(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}


constexpr REAL64 kDay = 86400.0;
/* Bytes at the end of a day file searched for its last records (those that reach past
 * midnight into a window, or tell where the stream ends): many records of any usual
 * length. */
constexpr UINT64 kTailBytes = 64u << 10;
/* Views of SDS days kept for the readers that come next: of a day at 100 samples per
 * second about 1 MiB each. */
constexpr size_t kCachedDays = 8;

bool AllDigits(const std::string &s, size_t len)
{
    return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) { return Digit((UINT8) c); });
}

/* The names in a folder, sorted; folders or files only. */
std::vector<std::string> Entries(const std::string &dir, bool folders)
{
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (folders ? it->is_directory(type_ec) : it->is_regular_file(type_ec))
            names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
        parts.push_back(s.substr(from, at - from));
    parts.push_back(s.substr(from));
    return parts;
}

/* A day file's name NET.STA.LOC.CHAN.TYPE.YEAR.DAY: the stream, network and day. */
bool ParseDayFileName(const std::string &name, MseedStreamId *id, std::string *net, INT64 *day)
{
    const std::vector<std::string> f = Split(name, '.');
    if (f.size() != 7 || f[4].size() != 1 || !AllDigits(f[5], 4) || !AllDigits(f[6], 3))
        return false;
    const int doy = atoi(f[6].c_str());
    if (doy < 1 || doy > 366)
        return false;
    *id = MseedStreamId{f[1], f[3], f[2]};
    *net = f[0];
    *day = DaysToYear(atoi(f[5].c_str())) + doy - 1;
    return true;
}

bool SameStream(const MseedStreamId &a, const MseedStreamId &b)
{
    return EqualNoCase(a.sta, b.sta) && EqualNoCase(a.chn, b.chn) && EqualNoCase(a.loc, b.loc);
}

/* The interval that most samples of these records have; 0 when there are none. */
REAL64 MainInterval(const std::vector<MseedArchive::Record> &records)
{
    std::vector<std::pair<REAL64, INT64>> counts;
    for (const MseedArchive::Record &rec : records) {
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

REAL64 LastSampleTime(const MseedArchive::Record &rec)
{
    return rec.start + (rec.nsamp - 1) * rec.sint;
}

/* Puts the records of a view in time order, the earlier file first among equal times, and
 * notes their main interval and span (of the records at that interval). Reach lets a window
 * find its first record by binary search; records at another interval than the main one
 * add only their start to it, so that one with a wrong rate, which may claim days, does not
 * make every later window start at it. */
void Finish(MseedArchive::View *view)
{
    std::vector<MseedArchive::Record> &records = view->records;
    std::stable_sort(records.begin(), records.end(),
                     [](const MseedArchive::Record &a, const MseedArchive::Record &b) {
                         if (a.start != b.start)
                             return a.start < b.start;
                         return a.file != b.file ? a.file < b.file : a.offset < b.offset;
                     });
    view->sint = MainInterval(records);
    view->spanned = false;
    REAL64 reach = -HUGE_VAL;
    for (MseedArchive::Record &rec : records) {
        const bool main = SameInterval(rec.sint, view->sint);
        reach = std::max(reach, main ? LastSampleTime(rec) : rec.start);
        rec.reach = reach;
        if (!main)
            continue;
        MseedSpan &span = view->span;
        span.first = view->spanned ? std::min(span.first, rec.start) : rec.start;
        span.last = view->spanned ? std::max(span.last, LastSampleTime(rec)) : LastSampleTime(rec);
        view->spanned = true;
    }
}

} // namespace

/* One file's records by stream, in file order, and how far the file has been read. */
struct MseedArchive::FileIndex {
    std::string path;
    std::mutex lock;         /* held while the file is read or its records are copied */
    UINT64 scanned = 0;      /* the next record is looked for from here */
    bool seen = false;       /* dev, ino, size, mtime and ctime are known */
    dev_t dev = 0;
    ino_t ino = 0;
    UINT64 size = 0;
    INT64 mtime_ns = 0;
    INT64 ctime_ns = 0;
    INT64 looked_ns = 0;     /* wall clock when they were read, or the file last found unchanged */
    /* The first bytes of the file and of its last record indexed, as they were read: a file
     * rewritten in place shows itself by them. */
    std::vector<UINT8> head;
    UINT64 last_at = 0;
    std::vector<UINT8> last;
    bool named = false;      /* said to hold no record */
    std::atomic<bool> distrusted{false};   /* a reader found a record changed (Distrust) */
    std::set<MseedStreamId> ids;   /* the streams of `streams`, under the archive's mutex:
                                    * known while the file is being read */
    std::map<MseedStreamId, std::vector<Record>> streams;
    size_t records = 0;
    std::atomic<UINT64> version{0};   /* changes whenever the index does, unique in the archive */
    std::atomic<size_t> memory{0};    /* Memory() as of the last change */
    UINT64 used = 0;         /* under the archive's mutex, as is counted */
    size_t counted = 0;      /* what day_memory_ holds of this file */

    size_t Memory() const
    {
        return sizeof(*this) + path.size() + head.size() + last.size() + records * sizeof(Record) +
               streams.size() * (sizeof(MseedStreamId) + sizeof(std::vector<Record>) + 64);
    }
    void Stamp(const struct stat &st, INT64 looked)
    {
        seen = true;
        dev = st.st_dev;
        ino = st.st_ino;
        size = (UINT64) st.st_size;
        mtime_ns = mseed::ModifiedNs(st);
        ctime_ns = mseed::ChangedNs(st);
        looked_ns = looked;
    }
    bool SameStamp(const struct stat &st) const
    {
        return seen && st.st_dev == dev && st.st_ino == ino && (UINT64) st.st_size == size &&
               mseed::ModifiedNs(st) == mtime_ns && mseed::ChangedNs(st) == ctime_ns;
    }
    void Clear()
    {
        distrusted = false;
        scanned = 0;
        streams.clear();
        records = 0;
        head.clear();
        last.clear();
        last_at = 0;
    }
};

namespace {

/* Bytes of a file's start and of its last record compared to tell an append from a rewrite. */
constexpr size_t kMarkBytes = 64;

std::vector<UINT8> BytesAt(int fd, UINT64 offset, size_t len)
{
    std::vector<UINT8> bytes(len);
    const ssize_t got = ReadAt(fd, bytes.data(), len, offset);
    bytes.resize(got > 0 ? (size_t) got : 0);
    return bytes;
}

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

MseedArchive::MseedArchive(FILE *messages, size_t index_memory)
    : messages_(messages), index_memory_(index_memory)
{
}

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

/* Said once per record: the same record is met by every request that reads its day. */
void MseedArchive::ReportOddRecord(const std::string &path, UINT64 offset, REAL64 sint,
                                   REAL64 want) const
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reported_.size() >= 100000 || !reported_.emplace(path, offset).second)
            return;
    }
    Message("%s: record at byte %llu has %g samples per second, not the stream's %g, skipped",
            path.c_str(), (unsigned long long) offset, 1.0 / sint, 1.0 / want);
}

/* Said once per stream: the station code stands in more than one network. */
void MseedArchive::ReportNetworks(const MseedStreamId &stream,
                                  const std::set<std::string> &networks) const
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!mixed_.insert(stream).second)
            return;
    }
    std::string names;
    for (const std::string &net : networks)
        names += (names.empty() ? "" : " ") + net;
    Message("%s: %s.%s.%s is in the networks %s: their records form one stream, --network "
            "chooses one", sds_root_.c_str(), stream.sta.c_str(), stream.loc.c_str(),
            stream.chn.c_str(), names.c_str());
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
    std::lock_guard<std::mutex> lock(mutex_);
    generation_++;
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
    struct stat st;
    const char *why = NULL;
    const INT64 looked = mseed::WallNs();
    heli::Fd fd(mseed::OpenRegular(path, &st, &why));
    if (!fd.ok()) {
        Message("%s: %s, skipped", path.c_str(), why);
        result->rejected++;
        return;
    }
    auto file = std::make_unique<FileIndex>();
    file->path = path;
    file->Stamp(st, looked);
    MseedAddResult counts = {0, 0, 0, 0};
    Scan(file.get(), fd.get(), (UINT64) st.st_size, &counts);
    file->memory = file->Memory();
    if (counts.records == 0) {
        if (counts.rejected == 0)
            Message("%s: not a miniSEED file, skipped", path.c_str());
        result->rejected++;
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (files_.size() >= UINT32_MAX) {
        Message("%s: too many files, skipped", path.c_str());
        result->rejected++;
        return;
    }
    result->files++;
    result->records += counts.records;
    result->skipped += counts.skipped;
    for (const auto &entry : file->streams)
        file->ids.insert(entry.first);
    files_.push_back(std::move(file));
}

void MseedArchive::Distrust(const std::string &path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto day = days_.find(path);
    if (day != days_.end()) {
        day->second->distrusted = true;
        return;
    }
    for (const std::unique_ptr<FileIndex> &file : files_) {
        if (file->path == path)
            file->distrusted = true;
    }
}

/* True when the bytes by which the file was known have changed: it was written over, not
 * (only) appended to. Two short reads. */
bool MseedArchive::Rewritten(const FileIndex *file, int fd) const
{
    return BytesAt(fd, 0, file->head.size()) != file->head ||
           BytesAt(fd, file->last_at, file->last.size()) != file->last;
}

/* Indexes what the file holds past what was read before; all of it again when it was
 * replaced, cut, or rewritten in place (its first bytes or those of its last record indexed
 * are not what they were). Those are looked at when its inode, size, modification or change
 * time differ, or when they were read too soon after its last change to show a later one.
 * True when the index changed. Called with the file's lock held. */
bool MseedArchive::Refresh(FileIndex *file) const
{
    struct stat st;
    const char *why = NULL;
    const INT64 looked = mseed::WallNs();
    heli::Fd fd(mseed::OpenRegular(file->path, &st, &why));
    if (!fd.ok()) {
        const bool had = file->records > 0;
        file->Clear();
        file->seen = false;
        file->version = ++use_clock_;
        file->memory = file->Memory();
        return had;
    }
    const UINT64 size = (UINT64) st.st_size;
    const bool same = file->SameStamp(st);
    if (same && !file->distrusted.load() &&
        !mseed::StampMayMissChange(file->mtime_ns, file->ctime_ns, file->looked_ns))
        return false;
    const bool replaced = file->seen && (st.st_dev != file->dev || st.st_ino != file->ino);
    const bool rewritten =
        file->seen && !replaced && (file->distrusted.exchange(false) || Rewritten(file, fd.get()));
    if (same && !rewritten) {
        file->looked_ns = looked;
        return false;
    }
    const bool changed = replaced || size < file->scanned || rewritten;
    bool renewed = false;
    if (changed && (file->scanned > 0 || file->records > 0)) {
        Message("%s: replaced or cut since it was read, read again", file->path.c_str());
        file->Clear();
        renewed = true;
    }
    file->Stamp(st, looked);
    if (size == file->scanned) {
        if (renewed)
            file->version = ++use_clock_;
        file->memory = file->Memory();
        return renewed;
    }
    const UINT64 from = file->scanned;
    MseedAddResult counts = {0, 0, 0, 0};
    Scan(file, fd.get(), size, &counts);
    /* A day file whose every record is damaged is said once, as a file given by name is. */
    if (from == 0 && file->records == 0 && file->scanned > 0 && !file->named) {
        Message("%s: not a miniSEED file, skipped", file->path.c_str());
        file->named = true;
    }
    file->version = ++use_clock_;
    file->memory = file->Memory();
    return true;
}

namespace {

/* Bytes of a sequence number that may be NUL: a record may begin with that many zeros. */
constexpr UINT64 kZeroLead = 6;

/* Where to look for a record next, from an offset where none starts: past a run of zero
 * bytes at once (past a hole of a sparse file without reading it), else one step on. A
 * record may begin inside a run only with its NUL sequence number, at the run's last
 * steps. */
UINT64 PastZeros(int fd, UINT64 offset, const UINT8 *p, size_t avail, UINT64 size)
{
    size_t zeros = 0;
    while (zeros < avail && p[zeros] == 0)
        zeros++;
    UINT64 run_end = offset + zeros;
    if (zeros == avail && run_end < size) {
        const off_t data = lseek(fd, (off_t) run_end, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            return size;
        if (data > (off_t) run_end)
            run_end = std::min<UINT64>((UINT64) data, size);
    }
    if (run_end - offset < kResyncStep + kZeroLead)
        return offset + kResyncStep;
    return offset + (run_end - offset - kZeroLead) / kResyncStep * kResyncStep;
}

} // namespace

/* Reads the file from `file->scanned` to `size`. A damaged or odd record is skipped alone:
 * the bytes after it are searched for the next record in steps of the smallest record
 * length. Records that are not data records (volume and other control headers, noise and
 * log records) are passed over without a word. Where the file ends inside a record, or
 * too soon after the last one to tell, that record is being written: nothing is said and
 * the next scan starts there. Messages of one scan go out together at its end. */
void MseedArchive::Scan(FileIndex *file, int fd, UINT64 size, MseedAddResult *result,
                        bool report) const
{
    const std::string &path = file->path;
    std::unique_ptr<LISS_PKT> pkt = NewPacket();
    if (!pkt) {
        if (report)
            Message("%s: out of memory, skipped", path.c_str());
        result->rejected++;
        return;
    }
    Scanner scanner(fd, file->scanned, size);
    std::vector<std::pair<UINT64, std::string>> notes;
    char text[512];
    const UINT64 from = file->scanned;
    UINT64 offset = from, after_good = from, lost = 0, last_good = file->last_at;
    bool any_good = false;
    bool searching = false, quiet = false, short_open = false;
    UINT64 short_at = 0;
    while (offset < size && !stopping_.load(std::memory_order_relaxed)) {
        size_t avail = 0;
        const UINT8 *p = scanner.At(offset, &avail);
        if (p == NULL) {
            snprintf(text, sizeof text, "%s: %s at byte %llu, rest of the file skipped",
                     path.c_str(), strerror(errno), (unsigned long long) offset);
            notes.emplace_back(offset, text);
            size = offset;
            break;
        }
        if (!PlausibleHeader(p, avail)) {
            if (ControlHeader(p, avail)) {
                quiet = true;
                searching = false;
            } else if (!searching && !quiet) {
                lost = offset;
                searching = true;
            }
            offset = PastZeros(fd, offset, p, avail, size);
            continue;
        }
        if (searching) {
            snprintf(text, sizeof text, "%s: bytes %llu to %llu hold no record, skipped",
                     path.c_str(), (unsigned long long) lost, (unsigned long long) offset - 1);
            notes.emplace_back(lost, text);
            searching = false;
        }
        quiet = false;
        const int status = lissUnpackMiniSeedBounded(pkt.get(), p, (INT32) avail, LISS_DECOMP);
        if (status == LISS_OK) {
            const INT32 reclen = pkt->srclen + (INT32) (pkt->bod - p);
            const LISS_FSDH &fsdh = pkt->fsdh;
            Record rec = {0, (UINT32) reclen, offset, StartOf(p, (size_t) reclen, fsdh), lissSint(&fsdh),
                          fsdh.nsamp, 0.0};
            file->streams[StreamOf(fsdh)].push_back(rec);
            file->records++;
            result->records++;
            last_good = offset;
            any_good = true;
            offset += (UINT64) reclen;
            after_good = offset;
            short_open = false;
            continue;
        }
        result->skipped++;
        quiet = true;
        if (status == LISS_ESHORT && !short_open) {
            short_open = true;
            short_at = offset;
        }
        if (status != LISS_ENOTDATA) {
            snprintf(text, sizeof text, "%s: damaged record at byte %llu skipped (%s)",
                     path.c_str(), (unsigned long long) offset, LissResultText(status));
            notes.emplace_back(offset, text);
        }
        offset += kResyncStep;
    }
    if (searching) {
        snprintf(text, sizeof text, "%s: bytes %llu to %llu hold no record, skipped",
                 path.c_str(), (unsigned long long) lost, (unsigned long long) size - 1);
        notes.emplace_back(lost, text);
    }
    /* A record cut by the end of the file with no record after it, or a tail too short for
     * a record header, is still being written. */
    UINT64 resume = size;
    if (short_open)
        resume = short_at;
    else if (size > after_good && size - after_good < LISS_FSDH_LEN)
        resume = after_good;
    if (offset < size && resume > offset)
        resume = offset;   /* stopped: the rest is read later */
    file->scanned = resume;
    if (from == 0)
        file->head = BytesAt(fd, 0, (size_t) std::min<UINT64>(kMarkBytes, size));
    if (any_good) {
        file->last_at = last_good;
        file->last = BytesAt(fd, last_good, kMarkBytes);
    }
    /* Of a file that holds no record at all, the caller says once that it is not miniSEED. */
    if (!report || (from == 0 && result->records == 0))
        return;
    for (const auto &note : notes) {
        if (note.first < resume)
            Message("%s", note.second.c_str());
    }
}

/* ---------------------------------------------------------------------------------------
 * An SDS tree
 * ------------------------------------------------------------------------------------- */

bool MseedArchive::SetSds(const std::string &root, const std::string &network,
                          std::string *error)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
        if (error != NULL)
            *error = root + ": not a folder";
        return false;
    }
    sds_root_ = root;
    sds_network_ = network;
    return true;
}

/* The channel folders YEAR/NET/STA/CHAN.TYPE of the stream (of every stream when null), of
 * the chosen network only. */
std::vector<std::string> MseedArchive::SdsStreamFolders(const MseedStreamId *stream) const
{
    std::vector<std::string> folders;
    for (const std::string &year : Entries(sds_root_, true)) {
        if (!AllDigits(year, 4))
            continue;
        const std::string year_dir = sds_root_ + "/" + year;
        for (const std::string &net : Entries(year_dir, true)) {
            if (!sds_network_.empty() && !EqualNoCase(net, sds_network_))
                continue;
            for (const std::string &sta : Entries(year_dir + "/" + net, true)) {
                if (stream != NULL && !EqualNoCase(sta, stream->sta))
                    continue;
                const std::string sta_dir = year_dir + "/" + net + "/" + sta;
                for (const std::string &chan : Entries(sta_dir, true)) {
                    const std::vector<std::string> parts = Split(chan, '.');
                    if (parts.size() != 2 || (stream != NULL && !EqualNoCase(parts[0], stream->chn)))
                        continue;
                    folders.push_back(sta_dir + "/" + chan);
                }
            }
        }
    }
    return folders;
}

std::vector<MseedArchive::DayFile> MseedArchive::DayFiles(const MseedStreamId &stream) const
{
    std::vector<DayFile> days;
    std::set<std::string> networks;
    for (const std::string &folder : SdsStreamFolders(&stream)) {
        for (const std::string &name : Entries(folder, false)) {
            MseedStreamId id;
            std::string net;
            INT64 day = 0;
            if (ParseDayFileName(name, &id, &net, &day) && SameStream(id, stream) &&
                (sds_network_.empty() || EqualNoCase(net, sds_network_))) {
                days.push_back(DayFile{day, folder + "/" + name, id});
                networks.insert(net);
            }
        }
    }
    if (networks.size() > 1)
        ReportNetworks(stream, networks);
    std::sort(days.begin(), days.end(), [](const DayFile &a, const DayFile &b) {
        return a.day != b.day ? a.day < b.day : a.path < b.path;
    });
    return days;
}

/* The index of a day file, made when first asked for; not read here. */
std::shared_ptr<MseedArchive::FileIndex> MseedArchive::DayIndex(const std::string &path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<FileIndex> &file = days_[path];
    if (!file) {
        file = std::make_shared<FileIndex>();
        file->path = path;
    }
    return file;
}

/* Counts a day index's memory as it is now, as the one used last, and lets others go to
 * keep within the bound. */
void MseedArchive::Account(FileIndex *file) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t now = file->memory.load();
    auto it = days_.find(file->path);
    if (it == days_.end() || it->second.get() != file)
        return;   /* let go meanwhile */
    day_memory_ = day_memory_ - std::min(day_memory_, file->counted) + now;
    file->counted = now;
    file->used = ++use_clock_;
    KeepWithinBound(file);
}

/* Lets the least recently used day indexes go until the rest fit the bound; `keep` stays.
 * Called with the mutex held. A reader that holds an index let go finishes with it. */
void MseedArchive::KeepWithinBound(const FileIndex *keep) const
{
    while (day_memory_ > index_memory_ && days_.size() > 1) {
        auto oldest = days_.end();
        for (auto it = days_.begin(); it != days_.end(); ++it) {
            if (it->second.get() != keep && (oldest == days_.end() || it->second->used < oldest->second->used))
                oldest = it;
        }
        if (oldest == days_.end())
            break;
        day_memory_ -= std::min(day_memory_, oldest->second->counted);
        days_.erase(oldest);
    }
}

/* Records of the stream from the last kTailBytes of a file whose last sample is at or after
 * `after`. The search starts inside some record, so what it meets before the first whole
 * record is not reported. True when the file ends inside a record (one being written). */
bool MseedArchive::TailRecords(const std::string &path, REAL64 after,
                               const MseedStreamId &stream, View *view) const
{
    struct stat st;
    const char *why = NULL;
    heli::Fd fd(mseed::OpenRegular(path, &st, &why));
    if (!fd.ok())
        return false;
    const UINT64 size = (UINT64) st.st_size;
    FileIndex tail;
    tail.path = path;
    tail.scanned = size > kTailBytes ? (size - kTailBytes) / kResyncStep * kResyncStep : 0;
    MseedAddResult counts = {0, 0, 0, 0};
    Scan(&tail, fd.get(), size, &counts, false);
    const UINT32 file = (UINT32) view->paths.size();
    bool used = false;
    for (const auto &entry : tail.streams) {
        if (!SameStream(entry.first, stream))
            continue;
        for (Record rec : entry.second) {
            if (LastSampleTime(rec) < after - kTimeEps)
                continue;
            rec.file = file;
            view->records.push_back(rec);
            used = true;
        }
    }
    if (used)
        view->paths.push_back(path);
    return tail.scanned < size;
}

namespace {

/* Of Stamps: the numbers of one file, and where its modification time is among them. */
constexpr size_t kStampFields = 5;
constexpr size_t kStampModified = 2;

/* A digest of the file's first kMarkBytes and of the end that TailRecords reads: 0 when it
 * cannot be read. */
INT64 EndMarks(const std::string &path)
{
    struct stat st;
    const char *why = NULL;
    heli::Fd fd(mseed::OpenRegular(path, &st, &why));
    if (!fd.ok())
        return 0;
    const UINT64 size = (UINT64) st.st_size;
    const UINT64 tail = size > kTailBytes ? (size - kTailBytes) / kResyncStep * kResyncStep : 0;
    std::vector<UINT8> bytes = BytesAt(fd.get(), 0, kMarkBytes);
    const std::vector<UINT8> end = BytesAt(fd.get(), tail, (size_t) (size - tail));
    bytes.insert(bytes.end(), end.begin(), end.end());
    return (INT64) std::hash<std::string_view>{}(std::string_view((const char *) bytes.data(), bytes.size()));
}

/* Inode, size, modification and change time of each file, in order, and of a file changed
 * too lately for its times to show a next change, a digest of its start and end: what
 * tells that none of them changed. */
std::vector<INT64> Stamps(const std::vector<std::string> &paths)
{
    const INT64 looked = mseed::WallNs();
    std::vector<INT64> stamps;
    for (const std::string &path : paths) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            stamps.insert(stamps.end(), kStampFields, -1);
            continue;
        }
        const INT64 modified = mseed::ModifiedNs(st), changed = mseed::ChangedNs(st);
        const INT64 marks = mseed::StampMayMissChange(modified, changed, looked) ? EndMarks(path) : 0;
        stamps.insert(stamps.end(), {(INT64) st.st_ino, (INT64) st.st_size, modified, changed, marks});
    }
    return stamps;
}

} // namespace

/* The records at the end of the latest files that hold any of the stream, without indexing
 * them whole: enough to tell the stream's rate and where it ends. Kept while the files stay
 * as they were. Of the files of Add, all that hold the stream. */
MseedArchive::Latest MseedArchive::LatestOf(const MseedStreamId &stream) const
{
    Latest latest;
    if (sds_root_.empty()) {
        latest.view = AllFilesView(stream);
        for (const std::string &path : latest.view->paths) {
            struct stat st;
            if (stat(path.c_str(), &st) == 0)
                latest.newest_ns = std::max(latest.newest_ns, mseed::ModifiedNs(st));
        }
        for (FileIndex *file : AddedFiles(stream)) {
            std::lock_guard<std::mutex> lock(file->lock);
            latest.cut = latest.cut || file->scanned < file->size;
        }
        return latest;
    }
    const std::vector<DayFile> days = DayFiles(stream);
    /* The files of the latest day that has any, and of the days before it as far back as
     * the first that holds records of the stream. */
    std::vector<std::vector<std::string>> by_day;
    for (auto it = days.rbegin(); it != days.rend(); ++it) {
        if (by_day.empty() || it->day != (it - 1)->day)
            by_day.emplace_back();
        by_day.back().push_back(it->path);
    }
    std::vector<std::string> newest;
    for (size_t d = 0; d < by_day.size() && d < 2; d++)
        newest.insert(newest.end(), by_day[d].begin(), by_day[d].end());
    const std::vector<INT64> stamps = Stamps(newest);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto cached = latest_.find(stream);
        if (cached != latest_.end() && cached->second.stamps == stamps)
            return cached->second;
    }
    auto view = std::make_shared<View>();
    for (size_t d = 0; d < by_day.size() && view->records.empty(); d++) {
        for (const std::string &path : by_day[d]) {
            const bool cut = TailRecords(path, -HUGE_VAL, stream, view.get());
            latest.cut = latest.cut || (d == 0 && cut);
        }
    }
    Finish(view.get());
    latest.view = view;
    latest.stamps = stamps;
    latest.first_day = days.empty() ? 0 : days.front().day;
    for (size_t k = kStampModified; k < stamps.size(); k += kStampFields)
        latest.newest_ns = std::max(latest.newest_ns, stamps[k]);
    std::lock_guard<std::mutex> lock(mutex_);
    if (latest_.size() >= 4096)
        latest_.clear();
    latest_[stream] = latest;
    return latest;
}

std::shared_ptr<const MseedArchive::View>
MseedArchive::DayView(const MseedStreamId &stream, INT64 day, bool with_eve) const
{
    const std::vector<DayFile> days = DayFiles(stream);
    std::vector<std::shared_ptr<FileIndex>> files;
    std::vector<std::string> eve;
    for (const DayFile &df : days) {
        if (df.day == day)
            files.push_back(DayIndex(df.path));
        else if (with_eve && df.day == day - 1)
            eve.push_back(df.path);
    }
    /* Each file is read by one reader at a time; readers of other files go on meanwhile. */
    std::vector<UINT64> versions;
    for (const std::shared_ptr<FileIndex> &file : files) {
        {
            std::lock_guard<std::mutex> lock(file->lock);
            if (!stopping_.load())
                Refresh(file.get());
            versions.push_back(file->version.load());
        }
        Account(file.get());
    }
    for (INT64 stamp : Stamps(eve))
        versions.push_back((UINT64) stamp);
    const auto key = std::make_tuple(stream, day, with_eve);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto cached = day_views_.find(key);
        if (cached != day_views_.end() && cached->second.versions == versions) {
            if (std::shared_ptr<const View> shared = cached->second.shared.lock()) {
                cached->second.used = ++use_clock_;
                cached->second.kept = shared;
                return shared;
            }
        }
    }
    auto view = std::make_shared<View>();
    view->sds = true;
    view->last_day = day;
    for (const std::string &path : eve)
        TailRecords(path, (REAL64) day * kDay, stream, view.get());
    for (size_t f = 0; f < files.size(); f++) {
        std::lock_guard<std::mutex> lock(files[f]->lock);
        versions[f] = files[f]->version.load();
        const UINT32 number = (UINT32) view->paths.size();
        bool used = false;
        for (const auto &entry : files[f]->streams) {
            if (!SameStream(entry.first, stream))
                continue;
            for (Record rec : entry.second) {
                rec.file = number;
                view->records.push_back(rec);
                used = true;
            }
        }
        if (used)
            view->paths.push_back(files[f]->path);
    }
    Finish(view.get());
    const size_t bytes = sizeof(View) + view->records.capacity() * sizeof(Record);
    std::lock_guard<std::mutex> lock(mutex_);
    day_views_[key] = CachedDay{versions, view, view, ++use_clock_, bytes};
    /* Only the latest few stay when no reader holds them. */
    std::vector<std::pair<UINT64, CachedDay *>> kept;
    for (auto it = day_views_.begin(); it != day_views_.end();) {
        if (it->second.shared.expired() && !it->second.kept) {
            it = day_views_.erase(it);
            continue;
        }
        if (it->second.kept)
            kept.emplace_back(it->second.used, &it->second);
        ++it;
    }
    if (kept.size() > kCachedDays) {
        std::sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        for (size_t k = kCachedDays; k < kept.size(); k++)
            kept[k].second->kept.reset();
    }
    return view;
}

/* The files of Add that hold the stream, to be read each under its own lock: a file being
 * read for another stream holds no one else. */
std::vector<MseedArchive::FileIndex *> MseedArchive::AddedFiles(const MseedStreamId &stream) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<FileIndex *> files;
    for (const std::unique_ptr<FileIndex> &file : files_) {
        if (file->ids.count(stream) != 0)
            files.push_back(file.get());
    }
    return files;
}

/* Makes the streams a file of Add holds known without its lock. Called with it held. */
void MseedArchive::PublishIds(FileIndex *file) const
{
    std::set<MseedStreamId> ids;
    for (const auto &entry : file->streams)
        ids.insert(entry.first);
    std::lock_guard<std::mutex> lock(mutex_);
    file->ids.swap(ids);
}

/* The files of Add that hold the stream, brought up to date; the merged records are kept
 * until one of them changes. */
std::shared_ptr<const MseedArchive::View> MseedArchive::AllFilesView(const MseedStreamId &stream) const
{
    const std::vector<FileIndex *> files = AddedFiles(stream);
    for (FileIndex *file : files) {
        std::lock_guard<std::mutex> lock(file->lock);
        if (!stopping_.load() && Refresh(file)) {
            PublishIds(file);
            generation_++;
        }
    }
    const UINT64 generation = generation_.load();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto cached = views_.find(stream);
        if (cached != views_.end() && cached->second.first == generation)
            return cached->second.second;
    }
    auto view = std::make_shared<View>();
    for (FileIndex *file : files) {
        std::lock_guard<std::mutex> lock(file->lock);
        auto it = file->streams.find(stream);
        if (it == file->streams.end())
            continue;
        const UINT32 number = (UINT32) view->paths.size();
        view->paths.push_back(file->path);
        for (Record rec : it->second) {
            rec.file = number;
            view->records.push_back(rec);
        }
    }
    Finish(view.get());
    std::lock_guard<std::mutex> lock(mutex_);
    views_[stream] = std::make_pair(generation, view);
    return view;
}

std::shared_ptr<const MseedArchive::View> MseedArchive::ViewOf(const MseedStreamId &stream,
                                                                REAL64 from, REAL64 to,
                                                                bool with_eve) const
{
    if (sds_root_.empty())
        return AllFilesView(stream);
    const INT64 first_day = isfinite(from) ? (INT64) floor(from / kDay) : INT64_MIN / 2;
    for (const DayFile &df : DayFiles(stream)) {
        if (df.day < first_day)
            continue;
        if ((REAL64) df.day * kDay >= to - kTimeEps)
            break;
        return DayView(stream, df.day, with_eve && df.day == first_day);
    }
    auto none = std::make_shared<View>();
    none->sds = true;
    none->last_day = first_day - 1;
    return none;
}

/* ---------------------------------------------------------------------------------------
 * Queries
 * ------------------------------------------------------------------------------------- */

std::vector<MseedStreamId> MseedArchive::Streams() const
{
    std::set<MseedStreamId> ids;
    if (sds_root_.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::unique_ptr<FileIndex> &file : files_) {
            ids.insert(file->ids.begin(), file->ids.end());
        }
    } else {
        for (const std::string &folder : SdsStreamFolders(NULL)) {
            for (const std::string &name : Entries(folder, false)) {
                MseedStreamId id;
                std::string net;
                INT64 day = 0;
                if (ParseDayFileName(name, &id, &net, &day) &&
                    (sds_network_.empty() || EqualNoCase(net, sds_network_)))
                    ids.insert(id);
            }
        }
    }
    return std::vector<MseedStreamId>(ids.begin(), ids.end());
}

std::optional<MseedStreamId> MseedArchive::Find(const std::string &sta, const std::string &chn,
                                                const std::string &loc) const
{
    const MseedStreamId want{Trimmed(sta.c_str()), Trimmed(chn.c_str()), Trimmed(loc.c_str())};
    if (!sds_root_.empty()) {
        const std::vector<DayFile> days = DayFiles(want);
        if (days.empty())
            return std::nullopt;
        return days.back().id;
    }
    const std::vector<MseedStreamId> ids = Streams();
    for (const MseedStreamId &id : ids) {
        if (id == want)
            return id;
    }
    for (const MseedStreamId &id : ids) {
        if (SameStream(id, want))
            return id;
    }
    return std::nullopt;
}

REAL64 MseedArchive::Interval(const MseedStreamId &stream) const
{
    return LatestOf(stream).view->sint;
}

/* Of an SDS tree, the first sample is taken to be at the start of the first day that has a
 * file (a reader finds the true one), and the last is read from the end of the latest day
 * files: no day is indexed for it. */
bool MseedArchive::Span(const MseedStreamId &stream, MseedSpan *span) const
{
    const Latest latest = LatestOf(stream);
    if (!latest.view->spanned)
        return false;
    *span = latest.view->span;
    if (!sds_root_.empty())
        span->first = std::min(span->first, (REAL64) latest.first_day * kDay);
    return true;
}

bool MseedArchive::Growing(const MseedStreamId &stream, REAL64 within) const
{
    const Latest latest = LatestOf(stream);
    return latest.cut || (REAL64) latest.newest_ns * 1e-9 > mseed::WallNow() - within;
}

void MseedArchive::Stop() const
{
    stopping_.store(true);
}

MseedArchive::Reader MseedArchive::Read(const MseedStreamId &stream, REAL64 t0, REAL64 t1,
                                        size_t max_samples, REAL64 sint) const
{
    Reader reader(this, stream, t0, t1, max_samples > 0 ? max_samples : 1, sint);
    std::shared_ptr<const View> view = ViewOf(stream, t0, t1, true);
    reader.Start(view ? view : std::make_shared<View>());
    return reader;
}

std::vector<MseedRun> MseedArchive::Samples(const MseedStreamId &stream, REAL64 t0, REAL64 t1,
                                            REAL64 sint) const
{
    std::vector<MseedRun> runs;
    Reader reader = Read(stream, t0, t1, (size_t) -1, sint);
    MseedRun run;
    while (reader.Next(&run))
        runs.push_back(std::move(run));
    return runs;
}

size_t MseedArchive::IndexMemory() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t total = day_memory_;
    for (const std::unique_ptr<FileIndex> &file : files_)
        total += file->Memory();
    return total;
}

size_t MseedArchive::ViewMemory() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t total = 0;
    for (const auto &entry : day_views_) {
        if (!entry.second.shared.expired())
            total += entry.second.bytes;
    }
    return total;
}

size_t MseedArchive::IndexedFiles() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return files_.size() + days_.size();
}
