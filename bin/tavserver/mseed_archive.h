/* miniSEED files as a data source: an index of the data records of the files and folders it
 * is given, by stream and time, from which the samples of any time window are decoded when
 * they are asked for. Only record offsets are kept in memory.
 *
 * Streams are named by station, channel and location code as the records give them
 * (blanks around them removed; a blank location is ""); the network code is not part of the
 * name, so records of two networks with the same station and channel form one stream.
 * Messages about what is skipped (a path that is not miniSEED, a damaged record) go to the
 * message stream given at construction, one line each. After the files are added, the const
 * members may be used from several threads at once. */
#ifndef TAVSERVER_MSEED_ARCHIVE_H
#define TAVSERVER_MSEED_ARCHIVE_H

#include <stddef.h>
#include <stdio.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stdtypes.h"

struct MseedStreamId {
    std::string sta;
    std::string chn;
    std::string loc;

    bool operator<(const MseedStreamId &other) const;
    bool operator==(const MseedStreamId &other) const;
};

/* Time of the first and of the last sample of a stream, seconds since 1970. */
struct MseedSpan {
    REAL64 first;
    REAL64 last;
};

/* Contiguous samples: sample i lies at start + i * sint. */
struct MseedRun {
    REAL64 start;
    REAL64 sint;              /* sample interval, seconds */
    REAL64 rate;              /* samples per second, 1 / sint */
    std::vector<INT32> samples;
};

/* Counts of one Add. */
struct MseedAddResult {
    size_t files;             /* miniSEED files read */
    size_t records;           /* data records indexed */
    size_t skipped;           /* records left out: damaged, or not data records */
    size_t rejected;          /* paths that are not miniSEED or cannot be read */
};

class MseedArchive {
public:
    /* Record of the index: where one data record lies and what it covers. */
    struct Record {
        UINT32 file;          /* index into the archive's file list */
        UINT32 reclen;
        UINT64 offset;
        REAL64 start;         /* time of the first sample, time correction applied */
        REAL64 sint;
        INT32 nsamp;
        REAL64 reach;         /* latest last-sample time of this and every earlier record */
    };

    /* Yields the samples of one stream and window as runs of at most `max_samples` samples,
     * in time order, with nothing repeated: a sample at or before (within half a sample
     * interval) the last sample already yielded is dropped. Records that continue each
     * other within half a sample interval at the same rate form one run; a run longer than
     * `max_samples` comes as consecutive runs that continue each other. A reader holds one
     * file open at a time, is used by one thread, and must not outlive its archive. */
    class Reader {
    public:
        Reader(Reader &&) = default;
        Reader &operator=(Reader &&) = default;
        Reader(const Reader &) = delete;
        Reader &operator=(const Reader &) = delete;

        /* False when nothing is left; otherwise `run` holds the next run (never empty). */
        bool Next(MseedRun *run);

    private:
        friend class MseedArchive;
        Reader(const MseedArchive *archive, const std::vector<Record> *records, size_t first,
               REAL64 t0, REAL64 t1, size_t max_samples);
        void Take(const Record &rec);
        void Append(REAL64 start, REAL64 sint, const INT32 *samples, size_t count);
        void Close();

        const MseedArchive *archive_;
        const std::vector<Record> *records_;
        size_t next_;
        REAL64 t0_, t1_;
        size_t max_samples_;
        bool given_;          /* a sample was yielded or is pending */
        REAL64 last_given_;   /* time of the latest sample yielded or pending */
        REAL64 last_sint_;    /* and its sample interval */
        MseedRun open_;
        std::deque<MseedRun> ready_;
        struct Files;
        std::shared_ptr<Files> files_;
    };

    explicit MseedArchive(FILE *messages = stderr);
    ~MseedArchive();
    MseedArchive(const MseedArchive &) = delete;
    MseedArchive &operator=(const MseedArchive &) = delete;

    /* Indexes a miniSEED file, or every file under a folder (recursively, in name order).
     * A path that is not miniSEED or cannot be read is reported and left out. */
    MseedAddResult Add(const std::string &path);
    MseedAddResult Add(const std::vector<std::string> &paths);

    /* The streams held, in order of station, channel, location. */
    std::vector<MseedStreamId> Streams() const;
    /* The stream of this name, letter case ignored; null when there is none. */
    const MseedStreamId *Find(const std::string &sta, const std::string &chn,
                              const std::string &loc) const;
    /* False when the stream is not held. */
    bool Span(const MseedStreamId &stream, MseedSpan *span) const;
    /* The sample interval that most of the stream's samples have; 0 when it is not held. */
    REAL64 Interval(const MseedStreamId &stream) const;

    /* The samples of `stream` whose times t satisfy t0 <= t < t1, one run at a time. */
    Reader Read(const MseedStreamId &stream, REAL64 t0, REAL64 t1,
                size_t max_samples = 8192) const;
    /* All of them at once, for small windows. */
    std::vector<MseedRun> Samples(const MseedStreamId &stream, REAL64 t0, REAL64 t1) const;

private:
    void AddFile(const std::string &path, MseedAddResult *result);
    void AddFolder(const std::string &path, MseedAddResult *result);
    void Message(const char *format, ...) const __attribute__((format(printf, 2, 3)));

    FILE *messages_;
    std::vector<std::string> files_;
    std::map<MseedStreamId, std::vector<Record>> streams_;
};

#endif /* TAVSERVER_MSEED_ARCHIVE_H */
