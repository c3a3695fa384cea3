/* Reading the samples of a window from the archive's records, as runs without repeats. */
#include "msarchive.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "heli_internal.h"
#include "msarchive_internal.h"

using mseed::kTimeEps;
using mseed::NewPacket;
using mseed::ReadAt;
using mseed::SameInterval;
using mseed::StartOf;

namespace {

constexpr REAL64 kDay = 86400.0;

} // namespace

/* The file a reader has open and its decoding space. */
struct MseedArchive::Reader::Files {
    heli::Fd fd;
    std::string path;
    std::string failed;   /* the last file that could not be opened */
    std::string changed;  /* the last file said to have changed since it was indexed */
    std::vector<UINT8> record;
    std::unique_ptr<LISS_PKT> pkt = NewPacket();
};

MseedArchive::Reader::Reader(const MseedArchive *archive, const MseedStreamId &stream,
                             REAL64 t0, REAL64 t1, size_t max_samples, REAL64 sint)
    : archive_(archive), stream_(stream), view_(), next_(0), t0_(t0), t1_(t1),
      max_samples_(max_samples), want_sint_(sint), given_(false), last_given_(0.0),
      last_sint_(0.0), open_(), files_(std::make_shared<Files>())
{
}

/* Where the samples not yet given start: records that end before it hold nothing new. */
REAL64 MseedArchive::Reader::Resume() const
{
    return given_ ? last_given_ + kTimeEps : t0_ - kTimeEps;
}

void MseedArchive::Reader::Start(std::shared_ptr<const View> view)
{
    view_ = std::move(view);
    const REAL64 resume = Resume();
    const std::vector<Record> &records = view_->records;
    /* The first record with a sample at or after the resume time: reach never decreases. */
    auto first = std::partition_point(records.begin(), records.end(), [&](const Record &rec) {
        return given_ ? rec.reach <= resume : rec.reach < resume;
    });
    next_ = (size_t) (first - records.begin());
}

/* At the end of the records in view: first (once per call of Next) the same files looked at
 * again for what was appended, then on to the next day of an SDS tree that has records of
 * the stream. */
bool MseedArchive::Reader::MoveOn(bool *refreshed)
{
    if (!*refreshed) {
        *refreshed = true;
        const REAL64 from = view_->sds ? std::max((REAL64) view_->last_day * kDay, Resume()) : Resume();
        std::shared_ptr<const View> again = archive_->ViewOf(stream_, from, t1_, false);
        if (again) {
            Start(again);
            if (next_ < view_->records.size())
                return true;
        }
    }
    if (!view_->sds)
        return false;
    for (INT64 day = view_->last_day + 1; (REAL64) day * kDay < t1_ - kTimeEps;) {
        std::shared_ptr<const View> later = archive_->ViewOf(stream_, (REAL64) day * kDay, t1_, false);
        if (!later || later->last_day < day)
            return false; /* no later day file */
        if (!later->records.empty()) {
            Start(later);
            return true;
        }
        day = later->last_day + 1; /* a day file without records of the stream */
    }
    return false;
}

bool MseedArchive::Reader::Next(MseedRun *run)
{
    bool refreshed = false;
    while (ready_.empty()) {
        const std::vector<Record> &records = view_->records;
        if (next_ < records.size() && records[next_].start < t1_ - kTimeEps) {
            Take(records[next_++]);
            continue;
        }
        if (next_ < records.size() || !MoveOn(&refreshed)) {
            /* Past the window, or nothing more for now (MoveOn may have replaced the view). */
            next_ = view_->records.size();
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
    const std::string &path = view_->paths[rec.file];
    if (want_sint_ > 0.0 && !SameInterval(rec.sint, want_sint_)) {
        archive_->ReportOddRecord(path, rec.offset, rec.sint, want_sint_);
        return;
    }
    if (given_ && rec.start + (rec.nsamp - 1) * rec.sint < last_given_ + kTimeEps)
        return; /* wholly given already */
    if (!f.pkt) {
        archive_->Message("%s: out of memory while reading", path.c_str());
        return;
    }
    if (f.fd.get() < 0 || f.path != path) {
        if (path == f.failed)
            return;   /* said once: the records of a file that cannot be opened are skipped */
        struct stat st;
        const char *why = NULL;
        f.fd.Reset(mseed::OpenRegular(path, &st, &why));
        f.path = f.fd.get() >= 0 ? path : std::string();
        if (f.fd.get() < 0) {
            archive_->Message("%s: %s", path.c_str(), why);
            f.failed = path;
            return;
        }
    }
    f.record.resize(rec.reclen);
    ssize_t got = ReadAt(f.fd.get(), f.record.data(), rec.reclen, rec.offset);
    const int status = got == (ssize_t) rec.reclen
                           ? lissUnpackMiniSeedBounded(f.pkt.get(), f.record.data(),
                                                       (INT32) rec.reclen, LISS_DECOMP)
                           : LISS_ESHORT;
    const LISS_FSDH &fsdh = f.pkt->fsdh;
    if (status != LISS_OK || fsdh.nsamp != rec.nsamp || StartOf(f.record.data(), rec.reclen, fsdh) != rec.start ||
        lissSint(&fsdh) != rec.sint) {
        /* Said once a file; the next look indexes the file afresh. */
        if (path != f.changed) {
            archive_->Message("%s: record at byte %llu changed since it was indexed, skipped; "
                              "the file is read again",
                              path.c_str(), (unsigned long long) rec.offset);
            f.changed = path;
            archive_->Distrust(path);
        }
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
