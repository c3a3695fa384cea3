/* Where the data server's samples come from. A source names the streams it holds (used to
 * expand wildcards and for the reports) and opens a reader per stream; a reader knows its
 * sample rate, which sample indices it holds at a given time and fills samples by index.
 * Sample i of a stream lies at the time i / rate (seconds since 1970), so every window of a
 * stream is the same samples however it is asked for.
 *
 * The built-in source is synthetic (synth.h). A file-backed source only has to implement
 * the two interfaces below. */
#ifndef TAVSERVER_SOURCE_H
#define TAVSERVER_SOURCE_H

#include <stddef.h>

#include <memory>
#include <vector>

#include "stdtypes.h"
#include "tav.h"

/* Inclusive range of sample indices; empty when last < first. */
struct SampleRange {
    INT64 first;
    INT64 last;
};

class StreamReader {
public:
    virtual ~StreamReader() = default;
    /* Samples per second, above zero. */
    virtual double Rate() const = 0;
    /* The samples held at the time `now`: the disk loop from its oldest to its newest. */
    virtual SampleRange Available(double now) const = 0;
    /* Copies up to `count` samples from index `first` into out; returns how many were
     * copied, fewer (0 included) where the held data stops. */
    virtual size_t Fill(INT64 first, INT32 *out, size_t count) = 0;
    /* The first index at or after `index` that holds a sample (INT64_MAX when none does);
     * where Fill stopped short, the data go on from here. A source without gaps holds
     * every index. */
    virtual INT64 NextHeld(INT64 index) { return index; }
    /* Seconds by which the samples of the last Fill lie after the times i / rate of their
     * indices; a source whose samples lie on that grid leaves it at 0. */
    virtual double TimeShift() const { return 0.0; }
    /* Where a request that begins at `time` begins: the first sample at or after it, as
     * the source places its samples on the indices. Samples on the grid: the first index at
     * or after `time`. A source whose samples lie between the grid's points (each at the
     * index nearest its time) gives the first whose time is no earlier than half an
     * interval before `time`, the rule by which the plotter keeps samples: a client that
     * resumes at its last sample's time plus an interval gets the next sample. */
    virtual INT64 FirstIndexFrom(double time);
    /* False when no more samples are coming now: the source is not being written (nothing
     * changed within `flush` seconds), so a window that reaches its end need not wait.
     * A source that follows the clock is always growing. */
    virtual bool Growing(double flush) const
    {
        (void) flush;
        return true;
    }
};

class DataSource {
public:
    virtual ~DataSource() = default;
    /* The streams a wildcard expands to, in a fixed order. */
    virtual std::vector<TAV_STREAM_NAME> Streams() const = 0;
    /* A reader of the stream, or null when the source does not hold it. Safe to call from
     * several threads at once; each reader is used by one thread. */
    virtual std::unique_ptr<StreamReader> Open(const TAV_STREAM_NAME &name) const = 0;
    /* The server is stopping: work under way (indexing files) ends soon. */
    virtual void Stop() const {}
    /* Called before the window [beg, end] of a stream is planned (times in seconds, end not
     * after now): a source that fetches data from elsewhere brings in what it lacks, within
     * a bound of its own. The others hold what they hold. */
    virtual void Prepare(const TAV_STREAM_NAME &, double /* beg */, double /* end */) const {}
};

/* Synthetic source: serves any stream asked for, at one sample rate, over a disk loop that
 * ends with the current time and reaches `span` seconds back. `streams` is the list that
 * wildcards expand to. */
class SynthSource : public DataSource {
public:
    SynthSource(double rate, double span, std::vector<TAV_STREAM_NAME> streams);
    std::vector<TAV_STREAM_NAME> Streams() const override;
    std::unique_ptr<StreamReader> Open(const TAV_STREAM_NAME &name) const override;

private:
    double rate_;
    double span_;
    std::vector<TAV_STREAM_NAME> streams_;
};

/* Sample index arithmetic. The tolerance of a thousandth of a sample absorbs the rounding
 * of times that went through the wire (a client resumes at last sample time + interval). */
INT64 FirstIndexAtOrAfter(double time, double rate);
INT64 LastIndexAtOrBefore(double time, double rate);
double IndexTime(INT64 index, double rate);

/* The wire form of a rate: TRUE when `rate` is representable by a factor and multiplier
 * (integer rates up to 32767, integer intervals, and other ratios of small integers). */
BOOL RateToSrate(double rate, TAV_SRATE *srate);

#endif /* TAVSERVER_SOURCE_H */
