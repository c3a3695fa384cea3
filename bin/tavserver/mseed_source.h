/* The miniSEED archive as the data server's source: stream names as the data service gives
 * them, and readers that fill samples by index. */
#ifndef TAVSERVER_MSEED_SOURCE_H
#define TAVSERVER_MSEED_SOURCE_H

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "msarchive.h"
#include "source.h"
#include "stdtypes.h"

/* The archive as the data server's source. Stream names are lowered, as the data service
 * names miniSEED streams, and looked up without regard to case; a blank location is two
 * blanks. Samples keep the times of their records: sample indices only number them in
 * order (a run starts at the index nearest its first sample's time, or right after the run
 * before when that index is taken), and TimeShift gives how far the samples of a Fill lie
 * from i / rate. Only the samples at the stream's main rate (Interval) are served; records
 * at another rate are skipped alone. Fill stops at a gap and where a run of records ends;
 * NextHeld tells where the data go on. */
class MseedSource : public DataSource {
public:
    explicit MseedSource(std::shared_ptr<const MseedArchive> archive);
    std::vector<TAV_STREAM_NAME> Streams() const override;
    std::unique_ptr<StreamReader> Open(const TAV_STREAM_NAME &name) const override;
    const std::shared_ptr<const MseedArchive> &Archive() const { return archive_; }
    void Stop() const override;

private:
    std::shared_ptr<const MseedArchive> archive_;
};

/* Indexes the files and folders of `paths` (messages on `messages`) and returns them as a
 * source; null with the reason in `error` when they hold no data record at all. */
std::unique_ptr<MseedSource> MseedSourceFromPaths(const std::vector<std::string> &paths,
                                                  FILE *messages, std::string *error);
/* Serves the SDS tree at `root` (of `network` only unless it is empty); null with the reason
 * in `error` when `root` is not a folder. Nothing is read before a request asks for it. */
std::unique_ptr<MseedSource> MseedSourceFromSds(const std::string &root,
                                                const std::string &network, FILE *messages,
                                                std::string *error);

class MseedStreamReader : public StreamReader {
public:
    MseedStreamReader(std::shared_ptr<const MseedArchive> archive, const MseedStreamId &stream);
    double Rate() const override;
    /* From the first sample of the files to the last one they hold now, looked at again
     * at most every kRecheckSeconds. The files may grow, so a window that reaches past
     * their end waits for more until its end has passed. */
    SampleRange Available(double now) const override;
    size_t Fill(INT64 first, INT32 *out, size_t count) override;
    /* The first index at or after `index` that holds a sample; INT64_MAX when none does. */
    INT64 NextHeld(INT64 index) override;
    double TimeShift() const override;
    /* By the samples' own times. */
    INT64 FirstIndexFrom(double time) override;
    /* A file of the stream changed within `flush` seconds or ends inside a record. */
    bool Growing(double flush) const override;

    static constexpr double kRecheckSeconds = 0.5;
    static constexpr int kMaxDriftSamples = 4096;

private:
    void Seek(INT64 index);
    bool Pull();
    bool Position(INT64 index);

    std::shared_ptr<const MseedArchive> archive_;
    MseedStreamId stream_;
    REAL64 sint_;
    REAL64 rate_;
    MseedArchive::Reader reader_;
    bool positioned_;            /* reader_ has been started at an index */
    bool exhausted_;
    std::vector<INT32> buf_;     /* samples of the indices buf_first_ to floor_ - 1 */
    INT64 buf_first_;
    REAL64 buf_time_;            /* time of the first buffered sample */
    REAL64 buf_end_time_;        /* time just after the buffered samples */
    bool buf_continues_;         /* the buffer continues the one before it */
    REAL64 shift_;               /* of the last Fill */
    mutable SampleRange held_;
    mutable double held_at_;     /* monotonic seconds when held_ was taken; < 0: never */
    INT64 known_from_;           /* no sample is held from here to buf_first_ */
    INT64 floor_;                /* the lowest index the next run may give */
};

#endif /* TAVSERVER_MSEED_SOURCE_H */
