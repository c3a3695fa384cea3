/* What a request finds missing in the SDS tree, fetched from an FDSN dataselect service by a
 * few workers, checked, written into the tree, then served. A request waits for its fetches
 * at most FdsnParams::wait_ms; a fetch that takes longer goes on and serves the next one. */
#include <ctype.h>
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "feeds.h"
#include "util.h"

namespace {

/* Gaps at the end of a window shorter than this are data on their way, not missing. */
constexpr double kLeastTail = 30.0;
/* A span ending this close to now is asked again sooner. */
constexpr double kRecent = 600.0;
constexpr double kSayAgain = 3600.0;

double MonoSeconds()
{
    return utilMonotonicMsec() / 1000.0;
}

std::string Trim(const char *s)
{
    std::string out(s);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
}

std::string Upper(std::string s)
{
    for (char &c : s) c = (char) toupper((unsigned char) c);
    return s;
}

bool IsDir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string When(double t)
{
    char buf[64];
    return utilDttostr(t, 0, buf) ? std::string(buf) : std::to_string(t);
}

/* What a failure is, for saying it once: the stream, the outcome, the status and the reason
 * with its numbers (times, offsets) left out. */
std::string Kind(const std::string &stream, int outcome, const DATASELECT_RESULT &r)
{
    std::string words;
    for (const char *c = r.why; *c; ++c) {
        if (!isdigit((unsigned char) *c)) words += *c;
    }
    return stream + " " + std::to_string(outcome) + " " + std::to_string(r.status) + " " + words;
}

}  // namespace

FdsnSource::FdsnSource(std::unique_ptr<MseedSource> tree, const std::string &root, const std::string &url,
                       const std::string &network, MSARCHIVE_SDS_WRITER *writer, const FdsnParams &params,
                       LOGIO *lp)
    : tree_(std::move(tree)), root_(root), url_(url), network_(Upper(network)), writer_(writer),
      params_(params), lp_(lp)
{
    for (UINT32 i = 0; i < std::max<UINT32>(1, params_.workers); ++i) workers_.emplace_back([this] { Work(); });
}

FdsnSource::~FdsnSource()
{
    Stop();
    for (std::thread &t : workers_) {
        if (t.joinable()) t.join();
    }
}

void FdsnSource::Stop() const
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    done_.notify_all();
    tree_->Stop();
}

BOOL FdsnSource::Cancelled(void *arg)
{
    return static_cast<FdsnSource *>(arg)->stop_.load();
}

void FdsnSource::SayOnce(const std::string &key, const std::string &line) const
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        double now = MonoSeconds();
        auto it = said_.find(key);
        if (it != said_.end() && now - it->second < kSayAgain) return;
        said_[key] = now;
    }
    logioMsg(lp_, LOG_INFO, "fdsn %s: %s", url_.c_str(), line.c_str());
}

std::vector<FdsnSource::Span> FdsnSource::Missing(const MseedStreamId &stream, double t0, double t1,
                                                  double least) const
{
    std::vector<Span> holes;
    const MseedArchive &archive = *tree_->Archive();
    double covered = t0;   /* everything before this is held or was looked at */
    MseedArchive::Reader reader = archive.Read(stream, t0, t1, 1 << 16);
    MseedRun run;
    while (reader.Next(&run)) {
        if (run.start - covered > least) holes.push_back({covered, run.start});
        covered = std::max(covered, run.start + run.samples.size() * run.sint);
    }
    if (t1 - covered > std::max(least, kLeastTail)) holes.push_back({covered, t1});
    return holes;
}

/* The network the tree keeps the station's channel in, at the year of `t` or any other;
 * "" when none. */
std::string FdsnSource::NetworkOf(const char *sta, const char *chn, double t) const
{
    time_t secs = (time_t) t;
    struct tm tm;
    gmtime_r(&secs, &tm);
    std::vector<std::string> years = {std::to_string(tm.tm_year + 1900)};
    if (DIR *d = opendir(root_.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (strlen(e->d_name) == 4 && isdigit((unsigned char) e->d_name[0])) years.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(years.begin() + 1, years.end(), std::greater<std::string>());
    for (const std::string &year : years) {
        std::string dir = root_ + "/" + year;
        DIR *d = opendir(dir.c_str());
        if (d == NULL) continue;
        std::string found;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (IsDir(dir + "/" + e->d_name + "/" + sta + "/" + chn + ".D")) {
                found = e->d_name;
                break;
            }
        }
        closedir(d);
        if (!found.empty() && found.size() <= 2) return found;
    }
    return "";
}

void FdsnSource::Quiet(const std::string &stream, double t0, double t1, double seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto &list = quiet_[stream];
    double now = MonoSeconds();
    list.erase(std::remove_if(list.begin(), list.end(), [now](const auto &q) { return q.second <= now; }),
               list.end());
    list.push_back({{t0, t1}, now + seconds});
}

void FdsnSource::Prepare(const TAV_STREAM_NAME &name, double beg, double end) const
{
    if (stop_.load()) return;
    std::string sta = Upper(Trim(name.sta)), chn = Upper(Trim(name.chn)), loc = Upper(Trim(name.loc));
    if (sta.empty() || sta.size() > 5 || chn.empty() || chn.size() > 3 || loc.size() > 2) return;
    end = std::min(end, (double) time(NULL));
    beg = std::max(beg, end - params_.max_window_s);
    if (!(end > beg)) return;

    const MseedArchive &archive = *tree_->Archive();
    std::optional<MseedStreamId> held = archive.Find(sta, chn, loc);
    std::vector<Span> holes;
    if (held) {
        REAL64 sint = archive.Interval(*held);
        holes = Missing(*held, beg, end, sint > 0 ? 1.5 * sint : 1.0);
    } else {
        holes.push_back({beg, end});
    }
    if (holes.empty()) return;

    std::string key = sta + "." + chn + "." + loc;
    std::vector<std::shared_ptr<Job>> mine;
    std::unique_lock<std::mutex> lock(mutex_);
    double now = MonoSeconds();
    for (Span hole : holes) {
        /* Cut away what was asked lately; what is left goes out in pieces of a day at most. */
        std::vector<Span> parts = {hole};
        for (const auto &[span, until] : quiet_[key]) {
            if (until <= now) continue;
            std::vector<Span> next;
            for (const Span &p : parts) {
                if (span.t1 <= p.t0 || span.t0 >= p.t1) {
                    next.push_back(p);
                    continue;
                }
                if (span.t0 > p.t0) next.push_back({p.t0, span.t0});
                if (span.t1 < p.t1) next.push_back({span.t1, p.t1});
            }
            parts.swap(next);
        }
        for (const Span &p : parts) {
            for (double t = p.t0; t < p.t1; t += params_.max_span_s) {
                Span piece = {t, std::min(p.t1, t + params_.max_span_s)};
                if (piece.t1 - piece.t0 < 0.001) continue;
                std::shared_ptr<Job> same;
                for (const auto &job : running_) {
                    if (job->stream == key && job->query.start < piece.t1 && job->query.end > piece.t0) same = job;
                }
                if (same) {
                    mine.push_back(same);
                    continue;
                }
                if (queue_.size() >= params_.max_queue) {
                    lock.unlock();
                    SayOnce("queue", "too many spans waiting; " + key + " from " + When(piece.t0) + " left out");
                    lock.lock();
                    continue;
                }
                logioMsg(lp_, LOG_DEBUG, "fdsn %s: asking for %s from %s to %s", url_.c_str(), key.c_str(),
                         When(piece.t0).c_str(), When(piece.t1).c_str());
                auto job = std::make_shared<Job>();
                job->stream = key;
                memset(&job->query, 0, sizeof job->query);
                snprintf(job->query.sta, sizeof job->query.sta, "%s", sta.c_str());
                snprintf(job->query.chn, sizeof job->query.chn, "%s", chn.c_str());
                snprintf(job->query.loc, sizeof job->query.loc, "%s", loc.c_str());
                job->query.start = piece.t0;
                job->query.end = piece.t1;
                queue_.push_back(job);
                running_.push_back(job);
                mine.push_back(job);
                work_.notify_one();
            }
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(params_.wait_ms);
    done_.wait_until(lock, deadline, [&] {
        return stop_.load() || std::all_of(mine.begin(), mine.end(), [](const auto &j) { return j->done; });
    });
}

void FdsnSource::Work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stop_.load() || !queue_.empty(); });
        if (stop_.load()) return;
        std::shared_ptr<Job> job = queue_.front();
        queue_.pop_front();
        lock.unlock();
        Run(job.get());
        lock.lock();
        job->done = true;
        running_.erase(std::remove(running_.begin(), running_.end(), job), running_.end());
        done_.notify_all();
    }
}

void FdsnSource::Run(Job *job)
{
    DATASELECT_QUERY &q = job->query;
    snprintf(q.net, sizeof q.net, "%s", network_.empty() ? NetworkOf(q.sta, q.chn, q.start).c_str() : network_.c_str());
    std::string what = job->stream + " from " + When(q.start) + " to " + When(q.end);
    DATASELECT_RESULT r;
    int rc = dataselectFetch(url_.c_str(), &q, &params_.http, Cancelled, this, &r);
    double quiet = (double) time(NULL) - q.end < kRecent ? params_.quiet_recent_s : params_.quiet_s;
    switch (rc) {
      case DATASELECT_DATA:
        Write(*job, r);
        Quiet(job->stream, q.start, q.end, quiet);
        break;
      case DATASELECT_NODATA:
        logioMsg(lp_, LOG_DEBUG, "fdsn %s: no data of %s", url_.c_str(), what.c_str());
        Quiet(job->stream, q.start, q.end, quiet);
        break;
      case DATASELECT_REFUSED:
        SayOnce(Kind(job->stream, rc, r), "answer for " + what + " refused, nothing written: " + r.why);
        Quiet(job->stream, q.start, q.end, params_.failed_s);
        break;
      case DATASELECT_FAILED:
        if (r.status == 413 && q.end - q.start > 1200.0) {
            /* Too much at once: ask for the halves. */
            logioMsg(lp_, LOG_DEBUG, "fdsn %s: %s too large (413), asked in halves", url_.c_str(), what.c_str());
            std::lock_guard<std::mutex> lock(mutex_);
            double mid = 0.5 * (q.start + q.end);
            for (Span s : {Span{q.start, mid}, Span{mid, q.end}}) {
                auto half = std::make_shared<Job>(*job);
                half->query.start = s.t0;
                half->query.end = s.t1;
                half->done = false;
                queue_.push_back(half);
                running_.push_back(half);
            }
            work_.notify_all();
            break;
        }
        SayOnce(Kind(job->stream, rc, r), "fetch of " + what + " failed: " + r.why);
        Quiet(job->stream, q.start, q.end, params_.failed_s);
        break;
      default:
        break;
    }
    dataselectFreeResult(&r);
}

void FdsnSource::Write(const Job &job, const DATASELECT_RESULT &r)
{
    size_t written = 0, held = 0, refused = 0;
    for (size_t i = 0; i < r.nrecords; ++i) {
        MSARCHIVE_SDS_WRITE out;
        int rc = msarchiveSdsWrite(writer_, r.body + r.records[i].offset, r.records[i].len, &out);
        if (rc == MSARCHIVE_WRITTEN) {
            ++written;
        } else if (rc == MSARCHIVE_HELD) {
            ++held;
        } else if (rc == MSARCHIVE_REFUSED) {
            ++refused;
            SayOnce(job.stream + " write refused", std::string("record of ") + out.stream + " not written: " + out.reason);
        } else {
            SayOnce("write failed", std::string("cannot write ") + out.path + ": " + out.reason);
            break;
        }
    }
    logioMsg(lp_, LOG_INFO, "fdsn %s: %s from %s to %s: %lu records written, %lu already held%s", url_.c_str(),
             job.stream.c_str(), When(job.query.start).c_str(), When(job.query.end).c_str(), (unsigned long) written,
             (unsigned long) held, refused ? ", some refused" : "");
}
