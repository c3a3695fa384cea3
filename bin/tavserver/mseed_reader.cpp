/* Reading the samples of a window from the archive's records, as runs without repeats. */
#include "mseed_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "mseed_common.h"

using mseed::kTimeEps;
using mseed::NewPacket;
using mseed::ReadAt;
using mseed::SameInterval;
using mseed::StartOf;


/* The file a reader has open and its decoding space. */
struct MseedArchive::Reader::Files {
    mseed::Descriptor fd;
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
