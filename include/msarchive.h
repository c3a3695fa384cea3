/* The miniSEED archive: an index of the data records of the files and folders it
 * is given, or of the day files of a tree in the SDS layout, by stream and time, from which
 * the samples of any time window are decoded when they are asked for. Only record offsets
 * are kept in memory.
 *
 * The files may grow while they are served: every query looks at the files it needs again
 * and indexes what was appended since (a record still being written at the end of a file is
 * waited for, not taken for damage); a file that was replaced or cut is indexed afresh. Of an
 * SDS tree only the day files a query touches are indexed, when they are first needed, and
 * the indexes kept are held within a memory bound (the least recently used go first).
 *
 * Streams are named by station, channel and location code as the records give them
 * (blanks around them removed; a blank location is ""); the network code is not part of the
 * name, so records of two networks with the same station and channel form one stream
 * unless an SDS tree is limited to one network.
 * Messages about what is skipped (a path that is not miniSEED, a damaged or odd record) go to
 * the message stream given at construction, one line each, naming the file and the byte
 * offset. After the files are added (or the tree is set), the const members may be used from
 * several threads at once. */
#ifndef MSARCHIVE_H
#define MSARCHIVE_H

#include <stddef.h>
#include <stdio.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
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

/* True when two sample intervals are the same (to a part in 10^9). */
bool MseedSameInterval(REAL64 a, REAL64 b);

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
    /* Bytes the indexes of SDS day files may take before the least recently used are let go:
     * a day of 100 samples per second in 512-byte records takes about 1 MiB. */
    static constexpr size_t kDefaultIndexMemory = 64u << 20;

    /* Record of the index: where one data record lies and what it covers. */
    struct Record {
        UINT32 file;          /* index into the file list of the view that holds it */
        UINT32 reclen;
        UINT64 offset;
        REAL64 start;         /* time of the first sample, time correction applied */
        REAL64 sint;
        INT32 nsamp;
        REAL64 reach;         /* latest last-sample time of this and every earlier record */
    };

    /* The records of one stream over some files, in time order. */
    struct View {
        std::vector<std::string> paths;
        std::vector<Record> records;
        INT64 last_day = 0;   /* SDS: the last day whose files are in; records of later
                               * days start at or after (last_day + 1) * 86400 */
        bool sds = false;
        REAL64 sint = 0.0;    /* the interval most samples have */
        bool spanned = false; /* and span holds the first and last sample at it */
        MseedSpan span{};
    };

    /* Yields the samples of one stream and window as runs of at most `max_samples` samples,
     * in time order, with nothing repeated: a sample at or before (within half a sample
     * interval) the last sample already yielded is dropped. Records that continue each
     * other within half a sample interval at the same rate form one run; a run longer than
     * `max_samples` comes as consecutive runs that continue each other. Given an interval,
     * records at another one are skipped alone (with a message), so that they hide no other
     * record's samples. When Next has said nothing is left, a later call looks at the files
     * again and goes on with what was appended since. A reader holds one file open at a
     * time, is used by one thread, and must not outlive its archive. */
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
        Reader(const MseedArchive *archive, const MseedStreamId &stream, REAL64 t0, REAL64 t1,
               size_t max_samples, REAL64 sint);
        void Start(std::shared_ptr<const View> view);
        bool MoveOn(bool *refreshed);
        void Take(const Record &rec);
        void Append(REAL64 start, REAL64 sint, const INT32 *samples, size_t count);
        void Close();
        REAL64 Resume() const;

        const MseedArchive *archive_;
        MseedStreamId stream_;
        std::shared_ptr<const View> view_;
        size_t next_;
        REAL64 t0_, t1_;
        size_t max_samples_;
        REAL64 want_sint_;    /* 0: every interval */
        bool given_;          /* a sample was yielded or is pending */
        REAL64 last_given_;   /* time of the latest sample yielded or pending */
        REAL64 last_sint_;    /* and its sample interval */
        MseedRun open_;
        std::deque<MseedRun> ready_;
        struct Files;
        std::shared_ptr<Files> files_;
    };

    explicit MseedArchive(FILE *messages = stderr, size_t index_memory = kDefaultIndexMemory);
    ~MseedArchive();
    MseedArchive(const MseedArchive &) = delete;
    MseedArchive &operator=(const MseedArchive &) = delete;

    /* Indexes a miniSEED file, or every file under a folder (recursively, in name order).
     * A path that is not miniSEED or cannot be read is reported and left out. */
    MseedAddResult Add(const std::string &path);
    MseedAddResult Add(const std::vector<std::string> &paths);
    /* Serves the tree at `root` in the SDS layout
     * (YEAR/NET/STA/CHAN.TYPE/NET.STA.LOC.CHAN.TYPE.YEAR.DAY), of the network `network` only
     * when it is not empty. Nothing is read here; FALSE with a message in `error` when
     * `root` is not a folder. */
    bool SetSds(const std::string &root, const std::string &network, std::string *error);

    /* The streams held, in order of station, channel, location. */
    std::vector<MseedStreamId> Streams() const;
    /* The stream of this name, letter case ignored; none when there is none. */
    std::optional<MseedStreamId> Find(const std::string &sta, const std::string &chn,
                                      const std::string &loc) const;
    /* False when the stream holds no record. */
    bool Span(const MseedStreamId &stream, MseedSpan *span) const;
    /* The sample interval that most of the stream's samples have (of an SDS tree: in its
     * latest day file); 0 when it is not held. */
    REAL64 Interval(const MseedStreamId &stream) const;

    /* The samples of `stream` whose times t satisfy t0 <= t < t1, one run at a time; with
     * `sint` above 0 only those of records at that sample interval. */
    Reader Read(const MseedStreamId &stream, REAL64 t0, REAL64 t1, size_t max_samples = 8192,
                REAL64 sint = 0.0) const;
    /* All of them at once, for small windows. */
    std::vector<MseedRun> Samples(const MseedStreamId &stream, REAL64 t0, REAL64 t1,
                                  REAL64 sint = 0.0) const;

    /* True while a file of the stream is being written: one of the files that hold its
     * latest records was changed less than `within` seconds ago (by the wall clock), or
     * ends inside a record. A window that reaches the stream's end need not wait for more
     * otherwise. */
    bool Growing(const MseedStreamId &stream, REAL64 within) const;

    /* Makes indexing that is under way stop soon (the rest of the file is left for later)
     * and no new indexing start: for a program that is shutting down. */
    void Stop() const;

    /* Bytes taken by the indexes of the files kept, and how many files they are. */
    size_t IndexMemory() const;
    size_t IndexedFiles() const;
    /* Views of SDS days held (by readers or kept for them) and the bytes they take. */
    size_t ViewMemory() const;

private:
    struct FileIndex;
    struct DayFile {
        INT64 day;            /* days since 1970 */
        std::string path;
        MseedStreamId id;     /* as the file name gives it */
    };
    /* What the end of a stream's latest files tell, kept while they stay as they were. */
    struct Latest {
        std::vector<INT64> stamps;    /* of each file: inode, size, times (Stamps) */
        std::shared_ptr<const View> view;
        bool cut = false;             /* a file ends inside a record */
        INT64 newest_ns = 0;          /* the latest modification time of the files */
        INT64 first_day = 0;          /* SDS: the first day that has a file */
    };

    void AddFile(const std::string &path, MseedAddResult *result);
    void AddFolder(const std::string &path, MseedAddResult *result);
    void Message(const char *format, ...) const __attribute__((format(printf, 2, 3)));
    void ReportOddRecord(const std::string &path, UINT64 offset, REAL64 sint,
                         REAL64 want) const;
    void ReportNetworks(const MseedStreamId &stream, const std::set<std::string> &networks) const;
    /* Called with the file's own lock held, never the archive's. */
    bool Refresh(FileIndex *file) const;
    bool Rewritten(const FileIndex *file, int fd) const;
    /* A record of the file no longer reads as it was indexed: its next look indexes it
     * afresh, whatever its stamp says. */
    void Distrust(const std::string &path) const;
    void Scan(FileIndex *file, int fd, UINT64 size, MseedAddResult *result, bool report = true) const;
    /* The records of `stream` that may hold samples at or after `from` (before `to`): of
     * the files of Add that hold the stream (brought up to date), or of the first SDS day
     * at or after `from` that has files (with the end of the day before when `with_eve` is
     * set). */
    std::shared_ptr<const View> ViewOf(const MseedStreamId &stream, REAL64 from, REAL64 to,
                                       bool with_eve) const;
    std::shared_ptr<const View> AllFilesView(const MseedStreamId &stream) const;
    std::vector<FileIndex *> AddedFiles(const MseedStreamId &stream) const;
    void PublishIds(FileIndex *file) const;
    std::shared_ptr<const View> DayView(const MseedStreamId &stream, INT64 day,
                                        bool with_eve) const;
    std::shared_ptr<FileIndex> DayIndex(const std::string &path) const;
    void Account(FileIndex *file) const;
    void KeepWithinBound(const FileIndex *keep) const;
    std::vector<DayFile> DayFiles(const MseedStreamId &stream) const;
    std::vector<std::string> SdsStreamFolders(const MseedStreamId *stream) const;
    bool TailRecords(const std::string &path, REAL64 after, const MseedStreamId &stream,
                     View *view) const;
    Latest LatestOf(const MseedStreamId &stream) const;

    FILE *messages_;
    size_t index_memory_;
    std::string sds_root_;
    std::string sds_network_;
    mutable std::atomic<bool> stopping_{false};
    mutable std::atomic<UINT64> use_clock_{0};
    mutable std::atomic<UINT64> generation_{0};   /* counts changes of the files of Add */
    mutable std::mutex mutex_;    /* guards everything below; never held while a file is read */
    std::vector<std::unique_ptr<FileIndex>> files_;                /* of Add, kept for ever */
    mutable std::map<std::string, std::shared_ptr<FileIndex>> days_;  /* of the SDS tree */
    mutable size_t day_memory_ = 0;
    mutable std::set<std::pair<std::string, UINT64>> reported_;
    mutable std::set<MseedStreamId> mixed_;   /* streams said to be in two networks */
    mutable std::map<MseedStreamId, std::pair<UINT64, std::shared_ptr<const View>>> views_;
    /* Views of SDS days, shared by every reader of one day while any holds it, the latest
     * few kept for the readers that come next; each with the versions of the files it was
     * made of. */
    struct CachedDay {
        std::vector<UINT64> versions;
        std::weak_ptr<const View> shared;
        std::shared_ptr<const View> kept;
        UINT64 used;
        size_t bytes;
    };
    mutable std::map<std::tuple<MseedStreamId, INT64, bool>, CachedDay> day_views_;
    mutable std::map<MseedStreamId, Latest> latest_;
};

/* ---------------------------------------------------------------------------------------
 * Writing an SDS tree
 * ------------------------------------------------------------------------------------- */

typedef struct MSARCHIVE_SDS_WRITER MSARCHIVE_SDS_WRITER;

/* Results of msarchiveSdsWrite. */
#define MSARCHIVE_WRITTEN    0   /* appended whole to its day file */
#define MSARCHIVE_HELD       1   /* the day file already holds a record of that stream, start
                                  * time and sample count: nothing written */
#define MSARCHIVE_REFUSED   -1   /* not one whole sound data record (errno EINVAL): nothing
                                  * written */
#define MSARCHIVE_FAILED    -2   /* the day file could not be made or written (errno of the
                                  * system; EINVAL when its path is not a regular file):
                                  * nothing of the record is left in it */

/* What one write did, for the caller's log line. */
typedef struct {
    char path[4096];     /* the day file; empty when the record was refused before */
    char stream[32];     /* NET.STA.LOC.CHAN as the record gives it; empty when unreadable */
    REAL64 start;        /* time of the first sample, seconds since 1970 */
    INT32 nsamp;
    char reason[256];    /* why it was refused or failed, one line; empty otherwise */
} MSARCHIVE_SDS_WRITE;

/* Day files a writer keeps open, with what they hold, before the least recently used are
 * closed (reopened and read again when written next). */
#define MSARCHIVE_SDS_OPEN_FILES 64

/* A writer into the SDS tree at `root`, which must be a folder. NULL with errno (ENOTDIR,
 * ENOENT, EACCES, ENOMEM) on failure. A writer may be used from several threads at once,
 * and several writers (of this or other processes) may write one tree: appends to a day
 * file are locked against each other. */
MSARCHIVE_SDS_WRITER *msarchiveSdsOpen(const char *root);

/* Appends the record of `len` bytes (exactly its length as blockette 1000 states it) to
 * ROOT/YEAR/NET/STA/CHAN.D/NET.STA.LOC.CHAN.D.YEAR.DAY of the day its first sample lies in
 * (a record over midnight stays in the day it starts), making the folders and the file as
 * needed. The record goes in with one write, cut back when that fails, so a reader never
 * sees half of it. Refused: not a data record, a length other than the record's own,
 * damage (it does not decode), no samples or no sample rate, a station, channel or
 * network code that is empty or holds other than letters and digits (the codes make the
 * path; so does the location code, which may be empty), a start before 1900 or after 2100
 * (the archive does not read such records).
 * `out` may be NULL. One of the results above. */
int msarchiveSdsWrite(MSARCHIVE_SDS_WRITER *writer, const UINT8 *record, size_t len,
                      MSARCHIVE_SDS_WRITE *out);

/* Closes the day files and frees the writer; NULL is allowed. */
void msarchiveSdsClose(MSARCHIVE_SDS_WRITER *writer);

#endif /* MSARCHIVE_H */
