/* The miniSEED archive as the data server's source: stream names as the data service gives
 * them, and readers that fill samples by index. */
#ifndef TAVSERVER_MSEED_SOURCE_H
#define TAVSERVER_MSEED_SOURCE_H

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "mseed_archive.h"
#include "source.h"
#include "stdtypes.h"

/* The archive as the data server's source. Stream names are lowered, as the data service
 * names miniSEED streams, and looked up without regard to case; a blank location is two
 * blanks. Sample i of a stream lies at i / rate: each sample is placed at the index nearest
 * its time, so a stream whose records are not on that grid is served up to half a sample
 * interval early or late. Only the samples at the stream's main rate (Interval) are served.
 * Fill stops at a gap; NextHeld tells where the data go on. */
class MseedSource : public DataSource {
public:
    explicit MseedSource(std::shared_ptr<const MseedArchive> archive);
    std::vector<TAV_STREAM_NAME> Streams() const override;
    std::unique_ptr<StreamReader> Open(const TAV_STREAM_NAME &name) const override;

private:
    std::shared_ptr<const MseedArchive> archive_;
};

/* Indexes the files and folders of `paths` (messages on `messages`) and returns them as a
 * source; null with the reason in `error` when they hold no data record at all. */
std::unique_ptr<MseedSource> MseedSourceFromPaths(const std::vector<std::string> &paths,
                                                  FILE *messages, std::string *error);

class MseedStreamReader : public StreamReader {
public:
    MseedStreamReader(std::shared_ptr<const MseedArchive> archive, const MseedStreamId &stream);
    double Rate() const override;
    /* From the first sample of the files to their last one or to `now`, whichever is later:
     * files do not grow, so the time after their end up to now is a gap like any other,
     * and a request that reaches past the data ends (Fill gives 0 and NextHeld INT64_MAX
     * there) instead of waiting for samples that never come. */
    SampleRange Available(double now) const override;
    size_t Fill(INT64 first, INT32 *out, size_t count) override;
    /* The first index at or after `index` that holds a sample; INT64_MAX when none does. */
    INT64 NextHeld(INT64 index) override;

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
    REAL64 buf_end_time_;        /* time just after the buffered samples */
    INT64 known_from_;           /* no sample is held from here to buf_first_ */
    INT64 floor_;                /* the lowest index the next run may give */
};

#endif /* TAVSERVER_MSEED_SOURCE_H */
