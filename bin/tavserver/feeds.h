/* Data from elsewhere written into the SDS tree the server serves: a SeedLink feed that
 * appends every record as it arrives, and FDSN dataselect fetches of what a request finds
 * missing. Both write through the archive's SDS writer, which skips records already held. */
#ifndef TAVSERVER_FEEDS_H
#define TAVSERVER_FEEDS_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dataselect.h"
#include "logio.h"
#include "msarchive.h"
#include "mseed_source.h"
#include "options.h"
#include "seedlink.h"
#include "source.h"

/* The SeedLink feed of the options, in a thread of its own from Start to Stop. */
class SeedLinkFeed {
public:
    SeedLinkFeed(MSARCHIVE_SDS_WRITER *writer, LOGIO *lp) : writer_(writer), lp_(lp) {}
    ~SeedLinkFeed() { Stop(); }
    /* FALSE with the reason in `error` when the feed cannot be made (its state file). */
    BOOL Start(const ServerOptions &opts, const SEEDLINK_PARAMS *params, std::string *error);
    /* Ends the feed (within a fifth of a second) with its state written. */
    void Stop();

private:
    static BOOL Store(void *arg, const SEEDLINK_RECORD *record);

    MSARCHIVE_SDS_WRITER *writer_;
    LOGIO *lp_;
    SEEDLINK *sl_ = nullptr;
    std::thread thread_;
    std::set<std::string> refused_;   /* streams whose records the archive refused, said once */
};

/* Bounds of the FDSN fetches. */
struct FdsnParams {
    DATASELECT_PARAMS http = DATASELECT_DEFAULT_PARAMS;
    UINT32 wait_ms = 20000;        /* longest a request waits for its fetches */
    UINT32 workers = 4;            /* fetches at once */
    size_t max_queue = 256;        /* spans waiting for a worker */
    double quiet_s = 300.0;        /* a span that was asked is not asked again for this long */
    double quiet_recent_s = 60.0;  /* ... or this long when it ends in the last 10 minutes */
    double failed_s = 60.0;        /* ... or this long after a failure */
    double max_span_s = 86400.0;   /* one query covers at most this */
    double max_window_s = 7 * 86400.0;  /* of a request, only its last 7 days are fetched */
};

/* The SDS tree as a source whose missing spans are fetched from an FDSN dataselect service
 * before a window is served. */
class FdsnSource : public DataSource {
public:
    FdsnSource(std::unique_ptr<MseedSource> tree, const std::string &root, const std::string &url,
               const std::string &network, MSARCHIVE_SDS_WRITER *writer, const FdsnParams &params,
               LOGIO *lp);
    ~FdsnSource() override;
    std::vector<TAV_STREAM_NAME> Streams() const override { return tree_->Streams(); }
    std::unique_ptr<StreamReader> Open(const TAV_STREAM_NAME &name) const override { return tree_->Open(name); }
    void Prepare(const TAV_STREAM_NAME &name, double beg, double end) const override;
    /* Ends the fetches under way (within a fifth of a second) and the tree's work. */
    void Stop() const override;

    struct Span {
        double t0, t1;
    };
    /* The parts of [t0, t1] the tree holds no samples of, gaps shorter than `least` left out. */
    std::vector<Span> Missing(const MseedStreamId &stream, double t0, double t1, double least) const;

private:
    struct Job {
        std::string stream;   /* STA.CHN.LOC, as MseedStreamId, lower-cased */
        DATASELECT_QUERY query;
        bool done = false;
    };
    void Work();
    void Run(Job *job);
    void Write(const Job &job, const DATASELECT_RESULT &result);
    void Quiet(const std::string &stream, double t0, double t1, double seconds);
    std::string NetworkOf(const char *sta, const char *chn, double t) const;
    void SayOnce(const std::string &key, const std::string &line) const;
    static BOOL Cancelled(void *arg);

    std::unique_ptr<MseedSource> tree_;
    std::string root_;
    std::string url_;
    std::string network_;
    MSARCHIVE_SDS_WRITER *writer_;
    FdsnParams params_;
    LOGIO *lp_;
    mutable std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable work_;
    mutable std::condition_variable done_;
    mutable std::deque<std::shared_ptr<Job>> queue_;
    mutable std::vector<std::shared_ptr<Job>> running_;   /* queued or being fetched */
    /* Per stream: spans not to be asked again before the time given (monotonic seconds). */
    mutable std::map<std::string, std::vector<std::pair<Span, double>>> quiet_;
    mutable std::map<std::string, double> said_;
    std::vector<std::thread> workers_;
};

#endif /* TAVSERVER_FEEDS_H */
