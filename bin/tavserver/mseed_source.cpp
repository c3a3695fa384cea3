/* The miniSEED archive as the data server's source. */
#include "mseed_source.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "clock.h"
#include "liss.h"
#include "tav.h"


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
    const std::optional<MseedStreamId> id = archive_->Find(name.sta, name.chn, name.loc);
    if (!id || !(archive_->Interval(*id) > 0.0))
        return nullptr;
    return std::make_unique<MseedStreamReader>(archive_, *id);
}

void MseedSource::Stop() const
{
    archive_->Stop();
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

std::unique_ptr<MseedSource> MseedSourceFromSds(const std::string &root,
                                                const std::string &network, FILE *messages,
                                                std::string *error)
{
    auto archive = std::make_shared<MseedArchive>(messages);
    if (!archive->SetSds(root, network, error))
        return nullptr;
    return std::make_unique<MseedSource>(archive);
}

MseedStreamReader::MseedStreamReader(std::shared_ptr<const MseedArchive> archive,
                                     const MseedStreamId &stream)
    : archive_(std::move(archive)), stream_(stream), sint_(archive_->Interval(stream)),
      rate_(1.0 / sint_), reader_(archive_->Read(stream, 0.0, 0.0)), positioned_(false),
      exhausted_(true), buf_(), buf_first_(0), buf_time_(0.0), buf_end_time_(0.0),
      buf_continues_(false), shift_(0.0), held_{0, -1}, held_at_(-1.0), known_from_(0),
      floor_(0)
{
}

double MseedStreamReader::Rate() const
{
    return rate_;
}

SampleRange MseedStreamReader::Available(double) const
{
    const double mono = MonoMs() / 1000.0;
    if (held_at_ < 0.0 || mono - held_at_ >= kRecheckSeconds) {
        MseedSpan span;
        held_ = archive_->Span(stream_, &span)
                    ? SampleRange{(INT64) llround(span.first * rate_), (INT64) llround(span.last * rate_)}
                    : SampleRange{0, -1};
        held_at_ = mono;
    }
    return held_;
}

bool MseedStreamReader::Growing(double flush) const
{
    if (archive_->Growing(stream_, flush))
        return true;
    /* Written to the end since the held range was last looked at: that is still news. */
    const SampleRange before = held_;
    held_at_ = -1.0;
    return Available(0.0).last != before.last;
}

double MseedStreamReader::TimeShift() const
{
    return shift_;
}

/* Starts reading at `index`: every sample whose nearest index is `index` or later. */
void MseedStreamReader::Seek(INT64 index)
{
    reader_ = archive_->Read(stream_, ((REAL64) index - 0.5) * sint_, HUGE_VAL, LISS_MAXSAMP,
                             sint_);
    positioned_ = true;
    exhausted_ = false;
    buf_.clear();
    buf_first_ = index;
    known_from_ = index;
    floor_ = index;
}

/* Replaces the buffer with the next run. A run that continues the one before (within half
 * an interval) takes the indices right after it; any other starts at the index nearest its
 * time, or right after the run before when that one is taken. No index is handed out twice
 * and no sample is moved: the buffer keeps its own start time. At the end of the data the
 * files are looked at again, so that what was appended since comes next. */
bool MseedStreamReader::Pull()
{
    MseedRun run;
    const bool had = !buf_.empty();
    while (reader_.Next(&run)) {
        if (!MseedSameInterval(run.sint, sint_) || run.samples.empty())
            continue;
        const bool continues = had && fabs(run.start - buf_end_time_) <= sint_ / 2;
        const INT64 index = continues ? floor_ : std::max(floor_, (INT64) llround(run.start * rate_));
        known_from_ = floor_;
        buf_.assign(run.samples.begin(), run.samples.end());
        buf_first_ = index;
        buf_time_ = run.start;
        buf_continues_ = continues;
        buf_end_time_ = run.start + (REAL64) run.samples.size() * sint_;
        floor_ = buf_first_ + (INT64) buf_.size();
        exhausted_ = false;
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

/* Copies samples of one run only: the packet they go into carries one start time. */
size_t MseedStreamReader::Fill(INT64 first, INT32 *out, size_t count)
{
    if (count == 0 || out == NULL || !Position(first))
        return 0;
    shift_ = buf_time_ + (REAL64) (first - buf_first_) * sint_ - IndexTime(first, rate_);
    size_t n = 0;
    for (;;) {
        const size_t offset = (size_t) (first + (INT64) n - buf_first_);
        const size_t take = std::min(count - n, buf_.size() - offset);
        memcpy(out + n, buf_.data() + offset, take * sizeof(INT32));
        n += take;
        if (n == count)
            break;
        const INT64 end = floor_;
        if (!Pull() || buf_first_ != end || !buf_continues_)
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

/* The samples keep the times of their records, so the index a time falls on is looked up
 * where they are: from the grid's guess, back while the sample before still lies within
 * half an interval before `time` (or after it), on while this one lies earlier. A stream
 * whose times drift from the grid is followed for at most kMaxDriftSamples. */
INT64 MseedStreamReader::FirstIndexFrom(double time)
{
    const REAL64 from = time - sint_ / 2 - 1e-3 * sint_;
    auto sample_time = [this](INT64 i) { return buf_time_ + (REAL64) (i - buf_first_) * sint_; };
    INT64 index = FirstIndexAtOrAfter(from, rate_);
    for (int k = 0; k < kMaxDriftSamples && Position(index - 1) && sample_time(index - 1) >= from; ++k)
        --index;
    for (int k = 0; k < kMaxDriftSamples; ++k) {
        if (!Position(index)) {
            const INT64 next = NextHeld(index);
            if (next == INT64_MAX || next <= index)
                return index;
            index = next;
            continue;
        }
        if (sample_time(index) >= from)
            return index;
        ++index;
    }
    return index;
}
