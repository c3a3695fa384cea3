/* Steps of the fetch from the data server, apart for the tests. */
#ifndef PLOTTER_FETCH_H
#define PLOTTER_FETCH_H

#include "plotter.h"
#include "tav.h"

/* A request for StreamSpec from begtime to endtime in the given format and compression.
 * Never null: when the request cannot be built the process ends with status 1. */
TAV_DATA_REQUEST *BuildDataRequest(int format, int compress, REAL64 begtime, REAL64 endtime,
                                   const char *StreamSpec);
/* One block from a packet: 8-, 16-, 32- and 64-bit integers and 32- and 64-bit reals give
 * their values; other datum types give zeros.  No more samples than the packet holds. */
DataBlock PacketToBlock(const TAV_GENERIC_TS *ts);
/* False for a packet whose first-sample time or sample interval is not a finite number. */
bool HasUsableTime(const TAV_GENERIC_TS *ts);

/* Decides which packets of the server go into the store, and which of their samples. */
class PacketGate {
public:
    enum Refusal {
        kOtherStream,
        kBadTime,
        kBadInterval,
        kIntervalMismatch,
        kBeforeWindow,
        kAfterClock,
        kTaken,
    };
    /* Sample intervals a stream may have, seconds, and how far one packet's interval may
     * stray from the others' (a share of it). */
    static constexpr REAL64 kMinSint = 1e-4;
    static constexpr REAL64 kMaxSint = 1000.0;
    static constexpr REAL64 kSintTolerance = 1e-3;

    /* Packets of stream `wanted` (none taken when null), samples from lower to upper. */
    PacketGate(const TAV_STREAM_NAME *wanted, REAL64 lower, REAL64 upper);
    /* kTaken with block holding the samples to store, or the reason the packet is not
     * taken.  A taken packet moves the lower bound past its last sample. */
    Refusal Judge(const TAV_GENERIC_TS *ts, DataBlock &block);
    /* Reports a refusal on the standard error, the first of each kind only. */
    void Report(Refusal why, const TAV_GENERIC_TS *ts);
    /* True once the samples taken reach endtime. */
    bool Complete(REAL64 endtime) const;

private:
    TAV_STREAM_NAME wanted_{};
    bool haveWanted_ = false;
    REAL64 lower_;
    REAL64 upper_;
    REAL64 sint_ = 0;   /* interval of the packets taken, 0 before the first */
    bool reported_[kTaken] = {};
};

/* Puts the blocks of one fetch into the store.  A server sending very small packets would
 * make a block (and a cache record) of nearly every sample; past a budget of blocks, a
 * block that continues the one before is joined to it, so the store stays within the
 * window's samples and a margin whatever the packets.  Ordinary packets never reach the
 * budget, and their blocks stay as the server sent them. */
class BlockBudget {
public:
    /* Packets average at least this many samples before blocks are joined. */
    static constexpr REAL64 kSamplesPerBlock = 64;
    static constexpr size_t kSpareBlocks = 1024;

    /* For samples from lower to upper. */
    BlockBudget(REAL64 lower, REAL64 upper);
    /* Appends the block to the store, or joins it to the last one past the budget. */
    void Add(DataBlock &&block);
    /* Blocks a fetch makes before it joins them, at sample interval sint. */
    static size_t Limit(REAL64 lower, REAL64 upper, REAL32 sint);

private:
    bool Continues(const DataBlock &block) const;

    size_t first_;    /* the store's first block of this fetch */
    REAL64 lower_, upper_;
    size_t limit_ = 0;   /* blocks before joining, set by the first block */
    std::shared_ptr<std::vector<REAL32>> joined_;   /* samples of the last, joined block */
    const REAL32 *joinedData_ = nullptr;
};

#endif /* PLOTTER_FETCH_H */
