/* The miniSEED archive as the data server's source. */
#include "mseed_source.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "liss.h"
#include "mseed_common.h"
#include "tav.h"

using mseed::SameInterval;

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
