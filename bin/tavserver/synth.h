/* Synthetic seismic signal for the data server: background noise with a daily rhythm and a
 * few earthquakes of different sizes at fixed times of each day.  Every sample is a pure
 * function of the stream and of its index (time = index / rate), so any time window of any
 * stream is the same however it is asked for, across requests and reconnections. */
#ifndef TAVSERVER_SYNTH_H
#define TAVSERVER_SYNTH_H

#include <stddef.h>
#include "stdtypes.h"

/* The seed of a stream, from its station, channel and location code (any may be null). */
UINT64 synthSeed(const char *sta, const char *chn, const char *loc);

/* Sample number `index` of the stream with this seed at `srate` samples per second, in
 * counts. */
INT32 synthSample(UINT64 seed, double srate, INT64 index);

/* `count` consecutive samples starting at `first`: the same integers as synthSample gives
 * one by one, computed several times faster. */
void synthFill(UINT64 seed, double srate, INT64 first, INT32 *out, size_t count);

/* The same, sample by sample with the full formula: the reference synthFill is checked and
 * measured against. */
void synthFillReference(UINT64 seed, double srate, INT64 first, INT32 *out, size_t count);

/* One earthquake of the daily set: origin as seconds after 00:00 UTC, peak amplitude in
 * counts, dominant frequency in Hz and decay time in seconds. */
typedef struct {
    double origin;
    double amplitude;
    double frequency;
    double decay;
} SYNTH_EVENT;

/* The daily set of earthquakes, in time order; *count receives their number. */
const SYNTH_EVENT *synthEvents(size_t *count);

#endif /* TAVSERVER_SYNTH_H */
