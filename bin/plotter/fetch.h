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

#endif /* PLOTTER_FETCH_H */
